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
#include <functional>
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
#include "TempDir.h"
#include "TestLane.h"

using namespace std::chrono_literals;
using osc_test::Msg;
using osc_test::Parsed;

namespace sender_access_test {

namespace {

const char* const kNeedsAllow = "commands from other hosts need --allow ADDR[/PREFIX]";
const char* const kNotAllowed = "this sender is not in --allow";

// An IPv4 or IPv6 address and port, and its length.
std::pair<sockaddr_storage, socklen_t> addressOf(const std::string& ip, int port) {
    sockaddr_storage ss{};
    auto* a4 = reinterpret_cast<sockaddr_in*>(&ss);
    auto* a6 = reinterpret_cast<sockaddr_in6*>(&ss);
    if (::inet_pton(AF_INET, ip.c_str(), &a4->sin_addr) == 1) {
        a4->sin_family = AF_INET;
        a4->sin_port = htons(uint16_t(port));
        return {ss, socklen_t(sizeof *a4)};
    }
    ::inet_pton(AF_INET6, ip.c_str(), &a6->sin6_addr);
    a6->sin6_family = AF_INET6;
    a6->sin6_port = htons(uint16_t(port));
    return {ss, socklen_t(sizeof *a6)};
}

bool readable(int fd, std::chrono::milliseconds wait) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, int(wait.count())) == 1;
}

