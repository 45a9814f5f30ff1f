/*
 * Sixteen slots go from Free to Lent in `retain`, to Queued in `commit`, and back to Free in
 * `pop`; `release` and `discardQueued` free them unsent. `mQueue` is a ring of slot indices that
 * keeps commit order. One mutex guards slots and ring, while the capacities are atomics, so
 * `request` takes no lock and `grow` does the allocating later.
 */
#include "clock/linkaudio/LinkAudioSinkBuffers.h"

#include <algorithm>
#include <cmath>

#include "clock/linkaudio/LinkAudioBeats.h"

namespace corvantine::linkaudio {

SinkBuffers::SinkBuffers(std::size_t capacity) : mCapacity(capacity), mRequested(capacity) {
    for (Slot& s : mSlots) s.samples.resize(capacity);
}

// Searches round robin from `mNext`: at 15 with that slot queued, slot 0 is tried next. The
// pointer stays valid until `commit` or `release`, as `grow` swaps the storage of Free slots
// alone.
int SinkBuffers::retain(int16_t*& samples, std::size_t& capacity) {
    std::lock_guard<std::mutex> lk(mMutex);
    if (mLent) return -1;
    for (std::size_t i = 0; i < kSlots; ++i) {
        const std::size_t k = (mNext + i) % kSlots;
        Slot& s = mSlots[k];
        if (s.state != State::Free || s.samples.empty()) continue;
        s.state = State::Lent;
        mLent = true;
        mNext = (k + 1) % kSlots;
        samples = s.samples.data();
        capacity = s.samples.size();
        return int(k);
    }
    return -1;
}

bool sendable(const CommittedBuffer& m, std::size_t capacity) {
    // Past 2^63 the rounding to 64 bits has no defined result.
    constexpr double kLimit = 9.2e18;
    // Dividing the capacity avoids an overflowing product: 1024 samples hold 512 stereo frames.
    // The channel test comes first, so the divisor is not zero.
    if (m.numChannels < 1 || m.numChannels > 2 || m.numFrames < 1 || m.numFrames > capacity / m.numChannels ||
        m.sampleRate < 1)
        return false;
    const double micros = 60e6 / m.bpm;
    // Written as negated comparisons so that NaN fails too. A tempo of 120 gives 500000
    // microseconds.
    if (!(m.bpm > 0.0) || !(micros >= 0.5 && micros < kLimit)) return false;
    const double end = m.wireBeat + beatSpan(m.numFrames, m.sampleRate, m.bpm);
    return std::fabs(m.wireBeat * 1e6) < kLimit && std::fabs(end * 1e6) < kLimit;
}

bool SinkBuffers::commit(int slot, const CommittedBuffer& meta) {
    std::lock_guard<std::mutex> lk(mMutex);
    Slot& s = mSlots[std::size_t(slot)];
    mLent = false;
    if (!sendable(meta, s.samples.size())) {
        s.state = State::Free;
        return false;
    }
    s.meta = meta;
    s.state = State::Queued;
    // The tail wraps: head 14 with 3 queued writes entry 1. The ring cannot overflow, since each
    // entry stands for a different slot.
    mQueue[(mHead + mQueued) % kSlots] = slot;
    ++mQueued;
    return true;
}

void SinkBuffers::release(int slot) {
    std::lock_guard<std::mutex> lk(mMutex);
    mSlots[std::size_t(slot)].state = State::Free;
    mLent = false;
}

bool SinkBuffers::pop(std::vector<int16_t>& samples, CommittedBuffer& meta) {
    std::lock_guard<std::mutex> lk(mMutex);
    if (mQueued == 0) return false;
    Slot& s = mSlots[std::size_t(mQueue[mHead])];
    mHead = (mHead + 1) % kSlots;
    --mQueued;
    meta = s.meta;
    const std::size_t n = std::min(s.samples.size(), meta.numFrames * meta.numChannels);
    samples.assign(s.samples.begin(), s.samples.begin() + std::ptrdiff_t(n));
    s.state = State::Free;
    return true;
}

void SinkBuffers::discardQueued() {
    std::lock_guard<std::mutex> lk(mMutex);
    for (; mQueued > 0; --mQueued, mHead = (mHead + 1) % kSlots) mSlots[std::size_t(mQueue[mHead])].state = State::Free;
}

void SinkBuffers::request(std::size_t capacity) {
    std::size_t cur = mRequested.load(std::memory_order_relaxed);
    // Raises the request and never lowers it; a failed exchange reloads `cur`, so the larger of
    // two racing requests wins.
    while (capacity > cur && !mRequested.compare_exchange_weak(cur, capacity, std::memory_order_acq_rel)) {
    }
}

void SinkBuffers::grow() {
    const std::size_t want = mRequested.load(std::memory_order_acquire);
    if (want <= mCapacity.load(std::memory_order_acquire)) return;
    bool all = true;
    for (Slot& s : mSlots) {
        {
            std::lock_guard<std::mutex> lk(mMutex);
            if (s.samples.size() >= want) continue;
        }
        std::vector<int16_t> bigger(want);
        // The slot may have been lent while `bigger` was allocated, so its state is tested under a
        // fresh lock.
        std::lock_guard<std::mutex> lk(mMutex);
        if (s.state == State::Free)
            s.samples.swap(bigger);
        else
            all = false;
        // The old storage is freed here, still outside the audio thread.
    }
    // If a busy slot was skipped, the capacity stays below the request and the next call tries
    // again.
    if (all) mCapacity.store(want, std::memory_order_release);
}

}  // namespace corvantine::linkaudio
