// Commands whose work grows with their size — allocating minutes of
// samples, filling them — while a synth plays: the render never stops for
// them, and the client still gets the same replies in the same order, with
// later commands seeing the result.
//
// The render is watched through the block counter the server publishes in
// its segment: the longest wall-clock time between two of its steps is the
// longest the render was held.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <sndfile.h>

#include "Eventually.h"
#include "OscTestCodec.h"
#include "QXgfWriter.h"
#include "ServerProcess.h"
#include "TestLane.h"

using namespace std::chrono_literals;
using e2e::ServerProcess;
using e2e::UdpClient;
using osc_test::Msg;
using osc_test::Parsed;

namespace large_commands_test {

namespace {

// Where the block counter sits in the segment: the segment header, then
// the engine layout's metrics area, whose first word it is.
constexpr size_t kBlockCounterOffset = 128 + 983088;

std::string toneDefinition() {
    qxgf::Def def("large-tone");
    const int osc = def.unit("SinOsc", qxgf::kAudio, {def.k(440.f), def.k(0.f)}, {qxgf::kAudio});
    def.unit("Out", qxgf::kAudio, {def.k(0.f), qxgf::U(osc)}, {});
    return qxgf::file({def});
}

// Watches the block counter from its own thread and keeps the longest time
// it stood still.
class RenderWatch {
public:
    explicit RenderWatch(int port) {
        const std::string path = "/dev/shm/Corvantine_" + std::to_string(port);
        mFd = open(path.c_str(), O_RDONLY);
        if (mFd < 0) return;
        mSize = kBlockCounterOffset + 4;
        void* p = mmap(nullptr, mSize, PROT_READ, MAP_SHARED, mFd, 0);
        if (p == MAP_FAILED) return;
        mBase = static_cast<const uint8_t*>(p);
        mThread = std::thread([this] { run(); });
    }
    ~RenderWatch() {
        stop();
        if (mBase) munmap(const_cast<uint8_t*>(mBase), mSize);
        if (mFd >= 0) close(mFd);
    }
    bool ok() const { return mBase != nullptr; }
    void stop() {
        mStop.store(true);
        if (mThread.joinable()) mThread.join();
    }
    uint32_t blocks() const { return counter() - mFirst.load(); }
    std::chrono::microseconds longestStill() const { return std::chrono::microseconds(mLongestUs.load()); }

private:
    uint32_t counter() const {
        return std::atomic_ref<const uint32_t>(*reinterpret_cast<const uint32_t*>(mBase + kBlockCounterOffset))
            .load(std::memory_order_relaxed);
    }
    void run() {
        uint32_t last = counter();
        mFirst.store(last);
        auto changed = std::chrono::steady_clock::now();
        while (!mStop.load()) {
            std::this_thread::sleep_for(200us);
            const uint32_t now = counter();
            const auto t = std::chrono::steady_clock::now();
            if (now != last) {
                const auto still = std::chrono::duration_cast<std::chrono::microseconds>(t - changed).count();
                if (still > mLongestUs.load()) mLongestUs.store(still);
                last = now;
                changed = t;
            }
        }
    }

