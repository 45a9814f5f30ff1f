// Renders engine blocks in real time when there is no audio device: one
// block per block period on an absolute monotonic schedule, every block
// however late (the timeline is the samples rendered), advancing the same
// turn counter the device callback does (a headless turn is one block) so
// the watchdog works unchanged. Each block is the block procedure's, as the device
// callback runs it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "audio/LateBlocks.h"
#include "block/BlockProcedure.h"

class CommandWake;
class CorvClock;
class RingReader;
class SampleLoader;

class HeadlessDriver {
public:
    // Monotonic nanoseconds and an absolute sleep; tests replace both, and
    // may replace the wall clock (NTP seconds; null: the system's) and the
    // Link clock (microseconds; null: the system's raw monotonic clock).
    struct Timing {
        int64_t (*now)(void* ctx) = nullptr;
        void (*sleepUntil)(void* ctx, int64_t ns) = nullptr;
        void* ctx = nullptr;
        double (*wall)(void* ctx) = nullptr;
        int64_t (*link)(void* ctx) = nullptr;
    };

    HeadlessDriver();
    virtual ~HeadlessDriver();
    HeadlessDriver(const HeadlessDriver&) = delete;
    HeadlessDriver& operator=(const HeadlessDriver&) = delete;

    // driverTurns: the engine's turn counter (the one the device callback advances too),
    // advanced once per rendered block. A rate or block size of 0 or less falls back to 48000 / 128.
    void configure(std::atomic<uint32_t>* driverTurns, SampleLoader* sampleLoader, int sampleRate, int blockSize,
                   int numOutputChannels, int numInputChannels);
    BlockProcedure& block() { return mBlock; }
    void setCorvClock(CorvClock* clock) { mBlock.setCorvClock(clock); }
    // Rung at the end of a block whose rings hold work for it.
    void setGateway(RingReader* gateway) { mBlock.setGateway(gateway); }
    // Questions ("/sync", queries) that arrive while the thread waits for its
    // next block are answered at once when it has this (and keeps the real
    // clock), so their replies need not wait for the block.
    void setCommandWake(CommandWake* wake) { mCommandWake = wake; }
    void setTiming(const Timing& t) { mTiming = t; }

    void startThread();
    // Asks the thread to exit and waits for it; true when it ended within
    // timeoutMs (it is joined in any case, never abandoned).
    bool stopThread(int timeoutMs);
    void signalThreadShouldExit() { mExit.store(true, std::memory_order_release); }
    bool threadShouldExit() const { return mExit.load(std::memory_order_acquire); }
    // Any thread may ask (the watchdog does while a device task starts or
    // stops the thread), so it reads only atomics, never the std::thread.
    bool isThreadRunning() const {
        return mThreadStarted.load(std::memory_order_acquire) && !mFinished.load(std::memory_order_acquire);
    }

    // Recording: each rendered block from the one due next at attach up to
    // the one due next at detach is handed to the attached writer, so a
    // render that is behind records the span of real time between the two.
    // detach waits (a bounded time) for the render to reach the stop, and
    // returns the old writer once no block can still be using it.
    void attachRecordWriter(RecordSink* w);
    RecordSink* detachRecordWriter();

    int sampleRate() const { return mSampleRate; }
    // Blocks the run in progress (or the last one) has rendered.
    uint64_t blocksRendered() const { return mBlocksRendered.load(std::memory_order_acquire); }
    int blockSize() const { return mBlockSize; }
    // The period of the run in progress (or the last one), nanoseconds.
    int64_t periodNs() const { return mPeriodNs.load(std::memory_order_relaxed); }

    static int64_t periodFor(int blockSize, int sampleRate) {
        return int64_t(blockSize) * 1000000000LL / int64_t(sampleRate);
    }

protected:
    virtual void run();

private:
    void processBlock(double position, int blockLen, uint64_t block, int64_t due);
    // Waits for the block due at `due`, taking the commands that come meanwhile.
    void waitForBlock(int64_t due, int64_t now);
    int64_t nowNs();
    // Another clock's offset from the driver's, in its own unit (perNs of
    // them a nanosecond), as last read in a clean pair.
    struct ClockOffset {
        double value = 0.0;
        bool known = false;
    };
    template <class Read>
    double offsetOf(ClockOffset& offset, Read read, double perNs);
    // The wall clock (NTP seconds) at a moment of the driver's clock.
    double wallAt(int64_t ns);
    // The Link clock (microseconds) at a moment of the driver's clock.
    int64_t linkMicrosAt(int64_t ns);
    void sleepUntilNs(int64_t ns);
    // Sleeps from now until ns in slices, returning early once asked to exit.
    void sleepUntilNsOrExit(int64_t ns, int64_t now);
    // Block k of a run that began at start is due start + k blocks of samples later.
    int64_t dueNs(int64_t start, uint64_t block, int blockLen) const;
    uint64_t blockDueNext();

    BlockProcedure mBlock;
    int mBlockSize = 128;
    CommandWake* mCommandWake = nullptr;
    int64_t mArmedUntilNs = 0;  // render thread only: sleeps are armed until then
    // Wall clock minus the driver's clock, seconds; Link clock minus it, microseconds.
    ClockOffset mWallOffset;
    ClockOffset mLinkOffset;
    int mSampleRate = 48000;
    int mNumOutputChannels = 2;
    int mNumInputChannels = 0;

    Timing mTiming;
    LateBlocks mLate;
    std::atomic<int64_t> mPeriodNs{0};
    std::atomic<int> mBlockLen{0};
    std::atomic<int64_t> mStartNs{0};
    std::atomic<uint64_t> mBlocksRendered{0};
    std::atomic<uint64_t> mRecordFrom{0};
    std::atomic<uint64_t> mRecordUntil{UINT64_MAX};
    std::atomic<bool> mExit{false};
    std::atomic<bool> mFinished{false};
    // From the start's request until the thread is joined.
    std::atomic<bool> mThreadStarted{false};
    std::mutex mDoneMutex;
    std::condition_variable mDoneCv;
    std::thread mThread;
};
