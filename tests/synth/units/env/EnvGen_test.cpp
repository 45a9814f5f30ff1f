// EnvGen: stage timing and residuals, every shape, gate events (release,
// forced release, loops), finishing and done actions, the four calculation
// forms, and definitions that claim more than they hold.

#include "EnvHarness.h"
#include "UnitHarness.h"

#include "QX_Unit.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace env_gen_test {

using namespace unit_harness;

namespace {

constexpr double kRate = 1024.0; // durations of whole samples are exact binary fractions

struct Stage {
    float level;
    float samples; // duration in samples of the unit's own rate
    float shape;
    float curve = 0.f;
};

struct Env {
    In gate = control(1.f);
    float init = 0.f;
    std::vector<Stage> stages;
    float releaseNode = -99.f;
    float loopNode = -99.f;
    float doneAction = 0.f;
    float levelScale = 1.f;
    float levelBias = 0.f;
    float timeScale = 1.f;
    std::optional<float> numStages; // default: as many as listed
};

// A form of the unit: its own rate, the block length and whether the gate
// arrives per sample.
struct Form {
    const char* name;
    int rate;
    int block;
    bool audioGate;
    double unitRate() const { return rate == calc_FullRate ? kRate : kRate / block; }
};

const Form kControl{"control", calc_BufRate, 16, false};
const Form kBlock{"block", calc_FullRate, 8, false};
const Form kVector{"vector", calc_FullRate, 16, false};
const Form kAudioGate{"audio gate", calc_FullRate, 16, true};

std::vector<In> envInputs(const Env& e, const Form& f)
{
    const double rate = f.unitRate();
    std::vector<In> in;
    in.push_back(e.gate);
    in.push_back(scalar(e.levelScale));
    in.push_back(scalar(e.levelBias));
    in.push_back(scalar(e.timeScale));
    in.push_back(scalar(e.doneAction));
    in.push_back(scalar(e.init));
    in.push_back(scalar(e.numStages.value_or(float(e.stages.size()))));
    in.push_back(scalar(e.releaseNode));
    in.push_back(scalar(e.loopNode));
    for (const Stage& s : e.stages) {
        in.push_back(scalar(s.level));
        in.push_back(scalar(float(s.samples / rate)));
        in.push_back(scalar(s.shape));
        in.push_back(scalar(s.curve));
    }
    return in;
}

Options optionsFor(const Form& f, int samples)
{
    Options o;
    o.blockSize = f.block;
    o.sampleRate = kRate;
    o.rate = f.rate;
    o.blocks = f.rate == calc_FullRate ? (samples + f.block - 1) / f.block : samples;
    return o;
}

// Every sample the unit wrote, one per block at control rate.
Result runEnv(const Env& e, const Form& f, int samples)
{
    env_test::ensureEnvKinds(f.block, kRate);
    Result r = run("EnvGen", envInputs(e, f), optionsFor(f, samples));
    EXPECT_TRUE(r.built);
    return r;
}

void expectPrefix(const std::vector<float>& inActual, const std::vector<double>& inExpected, double inTol,
                  const std::string& inWhat)
{
    ASSERT_GE(inActual.size(), inExpected.size()) << inWhat;
    for (size_t i = 0; i < inExpected.size(); ++i)
        EXPECT_NEAR(inActual[i], inExpected[i], inTol) << inWhat << " sample " << i;
}

In gateAt(const Form& f, std::vector<float> inPerSample)
{
    if (!f.audioGate)
        return control(std::move(inPerSample));
    return audio(std::move(inPerSample));
}

class EnvGenTest : public ::testing::Test {
protected:
    // Worlds first: making one refills the interface table, recorders included.
    static void SetUpTestSuite()
    {
        env_test::ensureEnvKinds(8, kRate);
        env_test::ensureEnvKinds(16, kRate);
    }
    env_test::RequestRecorder requests;
};

// Two linear stages, then the finish: the same samples from every form, and
// one done-action request with the number truncated.
TEST_F(EnvGenTest, LinearStagesAndFinishAgreeInEveryForm)
{
    const std::vector<double> expected = {0, .25, .5, .75, 1, .75, .5, .25, 0, 0, 0, 0, 0, 0, 0, 0};
    for (const Form& f : {kControl, kBlock, kVector, kAudioGate}) {
        env_test::Requests& seen = *requests;
        seen = {};
        Env e;
        e.gate = f.audioGate ? audio(1.f) : control(1.f);
        e.stages = {{1.f, 4, 1}, {0.f, 4, 1}};
        e.doneAction = 2.7f;
        Result r = runEnv(e, f, 16);
        ASSERT_TRUE(r.built) << f.name;
        EXPECT_EQ(r.first[0], 0.f) << f.name;
        expectPrefix(r.out[0], expected, 0.0, f.name);
        EXPECT_TRUE(r.done) << f.name;
        EXPECT_EQ(seen.doneActions, std::vector<int>{2}) << f.name;
    }
}

// Stage lengths below two samples run one linear sample; the fraction left
// over (possibly negative) moves the start of the next stage.
TEST_F(EnvGenTest, ShortZeroAndNegativeStagesCarryTheirResidual)
{
    const double g = (2.0 / 3.0) / 4.5; // second stage after 1.5: 4.5 samples from 2/3 to 0
    struct Case {
        float firstSamples;
        std::vector<double> expected;
    } cases[] = {
        // 0 samples: one sample, residual -1 shortens the 4-sample stage to 3.
        {0.f, {0, 1, 2.0 / 3, 1.0 / 3, 0, 0}},
        // 1.5: one sample stepping 1/1.5 (short of the target); residual 0.5
        // makes the next stage 4 samples long with divisor 4.5.
        {1.5f, {0, 2.0 / 3, 2.0 / 3 - g, 2.0 / 3 - 2 * g, 2.0 / 3 - 3 * g, 2.0 / 3 - 4 * g, 0, 0}},
        // -2: one sample, residual -3 leaves the next stage a single sample.
        {-2.f, {0, 1, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        Env e;
        e.stages = {{1.f, c.firstSamples, 1}, {0.f, 4, 1}};
        Result r = runEnv(e, kBlock, 16);
        expectPrefix(r.out[0], c.expected, 1e-6, "first stage " + std::to_string(c.firstSamples));
    }
}

// Each shape over 8 samples, rising, falling (a release's direction) and
// through zero both ways: every sample against the shape's closed form,
// whose midpoints mirror between the two directions, and the level the next
// stage starts from. The exponential cannot pass zero (next test).
TEST_F(EnvGenTest, ShapesFollowTheirCurveUpDownAndThroughZero)
{
    auto signedRoot = [](double v, double power) { return std::copysign(std::pow(std::fabs(v), power), v); };
    // Level of a stage from `from` to `to` after fraction p of it.
    struct Shape {
        const char* name;
        float shape;
        float curve;
        bool passesZero;
        std::function<double(double from, double to, double p)> at;
    };
    const Shape shapes[] = {
        {"step", 0, 0, true, [](double, double to, double) { return to; }},
        {"linear", 1, 0, true, [](double from, double to, double p) { return from + (to - from) * p; }},
        {"exponential", 2, 0, false, [](double from, double to, double p) { return from * std::pow(to / from, p); }},
        {"sine", 3, 0, true,
         [](double from, double to, double p) { return from + (to - from) * (1 - std::cos(pi * p)) / 2; }},
        // Rising, it starts steep; falling, it starts flat and ends steep.
        {"welch", 4, 0, true,
         [](double from, double to, double p) {
             return to >= from ? from + (to - from) * std::sin(pi / 2 * p) : to + (from - to) * std::cos(pi / 2 * p);
         }},
        {"curve", 5, 4, true,
         [](double from, double to, double p) {
             return from + (to - from) * (1 - std::exp(4.0 * p)) / (1 - std::exp(4.0));
         }},
        {"squared", 6, 0, true,
         [&](double from, double to, double p) {
             const double r = signedRoot(from, 0.5) + (signedRoot(to, 0.5) - signedRoot(from, 0.5)) * p;
             return r * std::fabs(r);
         }},
        {"cubed", 7, 0, true,
         [&](double from, double to, double p) {
             const double r = std::cbrt(from) + (std::cbrt(to) - std::cbrt(from)) * p;
             return r * r * r;
         }},
        {"hold", 8, 0, true, [](double from, double, double) { return from; }},
    };
    struct Way {
        double from, to;
        bool throughZero;
    } ways[] = {{0.2, 0.8, false}, {0.8, 0.2, false}, {-0.6, 0.5, true}, {0.5, -0.6, true}};
    for (const Shape& c : shapes) {
        for (const Way& w : ways) {
            if (w.throughZero && !c.passesZero)
                continue;
            const std::string what = std::string(c.name) + " from " + std::to_string(w.from) + " to " +
                                     std::to_string(w.to);
            Env e;
            e.init = float(w.from);
            e.stages = {{float(w.to), 8, c.shape, c.curve}, {float(w.to), 8, 1}};
            Result r = runEnv(e, kBlock, 24);
            const std::vector<float>& out = r.out[0];
            for (int i = 0; i < 8; ++i)
                EXPECT_NEAR(out[size_t(i)], c.at(w.from, w.to, i / 8.0), 1e-5) << what << ", sample " << i;
            // The next stage begins at the target (a hold stage jumps to it).
            EXPECT_NEAR(out[8], w.to, 1e-5) << what;
            const double dir = w.to > w.from ? 1 : -1;
            for (int i = 1; i < 8; ++i)
                EXPECT_GE(dir * (out[size_t(i)] - out[size_t(i - 1)]), -1e-7) << what << ", sample " << i;
        }
    }
}

// An exponential stage cannot start or end at 0: the zero end is moved to
// 0.0001 on the other end's side.
TEST_F(EnvGenTest, ExponentialThroughZero)
{
    struct Case {
        float from, to;
        std::vector<double> expected;
    } cases[] = {
        {0.f, 1.f, {1e-4, 1e-3, 1e-2, 1e-1, 1.0}},
        {0.f, -1.f, {-1e-4, -1e-3, -1e-2, -1e-1, -1.0}},
        // Down to 0: the stage ends at 1e-4; the finished envelope then shows
        // the exact target.
        {1.f, 0.f, {1.0, 1e-1, 1e-2, 1e-3, 1e-4, 0.0}},
    };
    for (const Case& c : cases) {
        Env e;
        e.init = c.from;
        e.stages = {{c.to, 4, 2}};
        Result r = runEnv(e, kBlock, 8);
        const std::vector<float>& out = r.out[0];
        for (size_t i = 0; i < c.expected.size(); ++i)
            EXPECT_NEAR(out[i], c.expected[i], std::fabs(c.expected[i]) * 1e-5 + 1e-9)
                << c.from << " -> " << c.to << " sample " << i;
    }
}

// Curvatures below 0.001 in magnitude are linear; 0.001 itself bends.
TEST_F(EnvGenTest, CurvatureThreshold)
{
    struct Case {
        float curve;
        bool linear;
    } cases[] = {{0.0009f, true}, {-0.0009f, true}, {0.001f, false}, {-0.001f, false}};
    for (const Case& c : cases) {
        Env e;
        e.stages = {{1.f, 4, 5, c.curve}};
        Result r = runEnv(e, kBlock, 8);
        const double cd = c.curve;
        const double bent = (1 - std::exp(cd / 2)) / (1 - std::exp(cd));
        EXPECT_NEAR(r.out[0][2], c.linear ? 0.5 : bent, 1e-7) << c.curve;
        if (c.linear)
            EXPECT_EQ(r.out[0][2], 0.5f) << c.curve;
        else
            EXPECT_NE(r.out[0][2], 0.5f) << c.curve;
    }
}

TEST_F(EnvGenTest, LevelScaleBiasAndTimeScaleApplyToEveryStage)
{
    Env e;
    e.init = 0.f;
    e.stages = {{1.f, 2, 1}};
    e.levelScale = 2.f;
    e.levelBias = 0.5f;
    e.timeScale = 2.f;
    Result r = runEnv(e, kBlock, 8);
    expectPrefix(r.out[0], {0.5, 1.0, 1.5, 2.0, 2.5, 2.5}, 1e-6, "scaled");
}

// Sustain, release and forced release of an attack / decay / release
// envelope with the sustain point at stage 2 (control rate: one sample per
// block, so the gate changes at exact samples).
TEST_F(EnvGenTest, ReleaseAndForcedRelease)
{
    auto gate = [](std::vector<std::pair<int, float>> inChanges) {
        std::vector<float> g(40, 1.f);
        for (auto [at, value] : inChanges)
            for (size_t i = size_t(at); i < g.size(); ++i)
                g[i] = value;
        return g;
    };
    const std::vector<Stage> adsr = {{1.f, 4, 1}, {0.5f, 4, 1}, {0.f, 4, 1}};
    struct Case {
        const char* name;
        std::vector<float> gate;
        std::vector<Stage> stages;
        float releaseNode;
        float timeScale;
        std::vector<double> expected;
    } cases[] = {
        {"sustain then release",
         gate({{12, 0.f}}),
         adsr,
         2,
         1,
         {0, .25, .5, .75, 1, .875, .75, .625, .5, .5, .5, .5, .5, .375, .25, .125, 0, 0}},
        {"release before the sustain point jumps to the release stage",
         gate({{2, 0.f}}),
         adsr,
         2,
         1,
         {0, .25, .5, .375, .25, .125, 0, 0}},
        // -1.0625: 0.0625 s = 4 samples at 64 Hz, not doubled by the time
        // scale, and not the last stage's own 40 samples.
        {"forced release runs the last stage for -gate - 1 seconds",
         gate({{10, -1.0625f}}),
         {{1.f, 2, 1}, {0.5f, 2, 1}, {0.f, 40, 1}},
         2,
         2,
         {0, .25, .5, .75, 1, .875, .75, .625, .5, .5, .5, .375, .25, .125, 0, 0}},
        {"forced release with gate -1 takes one sample",
         gate({{10, -1.f}}),
         adsr,
         2,
         1,
         {0, .25, .5, .75, 1, .875, .75, .625, .5, .5, .5, 0, 0}},
        // A release node past the last stage finishes at once: the finishing
        // sample shows the running level, then the current stage's target.
        {"release node past the stages finishes at once",
         gate({{2, 0.f}}),
         adsr,
         5,
         1,
         {0, .25, .5, 1, 1}},
    };
    for (const Case& c : cases) {
        Env e;
        e.gate = control(c.gate);
        e.stages = c.stages;
        e.releaseNode = c.releaseNode;
        e.timeScale = c.timeScale;
        Result r = runEnv(e, kControl, 40);
        expectPrefix(r.out[0], c.expected, 1e-6, c.name);
        EXPECT_TRUE(r.done) << c.name;
    }
}

TEST_F(EnvGenTest, LoopNodes)
{
    std::vector<float> heldThenReleased(30, 1.f);
    for (size_t i = 9; i < heldThenReleased.size(); ++i)
        heldThenReleased[i] = 0.f;
    struct Case {
        const char* name;
        float releaseNode, loopNode;
        std::vector<double> expected;
    } cases[] = {
        {"loops while held, releases into the last stage",
         2,
         0,
         {0, .5, 1, .5, 0, .5, 1, .5, 0, .5, -.25, -1, -1}},
        {"loop node without a release node is ignored", -1, 0, {0, .5, 1, .5, 0, -.5, -1, -1}},
        {"loop node past the stages sustains instead", 2, 3, {0, .5, 1, .5, 0, 0, 0, 0, 0, 0, -.5, -1, -1}},
    };
    for (const Case& c : cases) {
        Env e;
        e.gate = control(heldThenReleased);
        e.stages = {{1.f, 2, 1}, {0.f, 2, 1}, {-1.f, 2, 1}};
        e.releaseNode = c.releaseNode;
        e.loopNode = c.loopNode;
        Result r = runEnv(e, kControl, 30);
        expectPrefix(r.out[0], c.expected, 1e-6, c.name);
    }
}

// A closed gate at construction finishes the not-started envelope at once
// (done action requested inside the constructor); the output holds the initial
// level and a later opening still starts the envelope.
TEST_F(EnvGenTest, ClosedGateAtConstructionFinishesAndReopens)
{
    env_test::ensureEnvKinds(kControl.block, kRate);
    Env e;
    e.gate = control({0.f, 0.f, 0.f, 1.f});
    e.init = 0.3f;
    e.stages = {{1.f, 2, 1}};
    e.doneAction = 2.f;
    UnitRig rig("EnvGen", envInputs(e, kControl), optionsFor(kControl, 0));
    ASSERT_TRUE(rig.built());
    EXPECT_TRUE(rig.unit()->mDone);
    EXPECT_EQ(requests->doneActions, std::vector<int>{2});
    EXPECT_FLOAT_EQ(rig.first()[0], 0.3f);

    for (int i = 0; i < 8; ++i)
        rig.step();
    expectPrefix(rig.history(0), {.3, .3, .3, .3, .65, 1, 1, 1}, 1e-6, "reopened");
    EXPECT_TRUE(rig.unit()->mDone);
    EXPECT_EQ(requests->doneActions, (std::vector<int>{2, 2}));
}

TEST_F(EnvGenTest, ConstructionEdgeCases)
{
    struct Case {
        const char* name;
        float gate;
        float numStages;
        std::vector<double> expected;
        int doneRequests;
    } cases[] = {
        // No stages: the first advance finishes the envelope (at construction,
        // and again when the first block sees the gate rise).
        {"zero stages", 1.f, 0.f, {.5, .5, .5}, 2},
        // Gate below -1 at construction: forced release of the last stage, 4 samples.
        {"forced release at construction", -1.0625f, 2.f, {.5, .375, .25, .125, 0, 0}, 1},
    };
    for (const Case& c : cases) {
        requests->doneActions.clear();
        Env e;
        e.gate = control(c.gate);
        e.init = 0.5f;
        e.stages = {{1.f, 4, 1}, {0.f, 4, 1}};
        e.numStages = c.numStages;
        Result r = runEnv(e, kControl, 8);
        EXPECT_FLOAT_EQ(r.first[0], 0.5f) << c.name;
        expectPrefix(r.out[0], c.expected, 1e-6, c.name);
        EXPECT_TRUE(r.done) << c.name;
        EXPECT_EQ(int(requests->doneActions.size()), c.doneRequests) << c.name;
    }
}

// With the gate per sample, an edge inside a block acts at exactly that sample.
TEST_F(EnvGenTest, AudioGateEdgesTakeEffectAtTheirSample)
{
    struct Case {
        const char* name;
        std::vector<float> gate;
        std::vector<Stage> stages;
        float releaseNode;
        std::vector<double> expected;
    } cases[] = {
        {"opening at sample 5",
         {0, 0, 0, 0, 0, 1},
         {{1.f, 4, 1}},
         -99,
         {.25, .25, .25, .25, .25, .25, .4375, .625, .8125, 1, 1, 1}},
        {"release at sample 6",
         {1, 1, 1, 1, 1, 1, 0},
         {{1.f, 4, 1}, {0.f, 4, 1}},
         1,
         {.25, .4375, .625, .8125, 1, 1, 1, .75, .5, .25, 0, 0}},
    };
    for (const Case& c : cases) {
        Env e;
        e.gate = gateAt(kAudioGate, c.gate);
        e.init = 0.25f;
        e.stages = c.stages;
        e.releaseNode = c.releaseNode;
        Result r = runEnv(e, kAudioGate, 16);
        expectPrefix(r.out[0], c.expected, 1e-6, c.name);
    }
}

// Stages longer than a block are filled a whole block at a time in the vector
// form; the result matches the sample-by-sample form.
TEST_F(EnvGenTest, VectorFormMatchesPerSampleForm)
{
    struct Case {
        const char* name;
        float from, to, shape;
    } cases[] = {{"linear", 0.f, 1.f, 1}, {"exponential", 1.f, 0.01f, 2}, {"hold", 0.5f, 0.9f, 8},
                 {"sine", 0.f, 1.f, 3}};
    for (const Case& c : cases) {
        Env e;
        e.init = c.from;
        e.stages = {{c.to, 64, c.shape}, {c.to, 16, 1}};
        Result vec = runEnv(e, kVector, 96);
        Result ref = runEnv(e, kBlock, 96);
        ASSERT_EQ(vec.out[0].size(), ref.out[0].size());
        for (size_t i = 0; i < ref.out[0].size(); ++i)
            ASSERT_NEAR(vec.out[0][i], ref.out[0][i], 4e-6 * std::fabs(ref.out[0][i]) + 1e-7)
                << c.name << " sample " << i;
    }
}

// The vector form skips the gate rules while the gate holds; every change
// of the gate between blocks must still act as in the per-sample form fed
// the same gate, block by block.
TEST_F(EnvGenTest, VectorFormFollowsEveryGateChangeBetweenBlocks)
{
    const float kNaN = std::numeric_limits<float>::quiet_NaN();
    const std::vector<Stage> adsr = {{1.f, 20, 1}, {0.5f, 20, 1}, {0.f, 40, 1}};
    struct Case {
        const char* name;
        std::vector<float> perBlock;
    } cases[] = {
        {"release and retrigger", {1, 1, 1, 1, 0, 0, 0, 1, 1, 1, 0, 0}},
        {"opens late, a changed open gate is no event", {0, 0, 1, 1, 2, 2, 0.5f, 0, 0, 0, 0, 0}},
        {"forced release", {1, 1, 1, 1, 1, -1.25f, -1.25f, -1.25f, 1, 1, 1, 1}},
        {"signed zeros and a NaN gate", {1, 1, 0, -0.f, 0, kNaN, kNaN, 1, 1, -0.f, 0, 0}},
    };
    for (const Case& c : cases) {
        std::vector<float> perSample;
        for (float g : c.perBlock)
            perSample.insert(perSample.end(), size_t(kVector.block), g);
        const int samples = int(perSample.size());
        Env e;
        e.stages = adsr;
        e.releaseNode = 2;
        e.gate = control(c.perBlock);
        Result vec = runEnv(e, kVector, samples);
        e.gate = audio(perSample);
        Result ref = runEnv(e, kAudioGate, samples);
        ASSERT_EQ(vec.out[0].size(), ref.out[0].size()) << c.name;
        for (size_t i = 0; i < ref.out[0].size(); ++i)
            ASSERT_NEAR(vec.out[0][i], ref.out[0][i], 4e-6) << c.name << " sample " << i;
    }
}

// Every whole-block form this processor runs gives the four-lane form's
// samples bit for bit, block after block: attacks and releases longer and
// shorter than the block, linear and exponential, a held level, a sustain,
// a curve and a sine stage (which the wide forms hand back), gate releases,
// retriggers and a forced release between blocks. Those forms run only at a
// block that is a multiple of 16 (the constructor gives any other block the
// plain form), so 16, 48 and 64 cover them with a block of one, three and
// four passes of sixteen.
TEST_F(EnvGenTest, EveryBlockFormIsTheFourLaneFormBitForBit)
{
    const env_ugens::EnvGenForm* forms = nullptr;
    const int numForms = env_ugens::envGenBlockForms(&forms);
#if defined(__x86_64__)
    if (__builtin_cpu_supports("avx2")) {
        EXPECT_GE(numForms, 2);
    }
#endif
    struct Case {
        const char* name;
        std::vector<Stage> stages;
        float releaseNode;
        std::vector<float> gatePerBlock;
    } cases[] = {
        {"attack, sustain, release", {{1.f, 300, 1}, {0.f, 250, 1}}, 1, {1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"exponential fall and rise", {{0.001f, 200, 2}, {0.8f, 330, 2}, {0.25f, 40, 2}}, -99, std::vector<float>(16, 1.f)},
        {"held levels and steps", {{0.5f, 90, 8}, {0.75f, 17, 0}, {0.3f, 200, 1}}, -99, std::vector<float>(16, 1.f)},
        {"curve and sine", {{1.f, 100, 5, -4.f}, {0.2f, 150, 3}, {0.6f, 70, 1}}, -99, std::vector<float>(16, 1.f)},
        {"retrigger and forced release",
         {{1.f, 120, 1}, {0.5f, 80, 2}, {0.f, 260, 1}},
         2,
         {1, 1, 1, 0, 0, 1, 1, 1, 1, 1, -1.5f, -1.5f, -1.5f, 1, 1, 0}},
    };
    for (int block : {16, 48, 64}) {
        env_test::ensureEnvKinds(block, kRate);
        const Form form{"block", calc_FullRate, block, false};
        for (const Case& c : cases) {
            Env e;
            e.init = 0.1f;
            e.stages = c.stages;
            e.releaseNode = c.releaseNode;
            e.gate = control(c.gatePerBlock);
            const Options options = optionsFor(form, 0);
            for (int f = 1; f < numForms; ++f) {
                UnitRig reference("EnvGen", envInputs(e, form), options);
                UnitRig wide("EnvGen", envInputs(e, form), options);
                ASSERT_TRUE(reference.built() && wide.built());
                reference.unit()->mCalcFunc = forms[0].calc;
                wide.unit()->mCalcFunc = forms[f].calc;
                for (size_t b = 0; b < c.gatePerBlock.size(); ++b) {
                    reference.step();
                    wide.step();
                    for (int i = 0; i < block; ++i)
                        ASSERT_EQ(std::bit_cast<uint32>(wide.out(0)[i]), std::bit_cast<uint32>(reference.out(0)[i]))
                            << forms[f].name << ", " << c.name << ", block " << block << ", block " << b
                            << ", sample " << i;
                }
            }
        }
    }
}

// A definition whose stage inputs run out ends the synth with a message and
// silence instead of reading past the inputs.
TEST_F(EnvGenTest, StagesBeyondTheInputsEndTheSynth)
{
    env_test::ensureEnvKinds(kBlock.block, kRate);
    Env e;
    e.stages = {{1.f, 4, 1}};
    e.numStages = 2.f; // claims a second stage it does not have
    UnitRig rig("EnvGen", envInputs(e, kBlock), optionsFor(kBlock, 0));
    ASSERT_TRUE(rig.built());
    const UnitCalcFunc calc = rig.unit()->mCalcFunc;
    rig.step();
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(rig.out(0)[i], 0.f) << i;
    EXPECT_EQ(requests->nodeEnds, 1);
    ASSERT_EQ(requests->prints.size(), 1u);
    EXPECT_EQ(requests->prints[0], "envelope went past end of inputs.\n");
    EXPECT_EQ(rig.unit()->mCalcFunc, calc);
}

TEST_F(EnvGenTest, HostileCountsStayInsideTheInputs)
{
    // A forced release with a negative stage count would start a stage before
    // the first one.
    Env negative;
    negative.gate = control(-2.f);
    negative.stages = {{1.f, 4, 1}};
    negative.numStages = -5.f;
    Result r = runEnv(negative, kBlock, 8);
    EXPECT_GE(requests->nodeEnds, 1);
    for (float v : r.out[0])
        EXPECT_EQ(v, 0.f);

    // NaN counts and a NaN gate: no event, no stage, no crash.
    Env nan;
    nan.gate = control(std::numeric_limits<float>::quiet_NaN());
    nan.stages = {{1.f, 4, 1}};
    nan.numStages = std::numeric_limits<float>::quiet_NaN();
    nan.init = 0.25f;
    Result n = runEnv(nan, kBlock, 8);
    for (float v : n.out[0])
        EXPECT_EQ(v, 0.25f);
}

TEST_F(EnvGenTest, TooFewInputsClearsAndFinishes)
{
    env_test::ensureEnvKinds(kBlock.block, kRate);
    UnitRig rig("EnvGen", {control(1.f), scalar(1.f), scalar(0.f)}, optionsFor(kBlock, 0));
    ASSERT_TRUE(rig.built());
    EXPECT_TRUE(rig.unit()->mDone);
    ASSERT_NE(rig.unit()->mCalcFunc, nullptr);
    rig.step();
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(rig.out(0)[i], 0.f);
}

} // namespace

} // namespace env_gen_test
