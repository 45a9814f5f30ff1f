// Unity: alone — its tests move the test thread between network namespaces, and a test that fails half-way may leave it in one.
// Who may command the server, through the real program: a server bound
// beyond loopback in one namespace of a veth pair, a sender on the other
// side (a real other host to the kernel), refused on the UDP and TCP
// command ports and the cue port unless --allow names it; and what the
// default set-up holds open, Link at visibility 1 included.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "E2eHelpers.h"
#include "Eventually.h"
#include "NetNamespace.h"
#include "OscTestCodec.h"
#include "ServerPeer.h"
#include "ServerProcess.h"
#include "SocketClients.h"
#include "TestLane.h"

using namespace std::chrono_literals;
using osc_test::Msg;
using osc_test::Parsed;

namespace sender_access_test {

namespace {

const char* const kNeedsAllow = "commands from other hosts need --allow ADDR[/PREFIX]";
const char* const kNotAllowed = "this sender is not in --allow";

sockaddr_in addressOf(const std::string& ip, int port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(uint16_t(port));
    ::inet_pton(AF_INET, ip.c_str(), &sa.sin_addr);
    return sa;
}

bool readable(int fd, std::chrono::milliseconds wait) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, int(wait.count())) == 1;
}

// A UDP socket of the side it was made in; it stays there when the thread leaves.
class RemoteUdp {
public:
    explicit RemoteUdp(const std::string& ownIp) : mFd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
        const sockaddr_in own = addressOf(ownIp, 0);
        mBound = mFd >= 0 && ::bind(mFd, reinterpret_cast<const sockaddr*>(&own), sizeof own) == 0;
    }
    ~RemoteUdp() {
        if (mFd >= 0) ::close(mFd);
    }
    bool bound() const { return mBound; }
    void send(const std::string& ip, int port, const std::string& packet) {
        const sockaddr_in to = addressOf(ip, port);
        (void)::sendto(mFd, packet.data(), packet.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    }
    std::optional<std::string> receive(std::chrono::milliseconds wait) {
        if (!readable(mFd, wait)) return std::nullopt;
        char buf[2048];
        const ssize_t n = ::recv(mFd, buf, sizeof buf, 0);
        if (n < 0) return std::nullopt;
        return std::string(buf, size_t(n));
    }

private:
    int mFd;
    bool mBound = false;
};

// A TCP connection made from the side it was made in: the one frame the
// server sends, then whether it closed.
class RemoteTcp {
public:
    RemoteTcp(const std::string& ownIp, const std::string& ip, int port)
        : mFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        const sockaddr_in own = addressOf(ownIp, 0), to = addressOf(ip, port);
        mConnected = mFd >= 0 && ::bind(mFd, reinterpret_cast<const sockaddr*>(&own), sizeof own) == 0 &&
                     ::connect(mFd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0;
    }
    ~RemoteTcp() {
        if (mFd >= 0) ::close(mFd);
    }
    bool connected() const { return mConnected; }
    void send(const std::string& packet) {
        const uint32_t n = htonl(uint32_t(packet.size()));
        std::string frame(reinterpret_cast<const char*>(&n), 4);
        frame += packet;
        (void)::send(mFd, frame.data(), frame.size(), MSG_NOSIGNAL);
    }
    // Every byte until the server closes the connection; none when it
    // stays open for the whole wait.
    std::optional<std::string> untilClosed(std::chrono::milliseconds wait) {
        std::string got;
        const auto end = std::chrono::steady_clock::now() + wait;
        while (std::chrono::steady_clock::now() < end) {
            if (!readable(mFd, 100ms)) continue;
            char buf[2048];
            const ssize_t n = ::recv(mFd, buf, sizeof buf, 0);
            if (n <= 0) return got;
            got.append(buf, size_t(n));
        }
        return std::nullopt;
    }

private:
    int mFd;
    bool mConnected = false;
};

// The packets of a byte stream of length-framed packets.
std::vector<std::string> frames(const std::string& bytes) {
    std::vector<std::string> out;
    size_t pos = 0;
    while (pos + 4 <= bytes.size()) {
        uint32_t n;
        std::memcpy(&n, bytes.data() + pos, 4);
        n = ntohl(n);
        if (pos + 4 + n > bytes.size()) break;
        out.push_back(bytes.substr(pos + 4, n));
        pos += 4 + n;
    }
    return out;
}

void expectRefusal(const std::optional<std::string>& got, const std::string& reason) {
    ASSERT_TRUE(got) << "no refusal";
    const Parsed p = osc_test::parse(*got);
    EXPECT_EQ(p.address, "/fail");
    EXPECT_EQ(p.tags, ",ss");
    EXPECT_EQ(p.s(1), reason);
}

// The server's view of how many groups it holds, from loopback.
int groups(e2e::ServerPeer& p) {
    const Parsed r = p.ask(Msg("/status"), "/status.reply");
    return r.ok ? r.i(3) : -1;
}

