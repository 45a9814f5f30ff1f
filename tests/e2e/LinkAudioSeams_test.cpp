// Unity: alone — each test moves the test thread into a private network namespace (only lo) and never leaves it, so later tests in the process would run there.
// CTest: serial — its servers stream audio to each other in real time, and tests beside them starve them into gaps that are no fault of the streams.
// Link Audio inputs across tempo changes made by any node of the session:
// each change reaches the others at their own times, a sender that learns
// one late jumps its stamps between two chunks of consecutive counts, and a
// receiver that learns one late finds its own target moved. The receiving
// server plays the input to its output and records that, judged block by
// block against the tone's level.
// The session's timeline jumping and renumbered the same way. Chunks that
// span no beats, and a peer that has gone, are counted where the input's
// row shows them, apart from the glitches; a peer killed and started again
// under its name is followed at once.

#include <gtest/gtest.h>
#include <unistd.h>

#include <signal.h>
#include <sys/mman.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "layout/CorvSegment.h"
#include "E2eHelpers.h"
#include "Eventually.h"
#include "LinkProbe.h"
#include "NetNamespace.h"
#include "OscTestCodec.h"
#include "PipeWireRig.h"
#include "QXgfWriter.h"
#include "SegmentMetrics.h"
#include "ServerPeer.h"
#include "ServerProcess.h"
#include "ShmPeer.h"
#include "TestLane.h"

using namespace std::chrono_literals;
using osc_test::Msg;
using osc_test::Parsed;

namespace link_audio_seams_test {

using e2e::kNoDiscoveryUnderEmulation;

namespace {

constexpr float kAmp = 0.5f;

struct Node : e2e::ServerPeer {
    std::unique_ptr<e2e::ShmPeer> segment;

