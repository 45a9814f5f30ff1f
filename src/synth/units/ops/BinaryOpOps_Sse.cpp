// Vector kernels of the binary operator unit, for block lengths that are a
// multiple of 16 (the 16-sample forms) and for exactly 64 (the unrolled
// forms). Every kernel works in lane groups of four with the kit's ramp
// rule for a changed control value, reads its scalars and kept values before
// it writes, and keeps the new control value exactly after a ramp.

#include "synth/units/ops/BinaryOpFormulas.h"
#include "synth/units/ops/BinaryOpOps.h"

#include "QX_Rate.h"

#include "vkit/vkit.h"

namespace binary_op_ops_sse_file {
namespace {

// The width is fixed when a kernel is compiled. A kW64 kernel ignores n on its unchanged and
// scalar paths and processes 64 samples regardless, so it may only be called for blocks of exactly
// 64. Only its ramp path still goes by n.
enum Width { kW16, kW64 };

// For a control-rate or scalar input only element 0 of the buffer is read; for an audio input the
// whole block is used.
inline const float* in0(const Unit* u) { return u->mInBuf[0]; }
inline const float* in1(const Unit* u) { return u->mInBuf[1]; }
inline float* out0(const Unit* u) { return u->mOutBuf[0]; }

// The slope of a ramp from the kept value P to the new value N: the
// difference, the slope factor and their product each in single precision.
inline float slopeOf(const Unit* u, float P, float N)
{
    // The factor is narrowed to float before the product, so the result is rounded the way
    // rampSlope of the plain loops rounds it. With P = 0.25, N = 0.75 and a factor of 1/64 the
    // difference is 0.5 and the step 0.0078125 per sample.
    const float d = N - P;
    const float f = float(u->mRate->mSlopeFactor);
    return d * f;
}

// X and Y are each either a pointer to samples or a single float that stands for every sample, so
// one template serves the aa, ia, ai and unchanged control cases. The order of x and y is the
// operand order of F, which matters for differences, quotients, powers and most comparisons.
template <class F, Width W, class X, class Y>
VKIT_INLINE void block(float* out, const X& x, const Y& y, int n)
{
    if constexpr (W == kW64)
        vkit::apply_vec_fixed<64>(out, F{}, x, y);
    else
        vkit::apply_vec<vkit::unrolled>(out, unsigned(n), F{}, x, y);
}

// Ramps always run the counted pass loop, also in the unrolled kernels.
template <class F, class X, class Y>
VKIT_INLINE void rampBlock(float* out, const X& x, const Y& y, int n)
{
    // The length is passed on here even when the caller is a 64-sample kernel, because this
    // template takes no Width.
    vkit::apply_vec<vkit::unrolled>(out, unsigned(n), F{}, x, y);
}

template <Width W> VKIT_INLINE void copyBlock(float* out, const float* in, int n)
{
    if constexpr (W == kW64)
        vkit::copyvec_simd<64>(out, in);
    else
        vkit::copyvec_simd(out, in, unsigned(n));
}

template <Width W> VKIT_INLINE void zeroBlock(float* out, int n)
{
    if constexpr (W == kW64)
        vkit::zerovec_simd<64>(out);
    else
        vkit::zerovec_simd(out, unsigned(n));
}

// ------------------------------------------------------------ lane formulas

struct RingOne {
    // Gives a*b + a, so input 0 passes through where input 1 is zero. With a = 0.5 and b = 0.25
    // the product is 0.125 and the result 0.625. The operands are not interchangeable.
    template <class T> VKIT_INLINE T operator()(const T& a, const T& b) const
    {
        const T p = a * b;
        return a + p;
    }
};
struct RingTwo {
    template <class T> VKIT_INLINE T operator()(const T& a, const T& b) const
    {
        // The sum is built as (a + a*b) + b. Regrouping it can change the rounding of the last
        // bit. With 0.5 and 0.25 it runs 0.125, 0.625, 0.875.
        const T p = a * b;
        const T s = a + p;
        return s + b;
    }
};
struct RingThree {
    template <class T> VKIT_INLINE T operator()(const T& a, const T& b) const
    {
        // Squares input 0 first and then scales by input 1: 0.5 and 0.25 give 0.25 * 0.25 =
        // 0.0625.
        const T q = a * a;
        return q * b;
    }
};
struct RingFour {
    template <class T> VKIT_INLINE T operator()(const T& a, const T& b) const
    {
        // Gives a*a*b - a*b*b from two separately built terms. For 0.5 and 0.25 these are 0.0625
        // and 0.03125, leaving 0.03125. Swapping the inputs flips the sign of the result.
        const T q = a * a;
        const T t = q * b;
        const T p = a * b;
        const T u = p * b;
        return t - u;
    }
};
struct SumSqr {
    template <class T> VKIT_INLINE T operator()(const T& a, const T& b) const
    {
        const T p = a * a;
        const T q = b * b;
        return p + q;
    }
};
struct DifSqr {
    template <class T> VKIT_INLINE T operator()(const T& a, const T& b) const
    {
        // Works from the two squares and not from (a + b) * (a - b), which rounds differently. 3
        // and 2 give 9 - 4 = 5, whereas SqrDif gives 1 for the same pair.
        const T p = a * a;
        const T q = b * b;
        return p - q;
    }
};
struct SqrSum {
    template <class T> VKIT_INLINE T operator()(const T& a, const T& b) const
    {
        // The sum is rounded once and then squared, so 3 and 2 give 25, against 13 from SumSqr.
        const T s = a + b;
        return s * s;
    }
};
struct SqrDif {
    template <class T> VKIT_INLINE T operator()(const T& a, const T& b) const
    {
        const T d = a - b;
        return d * d;
    }
};

// ------------------------------------------------------------ unchanged paths
//
// What an ak or ka kernel does when its control value did not change: the
// general formula with the kept value as a scalar, unless the operator has a
// cheaper path for that value. Each returns true when it wrote the block.

struct NoFast {
    // Returning false tells kern_ak or kern_ka that nothing was written, and the frame then runs
    // the general formula. The argument order follows the pair: ak takes the audio block before
    // the kept value, ka the kept value before the audio block.
    template <Width W> static bool ak(float*, const float*, float, int) { return false; }
    template <Width W> static bool ka(float*, float, const float*, int) { return false; }
};

// A sum with zero is a copy of the audio input, -0 samples included.
struct AddFast {
    template <Width W> static bool ak(float* out, const float* a, float P, int n)
    {
        // A kept -0 equals 0 as well and takes the copy. The copy differs from the addition for a
        // -0 sample: -0 + 0 would come out as +0.
        if (P != 0.f) [[likely]]
            return false;
        copyBlock<W>(out, a, n);
        return true;
    }
    // Addition gives the same value either way round, so the audio block and the kept value are
    // simply swapped into ak.
    template <Width W> static bool ka(float* out, float P, const float* b, int n) { return ak<W>(out, b, P, n); }
};

// Subtracting zero copies input 0; zero minus input 1 is computed.
struct SubFast {
    template <Width W> static bool ak(float* out, const float* a, float P, int n) { return AddFast::ak<W>(out, a, P, n); }
    // A copy would lose the sign here: 0 - 0.5 must give -0.5. Returning false makes kern_ka
    // compute it.
    template <Width W> static bool ka(float*, float, const float*, int) { return false; }
};

// A product with zero is silence whatever the other input holds; with one
// it is a copy.
struct MulFast {
    template <Width W> static bool ak(float* out, const float* a, float P, int n)
    {
        // The test has to come before the multiplication, since zero times an infinite or NaN
        // sample would be NaN and not silence.
        if (P == 0.f) [[unlikely]] {
            zeroBlock<W>(out, n);
            return true;
        }
        if (P == 1.f) [[unlikely]] {
            copyBlock<W>(out, a, n);
            return true;
        }
        return false;
    }
    template <Width W> static bool ka(float* out, float P, const float* b, int n) { return ak<W>(out, b, P, n); }
};

// Dividing by an unchanged zero gives silence, by one a copy, and by any
// other fixed value a product with its rounded reciprocal. A fixed zero
// dividend gives silence too.
struct DivFast {
    template <Width W> static bool ak(float* out, const float* a, float P, int n)
    {
        // Borrowing the product's paths settles divisors 0 and 1 first, so the reciprocal below is
        // never taken of zero.
        if (MulFast::ak<W>(out, a, P, n))
            return true;
        // A divisor of 4 becomes an exact factor of 0.25, but 1/3 is rounded, so the last bit can
        // differ from a true division. As this method returns true in every case, the division
        // formula given to kern_ak runs only while the divisor ramps.
        block<vkit::ops::times, W>(out, a, 1.f / P, n);
        return true;
    }
    template <Width W> static bool ka(float* out, float P, const float*, int n)
    {
        // Any other dividend is left to the general division in kern_ka. The silence below also
        // covers zero samples in b, where 0/0 would give NaN.
        if (P != 0.f)
            return false;
        zeroBlock<W>(out, n);
        return true;
    }
};

// The unchanged base of a power is tested inclusively: zeros of either sign
// take the power itself.
struct PowFast {
    template <Width W> static bool ak(float*, const float*, float, int) { return false; }
    // One sign test serves the whole block because the base is fixed. Both branches write the
    // output, so kern_ka uses its own signed_pow only for ramps, where the base may cross zero
    // partway, as from -1 to 1.
    template <Width W> static bool ka(float* out, float P, const float* b, int n)
    {
        if (P >= 0.f)
            block<vkit::ops::pow, W>(out, P, b, n);
        else
            block<vkit::ops::signed_pow, W>(out, P, b, n);
        return true;
    }
};

// ------------------------------------------------------------ kernel frame

template <class F, Width W> void kern_aa(Unit* u, int n) { block<F, W>(out0(u), in0(u), in1(u), n); }

// Store says whether the scalar is also written to mPrevA, the value a ka kernel of the same unit
// compares with and ramps from. Without it mPrevA keeps whatever an earlier call left there.
template <class F, Width W, bool Store> void kern_ia(Unit* unit, int n)
{
    BinaryOpUGen* u = static_cast<BinaryOpUGen*>(unit);
    const float a = in0(u)[0];
    block<F, W>(out0(u), a, in1(u), n);
    if constexpr (Store)
        u->mPrevA = a;
}

// The mirror of kern_ia: the scalar is the second operand and is kept in mPrevB.
template <class F, Width W, bool Store> void kern_ai(Unit* unit, int n)
{
    BinaryOpUGen* u = static_cast<BinaryOpUGen*>(unit);
    const float b = in1(u)[0];
    block<F, W>(out0(u), in0(u), b, n);
    if constexpr (Store)
        u->mPrevB = b;
}

// Runs a control-rate second input. An equal value first offers the block to Fast and then falls
// back to F with the kept value; a different one ramps from P and keeps N.
template <class F, Width W, class Fast> void kern_ak(Unit* unit, int n)
{
    BinaryOpUGen* u = static_cast<BinaryOpUGen*>(unit);
    const float P = u->mPrevB;
    const float N = in1(u)[0];
    // +0 and -0 count as unchanged, and the kept zero is the one used. NaN equals nothing, so a
    // NaN control value takes the ramp in every block, and so does the first block after it.
    if (P == N) [[likely]] {
        if (!Fast::template ak<W>(out0(u), in0(u), P, n))
            block<F, W>(out0(u), in0(u), P, n);
        return;
    }
    rampBlock<F>(out0(u), in0(u), vkit::slope_argument(P, slopeOf(u, P, N)), n);
    // Keeping N itself, not a value summed up over the ramp, means a steady control input compares
    // equal in the next block and reaches the unchanged path at once.
    u->mPrevB = N;
}

// Same steps as kern_ak with the control value as the first operand and mPrevA as its memory. The
// operand order must stay, or differences, quotients and powers would be turned round.
template <class F, Width W, class Fast> void kern_ka(Unit* unit, int n)
{
    BinaryOpUGen* u = static_cast<BinaryOpUGen*>(unit);
    const float P = u->mPrevA;
    const float N = in0(u)[0];
    if (P == N) [[likely]] {
        if (!Fast::template ka<W>(out0(u), P, in1(u), n))
            block<F, W>(out0(u), P, in1(u), n);
        return;
    }
    rampBlock<F>(out0(u), vkit::slope_argument(P, slopeOf(u, P, N)), in1(u), n);
    u->mPrevA = N;
}

// A fixed divisor is applied as its rounded reciprocal.
void div_ai_simd_impl(Unit* unit, int n)
{
    BinaryOpUGen* u = static_cast<BinaryOpUGen*>(unit);
    const float b = in1(u)[0];
    // The reciprocal is taken once for the block. There is no test for a zero divisor as in
    // DivFast: 1/0 is infinite, and so are the products with nonzero samples.
    block<vkit::ops::times, kW16>(out0(u), in0(u), 1.f / b, n);
    // The divisor is kept, not its reciprocal, because div_ak_simd compares mPrevB with the
    // control input.
    u->mPrevB = b;
}

// A scalar base decides its sign once per call.
void pow_ia_simd_impl(Unit* unit, int n)
{
    BinaryOpUGen* u = static_cast<BinaryOpUGen*>(unit);
    const float a = in0(u)[0];
    // The test is strict, so a base of zero goes to signed_pow, unlike the unchanged base in
    // PowFast, which takes pow for zero. A NaN base also ends up in signed_pow.
    if (a > 0.f)
        block<vkit::ops::pow, kW16>(out0(u), a, in1(u), n);
    else
        block<vkit::ops::signed_pow, kW16>(out0(u), a, in1(u), n);
    u->mPrevA = a;
}

} // namespace
} // namespace binary_op_ops_sse_file

