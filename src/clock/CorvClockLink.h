// The Link session as the clock facade drives it. The facade owns this view
// so that it needs nothing of the session's own header; the Link session
// (clock/LinkSession.h) is its one implementation, and the only class
// that may derive from it.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "clock/ClockInfo.h"

class CorvClock;
struct PerformanceMetrics;
namespace corvantine::linkaudio {
class LinkAudio;
}

class CorvClockLink {
public:
    virtual ~CorvClockLink() = default;
    CorvClockLink(const CorvClockLink&) = delete;
    CorvClockLink& operator=(const CorvClockLink&) = delete;

    virtual void startWorker() = 0;
    virtual void stopWorker() = 0;
    virtual void setApplyVisibility(std::function<void(LinkVisibility)> fn) = 0;
    virtual void requestSetLinkEnabledAsync(bool enabled) = 0;

    virtual corvantine::linkaudio::LinkAudio& linkAudio() = 0;
    virtual void* audioThreadLinkSessionPtr() = 0;

    virtual bool isEnabled() const = 0;
    virtual LinkVisibility getVisibility() const = 0;
    virtual void setLastNonOffVisibility(LinkVisibility v) = 0;
    virtual void setLoopbackOnly(bool on) = 0;
    virtual void prepareDisable() = 0;
    virtual void enableWithPriority() = 0;
    // Held across every step of a visibility change, whichever thread makes it.
    virtual std::mutex& visibilityMutex() = 0;

    virtual void setStartStopSyncEnabled(bool enabled) = 0;
    virtual bool isStartStopSyncEnabled() const = 0;
    virtual void setPeerName(const char* name) = 0;
    virtual const char* peerName() const = 0;
    virtual uint32_t numPeers() const = 0;
    virtual std::vector<PeerInfo> listPeers() const = 0;

    virtual double beatAtLinkTime(int64_t linkMicros, double quantum) const = 0;
    virtual double phaseAtLinkTime(int64_t linkMicros, double quantum) const = 0;
    virtual int64_t timeAtBeatLinkMicros(double beat, double quantum) const = 0;
    virtual int64_t timeForIsPlayingMicros() const = 0;

    virtual void setBpm(double bpm) = 0;
    virtual void setIsPlaying(bool playing, double atNtpSeconds) = 0;

    virtual void setTempoChangedCallback(std::function<void(double)> fn) = 0;
    virtual void setNumPeersChangedCallback(std::function<void(uint32_t)> fn) = 0;
    virtual void setStartStopChangedCallback(std::function<void(bool, int64_t)> fn) = 0;

    // The two the audio thread calls every block are not virtual, so that a
    // block pays a direct call as it did before the facade had this view.
    // Link's clock: microseconds of the raw monotonic clock. Inline, so that
    // a block reads it from its own code.
    static int64_t linkClockMicrosRaw() {
        timespec ts{};
        clock_gettime(CLOCK_MONOTONIC_RAW, &ts);
        return int64_t((uint64_t(ts.tv_sec) * 1000000000ull + uint64_t(ts.tv_nsec)) / 1000ull);
    }
    // Defined with the session. No lock, no allocation.
    void publishLinkClockMetrics(PerformanceMetrics* metrics, double quantum) const;

private:
    friend class LinkSession;
    CorvClockLink() = default;
};

// The facade's Link session; `periodicTick` runs on the session's worker
// after each wake, at least every quarter second.
std::unique_ptr<CorvClockLink> makeCorvClockLink(CorvClock& clock, std::function<void()> periodicTick);
