// vkit peak and sum-of-squares accumulation over a run of samples.
//
//   peak_rms_vec_simd(in, peak, sum, n)    counted form
//   peak_rms_vec_simd<N>(in, peak, sum)    fixed form, N % 16 == 0
//
// Equal to the plain loop, bit for bit:
//   for each x: if (peak < |x|) peak = |x|;  sum = sum + x * x;
// The peak is order-free (a NaN sample never wins; a NaN peak stays NaN), so it
// runs in four lanes. The sum is not: the squares are formed four at a time but
// added one by one in sample order, since lane-wise partial sums would round
// differently. The caller divides and takes the root.
#pragma once

#include <cmath>

#include "vkit/vec.h"

namespace vkit {
namespace detail {

VKIT_INLINE void peak_rms_pass(const float* in, vec4f& peak, float& sum) {
    const vec4f x0 = vec4f::load(in), x1 = vec4f::load(in + 4);
    const vec4f x2 = vec4f::load(in + 8), x3 = vec4f::load(in + 12);
    peak = max_sel(peak, abs(x0));
    peak = max_sel(peak, abs(x1));
    peak = max_sel(peak, abs(x2));
    peak = max_sel(peak, abs(x3));
    float q[16];
    (x0 * x0).store(q);
    (x1 * x1).store(q + 4);
    (x2 * x2).store(q + 8);
    (x3 * x3).store(q + 12);
    float s = sum;
    for (unsigned j = 0; j < 16; ++j) s = s + q[j];
    sum = s;
}

VKIT_INLINE float reduce_peak(const vec4f& lanes) {
    float p = lanes.get(0);
    p = max_sel(p, lanes.get(1));
    p = max_sel(p, lanes.get(2));
    p = max_sel(p, lanes.get(3));
    return p;
}

}  // namespace detail

VKIT_INLINE void peak_rms_vec_simd(const float* in, float& peak, float& sum, unsigned n) {
    vec4f lanes(peak);
    float s = sum;
    unsigned i = 0;
    for (; i + 16 <= n; i += 16) detail::peak_rms_pass(in + i, lanes, s);
    float p = detail::reduce_peak(lanes);
    for (; i < n; ++i) [[unlikely]] {
        const float x = in[i];
        const float a = std::fabs(x);
        if (p < a) p = a;
        s = s + x * x;
    }
    peak = p;
    sum = s;
}

template <unsigned N>
VKIT_INLINE void peak_rms_vec_simd(const float* in, float& peak, float& sum) {
    static_assert(N > 0 && N % 16 == 0, "fixed-width block operations cover whole passes of 16 samples");
    vec4f lanes(peak);
    float s = sum;
#pragma GCC unroll 16
    for (unsigned i = 0; i < N; i += 16) detail::peak_rms_pass(in + i, lanes, s);
    peak = detail::reduce_peak(lanes);
    sum = s;
}

}  // namespace vkit