    bool start() {
        if (!server.start()) return false;
        segment = std::make_unique<e2e::ShmPeer>(server.port());
        return segment->ok();
    }
    const PerformanceMetrics& metrics() const { return e2e::segmentMetrics(*segment); }
    double beat() const { return metrics().link_beat_centi.load() / 100.0; }
    // The first input's row: dropped, total, seams, blocks the peer was
    // absent; then, after the rows, its refill blocks and lost seams.
    struct Row {
        bool ok = false;
        int state = -1;
        uint32_t dropped = 0, chunks = 0, seams = 0, absent = 0, refill = 0, lostSeams = 0;
    };
    Row input() {
        const Parsed p = ask(Msg("/clock/audio/inputs/get"), "/clock/audio/inputs.reply");
        if (!p.ok || p.tags != ",issiiifiiiiifiiii") return {};
        return {true,
                p.i(7),
                uint32_t(p.i(8)),
                uint32_t(p.i(10)),
                uint32_t(p.i(13)),
                uint32_t(p.i(14)),
                uint32_t(p.i(15)),
                uint32_t(p.i(16))};
    }
    uint32_t late() const { return metrics().late_blocks.load(); }
    uint32_t blockSize() const { return metrics().audio_block_size.load(); }
    // The channels listed under these names: a peer started again under its
    // name is listed twice until Link lets its old row go.
    int channelsNamed(const std::string& peer, const std::string& channel) {
        const Parsed p = ask(Msg("/clock/audio/channels/get"), "/clock/audio/channels.reply");
        int n = 0;
        for (int i = 0; p.ok && i < p.i(0); ++i) n += p.s(4 + 4 * i) == peer && p.s(2 + 4 * i) == channel ? 1 : 0;
        return n;
    }
    bool hasChannel(const std::string& peer, const std::string& channel) {
        const Parsed p = ask(Msg("/clock/audio/channels/get"), "/clock/audio/channels.reply");
        for (int i = 0; p.ok && i < p.i(0); ++i)
            if (p.s(4 + 4 * i) == peer && p.s(2 + 4 * i) == channel) return true;
        return false;
    }
    // A "/sync" answered: every block before it is in the metrics.
    uint32_t underruns() {
        ask(Msg("/sync").i(5), "/synced");
        return metrics().link_audio_underruns.load();
    }
};

std::string sineDef(float freq) {
    qxgf::Def def("tone");
    const int osc = def.unit("SinOsc", qxgf::kAudio, {def.k(freq), def.k(0.f)}, {qxgf::kAudio});
    const int mul = def.unit("BinaryOpUGen", qxgf::kAudio, {qxgf::U(osc), def.k(kAmp)}, {qxgf::kAudio}, 2);
    def.unit("Out", qxgf::kAudio, {def.k(0.f), qxgf::U(mul), qxgf::U(mul)}, {});
    return qxgf::file({def});
}

std::string throughDef(int from) {
    qxgf::Def def("through");
    const int in = def.unit("In", qxgf::kAudio, {def.k(float(from))}, {qxgf::kAudio, qxgf::kAudio});
    def.unit("Out", qxgf::kAudio, {def.k(0.f), qxgf::U(in, 0), qxgf::U(in, 1)}, {});
    return qxgf::file({def});
}

// A server that publishes a 440 Hz tone as "Alpha/Main".
void startAlpha(Node& a) {
    ASSERT_TRUE(a.start()) << a.server.err();
    a.send(Msg("/clock/peer_name/set").s("Alpha"));
    a.send(Msg("/clock/audio/publish/set").i(1));
    a.send(Msg("/clock/visibility").i(1));
    ASSERT_TRUE(a.ask(Msg("/d_recv").b(sineDef(440.f)), "/done").ok);
    a.send(Msg("/s_new").s("tone").i(1000).i(0).i(0));
}

// A publishes its tone, B plays it from buses 20/21 to its output; both in
// the session, B connected.
void playAlphaOnBeta(Node& a, Node& b) {
    startAlpha(a);
    if (::testing::Test::HasFatalFailure()) return;
    ASSERT_TRUE(b.start()) << b.server.err();
    b.send(Msg("/clock/visibility").i(1));
    ASSERT_TRUE(e2e::eventually([&] { return b.hasChannel("Alpha", "Main"); }, 15s));
    const Parsed added = b.ask(Msg("/clock/audio/input/add").s("Alpha").s("Main").i(20), "/clock/audio/input/add.reply");
    ASSERT_TRUE(added.ok && added.i(0) == 1);
    ASSERT_TRUE(b.ask(Msg("/d_recv").b(throughDef(20)), "/done").ok);
    b.send(Msg("/s_new").s("through").i(1000).i(0).i(0));
    ASSERT_TRUE(e2e::eventually([&] { return b.input().state == 2; }, 10s)) << "connected";
}

// B's input `latency` seconds behind, and C in the session too. C offers a
// channel: a node lists only the channels of its own session, so B listing
// A's and C's shows the three in one session. C's may be the session A and B
// move to, each at its own time, and while they differ A's chunks cannot be
// placed on B's timeline.
void joinThirdNode(Node& a, Node& b, Node& c, float latency) {
    const Parsed set = b.ask(Msg("/clock/audio/input/latency/set").s("Alpha").s("Main").f(latency),
                             "/clock/audio/input/latency/set.reply");
    ASSERT_TRUE(set.ok && set.i(0) == 1);
    ASSERT_TRUE(c.start()) << c.server.err();
    c.send(Msg("/clock/peer_name/set").s("Gamma"));
    c.send(Msg("/clock/audio/publish/set").i(1));
    c.send(Msg("/clock/visibility").i(1));
    ASSERT_TRUE(e2e::eventually(
        [&] {
            return b.metrics().link_peers.load() >= 2 && a.metrics().link_peers.load() >= 2 &&
                   b.hasChannel("Alpha", "Main") && b.hasChannel("Gamma", "Main") && b.input().state == 2;
        },
        15s))
        << "three nodes in one session, B's input playing";
}

// Windows of `size` samples (64 is more than half a period of the tone, so
// each holds its peak) whose peak lies below half the tone's level, and the
// lowest window peak as a share of the level.
struct Dips {
    size_t blocks = 0;
    double lowest = 1.0;
};
Dips dipsOf(const std::vector<float>& x, size_t size = 64) {
    Dips d;
    for (size_t at = 0; at + size <= x.size(); at += size) {
        float peak = 0.f;
        for (size_t i = at; i < at + size; ++i) peak = std::max(peak, std::fabs(x[i]));
        d.lowest = std::min(d.lowest, double(peak / kAmp));
        if (peak < 0.5f * kAmp) ++d.blocks;
    }
    return d;
}

// Samples in runs of silence: an input that delivers nothing leaves its
// buses at exact zeros, which a sounding tone never holds for 16 samples.
size_t silentSamples(const std::vector<float>& x) {
    size_t silent = 0, run = 0;
    for (size_t i = 0; i <= x.size(); ++i) {
        if (i < x.size() && x[i] == 0.f) {
            ++run;
            continue;
        }
        if (run >= 16) silent += run;
        run = 0;
    }
    return silent;
}

// The tempo goes up and down while B plays A, changed by C, a third node
// in the session, by A the sender and by B the receiver: at every change the
// others learn the new timeline at their own times. A sender that learns it
// late jumps its stamps where it does; a receiver that learns it later than
// its input's latency finds its target moved at once, back over audio it
// played at a decrease. B's input runs 20 ms behind, so that a change it
// learns some tens of milliseconds late, as Link's 50 ms between broadcasts
// allows, is such a change.
TEST(LinkAudioSeams, AnInputPlaysAtItsLevelWhileAnyNodeChangesTheTempo) {
    CORV_SKIP_WHEN_EMULATED(kNoDiscoveryUnderEmulation);
    if (e2e::sanitized()) GTEST_SKIP() << "three instrumented servers do not keep the streams' real-time pace";
    CORV_ENTER_PRIVATE_NETWORK();
    const auto dir = std::filesystem::temp_directory_path() / ("corv-linkaudio-seams-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    Node a, b, c;
    playAlphaOnBeta(a, b);
    if (HasFatalFailure()) return;
    joinThirdNode(a, b, c, 0.02f);
    if (HasFatalFailure()) return;

    const Node::Row before = b.input();
    const uint32_t underrunsBefore = b.underruns();
    const uint32_t lateBefore = a.metrics().late_blocks.load() + b.metrics().late_blocks.load();
    const auto file = dir / "seams.wav";
    const Parsed start = b.ask(Msg("/corvantine/record/start").s(file.string()), "/corvantine/record/start.reply");
    ASSERT_TRUE(start.ok && start.i(0) == 1);
    // A beat of B's timeline, well over the latency, before and after each
    // change: the recording holds the audio around every step.
    const auto playOnForABeat = [&] {
        const double from = b.beat();
        EXPECT_TRUE(e2e::eventually([&] { return b.beat() >= from + 1.0; }, 10s)) << "B's timeline runs";
    };
    playOnForABeat();
    const struct {
        Node* who;
        double bpm;
    } changes[] = {{&c, 150}, {&c, 110}, {&a, 190}, {&a, 120}, {&b, 170}, {&b, 105}, {&c, 160}, {&a, 125}};
    for (const auto& change : changes) {
        const double bpm = change.bpm;
        change.who->send(Msg("/clock/tempo/set").f(float(bpm)));
        for (Node* n : {&a, &b})
            EXPECT_TRUE(e2e::eventually(
                [&] {
                    const Parsed t = n->ask(Msg("/clock/tempo/get"), "/clock/tempo.reply");
                    return t.ok && std::fabs(t.d(0) - bpm) < 0.01;
                },
                5s))
                << "the session follows the change to " << bpm;
        playOnForABeat();
    }
    const Parsed stop = b.ask(Msg("/corvantine/record/stop"), "/corvantine/record/stop.reply");
    ASSERT_TRUE(stop.ok && stop.i(0) == 1);
    const uint32_t underruns = b.underruns() - underrunsBefore;
    const uint32_t late = a.metrics().late_blocks.load() + b.metrics().late_blocks.load() - lateBefore;
    const Node::Row after = b.input();
    ASSERT_TRUE(after.ok);

    std::vector<std::vector<float>> channels;
    int rate = 0;
    ASSERT_TRUE(e2e::readWav(file.string(), channels, rate));
    std::vector<float> x = channels.at(0);
    ASSERT_GT(x.size(), 48000u * 2);
    // The recording's first and last blocks meet its start and stop.
    x = std::vector<float>(x.begin() + 4800, x.end() - 4800);
    const Dips dips = dipsOf(x);
    std::printf("[ figure ] %zu blocks of 64 below half the level (%zu of 20 ms), lowest block peak %.2f of it; %u "
                "seams, %u dropped, %u underruns\n",
                dips.blocks, dipsOf(x, 960).blocks, dips.lowest, after.seams - before.seams,
                after.dropped - before.dropped, underruns);
    // A machine that keeps neither server on time starves the input
    // whatever its seams do: the dips are judged on a run that rendered
    // every block of A and B in time, as an idle machine does.
    if (late == 0)
        EXPECT_EQ(dips.blocks, 0u) << "the input dipped across a tempo change";
    else
        std::printf("[ figure ] %u late blocks on A and B: the machine starved them, the dips are not judged\n", late);
    EXPECT_GE(after.seams - before.seams, 1u) << "a sender that learned a change late is played on across its seam";
    EXPECT_EQ(after.dropped, before.dropped) << "no chunk of the sender's is refused";
    std::filesystem::remove_all(dir);
}

// Jumps the timeline by `beats` on the quantum's grid: to its beat now plus
// `beats`, so that the bar it lands in is the one asked for. A whole number
// of quanta keeps the phase and only renumbers this node's beats.
std::string jumpDef() {
    qxgf::Def def("jump");
    def.control(0.f, "base");
    def.control(4.f, "quantum");
    const int ctl = def.unit("Control", qxgf::kControl, {}, {qxgf::kControl, qxgf::kControl});
    const int phase = def.unit("LinkPhase", qxgf::kControl, {qxgf::U(ctl, 1)}, {qxgf::kControl});
    const int beat = def.unit("BinaryOpUGen", qxgf::kControl, {qxgf::U(ctl, 0), qxgf::U(phase)}, {qxgf::kControl}, 0);
    def.unit("LinkJump", qxgf::kControl, {def.k(1.f), qxgf::U(beat), qxgf::U(ctl, 1), def.k(1.f)}, {qxgf::kControl});
    def.unit("FreeSelf", qxgf::kControl, {def.k(1.f)}, {qxgf::kControl});
    return qxgf::file({def});
}

// The jumping node's bar now, read away from its ends (a bar line between
// the read and the jump would move the target by a bar), plus `beats`.
bool jumpBy(Node& who, double beats, double quantum, int32_t id) {
    double base = 0.0;
    const bool read = e2e::eventually(
        [&] {
            const Parsed p = who.ask(Msg("/clock/rpc/beat_phase_now").f(float(quantum)),
                                     "/clock/rpc/beat_phase_now.reply");
            if (!p.ok || p.tags.rfind(",hdd", 0) != 0) return false;
            const double phase = p.d(2);
            base = p.d(1) - phase + beats;
            return phase > 0.05 * quantum && phase < 0.9 * quantum;
        },
        10s, 5ms);
    if (!read) return false;
    who.send(Msg("/s_new").s("jump").i(id).i(0).i(0).s("base").f(float(base)).s("quantum").f(float(quantum)));
    return true;
}

// The timeline jumps while B plays A, made by A the sender, by B the
// receiver or by C, a third node, and the others learn it at their own
// times; or B renumbers its beats by a bar, which keeps the phase. B's input
// runs 100 ms behind: a jump of 0.1 beat at 120 BPM (50 ms) is played across
// without a gap and counted as one seam; one of two beats (a second) is one
// lost seam, and the input starts again at once, quiet only until the moved
// audio is due, every quiet block counted as refill. A renumbering costs
// nothing and counts nothing. A jump used to silence the input for 48 ms to
// a second and count no seam, and a renumbering back by a bar for the
// latency.
TEST(LinkAudioSeams, AnInputPlaysAcrossABeatJumpItCanCarryAndStartsAgainAfterOneItCannot) {
    CORV_SKIP_WHEN_EMULATED(kNoDiscoveryUnderEmulation);
    if (e2e::sanitized()) GTEST_SKIP() << "three instrumented servers do not keep the streams' real-time pace";
    CORV_ENTER_PRIVATE_NETWORK();
    const auto dir = std::filesystem::temp_directory_path() / ("corv-linkaudio-jumps-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    Node a, b, c;
    playAlphaOnBeta(a, b);
    if (HasFatalFailure()) return;
    joinThirdNode(a, b, c, 0.1f);
    if (HasFatalFailure()) return;
    for (Node* n : {&a, &b, &c}) ASSERT_TRUE(n->ask(Msg("/d_recv").b(jumpDef()), "/done").ok);
    const uint32_t block = b.blockSize();
    ASSERT_GT(block, 0u);

    const struct {
        const char* what;
        Node* who;
        double beats, quantum;
        uint32_t seams, lost;
    } moves[] = {
        {"+0.1 beat by the sender", &a, 0.1, 4, 1, 0},
        {"-0.1 beat by the receiver", &b, -0.1, 4, 1, 0},
        {"+2 beats by a third node", &c, 2.0, 8, 0, 1},
        {"-2 beats by the sender", &a, -2.0, 8, 0, 1},
        {"-2 beats by the receiver", &b, -2.0, 8, 0, 1},
        {"the receiver renumbered by -4", &b, -4.0, 4, 0, 0},
        {"the receiver renumbered by +4", &b, 4.0, 4, 0, 0},
    };
    int32_t id = 2000;
    for (const auto& m : moves) {
        SCOPED_TRACE(m.what);
        // Playing, its latency held.
        ASSERT_TRUE(e2e::eventually([&] { return b.input().state == 2; }, 10s));
        ASSERT_TRUE(e2e::askServer(b.client, b.server.port(), e2e::syncAfter(0.3), "/synced", 5s));
        const Node::Row before = b.input();
        const uint32_t underrunsBefore = b.underruns();
        const uint32_t lateBefore = a.late() + b.late();
        const auto file = dir / ("jump" + std::to_string(id) + ".wav");
        const Parsed start = b.ask(Msg("/corvantine/record/start").s(file.string()), "/corvantine/record/start.reply");
        ASSERT_TRUE(start.ok && start.i(0) == 1);
        ASSERT_TRUE(e2e::askServer(b.client, b.server.port(), e2e::syncAfter(0.2), "/synced", 5s));
        ASSERT_TRUE(jumpBy(*m.who, m.beats, m.quantum, id++)) << "the jumping node's beat";
        // Every node has the move once the latency and the slowest learner
        // are well past, and the input plays again.
        ASSERT_TRUE(e2e::askServer(b.client, b.server.port(), e2e::syncAfter(0.9), "/synced", 5s));
        ASSERT_TRUE(e2e::eventually([&] { return b.input().state == 2; }, 5s)) << "B plays A again";
        ASSERT_TRUE(e2e::askServer(b.client, b.server.port(), e2e::syncAfter(0.2), "/synced", 5s));
        const Parsed stop = b.ask(Msg("/corvantine/record/stop"), "/corvantine/record/stop.reply");
        ASSERT_TRUE(stop.ok && stop.i(0) == 1);
        const uint32_t underruns = b.underruns() - underrunsBefore;
        const uint32_t late = a.late() + b.late() - lateBefore;
        const Node::Row after = b.input();
        ASSERT_TRUE(after.ok);

        std::vector<std::vector<float>> channels;
        int rate = 0;
        ASSERT_TRUE(e2e::readWav(file.string(), channels, rate));
        const std::vector<float>& x = channels.at(0);
        ASSERT_GT(x.size(), size_t(rate));
        const size_t silent = silentSamples(x);
        const uint32_t unfilled = (after.refill - before.refill) + (after.absent - before.absent) + underruns;
        std::printf("[ figure ] %s: %zu windows of 20 ms below half the level, %.1f ms silent; %u seams, %u lost, "
                    "%u refill, %u absent, %u underruns, %u late\n",
                    m.what, dipsOf(x, size_t(rate) / 50).blocks, 1000.0 * double(silent) / rate,
                    after.seams - before.seams, after.lostSeams - before.lostSeams, after.refill - before.refill,
                    after.absent - before.absent, underruns, late);
        EXPECT_EQ(after.seams - before.seams, m.seams);
        EXPECT_EQ(after.lostSeams - before.lostSeams, m.lost);
        EXPECT_EQ(after.absent, before.absent) << "A never went quiet";
        // A machine that keeps neither server on time starves the input
        // whatever the jump does: the audio is judged on a run that rendered
        // every block of A and B in time.
        if (late != 0) {
            std::printf("[ figure ] %u late blocks on A and B: the machine starved them, the audio is not judged\n", late);
            continue;
        }
        EXPECT_EQ(underruns, 0u) << "a move is no glitch";
        // The recording holds the unfilled blocks the counts tell, and no
        // other silence.
        EXPECT_NEAR(double(silent), double(unfilled) * block, 2.0 * block)
            << unfilled << " unfilled blocks of " << block;
        if (m.lost == 0) {
            EXPECT_EQ(dipsOf(x, size_t(rate) / 50).blocks, 0u) << "the input dipped across the move";
            EXPECT_EQ(after.refill, before.refill);
        } else {
            EXPECT_GT(after.refill, before.refill) << "the stream began again";
            EXPECT_LT(silent, size_t(rate) / 2) << "quiet only until the moved audio was due";
        }
    }
    std::filesystem::remove_all(dir);
}

// One chunk of A's stream, taken off lo, sent again from A's audio port
// alone in its datagram, with the next count and `edit` applied to it.
e2e::LoopbackDatagram oneChunk(const e2e::LoopbackDatagram& d, uint16_t frames, int64_t microsPerBeat) {
    // Body after the 20-byte header: channel 8, session 8, chunk count 4,
    // then 26 bytes a chunk (count 8, frames 2, beat 8, µs per beat 8), then
    // codec 1, rate 4, channels 1, sample bytes 2 and the samples.
    const e2e::Bytes& p = d.payload;
    const auto be = [&](size_t at, size_t n) {
        uint64_t v = 0;
        for (size_t k = 0; k < n; ++k) v = v << 8 | p[at + k];
        return v;
    };
    const size_t numChunks = be(36, 4);
    const size_t format = 40 + 26 * numChunks;
    const size_t channels = p[format + 5];
    e2e::Bytes out(p.begin(), p.begin() + 40 + 26);
    out[36] = out[37] = out[38] = 0;
    out[39] = 1;
    const auto put = [&](size_t at, uint64_t v, size_t n) {
        for (size_t k = 0; k < n; ++k) out[at + n - 1 - k] = uint8_t(v >> (8 * k));
    };
    put(40, be(40, 8) + 1, 8);
    put(48, frames, 2);
    put(58, uint64_t(microsPerBeat), 8);
    out.insert(out.end(), p.begin() + long(format), p.begin() + long(format) + 6);
    const size_t bytes = size_t(frames) * channels * 2;
    out.push_back(uint8_t(bytes >> 8));
    out.push_back(uint8_t(bytes));
    out.insert(out.end(), p.begin() + long(format) + 8, p.begin() + long(format + 8 + bytes));
    e2e::LoopbackDatagram forged = d;
    forged.payload = out;
    return forged;
}

// Chunks that hold together on the wire but span no beats (no frames, a
// tempo of 0 or less µs per beat) are refused and counted with the input.
TEST(LinkAudioSeams, ChunksOfNoBeatsAreCountedWithTheInput) {
    CORV_SKIP_WHEN_EMULATED(kNoDiscoveryUnderEmulation);
    CORV_ENTER_PRIVATE_NETWORK();
    const e2e::LoopbackTap tap;
    if (!tap.error().empty()) GTEST_SKIP() << tap.error();
    Node a, b;
    playAlphaOnBeta(a, b);
    if (HasFatalFailure()) return;
    const auto isAudio = [](const e2e::LoopbackDatagram& d) {
        static const uint8_t kMagic[] = {'c', 'h', 'n', 'n', 'l', 's', 'v', 1};
        return d.payload.size() > 74 && std::equal(kMagic, kMagic + 8, d.payload.begin()) && d.payload[8] == 6;
    };
    const Node::Row before = b.input();
    const struct {
        const char* what;
        uint16_t frames;
        int64_t microsPerBeat;
    } cases[] = {{"no frames", 0, 500000}, {"0 µs per beat", 64, 0}, {"a negative tempo", 64, -500000}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::optional<e2e::LoopbackDatagram> d = tap.next(isAudio, 5s);
        ASSERT_TRUE(d) << "no audio from A to B on lo";
        ASSERT_TRUE(tap.send(oneChunk(*d, c.frames, c.microsPerBeat)));
    }
    EXPECT_TRUE(e2e::eventually([&] { return b.input().dropped >= before.dropped + 3; }, 5s))
        << "each chunk of no beats is counted as dropped: " << b.input().dropped - before.dropped;
    EXPECT_EQ(b.input().state, 2) << "and the input plays on";

}

// The sender leaves and comes back, in each way a peer does, and a third
// node joins, whose session the others may adopt: B's input waits for A,
// refills its latency and plays again, and none of the blocks it left
// unfilled meanwhile is a glitch. Each is counted where the input's row
// shows it: the blocks A was absent (from where its audio ran out), and the
// blocks the stream took to begin again.
TEST(LinkAudioSeams, APeerThatLeavesAndReturnsAddsNoUnderrun) {
    CORV_SKIP_WHEN_EMULATED(kNoDiscoveryUnderEmulation);
    if (e2e::sanitized()) GTEST_SKIP() << "instrumented servers do not keep the streams' real-time pace";
    CORV_ENTER_PRIVATE_NETWORK();
    auto a = std::make_unique<Node>();
    Node b, c;
    playAlphaOnBeta(*a, b);
    if (HasFatalFailure()) return;
    const struct {
        const char* what;
        std::function<void()> leave, back;
    } ways[] = {
        {"Link off and on again", [&] { a->send(Msg("/clock/visibility").i(0)); },
         [&] { a->send(Msg("/clock/visibility").i(1)); }},
        {"publishing off and on again", [&] { a->send(Msg("/clock/audio/publish/set").i(0)); },
         [&] { a->send(Msg("/clock/audio/publish/set").i(1)); }},
        {"its server stopped, and another started under its name", [&] { a->server.stop(SIGTERM); },
         [&] {
             a = std::make_unique<Node>();
             startAlpha(*a);
         }},
        {"a third node joins", nullptr,
         [&] {
             ASSERT_TRUE(c.start()) << c.server.err();
             c.send(Msg("/clock/peer_name/set").s("Gamma"));
             c.send(Msg("/clock/audio/publish/set").i(1));
             c.send(Msg("/clock/visibility").i(1));
         }},
    };
    for (const auto& w : ways) {
        SCOPED_TRACE(w.what);
        // Playing, its latency held.
        ASSERT_TRUE(e2e::eventually([&] { return b.input().state == 2; }, 15s));
        ASSERT_TRUE(e2e::askServer(b.client, b.server.port(), e2e::syncAfter(0.2), "/synced", 5s));
        const Node::Row before = b.input();
        const uint32_t underrunsBefore = b.underruns();
        const uint32_t lateBefore = b.late();
        if (w.leave) {
            w.leave();
            ASSERT_TRUE(e2e::eventually([&] { return b.input().absent >= before.absent + 200; }, 10s))
                << "B counts the blocks A is absent";
        }
        w.back();
        if (HasFatalFailure()) return;
        // Every node in one session (a node lists only its own session's
        // channels), and the input playing again.
        ASSERT_TRUE(e2e::eventually(
            [&] {
                return b.hasChannel("Alpha", "Main") && (w.leave || b.hasChannel("Gamma", "Main")) &&
                       b.input().state == 2 && b.input().chunks > before.chunks;
            },
            15s))
            << "B plays A again";
        ASSERT_TRUE(e2e::askServer(b.client, b.server.port(), e2e::syncAfter(0.3), "/synced", 5s));
        const Node::Row after = b.input();
        const uint32_t underruns = b.underruns() - underrunsBefore;
        const uint32_t late = b.late() - lateBefore;
        std::printf("[ figure ] %s: %u underruns, %u blocks A was absent, %u blocks of refill, %u late blocks\n",
                    w.what, underruns, after.absent - before.absent, after.refill - before.refill, late);
        // B starved of its render time leaves blocks unfilled whatever the
        // peers do: judged on a run that rendered every block in time.
        if (late == 0) {
            EXPECT_EQ(underruns, 0u) << "a peer that leaves and returns is no glitch";
        }
        if (w.leave) {
            EXPECT_GT(after.refill, before.refill) << "the stream began again";
        }
    }
}

// A's server killed outright, or stopped, and another started at once under
// its name: B's input follows the name to the new channel as soon as it is
// listed and A has been quiet for the input's absence time, and plays it
// again. A killed server says no goodbye, and Link keeps its row for the
// announcements' time to live (5 s): the input used to wait for that.
TEST(LinkAudioSeams, AServerStartedAgainUnderItsNameIsHeardAgainAtOnce) {
    CORV_SKIP_WHEN_EMULATED(kNoDiscoveryUnderEmulation);
    if (e2e::sanitized()) GTEST_SKIP() << "instrumented servers do not keep the streams' real-time pace";
    CORV_ENTER_PRIVATE_NETWORK();
    auto a = std::make_unique<Node>();
    Node b;
    playAlphaOnBeta(*a, b);
    if (HasFatalFailure()) return;
    // B lists A's channel only once the two share a session, so that session
    // is older than this moment. Link ranks two sessions founded less than
    // half a second apart by their ids alone: a server started again sooner
    // takes B into its own session about half the time, and the killed
    // server's row, in the session B left, leaves B's list at once, as it
    // would had the input waited for it. The session's age is what this sets
    // up, not a wait for an event.
    std::this_thread::sleep_for(1s);
    const struct {
        const char* what;
        int signal;
    } ways[] = {{"killed", SIGKILL}, {"stopped", SIGTERM}};
    for (const auto& w : ways) {
        SCOPED_TRACE(w.what);
        ASSERT_TRUE(e2e::eventually([&] { return b.input().state == 2; }, 10s));
        const Node::Row before = b.input();
        const int port = a->server.port();
        a->segment.reset();
        const auto down = std::chrono::steady_clock::now();
        a->server.stop(w.signal);
        // No chunk of the old server's comes after this.
        const uint32_t chunksAtStop = b.input().chunks;
        // A server killed outright leaves its segment behind.
        if (w.signal == SIGKILL) ::shm_unlink(("/Corvantine_" + std::to_string(port)).c_str());
        a = std::make_unique<Node>();
        startAlpha(*a);
        if (HasFatalFailure()) return;
        // Heard again: chunks from the new server, and enough of them held to play.
        int listed = 0;
        ASSERT_TRUE(e2e::eventually(
            [&] {
                const Node::Row r = b.input();
                if (!(r.ok && r.chunks > chunksAtStop && r.state == 2)) return false;
                listed = b.channelsNamed("Alpha", "Main");
                return true;
            },
            15s))
            << "B plays the new A";
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - down).count();
        std::printf("[ figure ] A %s and started again: heard again after %.2f s, %d channels named Alpha/Main then\n",
                    w.what, seconds, listed);
        if (w.signal == SIGKILL) {
            EXPECT_EQ(listed, 2) << "heard again while Link still lists the killed server's channel";
        }
        const Node::Row after = b.input();
        EXPECT_GT(after.absent, before.absent) << "the blocks A was away";
        EXPECT_GT(after.refill, before.refill) << "the stream began again";
    }
}

}  // namespace

}  // namespace link_audio_seams_test
