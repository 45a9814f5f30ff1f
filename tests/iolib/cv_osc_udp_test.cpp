/*
 * Checks the OSC datagram code over real loopback sockets: receiving and replying through an
 * ingress handle, one-way sending through a CvOsc handle, and the receive-buffer and UTF-8
 * helpers. Callbacks arrive on other threads, so they append to a UdpInbox under its mutex while
 * the test blocks in waitFor. The usual order is to take a free port, start the ingress, send,
 * wait, stop, and then read the inbox without locking. Cases that need IPv6 or raw sockets are
 * skipped on hosts without them.
 */
#include "cv_osc.h"
#include "cv_osc_internal.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <cstdio>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "BytesHelpers.h"
#include "IoUdpPeer.h"

namespace cv_osc_udp_test {

namespace {

using bytes_test::u8;

using io_test::UdpPeer;
using io_test::freePort;
using io_test::ipv6Loopback;

// One callback's worth of data. With onPlain there is no sender, so ip stays empty and port
// carries the kind instead.
struct UdpArrival {
    std::string ip;
    int32_t port;
    std::string data;
};

// Collects what the ingress threads deliver.
struct UdpInbox {
    // Guards got while an ingress is running. The ingress holds a bare pointer to the box, so the
    // box has to outlive it.
    std::mutex m;
    std::condition_variable cv;
    std::vector<UdpArrival> got;

