/*
 * Drives an OscControl with OSC packets as a client would and checks which transport calls and
 * debug lines result. A packet goes through handle to the control; what that queues is drained by
 * pump and given to the egress, which ends in RecordingTransport or the debug sink. Outcomes that
 * come from another thread need repeated pumping, so those tests poll with a time limit. Real
 * loopback sockets show whether a relayed blob arrived. Between the rows of a table the recorded
 * calls and lines are cleared, and the log brake is reset where equal lines would otherwise be
 * held back.
 */
#include "control/OscControl.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "layout/CorvLayout.h"
#include "EngineCoreFixture.h"
#include "log/EngineLog.h"
#include "transport/OscEgress.h"
#include "OscTestCodec.h"
#include "QuietTransport.h"
#include "lanes/CoreRings.h"
#include "FreshLayout.h"
#include "BytesHelpers.h"

using osc_test::Msg;

namespace osc_control_test {

namespace {

using bytes_test::u8;
using bytes_test::len32;

// Records the transport calls the router makes.
struct RecordingTransport : QuietTransport {
    std::vector<std::string> calls;
    // An entry reads "op:token:bytes", with the packet's raw bytes and its zeros kept by the
    // explicit length. Comparing entries therefore compares whole packets byte for byte.
    void note(const std::string& op, uint32_t token, const uint8_t* d, uint32_t n) {
        calls.push_back(op + ":" + std::to_string(token) + ":" +
                        std::string(reinterpret_cast<const char*>(d), n));
    }
    bool send(uint32_t t, const uint8_t* d, uint32_t n, bool) override {
        note("send", t, d, n);
        return true;
    }
    // A broadcast has no single receiver, so it is noted with token 0. Routes other than Notify
    // and Osc leave no trace in the list.
    void broadcast(Route r, const uint8_t* d, uint32_t n) override {
        if (r == Route::Notify) note("notify", 0, d, n);
        if (r == Route::Osc) note("osc", 0, d, n);
    }
    // Reports success for any route but notes just the Osc one, so a subscription to another route
    // would not show up in a test's expected calls.
    bool subscribe(Route r, uint32_t t) override {
        if (r == Route::Osc) calls.push_back("sub:" + std::to_string(t));
        return true;
    }
    void unsubscribe(Route r, uint32_t t) override {
        if (r == Route::Osc) calls.push_back("unsub:" + std::to_string(t));
    }
    // Callers from token 100 on are on another host; the server listens on 57110.
    bool callerIsLocal(uint32_t t) const override { return t < 100; }
    std::vector<int> listeningPorts() const override { return {57110}; }
};

// A loopback listener standing in for the host "/osc/send" targets.
class Listener {
public:
    Listener() {
        mFd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        // The zeroed address leaves the port at 0, which makes bind pick a free one. getsockname
        // then reads the chosen port back, so tests never compete for a fixed number.
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(mFd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
        socklen_t l = sizeof sa;
        ::getsockname(mFd, reinterpret_cast<sockaddr*>(&sa), &l);
        mPort = ntohs(sa.sin_port);
    }
    ~Listener() { ::close(mFd); }
    int port() const { return mPort; }
    // Gives nullopt when nothing arrives in time or the read fails. An empty datagram would give
    // an empty string instead, so the two can be told apart.
    std::optional<std::string> receive(int waitMs = 2000) {
        pollfd p{mFd, POLLIN, 0};
        if (::poll(&p, 1, waitMs) != 1) return std::nullopt;
        // Larger than any UDP payload over IPv4, so a datagram is not cut and the byte comparisons
        // see all of it.
        char buf[65536];
        const ssize_t n = ::recv(mFd, buf, sizeof buf, 0);
        if (n < 0) return std::nullopt;
        return std::string(buf, size_t(n));
    }

private:
    int mFd = -1;
    int mPort = 0;
};

class OscControlTest : public ::testing::Test {
protected:
    // The layout is bound before anything that may queue output. The sink is filled before its
    // address goes to the egress, and the egress is ready before the control gets it. Transport
    // and sink are declared ahead of the egress and so outlive it.
    void SetUp() override {
        bindFreshLayout();
        g_nrt_egress_drained.store(true);
        sink = [this](const std::string& t) { debug.push_back(t); };
        egress.init(&transport, &sink);
        // As on a server bound beyond loopback (-B): every cue setting is taken.
        control.setSenderPolicy({}, true);
        control.init(&egress);
    }
    void TearDown() override {
        // The control stops first, while the layout and the egress it was given still exist; the
        // layout goes last.
        control.shutdown();
        g_nrt_egress_drained.store(false);
        CorvLayout_Forget();
    }

