// The demand family in real synths of a harness world: demand units pulled
// by the test as a small consumer would (calc with a position, 0 to reset),
// and the consumers Demand, Duty, TDuty and DemandEnvGen run block by block.

#include "QX_Graph.h"
#include "synth/server/QX_GraphDef.h"
#include "synth/server/QX_Group.h"
#include "QX_InterfaceTable.h"
#include "synth/server/QX_Library.h"
#include "synth/server/QX_NodeTree.h"
#include "QX_RGen.h"
#include "QX_SndBuf.h"
#include "QX_Unit.h"
#include "synth/server/QX_UnitDef.h"
#include "QX_World.h"
#include "synth/server/QX_WorldImpl.h"

#include "SynthTestKit.h"
#include "UnitHarness.h"
#include "SynthFloats.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cmath>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace demand_test {

using qxgf::kAudio;
using qxgf::kControl;
using qxgf::kDemand;
using qxgf::kScalar;
using qxgf::U;

namespace {

// NaN is the value by which a demand stream reports its end, so an N in a list of wanted values
// stands for "nothing more to give".
const float N = std::nanf("");
using synth_floats::kInf;

// Test source: audio signal number in0, one sample after the other across blocks.
std::map<int, std::vector<float>> gSignals;
// The read position lives in the unit, while the samples stay in gSignals and are looked up again
// at each call. A test must therefore fill gSignals before it builds the synth.
struct SigSrc : Unit {
    size_t pos;
};
// The key is the first input, truncated to int. Past the end of the vector the output is 0, so a
// 64 sample signal is silent from the second block on; an id that was never filled gives silence
// too, as operator[] creates an empty vector.
void SigSrc_next(Unit* u, int n)
{
    auto* unit = static_cast<SigSrc*>(u);
    const std::vector<float>& s = gSignals[static_cast<int>(u->mInBuf[0][0])];
    for (int k = 0; k < n; ++k, ++unit->pos)
        u->mOutBuf[0][k] = unit->pos < s.size() ? s[unit->pos] : 0.f;
}
// Like a real source, the constructor leaves the first sample in the output.
void SigSrc_Ctor(Unit* u)
{
    static_cast<SigSrc*>(u)->pos = 0;
    u->mCalcFunc = &SigSrc_next;
    const std::vector<float>& s = gSignals[static_cast<int>(u->mInBuf[0][0])];
    // Writes sample 0 without moving pos, so the first block starts with that same sample again
    // and nothing of the signal is lost.
    u->mOutBuf[0][0] = s.empty() ? 0.f : s[0];
}

// What the units hand to the server: messages, done actions and triggers.
struct Spy {
    std::string printed;
    std::vector<int> doneActions;
    std::vector<std::pair<int, float>> triggers;
};
// The table entries are plain function pointers and can carry no object, so the spy functions
// reach theirs through this global. It is null outside the life of a TableSpy.
Spy* gSpy = nullptr;
int spyPrint(const char* inFmt, ...)
{
    // Longer lines are cut to 255 characters here, while the return value is still the full length
    // that vsnprintf reports.
    char line[256];
    va_list args;
    va_start(args, inFmt);
    const int n = std::vsnprintf(line, sizeof(line), inFmt, args);
    va_end(args);
    gSpy->printed += line;
    return n;
}
void spyDone(int inAction, Unit*) { gSpy->doneActions.push_back(inAction); }
void spyTrigger(Node*, int inId, float inValue) { gSpy->triggers.emplace_back(inId, inValue); }

// Swaps the world's table entries for the spy while it lives.
class TableSpy : public Spy {
public:
    // The copy in the initialiser list is taken before the body replaces the three entries, so
    // mSaved holds the real functions.
    TableSpy() : mSaved(gInterfaceTable)
    {
        gSpy = this;
        gInterfaceTable.fPrint = &spyPrint;
        gInterfaceTable.fDoneAction = &spyDone;
        gInterfaceTable.fSendTrigger = &spyTrigger;
    }
    ~TableSpy()
    {
        // Puts back the whole table, not just the three entries. Any other change made to it while
        // the spy lived is dropped as well.
        gInterfaceTable = mSaved;
        gSpy = nullptr;
    }

private:
    InterfaceTable mSaved;
};

// Graph description with shorthands for demand graphs. The int that dem and demk return is the
// unit's index: U() turns it into an input of a later unit, and pull() and out() use it to find
// the unit in the built synth.
struct Def : qxgf::Def {
    Def() : qxgf::Def("demand") {}
    // A demand unit over constants and earlier units.
    int dem(const char* inKind, std::vector<qxgf::Input> inInputs)
    {
        return unit(inKind, kDemand, std::move(inInputs), {kDemand});
    }
    std::vector<qxgf::Input> ks(std::vector<float> inValues)
    {
        std::vector<qxgf::Input> r;
        for (float v : inValues)
            r.push_back(k(v));
        return r;
    }
    int demk(const char* inKind, std::vector<float> inValues) { return dem(inKind, ks(std::move(inValues))); }
    // The id travels as a constant input of the test source, which uses it as the key into
    // gSignals.
    qxgf::Input sig(int inId) { return U(unit("DemSig", kAudio, {k(static_cast<float>(inId))}, {kAudio})); }
};

std::vector<qxgf::Input> cat(std::vector<qxgf::Input> a, const std::vector<qxgf::Input>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// NaN never equals itself, so two ends have to be matched explicitly. All other values are
// compared exactly, without a tolerance.
bool same(float a, float b) { return (std::isnan(a) && std::isnan(b)) || a == b; }

// The size check guards the indexing below. ASSERT leaves only this helper when it fails, so the
// calling test still goes on with its next statement.
void expectValues(const std::vector<float>& inGot, const std::vector<float>& inWant, const std::string& inWhat)
{
    ASSERT_EQ(inGot.size(), inWant.size()) << inWhat;
    for (size_t i = 0; i < inGot.size(); ++i)
        EXPECT_TRUE(same(inGot[i], inWant[i])) << inWhat << " value " << i << ": " << inGot[i] << " want "
                                               << inWant[i];
}

// Common fixture: use() picks a world, build() makes a synth there and runs its first block, and
// then the test either pulls demand units itself or reads consumer outputs after block().
// Everything built is recorded and released in TearDown.
class DemandTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        unit_harness::harnessWorld(64, 48000.0);
        // The source must be registered before a graph that names DemSig is read. It has no
        // destructor because it owns no memory.
        UnitDef_Create("DemSig", sizeof(SigSrc), &SigSrc_Ctor, nullptr, 0);
    }

    void SetUp() override { use(48000.0); }

    void TearDown() override
    {
        // Nodes go first, as the synths were made from the definitions released below. The loop
        // covers the default world and also one chosen later by use().
        for (World* w : worlds)
            Group_DeleteAll(w->mTopGroup);
        for (GraphDef* def : defs)
            synth_kit::releaseDef(def);
        // Keeps one test's signals from being heard under the same ids in the next.
        gSignals.clear();
    }

