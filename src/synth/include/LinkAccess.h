// What the Link units and the "linkclock" command ask of the host's Link
// session. The host defines these in src/coreside/LinkUnits.cpp; all but
// qx_link_request_enabled run on the audio thread, where none of them blocks
// or allocates. Each is one direct call a block: a unit's work on the
// session's state happens inside it.
#pragma once

// The host's Link participant; the core only hands it back.
struct QXLinkSession;

// The participant of the engine's clock facade, or null while none lives.
QXLinkSession* qx_link_session();
bool qx_link_enabled(const QXLinkSession* link);
// The session's tempo in beats per minute, once set to bpm when `change`.
double qx_link_tempo(QXLinkSession* link, bool change, double bpm);
double qx_link_phase(const QXLinkSession* link, double quantum);
// Puts `beat` at the present moment: at once with `force`, otherwise, while
// peers are present, at the next matching phase.
void qx_link_jump(QXLinkSession* link, double beat, double quantum, bool force);
// Leaves the enable or disable to the Link worker; nothing while no clock
// facade lives.
void qx_link_request_enabled(bool enabled);
