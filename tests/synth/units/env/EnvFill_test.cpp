// The "env" buffer fill, IEnvGen and Linen.

#include "EnvHarness.h"
#include "SynthTestKit.h"
#include "UnitHarness.h"

#include "synth/server/QX_MsgIter.h"
#include "QX_SndBuf.h"
#include "synth/server/QX_UnitDef.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace env_fill_test {

using namespace unit_harness;

namespace {

constexpr double kRate = 1024.0;
constexpr int kBlock = 16; // control rate: 64 Hz

// ------------------------------------------------------------ env fill

struct FillStage {
    float level, fraction;
    int shape;
    float curve = 0.f;
};

synth_kit::OscArgs fillArgs(float inInit, const std::vector<FillStage>& inStages)
{
    synth_kit::OscArgs a;
    a.f(inInit).i(int32_t(inStages.size())).i(-99).i(-99);
    for (const FillStage& s : inStages)
        a.f(s.level).f(s.fraction).i(s.shape).f(s.curve);
    return a;
}

// Runs the registered fill on a buffer of the given samples and channels.
// The vector carries a guard area after the buffer that must stay untouched.
struct FilledBuffer {
    std::vector<float> storage;
    int samples;
    const float* data() const { return storage.data(); }
    bool guardIntact() const
    {
        for (size_t i = size_t(samples); i < storage.size(); ++i)
            if (storage[i] != 7.f)
                return false;
        return true;
    }
};

FilledBuffer fill(const std::string& inArgs, int inSamples, int inChannels = 1, float inOld = 9.f)
{
    env_test::ensureEnvKinds(kBlock, kRate);
    BufGen* gen = env_test::findBufGen("env");
    EXPECT_NE(gen, nullptr);
    FilledBuffer b{std::vector<float>(size_t(inSamples) + 16, 7.f), inSamples};
    for (int i = 0; i < inSamples; ++i)
        b.storage[size_t(i)] = inOld;
    SndBuf buf{};
    buf.data = b.storage.data();
    buf.channels = inChannels;
    buf.samples = inSamples;
    buf.frames = inSamples / inChannels;
    qx_msg_iter msg(int32_t(inArgs.size()), inArgs.data());
    if (gen)
        gen->mBufGenFunc(unit_harness::harnessWorld(kBlock, kRate), &buf, &msg);
    return b;
}

TEST(EnvFill, TwoLinearHalvesOfAHundredSamples)
{
    FilledBuffer b = fill(fillArgs(0.f, {{1.f, 0.5f, 1}, {0.f, 0.5f, 1}}).bytes(), 100);
    for (int i = 0; i < 50; ++i)
        EXPECT_NEAR(b.data()[i], i / 50.0, 1e-6) << i;
    // The second stage starts exactly at the first one's target.
    EXPECT_EQ(b.data()[50], 1.f);
    for (int i = 50; i < 100; ++i)
        EXPECT_NEAR(b.data()[i], 1.0 - (i - 50) / 50.0, 1e-6) << i;
    EXPECT_TRUE(b.guardIntact());
}

TEST(EnvFill, StageCases)
{
    struct Case {
        const char* name;
        float init;
        std::vector<FillStage> stages;
        std::vector<float> expected; // the whole 8-sample buffer
    } cases[] = {
        {"zero fraction writes nothing but moves the level",
         0.f,
         {{0.7f, 0.f, 1}, {0.7f, 1.f, 1}},
         {0.7f, 0.7f, 0.7f, 0.7f, 0.7f, 0.7f, 0.7f, 0.7f}},
        {"step stage is its target throughout", 0.25f, {{0.5f, 1.f, 0}}, {.5f, .5f, .5f, .5f, .5f, .5f, .5f, .5f}},
        {"hold stage keeps the level before it",
         0.25f,
         {{0.5f, 0.5f, 8}, {0.5f, 0.5f, 0}},
         {.25f, .25f, .25f, .25f, .5f, .5f, .5f, .5f}},
        {"exponential from zero starts at 0.0001",
         0.f,
         {{1.f, 0.5f, 2}},
         {1e-4f, 1e-3f, 1e-2f, 1e-1f, 0.f, 0.f, 0.f, 0.f}},
        // Nothing any stage reached is silence, not what the buffer held.
        {"uncovered samples are zero", 0.f, {{1.f, 0.25f, 1}}, {0.f, 0.5f, 0.f, 0.f, 0.f, 0.f, 0.f, 0.f}},
        {"no stages", 0.5f, {}, {0, 0, 0, 0, 0, 0, 0, 0}},
        // A negative fraction moves the position back; the next stage still
        // writes no more than the buffer has room for.
        {"negative fraction", 0.f, {{1.f, -0.5f, 1}, {1.f, 2.f, 0}}, {1, 1, 1, 1, 1, 1, 1, 1}},
    };
    for (const Case& c : cases) {
        FilledBuffer b = fill(fillArgs(c.init, c.stages).bytes(), 8);
        for (int i = 0; i < 8; ++i)
            EXPECT_NEAR(b.data()[i], c.expected[size_t(i)], std::fabs(c.expected[size_t(i)]) * 1e-5)
                << c.name << " sample " << i;
        EXPECT_TRUE(b.guardIntact()) << c.name;
    }
}

TEST(EnvFill, ArgumentsEndingEarlyAndWrongChannelCount)
{
    // Only the initial level: the message ends before the stage count.
    synth_kit::OscArgs shortArgs;
    shortArgs.f(0.5f);
    FilledBuffer b = fill(shortArgs.bytes(), 8);
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(b.data()[i], 0.f) << i;

    // A stage cut off mid-way reads its missing values as 0.
    synth_kit::OscArgs cut;
    cut.f(0.f).i(1).i(-99).i(-99).f(1.f).f(1.f);
    FilledBuffer c = fill(cut.bytes(), 4);
    EXPECT_EQ(c.data()[0], 1.f); // shape 0 (step) to 1 over the whole buffer
    EXPECT_EQ(c.data()[3], 1.f);

    // Two channels: left as it was.
    FilledBuffer stereo = fill(fillArgs(0.f, {{1.f, 1.f, 1}}).bytes(), 8, 2);
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(stereo.data()[i], 9.f) << i;
}

// --------------------------------------------------------------- IEnvGen

struct IStage {
    float duration;
    float shape;
    float curve;
    float level;
};

std::vector<In> ienvInputs(In inIndex, float inOffset, float inInit, const std::vector<IStage>& inStages,
                           float inTotal, float inNumStages = -1.f)
{
    std::vector<In> in = {inIndex, scalar(inOffset), scalar(inInit),
                          scalar(inNumStages < 0.f ? float(inStages.size()) : inNumStages), scalar(inTotal)};
    for (const IStage& s : inStages) {
        in.push_back(scalar(s.duration));
        in.push_back(scalar(s.shape));
        in.push_back(scalar(s.curve));
        in.push_back(scalar(s.level));
    }
    return in;
}

Options controlRate(int inBlocks)
{
    Options o;
    o.blockSize = kBlock;
    o.sampleRate = kRate;
    o.rate = calc_BufRate;
    o.blocks = inBlocks;
    return o;
}

class IEnvGenTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { env_test::ensureEnvKinds(kBlock, kRate); }
    env_test::RequestRecorder requests;
};

