// The watchdog's decisions, one monitor for each situation it looks after:
// a device that makes no call (covered by the timer while the device layer
// is busy, met as a stall once it is free), a device its driver took away
// or whose server ended, a stalled device that calls again or stays away,
// no device at all (none found yet, a failed open, a rollback that found
// nothing to go back to), and the timer's own driver that stopped. Each
// keeps its own state and is fed, every poll, what the watchdog read: the
// time, the driver's turns, what the device layer answers. None reads a
// clock or calls the device layer: the watchdog reads, they decide, and the
// watchdog does what they say. Times are milliseconds of the caller's clock.
#pragma once

#include <cstdint>

#include "devices/LivenessMonitors.h"

namespace tavomir::device {

// A device that makes no call while it renders the world.
class SilenceMonitor {
public:
    // A device that has made no call for this long, or for this many of its
    // buffers if that is longer, has stalled: the world moves onto the
    // timer. Far below what a client takes for a server that is gone, far
    // above a device's period on a loaded machine.
    static constexpr int64_t kStallMs = 200;
    static constexpr int64_t kStallPeriods = 4;
    // One that has made no call for this long, or this many buffers, is
    // covered by the timer whatever the device layer is doing (a device
    // step that holds it may wait in a driver for good): past the stall
    // bound, so that a stall is met as one when the layer is free.
    static constexpr int64_t kCoverMs = 400;
    static constexpr int64_t kCoverPeriods = 8;

    enum class Decision : int32_t {
        None,
        // The timer renders in the device's place, the callback left attached.
        Cover,
        // A stall: the world moves onto the timer and the device is watched.
        Stall,
    };
    struct Reading {
        int64_t now = 0;
        // The device callback is the audio source (covered or not).
        bool deviceRenders = false;
        // The timer covers the device: the turns are the timer's.
        bool covered = false;
        // A device step holds the device layer: no stall is met meanwhile.
        bool layerBusy = false;
        uint32_t turns = 0;
        // One device buffer, in microseconds; 0 when unknown.
        int64_t periodUs = 0;
        // The callback is inside a render: the world is slow, not the device.
        bool callbackBusy = false;
    };

    Decision observe(const Reading& r);
    // When the device last made a call, as the readings saw it.
    int64_t lastCallAt() const { return mLastCallAt; }
    static int64_t stallBoundMs(int64_t periodUs);
    static int64_t coverBoundMs(int64_t periodUs);

private:
    bool mSeen = false;
    uint32_t mTurns = 0;
    int64_t mLastCallAt = 0;
};

// A device the driver took away: it told the attached callback (or the
// stall's watch) that it stopped, or the device's server no longer runs.
class LossMonitor {
public:
    struct Reading {
        // A device renders the world, or stalled under it.
        bool watching = false;
        bool layerBusy = false;
        bool driverStopped = false;
        bool serverGone = false;
    };
    // Whether to meet a loss now; asked every poll until it is met.
    bool observe(const Reading& r);
    // Losses seen, each counted once however many polls it lasts.
    uint32_t losses() const { return mLosses; }

private:
    bool mLost = false;
    uint32_t mLosses = 0;
};

// A device that stalled: back once it calls again, or recovered as a device
// that never comes back would be once the stall lasts.
class StalledDeviceMonitor {
public:
    // One call may be the last of a dying device: it calls again once it
    // has called in this many polls in a row.
    static constexpr int kPollsCallingToReturn = 2;

    enum class Decision : int32_t { Wait, Return, Recover };
    struct Reading {
        int64_t now = 0;
        bool stalled = false;
        bool layerBusy = false;
        // The device's calls the stall's watch counted so far.
        uint32_t calls = 0;
        // Its driver is asked nothing while stopped: not JACK, whose server
        // holds every call of a client while it is stopped, and tells its end.
        bool recoverable = false;
    };

    explicit StalledDeviceMonitor(int64_t recoverAfterMs) : mRecoverAfter(recoverAfterMs) {}
    // Recover is answered until recoveryStarted() is called.
    Decision observe(const Reading& r);
    void recoveryStarted() { mRecoveryStarted = true; }
    // When the stall was first read.
    int64_t stalledSince() const { return mSince; }

private:
    int64_t mRecoverAfter;
    bool mSeen = false;
    int64_t mSince = 0;
    uint32_t mCalls = 0;
    int mPollsCalling = 0;
    bool mRecoveryStarted = false;
};

// No device renders the world: none was found yet, an open failed, or a
// failed switch found nothing to go back to. A device is tried after each
// cool-down; a JACK server or PipeWire daemon that answers again is tried
// at once, and at the prompt pace for a while.
class NoDeviceMonitor {
public:
    // Its ports come a moment after the server.
    static constexpr int64_t kPromptWindowMs = 4000;

    enum class Decision : int32_t { None, Retry, PromptRetry };
    struct Reading {
        int64_t now = 0;
        // A device is wanted and none renders the world or stalled under it.
        bool waiting = false;
        bool layerBusy = false;
        // A JACK server or a PipeWire daemon answers (asked only while waiting).
        bool serverAnswers = false;
    };
    Decision observe(const Reading& r);

private:
    bool mAnswered = false;
    int64_t mPromptUntil = 0;
};

// The timer's own driver, where it is the only source (a headless server):
// one that rendered no block for the stall window is waited for while its
// thread still runs (it is inside a block), told once, and started again
// once the thread has ended.
class TimerDriverMonitor {
public:
    enum class Decision : int32_t { None, Waiting, Restart };
    struct Reading {
        int64_t now = 0;
        bool timerRenders = false;
        bool layerBusy = false;
        uint32_t turns = 0;
        bool threadRunning = false;
    };
    explicit TimerDriverMonitor(int64_t stallMs) : mLiveness(stallMs, stallMs) {}
    // Waiting is answered once for each stall.
    Decision observe(const Reading& r);

private:
    tavomir::audio::LivenessMonitor mLiveness;
    bool mWaitingTold = false;
};

}  // namespace tavomir::device