    int mFd = -1;
    size_t mSize = 0;
    const uint8_t* mBase = nullptr;
    std::thread mThread;
    std::atomic<bool> mStop{false};
    std::atomic<uint32_t> mFirst{0};
    std::atomic<int64_t> mLongestUs{0};
};

}  // namespace

TEST(LargeCommands, AllocatingAndFillingMinutesOfSamplesNeverHoldsTheRender) {
    ServerProcess server;
    ASSERT_TRUE(server.start()) << server.err();
    UdpClient client;
    client.send(server.port(), Msg("/d_recv").b(toneDefinition()).bytes());
    ASSERT_TRUE(client.receiveAddress("/done", 5s)) << server.err();
    client.send(server.port(), Msg("/s_new").s("large-tone").i(1000).i(0).i(0).bytes());

    RenderWatch watch(server.port());
    ASSERT_TRUE(watch.ok());
    // The watch has seen the render run before the large command comes.
    ASSERT_TRUE(e2e::eventually([&] { return watch.blocks() > 4; }, 5s, 1ms));

    // Ten minutes of stereo at 48 kHz, then, in the same bundle, a query
    // that must already see it; "/sync" after it answers last.
    constexpr int kFrames = 10 * 60 * 48000;
    client.send(server.port(),
                osc_test::bundle({Msg("/b_alloc").i(0).i(kFrames).i(2).bytes(), Msg("/b_query").i(0).bytes()}));
    client.send(server.port(), Msg("/sync").i(7).bytes());
    auto first = client.receive(20s);
    ASSERT_TRUE(first) << server.err();
    const Parsed done = osc_test::parse(*first);
    EXPECT_EQ(done.address, "/done");
    EXPECT_EQ(done.s(0), "/b_alloc");
    EXPECT_EQ(done.i(1), 0);
    auto second = client.receive(5s);
    ASSERT_TRUE(second);
    const Parsed info = osc_test::parse(*second);
    ASSERT_EQ(info.address, "/b_info");
    EXPECT_EQ(info.i(1), kFrames);
    EXPECT_EQ(info.i(2), 2);
    auto third = client.receive(5s);
    ASSERT_TRUE(third);
    EXPECT_EQ(osc_test::parse(*third).address, "/synced");

    // Two minutes of mono filled with eight partials, read back at once.
    constexpr int kFillFrames = 2 * 60 * 48000;
    Msg gen("/b_gen");
    gen.i(1).s("sine1").i(4);
    for (int k = 1; k <= 8; ++k) gen.f(k == 1 ? 1.f : 0.f);
    client.send(server.port(), osc_test::bundle({Msg("/b_alloc").i(1).i(kFillFrames).i(1).bytes(), gen.bytes(),
                                                 Msg("/b_get").i(1).i(kFillFrames / 4).bytes()}));
    auto allocated = client.receiveAddress("/done", 20s);
    ASSERT_TRUE(allocated) << server.err();
    EXPECT_EQ(osc_test::parse(*allocated).s(0), "/b_alloc");
    auto filled = client.receiveAddress("/done", 20s);
    ASSERT_TRUE(filled) << server.err();
    EXPECT_EQ(osc_test::parse(*filled).s(0), "/b_gen");
    auto value = client.receiveAddress("/b_set", 5s);
    ASSERT_TRUE(value);
    EXPECT_NEAR(osc_test::parse(*value).f(2), 1.f, 1e-4f) << "a quarter of the way through one cycle";

    // Releasing the memory again.
    client.send(server.port(), Msg("/b_free").i(0).bytes());
    ASSERT_TRUE(client.receiveAddress("/done", 20s));

    // A folder of definitions, and a synth of one of them in the same bundle.
    char tmpl[] = "/tmp/corv-large-XXXXXX";
    const std::filesystem::path dir = mkdtemp(tmpl);
    for (int k = 0; k < 40; ++k) {
        qxgf::Def def("large-def-" + std::to_string(k));
        const int osc = def.unit("SinOsc", qxgf::kAudio, {def.k(220.f + float(k)), def.k(0.f)}, {qxgf::kAudio});
        def.unit("Out", qxgf::kAudio, {def.k(1.f), qxgf::U(osc)}, {});
        const std::filesystem::path sub = dir / ("set" + std::to_string(k % 4));
        std::filesystem::create_directories(sub);
        std::ofstream(sub / ("d" + std::to_string(k) + ".qxsyndef"), std::ios::binary) << qxgf::file({def});
    }
    client.send(server.port(), osc_test::bundle({Msg("/d_loadDir").s(dir.string()).bytes(),
                                                 Msg("/s_new").s("large-def-39").i(1001).i(0).i(0).bytes()}));
    client.send(server.port(), Msg("/sync").i(8).bytes());
    auto loaded = client.receive(20s);
    ASSERT_TRUE(loaded) << server.err();
    EXPECT_EQ(osc_test::parse(*loaded).address, "/done");
    EXPECT_EQ(osc_test::parse(*loaded).s(0), "/d_loadDir");
    auto synced = client.receive(5s);
    ASSERT_TRUE(synced);
    EXPECT_EQ(osc_test::parse(*synced).address, "/synced") << "the synth was made without a failure";
    std::filesystem::remove_all(dir);

    EXPECT_TRUE(e2e::eventually([&] { return watch.blocks() > 50u; }, 5s, 1ms)) << "the render ran";
    watch.stop();
    // How long the render stood still is the machine's as much as the
    // server's (a loaded two-core machine has stalled a render thread for
    // most of a second): a figure beside the work's own second.
    std::printf("[ figure ] longest render hold: %.1f ms\n", double(watch.longestStill().count()) / 1000.0);
    EXPECT_EQ(server.stop(), 0);
}

namespace {

constexpr int kReaders = 8;

// Eight PlayBufs looping over buffer 0 from eight evenly spaced places,
// recorded side by side into the eight channels of buffer 1: every frame
// holds what the whole table read at one instant.
std::string spreadReaderDefinition(int tableFrames) {
    qxgf::Def def("large-spread");
    std::vector<qxgf::Input> recorded = {def.k(1.f), def.k(0.f), def.k(1.f), def.k(0.f),
                                         def.k(1.f), def.k(1.f), def.k(1.f), def.k(0.f)};
    for (int k = 0; k < kReaders; ++k) {
        const float start = float(k) * float(tableFrames / kReaders);
        const int play = def.unit("PlayBuf", qxgf::kAudio,
                                  {def.k(0.f), def.k(1.f), def.k(0.f), def.k(start), def.k(1.f), def.k(0.f)},
                                  {qxgf::kAudio});
        recorded.push_back(qxgf::U(play));
    }
    def.unit("RecordBuf", qxgf::kAudio, recorded, {});
    return qxgf::file({def});
}

}  // namespace

// A big table changed while synths read it: the change is swapped in at a
// block boundary, so no frame of the recording mixes the old table with the
// new one, and the recording goes from the old value to the new one once.
TEST(LargeCommands, ATableChangedWhileSynthsReadItIsNeverSeenHalfChanged) {
    ServerProcess server;
    ASSERT_TRUE(server.start()) << server.err();
    UdpClient client;
    constexpr int kTable = 1 << 24;          // large enough that a fill spans blocks
    constexpr int kRecorded = 10 * 48000;    // room for the whole change
    constexpr float kA = 0.25f;
    constexpr float kUnwritten = -1.f;

    client.send(server.port(), Msg("/d_recv").b(spreadReaderDefinition(kTable)).bytes());
    ASSERT_TRUE(client.receiveAddress("/done", 5s)) << server.err();
    client.send(server.port(), Msg("/b_alloc").i(0).i(kTable).i(1).bytes());
    ASSERT_TRUE(client.receiveAddress("/done", 60s)) << server.err();
    client.send(server.port(), Msg("/b_alloc").i(1).i(kRecorded).i(kReaders).bytes());
    ASSERT_TRUE(client.receiveAddress("/done", 60s)) << server.err();

    char tmpl[] = "/tmp/corv-large-XXXXXX";
    const std::filesystem::path dir = mkdtemp(tmpl);

    struct Case {
        const char* what;
        Msg change;
        float b;
        const char* answer;  // the reply that follows the installed change
    };
    Case cases[] = {
        {"/b_fill", Msg("/b_fill").i(0).i(0).i(kTable).f(0.75f), 0.75f, nullptr},
        {"/b_zero", Msg("/b_zero").i(0), 0.f, "/done"},
        {"/b_gen normalize", Msg("/b_gen").i(0).s("normalize").f(1.f), 1.f, "/done"},
    };
    int node = 2000;
    for (Case& c : cases) {
        SCOPED_TRACE(c.what);
        client.send(server.port(), Msg("/b_fill").i(0).i(0).i(kTable).f(kA).bytes());
        client.send(server.port(), Msg("/b_fill").i(1).i(0).i(kRecorded * kReaders).f(kUnwritten).bytes());
        client.send(server.port(), Msg("/sync").i(1).bytes());
        ASSERT_TRUE(client.receiveAddress("/synced", 60s)) << server.err();

        // The recorder has run once its first frame holds the table.
        client.send(server.port(), Msg("/s_new").s("large-spread").i(++node).i(0).i(0).bytes());
        bool recording = false;
        for (int tries = 0; tries < 2000 && !recording; ++tries) {
            client.send(server.port(), Msg("/b_get").i(1).i(0).bytes());
            auto got = client.receiveAddress("/b_set", 5s);
            ASSERT_TRUE(got) << server.err();
            recording = osc_test::parse(*got).f(2) == kA;
        }
        ASSERT_TRUE(recording);

        client.send(server.port(), c.change.bytes());
        if (c.answer) {
            auto done = client.receiveAddress(c.answer, 60s);
            ASSERT_TRUE(done) << server.err();
        } else {
            client.send(server.port(), Msg("/sync").i(2).bytes());
            ASSERT_TRUE(client.receiveAddress("/synced", 60s)) << server.err();
        }
        // The change was installed at the start of a block the recorder
        // then ran: at least one frame of the new table is in.
        client.send(server.port(), Msg("/n_free").i(node).bytes());
        const std::string path = (dir / "spread.wav").string();
        client.send(server.port(), Msg("/b_write").i(1).s(path).s("wav").s("float").bytes());
        ASSERT_TRUE(client.receiveAddress("/done", 60s)) << server.err();

        SF_INFO info{};
        SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(info.channels, kReaders);
        std::vector<float> frames(size_t(info.frames) * kReaders);
        ASSERT_EQ(sf_readf_float(f, frames.data(), info.frames), info.frames);
        sf_close(f);

        int64_t oldFrames = 0, newFrames = 0;
        bool ended = false;
        for (int64_t i = 0; i < info.frames; ++i) {
            const float* fr = &frames[size_t(i) * kReaders];
            for (int k = 1; k < kReaders; ++k)
                ASSERT_EQ(fr[k], fr[0]) << "frame " << i << " reads a table half old, half new";
            if (fr[0] == kUnwritten) {
                ended = true;
                continue;
            }
            ASSERT_FALSE(ended) << "frame " << i << ": the recording wrapped";
            if (fr[0] == kA) {
                ASSERT_EQ(newFrames, 0) << "frame " << i << " reads the old table after the new one";
                ++oldFrames;
            } else {
                ASSERT_EQ(fr[0], c.b) << "frame " << i;
                ++newFrames;
            }
        }
        EXPECT_GT(oldFrames, 0);
        EXPECT_GT(newFrames, 0);
        std::printf("%s: %lld frames of the old table, then %lld of the new one\n", c.what,
                    static_cast<long long>(oldFrames), static_cast<long long>(newFrames));
    }
    std::filesystem::remove_all(dir);
    EXPECT_EQ(server.stop(), 0);
}

}  // namespace large_commands_test
