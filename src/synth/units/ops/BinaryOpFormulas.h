/*
 * Computes one sample of each two-input operator and wraps each formula in a small functor type
 * that calculation functions take as a template parameter. A demand pull builds the functor, then
 * runs begin, demand and end in that order, and a NaN operand ends the stream before any of the
 * three. Block loops use operator() and can first ask the functor's constant-input hooks whether a
 * cheaper path has already filled the output. Most operators share one formula between both
 * routes, but a few treat a negative second operand differently in demand form. A single macro
 * list pairs function stems with functors and drives the declarations.
 */
#pragma once

// The binary operator unit: its record, the per-sample formulas of every
// operator, and the operator functors that the loops, the demand forms and
// the vector kernels are built from. Every formula rounds each step to single
// precision in the order written; nothing here may be reassociated.

#include "QX_FloatToInt.h"
#include "QX_RGen.h"
#include "QX_Types.h"
#include "QX_Unit.h"
#include "synth/units/common/Wrap.h"

#include <cmath>
#include <math.h>
#include <cstring>

// These two floats are the operator's only state between blocks. The demand forms take a plain
// Unit and leave them alone, since each pull yields a value with no ramp.
struct BinaryOpUGen : public Unit {
    float mPrevA; // input 0 at the end of the last block: where its next ramp starts
    float mPrevB; // the same for input 1
};

// Values are implicit and count up from 0, so inserting or reordering an entry renumbers all that
// follow it.
enum BinaryOpSelector {
    opAdd,
    opSub,
    opMul,
    opIDiv,
    opFDiv,
    opMod,
    opEQ,
    opNE,
    opLT,
    opGT,
    opLE,
    opGE,
    opMin,
    opMax,
    opBitAnd,
    opBitOr,
    opBitXor,
    opLCM,
    opGCD,
    opRound,
    opRoundUp,
    opTrunc,
    opAtan2,
    opHypot,
    opHypotx,
    opPow,
    opShiftLeft,
    opShiftRight,
    opUnsignedShift,
    opFill,
    opRing1,
    opRing2,
    opRing3,
    opRing4,
    opDifSqr,
    opSumSqr,
    opSqrSum,
    opSqrDif,
    opAbsDif,
    opThresh,
    opAMClip,
    opScaleNeg,
    opClip2,
    opExcess,
    opFold2,
    opWrap2,
    opFirstArg,
    opRandRange,
    opExpRandRange,

    // Equals the number of selectors only while it stays last; add new ones above it.
    opNumBinarySelectors
};

// The share of the smaller magnitude that qx_hypotx takes off the sum.
inline constexpr float kFSQRT2M1 = 0.41421357f;

// ---------------------------------------------------------------------------
// Integer helpers. Everything wraps in two's complement instead of trapping:
// INT32_MIN stays itself under negation and absolute value.

inline int32 qx_wrapNeg(int32 inValue)
{
    // Unsigned subtraction is defined to wrap, whereas negating INT32_MIN as a signed value is
    // undefined behaviour.
    return static_cast<int32>(0u - static_cast<uint32>(inValue));
}

inline int32 qx_wrapAbs(int32 inValue)
{
    return inValue < 0 ? qx_wrapNeg(inValue) : inValue;
}

// Signed remainder that cannot trap on INT32_MIN % -1 (the true result is 0).
inline int32 qx_rem(int32 inDividend, int32 inDivisor)
{
    // Any number divided by -1 leaves 0, so the shortcut changes no result. A divisor of 0 is not
    // handled: callers must rule it out, as qx_gcd does by returning early on a zero operand.
    return inDivisor == -1 ? 0 : inDividend % inDivisor;
}

// Signed quotient truncated toward zero; INT32_MIN / -1 wraps to INT32_MIN.
inline int32 qx_quot(int32 inDividend, int32 inDivisor)
{
    // The divisor must not be 0. qx_lcm meets this because the gcd of two non-zero values is
    // itself non-zero.
    return inDivisor == -1 ? qx_wrapNeg(inDividend) : inDividend / inDivisor;
}

