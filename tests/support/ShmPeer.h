#pragma once

// The peer side of a running server's shared-memory segment, written from
// the wire layout: the segment header names where the command plane starts;
// the plane header's words, then the command ring, then the reply ring.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace e2e {

class ShmPeer {
public:
    // Maps the segment "/Corvantine_<port>" read-write; ok() tells whether it could.
    explicit ShmPeer(int port);
    ~ShmPeer();
    ShmPeer(const ShmPeer&) = delete;
    ShmPeer& operator=(const ShmPeer&) = delete;

    bool ok() const { return mBase != nullptr; }
    uint8_t* segment() const { return mBase; }
    size_t size() const { return mSize; }

    // One record into the command ring; false when it does not fit.
    bool sendCommand(const std::string& osc);
    // The next reply record's packet, following the wrap marker.
    std::optional<std::string> receive(std::chrono::milliseconds timeout);
    std::optional<std::string> receiveAddress(const std::string& address,
                                              std::chrono::milliseconds timeout);

    // A word of the plane header, by its byte offset (24 the reply ring's
    // head, 28 its tail, 16 the command sequence): for tests that play a
    // peer whose cursors went wrong.
    std::atomic_ref<uint32_t> planeWord(uint32_t offset) { return field(offset); }

private:
    std::atomic_ref<uint32_t> field(uint32_t offset);
    std::optional<std::string> receiveWithin(std::chrono::milliseconds timeout);

    uint8_t* mBase = nullptr;
    uint8_t* mPlane = nullptr;
    size_t mSize = 0;
};

}  // namespace e2e
