/*
 * Checks the vkit block operations bit for bit against plain scalar references. Tables of cases
 * pair each operation with a per-sample reference; run_table walks every combination of candidate
 * operands, and run_case prepares buffers, calls the operation through the case's function pointer
 * and compares the result. Operand kinds are chosen at run time, so visit_all turns them into
 * typed arguments before the call. Ramps have two references, a running sum for the scalar form
 * and a four-lane rule for the others. Later tests pin worked values and cover panning, peak and
 * power accumulation, and agreement between the two vector types.
 */
#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include "vkit/vkit.h"

namespace vkit_test {

namespace {

const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();
const float kDenorm = std::numeric_limits<float>::denorm_min();

// Special values plus ordinary ones whose products are inexact, so a fused
// multiply-add or a regrouped sum changes the bits.
const std::array<float, 20> kPool = {
    1.0f,  -0.0f,  0.0f,  kNaN,  kDenorm, -1e-40f,    3.1415927f, -2.7182817f, 1e38f, -3.4e38f,
    kInf,  -kInf,  0.1f,  -1.0f, 7.3f,    1.1e-3f,    123456.79f, -8.0f,       0.33333334f, 2.0f};

constexpr unsigned kMaxN = 400;  // 20 x 20: buffers A and B meet every pair of pool values
// Margin in floats on each side of a block, so that writes just before or after it land in storage
// that run_case can inspect.
constexpr unsigned kGuard = 8;

std::uint32_t bits(float x) { return std::bit_cast<std::uint32_t>(x); }
// Any NaN matches any other, since payloads may differ between loop forms. Everything else must
// agree in bits, so -0 and +0 count as different although == would call them equal.
bool same(float a, float b) { return (std::isnan(a) && std::isnan(b)) || bits(a) == bits(b); }
std::string show(float x) {
    char s[48];
    std::snprintf(s, sizeof s, "%.9g (0x%08x)", x, bits(x));
    return s;
}

// Buffer 1 is buffer 0's pool rotated by one more place in each run of 20: at i = 21, q and r are
// both 1, giving pool entries 1 and 2. Only the full 400 samples reach every pair; a shorter block
// sees the first few rotations. Strides 7 and 11 share no factor with 20, so buffers 2 and 3 also
// visit the whole pool.
struct Inputs {
    std::array<std::vector<float>, 4> buf;
    Inputs() {
        for (auto& b : buf) b.resize(kMaxN);
        for (unsigned i = 0; i < kMaxN; ++i) {
            const unsigned q = i / 20, r = i % 20;
            buf[0][i] = kPool[r];
            buf[1][i] = kPool[(q + r) % 20];
            buf[2][i] = kPool[(i * 7 + 3) % 20];
            buf[3][i] = kPool[(i * 11 + 5) % 20];
        }
    }
};
const Inputs& inputs() {
    static const Inputs in;
    return in;
}

// ------------------------------------------------------------ reference ramps

std::vector<float> running_sum_ramp(float start, float slope, unsigned n) {
    // The value is stored before the slope is added, so sample 0 is start itself, sign of zero
    // included, and rounding error builds up once per sample.
    std::vector<float> r(n);
    float v = start;
    for (unsigned i = 0; i < n; ++i) {
        r[i] = v;
        v = v + slope;
    }
    return r;
}

// Models four lanes that each advance by four slopes. With start 10 and slope 1 the offsets are 0,
// 1, 2, 3 and the step is 4, giving 10 to 13 and then 14 as 10 + 4. The offsets and step are built
// by repeated addition; writing 4 * slope or start + i * slope could round differently and break
// the bit comparison.
std::vector<float> lane_ramp(float start, float slope, unsigned n) {
    float t[4];
    t[0] = 0.0f;
    t[1] = t[0] + slope;
    t[2] = t[1] + slope;
    t[3] = t[2] + slope;
    const float step = t[3] + slope;
    std::vector<float> r(n);
    for (unsigned i = 0; i < n; ++i) r[i] = i < 4 ? start + t[i] : r[i - 4] + step;
    return r;
}

std::vector<float> running_product(float start, float factor, unsigned n) {
    std::vector<float> r(n);
    float v = start;
    for (unsigned i = 0; i < n; ++i) {
        r[i] = v;
        v = v * factor;
    }
    return r;
}

// The geometric counterpart of lane_ramp: start 3 and factor 2 give 3, 6, 12, 24, then 3 * 16 =
// 48. The step comes from repeated multiplication so that its rounding is fixed too.
std::vector<float> lane_product(float start, float factor, unsigned n) {
    float f[4];
    f[0] = 1.0f;
    f[1] = f[0] * factor;
    f[2] = f[1] * factor;
    f[3] = f[2] * factor;
    const float step = f[3] * factor;
    std::vector<float> r(n);
    for (unsigned i = 0; i < n; ++i) r[i] = i < 4 ? start * f[i] : r[i - 4] * step;
    return r;
}

// ------------------------------------------------------------ operand table

enum class Kind { Buffer, Scalar, Ramp, Geo };
// Bits for the operand kinds a case accepts. kAll leaves out kGeo, which only the exponential case
// takes.
enum KindBits : unsigned { kBuf = 1, kSca = 2, kRmp = 4, kGeo = 8, kAll = kBuf | kSca | kRmp };

struct Operand {
    Kind kind;
    float a;  // scalar value, or start
    float b;  // slope or factor
};
// Bundles start and factor into one argument, so a geometric operand still fills a single place in
// the pack; the case's call expression unpacks it.
struct Geo {
    float start, factor;
};

// Plain, Unrolled and Unrolled64 are the loop forms of the by-form API;
// Counted and Fixed64 the two shapes of the kernel-style API.
enum class Shape { Plain, Unrolled, Unrolled64, Counted, Fixed64 };
const char* name(Shape s) {
    switch (s) {
        case Shape::Plain: return "scalar";
        case Shape::Unrolled: return "unrolled";
        case Shape::Unrolled64: return "unrolled_64";
        case Shape::Counted: return "counted";
        case Shape::Fixed64: return "fixed<64>";
    }
    return "?";
}
bool plain(Shape s) { return s == Shape::Plain; }

// Each length must be at most kMaxN, the size of the input buffers. The 64-sample forms get 64
// alone, because their calls either fix the count or are exercised only at that size.
std::vector<unsigned> lengths(Shape s) {
    switch (s) {
        case Shape::Plain: return {1, 16, 37, 64, 128, kMaxN};
        case Shape::Unrolled:
        case Shape::Counted: return {16, 64, 128, kMaxN, 40, 37};  // last two: counts off the 16 grid
        default: return {64};
    }
}

// Turns a run-time operand kind into a typed argument for f. Kinds outside Mask are discarded at
// compile time, so f is not instantiated with argument types the operation may not accept; meeting
// such a kind at run time reports a failure.
template <unsigned Mask, class F>
void visit_one(const Operand& o, const float* buffer, F&& f) {
    switch (o.kind) {
        case Kind::Buffer:
            if constexpr ((Mask & kBuf) != 0) return f(buffer);
            break;
        case Kind::Scalar:
            if constexpr ((Mask & kSca) != 0) return f(o.a);
            break;
        case Kind::Ramp:
            if constexpr ((Mask & kRmp) != 0) return f(vkit::slope_argument(o.a, o.b));
            break;
        case Kind::Geo:
            if constexpr ((Mask & kGeo) != 0) return f(Geo{o.a, o.b});
            break;
    }
    ADD_FAILURE() << "operand kind outside the case's mask";
}

// Resolves one operand per recursion level and appends it to typed, then calls f once K arguments
// are gathered. A buffer followed by a scalar ends as f(const float*, float). With K = 0, f is
// called at once and neither array is read. Every mix of allowed kinds is compiled, up to 81 calls
// for four operands with kAll.
template <unsigned Mask, std::size_t K, class F, class... T>
void visit_all(const Operand* o, float* const* bufs, F& f, const T&... typed) {
    if constexpr (sizeof...(T) == K) {
        f(typed...);
    } else {
        visit_one<Mask>(o[sizeof...(T)], bufs[sizeof...(T)],
                        [&](const auto& v) { visit_all<Mask, K>(o, bufs, f, typed..., v); });
    }
}

using Invoke = void (*)(Shape, float* out, unsigned n, const Operand*, float* const* bufs);
using Reference = float (*)(const float* v);

// ref receives one value per operand for a single sample, in argument order, and returns the
// expected output. invoke runs the operation over the whole block; its operand array must hold
// arity entries whose kinds lie in mask.
struct Case {
    const char* name;
    unsigned arity;
    unsigned mask;
    bool kernel_style;
    Reference ref;
    Invoke invoke;
};

// A macro because FN names a function template, which cannot be passed as an ordinary value. The
// outer lambda captures nothing, so it converts to the Invoke pointer; the inner one captures the
// output and count and takes the typed operands from visit_all.
#define BY_FORM(NAME, FN, K, MASK, REF)                                                          \
    Case{NAME, K, MASK, false, REF, [](Shape s, float* out, unsigned n, const Operand* o, float* const* b) { \
             auto call = [&](const auto&... v) {                                                 \
                 switch (s) {                                                                    \
                     case Shape::Plain: vkit::FN<vkit::scalar>(out, v..., n); break;             \
                     case Shape::Unrolled: vkit::FN<vkit::unrolled>(out, v..., n); break;        \
                     case Shape::Unrolled64: vkit::FN<vkit::unrolled_64>(out, v..., n); break;   \
                     default: ADD_FAILURE() << "shape not served";                               \
                 }                                                                               \
             };                                                                                  \
             visit_all<MASK, K>(o, b, call);                                                     \
         }}

// Takes complete call expressions because these operations do not share one signature. Every shape
// other than Counted runs CALL_64, which ignores n, so such a shape must be paired with a length
// of 64, as lengths() does for Fixed64.
#define KERNEL(NAME, K, MASK, REF, CALL_N, CALL_64)                                              \
    Case{NAME, K, MASK, true, REF, [](Shape s, float* out, unsigned n, const Operand* o, float* const* b) { \
             auto call = [&](const auto&... v) {                                                 \
                 if (s == Shape::Counted) {                                                      \
                     CALL_N;                                                                     \
                 } else {                                                                        \
                     (void)n;                                                                    \
                     CALL_64;                                                                    \
                 }                                                                               \
             };                                                                                  \
             visit_all<MASK, K>(o, b, call);                                                     \
         }}
#define BINARY_KERNEL(FN, REF) KERNEL(#FN, 2, kAll, REF, vkit::FN(out, v..., n), vkit::FN<64>(out, v...))

const std::vector<Case>& form_cases() {
    static const std::vector<Case> cases = {
        BY_FORM("set_vec", set_vec, 1, kSca, [](const float* v) { return v[0]; }),
        BY_FORM("zero_vec", zero_vec, 0, 0, [](const float*) { return 0.0f; }),
        BY_FORM("copy_vec", copy_vec, 1, kBuf, [](const float* v) { return v[0]; }),
        BY_FORM("slope_vec", slope_vec, 1, kRmp, [](const float* v) { return v[0]; }),
        BY_FORM("plus_vec", plus_vec, 2, kAll, [](const float* v) { return v[0] + v[1]; }),
        BY_FORM("times_vec", times_vec, 2, kAll, [](const float* v) { return v[0] * v[1]; }),
        BY_FORM("muladd", muladd, 3, kAll,
                [](const float* v) {
                    // The product is stored as a float before the addition, so the reference
                    // rounds twice where a fused multiply-add would round once.
                    const float p = v[0] * v[1];
                    return p + v[2];
                }),
        BY_FORM("sum_vec/3", sum_vec, 3, kAll,
                [](const float* v) {
                    const float s = v[0] + v[1];
                    return s + v[2];
                }),
        BY_FORM("sum_vec/4", sum_vec, 4, kAll,
                [](const float* v) {
                    // Four operands add as two pairs, not left to right as with three; the
                    // rounding differs, so the grouping is part of the expected result.
                    const float s = v[0] + v[1];
                    const float t = v[2] + v[3];
                    return s + t;
                }),
    };
    return cases;
}

const std::vector<Case>& kernel_cases() {
    static const std::vector<Case> cases = {
        BINARY_KERNEL(plus_vec_simd, [](const float* v) { return v[0] + v[1]; }),
        BINARY_KERNEL(minus_vec_simd, [](const float* v) { return v[0] - v[1]; }),
        BINARY_KERNEL(times_vec_simd, [](const float* v) { return v[0] * v[1]; }),
        BINARY_KERNEL(over_vec_simd, [](const float* v) { return v[0] / v[1]; }),
        BINARY_KERNEL(max_vec_simd, [](const float* v) { return v[0] < v[1] ? v[1] : v[0]; }),
        BINARY_KERNEL(min_vec_simd, [](const float* v) { return v[1] < v[0] ? v[1] : v[0]; }),
        BINARY_KERNEL(less_vec_simd, [](const float* v) { return v[0] < v[1] ? 1.0f : 0.0f; }),
        BINARY_KERNEL(less_equal_vec_simd, [](const float* v) { return v[0] <= v[1] ? 1.0f : 0.0f; }),
        BINARY_KERNEL(greater_vec_simd, [](const float* v) { return v[0] > v[1] ? 1.0f : 0.0f; }),
        BINARY_KERNEL(greater_equal_vec_simd, [](const float* v) { return v[0] >= v[1] ? 1.0f : 0.0f; }),
        BINARY_KERNEL(equal_vec_simd, [](const float* v) { return v[0] == v[1] ? 1.0f : 0.0f; }),
        BINARY_KERNEL(notequal_vec_simd, [](const float* v) { return v[0] != v[1] ? 1.0f : 0.0f; }),
        BINARY_KERNEL(clip2_vec_simd,
                      [](const float* v) {
                          // Subtracting from zero, not negating, makes the lower bound +0 when
                          // v[1] is +0. Both comparisons are false for NaN: a NaN signal passes
                          // the first test unchanged and then falls to the lower bound, so
                          // clip2(NaN, 1) is -1.
                          const float neg = 0.0f - v[1];
                          const float upper = v[0] > v[1] ? v[1] : v[0];
                          return upper > neg ? upper : neg;
                      }),
        BINARY_KERNEL(pow_vec_simd, [](const float* v) { return std::pow(v[0], v[1]); }),
        BINARY_KERNEL(spow_vec_simd,
                      [](const float* v) { return v[0] > 0.0f ? std::pow(v[0], v[1]) : -std::pow(-v[0], v[1]); }),
        KERNEL("copyvec_simd", 1, kBuf, [](const float* v) { return v[0]; }, vkit::copyvec_simd(out, v..., n),
               vkit::copyvec_simd<64>(out, v...)),
        KERNEL("copyvec_aa_simd", 1, kBuf, [](const float* v) { return v[0]; },
               vkit::copyvec_aa_simd(out, v..., n), vkit::copyvec_aa_simd<64>(out, v...)),
        KERNEL("zerovec_simd", 0, 0, [](const float*) { return 0.0f; }, vkit::zerovec_simd(out, n),
               vkit::zerovec_simd<64>(out)),
        KERNEL("setvec_simd", 1, kSca, [](const float* v) { return v[0]; }, vkit::setvec_simd(out, v..., n),
               vkit::setvec_simd<64>(out, v...)),
        KERNEL("set_slope_vec_simd", 1, kRmp, [](const float* v) { return v[0]; },
               vkit::set_slope_vec_simd(out, v.start..., v.slope..., n),
               vkit::set_slope_vec_simd<64>(out, v.start..., v.slope...)),
        KERNEL("set_exp_vec_simd", 1, kGeo, [](const float* v) { return v[0]; },
               vkit::set_exp_vec_simd(out, v.start..., v.factor..., n),
               vkit::set_exp_vec_simd<64>(out, v.start..., v.factor...)),
    };
    return cases;
}

// The order matters: operations with three or more operands use only the first two values, and
// only the first three ramps below.
const std::vector<float> kScalars = {-0.0f, kNaN, 2.5f, kDenorm, 1e38f, 1.0f};
const std::vector<Operand> kRamps = {
    {Kind::Ramp, 0.0f, 1.0f / 48.0f},   // lane and running sums drift apart
    {Kind::Ramp, -0.0f, 0.0137f},       // sample 0 differs by the sign of zero
    {Kind::Ramp, 1e38f, 1e38f},         // overflows part way through
    {Kind::Ramp, 2.0f, kNaN},           // only the first sample is a number
    {Kind::Ramp, 3.0f, -1e-41f},        // denormal slope
};
// These cover plain decay, alternating sign, a product that sinks through the denormals to zero,
// and a negative zero that must keep its sign.
const std::vector<Operand> kGeos = {
    {Kind::Geo, 1.0f, 0.7071f}, {Kind::Geo, 3.0f, -0.97f}, {Kind::Geo, 1e-30f, 1e-3f}, {Kind::Geo, -0.0f, 2.0f}};

// Candidate operands for one position; fewer values once the cartesian
// product would get large.
std::vector<Operand> candidates(unsigned mask, unsigned arity) {
    std::vector<Operand> c;
    if (mask & kBuf) c.push_back({Kind::Buffer, 0.0f, 0.0f});
    // With kAll, one or two operands have 1 + 6 + 5 = 12 candidates each, while three or four have
    // 1 + 2 + 3 = 6. Four operands then make 1296 combinations instead of 20736.
    const bool small = arity >= 3;
    if (mask & kSca)
        for (unsigned i = 0; i < (small ? 2u : kScalars.size()); ++i) c.push_back({Kind::Scalar, kScalars[i], 0.0f});
    if (mask & kRmp)
        for (unsigned i = 0; i < (small ? 3u : kRamps.size()); ++i) c.push_back(kRamps[i]);
    if (mask & kGeo) c.insert(c.end(), kGeos.begin(), kGeos.end());
    return c;
}

// Misaligned shifts inputs by one float and the output by three, so they are also out of step with
// each other. InPlace uses the first buffer operand as the output.
enum class Placement { Separate, Misaligned, InPlace };
const char* name(Placement p) {
    switch (p) {
        case Placement::Separate: return "separate";
        case Placement::Misaligned: return "misaligned";
        case Placement::InPlace: return "in place";
    }
    return "?";
}

std::string describe(const Operand& o) {
    switch (o.kind) {
        case Kind::Buffer: return "buffer";
        case Kind::Scalar: return "scalar " + show(o.a);
        case Kind::Ramp: return "ramp(" + show(o.a) + ", " + show(o.b) + ")";
        case Kind::Geo: return "geo(" + show(o.a) + ", " + show(o.b) + ")";
    }
    return "?";
}

// Runs one case once and checks every written sample against the reference
// and every sample outside [0, n) of the output storage against what it held.
bool run_case(const Case& c, Shape shape, unsigned n, Placement place, const std::vector<Operand>& ops) {
    const Inputs& in = inputs();
    const unsigned in_shift = place == Placement::Misaligned ? 1 : 0;
    const unsigned out_shift = place == Placement::Misaligned ? 3 : 0;

    std::array<std::vector<float>, 4> store;
    float* bufs[4];
    for (unsigned k = 0; k < 4; ++k) {
        // The spare four floats leave room for the largest shift, 3, with the rear guard still
        // intact.
        store[k].assign(kGuard + kMaxN + kGuard + 4, -12345.0f);
        bufs[k] = store[k].data() + kGuard + in_shift;
        std::copy(in.buf[k].begin(), in.buf[k].end(), bufs[k]);
    }
    // A NaN fill makes a sample the operation skipped mismatch any numeric expectation, and its
    // particular bits let the later scan notice a write outside the block.
    std::vector<float> out_store(kGuard + kMaxN + kGuard + 4, std::bit_cast<float>(0x7FC0DEADu));
    float* out = out_store.data() + kGuard + out_shift;
    std::vector<float>* out_owner = &out_store;
    if (place == Placement::InPlace) {
        unsigned k = 0;
        while (k < ops.size() && ops[k].kind != Kind::Buffer) ++k;
        if (k == ops.size()) return true;  // nothing to alias
        out = bufs[k];
        out_owner = &store[k];
    }
    // The snapshot must follow the input copy and precede the call. In place, the samples past n
    // are real input data, and they have to survive as well as the guards.
    const std::vector<float> before = *out_owner;
    const std::size_t out_offset = static_cast<std::size_t>(out - out_owner->data());

    // Expected operands come from the pristine shared inputs, not from bufs, because an in-place
    // call overwrites its own source.
    std::vector<std::vector<float>> values(ops.size());
    for (unsigned k = 0; k < ops.size(); ++k) {
        const Operand& o = ops[k];
        switch (o.kind) {
            case Kind::Buffer: values[k].assign(in.buf[k].begin(), in.buf[k].begin() + n); break;
            case Kind::Scalar: values[k].assign(n, o.a); break;
            // The scalar form accumulates the slope sample by sample; all other shapes follow the
            // lane rule, and the two drift apart in their last bits.
            case Kind::Ramp: values[k] = plain(shape) ? running_sum_ramp(o.a, o.b, n) : lane_ramp(o.a, o.b, n); break;
            case Kind::Geo: values[k] = plain(shape) ? running_product(o.a, o.b, n) : lane_product(o.a, o.b, n); break;
        }
    }

    c.invoke(shape, out, n, ops.data(), bufs);

    auto context = [&] {
        std::string s = std::string(c.name) + " " + name(shape) + " n=" + std::to_string(n) + " " + name(place);
        for (const Operand& o : ops) s += " [" + describe(o) + "]";
        return s;
    };
    float v[4];
    for (unsigned i = 0; i < n; ++i) {
        for (unsigned k = 0; k < ops.size(); ++k) v[k] = values[k][i];
        const float want = c.ref(v);
        if (!same(out[i], want)) {
            ADD_FAILURE() << context() << ": sample " << i << " is " << show(out[i]) << ", plain loop gives "
                          << show(want);
            return false;
        }
    }
    for (std::size_t j = 0; j < before.size(); ++j) {
        if (j >= out_offset && j < out_offset + n) continue;
        // Compared by bits and not with same(), which would let one NaN overwrite the NaN fill
        // unnoticed.
        if (bits((*out_owner)[j]) != bits(before[j])) {
            ADD_FAILURE() << context() << ": wrote outside the block at storage index " << j;
            return false;
        }
    }
    return true;
}

// The shapes must suit the table: BY_FORM cases report Counted and Fixed64 as not served. The walk
// stops at the 20th mismatch, so one broken operation does not flood the log.
void run_table(const std::vector<Case>& cases, std::initializer_list<Shape> shapes) {
    int failures = 0;
    for (const Case& c : cases) {
        const std::vector<Operand> cand = candidates(c.mask, c.arity);
        std::vector<unsigned> pick(c.arity, 0);
        std::vector<Operand> ops(c.arity);
        for (;;) {
            for (unsigned k = 0; k < c.arity; ++k) ops[k] = cand[pick[k]];
            for (Shape s : shapes)
                for (unsigned n : lengths(s))
                    for (Placement p : {Placement::Separate, Placement::Misaligned, Placement::InPlace})
                        if (!run_case(c, s, n, p, ops) && ++failures >= 20) FAIL() << "too many mismatches";
            // Advances pick like an odometer, first position fastest: with 12 candidates, {11, 0}
            // becomes {0, 1}. When the last position wraps, k reaches arity and the case is
            // finished. A case without operands runs once and stops, never indexing its empty
            // candidate list.
            unsigned k = 0;
            while (k < c.arity && ++pick[k] == cand.size()) pick[k++] = 0;
            if (k == c.arity) break;
        }
    }
}

TEST(VkitBlockOps, EveryLoopFormEqualsThePlainLoop) {
    run_table(form_cases(), {Shape::Plain, Shape::Unrolled, Shape::Unrolled64});
}

TEST(VkitBlockOps, KernelOperationsEqualThePlainLoop) {
    run_table(kernel_cases(), {Shape::Counted, Shape::Fixed64});
}

// The reference ramps above are this file's own reading of the rules; these
// pin them to values worked out independently.
TEST(VkitRamp, VectorRampMatchesWorkedValues) {
    float out[64];
    const float s48 = static_cast<float>(1.0 / 48.0);
    vkit::set_slope_vec_simd(out, 0.0f, s48, 48);
    EXPECT_EQ(s48, 0.0208333340f);
    // Sample 47 is lane 3 after eleven steps of four slopes, so it carries the rounding of that
    // path.
    EXPECT_EQ(out[47], 0.979166627f);
    EXPECT_EQ(std::nextafter(out[47], 1.0f), 0.979166687f);  // one ulp short of 47 * s

    vkit::set_slope_vec_simd<64>(out, 0.0f, 1.0f / 64.0f);
    // A slope of 1/64 is a power of two, so all the sums are exact and equality with k / 64 is
    // fair.
    for (unsigned k = 0; k < 64; ++k) ASSERT_EQ(out[k], k / 64.0f) << k;

    // A -0 start reads +0 in the vector rule and stays -0 in the running sum.
    vkit::slope_vec<vkit::unrolled>(out, vkit::slope_argument(-0.0f, 1.0f), 16);
    EXPECT_FALSE(std::signbit(out[0]));
    vkit::slope_vec<vkit::scalar>(out, vkit::slope_argument(-0.0f, 1.0f), 16);
    EXPECT_TRUE(std::signbit(out[0]));

    // A ramp through zero lands on +0 exactly at the midpoint (divisor ramp of the quotient kernels).
    float a[64];
    vkit::setvec_simd<64>(a, 1.0f);
    // The slope is -1/32 and the lane step -0.125, so sample 32 is sample 28 plus the step: 0.125
    // - 0.125, which is +0. Dividing 1 by it gives +inf; a -0 there would give -inf, and any
    // rounding residue a finite value.
    vkit::over_vec_simd(out, a, vkit::slope_argument(1.0f, (-1.0f - 1.0f) * (1.0f / 64.0f)), 64);
    EXPECT_EQ(out[32], kInf);
}

// Results the unit families rely on, stated value by value.
TEST(VkitElements, StatedResults) {
    struct Row {
        const char* what;
        void (*op)(float*, const float*, const float*);
        float x, y, want;
    };
    // Unary plus converts each captureless lambda to a plain function pointer, so fixed and
    // counted kernels fit the same Row field.
    auto row = [](auto fn) { return +fn; };
    const auto max = row([](float* o, const float* x, const float* y) { vkit::max_vec_simd<64>(o, x, y); });
    const auto min = row([](float* o, const float* x, const float* y) { vkit::min_vec_simd(o, x, y, 16); });
    const auto clip = row([](float* o, const float* x, const float* y) { vkit::clip2_vec_simd<64>(o, x, y); });
    const auto spow = row([](float* o, const float* x, const float* y) { vkit::spow_vec_simd(o, x, y, 16); });
    const auto ge = row([](float* o, const float* x, const float* y) { vkit::greater_equal_vec_simd(o, x, y, 16); });
    const auto ne = row([](float* o, const float* x, const float* y) { vkit::notequal_vec_simd<64>(o, x, y); });
    // Max and min keep the first operand when the comparison is false, which explains the NaN and
    // signed-zero rows. The signed power takes its negated branch unless x > 0, so zero and NaN
    // bases go there too: spow(+0, 0) is -pow(-0, 0) = -1, and spow(+0, -1) is -(-inf) = +inf.
    const Row rows[] = {
        {"max(NaN, 1)", max, kNaN, 1.0f, kNaN},
        {"max(1, NaN)", max, 1.0f, kNaN, 1.0f},
        {"max(+0, -0)", max, 0.0f, -0.0f, 0.0f},
        {"max(-0, +0)", max, -0.0f, 0.0f, -0.0f},
        {"min(NaN, 1)", min, kNaN, 1.0f, kNaN},
        {"min(1, NaN)", min, 1.0f, kNaN, 1.0f},
        {"min(+0, -0)", min, 0.0f, -0.0f, 0.0f},
        {"min(-0, +0)", min, -0.0f, 0.0f, -0.0f},
        {"clip2(0.5, 1)", clip, 0.5f, 1.0f, 0.5f},
        {"clip2(2, 1)", clip, 2.0f, 1.0f, 1.0f},
        {"clip2(-3, 1)", clip, -3.0f, 1.0f, -1.0f},
        {"clip2(-0, 1)", clip, -0.0f, 1.0f, -0.0f},
        {"clip2(inf, 1)", clip, kInf, 1.0f, 1.0f},
        {"clip2(NaN, 1)", clip, kNaN, 1.0f, -1.0f},
        {"clip2(5, -0)", clip, 5.0f, -0.0f, 0.0f},
        {"clip2(-5, +0)", clip, -5.0f, 0.0f, 0.0f},
        {"clip2(NaN, -1)", clip, kNaN, -1.0f, 1.0f},
        {"clip2(3, NaN)", clip, 3.0f, kNaN, kNaN},
        {"clip2(NaN, inf)", clip, kNaN, kInf, -kInf},
        {"spow(-8, 1/3)", spow, -8.0f, 1.0f / 3.0f, -2.0f},
        {"spow(-2, 2)", spow, -2.0f, 2.0f, -4.0f},
        {"spow(+0, 0)", spow, 0.0f, 0.0f, -1.0f},
        {"spow(NaN, 0)", spow, kNaN, 0.0f, -1.0f},
        {"spow(+0, 2)", spow, 0.0f, 2.0f, -0.0f},
        {"spow(+0, -1)", spow, 0.0f, -1.0f, kInf},
        {"spow(-1, NaN)", spow, -1.0f, kNaN, -1.0f},
        {"spow(-10, 40)", spow, -10.0f, 40.0f, -kInf},
        {"ge(-0, +0)", ge, -0.0f, 0.0f, 1.0f},
        {"ge(NaN, 1)", ge, kNaN, 1.0f, 0.0f},
        {"neq(NaN, NaN)", ne, kNaN, kNaN, 1.0f},
        {"neq(+0, -0)", ne, 0.0f, -0.0f, 0.0f},
    };
    float x[64], y[64], out[64];
    for (const Row& r : rows) {
        std::fill(x, x + 64, r.x);
        std::fill(y, y + 64, r.y);
        r.op(out, x, y);
        // All inputs are constant across the block, so one sample stands for the rest; index 5 is
        // within both the 16 and 64 counts.
        EXPECT_TRUE(same(out[5], r.want)) << r.what << " gives " << show(out[5]) << ", want " << show(r.want);
    }
}

TEST(VkitElements, SumsAddInTheirFixedOrder) {
    float a[64], out[64];
    vkit::setvec_simd<64>(a, 1e8f);
    // Floats near 1e8 are 8 apart, so adding 1 to either large value is lost and the paired sum is
    // 0. Adding left to right would give 1, and exact arithmetic 2.
    vkit::sum_vec<vkit::unrolled>(out, a, 1.0f, -1e8f, 1.0f, 16);
    EXPECT_EQ(out[0], 0.0f);  // (1e8 + 1) + (-1e8 + 1)
    vkit::sum_vec<vkit::scalar>(out, a, 1.0f, -1e8f, 16);
    EXPECT_EQ(out[0], 0.0f);  // (1e8 + 1) - 1e8
    // The product rounds from 100024414.0625 to 100024416 and the addend is -100048832, so two
    // roundings give -24416. A fused multiply-add would keep the fraction and give -24417.9375.
    vkit::muladd<vkit::unrolled_64>(out, a, 1.0f + 0x1p-12f, -1e8f * (1.0f + 0x1p-11f), 64);
    float ref = 1e8f * (1.0f + 0x1p-12f);
    ref = ref + -1e8f * (1.0f + 0x1p-11f);
    EXPECT_EQ(bits(out[0]), bits(ref));
}

// ------------------------------------------------------------------ pan

TEST(VkitPan, EachOutputIsTheSignalTimesItsGain) {
    const Inputs& in = inputs();
    const std::vector<Operand> gains = {{Kind::Scalar, 0.70710677f, 0}, {Kind::Scalar, -0.0f, 0},
                                        kRamps[0], kRamps[1], kRamps[3]};
    enum class Where { Separate, Misaligned, LeftIsInput, RightIsInput };
    int failures = 0;
    for (const Operand& gl : gains)
        for (const Operand& gr : gains)
            for (Shape s : {Shape::Counted, Shape::Fixed64})
                for (unsigned n : lengths(s))
                    for (Where w : {Where::Separate, Where::Misaligned, Where::LeftIsInput, Where::RightIsInput}) {
                        // Signal, left and right move by one, two and three floats, so no two
                        // share an offset; the eight spare floats hold the largest shift plus the
                        // sample checked past the block.
                        const unsigned shift = w == Where::Misaligned ? 1 : 0;
                        std::vector<float> sig(kMaxN + 8), left(kMaxN + 8, 99.0f), right(kMaxN + 8, 99.0f);
                        std::copy(in.buf[0].begin(), in.buf[0].end(), sig.begin() + shift);
                        float* x = sig.data() + shift;
                        float* l = w == Where::LeftIsInput ? x : left.data() + 2 * shift;
                        float* r = w == Where::RightIsInput ? x : right.data() + 3 * shift;
                        auto gain_values = [&](const Operand& g) {
                            // Both shapes here are kernel-style, so ramp gains follow the lane
                            // rule and never the running sum.
                            return g.kind == Kind::Scalar ? std::vector<float>(n, g.a) : lane_ramp(g.a, g.b, n);
                        };
                        const auto vl = gain_values(gl), vr = gain_values(gr);
                        Operand both[2] = {gl, gr};
                        // Null is enough because the mask passed to visit_all excludes buffers, so
                        // these pointers are not handed to the kernel.
                        float* none[2] = {nullptr, nullptr};
                        auto call = [&](const auto& a, const auto& b) {
                            if (s == Shape::Counted)
                                vkit::pan2_vec_simd(l, r, x, a, b, n);
                            else
                                vkit::pan2_vec_simd<64>(l, r, x, a, b);
                        };
                        visit_all<kSca | kRmp, 2>(both, none, call);
                        for (unsigned i = 0; i < n; ++i) {
                            // Read from the shared inputs, since x itself may have been
                            // overwritten by the left or right output.
                            const float xi = in.buf[0][i];
                            if (!same(l[i], xi * vl[i]) || !same(r[i], xi * vr[i])) {
                                ADD_FAILURE() << name(s) << " n=" << n << " gains [" << describe(gl) << "] ["
                                              << describe(gr) << "] sample " << i;
                                if (++failures > 10) return;
                                break;
                            }
                        }
                        // When an output aliases the signal, its own vector goes unused, so its
                        // fill value would prove nothing.
                        if (w != Where::LeftIsInput) {
                            EXPECT_EQ(left[n + 2 * shift], 99.0f) << "left past the block";
                        }
                        if (w != Where::RightIsInput) {
                            EXPECT_EQ(right[n + 3 * shift], 99.0f) << "right past the block";
                        }
                    }
}

// -------------------------------------------------------------- peak / RMS

TEST(VkitPeakRms, EqualsThePlainAccumulationBitForBit) {
    // Finite values spread over many magnitudes, so any regrouping of the sum shows.
    std::vector<float> mixed(kMaxN + 1);
    std::uint32_t seed = 12345u;
    for (float& v : mixed) {
        // Unsigned overflow wraps, which keeps the sequence the same on every run. The top 24 bits
        // convert to float exactly and give a mantissa in [-0.5, 0.5), which is then scaled by
        // 2^-20 to 2^19.
        seed = seed * 1664525u + 1013904223u;
        const float mant = static_cast<float>(seed >> 8) / 16777216.0f - 0.5f;
        v = std::ldexp(mant, static_cast<int>(seed % 40u) - 20);
    }
    mixed[7] = -0.0f;
    mixed[9] = 1e-42f;
    // The second source starts one float later to vary alignment, which is why mixed holds kMaxN +
    // 1 samples. The third brings in NaN and infinities.
    const std::vector<const float*> sources = {mixed.data(), mixed.data() + 1, inputs().buf[0].data()};
    // The kernel continues from the peak and sum it is given. A NaN peak must stay NaN, because no
    // comparison with it is true, and 1e30 must survive the mixed samples, which are all smaller.
    const std::pair<float, float> starts[] = {{0.0f, 0.0f}, {-0.0f, 3.0f}, {kNaN, 0.25f}, {1e30f, 1.5f}};
    for (const float* src : sources)
        for (auto [peak0, sum0] : starts)
            for (unsigned n : {16u, 40u, 64u, 128u, kMaxN}) {
                float want_peak = peak0, want_sum = sum0;
                for (unsigned i = 0; i < n; ++i) {
                    const float a = std::fabs(src[i]);
                    // A NaN sample fails this test and so leaves the peak alone, but it still
                    // turns the sum into NaN.
                    if (want_peak < a) want_peak = a;
                    want_sum = want_sum + src[i] * src[i];
                }
                float peak = peak0, sum = sum0;
                vkit::peak_rms_vec_simd(src, peak, sum, n);
                EXPECT_TRUE(same(peak, want_peak) && same(sum, want_sum))
                    << "n=" << n << " start " << show(peak0) << " peak " << show(peak) << " sum " << show(sum)
                    << " want " << show(want_peak) << " " << show(want_sum);
                if (n == 64) {
                    peak = peak0, sum = sum0;
                    vkit::peak_rms_vec_simd<64>(src, peak, sum);
                    EXPECT_TRUE(same(peak, want_peak) && same(sum, want_sum)) << "fixed 64, start " << show(peak0);
                }
            }
}

// ---------------------------------------------------------- vector backends

#if VKIT_HAVE_SSE2
// The plain-struct fallback serves machines without SSE2; every lane
// operation must agree with the intrinsics to the bit.
template <class V>
std::vector<float> lane_results(const float* x, const float* y) {
    const V a = V::load(x), b = V::load(y);
    // The order fixes the operation number in the failure message: each result adds four floats,
    // so flattened index 47 is operation 11, the select, in lane 3.
    const V results[] = {a + b,
                         a - b,
                         a * b,
                         a / b,
                         -a,
                         cmp_lt(a, b),
                         cmp_le(a, b),
                         cmp_gt(a, b),
                         cmp_ge(a, b),
                         cmp_eq(a, b),
                         cmp_neq(a, b),
                         select(cmp_lt(a, b), a, b),
                         mask_to_one(cmp_neq(a, b)),
                         abs(a),
                         max_sel(a, b),
                         min_sel(a, b),
                         vkit::detail::clip2(a, b),
                         vkit::detail::signed_pow(a, b)};
    std::vector<float> r;
    for (const V& v : results)
        for (unsigned j = 0; j < 4; ++j) r.push_back(v.get(j));
    return r;
}

// Steps through all 400 samples four at a time, so the two vector types meet every pair of pool
// values. The comparison uses raw bits, so NaN results must agree in sign and payload, and
// comparison masks bit for bit.
TEST(VkitVec, FallbackLanesMatchSse2) {
    const Inputs& in = inputs();
    for (unsigned i = 0; i < kMaxN; i += 4) {
        const auto sse = lane_results<vkit::vec4f_sse2>(&in.buf[0][i], &in.buf[1][i]);
        const auto gen = lane_results<vkit::vec4f_generic>(&in.buf[0][i], &in.buf[1][i]);
        for (std::size_t k = 0; k < sse.size(); ++k)
            ASSERT_EQ(bits(sse[k]), bits(gen[k])) << "operation " << k / 4 << " lane " << k % 4 << " at " << i;
    }
}
#endif

}  // namespace

#undef BY_FORM
#undef KERNEL
#undef BINARY_KERNEL

}  // namespace vkit_test
