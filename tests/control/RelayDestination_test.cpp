// Where a relay for another host may not go: every address and port by
// which a datagram from this host comes back to it.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <string>
#include <vector>

#include "control/RelayDestination.h"
#include "transport/HostAddresses.h"

namespace relay_destination_test {

namespace {

// One of the machine's own IPv4 addresses that is not loopback, if any.
std::string ownIpv4() {
    ifaddrs* list = nullptr;
    std::string out;
    if (getifaddrs(&list) != 0) return out;
    for (const ifaddrs* i = list; i != nullptr && out.empty(); i = i->ifa_next) {
        if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
        char text[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr, text, sizeof text);
        if (std::string(text).rfind("127.", 0) != 0) out = text;
    }
    freeifaddrs(list);
    return out;
}

}  // namespace

TEST(RelayDestination, EveryFormOfThisHostIsRefusedWithItsReason) {
    const std::string reaches = "relays for other hosts may not reach this host: ";
    struct Case {
        std::string to;
        std::string why;  // empty: the relay may go
    };
    std::vector<Case> cases = {
        {"127.0.0.1", "127.0.0.1 is a loopback address"},
        {"127.200.3.4", "127.200.3.4 is a loopback address"},
        {"::1", "::1 is a loopback address"},
        {"::ffff:127.0.0.1", "::ffff:127.0.0.1 is a loopback address"},
        {"0.0.0.0", "0.0.0.0 stands for this host"},
        {"::", ":: stands for this host"},
        {"::ffff:0.0.0.0", "::ffff:0.0.0.0 stands for this host"},
        {"224.0.0.1", "224.0.0.1 is a group address"},
        {"239.255.255.250", "239.255.255.250 is a group address"},
        {"ff02::1", "ff02::1 is a group address"},
        {"255.255.255.255", "255.255.255.255 is a broadcast address"},
        {"10.255.255.254", ""},
        {"fd77:ffff::1", ""},
        {"::ffff:10.255.255.254", ""},
    };
    for (const Case& c : cases) {
        const std::string got = relayAddressRefusal(c.to, HostAddresses::shared());
        EXPECT_EQ(got, c.why.empty() ? "" : reaches + c.why) << c.to;
    }
    EXPECT_EQ(relayAddressRefusal("localhost", HostAddresses::shared()), "the relay's destination is not an address");
}

// This host's own addresses, made up so that the rows hold on a machine
// that has none beside loopback: one of them in either form, IPv6 too, and
// an address beside them that is not one.
TEST(RelayDestination, ThisHostsOwnAddressesAreRefusedInEitherForm) {
    HostAddress own4{}, own6{};
    ASSERT_TRUE(parseHostAddress("192.0.2.7", own4));
    ASSERT_TRUE(parseHostAddress("2001:db8::7", own6));
    const HostAddresses own({own4, own6});
    const std::string mine = " is one of its addresses";
    const struct {
        std::string to;
        std::string why;
    } cases[] = {
        {"192.0.2.7", "192.0.2.7" + mine},
        {"::ffff:192.0.2.7", "::ffff:192.0.2.7" + mine},
        {"2001:db8::7", "2001:db8::7" + mine},
        {"192.0.2.8", ""},
        {"2001:db8::8", ""},
        {"::192.0.2.7", "::192.0.2.7 is an IPv4-compatible address, which a tunnel takes to 192.0.2.7"},
        {"::10.1.2.3", "::10.1.2.3 is an IPv4-compatible address, which a tunnel takes to 10.1.2.3"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(relayAddressRefusal(c.to, own), c.why.empty() ? "" : "relays for other hosts may not reach this host: " + c.why)
            << c.to;
    if (const std::string system = ownIpv4(); !system.empty()) {
        EXPECT_EQ(relayAddressRefusal(system, HostAddresses::shared()),
                  "relays for other hosts may not reach this host: " + system + mine);
    }
}

TEST(RelayDestination, ThisServersPortsAreRefusedWhateverAddressLeadsThere) {
    const std::vector<int> own = {57110, 57120, 9000};
    for (int port : own)
        EXPECT_EQ(relayPortRefusal(port, own),
                  "relays for other hosts may not reach this server's ports: " + std::to_string(port) + " is one");
    for (int port : {57111, 1, 65535}) EXPECT_EQ(relayPortRefusal(port, own), "") << port;
    EXPECT_EQ(relayPortRefusal(57110, {}), "");
}

}  // namespace relay_destination_test
