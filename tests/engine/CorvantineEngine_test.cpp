// The engine object brought up headless in this process, without a
// segment, answering through its in-process transport.

#include <gtest/gtest.h>
#include <sndfile.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "layout/CorvLayout.h"
#include "engine/CorvantineEngine.h"
#include "HeadlessEngine.h"
#include "OscTestCodec.h"
#include "QXgfWriter.h"
#include "engine/PianoTable.h"
#include "Eventually.h"
#include "ServerProcess.h"
#include "lanes/FramedRing.h"

using namespace std::chrono_literals;
using osc_test::Msg;

namespace corvantine_engine_test {

namespace {

struct Engine : HeadlessEngine {
    std::vector<osc_test::Parsed> repliesTo(const std::string& address) {
        std::lock_guard<std::mutex> lock(mutex);
        std::vector<osc_test::Parsed> out;
        for (const auto& r : replies)
            if (std::string(r.c_str()) == address) out.push_back(osc_test::parse(r));
        return out;
    }
    // Waits for `n` messages with this address, then some blocks more so
    // that a surplus would show.
    std::vector<osc_test::Parsed> await(const std::string& address, size_t n) {
        e2e::eventually([&] { return repliesTo(address).size() >= n; }, 10s, 1ms);
        EXPECT_TRUE(renderBlocks(16));
        return repliesTo(address);
    }
    uint32_t queueDepthAfterBlocks() {
        EXPECT_TRUE(renderBlocks(16));
        return CorvLayout_Metrics()->scheduler_queue_depth.load();
    }
};

std::string bundleAt(uint32_t seconds, const std::string& element) {
    std::string b("#bundle\0", 8);
    b += osc_test::word(seconds) + osc_test::word(0) + osc_test::word(uint32_t(element.size()));
    return b + element;
}

}  // namespace

TEST_F(Engine, HeadlessWithUndecidedChannelsRendersTwoOutNoIn) {
    EXPECT_EQ(engine.activeSource(), CorvantineEngine::AudioSource::Headless);
    EXPECT_EQ(engine.currentConfig().numOutputChannels, 2);
    EXPECT_EQ(engine.currentConfig().numInputChannels, 0);
    EXPECT_EQ(engine.engineState(), EngineState::Running);
    EXPECT_EQ(g_external_segment.load(), nullptr);
    EXPECT_TRUE(renderBlocks(4));
}

TEST_F(Engine, SecondAudioSourceStartKeepsTheFirst) {
    testing::internal::CaptureStderr();
    engine.startAudioSource();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "[corvantine] BUG: startAudioSource called while Headless already active\n");
    EXPECT_EQ(engine.activeSource(), CorvantineEngine::AudioSource::Headless);
    EXPECT_TRUE(renderBlocks(4));
}

// The timer stopped and started again (what the watchdog does with a
// driver whose thread ended) while commands and ending nodes are in flight:
// every command taken before a restart is answered once, and every node's
// end is told.
TEST_F(Engine, RestartingTheTimerLosesNoCommandAndNoNodeEnd) {
    qxgf::Def def("short-note");
    const int line = def.unit("Line", qxgf::kControl, {def.k(0.f), def.k(0.f), def.k(0.02f), def.k(2.f)}, {qxgf::kControl});
    def.unit("Out", qxgf::kControl, {def.k(0.f), qxgf::U(line)}, {});
    send(Msg("/notify").i(1).bytes());
    send(Msg("/d_recv").b(qxgf::file({def})).bytes());
    ASSERT_EQ(await("/done", 2).size(), 2u);
    constexpr int kNotes = 24, kSyncs = 240;
    for (int n = 0, note = 0; n < kSyncs; ++n) {
        if (n % 10 == 0 && note < kNotes) send(Msg("/s_new").s("short-note").i(2000 + note++).i(0).i(0).bytes());
        send(Msg("/sync").i(n).bytes());
        if (n % 7 == 0) {
            engine.stopAudioSource();
            engine.startAudioSource();
        }
    }
    const std::vector<osc_test::Parsed> synced = await("/synced", kSyncs);
    std::vector<int> answered(kSyncs, 0);
    for (const auto& p : synced) ++answered.at(size_t(p.i(0)));
    for (int n = 0; n < kSyncs; ++n) EXPECT_EQ(answered[size_t(n)], 1) << "/sync " << n;
    const std::vector<osc_test::Parsed> ends = await("/n_end", kNotes);
    EXPECT_EQ(ends.size(), size_t(kNotes));
}

