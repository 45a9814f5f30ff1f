// The program's one participant in an Ableton Link session: tempo, beat,
// phase and transport shared with peers, mirrored into the shared clock
// state, and a small worker that applies enable and disable requests made
// where Link must not be touched (the audio thread).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "CorvClock.h"

namespace corvantine::linkhost {
class HostLink;
}
namespace corvantine::linkaudio {
class LinkAudio;
}

class LinkSession {
public:
    LinkSession(CorvClock& clock, std::function<void()> periodicTick);
    ~LinkSession();
    LinkSession(const LinkSession&) = delete;
    LinkSession& operator=(const LinkSession&) = delete;

    void startWorker();
    void stopWorker();
    void setApplyVisibility(std::function<void(LinkVisibility)> fn);
    void requestSetLinkEnabledAsync(bool enabled);

    corvantine::linkaudio::LinkAudio& linkAudio();
    void* audioThreadLinkAudioPtr();
    corvantine::linkhost::HostLink& link();

    bool isEnabled() const;
    LinkVisibility getVisibility() const;
    LinkVisibility lastNonOffVisibility() const;
    void setLastNonOffVisibility(LinkVisibility v);
    void setLoopbackOnly(bool on);
    void prepareDisable();
    void enableWithPriority();
    // Held across every step of a visibility change, whichever thread makes it.
    std::mutex& visibilityMutex();

    void setStartStopSyncEnabled(bool enabled);
    bool isStartStopSyncEnabled() const;
    void setPeerName(const char* name);
    const char* peerName() const;
    uint32_t numPeers() const;
    std::vector<PeerInfo> listPeers() const;

    int64_t clockMicros() const { return linkClockMicrosRaw(); }
    static int64_t linkClockMicrosRaw();
    double beatAtLinkTime(int64_t linkMicros, double quantum) const;
    double phaseAtLinkTime(int64_t linkMicros, double quantum) const;
    int64_t timeAtBeatLinkMicros(double beat, double quantum) const;
    int64_t timeForIsPlayingMicros() const;
    double tempo() const;

    void setBpm(double bpm);
    void setIsPlaying(bool playing, double atNtpSeconds);
    void requestBeatAtTime(double beat, double ntpSeconds, double quantum);
    void forceBeatAtTime(double beat, double ntpSeconds, double quantum);

    void setTempoChangedCallback(std::function<void(double)> fn);
    void setNumPeersChangedCallback(std::function<void(uint32_t)> fn);
    void setStartStopChangedCallback(std::function<void(bool, int64_t)> fn);

    // Audio thread: no lock, no allocation.
    void publishLinkClockMetrics(PerformanceMetrics* metrics, double quantum) const;

    struct Impl;

private:
    std::unique_ptr<Impl> mImpl;
};

namespace corvantine {
// The NTP time of beat 0 when `beat` lies at `ntp` at `bpm`.
inline double originFor(double ntp, double beat, double bpm) { return ntp - beat * 60.0 / bpm; }
// Seconds since 1900 by the system clock.
double wallClockNTP();
}  // namespace corvantine
