// MIDI clock timelines: the tempo estimator fed with pulse sequences, the
// slot life cycle (claim, staleness, eviction, primary) and the queries,
// on a Link clock the test steps by hand.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "clock/CorvClock.h"
#include "clock/MidiTimelines.h"

namespace midi_timelines_test {

namespace {

constexpr int64_t kBase = 5'000'000'000;  // Link time of device time 0
constexpr double kPeriod120 = 60e6 / (120.0 * 24.0);

struct Timelines : ::testing::Test {
    void SetUp() override {
        // The callback lists the timelines, as the MIDI glue's does: it
        // deadlocks unless it runs outside the timeline lock.
        tl.setTimelinesChangedCallback([this] {
            ++callbacks;
            lastRows = tl.listTimelines();
        });
    }
    // One clock pulse at device time `ts`, arriving as it is sent.
    void pulse(int id, int64_t ts) {
        now = kBase + ts;
        tl.midiTimelinePulse(id, uint64_t(ts));
    }
    // Pulses at the given intervals after a first one at `start`; returns
    // the device time of the last.
    int64_t pulses(int id, const std::vector<int64_t>& intervals, int64_t start = 0) {
        pulse(id, start);
        for (int64_t iv : intervals) pulse(id, start += iv);
        return start;
    }
    static std::vector<int64_t> repeat(int64_t iv, int n) { return std::vector<int64_t>(size_t(n), iv); }
    static std::vector<int64_t> join(std::vector<std::vector<int64_t>> parts) {
        std::vector<int64_t> all;
        for (auto& p : parts) all.insert(all.end(), p.begin(), p.end());
        return all;
    }
    double beatNow(int id) { return tl.timelineBeatAtLinkTime(id, now, 4.0); }
    const TimelineInfo& row(int id) {
        rows = tl.listTimelines();
        for (const TimelineInfo& r : rows)
            if (tl.resolveTimeline(r.name.c_str()) == id && r.name != "link") return r;
        static TimelineInfo none;
        return none;
    }

