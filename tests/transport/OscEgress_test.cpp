/*
 * Tests the router that stands between packet producers and a transport. Calls such as reply,
 * broadcast and debug queue a packet with its token and route on a lane in process memory;
 * dispatchEgress later turns such a record into a transport call, or hands debug text to a sink.
 * The fixture's drain lets a test inspect the queued records or dispatch them itself, and a
 * recording transport keeps the resulting calls as text. A layout has to be bound before anything
 * is queued, which the fixture does ahead of each test.
 */
#include "transport/OscEgress.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "layout/CorvLayout.h"
#include "transport/CallbackTransport.h"
#include "OscTestCodec.h"
#include "lanes/CoreRings.h"
#include "FreshLayout.h"
#include "BytesHelpers.h"

namespace osc_egress_test {

namespace {

using bytes_test::u8;
using bytes_test::len32;

// Reply and SendToCaller are not broadcast families and fall to the default, so a broadcast on one
// of them would be recorded under "?".
const char* familyName(Route r) {
    switch (r) {
        case Route::Notify: return "notify";
        case Route::Link: return "link";
        case Route::Midi: return "midi";
        case Route::Gamepad: return "gamepad";
        case Route::Osc: return "osc";
        default: return "?";
    }
}

// Records every transport call as "op:token:bytes".
struct RecordingEgressTransport : IOscTransport {
    std::vector<std::string> calls;
    // Set by hand in a test; subscribing through this transport does not change it.
    bool notifySubscribers = false;
    // Subscription calls are kept apart from packets, in call order, as "notify1", "-notify1" or
    // "port9000".
    std::vector<std::string> subs;

    // The bytes are taken by length, so the NUL padding inside an OSC packet stays part of the
    // recorded text.
    void note(const std::string& op, uint32_t token, const uint8_t* d, uint32_t n) {
        calls.push_back(op + ":" + std::to_string(token) + ":" +
                        std::string(reinterpret_cast<const char*>(d), n));
    }
    bool send(uint32_t t, const uint8_t* d, uint32_t n, bool networkOnly) override {
        note(networkOnly ? "sendNet" : "send", t, d, n);
        return true;
    }
    // A broadcast carries no token, so 0 is recorded in its place.
    void broadcast(Route r, const uint8_t* d, uint32_t n) override { note(familyName(r), 0, d, n); }
    bool hasNotifySubscribers() const override { return notifySubscribers; }
    bool subscribe(Route r, uint32_t t) override { return sub(familyName(r), t); }
    void unsubscribe(Route r, uint32_t t) override { sub(std::string("-") + familyName(r), t); }
    void subscribeNotifyPort(int p) override { subs.push_back("port" + std::to_string(p)); }
    void clearNotify() override { subs.push_back("clear"); }
    bool sub(const std::string& what, uint32_t t) {
        subs.push_back(what + std::to_string(t));
        return true;
    }
};

// Builds the expected packet with the test codec rather than with the router, so that the two
// encodings check each other.
std::string debugPacket(const std::string& text) {
    return osc_test::Msg("/corvantine/debug").s(text).bytes();
}

// The process-memory layout with its lanes, plus a router bound to a
// recording transport and a debug sink.
class OscEgressTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Comes first because the producers write into the lanes of this layout; TearDown forgets
        // it again.
        bindFreshLayout();
        sink = [this](const std::string& t) { debugTexts.push_back(t); };
        egress.init(&transport, &sink);
    }
    void TearDown() override { CorvLayout_Forget(); }

    struct Record {
        uint32_t token, route;
        std::string osc;
    };

    // What the producers queued, in order.
    std::vector<Record> queued() {
        std::vector<Record> out;
        // The lambda captures nothing, so the result vector travels through ctx. Draining also
        // empties the lane: a second call returns only what was queued since the first.
        cv_egress_nrt_drain(
            [](void* ctx, uint32_t src, uint32_t route, const uint8_t* osc, uint32_t len, int32_t) {
                static_cast<std::vector<Record>*>(ctx)->push_back(
                    {src, route, std::string(reinterpret_cast<const char*>(osc), len)});
            },
            &out, 0);
        return out;
    }
    // One gateway pass of the host lane.
    void pump() {
        // The lane is drained completely before the first dispatch, so a packet queued during a
        // dispatch would wait for the next pump.
        for (const Record& r : queued()) egress.dispatchEgress(r.token, r.route, u8(r.osc), len32(r.osc));
    }

    RecordingEgressTransport transport;
    std::vector<std::string> debugTexts;
    DebugSinkFn sink;
    // Declared last and so destroyed first, while the transport and the sink it was given pointers
    // to still exist.
    OscEgress egress;
};