TEST_F(IEnvGenTest, IndexLookupAcrossStagesAndBounds)
{
    // 0 -> 1 over 1, then 1 -> 0 over 1; offset 1.
    const std::vector<float> index = {0.f, 1.f, 1.5f, 2.f, 2.5f, 3.f, 4.f, 2.5f};
    Result r = run("IEnvGen",
                   ienvInputs(control(index), 1.f, 0.f, {{1.f, 1, 0, 1.f}, {1.f, 1, 0, 0.f}}, 2.f),
                   controlRate(int(index.size())));
    ASSERT_TRUE(r.built);
    // Below the offset: the initial level; a boundary belongs to the later
    // stage; at or past the total: the final level; scanning backwards works.
    const std::vector<float> expected = {0.f, 0.f, 0.5f, 1.f, 0.5f, 0.f, 0.f, 0.5f};
    for (size_t i = 0; i < index.size(); ++i)
        EXPECT_NEAR(r.out[0][i], expected[i], 1e-6) << "index " << index[i];

    // A total duration of 0 or less gives the final level below the offset too.
    Result z = run("IEnvGen", ienvInputs(control(-1.f), 0.f, 0.3f, {{1.f, 1, 0, 0.9f}}, 0.f), controlRate(1));
    EXPECT_FLOAT_EQ(z.out[0][0], 0.9f);
}

