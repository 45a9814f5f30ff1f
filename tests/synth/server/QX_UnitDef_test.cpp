// Registries of unit kinds, unit commands, plug-in commands and buffer-fill
// routines; "/u_cmd" and "/cmd"; unit layout.

#include "synth/server/QX_Errors.h"
#include "synth/server/QX_GraphDef.h"
#include "synth/server/QX_GraphImpl.h"
#include "synth/common/QX_HashTable.h"
#include "synth/server/QX_MsgIter.h"
#include "synth/server/QX_NodeTree.h"
#include "synth/common/QX_Str.h"
#include "synth/server/QX_UnitDef.h"
#include "QX_World.h"
#include "synth/server/QX_WorldImpl.h"

#include "SynthTestKit.h"
#include "UnitHarness.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace unit_def_test {

using synth_kit::OscArgs;

namespace {

// Packs the name into a zeroed key of kQXNameLen words, the form that GetUnitDef looks up. The
// zeroing matters because a short name does not fill the array, and stray stack contents after it
// could spoil the comparison.
UnitDef* findKind(const char* name)
{
    int32_t key[kQXNameLen] = {};
    str4cpy(key, name);
    return GetUnitDef(key);
}

// Serves as an identity to compare after registration. The kinds given this constructor in these
// tests are never instantiated, so the null calc function is never called.
void Ctor_A(Unit* u) { u->mCalcFunc = nullptr; }
// Leaves the unit exactly as the builder prepared it, which lets the layout test see the builder's
// own field values.
void Ctor_B(Unit*) {}
void Gen_A(World*, SndBuf*, qx_msg_iter*) {}
void Gen_B(World*, SndBuf*, qx_msg_iter*) {}

// Record of what the command handlers received. The handlers append to args without clearing it,
// so several commands in one test add up until the record is replaced. Just Cmd_Plain raises
// calls, directly or through Cmd_Ex; the plug-in handlers and Cmd_Other leave it alone.
struct Seen {
    std::string cmd;
    Unit* unit = nullptr;
    std::vector<float> args;
    void* reply = nullptr;
    int calls = 0;
};
Seen gSeen;

// Drains the iterator as floats. The node id, unit index and command name have to be consumed
// before the call, otherwise they would show up in args.
void Cmd_Plain(Unit* u, qx_msg_iter* args)
{
    gSeen.cmd = "plain";
    gSeen.unit = u;
    while (args->remain())
        gSeen.args.push_back(args->getf());
    ++gSeen.calls;
}
void Cmd_Ex(Unit* u, qx_msg_iter* args, void* reply)
{
    // Runs first because Cmd_Plain stores "plain" in cmd; the next line then overwrites it. In the
    // other order an "ex" call would be recorded as "plain".
    Cmd_Plain(u, args);
    gSeen.cmd = "ex";
    gSeen.reply = reply;
}
void Cmd_Other(Unit*, qx_msg_iter*) { gSeen.cmd = "other"; }

// Reads user as a C string, so a registration that can be called must pass a non-null, terminated
// one. The World pointer is parked in the unit field purely to be compared later, and must not be
// dereferenced as a Unit.
void PlugIn_A(World* world, void* user, qx_msg_iter* args, void* reply)
{
    gSeen.cmd = static_cast<const char*>(user);
    gSeen.unit = reinterpret_cast<Unit*>(world);
    gSeen.args.push_back(static_cast<float>(args->geti()));
    gSeen.reply = reply;
}
void PlugIn_B(World*, void*, qx_msg_iter*, void*) { gSeen.cmd = "second"; }

// Fixture around one world shared by the whole suite. Registrations persist from test to test, so
// each test uses kind and command names of its own, while synths and definitions are cleared after
// every test.
class UnitDefTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        world = unit_harness::harnessWorld();
        // Registered once for the suite, since creating a name a second time returns false.
        // "UdBare" below gets no commands on purpose: it supplies the case of a kind whose command
        // table is absent.
        UnitDef_Create("UdCmds", sizeof(Unit), &Ctor_B, nullptr, 0);
        UnitDef_AddCmd("UdCmds", "plain", &Cmd_Plain);
        UnitDef_AddCmdEx("UdCmds", "ex", &Cmd_Ex);
        UnitDef_Create("UdBare", sizeof(Unit), &Ctor_B, nullptr, 0);
    }
    void SetUp() override { gSeen = Seen{}; }
    void TearDown() override
    {
        // Synths go before the definitions they were built from, so no live graph is left pointing
        // at a released definition.
        Group_DeleteAll(world->mTopGroup);
        for (GraphDef* def : defs)
            synth_kit::releaseDef(def);
    }

    // Synth 500: unit 0 "UdBare", unit 1 "UdCmds"; units not built yet.
    Graph* makeSynth(int32_t id = 500)
    {
        qxgf::Def d("udsynth");
        d.unit("UdBare", qxgf::kControl, {}, {qxgf::kControl});
        d.unit("UdCmds", qxgf::kControl, {}, {qxgf::kControl});
        GraphDef* def = synth_kit::readDef(world, d);
        // Recorded before the synth is made, so TearDown releases the definition even if newSynth
        // fails.
        defs.push_back(def);
        return synth_kit::newSynth(world, def, id);
    }

    QXErr uCmd(const std::string& bytes, ReplyAddress* reply = nullptr)
    {
        // Gives Unit_DoCmd a writable buffer that dies when this helper returns. A command that
        // has to wait for its unit therefore needs its own copy of the bytes, which the test of
        // unbuilt units depends on.
        std::string copy = bytes;
        return Unit_DoCmd(world, static_cast<int>(copy.size()), copy.data(), reply);
    }

    static World* world;
    std::vector<GraphDef*> defs;
};
World* UnitDefTest::world = nullptr;

