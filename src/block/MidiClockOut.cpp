/*
 * Holds queued beats as 24 tick times each and passes the ticks to the engine scheduler from the
 * audio thread shortly before they are due. queueBeat fills a pool slot under the lock and appends
 * its index to mOrder; generate walks mOrder, hands over what is due and frees slots with no tick
 * left. mQueued repeats mCount for a check without the lock, so a change to mCount must be
 * followed by a store to mQueued.
 */
#include "block/MidiClockOut.h"

#include <cstring>

#include "clock/CorvClock.h"
#include "log/EngineLog.h"
#include "block/EngineScheduler.h"

namespace midi_clock_out_file {
namespace {

constexpr uint32_t kAllTicks = (1u << MidiClockOut::kPulsesPerBeat) - 1u;

// Client text in a log line, control characters shown as '?'.
std::string maskedForLog(const std::string& s) {
    std::string out = s.substr(0, 200);
    for (char& c : out)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
    return out;
}

}  // namespace
}  // namespace midi_clock_out_file

MidiClockOut& get_midi_clock_out() {
    static MidiClockOut out;
    return out;
}

std::vector<uint8_t> MidiClockOut::encodeClockTick(const std::string& port) {
    // Sized to the name: the padded address (20 bytes), ",s" (4), the
    // name NUL-terminated and padded to 4.
    static constexpr char kHead[] = "/midi/clock/tick\0\0\0\0,s\0\0";
    // Adding 4 before rounding down leaves room for at least one NUL: a 3-byte name takes 4 bytes,
    // a 4-byte name takes 8.
    std::vector<uint8_t> buf(24 + ((port.size() + 4) & ~size_t(3)), 0);
    std::memcpy(buf.data(), kHead, 24);
    std::memcpy(buf.data() + 24, port.data(), port.size());
    return buf;
}

void MidiClockOut::onBeat(CorvClock& clock, const std::string& port, double beatSeconds) {
    queueBeat(clock.now(), port, beatSeconds);
}

bool MidiClockOut::queueBeat(double nowNtp, const std::string& port, double beatSeconds) {
    using namespace midi_clock_out_file;
    // An OSC string ends at its first NUL, so a name containing one would be cut short in the
    // packet.
    if (port.find('\0') != std::string::npos) return false;
    const std::vector<uint8_t> tick = encodeClockTick(port);
    // This bound also keeps the later copy inside the Beat's inline buffer.
    if (tick.size() > kMaxTickBytes) {
        cv_log("[midi] clock beat refused — port name too long (%zu bytes)\n", port.size());
        return false;
    }
    std::lock_guard<std::mutex> lock(mLock);
    if (mCount == kMaxBeats) {
        cv_log("[midi] clock beat for %s refused — %zu beats already queued\n", maskedForLog(port).c_str(),
               kMaxBeats);
        return false;
    }
    // Exactly mCount slots are marked used, so below kMaxBeats this search must find a free one.
    size_t slot = 0;
    while (mUsed[slot]) ++slot;
    Beat& b = mPool[slot];
    // A beat of 0.48 s puts its ticks 0.02 s apart, the last at 0.46 s; the tick at the beat's end
    // belongs to the next beat.
    for (int i = 0; i < kPulsesPerBeat; ++i) b.atNtp[i] = nowNtp + (i * beatSeconds) / kPulsesPerBeat;
    b.left = kAllTicks;
    b.len = static_cast<uint32_t>(tick.size());
    std::memcpy(b.osc, tick.data(), tick.size());
    mUsed[slot] = true;
    mOrder[mCount++] = static_cast<uint8_t>(slot);
    mQueued.store(static_cast<uint32_t>(mCount), std::memory_order_release);
    return true;
}

void MidiClockOut::generate(double blockNtp) {
    // A beat queued after this read is seen next block, as one queued while
    // the lock is held is.
    if (mQueued.load(std::memory_order_acquire) == 0) return;
    std::unique_lock<std::mutex> lock(mLock, std::try_to_lock);
    if (!lock.owns_lock()) return;
    const double threshold = blockNtp + kLookaheadSeconds;
    size_t kept = 0;
    for (size_t k = 0; k < mCount; ++k) {
        const uint8_t slot = mOrder[k];
        Beat& b = mPool[slot];
        for (int i = 0; i < kPulsesPerBeat; ++i) {
            const uint32_t bit = 1u << i;
            if ((b.left & bit) && b.atNtp[i] <= threshold) {
                // The bit clears whatever the scheduler answers, so each tick is offered once.
                cv_defer_schedule(b.atNtp[i], SCHED_TAG_CLOCK, 0, b.osc, b.len);
                b.left &= ~bit;
            }
        }
        // Kept indices move forward in place; kept never passes k, so no unread entry is
        // overwritten.
        if (b.left == 0) mUsed[slot] = false;
        else mOrder[kept++] = slot;
    }
    mCount = kept;
    mQueued.store(static_cast<uint32_t>(mCount), std::memory_order_release);
}

void MidiClockOut::reset() {
    std::lock_guard<std::mutex> lock(mLock);
    // Ticks already handed to the scheduler are not recalled here. The pool keeps its old bytes,
    // which queueBeat overwrites before a slot is used again.
    mCount = 0;
    mQueued.store(0, std::memory_order_release);
    mUsed.fill(false);
}

size_t MidiClockOut::pending() {
    std::lock_guard<std::mutex> lock(mLock);
    size_t n = 0;
    for (size_t k = 0; k < mCount; ++k) n += size_t(__builtin_popcount(mPool[mOrder[k]].left));
    return n;
}
