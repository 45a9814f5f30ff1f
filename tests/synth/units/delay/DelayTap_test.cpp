// Delay taps: the writer's position stream and ring, and readers at exact,
// fractional, ramped and wrapping delays behind it.

#include "synth/units/common/BufferAccess.h"
#include "QX_SndBuf.h"
#include "QX_World.h"

#include "UnitHarness.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

namespace delay_tap_test {

namespace {

using namespace unit_harness;

// Plants test buffers in the slots of the shared harness world and puts the old slots back
// afterwards, so no test leaves a pointer into its own memory behind. The writer tests look at the
// ring and the position stream. The reader tests use no writer: they feed hand-made positions over
// a buffer whose contents are known.
class Taps : public ::testing::Test {
protected:
    void SetUp() override
    {
        world = harnessWorld();
        saved.assign(world->mSndBufs, world->mSndBufs + world->mNumSndBufs);
    }
    void TearDown() override { std::copy(saved.begin(), saved.end(), world->mSndBufs); }
    float* setBuffer(int b, int samples, int channels = 1)
    {
        // The non-zero fill makes clearing visible: a sample that reads 0 later was written by the
        // unit. Growing the outer vector moves the inner ones without moving their samples, so
        // pointers handed out earlier stay valid.
        data.emplace_back(size_t(samples), 3.f);
        SndBuf& buf = world->mSndBufs[b];
        buf = SndBuf{};
        buf.data = data.back().data();
        buf.channels = channels;
        buf.samples = samples;
        buf.frames = samples / channels;
        return buf.data;
    }
    // Buffer holding f(k) at every sample k.
    template <class F>
    float* fillBuffer(int b, int samples, F f)
    {
        float* d = setBuffer(b, samples);
        for (int k = 0; k < samples; ++k)
            d[k] = f(k);
        return d;
    }
    World* world = nullptr;
    std::vector<SndBuf> saved;
    std::vector<std::vector<float>> data;
};

uint32_t bits(float f) { return std::bit_cast<uint32_t>(f); }
// A block of writer positions from p, counted on, as the reader sees them.
std::vector<float> positions(uint32_t p, int n = 64)
{
    std::vector<float> v;
    // The count travels as the float's bit pattern, not as its value: 500 becomes a tiny subnormal
    // number. Positions must therefore be compared through bits(), never as floats. They are not
    // wrapped at a ring's end here.
    for (int i = 0; i < n; ++i)
        v.push_back(std::bit_cast<float>(p + uint32_t(i)));
    return v;
}

float exactSeconds(float samples)
{
    float t = samples / 48000.f;
    // Rounding can leave the product just beside the count, which would turn a whole delay into a
    // fractional one. Up to eight neighbouring floats are tried, upwards if the product is too
    // small and downwards if it is too large.
    for (int i = 0; i < 8 && t * 48000.f != samples; ++i)
        t = std::nextafter(t, t * 48000.f < samples ? 1.f : 0.f);
    return t;
}

TEST_F(Taps, WriterClearsTheRingAndStreamsItsPositions)
{
    float* d = setBuffer(1, 1000);
    std::vector<float> x(64 * 17);
    for (size_t i = 0; i < x.size(); ++i)
        x[i] = float(i + 1);
    UnitRig rig("DelTapWr", {control(1.f), audio(x)});
    ASSERT_TRUE(rig.built());
    EXPECT_EQ(bits(rig.first()[0]), 0u);
    EXPECT_EQ(d[0], 1.f);
    EXPECT_EQ(d[999], 0.f);
    rig.step();
    // The constructor took position 0, so sample j of the stepped blocks has position j + 1 until
    // the ring wraps.
    EXPECT_EQ(bits(rig.history(0)[0]), 1u);
    EXPECT_EQ(bits(rig.history(0)[63]), 64u);
    EXPECT_EQ(d[1], 1.f);
    for (int b = 0; b < 15; ++b)
        rig.step();
    // Positions 961 .. 999, then 0 .. 24 within the 16th block.
    const auto& h = rig.history(0);
    EXPECT_EQ(bits(h[64 * 15 + 38]), 999u);
    EXPECT_EQ(bits(h[64 * 15 + 39]), 0u);
    // Position 0 comes round again at sample 999, whose input is 1000.
    EXPECT_EQ(d[0], float(64 * 15 + 40));

    // The ring shrinking under the writer: it carries on inside it.
    setBuffer(1, 10);
    // The old write position lies far beyond ten samples, so it has to be brought back into the
    // new ring before anything is written.
    rig.step();
    for (float p : std::vector<float>(rig.history(0).end() - 64, rig.history(0).end()))
        EXPECT_LT(bits(p), 10u);
}

TEST_F(Taps, OnlySingleChannelBuffersQualify)
{
    setBuffer(2, 64, 2);
    UnitRig wr("DelTapWr", {control(2.f), audio(1.f)});
    UnitRig rd("DelTapRd", {control(2.f), audio(positions(0)), control(0.f), scalar(1.f)});
    wr.step();
    rd.step();
    EXPECT_TRUE(wr.unit()->mDone);
    EXPECT_TRUE(rd.unit()->mDone);
    EXPECT_EQ(wr.history(0), std::vector<float>(64, 0.f));
    EXPECT_EQ(rd.history(0), std::vector<float>(64, 0.f));
}

TEST_F(Taps, ReaderDelaysAndInterpolations)
{
    // Neighbouring samples differ by growing amounts, so a read that is one place off does not
    // match.
    auto square = [](int k) { return float(k) * float(k) * 0.001f; };
    fillBuffer(3, 1000, square);
    auto at = [&](double k) { return square(int(std::lround(k < 0 ? k + 1000 : k))); };
    struct Row {
        float interp;
        float delay; // samples
        uint32_t p0;
    } rows[] = {{1.f, 0.f, 500}, {1.f, 10.f, 500}, {2.f, 10.f, 500}, {4.f, 10.f, 500}, {1.f, 10.f, 3},
                {2.f, 10.f, 998}};
    for (const Row& r : rows) {
        SCOPED_TRACE("interp " + std::to_string(r.interp) + " delay " + std::to_string(r.delay) + " from "
                     + std::to_string(r.p0));
        UnitRig rig("DelTapRd", {control(3.f), audio(positions(r.p0)), control(exactSeconds(r.delay)),
                                 scalar(r.interp)});
        rig.step();
        for (int i = 0; i < 64; ++i) {
            // With p0 = 3 and a delay of 10 the first position is -7, which at() turns into sample
            // 993. With p0 = 998 the position reaches 1000 at i = 12 and becomes 0.
            double pos = double(r.p0) + i - r.delay;
            if (pos >= 1000)
                pos -= 1000;
            ASSERT_FLOAT_EQ(rig.history(0)[size_t(i)], at(pos)) << i;
        }
    }
    // Fractional delays weigh the neighbours.
    UnitRig lin("DelTapRd", {control(3.f), audio(positions(500)), control(10.25f / 48000.f), scalar(2.f)});
    lin.step();
    // The read position is 500 - 10.25 = 489.75, so sample 490 weighs three quarters and 489 one
    // quarter.
    EXPECT_NEAR(lin.history(0)[0], 0.75f * square(490) + 0.25f * square(489), 1e-3);
    UnitRig cub("DelTapRd", {control(3.f), audio(positions(500)), control(10.5f / 48000.f), scalar(4.f)});
    cub.step();
    EXPECT_NEAR(cub.history(0)[0],
                -0.0625f * square(491) + 0.5625f * square(490) + 0.5625f * square(489) - 0.0625f * square(488),
                1e-3);
}

TEST_F(Taps, ControlDelayJumpRampsOneSamplePerSample)
{
    // The writer's positions count on with the read positions, so a delay
    // growing one sample per sample reads one place throughout the block.
    fillBuffer(4, 1000, [](int k) { return float(k); });
    std::vector<float> pos = positions(500, 64 * 3);
    // The change of 64 samples is spread over the 64 samples of the second block. There the read
    // position is 564 + i - (100 + i) = 464, and the third block starts at the same place, 628 -
    // 164.
    UnitRig rig("DelTapRd", {control(4.f), audio(pos), control({exactSeconds(100.f), exactSeconds(164.f)}),
                             scalar(1.f)});
    rig.step();
    EXPECT_NEAR(rig.history(0)[0], 400.f, 1.f);
    rig.step();
    const auto& h = rig.history(0);
    for (int i = 0; i < 64; ++i)
        ASSERT_NEAR(h[size_t(64 + i)], 564.f - 100.f, 1.f) << i;
    rig.step(); // 164 reached
    EXPECT_NEAR(rig.history(0)[128], 628.f - 164.f, 1.f);
}

TEST_F(Taps, FarDelaysAreReducedIntoTheBuffer)
{
    fillBuffer(5, 100, [](int k) { return float(k); });
    // The delays cover more than two buffer lengths back, a negative one, one far beyond the
    // buffer and one that is not a number.
    for (float delay : {250.f, -310.f, 1e9f, std::nanf("")}) {
        UnitRig rig("DelTapRd", {control(5.f), audio(positions(50)), audio(delay / 48000.f), scalar(4.f)});
        rig.step();
        // Only the range is checked, not the exact sample. It is wider than the stored 0 to 99
        // because a cubic can overshoot near the jump from 99 back to 0.
        for (float v : rig.history(0))
            ASSERT_TRUE(std::isnan(v) || (v >= -100.f && v <= 200.f)) << delay;
    }
}

} // namespace

} // namespace delay_tap_test
