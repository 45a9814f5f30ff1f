// Oscillators driven past one step per sample through the real server
// program: LFCub at 2.7 times the rate and from a far initial phase, Gendy1
// and Gendy2 with breakpoint rings faster than the rate. Recorded into a
// buffer and read back by a client, every sample stays in the shape's range.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "OscTestCodec.h"
#include "QXgfWriter.h"
#include "ServerPeer.h"
#include "ServerProcess.h"

using namespace std::chrono_literals;
using e2e::ServerProcess;
using e2e::UdpClient;
using osc_test::Msg;

namespace oscillator_ranges_test {

namespace {

constexpr int kFrames = 9600; // 0.2 s at 48 kHz
constexpr int kChannels = 4;
constexpr int kChunk = 1200;

// Four oscillators recorded once into the four channels of buffer 3; the
// recorder frees the synth when the buffer is full.
std::string oscillatorDefinition() {
    qxgf::Def def("runaway-oscillators");
    const int fast = def.unit("LFCub", qxgf::kAudio, {def.k(129600.f), def.k(0.f)}, {qxgf::kAudio});
    const int far = def.unit("LFCub", qxgf::kAudio, {def.k(440.f), def.k(-440.f)}, {qxgf::kAudio});
    // Gendy1: ampdist, durdist, adparam, ddparam, minfreq, maxfreq, ampscale,
    // durscale, allocated, used; Gendy2 adds the multiplier and increment.
    const int g1 = def.unit("Gendy1", qxgf::kAudio,
                            {def.k(1.f), def.k(1.f), def.k(1.f), def.k(1.f), def.k(100.f), def.k(120000.f),
                             def.k(1.f), def.k(1.f), def.k(12.f), def.k(12.f)},
                            {qxgf::kAudio});
    const int g2 = def.unit("Gendy2", qxgf::kAudio,
                            {def.k(3.f), def.k(4.f), def.k(0.7f), def.k(0.2f), def.k(30.f), def.k(30000.f),
                             def.k(1.f), def.k(1.f), def.k(4.f), def.k(4.f), def.k(1.17f), def.k(0.31f)},
                            {qxgf::kAudio});
    def.unit("RecordBuf", qxgf::kAudio,
             {def.k(3.f), def.k(0.f), def.k(1.f), def.k(0.f), def.k(1.f), def.k(0.f), def.k(1.f), def.k(2.f),
              qxgf::U(fast), qxgf::U(far), qxgf::U(g1), qxgf::U(g2)},
             {});
    return qxgf::file({def});
}

struct OscillatorRanges : ::testing::Test {
    void SetUp() override { ASSERT_TRUE(server.start()) << server.err(); }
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

TEST_F(OscillatorRanges, FastLFCubAndGendyStayInRange) {
    ASSERT_TRUE(ask(Msg("/notify").i(1).bytes(), "/done")) << server.err();
    ASSERT_TRUE(ask(Msg("/b_alloc").i(3).i(kFrames).i(kChannels).bytes(), "/done")) << server.err();
    ASSERT_TRUE(ask(Msg("/d_recv").b(oscillatorDefinition()).bytes(), "/done")) << server.err();
    ASSERT_TRUE(ask(Msg("/s_new").s("runaway-oscillators").i(1100).i(0).i(0).bytes(), "/n_go")) << server.err();
    ASSERT_TRUE(client.receiveAddress("/n_end", 5000ms)) << "the recorder did not free its synth";

    const char* names[kChannels] = {"LFCub at 2.7 times the rate", "LFCub from phase -440", "Gendy1",
                                    "Gendy2"};
    std::vector<float> peak(kChannels, 0.f);
    std::vector<int> outside(kChannels, 0);
    for (int at = 0; at < kFrames * kChannels; at += kChunk) {
        auto r = ask(Msg("/b_getn").i(3).i(at).i(kChunk).bytes(), "/b_setn");
        ASSERT_TRUE(r && r->ok && r->args.size() == 3u + kChunk) << server.err();
        for (int k = 0; k < kChunk; ++k) {
            const size_t ch = size_t((at + k) % kChannels);
            const float v = r->f(3 + size_t(k));
            if (!(v >= -1.f && v <= 1.f)) ++outside[ch];
            if (std::fabs(v) > peak[ch]) peak[ch] = std::fabs(v);
        }
    }
    for (size_t ch = 0; ch < kChannels; ++ch) {
        EXPECT_EQ(outside[ch], 0) << names[ch] << " left its range, peak " << peak[ch];
        EXPECT_GT(peak[ch], 0.1f) << names[ch] << " is silent";
    }
}

}  // namespace

}  // namespace oscillator_ranges_test
