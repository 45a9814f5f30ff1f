// The "/clock/" timeline verbs on a clock facade: what is handled, what each
// answers for which timeline, what is ignored, and the unsupported reply.

#include <gtest/gtest.h>

#include <oscpack/osc/OscOutboundPacketStream.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "control/ClockTimelineVerbs.h"
#include "clock/CorvClock.h"
#include "OscTestCodec.h"

using osc_test::Msg;

namespace clock_timeline_verbs_test {

namespace {

// Each test gets its own CorvClock, so tempo, transport and claimed timelines do not carry over
// from one test to the next. Requests go in as raw OSC bytes and replies come back through
// `collect` before the handler returns, which is why `ask` and `silent` can check `replies` at
// once without waiting. `run` alone does not clear `replies`; its direct callers have to.
struct Verbs : ::testing::Test {
    // Runs the message; true when handled. Replies collect in `replies`.
    bool run(const std::string& bytes) {
        return handleClockCoreOsc(clock, reinterpret_cast<const uint8_t*>(bytes.data()), uint32_t(bytes.size()),
                                  collect);
    }
    // The one reply a handled request gives.
    osc_test::Parsed ask(const std::string& bytes) {
        // Cleared first so that the count of one below refers to this request alone. The checks
        // are EXPECT rather than ASSERT because a fatal gtest assertion needs a function returning
        // void; the explicit empty test then keeps `back()` off an empty vector.
        replies.clear();
        EXPECT_TRUE(run(bytes));
        EXPECT_EQ(replies.size(), 1u);
        if (replies.empty()) return {};
        osc_test::Parsed p = osc_test::parse(replies.back());
        EXPECT_TRUE(p.ok);
        return p;
    }
    // Being handled and being answered are separate results: the handler returns true, so the
    // caller must not try the packet elsewhere, yet it sends nothing. Both set verbs that worked
    // and requests that were dropped look like this, so a test has to read the clock to tell them
    // apart.
    void silent(const std::string& bytes) {
        replies.clear();
        EXPECT_TRUE(run(bytes));
        EXPECT_TRUE(replies.empty());
    }

