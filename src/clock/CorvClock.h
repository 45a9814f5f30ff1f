// The clock facade: engine time for the audio thread, the shared clock state
// that co-located readers see, the sample clock in the engine layout, the
// count of rendered engine frames, and the doors to the Link session, the
// Link Audio bridge and the MIDI clock timelines.
#pragma once

#include <atomic>
#include <bit>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "clock/ClockInfo.h"
#include "layout/CorvSegment.h"
#include "synth/server/QX_EngineFrames.h"  // g_engine_frames, which the facade publishes

// Bits of CorvClockState::flags.
// The bar length in beats that the render paths read Link's timeline and
// stamp Link Audio with.
inline constexpr double kLinkQuantum = 4.0;

inline constexpr uint32_t QX_FLAG_LINK_ENABLED = 1;
inline constexpr uint32_t QX_FLAG_START_STOP_SYNC = 2;
inline constexpr uint32_t QX_FLAG_LINK_AUDIO_PUBLISH = 4;

// Shared clock state, native byte order; doubles are kept as their bit
// patterns so each field is one lock-free 64-bit word.
struct CorvClockState {
    std::atomic<uint64_t> bpm;
    std::atomic<uint64_t> beat_origin_ntp;
    std::atomic<uint64_t> is_playing_at_ntp;
    std::atomic<uint32_t> is_playing;
    std::atomic<uint32_t> flags;
};
static_assert(sizeof(CorvClockState) == CORVCLOCK_STATE_SIZE);
static_assert(offsetof(CorvClockState, beat_origin_ntp) == 8);
static_assert(offsetof(CorvClockState, is_playing_at_ntp) == 16);
static_assert(offsetof(CorvClockState, is_playing) == 24);
static_assert(offsetof(CorvClockState, flags) == 28);

// Inline: the audio thread reads these every block.
inline double CorvClockState_Load(const std::atomic<uint64_t>& word) {
    return std::bit_cast<double>(word.load(std::memory_order_acquire));
}
inline void CorvClockState_Store(std::atomic<uint64_t>& word, double v) {
    word.store(std::bit_cast<uint64_t>(v), std::memory_order_release);
}

// Sample-clock area of the engine layout (32 bytes). A reader takes the
// sequence, the fields and the sequence again, and retries while the two
// differ or the value is odd.
struct SampleClockArea {
    std::atomic<uint32_t> sequence;
    uint32_t sampleRate;
    uint64_t engineFrames;
    double dacTime;
    uint32_t outputLatency;
    uint32_t reserved;
};
static_assert(sizeof(SampleClockArea) == SAMPLE_CLOCK_SIZE);
static_assert(offsetof(SampleClockArea, engineFrames) == 8 && offsetof(SampleClockArea, dacTime) == 16 &&
              offsetof(SampleClockArea, outputLatency) == 24);

class CorvClock;
// The engine's clock facade while it lives; the Link units and the clock
// query command find it here.
extern std::atomic<CorvClock*> g_active_corvclock;

// Wraps a non-negative figure into a 32-bit metric word: values past 2^32
// wrap through a 64-bit intermediate instead of an out-of-range conversion.
inline uint32_t clock_metric_word(double v) {
    if (!(v > 0.0)) return 0;
    // Beyond 2^64 (or infinite) there is no meaningful residue; saturate the
    // intermediate instead of converting out of range.
    if (v >= 18446744073709551616.0) return 0xFFFFFFFFu;
    return static_cast<uint32_t>(static_cast<uint64_t>(v));
}

// std::fmod(x, quantum), to the bit. For a quantum that is a power of two
// of at least one, as the bar of 4 beats is, without the library's call:
// x / quantum is then exact, so are its whole part and that part times the
// quantum, and what is left of x is exactly fmod's result. The library's
// fmod brings a dozen lines of its code into a block's cold caches.
double clock_bar_remainder(double x, double quantum);

class CorvClock {
public:
    CorvClock();
    ~CorvClock();
    CorvClock(const CorvClock&) = delete;
    CorvClock& operator=(const CorvClock&) = delete;

    CorvClockState* state();
    const CorvClockState* state() const;
    // Moves the state into the segment region; null moves it back into this
    // object's own memory, and returns once no use begun before the move
    // still writes the region, which may then be unmapped.
    void bindStateToShm(uint8_t* region);
    // For Link's own thread, the one writer the engine does not stop before
    // it unbinds the state: the state while the use lasts.
    class StateUse {
    public:
        explicit StateUse(CorvClock& clock);
        ~StateUse();
        StateUse(const StateUse&) = delete;
        StateUse& operator=(const StateUse&) = delete;
        CorvClockState* get() const { return mState; }

    private:
        CorvClock& mClock;
        CorvClockState* mState;
    };
    void bindSampleClockToShm(uint8_t* region);

    void publishSampleClock(double samplePosition, double sampleRate, double renderNtp,
                            int outputLatencyFrames);
    void advanceEngineFrames(double samplePosition);
    uint64_t engineFrames() const;

    double getBpm() const;
    bool isPlaying() const;
    void setBpm(double bpm);
    void setLinkVisibility(LinkVisibility v);
    void setLinkAudioPublish(bool publish);

