#pragma once

// Special float values and a bitwise comparison for tests of the units'
// arithmetic, where a NaN must count as equal to a NaN.

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

namespace synth_floats {

inline constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
inline constexpr float kInf = std::numeric_limits<float>::infinity();

// Same bits, or both NaN (whatever their payload).
inline bool sameBits(float inA, float inB)
{
    return (std::isnan(inA) && std::isnan(inB)) || std::bit_cast<uint32_t>(inA) == std::bit_cast<uint32_t>(inB);
}

} // namespace synth_floats