// Euclid's algorithm on absolute values, with a sign rule on top: two negative operands give a
// negative result, so -4 and -6 give -2, while 4 and -6 give 2. qx_lcm inherits its own sign
// behaviour from this.
inline int32 qx_gcd(int32 u, int32 v)
{
    // A zero operand returns the other one with its sign intact, so 0 and -4 give -4, and 0 and 0
    // give 0. These returns also keep a zero divisor out of the loop below.
    if (u == 0)
        return v;
    if (v == 0)
        return u;
    // The signs must be read before the next two lines replace both operands with their absolute
    // values.
    const bool negative = (u <= 0 && v <= 0);
    u = qx_wrapAbs(u);
    v = qx_wrapAbs(v);
    int32 g;
    if (u == 1 || v == 1) {
        g = 1;
    } else {
        // The larger value starts as the dividend, which saves a first pass that would only swap
        // the two.
        int32 dividend = u > v ? u : v;
        int32 divisor = u > v ? v : u;
        int32 r = qx_rem(dividend, divisor);
        // For 6 and 4 the first remainder is 2; the pair becomes 4 and 2, the remainder is 0, and
        // the divisor 2 is the answer. The divisor is never 0 inside the loop because a zero
        // remainder stops it first.
        while (r != 0) {
            dividend = divisor;
            divisor = r;
            r = qx_rem(dividend, divisor);
        }
        g = divisor;
    }
    return negative ? qx_wrapNeg(g) : g;
}

// With a wrapped product of INT32_MIN and a gcd of -1 the quotient does not
// fit; it wraps to INT32_MIN like the product itself.
inline int32 qx_lcm(int32 u, int32 v)
{
    // Besides being the right value, this return keeps qx_gcd(0, 0), which is 0, from being used
    // as a divisor.
    if (u == 0 || v == 0)
        return 0;
    // Multiplied as unsigned so that overflow wraps instead of being undefined. For 4 and 6 the
    // product 24 over the gcd 2 gives 12; for -4 and -6 the product is still 24 but the gcd is -2,
    // so the result is -12. Once the product has wrapped, the quotient is no longer the true
    // multiple.
    const int32 product = static_cast<int32>(static_cast<uint32>(u) * static_cast<uint32>(v));
    return qx_quot(product, qx_gcd(u, v));
}

// The three bitwise operators work on operands converted to int32 and return the result as a
// float: 6 and 3 give 2 here, 7 for or, 5 for xor. A float holds integers exactly only up to 2^24,
// so larger results can lose their low bits on the way back.
inline float qx_andt(float a, float b)
{
    return static_cast<float>(qx_float_to_int32(a) & qx_float_to_int32(b));
}
inline float qx_ort(float a, float b)
{
    return static_cast<float>(qx_float_to_int32(a) | qx_float_to_int32(b));
}
inline float qx_xort(float a, float b)
{
    return static_cast<float>(qx_float_to_int32(a) ^ qx_float_to_int32(b));
}
inline float qx_lst(float a, float b)
{
    // Masking with 31 keeps the count within 0 to 31, since shifting by 32 or more, or by a
    // negative count, is undefined. A count of 33 therefore shifts by 1, and -1 shifts by 31. The
    // shift is done unsigned so bits pushed off the top simply drop.
    const uint32 bits = static_cast<uint32>(qx_float_to_int32(a)) << (qx_float_to_int32(b) & 31);
    return static_cast<float>(static_cast<int32>(bits));
}
inline float qx_rst(float a, float b)
{
    // The left operand stays signed, so the shift copies the sign bit: -8 shifted by 1 gives -4.
    // The count is masked as in qx_lst.
    return static_cast<float>(qx_float_to_int32(a) >> (qx_float_to_int32(b) & 31));
}

// ---------------------------------------------------------------------------
// Float formulas.

inline float qx_mod(float in, float hi)
{
    // Values within one modulus of the range are settled with a single subtraction or addition and
    // avoid the division: with hi = 3, an input of 4 becomes 1 and -1 becomes 2. An input already
    // in range is returned untouched.
    if (in >= hi) {
        in -= hi;
        if (in < hi)
            return in;
    } else if (in < 0.f) {
        in += hi;
        if (in >= 0.f)
            return in;
    } else {
        return in;
    }
    // Avoids dividing by 0, so a zero modulus gives 0 in this formula. Mod::constB treats a
    // constant zero modulus differently.
    if (hi == 0.f)
        return 0.f;
    // Here in has already been moved by one hi, which does not alter the remainder. With 7 and 3
    // the first step leaves 4, and 4 - 3 * floor(4 / 3) gives 1. The floor, unlike a truncating
    // remainder, keeps results non-negative for negative inputs and a positive modulus.
    return in - hi * std::floor(in / hi);
}

