// An argument of the wrong type is answered and changes nothing: a string
// where a number is read no longer stands for 0 (the root group, audio bus
// 0), and a bus mapping string names a bus that exists or is refused. What
// is accepted on purpose stays: floats where integers are read, "c5" and
// "a5" mappings, path strings for nodes.

#include <gtest/gtest.h>

#include <sndfile.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "OscTestCodec.h"
#include "QXgfWriter.h"
#include "ServedFixture.h"
#include "ServerProcess.h"
#include "TempDir.h"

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
    // Every reply to the packet up to the "/synced" after it.
    std::vector<Parsed> repliesTo(const Msg& m) { return repliesTo(m.bytes()); }
    std::vector<Parsed> repliesTo(const std::string& packet) {
        client.send(server.port(), packet);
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
        // The kind's words first, as clients match them, then which
        // argument it was.
        EXPECT_EQ(got[0].s(1).rfind(std::string(c.text) + ": argument ", 0), 0u) << got[0].s(1);
        EXPECT_EQ(state(), before) << "the state changed";
    }
    auto buffer = ask(Msg("/b_query").i(0).bytes(), "/b_info");
    ASSERT_TRUE(buffer);
    EXPECT_EQ(buffer->i(1), 0) << "no buffer was allocated";
}

// The answers a user could not act on, each now with the argument, the name
// or the number that was wrong, whether the command comes alone or in a
// bundle; and a control with nothing after it, or an index past the synth's
// controls, is refused where it was passed over in silence. An unknown
// control name stays silent: a group's synths, or a pattern's, differ in
// their controls.
TEST_F(ArgumentTypes, EveryRefusalSaysWhatWasWrong) {
    e2e::TempDir dir("types-mono");
    const std::string mono = dir / "mono.wav";
    {
        SF_INFO info{};
        info.samplerate = 44100;
        info.channels = 1;
        info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
        SNDFILE* f = sf_open(mono.c_str(), SFM_WRITE, &info);
        ASSERT_NE(f, nullptr);
        const std::vector<short> frames(100, 0);
        sf_writef_short(f, frames.data(), 100);
        sf_close(f);
    }
    const std::string wrong = "wrong argument type: ";
    const std::string value = " must be a number or a bus like \"c5\" or \"a5\", got ";
    struct Case {
        Msg message;
        std::string text;  // the "/fail"'s last text; empty: no answer at all
    };
    const Case cases[] = {
        {Msg("/s_new").i(123).i(1001).i(0).i(0), wrong + "argument 1 (definition name) must be a string, got an int"},
        {Msg("/s_new").s("types-tone").s("1001").i(0).i(0),
         wrong + "argument 2 (node ID) must be an int, got the string \"1001\""},
        {Msg("/n_set").s("1000").s("freq").f(1.f),
         wrong + "argument 1 (node ID) must be an int, or a path like \"h\" and the int it starts from; got the "
                 "string \"1000\", then the string \"freq\""},
        {Msg("/s_new").s("types-tone").i(1001).i(0).i(0).s("freq").s("440"),
         wrong + "argument 6 (value for freq)" + value + "the string \"440\""},
        {Msg("/n_set").i(1000).s("freq").s("440"), wrong + "argument 3 (value for freq)" + value + "the string \"440\""},
        {Msg("/n_free").s("x"),
         wrong + "argument 1 (node ID) must be an int, or a path like \"h\" and the int it starts from; got the "
                 "string \"x\" alone"},
        {Msg("/g_freeAll").s("all"),
         wrong + "argument 1 (group ID) must be an int, or a path like \"h\" and the int it starts from; got the "
                 "string \"all\" alone"},
        {Msg("/d_recv").s("tone"), wrong + "argument 1 (definition data) must be a blob, got the string \"tone\""},
        {Msg("/s_new").s("types-tone").i(1001).i(2).i(0),
         "failed: add action 2 (before) places a node beside its target, and the root group 0 has no place beside "
         "it (add to its head, 0, or tail, 1)"},
        {Msg("/s_new").s("types-tone").i(1001).i(9).i(0),
         "failed: add action 9 is none of 0 (head), 1 (tail), 2 (before), 3 (after) and 4 (replace)"},
        {Msg("/s_new").s("no-such-tone").i(1001).i(0).i(0), "SynthDef not found: \"no-such-tone\""},
        {Msg("/g_new").i(1000).i(0).i(0), "duplicate node ID: 1000"},
        {Msg("/b_allocReadChannel").i(1).s(mono).i(0).i(0).i(5),
         "Channel index out of range: channel 5, and the file has 1 channel (0)"},
        {Msg("/b_gen").i(0).s("no-such-routine").i(1), "buf gen routine not found: \"no-such-routine\""},
        {Msg("/c_set").i(999999).f(1.f), "index out of range: bus 999999, and the server has 16384 control buses (0 to 16383, -c)"},
        {Msg("/n_set").i(1000).s("freq"), wrong + "argument 3 (value for freq)" + value + "nothing"},
        {Msg("/n_set").i(1000).i(99).f(300.f),
         "index out of range: argument 2 (control) is 99, and synth 1000 has 2 controls (0 to 1)"},
        {Msg("/s_get").i(1000).i(2), "index out of range: argument 2 (control) is 2, and synth 1000 has 2 controls (0 to 1)"},
        {Msg("/n_map").i(1000).s("amp"), wrong + "argument 3 (control bus for amp) must be an int, got nothing"},
        {Msg("/c_set").i(3), wrong + "argument 2 (value) must be a number, got nothing"},
        {Msg("/n_set").i(1000).s("nosuch").f(300.f), ""},
        {Msg("/n_set").i(2000).i(99).f(300.f), ""},  // a group: its synths differ
    };
    const std::string before = state();
    for (const bool inBundle : {false, true}) {
        for (const Case& c : cases) {
            const Parsed sent = osc_test::parse(c.message.bytes());
            SCOPED_TRACE(sent.address + (inBundle ? " in a bundle" : " alone"));
            const std::vector<Parsed> got =
                inBundle ? repliesTo(osc_test::bundle({c.message.bytes()})) : repliesTo(c.message.bytes());
            if (c.text.empty()) {
                EXPECT_TRUE(got.empty());
                continue;
            }
            ASSERT_EQ(got.size(), 1u);
            EXPECT_EQ(got[0].address, "/fail");
            EXPECT_EQ(got[0].s(0), sent.address);
            // The reason is the last text; a buffer command's number follows it.
            EXPECT_EQ(got[0].s(got[0].tags.find_last_of('s') - 1), c.text);
        }
    }
    EXPECT_EQ(state(), before) << "the state changed";
}

