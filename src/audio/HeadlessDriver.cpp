#include "audio/HeadlessDriver.h"

#include <pthread.h>
#include <sched.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>

#include "clock/TimeSource.h"
#include "clock/CorvClock.h"
#include "clock/CorvClockLink.h"
#include "layout/CorvLayout.h"
#include "block/EngineCore.h"
#include "log/EngineLog.h"
#include "coreside/WorldAccess.h"
#include "block/CoreEntry.h"
#include "lanes/CoreRings.h"
#include "audio/CommandWake.h"
#include "gateway/RingReader.h"
#include "gateway/SampleLoader.h"

namespace headless_driver_file {
namespace {

// A render this far behind real time says so, once until it has caught up.
constexpr int64_t kBehindReportNs = 200000000;
// The longest single sleep: a stop request is seen within this even when a
// block lasts far longer (a very low rate).
constexpr int64_t kSleepSliceNs = 50000000;
// How long a stopping recording waits for a render that is behind to reach
// the stop.
constexpr int64_t kRecordStopWaitNs = 2000000000;
// Takes of questions between two blocks at most; a steady stream beyond it
// waits for the block instead of waking the thread for every message.
constexpr int kTakesBetweenBlocks = 4;
// How long the thread keeps sleeping armed after the last question it saw.
// An armed sleep costs a little more than a plain one, and an idle server
// should cost no more than it did: the first question after a quiet second
// waits for its block, as every command once did, and arms the sleeps again.
constexpr int64_t kArmedAfterCommandNs = 1000000000;
// Two readings of the driver's clock this close around one of the wall clock
// were not split by a preemption; a wider pair is not trusted.
constexpr int64_t kCleanPairNs = 20000;

int64_t monotonic_ns(void*) {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

void sleep_until_monotonic(void*, int64_t ns) {
    timespec ts{static_cast<time_t>(ns / 1000000000LL), static_cast<long>(ns % 1000000000LL)};
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
    }
}

}  // namespace
}  // namespace headless_driver_file

HeadlessDriver::HeadlessDriver() {
    mTiming.now = headless_driver_file::monotonic_ns;
    mTiming.sleepUntil = headless_driver_file::sleep_until_monotonic;
}

HeadlessDriver::~HeadlessDriver() { stopThread(2000); }

void HeadlessDriver::configure(std::atomic<uint32_t>* driverTurns, SampleLoader* sampleLoader, int sampleRate,
                               int blockSize, int numOutputChannels, int numInputChannels) {
    mBlock.setTurnCounter(driverTurns);
    mBlock.setSampleLoader(sampleLoader);
    mSampleRate = sampleRate > 0 ? sampleRate : 48000;
    mBlockSize = blockSize > 0 ? blockSize : 128;
    mNumOutputChannels = numOutputChannels;
    mNumInputChannels = numInputChannels;
}

int64_t HeadlessDriver::nowNs() { return mTiming.now(mTiming.ctx); }

template <class Read>
double HeadlessDriver::offsetOf(ClockOffset& offset, Read read, double perNs) {
    // The two clocks cannot be read at one instant: the other clock's reading
    // is bracketed by two of the driver's, and a pair that something came
    // between keeps the offset of the last clean one.
    for (int tries = offset.known ? 1 : 4; tries > 0; --tries) {
        const int64_t before = nowNs();
        const double other = read();
        const int64_t after = nowNs();
        if (after - before <= headless_driver_file::kCleanPairNs || (!offset.known && tries == 1)) {
            offset.value = other - (double(before) + double(after - before) * 0.5) * perNs;
            offset.known = true;
            break;
        }
    }
    return offset.value;
}

double HeadlessDriver::wallAt(int64_t ns) {
    // Only a step of the wall clock moves the offset; its rate is the driver clock's.
    const double offset =
        offsetOf(mWallOffset, [this] { return mTiming.wall ? mTiming.wall(mTiming.ctx) : ntp_wall_now(); }, 1e-9);
    return offset + double(ns) * 1e-9;
}

int64_t HeadlessDriver::linkMicrosAt(int64_t ns) {
    // The raw clock is not slewed as the driver's is: the offset moves by
    // that slew, a few millionths of the time that passes.
    const double offset = offsetOf(
        mLinkOffset,
        [this] { return double(mTiming.link ? mTiming.link(mTiming.ctx) : CorvClockLink::linkClockMicrosRaw()); },
        1e-3);
    return int64_t(std::llround(offset + double(ns) * 1e-3));
}

void HeadlessDriver::sleepUntilNs(int64_t ns) { mTiming.sleepUntil(mTiming.ctx, ns); }