    CorvClock clock;
    int64_t now = kBase;
    MidiTimelines tl{clock, [this] { return now; }};
    int callbacks = 0;
    std::vector<TimelineInfo> lastRows;
    std::vector<TimelineInfo> rows;
};

struct PulseCase {
    const char* what;
    std::vector<int64_t> intervals;
    double bpm;
};

TEST_F(Timelines, TempoFromPulseSequences) {
    const int64_t p = 20833;  // 120 BPM
    const int64_t half = 10417;
    const PulseCase cases[] = {
        {"steady 120", repeat(p, 30), 60e6 / (p * 24.0)},
        {"steady 60 from 24 intervals", repeat(41667, 24), 60e6 / (41667 * 24.0)},
        {"first interval skips the quarter-period test", {8000}, 60e6 / (8000 * 24.0)},
        {"one short interval between steady ones", join({repeat(p, 12), {half}, repeat(p, 12)}), 60e6 / (p * 24.0)},
        {"two short ones then steady", join({repeat(p, 12), {half, half}, repeat(p, 5)}), 60e6 / (p * 24.0)},
        {"short, long, short do not add up", join({repeat(p, 12), {half, 2 * p, half}}), 60e6 / (p * 24.0)},
        {"third short one in a row is a new tempo", join({repeat(p, 10), {half, half, half}}), 60e6 / (half * 24.0)},
        {"third long one in a row is a new tempo", join({repeat(p, 10), {2 * p, 2 * p, 2 * p}}), 60e6 / (2 * p * 24.0)},
        {"outliers need ten intervals first", join({repeat(p, 5), {half}}), 60e6 / ((5 * p + half) / 6.0 * 24.0)},
        {"window holds the last 48", join({repeat(20000, 48), repeat(20050, 24)}), 60e6 / (20025 * 24.0)},
        {"extra pulse inside the grid (range floor)", join({repeat(p, 12), {6000, p - 6000}, repeat(p, 3)}),
         60e6 / (p * 24.0)},
        {"pulse under a quarter period", join({repeat(p, 12), {4000, p - 4000}, repeat(p, 3)}), 60e6 / (p * 24.0)},
        {"above 400 BPM is never fed", repeat(1000, 10), 60.0},
        {"below 10 BPM is never fed", repeat(300000, 4), 60.0},
    };
    for (const PulseCase& c : cases) {
        SCOPED_TRACE(c.what);
        const int id = tl.claimMidiTimeline(c.what, "");
        ASSERT_GT(id, 0);
        const int64_t last = pulses(id, c.intervals, 1'000'000);
        EXPECT_NEAR(tl.timelineBpm(id), c.bpm, 1e-6);
        // Every pulse after the first counts, fed or not.
        now = kBase + last;
        EXPECT_NEAR(beatNow(id), double(c.intervals.size()) / 24.0, 1e-9);
        tl.freeMidiTimeline(id);
    }
}

TEST_F(Timelines, PulsesReportTempoChangesOfOneBpmOrMore) {
    const int id = tl.claimMidiTimeline("port", "Port");
    ASSERT_EQ(callbacks, 1);
    pulse(id, 0);  // tempo 60 against nothing reported yet
    EXPECT_EQ(callbacks, 2);
    EXPECT_EQ(beatNow(id), 0.0);
    int64_t ts = 0;
    for (int k = 0; k < 12; ++k) pulse(id, ts += 20833);  // 60 -> 120 on the first interval
    EXPECT_EQ(callbacks, 3);
    ASSERT_EQ(lastRows.size(), 2u);
    EXPECT_NEAR(lastRows[1].bpm, 120.0, 0.01);
    // Jitter below one BPM reports nothing.
    for (int64_t iv : {20900, 20800, 20870}) pulse(id, ts += iv);
    EXPECT_EQ(callbacks, 3);
}

TEST_F(Timelines, DeviceTimeMapsOnceSoArrivalJitterIsIgnored) {
    const int id = tl.claimMidiTimeline("port", nullptr);
    int64_t ts = 0;
    for (int k = 0; k < 20; ++k, ts += 20833) {
        now = kBase + ts + (k % 2 ? 3000 : 0);  // late delivery every other pulse
        tl.midiTimelinePulse(id, uint64_t(ts));
    }
    EXPECT_NEAR(tl.timelineBpm(id), 60e6 / (20833 * 24.0), 1e-9);
    // Device time stamps near the top of the range wrap in the mapping.
    const int wrap = tl.claimMidiTimeline("wrap", nullptr);
    const uint64_t top = std::numeric_limits<uint64_t>::max() - 30000;
    tl.midiTimelinePulse(wrap, top);
    tl.midiTimelinePulse(wrap, top + 20833);
    tl.midiTimelinePulse(wrap, top + 2 * 20833);  // past 2^64
    EXPECT_NEAR(tl.timelineBpm(wrap), 60e6 / (20833 * 24.0), 1e-9);
}

TEST_F(Timelines, ClaimByName) {
    EXPECT_EQ(tl.claimMidiTimeline("", "x"), -1);
    EXPECT_EQ(tl.claimMidiTimeline(nullptr, "x"), -1);
    EXPECT_EQ(callbacks, 0);
    const int a = tl.claimMidiTimeline("keys", "Keys 1");
    EXPECT_EQ(a, 1);
    EXPECT_EQ(tl.claimMidiTimeline("keys", "other raw"), a);
    EXPECT_EQ(callbacks, 1);
    const int b = tl.claimMidiTimeline("pads", "");
    ASSERT_EQ(b, 2);
    const std::vector<TimelineInfo> all = tl.listTimelines();
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0].name, "link");
    EXPECT_EQ(all[0].raw, "link");
    EXPECT_EQ(all[0].bpm, clock.getBpm());
    EXPECT_TRUE(all[0].clocking);
    EXPECT_FALSE(all[0].primary);
    EXPECT_EQ(all[1].name, "midi:keys");
    EXPECT_EQ(all[1].raw, "Keys 1");
    EXPECT_DOUBLE_EQ(all[1].bpm, 60.0);
    EXPECT_TRUE(all[1].clocking && all[1].primary && !all[1].stale);
    EXPECT_EQ(all[2].raw, "pads");  // no raw name: the normalized one
    EXPECT_FALSE(all[2].primary);
}