inline float qx_wrap(float in, float lo, float hi) { return unit_wrap::wrapInto(in, lo, hi); }

inline float qx_fold(float in, float lo, float hi)
{
    // Taken before the branches below overwrite in, because the general case needs the offset of
    // the original input.
    const float x = in - lo;
    // One reflection at the bound that was crossed is enough for nearby values: with bounds -1 and
    // 1, an input of 1.5 becomes 0.5. Values still outside after it go on to the periodic form.
    if (in >= hi) {
        in = (hi + hi) - in;
        if (in >= lo)
            return in;
    } else if (in < lo) {
        in = (lo + lo) - in;
        if (in < hi)
            return in;
    } else {
        return in;
    }
    // An empty range has a period of 0, which would be a division by 0 below.
    if (hi == lo)
        return lo;
    const float range = hi - lo;
    const float range2 = range + range;
    // Folding repeats every twice the range. With bounds -1 and 1 and an input of 3.5, x is 4.5
    // and the period 4, so c is 0.5 and the result -0.5. An offset in the second half of the
    // period is mirrored back by the next test.
    float c = x - range2 * std::floor(x / range2);
    if (c >= range)
        c = range2 - c;
    return c + lo;
}

// A comparison with NaN is false, so qx_min and qx_max return b whenever either operand is NaN.
// Operand order matters for that reason, and a library minimum or maximum is not a drop-in
// replacement.
inline float qx_min(float a, float b) { return a < b ? a : b; }
inline float qx_max(float a, float b) { return a > b ? a : b; }
// Rounds to the nearest multiple of b, halves going up for a positive b: 7 with step 3 has
// floor(2.33 + 0.5) = 2 and gives 6, where qx_roundUp gives 9.
inline float qx_round(float a, float b) { return b == 0.f ? a : b * std::floor(a / b + 0.5f); }
inline float qx_roundUp(float a, float b) { return b == 0.f ? a : b * std::ceil(a / b); }
// Despite the name this goes down rather than toward zero when b is positive: -7 with step 3 has
// floor(-2.33) = -3 and gives -9.
inline float qx_trunc(float a, float b) { return b == 0.f ? a : b * std::floor(a / b); }
inline float qx_hypotx(float a, float b)
{
    const float aa = std::fabs(a);
    const float ab = std::fabs(b);
    // Needs no square root. Operands 3 and 4 give 7 - 3 * 0.4142, about 5.757.
    return (aa + ab) - (qx_min(aa, ab) * kFSQRT2M1);
}
// The sign of the base is carried over, so negative bases take fractional
// exponents without NaN.
inline float qx_pow(float a, float b) { return a >= 0.f ? ::powf(a, b) : -::powf(-a, b); }
inline float qx_ring1(float a, float b) { return a * b + a; }
inline float qx_ring2(float a, float b) { return (a * b + a) + b; }
inline float qx_ring3(float a, float b) { return (a * a) * b; }
// Equal to ab(a - b) on paper, but the factored form would round differently.
inline float qx_ring4(float a, float b) { return ((a * a) * b) - ((a * b) * b); }
// The four square operators differ only in where the squaring happens. For 3 and 2, difsqr gives
// 5, sumsqr 13, sqrsum 25 and sqrdif 1.
inline float qx_difsqr(float a, float b) { return a * a - b * b; }
inline float qx_sumsqr(float a, float b) { return a * a + b * b; }
inline float qx_sqrsum(float a, float b)
{
    const float s = a + b;
    return s * s;
}
inline float qx_sqrdif(float a, float b)
{
    const float d = a - b;
    return d * d;
}
inline float qx_absdif(float a, float b) { return std::fabs(a - b); }
// A value equal to the threshold passes, as does any value when either operand is NaN, because
// only a true less-than gives 0.
inline float qx_thresh(float a, float b) { return a < b ? 0.f : a; }
// The term b + |b| is 2b for a positive b and 0 otherwise, so this is a * b for positive b and
// silence for the rest, with no branch.
inline float qx_amclip(float a, float b) { return (a * 0.5f) * (b + std::fabs(b)); }
inline float qx_scaleneg(float a, float b) { return a >= 0.f ? a : a * b; }
inline float qx_clip2(float a, float b) { return a > b ? b : (a < -b ? -b : a); }
// What qx_clip2 would cut off: with b = 1, an input of 1.5 gives 0.5, -1.5 gives -0.5, and
// anything between -1 and 1 gives 0.
inline float qx_excess(float a, float b) { return a > b ? a - b : (a < -b ? a + b : 0.f); }
inline float qx_fold2(float a, float b) { return qx_fold(a, -b, b); }
inline float qx_wrap2(float a, float b) { return qx_wrap(a, -b, b); }

