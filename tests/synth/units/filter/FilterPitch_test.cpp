// Pitch tracker on sines and silence, with smoothing, clarity and
// downsampling.

#include "UnitHarness.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace filter_pitch_test {

namespace {

using namespace unit_harness;

// Runs the Pitch unit in the harness on generated signals and checks the frequency it reports
// along with its second output. Most tests go through track, which takes a signal and a Params,
// lays them out as the unit's inputs, steps the unit block by block and returns the first value of
// each output after the last step. The bounds test holds its own rig instead, because it has to
// read mDone on the unit.
std::vector<float> sine(double freq, int n, double sr = 48000.0)
{
    std::vector<float> v(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i)
        v[size_t(i)] = float(0.5 * std::sin(2.0 * M_PI * freq * i / sr));
    return v;
}

// Designated initializers must follow this declaration order, so a new field's place matters to
// the tests that name fields on both sides of it.
struct Params {
    float init = 440.f, minFreq = 60.f, maxFreq = 4000.f, exec = 100.f, bins = 16.f, median = 7.f;
    float amp = 0.01f, peak = 0.5f, down = 1.f, clarity = 0.f;
};

std::vector<In> pitchInputs(In signal, const Params& p)
{
    // The inputs are positional and all but the signal are plain scalars, so swapping two would
    // still compile.
    return {signal,         scalar(p.init),   scalar(p.minFreq), scalar(p.maxFreq),
            scalar(p.exec), scalar(p.bins),   scalar(p.median),  scalar(p.amp),
            scalar(p.peak), scalar(p.down),   scalar(p.clarity)};
}

// Frequency and second output after this many blocks of the signal.
std::pair<float, float> track(In signal, const Params& p, int blocks, int rate = calc_FullRate)
{
    UnitRig rig("Pitch", pitchInputs(std::move(signal), p), {.rate = rate, .numOutputs = 2});
    EXPECT_TRUE(rig.built());
    // EXPECT_TRUE records a failure but carries on, so this return keeps an unbuilt rig from being
    // stepped.
    if (!rig.built())
        return {0.f, 0.f};
    for (int b = 0; b < blocks; ++b)
        rig.step();
    return {rig.out(0)[0], rig.out(1)[0]};
}

TEST(Pitch, FindsASineWithinHalfAPercent)
{
    // Each row starts from 100 Hz, well away from its target, so a unit that merely held its
    // initial value would fail.
    struct Row {
        double freq;
        Params p;
    } rows[] = {{440.0, {.init = 100.f}}, {220.0, {.init = 100.f, .median = 0.f}},
                {1000.0, {.init = 100.f, .median = 1.f}}, {440.0, {.init = 100.f, .median = 40.f}},
                {330.0, {.init = 100.f, .down = 4.f}}, {440.0, {.init = 100.f, .exec = 1e6f}}};
    for (const Row& r : rows) {
        SCOPED_TRACE(std::to_string(r.freq) + " Hz, median " + std::to_string(r.p.median) + ", down "
                     + std::to_string(r.p.down));
        // At 64 samples a block, 750 blocks play the 48000 samples exactly once.
        const auto [freq, has] = track(audio(sine(r.freq, 48000)), r.p, 750);
        EXPECT_NEAR(freq, r.freq, r.freq * 0.005);
        EXPECT_EQ(has, 1.f);
    }
}

TEST(Pitch, SilenceKeepsTheInitialFrequency)
{
    const auto [freq, has] = track(audio(0.f), {.init = 123.f}, 100);
    EXPECT_EQ(freq, 123.f);
    EXPECT_EQ(has, 0.f);
}

TEST(Pitch, ClarityReportsThePeakAgainstTheZeroLag)
{
    const auto [freq, clarity] = track(audio(sine(440.0, 48000)), {.init = 100.f, .clarity = 1.f}, 750);
    // 2.2 Hz is half a percent of 440.
    EXPECT_NEAR(freq, 440.f, 2.2f);
    EXPECT_GT(clarity, 0.5f);
    EXPECT_LE(clarity, 1.f);
}

TEST(Pitch, ControlRateSignalIsAnalysedAtTheBlockRate)
{
    // 750 Hz block rate; a 20 Hz sine fed one value per block, every second block.
    const int blocks = 3000;
    std::vector<float> perBlock(static_cast<size_t>(blocks));
    for (int b = 0; b < blocks; ++b)
        perBlock[size_t(b)] = float(std::sin(2.0 * M_PI * 20.0 * b / 750.0));
    // The initial 1 Hz lies outside the 5 to 100 Hz range, so a reading near 20 must come from the
    // analysis.
    const auto [freq, has] = track(control(perBlock), {.init = 1.f, .minFreq = 5.f, .maxFreq = 100.f, .exec = 10.f,
                                                        .median = 0.f, .down = 2.f},
                                   blocks, calc_BufRate);
    EXPECT_NEAR(freq, 20.f, 0.2f);
    EXPECT_EQ(has, 1.f);
}

TEST(Pitch, UnusableBoundsFailLikeARefusedAllocation)
{
    // 1e-30 is positive, so a sign test alone would let it through, yet one period at 48 kHz would
    // last 4.8e34 samples; NaN makes every ordered comparison false.
    for (Params p : {Params{.minFreq = 0.f}, Params{.maxFreq = -5.f}, Params{.minFreq = 1e-30f},
                     Params{.minFreq = std::nanf("")}}) {
        UnitRig rig("Pitch", pitchInputs(audio(sine(440.0, 64)), p), {.numOutputs = 2});
        ASSERT_TRUE(rig.built());
        EXPECT_TRUE(rig.unit()->mDone) << p.minFreq << " " << p.maxFreq;
        rig.step();
        // Zero, not the default initial 440, shows that the failed unit is silent.
        EXPECT_EQ(rig.out(0)[0], 0.f);
    }
}

} // namespace

} // namespace filter_pitch_test
