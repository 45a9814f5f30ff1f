// The definition reader's K2A before each audio-rate unit's sample-read
// input of one value a block: where it adds one and where not, what a
// client still addresses by the definition's own unit indices, the synth's
// life when its units end, and the refusal of a demand-rate unit there.

#include "QX_Graph.h"
#include "synth/server/QX_GraphDef.h"
#include "synth/server/QX_GraphImpl.h"
#include "synth/server/QX_NodeTree.h"
#include "synth/server/QX_UnitDef.h"
#include "QX_Unit.h"
#include "QX_World.h"
#include "synth/server/QX_WorldImpl.h"

#include "SynthTestKit.h"
#include "UnitHarness.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qx_input_lifts_test {

namespace {

using namespace qxgf;

std::string kindOf(const UnitSpec& inSpec) { return reinterpret_cast<const char*>(inSpec.mUnitDef->mUnitDefName); }

TEST(InputLifts, AK2AGoesRightBeforeEachReaderOfOneValueABlock)
{
    World* world = unit_harness::harnessWorld();
    struct Case {
        const char* what;
        void (*build)(Def&);
        int lifts;
    };
    const Case cases[] = {
        {"LPF.ar of a constant at a control's frequency",
         [](Def& d) {
             const int ctl = d.unit("Control", kControl, {}, {kControl}, static_cast<int16_t>(d.control(1.f)));
             const int lpf = d.unit("LPF", kAudio, {d.k(0.5f), U(ctl)}, {kAudio});
             d.unit("Out", kAudio, {d.k(0.f), U(lpf)}, {});
         },
         // The signal only: LPF reads its frequency in any form itself.
         1},
        {"LPF.ar of audio, LPF.kr of a constant",
         [](Def& d) {
             const int sine = d.unit("SinOsc", kAudio, {d.k(440.f), d.k(0.f)}, {kAudio});
             const int lpf = d.unit("LPF", kAudio, {U(sine), U(sine)}, {kAudio});
             const int lpfk = d.unit("LPF", kControl, {d.k(0.5f), d.k(100.f)}, {kControl});
             d.unit("Out", kAudio, {d.k(0.f), U(lpf), U(lpfk)}, {});
         },
         // Out's channel of a control-rate unit; SinOsc reads its constants itself.
         1},
        {"an operator beside a signal, and one of constants alone",
         [](Def& d) {
             const int sine = d.unit("SinOsc", kAudio, {U(d.unit("DC", kAudio, {d.k(440.f)}, {kAudio})),
                                                        U(d.unit("DC", kAudio, {d.k(0.f)}, {kAudio}))},
                                     {kAudio});
             const int times = d.unit("BinaryOpUGen", kAudio, {U(sine), d.k(0.5f)}, {kAudio}, 2);
             const int sum = d.unit("BinaryOpUGen", kAudio, {d.k(0.5f), d.k(0.25f)}, {kAudio}, 0);
             d.unit("Out", kAudio, {d.k(0.f), U(times), U(sum)}, {});
         },
         1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Def d("lifts");
        c.build(d);
        GraphDef* def = synth_kit::readDef(world, d);
        ASSERT_NE(def, nullptr);
        EXPECT_EQ(def->mNumDefUnits, d.units.size());
        EXPECT_EQ(def->mNumUnitSpecs, d.units.size() + size_t(c.lifts));
        // Each added K2A reads what its reader was given and feeds the next entry's reader.
        for (uint32 s = 0; s < def->mNumUnitSpecs; ++s) {
            const UnitSpec& entry = def->mUnitSpecs[s];
            if (entry.mDefIndex >= 0) {
                EXPECT_EQ(kindOf(entry), d.units[size_t(entry.mDefIndex)].name);
                continue;
            }
            EXPECT_EQ(kindOf(entry), "K2A");
            EXPECT_EQ(entry.mCalcRate, calc_FullRate);
            bool read = false;
            for (uint32 r = s + 1; r < def->mNumUnitSpecs && !read; ++r)
                for (uint32 i = 0; i < def->mUnitSpecs[r].mNumInputs; ++i)
                    read = read || def->mUnitSpecs[r].mInputSpec[i].mFromUnitIndex == int32(s);
            EXPECT_TRUE(read) << "K2A at " << s;
        }
        synth_kit::releaseDef(def);
    }
}

// Unit commands, the world's unit count and the done check see the
// definition's units only: LPF.ar(0.5) under FreeSelfWhenDone plays on.
TEST(InputLifts, ASynthKeepsTheDefinitionsUnitIndicesAndLivesOn)
{
    World* world = unit_harness::harnessWorld();
    Def d("lifted-synth");
    const int lpf = d.unit("LPF", kAudio, {d.k(0.5f), d.k(1000.f)}, {kAudio});
    d.unit("FreeSelfWhenDone", kControl, {U(lpf)}, {kControl});
    // An operator of constants alone plays their result, not silence.
    const int sum = d.unit("BinaryOpUGen", kAudio, {d.k(0.5f), d.k(0.25f)}, {kAudio}, 0);
    d.unit("Out", kAudio, {d.k(4.f), U(lpf), U(sum)}, {});
    GraphDef* def = synth_kit::readDef(world, d);
    ASSERT_NE(def, nullptr);
    ASSERT_EQ(def->mNumUnitSpecs, 6u);
    const uint32 unitsBefore = world->mNumUnits;
    Graph* g = synth_kit::newSynth(world, def, 77);
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(world->mNumUnits, unitsBefore + 4);
    for (int b = 0; b < 8; ++b) {
        EngineCore_BeginBlock(world);
        EngineCore_RunBlock(world, 0);
    }
    ASSERT_EQ(world->mTopGroup->mHead, &g->mNode) << "the synth ended";
    ASSERT_EQ(Graph_NumDefUnits(g), 4u);
    for (uint32 i = 0; i < 4; ++i) {
        ::Unit* unit = Graph_DefUnit(g, i);
        ASSERT_NE(unit, nullptr);
        EXPECT_EQ(reinterpret_cast<const char*>(unit->mUnitDef->mUnitDefName), d.units[i].name);
        EXPECT_EQ(unit->mParentIndex, int16(i));
    }
    EXPECT_EQ(Graph_DefUnit(g, 4), nullptr);
    EXPECT_EQ(Graph_DefUnit(g, 0)->mDone, 0);
    const float* out = world->mAudioBus + 4 * world->mBufLength;
    EXPECT_NEAR(out[world->mBufLength - 1], 0.5f, 1e-3);
    for (int32 i = 0; i < world->mBufLength; ++i)
        ASSERT_EQ(out[world->mBufLength + i], 0.75f) << i;
    Group_DeleteAll(world->mTopGroup);
    EXPECT_EQ(world->mNumUnits, unitsBefore);
    synth_kit::releaseDef(def);
}

TEST(InputLifts, ADemandRateUnitReadSampleBySampleIsRefusedWithUnitAndInputNamed)
{
    World* world = unit_harness::harnessWorld();
    Def d("demand-into-lpf");
    const int seq = d.unit("Dseq", kDemand, {d.k(1.f), d.k(1.f), d.k(2.f)}, {kDemand});
    const int lpf = d.unit("LPF", kAudio, {U(seq), d.k(1000.f)}, {kAudio});
    d.unit("Out", kAudio, {d.k(0.f), U(lpf)}, {});
    const std::string blob = file({d});
    std::string error;
    GraphDef* def = GraphDef_Recv(world, blob.data(), blob.size(), nullptr, &error);
    EXPECT_EQ(def, nullptr);
    EXPECT_EQ(error, "demand-into-lpf: unit 1 LPF input 0: a demand-rate unit cannot be read sample by sample");
}

// A consumer of demand pulls a demand-rate unit on the inputs it reads at a
// sample (a step's length, a grain's parameters): the reader takes it there.
TEST(InputLifts, ADemandRateUnitIsTakenWhereTheUnitPullsIt)
{
    World* world = unit_harness::harnessWorld();
    struct Case {
        const char* unit;
        std::vector<float> fixed; // the inputs after the pulled one
        size_t pulled;
    };
    // TDuty's steps of 0.001 s, 48 samples: a one-sample level at each.
    // GrainSin's grains of 0.001 s at each trigger of an Impulse.
    const Case cases[] = {
        {"TDuty", {0.f, 0.f, 1.f, 0.f}, 0},
        {"GrainSin", {440.f, 0.f, -1.f, 8.f}, 1},
    };
    for (const Case& c : cases) {
        Def d(std::string("pulled-") + c.unit);
        const int seq = d.unit("Dseq", kDemand, {d.k(1000.f), d.k(0.001f)}, {kDemand});
        std::vector<Input> inputs;
        if (c.pulled == 1)
            inputs.push_back(U(d.unit("Impulse", kAudio, {d.k(500.f), d.k(0.f)}, {kAudio})));
        inputs.push_back(U(seq));
        for (float v : c.fixed)
            inputs.push_back(d.k(v));
        const int u = d.unit(c.unit, kAudio, inputs, c.pulled == 1 ? std::vector<int8_t>{kAudio, kAudio}
                                                                     : std::vector<int8_t>{kAudio});
        d.unit("Out", kAudio, {d.k(4.f), U(u)}, {});
        const auto played = synth_kit::play(world, d, 4, 4, 1);
        ASSERT_TRUE(played.read) << c.unit;
        int sounding = 0;
        for (float x : played.buses[0])
            sounding += x != 0.f && x == x ? 1 : 0;
        EXPECT_GT(sounding, 4) << c.unit << ": the pulled durations gave no steps or grains";
    }
}

} // namespace

} // namespace qx_input_lifts_test