TEST_F(UnitDefTest, RegistrationRules)
{
    const std::string name31(31, 'k');
    const std::string name32(32, 'k');
    // A name of 31 characters is accepted and one of 32 refused. The requested size of 30 is
    // stored as 32, while the 40 used further down stays 40.
    EXPECT_TRUE(UnitDef_Create(name31.c_str(), 30, &Ctor_A, nullptr, kUnitDef_CantAliasInputsToOutputs));
    EXPECT_FALSE(UnitDef_Create(name32.c_str(), 30, &Ctor_A, nullptr, 0));
    UnitDef* kind = findKind(name31.c_str());
    ASSERT_NE(kind, nullptr);
    EXPECT_EQ(kind->mAllocSize, 32u);
    EXPECT_EQ(kind->mFlags, uint32_t(kUnitDef_CantAliasInputsToOutputs));
    // The command table does not exist until the first command is added, so code that looks up
    // commands must check for null.
    EXPECT_EQ(kind->mCmds, nullptr);

    // The first registration of a name stays.
    EXPECT_TRUE(UnitDef_Create("UdTwice", 40, &Ctor_A, nullptr, 0));
    EXPECT_FALSE(UnitDef_Create("UdTwice", 80, &Ctor_B, nullptr, 0));
    EXPECT_EQ(findKind("UdTwice")->mUnitCtorFunc, &Ctor_A);
    EXPECT_EQ(findKind("UdTwice")->mAllocSize, 40u);

    EXPECT_FALSE(UnitDef_AddCmd("UdMissing", "x", &Cmd_Plain));
    EXPECT_FALSE(UnitDef_AddCmd("UdTwice", name32.c_str(), &Cmd_Plain));
    EXPECT_FALSE(UnitDef_AddCmdEx(name32.c_str(), "x", &Cmd_Ex));
    EXPECT_TRUE(UnitDef_AddCmd("UdTwice", "go", &Cmd_Plain));
    // A repeated command name reports success yet keeps the first function, unlike UnitDef_Create,
    // which returns false for a repeat. The lookup below proves it by finding Cmd_Plain and not
    // Cmd_Other.
    EXPECT_TRUE(UnitDef_AddCmd("UdTwice", "go", &Cmd_Other));
    int32_t go[kQXNameLen] = {};
    str4cpy(go, "go");
    UnitCmd* cmd = findKind("UdTwice")->mCmds->Get(go);
    ASSERT_NE(cmd, nullptr);
    EXPECT_EQ(cmd->mFunc, &Cmd_Plain);
    EXPECT_FALSE(cmd->mHasFuncEx);

    EXPECT_TRUE(BufGen_Create("udGen", &Gen_A));
    EXPECT_FALSE(BufGen_Create("udGen", &Gen_B));
    EXPECT_FALSE(BufGen_Create(name32.c_str(), &Gen_A));
    int32_t gen[kQXNameLen] = {};
    str4cpy(gen, "udGen");
    EXPECT_EQ(GetBufGen(gen)->mBufGenFunc, &Gen_A);

    // Static because the registration outlives this test and a void pointer carries no size by
    // which its target could be copied.
    static char userA[] = "first";
    EXPECT_TRUE(PlugIn_DefineCmd("udPlug", &PlugIn_A, userA));
    // Follows the rule for unit commands: true for the repeat, with the first function kept.
    // BufGen_Create above follows the rule for kinds and returns false.
    EXPECT_TRUE(PlugIn_DefineCmd("udPlug", &PlugIn_B, nullptr));
    EXPECT_FALSE(PlugIn_DefineCmd(name32.c_str(), &PlugIn_A, nullptr));
    int32_t plug[kQXNameLen] = {};
    str4cpy(plug, "udPlug");
    EXPECT_EQ(GetPlugInCmd(plug)->mFunc, &PlugIn_A);
}

