// The level and load meter (examples/meter.py) against a server playing a
// known pair of channels: the left a sine louder than full scale, the right a
// quiet sine on a DC offset. One reading (--once) must give each channel's
// peak, RMS, DC and clipped samples, and the audio figures.

#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "CommandTransports.h"
#include "OscTestCodec.h"
#include "QXgfWriter.h"
#include "ServerPeer.h"
#include "SocketClients.h"
#include "TempDir.h"

using namespace std::chrono_literals;

namespace level_meter_example_test {

namespace {

// SinOsc 440 Hz: × 1.25 into bus 0, × 0.25 + 0.17 into bus 1.
std::string meteredPairDefinition() {
    qxgf::Def def("metered-pair");
    const int osc = def.unit("SinOsc", qxgf::kAudio, {def.k(440.f), def.k(0.f)}, {qxgf::kAudio});
    const int loud = def.unit("BinaryOpUGen", qxgf::kAudio, {qxgf::U(osc), def.k(1.25f)}, {qxgf::kAudio}, 2);
    const int quiet = def.unit("BinaryOpUGen", qxgf::kAudio, {qxgf::U(osc), def.k(0.25f)}, {qxgf::kAudio}, 2);
    const int offset = def.unit("BinaryOpUGen", qxgf::kAudio, {qxgf::U(quiet), def.k(0.17f)}, {qxgf::kAudio}, 0);
    def.unit("Out", qxgf::kAudio, {def.k(0.f), qxgf::U(loud), qxgf::U(offset)}, {});
    return qxgf::file({def});
}

// SinOsc 440 Hz × 0.5 into buses 0 and 1.
std::string halfLevelDefinition() {
    qxgf::Def def("half-level");
    const int osc = def.unit("SinOsc", qxgf::kAudio, {def.k(440.f), def.k(0.f)}, {qxgf::kAudio});
    const int half = def.unit("BinaryOpUGen", qxgf::kAudio, {qxgf::U(osc), def.k(0.5f)}, {qxgf::kAudio}, 2);
    def.unit("Out", qxgf::kAudio, {def.k(0.f), qxgf::U(half), qxgf::U(half)}, {});
    return qxgf::file({def});
}

std::optional<osc_test::Parsed> askOver(const e2e::TransportClient& c, const osc_test::Msg& m, const std::string& reply) {
    if (!c.send(m.bytes())) return std::nullopt;
    const auto got = c.receiveAddress(reply, std::chrono::seconds(5));
    if (!got) return std::nullopt;
    return osc_test::parse(*got);
}

struct ChannelReading {
    double peak = -1, rms = -1, dc = -9;
    long clipped = -1;
};

}  // namespace

TEST(LevelMeterExample, OneReadingGivesEachChannelsLevelsAndTheLoad) {
    const std::string python = "/usr/bin/python3";
    ASSERT_EQ(access(python.c_str(), X_OK), 0) << "python3 is installed by scripts/install-deps.sh";
    e2e::ServerPeer peer;
    ASSERT_TRUE(peer.server.start()) << peer.server.err();
    ASSERT_TRUE(peer.ask(osc_test::Msg("/d_recv").b(meteredPairDefinition()), "/done").ok);
    peer.send(osc_test::Msg("/s_new").s("metered-pair").i(1000).i(0).i(0));
    ASSERT_TRUE(peer.ask(osc_test::Msg("/sync").i(1), "/synced").ok);

    const e2e::RunResult run = e2e::runToExit(
        {std::string(CORV_SOURCE_DIR) + "/examples/meter.py", "--port", std::to_string(peer.server.port()), "--once"},
        30s, python);
    // The meter takes its tap synth away again: only the tone is left.
    const osc_test::Parsed status = peer.ask(osc_test::Msg("/status"), "/status.reply");
    EXPECT_EQ(peer.server.stop(), 0);
    ASSERT_EQ(run.status, 0) << run.err << peer.server.err();
    ASSERT_TRUE(status.ok);
    EXPECT_EQ(status.i(2), 1) << "synths running after the meter ended";

    ChannelReading ch[2];
    long lateBlocks = -1, lateBundles = -1, rate = 0, outputs = 0;
    std::istringstream lines(run.out);
    for (std::string line; std::getline(lines, line);) {
        int n = 0;
        ChannelReading r;
        if (std::sscanf(line.c_str(), "out %d: peak %lf (%*[^)]) rms %lf (%*[^)]) dc %lf clipped %ld", &n, &r.peak,
                        &r.rms, &r.dc, &r.clipped) == 5 &&
            (n == 1 || n == 2))
            ch[n - 1] = r;
        std::sscanf(line.c_str(), "load: avg %*f%% peak %*f%% late blocks %ld late bundles %ld", &lateBlocks,
                    &lateBundles);
        std::sscanf(line.c_str(), "rate %ld Hz block %*d outputs %ld", &rate, &outputs);
    }
    SCOPED_TRACE(run.out);
    EXPECT_NEAR(ch[0].peak, 1.25, 0.01);
    EXPECT_NEAR(ch[0].rms, 1.25 / std::sqrt(2.0), 0.01);
    EXPECT_NEAR(ch[0].dc, 0.0, 0.01);
    // Above full scale for the part of each cycle where |sin| >= 0.8: about 41%.
    const double window = 0.3 * 48000;
    EXPECT_NEAR(double(ch[0].clipped) / window, 1.0 - 2.0 * std::asin(0.8) / M_PI, 0.02);
    EXPECT_NEAR(ch[1].peak, 0.42, 0.01);
    EXPECT_NEAR(ch[1].rms, std::sqrt(0.17 * 0.17 + 0.25 * 0.25 / 2.0), 0.01);
    EXPECT_NEAR(ch[1].dc, 0.17, 0.005);
    EXPECT_EQ(ch[1].clipped, 0);
    EXPECT_EQ(rate, 48000);
    EXPECT_EQ(outputs, 2);
    EXPECT_GE(lateBlocks, 0);
    EXPECT_GE(lateBundles, 0);
}

// A server taking commands over TCP or a Unix socket is known to the meter
// by its commands alone: the meter finds that server's segment, and not the
// one its --port names, here another server's playing at another level. A
// server started with the -u of one running has no segment of its own: the
// meter says so and leaves nothing on it, where it read the other's levels.
TEST(LevelMeterExample, ReadsTheSegmentOfTheServerItTalksToWhateverItsPort) {
    const std::string python = "/usr/bin/python3";
    ASSERT_EQ(access(python.c_str(), X_OK), 0) << "python3 is installed by scripts/install-deps.sh";
    const std::string meter = std::string(CORV_SOURCE_DIR) + "/examples/meter.py";
    e2e::ServerPeer other;
    ASSERT_TRUE(other.server.start()) << other.server.err();
    ASSERT_TRUE(other.ask(osc_test::Msg("/d_recv").b(meteredPairDefinition()), "/done").ok);
    other.send(osc_test::Msg("/s_new").s("metered-pair").i(1000).i(0).i(0));
    ASSERT_TRUE(other.ask(osc_test::Msg("/sync").i(1), "/synced").ok);

    for (const char* name : {"TCP", "UnixStream"}) {
        SCOPED_TRACE(name);
        const e2e::CommandTransport& transport = e2e::commandTransport(name);
        e2e::TempDir dir("meter-own");
        e2e::ServerProcess own;
        ASSERT_TRUE(transport.start(own, dir, {})) << own.err();
        const e2e::TransportClient client = transport.client(own, dir);
        ASSERT_TRUE(askOver(client, osc_test::Msg("/d_recv").b(halfLevelDefinition()), "/done"));
        client.send(osc_test::Msg("/s_new").s("half-level").i(1000).i(0).i(0).bytes());
        ASSERT_TRUE(askOver(client, osc_test::Msg("/sync").i(1), "/synced"));

        std::vector<std::string> args{meter, "--once", "--port", std::to_string(other.server.port())};
        for (const std::string& o : transport.exampleOptions(own, dir)) args.push_back(o);
        const e2e::RunResult run = e2e::runToExit(args, 30s, python);
        ASSERT_EQ(run.status, 0) << run.err << own.err();
        double peak = -1;
        std::istringstream lines(run.out);
        for (std::string line; std::getline(lines, line);) std::sscanf(line.c_str(), "out 1: peak %lf", &peak);
        EXPECT_NEAR(peak, 0.5, 0.01) << run.out;
        const auto status = askOver(client, osc_test::Msg("/status"), "/status.reply");
        ASSERT_TRUE(status);
        EXPECT_EQ(status->i(2), 1) << "synths running after the meter ended";
        EXPECT_EQ(own.stop(), 0);
    }

    // Beside the other server on its number, at another address.
    e2e::ServerProcess twin;
    const int tcp = e2e::freeTcpPort();
    // Its banner names the TCP port, not the UDP one startOn waits for.
    twin.startOn(other.server.port(), {"-B", "127.0.0.2", "--tcp", std::to_string(tcp)}, 1ms);
    ASSERT_TRUE(twin.waitForErr("TCP port " + std::to_string(tcp) + " (max 4 connections)", 20s)) << twin.err();
    e2e::StreamClient stream;
    ASSERT_TRUE(stream.connectTcp(tcp, 5s, "127.0.0.2"));
    const e2e::RunResult refused =
        e2e::runToExit({meter, "--once", "--host", "127.0.0.2", "--tcp", std::to_string(tcp)}, 30s, python);
    EXPECT_EQ(refused.status, 1) << refused.out << refused.err;
    EXPECT_EQ(refused.out, "");
    EXPECT_NE(refused.err.find("has no shared segment on this machine"), std::string::npos) << refused.err;
    EXPECT_NE(refused.err.find("start each server with a -u of its own"), std::string::npos) << refused.err;
    stream.send(osc_test::Msg("/status").bytes());
    const auto status = stream.receiveAddress("/status.reply", 5s);
    ASSERT_TRUE(status);
    EXPECT_EQ(osc_test::parse(*status).i(2) + osc_test::parse(*status).i(3), 1) << "the meter left a node";
    EXPECT_EQ(twin.stop(), 0);
    EXPECT_EQ(other.server.stop(), 0);
}

}  // namespace level_meter_example_test
