// Hot-plug of MIDI ports: the announce thread turns sequencer client and
// port announcements into signals; the coalescer waits for a burst of them
// to go quiet and then has the service rescan twice.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "midi_seq.h"

namespace corvantine_midi::watcher {

using HotplugFn = std::function<void()>;

// What the coalescer measures its quiet period and second-scan delay on:
// the steady clock in the server, a clock the test moves in the tests.
class Clock {
public:
    using time_point = std::chrono::steady_clock::time_point;
    virtual ~Clock() = default;
    virtual time_point now() = 0;
    // Blocks on cv, whose mutex lock holds, until ready() or until the clock
    // reaches deadline (time_point::max(): never); returns ready().
    virtual bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, time_point deadline,
                            const std::function<bool()>& ready) = 0;
};

Clock& steady_clock();

// A queue of empty signals with a count of live sending ends.
struct SignalQueue {
    explicit SignalQueue(Clock& c) : clock(c) {}
    Clock& clock;
    std::mutex mutex;
    std::condition_variable cv;
    size_t pending = 0;
    int senders = 0;

    void send();
    void addSender();
    void dropSender();
    // False when every sending end is gone and nothing is pending.
    bool wait();
    enum WaitResult { Signal, Deadline, Closed };
    WaitResult waitUntil(Clock::time_point deadline);
    // Lets time pass, signals or not, until deadline or until stop is set.
    void sleepUntil(Clock::time_point deadline, const std::atomic<bool>& stop);
};

class Coalescer {
public:
    static constexpr auto kQuiet = std::chrono::milliseconds(200);
    static constexpr auto kSecondScanDelay = std::chrono::milliseconds(450);

    // Null when the thread cannot be started.
    static std::unique_ptr<Coalescer> start(HotplugFn onHotplug, Clock& clock);
    ~Coalescer();
    std::shared_ptr<SignalQueue> queue() const { return mQueue; }

private:
    Coalescer() = default;
    std::shared_ptr<SignalQueue> mQueue;
    std::shared_ptr<std::atomic<bool>> mStop;
    std::thread mWorker;
};

// Starts "cv-midi-watch", which owns the coalescer from then on and
// releases it as it ends. Without the thread the coalescer is released here.
std::thread start_announce(seq::Sequencer& sequencer, std::unique_ptr<Coalescer> coalescer,
                           std::shared_ptr<std::atomic<bool>> stop, bool* started);

}  // namespace corvantine_midi::watcher