// A TCP connection made from the side it was made in: the one frame the
// server sends, then whether it closed.
class RemoteTcp {
public:
    RemoteTcp(const std::string& ownIp, const std::string& ip, int port) {
        const auto [own, ownLen] = addressOf(ownIp, 0);
        const auto [to, toLen] = addressOf(ip, port);
        mFd = ::socket(own.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        mConnected = mFd >= 0 && ::bind(mFd, reinterpret_cast<const sockaddr*>(&own), ownLen) == 0 &&
                     ::connect(mFd, reinterpret_cast<const sockaddr*>(&to), toLen) == 0;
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

    // The packets received until one has this address (included); none
    // when it does not come within the wait.
    std::optional<std::vector<std::string>> packetsUntil(const std::string& address, std::chrono::milliseconds wait);

private:
    int mFd = -1;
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

std::optional<std::vector<std::string>> RemoteTcp::packetsUntil(const std::string& address,
                                                                std::chrono::milliseconds wait) {
    std::string got;
    const auto end = std::chrono::steady_clock::now() + wait;
    while (std::chrono::steady_clock::now() < end) {
        if (!readable(mFd, 100ms)) continue;
        char buf[2048];
        const ssize_t n = ::recv(mFd, buf, sizeof buf, 0);
        if (n <= 0) return std::nullopt;
        got.append(buf, size_t(n));
        const std::vector<std::string> packets = frames(got);
        for (const std::string& p : packets)
            if (std::string(p.c_str()) == address) return packets;
    }
    return std::nullopt;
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
        e2e::UdpSocket remote(net.addressB());
        ASSERT_TRUE(net.leave());
        ASSERT_TRUE(remote.bound());

        const int before = groups(*local);
        ASSERT_GE(before, 1);
        remote.sendTo(net.addressA(), port, Msg("/g_new").i(2000).i(0).i(0).bytes());
        expectRefusal(remote.receive(5s), c.reason);
        for (int i = 0; i < 20; ++i) remote.sendTo(net.addressA(), port, Msg("/status").bytes());
        remote.sendTo(net.addressA(), port, Msg("/quit").bytes());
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
        e2e::UdpSocket remote(net.addressB());
        ASSERT_TRUE(net.leave());
        remote.sendTo(net.addressA(), server.port(), Msg("/status").bytes());
        const auto r = remote.receive(5s);
        ASSERT_TRUE(r) << server.err();
        EXPECT_EQ(osc_test::parse(*r).address, "/status.reply");
        // Whoever sweeps the server clean is named in its log.
        remote.sendTo(net.addressA(), server.port(), Msg("/g_freeAll").i(0).bytes());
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
    e2e::UdpSocket remote(net.addressB());
    ASSERT_TRUE(net.leave());

    remote.sendTo(net.addressA(), cuePort, Msg("/from/elsewhere").bytes());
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

namespace {

// A client's standing, as the server treats it: answered at all, and
// allowed to name a file without --file-root (which only this host is).
struct Standing {
    bool answered = false;
    bool local = false;
};

Standing standingOf(e2e::UdpSocket& client, const std::string& server, int port, const std::string& file) {
    Standing st;
    if (!client.sendTo(server, port, Msg("/status").bytes())) return st;
    const auto status = client.receiveAddress("/status.reply", 3s);
    if (!status) return st;
    st.answered = true;
    client.sendTo(server, port, Msg("/b_alloc").i(1).i(16).i(1).bytes());
    if (!client.receiveAddress("/done", 3s)) return st;
    client.sendTo(server, port, Msg("/b_write").i(1).s(file).s("wav").s("int16").bytes());
    for (auto got = client.receive(3s); got; got = client.receive(3s)) {
        const Parsed p = osc_test::parse(*got);
        if (p.address == "/done" && p.s(0) == "/b_write") {
            st.local = true;
            break;
        }
        if (p.address == "/fail" && p.s(0) == "/b_write") break;
    }
    return st;
}

}  // namespace

TEST(SenderAccess, TheUnspecifiedIpv6AddressTakesBothFamilies) {
    e2e::VethPair net;
    if (!net.error().empty()) GTEST_SKIP() << net.error();
    e2e::TempDir dir("dual");
    int n = 0;
    // --allow in either form of the other host's IPv4 address.
    for (const std::string& allow : {net.addressB(), "::ffff:" + net.addressB()}) {
        SCOPED_TRACE(allow);
        ASSERT_TRUE(net.enterA());
        e2e::ServerProcess server;
        ASSERT_TRUE(server.start({"-B", "::", "--allow", allow})) << server.err();
        const int port = server.port();
        struct Client {
            std::string own, to;
            bool local;
        };
        const Client here[] = {
            {"127.0.0.1", "127.0.0.1", true},
            {"::1", "::1", true},
            {"::ffff:127.0.0.1", "::ffff:127.0.0.1", true},
        };
        for (const Client& c : here) {
            SCOPED_TRACE(c.own);
            e2e::UdpSocket client(c.own);
            ASSERT_TRUE(client.bound());
            const Standing st = standingOf(client, c.to, port, dir / ("f" + std::to_string(n++) + ".wav"));
            EXPECT_TRUE(st.answered) << server.err();
            EXPECT_TRUE(st.local) << server.err();
        }
        ASSERT_TRUE(net.enterB());
        e2e::UdpSocket remote4(net.addressB()), remote6(net.addressB6());
        ASSERT_TRUE(net.leave());
        // The allowed IPv4 host arrives as a mapped address and is answered,
        // as another host.
        const Standing st = standingOf(remote4, net.addressA(), port, dir / "remote.wav");
        EXPECT_TRUE(st.answered) << server.err();
        EXPECT_FALSE(st.local);
        // The same host over IPv6 is another address, not allowed: told why.
        remote6.sendTo(net.addressA6(), port, Msg("/status").bytes());
        expectRefusal(remote6.receive(5s), kNotAllowed);
        EXPECT_EQ(server.stop(), 0) << server.err();
    }
    // A link-local sender is answered on the link it came by.
    const std::string linkLocal = net.linkLocalB();
    ASSERT_FALSE(linkLocal.empty());
    ASSERT_TRUE(net.enterA());
    e2e::ServerProcess onLink;
    ASSERT_TRUE(onLink.start({"-B", "::", "--allow", "fe80::/10"})) << onLink.err();
    ASSERT_TRUE(net.enterB());
    e2e::UdpSocket link(linkLocal);
    ASSERT_TRUE(net.leave());
    ASSERT_TRUE(link.bound()) << linkLocal;
    // Side A's link-local address is not known here; its IPv6 one leads
    // there, and the reply must come back over the link to B's scope.
    link.sendTo(net.addressA6(), onLink.port(), Msg("/status").bytes());
    EXPECT_TRUE(link.receiveAddress("/status.reply", 5s)) << onLink.err();
    EXPECT_EQ(onLink.stop(), 0) << onLink.err();
    // A host --allow does not name is told why over IPv4 too.
    ASSERT_TRUE(net.enterA());
    e2e::ServerProcess server;
    ASSERT_TRUE(server.start({"-B", "::", "--allow", "10.77.0.9"})) << server.err();
    ASSERT_TRUE(net.enterB());
    e2e::UdpSocket remote(net.addressB());
    ASSERT_TRUE(net.leave());
    remote.sendTo(net.addressA(), server.port(), Msg("/status").bytes());
    expectRefusal(remote.receive(5s), kNotAllowed);
    EXPECT_EQ(server.stop(), 0) << server.err();
}

TEST(SenderAccess, AClientFromThisHostsOwnAddressIsThisHost) {
    e2e::VethPair net;
    if (!net.error().empty()) GTEST_SKIP() << net.error();
    e2e::TempDir dir("own");
    // Bound to one of its own addresses, with no --allow: a client on this
    // host that sends from that address is local; the other host is not.
    for (const std::string& bind : {net.addressA(), std::string("0.0.0.0")}) {
        SCOPED_TRACE(bind);
        ASSERT_TRUE(net.enterA());
        e2e::ServerProcess server;
        ASSERT_TRUE(server.start({"-B", bind})) << server.err();
        e2e::UdpSocket here(net.addressA());
        ASSERT_TRUE(net.enterB());
        e2e::UdpSocket remote(net.addressB());
        ASSERT_TRUE(net.leave());
        const Standing st = standingOf(here, net.addressA(), server.port(), dir / ("own-" + bind + ".wav"));
        EXPECT_TRUE(st.answered) << server.err();
        EXPECT_TRUE(st.local) << server.err();
        remote.sendTo(net.addressA(), server.port(), Msg("/status").bytes());
        expectRefusal(remote.receive(5s), kNeedsAllow);
        EXPECT_EQ(server.stop(), 0) << server.err();
    }

    // An address the machine gains while the server runs is its own from then on.
    ASSERT_TRUE(net.enterA());
    e2e::ServerProcess server;
    ASSERT_TRUE(server.start({"-B", "0.0.0.0"})) << server.err();
    ASSERT_TRUE(net.ipInA("addr add 10.77.5.5/32 dev lo"));
    e2e::UdpSocket gained("10.77.5.5");
    ASSERT_TRUE(net.leave());
    ASSERT_TRUE(gained.bound());
    EXPECT_TRUE(e2e::eventually([&] {
        gained.sendTo("10.77.5.5", server.port(), Msg("/status").bytes());
        return gained.receiveAddress("/status.reply", 200ms).has_value();
    }, 10s)) << server.err();
    EXPECT_TRUE(standingOf(gained, "10.77.5.5", server.port(), dir / "gained.wav").local) << server.err();
    EXPECT_EQ(server.stop(), 0) << server.err();

    // Over IPv6 another host on the link can put one of this host's
    // addresses on a datagram, but not complete a handshake from it: over
    // UDP such a sender still needs --allow, over TCP it is this host.
    ASSERT_TRUE(net.enterA());
    const int tcpPort = e2e::freeTcpPort();
    server.launch({"-B", "::", "--tcp", std::to_string(tcpPort)});
    ASSERT_TRUE(server.waitForErr("  TCP port " + std::to_string(tcpPort), 20s)) << server.err();
    RemoteTcp own6(net.addressA6(), net.addressA6(), tcpPort);
    ASSERT_TRUE(net.leave());
    ASSERT_TRUE(own6.connected());
    own6.send(Msg("/b_alloc").i(1).i(16).i(1).bytes());
    own6.send(Msg("/b_write").i(1).s(dir / "own6.wav").s("wav").s("int16").bytes());
    own6.send(Msg("/sync").i(6).bytes());
    const auto got = own6.packetsUntil("/synced", 10s);
    ASSERT_TRUE(got) << server.err();
    bool wrote = false;
    for (const std::string& f : *got) {
        const Parsed p = osc_test::parse(f);
        wrote = wrote || (p.address == "/done" && p.s(0) == "/b_write");
    }
    EXPECT_TRUE(wrote) << server.err();
    own6.send(Msg("/quit").bytes());
    EXPECT_TRUE(server.waitForErr("/quit from [fd77::1]:", 5s)) << server.err();
    server.stop();
    ASSERT_TRUE(net.enterA());
    ASSERT_TRUE(server.start({"-B", "::"})) << server.err();
    e2e::UdpSocket udp6(net.addressA6());
    ASSERT_TRUE(net.leave());
    udp6.sendTo(net.addressA6(), server.port(), Msg("/status").bytes());
    expectRefusal(udp6.receive(5s), kNeedsAllow);
    EXPECT_EQ(server.stop(), 0) << server.err();
}

TEST(SenderAccess, ARefusedSenderIsLoggedOncePerIntervalOnEveryDoor) {
    e2e::VethPair net;
    if (!net.error().empty()) GTEST_SKIP() << net.error();
    ASSERT_TRUE(net.enterA());
    auto udp = std::make_unique<e2e::ServerPeer>();
    ASSERT_TRUE(udp->server.start({"-B", "0.0.0.0", "--allow", "10.77.0.9"})) << udp->server.err();
    const int cuePort = e2e::freeUdpPort();
    udp->send(Msg("/osc/cue-server/config").i(cuePort).i(0).i(0));
    ASSERT_TRUE(udp->server.waitForErr("cue server listening on port " + std::to_string(cuePort), 5s));
    const int tcpPort = e2e::freeTcpPort();
    e2e::ServerProcess tcp;
    tcp.launch({"--tcp", std::to_string(tcpPort), "-B", "0.0.0.0", "--allow", "10.77.0.9"});
    ASSERT_TRUE(tcp.waitForErr("  TCP port " + std::to_string(tcpPort), 20s)) << tcp.err();
    ASSERT_TRUE(net.enterB());
    e2e::UdpSocket remote(net.addressB());
    const auto knockTcp = [&] {
        RemoteTcp c(net.addressB(), net.addressA(), tcpPort);
        (void)c.untilClosed(5s);
    };
    struct Door {
        const char* name;
        std::function<void()> knock;
        std::function<std::string()> log;
    };
    Door doors[] = {
        {"UDP", [&] { remote.sendTo(net.addressA(), udp->server.port(), Msg("/status").bytes()); },
         [&] { return udp->server.err(); }},
        {"cue port", [&] { remote.sendTo(net.addressA(), cuePort, Msg("/cue").bytes()); },
         [&] { return udp->server.err(); }},
        {"TCP", knockTcp, [&] { return tcp.err(); }},
    };
    const auto lines = [](const std::string& log, const std::string& head) {
        std::vector<std::string> out;
        std::istringstream in(log);
        for (std::string l; std::getline(in, l);)
            if (l.rfind(head, 0) == 0) out.push_back(l);
        return out;
    };
    // A flood from one address: one line names it.
    for (Door& d : doors)
        for (int i = 0; i < (std::string(d.name) == "TCP" ? 20 : 200); ++i) d.knock();
    for (Door& d : doors) {
        SCOPED_TRACE(d.name);
        const std::string head = "[osc] refused 10.77.0.2 (" + std::string(d.name) + "): not in --allow";
        // The server has seen the flood once a loopback client is answered
        // after it; the TCP knocks each waited for their close.
        if (std::string(d.name) != "TCP") {
            ASSERT_TRUE(udp->ask(Msg("/sync").i(1), "/synced").ok);
        }
        EXPECT_EQ(lines(d.log(), head), std::vector<std::string>{head}) << d.log();
    }
    // Once the interval is over, the next refusal names it again with the
    // count of those held back.
    for (Door& d : doors) {
        SCOPED_TRACE(d.name);
        const std::string head = "[osc] refused 10.77.0.2 (" + std::string(d.name) + "): not in --allow";
        ASSERT_TRUE(e2e::eventually([&] {
            d.knock();
            return lines(d.log(), head).size() >= 2;
        }, 20s)) << d.log();
        const std::vector<std::string> got = lines(d.log(), head);
        ASSERT_EQ(got.size(), 2u) << d.log();
        unsigned long held = 0;
        ASSERT_EQ(std::sscanf(got[1].c_str() + head.size(), "; %lu more refused since the last line", &held), 1)
            << got[1];
        EXPECT_GE(held, std::string(d.name) == "TCP" ? 19u : 199u) << got[1];
    }
    ASSERT_TRUE(net.leave());
    EXPECT_EQ(udp->server.stop(), 0) << udp->server.err();
    EXPECT_EQ(tcp.stop(), 0) << tcp.err();
}

// An allowed address is only what a datagram claims: the server sends a
// sender off this host at most a few times the bytes it sent until the
// sender shows it receives there (a "/sync" with the number a held reply's
// "/fail" carries), so that a spoofed "/b_getn" aims no 64 KB reply at the
// address's owner. The other host here never proves itself for the first
// part, as a spoofer cannot; then it does and reads the buffer over UDP,
// and over TCP a connection is proof enough. Loopback is never held back.
TEST(SenderAccess, AnAllowedSenderDrawsAFewTimesItsBytesUntilItShowsItReceives) {
    e2e::VethPair net;
    if (!net.error().empty()) GTEST_SKIP() << net.error();
    for (const char* bind : {"0.0.0.0", "::"}) {
        SCOPED_TRACE(bind);
        ASSERT_TRUE(net.enterA());
        auto local = std::make_unique<e2e::ServerPeer>();
        ASSERT_TRUE(local->server.start({"-B", bind, "--allow", net.addressB()})) << local->server.err();
        const int port = local->server.port();
        ASSERT_TRUE(net.enterB());
        e2e::UdpSocket remote(net.addressB());
        ASSERT_TRUE(net.leave());
        ASSERT_TRUE(remote.bound());
        ASSERT_TRUE(local->ask(Msg("/b_alloc").i(0).i(16000), "/done").ok);

        const std::string getn = Msg("/b_getn").i(0).i(0).i(16000).bytes();
        constexpr int kAsks = 200;
        for (int n = 0; n < kAsks; ++n) ASSERT_TRUE(remote.sendTo(net.addressA(), port, getn));
        const uint64_t sent = uint64_t(kAsks) * (getn.size() + 28);
        // The server reads its port in order: once loopback is answered,
        // every ask was handled and its answers sent.
        ASSERT_TRUE(local->ask(Msg("/sync").i(1), "/synced").ok);
        uint64_t drawn = 0;
        std::optional<int32_t> proof;
        for (auto got = remote.receive(500ms); got; got = remote.receive(500ms)) {
            drawn += got->size() + 28;
            // The held replies' notices, and a part of a read once the
            // credit of many asks covers it.
            const Parsed p = osc_test::parse(*got);
            if (p.address == "/fail" && p.tags == ",ssi") {
                EXPECT_EQ(p.s(0), "/b_setn");
                proof = p.i(2);
            }
        }
        const double ratio = double(drawn) / double(sent);
        RecordProperty(std::string("drawn_per_byte_sent_") + (bind[0] == ':' ? "v6" : "v4"), std::to_string(ratio));
        EXPECT_LE(ratio, 3.0);
        ASSERT_TRUE(proof) << "no held reply said why";

        // The values of a read, in the runs of every reply before "/synced".
        const auto valuesRead = [&](const std::function<std::optional<std::string>()>& next) {
            int values = 0;
            for (auto got = next(); got; got = next()) {
                const Parsed p = osc_test::parse(*got);
                if (p.address == "/synced") return values;
                if (p.address == "/b_setn") values += p.i(2);
            }
            return -1;
        };
        // Loopback reads the buffer whole without a word.
        local->client.send(port, getn);
        local->client.send(port, Msg("/sync").i(2).bytes());
        EXPECT_EQ(valuesRead([&] { return local->client.receive(5s); }), 16000);

        // Shown to receive: the sender reads it over UDP.
        ASSERT_TRUE(remote.sendTo(net.addressA(), port, Msg("/sync").i(*proof).bytes()));
        ASSERT_TRUE(remote.receiveAddress("/synced", 5s));
        ASSERT_TRUE(remote.sendTo(net.addressA(), port, getn));
        ASSERT_TRUE(remote.sendTo(net.addressA(), port, Msg("/sync").i(3).bytes()));
        EXPECT_EQ(valuesRead([&] { return remote.receive(5s); }), 16000) << local->server.err();
        EXPECT_EQ(local->server.stop(), 0) << local->server.err();
    }

    // Over TCP the handshake showed it: the buffer comes at once.
    ASSERT_TRUE(net.enterA());
    const int tcpPort = e2e::freeTcpPort();
    e2e::ServerProcess server;
    server.launch({"--tcp", std::to_string(tcpPort), "-B", "0.0.0.0", "--allow", net.addressB()});
    ASSERT_TRUE(server.waitForErr("  TCP port " + std::to_string(tcpPort), 20s)) << server.err();
    e2e::StreamClient local;
    ASSERT_TRUE(local.connectTcp(tcpPort));
    ASSERT_TRUE(net.enterB());
    RemoteTcp remote(net.addressB(), net.addressA(), tcpPort);
    ASSERT_TRUE(net.leave());
    ASSERT_TRUE(remote.connected());
    ASSERT_TRUE(local.send(Msg("/b_alloc").i(0).i(16000).bytes()));
    ASSERT_TRUE(local.receiveAddress("/done", 5s));
    remote.send(Msg("/b_getn").i(0).i(0).i(16000).bytes());
    remote.send(Msg("/sync").i(4).bytes());
    const auto got = remote.packetsUntil("/synced", 10s);
    ASSERT_TRUE(got) << server.err();
    int values = 0;
    for (const std::string& packet : *got)
        if (osc_test::parse(packet).address == "/b_setn") values += osc_test::parse(packet).i(2);
    EXPECT_EQ(values, 16000);
    EXPECT_EQ(server.stop(), 0) << server.err();
}

}  // namespace sender_access_test