// Demand-rate variants: their bounds are ordered first, so a negative b gives
// a different (ordered) range than the block forms.
inline float qx_scaleneg_d(float a, float b)
{
    const float half = 0.5f + b * 0.5f;
    return a + ((std::fabs(a) - a) * half);
}
// Ordering the bounds makes the sign of b irrelevant. With a = 3 and b = -1 the bounds are -1 and
// 1 and the result is 1, whereas qx_clip2 sees 3 > -1 first and returns -1.
inline float qx_clip2_d(float a, float b)
{
    const float nb = -b;
    const float lo = nb > b ? b : nb;
    const float hi = nb > b ? nb : b;
    return a > hi ? hi : (a < lo ? lo : a);
}
inline float qx_excess_d(float a, float b) { return a - qx_clip2_d(a, b); }

// Bounds may come in either order, since the lower one is always the base: a = 10, b = 2 and r =
// 0.25 give 2 + 0.25 * 8 = 4.
inline float qx_rrand(float a, float b, float r) { return b > a ? a + r * (b - a) : b + r * (a - b); }
// Interpolates evenly in the logarithm, from the lower bound at r = 0 to the higher at r = 1:
// bounds 1 and 100 with r = 0.5 give 10. Both bounds must be non-zero and of the same sign,
// because the logarithm of a negative ratio is NaN. The work is done in double and rounded to
// float once at the end.
inline float qx_exprand(float a, float b, double r)
{
    const double da = a;
    const double db = b;
    return static_cast<float>(b > a ? da * std::exp(r * std::log(db / da)) : db * std::exp(r * std::log(da / db)));
}

// ---------------------------------------------------------------------------
// Operator functors. operator() is the per-sample formula; demand() is the
// value of the demand form. The constant-input hooks are the short cuts of
// the block loops for an unchanged control input (constB: input 1 constant,
// constA: input 0 constant) and for an initial-rate input (initB, initA);
// each returns true when it has written the whole block. begin/end bracket a
// loop for the random operators, which work on a local copy of the synth's
// generator.

namespace binop {

inline void copyBlock(float* out, const float* in, int n)
{
    // Output and input may be the same buffer, in which case there is nothing to do; memmove also
    // copes with partial overlap.
    if (out != in)
        std::memmove(out, in, sizeof(float) * static_cast<size_t>(n));
}

inline void clearBlock(float* out, int n)
{
    for (int i = 0; i < n; ++i)
        out[i] = 0.f;
}

// Nothing here is virtual. An operator replaces a hook by declaring one of the same name, so calls
// must go through the concrete functor type; through OpBase they would reach these defaults. The
// default false tells the caller that nothing was written and the formula still has to run.
struct OpBase {
    static bool constB(float, const float*, float*, int) { return false; }
    static bool constA(float, const float*, float*, int) { return false; }
    static bool initB(float, const float*, float*, int) { return false; }
    static bool initA(float, const float*, float*, int) { return false; }
    void begin(Unit*) {}
    void end(Unit*) {}

