// The control-to-audio rate converters through the real server program: an
// audio-rate ramp and the same ramp through A2K and K2A, recorded side by
// side into a buffer by the synth that makes them and read back.

#include <gtest/gtest.h>

#include <chrono>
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
using qxgf::kAudio;
using qxgf::kControl;
using qxgf::U;

namespace rate_converters_test {

namespace {

constexpr int kFrames = 1024;
constexpr int kChunk = 512;

// Channel 0: K2A(A2K(ramp)); channel 1: the ramp, one per sample from 0.
// The recorder frees the synth when the buffer is full.
std::string pairDefinition(float inSampleRate)
{
    qxgf::Def def("k2a-of-a2k");
    const int line = def.unit("Line", kAudio, {def.k(0.f), def.k(inSampleRate), def.k(1.f), def.k(0.f)}, {kAudio});
    const int a2k = def.unit("A2K", kControl, {U(line)}, {kControl});
    const int k2a = def.unit("K2A", kAudio, {U(a2k)}, {kAudio});
    def.unit("RecordBuf", kAudio,
             {def.k(0.f), def.k(0.f), def.k(1.f), def.k(0.f), def.k(1.f), def.k(0.f), def.k(1.f), def.k(2.f), U(k2a),
              U(line)},
             {});
    return qxgf::file({def});
}

struct Case {
    std::vector<std::string> args;
    float sampleRate;
    int block; // the block the server reports and the lag expected
};

// The pair lags its source by one block, whatever the block: the headless
// server's own block is 128 frames unless "-z" asks for another.
TEST(RateConverters, A2KThenK2ALagsItsSourceByOneBlock)
{
    const Case cases[] = {
        {{"-z", "64", "-S", "48000"}, 48000.f, 64},
        {{"-z", "64", "-S", "44100"}, 44100.f, 64},
        {{"-S", "48000"}, 48000.f, 128},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.block) + " frames at " + std::to_string(c.sampleRate));
        ServerProcess server;
        UdpClient client;
        ASSERT_TRUE(server.start(c.args)) << server.err();
        EXPECT_NE(server.err().find("qxsynth block size = " + std::to_string(c.block) + " samples"), std::string::npos)
            << server.err();
        auto ask = [&](const std::string& inPacket, const std::string& inReply) {
            return e2e::askServer(client, server.port(), inPacket, inReply, 3000ms);
        };
        ASSERT_TRUE(ask(Msg("/notify").i(1).bytes(), "/done")) << server.err();
        ASSERT_TRUE(ask(Msg("/b_alloc").i(0).i(kFrames).i(2).bytes(), "/done")) << server.err();
        ASSERT_TRUE(ask(Msg("/d_recv").b(pairDefinition(c.sampleRate)).bytes(), "/done")) << server.err();
        ASSERT_TRUE(ask(Msg("/s_new").s("k2a-of-a2k").i(2000).i(1).i(0).bytes(), "/n_go")) << server.err();
        ASSERT_TRUE(client.receiveAddress("/n_end", 3000ms)) << "the recorder did not fill its buffer";

        std::vector<float> v;
        for (int at = 0; at < 2 * kFrames; at += kChunk) {
            auto r = ask(Msg("/b_getn").i(0).i(at).i(kChunk).bytes(), "/b_setn");
            ASSERT_TRUE(r && r->ok && r->args.size() == 3u + kChunk) << server.err();
            for (int k = 0; k < kChunk; ++k)
                v.push_back(r->f(3 + size_t(k)));
        }
        for (int t = 0; t < kFrames; ++t) {
            ASSERT_EQ(v[2 * size_t(t) + 1], float(t)) << "source, frame " << t;
            const float want = t < c.block ? 0.f : float(t - c.block);
            ASSERT_EQ(v[2 * size_t(t)], want) << "converted, frame " << t;
        }
        server.stop();
    }
}

} // namespace

}  // namespace rate_converters_test