TEST_F(IEnvGenTest, ShapesAtTheMiddleOfAStage)
{
    const float b = 0.2f, e = 0.8f;
    auto curveAt = [&](double c) { return b + (e - b) * (1 - std::exp(0.5 * c)) / (1 - std::exp(c)); };
    const double sq = (std::sqrt(0.2) + std::sqrt(0.8)) / 2, cb = (std::cbrt(0.2) + std::cbrt(0.8)) / 2;
    struct Case {
        const char* name;
        float shape, curve;
        double expected;
    } cases[] = {
        {"step", 0, 0, e},
        {"linear", 1, 0, 0.5},
        {"exponential", 2, 0, 0.4},
        {"sine", 3, 0, 0.5},
        {"welch", 4, 0, b + (e - b) * std::sin(pi / 4)},
        {"curve 2.7 acts as 2", 5, 2.7f, curveAt(2.0)},
        {"curve -0.5 acts as 0: linear", 5, -0.5f, 0.5},
        {"squared", 6, 0, sq * sq},
        {"cubed", 7, 0, cb * cb * cb},
        {"shape 12 is linear", 12, 0, 0.5},
        {"shape -3 is linear", -3, 0, 0.5},
    };
    for (const Case& c : cases) {
        Result r = run("IEnvGen", ienvInputs(control(0.5f), 0.f, b, {{1.f, c.shape, c.curve, e}}, 1.f),
                       controlRate(1));
        ASSERT_TRUE(r.built) << c.name;
        EXPECT_NEAR(r.out[0][0], c.expected, 2e-6) << c.name;
    }
}

TEST_F(IEnvGenTest, HoldOutputsThePreviousLevel)
{
    // 0 -> 1 linear over 1, then a hold stage to 0.3 over 1.
    const std::vector<float> index = {0.5f, 1.5f, 1.6f};
    Result r = run("IEnvGen", ienvInputs(control(index), 0.f, 0.f, {{1.f, 1, 0, 1.f}, {1.f, 8, 0, 0.3f}}, 2.f),
                   controlRate(3));
    EXPECT_FLOAT_EQ(r.out[0][0], 0.5f); // linear
    EXPECT_FLOAT_EQ(r.out[0][1], 0.5f); // hold: the level computed before
    EXPECT_FLOAT_EQ(r.out[0][2], 0.3f); // hold: its own target from then on

    // Constructed inside a hold stage: there is no previous level yet, so it
    // shows where the stage begins rather than an undefined value.
    Result first = run("IEnvGen", ienvInputs(control(0.5f), 0.f, 0.25f, {{1.f, 8, 0, 0.75f}}, 1.f), controlRate(1));
    EXPECT_FLOAT_EQ(first.first[0], 0.25f);
}

TEST_F(IEnvGenTest, AudioIndexIsReadPerSample)
{
    std::vector<float> ramp;
    for (int i = 0; i < kBlock; ++i)
        ramp.push_back(float(i) / kBlock);
    Options o;
    o.blockSize = kBlock;
    o.sampleRate = kRate;
    Result r = run("IEnvGen", ienvInputs(audio(ramp), 0.f, 0.f, {{1.f, 1, 0, 1.f}}, 1.f), o);
    ASSERT_TRUE(r.built);
    for (int i = 0; i < kBlock; ++i)
        EXPECT_FLOAT_EQ(r.out[0][size_t(i)], ramp[size_t(i)]) << i;
}

TEST_F(IEnvGenTest, StaysInsideItsTable)
{
    struct Case {
        const char* name;
        float total;
        float liveStages;
    } cases[] = {
        // The durations end at 1 but the total goes on to 10.
        {"index past the summed durations", 10.f, 1.f},
        // A stage count larger than at construction is not followed past the table.
        {"stage count grown after construction", 10.f, 1000.f},
    };
    for (const Case& c : cases) {
        std::vector<In> in = ienvInputs(control({5.f, 6.f}), 0.f, 0.f, {{1.f, 1, 0, 0.6f}}, c.total);
        in[3] = control({1.f, c.liveStages});
        UnitRig rig("IEnvGen", in, controlRate(0));
        ASSERT_TRUE(rig.built());
        rig.step();
        rig.step();
        EXPECT_FLOAT_EQ(rig.history(0)[0], 0.6f) << c.name;
        EXPECT_FLOAT_EQ(rig.history(0)[1], 0.6f) << c.name;
    }
}

TEST_F(IEnvGenTest, FailuresClearTheOutputAndFinish)
{
    // The definition claims three stages but holds one.
    UnitRig shortDef("IEnvGen", ienvInputs(control(0.5f), 0.f, 0.f, {{1.f, 1, 0, 1.f}}, 1.f, 3.f),
                     controlRate(0));
    ASSERT_TRUE(shortDef.built());
    EXPECT_TRUE(shortDef.unit()->mDone);
    EXPECT_EQ(shortDef.unit()->mCalcFunc, gInterfaceTable.fClearUnitOutputs);

    requests->failRTAlloc = true;
    {
        UnitRig noMemory("IEnvGen", ienvInputs(control(0.5f), 0.f, 0.f, {{1.f, 1, 0, 1.f}}, 1.f), controlRate(0));
        ASSERT_TRUE(noMemory.built());
        EXPECT_TRUE(noMemory.unit()->mDone);
        EXPECT_EQ(noMemory.first()[0], 0.f);
        ASSERT_EQ(requests->prints.size(), 1u);
        EXPECT_EQ(requests->prints[0], "IEnvGen_Ctor: alloc failed, increase server's RT memory (e.g. via -m)\n");
    }
    EXPECT_EQ(requests->rtFrees, 0); // nothing was taken, nothing is returned
    requests->failRTAlloc = false;

    {
        UnitRig ok("IEnvGen", ienvInputs(control(0.5f), 0.f, 0.f, {{1.f, 1, 0, 1.f}}, 1.f), controlRate(0));
        ASSERT_TRUE(ok.built());
    }
    EXPECT_EQ(requests->rtFrees, 1);
}

