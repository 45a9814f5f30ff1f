// Grain generators: windows, trigger timing, the grain pool, pan law,
// buffer windows and the sine and FM sources.

#include "QX_SndBuf.h"
#include "QX_World.h"

#include "UnitHarness.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <utility>
#include <vector>

namespace delay_granular_test {

namespace {

using namespace unit_harness;

constexpr double kPi = 3.14159265358979323846;

// Weight of sample k of a grain of c samples (as a double) with the built-in window.
double window(double c, int k)
{
    if (k < 0 || k >= int(c))
        return 0.0;
    const double v = std::sin((k + 1) * kPi / c);
    return v * v;
}

float seconds(double samples) { return float(samples / 48000.0); }

TEST(GrainGenerators, ATriggerUpAtTheStartSoundsFromTheConstructor)
{
    // GrainIn weights its live input; the constructor renders the grain's
    // first sample and the first block goes on from the second.
    const double c = double(float(double(seconds(480.25)) * 48000.0));
    auto r = run("GrainIn", {control(1.f), control(seconds(480.25)), audio(0.5f), control(0.f), control(-1.f),
                             control(8.f)},
                 {.blocks = 9});
    ASSERT_TRUE(r.built);
    EXPECT_NEAR(r.first[0], 0.5 * window(c, 0), 1e-6);
    for (int j = 0; j < 64 * 9; ++j)
        ASSERT_NEAR(r.out[0][size_t(j)], 0.5 * window(c, j + 1), 1e-5) << j;
}

TEST(GrainGenerators, AudioTriggersStartGrainsAtTheirSamples)
{
    std::vector<float> trig(64, 0.f);
    trig[3] = 1.f;
    trig[40] = 0.5f;
    trig[41] = 1.f; // still up: no new grain
    // Duration 0 gives 4-sample grains: 0.5, 1, 0.5, 0.
    auto r = run("GrainIn", {audio(trig), control(0.f), audio(1.f), control(0.f), control(-1.f), control(8.f)});
    ASSERT_TRUE(r.built);
    for (int j = 0; j < 64; ++j) {
        const double want = window(4.0, j - 3) + window(4.0, j - 40);
        ASSERT_NEAR(r.out[0][size_t(j)], want, 1e-6) << j;
    }
}

TEST(GrainGenerators, PoolHoldsOneGrainFewerThanItsCapacity)
{
    std::vector<float> trig(64 * 4, 0.f);
    for (int t : {5, 15, 25})
        trig[size_t(t)] = 1.f;
    const double c = double(float(double(seconds(100.25)) * 48000.0));
    struct Row {
        float maxGrains;
        int sounding; // how many of the three triggers sound
    } rows[] = {{3.f, 2}, {2.9f, 1}, {2.f, 1}, {1.f, 0}, {0.f, 0}, {-5.f, 0}, {8.f, 3}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.maxGrains);
        auto r = run("GrainIn", {audio(trig), control(seconds(100.25)), audio(1.f), control(0.f), control(-1.f),
                                 control(row.maxGrains)},
                     {.blocks = 4});
        ASSERT_TRUE(r.built);
        EXPECT_FALSE(r.done);
        const int starts[] = {5, 15, 25};
        for (int j = 0; j < 64 * 4; ++j) {
            double want = 0;
            for (int s = 0; s < row.sounding; ++s)
                want += window(c, j - starts[s]);
            ASSERT_NEAR(r.out[0][size_t(j)], want, 1e-5) << j;
        }
    }
}

TEST(GrainGenerators, PanLaw)
{
    const float h = float(std::sqrt(0.5));
    struct Row {
        int outputs;
        float pan;
        std::vector<float> gains;
    } rows[] = {
        {1, 0.3f, {1.f}},
        {2, -1.f, {1.f, 0.f}},
        {2, 0.f, {h, h}},
        {2, 1.f, {0.f, 1.f}},
        {4, 0.f, {h, h, 0.f, 0.f}},
        {4, 1.5f, {h, 0.f, 0.f, h}},
        {4, 0.5f, {0.f, h, h, 0.f}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::to_string(row.outputs) + " outputs, pan " + std::to_string(row.pan));
        auto r = run("GrainIn", {control(1.f), control(seconds(480.25)), audio(1.f), control(row.pan),
                                 control(-1.f), control(4.f)},
                     {.blocks = 4, .numOutputs = row.outputs});
        ASSERT_TRUE(r.built);
        // Block sample 238 is the grain's sample 239, the window's peak.
        for (int ch = 0; ch < row.outputs; ++ch)
            EXPECT_NEAR(r.out[size_t(ch)][238], row.gains[size_t(ch)], 1e-5) << "output " << ch;
    }
}

TEST(GrainGenerators, BufferWindowsAndRefusedWindows)
{
    World* world = harnessWorld();
    std::vector<SndBuf> saved(world->mSndBufs, world->mSndBufs + 3);
    // A window of four points, read over an 8-sample grain: half a point per sample.
    std::vector<float> shape = {0.f, 1.f, 0.5f, 0.25f};
    SndBuf& buf = world->mSndBufs[2];
    buf = SndBuf{};
    buf.data = shape.data();
    buf.channels = 1;
    buf.samples = buf.frames = 4;
    world->mSndBufs[1] = SndBuf{};

    auto r = run("GrainIn", {control(1.f), control(seconds(8.001)), audio(2.f), control(0.f), control(2.f),
                             control(4.f)});
    ASSERT_TRUE(r.built);
    // Positions 0, 0.5, ..., 3.5; the last one's partner is the first point.
    const float want[] = {0.f, 0.5f, 1.f, 0.75f, 0.5f, 0.375f, 0.25f, 0.125f};
    EXPECT_FLOAT_EQ(r.first[0], 0.f);
    for (int k = 1; k < 8; ++k)
        EXPECT_NEAR(r.out[0][size_t(k - 1)], 2.f * want[k], 2e-3) << k;
    EXPECT_EQ(r.out[0][7], 0.f);

    // A selector past the world's buffers or naming an empty buffer starts nothing.
    for (float selector : {float(world->mNumSndBufs), 1.f}) {
        auto none = run("GrainIn", {control(1.f), control(seconds(8.0)), audio(2.f), control(0.f),
                                    control(selector), control(4.f)});
        EXPECT_EQ(none.out[0], std::vector<float>(64, 0.f)) << selector;
    }
    std::copy(saved.begin(), saved.end(), world->mSndBufs);
}

TEST(GrainGenerators, SineAndFMSourcesStartAtPhaseZero)
{
    struct Row {
        const char* kind;
        std::vector<In> inputs;
        double hz;
    };
    const float dur = seconds(4800.25);
    const double c = double(float(double(dur) * 48000.0));
    std::vector<Row> rows;
    rows.push_back({"GrainSin", {control(1.f), control(dur), control(1000.f), control(0.f), control(-1.f),
                                 control(4.f)}, 1000.0});
    rows.push_back({"GrainSin", {control(1.f), control(dur), control(0.f), control(0.f), control(-1.f),
                                 control(4.f)}, 0.0});
    // Index 0: a plain sine at the carrier.
    rows.push_back({"GrainFM", {control(1.f), control(dur), control(750.f), control(200.f), control(0.f),
                                control(0.f), control(-1.f), control(4.f)}, 750.0});
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.kind) + " " + std::to_string(row.hz));
        auto r = run(row.kind, row.inputs, {.blocks = 70});
        ASSERT_TRUE(r.built);
        for (int j = 0; j < 64 * 70; ++j) {
            const int k = j + 1;
            const double want = window(c, k) * std::sin(2.0 * kPi * row.hz * k / 48000.0);
            ASSERT_NEAR(r.out[0][size_t(j)], want, 2e-4) << j;
        }
    }

    // With an index the carrier's phase swings by index * sin of the modulator.
    auto fm = run("GrainFM", {control(1.f), control(dur), control(750.f), control(200.f), control(2.f),
                              control(0.f), control(-1.f), control(4.f)},
                  {.blocks = 70});
    double maxErr = 0;
    for (int j = 0; j < 64 * 70; ++j) {
        const int k = j + 1;
        const double phase = 2.0 * kPi * 750.0 * k / 48000.0 + 2.0 * (1.0 - std::cos(2.0 * kPi * 200.0 * k / 48000.0));
        maxErr = std::max(maxErr, std::fabs(fm.out[0][size_t(j)] - window(c, k) * std::sin(phase)));
    }
    EXPECT_LT(maxErr, 0.05);
}

