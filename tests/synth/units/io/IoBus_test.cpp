// The bus and control family, driven through real synths in a real world:
// touched stamps between synths, bus-index rules, feedback readers, local
// buses, the reblocked slices and the control units.

#include "QX_Graph.h"
#include "synth/server/QX_GraphDef.h"
#include "synth/server/QX_GraphImpl.h"
#include "synth/server/QX_Group.h"
#include "QX_InterfaceTable.h"
#include "synth/server/QX_Library.h"
#include "synth/server/QX_NodeTree.h"
#include "synth/common/QX_Str.h"
#include "QX_Unit.h"
#include "synth/server/QX_UnitDef.h"
#include "QX_Wire.h"
#include "QX_World.h"
#include "synth/server/QX_WorldImpl.h"

#include "SynthTestKit.h"
#include "UnitHarness.h"
#include "SynthFloats.h"

#include <gtest/gtest.h>

#include <bit>

#include <cmath>
#include <cstring>
#include <map>
#include <string>
#include <vector>

// Defined with the bus units: the whole-block forms of a writer kind this
// processor runs, first choice first, the plain loop last.
int IOUGens_WholeBlockForms(const char* inKind, int32 inLength, UnitCalcFunc* outForms, int inMax);

namespace io_bus_test {

using qxgf::kAudio;
using qxgf::kControl;
using qxgf::kScalar;
using qxgf::U;

namespace {

// Test source: sample k = in0 + in1 * block counter + 100 * tick + k, so a
// value tells which block, tick and sample produced it.
void IoSrc_next(Unit* unit, int n)
{
    const float base = unit->mInBuf[0][0] + unit->mInBuf[1][0] * static_cast<float>(unit->mWorld->mBufCounter)
        + 100.f * static_cast<float>(unit->mParent->mTickCounter);
    for (int k = 0; k < n; ++k)
        unit->mOutBuf[0][k] = base + static_cast<float>(k);
}
void IoSrc_Ctor(Unit* unit) { unit->mCalcFunc = &IoSrc_next; }

// Test probe: records input 0 at every calculation under the id of input 1.
std::map<int, std::vector<std::vector<float>>> gProbes;
void IoProbe_next(Unit* unit, int n)
{
    const int length = unit->mInput[0]->mCalcRate == calc_FullRate ? n : 1;
    gProbes[static_cast<int>(unit->mInBuf[1][0])].emplace_back(unit->mInBuf[0], unit->mInBuf[0] + length);
}
void IoProbe_Ctor(Unit* unit) { unit->mCalcFunc = &IoProbe_next; }

using synth_floats::kNaN;

// Small definition builder over the test-side writer.
struct Def : qxgf::Def {
    explicit Def(const char* inName = "io") : qxgf::Def(inName) {}
    qxgf::Input src(float inBase, float inPerBlock = 0.f, int8_t inRate = kAudio)
    {
        return U(unit("IoSrc", inRate, {k(inBase), k(inPerBlock)}, {inRate}));
    }
    // A Control unit for one new control; its output.
    qxgf::Input ctl(float inInitial)
    {
        const int32_t index = control(inInitial);
        return U(unit("Control", kControl, {}, {kControl}, static_cast<int16_t>(index)));
    }
    void probe(qxgf::Input inInput, int inId, int8_t inRate = kAudio)
    {
        unit("IoProbe", inRate, {inInput, k(static_cast<float>(inId))}, {});
    }
    std::vector<qxgf::Input> outs(int inUnit, int inCount)
    {
        std::vector<qxgf::Input> r;
        for (int i = 0; i < inCount; ++i)
            r.push_back(U(inUnit, i));
        return r;
    }
};

std::vector<int8_t> rates(int inCount, int8_t inRate) { return std::vector<int8_t>(static_cast<size_t>(inCount), inRate); }

class IOUGensTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        unit_harness::harnessWorld(64, 48000.0);
        UnitDef_Create("IoSrc", sizeof(Unit), &IoSrc_Ctor, nullptr, 0);
        UnitDef_Create("IoProbe", sizeof(Unit), &IoProbe_Ctor, nullptr, 0);
    }

    void SetUp() override
    {
        gProbes.clear();
        use(64);
    }

    void TearDown() override
    {
        for (World* w : worlds)
            Group_DeleteAll(w->mTopGroup);
        for (GraphDef* def : defs)
            synth_kit::releaseDef(def);
    }

    // Switches to the harness world of this block length with clean buses.
    void use(int inBlockSize)
    {
        world = unit_harness::harnessWorld(inBlockSize, 48000.0);
        worlds.push_back(world);
        std::memset(world->mAudioBus, 0, sizeof(float) * world->mNumAudioBusChannels * world->mBufLength);
        std::memset(world->mControlBus, 0, sizeof(float) * world->mNumControlBusChannels);
        for (uint32 i = 0; i < world->mNumAudioBusChannels; ++i)
            world->mAudioBusTouched[i] = -1;
        for (uint32 i = 0; i < world->mNumControlBusChannels; ++i)
            world->mControlBusTouched[i] = -1;
    }

    Graph* play(const qxgf::Def& inDef, int32_t inVersion = 2)
    {
        GraphDef* def = synth_kit::readDef(world, inDef, inVersion);
        if (!def)
            return nullptr;
        defs.push_back(def);
        return synth_kit::newSynth(world, def, nextId++);
    }

    void block(int inCount = 1)
    {
        for (int i = 0; i < inCount; ++i) {
            EngineCore_BeginBlock(world);
            EngineCore_RunBlock(world, 0);
        }
    }

    float* abus(int inChannel) const { return world->mAudioBus + inChannel * world->mBufLength; }
    bool stamped(int inChannel) const { return world->mAudioBusTouched[inChannel] == world->mBufCounter; }
    int length() const { return world->mBufLength; }
    float counter() const { return static_cast<float>(world->mBufCounter); }

