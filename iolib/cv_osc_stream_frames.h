// The stream connections' framing as plain bytes, no socket, so it can be
// driven on its own: each packet travels behind its length as a 32-bit
// big-endian word. encodeFrame is the outbound half; FrameCutter the
// inbound one, which takes whatever a read returned and hands out each
// packet as it completes. What the one writes the other reads back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "cv_osc.h"

namespace corvantine_osc_net::stream {

// The one frame limit the world also takes as its largest packet.
inline constexpr uint32_t kMaxInboundFrame = CV_OSC_STREAM_MAX_FRAME;
// The length word in front of every packet.
inline constexpr size_t kFramePrefix = 4;

// Appends the `len` bytes at `data` behind their length word to `out`: one
// whole frame, to be written at once. `len` must leave room for the word in
// a size_t.
void encodeFrame(const uint8_t* data, uint32_t len, std::vector<uint8_t>& out);

class FrameCutter {
public:
    using Packet = std::function<void(const uint8_t* data, uint32_t len)>;

    // Appends `n` bytes and hands every packet now complete to `onPacket`, in
    // order. False when a length prefix is 0 or above kMaxInboundFrame: the
    // connection must end, and nothing after that prefix is delivered.
    bool push(const uint8_t* data, size_t n, const Packet& onPacket);
    // Bytes held for a packet that is not complete yet.
    size_t pending() const { return mAcc.size(); }
    // The length word that made push() fail.
    uint32_t badLength() const { return mBadLength; }
    // Frees the held bytes and their memory.
    void release();

private:
    std::vector<uint8_t> mAcc;
    uint32_t mBadLength = 0;
};

}  // namespace corvantine_osc_net::stream