    // The short cuts an operand of 0 allows: the other operand passed
    // through, or silence.
    static bool passAtZero(float x, const float* other, float* out, int n)
    {
        // A false return leaves out untouched. Negative zero compares equal to 0 and takes the
        // shortcut; NaN does not.
        if (x != 0.f)
            return false;
        copyBlock(out, other, n);
        return true;
    }
    static bool silentAtZero(float x, float* out, int n)
    {
        if (x != 0.f)
            return false;
        // Writes zeros without looking at the other operand, so an infinite or NaN sample there is
        // silenced too, although the formula would have given NaN for it.
        clearBlock(out, n);
        return true;
    }
    // A factor's short cuts: silence at 0, the other operand at 1.
    static bool silentAtZeroPassAtOne(float x, const float* other, float* out, int n)
    {
        if (x == 1.f) {
            copyBlock(out, other, n);
            return true;
        }
        return silentAtZero(x, out, n);
    }
};

// For operators with no constant-input shortcut: one expression in a and b serves both the block
// and the demand value, and the hooks stay at OpBase's false.
#define QX_BINOP_PLAIN(Name, Expr)                                                                                \
    struct Name : OpBase {                                                                                         \
        float operator()(float a, float b) const { return Expr; }                                                  \
        float demand(float a, float b) const { return (*this)(a, b); }                                             \
    };

struct Add : OpBase {
    float operator()(float a, float b) const { return a + b; }
    float demand(float a, float b) const { return a + b; }
    static bool constB(float x, const float* a, float* out, int n) { return passAtZero(x, a, out, n); }
    // Addition gives the same result with its operands swapped, so input 0's hook can reuse input
    // 1's; Mul and Ring2 do the same.
    static bool constA(float x, const float* b, float* out, int n) { return constB(x, b, out, n); }
};

struct Sub : OpBase {
    float operator()(float a, float b) const { return a - b; }
    float demand(float a, float b) const { return a - b; }
    static bool constB(float x, const float* a, float* out, int n) { return passAtZero(x, a, out, n); }
    static bool constA(float x, const float* b, float* out, int n)
    {
        // With input 0 at zero the difference reduces to negating input 1, so Sub cannot reuse its
        // other hook as Add does.
        if (x != 0.f)
            return false;
        for (int i = 0; i < n; ++i)
            out[i] = -b[i];
        return true;
    }
};

struct Mul : OpBase {
    float operator()(float a, float b) const { return a * b; }
    float demand(float a, float b) const { return a * b; }
    static bool constB(float x, const float* a, float* out, int n) { return silentAtZeroPassAtOne(x, a, out, n); }
    static bool constA(float x, const float* b, float* out, int n) { return constB(x, b, out, n); }
};

struct IDiv : OpBase {
    float operator()(float a, float b) const { return std::floor(a / b); }
    float demand(float a, float b) const { return (*this)(a, b); }
    // A constant zero dividend gives silence even for samples where input 1 is 0, which the
    // formula would turn into NaN.
    static bool constA(float x, const float*, float* out, int n) { return silentAtZero(x, out, n); }
};

struct Div : OpBase {
    float operator()(float a, float b) const { return a / b; }
    float demand(float a, float b) const { return a / b; }
    // A constant divisor becomes one reciprocal, rounded once per call.
    static void byReciprocal(float x, const float* a, float* out, int n)
    {
        // Multiplying by a rounded reciprocal can differ in the last bit from the true division in
        // operator() and demand().
        const float r = 1.f / x;
        for (int i = 0; i < n; ++i)
            out[i] = a[i] * r;
    }
    // Handles every value itself and so always returns true: a divisor of 0 gives silence instead
    // of infinities, 1 gives a copy, and the rest go through the reciprocal.
    static bool constB(float x, const float* a, float* out, int n)
    {
        if (x == 0.f)
            clearBlock(out, n);
        else if (x == 1.f)
            copyBlock(out, a, n);
        else
            byReciprocal(x, a, out, n);
        return true;
    }
    static bool constA(float x, const float*, float* out, int n) { return silentAtZero(x, out, n); }
    // Also returns true unconditionally, so an initial-rate divisor is never left to the
    // per-sample formula.
    static bool initB(float c, const float* a, float* out, int n)
    {
        byReciprocal(c, a, out, n);
        return true;
    }
};

struct Mod : OpBase {
    float operator()(float a, float b) const { return qx_mod(a, b); }
    float demand(float a, float b) const { return qx_mod(a, b); }
    // A constant zero modulus passes input 0 through.
    static bool constB(float x, const float* a, float* out, int n) { return passAtZero(x, a, out, n); }
    static bool constA(float x, const float*, float* out, int n) { return silentAtZero(x, out, n); }
};

// Comparisons yield 1 or 0 as floats. With a NaN operand they all yield 0 except NE, which yields
// 1.
QX_BINOP_PLAIN(EQ, a == b ? 1.f : 0.f)
QX_BINOP_PLAIN(NE, a == b ? 0.f : 1.f)
QX_BINOP_PLAIN(LT, a < b ? 1.f : 0.f)
QX_BINOP_PLAIN(GT, a > b ? 1.f : 0.f)
QX_BINOP_PLAIN(LE, a <= b ? 1.f : 0.f)
QX_BINOP_PLAIN(GE, a >= b ? 1.f : 0.f)
QX_BINOP_PLAIN(Min, qx_min(a, b))
QX_BINOP_PLAIN(Max, qx_max(a, b))
QX_BINOP_PLAIN(BitAnd, qx_andt(a, b))
QX_BINOP_PLAIN(BitOr, qx_ort(a, b))
QX_BINOP_PLAIN(BitXor, qx_xort(a, b))
QX_BINOP_PLAIN(LCM, static_cast<float>(qx_lcm(qx_float_to_int32(a), qx_float_to_int32(b))))
QX_BINOP_PLAIN(GCD, static_cast<float>(qx_gcd(qx_float_to_int32(a), qx_float_to_int32(b))))

// A zero step leaves input 0 as it is, so an unchanged or initial zero step
// is a copy.
#define QX_BINOP_STEP(Name, Fn)                                                                                    \
    struct Name : OpBase {                                                                                         \
        float operator()(float a, float b) const { return Fn(a, b); }                                              \
        float demand(float a, float b) const { return Fn(a, b); }                                                  \
        static bool constB(float x, const float* a, float* out, int n)                                             \
        {                                                                                                          \
            if (x != 0.f)                                                                                          \
                return false;                                                                                      \
            copyBlock(out, a, n);                                                                                  \
            return true;                                                                                           \
        }                                                                                                          \
        static bool initB(float c, const float* a, float* out, int n) { return constB(c, a, out, n); }             \
    };

QX_BINOP_STEP(Round, qx_round)
QX_BINOP_STEP(RoundUp, qx_roundUp)
QX_BINOP_STEP(Trunc, qx_trunc)

QX_BINOP_PLAIN(Atan2, ::atan2f(a, b))
QX_BINOP_PLAIN(Hypot, ::hypotf(a, b))
QX_BINOP_PLAIN(Hypotx, qx_hypotx(a, b))
QX_BINOP_PLAIN(Pow, qx_pow(a, b))
QX_BINOP_PLAIN(ShiftLeft, qx_lst(a, b))
QX_BINOP_PLAIN(ShiftRight, qx_rst(a, b))

struct Ring1 : OpBase {
    float operator()(float a, float b) const { return qx_ring1(a, b); }
    float demand(float a, float b) const { return qx_ring1(a, b); }
    static bool constB(float x, const float* a, float* out, int n)
    {
        // From a * b + a: a zero input 1 leaves a, and an input 1 of 1 doubles it.
        if (x == 0.f) {
            copyBlock(out, a, n);
            return true;
        }
        if (x == 1.f) {
            for (int i = 0; i < n; ++i)
                out[i] = a[i] * 2.f;
            return true;
        }
        return false;
    }
    static bool constA(float x, const float*, float* out, int n) { return silentAtZero(x, out, n); }
};

struct Ring2 : OpBase {
    float operator()(float a, float b) const { return qx_ring2(a, b); }
    float demand(float a, float b) const { return qx_ring2(a, b); }
    // With either operand at 0 the product and one of the terms vanish, leaving the other operand.
    static bool constB(float x, const float* a, float* out, int n) { return passAtZero(x, a, out, n); }
    static bool constA(float x, const float* b, float* out, int n) { return constB(x, b, out, n); }
};

struct Ring3 : OpBase {
    float operator()(float a, float b) const { return qx_ring3(a, b); }
    float demand(float a, float b) const { return qx_ring3(a, b); }
    // From a * a * b: 0 silences and 1 leaves the square of input 0. On the other side, an input 0
    // of 1 leaves input 1 as it is, hence the different helper in constA.
    static bool constB(float x, const float* a, float* out, int n)
    {
        if (x == 0.f) {
            clearBlock(out, n);
            return true;
        }
        if (x == 1.f) {
            for (int i = 0; i < n; ++i)
                out[i] = a[i] * a[i];
            return true;
        }
        return false;
    }
    static bool constA(float x, const float* b, float* out, int n) { return silentAtZeroPassAtOne(x, b, out, n); }
};

struct Ring4 : OpBase {
    float operator()(float a, float b) const { return qx_ring4(a, b); }
    float demand(float a, float b) const { return qx_ring4(a, b); }
    static bool constB(float x, const float* a, float* out, int n)
    {
        if (x == 0.f) {
            clearBlock(out, n);
            return true;
        }
        // With b = 1 the formula reduces to a² - a, so 0.5 gives -0.25. Each sample is read before
        // its slot is written, so out may be the same buffer as the input.
        if (x == 1.f) {
            for (int i = 0; i < n; ++i) {
                const float v = a[i];
                out[i] = (v * v) - v;
            }
            return true;
        }
        return false;
    }
    static bool constA(float x, const float* b, float* out, int n)
    {
        if (x == 0.f) {
            clearBlock(out, n);
            return true;
        }
        // The mirror case, a = 1, reduces to b - b², so 0.5 gives 0.25. The sign is opposite to
        // that in constB, so the two hooks cannot share code.
        if (x == 1.f) {
            for (int i = 0; i < n; ++i) {
                const float v = b[i];
                out[i] = v - (v * v);
            }
            return true;
        }
        return false;
    }
};

QX_BINOP_PLAIN(DifSqr, qx_difsqr(a, b))
QX_BINOP_PLAIN(SumSqr, qx_sumsqr(a, b))
QX_BINOP_PLAIN(SqrSum, qx_sqrsum(a, b))
QX_BINOP_PLAIN(SqrDif, qx_sqrdif(a, b))
QX_BINOP_PLAIN(AbsDif, qx_absdif(a, b))
QX_BINOP_PLAIN(Thresh, qx_thresh(a, b))

struct AMClip : OpBase {
    float operator()(float a, float b) const { return qx_amclip(a, b); }
    float demand(float a, float b) const { return qx_amclip(a, b); }
    static bool constB(float x, const float* a, float* out, int n)
    {
        // A positive b makes the formula a * b and any other constant gives silence, so both
        // outcomes are covered and the hook always returns true.
        if (x > 0.f) {
            for (int i = 0; i < n; ++i)
                out[i] = a[i] * x;
        } else {
            clearBlock(out, n);
        }
        return true;
    }
};

struct ScaleNeg : OpBase {
    float operator()(float a, float b) const { return qx_scaleneg(a, b); }
    float demand(float a, float b) const { return qx_scaleneg_d(a, b); }
};

struct Clip2 : OpBase {
    float operator()(float a, float b) const { return qx_clip2(a, b); }
    // Block and demand values agree for a non-negative b and part ways for a negative one; Excess
    // behaves likewise.
    float demand(float a, float b) const { return qx_clip2_d(a, b); }
};

struct Excess : OpBase {
    float operator()(float a, float b) const { return qx_excess(a, b); }
    float demand(float a, float b) const { return qx_excess_d(a, b); }
};

QX_BINOP_PLAIN(Fold2, qx_fold2(a, b))
QX_BINOP_PLAIN(Wrap2, qx_wrap2(a, b))
struct FirstArg : OpBase {
    float operator()(float a, float) const { return a; }
    // The value ignores input 1, but the demand form still pulls and resets that input, and a NaN
    // from it ends the stream.
    float demand(float a, float) const { return a; }
};

// The random operators draw once per output sample from a local copy of the
// synth's generator, which end() stores back.
struct RandomBase : OpBase {
    // Advanced by every draw, which is why operator() and demand() are not const in the random
    // operators.
    RGen mRGen;
    // Where end() writes the advanced state, so begin() must have set it first; end() does not
    // test for null. Without the store, the next user of that generator would repeat the same
    // numbers. These begin and end hide OpBase's empty ones.
    RGen* mSource = nullptr;
    void begin(Unit* inUnit);
    void end(Unit*) { *mSource = mRGen; }
};

struct RandRange : RandomBase {
    // Exactly one draw per call. In demand form a pull that meets the end of either input returns
    // before begin, so it uses up no random number.
    float operator()(float a, float b) { return qx_rrand(a, b, mRGen.frand()); }
    float demand(float a, float b) { return (*this)(a, b); }
};

struct ExpRandRange : RandomBase {
    // Draws in double precision, matching the double arithmetic in qx_exprand.
    float operator()(float a, float b) { return qx_exprand(a, b, mRGen.drand()); }
    float demand(float a, float b) { return (*this)(a, b); }
};

#undef QX_BINOP_PLAIN
#undef QX_BINOP_STEP

} // namespace binop