    // What the host does with outside audio: fills a bus for the coming block
    // and stamps it with that block's counter.
    template <class F>
    void feed(int inChannel, F inValue)
    {
        for (int i = 0; i < length(); ++i)
            abus(inChannel)[i] = inValue(i);
        world->mAudioBusTouched[inChannel] = world->mBufCounter + 1;
    }

    const std::vector<float>& lastProbe(int inId) { return gProbes[inId].back(); }

    World* world = nullptr;
    std::vector<World*> worlds;
    std::vector<GraphDef*> defs;
    int nextId = 1000;
};

// ------------------------------------------------------------ registration

std::vector<std::pair<std::string, bool>> gDefined;
bool recordDefine(const char* inName, size_t inSize, UnitCtorFunc inCtor, UnitDtorFunc inDtor, uint32 inFlags)
{
    EXPECT_GE(inSize, sizeof(Unit)) << inName;
    EXPECT_NE(inCtor, nullptr) << inName;
    // Control's outputs may be read where the controls are held, which
    // TrigControl's resets rule out for the synths that have one.
    const std::string name = inName;
    uint32 flags = 0;
    if (name == "Control")
        flags = kUnitDef_OutputsAreControls;
    else if (name == "TrigControl")
        flags = kUnitDef_WritesControls;
    EXPECT_EQ(inFlags, flags) << inName;
    gDefined.emplace_back(inName, inDtor != nullptr);
    return true;
}

TEST_F(IOUGensTest, LoadRegistersTheSixteenKindsInOrderWithTheirDestructorsAndFlags)
{
    static InterfaceTable recorder = gInterfaceTable;
    recorder.fDefineUnit = &recordDefine;
    gDefined.clear();
    IO_Load(&recorder);
    IO_Load(&gInterfaceTable); // the real table again for the units' later calls

    const std::vector<std::pair<std::string, bool>> expected = {
        {"OffsetOut", true}, {"LocalIn", true},    {"XOut", false},       {"LagControl", true},
        {"AudioControl", true}, {"Control", false}, {"TrigControl", false}, {"ReplaceOut", false},
        {"Out", false},      {"LocalOut", false},  {"In", true},          {"LagIn", false},
        {"InFeedback", true}, {"InTrig", false},   {"SharedOut", false},  {"SharedIn", false},
    };
    EXPECT_EQ(gDefined, expected);
}

// ------------------------------------------------------------ stamps between synths

struct PairCase {
    const char* name;
    const char* first;
    const char* second;
    float secondLevel; // XOut only
    float want[2];     // weights of the first and second signal in the bus
};

TEST_F(IOUGensTest, SecondWriterAddsOrReplacesAndTheFirstWriterOfEachBlockStartsAfresh)
{
    const PairCase cases[] = {
        {"Out+Out", "Out", "Out", 0.f, {1.f, 1.f}},
        {"Out+ReplaceOut", "Out", "ReplaceOut", 0.f, {0.f, 1.f}},
        {"ReplaceOut+Out", "ReplaceOut", "Out", 0.f, {1.f, 1.f}},
        {"Out+XOut(1)", "Out", "XOut", 1.f, {0.f, 1.f}},
        {"Out+XOut(0)", "Out", "XOut", 0.f, {1.f, 0.f}},
    };
    // 36 and 60 leave tails past the last full vector of the wide forms (60
    // also one group of eight past the sixteen-lane groups).
    for (int blockSize : {64, 36, 60}) {
        for (const PairCase& c : cases) {
            SCOPED_TRACE(c.name + std::string(" at ") + std::to_string(blockSize));
            use(blockSize);
            const float bases[2] = {1.f, 1000.f};
            const char* kinds[2] = {c.first, c.second};
            for (int s = 0; s < 2; ++s) {
                Def d;
                qxgf::Input sig = d.src(bases[s]);
                if (std::strcmp(kinds[s], "XOut") == 0)
                    d.unit("XOut", kAudio, {d.k(10.f), d.k(c.secondLevel), sig}, {});
                else
                    d.unit(kinds[s], kAudio, {d.k(10.f), sig}, {});
                ASSERT_NE(play(d), nullptr);
            }
            block(2);
            EXPECT_TRUE(stamped(10));
            for (int k = 0; k < length(); ++k)
                ASSERT_EQ(abus(10)[k], c.want[0] * (1.f + k) + c.want[1] * (1000.f + k)) << k;
            Group_DeleteAll(world->mTopGroup);
        }
    }
}

// Every wider form of Out and ReplaceOut this processor runs, installed in
// turn in three writers of two channels each, leaves the buses bit for bit
// as the plain loop does: the first writer replaces, the second and third add
// or replace, the third writing one signal to both channels, over a block's
// tails past the last full vector.
TEST_F(IOUGensTest, EveryWiderFormOfOutAndReplaceOutWritesAsThePlainLoop)
{
    constexpr int kMaxForms = 8;
    for (const char* kind : {"Out", "ReplaceOut"}) {
        for (int blockSize : {64, 48, 36, 60, 7}) {
            SCOPED_TRACE(kind + std::string(" at ") + std::to_string(blockSize));
            UnitCalcFunc forms[kMaxForms];
            const int count = IOUGens_WholeBlockForms(kind, blockSize, forms, kMaxForms);
            ASSERT_GE(count, 1);
            std::vector<std::vector<uint32_t>> results;
            for (int f = 0; f < count; ++f) {
                use(blockSize);
                // Fractional bases, so the second writer's sums round; none
                // follows the block counter, which runs on between forms.
                const float bases[3][2] = {{0.1f, 3.7f}, {1000.3f, -0.55f}, {-7.3f, -7.3f}};
                for (const auto& base : bases) {
                    Def d;
                    qxgf::Input a = d.src(base[0]);
                    qxgf::Input b = base[1] == base[0] ? a : d.src(base[1]);
                    d.unit(kind, kAudio, {d.k(10.f), a, b}, {});
                    Graph* g = play(d);
                    ASSERT_NE(g, nullptr);
                    const uint32 writer = g->mNumUnits - 1;
                    ASSERT_EQ(writer, base[1] == base[0] ? 1u : 2u);
                    // Built now, or the first block's construction would
                    // choose again.
                    ASSERT_EQ(Graph_BuildUnits(g), -1);
                    g->mUnits[writer]->mCalcFunc = forms[f];
                }
                block(2);
                std::vector<uint32_t> bits;
                for (int ch : {10, 11}) {
                    EXPECT_TRUE(stamped(ch)) << f;
                    for (int k = 0; k < length(); ++k)
                        bits.push_back(std::bit_cast<uint32_t>(abus(ch)[k]));
                }
                results.push_back(bits);
                Group_DeleteAll(world->mTopGroup);
            }
            for (int f = 0; f + 1 < count; ++f)
                EXPECT_EQ(results[f], results.back()) << "form " << f << " of " << count;
        }
    }
}

