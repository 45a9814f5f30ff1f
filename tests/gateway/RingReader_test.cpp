#include "gateway/RingReader.h"

#include <gtest/gtest.h>

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ThreadSleeps.h"

namespace ring_reader_test {

namespace {

using namespace std::chrono_literals;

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
    RingView view() { return {bytes.data(), uint32_t(bytes.size()), &head, &tail, &seq}; }
    bool put(const std::string& s, uint32_t src = 7) {
        return framed_ring_write(view(), nullptr, src, nullptr, s.data(), s.size());
    }
};

std::set<pid_t> threadsOfThisProcess() {
    std::set<pid_t> out;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/task"))
        out.insert(pid_t(std::stol(e.path().filename().string())));
    return out;
}

std::atomic<uint64_t> g_fakeUs{1000000};
uint64_t fakeClock() { return g_fakeUs.load(); }

class RingReaderTest : public ::testing::Test {
protected:
    void TearDown() override { RingReader::setClockForTest(nullptr); }
    // A reader that passes only when rung, as the engine's does between its
    // timer's passes.
    RingReader r{"test"};
    void SetUp() override { r.setTimerMs(0); }
    void bump() { r.ring(); }
    // Starts the reader and learns its thread, for readerSleeps.
    void start() {
        const std::set<pid_t> before = threadsOfThisProcess();
        r.start();
        for (pid_t t : threadsOfThisProcess())
            if (!before.count(t)) readerTid = t;
        ASSERT_NE(readerTid, 0);
    }
    // The marker an absence check ends on: the reader only waits for its
    // bell or parked, so once it sleeps unparked it has run every pass it
    // was going to run without a further ring.
    bool readerSleeps() { return waitFor([&] { return !r.isParked() && e2e::threadSleeps(readerTid); }); }
    pid_t readerTid = 0;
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
    r.addTask([&] { note("replies"); });
    r.addDrain(ring.bytes.data(), uint32_t(ring.bytes.size()), &ring.head, &ring.tail,
               [&](uint32_t src, const uint8_t* p, uint32_t len, uint32_t) {
                   note("ring:" + std::to_string(src) + ":" + std::string(reinterpret_cast<const char*>(p), len));
               });
    r.addTask([&] { note("egress"); });
    start();
    ASSERT_TRUE(ring.put("abcd"));
    ASSERT_TRUE(ring.put(""));  // a header-only record is consumed silently
    ASSERT_TRUE(ring.put("efgh", 9));
    ASSERT_TRUE(readerSleeps());
    EXPECT_TRUE(snapshot().empty()) << "no pass without a ring";
    bump();
    ASSERT_TRUE(waitFor([&] { return snapshot().size() >= 4; }));
    ASSERT_TRUE(readerSleeps());
    EXPECT_EQ(snapshot(), (std::vector<std::string>{"replies", "ring:7:abcd", "ring:9:efgh", "egress"}));
    EXPECT_EQ(ring.head.load(), ring.tail.load());
    r.stop();
}

TEST_F(RingReaderTest, WithoutRingsItPassesOnItsTimer) {
    std::atomic<int> passes{0};
    RingReader timed("timed");  // the default timer: every millisecond
    timed.addTask([&] { passes.fetch_add(1); });
    timed.start();
    EXPECT_TRUE(waitFor([&] { return passes.load() >= 5; }, 1000));
    timed.stop();
}

// The audio thread's check at a block's end: a ring only when a drained ring
// holds a record or a task's probe reports work.
TEST_F(RingReaderTest, RingIfPendingRingsOnlyForWork) {
    TestRing ring;
    std::atomic<bool> taskWork{false};
    std::atomic<int> passes{0}, drained{0};
    r.addDrain(ring.bytes.data(), uint32_t(ring.bytes.size()), &ring.head, &ring.tail,
               [&](uint32_t, const uint8_t*, uint32_t, uint32_t) { drained.fetch_add(1); });
    r.addTask([] {});  // no probe: never the reason for a ring
    r.addTask(
        [&] {
            taskWork.store(false);
            passes.fetch_add(1);
        },
        [&] { return taskWork.load(); });
    r.start();
    // The bell itself tells a ring from none: no pass has to be waited out.
    for (int i = 0; i < 20; ++i) r.ringIfPending();
    EXPECT_EQ(r.ringsForTest(), 0u) << "idle blocks ring nothing";

    ASSERT_TRUE(ring.put("abcd"));
    r.ringIfPending();
    EXPECT_EQ(r.ringsForTest(), 1u) << "a record rings";
    ASSERT_TRUE(waitFor([&] { return drained.load() == 1; }));
    ASSERT_TRUE(waitFor([&] { return passes.load() == 1; })) << "a pass runs every entry";

    taskWork.store(true);
    r.ringIfPending();
    EXPECT_EQ(r.ringsForTest(), 2u) << "a task's work rings";
    ASSERT_TRUE(waitFor([&] { return passes.load() == 2; }));
    // The pass took the task's work and the record is drained: nothing is
    // left to ring for.
    for (int i = 0; i < 20; ++i) r.ringIfPending();
    EXPECT_EQ(r.ringsForTest(), 2u) << "done work rings nothing";
    r.stop();
    EXPECT_EQ(passes.load(), 2);
    EXPECT_EQ(drained.load(), 1);
}

// Rings from many threads against a reader that keeps falling asleep: a
// ring is never lost, so the last record always gets its pass.
TEST_F(RingReaderTest, NoRingIsLostAgainstASleepingReader) {
    TestRing ring;
    std::atomic<int> drained{0};
    r.addDrain(ring.bytes.data(), uint32_t(ring.bytes.size()), &ring.head, &ring.tail,
               [&](uint32_t, const uint8_t*, uint32_t, uint32_t) { drained.fetch_add(1); });
    r.start();
    // Waiting by yielding, so each ring meets the reader at a different
    // point between its pass and its sleep.
    constexpr int kRounds = 2000;
    for (int i = 0; i < kRounds; ++i) {
        ASSERT_TRUE(ring.put("x"));
        r.ringIfPending();
        const auto giveUp = std::chrono::steady_clock::now() + 2s;
        while (drained.load() != i + 1 && std::chrono::steady_clock::now() < giveUp) std::this_thread::yield();
        ASSERT_EQ(drained.load(), i + 1) << "round " << i;
    }
    r.stop();
}

TEST_F(RingReaderTest, PauseParksUntilResumeAndTheNextBlock) {
    std::atomic<int> passes{0};
    r.addTask([&] { passes.fetch_add(1); });
    r.pause();  // before start: returns at once
    start();
    r.pause();
    EXPECT_TRUE(r.isParked());
    EXPECT_EQ(passes.load(), 0) << "the ring that frees the wait for the pause runs no pass";
    r.resume();
    ASSERT_TRUE(readerSleeps());
    EXPECT_EQ(passes.load(), 0) << "no pass until the next ring";
    bump();
    EXPECT_TRUE(waitFor([&] { return passes.load() == 1; }));
    // Stopping a parked reader releases and joins it.
    r.pause();
    ASSERT_TRUE(r.isParked());
    r.stop();
}

TEST_F(RingReaderTest, PauseFromTheGatewayThreadItselfDoesNotWait) {
    std::atomic<int> passes{0};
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
    r.setSlowPassThresholdUs(250000);
    r.onSlowPass([&](uint32_t us) {
        std::lock_guard<std::mutex> lk(sm);
        slow.push_back(us);
    });
    r.addTask([&] {
        g_fakeUs.fetch_add(advance.load());
        passes.fetch_add(1);
    });
    start();
    for (uint32_t us : {249999u, 250000u, 10u}) {
        advance.store(us);
        const int before = passes.load();
        bump();
        ASSERT_TRUE(waitFor([&] { return passes.load() == before + 1; }));
    }
    // The last task has run, so the clock stands still: nothing in flight
    // means the last pass has ended.
    ASSERT_TRUE(waitFor([&] { return r.inFlightUs() == 0; }));
    ASSERT_TRUE(readerSleeps()) << "and its hook has had its turn";
    {
        std::lock_guard<std::mutex> lk(sm);
        EXPECT_EQ(slow, (std::vector<uint32_t>{250000u}));
    }
    EXPECT_EQ(r.maxPassUs(), 250000u);
    EXPECT_EQ(r.recentMaxPassUs(), 250000u);
    EXPECT_EQ(r.inFlightUs(), 0u);
    g_fakeUs.fetch_add(61000000);  // a minute without passes
    EXPECT_EQ(r.recentMaxPassUs(), 0u);
    r.resetMaxPassUs();
    EXPECT_EQ(r.maxPassUs(), 0u);
    r.stop();
}

TEST_F(RingReaderTest, InFlightShowsTheRunningPass) {
    RingReader::setClockForTest(fakeClock);
    std::atomic<bool> inside{false}, release{false};
    r.addTask([&] {
        inside.store(true);
        while (!release.load()) std::this_thread::sleep_for(1ms);
    });
    r.start();
    bump();
    ASSERT_TRUE(waitFor([&] { return inside.load(); }));
    g_fakeUs.fetch_add(1234);
    EXPECT_EQ(r.inFlightUs(), 1234u);
    release.store(true);
    r.stop();
}

}  // namespace

}  // namespace ring_reader_test
