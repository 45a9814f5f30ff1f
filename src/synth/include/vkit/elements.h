// vkit element operations: the per-sample formulas of the block operations.
//
// Each is a function object callable with floats (the plain loop) and with
// `vec4f` lane groups (the vector loops), giving the same bits either way. The
// arithmetic ones are templates over the value type, so an element op written
// by a unit family in the same style (`[](auto a, auto b) { return a * b + a; }`)
// works in every loop form.
#pragma once

#include <cmath>

#include "vkit/vec.h"

namespace vkit {
namespace detail {

// Two-sided clip of a by the bound b: the negated bound is (+0) - b, the upper
// limit keeps a unless a > b, and the result keeps that limit only where it is
// strictly above the negated bound. The result is always a, b or (+0) - b.
VKIT_INLINE float clip2(float a, float b) {
    float n = 0.0f - b;
    float m = (a > b) ? b : a;
    return (m > n) ? m : n;
}
template <class V>
VKIT_INLINE V clip2(const V& a, const V& b) {
    return max_sel(V(0.0f) - b, min_sel(a, b));
}

// Power with the sign of the base: the test is strict, so +0, -0 and NaN
// bases take the negated branch (exact negations around one powf).
VKIT_INLINE float signed_pow(float a, float b) {
    return (a > 0.0f) ? std::pow(a, b) : -std::pow(-a, b);
}
template <class V>
VKIT_INLINE V signed_pow(const V& a, const V& b) {
    return V::set(signed_pow(a.get(0), b.get(0)), signed_pow(a.get(1), b.get(1)),
                  signed_pow(a.get(2), b.get(2)), signed_pow(a.get(3), b.get(3)));
}

VKIT_INLINE float plain_pow(float a, float b) { return std::pow(a, b); }
template <class V>
VKIT_INLINE V plain_pow(const V& a, const V& b) {
    return V::set(std::pow(a.get(0), b.get(0)), std::pow(a.get(1), b.get(1)),
                  std::pow(a.get(2), b.get(2)), std::pow(a.get(3), b.get(3)));
}

}  // namespace detail

// Function objects handed to the loops (see loops.h).
namespace ops {

struct identity {
    template <class T> VKIT_INLINE T operator()(const T& x) const { return x; }
};
struct plus {
    template <class T> VKIT_INLINE T operator()(const T& x, const T& y) const { return x + y; }
};
struct minus {
    template <class T> VKIT_INLINE T operator()(const T& x, const T& y) const { return x - y; }
};
struct times {
    template <class T> VKIT_INLINE T operator()(const T& x, const T& y) const { return x * y; }
};
struct over {
    template <class T> VKIT_INLINE T operator()(const T& x, const T& y) const { return x / y; }
};
// x * y rounded, then + z rounded.
struct muladd {
    template <class T> VKIT_INLINE T operator()(const T& x, const T& y, const T& z) const { return x * y + z; }
};
// (x0 + x1) + x2
struct sum3 {
    template <class T> VKIT_INLINE T operator()(const T& a, const T& b, const T& c) const { return (a + b) + c; }
};
// (x0 + x1) + (x2 + x3)
struct sum4 {
    template <class T> VKIT_INLINE T operator()(const T& a, const T& b, const T& c, const T& d) const {
        return (a + b) + (c + d);
    }
};
struct max {
    template <class T> VKIT_INLINE T operator()(const T& x, const T& y) const { return max_sel(x, y); }
};
struct min {
    template <class T> VKIT_INLINE T operator()(const T& x, const T& y) const { return min_sel(x, y); }
};
struct clip2 {
    template <class T> VKIT_INLINE T operator()(const T& x, const T& y) const { return detail::clip2(x, y); }
};
struct signed_pow {
    template <class T> VKIT_INLINE T operator()(const T& x, const T& y) const { return detail::signed_pow(x, y); }
};
struct pow {
    template <class T> VKIT_INLINE T operator()(const T& x, const T& y) const { return detail::plain_pow(x, y); }
};

// Comparisons write exactly 1.0f or +0.0f.
#define VKIT_COMPARISON(NAME, OP, CMP)                                                        \
    struct NAME {                                                                             \
        VKIT_INLINE float operator()(float x, float y) const { return (x OP y) ? 1.0f : 0.0f; } \
        template <class V> VKIT_INLINE V operator()(const V& x, const V& y) const {           \
            return mask_to_one(CMP(x, y));                                                    \
        }                                                                                     \
    };
VKIT_COMPARISON(less, <, cmp_lt)
VKIT_COMPARISON(less_equal, <=, cmp_le)
VKIT_COMPARISON(greater, >, cmp_gt)
VKIT_COMPARISON(greater_equal, >=, cmp_ge)
VKIT_COMPARISON(equal, ==, cmp_eq)
VKIT_COMPARISON(notequal, !=, cmp_neq)
#undef VKIT_COMPARISON

}  // namespace ops
}  // namespace vkit
