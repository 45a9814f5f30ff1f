#pragma once

// The engine object brought up headless and small in this process; it
// answers through its in-process transport, and every reply is kept in
// arrival order under `mutex`.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "Eventually.h"
#include "engine/CorvantineEngine.h"

struct HeadlessEngine : ::testing::Test {
    void SetUp() override {
        engine.onReply = [this](const uint8_t* d, uint32_t n) {
            std::lock_guard<std::mutex> lock(mutex);
            replies.emplace_back(reinterpret_cast<const char*>(d), n);
        };
        CorvantineEngine::Config c;
        c.udpPort = 0;
        c.headless = true;
        c.maxNodes = 64;
        c.numBuffers = 16;
        c.realTimeMemorySize = 2048;
        engine.init(c);
        ASSERT_TRUE(engine.isRunning());
    }
    void TearDown() override { engine.shutdown(); }

    // Waits until the engine has rendered `n` blocks more than when called
    // (its driver turns: headless, a turn is one block); false when it does not within a cap meant for a
    // stalled machine. What a test waits for instead of a sleep.
    bool renderBlocks(uint32_t n) {
        const uint32_t until = engine.driverTurns() + n;
        return e2e::eventually([&] { return int32_t(engine.driverTurns() - until) >= 0; },
                               std::chrono::seconds(20), std::chrono::milliseconds(1));
    }
    // As many blocks as make `seconds` of sound.
    bool renderSeconds(double seconds) {
        return renderBlocks(uint32_t(std::ceil(seconds * engine.currentConfig().sampleRate / engine.blockSize())));
    }

    void send(const std::string& packet) {
        engine.ingest(reinterpret_cast<const uint8_t*>(packet.data()), uint32_t(packet.size()), 0);
    }

    CorvantineEngine engine;
    std::mutex mutex;
    std::vector<std::string> replies;
};
