/*
 * Renders audio blocks on a thread of its own, paced by a clock instead of an audio device. The
 * run loop keeps a frame position and an absolute deadline; each round installs loaded samples,
 * updates the clock, renders, feeds the recorder and then raises the process count. configure must
 * come before startThread, because the thread reads those settings without a lock. The record
 * writer is shared through an atomic pointer and a user count, so it can be detached while
 * rendering goes on.
 */
#include "native/HeadlessDriver.h"

#include <pthread.h>
#include <sched.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>

#include "CorvClock.h"
#include "EngineCore.h"
#include "HostAccess.h"
#include "lanes/Lanes.h"
#include "native/RecordingWriter.h"
#include "workers/SampleLoader.h"

namespace {

// Delays of more than this many periods are dropped instead of made up.
constexpr int64_t kMaxCatchUpPeriods = 8;
constexpr int kMaxRecordChannels = 32;

// Uses the monotonic clock, so setting the system time does not disturb the schedule. The unused
// pointer is the context that the timing hooks receive.
int64_t monotonic_ns(void*) {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

void sleep_until_monotonic(void*, int64_t ns) {
    timespec ts{static_cast<time_t>(ns / 1000000000LL), static_cast<long>(ns % 1000000000LL)};
    // The deadline is absolute, so repeating the call after a signal does not lengthen the sleep,
    // and a deadline already past returns at once.
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
    }
}

}  // namespace

HeadlessDriver::HeadlessDriver() {
    mTiming.now = monotonic_ns;
    mTiming.sleepUntil = sleep_until_monotonic;
}

// The thread has to be joined before its std::thread member goes away, since destroying a joinable
// one ends the program.
HeadlessDriver::~HeadlessDriver() { stopThread(2000); }

void HeadlessDriver::configure(std::atomic<uint32_t>* processCount, SampleLoader* sampleLoader, int sampleRate,
                               int blockSize, int numOutputChannels, int numInputChannels) {
    mProcessCount = processCount;
    mSampleLoader = sampleLoader;
    mSampleRate = sampleRate > 0 ? sampleRate : 48000;
    mBlockSize = blockSize > 0 ? blockSize : 128;
    mNumOutputChannels = numOutputChannels;
    mNumInputChannels = numInputChannels;
}

int64_t HeadlessDriver::nowNs() { return mTiming.now(mTiming.ctx); }
void HeadlessDriver::sleepUntilNs(int64_t ns) { mTiming.sleepUntil(mTiming.ctx, ns); }

void HeadlessDriver::startThread() {
    if (mThread.joinable()) {
        // A running thread makes a second start a no-op. One that has finished by itself must
        // still be joined, because assigning over a joinable std::thread terminates the program.
        if (!mFinished.load(std::memory_order_acquire)) return;
        mThread.join();
    }
    // Both flags are cleared before the thread exists; left from an earlier run, the exit flag
    // would end the new loop at once.
    mExit.store(false, std::memory_order_release);
    mFinished.store(false, std::memory_order_release);
    mThread = std::thread([this] {
        pthread_setname_np(pthread_self(), "Corvantine-Head");
        // Best effort: without the privilege the driver runs at normal priority.
        sched_param sp{};
        sp.sched_priority = sched_get_priority_max(SCHED_FIFO);
        pthread_setschedparam(pthread_self(), SCHED_FIFO, &sp);
        run();
        {
            // Setting the flag under the mutex prevents a lost wake-up: stopThread cannot test it
            // as false and then miss the notification before it starts to wait.
            std::lock_guard<std::mutex> lk(mDoneMutex);
            mFinished.store(true, std::memory_order_release);
        }
        mDoneCv.notify_all();
    });
}

// The timeout decides the warning and the result, not how long the call can last: the join waits
// for the thread in either case. A negative timeout counts as 0.
bool HeadlessDriver::stopThread(int timeoutMs) {
    if (!mThread.joinable()) return true;
    signalThreadShouldExit();
    bool inTime;
    {
        std::unique_lock<std::mutex> lk(mDoneMutex);
        inTime = mDoneCv.wait_for(lk, std::chrono::milliseconds(timeoutMs > 0 ? timeoutMs : 0),
                                  [this] { return mFinished.load(std::memory_order_acquire); });
    }
    if (!inTime) {
        std::fprintf(stderr, "[headless] render thread did not stop within %d ms; waiting for it\n", timeoutMs);
        std::fflush(stderr);
    }
    mThread.join();
    return inTime;
}

// Clears the pointer first and then waits until no block is using it. A block that counted itself
// in earlier is waited for, and a later one finds null, so the render thread no longer holds the
// returned writer.
RecordWriter* HeadlessDriver::detachRecordWriter() {
    RecordWriter* old = mRecordWriter.exchange(nullptr, std::memory_order_seq_cst);
    while (mWriterUsers.load(std::memory_order_seq_cst) != 0) std::this_thread::yield();
    return old;
}