// Named kernels. STORE16 / STORE64: whether the scalar kernels of that width
// keep their scalar in mPrevA / mPrevB.
#define QX_KERNEL_WIDTH(stem, F, FAST_AK, FAST_KA, W, SUFFIX, STORE)                                              \
    void stem##_aa_simd##SUFFIX(Unit* u, int n) { binary_op_ops_sse_file::kern_aa<F, W>(u, n); }                                        \
    void stem##_ia_simd##SUFFIX(Unit* u, int n) { binary_op_ops_sse_file::kern_ia<F, W, STORE>(u, n); }                                 \
    void stem##_ai_simd##SUFFIX(Unit* u, int n) { binary_op_ops_sse_file::kern_ai<F, W, STORE>(u, n); }                                 \
    void stem##_ak_simd##SUFFIX(Unit* u, int n) { binary_op_ops_sse_file::kern_ak<F, W, FAST_AK>(u, n); }                               \
    void stem##_ka_simd##SUFFIX(Unit* u, int n) { binary_op_ops_sse_file::kern_ka<F, W, FAST_KA>(u, n); }

// Each use defines ten functions: five input-rate pairs in two widths. The STORE flags have to
// agree with keepsScalar in BinaryOpOpsWide.h for the operators that have wide forms; otherwise
// the kept values would depend on which instruction set the processor has. The wide ak and ka
// kernels also call the functions defined here for their ramps.
#define QX_KERNEL_FAMILY(stem, F, FAST_AK, FAST_KA, STORE16, STORE64)                                             \
    QX_KERNEL_WIDTH(stem, F, FAST_AK, FAST_KA, binary_op_ops_sse_file::kW16, , STORE16)                                                 \
    QX_KERNEL_WIDTH(stem, F, FAST_AK, FAST_KA, binary_op_ops_sse_file::kW64, _64, STORE64)

