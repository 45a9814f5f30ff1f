// Engine time for the audio thread: NTP seconds tied to the audio position
// (time = base + position / rate), with the base pulled slowly towards the
// wall clock so a sample clock that runs a little fast or slow is followed
// without jumps.
#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>

// Seconds between the NTP epoch (1900) and the Unix epoch.
inline constexpr double kNtpUnixOffsetSeconds = 2208988800.0;

// The wall clock as NTP seconds. Inline: the audio thread reads it every block.
inline double ntp_wall_now() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    const int64_t ns = int64_t(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
    return double(ns) / 1e9 + kNtpUnixOffsetSeconds;
}

// Keeps drift reports to one a minute while still counting every event.
struct DriftLogGate {
    double mLastLogNTP = 0.0;
    double mWindowPeakSec = 0.0;
    uint32_t mWindowHits = 0;
    uint32_t mTotal = 0;
};

class TimeSource {
public:
    TimeSource() = default;
    TimeSource(const TimeSource&) = delete;
    TimeSource& operator=(const TimeSource&) = delete;

    // Any thread: the last block's time, or the wall clock before the first one.
    double now() const;
    double wallNow() const { return ntp_wall_now(); }

    // Audio thread: the time of the block starting at samplePosition.
    // lateSeconds: how long after its due time the block is being rendered
    // (a render catching up); the wall clock is compared at the due time, so
    // catching up does not pull the timeline.
    double updateAudioThreadNTP(double samplePosition, double sampleRate, double lateSeconds = 0.0);
    // Audio thread: the same, against the wall clock at the block's due time
    // as the driver measured it (NTP seconds). The source reads no clock, so
    // nothing that happens between the driver's reading and this call (a
    // preemption, a stall) can count as drift.
    double updateAudioThreadNTPAt(double samplePosition, double sampleRate, double wallAtBlock);
    // Audio thread, or while no audio runs: maps samplePosition to the wall clock.
    void resetAudioThreadTime(double samplePosition, double sampleRate);
    // The same, against the wall clock (NTP seconds) the driver read.
    void resetAudioThreadTimeAt(double samplePosition, double sampleRate, double wallNow);
    void setFreewheelClock(bool on) { mFreewheelClock.store(on, std::memory_order_relaxed); }
    bool freewheelClock() const { return mFreewheelClock.load(std::memory_order_relaxed); }

    double base() const;
    const DriftLogGate& driftGate() const { return mDriftLogGate; }

    // Tests replace the wall clock; null restores the system clock.
    void setWallClockForTest(double (*wall)()) { mWall = wall; }

private:
    double wall() const {
        if (mWall) [[unlikely]]
            return mWall();
        return ntp_wall_now();
    }

    std::atomic<uint64_t> mBaseNTPBits{0};
    std::atomic<uint64_t> mCurrentAudioThreadNTPBits{0};
    std::atomic<bool> mFreewheelClock{false};
    DriftLogGate mDriftLogGate;
    double (*mWall)() = nullptr;
};
