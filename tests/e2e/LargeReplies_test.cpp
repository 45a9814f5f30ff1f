// Replies near the largest the server builds (65,516 bytes): over UDP,
// whose datagram carries 65,507, a reply that cannot be split and cannot
// arrive is refused with a "/fail" that says why, and the reads of runs of
// values arrive in several messages; over TCP the same replies arrive whole.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "E2eTone.h"
#include "OscTestCodec.h"
#include "ServerProcess.h"
#include "SocketClients.h"

using namespace std::chrono_literals;
using e2e::ServerProcess;
using e2e::StreamClient;
using e2e::UdpClient;
using osc_test::Msg;

namespace large_replies_test {
namespace {

struct Case {
    const char* command;
    const char* reply;
    std::string packet;
};

std::vector<Case> cases() {
    return {{"/s_getn", "/n_setn", Msg("/s_getn").i(1001).i(0).i(16000).bytes()},
            {"/c_getn", "/c_setn", Msg("/c_getn").i(0).i(16384).bytes()},
            {"/b_getn", "/b_setn", Msg("/b_getn").i(0).i(0).i(16384).bytes()}};
}

// What every case reads: a synth, a buffer of 16,384 frames.
std::vector<std::string> setUp() {
    return {Msg("/d_recv").b(e2e::toneDefinition("large-tone")).bytes(),
            Msg("/s_new").s("large-tone").i(1001).i(0).i(0).bytes(), Msg("/b_alloc").i(0).i(16384).bytes(),
            Msg("/sync").i(1).bytes()};
}

// The first answer at `reply` or "/fail".
std::optional<std::string> answer(const std::function<std::optional<std::string>()>& receive,
                                  const std::string& reply) {
    while (auto d = receive()) {
        const osc_test::Parsed p = osc_test::parse(*d);
        if (p.address == reply || p.address == "/fail") return d;
    }
    return std::nullopt;
}

TEST(LargeReplies, OverUdpAReplyBeyondOneDatagramIsSplitOrRefusedWithTheReason) {
    ServerProcess server;
    ASSERT_TRUE(server.start()) << server.err();
    UdpClient client;
    for (const std::string& p : setUp()) ASSERT_TRUE(client.send(server.port(), p));
    ASSERT_TRUE(client.receiveAddress("/synced", 5000ms)) << server.err();
    for (const Case& c : cases()) {
        ASSERT_TRUE(client.send(server.port(), c.packet));
        const auto d = answer([&] { return client.receive(5000ms); }, c.reply);
        ASSERT_TRUE(d) << c.command << " had no answer\n" << server.err();
        const osc_test::Parsed p = osc_test::parse(*d);
        if (c.command != std::string("/s_getn")) {
            // Runs of bus and buffer values are split into messages that fit.
            EXPECT_EQ(p.address, c.reply) << c.command;
            EXPECT_LE(d->size(), 65507u) << c.command;
            ASSERT_TRUE(client.send(server.port(), Msg("/sync").i(9).bytes()));
            ASSERT_TRUE(client.receiveAddress("/synced", 5000ms)) << server.err();
            continue;
        }
        ASSERT_EQ(p.address, "/fail") << c.command;
        EXPECT_EQ(p.s(0), c.command);
        EXPECT_EQ(p.s(1).rfind("buffer overflow: the reply of ", 0), 0u) << p.s(1);
        EXPECT_NE(p.s(1).find(" bytes is larger than one datagram holds (65507)"), std::string::npos) << p.s(1);
    }
    EXPECT_EQ(server.stop(), 0) << server.err();
}

TEST(LargeReplies, OverTcpTheSameRepliesArriveWhole) {
    ServerProcess server;
    const int port = e2e::freeTcpPort();
    server.launch({"--tcp", std::to_string(port)});
    ASSERT_TRUE(server.waitForErr("  TCP port " + std::to_string(port) + " (max 4 connections)\n", 20s))
        << server.err();
    StreamClient client;
    ASSERT_TRUE(client.connectTcp(port));
    for (const std::string& p : setUp()) ASSERT_TRUE(client.send(p));
    ASSERT_TRUE(client.receiveAddress("/synced", 5000ms)) << server.err();
    for (const Case& c : cases()) {
        ASSERT_TRUE(client.send(c.packet));
        const auto d = answer([&] { return client.receive(5000ms); }, c.reply);
        ASSERT_TRUE(d) << c.command << " had no answer\n" << server.err();
        EXPECT_EQ(osc_test::parse(*d).address, c.reply) << c.command;
        // The server's log says whether a full reply ring refused the
        // reply's first part (it was seen once on a loaded machine).
        EXPECT_GT(d->size(), 65507u) << c.command << "\n" << server.err();
    }
    EXPECT_EQ(server.stop(), 0) << server.err();
}

}  // namespace
}  // namespace large_replies_test
