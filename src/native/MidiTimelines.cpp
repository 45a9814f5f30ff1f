/*
 * Maps names to timeline ids and answers tempo, beat and transport questions for them. Id 0 is
 * "link" and is forwarded to the clock, ids 1 to 8 are slots in a table, and -1 means no such
 * timeline. A name is first resolved or claimed, and the setters and queries then work by id. A
 * slot's beats follow from its pulse period, at 24 pulses per beat, and the time of its beat 0.
 * mMutex guards the table.
 */
#include "MidiTimelines.h"

#include <cmath>

#include "LinkSession.h"

MidiTimelines::MidiTimelines(CorvClock& clock) : mClock(clock) {}

// The caller must hold mMutex. Ids are the slot index plus one, which leaves 0 free for the link
// timeline.
int MidiTimelines::findLocked(const std::string& name) const {
    for (int i = 0; i < kSlots; ++i)
        if (mSlots[i].active && mSlots[i].name == name) return i + 1;
    return -1;
}

// Claiming a name already in use returns its id, keeps the raw name first given and does not
// notify. With all slots taken the result is -1.
int MidiTimelines::claimMidiTimeline(const std::string& normalizedName, const std::string& rawName) {
    std::function<void()> changed;
    int id = -1;
    {
        std::lock_guard<std::mutex> lk(mMutex);
        id = findLocked(normalizedName);
        if (id > 0) return id;
        for (int i = 0; i < kSlots; ++i) {
            if (mSlots[i].active) continue;
            mSlots[i] = Slot{};
            mSlots[i].active = true;
            mSlots[i].name = normalizedName;
            mSlots[i].raw = rawName;
            mSlots[i].beatOriginMicros = LinkSession::linkClockMicrosRaw();
            id = i + 1;
            // The first timeline claimed becomes the primary, the one that plain "midi" stands
            // for.
            if (mPrimaryMidi < 0) mPrimaryMidi = id;
            break;
        }
        changed = mChanged;
    }
    // The callback is copied under the lock but called after its release, so it may call
    // listTimelines without deadlocking.
    if (id > 0 && changed) changed();
    return id;
}

// Only looks names up and never claims. "midi" gives -1 until a first timeline exists.
int MidiTimelines::resolveTimeline(const std::string& name) {
    if (name == "link") return 0;
    std::lock_guard<std::mutex> lk(mMutex);
    if (name == "midi") return mPrimaryMidi;
    if (name.rfind("midi:", 0) == 0) return findLocked(name.substr(5));
    return -1;
}

int MidiTimelines::resolveOrClaimTimeline(const std::string& name) {
    const int id = resolveTimeline(name);
    // Length 5 is the bare prefix "midi:", which names nothing and is not claimed. Another thread
    // may claim the same name between the two calls; claimMidiTimeline searches again, so both get
    // one id.
    if (id >= 0 || name.rfind("midi:", 0) != 0 || name.size() <= 5) return id;
    return claimMidiTimeline(name.substr(5), name.substr(5));
}

void MidiTimelines::setMidiTimelineTempo(int id, double bpm) {
    // Written as a negation so that NaN is refused along with zero and negative values.
    if (!(bpm > 0.0)) return;
    std::lock_guard<std::mutex> lk(mMutex);
    // Null for ids outside 1 to 8, so the link's 0 and a failed lookup's -1 are ignored.
    Slot* s = slot(id);
    if (!s) return;
    // 120 BPM gives 60e6 / 2880, about 20833.3 microseconds per pulse.
    s->periodMicros = 60e6 / (bpm * 24.0);
    s->beatOriginMicros = LinkSession::linkClockMicrosRaw();
}

void MidiTimelines::midiTimelinePulse(int id, uint64_t timestampMicros) {
    std::lock_guard<std::mutex> lk(mMutex);
    Slot* s = slot(id);
    if (!s) return;
    s->lastPulseMicros = timestampMicros;
    s->stale = false;
}

