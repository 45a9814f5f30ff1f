// Synth creation, node references (ids and paths) and the node commands:
// free, run, query, hide, and the three moves.

#include "synth/server/QX_Commands.h"
#include "synth/server/QX_Errors.h"
#include "QX_Graph.h"
#include "synth/server/QX_MsgIter.h"
#include "synth/server/QX_NodeTree.h"
#include "QX_Node.h"
#include "synth/server/QX_NodeRunState.h"
#include "QX_Unit.h"
#include "synth/server/QX_UnitDef.h"
#include "QX_World.h"

#include "ReplyRecorder.h"

#include <gtest/gtest.h>

namespace node_commands_test {

using osc_test::Msg;

namespace {

// Counts the units constructed since SetUp last cleared it, which shows whether a command really
// built a synth.
int gProbeCtors = 0;
void Probe_next(Unit*, int) {}
// Sets a calc function that does nothing, so a synth holding this unit can run without the unit
// having any effect.
void Probe_Ctor(Unit* unit)
{
    ++gProbeCtors;
    unit->mCalcFunc = &Probe_next;
}

class NodeCommands : public CommandWorld {
protected:
    // Builds the same small tree for every test. The unit is registered before the definition that
    // names it, and the definition exists before the synths made from it.
    void SetUp() override
    {
        CommandWorld::SetUp();
        UnitDef_Create("CmdProbe", sizeof(Unit), &Probe_Ctor, nullptr, 0);
        qxgf::Def tone("tone");
        // The order of the controls fixes their index: freq is 0 and amp is 1, which is why a test
        // reads mControls[1] for amp.
        tone.control(440.f, "freq");
        tone.control(0.1f, "amp");
        tone.unit("CmdProbe", qxgf::kControl, {}, {qxgf::kControl});
        define({tone});
        // 1 [ 1000 1001 ] and 2 [ 3 [] ] in the root
        ASSERT_EQ(send(Msg("/g_new").i(1).i(1).i(0).i(2).i(1).i(0).i(3).i(0).i(2)), 0);
        // Action 1 adds at the tail, so 1000 comes before 1001 in group 1.
        ASSERT_EQ(send(Msg("/s_new").s("tone").i(1000).i(1).i(1)), 0);
        ASSERT_EQ(send(Msg("/s_new").s("tone").i(1001).i(1).i(1)), 0);
        // Reading the notifications also empties them. Together with clearing the log and the
        // counter, this leaves a test with only the effects of its own commands; it has to come
        // last, as creating the two synths causes all three.
        notifications();
        clearLog();
        gProbeCtors = 0;
    }

