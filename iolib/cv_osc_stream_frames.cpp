#include "cv_osc_stream_frames.h"

namespace corvantine_osc_net::stream {

namespace {

uint32_t readBe32(const uint8_t* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

}  // namespace

bool FrameCutter::push(const uint8_t* data, size_t n, const Packet& onPacket) {
    mAcc.insert(mAcc.end(), data, data + n);
    size_t off = 0;
    bool bad = false;
    while (mAcc.size() - off >= 4) {
        const uint32_t len = readBe32(mAcc.data() + off);
        // Decided on the prefix alone: a bad length never makes the
        // reader wait for, or buffer, a body.
        if (len == 0 || len > kMaxInboundFrame) {
            bad = true;
            break;
        }
        if (mAcc.size() - off < size_t(len) + 4) break;
        onPacket(mAcc.data() + off + 4, len);
        off += size_t(len) + 4;
    }
    if (off > 0) mAcc.erase(mAcc.begin(), mAcc.begin() + static_cast<std::ptrdiff_t>(off));
    return !bad;
}

void FrameCutter::release() {
    mAcc.clear();
    mAcc.shrink_to_fit();
}

}  // namespace corvantine_osc_net::stream
