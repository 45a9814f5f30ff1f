// Counts a client gives ("this many stages, values, controls follow") reach
// no further than the arguments that follow them, so a 40-byte command
// cannot keep the server's worker busy; and while a legitimately long
// staged command runs, the questions it cannot change are answered at once
// and the others keep their place behind it.

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "OscTestCodec.h"
#include "E2eTone.h"
#include "ServedFixture.h"
#include "ServerProcess.h"
#include "TestLane.h"

using namespace std::chrono_literals;
using e2e::UdpClient;
using osc_test::Msg;
using osc_test::Parsed;

namespace client_counts_test {

namespace {

constexpr int32_t kHuge = 2147483647;

// Replies up to "/synced" of the given id, by address.
std::vector<Parsed> repliesUntilSynced(UdpClient& client, int32_t id) {
    std::vector<Parsed> out;
    while (auto r = client.receive(5s)) {
        Parsed p = osc_test::parse(*r);
        if (p.address == "/synced" && !p.args.empty() && p.i(0) == id) return out;
        out.push_back(std::move(p));
    }
    out.push_back(Parsed{});  // the "/synced" never came
    return out;
}

struct ClientCounts : e2e::Served {
    void SetUp() override {
        Served::SetUp();
        ASSERT_TRUE(ask(Msg("/d_recv").b(e2e::toneDefinition("counts-tone")).bytes(), "/done")) << server.err();
        ASSERT_TRUE(ask(Msg("/b_alloc").i(0).i(1024).i(1).bytes(), "/done")) << server.err();
        client.send(server.port(), Msg("/s_new").s("counts-tone").i(1000).i(0).i(0).bytes());
        ASSERT_TRUE(ask(Msg("/sync").i(1).bytes(), "/synced"));
    }
    // A fill of buffer 1 long enough that questions sent after it arrive
    // while it runs, with time to spare for a loaded machine: a quarter of
    // a second or more natively against a question's millisecond, longer
    // under a sanitizer; the emulator takes some 3 s for a 32nd of it,
    // against a question's few tens of milliseconds there.
    Msg longFill() {
        const int32_t frames = e2e::emulated() ? 1 << 13 : 1 << 18;
        EXPECT_TRUE(ask(Msg("/b_alloc").i(1).i(frames).i(1).bytes(), "/done", 20s)) << server.err();
        Msg fill("/b_gen");
        fill.i(1).s("sine1").i(0);
        for (int k = 1; k <= 100; ++k) fill.f(1.f / float(k));
        return fill;
    }
    float sample(int32_t index) {
        auto r = ask(Msg("/b_get").i(0).i(index).bytes(), "/b_set");
        return r ? r->f(2) : -99.f;
    }
    float control(int32_t index) {
        auto r = ask(Msg("/s_get").i(1000).i(index).bytes(), "/n_set");
        return r ? r->f(2) : -99.f;
    }
};

}  // namespace

// Every count case is followed by a "/sync" from another client, which must
// come back as promptly as after any short command: with the count obeyed,
// 2^31 empty stages kept the worker, and everyone behind it, for seconds.
TEST_F(ClientCounts, ACountReachesNoFurtherThanTheArgumentsThatFollowIt) {
    struct Case {
        const char* what;
        Msg message;
        const char* reply;  // the one reply before "/synced", or null for none
        int32_t probe;      // sample of buffer 0 (or control of 1000 when < 0: -1 - index) read after
        float expected;
    };
    const Case cases[] = {
        {"env stages claimed, none given", Msg("/b_gen").i(0).s("env").f(0.f).i(kHuge).i(-1).i(-1), "/done", 0, 0.f},
        {"env stages claimed, one given",
         Msg("/b_gen").i(0).s("env").f(0.f).i(kHuge).i(-1).i(-1).f(1.f).f(0.5f).i(1).f(0.f), "/done", 256, 0.5f},
        {"env, the sample after the given stage", Msg("/b_gen").i(0).s("env").f(0.f).i(kHuge).i(-1).i(-1).f(1.f).f(0.5f).i(1).f(0.f),
         "/done", 600, 0.f},
        {"env with a negative count", Msg("/b_gen").i(0).s("env").f(0.25f).i(-7).i(-1).i(-1).f(1.f).f(1.f).i(1).f(0.f),
         "/done", 10, 0.f},
        // The value that came is set, and the run cut short is refused.
        {"b_setn values claimed", Msg("/b_setn").i(0).i(3).i(kHuge).f(0.5f), "/fail", 3, 0.5f},
        {"b_fill beyond the buffer", Msg("/b_fill").i(0).i(1000).i(kHuge).f(0.75f), nullptr, 1023, 0.75f},
        {"b_getn values claimed", Msg("/b_getn").i(0).i(0).i(kHuge), "/fail", 1023, 0.75f},
        {"n_setn values claimed", Msg("/n_setn").i(1000).i(0).i(kHuge).f(330.f), "/fail", -1, 330.f},
        {"n_fill controls claimed", Msg("/n_fill").i(1000).i(0).i(kHuge).f(0.2f), nullptr, -1, 0.2f},
        {"n_mapn controls claimed", Msg("/n_mapn").i(1000).i(0).i(-1).i(kHuge), nullptr, -1, 0.2f},
        {"c_setn values claimed", Msg("/c_setn").i(0).i(kHuge).f(1.f), "/fail", -1, 0.2f},
        {"c_fill buses claimed", Msg("/c_fill").i(0).i(kHuge).f(0.f), nullptr, -1, 0.2f},
        {"c_getn values claimed", Msg("/c_getn").i(0).i(kHuge), "/fail", -1, 0.2f},
    };
    UdpClient other;
    int32_t id = 100;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        client.send(server.port(), c.message.bytes());
        client.send(server.port(), Msg("/sync").i(++id).bytes());
        other.send(server.port(), Msg("/sync").i(id).bytes());
        ASSERT_TRUE(other.receiveAddress("/synced", 5s)) << "another client waited";
        const std::vector<Parsed> got = repliesUntilSynced(client, id);
        ASSERT_EQ(got.size(), c.reply ? 1u : 0u);
        if (c.reply) {
            EXPECT_EQ(got[0].address, c.reply);
        }
        const float value = c.probe >= 0 ? sample(c.probe) : control(-1 - c.probe);
        EXPECT_NEAR(value, c.expected, 1e-3f);
    }
    EXPECT_TRUE(server.running());
}