    CorvClock clock;
    std::vector<std::string> replies;
    // The bytes are copied into a string here, because the pointer is only known to be good during
    // the call. The explicit length keeps the NUL padding that OSC strings carry.
    ClockReplyFn collect = [this](const uint8_t* d, uint32_t n) {
        replies.emplace_back(reinterpret_cast<const char*>(d), n);
    };
};

TEST_F(Verbs, WhatIsNotHandled) {
    // The limit covers the whole segment, prefix included: "midi:" is 5 characters and 58 more
    // make 63, the longest that is accepted. One further character makes the address unhandled
    // instead of cutting the name short.
    const std::string seg63 = "midi:" + std::string(58, 'p');
    const std::string seg64 = seg63 + "p";
    // The first entry is only the four bytes "/clo", too short to hold the prefix. The others show
    // that the prefix and verb must match whole and in case, and that a timeline segment without a
    // verb is not enough.
    const std::string notHandled[] = {
        Msg("/clock/").bytes().substr(0, 4),
        Msg("/clocks/tempo/get").bytes(),
        Msg("/clock/tempo/gets").bytes(),
        Msg("/clock/Tempo/get").bytes(),
        Msg("/clock/link").bytes(),
        Msg("/clock/midi:/tempo/get").bytes(),  // "midi:" alone names nothing
        Msg("/clock/" + seg64 + "/tempo/get").bytes(),
        Msg("/clock/peer_name/set").s("x").bytes(),  // a Link verb: the caller's
    };
    for (const std::string& m : notHandled) {
        replies.clear();
        EXPECT_FALSE(run(m)) << m;
        EXPECT_TRUE(replies.empty());
    }
    EXPECT_FALSE(handleClockCoreOsc(clock, nullptr, 0, collect));
    // 63 characters still name a timeline.
    EXPECT_EQ(ask(Msg("/clock/" + seg63 + "/tempo/get").bytes()).d(0), 60.0);
}

TEST_F(Verbs, MalformedAndMistypedAreHandledSilently) {
    // Taken before the bad packets so that the checks at the end can show that none of the set
    // requests got through.
    const double bpm = clock.getBpm();
    // One extra byte leaves a length that is not a multiple of four, which OSC does not allow,
    // although the message in front of it is well formed.
    std::string odd = Msg("/clock/tempo/get").bytes();
    odd.push_back('\0');
    silent(odd);
    silent(Msg("/clock/tempo/get").tag('x').raw("abcd").bytes());   // unknown type tag
    silent(Msg("/clock/tempo/set").tag('f').bytes());                // data missing
    silent(Msg("/clock/tempo/set").i(120).bytes());                  // int instead of float
    silent(Msg("/clock/midi:keys/tempo/set").d(120.0).bytes());      // double instead of float
    silent(Msg("/clock/rpc/beat_at_time").f(1.0f).f(4.0f).bytes());  // float instead of int64
    silent(Msg("/clock/rpc/beat_at_time").h(1).bytes());             // quantum missing
    // A beat may come as a float or as an int64 in millionths, but not as a double.
    silent(Msg("/clock/rpc/time_at_beat").d(1.0).f(4.0f).bytes());
    silent(Msg("/clock/rpc/beat_phase_now").bytes());
    silent(Msg("/clock/transport/set").f(1.0f).bytes());
    silent(Msg("/clock/start_stop_sync/set").s("on").bytes());
    EXPECT_EQ(clock.getBpm(), bpm);
    // The one entry is the Link timeline. A second would mean that the mistyped tempo for
    // midi:keys had claimed a timeline before its argument was checked.
    EXPECT_EQ(clock.listTimelines().size(), 1u);
    EXPECT_FALSE(clock.isStartStopSyncEnabled());
}

TEST_F(Verbs, ReplyAddressFollowsTheTimelineSegment) {
    struct Case {
        std::string request;
        std::string address;
    } const cases[] = {
        {"/clock/tempo/get", "/clock/tempo.reply"},
        {"/clock/link/tempo/get", "/clock/link/tempo.reply"},
        {"/clock/midi/transport/get", "/clock/midi/transport.reply"},
        {"/clock/midi:keys/transport/time/get", "/clock/midi:keys/transport/time.reply"},
        // Fixed addresses ignore the segment.
        {"/clock/midi:keys/enabled/get", "/clock/enabled.reply"},
        {"/clock/link/timelines/get", "/clock/timelines.reply"},
    };
    for (const Case& c : cases) {
        // The trailing int32 is the caller's token. It comes back after the verb's own results,
        // however many there are, so it is looked up from the end.
        const osc_test::Parsed p = ask(Msg(c.request).i(7).bytes());
        EXPECT_EQ(p.address, c.address) << c.request;
        EXPECT_EQ(p.tags.back(), 'i');
        EXPECT_EQ(p.i(p.args.size() - 1), 7);
    }
    // Cut to 95 characters in a 96-byte buffer.
    const std::string seg = "midi:" + std::string(58, 'q');
    // The full reply address would be 7 + 63 + 29 = 99 characters, so the cut drops the last four
    // and leaves it ending in ".r". A client with a segment this long cannot match on the whole
    // ".reply" suffix.
    const osc_test::Parsed p = ask(Msg("/clock/" + seg + "/rpc/beat_phase_at_time").h(0).f(4.0f).bytes());
    EXPECT_EQ(p.address, ("/clock/" + seg + "/rpc/beat_phase_at_time.reply").substr(0, 95));
    EXPECT_EQ(p.tags, ",dd");
    EXPECT_EQ(clock.listTimelines().size(), 1u);  // queries never claim
}

TEST_F(Verbs, LinkTimelineTempoTransportAndSync) {
    silent(Msg("/clock/tempo/set").f(90.0f).bytes());
    // 90 is exact in both float and double, so the comparison needs no tolerance.
    EXPECT_EQ(clock.getBpm(), 90.0);
    silent(Msg("/clock/link/tempo/set").f(0.5f).bytes());  // below 1 becomes 1, then the session's range
    // Only the direction is checked, since the lower end of the range belongs to the session and
    // not to the verb.
    EXPECT_LT(clock.getBpm(), 90.0);
    const osc_test::Parsed t = ask(Msg("/clock/tempo/get").i(7).bytes());
    EXPECT_EQ(t.tags, ",di");
    EXPECT_EQ(t.d(0), clock.getBpm());

    silent(Msg("/clock/transport/set").i(1).bytes());
    EXPECT_TRUE(clock.isPlaying());
    const osc_test::Parsed tr = ask(Msg("/clock/transport/get").bytes());
    EXPECT_EQ(tr.tags, ",ii");
    EXPECT_EQ(tr.i(0), 1);
    EXPECT_EQ(tr.i(1), 1);  // the Link timeline is always anchored

    silent(Msg("/clock/start_stop_sync/set").i(1).bytes());
    EXPECT_EQ(ask(Msg("/clock/start_stop_sync/get").bytes()).i(0), 1);
    silent(Msg("/clock/start_stop_sync/set").i(0).bytes());
    EXPECT_EQ(ask(Msg("/clock/start_stop_sync/get").bytes()).i(0), 0);
}

TEST_F(Verbs, MidiTimelinesAreClaimedBySetVerbsOnly) {
    // "midi" without a primary does nothing; a get on an unknown port answers
    // the fallbacks and creates nothing.
    silent(Msg("/clock/midi/tempo/set").f(100.0f).bytes());
    EXPECT_EQ(ask(Msg("/clock/midi:keys/tempo/get").bytes()).d(0), 60.0);
    const osc_test::Parsed none = ask(Msg("/clock/midi:keys/transport/get").bytes());
    EXPECT_EQ(none.i(0), 0);
    EXPECT_EQ(none.i(1), 0);
    EXPECT_EQ(std::get<int64_t>(ask(Msg("/clock/midi:keys/transport/time/get").bytes()).args.at(0)), 0);
    EXPECT_EQ(clock.listTimelines().size(), 1u);

    silent(Msg("/clock/midi:keys/tempo/set").f(100.0f).bytes());
    ASSERT_EQ(clock.listTimelines().size(), 2u);
    EXPECT_DOUBLE_EQ(ask(Msg("/clock/midi:keys/tempo/get").bytes()).d(0), 100.0);
    // The bare "midi" segment stands for the primary timeline. midi:keys was the first port
    // claimed and became primary, so "midi" now gives its tempo.
    EXPECT_DOUBLE_EQ(ask(Msg("/clock/midi/tempo/get").bytes()).d(0), 100.0);

    // Transport: 1 starts at beat 0 (kind 0), 0 stops (kind 2).
    silent(Msg("/clock/midi:pads/transport/set").i(1).bytes());
    // The transport verb claimed midi:pads by itself; no tempo had been set on it, so it runs at
    // the fallback of 60 BPM.
    const osc_test::Parsed started = ask(Msg("/clock/midi:pads/transport/get").bytes());
    EXPECT_EQ(started.i(0), 1);
    EXPECT_EQ(started.i(1), 1);
    const osc_test::Parsed bp = ask(Msg("/clock/midi:pads/rpc/beat_phase_now").f(4.0f).bytes());
    EXPECT_EQ(bp.tags, ",hdd");
    EXPECT_GE(bp.d(1), 0.0);
    // At 60 BPM a beat lasts a second, so this allows 100 ms between the start and the query. The
    // phase equals the beat because the beat is still inside the first quantum of 4.
    EXPECT_LT(bp.d(1), 0.1);  // 60 BPM, just started
    EXPECT_EQ(bp.d(2), bp.d(1));
    const int64_t startedNtp = std::get<int64_t>(ask(Msg("/clock/midi:pads/transport/time/get").bytes()).args[0]);
    EXPECT_NEAR(double(startedNtp), double(clock.ntpNowMicros()), 1e6);
    silent(Msg("/clock/midi:pads/transport/set").i(0).bytes());
    const osc_test::Parsed stopped = ask(Msg("/clock/midi:pads/transport/get").bytes());
    EXPECT_EQ(stopped.i(0), 0);
    // Stopping clears the playing flag but leaves the timeline anchored, unlike a port that was
    // never claimed, which gives 0 for both.
    EXPECT_EQ(stopped.i(1), 1);

    const osc_test::Parsed rows = ask(Msg("/clock/timelines/get").i(3).bytes());
    // Each row has six columns, ssfiii, so column c of row r is argument 6r + c. Link is row 0,
    // midi:keys fills 6 to 11, midi:pads 12 to 17, and the token follows at 18.
    EXPECT_EQ(rows.tags, ",ssfiiissfiiissfiiii");
    EXPECT_EQ(rows.s(6), "midi:keys");
    EXPECT_EQ(rows.s(7), "keys");
    EXPECT_EQ(rows.f(8), 100.0f);
    EXPECT_EQ(rows.i(11), 1);  // primary
    EXPECT_EQ(rows.s(12), "midi:pads");
    EXPECT_EQ(rows.i(17), 0);
    EXPECT_EQ(rows.i(18), 3);
}

TEST_F(Verbs, BeatAndTimeArithmetic) {
    // A port without a timeline runs at 60 BPM from Link time 0.
    const int64_t linkAt = 2'500'000;
    // Requests carry NTP microseconds while the timeline counts in Link time, so the known Link
    // instant is converted first. 2.5 s at one beat per second is beat 2.5, which is phase 0.5 in
    // a quantum of 2.
    const int64_t ntpAt = clock.linkMicrosToNtpMicros(linkAt);
    const osc_test::Parsed beat = ask(Msg("/clock/midi:none/rpc/beat_at_time").h(ntpAt).f(4.0f).bytes());
    EXPECT_NEAR(beat.d(0), 2.5, 0.01);
    EXPECT_NEAR(ask(Msg("/clock/midi:none/rpc/phase_at_time").h(ntpAt).f(2.0f).bytes()).d(0), 0.5, 0.01);
    const osc_test::Parsed bpz = ask(Msg("/clock/midi:none/rpc/beat_phase_at_time").h(ntpAt).f(0.0f).bytes());
    EXPECT_NEAR(bpz.d(0), 2.5, 0.01);
    // A quantum of zero has no cycle to be inside, so the phase is 0 while the beat is still
    // answered.
    EXPECT_EQ(bpz.d(1), 0.0);

    // An int64 beat is in millionths: 2500000 is beat 2.5, like the float.
    for (const std::string& m : {Msg("/clock/midi:none/rpc/time_at_beat").h(2'500'000).f(4.0f).bytes(),
                                 Msg("/clock/midi:none/rpc/time_at_beat").f(2.5f).f(4.0f).bytes()}) {
        const osc_test::Parsed t = ask(m);
        EXPECT_EQ(t.tags, ",h");
        EXPECT_NEAR(double(std::get<int64_t>(t.args[0])), double(ntpAt), 10'000.0);
    }

    // The Link timeline answers from the session.
    const int64_t now = clock.ntpNowMicros();
    const osc_test::Parsed lb = ask(Msg("/clock/rpc/beat_at_time").h(now).f(4.0f).bytes());
    EXPECT_NEAR(lb.d(0), clock.beatAtLinkTime(clock.ntpMicrosToLinkMicros(now), 4.0), 0.01);
}

// A time or beat the clock cannot convert without overflow, or a quantum
// that is no number, is refused with "/clock/unsupported" and the request's
// token, before any arithmetic touches it.
TEST_F(Verbs, TimesAndBeatsOutOfRangeAreRefused) {
    // kPastNtp is just beyond 2^62 and far inside int64, so the accepted range is narrower than
    // the type. It is tried with both signs.
    const int64_t kMax = INT64_MAX, kMin = INT64_MIN, kPastNtp = (int64_t{1} << 62) + 1;
    const float inf = INFINITY, nan = NAN;
    // A valid time, so that in the rows using it the quantum alone causes the refusal.
    const int64_t now = clock.ntpNowMicros();
    const struct {
        const char* verb;
        Msg request;
    } rows[] = {
        {"rpc/beat_at_time", Msg("/clock/rpc/beat_at_time").h(kMax).f(4.0f).i(3)},
        {"rpc/beat_at_time", Msg("/clock/rpc/beat_at_time").h(kMin).f(4.0f).i(3)},
        {"rpc/beat_at_time", Msg("/clock/rpc/beat_at_time").h(kPastNtp).f(4.0f).i(3)},
        {"rpc/beat_at_time", Msg("/clock/rpc/beat_at_time").h(-kPastNtp).f(4.0f).i(3)},
        {"rpc/beat_at_time", Msg("/clock/rpc/beat_at_time").h(now).f(inf).i(3)},
        {"rpc/phase_at_time", Msg("/clock/rpc/phase_at_time").h(kMax).f(4.0f).i(3)},
        {"rpc/phase_at_time", Msg("/clock/rpc/phase_at_time").h(now).f(nan).i(3)},
        {"rpc/beat_phase_at_time", Msg("/clock/rpc/beat_phase_at_time").h(kMin).f(4.0f).i(3)},
        {"midi timeline", Msg("/clock/midi:none/rpc/beat_at_time").h(kMax).f(4.0f).i(3)},
        {"rpc/time_at_beat", Msg("/clock/rpc/time_at_beat").f(inf).f(4.0f).i(3)},
        {"rpc/time_at_beat", Msg("/clock/rpc/time_at_beat").f(1.0f).f(nan).i(3)},
    };
    for (const auto& r : rows) {
        const std::string bytes = r.request.bytes();
        const osc_test::Parsed p = ask(bytes);
        EXPECT_EQ(p.address, "/clock/unsupported") << r.verb;
        EXPECT_EQ(p.tags, ",si") << r.verb;
        // The refusal names the full address of the request, timeline segment included, since its
        // own address is the same for every verb.
        EXPECT_EQ(p.s(0), osc_test::parse(bytes).address) << r.verb;
        EXPECT_EQ(p.i(1), 3) << r.verb;
    }
}

TEST_F(Verbs, FixedVerbs) {
    const osc_test::Parsed caps = ask(Msg("/clock/capabilities/get").i(9).bytes());
    EXPECT_EQ(caps.address, "/clock/capabilities.reply");
    EXPECT_EQ(caps.tags, ",sisisii");
    EXPECT_EQ(caps.s(0), "link");
    EXPECT_EQ(caps.s(2), "link_audio");
    EXPECT_EQ(caps.s(4), "midi");
    // With flags of 0 or 1, the sum reaches 3 only when all three are set.
    EXPECT_EQ(caps.i(1) + caps.i(3) + caps.i(5), 3);
    EXPECT_EQ(caps.i(6), 9);
    EXPECT_EQ(ask(Msg("/clock/enabled/get").bytes()).i(0), 0);
    EXPECT_EQ(ask(Msg("/clock/peers/count/get").bytes()).i(0), 0);
    const osc_test::Parsed t = ask(Msg("/clock/time/now/get").bytes());
    EXPECT_EQ(t.tags, ",h");
    EXPECT_NEAR(double(std::get<int64_t>(t.args[0])), double(clock.ntpNowMicros()), 1e6);
    // Only an int32 in last place is echoed.
    EXPECT_EQ(ask(Msg("/clock/enabled/get").i(4).s("x").bytes()).tags, ",i");
}

TEST_F(Verbs, TimelineRowsAreSizedToTheirContent) {
    // Long port names from the MIDI side: eight rows of 480-character names
    // need far more than 2048 bytes and still arrive whole.
    for (char c = 'a'; c < 'a' + 8; ++c) ASSERT_GT(clock.claimMidiTimeline(std::string(480, c), ""), 0);
    const osc_test::Parsed rows = ask(Msg("/clock/timelines/get").i(1).bytes());
    // Each row holds the name twice, once behind "midi:". Padded, that is 488 + 484 bytes, plus 16
    // for the numbers: 988 a row, 7904 for eight.
    EXPECT_GT(replies.back().size(), 7900u);
    ASSERT_EQ(rows.args.size(), 9u * 6 + 1);
    // Row 8 is the last, and its second column is the port name without the prefix.
    EXPECT_EQ(rows.s(6 * 8 + 1), std::string(480, 'h'));
    EXPECT_EQ(rows.i(54), 1);
    // Past the egress limit nothing is sent (and a log line says so).
    clock.freeMidiTimeline(8);
    // A 700-character name takes 1428 bytes where a 480-character one takes 988, which lifts the
    // list over the limit.
    ASSERT_GT(clock.claimMidiTimeline(std::string(700, 'z'), ""), 0);
    silent(Msg("/clock/timelines/get").bytes());
}

TEST_F(Verbs, Unsupported) {
    // Calls the reply function directly, without the handler, and returns a copy of `replies`, so
    // an earlier result survives the next call.
    auto unsupported = [this](const std::string& m) {
        replies.clear();
        replyClockUnsupported(reinterpret_cast<const uint8_t*>(m.data()), uint32_t(m.size()), collect);
        return replies;
    };
    const auto withToken = unsupported(Msg("/clock/nope").f(1.0f).i(5).bytes());
    ASSERT_EQ(withToken.size(), 1u);
    // Compared as whole packets, which also fixes the type tags and padding. The float is dropped;
    // only the address and the last int32 are returned.
    EXPECT_EQ(withToken[0], Msg("/clock/unsupported").s("/clock/nope").i(5).bytes());
    // The int32 is not in last place here, so it does not count as a token.
    const auto plain = unsupported(Msg("/clock/nope").i(5).f(1.0f).bytes());
    ASSERT_EQ(plain.size(), 1u);
    EXPECT_EQ(plain[0], Msg("/clock/unsupported").s("/clock/nope").bytes());
    std::string odd = Msg("/clock/nope").bytes();
    odd.push_back('\0');
    EXPECT_TRUE(unsupported(odd).empty());
    EXPECT_TRUE(unsupported("").empty());
    EXPECT_TRUE(unsupported(Msg("/clock/nope").tag('x').raw("abcd").bytes()).empty());
    // Over the 192-byte buffer: nothing.
    EXPECT_TRUE(unsupported(Msg("/clock/" + std::string(200, 'n')).bytes()).empty());
}

}  // namespace

}  // namespace clock_timeline_verbs_test
