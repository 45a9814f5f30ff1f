// The MIDI service over a given sequencer: what cv_midi_create does over
// ALSA, reachable for the service's own tests with a fake sequencer.
#pragma once

#include "cv_midi.h"
#include "midi_seq.h"
#include "midi_watcher.h"

namespace corvantine_midi {

CvMidi* create_service(seq::Sequencer& sequencer, void* ctx, cv_midi_emit_fn emit, cv_midi_clock_fn clock,
                       cv_midi_transport_fn transport, const char* appName,
                       watcher::Clock& hotplugClock = watcher::steady_clock());

}  // namespace corvantine_midi
