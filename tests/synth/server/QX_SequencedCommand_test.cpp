// The staged-command machinery: stage order and early ends, clean-up on
// every way out, completion messages, the reply carrier and the entries
// through which unit families start staged commands.

#include "synth/server/QX_SequencedCommand.h"

#include "QX_Graph.h"
#include "synth/server/QX_GraphImpl.h"
#include "synth/server/QX_NodeTree.h"
#include "QX_Unit.h"
#include "synth/server/QX_UnitDef.h"
#include "QX_World.h"
#include "synth/server/QX_WorldImpl.h"

#include "ReplyRecorder.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace sequenced_command_test {

using osc_test::Msg;

namespace {

// Global because the command object is already destroyed when a test looks at what it did. Tests
// that loop over cases clear it per case, since SetUp clears it only once per test.
std::vector<std::string> gTrace;

// An aggregate, so the case tables fill it by position: {false, true} makes stage 2 fail and keeps
// the defaults for the rest, while {} lets everything succeed. Keep the member order when adding a
// field.
struct ProbeSetup {
    bool stage2 = true;
    bool stage3 = true;
    QXErr initResult = kQXErr_None;
    int throwAt = 0; // 0: never; 1: Init; 2..4: that stage
};

// Records its stages and reads an optional completion message after an int.
class ProbeCmd : public QX_SequencedCommand {
public:
    ProbeCmd(World* inWorld, ReplyAddress* inReply, ProbeSetup inSetup)
        : QX_SequencedCommand(inWorld, inReply), mSetup(inSetup), mCopy(nullptr)
    {
    }
    // Releases the copy only if Init got as far as taking it. The tests' pool balance checks
    // depend on this.
    ~ProbeCmd() override
    {
        gTrace.push_back("dtor");
        if (mCopy)
            World_Free(mWorld, mCopy);
    }

    // The failure points are staggered: a throw comes after the copy is taken but before the
    // message is read, while initResult is returned only once the completion message has been read
    // as well.
    QXErr Init(char* inData, int inSize) override
    {
        // Takes pool memory first, so a failing Init has something to release.
        mCopy = CopyString("argument copy");
        if (mSetup.throwAt == 1)
            throw std::runtime_error("init broke");
        qx_msg_iter msg(inSize, inData);
        // Steps over the leading int that the tests put first, leaving the iterator at the
        // completion argument.
        msg.geti();
        if (QXErr err = GetCompletionMsg(msg))
            return err;
        return mSetup.initResult;
    }
    bool Stage2() override { return step(2, mSetup.stage2); }
    // A false or throwing step leaves before the completion message is run, so such a command
    // produces no "/synced".
    bool Stage3() override
    {
        if (!step(3, mSetup.stage3))
            return false;
        // Running the message here, a stage ahead of SendDone, is what puts "/synced" before
        // "/done" in the expected replies.
        CallCompletionMsg();
        return true;
    }
    // This stage has no result to end the command with, so step serves only to record it and to
    // throw; a throw skips the "/done".
    void Stage4() override
    {
        step(4, true);
        SendDone("/probe");
    }
    QX_SEQUENCED_COMMAND_DESTRUCTOR(ProbeCmd)

    ProbeSetup mSetup;
    // Owned by the command: taken with CopyString in Init, given back with World_Free in the
    // destructor, null in between construction and Init.
    char* mCopy;

private:
    // Records the stage before it may throw, so the trace includes the stage that broke: throwAt 3
    // leaves "stage2", "stage3", then "dtor". A throwAt of 1 matches nothing here and is handled
    // in Init.
    bool step(int inStage, bool inResult)
    {
        gTrace.push_back("stage" + std::to_string(inStage));
        if (mSetup.throwAt == inStage)
            throw std::runtime_error("stage broke");
        return inResult;
    }
};

class StagedCommands : public CommandWorld {
protected:
    // The baseline is read last, once the base class has set up the world it measures.
    void SetUp() override
    {
        CommandWorld::SetUp();
        gTrace.clear();
        freeAtStart = World_TotalFree(world);
    }

