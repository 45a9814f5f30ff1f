// Synth instances: ticks of own block sizes and upsampling, wiring, control
// arguments and bus mappings, construction and teardown.

#include "QX_Graph.h"
#include "synth/server/QX_GraphDef.h"
#include "synth/server/QX_GraphImpl.h"
#include "synth/server/QX_Group.h"
#include "synth/server/QX_Log.h"
#include "synth/server/QX_NodeTree.h"
#include "QX_Rate.h"
#include "synth/common/QX_Str.h"
#include "synth/server/QX_UnitDef.h"
#include "QX_Wire.h"
#include "QX_World.h"
#include "synth/server/QX_WorldImpl.h"

#include "SynthTestKit.h"
#include "UnitHarness.h"
#include "SynthLogCapture.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

namespace graph_test {

using synth_kit::OscArgs;

namespace {

// Probe units record each of their calcs in a shared list, and the tests build synths from small
// definitions and check that list against the synth's fields. Constructor and destructor counts
// and captured log lines are the other evidence. All of it sits in globals that SetUp clears,
// while one world serves the whole suite. A test reads a definition, makes a synth from it, runs
// it directly or through the top group, and leaves what remains to TearDown.
struct Call {
    int unit;
    int samples;
    int tick;
    double sampleRate;
};
std::vector<Call> gCalls;
int gCtors = 0;
int gDtors = 0;

// Records each calc and copies its first input's first sample to its output.
void Probe_next(Unit* unit, int n)
{
    gCalls.push_back({unit->mParentIndex, n, unit->mParent->mTickCounter, unit->mRate->mSampleRate});
    // Units without an input, such as the GxDone ones, are recorded but write nothing. The loop
    // also stops at the unit's own buffer length, so a one-sample output is not overrun when the
    // count is larger.
    if (unit->mNumOutputs && unit->mNumInputs)
        for (int i = 0; i < n && i < unit->mBufLength; ++i)
            unit->mOutBuf[0][i] = unit->mInBuf[0][0];
}
void Probe_Ctor(Unit* unit)
{
    // The constructor runs no calc of its own, so an entry in gCalls comes from the synth being
    // calculated and not from its being built.
    ++gCtors;
    unit->mCalcFunc = &Probe_next;
}
void Probe_Dtor(Unit*) { ++gDtors; }
void Done_Ctor(Unit* unit)
{
    ++gCtors;
    // Raising the flag during construction lets a synth built purely of these units be finished
    // before its first calc. The calc function is still the recording one, so a stray calc would
    // show up in gCalls.
    unit->mDone = 1;
    unit->mCalcFunc = &Probe_next;
}
void Silent_Ctor(Unit*) {} // installs no calc function

using synth_log::captureLog;
using synth_log::gLog;

class GraphTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // The expected numbers in the tests rest on this block of 64 samples at 48000 Hz. The
        // three unit kinds are registered once, since the world outlives the single tests.
        world = unit_harness::harnessWorld(64, 48000.0);
        UnitDef_Create("GxProbe", sizeof(Unit), &Probe_Ctor, &Probe_Dtor, 0);
        UnitDef_Create("GxDone", sizeof(Unit), &Done_Ctor, &Probe_Dtor, 0);
        UnitDef_Create("GxSilent", sizeof(Unit), &Silent_Ctor, nullptr, 0);
    }

    void SetUp() override
    {
        // The records are globals, so without this reset a test would count the calls and log
        // lines of the one before it.
        gCalls.clear();
        gCtors = gDtors = 0;
        gLog.clear();
        qx_log_set_sink(&captureLog);
    }
    void TearDown() override
    {
        // Synths go before definitions because a living synth holds a reference on the definition
        // it was made from. The log sink is taken away last, so lines logged during teardown still
        // reach the capture.
        Group_DeleteAll(world->mTopGroup);
        for (GraphDef* def : defs)
            synth_kit::releaseDef(def);
        qx_log_set_sink(nullptr);
    }

    GraphDef* read(const qxgf::Def& d, int version = 2)
    {
        // A refused definition comes back as null and is not stored, so TearDown gets valid
        // pointers only and the caller has to check the result.
        GraphDef* def = synth_kit::readDef(world, d, version);
        if (def)
            defs.push_back(def);
        return def;
    }

