// The liveness and rate-skew monitors fed with made-up timelines.

#include <gtest/gtest.h>

#include "devices/LivenessMonitors.h"

using tavomir::audio::LivenessMonitor;
using tavomir::audio::LivenessPhase;
using tavomir::audio::RateSkewMonitor;

namespace liveness_monitors_test {

namespace {

TEST(LivenessMonitor, FollowsStallsAndConfirmsRecovery) {
    LivenessMonitor m(1000, 1000);
    EXPECT_EQ(m.phase(0), LivenessPhase::Stalled);
    m.observe(5, 0);
    EXPECT_EQ(m.phase(0), LivenessPhase::Live);  // first sight counts as live at once
    m.observe(6, 100);
    EXPECT_EQ(m.phase(500), LivenessPhase::Live);
    m.observe(6, 1000);  // unchanged count: not an advance
    EXPECT_EQ(m.phase(1099), LivenessPhase::Live);
    EXPECT_EQ(m.phase(1100), LivenessPhase::Stalled);
    m.observe(7, 1300);  // advance after the stall: a new run
    EXPECT_EQ(m.phase(1400), LivenessPhase::Confirming);
    for (int64_t t = 1500; t <= 2300; t += 200) m.observe(uint64_t(t), t);
    EXPECT_EQ(m.phase(2299), LivenessPhase::Confirming);
    EXPECT_EQ(m.phase(2300), LivenessPhase::Live);
}

TEST(RateSkewMonitor, ReportsConsecutiveBadWindowsAndRestarts) {
    RateSkewMonitor m(100, 50, 0.1, 2);
    uint64_t frames = 0;
    int64_t t = 0;
    auto feed = [&](int windows, double framesPerUnit, double nominal = 48) {
        for (int i = 0; i < windows * 4; ++i) {
            t += 25;
            frames += uint64_t(25 * framesPerUnit);
            m.observe(frames, nominal, t);
        }
    };
    m.observe(frames, 48, t);
    feed(1, 96);
    EXPECT_DOUBLE_EQ(m.lastRatio(), 2.0);
    EXPECT_FALSE(m.skewed());
    feed(1, 96);
    EXPECT_TRUE(m.skewed());
    feed(1, 48);
    EXPECT_FALSE(m.skewed());
    EXPECT_DOUBLE_EQ(m.lastRatio(), 1.0);

    // Each of these opens a new window and clears the streak.
    struct Restart {
        const char* what;
        uint64_t frames;
        double nominal;
        int64_t dt;
    };
    for (const Restart& r : {Restart{"nominal rate changed", 0, 44.1, 25}, Restart{"gap", 0, 48, 51},
                             Restart{"counter backwards", uint64_t(-1), 48, 25}, Restart{"rate 0", 0, 0, 25}}) {
        feed(2, 96);
        ASSERT_TRUE(m.skewed()) << r.what;
        t += r.dt;
        const uint64_t f = r.frames == uint64_t(-1) ? frames - 10 : frames + 1200;
        m.observe(f, r.nominal, t);
        EXPECT_FALSE(m.skewed()) << r.what;
        frames = f;
        m.observe(frames, 48, t);
    }
    feed(1, 96);
    m.reset();
    EXPECT_FALSE(m.skewed());
}

// A device that stops for a while and then runs at its rate again is not a
// slow device: the stalled stretch is left out of the windows, however many
// windows the stall and the rest of its window cover.
TEST(RateSkewMonitor, AStallIsNotReadAsASlowDevice) {
    RateSkewMonitor m(100, 50, 0.05, 1);
    uint64_t frames = 0;
    int64_t t = 0;
    m.observe(frames, 48, t);
    for (int stall = 0; stall < 3; ++stall) {
        for (int i = 0; i < 6; ++i) {  // on rate, then stopped for 120 units, polled every 20
            t += 20;
            frames += 20 * 48;
            m.observe(frames, 48, t);
        }
        for (int i = 0; i < 6; ++i) {
            t += 20;
            m.observe(frames, 48, t);
        }
        for (int i = 0; i < 12; ++i) {
            t += 20;
            frames += 20 * 48;
            m.observe(frames, 48, t);
            EXPECT_FALSE(m.skewed()) << "stall " << stall << " poll " << i << " ratio " << m.lastRatio();
        }
    }
    EXPECT_DOUBLE_EQ(m.lastRatio(), 1.0);
    // A device that runs slow throughout still is one.
    for (int i = 0; i < 12; ++i) {
        t += 20;
        frames += 20 * 30;
        m.observe(frames, 48, t);
    }
    EXPECT_TRUE(m.skewed());
}

}  // namespace

}  // namespace liveness_monitors_test