TEST_F(IOUGensTest, XOutAtLevelZeroLeavesAnUnwrittenBusUnstampedSoInReadsSilence)
{
    abus(12)[0] = 7.f; // left over from an earlier block
    Def w;
    w.unit("XOut", kAudio, {w.k(12.f), w.k(0.f), w.src(5.f)}, {});
    ASSERT_NE(play(w), nullptr);
    Def r;
    r.probe(U(r.unit("In", kAudio, {r.k(12.f)}, {kAudio})), 1);
    ASSERT_NE(play(r), nullptr);
    block();
    EXPECT_FALSE(stamped(12));
    EXPECT_EQ(abus(12)[0], 7.f);
    EXPECT_EQ(lastProbe(1), std::vector<float>(64, 0.f));
}

struct ReadCase {
    const char* name;
    const char* reader;
    bool readerFirst;
    int lag; // 0: this block's samples, 1: the previous block's, -1: silence
};

TEST_F(IOUGensTest, ReadersSeeTheBlockAsWrittenBeforeThemOrOneBlockLateForFeedback)
{
    const ReadCase cases[] = {
        {"In after writer", "In", false, 0},
        {"In before writer", "In", true, -1},
        {"InFeedback after writer", "InFeedback", false, 0},
        {"InFeedback before writer", "InFeedback", true, 1},
    };
    for (const ReadCase& c : cases) {
        SCOPED_TRACE(c.name);
        Def w;
        w.unit("Out", kAudio, {w.k(14.f), w.src(0.f, 1000.f)}, {});
        Def r;
        r.probe(U(r.unit(c.reader, kAudio, {r.k(14.f)}, {kAudio})), 1);
        if (c.readerFirst) {
            ASSERT_NE(play(r), nullptr);
            ASSERT_NE(play(w), nullptr);
        } else {
            ASSERT_NE(play(w), nullptr);
            ASSERT_NE(play(r), nullptr);
        }
        block(3);
        const std::vector<float>& got = lastProbe(1);
        for (int k = 0; k < length(); ++k) {
            const float want = c.lag < 0 ? 0.f : 1000.f * (counter() - static_cast<float>(c.lag)) + k;
            ASSERT_EQ(got[k], want) << k;
        }
        Group_DeleteAll(world->mTopGroup);
        gProbes.clear();
    }
}

TEST_F(IOUGensTest, InFeedbackDeliversEachWrittenBlockOnceUnlessItsIndexChanges)
{
    for (bool moveIndex : {false, true}) {
        SCOPED_TRACE(moveIndex ? "index moved" : "index kept");
        // The writer runs first, so its block is delivered as current.
        Def w;
        w.unit("Out", kAudio, {w.ctl(16.f), w.src(0.f, 1000.f)}, {});
        Graph* writer = play(w);
        Def r;
        r.probe(U(r.unit("InFeedback", kAudio, {r.ctl(16.f)}, {kAudio})), 1);
        Graph* reader = play(r);
        ASSERT_TRUE(writer && reader);
        block();
        const float written = counter();
        EXPECT_EQ(lastProbe(1)[5], 1000.f * written + 5);

        // The writer moves away: bus 16 still holds that block, stamped one behind.
        Graph_SetControl(writer, 0, 18.f);
        if (moveIndex)
            Graph_SetControl(reader, 0, 16.5f); // same bus, new value
        block();
        EXPECT_EQ(lastProbe(1)[5], moveIndex ? 1000.f * written + 5 : 0.f);
        block();
        EXPECT_EQ(lastProbe(1)[5], 0.f);
        Group_DeleteAll(world->mTopGroup);
        gProbes.clear();
    }
}

// Control writes its output only when the value's bits change; a change that
// compares equal (+0 to -0) or a NaN must still come through.
TEST_F(IOUGensTest, ControlFollowsEveryChangeOfItsValuesBitForBit)
{
    Def d;
    d.probe(d.ctl(1.f), 1, kControl);
    const int32_t first = d.control(1.f);
    d.control(1.f);
    const int pair = d.unit("Control", kControl, {}, rates(2, kControl), static_cast<int16_t>(first));
    d.probe(U(pair, 0), 2, kControl);
    d.probe(U(pair, 1), 3, kControl);
    Graph* g = play(d);
    ASSERT_TRUE(g);
    const float kNegNaN = -std::nanf("7");
    for (float v : {1.f, 1.f, 0.f, -0.f, -0.f, kNaN, kNegNaN, 0.f, 2.5f}) {
        Graph_SetControl(g, 0, v);
        Graph_SetControl(g, 1, v);
        Graph_SetControl(g, 2, -v);
        block();
        EXPECT_EQ(std::bit_cast<uint32>(lastProbe(1)[0]), std::bit_cast<uint32>(v)) << v;
        EXPECT_EQ(std::bit_cast<uint32>(lastProbe(2)[0]), std::bit_cast<uint32>(v)) << v;
        EXPECT_EQ(std::bit_cast<uint32>(lastProbe(3)[0]), std::bit_cast<uint32>(-v)) << v;
    }
    // Mapped to a control bus, it follows the bus.
    Graph_MapControl(g, 0, 7);
    for (float v : {0.f, -0.f, 3.f}) {
        world->mControlBus[7] = v;
        block();
        EXPECT_EQ(std::bit_cast<uint32>(lastProbe(1)[0]), std::bit_cast<uint32>(v)) << v;
    }
}

