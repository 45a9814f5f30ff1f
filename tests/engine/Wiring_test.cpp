// The engine started the way the server program starts it (UDP transport
// with its boot queue, then init): every seam a client path needs is
// connected, and the ones that belong to the engine are let go at shutdown.
// Plus the one seam only an in-process host can reach: "/b_allocPtr".

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "block/BlockProcessor.h"
#include "engine/CorvantineEngine.h"
#include "OscTestCodec.h"
#include "synth/server/QX_BufferFree.h"
#include "synth/server/QX_Commands.h"
#include "synth/server/QX_NodeTree.h"
#include "ServerProcess.h"
#include "transport/BootIngestQueue.h"
#include "transport/UdpOscTransport.h"
#include "gateway/SampleLoader.h"

using namespace std::chrono_literals;
using osc_test::Msg;

// Checks the global hooks first, then proves the routes with a real UDP client. The engine is
// declared first and so destroyed last, after the queue whose function refers to it.
TEST(EngineWiring, StartedAsTheServerProgramDoesEverySeamIsConnected) {
    const int port = e2e::freeUdpPort();
    ASSERT_GT(port, 0);
    CorvantineEngine engine;
    BootIngestQueue boot;
    UdpOscTransport udp;
    // Set before the transport starts, so packets that arrive while the engine is still
    // initialising have somewhere to go.
    udp.setIngest(boot.ingestFn());
    udp.initialise(port, "127.0.0.1");
    ASSERT_TRUE(udp.start());
    engine.setTransport(&udp);
    CorvantineEngine::Config config;
    config.udpPort = port;
    config.headless = true;
    config.maxNodes = 64;
    config.numBuffers = 16;
    config.realTimeMemorySize = 2048;
    engine.init(config);
    // Opened only after init(), because from here packets go to engine.ingest().
    boot.open([&engine](const uint8_t* d, uint32_t n, uint32_t t) { return engine.ingest(d, n, t); });

    EXPECT_NE(g_active_ingress.load(), nullptr) << "audio-side route table";
    EXPECT_EQ(g_active_corvclock.load(), &engine.clock()) << "published clock";
    EXPECT_NE(gCorvClockReader, nullptr) << "clock reader of \"/corvclock_get\"";
    EXPECT_EQ(gBufferSampleLoad, &native_sample_load) << "background loader of \"/b_allocRead\"";
    EXPECT_NE(g_sample_loader.load(), nullptr);
    EXPECT_NE(gBufferInProcessCaller, nullptr) << "in-process caller test of \"/b_allocPtr\"";
    EXPECT_NE(gNodeTreeMirror, nullptr) << "node-tree mirror";

    // Each route as a client reaches it.
    e2e::UdpClient client;
    // Each request waits for its reply before the next is sent. The first also subscribes this
    // client, which the shutdown check below depends on; the last names 4096 as a memory address
    // and has to be refused.
    const struct {
        Msg request;
        const char* reply;
    } paths[] = {
        {Msg("/corvantine/notify"), "/corvantine/notify.reply"},     // control route, subscription
        {Msg("/corvclock_get"), "/corvclock_get.reply"},             // world route, clock reader
        {Msg("/corvantine/record/stop"), "/corvantine/record/stop.reply"},
        {Msg("/b_allocPtr").i(1).i(4096).i(8).i(1).f(48000.f).s("x"), "/fail"},  // not in-process
    };
    for (const auto& p : paths) {
        client.send(port, p.request.bytes());
        EXPECT_TRUE(client.receiveAddress(p.reply, 3000ms)) << p.reply;
    }

    udp.stop();
    engine.shutdown();
    // A subscriber hears the shutdown even though the gateway has stopped.
    auto last = client.receiveAddress("/corvantine/statechange", 2000ms);
    // Passes over state changes marked "snapshot" until another kind arrives. If 2 s go by without
    // a message, last is empty and the assertion below fails.
    while (last && osc_test::parse(*last).s(1) == "snapshot")
        last = client.receiveAddress("/corvantine/statechange", 2000ms);
    ASSERT_TRUE(last);
    EXPECT_EQ(osc_test::parse(*last).s(0), "stopped");
    EXPECT_EQ(g_active_corvclock.load(), nullptr);
    EXPECT_EQ(g_active_ingress.load(), nullptr);
}

