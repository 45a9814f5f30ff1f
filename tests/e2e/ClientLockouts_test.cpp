// Clients that would lock others out of the real server program: senders
// that each subscribe once and go away, and connections that sit idle at
// the connection cap. Whatever they do, a newcomer is still answered.

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <thread>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "OscTestCodec.h"
#include "ServerProcess.h"
#include "SocketClients.h"
#include "TempDir.h"

using namespace std::chrono_literals;
using e2e::ServerProcess;
using e2e::TempDir;
using e2e::StreamClient;
using e2e::UdpClient;
using e2e::UnixDgramClient;
using osc_test::Msg;

namespace client_lockouts_test {

namespace {

// One datagram client: sends a packet, waits for a reply of one address.
struct Dgram {
    std::function<bool(const std::string&)> send;
    std::function<std::optional<std::string>(const std::string&, std::chrono::milliseconds)> receive;
};

struct DatagramCase {
    const char* name;
    std::function<bool(ServerProcess&, const TempDir&)> start;
    std::function<std::unique_ptr<Dgram>(ServerProcess&, const TempDir&, int n)> client;
};

std::unique_ptr<Dgram> udpClient(ServerProcess& s, const TempDir&, int) {
    auto c = std::make_shared<UdpClient>();
    const int port = s.port();
    auto d = std::make_unique<Dgram>();
    d->send = [c, port](const std::string& p) { return c->send(port, p); };
    d->receive = [c](const std::string& a, std::chrono::milliseconds t) { return c->receiveAddress(a, t); };
    return d;
}

std::unique_ptr<Dgram> unixClient(ServerProcess&, const TempDir& dir, int n) {
    auto c = std::make_shared<UnixDgramClient>(dir / ("c" + std::to_string(n)));
    const std::string server = dir / "cmd.sock";
    auto d = std::make_unique<Dgram>();
    d->send = [c, server](const std::string& p) { return c->send(server, p); };
    d->receive = [c](const std::string& a, std::chrono::milliseconds t) { return c->receiveAddress(a, t); };
    return d;
}

const DatagramCase kDatagramCases[] = {
    {"UDP", [](ServerProcess& s, const TempDir&) { return s.start(); }, udpClient},
    {"UnixDatagram",
     [](ServerProcess& s, const TempDir& dir) {
         const std::string path = dir / "cmd.sock";
         s.launch({"--uds-dgram", path});
         return s.waitForErr("  UDS dgram socket " + path + "\n", 20s);
     },
     unixClient},
};

}  // namespace

TEST(ClientLockouts, OneOffSubscribersFromManySocketsLeaveRepliesForANewcomer) {
    for (const DatagramCase& dc : kDatagramCases) {
        SCOPED_TRACE(dc.name);
        TempDir dir("lo");
        ServerProcess server;
        ASSERT_TRUE(dc.start(server, dir)) << server.err();
        // More one-off subscribers than the server has rows for senders:
        // each subscribes from its own socket, hears the answer and leaves.
        for (int n = 0; n < 1100; ++n) {
            auto c = dc.client(server, dir, n);
            const bool osc = n % 2 == 1;
            ASSERT_TRUE(c->send(osc ? Msg("/osc/notify/subscribe").i(n).bytes() : Msg("/corvantine/notify").bytes()));
            ASSERT_TRUE(c->receive(osc ? "/osc/notify/subscribe.reply" : "/corvantine/notify.reply", 5000ms))
                << "subscriber " << n << "\n"
                << server.err();
        }
        auto late = dc.client(server, dir, 5000);
        ASSERT_TRUE(late->send(Msg("/sync").i(4242).bytes()));
        auto r = late->receive("/synced", 5000ms);
        ASSERT_TRUE(r) << "a newcomer after 1,100 one-off subscribers got no /synced\n" << server.err();
        EXPECT_EQ(osc_test::parse(*r).i(0), 4242);
        EXPECT_EQ(server.stop(SIGTERM), 0) << server.err();
    }
}

namespace {

struct StreamCase {
    const char* name;
    std::function<bool(ServerProcess&, const TempDir&)> start;
    std::function<bool(StreamClient&, const TempDir&)> connect;
};

int gTcpPort = 0;

const StreamCase kStreamCases[] = {
    {"TCP",
     [](ServerProcess& s, const TempDir&) {
         gTcpPort = e2e::freeTcpPort();
         s.launch({"--tcp", std::to_string(gTcpPort)});
         return s.waitForErr("  TCP port " + std::to_string(gTcpPort) + " (max 4 connections)\n", 20s);
     },
     [](StreamClient& c, const TempDir&) { return c.connectTcp(gTcpPort); }},
    {"UnixStream",
     [](ServerProcess& s, const TempDir& dir) {
         const std::string path = dir / "cmd.sock";
         s.launch({"--uds", path});
         return s.waitForErr("  UDS stream socket " + path + " (max 4 connections)\n", 20s);
     },
     [](StreamClient& c, const TempDir& dir) { return c.connectUnix(dir / "cmd.sock"); }},
};

bool synced(StreamClient& c, int32_t id) {
    if (!c.send(Msg("/sync").i(id).bytes())) return false;
    auto r = c.receiveAddress("/synced", 5000ms);
    return r && osc_test::parse(*r).i(0) == id;
}

}  // namespace

TEST(ClientLockouts, IdleConnectionsAtTheCapMakeRoomAndBusyOnesKeepTheirPlace) {
    for (const StreamCase& sc : kStreamCases) {
        SCOPED_TRACE(sc.name);
        TempDir dir("lo");
        ServerProcess server;
        ASSERT_TRUE(sc.start(server, dir)) << server.err();
        auto connect = [&](StreamClient& c) { return sc.connect(c, dir); };

        // Three clients go quiet after one command; a fourth keeps working.
        StreamClient idle[3], busy;
        for (int i = 0; i < 3; ++i) {
            ASSERT_TRUE(connect(idle[i]));
            ASSERT_TRUE(synced(idle[i], 10 + i)) << server.err();
        }
        ASSERT_TRUE(connect(busy));
        ASSERT_TRUE(synced(busy, 20));
        // At the cap with nobody idle long enough, a newcomer is turned away.
        {
            StreamClient early;
            ASSERT_TRUE(connect(early));
            EXPECT_TRUE(early.waitClosed(3000ms));
        }
        // The idle threshold passes once, while the busy client keeps sending.
        const auto until = std::chrono::steady_clock::now() + 5500ms;
        int n = 100;
        while (std::chrono::steady_clock::now() < until) {
            ASSERT_TRUE(synced(busy, n++));
            std::this_thread::sleep_for(400ms);
        }
        // Each newcomer takes the place of the client idle longest.
        StreamClient late[2];
        for (int i = 0; i < 2; ++i) {
            ASSERT_TRUE(connect(late[i]));
            EXPECT_TRUE(synced(late[i], 30 + i)) << server.err();
            EXPECT_TRUE(idle[i].waitClosed(3000ms)) << "idle client " << i;
        }
        EXPECT_TRUE(synced(idle[2], 12));
        EXPECT_TRUE(synced(busy, 21));
        EXPECT_TRUE(server.waitForErr(" dropped \xe2\x80\x94 idle longest at the connection cap\n", 1000ms));

        // The largest frame the stream takes is a command the server performs.
        const std::string big = Msg("/sync").i(40).b(std::string(262144 - 20, 'p')).bytes();
        ASSERT_EQ(big.size(), 262144u);
        ASSERT_TRUE(busy.send(big));
        auto r = busy.receiveAddress("/synced", 5000ms);
        ASSERT_TRUE(r) << "no reply to a 262,144-byte packet\n" << server.err();
        EXPECT_EQ(osc_test::parse(*r).i(0), 40);

        EXPECT_EQ(server.stop(SIGTERM), 0) << server.err();
    }
}

}  // namespace client_lockouts_test
