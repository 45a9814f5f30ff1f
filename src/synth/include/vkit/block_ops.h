// vkit block operations.
//
// Operands after the output are buffers, scalars or ramps (operands.h); the
// result at sample i is the single-precision result of the formula on the
// operand values at i, each operation rounded in the order written.
//
// 1. By loop form (Form = vkit::scalar / unrolled / unrolled_64, loops.h);
//    the unit API's block operations map onto these one to one:
//      set_vec<Form>(out, value, n)            value
//      zero_vec<Form>(out, n)                  +0.0f
//      copy_vec<Form>(out, in, n)              in[i]; nothing when out == in
//      plus_vec<Form>(out, a, b, n)            a + b
//      times_vec<Form>(out, a, b, n)           a * b
//      slope_vec<Form>(out, ramp, n)           the ramp's value at i
//      muladd<Form>(out, in, mul, add, n)      in * mul, rounded, + add
//      sum_vec<Form>(out, a, b, c, n)          (a + b) + c
//      sum_vec<Form>(out, a, b, c, d, n)       (a + b) + (c + d)
//
// 2. Kernel style, each in a counted form (…, unsigned n: sixteen samples a
//    pass, vector ramp rule) and a fixed form name<N>(…) for N samples,
//    N a multiple of 16 (64 for the unrolled kernels):
//      plus_vec_simd, minus_vec_simd, times_vec_simd, over_vec_simd (x / y)
//      max_vec_simd    x < y ? y : x          min_vec_simd   y < x ? y : x
//      less_vec_simd, less_equal_vec_simd, greater_vec_simd,
//      greater_equal_vec_simd, equal_vec_simd (all: 1.0f or +0.0f, false on NaN)
//      notequal_vec_simd (1.0f on NaN)
//      clip2_vec_simd  detail::clip2(x, y)
//      pow_vec_simd    powf(x, y)             spow_vec_simd  detail::signed_pow(x, y)
//      copyvec_simd / copyvec_aa_simd (out, in[, n])   zerovec_simd (out[, n])
//      setvec_simd (out, value[, n])
//      set_slope_vec_simd (out, start, slope[, n])     the vector ramp rule
//      set_exp_vec_simd (out, start, factor[, n])      start * g^i with the
//          ramp's lane structure: lanes start*fj with f0 = 1, fj+1 = fj*g,
//          every later group the previous one * (f3*g)
#pragma once

#include "vkit/elements.h"
#include "vkit/loops.h"
#include "vkit/operands.h"