    // Returns whether the control claimed the packet. The pump in between means that output queued
    // during the call has reached the transport or the debug list when this returns; output of a
    // helper thread may come later.
    bool handle(const std::string& packet, uint32_t token = 7) {
        const DrainCallCtx ctx{token, 0, 0};
        const bool taken = control.handleOscCommand(ctx, u8(packet), len32(packet));
        pump();
        return taken;
    }
    // One gateway pass of the host lane.
    void pump() {
        for (const auto& r : engine_test::drainNrtOut())
            egress.dispatchEgress(r.sourceId, r.route, u8(r.osc), len32(r.osc));
    }
    // Waits for a debug line written by another thread.
    bool waitForDebug(size_t n) {
        // Gives up after about three seconds, 300 rounds of 10 ms. It pumps in each round because
        // a line queued by another thread needs a gateway pass to get here.
        for (int i = 0; i < 300 && debug.size() < n; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            pump();
        }
        return debug.size() >= n;
    }
    // The escaped bytes are the UTF-8 form of a long dash. They are written as escapes so that the
    // expected text does not depend on the encoding of the source file.
    std::string warning(const std::string& host, int port, int len) {
        return "WARNING: /osc/send dropped \xe2\x80\x94 bad host/port/blob (host='" + host +
               "' port=" + std::to_string(port) + " innerLen=" + std::to_string(len) + ")";
    }