    // Reduces each message to its address and first integer, such as "/n_move 1000", so that a
    // whole sequence can be compared at once.
    std::vector<std::string> addresses(const std::vector<osc_test::Parsed>& inMsgs)
    {
        std::vector<std::string> out;
        for (const auto& m : inMsgs)
            out.push_back(m.address + " " + std::to_string(m.i(0)));
        return out;
    }
};

TEST_F(NodeCommands, NewSynthIsPlacedByEachAddActionAndBuiltAtOnce)
{
    struct Case {
        int action;
        int target;
        std::vector<int> group1; // children of group 1 afterwards
    };
    // The actions are head, tail, before, after and replace, each starting from 1000, 1001 in
    // group 1. Before 1001 and after 1000 give the same order, and replacing 1000 leaves 2000 in
    // its place.
    const std::vector<Case> cases = {
        {0, 1, {2000, 1000, 1001}},
        {1, 1, {1000, 1001, 2000}},
        {2, 1001, {1000, 2000, 1001}},
        {3, 1000, {1000, 2000, 1001}},
        {4, 1000, {2000, 1001}},
    };
    TearDown(); // each case builds its own world
    for (const Case& c : cases) {
        SetUp();
        EXPECT_EQ(send(Msg("/s_new").s("tone").i(2000).i(c.action).i(c.target).s("amp").f(0.5f)), 0);
        EXPECT_EQ(children(1), c.group1) << "action " << c.action;
        // The unit's constructor has run once by the time send returns, so the synth is built by
        // the command itself and not at a later block.
        EXPECT_EQ(gProbeCtors, 1);
        Graph* g = synth(2000);
        // A failing assertion returns before the TearDown at the end of the pass, so the one gtest
        // makes afterwards still has a world to take down.
        ASSERT_NE(g, nullptr);
        EXPECT_EQ(g->mControls[1], 0.5f);
        const auto n = notifications();
        // Only the last notification is looked at, since an action such as replace may report
        // other nodes too.
        ASSERT_FALSE(n.empty());
        EXPECT_EQ(n.back().address, "/n_go");
        EXPECT_EQ(n.back().i(0), 2000);
        EXPECT_TRUE(replies().empty());
        TearDown();
    }
    SetUp(); // the fixture tears down once more
}

// All cases run in one world, which works because a refusal must change nothing: no node, no unit
// and no notification. The checks after the loop cover all of them together.
TEST_F(NodeCommands, NewSynthRefusals)
{
    struct Case {
        const char* what;
        Msg msg;
        int code;
        const char* text;
    };
    const std::vector<Case> cases = {
        {"no arguments", Msg("/s_new"), 7, "wrong argument type"},
        {"integer name", Msg("/s_new").i(5).i(2000), 7,
         "wrong argument type: argument 1 (definition name) must be a string, got an int"},
        {"unknown definition", Msg("/s_new").s("nope").i(2000), 5, "SynthDef not found: \"nope\""},
        {"action 5", Msg("/s_new").s("tone").i(2000).i(5).i(1), 1, "failed: add action 5 is none of 0 (head), 1 (tail), 2 (before), 3 (after) and 4 (replace)"},
        {"action -1", Msg("/s_new").s("tone").i(2000).i(-1).i(1), 1, "failed: add action -1 is none of 0 (head), 1 (tail), 2 (before), 3 (after) and 4 (replace)"},
        {"head of a synth", Msg("/s_new").s("tone").i(2000).i(0).i(1000), 4, "Group 1000 not found"},
        {"before missing", Msg("/s_new").s("tone").i(2000).i(2).i(9999), 2, "Node 9999 not found"},
        {"replace root", Msg("/s_new").s("tone").i(2000).i(4).i(0), 18, "can't replace group 0"},
        {"before root", Msg("/s_new").s("tone").i(2000).i(2).i(0), 1, "failed: add action 2 (before) places a node beside its target, and the root group 0 has no place beside it (add to its head, 0, or tail, 1)"},
        {"after root", Msg("/s_new").s("tone").i(2000).i(3).i(0), 1, "failed: add action 3 (after) places a node beside its target, and the root group 0 has no place beside it (add to its head, 0, or tail, 1)"},
        {"duplicate id", Msg("/s_new").s("tone").i(1000).i(0).i(1), 16, "duplicate node ID: 1000"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(send(c.msg), c.code) << c.what;
        // Fetching the replies empties them, so each case sees its own single failure message; the
        // explanation is its argument 1.
        const auto r = replies();
        ASSERT_EQ(r.size(), 1u) << c.what;
        EXPECT_EQ(r[0].s(1), c.text) << c.what;
        EXPECT_EQ(node(2000), nullptr) << c.what;
    }
    // The log words this differently from the reply to the client, so both texts are checked.
    EXPECT_TRUE(logged("*** ERROR: SynthDef nope not found\n"));
    EXPECT_EQ(gProbeCtors, 0);
    EXPECT_EQ(children(0), (std::vector<int>{1, 2}));
    EXPECT_TRUE(notifications().empty());
}

TEST_F(NodeCommands, PathReferencesWalkFromTheStartingNode)
{
    struct Case {
        const char* path;
        int start;
        int found; // -1: no node
    };
    // Letters are applied from left to right: h goes to the first child, t to the last, n and p to
    // the neighbours and u to the parent. "hn" from 1 goes to 1000 and then to 1001. A step that
    // leads nowhere gives no node, as "hp" does because 1000 is first. An unknown letter is passed
    // over, so "x" from 2 stays at 2.
    const std::vector<Case> cases = {
        {"h", 1, 1000}, {"t", 1, 1001}, {"hn", 1, 1001}, {"tp", 1, 1000}, {"u", 1000, 1},
        {"uu", 1000, 0}, {"h", 1000, -1}, {"u", 0, -1}, {"hp", 1, -1}, {"x", 2, 2}, {"h", 2, 3}, {"hh", 2, -1},
    };
    for (const Case& c : cases) {
        std::string args = Msg("/x").s(c.path).i(c.start).args();
        qx_msg_iter msg(static_cast<int32>(args.size()), args.data());
        Node* n = Msg_GetNode(world, msg);
        EXPECT_EQ(n ? n->mID : -1, c.found) << c.path << " from " << c.start;
        // Holds the starting id whether or not the path leads to a node, so an error can name it.
        EXPECT_EQ(gMissingNodeID, c.start);
        // Both the path and the id are consumed even when no node is found, so a command reading
        // on is placed at its next argument.
        EXPECT_EQ(msg.remain(), 0u);
    }
    // Tags that promise a path the data no longer holds.
    std::string cut = Msg("/x").s("hn").i(1).args().substr(0, 6);
    // The six bytes are the four of the tag string and the two letters "hn", with neither a
    // terminator nor an id, so the lookup must give no node.
    qx_msg_iter msg(static_cast<int32>(cut.size()), cut.data());
    EXPECT_EQ(Msg_GetNode(world, msg), nullptr);

    // A path works wherever a node is read: free group 1's first child.
    EXPECT_EQ(send(Msg("/n_free").s("h").i(1)), 0);
    EXPECT_EQ(children(1), std::vector<int>{1001});
}

TEST_F(NodeCommands, FreeRunTraceAndQueryStopAtTheFirstMissingNode)
{
    // Nodes are handled in the order given, and nothing is undone on failure: 1000 is freed, 9999
    // stops the command, and 1001 is never reached.
    EXPECT_EQ(send(Msg("/n_free").i(1000).i(9999).i(1001)), 2);
    EXPECT_EQ(node(1000), nullptr);
    EXPECT_NE(node(1001), nullptr);
    EXPECT_EQ(replies()[0].s(1), "Node 9999 not found");

    EXPECT_EQ(send(Msg("/n_run").i(1001)), 0); // a missing flag pauses
    EXPECT_EQ(node(1001)->mCalcFunc, &Node_NullCalc);
    // The pair for 1001 takes effect before 9999 fails, so the synth runs again although the
    // command reports an error.
    EXPECT_EQ(send(Msg("/n_run").i(1001).i(1).i(9999).i(0)), 2);
    EXPECT_NE(node(1001)->mCalcFunc, &Node_NullCalc);

    EXPECT_EQ(send(Msg("/n_trace").i(1001).i(9999)), 2);
    // Drops what the commands above reported, so that only the answers to the query are compared
    // below.
    notifications();
    EXPECT_EQ(send(Msg("/n_query").i(1001).i(1).i(9999)), 2);
    const auto n = notifications();
    EXPECT_EQ(addresses(n), (std::vector<std::string>{"/n_info 1001", "/n_info 1"}));
    // Only the caller's "/fail" came back: "/n_info" goes to registered clients.
    const auto r = replies();
    for (const auto& m : r)
        EXPECT_EQ(m.address, "/fail");
}

TEST_F(NodeCommands, HiddenIdKeepsTheSynthRunning)
{
    // A missing node and a group in the list are both passed over without an error, unlike in the
    // commands that stop at a missing node.
    EXPECT_EQ(send(Msg("/s_noid").i(1000).i(9999).i(1)), 0);
    EXPECT_EQ(node(1000), nullptr);
    EXPECT_EQ(children(1).size(), 2u);
    // The synth keeps its place in the group under a negative id, and clients are told that 1000
    // ended. From then on the old id finds nothing, which the last check shows through the "not
    // found" code 2.
    EXPECT_LT(children(1)[0], 0);
    const auto n = notifications();
    ASSERT_EQ(n.size(), 1u);
    EXPECT_EQ(addresses(n)[0], "/n_end 1000");
    EXPECT_EQ(send(Msg("/n_free").i(1000)), 2);
}

TEST_F(NodeCommands, BeforeAndAfterTakeTheLastPairPerNodeAndNeverMakeCycles)
{
    ASSERT_EQ(send(Msg("/s_new").s("tone").i(1002).i(1).i(1)), 0);
    notifications();
    // 1000 moves once, before 1002; missing nodes are skipped silently.
    EXPECT_EQ(send(Msg("/n_before").i(1000).i(1001).i(1000).i(1002).i(9999).i(1)), 0);
    // Starts from 1000, 1001, 1002. The pair with 1002 replaces the earlier one with 1001, so 1000
    // makes one move and is reported once.
    EXPECT_EQ(children(1), (std::vector<int>{1001, 1000, 1002}));
    EXPECT_EQ(addresses(notifications()), std::vector<std::string>{"/n_move 1000"});

    // Placing a node beside itself changes nothing and is no error.
    EXPECT_EQ(send(Msg("/n_after").i(1001).i(1001)), 0);
    EXPECT_EQ(send(Msg("/n_after").i(1001).i(0)), 0); // the root has no neighbours
    EXPECT_EQ(children(1), (std::vector<int>{1001, 1000, 1002}));
    EXPECT_TRUE(notifications().empty());

    // Group 2 next to its own child 3 would contain itself.
    EXPECT_EQ(send(Msg("/n_after").i(2).i(3)), 0);
    // The command still succeeds, but group 2 must stay in the root with 3 below it. A cycle would
    // make any walk through the tree endless.
    EXPECT_EQ(parentOf(2), 0);
    EXPECT_EQ(children(2), std::vector<int>{3});
    EXPECT_TRUE(notifications().empty());
    // The refused cycle is the one line logged since SetUp. The missing node, the move beside
    // itself and the move beside the root were passed over silently.
    EXPECT_EQ(log().size(), 1u);

    EXPECT_EQ(send(Msg("/n_after").i(1001).i(3)), 0);
    EXPECT_EQ(children(2), (std::vector<int>{3, 1001}));
}

TEST_F(NodeCommands, OrderPlacesNodesInSequence)
{
    ASSERT_EQ(send(Msg("/s_new").s("tone").i(1002).i(1).i(2)), 0);
    notifications();
    // The first node found takes the place named by the action, and each later one goes right
    // after the one before it. Here 9999 is skipped, so 1000 becomes the head of group 2 and 1001
    // follows it.
    EXPECT_EQ(send(Msg("/n_order").i(0).i(2).i(9999).i(1000).i(1001)), 0);
    EXPECT_EQ(children(2), (std::vector<int>{1000, 1001, 3, 1002}));
    EXPECT_EQ(addresses(notifications()), (std::vector<std::string>{"/n_move 1000", "/n_move 1001"}));

    // Already in the target group: the first node is told of its move too.
    EXPECT_EQ(send(Msg("/n_order").i(1).i(2).i(1000).i(1000).i(1001)), 0);
    // Naming 1000 twice in a row moves and reports it once.
    EXPECT_EQ(children(2), (std::vector<int>{3, 1002, 1000, 1001}));
    EXPECT_EQ(addresses(notifications()), (std::vector<std::string>{"/n_move 1000", "/n_move 1001"}));

    EXPECT_EQ(send(Msg("/n_order").i(3).i(3).i(1001).i(3).i(1002)), 0);
    // Starts from 3, 1002, 1000, 1001 with node 3 as the target. Since 3 is also in the list it is
    // passed over; moving it would have put 1001 ahead of it. So 1001 follows 3, and 1002 follows
    // 1001.
    EXPECT_EQ(children(2), (std::vector<int>{3, 1001, 1002, 1000}));

    struct Case {
        Msg msg;
        int code;
    };
    // The codes depend on what is wrong: 2 when no node is named, 4 when the target of a head or
    // tail action is no group, 3 when the neighbour is missing, and 1 for an unknown action or a
    // place beside the root. A missing neighbour gives 2 in "/s_new".
    const std::vector<Case> refusals = {
        {Msg("/n_order").i(0).i(2), 2},
        {Msg("/n_order"), 2},
        {Msg("/n_order").i(0).i(1000).i(1001), 4},
        {Msg("/n_order").i(2).i(9999).i(1001), 3},
        {Msg("/n_order").i(7).i(2).i(1001), 1},
        {Msg("/n_order").i(2).i(0).i(1001), 1},
    };
    for (const Case& c : refusals)
        EXPECT_EQ(send(c.msg), c.code);
    EXPECT_EQ(children(2), (std::vector<int>{3, 1001, 1002, 1000}));

    // A group never goes below itself.
    EXPECT_EQ(send(Msg("/n_order").i(0).i(3).i(2)), 0);
    // Group 2 can't go into its own child 3. The command reports success and leaves both where
    // they were.
    EXPECT_EQ(parentOf(2), 0);
    EXPECT_EQ(parentOf(3), 2);
}

TEST_F(NodeCommands, UnexpectedArgumentTypesEndEveryLoop)
{
    // A 64-bit integer where a node is expected is passed over as id 0 (the
    // root, which none of these commands can remove or move).
    for (const char* cmd : {"/n_free", "/n_run", "/n_trace", "/n_query", "/s_noid", "/n_before",
                            "/n_after", "/n_order", "/s_new"}) {
        // The return codes are not compared, as they differ between commands. What counts is that
        // each send returns, even when its arguments never convert to a node id.
        send(Msg(cmd).h(1000));
        send(Msg(cmd).i(0).h(1000).h(1001));
        send(Msg(cmd).tag('T').tag('x').i(5));
    }
    // The 64-bit 1000 must not be taken for the id 1000, or a command such as "/n_free" would have
    // removed this synth.
    EXPECT_NE(node(1000), nullptr);
    EXPECT_NE(node(0), nullptr);
}

} // namespace

} // namespace node_commands_test
