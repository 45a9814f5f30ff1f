// "UnaryOpUGen": one single-argument operator applied to one input, sample by
// sample. The operator (mSpecialIndex), the demand-rate test and the block
// class are settled once in the constructor, so no calc loop ever branches on
// the operator.
//
// Every operator is a small struct with its per-sample function `f` (block
// loops, one-sample and demand forms) and, where the vector forms compute
// something else or can do better, `v` (per sample) or `vec` (four lanes).
// The forms are templates over that struct; the named calc functions below
// are their instances.

#include "QX_PlugIn.h"
#include "synth/server/QX_UnitDef.h"
#include "QX_FloatToInt.h"
#include "vkit/vkit.h"

#include <bit>
#include <cmath>
#include <cstdint>

// The operator keeps no state of its own: its record is the unit's, so its
// calc forms have the type the core calls them with.
using UnaryOpUGen = Unit;

// Computes one unary operator per unit and fixes the calc function once, at construction.
// UnaryOpUGen_Ctor calls ChooseOperatorFunc, which uses mSpecialIndex to find a row of kUnaryForms
// and picks a column from the unit's calc rate, its block length and its input's rate. The chosen
// function lands in mCalcFunc and is what runs from then on. The rows point at named functions or
// held loops, thin instances of templates over the operator structs, so an operator's arithmetic
// lives in its struct. The one state shared between units is the random generator reached through
// mParent, which the random operators advance.
typedef void (*UnaryOpFunc)(UnaryOpUGen* unit, int inNumSamples);

// The values are positions: mSpecialIndex is compared with them and kUnaryForms is laid out in the
// same order. Inserting a name in the middle renumbers all that follow, so the table needs a row
// at the same place. opNumUnarySelectors must stay last, because it is both the table size and the
// bound checked in formsOf.
enum {
    opNeg, opNot, opIsNil, opNotNil, opBitNot, opAbs, opAsFloat, opAsInteger, opCeil, opFloor, opFrac, opSign,
    opSquared, opCubed, opSqrt, opExp, opRecip, opMIDICPS, opCPSMIDI, opMIDIRatio, opRatioMIDI, opDbAmp, opAmpDb,
    opOctCPS, opCPSOct, opLog, opLog2, opLog10, opSin, opCos, opTan, opArcSin, opArcCos, opArcTan, opSinH, opCosH,
    opTanH, opRand, opRand2, opLinRand, opBiLinRand, opSum3Rand, opDistort, opSoftClip, opCoin, opDigitValue,
    opSilence, opThru, opRectWindow, opHanWindow, opWelchWindow, opTriWindow, opRamp, opSCurve,
    opNumUnarySelectors
};

