// The tempo, beat and phase session shared with Link peers. Until the Link
// library is wired in, this keeps a local session of its own: the tempo,
// transport and visibility requests behave as they will with no peers, so
// the clock facade and its readers work end to end.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "CorvClock.h"

// Stand-in for Link's audio object; real-time readers get its address.
struct LinkAudioHandle {
    uint32_t reserved = 0;
};

class LinkSession {
public:
    LinkSession(CorvClock& clock, std::function<void()> periodicTick);
    ~LinkSession();
    LinkSession(const LinkSession&) = delete;
    LinkSession& operator=(const LinkSession&) = delete;

    void startWorker();
    void stopWorker();
    void setApplyVisibility(std::function<void(LinkVisibility)> fn);
    LinkAudioHandle& linkAudio() { return mLinkAudio; }

    void setBpm(double bpm);
    void setIsPlaying(bool playing, double atNtpSeconds);
    void setStartStopSyncEnabled(bool enabled);
    void requestSetLinkEnabledAsync(bool enabled);
    bool isEnabled() const { return mEnabled.load(std::memory_order_acquire); }
    bool isStartStopSyncEnabled() const { return mStartStopSync.load(std::memory_order_acquire); }
    uint32_t numPeers() const { return 0; }
    int64_t clockMicros() const { return linkClockMicrosRaw(); }
    static int64_t linkClockMicrosRaw();
    int64_t timeForIsPlayingMicros() const;
    double beatAtLinkTime(int64_t linkMicros, double quantum) const;
    int64_t timeAtBeatLinkMicros(double beat, double quantum) const;
    void* audioThreadLinkAudioPtr() { return &mLinkAudio; }

    void setTempoChangedCallback(std::function<void(double)> fn);
    void setNumPeersChangedCallback(std::function<void(uint32_t)> fn);
    void setStartStopChangedCallback(std::function<void(bool, int64_t)> fn);

    LinkVisibility getVisibility() const;
    void setLastNonOffVisibility(LinkVisibility v);
    void prepareDisable();
    void setLoopbackOnly(bool on) { mLoopbackOnly.store(on, std::memory_order_release); }
    void enableWithPriority();
    void setPeerName(const char* name);
    const char* peerName() const { return mPeerName.c_str(); }
    std::vector<PeerInfo> listPeers() const { return {}; }

    void publishLinkClockMetrics(PerformanceMetrics* metrics, double quantum);

    double tempo() const;

private:
    void workerLoop();

    CorvClock& mClock;
    std::function<void()> mTick;
    std::function<void(LinkVisibility)> mApplyVisibility;
    LinkAudioHandle mLinkAudio;

    mutable std::mutex mStateMutex;  // the local session's timeline
    double mTempo = 120.0;
    int64_t mBeatOriginMicros = 0;  // Link time of beat 0
    int64_t mTimeForIsPlayingMicros = 0;
    bool mPlaying = false;
    std::function<void(double)> mTempoCb;
    std::function<void(uint32_t)> mPeersCb;
    std::function<void(bool, int64_t)> mStartStopCb;

    std::atomic<bool> mEnabled{false};
    std::atomic<bool> mStartStopSync{false};
    std::atomic<bool> mLoopbackOnly{false};
    std::atomic<int> mLastNonOff{int(LinkVisibility::LoopbackOnly)};
    std::string mPeerName;

    std::mutex mWorkerMutex;
    std::condition_variable mWorkerCv;
    int mPendingEnable = -1;  // -1 none, 0 disable, 1 enable
    bool mWorkerQuit = false;
    std::thread mWorker;
};
