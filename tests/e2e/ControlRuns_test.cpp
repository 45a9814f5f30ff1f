// A control named with a count sets, maps or reads the run of controls from
// it, as the same run from the control's index does: every command that
// takes (control, count, values), on a synth and through its group, over
// every command transport.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <functional>
#include <string>
#include <vector>

#include "CommandTransports.h"
#include "OscTestCodec.h"
#include "QXgfWriter.h"

using namespace std::chrono_literals;
using osc_test::Msg;

namespace control_runs_test {
namespace {

// Four controls, each a parameter of its own: a run from a name goes on into
// the next ones.
std::string runsDefinition() {
    qxgf::Def d("runs");
    const int ctl =
        d.unit("Control", qxgf::kControl, {}, {qxgf::kControl, qxgf::kControl, qxgf::kControl, qxgf::kControl});
    d.control(440.f, "freq");
    d.control(0.1f, "amp");
    d.control(0.f, "pan");
    d.control(0.f, "last");
    const int osc = d.unit("SinOsc", qxgf::kAudio, {qxgf::U(ctl, 0), d.k(0.f)}, {qxgf::kAudio});
    d.unit("Out", qxgf::kAudio, {d.k(0.f), qxgf::U(osc)}, {});
    return qxgf::file({d});
}

struct Case {
    const char* what;
    // The command, given the synth's id and its group's; made with
    // "/s_new" first unless the case makes it itself.
    std::function<Msg(int32_t synth, int32_t group)> command;
    bool makesSynth;
    // freq, amp, pan, last as the tree query shows them: a value, or the
    // bus a mapping reads ("c12", "a3").
    std::vector<std::string> controls;
};

const std::vector<Case> kCases = {
    {"/n_setn", [](int32_t n, int32_t) { return Msg("/n_setn").i(n).s("freq").i(2).f(510.f).f(0.3f); }, false,
     {"510", "0.3", "0", "0"}},
    {"/n_setn past the last control",
     [](int32_t n, int32_t) { return Msg("/n_setn").i(n).s("pan").i(3).f(1.f).f(2.f).f(3.f); }, false,
     {"440", "0.1", "1", "2"}},
    {"/n_setn with a mapping in the run",
     [](int32_t n, int32_t) { return Msg("/n_setn").i(n).s("freq").i(2).f(515.f).s("c9"); }, false,
     {"515", "c9", "0", "0"}},
    {"/s_newargs",
     [](int32_t n, int32_t g) { return Msg("/s_newargs").s("runs").i(n).i(1).i(g).s("freq").i(2).f(500.f).f(0.2f); },
     true, {"500", "0.2", "0", "0"}},
    {"/s_new with an array",
     [](int32_t n, int32_t g) {
         return Msg("/s_new").s("runs").i(n).i(1).i(g).s("freq").tag('[').f(520.f).f(0.25f).tag(']');
     },
     true, {"520", "0.25", "0", "0"}},
    {"/n_set with an array",
     [](int32_t n, int32_t) { return Msg("/n_set").i(n).s("freq").tag('[').f(530.f).f(0.35f).tag(']'); }, false,
     {"530", "0.35", "0", "0"}},
    {"/n_fill", [](int32_t n, int32_t) { return Msg("/n_fill").i(n).s("amp").i(3).f(0.5f); }, false,
     {"440", "0.5", "0.5", "0.5"}},
    {"/n_mapn", [](int32_t n, int32_t) { return Msg("/n_mapn").i(n).s("freq").i(12).i(2); }, false,
     {"c12", "c13", "0", "0"}},
    {"/n_mapan", [](int32_t n, int32_t) { return Msg("/n_mapan").i(n).s("amp").i(3).i(2); }, false,
     {"440", "a3", "a4", "0"}},
    {"/n_setn of the group", [](int32_t, int32_t g) { return Msg("/n_setn").i(g).s("freq").i(2).f(540.f).f(0.4f); },
     false, {"540", "0.4", "0", "0"}},
    {"/n_set of the group with an array",
     [](int32_t, int32_t g) { return Msg("/n_set").i(g).s("amp").tag('[').f(0.45f).f(0.5f).tag(']'); }, false,
     {"440", "0.45", "0.5", "0"}},
    {"/n_fill of the group", [](int32_t, int32_t g) { return Msg("/n_fill").i(g).s("freq").i(2).f(0.6f); }, false,
     {"0.6", "0.6", "0", "0"}},
    {"/n_mapn of the group", [](int32_t, int32_t g) { return Msg("/n_mapn").i(g).s("pan").i(5).i(2); }, false,
     {"440", "0.1", "c5", "c6"}},
};

// The four controls of the one synth in group g, from "/g_queryTree g 1":
// flag, group, child count, then the synth's id, -1, name, control count
// and a (name, value or mapping) pair per control.
std::vector<std::string> controlsOf(const osc_test::Parsed& tree) {
    std::vector<std::string> out;
    for (size_t k = 0; k < 4; ++k) {
        const size_t at = 7 + 2 * k + 1;
        if (tree.tags[at + 1] == 's') {
            out.push_back(tree.s(at));
        } else {
            char text[32];
            std::snprintf(text, sizeof text, "%g", double(tree.f(at)));
            out.push_back(text);
        }
    }
    return out;
}

TEST(ControlRuns, ANamedRunSetsMapsAndReadsAsTheIndexedRunDoesOnEveryTransport) {
    for (const e2e::CommandTransport& t : e2e::commandTransports()) {
        SCOPED_TRACE(t.name);
        e2e::TempDir dir("runs");
        e2e::ServerProcess server;
        ASSERT_TRUE(t.start(server, dir, {})) << server.err();
        e2e::TransportClient c = t.client(server, dir);
        const auto ask = [&](const Msg& m, const std::string& reply) -> std::optional<osc_test::Parsed> {
            if (!c.send(m.bytes())) return std::nullopt;
            const auto r = c.receiveAddress(reply, 5000ms);
            return r ? std::optional<osc_test::Parsed>(osc_test::parse(*r)) : std::nullopt;
        };
        ASSERT_TRUE(ask(Msg("/d_recv").b(runsDefinition()), "/done")) << server.err();

        for (size_t k = 0; k < kCases.size(); ++k) {
            const Case& row = kCases[k];
            SCOPED_TRACE(row.what);
            const int32_t group = 2000 + int32_t(k), synth = 3000 + int32_t(k);
            ASSERT_TRUE(c.send(Msg("/g_new").i(group).i(1).i(0).bytes()));
            if (!row.makesSynth) {
                ASSERT_TRUE(c.send(Msg("/s_new").s("runs").i(synth).i(1).i(group).bytes()));
            }
            ASSERT_TRUE(c.send(row.command(synth, group).bytes()));
            const auto tree = ask(Msg("/g_queryTree").i(group).i(1), "/g_queryTree.reply");
            ASSERT_TRUE(tree) << server.err();
            ASSERT_EQ(tree->args.size(), 15u) << tree->tags;
            EXPECT_EQ(tree->i(3), synth);
            EXPECT_EQ(controlsOf(*tree), row.controls);
        }

        // The read: a name and a count give the run's values.
        ASSERT_TRUE(c.send(Msg("/s_new").s("runs").i(4000).i(0).i(0).s("freq").f(610.f).s("amp").f(0.7f).bytes()));
        const auto run = ask(Msg("/s_getn").i(4000).s("freq").i(3), "/n_setn");
        ASSERT_TRUE(run) << server.err();
        EXPECT_EQ(run->tags, ",isifff");
        EXPECT_EQ(run->s(1), "freq");
        EXPECT_EQ(run->i(2), 3);
        EXPECT_FLOAT_EQ(run->f(3), 610.f);
        EXPECT_FLOAT_EQ(run->f(4), 0.7f);
        EXPECT_FLOAT_EQ(run->f(5), 0.f);
        EXPECT_EQ(server.stop(), 0) << server.err();
    }
}

}  // namespace
}  // namespace control_runs_test
