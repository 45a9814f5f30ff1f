/*
 * Planar float ring buffer: each channel owns kCapacity consecutive samples in one vector. The
 * write and read positions count frames without wrapping, so their difference is the fill level,
 * and a mask turns them into an index. write() and read() each advance only their own position,
 * after copying.
 */
#include "devices/pipewire/CaptureRing.h"

#include <algorithm>
#include <cstring>

void CaptureRing::init(int channels) {
    mChannels = std::max(channels, 0);
    mCap = kCapacity;
    // Masking equals the remainder only because the capacity is a power of two.
    mMask = kCapacity - 1;
    mBuf.assign(size_t(mChannels) * mCap, 0.0f);
    mW.store(0);
    mR.store(0);
}

uint32_t CaptureRing::write(const float* const* planes, int channels, uint32_t frames) {
    const uint64_t w = mW.load(std::memory_order_relaxed);
    const uint64_t r = mR.load(std::memory_order_acquire);
    const uint32_t free = mCap - uint32_t(w - r);
    const uint32_t n = std::min(free, frames);
    if (n == 0) return 0;
    const uint32_t at = uint32_t(w) & mMask;
    // From position 32760, 20 frames split into 8 at the end and 12 at the start.
    const uint32_t first = std::min(n, mCap - at);
    const int chans = std::min(mChannels, channels);
    for (int c = 0; c < chans; ++c) {
        float* plane = mBuf.data() + size_t(c) * mCap;
        std::memcpy(plane + at, planes[c], first * sizeof(float));
        if (n > first) std::memcpy(plane, planes[c] + first, (n - first) * sizeof(float));
    }
    // Stored last with release order, so a reader that sees the new position also sees the
    // samples.
    mW.store(w + n, std::memory_order_release);
    return n;
}

uint32_t CaptureRing::read(float* const* planes, int channels, uint32_t frames) {
    const uint64_t r = mR.load(std::memory_order_relaxed);
    const uint64_t w = mW.load(std::memory_order_acquire);
    const uint32_t n = uint32_t(std::min<uint64_t>(frames, w - r));
    const uint32_t at = uint32_t(r) & mMask;
    const uint32_t first = std::min(n, mCap - at);
    for (int c = 0; c < channels; ++c) {
        float* dst = planes[c];
        if (c >= mChannels) {
            std::memset(dst, 0, frames * sizeof(float));
            continue;
        }
        const float* plane = mBuf.data() + size_t(c) * mCap;
        std::memcpy(dst, plane + at, first * sizeof(float));
        if (n > first) std::memcpy(dst + first, plane, (n - first) * sizeof(float));
        std::memset(dst + n, 0, (frames - n) * sizeof(float));
    }
    mR.store(r + n, std::memory_order_release);
    return n;
}