    bool logged(const std::string& text) const
    {
        // Matching is by substring, so a test can name the telling part of a line without its
        // prefix or line end.
        for (const auto& line : gLog)
            if (line.find(text) != std::string::npos)
                return true;
        return false;
    }

    // One audio probe reading a constant; version 3 for the sizing fields.
    static qxgf::Def probeDef(int32_t block, float factor, uint32_t blockIndex = 0, uint32_t factorIndex = 0)
    {
        qxgf::Def d("probe");
        // This is control 0, the one both index parameters point to by default. A negative block
        // or factor makes the synth take that size from the control instead.
        d.control(0.f, "size");
        d.unit("GxProbe", qxgf::kAudio, {d.k(1.f)}, {qxgf::kAudio});
        d.block(block, blockIndex);
        d.resample(factor, factorIndex);
        return d;
    }

    static World* world;
    // The definitions read by the running test, kept so that TearDown can release them. Each test
    // gets a fresh fixture object, so the list starts empty.
    std::vector<GraphDef*> defs;
};
World* GraphTest::world = nullptr;

// One row of requested sizes and the result they must give. Where a request is honoured, ticks
// equals 64 * factor / samples; a refused one falls back to a single tick of 64 samples.
struct TickCase {
    int32_t block;
    float factor;
    float sizeControl; // value of control 0 for sizes read from a control
    uint32_t flags;
    int ticks;
    int samples;
    double rateFactor;
    // True where the synth must point at the world's own rate object. Refused sizes expect false
    // although their numbers equal the world's, so the test tells the two apart by address.
    bool worldRates;
    const char* logText; // expected log line, or null for none
};

TEST_F(GraphTest, OwnBlockSizeAndResamplingSetTicksRatesAndFlags)
{
    // Block 16 with factor 2 shows the sums: 64 samples upsampled by 2 make 128, which is 8 ticks
    // of 16. The sample rate is then 96000 and the control rate 96000 / 16 = 6000. A factor of 2.7
    // runs as 2 without a log line, while 3 is refused, and a factor of 0 counts as no request.
    const TickCase cases[] = {
        {16, 1.f, 0.f, kGraph_Reblock, 4, 16, 1, false, nullptr},
        {128, 1.f, 0.f, 0, 1, 64, 1, false, "block size (128) cannot be larger than Server block size (64)"},
        {24, 1.f, 0.f, 0, 1, 64, 1, false, "block size (24) not a power of two"},
        {0, 2.f, 0.f, kGraph_Resample, 2, 64, 2, false, nullptr},
        {0, 3.f, 0.f, 0, 1, 64, 1, false, "upsample factor (3.000000) not a power of two"},
        {0, 0.5f, 0.f, 0, 1, 64, 1, false, "downsampling (0.500000) not supported (yet)"},
        {0, 2.7f, 0.f, kGraph_Resample, 2, 64, 2, false, nullptr},
        {16, 2.f, 0.f, kGraph_Reblock | kGraph_Resample, 8, 16, 2, false, nullptr},
        {0, 1.f, 0.f, 0, 1, 64, 1, true, nullptr},
        {0, 0.f, 0.f, 0, 1, 64, 1, true, nullptr},
        {-1, 1.f, 32.f, kGraph_Reblock, 2, 32, 1, false, nullptr},  // block size from control 0
        {0, -1.f, 4.f, kGraph_Resample, 4, 64, 4, false, nullptr},  // factor from control 0
        {0, -1.f, -2.f, 0, 1, 64, 1, false, "bad resample factor (-2.000000)"},
    };
    int id = 1000;
    for (const TickCase& c : cases) {
        SCOPED_TRACE("block " + std::to_string(c.block) + " factor " + std::to_string(c.factor));
        gCalls.clear();
        gLog.clear();
        qxgf::Def d = probeDef(c.block, c.factor);
        // The control's default has to be in place before the definition is read, because the
        // synth picks its size from it while being created.
        d.controls[0] = c.sizeControl;
        GraphDef* def = read(d, 3);
        ASSERT_NE(def, nullptr);
        Graph* g = synth_kit::newSynth(world, def, ++id);
        ASSERT_NE(g, nullptr);

        // The mask leaves out the other flags, which may differ without mattering here.
        EXPECT_EQ(g->mFlags & (kGraph_Reblock | kGraph_Resample), c.flags);
        EXPECT_EQ(g->mNumTicks, c.ticks);
        EXPECT_EQ(g->mFullRate == &world->mFullRate, c.worldRates);
        EXPECT_EQ(g->mFullRate->mBufLength, c.samples);
        EXPECT_DOUBLE_EQ(g->mFullRate->mSampleRate, 48000.0 * c.rateFactor);
        // Control rate runs once per tick, so its rate is the synth's sample rate divided by the
        // samples in a tick.
        EXPECT_DOUBLE_EQ(g->mBufRate->mSampleRate, 48000.0 * c.rateFactor / c.samples);
        EXPECT_EQ(g->mBufRate->mBufLength, 1);
        if (c.logText)
            EXPECT_TRUE(logged(c.logText)) << c.logText;
        else
            EXPECT_TRUE(gLog.empty()) << gLog.front();

        // One world block: every tick calls the unit once with its own length and rate.
        g->mNode.mCalcFunc(&g->mNode);
        // This must be an assertion that stops the test, since the loop below indexes gCalls by
        // tick.
        ASSERT_EQ(gCalls.size(), static_cast<size_t>(c.ticks));
        for (int t = 0; t < c.ticks; ++t) {
            EXPECT_EQ(gCalls[t].samples, c.samples);
            EXPECT_EQ(gCalls[t].tick, t);
            EXPECT_DOUBLE_EQ(gCalls[t].sampleRate, 48000.0 * c.rateFactor);
        }
        Node_Delete(&g->mNode);
    }
}