TEST_F(Timelines, NameResolution) {
    const int keys = tl.claimMidiTimeline("keys", "Keys");
    struct Case {
        const char* name;
        int id;
    } const cases[] = {
        {nullptr, 0}, {"", 0}, {"link", 0}, {"midi", keys}, {"midi:keys", keys},
        {"midi:", -1}, {"midi:none", -1}, {"midi:Keys", -1}, {"LINK", -1}, {"midix", -1},
    };
    for (const Case& c : cases) EXPECT_EQ(tl.resolveTimeline(c.name), c.id) << (c.name ? c.name : "(null)");
    EXPECT_EQ(tl.resolveOrClaimTimeline("midi:"), -1);
    EXPECT_EQ(tl.resolveOrClaimTimeline("midi:keys"), keys);
    EXPECT_EQ(tl.resolveOrClaimTimeline("link"), 0);
    EXPECT_EQ(tl.resolveOrClaimTimeline("other"), -1);
    const int pads = tl.resolveOrClaimTimeline("midi:pads");
    EXPECT_EQ(pads, 2);
    EXPECT_EQ(row(pads).raw, "pads");
    tl.freeMidiTimeline(keys);
    tl.freeMidiTimeline(keys);  // inactive: nothing, no callback
    EXPECT_EQ(callbacks, 3);
    EXPECT_EQ(tl.resolveTimeline("midi"), pads);
    tl.freeMidiTimeline(pads);
    EXPECT_EQ(tl.resolveTimeline("midi"), -1);
}

TEST_F(Timelines, StalenessAndPrimary) {
    const int a = tl.claimMidiTimeline("a", "");
    const int b = tl.claimMidiTimeline("b", "");
    EXPECT_EQ(tl.resolveTimeline("midi"), a);
    now += 1'000'000;
    tl.setMidiTimelineTransport(b, 99, 0.0);  // an unknown kind still counts as input
    now = kBase + 1'500'000;                  // exactly 1.5 s: not yet
    tl.tickMidiStaleness();
    EXPECT_FALSE(row(a).stale);
    const int before = callbacks;
    now += 1;
    tl.tickMidiStaleness();
    EXPECT_TRUE(row(a).stale);
    EXPECT_FALSE(row(a).clocking);
    EXPECT_EQ(callbacks, before + 1);
    EXPECT_EQ(tl.resolveTimeline("midi"), b);
    tl.tickMidiStaleness();  // nothing changes, nothing reported
    EXPECT_EQ(callbacks, before + 1);

    // A pulse makes it fresh and always reports, but the primary waits for
    // the next claim, free or staleness change.
    tl.midiTimelinePulse(a, 0);
    now = kBase + 1'500'002;
    EXPECT_FALSE(row(a).stale);
    EXPECT_EQ(callbacks, before + 2);
    EXPECT_EQ(tl.resolveTimeline("midi"), b);
    tl.claimMidiTimeline("c", "");
    EXPECT_EQ(tl.resolveTimeline("midi"), a);

    // All stale: the lowest active id.
    now += 10'000'000;
    tl.tickMidiStaleness();
    EXPECT_EQ(tl.resolveTimeline("midi"), a);
    EXPECT_EQ(tl.resolveTimeline("midi:b"), b);  // stale slots still resolve
}

