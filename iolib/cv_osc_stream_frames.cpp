/*
 * Puts packets behind a length word and cuts a byte stream back into packets. FrameCutter keeps
 * incomplete bytes in mAcc between pushes, so a frame may come split over several reads, or
 * several in one.
 */
#include "cv_osc_stream_frames.h"

#include <cstring>

namespace corvantine_osc_net::stream {

namespace {

uint32_t readBe32(const uint8_t* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

}  // namespace

void encodeFrame(const uint8_t* data, uint32_t len, std::vector<uint8_t>& out) {
    // An offset, not a pointer, since resize may move the buffer.
    const size_t at = out.size();
    out.resize(at + kFramePrefix + size_t(len));
    uint8_t* frame = out.data() + at;
    frame[0] = uint8_t(len >> 24);
    frame[1] = uint8_t(len >> 16);
    frame[2] = uint8_t(len >> 8);
    frame[3] = uint8_t(len);
    if (len) std::memcpy(frame + kFramePrefix, data, len);
}

bool FrameCutter::push(const uint8_t* data, size_t n, const Packet& onPacket) {
    mAcc.insert(mAcc.end(), data, data + n);
    size_t off = 0;
    bool bad = false;
    while (mAcc.size() - off >= kFramePrefix) {
        const uint32_t len = readBe32(mAcc.data() + off);
        // Decided on the prefix alone: a bad length never makes the
        // reader wait for, or buffer, a body.
        if (len == 0 || len > kMaxInboundFrame) {
            bad = true;
            mBadLength = len;
            break;
        }
        if (mAcc.size() - off < size_t(len) + kFramePrefix) break;
        // The pointer leads into mAcc: it holds only during the call, and the callback must not
        // push to or release this cutter.
        onPacket(mAcc.data() + off + kFramePrefix, len);
        off += size_t(len) + kFramePrefix;
    }
    // Delivered frames go in one erase. A bad prefix stays in front, so a later push fails again.
    if (off > 0) mAcc.erase(mAcc.begin(), mAcc.begin() + static_cast<std::ptrdiff_t>(off));
    return !bad;
}

void FrameCutter::release() {
    mAcc.clear();
    mAcc.shrink_to_fit();
}

}  // namespace corvantine_osc_net::stream