    // A test that needs another sample rate calls this before build(), since build() and block()
    // work on the world chosen last. The earlier world stays in the list for TearDown.
    void use(double inRate)
    {
        world = unit_harness::harnessWorld(64, inRate);
        worlds.push_back(world);
    }

    // Builds the synth's units (first block) with the generator at a fixed seed.
    Graph* build(const qxgf::Def& inDef, int32 inSeed = 7)
    {
        GraphDef* def = synth_kit::readDef(world, inDef);
        if (!def)
            return nullptr;
        // Recorded before the synth is made, so the definition is released even when newSynth
        // fails.
        defs.push_back(def);
        Graph* g = synth_kit::newSynth(world, def, nextId++);
        if (!g)
            return nullptr;
        // The seed has to be set between making the synth and its first block: the unit
        // constructors run in that block, and random units may already draw from the generator
        // there.
        g->mRGen->init(inSeed);
        block();
        return g;
    }

    // Runs every synth in the current world, not just the newest one. Tests that build several
    // synths in a loop and count events therefore delete the old ones between cases.
    void block(int inCount = 1)
    {
        for (int i = 0; i < inCount; ++i) {
            EngineCore_BeginBlock(world);
            EngineCore_RunBlock(world, 0);
        }
    }

    // Asks a demand unit for one value, as a consumer does. The position counts from 1, so 1 is
    // the first sample of a block; 0 would be a reset and yield no value.
    static float pull(Graph* g, int inUnit, int inPos = 1)
    {
        Unit* u = g->mUnits[inUnit];
        (u->mCalcFunc)(u, inPos);
        return u->mOutBuf[0][0];
    }
    static void reset(Graph* g, int inUnit)
    {
        Unit* u = g->mUnits[inUnit];
        (u->mCalcFunc)(u, 0);
    }
    static std::vector<float> pulls(Graph* g, int inUnit, int inCount)
    {
        std::vector<float> r;
        for (int i = 0; i < inCount; ++i)
            r.push_back(pull(g, inUnit));
        return r;
    }
    // Gives the live buffer, not a copy: a pointer taken once shows the new samples after each
    // block().
    static const float* out(Graph* g, int inUnit, int inOutput = 0) { return g->mUnits[inUnit]->mOutBuf[inOutput]; }

    World* world = nullptr;
    std::vector<World*> worlds;
    std::vector<GraphDef*> defs;
    // Raised for each synth so that several can live side by side in one world. Each test starts
    // at 3000 again, after the previous TearDown has emptied the group.
    int nextId = 3000;
};

// ------------------------------------------------------------ registration

struct Defined {
    std::string name;
    bool dtor;
    uint32 flags;
};
std::vector<Defined> gDefined;
// Stands in for the server's define function and only notes what it is given. The size must cover
// at least a Unit, as the unit structs extend it, and a constructor is mandatory while a
// destructor is optional.
bool recordDefine(const char* inName, size_t inSize, UnitCtorFunc inCtor, UnitDtorFunc inDtor, uint32 inFlags)
{
    EXPECT_GE(inSize, sizeof(Unit)) << inName;
    EXPECT_NE(inCtor, nullptr) << inName;
    gDefined.push_back({inName, inDtor != nullptr, inFlags});
    return true;
}

TEST_F(DemandTest, LoadRegistersTheFamilyInOrderWithFlagsAndDestructors)
{
    // Static, so the table is still valid if the family holds on to the pointer it is given. It is
    // a copy, which leaves the world's own table unchanged.
    static InterfaceTable recorder = gInterfaceTable;
    recorder.fDefineUnit = &recordDefine;
    gDefined.clear();
    Demand_Load(&recorder);
    Demand_Load(&gInterfaceTable); // the family keeps the world's table
    const std::vector<std::string> names = {
        "Demand", "Duty",  "DemandEnvGen", "TDuty",    "Dseries",  "Dgeom",   "Dwhite",   "Dbrown", "Diwhite",
        "Dibrown", "Dseq", "Dser",         "Dbufrd",   "Dbufwr",   "Drand",   "Dwrand",   "Dxrand", "Dshuf",
        "Dswitch1", "Dswitch", "Dstutter", "Ddup",     "Dconst",   "Dreset",  "Dpoll"};
    ASSERT_EQ(gDefined.size(), names.size());
    for (size_t i = 0; i < names.size(); ++i) {
        EXPECT_EQ(gDefined[i].name, names[i]);
        // The first four names are the consumers, which carry flag 1; the demand units after them
        // carry 0.
        EXPECT_EQ(gDefined[i].flags, i < 4 ? 1u : 0u) << names[i];
        const bool dtor = names[i] == "Demand" || names[i] == "Dshuf" || names[i] == "Dpoll";
        EXPECT_EQ(gDefined[i].dtor, dtor) << names[i];
    }
}

// ------------------------------------------------------------ numeric series

TEST_F(DemandTest, SeriesYieldTheirLengthThenEndUntilReset)
{
    // Inputs are length, start and step. Length 2.5 yields three values, as 0, 1 and 2 lie below
    // 2.5 and 3 does not; zero, negative and NaN lengths end at once, and an infinite one never
    // does.
    struct Case {
        const char* kind;
        std::vector<float> inputs;
        std::vector<float> want;
    } cases[] = {
        {"Dseries", {3, 1, 2}, {1, 3, 5, N, N}},
        {"Dgeom", {4, 1, 2}, {1, 2, 4, 8, N}},
        {"Dseries", {2.5f, 0, 1}, {0, 1, 2, N}},
        {"Dseries", {0, 1, 1}, {N}},
        {"Dseries", {-3, 1, 1}, {N}},
        {"Dgeom", {N, 1, 1}, {N}},
        {"Dseries", {kInf, 0, 0.5f}, {0, 0.5f, 1, 1.5f, 2, 2.5f}},
    };
    for (const Case& c : cases) {
        Def d;
        const int s = d.demk(c.kind, c.inputs);
        Graph* g = build(d);
        ASSERT_NE(g, nullptr);
        const std::string what = std::string(c.kind) + " " + std::to_string(c.inputs[0]);
        expectValues(pulls(g, s, static_cast<int>(c.want.size())), c.want, what);
        // A reset must also bring back the start value, not only the count, so the same list is
        // expected again.
        reset(g, s);
        expectValues(pulls(g, s, static_cast<int>(c.want.size())), c.want, what + " after reset");
    }
}

