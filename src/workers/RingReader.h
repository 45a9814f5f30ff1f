// The non-real-time gateway: one thread that wakes once per audio block and
// runs a fixed list of ring drains and tasks in registration order. Every
// transport send and every control command of the engine happens inside
// these passes, so they never run concurrently with each other.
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
    };

    explicit RingReader(const char* name);
    ~RingReader();
    RingReader(const RingReader&) = delete;
    RingReader& operator=(const RingReader&) = delete;

    // Configuration and entries: before start only.
    void setWake(std::atomic<uint32_t>* counter) { mWake = counter; }
    void onSlowPass(std::function<void(uint32_t passUs)> hook) { mOnSlowPass = std::move(hook); }
    void setSlowPassThresholdUs(uint32_t us) { mSlowPassThresholdUs = us; }
    void addDrain(uint8_t* buffer, uint32_t size, std::atomic<int32_t>* head, std::atomic<int32_t>* tail,
                  OnMessage onMessage, CvDrainMetrics metrics = {});
    void addTask(std::function<void()> task);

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

    // Steady-clock microseconds; tests install a fake (null: the real clock).
    static void setClockForTest(uint64_t (*clock)());

private:
    static constexpr int kEpochSlots = 12;
    static constexpr uint64_t kEpochUs = 5000000;

    void run();
    void runPass();
    void drainRing(Drain& d);

    const char* mName;
    std::atomic<uint32_t>* mWake = nullptr;
    uint32_t mLastWake = 0;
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
