// The grain family through the real server program: a sine grain, that
// grain enveloped again by a live-input grain, a buffer grain and a
// time-stretch stream, recorded into a buffer and
// read back by a client over UDP.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <optional>
#include <string>

#include "OscTestCodec.h"
#include "QXgfWriter.h"
#include "ServerPeer.h"
#include "ServerProcess.h"

using namespace std::chrono_literals;
using e2e::ServerProcess;
using e2e::UdpClient;
using osc_test::Msg;

namespace grain_family_test {

namespace {

// Compares four grain generators with closed-form expectations, sample by sample. The fixture runs
// one server per test, and `ask` pairs each request with the reply that shows it took effect. One
// synth plays all four generators and writes them side by side into buffer 1. When that buffer is
// full the synth frees itself, and only then does the test fetch the samples and compare them with
// a squared-sine window computed here.
struct GrainFamily : ::testing::Test {
    void SetUp() override { ASSERT_TRUE(server.start()) << server.err(); }
    void TearDown() override {
        if (server.running()) server.stop();
    }
    std::optional<osc_test::Parsed> ask(const std::string& packet, const std::string& replyAddress) {
        return e2e::askServer(client, server.port(), packet, replyAddress, 3000ms);
    }
    ServerProcess server;
    UdpClient client;
};

// The extra quarter sample keeps the truncated length at 300 even if float rounding shifts the
// product slightly; exactly 300 could land just below and truncate to 299.
constexpr float kDur = 300.25f / 48000.f;

std::string grainDefinition() {
    qxgf::Def def("grain-pair");
    const int sine = def.unit("GrainSin", qxgf::kAudio,
                              {def.k(1.f), def.k(kDur), def.k(1000.f), def.k(0.f), def.k(-1.f), def.k(4.f)},
                              {qxgf::kAudio});
    const int env = def.unit("GrainIn", qxgf::kAudio,
                             {def.k(1.f), def.k(kDur), qxgf::U(sine), def.k(0.f), def.k(-1.f), def.k(4.f)},
                             {qxgf::kAudio});
    const int buf = def.unit("GrainBuf", qxgf::kAudio,
                             {def.k(1.f), def.k(kDur), def.k(2.f), def.k(1.f), def.k(0.f), def.k(2.f), def.k(0.f),
                              def.k(-1.f), def.k(4.f)},
                             {qxgf::kAudio});
    const int warp = def.unit("Warp1", qxgf::kAudio,
                              {def.k(2.f), def.k(0.f), def.k(1.f), def.k(100.25f / 48000.f), def.k(-1.f), def.k(1.f),
                               def.k(0.f), def.k(1.f)},
                              {qxgf::kAudio});
    // Loop 0 and done action 2 make the synth free itself once the buffer is full. The input order
    // fixes the channel order the checks index by: sine, input, buffer, stretch.
    def.unit("RecordBuf", qxgf::kAudio,
             {def.k(1.f), def.k(0.f), def.k(1.f), def.k(0.f), def.k(1.f), def.k(0.f), def.k(1.f), def.k(2.f),
              qxgf::U(sine), qxgf::U(env), qxgf::U(buf), qxgf::U(warp)},
             {});
    return qxgf::file({def});
}

TEST_F(GrainFamily, GrainsReachTheClientThroughARecording) {
    // Registers for node notifications first; the later waits for "/n_go" and "/n_end" depend on
    // it.
    ASSERT_TRUE(ask(Msg("/notify").i(1).bytes(), "/done")) << server.err();
    ASSERT_TRUE(ask(Msg("/b_alloc").i(1).i(512).i(4).bytes(), "/done")) << server.err();
    // 64 frames are fewer than either grain length, so a steady 0.5 level also needs reads to wrap
    // round the buffer.
    ASSERT_TRUE(ask(Msg("/b_alloc").i(2).i(64).i(1).bytes(), "/done")) << server.err();
    client.send(server.port(), Msg("/b_fill").i(2).i(0).i(64).f(0.5f).bytes());
    ASSERT_TRUE(ask(Msg("/sync").i(3).bytes(), "/synced"));
    ASSERT_TRUE(ask(Msg("/d_recv").b(grainDefinition()).bytes(), "/done")) << server.err();
    ASSERT_TRUE(ask(Msg("/s_new").s("grain-pair").i(1100).i(0).i(0).bytes(), "/n_go"));
    ASSERT_TRUE(client.receiveAddress("/n_end", 3000ms)) << "the recorder did not free its synth";

    auto rec = ask(Msg("/b_getn").i(1).i(0).i(2048).bytes(), "/b_setn");
    ASSERT_TRUE(rec && rec->ok) << server.err();
    // Three leading arguments (buffer, start, count), then 512 frames of 4 interleaved samples:
    // channel n of frame j is argument 3 + 4j + n.
    ASSERT_EQ(rec->args.size(), 3u + 2048u);
    const double pi = 3.14159265358979323846;
    const double c = double(float(double(kDur) * 48000.0));
    auto window = [&](int k) {
        if (k >= int(c)) return 0.0;
        const double v = std::sin((k + 1) * pi / c);
        return v * v;
    };
    // The constructors render each grain's first sample; the recording
    // starts with the second.
    for (int j = 0; j < 512; ++j) {
        // Frame 0 is checked against grain sample 1, and from frame 299 (k = 300) the window is 0,
        // so the remaining frames must be silent.
        const int k = j + 1;
        const double sine = window(k) * std::sin(2.0 * pi * 1000.0 * k / 48000.0);
        ASSERT_NEAR(rec->f(3 + 4 * size_t(j)), sine, 2e-4) << "sine grain, frame " << j;
        // The sine arrives already windowed, so this channel carries the window squared.
        ASSERT_NEAR(rec->f(4 + 4 * size_t(j)), sine * window(k), 2e-4) << "input grain, frame " << j;
        ASSERT_NEAR(rec->f(5 + 4 * size_t(j)), 0.5 * window(k), 1e-5) << "buffer grain, frame " << j;
        // Warp1 starts a 100-sample grain as the last one ends, from sample 0.
        const double warp = std::pow(std::sin((j % 100 + 1) * pi / 100.0), 2.0);
        ASSERT_NEAR(rec->f(6 + 4 * size_t(j)), 0.5 * warp, 1e-5) << "time-stretch grain, frame " << j;
    }
}

}  // namespace

}  // namespace grain_family_test
