// The "/clock/" timeline verbs through the real program over UDP: every
// verb's reply address and type tags with the echoed token, the set verbs
// that answer nothing, MIDI timelines claimed by name and going stale on
// the session worker's tick, and "/clock/unsupported" for anything else.
// Link stays disabled, so nothing leaves the loopback.

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <string>
#include <thread>

#include "OscTestCodec.h"
#include "ServerProcess.h"

using namespace std::chrono_literals;
using e2e::ServerProcess;
using e2e::UdpClient;
using osc_test::Msg;

namespace clock_verbs_test {

namespace {

struct ClockServer : ::testing::Test {
    void SetUp() override { ASSERT_TRUE(server.start()) << server.err(); }
    void TearDown() override {
        if (server.running()) {
            EXPECT_EQ(server.stop(SIGTERM), 0) << server.err();
        }
    }
    // The next datagram, which must be the answer to `request`.
    osc_test::Parsed ask(const std::string& request) {
        client.send(server.port(), request);
        const auto r = client.receive(3000ms);
        EXPECT_TRUE(r) << server.err();
        if (!r) return {};
        osc_test::Parsed p = osc_test::parse(*r);
        EXPECT_TRUE(p.ok);
        return p;
    }

    ServerProcess server;
    UdpClient client;
};

TEST_F(ClockServer, EveryVerbAnswersWithItsAddressTagsAndToken) {
    const int64_t ntp = 3'900'000'000'000'000;
    struct Case {
        Msg request;
        const char* address;
        const char* tags;
    } const cases[] = {
        {Msg("/clock/tempo/get"), "/clock/tempo.reply", ",di"},
        {Msg("/clock/link/tempo/get"), "/clock/link/tempo.reply", ",di"},
        {Msg("/clock/midi:keys/tempo/get"), "/clock/midi:keys/tempo.reply", ",di"},
        {Msg("/clock/transport/get"), "/clock/transport.reply", ",iii"},
        {Msg("/clock/transport/time/get"), "/clock/transport/time.reply", ",hi"},
        {Msg("/clock/rpc/beat_at_time").h(ntp).f(4.0f), "/clock/rpc/beat_at_time.reply", ",di"},
        {Msg("/clock/rpc/phase_at_time").h(ntp).f(4.0f), "/clock/rpc/phase_at_time.reply", ",di"},
        {Msg("/clock/rpc/time_at_beat").h(2'500'000).f(4.0f), "/clock/rpc/time_at_beat.reply", ",hi"},
        {Msg("/clock/rpc/time_at_beat").f(2.5f).f(4.0f), "/clock/rpc/time_at_beat.reply", ",hi"},
        {Msg("/clock/rpc/beat_phase_at_time").h(ntp).f(4.0f), "/clock/rpc/beat_phase_at_time.reply", ",ddi"},
        {Msg("/clock/rpc/beat_phase_now").f(4.0f), "/clock/rpc/beat_phase_now.reply", ",hddi"},
        {Msg("/clock/timelines/get"), "/clock/timelines.reply", ",ssfiiii"},
        {Msg("/clock/start_stop_sync/get"), "/clock/start_stop_sync.reply", ",ii"},
        {Msg("/clock/enabled/get"), "/clock/enabled.reply", ",ii"},
        {Msg("/clock/time/now/get"), "/clock/time/now.reply", ",hi"},
        {Msg("/clock/peers/count/get"), "/clock/peers/count.reply", ",ii"},
        {Msg("/clock/capabilities/get"), "/clock/capabilities.reply", ",sisisii"},
        {Msg("/clock/bogus/verb").f(1.0f), "/clock/unsupported", ",si"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address);
        Msg request = c.request;
        const osc_test::Parsed p = ask(request.i(42).bytes());
        EXPECT_EQ(p.address, c.address);
        EXPECT_EQ(p.tags, c.tags);
        if (!p.args.empty()) {
            EXPECT_EQ(p.i(p.args.size() - 1), 42);
        }
    }
    // Without a token the reply carries none.
    EXPECT_EQ(ask(Msg("/clock/enabled/get").bytes()).tags, ",i");
    const osc_test::Parsed u = ask(Msg("/clock/bogus/verb").bytes());
    EXPECT_EQ(u.tags, ",s");
    EXPECT_EQ(u.s(0), "/clock/bogus/verb");
    const osc_test::Parsed caps = ask(Msg("/clock/capabilities/get").bytes());
    EXPECT_EQ(caps.s(0), "link");
    EXPECT_EQ(caps.s(2), "link_audio");
    EXPECT_EQ(caps.s(4), "midi");
    EXPECT_EQ(ask(Msg("/clock/enabled/get").bytes()).i(0), 0);
    EXPECT_EQ(ask(Msg("/clock/timelines/get").bytes()).s(0), "link");
}

TEST_F(ClockServer, SetVerbsChangeStateAndAnswerNothing) {
    // Each set is followed by a get whose answer must be the next datagram.
    client.send(server.port(), Msg("/clock/tempo/set").f(90.0f).i(5).bytes());
    EXPECT_EQ(ask(Msg("/clock/tempo/get").bytes()).d(0), 90.0);
    client.send(server.port(), Msg("/clock/transport/set").i(1).bytes());
    EXPECT_EQ(ask(Msg("/clock/transport/get").bytes()).i(0), 1);
    client.send(server.port(), Msg("/clock/start_stop_sync/set").i(1).bytes());
    EXPECT_EQ(ask(Msg("/clock/start_stop_sync/get").bytes()).i(0), 1);
    // A mistyped set is ignored.
    client.send(server.port(), Msg("/clock/tempo/set").i(120).bytes());
    EXPECT_EQ(ask(Msg("/clock/tempo/get").bytes()).d(0), 90.0);
}

TEST_F(ClockServer, MidiTimelineClaimedByNameGoesStaleWithoutInput) {
    client.send(server.port(), Msg("/clock/midi:keys/tempo/set").f(100.0f).bytes());
    client.send(server.port(), Msg("/clock/midi:keys/transport/set").i(1).bytes());
    const osc_test::Parsed rows = ask(Msg("/clock/timelines/get").bytes());
    ASSERT_EQ(rows.tags, ",ssfiiissfiii");
    EXPECT_EQ(rows.s(6), "midi:keys");
    EXPECT_EQ(rows.s(7), "keys");
    EXPECT_EQ(rows.f(8), 100.0f);
    EXPECT_EQ(rows.i(9), 1);   // clocking
    EXPECT_EQ(rows.i(10), 0);  // not stale
    EXPECT_EQ(rows.i(11), 1);  // primary
    EXPECT_DOUBLE_EQ(ask(Msg("/clock/midi/tempo/get").bytes()).d(0), 100.0);
    const osc_test::Parsed transport = ask(Msg("/clock/midi:keys/transport/get").bytes());
    EXPECT_EQ(transport.i(0), 1);
    EXPECT_EQ(transport.i(1), 1);

    // More than 1.5 s without input: stale at one of the worker's ticks.
    bool stale = false;
    for (auto until = std::chrono::steady_clock::now() + 6s; !stale && std::chrono::steady_clock::now() < until;) {
        std::this_thread::sleep_for(200ms);
        const osc_test::Parsed r = ask(Msg("/clock/timelines/get").bytes());
        ASSERT_EQ(r.args.size(), 12u);
        stale = r.i(10) == 1;
        if (stale) {
            EXPECT_EQ(r.i(9), 0);
        }
    }
    EXPECT_TRUE(stale);
    // A stale timeline keeps its tempo and is taken up again by name.
    EXPECT_DOUBLE_EQ(ask(Msg("/clock/midi:keys/tempo/get").bytes()).d(0), 100.0);
    client.send(server.port(), Msg("/clock/midi:keys/tempo/set").f(110.0f).bytes());
    const osc_test::Parsed fresh = ask(Msg("/clock/timelines/get").bytes());
    EXPECT_EQ(fresh.i(10), 0);
    EXPECT_EQ(fresh.f(8), 110.0f);
}

}  // namespace

}  // namespace clock_verbs_test