namespace unary_op_file {
namespace {

using V = vkit::vec4f;

// The end-of-stream mark handed on by the demand forms: the canonical
// positive quiet NaN, never the input's own payload.
inline float demandNaN() { return std::bit_cast<float>(0x7FC00000u); }

// Reciprocals let the pitch conversions multiply where they would otherwise divide by 12 or by
// 440.
constexpr float kOneTwelfth = 0.083333336f;
constexpr float kOneOver440 = 0.0022727272f;
constexpr float kTwoPi = 6.2831855f;

// ------------------------------------------------------------ operators

struct NegOp {
    // Negating keeps the sign of zero, so 0 becomes -0, while the lane form's 0 - x gives +0. The
    // two compare equal but differ in their bits.
    static float f(float x) { return -x; }
    static V vec(V x) { return V(0.f) - x; }
};
struct NotOp {
    // Anything not greater than zero counts as false, so -3 and NaN both give 1.
    static float f(float x) { return x > 0.f ? 0.f : 1.f; }
};
struct BitNotOp {
    // The complement is taken on a 32-bit integer and turned back into a float: 5 gives -6.
    // Results beyond 24 significant bits are rounded by that last conversion.
    static float f(float x) { return static_cast<float>(~qx_float_to_int32(x)); }
};
struct AbsOp {
    static float f(float x) { return std::fabs(x); }
    static V vec(V x) { return vkit::abs(x); }
};
struct CeilOp {
    static float f(float x) { return std::ceil(x); }
};
struct FloorOp {
    static float f(float x) { return std::floor(x); }
};
struct FracOp {
    // Taking the floor makes the result non-negative for negative input too: -0.25 - (-1) = 0.75.
    // A tiny negative input such as -1e-9 rounds up to exactly 1, so callers can't count on a
    // result strictly below 1.
    static float f(float x) { return x - std::floor(x); }
};
struct SignOp {
    // NaN fails both comparisons and gives 0 in this scalar form.
    static float f(float x) { return x < 0.f ? -1.f : (x > 0.f ? 1.f : 0.f); }
    // NaN falls to -1 here.
    static V vec(V x)
    {
        // The inner select separates zero from the rest and the outer one then overrides the
        // positive lanes. A lane holding -2 fails both tests and keeps -1.
        const V zero(0.f);
        return vkit::select(vkit::cmp_gt(x, zero), V(1.f), vkit::select(vkit::cmp_eq(x, zero), zero, V(-1.f)));
    }
};
struct SquaredOp {
    static float f(float x) { return x * x; }
    static V vec(V x) { return x * x; }
};
struct CubedOp {
    static float f(float x) { return (x * x) * x; }
    static V vec(V x) { return (x * x) * x; }
};
struct SqrtOp {
    // The root keeps the sign of its input instead of giving NaN for negatives: -9 gives -3.
    static float f(float x) { return x < 0.f ? -std::sqrt(-x) : std::sqrt(x); }
};
struct ExpOp {
    static float f(float x) { return std::exp(x); }
};
struct RecipOp {
    // Zero isn't special-cased, so it yields an infinity with the sign of the zero.
    static float f(float x) { return 1.f / x; }
    static V vec(V x) { return V(1.f) / x; }
};
struct MIDICPSOp {
    // Note 69 is the 440 Hz reference and 12 steps make an octave: 81 gives 2^(12/12) * 440 = 880.
    static float f(float x) { return std::pow(2.f, (x - 69.f) * kOneTwelfth) * 440.f; }
};
struct CPSMIDIOp {
    // Inverse of MIDICPSOp: 880 / 440 = 2, log2 is 1, and 12 + 69 = 81. Zero gives minus infinity
    // and a negative frequency gives NaN.
    static float f(float x) { return std::log2(x * kOneOver440) * 12.f + 69.f; }
    // The vector value folds the sign away first, so -880 gives 81 here where f gives NaN.
    static float v(float x) { return std::log2(std::fabs(x * kOneOver440)) * 12.f + 69.f; }
};
struct MIDIRatioOp {
    // An interval in semitones becomes a frequency ratio: 12 gives 2 and -12 gives 0.5.
    static float f(float x) { return std::pow(2.f, x * kOneTwelfth); }
};
struct RatioMIDIOp {
    static float f(float x) { return std::log2(x) * 12.f; }
};
struct DbAmpOp {
    // The factor 0.05 is 1/20, the amplitude convention for decibels: 20 gives 10 and -20 gives
    // 0.1.
    static float f(float x) { return std::pow(10.f, x * 0.05f); }
};
struct AmpDbOp {
    static float f(float x) { return std::log10(x) * 20.f; }
    // Negative amplitudes are measured by magnitude in the vector forms: -10 gives 20 here, while
    // f gives NaN.
    static float v(float x) { return std::log10(std::fabs(x)) * 20.f; }
};
struct OctCPSOp {
    // Octave 4.75 is the 440 Hz reference, so 5.75 gives 880.
    static float f(float x) { return std::pow(2.f, x - 4.75f) * 440.f; }
};
struct CPSOctOp {
    // Undoes OctCPSOp: 880 / 440 = 2, and log2(2) + 4.75 = 5.75.
    static float f(float x) { return std::log2(x * kOneOver440) + 4.75f; }
    static float v(float x) { return std::log2(std::fabs(x * kOneOver440)) + 4.75f; }
};
struct LogOp {
    static float f(float x) { return std::log(x); }
};
struct Log2Op {
    static float f(float x) { return std::log2(x); }
};
struct Log10Op {
    // The absolute value sits in the scalar form here, the reverse of AmpDbOp: f turns -100 into
    // 2, while v gives NaN for it.
    static float f(float x) { return std::log10(std::fabs(x)); }
    static float v(float x) { return std::log10(x); }
};
struct SinOp {
    static float f(float x) { return std::sin(x); }
};
struct CosOp {
    static float f(float x) { return std::cos(x); }
};
struct TanOp {
    static float f(float x) { return std::tan(x); }
};
struct AsinOp {
    static float f(float x) { return std::asin(x); }
};
struct AcosOp {
    static float f(float x) { return std::acos(x); }
};
struct AtanOp {
    static float f(float x) { return std::atan(x); }
};
struct SinhOp {
    static float f(float x) { return std::sinh(x); }
};
struct CoshOp {
    static float f(float x) { return std::cosh(x); }
};
struct TanhOp {
    static float f(float x) { return std::tanh(x); }
};
struct DistortOp {
    // Squeezes finite input into -1 to 1 while keeping its sign: 3 gives 3 / 4 = 0.75.
    static float f(float x) { return x / (1.f + std::fabs(x)); }
    // Multiplying by the reciprocal rounds twice, so the last bit can differ from the scalar
    // division.
    static V vec(V x) { return x * (V(1.f) / (V(1.f) + vkit::abs(x))); }
};
struct SoftClipOp {
    static float f(float x)
    {
        // Linear up to a magnitude of 0.5, then bending towards 1: an input of 1 gives 0.75 and -1
        // gives -0.75, because dividing by the signed x restores the sign. The pieces meet at 0.5,
        // where (0.5 - 0.25) / 0.5 = 0.5, so the curve has no step.
        const float ax = std::fabs(x);
        return ax <= 0.5f ? x : (ax - 0.25f) / x;
    }
    static V vec(V x)
    {
        // Both branches are computed in all four lanes. A lane holding 0 divides by zero in the
        // second one, but the select takes x there and drops that quotient.
        const V ax = vkit::abs(x);
        return vkit::select(vkit::cmp_le(ax, V(0.5f)), x, (ax - V(0.25f)) / x);
    }
};
struct ZeroOp {
    static float f(float) { return 0.f; }
    static V vec(V) { return V(0.f); }
};
struct ThruOp {
    static float f(float x) { return x; }
    static V vec(V x) { return x; }
};
struct RectWindowOp {
    // Both edges are inside the window, so 0 and 1 give 1. NaN fails both comparisons and gives 1
    // as well.
    static float f(float x) { return x < 0.f ? 0.f : (x > 1.f ? 0.f : 1.f); }
};
struct HanWindowOp {
    // A raised cosine over a phase of 0 to 1: it starts at 0, reaches 0.5 + 0.5 = 1 at phase 0.5
    // and returns to 0. Phases outside that range give 0.
    static float f(float x) { return (x < 0.f || x > 1.f) ? 0.f : 0.5f - std::cos(x * kTwoPi) * 0.5f; }
};
struct WelchWindowOp {
    static float f(float x)
    {
        // Half a sine cycle over a phase of 0 to 1, peaking at 1 for phase 0.5. The sine is
        // evaluated in double and only the result is narrowed.
        return (x < 0.f || x > 1.f) ? 0.f : static_cast<float>(std::sin(static_cast<double>(x) * 3.141592653589793));
    }
};
struct TriWindowOp {
    // The two slopes meet at phase 0.5 with the value 1; 0.25 and 0.75 both give 0.5.
    static float f(float x) { return (x < 0.f || x > 1.f) ? 0.f : (x < 0.5f ? 2.f * x : 2.f - 2.f * x); }
};
struct RampOp {
    // Clamps to 0 to 1. NaN fails both comparisons and passes through, in the lane form as well.
    static float f(float x) { return x <= 0.f ? 0.f : (x >= 1.f ? 1.f : x); }
    static V vec(V x)
    {
        return vkit::select(vkit::cmp_le(x, V(0.f)), V(0.f), vkit::select(vkit::cmp_ge(x, V(1.f)), V(1.f), x));
    }
};
struct SCurveOp {
    // A cubic ease between clamped ends: 0.25 gives 0.0625 * 2.5 = 0.15625 and 0.5 gives 0.5. The
    // slope is zero at both ends, so the curve joins the flat parts smoothly.
    static float f(float x) { return x <= 0.f ? 0.f : (x >= 1.f ? 1.f : (x * x) * (3.f - 2.f * x)); }
    static V vec(V x)
    {
        // The cubic is computed for each lane, and the selects below replace it where x lies
        // outside 0 to 1.
        const V curve = (x * x) * (V(3.f) - V(2.f) * x);
        return vkit::select(vkit::cmp_le(x, V(0.f)), V(0.f), vkit::select(vkit::cmp_ge(x, V(1.f)), V(1.f), curve));
    }
};

// Random operators draw from the synth's generator: `f(x, rgen)`.
struct RandOp {
    // The input scales the draw, so a zero input still advances the generator.
    static float f(float x, RGen& r) { return x * r.frand(); }
};
struct Rand2Op {
    static float f(float x, RGen& r) { return x * r.frand2(); }
};
struct LinRandOp {
    static float f(float x, RGen& r) { return x * r.flinrand(); }
};
struct BiLinRandOp {
    static float f(float x, RGen& r) { return x * r.fbilinrand(); }
};
struct Sum3RandOp {
    static float f(float x, RGen& r) { return x * r.fsum3rand(); }
};
struct CoinOp {
    // Only the presence of this member counts. It makes loop_d draw before it looks for the end of
    // the stream.
    static constexpr bool kDrawsFirst = true;
    // The input acts as the threshold for a draw: the larger x is, the more draws fall below it
    // and give 1.
    static float f(float x, RGen& r) { return x > r.frand() ? 1.f : 0.f; }
};

// An operator is random if its f takes a generator as second argument. The forms use this to
// choose how to call f. The vector forms call f with one argument, so random operators can't be
// instantiated with them.
template <class Op>
concept RandomOp = requires(float x, RGen& r) { Op::f(x, r); };
// Operators without vec go through the sample-by-sample branch of vectorPass.
template <class Op>
concept HasLaneOp = requires(V x) { Op::vec(x); };
// Separate from vec: v is still one sample at a time, but may differ from f in its result.
template <class Op>
concept HasVectorValue = requires(float x) { Op::v(x); };
template <class Op>
concept DrawsFirst = requires { Op::kDrawsFirst; };

// The per-sample value of the vector forms.
template <class Op>
inline float vectorValue(float x)
{
    // Without a v the vector forms compute the same value as the scalar ones.
    if constexpr (HasVectorValue<Op>)
        return Op::v(x);
    else
        return Op::f(x);
}

inline const float* IN(UnaryOpUGen* unit) { return unit->mInBuf[0]; }
inline float* OUT(UnaryOpUGen* unit) { return unit->mOutBuf[0]; }
// Units under the same parent draw from this one generator, so the order in which they run affects
// the numbers each one gets.
inline RGen& rgenOf(UnaryOpUGen* unit) { return *unit->mParent->mRGen; }

// ------------------------------------------------------------ forms

template <class Op>
void loop_a(UnaryOpUGen* unit, int inNumSamples)
{
    // Handles a count of any size, including the single sample the constructor asks for.
    const float* in = IN(unit);
    float* out = OUT(unit);
    if constexpr (RandomOp<Op>) {
        // The generator is advanced in a local copy and written back after the loop. Without the
        // write-back the next block would repeat the same numbers, and other users of the
        // generator would see them too.
        RGen* shared = unit->mParent->mRGen;
        RGen rgen = *shared;
        for (int i = 0; i < inNumSamples; ++i)
            out[i] = Op::f(in[i], rgen);
        *shared = rgen;
    } else {
        for (int i = 0; i < inNumSamples; ++i)
            out[i] = Op::f(in[i]);
    }
}

// For units whose block is one sample long. The count is ignored, and random operators draw
// straight from the shared generator.
template <class Op>
void loop_1(UnaryOpUGen* unit, int)
{
    if constexpr (RandomOp<Op>)
        OUT(unit)[0] = Op::f(IN(unit)[0], rgenOf(unit));
    else
        OUT(unit)[0] = Op::f(IN(unit)[0]);
}

// Sixteen samples a pass: the pass's inputs are all loaded before any of its
// outputs is stored, so the forms run in place.
template <class Op>
inline void vectorPass(const float* in, float* out)
{
    // An operator with vec is worked out in four groups of four lanes. The others fill a local
    // array first, which keeps the rule that loads come before stores.
    if constexpr (HasLaneOp<Op>) {
        const V r0 = Op::vec(V::load(in));
        const V r1 = Op::vec(V::load(in + 4));
        const V r2 = Op::vec(V::load(in + 8));
        const V r3 = Op::vec(V::load(in + 12));
        r0.store(out);
        r1.store(out + 4);
        r2.store(out + 8);
        r3.store(out + 12);
    } else {
        // Writing straight to out in the first loop would break the load-before-store order that
        // the lane branch also keeps.
        float r[16];
        for (int j = 0; j < 16; ++j)
            r[j] = vectorValue<Op>(in[j]);
        for (int j = 0; j < 16; ++j)
            out[j] = r[j];
    }
}

template <class Op>
void loop_simd(UnaryOpUGen* unit, int inNumSamples)
{
    const float* in = IN(unit);
    float* out = OUT(unit);
    // Only whole groups of 16 are processed: 64 samples make 4 passes, but 40 would make 2 and
    // leave the last 8 unwritten. ChooseOperatorFunc therefore picks this form only for block
    // lengths divisible by 16.
    const int passes = inNumSamples >> 4;
    for (int p = 0; p < passes; ++p)
        vectorPass<Op>(in + 16 * p, out + 16 * p);
}

// Writes 64 samples whatever count is passed, so it may only be installed when the block length is
// exactly 64.
template <class Op>
void loop_simd_64(UnaryOpUGen* unit, int)
{
    const float* in = IN(unit);
    float* out = OUT(unit);
#pragma GCC unroll 4
    for (int p = 0; p < 4; ++p)
        vectorPass<Op>(in + 16 * p, out + 16 * p);
}

// Produces one value on demand. A positive count is a position in the block, counted from 1, and a
// count of zero or less is a reset. NaN on the input marks the end of the stream and is tested
// before the operator runs, so operators that would hide it, such as ZeroOp or NotOp, still pass
// the end on.
template <class Op>
void loop_d(UnaryOpUGen* unit, int inNumSamples)
{
    Unit* src = unit->mInput[0]->mFromUnit;
    // A reset is handed on to a demand-rate source and leaves this unit's output untouched. Other
    // sources have nothing to restart.
    if (inNumSamples <= 0) {
        if (src && src->mCalcRate == calc_DemandRate)
            (src->mCalcFunc)(src, 0);
        return;
    }
    float x;
    // The source must run first, because its output sample is only fresh after the call.
    if (src && src->mCalcRate == calc_DemandRate) {
        (src->mCalcFunc)(src, inNumSamples);
        x = IN(unit)[0];
    } else if (src && src->mCalcRate == calc_FullRate) {
        // A consumer further along than the source's block would read past it.
        const int last = inNumSamples < src->mBufLength ? inNumSamples : src->mBufLength;
        // Reads the audio sample at the consumer's position: a count of 17 takes index 16, and
        // with a 64-sample source a count of 100 takes index 63.
        x = IN(unit)[last - 1];
    } else {
        // A source at another rate, or an input with no source unit, supplies its first sample.
        x = IN(unit)[0];
    }
    if constexpr (DrawsFirst<Op>) {
        // The draw comes before the NaN test, so the generator moves on even when the stream has
        // ended. Moving it into the conditional would shift the later random numbers.
        const bool heads = x > rgenOf(unit).frand();
        OUT(unit)[0] = std::isnan(x) ? demandNaN() : (heads ? 1.f : 0.f);
    } else if constexpr (RandomOp<Op>) {
        // Here f, and with it the draw, runs only for a real value, so the end of the stream uses
        // up no random number.
        OUT(unit)[0] = std::isnan(x) ? demandNaN() : Op::f(x, rgenOf(unit));
    } else {
        OUT(unit)[0] = std::isnan(x) ? demandNaN() : Op::f(x);
    }
}

// An audio-rate unit on a single-valued input: the value is held for the
// whole block rather than reading past the input's one sample.
template <class Op>
void loop_held(UnaryOpUGen* unit, int inNumSamples)
{
    // Taken once before any store, so the held value survives if input and output share a buffer.
    const float x = IN(unit)[0];
    float* out = OUT(unit);
    if constexpr (RandomOp<Op>) {
        // The input is held but the draws are not: each output sample gets its own random number,
        // scaled or compared with the same x.
        RGen* shared = unit->mParent->mRGen;
        RGen rgen = *shared;
        for (int i = 0; i < inNumSamples; ++i)
            out[i] = Op::f(x, rgen);
        *shared = rgen;
    } else {
        // Without randomness the result is constant over the block, so one evaluation is enough.
        const float y = Op::f(x);
        for (int i = 0; i < inNumSamples; ++i)
            out[i] = y;
    }
}

} // namespace
} // namespace unary_op_file

