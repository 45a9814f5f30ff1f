// vkit loop forms and the generic block loop.
//
// A block operation writes out[i] = f(x0[i], x1[i], ...) for each sample i,
// where f is an element operation (elements.h) and each xk an operand
// (operands.h). Three loop forms, numbered like the unit API's block classes:
//   scalar      (0)  plain per-sample loop, any count;
//   unrolled    (1)  lane groups of four, sixteen samples a pass; meant for a
//                    count that is a multiple of 16 (other counts are still
//                    handled exactly, never writing past the count);
//   unrolled_64 (2)  exactly 64 samples, fully unrolled; the count is ignored.
// All operands of a pass are read before any of its results is stored, and
// every output sample depends only on operand values at its own index, so the
// output may be the very same buffer as any input.
//
// Entry points for element operations of a unit family's own:
//   vkit::apply_vec<Form>(out, n, f, operands...)
//   vkit::apply_vec_fixed<N>(out, f, operands...)     N a multiple of 16
// A family's named two-operand block operation in the shape of the kit's own
// (counted and fixed-width overloads) can be declared with
// VKIT_DEFINE_BINARY_SIMD(name, functor_type), see block_ops.h.
#pragma once

#include "vkit/elements.h"
#include "vkit/operands.h"
#include "vkit/vec.h"

namespace vkit {

enum loop_form : int { scalar = 0, unrolled = 1, unrolled_64 = 2 };

namespace detail {

template <class F, class... P>
VKIT_INLINE void plain_loop(float* out, unsigned n, F f, P... x) {
    for (unsigned i = 0; i < n; ++i) {
        const float r = f(x.at(i)...);
        (x.step(), ...);
        out[i] = r;
    }
}

// One pass of four lane groups starting at sample i.
template <class V, class F, class... L>
VKIT_INLINE void lane_pass(float* out, unsigned i, F& f, L&... x) {
    const V r0 = f(x.at(i)...);
    (x.step(), ...);
    const V r1 = f(x.at(i + 4)...);
    (x.step(), ...);
    const V r2 = f(x.at(i + 8)...);
    (x.step(), ...);
    const V r3 = f(x.at(i + 12)...);
    (x.step(), ...);
    r0.store(out + i);
    r1.store(out + i + 4);
    r2.store(out + i + 8);
    r3.store(out + i + 12);
}

template <class V, class F, class... L>
inline void lane_tail(float* out, unsigned i, unsigned n, F& f, L&... x) {
    for (; i + 4 <= n; i += 4) {
        const V r = f(x.at(i)...);
        (x.step(), ...);
        r.store(out + i);
    }
    if (i < n) {
        const unsigned count = n - i;
        const V r = f(x.partial(i, count)...);
        float t[4];
        r.store(t);
        for (unsigned j = 0; j < count; ++j) out[i + j] = t[j];
    }
}

template <class V, class F, class... L>
VKIT_INLINE void lane_loop(float* out, unsigned n, F f, L... x) {
    unsigned i = 0;
    for (; i + 16 <= n; i += 16) lane_pass<V>(out, i, f, x...);
    if (i < n) [[unlikely]]
        lane_tail<V>(out, i, n, f, x...);
}

template <unsigned N, class V, class F, class... L>
VKIT_INLINE void fixed_loop(float* out, F f, L... x) {
    static_assert(N > 0 && N % 16 == 0, "fixed-width block operations cover whole passes of 16 samples");
#pragma GCC unroll 16
    for (unsigned i = 0; i < N; i += 16) lane_pass<V>(out, i, f, x...);
}

}  // namespace detail

template <int Form, class F, class... X>
VKIT_INLINE void apply_vec(float* out, unsigned n, F f, const X&... x) {
    static_assert(Form == scalar || Form == unrolled || Form == unrolled_64, "unknown loop form");
    if constexpr (Form == scalar) {
        detail::plain_loop(out, n, f, detail::make_plain(x)...);
    } else if constexpr (Form == unrolled) {
        detail::lane_loop<vec4f>(out, n, f, detail::make_lanes<vec4f>(x)...);
    } else {
        detail::fixed_loop<64, vec4f>(out, f, detail::make_lanes<vec4f>(x)...);
    }
}

template <unsigned N, class F, class... X>
VKIT_INLINE void apply_vec_fixed(float* out, F f, const X&... x) {
    detail::fixed_loop<N, vec4f>(out, f, detail::make_lanes<vec4f>(x)...);
}

}  // namespace vkit
