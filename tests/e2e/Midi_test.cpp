// The "/midi/" commands through the real program on a machine without a
// sequencer: the exact replies and broadcasts a client sees.

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <string>

#include "OscTestCodec.h"
#include "ServerProcess.h"

using namespace std::chrono_literals;
using e2e::ServerProcess;
using e2e::UdpClient;
using osc_test::Msg;

namespace midi_test {

namespace {

const std::string kNoPortsReply = Msg("/midi/ports.reply").i(0).i(0).bytes();
const std::string kNoPorts = Msg("/midi/ports").i(0).i(0).bytes();

struct MidiWithoutSequencer : ::testing::Test {
    void SetUp() override { ASSERT_TRUE(server.start()) << server.err(); }
    void TearDown() override {
        if (server.running()) {
            EXPECT_EQ(server.stop(SIGTERM), 0) << server.err();
        }
    }
    void send(UdpClient& c, const std::string& packet) { ASSERT_TRUE(c.send(server.port(), packet)); }
    std::string next(UdpClient& c, std::chrono::milliseconds wait = 5000ms) {
        const auto r = c.receive(wait);
        return r ? *r : std::string("<nothing>");
    }
    ServerProcess server;
    UdpClient client;
};

TEST_F(MidiWithoutSequencer, SubscribingSendsThePortListsThenTheAcknowledgement) {
    send(client, Msg("/midi/notify/subscribe").i(42).bytes());
    EXPECT_EQ(next(client), kNoPortsReply) << server.err();
    EXPECT_EQ(next(client), Msg("/midi/notify/subscribe.reply").i(42).bytes());

    // The UDP transport takes a repeated subscription on again: lists again,
    // and the last int is the one acknowledged.
    send(client, Msg("/midi/notify/subscribe").i(7).s("x").i(9).bytes());
    EXPECT_EQ(next(client), kNoPortsReply);
    EXPECT_EQ(next(client), Msg("/midi/notify/subscribe.reply").i(9).bytes());

    // Without an int a new subscriber gets the lists only.
    UdpClient other;
    send(other, Msg("/midi/notify/subscribe").bytes());
    EXPECT_EQ(next(other), kNoPortsReply);
    EXPECT_FALSE(other.receive(300ms));
}

TEST_F(MidiWithoutSequencer, QueriesAnswerTheCallerAndChangesReachSubscribers) {
    UdpClient subscriber;
    send(subscriber, Msg("/midi/notify/subscribe").bytes());
    ASSERT_EQ(next(subscriber), kNoPortsReply) << server.err();

    for (const char* query : {"/midi/ports/get", "/midi/ports/list"}) {
        send(client, Msg(query).bytes());
        EXPECT_EQ(next(client), kNoPortsReply) << query;
    }
    EXPECT_FALSE(subscriber.receive(200ms));

    // A refresh and an enable broadcast the lists, even when nothing changed.
    send(client, Msg("/midi/refresh").bytes());
    EXPECT_EQ(next(subscriber), kNoPorts);
    EXPECT_TRUE(server.waitForErr("[midi] ports: in=[] out=[]", 5000ms)) << server.err();
    send(client, Msg("/midi/in/enable").s("*").i(1).bytes());
    EXPECT_EQ(next(subscriber), kNoPorts);
    send(client, Msg("/midi/out/enable").s("nonesuch").i(1).bytes());
    EXPECT_EQ(next(subscriber), kNoPorts);

    // Commands with nothing to reach, or malformed, answer nobody.
    send(client, Msg("/midi/out/note_on").s("*").i(1).i(60).i(100).bytes());
    send(client, Msg("/midi/in/enable").s("*").bytes());
    send(client, Msg("/midi/clock/beat").f(100.0f).bytes());
    send(client, Msg("/midi/clock/beat").s("*").i(50).bytes());
    send(client, Msg("/midi/ports/get").bytes());
    EXPECT_EQ(next(client), kNoPortsReply);
    EXPECT_FALSE(subscriber.receive(300ms));

    send(subscriber, Msg("/midi/notify/unsubscribe").bytes());
    send(subscriber, Msg("/midi/ports/get").bytes());
    EXPECT_EQ(next(subscriber), kNoPortsReply);
    send(client, Msg("/midi/refresh").bytes());
    EXPECT_FALSE(subscriber.receive(500ms));
    EXPECT_TRUE(server.running());
}

}  // namespace

}  // namespace midi_test
