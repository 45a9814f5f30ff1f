// Grain units of the delay family: the pitch shifter's delay and ratio, the
// grain tap's schedule, envelopes and pool, and triggered grains' windows,
// pan law, interpolation at buffer ends and channel limit.

#include "QX_SndBuf.h"
#include "QX_World.h"

#include "ToneSpectrum.h"
#include "UnitHarness.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <utility>
#include <vector>

namespace delay_grain_taps_test {

namespace {

using namespace unit_harness;

constexpr double kPi = 3.14159265358979323846;
// Durations a little over a whole number of samples, so that no rounding
// takes a sample off the grain.
constexpr float kDur480 = 480.25f / 48000.f;

class Grains : public ::testing::Test {
protected:
    void TearDown() override
    {
        for (auto& [w, bufs] : saved)
            std::copy(bufs.begin(), bufs.end(), w->mSndBufs);
    }
    // Buffer b of the harness world of the given block length.
    float* setBuffer(int b, std::vector<float> inData, int channels = 1, double samplerate = 48000.0,
                     int inBlockSize = 64)
    {
        World* world = harnessWorld(inBlockSize);
        bool known = false;
        for (auto& entry : saved)
            known = known || entry.first == world;
        if (!known)
            saved.emplace_back(world, std::vector<SndBuf>(world->mSndBufs, world->mSndBufs + world->mNumSndBufs));
        data.push_back(std::move(inData));
        SndBuf& buf = world->mSndBufs[b];
        buf = SndBuf{};
        buf.data = data.back().data();
        buf.channels = channels;
        buf.samples = int(data.back().size());
        buf.frames = buf.samples / channels;
        buf.samplerate = samplerate;
        buf.sampledur = 1.0 / samplerate;
        return buf.data;
    }
    std::vector<std::pair<World*, std::vector<SndBuf>>> saved;
    std::vector<std::vector<float>> data;
};

// ------------------------------------------------------------ PitchShift

TEST_F(Grains, PitchShiftAtRatioOneDelaysByTwoSamples)
{
    std::vector<float> ramp(64 * 40);
    for (size_t i = 0; i < ramp.size(); ++i)
        ramp[i] = float(i % 300) * 0.01f;
    // 480-sample frames; after the first frame every grain reads 2 samples back.
    auto r = run("PitchShift", {audio(ramp), control(0.01f), control(1.f), control(0.f), control(0.f)},
                 {.blocks = 40});
    ASSERT_TRUE(r.built);
    for (size_t i = 480; i < ramp.size(); ++i)
        ASSERT_NEAR(r.out[0][i], ramp[i - 2], 1e-4f) << i;
}

TEST_F(Grains, PitchShiftMovesASineByItsRatio)
{
    std::vector<float> sine(19200);
    for (size_t i = 0; i < sine.size(); ++i)
        sine[i] = float(std::sin(2.0 * kPi * 300.0 * double(i) / 48000.0));
    struct Row {
        float ratio;
        double hz;
    } rows[] = {{2.f, 600.0}, {0.5f, 150.0}, {1.5f, 450.0}, {9.f, 1200.0}}; // 9 behaves as 4
    for (const Row& row : rows) {
        SCOPED_TRACE(row.ratio);
        // Quarter frames of 640 samples keep the grains of a 300 Hz sine in phase
        // for every ratio here, so the output is one clean tone.
        auto r = run("PitchShift", {audio(sine), control(2560.5f / 48000.f), control(row.ratio), control(0.f), control(0.f)},
                     {.blocks = 300});
        ASSERT_TRUE(r.built);
        EXPECT_NEAR(tone_spectrum::strongest(r.out[0], 4800, 50, 2000, 5, 48000), row.hz, row.hz * 0.03);
    }
}

TEST_F(Grains, PitchShiftShortestWindowAndAllocationFailure)
{
    // A window of no length is 3 samples long: a frame of 4, quarters of 1.
    std::vector<float> x(640);
    for (size_t i = 0; i < x.size(); ++i)
        x[i] = float(i);
    auto r = run("PitchShift", {audio(x), control(0.f), control(1.f), control(0.f), control(0.f)}, {.blocks = 10});
    ASSERT_TRUE(r.built);
    for (size_t i = 8; i < x.size(); ++i)
        ASSERT_NEAR(r.out[0][i], x[i - 2], 1e-3f) << i;

    // A line of an hour's windows cannot be held.
    auto huge = run("PitchShift", {audio(1.f), control(4000.f), control(1.f), control(0.f), control(0.f)});
    ASSERT_TRUE(huge.built);
    EXPECT_TRUE(huge.done);
    EXPECT_EQ(huge.out[0], std::vector<float>(64, 0.f));
}

// ------------------------------------------------------------ GrainTap

// Envelope of a grain of ws samples, s samples after its start.
double tapEnvelope(double ws, int s)
{
    const double r = 1.0 / ws;
    return 4.0 * r * s * (1.0 - r * s);
}

TEST_F(Grains, GrainTapSchedulesGrainsByDurationAndOverlap)
{
    setBuffer(1, std::vector<float>(1024, 1.f));
    // 64-sample grains on a constant buffer: the output is the sum of the envelopes.
    const float dur = 64.001f / 48000.f;
    const double ws = double(float(double(dur) * 48000.0));
    // Blocks longer than a grain end it inside the block.
    struct Row {
        float overlap;
        int block;
    } rows[] = {{1.f, 64}, {2.f, 64}, {0.5f, 64}, {0.f, 64}, {1.f, 256}, {0.5f, 256}, {2.f, 32}};
    for (const Row& row : rows) {
        const float overlap = row.overlap;
        setBuffer(1, std::vector<float>(1024, 1.f), 1, 48000.0, row.block);
        SCOPED_TRACE(std::to_string(overlap) + " in blocks of " + std::to_string(row.block));
        auto r = run("GrainTap", {control(1.f), control(dur), control(1.f), control(0.f), control(0.f),
                                  control(overlap)},
                     {.blockSize = row.block, .blocks = 768 / row.block});
        ASSERT_TRUE(r.built);
        const int interval = overlap == 0.f ? 640000 : int(64.f / overlap);
        ASSERT_EQ(r.out[0].size(), 768u);
        for (int j = 0; j < 768; ++j) {
            double want = 0;
            for (int t = 0; t <= j; t += interval)
                if (j - t < 64)
                    want += tapEnvelope(ws, j - t);
            ASSERT_NEAR(r.out[0][size_t(j)], want, 1e-4) << j;
        }
    }
}

TEST_F(Grains, GrainTapPoolHoldsThirtyTwoGrains)
{
    setBuffer(1, std::vector<float>(4096, 1.f));
    // 256-sample grains every sample: only the first 32 start; once grains
    // free, starts resume.
    const float dur = 256.001f / 48000.f;
    const double ws = double(float(double(dur) * 48000.0));
    auto r = run("GrainTap", {control(1.f), control(dur), control(1.f), control(0.f), control(0.f), control(256.f)},
                 {.blocks = 6});
    ASSERT_TRUE(r.built);
    for (int j = 0; j < 192; ++j) {
        double want = 0;
        for (int t = 0; t <= j && t < 32; ++t)
            want += tapEnvelope(ws, j - t);
        ASSERT_NEAR(r.out[0][size_t(j)], want, 2e-3) << j;
    }
    // Every first grain has ended by 288; later sound comes from new grains.
    EXPECT_GT(r.out[0][300], 0.05f);
    EXPECT_GT(r.out[0][350], 0.5f);
}

TEST_F(Grains, GrainTapRefusesBuffersThatAreNotPowersOfTwo)
{
    setBuffer(1, std::vector<float>(1000, 1.f));
    auto refused = run("GrainTap", {control(1.f), control(0.01f), control(1.f), control(0.f), control(0.f),
                                    control(1.f)});
    ASSERT_TRUE(refused.built);
    EXPECT_EQ(refused.out[0], std::vector<float>(64, 0.f));
    EXPECT_FALSE(refused.done);

    // Ratio 2 on a ramp: the read position moves two samples per sample.
    std::vector<float> ramp(1024);
    for (size_t i = 0; i < ramp.size(); ++i)
        ramp[i] = float(i);
    setBuffer(1, ramp);
    UnitRig rig("GrainTap", {control(1.f), control(480.f / 48000.f), control(2.f), control(0.f), control(0.f),
                             control(0.5f)});
    ASSERT_TRUE(rig.built());
    rig.step();
    const float* o = rig.out(0);
    const auto env = [](int s) { return float(tapEnvelope(480.0, s)); };
    for (int j = 10; j < 60; ++j)
        EXPECT_NEAR(o[j + 1] / env(j + 1) - o[j] / env(j), 2.f, 1e-2f) << j;
}

// A grain whose read position is no number (a ratio or a time dispersion
// sent as NaN) reads its ring through the mask all the same: the position
// comes back from the conversion as INT32_MIN, and its difference from the
// write position overflowed an int, which the undefined-behaviour checker
// caught in both units.
TEST_F(Grains, GrainsReadTheirRingWhereTheirPositionIsNoNumber)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    setBuffer(1, std::vector<float>(1024, 0.5f));
    auto tap = run("GrainTap", {control(1.f), control(0.005f), control(nan), control(0.f), control(0.f),
                                control(2.f)},
                   {.blocks = 8});
    ASSERT_TRUE(tap.built);
    EXPECT_EQ(tap.out[0].size(), 8u * 64u);
    auto shift = run("PitchShift", {audio(0.25f), control(0.01f), control(1.f), control(0.f), control(nan)},
                     {.blocks = 30});
    ASSERT_TRUE(shift.built);
    EXPECT_EQ(shift.out[0].size(), 30u * 64u);
}

// ------------------------------------------------------------ TGrains

// Window of a grain of c samples, s samples after its start.
double window(int c, int s)
{
    const double v = std::sin((s + 1) * kPi / c);
    return v * v;
}

TEST_F(Grains, TGrainsPanLawAcrossOutputs)
{
    setBuffer(1, std::vector<float>(4800, 1.f));
    struct Row {
        int outputs;
        float pan;
        int a, b; // the two outputs
        float ga, gb;
    } rows[] = {
        {1, 0.7f, 0, -1, 1.f, 0.f},
        {2, -1.f, 0, 1, 1.f, 0.f},
        {2, 0.f, 0, 1, float(std::sqrt(0.5)), float(std::sqrt(0.5))},
        {2, 1.f, 0, 1, 0.f, 1.f},
        {4, -1.f, 2, 3, float(std::sqrt(0.5)), float(std::sqrt(0.5))},
        {4, -0.5f, 3, 0, float(std::sqrt(0.5)), float(std::sqrt(0.5))},
        {4, 0.f, 0, 1, float(std::sqrt(0.5)), float(std::sqrt(0.5))},
        {4, 0.5f, 1, 2, float(std::sqrt(0.5)), float(std::sqrt(0.5))},
        {4, 0.25f, 1, 2, 1.f, 0.f},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::to_string(row.outputs) + " outputs, pan " + std::to_string(row.pan));
        // A 480-sample grain at half amplitude: its window peaks at sample 239.
        auto r = run("TGrains", {control(1.f), control(1.f), control(1.f), control(0.05f), control(kDur480),
                                 control(row.pan), control(0.5f), control(2.f)},
                     {.blocks = 8, .numOutputs = row.outputs});
        ASSERT_TRUE(r.built);
        for (int ch = 0; ch < row.outputs; ++ch) {
            const float g = ch == row.a ? row.ga : ch == row.b ? row.gb : 0.f;
            EXPECT_NEAR(r.out[size_t(ch)][239], 0.5f * g, 1e-5f) << "output " << ch;
            EXPECT_NEAR(r.out[size_t(ch)][100], 0.5f * g * window(480, 100), 1e-5f) << "output " << ch;
            EXPECT_EQ(r.out[size_t(ch)][480], 0.f) << "output " << ch;
        }
    }
}