uint32_t word(Route r) { return static_cast<uint32_t>(r); }

TEST_F(OscEgressTest, RoutesSelectTheTransportOperation) {
    const std::string p = osc_test::Msg("/x").i(1).bytes();
    struct Case {
        uint32_t route;
        std::string call;
    };
    // A route no producer writes (past the last, or anything) goes to the
    // notify subscribers rather than nowhere.
    const Case cases[] = {
        {word(Route::Reply), "send:9:"},     {word(Route::SendToCaller), "sendNet:9:"},
        {word(Route::Notify), "notify:0:"},  {word(Route::Link), "link:0:"},
        {word(Route::Midi), "midi:0:"},      {word(Route::Gamepad), "gamepad:0:"},
        {word(Route::Osc), "osc:0:"},        {word(kLastBroadcast) + 1, "notify:0:"},
        {word(kLastBroadcast) + 3, "notify:0:"}, {0xFFFFFFFF, "notify:0:"},
    };
    // Each case holds only the start of the call, and the packet's bytes are appended for the
    // comparison. Token 9 is passed on every route, but the broadcasts record 0. Comparing the
    // whole list also catches a packet delivered twice.
    for (const Case& c : cases) {
        transport.calls.clear();
        egress.dispatchEgress(9, c.route, u8(p), len32(p));
        EXPECT_EQ(transport.calls, std::vector<std::string>{c.call + p}) << c.route;
    }
}

TEST_F(OscEgressTest, ProducersQueueRouteTokenAndBytesInOrder) {
    const std::string p = osc_test::Msg("/p").bytes();
    egress.reply(5, u8(p), len32(p));
    egress.sendToCaller(6, u8(p), len32(p));
    for (Route r : {Route::Notify, Route::Link, Route::Midi, Route::Gamepad, Route::Osc})
        egress.broadcast(r, u8(p), len32(p));
    egress.reply(5, u8(p), 0);  // refused by the lane, silently
    const auto got = queued();
    // One reply, one sendToCaller and five broadcasts make seven; the empty reply added no record.
    ASSERT_EQ(got.size(), 7u);
    const Route routes[] = {Route::Reply, Route::SendToCaller, Route::Notify, Route::Link,
                            Route::Midi,  Route::Gamepad,      Route::Osc};
    const uint32_t tokens[] = {5, 6, 0, 0, 0, 0, 0};
    for (size_t i = 0; i < 7; ++i) {
        EXPECT_EQ(got[i].route, word(routes[i]));
        EXPECT_EQ(got[i].token, tokens[i]);
        EXPECT_EQ(got[i].osc, p);
    }
}

TEST_F(OscEgressTest, DebugMessageLayoutAndTruncation) {
    // textLen is what the caller passes, wireLen the size of the whole packet, and seen how much
    // of the text survives.
    struct Case {
        size_t textLen;
        size_t wireLen;
        size_t seen;
    };
    // The address has 17 characters and pads to 20, the tags ",s" pad to 4, so the text starts at
    // byte 24. It takes its length plus a NUL, rounded up to 4: 3 characters need 4 bytes, giving
    // 28, while 4 characters need 8, giving 32. At 960 characters it is 964 bytes and 988 in all;
    // a text of 2000 is cut to the same size.
    for (const Case& c : {Case{0, 28, 0}, Case{3, 28, 3}, Case{4, 32, 4}, Case{960, 988, 960},
                          Case{2000, 988, 960}}) {
        std::string text(c.textLen, 'a');
        // A running alphabet instead of one repeated letter, so that a shifted text would not
        // compare equal.
        for (size_t i = 0; i < text.size(); ++i) text[i] = char('a' + i % 26);
        egress.debug(text.data(), static_cast<uint32_t>(text.size()));
        auto got = queued();
        ASSERT_EQ(got.size(), 1u) << c.textLen;
        EXPECT_EQ(got[0].route, static_cast<uint32_t>(Route::Notify));
        EXPECT_EQ(got[0].token, 0u);
        ASSERT_EQ(got[0].osc.size(), c.wireLen) << c.textLen;
        EXPECT_EQ(got[0].osc, debugPacket(text.substr(0, c.seen))) << c.textLen;

        debugTexts.clear();
        // The packet just queued is sent back through the router, which has to recover the text
        // without its NUL and padding.
        egress.dispatchEgress(0, got[0].route, u8(got[0].osc), len32(got[0].osc));
        ASSERT_EQ(debugTexts.size(), 1u);
        EXPECT_EQ(debugTexts[0], text.substr(0, c.seen));
    }
    // A NUL ends the line: what follows it never reaches the message, which
    // was sized and filled past the NUL once.
    egress.debug("ab\0cd", 5);
    const auto got = queued();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].osc, debugPacket("ab"));
    EXPECT_TRUE(osc_test::parse(got[0].osc).ok);
    EXPECT_TRUE(transport.calls.empty());
}

