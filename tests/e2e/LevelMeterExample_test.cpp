// The level and load meter (examples/meter.py) against a server playing a
// known pair of channels: the left a sine louder than full scale, the right a
// quiet sine on a DC offset. One reading (--once) must give each channel's
// peak, RMS, DC and clipped samples, and the audio figures.

#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <sstream>
#include <string>

#include "OscTestCodec.h"
#include "QXgfWriter.h"
#include "ServerPeer.h"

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

}  // namespace level_meter_example_test
