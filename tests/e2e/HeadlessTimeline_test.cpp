// The headless server's timeline is the samples it renders: a render slowed
// far behind real time for a while still renders every block, so its
// recording holds the real time between start and stop and a time-tagged
// pattern keeps its sample positions. A command that arrives while it waits
// for its next block is answered without waiting for that block. And a stop
// signal ends it promptly whatever it sleeps on.

#include <gtest/gtest.h>

#include <signal.h>
#include <sndfile.h>
#include <stdlib.h>
#include <time.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "layout/CorvSegment.h"
#include "E2eHelpers.h"
#include "Eventually.h"
#include "OscTestCodec.h"
#include "QXgfWriter.h"
#include "ServerPeer.h"
#include "ShmPeer.h"
#include "TestLane.h"

using namespace std::chrono_literals;
using osc_test::Msg;

namespace headless_timeline_test {

using e2e::ntpNow;

namespace {

constexpr int kRate = 48000;
constexpr int kBlock = 64;

// A bundle to run at an NTP time.
std::string bundleAt(double ntp, const std::vector<std::string>& elements) {
    return e2e::bundleOf(e2e::ntpTag(ntp), elements);
}

std::string definitions() {
    // A click: 1.0 from its exact start sample for 5 ms.
    qxgf::Def click("click");
    const int line = click.unit("Line", qxgf::kAudio, {click.k(1.f), click.k(1.f), click.k(0.005f), click.k(2.f)},
                                {qxgf::kAudio});
    click.unit("OffsetOut", qxgf::kAudio, {click.k(0.f), qxgf::U(line)}, {});
    // Weight: many oscillators summed onto a bus nobody hears.
    qxgf::Def heavy("heavy");
    int sum = heavy.unit("SinOsc", qxgf::kAudio, {heavy.k(100.f), heavy.k(0.f)}, {qxgf::kAudio});
    for (int i = 1; i < 200; ++i) {
        const int osc = heavy.unit("SinOsc", qxgf::kAudio, {heavy.k(100.f + float(i)), heavy.k(0.f)}, {qxgf::kAudio});
        sum = heavy.unit("BinaryOpUGen", qxgf::kAudio, {qxgf::U(sum), qxgf::U(osc)}, {qxgf::kAudio}, 0);
    }
    heavy.unit("Out", qxgf::kAudio, {heavy.k(200.f), qxgf::U(sum)}, {});
    return qxgf::file({click, heavy});
}

TEST(HeadlessTimeline, ASlowedRenderKeepsTheNotesPlaces) {
    // The weight would take a render this slow minutes to work through.
    CORV_SKIP_WHEN_EMULATED("the weight takes an emulated render minutes");
    if (e2e::sanitized()) GTEST_SKIP() << "the weight takes a sanitized render minutes";
    char tmpl[] = "/tmp/corv-timeline-XXXXXX";
    const std::filesystem::path dir = mkdtemp(tmpl);
    const std::string file = (dir / "pattern.wav").string();

    e2e::ServerPeer peer;
    ASSERT_TRUE(peer.server.start({"-z", std::to_string(kBlock), "-m", "262144", "-n", "4096"})) << peer.server.err();
    ASSERT_TRUE(peer.ask(Msg("/d_recv").b(definitions()), "/done").ok) << peer.server.err();

    const auto startSent = std::chrono::steady_clock::now();
    ASSERT_TRUE(peer.ask(Msg("/corvantine/record/start").s(file), "/corvantine/record/start.reply").ok);
    const auto startReply = std::chrono::steady_clock::now();

    // 16 clicks a quarter second apart; from the fifth to the ninth a second
    // of weight that the render cannot keep up with (several times real
    // time here, so a faster machine still falls well behind).
    constexpr int kNotes = 16;
    constexpr double kStep = 0.25;
    const double t0 = ntpNow() + 0.5;
    for (int i = 0; i < kNotes; ++i)
        peer.client.send(peer.server.port(),
                         bundleAt(t0 + i * kStep, {Msg("/s_new").s("click").i(-1).i(0).i(0).bytes()}));
    peer.client.send(peer.server.port(), bundleAt(t0 + 1.1, {Msg("/g_new").i(500).i(1).i(0).bytes()}));
    for (int b = 0; b < 2; ++b) {
        std::vector<std::string> weight;
        for (int i = 0; i < 250; ++i) weight.push_back(Msg("/s_new").s("heavy").i(-1).i(0).i(500).bytes());
        peer.client.send(peer.server.port(), bundleAt(t0 + 1.1, weight));
    }
    peer.client.send(peer.server.port(), bundleAt(t0 + 2.1, {Msg("/n_free").i(500).bytes()}));
    // The event the test waits for: the timeline has passed the last click.
    const double end = t0 + kNotes * kStep;
    peer.client.send(peer.server.port(), bundleAt(end, {Msg("/sync").i(77).bytes()}));
    const osc_test::Parsed synced = peer.ask(Msg("/status"), "/synced", e2e::scaled(60s));
    ASSERT_TRUE(synced.ok) << peer.server.err();

    const auto stopSent = std::chrono::steady_clock::now();
    ASSERT_TRUE(peer.ask(Msg("/corvantine/record/stop"), "/corvantine/record/stop.reply", 10s).ok);
    const auto stopReply = std::chrono::steady_clock::now();
    const std::string err = peer.server.err();
    EXPECT_EQ(peer.server.stop(), 0);
    // Whether the weight put the render behind depends on the machine: a
    // figure. Where it did, the server said so once.
    const size_t behind = err.find("[headless] render is ");
    if (behind != std::string::npos) {
        EXPECT_EQ(err.find("[headless] render is ", behind + 1), std::string::npos) << err;
        std::printf("[ figure ] %s\n", err.substr(behind, err.find('\n', behind) - behind).c_str());
    } else {
        std::printf("[ figure ] the render kept up with the weight\n");
    }

    SF_INFO info{};
    SNDFILE* f = sf_open(file.c_str(), SFM_READ, &info);
    ASSERT_NE(f, nullptr) << sf_strerror(nullptr);
    std::vector<float> frames(size_t(info.frames) * size_t(info.channels));
    sf_readf_float(f, frames.data(), info.frames);
    sf_close(f);
    std::filesystem::remove_all(dir);

    // Its length against the real time between start and stop: a figure,
    // since the wall clock of a loaded machine bounds it only loosely.
    const auto seconds = [](auto d) { return std::chrono::duration<double>(d).count(); };
    std::printf("[ figure ] recorded %.3f s; between the start's reply and the stop %.3f s, "
                "between the start and the stop's reply %.3f s\n",
                double(info.frames) / kRate, seconds(stopSent - startReply), seconds(stopReply - startSent));

    // Every click where its time tag puts it, to the sample.
    std::vector<long> onsets;
    for (sf_count_t i = 0; i < info.frames; ++i) {
        const bool on = frames[size_t(i) * size_t(info.channels)] > 0.5f;
        const bool before = i > 0 && frames[size_t(i - 1) * size_t(info.channels)] > 0.5f;
        if (on && !before) onsets.push_back(long(i));
    }
    ASSERT_EQ(onsets.size(), size_t(kNotes));
    for (int i = 1; i < kNotes; ++i)
        EXPECT_NEAR(double(onsets[size_t(i)] - onsets[0]), i * kStep * kRate, 1.0) << "click " << i;
}

// The late blocks as a client reads them: in all, those whose render thread
// woke late, those rendered past the period, the worst lateness of the last
// second (us), and those catching up right after a late block (in the
// status reply, what the other two causes leave of all).
struct LateCounts {
    int64_t all = -1, wokeLate = -1, ranPast = -1, worstUs = -1, catchUp = -1;
};

// Blocks that end after their deadline are counted where a client reads
// them, the status reply and the segment alike, each by its cause beside the
// worst lateness of the last second, and the log says when such a stretch
// begins and when it has ended. A render thread kept from running (the
// process stopped, as a host that does not run its guest stops it) wakes
// late once and then owes blocks whose renders fit: they are catching up.
// A render heavier than real time runs its blocks past the period.
TEST(HeadlessTimeline, LateBlocksAreCountedByCauseAndTheLogSaysWhenTheyBeginAndEnd) {
    CORV_SKIP_WHEN_EMULATED("the weight takes an emulated render minutes");
    if (e2e::sanitized()) GTEST_SKIP() << "the weight takes a sanitized render minutes";
    e2e::ServerPeer peer;
    ASSERT_TRUE(peer.server.start({"-z", std::to_string(kBlock), "-m", "262144", "-n", "4096"})) << peer.server.err();
    ASSERT_TRUE(peer.ask(Msg("/d_recv").b(definitions()), "/done").ok) << peer.server.err();
    const auto status = [&] {
        LateCounts c;
        const osc_test::Parsed r = peer.ask(Msg("/status"), "/status.reply", e2e::scaled(30s));
        EXPECT_TRUE(r.ok && r.tags == ",iiiiiffddiiii") << r.tags << "\n" << peer.server.err();
        // Every late block has one cause: the catch-up blocks are what the
        // other two leave.
        if (r.ok && r.args.size() == 13) c = {r.i(9), r.i(10), r.i(11), r.i(12), r.i(9) - r.i(10) - r.i(11)};
        EXPECT_GE(c.catchUp, 0);
        return c;
    };
    const auto segment = [&] {
        LateCounts c;
        e2e::ShmPeer seg(peer.server.port());
        if (!seg.ok()) return c;
        const auto* h = reinterpret_cast<const shm_segment_header*>(seg.segment());
        uint8_t* blob = seg.segment() + h->blob_offset;
        const auto* m = CorvLayout_Region<PerformanceMetrics>(blob, h->metrics_offset);
        // The causes follow the native statistics.
        const auto* l = CorvLayout_Region<late_block_stats>(blob, h->native_stats_offset + NATIVE_STATS_SIZE);
        c = {m->late_blocks.load(), l->late_start_blocks.load(), l->late_render_blocks.load(), l->late_worst_us.load(),
             m->late_catchup_blocks.load()};
        return c;
    };
    const LateCounts before = status();
    ASSERT_GE(before.all, 0);

    // A tenth of a second stopped: the render thread wakes late, and the 75
    // blocks it owes are rendered back to back once it runs again, each
    // catching up after the one before. The first of them ended about the
    // stop's length late.
    ASSERT_EQ(kill(peer.server.pid(), SIGSTOP), 0);
    std::this_thread::sleep_for(100ms);
    ASSERT_EQ(kill(peer.server.pid(), SIGCONT), 0);
    LateCounts stalled;
    ASSERT_TRUE(e2e::eventually([&] { return (stalled = status()).catchUp - before.catchUp >= 50; }, 30s))
        << stalled.catchUp << "\n" << peer.server.err();
    // The block the stop held woke late, or ran past the period where the
    // stop came in its render.
    EXPECT_GE(stalled.wokeLate - before.wokeLate + stalled.ranPast - before.ranPast, 1);
    EXPECT_LT(stalled.wokeLate - before.wokeLate, 50) << "the blocks behind it were catching up";
    EXPECT_GE(stalled.worstUs, 50000) << "the worst lateness of the last second";
    // A second on time later the stall has left the last second.
    LateCounts after;
    ASSERT_TRUE(e2e::eventually([&] { return (after = status()).worstUs < 50000; }, 30s)) << after.worstUs;

    // The stop's stretch has ended on the log: the weight's is the second.
    const std::string began = "[late] blocks are ending after their deadline";
    const std::string ended = "[late] blocks end on time again: ";
    const auto nth = [&](const std::string& inLine, int inCount) {
        const std::string err = peer.server.err();
        size_t at = std::string::npos;
        for (int k = 0; k < inCount; ++k)
            if ((at = err.find(inLine, at == std::string::npos ? 0 : at + 1)) == std::string::npos) return at;
        return at;
    };
    ASSERT_TRUE(e2e::eventually([&] { return nth(ended, 1) != std::string::npos; }, 30s)) << peer.server.err();
    // Several times real time of weight (see above), then none.
    peer.send(Msg("/g_new").i(500).i(1).i(0));
    for (int i = 0; i < 500; ++i) peer.send(Msg("/s_new").s("heavy").i(-1).i(0).i(500));
    ASSERT_TRUE(e2e::eventually([&] { return nth(began, 2) != std::string::npos; }, 30s)) << peer.server.err();
    peer.send(Msg("/n_free").i(500));
    ASSERT_TRUE(e2e::eventually([&] { return nth(ended, 2) != std::string::npos; }, 60s)) << peer.server.err();
    const std::string err = peer.server.err();
    unsigned long stretch = 0;
    ASSERT_EQ(std::sscanf(err.c_str() + nth(ended, 2), "[late] blocks end on time again: %lu ended late", &stretch), 1);
    EXPECT_GT(stretch, 0u);
    const LateCounts heavy = status();
    EXPECT_GE(heavy.all - after.all, int64_t(stretch));
    EXPECT_GT(heavy.ranPast, after.ranPast) << "the weight's blocks ran past the period";
    // The segment counts what the reply does, the catch-up blocks apart;
    // neither moves while on time. Every late block has one cause there.
    const LateCounts shared = segment();
    EXPECT_EQ(shared.all, heavy.all);
    EXPECT_EQ(shared.wokeLate, heavy.wokeLate);
    EXPECT_EQ(shared.ranPast, heavy.ranPast);
    EXPECT_EQ(shared.catchUp, heavy.catchUp);
    EXPECT_EQ(shared.all, shared.wokeLate + shared.ranPast + shared.catchUp);
    std::printf("[ figure ] the stop: %lld blocks woke late, %lld caught up, worst %lld us; the weight: %lu blocks "
                "late, %lld past the period, %lld caught up\n",
                (long long)(stalled.wokeLate - before.wokeLate), (long long)(stalled.catchUp - before.catchUp),
                (long long)stalled.worstUs, stretch, (long long)(heavy.ranPast - after.ranPast),
                (long long)(heavy.catchUp - after.catchUp));
    EXPECT_EQ(peer.server.stop(), 0);
}

TEST(HeadlessTimeline, AStopSignalEndsTheServerInItsLongestBlock) {
    e2e::ServerProcess server;
    // The slowest block the command line takes: 1024 samples at 8 kHz. The
    // driver's unit test covers blocks that last minutes.
    ASSERT_TRUE(server.start({"-S", "8000", "-z", "1024"}, 20s)) << server.err();
    // The driver spends nearly all of each block asleep: the stop ends the
    // block it sleeps in (bench/stop_latency_bench times it).
    EXPECT_EQ(server.stop(15, 10s), 0) << server.err();
}

// Two "/c_get"s of a bus that a synth moves every block read the same value
// only when no block rendered between them: each is answered between blocks,
// where the next block would have taken it, not after that block. A command
// that changes what blocks render still has a block rendered after it before
// a reply behind it leaves: "/synced" after a "/s_new" means the synth ran.
TEST(HeadlessTimeline, AQuestionThatComesBetweenBlocksIsAnsweredBeforeTheNextOne) {
    e2e::ServerPeer peer;
    // The slowest block the command line takes, 128 ms: a round trip is far shorter.
    ASSERT_TRUE(peer.server.start({"-S", "8000", "-z", "1024"})) << peer.server.err();
    qxgf::Def ramp("ramp");
    const int line = ramp.unit("Line", qxgf::kControl, {ramp.k(0.f), ramp.k(1e6f), ramp.k(1e4f), ramp.k(0.f)},
                               {qxgf::kControl});
    ramp.unit("Out", qxgf::kControl, {ramp.k(0.f), qxgf::U(line)}, {});
    ASSERT_TRUE(peer.ask(Msg("/d_recv").b(qxgf::file({ramp})), "/done").ok) << peer.server.err();
    qxgf::Def one("one");
    one.unit("Out", qxgf::kControl, {one.k(1.f), one.k(1.f)}, {});
    ASSERT_TRUE(peer.ask(Msg("/d_recv").b(qxgf::file({one})), "/done").ok) << peer.server.err();
    for (int node = 1000; node < 1003; ++node) {
        peer.client.send(peer.server.port(), Msg("/c_set").i(1).f(0.f).bytes());
        peer.client.send(peer.server.port(), Msg("/s_new").s("one").i(node).i(0).i(0).bytes());
        ASSERT_TRUE(peer.ask(Msg("/sync").i(node), "/synced").ok) << peer.server.err();
        EXPECT_EQ(peer.ask(Msg("/c_get").i(1), "/c_set").f(1), 1.f) << "\"/synced\" came before the synth ran";
        peer.client.send(peer.server.port(), Msg("/n_free").i(node).bytes());
    }

    peer.client.send(peer.server.port(), Msg("/s_new").s("ramp").i(2000).i(0).i(0).bytes());
    // The ramp has started once the bus leaves 0.
    float first = 0.f;
    for (int i = 0; i < 50 && first == 0.f; ++i) first = peer.ask(Msg("/c_get").i(0), "/c_set").f(1);
    ASSERT_GT(first, 0.f) << peer.server.err();
    // A block may fall between any two asks; not between every pair.
    bool samePair = false;
    std::vector<float> seen;
    for (int pair = 0; pair < 5 && !samePair; ++pair) {
        const float a = peer.ask(Msg("/c_get").i(0), "/c_set").f(1);
        const float b = peer.ask(Msg("/c_get").i(0), "/c_set").f(1);
        seen.insert(seen.end(), {a, b});
        samePair = a == b;
    }
    EXPECT_TRUE(samePair) << "every answer waited for a block: " << ::testing::PrintToString(seen);
}

}  // namespace

}  // namespace headless_timeline_test
