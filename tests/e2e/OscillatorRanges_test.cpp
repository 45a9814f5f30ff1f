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

// OscN plays a table of 3,000 frames, which is no power of two, as a sine
// of its frequency, and says nothing about the size; Osc, which needs a
// power of two, stays silent on it and says so once, not in every block.
TEST_F(OscillatorRanges, OscNPlaysATableOfAnySizeAndOscTellsAWrongSizeOnce) {
    constexpr int kTable = 3000;
    constexpr int kPlayed = 2048;
    constexpr int kSet = 500;
    ASSERT_TRUE(ask(Msg("/notify").i(1).bytes(), "/done")) << server.err();
    ASSERT_TRUE(ask(Msg("/b_alloc").i(1).i(kTable).i(1).bytes(), "/done")) << server.err();
    ASSERT_TRUE(ask(Msg("/b_alloc").i(2).i(kPlayed).i(3).bytes(), "/done")) << server.err();
    for (int at = 0; at < kTable; at += kSet) {
        Msg set("/b_setn");
        set.i(1).i(at).i(kSet);
        for (int i = at; i < at + kSet; ++i) set.f(float(std::sin(2.0 * M_PI * i / kTable)));
        client.send(server.port(), set.bytes());
    }
    ASSERT_TRUE(ask(Msg("/sync").i(1).bytes(), "/synced")) << server.err();

    qxgf::Def def("table-of-3000");
    const int plain = def.unit("OscN", qxgf::kAudio, {def.k(1.f), def.k(100.f), def.k(0.f)}, {qxgf::kAudio});
    const int sine = def.unit("SinOsc", qxgf::kAudio, {def.k(100.f), def.k(0.f)}, {qxgf::kAudio});
    const int wavetable = def.unit("Osc", qxgf::kAudio, {def.k(1.f), def.k(100.f), def.k(0.f)}, {qxgf::kAudio});
    def.unit("RecordBuf", qxgf::kAudio,
             {def.k(2.f), def.k(0.f), def.k(1.f), def.k(0.f), def.k(1.f), def.k(0.f), def.k(1.f), def.k(2.f),
              qxgf::U(plain), qxgf::U(sine), qxgf::U(wavetable)},
             {});
    ASSERT_TRUE(ask(Msg("/d_recv").b(qxgf::file({def})).bytes(), "/done")) << server.err();
    ASSERT_TRUE(ask(Msg("/s_new").s("table-of-3000").i(1101).i(0).i(0).bytes(), "/n_go")) << server.err();
    ASSERT_TRUE(client.receiveAddress("/n_end", 5000ms)) << "the recorder did not free its synth";

    std::vector<float> got[3];
    constexpr int kChunkOf3 = 1536;
    for (int at = 0; at < kPlayed * 3; at += kChunkOf3) {
        auto r = ask(Msg("/b_getn").i(2).i(at).i(kChunkOf3).bytes(), "/b_setn");
        ASSERT_TRUE(r && r->ok && r->args.size() == 3u + kChunkOf3) << server.err();
        for (int k = 0; k < kChunkOf3; ++k) got[(at + k) % 3].push_back(r->f(3 + size_t(k)));
    }
    // A table read without interpolation is within one point's step of the sine.
    double energy = 0;
    for (size_t i = 0; i < got[0].size(); ++i) {
        ASSERT_NEAR(got[0][i], got[1][i], 2 * M_PI / kTable + 1e-4) << "frame " << i;
        energy += double(got[0][i]) * got[0][i];
        ASSERT_EQ(got[2][i], 0.f) << "Osc on 3,000 frames, frame " << i;
    }
    EXPECT_NEAR(std::sqrt(energy / double(got[0].size())), std::sqrt(0.5), 0.01);
    ASSERT_TRUE(server.waitForErr("Warning: size of wavetable not a power of two (Osc)", 3000ms)) << server.err();
    const std::string log = server.err();
    const auto count = [&](const std::string& inText) {
        size_t n = 0;
        for (size_t at = log.find(inText); at != std::string::npos; at = log.find(inText, at + 1)) ++n;
        return n;
    };
    EXPECT_EQ(count("(OscN)"), 0u) << log;
    EXPECT_EQ(count("Warning: size of wavetable not a power of two (Osc)"), 1u) << log;
}

}  // namespace

}  // namespace oscillator_ranges_test