// A world that is built again tells every "/notify" client the end of each
// node it had, children before their group, as "/g_deepFree 0" would: a
// hidden node (made with ID -1) tells nothing, as ever. Driven through the
// device port, in the order a cold switch uses it.
TEST_F(Engine, ARebuildTellsTheEndOfEveryNodeButTheHiddenOnes) {
    qxgf::Def def("still");
    def.unit("Out", qxgf::kControl, {def.k(0.f), def.k(0.f)}, {});
    send(Msg("/notify").i(1).bytes());
    send(Msg("/d_recv").b(qxgf::file({def})).bytes());
    ASSERT_EQ(await("/done", 2).size(), 2u);
    send(Msg("/s_new").s("still").i(1000).i(0).i(0).bytes());
    send(Msg("/g_new").i(2000).i(1).i(0).bytes());
    send(Msg("/s_new").s("still").i(2001).i(0).i(2000).bytes());
    send(Msg("/s_new").s("still").i(-1).i(0).i(2000).bytes());
    send(Msg("/g_new").i(3000).i(1).i(2000).bytes());
    send(Msg("/s_new").s("still").i(-1).i(0).i(3000).bytes());
    send(Msg("/s_new").s("still").i(3001).i(0).i(3000).bytes());
    send(Msg("/sync").i(1).bytes());
    ASSERT_EQ(await("/synced", 1).size(), 1u);
    const size_t before = repliesTo("/n_end").size();

    auto& port = (DeviceSupervisor::Port&)engine;  // the device port, as a cold switch holds it
    port.stopAudioSource();
    ASSERT_TRUE(port.parkGateway());
    port.destroyWorld();
    port.rebuildWorld(48000);
    port.resumeGateway();
    port.startAudioSource();

    const std::vector<osc_test::Parsed> all = await("/n_end", before + 5);
    std::vector<int32_t> ended;
    for (size_t k = before; k < all.size(); ++k) ended.push_back(all[k].i(0));
    // Post-order: 2001 and the group 3000 (its synth first) before 2000, then
    // the root's synth 1000, whichever the order within a group.
    ASSERT_EQ(ended.size(), 5u);
    EXPECT_EQ(std::set<int32_t>(ended.begin(), ended.end()), (std::set<int32_t>{1000, 2000, 2001, 3000, 3001}));
    const auto at = [&](int32_t node) { return std::find(ended.begin(), ended.end(), node) - ended.begin(); };
    EXPECT_LT(at(3001), at(3000));
    EXPECT_LT(at(3000), at(2000));
    EXPECT_LT(at(2001), at(2000));
    send(Msg("/n_query").i(1000).bytes());
    EXPECT_EQ(await("/fail", 1).size(), 1u);
}

TEST_F(Engine, StateChangesAreSentOnceAndSetupCountsGenerations) {
    ASSERT_TRUE(engine.egress().subscribe(Route::Notify, 7));
    engine.setEngineState(EngineState::Restarting, "");
    engine.mWorldRebuilt = true;
    engine.setEngineState(EngineState::Running, "switch");
    engine.setEngineState(EngineState::Running, "switch");
    auto states = await("/corvantine/statechange", 2);
    ASSERT_EQ(states.size(), 2u);
    EXPECT_EQ(states[0].s(0), "restarting");
    EXPECT_EQ(states[0].s(1), "");  // an empty reason stays empty on the wire
    EXPECT_EQ(states[1].s(0), "running");
    auto setups = await("/corvantine/setup", 1);
    ASSERT_EQ(setups.size(), 1u);
    EXPECT_EQ(setups[0].i(0), 48000);
    EXPECT_EQ(setups[0].i(2), 2);

    engine.setEngineState(EngineState::Restarting, "again");
    engine.mWorldRebuilt = true;
    engine.setEngineState(EngineState::Running, "again");
    setups = await("/corvantine/setup", 2);
    ASSERT_EQ(setups.size(), 2u);
    EXPECT_EQ(setups[1].i(2), 3);
}

