/*
 * Exercises the lanes that carry packets in and out over three rings: inbound, real-time outbound
 * and non-real-time outbound. The lane functions take no handle and find the layout through global
 * state, so the fixture binds a fresh one before each test and forgets it afterwards. Tests write
 * through the lanes or straight into a ring, drain, and then read the cursors, sequences and
 * metrics left in the shared structures. The last test sets four writer threads against one
 * reader.
 */
#include "lanes/CoreRings.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "layout/CorvLayout.h"
#include "FreshLayout.h"
#include "TestLane.h"

namespace core_rings_test {

namespace {

// One drained record, with the packet copied into a string so that it can be examined after the
// drain has moved on.
struct Egress {
    uint32_t src, route;
    std::string osc;
    int32_t seq;
};

// The drain takes a plain function with a context pointer, so the target vector travels through
// ctx.
void collect(void* ctx, uint32_t src, uint32_t route, const uint8_t* osc, uint32_t len, int32_t seq) {
    static_cast<std::vector<Egress>*>(ctx)->push_back(
        {src, route, std::string(reinterpret_cast<const char*>(osc), len), seq});
}

// The process-memory layout, brought up far enough for the rings.
class CoreRings : public ::testing::Test {
protected:
    void SetUp() override {
        // Must come first: the two pointers below are looked up in the layout it binds.
        bindFreshLayout();
        c = CorvLayout_Control();
        m = CorvLayout_Metrics();
    }
    void TearDown() override { CorvLayout_Forget(); }

    // Writes to the real-time outbound ring directly, passing the status flags and metrics so that
    // a refusal is recorded there. Returns false when the record does not fit.
    bool writeOut(const std::string& osc, Route route = Route::Reply, uint32_t src = 3) {
        return ring_buffer_write(ring_buffer_storage + OUT_BUFFER_START, OUT_BUFFER_SIZE, &c->out_head,
                                 &c->out_tail, &c->out_sequence, route, src, osc.data(),
                                 static_cast<uint32_t>(osc.size()), &c->status_flags, m);
    }

    ControlPointers* c = nullptr;
    PerformanceMetrics* m = nullptr;
};

TEST(CoreRingsDown, EveryLaneRefusesWithoutALayout) {
    // An earlier test may have left a layout bound, so the state under test is made explicitly.
    CorvLayout_Forget();
    EXPECT_FALSE(cv_ingress_write("abcd", 4, 1));
    EXPECT_FALSE(cv_egress_nrt_write(Route::Reply, 1, "abcd", 4));
    std::vector<Egress> got;
    EXPECT_EQ(cv_egress_rt_drain(collect, &got, 0), 0u);
    EXPECT_EQ(cv_egress_nrt_drain(collect, &got, 0), 0u);
    cv_lanes_reset_rings();  // nothing to reset, must not crash
}

TEST_F(CoreRings, IngressFramesPacketsAndRefusesBadInput) {
    EXPECT_FALSE(cv_ingress_write(nullptr, 4, 1));
    EXPECT_FALSE(cv_ingress_write("abcd", 0, 1));
    EXPECT_FALSE(cv_ingress_write("abcd", size_t{MAX_MESSAGE_SIZE} + 1, 1));
    ASSERT_TRUE(cv_ingress_write("abcde", 5, 0x53484D50));
    // A 16-byte header and 5 packet bytes make 21; the head advances by the padded 24, while the
    // length field below keeps the exact 21.
    EXPECT_EQ(c->in_head.load(), 24);
    EXPECT_EQ(c->in_sequence.load(), 1);
    Message h;
    std::memcpy(&h, ring_buffer_storage + IN_BUFFER_START, sizeof h);
    EXPECT_EQ(h.length, 21u);
    EXPECT_EQ(h.sourceId, 0x53484D50u);
}

TEST_F(CoreRings, NrtEgressSizeLimits) {
    std::vector<char> big(8189, 'x');
    EXPECT_FALSE(cv_egress_nrt_write(Route::Osc, 1, nullptr, 4));
    EXPECT_FALSE(cv_egress_nrt_write(Route::Osc, 1, big.data(), 0));
    EXPECT_FALSE(cv_egress_nrt_write(Route::Osc, 1, big.data(), 8189));
    // Packets refused for their arguments take no sequence number, unlike the outbound reply
    // refused by a full ring further down.
    EXPECT_EQ(c->nrt_out_sequence.load(), 0);
    // The largest packet allowed: with the 4-byte route word it makes a payload of 8192.
    ASSERT_TRUE(cv_egress_nrt_write(Route::Osc, 11, big.data(), 8188));

    std::vector<Egress> got;
    EXPECT_EQ(cv_egress_nrt_drain(collect, &got, 0), 1u);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].src, 11u);
    EXPECT_EQ(got[0].route, static_cast<uint32_t>(Route::Osc));
    EXPECT_EQ(got[0].osc.size(), 8188u);
    // The non-real-time drain counts nothing.
    EXPECT_EQ(m->osc_in_messages_received.load(), 0u);
}

