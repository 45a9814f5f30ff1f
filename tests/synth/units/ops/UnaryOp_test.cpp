// "UnaryOpUGen": operator values in every calc form, the choice of form by
// index, rate and block length, the random operators' use of the generator,
// the demand forms' pulls and resets, and in-place running.

#include "QX_Graph.h"
#include "QX_RGen.h"
#include "synth/common/QX_Str.h"
#include "QX_Unit.h"
#include "synth/server/QX_UnitDef.h"
#include "QX_Wire.h"
#include "QX_World.h"

#include "UnitHarness.h"
#include "SynthFloats.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

// The family's calc functions, to see which one a unit was given.
using UnaryOpUGen = Unit;
// These stand at global scope because the same declarations inside the test namespace would name
// different functions and fail to link. The form-choice test takes their addresses and compares
// them; it calls none of them by name.
void invert_a(UnaryOpUGen*, int);
void invert_1(UnaryOpUGen*, int);
void invert_d(UnaryOpUGen*, int);
void invert_simd(UnaryOpUGen*, int);
void invert_simd_64(UnaryOpUGen*, int);
void exp_a(UnaryOpUGen*, int);
void exp_simd(UnaryOpUGen*, int);
void rand_a(UnaryOpUGen*, int);
void thru_a(UnaryOpUGen*, int);
void thru_simd(UnaryOpUGen*, int);
void thru_simd_64(UnaryOpUGen*, int);
void thru_d(UnaryOpUGen*, int);
void zero_a(UnaryOpUGen*, int);
void zero_d(UnaryOpUGen*, int);

