/*
 * Runs a fixed list of ring drains and tasks on one thread, one pass each time the wake counter
 * moves, or about every millisecond when there is no counter. Entries are added first, then
 * start() launches the thread; pause() parks it between two passes, resume() lets it go on and
 * stop() ends and joins it. These calls reach the thread through atomics, and bump the wake
 * counter where it may be asleep on it. Each pass is timed, and the longest, the recent longest
 * and the one under way can be read from other threads.
 */
#include "workers/RingReader.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>

namespace {

// One for the whole process: a fake clock applies to every reader. Null means the steady clock.
std::atomic<uint64_t (*)()> g_clock_override{nullptr};

uint64_t steady_us() {
    if (auto f = g_clock_override.load(std::memory_order_acquire)) return f();
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

// Sleeps the whole interval even when a signal interrupts it.
void sleep_ms_resumed(long ms) {
    // Split because the nanosecond part must stay below one second: 1500 ms becomes 1 s and
    // 500000000 ns.
    timespec req{ms / 1000, (ms % 1000) * 1000000L};
    timespec rem{};
    while (nanosleep(&req, &rem) != 0 && errno == EINTR) req = rem;
}

// Holds at the maximum instead of wrapping, so that a span of more than about 71 minutes does not
// read as a short one.
uint32_t cap_u32(uint64_t v) { return v > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(v); }

void raise_max(std::atomic<uint32_t>& slot, uint32_t v) {
    uint32_t cur = slot.load(std::memory_order_relaxed);
    // A failed exchange reloads `cur`, so the loop ends once the slot holds `v` or something
    // larger. A plain store could overwrite a larger value.
    while (v > cur && !slot.compare_exchange_weak(cur, v, std::memory_order_relaxed)) {
    }
}

}  // namespace

void RingReader::setClockForTest(uint64_t (*clock)()) { g_clock_override.store(clock, std::memory_order_release); }

// Only the pointer is kept, so the name must live as long as the reader.
RingReader::RingReader(const char* name) : mName(name ? name : "") {}

RingReader::~RingReader() {
    // Joined before the entries go, since a pass walks them.
    stop();
    mDrains.clear();
}

// Buffer, head and tail stay the caller's and must outlive the thread. The list has no lock, and
// growing it during a pass could move the entries being walked.
void RingReader::addDrain(uint8_t* buffer, uint32_t size, std::atomic<int32_t>* head, std::atomic<int32_t>* tail,
                          OnMessage onMessage, CvDrainMetrics metrics) {
    Drain d;
    d.buffer = buffer;
    d.size = size;
    d.head = head;
    d.tail = tail;
    d.onMessage = std::move(onMessage);
    d.metrics = metrics;
    d.state.last = -1;
    mDrains.push_back(std::move(d));
}

void RingReader::addTask(std::function<void()> task) {
    Drain d;
    d.task = std::move(task);
    mDrains.push_back(std::move(d));
}

void RingReader::start() {
    if (mThread.joinable()) return;
    mExit.store(false, std::memory_order_release);
    // Taken before the thread exists, so a block finished right after start
    // is not mistaken for the starting value.
    if (mWake) mLastWake = mWake->load(std::memory_order_acquire);
    mThread = std::thread([this] { run(); });
}

void RingReader::stop() {
    if (!mThread.joinable()) return;
    // Set before the wake-ups below, so that the woken thread sees it and returns without another
    // pass; records still in the rings stay there. The counter has to change as well, because an
    // atomic wait goes back to sleep on an unchanged value.
    mExit.store(true, std::memory_order_release);
    if (mWake) {
        mWake->fetch_add(1, std::memory_order_acq_rel);
        mWake->notify_all();
    }
    // Frees a thread that is parked. The join must come from another thread, as a thread cannot
    // join itself.
    mPauseRequest.store(0, std::memory_order_release);
    mPauseRequest.notify_all();
    mThread.join();
}

void RingReader::pause() {
    // On the reader's own thread this would wait for itself until the timeout.
    if (!mThread.joinable() || std::this_thread::get_id() == mThread.get_id()) return;
    mPauseRequest.store(1, std::memory_order_release);
    if (mWake) {
        mWake->fetch_add(1, std::memory_order_acq_rel);
        mWake->notify_all();
    }
    // A pass under way is finished first, as parking happens only between passes. After a timeout
    // the request stays set and the reader parks later, so a caller that needs it parked should
    // ask isParked().
    for (int i = 0; i < 2000 && mParked.load(std::memory_order_acquire) == 0; ++i) sleep_ms_resumed(1);
    if (mParked.load(std::memory_order_acquire) == 0) {
        std::fprintf(stderr, "[%s] pause: reader did not park within 2s \xE2\x80\x94 proceeding unparked\n", mName);
        std::fflush(stderr);
    }
}

void RingReader::resume() {
    mPauseRequest.store(0, std::memory_order_release);
    mPauseRequest.notify_all();
}

void RingReader::run() {
    while (!mExit.load(std::memory_order_acquire)) {
        // A pause that arrived before the wait began has already bumped the
        // counter past mLastWake, so the wait below returns at once for it.
        if (mPauseRequest.load(std::memory_order_acquire) != 0) {
        } else if (mWake) {
            mWake->wait(mLastWake, std::memory_order_acquire);
            // Takes the newest value, so blocks that ended during a long pass share one: if the
            // counter went from 10 to 13 meanwhile, one pass follows and the next wait starts from
            // 13.
            mLastWake = mWake->load(std::memory_order_acquire);
        } else {
            sleep_ms_resumed(1);
        }
        if (mExit.load(std::memory_order_acquire)) return;
        if (mPauseRequest.load(std::memory_order_acquire) != 0) {
            mParked.store(1, std::memory_order_release);
            while (mPauseRequest.load(std::memory_order_acquire) == 1 && !mExit.load(std::memory_order_acquire))
                mPauseRequest.wait(1, std::memory_order_acquire);
            mParked.store(0, std::memory_order_release);
            // The counter moved while parked; the first pass after a resume
            // waits for the next block.
            if (mWake) mLastWake = mWake->load(std::memory_order_acquire);
            continue;
        }
        runPass();
    }
}

void RingReader::runPass() {
    const uint64_t startUs = steady_us();
    // 0 means that no pass is running, so a clock reading of 0 is stored as 1.
    mPassStartUs.store(startUs == 0 ? 1 : startUs, std::memory_order_release);
    for (Drain& d : mDrains) {
        if (d.task)
            d.task();
        else
            drainRing(d);
    }
    const uint64_t endUs = steady_us();
    mPassStartUs.store(0, std::memory_order_release);
    const uint32_t passUs = cap_u32(endUs > startUs ? endUs - startUs : 0);
    raise_max(mMaxPassUs, passUs);
    const uint64_t epoch = endUs / kEpochUs;
    // Slots are reused in a ring of twelve 5-second epochs. A pass ending at 63000000 us is in
    // epoch 12 and takes slot 0, last used by epoch 0, whose maximum is cleared first.
    const int slot = static_cast<int>(epoch % kEpochSlots);
    if (mRecentEpoch[slot].load(std::memory_order_relaxed) != epoch) {
        mRecentMaxUs[slot].store(0, std::memory_order_relaxed);
        mRecentEpoch[slot].store(epoch, std::memory_order_relaxed);
    }
    raise_max(mRecentMaxUs[slot], passUs);
    // The hook runs on the reader thread between passes, and its own time is not part of the pass
    // measured.
    if (passUs >= mSlowPassThresholdUs && mOnSlowPass) mOnSlowPass(passUs);
}

void RingReader::drainRing(Drain& d) {
    if (!d.buffer || !d.head || !d.tail) return;
    // The reader owns no sequence word: the ring's writers keep it.
    const RingView view{d.buffer, d.size, d.head, d.tail, nullptr};
    // Sequence state is handed over only when there is a gap counter to feed.
    CvDrainState* state = d.metrics.gaps ? &d.state : nullptr;
    ring_drain(view, state, d.metrics, 0, [&](const RingRecord& rec) {
        if (rec.payloadLen > 0 && d.onMessage)
            d.onMessage(rec.sourceId, rec.payload, rec.payloadLen, static_cast<uint32_t>(rec.sequence));
        return true;
    });
}

void RingReader::resetMaxPassUs() {
    mMaxPassUs.store(0, std::memory_order_relaxed);
    for (int i = 0; i < kEpochSlots; ++i) {
        mRecentEpoch[i].store(0, std::memory_order_relaxed);
        mRecentMaxUs[i].store(0, std::memory_order_relaxed);
    }
}

uint32_t RingReader::recentMaxPassUs() const {
    const uint64_t epoch = steady_us() / kEpochUs;
    uint32_t best = 0;
    for (int i = 0; i < kEpochSlots; ++i) {
        // At epoch 20 this admits epochs 9 to 20, so the answer covers the last 55 to 60 seconds.
        // Adding on the left avoids an unsigned underflow while the epoch is below 12.
        if (mRecentEpoch[i].load(std::memory_order_relaxed) + kEpochSlots > epoch) {
            const uint32_t v = mRecentMaxUs[i].load(std::memory_order_relaxed);
            if (v > best) best = v;
        }
    }
    return best;
}

// Shows a pass that is stuck, which the maxima cannot, since they are raised only when a pass
// ends.
uint32_t RingReader::inFlightUs() const {
    const uint64_t start = mPassStartUs.load(std::memory_order_acquire);
    if (start == 0) return 0;
    const uint64_t now = steady_us();
    return cap_u32(now > start ? now - start : 0);
}
