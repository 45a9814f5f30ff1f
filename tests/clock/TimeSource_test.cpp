#include "clock/TimeSource.h"

#include <gtest/gtest.h>

#include <cmath>

namespace time_source_test {

namespace {

double g_fakeWall = 0.0;
double fakeWall() { return g_fakeWall; }

class TimeSourceTest : public ::testing::Test {
protected:
    void SetUp() override {
        g_fakeWall = 3900000000.0;
        ts.setWallClockForTest(fakeWall);
    }
    TimeSource ts;
};

TEST_F(TimeSourceTest, NowIsWallClockUntilFirstBlockAndAfterReset) {
    EXPECT_DOUBLE_EQ(ts.now(), g_fakeWall);
    ts.resetAudioThreadTime(4800.0, 48000.0);
    const double atReset = g_fakeWall;
    g_fakeWall += 3.0;
    EXPECT_DOUBLE_EQ(ts.now(), atReset);
    EXPECT_DOUBLE_EQ(ts.base(), atReset - 0.1);
}

TEST_F(TimeSourceTest, FreewheelFollowsSamplesAloneAndNeverCountsDrift) {
    ts.resetAudioThreadTime(0.0, 48000.0);
    const double base = ts.base();
    ts.setFreewheelClock(true);
    g_fakeWall += 100.0;  // the wall clock runs away: ignored
    EXPECT_DOUBLE_EQ(ts.updateAudioThreadNTP(48000.0, 48000.0), base + 1.0);
    EXPECT_DOUBLE_EQ(ts.base(), base);
    EXPECT_EQ(ts.driftGate().mTotal, 0u);
}

TEST_F(TimeSourceTest, ConstantDriftHalvesInAboutSixtyNineBlocksAndReportsOncePerMinute) {
    ts.resetAudioThreadTime(0.0, 48000.0);
    // The wall clock runs 10 ms ahead of the samples from the first block on.
    double pos = 0.0;
    double drift = 0.0;
    for (int i = 0; i < 69; ++i) {
        pos += 128.0;
        g_fakeWall = 3900000000.0 + pos / 48000.0 + 0.010;
        drift = g_fakeWall - ts.updateAudioThreadNTP(pos, 48000.0);
    }
    // After 69 pulls of 1 % the remaining drift is about half.
    EXPECT_NEAR(drift, 0.010 * std::pow(0.99, 69), 1e-6);
    EXPECT_NEAR(drift, 0.005, 0.0002);
    // Every block above 5 ms counted; only the first one opened the gate.
    const DriftLogGate& g = ts.driftGate();
    EXPECT_GT(g.mTotal, 60u);
    EXPECT_EQ(g.mWindowHits, g.mTotal - 1);
    EXPECT_DOUBLE_EQ(g.mLastLogNTP, 3900000000.0 + 128.0 / 48000.0 + 0.010);
}

TEST_F(TimeSourceTest, DriftOfExactlyFiveMillisecondsPullsButCountsNothing) {
    ts.setWallClockForTest(nullptr);
    TimeSource exact;
    // A base of 0 makes the block time exactly the offset, so the drift is exact.
    static double wall;
    wall = 0.005;
    exact.setWallClockForTest([] { return wall; });
    const double t = exact.updateAudioThreadNTP(0.0, 48000.0);
    EXPECT_DOUBLE_EQ(exact.base(), 0.00005);
    EXPECT_DOUBLE_EQ(t, exact.base());
    EXPECT_EQ(exact.driftGate().mTotal, 0u);
}

TEST_F(TimeSourceTest, ABlockRenderedLateIsComparedAtItsDueTime) {
    ts.resetAudioThreadTime(0.0, 48000.0);
    const double base = ts.base();
    // A render half a second behind: the wall clock is half a second past
    // each block's due time, and that is not drift.
    double pos = 0.0;
    for (int i = 0; i < 100; ++i) {
        pos += 128.0;
        g_fakeWall = 3900000000.0 + pos / 48000.0 + 0.5;
        EXPECT_DOUBLE_EQ(ts.updateAudioThreadNTP(pos, 48000.0, 0.5), base + pos / 48000.0);
    }
    EXPECT_DOUBLE_EQ(ts.base(), base);
    EXPECT_EQ(ts.driftGate().mTotal, 0u);
    // Lateness does not hide a clock that really runs ahead.
    g_fakeWall += 0.010;
    ts.updateAudioThreadNTP(pos, 48000.0, 0.5);
    EXPECT_NEAR(ts.base() - base, 0.0001, 1e-6);  // 1 % of it, to the resolution of NTP seconds
}

}  // namespace

}  // namespace time_source_test
