// Captured input frames handed from the capture stream's data thread to the
// playback stream's: one writer, one reader, no lock. Frames that do not fit
// are dropped; a short read is padded with silence.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

class CaptureRing {
public:
    static constexpr uint32_t kCapacity = 32768;

    CaptureRing() = default;
    CaptureRing(const CaptureRing&) = delete;
    CaptureRing& operator=(const CaptureRing&) = delete;

    // Not while a writer or reader runs.
    void init(int channels);
    // Producer. Returns the frames written.
    uint32_t write(const float* const* planes, int channels, uint32_t frames);
    // Consumer: `frames` samples of every destination plane are written.
    // Returns the frames that came from the ring.
    uint32_t read(float* const* planes, int channels, uint32_t frames);

private:
    std::vector<float> mBuf;
    int32_t mChannels = 0;
    uint32_t mCap = kCapacity;
    uint32_t mMask = kCapacity - 1;
    std::atomic<uint64_t> mW{0};
    std::atomic<uint64_t> mR{0};
};
