#include "engine/InboundShares.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "FreshLayout.h"
#include "lanes/CoreRings.h"
#include "lanes/FramedRing.h"
#include "layout/CorvLayout.h"

namespace inbound_shares_test {

namespace {

class Shares : public ::testing::Test {
protected:
    void SetUp() override { bindFreshLayout(); }
    void TearDown() override { CorvLayout_Forget(); }

    bool write(uint32_t token, size_t bytes = 24) {
        const std::string p(bytes, 'x');
        return shares.write(reinterpret_cast<const uint8_t*>(p.data()), uint32_t(p.size()), token);
    }
    // The reader takes up to n records, as a block does.
    uint32_t take(uint32_t n) {
        ControlPointers* c = CorvLayout_Control();
        const RingView r = cv_in_ring(get_shared_memory_base(), c);
        CvDrainState state;
        return ring_drain(r, &state, CvDrainMetrics{}, n, [](const RingRecord&) { return true; }).count;
    }

    InboundShares shares;
};

}  // namespace

// One caller holds at most its count of commands, whatever its transport:
// the next is refused until the reader has passed some of them, and
// meanwhile every other caller writes.
TEST_F(Shares, ACallerHoldsAtMostItsCountAndOthersStillWrite) {
    for (uint32_t k = 0; k < InboundShares::kRecordsPerCaller; ++k) ASSERT_TRUE(write(1)) << k;
    EXPECT_FALSE(write(1));
    EXPECT_EQ(shares.heldRecords(1), InboundShares::kRecordsPerCaller);
    EXPECT_TRUE(write(2));
    EXPECT_EQ(take(32), 32u);
    EXPECT_EQ(shares.heldRecords(1), InboundShares::kRecordsPerCaller - 32);
    for (int k = 0; k < 32; ++k) EXPECT_TRUE(write(1)) << k;
    EXPECT_FALSE(write(1));
    // A client that has gone has its registration ended in its place behind
    // its commands, past the count.
    static constexpr uint8_t kRelease[16] = {'/', 'n', 'o', 't', 'i', 'f', 'y', 0, ',', 'i', 0, 0, 0, 0, 0, 0};
    EXPECT_TRUE(shares.write(kRelease, sizeof kRelease, 1));
}

// Large packets: no caller holds more of the ring's bytes than stays free,
// so however many fill it, a small command of a new caller always fits.
TEST_F(Shares, NoCallerHoldsMoreBytesThanStayFreeSoANewCallerAlwaysFits) {
    constexpr size_t kBig = 60000;
    for (uint32_t caller = 1; caller <= 40; ++caller)
        while (write(caller, kBig)) {
        }
    ControlPointers* c = CorvLayout_Control();
    const uint32_t used = ring_used(uint32_t(c->in_head.load()), uint32_t(c->in_tail.load()), IN_BUFFER_SIZE);
    EXPECT_GT(IN_BUFFER_SIZE - 1 - used, kBig / 2) << "the ring is left with room";
    EXPECT_TRUE(write(41)) << "a newcomer's command";
    // Alone on an empty ring, a caller may fill about half of it.
    bindFreshLayout();
    InboundShares alone;
    const std::string big(kBig, 'y');
    int n = 0;
    while (alone.write(reinterpret_cast<const uint8_t*>(big.data()), uint32_t(big.size()), 9)) ++n;
    EXPECT_EQ(n, int((IN_BUFFER_SIZE / 2) / ring_footprint(16 + kBig)));
}

// A writer that goes past the shares (a ring reset at a bring-up, a test
// writing the ring itself) leaves records nobody holds: the counts start
// over and only the space is taken.
TEST_F(Shares, ARingWrittenOrResetPastTheSharesStartsTheCountsOver) {
    for (uint32_t k = 0; k < InboundShares::kRecordsPerCaller; ++k) ASSERT_TRUE(write(1));
    EXPECT_FALSE(write(1));
    ASSERT_TRUE(cv_ingress_write("abcd", 4, 5));
    EXPECT_TRUE(write(1));
    EXPECT_EQ(shares.heldRecords(1), 1u);
    cv_lanes_reset_rings();
    EXPECT_EQ(shares.heldRecords(1), 0u);
    EXPECT_TRUE(write(1));
}

}  // namespace inbound_shares_test
