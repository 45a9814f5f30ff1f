#pragma once

// The 60-dB fall every decaying unit is timed by: a level that falls by
// 60 dB over inWhole falls by this factor over inPart (both in the same
// unit, seconds or samples). A one-pole smoother's coefficient for a lag of
// n samples is qx_fall60(1, n); a feedback loop's gain is qx_fall60(delay,
// decay). The expression stays in this one order, ln 0.001 times the part
// over the whole, so every unit's coefficient keeps its bits.

#include <cmath>

inline constexpr double qx_ln001 = -6.907755278982137; // ln 0.001

inline double qx_fall60(double inPart, double inWhole) { return std::exp(qx_ln001 * inPart / inWhole); }
