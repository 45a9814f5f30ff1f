// Two small monitors the watchdog feeds with samples: one tells from the
// callback counter whether the device is alive, has just come back or has
// stalled; the other tells from the frame counter whether the device runs
// noticeably off its nominal rate for several windows in a row (a window in
// which the frames stopped for over a quarter of the longest sampling gap is
// a stall, not a rate, and is not judged). Neither
// reads a clock: every call carries the time, in a unit of the caller's
// choice that the window lengths share. Each instance belongs to one thread.
#pragma once

#include <cstdint>

namespace tavomir::audio {

enum class LivenessPhase : int32_t { Live = 0, Confirming = 1, Stalled = 2 };

class LivenessMonitor {
public:
    LivenessMonitor(int64_t stallWindow, int64_t confirmWindow)
        : mStallWindow(stallWindow), mConfirmWindow(confirmWindow) {}

    void observe(uint64_t tickCount, int64_t now);
    LivenessPhase phase(int64_t now) const;

private:
    int64_t mStallWindow;
    int64_t mConfirmWindow;
    uint64_t mLastCount = 0;
    int64_t mLastAdvance = 0;
    int64_t mRunStart = 0;
    bool mSeen = false;
};

class RateSkewMonitor {
public:
    RateSkewMonitor(int64_t window, int64_t maxGap, double tolerance, int badWindowsRequired)
        : mWindow(window), mMaxGap(maxGap), mTolerance(tolerance), mBadWindowsRequired(badWindowsRequired) {}

    void observe(uint64_t frames, double nominalFramesPerUnit, int64_t now);
    bool skewed() const { return mBadStreak >= mBadWindowsRequired; }
    double lastRatio() const { return mLastRatio; }
    void reset() {
        mSeen = false;
        mBadStreak = 0;
    }

private:
    int64_t mWindow;
    int64_t mMaxGap;
    double mTolerance;
    int32_t mBadWindowsRequired;
    bool mSeen = false;
    bool mStalled = false;
    uint64_t mStartFrames = 0;
    int64_t mStartTime = 0;
    uint64_t mLastFrames = 0;
    int64_t mLastTime = 0;
    int64_t mLastAdvance = 0;
    double mRate = 0.0;
    int32_t mBadStreak = 0;
    double mLastRatio = 1.0;
};

}  // namespace tavomir::audio
