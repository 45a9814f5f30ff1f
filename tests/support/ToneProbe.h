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

}  // namespace e2e