    // Copies the arguments into a local string because the command wants writable bytes. The tests
    // read the trace and replies as soon as this returns, so they rely on every stage having run
    // within the call.
    QXErr run(const Msg& inArgs, ProbeSetup inSetup)
    {
        std::string args = inArgs.args();
        return QX_PerformSequencedCommand<ProbeCmd>(world, static_cast<int>(args.size()), args.data(), &caller,
                                                    inSetup);
    }

    // Flattens the replies for comparison with a list; a "/done" also carries its first argument,
    // giving "/done /probe". Reading takes the replies away, so each case sees only its own.
    std::vector<std::string> addresses()
    {
        std::vector<std::string> out;
        for (const auto& r : replies())
            out.push_back(r.address == "/done" ? r.address + " " + r.s(0) : r.address);
        return out;
    }

    // Free pool memory before any command ran. Finding the same figure afterwards means that the
    // command gave back all it took.
    size_t freeAtStart = 0;
};

// Used as a completion message because its "/synced" answer makes the moment it ran visible among
// the replies.
std::string syncMsg(int32_t inID) { return Msg("/sync").i(inID).bytes(); }

TEST_F(StagedCommands, StagesRunInOrderAndAFalseStageEndsTheCommand)
{
    struct Case {
        const char* name;
        ProbeSetup setup;
        std::vector<std::string> trace;
        std::vector<std::string> replies;
    };
    // In the "stage2 false" row stage 3 would succeed if it were reached, so its absence from the
    // trace is due to stage 2 alone.
    const std::vector<Case> cases = {
        {"all stages", {}, {"stage2", "stage3", "stage4", "dtor"}, {"/synced", "/done /probe"}},
        {"stage2 false", {false, true}, {"stage2", "dtor"}, {}},
        {"stage3 false", {true, false}, {"stage2", "stage3", "dtor"}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        gTrace.clear();
        EXPECT_EQ(run(Msg("/x").i(0).b(syncMsg(4)), c.setup), kQXErr_None);
        EXPECT_EQ(gTrace, c.trace);
        EXPECT_EQ(addresses(), c.replies);
        EXPECT_EQ(World_TotalFree(world), freeAtStart);
    }
}

// An exception from Init or a stage is expected to reach the caller, but only after the command
// has been destroyed. The result column is not looked at in rows that throw.
TEST_F(StagedCommands, EveryWayOutDestroysTheCommandAndReturnsItsMemory)
{
    struct Case {
        const char* name;
        ProbeSetup setup;
        bool throws;
        QXErr result;
    };
    const std::vector<Case> cases = {
        {"Init code", {true, true, kQXErr_WrongArgType, 0}, false, kQXErr_WrongArgType},
        {"Init throws", {true, true, kQXErr_None, 1}, true, 0},
        {"Stage2 throws", {true, true, kQXErr_None, 2}, true, 0},
        {"Stage3 throws", {true, true, kQXErr_None, 3}, true, 0},
        {"Stage4 throws", {true, true, kQXErr_None, 4}, true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        gTrace.clear();
        if (c.throws)
            EXPECT_THROW(run(Msg("/x").i(0).b(syncMsg(1)), c.setup), std::runtime_error);
        else
            EXPECT_EQ(run(Msg("/x").i(0).b(syncMsg(1)), c.setup), c.result);
        // Stops the test on an empty trace, as back() on an empty vector is undefined.
        ASSERT_FALSE(gTrace.empty());
        EXPECT_EQ(gTrace.back(), "dtor");
        EXPECT_EQ(World_TotalFree(world), freeAtStart);
        // Drops what the row sent without checking it: the "Stage4 throws" row has already run its
        // completion message in stage 3.
        replies();
    }
}

TEST_F(StagedCommands, CompletionMessageFormsAndTheirReplyOrder)
{
    struct Case {
        const char* name;
        Msg args;
        std::vector<std::string> replies;
    };
    // A MIDI argument is four bytes: here the number of "/sync".
    std::string number = osc_test::word(52);
    Msg midi = Msg("/x").i(0).tag('m').raw(number);
    // A completion argument that is absent, empty or of another type is no error: the command
    // still succeeds and sends "/done" alone. The last row holds the same blob as the first, yet
    // without type tags it is not run.
    const std::vector<Case> cases = {
        {"blob", Msg("/x").i(0).b(syncMsg(9)), {"/synced", "/done /probe"}},
        {"midi word", midi, {"/synced", "/done /probe"}},
        {"empty blob", Msg("/x").i(0).b(""), {"/done /probe"}},
        {"other type", Msg("/x").i(0).i(5), {"/done /probe"}},
        {"none", Msg("/x").i(0), {"/done /probe"}},
        {"untagged", Msg("/x").i(0).b(syncMsg(9)).untagged(), {"/done /probe"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(run(c.args, {}), kQXErr_None);
        EXPECT_EQ(addresses(), c.replies);
        EXPECT_EQ(World_TotalFree(world), freeAtStart);
    }
}

TEST_F(StagedCommands, ACompletionBundleRunsEveryElementBeforeDone)
{
    const std::string bundle = osc_test::bundle({syncMsg(1), syncMsg(2)});
    EXPECT_EQ(run(Msg("/x").i(0).b(bundle), {}), kQXErr_None);
    // Kept in a variable because a second call would not return the same replies.
    const auto r = replies();
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(r[0].i(0), 1);
    EXPECT_EQ(r[1].i(0), 2);
    EXPECT_EQ(r[2].address, "/done");
}

// Calls the template directly, since run always passes the caller's address. The message still
// holds a "/sync", so this covers the completion's reply as well as the "/done".
TEST_F(StagedCommands, NullReplyAddressSendsNothing)
{
    std::string args = Msg("/x").i(0).b(syncMsg(3)).args();
    EXPECT_EQ(QX_PerformSequencedCommand<ProbeCmd>(world, static_cast<int>(args.size()), args.data(), nullptr,
                                                   ProbeSetup{}),
              kQXErr_None);
    EXPECT_EQ(gTrace.back(), "dtor");
    EXPECT_TRUE(replies().empty());
}

// Compares raw bytes rather than decoded values, so a change in tags or padding would show too.
TEST_F(StagedCommands, ReplyCarrierDeliversThePacketUnchanged)
{
    const std::string packet = Msg("/some.reply").i(1).s("x").bytes();
    EXPECT_EQ(QX_SendReplyThroughCommand(world, &caller, packet.data(), static_cast<int>(packet.size())), 0);
    const auto raw = rawReplies();
    ASSERT_EQ(raw.size(), 1u);
    EXPECT_EQ(raw[0], packet);
    EXPECT_EQ(World_TotalFree(world), freeAtStart);
}

// --- Plug-in entries ---

struct PlugData {
    std::vector<std::string> calls;
    bool stage2 = true;
    bool stage3 = true;
    bool stage4 = true;
    // Starts null, so a non-null value shows that stage 2 was handed a reply pointer.
    ReplyAddress* seenReply = nullptr;
};


// The entry passes the reply address as an untyped third argument, which is cast back here; the
// later stages ignore it.
bool PlugStage2(World*, void* d, void* r)
{
    auto* p = static_cast<PlugData*>(d);
    p->calls.push_back("2");
    p->seenReply = static_cast<ReplyAddress*>(r);
    return p->stage2;
}
bool PlugStage3(World*, void* d, void*)
{
    static_cast<PlugData*>(d)->calls.push_back("3");
    return static_cast<PlugData*>(d)->stage3;
}
bool PlugStage4(World*, void* d, void*)
{
    static_cast<PlugData*>(d)->calls.push_back("4");
    return static_cast<PlugData*>(d)->stage4;
}
// The plain entry's stages take no reply argument, hence the separate function with two
// parameters.
bool PlainStage2(World*, void* d)
{
    static_cast<PlugData*>(d)->calls.push_back("plain2");
    return true;
}
void PlugCleanup(World*, void* d) { static_cast<PlugData*>(d)->calls.push_back("cleanup"); }

TEST_F(StagedCommands, PlugInEntryRunsStagesAndSendsDoneOnlyWithNameAndAddress)
{
    struct Case {
        const char* name;
        bool withReply;
        const char* cmdName;
        bool stage4;
        std::vector<std::string> replies;
    };
    const std::vector<Case> cases = {
        {"name and address", true, "/cmdDemo", true, {"/synced", "/done /cmdDemo"}},
        {"no name", true, nullptr, true, {"/synced"}},
        {"no address", false, "/cmdDemo", true, {}},
        {"stage4 false", true, "/cmdDemo", false, {"/synced"}},
    };
    const std::string completion = syncMsg(6);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PlugData data;
        data.stage4 = c.stage4;
        EXPECT_EQ(PerformAsynchronousCommandEx(world, c.withReply ? &caller : nullptr, c.cmdName, &data, PlugStage2,
                                               PlugStage3, PlugStage4, PlugCleanup,
                                               static_cast<int>(completion.size()), completion.data()),
                  kQXErr_None);
        // The same for every row: a missing name or address changes only the replies, and a false
        // stage 4 withholds "/done" but not the cleanup.
        EXPECT_EQ(data.calls, (std::vector<std::string>{"2", "3", "4", "cleanup"}));
        // Holds in the "no address" row as well, so a stage gets a usable pointer even when the
        // caller passed null.
        ASSERT_NE(data.seenReply, nullptr);
        EXPECT_EQ(addresses(), c.replies);
        EXPECT_EQ(World_TotalFree(world), freeAtStart);
    }
}

// A false stage 3 skips stage 4 and the completion message, but the cleanup still runs. A null
// stage counts as passed, so the plain command with only stage 2 still reaches "/done".
TEST_F(StagedCommands, PlugInEntryStopsAtAFalseStageAndTakesNullStages)
{
    PlugData data;
    data.stage3 = false;
    const std::string completion = syncMsg(6);
    EXPECT_EQ(PerformAsynchronousCommandEx(world, &caller, "/cmdDemo", &data, PlugStage2, PlugStage3, PlugStage4,
                                           PlugCleanup, static_cast<int>(completion.size()), completion.data()),
              kQXErr_None);
    EXPECT_EQ(data.calls, (std::vector<std::string>{"2", "3", "cleanup"}));
    EXPECT_TRUE(replies().empty());

    PlugData plain;
    EXPECT_EQ(PerformAsynchronousCommand(world, &caller, "/plain", &plain, PlainStage2, nullptr, nullptr, nullptr, 0,
                                         nullptr),
              kQXErr_None);
    EXPECT_EQ(plain.calls, (std::vector<std::string>{"plain2"}));
    EXPECT_EQ(addresses(), (std::vector<std::string>{"/done /plain"}));
    EXPECT_EQ(World_TotalFree(world), freeAtStart);
}

// --- Unit entry ---

void Idle_next(Unit*, int) {}
// Gives the unit a calculation function that does nothing, as the probe exists only to be the
// target of commands.
void Idle_Ctor(Unit* unit) { unit->mCalcFunc = &Idle_next; }

struct UnitData {
    std::vector<std::string> calls;
    // A marker that is neither null nor a real unit, so a null stored by stage 3 can be told from
    // stage 3 never having run. It must not be dereferenced.
    Unit* stage3Unit = reinterpret_cast<Unit*>(1);
    World* world = nullptr;
    bool freeSynthInStage2 = false;
};

// Can free its own synth, node 1000, in the middle of the command, with a null reply address so
// that the free adds no reply. The unit is not touched after that message.
bool UnitStage2(Unit* u, void* d, void*)
{
    auto* p = static_cast<UnitData*>(d);
    p->calls.push_back("2");
    if (p->freeSynthInStage2) {
        std::string bytes = Msg("/n_free").i(1000).bytes();
        PerformOSCMessage(u->mWorld, static_cast<int>(bytes.size()), bytes.data(), nullptr);
    }
    return true;
}
// Only stores the pointer, which is null when the synth was freed during stage 2.
bool UnitStage3(Unit* u, void* d, void*)
{
    auto* p = static_cast<UnitData*>(d);
    p->calls.push_back("3");
    p->stage3Unit = u;
    return true;
}
bool UnitStage4(Unit*, void* d, void*)
{
    static_cast<UnitData*>(d)->calls.push_back("4");
    return true;
}
void UnitCleanup(World*, void* d) { static_cast<UnitData*>(d)->calls.push_back("cleanup"); }

class UnitCommands : public StagedCommands {
protected:
    // The order matters: the unit must be registered before the definition naming it is read, and
    // the definition before "/s_new" uses it. The replies and notifications are then drained so
    // that a test sees only its own.
    void SetUp() override
    {
        StagedCommands::SetUp();
        UnitDef_Create("AsyncProbe", sizeof(Unit), &Idle_Ctor, nullptr, 0);
        qxgf::Def d("holder");
        d.unit("AsyncProbe", qxgf::kControl, {}, {qxgf::kControl});
        define({d});
        ASSERT_EQ(send(Msg("/s_new").s("holder").i(1000).i(0).i(0)), 0);
        replies();
        notifications();
        ASSERT_NE(synth(1000), nullptr);
        unit = synth(1000)->mUnits[0];
    }
    // Belongs to synth 1000 and is valid only as long as that synth's memory is.
    Unit* unit = nullptr;
};

TEST_F(UnitCommands, LiveSynthGetsEveryStageCompletionAndDone)
{
    UnitData data;
    const std::string completion = syncMsg(8);
    EXPECT_EQ(PerformAsyncUnitCommand(unit, &caller, "/u_probe", &data, UnitStage2, UnitStage3, UnitStage4,
                                      UnitCleanup, static_cast<int>(completion.size()), completion.data()),
              kQXErr_None);
    EXPECT_EQ(data.calls, (std::vector<std::string>{"2", "3", "4", "cleanup"}));
    EXPECT_EQ(data.stage3Unit, unit);
    EXPECT_EQ(addresses(), (std::vector<std::string>{"/synced", "/done /u_probe"}));
    // Only one reference is left, so the command has dropped the one it held while running.
    EXPECT_EQ(synth(1000)->mRefCount, 1);
}

TEST_F(UnitCommands, SynthFreedDuringTheCommandGetsNullUnitNoCompletionNoDone)
{
    // Measured with the synth in place, because freeAtStart dates from before it was made.
    // Afterwards more must be free than this, as the synth's own memory has come back.
    const size_t freeWithSynth = World_TotalFree(world);
    UnitData data;
    data.freeSynthInStage2 = true;
    const std::string completion = syncMsg(8);
    EXPECT_EQ(PerformAsyncUnitCommand(unit, &caller, "/u_probe", &data, UnitStage2, UnitStage3, UnitStage4,
                                      UnitCleanup, static_cast<int>(completion.size()), completion.data()),
              kQXErr_None);
    // Losing the synth does not cut the command short: all stages and the cleanup run, and only
    // the unit pointer, the completion message and "/done" are withheld.
    EXPECT_EQ(data.calls, (std::vector<std::string>{"2", "3", "4", "cleanup"}));
    EXPECT_EQ(data.stage3Unit, nullptr);
    EXPECT_TRUE(replies().empty());
    // The command's reference was the last one: the synth is gone now.
    EXPECT_EQ(synth(1000), nullptr);
    EXPECT_GT(World_TotalFree(world), freeWithSynth);
}

TEST_F(UnitCommands, UnlinkedSynthIsRefusedWithoutRunningAnything)
{
    Graph* graph = synth(1000);
    Graph_AddRef(graph); // keeps the synth's memory while it leaves the tree
    ASSERT_EQ(send(Msg("/n_free").i(1000)), 0);
    // Confirms the state under test: the synth is out of the tree, while the extra reference keeps
    // both graph and unit readable.
    ASSERT_FALSE(Graph_HasParent(graph));
    // Empties the log so that the error found below can only come from the refused call.
    clearLog();

    UnitData data;
    EXPECT_EQ(PerformAsyncUnitCommand(unit, &caller, "/u_probe", &data, UnitStage2, UnitStage3, UnitStage4, nullptr,
                                      0, nullptr),
              kQXErr_Failed);
    EXPECT_TRUE(data.calls.empty());
    EXPECT_TRUE(logged("ERROR: cannot call DoAsyncUnitCommand() in a Unit destructor!\n"));
    // Gives up the reference taken above; neither graph nor unit may be used after this.
    Graph_Release(graph);
}

} // namespace

} // namespace sequenced_command_test