// ------------------------------------------------------------ GrainBuf

class BufferGrains : public ::testing::Test {
protected:
    void SetUp() override
    {
        world = harnessWorld();
        saved.assign(world->mSndBufs, world->mSndBufs + 4);
    }
    void TearDown() override { std::copy(saved.begin(), saved.end(), world->mSndBufs); }
    void setBuffer(int b, std::vector<float> inData, int channels = 1)
    {
        data.push_back(std::move(inData));
        SndBuf& buf = world->mSndBufs[b];
        buf = SndBuf{};
        buf.data = data.back().data();
        buf.channels = channels;
        buf.samples = int(data.back().size());
        buf.frames = buf.samples / channels;
        buf.samplerate = 48000.0;
        buf.sampledur = 1.0 / 48000.0;
    }
    // trigger, duration, buffer, rate, position, interpolation, pan, window, maximum
    static std::vector<In> inputs(float dur, float rate, float pos, float interp, float buf = 1.f)
    {
        return {control(1.f), control(dur), control(buf), control(rate), control(pos), control(interp),
                control(0.f), control(-1.f), control(4.f)};
    }
    World* world = nullptr;
    std::vector<SndBuf> saved;
    std::vector<std::vector<float>> data;
};

TEST_F(BufferGrains, InterpolationKindsWrapAtTheBufferEnds)
{
    setBuffer(1, {0.f, 1.f, 2.f, 3.f});
    auto cubic = [](float x, float a, float b, float c, float d) {
        const float c0 = b, c1 = 0.5f * (c - a), c2 = a - 2.5f * b + 2.f * c - 0.5f * d,
                    c3 = 0.5f * (d - a) + 1.5f * (b - c);
        return ((c3 * x + c2) * x + c1) * x + c0;
    };
    struct Row {
        float interp, pos, want;
    } rows[] = {
        {1.f, 0.875f, 3.f},   {-3.f, 0.875f, 3.f}, {2.f, 0.875f, 1.5f}, {3.f, 0.875f, 1.5f},
        {4.f, 0.875f, cubic(0.5f, 2.f, 3.f, 0.f, 1.f)}, {5.f, 0.0625f, cubic(0.25f, 3.f, 0.f, 1.f, 2.f)},
        {2.f, 1.f, 0.f},      // position 1 wraps to frame 0
        {1.f, -0.25f, 3.f},   // three quarters in
        {2.f, 1.3125f, 1.25f} // a quarter and a bit in
    };
    const double c = double(float(double(seconds(480.25)) * 48000.0));
    for (const Row& row : rows) {
        SCOPED_TRACE(std::to_string(row.interp) + " at " + std::to_string(row.pos));
        // Rate 0 holds the grain on one position.
        auto r = run("GrainBuf", inputs(seconds(480.25), 0.f, row.pos, row.interp), {.blocks = 4});
        ASSERT_TRUE(r.built);
        for (int j : {0, 99, 238})
            EXPECT_NEAR(r.out[0][size_t(j)], row.want * window(c, j + 1), 1e-5) << j;
    }
}