// ------------------------------------------------------------ named forms

#define UNARY_BASIC(stem, Op)                                                                                        \
    void stem##_a(UnaryOpUGen* unit, int inNumSamples) { unary_op_file::loop_a<unary_op_file::Op>(unit, inNumSamples); }                          \
    void stem##_1(UnaryOpUGen* unit, int inNumSamples) { unary_op_file::loop_1<unary_op_file::Op>(unit, inNumSamples); }                          \
    void stem##_d(UnaryOpUGen* unit, int inNumSamples) { unary_op_file::loop_d<unary_op_file::Op>(unit, inNumSamples); }
// Kept apart from the basic set because some operators have no vector form. A stem used in
// FORMS_BOTH needs all three macros, while FORMS_16 needs the first two.
#define UNARY_SIMD(stem, Op)                                                                                         \
    void stem##_simd(UnaryOpUGen* unit, int inNumSamples) { unary_op_file::loop_simd<unary_op_file::Op>(unit, inNumSamples); }
#define UNARY_SIMD_64(stem, Op)                                                                                      \
    void stem##_simd_64(UnaryOpUGen* unit, int inNumSamples) { unary_op_file::loop_simd_64<unary_op_file::Op>(unit, inNumSamples); }

// The stem gives the function names and the struct gives the arithmetic, so each line must agree
// with the matching row of kUnaryForms.
UNARY_BASIC(invert, NegOp) UNARY_SIMD(invert, NegOp) UNARY_SIMD_64(invert, NegOp)
// `not` is an operator token, so this stem cannot go through the macro.
void not_a(UnaryOpUGen* unit, int inNumSamples) { unary_op_file::loop_a<unary_op_file::NotOp>(unit, inNumSamples); }
void not_1(UnaryOpUGen* unit, int inNumSamples) { unary_op_file::loop_1<unary_op_file::NotOp>(unit, inNumSamples); }
void not_d(UnaryOpUGen* unit, int inNumSamples) { unary_op_file::loop_d<unary_op_file::NotOp>(unit, inNumSamples); }
// Stems with the basic set alone, like this one, use their _a loop in the vector columns of the
// table.
UNARY_BASIC(bitNot, BitNotOp)
UNARY_BASIC(abs, AbsOp) UNARY_SIMD(abs, AbsOp) UNARY_SIMD_64(abs, AbsOp)
UNARY_BASIC(ceil, CeilOp) UNARY_SIMD(ceil, CeilOp) UNARY_SIMD_64(ceil, CeilOp)
UNARY_BASIC(floor, FloorOp) UNARY_SIMD(floor, FloorOp) UNARY_SIMD_64(floor, FloorOp)
UNARY_BASIC(frac, FracOp) UNARY_SIMD(frac, FracOp) UNARY_SIMD_64(frac, FracOp)
UNARY_BASIC(sign, SignOp) UNARY_SIMD(sign, SignOp) UNARY_SIMD_64(sign, SignOp)
UNARY_BASIC(squared, SquaredOp) UNARY_SIMD(squared, SquaredOp) UNARY_SIMD_64(squared, SquaredOp)
UNARY_BASIC(cubed, CubedOp) UNARY_SIMD(cubed, CubedOp) UNARY_SIMD_64(cubed, CubedOp)
UNARY_BASIC(sqrt, SqrtOp) UNARY_SIMD(sqrt, SqrtOp) UNARY_SIMD_64(sqrt, SqrtOp)
UNARY_BASIC(exp, ExpOp) UNARY_SIMD(exp, ExpOp)
UNARY_BASIC(recip, RecipOp) UNARY_SIMD(recip, RecipOp) UNARY_SIMD_64(recip, RecipOp)
UNARY_BASIC(midicps, MIDICPSOp) UNARY_SIMD(midicps, MIDICPSOp)
UNARY_BASIC(cpsmidi, CPSMIDIOp) UNARY_SIMD(cpsmidi, CPSMIDIOp)
UNARY_BASIC(midiratio, MIDIRatioOp) UNARY_SIMD(midiratio, MIDIRatioOp)
UNARY_BASIC(ratiomidi, RatioMIDIOp) UNARY_SIMD(ratiomidi, RatioMIDIOp)
UNARY_BASIC(dbamp, DbAmpOp) UNARY_SIMD(dbamp, DbAmpOp)
UNARY_BASIC(ampdb, AmpDbOp) UNARY_SIMD(ampdb, AmpDbOp)
UNARY_BASIC(octcps, OctCPSOp) UNARY_SIMD(octcps, OctCPSOp)
UNARY_BASIC(cpsoct, CPSOctOp) UNARY_SIMD(cpsoct, CPSOctOp)
UNARY_BASIC(log, LogOp) UNARY_SIMD(log, LogOp)
UNARY_BASIC(log2, Log2Op) UNARY_SIMD(log2, Log2Op)
UNARY_BASIC(log10, Log10Op) UNARY_SIMD(log10, Log10Op)
UNARY_BASIC(sin, SinOp) UNARY_SIMD(sin, SinOp)
UNARY_BASIC(cos, CosOp) UNARY_SIMD(cos, CosOp)
UNARY_BASIC(tan, TanOp) UNARY_SIMD(tan, TanOp)
UNARY_BASIC(asin, AsinOp) UNARY_SIMD(asin, AsinOp)
UNARY_BASIC(acos, AcosOp) UNARY_SIMD(acos, AcosOp)
UNARY_BASIC(atan, AtanOp) UNARY_SIMD(atan, AtanOp)
UNARY_BASIC(sinh, SinhOp)
UNARY_BASIC(cosh, CoshOp)
UNARY_BASIC(tanh, TanhOp) UNARY_SIMD(tanh, TanhOp)
UNARY_BASIC(rand, RandOp)
UNARY_BASIC(rand2, Rand2Op)
UNARY_BASIC(linrand, LinRandOp)
UNARY_BASIC(bilinrand, BiLinRandOp)
UNARY_BASIC(sum3rand, Sum3RandOp)
UNARY_BASIC(distort, DistortOp) UNARY_SIMD(distort, DistortOp) UNARY_SIMD_64(distort, DistortOp)
UNARY_BASIC(softclip, SoftClipOp) UNARY_SIMD(softclip, SoftClipOp) UNARY_SIMD_64(softclip, SoftClipOp)
UNARY_BASIC(coin, CoinOp)
UNARY_BASIC(rectwindow, RectWindowOp)
UNARY_BASIC(hanwindow, HanWindowOp)
UNARY_BASIC(welwindow, WelchWindowOp)
UNARY_BASIC(triwindow, TriWindowOp)
UNARY_BASIC(ramp, RampOp) UNARY_SIMD(ramp, RampOp) UNARY_SIMD_64(ramp, RampOp)
UNARY_BASIC(scurve, SCurveOp) UNARY_SIMD(scurve, SCurveOp) UNARY_SIMD_64(scurve, SCurveOp)