TEST_F(Timelines, EightFreshSlotsThenEvictionOfTheFirstToGoStale) {
    const char* names[] = {"p1", "p2", "p3", "p4", "p5", "p6", "p7", "p8"};
    for (int k = 0; k < 8; ++k) ASSERT_EQ(tl.claimMidiTimeline(names[k], ""), k + 1);
    const int before = callbacks;
    EXPECT_EQ(tl.claimMidiTimeline("p9", ""), -1);
    EXPECT_EQ(callbacks, before);

    now = kBase + 1'000'000;
    for (int id = 1; id <= 8; ++id)
        if (id != 3) tl.setMidiTimelineTransport(id, 1, 0.0);
    now = kBase + 1'600'000;
    tl.tickMidiStaleness();  // slot 3 alone
    now = kBase + 2'600'000;
    tl.tickMidiStaleness();  // all others, later
    EXPECT_EQ(tl.claimMidiTimeline("p9", "Nine"), 3);
    EXPECT_EQ(tl.resolveTimeline("midi:p3"), -1);
    EXPECT_EQ(row(3).raw, "Nine");
    EXPECT_DOUBLE_EQ(row(3).bpm, 60.0);  // a fresh slot, nothing of p3 kept
    EXPECT_EQ(tl.timelineIsPlaying(3), false);
    // Same moment of going stale: the lowest id goes.
    EXPECT_EQ(tl.claimMidiTimeline("p10", ""), 1);
    EXPECT_EQ(tl.resolveTimeline("midi"), 1);
}

TEST_F(Timelines, StaleSlotClaimedAgainKeepsItsBeatAndTempo) {
    const int id = tl.claimMidiTimeline("keys", "Keys");
    tl.setMidiTimelineTempo(id, 120.0);
    tl.setMidiTimelineTransport(id, 1, 0.0);
    now += 2'000'000;
    tl.tickMidiStaleness();
    ASSERT_TRUE(row(id).stale);
    now += 500'000;
    const double beat = beatNow(id);
    EXPECT_NEAR(beat, 5.0, 1e-9);  // 2.5 s at 120 BPM
    const int before = callbacks;
    EXPECT_EQ(tl.claimMidiTimeline("keys", "ignored"), id);
    EXPECT_EQ(callbacks, before + 1);
    EXPECT_FALSE(row(id).stale);
    EXPECT_EQ(row(id).raw, "Keys");
    EXPECT_NEAR(beatNow(id), beat, 1e-9);
    EXPECT_NEAR(tl.timelineBpm(id), 120.0, 1e-9);
    EXPECT_TRUE(tl.timelineIsPlaying(id));
    // The next pulses start from there with a new device-time mapping.
    pulses(id, repeat(20833, 4), 77'000'000'000);
    EXPECT_NEAR(beatNow(id), beat + 4.0 / 24.0, 1e-6);
}

TEST_F(Timelines, TempoSetKeepsTheBeatAndClampsBelowOne) {
    const int id = tl.claimMidiTimeline("keys", "");
    pulses(id, repeat(20833, 30));
    now += 7'000;
    struct Case {
        double bpm;
        double expect;
    } const cases[] = {{100.0, 100.0}, {0.0, 1.0}, {-5.0, 1.0}, {std::nan(""), 1.0}, {133.5, 133.5}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bpm);
        const double beat = beatNow(id);
        tl.setMidiTimelineTempo(id, c.bpm);
        EXPECT_NEAR(beatNow(id), beat, 1e-9);
        EXPECT_NEAR(tl.timelineBpm(id), c.expect, 1e-9);
        now += 250'000;
        EXPECT_NEAR(beatNow(id) - beat, 0.25 * c.expect / 60.0, 1e-9);
    }
    // Reported once per change of a BPM or more.
    const int before = callbacks;
    tl.setMidiTimelineTempo(id, 133.9);
    EXPECT_EQ(callbacks, before);
    tl.setMidiTimelineTempo(id, 140.0);
    EXPECT_EQ(callbacks, before + 1);
    tl.setMidiTimelineTempo(-1, 100.0);
    tl.setMidiTimelineTempo(7, 100.0);
    EXPECT_EQ(callbacks, before + 1);
}

