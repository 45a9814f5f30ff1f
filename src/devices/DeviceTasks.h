// The serialisation of device work: the swap gate every device change holds,
// the phase that tells the watchdog and the hot-plug listener to stay out of
// the way, the stamp that marks device-list changes the engine caused
// itself, and the one background thread that runs slow device work in order.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

enum class DevicePhase : uint8_t { Idle = 0, Swapping = 1, Recovering = 2 };

// Holds a phase for exactly as long as the gate is held.
struct PhaseGuard {
    PhaseGuard(std::atomic<DevicePhase>& p, DevicePhase next) : phase(p), prev(p.load()) { phase.store(next); }
    ~PhaseGuard() { phase.store(prev); }
    PhaseGuard(const PhaseGuard&) = delete;
    PhaseGuard& operator=(const PhaseGuard&) = delete;

    std::atomic<DevicePhase>& phase;
    DevicePhase prev;
};

using SteadyStamp = std::atomic<std::chrono::steady_clock::time_point>;

// Stamps the start and the end of a change of the device manager.
struct SelfTriggerSpan {
    explicit SelfTriggerSpan(SteadyStamp& s) : stamp(s) { stamp.store(std::chrono::steady_clock::now()); }
    ~SelfTriggerSpan() { stamp.store(std::chrono::steady_clock::now()); }
    SelfTriggerSpan(const SelfTriggerSpan&) = delete;
    SelfTriggerSpan& operator=(const SelfTriggerSpan&) = delete;

    SteadyStamp& stamp;
};

// Releases whatever lock owned, rebinds it to gate, then tries it up to
// `attempts` times, sleeping `sleepMs` after every failed try.
bool tryAcquireGate(std::unique_lock<std::recursive_mutex>& lock, std::recursive_mutex& gate, int attempts,
                    int sleepMs);

// Runs queued tasks one after another on a thread started with the first
// task. A task that throws is logged and the thread goes on.
class DeviceTaskQueue {
public:
    using Task = std::function<void()>;

    DeviceTaskQueue() = default;
    ~DeviceTaskQueue() { stop(); }
    DeviceTaskQueue(const DeviceTaskQueue&) = delete;
    DeviceTaskQueue& operator=(const DeviceTaskQueue&) = delete;

    // Dropped silently when empty or once stop has begun.
    void post(Task task);
    // Refuses new tasks, lets the queued ones run, joins the thread.
    void stop();
    bool threadStarted() const;
    bool stopping() const { return mStop.load(); }

private:
    void loop();

    mutable std::mutex mMutex;
    std::condition_variable mCv;
    std::deque<Task> mTasks;
    std::atomic<bool> mStop{false};
    std::thread mThread;
};
