#pragma once

// How strong one frequency is in a rendered signal, for the unit tests that
// judge a pitch. Goertzel's recurrence needs one cosine per frequency where a
// direct sum needs a sine and a cosine per sample: the same figure to
// rounding, at a cost the 32-bit lane's emulator can afford.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

namespace tone_spectrum {

// |X(hz)|^2 over x[from, to), sampled at rate.
inline double power(const std::vector<float>& x, size_t from, size_t to, double hz, double rate)
{
    const double c = 2.0 * std::cos(2.0 * 3.14159265358979323846 * hz / rate);
    double s1 = 0, s2 = 0;
    for (size_t i = from; i < to && i < x.size(); ++i) {
        const double s0 = double(x[i]) + c * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    return s1 * s1 + s2 * s2 - c * s1 * s2;
}

// The amplitude of a sine of frequency hz that x[from, to) holds.
inline double amplitude(const std::vector<float>& x, size_t from, size_t to, double hz, double rate)
{
    return 2.0 * std::sqrt(std::max(0.0, power(x, from, to, hz, rate))) / double(to - from);
}

// The strongest frequency from lo to hi in steps of step, over x[from, end).
inline double strongest(const std::vector<float>& x, size_t from, double lo, double hi, double step, double rate)
{
    double best = 0, bestPower = -1;
    for (double hz = lo; hz <= hi; hz += step) {
        const double p = power(x, from, x.size(), hz, rate);
        if (p > bestPower) {
            bestPower = p;
            best = hz;
        }
    }
    return best;
}

} // namespace tone_spectrum
