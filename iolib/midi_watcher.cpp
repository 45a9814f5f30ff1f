/*
 * Turns bursts of hot-plug announcements into pairs of rescans, using two threads joined by a
 * SignalQueue. The watch thread polls the sequencer's announce client and sends a signal for each
 * plug event; the coalescer's worker waits until the signals go quiet, calls the hot-plug
 * function, and calls it again after a delay. The watch thread owns the coalescer, so setting its
 * stop flag and joining it ends both threads. The queue's mutex guards the pending and sender
 * counts, while the stop flags are atomics set before the wake-up that makes them seen.
 */
#include "midi_watcher.h"

#include <pthread.h>

#include <system_error>

namespace corvantine_midi::watcher {

namespace {

// Linux allows 15 characters and refuses longer names. "cv-midi-hotswap" has exactly 15, and the
// result is not checked.
void nameThread(const char* name) { pthread_setname_np(pthread_self(), name); }

void sleepFor(std::chrono::milliseconds d) {
    // sleep_for on the steady clock resumes after a signal for the rest.
    const auto until = std::chrono::steady_clock::now() + d;
    while (std::chrono::steady_clock::now() < until) std::this_thread::sleep_until(until);
}

class SteadyClock final : public Clock {
public:
    time_point now() override { return std::chrono::steady_clock::now(); }
    bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, time_point deadline,
                    const std::function<bool()>& ready) override {
        // The largest time point means no deadline, so it gets a plain wait and stays out of any
        // deadline arithmetic.
        if (deadline == time_point::max()) {
            cv.wait(lock, ready);
            return true;
        }
        return cv.wait_until(lock, deadline, ready);
    }
};

// With signals at 0, 150 and 300 ms each one restarts the 200 ms wait, so the first scan runs at
// 500 ms and the second 450 ms after the first has returned. Signals sent during a scan or the
// delay stay pending and start another round.
void hotswapLoop(std::shared_ptr<SignalQueue> q, std::shared_ptr<std::atomic<bool>> stop, HotplugFn onHotplug) {
    nameThread("cv-midi-hotswap");
    for (;;) {
        if (!q->wait()) return;
        for (;;) {
            if (stop->load()) return;
            const auto r = q->waitUntil(q->clock.now() + Coalescer::kQuiet);
            if (r == SignalQueue::Closed) return;
            if (r == SignalQueue::Deadline) break;
        }
        if (stop->load()) return;
        onHotplug();
        q->sleepUntil(q->clock.now() + Coalescer::kSecondScanDelay, *stop);
        if (stop->load()) return;
        onHotplug();
    }
}

}  // namespace

Clock& steady_clock() {
    static SteadyClock clock;
    return clock;
}

void SignalQueue::send() {
    {
        std::lock_guard<std::mutex> lock(mutex);
        ++pending;
    }
    cv.notify_all();
}

void SignalQueue::addSender() {
    std::lock_guard<std::mutex> lock(mutex);
    ++senders;
}

void SignalQueue::dropSender() {
    {
        std::lock_guard<std::mutex> lock(mutex);
        --senders;
    }
    cv.notify_all();
}

bool SignalQueue::wait() {
    std::unique_lock<std::mutex> lock(mutex);
    clock.wait_until(lock, cv, Clock::time_point::max(), [&] { return pending > 0 || senders <= 0; });
    // Pending signals are handed out before the end is reported, even when no sender is left.
    if (pending == 0) return false;
    --pending;
    return true;
}

SignalQueue::WaitResult SignalQueue::waitUntil(Clock::time_point deadline) {
    std::unique_lock<std::mutex> lock(mutex);
    if (!clock.wait_until(lock, cv, deadline, [&] { return pending > 0 || senders <= 0; })) return Deadline;
    if (pending == 0) return Closed;
    --pending;
    return Signal;
}

void SignalQueue::sleepUntil(Clock::time_point deadline, const std::atomic<bool>& stop) {
    // Signals that arrive meanwhile stay pending for the next burst; the
    // coalescer's end sends one after setting stop, which ends the wait.
    std::unique_lock<std::mutex> lock(mutex);
    clock.wait_until(lock, cv, deadline, [&] { return stop.load(); });
}

std::unique_ptr<Coalescer> Coalescer::start(HotplugFn onHotplug, Clock& clock) {
    std::unique_ptr<Coalescer> c(new Coalescer);
    c->mQueue = std::make_shared<SignalQueue>(clock);
    // Counted before the worker starts, or its first wait() would find no sender and end the
    // thread at once.
    c->mQueue->addSender();
    c->mStop = std::make_shared<std::atomic<bool>>(false);
    try {
        c->mWorker = std::thread(hotswapLoop, c->mQueue, c->mStop, std::move(onHotplug));
    } catch (const std::system_error&) {
        // The destructor runs here too, which is why the queue and the stop flag are created
        // before the thread.
        return nullptr;
    }
    return c;
}

// The flag is set before the signal, so a worker woken by it sees the stop. The join waits for a
// running hot-plug call to return, so the destroying thread must not hold a lock which that call
// needs.
Coalescer::~Coalescer() {
    mStop->store(true);
    mQueue->send();
    if (mWorker.joinable()) mWorker.join();
    mQueue->dropSender();
}

std::thread start_announce(seq::Sequencer& sequencer, std::unique_ptr<Coalescer> coalescer,
                           std::shared_ptr<std::atomic<bool>> stop, bool* started) {
    *started = false;
    // Opened here rather than on the thread: without a sequencer there is
    // nothing to watch, and no thread is left behind that ended at once.
    std::unique_ptr<seq::Announce> announce = sequencer.open_announce();
    // Returning destroys the coalescer argument, which stops and joins its worker.
    if (!announce) return {};
    auto body = [stop](std::unique_ptr<Coalescer> owned, std::unique_ptr<seq::Announce> ann) {
        nameThread("cv-midi-watch");
        const std::shared_ptr<SignalQueue> q = owned->queue();
        q->addSender();
        while (!stop->load()) {
            const seq::Announce::Next n = ann->next();
            if (n == seq::Announce::Failed) break;
            if (n == seq::Announce::Idle) {
                // The flag is read once per round, so on an idle sequencer a stop is noticed after
                // about 100 ms.
                sleepFor(std::chrono::milliseconds(100));
            } else if (n == seq::Announce::Plugged) {
                q->send();
            }
        }
        q->dropSender();
        ann.reset();
        // Joins the coalescer's worker, so whoever joins this thread also waits for a rescan still
        // running.
        owned.reset();
    };
    try {
        std::thread t(body, std::move(coalescer), std::move(announce));
        *started = true;
        return t;
    } catch (const std::system_error&) {
        return {};
    }
}

}  // namespace corvantine_midi::watcher