TEST_F(CoreRings, OutboundRefusalLeavesAGapAndIsCounted) {
    const std::string first("/first\0\0,\0\0\0", 12);
    // Source 7 differs from writeOut()'s default of 3, so this record can be told from the
    // fillers.
    ASSERT_TRUE(writeOut(first, Route::Reply, 7));
    // Fill the outbound ring until it refuses.
    const std::string filler(4000, 'f');
    // The loop stops at the first refusal, so exactly one drop is expected below.
    int refused = 0;
    while (refused == 0) refused += writeOut(filler) ? 0 : 1;
    EXPECT_EQ(m->messages_dropped.load(), 1u);
    EXPECT_NE(c->status_flags.load() & STATUS_BUFFER_FULL, 0u);
    // A filler record takes 16 + 4 + 4000 = 4020 bytes, so when one is refused the ring must be
    // within about one record of full.
    EXPECT_GE(m->out_buffer_peak_bytes.load(), OUT_BUFFER_SIZE - 4024u);

    std::vector<Egress> got;
    const uint32_t n = cv_egress_rt_drain(collect, &got, 0);
    ASSERT_EQ(n, got.size());
    EXPECT_EQ(got[0].src, 7u);
    EXPECT_EQ(got[0].route, static_cast<uint32_t>(Route::Reply));
    EXPECT_EQ(got[0].osc, first);
    EXPECT_EQ(m->osc_in_messages_received.load(), n);
    // Headers are not counted: the first record gives 12 + 4 = 16 bytes and each filler 4000 + 4.
    EXPECT_EQ(m->osc_in_bytes_received.load(), 16u + (n - 1) * 4004u);  // route word included
    EXPECT_EQ(m->messages_sequence_gaps.load(), 0u);

    // The refused reply took a sequence number: the next one shows the gap.
    ASSERT_TRUE(writeOut(first));
    got.clear();
    EXPECT_EQ(cv_egress_rt_drain(collect, &got, 0), 1u);
    // The n records drained had numbers 0 to n - 1 and the refused one took n, so this one carries
    // n + 1. The gap could not be seen earlier because nothing followed the refusal.
    EXPECT_EQ(got[0].seq, static_cast<int32_t>(n + 1));
    EXPECT_EQ(m->messages_sequence_gaps.load(), 1u);
}

TEST_F(CoreRings, EgressRecordWithoutRouteWordIsConsumedSilently) {
    // A record whose payload is shorter than a route word.
    RingView r = cv_nrt_out_ring(ring_buffer_storage, c);
    // Written below the lane function, with no route, so the 2-byte payload cannot hold the 4-byte
    // word the drain expects in front.
    ASSERT_TRUE(framed_ring_write(r, nullptr, 0, nullptr, "ab", 2));
    ASSERT_TRUE(cv_egress_nrt_write(Route::Reply, 5, "abcd", 4));
    std::vector<Egress> got;
    // Both records count as consumed although only one reaches the callback; otherwise the short
    // one would block those behind it.
    EXPECT_EQ(cv_egress_nrt_drain(collect, &got, 0), 2u);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].src, 5u);
}

TEST_F(CoreRings, ResetEmptiesRingsAndRestartsSequences) {
    ASSERT_TRUE(cv_ingress_write("abcd", 4, 1));
    ASSERT_TRUE(cv_egress_nrt_write(Route::Reply, 1, "abcd", 4));
    ASSERT_TRUE(writeOut("abcd"));
    std::vector<Egress> got;
    // Only this ring is drained, so the reset meets both emptied and pending rings, and the drain
    // state has a last sequence to forget.
    cv_egress_rt_drain(collect, &got, 0);
    cv_lanes_reset_rings();
    cv_lanes_reset_drains();
    for (auto* w : {&c->in_head, &c->in_tail, &c->in_sequence, &c->out_head, &c->out_tail,
                    &c->out_sequence, &c->nrt_out_head, &c->nrt_out_tail, &c->nrt_out_sequence})
        EXPECT_EQ(w->load(), 0);
    // With -1 as the last number seen, a first record numbered 0 follows on directly.
    EXPECT_EQ(g_rt_drain_state.last, -1);
    EXPECT_EQ(c->in_write_lock.load(), 0);
    // A restarted sequence is not a gap.
    ASSERT_TRUE(writeOut("abcd"));
    cv_egress_rt_drain(collect, &got, 0);
    EXPECT_EQ(m->messages_sequence_gaps.load(), 0u);
}