TEST_F(BufferGrains, RatesLoopThroughTheBufferEitherWay)
{
    std::vector<float> ramp(100);
    for (int i = 0; i < 100; ++i)
        ramp[size_t(i)] = float(i);
    setBuffer(1, ramp);
    const double c = double(float(double(seconds(250.25)) * 48000.0));
    for (float rate : {1.f, -1.f}) {
        SCOPED_TRACE(rate);
        auto r = run("GrainBuf", inputs(seconds(250.25), rate, 0.f, 1.f), {.blocks = 5});
        ASSERT_TRUE(r.built);
        for (int j = 0; j < 249; ++j) {
            const int k = j + 1;
            const int frame = rate > 0 ? k % 100 : (100 - k % 100) % 100;
            ASSERT_NEAR(r.out[0][size_t(j)], frame * window(c, k), 1e-3) << j;
        }
        for (int j = 250; j < 320; ++j)
            ASSERT_EQ(r.out[0][size_t(j)], 0.f) << j;
    }
}

TEST_F(BufferGrains, UnusableBuffersAndPositionsStartNothing)
{
    setBuffer(1, std::vector<float>(64, 1.f));
    setBuffer(2, std::vector<float>(64, 1.f), 2);
    world->mSndBufs[3] = SndBuf{};
    const float nan = std::nanf("");
    for (auto in : {inputs(seconds(100.25), 1.f, 0.f, 1.f, 2.f), inputs(seconds(100.25), 1.f, 0.f, 1.f, 3.f),
                    inputs(seconds(100.25), 1.f, nan, 1.f), inputs(seconds(100.25), nan, 0.f, 1.f)}) {
        auto r = run("GrainBuf", in);
        ASSERT_TRUE(r.built);
        EXPECT_EQ(r.first[0], 0.f);
        EXPECT_EQ(r.out[0], std::vector<float>(64, 0.f));
    }
    // A grain too long to count sounds nothing and frees its slot.
    auto huge = run("GrainBuf", inputs(1e6f, 1.f, 0.f, 1.f));
    EXPECT_EQ(huge.out[0], std::vector<float>(64, 0.f));
}

