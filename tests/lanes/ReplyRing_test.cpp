#include "lanes/ReplyRing.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "layout/CorvLayout.h"
#include "EngineCoreFixture.h"
#include "FreshLayout.h"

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

}  // namespace
