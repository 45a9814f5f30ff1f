// Group creation, head and tail moves, emptying groups, dumps and the tree query.

#include "synth/server/QX_Commands.h"
#include "QX_Node.h"
#include "QX_Unit.h"
#include "QX_World.h"

#include "ReplyRecorder.h"

#include <gtest/gtest.h>

namespace group_commands_test {

using osc_test::Msg;

namespace {

class GroupCommands : public CommandWorld {
protected:
    void SetUp() override
    {
        CommandWorld::SetUp();
        qxgf::Def tone("tone");
        tone.control(440.f, "freq");
        tone.control(0.1f);
        define({tone});
        // 1 [ 1000 ] and 2 [ 3 [] ]
        ASSERT_EQ(send(Msg("/g_new").i(1).i(1).i(0).i(2).i(1).i(0).i(3).i(0).i(2)), 0);
        ASSERT_EQ(send(Msg("/s_new").s("tone").i(1000).i(0).i(1)), 0);
        notifications();
        clearLog();
    }

    std::vector<std::string> notices()
    {
        std::vector<std::string> out;
        for (const auto& m : notifications())
            out.push_back(m.address + " " + std::to_string(m.i(0)));
        return out;
    }
};

TEST_F(GroupCommands, NewGroupByEachActionAndRepeatsInPlace)
{
    EXPECT_EQ(send(Msg("/g_new").i(10).i(0).i(1).i(11).i(2).i(1000).i(12).i(3).i(1000)), 0);
    EXPECT_EQ(children(1), (std::vector<int>{10, 11, 1000, 12}));
    EXPECT_EQ(send(Msg("/p_new").i(13).i(1).i(1)), 0);
    EXPECT_EQ(children(1).back(), 13);
    notifications();

    // Asked again exactly where it stands: counts as made, one "/n_go" for
    // the request, by every action.
    struct Repeat {
        Msg msg;
        int32 id;
    };
    const Repeat inPlace[] = {
        {Msg("/g_new").i(1).i(0).i(0), 1},    // head of the root
        {Msg("/g_new").i(2).i(1).i(0), 2},    // its tail
        {Msg("/g_new").i(11).i(2).i(1000), 11}, // before 1000
        {Msg("/g_new").i(12).i(3).i(1000), 12}, // after 1000
    };
    for (const Repeat& r : inPlace) {
        EXPECT_EQ(send(r.msg), 0) << r.id;
        EXPECT_EQ(notices(), std::vector<std::string>{"/n_go " + std::to_string(r.id)});
    }
    // Anywhere else in the same group it is neither moved nor answered as
    // placed: a duplicate, as it is in another group.
    const Repeat elsewhere[] = {
        {Msg("/g_new").i(10).i(3).i(1000), 10},
        {Msg("/g_new").i(2).i(0).i(0), 2},
        {Msg("/g_new").i(12).i(1).i(1), 12},
    };
    for (const Repeat& r : elsewhere) {
        EXPECT_EQ(send(r.msg), 16) << r.id;
        EXPECT_TRUE(notices().empty()) << r.id;
    }
    EXPECT_EQ(children(1), (std::vector<int>{10, 11, 1000, 12, 13}));

    // Replacing a node by a group of its own id.
    EXPECT_EQ(send(Msg("/g_new").i(1000).i(4).i(1000)), 0);
    ASSERT_NE(group(1000), nullptr);
    EXPECT_EQ(children(1), (std::vector<int>{10, 11, 1000, 12, 13}));
}

TEST_F(GroupCommands, NewGroupRefusals)
{
    struct Case {
        Msg msg;
        int code;
        const char* text;
    };
    // Each says which id, action or target it was.
    const std::vector<Case> cases = {
        {Msg("/g_new").i(1).i(0).i(2), 16, "duplicate node ID: 1"},       // group 1 sits elsewhere
        {Msg("/g_new").i(1000).i(0).i(1), 16, "duplicate node ID: 1000"},    // id of a synth
        {Msg("/g_new").i(20).i(4).i(0), 18, "can't replace group 0"},
        {Msg("/g_new").i(20).i(7).i(1), 1, "failed: add action 7 is none of 0 (head), 1 (tail), 2 (before), 3 (after) and 4 (replace)"},
        {Msg("/g_new").i(20).i(0).i(1000), 4, "Group 1000 not found"},
        {Msg("/g_new").i(20).i(2).i(9999), 3, "target Node 9999 not found"},
        {Msg("/g_new").i(20).i(2).i(0), 1, "failed: add action 2 (before) places a node beside its target, and the root group 0 has no place beside it (add to its head, 0, or tail, 1)"},
        {Msg("/g_new").i(20).i(3).i(0), 1, "failed: add action 3 (after) places a node beside its target, and the root group 0 has no place beside it (add to its head, 0, or tail, 1)"},
        {Msg("/g_new").i(-5).i(0).i(1), 17, "negative node IDs are reserved: -5 (-1 asks for one the server picks)"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(send(c.msg), c.code);
        const auto r = replies();
        ASSERT_EQ(r.size(), 1u);
        EXPECT_EQ(r[0].s(1), c.text);
    }
    EXPECT_EQ(node(20), nullptr);
    EXPECT_EQ(children(0), (std::vector<int>{1, 2}));
    // Earlier triples stay done when a later one fails.
    EXPECT_EQ(send(Msg("/g_new").i(21).i(0).i(0).i(22).i(7).i(0)), 1);
    EXPECT_NE(group(21), nullptr);
}

TEST_F(GroupCommands, HeadAndTailMoveNodesButNeverAGroupIntoItself)
{
    EXPECT_EQ(send(Msg("/g_head").i(2).i(1000)), 0);
    EXPECT_EQ(children(2), (std::vector<int>{1000, 3}));
    EXPECT_EQ(send(Msg("/g_tail").i(2).i(1000)), 0);
    EXPECT_EQ(children(2), (std::vector<int>{3, 1000}));
    EXPECT_EQ(notices(), (std::vector<std::string>{"/n_move 1000", "/n_move 1000"}));

    EXPECT_EQ(send(Msg("/g_head").i(3).i(2)), 0);
    EXPECT_EQ(send(Msg("/g_tail").i(2).i(2)), 0);
    EXPECT_EQ(parentOf(2), 0);
    EXPECT_EQ(parentOf(3), 2);
    EXPECT_TRUE(notices().empty());

    EXPECT_EQ(send(Msg("/g_head").i(1).i(9999)), 2);
    EXPECT_EQ(replies()[0].s(1), "Node 9999 not found");
    EXPECT_EQ(send(Msg("/g_head").i(1000).i(3)), 4);
    EXPECT_EQ(parentOf(3), 2);
}

TEST_F(GroupCommands, FreeAllAndDeepFree)
{
    ASSERT_EQ(send(Msg("/s_new").s("tone").i(1001).i(0).i(3)), 0);
    EXPECT_EQ(send(Msg("/g_deepFree").i(2)), 0);
    EXPECT_EQ(node(1001), nullptr);
    EXPECT_EQ(children(2), std::vector<int>{3});
    EXPECT_EQ(send(Msg("/g_freeAll").i(2).i(1)), 0);
    EXPECT_TRUE(children(2).empty());
    EXPECT_TRUE(children(1).empty());
    EXPECT_NE(group(1), nullptr);
    EXPECT_EQ(send(Msg("/g_freeAll").i(1000)), 4);
    EXPECT_EQ(send(Msg("/g_deepFree").i(9999)), 4);
}

TEST_F(GroupCommands, QueryTreeRepliesOncePerGroup)
{
    ASSERT_EQ(send(Msg("/n_map").i(1000).s("freq").i(5)), 0);
    EXPECT_EQ(send(Msg("/g_queryTree").i(3).i(0).i(1).i(1)), 0);
    const auto r = replies();
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0].address, "/g_queryTree.reply");
    EXPECT_EQ(r[0].tags, ",iii");
    EXPECT_EQ(r[0].i(0), 0);
    EXPECT_EQ(r[0].i(1), 3);
    EXPECT_EQ(r[0].i(2), 0);
    // Group 1 with controls: flag, group, then the synth and its two controls.
    EXPECT_EQ(r[1].tags, ",iiiiisissif");
    EXPECT_EQ(r[1].i(0), 1);
    EXPECT_EQ(r[1].i(3), 1000);
    EXPECT_EQ(r[1].i(4), -1);
    EXPECT_EQ(r[1].s(5), "tone");
    EXPECT_EQ(r[1].i(6), 2);
    EXPECT_EQ(r[1].s(7), "freq");
    EXPECT_EQ(r[1].s(8), "c5");
    EXPECT_EQ(r[1].i(9), 1);
    EXPECT_FLOAT_EQ(r[1].f(10), 0.1f);

