// The swap gate's try-lock and the device-task queue.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

#include "devices/DeviceTasks.h"

using namespace std::chrono_literals;

namespace device_tasks_test {

namespace {

TEST(SwapGate, TriesTheGivenNumberOfTimes) {
    std::recursive_mutex gate;
    std::unique_lock<std::recursive_mutex> lock;
    EXPECT_FALSE(tryAcquireGate(lock, gate, 0, 0));
    EXPECT_FALSE(lock.owns_lock());
    EXPECT_EQ(lock.mutex(), &gate);

    EXPECT_TRUE(tryAcquireGate(lock, gate, 1, 0));
    EXPECT_TRUE(lock.owns_lock());
    // Recursive: the holder may take it again.
    std::unique_lock<std::recursive_mutex> again;
    EXPECT_TRUE(tryAcquireGate(again, gate, 1, 0));
    again.unlock();

    // Another thread gives up after its tries, pausing after every one.
    auto other = std::async(std::launch::async, [&gate] {
        std::unique_lock<std::recursive_mutex> l;
        const auto start = std::chrono::steady_clock::now();
        const bool got = tryAcquireGate(l, gate, 3, 20);
        return std::pair{got, std::chrono::steady_clock::now() - start};
    });
    const auto [got, took] = other.get();
    EXPECT_FALSE(got);
    EXPECT_GE(took, 60ms);

    // Rebinding releases what the lock held before.
    std::recursive_mutex second;
    EXPECT_TRUE(tryAcquireGate(lock, second, 1, 0));
    auto free = std::async(std::launch::async, [&gate] {
        std::unique_lock<std::recursive_mutex> l;
        return tryAcquireGate(l, gate, 1, 0);
    });
    EXPECT_TRUE(free.get());
}

TEST(SwapGate, PhaseAndStampGuardsRestoreAndStamp) {
    std::atomic<DevicePhase> phase{DevicePhase::Idle};
    {
        PhaseGuard outer(phase, DevicePhase::Swapping);
        EXPECT_EQ(phase.load(), DevicePhase::Swapping);
        {
            PhaseGuard inner(phase, DevicePhase::Recovering);
            EXPECT_EQ(phase.load(), DevicePhase::Recovering);
        }
        EXPECT_EQ(phase.load(), DevicePhase::Swapping);
    }
    EXPECT_EQ(phase.load(), DevicePhase::Idle);

    SteadyStamp stamp{std::chrono::steady_clock::time_point{}};
    std::chrono::steady_clock::time_point during;
    {
        SelfTriggerSpan span(stamp);
        during = stamp.load();
        EXPECT_NE(during, std::chrono::steady_clock::time_point{});
        std::this_thread::sleep_for(2ms);
    }
    EXPECT_GT(stamp.load(), during);
}

TEST(DeviceTaskQueue, RunsInOrderSurvivesThrowsAndDropsTheQueuedOnStop) {
    DeviceTaskQueue q;
    EXPECT_FALSE(q.threadStarted());  // lazily started
    q.post({});                        // an empty task is ignored
    EXPECT_FALSE(q.threadStarted());

    std::vector<int> ran;
    std::mutex m;
    std::promise<void> release;
    auto gate = release.get_future().share();
    q.post([gate] { gate.wait(); });  // holds the queue while more are posted
    EXPECT_TRUE(q.threadStarted());
    q.post([] { throw std::runtime_error("device went away"); });
    q.post([] { throw 7; });
    for (int i = 0; i < 5; ++i)
        q.post([i, &ran, &m, &q] {
            std::lock_guard<std::mutex> l(m);
            ran.push_back(i);
            if (i == 0) {
                q.post([&ran, &m] {  // a task may post further tasks
                    std::lock_guard<std::mutex> l2(m);
                    ran.push_back(100);
                });
            }
        });
    release.set_value();
    auto ranCount = [&ran, &m] {
        std::lock_guard<std::mutex> l(m);
        return ran.size();
    };
    for (int i = 0; i < 400 && ranCount() < 6; ++i) std::this_thread::sleep_for(5ms);
    {
        std::lock_guard<std::mutex> l(m);
        EXPECT_EQ(ran, (std::vector<int>{0, 1, 2, 3, 4, 100}));
    }

    // Tasks queued when the stop begins are dropped; the one that runs ends.
    std::promise<void> release2;
    auto gate2 = release2.get_future().share();
    q.post([gate2] { gate2.wait(); });
    for (int i = 5; i < 7; ++i)
        q.post([i, &ran, &m] {
            std::lock_guard<std::mutex> l(m);
            ran.push_back(i);
        });
    // The gate opens only once the stop has begun, so the tasks behind it
    // are the ones queued when it began.
    std::thread opener([&release2, &q] {
        while (!q.stopping()) std::this_thread::yield();
        release2.set_value();
    });
    q.stop();
    opener.join();
    EXPECT_EQ(ran, (std::vector<int>{0, 1, 2, 3, 4, 100}));

    // A second stop runs whatever a post may have queued before it returns,
    // so it ends the wait for a task that must never run.
    bool late = false;
    q.post([&late] { late = true; });
    EXPECT_FALSE(q.threadStarted()) << "a post after the stop started a thread";
    q.stop();
    EXPECT_FALSE(late);
}

TEST(DeviceTaskQueue, StopWithoutTasksStartsNoThread) {
    DeviceTaskQueue q;
    q.stop();
    q.post([] {});
    EXPECT_FALSE(q.threadStarted());
}

}  // namespace

}  // namespace device_tasks_test