TEST_F(DemandTest, SeriesPullItsStepInputAtEveryPullAlsoAfterTheEnd)
{
    Def d;
    // The step stream runs 1, 10, 1, 10. The series takes one step at each pull, so the step's
    // output is 1 after the third pull, which already reported the end, and 10 after the fourth.
    const int steps = d.demk("Dseq", {kInf, 1, 10});
    const int s = d.dem("Dseries", {d.k(2), d.k(0), U(steps)});
    Graph* g = build(d);
    ASSERT_NE(g, nullptr);
    expectValues(pulls(g, s, 3), {0, 1, N}, "series");
    EXPECT_EQ(out(g, steps)[0], 1.f); // third step value
    pull(g, s);
    EXPECT_EQ(out(g, steps)[0], 10.f);
}

// The generator as the units must draw from it.
float refFold(float x, float lo, float hi)
{
    // Reflects once, which is enough while a step is smaller than the range: 1.03 in 0 to 1
    // becomes 0.97.
    if (x >= hi)
        return hi + hi - x;
    if (x < lo)
        return lo + lo - x;
    return x;
}

TEST_F(DemandTest, RandomSeriesDrawFromTheSynthGeneratorAndRepeatWhenReseeded)
{
    const int32 seed = 1234;
    struct Case {
        const char* kind;
        std::vector<float> inputs;
    } cases[] = {
        {"Dwhite", {8, 2, 4}},
        {"Diwhite", {8, 0.6f, 3.4f}},
        {"Dbrown", {8, 0, 1, 0.05f}},
        {"Dibrown", {8, 0.9f, 3.9f, 1}},
    };
    for (const Case& c : cases) {
        std::vector<float> want;
        // The reference generator gets the seed that the synth gets. The values agree only if the
        // unit makes the same draws in the same order, so an extra or missing draw in a unit shows
        // up from that value on.
        RGen ref;
        ref.init(seed);
        if (std::string(c.kind) == "Dwhite") {
            for (int i = 0; i < 8; ++i)
                want.push_back(ref.frand() * 2.f + 2.f);
        } else if (std::string(c.kind) == "Diwhite") {
            // Integer bounds are rounded to the nearest here: 0.6 becomes 1 and 3.4 becomes 3,
            // which leaves three values, 1 to 3.
            for (int i = 0; i < 8; ++i)
                want.push_back(static_cast<float>(ref.irand(3) + 1));
        } else if (std::string(c.kind) == "Dbrown") {
            // The first value is drawn over the whole range. Each later one is the previous value
            // plus a random step, folded back at the bounds.
            float v = ref.frand() * 1.f;
            for (int i = 0; i < 8; ++i) {
                want.push_back(v);
                v = refFold(v + ref.frand2() * 0.05f, 0.f, 1.f);
            }
        } else {
            // Unlike Diwhite, the bounds are truncated: 0.9 and 3.9 become 0 and 3, hence four
            // possible start values.
            int32 v = ref.irand(4);
            for (int i = 0; i < 8; ++i) {
                want.push_back(static_cast<float>(v));
                v += ref.irand2(1);
                // Folds at 0 and 3 so that the walk turns back instead of sticking to a bound: -1
                // becomes 1 and 4 becomes 2.
                v = v < 0 ? -v : v > 3 ? 6 - v : v;
            }
        }
        want.push_back(N);
        // The second run builds a new synth from the same seed and must give the same values, so
        // nothing may carry over from the first.
        for (int run = 0; run < 2; ++run) {
            Def d;
            const int s = d.demk(c.kind, c.inputs);
            Graph* g = build(d, seed);
            ASSERT_NE(g, nullptr);
            expectValues(pulls(g, s, 9), want, std::string(c.kind) + " run " + std::to_string(run));
        }
    }
}

TEST_F(DemandTest, RandomSeriesKeepToTheirBounds)
{
    struct Case {
        const char* kind;
        std::vector<float> inputs;
        float lo, hi;
        // Set where the values are few enough, or constant, so that 400 pulls should hit both
        // ends. For the continuous ranges only staying inside is checked; 0.9999999 as the upper
        // limit shows that Dwhite does not reach 1.
        bool reachesBoth;
    } cases[] = {
        {"Dwhite", {kInf, 2, 2}, 2, 2, true},
        {"Dwhite", {kInf, 0, 1}, 0, 0.9999999f, false},
        {"Dbrown", {kInf, 0, 1, 3}, 0, 1, false},
        {"Dibrown", {kInf, 5, 5, 2}, 5, 5, true},
        {"Dibrown", {kInf, 0.9f, 3.9f, 1}, 0, 3, true},
        {"Diwhite", {kInf, 0.9f, 3.9f}, 1, 4, true},
        {"Diwhite", {kInf, 2.2f, 1.6f}, 2, 2, true},
    };
    for (const Case& c : cases) {
        Def d;
        const int s = d.demk(c.kind, c.inputs);
        Graph* g = build(d);
        ASSERT_NE(g, nullptr);
        // Starting from the opposite infinities lets the first value set both ends.
        float lo = INFINITY, hi = -INFINITY;
        for (float v : pulls(g, s, 400)) {
            lo = std::min(lo, v);
            hi = std::max(hi, v);
        }
        const std::string what = std::string(c.kind) + " " + std::to_string(c.inputs[1]);
        EXPECT_GE(lo, c.lo) << what;
        EXPECT_LE(hi, c.hi) << what;
        if (c.reachesBoth) {
            EXPECT_EQ(lo, c.lo) << what;
            EXPECT_EQ(hi, c.hi) << what;
        }
    }
}

// ------------------------------------------------------------ list selectors

TEST_F(DemandTest, OrderedListsCountPassesOrItems)
{
    // Dseq counts passes through the list and Dser counts single items. A count of 2.5 gives Dseq
    // three passes, nine values, but Dser three values; 0.4 gives Dser none, so its count is
    // rounded to the nearest and not up.
    struct Case {
        const char* kind;
        float repeats;
        std::vector<float> want;
    } cases[] = {
        {"Dseq", 2, {1, 2, 3, 1, 2, 3, N, N}},
        {"Dser", 5, {1, 2, 3, 1, 2, N}},
        {"Dseq", 2.5f, {1, 2, 3, 1, 2, 3, 1, 2, 3, N}},
        {"Dser", 2.5f, {1, 2, 3, N}},
        {"Dseq", N, {N}},
        {"Dser", 0.4f, {N}},
        {"Dshuf", 0, {N}},
    };
    for (const Case& c : cases) {
        Def d;
        const int s = d.demk(c.kind, {c.repeats, 1, 2, 3});
        Graph* g = build(d);
        ASSERT_NE(g, nullptr);
        expectValues(pulls(g, s, static_cast<int>(c.want.size())), c.want, c.kind);
    }
}

TEST_F(DemandTest, NestedListsRestartTheirItemsOnEveryVisit)
{
    for (const char* kind : {"Dseq", "Dser"}) {
        Def d;
        const int a = d.demk("Dseq", {1, 1, 2});
        const int b = d.demk("Dseq", {1, 3});
        // For Dser a nested stream counts as one item however many values it yields. Four items
        // are the visits a, b, a, b, which give the same six values as two passes of Dseq.
        const float repeats = std::string(kind) == "Dseq" ? 2.f : 4.f;
        const int s = d.dem(kind, {d.k(repeats), U(a), U(b)});
        Graph* g = build(d);
        ASSERT_NE(g, nullptr);
        expectValues(pulls(g, s, 7), {1, 2, 3, 1, 2, 3, N}, kind);
    }
}