#undef UNARY_BASIC
#undef UNARY_SIMD
#undef UNARY_SIMD_64

// Silence and copy have no one-sample function of their own.
void zero_a(UnaryOpUGen* unit, int inNumSamples)
{
    float* out = unary_op_file::OUT(unit);
    for (int i = 0; i < inNumSamples; ++i)
        out[i] = 0.f;
}
void zero_simd(UnaryOpUGen* unit, int inNumSamples) { unary_op_file::loop_simd<unary_op_file::ZeroOp>(unit, inNumSamples); }
void zero_simd_64(UnaryOpUGen* unit, int inNumSamples) { unary_op_file::loop_simd_64<unary_op_file::ZeroOp>(unit, inNumSamples); }
// Going through loop_d still pulls the demand source and passes its end mark on, so an ended
// stream gives NaN here and not 0.
void zero_d(UnaryOpUGen* unit, int inNumSamples) { unary_op_file::loop_d<unary_op_file::ZeroOp>(unit, inNumSamples); }

void thru_a(UnaryOpUGen* unit, int inNumSamples)
{
    const float* in = unary_op_file::IN(unit);
    float* out = unary_op_file::OUT(unit);
    // With a shared buffer the samples are already in place.
    if (out == in)
        return;
    int i = 0;
    // Copies in pairs, so a count of 5 handles indices 0 to 3 here and leaves index 4 to the test
    // below.
    for (; i + 2 <= inNumSamples; i += 2) {
        const float a = in[i];
        const float b = in[i + 1];
        out[i] = a;
        out[i + 1] = b;
    }
    // Picks up the last sample of an odd count. For a count of 1 the pair loop does nothing and
    // this is the whole copy, which lets thru_a serve as the one-sample form too.
    if (i < inNumSamples)
        out[i] = in[i];
}
void thru_simd(UnaryOpUGen* unit, int inNumSamples) { unary_op_file::loop_simd<unary_op_file::ThruOp>(unit, inNumSamples); }
void thru_simd_64(UnaryOpUGen* unit, int inNumSamples) { unary_op_file::loop_simd_64<unary_op_file::ThruOp>(unit, inNumSamples); }
void thru_d(UnaryOpUGen* unit, int inNumSamples) { unary_op_file::loop_d<unary_op_file::ThruOp>(unit, inNumSamples); }

