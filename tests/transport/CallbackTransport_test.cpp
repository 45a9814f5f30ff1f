/*
 * Checks a transport that hands packets to a callback held by the program itself, reached through
 * a pointer to the callable. The tests send and broadcast short texts, then compare what the
 * callback collected, or read the return values. Delivery and subscription are separate matters
 * here: broadcasts on four routes arrive with no subscriber at all, while the subscription sets
 * show only in the results of subscribe and hasNotifySubscribers.
 */
#include "transport/CallbackTransport.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "BytesHelpers.h"

namespace callback_transport_test {

namespace {

using bytes_test::u8;

// The lambda in attach captures this, and the transport is given the address of sink, so a Host
// has to stay where it was built: a copied sink would still fill the first Host's got.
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
    EXPECT_FALSE(h.transport.send(42, u8("net"), 3, true));
    EXPECT_EQ(h.got, (std::vector<std::string>{"zero", "tok"}));
}

TEST(CallbackTransport, WithoutSinkEverythingIsDropped) {
    CallbackTransport none(nullptr);
    EXPECT_FALSE(none.send(1, u8("x"), 1, false));
    // A broadcast returns nothing to check, so this passes by getting through without a crash or
    // an exception.
    none.broadcast(Route::Notify, u8("x"), 1);
    Host empty;  // sink present but holds no callable
    EXPECT_FALSE(empty.transport.send(1, u8("x"), 1, false));
    empty.transport.broadcast(Route::Midi, u8("x"), 1);
}

TEST(CallbackTransport, BroadcastsReachTheSinkWhetherOrNotAnyoneSubscribed) {
    Host h;
    h.attach();
    h.transport.broadcast(Route::Notify, u8("n"), 1);
    h.transport.broadcast(Route::Midi, u8("m"), 1);
    h.transport.broadcast(Route::Gamepad, u8("g"), 1);
    h.transport.broadcast(Route::Osc, u8("o"), 1);
    h.transport.broadcast(Route::Link, u8("l"), 1);  // Link reaches nobody
    h.transport.broadcast(Route::Reply, u8("r"), 1);  // nor does a route without subscribers
    EXPECT_EQ(h.got, (std::vector<std::string>{"n", "m", "g", "o"}));
    EXPECT_FALSE(h.transport.hasNotifySubscribers());
    EXPECT_FALSE(h.transport.subscribe(Route::Link, 1));
    EXPECT_FALSE(h.transport.subscribe(Route::Reply, 1));
    EXPECT_FALSE(h.transport.subscribe(Route::SendToCaller, 1));
}

TEST(CallbackTransport, SubscriptionsReportNewInsertionsPerCategory) {
    Host h;
    // One Host serves all four rounds and each round leaves token 7 subscribed, so if two routes
    // shared a set, the later one's first subscribe would return false.
    for (Route r : {Route::Notify, Route::Midi, Route::Gamepad, Route::Osc}) {
        const uint32_t name = static_cast<uint32_t>(r);
        CallbackTransport& t = h.transport;
        EXPECT_TRUE(t.subscribe(r, 7)) << name;
        EXPECT_FALSE(t.subscribe(r, 7)) << name;
        EXPECT_TRUE(t.subscribe(r, 0)) << name;  // any token, 0 included
        t.unsubscribe(r, 7);
        t.unsubscribe(r, 99);  // absent: ignored
        EXPECT_TRUE(t.subscribe(r, 7)) << name;
    }
}

TEST(CallbackTransport, ClearNotifyEmptiesTokensAndPortsOnly) {
    Host h;
    CallbackTransport& t = h.transport;
    // A port alone, with no token subscribed, already counts as a notify subscriber.
    t.subscribeNotifyPort(9000);
    EXPECT_TRUE(t.hasNotifySubscribers());
    t.clearNotify();
    EXPECT_FALSE(t.hasNotifySubscribers());
    t.subscribe(Route::Notify, 3);
    t.subscribe(Route::Midi, 3);
    t.subscribe(Route::Gamepad, 3);
    t.subscribe(Route::Osc, 3);
    EXPECT_TRUE(t.hasNotifySubscribers());
    t.clearNotify();
    EXPECT_FALSE(t.hasNotifySubscribers());
    // The result of subscribe serves as a probe: true means the token was absent, false that it
    // was still there.
    EXPECT_TRUE(t.subscribe(Route::Notify, 3));  // really gone from notify
    EXPECT_FALSE(t.subscribe(Route::Midi, 3));   // the others kept theirs
    EXPECT_FALSE(t.subscribe(Route::Gamepad, 3));
    EXPECT_FALSE(t.subscribe(Route::Osc, 3));
}

}  // namespace

}  // namespace callback_transport_test
