// The delay family through the real server program: information units and
// a delay line recorded into a buffer, read back by a client over UDP, and a
// scope stream watched by a reader that maps the engine's shared segment.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "E2eHelpers.h"
#include "Eventually.h"
#include "OscTestCodec.h"
#include "QXgfWriter.h"
#include "ServerPeer.h"
#include "ServerProcess.h"

using namespace std::chrono_literals;
using e2e::ServerProcess;
using e2e::UdpClient;
using osc_test::Msg;

namespace delay_family_test {

namespace {

struct DelayFamily : ::testing::Test {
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

// Server and buffer facts written to control buses 0 .. 3.
std::string infoDefinition() {
    qxgf::Def def("delay-info");
    const int rate = def.unit("SampleRate", qxgf::kScalar, {}, {qxgf::kScalar});
    const int bufs = def.unit("NumBuffers", qxgf::kScalar, {}, {qxgf::kScalar});
    const int frames = def.unit("BufFrames", qxgf::kControl, {def.k(1.f)}, {qxgf::kControl});
    const int chans = def.unit("BufChannels", qxgf::kControl, {def.k(1.f)}, {qxgf::kControl});
    def.unit("Out", qxgf::kControl,
             {def.k(0.f), qxgf::U(rate), qxgf::U(bufs), qxgf::U(frames), qxgf::U(chans)}, {});
    return qxgf::file({def});
}

// A constant delayed by 93.75 samples (2^-9 s at 48 kHz) and recorded once
// into buffer 1; the recorder frees the synth when the buffer is full.
std::string recordDefinition() {
    qxgf::Def def("delay-record");
    const int line = def.unit("DelayN", qxgf::kAudio, {def.k(1.f), def.k(0.01f), def.k(0.001953125f)},
                              {qxgf::kAudio});
    def.unit("RecordBuf", qxgf::kAudio,
             {def.k(1.f), def.k(0.f), def.k(1.f), def.k(0.f), def.k(1.f), def.k(0.f), def.k(1.f),
              def.k(2.f), qxgf::U(line)},
             {});
    return qxgf::file({def});
}

// A constant streamed into scope slot 2.
std::string scopeDefinition() {
    qxgf::Def def("delay-scope");
    def.unit("ScopeOut2", qxgf::kAudio, {def.k(2.f), def.k(4096.f), def.k(0.f), def.k(0.25f)}, {});
    return qxgf::file({def});
}

TEST_F(DelayFamily, InformationAndARecordedDelayLineReachTheClient) {
    auto done = ask(Msg("/notify").i(1).bytes(), "/done");
    ASSERT_TRUE(done) << server.err();
    done = ask(Msg("/b_alloc").i(1).i(256).i(1).bytes(), "/done");
    ASSERT_TRUE(done) << server.err();
    ASSERT_TRUE(ask(Msg("/d_recv").b(infoDefinition()).bytes(), "/done")) << server.err();
    ASSERT_TRUE(ask(Msg("/d_recv").b(recordDefinition()).bytes(), "/done")) << server.err();

    ASSERT_TRUE(ask(Msg("/s_new").s("delay-info").i(1001).i(0).i(0).bytes(), "/n_go"));
    ASSERT_TRUE(ask(e2e::syncAfter(0.05), "/synced")) << server.err();
    auto buses = ask(Msg("/c_getn").i(0).i(4).bytes(), "/c_setn");
    ASSERT_TRUE(buses && buses->ok) << server.err();
    ASSERT_EQ(buses->args.size(), 6u);
    EXPECT_EQ(buses->f(2), 48000.f);
    EXPECT_GT(buses->f(3), 1.f);
    EXPECT_EQ(buses->f(4), 256.f);
    EXPECT_EQ(buses->f(5), 1.f);

    ASSERT_TRUE(ask(Msg("/s_new").s("delay-record").i(1002).i(0).i(0).bytes(), "/n_go"));
    auto end = client.receiveAddress("/n_end", 3000ms);
    ASSERT_TRUE(end) << "the recorder did not free its synth";
    auto samples = ask(Msg("/b_getn").i(1).i(0).i(256).bytes(), "/b_setn");
    ASSERT_TRUE(samples && samples->ok) << server.err();
    ASSERT_EQ(samples->args.size(), 3u + 256u);
    for (int i = 0; i < 256; ++i)
        ASSERT_EQ(samples->f(3 + size_t(i)), i < 93 ? 0.f : 1.f) << "sample " << i;
}

// Grain units recorded into the three channels of buffer 2: a triggered
// grain from buffer 1, that grain through the pitch shifter at ratio 1, and
// the grain tap over buffer 3.
std::string grainDefinition() {
    qxgf::Def def("delay-grains");
    const int grain = def.unit("TGrains", qxgf::kAudio,
                               {def.k(1.f), def.k(1.f), def.k(1.f), def.k(0.0005f), def.k(480.25f / 48000.f),
                                def.k(0.f), def.k(1.f), def.k(2.f)},
                               {qxgf::kAudio});
    const int shifted = def.unit("PitchShift", qxgf::kAudio,
                                 {qxgf::U(grain), def.k(0.f), def.k(1.f), def.k(0.f), def.k(0.f)}, {qxgf::kAudio});
    const int tap = def.unit("GrainTap", qxgf::kAudio,
                             {def.k(3.f), def.k(64.001f / 48000.f), def.k(1.f), def.k(0.f), def.k(0.f), def.k(1.f)},
                             {qxgf::kAudio});
    def.unit("RecordBuf", qxgf::kAudio,
             {def.k(2.f), def.k(0.f), def.k(1.f), def.k(0.f), def.k(1.f), def.k(0.f), def.k(1.f), def.k(2.f),
              qxgf::U(grain), qxgf::U(shifted), qxgf::U(tap)},
             {});
    return qxgf::file({def});
}

TEST_F(DelayFamily, GrainUnitsReachTheClientThroughARecording) {
    ASSERT_TRUE(ask(Msg("/notify").i(1).bytes(), "/done")) << server.err();
    ASSERT_TRUE(ask(Msg("/b_alloc").i(1).i(64).i(1).bytes(), "/done")) << server.err();
    ASSERT_TRUE(ask(Msg("/b_alloc").i(2).i(512).i(3).bytes(), "/done")) << server.err();
    ASSERT_TRUE(ask(Msg("/b_alloc").i(3).i(1024).i(1).bytes(), "/done")) << server.err();
    client.send(server.port(), Msg("/b_fill").i(1).i(0).i(64).f(0.5f).bytes());
    client.send(server.port(), Msg("/b_fill").i(3).i(0).i(1024).f(0.25f).bytes());
    ASSERT_TRUE(ask(Msg("/sync").i(7).bytes(), "/synced"));
    ASSERT_TRUE(ask(Msg("/d_recv").b(grainDefinition()).bytes(), "/done")) << server.err();
    ASSERT_TRUE(ask(Msg("/s_new").s("delay-grains").i(1004).i(0).i(0).bytes(), "/n_go"));
    ASSERT_TRUE(client.receiveAddress("/n_end", 3000ms)) << "the recorder did not free its synth";

    auto rec = ask(Msg("/b_getn").i(2).i(0).i(1536).bytes(), "/b_setn");
    ASSERT_TRUE(rec && rec->ok) << server.err();
    ASSERT_EQ(rec->args.size(), 3u + 1536u);
    auto at = [&](int frame, int chan) { return rec->f(3 + size_t(frame) * 3 + size_t(chan)); };
    const double pi = 3.14159265358979323846;
    auto window = [&](int s) { return s < 480 ? std::pow(std::sin((s + 1) * pi / 480.0), 2.0) : 0.0; };
    auto envelope = [](int s) {
        const double r = 1.0 / double(64.001f);
        return 4.0 * r * s * (1.0 - r * s);
    };
    for (int s = 0; s < 512; ++s) {
        ASSERT_NEAR(at(s, 0), 0.5 * window(s), 1e-5) << "grain, frame " << s;
        if (s >= 8) {
            ASSERT_NEAR(at(s, 1), 0.5 * window(s - 2), 1e-4) << "shifter, frame " << s;
        }
        ASSERT_NEAR(at(s, 2), 0.25 * envelope(s % 64), 1e-4) << "tap, frame " << s;
    }
}

// A constant written by ScopeOut into buffer 4, two channels.
std::string scopeBufferDefinition() {
    qxgf::Def def("delay-scope-buffer");
    def.unit("ScopeOut", qxgf::kAudio, {def.k(4.f), def.k(0.75f), def.k(-0.5f)}, {});
    return qxgf::file({def});
}

// The buffer comes from "/b_alloc", whose command leaves its update counters
// apart; the writer must still fill it, and a client reads it back.
TEST_F(DelayFamily, ScopeOutFillsABufferMadeByAlloc) {
    ASSERT_TRUE(ask(Msg("/b_alloc").i(4).i(300).i(2).bytes(), "/done")) << server.err();
    ASSERT_TRUE(ask(Msg("/d_recv").b(scopeBufferDefinition()).bytes(), "/done")) << server.err();
    ASSERT_TRUE(ask(Msg("/notify").i(1).bytes(), "/done"));
    ASSERT_TRUE(ask(Msg("/s_new").s("delay-scope-buffer").i(1005).i(0).i(0).bytes(), "/n_go"));

    // One pass of 300 frames takes five blocks; read until the last frame
    // holds the signal.
    std::optional<osc_test::Parsed> got;
    const auto until = std::chrono::steady_clock::now() + 5s;
    do {
        got = ask(Msg("/b_getn").i(4).i(0).i(600).bytes(), "/b_setn");
        ASSERT_TRUE(got && got->ok) << server.err();
        ASSERT_EQ(got->args.size(), 3u + 600u);
    } while (got->f(3 + 599) != -0.5f && std::chrono::steady_clock::now() < until);
    for (size_t i = 0; i < 300; ++i) {
        ASSERT_EQ(got->f(3 + 2 * i), 0.75f) << "frame " << i;
        ASSERT_EQ(got->f(3 + 2 * i + 1), -0.5f) << "frame " << i;
    }
}

// A count of the frames played, written by ScopeOut into a 512-frame buffer
// that "/b_alloc" made: a client reading it long after the first pass finds
// the newest 512 frames, each at its place in the ring.
TEST_F(DelayFamily, ScopeOutKeepsTheNewestFramesLongAfterItsFirstPass) {
    constexpr int kFrames = 512;
    ASSERT_TRUE(ask(Msg("/b_alloc").i(5).i(kFrames).i(1).bytes(), "/done")) << server.err();
    qxgf::Def def("delay-scope-ring");
    const int count = def.unit("Phasor", qxgf::kAudio,
                               {def.k(0.f), def.k(1.f), def.k(0.f), def.k(16777216.f), def.k(0.f)}, {qxgf::kAudio});
    def.unit("ScopeOut", qxgf::kAudio, {def.k(5.f), qxgf::U(count)}, {});
    ASSERT_TRUE(ask(Msg("/d_recv").b(qxgf::file({def})).bytes(), "/done")) << server.err();
    ASSERT_TRUE(ask(Msg("/notify").i(1).bytes(), "/done"));
    ASSERT_TRUE(ask(Msg("/s_new").s("delay-scope-ring").i(1006).i(0).i(0).bytes(), "/n_go"));

    // Read until the buffer has gone round eight times: a writer that
    // stopped after its first pass never gets there.
    std::vector<float> frames;
    const auto newest = [&] {
        auto got = ask(Msg("/b_getn").i(5).i(0).i(kFrames).bytes(), "/b_setn");
        if (!got || !got->ok || got->args.size() != 3u + kFrames) return -1.f;
        frames.clear();
        for (size_t i = 0; i < kFrames; ++i) frames.push_back(got->f(3 + i));
        float top = frames[0];
        for (float v : frames) top = std::max(top, v);
        return top;
    };
    ASSERT_TRUE(e2e::eventually([&] { return newest() >= 8.f * kFrames; }, 5000ms))
        << "the buffer's newest frame is " << newest() << " after 5 s: ScopeOut stopped writing";
    const float top = newest();
    for (int f = 0; f < kFrames; ++f) {
        const float v = frames[size_t(f)];
        ASSERT_EQ(int(v) % kFrames, f) << "frame " << f << " holds " << v;
        ASSERT_GT(v, top - kFrames) << "frame " << f << " holds " << v << ", older than the newest pass";
    }
}

// The segment layout as a reader in another process sees it: the header's
// second word places the engine layout, whose scope area follows.
constexpr size_t kScopeArea = 2593296;
constexpr size_t kScopeHeader = 32;
constexpr size_t kScopeSlot = 131104;

struct Segment {
    uint8_t* base = nullptr;
    size_t size = 0;
    size_t layout = 0; // offset of the engine layout in the segment
    bool open(int port) {
        const std::string path = "/dev/shm/Corvantine_" + std::to_string(port);
        const int fd = ::open(path.c_str(), O_RDONLY);
        if (fd < 0) return false;
        struct stat st {};
        fstat(fd, &st);
        size = size_t(st.st_size);
        void* p = mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
        ::close(fd);
        if (p == MAP_FAILED) return false;
        base = static_cast<uint8_t*>(p);
        if (size < 8) return false;
        layout = u32(4);
        return size >= layout + kScopeArea + kScopeHeader + 3 * kScopeSlot;
    }
    ~Segment() {
        if (base) munmap(base, size);
    }
    uint32_t u32(size_t at) const {
        return reinterpret_cast<const std::atomic<uint32_t>*>(base + at)->load(std::memory_order_acquire);
    }
    uint64_t u64(size_t at) const {
        return reinterpret_cast<const std::atomic<uint64_t>*>(base + at)->load(std::memory_order_acquire);
    }
    float f32(size_t at) const {
        float v;
        std::memcpy(&v, base + at, 4);
        return v;
    }
};

TEST_F(DelayFamily, ScopeWriterFramesAndPositionsAreSeenInTheSegment) {
    Segment seg;
    ASSERT_TRUE(seg.open(server.port())) << "no segment for port " << server.port();
    ASSERT_TRUE(ask(Msg("/d_recv").b(scopeDefinition()).bytes(), "/done")) << server.err();
    const size_t slot = seg.layout + kScopeArea + kScopeHeader + 2 * kScopeSlot;
    EXPECT_EQ(seg.u32(slot), 0u);
    ASSERT_TRUE(ask(Msg("/notify").i(1).bytes(), "/done"));
    ASSERT_TRUE(ask(Msg("/s_new").s("delay-scope").i(1003).i(0).i(0).bytes(), "/n_go"));

    // Wait for a few blocks to be published.
    uint64_t first = 0;
    const auto until = std::chrono::steady_clock::now() + 3s;
    while ((first = seg.u64(slot + 16)) < 256 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(5ms);
    ASSERT_GE(first, 256u) << "the scope position does not advance";
    EXPECT_EQ(seg.u32(slot), 1u);      // claimed
    EXPECT_EQ(seg.u32(slot + 4), 1u);  // one channel
    EXPECT_EQ(seg.u32(slot + 8), 16384u);
    EXPECT_GE(seg.u32(seg.layout + kScopeArea + 4), 1u);  // active slots
    // Every frame behind the published position holds the signal.
    for (size_t i = 0; i < 256; ++i)
        ASSERT_EQ(seg.f32(slot + 32 + 4 * i), 0.25f) << "frame " << i;
    // The position follows the engine clock onwards.
    ASSERT_TRUE(ask(e2e::syncAfter(0.1), "/synced")) << server.err();
    EXPECT_GT(seg.u64(slot + 16), first);

    ASSERT_TRUE(ask(Msg("/n_free").i(1003).bytes(), "/n_end"));
    const auto released = std::chrono::steady_clock::now() + 2s;
    while (seg.u32(slot) != 0 && std::chrono::steady_clock::now() < released)
        std::this_thread::sleep_for(5ms);
    EXPECT_EQ(seg.u32(slot), 0u);
}

}  // namespace

}  // namespace delay_family_test
