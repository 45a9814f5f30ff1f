/*
 * Checks the transport that hands packets to a callable in the same process, with no network
 * between. Each test sends or broadcasts short byte strings through a CallbackTransport and
 * compares what the Host's sink collected, or looks at the answers of the subscribe calls.
 * Subscriptions turn out to be bookkeeping here: broadcasts arrive without any, yet each category
 * still reports whether a token was new. The last test covers the OSC methods a transport inherits
 * when it does not override them.
 */
#include "native/transport/InProcessTransport.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "BytesHelpers.h"

namespace {

using bytes_test::u8;

// The transport gets the address of sink, not its contents, so attach() may fill it later. The
// lambda holds this, so a Host must stay where it is once attached.
struct Host {
    std::vector<std::string> got;
    ReplySinkFn sink;
    CallbackTransport transport{&sink};
    void attach() {
        sink = [this](const uint8_t* d, uint32_t n) { got.emplace_back(reinterpret_cast<const char*>(d), n); };
    }
};

TEST(CallbackTransport, SendDeliversAnyTokenButNeverNetworkOnly) {
    Host h;
    h.attach();  // assigned after construction: read at every call
    EXPECT_TRUE(h.transport.send(0, u8("zero"), 4, false));
    EXPECT_TRUE(h.transport.send(42, u8("tok"), 3, false));
    // The last argument marks a packet for the network only, which this transport refuses even for
    // a token it has just served.
    EXPECT_FALSE(h.transport.send(42, u8("net"), 3, true));
    EXPECT_EQ(h.got, (std::vector<std::string>{"zero", "tok"}));
}

TEST(CallbackTransport, WithoutSinkEverythingIsDropped) {
    CallbackTransport none(nullptr);
    EXPECT_FALSE(none.send(1, u8("x"), 1, false));
    none.broadcastNotify(u8("x"), 1);
    Host empty;  // sink present but holds no callable
    EXPECT_FALSE(empty.transport.send(1, u8("x"), 1, false));
    empty.transport.broadcastMidi(u8("x"), 1);
}

TEST(CallbackTransport, BroadcastsReachTheSinkWhetherOrNotAnyoneSubscribed) {
    Host h;
    h.attach();
    h.transport.broadcastNotify(u8("n"), 1);
    h.transport.broadcastMidi(u8("m"), 1);
    h.transport.broadcastGamepad(u8("g"), 1);
    h.transport.broadcastOsc(u8("o"), 1);
    h.transport.broadcastLink(u8("l"), 1);  // Link reaches nobody
    EXPECT_EQ(h.got, (std::vector<std::string>{"n", "m", "g", "o"}));
    EXPECT_FALSE(h.transport.hasNotifySubscribers());
    EXPECT_FALSE(h.transport.subscribeLink(1));
}

TEST(CallbackTransport, SubscriptionsReportNewInsertionsPerCategory) {
    Host h;
    using Sub = bool (CallbackTransport::*)(uint32_t);
    using Unsub = void (CallbackTransport::*)(uint32_t);
    // Member pointers let one loop body run the same checks over four categories.
    struct Case {
        const char* name;
        Sub sub;
        Unsub unsub;
    };
    const Case cases[] = {
        {"notify", &CallbackTransport::subscribeNotify, &CallbackTransport::unsubscribeNotify},
        {"midi", &CallbackTransport::subscribeMidi, &CallbackTransport::unsubscribeMidi},
        {"gamepad", &CallbackTransport::subscribeGamepad, &CallbackTransport::unsubscribeGamepad},
        {"osc", &CallbackTransport::subscribeOsc, &CallbackTransport::unsubscribeOsc},
    };
    // The Host is shared by the cases, so token 7 is still subscribed to the earlier categories
    // when the next one starts. That its first subscribe returns true again shows that each
    // category keeps its own set.
    for (const Case& c : cases) {
        CallbackTransport& t = h.transport;
        EXPECT_TRUE((t.*c.sub)(7)) << c.name;
        EXPECT_FALSE((t.*c.sub)(7)) << c.name;
        EXPECT_TRUE((t.*c.sub)(0)) << c.name;  // any token, 0 included
        (t.*c.unsub)(7);
        (t.*c.unsub)(99);  // absent: ignored
        // True only because the unsubscribe above really removed the token.
        EXPECT_TRUE((t.*c.sub)(7)) << c.name;
    }
}

TEST(CallbackTransport, ClearNotifyEmptiesTokensAndPortsOnly) {
    Host h;
    CallbackTransport& t = h.transport;
    // A port with no token is enough to count as a subscriber.
    t.subscribeNotifyPort(9000);
    EXPECT_TRUE(t.hasNotifySubscribers());
    t.clearNotify();
    EXPECT_FALSE(t.hasNotifySubscribers());
    t.subscribeNotify(3);
    t.subscribeMidi(3);
    t.subscribeGamepad(3);
    t.subscribeOsc(3);
    EXPECT_TRUE(t.hasNotifySubscribers());
    t.clearNotify();
    EXPECT_FALSE(t.hasNotifySubscribers());
    EXPECT_TRUE(t.subscribeNotify(3));  // really gone from notify
    EXPECT_FALSE(t.subscribeMidi(3));   // the others kept theirs
    EXPECT_FALSE(t.subscribeGamepad(3));
    EXPECT_FALSE(t.subscribeOsc(3));
}

// A transport that keeps the interface's default bodies for the OSC category.
struct MinimalTransport : IOscTransport {
    bool send(uint32_t, const uint8_t*, uint32_t, bool) override { return false; }
    void broadcastNotify(const uint8_t*, uint32_t) override {}
    void broadcastLink(const uint8_t*, uint32_t) override {}
    bool hasNotifySubscribers() const override { return false; }
    bool subscribeNotify(uint32_t) override { return false; }
    void subscribeNotifyPort(int) override {}
    void unsubscribeNotify(uint32_t) override {}
    void clearNotify() override {}
    bool subscribeLink(uint32_t) override { return false; }
    void unsubscribeLink(uint32_t) override {}
    void broadcastMidi(const uint8_t*, uint32_t) override {}
    bool subscribeMidi(uint32_t) override { return false; }
    void unsubscribeMidi(uint32_t) override {}
    void broadcastGamepad(const uint8_t*, uint32_t) override {}
    bool subscribeGamepad(uint32_t) override { return false; }
    void unsubscribeGamepad(uint32_t) override {}
};

TEST(IOscTransport, DefaultOscCategoryRefusesAndDrops) {
    MinimalTransport t;
    IOscTransport& base = t;
    EXPECT_FALSE(base.subscribeOsc(5));
    // Neither call returns a value, so the check is that both come back quietly for a token that
    // was never accepted.
    base.broadcastOsc(u8("x"), 1);
    base.unsubscribeOsc(5);
}

}  // namespace