TEST_F(DemandTest, EndlessListsOfEmptyItemsReturnWithTheOutputUnchanged)
{
    for (const char* kind : {"Dseq", "Dser", "Dshuf", "Drand", "Dxrand", "Dwrand"}) {
        Def d;
        // Both items end at once on each visit, so an endless list finds no value however long it
        // searches. The unit has to give up by itself, otherwise the pull would never return.
        const int e1 = d.demk("Dseq", {0, 1});
        const int e2 = d.demk("Dser", {0, 1});
        std::vector<qxgf::Input> in = {d.k(kInf)};
        // Dwrand expects the number of weights and the weights themselves between the repeats and
        // the items.
        if (std::string(kind) == "Dwrand")
            in = cat(in, d.ks({2, 0.5f, 0.5f}));
        in = cat(in, {U(e1), U(e2)});
        const int s = d.dem(kind, in);
        Graph* g = build(d);
        ASSERT_NE(g, nullptr);
        // A marker that none of the items could produce: finding it again after the pull proves
        // that the output was not written.
        g->mUnits[s]->mOutBuf[0][0] = 0.25f;
        EXPECT_EQ(pull(g, s), 0.25f) << kind;
        EXPECT_EQ(pull(g, s), 0.25f) << kind;
    }
}

TEST_F(DemandTest, MalformedSelectorsStayWithinTheirInputs)
{
    struct Case {
        const char* kind;
        std::vector<float> inputs;
        // Which of these values comes out is left open. The check is only that each value is one
        // of the unit's own inputs, which a read beyond them would hardly satisfy; an end is
        // accepted too.
        std::vector<float> allowed;
    } cases[] = {
        {"Dseq", {3}, {3}},                // no items: the last input stands in
        {"Drand", {3}, {3}},
        {"Dxrand", {3}, {3}},
        {"Dshuf", {2}, {2}},
        {"Dswitch1", {0}, {0}},
        {"Dswitch", {0}, {0}},
        {"Dwrand", {4, 9, 1, 7, 8}, {7, 8, 4, 9, 1}}, // weight count beyond the inputs
        {"Dwrand", {4, -3, 1, 7, 8}, {7, 8, 4, 9, 1, -3}},
        {"Dwrand", {4, 1, 0.f, 7}, {7}},    // weights never reach the draw
    };
    for (const Case& c : cases) {
        Def d;
        const int s = d.demk(c.kind, c.inputs);
        Graph* g = build(d);
        ASSERT_NE(g, nullptr);
        for (float v : pulls(g, s, 3)) {
            if (std::isnan(v))
                continue;
            EXPECT_NE(std::find(c.allowed.begin(), c.allowed.end(), v), c.allowed.end()) << c.kind << " " << v;
        }
    }
}

TEST_F(DemandTest, ShuffleKeepsOnePermutationPerResetFromTheGenerator)
{
    const int32 seed = 99;
    // Swaps each place with a random one from itself to the end, with 4, 3 and 2 candidates. The
    // last place has no choice left, so a shuffle of four items costs three draws.
    const auto shuffled = [](RGen& rg, std::vector<float> v) {
        for (int j = 0, k = 4; k > 1; ++j, --k)
            std::swap(v[static_cast<size_t>(j)], v[static_cast<size_t>(j + rg.irand(k))]);
        return v;
    };
    RGen ref;
    ref.init(seed);
    const std::vector<float> first = shuffled(ref, {10, 20, 30, 40});
    const std::vector<float> second = shuffled(ref, first); // a reset shuffles the order it holds

    Def d;
    const int s = d.demk("Dshuf", {2, 10, 20, 30, 40});
    Graph* g = build(d, seed);
    ASSERT_NE(g, nullptr);
    std::vector<float> want = first;
    // Both passes use the same order, and the second pass takes no draws. That is why the order
    // after the reset can be computed from the very next numbers of the reference generator.
    want.insert(want.end(), first.begin(), first.end());
    want.push_back(N);
    expectValues(pulls(g, s, 9), want, "two passes");
    reset(g, s);
    expectValues(pulls(g, s, 4), second, "after reset");
}

TEST_F(DemandTest, RandomChoicesFollowTheGenerator)
{
    const int32 seed = 5;
    {
        Def d;
        const int s = d.demk("Drand", {6, 10, 20, 30});
        Graph* g = build(d, seed);
        ASSERT_NE(g, nullptr);
        RGen ref;
        ref.init(seed);
        std::vector<float> want;
        // One index is drawn before the first value and a new one after each value. Index 0, 1 or
        // 2 stands for the item 10, 20 or 30.
        int index = ref.irand(3);
        for (int i = 0; i < 6; ++i) {
            want.push_back(10.f * static_cast<float>(index + 1));
            index = ref.irand(3);
        }
        want.push_back(N);
        expectValues(pulls(g, s, 7), want, "Drand");
    }
    {
        Def d;
        const int two = d.demk("Dxrand", {kInf, 1, 2});
        const int one = d.demk("Dxrand", {kInf, 7});
        const int weighted = d.demk("Dwrand", {kInf, 3, 1, 0, 0, 10, 20, 30});
        Graph* g = build(d, seed);
        ASSERT_NE(g, nullptr);
        // Dxrand never picks the same item twice running, so two items must alternate whatever the
        // seed. With a single item there is nothing else to pick and it repeats.
        const std::vector<float> alternating = pulls(g, two, 20);
        for (size_t i = 1; i < alternating.size(); ++i)
            EXPECT_NE(alternating[i], alternating[i - 1]) << i;
        expectValues(pulls(g, one, 5), {7, 7, 7, 7, 7}, "Dxrand of one item");
        expectValues(pulls(g, weighted, 5), {10, 10, 10, 10, 10}, "Dwrand weights 1 0 0");
    }
}

TEST_F(DemandTest, SwitchesSelectByTheWrappedIndex)
{
    struct Case {
        float index;
        float want;
    } cases[] = {{0, 10}, {1, 20}, {2.6f, 10}, {-1, 30}, {4, 20}, {N, N}};
    // The index is rounded and then wrapped over the three items: 2.6 becomes 3 and wraps to 0, -1
    // wraps to 2, and 4 wraps to 1. A NaN index counts as the end.
    for (const Case& c : cases) {
        Def d;
        const int s = d.demk("Dswitch1", {c.index, 10, 20, 30});
        Graph* g = build(d);
        ASSERT_NE(g, nullptr);
        EXPECT_TRUE(same(pull(g, s), c.want)) << c.index;
    }

    Def d;
    const int a = d.demk("Dseq", {1, 1, 2});
    const int b = d.demk("Dseq", {1, 3});
    const int index = d.demk("Dseq", {1, 1, 0});
    // Dswitch stays with the chosen item until that ends and only then asks for a new index. Index
    // 1 gives 3, index 0 gives 1 and 2, and the end of the index stream ends the whole.
    const int s = d.dem("Dswitch", {U(index), U(a), U(b)});
    Graph* g = build(d);
    ASSERT_NE(g, nullptr);
    expectValues(pulls(g, s, 4), {3, 1, 2, N}, "Dswitch");
}

