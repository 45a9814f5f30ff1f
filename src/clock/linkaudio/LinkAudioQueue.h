// A lock-free queue of preallocated slots between one writer thread and one
// reader thread. The writer fills a slot in place and releases it; the
// reader takes over every released slot, works on them in order for as long
// as it likes and gives them back one by one, oldest first. Nothing
// allocates after construction.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

namespace corvantine::linkaudio {

template <typename T>
class Queue {
    struct State {
        explicit State(std::size_t n) : slots(n) {}
        std::vector<T> slots;
        // Counts, not indices: slot k lives at k % capacity.
        alignas(64) std::atomic<uint64_t> written{0};  // slots the writer has released
        alignas(64) std::atomic<uint64_t> freed{0};    // slots the reader has given back
    };

public:
    class Writer {
    public:
        // The next free slot, or null when every slot waits for the reader.
        // The same slot is returned until it is released.
        T* retainSlot() {
            const uint64_t w = mState->written.load(std::memory_order_relaxed);
            if (w - mState->freed.load(std::memory_order_acquire) >= mState->slots.size()) return nullptr;
            return &mState->slots[w % mState->slots.size()];
        }
        // Hands the retained slot to the reader.
        void releaseSlot() {
            mState->written.store(mState->written.load(std::memory_order_relaxed) + 1, std::memory_order_release);
        }

    private:
        friend class Queue;
        explicit Writer(std::shared_ptr<State> s) : mState(std::move(s)) {}
        std::shared_ptr<State> mState;
    };

    class Reader {
    public:
        // Takes over every slot the writer has released so far; returns how
        // many slots the reader now holds.
        std::size_t retainSlots() {
            mHeld = mState->written.load(std::memory_order_acquire);
            return numRetainedSlots();
        }
        std::size_t numRetainedSlots() const { return std::size_t(mHeld - mFreed); }
        // i = 0 is the oldest held slot.
        T& operator[](std::size_t i) { return mState->slots[(mFreed + i) % mState->slots.size()]; }
        const T& operator[](std::size_t i) const { return mState->slots[(mFreed + i) % mState->slots.size()]; }
        // Gives the oldest held slot back to the writer.
        void releaseSlot() {
            if (mFreed == mHeld) return;
            ++mFreed;
            mState->freed.store(mFreed, std::memory_order_release);
        }

    private:
        friend class Queue;
        explicit Reader(std::shared_ptr<State> s) : mState(std::move(s)) {}
        std::shared_ptr<State> mState;
        uint64_t mHeld = 0;
        uint64_t mFreed = 0;
    };

    // Both ends of a queue of `capacity` value-initialised slots.
    static std::pair<std::shared_ptr<Writer>, std::shared_ptr<Reader>> make(std::size_t capacity) {
        auto state = std::make_shared<State>(capacity > 0 ? capacity : 1);
        return {std::shared_ptr<Writer>(new Writer(state)), std::shared_ptr<Reader>(new Reader(state))};
    }
};

}  // namespace corvantine::linkaudio