    // Both the address and the data come as pointer plus length, so the strings are built from the
    // lengths and zero bytes inside the data survive. Copying here means the test never looks at
    // the caller's buffers after the callback has returned.
    static void onSrc(void* ctx, const uint8_t* ip, uint32_t ipLen, int32_t port,
                      const uint8_t* data, uint32_t len) {
        auto* self = static_cast<UdpInbox*>(ctx);
        std::lock_guard<std::mutex> l(self->m);
        self->got.push_back({std::string(reinterpret_cast<const char*>(ip), ipLen), port,
                             std::string(reinterpret_cast<const char*>(data), len)});
        self->cv.notify_all();
    }
    static void onPlain(void* ctx, int32_t kind, const uint8_t* data, uint32_t len) {
        auto* self = static_cast<UdpInbox*>(ctx);
        std::lock_guard<std::mutex> l(self->m);
        self->got.push_back({"", kind, std::string(reinterpret_cast<const char*>(data), len)});
        self->cv.notify_all();
    }
    // Waits for a total of at least n arrivals since the box was made, not for n new ones: after
    // waitFor(1), the next datagram is awaited with waitFor(2). The predicate is tested before
    // sleeping, so an arrival that came earlier is not missed. Gives false after two seconds.
    bool waitFor(size_t n) {
        std::unique_lock<std::mutex> l(m);
        return cv.wait_for(l, std::chrono::seconds(2), [&] { return got.size() >= n; });
    }
};

// An empty host is passed as a null pointer with length 0, which is how the tests ask for no bind
// host. The caller must stop the handle it gets, and gets null when nothing could be bound.
CvOscIngress* startOn(UdpInbox& box, uint16_t port, const std::string& host) {
    return cv_osc_ingress_start_with_src(&box, &UdpInbox::onSrc, port, host.empty() ? nullptr : u8(host),
                                         static_cast<uint32_t>(host.size()));
}

TEST(CvOscIngress, RefusesOutOfRangePortsSilently) {
    UdpInbox box;
    // Both edges of the 16-bit range. Cut down to 16 bits, 70000 would become the usable port
    // 4464, so the check has to happen on the full int32_t.
    for (int32_t port : {0, -1, 65536, 70000}) {
        testing::internal::CaptureStderr();
        EXPECT_EQ(cv_osc_ingress_start_with_src(&box, &UdpInbox::onSrc, port, nullptr, 0), nullptr) << port;
        EXPECT_EQ(cv_osc_ingress_start(&box, &UdpInbox::onPlain, port, 1), nullptr) << port;
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << port;
    }
    // Every entry point accepts a null handle.
    cv_osc_ingress_stop(nullptr);
    cv_osc_destroy(nullptr);
    cv_osc_send(nullptr, u8("127.0.0.1"), 9, 9000, u8("x"), 1);
}

TEST(CvOscIngress, DeliversSenderAddressAndExactBytesIncludingEmptyDatagrams) {
    const uint16_t port = freePort();
    ASSERT_NE(port, 0);
    UdpInbox box;
    CvOscIngress* in = startOn(box, port, "127.0.0.1");
    ASSERT_NE(in, nullptr);
    UdpPeer client;
    // The length is given because the payload holds zero bytes: 6 for the text, 2 zeros, the
    // comma, 3 zeros, 0xff and a last zero make 14. Without it the string would end after
    // "/s_new".
    const std::string payload("/s_new\0\0,\0\0\0\xff\x00", 14);
    client.sendTo(port, payload);
    client.sendTo(port, "");
    ASSERT_TRUE(box.waitFor(2));
    // From here got is read without the mutex, so the callbacks must be over once stop returns.
    cv_osc_ingress_stop(in);
    EXPECT_EQ(box.got[0].ip, "127.0.0.1");
    EXPECT_EQ(box.got[0].port, client.port());
    EXPECT_EQ(box.got[0].data, payload);
    EXPECT_EQ(box.got[1].data, "");
}

TEST(CvOscIngress, BindHostOpensOnlyItsOwnFamily) {
    if (!ipv6Loopback()) GTEST_SKIP() << "no IPv6 loopback";
    struct Case {
        std::string host;
        int otherFamily;
    };
    for (const Case& c : {Case{"127.0.0.1", AF_INET6}, Case{"::1", AF_INET}}) {
        const uint16_t port = freePort();
        ASSERT_NE(port, 0);
        UdpInbox box;
        CvOscIngress* in = startOn(box, port, c.host);
        ASSERT_NE(in, nullptr) << c.host;
        // Binding the same port number in the other family works only if the ingress left that
        // family alone; an ingress that opened both would make this fail.
        UdpPeer other(c.otherFamily, port);  // the other family's port is still free
        EXPECT_TRUE(other.bound()) << c.host;
        cv_osc_ingress_stop(in);
    }
}

TEST(CvOscIngress, WithoutBindHostBothFamiliesReachTheCallback) {
    if (!ipv6Loopback()) GTEST_SKIP() << "no IPv6 loopback";
    const uint16_t port = freePort();
    ASSERT_NE(port, 0);
    UdpInbox box;
    CvOscIngress* in = startOn(box, port, "");
    ASSERT_NE(in, nullptr);
    UdpPeer v4(AF_INET), v6(AF_INET6);
    v4.sendTo(port, "four");
    // Waiting between the two sends fixes the order, so got[0] is the IPv4 datagram and got[1] the
    // IPv6 one even if the families are received independently.
    ASSERT_TRUE(box.waitFor(1));
    v6.sendTo(port, "six");
    ASSERT_TRUE(box.waitFor(2));
    cv_osc_ingress_stop(in);
    EXPECT_EQ(box.got[0].ip, "127.0.0.1");
    EXPECT_EQ(box.got[0].port, v4.port());
    EXPECT_EQ(box.got[1].ip, "::1");
    EXPECT_EQ(box.got[1].port, v6.port());
    EXPECT_EQ(box.got[1].data, "six");
}

TEST(CvOscIngress, PortTakenOnIpv4StillStartsOnIpv6AndLogsTheFailure) {
    if (!ipv6Loopback()) GTEST_SKIP() << "no IPv6 loopback";
    const uint16_t port = freePort();
    ASSERT_NE(port, 0);
    // Holds the IPv4 port for the whole test, so only the IPv6 half of the ingress can bind.
    UdpPeer squatter(AF_INET, port);
    ASSERT_TRUE(squatter.bound());
    UdpInbox box;
    testing::internal::CaptureStderr();
    CvOscIngress* in = startOn(box, port, "");
    const std::string log = testing::internal::GetCapturedStderr();
    ASSERT_NE(in, nullptr);
    // The whole output is compared, so a second line, such as one about IPv6, would fail the test
    // too. 98 is Linux's number for EADDRINUSE.
    EXPECT_EQ(log, "[osc] ingress IPv4 bind on port " + std::to_string(port) +
                       " failed: Address already in use (os error 98)\n");
    UdpPeer v6(AF_INET6);
    v6.sendTo(port, "hi");
    EXPECT_TRUE(box.waitFor(1));
    cv_osc_ingress_stop(in);
}

TEST(CvOscIngress, BindHostFailureIsLoggedWithHostAndPort) {
    const uint16_t port = freePort();
    ASSERT_NE(port, 0);
    UdpPeer squatter(AF_INET, port);
    ASSERT_TRUE(squatter.bound());
    UdpInbox box;
    testing::internal::CaptureStderr();
    // A named host leaves no second family to fall back on, so the failed bind means no handle at
    // all, and the message names the host rather than a family.
    EXPECT_EQ(startOn(box, port, "127.0.0.1"), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[osc] ingress bind 127.0.0.1:" + std::to_string(port) +
                  " failed: Address already in use (os error 98)\n");
}

TEST(CvOscIngress, PlainEntryPointDeliversKindZeroOnLoopback) {
    const uint16_t port = freePort();
    ASSERT_NE(port, 0);
    UdpInbox box;
    CvOscIngress* in = cv_osc_ingress_start(&box, &UdpInbox::onPlain, port, 1);
    ASSERT_NE(in, nullptr);
    UdpPeer client;
    client.sendTo(port, "abc");
    ASSERT_TRUE(box.waitFor(1));
    cv_osc_ingress_stop(in);
    EXPECT_EQ(box.got[0].port, 0);  // the kind
    EXPECT_EQ(box.got[0].data, "abc");
}

// A UDP socket connected to one address and port, as many OSC libraries
// make: the system hands it datagrams from that address and port alone.
class ConnectedPeer {
public:
    ConnectedPeer(const std::string& to, uint16_t port) {
        sockaddr_storage ss{};
        socklen_t len = 0;
        auto* a4 = reinterpret_cast<sockaddr_in*>(&ss);
        auto* a6 = reinterpret_cast<sockaddr_in6*>(&ss);
        if (inet_pton(AF_INET, to.c_str(), &a4->sin_addr) == 1) {
            a4->sin_family = AF_INET;
            a4->sin_port = htons(port);
            len = sizeof *a4;
        } else if (inet_pton(AF_INET6, to.c_str(), &a6->sin6_addr) == 1) {
            a6->sin6_family = AF_INET6;
            a6->sin6_port = htons(port);
            len = sizeof *a6;
        }
        mFd = socket(ss.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        // For UDP, connect sends nothing; it only fixes the peer address and the filter on what is
        // received.
        mConnected = len != 0 && mFd >= 0 && connect(mFd, reinterpret_cast<sockaddr*>(&ss), len) == 0;
    }
    ~ConnectedPeer() { close(mFd); }
    bool connected() const { return mConnected; }
    void send(const std::string& bytes) { (void)::send(mFd, bytes.data(), bytes.size(), 0); }
    // No value means a timeout or a socket error; an empty datagram comes back as an empty string,
    // so the two can be told apart.
    std::optional<std::string> receive(int waitMs = 2000) {
        pollfd p{mFd, POLLIN, 0};
        if (poll(&p, 1, waitMs) != 1) return std::nullopt;
        char buf[2048];
        const ssize_t n = recv(mFd, buf, sizeof buf, 0);
        if (n < 0) return std::nullopt;
        return std::string(buf, size_t(n));
    }

private:
    int mFd = -1;
    bool mConnected = false;
};

TEST(CvOscIngress, RepliesLeaveFromThePortAndTheAddressTheClientSentTo) {
    if (!ipv6Loopback()) GTEST_SKIP() << "no IPv6 loopback";
    struct Case {
        std::string bindHost;
        std::string sendTo;
        std::string seenAs;  // the sender address the callback reports
    };
    const Case cases[] = {
        {"127.0.0.1", "127.0.0.1", "127.0.0.1"},
        // On the wildcard address the reply must leave from the address the
        // client chose, not from the one the system would pick (127.0.0.1).
        {"0.0.0.0", "127.0.0.2", "127.0.0.1"},
        {"", "127.0.0.3", "127.0.0.1"},
        {"", "::1", "::1"},
        {"::1", "::1", "::1"},
        // "::" takes both families; IPv4 senders come in their mapped form.
        {"::", "127.0.0.1", "::ffff:127.0.0.1"},
        {"::", "127.0.0.2", "::ffff:127.0.0.1"},
        {"::", "::ffff:127.0.0.1", "::ffff:127.0.0.1"},
        {"::", "::1", "::1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("-B '" + c.bindHost + "', client to " + c.sendTo);
        const uint16_t port = freePort();
        ASSERT_NE(port, 0);
        UdpInbox box;
        CvOscIngress* in = startOn(box, port, c.bindHost);
        ASSERT_NE(in, nullptr);
        ConnectedPeer client(c.sendTo, port);
        ASSERT_TRUE(client.connected());
        client.send("ping");
        ASSERT_TRUE(box.waitFor(1));
        EXPECT_EQ(box.got[0].ip, c.seenAs);
        const std::string ip = box.got[0].ip;
        cv_osc_ingress_send(in, u8(ip), uint32_t(ip.size()), box.got[0].port, u8("pong"), 4);
        EXPECT_EQ(client.receive(), "pong");
        // The receiving ends; the port still answers, as the last notices of
        // a server that stops must go out.
        cv_osc_ingress_stop_receiving(in);
        cv_osc_ingress_send(in, u8(ip), uint32_t(ip.size()), box.got[0].port, u8("last"), 4);
        EXPECT_EQ(client.receive(), "last");
        cv_osc_ingress_stop(in);
    }
}

TEST(CvOscIngress, ARefusedReplyIsReportedAndThePortGoesOnReceiving) {
    const uint16_t port = freePort();
    ASSERT_NE(port, 0);
    UdpInbox box;
    CvOscIngress* in = startOn(box, port, "127.0.0.1");
    ASSERT_NE(in, nullptr);
    uint16_t gone = 0;
    {
        // The peer lives only in this block, so that its port has no socket behind it when the
        // datagram is sent there.
        UdpPeer leaving;
        gone = leaving.port();
    }
    cv_osc_ingress_send(in, u8("127.0.0.1"), 9, gone, u8("x"), 1);
    // The system's report of the refusal comes back on the command socket,
    // whose receiving thread must not end for it.
    std::vector<int32_t> refused;
    // Appends without a lock, so it counts on being called on this thread, from within
    // cv_osc_ingress_take_refused.
    const auto note = [](void* ctx, const uint8_t*, uint32_t, int32_t p) {
        static_cast<std::vector<int32_t>*>(ctx)->push_back(p);
    };
    // The refusal arrives some time after the send, so it is polled for up to 200 times with 5 ms
    // pauses, about one second.
    for (int i = 0; i < 200 && refused.empty(); ++i) {
        cv_osc_ingress_take_refused(in, note, &refused);
        if (refused.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Exactly one entry: the same refusal reported twice would fail here.
    EXPECT_EQ(refused, std::vector<int32_t>{gone});
    UdpPeer client;
    client.sendTo(port, "still here");
    ASSERT_TRUE(box.waitFor(1));
    EXPECT_EQ(box.got[0].data, "still here");
    cv_osc_ingress_stop(in);
}

// An IPv6 datagram whose source is an IPv4-mapped address (as no host sends
// one) from a raw socket: on a socket that takes IPv4 in its mapped form it
// would pass for 127.0.0.1.
bool sendForgedMapped(uint16_t port, const std::string& payload) {
    // With IPPROTO_RAW the caller supplies the IPv6 header itself, which is what lets the source
    // address be chosen freely. Opening it needs a privilege, and false tells the test to skip.
    const int fd = socket(AF_INET6, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW);
    if (fd < 0) return false;
    in6_addr src{}, dst = in6addr_loopback;
    inet_pton(AF_INET6, "::ffff:127.0.0.1", &src);
    // Room for the UDP header. Its checksum bytes must still be zero while the sum is taken.
    std::string udp(8, '\0');
    udp += payload;
    const uint16_t udpLen = uint16_t(udp.size());
    udp[0] = char(0x13), udp[1] = char(0x88);  // source port 5000
    udp[2] = char(port >> 8), udp[3] = char(port & 0xff);
    udp[4] = char(udpLen >> 8), udp[5] = char(udpLen & 0xff);
    uint32_t sum = 0;
    // Adds big-endian 16-bit words; an odd last byte counts as the high half of a word padded with
    // zero.
    auto add = [&](const uint8_t* p, size_t n) {
        for (size_t i = 0; i + 1 < n; i += 2) sum += uint32_t(p[i] << 8 | p[i + 1]);
        if (n % 2) sum += uint32_t(p[n - 1] << 8);
    };
    add(src.s6_addr, 16);
    add(dst.s6_addr, 16);
    // The rest of the IPv6 pseudo-header after the two addresses: a 32-bit length, three zero
    // bytes and protocol 17, UDP. UDP over IPv6 requires a checksum, so a wrong one would get the
    // datagram discarded before the ingress saw it.
    const uint8_t pseudo[8] = {0, 0, uint8_t(udpLen >> 8), uint8_t(udpLen), 0, 0, 0, 17};
    add(pseudo, 8);
    add(reinterpret_cast<const uint8_t*>(udp.data()), udp.size());
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    // The carries were folded back in until the sum fitted 16 bits: 0x2fffe becomes 0x10000, then
    // 1, whose complement is 0xfffe.
    const uint16_t check = uint16_t(~sum);
    udp[6] = char(check >> 8), udp[7] = char(check & 0xff);
    std::string packet(40, '\0');
    // IP version 6 in the upper four bits.
    packet[0] = 0x60;
    // The payload length covers the UDP header and data, not these 40 bytes.
    packet[4] = char(udpLen >> 8), packet[5] = char(udpLen & 0xff);
    // Next header 17 is UDP; 64 is the hop limit.
    packet[6] = 17, packet[7] = 64;
    std::memcpy(&packet[8], src.s6_addr, 16);
    std::memcpy(&packet[24], dst.s6_addr, 16);
    packet += udp;
    // The port stays zero here, as the target port is already in the UDP header.
    sockaddr_in6 to{};
    to.sin6_family = AF_INET6;
    to.sin6_addr = dst;
    const bool sent = sendto(fd, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) ==
                      ssize_t(packet.size());
    close(fd);
    return sent;
}

TEST(CvOscIngress, AnIpv6DatagramFromAMappedAddressIsForgedAndDropped) {
    if (!ipv6Loopback()) GTEST_SKIP() << "no IPv6 loopback";
    for (const std::string host : {"::", "", "::1"}) {
        SCOPED_TRACE("-B '" + host + "'");
        const uint16_t port = freePort();
        ASSERT_NE(port, 0);
        UdpInbox box;
        // Captured from before the start until after the stop, so that a message written by a
        // receiving thread is in the log when it is read.
        testing::internal::CaptureStderr();
        CvOscIngress* in = startOn(box, port, host);
        ASSERT_NE(in, nullptr);
        if (!sendForgedMapped(port, "forged")) {
            // GTEST_SKIP returns from the test, so the ingress has to be stopped and the capture
            // closed first.
            cv_osc_ingress_stop(in);
            (void)testing::internal::GetCapturedStderr();
            GTEST_SKIP() << "no raw sockets here (CAP_NET_RAW)";
        }
        // A real IPv6 datagram after it: once it is in, the forged one was seen to.
        UdpPeer v6(AF_INET6);
        v6.sendTo(port, "real");
        ASSERT_TRUE(box.waitFor(1));
        cv_osc_ingress_stop(in);
        const std::string log = testing::internal::GetCapturedStderr();
        // One arrival in total shows that the forged datagram never reached the callback.
        ASSERT_EQ(box.got.size(), 1u);
        EXPECT_EQ(box.got[0].data, "real");
        EXPECT_NE(log.find("[osc] dropped a datagram that came as IPv6 from the IPv4-mapped address ::ffff:127.0.0.1"),
                  std::string::npos)
            << log;
    }
}

void noCue(void*, int32_t, const uint8_t*, uint32_t) {}

TEST(CvOscIngress, ReceiveBuffersGrowPastTheSystemCapOnlyWithThePrivilegeToForceIt) {
    int cap = 0;
    {
        FILE* f = std::fopen("/proc/sys/net/core/rmem_max", "r");
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(std::fscanf(f, "%d", &cap), 1);
        std::fclose(f);
    }
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    // 4 MiB above the system limit, so a plain request cannot be met in full: with a cap of
    // 212992, want is 4407296.
    const int want = cap + (4 << 20);
    const int got = corvantine_osc::grow_receive_buffer(fd, want);
    // Forcing needs CAP_NET_ADMIN (bit 12 of the effective set).
    bool canForce = false;
    {
        FILE* f = std::fopen("/proc/self/status", "r");
        ASSERT_NE(f, nullptr);
        char line[256];
        unsigned long long eff = 0;
        while (std::fgets(line, sizeof line, f))
            if (std::sscanf(line, "CapEff: %llx", &eff) == 1) canForce = (eff >> 12) & 1;
        std::fclose(f);
    }
    // The result is compared with the requested sizes, so it must not be the doubled figure that
    // Linux reports for SO_RCVBUF.
    EXPECT_EQ(got, canForce ? want : cap);
    // Same socket, already grown: a smaller request is answered with its own size, not the earlier
    // one.
    EXPECT_EQ(corvantine_osc::grow_receive_buffer(fd, 65536), 65536);
    ::close(fd);
}

TEST(CvOscSend, SendsOneDatagramFromAnEphemeralPort) {
    CvOsc* osc = cv_osc_create(nullptr, noCue);
    ASSERT_NE(osc, nullptr);
    UdpPeer server;
    const std::string host = "127.0.0.1";
    cv_osc_send(osc, u8(host), 9, server.port(), u8("reply"), 5);
    auto got = server.receive();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->first, "reply");
    // No local port was ever given, so the system must have chosen one.
    EXPECT_NE(got->second, 0);
    // Zero bytes still make a datagram.
    cv_osc_send(osc, u8(host), 9, server.port(), u8(""), 0);
    got = server.receive();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->first, "");
    cv_osc_destroy(osc);
}

TEST(CvOscSend, BadPortsAndHostTextsSendNothing) {
    CvOsc* osc = cv_osc_create(nullptr, noCue);
    UdpPeer server;
    const std::string good = "127.0.0.1";
    const std::string badUtf8 = "127.0.0.1\xc0";
    // 11 bytes: the address, a zero and an x. Code that stopped at the zero would see a good
    // address and send.
    const std::string embeddedNul("127.0.0.1\0x", 11);
    testing::internal::CaptureStderr();
    cv_osc_send(osc, u8(good), 9, 0, u8("a"), 1);
    cv_osc_send(osc, u8(good), 9, 65536, u8("b"), 1);
    cv_osc_send(osc, u8(good), 9, -5, u8("c"), 1);
    cv_osc_send(osc, u8(badUtf8), static_cast<uint32_t>(badUtf8.size()), server.port(), u8("d"), 1);
    cv_osc_send(osc, u8(embeddedNul), static_cast<uint32_t>(embeddedNul.size()), server.port(), u8("e"), 1);
    cv_osc_send(osc, nullptr, 0, server.port(), u8("f"), 1);
    // Null data sends nothing even with length 0, unlike the empty but non-null payload that makes
    // a datagram in the test before.
    cv_osc_send(osc, u8(good), 9, server.port(), nullptr, 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    // The only datagram is the marker sent last.
    cv_osc_send(osc, u8(good), 9, server.port(), u8("marker"), 6);
    // Each refused call carries its own letter, so if one did get out, the failure here shows
    // which.
    auto got = server.receive();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->first, "marker");
    // A short wait, since a passing run sits through all of it.
    EXPECT_FALSE(server.receive(100));
    cv_osc_destroy(osc);
}

TEST(CvOscSend, ReachesIpv6Loopback) {
    if (!ipv6Loopback()) GTEST_SKIP() << "no IPv6 loopback";
    CvOsc* osc = cv_osc_create(nullptr, noCue);
    UdpPeer server(AF_INET6);
    cv_osc_send(osc, u8("::1"), 3, server.port(), u8("v6"), 2);
    auto got = server.receive();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->first, "v6");
    cv_osc_destroy(osc);
}

TEST(CvOscUtf8, StrictValidation) {
    struct Case {
        std::string bytes;
        bool valid;
    };
    // Several rejected rows have well-formed lead and continuation bits, so ranges must be checked
    // too: c0 af and e0 80 af both work out to 0x2f, ed a0 80 to U+D800 and f4 90 80 80 to
    // U+110000.
    const Case cases[] = {
        {"", true},
        {"plain ascii", true},
        {"\xc3\xa4rger", true},          // two-byte form
        {"\xf0\x9f\x8e\xb9", true},      // four-byte form
        {"\xc0\xaf", false},             // overlong '/'
        {"\xe0\x80\xaf", false},         // overlong three-byte
        {"\xed\xa0\x80", false},         // surrogate
        {"\xf4\x90\x80\x80", false},     // above U+10FFFF
        {"\xe2\x82", false},             // truncated at the end
        {"\x80", false},                 // stray continuation
        {"\xc3\x28", false},             // bad continuation
    };
    for (const Case& c : cases) {
        // The length marks the end, so for e2 82 the validator must stop at two bytes and not look
        // for the third.
        EXPECT_EQ(corvantine_osc::valid_utf8(u8(c.bytes), c.bytes.size()), c.valid)
            << testing::PrintToString(c.bytes);
    }
}

}  // namespace

}  // namespace cv_osc_udp_test