// What a family declares of a kind's inputs and outputs is what the graph
// reader checks definitions against: a negative count, or a kind nobody
// registered, is refused and leaves the kind's declaration as it was.
TEST_F(UnitDefTest, DeclarationsRefuseNegativeCountsAndUnknownKinds)
{
    ASSERT_TRUE(UnitDef_Create("UdDeclared", 16, &Ctor_A, nullptr, 0));
    // The two queries differ before any declaration: inputs give -1, meaning unknown, and outputs
    // give 0.
    EXPECT_EQ(UnitDef_InputsRead("UdDeclared"), -1) << "undeclared";
    EXPECT_EQ(UnitDef_OutputsWritten("UdDeclared"), 0) << "undeclared";
    EXPECT_TRUE(UnitDef_DeclareInputs("UdDeclared", 2, -1, 0));
    EXPECT_TRUE(UnitDef_DeclareOutputs("UdDeclared", 1));
    // INT32_MIN is included beside -1 because it is the one negative value that cannot be negated
    // without overflow.
    const struct {
        const char* name;
        int32_t inputs, outputs;
    } refused[] = {
        {"UdDeclared", -1, -1},
        {"UdDeclared", INT32_MIN, INT32_MIN},
        {"UdNeverRegistered", 1, 1},
    };
    for (const auto& r : refused) {
        EXPECT_FALSE(UnitDef_DeclareInputs(r.name, r.inputs, -1, 0)) << r.name << " " << r.inputs;
        EXPECT_FALSE(UnitDef_DeclareOutputs(r.name, r.outputs)) << r.name << " " << r.outputs;
    }
    EXPECT_EQ(UnitDef_InputsRead("UdDeclared"), 2);
    EXPECT_EQ(UnitDef_OutputsWritten("UdDeclared"), 1);
    EXPECT_EQ(UnitDef_InputsRead("UdNeverRegistered"), -1);
    // For outputs, -1 separates an unregistered kind from an undeclared one, which gives 0. For
    // inputs both cases give -1.
    EXPECT_EQ(UnitDef_OutputsWritten("UdNeverRegistered"), -1);
}

TEST_F(UnitDefTest, UnitCommandErrors)
{
    Graph* g = makeSynth();
    ASSERT_NE(g, nullptr);
    // The units must be built first, otherwise a well-formed command would be queued instead of
    // run.
    ASSERT_TRUE(Graph_InitUnits(g));

    struct Case {
        const char* what;
        std::string msg;
        QXErr err;
    } cases[] = {
        {"no such node", OscArgs().i(77).i(0).s("plain").bytes(), kQXErr_NodeNotFound},
        {"node id only", OscArgs().i(500).bytes(), kQXErr_Failed},
        {"negative unit index", OscArgs().i(500).i(-1).s("plain").bytes(), kQXErr_IndexOutOfRange},
        {"unit index past the units", OscArgs().i(500).i(2).s("plain").bytes(), kQXErr_IndexOutOfRange},
        {"command name not a string", OscArgs().i(500).i(1).i(3).bytes(), kQXErr_Failed},
        {"command name missing", OscArgs().i(500).i(1).bytes(), kQXErr_Failed},
        {"kind without commands", OscArgs().i(500).i(0).s("plain").bytes(), kQXErr_Failed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(uCmd(c.msg), c.err);
    }
    // The last case addressed node 500, which exists, so the id is stored for found nodes too and
    // replaces the 77 left by the first case.
    EXPECT_EQ(gMissingNodeID, 500);
    uCmd(OscArgs().i(77).bytes());
    EXPECT_EQ(gMissingNodeID, 77);
    EXPECT_EQ(gSeen.calls, 0);

    // An unknown name on a kind that has commands throws, whereas a kind with no commands at all
    // returns kQXErr_Failed, as the last table row shows.
    try {
        uCmd(OscArgs().i(500).i(1).s("nosuch").bytes());
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "nosuch not found");
    }
}

