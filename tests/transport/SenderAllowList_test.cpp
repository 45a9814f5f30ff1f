// The sender allow-list: what --allow parses to, which addresses it takes,
// and how often a refused sender is told.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <array>
#include <string>
#include <vector>

#include "OscTestCodec.h"
#include "transport/SenderAllowList.h"

namespace sender_allow_list_test {

namespace {

std::vector<SenderNetwork> networks(const std::vector<std::string>& texts) {
    std::vector<SenderNetwork> out;
    for (const std::string& t : texts) {
        SenderNetwork n;
        EXPECT_EQ(parseSenderNetwork(t, n), "") << t;
        out.push_back(n);
    }
    return out;
}

}  // namespace

// What --allow takes, as the network it keeps (an IPv4 one in its mapped
// form), and what it refuses with why. A refusal leaves the network as it
// was: a text taken as some network by accident (an empty prefix read as
// /0) would let every host in.
TEST(SenderAllowList, ParsesANetworkOrSaysWhatIsWrongWithIt) {
    const std::string kNoAddress = "not an IPv4 or IPv6 address (ADDR or ADDR/PREFIX)";
    const std::string kNoPrefix = "the prefix is not a number of bits";
    struct Case {
        const char* text;
        std::string refusal;
        const char* address;  // inet_pton's IPv6 form of what is kept
        int prefix;
    };
    const Case cases[] = {
        {"10.1.2.3", "", "::ffff:10.1.2.3", 128},
        {"10.1.2.0/24", "", "::ffff:10.1.2.0", 120},
        {"0.0.0.0/0", "", "::ffff:0.0.0.0", 96},
        {"10.0.0.0/32", "", "::ffff:10.0.0.0", 128},
        {"fd00::/8", "", "fd00::", 8},
        {"::/0", "", "::", 0},
        {"::1/128", "", "::1", 128},
        {"::ffff:10.0.0.0/104", "", "::ffff:10.0.0.0", 104},
        {"10.0.0.0/33", "the prefix is more than 32 bits", nullptr, 0},
        {"fd00::/129", "the prefix is more than 128 bits", nullptr, 0},
        {"10.0.0.0/", kNoPrefix, nullptr, 0},
        {"10.0.0.0/x", kNoPrefix, nullptr, 0},
        {"10.0.0.0/-1", kNoPrefix, nullptr, 0},
        {"10.0.0.0/+8", kNoPrefix, nullptr, 0},
        {"10.0.0.0/ 8", kNoPrefix, nullptr, 0},
        {"10.0.0.0/0008", kNoPrefix, nullptr, 0},
        {"10.0.0.0/8/9", kNoPrefix, nullptr, 0},
        {"", kNoAddress, nullptr, 0},
        {"/8", kNoAddress, nullptr, 0},
        {"10.0.0", kNoAddress, nullptr, 0},
        {"10.0.0.256", kNoAddress, nullptr, 0},
        {"10.0.0.1:80", kNoAddress, nullptr, 0},
        {"localhost", kNoAddress, nullptr, 0},
        {"host.example/24", kNoAddress, nullptr, 0},
        {"fe80::1%eth0", kNoAddress, nullptr, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        SenderNetwork n;
        n.address.fill(0xAB);
        n.prefix = 77;
        EXPECT_EQ(parseSenderNetwork(c.text, n), c.refusal);
        if (!c.refusal.empty()) {
            EXPECT_EQ(n.prefix, 77) << "a refused text changed the network";
            EXPECT_EQ(n.address[0], 0xAB) << "a refused text changed the network";
            continue;
        }
        std::array<uint8_t, 16> expected{};
        ASSERT_EQ(inet_pton(AF_INET6, c.address, expected.data()), 1);
        EXPECT_EQ(n.address, expected);
        EXPECT_EQ(n.prefix, c.prefix);
    }
}

TEST(SenderAllowList, TakesLoopbackAndTheNamedNetworksOnly) {
    const SenderAllowList list(networks({"10.1.2.0/24", "192.168.7.9", "fd00:1::/32", "0.0.0.0/0"}), true);
    const SenderAllowList none({}, true);
    struct Case {
        const char* ip;
        bool listed, unlisted;  // by `list`, by `none`
    };
    const Case cases[] = {
        {"127.0.0.1", true, true},        {"127.9.8.7", true, true},         {"::1", true, true},
        {"::ffff:127.0.0.2", true, true}, {"10.1.2.200", true, false},       {"10.1.3.1", true, false},
        {"192.168.7.9", true, false},     {"::ffff:192.168.7.9", true, false}, {"fd00:1:ffff::5", true, false},
        {"fd00:2::5", false, false},      {"::2", false, false},             {"localhost", false, false},
        {"", false, false},               {"10.1.2.3:99", false, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(list.admits(c.ip), c.listed) << c.ip;
        EXPECT_EQ(none.admits(c.ip), c.unlisted) << c.ip;
    }
    // A prefix that ends inside a byte.
    const SenderAllowList narrow(networks({"10.0.0.64/27", "fe80::/10"}), true);
    for (const char* in : {"10.0.0.64", "10.0.0.95", "fe80::1", "febf::1"}) EXPECT_TRUE(narrow.admits(in)) << in;
    for (const char* out : {"10.0.0.63", "10.0.0.96", "fec0::1"}) EXPECT_FALSE(narrow.admits(out)) << out;
}

TEST(SenderAllowList, ARefusedSenderIsToldOnceInTheQuietTime) {
    SenderAllowList list(networks({"10.9.0.0/16"}), true);
    const auto first = list.refusalFor("10.1.0.1");
    ASSERT_FALSE(first.empty());
    const auto p = osc_test::parse(std::string(first.begin(), first.end()));
    EXPECT_EQ(p.address, "/fail");
    EXPECT_EQ(p.tags, ",ss");
    EXPECT_EQ(p.s(1), "this sender is not in --allow");
    EXPECT_TRUE(list.refusalFor("10.1.0.1").empty());
    EXPECT_FALSE(list.refusalFor("10.1.0.2").empty()) << "each sender has its own quiet time";

    // Once it remembers as many senders as it may, newcomers hear nothing:
    // spoofed sources cannot make it answer without end.
    SenderAllowList busy({}, true);
    for (size_t i = 0; i < SenderAllowList::kRememberedSenders; ++i)
        ASSERT_FALSE(busy.refusalFor("10.2." + std::to_string(i / 256) + "." + std::to_string(i % 256)).empty());
    EXPECT_TRUE(busy.refusalFor("10.3.0.1").empty());
    EXPECT_EQ(osc_test::parse(std::string(first.begin(), first.end())).s(0), "");
    const auto words = SenderAllowList({}, true).refusalFor("10.1.0.1");
    EXPECT_EQ(osc_test::parse(std::string(words.begin(), words.end())).s(1),
              "commands from other hosts need --allow ADDR[/PREFIX]");
}

TEST(SenderAllowList, TheLogNamesARefusedSenderAtThePaceOfItsFail) {
    testing::internal::CaptureStderr();
    {
        SenderAllowList list(networks({"10.9.0.0/16"}), true);
        EXPECT_FALSE(list.refusalFor("10.66.0.5", "TCP").empty());
        for (int i = 0; i < 1999; ++i) EXPECT_TRUE(list.refusalFor("10.66.0.5", "TCP").empty());
        EXPECT_FALSE(list.refusalFor("fe80::7", "cue port").empty());
        SenderAllowList none({}, true);
        EXPECT_FALSE(none.refusalFor("10.66.0.6").empty());
    }
    // The count of what the quiet time held back comes when the list goes,
    // if no later refusal told it first.
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[osc] refused 10.66.0.5 (TCP): not in --allow\n"
              "[osc] refused fe80::7 (cue port): not in --allow\n"
              "[osc] refused 10.66.0.6 (UDP): other hosts need --allow\n"
              "[osc] refused 10.66.0.5 (TCP): not in --allow; 1999 more refused since the last line\n");
}

TEST(SenderAllowList, ThisHostIsLoopbackAndItsOwnAddressesWhereNoOtherHostCanClaimThem) {
    for (const char* loop : {"127.0.0.1", "127.1.2.3", "::1", "::ffff:127.0.0.1"}) {
        EXPECT_TRUE(isThisHost(loop, SenderClaim::Datagram)) << loop;
        EXPECT_TRUE(isThisHost(loop, SenderClaim::Connection)) << loop;
    }
    for (const char* not_ : {"10.255.255.254", "fd77:ffff::1", "", "localhost"}) {
        EXPECT_FALSE(isThisHost(not_, SenderClaim::Datagram)) << not_;
        EXPECT_FALSE(isThisHost(not_, SenderClaim::Connection)) << not_;
    }
    // The machine's own addresses: IPv4 ones in both forms whoever claims
    // them, IPv6 ones only as a handshake proved them.
    ifaddrs* list = nullptr;
    ASSERT_EQ(getifaddrs(&list), 0);
    for (const ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
        if (i->ifa_addr == nullptr) continue;
        char text[INET6_ADDRSTRLEN] = {};
        const int family = i->ifa_addr->sa_family;
        if (family == AF_INET)
            inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr, text, sizeof text);
        else if (family == AF_INET6)
            inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(i->ifa_addr)->sin6_addr, text, sizeof text);
        else
            continue;
        const std::string own = text;
        if (own == "::1" || own.rfind("127.", 0) == 0) continue;
        EXPECT_TRUE(isThisHost(own, SenderClaim::Connection)) << own;
        EXPECT_EQ(isThisHost(own, SenderClaim::Datagram), family == AF_INET) << own;
        if (family == AF_INET) {
            EXPECT_TRUE(isThisHost("::ffff:" + own, SenderClaim::Datagram)) << own;
        }
        // And --allow need not name them.
        EXPECT_TRUE(SenderAllowList({}, true).admits(own, SenderClaim::Connection)) << own;
    }
    freeifaddrs(list);
}

}  // namespace sender_allow_list_test
