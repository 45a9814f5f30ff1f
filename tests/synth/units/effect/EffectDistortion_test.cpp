// The distortion units' value rules, their ramps and sample clocks.

#include "QX_RGen.h"
#include "QX_World.h"

#include "UnitHarness.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

using namespace unit_harness;

namespace effect_distortion_test {

namespace {

// Runs each distortion unit on short, known inputs and compares its samples with values worked out
// by hand or by formula. Most tests use run(), which returns the collected output; the ramp test
// steps a UnitRig block by block to see where a parameter change lands. Units that keep a clock or
// a random generator carry state from sample to sample, so their expectations depend on what the
// constructor consumed or on the seed set just before the run.
TEST(CrossoverDistortion, DeadZoneValueTable)
{
    const std::vector<float> x = {1.f, 0.5f, 0.25f, 0.1f, 0.f, -1.f};
    // The values fit z = |x| - amp, kept as it is from 0 up and otherwise turned into z * (1 + 4z)
    // * 0.5, with the sign of x put back. For x = 0.1, z is -0.4 and the result -0.4 * -0.6 * 0.5
    // = 0.12.
    const std::vector<float> want = {0.5f, 0.f, 0.f, 0.12f, 0.25f, -0.5f};
    auto r = run("CrossoverDistortion", {audio(x), control(0.5f), control(0.5f)});
    ASSERT_TRUE(r.built);
    for (size_t i = 0; i < x.size(); ++i) EXPECT_FLOAT_EQ(r.out[0][i], want[i]) << x[i];

    auto pass = run("CrossoverDistortion", {audio(x), control(0.f), control(0.5f)});
    for (size_t i = 0; i < x.size(); ++i) EXPECT_EQ(pass.out[0][i], x[i]) << "amp 0 passes " << x[i];

    auto nan = run("CrossoverDistortion", {audio(0.2f), control(0.5f), control(0.f)});
    EXPECT_TRUE(std::isnan(nan.out[0][0])) << "smooth 0 makes rfade infinite";
}

TEST(CrossoverDistortion, AmpChangeRampsAcrossOneBlock)
{
    // Amp is 0.5 in the first block and 1 from the second on. Input 2 stays above the dead zone,
    // so the output is simply 2 - amp.
    UnitRig rig("CrossoverDistortion", {audio(2.f), control({0.5f, 1.f}), control(0.5f)}, {.blocks = 3});
    ASSERT_TRUE(rig.built());
    rig.step();
    for (int i = 0; i < 64; ++i) ASSERT_EQ(rig.out(0)[i], 1.5f);
    rig.step();
    // amp ramps from 0.5 to 1 over the block: the output falls from 1.5 to 1.
    EXPECT_EQ(rig.out(0)[0], 1.5f);
    // Halfway through the block amp is 0.5 + 0.5 * 32 / 64 = 0.75, which gives 1.25. The last
    // sample is still one step short of the target.
    EXPECT_NEAR(rig.out(0)[32], 1.25f, 1e-6f);
    EXPECT_NEAR(rig.out(0)[63], 1.f + 0.5f / 64.f, 1e-6f);
    rig.step();
    for (int i = 0; i < 64; ++i) ASSERT_EQ(rig.out(0)[i], 1.f);
}

TEST(SmoothDecimator, AtFullRateItInterpolatesTheHeldSamples)
{
    std::vector<float> x(128);
    // The ramp runs from -3 to 7 and then wraps, so both small and large steps get interpolated.
    // Output 13 lies between 7 and -3: 7 + 0.25 * -10 = 4.5.
    for (size_t i = 0; i < x.size(); ++i) x[i] = float(i % 11) - 3.f;
    auto r = run("SmoothDecimator", {audio(x), control(48000.f), control(0.25f)}, {.blocks = 2});
    ASSERT_TRUE(r.built);
    // Every sample is taken with phase 0: in[i-3] + smooth * (in[i-2] - in[i-3]).
    for (size_t i = 4; i < x.size(); ++i)
        ASSERT_FLOAT_EQ(r.out[0][i], x[i - 3] + 0.25f * (x[i - 2] - x[i - 3])) << i;

    auto still = run("SmoothDecimator", {audio(x), control(-5.f), control(1.f)});
    for (float v : still.out[0]) ASSERT_EQ(v, 0.f) << "a rate of 0 or less takes nothing new";
}

TEST(Decimator, QuantiserLevelsAreOddMultiplesOfHalfAStep)
{
    const std::vector<float> x = {0.f, 0.003f, 0.005f, -0.003f};
    // Zero is not an output level: with a step near 0.007807, inputs 0 and 0.003 give minus half a
    // step, 0.005 and -0.003 plus half a step.
    const std::vector<float> want = {-0.0039035f, -0.0039035f, 0.0039035f, 0.0039035f};
    auto r = run("Decimator", {audio(x), control(48000.f), control(8.f)});
    ASSERT_TRUE(r.built);
    for (size_t i = 0; i < x.size(); ++i) EXPECT_NEAR(r.out[0][i], want[i], 1e-6f) << x[i];

    // These bit counts switch the quantiser off. The rate is twice the 48000 used above, and still
    // every sample gets through.
    for (float bits : {0.f, 0.5f, 31.f, 40.f}) {
        auto p = run("Decimator", {audio(x), control(96000.f), control(bits)});
        for (size_t i = 0; i < x.size(); ++i) EXPECT_EQ(p.out[0][i], x[i]) << "bits " << bits;
    }
}

TEST(Decimator, HalfRateHoldsEachSampleTwice)
{
    std::vector<float> x(64);
    for (size_t i = 0; i < x.size(); ++i) x[i] = float(i);
    // Half the sample rate moves the clock by 0.5 per sample, and 0 bits leaves the values
    // unquantised, so the output must be exactly 0, 0, 2, 2, 4, 4.
    auto r = run("Decimator", {audio(x), control(24000.f), control(0.f)});
    ASSERT_TRUE(r.built);
    EXPECT_EQ(r.first[0], 0.f) << "the constructor's sample reaches only half a step";
    // The clock reached 0.5 in the constructor: samples 0, 2, 4 ... are taken.
    for (size_t i = 0; i < x.size(); ++i) ASSERT_EQ(r.out[0][i], float(i - i % 2)) << i;
}

TEST(SineShaper, LimitScalesTheSine)
{
    const std::vector<float> x = {0.f, 0.5f, -2.f, 10.f};
    auto one = run("SineShaper", {audio(x), control(1.f)});
    for (size_t i = 0; i < x.size(); ++i) EXPECT_EQ(one.out[0][i], std::sin(x[i]));
    auto two = run("SineShaper", {audio(x), control(2.f)});
    for (size_t i = 0; i < x.size(); ++i) EXPECT_EQ(two.out[0][i], 2.f * std::sin(x[i] * 0.5f));
    auto zero = run("SineShaper", {audio(x), control(0.f)});
    // 0.5 divided by a limit of 0 is infinite, and the sine of infinity is NaN.
    EXPECT_TRUE(std::isnan(zero.out[0][1]));
}

TEST(Disintegrator, ProbabilityChoosesWholeHalfWaves)
{
    std::vector<float> x(256);
    for (size_t i = 0; i < x.size(); ++i) x[i] = std::sin(float(i) * 0.3f + 0.1f);
    auto none = run("Disintegrator", {audio(x), control(0.f), control(-1.f)}, {.blocks = 4});
    ASSERT_TRUE(none.built);
    for (size_t i = 0; i < x.size(); ++i) ASSERT_EQ(none.out[0][i], x[i]);

    // With probability 1 and multiplier -1 a chosen half-wave is an exact negation. The input
    // phase is 0.3 * i + 0.1, which first passes pi at i = 11, so samples 0 to 10 come through
    // unchanged.
    auto all = run("Disintegrator", {audio(x), control(1.f), control(-1.f)}, {.blocks = 4});
    // Until the first sign change nothing is chosen; after it every half-wave
    // is flipped.
    size_t firstChange = 1;
    while (!((x[firstChange - 1] > 0.f) != (x[firstChange] > 0.f))) ++firstChange;
    for (size_t i = 0; i < firstChange; ++i) ASSERT_EQ(all.out[0][i], x[i]);
    for (size_t i = firstChange; i < x.size(); ++i) ASSERT_EQ(all.out[0][i], -x[i]) << i;

    // The choices come from the synth's generator: a reseed repeats them.
    harnessWorld()->mRGen[0].init(5);
    auto a = run("Disintegrator", {audio(x), control(0.5f), control(0.f)}, {.blocks = 4});
    // Without this second seeding the next run would continue the random sequence where the first
    // stopped and choose other half-waves.
    harnessWorld()->mRGen[0].init(5);
    auto b = run("Disintegrator", {audio(x), control(0.5f), control(0.f)}, {.blocks = 4});
    EXPECT_EQ(a.out[0], b.out[0]);
    EXPECT_NE(a.out[0], x) << "about half the half-waves are silenced";
}

TEST(Distortion, TooFewInputsGiveSilence)
{
    // Each kind gets its audio input alone, while the tests above give SineShaper two inputs and
    // the others three. The unit must still build, report done and output zeros.
    for (const char* kind : {"CrossoverDistortion", "SmoothDecimator", "Decimator", "SineShaper", "Disintegrator"}) {
        auto r = run(kind, {audio(1.f)});
        ASSERT_TRUE(r.built) << kind;
        EXPECT_TRUE(r.done) << kind;
        for (float v : r.out[0]) ASSERT_EQ(v, 0.f) << kind;
    }
}

} // namespace

}  // namespace effect_distortion_test
