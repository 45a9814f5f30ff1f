#include "transport/BootIngestQueue.h"

#include <cstdio>

IngestFn BootIngestQueue::ingestFn() {
    return [this](const uint8_t* data, uint32_t len, uint32_t token) { return ingest(data, len, token); };
}

bool BootIngestQueue::ingest(const uint8_t* data, uint32_t len, uint32_t token) {
    if (!mOpen.load(std::memory_order_acquire)) {
        std::unique_lock<std::mutex> lock(mMutex);
        if (!mOpen.load(std::memory_order_relaxed)) {
            if (mHeld.size() < kCapacity) {
                // The receive buffer is reused after this call returns.
                mHeld.push_back(Held{std::vector<uint8_t>(data, data + len), token});
            } else if (!mWarned) {
                mWarned = true;
                std::fputs("[corvantine] boot command queue full — dropping further packets until "
                           "init completes\n",
                           stderr);
            }
            return true;
        }
    }
    return !mEngine || mEngine(data, len, token);
}

size_t BootIngestQueue::open(IngestFn engineIngest) {
    std::lock_guard<std::mutex> lock(mMutex);
    if (mOpen.load(std::memory_order_relaxed)) return 0;
    mEngine = std::move(engineIngest);
    const size_t n = mHeld.size();
    // Under the lock, so a packet arriving meanwhile waits and then follows these.
    for (const Held& h : mHeld) {
        // The ring is empty at boot and holds far more than the queue.
        if (mEngine) (void)mEngine(h.bytes.data(), static_cast<uint32_t>(h.bytes.size()), h.token);
    }
    mHeld.clear();
    mOpen.store(true, std::memory_order_release);
    if (n > 0) std::fprintf(stderr, "[corvantine] flushed %zu command packet(s) queued during boot\n", n);
    return n;
}

size_t BootIngestQueue::heldCount() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mHeld.size();
}