// Sum, difference and product are the only families whose flags differ by width: the 16-sample
// scalar kernels keep their scalar and the 64-sample ones do not.
QX_KERNEL_FAMILY(add, vkit::ops::plus, binary_op_ops_sse_file::AddFast, binary_op_ops_sse_file::AddFast, true, false)
QX_KERNEL_FAMILY(sub, vkit::ops::minus, binary_op_ops_sse_file::SubFast, binary_op_ops_sse_file::SubFast, true, false)
QX_KERNEL_FAMILY(mul, vkit::ops::times, binary_op_ops_sse_file::MulFast, binary_op_ops_sse_file::MulFast, true, false)
QX_KERNEL_FAMILY(eq, vkit::ops::equal, binary_op_ops_sse_file::NoFast, binary_op_ops_sse_file::NoFast, true, true)
QX_KERNEL_FAMILY(neq, vkit::ops::notequal, binary_op_ops_sse_file::NoFast, binary_op_ops_sse_file::NoFast, true, true)
QX_KERNEL_FAMILY(ge, vkit::ops::greater_equal, binary_op_ops_sse_file::NoFast, binary_op_ops_sse_file::NoFast, true, true)
QX_KERNEL_FAMILY(lt, vkit::ops::less, binary_op_ops_sse_file::NoFast, binary_op_ops_sse_file::NoFast, false, false)
QX_KERNEL_FAMILY(gt, vkit::ops::greater, binary_op_ops_sse_file::NoFast, binary_op_ops_sse_file::NoFast, false, false)
QX_KERNEL_FAMILY(le, vkit::ops::less_equal, binary_op_ops_sse_file::NoFast, binary_op_ops_sse_file::NoFast, false, false)
QX_KERNEL_FAMILY(min, vkit::ops::min, binary_op_ops_sse_file::NoFast, binary_op_ops_sse_file::NoFast, false, false)
QX_KERNEL_FAMILY(max, vkit::ops::max, binary_op_ops_sse_file::NoFast, binary_op_ops_sse_file::NoFast, false, false)
QX_KERNEL_FAMILY(difsqr, binary_op_ops_sse_file::DifSqr, binary_op_ops_sse_file::NoFast, binary_op_ops_sse_file::NoFast, true, true)
QX_KERNEL_FAMILY(sumsqr, binary_op_ops_sse_file::SumSqr, binary_op_ops_sse_file::NoFast, binary_op_ops_sse_file::NoFast, true, true)
QX_KERNEL_FAMILY(sqrsum, binary_op_ops_sse_file::SqrSum, binary_op_ops_sse_file::NoFast, binary_op_ops_sse_file::NoFast, true, true)
QX_KERNEL_FAMILY(sqrdif, binary_op_ops_sse_file::SqrDif, binary_op_ops_sse_file::NoFast, binary_op_ops_sse_file::NoFast, true, true)
QX_KERNEL_FAMILY(clip2, vkit::ops::clip2, binary_op_ops_sse_file::NoFast, binary_op_ops_sse_file::NoFast, true, true)

