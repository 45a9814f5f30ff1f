/*
 * Exercises a queue of timed events with a fixed number of slots and a fixed data area. An event
 * is copied in by add, leaves the heap through popDue once it falls due, and holds its slot and
 * bytes until release. Most tests use a scheduler of their own. Those on SchedulerEntries go
 * through the engine-wide one, whose refusals are counted in the layout's metrics and reported
 * through the reply ring, so they need a bound layout first.
 */
#include "block/EngineScheduler.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "layout/CorvLayout.h"
#include "log/EngineLog.h"
#include "lanes/CoreRings.h"
#include "FreshLayout.h"
#include "OscTestCodec.h"

namespace engine_scheduler_test {

namespace {

// Present-day NTP times have the top bit of their 32.32 form set.
constexpr int64_t ntp(uint32_t seconds, uint32_t fraction = 0) {
    // Widened before the shift, since shifting a 32-bit value by 32 is undefined. With kToday
    // above 2^31 the result is negative as int64_t. That holds for each present-day time here, so
    // their order among themselves is the same signed or unsigned.
    return static_cast<int64_t>((uint64_t{seconds} << 32) | fraction);
}
constexpr uint32_t kToday = 3900000000u;

std::unique_ptr<EngineScheduler> fresh() { return std::make_unique<EngineScheduler>(); }

SchedAddResult addText(EngineScheduler& s, int64_t when, const std::string& text, uint32_t tag = SCHED_TAG_SYNTH,
                       uint32_t origin = 0) {
    return s.add(when, tag, EngineMeta{origin}, text.data(), text.size());
}

std::vector<std::string> popAll(EngineScheduler& s, int64_t blockEnd) {
    std::vector<std::string> out;
    for (;;) {
        auto ev = s.popDue(blockEnd);
        // A negative slot means that nothing more is due.
        if (ev.slot < 0) break;
        // The text is copied out before the release, because after it the event's bytes may be
        // reused.
        out.emplace_back(reinterpret_cast<const char*>(ev.data), ev.size);
        s.release(ev);
    }
    return out;
}

// A heap alone does not keep equal keys in the order they came, so arrival has to take part in the
// comparison. The interleaved case mixes three times over seven adds to show that it does.
TEST(EngineScheduler, RunsByTimeThenByArrival) {
    struct Add {
        int64_t when;
        const char* name;
    };
    struct Case {
        const char* what;
        std::vector<Add> adds;
        std::vector<std::string> order;
    } cases[] = {
        {"equal times keep arrival order",
         {{ntp(kToday, 5), "a"}, {ntp(kToday, 5), "b"}, {ntp(kToday, 5), "c"}},
         {"a", "b", "c"}},
        {"a later add with an earlier time runs first",
         {{ntp(kToday, 9), "late"}, {ntp(kToday, 9), "late2"}, {ntp(kToday, 1), "early"}},
         {"early", "late", "late2"}},
        {"now sorts before present-day times",
         {{ntp(kToday + 1), "next second"}, {SCHED_TIME_NOW, "now"}, {ntp(kToday), "this second"}},
         {"now", "this second", "next second"}},
        {"interleaved",
         {{ntp(kToday, 3), "3a"}, {ntp(kToday, 1), "1a"}, {ntp(kToday, 2), "2a"}, {ntp(kToday, 1), "1b"},
          {ntp(kToday, 3), "3b"}, {ntp(kToday, 2), "2b"}, {ntp(kToday, 1), "1c"}},
         {"1a", "1b", "1c", "2a", "2b", "3a", "3b"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto s = fresh();
        for (const Add& a : c.adds) ASSERT_EQ(addText(*s, a.when, a.name), SchedAddResult::Added);
        // The block end lies one second past the latest time used, so a single drain takes
        // everything.
        EXPECT_EQ(popAll(*s, ntp(kToday + 2)), c.order);
    }
}

TEST(EngineScheduler, PopsOnlyWhatFallsDueByTheBlockEnd) {
    auto s = fresh();
    // The limit is inclusive: with an end of 1000, the events at 999 and 1000 run and the one at
    // 1001 waits for the next block.
    const int64_t blockEnd = ntp(kToday, 1000);
    addText(*s, blockEnd + 1, "after");
    addText(*s, blockEnd, "at the end");
    addText(*s, blockEnd - 1, "before");
    EXPECT_EQ(popAll(*s, blockEnd), (std::vector<std::string>{"before", "at the end"}));
    EXPECT_EQ(s->queued(), 1);
    EXPECT_EQ(popAll(*s, blockEnd + 1), (std::vector<std::string>{"after"}));
}

TEST(EngineScheduler, SizeLimits) {
    auto s = fresh();
    std::vector<uint8_t> big(SCHEDULER_DATA_SIZE + 1, 0x5A);
    // One byte over the whole data area can never fit, so it is refused as TooLarge and not
    // counted as a drop. Exactly the full size is accepted. A single byte after that finds no
    // room, and this refusal is counted.
    EXPECT_EQ(s->add(1, SCHED_TAG_DEFAULT, {}, big.data(), big.size()), SchedAddResult::TooLarge);
    EXPECT_EQ(s->dropped(), 0u);
    EXPECT_EQ(s->add(1, SCHED_TAG_DEFAULT, {}, big.data(), SCHEDULER_DATA_SIZE), SchedAddResult::Added);
    // The data area is used up; another byte has no room.
    EXPECT_EQ(s->add(1, SCHED_TAG_DEFAULT, {}, big.data(), 1), SchedAddResult::NoRoom);
    EXPECT_EQ(s->dropped(), 1u);
}

TEST(EngineScheduler, FullPoolAndFullQueue) {
    auto s = fresh();
    // Heap and slot pool hold the same number of events, and a full heap is reported first. The
    // two limits come apart only while an event is popped but not released.
    for (uint32_t i = 0; i < SCHEDULER_SLOTS; ++i) ASSERT_EQ(addText(*s, ntp(kToday, i), "x"), SchedAddResult::Added);
    EXPECT_EQ(addText(*s, ntp(kToday), "one more"), SchedAddResult::QueueFull);
    EXPECT_EQ(s->dropped(), 0u);  // a full heap is not counted here

    // Popped but not yet released: the heap has room, the pool does not.
    auto ev = s->popDue(ntp(kToday + 1));
    // The popped event has left the heap but still owns its slot, so the add now fails on the
    // pool, which does count as a drop. Releasing it makes room again.
    ASSERT_GE(ev.slot, 0);
    EXPECT_EQ(addText(*s, ntp(kToday), "one more"), SchedAddResult::NoRoom);
    EXPECT_EQ(s->dropped(), 1u);
    s->release(ev);
    EXPECT_EQ(addText(*s, ntp(kToday), "one more"), SchedAddResult::Added);
}

TEST(EngineScheduler, CompactionSlidesLiveBlocksDownInOffsetOrder) {
    auto s = fresh();
    // With a data area of 524288 bytes a chunk is 65536, and eight of them fill it exactly. A
    // fresh scheduler hands out slots 0 to 7 in order, so slot i holds the letter 'a' + i.
    const uint32_t chunk = SCHEDULER_DATA_SIZE / 8;
    // Slots 1, 3 and 7 fall due first; the others stay.
    const uint32_t times[8] = {10, 1, 12, 2, 14, 15, 16, 3};
    std::vector<std::string> blocks;
    for (int i = 0; i < 8; ++i) {
        blocks.push_back(std::string(chunk, static_cast<char>('a' + i)));
        ASSERT_EQ(addText(*s, ntp(kToday, times[i]), blocks.back()), SchedAddResult::Added);
    }
    ASSERT_EQ(s->dataHead(), SCHEDULER_DATA_SIZE);
    for (int i = 0; i < 3; ++i) s->release(s->popDue(ntp(kToday, 3)));

    // 2 * 65536 + 12 is 131084 bytes: more than any single gap of 65536, less than the 196608
    // bytes freed in all. The add can only succeed by closing the gaps.
    const std::string extra(2 * chunk + 12, 'z');  // fits only after compaction
    ASSERT_EQ(addText(*s, ntp(kToday, 0), extra), SchedAddResult::Added);
    EXPECT_EQ(s->dropped(), 0u);
    // Five live chunks end at 327680 and the new block follows them, which puts the head at
    // 458764.
    EXPECT_EQ(s->dataHead(), 5 * chunk + extra.size());
    const int kept[5] = {0, 2, 4, 5, 6};
    // Slot numbers stay as they were and only offsets change: slot 4 is third in line and moves
    // from 262144 to 131072. Going in offset order keeps a block from being written over one that
    // has yet to move.
    for (int k = 0; k < 5; ++k) EXPECT_EQ(s->slot(kept[k]).offset, k * chunk) << kept[k];
    // Comparing the contents shows that the bytes moved along with their offsets. The new block
    // has time 0, so it comes out first.
    EXPECT_EQ(popAll(*s, ntp(kToday + 1)),
              (std::vector<std::string>{extra, blocks[0], blocks[2], blocks[4], blocks[5], blocks[6]}));
}

TEST(EngineScheduler, FlushRemovesOneTagAndKeepsTheRestInOrder) {
    auto s = fresh();
    addText(*s, ntp(kToday, 4), "bundle 4", SCHED_TAG_SYNTH);
    addText(*s, ntp(kToday, 1), "tick 1", SCHED_TAG_CLOCK);
    addText(*s, ntp(kToday, 2), "schedule 2", SCHED_TAG_DEFAULT);
    addText(*s, ntp(kToday, 3), "tick 3", SCHED_TAG_CLOCK);
    addText(*s, ntp(kToday, 2), "bundle 2", SCHED_TAG_SYNTH);
    s->flush(SCHED_TAG_CLOCK);
    // Flushing also gives back the slots of the two ticks, not just their places in the heap.
    EXPECT_EQ(s->live(), 3);
    // "schedule 2" and "bundle 2" share a time, so taking entries out of the middle must not lose
    // the arrival order of those that stay.
    EXPECT_EQ(popAll(*s, ntp(kToday + 1)), (std::vector<std::string>{"schedule 2", "bundle 2", "bundle 4"}));
}

TEST(EngineScheduler, FlushWhileAnEventIsBeingRoutedLeavesThatEventAlone) {
    // A scheduled "/sched/flush" runs while its own event is popped but not
    // released; flushing must neither requeue nor free that event.
    auto s = fresh();
    addText(*s, ntp(kToday, 1), "flusher", SCHED_TAG_DEFAULT);
    addText(*s, ntp(kToday, 2), "victim", SCHED_TAG_DEFAULT);
    addText(*s, ntp(kToday, 3), "survivor", SCHED_TAG_SYNTH);
    auto ev = s->popDue(ntp(kToday + 1));
    ASSERT_EQ(std::string(reinterpret_cast<const char*>(ev.data), ev.size), "flusher");
    s->flush(SCHED_TAG_DEFAULT);
    // "flusher" carries the flushed tag too, but it is no longer in the heap. Its slot and bytes
    // stay valid until its own release.
    EXPECT_TRUE(s->slot(ev.slot).inUse);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(ev.data), ev.size), "flusher");
    s->release(ev);
    EXPECT_EQ(popAll(*s, ntp(kToday + 1)), (std::vector<std::string>{"survivor"}));
    EXPECT_EQ(s->live(), 0);
}

TEST(EngineScheduler, DataRestartsAtZeroOnceEverythingIsReleased) {
    auto s = fresh();
    addText(*s, 1, "first");
    addText(*s, 1, "second");
    popAll(*s, 1);
    // Once no event is live there is nothing left to move, so the data area starts over at 0
    // without compaction.
    EXPECT_EQ(s->dataHead(), 0u);
    addText(*s, 1, "third");
    auto ev = s->popDue(1);
    EXPECT_EQ(s->slot(ev.slot).offset, 0u);
    s->release(ev);
    s->release(ev);  // a second release of the same event changes nothing
    EXPECT_EQ(s->live(), 0);
}

TEST(EngineScheduler, ClearRequestIsTakenByTheNextDrain) {
    auto s = fresh();
    addText(*s, 1, "pending");
    EXPECT_FALSE(s->drainPendingClear());
    // The request only leaves a mark: the event is still queued afterwards. The next
    // drainPendingClear does the clearing, returns true once and goes back to false.
    s->requestClear();
    EXPECT_EQ(s->queued(), 1);
    EXPECT_TRUE(s->drainPendingClear());
    EXPECT_TRUE(s->empty());
    EXPECT_FALSE(s->drainPendingClear());
}

TEST(EngineScheduler, NtpSecondsToFixedPoint) {
    struct Case {
        // The fraction is scaled by 2^32, so 0.25 becomes 0x40000000. 4294967298.75 is 2 whole
        // seconds past 2^32 and keeps the 2. Negative, NaN and infinite input has no place on the
        // time line and becomes "now", while 0.0 stays 0.
        double seconds;
        int64_t fixed;
    } cases[] = {
        {0.0, 0},
        {1.5, ntp(1, 0x80000000u)},
        {kToday + 0.25, ntp(kToday, 0x40000000u)},
        {4294967296.0 + 2.75, ntp(2, 0xC0000000u)},  // whole seconds keep their low 32 bits
        {-0.5, SCHED_TIME_NOW},
        {std::nan(""), SCHED_TIME_NOW},
        {INFINITY, SCHED_TIME_NOW},
    };
    for (const Case& c : cases) EXPECT_EQ(ntp_seconds_to_fixed(c.seconds), c.fixed) << c.seconds;
}

// The engine-wide entries log and count through the layout.
class SchedulerEntries : public ::testing::Test {
protected:
    void SetUp() override {
        // The layout has to be bound before m is fetched, because m points into it.
        bindFreshLayout();
        m = CorvLayout_Metrics();
        get_scheduler().clear();
        // clear() leaves the drop count alone, so it is set back by hand. The scheduler is shared
        // by the whole process and would otherwise bring counts from an earlier test.
        get_scheduler().mDropped = 0;
    }
    void TearDown() override {
        // Emptied before the layout is forgotten, so the next user of the shared scheduler finds
        // no events left over.
        get_scheduler().clear();
        CorvLayout_Forget();
    }
    // The reply ring's records: the log lines, and what the callers were told
    // (token, then the "/fail"'s two texts).
    struct Drained {
        std::vector<std::string> lines;
        std::vector<std::string> told;
    };
    Drained drain() {
        Drained d;
        // The callback captures nothing and reaches the result through ctx. Draining consumes the
        // records, so a test that needs both lines and replies has to take them from one call.
        cv_egress_rt_drain(
            [](void* ctx, uint32_t token, uint32_t, const uint8_t* osc, uint32_t len, int32_t) {
                auto& out = *static_cast<Drained*>(ctx);
                const std::string bytes(reinterpret_cast<const char*>(osc), len);
                // Token 0 marks log records, whose text is read from byte 24 up to its null. Any
                // other token is a caller's, and its record is parsed as an OSC message with two
                // strings.
                if (token == 0) {
                    out.lines.emplace_back(bytes.c_str() + 24);
                    return;
                }
                const osc_test::Parsed p = osc_test::parse(bytes);
                out.told.push_back(std::to_string(token) + " " + p.address + " " + p.s(0) + " " + p.s(1));
            },
            &d, 0);
        return d;
    }
    std::vector<std::string> logLines() { return drain().lines; }
    PerformanceMetrics* m = nullptr;
};

TEST_F(SchedulerEntries, DispatchCountsDepthAndLogsEveryRefusal) {
    for (uint32_t i = 0; i < SCHEDULER_SLOTS; ++i) ASSERT_TRUE(scheduled_dispatch("abcd", 4, 9, ntp(kToday, i), SCHED_TAG_SYNTH));
    EXPECT_EQ(m->scheduler_queue_depth.load(), SCHEDULER_SLOTS);
    EXPECT_EQ(m->scheduler_queue_max.load(), SCHEDULER_SLOTS);
    EXPECT_FALSE(scheduled_dispatch("abcd", 4, 9, ntp(kToday), SCHED_TAG_SYNTH));
    cv_log_reset_brake();  // the log would count the same line instead of writing it
    EXPECT_FALSE(scheduled_dispatch("abcd", 4, 9, ntp(kToday), SCHED_TAG_SYNTH));
    // The scheduler's own count leaves out a full heap, while the metric counts each refused
    // dispatch.
    EXPECT_EQ(get_scheduler().dropped(), 0u);
    EXPECT_EQ(m->scheduler_queue_dropped.load(), 2u);
    // With the queue emptied, the next refusal can only come from the size.
    get_scheduler().clear();
    std::vector<uint8_t> big(SCHEDULER_DATA_SIZE + 1);
    EXPECT_FALSE(scheduled_dispatch(big.data(), big.size(), 9, 1, SCHED_TAG_DEFAULT));
    EXPECT_EQ(m->scheduler_queue_dropped.load(), 3u);
    const Drained d = drain();
    EXPECT_EQ(d.lines, (std::vector<std::string>{
                           "WARNING: scheduler full (512 events) - scheduled message dropped",
                           "WARNING: scheduler full (512 events) - scheduled message dropped",
                           "WARNING: scheduled message too large (524289 bytes, max 524288) - dropped",
                       }));
    // Each sender hears that none of what it sent will run.
    EXPECT_EQ(d.told, (std::vector<std::string>{
                          "9 /fail #bundle scheduler full: dropped, none of it runs",
                          "9 /fail #bundle scheduler full: dropped, none of it runs",
                          "9 /fail /schedule too large for the scheduler: dropped, none of it runs",
                      }));
    // The oversized message had time 1, so it would be due here if any part of it had been queued.
    auto ev = get_scheduler().popDue(1);
    EXPECT_LT(ev.slot, 0);
}

TEST_F(SchedulerEntries, DeferredTicksAreSilentAndCountEveryRefusal) {
    // This entry takes NTP seconds as a double, not fixed point: the half second turns up as
    // fraction 0x80000000.
    ASSERT_TRUE(cv_defer_schedule(kToday + 0.5, SCHED_TAG_CLOCK, 4, "tick", 4));
    auto ev = get_scheduler().popDue(ntp(kToday + 1));
    ASSERT_GE(ev.slot, 0);
    EXPECT_EQ(ev.when, ntp(kToday, 0x80000000u));
    EXPECT_EQ(ev.meta->origin, 4u);
    EXPECT_EQ(ev.tag, SCHED_TAG_CLOCK);
    get_scheduler().release(ev);
    EXPECT_EQ(m->scheduler_queue_depth.load(), 0u);  // depth is not tracked for ticks

    for (uint32_t i = 0; i < SCHEDULER_SLOTS; ++i) ASSERT_TRUE(cv_defer_schedule(kToday, SCHED_TAG_CLOCK, 0, "t", 1));
    EXPECT_FALSE(cv_defer_schedule(kToday, SCHED_TAG_CLOCK, 0, "t", 1));
    get_scheduler().clear();
    std::vector<uint8_t> big(SCHEDULER_DATA_SIZE + 1);
    EXPECT_FALSE(cv_defer_schedule(kToday, SCHED_TAG_CLOCK, 0, big.data(), big.size()));
    // One refusal for a full heap and one for size. A plain add counts neither in dropped(), but
    // here both are counted, there and in the metric, and they outlast the clear between them.
    EXPECT_EQ(get_scheduler().dropped(), 2u);
    EXPECT_EQ(m->scheduler_queue_dropped.load(), 2u);
    EXPECT_TRUE(logLines().empty());
}

}  // namespace

}  // namespace engine_scheduler_test