    void publishClockMetrics(PerformanceMetrics* metrics, double ntpNow, double quantum);
    void publishLinkMetrics(PerformanceMetrics* metrics, double quantum);

    int64_t linkAudioHostMicros(double samplePosition, double sampleRate);
    // The same, pulled towards the Link clock's reading at the block's own
    // time (a driver on a schedule knows it) instead of towards now: how late
    // a block is run then moves none of Link Audio's beats.
    int64_t linkAudioHostMicrosAt(double samplePosition, double sampleRate, int64_t linkAtBlock);
    void resetAudioThreadTime(double samplePosition, double sampleRate);
    void resetAudioThreadTimeAt(double samplePosition, double sampleRate, double wallNow);

    int64_t ntpNowMicros() const;
    int64_t linkMicrosToNtpMicros(int64_t linkMicros) const;
    int64_t ntpMicrosToLinkMicros(int64_t ntpMicros) const;

    void stopBackgroundWork();

    // --- MIDI clock timelines ---
    int claimMidiTimeline(const std::string& normalizedName, const std::string& rawName);
    void freeMidiTimeline(int id);
    int resolveTimeline(const std::string& name);
    int resolveOrClaimTimeline(const std::string& name);
    void setMidiTimelineTempo(int id, double bpm);
    void midiTimelinePulse(int id, uint64_t timestampMicros);
    void setMidiTimelineTransport(int id, int kind, double beat);
    void tickMidiStaleness();
    double timelineBpm(int id);
    bool timelineIsPlaying(int id);
    bool timelineIsAnchored(int id);
    int64_t timelineTimeForIsPlayingMicros(int id);
    double timelineBeatAtLinkTime(int id, int64_t linkMicros, double quantum);
    double timelinePhaseAtLinkTime(int id, int64_t linkMicros, double quantum);
    int64_t timelineTimeAtBeatLinkMicros(int id, double beat, double quantum);
    std::vector<TimelineInfo> listTimelines();
    void setTimelinesChangedCallback(std::function<void()> fn);

    // --- Link session ---
    void setIsPlaying(bool playing, double atNtpSeconds);
    void setStartStopSyncEnabled(bool enabled);
    void requestSetLinkEnabledAsync(bool enabled);
    bool isLinkEnabled() const;
    bool isStartStopSyncEnabled() const;
    uint32_t numPeers() const;
    int64_t timeForIsPlayingMicros() const;
    int64_t linkClockMicros() const;
    double beatAtLinkTime(int64_t linkMicros, double quantum) const;
    double phaseAtLinkTime(int64_t linkMicros, double quantum) const;
    int64_t timeAtBeatLinkMicros(double beat, double quantum) const;
    void* audioThreadLinkSessionPtr() const;
    void setTempoChangedCallback(std::function<void(double)> fn);
    void setNumPeersChangedCallback(std::function<void(uint32_t)> fn);
    void setStartStopChangedCallback(std::function<void(bool, int64_t)> fn);
    LinkVisibility getLinkVisibility() const;
    void setPeerName(const char* name);
    const char* peerName() const;
    std::vector<PeerInfo> listPeers() const;

    // --- Link Audio bridge ---
    bool isLinkAudioPublishEnabled() const;
    std::vector<LinkAudioChannel> listLinkAudioChannels();
    std::vector<LinkAudioInputStatus> listLinkAudioInputs();
    std::vector<ActiveSinkInfo> listLinkAudioSinks();
    bool addLinkAudioInput(const std::string& peerName, const std::string& channelName, uint32_t busIdx);
    void removeLinkAudioInput(const std::string& peerName, const std::string& channelName);
    void clearLinkAudioInputs();
    bool setLinkAudioInputLatencySeconds(const std::string& peerName, const std::string& channelName,
                                         double seconds);
    bool addLinkAudioSink(const std::string& name, uint32_t busIdx, uint32_t numChannels);
    void removeLinkAudioSink(const std::string& name);
    void drainLinkAudioInputsToBuses(float* busPool, uint32_t blockSize, uint32_t numBuses,
                                     double sampleRate, uint64_t hostMicros, void (*markFilled)(uint32_t bus));
    bool publishAudioBlock(const float* left, const float* right, uint32_t numFrames, double sampleRate,
                           uint64_t hostMicros, double quantum);
    void publishAuxSinks(const float* busPool, uint32_t blockSize, uint32_t numBuses, double sampleRate,
                         uint64_t hostMicros, double quantum);

    // --- Time source ---
    double now() const;
    double wallNow() const;
    double updateAudioThreadNTP(double samplePosition, double sampleRate, double lateSeconds = 0.0);
    double updateAudioThreadNTPAt(double samplePosition, double sampleRate, double wallAtBlock);
    // Tests replace the time source's wall clock; null restores the system's.
    void setWallClockForTest(double (*wall)());
    void setFreewheelClock(bool on);

    struct Impl;

private:
    std::atomic<uint8_t*> mSampleClockRegion{nullptr};
    std::unique_ptr<Impl> mImpl;
};
