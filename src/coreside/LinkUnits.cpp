// The Link units' calls (synth/include/LinkAccess.h): the synthesis core
// reaches the host's Link session only through these. They live apart from
// the session so that the build can hand every file the core calls into,
// and only those, to programs as whole objects.

#include <atomic>

#include "clock/CorvClock.h"
#include "clock/linkhost/LinkHost.h"
#include "LinkAccess.h"

using corvantine::linkhost::HostLink;

namespace link_units_file {
namespace {
HostLink& hostLinkOf(QXLinkSession* link) { return *static_cast<HostLink*>(static_cast<void*>(link)); }
const HostLink& hostLinkOf(const QXLinkSession* link) {
    return *static_cast<const HostLink*>(static_cast<const void*>(link));
}
}  // namespace
}  // namespace link_units_file

QXLinkSession* qx_link_session() {
    CorvClock* clock = g_active_corvclock.load(std::memory_order_acquire);
    return clock ? static_cast<QXLinkSession*>(clock->audioThreadLinkSessionPtr()) : nullptr;
}

bool qx_link_enabled(const QXLinkSession* link) { return link_units_file::hostLinkOf(link).isEnabled(); }

double qx_link_tempo(QXLinkSession* s, bool change, double bpm) {
    HostLink& link = link_units_file::hostLinkOf(s);
    auto state = link.captureAudioSessionState();
    if (change) {
        state.setTempo(bpm, link.now());
        link.commitAudioSessionState(state);
    }
    return state.tempo();
}

double qx_link_phase(const QXLinkSession* s, double quantum) {
    const HostLink& link = link_units_file::hostLinkOf(s);
    const auto state = link.captureAudioSessionState();
    return state.phaseAtTime(link.now(), quantum);
}

void qx_link_jump(QXLinkSession* s, double beat, double quantum, bool force) {
    HostLink& link = link_units_file::hostLinkOf(s);
    auto state = link.captureAudioSessionState();
    if (force)
        state.forceBeatAtTime(beat, link.now(), quantum);
    else
        state.requestBeatAtTime(beat, link.now(), quantum);
    link.commitAudioSessionState(state);
}

void qx_link_request_enabled(bool enabled) {
    if (CorvClock* clock = g_active_corvclock.load(std::memory_order_acquire))
        clock->requestSetLinkEnabledAsync(enabled);
}