// ------------------------------------------------------------ tables

namespace unary_op_file {
namespace {

// One row of the table: the calc functions of a single operator, one per calling situation. The
// slots aren't interchangeable, since they differ in how they treat the count and in how many
// input samples they read.
struct UnaryForms {
    // Also computes the first sample before a vector form takes over, so it must respect a count
    // of 1.
    UnaryOpFunc normal;
    UnaryOpFunc one;
    UnaryOpFunc demand;
    // Needs a block length that is a multiple of 16.
    UnaryOpFunc simd;
    // Used for blocks of exactly 64 samples; it may ignore the count.
    UnaryOpFunc simd64;
    // Reads only the first input sample, for audio-rate units whose input isn't audio rate.
    UnaryOpFunc held;
};

#define FORMS_BOTH(stem, Op) {&stem##_a, &stem##_1, &stem##_d, &stem##_simd, &stem##_simd_64, &loop_held<Op>}
// The 64-sample slot reuses the 16-step form, which makes four passes for a count of 64.
#define FORMS_16(stem, Op) {&stem##_a, &stem##_1, &stem##_d, &stem##_simd, &stem##_simd, &loop_held<Op>}
// The plain loop fills both vector slots, so the selection code needs no null check for operators
// without vector forms.
#define FORMS_NONE(stem, Op) {&stem##_a, &stem##_1, &stem##_d, &stem##_a, &stem##_a, &loop_held<Op>}
// Selectors with no operator of their own copy the input.
#define FORMS_UNASSIGNED {&thru_a, &thru_a, &thru_d, &thru_simd, &thru_simd_64, &loop_held<ThruOp>}

// Indexed directly by selector, so row order must match the enum: selector 5 is opAbs and has to
// find the abs row at index 5. A missing row at the end would be zero-filled and leave null
// function pointers.
const UnaryForms kUnaryForms[opNumUnarySelectors] = {
    FORMS_BOTH(invert, NegOp),         // opNeg
    {&not_a, &not_1, &not_d, &not_a, &not_a, &loop_held<NotOp>}, // opNot
    FORMS_UNASSIGNED,                  // opIsNil
    FORMS_UNASSIGNED,                  // opNotNil
    FORMS_NONE(bitNot, BitNotOp),      // opBitNot
    FORMS_BOTH(abs, AbsOp),            // opAbs
    FORMS_UNASSIGNED,                  // opAsFloat
    FORMS_UNASSIGNED,                  // opAsInteger
    FORMS_BOTH(ceil, CeilOp),          // opCeil
    FORMS_BOTH(floor, FloorOp),        // opFloor
    FORMS_BOTH(frac, FracOp),          // opFrac
    FORMS_BOTH(sign, SignOp),          // opSign
    FORMS_BOTH(squared, SquaredOp),    // opSquared
    FORMS_BOTH(cubed, CubedOp),        // opCubed
    FORMS_BOTH(sqrt, SqrtOp),          // opSqrt
    FORMS_16(exp, ExpOp),              // opExp
    FORMS_BOTH(recip, RecipOp),        // opRecip
    FORMS_16(midicps, MIDICPSOp),      // opMIDICPS
    FORMS_16(cpsmidi, CPSMIDIOp),      // opCPSMIDI
    FORMS_16(midiratio, MIDIRatioOp),  // opMIDIRatio
    FORMS_16(ratiomidi, RatioMIDIOp),  // opRatioMIDI
    FORMS_16(dbamp, DbAmpOp),          // opDbAmp
    FORMS_16(ampdb, AmpDbOp),          // opAmpDb
    FORMS_16(octcps, OctCPSOp),        // opOctCPS
    FORMS_16(cpsoct, CPSOctOp),        // opCPSOct
    FORMS_16(log, LogOp),              // opLog
    FORMS_16(log2, Log2Op),            // opLog2
    FORMS_16(log10, Log10Op),          // opLog10
    FORMS_16(sin, SinOp),              // opSin
    FORMS_16(cos, CosOp),              // opCos
    FORMS_16(tan, TanOp),              // opTan
    FORMS_16(asin, AsinOp),            // opArcSin
    FORMS_16(acos, AcosOp),            // opArcCos
    FORMS_16(atan, AtanOp),            // opArcTan
    FORMS_NONE(sinh, SinhOp),          // opSinH
    FORMS_NONE(cosh, CoshOp),          // opCosH
    FORMS_16(tanh, TanhOp),            // opTanH
    FORMS_NONE(rand, RandOp),          // opRand
    FORMS_NONE(rand2, Rand2Op),        // opRand2
    FORMS_NONE(linrand, LinRandOp),    // opLinRand
    FORMS_NONE(bilinrand, BiLinRandOp), // opBiLinRand
    FORMS_NONE(sum3rand, Sum3RandOp),  // opSum3Rand
    FORMS_BOTH(distort, DistortOp),    // opDistort
    FORMS_BOTH(softclip, SoftClipOp),  // opSoftClip
    FORMS_NONE(coin, CoinOp),          // opCoin
    FORMS_UNASSIGNED,                  // opDigitValue
    {&zero_a, &zero_a, &zero_d, &zero_simd, &zero_simd_64, &loop_held<ZeroOp>},     // opSilence
    {&thru_a, &thru_a, &thru_d, &thru_simd, &thru_simd, &loop_held<ThruOp>},        // opThru
    FORMS_NONE(rectwindow, RectWindowOp),   // opRectWindow
    FORMS_NONE(hanwindow, HanWindowOp),     // opHanWindow
    FORMS_NONE(welwindow, WelchWindowOp),   // opWelchWindow
    FORMS_NONE(triwindow, TriWindowOp),     // opTriWindow
    FORMS_BOTH(ramp, RampOp),               // opRamp
    FORMS_BOTH(scurve, SCurveOp),           // opSCurve
};

#undef FORMS_BOTH
#undef FORMS_16
#undef FORMS_NONE

// Stands in for any selector outside the table, so such a unit copies its input.
const UnaryForms kUnassignedForms = FORMS_UNASSIGNED;
#undef FORMS_UNASSIGNED

// The index is read as unsigned, so negative ones land above the table.
const UnaryForms& formsOf(UnaryOpUGen* unit)
{
    // For example, -1 becomes 65535, fails the bound test below and gets the fallback row.
    const uint16 index = static_cast<uint16>(unit->mSpecialIndex);
    return index < opNumUnarySelectors ? kUnaryForms[index] : kUnassignedForms;
}

// Returns the pointer with no cast, which compiles only while the two function types agree. Giving
// the operator a record type of its own would turn this into a compile error instead of a call
// through the wrong type.
UnitCalcFunc asUnitCalc(UnaryOpFunc inFunc)
{
    return inFunc;
}

// Silences each output the unit has, and does nothing if it has none. It reads no input, so it can
// run on units without one.
void UnaryOpUGen_Clear(Unit* unit, int inNumSamples)
{
    for (uint32 j = 0; j < unit->mNumOutputs; ++j) {
        float* out = unit->mOutBuf[j];
        for (int i = 0; i < inNumSamples; ++i)
            out[i] = 0.f;
    }
}

} // namespace
} // namespace unary_op_file