// ------------------------------------------------------------------ Linen

class LinenTest : public IEnvGenTest {};

std::vector<In> linenInputs(std::vector<float> inGate, float inAttackSteps, float inSustain, float inReleaseSteps,
                            float inDoneAction = 2.f)
{
    const float controlRate = float(kRate / kBlock);
    return {control(std::move(inGate)), scalar(inAttackSteps / controlRate), scalar(inSustain),
            scalar(inReleaseSteps / controlRate), scalar(inDoneAction)};
}

TEST_F(LinenTest, GateAttackSustainReleaseAndDone)
{
    struct Case {
        const char* name;
        std::vector<float> gate;
        float attack, release;
        std::vector<double> expected;
        int doneRequests;
    } cases[] = {
        {"attack 4, release 2",
         {1, 1, 1, 1, 1, 1, 0},
         4,
         2,
         {0, .2, .4, .6, .8, .8, .8, .8, .8, .4, 0, 0},
         1},
        {"attack 0 is one step", {1, 1, 1}, 0, 2, {0, .8, .8}, 0},
        // A gate that falls during the attack does not shorten it.
        {"release waits for the sustain stage", {1, 0}, 4, 2, {0, .2, .4, .6, .8, .8, .4, 0, 0}, 1},
        // Gate -1: release in one step; gate -3: over 2 seconds (128 steps).
        {"gate -1 releases in one step", {1, 1, -1}, 0, 40, {0, .8, .8, .8, .8, 0, 0}, 1},
        {"gate -3 releases over two seconds", {1, 1, -3}, 0, 2, {0, .8, .8, .8, .8, .8 - .8 / 128, .8 - 2 * .8 / 128}, 0},
        // A rising gate restarts the attack from the current level.
        {"retrigger during release", {1, 1, 0, 0, 1}, 0, 4, {0, .8, .8, .8, .8, .6, .8, .8}, 0},
    };
    for (const Case& c : cases) {
        requests->doneActions.clear();
        const int blocks = int(c.expected.size());
        Result r = run("Linen", linenInputs(c.gate, c.attack, 0.8f, c.release), controlRate(blocks - 1));
        ASSERT_TRUE(r.built) << c.name;
        std::vector<float> all = {r.first[0]};
        all.insert(all.end(), r.out[0].begin(), r.out[0].end());
        for (size_t i = 0; i < c.expected.size(); ++i)
            EXPECT_NEAR(all[i], c.expected[i], 1e-6) << c.name << " step " << i;
        EXPECT_EQ(int(requests->doneActions.size()), c.doneRequests) << c.name;
        if (c.doneRequests) {
            EXPECT_EQ(requests->doneActions[0], 2) << c.name;
        }
    }
}

TEST_F(LinenTest, GateAtConstruction)
{
    // Closed: idle at 0 until the gate opens.
    Result idle = run("Linen", linenInputs({0, 0, 1, 1}, 1, 0.5f, 1), controlRate(4));
    EXPECT_EQ(idle.first[0], 0.f);
    EXPECT_EQ(idle.out[0][0], 0.f);
    EXPECT_EQ(idle.out[0][1], 0.f);
    EXPECT_EQ(idle.out[0][2], 0.f); // the attack's first step is its start
    EXPECT_FLOAT_EQ(idle.out[0][3], 0.5f);
    EXPECT_FALSE(idle.done);
    EXPECT_TRUE(requests->doneActions.empty());

    // At or below -1: a release from 0, then the done action.
    Result cut = run("Linen", linenInputs({-1.f}, 1, 0.5f, 1), controlRate(3));
    EXPECT_EQ(cut.first[0], 0.f);
    EXPECT_EQ(cut.out[0][0], 0.f);
    EXPECT_TRUE(cut.done);
    EXPECT_EQ(requests->doneActions, std::vector<int>{2});
}

} // namespace

} // namespace env_fill_test
