// vkit four-lane float vector.
//
// `vkit::vec4f` is the lane group every block operation works on: four
// single-precision floats, each operation applied lane by lane with the exact
// IEEE result of the same scalar operation (round to nearest even, no fused
// multiply-add, no flush to zero, nothing trapped). Two backends share one
// interface: SSE2 intrinsics where the compiler targets SSE2, and a plain
// four-float struct elsewhere. Both are always usable by name
// (`vec4f_sse2` only when SSE2 is available) so the fallback can be checked
// against the intrinsics on an SSE2 machine.
//
// Interface of both backends (V stands for either):
//   V(float x)                    all four lanes x
//   V::load(const float* p)       four floats from p, any alignment
//   v.store(float* p)             four floats to p, any alignment
//   V::set(a, b, c, d)            lanes 0..3
//   v.get(j)                      lane j
//   + - * /, unary -              lane-wise; unary minus flips the sign bit
//   cmp_lt cmp_le cmp_gt cmp_ge cmp_eq cmp_neq (V, V) -> V mask
//                                 all bits set where the IEEE predicate holds;
//                                 ordered, except cmp_neq which is true for NaN
//   select(mask, a, b)            a where mask is set, else b
//   mask_to_one(mask)             exactly 1.0f where set, +0.0f elsewhere
//   abs(v)                        sign bit cleared
//   max_sel(x, y)                 x < y ? y : x   (x on ties and on any NaN)
//   min_sel(x, y)                 y < x ? y : x   (x on ties and on any NaN)
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__) || defined(_M_X64) || (defined(_M_IX86_FP) && _M_IX86_FP >= 2)
#define VKIT_HAVE_SSE2 1
#include <emmintrin.h>
#else
#define VKIT_HAVE_SSE2 0
#endif

#if defined(__GNUC__)
#define VKIT_INLINE inline __attribute__((always_inline))
#else
#define VKIT_INLINE inline
#endif

namespace vkit {

// ---------------------------------------------------------------- fallback

struct vec4f_generic {
    float lane[4];

    vec4f_generic() = default;
    VKIT_INLINE vec4f_generic(float x) : lane{x, x, x, x} {}