TEST_F(Engine, SnapshotAnswersWithoutSubscribers) {
    engine.snapshotStateTo(9);
    auto states = await("/corvantine/statechange", 1);
    ASSERT_EQ(states.size(), 1u);
    EXPECT_EQ(states[0].s(0), "running");
    EXPECT_EQ(states[0].s(1), "snapshot");
}

TEST_F(Engine, SchedFlushRemovesOnlyTheNamedTag) {
    // Far in the future: the bundle waits in the scheduler under tag "synth".
    send(bundleAt(0xF0000000u, Msg("/n_free").i(1).bytes()));
    ASSERT_EQ(queueDepthAfterBlocks(), 1u);
    send(Msg("/sched/flush").bytes());  // tag "default"
    EXPECT_EQ(queueDepthAfterBlocks(), 1u);
    send(Msg("/sched/flush").s("clock").bytes());
    EXPECT_EQ(queueDepthAfterBlocks(), 1u);
    send(Msg("/sched/flush").s("synth").bytes());
    EXPECT_EQ(queueDepthAfterBlocks(), 0u);
}

TEST_F(Engine, FreedBufferNoticeNeverReachesAClient) {
    ASSERT_TRUE(engine.egress().subscribe(Route::Notify, 3));
    const std::string freed = Msg("/corvantine/buffer/freed").i(4).h(0x1234).bytes();
    const std::string other = Msg("/corvantine/buffer/other").i(4).h(0x1234).bytes();
    for (uint32_t route : {0u, 2u}) {
        engine.egress().dispatchEgress(3, route, reinterpret_cast<const uint8_t*>(freed.data()),
                                       uint32_t(freed.size()));
        engine.egress().dispatchEgress(3, route, reinterpret_cast<const uint8_t*>(other.data()),
                                       uint32_t(other.size()));
    }
    EXPECT_TRUE(repliesTo("/corvantine/buffer/freed").empty());
    EXPECT_EQ(repliesTo("/corvantine/buffer/other").size(), 2u);
}

TEST_F(Engine, ClockOffsetIsStoredInWholeMilliseconds) {
    auto word = [] {
        int32_t v;
        std::memcpy(&v, get_shared_memory_base() + GLOBAL_OFFSET_START, 4);
        return v;
    };
    struct Case {
        double seconds;
        int32_t ms;
    } cases[] = {{0.0125, 12}, {-0.0125, -12}, {2.0, 2000}, {0.0, 0}};
    for (const Case& c : cases) {
        engine.setClockOffset(c.seconds);
        EXPECT_EQ(word(), c.ms) << c.seconds;
    }
    engine.setClockOffset(1e300);  // not representable: the word keeps its value
    EXPECT_EQ(word(), 0);
}

