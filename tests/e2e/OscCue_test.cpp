// Foreign OSC through the server's cue port to subscribed clients, and
// datagrams the server sends on a client's behalf, driven through the real
// program with the test codec.

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "OscTestCodec.h"
#include "ServerProcess.h"

using namespace std::chrono_literals;
using e2e::ServerProcess;
using e2e::UdpClient;
using osc_test::Msg;

namespace osc_cue_test {

namespace {

// Each test gets its own running server, one client already subscribed to cues, and a port number
// for the cue server that nothing has opened yet. A test then calls startCues, sends OSC to
// cuePort from another socket and reads the wrapped copy through nextCue. Tests of refused
// settings or of /osc/send skip startCues and talk to the server's command port alone.
struct CueServer : ::testing::Test {
    // Read in SetUp rather than in a constructor, so a derived fixture's override decides the
    // command line.
    virtual std::vector<std::string> serverArgs() const { return {}; }
    void SetUp() override {
        ASSERT_TRUE(server.start(serverArgs())) << server.err();
        cuePort = e2e::freeUdpPort();
        subscribe(subscriber, 1);
    }
    // A server that is still up must exit with status 0 on SIGTERM, so every test also checks a
    // clean shutdown.
    void TearDown() override {
        if (server.running()) {
            EXPECT_EQ(server.stop(SIGTERM), 0) << server.err();
        }
    }
    // Waiting for the reply makes the subscription certain before any cue is sent. The server
    // echoes the id, which ties the reply to this request.
    void subscribe(UdpClient& c, int id) {
        c.send(server.port(), Msg("/osc/notify/subscribe").i(id).bytes());
        const auto r = c.receiveAddress("/osc/notify/subscribe.reply", 5000ms);
        ASSERT_TRUE(r) << server.err();
        const auto p = osc_test::parse(*r);
        ASSERT_TRUE(p.ok);
        EXPECT_EQ(p.i(0), id);
    }
    // Blocks until the log reports the open port, because a datagram sent to a UDP port before it
    // is bound is simply lost. The expected line also pins which interfaces were chosen.
    void startCues(bool loopback) {
        Msg cfg("/osc/cue-server/config");
        cfg.i(cuePort).tag(loopback ? 'T' : 'F').tag('T');
        subscriber.send(server.port(), cfg.bytes());
        const std::string line = "[osc] cue server listening on port " + std::to_string(cuePort) +
                                 " IPv4 (" + (loopback ? "loopback only" : "all interfaces") + ")";
        ASSERT_TRUE(server.waitForErr(line, 5000ms)) << server.err();
    }
    std::optional<std::string> nextCue(UdpClient& c, std::chrono::milliseconds wait = 5000ms) {
        return c.receiveAddress("/external-osc-cue", wait);
    }