void HeadlessDriver::startThread() {
    if (mThread.joinable()) {
        if (!mFinished.load(std::memory_order_acquire)) return;
        mThread.join();
    }
    mExit.store(false, std::memory_order_release);
    mFinished.store(false, std::memory_order_release);
    mThreadStarted.store(true, std::memory_order_release);
    mThread = std::thread([this] {
        pthread_setname_np(pthread_self(), "Corvantine-Head");
        // Best effort: without the privilege the driver runs at normal priority.
        sched_param sp{};
        sp.sched_priority = sched_get_priority_max(SCHED_FIFO);
        pthread_setschedparam(pthread_self(), SCHED_FIFO, &sp);
        run();
        {
            std::lock_guard<std::mutex> lk(mDoneMutex);
            mFinished.store(true, std::memory_order_release);
        }
        mDoneCv.notify_all();
    });
}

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
    mThreadStarted.store(false, std::memory_order_release);
    return inTime;
}

// The first block a recording started or stopped now takes in, or leaves
// out: the one due next. While the render is behind, the blocks it still owes
// belong before this moment.
uint64_t HeadlessDriver::blockDueNext() {
    const int64_t start = mStartNs.load(std::memory_order_acquire);
    const int64_t period = mPeriodNs.load(std::memory_order_relaxed);
    const int blockLen = mBlockLen.load(std::memory_order_relaxed);
    if (period <= 0 || blockLen <= 0) return 0;
    const int64_t since = nowNs() - start;
    if (since < 0) return 0;
    // The block whose due time has passed last, by its exact sample time.
    uint64_t k = uint64_t(double(since) * 1e-9 * double(mSampleRate) / double(blockLen));
    while (k > 0 && dueNs(start, k, blockLen) > since + start) --k;
    while (dueNs(start, k + 1, blockLen) <= since + start) ++k;
    return k + 1;
}

int64_t HeadlessDriver::dueNs(int64_t start, uint64_t block, int blockLen) const {
    const double seconds = double(block) * double(blockLen) / double(mSampleRate);
    return start + int64_t(std::llround(seconds * 1e9));
}

void HeadlessDriver::attachRecordWriter(RecordSink* w) {
    mRecordFrom.store(isThreadRunning() ? blockDueNext() : 0, std::memory_order_seq_cst);
    mRecordUntil.store(UINT64_MAX, std::memory_order_seq_cst);
    mBlock.recording().attach(w);
}

