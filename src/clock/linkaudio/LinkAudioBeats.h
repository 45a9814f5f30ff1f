// Where buffers sit in beats. The wire carries the session beat, which all
// peers of a session share; each node numbers its beats with an offset of a
// whole multiple of the quantum fixed by its own client timeline.
#pragma once

#include <cstdint>

namespace corvantine::linkaudio {

// The multiple k·q nearest the beat origin b: b − q/2 ≤ k·q < b + q/2; b
// itself for quantum 0.
double beatOffset(double beatOrigin, double quantum);

inline double wireBeat(double localBeat, double beatOrigin, double quantum) {
    return localBeat - beatOffset(beatOrigin, quantum);
}
inline double localBeat(double wireBeat, double beatOrigin, double quantum) {
    return wireBeat + beatOffset(beatOrigin, quantum);
}

inline double beatSpan(uint64_t frames, uint32_t sampleRate, double bpm) {
    return double(frames) / double(sampleRate) * bpm / 60.0;
}

int64_t toMicroBeats(double beats);
int64_t tempoToMicrosPerBeat(double bpm);
inline double microsPerBeatToTempo(int64_t us) { return 60e6 / double(us); }

}  // namespace corvantine::linkaudio