// ------------------------------------------------------------ bus index rules

struct IndexCase {
    float index;
    bool first;  // channel 0 written into the span's first bus
    bool second; // channel 1 written into the span's second bus
};

TEST_F(IOUGensTest, OutOfRangeIndicesKeepTheSpanAndSkipChannelsPastTheEnd)
{
    // Span starts on buses 4 and 5; 32 audio and 64 control buses.
    const IndexCase audioCases[] = {{4.f, true, true}, {31.f, true, false}, {-3.f, true, true}, {kNaN, true, true},
                                    {1e10f, true, true}};
    const IndexCase controlCases[] = {{4.f, true, true}, {63.f, true, false}, {-3.f, true, true}, {70.f, false, false}};
    for (int8_t rate : {kAudio, kControl}) {
        SCOPED_TRACE(rate == kAudio ? "audio" : "control");
        Def d;
        d.unit("Out", rate, {d.ctl(4.f), d.src(1.f, 0.f, rate), d.src(2.f, 0.f, rate)}, {});
        Graph* g = play(d);
        ASSERT_NE(g, nullptr);
        block();
        const auto& cases = rate == kAudio ? std::vector<IndexCase>(std::begin(audioCases), std::end(audioCases))
                                           : std::vector<IndexCase>(std::begin(controlCases), std::end(controlCases));
        for (const IndexCase& c : cases) {
            SCOPED_TRACE(c.index);
            Graph_SetControl(g, 0, c.index);
            block();
            const bool audio = rate == kAudio;
            const int32* touched = audio ? world->mAudioBusTouched : world->mControlBusTouched;
            const float* b4 = audio ? abus(4) : world->mControlBus + 4;
            const float* b5 = audio ? abus(5) : world->mControlBus + 5;
            EXPECT_EQ(touched[4] == world->mBufCounter, c.first);
            EXPECT_EQ(touched[5] == world->mBufCounter, c.second);
            if (c.first) {
                EXPECT_EQ(b4[0], 1.f);
            }
            if (c.second) {
                EXPECT_EQ(b5[0], 2.f);
            }
            // Nothing strays onto neighbouring or far channels.
            EXPECT_NE(touched[3], world->mBufCounter);
            EXPECT_NE(touched[6], world->mBufCounter);
            EXPECT_NE(touched[audio ? 31 : 63], world->mBufCounter);
        }
        Group_DeleteAll(world->mTopGroup);
    }
}

TEST_F(IOUGensTest, ReadersOutputZerosForChannelsPastTheLastBus)
{
    feed(31, [](int i) { return 3.f + i; });
    world->mControlBus[63] = 9.f;
    world->mControlBus[0] = 4.f;
    Def d;
    const int in = d.unit("In", kAudio, {d.k(31.f)}, rates(2, kAudio));
    d.probe(U(in, 0), 1);
    d.probe(U(in, 1), 2);
    const int ink = d.unit("In", kControl, {d.k(63.f)}, rates(2, kControl));
    d.probe(U(ink, 0), 3, kControl);
    d.probe(U(ink, 1), 4, kControl);
    ASSERT_NE(play(d), nullptr);
    block();
    // The audio span stays on bus 0 (unstamped); the control span on bus 0.
    EXPECT_EQ(lastProbe(1), std::vector<float>(64, 0.f));
    EXPECT_EQ(lastProbe(2), std::vector<float>(64, 0.f));
    EXPECT_EQ(lastProbe(3)[0], 4.f);
    EXPECT_EQ(lastProbe(4)[0], 0.f);
}

// ------------------------------------------------------------ XOut levels

TEST_F(IOUGensTest, XOutRampsTheLevelAcrossOneBlockWithEachLoopsMix)
{
    // 64 runs the vector form: out (1 - x) + in x; 24 the plain one: out + x (in - out).
    for (int blockSize : {64, 24}) {
        SCOPED_TRACE(blockSize);
        use(blockSize);
        Def w;
        w.unit("Out", kAudio, {w.k(8.f), w.src(1.f)}, {});
        ASSERT_NE(play(w), nullptr);
        Def x;
        x.unit("XOut", kAudio, {x.k(8.f), x.ctl(0.2f), x.src(50.f)}, {});
        Graph* g = play(x);
        ASSERT_NE(g, nullptr);
        block();
        Graph_SetControl(g, 0, 0.8f);
        block();
        const float slope = (0.8f - 0.2f) * static_cast<float>(1.0 / blockSize);
        float level = 0.2f;
        for (int k = 0; k < blockSize; ++k) {
            const float out = 1.f + k;
            const float in = 50.f + k;
            const float want = blockSize == 64 ? out * (1.f - level) + in * level : out + level * (in - out);
            ASSERT_EQ(abus(8)[k], want) << k;
            level += slope;
        }
        // Held level afterwards.
        block();
        EXPECT_EQ(abus(8)[3], blockSize == 64 ? 4.f * (1.f - 0.8f) + 53.f * 0.8f : 4.f + 0.8f * (53.f - 4.f));
        Group_DeleteAll(world->mTopGroup);
    }
}

// ------------------------------------------------------------ OffsetOut