// Ring modulation has no ramp kernels.
#define QX_RING_WIDTH(stem, F, W, SUFFIX)                                                                         \
    void stem##_aa_simd##SUFFIX(Unit* u, int n) { binary_op_ops_sse_file::kern_aa<F, W>(u, n); }                                        \
    void stem##_ia_simd##SUFFIX(Unit* u, int n) { binary_op_ops_sse_file::kern_ia<F, W, true>(u, n); }                                  \
    void stem##_ai_simd##SUFFIX(Unit* u, int n) { binary_op_ops_sse_file::kern_ai<F, W, true>(u, n); }
#define QX_RING_FAMILY(stem, F)                                                                                   \
    QX_RING_WIDTH(stem, F, binary_op_ops_sse_file::kW16, )                                                                              \
    QX_RING_WIDTH(stem, F, binary_op_ops_sse_file::kW64, _64)

QX_RING_FAMILY(ring1, binary_op_ops_sse_file::RingOne)
QX_RING_FAMILY(ring2, binary_op_ops_sse_file::RingTwo)
QX_RING_FAMILY(ring3, binary_op_ops_sse_file::RingThree)
QX_RING_FAMILY(ring4, binary_op_ops_sse_file::RingFour)

// Quotient and power have 16-sample forms only.
void div_aa_simd(Unit* u, int n) { binary_op_ops_sse_file::kern_aa<vkit::ops::over, binary_op_ops_sse_file::kW16>(u, n); }
void div_ia_simd(Unit* u, int n) { binary_op_ops_sse_file::kern_ia<vkit::ops::over, binary_op_ops_sse_file::kW16, true>(u, n); }
void div_ai_simd(Unit* u, int n) { binary_op_ops_sse_file::div_ai_simd_impl(u, n); }
// The division formula serves ramps only, since DivFast settles every unchanged divisor.
void div_ak_simd(Unit* u, int n) { binary_op_ops_sse_file::kern_ak<vkit::ops::over, binary_op_ops_sse_file::kW16, binary_op_ops_sse_file::DivFast>(u, n); }
// Here the division also runs for an unchanged dividend, unless that dividend is zero.
void div_ka_simd(Unit* u, int n) { binary_op_ops_sse_file::kern_ka<vkit::ops::over, binary_op_ops_sse_file::kW16, binary_op_ops_sse_file::DivFast>(u, n); }