// ------------------------------------------------------------ Warp1

// buffer, pointer, frequency scale, window size, window, overlaps, random ratio, interpolation
std::vector<In> warpInputs(float buf, float pointer, float rate, float size, float overlaps, float interp = 1.f)
{
    return {control(buf), control(pointer), control(rate), control(size), control(-1.f), control(overlaps),
            control(0.f), control(interp)};
}

TEST_F(BufferGrains, Warp1SchedulesGrainsByLengthAndOverlaps)
{
    setBuffer(1, std::vector<float>(1000, 1.f));
    for (float overlaps : {4.f, 1.f, 2.5f}) {
        SCOPED_TRACE(overlaps);
        auto r = run("Warp1", warpInputs(1.f, 0.f, 1.f, seconds(100.25), overlaps), {.blocks = 6});
        ASSERT_TRUE(r.built);
        EXPECT_EQ(r.first[0], 0.f);
        const int spacing = int(100.f / overlaps);
        for (int j = 0; j < 64 * 6; ++j) {
            double want = 0;
            for (int t = 0; t <= j; t += spacing)
                want += window(100.0, j - t);
            ASSERT_NEAR(r.out[0][size_t(j)], want, 1e-4) << j;
        }
    }
}

TEST_F(BufferGrains, Warp1PointerAndChannels)
{
    std::vector<float> ramp(1000);
    for (int i = 0; i < 1000; ++i)
        ramp[size_t(i)] = float(i);
    setBuffer(1, ramp);
    for (auto [pointer, frame] : {std::pair{0.5f, 500.f}, {1.25f, 250.f}, {-0.25f, 750.f}}) {
        auto r = run("Warp1", warpInputs(1.f, pointer, 0.f, seconds(100.25), 1.f));
        EXPECT_NEAR(r.out[0][49], frame * window(100.0, 49), 1e-3) << pointer;
    }

    // Output n plays channel n; more outputs than channels is silent and done.
    std::vector<float> stereo;
    for (int f = 0; f < 100; ++f) {
        stereo.push_back(1.f);
        stereo.push_back(-2.f);
    }
    setBuffer(2, stereo, 2);
    auto two = run("Warp1", warpInputs(2.f, 0.f, 1.f, seconds(100.25), 1.f), {.numOutputs = 2});
    EXPECT_NEAR(two.out[0][49], window(100.0, 49), 1e-5);
    EXPECT_NEAR(two.out[1][49], -2.0 * window(100.0, 49), 1e-5);
    auto mono = run("Warp1", warpInputs(1.f, 0.f, 1.f, seconds(100.25), 1.f), {.numOutputs = 2});
    EXPECT_TRUE(mono.done);
    EXPECT_EQ(mono.out[1], std::vector<float>(64, 0.f));
}

TEST_F(BufferGrains, Warp1ShortGrainsAndBadSpacing)
{
    setBuffer(1, std::vector<float>(1000, 1.f));
    // Window size 0: 4-sample grains; overlaps 0 or below count as a
    // spacing of one sample, so a grain starts at every sample.
    auto r = run("Warp1", warpInputs(1.f, 0.f, 1.f, 0.f, -1.f), {.blocks = 2});
    ASSERT_TRUE(r.built);
    for (int j = 8; j < 128; ++j)
        ASSERT_NEAR(r.out[0][size_t(j)], window(4.0, 0) + window(4.0, 1) + window(4.0, 2), 1e-5) << j;
}

TEST_F(BufferGrains, Warp1HoldsSixtyThreeGrainsPerChannel)
{
    setBuffer(1, std::vector<float>(1000, 1.f));
    // A start due at every sample of 1000-sample grains: 63 sound, the rest
    // wait. The grains that end within block 15 (those from samples 0 to 24)
    // leave at its start, and as many new ones start there, one per sample.
    auto r = run("Warp1", warpInputs(1.f, 0.f, 1.f, seconds(1000.25), 1000.f), {.blocks = 16});
    ASSERT_TRUE(r.built);
    for (int j = 0; j < 1024; ++j) {
        double want = 0;
        for (int t = 0; t < 63 && t <= j; ++t)
            want += window(1000.0, j - t);
        for (int t = 960; t < 985 && t <= j; ++t)
            want += window(1000.0, j - t);
        ASSERT_NEAR(r.out[0][size_t(j)], want, 2e-3) << j;
    }
}

} // namespace

} // namespace delay_granular_test