void HeadlessDriver::run() {
    // Every frame count follows the world's block: a configured size that
    // differs must not make the schedule render half or double blocks.
    const int blockLen = g_world ? static_cast<int>(get_audio_buffer_samples()) : mBlockSize;
    const int64_t period = periodFor(blockLen, mSampleRate);
    mPeriodNs.store(period, std::memory_order_relaxed);
    int64_t next = nowNs();
    double position = 0.0;
    // The clock starts at the same position 0 as the local frame counter, which then advances by
    // whole blocks however late the thread wakes.
    if (mCorvClock) mCorvClock->resetAudioThreadTime(0.0, mSampleRate);
    while (!threadShouldExit()) {
        processBlock(position, blockLen);
        position += blockLen;
        const int64_t now = nowNs();
        const int64_t candidate = next + period;
        // Deadlines build on each other, so small delays do not add up. With a period of 10 and a
        // candidate of 10, waking at 75 is 65 late and keeps 10, so the missed blocks follow
        // without sleep. Waking at 95 is 85 late, above the limit of 80, and the schedule restarts
        // at 95.
        next = (now - candidate > kMaxCatchUpPeriods * period) ? now : candidate;
        sleepUntilNs(next);
    }
}

void HeadlessDriver::processBlock(double position, int blockLen) {
    // Loaded samples are installed between blocks on the render thread, so the exchange does not
    // fall in the middle of this driver's render.
    if (mSampleLoader) mSampleLoader->installPendingBuffers();
    double renderTime = 0.0;
    uint64_t hostMicros = 0;
    if (mCorvClock) {
        renderTime = mCorvClock->updateAudioThreadNTP(position, mSampleRate);
        mCorvClock->publishSampleClock(position, mSampleRate, renderTime, 0);
        // The timer wakes with jitter; the block's place in the sample stream
        // keeps Link Audio's beat positions even from block to block.
        const int64_t link = mCorvClock->linkAudioHostMicros(position, mSampleRate);
        // A negative time would become a huge value in the unsigned type, so it is passed on as 0.
        hostMicros = link > 0 ? static_cast<uint64_t>(link) : 0;
    }
    renderAudioBlock(mCorvClock, blockLen, mNumOutputChannels, mNumInputChannels, mSampleRate, renderTime,
                     hostMicros);

    // The count is raised before the pointer is read. In the other order, detachRecordWriter could
    // see no user while this block already holds the writer.
    mWriterUsers.fetch_add(1, std::memory_order_seq_cst);
    if (RecordWriter* w = mRecordWriter.load(std::memory_order_seq_cst)) {
        const float* out = cv_audio_out();
        const float* chans[kMaxRecordChannels] = {};
        const int worldOuts = static_cast<int>(get_audio_num_output_buses());
        int avail = mNumOutputChannels < worldOuts ? mNumOutputChannels : worldOuts;
        const int n = w->numChannels() < kMaxRecordChannels ? w->numChannels() : kMaxRecordChannels;
        // Channels lie one after another, blockLen samples each. With 2 outputs, blocks of 128 and
        // a 4-channel writer, the pointers are out, out + 128, null and null.
        for (int c = 0; c < n && out; ++c) chans[c] = c < avail ? out + size_t(c) * size_t(blockLen) : nullptr;
        if (w->numChannels() <= kMaxRecordChannels) w->write(chans, blockLen);
    }
    mWriterUsers.fetch_sub(1, std::memory_order_seq_cst);

    // The count goes up last, so whoever waits on it wakes after the block has been rendered and
    // offered to the recorder.
    if (mProcessCount) {
        mProcessCount->fetch_add(1, std::memory_order_acq_rel);
        mProcessCount->notify_all();
    }
}

void HeadlessDriver::renderAudioBlock(CorvClock* clock, int blockSize, int numOutputChannels, int numInputChannels,
                                      int sampleRate, double ntp, uint64_t hostMicros) {
    float* pool = get_audio_bus_pool();
    const uint32_t buses = get_audio_bus_count();
    // Link Audio input has to be in the buses before the tick that reads them; the sinks below are
    // published after it, from what the tick produced.
    if (clock && pool) clock->drainLinkAudioInputsToBuses(pool, blockSize, buses, sampleRate, hostMicros);
    cv_tick(ntp, static_cast<uint32_t>(numOutputChannels), static_cast<uint32_t>(numInputChannels));
    if (!clock) return;
    if (const float* out = cv_audio_out()) {
        // The second channel starts blockSize samples after the first; a mono output passes null
        // in its place, and with no outputs nothing is published.
        if (numOutputChannels > 1)
            clock->publishAudioBlock(out, out + blockSize, blockSize, sampleRate, hostMicros, 4.0);
        else if (numOutputChannels == 1)
            clock->publishAudioBlock(out, nullptr, blockSize, sampleRate, hostMicros, 4.0);
    }
    if (pool) clock->publishAuxSinks(pool, blockSize, buses, sampleRate, hostMicros, 4.0);
}
