// The ring between the capture and playback threads of a duplex PipeWire
// device: frames come out in order across the wrap, a short read is padded
// with silence, a full ring drops what does not fit, and channel counts that
// differ from the ring's are handled without touching memory outside it.

#include <gtest/gtest.h>

#include <vector>

#include "devices/pipewire/CaptureRing.h"

namespace capture_ring_test {

namespace {

// Planes whose sample i of channel c is base + c * 100000 + i.
struct Planes {
    Planes(int channels, uint32_t frames, float base = 0.f) : data(size_t(channels), std::vector<float>(frames)) {
        for (int c = 0; c < channels; ++c)
            for (uint32_t i = 0; i < frames; ++i) data[size_t(c)][i] = base + float(c) * 100000.f + float(i);
        for (auto& p : data) ptrs.push_back(p.data());
    }
    std::vector<std::vector<float>> data;
    std::vector<float*> ptrs;
};

constexpr uint32_t kCap = CaptureRing::kCapacity;

TEST(CaptureRing, FramesComeOutInOrderAcrossTheWrap) {
    CaptureRing ring;
    ring.init(2);
    // Move the positions close to the end of the planes first.
    Planes filler(2, kCap - 100);
    ASSERT_EQ(ring.write(filler.ptrs.data(), 2, kCap - 100), kCap - 100);
    Planes sink(2, kCap - 100);
    ASSERT_EQ(ring.read(sink.ptrs.data(), 2, kCap - 100), kCap - 100);

    Planes in(2, 300, 7.f);
    EXPECT_EQ(ring.write(in.ptrs.data(), 2, 300), 300u);
    Planes out(2, 300, -1.f);
    EXPECT_EQ(ring.read(out.ptrs.data(), 2, 300), 300u);
    EXPECT_EQ(out.data, in.data);
}

TEST(CaptureRing, AShortReadIsPaddedWithSilence) {
    CaptureRing ring;
    ring.init(2);
    Planes in(2, 40, 1.f);
    ring.write(in.ptrs.data(), 2, 40);
    Planes out(2, 128, -1.f);
    EXPECT_EQ(ring.read(out.ptrs.data(), 2, 128), 40u);
    for (int c = 0; c < 2; ++c) {
        EXPECT_EQ(std::vector<float>(out.data[size_t(c)].begin(), out.data[size_t(c)].begin() + 40), in.data[size_t(c)]);
        for (uint32_t i = 40; i < 128; ++i) ASSERT_EQ(out.data[size_t(c)][i], 0.f) << c << " " << i;
    }
    // Empty now: a whole buffer of silence.
    EXPECT_EQ(ring.read(out.ptrs.data(), 2, 128), 0u);
    for (float v : out.data[0]) ASSERT_EQ(v, 0.f);
}

TEST(CaptureRing, AFullRingDropsTheFramesThatDoNotFit) {
    CaptureRing ring;
    ring.init(1);
    Planes big(1, kCap - 10);
    EXPECT_EQ(ring.write(big.ptrs.data(), 1, kCap - 10), kCap - 10);
    Planes more(1, 50, 0.5f);
    EXPECT_EQ(ring.write(more.ptrs.data(), 1, 50), 10u);
    EXPECT_EQ(ring.write(more.ptrs.data(), 1, 50), 0u);

    Planes out(1, kCap);
    EXPECT_EQ(ring.read(out.ptrs.data(), 1, kCap), kCap);
    EXPECT_EQ(out.data[0][kCap - 11], big.data[0][kCap - 11]);
    for (uint32_t i = 0; i < 10; ++i) EXPECT_EQ(out.data[0][kCap - 10 + i], more.data[0][i]);
}

TEST(CaptureRing, ChannelCountsOtherThanTheRingsAreHandled) {
    CaptureRing ring;
    ring.init(2);
    // A writer with more planes than the ring: the extra ones are ignored.
    Planes in(3, 16, 2.f);
    ring.write(in.ptrs.data(), 3, 16);
    // A reader with more planes: the extra ones are silence.
    Planes out(3, 16, -1.f);
    EXPECT_EQ(ring.read(out.ptrs.data(), 3, 16), 16u);
    EXPECT_EQ(out.data[0], in.data[0]);
    EXPECT_EQ(out.data[1], in.data[1]);
    EXPECT_EQ(out.data[2], std::vector<float>(16, 0.f));
}

}  // namespace

}  // namespace capture_ring_test