TEST_F(Timelines, Transport) {
    const int id = tl.claimMidiTimeline("keys", "");
    tl.setMidiTimelineTempo(id, 120.0);
    EXPECT_FALSE(tl.timelineIsPlaying(id));
    EXPECT_FALSE(tl.timelineIsAnchored(id));
    const int before = callbacks;

    now += 3'000'000;
    tl.setMidiTimelineTransport(id, 0, 0.0);  // start
    EXPECT_TRUE(tl.timelineIsPlaying(id));
    EXPECT_TRUE(tl.timelineIsAnchored(id));
    EXPECT_EQ(tl.timelineTimeForIsPlayingMicros(id), now);
    EXPECT_EQ(beatNow(id), 0.0);
    EXPECT_NEAR(tl.timelineBpm(id), 120.0, 1e-9);  // the tempo holds
    now += 500'000;
    EXPECT_NEAR(beatNow(id), 1.0, 1e-9);

    tl.setMidiTimelineTransport(id, 2, 0.0);  // stop
    EXPECT_FALSE(tl.timelineIsPlaying(id));
    EXPECT_EQ(tl.timelineTimeForIsPlayingMicros(id), now);
    now += 1000;
    tl.setMidiTimelineTransport(id, 1, 0.0);  // continue
    EXPECT_TRUE(tl.timelineIsPlaying(id));
    EXPECT_EQ(tl.timelineTimeForIsPlayingMicros(id), now);

    tl.setMidiTimelineTransport(id, 3, 8.0);  // song position
    EXPECT_EQ(beatNow(id), 8.0);
    EXPECT_NEAR(double(tl.timelineTimeAtBeatLinkMicros(id, 10.0, 4.0)), double(now + 1'000'000), 1.0);
    // The first pulse after it fixes a new mapping and counts nothing.
    tl.midiTimelinePulse(id, 123);
    EXPECT_EQ(beatNow(id), 8.0);
    EXPECT_EQ(callbacks, before);  // no transport change reports

    // Transport does not make a stale slot fresh.
    now += 2'000'000;
    tl.tickMidiStaleness();
    tl.setMidiTimelineTransport(id, 1, 0.0);
    EXPECT_TRUE(row(id).stale);
}

TEST_F(Timelines, QueriesWithoutATimelineAnswerTheFallbacks) {
    for (int id : {-1, 3, 9}) {
        SCOPED_TRACE(id);
        EXPECT_EQ(tl.timelineBpm(id), 60.0);
        EXPECT_FALSE(tl.timelineIsPlaying(id));
        EXPECT_FALSE(tl.timelineIsAnchored(id));
        EXPECT_EQ(tl.timelineTimeForIsPlayingMicros(id), 0);
        EXPECT_DOUBLE_EQ(tl.timelineBeatAtLinkTime(id, 2'500'000, 4.0), 2.5);
        EXPECT_DOUBLE_EQ(tl.timelinePhaseAtLinkTime(id, 6'500'000, 4.0), 2.5);
        EXPECT_EQ(tl.timelineTimeAtBeatLinkMicros(id, 2.5, 4.0), 2'500'000);
        EXPECT_EQ(tl.timelineTimeAtBeatLinkMicros(id, 1e300, 4.0), std::numeric_limits<int64_t>::max());
    }
    // The Link timeline answers from the facade.
    EXPECT_EQ(tl.timelineBpm(0), clock.getBpm());
    EXPECT_TRUE(tl.timelineIsAnchored(0));
    EXPECT_EQ(tl.timelineIsPlaying(0), clock.isPlaying());
}

TEST(WrapPhase, Table) {
    struct Case {
        double beat, quantum, phase;
    } const cases[] = {
        {-1.0, 4.0, 3.0}, {5.0, 4.0, 1.0}, {4.0, 4.0, 0.0}, {2.5, 0.0, 0.0}, {2.5, -4.0, 0.0}, {-8.0, 4.0, 0.0},
    };
    for (const Case& c : cases) EXPECT_EQ(wrapPhase(c.beat, c.quantum), c.phase) << c.beat << " q " << c.quantum;
}

}  // namespace

}  // namespace midi_timelines_test
