/*
 * Drives a reader thread that runs registered tasks and ring drains in passes, paced by a counter
 * the tests bump to stand for an audio block. Tasks record what ran in atomics or a locked log,
 * and the test thread polls these until a pass shows up. Timing checks swap in a fake clock that
 * moves when a test advances it, so durations come out exact.
 */
#include "workers/RingReader.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// Polls about once a millisecond, with one last check after the final sleep. The real limit can
// exceed ms, since each sleep may run long.
template <class Pred>
bool waitFor(Pred p, int ms = 2000) {
    for (int i = 0; i < ms; ++i) {
        if (p()) return true;
        std::this_thread::sleep_for(1ms);
    }
    return p();
}

// A small framed ring of its own.
struct TestRing {
    std::vector<uint8_t> bytes = std::vector<uint8_t>(4096, 0);
    std::atomic<int32_t> head{0}, tail{0}, seq{0};
    // The view points into this object, so the ring has to outlive any reader draining it.
    RingView view() { return {bytes.data(), uint32_t(bytes.size()), &head, &tail, &seq}; }
    bool put(const std::string& s, uint32_t src = 7) {
        return framed_ring_write(view(), nullptr, src, nullptr, s.data(), s.size());
    }
};

// Shared by the tests and not reset between them, so they rely on differences and not on absolute
// values.
std::atomic<uint64_t> g_fakeUs{1000000};
uint64_t fakeClock() { return g_fakeUs.load(); }

class RingReaderTest : public ::testing::Test {
protected:
    // The clock is set on the class and not on one reader, so it would otherwise leak into the
    // next test.
    void TearDown() override { RingReader::setClockForTest(nullptr); }
    // The value must change before the notify: a thread in an atomic wait goes back to sleep if it
    // still sees the old value.
    void bump() {
        counter.fetch_add(1);
        counter.notify_all();
    }
    std::atomic<uint32_t> counter{0};
    std::mutex m;
    std::vector<std::string> log;
    void note(const std::string& s) {
        std::lock_guard<std::mutex> lk(m);
        log.push_back(s);
    }
    std::vector<std::string> snapshot() {
        std::lock_guard<std::mutex> lk(m);
        return log;
    }
};

TEST_F(RingReaderTest, EachPassRunsEntriesInRegistrationOrderOncePerBlock) {
    TestRing ring;
    RingReader r("test");
    r.setWake(&counter);
    r.addTask([&] { note("replies"); });
    r.addDrain(ring.bytes.data(), uint32_t(ring.bytes.size()), &ring.head, &ring.tail,
               [&](uint32_t src, const uint8_t* p, uint32_t len, uint32_t) {
                   note("ring:" + std::to_string(src) + ":" + std::string(reinterpret_cast<const char*>(p), len));
               });
    r.addTask([&] { note("egress"); });
    r.start();
    ASSERT_TRUE(ring.put("abcd"));
    // It adds no log entry, so four entries are expected from three records and two tasks; head
    // meeting tail shows that it was consumed.
    ASSERT_TRUE(ring.put(""));  // a header-only record is consumed silently
    ASSERT_TRUE(ring.put("efgh", 9));
    std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(snapshot().empty()) << "no pass without a block";
    bump();
    ASSERT_TRUE(waitFor([&] { return snapshot().size() >= 4; }));
    // Leaves time for an unwanted second pass to show up in the log.
    std::this_thread::sleep_for(10ms);
    EXPECT_EQ(snapshot(), (std::vector<std::string>{"replies", "ring:7:abcd", "ring:9:efgh", "egress"}));
    EXPECT_EQ(ring.head.load(), ring.tail.load());
    r.stop();
}

TEST_F(RingReaderTest, WithoutCounterItPassesEveryMillisecond) {
    std::atomic<int> passes{0};
    RingReader r("test");
    r.addTask([&] { passes.fetch_add(1); });
    r.start();
    EXPECT_TRUE(waitFor([&] { return passes.load() >= 5; }, 1000));
    r.stop();
}