    static VKIT_INLINE vec4f_generic load(const float* p) {
        vec4f_generic r;
        std::memcpy(r.lane, p, sizeof r.lane);
        return r;
    }
    VKIT_INLINE void store(float* p) const { std::memcpy(p, lane, sizeof lane); }
    static VKIT_INLINE vec4f_generic set(float a, float b, float c, float d) {
        vec4f_generic r;
        r.lane[0] = a;
        r.lane[1] = b;
        r.lane[2] = c;
        r.lane[3] = d;
        return r;
    }
    VKIT_INLINE float get(unsigned j) const { return lane[j]; }
};

namespace detail {
VKIT_INLINE std::uint32_t bits_of(float x) { return std::bit_cast<std::uint32_t>(x); }
VKIT_INLINE float float_of(std::uint32_t b) { return std::bit_cast<float>(b); }

template <class Op>
VKIT_INLINE vec4f_generic lanewise(const vec4f_generic& a, const vec4f_generic& b, Op op) {
    vec4f_generic r;
    for (unsigned j = 0; j < 4; ++j) r.lane[j] = op(a.lane[j], b.lane[j]);
    return r;
}
template <class Pred>
VKIT_INLINE vec4f_generic lanemask(const vec4f_generic& a, const vec4f_generic& b, Pred p) {
    vec4f_generic r;
    for (unsigned j = 0; j < 4; ++j) r.lane[j] = float_of(p(a.lane[j], b.lane[j]) ? 0xFFFFFFFFu : 0u);
    return r;
}
}  // namespace detail

VKIT_INLINE vec4f_generic operator+(const vec4f_generic& a, const vec4f_generic& b) {
    return detail::lanewise(a, b, [](float x, float y) { return x + y; });
}
VKIT_INLINE vec4f_generic operator-(const vec4f_generic& a, const vec4f_generic& b) {
    return detail::lanewise(a, b, [](float x, float y) { return x - y; });
}
VKIT_INLINE vec4f_generic operator*(const vec4f_generic& a, const vec4f_generic& b) {
    return detail::lanewise(a, b, [](float x, float y) { return x * y; });
}
VKIT_INLINE vec4f_generic operator/(const vec4f_generic& a, const vec4f_generic& b) {
    return detail::lanewise(a, b, [](float x, float y) { return x / y; });
}
VKIT_INLINE vec4f_generic operator-(const vec4f_generic& a) {
    vec4f_generic r;
    for (unsigned j = 0; j < 4; ++j) r.lane[j] = detail::float_of(detail::bits_of(a.lane[j]) ^ 0x80000000u);
    return r;
}
VKIT_INLINE vec4f_generic cmp_lt(const vec4f_generic& a, const vec4f_generic& b) {
    return detail::lanemask(a, b, [](float x, float y) { return x < y; });
}
VKIT_INLINE vec4f_generic cmp_le(const vec4f_generic& a, const vec4f_generic& b) {
    return detail::lanemask(a, b, [](float x, float y) { return x <= y; });
}
VKIT_INLINE vec4f_generic cmp_gt(const vec4f_generic& a, const vec4f_generic& b) {
    return detail::lanemask(a, b, [](float x, float y) { return x > y; });
}
VKIT_INLINE vec4f_generic cmp_ge(const vec4f_generic& a, const vec4f_generic& b) {
    return detail::lanemask(a, b, [](float x, float y) { return x >= y; });
}
VKIT_INLINE vec4f_generic cmp_eq(const vec4f_generic& a, const vec4f_generic& b) {
    return detail::lanemask(a, b, [](float x, float y) { return x == y; });
}
VKIT_INLINE vec4f_generic cmp_neq(const vec4f_generic& a, const vec4f_generic& b) {
    return detail::lanemask(a, b, [](float x, float y) { return x != y; });
}
VKIT_INLINE vec4f_generic select(const vec4f_generic& m, const vec4f_generic& a, const vec4f_generic& b) {
    vec4f_generic r;
    for (unsigned j = 0; j < 4; ++j) {
        std::uint32_t mb = detail::bits_of(m.lane[j]);
        r.lane[j] = detail::float_of((mb & detail::bits_of(a.lane[j])) | (~mb & detail::bits_of(b.lane[j])));
    }
    return r;
}
VKIT_INLINE vec4f_generic mask_to_one(const vec4f_generic& m) {
    vec4f_generic r;
    for (unsigned j = 0; j < 4; ++j) r.lane[j] = detail::float_of(detail::bits_of(m.lane[j]) & 0x3F800000u);
    return r;
}
VKIT_INLINE vec4f_generic abs(const vec4f_generic& a) {
    vec4f_generic r;
    for (unsigned j = 0; j < 4; ++j) r.lane[j] = detail::float_of(detail::bits_of(a.lane[j]) & 0x7FFFFFFFu);
    return r;
}
VKIT_INLINE vec4f_generic max_sel(const vec4f_generic& x, const vec4f_generic& y) {
    return detail::lanewise(x, y, [](float a, float b) { return a < b ? b : a; });
}
VKIT_INLINE vec4f_generic min_sel(const vec4f_generic& x, const vec4f_generic& y) {
    return detail::lanewise(x, y, [](float a, float b) { return b < a ? b : a; });
}

// ------------------------------------------------------------------- SSE2

#if VKIT_HAVE_SSE2
struct vec4f_sse2 {
    __m128 m;

    vec4f_sse2() = default;
    VKIT_INLINE vec4f_sse2(float x) : m(_mm_set1_ps(x)) {}
    VKIT_INLINE explicit vec4f_sse2(__m128 v) : m(v) {}

