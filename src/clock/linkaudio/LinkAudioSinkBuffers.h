// The buffers a sink lends to the audio thread and queues for the network
// side. The lock is held only to flip a slot's state or to copy one buffer
// out, so the audio thread never waits for more than a copy.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "clock/linkaudio/LinkAudio.h"

namespace corvantine::linkaudio {

// What a commit says about its buffer, already on the wire's terms.
struct CommittedBuffer {
    std::size_t numFrames = 0;
    uint8_t numChannels = 0;
    uint32_t sampleRate = 0;
    double wireBeat = 0.0;   // session beat of the first frame
    double bpm = 0.0;
    Id session{};
};

// Whether a buffer of this description, `capacity` samples large, cuts into
// datagrams a parser accepts: one or two channels, at least one frame and no
// more than the buffer holds, a sample rate, a tempo whose microseconds per
// beat are a whole positive number of 64 bits, and begin and end beats whose
// millionths fit 64 bits.
bool sendable(const CommittedBuffer& meta, std::size_t capacity);

class SinkBuffers {
public:
    static constexpr std::size_t kSlots = 16;

    explicit SinkBuffers(std::size_t capacity);

    // Audio thread. -1 when a buffer is already lent or none is free.
    int retain(int16_t*& samples, std::size_t& capacity);
    // Queues the lent buffer; false, and the buffer given back unsent, when
    // its description cannot go on the wire as one the peers' parsers take
    // (see `sendable`).
    bool commit(int slot, const CommittedBuffer& meta);
    void release(int slot);

    // Network side: the oldest queued buffer, copied out; false when none.
    bool pop(std::vector<int16_t>& samples, CommittedBuffer& meta);
    // Drops what is queued (nobody listens any more).
    void discardQueued();

    void request(std::size_t capacity);
    std::size_t capacity() const { return mCapacity.load(std::memory_order_acquire); }
    // Network side: brings free slots up to the requested capacity; the
    // allocation happens outside the lock.
    void grow();

private:
    enum class State : uint8_t { Free, Lent, Queued };
    struct Slot {
        std::vector<int16_t> samples;
        CommittedBuffer meta;
        State state = State::Free;
    };
    std::mutex mMutex;
    std::array<Slot, kSlots> mSlots;
    std::array<int, kSlots> mQueue{};
    std::size_t mHead = 0, mQueued = 0, mNext = 0;
    bool mLent = false;
    std::atomic<std::size_t> mCapacity;
    std::atomic<std::size_t> mRequested;
};

}  // namespace corvantine::linkaudio