TEST_F(GraphTest, SizingControlOutOfRangeIsLoggedAndFallsBack)
{
    // The reader refuses such indices, so the definitions are altered after reading.
    GraphDef* blockDef = read(probeDef(-1, 1.f), 3);
    ASSERT_NE(blockDef, nullptr);
    // The definition has a single control, so index 0 is the one valid choice and 5 lies past the
    // end.
    blockDef->mBlockSizeIndex = 5;
    Graph* g = synth_kit::newSynth(world, blockDef, 1);
    ASSERT_NE(g, nullptr);
    EXPECT_TRUE(logged("ERROR: block size control index 5 out of range!"));
    EXPECT_EQ(g->mFullRate, &world->mFullRate);

    // Emptied so that the next search cannot be met by a line from the first synth.
    gLog.clear();
    GraphDef* rateDef = read(probeDef(16, -1.f), 3);
    ASSERT_NE(rateDef, nullptr);
    rateDef->mResampleIndex = 7;
    Graph* h = synth_kit::newSynth(world, rateDef, 2);
    ASSERT_NE(h, nullptr);
    EXPECT_TRUE(logged("ERROR: resample control index 7 out of range!"));
    EXPECT_EQ(h->mFlags, uint32_t(kGraph_Reblock)); // continues with factor 1
    // The bad factor does not spoil the valid block size: 64 / 16 still gives 4 ticks.
    EXPECT_EQ(h->mNumTicks, 4);
}

