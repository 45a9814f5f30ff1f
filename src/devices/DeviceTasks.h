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

// Set while the server shuts down (cleared when an engine starts): the
// device work's retries and waits (a busy JACK server asked again, a
// device's first calls waited for) end at once rather than hold the exit.
void setDeviceWorkEnded(bool ended);
bool deviceWorkEnded();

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
    // Refuses new tasks and drops the queued ones (the server is ending:
    // a queued reopen or listing would only hold its exit), lets the one
    // that runs end, joins the thread. A task that does not end within
    // `wait` is left running, its thread detached: false then, and the
    // queue and what the task uses must outlive the process.
    bool stop(std::chrono::milliseconds wait = std::chrono::milliseconds::max());
    bool threadStarted() const;
    bool stopping() const { return mStop.load(); }

private:
    void loop();

    mutable std::mutex mMutex;
    std::condition_variable mCv;
    std::deque<Task> mTasks;
    std::atomic<bool> mStop{false};
    // Under the mutex: the thread's loop has returned.
    bool mEnded = false;
    std::condition_variable mEndedCv;
    std::thread mThread;
};
