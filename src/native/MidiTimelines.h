// MIDI clock timelines beside the "link" timeline (id 0). This keeps the
// slot table and the name resolution; tempo estimation from pulses and the
// staleness rules arrive with the MIDI clock input.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "CorvClock.h"

class MidiTimelines {
public:
    static constexpr int kSlots = 8;

    explicit MidiTimelines(CorvClock& clock);

    int claimMidiTimeline(const std::string& normalizedName, const std::string& rawName);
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

private:
    struct Slot {
        bool active = false;
        std::string name;
        std::string raw;
        double periodMicros = 1e6 / 24.0;  // 60 BPM at 24 pulses per beat
        bool playing = false;
        bool anchored = false;
        bool stale = false;
        int64_t beatOriginMicros = 0;
        int64_t timeForIsPlayingMicros = 0;
        uint64_t lastPulseMicros = 0;
    };
    Slot* slot(int id) { return id >= 1 && id <= kSlots ? &mSlots[id - 1] : nullptr; }
    int findLocked(const std::string& name) const;

    CorvClock& mClock;
    std::mutex mMutex;
    Slot mSlots[kSlots];
    int mPrimaryMidi = -1;
    std::function<void()> mChanged;
};