TEST_F(IOUGensTest, OffsetOutDelaysBySampleOffsetAndCarriesTheTailIntoTheNextBlock)
{
    struct Case {
        int32_t synthBlock;
        int offset;
    };
    // Whole-block synth, and a 16-sample synth whose offset ends inside its second tick;
    // each freed once after the next block began (a timed free) and once before (an
    // untimed one, performed between blocks), on a private bus and on an output bus,
    // which the block's start clears.
    for (const Case c : {Case{0, 10}, Case{16, 20}})
    for (const bool beforeTheBlock : {false, true})
    for (const int bus : {20, 1}) {
        SCOPED_TRACE(c.synthBlock);
        SCOPED_TRACE(beforeTheBlock);
        SCOPED_TRACE(bus);
        Def d;
        d.unit("OffsetOut", kAudio, {d.k(float(bus)), d.src(0.f, 1000.f)}, {});
        d.block(c.synthBlock);
        world->mSampleOffset = c.offset;
        Graph* g = play(d, 3);
        world->mSampleOffset = 0;
        ASSERT_NE(g, nullptr);
        const int n = c.synthBlock ? c.synthBlock : 64;
        // Synth stream position q of the block with counter b.
        auto source = [n](float b, int q) { return 1000.f * b + 100.f * static_cast<float>(q / n) + q % n; };
        block();
        const float b1 = counter();
        for (int k = 0; k < 64; ++k)
            ASSERT_EQ(abus(bus)[k], k < c.offset ? 0.f : source(b1, k - c.offset)) << k;
        block();
        const float b2 = counter();
        for (int k = 0; k < 64; ++k)
            ASSERT_EQ(abus(bus)[k], k < c.offset ? source(b1, 64 - c.offset + k) : source(b2, k - c.offset)) << k;

        // Freed before anything wrote the bus in the next block: the carry still lands there.
        if (beforeTheBlock) {
            Node_Delete(&g->mNode);
            EngineCore_BeginBlock(world);
        } else {
            EngineCore_BeginBlock(world);
            Node_Delete(&g->mNode);
        }
        EXPECT_TRUE(stamped(bus));
        for (int k = 0; k < 64; ++k)
            ASSERT_EQ(abus(bus)[k], k < c.offset ? source(b2, 64 - c.offset + k) : 0.f) << k;
        EngineCore_RunBlock(world, 0);
    }
}

// ------------------------------------------------------------ local bus

TEST_F(IOUGensTest, LocalInDeliversLocalOutOneBlockLateAndASecondLocalInStaysSilent)
{
    Def d;
    const int in = d.unit("LocalIn", kAudio, {d.k(0.5f)}, {kAudio});
    const int second = d.unit("LocalIn", kAudio, {d.k(0.25f)}, {kAudio});
    d.probe(U(in), 1);
    d.probe(U(second), 2);
    d.unit("LocalOut", kAudio, {d.src(0.f, 1000.f)}, {});
    const int kin = d.unit("LocalIn", kControl, {d.k(0.75f)}, {kControl});
    d.probe(U(kin), 3, kControl);
    d.unit("LocalOut", kControl, {d.src(3.f, 1000.f, kControl)}, {});
    ASSERT_NE(play(d), nullptr);

    block();
    EXPECT_EQ(lastProbe(1), std::vector<float>(64, 0.5f));
    EXPECT_EQ(lastProbe(3)[0], 0.75f);
    for (int i = 0; i < 2; ++i) {
        const float previous = counter();
        block();
        EXPECT_EQ(lastProbe(1)[0], 1000.f * previous);
        EXPECT_EQ(lastProbe(1)[63], 1000.f * previous + 63);
        EXPECT_EQ(lastProbe(3)[0], 1000.f * previous + 3);
    }
    EXPECT_EQ(lastProbe(2), std::vector<float>(64, 0.f));
}

// A synth made in the world's very first block, as "/s_new" builds it
// there, has a LocalIn whose bus no LocalOut has written: its first sample
// and its first block are its defaults, not the memory its bus was given
// (here memory the pool hands back holding another user's samples), also
// where the block before the first is the counter's -1.
TEST_F(IOUGensTest, ALocalInMadeInTheWorldsFirstBlockGivesItsDefaults)
{
    const int32 counter = world->mBufCounter;
    world->mBufCounter = 0;
    for (int rate : {kAudio, kControl}) {
        SCOPED_TRACE(rate == kAudio ? "audio" : "control");
        // The pool hands the LocalIn's bus back as another user left it.
        const size_t bytes = (64 + 2 + 32) * sizeof(float);
        for (size_t size : {bytes, (1 + 2 + 32) * sizeof(float)}) {
            auto* stale = static_cast<float*>(World_Alloc(world, size));
            ASSERT_NE(stale, nullptr);
            std::fill_n(stale, size / sizeof(float), 12345.f);
            World_Free(world, stale);
        }
        Def d;
        const int in = d.unit("LocalIn", int8_t(rate), {d.k(0.5f)}, {int8_t(rate)});
        d.probe(U(in), 1, int8_t(rate));
        d.unit("LocalOut", int8_t(rate), {d.src(0.f, 1000.f, int8_t(rate))}, {});
        Graph* g = play(d);
        ASSERT_NE(g, nullptr);
        ASSERT_EQ(Graph_BuildUnits(g), -1);
        EXPECT_EQ(Graph_DefUnit(g, uint32(in))->mOutBuf[0][0], 0.5f);
        gProbes.clear();
        block();
        EXPECT_EQ(lastProbe(1), std::vector<float>(rate == kAudio ? 64 : 1, 0.5f));
        Group_DeleteAll(world->mTopGroup);
        world->mBufCounter = 0;
    }
    world->mBufCounter = counter;
}

TEST_F(IOUGensTest, LocalOutWithoutALocalInWritesNothing)
{
    Def d;
    d.unit("LocalOut", kAudio, {d.src(1.f)}, {});
    d.unit("Out", kAudio, {d.k(9.f), d.src(2.f)}, {});
    ASSERT_NE(play(d), nullptr);
    block(2);
    EXPECT_EQ(abus(9)[1], 3.f);
}

