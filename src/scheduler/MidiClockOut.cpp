/*
 * Holds timed packets in a fixed array under one mutex: queue copies them in, and generate moves
 * the due ones to the scheduler.
 */
#include "scheduler/MidiClockOut.h"

#include <cstring>

#include "scheduler/EngineScheduler.h"

MidiClockOut& get_midi_clock_out() {
    static MidiClockOut out;
    return out;
}

bool MidiClockOut::queue(double ntpTime, const void* packet, size_t len) {
    if (!packet || len == 0 || len > kMaxPacketBytes) return false;
    std::lock_guard<std::mutex> lock(mMutex);
    if (mCount >= kMaxPending) return false;
    Pending& p = mPending[mCount++];
    p.when = ntpTime;
    p.len = static_cast<uint32_t>(len);
    std::memcpy(p.data, packet, len);
    return true;
}

// Overdue packets go out too. The rest close up in their old order: at 100.0, entries due at
// 100.005, 100.02 and 100.008 leave only 100.02, moved to slot 0.
void MidiClockOut::generate(double nowNtp) {
    std::unique_lock<std::mutex> lock(mMutex, std::try_to_lock);
    if (!lock.owns_lock()) return;
    const double horizon = nowNtp + kLookaheadSeconds;
    size_t kept = 0;
    for (size_t i = 0; i < mCount; ++i) {
        Pending& p = mPending[i];
        if (p.when <= horizon) {
            cv_defer_schedule(p.when, SCHED_TAG_CLOCK, 0, p.data, p.len);
        } else {
            if (kept != i) mPending[kept] = p;
            ++kept;
        }
    }
    mCount = kept;
}

void MidiClockOut::reset() {
    std::lock_guard<std::mutex> lock(mMutex);
    mCount = 0;
}

size_t MidiClockOut::pending() {
    std::lock_guard<std::mutex> lock(mMutex);
    return mCount;
}
