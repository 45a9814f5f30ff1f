#include "gateway/RingReader.h"

#include <linux/futex.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <ctime>

namespace ring_reader_file {
namespace {

std::atomic<uint64_t (*)()> g_clock_override{nullptr};

uint64_t steady_us() {
    if (auto f = g_clock_override.load(std::memory_order_acquire)) return f();
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

// Sleeps the whole interval even when a signal interrupts it.
void sleep_ms_resumed(long ms) {
    timespec req{ms / 1000, (ms % 1000) * 1000000L};
    timespec rem{};
    while (nanosleep(&req, &rem) != 0 && errno == EINTR) req = rem;
}

static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) && std::atomic<uint32_t>::is_always_lock_free,
              "the bell word is waited on by the kernel");

// The bell is a plain futex word: the library's own wait spins and yields
// before it sleeps, and its wake goes through a waiter table that a timed
// wait cannot join.
long futex_op(std::atomic<uint32_t>* word, int op, uint32_t value, const timespec* timeout) {
#ifdef SYS_futex_time64
    // A 32-bit build with a 64-bit time_t hands the kernel that timespec.
    if (sizeof(time_t) > sizeof(long))
        return syscall(SYS_futex_time64, reinterpret_cast<uint32_t*>(word), op, value, timeout, nullptr, 0);
#endif
    return syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), op, value, timeout, nullptr, 0);
}

uint32_t cap_u32(uint64_t v) { return v > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(v); }

void raise_max(std::atomic<uint32_t>& slot, uint32_t v) {
    uint32_t cur = slot.load(std::memory_order_relaxed);
    while (v > cur && !slot.compare_exchange_weak(cur, v, std::memory_order_relaxed)) {
    }
}

}  // namespace
}  // namespace ring_reader_file

void RingReader::setClockForTest(uint64_t (*clock)()) { ring_reader_file::g_clock_override.store(clock, std::memory_order_release); }

RingReader::RingReader(const char* name) : mName(name ? name : "") {}

RingReader::~RingReader() {
    stop();
    mDrains.clear();
}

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

void RingReader::addTask(std::function<void()> task, std::function<bool()> pending) {
    Drain d;
    d.task = std::move(task);
    d.pending = std::move(pending);
    mDrains.push_back(std::move(d));
}

void RingReader::ring() {
    // Paired with sleepUntilRung: either the ringer sees the sleeper, or the
    // sleeper sees the new bell value before it waits.
    mBell.fetch_add(1, std::memory_order_seq_cst);
    if (mSleeping.load(std::memory_order_seq_cst) != 0) ring_reader_file::futex_op(&mBell, FUTEX_WAKE_PRIVATE, INT_MAX, nullptr);
}

void RingReader::ringIfPending() {
    for (Drain& d : mDrains) {
        const bool work = d.task ? (d.pending && d.pending())
                                 : (d.head && d.tail &&
                                    d.head->load(std::memory_order_acquire) != d.tail->load(std::memory_order_relaxed));
        if (work) {
            ring();
            return;
        }
    }
}

void RingReader::sleepUntilRung() {
    mSleeping.store(1, std::memory_order_seq_cst);
    const timespec period{static_cast<time_t>(mTimerMs / 1000), static_cast<long>(mTimerMs % 1000) * 1000000L};
    for (;;) {
        if (mBell.load(std::memory_order_seq_cst) != mLastBell) break;
        const long rc = ring_reader_file::futex_op(&mBell, FUTEX_WAIT_PRIVATE, mLastBell, mTimerMs ? &period : nullptr);
        // The timer's pass, or a signal while it is running: either is one
        // pass early at worst. Without a timer only a ring ends the wait.
        if (mTimerMs != 0 && (rc == 0 || errno != EAGAIN)) break;
    }
    mSleeping.store(0, std::memory_order_relaxed);
    mLastBell = mBell.load(std::memory_order_acquire);
}

