// Binary operator unit: the per-sample formulas in every calc form, the calc
// selection by index, input rates and block length, control-rate ramps and
// their remembered values, the constant-input short cuts, and the demand
// protocol.

#include "synth/units/ops/BinaryOpFormulas.h"
#include "synth/units/ops/BinaryOpOps.h"

#include "QX_Graph.h"
#include "QX_Rate.h"
#include "QX_RGen.h"
#include "QX_Wire.h"

#include "UnitHarness.h"
#include "SynthFloats.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <climits>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace binary_op_test {

namespace {

using synth_floats::kNaN;
using synth_floats::kInf;
// Minus two to the 31st is exact in a float, so the rows that expect it can compare with zero
// tolerance. The table also expects operands that do not fit an int32, such as 3e9 or NaN, to
// convert to it.
constexpr float kIntMin = -2147483648.f;

// One-letter rates keep the tables below readable. In this rig a wire at any rate other than A
// carries one value in its own scalar, while A means a whole block in a buffer.
constexpr int A = calc_FullRate;
constexpr int K = calc_BufRate;
constexpr int I = calc_ScalarRate;
constexpr int D = calc_DemandRate;

// Compares one sample with its expected value. An expected NaN accepts any NaN, since NaN never
// equals itself, and positive and negative zero count as equal.
bool same(float inGot, float inWant, float inTol = 0.f)
{
    if (std::isnan(inWant))
        return std::isnan(inGot);
    // Exact rows must leave here, because an expected infinity would otherwise compute inf - inf,
    // which is NaN, and fail the tolerance check even when the result is right.
    if (inTol == 0.f)
        return inGot == inWant;
    return std::fabs(inGot - inWant) <= inTol;
}

// One binary operator unit on buffers of its own, built by the real
// constructor and run by hand, so each calc form can be driven directly.
struct Rig {
    // Upper limit for a block length given to the rig. The buffers have this fixed size and
    // nothing checks the argument, so a longer block would run past them.
    static constexpr int kMax = 128;

    BinaryOpUGen unit{};
    Wire wire[3]{};
    Wire* inputs[2] = {&wire[0], &wire[1]};
    Wire* outputs[1] = {&wire[2]};
    float* inBuf[2] = {};
    float* outBuf[1] = {};
    // Rows 0 and 1 hold the audio inputs and row 2 the audio output. They start at zero, so a test
    // that sets no input still computes on defined values.
    float buf[3][kMax] = {};
    Rate rate{};
    Graph graph{};
    RGen rgen{};

    // Wires up the unit but does not run its constructor. Tests set the inputs first and then call
    // build(), because the constructor computes a first sample and remembers the inputs it finds
    // at that moment.
    Rig(int inIndex, int inRateA, int inRateB, int inLength = 4, int inUnitRate = A)
    {
        unit_harness::harnessWorld(); // registers the family, which the failure path needs
        const bool audio = inUnitRate == A;
        // An audio unit runs at 48000 Hz with the given block. Any other unit runs once per block:
        // length 64 gives 48000 / 64 = 750 Hz and a buffer length of 1.
        if (audio)
            Rate_Init(&rate, 48000.0, inLength);
        else
            Rate_Init(&rate, 48000.0 / inLength, 1);
        // The fixed seed makes the random operator tests repeatable. The unit reaches this
        // generator through its parent graph, so the tests can watch rgen for the draws it makes.
        rgen.init(1234);
        graph.mRGen = &rgen;
        unit.mParent = &graph;
        unit.mCalcRate = static_cast<int16>(inUnitRate);
        // The narrowing is deliberate input for the index tests: -1 is stored as the 16-bit
        // pattern that reads as 65535 when taken unsigned.
        unit.mSpecialIndex = static_cast<int16>(inIndex);
        unit.mNumInputs = 2;
        unit.mNumOutputs = 1;
        unit.mInput = inputs;
        unit.mOutput = outputs;
        unit.mInBuf = inBuf;
        unit.mOutBuf = outBuf;
        unit.mRate = &rate;
        unit.mBufLength = audio ? inLength : 1;
        const int rates[2] = {inRateA, inRateB};
        for (int i = 0; i < 2; ++i) {
            wire[i].mCalcRate = rates[i];
            // Wires that are not audio point at their own scalar, so a later set() is seen by the
            // unit without any pointer being changed. The control ramp tests depend on that.
            wire[i].mBuffer = rates[i] == A ? buf[i] : &wire[i].mScalarValue;
            inBuf[i] = wire[i].mBuffer;
        }
        wire[2].mFromUnit = &unit;
        wire[2].mCalcRate = inUnitRate;
        wire[2].mBuffer = audio ? buf[2] : &wire[2].mScalarValue;
        outBuf[0] = wire[2].mBuffer;
    }

    int length() const { return unit.mBufLength; }

    // Audio inputs take values sample by sample (the last one held), the
    // others their first value.
    void set(int inIndex, std::vector<float> inValues)
    {
        // Fills the full 128 samples whatever the block length, so {1, 2} becomes 1, 2, 2, 2 and
        // so on. The list must hold at least one value, since size() - 1 wraps on an empty one.
        if (wire[inIndex].mCalcRate == A) {
            for (int s = 0; s < kMax; ++s)
                buf[inIndex][s] = inValues[std::min<size_t>(s, inValues.size() - 1)];
        } else {
            wire[inIndex].mScalarValue = inValues[0];
        }
    }
    // Moves both the output wire and the unit's cached output pointer, which have to agree. Call
    // it before build(), which already writes a sample there, and only with an audio input, since
    // a scalar has no room for a block.
    void shareOutputWith(int inIndex) { outBuf[0] = wire[2].mBuffer = inBuf[inIndex]; }