// ------------------------------------------------------------ modifiers

TEST_F(DemandTest, ModifiersRepeatTotalAndResetTheirInput)
{
    // The function adds the unit under test and its sources to the given graph and returns the
    // index of the unit to pull.
    struct Case {
        const char* name;
        std::vector<float> want;
        std::function<int(Def&)> make;
    };
    // Dstutter takes a new repeat count with each new value: counts 1 and 3 over values 1 and 2
    // give 1, 2, 2, 2. Dconst cuts its last value to fit: 3, 3, 3 leave 1 of a total of 10, while
    // a total of 9 is already met and ends.
    const std::vector<Case> cases = {
        {"Dstutter 3", {1, 1, 1, 2, 2, 2, N},
         [](Def& d) { return d.dem("Dstutter", {d.k(3), U(d.demk("Dseq", {1, 1, 2}))}); }},
        {"Ddup 0", {1, 2, N}, [](Def& d) { return d.dem("Ddup", {d.k(0), U(d.demk("Dseq", {1, 1, 2}))}); }},
        {"Dstutter by demand count", {1, 2, 2, 2, N},
         [](Def& d) { return d.dem("Dstutter", {U(d.demk("Dseq", {1, 1, 3})), U(d.demk("Dseq", {1, 1, 2}))}); }},
        {"Dconst 10", {3, 3, 3, 1, N, N},
         [](Def& d) { return d.dem("Dconst", {d.k(10), U(d.demk("Dseq", {kInf, 3})), d.k(0.001f)}); }},
        {"Dconst 9", {3, 3, 3, N},
         [](Def& d) { return d.dem("Dconst", {d.k(9), U(d.demk("Dseq", {kInf, 3})), d.k(0.001f)}); }},
        {"Dconst NaN total first", {N, 3, 3, N},
         [](Def& d) {
             // The NaN total yields an end for that pull, and the next pull fetches a fresh total.
             // With 6 it gives 3 and 3 and then ends.
             return d.dem("Dconst", {U(d.demk("Dseq", {kInf, N, 6})), U(d.demk("Dseq", {kInf, 3})), d.k(0.001f)});
         }},
        {"Dreset", {0, 1, 0, 1, 2, 0},
         [](Def& d) {
             // The value is fetched before the trigger acts, so a reset shows one pull later. The
             // triggers 0, 1, 1, 0, 1 rise at pulls 2 and 5, and the series starts again at pulls
             // 3 and 6. The trigger that stays up at pull 3 does nothing.
             return d.dem("Dreset", {U(d.demk("Dseries", {kInf, 0, 1})), U(d.demk("Dseq", {kInf, 0, 1, 1, 0, 1}))});
         }},
        {"Dpoll passes values and the end", {0.5f, N},
         [](Def& d) {
             return d.dem("Dpoll", cat({U(d.demk("Dseq", {1, 0.5f}))}, d.ks({-1, 0, 10, 120})));
         }},
    };
    for (const Case& c : cases) {
        Def d;
        const int s = c.make(d);
        Graph* g = build(d);
        ASSERT_NE(g, nullptr);
        expectValues(pulls(g, s, static_cast<int>(c.want.size())), c.want, c.name);
        if (std::string(c.name) == "Dreset")
            continue; // resets only its value input: the trigger stream runs on
        reset(g, s);
        expectValues(pulls(g, s, static_cast<int>(c.want.size())), c.want, std::string(c.name) + " after reset");
    }
}

// ------------------------------------------------------------ buffer units

class DemandBufferTest : public DemandTest {
protected:
    void SetUp() override
    {
        DemandTest::SetUp();
        // The buffer records belong to the world, not to the fixture, so the old ones are kept and
        // put back in TearDown. Otherwise buffer 3 would go on pointing into store after the
        // fixture is gone.
        saved = world->mSndBufs[3];
        empty = world->mSndBufs[4];
        SndBuf& b = world->mSndBufs[3];
        // The world only borrows this memory, so store must not be resized while a test runs.
        b.data = store.data();
        b.channels = 2;
        b.frames = 4;
        b.samples = 8;
        // Buffer 4 is the case of a number without any sound data.
        world->mSndBufs[4] = SndBuf{};
    }
    void TearDown() override
    {
        world->mSndBufs[3] = saved;
        world->mSndBufs[4] = empty;
        DemandTest::TearDown();
    }
    // Four frames of two interleaved channels: the first holds 0 to 3 and the second 100 to 103,
    // so a value from the wrong channel is easy to tell.
    std::vector<float> store = {0, 100, 1, 101, 2, 102, 3, 103};
    SndBuf saved{}, empty{};
};

TEST_F(DemandBufferTest, ReadsTruncateClampOrWrapThePhase)
{
    // The phase is truncated, so 1.9 reads frame 1. Without loop it is held within 0 and 3, and
    // done is raised for phases outside and already at the last frame. With loop it wraps over
    // four frames: 5 gives 1 and -1 gives 3. Phases too large to wrap read frame 0.
    struct Case {
        float phase, loop, want;
        bool done;
    } cases[] = {
        {1.9f, 0, 1, false}, {3, 0, 3, true}, {7, 0, 3, true}, {-2, 0, 0, true},
        {5, 1, 1, false},    {-1, 1, 3, false}, {9, 1, 1, false}, {1e30f, 1, 0, false},
        {INFINITY, 1, 0, false},
    };
    for (const Case& c : cases) {
        Def d;
        const int s = d.demk("Dbufrd", {3, c.phase, c.loop});
        Graph* g = build(d);
        ASSERT_NE(g, nullptr);
        EXPECT_EQ(pull(g, s), c.want) << c.phase << " loop " << c.loop;
        EXPECT_EQ(g->mUnits[s]->mDone != 0, c.done) << c.phase << " loop " << c.loop;
    }
    Def d;
    const int s = d.demk("Dbufrd", {4, 1, 0});
    Graph* g = build(d);
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(pull(g, s), 0.f);
    EXPECT_NE(g->mUnits[s]->mDone, 0);
    // Added to the same description after g was built, so it exists only in the second synth, h.
    const int nanPhase = d.demk("Dbufrd", {3, N, 0});
    Graph* h = build(d);
    ASSERT_NE(h, nullptr);
    EXPECT_TRUE(std::isnan(pull(h, nanPhase)));
}