TEST_F(OscEgressTest, OnlyTheExactDebugAddressIsDiverted) {
    // On any route, debug text goes to the sink, never the transport.
    const std::string dbg = debugPacket("hello");
    // The route and token would make this a send to 3, yet the address alone decides.
    egress.dispatchEgress(3, static_cast<uint32_t>(Route::Reply), u8(dbg), len32(dbg));
    EXPECT_EQ(debugTexts, std::vector<std::string>{"hello"});

    // A longer address that merely starts the same way is an ordinary packet.
    const std::string longer = osc_test::Msg("/corvantine/debugger").s("x").bytes();
    // The first 17 characters match the debug address; the next byte is 'g' where the debug
    // address has its NUL.
    egress.dispatchEgress(3, static_cast<uint32_t>(Route::Reply), u8(longer), len32(longer));
    // Shorter than the debug header: ordinary too.
    const std::string shortDbg("/corvantine/debug\0\0\0", 20);
    // These 20 bytes are the complete padded address, but the tags that would fill the header up
    // to 24 are absent.
    egress.dispatchEgress(3, static_cast<uint32_t>(Route::Reply), u8(shortDbg), len32(shortDbg));
    EXPECT_EQ(transport.calls, (std::vector<std::string>{"send:3:" + longer, "send:3:" + shortDbg}));

    // Text with no NUL runs to the end of the packet.
    std::string unterminated = dbg.substr(0, 24) + "abcd";
    // The first 24 bytes are the address and tags, so "abcd" is the whole text and nothing follows
    // it.
    egress.dispatchEgress(0, static_cast<uint32_t>(Route::Notify), u8(unterminated), len32(unterminated));
    EXPECT_EQ(debugTexts.back(), "abcd");
}

TEST_F(OscEgressTest, InterceptorAndMissingSinksEndDeliverySilently) {
    const std::string freed = osc_test::Msg("/corvantine/buffer/freed").i(2).bytes();
    const std::string other = osc_test::Msg("/other").bytes();
    // Returning true consumes the packet, so it never reaches the transport; false lets it go on
    // as usual.
    egress.setInterceptor([&](const uint8_t* d, uint32_t n) {
        return std::string(reinterpret_cast<const char*>(d), n) == freed;
    });
    egress.dispatchEgress(1, static_cast<uint32_t>(Route::Reply), u8(freed), len32(freed));
    egress.dispatchEgress(1, static_cast<uint32_t>(Route::Reply), u8(other), len32(other));
    EXPECT_EQ(transport.calls, std::vector<std::string>{"send:1:" + other});

    // A sink pointer that holds no callable drops debug text.
    DebugSinkFn empty;
    egress.init(&transport, &empty);
    const std::string dbg = debugPacket("x");
    egress.dispatchEgress(0, static_cast<uint32_t>(Route::Notify), u8(dbg), len32(dbg));
    // Still the one call from before: with no callable to take it, debug text does not fall back
    // to the transport.
    EXPECT_EQ(transport.calls.size(), 1u);

    // A router that never had init called ignores packets, and its subscribe calls answer false.
    OscEgress unbound;
    unbound.dispatchEgress(1, static_cast<uint32_t>(Route::Reply), u8(other), len32(other));
    unbound.dispatchEgress(0, static_cast<uint32_t>(Route::Notify), u8(dbg), len32(dbg));
    EXPECT_FALSE(unbound.subscribe(Route::Notify, 1));
    EXPECT_FALSE(unbound.subscribe(Route::Midi, 1));
    EXPECT_FALSE(unbound.hasNotifySubscribers());
    unbound.clearNotify();
    EXPECT_EQ(transport.calls.size(), 1u);
}

