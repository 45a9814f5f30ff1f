/*
 * Follows musical beats as they become MIDI clock ticks. queueBeat stores a beat with its start,
 * name and length; generate, given the current time, turns the ticks that fall within the
 * lookahead into "/midi/clock/tick" messages in the engine-wide scheduler. The tests read them
 * back by draining that scheduler, so the fixture empties both ends before and after each test.
 */
#include "block/MidiClockOut.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "OscTestCodec.h"
#include "block/EngineScheduler.h"

namespace midi_clock_out_test {

namespace {

constexpr double T = 3900000000.0;  // an engine time in NTP seconds

// Expected times take the scheduler's own conversion, so they can be compared exactly.
int64_t fixed(double ntp) { return ntp_seconds_to_fixed(ntp); }

struct Handed {
    int64_t when;
    uint32_t tag;
    std::string osc;
};

// Everything the scheduler holds, earliest first.
std::vector<Handed> drainScheduler() {
    std::vector<Handed> out;
    EngineScheduler& s = get_scheduler();
    for (;;) {
        // Far later than any tick queued here, so everything handed over comes out.
        auto ev = s.popDue(fixed(T + 100000));
        if (ev.slot < 0) break;
        out.push_back({ev.when, ev.tag, std::string(reinterpret_cast<const char*>(ev.data), ev.size)});
        s.release(ev);
    }
    return out;
}

struct ClockOut : ::testing::Test {
    void SetUp() override {
        out.reset();
        get_scheduler().clear();
    }
    void TearDown() override {
        out.reset();
        get_scheduler().clear();
    }
    MidiClockOut out;
};

TEST_F(ClockOut, ABeatBecomesTwentyFourTicksHandedOnWithinTheLookahead) {
    ASSERT_TRUE(out.queueBeat(T, "v", 0.5));
    // The first tick is still 20 ms away, twice the lookahead.
    out.generate(T - 0.02);
    EXPECT_TRUE(drainScheduler().empty());
    out.generate(T);  // T + 0.5/24 lies beyond the 10 ms lookahead
    auto first = drainScheduler();
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].when, fixed(T));
    EXPECT_EQ(first[0].tag, SCHED_TAG_CLOCK);
    EXPECT_EQ(first[0].osc, osc_test::Msg("/midi/clock/tick").s("v").bytes());
    out.generate(T + 1);
    const auto rest = drainScheduler();
    ASSERT_EQ(rest.size(), 23u);
    // Each tick is worked out from the start of the beat instead of adding up steps, so rounding
    // does not build up. Tick 12 falls at T + 0.25.
    for (int i = 1; i < 24; ++i) EXPECT_EQ(rest[i - 1].when, fixed(T + (i * 0.5) / 24)) << i;
    EXPECT_EQ(out.pending(), 0u);
}

TEST_F(ClockOut, OverlappingBeatsInterleaveAndResetDropsWhatWaits) {
    // 2.4 s over 24 ticks is one every 0.1 s. At T + 0.05 the lookahead ends at T + 0.06, so a's
    // second tick at T + 0.1 has to wait.
    ASSERT_TRUE(out.queueBeat(T, "a", 2.4));
    ASSERT_TRUE(out.queueBeat(T + 0.05, "b", 0.0));  // all 24 due at once
    out.generate(T + 0.05);
    const auto got = drainScheduler();
    // a's first tick, then all of b's, though b was queued behind a.
    ASSERT_EQ(got.size(), 25u);
    EXPECT_EQ(got[0].osc, osc_test::Msg("/midi/clock/tick").s("a").bytes());
    for (size_t i = 1; i < got.size(); ++i) EXPECT_EQ(got[i].osc, osc_test::Msg("/midi/clock/tick").s("b").bytes());
    EXPECT_EQ(out.pending(), 23u);
    out.reset();
    out.generate(T + 10);
    EXPECT_TRUE(drainScheduler().empty());
}

TEST_F(ClockOut, AFullPoolRefusesTheBeatAndLongNamesAreSizedToFit) {
    for (size_t i = 0; i < MidiClockOut::kMaxBeats; ++i) ASSERT_TRUE(out.queueBeat(T + 100, "p", 1.0)) << i;
    EXPECT_FALSE(out.queueBeat(T + 100, "p", 1.0));
    out.generate(T + 200);  // frees every beat
    drainScheduler();
    const std::string longName(500, 'n');
    ASSERT_TRUE(out.queueBeat(T, longName, 0.0));
    // Refused for its length alone, since the pool has free beats again.
    EXPECT_FALSE(out.queueBeat(T, std::string(9000, 'n'), 0.0));
    out.generate(T);
    const auto got = drainScheduler();
    ASSERT_EQ(got.size(), 24u);
    EXPECT_EQ(got[0].osc, osc_test::Msg("/midi/clock/tick").s(longName).bytes());
}

}  // namespace

}  // namespace midi_clock_out_test