// Writers that meet at a start line before each round, so that every round
// begins with all of them writing at once, while one reader drains. A lost
// writer lock shows as torn or out-of-order records, or as a ring that stops
// yielding records: the drain has a deadline, and the writers give up then.
TEST_F(CoreRings, ConcurrentIngressWritersKeepRecordsWholeAndInOrder) {
    constexpr int kWriters = 4, kRounds = 40, kPerRound = 500;
    // 4 writers times 40 rounds times 500 records: 80000 in all.
    constexpr int kTotal = kWriters * kRounds * kPerRound;
    std::atomic<bool> giveUp{false};
    std::atomic<int> arrived{0};
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w) {
        writers.emplace_back([&, w] {
            for (int round = 0; round < kRounds; ++round) {
                arrived.fetch_add(1);
                // The count is never set back, so the threshold grows with the round: 4 arrivals
                // open round 0, 8 open round 1. Nobody has to reset a shared counter while others
                // still wait on it.
                while (arrived.load() < (round + 1) * kWriters) {
                    // Without this exit, a writer that gave up would leave the others waiting here
                    // for ever.
                    if (giveUp.load()) return;
                    std::this_thread::yield();
                }
                for (int n = 0; n < kPerRound; ++n) {
                    const int i = round * kPerRound + n;
                    uint32_t body[1 + 7];
                    body[0] = static_cast<uint32_t>(i);
                    // Sizes cycle from 1 to 7 words by record number, so the reader can work out
                    // the expected length from the first word alone.
                    const size_t words = 1 + i % 7;
                    for (size_t k = 1; k < words; ++k) body[k] = body[0] ^ 0x5A5A5A5Au;
                    // A refused write is retried with the same record, so a full ring costs time
                    // but no data.
                    while (!cv_ingress_write(body, words * 4, static_cast<uint32_t>(w))) {
                        if (giveUp.load()) return;
                        std::this_thread::yield();
                    }
                }
            }
        });
    }
    // The record number expected next from each writer; order is promised per writer, not between
    // them.
    std::vector<int> next(kWriters, 0);
    int total = 0, bad = 0;
    // Kept outside the loop so that a gap between two drain calls is noticed too.
    CvDrainState st;
    std::atomic<uint32_t> corrupted{0}, gaps{0};
    CvDrainMetrics dm{nullptr, nullptr, &corrupted, &gaps};
    const RingView in = cv_in_ring(ring_buffer_storage, c);
    const auto deadline = std::chrono::steady_clock::now() + e2e::scaled(std::chrono::seconds(60));
    bool late = false;
    while (total < kTotal && corrupted.load() == 0 && bad == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            late = true;
            break;
        }
        total += ring_drain(in, &st, dm, 0, [&](const RingRecord& rec) {
                     uint32_t first;
                     std::memcpy(&first, rec.payload, 4);
                     // The source is tested first because it indexes next[]; a damaged one must
                     // end the condition before that.
                     if (rec.sourceId >= kWriters || static_cast<int>(first) != next[rec.sourceId]++ ||
                         rec.payloadLen != 4 * (1 + first % 7))
                         ++bad;
                     for (uint32_t k = 1; k < rec.payloadLen / 4; ++k) {
                         uint32_t v;
                         std::memcpy(&v, rec.payload + 4 * k, 4);
                         if (v != (first ^ 0x5A5A5A5Au)) ++bad;
                     }
                     return true;
                 }).count;
    }
    // Must precede the joins: after an early stop nobody drains any more, and writers facing a
    // full ring would retry without end.
    giveUp = true;
    for (auto& t : writers) t.join();
    EXPECT_FALSE(late) << "the ring stopped yielding records after " << total << " of " << kTotal;
    EXPECT_EQ(corrupted.load(), 0u);
    EXPECT_EQ(gaps.load(), 0u);
    EXPECT_EQ(bad, 0);
    EXPECT_EQ(total, kTotal);
}

}  // namespace

}  // namespace core_rings_test
