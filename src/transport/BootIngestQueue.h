// The command port opens before the engine can take commands: packets that
// arrive in between wait here.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

#include "transport/IOscTransport.h"

// Holds command packets that arrive before the engine is ready (up to
// kCapacity, later ones are dropped) and hands them on in arrival order
// once it is; after that, packets pass straight through. The first packet
// dropped for lack of room is reported on standard error.
class BootIngestQueue {
public:
    static constexpr size_t kCapacity = 1024;

    // The ingest function to give the transport; valid while this lives.
    IngestFn ingestFn();
    // What the engine answers once open; a held packet counts as taken.
    bool ingest(const uint8_t* data, uint32_t len, uint32_t token);
    // Flushes the held packets into engineIngest, then lets packets through.
    // Returns how many were flushed.
    size_t open(IngestFn engineIngest);
    size_t heldCount() const;

private:
    struct Held {
        std::vector<uint8_t> bytes;
        uint32_t token;
    };

    mutable std::mutex mMutex;
    std::deque<Held> mHeld;
    bool mWarned = false;  // the overflow is reported once
    IngestFn mEngine;
    std::atomic<bool> mOpen{false};
};