TEST_F(DemandBufferTest, WritesLandOnTheFirstChannelAlsoWhenClamped)
{
    Def d;
    const int phases = d.demk("Dseq", {1, 1, 7, -1, 2});
    const int values = d.demk("Dseq", {1, 9, 8, 7, N});
    // The value 9 goes to frame 1, 8 from phase 7 to the last frame and 7 from phase -1 to frame
    // 0. In the interleaved store these are the places 2, 6 and 0. The fourth value is an end, so
    // frame 2 keeps its 2.
    const int s = d.dem("Dbufwr", {d.k(3), U(phases), U(values), d.k(0)});
    Graph* g = build(d);
    ASSERT_NE(g, nullptr);
    expectValues(pulls(g, s, 5), {9, 8, 7, N, N}, "written");
    expectValues(store, {7, 100, 9, 101, 2, 102, 8, 103}, "buffer");
}

// ------------------------------------------------------------ consumers

TEST_F(DemandTest, DemandPullsOnRisingTriggersAndResetsFirst)
{
    // Two blocks of signals. The trigger at 63 is the last sample of the first block, and those at
    // 66 and 74 fall at samples 2 and 10 of the second.
    std::vector<float> trig(128, 0.f), rst(128, 0.f), ramp(128);
    for (int i : {0, 5, 63, 64 + 2, 64 + 10})
        trig[static_cast<size_t>(i)] = 1.f;
    trig[6] = 1.f; // stays up: no second pull
    rst[64 + 10] = 1.f;
    for (size_t i = 0; i < ramp.size(); ++i)
        ramp[i] = 1000.f + static_cast<float>(i);
    gSignals[0] = trig;
    gSignals[1] = rst;
    gSignals[2] = ramp;

    Def d;
    const qxgf::Input t = d.sig(0), r = d.sig(1), a = d.sig(2);
    const int seq = d.demk("Dseq", {1, 10, 20, 30});
    // Passes on the audio ramp as it is at the moment of the pull. Its value tells the sample at
    // which Demand pulled: 1005 means sample 5.
    const int follow = d.dem("Dseq", {d.k(kInf), a});
    // Inputs are trigger, reset and then the sources, one for each output. The constant 0.5 is a
    // source beyond the two outputs.
    const int demand = d.unit("Demand", kAudio, {t, r, U(seq), U(follow), d.k(0.5f)}, {kAudio, kAudio});
    Graph* g = build(d);
    ASSERT_NE(g, nullptr);
    const float* o0 = out(g, demand, 0);
    const float* o1 = out(g, demand, 1);
    for (int i = 0; i < 64; ++i) {
        EXPECT_EQ(o0[i], i < 5 ? 10.f : i < 63 ? 20.f : 30.f) << i;
        EXPECT_EQ(o1[i], i < 5 ? 1000.f : i < 63 ? 1005.f : 1063.f) << i;
    }
    EXPECT_EQ(g->mUnits[demand]->mDone, 0);
    // At sample 2 the first list has ended, so its output holds 30 and done is raised, while the
    // other source still delivers. At sample 10 reset and trigger rise together; the reset acts
    // first, so the pull yields 10 again. Done stays raised.
    block();
    for (int i = 0; i < 64; ++i) {
        EXPECT_EQ(o0[i], i < 10 ? 30.f : 10.f) << i; // ended at 2, restarted at 10
        EXPECT_EQ(o1[i], i < 2 ? 1063.f : i < 10 ? 1066.f : 1074.f) << i;
    }
    EXPECT_NE(g->mUnits[demand]->mDone, 0);
}

TEST_F(DemandTest, DemandWithControlTriggerActsAsSampleAndHoldOncePerBlock)
{
    Def d;
    const int ctl = d.unit("Control", kControl, {}, {kControl}, static_cast<int16_t>(d.control(1.f)));
    const int seq = d.demk("Dseq", {kInf, 1, 2, 3});
    const int demand = d.unit("Demand", kAudio, {U(ctl), d.k(0), U(seq)}, {kAudio});
    Graph* g = build(d);
    ASSERT_NE(g, nullptr);
    for (int i = 0; i < 64; ++i)
        ASSERT_EQ(out(g, demand)[i], 1.f) << i;
    block(); // still up: holds
    EXPECT_EQ(out(g, demand)[63], 1.f);
    // The trigger has to be down for a whole block before it can rise again, as a control input
    // has one value per block. The new value then fills the block from its first sample.
    g->mControls[0] = 0.f;
    block();
    g->mControls[0] = 1.f;
    block();
    for (int i = 0; i < 64; ++i)
        ASSERT_EQ(out(g, demand)[i], 2.f) << i;
}

TEST_F(DemandTest, DemandOutputsWithoutSourceHoldZero)
{
    Def d;
    const int seq = d.demk("Dseq", {kInf, 4});
    // Two outputs but only one source: the second output has nothing to pull.
    const int demand = d.unit("Demand", kControl, {d.k(1), d.k(0), U(seq)}, {kControl, kControl});
    Graph* g = build(d);
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(out(g, demand, 0)[0], 4.f);
    EXPECT_EQ(out(g, demand, 1)[0], 0.f);
}

TEST_F(DemandTest, DemandEnvGenWithAudioGateFreezesFromTheNextCall)
{
    // With a power of two as the rate, a duration of whole samples is an exact float, so the
    // expected counts do not depend on rounding.
    use(32768.0);
    std::vector<float> gate(192, 1.f);
    for (size_t i = 3; i < 127; ++i)
        gate[i] = 0.f; // closes in block 0, opens at the last sample of block 1
    gSignals[0] = gate;
    Def d;
    const qxgf::Input gt = d.sig(0);
    const int levels = d.demk("Dseq", {1, 0, 1});
    const int durs = d.demk("Dseq", {1, 100.f / 32768.f});
    // The inputs after levels and durations begin with shape, curve, gate and reset; the done
    // action comes last. Shape 1 is a straight line.
    const int env = d.unit("DemandEnvGen", kAudio,
                           cat({U(levels), U(durs)}, cat(d.ks({1, 0}), cat({gt}, d.ks({0, 1, 0, 1, 0})))), {kAudio});
    Graph* g = build(d);
    ASSERT_NE(g, nullptr);
    // The line climbs 0.01 per sample over 100 samples. The constructor makes one advance and the
    // block 64 more, hence 0.65, although the gate fell at sample 3.
    EXPECT_NEAR(out(g, env)[63], 0.65f, 1e-6); // runs on to the end of the call
    block();
    for (int i = 0; i < 64; ++i)
        ASSERT_NEAR(out(g, env)[i], 0.65f, 1e-6) << i;
    // The gate rose at the last sample of the block before, which is noticed only for the next
    // call, so the climb resumes here with one advance.
    block();
    EXPECT_NEAR(out(g, env)[0], 0.66f, 1e-6);
}

