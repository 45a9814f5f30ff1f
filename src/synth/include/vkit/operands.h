// vkit operand kinds.
//
// Every argument of a block operation after its output is one of:
//   - a buffer: `const float*` / `float*`, one value per sample;
//   - a scalar: a float, or anything that converts to float (a double, a
//     unit's cached control input), read once per call and used for every
//     sample;
//   - a ramp: `vkit::slope_argument(start, slope)`.
//
// Ramp values depend on the loop form, and both rules are fixed to the bit:
//   - plain loop: the value starts at `start` and after every sample becomes
//     value + slope, rounded (a running sum);
//   - vector loops: offsets t0 = +0, t1 = t0 + s, t2 = t1 + s, t3 = t2 + s and
//     the lane step T = t3 + s (each sum rounded, no multiplication); the first
//     lane group is start + tj, every later group the previous one + T, lane by
//     lane, carried across passes. So sample 0 is start + 0 (a -0 start reads
//     +0) and each lane accumulates its own rounding.
// Unit code that compares a plain loop with a vector loop after a ramp will see
// last-bit differences; that is the price of four independent lanes.
#pragma once

#include <cstring>
#include <type_traits>

#include "vkit/vec.h"

namespace vkit {

// Ramp operand: the value at the first sample and the per-sample step.
struct slope_argument {
    float start;
    float slope;
    constexpr slope_argument(float start_value, float slope_value) : start(start_value), slope(slope_value) {}
};

namespace detail {

// Geometric series operand (start, start*g, ...), used by the exponential
// fill. Same lane structure as the ramp with products in place of sums.
struct geometric_argument {
    float start;
    float factor;
};

template <class T>
inline constexpr bool is_scalar_operand_v =
    !std::is_pointer_v<std::decay_t<T>> && !std::is_array_v<std::remove_reference_t<T>> &&
    std::is_convertible_v<const T&, float>;

// ---- plain loop adapters: value at the current sample, then step().

struct plain_buffer {
    const float* p;
    VKIT_INLINE float at(unsigned i) const { return p[i]; }
    VKIT_INLINE void step() {}
};
struct plain_scalar {
    float v;
    VKIT_INLINE float at(unsigned) const { return v; }
    VKIT_INLINE void step() {}
};
struct plain_ramp {
    float v;
    float s;
    VKIT_INLINE float at(unsigned) const { return v; }
    VKIT_INLINE void step() { v = v + s; }
};
struct plain_geometric {
    float v;
    float g;
    VKIT_INLINE float at(unsigned) const { return v; }
    VKIT_INLINE void step() { v = v * g; }
};

VKIT_INLINE plain_buffer make_plain(const float* p) { return {p}; }
VKIT_INLINE plain_ramp make_plain(const slope_argument& r) { return {r.start, r.slope}; }
VKIT_INLINE plain_geometric make_plain(const geometric_argument& g) { return {g.start, g.factor}; }
template <class T>
    requires is_scalar_operand_v<T>
VKIT_INLINE plain_scalar make_plain(const T& x) {
    return {static_cast<float>(x)};
}

// ---- vector loop adapters: lane group at sample offset i, then step() after
// each lane group. partial() serves a trailing group of fewer than four
// samples without reading past the buffer.

template <class V>
struct lane_buffer {
    const float* p;
    VKIT_INLINE V at(unsigned i) const { return V::load(p + i); }
    VKIT_INLINE V partial(unsigned i, unsigned count) const {
        float t[4] = {0.0f, 0.0f, 0.0f, 0.0f};
        std::memcpy(t, p + i, count * sizeof(float));
        return V::load(t);
    }
    VKIT_INLINE void step() {}
};
template <class V>
struct lane_scalar {
    V v;
    VKIT_INLINE V at(unsigned) const { return v; }
    VKIT_INLINE V partial(unsigned, unsigned) const { return v; }
    VKIT_INLINE void step() {}
};
template <class V>
struct lane_ramp {
    V lanes;
    V delta;
    VKIT_INLINE V at(unsigned) const { return lanes; }
    VKIT_INLINE V partial(unsigned, unsigned) const { return lanes; }
    VKIT_INLINE void step() { lanes = lanes + delta; }
};
template <class V>
struct lane_geometric {
    V lanes;
    V factor;
    VKIT_INLINE V at(unsigned) const { return lanes; }
    VKIT_INLINE V partial(unsigned, unsigned) const { return lanes; }
    VKIT_INLINE void step() { lanes = lanes * factor; }
};

template <class V>
VKIT_INLINE lane_buffer<V> make_lanes(const float* p) {
    return {p};
}
template <class V>
VKIT_INLINE lane_ramp<V> make_lanes(const slope_argument& r) {
    const float s = r.slope;
    const float t0 = 0.0f;
    const float t1 = t0 + s;
    const float t2 = t1 + s;
    const float t3 = t2 + s;
    const float step = t3 + s;
    return {V(r.start) + V::set(t0, t1, t2, t3), V(step)};
}
template <class V>
VKIT_INLINE lane_geometric<V> make_lanes(const geometric_argument& g) {
    const float k = g.factor;
    const float f0 = 1.0f;
    const float f1 = f0 * k;
    const float f2 = f1 * k;
    const float f3 = f2 * k;
    const float step = f3 * k;
    return {V(g.start) * V::set(f0, f1, f2, f3), V(step)};
}
template <class V, class T>
    requires is_scalar_operand_v<T>
VKIT_INLINE lane_scalar<V> make_lanes(const T& x) {
    return {V(static_cast<float>(x))};
}

}  // namespace detail
}  // namespace vkit
