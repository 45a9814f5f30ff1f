#include "devices/LivenessMonitors.h"

#include <cmath>

namespace tavomir::audio {

void LivenessMonitor::observe(uint64_t tickCount, int64_t now) {
    if (!mSeen) {
        mLastCount = tickCount;
        mLastAdvance = now;
        // A device seen for the first time counts as live at once.
        mRunStart = now - mConfirmWindow;
        mSeen = true;
        return;
    }
    if (tickCount == mLastCount) return;
    if (now - mLastAdvance >= mStallWindow) mRunStart = now;
    mLastAdvance = now;
    mLastCount = tickCount;
}

LivenessPhase LivenessMonitor::phase(int64_t now) const {
    if (!mSeen || now - mLastAdvance >= mStallWindow) return LivenessPhase::Stalled;
    return now - mRunStart < mConfirmWindow ? LivenessPhase::Confirming : LivenessPhase::Live;
}

void RateSkewMonitor::observe(uint64_t frames, double nominal, int64_t now) {
    if (nominal <= 0) {
        reset();
        return;
    }
    if (mSeen && now - mLastTime <= mMaxGap && frames >= mLastFrames && nominal == mRate) {
        if (frames == mLastFrames) {
            // No frame for over a quarter of the longest gap between
            // samples: a stall, which says nothing of the device's rate. The
            // window that held it starts again once frames come, so the stall
            // is not read as a slow device. A shorter pause is one period of
            // a device whose buffer is longer than the poll.
            mLastTime = now;
            if (4 * (now - mLastAdvance) > mMaxGap) mStalled = true;
            return;
        }
        mLastAdvance = now;
        if (mStalled) {
            mStalled = false;
            mStartFrames = mLastFrames = frames;
            mStartTime = mLastTime = now;
            return;
        }
        mLastTime = now;
        mLastFrames = frames;
        if (now - mStartTime < mWindow) return;
        const double ratio = double(frames - mStartFrames) / (mRate * double(now - mStartTime));
        mLastRatio = ratio;
        mBadStreak = std::fabs(ratio - 1.0) > mTolerance ? mBadStreak + 1 : 0;
        mStartTime = now;
        mStartFrames = frames;
        return;
    }
    mSeen = true;
    mStalled = false;
    mStartFrames = mLastFrames = frames;
    mStartTime = mLastTime = mLastAdvance = now;
    mRate = nominal;
    mBadStreak = 0;
}

}  // namespace tavomir::audio