// What `ss` lists in the calling thread's network namespace: one line per
// socket, "udp 127.0.0.1:57110" and so on.
std::vector<std::string> sockets() {
    std::vector<std::string> out;
    FILE* f = ::popen("ss -H -n -a -u -t 2>/dev/null", "r");
    if (f == nullptr) return out;
    char line[512];
    while (std::fgets(line, sizeof line, f) != nullptr) {
        std::istringstream in(line);
        std::string netid, state, recvQ, sendQ, local;
        in >> netid >> state >> recvQ >> sendQ >> local;
        out.push_back(netid + " " + local);
    }
    ::pclose(f);
    return out;
}

bool onLoopback(const std::string& local) {
    return local.rfind("127.", 0) == 0 || local.rfind("[::1]:", 0) == 0 ||
           local.rfind("[::ffff:127.", 0) == 0;
}

}  // namespace

TEST(SenderAccess, OtherHostsAreRefusedOnEveryNetworkPortUnlessAllowed) {
    e2e::VethPair net;
    if (!net.error().empty()) GTEST_SKIP() << net.error();

    // Refused: the sender's /quit and /g_new do nothing, and it is told why
    // once however much it sends.
    struct Case {
        std::vector<std::string> extra;
        const char* reason;
    };
    const Case refused[] = {
        {{"-B", "0.0.0.0"}, kNeedsAllow},
        {{"-B", "0.0.0.0", "--allow", "10.77.0.9", "--allow", "fd00::/8"}, kNotAllowed},
        {{"-B", "0.0.0.0", "--allow", "10.78.0.0/16"}, kNotAllowed},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.extra.back());
        ASSERT_TRUE(net.enterA());
        auto local = std::make_unique<e2e::ServerPeer>();
        ASSERT_TRUE(local->server.start(c.extra)) << local->server.err();
        const int port = local->server.port();
        ASSERT_TRUE(net.enterB());
        RemoteUdp remote(net.addressB());
        ASSERT_TRUE(net.leave());
        ASSERT_TRUE(remote.bound());

        const int before = groups(*local);
        ASSERT_GE(before, 1);
        remote.send(net.addressA(), port, Msg("/g_new").i(2000).i(0).i(0).bytes());
        expectRefusal(remote.receive(5s), c.reason);
        for (int i = 0; i < 20; ++i) remote.send(net.addressA(), port, Msg("/status").bytes());
        remote.send(net.addressA(), port, Msg("/quit").bytes());
        // The server reads its port in order: once loopback is answered,
        // everything the other host sent was seen to.
        EXPECT_EQ(groups(*local), before);
        EXPECT_TRUE(local->server.running());
        EXPECT_FALSE(remote.receive(200ms)) << "a second refusal within the quiet time";
        EXPECT_EQ(local->server.err().find("/quit from"), std::string::npos) << local->server.err();
        EXPECT_EQ(local->server.stop(), 0) << local->server.err();
    }

    // Allowed: an address or a network that holds the sender.
    for (const char* allow : {"10.77.0.2", "10.77.0.0/24", "::ffff:10.77.0.0/120"}) {
        SCOPED_TRACE(allow);
        ASSERT_TRUE(net.enterA());
        e2e::ServerProcess server;
        ASSERT_TRUE(server.start({"-B", "0.0.0.0", "--allow", allow})) << server.err();
        ASSERT_TRUE(net.enterB());
        RemoteUdp remote(net.addressB());
        ASSERT_TRUE(net.leave());
        remote.send(net.addressA(), server.port(), Msg("/status").bytes());
        const auto r = remote.receive(5s);
        ASSERT_TRUE(r) << server.err();
        EXPECT_EQ(osc_test::parse(*r).address, "/status.reply");
        // Whoever sweeps the server clean is named in its log.
        remote.send(net.addressA(), server.port(), Msg("/g_freeAll").i(0).bytes());
        EXPECT_TRUE(server.waitForErr("/g_freeAll 0 from 10.77.0.2:", 5s)) << server.err();
        EXPECT_EQ(server.stop(), 0) << server.err();
    }
}