TEST_F(Grains, TGrainsTriggersWindowsAndUnusableBuffers)
{
    setBuffer(1, std::vector<float>(4800, 1.f));
    setBuffer(2, std::vector<float>(4800, 1.f), 2);
    // An audio trigger with edges at 10 and 100 (the second after falling);
    // the trigger stays up in between and starts nothing more.
    std::vector<float> trig(64 * 4, 0.f);
    for (int i = 10; i < 50; ++i)
        trig[size_t(i)] = 1.f;
    for (int i = 100; i < 256; ++i)
        trig[size_t(i)] = 1.f;
    auto r = run("TGrains", {audio(trig), control(1.f), control(1.f), control(0.05f), control(0.f), control(0.f),
                             control(1.f), control(1.f)},
                 {.blocks = 4});
    ASSERT_TRUE(r.built);
    // A duration of 0 gives grains of 4 samples.
    for (int j = 0; j < 256; ++j) {
        double want = 0;
        for (int t : {10, 100})
            if (j >= t && j - t < 4)
                want += window(4, j - t);
        ASSERT_NEAR(r.out[0][size_t(j)], want, 1e-6) << j;
    }

    // A stereo buffer or none at all starts no grain.
    for (float b : {2.f, -1.f, 900.f}) {
        auto none = run("TGrains", {control(1.f), control(b), control(1.f), control(0.05f), control(kDur480),
                                    control(0.f), control(1.f), control(1.f)});
        EXPECT_EQ(none.out[0], std::vector<float>(64, 0.f)) << b;
    }
}