TEST_F(GraphTest, UnitsAreWiredAndCalculatedInDefinitionOrder)
{
    qxgf::Def d("chain");
    const int ctl = d.unit("GxProbe", qxgf::kControl, {d.k(0.5f)}, {qxgf::kControl});
    d.unit("GxProbe", qxgf::kScalar, {d.k(2.f)}, {qxgf::kScalar});
    int prev = d.unit("GxProbe", qxgf::kAudio, {qxgf::U(ctl)}, {qxgf::kAudio});
    // Enough audio units to pass through every unrolled group of the calc loop.
    for (int i = 0; i < 12; ++i)
        prev = d.unit("GxProbe", qxgf::kAudio, {qxgf::U(prev)}, {qxgf::kAudio});
    GraphDef* def = read(d);
    ASSERT_NE(def, nullptr);
    Graph* g = synth_kit::newSynth(world, def, 7);
    ASSERT_NE(g, nullptr);

    EXPECT_EQ(g->mNumUnits, 15u);
    // There are 15 units: one control, one scalar and 13 audio. The scalar one gets its
    // constructor call but is not part of the calc loop, which leaves 14.
    EXPECT_EQ(g->mNumCalcUnits, 14u); // the scalar unit is left out
    Unit* control = g->mUnits[0];
    Unit* first = g->mUnits[2];
    // The definition asks for no sizes of its own, so the units share the world's rate objects,
    // compared here by address.
    EXPECT_EQ(control->mRate, &world->mBufRate);
    EXPECT_EQ(first->mRate, &world->mFullRate);
    // A constant is read where the definition holds it, shared by its synths.
    EXPECT_EQ(control->mInBuf[0], def->mConstants + 0);
    EXPECT_EQ(control->mInBuf[0], control->mInput[0]->mBuffer);
    EXPECT_FLOAT_EQ(control->mInBuf[0][0], 0.5f);
    // A control-rate output is a single value kept inside its wire, whereas the audio units are
    // checked for reading straight from the buffer of the unit before them.
    EXPECT_EQ(control->mOutBuf[0], &control->mOutput[0]->mScalarValue);
    EXPECT_EQ(first->mInput[0], control->mOutput[0]);
    EXPECT_EQ(g->mUnits[3]->mInBuf[0], first->mOutBuf[0]);
    EXPECT_EQ(first->mOutput[0]->mFromUnit, first);
    for (uint32_t i = 0; i < g->mNumUnits; ++i) {
        EXPECT_EQ(g->mUnits[i]->mParentIndex, static_cast<int16_t>(i));
        // The input pointer table must start at an address fit for pointers, whatever was laid out
        // before it in memory.
        EXPECT_EQ(reinterpret_cast<uintptr_t>(g->mUnits[i]->mInput) % alignof(Wire*), 0u);
    }

    ASSERT_TRUE(Graph_InitUnits(g));
    EXPECT_EQ(gCtors, 15);
    gCalls.clear();
    Graph_Calc(&g->mNode);
    ASSERT_EQ(gCalls.size(), 14u);
    std::vector<int> order;
    for (const Call& c : gCalls)
        order.push_back(c.unit);
    // Unit 1 is the scalar one, so the expected order is 0 and then 2 to 14.
    std::vector<int> expected{0};
    for (int i = 2; i < 15; ++i)
        expected.push_back(i);
    EXPECT_EQ(order, expected);
    // The control value travelled down the whole audio chain.
    EXPECT_FLOAT_EQ(g->mUnits[14]->mOutBuf[0][63], 0.5f);
}

TEST_F(GraphTest, KindWithoutCalcFunctionGetsOneThatDoesNothing)
{
    qxgf::Def d("silent");
    d.unit("GxSilent", qxgf::kAudio, {}, {qxgf::kAudio});
    Graph* g = synth_kit::newSynth(world, read(d), 8);
    ASSERT_NE(g, nullptr);
    ASSERT_TRUE(Graph_InitUnits(g));
    // The constructor leaves the calc function alone, so a non-null pointer here was put in by
    // Graph_InitUnits. The Graph_Calc call below then has something to call.
    ASSERT_NE(g->mUnits[0]->mCalcFunc, nullptr);
    Graph_Calc(&g->mNode);
}

struct ArgCase {
    const char* what;
    std::string args;
    // True reads the arguments as control and value pairs; false reads them as a control, a count
    // and that many values.
    bool pairs;
    std::vector<float> controls; // expected own values of controls 0..5
    // 0 means the control reads its own value, 1 that it is mapped to a control bus and 2 to an
    // audio bus.
    std::vector<int32_t> rates;  // expected control rates
};

// Controls: 0 "freq", 1 "amp", 2..4 "arr", 5 "last".
qxgf::Def controlsDef()
{
    qxgf::Def d("ctls");
    d.control(440.f, "freq");
    d.control(0.1f, "amp");
    // The two unnamed controls after it are further channels of this name, so "arr" covers
    // controls 2 to 4.
    d.control(0.f, "arr");
    d.control(0.f);
    d.control(0.f);
    d.control(9.f, "last");
    d.unit("GxProbe", qxgf::kControl, {d.k(0.f)}, {qxgf::kControl});
    return d;
}