TEST_F(UnitDefTest, NodeIdOnlyOnASynthWithoutUnitsIsOutOfRange)
{
    qxgf::Def d("empty");
    GraphDef* def = synth_kit::readDef(world, d);
    defs.push_back(def);
    ASSERT_NE(synth_kit::newSynth(world, def, 501), nullptr);
    // The same message gives kQXErr_Failed on synth 500. A missing index acts like 0, which is
    // valid among two units but already past the end of none, so the range error comes first.
    EXPECT_EQ(uCmd(OscArgs().i(501).bytes()), kQXErr_IndexOutOfRange);
}

TEST_F(UnitDefTest, UnitCommandsRunInTheirRegisteredForm)
{
    Graph* g = makeSynth();
    ASSERT_TRUE(Graph_InitUnits(g));
    ReplyAddress reply{};
    reply.mPort = 4242;

    EXPECT_EQ(uCmd(OscArgs().i(500).i(1).s("plain").f(1.5f).f(2.5f).bytes(), &reply), 0);
    EXPECT_EQ(gSeen.cmd, "plain");
    EXPECT_EQ(gSeen.unit, g->mUnits[1]);
    EXPECT_EQ(gSeen.args, (std::vector<float>{1.5f, 2.5f}));

    // Without this reset the next check would find 1.5 and 2.5 still in args ahead of 3.
    gSeen = Seen{};
    EXPECT_EQ(uCmd(OscArgs().i(500).f(1.9f).s("ex").f(3.f).bytes(), &reply), 0); // index 1.9 -> 1
    EXPECT_EQ(gSeen.cmd, "ex");
    EXPECT_EQ(gSeen.reply, &reply);
    EXPECT_EQ(gSeen.args, (std::vector<float>{3.f}));
}

TEST_F(UnitDefTest, CommandsForUnbuiltUnitsWaitForTheConstructors)
{
    Graph* g = makeSynth();
    ASSERT_NE(g, nullptr);
    ReplyAddress reply{};
    reply.mPort = 99;
    reply.mReplyFunc = &null_reply_func;

    EXPECT_EQ(uCmd(OscArgs().i(500).i(1).s("ex").f(7.f).f(8.f).bytes(), &reply), 0);
    // Sent without a reply address; the queued record must still hold a callable function, so
    // null_reply_func is expected in the second entry below.
    EXPECT_EQ(uCmd(OscArgs().i(500).i(1).s("plain").f(9.f).bytes(), nullptr), 0);
    EXPECT_EQ(gSeen.calls, 0);
    ASSERT_NE(g->mPrivate, nullptr);
    EXPECT_EQ(g->mPrivate->mReplyAddress.mPort, 99);
    EXPECT_EQ(g->mPrivate->mNext->mReplyAddress.mReplyFunc, &null_reply_func);

    ASSERT_TRUE(Graph_InitUnits(g));
    // Both commands count, because Cmd_Ex goes through Cmd_Plain.
    EXPECT_EQ(gSeen.calls, 2);
    EXPECT_EQ(gSeen.args, (std::vector<float>{7.f, 8.f, 9.f})); // in arrival order, same arguments
    EXPECT_EQ(gSeen.unit, g->mUnits[1]);
    EXPECT_EQ(g->mPrivate, nullptr);
}

