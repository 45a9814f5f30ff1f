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
    };
    const std::vector<Case> cases = {
        {"index", Msg("/n_set").i(1000).i(3).f(1.f).i(5).i(2), {0, 0, 0, 1, 0, 2, 0, 0}},
        {"array", Msg("/n_set").i(1000).i(3).tag('[').f(1.f).f(2.f).f(3.f).tag(']'), {0, 0, 0, 1, 2, 3, 0, 0}},
        {"name offset", Msg("/n_set").i(1000).s("freq").f(4.f).s("rest").tag('[').f(5.f).f(6.f).tag(']'),
         {4, 0, 0, 5, 6, 0, 0, 0}},
        {"setn short", Msg("/n_setn").i(1000).i(0).i(3).f(1.f).f(2.f), {1, 2, 0, 0, 0, 0, 0, 0}},
        {"fill", Msg("/n_fill").i(1000).i(2).i(4).f(0.5f), {0, 0, 0.5, 0.5, 0.5, 0.5, 0, 0}},
        {"fill huge", Msg("/n_fill").i(1000).i(6).i(INT_MAX).f(1.f), {0, 0, 0, 0, 0, 0, 1, 1}},
        {"fill by name", Msg("/n_fill").i(1000).s("rest").i(2).f(3.f), {0, 0, 0, 3, 3, 0, 0, 0}},
        {"unclosed array", Msg("/n_set").i(1000).i(1).tag('[').f(1.f).tag('h').raw(std::string(8, '\0')),
         {0, 1, 0, 0, 0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        for (uint32_t k = 0; k < g->mNumControls; ++k)
            g->mControls[k] = 0.f;
        EXPECT_EQ(send(c.msg), 0) << c.what;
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
    // A string that names no bus is refused before anything is set.
    for (const Msg& bad : {Msg("/n_set").i(1000).i(1).f(2.f).i(0).s("x9"), Msg("/n_setn").i(1000).i(0).i(2).s("z").f(5.f),
                           Msg("/n_set").i(1000).i(1).f(2.f).i(0).s("c99999")}) {
        EXPECT_NE(send(bad), 0);
        EXPECT_EQ(rate(0), 0);
        EXPECT_EQ(g->mControls[1], 0.f);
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
    EXPECT_EQ(send(Msg("/n_map").i(1000).i(7)), 0); // no bus number: nothing
    EXPECT_EQ(rate(7), 2);
    EXPECT_EQ(send(Msg("/n_mapn").i(1000).i(0).i(0).i(INT_MAX)), 0);
    EXPECT_EQ(rate(7), 1);

    // A group passes the setting on to its synths.
    EXPECT_EQ(send(Msg("/n_set").i(0).i(7).f(9.f)), 0);
    EXPECT_EQ(g->mControls[7], 9.f);
    for (const char* cmd : {"/n_set", "/n_setn", "/n_fill", "/n_map", "/n_mapn", "/n_mapa", "/n_mapan"})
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
// read is refused before anything is touched; array tags with no argument
// after them end the message, so the command reads no further.
TEST_F(NodeControls, UnexpectedTypesEndEveryLoop)
{
    const auto withBadTypes = [](const char* cmd) {
        return std::vector<Msg>{Msg(cmd).i(1000).h(1).h(2).h(3),
                                Msg(cmd).i(1000).tag('[').tag('T').tag('N').h(1).s("c"),
                                Msg(cmd).i(1000).i(0).tag('[').tag('['), Msg(cmd).i(1000).i(0).d(1.0).i(1).i(1)};
    };
    const auto wrong = [](const char* cmd) { return Msg("/fail").s(cmd).s("wrong argument type").bytes(); };
    struct Row {
        const char* cmd;
        int form;
        std::vector<std::pair<int, float>> set = {}; // controls that change, to this value
        std::vector<std::pair<int, int>> rates = {}; // controls whose rate changes, to this
        std::string reply = {};                      // the whole reply, or none
    };
    const float v0 = 0.5f; // controls k start at k + 0.5
    const std::vector<Row> rows = {
        {"/n_set", 0, {}, {}, wrong("/n_set")}, {"/n_set", 1, {}, {}, wrong("/n_set")}, {"/n_set", 2},
        {"/n_set", 3, {}, {}, wrong("/n_set")},
        {"/n_setn", 0, {}, {}, wrong("/n_setn")}, {"/n_setn", 1, {}, {}, wrong("/n_setn")},
        {"/n_setn", 2}, {"/n_setn", 3, {}, {}, wrong("/n_setn")},
        {"/n_fill", 0, {}, {}, wrong("/n_fill")}, {"/n_fill", 1, {}, {}, wrong("/n_fill")},
        {"/n_fill", 2}, {"/n_fill", 3, {}, {}, wrong("/n_fill")},
        {"/n_map", 0, {}, {}, wrong("/n_map")}, {"/n_map", 1, {}, {}, wrong("/n_map")},
        {"/n_map", 2}, {"/n_map", 3, {}, {}, wrong("/n_map")},
        {"/n_mapn", 0, {}, {}, wrong("/n_mapn")}, {"/n_mapn", 1, {}, {}, wrong("/n_mapn")},
        {"/n_mapn", 2}, {"/n_mapn", 3, {}, {}, wrong("/n_mapn")},
        {"/n_mapa", 0, {}, {}, wrong("/n_mapa")}, {"/n_mapa", 1, {}, {}, wrong("/n_mapa")},
        {"/n_mapa", 2}, {"/n_mapa", 3, {}, {}, wrong("/n_mapa")},
        {"/n_mapan", 0, {}, {}, wrong("/n_mapan")}, {"/n_mapan", 1, {}, {}, wrong("/n_mapan")},
        {"/n_mapan", 2}, {"/n_mapan", 3, {}, {}, wrong("/n_mapan")},
        {"/s_get", 0, {}, {}, wrong("/s_get")}, {"/s_get", 1, {}, {}, wrong("/s_get")},
        {"/s_get", 2, {}, {}, Msg("/n_set").i(1000).i(0).f(v0).bytes()}, {"/s_get", 3, {}, {}, wrong("/s_get")},
        {"/s_getn", 0, {}, {}, wrong("/s_getn")}, {"/s_getn", 1, {}, {}, wrong("/s_getn")},
        {"/s_getn", 2, {}, {}, Msg("/n_setn").i(1000).i(0).i(0).bytes()}, {"/s_getn", 3, {}, {}, wrong("/s_getn")},
    };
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
        EXPECT_EQ(log(), refused ? std::vector<std::string>{std::string("WARNING: ") + r.cmd + " failed - wrong argument type"}
                                 : std::vector<std::string>{})
            << what;
        // Every control back to its own value for the next row.
        EXPECT_EQ(send(Msg("/n_mapn").i(1000).i(0).i(-1).i(8)), 0);
        clearLog();
    }
}

} // namespace

} // namespace node_control_commands_test