    ServerProcess server;
    UdpClient subscriber;
    int cuePort = 0;
};

TEST_F(CueServer, ForeignMessageReachesSubscribersWrapped) {
    startCues(true);
    UdpClient foreign;
    foreign.send(cuePort, Msg("/fader/1").f(0.5f).i(3).s("x").bytes());
    const auto got = nextCue(subscriber);
    ASSERT_TRUE(got) << server.err();
    // Exactly: sender address, sender port, the received address, then its arguments.
    EXPECT_EQ(*got, Msg("/external-osc-cue")
                        .s("127.0.0.1")
                        .i(foreign.localPort())
                        .s("/fader/1")
                        .f(0.5f)
                        .i(3)
                        .s("x")
                        .bytes());

    // A bundle's messages arrive one by one, in order, without the bundle.
    foreign.send(cuePort, osc_test::bundle({Msg("/one").bytes(), Msg("/two").d(2.5).bytes()}));
    auto a = nextCue(subscriber);
    auto b = nextCue(subscriber);
    // Both are checked before either is dereferenced below.
    ASSERT_TRUE(a && b);
    EXPECT_EQ(*a, Msg("/external-osc-cue").s("127.0.0.1").i(foreign.localPort()).s("/one").bytes());
    EXPECT_EQ(*b, Msg("/external-osc-cue")
                      .s("127.0.0.1")
                      .i(foreign.localPort())
                      .s("/two")
                      .d(2.5)
                      .bytes());
}

TEST_F(CueServer, MessagesFromLibloReachSubscribersAndNotOthers) {
    if (std::system("command -v oscsend >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "oscsend (liblo-tools) missing";
    startCues(true);
    // The bystander never subscribes; late joins as a second subscriber, so one cue has to reach
    // two clients.
    UdpClient bystander, late;
    subscribe(late, 2);
    const std::string cmd = "oscsend 127.0.0.1 " + std::to_string(cuePort) +
                            " /lo/knob ifs 7 0.25 hey >/dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    for (UdpClient* c : {&subscriber, &late}) {
        const auto got = nextCue(*c);
        ASSERT_TRUE(got) << server.err();
        const auto p = osc_test::parse(*got);
        ASSERT_TRUE(p.ok);
        // The first three tags are the wrapper (sender address, sender port, received address);
        // the remaining ifs are the arguments given to oscsend.
        EXPECT_EQ(p.tags, ",sisifs");
        EXPECT_EQ(p.s(0), "127.0.0.1");
        // The sending socket belongs to another process, so its port is unknown here and can only
        // be checked as positive.
        EXPECT_GT(p.i(1), 0);
        EXPECT_EQ(p.s(2), "/lo/knob");
        EXPECT_EQ(p.i(3), 7);
        EXPECT_EQ(p.f(4), 0.25f);
        EXPECT_EQ(p.s(5), "hey");
    }
    // Checked after both subscribers have their copy, so the cue has already been forwarded and a
    // short wait is enough.
    EXPECT_FALSE(bystander.receive(300ms));

    // Once unsubscribed, the next cue reaches only the one still subscribed.
    subscriber.send(server.port(), Msg("/osc/notify/unsubscribe").bytes());
    subscribe(late, 3);  // handled after the unsubscription
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    // Receiving here first shows the cue was sent out, which gives meaning to the silence expected
    // from the other client.
    ASSERT_TRUE(nextCue(late));
    EXPECT_FALSE(subscriber.receive(300ms));
}

// Bound beyond loopback (-B), the server may open its cue port there too.
struct CueServerOnTheNetwork : CueServer {
    std::vector<std::string> serverArgs() const override { return {"-B", "0.0.0.0"}; }
};

TEST_F(CueServer, StaysOnLoopbackWhileTheServerDoes) {
    // Leaving loopback is asked for in two ways: as the second argument of the full configuration
    // and through the separate loopback command.
    for (const std::string& packet : {Msg("/osc/cue-server/config").i(cuePort).i(0).i(1).bytes(),
                                      Msg("/osc/cue-server/loopback").i(0).bytes()}) {
        subscriber.send(server.port(), packet);
        const auto r = subscriber.receiveAddress("/fail", 5000ms);
        ASSERT_TRUE(r) << server.err();
        const auto p = osc_test::parse(*r);
        // The first argument of the failure names the command that was refused.
        EXPECT_EQ(p.s(0), osc_test::parse(packet).address);
        EXPECT_EQ(p.s(1), "the cue server stays on loopback while the server is bound to loopback (-B)");
    }
    // Nothing of the refused settings stayed: the next start is on loopback.
    subscriber.send(server.port(), Msg("/osc/cue-server/cues-on").i(1).bytes());
    // Only the port is given, so the interface comes from the settings the server kept; a leftover
    // from the refused requests would show up as "all interfaces" in the log.
    subscriber.send(server.port(), Msg("/osc/cue-server/config").i(cuePort).bytes());
    ASSERT_TRUE(server.waitForErr("[osc] cue server listening on port " + std::to_string(cuePort) +
                                      " IPv4 (loopback only)", 5000ms))
        << server.err();
    EXPECT_EQ(server.err().find("all interfaces"), std::string::npos) << server.err();
}

TEST_F(CueServerOnTheNetwork, AllInterfacesWarnsOnce) {
    startCues(false);
    const std::string warning = "[osc] WARNING: cue server on port " + std::to_string(cuePort) +
                                " bound to all interfaces \xe2\x80\x94 reachable from other machines\n";
    ASSERT_TRUE(server.waitForErr(warning, 5000ms)) << server.err();
    UdpClient foreign;
    foreign.send(cuePort, Msg("/still/works").bytes());
    // Once a cue has come through, the cue server is fully in use, so the log read next covers its
    // whole start.
    ASSERT_TRUE(nextCue(subscriber));
    // One line for the start, not one per socket.
    const std::string err = server.err();
    // The inner search finds the first warning, known to exist from the wait above; the outer one
    // starts one character later and must find no second.
    EXPECT_EQ(err.find(warning, err.find(warning) + 1), std::string::npos) << err;
}

TEST_F(CueServer, SendDeliversTheBlobToALoopbackListener) {
    UdpClient target;
    const std::string inner = Msg("/to/elsewhere").i(42).s("payload").bytes();
    // A numeric address and a name that needs resolving must both work.
    for (const char* host : {"127.0.0.1", "localhost"}) {
        subscriber.send(server.port(),
                        Msg("/osc/send").s(host).i(target.localPort()).b(inner).bytes());
        const auto got = target.receive(5000ms);
        ASSERT_TRUE(got) << host << "\n" << server.err();
        EXPECT_EQ(*got, inner) << host;
    }
    // Without a port nothing goes out, and the log says why.
    subscriber.send(server.port(), Msg("/osc/send").s("127.0.0.1").b(inner).bytes());
    ASSERT_TRUE(server.waitForErr("WARNING: /osc/send dropped \xe2\x80\x94 bad host/port/blob "
                                  "(host='127.0.0.1' port=0 innerLen=0)",
                                  5000ms))
        << server.err();
    // The two earlier datagrams were already read, so anything arriving now could only come from
    // the dropped command.
    EXPECT_FALSE(target.receive(200ms));
}


TEST_F(CueServer, SendRefusesBytesThatAreNotOscWithAFail) {
    UdpClient target;
    // The bundle case builds its header with an explicit length of 8, since a plain C string would
    // stop at the NUL and lose it. Its element claims 64 bytes, far more than the short /x message
    // that follows.
    struct Case {
        const char* what;
        std::string blob;
    } cases[] = {
        {"a foreign protocol", "GET / HTTP/1.0\r\n\r\n"},
        {"OSC with bytes after it", Msg("/to/elsewhere").i(1).bytes() + "tail"},
        {"a bundle whose element lies", std::string("#bundle\0", 8) + osc_test::word(0) + osc_test::word(1) +
                                            osc_test::word(64) + Msg("/x").bytes()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        subscriber.send(server.port(), Msg("/osc/send").s("127.0.0.1").i(target.localPort()).b(c.blob).bytes());
        const auto r = subscriber.receiveAddress("/fail", 5000ms);
        ASSERT_TRUE(r) << server.err();
        const auto p = osc_test::parse(*r);
        ASSERT_TRUE(p.ok);
        EXPECT_EQ(p.s(0), "/osc/send");
        EXPECT_EQ(p.s(1), "blob is not an OSC message or bundle");
    }
    // A real OSC packet still goes out, and nothing else did before it.
    const std::string inner = osc_test::bundle({Msg("/to/elsewhere").i(2).bytes()});
    subscriber.send(server.port(), Msg("/osc/send").s("127.0.0.1").i(target.localPort()).b(inner).bytes());
    const auto got = target.receive(5000ms);
    ASSERT_TRUE(got) << server.err();
    // The target was not read during the loop, so a refused blob that had gone out would be queued
    // ahead of this packet and fail the comparison.
    EXPECT_EQ(*got, inner);
}

}  // namespace

}  // namespace osc_cue_test