TEST_F(GraphTest, ControlArgumentsSetAndMapControls)
{
    const std::vector<int32_t> own(6, 0);
    // In the last row the list starts at control 2 with a count of 2: "c7" maps control 2, whose
    // own value stays 0, and 3 is written to control 3. A mapping therefore uses up one place in
    // the list, while tags without data, as in the T and N row, use none.
    const ArgCase cases[] = {
        {"name and value", OscArgs().s("freq").f(220.f).bytes(), true, {220, 0.1f, 0, 0, 0, 9}, own},
        {"index and int value", OscArgs().i(1).i(3).bytes(), true, {440, 3, 0, 0, 0, 9}, own},
        {"index array", OscArgs().i(2).open().f(1).f(2).f(3).close().bytes(), true, {440, 0.1f, 1, 2, 3, 9}, own},
        // A run from a name goes on into the controls after it, as one from
        // an index does, up to the synth's last control.
        {"array past the named channels", OscArgs().s("arr").open().f(7).f(8).f(9).f(10).close().bytes(), true,
         {440, 0.1f, 7, 8, 9, 10}, own},
        {"array past the last control", OscArgs().s("last").open().f(1).f(2).close().bytes(), true,
         {440, 0.1f, 0, 0, 0, 1}, own},
        {"map to control bus", OscArgs().s("freq").s("c5").bytes(), true, {440, 0.1f, 0, 0, 0, 9},
         {1, 0, 0, 0, 0, 0}},
        {"map then unmap", OscArgs().s("freq").s("c5").s("freq").s("c").bytes(), true, {440, 0.1f, 0, 0, 0, 9}, own},
        {"other string ignored", OscArgs().s("freq").s("x9").bytes(), true, {440, 0.1f, 0, 0, 0, 9}, own},
        {"map to audio bus", OscArgs().s("amp").s("a3").bytes(), true, {440, 0.1f, 0, 0, 0, 9}, {0, 2, 0, 0, 0, 0}},
        {"trailing name without value", OscArgs().s("freq").f(1).s("amp").bytes(), true, {1, 0.1f, 0, 0, 0, 9}, own},
        {"unknown name and index out of range", OscArgs().s("nope").f(1).i(99).f(1).bytes(), true,
         {440, 0.1f, 0, 0, 0, 9}, own},
        {"no type tags", OscArgs().i(1).f(0.25f).untagged(), true, {440, 0.25f, 0, 0, 0, 9}, own},
        {"data-less tags in an array are passed over", OscArgs().i(2).open().tag('T').f(5).tag('N').close().bytes(),
         true, {440, 0.1f, 5, 0, 0, 9}, own},
        {"array never closed", OscArgs().i(2).open().f(4).f(5).bytes(), true, {440, 0.1f, 4, 5, 0, 9}, own},
        {"counted list by name", OscArgs().s("arr").i(2).f(0.5f).f(0.25f).bytes(), false, {440, 0.1f, 0.5f, 0.25f, 0, 9},
         own},
        {"counted list running out", OscArgs().s("freq").i(3).f(1).bytes(), false, {1, 0.1f, 0, 0, 0, 9}, own},
        {"counted list by name past its channels", OscArgs().s("freq").i(2).f(500).f(0.3f).bytes(), false,
         {500, 0.3f, 0, 0, 0, 9}, own},
        {"counted list with a mapping", OscArgs().i(2).i(2).s("c7").i(3).bytes(), false, {440, 0.1f, 0, 3, 0, 9},
         {0, 0, 1, 0, 0, 0}},
    };
    // All rows share one definition, so a synth that wrote its arguments back into it would spoil
    // the defaults expected by later rows.
    GraphDef* def = read(controlsDef());
    ASSERT_NE(def, nullptr);
    int id = 100;
    for (const ArgCase& c : cases) {
        SCOPED_TRACE(c.what);
        Graph* g = synth_kit::newSynth(world, def, ++id, c.args, c.pairs);
        ASSERT_NE(g, nullptr);
        ASSERT_EQ(g->mNumControls, 6u);
        for (int i = 0; i < 6; ++i) {
            EXPECT_FLOAT_EQ(g->mControls[i], c.controls[i]) << "control " << i;
            EXPECT_EQ(g->mControlRates[i], c.rates[i]) << "control " << i;
            // Mapped controls are left out because their pointer leads to a bus; the next test
            // checks those addresses.
            if (c.rates[i] == 0) {
                EXPECT_EQ(g->mMapControls[i], &g->mControls[i]);
            }
        }
        Node_Delete(&g->mNode);
    }
}

