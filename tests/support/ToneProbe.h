#pragma once

// A stereo test tone for device tests, and the figures a recording of it is
// judged on.

#include <cstddef>
#include <string>
#include <vector>

namespace e2e {

// Definition "device-tone": controls freq and amp, SinOsc * amp on buses 0 and 1.
std::string stereoToneDefinition();

struct ToneFigures {
    double frequency = 0;
    double rms = 0;
    size_t periods = 0;
};

// Period and level of each cycle between rising zero crossings
// (interpolated), then the median of each: a cycle a late period disturbs
// does not move the result.
ToneFigures measureTone(const std::vector<float>& x, double rate);

// The same figures over the stretches between dropouts, pooled over one or
// more takes of a channel. A graph that misses a cycle leaves silence in the
// recording where the tone was; cycles across such a hole would count as
// one long period, and its samples as missing periods.
struct CleanTone {
    ToneFigures figures;
    size_t frames = 0;  // in the stretches judged
    size_t dropouts = 0;
    size_t longestDropout = 0;
};

// A dropout is a run of at least `dropout` samples within a millionth of
// zero, which no audible tone has. Stretches shorter than `shortest` are left
// out, so that a tone broken up every few blocks does not add up to a clean one.
CleanTone measureCleanTone(const std::vector<std::vector<float>>& takes, double rate, size_t dropout, size_t shortest);

}  // namespace e2e
