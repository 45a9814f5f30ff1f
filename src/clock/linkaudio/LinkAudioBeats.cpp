/*
 * Converts beats between a node's own timeline and the session grid, and turns beats and tempos
 * into whole numbers.
 */
#include "clock/linkaudio/LinkAudioBeats.h"

#include <cmath>

#include "clock/linkaudio/LinkAudio.h"

namespace corvantine::linkaudio {

double beatOffset(double beatOrigin, double quantum) {
    if (quantum <= 0.0) return beatOrigin;
    // A tie goes to the lower multiple: with quantum 4, origin 6 gives 4 and origin 6.1 gives 8.
    return std::ceil(beatOrigin / quantum - 0.5) * quantum;
}

int64_t toMicroBeats(double beats) { return std::llround(beats * 1e6); }

// 120 bpm gives 500000; bpm must be above zero.
int64_t tempoToMicrosPerBeat(double bpm) { return std::llround(60e6 / bpm); }

std::optional<double> BufferInfo::beginBeats(const linkhost::SessionState& state, double quantum) const {
    if (state.sessionId() != sessionId) return std::nullopt;
    return localBeat(sessionBeatTime, state.beatOrigin(), quantum);
}

std::optional<double> BufferInfo::endBeats(const linkhost::SessionState& state, double quantum) const {
    const auto begin = beginBeats(state, quantum);
    if (!begin) return std::nullopt;
    // Uses the chunk's own tempo, not that of `state`: 480 frames at 48000 Hz and 120 bpm span
    // 0.02 beats.
    return *begin + beatSpan(numFrames, sampleRate, tempo);
}

}  // namespace corvantine::linkaudio
