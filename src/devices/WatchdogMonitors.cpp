#include "devices/WatchdogMonitors.h"

#include <algorithm>

namespace tavomir::device {

int64_t SilenceMonitor::stallBoundMs(int64_t periodUs) {
    return std::max<int64_t>(kStallMs, kStallPeriods * periodUs / 1000);
}

int64_t SilenceMonitor::coverBoundMs(int64_t periodUs) {
    return std::max<int64_t>(kCoverMs, kCoverPeriods * periodUs / 1000);
}

SilenceMonitor::Decision SilenceMonitor::observe(const Reading& r) {
    if (!r.deviceRenders) {
        mSeen = false;
        return Decision::None;
    }
    if (!mSeen) {
        mSeen = true;
        mTurns = r.turns;
        mLastCallAt = r.now;
    }
    // Covered, the turns are the timer's: the device's silence goes on from
    // its last call until the stall is met.
    if (r.covered) return r.layerBusy ? Decision::None : Decision::Stall;
    if (r.turns != mTurns) {
        mTurns = r.turns;
        mLastCallAt = r.now;
        return Decision::None;
    }
    if (r.callbackBusy) return Decision::None;
    // A stall that has not been met by the cover bound (the step that meets
    // it waits for a swap gate someone holds) is covered meanwhile.
    const int64_t silent = r.now - mLastCallAt;
    if (silent >= coverBoundMs(r.periodUs)) return Decision::Cover;
    if (!r.layerBusy && silent >= stallBoundMs(r.periodUs)) return Decision::Stall;
    return Decision::None;
}

bool LossMonitor::observe(const Reading& r) {
    if (!r.watching || !(r.driverStopped || r.serverGone)) {
        mLost = false;
        return false;
    }
    if (!mLost) {
        mLost = true;
        ++mLosses;
    }
    return !r.layerBusy;
}

StalledDeviceMonitor::Decision StalledDeviceMonitor::observe(const Reading& r) {
    if (!r.stalled) {
        mSeen = false;
        return Decision::Wait;
    }
    if (!mSeen) {
        mSeen = true;
        mSince = r.now;
        mCalls = r.calls;
        mPollsCalling = 0;
        mRecoveryStarted = false;
        return Decision::Wait;
    }
    mPollsCalling = r.calls != mCalls ? mPollsCalling + 1 : 0;
    mCalls = r.calls;
    if (r.layerBusy) return Decision::Wait;
    if (mPollsCalling >= kPollsCallingToReturn) return Decision::Return;
    if (!mRecoveryStarted && r.recoverable && r.now - mSince >= mRecoverAfter) return Decision::Recover;
    return Decision::Wait;
}

NoDeviceMonitor::Decision NoDeviceMonitor::observe(const Reading& r) {
    if (r.layerBusy) return Decision::None;
    if (!r.waiting) {
        // A device renders: its next loss looks at the servers afresh.
        mAnswered = false;
        return Decision::None;
    }
    if (r.serverAnswers && !mAnswered) mPromptUntil = r.now + kPromptWindowMs;
    mAnswered = r.serverAnswers;
    return r.serverAnswers && r.now < mPromptUntil ? Decision::PromptRetry : Decision::Retry;
}

TimerDriverMonitor::Decision TimerDriverMonitor::observe(const Reading& r) {
    if (!r.timerRenders) {
        mWaitingTold = false;
        return Decision::None;
    }
    mLiveness.observe(r.turns, r.now);
    if (mLiveness.phase(r.now) != tavomir::audio::LivenessPhase::Stalled) {
        mWaitingTold = false;
        return Decision::None;
    }
    if (r.layerBusy) return Decision::None;
    // A thread that still runs is inside a block: another would start only
    // once it ends (it is joined first), and nothing would render meanwhile.
    if (!r.threadRunning) return Decision::Restart;
    if (mWaitingTold) return Decision::None;
    mWaitingTold = true;
    return Decision::Waiting;
}

}  // namespace tavomir::device