TEST_F(OscEgressTest, EngineNoticesNeedNotifySubscribersButTheDirectAnswerDoesNot) {
    egress.sendStateChange("running", "boot");
    egress.sendSetup(48000, 64, 1);
    egress.sendStateChangeTo(12, "running", "snapshot");
    auto got = queued();
    // Three notices were requested with no notify subscriber, and only the one addressed to token
    // 12 was queued.
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].route, static_cast<uint32_t>(Route::Reply));
    EXPECT_EQ(got[0].token, 12u);
    auto m = osc_test::parse(got[0].osc);
    ASSERT_TRUE(m.ok);
    EXPECT_EQ(m.address, "/corvantine/statechange");
    EXPECT_EQ(m.tags, ",ss");
    EXPECT_EQ(m.s(0), "running");
    EXPECT_EQ(m.s(1), "snapshot");

    // From here on the same two notices are queued, on the Notify route with token 0.
    transport.notifySubscribers = true;
    egress.sendStateChange("restarting", "device switch");
    egress.sendSetup(44100, 128, 0xFFFFFFFFu);
    got = queued();
    ASSERT_EQ(got.size(), 2u);
    for (const auto& r : got) {
        EXPECT_EQ(r.route, static_cast<uint32_t>(Route::Notify));
        EXPECT_EQ(r.token, 0u);
    }
    m = osc_test::parse(got[0].osc);
    ASSERT_TRUE(m.ok);
    EXPECT_EQ(m.s(0), "restarting");
    EXPECT_EQ(m.s(1), "device switch");
    m = osc_test::parse(got[1].osc);
    ASSERT_TRUE(m.ok);
    EXPECT_EQ(m.address, "/corvantine/setup");
    EXPECT_EQ(m.tags, ",iii");
    EXPECT_EQ(m.i(0), 44100);
    EXPECT_EQ(m.i(1), 128);
    EXPECT_EQ(m.i(2), -1);  // the generation's 32 bits
}

TEST_F(OscEgressTest, OversizedStateChangeIsDroppedWithoutThrowing) {
    // Without a subscriber the first call would be skipped for that reason, and its size would not
    // be tested.
    transport.notifySubscribers = true;
    // 600 characters are more than the notice can hold, whether they come as the second text or as
    // the first.
    const std::string big(600, 'r');
    EXPECT_NO_THROW(egress.sendStateChange("running", big.c_str()));
    EXPECT_NO_THROW(egress.sendStateChangeTo(4, big.c_str(), "x"));
    EXPECT_NO_THROW(egress.sendStateChange(nullptr, nullptr));  // taken as empty texts
    const auto got = queued();
    // The one record comes from the call with null texts; both oversized notices were dropped
    // whole rather than cut.
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(osc_test::parse(got[0].osc).tags, ",ss");
}

TEST_F(OscEgressTest, FacadeForwardsToTheBoundTransport) {
    EXPECT_TRUE(egress.subscribe(Route::Notify, 1));
    egress.unsubscribe(Route::Notify, 1);
    egress.clearNotify();
    egress.subscribeNotifyPort(9000);
    EXPECT_TRUE(egress.subscribe(Route::Link, 2));
    egress.unsubscribe(Route::Link, 2);
    EXPECT_TRUE(egress.subscribe(Route::Midi, 3));
    egress.unsubscribe(Route::Midi, 3);
    EXPECT_TRUE(egress.subscribe(Route::Gamepad, 4));
    egress.unsubscribe(Route::Gamepad, 4);
    EXPECT_TRUE(egress.subscribe(Route::Osc, 5));
    egress.unsubscribe(Route::Osc, 5);
    // The list is compared in call order, so a call that was lost, doubled or sent to another
    // route would show.
    EXPECT_EQ(transport.subs,
              (std::vector<std::string>{"notify1", "-notify1", "clear", "port9000", "link2", "-link2",
                                        "midi3", "-midi3", "gamepad4", "-gamepad4", "osc5", "-osc5"}));
}

TEST_F(OscEgressTest, InProcessHostSeesRepliesToTokenZeroButNeverSendToCaller) {
    std::vector<std::string> host;
    ReplySinkFn onReply = [&](const uint8_t* d, uint32_t n) {
        host.emplace_back(reinterpret_cast<const char*>(d), n);
    };
    CallbackTransport inProcess(&onReply);
    // A second init rebinds the router to the callback transport, so the recording one sees
    // nothing in this test.
    egress.init(&inProcess, &sink);
    const std::string a = osc_test::Msg("/done").s("a").bytes();
    const std::string b = osc_test::Msg("/link/tempo").f(120).bytes();
    const std::string c = osc_test::Msg("/link/beat").bytes();
    egress.reply(0, u8(a), len32(a));
    egress.sendToCaller(3, u8(b), len32(b));
    egress.broadcast(Route::Link, u8(c), len32(c));
    egress.broadcast(Route::Notify, u8(c), len32(c));
    pump();
    // Of four packets two arrive: the reply to token 0, and c once. The packet for token 3 is
    // marked network only, which this transport refuses, and the Link broadcast reaches nobody, so
    // the c seen here is the Notify one.
    EXPECT_EQ(host, (std::vector<std::string>{a, c}));
    // No subscribers there, so the state notice is not even built.
    egress.sendStateChange("running", "boot");
    // The broadcast above reached the host without a subscription, but the notice asks
    // hasNotifySubscribers first, and that is false here.
    EXPECT_TRUE(queued().empty());
}

}  // namespace

}  // namespace osc_egress_test
