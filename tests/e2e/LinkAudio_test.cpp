// Unity: alone — each test moves the test thread into a private network namespace (only lo) and never leaves it, so later tests in the process would run there.
// CTest: serial — its servers stream audio to each other in real time, and tests beside them starve them into gaps that are no fault of the streams.
// Link Audio through the real server: the "/clock/audio/" rows with their
// exact replies and refusals, and two servers in one private network
// namespace that exchange audio in both directions. The receiving server
// plays the input's bus pair to its output and records that to a file,
// which the test reads back. An input follows its channel to a new id, and
// a new input's first request reaches an owner that already knows where to
// send (the script peer playing one that pins destinations).

#include <gtest/gtest.h>
#include <sndfile.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <tuple>
#include <utility>

#include "layout/CorvSegment.h"
#include "E2eHelpers.h"
#include "Eventually.h"
#include "LinkProbe.h"
#include "NetNamespace.h"
#include "OscTestCodec.h"
#include "QXgfWriter.h"
#include "SegmentMetrics.h"
#include "ServerPeer.h"
#include "ServerProcess.h"
#include "ShmPeer.h"
#include "TestLane.h"
#include "ToneProbe.h"

using namespace std::chrono_literals;
using osc_test::Msg;
using osc_test::Parsed;

namespace link_audio_test {

using e2e::kNoDiscoveryUnderEmulation;

namespace {

struct Peer : e2e::ServerPeer {
    int flag(const Msg& m, const std::string& reply) {
        const Parsed p = ask(m, reply);
        return p.ok && p.tags == ",i" ? p.i(0) : -1;
    }
    // Channel rows as "peer/channel".
    std::vector<std::string> channels() {
        const Parsed p = ask(Msg("/clock/audio/channels/get"), "/clock/audio/channels.reply");
        std::vector<std::string> out;
        if (!p.ok) return out;
        for (int i = 0; i < p.i(0); ++i) out.push_back(p.s(4 + 4 * i) + "/" + p.s(2 + 4 * i));
        return out;
    }
    bool hasChannel(const std::string& peerSlashChannel) {
        for (const auto& c : channels())
            if (c == peerSlashChannel) return true;
        return false;
    }
    // The hex id of the channel these names announce, or "".
    std::string channelId(const std::string& peer, const std::string& channel) {
        const Parsed p = ask(Msg("/clock/audio/channels/get"), "/clock/audio/channels.reply");
        if (!p.ok) return "";
        for (int i = 0; i < p.i(0); ++i)
            if (p.s(4 + 4 * i) == peer && p.s(2 + 4 * i) == channel) return p.s(1 + 4 * i);
        return "";
    }
    // The first input's row: state, sample rate, chunks received.
    struct InputRow {
        int state = -1, rate = -1, chunks = -1;
    };
    InputRow firstInput() {
        const Parsed p = ask(Msg("/clock/audio/inputs/get"), "/clock/audio/inputs.reply");
        if (!p.ok || p.i(0) < 1) return {};
        return {p.i(7), p.i(4), p.i(10)};
    }
    // The blocks in which this server's Link Audio inputs had less audio
    // than the block needed, and its block size, as its segment's metrics
    // count them; a "/sync" first, so that the blocks before it are counted.
    std::pair<uint32_t, uint32_t> inputUnderruns() {
        ask(Msg("/sync").i(77), "/synced");
        e2e::ShmPeer seg(server.port());
        if (!seg.ok()) return {0, 0};
        const PerformanceMetrics* m = &e2e::segmentMetrics(seg);
        return {m->link_audio_underruns.load(), m->audio_block_size.load()};
    }
    // The first input's chunks refused as off the stream, -1 without a row.
    int droppedChunks() {
        const Parsed p = ask(Msg("/clock/audio/inputs/get"), "/clock/audio/inputs.reply");
        return p.ok && p.tags == ",issiiifiiiiifiiii" ? p.i(8) : -1;
    }
    // The first input's blocks of refill (after the rows), -1 without a row.
    int refillBlocks() {
        const Parsed p = ask(Msg("/clock/audio/inputs/get"), "/clock/audio/inputs.reply");
        return p.ok && p.tags == ",issiiifiiiiifiiii" ? p.i(15) : -1;
    }
    // The first input's buffered milliseconds, -1 without a row.
    float bufferedMs() {
        const Parsed p = ask(Msg("/clock/audio/inputs/get"), "/clock/audio/inputs.reply");
        return p.ok && p.tags == ",issiiifiiiiifiiii" ? p.f(6) : -1.f;
    }
    // Waits until this server has rendered `seconds` of sound more (at
    // 48 kHz, its block counter in the segment): a wait that is about the
    // audio's own time, which a busy machine stretches on the wall clock.
    bool rendersFor(double seconds) {
        e2e::ShmPeer seg(server.port());
        if (!seg.ok()) return false;
        const PerformanceMetrics* m = &e2e::segmentMetrics(seg);
        const uint32_t block = std::max<uint32_t>(m->audio_block_size.load(), 1);
        const uint32_t until = m->process_count.load() + uint32_t(std::ceil(seconds * 48000.0 / block));
        return e2e::eventually([&] { return int32_t(m->process_count.load() - until) >= 0; },
                               std::chrono::milliseconds(int64_t(seconds * 1000.0) * 10 + 5000),
                               std::chrono::milliseconds(1));
    }
};

double secondsSince(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// A sine of `freq` at amplitude 0.5 on audio buses `bus` and `bus` + 1.
std::string sineDef(const std::string& name, float freq, int bus) {
    qxgf::Def def(name);
    const int osc = def.unit("SinOsc", qxgf::kAudio, {def.k(freq), def.k(0.f)}, {qxgf::kAudio});
    const int mul = def.unit("BinaryOpUGen", qxgf::kAudio, {qxgf::U(osc), def.k(0.5f)}, {qxgf::kAudio}, 2);
    def.unit("Out", qxgf::kAudio, {def.k(float(bus)), qxgf::U(mul), qxgf::U(mul)}, {});
    return qxgf::file({def});
}

// Buses `from` and `from` + 1 played to outputs 0 and 1.
std::string throughDef(const std::string& name, int from) {
    qxgf::Def def(name);
    const int in = def.unit("In", qxgf::kAudio, {def.k(float(from))}, {qxgf::kAudio, qxgf::kAudio});
    def.unit("Out", qxgf::kAudio, {def.k(0.f), qxgf::U(in, 0), qxgf::U(in, 1)}, {});
    return qxgf::file({def});
}

std::vector<float> readLeft(const std::string& path) {
    SF_INFO info{};
    SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
    std::vector<float> left;
    if (!f) return left;
    std::vector<float> v(size_t(info.frames) * size_t(info.channels));
    sf_readf_float(f, v.data(), info.frames);
    sf_close(f);
    for (size_t i = 0; i < v.size(); i += size_t(info.channels)) left.push_back(v[i]);
    return left;
}

// The longest run of exact zeros in x.
size_t longestSilence(const std::vector<float>& x) {
    size_t best = 0, run = 0;
    for (float v : x) {
        run = v == 0.f ? run + 1 : 0;
        best = std::max(best, run);
    }
    return best;
}

TEST(LinkAudio, CommandRowsAnswerAndRefuseExactly) {
    CORV_ENTER_PRIVATE_NETWORK();
    Peer p;
    ASSERT_TRUE(p.server.start()) << p.server.err();

    Parsed r = p.ask(Msg("/clock/audio/publish/get").i(4), "/clock/audio/publish.reply");
    EXPECT_EQ(r.tags, ",ii");
    EXPECT_EQ(r.i(0), 0);
    EXPECT_EQ(r.i(1), 4);
    p.send(Msg("/clock/audio/publish/set").i(1));
    p.send(Msg("/clock/audio/publish/set").s("0"));  // mistyped: ignored
    EXPECT_EQ(p.flag(Msg("/clock/audio/publish/get"), "/clock/audio/publish.reply"), 1);

    r = p.ask(Msg("/clock/audio/channels/get"), "/clock/audio/channels.reply");
    EXPECT_EQ(r.tags, ",i");
    EXPECT_EQ(r.i(0), 0);

    // Sinks: refusals, then one of each width, listed in order.
    const struct {
        Msg msg;
        int ok;
    } sinkAdds[] = {
        {Msg("/clock/audio/sink/add").s("x").i(0), 0},         // no channel count
        {Msg("/clock/audio/sink/add").s("x").i(-1).i(2), 0},   // no bus
        {Msg("/clock/audio/sink/add").s("x").i(4).i(3), 0},    // three channels
        {Msg("/clock/audio/sink/add").i(4).i(2), 0},           // no name
        {Msg("/clock/audio/sink/add").s("Drums").i(4).i(2), 1},
        {Msg("/clock/audio/sink/add").s("Bass").i(8).i(1), 1},
    };
    for (const auto& c : sinkAdds) EXPECT_EQ(p.flag(c.msg, "/clock/audio/sink/add.reply"), c.ok);
    r = p.ask(Msg("/clock/audio/sinks/get"), "/clock/audio/sinks.reply");
    EXPECT_EQ(r.tags, ",isiiisiii");
    EXPECT_EQ(r.i(0), 2);
    EXPECT_EQ(r.s(1), "Drums");
    EXPECT_EQ(r.i(2), 4);
    EXPECT_EQ(r.i(3), 2);
    EXPECT_EQ(r.i(4), 0);
    EXPECT_EQ(r.s(5), "Bass");
    p.send(Msg("/clock/audio/sink/remove").s("Drums"));
    r = p.ask(Msg("/clock/audio/sinks/get"), "/clock/audio/sinks.reply");
    EXPECT_EQ(r.i(0), 1);

    // At most 64 sinks.
    for (int i = 1; i < 64; ++i)
        ASSERT_EQ(p.flag(Msg("/clock/audio/sink/add").s("s" + std::to_string(i)).i(2).i(1),
                         "/clock/audio/sink/add.reply"),
                  1);
    EXPECT_EQ(p.flag(Msg("/clock/audio/sink/add").s("one more").i(2).i(1), "/clock/audio/sink/add.reply"), 0);
    EXPECT_EQ(p.flag(Msg("/clock/audio/sink/add").s("Bass").i(10).i(2), "/clock/audio/sink/add.reply"), 1)
        << "replacing a sink needs no new place";

    // Inputs: headless, buses 0 and 1 are the outputs and 1023 is the last.
    const struct {
        Msg msg;
        int ok;
    } inputAdds[] = {
        {Msg("/clock/audio/input/add").s("Peer").s("Main"), 0},           // no bus
        {Msg("/clock/audio/input/add").s("Peer").s("Main").i(1023), 0},   // the pair would not fit
        {Msg("/clock/audio/input/add").s("Peer").s("Main").i(1), 0},      // an output bus
        {Msg("/clock/audio/input/add").s("Peer").i(20), 0},               // no channel
        {Msg("/clock/audio/input/add").s("Peer").s("Main").i(20), 0},     // nobody announces it
    };
    for (const auto& c : inputAdds) EXPECT_EQ(p.flag(c.msg, "/clock/audio/input/add.reply"), c.ok);
    EXPECT_EQ(p.flag(Msg("/clock/audio/input/latency/set").s("Peer").s("Main").f(-0.5f),
                     "/clock/audio/input/latency/set.reply"),
              0);
    EXPECT_EQ(p.flag(Msg("/clock/audio/input/latency/set").s("Peer").f(0.1f), "/clock/audio/input/latency/set.reply"),
              0);
    p.send(Msg("/clock/audio/input/remove").s("Peer").s("Main"));
    p.send(Msg("/clock/audio/input/clear"));
    r = p.ask(Msg("/clock/audio/inputs/get"), "/clock/audio/inputs.reply");
    EXPECT_EQ(r.tags, ",i");
    EXPECT_EQ(r.i(0), 0);

    // A visibility change takes the sinks away.
    p.send(Msg("/clock/visibility").i(1));
    r = p.ask(Msg("/clock/audio/sinks/get"), "/clock/audio/sinks.reply");
    EXPECT_EQ(r.i(0), 0);
}

TEST(LinkAudio, TwoServersExchangeAudioBothWays) {
    CORV_SKIP_WHEN_EMULATED(kNoDiscoveryUnderEmulation);
    CORV_ENTER_PRIVATE_NETWORK();
    const auto dir = std::filesystem::temp_directory_path() / ("corv-linkaudio-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    Peer a, b;
    ASSERT_TRUE(a.server.start()) << a.server.err();
    ASSERT_TRUE(b.server.start()) << b.server.err();
    a.send(Msg("/clock/peer_name/set").s("Alpha"));
    b.send(Msg("/clock/peer_name/set").s("Beta"));
    a.send(Msg("/clock/audio/publish/set").i(1));
    b.send(Msg("/clock/audio/publish/set").i(1));
    a.send(Msg("/clock/visibility").i(1));
    b.send(Msg("/clock/visibility").i(1));
    ASSERT_TRUE(a.ask(Msg("/d_recv").b(sineDef("tone440", 440.f, 0)), "/done").ok);
    a.send(Msg("/s_new").s("tone440").i(1000).i(0).i(0));

    // B sees A's main output and plays it from buses 20/21.
    ASSERT_TRUE(e2e::eventually([&] { return b.hasChannel("Alpha/Main"); }, 15s))
        << "channels seen by B: " << b.channels().size();
    ASSERT_EQ(b.flag(Msg("/clock/audio/input/add").s("Alpha").s("Main").i(20), "/clock/audio/input/add.reply"), 1);
    ASSERT_TRUE(b.ask(Msg("/d_recv").b(throughDef("through", 20)), "/done").ok);
    b.send(Msg("/s_new").s("through").i(1000).i(0).i(0));

    // The recording, and the blocks the receiver ran short in meanwhile.
    uint32_t shortBlocks = 0, blockSize = 0;
    const auto heard = [&shortBlocks, &blockSize](Peer& p, const std::filesystem::path& file) {
        // Start-up: the subscription is connected and chunks arrive; then the
        // latency's worth of them (50 ms) is buffered.
        EXPECT_TRUE(e2e::eventually(
            [&] {
                const Peer::InputRow row = p.firstInput();
                return row.state == 2 && row.chunks > 0;
            },
            15s, 20ms))
            << "the input never connected";
        EXPECT_TRUE(e2e::askServer(p.client, p.server.port(), e2e::syncAfter(0.2), "/synced", 5s));
        const uint32_t before = p.inputUnderruns().first;
        const Parsed start = p.ask(Msg("/corvantine/record/start").s(file.string()), "/corvantine/record/start.reply");
        EXPECT_TRUE(start.ok && start.i(0) == 1) << "recording did not start";
        // Two seconds of blocks recorded.
        EXPECT_TRUE(e2e::askServer(p.client, p.server.port(), e2e::syncAfter(2.0), "/synced", 10s));
        const Parsed stop = p.ask(Msg("/corvantine/record/stop"), "/corvantine/record/stop.reply");
        EXPECT_TRUE(stop.ok && stop.i(0) == 1);
        std::tie(shortBlocks, blockSize) = p.inputUnderruns();
        shortBlocks -= before;
        return readLeft(file.string());
    };
    // The received recording is the sent sine, at its level and without a
    // gap. On a loaded machine a chunk can come later than the latency
    // allows; the receiver then counts the block it could not fill, and only
    // such blocks may leave silence: a few, each at most one block long.
    // Pitch and level are judged between such silences: across one, the
    // cycles would count as a longer period.
    const auto expectTone = [&shortBlocks, &blockSize](const std::vector<float>& x, double frequency) {
        const size_t block = blockSize > 0 ? size_t(blockSize) : 64;
        const e2e::ToneFigures fig = e2e::measureCleanTone({x}, 48000.0, block, 480).figures;
        EXPECT_NEAR(fig.frequency, frequency, 1.0);
        EXPECT_NEAR(fig.rms, 0.5 / std::sqrt(2.0), 0.02);
        if (e2e::sanitized()) return;
        ASSERT_GT(blockSize, 0u) << "no metrics in the receiver's segment";
        // How many blocks run short depends on the machine's load: a figure
        // printed, not a bound; that each left at most its block is the test.
        std::printf("[ figure ] %u blocks the receiver could not fill, longest silence %zu samples\n",
                    shortBlocks, longestSilence(x));
        EXPECT_LT(longestSilence(x), 8u + size_t(blockSize) * shortBlocks) << "a gap in the received audio";
    };

    std::vector<float> x = heard(b, dir / "b.wav");
    ASSERT_GT(x.size(), 48000u);
    expectTone(x, 440.0);

    Parsed in = b.ask(Msg("/clock/audio/inputs/get"), "/clock/audio/inputs.reply");
    ASSERT_EQ(in.tags, ",issiiifiiiiifiiii");
    EXPECT_EQ(in.s(1), "Alpha");
    EXPECT_EQ(in.s(2), "Main");
    EXPECT_EQ(in.i(3), 20);
    EXPECT_EQ(in.i(4), 48000);
    EXPECT_EQ(in.i(5), 2);
    // The buffered time is a snapshot between a chunk's arrival and the
    // blocks that play it: a slowed receiver (under a sanitizer) may catch
    // it low once, so the row is read until it holds about the latency.
    float buffered = in.f(6);
    EXPECT_TRUE(e2e::eventually(
        [&] {
            const Parsed again = b.ask(Msg("/clock/audio/inputs/get"), "/clock/audio/inputs.reply");
            if (again.tags == ",issiiifiiiiifiiii") buffered = again.f(6);
            return std::fabs(buffered - 50.f) <= 20.f;
        },
        5s))
        << "buffered milliseconds around the latency target: last " << buffered;
    EXPECT_EQ(in.i(7), 2) << "connected";
    EXPECT_GT(in.i(10), 100);
    EXPECT_NEAR(in.f(12), 0.05f, 1e-6f);
    const int received = in.i(10);

    // The other way: B publishes buses 30/31 as "Aux"; A plays them instead of its tone.
    ASSERT_TRUE(b.ask(Msg("/d_recv").b(sineDef("tone660", 660.f, 30)), "/done").ok);
    b.send(Msg("/s_new").s("tone660").i(1001).i(0).i(0));
    ASSERT_EQ(b.flag(Msg("/clock/audio/sink/add").s("Aux").i(30).i(2), "/clock/audio/sink/add.reply"), 1);
    ASSERT_TRUE(e2e::eventually([&] { return a.hasChannel("Beta/Aux"); }, 10s));
    a.send(Msg("/n_free").i(1000));
    ASSERT_EQ(a.flag(Msg("/clock/audio/input/add").s("Beta").s("Aux").i(40), "/clock/audio/input/add.reply"), 1);
    ASSERT_TRUE(a.ask(Msg("/d_recv").b(throughDef("through", 40)), "/done").ok);
    a.send(Msg("/s_new").s("through").i(1002).i(0).i(0));
    x = heard(a, dir / "a.wav");
    ASSERT_GT(x.size(), 48000u);
    expectTone(x, 660.0);
    Parsed sinks = b.ask(Msg("/clock/audio/sinks/get"), "/clock/audio/sinks.reply");
    ASSERT_EQ(sinks.tags, ",isiii");
    EXPECT_EQ(sinks.i(4), 1) << "A subscribes to B's sink";

    // Removing the sink withdraws the channel; removing the input ends it.
    b.send(Msg("/clock/audio/sink/remove").s("Aux"));
    EXPECT_TRUE(e2e::eventually([&] { return !a.hasChannel("Beta/Aux"); }, 10s));
    b.send(Msg("/clock/audio/input/remove").s("Alpha").s("Main"));
    in = b.ask(Msg("/clock/audio/inputs/get"), "/clock/audio/inputs.reply");
    EXPECT_EQ(in.i(0), 0);
    EXPECT_GT(received, 0);

    std::filesystem::remove_all(dir);
}

TEST(LinkAudio, InputsAreCheckedForOverlapLatencyAndTheirNumber) {
    CORV_SKIP_WHEN_EMULATED(kNoDiscoveryUnderEmulation);
    CORV_ENTER_PRIVATE_NETWORK();
    Peer a, b;
    ASSERT_TRUE(a.server.start()) << a.server.err();
    ASSERT_TRUE(b.server.start()) << b.server.err();
    a.send(Msg("/clock/peer_name/set").s("Alpha"));
    a.send(Msg("/clock/audio/publish/set").i(1));
    a.send(Msg("/clock/visibility").i(1));
    b.send(Msg("/clock/visibility").i(1));
    // "Main" and 64 sinks: 65 channels to choose from.
    for (int i = 0; i < 64; ++i)
        ASSERT_EQ(a.flag(Msg("/clock/audio/sink/add").s("c" + std::to_string(i)).i(2).i(1),
                         "/clock/audio/sink/add.reply"),
                  1);
    ASSERT_TRUE(e2e::eventually([&] { return b.channels().size() == 65u; }, 15s)) << b.channels().size();
    const Parsed row = b.ask(Msg("/clock/audio/channels/get"), "/clock/audio/channels.reply");
    ASSERT_TRUE(row.ok);
    EXPECT_EQ(row.s(1).size(), 16u) << "channel id in hex";
    EXPECT_EQ(row.s(3).size(), 16u) << "peer id in hex";

    // Bus pairs may not overlap another input's pair.
    const auto add = [&](const std::string& channel, int bus) {
        return b.flag(Msg("/clock/audio/input/add").s("Alpha").s(channel).i(bus), "/clock/audio/input/add.reply");
    };
    ASSERT_EQ(add("c0", 20), 1);
    for (int bus : {19, 20, 21}) EXPECT_EQ(add("c1", bus), 0) << bus;
    EXPECT_EQ(add("c1", 22), 1);
    EXPECT_EQ(add("c2", 18), 1);
    const auto latency = [&](float seconds) {
        return b.flag(Msg("/clock/audio/input/latency/set").s("Alpha").s("c0").f(seconds),
                      "/clock/audio/input/latency/set.reply");
    };
    EXPECT_EQ(latency(2.0f), 1);
    EXPECT_EQ(latency(2.0001f), 0);
    EXPECT_EQ(latency(-0.1f), 0);
    EXPECT_EQ(b.flag(Msg("/clock/audio/input/latency/set").s("Alpha").s("c9").f(0.1f),
                     "/clock/audio/input/latency/set.reply"),
              0)
        << "no such input";
    Parsed in = b.ask(Msg("/clock/audio/inputs/get"), "/clock/audio/inputs.reply");
    ASSERT_EQ(in.i(0), 3);
    EXPECT_FLOAT_EQ(in.f(12), 2.0f);
    b.send(Msg("/clock/audio/input/clear"));
    EXPECT_EQ(b.ask(Msg("/clock/audio/inputs/get"), "/clock/audio/inputs.reply").i(0), 0);

    // At most 64 inputs.
    for (int i = 0; i < 64; ++i)
        ASSERT_EQ(b.flag(Msg("/clock/audio/input/add").s("Alpha").s("c" + std::to_string(i)).i(2 + 2 * i),
                         "/clock/audio/input/add.reply"),
                  1)
            << i;
    EXPECT_EQ(b.flag(Msg("/clock/audio/input/add").s("Alpha").s("Main").i(200), "/clock/audio/input/add.reply"), 0);
    // An existing input may still move, and a freed place can be taken again.
    EXPECT_EQ(b.flag(Msg("/clock/audio/input/add").s("Alpha").s("c0").i(300), "/clock/audio/input/add.reply"), 1);
    b.send(Msg("/clock/audio/input/remove").s("Alpha").s("c1"));
    EXPECT_EQ(b.flag(Msg("/clock/audio/input/add").s("Alpha").s("Main").i(200), "/clock/audio/input/add.reply"), 1);
    in = b.ask(Msg("/clock/audio/inputs/get"), "/clock/audio/inputs.reply");
    ASSERT_TRUE(in.ok);
    EXPECT_EQ(in.i(0), 64);
    EXPECT_EQ(in.i(3), 300) << "moved in place";
}

// An input is held by its peer's and channel's names: when the channel comes
// back under a new id (its sink re-created, or the peer program restarted),
// the input follows it there and plays again.
TEST(LinkAudio, AnInputFollowsItsChannelToANewId) {
    CORV_SKIP_WHEN_EMULATED(kNoDiscoveryUnderEmulation);
    CORV_ENTER_PRIVATE_NETWORK();
    Peer a, b;
    ASSERT_TRUE(b.server.start()) << b.server.err();
    b.send(Msg("/clock/visibility").i(1));
    // A publishes its main output under the peer name "Alpha".
    const auto startAlpha = [](Peer& p) {
        if (!p.server.start()) return false;
        p.send(Msg("/clock/peer_name/set").s("Alpha"));
        p.send(Msg("/clock/audio/publish/set").i(1));
        p.send(Msg("/clock/visibility").i(1));
        return p.ask(Msg("/d_recv").b(sineDef("tone440", 440.f, 0)), "/done").ok;
    };
    ASSERT_TRUE(startAlpha(a)) << a.server.err();
    a.send(Msg("/s_new").s("tone440").i(1000).i(0).i(0));
    ASSERT_TRUE(e2e::eventually([&] { return !b.channelId("Alpha", "Main").empty(); }, 15s, 2ms));
    const auto firstListed = std::chrono::steady_clock::now();
    ASSERT_EQ(b.flag(Msg("/clock/audio/input/add").s("Alpha").s("Main").i(20), "/clock/audio/input/add.reply"), 1);
    ASSERT_TRUE(e2e::eventually([&] { return b.firstInput().chunks > 0; }, 10s, 2ms));
    std::printf("[ figure ] a new input: first chunk %.3f s after the channel was listed\n", secondsSince(firstListed));
    ASSERT_TRUE(e2e::eventually([&] { return b.firstInput().state == 2; }, 10s)) << "connected at first";

    const struct {
        const char* how;
        std::function<bool()> recreate;
    } ways[] = {
        {"publishing off and on",
         [&] {
             a.send(Msg("/clock/audio/publish/set").i(0));
             // The byes take the old id away before the new one is announced.
             if (!e2e::eventually([&] { return b.channelId("Alpha", "Main").empty(); }, 10s)) return false;
             a.send(Msg("/clock/audio/publish/set").i(1));
             return true;
         }},
        {"the peer program restarts",
         [&] {
             if (a.server.stop() != 0) return false;
             if (!startAlpha(a)) return false;
             a.send(Msg("/s_new").s("tone440").i(1000).i(0).i(0));
             return true;
         }},
    };
    for (const auto& w : ways) {
        SCOPED_TRACE(w.how);
        const std::string oldId = b.channelId("Alpha", "Main");
        ASSERT_FALSE(oldId.empty());
        ASSERT_TRUE(w.recreate());
        // Poll closely: the time from the listing to the first new chunk is the figure.
        std::string newId;
        ASSERT_TRUE(e2e::eventually(
            [&] {
                newId = b.channelId("Alpha", "Main");
                return !newId.empty() && newId != oldId;
            },
            15s, 2ms));
        const auto listed = std::chrono::steady_clock::now();
        const int before = b.firstInput().chunks;
        ASSERT_TRUE(e2e::eventually([&] { return b.firstInput().chunks > before; }, 10s, 2ms))
            << "no audio from the new id";
        const double firstChunk = secondsSince(listed);
        ASSERT_TRUE(e2e::eventually([&] { return b.firstInput().state == 2; }, 10s, 2ms)) << "connected again";
        std::printf("[ figure ] %s: first chunk %.3f s and connected %.3f s after the new id was listed\n", w.how,
                    firstChunk, secondsSince(listed));
        const Parsed in = b.ask(Msg("/clock/audio/inputs/get"), "/clock/audio/inputs.reply");
        ASSERT_EQ(in.tags, ",issiiifiiiiifiiii") << "the row keeps its layout";
        EXPECT_EQ(in.i(0), 1);
        EXPECT_EQ(in.s(1), "Alpha");
        EXPECT_EQ(in.s(2), "Main");
        EXPECT_EQ(in.i(3), 20);
    }
}

// An owner that records where to send a requester's audio from the
// requester's announcements, at the moment the request comes (as Link 4
// does), must have had one before the first request, or the request is lost
// and the audio waits for the next. The script peer plays such an owner; it
// joins between two of the server's announcement rounds and announces every
// 50 ms, so the server lists its channel before its next round is due.
TEST(LinkAudio, TheFirstRequestReachesAnOwnerThatKnowsWhereToSend) {
    CORV_SKIP_WHEN_EMULATED(kNoDiscoveryUnderEmulation);
    CORV_ENTER_PRIVATE_NETWORK();
    const std::string python = "/usr/bin/python3";
    ASSERT_EQ(access(python.c_str(), X_OK), 0) << "python3 is installed by scripts/install-deps.sh";
    Peer b;
    ASSERT_TRUE(b.server.start()) << b.server.err();
    b.send(Msg("/clock/peer_name/set").s("Beta"));
    b.send(Msg("/clock/visibility").i(1));

    e2e::RunResult run;
    std::thread script([&] {
        run = e2e::runToExit({std::string(CORV_SOURCE_DIR) + "/tests/tools/linkaudio_script_peer.py", "--subscribe",
                              "", "--chunks", "0", "--send", "400", "--pin-destination", "--round", "0.05",
                              "--join-delay", "0.1"},
                             e2e::scaled(30000ms), python);
    });
    const bool listed = e2e::eventually([&] { return b.hasChannel("Script/Tone"); }, 15s, 1ms);
    const auto listedAt = std::chrono::steady_clock::now();
    const int added =
        listed ? b.flag(Msg("/clock/audio/input/add").s("Script").s("Tone").i(20), "/clock/audio/input/add.reply") : 0;
    const bool heard = added == 1 && e2e::eventually([&] { return b.firstInput().rate == 48000; }, 10s, 1ms);
    const double firstAudio = secondsSince(listedAt);
    script.join();
    ASSERT_TRUE(listed) << run.out << run.err;
    ASSERT_EQ(added, 1);
    ASSERT_TRUE(heard) << run.out << run.err;
    std::printf("[ figure ] first audio %.3f s after the channel was listed\n", firstAudio);
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_NE(run.out.find("first request: destination known"), std::string::npos) << run.out;
}

// A publishes a 440 Hz tone as "Alpha/Main"; B plays it, `latency` seconds
// behind (its default when negative), from buses 20/21 to its output, and is
// connected.
void playAlphaOnBeta(Peer& a, Peer& b, float latency = -1.f) {
    ASSERT_TRUE(a.server.start()) << a.server.err();
    ASSERT_TRUE(b.server.start()) << b.server.err();
    a.send(Msg("/clock/peer_name/set").s("Alpha"));
    a.send(Msg("/clock/audio/publish/set").i(1));
    a.send(Msg("/clock/visibility").i(1));
    b.send(Msg("/clock/visibility").i(1));
    ASSERT_TRUE(a.ask(Msg("/d_recv").b(sineDef("tone440", 440.f, 0)), "/done").ok);
    a.send(Msg("/s_new").s("tone440").i(1000).i(0).i(0));
    ASSERT_TRUE(e2e::eventually([&] { return b.hasChannel("Alpha/Main"); }, 15s));
    ASSERT_EQ(b.flag(Msg("/clock/audio/input/add").s("Alpha").s("Main").i(20), "/clock/audio/input/add.reply"), 1);
    if (latency >= 0.f) {
        ASSERT_EQ(b.flag(Msg("/clock/audio/input/latency/set").s("Alpha").s("Main").f(latency),
                         "/clock/audio/input/latency/set.reply"),
                  1);
    }
    ASSERT_TRUE(b.ask(Msg("/d_recv").b(throughDef("through", 20)), "/done").ok);
    b.send(Msg("/s_new").s("through").i(1000).i(0).i(0));
    ASSERT_TRUE(e2e::eventually([&] { return b.firstInput().state == 2; }, 10s)) << "connected";
}

// Records p's output to `file`, from a little before what the test does
// next, once its input plays (its latency has filled: a block of 20 ms adds
// no blocks of refill); the blocks its inputs could not fill are counted
// from here.
uint32_t startRecording(Peer& p, const std::filesystem::path& file) {
    EXPECT_TRUE(e2e::eventually(
        [&] {
            const int before = p.refillBlocks();
            return before >= 0 && e2e::askServer(p.client, p.server.port(), e2e::syncAfter(0.02), "/synced", 5s) &&
                   p.refillBlocks() == before;
        },
        10s))
        << "the input never began to play";
    const uint32_t before = p.inputUnderruns().first;
    const Parsed start = p.ask(Msg("/corvantine/record/start").s(file.string()), "/corvantine/record/start.reply");
    EXPECT_TRUE(start.ok && start.i(0) == 1);
    EXPECT_TRUE(p.rendersFor(0.3)) << "a lead-in of sound before the test acts";
    return before;
}

// The recording, judged as the two-server test judges its own: on a loaded
// machine a chunk can come later than the latency allows, and only the few
// blocks the receiver then counts may leave silence. A silenced input leaves
// every block unfilled.
std::vector<float> stopRecording(Peer& p, const std::filesystem::path& file, uint32_t underrunsBefore) {
    const Parsed stop = p.ask(Msg("/corvantine/record/stop"), "/corvantine/record/stop.reply");
    EXPECT_TRUE(stop.ok && stop.i(0) == 1);
    const auto [underruns, block] = p.inputUnderruns();
    const uint32_t shortBlocks = underruns - underrunsBefore;
    std::vector<float> x = readLeft(file.string());
    // How many blocks a loaded machine leaves short is a figure of the
    // machine, not a fault; a gap longer than those blocks is one.
    std::printf("[ figure ] %u blocks the receiver could not fill, longest silence %zu samples\n", shortBlocks,
                longestSilence(x));
    EXPECT_LT(longestSilence(x), 8u + size_t(block) * shortBlocks) << "a gap in the received audio";
    return x;
}

// The session tempo steps while an input plays 0.5 s behind: the input
// plays on without a gap. Each increase used to silence it for
// latency × (1 − old/new), here 125 to 200 ms, because the latency was turned
// into beats at the new tempo and the target went back over audio already
// played; a decrease made it skip as far forward.
TEST(LinkAudio, AnInputPlaysOnAcrossTempoSteps) {
    CORV_SKIP_WHEN_EMULATED(kNoDiscoveryUnderEmulation);
    CORV_ENTER_PRIVATE_NETWORK();
    const auto dir = std::filesystem::temp_directory_path() / ("corv-linkaudio-tempo-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    Peer a, b;
    playAlphaOnBeta(a, b, 0.5f);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(e2e::eventually([&] { return std::fabs(b.bufferedMs() - 500.f) <= 100.f; }, 10s, 10ms))
        << "the latency's worth held: " << b.bufferedMs() << " ms";
    const auto file = dir / "steps.wav";
    const uint32_t underruns = startRecording(b, file);
    // Up by half, by a third, down by half, up by two thirds: A sets each,
    // and B plays each step of the session a latency after it.
    for (const double bpm : {180.0, 240.0, 120.0, 200.0}) {
        a.send(Msg("/clock/tempo/set").f(float(bpm)));
        EXPECT_TRUE(e2e::eventually(
            [&] {
                const Parsed t = b.ask(Msg("/clock/tempo/get"), "/clock/tempo.reply");
                return t.ok && std::fabs(t.d(0) - bpm) < 0.01;
            },
            5s))
            << "B follows the session to " << bpm;
        EXPECT_TRUE(b.rendersFor(0.7)) << "more than the latency: B plays the step";
    }
    const std::vector<float> x = stopRecording(b, file, underruns);
    ASSERT_GT(x.size(), 48000u * 2);
    const e2e::ToneFigures fig = e2e::measureCleanTone({x}, 48000.0, 64, 480).figures;
    EXPECT_NEAR(fig.frequency, 440.0, 1.0) << "the tone keeps its pitch across the steps";
    std::filesystem::remove_all(dir);
}

// A chunk that comes from the owner's address with the next count but beats
// far from the stream: the receiving input refuses and counts it and plays
// on. One such chunk 20 beats ahead used to silence the input for 10 s (for
// good at 1,000 beats) while its row still said Connected. The test takes a
// real chunk of A's stream off lo and sends it again from A's audio port with
// its beats moved.
TEST(LinkAudio, AnInputPlaysOnPastForgedChunks) {
    CORV_SKIP_WHEN_EMULATED(kNoDiscoveryUnderEmulation);
    CORV_ENTER_PRIVATE_NETWORK();
    const e2e::LoopbackTap tap;
    if (!tap.error().empty()) GTEST_SKIP() << tap.error();
    const auto dir = std::filesystem::temp_directory_path() / ("corv-linkaudio-forged-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    Peer a, b;
    playAlphaOnBeta(a, b);
    if (HasFatalFailure()) return;
    const auto file = dir / "forged.wav";
    const uint32_t underruns = startRecording(b, file);
    const auto isAudio = [](const e2e::LoopbackDatagram& d) {
        static const uint8_t kMagic[] = {'c', 'h', 'n', 'n', 'l', 's', 'v', 1};
        return d.payload.size() > 66 && std::equal(kMagic, kMagic + 8, d.payload.begin()) && d.payload[8] == 6;
    };
    const auto field = [](e2e::Bytes& b, size_t at, int64_t add) {
        uint64_t v = 0;
        for (size_t k = 0; k < 8; ++k) v = v << 8 | b[at + k];
        v += uint64_t(add);
        for (size_t k = 0; k < 8; ++k) b[at + 7 - k] = uint8_t(v >> (8 * k));
    };
    int dropped = b.droppedChunks();
    ASSERT_GE(dropped, 0);
    for (const double beats : {20.0, 1000.0, -20.0}) {
        std::optional<e2e::LoopbackDatagram> d = tap.next(isAudio, 5s);
        ASSERT_TRUE(d) << "no audio from A to B on lo";
        // The first chunk's count (body offset 20) and beat in millionths
        // (offset 30), after the 20-byte header.
        field(d->payload, 40, 1);
        field(d->payload, 50, int64_t(beats * 1e6));
        ASSERT_TRUE(tap.send(*d));
        ASSERT_TRUE(e2e::eventually([&] { return b.droppedChunks() > dropped; }, 5s, 1ms))
            << "the chunk " << beats << " beats off is refused and counted";
        dropped = b.droppedChunks();
        EXPECT_EQ(b.firstInput().state, 2) << "connected after a chunk " << beats << " beats off";
        // What plays after the chunk is what the recording judges.
        EXPECT_TRUE(b.rendersFor(0.4));
    }
    const std::vector<float> x = stopRecording(b, file, underruns);
    ASSERT_GT(x.size(), 48000u);
    std::filesystem::remove_all(dir);
}

}  // namespace

}  // namespace link_audio_test
