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

#include "clock/CorvClockLink.h"

namespace corvantine::linkhost {
class HostLink;
}
namespace corvantine::linkaudio {
class LinkAudio;
}

// Link's clock (linkClockMicrosRaw) and the block's metrics
// (publishLinkClockMetrics) come from the facade's view of the session.
class LinkSession final : public CorvClockLink {
public:
    LinkSession(CorvClock& clock, std::function<void()> periodicTick);
    ~LinkSession() override;

    void startWorker() override;
    void stopWorker() override;
    void setApplyVisibility(std::function<void(LinkVisibility)> fn) override;
    void requestSetLinkEnabledAsync(bool enabled) override;

    corvantine::linkaudio::LinkAudio& linkAudio() override;
    void* audioThreadLinkSessionPtr() override;
    corvantine::linkhost::HostLink& link();

    bool isEnabled() const override;
    LinkVisibility getVisibility() const override;
    LinkVisibility lastNonOffVisibility() const;
    void setLastNonOffVisibility(LinkVisibility v) override;
    void setLoopbackOnly(bool on) override;
    void prepareDisable() override;
    void enableWithPriority() override;
    std::mutex& visibilityMutex() override;

    void setStartStopSyncEnabled(bool enabled) override;
    bool isStartStopSyncEnabled() const override;
    void setPeerName(const char* name) override;
    const char* peerName() const override;
    uint32_t numPeers() const override;
    std::vector<PeerInfo> listPeers() const override;

    int64_t clockMicros() const { return linkClockMicrosRaw(); }
    double beatAtLinkTime(int64_t linkMicros, double quantum) const override;
    double phaseAtLinkTime(int64_t linkMicros, double quantum) const override;
    int64_t timeAtBeatLinkMicros(double beat, double quantum) const override;
    int64_t timeForIsPlayingMicros() const override;
    double tempo() const;

    void setBpm(double bpm) override;
    void setIsPlaying(bool playing, double atNtpSeconds) override;
    void requestBeatAtTime(double beat, double ntpSeconds, double quantum);
    void forceBeatAtTime(double beat, double ntpSeconds, double quantum);

    void setTempoChangedCallback(std::function<void(double)> fn) override;
    void setNumPeersChangedCallback(std::function<void(uint32_t)> fn) override;
    void setStartStopChangedCallback(std::function<void(bool, int64_t)> fn) override;

    struct Impl;

private:
    friend class CorvClockLink;
    std::unique_ptr<Impl> mImpl;
};

namespace corvantine {
// The NTP time of beat 0 when `beat` lies at `ntp` at `bpm`.
inline double originFor(double ntp, double beat, double bpm) { return ntp - beat * 60.0 / bpm; }
// Seconds since 1900 by the system clock.
double wallClockNTP();
}  // namespace corvantine