// ---------------------------------------------------------------------------
// Calc functions. Every stem has a one-sample form, a demand form and the five
// input-rate pair loops; the first-argument operator has its own set.

#define QX_BINARY_OP_STEMS(X)                                                                                      \
    X(add, Add)                                                                                                    \
    X(sub, Sub)                                                                                                    \
    X(mul, Mul)                                                                                                    \
    X(idiv, IDiv)                                                                                                  \
    X(div, Div)                                                                                                    \
    X(mod, Mod)                                                                                                    \
    X(eq, EQ)                                                                                                      \
    X(neq, NE)                                                                                                     \
    X(lt, LT)                                                                                                      \
    X(gt, GT)                                                                                                      \
    X(le, LE)                                                                                                      \
    X(ge, GE)                                                                                                      \
    X(min, Min)                                                                                                    \
    X(max, Max)                                                                                                    \
    X(and, BitAnd)                                                                                                 \
    X(or, BitOr)                                                                                                   \
    X(xor, BitXor)                                                                                                 \
    X(lcm, LCM)                                                                                                    \
    X(gcd, GCD)                                                                                                    \
    X(round, Round)                                                                                                \
    X(roundUp, RoundUp)                                                                                            \
    X(trunc, Trunc)                                                                                                \
    X(atan2, Atan2)                                                                                                \
    X(hypot, Hypot)                                                                                                \
    X(hypotx, Hypotx)                                                                                              \
    X(pow, Pow)                                                                                                    \
    X(leftShift, ShiftLeft)                                                                                        \
    X(rightShift, ShiftRight)                                                                                      \
    X(ring1, Ring1)                                                                                                \
    X(ring2, Ring2)                                                                                                \
    X(ring3, Ring3)                                                                                                \
    X(ring4, Ring4)                                                                                                \
    X(difsqr, DifSqr)                                                                                              \
    X(sumsqr, SumSqr)                                                                                              \
    X(sqrsum, SqrSum)                                                                                              \
    X(sqrdif, SqrDif)                                                                                              \
    X(absdif, AbsDif)                                                                                              \
    X(thresh, Thresh)                                                                                              \
    X(amclip, AMClip)                                                                                              \
    X(scaleneg, ScaleNeg)                                                                                          \
    X(clip2, Clip2)                                                                                                \
    X(excess, Excess)                                                                                              \
    X(fold2, Fold2)                                                                                                \
    X(wrap2, Wrap2)                                                                                                \
    X(rrand, RandRange)                                                                                            \
    X(exprand, ExpRandRange)