// No transport is attached: requests go straight into ingest() and replies come back through
// onReply. The /b_allocPtr command refused over UDP is expected to succeed here.
TEST(EngineWiring, AnInProcessHostMayInstallItsOwnMemory) {
    CorvantineEngine engine;
    std::mutex mutex;
    std::vector<std::string> replies;
    // Set before init() so no early reply is missed. The length is passed because OSC packets
    // contain zero bytes.
    engine.onReply = [&](const uint8_t* d, uint32_t n) {
        std::lock_guard<std::mutex> lock(mutex);
        replies.emplace_back(reinterpret_cast<const char*>(d), n);
    };
    CorvantineEngine::Config config;
    config.udpPort = 0;
    config.headless = true;
    config.maxNodes = 64;
    config.numBuffers = 16;
    config.realTimeMemorySize = 2048;
    engine.init(config);

    constexpr int kFrames = 64;
    // 67 floats for one channel; the address sent is that of the first guard frame. The vector
    // must keep its storage until the buffer is freed.
    std::vector<float> memory(size_t(3 + kFrames), 0.5f);  // three guard frames first
    const auto address = int64_t(reinterpret_cast<uintptr_t>(memory.data()));
    const std::string request =
        Msg("/b_allocPtr").i(3).h(address).i(kFrames).i(1).f(48000.f).s("host").bytes();
    engine.ingest(reinterpret_cast<const uint8_t*>(request.data()), uint32_t(request.size()), 0);

    // Polls with the mutex released during each sleep so that onReply can append. c_str() cuts a
    // packet at its first zero byte, leaving the OSC address. The search starts at the oldest
    // reply, so one that came earlier still counts.
    auto find = [&](const std::string& address) -> std::optional<osc_test::Parsed> {
        const auto end = std::chrono::steady_clock::now() + 2s;
        while (std::chrono::steady_clock::now() < end) {
            {
                std::lock_guard<std::mutex> lock(mutex);
                for (const auto& r : replies)
                    if (std::string(r.c_str()) == address) return osc_test::parse(r);
            }
            std::this_thread::sleep_for(1ms);
        }
        return std::nullopt;
    };
    auto done = find("/done");
    ASSERT_TRUE(done);
    EXPECT_EQ(done->s(0), "/b_allocPtr");
    EXPECT_EQ(done->i(1), 3);
    auto named = find("/corvantine/buffer/allocated");
    ASSERT_TRUE(named);
    EXPECT_EQ(named->s(0), "host");
    {
        std::lock_guard<std::mutex> lock(mutex);
        for (const auto& r : replies) EXPECT_NE(std::string(r.c_str()), "/fail");
    }
    // The buffer is handed back before the memory goes.
    const std::string release = Msg("/b_free").i(3).bytes();
    engine.ingest(reinterpret_cast<const uint8_t*>(release.data()), uint32_t(release.size()), 0);
    {
        const auto end = std::chrono::steady_clock::now() + 2s;
        bool freed = false;
        while (!freed && std::chrono::steady_clock::now() < end) {
            std::this_thread::sleep_for(1ms);
            std::lock_guard<std::mutex> lock(mutex);
            // find("/done") would return the earlier /b_allocPtr reply again, so this wait checks
            // which command each /done names.
            for (const auto& r : replies) {
                const auto p = osc_test::parse(r);
                if (p.address == "/done" && p.s(0) == "/b_free") freed = true;
            }
        }
        EXPECT_TRUE(freed);
    }
    // Done while replies and mutex still exist: declared after the engine, they are destroyed
    // before it, and onReply refers to both.
    engine.shutdown();
}
