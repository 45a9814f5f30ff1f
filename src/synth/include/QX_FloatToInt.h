#pragma once

// Float-to-int32 conversion for every bus, index and phase computation of the
// unit families. A plain C++ cast of NaN or of a value outside the int32 range
// is undefined behaviour; these give the result of the processor's truncating
// conversion instead: truncation toward zero inside the range, INT32_MIN
// (0x80000000) for NaN and for anything outside it. With SSE2 that is a single
// cvttss2si / cvttsd2si, so the conversion costs no branch in calc loops.

#include "QX_Types.h"

#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

inline int32 qx_float_to_int32(float inValue)
{
#if defined(__SSE2__)
    return _mm_cvttss_si32(_mm_set_ss(inValue));
#else
    if (inValue >= -2147483648.f && inValue < 2147483648.f)
        return static_cast<int32>(inValue);
    return INT32_MIN;
#endif
}

inline int32 qx_float_to_int32(double inValue)
{
#if defined(__SSE2__)
    return _mm_cvttsd_si32(_mm_set_sd(inValue));
#else
    if (inValue > -2147483649.0 && inValue < 2147483648.0)
        return static_cast<int32>(inValue);
    return INT32_MIN;
#endif
}

// The same conversion taken as unsigned, for 32-bit phases that wrap around.
inline uint32 qx_float_to_uint32_bits(float inValue)
{
    return static_cast<uint32>(qx_float_to_int32(inValue));
}
inline uint32 qx_float_to_uint32_bits(double inValue)
{
    return static_cast<uint32>(qx_float_to_int32(inValue));
}