    RecordingTransport transport;
    std::vector<std::string> debug;
    DebugSinkFn sink;
    OscEgress egress;
    OscControl control;
};

TEST_F(OscControlTest, OnlyTheOscPrefixIsTaken) {
    // Neither of the first two packets holds a full prefix with something behind it: the lengths 4
    // and 5 cut off the terminating zero, and the second ends right at the slash. The fifth packet
    // is claimed although no such command exists, and that leaves neither a reply nor a log line.
    EXPECT_FALSE(handle(std::string("/osc", 4)));
    EXPECT_FALSE(handle(std::string("/osc/\0", 5)));
    EXPECT_FALSE(handle(Msg("/oscx/notify/subscribe").bytes()));
    EXPECT_FALSE(handle(Msg("/corvantine/status").bytes()));
    EXPECT_TRUE(handle(Msg("/osc/not/a/command").i(1).bytes()));
    EXPECT_TRUE(transport.calls.empty());
    EXPECT_TRUE(debug.empty());
}

TEST_F(OscControlTest, SubscribeAnswersWithTheLastIntArgument) {
    struct Case {
        std::string packet;
        std::optional<int32_t> answer;
    };
    // The answer echoes an int and skips other types: 5 then 9 gives 9, while "id", 5, 2.0 gives
    // 5, because the float behind the 5 does not count. Without an int the subscription is made
    // silently.
    const Case cases[] = {
        {Msg("/osc/notify/subscribe").bytes(), std::nullopt},
        {Msg("/osc/notify/subscribe").i(5).i(9).bytes(), 9},
        {Msg("/osc/notify/subscribe").s("id").i(5).f(2.0f).bytes(), 5},
        // Not a multiple of 4: the subscription stays, there is no answer.
        {Msg("/osc/notify/subscribe").i(5).bytes() + "x", std::nullopt},
    };
    for (const Case& c : cases) {
        transport.calls.clear();
        EXPECT_TRUE(handle(c.packet, 12));
        // Order matters in this comparison: the subscription has to be noted before the reply is
        // sent.
        std::vector<std::string> want = {"sub:12"};
        if (c.answer)
            want.push_back("send:12:" + Msg("/osc/notify/subscribe.reply").i(*c.answer).bytes());
        EXPECT_EQ(transport.calls, want);
    }
    transport.calls.clear();
    EXPECT_TRUE(handle(Msg("/osc/notify/unsubscribe").s("ignored").bytes(), 12));
    EXPECT_EQ(transport.calls, std::vector<std::string>{"unsub:12"});
}

TEST_F(OscControlTest, SendDeliversTheBlobToHostAndPort) {
    Listener target;
    // Eight bytes of padded address, four of type tags and four for the int.
    const std::string inner = Msg("/hello").i(3).bytes();  // 16 bytes
    struct Case {
        const char* what;
        Msg port;
    };
    // A float holds a 16-bit port and this fraction closely enough that cutting the fraction gives
    // the port back: 40000.7 becomes 40000. Rounding would give 40001 and miss the listener.
    const float fport = float(target.port()) + 0.7f;
    // The 64-bit row sets bit 32 above the port, so the packet arrives just if the low 32 bits are
    // used: 4294967296 + 40000 has to end up as 40000. The "localhost" row shows that a name works
    // as well as an address.
    const Case cases[] = {
        {"int port", Msg("/osc/send").s("127.0.0.1").i(target.port()).b(inner)},
        {"float port truncated", Msg("/osc/send").s("127.0.0.1").f(fport).b(inner)},
        {"64-bit port", Msg("/osc/send").s("127.0.0.1").h(int64_t(1) << 32 | target.port()).b(inner)},
        {"name from the hosts file", Msg("/osc/send").s("localhost").i(target.port()).b(inner)},
    };
    for (const Case& c : cases) {
        EXPECT_TRUE(handle(c.port.bytes()));
        const auto got = target.receive();
        ASSERT_TRUE(got) << c.what;
        EXPECT_EQ(*got, inner) << c.what;
    }
    EXPECT_TRUE(debug.empty());
}

TEST_F(OscControlTest, SendWithoutUsableHostPortOrBlobWarns) {
    Listener target;
    // Twelve bytes that are no OSC packet. The rows below still expect the warning about host,
    // port and blob, so that check comes before the one on the blob's content.
    const std::string blob12(12, 'x');
    struct Case {
        std::string packet;
        std::string line;
    };
    // The warning shows what was understood, not what was sent. In the first row the host is
    // missing, yet the int is still taken as the port, giving host '' and port 9000. An empty blob
    // counts as a missing one.
    std::vector<Case> cases = {
        {Msg("/osc/send").i(9000).b(blob12).bytes(), warning("", 9000, 12)},
        // The blob stands where the port belongs, so it is read as the port.
        {Msg("/osc/send").s("127.0.0.1").b(blob12).bytes(), warning("127.0.0.1", 0, 0)},
        {Msg("/osc/send").s("127.0.0.1").i(9000).bytes(), warning("127.0.0.1", 9000, 0)},
        {Msg("/osc/send").s("127.0.0.1").i(9000).b("").bytes(), warning("127.0.0.1", 9000, 0)},
        {Msg("/osc/send").s("127.0.0.1").i(-4).b(blob12).bytes(), warning("127.0.0.1", -4, 12)},
        {Msg("/osc/send").s("").i(9000).b(blob12).bytes(), warning("", 9000, 12)},
        // Client text cannot start a line of its own in the log.
        {Msg("/osc/send").s("a\nWARNING: forged\\").b(blob12).bytes(),
         warning("a\\x0aWARNING: forged\\x5c", 0, 0)},
    };
    // A port beyond 65535 is refused here, before any lookup.
    cases.push_back({Msg("/osc/send").s("127.0.0.1").i(70000).b(Msg("/x").bytes()).bytes(),
                     warning("127.0.0.1", 70000, 8)});
    // One answer serves all the rows; which part was wrong is told in the log line alone.
    const std::string fail =
        Msg("/fail").s("/osc/send").s("it needs a host, a port from 1 to 65535 and an OSC packet as a blob").bytes();
    for (const Case& c : cases) {
        debug.clear();
        transport.calls.clear();
        cv_log_reset_brake();  // some cases log the same line as the one before
        EXPECT_TRUE(handle(c.packet));
        EXPECT_EQ(debug, std::vector<std::string>{c.line});
        EXPECT_EQ(transport.calls, std::vector<std::string>{"send:7:" + fail});
    }
    // A malformed packet is consumed silently.
    debug.clear();
    transport.calls.clear();
    // The extra byte breaks the four-byte alignment, so the packet is dropped before its arguments
    // matter. Host and port are good here, which makes the silent listener below meaningful.
    EXPECT_TRUE(handle(Msg("/osc/send").s("127.0.0.1").i(target.port()).b(blob12).bytes() + "x"));
    EXPECT_TRUE(debug.empty());
    EXPECT_TRUE(transport.calls.empty());
    // Proving that nothing comes costs the full wait, hence a shorter one than the default two
    // seconds.
    EXPECT_FALSE(target.receive(200));
}

TEST_F(OscControlTest, NamesThatNeedTheResolverAreLookedUpOffTheGatewayThread) {
    // A name no resolver knows: the warning and the caller's "/fail" come
    // back from the helper, for a caller here and one on another host.
    const std::string name = "no-such-host.invalid";
    for (const uint32_t token : {7u, 107u}) {
        debug.clear();
        transport.calls.clear();
        cv_log_reset_brake();
        EXPECT_TRUE(handle(Msg("/osc/send").s(name).i(9000).b(Msg("/ab").bytes()).bytes(), token));
        // Asserted, because the next check reads the first element and would run off an empty
        // list.
        ASSERT_TRUE(waitForDebug(1));
        EXPECT_EQ(debug[0], "WARNING: /osc/send dropped \xe2\x80\x94 the host name does not resolve (host='" + name +
                                "' port=9000)");
        // No pump runs between the wait and this check, so the "/fail" has to be out no later than
        // the log line.
        EXPECT_EQ(transport.calls, std::vector<std::string>{
                                       "send:" + std::to_string(token) + ":" +
                                       Msg("/fail").s("/osc/send").s("the host name does not resolve").bytes()});
    }
}

// A caller on another host may not relay to this one, by any address or
// name that leads here, nor to this server's ports; a caller here may.
TEST_F(OscControlTest, ARelayForAnotherHostMayNotComeBackHere) {
    Listener target;
    const std::string inner = Msg("/hello").bytes();
    const std::string reaches = "relays for other hosts may not reach this host: ";
    struct Case {
        uint32_t token;
        std::string host;
        int port;
        std::string why;  // empty: relayed
    };
    // The first two rows use a local token and are relayed; the same two targets are refused for
    // token 107. The reason names the resolved address, so "localhost" is reported as 127.0.0.1.
    // The last row has an address that is not this host's, and is refused for its port alone,
    // which matches the one the transport reports as listening.
    const Case cases[] = {
        {7, "127.0.0.1", target.port(), ""},
        {7, "localhost", target.port(), ""},
        {107, "127.0.0.1", target.port(), reaches + "127.0.0.1 is a loopback address"},
        {107, "localhost", target.port(), reaches + "127.0.0.1 is a loopback address"},
        {107, "::ffff:127.0.0.1", target.port(), reaches + "::ffff:127.0.0.1 is a loopback address"},
        {107, "::127.0.0.1", target.port(),
         reaches + "::127.0.0.1 is an IPv4-compatible address, which a tunnel takes to 127.0.0.1"},
        {107, "10.255.255.254", 57110, "relays for other hosts may not reach this server's ports: 57110 is one"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.token) + " to " + c.host);
        transport.calls.clear();
        debug.clear();
        cv_log_reset_brake();
        EXPECT_TRUE(handle(Msg("/osc/send").s(c.host).i(c.port).b(inner).bytes(), c.token));
        if (c.why.empty()) {
            // The wait also covers "localhost", where the datagram might leave a little after
            // handle returns.
            const auto got = target.receive();
            ASSERT_TRUE(got);
            EXPECT_EQ(*got, inner);
            EXPECT_TRUE(transport.calls.empty());
        } else {
            EXPECT_FALSE(target.receive(50));
            // The last pump ran inside handle. A refusal, the one for "localhost" included,
            // therefore has to be settled during the call and not by a later pass.
            EXPECT_EQ(transport.calls, std::vector<std::string>{"send:" + std::to_string(c.token) + ":" +
                                                                Msg("/fail").s("/osc/send").s(c.why).bytes()});
        }
    }
}

TEST_F(OscControlTest, SendRelaysOnlyWholeOscPacketsAndAnswersFailForAnythingElse) {
    Listener target;
    const std::string msg = Msg("/to/peer").i(1).s("two").f(3.f).bytes();
    // A bundle of two messages. It is reused below as an element of another bundle and, with its
    // last four bytes gone, as one whose element claims more than is there.
    const std::string inner = osc_test::bundle({msg, Msg("/b").bytes()});
    struct Case {
        const char* what;
        std::string blob;
        bool relayed;
    };
    // Alignment alone does not make a blob valid: four zeros behind a message keep the length a
    // multiple of 4 and are still refused. Cutting four bytes removes the float that the type tags
    // still announce. A bundle header without its eight-byte time tag fails, while a header with
    // the tag and no elements passes.
    const Case cases[] = {
        {"message", msg, true},
        {"message without arguments", Msg("/x").bytes(), true},
        {"bundle", inner, true},
        {"nested bundle", osc_test::bundle({inner, msg}), true},
        {"bundle with no element", osc_test::bundle({}), true},
        {"raw bytes", "GET / HTTP/1.0\r\n\r\n", false},
        {"message with bytes after it", msg + "junk", false},
        {"message with a word after it", msg + std::string(4, '\0'), false},
        {"message without type tags", osc_test::str("/x"), false},
        {"address without a slash", osc_test::str("x") + osc_test::str(","), false},
        {"argument cut short", msg.substr(0, msg.size() - 4), false},
        {"bundle element that overruns", inner.substr(0, inner.size() - 4), false},
        {"bundle element that is not OSC", osc_test::bundle({msg, std::string(8, 'z')}), false},
        {"bundle header only", std::string("#bundle\0", 8), false},
    };
    const std::string fail = Msg("/fail").s("/osc/send").s("blob is not an OSC message or bundle").bytes();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        transport.calls.clear();
        debug.clear();
        cv_log_reset_brake();  // lines of equal length would repeat
        EXPECT_TRUE(handle(Msg("/osc/send").s("127.0.0.1").i(target.port()).b(c.blob).bytes(), 9));
        if (c.relayed) {
            const auto got = target.receive();
            ASSERT_TRUE(got);
            // The blob is compared with what was sent, so the relay must not repack or normalise
            // it.
            EXPECT_EQ(*got, c.blob);
            EXPECT_TRUE(transport.calls.empty());
            EXPECT_TRUE(debug.empty());
        } else {
            EXPECT_FALSE(target.receive(50));
            EXPECT_EQ(transport.calls, std::vector<std::string>{"send:9:" + fail});
            // The length logged is that of the blob, not of the whole packet: the "raw bytes" row
            // gives 18.
            EXPECT_EQ(debug, std::vector<std::string>{
                                 "WARNING: /osc/send dropped \xe2\x80\x94 blob is not an OSC message or bundle "
                                 "(host='127.0.0.1' port=" + std::to_string(target.port()) +
                                 " innerLen=" + std::to_string(c.blob.size()) + ")"});
        }
    }
}

TEST_F(OscControlTest, CueSettingsPersistAndReachTheService) {
    // The state before any setting: port 0, which means no server, loopback on and cues off.
    EXPECT_EQ(control.cuePort(), 0);
    EXPECT_TRUE(control.cueLoopback());
    EXPECT_FALSE(control.cuesOn());

    int port = 0;
    {
        Listener probe;  // a loopback port nothing holds once the probe is gone
        port = probe.port();
    }

    struct Step {
        std::string packet;
        int port;
        bool loopback, cuesOn;
    };
    // Each row builds on the state left by the one before, so their order matters. An argument
    // that is absent or of an unusable type keeps the old value: the bare config changes nothing,
    // and "yes" leaves loopback on. Numbers count as on unless zero, so 0.5 turns cues on. A float
    // port is cut, not rounded.
    const Step steps[] = {
        {Msg("/osc/cue-server/config").i(port).tag('T').i(1).bytes(), port, true, true},
        {Msg("/osc/cue-server/config").bytes(), port, true, true},
        {Msg("/osc/cue-server/cues-on").tag('F').bytes(), port, true, false},
        {Msg("/osc/cue-server/cues-on").f(0.5f).bytes(), port, true, true},
        {Msg("/osc/cue-server/loopback").s("yes").bytes(), port, true, true},
        {Msg("/osc/cue-server/loopback").i(0).bytes(), port, false, true},
        {Msg("/osc/cue-server/loopback").tag('T').bytes(), port, true, true},
        {Msg("/osc/cue-server/config").f(float(port) + 0.9f).s("x").bytes(), port, true, true},
    };
    for (const Step& s : steps) {
        EXPECT_TRUE(handle(s.packet));
        EXPECT_EQ(control.cuePort(), s.port);
        EXPECT_EQ(control.cueLoopback(), s.loopback);
        EXPECT_EQ(control.cuesOn(), s.cuesOn);
    }
    // The server runs: a foreign message comes back as a BROADCAST_OSC packet.
    const std::string foreign = Msg("/foreign").i(5).bytes();
    {
        // An ordinary socket plays the foreign sender. It can be closed right after sending, since
        // a datagram to loopback is already queued at the receiver.
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(uint16_t(port));
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::sendto(fd, foreign.data(), foreign.size(), 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
        ::close(fd);
    }
    // The packet crosses the server's socket before it can be queued here, so the test pumps for
    // up to about three seconds and stops at the first call.
    for (int i = 0; i < 300 && transport.calls.empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        pump();
    }
    ASSERT_EQ(transport.calls.size(), 1u);
    EXPECT_EQ(transport.calls[0].rfind("osc:0:", 0), 0u);
    // Six is the length of the "osc:0:" checked just above; the rest is the bare packet.
    const auto wrapped = osc_test::parse(transport.calls[0].substr(6));
    EXPECT_EQ(wrapped.address, "/external-osc-cue");
    // A string, an int and a string come first; the final int is the foreign message's own
    // argument, the 5.
    EXPECT_EQ(wrapped.tags, ",sisi");

    // A single int 0 stops the server and keeps the other two settings.
    EXPECT_TRUE(handle(Msg("/osc/cue-server/config").i(0).bytes()));
    EXPECT_EQ(control.cuePort(), 0);
    EXPECT_TRUE(control.cueLoopback());
    EXPECT_TRUE(control.cuesOn());
}

TEST_F(OscControlTest, OnlyKindZeroFromTheServiceIsBroadcast) {
    const std::string p = Msg("/external-osc-cue").s("127.0.0.1").i(1).s("/x").bytes();
    // Both calls carry the same packet, so it is the number of recorded calls that shows the first
    // one was dropped.
    OscControl::emitCb(&control, 1, u8(p), len32(p));
    OscControl::emitCb(&control, 0, u8(p), len32(p));
    pump();
    EXPECT_EQ(transport.calls, std::vector<std::string>{"osc:0:" + p});
}

TEST(OscControlLifecycle, WithoutAHandleSettingsAreStoredAndNothingIsSent) {
    // No init here, so the control has neither an egress nor a running service.
    OscControl control;
    control.setSenderPolicy({}, true);
    // All three settings differ from their defaults: port 9999 instead of 0, loopback off, cues
    // on. A config that was claimed but not stored would fail the checks.
    const std::string cfg = Msg("/osc/cue-server/config").i(9999).i(0).i(1).bytes();
    const DrainCallCtx ctx{1, 0, 0};
    EXPECT_TRUE(control.handleOscCommand(ctx, u8(cfg), len32(cfg)));
    EXPECT_EQ(control.cuePort(), 9999);
    EXPECT_FALSE(control.cueLoopback());
    EXPECT_TRUE(control.cuesOn());
    EXPECT_EQ(control.handle(), nullptr);
    control.shutdown();
    // A repeated shutdown, here without any init, has to be harmless; the fixture's TearDown also
    // calls it whatever a test did.
    control.shutdown();
}

}  // namespace

}  // namespace osc_control_test
