/*
 * Runs Rate_Init on three pairs of sample rate and block length and compares the derived figures
 * for exact double equality, so a formula that rounds differently fails.
 */
#include "QX_Rate.h"

#include <gtest/gtest.h>

namespace qx_rate_test {

namespace {

TEST(Rate, InitFillsEveryFigureForTheRatePairsInUse)
{
    struct Case {
        double rate;
        int32 n;
        double bufDuration, bufRate, slope;
        // Loops and remainder split the block into threes: 64 gives 21 and 1. A block of 1 has no
        // loops, and its filter slope is then 0 instead of 1 / 0.
        int32 loops, remain;
        double filterSlope;
    };
    const Case cases[] = {
        {48000.0, 64, 64.0 / 48000.0, 750.0, 1.0 / 64.0, 21, 1, 1.0 / 21.0}, // audio rate
        {750.0, 1, 1.0 / 750.0, 750.0, 1.0, 0, 1, 0.0},                      // its block rate
        {44100.0, 3, 3.0 / 44100.0, 14700.0, 1.0 / 3.0, 1, 0, 1.0},
    };
    for (const Case& c : cases) {
        Rate r;
        Rate_Init(&r, c.rate, c.n);
        EXPECT_EQ(r.mSampleRate, c.rate);
        EXPECT_EQ(r.mSampleDur, 1.0 / c.rate);
        EXPECT_EQ(r.mRadiansPerSample, twopi / c.rate);
        EXPECT_EQ(r.mBufLength, c.n);
        EXPECT_EQ(r.mBufDuration, c.bufDuration) << c.n;
        EXPECT_EQ(r.mBufRate, c.bufRate) << c.n;
        EXPECT_EQ(r.mSlopeFactor, c.slope) << c.n;
        EXPECT_EQ(r.mFilterLoops, c.loops) << c.n;
        EXPECT_EQ(r.mFilterRemain, c.remain) << c.n;
        EXPECT_EQ(r.mFilterSlope, c.filterSlope) << c.n;
    }
}

} // namespace

}  // namespace qx_rate_test
