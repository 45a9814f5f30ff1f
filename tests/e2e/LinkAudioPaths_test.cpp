// Unity: alone — each row moves the test thread into network namespaces of its own, and the last place it leaves it in would hold later tests in the process.
// CTest: serial — its servers stream audio to each other in real time, and tests beside them starve them into gaps that are no fault of the streams.
// Link Audio at visibility 2 on hosts with several interfaces: loopback
// beside a veth end with an address (a laptop with wired and Wi-Fi), both
// ends addressed (three interfaces), and two hosts joined by a veth pair,
// where a peer on the far host is reachable on one path only. Every server
// publishes a tone and plays what its partners send, each partner on one
// side of its output, which it records. Each stream keeps its chunks and
// its level, and every peer row names the endpoints of its own path once.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "layout/CorvSegment.h"
#include "E2eHelpers.h"
#include "Eventually.h"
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

namespace link_audio_paths_test {

using e2e::kNoDiscoveryUnderEmulation;

namespace {

constexpr float kAmp = 0.5f;
// A stereo chunk of a full datagram.
constexpr double kFramesPerChunk = 125.0;
// An input's 14 values: peer, channel, bus, rate, channels, buffered, state,
// dropped, gaps, chunks, repeats, latency, seams, absent blocks.
const char* const kInputRowTags = "ssiiifiiiiifii";

struct Node : e2e::ServerPeer {
    std::string name;
    std::unique_ptr<e2e::ShmPeer> segment;

    bool start() {
        if (!server.start()) return false;
        segment = std::make_unique<e2e::ShmPeer>(server.port());
        return segment->ok();
    }
    const PerformanceMetrics& metrics() const { return e2e::segmentMetrics(*segment); }
    // Frames rendered so far.
    double frames() const { return double(metrics().process_count.load()) * metrics().audio_block_size.load(); }