// These helpers read one column of the unit's row. They don't check whether that form suits the
// unit; ChooseOperatorFunc does.
UnaryOpFunc ChooseDemandFunc(UnaryOpUGen* unit) { return unary_op_file::formsOf(unit).demand; }
UnaryOpFunc ChooseOneFunc(UnaryOpUGen* unit) { return unary_op_file::formsOf(unit).one; }
UnaryOpFunc ChooseNormalFunc(UnaryOpUGen* unit) { return unary_op_file::formsOf(unit).normal; }
UnaryOpFunc ChooseSimdFunc(UnaryOpUGen* unit)
{
    return unit->mBufLength == 64 ? unary_op_file::formsOf(unit).simd64 : unary_op_file::formsOf(unit).simd;
}

// Installs the calc function and returns true if the first output sample has already been
// computed, in which case the constructor must not call the installed function. It reads
// mInput[0], so the unit must have an input.
bool ChooseOperatorFunc(UnaryOpUGen* unit)
{
    UnaryOpFunc func;
    bool ranOneSample = false;
    // Tested first, so that a demand-rate unit gets the pulling form whatever its block length or
    // input rate.
    if (unit->mCalcRate == calc_DemandRate) {
        func = ChooseDemandFunc(unit);
    } else if (unit->mBufLength == 1) {
        func = ChooseOneFunc(unit);
    } else if (unit->mInput[0]->mCalcRate != calc_FullRate) {
        // The input buffer holds a single value here, so neither the scalar nor the vector block
        // loop may walk along it.
        func = unary_op_file::formsOf(unit).held;
    } else {
        func = ChooseNormalFunc(unit);
        // The low four bits are zero for multiples of 16: 64 passes, while 40 leaves 8 and stays
        // with the scalar loop.
        if ((unit->mBufLength & 15) == 0) {
            // The first sample comes from the scalar form, because the vector forms can't produce
            // just one: with a count of 1, loop_simd writes nothing and loop_simd_64 writes 64
            // samples.
            func(unit, 1);
            func = ChooseSimdFunc(unit);
            ranOneSample = true;
        }
    }
    unit->mCalcFunc = unary_op_file::asUnitCalc(func);
    return ranOneSample;
}