// A counted run whose values end before its count sets the values that came,
// as before, and now says so: a client that miscounted heard nothing, and
// the controls, buses or samples it meant to set kept their old values.
// Alone and in a bundle, by name and by index, the short run last after a
// whole one.
TEST_F(ArgumentTypes, ARunShortOfItsCountSetsWhatCameAndSaysSo) {
    ASSERT_TRUE(ask(Msg("/b_alloc").i(0).i(16).i(1).bytes(), "/done")) << server.err();
    const std::string failed = "failed: argument ";
    struct Case {
        Msg message;
        std::string text;  // of the "/fail"
        Msg query;         // what the values set answer
        std::string set;   // the query's answer, tags and values as text
    };
    const Case cases[] = {
        {Msg("/n_setn").i(1000).s("freq").i(3).f(300.f).f(0.25f),
         failed + "3 (count for freq) is 3, and 2 values follow it; those were set",
         Msg("/s_get").i(1000).s("freq").s("amp"), "1000 freq 300 amp 0.25"},
        {Msg("/n_setn").i(1000).i(0).i(2).f(330.f), failed + "3 (count for control 0) is 2, and 1 value follows it; that one was set",
         Msg("/s_get").i(1000).i(0), "1000 0 330"},
        {Msg("/n_setn").i(1000).s("amp").i(1).f(0.5f).s("freq").i(2),
         failed + "6 (count for freq) is 2, and no value follows it; nothing was set", Msg("/s_get").i(1000).s("amp"),
         "1000 amp 0.5"},
        {Msg("/c_setn").i(3).i(3).f(1.f).f(2.f), failed + "2 (count from bus 3) is 3, and 2 values follow it; those were set",
         Msg("/c_getn").i(3).i(3), "3 3 1 2 0"},
        {Msg("/b_setn").i(0).i(4).i(3).f(0.5f), failed + "3 (count from sample 4) is 3, and 1 value follows it; that one was set",
         Msg("/b_getn").i(0).i(4).i(2), "0 4 2 0.5 0"},
    };
    const auto shown = [](const Parsed& p) {
        std::string text;
        for (size_t i = 0; i < p.args.size(); ++i) {
            if (i) text += " ";
            const char tag = p.tags[i + 1];
            if (tag == 's') {
                text += p.s(i);
            } else if (tag == 'i') {
                text += std::to_string(p.i(i));
            } else {
                char number[32];
                std::snprintf(number, sizeof number, "%g", double(p.f(i)));
                text += number;
            }
        }
        return text;
    };
    for (const bool inBundle : {false, true}) {
        for (const Case& c : cases) {
            const Parsed sent = osc_test::parse(c.message.bytes());
            SCOPED_TRACE(sent.address + (inBundle ? " in a bundle: " : " alone: ") + c.text);
            // What the run sets is taken away first, so that the query shows this run's values.
            for (const Msg& undo : {Msg("/n_set").i(1000).s("freq").f(440.f).s("amp").f(0.1f),
                                    Msg("/c_setn").i(3).i(3).f(0.f).f(0.f).f(0.f), Msg("/b_zero").i(0)})
                client.send(server.port(), undo.bytes());
            ASSERT_TRUE(ask(Msg("/sync").i(++mSync).bytes(), "/synced"));
            const std::vector<Parsed> got =
                inBundle ? repliesTo(osc_test::bundle({c.message.bytes()})) : repliesTo(c.message.bytes());
            ASSERT_EQ(got.size(), 1u);
            EXPECT_EQ(got[0].address, "/fail");
            EXPECT_EQ(got[0].tags, ",ss");
            EXPECT_EQ(got[0].s(0), sent.address);
            EXPECT_EQ(got[0].s(1), c.text);
            client.send(server.port(), c.query.bytes());
            const auto answer = client.receive(5s);
            ASSERT_TRUE(answer);
            EXPECT_EQ(shown(osc_test::parse(*answer)), c.set);
        }
    }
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