// Turns each pair into seven declarations, such as add_1, add_d and add_aa. The stem is used only
// next to the token-pasting operator, which is what lets the reserved words and, or and xor serve
// as stems.
#define QX_BINARY_OP_DECLARE_FORMS(stem, Op)                                                                       \
    void stem##_1(Unit* unit, int inNumSamples);                                                                   \
    void stem##_d(Unit* unit, int inNumSamples);                                                                   \
    void stem##_aa(Unit* unit, int inNumSamples);                                                                  \
    void stem##_ak(Unit* unit, int inNumSamples);                                                                  \
    void stem##_ka(Unit* unit, int inNumSamples);                                                                  \
    void stem##_ai(Unit* unit, int inNumSamples);                                                                  \
    void stem##_ia(Unit* unit, int inNumSamples);

// The demand definitions expand the same list, so an entry added there is declared and given its
// demand form together.
QX_BINARY_OP_STEMS(QX_BINARY_OP_DECLARE_FORMS)

void firstarg_1(Unit* unit, int inNumSamples);
// Kept out of the list and defined separately, from the same demand template with FirstArg as the
// functor.
void firstarg_d(Unit* unit, int inNumSamples);
// This set has no _ak or _ai form; input 1 does not affect the value.
void firstarg_aa(Unit* unit, int inNumSamples);
void firstarg_ka(Unit* unit, int inNumSamples);
void firstarg_ia(Unit* unit, int inNumSamples);
void zero_aa(Unit* unit, int inNumSamples);

// Calc selection (made once, by the constructor).
UnitCalcFunc ChooseOperatorFunc(BinaryOpUGen* unit);
UnitCalcFunc ChooseDemandFunc(BinaryOpUGen* unit);
UnitCalcFunc ChooseOneSampleFunc(BinaryOpUGen* unit);
UnitCalcFunc ChooseNormalFunc(BinaryOpUGen* unit);
UnitCalcFunc ChooseSimdFunc(BinaryOpUGen* unit);
UnitCalcFunc ChooseSimdFunc_64(BinaryOpUGen* unit);

void BinaryOpUGen_Ctor(Unit* unit);
