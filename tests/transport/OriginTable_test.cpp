#include "transport/OriginTable.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

class OriginTableProbe {
public:
    static void setCounter(OriginTable& t, uint32_t v) { t.mCounter = v; }
};

namespace origin_table_test {

namespace {

std::string ipOf(int i) { return "10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256); }

TEST(OriginTable, IssuesOneTokenPerAddressAndPort) {
    OriginTable t;
    EXPECT_EQ(t.intern("127.0.0.1", 5000), 1u);
    EXPECT_EQ(t.intern("127.0.0.1", 5001), 2u);  // same host, other port
    EXPECT_EQ(t.intern("::1", 5000), 3u);
    EXPECT_EQ(t.intern("127.0.0.1", 5000), 1u);  // sending again keeps the token
    std::string ip;
    int port = 0;
    ASSERT_TRUE(t.resolve(2, ip, port));
    EXPECT_EQ(ip, "127.0.0.1");
    EXPECT_EQ(port, 5001);
}

TEST(OriginTable, ResolveOfUnknownTokenLeavesOutputsAlone) {
    OriginTable t;
    t.intern("127.0.0.1", 1);
    for (uint32_t token : {0u, 2u, 999u}) {
        std::string ip = "keep";
        int port = 77;
        EXPECT_FALSE(t.resolve(token, ip, port)) << token;
        EXPECT_EQ(ip, "keep");
        EXPECT_EQ(port, 77);
    }
}

TEST(OriginTable, FullTableReplacesTheLeastRecentlySeenSender) {
    OriginTable t;
    for (int i = 0; i < 1024; ++i) ASSERT_EQ(t.intern(ipOf(i), 9000), uint32_t(i + 1));
    // Sender 0 keeps sending, so sender 1 is now the oldest.
    EXPECT_EQ(t.intern(ipOf(0), 9000), 1u);
    EXPECT_EQ(t.intern("192.0.2.1", 9000), 1025u);

    std::string ip;
    int port = 0;
    EXPECT_FALSE(t.resolve(2, ip, port));  // sender 1's token is gone
    EXPECT_TRUE(t.resolve(1, ip, port));
    EXPECT_EQ(ip, ipOf(0));
    ASSERT_TRUE(t.resolve(1025, ip, port));
    EXPECT_EQ(ip, "192.0.2.1");

    // The pushed-out sender comes back with yet another token, replacing
    // sender 2 (the oldest now).
    EXPECT_EQ(t.intern(ipOf(1), 9000), 1026u);
    EXPECT_FALSE(t.resolve(3, ip, port));
    EXPECT_TRUE(t.resolve(4, ip, port));
}

TEST(OriginTable, WrapSkipsZeroAndTokensStillHeld) {
    OriginTable t;
    EXPECT_EQ(t.intern("a", 1), 1u);  // a long-lived sender holding token 1
    OriginTableProbe::setCounter(t, 0xFFFFFFFEu);
    EXPECT_EQ(t.intern("b", 1), 0xFFFFFFFFu);
    EXPECT_EQ(t.intern("c", 1), 2u);  // neither 0 nor the held 1
    EXPECT_EQ(t.intern("d", 1), 3u);
    EXPECT_EQ(t.intern("a", 1), 1u);
    std::string ip;
    int port = 0;
    ASSERT_TRUE(t.resolve(2, ip, port));
    EXPECT_EQ(ip, "c");
}

TEST(OriginTable, ConcurrentSendersGetDistinctTokens) {
    OriginTable t;
    constexpr int kThreads = 4, kEach = 200;
    std::vector<std::vector<uint32_t>> tokens(kThreads);
    std::vector<std::thread> threads;
    for (int k = 0; k < kThreads; ++k) {
        threads.emplace_back([&, k] {
            for (int i = 0; i < kEach; ++i) tokens[k].push_back(t.intern(ipOf(k * kEach + i), 7));
        });
    }
    for (auto& th : threads) th.join();
    std::set<uint32_t> all;
    for (auto& v : tokens) all.insert(v.begin(), v.end());
    EXPECT_EQ(all.size(), size_t(kThreads * kEach));
    EXPECT_EQ(*all.begin(), 1u);
    EXPECT_EQ(*all.rbegin(), uint32_t(kThreads * kEach));
}

TEST(OriginTable, HeldRowsAreNeverReplacedAndHalfTheTableAtMostIsHeld) {
    OriginTable t;
    for (int i = 0; i < 1024; ++i) t.intern(ipOf(i), 9000);
    ASSERT_TRUE(t.setHold(2, OriginTable::kHoldServerNotify, true));  // the oldest unheld row would be token 2 next
    ASSERT_TRUE(t.setHold(1, OriginTable::kHoldMidiList, true));      // token 1 is the oldest of all
    EXPECT_EQ(t.intern("192.0.2.1", 9000), 1025u);                    // takes token 3's row
    std::string ip;
    int port = 0;
    EXPECT_TRUE(t.resolve(1, ip, port));
    EXPECT_TRUE(t.resolve(2, ip, port));
    EXPECT_FALSE(t.resolve(3, ip, port));
    EXPECT_FALSE(t.setHold(3, OriginTable::kHoldMidiList, true));

    // Holding every row is refused past half the table; more bits on a row
    // already held still count.
    uint32_t held = 0;
    for (uint32_t tok = 1; tok <= 1025; ++tok)
        held += t.setHold(tok, OriginTable::kHoldNotifyList, true) ? 1 : 0;
    EXPECT_EQ(held, OriginTable::kMaxHeldRows);
    EXPECT_TRUE(t.setHold(1, OriginTable::kHoldOscList, true));
    // So new senders always get a row, and a real token, however many come.
    for (int i = 0; i < 2000; ++i) ASSERT_NE(t.intern("203.0.113." + std::to_string(i % 250), 1 + i), 0u);
    EXPECT_TRUE(t.resolve(1, ip, port));
    EXPECT_EQ(ip, ipOf(0));

    // Clearing one kind of hold leaves the others, and frees room to hold.
    t.clearHolds(OriginTable::kHoldNotifyList);
    EXPECT_TRUE(t.isHeld(1));
    EXPECT_TRUE(t.isHeld(2));
    EXPECT_FALSE(t.isHeld(6));
    EXPECT_TRUE(t.setHold(6, OriginTable::kHoldNotifyList, true));
}

TEST(OriginTable, AnAddressLetsItsRowGoWithoutItsToken) {
    OriginTable t;
    const uint32_t a = t.intern("127.0.0.1", 5000);
    ASSERT_TRUE(t.setHoldOf("127.0.0.1", 5000, OriginTable::kHoldLinkList, true));
    EXPECT_TRUE(t.isHeld(a));
    EXPECT_FALSE(t.setHoldOf("127.0.0.1", 5001, OriginTable::kHoldLinkList, false));  // no such row
    EXPECT_TRUE(t.setHoldOf("127.0.0.1", 5000, OriginTable::kHoldLinkList, false));
    EXPECT_FALSE(t.isHeld(a));
}

TEST(OriginTable, NotifyConfirmationsHoldAndReleaseTheRow) {
    OriginTable t;
    const uint32_t tok = t.intern("127.0.0.1", 5000);
    const uint8_t on[32] = {'/', 'd', 'o', 'n', 'e', 0, 0, 0, ',', 's', 'i', 'i', 0, 0, 0, 0,
                            '/', 'n', 'o', 't', 'i', 'f', 'y', 0, 0, 0, 0, 3, 0, 0, 0, 64};
    const uint8_t off[20] = {'/', 'd', 'o', 'n', 'e', 0, 0, 0, ',', 's', 0, 0,
                             '/', 'n', 'o', 't', 'i', 'f', 'y', 0};
    const uint8_t other[32] = {'/', 'd', 'o', 'n', 'e', 0, 0, 0, ',', 's', 'i', 'i', 0, 0, 0, 0,
                               '/', 'b', '_', 'r', 'e', 'a', 'd', 0, 0, 0, 0, 3, 0, 0, 0, 64};
    t.noteReply(tok, other, sizeof other);
    EXPECT_FALSE(t.isHeld(tok));
    t.noteReply(tok, on, 24);  // cut short
    EXPECT_FALSE(t.isHeld(tok));
    t.noteReply(tok, on, sizeof on);
    EXPECT_TRUE(t.isHeld(tok));
    t.noteReply(tok, off, sizeof off);
    EXPECT_FALSE(t.isHeld(tok));
}

}  // namespace

}  // namespace origin_table_test