    struct Input {
        std::string peer;
        int state = -1;
        double dropped = 0, gaps = 0, chunks = 0;
    };
    std::map<std::string, Input> inputs() {
        const Parsed p = ask(Msg("/clock/audio/inputs/get"), "/clock/audio/inputs.reply");
        std::map<std::string, Input> out;
        if (!p.ok) return out;
        for (int i = 0; i < p.i(0); ++i) {
            const int at = 1 + 14 * i;
            if (p.tags.substr(size_t(at) + 1, 14) != kInputRowTags) return {};
            out[p.s(at)] = {p.s(at), p.i(at + 6), double(uint32_t(p.i(at + 7))), double(uint32_t(p.i(at + 8))),
                            double(uint32_t(p.i(at + 9)))};
        }
        return out;
    }
    // Peer name by node id, from the channels peers offer.
    std::map<std::string, std::string> peerNames() {
        const Parsed p = ask(Msg("/clock/audio/channels/get"), "/clock/audio/channels.reply");
        std::map<std::string, std::string> out;
        for (int i = 0; p.ok && i < p.i(0); ++i) out[p.s(3 + 4 * i)] = p.s(4 + 4 * i);
        return out;
    }
    struct PeerRow {
        std::string node, gateway;
        int loopback = -1;
        std::string measurement;
        int measurementPort = 0;
        std::string audio;
        int audioPort = 0;
        auto operator<=>(const PeerRow&) const = default;
    };
    std::vector<PeerRow> peers() {
        const Parsed p = ask(Msg("/clock/peers/get"), "/clock/peers.reply");
        std::vector<PeerRow> out;
        for (int i = 0; p.ok && i < p.i(0); ++i) {
            const int at = 1 + 7 * i;
            out.push_back({p.s(at), p.s(at + 1), p.i(at + 2), p.s(at + 3), p.i(at + 4), p.s(at + 5), p.i(at + 6)});
        }
        return out;
    }
};

std::string toneDef(float freq) {
    qxgf::Def def("tone");
    const int osc = def.unit("SinOsc", qxgf::kAudio, {def.k(freq), def.k(0.f)}, {qxgf::kAudio});
    const int mul = def.unit("BinaryOpUGen", qxgf::kAudio, {qxgf::U(osc), def.k(kAmp)}, {qxgf::kAudio}, 2);
    def.unit("Out", qxgf::kAudio, {def.k(30.f), qxgf::U(mul), qxgf::U(mul)}, {});
    return qxgf::file({def});
}

// The first input's left side to the output's left, the second's to its right.
std::string playDef() {
    qxgf::Def def("play");
    const int a = def.unit("In", qxgf::kAudio, {def.k(20.f)}, {qxgf::kAudio, qxgf::kAudio});
    const int b = def.unit("In", qxgf::kAudio, {def.k(24.f)}, {qxgf::kAudio, qxgf::kAudio});
    def.unit("Out", qxgf::kAudio, {def.k(0.f), qxgf::U(a, 0), qxgf::U(b, 0)}, {});
    return qxgf::file({def});
}

// 20 ms windows of a recorded side whose peak lies below half the tone's level.
size_t quietWindows(const std::vector<float>& x) {
    size_t quiet = 0;
    for (size_t at = 0; at + 960 <= x.size(); at += 960) {
        float peak = 0.f;
        for (size_t i = at; i < at + 960; ++i) peak = std::max(peak, std::fabs(x[i]));
        if (peak < 0.5f * kAmp) ++quiet;
    }
    return quiet;
}

// Where a node lives: the thread's own namespace, or a side of a veth pair.
enum class Side { Here, A, B };

struct Rig {
    const char* what;
    // Builds the network the nodes start in; empty on success.
    std::function<std::string(std::unique_ptr<e2e::VethPair>&)> build;
    std::vector<std::pair<const char*, Side>> nodes;
    // Sender and receiver, by index into `nodes`.
    std::vector<std::pair<int, int>> streams;
    // The gateway through which each node sees each other node, once.
    std::map<std::pair<int, int>, std::string> paths;
    double seconds;
};

std::string oneHost(const std::string& a, const std::string& b) {
    const std::string why = e2e::enterPrivateNetwork();
    return why.empty() ? e2e::addVethHere(a, b) : why;
}

TEST(LinkAudioPaths, ServersOnHostsWithSeveralInterfacesExchangeAudioOnEveryPathAtVisibility2) {
    CORV_SKIP_WHEN_EMULATED(kNoDiscoveryUnderEmulation);
    if (e2e::sanitized()) GTEST_SKIP() << "instrumented servers do not keep the streams' real-time pace";
    const auto dir = std::filesystem::temp_directory_path() / ("corv-linkaudio-paths-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const std::string lo = "127.0.0.1";
    const Rig rigs[] = {
        {"loopback and a veth end with an address",
         [](std::unique_ptr<e2e::VethPair>&) { return oneHost("10.67.0.1", ""); },
         {{"Alpha", Side::Here}, {"Beta", Side::Here}},
         {{0, 1}, {1, 0}},
         {{{0, 1}, lo}, {{1, 0}, lo}},
         10.0},
        {"loopback and both ends of a veth pair with addresses",
         [](std::unique_ptr<e2e::VethPair>&) { return oneHost("10.67.0.1", "10.67.0.2"); },
         {{"Alpha", Side::Here}, {"Beta", Side::Here}},
         {{0, 1}, {1, 0}},
         {{{0, 1}, lo}, {{1, 0}, lo}},
         4.0},
        {"two hosts on a veth pair, two servers on the first",
         [](std::unique_ptr<e2e::VethPair>& net) {
             net = std::make_unique<e2e::VethPair>();
             return net->error();
         },
         {{"Alpha", Side::A}, {"Beta", Side::A}, {"Gamma", Side::B}},
         {{0, 1}, {1, 0}, {0, 2}, {2, 0}},
         {{{0, 1}, lo}, {{1, 0}, lo}, {{0, 2}, "10.77.0.1"}, {{1, 2}, "10.77.0.1"}, {{2, 0}, "10.77.0.2"},
          {{2, 1}, "10.77.0.2"}},
         6.0},
    };
    for (const Rig& rig : rigs) {
        SCOPED_TRACE(rig.what);
        std::unique_ptr<e2e::VethPair> net;
        const std::string why = rig.build(net);
        if (!why.empty()) GTEST_SKIP() << "Link tests skipped: " << why;
        const auto enter = [&](Side side) {
            return side == Side::Here || (side == Side::A ? net->enterA() : net->enterB());
        };
        std::vector<std::unique_ptr<Node>> nodes;
        for (size_t i = 0; i < rig.nodes.size(); ++i) {
            // A server and its client live in their side's namespace.
            ASSERT_TRUE(enter(rig.nodes[i].second));
            nodes.push_back(std::make_unique<Node>());
            Node& n = *nodes.back();
            n.name = rig.nodes[i].first;
            ASSERT_TRUE(n.start()) << n.server.err();
            if (net) {
                ASSERT_TRUE(net->leave());
            }
            n.send(Msg("/clock/peer_name/set").s(n.name));
            // A change of visibility removes the sinks: it comes first.
            n.send(Msg("/clock/visibility").i(2));
            ASSERT_TRUE(n.ask(Msg("/d_recv").b(toneDef(440.f + 110.f * float(i))), "/done").ok);
            n.send(Msg("/s_new").s("tone").i(1000).i(0).i(0));
            const Parsed sink = n.ask(Msg("/clock/audio/sink/add").s("Tone").i(30).i(2), "/clock/audio/sink/add.reply");
            ASSERT_TRUE(sink.ok && sink.i(0) == 1);
        }
        std::map<int, int> sides;  // inputs a receiver plays so far
        for (const auto& [from, to] : rig.streams) {
            Node& r = *nodes[size_t(to)];
            const std::string peer = nodes[size_t(from)]->name;
            ASSERT_TRUE(e2e::eventually(
                [&] {
                    for (const auto& [id, name] : r.peerNames())
                        if (name == peer) return true;
                    return false;
                },
                15s))
                << r.name << " never lists " << peer << "'s channel";
            const int bus = 20 + 4 * sides[to]++;
            const Parsed added =
                r.ask(Msg("/clock/audio/input/add").s(peer).s("Tone").i(bus), "/clock/audio/input/add.reply");
            ASSERT_TRUE(added.ok && added.i(0) == 1) << r.name << " plays " << peer;
        }
        for (auto& n : nodes) {
            ASSERT_TRUE(n->ask(Msg("/d_recv").b(playDef()), "/done").ok);
            n->send(Msg("/s_new").s("play").i(1001).i(1).i(0));
        }
        // Every stream connected, in one session (a node lists only the
        // channels of its own), and its latency held.
        const auto streaming = [&] {
            for (const auto& [from, to] : rig.streams) {
                const auto in = nodes[size_t(to)]->inputs();
                const auto it = in.find(nodes[size_t(from)]->name);
                if (it == in.end() || it->second.state != 2) return false;
            }
            return true;
        };
        ASSERT_TRUE(e2e::eventually(streaming, 15s)) << "every input plays: " << [&] {
            std::string out;
            for (const auto& [from, to] : rig.streams) {
                const auto in = nodes[size_t(to)]->inputs();
                const auto it = in.find(nodes[size_t(from)]->name);
                out += nodes[size_t(from)]->name + " to " + nodes[size_t(to)]->name + " " +
                       (it == in.end() ? "no row" : std::to_string(it->second.state) + " after " +
                                                        std::to_string(it->second.chunks) + " chunks") +
                       "; ";
            }
            return out;
        }();
        const std::string settled = e2e::syncAfter(0.2);
        for (auto& n : nodes) n->client.send(n->server.port(), settled);
        for (auto& n : nodes) EXPECT_TRUE(n->client.receiveAddress("/synced", 5s));

        // The paths each node sees, once each, with the endpoints of the path.
        const auto pathsOf = [&](size_t i) {
            std::map<std::string, std::string> names = nodes[i]->peerNames();
            std::vector<Node::PeerRow> rows = nodes[i]->peers();
            std::set<std::pair<std::string, std::string>> seen;
            for (const Node::PeerRow& row : rows) {
                const std::string who = names.count(row.node) ? names[row.node] : row.node;
                SCOPED_TRACE(nodes[i]->name + " sees " + who + " through " + row.gateway);
                EXPECT_TRUE(seen.insert({row.node, row.gateway}).second) << "a second row for one path";
                const bool loop = row.gateway.rfind("127.", 0) == 0;
                EXPECT_EQ(row.loopback, loop ? 1 : 0);
                EXPECT_EQ(row.measurement.rfind("127.", 0) == 0, loop) << "measured at " << row.measurement;
                EXPECT_EQ(row.audio, row.measurement) << "the audio endpoint lies on the path's other end";
                EXPECT_GT(row.audioPort, 0);
            }
            return rows;
        };
        // A node's rows as (peer name, gateway); a row whose peer is not
        // named yet shows its node id.
        using NamedRows = std::multiset<std::pair<std::string, std::string>>;
        const auto named = [&](size_t i, const std::vector<Node::PeerRow>& rows) {
            const std::map<std::string, std::string> names = nodes[i]->peerNames();
            NamedRows out;
            for (const auto& row : rows)
                out.insert({names.count(row.node) ? names.at(row.node) : row.node, row.gateway});
            return out;
        };
        std::vector<std::vector<Node::PeerRow>> rowsBefore;
        for (size_t i = 0; i < nodes.size(); ++i) {
            NamedRows want;
            for (const auto& [pair, gateway] : rig.paths)
                if (size_t(pair.first) == i) want.insert({nodes[size_t(pair.second)]->name, gateway});
            // A row comes with the peer's discovery messages, its name only
            // with the peer's next announcement, a round later or more when
            // the two have just met in one session. Nothing above waits for
            // a peer a node does not play (Beta and Gamma), so each path the
            // node should see is waited for under its name; a name that never
            // comes leaves the id in the rows judged below.
            e2e::eventually(
                [&] {
                    const NamedRows got = named(i, nodes[i]->peers());
                    return std::includes(got.begin(), got.end(), want.begin(), want.end());
                },
                5s);
            rowsBefore.push_back(pathsOf(i));
            EXPECT_EQ(named(i, rowsBefore.back()), want) << nodes[i]->name << "'s peer rows";
        }

        struct Count {
            Node::Input in;
            double senderFrames = 0;
        };
        const auto counts = [&] {
            std::vector<Count> out;
            for (const auto& [from, to] : rig.streams) {
                Count c;
                c.senderFrames = nodes[size_t(from)]->frames();
                c.in = nodes[size_t(to)]->inputs()[nodes[size_t(from)]->name];
                out.push_back(c);
            }
            return out;
        };
        uint32_t lateBefore = 0;
        for (auto& n : nodes) lateBefore += n->metrics().late_blocks.load();
        const std::vector<Count> before = counts();
        for (auto& n : nodes) {
            const auto file = dir / (n->name + ".wav");
            const Parsed start = n->ask(Msg("/corvantine/record/start").s(file.string()), "/corvantine/record/start.reply");
            ASSERT_TRUE(start.ok && start.i(0) == 1);
        }
        // One moment for all: each answers once it has rendered up to it.
        const std::string until = e2e::syncAfter(rig.seconds);
        for (auto& n : nodes) n->client.send(n->server.port(), until);
        for (auto& n : nodes)
            EXPECT_TRUE(n->client.receiveAddress("/synced", std::chrono::milliseconds(int64_t(rig.seconds * 1000) + 10000)));
        for (auto& n : nodes) {
            const Parsed stop = n->ask(Msg("/corvantine/record/stop"), "/corvantine/record/stop.reply");
            ASSERT_TRUE(stop.ok && stop.i(0) == 1);
        }
        const std::vector<Count> after = counts();
        uint32_t late = 0;
        for (auto& n : nodes) late += n->metrics().late_blocks.load();
        late -= lateBefore;

        std::map<int, std::vector<std::vector<float>>> heard;
        for (size_t i = 0; i < nodes.size(); ++i) {
            int rate = 0;
            ASSERT_TRUE(e2e::readWav((dir / (nodes[i]->name + ".wav")).string(), heard[int(i)], rate));
            ASSERT_EQ(heard[int(i)].size(), 2u);
        }
        sides.clear();
        for (size_t s = 0; s < rig.streams.size(); ++s) {
            const auto [from, to] = rig.streams[s];
            const std::string what = nodes[size_t(from)]->name + " to " + nodes[size_t(to)]->name;
            const double due = (after[s].senderFrames - before[s].senderFrames) / kFramesPerChunk;
            const double chunks = after[s].in.chunks - before[s].in.chunks;
            const double gaps = after[s].in.gaps - before[s].in.gaps;
            std::vector<float> x = heard[to].at(size_t(sides[to]++));
            // The recording's first and last blocks meet its start and stop.
            x = x.size() > 9600 ? std::vector<float>(x.begin() + 4800, x.end() - 4800) : std::vector<float>{};
            const size_t quiet = quietWindows(x);
            std::printf("[ figure ] %s, %s: %.0f of %.0f chunks due (%.1f %%), %.0f gaps, %.0f dropped, %zu of %zu "
                        "20 ms windows below half the level\n",
                        rig.what, what.c_str(), chunks, due, due > 0 ? 100.0 * chunks / due : 0.0, gaps,
                        after[s].in.dropped - before[s].in.dropped, quiet, x.size() / 960);
            EXPECT_GE(chunks, 0.95 * due) << what;
            EXPECT_EQ(gaps, 0.0) << what << ": chunks the sender numbered never arrived";
            EXPECT_EQ(after[s].in.dropped, before[s].in.dropped) << what;
            EXPECT_GT(x.size(), size_t(48000.0 * (rig.seconds - 1.0))) << what;
            // A machine that keeps the servers from rendering on time starves
            // an input whatever its paths do: the level is judged on runs
            // that rendered every block in time.
            if (late == 0) {
                EXPECT_EQ(quiet, 0u) << what;
            }
        }
        if (late != 0) std::printf("[ figure ] %u late blocks: the machine starved the servers, the level is not judged\n", late);
        for (size_t i = 0; i < nodes.size(); ++i)
            EXPECT_EQ(nodes[i]->peers(), rowsBefore[i]) << nodes[i]->name << "'s rows held through the streaming";
        nodes.clear();
        net.reset();
    }
    std::filesystem::remove_all(dir);
}

}  // namespace

}  // namespace link_audio_paths_test