namespace unary_op_test {

namespace {

using namespace unit_harness;

using synth_floats::kNaN;
using synth_floats::kInf;

// The enumerators index the names array in formName, so a new form needs a name at the same
// position, or a failure trace would show the wrong text or read past the array.
enum Form { kBlockLoop, kOneSample, kVector64, kVector16, kDemand };
const char* formName(Form f)
{
    static const char* names[] = {"block loop", "one-sample", "vector 64", "vector 16", "demand"};
    return names[f];
}

// Runs the operator on a constant input x in one form and returns one output
// sample of the first block (sample 5 of a block, so not the constructor's).
float runForm(int op, Form form, float x)
{
    // The form can't be requested directly: the unit's constructor picks it from rate and block
    // length, so each case sets up conditions that lead to it. 40 isn't a multiple of 16 and falls
    // back to the plain loop, 32 is two groups of 16, and 64 has its own unrolled version for some
    // operators.
    Options o;
    o.specialIndex = op;
    std::vector<In> inputs;
    switch (form) {
    case kBlockLoop: o.blockSize = 40; inputs = {audio(x)}; break;
    case kVector64: o.blockSize = 64; inputs = {audio(x)}; break;
    case kVector16: o.blockSize = 32; inputs = {audio(x)}; break;
    case kOneSample: o.rate = calc_BufRate; inputs = {control(x)}; break;
    case kDemand: o.rate = calc_DemandRate; inputs = {scalar(x)}; break;
    }
    UnitRig rig("UnaryOpUGen", inputs, o);
    // gtest's ASSERT macros return without a value, which a function returning float can't do. The
    // failure is recorded here instead, and the caller gets a number that no table row expects.
    EXPECT_TRUE(rig.built());
    if (!rig.built())
        return -12345.f;
    // A demand unit is driven by calling its function with a pull count rather than by running a
    // block. The count 1 asks for the first position, and the result lands in sample 0.
    if (form == kDemand) {
        (rig.unit()->mCalcFunc)(rig.unit(), 1);
        return rig.out(0)[0];
    }
    rig.step();
    // The one-sample form has no sample 5, so it falls back to sample 0, which the step has
    // rewritten since the constructor ran.
    return rig.out(0)[rig.length() > 5 ? 5 : 0];
}

// Same value, with NaN equal to NaN and the sign of zero counted; within a
// few units in the last place when not exact.
::testing::AssertionResult matches(float got, float want, bool exact)
{
    // NaN has to be handled first, because a comparison with NaN is false and the later checks
    // would reject even a correct result.
    if (std::isnan(want))
        return std::isnan(got) ? ::testing::AssertionSuccess()
                               : ::testing::AssertionFailure() << "got " << got << ", want NaN";
    // Infinity and zero are compared by bits even in inexact rows. A relative tolerance is useless
    // there: inf - inf is NaN, and a tolerance scaled by zero is zero. Comparing with == would
    // also let -0 pass for 0, whose bit patterns are 0x80000000 and 0x00000000.
    if (exact || std::isinf(want) || want == 0.f) {
        if (std::bit_cast<uint32_t>(got) == std::bit_cast<uint32_t>(want))
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "got " << got << " (0x" << std::hex << std::bit_cast<uint32_t>(got)
                                             << "), want " << want << " (0x" << std::bit_cast<uint32_t>(want) << ")";
    }
    // The tolerance scales with the expected value. For 440 it is 4 * 440 * 1.19e-7, about
    // 0.00021, while neighbouring floats there lie about 0.00003 apart, so roughly six steps
    // either way pass. A NaN result fails, since its comparison is false.
    const float tolerance = 4.f * std::fabs(want) * std::numeric_limits<float>::epsilon();
    if (std::fabs(got - want) <= tolerance)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "got " << got << ", want about " << want;
}

// The numbers are the special index handed to the unit, so they must agree with the unit's own
// numbering. The gaps 2, 3, 6, 7 and 45 and the values outside 0 to 53 are used as bare numbers in
// the tests, to check indices without an operator.
enum Ops {
    opNeg = 0, opNot = 1, opBitNot = 4, opAbs = 5, opCeil = 8, opFloor = 9, opFrac = 10, opSign = 11,
    opSquared = 12, opCubed = 13, opSqrt = 14, opExp = 15, opRecip = 16, opMIDICPS = 17, opCPSMIDI = 18,
    opMIDIRatio = 19, opRatioMIDI = 20, opDbAmp = 21, opAmpDb = 22, opOctCPS = 23, opCPSOct = 24, opLog = 25,
    opLog2 = 26, opLog10 = 27, opSin = 28, opCos = 29, opTan = 30, opArcSin = 31, opArcCos = 32, opArcTan = 33,
    opSinH = 34, opCosH = 35, opTanH = 36, opRand = 37, opRand2 = 38, opLinRand = 39, opBiLinRand = 40,
    opSum3Rand = 41, opDistort = 42, opSoftClip = 43, opCoin = 44, opSilence = 46, opThru = 47,
    opRectWindow = 48, opHanWindow = 49, opWelchWindow = 50, opTriWindow = 51, opRamp = 52, opSCurve = 53
};

// One row of the value table. Rows are filled by position, so a row that sets exact to false
// without a separate vector result writes {} in the vector place.
struct ValueCase {
    int op;
    float x;
    float y;                     // block loop, one-sample and demand forms
    // Optional rather than a marker value such as NaN, because NaN is itself a wanted vector
    // result: log10 of -100 is 2 in the scalar forms and NaN in the vector ones.
    std::optional<float> vector = std::nullopt; // the vector forms, where they differ
    bool exact = true;
};

const ValueCase kValueCases[] = {
    {opNeg, 2.f, -2.f},
    {opNeg, 0.f, -0.f, 0.f},
    {opNeg, -0.f, 0.f, 0.f},
    {opNot, 1.f, 0.f},
    {opNot, 0.f, 1.f},
    {opNot, -1.f, 1.f},
    {opNot, kNaN, 1.f},
    {opBitNot, 2.7f, -3.f},
    {opBitNot, -2.7f, 1.f},
    {opBitNot, 0.f, -1.f},
    {opBitNot, kNaN, 2147483648.f},
    {opBitNot, 3e9f, 2147483648.f},
    {opBitNot, -3e9f, 2147483648.f},
    {opAbs, -3.f, 3.f},
    {opAbs, -0.f, 0.f},
    {opCeil, 1.2f, 2.f},
    {opCeil, -1.2f, -1.f},
    {opFloor, 1.8f, 1.f},
    {opFloor, -1.2f, -2.f},
    {opFrac, -0.25f, 0.75f},
    {opFrac, 2.5f, 0.5f},
    {opSign, -3.f, -1.f},
    {opSign, 3.f, 1.f},
    {opSign, -0.f, 0.f},
    {opSign, kNaN, 0.f, -1.f},
    {opSquared, -3.f, 9.f},
    {opSquared, 1e20f, kInf},
    {opCubed, -2.f, -8.f},
    {opCubed, 1.1f, (1.1f * 1.1f) * 1.1f},
    {opSqrt, -4.f, -2.f},
    {opSqrt, 9.f, 3.f},
    {opSqrt, kNaN, kNaN},
    {opExp, 0.f, 1.f},
    {opExp, 1.f, 2.7182817f, {}, false},
    {opRecip, 0.f, kInf},
    {opRecip, -0.f, -kInf},
    {opRecip, 4.f, 0.25f},
    {opMIDICPS, 69.f, 440.f, {}, false},
    {opMIDICPS, 81.f, 880.f, {}, false},
    {opCPSMIDI, 440.f, 69.f, {}, false},
    {opCPSMIDI, -440.f, kNaN, 69.f, false},
    {opCPSMIDI, 0.f, -kInf},
    {opMIDIRatio, 12.f, 2.f, {}, false},
    {opRatioMIDI, 2.f, 12.f, {}, false},
    {opDbAmp, -20.f, 0.1f, {}, false},
    {opAmpDb, 0.1f, -20.f, {}, false},
    {opAmpDb, -0.1f, kNaN, -20.f, false},
    {opOctCPS, 4.75f, 440.f, {}, false},
    {opCPSOct, 440.f, 4.75f, {}, false},
    {opCPSOct, -440.f, kNaN, 4.75f, false},
    {opLog, 0.f, -kInf},
    {opLog, -1.f, kNaN},
    {opLog2, 8.f, 3.f, {}, false},
    {opLog10, -100.f, 2.f, kNaN, false},
    {opLog10, 1000.f, 3.f, {}, false},
    {opSin, 0.f, 0.f},
    {opCos, 0.f, 1.f},
    {opTan, 0.f, 0.f},
    {opArcSin, 2.f, kNaN},
    {opArcCos, 1.f, 0.f},
    {opArcTan, 1e30f, 1.5707964f, {}, false},
    {opSinH, 0.f, 0.f},
    {opCosH, 0.f, 1.f},
    {opTanH, 1e30f, 1.f},
    {opDistort, 1.f, 0.5f},
    {opDistort, -3.f, -0.75f},
    {opSoftClip, 0.5f, 0.5f},
    {opSoftClip, 1.f, 0.75f},
    {opSoftClip, -2.f, -0.875f},
    {opSilence, 5.f, 0.f},
    {opThru, 5.f, 5.f},
    {opRectWindow, 0.f, 1.f},
    {opRectWindow, 1.f, 1.f},
    {opRectWindow, -0.1f, 0.f},
    {opRectWindow, 1.1f, 0.f},
    {opRectWindow, kNaN, 1.f},
    {opHanWindow, 0.5f, 1.f},
    {opHanWindow, 0.f, 0.f},
    {opHanWindow, -0.1f, 0.f},
    {opHanWindow, 1.1f, 0.f},
    {opWelchWindow, 0.5f, 1.f},
    {opWelchWindow, 0.f, 0.f},
    {opWelchWindow, 1.1f, 0.f},
    {opTriWindow, 0.25f, 0.5f},
    {opTriWindow, 0.5f, 1.f},
    {opTriWindow, 1.f, 0.f},
    {opTriWindow, -0.1f, 0.f},
    {opRamp, 1.5f, 1.f},
    {opRamp, -0.5f, 0.f},
    {opRamp, 0.3f, 0.3f},
    {opSCurve, 0.25f, 0.15625f},
    {opSCurve, 0.5f, 0.5f},
    {opSCurve, 2.f, 1.f},
    // Indices without an operator copy, negative ones included.
    {2, -7.5f, -7.5f},
    {3, -7.5f, -7.5f},
    {6, -7.5f, -7.5f},
    {7, -7.5f, -7.5f},
    {45, -7.5f, -7.5f},
    {54, -7.5f, -7.5f},
    {300, -7.5f, -7.5f},
    {-1, -7.5f, -7.5f},
};

TEST(UnaryOpValues, EveryFormGivesTheOperatorsValue)
{
    for (const ValueCase& c : kValueCases) {
        for (Form form : {kBlockLoop, kOneSample, kVector64, kVector16, kDemand}) {
            SCOPED_TRACE(::testing::Message() << "op " << c.op << " x=" << c.x << " " << formName(form));
            float want = c.y;
            // An override applies to both vector forms; the three scalar forms keep y. For the
            // sign of NaN that means -1 from the vectors and 0 from the block loop and one-sample
            // forms.
            if ((form == kVector64 || form == kVector16) && c.vector)
                want = *c.vector;
            // This comes after the vector choice and replaces the table's value. Not of NaN, for
            // example, is 1 in a block but must stay NaN in a demand chain, or the puller would
            // never see the end.
            if (form == kDemand && std::isnan(c.x))
                want = kNaN; // the end of a stream passes on through every operator
            EXPECT_TRUE(matches(runForm(c.op, form, c.x), want, c.exact));
        }
    }
}

TEST(UnaryOpValues, DemandFormsPassOnTheCanonicalNaN)
{
    // A quiet NaN with the sign bit and some payload bits set. Forwarding it unchanged, or just
    // clearing its sign as an absolute value would, gives bits other than 0x7FC00000, a difference
    // that isnan can't show. Silence is in the list because even an operator that ignores its
    // input has to pass on the end.
    const float negativeNaN = std::bit_cast<float>(0xFFC00123u);
    for (int op : std::initializer_list<int>{opNeg, opAbs, opNot, opSign, opRectWindow, opSilence, opThru, 2}) {
        SCOPED_TRACE(op);
        EXPECT_EQ(std::bit_cast<uint32_t>(runForm(op, kDemand, negativeNaN)), 0x7FC00000u);
    }
}

// ------------------------------------------------------------ form choice

UnitCalcFunc asCalc(void (*f)(UnaryOpUGen*, int))
{
    // The detour through a plain void (*)() is the usual way to cast between function pointer
    // types without a compiler warning. The result is used just for an equality check.
    return reinterpret_cast<UnitCalcFunc>(reinterpret_cast<void (*)()>(f));
}

TEST(UnaryOpChoice, FormFollowsOperatorRateAndBlockLength)
{
    // The block lengths probe the boundaries: 48 is three groups of 16 and gets the vector form,
    // while 100 leaves a remainder of 4 and gets the loop. 128 and 1024 are multiples of 64 but
    // still use the general vector form, since the unrolled one is for exactly 64. Thru and index
    // 6 both copy, yet at 64 samples they are given different functions.
    struct Case {
        int op;
        int rate;
        int block;
        void (*want)(UnaryOpUGen*, int);
    } cases[] = {
        {opNeg, calc_FullRate, 64, &invert_simd_64},
        {opNeg, calc_FullRate, 128, &invert_simd},
        {opNeg, calc_FullRate, 16, &invert_simd},
        {opNeg, calc_FullRate, 48, &invert_simd},
        {opNeg, calc_FullRate, 1024, &invert_simd},
        {opNeg, calc_FullRate, 40, &invert_a},
        {opNeg, calc_FullRate, 100, &invert_a},
        {opNeg, calc_BufRate, 64, &invert_1},
        {opNeg, calc_ScalarRate, 64, &invert_1},
        {opNeg, calc_DemandRate, 64, &invert_d},
        {opExp, calc_FullRate, 64, &exp_simd},
        {opExp, calc_FullRate, 1000, &exp_a},
        {opThru, calc_FullRate, 64, &thru_simd},
        {opThru, calc_BufRate, 64, &thru_a},
        {6, calc_FullRate, 64, &thru_simd_64},
        {6, calc_FullRate, 32, &thru_simd},
        {-1, calc_DemandRate, 64, &thru_d},
        {opRand, calc_FullRate, 64, &rand_a},
        {opSilence, calc_BufRate, 64, &zero_a},
        {opSilence, calc_DemandRate, 64, &zero_d},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "op " << c.op << " rate " << c.rate << " block " << c.block);
        Options o;
        o.specialIndex = c.op;
        o.rate = c.rate;
        o.blockSize = c.block;
        // A full-rate unit needs an audio input here to be offered the forms under test; the other
        // rates, demand included, take a single-valued one.
        UnitRig rig("UnaryOpUGen", {c.rate == calc_FullRate ? audio(0.5f) : control(0.5f)}, o);
        ASSERT_TRUE(rig.built());
        // Read before any step, so this is the constructor's own choice.
        EXPECT_EQ(rig.unit()->mCalcFunc, asCalc(c.want));
    }
}

TEST(UnaryOpChoice, ConstructorWritesTheFirstSampleInEveryForm)
{
    for (int block : {64, 32, 40}) {
        SCOPED_TRACE(block);
        // The ramp starts at 4 so that sample 0 must become 2. Sample 1 would be the root of 5,
        // clearly not zero, so a constructor that ran a whole block would be caught by the check
        // on it.
        std::vector<float> ramp(block);
        for (int i = 0; i < block; ++i)
            ramp[i] = 4.f + i;
        Options o;
        o.specialIndex = opSqrt;
        o.blockSize = block;
        UnitRig rig("UnaryOpUGen", {audio(ramp)}, o);
        ASSERT_TRUE(rig.built());
        EXPECT_EQ(rig.first()[0], 2.f);
        // Only sample 0 is written before the first block.
        EXPECT_EQ(rig.out(0)[1], 0.f);
    }
    // A scalar-rate unit has its value from construction alone, so no step is taken. The operator
    // keeps the sign of its input, hence -2 for -4.
    Options scalarRate;
    scalarRate.rate = calc_ScalarRate;
    scalarRate.specialIndex = opSqrt;
    UnitRig rig("UnaryOpUGen", {scalar(-4.f)}, scalarRate);
    EXPECT_EQ(rig.first()[0], -2.f);
}

TEST(UnaryOpChoice, WholeBlocksInEveryVectorClass)
{
    // 128 samples run as eight passes, 64 as one unrolled block.
    for (int block : {128, 64, 48, 40}) {
        SCOPED_TRACE(block);
        // The values run from -3 to 3 with period 7, which shares no factor with the vector
        // widths, so a given vector position meets changing values. None of the block lengths is a
        // multiple of 7 either: at 64 the second block starts at -2 instead of -3, so a stale
        // first block would show.
        std::vector<float> signal(block * 2);
        for (size_t i = 0; i < signal.size(); ++i)
            signal[i] = static_cast<float>(i % 7) - 3.f;
        Options o;
        o.specialIndex = opSign;
        o.blockSize = block;
        o.blocks = 2;
        Result r = run("UnaryOpUGen", {audio(signal)}, o);
        ASSERT_EQ(r.out[0].size(), signal.size());
        for (size_t i = 0; i < signal.size(); ++i) {
            const float x = signal[i];
            ASSERT_EQ(r.out[0][i], x < 0.f ? -1.f : (x > 0.f ? 1.f : 0.f)) << "sample " << i;
        }
    }
}

TEST(UnaryOpChoice, InPlaceGivesTheSameBlock)
{
    // The sine scaled by 3 gives both signs and magnitudes above 1. The negative zero and the NaN
    // sit at 3 and 9, inside the first block even at the shortest length, 32.
    std::vector<float> signal;
    for (int i = 0; i < 128; ++i)
        signal.push_back(std::sin(0.37f * i) * 3.f);
    signal[3] = -0.f;
    signal[9] = kNaN;
    // No random operator is listed, since the second run would draw new numbers from the generator
    // and differ for that reason alone.
    for (int op : std::initializer_list<int>{opNeg, opAbs, opSign, opSqrt, opRecip, opLog10, opDistort, opSoftClip, opSilence, opThru, 6,
                   opRamp, opSCurve, opBitNot, opHanWindow}) {
        for (int block : {64, 32, 40}) {
            SCOPED_TRACE(::testing::Message() << "op " << op << " block " << block);
            Options o;
            o.specialIndex = op;
            o.blockSize = block;
            o.blocks = 2;
            Result apart = run("UnaryOpUGen", {audio(signal)}, o);
            // With the output sharing the input's buffer, a form that read an input sample after
            // overwriting it would differ from the first run. The comparison is by bits because
            // NaN never equals NaN and the sign of zero should count.
            o.aliasOutput = true;
            Result shared = run("UnaryOpUGen", {audio(signal)}, o);
            ASSERT_EQ(apart.out[0].size(), shared.out[0].size());
            for (size_t i = 0; i < apart.out[0].size(); ++i)
                ASSERT_EQ(std::bit_cast<uint32_t>(apart.out[0][i]), std::bit_cast<uint32_t>(shared.out[0][i]))
                    << "sample " << i;
        }
    }
}

TEST(UnaryOpChoice, SingleValuedInputAtAudioRateIsHeldForTheBlock)
{
    Options o;
    o.specialIndex = opSquared;
    o.blockSize = 64;
    o.blocks = 2;
    // The control input supplies one value per block, 3 and then 4, while the unit fills 64
    // samples from it. The output must therefore jump from 9 to 16 exactly at sample 64, with no
    // glide between them.
    Result r = run("UnaryOpUGen", {control({3.f, 4.f})}, o);
    ASSERT_EQ(r.out[0].size(), 128u);
    for (int i = 0; i < 64; ++i) {
        ASSERT_EQ(r.out[0][i], 9.f);
        ASSERT_EQ(r.out[0][64 + i], 16.f);
    }
}

TEST(UnaryOpChoice, UnitWithoutInputOrOutputOutputsNothingAndIsDone)
{
    Options o;
    o.specialIndex = opNeg;
    Result noInput = run("UnaryOpUGen", {}, o);
    ASSERT_TRUE(noInput.built);
    EXPECT_TRUE(noInput.done);
    for (float v : noInput.out[0])
        ASSERT_EQ(v, 0.f);
    // The options are reused with just the output count changed. With no outputs there is no
    // buffer to inspect, so the done flag is all that can be checked.
    o.numOutputs = 0;
    Result noOutput = run("UnaryOpUGen", {audio(1.f)}, o);
    ASSERT_TRUE(noOutput.built);
    EXPECT_TRUE(noOutput.done);
}

// ------------------------------------------------------------ random operators

RGen& sharedRGen(int block) { return harnessWorld(block)->mRGen[0]; }

TEST(UnaryOpRandom, DrawsInOutputOrderAndStepsPerSample)
{
    struct Case {
        int op;
        int steps; // generator steps per sample
        float (*draw)(RGen&);
    } cases[] = {
        {opRand, 1, [](RGen& r) { return r.frand(); }},
        {opRand2, 1, [](RGen& r) { return r.frand2(); }},
        {opLinRand, 2, [](RGen& r) { return r.flinrand(); }},
        {opBiLinRand, 2, [](RGen& r) { return r.fbilinrand(); }},
        {opSum3Rand, 3, [](RGen& r) { return r.fsum3rand(); }},
    };
    for (const Case& c : cases) {
        for (int block : {64, 40}) {
            SCOPED_TRACE(::testing::Message() << "op " << c.op << " block " << block);
            // A copy taken ahead of construction, then advanced by the test in step with the unit.
            // For a block of 64 that makes 65 draws: one for the constructor and 64 for the block,
            // in sample order.
            RGen expected = sharedRGen(block);
            Options o;
            o.specialIndex = c.op;
            o.blockSize = block;
            UnitRig rig("UnaryOpUGen", {audio(-2.f)}, o);
            ASSERT_TRUE(rig.built());
            EXPECT_EQ(rig.first()[0], -2.f * c.draw(expected)); // the constructor draws once
            rig.step();
            for (int i = 0; i < block; ++i)
                ASSERT_EQ(rig.out(0)[i], -2.f * c.draw(expected)) << "sample " << i;
            // Matching samples alone wouldn't reveal extra draws made after the last one, so the
            // generator's final state is compared as well.
            const RGen& after = sharedRGen(block);
            EXPECT_EQ(after.s1, expected.s1);
            EXPECT_EQ(after.s2, expected.s2);
            EXPECT_EQ(after.s3, expected.s3);
        }
    }
}

TEST(UnaryOpRandom, RandOfNegativeInputStaysInItsRange)
{
    Options o;
    o.specialIndex = opRand;
    o.blocks = 8;
    Result r = run("UnaryOpUGen", {audio(-2.f)}, o);
    // The range is open at -2 and closed at 0: a random factor of 0 may occur, but a factor of 1
    // must not. A negative input turns the usual half-open range around.
    for (float v : r.out[0]) {
        ASSERT_GT(v, -2.f);
        ASSERT_LE(v, 0.f);
    }
}

TEST(UnaryOpRandom, CoinIsFixedAtZeroAndOneButStillDraws)
{
    // The input acts as the chance of a 1, so at 0 and at 1 the outcome is certain and equals the
    // input. Skipping the draw in those cases would go unnoticed in the output but shift the
    // numbers later units receive.
    for (float x : {0.f, 1.f}) {
        SCOPED_TRACE(x);
        RGen expected = sharedRGen(64);
        Options o;
        o.specialIndex = opCoin;
        o.blocks = 2;
        Result r = run("UnaryOpUGen", {audio(x)}, o);
        for (float v : r.out[0])
            ASSERT_EQ(v, x);
        // One draw for the constructor and 128 for the two blocks of 64.
        for (int i = 0; i < 1 + 128; ++i)
            expected.trand();
        EXPECT_EQ(sharedRGen(64).s1, expected.s1);
        EXPECT_EQ(sharedRGen(64).s3, expected.s3);
    }
}

// ------------------------------------------------------------ demand forms

// A demand-rate unit in front of the operator: hands out a fixed sequence,
// one value per pull, and counts resets.
struct DemandSource {
    Unit unit{};
    std::vector<float> values;
    size_t next = 0;
    int resets = 0;
    // The count passed with each pull, in order. Resets are counted apart and don't appear here.
    std::vector<int> pulls;
};
// A calc function receives just the unit and a count, so the source behind it is found through
// this global. DemandRig sets and clears it, which means one rig at a time.
DemandSource* gSource = nullptr;

void DemandSource_next(Unit* unit, int n)
{
    // A count of zero is a reset: the sequence rewinds, and the output buffer keeps its last
    // value.
    if (n == 0) {
        ++gSource->resets;
        gSource->next = 0;
        return;
    }
    gSource->pulls.push_back(n);
    // Past the end the index stays put, so further pulls keep giving NaN until a reset rewinds it.
    const float v = gSource->next < gSource->values.size() ? gSource->values[gSource->next++] : kNaN;
    unit->mOutBuf[0][0] = v;
}

// One operator unit at demand rate wired by hand, since its input's source
// must exist before the constructor pulls from it.
class DemandRig {
public:
    // A negative srcRate means a constant input with no unit behind it. The object stores pointers
    // to its own members in the wires and the unit, so it must not be copied or moved once built.
    DemandRig(int op, int srcRate, std::vector<float> srcValues, int srcBlock = 1)
    {
        harnessWorld();
        int32 key[kQXNameLen] = {};
        str4cpy(key, "UnaryOpUGen");
        UnitDef* def = GetUnitDef(key);
        EXPECT_NE(def, nullptr);

        // The rig's graph carries its own generator with a fixed seed, so a test can replay the
        // draws from 1234 without depending on what earlier tests took from the shared one.
        mGraph.mRGen = &mRGen;
        mRGen.init(1234);

        mSourceBuffer.assign(static_cast<size_t>(srcBlock), 0.f);
        // The wire, the input array and the source's output all use this one pointer, so the
        // vector must not be resized after this point.
        mSourceBufPtr = mSourceBuffer.data();
        source.values = std::move(srcValues);
        Unit& s = source.unit;
        s.mCalcRate = static_cast<int16>(srcRate);
        s.mBufLength = srcBlock;
        s.mOutBuf = &mSourceBufPtr;
        s.mCalcFunc = &DemandSource_next;
        // An audio source never runs here; its block is filled in advance, repeating the values if
        // there are fewer than samples. For the other rates sample 0 gets the first value, which
        // is final for a constant and is overwritten by the first pull from a demand source.
        if (srcRate == calc_FullRate)
            for (int i = 0; i < srcBlock; ++i)
                mSourceBuffer[i] = source.values.empty() ? 0.f : source.values[i % source.values.size()];
        else if (!source.values.empty())
            mSourceBuffer[0] = source.values[0];

        // With no source unit and the scalar rate, the wire looks like a constant to the operator.
        mInWire.mFromUnit = srcRate < 0 ? nullptr : &s;
        mInWire.mCalcRate = srcRate < 0 ? calc_ScalarRate : srcRate;
        mInWire.mBuffer = mSourceBufPtr;
        mInWires[0] = &mInWire;
        mInBufs[0] = mSourceBufPtr;
        mOutBufs[0] = &mOut;

        unit.mWorld = harnessWorld();
        unit.mUnitDef = def;
        unit.mParent = &mGraph;
        unit.mNumInputs = 1;
        unit.mNumOutputs = 1;
        unit.mCalcRate = calc_DemandRate;
        unit.mSpecialIndex = static_cast<int16>(op);
        unit.mInput = mInWires;
        unit.mInBuf = mInBufs;
        unit.mOutBuf = mOutBufs;
        unit.mBufLength = 1;
        // This must come before the constructor call: with a demand input the constructor pulls
        // its first value through DemandSource_next, which would follow a null pointer otherwise.
        gSource = &source;
        // A failed lookup has already been reported by the EXPECT above, and the guard keeps it
        // from becoming a crash.
        if (def)
            def->mUnitCtorFunc(&unit);
    }
    ~DemandRig() { gSource = nullptr; }

