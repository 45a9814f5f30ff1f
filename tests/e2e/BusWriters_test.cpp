// OffsetOut through the real server program: a writer started by a timed
// bundle (so its first sample lands inside a block) and freed by an untimed
// command, heard through a recorder synth that copies the bus into a buffer
// the client reads back.

#include <gtest/gtest.h>

#include <time.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "E2eHelpers.h"
#include "OscTestCodec.h"
#include "QXgfWriter.h"
#include "ServerPeer.h"
#include "ServerProcess.h"

using namespace std::chrono_literals;
using e2e::ServerProcess;
using e2e::UdpClient;
using osc_test::Msg;

namespace bus_writers_test {

using e2e::ntpNow;
using e2e::timedBundle;

namespace {

constexpr int kBlock = 64;
constexpr int kFrames = 4 * 48000;
constexpr int kChunk = 1000;

// A constant 1 written onto private bus 20 with the synth's sample offset.
std::string writerDefinition() {
    qxgf::Def def("bus-offset-writer");
    const int one = def.unit("DC", qxgf::kAudio, {def.k(1.f)}, {qxgf::kAudio});
    def.unit("OffsetOut", qxgf::kAudio, {def.k(20.f), qxgf::U(one)}, {});
    return qxgf::file({def});
}

// Bus 20 recorded once into buffer 6 from its first frame.
std::string recorderDefinition() {
    qxgf::Def def("bus-recorder");
    const int in = def.unit("In", qxgf::kAudio, {def.k(20.f)}, {qxgf::kAudio});
    def.unit("RecordBuf", qxgf::kAudio,
             {def.k(6.f), def.k(0.f), def.k(1.f), def.k(0.f), def.k(1.f), def.k(0.f), def.k(1.f), def.k(0.f),
              qxgf::U(in)},
             {});
    return qxgf::file({def});
}

struct BusWriters : ::testing::Test {
    void SetUp() override { ASSERT_TRUE(server.start({"-z", std::to_string(kBlock)})) << server.err(); }
    void TearDown() override {
        if (server.running()) server.stop();
    }
    std::optional<osc_test::Parsed> ask(const std::string& packet, const std::string& replyAddress,
                                        std::chrono::milliseconds timeout = 3000ms) {
        return e2e::askServer(client, server.port(), packet, replyAddress, timeout);
    }
    // The recorded buffer, read back in chunks.
    std::vector<float> recording() {
        std::vector<float> v;
        for (int at = 0; at < kFrames; at += kChunk) {
            auto r = ask(Msg("/b_getn").i(6).i(at).i(kChunk).bytes(), "/b_setn");
            EXPECT_TRUE(r && r->ok && r->args.size() == 3u + kChunk) << server.err();
            if (!r || r->args.size() != 3u + kChunk) return {};
            for (int k = 0; k < kChunk; ++k) v.push_back(r->f(3 + size_t(k)));
        }
        return v;
    }
    ServerProcess server;
    UdpClient client;
};

// Every block the writer ran puts 64 samples on the bus: the first one from
// its offset on, each later one the previous block's last samples and then
// its own first ones, and the block after the free the carried rest. So the
// run of ones spans a whole number of blocks, starting at the offset.
TEST_F(BusWriters, OffsetOutFreedByAnUntimedCommandDeliversItsTail) {
    ASSERT_TRUE(ask(Msg("/notify").i(1).bytes(), "/done")) << server.err();
    ASSERT_TRUE(ask(Msg("/d_recv").b(writerDefinition()).bytes(), "/done")) << server.err();
    ASSERT_TRUE(ask(Msg("/d_recv").b(recorderDefinition()).bytes(), "/done")) << server.err();
    // A bundle's time can fall on a block's start; then nothing is carried
    // and the run says nothing, so another writer is started.
    for (int attempt = 0; attempt < 6; ++attempt) {
        SCOPED_TRACE(attempt);
        ASSERT_TRUE(ask(Msg("/b_alloc").i(6).i(kFrames).i(1).bytes(), "/done")) << server.err();
        ASSERT_TRUE(ask(Msg("/s_new").s("bus-recorder").i(2000).i(1).i(0).bytes(), "/n_go")) << server.err();
        const std::string create = Msg("/s_new").s("bus-offset-writer").i(2001).i(0).i(0).bytes();
        ASSERT_TRUE(ask(timedBundle(ntpNow() + 0.05, create), "/n_go")) << server.err();
        ASSERT_TRUE(ask(Msg("/n_free").i(2001).bytes(), "/n_end")) << server.err();
        ASSERT_TRUE(ask(Msg("/n_free").i(2000).bytes(), "/n_end")) << server.err();

        const std::vector<float> rec = recording();
        ASSERT_EQ(rec.size(), size_t(kFrames));
        size_t first = 0;
        while (first < rec.size() && rec[first] == 0.f) ++first;
        ASSERT_LT(first, rec.size()) << "the writer was not heard";
        size_t end = first;
        while (end < rec.size() && rec[end] == 1.f) ++end;
        ASSERT_LT(end, rec.size()) << "the recording ended inside the writer's run";
        for (size_t k = end; k < rec.size(); ++k) ASSERT_EQ(rec[k], 0.f) << "frame " << k;
        if (first % kBlock == 0) continue;
        EXPECT_EQ((end - first) % kBlock, 0u) << "run of " << end - first << " from offset " << first % kBlock;
        return;
    }
    FAIL() << "every writer started on a block boundary";
}

}  // namespace

}  // namespace bus_writers_test
