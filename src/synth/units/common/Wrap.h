#pragma once

// A value wrapped into [lo, hi): one step of the range covers a value at
// most one range outside, the usual case of a phase or a counter; anything
// further is reduced with floor. An empty range gives lo. The same formula
// serves Wrap, the wrap2 operator and Phasor, in the precision each is
// given, so their samples agree with one another.

#include <cmath>

namespace unit_wrap {

template <class T>
inline T wrapInto(T x, T lo, T hi)
{
    const T range = hi - lo;
    if (x >= hi) {
        x -= range;
        if (x < hi)
            return x;
    } else if (x < lo) {
        x += range;
        if (x >= lo)
            return x;
    } else {
        return x;
    }
    if (hi == lo)
        return lo;
    return x - range * std::floor((x - lo) / range);
}

} // namespace unit_wrap
