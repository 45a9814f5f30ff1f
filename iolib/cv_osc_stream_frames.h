// The inbound half of a stream connection as plain bytes: whatever a read
// returned goes in, each complete length-prefixed packet comes out. No
// socket, so the framing can be driven on its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "cv_osc.h"

namespace corvantine_osc_net::stream {

// The one frame limit the world also takes as its largest packet.
inline constexpr uint32_t kMaxInboundFrame = CV_OSC_STREAM_MAX_FRAME;

class FrameCutter {
public:
    using Packet = std::function<void(const uint8_t* data, uint32_t len)>;

    // Appends `n` bytes and hands every packet now complete to `onPacket`, in
    // order. False when a length prefix is 0 or above kMaxInboundFrame: the
    // connection must end, and nothing after that prefix is delivered.
    bool push(const uint8_t* data, size_t n, const Packet& onPacket);
    // Bytes held for a packet that is not complete yet.
    size_t pending() const { return mAcc.size(); }
    // Frees the held bytes and their memory.
    void release();

private:
    std::vector<uint8_t> mAcc;
};

}  // namespace corvantine_osc_net::stream