TEST_F(Grains, TGrainsInterpolationWrapsAtTheBufferEnds)
{
    // Four frames at a sample rate of 1: centre positions are frames.
    setBuffer(1, {0.f, 1.f, 2.f, 3.f}, 1, 1.0);
    auto cubic = [](float x, float a, float b, float c, float d) {
        const float c0 = b, c1 = 0.5f * (c - a), c2 = a - 2.5f * b + 2.f * c - 0.5f * d,
                    c3 = 0.5f * (d - a) + 1.5f * (b - c);
        return ((c3 * x + c2) * x + c1) * x + c0;
    };
    struct Row {
        float interp, centre, want;
    } rows[] = {
        {1.f, 3.5f, 3.f},
        {2.f, 3.5f, 1.5f},
        {4.f, 3.5f, cubic(0.5f, 2.f, 3.f, 0.f, 1.f)},
        {4.f, 0.25f, cubic(0.25f, 3.f, 0.f, 1.f, 2.f)},
        {2.f, -0.5f, 1.5f},  // wraps around to 3.5
        {2.f, 9.5f, 1.5f},   // twice around
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::to_string(row.interp) + " at " + std::to_string(row.centre));
        // Rate 0 holds the grain on one position.
        auto r = run("TGrains", {control(1.f), control(1.f), control(0.f), control(row.centre), control(kDur480),
                                 control(0.f), control(1.f), control(row.interp)},
                     {.blocks = 4});
        ASSERT_TRUE(r.built);
        for (int s : {0, 100, 239})
            EXPECT_NEAR(r.out[0][size_t(s)], row.want * window(480, s), 1e-5) << s;
    }
}

TEST_F(Grains, TGrainsPansOverAtMostSixteenOutputs)
{
    setBuffer(1, std::vector<float>(4800, 1.f));
    // Pan just below 1 on 17 outputs: the grain sits between the last of the
    // first 16 outputs and output 0; output 16 stays silent.
    auto r = run("TGrains", {control(1.f), control(1.f), control(1.f), control(0.05f), control(kDur480),
                             control(-0.125f), control(1.f), control(1.f)},
                 {.blocks = 4, .numOutputs = 17});
    ASSERT_TRUE(r.built);
    EXPECT_NEAR(r.out[15][239], float(std::sqrt(0.5)), 1e-5f);
    EXPECT_NEAR(r.out[0][239], float(std::sqrt(0.5)), 1e-5f);
    for (int ch = 1; ch < 15; ++ch)
        EXPECT_EQ(r.out[size_t(ch)][239], 0.f) << ch;
    EXPECT_EQ(r.out[16], std::vector<float>(64 * 4, 0.f));
}

} // namespace

} // namespace delay_grain_taps_test