namespace vkit {

// ------------------------------------------------------------ by loop form

template <int Form, class T>
VKIT_INLINE void set_vec(float* out, const T& value, unsigned n) {
    apply_vec<Form>(out, n, ops::identity{}, static_cast<float>(value));
}

template <int Form>
VKIT_INLINE void zero_vec(float* out, unsigned n) {
    apply_vec<Form>(out, n, ops::identity{}, 0.0f);
}

template <int Form>
VKIT_INLINE void copy_vec(float* out, const float* in, unsigned n) {
    if (out == in) return;
    apply_vec<Form>(out, n, ops::identity{}, in);
}

template <int Form, class A, class B>
VKIT_INLINE void plus_vec(float* out, const A& a, const B& b, unsigned n) {
    apply_vec<Form>(out, n, ops::plus{}, a, b);
}

template <int Form, class A, class B>
VKIT_INLINE void times_vec(float* out, const A& a, const B& b, unsigned n) {
    apply_vec<Form>(out, n, ops::times{}, a, b);
}

template <int Form, class R>
VKIT_INLINE void slope_vec(float* out, const R& ramp, unsigned n) {
    apply_vec<Form>(out, n, ops::identity{}, ramp);
}

template <int Form, class In, class Mul, class Add>
VKIT_INLINE void muladd(float* out, const In& in, const Mul& mul, const Add& add, unsigned n) {
    apply_vec<Form>(out, n, ops::muladd{}, in, mul, add);
}

template <int Form, class A, class B, class C>
VKIT_INLINE void sum_vec(float* out, const A& a, const B& b, const C& c, unsigned n) {
    apply_vec<Form>(out, n, ops::sum3{}, a, b, c);
}

template <int Form, class A, class B, class C, class D>
VKIT_INLINE void sum_vec(float* out, const A& a, const B& b, const C& c, const D& d, unsigned n) {
    apply_vec<Form>(out, n, ops::sum4{}, a, b, c, d);
}

// ------------------------------------------------------------ kernel style

// Declares NAME(out, x, y, n) and NAME<N>(out, x, y) over the element
// operation FUNCTOR (a default-constructible function object taking two lane
// groups). Unit families use it for block operations of their own formulas.
#define VKIT_DEFINE_BINARY_SIMD(NAME, FUNCTOR)                                                    \
    template <class X, class Y>                                                                   \
    VKIT_INLINE void NAME(float* out, const X& x, const Y& y, unsigned n) {                       \
        ::vkit::apply_vec<::vkit::unrolled>(out, n, FUNCTOR{}, x, y);                             \
    }                                                                                             \
    template <unsigned N, class X, class Y>                                                       \
    VKIT_INLINE void NAME(float* out, const X& x, const Y& y) {                                   \
        ::vkit::apply_vec_fixed<N>(out, FUNCTOR{}, x, y);                                         \
    }

VKIT_DEFINE_BINARY_SIMD(plus_vec_simd, ops::plus)
VKIT_DEFINE_BINARY_SIMD(minus_vec_simd, ops::minus)
VKIT_DEFINE_BINARY_SIMD(times_vec_simd, ops::times)
VKIT_DEFINE_BINARY_SIMD(over_vec_simd, ops::over)
VKIT_DEFINE_BINARY_SIMD(max_vec_simd, ops::max)
VKIT_DEFINE_BINARY_SIMD(min_vec_simd, ops::min)
VKIT_DEFINE_BINARY_SIMD(less_vec_simd, ops::less)
VKIT_DEFINE_BINARY_SIMD(less_equal_vec_simd, ops::less_equal)
VKIT_DEFINE_BINARY_SIMD(greater_vec_simd, ops::greater)
VKIT_DEFINE_BINARY_SIMD(greater_equal_vec_simd, ops::greater_equal)
VKIT_DEFINE_BINARY_SIMD(equal_vec_simd, ops::equal)
VKIT_DEFINE_BINARY_SIMD(notequal_vec_simd, ops::notequal)
VKIT_DEFINE_BINARY_SIMD(clip2_vec_simd, ops::clip2)
VKIT_DEFINE_BINARY_SIMD(pow_vec_simd, ops::pow)
VKIT_DEFINE_BINARY_SIMD(spow_vec_simd, ops::signed_pow)

VKIT_INLINE void copyvec_simd(float* out, const float* in, unsigned n) {
    if (out == in) return;
    apply_vec<unrolled>(out, n, ops::identity{}, in);
}
template <unsigned N>
VKIT_INLINE void copyvec_simd(float* out, const float* in) {
    if (out == in) return;
    apply_vec_fixed<N>(out, ops::identity{}, in);
}
VKIT_INLINE void copyvec_aa_simd(float* out, const float* in, unsigned n) { copyvec_simd(out, in, n); }
template <unsigned N>
VKIT_INLINE void copyvec_aa_simd(float* out, const float* in) {
    copyvec_simd<N>(out, in);
}

VKIT_INLINE void zerovec_simd(float* out, unsigned n) { apply_vec<unrolled>(out, n, ops::identity{}, 0.0f); }
template <unsigned N>
VKIT_INLINE void zerovec_simd(float* out) {
    apply_vec_fixed<N>(out, ops::identity{}, 0.0f);
}

VKIT_INLINE void setvec_simd(float* out, float value, unsigned n) {
    apply_vec<unrolled>(out, n, ops::identity{}, value);
}
template <unsigned N>
VKIT_INLINE void setvec_simd(float* out, float value) {
    apply_vec_fixed<N>(out, ops::identity{}, value);
}

VKIT_INLINE void set_slope_vec_simd(float* out, float start, float slope, unsigned n) {
    apply_vec<unrolled>(out, n, ops::identity{}, slope_argument(start, slope));
}
template <unsigned N>
VKIT_INLINE void set_slope_vec_simd(float* out, float start, float slope) {
    apply_vec_fixed<N>(out, ops::identity{}, slope_argument(start, slope));
}

VKIT_INLINE void set_exp_vec_simd(float* out, float start, float factor, unsigned n) {
    apply_vec<unrolled>(out, n, ops::identity{}, detail::geometric_argument{start, factor});
}
template <unsigned N>
VKIT_INLINE void set_exp_vec_simd(float* out, float start, float factor) {
    apply_vec_fixed<N>(out, ops::identity{}, detail::geometric_argument{start, factor});
}

}  // namespace vkit