void pow_aa_simd(Unit* u, int n) { binary_op_ops_sse_file::kern_aa<vkit::ops::signed_pow, binary_op_ops_sse_file::kW16>(u, n); }
void pow_ia_simd(Unit* u, int n) { binary_op_ops_sse_file::pow_ia_simd_impl(u, n); }
void pow_ai_simd(Unit* u, int n) { binary_op_ops_sse_file::kern_ai<vkit::ops::signed_pow, binary_op_ops_sse_file::kW16, true>(u, n); }
// PowFast has no path for a fixed exponent, so signed_pow serves both the unchanged and the ramped
// case.
void pow_ak_simd(Unit* u, int n) { binary_op_ops_sse_file::kern_ak<vkit::ops::signed_pow, binary_op_ops_sse_file::kW16, binary_op_ops_sse_file::PowFast>(u, n); }
void pow_ka_simd(Unit* u, int n) { binary_op_ops_sse_file::kern_ka<vkit::ops::signed_pow, binary_op_ops_sse_file::kW16, binary_op_ops_sse_file::PowFast>(u, n); }

void firstarg_aa_simd(Unit* u, int n) { vkit::copyvec_simd(binary_op_ops_sse_file::out0(u), binary_op_ops_sse_file::in0(u), unsigned(n)); }
// No operator index selects it; kept with its family.
void secondarg_aa_simd(Unit* u, int n) { vkit::copyvec_simd(binary_op_ops_sse_file::out0(u), binary_op_ops_sse_file::in1(u), unsigned(n)); }