    // Counts start at 1 and 0 asks for a reset. The stored output is returned even if the call
    // wrote nothing, which is how the tests see that a reset leaves the old value in place.
    float pull(int n)
    {
        (unit.mCalcFunc)(&unit, n);
        return mOut;
    }

    Unit unit{};
    DemandSource source;
    RGen mRGen{};

private:
    Graph mGraph{};
    std::vector<float> mSourceBuffer;
    float* mSourceBufPtr = nullptr;
    Wire mInWire{};
    Wire* mInWires[1] = {};
    float* mInBufs[1] = {};
    float* mOutBufs[1] = {};
    // A start value that no test expects, so an output that was never written stands out.
    float mOut = -999.f;
};

TEST(UnaryOpDemand, PullsTravelUpstreamAndTheEndPassesOn)
{
    // The constructor takes 1 and leaves -1 in the output, so the reset below still reads -1. The
    // next pulls give 1 and 2 again, negated, and the third finds the sequence empty.
    DemandRig rig(opNeg, calc_DemandRate, {1.f, 2.f});
    // Building the unit consumed the first value.
    EXPECT_EQ(rig.pull(0), -1.f); // a reset writes nothing
    EXPECT_EQ(rig.source.resets, 1);
    EXPECT_EQ(rig.pull(1), -1.f); // the source restarted
    EXPECT_EQ(rig.pull(3), -2.f);
    EXPECT_TRUE(std::isnan(rig.pull(4)));
    // The first entry comes from the constructor. The 3 and 4 show that the puller's count travels
    // upstream unchanged, and the reset isn't listed.
    EXPECT_EQ(rig.source.pulls, (std::vector<int>{1, 1, 3, 4}));
}

TEST(UnaryOpDemand, AudioInputIsReadAtThePullersPosition)
{
    std::vector<float> block(64);
    for (int i = 0; i < 64; ++i)
        block[i] = static_cast<float>(i * 10);
    // The count is one more than the sample index: pull(5) reads index 4, which holds 40, and
    // pull(1) reads index 0. Index 999 is held at 63, which holds 630.
    DemandRig rig(opNeg, calc_FullRate, block, 64);
    EXPECT_EQ(rig.pull(5), -40.f);
    EXPECT_EQ(rig.pull(1), -0.f);
    // A position past the source's block reads its last sample, not beyond.
    EXPECT_EQ(rig.pull(1000), -630.f);
    // A reset of a non-demand input does nothing and keeps the output.
    EXPECT_EQ(rig.pull(0), -630.f);
    // An audio-rate source is read straight from its buffer, so its calc function must not be
    // called for pulls or for resets.
    EXPECT_TRUE(rig.source.pulls.empty());
    EXPECT_EQ(rig.source.resets, 0);
}

TEST(UnaryOpDemand, ConstantInputGivesTheSameValueOnEveryPull)
{
    // With nothing upstream to advance or rewind, the count makes no difference and a reset leaves
    // the 9 standing.
    DemandRig rig(opSquared, -1, {3.f});
    for (int n : {1, 2, 7})
        EXPECT_EQ(rig.pull(n), 9.f);
    EXPECT_EQ(rig.pull(0), 9.f);
}

TEST(UnaryOpDemand, RandomOperatorsDrawNothingForTheEndOfStreamButCoinDoes)
{
    for (int op : std::initializer_list<int>{opRand, opSum3Rand, opCoin}) {
        SCOPED_TRACE(op);
        DemandRig rig(op, -1, {kNaN});
        // A second generator with the rig's seed stands for the expected state. Nothing is pulled
        // after construction, so only the constructor's draws count: none for the first two
        // operators, one for the coin.
        RGen expected;
        expected.init(1234);
        if (op == opCoin)
            expected.trand();
        // The coin spends its draw and still has to output NaN, so the end of the stream isn't
        // turned into a 0 or 1.
        EXPECT_TRUE(std::isnan(rig.unit.mOutBuf[0][0]));
        EXPECT_EQ(rig.mRGen.s1, expected.s1);
        EXPECT_EQ(rig.mRGen.s2, expected.s2);
        EXPECT_EQ(rig.mRGen.s3, expected.s3);
    }
}

} // namespace

} // namespace unary_op_test