TEST_F(GraphTest, BusMappingPointsAtTheBusAndReadsKeepTheOwnValue)
{
    GraphDef* def = read(controlsDef());
    Graph* g = synth_kit::newSynth(world, def, 20);
    ASSERT_NE(g, nullptr);

    Graph_MapControl(g, 0, 5);
    EXPECT_EQ(g->mMapControls[0], world->mControlBus + 5);
    world->mControlBus[5] = 123.f;
    float value = 0.f;
    EXPECT_EQ(Graph_GetControl(g, 0, value), 0);
    EXPECT_FLOAT_EQ(value, 440.f);

    Graph_MapControl(g, 0, world->mNumControlBusChannels); // beyond the buses: nothing
    EXPECT_EQ(g->mMapControls[0], world->mControlBus + 5);
    // As an unsigned number this value also lies beyond the buses, yet it must unmap the control
    // where the call above changed nothing. The two cases have to be told apart.
    Graph_MapControl(g, 0, static_cast<uint32_t>(-1));
    EXPECT_EQ(g->mMapControls[0], &g->mControls[0]);
    EXPECT_EQ(g->mControlRates[0], 0);

    Graph_MapAudioControl(g, 1, 3);
    // Audio buses lie end to end with one block each, so bus 3 starts at sample 3 * 64 = 192.
    EXPECT_EQ(g->mMapControls[1], world->mAudioBus + 3 * world->mBufLength);
    EXPECT_EQ(g->mAudioBusOffsets[1], 3);
    Graph_MapAudioControl(g, 1, static_cast<uint32_t>(-1));
    EXPECT_EQ(g->mControlRates[1], 0);
    EXPECT_EQ(g->mAudioBusOffsets[1], 3); // the offset is kept

    // Setting a mapped control takes it back to its own value.
    Graph_MapControl(g, 2, 1);
    Graph_SetControl(g, 2, 0.75f);
    EXPECT_EQ(g->mMapControls[2], &g->mControls[2]);
    EXPECT_FLOAT_EQ(g->mControls[2], 0.75f);

    int32_t arr[kQXNameLen] = {};
    str4cpy(arr, "arr");
    // "arr" starts at control 2, so offset 1 writes control 3.
    Graph_SetControl(g, Hash(arr), arr, 1, 6.f);
    EXPECT_FLOAT_EQ(g->mControls[3], 6.f);
    EXPECT_EQ(Graph_GetControl(g, Hash(arr), arr, 2, value), 0);
    // Past its channels a name reads on into the next control, and stops
    // where the synth's controls end.
    EXPECT_EQ(Graph_GetControl(g, Hash(arr), arr, 3, value), 0);
    EXPECT_EQ(value, g->mControls[5]);
    // Offset 3 was control 5, the last one. Offset 4 would be control 6, which does not exist, and
    // gives the same code 8 as asking for index 6 directly.
    EXPECT_EQ(Graph_GetControl(g, Hash(arr), arr, 4, value), 8);
    EXPECT_EQ(Graph_GetControl(g, 6, value), 8);
}

TEST_F(GraphTest, SynthWhoseUnitsAllFinishEndsAndIsFreedAtItsNextCalc)
{
    qxgf::Def d("done");
    d.unit("GxDone", qxgf::kAudio, {}, {qxgf::kAudio});
    d.unit("GxDone", qxgf::kControl, {}, {qxgf::kControl});
    Graph* g = synth_kit::newSynth(world, read(d), 30);
    ASSERT_NE(g, nullptr);
    // False reports that no unit has work left. The synth is not freed here but gets Node_Delete
    // as its calc function, so the group's next pass removes it, running both destructors and no
    // calc.
    EXPECT_FALSE(Graph_InitUnits(g));
    EXPECT_EQ(g->mNode.mCalcFunc, &Node_Delete);
    Group_Calc(&world->mTopGroup->mNode);
    EXPECT_EQ(World_GetNode(world, 30), nullptr);
    EXPECT_EQ(gDtors, 2);
    EXPECT_TRUE(gCalls.empty());
}

TEST_F(GraphTest, DestructorsRunOnlyForConstructedUnits)
{
    qxgf::Def d("dtors");
    d.unit("GxProbe", qxgf::kAudio, {d.k(0.f)}, {qxgf::kAudio});
    GraphDef* def = read(d);

    // Ended before its first calc: freed without ever being built.
    Graph* early = synth_kit::newSynth(world, def, 40);
    ASSERT_NE(early, nullptr);
    Node_End(&early->mNode);
    Group_Calc(&world->mTopGroup->mNode);
    EXPECT_EQ(World_GetNode(world, 40), nullptr);
    // The node was ended while still unbuilt, so running destructors here would act on units whose
    // constructors never ran.
    EXPECT_EQ(gCtors, 0);
    EXPECT_EQ(gDtors, 0);

    // Built at its first calc, which also sounds in that block.
    Graph* built = synth_kit::newSynth(world, def, 41);
    Group_Calc(&world->mTopGroup->mNode);
    EXPECT_EQ(gCtors, 1);
    EXPECT_EQ(gCalls.size(), 1u);
    // The first calc replaces itself with the plain one, so later blocks do not construct the
    // units again.
    EXPECT_EQ(built->mNode.mCalcFunc, &Graph_Calc);
    Node_Delete(&built->mNode);
    EXPECT_EQ(gDtors, 1);
}

