// A server started before each test and stopped after it, with one client
// of it: the fixture the end-to-end files that drive a single server share.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "OscTestCodec.h"
#include "ServerPeer.h"
#include "ServerProcess.h"

namespace e2e {

struct Served : ::testing::Test {
    void SetUp() override { ASSERT_TRUE(server.start()) << server.err(); }
    void TearDown() override {
        if (server.running()) server.stop();
    }
    // The reply at `reply` to one packet sent from `from`; none when it does
    // not come in time. Every caller expects its reply, so the wait is only
    // a cap for a loaded machine.
    std::optional<osc_test::Parsed> ask(UdpClient& from, const std::string& packet, const std::string& reply,
                                        std::chrono::milliseconds timeout = std::chrono::milliseconds(5000)) {
        return askServer(from, server.port(), packet, reply, timeout);
    }
    std::optional<osc_test::Parsed> ask(const std::string& packet, const std::string& reply,
                                        std::chrono::milliseconds timeout = std::chrono::milliseconds(5000)) {
        return ask(client, packet, reply, timeout);
    }
    ServerProcess server;
    UdpClient client;
};

}  // namespace e2e
