// The sender allow-list: what --allow parses to, which addresses it takes,
// and how often a refused sender is told.
#include <gtest/gtest.h>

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

}  // namespace sender_allow_list_test
