// The lookahead limiter: its core's figures and arithmetic, and both units
// through the unit harness.

#include "synth/units/filter/FilterTvLimiterCore.h"

#include "UnitHarness.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace filter_tv_limiter_test {

using namespace unit_harness;
using tavomir::dsp::TVLimiterCore;

namespace {

TEST(TVLimiterCore, LookaheadAndBlockFigures)
{
    EXPECT_EQ(TVLimiterCore::lookaheadSamples(0.f, 48000.0), 4);
    EXPECT_EQ(TVLimiterCore::lookaheadSamples(-1.f, 48000.0), 4);
    EXPECT_EQ(TVLimiterCore::lookaheadSamples(std::nanf(""), 48000.0), 4);
    EXPECT_EQ(TVLimiterCore::lookaheadSamples(2.f, 48000.0), 65536);
    EXPECT_EQ(TVLimiterCore::lookaheadSamples(0.001f, 48000.0), 48);
    EXPECT_EQ(TVLimiterCore::boxLength(48), 17);
    EXPECT_EQ(TVLimiterCore::memoryBytes(48, 2), size_t(4 * (96 + 51 + 51) + 4 * 51));
    TVLimiterCore core;
    std::vector<char> mem(TVLimiterCore::memoryBytes(48, 1));
    core.configure(48, 1, 44100.0, mem.data());
    core.reset();
    const auto c = core.coefs(0.f, 0.f);
    EXPECT_EQ(c.level, 1e-6f);
    EXPECT_NEAR(c.fast, 0.797, 0.001);
    EXPECT_NEAR(c.slow, 0.972, 0.001);
    EXPECT_EQ(core.onePoleCoef(1.f / 88200.f), 0.f) << "under one sample: no smoothing";
}

// The envelope attacks at once and, after a long overload, releases with the
// slow coefficient; a short one releases nearly with the fast one.
TEST(TVLimiterCore, ReleaseSlowsAfterASustainedOverload)
{
    for (const int loud : {2000, 3}) {
        TVLimiterCore core;
        std::vector<char> mem(TVLimiterCore::memoryBytes(4, 1));
        core.configure(4, 1, 1000.0, mem.data());
        core.reset();
        const auto c = core.coefs(0.5f, 0.01f);
        for (int i = 0; i < loud; ++i)
            core.nextGain(2.f, c);
        ASSERT_EQ(core.mEnv, 0.25f) << "attack is immediate";
        // The loud sample stays in the window for the n samples after it.
        for (int i = 0; i < 4; ++i)
            core.nextGain(0.f, c);
        ASSERT_EQ(core.mEnv, 0.25f);
        const float sustain = core.mSustain + c.sustainAlpha * ((1.f - 1.f) - core.mSustain);
        float depth = sustain / 0.25f;
        depth = depth > 1.f ? 1.f : depth;
        core.nextGain(0.f, c);
        const float coef = c.fast + (c.slow - c.fast) * depth;
        EXPECT_EQ(core.mEnv, 1.f + coef * (0.25f - 1.f)) << loud;
        if (loud > 1000) {
            EXPECT_EQ(depth, 1.f) << "fully slow after a second of overload";
        } else {
            EXPECT_LT(depth, 0.5f);
        }
    }
}

// A signal that never exceeds the level comes out delayed, gain 1.
TEST(TVLimiter, QuietSignalIsDelayedByItsLookaheadExactly)
{
    const int n = 48;
    std::vector<float> x;
    for (int i = 0; i < 256; ++i)
        x.push_back(0.4f * std::sin(0.05f * static_cast<float>(i)));
    Result r = run("TVLimiter", {audio(x), scalar(0.5f), scalar(0.001f), scalar(0.01f)},
                   {.blockSize = 64, .blocks = 4});
    ASSERT_TRUE(r.built);
    EXPECT_EQ(r.first[0], 0.f);
    // The constructor ran one sample ahead of the first block, so sample 0
    // also leaves once at n - 1.
    for (int i = 0; i < 256; ++i) {
        const float expected = i < n - 1 ? 0.f : (i == n - 1 ? x[0] : x[static_cast<size_t>(i - n)]);
        ASSERT_EQ(r.out[0][static_cast<size_t>(i)], expected) << i;
    }
}

TEST(TVLimiter, APeakNeverLeavesAboveTheLevel)
{
    const int n = 48;
    std::vector<float> x(512, 0.f);
    x[200] = 1.f;
    for (int i = 300; i < 512; ++i)
        x[static_cast<size_t>(i)] = (i % 2 ? 1.f : -1.f) * 2.f;
    Result r = run("TVLimiter", {audio(x), scalar(0.5f), scalar(0.001f), scalar(0.05f)},
                   {.blockSize = 64, .blocks = 8});
    ASSERT_TRUE(r.built);
    float most = 0.f;
    for (float v : r.out[0])
        most = std::max(most, std::fabs(v));
    EXPECT_LE(most, 0.5f * (1.f + 1e-6f));
    // The impulse leaves n samples later, with the gain at the level.
    EXPECT_NEAR(r.out[0][200 + n], 0.5f, 1e-6f);
    EXPECT_EQ(r.out[0][200 + n - 1], 0.f);
}

TEST(TVLimiter, StereoSharesOneGainAndReportsIt)
{
    std::vector<float> left(256, 0.1f), right(256, 0.1f);
    for (int i = 100; i < 256; ++i)
        left[static_cast<size_t>(i)] = 1.f;
    Result r = run("TVLimiter2", {audio(left), audio(right), scalar(0.5f), scalar(0.001f), scalar(0.01f)},
                   {.blockSize = 64, .blocks = 4, .numOutputs = 3});
    ASSERT_TRUE(r.built);
    ASSERT_FALSE(r.done);
    EXPECT_EQ(r.first, (std::vector<float>{0.f, 0.f, 0.f}));
    const size_t late = 250;
    EXPECT_NEAR(r.out[0][late], 0.5f, 1e-5f);
    EXPECT_NEAR(r.out[1][late], 0.05f, 1e-5f) << "the quiet channel takes the same gain";
    EXPECT_NEAR(r.out[2][late], 0.5f, 1e-5f);

    // Declared with two outputs, it writes two and runs.
    r = run("TVLimiter2", {audio(left), audio(right), scalar(0.5f), scalar(0.001f), scalar(0.01f)},
            {.blockSize = 64, .blocks = 4, .numOutputs = 2});
    ASSERT_EQ(r.out.size(), 2u);
    EXPECT_FALSE(r.done);
    EXPECT_NEAR(r.out[0][late], 0.5f, 1e-5f);

    // Too few inputs: the standard failure path.
    r = run("TVLimiter2", {audio(left), audio(right), scalar(0.5f)}, {.blockSize = 64, .numOutputs = 2});
    EXPECT_TRUE(r.done);
}

TEST(TVLimiter, AControlRateSignalIsReadAsItsValue)
{
    Result r = run("TVLimiter", {control(2.f), scalar(0.5f), scalar(0.001f), scalar(0.01f)},
                   {.blockSize = 64, .blocks = 2});
    ASSERT_TRUE(r.built);
    EXPECT_NEAR(r.out[0].back(), 0.5f, 1e-5f);
}

} // namespace

} // namespace filter_tv_limiter_test