// A fill of 2^18 samples with 100 partials keeps the worker busy a while.
// A "/status", "/version" or "/rtMemoryStatus" from another client meanwhile
// is answered before the fill's "/done"; one that arrives behind a held
// "/s_new" keeps its place and counts that synth.
TEST_F(ClientCounts, QuestionsTheLongCommandCannotChangeAreAnsweredWhileItRuns) {
    const Msg fill = longFill();
    ASSERT_FALSE(HasFailure());

    UdpClient other;
    client.send(server.port(), fill.bytes());
    for (const char* q : {"/status", "/version", "/rtMemoryStatus"}) {
        SCOPED_TRACE(q);
        other.send(server.port(), Msg(q).bytes());
        auto r = other.receive(30s);
        ASSERT_TRUE(r) << server.err();
        const Parsed p = osc_test::parse(*r);
        EXPECT_EQ(p.address, std::string(q) + ".reply");
        if (p.address == "/status.reply") {
            EXPECT_EQ(p.i(2), 1) << "one synth";
        }
        EXPECT_FALSE(client.receive(0ms)) << "the fill had already ended: nothing shows the answer came early";
    }
    auto done = client.receiveAddress("/done", 60s);
    ASSERT_TRUE(done) << server.err();
    EXPECT_EQ(osc_test::parse(*done).s(0), "/b_gen");

    // Behind a held command the question waits and sees what it did.
    client.send(server.port(), fill.bytes());
    client.send(server.port(), Msg("/s_new").s("counts-tone").i(1001).i(0).i(0).bytes());
    other.send(server.port(), Msg("/status").bytes());
    auto status = other.receive(60s);
    ASSERT_TRUE(status) << server.err();
    // Replies leave in the order they were made: the fill's "/done" is
    // already here if the question waited behind it.
    done = client.receive(0ms);
    ASSERT_TRUE(done) << "answered before the command it waits behind";
    EXPECT_EQ(osc_test::parse(*done).address, "/done");
    const Parsed p = osc_test::parse(*status);
    EXPECT_EQ(p.address, "/status.reply");
    EXPECT_EQ(p.i(2), 2) << "the held synth is counted";
    EXPECT_EQ(server.stop(), 0);
}

// "/sync" promises a client that what it sent before is done: it waits for
// that client's own commands, not for another client's long fill.
TEST_F(ClientCounts, ASyncWaitsForItsOwnClientsCommandsOnly) {
    const Msg fill = longFill();
    ASSERT_FALSE(HasFailure());

    UdpClient idle, busy;
    client.send(server.port(), fill.bytes());
    client.send(server.port(), Msg("/sync").i(10).bytes());
    // A client with nothing outstanding is answered while the fill runs.
    idle.send(server.port(), Msg("/sync").i(11).bytes());
    auto synced = idle.receive(30s);
    ASSERT_TRUE(synced) << server.err();
    EXPECT_EQ(osc_test::parse(*synced).address, "/synced");
    EXPECT_EQ(osc_test::parse(*synced).i(0), 11);
    EXPECT_FALSE(client.receive(0ms)) << "the fill had already ended: nothing shows the answer came early";
    // A client whose own command waits behind the fill waits with it, and
    // its "/sync" sees the command done; so does the filling client's own.
    busy.send(server.port(), Msg("/s_new").s("counts-tone").i(1002).i(0).i(0).bytes());
    busy.send(server.port(), Msg("/sync").i(12).bytes());
    synced = busy.receive(60s);
    ASSERT_TRUE(synced) << server.err();
    EXPECT_EQ(osc_test::parse(*synced).address, "/synced");
    auto done = client.receive(0ms);
    ASSERT_TRUE(done) << "answered before the command it waits behind";
    EXPECT_EQ(osc_test::parse(*done).address, "/done");
    const std::vector<Parsed> before = repliesUntilSynced(client, 10);
    EXPECT_TRUE(before.empty()) << before.size() << " more replies, the first " << before.front().address;
    busy.send(server.port(), Msg("/s_get").i(1002).i(0).bytes());
    auto info = busy.receive(5s);
    ASSERT_TRUE(info) << server.err();
    EXPECT_EQ(osc_test::parse(*info).address, "/n_set") << "the synth made before the sync";
    EXPECT_EQ(server.stop(), 0);
}

}  // namespace client_counts_test
