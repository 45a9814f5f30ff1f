// vkit pan kernel: one signal into two outputs, each scaled by its own gain.
//
//   pan2_vec_simd(outL, outR, in, left, right, n)    counted form
//   pan2_vec_simd<N>(outL, outR, in, left, right)    fixed form, N % 16 == 0
//
// outL[i] = in[i] * left_i and outR[i] = in[i] * right_i, where each gain is a
// scalar (constant over the block) or a ramp (operands.h: the vector ramp
// rule, so a ramped gain steps from its start by its slope). Each lane group
// of `in` is read before either output of that group is written, so either
// output may be the input buffer itself.
#pragma once

#include "vkit/loops.h"
#include "vkit/operands.h"
#include "vkit/vec.h"

namespace vkit {
namespace detail {

template <class V, class S, class G1, class G2>
VKIT_INLINE void pan2_group(float* outL, float* outR, unsigned i, S& in, G1& g1, G2& g2) {
    const V x = in.at(i);
    const V l = x * g1.at(i);
    const V r = x * g2.at(i);
    g1.step();
    g2.step();
    l.store(outL + i);
    r.store(outR + i);
}

template <class V, class S, class G1, class G2>
VKIT_INLINE void pan2_pass(float* outL, float* outR, unsigned i, S& in, G1& g1, G2& g2) {
    const V x0 = in.at(i), x1 = in.at(i + 4), x2 = in.at(i + 8), x3 = in.at(i + 12);
    const V l0 = x0 * g1.at(i), r0 = x0 * g2.at(i);
    g1.step(), g2.step();
    const V l1 = x1 * g1.at(i + 4), r1 = x1 * g2.at(i + 4);
    g1.step(), g2.step();
    const V l2 = x2 * g1.at(i + 8), r2 = x2 * g2.at(i + 8);
    g1.step(), g2.step();
    const V l3 = x3 * g1.at(i + 12), r3 = x3 * g2.at(i + 12);
    g1.step(), g2.step();
    l0.store(outL + i), l1.store(outL + i + 4), l2.store(outL + i + 8), l3.store(outL + i + 12);
    r0.store(outR + i), r1.store(outR + i + 4), r2.store(outR + i + 8), r3.store(outR + i + 12);
}

template <class V, class S, class G1, class G2>
inline void pan2_tail(float* outL, float* outR, unsigned i, unsigned n, S& in, G1& g1, G2& g2) {
    for (; i + 4 <= n; i += 4) pan2_group<V>(outL, outR, i, in, g1, g2);
    if (i < n) {
        const unsigned count = n - i;
        const V x = in.partial(i, count);
        float l[4], r[4];
        (x * g1.partial(i, count)).store(l);
        (x * g2.partial(i, count)).store(r);
        for (unsigned j = 0; j < count; ++j) {
            outL[i + j] = l[j];
            outR[i + j] = r[j];
        }
    }
}

}  // namespace detail

template <class G1, class G2>
VKIT_INLINE void pan2_vec_simd(float* outL, float* outR, const float* in, const G1& left, const G2& right,
                               unsigned n) {
    auto x = detail::make_lanes<vec4f>(in);
    auto g1 = detail::make_lanes<vec4f>(left);
    auto g2 = detail::make_lanes<vec4f>(right);
    unsigned i = 0;
    for (; i + 16 <= n; i += 16) detail::pan2_pass<vec4f>(outL, outR, i, x, g1, g2);
    if (i < n) [[unlikely]]
        detail::pan2_tail<vec4f>(outL, outR, i, n, x, g1, g2);
}

template <unsigned N, class G1, class G2>
VKIT_INLINE void pan2_vec_simd(float* outL, float* outR, const float* in, const G1& left, const G2& right) {
    static_assert(N > 0 && N % 16 == 0, "fixed-width block operations cover whole passes of 16 samples");
    auto x = detail::make_lanes<vec4f>(in);
    auto g1 = detail::make_lanes<vec4f>(left);
    auto g2 = detail::make_lanes<vec4f>(right);
#pragma GCC unroll 16
    for (unsigned i = 0; i < N; i += 16) detail::pan2_pass<vec4f>(outL, outR, i, x, g1, g2);
}

}  // namespace vkit