    static VKIT_INLINE vec4f_sse2 load(const float* p) { return vec4f_sse2(_mm_loadu_ps(p)); }
    VKIT_INLINE void store(float* p) const { _mm_storeu_ps(p, m); }
    static VKIT_INLINE vec4f_sse2 set(float a, float b, float c, float d) {
        return vec4f_sse2(_mm_setr_ps(a, b, c, d));
    }
    VKIT_INLINE float get(unsigned j) const {
        float t[4];
        _mm_storeu_ps(t, m);
        return t[j];
    }
};

VKIT_INLINE vec4f_sse2 operator+(const vec4f_sse2& a, const vec4f_sse2& b) { return vec4f_sse2(_mm_add_ps(a.m, b.m)); }
VKIT_INLINE vec4f_sse2 operator-(const vec4f_sse2& a, const vec4f_sse2& b) { return vec4f_sse2(_mm_sub_ps(a.m, b.m)); }
VKIT_INLINE vec4f_sse2 operator*(const vec4f_sse2& a, const vec4f_sse2& b) { return vec4f_sse2(_mm_mul_ps(a.m, b.m)); }
VKIT_INLINE vec4f_sse2 operator/(const vec4f_sse2& a, const vec4f_sse2& b) { return vec4f_sse2(_mm_div_ps(a.m, b.m)); }
VKIT_INLINE vec4f_sse2 operator-(const vec4f_sse2& a) { return vec4f_sse2(_mm_xor_ps(a.m, _mm_set1_ps(-0.0f))); }
VKIT_INLINE vec4f_sse2 cmp_lt(const vec4f_sse2& a, const vec4f_sse2& b) { return vec4f_sse2(_mm_cmplt_ps(a.m, b.m)); }
VKIT_INLINE vec4f_sse2 cmp_le(const vec4f_sse2& a, const vec4f_sse2& b) { return vec4f_sse2(_mm_cmple_ps(a.m, b.m)); }
VKIT_INLINE vec4f_sse2 cmp_gt(const vec4f_sse2& a, const vec4f_sse2& b) { return vec4f_sse2(_mm_cmpgt_ps(a.m, b.m)); }
VKIT_INLINE vec4f_sse2 cmp_ge(const vec4f_sse2& a, const vec4f_sse2& b) { return vec4f_sse2(_mm_cmpge_ps(a.m, b.m)); }
VKIT_INLINE vec4f_sse2 cmp_eq(const vec4f_sse2& a, const vec4f_sse2& b) { return vec4f_sse2(_mm_cmpeq_ps(a.m, b.m)); }
VKIT_INLINE vec4f_sse2 cmp_neq(const vec4f_sse2& a, const vec4f_sse2& b) { return vec4f_sse2(_mm_cmpneq_ps(a.m, b.m)); }
VKIT_INLINE vec4f_sse2 select(const vec4f_sse2& mask, const vec4f_sse2& a, const vec4f_sse2& b) {
    return vec4f_sse2(_mm_or_ps(_mm_and_ps(mask.m, a.m), _mm_andnot_ps(mask.m, b.m)));
}
VKIT_INLINE vec4f_sse2 mask_to_one(const vec4f_sse2& mask) { return vec4f_sse2(_mm_and_ps(mask.m, _mm_set1_ps(1.0f))); }
VKIT_INLINE vec4f_sse2 abs(const vec4f_sse2& a) { return vec4f_sse2(_mm_andnot_ps(_mm_set1_ps(-0.0f), a.m)); }
// maxps/minps return their second operand unless the comparison holds strictly,
// so the operand that must win ties and NaNs (x) goes second.
VKIT_INLINE vec4f_sse2 max_sel(const vec4f_sse2& x, const vec4f_sse2& y) { return vec4f_sse2(_mm_max_ps(y.m, x.m)); }
VKIT_INLINE vec4f_sse2 min_sel(const vec4f_sse2& x, const vec4f_sse2& y) { return vec4f_sse2(_mm_min_ps(y.m, x.m)); }

using vec4f = vec4f_sse2;
#else
using vec4f = vec4f_generic;
#endif

// Scalar twins of the selections, so element operations can be written once.
VKIT_INLINE float max_sel(float x, float y) { return x < y ? y : x; }
VKIT_INLINE float min_sel(float x, float y) { return y < x ? y : x; }

}  // namespace vkit