TEST_F(IOUGensTest, ReblockedLocalBusFeedsBackAfterOneTick)
{
    Def d;
    d.probe(U(d.unit("LocalIn", kAudio, {d.k(0.5f)}, {kAudio})), 1);
    d.unit("LocalOut", kAudio, {d.src(0.f, 1000.f)}, {});
    d.block(16);
    ASSERT_NE(play(d, 3), nullptr);
    block(2);
    const float b = counter();
    const auto& ticks = gProbes[1];
    ASSERT_EQ(ticks.size(), 8u);
    EXPECT_EQ(ticks[0], std::vector<float>(16, 0.5f));
    for (int t = 1; t < 8; ++t) {
        // Tick t reads what tick t-1 wrote; the first tick of a block the last of the one before.
        const float block = t - 1 < 4 ? b - 1.f : b;
        EXPECT_EQ(ticks[t][2], 1000.f * block + 100.f * ((t - 1) % 4) + 2) << t;
    }
}

// ------------------------------------------------------------ reblocked slices

TEST_F(IOUGensTest, ReblockedOutFillsOneSliceEachTickAfterClearingAStaleBusOnce)
{
    struct Case {
        int32_t block;
        float factor;
        int step; // synth samples per world sample
    };
    for (const Case c : {Case{16, 1.f, 1}, Case{0, 2.f, 2}}) {
        SCOPED_TRACE(c.factor);
        for (int k = 0; k < 64; ++k)
            abus(22)[k] = -5.f; // stale, unstamped
        feed(24, [](int i) { return static_cast<float>(i); });
        Def d;
        d.unit("Out", kAudio, {d.k(22.f), d.src(0.f)}, {});
        d.probe(U(d.unit("In", kAudio, {d.k(24.f)}, {kAudio})), 1);
        d.block(c.block);
        d.resample(c.factor);
        ASSERT_NE(play(d, 3), nullptr);
        block();
        const int slice = 64 / (c.block ? 64 / c.block : static_cast<int>(c.factor));
        for (int i = 0; i < 64; ++i) {
            const int t = i / slice;
            ASSERT_EQ(abus(22)[i], 100.f * t + c.step * (i % slice)) << i;
        }
        // In repeats each world sample once per synth sample it covers.
        const auto& ticks = gProbes[1];
        ASSERT_EQ(ticks.size(), static_cast<size_t>(64 / slice));
        for (size_t t = 0; t < ticks.size(); ++t)
            for (size_t k = 0; k < ticks[t].size(); ++k)
                ASSERT_EQ(ticks[t][k], static_cast<float>(t * slice + k / c.step)) << t << "/" << k;
        Group_DeleteAll(world->mTopGroup);
        gProbes.clear();
    }
}

TEST_F(IOUGensTest, ReblockedReadersSeeTheStampsOfTheFirstTickAndSmoothOncePerBlock)
{
    // A later synth writes bus 26 after the reblocked reader's ticks: the
    // feedback reader gets that block in the next world block, at every tick.
    Def r;
    r.probe(U(r.unit("InFeedback", kAudio, {r.k(26.f)}, {kAudio})), 1);
    r.probe(U(r.unit("LagIn", kControl, {r.k(5.f), r.k(0.01f)}, {kControl})), 2, kControl);
    r.block(16);
    ASSERT_NE(play(r, 3), nullptr);
    Def w;
    w.unit("Out", kAudio, {w.k(26.f), w.src(0.f, 1000.f)}, {});
    ASSERT_NE(play(w), nullptr);
    block();
    world->mControlBus[5] = 1.f;
    block();
    const float b = counter();
    const auto& ticks = gProbes[1];
    ASSERT_EQ(ticks.size(), 8u);
    for (int t = 4; t < 8; ++t)
        EXPECT_EQ(ticks[t][3], 1000.f * (b - 1) + 16 * (t - 4) + 3) << t;
    // One smoothing step at the first tick, held by the others.
    const float b1 = static_cast<float>(std::exp(-6.907755278982137 / (0.01 * 750.0)));
    const auto& lag = gProbes[2];
    ASSERT_EQ(lag.size(), 8u);
    for (int t = 4; t < 8; ++t)
        EXPECT_EQ(lag[t][0], 1.f + b1 * (0.f - 1.f)) << t;
}

// ------------------------------------------------------------ control units

TEST_F(IOUGensTest, ControlFollowsItsMapAndTrigControlActsForOneBlock)
{
    Def d;
    d.control(2.f);
    d.probe(U(d.unit("Control", kControl, {}, {kControl}, 0)), 1, kControl);
    d.control(0.f);
    d.probe(U(d.unit("TrigControl", kControl, {}, {kControl}, 1)), 2, kControl);
    Graph* g = play(d);
    ASSERT_NE(g, nullptr);
    block();
    EXPECT_EQ(lastProbe(1)[0], 2.f);
    world->mControlBus[30] = 6.f;
    Graph_MapControl(g, 0, 30);
    Graph_SetControl(g, 1, 1.f);
    block();
    EXPECT_EQ(lastProbe(1)[0], 6.f);
    EXPECT_EQ(lastProbe(2)[0], 1.f);
    Graph_SetControl(g, 0, 3.f);
    block();
    EXPECT_EQ(lastProbe(1)[0], 3.f);
    EXPECT_EQ(lastProbe(2)[0], 0.f);
}