TEST_F(UnitDefTest, PlugInCommands)
{
    static char user[] = "user-data";
    PlugIn_DefineCmd("udCall", &PlugIn_A, user);
    ReplyAddress reply{};

    struct Case {
        const char* what;
        std::string msg;
    } failures[] = {
        {"no arguments", OscArgs().bytes()},
        {"empty untagged", std::string()},
        {"first argument not a string", OscArgs().i(1).bytes()},
    };
    for (const Case& c : failures) {
        SCOPED_TRACE(c.what);
        // The cases are const, and PlugIn_DoCmd is handed a writable buffer, hence the copy.
        std::string m = c.msg;
        EXPECT_EQ(PlugIn_DoCmd(world, static_cast<int>(m.size()), m.data(), &reply), kQXErr_Failed);
    }

    std::string missing = OscArgs().s("udNope").bytes();
    EXPECT_THROW(
        {
            try {
                PlugIn_DoCmd(world, static_cast<int>(missing.size()), missing.data(), &reply);
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), "udNope not found");
                // Rethrown so that EXPECT_THROW still sees the exception after its text has been
                // checked.
                throw;
            }
        },
        std::runtime_error);

    std::string call = OscArgs().s("udCall").i(12).bytes();
    EXPECT_EQ(PlugIn_DoCmd(world, static_cast<int>(call.size()), call.data(), &reply), 0);
    EXPECT_EQ(gSeen.cmd, "user-data");
    EXPECT_EQ(gSeen.unit, reinterpret_cast<Unit*>(world));
    EXPECT_EQ(gSeen.args, (std::vector<float>{12.f}));
    EXPECT_EQ(gSeen.reply, &reply);
}

TEST_F(UnitDefTest, UnitLayoutAndZeroOutputs)
{
    // The 20 extra bytes leave a size that is not a multiple of 8 on a 64-bit build, so the
    // pointer arrays have to start at the aligned size and not at the raw one.
    UnitDef_Create("UdLayout", sizeof(Unit) + 20, &Ctor_B, nullptr, 0);
    auto rig = std::make_unique<unit_harness::UnitRig>(
        "UdLayout", std::vector<unit_harness::In>{unit_harness::audio(1.f), unit_harness::control(2.f)},
        unit_harness::Options{.blockSize = 64, .numOutputs = 2, .specialIndex = 3});
    ASSERT_TRUE(rig->built());
    Unit* u = rig->unit();
    char* base = reinterpret_cast<char*>(u);
    const size_t kindSize = Graph_AlignSize(findKind("UdLayout")->mAllocSize);
    // One block holds the unit and its four pointer arrays, back to back. With 8-byte pointers,
    // two inputs and two outputs, they start 0, 16, 32 and 48 bytes after kindSize.
    EXPECT_EQ(reinterpret_cast<char*>(u->mInput), base + kindSize);
    EXPECT_EQ(reinterpret_cast<char*>(u->mOutput), base + kindSize + 2 * sizeof(Wire*));
    EXPECT_EQ(reinterpret_cast<char*>(u->mInBuf), base + kindSize + 4 * sizeof(Wire*));
    EXPECT_EQ(reinterpret_cast<char*>(u->mOutBuf), base + kindSize + 4 * sizeof(Wire*) + 2 * sizeof(float*));
    EXPECT_EQ(u->mNumInputs, 2u);
    EXPECT_EQ(u->mNumOutputs, 2u);
    EXPECT_EQ(u->mSpecialIndex, 3);
    EXPECT_EQ(u->mDone, 0);
    EXPECT_EQ(u->mRate, &rig->world()->mFullRate);
    EXPECT_EQ(u->mBufLength, 64);
    // Ctor_B sets no calc function, so a non-null one must come from the builder.
    ASSERT_NE(u->mCalcFunc, nullptr);

    for (int o = 0; o < 2; ++o)
        for (int i = 0; i < 64; ++i)
            u->mOutBuf[o][i] = 5.f;
    // Clears samples 0 to 15 of each output; index 15 is the last one zeroed and 16 the first left
    // at 5.
    Unit_ZeroOutputs(u, 16);
    for (int o = 0; o < 2; ++o) {
        EXPECT_EQ(u->mOutBuf[o][15], 0.f);
        EXPECT_EQ(u->mOutBuf[o][16], 5.f);
    }

    // At control rate a unit computes one value per block, so its length is 1 and it points at the
    // world's buffer rate.
    unit_harness::UnitRig control("UdLayout", {}, unit_harness::Options{.rate = calc_BufRate});
    EXPECT_EQ(control.unit()->mRate, &control.world()->mBufRate);
    EXPECT_EQ(control.unit()->mBufLength, 1);
}

} // namespace

} // namespace unit_def_test
