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

// A queue of empty signals with a count of live sending ends.
struct SignalQueue {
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
    WaitResult waitUntil(std::chrono::steady_clock::time_point deadline);
};

class Coalescer {
public:
    static constexpr auto kQuiet = std::chrono::milliseconds(200);
    static constexpr auto kSecondScanDelay = std::chrono::milliseconds(450);

    // Null when the thread cannot be started.
    static std::unique_ptr<Coalescer> start(HotplugFn onHotplug);
    ~Coalescer();
    std::shared_ptr<SignalQueue> queue() const { return mQueue; }

private:
    Coalescer() = default;
    std::shared_ptr<SignalQueue> mQueue;
    std::shared_ptr<std::atomic<bool>> mStop;
    std::thread mWorker;
};

// Starts "cv-midi-announce", which owns the coalescer from then on and
// releases it as it ends. Without the thread the coalescer is released here.
std::thread start_announce(seq::Sequencer& sequencer, std::unique_ptr<Coalescer> coalescer,
                           std::shared_ptr<std::atomic<bool>> stop, bool* started);

}  // namespace corvantine_midi::watcher