void RingReader::start() {
    if (mThread.joinable()) return;
    mExit.store(false, std::memory_order_release);
    // Taken before the thread exists, so a ring right after start is not
    // mistaken for the starting value.
    mLastBell = mBell.load(std::memory_order_acquire);
    mThread = std::thread([this] {
        pthread_setname_np(pthread_self(), mName);
        run();
    });
}

void RingReader::stop() {
    if (!mThread.joinable()) return;
    mExit.store(true, std::memory_order_release);
    ring();
    mPauseRequest.store(0, std::memory_order_release);
    mPauseRequest.notify_all();
    mThread.join();
}

void RingReader::pause() {
    if (!mThread.joinable() || std::this_thread::get_id() == mThread.get_id()) return;
    mPauseRequest.store(1, std::memory_order_release);
    ring();
    for (int i = 0; i < 2000 && mParked.load(std::memory_order_acquire) == 0; ++i) ring_reader_file::sleep_ms_resumed(1);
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
        // A pause that arrived before the wait began has already rung the
        // bell past mLastBell, so the wait below returns at once for it.
        if (mPauseRequest.load(std::memory_order_acquire) == 0) sleepUntilRung();
        if (mExit.load(std::memory_order_acquire)) return;
        if (mPauseRequest.load(std::memory_order_acquire) != 0) {
            mParked.store(1, std::memory_order_release);
            while (mPauseRequest.load(std::memory_order_acquire) == 1 && !mExit.load(std::memory_order_acquire))
                mPauseRequest.wait(1, std::memory_order_acquire);
            mParked.store(0, std::memory_order_release);
            // Rings while parked are answered by nothing: the first pass
            // after a resume waits for the next ring or the timer.
            mLastBell = mBell.load(std::memory_order_acquire);
            continue;
        }
        runPass();
    }
}

void RingReader::runPass() {
    const uint64_t startUs = ring_reader_file::steady_us();
    mPassStartUs.store(startUs == 0 ? 1 : startUs, std::memory_order_release);
    for (Drain& d : mDrains) {
        if (d.task)
            d.task();
        else
            drainRing(d);
    }
    const uint64_t endUs = ring_reader_file::steady_us();
    mPassStartUs.store(0, std::memory_order_release);
    const uint32_t passUs = ring_reader_file::cap_u32(endUs > startUs ? endUs - startUs : 0);
    ring_reader_file::raise_max(mMaxPassUs, passUs);
    const uint64_t epoch = endUs / kEpochUs;
    const int slot = static_cast<int>(epoch % kEpochSlots);
    if (mRecentEpoch[slot].load(std::memory_order_relaxed) != epoch) {
        mRecentMaxUs[slot].store(0, std::memory_order_relaxed);
        mRecentEpoch[slot].store(epoch, std::memory_order_relaxed);
    }
    ring_reader_file::raise_max(mRecentMaxUs[slot], passUs);
    if (passUs >= mSlowPassThresholdUs && mOnSlowPass) mOnSlowPass(passUs);
}

void RingReader::drainRing(Drain& d) {
    if (!d.buffer || !d.head || !d.tail) return;
    // The reader owns no sequence word: the ring's writers keep it.
    const RingView view{d.buffer, d.size, d.head, d.tail, nullptr};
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
    const uint64_t epoch = ring_reader_file::steady_us() / kEpochUs;
    uint32_t best = 0;
    for (int i = 0; i < kEpochSlots; ++i) {
        if (mRecentEpoch[i].load(std::memory_order_relaxed) + kEpochSlots > epoch) {
            const uint32_t v = mRecentMaxUs[i].load(std::memory_order_relaxed);
            if (v > best) best = v;
        }
    }
    return best;
}

uint32_t RingReader::inFlightUs() const {
    const uint64_t start = mPassStartUs.load(std::memory_order_acquire);
    if (start == 0) return 0;
    const uint64_t now = ring_reader_file::steady_us();
    return ring_reader_file::cap_u32(now > start ? now - start : 0);
}