// While none of its controls is mapped, a Control's readers read the
// controls where the synth holds them, and the render leaves the unit out;
// every set, mapping and unmapping still reaches them as the unit's copy
// would have, in the next block, and a mapping makes the unit copy again.
// A Control at scalar rate keeps the value it was built with, and a
// definition with a TrigControl, whose resets would reach readers in place a
// block early, keeps the copy throughout.
TEST_F(IOUGensTest, ControlsReadInPlaceReachTheirReadersAsTheCopyWould)
{
    struct Step {
        char what; // s set, c map to control bus 30, a map to audio bus 20, u unmap, b bus 30's value
        int control;
        float value;
        float want[3]; // the Control's two outputs, then the scalar-rate Control's
    };
    struct Case {
        const char* name;
        bool trig;         // a TrigControl on control 3
        bool mappedAtMake; // control 1 made mapped to control bus 30
        bool inPlace;      // read in place when made
        std::vector<Step> steps;
    };
    const Case cases[] = {
        {"sets and mappings",
         false,
         false,
         true,
         {{'s', 0, 5.f, {5.f, 4.f, 8.f}},
          {'s', 2, 9.f, {5.f, 4.f, 8.f}},
          {'b', 0, 6.f, {5.f, 4.f, 8.f}},
          {'c', 1, 0.f, {5.f, 6.f, 8.f}},
          {'b', 0, 7.f, {5.f, 7.f, 8.f}},
          {'s', 1, 1.f, {5.f, 1.f, 8.f}},
          {'a', 0, 0.25f, {0.25f, 1.f, 8.f}},
          {'u', 0, 0.f, {5.f, 1.f, 8.f}},
          {'s', 0, -3.f, {-3.f, 1.f, 8.f}}}},
        {"mapped when made", false, true, false, {{'b', 0, 7.f, {2.f, 7.f, 8.f}}, {'s', 1, 1.f, {2.f, 1.f, 8.f}}}},
        {"beside a TrigControl", true, false, false, {{'s', 0, 5.f, {5.f, 4.f, 8.f}}, {'c', 1, 0.f, {5.f, 6.f, 8.f}}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        use(64);
        world->mControlBus[30] = 6.f;
        Def d;
        d.control(2.f);
        d.control(4.f);
        d.control(8.f);
        d.control(0.f);
        const int ctl = d.unit("Control", kControl, {}, {kControl, kControl}, 0);
        d.probe(U(ctl, 0), 1, kControl);
        d.probe(U(ctl, 1), 2, kControl);
        d.probe(U(d.unit("Control", kScalar, {}, {kScalar}, 2)), 3, kControl);
        if (c.trig)
            d.probe(U(d.unit("TrigControl", kControl, {}, {kControl}, 3)), 4, kControl);
        GraphDef* def = synth_kit::readDef(world, d);
        ASSERT_NE(def, nullptr);
        defs.push_back(def);
        const std::string args = c.mappedAtMake ? synth_kit::OscArgs().i(1).s("c30").bytes() : std::string();
        Graph* g = synth_kit::newSynth(world, def, nextId++, args);
        ASSERT_NE(g, nullptr);
        EXPECT_EQ(Graph_ReadsControlsInPlace(g, g->mUnits[0]), c.inPlace);
        block();
        gProbes.clear();
        for (const Step& step : c.steps) {
            switch (step.what) {
            case 's':
                Graph_SetControl(g, uint32(step.control), step.value);
                break;
            case 'c':
                Graph_MapControl(g, uint32(step.control), 30);
                break;
            case 'a':
                abus(20)[0] = step.value;
                Graph_MapAudioControl(g, uint32(step.control), 20);
                break;
            case 'u':
                Graph_MapControl(g, uint32(step.control), static_cast<uint32>(-1));
                break;
            case 'b':
                world->mControlBus[30] = step.value;
                break;
            }
            block();
            for (int probe = 1; probe <= 3; ++probe)
                EXPECT_EQ(lastProbe(probe)[0], step.want[probe - 1]) << step.what << " " << step.control << " probe " << probe;
        }
        EXPECT_FALSE(c.inPlace && Graph_ReadsControlsInPlace(g, g->mUnits[0])) << "a mapping ends the reading in place";
        Group_DeleteAll(world->mTopGroup);
    }
}

TEST_F(IOUGensTest, LagControlAndLagInSmoothWithSixtyDecibelsPerLagTime)
{
    struct Case {
        const char* kind;
        float lag;
        float target;
        int blocks;
        float low;
        float high;
    };
    const Case cases[] = {
        {"LagControl", 0.f, 1.f, 1, 1.f, 1.f},
        {"LagControl", 1.f, 1.f, 750, 0.9989f, 0.9991f}, // 750 blocks of 64 at 48 kHz
        {"LagControl", 0.1f, kNaN, 1, 0.f, 0.f},
        {"LagIn", 0.f, 1.f, 1, 1.f, 1.f},
        {"LagIn", 1.f, 1.f, 750, 0.9989f, 0.9991f},
        {"LagIn", 0.1f, kNaN, 1, 0.f, 0.f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.kind) + " " + std::to_string(c.lag));
        world->mControlBus[40] = 0.f;
        Def d;
        const bool control = std::strcmp(c.kind, "LagControl") == 0;
        if (control) {
            d.control(0.f);
            d.probe(U(d.unit("LagControl", kControl, {d.k(c.lag)}, {kControl}, 0)), 1, kControl);
        } else {
            d.probe(U(d.unit("LagIn", kControl, {d.k(40.f), d.k(c.lag)}, {kControl})), 1, kControl);
        }
        Graph* g = play(d);
        ASSERT_NE(g, nullptr);
        block();
        if (control)
            Graph_SetControl(g, 0, c.target);
        else
            world->mControlBus[40] = c.target;
        block(c.blocks);
        const float got = lastProbe(1)[0];
        EXPECT_GE(got, c.low);
        EXPECT_LE(got, c.high);
        Group_DeleteAll(world->mTopGroup);
        gProbes.clear();
    }
}

TEST_F(IOUGensTest, LagInSmoothsAtMostSixteenChannels)
{
    for (int i = 0; i < 17; ++i)
        world->mControlBus[i] = 1.f + i;
    Def d;
    const int lag = d.unit("LagIn", kControl, {d.k(0.f), d.k(0.f)}, rates(17, kControl));
    d.probe(U(lag, 15), 1, kControl);
    d.probe(U(lag, 16), 2, kControl);
    ASSERT_NE(play(d), nullptr);
    block();
    EXPECT_EQ(lastProbe(1)[0], 16.f);
    EXPECT_EQ(lastProbe(2)[0], 0.f);
}

TEST_F(IOUGensTest, InTrigPassesOnlyValuesStampedInThisBlock)
{
    Def w;
    Graph* writer = nullptr;
    w.unit("Out", kControl, {w.ctl(44.f), w.k(7.f)}, {});
    writer = play(w);
    Def r;
    r.probe(U(r.unit("InTrig", kControl, {r.k(44.f)}, {kControl})), 1, kControl);
    ASSERT_NE(play(r), nullptr);
    ASSERT_NE(writer, nullptr);
    block();
    EXPECT_EQ(lastProbe(1)[0], 7.f);
    Graph_SetControl(writer, 0, 45.f); // writes elsewhere now
    block();
    EXPECT_EQ(lastProbe(1)[0], 0.f);
    // A bus command carried out before the counter advanced: previous stamp.
    world->mControlBus[44] = 3.f;
    world->mControlBusTouched[44] = world->mBufCounter;
    block();
    EXPECT_EQ(lastProbe(1)[0], 0.f);
    world->mControlBusTouched[44] = world->mBufCounter + 1; // stamped for the coming block
    block();
    EXPECT_EQ(lastProbe(1)[0], 3.f);
}

TEST_F(IOUGensTest, AudioControlRampsControlBusesAndDeliversAudioBusesOnce)
{
    Def d;
    d.control(0.f);
    d.control(0.f);
    const int ac = d.unit("AudioControl", kAudio, {}, rates(2, kAudio), 0);
    d.probe(U(ac, 0), 1);
    d.probe(U(ac, 1), 2);
    Graph* g = play(d);
    ASSERT_NE(g, nullptr);
    Def w; // runs after the control's synth
    w.unit("Out", kAudio, {w.k(28.f), w.src(0.f, 1000.f)}, {});
    ASSERT_NE(play(w), nullptr);

    Graph_MapControl(g, 0, 50);
    Graph_MapAudioControl(g, 1, 28);
    block();
    world->mControlBus[50] = 1.f;
    block();
    const auto& ramp = lastProbe(1);
    EXPECT_EQ(ramp[0], 0.f);
    EXPECT_NEAR(ramp[32], 0.5f, 1e-6f);
    EXPECT_NEAR(ramp[63], 63.f / 64.f, 1e-6f);
    // The audio bus arrives one block late, once.
    EXPECT_EQ(lastProbe(2)[4], 1000.f * (counter() - 1) + 4);
    block();
    EXPECT_NEAR(lastProbe(1)[0], 1.f, 1e-6f);
    EXPECT_NEAR(lastProbe(1)[63], 1.f, 1e-6f);
    Graph_MapAudioControl(g, 1, 29); // nobody writes it
    block();
    EXPECT_EQ(lastProbe(2), std::vector<float>(64, 0.f));
}

// ------------------------------------------------------------ shared controls

TEST_F(IOUGensTest, SharedUnitsUseTheSharedArrayOnlyWhereItExists)
{
    Def d;
    const qxgf::Input index = d.ctl(-1.f);
    d.unit("SharedOut", kControl, {index, d.k(5.f), d.k(6.f)}, {});
    const int in = d.unit("SharedIn", kControl, {index}, rates(2, kControl));
    d.probe(U(in, 0), 1, kControl);
    d.probe(U(in, 1), 2, kControl);
    // This server's world has no shared controls: nothing written, zeros read.
    ASSERT_EQ(world->mNumSharedControls, 0);
    ASSERT_NE(play(d), nullptr);
    block();
    EXPECT_EQ(lastProbe(1)[0], 0.f);
    Group_DeleteAll(world->mTopGroup);

    float shared[4] = {};
    world->mSharedControls = shared;
    world->mNumSharedControls = 4;
    Graph* g = play(d);
    ASSERT_NE(g, nullptr);
    block();
    EXPECT_EQ(shared[0], 5.f);
    EXPECT_EQ(shared[1], 6.f);
    EXPECT_EQ(lastProbe(1)[0], 5.f);
    Graph_SetControl(g, 0, -2.f); // ignored: the span stays on control 0
    block();
    EXPECT_EQ(lastProbe(2)[0], 6.f);
    Graph_SetControl(g, 0, 3.f); // 3 + 2 > 4: stays too
    shared[0] = shared[1] = 0.f;
    block();
    EXPECT_EQ(shared[0], 5.f);
    EXPECT_EQ(shared[3], 0.f);
    Group_DeleteAll(world->mTopGroup);
    world->mSharedControls = nullptr;
    world->mNumSharedControls = 0;
}

// ------------------------------------------------------------ malformed definitions

TEST_F(IOUGensTest, UnitsWhoseDefinitionDoesNotFitTakeTheFailurePath)
{
    struct Case {
        const char* name;
        void (*build)(Def&);
        bool refusedWhenLoaded = false; // fewer inputs than the kind reads
    };
    const Case cases[] = {
        {"Out without inputs", [](Def& d) { d.unit("Out", kAudio, {}, {}); }, true},
        {"XOut without signal or level", [](Def& d) { d.unit("XOut", kAudio, {d.k(10.f)}, {}); }, true},
        {"Control past the synth's controls", [](Def& d) { d.unit("Control", kControl, {}, rates(2, kControl), 0); }},
        {"LocalIn with fewer defaults than channels",
         [](Def& d) { d.unit("LocalIn", kAudio, {d.k(1.f)}, rates(2, kAudio)); }},
        {"LagControl with fewer lag times than channels",
         [](Def& d) {
             d.control(0.f);
             d.control(0.f);
             d.unit("LagControl", kControl, {d.k(0.f)}, rates(2, kControl), 0);
         }},
        {"LagIn without a lag time", [](Def& d) { d.unit("LagIn", kControl, {d.k(10.f)}, {kControl}); }, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Def d;
        d.src(0.f); // keeps the synth alive
        c.build(d);
        Graph* g = play(d);
        if (c.refusedWhenLoaded) {
            EXPECT_EQ(g, nullptr);
            continue;
        }
        ASSERT_NE(g, nullptr);
        block();
        Unit* unit = g->mUnits[1];
        EXPECT_EQ(unit->mDone, 1);
        EXPECT_EQ(unit->mCalcFunc, gInterfaceTable.fClearUnitOutputs);
        EXPECT_FALSE(stamped(10));
        Group_DeleteAll(world->mTopGroup);
    }
}

} // namespace

} // namespace io_bus_test
