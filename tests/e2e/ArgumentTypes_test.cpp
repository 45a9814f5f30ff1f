// An argument of the wrong type is answered and changes nothing: a string
// where a number is read no longer stands for 0 (the root group, audio bus
// 0), and a bus mapping string names a bus that exists or is refused. What
// is accepted on purpose stays: floats where integers are read, "c5" and
// "a5" mappings, path strings for nodes.

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "OscTestCodec.h"
#include "QXgfWriter.h"
#include "ServedFixture.h"
#include "ServerProcess.h"

using namespace std::chrono_literals;
using osc_test::Msg;
using osc_test::Parsed;

namespace argument_types_test {

namespace {

std::string toneDefinition() {
    qxgf::Def def("types-tone");
    const int ctl = def.unit("Control", qxgf::kControl, {}, {qxgf::kControl, qxgf::kControl});
    def.control(440.f, "freq");
    def.control(0.1f, "amp");
    const int osc = def.unit("SinOsc", qxgf::kAudio, {qxgf::U(ctl, 0), def.k(0.f)}, {qxgf::kAudio});
    def.unit("Out", qxgf::kAudio, {def.k(0.f), qxgf::U(osc)}, {});
    return qxgf::file({def});
}

struct ArgumentTypes : e2e::Served {
    void SetUp() override {
        Served::SetUp();
        ASSERT_TRUE(ask(Msg("/d_recv").b(toneDefinition()).bytes(), "/done")) << server.err();
        client.send(server.port(), Msg("/g_new").i(2000).i(0).i(0).bytes());
        client.send(server.port(), Msg("/s_new").s("types-tone").i(1000).i(0).i(2000).bytes());
        ASSERT_TRUE(ask(Msg("/sync").i(1).bytes(), "/synced"));
    }
    // Every reply to the message up to the "/synced" after it.
    std::vector<Parsed> repliesTo(const Msg& m) {
        client.send(server.port(), m.bytes());
        client.send(server.port(), Msg("/sync").i(++mSync).bytes());
        std::vector<Parsed> out;
        while (auto r = client.receive(5s)) {
            Parsed p = osc_test::parse(*r);
            if (p.address == "/synced" && p.i(0) == mSync) return out;
            out.push_back(std::move(p));
        }
        ADD_FAILURE() << "no \"/synced\"";
        return out;
    }
    // What the state queries answer, whole: the tree, both controls of the
    // synth, and the buses the cases write.
    std::string state() {
        std::string all;
        for (const Msg& q : {Msg("/g_queryTree").i(0).i(1), Msg("/s_get").i(1000).s("freq").s("amp"),
                             Msg("/c_get").i(0).i(3).i(5)}) {
            client.send(server.port(), q.bytes());
            auto r = client.receive(5s);
            all += r ? *r : std::string("(none)");
        }
        return all;
    }
    int32_t mSync = 100;
};

}  // namespace

TEST_F(ArgumentTypes, AWrongTypeIsAnsweredAndChangesNothing) {
    struct Case {
        Msg message;
        const char* text;  // of the "/fail"
    };
    const char* const wrong = "wrong argument type";
    const char* const range = "index out of range";
    const Case cases[] = {
        {Msg("/n_set").i(1000).s("freq").s("abc"), wrong},
        {Msg("/n_set").i(1000).s("amp").f(0.5f).s("freq").s("abc"), wrong},
        {Msg("/n_set").i(1000).s("freq").s("x9"), wrong},
        {Msg("/n_set").i(1000).s("freq").s("c99999"), range},
        {Msg("/n_set").i(1000).s("freq").s("a99999"), range},
        {Msg("/n_set").i(1000).s("freq").tag('[').f(1.f).s("c-1").tag(']'), wrong},
        {Msg("/n_setn").i(1000).s("freq").i(2).f(1.f).s("zz"), wrong},
        {Msg("/n_fill").i(1000).s("freq").i(2).f(0.5f).s("x1"), wrong},
        {Msg("/n_set").s("abc").s("freq").f(1.f), wrong},
        {Msg("/n_map").i(1000).s("freq").i(999999), range},
        {Msg("/n_mapa").i(1000).s("freq").i(999999), range},
        {Msg("/n_mapn").i(1000).s("freq").i(999999).i(2), range},
        {Msg("/n_map").i(1000).s("freq").s("3"), wrong},
        {Msg("/g_freeAll").s("all"), wrong},
        {Msg("/g_deepFree").s("all"), wrong},
        {Msg("/n_free").s("x"), wrong},
        {Msg("/n_free").i(1000).s("x"), wrong},
        {Msg("/n_run").i(1000).s("off"), wrong},
        {Msg("/n_before").i(1000).s("2000"), wrong},
        {Msg("/g_head").i(0).d(1000.0), wrong},
        {Msg("/g_new").s("abc").i(0).i(0), wrong},
        {Msg("/s_new").s("types-tone").s("abc").i(0).i(0), wrong},
        {Msg("/s_new").s("types-tone").i(1001).s("head").i(0), wrong},
        {Msg("/s_new").s("types-tone").i(1001).i(0).i(0).s("freq").s("abc"), wrong},
        {Msg("/c_set").s("abc").f(1.f), wrong},
        {Msg("/c_set").i(3).s("abc"), wrong},
        {Msg("/c_set").i(5).f(1.f).i(3).s("abc"), wrong},
        {Msg("/c_fill").i(3).s("two").f(1.f), wrong},
        {Msg("/b_alloc").s("abc").i(1024).i(1), wrong},
    };
    const std::string before = state();
    for (const Case& c : cases) {
        const Parsed sent = osc_test::parse(c.message.bytes());
        SCOPED_TRACE(sent.address + " with " + std::to_string(sent.args.size()) + " arguments");
        const std::vector<Parsed> got = repliesTo(c.message);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].address, "/fail");
        EXPECT_EQ(got[0].s(0), sent.address);
        EXPECT_EQ(got[0].s(1), c.text);
        EXPECT_EQ(state(), before) << "the state changed";
    }
    auto buffer = ask(Msg("/b_query").i(0).bytes(), "/b_info");
    ASSERT_TRUE(buffer);
    EXPECT_EQ(buffer->i(1), 0) << "no buffer was allocated";
}

