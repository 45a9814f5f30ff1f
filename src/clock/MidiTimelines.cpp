/*
 * Keeps tempo, beat position and transport state for up to eight MIDI clock inputs and answers
 * beat and time queries about them, passing id 0 on to CorvClock. A port claims a slot, its pulses
 * then advance the beat and feed an average interval that sets the period, and queries extrapolate
 * from the last pulse at that period. Slots whose input goes quiet are marked stale by
 * tickMidiStaleness and may be handed to another port. One non-recursive mutex guards the slots,
 * so change notifications go out after it is released.
 */
#include "clock/MidiTimelines.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>

#include "clock/CorvClock.h"

namespace midi_timelines_file {
namespace {

constexpr double kMinIntervalUs = 6250.0;    // 400 BPM
constexpr double kMaxIntervalUs = 250000.0;  // 10 BPM
constexpr int kOutlierMinWindow = 10;
constexpr double kNotifyDeltaBpm = 1.0;

// Link microseconds from a computed double: a client can ask for any beat,
// so values outside int64 saturate instead of converting out of range.
int64_t truncMicros(double v) {
    if (std::isnan(v)) return 0;
    // The int64 maximum has no exact double; the literal rounds up to 2^63. The test needs >=
    // because 2^63 itself no longer fits the cast.
    if (v >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
    if (v <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(v);
}

bool startsWithMidiColon(const char* name) { return name && std::strncmp(name, "midi:", 5) == 0; }

}  // namespace
}  // namespace midi_timelines_file

double wrapPhase(double beat, double quantum) {
    if (!(quantum > 0.0)) return 0.0;
    const double r = std::fmod(beat, quantum);
    // fmod keeps the sign of the beat: beat -1 in a quantum of 4 gives -1, which is moved up to
    // phase 3.
    return r < 0.0 ? r + quantum : r;
}

MidiTimelines::MidiTimelines(CorvClock& clock, std::function<int64_t()> linkNow)
    : mClock(clock), mLinkNow(std::move(linkNow)) {}

// Runs with mMtx held, so a supplied clock function must not call back into a locking method of
// this class.
int64_t MidiTimelines::nowMicros() const { return mLinkNow ? mLinkNow() : mClock.linkClockMicros(); }

// Takes one pulse interval in microseconds into the average or drops it. The caller counts the
// pulse either way, so a dropped interval affects the tempo estimate but not the beat.
void MidiTimelines::MidiTimeline::feedInterval(double iv) {
    using namespace midi_timelines_file;
    if (iv < kMinIntervalUs || iv > kMaxIntervalUs) return;
    const int n = ivCount;
    if (n >= kOutlierMinWindow) {
        const double mean = ivSum / n;
        // Rounding in the running sums can push this slightly below zero, which would make the
        // square root NaN.
        const double variance = std::max(0.0, ivSumSq / n - mean * mean);
        // The tolerance is three deviations but at least 1.5% of the mean, so a very steady clock
        // does not reject tiny jitter: at 20833 us (120 BPM) anything within 312 us passes.
        const double floor = 0.005 * mean;
        if (std::fabs(iv - mean) > 3.0 * std::max(floor, std::sqrt(variance))) {
            const int sign = iv > mean ? 1 : -1;
            if (sign == outlierSign) {
                // A third jump the same way in a row is a tempo change, not
                // jitter: restart the window from it.
                if (++outlierRun > 2) {
                    ivClear();
                    ivAdd(iv);
                    outlierRun = 0;
                }
            } else {
                // An accepted interval resets the run but keeps the sign, so a later jump the same
                // way takes the branch above, counting from 0, and still needs three in a row.
                outlierSign = sign;
                outlierRun = 1;
            }
            return;
        }
    }
    ivAdd(iv);
    outlierRun = 0;
}

// Compares with the last reported tempo, not the previous one, so slow drift adds up: after a
// report at 120.0, 120.6 is silent and 121.1 is reported. A stale slot becomes live here and
// reports even at an unchanged tempo.
bool MidiTimelines::MidiTimeline::noteTempo(double bpmNow) {
    const bool moved = std::fabs(bpmNow - lastNotifiedBpm) >= midi_timelines_file::kNotifyDeltaBpm;
    if (stale) {
        stale = false;
        if (moved) lastNotifiedBpm = bpmNow;
        return true;
    }
    if (!moved) return false;
    lastNotifiedBpm = bpmNow;
    return true;
}

// Gives the id (index plus one), or 0 for no match. Since 0 names the link timeline elsewhere,
// callers must not pass it on as a result.
int MidiTimelines::midiSlotForPortLocked(const char* normalized) const {
    if (!normalized) return 0;
    for (int k = 0; k < kSlots; ++k)
        if (mMidi[k].active && mMidi[k].normalized == normalized) return k + 1;
    return 0;
}

// Picks the lowest live slot, else the lowest stale one, else -1. Run it under the lock after a
// slot is claimed, freed or marked stale.
void MidiTimelines::recomputePrimaryLocked() {
    int firstActive = -1;
    for (int k = 0; k < kSlots; ++k) {
        if (!mMidi[k].active) continue;
        if (!mMidi[k].stale) {
            mPrimaryMidiSlot = k + 1;
            return;
        }
        if (firstActive < 0) firstActive = k + 1;
    }
    mPrimaryMidiSlot = firstActive;
}

// The pointer is good only while mMtx is held; afterwards the slot may be reset or given to
// another port.
MidiTimelines::MidiTimeline* MidiTimelines::activeSlotLocked(int id) {
    return id >= 1 && id <= kSlots && mMidi[id - 1].active ? &mMidi[id - 1] : nullptr;
}

const MidiTimelines::MidiTimeline* MidiTimelines::activeSlotLocked(int id) const {
    return id >= 1 && id <= kSlots && mMidi[id - 1].active ? &mMidi[id - 1] : nullptr;
}

void MidiTimelines::notifyTimelinesChanged() {
    // Installed once before MIDI input starts, so it is read without the lock;
    // the callback lists the timelines and takes the lock itself.
    if (mTimelinesChangedCb) mTimelinesChangedCb();
}

// Returns the port's id, or -1 for an empty name or when all slots are taken by live ports.
// Claiming a live port again changes nothing and notifies nobody.
int MidiTimelines::claimMidiTimeline(const char* normalized, const char* raw) {
    if (!normalized || !*normalized) return -1;
    int id = -1;
    {
        std::lock_guard<std::mutex> lk(mMtx);
        const int64_t now = nowMicros();
        if (const int existing = midiSlotForPortLocked(normalized)) {
            MidiTimeline& s = mMidi[existing - 1];
            if (!s.stale) return existing;
            // Back after a silence: the beat carries on as if pulses had kept
            // coming at the old period, and the next pulse fixes a new mapping.
            s.baseBeat = s.beatAtTs(double(now));
            // Reset only after the beat above is computed, because beatAtTs reads the pulse count
            // and the last pulse time.
            s.pulseCount = 0;
            s.pulses = 0;
            s.outlierRun = 0;
            s.tsOriginSet = false;
            s.lastTsEngine = double(now);
            // Empties the window but leaves periodUs, so the old tempo holds until new intervals
            // arrive.
            s.ivClear();
            s.stale = false;
            s.lastFedMicros = now;
            id = existing;
        } else {
            int k = 0;
            while (k < kSlots && mMidi[k].active) ++k;
            if (k == kSlots) {
                // With no free slot, the one that has been stale longest is taken over; its id
                // then means the new port.
                k = -1;
                for (int j = 0; j < kSlots; ++j)
                    if (mMidi[j].stale && (k < 0 || mMidi[j].wentStaleMicros < mMidi[k].wentStaleMicros)) k = j;
                if (k < 0) return -1;
            }
            MidiTimeline& s = mMidi[k];
            s = MidiTimeline{};
            s.active = true;
            s.normalized = normalized;
            s.raw = raw && *raw ? raw : normalized;
            s.lastFedMicros = now;
            s.lastTsEngine = double(now);
            id = k + 1;
        }
        recomputePrimaryLocked();
    }
    notifyTimelinesChanged();
    return id;
}

void MidiTimelines::freeMidiTimeline(int id) {
    if (id < 1 || id > kSlots) return;
    {
        std::lock_guard<std::mutex> lk(mMtx);
        MidiTimeline* s = activeSlotLocked(id);
        if (!s) return;
        *s = MidiTimeline{};
        recomputePrimaryLocked();
    }
    notifyTimelinesChanged();
}

// No name, an empty one or "link" gives 0; "midi" gives the primary slot, which is -1 when there
// is none; an unclaimed port or any other name gives -1.
int MidiTimelines::resolveTimeline(const char* name) const {
    if (!name || !*name || std::strcmp(name, "link") == 0) return 0;
    std::lock_guard<std::mutex> lk(mMtx);
    if (std::strcmp(name, "midi") == 0) return mPrimaryMidiSlot;
    if (midi_timelines_file::startsWithMidiColon(name)) {
        const int id = midiSlotForPortLocked(name + 5);
        return id > 0 ? id : -1;
    }
    return -1;
}

int MidiTimelines::resolveOrClaimTimeline(const char* name) {
    if (midi_timelines_file::startsWithMidiColon(name)) return claimMidiTimeline(name + 5, name + 5);
    return resolveTimeline(name);
}

// Sets the tempo without a jump in the beat: the position is read at the old period, then made the
// new starting point. A bpm below 1 or NaN becomes 1.
void MidiTimelines::setMidiTimelineTempo(int id, double bpm) {
    if (!(bpm >= 1.0)) bpm = 1.0;
    bool changed = false;
    {
        std::lock_guard<std::mutex> lk(mMtx);
        MidiTimeline* s = activeSlotLocked(id);
        if (!s) return;
        const int64_t now = nowMicros();
        const double beat = s->beatAtTs(double(now));
        s->ivClear();
        s->ivAdd(60000000.0 / (bpm * kPulsesPerBeat));
        // Subtracting the pulses already counted makes curBeat() equal the beat just read, without
        // resetting the count.
        s->baseBeat = beat - double(s->pulseCount) / kPulsesPerBeat;
        s->lastTsEngine = double(now);
        // Makes the next pulse subject to the quarter-period test, since it may follow this call
        // by only a fraction of an interval.
        s->pulses = 2;
        s->outlierRun = 0;
        s->lastFedMicros = now;
        changed = s->noteTempo(bpm);
    }
    if (changed) notifyTimelinesChanged();
}

void MidiTimelines::midiTimelinePulse(int id, uint64_t timestampMicros) {
    bool changed = false;
    {
        std::lock_guard<std::mutex> lk(mMtx);
        MidiTimeline* s = activeSlotLocked(id);
        if (!s) return;
        const int64_t now = nowMicros();
        // One mapping from device time to Link time per origin, so arrival
        // jitter never enters the intervals. Unsigned arithmetic wraps.
        if (!s->tsOriginSet) {
            // With now at 5000000 and a device time of 1000 the offset is 4999000, so a pulse
            // stamped 21833 lands at 5020833, an interval of 20833 us.
            s->tsToEngineUs = int64_t(uint64_t(now) - timestampMicros);
            s->tsOriginSet = true;
        }
        const double t = double(int64_t(timestampMicros + uint64_t(s->tsToEngineUs)));
        // The first pulse only marks a position and is not counted, so after a start it falls on
        // beat 0 and the 25th pulse on beat 1.
        if (s->pulses == 0) {
            s->pulses = 1;
            s->lastTsEngine = t;
        } else {
            const double iv = t - s->lastTsEngine;
            // Once a period is established, pulses closer than a quarter of it still advance the
            // beat but stay out of the average, as when several are delivered in a bunch.
            if (!(s->pulses == 2 && iv < 0.25 * s->periodUs)) {
                s->feedInterval(iv);
                s->pulses = 2;
            }
            s->pulseCount += 1;
            s->lastTsEngine = t;
        }
        s->lastFedMicros = now;
        changed = s->noteTempo(s->bpm());
    }
    if (changed) notifyTimelinesChanged();
}

void MidiTimelines::setMidiTimelineTransport(int id, int kind, double beat) {
    std::lock_guard<std::mutex> lk(mMtx);
    MidiTimeline* s = activeSlotLocked(id);
    if (!s) return;
    const int64_t now = nowMicros();
    s->lastFedMicros = now;
    switch (kind) {
        case 0:  // start: beat 0 from the next pulse, tempo kept
            s->baseBeat = 0.0;
            s->pulseCount = 0;
            s->ivClear();
            s->pulses = 0;
            s->outlierRun = 0;
            s->tsOriginSet = false;
            // Until the first pulse arrives, the beat runs on from this moment at the kept period.
            s->lastTsEngine = double(now);
            s->isPlayingAtMicros = now;
            s->playing = true;
            s->anchored = true;
            break;
        case 1:  // continue
            s->playing = true;
            s->isPlayingAtMicros = now;
            break;
        case 2:  // stop
            // Only the flag and its time change; beat queries go on extrapolating and pulses still
            // count.
            s->playing = false;
            s->isPlayingAtMicros = now;
            break;
        case 3:  // song position
            s->pulseCount = 0;
            // The next pulse falls on this beat, because it is the first of a new run. Play state
            // is untouched.
            s->baseBeat = beat;
            s->tsOriginSet = false;
            s->ivClear();
            s->pulses = 0;
            s->outlierRun = 0;
            s->lastTsEngine = double(now);
            s->anchored = true;
            break;
        default:
            break;
    }
}

// The only place where a slot turns stale, so it has to be called regularly. A stale slot keeps
// its tempo and beat and stays listed.
void MidiTimelines::tickMidiStaleness() {
    bool changed = false;
    {
        std::lock_guard<std::mutex> lk(mMtx);
        const int64_t now = nowMicros();
        for (MidiTimeline& s : mMidi) {
            if (!s.active || s.stale || now - s.lastFedMicros <= kStaleAfterUs) continue;
            s.stale = true;
            s.wentStaleMicros = now;
            changed = true;
        }
        if (changed) recomputePrimaryLocked();
    }
    if (changed) notifyTimelinesChanged();
}

double MidiTimelines::timelineBpm(int id) const {
    if (id == 0) return mClock.getBpm();
    std::lock_guard<std::mutex> lk(mMtx);
    const MidiTimeline* s = activeSlotLocked(id);
    return s ? s->bpm() : 60.0;
}

bool MidiTimelines::timelineIsPlaying(int id) const {
    if (id == 0) return mClock.isPlaying();
    std::lock_guard<std::mutex> lk(mMtx);
    const MidiTimeline* s = activeSlotLocked(id);
    return s && s->playing;
}

// Set by a start or a song position; pulses, tempo or continue alone do not fix where beats count
// from.
bool MidiTimelines::timelineIsAnchored(int id) const {
    if (id == 0) return true;
    std::lock_guard<std::mutex> lk(mMtx);
    const MidiTimeline* s = activeSlotLocked(id);
    return s && s->anchored;
}

int64_t MidiTimelines::timelineTimeForIsPlayingMicros(int id) const {
    if (id == 0) return mClock.timeForIsPlayingMicros();
    std::lock_guard<std::mutex> lk(mMtx);
    const MidiTimeline* s = activeSlotLocked(id);
    return s ? s->isPlayingAtMicros : 0;
}

// The quantum matters only for id 0. An unknown id runs at 60 BPM from Link time 0, so 2500000 us
// is beat 2.5.
double MidiTimelines::timelineBeatAtLinkTime(int id, int64_t linkMicros, double quantum) const {
    if (id == 0) return mClock.beatAtLinkTime(linkMicros, quantum);
    std::lock_guard<std::mutex> lk(mMtx);
    const MidiTimeline* s = activeSlotLocked(id);
    if (s && s->periodUs > 0.0) return s->beatAtTs(double(linkMicros));
    return (double(linkMicros) * 0.000001 * 60.0) / 60.0;
}

double MidiTimelines::timelinePhaseAtLinkTime(int id, int64_t linkMicros, double quantum) const {
    return wrapPhase(timelineBeatAtLinkTime(id, linkMicros, quantum), quantum);
}

// Inverse of timelineBeatAtLinkTime for MIDI slots: with beat 4 at the last pulse and a 20000 us
// period, beat 5 lies 480000 us after it.
int64_t MidiTimelines::timelineTimeAtBeatLinkMicros(int id, double beat, double quantum) const {
    if (id == 0) return mClock.timeAtBeatLinkMicros(beat, quantum);
    std::lock_guard<std::mutex> lk(mMtx);
    const MidiTimeline* s = activeSlotLocked(id);
    if (s && s->periodUs > 0.0) return midi_timelines_file::truncMicros(s->tsAtBeat(beat));
    return midi_timelines_file::truncMicros(((beat * 60.0) / 60.0) * 1000000.0);
}

std::vector<TimelineInfo> MidiTimelines::listTimelines() const {
    std::vector<TimelineInfo> rows;
    rows.reserve(kSlots + 1);
    // The link row comes first, and its tempo is read before the lock is taken, so CorvClock is
    // not called under it.
    rows.push_back({"link", "link", mClock.getBpm(), true, false, false});
    std::lock_guard<std::mutex> lk(mMtx);
    for (int k = 0; k < kSlots; ++k) {
        const MidiTimeline& s = mMidi[k];
        if (!s.active) continue;
        rows.push_back({"midi:" + s.normalized, s.raw, s.bpm(), !s.stale, s.stale, mPrimaryMidiSlot == k + 1});
    }
    return rows;
}

void MidiTimelines::setTimelinesChangedCallback(std::function<void()> cb) {
    std::lock_guard<std::mutex> lk(mMtx);
    std::function<void()> old = std::exchange(mTimelinesChangedCb, std::move(cb));
}