TEST(SenderAccess, RefusedTcpConnectionsHearWhyAndAreClosed) {
    e2e::VethPair net;
    if (!net.error().empty()) GTEST_SKIP() << net.error();
    ASSERT_TRUE(net.enterA());
    const int tcpPort = e2e::freeTcpPort();
    e2e::ServerProcess server;
    server.launch({"--tcp", std::to_string(tcpPort), "-B", "0.0.0.0", "--allow", "10.77.0.9"});
    ASSERT_TRUE(server.waitForErr("  TCP port " + std::to_string(tcpPort) + " (max 4 connections)\n", 20s))
        << server.err();
    e2e::StreamClient local;
    ASSERT_TRUE(local.connectTcp(tcpPort));
    ASSERT_TRUE(net.enterB());
    RemoteTcp first(net.addressB(), net.addressA(), tcpPort);
    RemoteTcp second(net.addressB(), net.addressA(), tcpPort);
    ASSERT_TRUE(net.leave());
    ASSERT_TRUE(first.connected());

    // The refusal's one frame, then the end of the connection, before a
    // byte of it is read.
    const auto got = first.untilClosed(5s);
    ASSERT_TRUE(got) << "the refused connection stayed open";
    const std::vector<std::string> packets = frames(*got);
    ASSERT_EQ(packets.size(), 1u);
    expectRefusal(packets[0], kNotAllowed);
    // A second connection within the quiet time is closed without a word.
    const auto again = second.untilClosed(5s);
    ASSERT_TRUE(again) << "the second refused connection stayed open";
    EXPECT_EQ(*again, "");

    // Loopback keeps its connection and its answers.
    ASSERT_TRUE(local.send(Msg("/status").bytes()));
    EXPECT_TRUE(local.receiveAddress("/status.reply", 5s)) << server.err();
    EXPECT_EQ(server.err().find("/quit from"), std::string::npos) << server.err();
    // And a stopped server says who stopped it.
    sockaddr_in own{};
    socklen_t ownLen = sizeof own;
    ASSERT_EQ(::getsockname(local.fd(), reinterpret_cast<sockaddr*>(&own), &ownLen), 0);
    ASSERT_TRUE(local.send(Msg("/quit").bytes()));
    EXPECT_TRUE(server.waitForErr("/quit from 127.0.0.1:" + std::to_string(ntohs(own.sin_port)) + " (TCP)\n", 5s))
        << server.err();
    EXPECT_EQ(server.stop(), 0) << server.err();
}

TEST(SenderAccess, TheCuePortTakesOnlyWhatTheAllowListTakes) {
    e2e::VethPair net;
    if (!net.error().empty()) GTEST_SKIP() << net.error();
    ASSERT_TRUE(net.enterA());
    auto local = std::make_unique<e2e::ServerPeer>();
    ASSERT_TRUE(local->server.start({"-B", "0.0.0.0"})) << local->server.err();
    const int cuePort = e2e::freeUdpPort();
    e2e::UdpClient foreign;
    ASSERT_TRUE(local->ask(Msg("/osc/notify/subscribe").i(1), "/osc/notify/subscribe.reply").ok);
    local->send(Msg("/osc/cue-server/config").i(cuePort).i(0).i(1));
    ASSERT_TRUE(local->server.waitForErr(
        "[osc] cue server listening on port " + std::to_string(cuePort) + " IPv4 (all interfaces)", 5s))
        << local->server.err();
    ASSERT_TRUE(net.enterB());
    RemoteUdp remote(net.addressB());
    ASSERT_TRUE(net.leave());

    remote.send(net.addressA(), cuePort, Msg("/from/elsewhere").bytes());
    expectRefusal(remote.receive(5s), kNeedsAllow);
    // The other host's cue went nowhere: the first cue subscribers hear is
    // the loopback one sent after it.
    foreign.send(cuePort, Msg("/from/here").bytes());
    const auto cue = local->client.receiveAddress("/external-osc-cue", 5s);
    ASSERT_TRUE(cue) << local->server.err();
    EXPECT_EQ(osc_test::parse(*cue).s(2), "/from/here");
    EXPECT_EQ(local->server.stop(), 0) << local->server.err();
}

TEST(SenderAccess, TheDefaultSetUpHoldsNothingBeyondLoopback) {
    CORV_SKIP_WHEN_EMULATED(e2e::kNoDiscoveryUnderEmulation);
    e2e::VethPair net;
    if (!net.error().empty()) GTEST_SKIP() << net.error();
    // Side A has an address another host reaches: nothing may listen there.
    ASSERT_TRUE(net.enterA());
    auto local = std::make_unique<e2e::ServerPeer>();
    ASSERT_TRUE(local->server.start()) << local->server.err();
    // Outbound OSC, the cue server and Link at visibility 1 all running.
    e2e::UdpClient target;
    local->send(Msg("/osc/send").s("127.0.0.1").i(target.localPort()).b(Msg("/x").bytes()));
    ASSERT_TRUE(target.receive(5s));
    const int cuePort = e2e::freeUdpPort();
    local->send(Msg("/osc/cue-server/config").i(cuePort).i(1).i(1));
    ASSERT_TRUE(local->server.waitForErr("cue server listening on port " + std::to_string(cuePort), 5s));
    local->send(Msg("/clock/visibility").i(1));
    std::vector<std::string> open;
    const bool linkListens = e2e::eventually([&] {
        open = sockets();
        for (const std::string& s : open)
            if (s.find(":20808") != std::string::npos) return true;
        return false;
    }, 5s);
    ASSERT_TRUE(net.leave());
    ASSERT_TRUE(linkListens) << "Link opened no discovery socket";

    std::string all;
    for (const std::string& s : open) all += s + "\n";
    for (const std::string& s : open) {
        const std::string address = s.substr(s.find(' ') + 1);
        // Link's discovery socket takes the group's address on the loopback
        // device: no unicast reaches it, and no other interface's multicast.
        if (address == "224.76.78.75%lo:20808") continue;
        EXPECT_TRUE(onLoopback(address)) << s << "\n" << all;
    }
    EXPECT_EQ(local->server.stop(), 0) << local->server.err();
}

}  // namespace sender_access_test
