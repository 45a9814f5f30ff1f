// Lets a transport's receive threads hand packets to the engine until the
// engine starts shutting down, and never while it tears its rings down.
//
// A stream or Unix-datagram transport keeps serving clients (and so keeps
// receiving) until it is destroyed after the engine; close() waits for a
// hand-over in progress and turns every later one into a drop.
#pragma once

#include <cstdint>
#include <shared_mutex>

#include "transport/IOscTransport.h"

class IngestGate {
public:
    explicit IngestGate(IngestFn target) : mTarget(std::move(target)) {}

    IngestFn ingestFn() {
        return [this](const uint8_t* data, uint32_t len, uint32_t token) {
            std::shared_lock<std::shared_mutex> lock(mMutex);
            // Past the close a packet is dropped for good: nothing waits for room.
            return !(mOpen && mTarget) || mTarget(data, len, token);
        };
    }
    void close() {
        std::unique_lock<std::shared_mutex> lock(mMutex);
        mOpen = false;
    }

private:
    std::shared_mutex mMutex;
    bool mOpen = true;
    IngestFn mTarget;
};