TEST_F(DemandTest, DutyCarriesFractionalCountsAcrossSteps)
{
    use(32768.0); // durations of whole samples are exact
    const float s = 1.f / 32768.f;
    Def d;
    // The constructor uses the first zero duration and level 1. The zeros at samples 0 and 1 leave
    // the count two samples behind, so the step of 10 lasts only 8. The steps of 1.5 carry their
    // half on and last 2, 1, 2 and 1 samples.
    const int durs = d.demk("Dseq", {1, 0, 0, 0, 10 * s, 1.5f * s, 1.5f * s, 1.5f * s, 1.5f * s});
    const int levels = d.demk("Dseries", {kInf, 1, 1});
    const int duty = d.unit("Duty", kAudio, {U(durs), d.k(0), d.k(0), U(levels)}, {kAudio});
    Graph* g = build(d);
    ASSERT_NE(g, nullptr);
    // s0: 2, s1: 3, s2..s9: 4, then steps of 1.5 samples: 2, 1, 2, 1 samples
    const std::vector<float> want = {2, 3, 4, 4, 4, 4, 4, 4, 4, 4, 5, 5, 6, 7, 7, 8, 9};
    for (size_t i = 0; i < want.size(); ++i)
        EXPECT_EQ(out(g, duty)[i], want[i]) << i;
    EXPECT_EQ(out(g, duty)[40], 9.f); // durations ended: holds the level of that step
}

TEST_F(DemandTest, DutyResetRestartsBothStreams)
{
    use(32768.0);
    std::vector<float> rst(64, 0.f);
    // High for two samples, but only the rise at sample 5 restarts. A second restart at sample 6
    // would hold level 1 for three samples instead of two.
    rst[5] = 1.f;
    rst[6] = 1.f;
    gSignals[0] = rst;
    const float s = 1.f / 32768.f;
    Def d;
    const qxgf::Input r = d.sig(0);
    const int durs = d.demk("Dseq", {kInf, 2 * s});
    const int levels = d.demk("Dseries", {kInf, 1, 1});
    const int duty = d.unit("Duty", kAudio, {U(durs), r, d.k(0), U(levels)}, {kAudio});
    Graph* g = build(d);
    ASSERT_NE(g, nullptr);
    const std::vector<float> want = {1, 1, 2, 2, 3, 1, 1, 2, 2, 3};
    for (size_t i = 0; i < want.size(); ++i)
        EXPECT_EQ(out(g, duty)[i], want[i]) << i;
}

TEST_F(DemandTest, TDutyTriggersLevelsWithOrWithoutAGapFirst)
{
    use(32768.0);
    const float s = 1.f / 32768.f;
    // With the gap flag at 0 the first level comes at once, at sample 0. Otherwise one duration of
    // four samples passes first and both triggers move by four. Between the triggers, and after
    // the levels end, the output is 0.
    for (float gap : {0.f, 1.f}) {
        Def d;
        const int durs = d.demk("Dseq", {kInf, 4 * s});
        const int levels = d.demk("Dseq", {1, 7, 8});
        const int tduty = d.unit("TDuty", kAudio, {U(durs), d.k(0), d.k(0), U(levels), d.k(gap)}, {kAudio});
        Graph* g = build(d);
        ASSERT_NE(g, nullptr);
        for (int i = 0; i < 20; ++i) {
            const int at = gap == 0.f ? 0 : 4;
            const float want = i == at ? 7.f : i == at + 4 ? 8.f : 0.f;
            EXPECT_EQ(out(g, tduty)[i], want) << "gap " << gap << " sample " << i;
        }
    }
}

