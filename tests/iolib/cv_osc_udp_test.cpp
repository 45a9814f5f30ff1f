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

namespace {

// A plain loopback socket playing the client.
class Peer {
public:
    explicit Peer(int family = AF_INET, uint16_t port = 0) : mFamily(family) {
        mFd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (family == AF_INET6) {
            int on = 1;
            ::setsockopt(mFd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
        }
        sockaddr_storage ss = loopback(port);
        mBound = ::bind(mFd, reinterpret_cast<sockaddr*>(&ss), addrLen()) == 0;
        socklen_t len = sizeof ss;
        ::getsockname(mFd, reinterpret_cast<sockaddr*>(&ss), &len);
        mPort = family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port)
                                  : ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
    }
    ~Peer() { ::close(mFd); }

    bool bound() const { return mBound; }
    uint16_t port() const { return mPort; }

    void sendTo(uint16_t port, const std::string& bytes) {
        sockaddr_storage ss = loopback(port);
        ::sendto(mFd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&ss), addrLen());
    }

    // One datagram and its source port, or nothing within the wait.
    std::optional<std::pair<std::string, uint16_t>> receive(int waitMs = 1000) {
        pollfd p{mFd, POLLIN, 0};
        if (::poll(&p, 1, waitMs) != 1) return std::nullopt;
        char buf[65536];
        sockaddr_storage from{};
        socklen_t len = sizeof from;
        const ssize_t n = ::recvfrom(mFd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n < 0) return std::nullopt;
        const uint16_t port = from.ss_family == AF_INET
                                  ? ntohs(reinterpret_cast<sockaddr_in*>(&from)->sin_port)
                                  : ntohs(reinterpret_cast<sockaddr_in6*>(&from)->sin6_port);
        return std::make_pair(std::string(buf, static_cast<size_t>(n)), port);
    }

private:
    sockaddr_storage loopback(uint16_t port) const {
        sockaddr_storage ss{};
        if (mFamily == AF_INET) {
            auto* s = reinterpret_cast<sockaddr_in*>(&ss);
            s->sin_family = AF_INET;
            s->sin_port = htons(port);
            s->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        } else {
            auto* s = reinterpret_cast<sockaddr_in6*>(&ss);
            s->sin6_family = AF_INET6;
            s->sin6_port = htons(port);
            s->sin6_addr = in6addr_loopback;
        }
        return ss;
    }
    socklen_t addrLen() const {
        return mFamily == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    }

    int mFamily;
    int mFd = -1;
    bool mBound = false;
    uint16_t mPort = 0;
};

bool ipv6Loopback() {
    Peer p(AF_INET6);
    return p.bound();
}

// A port free on both families right now.
uint16_t freePort() {
    for (int i = 0; i < 50; ++i) {
        uint16_t port;
        {
            Peer v4(AF_INET);
            port = v4.port();
        }
        Peer v4(AF_INET, port);
        if (!v4.bound()) continue;
        if (!ipv6Loopback()) return port;
        Peer v6(AF_INET6, port);
        if (v6.bound()) return port;
    }
    return 0;
}

struct Arrival {
    std::string ip;
    int32_t port;
    std::string data;
};

// Collects what the ingress threads deliver.
struct Inbox {
    std::mutex m;
    std::condition_variable cv;
    std::vector<Arrival> got;

    static void onSrc(void* ctx, const uint8_t* ip, uint32_t ipLen, int32_t port,
                      const uint8_t* data, uint32_t len) {
        auto* self = static_cast<Inbox*>(ctx);
        std::lock_guard<std::mutex> l(self->m);
        self->got.push_back({std::string(reinterpret_cast<const char*>(ip), ipLen), port,
                             std::string(reinterpret_cast<const char*>(data), len)});
        self->cv.notify_all();
    }
    static void onPlain(void* ctx, int32_t kind, const uint8_t* data, uint32_t len) {
        auto* self = static_cast<Inbox*>(ctx);
        std::lock_guard<std::mutex> l(self->m);
        self->got.push_back({"", kind, std::string(reinterpret_cast<const char*>(data), len)});
        self->cv.notify_all();
    }
    bool waitFor(size_t n) {
        std::unique_lock<std::mutex> l(m);
        return cv.wait_for(l, std::chrono::seconds(2), [&] { return got.size() >= n; });
    }
};

const uint8_t* u8(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

CvOscIngress* startOn(Inbox& box, uint16_t port, const std::string& host) {
    return cv_osc_ingress_start_with_src(&box, &Inbox::onSrc, port, host.empty() ? nullptr : u8(host),
                                         static_cast<uint32_t>(host.size()));
}

TEST(CvOscIngress, RefusesOutOfRangePortsSilently) {
    Inbox box;
    for (int32_t port : {0, -1, 65536, 70000}) {
        testing::internal::CaptureStderr();
        EXPECT_EQ(cv_osc_ingress_start_with_src(&box, &Inbox::onSrc, port, nullptr, 0), nullptr) << port;
        EXPECT_EQ(cv_osc_ingress_start(&box, &Inbox::onPlain, port, 1), nullptr) << port;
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
    Inbox box;
    CvOscIngress* in = startOn(box, port, "127.0.0.1");
    ASSERT_NE(in, nullptr);
    Peer client;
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
        Inbox box;
        CvOscIngress* in = startOn(box, port, c.host);
        ASSERT_NE(in, nullptr) << c.host;
        Peer other(c.otherFamily, port);  // the other family's port is still free
        EXPECT_TRUE(other.bound()) << c.host;
        cv_osc_ingress_stop(in);
    }
}

TEST(CvOscIngress, WithoutBindHostBothFamiliesReachTheCallback) {
    if (!ipv6Loopback()) GTEST_SKIP() << "no IPv6 loopback";
    const uint16_t port = freePort();
    ASSERT_NE(port, 0);
    Inbox box;
    CvOscIngress* in = startOn(box, port, "");
    ASSERT_NE(in, nullptr);
    Peer v4(AF_INET), v6(AF_INET6);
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
    Peer squatter(AF_INET, port);
    ASSERT_TRUE(squatter.bound());
    Inbox box;
    testing::internal::CaptureStderr();
    CvOscIngress* in = startOn(box, port, "");
    const std::string log = testing::internal::GetCapturedStderr();
    ASSERT_NE(in, nullptr);
    EXPECT_EQ(log, "[osc] ingress IPv4 bind on port " + std::to_string(port) +
                       " failed: Address already in use (os error 98)\n");
    Peer v6(AF_INET6);
    v6.sendTo(port, "hi");
    EXPECT_TRUE(box.waitFor(1));
    cv_osc_ingress_stop(in);
}

TEST(CvOscIngress, BindHostFailureIsLoggedWithHostAndPort) {
    const uint16_t port = freePort();
    ASSERT_NE(port, 0);
    Peer squatter(AF_INET, port);
    ASSERT_TRUE(squatter.bound());
    Inbox box;
    testing::internal::CaptureStderr();
    EXPECT_EQ(startOn(box, port, "127.0.0.1"), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[osc] ingress bind 127.0.0.1:" + std::to_string(port) +
                  " failed: Address already in use (os error 98)\n");
}

TEST(CvOscIngress, PlainEntryPointDeliversKindZeroOnLoopback) {
    const uint16_t port = freePort();
    ASSERT_NE(port, 0);
    Inbox box;
    CvOscIngress* in = cv_osc_ingress_start(&box, &Inbox::onPlain, port, 1);
    ASSERT_NE(in, nullptr);
    Peer client;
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
    Peer server;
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
    Peer server;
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
    Peer server(AF_INET6);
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
