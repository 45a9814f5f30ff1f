// The argument check every shaped command passes before its handler: which
// argument an answer names and what it says came, when a run of a
// repeating group is cut short and when that is allowed, and the controls
// of the synth or definition the command names. Driven through the real
// dispatcher, so the answer is the one a client gets.

#include "synth/server/QX_Errors.h"
#include "ReplyRecorder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using osc_test::Msg;

namespace qx_arg_shapes_test {

namespace {

class ArgShapes : public CommandWorld {
protected:
    void SetUp() override
    {
        CommandWorld::SetUp();
        qxgf::Def d("pair");
        d.control(0.f, "freq");
        d.control(0.f, "amp");
        define({d});
        ASSERT_EQ(send(Msg("/s_new").s("pair").i(1000).i(0).i(0)), 0);
        ASSERT_EQ(send(Msg("/g_new").i(2000).i(1).i(0)), 0);
        replies();
        clearLog();
    }
};

} // namespace

TEST_F(ArgShapes, EachAnswerNamesTheArgumentWhatItMustBeAndWhatCame)
{
    const std::string wrong = "wrong argument type: ";
    const std::string range = "index out of range: ";
    struct Case {
        Msg msg;
        int code;
        std::string detail; // after the code's words; empty: taken, no answer
    };
    const std::vector<Case> cases = {
        // A repeat that has begun must finish, unless its rest is optional.
        {Msg("/b_set").i(0).i(3), kQXErr_WrongArgType, wrong + "argument 3 (value) must be a number, got nothing"},
        {Msg("/c_fill").i(0).i(2), kQXErr_WrongArgType, wrong + "argument 3 (value) must be a number, got nothing"},
        {Msg("/n_before").i(1000), kQXErr_WrongArgType,
         wrong + "argument 2 (target node ID) must be an int, got nothing"},
        {Msg("/s_getn").i(1000).s("amp"), kQXErr_WrongArgType,
         wrong + "argument 3 (count for amp) must be an int, got nothing"},
        {Msg("/g_new").i(3000), 0, ""},          // head of the root by default
        {Msg("/g_queryTree").i(0), -1, ""},      // answers its query, no failure
        {Msg("/n_run").i(1000), 0, ""},          // no flag pauses
        {Msg("/n_run").i(1000).i(1), 0, ""},
        // The values after a run's count are named as values.
        {Msg("/c_setn").i(0).i(2).f(1.f).s("x"), kQXErr_WrongArgType,
         wrong + "argument 4 (value) must be a number, got the string \"x\""},
        // Client text is shown escaped and cut.
        {Msg("/n_set").i(1000).s("freq").s("\n" + std::string(40, 'z')), kQXErr_WrongArgType,
         wrong + "argument 3 (value for freq) must be a number or a bus like \"c5\" or \"a5\", got the string \"\\x0a" +
             std::string(31, 'z') + "...\""},
        // A control index is held to the synth's controls, or the definition's.
        {Msg("/n_setn").i(1000).i(2).i(1).f(1.f), kQXErr_IndexOutOfRange,
         range + "argument 2 (control) is 2, and synth 1000 has 2 controls (0 to 1)"},
        {Msg("/n_set").i(1000).i(-1).f(1.f), kQXErr_IndexOutOfRange,
         range + "argument 2 (control) is -1, and synth 1000 has 2 controls (0 to 1)"},
        {Msg("/n_set").s("p").i(2000).i(5).f(1.f), kQXErr_IndexOutOfRange,
         range + "argument 3 (control) is 5, and synth 1000 has 2 controls (0 to 1)"},
        {Msg("/s_new").s("pair").i(1001).i(0).i(0).i(2).f(1.f), kQXErr_IndexOutOfRange,
         range + "argument 5 (control) is 2, and definition \"pair\" has 2 controls (0 to 1)"},
        {Msg("/n_set").i(1000).i(1).f(1.f).s("nosuch").f(1.f), 0, ""},
        {Msg("/n_set").i(2000).i(7).f(1.f), 0, ""},
        {Msg("/n_map").i(1000).s("amp").i(99), kQXErr_IndexOutOfRange,
         range + "argument 3 (control bus for amp) is 99, and the server has 16 control buses (-c)"},
        // Without type tags there is no type to be wrong.
        {Msg("/b_set").i(0).i(3).untagged(), 0, ""},
    };
    for (const Case& c : cases) {
        const std::string what = osc_test::parse(c.msg.bytes()).address + " " + c.detail;
        const int code = send(c.msg);
        const auto r = replies();
        if (c.code < 0) {
            EXPECT_EQ(code, 0) << what;
            ASSERT_EQ(r.size(), 1u) << what;
            EXPECT_NE(r[0].address, "/fail") << what;
            continue;
        }
        EXPECT_EQ(code, c.code) << what;
        if (c.detail.empty()) {
            EXPECT_TRUE(r.empty()) << what << ": " << (r.empty() ? "" : r[0].s(1));
            continue;
        }
        ASSERT_EQ(r.size(), 1u) << what;
        EXPECT_EQ(r[0].address, "/fail");
        EXPECT_EQ(r[0].s(1), c.detail);
        EXPECT_TRUE(logged("WARNING: " + r[0].s(0) + " failed - " + c.detail)) << what;
    }
    EXPECT_EQ(synth(1001), nullptr) << "a refused synth is not made";
}

// A detail belongs to the failure it was found with: one left by a step
// that was passed over is not said of a later failure of another kind, nor
// of the next command.
TEST_F(ArgShapes, ADetailIsSaidOnlyOfItsOwnFailure)
{
    // The first triple finds group 2000 where it was asked to be (a detail
    // is set and dropped), the second names a group that is not there.
    EXPECT_EQ(send(Msg("/g_new").i(2000).i(1).i(0).i(20).i(0).i(777)), kQXErr_GroupNotFound);
    auto r = replies();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].s(1), "Group 777 not found");
    EXPECT_EQ(send(Msg("/n_free").i(4321)), kQXErr_NodeNotFound);
    r = replies();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].s(1), "Node 4321 not found");
}

} // namespace qx_arg_shapes_test
