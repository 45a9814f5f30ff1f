// The spectral family through the real server program: a sine taken apart
// by FFT and put back by IFFT, with and without a phase-vocoder unit between,
// recorded into buffers and read by a client.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <optional>
#include <string>

#include "OscTestCodec.h"
#include "QXgfWriter.h"
#include "ServerPeer.h"
#include "ServerProcess.h"
#include "TestLane.h"

using namespace std::chrono_literals;
using e2e::ServerProcess;
using e2e::UdpClient;
using osc_test::Msg;

namespace spectral_units_test {

namespace {

struct SpectralUnits : ::testing::Test {
    void SetUp() override { ASSERT_TRUE(server.start({"-z", "64"})) << server.err(); }
    void TearDown() override {
        if (server.running()) server.stop();
    }
    std::optional<osc_test::Parsed> ask(const std::string& packet, const std::string& replyAddress,
                                        std::chrono::milliseconds timeout = 3000ms) {
        return e2e::askServer(client, server.port(), packet, replyAddress, timeout);
    }
    ServerProcess server;
    UdpClient client;
};

constexpr float kFreq = 375.f; // 128 samples a cycle at 48 kHz
constexpr int kRecorded = 4096;

// SinOsc -> FFT (buffer 1, half overlap, sine window) -> IFFT -> buffer 2,
// recorded once; the recorder frees the synth when the buffer is full.
std::string roundTripDefinition() {
    qxgf::Def def("fft-round-trip");
    const int osc = def.unit("SinOsc", qxgf::kAudio, {def.k(kFreq), def.k(0.f)}, {qxgf::kAudio});
    const int fft = def.unit("FFT", qxgf::kControl,
                             {def.k(1.f), qxgf::U(osc), def.k(0.5f), def.k(0.f), def.k(1.f), def.k(0.f)},
                             {qxgf::kControl});
    const int ifft = def.unit("IFFT", qxgf::kAudio, {qxgf::U(fft), def.k(0.f), def.k(0.f)}, {qxgf::kAudio});
    def.unit("RecordBuf", qxgf::kAudio,
             {def.k(2.f), def.k(0.f), def.k(1.f), def.k(0.f), def.k(1.f), def.k(0.f), def.k(1.f),
              def.k(2.f), qxgf::U(ifft)},
             {});
    return qxgf::file({def});
}

// The same chain with a brick wall between: a wipe of -0.5 clears only the
// upper half of the spectrum, a wipe of 1 clears every frame.
std::string wallDefinition(const char* name, float wipe, float recordTo, float fftBuf) {
    qxgf::Def def(name);
    const int osc = def.unit("SinOsc", qxgf::kAudio, {def.k(kFreq), def.k(0.f)}, {qxgf::kAudio});
    const int fft = def.unit("FFT", qxgf::kControl,
                             {def.k(fftBuf), qxgf::U(osc), def.k(0.5f), def.k(0.f), def.k(1.f), def.k(0.f)},
                             {qxgf::kControl});
    const int wall = def.unit("PV_BrickWall", qxgf::kControl, {qxgf::U(fft), def.k(wipe)}, {qxgf::kControl});
    const int ifft = def.unit("IFFT", qxgf::kAudio, {qxgf::U(wall), def.k(0.f), def.k(0.f)}, {qxgf::kAudio});
    def.unit("RecordBuf", qxgf::kAudio,
             {def.k(recordTo), def.k(0.f), def.k(1.f), def.k(0.f), def.k(1.f), def.k(0.f), def.k(1.f),
              def.k(2.f), qxgf::U(ifft)},
             {});
    return qxgf::file({def});
}

TEST_F(SpectralUnits, APhaseVocoderUnitInTheChainShapesTheSpectrum) {
    ASSERT_TRUE(ask(Msg("/notify").i(1).bytes(), "/done")) << server.err();
    for (int b : {1, 2})
        ASSERT_TRUE(ask(Msg("/b_alloc").i(b).i(1024).i(1).bytes(), "/done")) << server.err();
    for (int b : {3, 4})
        ASSERT_TRUE(ask(Msg("/b_alloc").i(b).i(kRecorded).i(1).bytes(), "/done")) << server.err();
    ASSERT_TRUE(ask(Msg("/d_recv").b(wallDefinition("wall-high", -0.5f, 3.f, 1.f)).bytes(), "/done"));
    ASSERT_TRUE(ask(Msg("/d_recv").b(wallDefinition("wall-all", 1.f, 4.f, 2.f)).bytes(), "/done"));
    // Both sent before any notice is awaited: waiting for the second "/n_go"
    // would pass over the first synth's "/n_end" when it ends first, as it
    // can under the emulator.
    client.send(server.port(), Msg("/s_new").s("wall-high").i(1001).i(0).i(0).bytes());
    client.send(server.port(), Msg("/s_new").s("wall-all").i(1002).i(0).i(0).bytes());
    for (int ended = 0; ended < 2; ++ended)
        ASSERT_TRUE(client.receiveAddress("/n_end", e2e::scaled(5000ms))) << ended << " recorders ended\n" << server.err();
    const int delay = 1024 - 64;
    for (int start = 2048; start < kRecorded; start += 512) {
        auto high = ask(Msg("/b_getn").i(3).i(start).i(512).bytes(), "/b_setn");
        auto all = ask(Msg("/b_getn").i(4).i(start).i(512).bytes(), "/b_setn");
        ASSERT_TRUE(high && high->ok && all && all->ok) << server.err();
        for (int i = 0; i < 512; ++i) {
            const int t = start + i;
            const double expect = std::sin(2.0 * M_PI * kFreq * double(t - delay) / 48000.0);
            EXPECT_NEAR(high->f(3 + size_t(i)), expect, 2e-3) << "sample " << t;
            EXPECT_EQ(all->f(3 + size_t(i)), 0.f) << "sample " << t;
        }
    }
}

TEST_F(SpectralUnits, AnFFTThenIFFTChainGivesTheSineBackOneWindowLate) {
    ASSERT_TRUE(ask(Msg("/notify").i(1).bytes(), "/done")) << server.err();
    ASSERT_TRUE(ask(Msg("/b_alloc").i(1).i(1024).i(1).bytes(), "/done")) << server.err();
    ASSERT_TRUE(ask(Msg("/b_alloc").i(2).i(kRecorded).i(1).bytes(), "/done")) << server.err();
    ASSERT_TRUE(ask(Msg("/d_recv").b(roundTripDefinition()).bytes(), "/done")) << server.err();
    ASSERT_TRUE(ask(Msg("/s_new").s("fft-round-trip").i(1001).i(0).i(0).bytes(), "/n_go"));
    ASSERT_TRUE(client.receiveAddress("/n_end", 5000ms)) << "the recorder did not free its synth";

    // Frames end one window after their first sample; IFFT starts playing a
    // frame in the block that completes it, so the chain lags by 1024 - 64.
    const int delay = 1024 - 64;
    int checked = 0;
    for (int start = 0; start < kRecorded; start += 512) {
        auto got = ask(Msg("/b_getn").i(2).i(start).i(512).bytes(), "/b_setn");
        ASSERT_TRUE(got && got->ok) << server.err();
        ASSERT_EQ(got->args.size(), 3u + 512u);
        for (int i = 0; i < 512; ++i) {
            const int t = start + i;
            const float v = got->f(3 + size_t(i));
            if (t < 512 - 64) {
                EXPECT_EQ(v, 0.f) << "sample " << t; // before the first frame
            } else if (t < delay) {
                EXPECT_NEAR(v, 0.f, 1e-5) << "sample " << t; // the silence before the sine
            } else if (t >= 2048) {
                const double expect = std::sin(2.0 * M_PI * kFreq * double(t - delay) / 48000.0);
                EXPECT_NEAR(v, expect, 2e-3) << "sample " << t;
                ++checked;
            }
        }
    }
    EXPECT_EQ(checked, kRecorded - 2048);
}

// SinOsc convolved by PartConv (N = 512) with the spectra in buffer 2,
// recorded once into buffer 3.
std::string convolutionDefinition() {
    qxgf::Def def("part-conv");
    const int osc = def.unit("SinOsc", qxgf::kAudio, {def.k(kFreq), def.k(0.f)}, {qxgf::kAudio});
    const int conv = def.unit("PartConv", qxgf::kAudio, {qxgf::U(osc), def.k(512.f), def.k(2.f)}, {qxgf::kAudio});
    def.unit("RecordBuf", qxgf::kAudio,
             {def.k(3.f), def.k(0.f), def.k(1.f), def.k(0.f), def.k(1.f), def.k(0.f), def.k(1.f),
              def.k(2.f), qxgf::U(conv)},
             {});
    return qxgf::file({def});
}

// A response of three taps in partitions 0, 1 and 3: the later ones are
// multiplied in spare blocks and still land at their delays, all late by
// the partition less one block.
TEST_F(SpectralUnits, PartitionedConvolutionWithAPreparedResponse) {
    ASSERT_TRUE(ask(Msg("/notify").i(1).bytes(), "/done")) << server.err();
    ASSERT_TRUE(ask(Msg("/b_alloc").i(1).i(1024).i(1).bytes(), "/done")) << server.err();
    ASSERT_TRUE(ask(Msg("/b_alloc").i(2).i(4 * 512).i(1).bytes(), "/done")) << server.err();
    ASSERT_TRUE(ask(Msg("/b_alloc").i(3).i(kRecorded).i(1).bytes(), "/done")) << server.err();
    ASSERT_TRUE(ask(Msg("/b_alloc").i(4).i(1000).i(1).bytes(), "/done")) << server.err();
    client.send(server.port(), Msg("/b_set").i(1).i(0).f(1.f).i(300).f(0.5f).i(900).f(-0.25f).bytes());
    // Refused without writing: a destination too small, the source itself, a size that is no power of two.
    ASSERT_TRUE(ask(Msg("/b_gen").i(4).s("PreparePartConv").i(1).i(512).bytes(), "/done"));
    ASSERT_TRUE(ask(Msg("/b_gen").i(1).s("PreparePartConv").i(1).i(512).bytes(), "/done"));
    ASSERT_TRUE(ask(Msg("/b_gen").i(2).s("PreparePartConv").i(1).i(0).bytes(), "/done"));
    auto untouched = ask(Msg("/b_getn").i(4).i(0).i(8).bytes(), "/b_setn");
    ASSERT_TRUE(untouched && untouched->ok);
    for (size_t i = 0; i < 8; ++i)
        EXPECT_EQ(untouched->f(3 + i), 0.f);
    auto source = ask(Msg("/b_getn").i(1).i(0).i(2).bytes(), "/b_setn");
    ASSERT_TRUE(source && source->ok);
    EXPECT_EQ(source->f(3), 1.f);
    EXPECT_EQ(source->f(4), 0.f);

    ASSERT_TRUE(ask(Msg("/b_gen").i(2).s("PreparePartConv").i(1).i(512).bytes(), "/done"));
    ASSERT_TRUE(ask(Msg("/d_recv").b(convolutionDefinition()).bytes(), "/done")) << server.err();
    ASSERT_TRUE(ask(Msg("/s_new").s("part-conv").i(1001).i(0).i(0).bytes(), "/n_go"));
    ASSERT_TRUE(client.receiveAddress("/n_end", 5000ms)) << "the recorder did not free its synth";

    auto x = [](int t) { return t < 0 ? 0.0 : std::sin(2.0 * M_PI * kFreq * double(t) / 48000.0); };
    const int lag = 256 - 64;
    for (int start = 0; start < kRecorded; start += 512) {
        auto got = ask(Msg("/b_getn").i(3).i(start).i(512).bytes(), "/b_setn");
        ASSERT_TRUE(got && got->ok) << server.err();
        for (int i = 0; i < 512; ++i) {
            const int t = start + i - lag;
            const double expect = x(t) + 0.5 * x(t - 300) - 0.25 * x(t - 900);
            EXPECT_NEAR(got->f(3 + size_t(i)), expect, 2e-3) << "sample " << start + i;
        }
    }
}

} // namespace

}  // namespace spectral_units_test