TEST_F(DemandTest, DutyPerformsDoneActionsWhenItsStreamsEnd)
{
    use(32768.0);
    const float s = 1.f / 32768.f;
    // The action number is truncated: 2.9 asks for 2 and -0.5 for 0. In the second case steps fall
    // at samples 10, 20, 30, 40, 50 and 60 of the block, and each finds the level stream ended,
    // which makes six calls.
    struct Case {
        const char* name;
        std::vector<float> durs;
        std::vector<float> levels;
        float action;
        std::vector<int> want;
    } cases[] = {
        // durations end at the third step: once, truncated
        {"durations", {1, s, s}, {kInf, 1}, 2.9f, {2}},
        // levels end while durations go on: every later step
        {"levels", {kInf, 10 * s}, {1, 1}, -0.5f, {0, 0, 0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        TableSpy spy;
        Def d;
        const int durs = d.demk("Dseq", c.durs);
        const int levels = d.demk("Dseq", c.levels);
        d.unit("Duty", kAudio, {U(durs), d.k(0), d.k(c.action), U(levels)}, {kAudio});
        ASSERT_NE(build(d), nullptr);
        EXPECT_EQ(spy.doneActions, c.want) << c.name;
        // Removes the synth while its spy still lives. Left in the group it would run again in the
        // next case's block and add its own done actions to that list.
        Group_DeleteAll(world->mTopGroup);
    }
}

TEST_F(DemandTest, DemandEnvGenReleasesAndResets)
{
    use(32768.0);
    const float s = 1.f / 32768.f;
    {
        // gate 0.5: the first segment runs, then the done action
        TableSpy spy;
        Def d;
        const int levels = d.demk("Dseq", {kInf, 0, 1});
        const int durs = d.demk("Dseq", {kInf, 4 * s});
        const int env = d.unit("DemandEnvGen", kAudio,
                               cat({U(levels), U(durs)}, d.ks({1, 0, 0.5f, 0, 1, 0, 1, 3})), {kAudio});
        Graph* g = build(d);
        ASSERT_NE(g, nullptr);
        // A gate between 0 and 1 lets the running segment finish before the done action. The
        // segment is four samples long, one of them spent in the constructor, so it ends at sample
        // 2.
        EXPECT_EQ(spy.doneActions, std::vector<int>{3});
        EXPECT_EQ(out(g, env)[2], 1.f); // the segment reached its end
        EXPECT_EQ(out(g, env)[40], 1.f); // and the envelope stopped there
        block(); // the gate keeps asking for a release: again at the next call
        EXPECT_EQ(spy.doneActions, (std::vector<int>{3, 3}));
        Group_DeleteAll(world->mTopGroup);
    }
    {
        // levels end: the level jumps to the last end level, the done action follows
        TableSpy spy;
        Def d;
        const int levels = d.demk("Dseq", {1, 0, 1});
        const int durs = d.demk("Dseq", {kInf, 4 * s});
        const int env = d.unit("DemandEnvGen", kAudio,
                               cat({U(levels), U(durs)}, d.ks({1, 0, 1, 0, 1, 0, 1, 2})), {kAudio});
        Graph* g = build(d);
        ASSERT_NE(g, nullptr);
        EXPECT_EQ(spy.doneActions, std::vector<int>{2});
        EXPECT_EQ(out(g, env)[10], 1.f);
        Group_DeleteAll(world->mTopGroup);
    }
    for (float resetValue : {1.f, 2.f}) {
        std::vector<float> rst(64, 0.f);
        rst[6] = resetValue;
        gSignals[0] = rst;
        // The gate stays at 1 for the block. It is an audio signal so that the reset is noticed at
        // sample 6 itself and not only at the next call.
        gSignals[1] = std::vector<float>(64, 1.f);
        Def d;
        const qxgf::Input r = d.sig(0), gate = d.sig(1); // an audio gate reads the reset per sample
        const int levels = d.demk("Dseq", {1, 0, 1, 0});
        const int durs = d.demk("Dseq", {kInf, 4 * s});
        const int env = d.unit("DemandEnvGen", kAudio,
                               cat({U(levels), U(durs)}, cat(d.ks({1, 0}), cat({gate, r}, d.ks({1, 0, 1, 0})))),
                               {kAudio});
        Graph* g = build(d);
        ASSERT_NE(g, nullptr);
        // rising 0 -> 1 by 0.25, falling from sample 3; reset at 6 restarts the levels
        EXPECT_EQ(out(g, env)[5], 0.25f);
        // After a jump the line starts at 0 and makes one of four advances towards 1, giving 0.25.
        // Without the jump it starts at the 0.25 it had reached and covers a quarter of the
        // remaining 0.75, giving 0.4375.
        if (resetValue > 1.f) // jumps to the first level, then heads for the next
            EXPECT_EQ(out(g, env)[6], 0.25f);
        else // goes on from where it was towards the restarted stream's next level
            EXPECT_EQ(out(g, env)[6], 0.4375f);
        Group_DeleteAll(world->mTopGroup);
    }
}

TEST_F(DemandTest, MessagesOfDpollDseqAndDswitch)
{
    {
        TableSpy spy;
        Def d;
        const int v = d.demk("Dseq", {1, 0.5f});
        // After the value come the trigger id, the run flag and the label as a length and
        // character codes; 120 prints as x. An id of -1 sends no trigger.
        const int quiet = d.dem("Dpoll", cat({U(v)}, d.ks({-1, 1, 1, 120})));
        const int w = d.demk("Dseq", {1, 0.5f});
        const int loud = d.dem("Dpoll", cat({U(w)}, d.ks({3, 0, 1, 120})));
        Graph* g = build(d);
        ASSERT_NE(g, nullptr);
        EXPECT_EQ(pull(g, quiet), 0.5f);
        EXPECT_EQ(spy.printed, "x: 0.5 block offset: 0\n");
        EXPECT_TRUE(spy.triggers.empty());
        // A run flag of 0 stops only the printed line; the trigger with id 3 is still sent.
        EXPECT_EQ(pull(g, loud, 7), 0.5f);
        EXPECT_EQ(spy.printed, "x: 0.5 block offset: 0\n"); // run 0: no line
        ASSERT_EQ(spy.triggers.size(), 1u);
        EXPECT_EQ(spy.triggers[0], std::make_pair(3, 0.5f));
    }
    {
        TableSpy spy;
        const int32 saved = world->mVerbosity;
        world->mVerbosity = -2;
        Def d;
        const int p = d.dem("Dpoll", d.ks({0.5f, -1, 1, 1, 120}));
        Graph* g = build(d);
        // Put back before the assertion so that a failed build cannot leave the world quiet. As
        // the later pull still prints nothing, Dpoll must have taken the level in while it was
        // built.
        world->mVerbosity = saved;
        ASSERT_NE(g, nullptr);
        pull(g, p);
        EXPECT_EQ(spy.printed, "");
    }
    {
        TableSpy spy;
        Def d;
        const int e = d.demk("Dseq", {0, 1});
        const int seq = d.dem("Dseq", {d.k(kInf), U(e), U(e)});
        const int sw = d.demk("Dswitch", {0, 1, 2});
        Graph* g = build(d);
        ASSERT_NE(g, nullptr);
        pull(g, seq);
        EXPECT_EQ(spy.printed, "Warning: empty sequence in Dseq\n");
        // A sequence that stays empty is told once a synth, not at every pull.
        pull(g, seq);
        pull(g, seq);
        EXPECT_EQ(spy.printed, "Warning: empty sequence in Dseq\n");
        // Drops the warning so that the text from the reset is checked alone.
        spy.printed.clear();
        reset(g, sw);
        EXPECT_EQ(spy.printed, "...\n");
    }
}

TEST_F(DemandTest, DemandEnvGenShapes)
{
    use(32768.0);
    const double L = 0.5, E = 2.0, c = 10.0;
    // The level after k of the ten advances, computed in double from the closed formula of each
    // shape. The unit may reach it by stepping, which is why the comparison below allows a
    // tolerance.
    const auto expected = [&](int shape, int k) -> double {
        const double x = k / c;
        switch (shape) {
        case 0: return E;
        case 1: return L + (E - L) * x;
        // Works only because both levels are positive; the ratio has no real power for levels of
        // opposite sign.
        case 2: return L * std::pow(E / L, x);
        case 3: return L + (E - L) * (1 - std::cos(M_PI * x)) / 2;
        case 4: return L + (E - L) * std::sin(M_PI / 2 * x);
        // The 4 is the curve input given to the unit below. The quotient runs from 0 at the start
        // to 1 at the end.
        case 5: return L + (E - L) * (1 - std::exp(4 * x)) / (1 - std::exp(4.0));
        case 6: { const double y = std::sqrt(L) + (std::sqrt(E) - std::sqrt(L)) * x; return y * y; }
        case 7: { const double y = std::cbrt(L) + (std::cbrt(E) - std::cbrt(L)) * x; return y * y * y; }
        // A number that names no shape keeps the start level for the whole segment; the end level
        // appears only when the segment is over.
        default: return L;
        }
    };
    for (float shape : {0.f, 1.f, 2.f, 3.f, 4.f, 5.f, 6.f, 7.f, 2.7f, 8.f, 9999.f, -1.f}) {
        Def d;
        const int levels = d.demk("Dseq", {1, static_cast<float>(L), static_cast<float>(E)});
        const int durs = d.demk("Dseq", {1, static_cast<float>(c / 32768.0)});
        const int env = d.unit("DemandEnvGen", kAudio,
                               cat({U(levels), U(durs)}, d.ks({shape, 4, 1, 0, 1, 0, 1, 0})), {kAudio});
        Graph* g = build(d);
        ASSERT_NE(g, nullptr);
        // The unit truncates its shape as well, so 2.7 has to behave like 2.
        const int sh = static_cast<int>(shape);
        // The constructor's sample carries one advance; the first block goes on from there.
        for (int k = 2; k <= 10; ++k)
            EXPECT_NEAR(out(g, env)[k - 2], expected(sh, k), 2e-5 * E) << "shape " << shape << " advance " << k;
        // levels end: the envelope holds the end level
        EXPECT_NEAR(out(g, env)[20], E, 1e-6) << shape;
    }
}

} // namespace

} // namespace demand_test
