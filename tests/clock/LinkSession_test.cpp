// The Link session with Link disabled (no network): what it writes into the
// shared clock state and the metrics block, and its peer list.

#include "clock/LinkSession.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "clock/CorvClock.h"
#include "Eventually.h"

namespace link_session_test {

namespace {

using namespace std::chrono_literals;

class LinkSessionTest : public ::testing::Test {
protected:
    CorvClock clock;
    LinkSession session{clock, {}};
    CorvClockState& state() { return *clock.state(); }
    // Link hands each commit to its own thread, which can, for a moment,
    // put the timeline of an earlier commit back; a reading is taken once
    // the last commit has settled.
    bool settles(const std::function<bool()>& inHolds) { return e2e::eventually(inHolds, 2000ms, 1ms); }
};

TEST_F(LinkSessionTest, SharedTempoKeepsTheRequestWhileLinkKeepsItsLimits) {
    session.setBpm(1000.0);
    EXPECT_DOUBLE_EQ(CorvClockState_Load(state().bpm), 1000.0);
    EXPECT_TRUE(settles([&] { return session.tempo() == 999.0; })) << session.tempo();
    session.setBpm(90.0);
    EXPECT_TRUE(settles([&] { return session.tempo() == 90.0; })) << session.tempo();
}

TEST_F(LinkSessionTest, BeatChangesStoreTheOriginOfTheRequestedBeat) {
    session.setBpm(120.0);
    const double t = 3900000000.0;
    // Alone in the session the request is not held back to a bar line: the
    // beat lies at the requested value when the call took its time.
    const auto brackets = [&](int64_t inBefore, int64_t inAfter, double inBeat) {
        return settles([&] {
            return session.beatAtLinkTime(inBefore, 4.0) <= inBeat + 1e-9
                && session.beatAtLinkTime(inAfter, 4.0) >= inBeat - 1e-9;
        });
    };
    int64_t before = LinkSession::linkClockMicrosRaw();
    session.requestBeatAtTime(16.0, t, 4.0);
    int64_t after = LinkSession::linkClockMicrosRaw();
    EXPECT_DOUBLE_EQ(CorvClockState_Load(state().beat_origin_ntp), t - 8.0);
    EXPECT_TRUE(brackets(before, after, 16.0));
    before = LinkSession::linkClockMicrosRaw();
    session.forceBeatAtTime(3.0, t, 4.0);
    after = LinkSession::linkClockMicrosRaw();
    EXPECT_DOUBLE_EQ(CorvClockState_Load(state().beat_origin_ntp), t - 1.5);
    EXPECT_TRUE(brackets(before, after, 3.0));
}

TEST_F(LinkSessionTest, TransportReachesLinkAndTheSharedState) {
    session.setIsPlaying(true, 3900000001.5);
    EXPECT_EQ(state().is_playing.load(), 1u);
    EXPECT_DOUBLE_EQ(CorvClockState_Load(state().is_playing_at_ntp), 3900000001.5);
    const int64_t at = session.timeForIsPlayingMicros();
    EXPECT_LE(std::llabs(at - LinkSession::linkClockMicrosRaw()), 1000000);
}

TEST_F(LinkSessionTest, MetricsDescribeTheLocalTimeline) {
    const struct {
        double bpm;
        uint32_t mbpm;
    } cases[] = {{120.0, 120000u}, {120.0005, 120001u}, {20.0, 20000u}};
    for (const auto& c : cases) {
        session.setBpm(c.bpm);
        PerformanceMetrics m;
        // The metrics read Link's timeline, which takes the commit a moment later.
        const bool tempoArrives = settles([&] {
            std::memset(static_cast<void*>(&m), 0xFF, sizeof m);
            session.publishLinkClockMetrics(&m, 4.0);
            return m.link_tempo_mbpm.load() == c.mbpm;
        });
        EXPECT_TRUE(tempoArrives) << c.bpm << " read as " << m.link_tempo_mbpm.load();
        EXPECT_EQ(m.link_peers.load(), 0u);
        EXPECT_LT(m.link_phase_centi.load(), 400u);
        EXPECT_EQ(m.link_playing.load(), 0u);
    }
    // The beat arrives where it was put (as the tempo, a moment after the
    // commit), and beat and phase of one reading agree.
    const int64_t before = LinkSession::linkClockMicrosRaw();
    session.forceBeatAtTime(3.75, 0.0, 4.0);
    PerformanceMetrics m{};
    uint32_t beat = 0;
    double elapsedBeats = 0.0;
    const bool beatArrives = settles([&] {
        std::memset(static_cast<void*>(&m), 0, sizeof m);
        session.publishLinkClockMetrics(&m, 4.0);
        elapsedBeats = double(LinkSession::linkClockMicrosRaw() - before) * 20.0 / 60e6;
        beat = m.link_beat_centi.load();
        return beat >= 374u && double(beat) <= (3.75 + elapsedBeats) * 100.0 + 1.0;
    });
    EXPECT_TRUE(beatArrives) << "beat read as " << beat << " centi-beats, " << elapsedBeats << " beats after the force";
    EXPECT_NEAR(double(m.link_phase_centi.load()), double(beat % 400u), 1.0);
    session.publishLinkClockMetrics(nullptr, 4.0);  // writes nothing, does not crash
}

TEST_F(LinkSessionTest, DisabledLinkListsNoPeersAndCachesThePeerName) {
    EXPECT_TRUE(session.listPeers().empty());
    EXPECT_STREQ(session.peerName(), "Corvantine");
    session.setPeerName(nullptr);
    EXPECT_STREQ(session.peerName(), "");
    EXPECT_EQ(session.getVisibility(), LinkVisibility::Off);
}

}  // namespace

}  // namespace link_session_test
