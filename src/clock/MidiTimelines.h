// MIDI clock timelines beside the "link" timeline (id 0): up to eight input
// ports, each with a tempo estimated from its clock pulses, a beat position
// and a transport state. Ids 1..8 are the slots, -1 names no timeline.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "clock/ClockInfo.h"

class CorvClock;

// Phase of a beat within a quantum: 0 for a quantum of 0 or less, else in
// [0, quantum) also for negative beats.
double wrapPhase(double beat, double quantum);

class MidiTimelines {
public:
    static constexpr int kSlots = 8;

    // `linkNow` reads the Link clock in microseconds; empty means the owning
    // facade's `linkClockMicros`. Tests pass their own to step time.
    explicit MidiTimelines(CorvClock& clock, std::function<int64_t()> linkNow = {});
    MidiTimelines(const MidiTimelines&) = delete;
    MidiTimelines& operator=(const MidiTimelines&) = delete;

    int claimMidiTimeline(const char* normalized, const char* raw);
    void freeMidiTimeline(int id);
    int resolveTimeline(const char* name) const;
    int resolveOrClaimTimeline(const char* name);
    void setMidiTimelineTempo(int id, double bpm);
    void midiTimelinePulse(int id, uint64_t timestampMicros);
    // kind: 0 start, 1 continue, 2 stop, 3 song position (at `beat`).
    void setMidiTimelineTransport(int id, int kind, double beat);
    void tickMidiStaleness();

    double timelineBpm(int id) const;
    bool timelineIsPlaying(int id) const;
    bool timelineIsAnchored(int id) const;
    int64_t timelineTimeForIsPlayingMicros(int id) const;
    double timelineBeatAtLinkTime(int id, int64_t linkMicros, double quantum) const;
    double timelinePhaseAtLinkTime(int id, int64_t linkMicros, double quantum) const;
    int64_t timelineTimeAtBeatLinkMicros(int id, double beat, double quantum) const;

    std::vector<TimelineInfo> listTimelines() const;
    void setTimelinesChangedCallback(std::function<void()> cb);

    static constexpr int kPulsesPerBeat = 24;
    static constexpr int kWindow = 48;
    static constexpr double kInitialPeriodUs = 1000000.0 / 24.0;  // 60 BPM
    static constexpr int64_t kStaleAfterUs = 1500000;

private:
    struct MidiTimeline {
        bool active = false;
        bool stale = false;
        std::string normalized;
        std::string raw;
        int64_t pulseCount = 0;
        double baseBeat = 0.0;
        int64_t tsToEngineUs = 0;
        bool tsOriginSet = false;
        double ivBuf[kWindow] = {};
        int ivCount = 0;
        int ivHead = 0;
        double ivSum = 0.0;
        double ivSumSq = 0.0;
        double periodUs = kInitialPeriodUs;
        double lastTsEngine = 0.0;
        int pulses = 0;
        int outlierRun = 0;
        int outlierSign = 0;
        bool playing = false;
        bool anchored = false;
        int64_t isPlayingAtMicros = 0;
        int64_t lastFedMicros = 0;
        int64_t wentStaleMicros = 0;
        double lastNotifiedBpm = 0.0;

        double bpm() const { return 60000000.0 / (periodUs * kPulsesPerBeat); }
        double curBeat() const { return baseBeat + double(pulseCount) / kPulsesPerBeat; }
        double beatAtTs(double t) const { return curBeat() + (t - lastTsEngine) / (periodUs * kPulsesPerBeat); }
        double tsAtBeat(double b) const { return lastTsEngine + (b - curBeat()) * kPulsesPerBeat * periodUs; }
        void ivClear() {
            ivCount = 0;
            ivHead = 0;
            ivSum = 0.0;
            ivSumSq = 0.0;
        }
        void ivAdd(double x) {
            if (ivCount == kWindow) {
                ivSum -= ivBuf[ivHead];
                ivSumSq -= ivBuf[ivHead] * ivBuf[ivHead];
            } else {
                ++ivCount;
            }
            ivBuf[ivHead] = x;
            ivSum += x;
            ivSumSq += x * x;
            ivHead = (ivHead + 1) % kWindow;
            if (ivCount > 0) periodUs = ivSum / ivCount;
        }
        void feedInterval(double iv);
        // The notification rule: true when the change is to be reported.
        bool noteTempo(double bpmNow);
    };

    int64_t nowMicros() const;
    int midiSlotForPortLocked(const char* normalized) const;
    void recomputePrimaryLocked();
    MidiTimeline* activeSlotLocked(int id);
    const MidiTimeline* activeSlotLocked(int id) const;
    void notifyTimelinesChanged();

    CorvClock& mClock;
    std::function<int64_t()> mLinkNow;
    mutable std::mutex mMtx;
    MidiTimeline mMidi[kSlots];
    int mPrimaryMidiSlot = -1;
    std::function<void()> mTimelinesChangedCb;
};
