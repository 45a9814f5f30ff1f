#include "lanes/ReplyRing.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "layout/CorvLayout.h"
#include "lanes/CoreRings.h"
#include "EngineCoreFixture.h"
#include "FreshLayout.h"
#include "OscTestCodec.h"

namespace reply_ring_test {

namespace {

using engine_test::drainOut;

class ReplyRing : public ::testing::Test {
protected:
    void SetUp() override { bindFreshLayout(); }
    void TearDown() override { CorvLayout_Forget(); }

    std::string msg{"/done\0\0\0,\0\0\0", 12};
    char* bytes() { return msg.data(); }
};

TEST_F(ReplyRing, TheAddressCarriesItsTokenIntoTheRecord) {
    struct Case {
        uint32_t token;
        Route route;
    };
    for (const Case& c : {Case{42, Route::Reply}, Case{0xFFFFFFFFu, Route::Reply}, Case{0, Route::Notify}}) {
        ReplyAddress a = cv_ring_reply_address(c.token);
        ASSERT_EQ(a.mReplyFunc, osc_reply_to_ring_buffer);
        a.mReplyFunc(&a, bytes(), int(msg.size()));
        const auto got = drainOut();
        ASSERT_EQ(got.size(), 1u) << c.token;
        EXPECT_EQ(got[0].sourceId, c.token);
        EXPECT_EQ(got[0].route, static_cast<uint32_t>(c.route)) << c.token;
        EXPECT_EQ(got[0].osc, msg);
    }
    // No address at all is a broadcast.
    osc_reply_to_ring_buffer(nullptr, bytes(), int(msg.size()));
    const auto got = drainOut();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].route, static_cast<uint32_t>(Route::Notify));
    EXPECT_EQ(got[0].sourceId, 0u);
}

TEST_F(ReplyRing, NothingIsWrittenWithoutAMessageOrALayout) {
    ReplyAddress a = cv_ring_reply_address(5);
    osc_reply_to_ring_buffer(&a, nullptr, 12);
    osc_reply_to_ring_buffer(&a, bytes(), 0);
    osc_reply_to_ring_buffer(&a, bytes(), -1);
    EXPECT_TRUE(drainOut().empty());
    EXPECT_EQ(CorvLayout_Metrics()->messages_dropped.load(), 0u);

    // After teardown the block is still there, but no longer the world's to write.
    ControlPointers* c = CorvLayout_Control();
    CorvLayout_Forget();
    osc_reply_to_ring_buffer(&a, bytes(), int(msg.size()));
    EXPECT_EQ(c->out_head.load(), 0);
    EXPECT_EQ(c->out_sequence.load(), 0);
}

// A reply of `bytes` whose argument says which it is.
std::string numbered(int32_t n, size_t bytes) {
    std::string m = osc_test::Msg("/big").i(n).bytes();
    m.resize(bytes, 'v');
    return m;
}

// The ring holds two 60 KB replies; the rest wait and leave in their order
// as the reader makes room, none lost and no gap in the sequence. A reply
// the wait cannot hold either is dropped and counted.
TEST_F(ReplyRing, RepliesTheFullRingRefusesWaitInOrderForRoom) {
    ReplyAddress a = cv_ring_reply_address(9);
    std::vector<std::string> sent;
    for (int32_t n = 0; n < 6; ++n) {
        sent.push_back(numbered(n, 60000));
        a.mReplyFunc(&a, sent.back().data(), int(sent.back().size()));
    }
    EXPECT_TRUE(cv_replies_held());
    EXPECT_EQ(cv_egress_rt_room(), 0) << "notifications queue behind them";
    std::vector<std::string> got;
    for (int round = 0; round < 10 && got.size() < sent.size(); ++round) {
        for (const auto& r : drainOut()) got.push_back(r.osc);
        cv_release_held_replies();
    }
    EXPECT_EQ(got, sent);
    EXPECT_FALSE(cv_replies_held());
    EXPECT_EQ(CorvLayout_Metrics()->messages_dropped.load(), 0u);
    EXPECT_EQ(CorvLayout_Metrics()->messages_sequence_gaps.load(), 0u);

    // Nobody reads: the ring and the wait fill, and what follows is refused.
    int32_t n = 100;
    while (CorvLayout_Metrics()->messages_dropped.load() == 0 && n < 200) {
        const std::string m = numbered(n++, 60000);
        a.mReplyFunc(&a, const_cast<char*>(m.data()), int(m.size()));
    }
    EXPECT_EQ(CorvLayout_Metrics()->messages_dropped.load(), 1u);
    EXPECT_NE(CorvLayout_Control()->status_flags.load() & STATUS_BUFFER_FULL, 0u);
    EXPECT_GT(n - 100, 60) << "the ring and about 4 MiB beside it held";
    // Two more are lost; once what waited has left, the caller hears how many.
    for (int k = 0; k < 2; ++k) {
        const std::string m = numbered(n++, 60000);
        a.mReplyFunc(&a, const_cast<char*>(m.data()), int(m.size()));
    }
    std::vector<engine_test::OutRecord> left;
    for (int round = 0; round < 200 && (left.empty() || left.back().osc.compare(0, 5, "/fail") != 0); ++round) {
        for (auto& r : drainOut()) left.push_back(std::move(r));
        cv_release_held_replies();
    }
    ASSERT_FALSE(left.empty());
    EXPECT_EQ(left.back().sourceId, 9u);
    EXPECT_EQ(osc_test::describe(left.back().osc),
              "/fail ,ssi \"\" \"replies lost: over the 4194304 bytes that replies may wait in\" 3");
    EXPECT_EQ(left.size(), size_t(n - 100 - 3 + 1)) << "every reply that waited, then the word";
}

// A reply larger than half the ring might never find room, so it never
// waits: it is refused as before while a small one behind it still goes.
TEST_F(ReplyRing, AReplyTooLargeToBeSureOfRoomIsRefusedAtOnce) {
    ReplyAddress a = cv_ring_reply_address(9);
    std::string huge = numbered(1, OUT_BUFFER_SIZE / 2);
    const std::string first = numbered(0, 70000);
    a.mReplyFunc(&a, const_cast<char*>(first.data()), int(first.size()));
    a.mReplyFunc(&a, huge.data(), int(huge.size()));
    EXPECT_FALSE(cv_replies_held());
    a.mReplyFunc(&a, bytes(), int(msg.size()));
    const auto got = drainOut();
    // Its caller is told of the loss before the next reply leaves.
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].osc, first);
    EXPECT_EQ(osc_test::describe(got[1].osc),
              "/fail ,ssi \"\" \"replies lost: over the 4194304 bytes that replies may wait in\" 1");
    EXPECT_EQ(got[1].sourceId, 9u);
    EXPECT_EQ(got[2].osc, msg);
    EXPECT_EQ(CorvLayout_Metrics()->messages_dropped.load(), 1u);
    // A lost notification is told to its subscribers as the world tells its own.
    osc_reply_to_ring_buffer(nullptr, const_cast<char*>(first.data()), int(first.size()));
    osc_reply_to_ring_buffer(nullptr, huge.data(), int(huge.size()));
    cv_release_held_replies();
    const auto told = drainOut();
    ASSERT_EQ(told.size(), 2u);
    EXPECT_EQ(told[1].route, static_cast<uint32_t>(Route::Notify));
    EXPECT_EQ(osc_test::describe(told[1].osc), "/fail ,ssi \"/notify\" \"notifications lost\" 1");
}

}  // namespace

}  // namespace reply_ring_test