// Kind 0 plays from beat 0, 1 plays on without moving the beat, 2 stops, and 3 moves to the given
// beat without changing the playing state.
void MidiTimelines::setMidiTimelineTransport(int id, int kind, double beat) {
    std::lock_guard<std::mutex> lk(mMutex);
    Slot* s = slot(id);
    if (!s) return;
    const int64_t now = LinkSession::linkClockMicrosRaw();
    if (kind == 0 || kind == 1) s->playing = true;
    if (kind == 2) s->playing = false;
    if (kind == 0 || kind == 3) {
        // For kind 3 with beat 8 at 120 BPM the origin lies 4 s in the past, so the timeline reads
        // beat 8 now.
        s->beatOriginMicros = now - int64_t(std::llround((kind == 0 ? 0.0 : beat) * s->periodMicros * 24.0));
        s->anchored = true;
    }
    s->timeForIsPlayingMicros = now;
}

void MidiTimelines::tickMidiStaleness() {}

double MidiTimelines::timelineBpm(int id) {
    if (id == 0) return mClock.getBpm();
    std::lock_guard<std::mutex> lk(mMutex);
    const Slot* s = slot(id);
    return s ? 60e6 / (s->periodMicros * 24.0) : 0.0;
}

bool MidiTimelines::timelineIsPlaying(int id) {
    if (id == 0) return mClock.isPlaying();
    std::lock_guard<std::mutex> lk(mMutex);
    const Slot* s = slot(id);
    return s && s->playing;
}

// The link timeline always counts as anchored; a slot does once transport kind 0 or 3 has placed
// its beat.
bool MidiTimelines::timelineIsAnchored(int id) {
    if (id == 0) return true;
    std::lock_guard<std::mutex> lk(mMutex);
    const Slot* s = slot(id);
    return s && s->anchored;
}

int64_t MidiTimelines::timelineTimeForIsPlayingMicros(int id) {
    if (id == 0) return mClock.timeForIsPlayingMicros();
    std::lock_guard<std::mutex> lk(mMutex);
    const Slot* s = slot(id);
    return s ? s->timeForIsPlayingMicros : 0;
}

double MidiTimelines::timelineBeatAtLinkTime(int id, int64_t linkMicros, double quantum) {
    if (id == 0) return mClock.beatAtLinkTime(linkMicros, quantum);
    std::lock_guard<std::mutex> lk(mMutex);
    const Slot* s = slot(id);
    return s ? double(linkMicros - s->beatOriginMicros) / (s->periodMicros * 24.0) : 0.0;
}

double MidiTimelines::timelinePhaseAtLinkTime(int id, int64_t linkMicros, double quantum) {
    const double beat = timelineBeatAtLinkTime(id, linkMicros, quantum);
    if (!(quantum > 0.0)) return 0.0;
    double p = std::fmod(beat, quantum);
    return p < 0.0 ? p + quantum : p;
}

// Beat 4 at 120 BPM lies 2000000 microseconds after the slot's origin. An id without a slot gives
// 0.
int64_t MidiTimelines::timelineTimeAtBeatLinkMicros(int id, double beat, double quantum) {
    if (id == 0) return mClock.timeAtBeatLinkMicros(beat, quantum);
    std::lock_guard<std::mutex> lk(mMutex);
    const Slot* s = slot(id);
    return s ? s->beatOriginMicros + int64_t(std::llround(beat * s->periodMicros * 24.0)) : 0;
}

std::vector<TimelineInfo> MidiTimelines::listTimelines() {
    std::vector<TimelineInfo> rows;
    // Added before locking, so the clock is not called while mMutex is held. The link row always
    // comes first.
    rows.push_back({"link", "link", mClock.getBpm(), true, false, false});
    std::lock_guard<std::mutex> lk(mMutex);
    for (int i = 0; i < kSlots; ++i) {
        const Slot& s = mSlots[i];
        if (!s.active) continue;
        // A last pulse time of 0 stands for no pulse received yet.
        rows.push_back({"midi:" + s.name, s.raw, 60e6 / (s.periodMicros * 24.0), s.lastPulseMicros != 0,
                        s.stale, mPrimaryMidi == i + 1});
    }
    return rows;
}

void MidiTimelines::setTimelinesChangedCallback(std::function<void()> fn) {
    std::lock_guard<std::mutex> lk(mMutex);
    mChanged = std::move(fn);
}