    // Picks the calc function and leaves the first output sample, or 0 for a demand unit. Every
    // run() needs this to have happened.
    void build() { BinaryOpUGen_Ctor(&unit); }
    // Computes one block. Demand tests mostly call mCalcFunc directly instead, because there the
    // argument is the consumer's position, counted from 1, and 0 asks for a reset.
    void run() { (unit.mCalcFunc)(&unit, unit.mBufLength); }
    std::vector<float> out() const { return std::vector<float>(outBuf[0], outBuf[0] + unit.mBufLength); }
};

// ---------------------------------------------------------------------------
// Formulas, through every form that computes the plain formula.

struct Case {
    int index;
    float a, b, want;
    // Zero asks for exact equality. Only rows whose result is rounded by library math or by
    // inexact operands carry a tolerance.
    float tol = 0.f;
    bool demandDiffers = false; // the demand form's own formula gives another value
};

// Rows pin the edge cases as well as the plain values. Integer division floors (-7 / 2 gives -4),
// modulo takes the divisor's sign (-1 mod 3 is 2, 3 mod -2 is -1), rounding sends ties upwards (-5
// to steps of 2 gives -4), and shift counts wrap at 32 (1 shifted by 33 gives 2). Min and max
// return the second operand when the comparison fails, so NaN matters only in second place. Bit
// operators truncate towards zero: -1.5 becomes -1.
const Case kCases[] = {
    {opAdd, 1.f, 2.f, 3.f},
    {opAdd, kInf, -kInf, kNaN},
    {opSub, 5.f, 3.f, 2.f},
    {opMul, kInf, 0.f, kNaN},
    {opMul, -3.f, 4.f, -12.f},
    {opIDiv, 7.f, 2.f, 3.f},
    {opIDiv, -7.f, 2.f, -4.f},
    {opIDiv, 1.f, 0.f, kInf},
    {opIDiv, 0.f, 0.f, kNaN},
    {opFDiv, 7.f, 2.f, 3.5f},
    {opFDiv, -1.f, 0.f, -kInf},
    {opFDiv, 0.f, 0.f, kNaN},
    {opMod, 5.5f, 2.f, 1.5f},
    {opMod, -1.f, 3.f, 2.f},
    {opMod, 3.f, -2.f, -1.f},
    {opMod, 5.f, 0.f, 0.f},
    {opMod, -5.f, 0.f, 0.f},
    {opMod, 7.f, 3.f, 1.f},
    {opEQ, kNaN, kNaN, 0.f},
    {opEQ, 0.f, -0.f, 1.f},
    {opNE, kNaN, kNaN, 1.f},
    {opNE, 2.f, 2.f, 0.f},
    {opLT, 1.f, 2.f, 1.f},
    {opLT, kNaN, 1.f, 0.f},
    {opGT, 2.f, 1.f, 1.f},
    {opGT, 1.f, kNaN, 0.f},
    {opLE, 1.f, 1.f, 1.f},
    {opLE, kNaN, kNaN, 0.f},
    {opGE, 1.f, 1.f, 1.f},
    {opGE, 0.f, 1.f, 0.f},
    {opMin, 1.f, 2.f, 1.f},
    {opMin, kNaN, 1.f, 1.f},
    {opMin, 1.f, kNaN, kNaN},
    {opMax, kNaN, 1.f, 1.f},
    {opMax, 1.f, kNaN, kNaN},
    {opMax, 3.f, 2.f, 3.f},
    {opBitAnd, 5.9f, 3.2f, 1.f},
    {opBitAnd, kNaN, -1.f, kIntMin},
    {opBitAnd, 3e9f, -1.f, kIntMin},
    {opBitOr, -1.5f, 2.f, -1.f},
    {opBitXor, 5.f, 3.f, 6.f},
    {opLCM, 4.f, 6.f, 12.f},
    {opLCM, -4.f, -6.f, -12.f},
    {opLCM, -4.f, 6.f, -12.f},
    {opLCM, 0.f, 5.f, 0.f},
    {opLCM, kIntMin, -1.f, kIntMin}, // the quotient that does not fit wraps
    {opLCM, kIntMin, -3.f, kIntMin},
    {opGCD, 12.f, 18.f, 6.f},
    {opGCD, -12.f, 18.f, 6.f},
    {opGCD, -12.f, -18.f, -6.f},
    {opGCD, 0.f, 7.f, 7.f},
    {opGCD, 2.9f, 6.9f, 2.f},
    {opGCD, kIntMin, kIntMin, kIntMin},
    {opGCD, kIntMin, -1.f, -1.f},
    {opGCD, kNaN, 6.f, -2.f}, // NaN converts to INT32_MIN; the remainder keeps the dividend's sign
    {opRound, 7.f, 2.f, 8.f},
    {opRound, 5.f, 2.f, 6.f},
    {opRound, -5.f, 2.f, -4.f},
    {opRound, 3.3f, 0.f, 3.3f},
    {opRoundUp, 7.f, 2.f, 8.f},
    {opRoundUp, 3.3f, 0.f, 3.3f},
    {opTrunc, -7.f, 2.f, -8.f},
    {opTrunc, 3.3f, 0.f, 3.3f},
    {opAtan2, 1.f, 0.f, 1.5707964f, 1e-6f},
    {opAtan2, 0.f, -1.f, 3.1415927f, 1e-6f},
    {opHypot, 3.f, 4.f, 5.f, 1e-6f},
    {opHypotx, 3.f, 4.f, 7.f - 3.f * kFSQRT2M1},
    {opPow, -8.f, 1.f / 3.f, -2.f, 1e-5f},
    {opPow, 0.f, -1.f, kInf},
    {opPow, 2.f, 3.f, 8.f},
    {opPow, kNaN, 2.f, kNaN},
    {opShiftLeft, 1.f, 33.f, 2.f},
    {opShiftLeft, -1.f, 31.f, kIntMin},
    {opShiftLeft, 3.f, 31.f, kIntMin}, // bits above bit 31 are lost
    {opShiftRight, -8.f, 1.f, -4.f},
    {opShiftRight, -1.f, 31.f, -1.f},
    {opUnsignedShift, 1.f, 2.f, 3.f},
    {opFill, 1.f, 2.f, 3.f},
    {opRing1, 2.f, 3.f, 8.f},
    {opRing2, 2.f, 3.f, 11.f},
    {opRing3, 2.f, 3.f, 12.f},
    {opRing4, 2.f, 3.f, -6.f},
    {opDifSqr, 3.f, 2.f, 5.f},
    {opSumSqr, 3.f, 2.f, 13.f},
    {opSqrSum, 1.f, 2.f, 9.f},
    {opSqrDif, 1.f, 3.f, 4.f},
    {opAbsDif, 1.f, 3.f, 2.f},
    {opThresh, 0.2f, 0.5f, 0.f},
    {opThresh, 0.7f, 0.5f, 0.7f},
    {opThresh, 0.7f, kNaN, 0.7f},
    {opAMClip, 2.f, -3.f, 0.f},
    {opAMClip, 2.f, 3.f, 6.f},
    {opScaleNeg, -2.f, 0.5f, -1.f, 0.f, true},
    {opScaleNeg, 2.f, 0.5f, 2.f},
    {opClip2, 5.f, 2.f, 2.f},
    {opClip2, -5.f, 2.f, -2.f},
    {opClip2, 0.f, -1.f, -1.f, 0.f, true},
    {opClip2, 5.f, -2.f, -2.f, 0.f, true},
    {opExcess, 5.f, 2.f, 3.f},
    {opExcess, -5.f, 2.f, -3.f},
    {opExcess, 1.f, 2.f, 0.f},
    {opExcess, 5.f, -2.f, 7.f, 0.f, true},
    {opFold2, 1.5f, 1.f, 0.5f},
    {opFold2, 3.5f, 1.f, -0.5f},
    {opFold2, 2.f, 0.f, 0.f},
    {opWrap2, 1.5f, 1.f, -0.5f},
    {opWrap2, -3.2f, 1.f, 0.8f, 1e-6f},
    {opWrap2, 2.f, 0.f, 0.f},
    {opFirstArg, 4.f, kNaN, 4.f},
    {49, 1.f, 2.f, 3.f},
    {-1, 1.f, 2.f, 3.f}, // stored -1 reads as 65535
};

// The same row runs in several forms, so the form name in the trace is what tells one failure from
// another.
std::string describe(const Case& c, const char* inForm)
{
    return std::string(inForm) + " index " + std::to_string(c.index) + " a=" + std::to_string(c.a)
        + " b=" + std::to_string(c.b);
}

TEST(BinaryOpFormulas, EveryPlainFormGivesTheFormula)
{
    // Audio paired with control rate is left out because those loops take short cuts that differ
    // from the formula: 5.5 mod a control 0 gives 5.5, not 0. The audio lengths above 1 are not
    // multiples of 16, which keeps them on the plain loops. The "ai" form divides by multiplying
    // with a reciprocal, so division rows need divisors such as 2 or 0; a divisor of 3 could miss
    // an exact expectation there.
    struct Form {
        const char* name;
        int rateA, rateB, unitRate, length;
    } forms[] = {
        {"one-sample (control unit)", K, K, K, 1},
        {"one-sample (audio unit, block 1)", A, A, A, 1},
        {"aa", A, A, A, 5},
        {"ai", A, I, A, 5},
        {"ia", I, A, A, 5},
        {"aa at 17", A, A, A, 17},
        {"ai at 63", A, I, A, 63},
    };
    for (const Form& f : forms) {
        for (const Case& c : kCases) {
            SCOPED_TRACE(describe(c, f.name));
            Rig rig(c.index, f.rateA, f.rateB, f.length, f.unitRate);
            rig.set(0, {c.a});
            rig.set(1, {c.b});
            rig.build();
            // This sample comes from the constructor alone and has to be checked before run()
            // overwrites it.
            EXPECT_TRUE(same(rig.outBuf[0][0], c.want, c.tol)) << "first sample " << rig.outBuf[0][0];
            rig.run();
            // Both inputs are constant, so each sample of the block must equal the expected value,
            // including those at the end of the odd lengths.
            for (float v : rig.out())
                ASSERT_TRUE(same(v, c.want, c.tol)) << v;
        }
    }
}

TEST(BinaryOpFormulas, DemandFormGivesTheFormulaOrItsOwnOrderedBounds)
{
    for (const Case& c : kCases) {
        if (std::isnan(c.a) || std::isnan(c.b))
            continue; // an end of stream, covered below
        SCOPED_TRACE(describe(c, "demand"));
        Rig rig(c.index, I, I, 1, D);
        rig.set(0, {c.a});
        rig.set(1, {c.b});
        rig.build();
        // A demand unit computes nothing while being built; its output stays 0 until something
        // pulls it.
        EXPECT_EQ(rig.outBuf[0][0], 0.f);
        rig.unit.mCalcFunc(&rig.unit, 1);
        // Rows marked as different still run here, but their values are checked against the second
        // table instead.
        if (!c.demandDiffers) {
            EXPECT_TRUE(same(rig.outBuf[0][0], c.want, c.tol)) << rig.outBuf[0][0];
        }
    }
    // Where the demand form orders its bounds first.
    const struct {
        int index;
        float a, b, want;
    } own[] = {
        {opScaleNeg, -2.f, 0.5f, 1.f},
        {opClip2, 5.f, -2.f, 2.f},
        {opClip2, 0.f, -1.f, 0.f},
        {opExcess, 5.f, -2.f, 3.f},
        {opScaleNeg, 3.f, -7.f, 3.f},
    };
    // Clipping 5 to a bound of -2 shows the difference. The plain form gives -2, while here the
    // bounds are ordered to -2 and 2, so the result is 2 and the excess is 5 - 2 = 3 instead of 7.
    for (const auto& c : own) {
        SCOPED_TRACE(c.index);
        Rig rig(c.index, I, I, 1, D);
        rig.set(0, {c.a});
        rig.set(1, {c.b});
        rig.build();
        rig.unit.mCalcFunc(&rig.unit, 1);
        EXPECT_EQ(rig.outBuf[0][0], c.want);
    }
}

// ---------------------------------------------------------------------------
// Calc selection.

TEST(BinaryOpSelection, InputRatePairsPickTheirLoopOrSilence)
{
    // The five pairs with an audio input and a loop of their own must stay first and in this
    // order. The n < 5 test and the kernel arrays below index by position.
    const struct {
        int rateA, rateB;
        UnitCalcFunc want;
    } cells[] = {
        {A, A, &sub_aa}, {A, K, &sub_ak}, {A, I, &sub_ai}, {K, A, &sub_ka}, {I, A, &sub_ia},
        {A, D, &zero_aa}, {D, A, &zero_aa}, {K, K, &zero_aa}, {K, I, &zero_aa}, {I, K, &zero_aa},
        {I, I, &zero_aa}, {D, D, &zero_aa},
    };
    // Multiples of 16 take the vector kernels of the pair, the rest the plain
    // loops; pairs without an audio input are silent either way.
    const UnitCalcFunc simd[] = {&sub_aa_simd, &sub_ak_simd, &sub_ai_simd, &sub_ka_simd, &sub_ia_simd};
    const UnitCalcFunc simd64[] = {&sub_aa_simd_64, &sub_ak_simd_64, &sub_ai_simd_64, &sub_ka_simd_64,
                                   &sub_ia_simd_64};
    // 40 and 100 are not multiples of 16 and expect the plain loops, 48 expects the general vector
    // kernels, and 64 expects the kernels made for that length.
    for (int length : {40, 100, 48, 64}) {
        for (size_t n = 0; n < std::size(cells); ++n) {
            auto cell = cells[n];
            if (n < 5 && length % 16 == 0) {
                cell.want = length == 64 ? simd64[n] : simd[n];
                // Where the processor has them, the widest twins (table
                // order aa, ak, ka, ai, ia) are chosen instead.
                const BinaryOpKernelRow* wide = length == 64 ? BinaryOpAvx512Kernels64() : BinaryOpAvx512Kernels();
                // The AVX-512 table is asked first and AVX2 only if that gives null. If both are
                // null, the expectation stays with the base vector kernel set above.
                if (!wide)
                    wide = length == 64 ? BinaryOpAvx2Kernels64() : BinaryOpAvx2Kernels();
                // Translates between two orders. The cells run aa, ak, ai, ka, ia while the table
                // runs aa, ak, ka, ai, ia, so positions 2 and 3 swap: cell 2 (ai) reads entry 3.
                if (wide)
                    cell.want = wide[opSub].pair[std::array<int, 5>{0, 1, 3, 2, 4}[n]];
            }
            SCOPED_TRACE("block " + std::to_string(length) + " rates " + std::to_string(cell.rateA) + ","
                         + std::to_string(cell.rateB));
            Rig rig(opSub, cell.rateA, cell.rateB, length);
            rig.set(0, {3.f});
            rig.set(1, {1.f});
            rig.build();
            EXPECT_EQ(rig.unit.mCalcFunc, cell.want);
            // The inputs are 3 and 1, so a subtraction would show up as 2. Silence has to hold for
            // the constructor's sample and for the whole block.
            if (cell.want == &zero_aa) {
                EXPECT_EQ(rig.outBuf[0][0], 0.f);
                rig.run();
                EXPECT_EQ(rig.out(), std::vector<float>(length, 0.f));
            }
        }
    }
}

TEST(BinaryOpSelection, IndicesWithoutAnOperatorUseThePlainAddForms)
{
    // Covers gaps inside the operator range, indices beyond it, and negative values that become
    // large when read unsigned. The lengths 64 and 48 matter: the fallback is the plain add loop
    // even where a vector kernel could serve.
    for (int index : {28, 29, 49, 300, -1, -32768}) {
        SCOPED_TRACE(index);
        const struct {
            int rateA, rateB, unitRate, length;
            UnitCalcFunc want;
        } forms[] = {
            {A, A, A, 64, &add_aa}, {K, A, A, 64, &add_ka}, {A, I, A, 48, &add_ai},
            {A, K, A, 40, &add_ak}, {K, K, K, 1, &add_1},   {I, I, D, 1, &add_d},
        };
        for (const auto& f : forms) {
            Rig rig(index, f.rateA, f.rateB, f.length, f.unitRate);
            rig.build();
            EXPECT_EQ(rig.unit.mCalcFunc, f.want);
        }
    }
}

// With an audio first input the second input's rate makes no difference to the plain loop. Two
// control inputs are still silent, as for the other operators.
TEST(BinaryOpSelection, FirstArgumentHasItsOwnForms)
{
    const struct {
        int rateA, rateB;
        UnitCalcFunc want;
    } cells[] = {
        {A, A, &firstarg_aa}, {A, K, &firstarg_aa}, {A, I, &firstarg_aa},
        {K, A, &firstarg_ka}, {I, A, &firstarg_ia}, {K, K, &zero_aa},
    };
    for (int length : {40, 64}) {
        for (auto cell : cells) {
            // Only the pair with two audio inputs moves to a vector form at 64; the other pairs
            // keep their plain loops at both lengths.
            if (length == 64 && cell.want == &firstarg_aa && cell.rateB == A)
                cell.want = &firstarg_aa_simd;
            Rig rig(opFirstArg, cell.rateA, cell.rateB, length);
            rig.set(0, {5.f, 6.f, 7.f});
            rig.set(1, {-1.f});
            rig.build();
            EXPECT_EQ(rig.unit.mCalcFunc, cell.want);
        }
    }
    // A constant control first input on every sample; an audio one unchanged.
    Rig k(opFirstArg, K, A, 8);
    // The control input does not change after build(), so there is no ramp and 5 fills the block
    // whatever the second input holds.
    k.set(0, {5.f});
    k.set(1, {9.f, -3.f});
    k.build();
    k.run();
    EXPECT_EQ(k.out(), std::vector<float>(8, 5.f));
    Rig a(opFirstArg, A, A, 4);
    a.set(0, {1.f, 2.f, 3.f, 4.f});
    a.set(1, {9.f});
    a.build();
    a.run();
    EXPECT_EQ(a.out(), (std::vector<float>{1.f, 2.f, 3.f, 4.f}));
}

TEST(BinaryOpSelection, BlockLengthOneAndDemandRate)
{
    Rig one(opMul, A, A, 1);
    one.set(0, {3.f});
    one.set(1, {4.f});
    one.build();
    // A block of one sample uses the single-sample form even though the unit and both inputs are
    // at audio rate.
    EXPECT_EQ(one.unit.mCalcFunc, &mul_1);
    EXPECT_EQ(one.outBuf[0][0], 12.f);

    Rig demand(opMul, A, K, 64, D);
    demand.set(0, {3.f});
    demand.set(1, {4.f});
    demand.build();
    // The unit's own demand rate decides here, before the input rates or the requested length are
    // considered.
    EXPECT_EQ(demand.unit.mCalcFunc, &mul_d);
    EXPECT_EQ(demand.outBuf[0][0], 0.f);
}

TEST(BinaryOpSelection, ConstructorLeavesTheFirstSampleAndRemembersInputs)
{
    Rig rig(opSub, K, A, 64);
    rig.set(0, {3.f});
    rig.set(1, {2.f, 5.f});
    rig.build();
    // 3 - 2 = 1, using the first sample of the audio block. The remembered values are where the
    // first control ramp starts, so an unchanged input does not ramp up from zero.
    EXPECT_EQ(rig.outBuf[0][0], 1.f);
    EXPECT_EQ(rig.unit.mPrevA, 3.f);
    EXPECT_EQ(rig.unit.mPrevB, 2.f);
}

TEST(BinaryOpSelection, TooFewWiresTakeTheFailurePath)
{
    for (auto [inputs, outputs] : {std::pair{1u, 1u}, std::pair{0u, 1u}, std::pair{2u, 0u}}) {
        Rig rig(opAdd, A, A, 16);
        rig.set(0, {7.f});
        // A non-zero marker, so the 0 expected below can only come from the failure path writing
        // it.
        rig.buf[2][0] = 9.f;
        rig.unit.mNumInputs = inputs;
        rig.unit.mNumOutputs = outputs;
        rig.build();
        EXPECT_NE(rig.unit.mCalcFunc, nullptr);
        EXPECT_NE(rig.unit.mDone, 0);
        // With no outputs there is no promise about the buffer, so it is only inspected when an
        // output exists.
        if (outputs) {
            EXPECT_EQ(rig.outBuf[0][0], 0.f);
        }
        // The failed unit must still have a calc function that can be called for a block.
        rig.run();
    }
}

TEST(BinaryOpSelection, RegisteredKindRunsInASynth)
{
    using namespace unit_harness;
    // In the second block the audio input holds its last value, 4, while the control ramps from 10
    // to 20 in steps of 2.5. The sums are 4 + 10, 4 + 12.5, 4 + 15 and 4 + 17.5.
    auto r = run("BinaryOpUGen", {audio({1.f, 2.f, 3.f, 4.f}), control({10.f, 20.f})},
                 {.blockSize = 4, .blocks = 2, .specialIndex = opAdd});
    ASSERT_TRUE(r.built);
    EXPECT_EQ(r.first, std::vector<float>{11.f});
    EXPECT_EQ(r.out[0], (std::vector<float>{11.f, 12.f, 13.f, 14.f, 14.f, 16.5f, 19.f, 21.5f}));

    auto one = run("BinaryOpUGen", {audio(6.f), audio(4.f)}, {.blockSize = 1, .blocks = 2, .specialIndex = opMod});
    ASSERT_TRUE(one.built);
    EXPECT_EQ(one.out[0], (std::vector<float>{2.f, 2.f}));
}

// ---------------------------------------------------------------------------
// Control-rate inputs: ramps, remembered values and short cuts.

TEST(BinaryOpLoops, ChangedControlInputRampsAndIsThenHeld)
{
    Rig rig(opAdd, A, K, 4);
    rig.set(0, {0.f});
    rig.set(1, {0.f});
    rig.build();
    // The change has to come after build(); set earlier, 1 would already be the remembered value
    // and no ramp would follow.
    rig.set(1, {1.f});
    rig.run();
    // The step is (1 - 0) / 4 = 0.25 and each sample is written before the step is added. The
    // block therefore starts at the old value, and 1 is reached only as the value remembered for
    // the next block.
    EXPECT_EQ(rig.out(), (std::vector<float>{0.f, 0.25f, 0.5f, 0.75f}));
    EXPECT_EQ(rig.unit.mPrevB, 1.f);
    rig.run();
    EXPECT_EQ(rig.out(), std::vector<float>(4, 1.f));

    // The first input ramps the same way, for the first-argument operator too.
    for (int index : {opSub, opFirstArg}) {
        Rig ka(index, K, A, 4);
        ka.set(0, {2.f});
        ka.set(1, {0.f});
        ka.build();
        // The step is (4 - 2) / 4 = 0.5. The audio input is 0, so the output shows the ramp itself
        // under both operators.
        ka.set(0, {4.f});
        ka.run();
        EXPECT_EQ(ka.out(), (std::vector<float>{2.f, 2.5f, 3.f, 3.5f}));
        EXPECT_EQ(ka.unit.mPrevA, 4.f);
    }
}

TEST(BinaryOpLoops, RampKeepsItsAccumulatedRoundingAsTheRememberedValue)
{
    // Ten steps of float(0.1) overshoot 1; that value, not the input, is kept
    // and the next block ramps from it back towards the input.
    Rig rig(opAdd, A, K, 10);
    rig.set(0, {0.f});
    rig.set(1, {0.f});
    rig.build();
    rig.set(1, {1.f});
    rig.run();
    // Computed in double and then narrowed, because the expected values must repeat the loop's
    // rounding bit for bit.
    const float factor = static_cast<float>(1.0 / 10.0);
    float x = 0.f;
    // Repeated addition is essential here: i * factor would round differently and miss the
    // accumulated error under test.
    for (int i = 0; i < 10; ++i)
        x += 1.f * factor;
    // Guards the test itself. If the sum landed exactly on 1, keeping the ramp's end and keeping
    // the input could not be told apart.
    ASSERT_NE(x, 1.f);
    EXPECT_EQ(rig.unit.mPrevB, x);
    rig.run();
    const float back = (1.f - x) * factor;
    std::vector<float> want;
    // The value is stored before the step is added, as in the unit. After ten rounds x has moved
    // one step past the last sample and is the value expected in mPrevB.
    for (int i = 0; i < 10; ++i, x += back)
        want.push_back(x);
    EXPECT_EQ(rig.out(), want);
    EXPECT_EQ(rig.unit.mPrevB, x);
}

TEST(BinaryOpLoops, NaNReachingARememberedValueStays)
{
    Rig rig(opAdd, A, K, 4);
    rig.set(0, {1.f});
    rig.set(1, {0.f});
    rig.build();
    rig.set(1, {kNaN});
    rig.run();
    rig.set(1, {2.f});
    // The next step is computed from the remembered value, (2 - NaN) / 4, which is NaN again. A
    // valid input therefore cannot bring the ramp back, however many blocks follow.
    for (int block = 0; block < 3; ++block) {
        rig.run();
        for (float v : rig.out())
            EXPECT_TRUE(std::isnan(v));
    }
}

TEST(BinaryOpLoops, IntegerOperatorsConvertTheRampOnEverySample)
{
    Rig rig(opBitAnd, A, K, 4);
    // -1 has every bit set, so the AND returns the other operand's integer value. The ramp from 0
    // to 8 becomes 0, 2, 4, 6; converting it once per block would give one constant instead.
    rig.set(0, {-1.f});
    rig.set(1, {0.f});
    rig.build();
    rig.set(1, {8.f});
    rig.run();
    EXPECT_EQ(rig.out(), (std::vector<float>{0.f, 2.f, 4.f, 6.f}));
}

TEST(BinaryOpLoops, ConstantInputShortCuts)
{
    // Several rows differ on purpose from the formula table. A control 0 times infinity gives 0
    // rather than NaN, 3 divided by a control 0 gives 0 rather than infinity, and modulo or
    // rounding by a control 0 passes the audio through.
    const struct {
        int index;
        bool controlFirst; // the constant is input 0 (ka), else input 1 (ak)
        float x;
        float audio;
        float want;
    } cases[] = {
        {opAdd, false, 0.f, kInf, kInf},
        {opSub, true, 0.f, 2.f, -2.f},
        {opMul, true, 0.f, kInf, 0.f},
        {opMul, false, 1.f, kNaN, kNaN},
        {opFDiv, false, 0.f, 3.f, 0.f},
        {opFDiv, false, 1.f, 3.f, 3.f},
        {opFDiv, true, 0.f, 0.f, 0.f},
        {opIDiv, true, 0.f, 0.f, 0.f},
        {opMod, false, 0.f, 5.5f, 5.5f},
        {opMod, true, 0.f, 3.f, 0.f},
        {opRing1, false, 1.f, 3.f, 6.f},
        {opRing1, true, 0.f, kInf, 0.f},
        {opRing2, true, 0.f, 3.f, 3.f},
        {opRing3, false, 1.f, 3.f, 9.f},
        {opRing3, true, 1.f, 3.f, 3.f},
        {opRing4, false, 1.f, 3.f, 6.f},
        {opRing4, true, 1.f, 3.f, -6.f},
        {opRing4, false, 0.f, kInf, 0.f},
        {opAMClip, false, 2.f, 3.f, 6.f},
        {opAMClip, false, -2.f, kInf, 0.f},
        {opRound, false, 0.f, 3.3f, 3.3f},
        {opTrunc, false, 0.f, -3.3f, -3.3f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("index " + std::to_string(c.index) + (c.controlFirst ? " ka" : " ak"));
        Rig rig(c.index, c.controlFirst ? K : A, c.controlFirst ? A : K, 8);
        rig.set(c.controlFirst ? 1 : 0, {c.audio});
        // Set before build() and left alone, so the input equals its remembered value during
        // run(). That is the condition for the short cuts.
        rig.set(c.controlFirst ? 0 : 1, {c.x});
        rig.build();
        rig.run();
        for (float v : rig.out())
            ASSERT_TRUE(same(v, c.want)) << v;
    }
    // The same zero divisor or modulus at other rates follows the formula.
    Rig modaa(opMod, A, A, 4);
    // With an audio-rate modulus of 0 the result is 0, while the table above expects 5.5 from the
    // same numbers at control rate.
    modaa.set(0, {5.5f});
    modaa.set(1, {0.f});
    modaa.build();
    modaa.run();
    EXPECT_EQ(modaa.out(), std::vector<float>(4, 0.f));
    Rig divai(opFDiv, A, I, 4);
    // A scalar-rate zero follows ordinary division: 3, -1, 0 and 2 give infinity, minus infinity,
    // NaN and infinity. The control-rate zero in the table gives 0.
    divai.set(0, {3.f, -1.f, 0.f, 2.f});
    divai.set(1, {0.f});
    divai.build();
    divai.run();
    const std::vector<float> got = divai.out();
    EXPECT_EQ(got[0], kInf);
    EXPECT_EQ(got[1], -kInf);
    EXPECT_TRUE(std::isnan(got[2]));
    EXPECT_EQ(got[3], kInf);
}

TEST(BinaryOpLoops, ConstantDivisorMultipliesByItsReciprocal)
{
    // 1/3 rounded once, then a product: not always the quotient itself.
    const float r = 1.f / 3.f;
    // Searches for the first whole number whose product with the rounded 1/3 differs from its true
    // quotient. Without such a value the two ways of dividing look the same.
    float a = 0.f;
    for (float v = 1.f; v < 1000.f; v += 1.f)
        if (v * r != v / 3.f) {
            a = v;
            break;
        }
    ASSERT_NE(a, 0.f);
    // Both a held control and a scalar divisor must give the product, bit for bit.
    for (int rateB : {K, I}) {
        Rig rig(opFDiv, A, rateB, 4);
        rig.set(0, {a});
        rig.set(1, {3.f});
        rig.build();
        rig.run();
        EXPECT_EQ(rig.out(), std::vector<float>(4, a * r));
    }
    Rig aa(opFDiv, A, A, 4);
    aa.set(0, {a});
    aa.set(1, {3.f});
    aa.build();
    aa.run();
    // An audio-rate divisor can change on each sample, so this form really divides and returns the
    // other of the two results.
    EXPECT_EQ(aa.out(), std::vector<float>(4, a / 3.f));
}

TEST(BinaryOpLoops, IntegerDivisionByAnUnchangedControl)
{
    Rig rig(opIDiv, A, K, 4);
    rig.set(0, {7.f, -7.f, 8.f, 9.f});
    rig.set(1, {2.f});
    rig.build();
    rig.run();
    // The quotients 3.5, -3.5, 4 and 4.5 are floored, so -7 gives -4 and not -3.
    EXPECT_EQ(rig.out(), (std::vector<float>{3.f, -4.f, 4.f, 4.f}));
}

TEST(BinaryOpLoops, OutputSharingAnInputBuffer)
{
    Rig add(opAdd, A, K, 4);
    add.set(0, {1.f, 2.f, 3.f, 4.f});
    // Adding a constant 0 with a shared buffer must leave the samples as they were. The
    // constructor's write is harmless too, as 1 + 0 puts back the same first sample.
    add.set(1, {0.f});
    add.shareOutputWith(0);
    add.build();
    add.run();
    EXPECT_EQ(add.out(), (std::vector<float>{1.f, 2.f, 3.f, 4.f}));

    Rig first(opFirstArg, A, A, 4);
    // Copying a block onto itself must not change it.
    first.set(0, {1.f, 2.f, 3.f, 4.f});
    first.shareOutputWith(0);
    first.build();
    first.run();
    EXPECT_EQ(first.out(), (std::vector<float>{1.f, 2.f, 3.f, 4.f}));

    // Sample i of both inputs is read before sample i is written.
    Rig sub(opSub, A, A, 4);
    sub.set(0, {1.f, 2.f, 3.f, 4.f});
    sub.set(1, {10.f, 20.f, 30.f, 40.f});
    sub.shareOutputWith(1);
    sub.build();
    // The constructor stored 1 - 10 = -9 over the first sample of input 1. Without this refill the
    // first result would be 1 - (-9) = 10.
    sub.set(1, {10.f, 20.f, 30.f, 40.f}); // upstream refills its block; the constructor wrote into it
    sub.run();
    EXPECT_EQ(sub.out(), (std::vector<float>{-9.f, -18.f, -27.f, -36.f}));
}

// ---------------------------------------------------------------------------
// Random operators.

TEST(BinaryOpRandom, OneDrawPerSampleWrittenBackToTheSynthGenerator)
{
    for (int index : {opRandRange, opExpRandRange}) {
        for (auto [rateA, rateB] : {std::pair{A, A}, std::pair{A, K}, std::pair{K, A}, std::pair{I, A}}) {
            Rig rig(index, rateA, rateB, 40);
            rig.set(0, {1.f});
            rig.set(1, {100.f});
            // The copy has to be taken before build(), because the constructor also draws. From
            // here it is stepped once for each draw the unit should make.
            RGen expected = rig.rgen;
            rig.build(); // the first sample is one draw
            expected.trand();
            EXPECT_EQ(rig.rgen.s1, expected.s1);
            rig.run();
            for (int i = 0; i < 40; ++i)
                expected.trand();
            // Comparing all three state words proves the number of draws and also that a loop
            // working on a local copy stored its state back into the graph's generator.
            EXPECT_EQ(rig.rgen.s1, expected.s1);
            EXPECT_EQ(rig.rgen.s2, expected.s2);
            EXPECT_EQ(rig.rgen.s3, expected.s3);
        }
    }
}

TEST(BinaryOpRandom, RangesHoldWhicheverBoundComesFirst)
{
    // Runs the same range with the bounds in both orders. The lower bound is included and the
    // upper one excluded, so 3 must not appear either way.
    for (auto [a, b] : {std::pair{3.f, 1.f}, std::pair{1.f, 3.f}}) {
        Rig rig(opRandRange, A, A, 128);
        rig.set(0, {a});
        rig.set(1, {b});
        rig.build();
        rig.run();
        for (float v : rig.out()) {
            EXPECT_GE(v, 1.f);
            EXPECT_LT(v, 3.f);
        }
    }
}

TEST(BinaryOpRandom, ExponentialRangeIsLogUniformInEveryBlockClass)
{
    // One length for each selection class: 32 is a multiple of 16, 64 has kernels of its own, and
    // 40 falls to the plain loops.
    for (int length : {32, 64, 40}) {
        SCOPED_TRACE(length);
        Rig rig(opExpRandRange, I, A, length);
        rig.set(0, {1.f});
        rig.set(1, {100.f});
        rig.build();
        double sum = 0.0;
        int count = 0, low = 0;
        // Gives 4096 samples for lengths 32 and 64, and 102 * 40 = 4080 for length 40.
        for (int block = 0; block < 4096 / length; ++block) {
            rig.run();
            for (float v : rig.out()) {
                ASSERT_GE(v, 1.f);
                ASSERT_LT(v, 100.f);
                // Samples from 1 up to 100 have a base-10 logarithm from 0 up to 2. If that is
                // uniform the mean is 1 and half the samples lie below 10; a linear spread would
                // put only about 9 percent there.
                const double l = std::log10(static_cast<double>(v));
                sum += l;
                low += l < 1.0;
                ++count;
            }
        }
        EXPECT_NEAR(sum / count, 1.0, 0.05);          // a log-uniform mean in decades
        EXPECT_NEAR(double(low) / count, 0.5, 0.05); // half below 10, not most of them
    }
}

// ---------------------------------------------------------------------------
// Demand protocol.

// An upstream unit that yields a fixed sequence on pulls and logs its calls.
struct Source : Unit {
    // Borrowed from the rig by attach(), so the rig has to outlive any pull on this source.
    Wire* wire = nullptr;
    std::vector<float> values;
    size_t next = 0;
    std::vector<std::string>* log = nullptr;
    std::string name;

    // Follows the demand convention: 0 rewinds to the first value, anything else delivers the next
    // one. After the last value it yields NaN, the end-of-stream mark, until it is reset.
    static void calc(Unit* inUnit, int n)
    {
        Source* s = static_cast<Source*>(inUnit);
        // Logged ahead of the reset check, so resets and pulls appear in the log in the order they
        // arrived.
        if (s->log)
            s->log->push_back(s->name + (n == 0 ? " reset" : " pull " + std::to_string(n)));
        if (n == 0) {
            s->next = 0;
            return;
        }
        // Writing the scalar is enough for a demand wire, because the rig pointed that wire's
        // buffer at it.
        s->wire->mScalarValue = s->next < s->values.size() ? s->values[s->next] : kNaN;
        ++s->next;
    }

    void attach(Rig& inRig, int inIndex, int inRate = D)
    {
        mCalcRate = static_cast<int16>(inRate);
        mCalcFunc = &Source::calc;
        // Demand rigs have a length of 1, so the source normally claims the full 128-sample
        // buffer. A test that needs a shorter producer block sets mBufLength after attaching.
        mBufLength = inRig.length() > 1 ? inRig.length() : Rig::kMax;
        wire = &inRig.wire[inIndex];
        wire->mFromUnit = this;
    }
};

TEST(BinaryOpDemand, PullsUpstreamAndPassesTheEndOfStream)
{
    Rig rig(opAdd, D, I, 1, D);
    rig.set(1, {10.f});
    Source src{};
    src.values = {1.f, 2.f};
    src.attach(rig, 0);
    rig.build();
    EXPECT_EQ(rig.outBuf[0][0], 0.f);
    std::vector<float> got;
    // Pulls give 1 + 10, 2 + 10 and then the end of the stream, since the source holds two values.
    // The output is copied after each pull because the next one overwrites it.
    for (int pull = 1; pull <= 3; ++pull) {
        rig.unit.mCalcFunc(&rig.unit, pull);
        got.push_back(rig.outBuf[0][0]);
    }
    EXPECT_EQ(got[0], 11.f);
    EXPECT_EQ(got[1], 12.f);
    // Compared as bits because NaN equals nothing, and to pin the exact quiet NaN that is passed
    // on.
    EXPECT_EQ(std::bit_cast<uint32_t>(got[2]), 0x7FC00000u);
}

TEST(BinaryOpDemand, BothInputsArePulledAndResetInOrder)
{
    std::vector<std::string> log;
    Rig rig(opFirstArg, D, D, 1, D);
    Source a{}, b{};
    // Input 0 has one value more than input 1, so the second pull ends the stream through the
    // input whose value the first-argument operator otherwise ignores.
    a.values = {4.f, 5.f};
    b.values = {-1.f};
    a.name = "a";
    b.name = "b";
    a.log = b.log = &log;
    a.attach(rig, 0);
    b.attach(rig, 1);
    rig.build();
    // Building the unit must not consume a value from upstream.
    EXPECT_TRUE(log.empty());
    // The number 3 has to reach both sources unchanged, with input 0 pulled before input 1, as the
    // log shows.
    rig.unit.mCalcFunc(&rig.unit, 3);
    EXPECT_EQ(rig.outBuf[0][0], 4.f);
    rig.unit.mCalcFunc(&rig.unit, 4);
    EXPECT_TRUE(std::isnan(rig.outBuf[0][0])); // input 1 ended
    rig.unit.mCalcFunc(&rig.unit, 0);
    EXPECT_TRUE(std::isnan(rig.outBuf[0][0])); // a reset writes nothing
    EXPECT_EQ(log, (std::vector<std::string>{"a pull 3", "b pull 3", "a pull 4", "b pull 4", "a reset", "b reset"}));

    // With constants a reset does nothing and the last value stays.
    Rig consts(opMul, I, K, 1, D);
    consts.set(0, {3.f});
    consts.set(1, {4.f});
    consts.build();
    consts.unit.mCalcFunc(&consts.unit, 1);
    // No input here has an upstream unit to reset, so 3 * 4 = 12 must survive the call.
    consts.unit.mCalcFunc(&consts.unit, 0);
    EXPECT_EQ(consts.outBuf[0][0], 12.f);
}

TEST(BinaryOpDemand, AudioInputGivesTheSampleAtTheConsumersPosition)
{
    Rig rig(opSub, A, K, 1, D);
    // Fills samples beyond the 8-sample block as well, so a read outside it would give a
    // recognisable wrong value.
    for (int s = 0; s < Rig::kMax; ++s)
        rig.buf[0][s] = static_cast<float>(s * 10);
    rig.set(1, {1.f});
    Source audioSrc{};
    audioSrc.attach(rig, 0, A);
    // Replaces the 128 that attach() chose, which sets the block end tested by the last pull.
    audioSrc.mBufLength = 8;
    rig.build();
    rig.unit.mCalcFunc(&rig.unit, 5);
    // Position 5 counts from 1 and so reads sample 4: 40 - 1 = 39.
    EXPECT_EQ(rig.outBuf[0][0], 39.f);
    rig.set(1, {2.f});
    rig.unit.mCalcFunc(&rig.unit, 1);
    // The control input is read at its current value with no ramp, so sample 0 gives 0 - 2 = -2.
    EXPECT_EQ(rig.outBuf[0][0], -2.f);
    // A position past the producer's block stays inside it.
    rig.unit.mCalcFunc(&rig.unit, 500);
    // Position 500 is held to the last sample of the producer's block, index 7, giving 70 - 2 =
    // 68.
    EXPECT_EQ(rig.outBuf[0][0], 68.f);
}

TEST(BinaryOpDemand, RandomRangeDrawsNothingAtTheEndOfStream)
{
    for (auto [a, b] : {std::pair{kNaN, 2.f}, std::pair{1.f, kNaN}}) {
        Rig rig(opRandRange, I, I, 1, D);
        rig.set(0, {a});
        rig.set(1, {b});
        rig.build();
        // Taken after build(), so that only the pull is measured. A NaN in either bound must leave
        // the generator untouched.
        const RGen before = rig.rgen;
        rig.unit.mCalcFunc(&rig.unit, 1);
        EXPECT_TRUE(std::isnan(rig.outBuf[0][0]));
        EXPECT_EQ(rig.rgen.s1, before.s1);
        EXPECT_EQ(rig.rgen.s2, before.s2);
        EXPECT_EQ(rig.rgen.s3, before.s3);
    }
    Rig rig(opRandRange, I, I, 1, D);
    rig.set(0, {1.f});
    rig.set(1, {3.f});
    rig.build();
    RGen expected = rig.rgen;
    rig.unit.mCalcFunc(&rig.unit, 1);
    const float r = expected.frand();
    // One draw r is scaled by the width 3 - 1 = 2 and added to the lower bound. Equality is exact,
    // so the expected side must use the same float arithmetic.
    EXPECT_EQ(rig.outBuf[0][0], 1.f + r * 2.f);
    EXPECT_EQ(rig.rgen.s1, expected.s1);
}

} // namespace

} // namespace binary_op_test