void UnaryOpUGen_Ctor(UnaryOpUGen* unit)
{
    // Has to precede the selection, which dereferences the first input. A unit lacking an input or
    // an output is set to silence and marked done.
    if (unit->mNumInputs < 1 || unit->mNumOutputs < 1) {
        unit->mCalcFunc = &unary_op_file::UnaryOpUGen_Clear;
        unary_op_file::UnaryOpUGen_Clear(unit, 1);
        unit->mDone = 1;
        return;
    }
    // The forms installed without the vector step accept a count of 1, so the installed function
    // itself can supply the first output sample.
    if (!ChooseOperatorFunc(unit))
        (unit->mCalcFunc)(unit, 1);
}

// The inputs each kind of the family reads, the least for a kind with a
// variable list: a definition that gives one fewer is refused when loaded.
static const UnitInputCount kUnaryOpInputs[] = {
    {"UnaryOpUGen", 1}
};

void UnaryOp_Load(InterfaceTable* inTable)
{
    // The record size is that of a plain Unit, since the operator adds no fields. The name must
    // stay the same as in kUnaryOpInputs.
    inTable->fDefineUnit("UnaryOpUGen", sizeof(UnaryOpUGen), &UnaryOpUGen_Ctor, nullptr, 0);
    DeclareUnitInputs(kUnaryOpInputs);
}