TEST_F(RingReaderTest, PauseParksUntilResumeAndTheNextBlock) {
    std::atomic<int> passes{0};
    RingReader r("test");
    r.setWake(&counter);
    r.addTask([&] { passes.fetch_add(1); });
    r.pause();  // before start: returns at once
    r.start();
    r.pause();
    EXPECT_TRUE(r.isParked());
    const uint32_t afterPause = counter.load();
    EXPECT_GE(afterPause, 1u) << "pause bumps the counter to free the wait";
    EXPECT_EQ(passes.load(), 0);
    r.resume();
    // Neither resume nor the counter bump made by pause may count as a block.
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(passes.load(), 0) << "no pass until the counter moves again";
    bump();
    EXPECT_TRUE(waitFor([&] { return passes.load() == 1; }));
    // Stopping a parked reader releases and joins it.
    r.pause();
    ASSERT_TRUE(r.isParked());
    r.stop();
}

// A pause that waited here would wait for its own thread to park and never return. The second bump
// shows that the call leaves no pause pending either.
TEST_F(RingReaderTest, PauseFromTheGatewayThreadItselfDoesNotWait) {
    std::atomic<int> passes{0};
    RingReader r("test");
    r.setWake(&counter);
    r.addTask([&] {
        r.pause();
        passes.fetch_add(1);
    });
    r.start();
    bump();
    ASSERT_TRUE(waitFor([&] { return passes.load() == 1; }));
    EXPECT_FALSE(r.isParked());
    bump();
    EXPECT_TRUE(waitFor([&] { return passes.load() == 2; }));
    r.stop();
}

TEST_F(RingReaderTest, SlowPassHookFiresAtTheThresholdAndFiguresFollowTheClock) {
    RingReader::setClockForTest(fakeClock);
    std::atomic<uint32_t> advance{0};
    std::atomic<int> passes{0};
    std::vector<uint32_t> slow;
    std::mutex sm;
    RingReader r("test");
    r.setWake(&counter);
    r.setSlowPassThresholdUs(250000);
    r.onSlowPass([&](uint32_t us) {
        std::lock_guard<std::mutex> lk(sm);
        slow.push_back(us);
    });
    r.addTask([&] {
        // Moving the clock inside the task makes the pass last exactly the chosen number of
        // microseconds.
        g_fakeUs.fetch_add(advance.load());
        passes.fetch_add(1);
    });
    r.start();
    // Just below, exactly at and far below the threshold: the hook must report 250000 alone, and
    // the short last pass must not lower the maximum.
    for (uint32_t us : {249999u, 250000u, 10u}) {
        advance.store(us);
        const int before = passes.load();
        bump();
        ASSERT_TRUE(waitFor([&] { return passes.load() == before + 1; }));
        // The task raises passes before its pass has ended, so this gives the reader time to take
        // the end time and call the hook before the clock moves again.
        std::this_thread::sleep_for(5ms);
    }
    {
        std::lock_guard<std::mutex> lk(sm);
        EXPECT_EQ(slow, (std::vector<uint32_t>{250000u}));
    }
    EXPECT_EQ(r.maxPassUs(), 250000u);
    EXPECT_EQ(r.recentMaxPassUs(), 250000u);
    EXPECT_EQ(r.inFlightUs(), 0u);
    // 61 seconds in microseconds, enough for the 250000 to drop out of the recent maximum.
    g_fakeUs.fetch_add(61000000);  // a minute without passes
    EXPECT_EQ(r.recentMaxPassUs(), 0u);
    r.resetMaxPassUs();
    EXPECT_EQ(r.maxPassUs(), 0u);
    r.stop();
}

TEST_F(RingReaderTest, InFlightShowsTheRunningPass) {
    RingReader::setClockForTest(fakeClock);
    std::atomic<bool> inside{false}, release{false};
    RingReader r("test");
    r.setWake(&counter);
    r.addTask([&] {
        inside.store(true);
        while (!release.load()) std::this_thread::sleep_for(1ms);
    });
    r.start();
    bump();
    ASSERT_TRUE(waitFor([&] { return inside.load(); }));
    // The pass has already started and is held open, so its running time is exactly this step.
    g_fakeUs.fetch_add(1234);
    EXPECT_EQ(r.inFlightUs(), 1234u);
    // Must precede stop, which joins the thread: the task loops until it sees this flag.
    release.store(true);
    r.stop();
}

}  // namespace
