// Setting, filling, mapping and reading node controls by index and by name.

#include "QX_Graph.h"
#include "QX_World.h"
#include "synth/server/QX_Errors.h"

#include "ReplyRecorder.h"

#include <gtest/gtest.h>

#include <climits>

namespace node_control_commands_test {

using osc_test::Msg;

namespace {

class NodeControls : public CommandWorld {
protected:
    void SetUp() override
    {
        CommandWorld::SetUp();
        qxgf::Def d("ctl");
        for (int k = 0; k < 8; ++k)
            d.control(0.f);
        d.param("freq", 0).param("amp", 2).param("rest", 3);
        define({d});
        ASSERT_EQ(send(Msg("/s_new").s("ctl").i(1000).i(0).i(0)), 0);
        g = synth(1000);
        ASSERT_NE(g, nullptr);
        clearLog();
    }

    std::vector<float> values() const { return {g->mControls, g->mControls + g->mNumControls}; }
    // 0 own value, 1 control bus, 2 audio bus
    int rate(int k) const { return g->mControlRates[k]; }
    Graph* g = nullptr;
};

TEST_F(NodeControls, SetFormsTable)
{
    struct Case {
        const char* what;
        Msg msg;
        std::vector<float> controls;
        int code = 0;
    };
    const std::vector<Case> cases = {
        {"index", Msg("/n_set").i(1000).i(3).f(1.f).i(5).i(2), {0, 0, 0, 1, 0, 2, 0, 0}},
        {"array", Msg("/n_set").i(1000).i(3).tag('[').f(1.f).f(2.f).f(3.f).tag(']'), {0, 0, 0, 1, 2, 3, 0, 0}},
        {"name offset", Msg("/n_set").i(1000).s("freq").f(4.f).s("rest").tag('[').f(5.f).f(6.f).tag(']'),
         {4, 0, 0, 5, 6, 0, 0, 0}},
        // The values that came are set, and the run's end is refused.
        {"setn short", Msg("/n_setn").i(1000).i(0).i(3).f(1.f).f(2.f), {1, 2, 0, 0, 0, 0, 0, 0}, 1},
        {"fill", Msg("/n_fill").i(1000).i(2).i(4).f(0.5f), {0, 0, 0.5, 0.5, 0.5, 0.5, 0, 0}},
        {"fill huge", Msg("/n_fill").i(1000).i(6).i(INT_MAX).f(1.f), {0, 0, 0, 0, 0, 0, 1, 1}},
        {"fill by name", Msg("/n_fill").i(1000).s("rest").i(2).f(3.f), {0, 0, 0, 3, 3, 0, 0, 0}},
        {"unclosed array", Msg("/n_set").i(1000).i(1).tag('[').f(1.f).tag('h').raw(std::string(8, '\0')),
         {0, 1, 0, 0, 0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        for (uint32_t k = 0; k < g->mNumControls; ++k)
            g->mControls[k] = 0.f;
        EXPECT_EQ(send(c.msg), c.code) << c.what;
        EXPECT_EQ(values(), c.controls) << c.what;
    }
}

TEST_F(NodeControls, MappingStringsAndMapCommands)
{
    EXPECT_EQ(send(Msg("/n_set").i(1000).s("amp").s("c7")), 0);
    EXPECT_EQ(rate(2), 1);
    EXPECT_EQ(g->mMapControls[2], &world->mControlBus[7]);
    EXPECT_EQ(send(Msg("/n_set").i(1000).s("amp").s("c")), 0);
    EXPECT_EQ(rate(2), 0);
    // A string that names no bus is refused before anything is set, and
    // the refusal quotes it.
    const std::string bus = "must be a number or a bus like \"c5\" or \"a5\", got the string ";
    const std::vector<std::pair<Msg, std::string>> bad = {
        {Msg("/n_set").i(1000).i(1).f(2.f).i(0).s("x9"),
         "wrong argument type: argument 5 (value for control 0) " + bus + "\"x9\""},
        {Msg("/n_setn").i(1000).i(0).i(2).s("z").f(5.f),
         "wrong argument type: argument 4 (value for control 0) " + bus + "\"z\""},
        {Msg("/n_set").i(1000).i(1).f(2.f).i(0).s("c99999"),
         "index out of range: argument 5 (value for control 0) is \"c99999\", and the server has 16 control buses "
         "(-c)"},
    };
    for (const auto& [msg, text] : bad) {
        EXPECT_NE(send(msg), 0);
        EXPECT_EQ(rate(0), 0);
        EXPECT_EQ(g->mControls[1], 0.f);
        const auto r = replies();
        ASSERT_EQ(r.size(), 1u);
        EXPECT_EQ(r[0].s(1), text);
    }

    EXPECT_EQ(send(Msg("/n_fill").i(1000).i(2).i(4).f(0.5f).s("c10")), 0);
    for (int k = 2; k < 6; ++k)
        EXPECT_EQ(g->mMapControls[k], &world->mControlBus[8 + k]) << k;
    EXPECT_EQ(send(Msg("/n_mapn").i(1000).i(2).i(-1).i(3)), 0);
    EXPECT_EQ(rate(2) + rate(3) + rate(4), 0);
    EXPECT_EQ(rate(5), 1);

    EXPECT_EQ(send(Msg("/n_mapa").i(1000).s("freq").i(3)), 0);
    EXPECT_EQ(rate(0), 2);
    EXPECT_EQ(send(Msg("/n_mapan").i(1000).i(6).i(4).i(2)), 0);
    EXPECT_EQ(rate(6), 2);
    EXPECT_EQ(rate(7), 2);
    EXPECT_EQ(send(Msg("/n_map").i(1000).i(1).i(3)), 0);
    EXPECT_EQ(rate(1), 1);
    // A control with nothing after it is refused, not read as nothing to do.
    EXPECT_EQ(send(Msg("/n_map").i(1000).i(7)), kQXErr_WrongArgType);
    EXPECT_EQ(rate(7), 2);
    EXPECT_EQ(rawReplies(), std::vector<std::string>{Msg("/fail").s("/n_map").s(
                                "wrong argument type: argument 3 (control bus for control 7) must be an int, got "
                                "nothing").bytes()});
    EXPECT_EQ(send(Msg("/n_mapn").i(1000).i(0).i(0).i(INT_MAX)), 0);
    EXPECT_EQ(rate(7), 1);

    // A group passes the setting on to its synths.
    EXPECT_EQ(send(Msg("/n_set").i(0).i(7).f(9.f)), 0);
    EXPECT_EQ(g->mControls[7], 9.f);
    for (const char* cmd : {"/n_set", "/n_map", "/n_mapa"})
        EXPECT_EQ(send(Msg(cmd).i(9999).i(0).i(1)), 2) << cmd;
    for (const char* cmd : {"/n_setn", "/n_fill", "/n_mapn", "/n_mapan"})
        EXPECT_EQ(send(Msg(cmd).i(9999).i(0).i(1).i(1)), 2) << cmd;
}

TEST_F(NodeControls, QueriesAnswerInTheSettingForm)
{
    for (uint32_t k = 0; k < 8; ++k)
        g->mControls[k] = float(k);
    EXPECT_EQ(send(Msg("/s_get").i(1000).i(3).s("amp").s("nope")), 0);
    EXPECT_EQ(send(Msg("/s_getn").i(1000).i(0).i(0).s("rest").i(2).i(7).i(2)), 0);
    auto raw = rawReplies();
    ASSERT_EQ(raw.size(), 2u);
    EXPECT_EQ(raw[0], Msg("/n_set").i(1000).i(3).f(3.f).s("amp").f(2.f).s("nope").f(0.f).bytes());
    EXPECT_EQ(raw[1], Msg("/n_setn").i(1000).i(0).i(0).s("rest").i(2).f(3.f).f(4.f).i(7).i(2).f(7.f).f(0.f).bytes());

    // The id of the node found, also through a path.
    EXPECT_EQ(send(Msg("/s_get").s("h").i(0).i(1)), 0);
    EXPECT_EQ(rawReplies().at(0), Msg("/n_set").i(1000).i(1).f(1.f).bytes());

    EXPECT_EQ(send(Msg("/s_get").i(0).i(1)), 2);
    EXPECT_EQ(send(Msg("/s_getn").i(9999)), 2);
    replies();
    // A run far larger than a reply is cut to the values that fit, and
    // rows after a full reply are left out: nothing throws.
    EXPECT_EQ(send(Msg("/s_getn").i(1000).i(0).i(INT_MAX).i(1).i(5)), 0);
    raw = rawReplies();
    ASSERT_EQ(raw.size(), 1u);
    EXPECT_LE(raw[0].size(), 65516u);
    auto r = osc_test::parse(raw[0]);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.address, "/n_setn");
    EXPECT_EQ(r.i(1), 0);
    EXPECT_GT(r.i(2), 10000);
    EXPECT_EQ(r.args.size(), 3u + size_t(r.i(2)));
    EXPECT_EQ(r.f(3 + 7), 7.f);

    Msg many("/s_get");
    many.i(1000);
    for (int k = 0; k < 12000; ++k)
        many.s("amp");
    EXPECT_EQ(send(many), 0);
    raw = rawReplies();
    ASSERT_EQ(raw.size(), 1u);
    EXPECT_LE(raw[0].size(), 65516u);
    r = osc_test::parse(raw[0]);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.args.size() % 2, 1u) << "whole rows";
    EXPECT_LT(r.args.size(), 1u + 2u * 12000u);
}


// Arguments of types a command does not take, in every position that a
// loop of these commands reads: each message answers with exactly this
// and changes exactly these controls and mappings, so that one that read
// the wrong bytes, or went on past the stray argument, shows. A stray
// int64, tag or double where a control, a count, an index or a value is
// read is refused before anything is touched, and so is a control with
// nothing but array tags after it where a count or a bus must follow; where
// a value may be an array, array tags with no argument after them end the
// message, so the command reads no further.
TEST_F(NodeControls, UnexpectedTypesEndEveryLoop)
{
    const auto withBadTypes = [](const char* cmd) {
        return std::vector<Msg>{Msg(cmd).i(1000).h(1).h(2).h(3),
                                Msg(cmd).i(1000).tag('[').tag('T').tag('N').h(1).s("c"),
                                Msg(cmd).i(1000).i(0).tag('[').tag('['), Msg(cmd).i(1000).i(0).d(1.0).i(1).i(1)};
    };
    // The refusal names the argument, what it must be and what came.
    const auto wrong = [](const char* cmd, const std::string& what) {
        return Msg("/fail").s(cmd).s("wrong argument type: " + what).bytes();
    };
    const std::string control = "argument 2 (control) must be a control name or index, got ";
    // What the second argument of each command's run must be, for control 0.
    const auto second = [](const char* name, const char* must, const char* got) {
        return std::string("argument 3 (") + name + " for control 0) must be " + must + ", got " + got;
    };
    struct Row {
        const char* cmd;
        int form;
        std::vector<std::pair<int, float>> set = {}; // controls that change, to this value
        std::vector<std::pair<int, int>> rates = {}; // controls whose rate changes, to this
        std::string reply = {};                      // the whole reply, or none
    };
    const float v0 = 0.5f; // controls k start at k + 0.5
    std::vector<Row> rows = {
        {"/n_set", 2},
        {"/n_set", 3, {}, {}, wrong("/n_set", second("value", "a number or a bus like \"c5\" or \"a5\"", "a double"))},
        {"/s_get", 2, {}, {}, Msg("/n_set").i(1000).i(0).f(v0).bytes()},
        {"/s_get", 3, {}, {}, wrong("/s_get", "argument 3 (control) must be a control name or index, got a double")},
    };
    // Every command refuses the first two forms at the control; the others
    // refuse what must follow a control when an array or a double stands
    // there.
    const std::vector<std::pair<const char*, const char*>> runs = {
        {"/n_setn", "count"},      {"/n_fill", "count"},     {"/n_map", "control bus"}, {"/n_mapn", "control bus"},
        {"/n_mapa", "audio bus"},  {"/n_mapan", "audio bus"}, {"/s_getn", "count"},
    };
    for (const char* cmd : {"/n_set", "/n_setn", "/n_fill", "/n_map", "/n_mapn", "/n_mapa", "/n_mapan", "/s_get", "/s_getn"}) {
        rows.push_back({cmd, 0, {}, {}, wrong(cmd, control + "an int64")});
        rows.push_back({cmd, 1, {}, {}, wrong(cmd, control + "an array")});
    }
    for (const auto& [cmd, name] : runs) {
        rows.push_back({cmd, 2, {}, {}, wrong(cmd, second(name, "an int", "an array"))});
        rows.push_back({cmd, 3, {}, {}, wrong(cmd, second(name, "an int", "a double"))});
    }
    for (const Row& r : rows) {
        const std::string what = std::string(r.cmd) + " form " + std::to_string(r.form);
        for (uint32_t k = 0; k < g->mNumControls; ++k)
            g->mControls[k] = float(k) + 0.5f;
        std::vector<float> want = values();
        std::vector<int> wantRates(8, 0);
        for (const auto& [k, v] : r.set)
            want[size_t(k)] = v;
        for (const auto& [k, rt] : r.rates)
            wantRates[size_t(k)] = rt;
        const bool refused = r.reply.rfind("/fail", 0) == 0;
        EXPECT_EQ(send(withBadTypes(r.cmd)[size_t(r.form)]), refused ? kQXErr_WrongArgType : 0) << what;
        const auto raw = rawReplies();
        EXPECT_EQ(raw, r.reply.empty() ? std::vector<std::string>{} : std::vector<std::string>{r.reply}) << what;
        EXPECT_EQ(values(), want) << what;
        for (int k = 0; k < 8; ++k)
            EXPECT_EQ(rate(k), wantRates[size_t(k)]) << what << ", control " << k;
        EXPECT_EQ(log(), refused ? std::vector<std::string>{std::string("WARNING: ") + r.cmd + " failed - " +
                                                              osc_test::parse(r.reply).s(1)}
                                 : std::vector<std::string>{})
            << what;
        // Every control back to its own value for the next row.
        EXPECT_EQ(send(Msg("/n_mapn").i(1000).i(0).i(-1).i(8)), 0);
        clearLog();
    }
}

} // namespace

} // namespace node_control_commands_test
