// "MulAdd", "Sum3" and "Sum4": the choice of form by input rates and held
// values, the shortcuts it implies, ramps of control inputs, the order of
// additions, and the safe handling of definitions that fit no form.

#include "UnitHarness.h"
#include "SynthFloats.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <vector>

namespace env_mul_add_test {

namespace {

using namespace unit_harness;

using synth_floats::kInf;
using synth_floats::kNaN;

using synth_floats::sameBits;

// A signal that shows skipped operations: -0 (an addition of 0 makes it +0),
// infinity (a multiplication by 0 makes it NaN) and ordinary values.
std::vector<float> signal(int samples)
{
    // The pattern has seven entries, which shares no factor with the block lengths 64, 32 and 40,
    // so each value shifts position from block to block. With blocks of 64, block 1 opens at index
    // 64, and 64 % 7 = 1 gives -0 where block 0 opened with 1.5.
    static const float pattern[] = {1.5f, -0.f, -2.25f, kInf, 3.f, 0.5f, -7.f};
    std::vector<float> s(static_cast<size_t>(samples));
    for (int i = 0; i < samples; ++i)
        s[i] = pattern[i % 7];
    return s;
}

// Expected output at (block b, sample i of the block, input sample x).
using Expect = std::function<float(int b, int i, float x, int n)>;

// One row of the form tables. The first character of `form` gives the multiplier and the second
// the addend: a for audio, k for control, i for a scalar, and 0 or 1 for a scalar of just that
// value.
struct Case {
    const char* form;
    In mul;
    In add;
    Expect want;
    bool exact = true; // ramps in vector classes may differ in the last bit
};

// Runs one row at three block lengths and compares every sample with `want`. 64 and 32 are
// multiples of 16 and 40 is not, so a row must hold for lengths that divide evenly into wide
// passes and for one that leaves a remainder.
void checkAcrossBlockClasses(const Case& c, int blocks = 3)
{
    for (int n : {64, 32, 40}) {
        SCOPED_TRACE(::testing::Message() << c.form << ", block " << n);
        Options o;
        o.blockSize = n;
        o.blocks = blocks;
        In mul = c.mul;
        In add = c.add;
        const std::vector<float> in = signal(n * blocks);
        Result r = run("MulAdd", {audio(in), mul, add}, o);
        ASSERT_TRUE(r.built);
        ASSERT_EQ(r.out[0].size(), in.size());
        for (int b = 0; b < blocks; ++b)
            for (int i = 0; i < n; ++i) {
                const float got = r.out[0][b * n + i];
                // The expectation gets the block length as well, because both a position in the
                // whole run (b * n + i) and a ramp fraction (i / n) depend on it.
                const float want = c.want(b, i, in[b * n + i], n);
                // Non-finite expectations go through the bit comparison even in inexact rows. NaN
                // never satisfies ASSERT_NEAR, and an infinite `want` would make the tolerance
                // infinite too, so a wrong finite sample would pass.
                if (c.exact || std::isnan(want) || std::isinf(want))
                    ASSERT_TRUE(sameBits(got, want)) << "block " << b << " sample " << i << ": " << got << " vs " << want;
                else
                    ASSERT_NEAR(got, want, 1e-5f * (1.f + std::fabs(want))) << "block " << b << " sample " << i;
            }
    }
}

// Multiplies and adds as two separate steps, because exact rows compare bits. A fused multiply-add
// rounds once instead of twice and can differ in the last bit.
float ma(float x, float m, float a)
{
    const float p = x * m;
    return p + a;
}

// Each sample is computed from its index, not by repeated addition, so no rounding error builds up
// and a test can recompute any sample with the same formula.
std::vector<float> ramp(int samples, float start, float step)
{
    std::vector<float> v(static_cast<size_t>(samples));
    for (int i = 0; i < samples; ++i)
        v[i] = start + step * static_cast<float>(i);
    return v;
}

// Held inputs only: a control input here keeps one value for the whole run, so no block ramps and
// the rows can demand identical bits.
TEST(MulAddForms, EachRateAndValueCombination)
{
    // Audio-rate mul and add are ramps over the run.
    const In aMul = audio(ramp(64 * 3, -1.f, 0.125f));
    // Both ramps have 192 samples, enough for three blocks of 64; shorter blocks use only the
    // front part. The steps are binary fractions, so every value is exact, and both ramps pass
    // through 0 at sample 8.
    const In aAdd = audio(ramp(64 * 3, 2.f, -0.25f));
    // These recompute the ramps from the position in the whole run. With blocks of 40, sample 0 of
    // block 1 is index 40, where the multiplier is -1 + 0.125 * 40 = 4.
    auto mulAt = [](int b, int i, int n) { return -1.f + 0.125f * static_cast<float>(b * n + i); };
    auto addAt = [](int b, int i, int n) { return 2.f + -0.25f * static_cast<float>(b * n + i); };

    // The input decides whether a shortcut was taken. Sample 3 is infinite, so a 0 multiplier must
    // give the addend there, where a real product would be NaN. Sample 1 is -0, so "i0" must give
    // -0 * 2 = -0, where adding 0 would turn it into +0.
    const Case cases[] = {
        {"aa", aMul, aAdd, [&](int b, int i, float x, int n) { return ma(x, mulAt(b, i, n), addAt(b, i, n)); }},
        {"ak unchanged 0: no addition", aMul, control(0.f),
         [&](int b, int i, float x, int n) { return x * mulAt(b, i, n); }},
        {"ak unchanged 3", aMul, control(3.f), [&](int b, int i, float x, int n) { return ma(x, mulAt(b, i, n), 3.f); }},
        {"ai", aMul, scalar(0.5f), [&](int b, int i, float x, int n) { return ma(x, mulAt(b, i, n), 0.5f); }},
        {"a0", aMul, scalar(0.f), [&](int b, int i, float x, int n) { return x * mulAt(b, i, n); }},
        {"ka unchanged 0: copy of add", control(0.f), aAdd, [&](int b, int i, float, int n) { return addAt(b, i, n); }},
        {"ka unchanged 1", control(1.f), aAdd, [&](int b, int i, float x, int n) { return x + addAt(b, i, n); }},
        {"ka unchanged 2", control(2.f), aAdd, [&](int b, int i, float x, int n) { return ma(x, 2.f, addAt(b, i, n)); }},
        {"kk unchanged 0 and 4", control(0.f), control(4.f), [](int, int, float, int) { return 4.f; }},
        {"kk unchanged 1 and 0", control(1.f), control(0.f), [](int, int, float x, int) { return x; }},
        {"kk unchanged 2 and 0", control(2.f), control(0.f), [](int, int, float x, int) { return x * 2.f; }},
        {"ki unchanged", control(2.f), scalar(1.f), [](int, int, float x, int) { return ma(x, 2.f, 1.f); }},
        {"k0 unchanged 0", control(0.f), scalar(0.f), [](int, int, float, int) { return 0.f; }},
        {"ia", scalar(3.f), aAdd, [&](int b, int i, float x, int n) { return ma(x, 3.f, addAt(b, i, n)); }},
        {"ik unchanged", scalar(3.f), control(-1.f), [](int, int, float x, int) { return ma(x, 3.f, -1.f); }},
        {"ii", scalar(2.f), scalar(0.5f), [](int, int, float x, int) { return ma(x, 2.f, 0.5f); }},
        {"i0: no addition", scalar(2.f), scalar(0.f), [](int, int, float x, int) { return x * 2.f; }},
        {"1a", scalar(1.f), aAdd, [&](int b, int i, float x, int n) { return x + addAt(b, i, n); }},
        {"1k unchanged 0: copy", scalar(1.f), control(0.f), [](int, int, float x, int) { return x; }},
        {"1k unchanged 2", scalar(1.f), control(2.f), [](int, int, float x, int) { return x + 2.f; }},
        {"1i", scalar(1.f), scalar(2.f), [](int, int, float x, int) { return x + 2.f; }},
        {"10: copy", scalar(1.f), scalar(0.f), [](int, int, float x, int) { return x; }},
        {"0a: copy of add, in never multiplied", scalar(0.f), aAdd, [&](int b, int i, float, int n) { return addAt(b, i, n); }},
        {"0k unchanged", scalar(0.f), control(5.f), [](int, int, float, int) { return 5.f; }},
        {"0i", scalar(0.f), scalar(3.f), [](int, int, float, int) { return 3.f; }},
        {"00", scalar(0.f), scalar(0.f), [](int, int, float, int) { return 0.f; }},
        // An initial 1 is an ordinary addend; an initial -0 counts as 0.
        {"i1 addend", scalar(2.f), scalar(1.f), [](int, int, float x, int) { return ma(x, 2.f, 1.f); }},
        {"-0 multiplier", scalar(-0.f), scalar(3.f), [](int, int, float, int) { return 3.f; }},
        // NaN held values are ordinary values, not 0 or 1.
        {"NaN multiplier", scalar(kNaN), scalar(0.f), [](int, int, float, int) { return kNaN; }},
    };
    for (const Case& c : cases)
        checkAcrossBlockClasses(c);
}

TEST(MulAddForms, ControlInputsRampWhenTheyChange)
{
    // control({before, after}): the constructor and block 0 see the first
    // value, block 1 ramps to the second, block 2 holds it.
    auto step = [](int b, float before, float after, int i, int n) {
        // Block 0 sees the value the constructor already read, so there is no change and nothing
        // to ramp.
        if (b == 0)
            return before;
        if (b >= 2)
            return after;
        // The divisor is n, not n - 1, so the new value is first reached in the following block.
        // From 1 to 3 with n = 64, sample 32 is 2 and sample 63 is 2.96875.
        return before + (after - before) * static_cast<float>(i) / static_cast<float>(n);
    };
    // Where a held 0 or 1 has a shortcut, the lambdas choose by block. "k0: 0 -> 1" expects a
    // plain 0 in block 0, since x * 0 would be NaN at the infinite samples, then a product with
    // the ramp in block 1, then x itself once the multiplier rests at 1.
    const Case cases[] = {
        {"k0: 0 -> 1", control({0.f, 1.f}), scalar(0.f),
         [&](int b, int i, float x, int n) { return b == 0 ? 0.f : (b == 1 ? x * step(b, 0.f, 1.f, i, n) : x); }, false},
        {"ka: 1 -> 3", control({1.f, 3.f}), audio(0.25f),
         [&](int b, int i, float x, int n) { return b == 0 ? x + 0.25f : ma(x, step(b, 1.f, 3.f, i, n), 0.25f); }, false},
        {"kk: both change", control({0.f, 2.f}), control({0.f, -4.f}),
         [&](int b, int i, float x, int n) { return b == 0 ? 0.f : ma(x, step(b, 0.f, 2.f, i, n), step(b, 0.f, -4.f, i, n)); }, false},
        {"kk: add changes, mul 0", control(0.f), control({1.f, 5.f}),
         [&](int b, int i, float, int n) { return step(b, 1.f, 5.f, i, n); }, false},
        {"kk: add changes, mul 1", control(1.f), control({1.f, 5.f}),
         [&](int b, int i, float x, int n) { return x + step(b, 1.f, 5.f, i, n); }, false},
        {"kk: mul changes, add 0", control({2.f, 4.f}), control(0.f),
         [&](int b, int i, float x, int n) { return b == 1 ? ma(x, step(b, 2.f, 4.f, i, n), 0.f) : x * step(b, 2.f, 4.f, i, n); }, false},
        {"ak", audio(2.f), control({1.f, 3.f}),
         [&](int b, int i, float x, int n) { return ma(x, 2.f, step(b, 1.f, 3.f, i, n)); }, false},
        {"ki", control({2.f, 4.f}), scalar(1.f),
         [&](int b, int i, float x, int n) { return ma(x, step(b, 2.f, 4.f, i, n), 1.f); }, false},
        {"ik", scalar(2.f), control({1.f, 3.f}),
         [&](int b, int i, float x, int n) { return ma(x, 2.f, step(b, 1.f, 3.f, i, n)); }, false},
        {"1k", scalar(1.f), control({1.f, 0.f}),
         [&](int b, int i, float x, int n) { return b >= 2 ? x : x + step(b, 1.f, 0.f, i, n); }, false},
        {"0k", scalar(0.f), control({1.f, 3.f}),
         [&](int b, int i, float, int n) { return step(b, 1.f, 3.f, i, n); }, false},
    };
    // The default of three blocks is the least that shows all phases: held, ramping, held again.
    for (const Case& c : cases)
        checkAcrossBlockClasses(c);
}

TEST(MulAddForms, MultiplierRampEndsOneStepShortAndStoresTheNewValue)
{
    Options o;
    o.blocks = 3;
    // The input counts from 1 to 192. Its products with i / 64 fit a float exactly, so the checks
    // below can use equality instead of a tolerance.
    const std::vector<float> in = ramp(192, 1.f, 1.f);
    Result r = run("MulAdd", {audio(in), control({0.f, 1.f}), scalar(0.f)}, o);
    ASSERT_EQ(r.out[0].size(), 192u);
    for (int i = 0; i < 64; ++i) {
        ASSERT_EQ(r.out[0][i], 0.f);
        ASSERT_EQ(r.out[0][64 + i], in[64 + i] * (static_cast<float>(i) / 64.f));
        ASSERT_EQ(r.out[0][128 + i], in[128 + i]); // the stored value is exactly 1
    }
    // The last ramp sample is 128 * 63 / 64 = 126, not 128: the multiplier stops one step below
    // its target.
    EXPECT_EQ(r.out[0][127], in[127] * (63.f / 64.f));
}

// NaN compares unequal even to itself, so a test for a changed input succeeds in every block that
// holds NaN, and the ramp path runs again each time.
TEST(MulAddForms, NaNMultiplierCountsAsChangedEveryBlock)
{
    // Five blocks, one per multiplier value: held 2, ramp to NaN, NaN again, ramp back to 2, held
    // 2.
    Options o;
    o.blocks = 5;
    Result r = run("MulAdd", {audio(1.f), control({2.f, kNaN, kNaN, 2.f, 2.f}), scalar(0.f)}, o);
    ASSERT_EQ(r.out[0].size(), 320u);
    for (int i = 0; i < 64; ++i)
        ASSERT_EQ(r.out[0][i], 2.f) << i;
    // Ramp from 2 towards NaN: it starts at 2, the rest is NaN.
    EXPECT_EQ(r.out[0][64], 2.f);
    // The slope (NaN - 2) / 64 is NaN, so every sample after the untouched starting value is NaN
    // as well.
    for (int i = 65; i < 128; ++i)
        ASSERT_TRUE(std::isnan(r.out[0][i])) << i;
    // Still NaN, then the ramp back starts from NaN: both blocks are NaN.
    for (int i = 128; i < 256; ++i)
        ASSERT_TRUE(std::isnan(r.out[0][i])) << i;
    // Recovery depends on storing the new input itself at the end of a ramp. A value carried on
    // from the ramp's last step would stay NaN for good.
    for (int i = 256; i < 320; ++i)
        ASSERT_EQ(r.out[0][i], 2.f) << i;
}

TEST(MulAddForms, InPlaceCopyLeavesTheSharedBufferAlone)
{
    for (int n : {64, 32, 40}) {
        SCOPED_TRACE(n);
        Options o;
        o.blockSize = n;
        o.blocks = 2;
        // Output and input share one buffer, so a sample must be read before its place is written.
        // The checks compare with `in`, the test's own copy of the signal.
        o.aliasOutput = true;
        const std::vector<float> in = signal(n * 2);
        Result r = run("MulAdd", {audio(in), scalar(1.f), scalar(0.f)}, o);
        for (size_t i = 0; i < in.size(); ++i)
            ASSERT_TRUE(sameBits(r.out[0][i], in[i])) << i;
        // The same sharing with real arithmetic: a held multiplier of 3 and an audio addend of 1,
        // so every finite nonzero sample is overwritten with a different value.
        Result m = run("MulAdd", {audio(in), control(3.f), audio(1.f)}, o);
        for (size_t i = 0; i < in.size(); ++i)
            ASSERT_TRUE(sameBits(m.out[0][i], ma(in[i], 3.f, 1.f))) << i;
    }
}

TEST(MulAddForms, FirstSampleAfterConstruction)
{
    struct Case {
        In mul, add;
        float want;
    } cases[] = {
        {audio(3.f), audio(2.f), 1.5f * 3.f + 2.f},
        {scalar(0.f), scalar(2.f), 2.f},
        {scalar(0.f), scalar(0.f), 0.f},
        {control(2.f), control(1.f), 4.f},
    };
    // No block is stepped here, so first() shows what construction alone left in the output. For
    // the last row that is 1.5 * 2 + 1 = 4.
    for (const Case& c : cases) {
        UnitRig rig("MulAdd", {audio(1.5f), c.mul, c.add});
        ASSERT_TRUE(rig.built());
        EXPECT_EQ(rig.first()[0], c.want);
    }
}

TEST(MulAddForms, ControlRateUnitComputesOneSampleFromCurrentInputs)
{
    Options o;
    o.rate = calc_BufRate;
    o.blocks = 3;
    // At control rate each block yields one sample from the values of that block, with no ramp
    // from the previous ones: 1 * 10 + 1 = 11, 2 * 20 + 0 = 40, 3 * 30 - 1 = 89.
    Result r = run("MulAdd", {control({1.f, 2.f, 3.f}), control({10.f, 20.f, 30.f}), control({1.f, 0.f, -1.f})}, o);
    ASSERT_TRUE(r.built);
    EXPECT_EQ(r.first[0], 11.f);
    EXPECT_EQ(r.out[0], (std::vector<float>{11.f, 40.f, 89.f}));
}

TEST(MulAddForms, DefinitionsThatFitNoFormOutputZeros)
{
    struct Case {
        const char* what;
        std::vector<In> inputs;
    } cases[] = {
        {"demand multiplier", {audio(1.f), In{calc_DemandRate, {2.f}}, scalar(1.f)}},
        {"demand addend", {audio(1.f), scalar(2.f), In{calc_DemandRate, {2.f}}}},
        {"two inputs", {audio(1.f), scalar(2.f)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Options o;
        o.blocks = 2;
        Result r = run("MulAdd", c.inputs, o);
        ASSERT_TRUE(r.built);
        // The done flag tells a rejected definition apart from one whose result merely happens to
        // be 0.
        EXPECT_TRUE(r.done);
        for (float v : r.out[0])
            ASSERT_EQ(v, 0.f);
    }
}

// ------------------------------------------------------------ Sum3 / Sum4

In inputAt(char rate, float v)
{
    // Any letter other than a, k or i gives a demand-rate input; the tests pass 'd' for it.
    switch (rate) {
    case 'a': return audio(v);
    case 'k': return control(v);
    case 'i': return scalar(v);
    default: return In{calc_DemandRate, {v}};
    }
}

TEST(SumForms, Sum4ChoiceAndOrderOfAddition)
{
    // Pairwise (8 + 1e8) + (-1e8 + 1) is 8; left to right it is 9. Every
    // form but a demand one is given a block, as the definition reader
    // gives it; a demand input fits no form.
    const float v[4] = {8.f, 1e8f, -1e8f, 1.f};
    // Floats near 1e8 are 8 apart, so 8 + 1e8 is exact while -1e8 + 1 rounds back to -1e8. That
    // lost 1 is what separates the pairwise 8 from the left-to-right 9, and each rate combination
    // must keep the pairing.
    for (char r1 : {'a', 'k', 'i', 'd'})
        for (char r2 : {'a', 'k', 'i', 'd'})
            for (char r3 : {'a', 'k', 'i', 'd'}) {
                const std::string rates{r1, r2, r3};
                const bool has = rates.find('d') == std::string::npos;
                for (int n : {64, 40}) {
                    SCOPED_TRACE(::testing::Message() << rates << ", block " << n);
                    Options o;
                    o.blockSize = n;
                    o.blocks = 2;
                    Result r = run("Sum4", {audio(v[0]), inputAt(r1, v[1]), inputAt(r2, v[2]), inputAt(r3, v[3])}, o);
                    ASSERT_TRUE(r.built);
                    EXPECT_EQ(r.done, !has);
                    for (float y : r.out[0])
                        ASSERT_EQ(y, has ? 8.f : 0.f);
                }
            }
    // The control-rate unit adds from left to right instead: 8 + 1e8 - 1e8 leaves 8, and the final
    // 1 then survives to give 9.
    Options k;
    k.rate = calc_BufRate;
    Result one = run("Sum4", {control(8.f), control(1e8f), control(-1e8f), control(1.f)}, k);
    EXPECT_EQ(one.first[0], 9.f);
    EXPECT_EQ(one.out[0][0], 9.f);
    // The example values: 1e8 + 1 and -1e8 + 1 round away the ones.
    Result four = run("Sum4", {audio(1e8f), audio(1.f), audio(-1e8f), audio(1.f)});
    EXPECT_EQ(four.out[0][10], 0.f);
    // The same four values as above, from left to right: 1e8 + 1 rounds to 1e8, subtracting 1e8
    // leaves 0, and the last 1 remains.
    Result scalarSum = run("Sum4", {control(1e8f), control(1.f), control(-1e8f), control(1.f)}, k);
    EXPECT_EQ(scalarSum.out[0][0], 1.f);
}

TEST(SumForms, Sum3ChoiceIncludingInputsOutOfRateOrder)
{
    for (char r1 : {'a', 'k', 'i', 'd'})
        for (char r2 : {'a', 'k', 'i', 'd'}) {
            SCOPED_TRACE(::testing::Message() << r1 << r2);
            Options o;
            o.blocks = 2;
            // All three values are multiples of 8 and their partial sums are exact, so 8 comes out
            // in any order of addition. This loop checks the choice of form, not the order.
            Result r = run("Sum3", {audio(1e8f), inputAt(r1, 8.f), inputAt(r2, -1e8f)}, o);
            ASSERT_TRUE(r.built);
            // Only the second input decides: a demand rate there is rejected, while a demand rate
            // in the third input must still produce the sum.
            const bool has = r1 != 'd';
            EXPECT_EQ(r.done, !has);
            for (float y : r.out[0])
                ASSERT_EQ(y, has ? 8.f : 0.f);
        }
    // A control input is read as K2A.ar of it: over the block it changes in,
    // it ramps from the last value to the new one.
    Options o;
    o.blocks = 2;
    // The control input stands before an audio one. At the start of block 1 the audio ramp is at
    // 74 and the control ramp still at 1, which gives the 75 below.
    Result r = run("Sum3", {audio(0.f), control({1.f, 2.f}), audio(ramp(128, 10.f, 1.f))}, o);
    for (int i = 0; i < 64; ++i) {
        ASSERT_EQ(r.out[0][i], 11.f + float(i));
        ASSERT_EQ(r.out[0][64 + i], 75.f + float(i) + float(i) / 64.f);
    }
}

TEST(SumForms, ControlInputsRampIndependently)
{
    for (int n : {64, 32, 40}) {
        SCOPED_TRACE(n);
        Options o;
        o.blockSize = n;
        o.blocks = 3;
        // Sum3 aki: input 1 steps 0 -> 1 in block 1, input 2 initial 0.
        Result r = run("Sum3", {audio(0.f), control({0.f, 1.f}), scalar(0.f)}, o);
        for (int i = 0; i < n; ++i) {
            ASSERT_EQ(r.out[0][i], 0.f);
            // The tolerance is needed for blocks of 40, where steps of 1 / 40 have no exact binary
            // form.
            ASSERT_NEAR(r.out[0][n + i], static_cast<float>(i) / n, 1e-6f);
            ASSERT_EQ(r.out[0][2 * n + i], 1.f);
        }
        // Sum4 akkk: inputs 1 and 3 change, input 2 holds.
        Result s = run("Sum4", {audio(0.5f), control({0.f, 2.f}), control(4.f), control({1.f, -1.f})}, o);
        for (int i = 0; i < n; ++i) {
            ASSERT_EQ(s.out[0][i], (0.5f + 0.f) + (4.f + 1.f));
            // 2.f * i is evaluated first and is already a float, so dividing by the integer n does
            // not truncate.
            const float x1 = 2.f * i / n;
            const float x3 = 1.f - 2.f * i / n;
            ASSERT_NEAR(s.out[0][n + i], (0.5f + x1) + (4.f + x3), 1e-5f);
            // Once the new values are stored the ramps no longer matter, so this block must match
            // exactly, even where n is 40.
            ASSERT_EQ(s.out[0][2 * n + i], (0.5f + 2.f) + (4.f - 1.f));
        }
    }
}

TEST(SumForms, InitialInputsOfSum4AreAddedFirst)
{
    // (x0 + 1e8) + (-1e8 + 1): the pair of held values is summed once.
    Options o;
    o.blockSize = 40;
    // Summing the three held values first would give 1e8 - 1e8 + 1 = 1 and a result of 9; the
    // expected 8 needs the pairs kept apart.
    Result r = run("Sum4", {audio(8.f), scalar(1e8f), scalar(-1e8f), scalar(1.f)}, o);
    for (float y : r.out[0])
        ASSERT_EQ(y, 8.f);
    // Small whole numbers add exactly in any order, so this run checks only that each of the three
    // held values is added once.
    Result small = run("Sum4", {audio(ramp(64, 0.f, 1.f)), scalar(1.f), scalar(2.f), scalar(3.f)});
    for (int i = 0; i < 64; ++i)
        ASSERT_EQ(small.out[0][i], static_cast<float>(i) + 6.f);
}

TEST(SumForms, InPlaceAndFirstSample)
{
    for (int n : {64, 40}) {
        SCOPED_TRACE(n);
        Options o;
        o.blockSize = n;
        o.aliasOutput = true;
        const std::vector<float> in = ramp(n, 1.f, 0.5f);
        Result r = run("Sum4", {audio(in), audio(1.f), control(2.f), scalar(3.f)}, o);
        // The constructor's sample is (1 + 1) + (2 + 3) = 7, and it must be computed before the
        // shared buffer is written.
        EXPECT_EQ(r.first[0], (1.f + 1.f) + (2.f + 3.f));
        // Each sample must be read before its own output replaces it. Sample 1 is (1.5 + 1) + 5 =
        // 7.5, whereas reading the already written sample 0 would give 13.
        for (int i = 0; i < n; ++i)
            ASSERT_EQ(r.out[0][i], (in[i] + 1.f) + (2.f + 3.f));
    }
}

} // namespace

} // namespace env_mul_add_test
