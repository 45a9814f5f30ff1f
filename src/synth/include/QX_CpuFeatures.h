#pragma once

// Wider vector forms of a few hot loops are compiled per function for AVX2
// (and some for AVX-512) and installed only where the processor has it, so the program keeps
// running on any x86-64 and the 32-bit build keeps its SSE2 forms. Every
// wider form computes the same single-precision operations in the same order
// as its SSE2 twin, so the choice never changes a result.

#if defined(__x86_64__) && defined(__GNUC__)
#define QX_HAVE_AVX2_FORMS 1
#define QX_AVX2_FUNCTION __attribute__((target("avx2")))
#define QX_AVX512_FUNCTION __attribute__((target("avx2,avx512f")))
#else
#define QX_HAVE_AVX2_FORMS 0
#define QX_AVX2_FUNCTION
#define QX_AVX512_FUNCTION
#endif

inline bool qx_cpu_has_avx2()
{
#if QX_HAVE_AVX2_FORMS
    static const bool has = __builtin_cpu_supports("avx2");
    return has;
#else
    return false;
#endif
}

// The sixteen-lane forms also use eight-lane instructions.
inline bool qx_cpu_has_avx512()
{
#if QX_HAVE_AVX2_FORMS
    static const bool has = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx2");
    return has;
#else
    return false;
#endif
}