TEST_F(GraphTest, PausedBeforeConstructionIsBuiltAndStaysPaused)
{
    qxgf::Def d("paused");
    d.unit("GxProbe", qxgf::kAudio, {d.k(0.f)}, {qxgf::kAudio});
    Graph* g = synth_kit::newSynth(world, read(d), 45);
    // This puts the synth in the state of one paused before its first block. That calc still
    // constructs the units but calculates nothing, then leaves the node on the empty calc
    // function.
    g->mNode.mCalcFunc = &Graph_NullFirstCalc;
    Group_Calc(&world->mTopGroup->mNode);
    EXPECT_EQ(gCtors, 1);
    EXPECT_TRUE(gCalls.empty());
    EXPECT_EQ(g->mNode.mCalcFunc, &Node_NullCalc);
    EXPECT_TRUE(Graph_UnitsConstructed(g));
}

TEST_F(GraphTest, ReferencesAndCountsFollowTheSynth)
{
    qxgf::Def d("refs");
    d.control(1.f, "x");
    d.unit("GxProbe", qxgf::kAudio, {d.k(0.f)}, {qxgf::kAudio});
    d.variant("refs.alt", {2.f});
    GraphDef* def = read(d);
    ASSERT_NE(def, nullptr);
    ASSERT_EQ(def->mNumVariants, 1u);
    GraphDef* variant = &def->mVariants[0];
    // Taken as a baseline because the world is shared by the suite, so the checks below compare
    // differences and not absolute counts.
    const uint32_t units = world->mNumUnits;
    const uint32_t graphs = world->mNumGraphs;

    Graph* g = synth_kit::newSynth(world, variant, 50);
    ASSERT_NE(g, nullptr);
    EXPECT_FLOAT_EQ(g->mControls[0], 2.f);
    EXPECT_EQ(def->mRefCount, 2); // the variant's synth holds the owner
    EXPECT_EQ(world->mNumUnits, units + 1);
    EXPECT_EQ(world->mNumGraphs, graphs + 1);

    // A staged holder keeps the memory while the synth leaves tree and table.
    Graph_AddRef(g);
    Graph_Delete(g);
    EXPECT_EQ(World_GetNode(world, 50), nullptr);
    EXPECT_FALSE(Graph_HasParent(g));
    EXPECT_EQ(def->mRefCount, 2);
    Graph_Release(g);
    EXPECT_EQ(def->mRefCount, 1);
    EXPECT_EQ(world->mNumUnits, units);
    EXPECT_EQ(world->mNumGraphs, graphs);
}

TEST_F(GraphTest, TraceLogsOneBlockThenRunsNormally)
{
    GraphDef* def = read(probeDef(32, 1.f), 3);
    Graph* g = synth_kit::newSynth(world, def, 60);
    ASSERT_TRUE(Graph_InitUnits(g));
    Graph_Trace(g);
    EXPECT_EQ(g->mNode.mCalcFunc, &Graph_CalcTrace);
    g->mNode.mCalcFunc(&g->mNode);
    // A block of 32 in a world block of 64 gives two ticks, and reblocking alone leaves the sample
    // rate at 48000. The probe copies its constant, so input and output both print 1.
    EXPECT_TRUE(logged("\nTRACE 60  probe    #units: 1, block size: 32, sr: 48000\n"));
    EXPECT_TRUE(logged("tick 2 of 2:\n"));
    EXPECT_TRUE(logged("  unit 0 GxProbe\n    in  1\n"));
    EXPECT_TRUE(logged("    out 1\n"));
    EXPECT_EQ(gCalls.size(), 2u);
    // The trace lasts one world block and then puts the normal calc function back by itself.
    EXPECT_EQ(g->mNode.mCalcFunc, &Graph_Calc);
}

} // namespace

} // namespace graph_test
