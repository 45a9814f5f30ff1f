// Definitions the server must survive, through the real program: look-ahead
// units made and freed with inputs of both rates, units given fewer inputs
// than they read or fewer outputs than they write, synths whose memory the pool cannot give, and a tree too
// large for one reply.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <algorithm>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "OscTestCodec.h"
#include "QXgfWriter.h"
#include "ServerPeer.h"
#include "ServerProcess.h"
#include "TempDir.h"

using namespace std::chrono_literals;
using osc_test::Msg;

namespace definition_safety_test {

namespace {

struct Served : ::testing::Test {
    void start(std::vector<std::string> options = {}, bool notify = true) {
        ASSERT_TRUE(peer.server.start(options)) << peer.server.err();
        if (notify) {
            ASSERT_TRUE(peer.ask(Msg("/notify").i(1), "/done").ok) << peer.server.err();
        }
    }
    void TearDown() override {
        if (peer.server.running()) peer.server.stop();
    }
    osc_test::Parsed load(const std::string& blob) { return peer.ask(Msg("/d_recv").b(blob), "/done"); }
    // The server still answers, and "/status" counts this many synths.
    void expectAlive(int synths) {
        auto status = peer.ask(Msg("/status"), "/status.reply");
        ASSERT_TRUE(status.ok) << "the server no longer answers\n" << peer.server.err();
        EXPECT_EQ(status.i(2), synths);
    }
    int freeBytes() {
        auto r = peer.ask(Msg("/rtMemoryStatus"), "/rtMemoryStatus.reply");
        EXPECT_TRUE(r.ok) << peer.server.err();
        return r.ok ? r.i(0) : -1;
    }
    // The "/fail" of a command, or the first other reply of the ones asked for.
    osc_test::Parsed failOf(const Msg& m, const std::string& other) {
        peer.send(m);
        for (;;) {
            auto r = peer.client.receive(3000ms);
            if (!r) return {};
            auto p = osc_test::parse(*r);
            if (p.address == "/fail" || p.address == other) return p;
        }
    }
    // The definition is refused by "/d_recv" and by "/d_load" with `expect`, and
    // nothing of its name is defined.
    void expectRefused(const qxgf::Def& def, const std::string& name, const std::string& expect) {
        auto r = failOf(Msg("/d_recv").b(qxgf::file({def})), "/done");
        ASSERT_EQ(r.address, "/fail") << peer.server.err();
        EXPECT_EQ(r.s(0), "/d_recv");
        EXPECT_EQ(r.s(1), expect);
        e2e::TempDir dir("short-defs");
        const std::string path = dir / (name + ".qxsyndef");
        ASSERT_TRUE(qxgf::writeFile(path, qxgf::file({def})));
        auto f = failOf(Msg("/d_load").s(path), "/done");
        ASSERT_EQ(f.address, "/fail") << peer.server.err();
        EXPECT_EQ(f.s(0), "/d_load");
        ASSERT_GE(f.args.size(), 3u);
        EXPECT_EQ(f.s(1), path);
        EXPECT_EQ(f.s(2), path + ": " + expect);
        // Making it fails, the server answers.
        auto made = failOf(Msg("/s_new").s(name).i(5000).i(0).i(0), "/n_go");
        EXPECT_EQ(made.address, "/fail");
        expectAlive(0);
    }
    e2e::ServerPeer peer;
};

// SigIn -> Unit(in, inputs...) -> Out 0; the unit's signal is a sine or a constant.
std::string oneUnit(const std::string& name, const std::string& kind, bool audioIn, std::vector<float> rest,
                    int8_t rate = qxgf::kAudio) {
    qxgf::Def def(name);
    std::vector<qxgf::Input> inputs;
    if (audioIn)
        inputs.push_back(qxgf::U(def.unit("SinOsc", qxgf::kAudio, {def.k(440.f), def.k(0.f)}, {qxgf::kAudio})));
    else
        inputs.push_back(def.k(0.5f));
    for (float v : rest) inputs.push_back(def.k(v));
    const int u = def.unit(kind, rate, inputs, {rate});
    def.unit("Out", qxgf::kAudio, {def.k(0.f), qxgf::U(u)}, {});
    return qxgf::file({def});
}

TEST_F(Served, LookAheadUnitsAreMadeAndFreedAgainWithEitherInputRate) {
    start();
    for (const char* kind : {"Normalizer", "Limiter"}) {
        SCOPED_TRACE(kind);
        ASSERT_TRUE(load(oneUnit(std::string(kind) + "-a", kind, true, {1.f, 0.01f})).ok);
        ASSERT_TRUE(load(oneUnit(std::string(kind) + "-k", kind, false, {1.f, 0.01f})).ok);
        const int before = freeBytes();
        // Audio then constant input, and the reverse, each made and freed twice.
        for (const char* order : {"ak", "ka"}) {
            for (int round = 0; round < 2; ++round) {
                for (const char* c = order; *c; ++c) {
                    const std::string def = std::string(kind) + (*c == 'a' ? "-a" : "-k");
                    ASSERT_TRUE(peer.ask(Msg("/s_new").s(def).i(2000).i(0).i(0), "/n_go").ok) << def;
                    ASSERT_TRUE(peer.ask(Msg("/sync").i(1), "/synced").ok);
                    ASSERT_TRUE(peer.ask(Msg("/n_free").i(2000), "/n_end").ok) << def << "\n" << peer.server.err();
                }
            }
        }
        expectAlive(0);
        EXPECT_EQ(freeBytes(), before);
    }
}

// DelayN.ar(SinOsc.ar, max, 0) -> Out 0.
std::string delayLine(const std::string& name, float maxDelay) {
    return oneUnit(name, "DelayN", true, {maxDelay, 0.f});
}

TEST_F(Served, AFullPoolAnswersQuestionsAndRefusesSynthsItCannotHold) {
    start({"-m", "2048"});
    const int empty = freeBytes();
    ASSERT_GT(empty, 0);

    // Lines too long for any pool, or meaningless, are refused as the full
    // pool refuses: "/fail" naming the unit, no "/n_go", nothing left behind.
    const float bad[] = {100.f, 1e9f, -1.f, std::numeric_limits<float>::quiet_NaN(),
                         std::numeric_limits<float>::infinity()};
    for (size_t i = 0; i < std::size(bad); ++i) {
        const std::string name = "bad-delay-" + std::to_string(i);
        ASSERT_TRUE(load(delayLine(name, bad[i])).ok);
        auto r = failOf(Msg("/s_new").s(name).i(int32_t(3000 + i)).i(0).i(0), "/n_go");
        ASSERT_EQ(r.address, "/fail") << "max delay " << bad[i];
        EXPECT_EQ(r.s(0), "/s_new");
        EXPECT_NE(r.s(1).find("out of real time memory"), std::string::npos) << r.s(1);
        EXPECT_NE(r.s(1).find("DelayN"), std::string::npos) << r.s(1);
        expectAlive(0);
        EXPECT_EQ(freeBytes(), empty);
    }

    // One-second lines until the pool is full: the one that does not fit is
    // refused and the ones that did play on.
    ASSERT_TRUE(load(delayLine("line-1s", 1.f)).ok);
    int made = 0;
    for (; made < 100; ++made) {
        auto r = failOf(Msg("/s_new").s("line-1s").i(4000 + made).i(0).i(0), "/n_go");
        ASSERT_TRUE(r.ok) << peer.server.err();
        if (r.address == "/fail") {
            EXPECT_NE(r.s(1).find("out of real time memory"), std::string::npos) << r.s(1);
            break;
        }
    }
    ASSERT_GT(made, 0);
    ASSERT_LT(made, 100);
    // Groups take what is left, to the last bytes.
    int groups = 0;
    for (; groups < 100000; ++groups) {
        auto r = failOf(Msg("/g_new").i(10000 + groups).i(0).i(0), "/n_go");
        ASSERT_TRUE(r.ok) << peer.server.err();
        if (r.address == "/fail") break;
    }
    ASSERT_LT(groups, 100000);

    // Full: every question is still answered.
    auto status = peer.ask(Msg("/status"), "/status.reply");
    ASSERT_TRUE(status.ok) << peer.server.err();
    EXPECT_EQ(status.i(2), made);
    EXPECT_TRUE(peer.ask(Msg("/sync").i(7), "/synced").ok);
    EXPECT_GE(freeBytes(), 0);

    ASSERT_TRUE(peer.ask(Msg("/g_freeAll").i(0), "/n_end").ok);
    expectAlive(0);
    EXPECT_EQ(freeBytes(), empty);
}

TEST_F(Served, ATreeTooLargeForOneReplyIsRefusedWithTheReason) {
    // Unregistered: thousands of notices would crowd the replies out.
    start({"-n", "20000", "-m", "65536"}, false);
    // Each group below the root takes 10 bytes of the reply, which has 40 of
    // its own: 6,547 groups make 65,510 bytes, 3 more than one datagram holds
    // though the reply builder takes them; 8,000 are more than the builder takes.
    int made = 0;
    for (int upTo : {6547, 8000}) {
        while (made < upTo) {
            std::vector<std::string> elements;
            for (; made < upTo && elements.size() < 200; ++made)
                elements.push_back(Msg("/g_new").i(made + 1).i(1).i(0).bytes());
            peer.client.send(peer.server.port(), osc_test::bundle(elements));
        }
        ASSERT_TRUE(peer.ask(Msg("/sync").i(1), "/synced").ok);
        auto r = failOf(Msg("/g_queryTree").i(0).i(0), "/g_queryTree.reply");
        ASSERT_TRUE(r.ok) << "no answer to /g_queryTree of " << upTo << " groups\n" << peer.server.err();
        ASSERT_EQ(r.address, "/fail") << upTo << " groups";
        EXPECT_EQ(r.s(0), "/g_queryTree");
        EXPECT_EQ(r.s(1), "buffer overflow: the tree of group 0 is too large for one reply");
    }
    // One group fewer than the first figure fits and is answered whole.
    peer.send(Msg("/g_new").i(30000).i(0).i(0));
    std::vector<std::string> elements;
    for (int id = 1; id <= 6546; ++id) elements.push_back(Msg("/g_head").i(30000).i(id).bytes());
    for (size_t at = 0; at < elements.size(); at += 200)
        peer.client.send(peer.server.port(),
                         osc_test::bundle({elements.begin() + long(at),
                                           elements.begin() + long(std::min(at + 200, elements.size()))}));
    ASSERT_TRUE(peer.ask(Msg("/sync").i(2), "/synced").ok);
    auto whole = peer.ask(Msg("/g_queryTree").i(30000).i(0), "/g_queryTree.reply");
    ASSERT_TRUE(whole.ok) << peer.server.err();
    EXPECT_EQ(whole.i(2), 6546);
}

// One unit of each family given one input fewer than its kind reads: the
// definition is refused with the unit named, and nothing else is harmed.
struct ShortUnit {
    const char* family;
    const char* kind;
    int8_t rate;
    int needs;
};
constexpr ShortUnit kShortUnits[] = {
    {"bus", "Out", qxgf::kAudio, 1},
    {"bus", "XOut", qxgf::kAudio, 2},
    {"oscillator", "SinOsc", qxgf::kAudio, 2},
    {"oscillator", "Klank", qxgf::kAudio, 4},
    {"delay", "DelayN", qxgf::kAudio, 3},
    {"buffer", "PlayBuf", qxgf::kAudio, 6},
    {"operator", "BinaryOpUGen", qxgf::kAudio, 2},
    {"operator", "UnaryOpUGen", qxgf::kAudio, 1},
    {"operator", "MulAdd", qxgf::kAudio, 3},
    {"filter", "Normalizer", qxgf::kAudio, 3},
    {"filter", "Limiter", qxgf::kAudio, 3},
    {"filter", "Compander", qxgf::kAudio, 7},
    {"gendyn", "Gendy1", qxgf::kAudio, 10},
    {"low-frequency", "LFPulse", qxgf::kAudio, 3},
    {"envelope", "EnvGen", qxgf::kAudio, 9},
    {"noise", "TRand", qxgf::kControl, 3},
    {"noise", "LFDNoise3", qxgf::kAudio, 1},
    {"grain", "GrainSin", qxgf::kAudio, 6},
    {"pan", "Pan2", qxgf::kAudio, 3},
    {"reverb", "GVerb", qxgf::kAudio, 10},
    {"trigger", "Stepper", qxgf::kControl, 6},
    {"trigger", "SendReply", qxgf::kControl, 4},
    {"physical", "Ball", qxgf::kAudio, 4},
    {"test", "CheckBadValues", qxgf::kControl, 3},
    {"demand", "Duty", qxgf::kAudio, 4},
    {"demand", "Dseries", qxgf::kDemand, 3},
    {"spectral", "FFT", qxgf::kControl, 6},
    {"spectral", "PV_MagSmear", qxgf::kControl, 2},
    {"spectral", "PV_MagShift", qxgf::kControl, 3},
    {"spectral", "PV_BinScramble", qxgf::kControl, 4},
    {"spectral", "PartConv", qxgf::kAudio, 3},
    {"distortion", "Decimator", qxgf::kAudio, 3},
    {"piano", "MdaPiano", qxgf::kAudio, 15},
    {"limiter", "TVLimiter", qxgf::kAudio, 4},
    // Read only while Link is on, which may come after the load.
    {"link", "LinkTempo", qxgf::kControl, 1},
    {"link", "LinkJump", qxgf::kControl, 4},
};

// A sine, then the kind with `inputs` inputs (the sine first, then 0s) and
// `outputs` outputs as unit 1.
qxgf::Def shortDef(const char* kind, int8_t rate, int inputs, int outputs = 1) {
    qxgf::Def def(std::string("short-") + kind);
    std::vector<qxgf::Input> in;
    in.push_back(qxgf::U(def.unit("SinOsc", qxgf::kAudio, {def.k(440.f), def.k(0.f)}, {qxgf::kAudio})));
    in.resize(size_t(inputs), def.k(0.f));
    def.unit(kind, rate, in, std::vector<int8_t>(size_t(outputs), rate));
    return def;
}

TEST_F(Served, AUnitGivenFewerInputsThanItReadsIsRefusedWhenLoaded) {
    start();
    for (const ShortUnit& u : kShortUnits) {
        SCOPED_TRACE(std::string(u.family) + " " + u.kind);
        expectRefused(shortDef(u.kind, u.rate, u.needs - 1), std::string("short-") + u.kind,
                      std::string("short-") + u.kind + ": unit 1 " + u.kind + " needs " + std::to_string(u.needs)
                          + " inputs, has " + std::to_string(u.needs - 1));
    }
    // With the inputs it reads, each loads.
    for (const ShortUnit& u : kShortUnits)
        EXPECT_EQ(failOf(Msg("/d_recv").b(qxgf::file({shortDef(u.kind, u.rate, u.needs)})), "/done").address, "/done")
            << u.kind;
}

// Kinds that write their first outputs whatever their wiring, each given
// one output fewer: refused when loaded, as a write past a synth's outputs
// would land in another unit's memory.
struct ShortOutputs {
    const char* kind;
    int8_t rate;
    int inputs;
    int needs;
};
constexpr ShortOutputs kShortOutputs[] = {
    {"LinkTempo", qxgf::kControl, 1, 1},
    {"LinkPhase", qxgf::kControl, 1, 1},
    {"LinkJump", qxgf::kControl, 4, 1},
};

TEST_F(Served, AUnitGivenFewerOutputsThanItWritesIsRefusedWhenLoaded) {
    start();
    for (const ShortOutputs& u : kShortOutputs) {
        SCOPED_TRACE(u.kind);
        expectRefused(shortDef(u.kind, u.rate, u.inputs, u.needs - 1), std::string("short-") + u.kind,
                      std::string("short-") + u.kind + ": unit 1 " + u.kind + " needs " + std::to_string(u.needs)
                          + " outputs, has " + std::to_string(u.needs - 1));
    }
    for (const ShortOutputs& u : kShortOutputs)
        EXPECT_EQ(failOf(Msg("/d_recv").b(qxgf::file({shortDef(u.kind, u.rate, u.inputs, u.needs)})), "/done").address,
                  "/done")
            << u.kind;
}

TEST_F(Served, AnEnvelopeMustHoldTheStagesItsCountNames) {
    start();
    // EnvGen: gate, level scale and bias, time scale, done action, then the
    // envelope: first level, stage count (input 6), release and loop node,
    // 4 per stage. IEnvGen: index, then offset, first level, stage count
    // (input 3), total time, 4 per stage.
    struct Envelope {
        const char* kind;
        int countInput;
        int base;
    };
    for (const Envelope& e : {Envelope{"EnvGen", 6, 9}, Envelope{"IEnvGen", 3, 5}}) {
        SCOPED_TRACE(e.kind);
        const auto envelope = [&](int stages, int given) {
            qxgf::Def def(std::string(e.kind) + "-" + std::to_string(given));
            std::vector<qxgf::Input> in;
            for (int i = 0; i < given; ++i) in.push_back(def.k(i == e.countInput ? float(stages) : 0.f));
            def.unit(e.kind, qxgf::kControl, in, {qxgf::kControl});
            return qxgf::file({def});
        };
        // One stage counts as much as any other number of them.
        for (const int stages : {1, 2}) {
            const int needs = e.base + stages * 4;
            auto r = failOf(Msg("/d_recv").b(envelope(stages, needs - 1)), "/done");
            ASSERT_EQ(r.address, "/fail") << stages << " stages";
            EXPECT_EQ(r.s(1), std::string(e.kind) + "-" + std::to_string(needs - 1) + ": unit 0 " + e.kind + " needs "
                                  + std::to_string(needs) + " inputs, has " + std::to_string(needs - 1));
            EXPECT_TRUE(load(envelope(stages, needs)).ok) << stages << " stages";
        }
    }
    expectAlive(0);
}

}  // namespace
}  // namespace definition_safety_test
