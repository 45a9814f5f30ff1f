// LF family: oscillators, lines, rate converters and range units run as
// single units in a real world.

#include "synth/server/QX_GraphDef.h"
#include "QX_InterfaceTable.h"
#include "synth/server/QX_NodeTree.h"
#include "QX_Unit.h"
#include "QX_World.h"
#include "synth/server/QX_WorldImpl.h"

#include "SynthTestKit.h"
#include "UnitHarness.h"
#include "SynthDoneRecorder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

namespace osc_low_frequency_test {

using namespace unit_harness;

namespace {

// Records done actions instead of applying them to the harness synth. The
// harness world is made first: building a world rewrites the interface table
// and would drop the hook.
std::vector<int> onesAt(const std::vector<float>& inSamples, size_t inCount)
{
    std::vector<int> at;
    for (size_t i = 0; i < inCount && i < inSamples.size(); ++i) {
        if (inSamples[i] != 0.f) {
            EXPECT_EQ(inSamples[i], 1.f) << "sample " << i;
            at.push_back(static_cast<int>(i));
        }
    }
    return at;
}

constexpr double kRate = 48000.0;

// ---------------------------------------------------------------- range units

struct FoldCase {
    float x, lo, hi, wrapped, folded;
};

TEST(LFRange, WrapAndFoldTable)
{
    const std::vector<FoldCase> cases = {
        {0.25f, 0.f, 1.f, 0.25f, 0.25f},  // inside
        {5.5f, 0.f, 1.f, 0.5f, 0.5f},     // several ranges above
        {1.25f, 0.f, 1.f, 0.25f, 0.75f},  // one step above
        {-0.25f, 0.f, 1.f, 0.75f, 0.25f}, // one step below
        {3.75f, 0.f, 1.f, 0.75f, 0.25f},  // fold through the floor rule
        {-3.5f, -1.f, 1.f, 0.5f, 0.5f},   // far below a symmetric range
        {1.f, 0.f, 1.f, 0.f, 1.f},        // hi itself: wrap excludes, fold includes
        {7.f, 2.f, 2.f, 2.f, 2.f},        // empty range gives lo
        {-7.f, 2.f, 2.f, 2.f, 2.f},
    };
    for (const auto& c : cases) {
        for (int block : {1, 64}) {
            Options opt{.blockSize = block};
            auto w = run("Wrap", {audio(c.x), scalar(c.lo), scalar(c.hi)}, opt);
            auto f = run("Fold", {audio(c.x), scalar(c.lo), scalar(c.hi)}, opt);
            ASSERT_TRUE(w.built && f.built);
            EXPECT_NEAR(w.first[0], c.wrapped, 1e-6) << "wrap " << c.x << " block " << block;
            EXPECT_NEAR(w.out[0].back(), c.wrapped, 1e-6) << "wrap " << c.x << " block " << block;
            EXPECT_NEAR(f.first[0], c.folded, 1e-6) << "fold " << c.x << " block " << block;
            EXPECT_NEAR(f.out[0].back(), c.folded, 1e-6) << "fold " << c.x << " block " << block;
        }
    }
}

TEST(LFRange, ClipWithReversedBoundsScalarAndVectorForms)
{
    std::vector<float> x;
    for (int i = 0; i < 64; ++i)
        x.push_back(-2.f + 4.f * i / 63.f);
    // Plain forms order the bounds, in every rate combination.
    for (auto lo : {scalar(1.f), control(1.f), audio(1.f)}) {
        for (auto hi : {scalar(-1.f), control(-1.f), audio(-1.f)}) {
            auto r = run("Clip", {audio(x), lo, hi}, {.blockSize = 10, .blocks = 2});
            ASSERT_TRUE(r.built);
            for (size_t i = 0; i < r.out[0].size(); ++i) {
                const float want = x[i] < -1.f ? -1.f : (x[i] > 1.f ? 1.f : x[i]);
                ASSERT_EQ(r.out[0][i], want) << "sample " << i;
            }
        }
    }
    // Vector forms compute max(min(x, hi), lo): lo wins.
    for (auto lo : {scalar(1.f), control(1.f), audio(1.f)}) {
        for (auto hi : {scalar(-1.f), control(-1.f), audio(-1.f)}) {
            auto r = run("Clip", {audio(x), lo, hi}, {.blockSize = 64});
            ASSERT_TRUE(r.built);
            for (float v : r.out[0])
                ASSERT_EQ(v, 1.f);
        }
    }
}

TEST(LFRange, ClipRampsAChangedControlBoundOverTheBlock)
{
    // hi moves from 0 to 1: the clip level rises by 1/64 per sample, then holds.
    for (int block : {32, 64, 10}) {
        auto r = run("Clip", {audio(5.f), scalar(-5.f), control({0.f, 1.f, 1.f})}, {.blockSize = block, .blocks = 3});
        ASSERT_TRUE(r.built);
        for (int i = 0; i < block; ++i)
            ASSERT_EQ(r.out[0][i], 0.f);
        for (int i = 0; i < block; ++i)
            ASSERT_NEAR(r.out[0][block + i], static_cast<float>(i) / block, 1e-6) << block;
        for (int i = 0; i < block; ++i)
            ASSERT_EQ(r.out[0][2 * block + i], 1.f);
    }
}

TEST(LFRange, MappingAndTests)
{
    auto md = run("ModDif", {audio(0.1f), scalar(0.9f), scalar(1.f)});
    EXPECT_NEAR(md.out[0][0], 0.2f, 1e-6);
    auto md0 = run("ModDif", {audio(0.1f), scalar(0.9f), scalar(0.f)});
    EXPECT_EQ(md0.out[0][0], 0.f); // zero modulus stays finite

    auto ir = run("InRange", {audio({-0.1f, 0.f, 0.5f, 1.f, 1.1f}), scalar(0.f), scalar(1.f)});
    EXPECT_EQ(std::vector<float>(ir.out[0].begin(), ir.out[0].begin() + 5), (std::vector<float>{0, 1, 1, 1, 0}));

    auto rect = run("InRect", {audio({0.f, 2.f, 0.5f}), audio({0.f, 0.5f, 3.f}), scalar(0.f), scalar(0.f),
                               scalar(1.f), scalar(1.f)});
    EXPECT_EQ(std::vector<float>(rect.out[0].begin(), rect.out[0].begin() + 3), (std::vector<float>{1, 0, 0}));

    for (float root : {100.f, 1000.f, 3000.f}) {
        auto a = run("AmpCompA", {audio(root), scalar(root), scalar(0.32f), scalar(1.f)});
        EXPECT_NEAR(a.out[0][0], 1.f, 1e-5) << root;
    }

    // LinExp maps the ends of the source range onto the ends of the destination.
    for (int block : {64, 10}) {
        auto le = run("LinExp", {audio({0.f, 1.f, 0.5f}), scalar(0.f), scalar(1.f), scalar(20.f), scalar(20000.f)},
                      {.blockSize = block});
        EXPECT_NEAR(le.out[0][0], 20.f, 1e-3);
        EXPECT_NEAR(le.out[0][1], 20000.f, 1e-1);
        EXPECT_NEAR(le.out[0][2], std::sqrt(20.f * 20000.f), 1e-2);
    }

    // AmpComp keeps the sign of a negative frequency.
    auto ac = run("AmpComp", {audio({-400.f, 400.f}), scalar(100.f), scalar(0.5f)});
    EXPECT_NEAR(ac.out[0][0], -0.5f, 1e-6);
    EXPECT_NEAR(ac.out[0][1], 0.5f, 1e-6);
}

TEST(LFRange, UnwrapRemovesJumps)
{
    auto r = run("Unwrap", {audio({0.8f, 0.9f, -0.9f, -0.8f, 0.9f}), scalar(-1.f), scalar(1.f)});
    ASSERT_TRUE(r.built);
    const std::vector<float> want = {0.8f, 0.9f, 1.1f, 1.2f, 0.9f};
    for (size_t i = 0; i < want.size(); ++i)
        EXPECT_NEAR(r.out[0][i], want[i], 1e-6) << i;
}

// ---------------------------------------------------------------- oscillators

struct ImpulseCase {
    const char* name;
    float freq;
    float offset;
    std::vector<int> at; // impulses among the first 12 samples
};

TEST(LFOsc, ImpulseOffsetsAndDirections)
{
    const std::vector<ImpulseCase> cases = {
        {"every fourth", 12000.f, 0.f, {0, 4, 8}},
        {"half-cycle offset", 12000.f, 0.5f, {2, 6, 10}},
        {"negative increment", -12000.f, 0.f, {0, 4, 8}},
        {"negative with offset", -12000.f, 0.5f, {2, 6, 10}},
        {"offset wraps", 12000.f, 1.5f, {2, 6, 10}},
        {"still, no offset", 0.f, 0.f, {0}},
        {"still, with offset", 0.f, 0.25f, {}},
        {"several cycles a sample", 120000.f, 0.f, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}},
    };
    for (const auto& c : cases) {
        for (int freqRate : {calc_ScalarRate, calc_BufRate, calc_FullRate}) {
            for (int offRate : {calc_ScalarRate, calc_BufRate, calc_FullRate}) {
                auto r = run("Impulse", {In{freqRate, {c.freq}}, In{offRate, {c.offset}}});
                ASSERT_TRUE(r.built);
                EXPECT_EQ(onesAt(r.out[0], 12), c.at) << c.name << " rates " << freqRate << "/" << offRate;
                EXPECT_EQ(r.first[0], c.at.empty() || c.at[0] != 0 ? 0.f : 1.f) << c.name;
            }
        }
    }
}

TEST(LFOsc, ImpulseOffsetChangeMovesPhaseWithoutAnImpulse)
{
    // Audio offset jumps by a quarter cycle at sample 5: the schedule shifts
    // by one sample and the jump itself emits nothing.
    std::vector<float> off(64, 0.f);
    for (size_t i = 5; i < off.size(); ++i)
        off[i] = 0.25f;
    auto r = run("Impulse", {audio(12000.f), audio(off)});
    EXPECT_EQ(onesAt(r.out[0], 16), (std::vector<int>{0, 4, 7, 11, 15}));
}

TEST(LFOsc, ShapesAndWraps)
{
    // Width 0 still gives one sample of 1 at every wrap; width 1 one sample of 0.
    auto p0 = run("LFPulse", {scalar(12000.f), scalar(0.f), scalar(0.f)});
    EXPECT_EQ(onesAt(p0.out[0], 12), (std::vector<int>{4, 8}));
    auto p1 = run("LFPulse", {scalar(12000.f), scalar(0.f), scalar(1.f)});
    for (int i = 0; i < 12; ++i)
        EXPECT_EQ(p1.out[0][i], (i == 4 || i == 8) ? 0.f : 1.f) << i;

    // A negative frequency runs the saw down and wraps at -1.
    auto saw = run("LFSaw", {control(-12000.f), scalar(0.f)});
    const std::vector<float> want = {0.f, -0.5f, 1.f, 0.5f, 0.f, -0.5f};
    for (size_t i = 0; i < want.size(); ++i)
        EXPECT_FLOAT_EQ(saw.out[0][i], want[i]) << i;

    auto tri = run("LFTri", {scalar(12000.f), scalar(0.f)});
    const std::vector<float> triWant = {0.f, 1.f, 0.f, -1.f, 0.f, 1.f};
    for (size_t i = 0; i < triWant.size(); ++i)
        EXPECT_FLOAT_EQ(tri.out[0][i], triWant[i]) << i;

    auto par = run("LFPar", {scalar(12000.f), scalar(0.f)});
    const std::vector<float> parWant = {1.f, 0.f, -1.f, 0.f, 1.f};
    for (size_t i = 0; i < parWant.size(); ++i)
        EXPECT_NEAR(par.out[0][i], parWant[i], 1e-6) << i;

    for (float s1 : {100.f, 3000.f}) {
        auto sync = run("SyncSaw", {scalar(s1), audio(777.f)});
        EXPECT_EQ(sync.first[0], 0.f);
    }

    // VarSaw at duty 0.5 is a triangle through -1, 0, 1.
    auto vs = run("VarSaw", {scalar(12000.f), scalar(0.f), scalar(0.5f)});
    const std::vector<float> vsWant = {-1.f, 0.f, 1.f, 0.f, -1.f};
    for (size_t i = 0; i < vsWant.size(); ++i)
        EXPECT_NEAR(vs.out[0][i], vsWant[i], 1e-6) << i;
}

// The server may give an oscillator's output the buffer of its audio-rate
// frequency: each sample's frequency is read before the sample is written.
TEST(LFOsc, OutputSharingTheFrequencyBufferGivesTheSameResult)
{
    struct Row {
        const char* name;
        std::vector<In> params;
    };
    const std::vector<Row> rows = {
        {"LFPulse", {scalar(0.f), scalar(0.3f)}}, {"LFSaw", {scalar(0.f)}}, {"LFPar", {scalar(0.f)}},
        {"LFCub", {scalar(0.f)}}, {"LFTri", {scalar(0.f)}}, {"VarSaw", {scalar(0.f), control(0.3f)}},
        {"Impulse", {scalar(0.f)}}, {"Impulse", {control(0.25f)}},
    };
    std::vector<float> freq(64 * 3);
    for (size_t i = 0; i < freq.size(); ++i)
        freq[i] = 300.f + 20.f * static_cast<float>(i);
    for (const auto& row : rows) {
        std::vector<In> inputs = {audio(freq)};
        inputs.insert(inputs.end(), row.params.begin(), row.params.end());
        auto plain = run(row.name, inputs, {.blocks = 3});
        auto shared = run(row.name, inputs, {.blocks = 3, .aliasOutput = true});
        ASSERT_TRUE(plain.built) << row.name;
        ASSERT_EQ(plain.out[0].size(), shared.out[0].size());
        for (size_t i = 0; i < plain.out[0].size(); ++i)
            ASSERT_EQ(plain.out[0][i], shared.out[0][i]) << row.name << " sample " << i;
    }
}

// LFCub from its rule: the phase (initial phase + 0.5, in half cycles) is
// wrapped into [0, 2) however far it went, z is the phase or 2 minus it, and
// the sample is z^2 (6 - 4z) - 1, so the shape stays in [-1, 1].
TEST(LFOsc, LFCubFollowsItsCubicAtAnyFrequencyAndPhase)
{
    struct Case {
        const char* what;
        In freq;
        float phase;
    };
    std::vector<float> sweep;
    for (int i = 0; i < 64 * 40; ++i)
        sweep.push_back(float(i % 997) * 24.f); // up to just below half the rate
    const std::vector<Case> cases = {
        {"440 Hz", control(440.f), 0.f},
        {"sweep, phase 0.3", audio(sweep), 0.3f},
        {"three times the rate", control(3.f * 48000.f), 0.f},
        {"rate and a quarter, audio", audio(60000.f), 0.25f},
        {"initial phase -440", control(440.f), -440.f},
        {"negative frequency", control(-700.f), 0.f},
        {"changing signs", control(std::vector<float>{300.f, -5000.f, 20.f, -90000.f, 1000.f}), 1.2f},
    };
    const float freqmul = float(2.0 / kRate);
    for (const auto& c : cases) {
        auto r = run("LFCub", {c.freq, scalar(c.phase)}, {.blocks = 40});
        ASSERT_TRUE(r.built) << c.what;
        double p = double(c.phase) + 0.5;
        auto shape = [](double q) {
            q -= 2.0 * std::floor(q * 0.5);
            const double z = q < 1.0 ? q : 2.0 - q;
            return float(z * z * (6.0 - 4.0 * z) - 1.0);
        };
        EXPECT_EQ(r.first[0], shape(p)) << c.what;
        for (size_t i = 0; i < r.out[0].size(); ++i) {
            ASSERT_EQ(r.out[0][i], shape(p)) << c.what << ", sample " << i;
            ASSERT_TRUE(r.out[0][i] >= -1.f && r.out[0][i] <= 1.f) << c.what << ", sample " << i;
            p -= 2.0 * std::floor(p * 0.5);
            const std::vector<float>& f = c.freq.values;
            const size_t at = c.freq.rate == calc_FullRate ? i : i / 64;
            p += double(f[std::min(at, f.size() - 1)] * freqmul);
        }
    }
}

TEST(LFOsc, LFGaussDoneActionWithoutLoopEverySamplePastTheEnd)
{
    DoneRecorder rec;
    // One cycle of 8 samples: x runs -1, -0.75, ... and passes 1 after sample 8.
    const float dur = static_cast<float>(8.0 / kRate);
    auto once = run("LFGauss", {scalar(dur), scalar(0.3f), scalar(0.f), scalar(0.f), scalar(2.f)},
                    {.blockSize = 16});
    EXPECT_EQ(rec.actions.size(), 7u); // samples 9..15
    for (int a : rec.actions)
        EXPECT_EQ(a, 2);
    EXPECT_NEAR(once.out[0][4], 1.f, 1e-6); // the peak at x = 0

    rec.actions.clear();
    auto looped = run("LFGauss", {scalar(dur), scalar(0.3f), scalar(0.f), scalar(1.f), scalar(2.f)},
                      {.blockSize = 32});
    EXPECT_TRUE(rec.actions.empty());
    for (int i = 0; i < 24; ++i)
        EXPECT_NEAR(looped.out[0][i], looped.out[0][i + 8], 1e-5) << i;
}

TEST(LFOsc, VibratoPassesInputDuringDelayAndRestartsOnTrigger)
{
    std::vector<float> sig(128);
    for (size_t i = 0; i < sig.size(); ++i)
        sig[i] = 0.5f + 0.001f * static_cast<float>(i);
    const float delay = static_cast<float>(20.0 / kRate);
    // signal, rate, depth, delay, onset, rateVar, depthVar, iphase, trig
    auto r = run("Vibrato", {audio(sig), scalar(400.f), scalar(0.5f), scalar(delay), scalar(0.f), scalar(0.f),
                             scalar(0.f), scalar(0.f), control({0.f, 1.f})},
                 {.blocks = 2});
    ASSERT_TRUE(r.built);
    // The constructor used one delay sample, so the first block passes 19.
    for (int i = 0; i < 19; ++i)
        EXPECT_EQ(r.out[0][i], sig[i]) << i;
    EXPECT_NE(r.out[0][40], sig[40]);
    // The trigger in block 2 restarts the full delay.
    for (int i = 0; i < 20; ++i)
        EXPECT_EQ(r.out[0][64 + i], sig[64 + i]) << i;
    EXPECT_NE(r.out[0][64 + 40], sig[64 + 40]);
}

// ---------------------------------------------------------------- lines

TEST(LFLine, LineRampsEndsAndFiresOnceInEveryForm)
{
    for (int block : {64, 32, 10}) {
        DoneRecorder rec(block);
        // 100 samples from 1 to 2, spanning several blocks.
        UnitRig rig("Line", {scalar(1.f), scalar(2.f), scalar(static_cast<float>(100.0 / kRate)), scalar(2.9f)},
                    {.blockSize = block});
        ASSERT_TRUE(rig.built());
        EXPECT_EQ(rig.first()[0], 1.f);
        for (int b = 0; b < 300 / block + 1; ++b)
            rig.step();
        const auto& h = rig.history(0);
        for (int i = 0; i < 100; ++i)
            ASSERT_NEAR(h[i], 1.f + i / 100.f, 1e-5) << "block " << block << " sample " << i;
        for (size_t i = 100; i < h.size(); ++i)
            ASSERT_EQ(h[i], 2.f) << "block " << block << " sample " << i;
        EXPECT_EQ(rec.actions, std::vector<int>{2}) << block;
        EXPECT_EQ(rig.unit()->mDone, 1);
    }
}

TEST(LFLine, ZeroDurations)
{
    DoneRecorder rec;
    auto line = run("Line", {scalar(0.f), scalar(3.f), scalar(0.f), scalar(0.f)});
    EXPECT_EQ(line.first[0], 3.f);
    for (float v : line.out[0])
        ASSERT_EQ(v, 3.f);
    EXPECT_EQ(rec.actions.size(), 1u);
    EXPECT_TRUE(line.done);

    rec.actions.clear();
    auto xline = run("XLine", {scalar(1.f), scalar(3.f), scalar(0.f), scalar(0.f)}, {.blocks = 2});
    EXPECT_EQ(xline.first[0], 3.f);
    for (float v : xline.out[0])
        ASSERT_EQ(v, 3.f);
    EXPECT_TRUE(rec.actions.empty());
    EXPECT_FALSE(xline.done);
}

TEST(LFLine, XLineGeometricPathAndUnsafeInputs)
{
    for (int block : {64, 32, 10}) {
        DoneRecorder rec(block);
        auto r = run("XLine", {scalar(1.f), scalar(16.f), scalar(static_cast<float>(40.0 / kRate)), scalar(0.f)},
                     {.blockSize = block, .blocks = 128 / block + 1});
        for (int i = 0; i < 40; ++i)
            ASSERT_NEAR(r.out[0][i], std::pow(16.0, i / 40.0), 1e-4 * std::pow(16.0, i / 40.0)) << block << " " << i;
        for (size_t i = 40; i < r.out[0].size(); ++i)
            ASSERT_EQ(r.out[0][i], 16.f);
        EXPECT_EQ(rec.actions.size(), 1u);
    }
    DoneRecorder rec;
    // No geometric path from 0, nor across 0: the start holds, then the end.
    for (float start : {0.f, -1.f}) {
        auto r = run("XLine", {scalar(start), scalar(2.f), scalar(static_cast<float>(10.0 / kRate)), scalar(0.f)});
        for (int i = 0; i < 10; ++i)
            ASSERT_EQ(r.out[0][i], start);
        for (int i = 10; i < 64; ++i)
            ASSERT_EQ(r.out[0][i], 2.f);
    }
    // A negative duration is a one-sample line.
    auto neg = run("XLine", {scalar(1.f), scalar(2.f), scalar(-1.f), scalar(0.f)});
    EXPECT_EQ(neg.out[0][0], 1.f);
    EXPECT_EQ(neg.out[0][1], 2.f);
    EXPECT_EQ(neg.out[0][63], 2.f);
}

// ---------------------------------------------------------------- converters

TEST(LFConvert, K2AStepRampsOverOneBlock)
{
    for (int block : {64, 32, 10}) {
        auto r = run("K2A", {control({0.f, 1.f, 1.f})}, {.blockSize = block, .blocks = 3});
        for (int i = 0; i < block; ++i) {
            ASSERT_EQ(r.out[0][i], 0.f);
            ASSERT_NEAR(r.out[0][block + i], static_cast<float>(i) / block, 1e-6) << block;
            ASSERT_EQ(r.out[0][2 * block + i], 1.f);
        }
    }
    auto dc = run("DC", {scalar(0.f)});
    for (float v : dc.out[0])
        ASSERT_EQ(v, 0.f);
    auto dc3 = run("DC", {scalar(3.f)}, {.blockSize = 10});
    for (float v : dc3.out[0])
        ASSERT_EQ(v, 3.f);
}

// An audio-rate ramp of one per sample, through A2K and K2A inside one synth,
// next to the ramp itself on the second channel of the same Out: the pair
// gives the ramp back exactly one block late, in every K2A form.
TEST(LFConvert, A2KThenK2ALagsTheAudioSourceByOneBlock)
{
    for (const double rate : {48000.0, 44100.0}) {
        for (const int block : {64, 32, 10}) {
            SCOPED_TRACE(std::to_string(block) + " at " + std::to_string(rate));
            World* world = harnessWorld(block, rate);
            const float sr = static_cast<float>(rate);
            qxgf::Def def("k2a-of-a2k");
            const int line =
                def.unit("Line", qxgf::kAudio, {def.k(0.f), def.k(sr), def.k(1.f), def.k(0.f)}, {qxgf::kAudio});
            const int a2k = def.unit("A2K", qxgf::kControl, {qxgf::U(line)}, {qxgf::kControl});
            const int k2a = def.unit("K2A", qxgf::kAudio, {qxgf::U(a2k)}, {qxgf::kAudio});
            def.unit("Out", qxgf::kAudio, {def.k(0.f), qxgf::U(k2a), qxgf::U(line)}, {});
            GraphDef* graphDef = synth_kit::readDef(world, def);
            ASSERT_NE(graphDef, nullptr);
            ASSERT_NE(synth_kit::newSynth(world, graphDef, 1000), nullptr);
            std::vector<float> converted;
            std::vector<float> source;
            for (int b = 0; b < 8; ++b) {
                EngineCore_BeginBlock(world);
                EngineCore_RunBlock(world, 0);
                converted.insert(converted.end(), world->mAudioBus, world->mAudioBus + block);
                source.insert(source.end(), world->mAudioBus + block, world->mAudioBus + 2 * block);
            }
            Group_DeleteAll(world->mTopGroup);
            synth_kit::releaseDef(graphDef);

            for (size_t t = 0; t < source.size(); ++t) {
                ASSERT_EQ(source[t], static_cast<float>(t)) << "frame " << t;
                // The first block holds the constructor's value, the ramp's start.
                const float want = t < static_cast<size_t>(block) ? 0.f : source[t - static_cast<size_t>(block)];
                ASSERT_EQ(converted[t], want) << "frame " << t;
            }
        }
    }
}

TEST(LFConvert, T2AClampsOffsetAndT2KFloorsAtZero)
{
    struct Case {
        float offset;
        int at;
    };
    for (const Case c : {Case{5.f, 5}, Case{500.f, 63}, Case{-3.f, 0}, Case{NAN, 0}}) {
        // The constructor leaves the level at 0, so a positive trigger fires in block 1.
        auto r = run("T2A", {control({0.7f, 0.7f, 0.f, 0.9f}), scalar(c.offset)}, {.blocks = 4});
        for (int i = 0; i < 256; ++i) {
            const float want = (i == c.at) ? 0.7f : (i == 192 + c.at ? 0.9f : 0.f);
            ASSERT_EQ(r.out[0][i], want) << "offset " << c.offset << " sample " << i;
        }
    }

    std::vector<float> neg(64, -0.5f);
    auto t = run("T2K", {audio(neg)}, {.rate = calc_BufRate});
    EXPECT_EQ(t.out[0][0], 0.f);
    neg[17] = 0.8f;
    auto t2 = run("T2K", {audio(neg)}, {.rate = calc_BufRate});
    EXPECT_EQ(t2.out[0][0], 0.8f);
}

TEST(LFFamily, TooFewInputsGivesSilentDoneUnit)
{
    for (const char* kind : {"Clip", "Line", "Impulse", "Vibrato", "LinExp", "K2A"}) {
        auto r = run(kind, {}, {.blocks = 2});
        ASSERT_TRUE(r.built) << kind;
        EXPECT_TRUE(r.done) << kind;
        for (float v : r.out[0])
            ASSERT_EQ(v, 0.f) << kind;
    }
}

} // namespace

} // namespace osc_low_frequency_test
