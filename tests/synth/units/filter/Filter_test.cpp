// Filter family: registration, and each unit run alone in a real world,
// judged against its formulas computed here independently.

#include "QX_InterfaceTable.h"
#include "synth/common/QX_Str.h"
#include "synth/server/QX_UnitDef.h"
#include "QX_World.h"
#include "synth/units/filter/FilterFamily.h"
#include "synth/units/filter/FilterRecursions.h"

#include "SynthTestKit.h"
#include "UnitHarness.h"
#include "SynthDoneRecorder.h"
#include "ToneSpectrum.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace filter_test {

using namespace unit_harness;

namespace {

constexpr double kRate = 48000.0;
constexpr double kTwoPi = 6.283185307179586;

UnitDef* unitDef(const char* inName)
{
    harnessWorld();
    int32 key[kQXNameLen] = {};
    str4cpy(key, inName);
    return GetUnitDef(key);
}

std::vector<float> sine(double inFreq, int inCount, double inAmp = 1.0)
{
    std::vector<float> v(static_cast<size_t>(inCount));
    for (int i = 0; i < inCount; ++i)
        v[static_cast<size_t>(i)] = static_cast<float>(inAmp * std::sin(kTwoPi * inFreq * i / kRate));
    return v;
}

std::vector<float> alternating(int inCount)
{
    std::vector<float> v(static_cast<size_t>(inCount));
    for (int i = 0; i < inCount; ++i)
        v[static_cast<size_t>(i)] = (i & 1) ? -1.f : 1.f;
    return v;
}

std::vector<float> impulse(int inCount, int inAt = 0)
{
    std::vector<float> v(static_cast<size_t>(inCount), 0.f);
    v[static_cast<size_t>(inAt)] = 1.f;
    return v;
}

// Magnitude of one frequency over a window.
double magnitudeAt(const std::vector<float>& x, size_t inFrom, size_t inTo, double inFreq)
{
    return tone_spectrum::amplitude(x, inFrom, inTo, inFreq, kRate);
}

double peakOf(const std::vector<float>& x, size_t inFrom, size_t inTo)
{
    double m = 0.0;
    for (size_t i = inFrom; i < inTo && i < x.size(); ++i)
        m = std::max(m, static_cast<double>(std::fabs(x[i])));
    return m;
}

// What the recursion tests feed a unit: noise, steps that hold long enough
// to settle, and audio far above 1.
struct RecursionSignals {
    std::vector<float> noise, steps, big;
};

RecursionSignals recursionSignals(int inSamples, uint32 inSeed)
{
    RecursionSignals r{std::vector<float>(size_t(inSamples)), std::vector<float>(size_t(inSamples)),
                       std::vector<float>(size_t(inSamples))};
    uint32 seed = inSeed;
    for (int i = 0; i < inSamples; ++i) {
        seed = seed * 1664525u + 1013904223u;
        r.noise[size_t(i)] = float(seed >> 8) / 8388608.f - 1.f;
        r.steps[size_t(i)] = (i / 100) % 3 == 0 ? 0.7f : (i / 100) % 3 == 1 ? -0.25f : 0.f;
        r.big[size_t(i)] = 440.f + 220.f * float(std::sin(kTwoPi * 3.0 * i / kRate));
    }
    return r;
}

// Records done actions instead of applying them to the harness synth; the
// world is made first because building one rewrites the interface table.
// ---------------------------------------------------------------- registration

TEST(FilterFamily, RegistersEveryKindWithItsFlagsAndOnlyTwoDestructors)
{
    const char* names[] = {"Ramp", "Lag", "Lag2", "Lag3", "LagUD", "Lag2UD", "Lag3UD", "VarLag", "OnePole",
                           "OneZero", "TwoPole", "TwoZero", "Decay", "Decay2", "Flip", "Delay1", "Delay2",
                           "Integrator", "LeakDC", "LPZ1", "HPZ1", "LPZ2", "HPZ2", "BPZ2", "BRZ2", "APF", "LPF",
                           "HPF", "BPF", "BRF", "RLPF", "RHPF", "Slew", "Slope", "MidEQ", "Median", "Resonz",
                           "Ringz", "Formlet", "FOS", "SOS", "Compander", "Limiter", "Normalizer", "Amplitude",
                           "DetectSilence", "Hilbert", "FreqShift", "MoogFF", "BLowPass", "BHiPass", "BBandPass",
                           "BBandStop", "BPeakEQ", "BAllPass", "BLowShelf", "BHiShelf"};
    ASSERT_EQ(sizeof(names) / sizeof(names[0]), 57u);
    for (const char* name : names) {
        const UnitDef* def = unitDef(name);
        ASSERT_NE(def, nullptr) << name;
        // FreqShift writes its output before it has read its input through.
        EXPECT_EQ(def->mFlags, std::strcmp(name, "FreqShift") ? 0u : uint32(kUnitDef_CantAliasInputsToOutputs)) << name;
        EXPECT_GE(def->mAllocSize, sizeof(Unit)) << name;
        const bool holdsMemory = !std::strcmp(name, "Limiter") || !std::strcmp(name, "Normalizer");
        EXPECT_EQ(def->mUnitDtorFunc != nullptr, holdsMemory) << name;
    }
}

TEST(FilterFamily, SharedConventions)
{
    // Constructors that run a filter-loop form hand the shared rate back as it was.
    for (const char* kind : {"TwoPole", "APF", "LPZ2", "MidEQ", "BLowPass", "Resonz", "Ringz", "SOS"}) {
        std::vector<In> inputs = {audio(1.f)};
        for (int i = 0; i < 5; ++i)
            inputs.push_back(control(0.5f));
        UnitRig rig(kind, inputs, {.blockSize = 64});
        ASSERT_TRUE(rig.built()) << kind;
        EXPECT_EQ(rig.world()->mFullRate.mFilterLoops, 21) << kind;
        EXPECT_EQ(rig.world()->mFullRate.mFilterRemain, 1) << kind;
    }
    // A state below 1e-15 is cleared at the block end: every block starts afresh.
    auto tiny = run("Integrator", {audio(1e-17f), scalar(1.f)}, {.blocks = 3});
    for (int b = 1; b < 3; ++b) {
        EXPECT_EQ(tiny.out[0][size_t(64 * b)], 1e-17f) << b;
        EXPECT_FLOAT_EQ(tiny.out[0][size_t(64 * b + 63)], 64e-17f) << b;
    }
    // A NaN cutoff reaches the output and its coefficients; the block that
    // ramps away from them still starts from them, the one after is clean.
    auto nan = run("LPF", {audio(1.f), control({1000.f, std::nanf(""), 1000.f, 1000.f})}, {.blocks = 4});
    EXPECT_TRUE(std::isnan(nan.out[0][64 + 10]));
    EXPECT_TRUE(std::isnan(nan.out[0][128]));
    for (size_t i = 192; i < 256; ++i)
        ASSERT_TRUE(std::isfinite(nan.out[0][i])) << i;
    // A negative lag time diverges until the guard resets the stage.
    std::vector<float> kick(64 * 8, 0.f);
    kick[0] = kick[1] = 1.f;
    auto neg = run("Lag", {audio(kick), control(-0.0005f)}, {.blocks = 8});
    double peak = 0.0;
    bool reset = false;
    for (size_t i = 64; i < neg.out[0].size(); ++i) {
        peak = std::max(peak, double(std::fabs(neg.out[0][i])));
        reset = reset || (peak > 1e15 && std::fabs(neg.out[0][i]) < 1e3);
    }
    EXPECT_GT(peak, 1e15);
    EXPECT_TRUE(reset);
}

// ---------------------------------------------------------------- smoothing

TEST(FilterSmoothing, LagFollowsTheSixtyDecibelCurve)
{
    const double t = 0.01;
    std::vector<float> x(1024, 1.f);
    x[0] = 0.f;
    auto r = run("Lag", {audio(x), scalar(float(t))}, {.blocks = 16});
    ASSERT_TRUE(r.built);
    const double b = std::exp(std::log(0.001) / (t * kRate));
    // The first block starts from the constructor's stage value 0.
    for (int n : {1, 2, 10, 100, 479, 480, 900})
        EXPECT_NEAR(r.out[0][size_t(n)], 1.0 - std::pow(b, n), 2e-6) << n;
    EXPECT_NEAR(r.out[0][480], 0.999, 1e-5) << "60 dB down after the lag time";
}

TEST(FilterSmoothing, EdgeCasesOfTheSmoothers)
{
    const auto x = sine(440.0, 256);
    // Lag time 0 passes the input.
    auto lag0 = run("Lag", {audio(x), scalar(0.f)}, {.blocks = 4});
    for (size_t i = 0; i < x.size(); ++i)
        ASSERT_EQ(lag0.out[0][i], x[i]) << i;
    // Ramp on a constant outputs it exactly; a period of 0 delays by two samples.
    auto ramp = run("Ramp", {audio(0.3f), control(0.01f)}, {.blocks = 8});
    for (float v : ramp.out[0])
        ASSERT_EQ(v, 0.3f);
    auto ramp0 = run("Ramp", {audio(x), control(0.f)}, {.blocks = 4});
    for (size_t i = 2; i < x.size(); ++i)
        ASSERT_FLOAT_EQ(ramp0.out[0][i], x[i - 2]) << i;
    // VarLag with glide time 0 reaches a new target after one sample and holds it.
    auto vl = run("VarLag", {control({0.f, 5.f}), scalar(0.f), scalar(0.f)}, {.blocks = 3});
    EXPECT_EQ(vl.out[0][64], 0.f);
    for (size_t i = 65; i < vl.out[0].size(); ++i)
        ASSERT_EQ(vl.out[0][i], 5.f) << i;
    // Slew with both rates 0 holds its first level.
    auto slew = run("Slew", {audio(x), scalar(0.f), scalar(0.f)}, {.blocks = 4});
    for (float v : slew.out[0])
        ASSERT_EQ(v, x[0]);
    // LagUD with rise 0 and a long fall follows rises at once and falls slowly.
    std::vector<float> step(512, 0.f);
    for (size_t i = 64; i < 256; ++i)
        step[i] = 1.f;
    auto ud = run("LagUD", {audio(step), scalar(0.f), scalar(1.f)}, {.blocks = 8});
    EXPECT_EQ(ud.out[0][64], 1.f);
    EXPECT_GT(ud.out[0][300], 0.99f);
}

TEST(FilterSmoothing, VarLagGlidesLinearlyAndStretchesOnANewTime)
{
    // About 64 samples to the target: the level rises by 1/count per sample.
    const float t = 64.f / float(kRate);
    const int count = int(double(t) * kRate);
    auto r = run("VarLag", {control({0.f, 1.f, 1.f}), control(t), scalar(0.f)}, {.blocks = 3});
    for (int i = 0; i < count; ++i)
        ASSERT_NEAR(r.out[0][size_t(64 + i)], double(i) / count, 1e-6) << i;
    for (size_t i = size_t(64 + count + 1); i < r.out[0].size(); ++i)
        ASSERT_EQ(r.out[0][i], 1.f) << i;
    // A finished glide whose time changes stays at the target.
    auto s = run("VarLag", {control({0.f, 1.f, 1.f, 1.f}), control({t, t, t, 2 * t}), scalar(0.f)}, {.blocks = 4});
    for (size_t i = 129; i < s.out[0].size(); ++i)
        ASSERT_EQ(s.out[0][i], 1.f) << i;
}

// ---------------------------------------------------------------- sections

TEST(FilterSections, EdgeCasesOfTheSections)
{
    const auto x = sine(1000.0, 256);
    // OnePole at control rate, coefficient -0.5: 1 -> 1/3; audio-rate form: 1.
    auto pk = run("OnePole", {audio(1.f), control(-0.5f)}, {.blocks = 4});
    EXPECT_NEAR(pk.out[0].back(), 1.0 / 3.0, 1e-6);
    auto pa = run("OnePole", {audio(1.f), audio(-0.5f)}, {.blocks = 4});
    EXPECT_NEAR(pa.out[0].back(), 1.0, 1e-6);
    // OneZero with coefficient 1 outputs the previous input, -1 its negation.
    auto z1 = run("OneZero", {audio(x), control(1.f)}, {.blocks = 4});
    auto zm = run("OneZero", {audio(x), control(-1.f)}, {.blocks = 4});
    for (size_t i = 1; i < x.size(); ++i) {
        ASSERT_EQ(z1.out[0][i], x[i - 1]) << i;
        ASSERT_EQ(zm.out[0][i], -x[i - 1]) << i;
    }
    // Decay time 0 passes; Decay2 with equal times is silent.
    auto d = run("Decay", {audio(x), control(0.f)}, {.blocks = 4});
    auto d2 = run("Decay2", {audio(x), control(0.1f), control(0.1f)}, {.blocks = 4});
    for (size_t i = 0; i < x.size(); ++i) {
        ASSERT_EQ(d.out[0][i], x[i]);
        ASSERT_EQ(d2.out[0][i], 0.f);
    }
    // LeakDC turns a constant into 0 from its first sample.
    auto leak = run("LeakDC", {audio(0.7f), scalar(0.995f)}, {.blocks = 4});
    EXPECT_EQ(leak.first[0], 0.f);
    for (float v : leak.out[0])
        ASSERT_EQ(v, 0.f);
    // APF started on zero state passes its input.
    auto apf = run("APF", {audio(x), control(500.f), control(0.9f)}, {.blocks = 4});
    for (size_t i = 0; i < x.size(); ++i)
        ASSERT_NEAR(apf.out[0][i], x[i], 1e-6);
    // Slope of a ramp rising by 1 per second is 1.
    std::vector<float> rise(256);
    for (size_t i = 0; i < rise.size(); ++i)
        rise[i] = float(double(i) / kRate);
    auto sl = run("Slope", {audio(rise)}, {.blocks = 4});
    for (size_t i = 1; i < rise.size(); ++i)
        ASSERT_NEAR(sl.out[0][i], 1.0, 1e-2) << i;
    // Delay2 with history 7 and 8 gives 8, 7, then the input.
    auto d2h = run("Delay2", {audio(x), scalar(7.f), scalar(8.f)}, {.blocks = 2});
    EXPECT_EQ(d2h.first[0], 8.f);
    EXPECT_EQ(d2h.out[0][0], 8.f);
    EXPECT_EQ(d2h.out[0][1], 7.f);
    for (size_t i = 2; i < 128; ++i)
        ASSERT_EQ(d2h.out[0][i], x[i - 2]);
    // The fixed sums at DC and Nyquist.
    struct Fixed {
        const char* name;
        double dc, nyquist;
    } fixedRows[] = {{"LPZ1", 1, 0}, {"HPZ1", 0, 1}, {"LPZ2", 1, 0}, {"HPZ2", 0, 1}, {"BPZ2", 0, 0}, {"BRZ2", 1, 1}};
    for (const auto& f : fixedRows) {
        auto dc = run(f.name, {audio(1.f)}, {.blocks = 2});
        auto ny = run(f.name, {audio(alternating(128))}, {.blocks = 2});
        EXPECT_NEAR(dc.out[0].back(), f.dc, 1e-7) << f.name;
        EXPECT_NEAR(std::fabs(ny.out[0].back()), f.nyquist, 1e-7) << f.name;
    }
}

TEST(FilterSections, FlipFollowsTheStreamParityWithOddBlocks)
{
    UnitRig rig("Flip", {audio(1.f)}, {.blockSize = 3, .blocks = 2});
    ASSERT_TRUE(rig.built());
    World* world = rig.world();
    const int32 saved = world->mBufCounter;
    world->mBufCounter = 4;
    rig.step();
    EXPECT_EQ(std::vector<float>(rig.out(0), rig.out(0) + 3), (std::vector<float>{-1.f, 1.f, -1.f}));
    world->mBufCounter = 5;
    rig.step();
    EXPECT_EQ(std::vector<float>(rig.out(0), rig.out(0) + 3), (std::vector<float>{1.f, -1.f, 1.f}));
    world->mBufCounter = saved;
}

TEST(FilterSections, StateGuardZeroesARunawayIntegrator)
{
    // Coefficient 1 with input 1e14: the state passes 1e15 within a few blocks
    // and is cleared at that block's end.
    auto r = run("Integrator", {audio(1e14f), control(1.f)}, {.blocks = 4});
    ASSERT_TRUE(r.built);
    EXPECT_GT(r.out[0][63], 6e15f);
    EXPECT_NEAR(r.out[0][64], 1e14f, 1e8f) << "the next block starts from a cleared state";
}

TEST(FilterSections, ControlRateTwoPoleTakesANewFrequencyOneBlockLate)
{
    // Buffer length 1: no filter-loop groups, the change shows a block later.
    const auto coefs = [](float f) {
        return std::pair{double(2.f * 0.9f) * std::cos(f * (kTwoPi / (kRate / 64))), double(-(0.9f * 0.9f))};
    };
    auto r = run("TwoPole", {control(std::vector<float>(8, 1.f)), control({100.f, 100.f, 100.f, 50.f}), control(0.9f)},
                 {.blocks = 8, .rate = calc_BufRate});
    ASSERT_TRUE(r.built);
    double y1 = 1.0, y2 = 0.0; // after the constructor's sample
    for (int b = 0; b < 8; ++b) {
        const auto [b1, b2] = coefs(b <= 3 ? 100.f : 50.f);
        const double y0 = 1.0 + b1 * y1 + b2 * y2;
        y2 = y1;
        y1 = y0;
        EXPECT_FLOAT_EQ(r.out[0][size_t(b)], float(y0)) << b;
    }
}

// ---------------------------------------------------------------- section filters and median

TEST(FilterSOS, SectionsWithGivenCoefficients)
{
    const auto x = sine(700.0, 256);
    auto fos = run("FOS", {audio(x), scalar(1.f), scalar(0.f), scalar(0.f)}, {.blocks = 4});
    auto sos = run("SOS", {audio(x), scalar(1.f), scalar(0.f), scalar(0.f), scalar(0.f), scalar(0.f)}, {.blocks = 4});
    for (size_t i = 0; i < x.size(); ++i) {
        ASSERT_EQ(fos.out[0][i], x[i]);
        ASSERT_EQ(sos.out[0][i], x[i]);
    }
    // With b1 = 1 FOS integrates.
    auto integ = run("FOS", {audio(0.5f), control(1.f), control(0.f), control(1.f)}, {.blocks = 2});
    EXPECT_NEAR(integ.out[0][9], 0.5 * 11, 1e-5) << "constructor sample plus ten";
    // The control-rate form with constants equals the audio-rate form.
    auto k = run("FOS", {audio(x), control(0.3f), control(0.2f), control(0.5f)}, {.blocks = 4});
    auto a = run("FOS", {audio(x), audio(0.3f), audio(0.2f), audio(0.5f)}, {.blocks = 4});
    EXPECT_EQ(k.out[0], a.out[0]);
}

TEST(FilterSOS, MedianWindows)
{
    std::vector<float> spike(128, 0.25f);
    spike[40] = 9.f;
    auto m3 = run("Median", {scalar(3.f), audio(spike)}, {.blocks = 2});
    for (float v : m3.out[0])
        ASSERT_EQ(v, 0.25f);
    const auto x = sine(300.0, 128);
    for (float len : {1.f, 0.f, 0.5f, -3.f}) {
        auto m = run("Median", {scalar(len), audio(x)}, {.blocks = 2});
        for (size_t i = 0; i < x.size(); ++i)
            ASSERT_EQ(m.out[0][i], x[i]) << "length " << len;
    }
    std::vector<float> ramp(64, 0.f);
    for (size_t i = 0; i < 4; ++i)
        ramp[i + 1] = float(i + 1);
    auto m4 = run("Median", {scalar(4.f), audio(ramp)}, {.blocks = 1});
    EXPECT_EQ(m4.out[0][4], 3.f) << "upper middle of 1 2 3 4";
    // 40 acts as 32: a run of 15 spikes never reaches the median.
    std::vector<float> burst(256, 0.f);
    for (size_t i = 100; i < 115; ++i)
        burst[i] = 1.f;
    auto m40 = run("Median", {scalar(40.f), audio(burst)}, {.blocks = 4});
    auto m32 = run("Median", {scalar(32.f), audio(burst)}, {.blocks = 4});
    EXPECT_EQ(m40.out[0], m32.out[0]);
    EXPECT_EQ(peakOf(m40.out[0], 0, 256), 0.0);
}

// ---------------------------------------------------------------- resonators

TEST(FilterResonators, RingzRingsAtItsFrequencyAndDecaysSixtyDecibels)
{
    const double f = 1000.0, t = 0.05;
    auto r = run("Ringz", {audio(impulse(64 * 80, 64)), control(float(f)), control(float(t))}, {.blocks = 80});
    ASSERT_TRUE(r.built);
    const size_t start = 64, ring = size_t(t * kRate);
    const double early = peakOf(r.out[0], start, start + 100);
    const double late = peakOf(r.out[0], start + ring - 50, start + ring + 50);
    EXPECT_NEAR(20.0 * std::log10(late / early), -60.0, 1.5);
    EXPECT_GT(magnitudeAt(r.out[0], start, start + 960, f), 5.0 * magnitudeAt(r.out[0], start, start + 960, 2 * f));
    // Ring time 0: half the difference of the input and the input two samples earlier.
    const auto x = sine(500.0, 256);
    auto z = run("Ringz", {audio(x), control(500.f), control(0.f)}, {.blocks = 4});
    for (size_t i = 2; i < x.size(); ++i)
        ASSERT_NEAR(z.out[0][i], 0.5 * (double(x[i]) - x[i - 2]), 1e-7) << i;
    // Formlet with equal attack and decay is silent.
    auto fo = run("Formlet", {audio(x), control(500.f), control(0.01f), control(0.01f)}, {.blocks = 4});
    EXPECT_EQ(peakOf(fo.out[0], 0, fo.out[0].size()), 0.0);
}

TEST(FilterResonators, ResonzPassesItsCentreAndAppliesAControlRateChangeABlockLate)
{
    auto r = run("Resonz", {audio(sine(2000.0, 64 * 100)), control(2000.f), control(0.1f)}, {.blocks = 100});
    EXPECT_NEAR(magnitudeAt(r.out[0], 3200, 6400, 2000.0), 1.0, 0.02);
    auto off = run("Resonz", {audio(sine(500.0, 64 * 100)), control(2000.f), control(0.1f)}, {.blocks = 100});
    EXPECT_LT(magnitudeAt(off.out[0], 3200, 6400, 500.0), 0.1);
    // Control rate: a new frequency shows one block after it arrives, while
    // Formlet at control rate applies it at once.
    const std::vector<float> freqs = {1000.f, 1000.f, 3000.f, 3000.f, 3000.f};
    auto a = run("Resonz", {control(std::vector<float>(5, 1.f)), control(freqs), control(0.5f)},
                 {.blocks = 5, .rate = calc_BufRate});
    auto b = run("Resonz", {control(std::vector<float>(5, 1.f)), control(1000.f), control(0.5f)},
                 {.blocks = 5, .rate = calc_BufRate});
    EXPECT_EQ(a.out[0][2], b.out[0][2]);
    EXPECT_NE(a.out[0][3], b.out[0][3]);
    auto fa = run("Formlet", {control(std::vector<float>(5, 1.f)), control(freqs), control(0.01f), control(0.1f)},
                  {.blocks = 5, .rate = calc_BufRate});
    auto fb = run("Formlet", {control(std::vector<float>(5, 1.f)), control(1000.f), control(0.01f), control(0.1f)},
                  {.blocks = 5, .rate = calc_BufRate});
    EXPECT_EQ(fa.out[0][1], fb.out[0][1]);
    EXPECT_NE(fa.out[0][2], fb.out[0][2]);
}

// ---------------------------------------------------------------- dynamics

TEST(FilterDynamics, CompanderPassesAtSlopeOneAndSettlesOnItsRatio)
{
    const auto x = sine(440.0, 64 * 8, 0.5);
    auto pass = run("Compander", {audio(x), audio(x), control(0.5f), control(1.f), control(1.f), control(0.01f),
                                  control(0.1f)},
                    {.blocks = 8});
    for (size_t i = 64; i < x.size(); ++i)
        ASSERT_NEAR(pass.out[0][i], x[i], 1e-6) << i;
    // Threshold 0.5, slope above 0.5, control level 1: gain (1/0.5)^-0.5.
    auto comp = run("Compander", {audio(1.f), audio(1.f), control(0.5f), control(1.f), control(0.5f), control(0.002f),
                                  control(0.1f)},
                    {.blocks = 200});
    EXPECT_NEAR(comp.out[0].back(), std::pow(2.0, -0.5), 1e-4);
}

TEST(FilterDynamics, LimiterNeverExceedsItsLevelAndDelaysByTwoPeriods)
{
    const float la = float(64 / kRate);
    const int period = int(std::ceil(double(la) * kRate)); // look-ahead in samples
    auto r = run("Limiter", {audio(1.f), control(0.5f), scalar(la)}, {.blocks = 8});
    ASSERT_TRUE(r.built);
    const auto& y = r.out[0];
    // The constructor's sample is the first of the stream.
    for (int i = 0; i < 2 * period - 1; ++i)
        ASSERT_EQ(y[size_t(i)], 0.f) << i;
    for (size_t i = 2 * period - 1; i < y.size(); ++i)
        ASSERT_NEAR(y[i], 0.5f, 1e-6) << i;
    // A loud varying signal stays under the ceiling, up to the rounding the
    // single-precision level ramp gathers over a period.
    auto s = run("Limiter", {audio(sine(300.0, 64 * 40, 4.0)), control(0.3f), scalar(0.005f)}, {.blocks = 40});
    EXPECT_LE(peakOf(s.out[0], 0, s.out[0].size()), 0.3 * (1 + 1e-4));
    EXPECT_GT(peakOf(s.out[0], 64 * 20, 64 * 40), 0.25);
    // Normalizer on silence aims at level x 100000.
    UnitRig norm("Normalizer", {audio(0.f), control(0.5f), scalar(la)});
    for (int b = 0; b < 3; ++b)
        norm.step();
    struct Probe : Unit {
        float* t[4];
        int32 flips, pos, size;
        float slope, level;
    };
    EXPECT_GT(static_cast<Probe*>(norm.unit())->level, 1000.f);
}

TEST(FilterDynamics, LookAheadThatCannotBeHadTakesTheFailurePath)
{
    for (float la : {0.f, -1.f, std::nanf(""), 1e9f, 30.f}) {
        for (const char* kind : {"Limiter", "Normalizer"}) {
            auto r = run(kind, {audio(1.f), control(0.5f), scalar(la)}, {.blocks = 2});
            ASSERT_TRUE(r.built);
            EXPECT_TRUE(r.done) << kind << " " << la;
            EXPECT_EQ(peakOf(r.out[0], 0, r.out[0].size()), 0.0) << kind << " " << la;
        }
    }
}

TEST(FilterDynamics, AmplitudeAndDetectSilence)
{
    const auto x = sine(440.0, 256);
    auto a = run("Amplitude", {audio(x), scalar(0.f), scalar(0.f)}, {.blocks = 4});
    for (size_t i = 0; i < x.size(); ++i)
        ASSERT_EQ(a.out[0][i], std::fabs(x[i]));
    DoneRecorder done;
    std::vector<float> quiet(256, 0.f);
    auto never = run("DetectSilence", {audio(quiet), scalar(0.01f), scalar(0.f), scalar(2.f)}, {.blocks = 4});
    EXPECT_EQ(peakOf(never.out[0], 0, 256), 0.0);
    EXPECT_TRUE(DoneRecorder::actions.empty());
    std::vector<float> burst = quiet;
    burst[10] = 1.f;
    auto fires = run("DetectSilence", {audio(burst), scalar(0.01f), scalar(0.f), scalar(2.f)}, {.blocks = 1});
    EXPECT_EQ(fires.out[0][10], 0.f);
    EXPECT_EQ(fires.out[0][11], 1.f);
    ASSERT_FALSE(DoneRecorder::actions.empty());
    EXPECT_EQ(DoneRecorder::actions[0], 2);
}

// ---------------------------------------------------------------- Hilbert, FreqShift

TEST(FilterHilbert, ChainsAreInQuadratureAndPassDC)
{
    auto dc = run("Hilbert", {audio(1.f)}, {.blocks = 200, .numOutputs = 2});
    EXPECT_NEAR(dc.out[0].back(), 1.f, 1e-3);
    EXPECT_NEAR(dc.out[1].back(), 1.f, 1e-3);
    const auto x = sine(1000.0, 64 * 100);
    auto h = run("Hilbert", {audio(x)}, {.blocks = 100, .numOutputs = 2});
    double cross = 0.0, e1 = 0.0, e2 = 0.0;
    for (size_t i = 3200; i < 6400; ++i) {
        cross += double(h.out[0][i]) * h.out[1][i];
        e1 += double(h.out[0][i]) * h.out[0][i];
        e2 += double(h.out[1][i]) * h.out[1][i];
    }
    EXPECT_NEAR(e1 / 3200, 0.5, 0.01);
    EXPECT_NEAR(e2 / 3200, 0.5, 0.01);
    EXPECT_LT(std::fabs(cross) / std::sqrt(e1 * e2), 0.05) << "about 90 degrees apart";
    // Output 1 leads: its phase at 1 kHz is a quarter turn ahead of output
    // 0's, so out0 * cos + out1 * sin shifts up (as FreqShift does).
    const auto phaseAt = [&](const std::vector<float>& y) {
        double re = 0.0, im = 0.0;
        for (size_t i = 3200; i < 6400; ++i) {
            re += double(y[i]) * std::cos(kTwoPi * 1000.0 * double(i) / kRate);
            im += double(y[i]) * std::sin(kTwoPi * 1000.0 * double(i) / kRate);
        }
        return std::atan2(-im, re);
    };
    double lead = (phaseAt(h.out[1]) - phaseAt(h.out[0])) * 180.0 / M_PI;
    lead -= 360.0 * std::round(lead / 360.0);
    EXPECT_NEAR(lead, 90.0, 1.0);
}

TEST(FilterHilbert, FreqShiftMovesASineBySomeHertz)
{
    const auto x = sine(1000.0, 64 * 150);
    for (float shift : {100.f, -100.f}) {
        for (bool audioShift : {false, true}) {
            auto r = run("FreqShift", {audio(x), audioShift ? audio(shift) : control(shift), control(0.f)},
                         {.blocks = 150});
            const double up = magnitudeAt(r.out[0], 4800, 9600, 1100.0);
            const double down = magnitudeAt(r.out[0], 4800, 9600, 900.0);
            const double want = shift > 0 ? up : down, image = shift > 0 ? down : up;
            EXPECT_NEAR(want, 1.0, 0.05) << shift;
            EXPECT_LT(image, 0.05 * want) << shift;
        }
    }
    // Shift 0 keeps the magnitude (an all-pass of the input).
    auto same = run("FreqShift", {audio(x), control(0.f), control(0.f)}, {.blocks = 150});
    EXPECT_NEAR(magnitudeAt(same.out[0], 4800, 9600, 1000.0), 1.0, 0.02);
}

// ---------------------------------------------------------------- resonant filters

struct GainRow {
    const char* name;
    std::vector<float> params;
    double dc, nyquist;
};

TEST(FilterResonant, DcAndNyquistGains)
{
    const std::vector<GainRow> rows = {
        {"LPF", {1000.f}, 1, 0},         {"HPF", {1000.f}, 0, 1},           {"RLPF", {1000.f, 0.5f}, 1, 0},
        {"RHPF", {1000.f, 0.5f}, 0, 1},  {"BPF", {1000.f, 1.f}, 0, 0},      {"BRF", {1000.f, 1.f}, 1, 1},
        {"MidEQ", {1000.f, 1.f, 6.f}, 1, 1},
        {"BLowPass", {1000.f, 1.f}, 1, 0}, {"BHiPass", {1000.f, 1.f}, 0, 1}, {"BAllPass", {1000.f, 1.f}, 1, 1},
        {"BBandPass", {1000.f, 1.f}, 0, 0}, {"BBandStop", {1000.f, 1.f}, 1, 1},
        {"BPeakEQ", {1000.f, 1.f, 6.f}, 1, 1}, {"BLowShelf", {1000.f, 1.f, 6.f}, std::pow(10.0, 0.3), 1},
        {"BHiShelf", {1000.f, 1.f, 6.f}, 1, std::pow(10.0, 0.3)},
    };
    for (const auto& row : rows) {
        for (int block : {64, 1}) {
            const int rate = block == 1 ? calc_BufRate : calc_FullRate;
            std::vector<In> dcIn = {block == 1 ? control(1.f) : audio(1.f)};
            std::vector<In> nyIn = {block == 1 ? control(alternating(2000)) : audio(alternating(64 * 30))};
            // The control rate here is 750 Hz: the frequency moves below its Nyquist.
            for (size_t k = 0; k < row.params.size(); ++k) {
                const float p = (k == 0 && block == 1) ? row.params[k] / 20.f : row.params[k];
                dcIn.push_back(control(p));
                nyIn.push_back(control(p));
            }
            const int blocks = block == 1 ? 2000 : 30;
            auto dc = run(row.name, dcIn, {.blocks = blocks, .rate = rate});
            ASSERT_TRUE(dc.built) << row.name;
            EXPECT_NEAR(dc.out[0].back(), row.dc, 2e-3) << row.name << " block " << block;
            if (block == 64) {
                auto ny = run(row.name, nyIn, {.blocks = blocks, .rate = rate});
                EXPECT_NEAR(std::fabs(ny.out[0].back()), row.nyquist, 2e-3) << row.name;
            }
        }
    }
}

// Coefficients of LPF as the formulas give them, written out here.
struct LpfCoefs {
    double a0, b1, b2;
};
LpfCoefs lpfCoefs(float inFreq, double inRate)
{
    const double k = 1.0 / std::tan(inFreq * (kTwoPi / inRate) * 0.5);
    const double s2 = double(1.4142135f);
    const double a0 = 1.0 / (1.0 + s2 * k + k * k);
    return {a0, a0 * ((1.0 - k * k) * -2.0), a0 * -(k * k + (1.0 - s2 * k))};
}

TEST(FilterResonant, LpfImpulseResponseAndFilterLoopRampMatchTheFormulas)
{
    // Block 10: three groups of three and one single sample per block.
    const int block = 10, blocks = 6;
    std::vector<float> x = impulse(block * blocks, 0);
    x[25] = -0.5f;
    const std::vector<float> freqs = {1000.f, 1000.f, 3000.f, 3000.f, 200.f, 200.f};
    auto r = run("LPF", {audio(x), control(freqs)}, {.blockSize = block, .blocks = blocks});
    ASSERT_TRUE(r.built);
    // The constructor ran one sample with the first input sample.
    LpfCoefs c = lpfCoefs(1000.f, kRate);
    double y1 = x[0], y2 = 0.0;
    EXPECT_EQ(r.first[0], float(c.a0 * x[0]));
    float cached = 1000.f;
    for (int b = 0; b < blocks; ++b) {
        LpfCoefs use = c;
        LpfCoefs slope{0, 0, 0};
        const LpfCoefs next = lpfCoefs(freqs[size_t(b)], kRate);
        const bool change = freqs[size_t(b)] != cached;
        if (change) {
            slope = {(next.a0 - c.a0) / 3, (next.b1 - c.b1) / 3, (next.b2 - c.b2) / 3};
            cached = freqs[size_t(b)];
        }
        for (int i = 0; i < block; ++i) {
            if (change && i > 0 && i % 3 == 0 && i <= 9) {
                use.a0 += slope.a0;
                use.b1 += slope.b1;
                use.b2 += slope.b2;
            }
            const double y0 = x[size_t(b * block + i)] + use.b1 * y1 + use.b2 * y2;
            const float want = float(use.a0 * (y0 + 2.0 * y1 + y2));
            y2 = y1;
            y1 = y0;
            ASSERT_EQ(r.out[0][size_t(b * block + i)], want) << "block " << b << " sample " << i;
        }
        if (change)
            c = next;
    }
}

TEST(FilterResonant, DeliberateEdgeResults)
{
    // LPF at cutoff 0 gives NaN for as long as the cutoff stays 0.
    auto lpf0 = run("LPF", {audio(sine(100.0, 256)), control(0.f)}, {.blocks = 4});
    for (size_t i = 1; i < 256; ++i)
        ASSERT_TRUE(std::isnan(lpf0.out[0][i])) << i;
    // RLPF at cutoff 0 is silent; rq 0 filters like rq 0.001.
    auto rlpf0 = run("RLPF", {audio(sine(100.0, 256)), control(0.f), control(0.5f)}, {.blocks = 4});
    EXPECT_EQ(peakOf(rlpf0.out[0], 0, 256), 0.0);
    const auto x = sine(1000.0, 64 * 4);
    auto q0 = run("RLPF", {audio(x), control(1000.f), control(0.f)}, {.blocks = 4});
    auto q1 = run("RLPF", {audio(x), control(1000.f), control(0.001f)}, {.blocks = 4});
    EXPECT_EQ(q0.out[0], q1.out[0]);
    // BRF with bandwidth 0 passes; MidEQ at 0 dB passes exactly once settled.
    auto brf = run("BRF", {audio(x), control(1000.f), control(0.f)}, {.blocks = 4});
    for (size_t i = 0; i < x.size(); ++i)
        ASSERT_NEAR(brf.out[0][i], x[i], 1e-6);
    auto mid = run("MidEQ", {audio(x), control(1000.f), control(1.f), control(0.f)}, {.blocks = 4});
    EXPECT_EQ(mid.first[0], x[0]);
    for (size_t i = 0; i < x.size(); ++i)
        ASSERT_EQ(mid.out[0][i], x[i]);
    // A control-rate instance applies a cutoff change on the very sample.
    auto k = run("LPF", {control({1.f, 1.f}), control({1000.f, 20.f})}, {.blocks = 2, .rate = calc_BufRate});
    const LpfCoefs c0 = lpfCoefs(1000.f, kRate / 64), c1 = lpfCoefs(20.f, kRate / 64);
    double y1 = 1.0, y2 = 0.0;
    double y0 = 1.0 + c0.b1 * y1 + c0.b2 * y2;
    EXPECT_EQ(k.out[0][0], float(c0.a0 * (y0 + 2 * y1 + y2)));
    y2 = y1;
    y1 = y0;
    y0 = 1.0 + c1.b1 * y1 + c1.b2 * y2;
    EXPECT_EQ(k.out[0][1], float(c1.a0 * (y0 + 2 * y1 + y2)));
}

// ---------------------------------------------------------------- MoogFF

// The ladder written out from its equations, for one call.
struct Ladder {
    double s[4] = {0, 0, 0, 0};
    float k = 0.f;
    std::vector<float> run(const std::vector<float>& x, float freq, float gain, bool reset)
    {
        const float kk = gain > 4.f ? 4.f : (gain < 0.f ? 0.f : gain);
        if (reset)
            s[0] = s[1] = s[2] = s[3] = 0.0;
        const double T = 1.0 / kRate;
        double wc = 2.0 * std::tan((T * double(3.1415927f)) * freq) * kRate;
        wc = wc < 0 ? 0 : wc;
        const double t = T * wc, b0 = t / (t + 2.0), a1 = (t - 2.0) / (t + 2.0);
        const double b04 = b0 * b0 * b0 * b0;
        const float slope = (kk - k) * float(1.0 / double(x.size()));
        float g = k;
        std::vector<float> y(x.size());
        for (size_t i = 0; i < x.size(); ++i) {
            const double o = ((s[0] * b0 + s[1]) * b0 + s[2]) * b0 + s[3];
            const double v = (b04 * x[i] + o) * (1.0 / (1.0 + g * b04));
            y[i] = float(v);
            const double u = x[i] - g * v;
            double p = b0 * u;
            const double f1 = s[0] + p;
            s[0] = p - a1 * f1;
            p = b0 * f1;
            const double f2 = s[1] + p;
            s[1] = p - a1 * f2;
            p = b0 * f2;
            const double f3 = s[2] + p;
            s[2] = p - a1 * f3;
            s[3] = b0 * f3 - a1 * v;
            if (kk != k)
                g += slope;
        }
        k = kk;
        return y;
    }
};

TEST(FilterMoog, GainRampsAcrossTheBlockAndResetClearsTheLadder)
{
    const auto x = sine(220.0, 64 * 4);
    auto r = run("MoogFF", {audio(x), control(800.f), control({0.f, 0.f, 4.f, 9.f}), control({0.f, 0.f, 0.f, 1.f})},
                 {.blocks = 4});
    ASSERT_TRUE(r.built);
    Ladder ref;
    ref.run({x[0]}, 800.f, 0.f, false); // the constructor's sample
    for (int b = 0; b < 4; ++b) {
        const std::vector<float> in(x.begin() + b * 64, x.begin() + (b + 1) * 64);
        const float gains[] = {0.f, 0.f, 4.f, 9.f};
        const auto want = ref.run(in, 800.f, gains[b], b == 3);
        for (int i = 0; i < 64; ++i)
            ASSERT_EQ(r.out[0][size_t(b * 64 + i)], want[size_t(i)]) << "block " << b << " sample " << i;
    }
    // Cutoff 0 holds the fourth stage: silence from a cleared state.
    auto zero = run("MoogFF", {audio(x), control(0.f), control(2.f), control(0.f)}, {.blocks = 2});
    EXPECT_EQ(peakOf(zero.out[0], 0, 128), 0.0);
}

// ---------------------------------------------------------------- biquads

TEST(FilterBiquad, ZeroDecibelNullAndEdgeCases)
{
    const auto x = sine(1234.0, 64 * 4);
    for (const char* kind : {"BPeakEQ", "BLowShelf", "BHiShelf"}) {
        for (bool audioRate : {false, true}) {
            const auto p = [&](float v) { return audioRate ? audio(v) : control(v); };
            auto r = run(kind, {audio(x), p(900.f), p(1.f), p(0.f)}, {.blocks = 4});
            ASSERT_TRUE(r.built);
            for (size_t i = 0; i < x.size(); ++i)
                ASSERT_NEAR(r.out[0][i], x[i], 1e-6) << kind << " " << i;
        }
    }
    // Frequency 0: BLowPass silent, BBandPass NaN.
    auto lp = run("BLowPass", {audio(x), control(0.f), control(1.f)}, {.blocks = 2});
    EXPECT_EQ(peakOf(lp.out[0], 0, 128), 0.0);
    auto bp = run("BBandPass", {audio(x), control(0.f), control(1.f)}, {.blocks = 2});
    EXPECT_TRUE(std::isnan(bp.out[0][100]));
    // BAllPass with rq 0 outputs its input.
    auto ap = run("BAllPass", {audio(x), control(1000.f), control(0.f)}, {.blocks = 4});
    for (size_t i = 0; i < x.size(); ++i)
        ASSERT_NEAR(ap.out[0][i], x[i], 1e-6);
}

TEST(FilterBiquad, LowPassImpulseResponseMatchesTheFormulas)
{
    const float f = 2500.f, rq = 0.7f;
    double s, c;
    const double w0 = (f * kTwoPi) * (1.0 / kRate);
    s = std::sin(w0);
    c = std::cos(w0);
    const double alpha = s * 0.5 * rq, n = 1.0 / (1.0 + alpha);
    const double a0 = (1.0 - c) * 0.5 * n, a1 = (1.0 - c) * n, a2 = a0, b1 = 2.0 * c * n, b2 = (1.0 - alpha) * -n;
    const auto x = impulse(64 * 3, 1);
    for (auto rate : {calc_ScalarRate, calc_BufRate, calc_FullRate}) {
        const In fin{rate, {f}}, qin{rate, {rq}};
        auto r = run("BLowPass", {audio(x), fin, qin}, {.blocks = 3});
        ASSERT_TRUE(r.built);
        double w1 = 0.0, w2 = 0.0;
        for (size_t i = 0; i < x.size(); ++i) {
            const double w = x[i] + b1 * w1 + b2 * w2;
            const double y = a0 * w + a1 * w1 + a2 * w2;
            w2 = w1;
            w1 = w;
            ASSERT_NEAR(r.out[0][i], y, 1e-7) << "rate " << rate << " sample " << i;
        }
    }
}

// ---------------------------------------------------------------- aliasing

TEST(FilterFamily, OutputSharingTheInputBufferGivesTheSameResult)
{
    struct Row {
        const char* name;
        std::vector<In> params;
    };
    const std::vector<Row> rows = {
        {"Ramp", {control(0.001f)}}, {"Lag", {control(0.01f)}}, {"Lag2", {control(0.01f)}},
        {"Lag3", {control(0.01f)}}, {"LagUD", {control(0.01f), control(0.02f)}},
        {"Lag3UD", {control(0.01f), control(0.02f)}}, {"OnePole", {control(0.5f)}}, {"OneZero", {control(0.5f)}},
        {"TwoPole", {control(800.f), control(0.9f)}}, {"TwoZero", {control(800.f), control(0.9f)}},
        {"APF", {control(800.f), control(0.9f)}}, {"Decay", {control(0.01f)}},
        {"Decay2", {control(0.001f), control(0.01f)}}, {"Flip", {}}, {"Delay1", {scalar(0.f)}},
        {"Delay2", {scalar(0.f), scalar(0.f)}}, {"Integrator", {control(0.9f)}}, {"LeakDC", {control(0.99f)}},
        {"LPZ1", {}}, {"HPZ1", {}}, {"LPZ2", {}}, {"HPZ2", {}}, {"BPZ2", {}}, {"BRZ2", {}}, {"Slope", {}},
        {"Slew", {control(100.f), control(100.f)}}, {"LPF", {control(800.f)}}, {"HPF", {control(800.f)}},
        {"BPF", {control(800.f), control(1.f)}}, {"BRF", {control(800.f), control(1.f)}},
        {"RLPF", {control(800.f), control(0.3f)}}, {"RHPF", {control(800.f), control(0.3f)}},
        {"MidEQ", {control(800.f), control(1.f), control(6.f)}}, {"Resonz", {control(800.f), control(0.3f)}},
        {"Ringz", {control(800.f), control(0.01f)}}, {"Formlet", {control(800.f), control(0.001f), control(0.01f)}},
        {"FOS", {control(0.5f), control(0.2f), control(0.3f)}},
        {"SOS", {control(0.5f), control(0.2f), control(0.1f), control(0.3f), control(-0.2f)}},
        {"Compander", {audio(0.5f), control(0.3f), control(1.f), control(0.5f), control(0.01f), control(0.1f)}},
        {"Limiter", {control(0.3f), scalar(0.001f)}}, {"Normalizer", {control(0.3f), scalar(0.001f)}},
        {"Amplitude", {control(0.01f), control(0.1f)}}, {"FreqShift", {control(100.f), control(0.f)}},
        {"MoogFF", {control(800.f), control(2.f), control(0.f)}},
        {"BLowPass", {control(800.f), control(1.f)}}, {"BHiShelf", {control(800.f), control(1.f), control(3.f)}},
        {"BPeakEQ", {audio(800.f), audio(1.f), audio(3.f)}},
    };
    const auto x = sine(660.0, 64 * 4, 0.8);
    for (const auto& row : rows) {
        std::vector<In> inputs = {audio(x)};
        inputs.insert(inputs.end(), row.params.begin(), row.params.end());
        auto plain = run(row.name, inputs, {.blocks = 4});
        auto shared = run(row.name, inputs, {.blocks = 4, .aliasOutput = true});
        ASSERT_TRUE(plain.built) << row.name;
        ASSERT_EQ(plain.out[0].size(), shared.out[0].size());
        for (size_t i = 0; i < plain.out[0].size(); ++i)
            ASSERT_EQ(plain.out[0][i], shared.out[0][i]) << row.name << " sample " << i;
    }
}

// A control-rate signal or a synth control wired to an audio-rate unit's
// signal input plays as K2A.ar of it would: Lag.ar of a control at 4 gives 4,
// a filter over a control-rate modulator follows it, and a control-rate
// instance still reads one value a block.
TEST(FilterFamily, AudioRateUnitsReadAControlRateSignalAsItsK2A)
{
    using namespace qxgf;
    World* world = harnessWorld();
    const auto played = [&](const char* kind, bool viaK2A, std::vector<float> rest) {
        Def d("k2a-form");
        d.control(4.f);
        Input sig = U(d.unit("Control", kControl, {}, {kControl}, 0));
        if (std::string(kind) == "LPF")
            sig = U(d.unit("SinOsc", kControl, {d.k(50.f), d.k(0.f)}, {kControl}));
        if (viaK2A)
            sig = U(d.unit("K2A", kAudio, {sig}, {kAudio}));
        std::vector<Input> inputs = {sig};
        for (float v : rest)
            inputs.push_back(d.k(v));
        const int u = d.unit(kind, kAudio, inputs, {kAudio});
        d.unit("Out", kAudio, {d.k(4.f), U(u)}, {});
        auto p = synth_kit::play(world, d, 16, 4, 1);
        return p.read ? p.buses[0] : std::vector<float>{};
    };
    const auto lag = played("Lag", false, {0.01f});
    ASSERT_FALSE(lag.empty());
    for (float v : lag)
        ASSERT_EQ(v, 4.f);
    const auto lpf = played("LPF", false, {1000.f});
    EXPECT_GT(peakOf(lpf, 0, lpf.size()), 0.1);
    EXPECT_EQ(lpf, played("LPF", true, {1000.f}));
    auto k = run("LPF", {control(0.5f), control(1000.f)}, {.blocks = 2, .rate = calc_BufRate});
    EXPECT_FALSE(k.done);
    auto v = run("VarLag", {control(0.5f), control(0.f), scalar(0.f)}, {.blocks = 2});
    EXPECT_FALSE(v.done);
    EXPECT_EQ(v.out[0].back(), 0.5f);
}

// A block whose coefficients hold runs the smoothers' stages, the leak and
// the second-order filters' recursion unrolled (the resonant kinds weigh
// each group's four inputs and the state before it at once), and a smoother's stage in
// closed form while its input holds: every sample stays within 1e-6 of
// today's sample-by-sample recursion (relative to the sample where it is
// above 1), which the same kinds still run at a block of one and which is
// the reference here, fed what the unit was fed. The signal in every form:
// a constant, a control that holds and one that moves (as K2A fills it),
// and audio that holds long enough to settle, steps, oscillates and jumps
// about; at a block of 64 and at one that leaves a tail.
TEST(FilterRecursions, EverySampleStaysWithinAMillionthOfTheSampleBySampleRecursion)
{
    struct Kind {
        const char* name;
        std::vector<In> params;
    };
    const Kind kinds[] = {
        {"Lag", {scalar(0.01f)}},           {"Lag", {scalar(0.f)}},        {"Lag", {control(0.05f)}},
        {"Lag2", {scalar(0.02f)}},          {"Lag2", {control(0.003f)}},   {"Lag3", {scalar(0.005f)}},
        {"LPF", {control(1000.f)}},         {"LPF", {control(30.f)}},      {"HPF", {control(300.f)}},
        {"RLPF", {control(800.f), control(0.3f)}}, {"RHPF", {control(2000.f), control(0.5f)}},
        {"BPF", {control(1000.f), control(0.5f)}},  {"BRF", {control(1000.f), control(1.f)}},
        {"MidEQ", {control(1000.f), control(1.f), control(6.f)}},
        {"BLowPass", {control(1000.f), control(1.f)}},  {"BLowPass", {scalar(500.f), scalar(0.7f)}},
        {"BBandPass", {control(2000.f), control(0.5f)}}, {"BPeakEQ", {control(1000.f), control(1.f), control(6.f)}},
        {"BLowShelf", {control(300.f), control(1.f), control(-6.f)}},
        {"OnePole", {control(0.9f)}},  {"OnePole", {control(-0.5f)}},  {"Integrator", {scalar(0.99f)}},
        {"Integrator", {control(0.5f)}}, {"Decay", {control(0.01f)}}, {"Decay2", {control(0.001f), control(0.05f)}},
        {"LeakDC", {scalar(0.995f)}}, {"LeakDC", {control(0.9f)}}, {"TwoPole", {control(1000.f), control(0.95f)}},
        {"TwoPole", {control(60.f), control(0.999f)}},
    };
    constexpr int kSamples = 64 * 60;
    const auto [noise, steps, big] = recursionSignals(kSamples, 99u);
    std::vector<float> moving;
    for (int b = 0; b < 60; ++b)
        moving.push_back(b % 7 < 4 ? 0.5f : -1.5f + 0.1f * float(b));
    const struct {
        const char* name;
        In signal;
    } forms[] = {
        {"a constant", scalar(0.7f)},       {"a control that holds", control(-0.3f)},
        {"a control that moves", control(moving)}, {"audio that holds", audio(0.4f)},
        {"audio in steps", audio(steps)},   {"audio noise", audio(noise)},
        {"audio far above 1", audio(big)},  {"a sine", audio(sine(440.0, kSamples))},
    };
    for (const Kind& kind : kinds) {
        for (const auto& form : forms) {
            for (int block : {64, 60}) {
                SCOPED_TRACE(std::string(kind.name) + " over " + form.name + ", block " + std::to_string(block));
                std::vector<In> inputs = {form.signal};
                inputs.insert(inputs.end(), kind.params.begin(), kind.params.end());
                UnitRig rig(kind.name, inputs, {.blockSize = block});
                ASSERT_TRUE(rig.built());
                std::vector<float> fed, got;
                const int blocks = kSamples / block;
                for (int b = 0; b < blocks; ++b) {
                    rig.step();
                    fed.insert(fed.end(), rig.unit()->mInBuf[0], rig.unit()->mInBuf[0] + block);
                    got.insert(got.end(), rig.out(0), rig.out(0) + block);
                }
                // The reference: the kind at a block of one, fed the same samples.
                std::vector<In> one = {audio(fed)};
                for (const In& p : kind.params)
                    one.push_back(p.rate == calc_ScalarRate ? p : control(p.values.front()));
                auto ref = run(kind.name, one, {.blockSize = 1, .blocks = int(fed.size())});
                ASSERT_TRUE(ref.built);
                ASSERT_EQ(ref.out[0].size(), got.size());
                for (size_t i = 0; i < got.size(); ++i) {
                    const double want = ref.out[0][i];
                    ASSERT_NEAR(got[i], want, 1e-6 * std::max(1.0, std::fabs(want))) << "sample " << i;
                }
            }
        }
    }
}

// A block whose coefficients move (a cutoff, a lag time or a coefficient
// that changes every block and ramps within it, or an audio-rate parameter)
// runs the grouped recursion too: every sample stays within 1e-6 of its
// sample-by-sample twin (relative where the sample is above 1), fed the
// same, at a block of 64 and at ones that leave tails of every group, over
// noise, a sine, steps, audio far above 1 and an input that holds for blocks at a time,
// with parameters that creep, sweep and jump.
// The resonators' blocks whose coefficients hold are held to their twin
// here as well.
TEST(FilterRecursions, MovingCoefficientsStayWithinAMillionthOfTheSampleBySampleTwin)
{
    constexpr int kBlocks = 48;
    const auto perBlock = [](double inLow, double inHigh, double inRate) {
        std::vector<float> v;
        for (int b = 0; b < kBlocks; ++b) {
            const double sweep = 0.5 + 0.5 * std::sin(inRate * b);
            // Creeping for a while, then a jump every eleventh block.
            const double at = b % 11 == 10 ? 1.0 - sweep : sweep;
            v.push_back(float(inLow + (inHigh - inLow) * at));
        }
        return v;
    };
    const auto perSample = [](double inLow, double inHigh, double inFreq) {
        std::vector<float> v;
        for (int i = 0; i < 64 * kBlocks; ++i)
            v.push_back(float(inLow + (inHigh - inLow) * (0.5 + 0.5 * std::sin(kTwoPi * inFreq * i / kRate))));
        return v;
    };
    const In cutoff = control(perBlock(80.0, 6000.0, 0.21)), rq = control(perBlock(0.05, 1.5, 0.13));
    const In bw = control(perBlock(0.1, 2.0, 0.17)), db = control(perBlock(-12.0, 12.0, 0.11));
    const In cutoffA = audio(perSample(100.0, 5000.0, 7.0)), rqA = audio(perSample(0.2, 1.2, 3.0));
    struct Kind {
        const char* name;
        std::vector<In> params;
    };
    const Kind kinds[] = {
        {"LPF", {cutoff}},
        {"HPF", {cutoff}},
        {"RLPF", {cutoff, rq}},
        {"RHPF", {cutoff, rq}},
        {"BPF", {cutoff, bw}},
        {"BRF", {cutoff, bw}},
        {"MidEQ", {cutoff, bw, db}},
        {"BLowPass", {cutoff, rq}},
        {"BHiPass", {cutoff, rq}},
        {"BAllPass", {cutoff, rq}},
        {"BBandPass", {cutoff, bw}},
        {"BBandStop", {cutoff, bw}},
        {"BPeakEQ", {cutoff, rq, db}},
        {"BLowShelf", {cutoff, control(1.f), db}},
        {"BHiShelf", {cutoff, control(0.7f), db}},
        {"BLowPass", {cutoffA, rqA}},
        {"BPeakEQ", {cutoffA, rqA, audio(6.f)}},
        {"BHiShelf", {cutoffA, audio(1.f), audio(-6.f)}},
        {"Ringz", {cutoff, control(perBlock(0.01, 0.5, 0.19))}},
        {"Ringz", {control(440.f), control(0.2f)}},
        {"Resonz", {cutoff, rq}},
        {"Resonz", {control(2000.f), control(0.1f)}},
        {"Lag", {control(perBlock(0.0, 0.2, 0.23))}},
        {"Lag2", {control(perBlock(0.001, 0.05, 0.29))}},
        {"Lag3", {control(perBlock(0.0005, 0.1, 0.31))}},
        {"OnePole", {control(perBlock(-0.95, 0.99, 0.27))}},
        {"OnePole", {audio(perSample(-0.9, 0.999, 5.0))}},
        {"Integrator", {control(perBlock(0.5, 0.999, 0.33))}},
        {"Decay", {control(perBlock(0.001, 0.3, 0.37))}},
    };
    constexpr int kSamples = 64 * kBlocks;
    const RecursionSignals fed = recursionSignals(kSamples, 5u);
    // An input that holds for three blocks of 64 at a time, as a control's
    // K2A does, from far above 1 to near 0.
    std::vector<float> held(kSamples);
    const float levels[] = {0.7f, -0.25f, 900.f, 0.f, 1e-3f};
    for (int i = 0; i < kSamples; ++i)
        held[size_t(i)] = levels[(i / 192) % 5];
    const std::vector<float> signals[] = {fed.noise, sine(440.0, kSamples), fed.steps, fed.big, held};
    const auto render = [](const char* inKind, const std::vector<In>& inInputs, int inBlock, bool inGrouped) {
        QX_SetFastForms(inGrouped ? kQXFast_All : kQXFast_All & ~kQXFast_GroupedRecursions);
        UnitRig rig(inKind, inInputs, {.blockSize = inBlock});
        std::vector<float> got;
        for (int b = 0; rig.built() && b < kSamples / inBlock; ++b) {
            rig.step();
            got.insert(got.end(), rig.out(0), rig.out(0) + inBlock);
        }
        QX_SetFastForms(kQXFast_All);
        return got;
    };
    for (const Kind& kind : kinds) {
        for (const auto& signal : signals) {
            for (int block : {64, 60, 62}) {
                SCOPED_TRACE(std::string(kind.name) + ", block " + std::to_string(block));
                std::vector<In> inputs = {audio(signal)};
                inputs.insert(inputs.end(), kind.params.begin(), kind.params.end());
                const std::vector<float> grouped = render(kind.name, inputs, block, true);
                const std::vector<float> twin = render(kind.name, inputs, block, false);
                ASSERT_FALSE(twin.empty());
                ASSERT_EQ(grouped.size(), twin.size());
                for (size_t i = 0; i < twin.size(); ++i)
                    ASSERT_NEAR(grouped[i], twin[i], 1e-6 * std::max(1.0, std::fabs(double(twin[i])))) << "sample " << i;
            }
        }
    }
}

// The one-pole's four-groups-at-a-time AVX2 forms give the samples of its
// four-steps-at-a-time forms bit for bit: with a coefficient that holds, and
// with one that ramps, for each way its gain follows its coefficient, from
// floats and from doubles, in place, at a block's start (where the first
// coefficient is taken as it is, an infinite slope too) and within one,
// over lengths that leave a tail.
TEST(FilterRecursions, TheWideOnePolesGiveTheSamplesOfTheNarrowOnes)
{
#if QX_HAVE_AVX2_FORMS
    if (!qx_cpu_has_avx2())
        GTEST_SKIP() << "no AVX2 on this processor";
    using namespace filter_ugens;
    const RecursionSignals fed = recursionSignals(200, 17u);
    const auto check = [&](auto gain, double inB0, double inSlope, int inFrom, int inCount) {
        constexpr PoleGain G = decltype(gain)::value;
        SCOPED_TRACE(testing::Message() << "gain " << int(G) << " b0 " << inB0 << " slope " << inSlope << " from "
                                        << inFrom << " count " << inCount);
        const OnePoleRamp<G> ramp(inB0, inSlope, inFrom);
        std::vector<float> narrow(static_cast<size_t>(inCount)), wide(static_cast<size_t>(inCount));
        const double yn = onePoleVaryingRun(fed.noise.data(), inCount, ramp, 0.3,
                                            [&](int i, double v) { narrow[size_t(i)] = float(v); });
        int done = 0;
        double yw = onePoleRampPassesAvx2<G>(fed.noise.data(), wide.data(), inCount, ramp, 0.3, done);
        OnePoleRamp<G> rest = ramp;
        rest.from += done;
        yw = onePoleVaryingRun(fed.noise.data() + done, inCount - done, rest, yw,
                               [&](int i, double v) { wide[size_t(done + i)] = float(v); });
        EXPECT_EQ(std::bit_cast<uint64>(yw), std::bit_cast<uint64>(yn));
        for (int i = 0; i < inCount; ++i)
            ASSERT_EQ(std::bit_cast<uint32>(wide[size_t(i)]), std::bit_cast<uint32>(narrow[size_t(i)])) << i;
        // From doubles, in place.
        std::vector<double> d(fed.big.begin(), fed.big.begin() + inCount), e = d;
        int done2 = 0;
        double yd = onePoleRampPassesAvx2<G>(d.data(), d.data(), inCount, ramp, -1.0, done2);
        OnePoleRamp<G> rest2 = ramp;
        rest2.from += done2;
        yd = onePoleVaryingRun(d.data() + done2, inCount - done2, rest2, yd,
                               [&](int i, double v) { d[size_t(done2 + i)] = v; });
        const double ye = onePoleVaryingRun(e.data(), inCount, ramp, -1.0, [&](int i, double v) { e[size_t(i)] = v; });
        EXPECT_EQ(std::bit_cast<uint64>(yd), std::bit_cast<uint64>(ye));
        for (int i = 0; i < inCount; ++i)
            ASSERT_EQ(std::bit_cast<uint64>(d[size_t(i)]), std::bit_cast<uint64>(e[size_t(i)])) << i;
    };
    // The one-pole whose coefficient holds, the same way.
    for (int count : {64, 60, 17, 16, 5}) {
        for (const auto& [a, b] : {std::pair{0.01, 0.99}, std::pair{1.0, -0.5}, std::pair{1.0, 1.0}}) {
            SCOPED_TRACE(testing::Message() << "held a " << a << " b " << b << " count " << count);
            std::vector<float> narrow(static_cast<size_t>(count)), wide(static_cast<size_t>(count));
            const double yn = onePoleFrom(fed.noise.data(), 0, count, a, b, 0.3,
                                          [&](int i, double v) { narrow[size_t(i)] = float(v); });
            double yw = 0.3;
            const auto put = [&](int i, double v) { wide[size_t(i)] = float(v); };
            const int done = onePolePassesAvx2(fed.noise.data(), count, a, b, yw, put);
            yw = onePoleFrom(fed.noise.data(), done, count, a, b, yw, put);
            EXPECT_EQ(std::bit_cast<uint64>(yw), std::bit_cast<uint64>(yn));
            for (int i = 0; i < count; ++i)
                ASSERT_EQ(std::bit_cast<uint32>(wide[size_t(i)]), std::bit_cast<uint32>(narrow[size_t(i)])) << i;
        }
    }
    const double inf = std::numeric_limits<double>::infinity();
    for (int count : {64, 60, 17, 16, 5}) {
        for (int from : {0, 64}) {
            check(std::integral_constant<PoleGain, PoleGain::OneMinusB>{}, 0.99, 1e-5, from, count);
            check(std::integral_constant<PoleGain, PoleGain::One>{}, 0.5, -0.004, from, count);
            check(std::integral_constant<PoleGain, PoleGain::OneMinusAbsB>{}, -0.9, 0.02, from, count);
            check(std::integral_constant<PoleGain, PoleGain::OneMinusB>{}, 0.7, inf, from, count);
        }
    }
#else
    GTEST_SKIP() << "no AVX2 forms in this build";
#endif
}

#if QX_HAVE_AVX2_FORMS
// Shapes of the second-order recursion as the filter kinds write them, over
// any value type: a gain on the input, poles taken negated, an output that
// reads the input.
struct GainedShape {
    static constexpr int kCoefs = 3;
    template <class T>
    static filter_ugens::TwoPolesOf<T> poles(const T (&c)[3])
    {
        return {c[0], c[1], c[2]};
    }
    template <class X, class T>
    static T output(const X&, const T (&c)[3], const T& y0, const T& y1, const T& y2)
    {
        return c[0] * (y0 + 2.0 * y1 + y2);
    }
};
struct NegatedShape {
    static constexpr int kCoefs = 3;
    template <class T>
    static filter_ugens::TwoPolesOf<T> poles(const T (&c)[3])
    {
        return {1.0, -c[1], -c[2]};
    }
    template <class X, class T>
    static T output(const X& x, const T (&c)[3], const T& y0, const T& y1, const T& y2)
    {
        return x + c[0] * (y0 - y2) + c[1] * y1;
    }
};
#endif

// The moving two-pole recursion four groups of three at a time (AVX2) gives
// the samples of the narrow form, and leaves the same states, bit for bit:
// for every number of groups up to six passes and every tail of singles, in
// place and not, for shapes with a gain, negated poles and an output that
// reads the input, over noise, audio far above 1, huge inputs, inputs and
// states deep in the denormals, and coefficients that creep or leap.
TEST(FilterRecursions, TheWideTwoPoleGroupsGiveTheSamplesOfTheNarrowOnes)
{
#if QX_HAVE_AVX2_FORMS
    if (!qx_cpu_has_avx2())
        GTEST_SKIP() << "no AVX2 on this processor";
    using namespace filter_ugens;
    constexpr int kMax = 3 * 24 + 2;
    const RecursionSignals fed = recursionSignals(kMax, 23u);
    std::vector<float> huge(kMax), tiny(kMax);
    for (int i = 0; i < kMax; ++i) {
        huge[size_t(i)] = fed.noise[size_t(i)] * 3e37f;
        tiny[size_t(i)] = i % 5 == 0 ? 1e-41f * fed.noise[size_t(i)] : 0.f;
    }
    const struct {
        const char* name;
        const std::vector<float>& x;
        double w1, w2;
    } inputs[] = {
        {"noise", fed.noise, 0.3, -0.2},
        {"audio far above 1", fed.big, 400.0, 390.0},
        {"huge", huge, 1e30, -1e30},
        {"denormal", tiny, 3e-310, -1e-309},
    };
    const struct {
        const char* name;
        double from[3], slope[3];
    } ramps[] = {
        {"creeping", {0.01, 1.8, -0.81}, {1e-5, -2e-4, 1.5e-4}},
        {"leaping", {0.5, -1.2, -0.5}, {0.07, 0.09, 0.02}},
        {"held", {1.0, 0.5, 0.25}, {0.0, 0.0, 0.0}},
    };
    const auto check = [&](auto inShape, const char* inShapeName) {
        using Shape = decltype(inShape);
        for (const auto& input : inputs) {
            for (const auto& ramp : ramps) {
                for (int groups = 0; groups <= 24; ++groups) {
                    for (int singles = 0; singles <= 2; ++singles) {
                        SCOPED_TRACE(testing::Message() << inShapeName << " over " << input.name << ", " << ramp.name
                                                        << ", " << groups << " groups, " << singles << " singles");
                        const int n = 3 * groups + singles;
                        std::vector<float> narrow(size_t(n), 9.f), wide(size_t(n), 9.f);
                        std::vector<float> inPlace(input.x.begin(), input.x.begin() + n);
                        double n1 = input.w1, n2 = input.w2, v1 = input.w1, v2 = input.w2, p1 = input.w1,
                               p2 = input.w2;
                        twoPoleThreesRun<Shape>(input.x.data(), narrow.data(), groups, singles,
                                                LoopRamp<3>{ramp.from, ramp.slope}, n1, n2);
                        twoPoleThreesRunAvx2<Shape>(input.x.data(), wide.data(), groups, singles,
                                                    LoopRamp<3>{ramp.from, ramp.slope}, v1, v2);
                        twoPoleThreesRunAvx2<Shape>(inPlace.data(), inPlace.data(), groups, singles,
                                                    LoopRamp<3>{ramp.from, ramp.slope}, p1, p2);
                        for (double w : {v1, p1})
                            ASSERT_EQ(std::bit_cast<uint64>(w), std::bit_cast<uint64>(n1));
                        for (double w : {v2, p2})
                            ASSERT_EQ(std::bit_cast<uint64>(w), std::bit_cast<uint64>(n2));
                        for (int i = 0; i < n; ++i) {
                            ASSERT_EQ(std::bit_cast<uint32>(wide[size_t(i)]), std::bit_cast<uint32>(narrow[size_t(i)]))
                                << "sample " << i;
                            ASSERT_EQ(std::bit_cast<uint32>(inPlace[size_t(i)]),
                                      std::bit_cast<uint32>(narrow[size_t(i)]))
                                << "sample " << i << " in place";
                        }
                    }
                }
            }
        }
    };
    check(GainedShape{}, "a gain");
    check(NegatedShape{}, "negated poles");
#else
    GTEST_SKIP() << "no AVX2 forms in this build";
#endif
}

// Every block form of the second-order filters the processor runs gives the
// plain form's samples bit for bit: blocks whose coefficients hold (the
// unrolled recursion, four lanes at a time where there is AVX2) and blocks
// whose frequency moves (the ramped form), at a block of 64 and at one that
// leaves a tail, over noise, a sine and audio far above 1.
TEST(FilterFamily, EveryResonantBlockFormGivesThePlainFormsSamples)
{
    struct Kind {
        const char* name;
        std::vector<In> params;
    };
    std::vector<float> moving;
    for (int b = 0; b < 24; ++b)
        moving.push_back(b % 5 < 3 ? 1000.f : 200.f + 150.f * float(b));
    const Kind kinds[] = {
        {"LPF", {control(1000.f)}},  {"LPF", {control(moving)}},  {"HPF", {control(300.f)}},
        {"HPF", {control(moving)}},  {"BPF", {control(1000.f), control(0.5f)}},
        {"BRF", {control(moving), control(1.f)}},  {"RLPF", {control(800.f), control(0.3f)}},
        {"RLPF", {control(moving), control(0.1f)}},  {"RHPF", {control(2000.f), control(0.5f)}},
        {"MidEQ", {control(moving), control(1.f), control(6.f)}},
    };
    constexpr int kSamples = 64 * 24;
    uint32 seed = 7u;
    std::vector<float> noise(kSamples), big(kSamples);
    for (int i = 0; i < kSamples; ++i) {
        seed = seed * 1664525u + 1013904223u;
        noise[size_t(i)] = float(seed >> 8) / 8388608.f - 1.f;
        big[size_t(i)] = 440.f + 220.f * float(std::sin(kTwoPi * 3.0 * i / kRate));
    }
    const std::vector<float> signals[] = {noise, big, sine(440.0, kSamples)};
    for (const Kind& kind : kinds) {
        const auto forms = filter_ugens::resonantForms(kind.name);
        ASSERT_FALSE(forms.empty()) << kind.name;
#if defined(__x86_64__)
        if (__builtin_cpu_supports("avx2")) {
            EXPECT_EQ(forms.size(), 2u) << kind.name;
        }
#endif
        for (const auto& form : forms) {
            for (const auto& signal : signals) {
                for (int block : {64, 60}) {
                    SCOPED_TRACE(std::string(kind.name) + ", " + form.name + ", block " + std::to_string(block));
                    std::vector<In> inputs = {audio(signal)};
                    inputs.insert(inputs.end(), kind.params.begin(), kind.params.end());
                    UnitRig plain(kind.name, inputs, {.blockSize = block});
                    UnitRig wide(kind.name, inputs, {.blockSize = block});
                    ASSERT_TRUE(plain.built() && wide.built());
                    plain.unit()->mCalcFunc = forms[0].calc;
                    wide.unit()->mCalcFunc = form.calc;
                    for (int b = 0; b < kSamples / block; ++b) {
                        plain.step();
                        wide.step();
                        for (int i = 0; i < block; ++i)
                            ASSERT_EQ(std::bit_cast<uint32>(wide.out(0)[i]), std::bit_cast<uint32>(plain.out(0)[i]))
                                << "block " << b << " sample " << i;
                    }
                }
            }
        }
    }
}

TEST(FilterFamily, TooFewInputsLeaveTheUnitSilentAndDone)
{
    for (const char* kind : {"LPF", "BPeakEQ", "Compander", "SOS", "FreqShift", "MoogFF", "Median", "VarLag"}) {
        auto r = run(kind, {audio(1.f)}, {.blocks = 1});
        ASSERT_TRUE(r.built) << kind;
        EXPECT_TRUE(r.done) << kind;
        EXPECT_EQ(peakOf(r.out[0], 0, r.out[0].size()), 0.0) << kind;
    }
}

} // namespace

} // namespace filter_test
