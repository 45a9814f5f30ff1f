#include "cv_osc.h"
#include "cv_osc_internal.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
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

struct UdpArrival {
    std::string ip;
    int32_t port;
    std::string data;
};

// Collects what the ingress threads deliver.
struct UdpInbox {
    std::mutex m;
    std::condition_variable cv;
    std::vector<UdpArrival> got;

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
    bool waitFor(size_t n) {
        std::unique_lock<std::mutex> l(m);
        return cv.wait_for(l, std::chrono::seconds(2), [&] { return got.size() >= n; });
    }
};

CvOscIngress* startOn(UdpInbox& box, uint16_t port, const std::string& host) {
    return cv_osc_ingress_start_with_src(&box, &UdpInbox::onSrc, port, host.empty() ? nullptr : u8(host),
                                         static_cast<uint32_t>(host.size()));
}

TEST(CvOscIngress, RefusesOutOfRangePortsSilently) {
    UdpInbox box;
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
    const std::string payload("/s_new\0\0,\0\0\0\xff\x00", 14);
    client.sendTo(port, payload);
    client.sendTo(port, "");
    ASSERT_TRUE(box.waitFor(2));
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
    UdpPeer squatter(AF_INET, port);
    ASSERT_TRUE(squatter.bound());
    UdpInbox box;
    testing::internal::CaptureStderr();
    CvOscIngress* in = startOn(box, port, "");
    const std::string log = testing::internal::GetCapturedStderr();
    ASSERT_NE(in, nullptr);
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
    EXPECT_EQ(got, canForce ? want : cap);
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
    const std::string embeddedNul("127.0.0.1\0x", 11);
    testing::internal::CaptureStderr();
    cv_osc_send(osc, u8(good), 9, 0, u8("a"), 1);
    cv_osc_send(osc, u8(good), 9, 65536, u8("b"), 1);
    cv_osc_send(osc, u8(good), 9, -5, u8("c"), 1);
    cv_osc_send(osc, u8(badUtf8), static_cast<uint32_t>(badUtf8.size()), server.port(), u8("d"), 1);
    cv_osc_send(osc, u8(embeddedNul), static_cast<uint32_t>(embeddedNul.size()), server.port(), u8("e"), 1);
    cv_osc_send(osc, nullptr, 0, server.port(), u8("f"), 1);
    cv_osc_send(osc, u8(good), 9, server.port(), nullptr, 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    // The only datagram is the marker sent last.
    cv_osc_send(osc, u8(good), 9, server.port(), u8("marker"), 6);
    auto got = server.receive();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->first, "marker");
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
        EXPECT_EQ(corvantine_osc::valid_utf8(u8(c.bytes), c.bytes.size()), c.valid)
            << testing::PrintToString(c.bytes);
    }
}

}  // namespace

}  // namespace cv_osc_udp_test