TEST_F(Engine, RecordingWritesTheOutputAndRefusesBadRequests) {
    const auto dir = std::filesystem::temp_directory_path() /
                     ("corv-rec-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    const std::string path = (dir / "new-folder" / "take.wav").string();

    auto stopIdle = engine.stopRecording();
    EXPECT_FALSE(stopIdle.success);
    EXPECT_EQ(stopIdle.error, "not recording");

    auto bad = engine.startRecording(path, "wav", 12);
    EXPECT_FALSE(bad.success);
    EXPECT_EQ(bad.error, "unsupported format/bitDepth: wav/12 (wav takes 16, 24 or 32)");

    // The recorder writes only into a folder that is there.
    auto noFolder = engine.startRecording(path, "wav", 16);
    EXPECT_FALSE(noFolder.success);
    EXPECT_EQ(noFolder.error,
              "cannot write " + path + ": the folder \"" + (dir / "new-folder").string() + "\" does not exist");
    EXPECT_FALSE(std::filesystem::exists(dir));
    std::filesystem::create_directories(dir / "new-folder");

    auto ok = engine.startRecording(path, "wav", 16);
    ASSERT_TRUE(ok.success) << ok.error;
    auto second = engine.startRecording((dir / "other.wav").string(), "wav", 16);
    EXPECT_FALSE(second.success);
    EXPECT_EQ(second.error, "already recording");
    // 0.2 s of blocks, and one more for the recorder's start.
    ASSERT_TRUE(renderSeconds(0.2 + double(engine.blockSize()) / 48000.0));
    auto stopped = engine.stopRecording();
    EXPECT_TRUE(stopped.success);
    EXPECT_EQ(stopped.path, path);

    SF_INFO info{};
    SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(info.channels, 2);
    EXPECT_EQ(info.samplerate, 48000);
    // The writer joins at a block boundary after the start, and under the
    // emulator the file thread may fall behind the ring for a moment: most of
    // those blocks, not every frame, is what this test asks.
    EXPECT_GE(info.frames, 48000 / 10);
    sf_close(f);
    EXPECT_FALSE(std::filesystem::exists(dir / "other.wav"));
    std::filesystem::remove_all(dir);
}

TEST(PianoTable, FileSizesDecideWhetherItLoads) {
    const auto dir = std::filesystem::temp_directory_path();
    struct Case {
        size_t bytes;
        PianoTableStatus status;
        size_t samples;
    } cases[] = {
        {0, PianoTableStatus::BadSize, 0},
        {1000001, PianoTableStatus::BadSize, 0},
        {1000000, PianoTableStatus::Loaded, 500000},
    };
    for (const Case& c : cases) {
        const std::string path = (dir / ("corv-piano-" + std::to_string(c.bytes))).string();
        std::string bytes(c.bytes, '\0');
        if (c.bytes >= 4) {
            bytes[0] = 0x34;  // little-endian 0x1234, then -2
            bytes[1] = 0x12;
            bytes[2] = char(0xFE);
            bytes[3] = char(0xFF);
        }
        std::ofstream(path, std::ios::binary) << bytes;
        std::vector<int16_t> samples{1, 2, 3};
        const PianoTableRead r = readPianoWavetable(path, samples);
        EXPECT_EQ(r.status, c.status) << c.bytes;
        EXPECT_EQ(r.sizeBytes, (long long)c.bytes);
        ASSERT_EQ(samples.size(), c.samples) << c.bytes;
        if (!samples.empty()) {
            EXPECT_EQ(samples[0], 0x1234);
            EXPECT_EQ(samples[1], -2);
        }
        std::filesystem::remove(path);
    }
    std::vector<int16_t> samples;
    EXPECT_EQ(readPianoWavetable((dir / "corv-piano-missing").string(), samples).status,
              PianoTableStatus::CannotOpen);
}

// Without an audio device the world renders on the timer; the test runs
// the peer-plane task by hand beside the gateway's own passes.
struct IdleEngineWithPlane : ::testing::Test {
    void SetUp() override {
        CorvantineEngine::Config c;
        c.udpPort = e2e::freeUdpPort();
        c.shmCommands = true;
        c.maxNodes = 64;
        c.realTimeMemorySize = 2048;
        engine.init(c);
        plane = engine.peerPlaneSlot()->load();
        ASSERT_NE(plane, nullptr);
        ring = {reinterpret_cast<uint8_t*>(plane) + SHM_PEER_CMD_RING_OFFSET, SHM_PEER_CMD_RING_SIZE,
                &plane->cmd_head, &plane->cmd_tail, &plane->cmd_sequence};
    }
    void TearDown() override { engine.shutdown(); }
    bool peerWrite(const std::string& osc) {
        return framed_ring_write(ring, &plane->cmd_write_lock, 0, nullptr, osc.data(), osc.size());
    }
    uint32_t moved() { return CorvLayout_Metrics()->osc_out_messages_sent.load(); }

    CorvantineEngine engine;
    ShmPeerPlaneHeader* plane = nullptr;
    RingView ring{};
};

TEST_F(IdleEngineWithPlane, PeerRecordsMoveAtMost256APass) {
    EXPECT_EQ(engine.activeSource(), CorvantineEngine::AudioSource::Headless);
    // The gateway's own passes drain the plane too, even while it is being
    // written, so counts start before the writes. A pass moves at most 256:
    // whoever drains, one pass leaves the 300 at least 256 moved and a second
    // one moves the rest, none twice.
    const uint32_t start = moved();
    for (int i = 0; i < 300; ++i) ASSERT_TRUE(peerWrite(Msg("/n_free").i(i).bytes()));
    engine.drainPeerPlane();
    const uint32_t first = moved() - start;
    EXPECT_TRUE(first >= 256u && first <= 300u) << first;
    engine.drainPeerPlane();
    EXPECT_EQ(moved() - start, 300u);
    EXPECT_EQ(plane->cmd_tail.load(), plane->cmd_head.load());
    EXPECT_EQ(CorvLayout_Metrics()->osc_in_corrupted.load(), 0u);
}

TEST_F(IdleEngineWithPlane, DamagedPeerRecordDiscardsTheRing) {
    // Counted from before the write: the gateway's own pass may take the
    // good record before this test's drain does.
    const uint32_t start = moved();
    ASSERT_TRUE(peerWrite(Msg("/n_free").i(1).bytes()));
    // A second record whose length field is below the header size.
    const int32_t head = plane->cmd_head.load();
    const uint32_t words[4] = {MESSAGE_MAGIC, 8, 1, 0};
    std::memcpy(ring.data + head, words, sizeof words);
    plane->cmd_head.store(head + 16);
    engine.drainPeerPlane();
    EXPECT_EQ(moved() - start, 1u);  // the good record before it still went in
    EXPECT_EQ(CorvLayout_Metrics()->osc_in_corrupted.load(), 1u);
    EXPECT_EQ(plane->cmd_tail.load(), plane->cmd_head.load());
}

TEST(EngineConfiguration, PreferredDevicesAndPublishedName) {
    struct Case {
        std::string hw, in;
        int numIn;
        std::string appName;
        std::string prefOut, prefIn, published;
        double defaultBpm = 120.0;
    } cases[] = {
        {"__system__", "", -1, "", "", "", "Corvantine"},
        {"Phones", "Mic", 0, "", "Phones", "", "Corvantine"},
        {"", "__none__", -1, "", "", "", "Corvantine", 90.0},
        {"Phones", "Mic", -1, "Lab", "Phones", "Mic", "Lab"},
        // The published name is never reset by a later empty one.
        {"", "", -1, "", "", "", "Lab"},
    };
    for (const Case& c : cases) {
        CorvantineEngine engine;
        CorvantineEngine::Config config;
        config.udpPort = 0;
        config.maxNodes = 16;
        config.realTimeMemorySize = 1024;
        config.hardwareDevice = c.hw;
        config.inputDevice = c.in;
        config.numInputChannels = c.numIn;
        config.appName = c.appName;
        config.defaultBpm = c.defaultBpm;
        engine.init(config);  // not headless: no device, the world renders on the timer
        EXPECT_EQ(engine.activeSource(), CorvantineEngine::AudioSource::Headless);
        EXPECT_EQ(engine.preferredOutputDevice(), c.prefOut) << c.hw;
        EXPECT_EQ(engine.preferredInputDevice(), c.prefIn) << c.in;
        EXPECT_STREQ(cv_app_name(), c.published.c_str());
        EXPECT_DOUBLE_EQ(engine.clock().getBpm(), c.defaultBpm);
        engine.shutdown();
    }
}

}  // namespace corvantine_engine_test
