// The non-real-time gateway: one thread that runs a fixed list of ring
// drains and tasks in registration order, a pass each time it is rung (the
// audio thread rings it at a block's end when one of its rings holds work)
// and on its own coarse timer. Every transport send and every control
// command of the engine happens inside these passes, so they never run
// concurrently with each other.
//
// DESIGN
// - Threads. Entries are added before start; from then on only the reader
//   thread runs them. ring() and ringIfPending() come from any thread;
//   start, stop, pause and resume from a control thread (a pause asked on
//   the reader thread itself returns at once).
// - Order. A pass runs every entry once, in registration order, each drain
//   to its ring's head. A ring that arrives during a pass earns one more
//   pass; rings that arrive together fold into one.
// - The bell is a futex word: a ringer makes the wake system call only when
//   the reader has said that it sleeps, so the audio thread's ring at a
//   block's end costs an increment while the gateway is awake.
// - Pause parks the reader between passes, never inside one, and waits up
//   to 2 s for it. Rings while parked are answered by nothing: the next
//   ring or the timer brings the first pass after a resume.
// - Deliberately missing: priorities and a thread per entry. A slow entry
//   delays every other one (onSlowPass reports it); that is the price of
//   sends and control commands never running at once.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <thread>
#include <vector>

#include "lanes/FramedRing.h"

class RingReader {
public:
    using OnMessage =
        std::function<void(uint32_t sourceId, const uint8_t* payload, uint32_t payloadLen, uint32_t sequence)>;

    struct Drain {
        uint8_t* buffer = nullptr;
        uint32_t size = 0;
        std::atomic<int32_t>* head = nullptr;
        std::atomic<int32_t>* tail = nullptr;
        OnMessage onMessage;
        CvDrainMetrics metrics;
        CvDrainState state;
        std::function<void()> task;
        // Whether the task has work; a task without one runs only on a
        // ring or the timer.
        std::function<bool()> pending;
    };

    explicit RingReader(const char* name);
    ~RingReader();
    RingReader(const RingReader&) = delete;
    RingReader& operator=(const RingReader&) = delete;

    // Configuration and entries: before start only.
    // Passes also run this often without a ring; 0: only when rung.
    void setTimerMs(uint32_t ms) { mTimerMs = ms; }
    void onSlowPass(std::function<void(uint32_t passUs)> hook) { mOnSlowPass = std::move(hook); }
    void setSlowPassThresholdUs(uint32_t us) { mSlowPassThresholdUs = us; }
    void addDrain(uint8_t* buffer, uint32_t size, std::atomic<int32_t>* head, std::atomic<int32_t>* tail,
                  OnMessage onMessage, CvDrainMetrics metrics = {});
    void addTask(std::function<void()> task, std::function<bool()> pending = {});

    // Asks for a pass. Any thread, the audio thread included: it never
    // blocks, and makes a system call only while the reader sleeps.
    void ring();
    // Rings when a drain's ring or a task's probe holds work; on the audio
    // thread at a block's end, so an idle block costs a few index loads.
    void ringIfPending();

    void start();
    void stop();
    void pause();
    void resume();
    bool isParked() const { return mParked.load(std::memory_order_acquire) != 0; }
    bool threadRunning() const { return mThread.joinable(); }
    bool onReaderThread() const { return std::this_thread::get_id() == mThread.get_id(); }

    uint32_t maxPassUs() const { return mMaxPassUs.load(std::memory_order_relaxed); }
    void resetMaxPassUs();
    uint32_t recentMaxPassUs() const;
    uint32_t inFlightUs() const;

    // How many times the bell has been rung since construction, for a test
    // that must tell a ring from none without waiting for a pass.
    uint32_t ringsForTest() const { return mBell.load(std::memory_order_seq_cst); }

    // Steady-clock microseconds; tests install a fake (null: the real clock).
    static void setClockForTest(uint64_t (*clock)());

private:
    static constexpr int kEpochSlots = 12;
    static constexpr uint64_t kEpochUs = 5000000;

    void run();
    void runPass();
    void drainRing(Drain& d);
    void sleepUntilRung();

    const char* mName;
    uint32_t mTimerMs = 1;
    // Bumped by every ring; mSleeping tells a ringer the reader needs a wake.
    alignas(64) std::atomic<uint32_t> mBell{0};
    std::atomic<uint32_t> mSleeping{0};
    uint32_t mLastBell = 0;
    std::vector<Drain> mDrains;
    std::atomic<bool> mExit{false};
    std::atomic<uint32_t> mPauseRequest{0};
    std::atomic<uint32_t> mParked{0};
    std::atomic<uint64_t> mPassStartUs{0};
    std::atomic<uint32_t> mMaxPassUs{0};
    std::atomic<uint64_t> mRecentEpoch[kEpochSlots]{};
    std::atomic<uint32_t> mRecentMaxUs[kEpochSlots]{};
    uint32_t mSlowPassThresholdUs = UINT32_MAX;
    std::function<void(uint32_t)> mOnSlowPass;
    std::thread mThread;
};