// What the commands take on purpose goes on as before, and answers nothing.
TEST_F(ArgumentTypes, FloatsForIntegersMappingsAndPathsAreTaken) {
    const Msg accepted[] = {
        Msg("/c_set").f(3.7f).f(1.f),            // bus 3: the float's whole part
        Msg("/c_set").i(5).i(2),                 // an integer value
        Msg("/n_set").f(1000.f).s("amp").f(0.3f),
        Msg("/n_set").i(1000).s("freq").s("c5"),  // follows bus 5
        Msg("/n_set").i(1000).s("freq").s("c"),   // and lets go again
        Msg("/n_set").i(1000).s("freq").s("a5"),
        Msg("/n_map").i(1000).s("freq").i(-1),
        Msg("/n_run").s("h").i(2000).i(1),        // the group's first child
        Msg("/n_setn").i(1000).s("freq").i(1).d(440.0),  // a counted run converts doubles
    };
    for (const Msg& m : accepted) {
        const Parsed sent = osc_test::parse(m.bytes());
        SCOPED_TRACE(sent.address);
        EXPECT_TRUE(repliesTo(m).empty());
    }
    auto buses = ask(Msg("/c_get").i(3).i(5).bytes(), "/c_set");
    ASSERT_TRUE(buses);
    EXPECT_EQ(buses->f(1), 1.f);
    EXPECT_EQ(buses->f(3), 2.f);
    auto amp = ask(Msg("/s_get").i(1000).s("amp").bytes(), "/n_set");
    ASSERT_TRUE(amp);
    EXPECT_FLOAT_EQ(amp->f(2), 0.3f);
    auto freq = ask(Msg("/s_get").i(1000).s("freq").bytes(), "/n_set");
    ASSERT_TRUE(freq);
    EXPECT_EQ(freq->f(2), 440.f);
}

}  // namespace argument_types_test