// ------------------------------------------------------------ selection tables

namespace binary_op_ops_sse_file {
namespace {

// Pair order of the tables: aa, ak, ka, ai, ia.
#define QX_ROW(stem, SUFFIX)                                                                                      \
    {                                                                                                             \
        &stem##_aa_simd##SUFFIX, &stem##_ak_simd##SUFFIX, &stem##_ka_simd##SUFFIX, &stem##_ai_simd##SUFFIX,       \
            &stem##_ia_simd##SUFFIX                                                                               \
    }
// The ak and ka cells must be null because no ring kernels with those names are declared.
#define QX_RING_ROW(stem, SUFFIX)                                                                                 \
    {                                                                                                             \
        &stem##_aa_simd##SUFFIX, nullptr, nullptr, &stem##_ai_simd##SUFFIX, &stem##_ia_simd##SUFFIX               \
    }

// Both arrays are indexed by operator and start out all null, so an operator without a call in the
// constructor has no kernel for any pair. The constexpr constructor lets the tables be built at
// compile time, ready before any code asks for them.
struct Tables {
    BinaryOpKernelRow simd[opNumBinarySelectors] = {};
    BinaryOpKernelRow simd64[opNumBinarySelectors] = {};

    constexpr Tables()
    {
        // Fills the row of one operator in both tables together, so neither width can be forgotten
        // when an operator is added.
        const auto both = [this](int op, BinaryOpKernelRow r16, BinaryOpKernelRow r64) {
            simd[op] = r16;
            simd64[op] = r64;
        };
        both(opAdd, QX_ROW(add, ), QX_ROW(add, _64));
        both(opSub, QX_ROW(sub, ), QX_ROW(sub, _64));
        both(opMul, QX_ROW(mul, ), QX_ROW(mul, _64));
        // Quotient has no 64-sample form, so its counted kernels fill both tables; they take any
        // multiple of 16, and 64 is one. Power is entered the same way.
        both(opFDiv, QX_ROW(div, ), QX_ROW(div, ));
        both(opEQ, QX_ROW(eq, ), QX_ROW(eq, _64));
        both(opNE, QX_ROW(neq, ), QX_ROW(neq, _64));
        both(opLT, QX_ROW(lt, ), QX_ROW(lt, _64));
        both(opGT, QX_ROW(gt, ), QX_ROW(gt, _64));
        both(opLE, QX_ROW(le, ), QX_ROW(le, _64));
        both(opGE, QX_ROW(ge, ), QX_ROW(ge, _64));
        both(opMin, QX_ROW(min, ), QX_ROW(min, _64));
        both(opMax, QX_ROW(max, ), QX_ROW(max, _64));
        both(opPow, QX_ROW(pow, ), QX_ROW(pow, ));
        both(opRing1, QX_RING_ROW(ring1, ), QX_RING_ROW(ring1, _64));
        both(opRing2, QX_RING_ROW(ring2, ), QX_RING_ROW(ring2, _64));
        both(opRing3, QX_RING_ROW(ring3, ), QX_RING_ROW(ring3, _64));
        both(opRing4, QX_RING_ROW(ring4, ), QX_RING_ROW(ring4, _64));
        both(opDifSqr, QX_ROW(difsqr, ), QX_ROW(difsqr, _64));
        both(opSumSqr, QX_ROW(sumsqr, ), QX_ROW(sumsqr, _64));
        both(opSqrSum, QX_ROW(sqrsum, ), QX_ROW(sqrsum, _64));
        both(opSqrDif, QX_ROW(sqrdif, ), QX_ROW(sqrdif, _64));
        both(opClip2, QX_ROW(clip2, ), QX_ROW(clip2, _64));
        // Only the audio-audio cell is filled. The other pairs are left to plain loops such as
        // firstarg_ka and firstarg_ia. The copy goes by n, so one row suits both tables.
        const BinaryOpKernelRow first = {&firstarg_aa_simd, nullptr, nullptr, nullptr, nullptr};
        both(opFirstArg, first, first);
    }
};

constexpr Tables kTables;

} // namespace
} // namespace binary_op_ops_sse_file

// Points to the first row of a constant table that lasts as long as the program; index it with an
// operator below opNumBinarySelectors. Unlike the AVX2 and AVX-512 accessors it never returns
// null, though single cells may be null.
const BinaryOpKernelRow* BinaryOpSimdKernels() { return binary_op_ops_sse_file::kTables.simd; }
const BinaryOpKernelRow* BinaryOpSimd64Kernels() { return binary_op_ops_sse_file::kTables.simd64; }