RecordSink* HeadlessDriver::detachRecordWriter() {
    if (mBlock.recording().attached() && isThreadRunning()) {
        // A render that is behind still owes blocks from before the stop:
        // the recording holds them, as it would had the render kept pace.
        const uint64_t until = blockDueNext();
        mRecordUntil.store(until, std::memory_order_seq_cst);
        const int64_t giveUp = nowNs() + headless_driver_file::kRecordStopWaitNs;
        while (mBlocksRendered.load(std::memory_order_acquire) < until && isThreadRunning() && nowNs() < giveUp)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return mBlock.recording().detach();
}

void HeadlessDriver::sleepUntilNsOrExit(int64_t target, int64_t now) {
    for (;;) {
        if (now >= target) {
            // Already due: the sleep hook still sees it, so a test's clock
            // can count a block run back to back.
            sleepUntilNs(target);
            return;
        }
        const bool last = target - now <= headless_driver_file::kSleepSliceNs;
        sleepUntilNs(last ? target : now + headless_driver_file::kSleepSliceNs);
        if (last || threadShouldExit()) return;
        now = nowNs();
    }
}

void HeadlessDriver::run() {
    // Every frame count follows the world's block: a configured size that
    // differs must not make the schedule render half or double blocks.
    const int blockLen = g_world ? static_cast<int>(get_audio_buffer_samples()) : mBlockSize;
    const int64_t period = periodFor(blockLen, mSampleRate);
    mPeriodNs.store(period, std::memory_order_relaxed);
    mBlockLen.store(blockLen, std::memory_order_relaxed);
    const int64_t start = nowNs();
    mStartNs.store(start, std::memory_order_release);
    mBlocksRendered.store(0, std::memory_order_release);
    // A recording running across a restart takes in the new schedule's blocks.
    mRecordFrom.store(0, std::memory_order_seq_cst);
    double position = 0.0;
    uint64_t block = 0;
    bool behind = false;
    mWallOffset.known = false;
    mLinkOffset.known = false;
    // The timeline starts at the wall clock of the first block's due time,
    // read as every block's is.
    if (CorvClock* clock = mBlock.corvClock()) clock->resetAudioThreadTimeAt(0.0, mSampleRate, wallAt(start));
    // The timeline is the samples rendered: every block is rendered, however
    // late, so a recording holds all of them and time-tagged events keep
    // their places in it.
    // Two clock reads a block, at its start and at its end. A render that is
    // behind runs its blocks back to back, so the start of one is the end of
    // the one before: how late it starts is how far behind real time the
    // render is.
    int64_t now = start;
    int64_t due = dueNs(start, block, blockLen);
    mLate.setBlocksPerSecond(uint32_t(mSampleRate / blockLen));
    while (!threadShouldExit()) {
        const int64_t late = now - due;
        if (!behind && late > headless_driver_file::kBehindReportNs && late > 2 * period) {
            behind = true;
            BlockProcedure::log(
                "[headless] render is %.1f ms behind real time; rendering every owed block to catch up",
                double(late) / 1e6);
        } else if (behind && late < period) {
            // On schedule again: the block waited for its time, and woke
            // less than a block after it.
            behind = false;
        }
        processBlock(position, blockLen, block, due);
        position += blockLen;
        ++block;
        // A block's deadline is the next one's due time: one that ends after
        // it is late, whether or not the render is behind; its render ran
        // past the period when it took longer than one from its own start.
        due = dueNs(start, block, blockLen);
        const int64_t end = nowNs();
        mLate.note(end - due, end - now > period);
        waitForBlock(due, end);
        now = nowNs();
    }
}

void HeadlessDriver::waitForBlock(int64_t due, int64_t now) {
    using namespace headless_driver_file;
    if (mCommandWake && mCommandWake->takeWanted()) mArmedUntilNs = now + kArmedAfterCommandNs;
    if (!mCommandWake || mTiming.sleepUntil != sleep_until_monotonic || now >= mArmedUntilNs) {
        sleepUntilNsOrExit(due, now);
        return;
    }
    for (int takes = 0; takes < kTakesBetweenBlocks && now < due && !threadShouldExit();) {
        const int64_t until = due - now > kSleepSliceNs ? now + kSleepSliceNs : due;
        if (mCommandWake->waitUntil(until, cv_ingress_pending)) {
            ++takes;
            mArmedUntilNs = now + kArmedAfterCommandNs;
            // In the order a block's start keeps: loaded buffers, then commands.
            mBlock.installLoadedBuffers();
            const bool more = cv_take_commands();
            if (RingReader* gateway = mBlock.gateway()) gateway->ringIfPending();
            if (!more) break;
        } else if (until == due) {
            return;
        }
        now = nowNs();
    }
    if (!threadShouldExit()) sleepUntilNsOrExit(due, nowNs());
}

void HeadlessDriver::processBlock(double position, int blockLen, uint64_t block, int64_t due) {
    mBlock.installLoadedBuffers();
    double renderTime = 0.0;
    uint64_t hostMicros = 0;
    if (CorvClock* clock = mBlock.corvClock()) {
        // The block is compared with the wall clock at its due time, taken
        // from the schedule rather than from a reading made while it runs:
        // however late it starts, and whatever delays it between readings,
        // no time passes for the timebase that the samples did not render.
        renderTime = mBlock.beginBlocks(position, mSampleRate, 0, wallAt(due));
        // Link Audio's beats likewise come from the due time: the sender
        // stamps its chunks with them and a receiver reads its target by them,
        // so a host time that followed how late a block ran would bend the
        // pitch of what is heard, after each stall, for as long as the pull
        // towards the clock takes to settle.
        const int64_t link = clock->linkAudioHostMicrosAt(position, mSampleRate, linkMicrosAt(due));
        hostMicros = link > 0 ? static_cast<uint64_t>(link) : 0;
    }
    const float* out = mBlock.renderBlock(renderTime, position, blockLen, mSampleRate, hostMicros, mNumOutputChannels,
                                          mNumOutputChannels, mNumInputChannels);

    // A recording holds the blocks between its start and its stop.
    if (mBlock.recording().attached() && block >= mRecordFrom.load(std::memory_order_seq_cst) &&
        block < mRecordUntil.load(std::memory_order_seq_cst)) {
        const float* chans[RecordTap::kMaxChannels] = {};
        const int worldOuts = static_cast<int>(get_audio_num_output_buses());
        int avail = mNumOutputChannels < worldOuts ? mNumOutputChannels : worldOuts;
        if (avail > RecordTap::kMaxChannels) avail = RecordTap::kMaxChannels;
        if (!out) avail = 0;
        for (int c = 0; c < avail; ++c) chans[c] = out + size_t(c) * size_t(blockLen);
        mBlock.recording().write(chans, avail, blockLen);
    }

    mBlocksRendered.store(block + 1, std::memory_order_release);
    mBlock.finish();
}
