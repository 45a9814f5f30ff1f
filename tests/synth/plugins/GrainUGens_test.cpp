// Grain generators: windows, trigger timing, the grain pool, pan law,
// buffer windows and the sine and FM sources.

#include "QX_SndBuf.h"
#include "QX_World.h"

#include "UnitHarness.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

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

} // namespace