    EXPECT_EQ(send(Msg("/g_queryTree").i(1000)), 4);
    EXPECT_EQ(send(Msg("/g_dumpTree").i(0).i(1)), 0);
    EXPECT_EQ(send(Msg("/g_dumpTree").i(1000)), 4);
    replies();
    EXPECT_EQ(send(Msg("/g_dumpTree").i(0)), 0);
    EXPECT_TRUE(replies().empty());
}

// Hidden nodes never show their ids: neighbours and group ends skip them, a
// hidden group's children stand in its place, and one reached by a path is
// shown as -1.
TEST_F(GroupCommands, HiddenIdsStayOutOfEveryNotificationAndReply)
{
    // 1 [ h, 1000, h, hg [ 1001 ], 1002 ], h and hg hidden.
    ASSERT_EQ(send(Msg("/s_new").s("tone").i(-1).i(1).i(1)), 0);
    ASSERT_EQ(send(Msg("/g_new").i(-1).i(1).i(1)), 0);
    ASSERT_EQ(send(Msg("/s_new").s("tone").i(1001).i(1).i(-1)), 0);
    ASSERT_EQ(send(Msg("/s_new").s("tone").i(-1).i(0).i(1)), 0);
    ASSERT_EQ(send(Msg("/s_new").s("tone").i(1002).i(1).i(1)), 0);
    ASSERT_EQ(send(Msg("/n_query").i(1000).i(1).s("h").i(1)), 0);
    ASSERT_EQ(send(Msg("/n_free").i(1000)), 0);

    std::vector<std::string> seen;
    for (const auto& n : notifications()) {
        std::string row = n.address;
        for (size_t k = 0; k < n.args.size(); ++k)
            row += " " + std::to_string(n.i(k));
        seen.push_back(row);
    }
    const std::vector<std::string> expected = {
        "/n_go 1001 1 1000 -1 0",         // parent and neighbours are the visible ones
        "/n_go 1002 1 1001 -1 0",         // after the hidden group's last visible child
        "/n_info 1000 1 -1 1001 0",
        "/n_info 1 0 -1 2 1 1000 1002",   // the group's visible ends
        "/n_info -1 1 -1 1000 0",         // the hidden head, reached by a path
        "/n_end 1000 1 -1 1001 0",
    };
    EXPECT_EQ(seen, expected);

    EXPECT_EQ(send(Msg("/g_queryTree").i(1).i(0)), 0);
    EXPECT_EQ(send(Msg("/s_get").s("h").i(1).s("freq")), 0);
    const auto r = replies();
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0].tags, ",iiiiisiis");
    EXPECT_EQ(r[0].i(1), 1);
    EXPECT_EQ(r[0].i(2), 2) << "two visible children";
    EXPECT_EQ(r[0].i(3), 1001);
    EXPECT_EQ(r[0].i(6), 1002);
    EXPECT_EQ(r[1].address, "/n_set");
    EXPECT_EQ(r[1].i(0), -1);
}

TEST_F(GroupCommands, EmptyTreeQueryAndUnexpectedTypes)
{
    ASSERT_EQ(send(Msg("/g_freeAll").i(0)), 0);
    EXPECT_EQ(send(Msg("/g_queryTree").i(0).i(0)), 0);
    const auto raw = rawReplies();
    ASSERT_EQ(raw.size(), 1u);
    EXPECT_EQ(raw[0], osc_test::Msg("/g_queryTree.reply").i(0).i(0).i(0).bytes());

    for (const char* cmd : {"/g_new", "/p_new", "/g_head", "/g_tail", "/g_freeAll", "/g_deepFree",
                            "/g_dumpTree", "/g_queryTree"}) {
        send(Msg(cmd).h(1));
        send(Msg(cmd).i(0).h(1).h(2));
    }
    EXPECT_NE(node(0), nullptr);
}

} // namespace

} // namespace group_commands_test
