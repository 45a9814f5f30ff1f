// The block's Link figures, worked out from a timeline directly, against
// what a SessionState of the same timeline says: to the bit, on either side
// of the timeline's origin, at bar and half-bar boundaries and far from them.

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

#include "clock/linkhost/LinkHost.h"

namespace timeline_figures_test {

namespace {

using corvantine::linkhost::Micros;
using corvantine::linkhost::SessionState;
using corvantine::linkhost::timelineFiguresAt;

uint64_t bits(double v) { return std::bit_cast<uint64_t>(v); }

TEST(TimelineFigures, MatchTheSessionStateToTheBit) {
    const struct {
        double bpm;
        double beatOrigin;
        int64_t timeOrigin;
    } timelines[] = {
        {120.0, 0.0, 0},
        {120.0005, 3.75, 1234567},
        {20.0, -7.5, 987654321},
        {999.0, 1e6 + 0.125, -5000000},
        {133.333333, 2.0000005, 4102444800000000},
    };
    const int64_t offsets[] = {0, 1, -1, 250000, 499999, 500000, 500001, -2000000, 1999999, 3600000000LL};
    const double quanta[] = {4.0, 3.0, 1.0, 0.0};
    for (const auto& tl : timelines) {
        for (const bool playing : {false, true}) {
            ableton::link::ApiState api{};
            api.timeline = ableton::link::Timeline{ableton::link::Tempo{tl.bpm}, ableton::link::Beats{tl.beatOrigin},
                                                   Micros{tl.timeOrigin}};
            api.startStopState = ableton::link::ApiStartStopState{playing, Micros{tl.timeOrigin}};
            const SessionState session(api, false);
            for (const int64_t offset : offsets) {
                for (const double q : quanta) {
                    const Micros t{tl.timeOrigin + offset};
                    const auto f = timelineFiguresAt(api, t, q);
                    SCOPED_TRACE(testing::Message() << tl.bpm << " BPM, " << offset << " us, quantum " << q);
                    EXPECT_EQ(bits(f.tempo), bits(session.tempo()));
                    EXPECT_EQ(bits(f.beat), bits(session.beatAtTime(t, q)));
                    EXPECT_EQ(bits(f.phase), bits(session.phaseAtTime(t, q)));
                    EXPECT_EQ(f.playing, playing);
                }
            }
        }
    }
}

// Times, beats and quanta whose millionths of a beat would overflow Link's
// sums give no figure, and the two requests leave the timeline as it was.
TEST(SessionState, RefusesWhatLinkCannotCarry) {
    ableton::link::ApiState api{};
    api.timeline = ableton::link::Timeline{ableton::link::Tempo{999.0}, ableton::link::Beats{2.0}, Micros{1000}};
    SessionState session(api, true);
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::nan("");
    const Micros now{5000000};
    const Micros far{int64_t{1} << 62};
    const struct {
        Micros t;
        double quantum;
    } badTimes[] = {{far, 4.0}, {Micros{-(int64_t{1} << 62)}, 4.0}, {Micros::max(), 4.0}, {Micros::min(), 4.0},
                    {now, 1e30}, {now, -1e30}, {now, inf}, {now, -inf}, {now, nan}};
    for (const auto& c : badTimes) {
        SCOPED_TRACE(testing::Message() << c.t.count() << " us, quantum " << c.quantum);
        EXPECT_TRUE(std::isnan(session.beatAtTime(c.t, c.quantum)));
        EXPECT_TRUE(std::isnan(session.phaseAtTime(c.t, c.quantum)));
    }
    for (const double beat : {1e30, -1e30, inf, nan, 1e13}) {
        EXPECT_EQ(session.timeAtBeat(beat, 4.0), SessionState::kNoTime) << beat;
        EXPECT_EQ(session.timeAtBeat(8.0, beat), SessionState::kNoTime) << beat;
    }
    const double before = session.beatAtTime(now, 4.0);
    session.requestBeatAtTime(1e30, now, 4.0);
    session.forceBeatAtTime(0.0, far, 4.0);
    session.forceBeatAtTime(0.0, now, nan);
    EXPECT_EQ(bits(session.beatAtTime(now, 4.0)), bits(before));
    // Inside the range the figures are Link's own.
    EXPECT_TRUE(std::isfinite(before));
    EXPECT_NE(session.timeAtBeat(1e9, 4.0), SessionState::kNoTime);
}

}  // namespace

}  // namespace timeline_figures_test
