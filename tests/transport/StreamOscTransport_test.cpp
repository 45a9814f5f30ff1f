/*
 * Runs a StreamOscTransport against real loopback TCP clients and checks who gets which packet,
 * who counts as a subscriber and what a closing connection leaves behind. The transport names each
 * connection by a token, which a test learns only through the ingest callback, so a client has to
 * send a packet before the test can answer or subscribe it. The callbacks write to recorders that
 * the test reads under a mutex. Closes are noticed some time after the client's call, so the tests
 * wait for a visible effect, the loss of the notify subscription, before they check anything else.
 */
#include "transport/StreamOscTransport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "BytesHelpers.h"
#include "Eventually.h"
#include "OscTestCodec.h"
#include "SocketClients.h"

using namespace std::chrono_literals;
using e2e::StreamClient;

namespace stream_osc_transport_test {

namespace {

using bytes_test::u8;

// Keeps the tokens in order of arrival and ignores the packets themselves. The callback holds a
// pointer to this object, so it must outlive the transport, which is why the test declares it
// first.
struct Tokens {
    std::mutex m;
    std::condition_variable cv;
    std::vector<uint32_t> got;
    IngestFn fn() {
        return [this](const uint8_t*, uint32_t, uint32_t token) {
            std::lock_guard<std::mutex> l(m);
            got.push_back(token);
            cv.notify_all();
            return true;
        };
    }
    // Counts from 1, so waitNth(2) gives got[1]. After 3 seconds without enough packets it gives
    // 0, which the test can tell from a connection because it expects every real token to be
    // nonzero.
    uint32_t waitNth(size_t n) {
        std::unique_lock<std::mutex> l(m);
        cv.wait_for(l, 3s, [&] { return got.size() >= n; });
        return got.size() >= n ? got[n - 1] : 0;
    }
};

}  // namespace

// A failed start must say why on stderr, leave the bound port at 0 and make send refuse.
TEST(StreamTransport, EndpointsThatCannotBeServedAreReported) {
    struct Case {
        std::function<void(StreamOscTransport&)> setUp;
        std::string line;
    } cases[] = {
        {[](StreamOscTransport&) {}, "[osc] stream transport started without an endpoint\n"},
        {[](StreamOscTransport& t) { t.initialisePipe("corvpipe"); },
         "[osc] failed to create named pipe corvpipe\n"},
        {[](StreamOscTransport& t) { t.initialiseUds("/nonexistent-folder/s.sock"); },
         "[osc] UDS stream bind /nonexistent-folder/s.sock failed: No such file or directory (os "
         "error 2)\n[osc] failed to bind UDS stream socket /nonexistent-folder/s.sock\n"},
    };
    for (const Case& c : cases) {
        StreamOscTransport t;
        c.setUp(t);
        // Capturing begins after setUp, so the expected text is what start() alone prints.
        testing::internal::CaptureStderr();
        EXPECT_FALSE(t.start());
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.line);
        EXPECT_EQ(t.boundPort(), 0);
        EXPECT_FALSE(t.send(1, u8("x"), 1, false));
    }
}

TEST(StreamTransport, ConnectionsAreCallersAndLeaveEverySubscriptionWhenTheyClose) {
    Tokens tokens;
    StreamOscTransport t;
    t.setIngest(tokens.fn());
    // Port 0 lets the system pick a free port, and boundPort() then tells the clients where to
    // connect.
    t.initialiseTcp(0, "127.0.0.1");
    ASSERT_TRUE(t.start());
    ASSERT_GT(t.boundPort(), 0);
    StreamClient a, b;
    ASSERT_TRUE(a.connectTcp(t.boundPort()));
    ASSERT_TRUE(a.send("first"));
    // The second client connects only after the first one's packet has arrived, so the first token
    // is surely a's and the second b's.
    const uint32_t ta = tokens.waitNth(1);
    ASSERT_TRUE(b.connectTcp(t.boundPort()));
    ASSERT_TRUE(b.send("second"));
    const uint32_t tb = tokens.waitNth(2);
    EXPECT_NE(ta, 0u);
    EXPECT_NE(tb, 0u);
    EXPECT_NE(ta, tb);

    // Replies go to their own connection only.
    EXPECT_TRUE(t.send(tb, u8("for b"), 5, true));
    EXPECT_EQ(b.receive(2s), std::optional<std::string>("for b"));
    // Each connection's packets leave in order, so a marker sent after ends
    // the check that nothing else came.
    EXPECT_TRUE(t.send(ta, u8("mark"), 4, false));
    EXPECT_EQ(a.receive(2s), std::optional<std::string>("mark")) << "a got b's reply";
    EXPECT_FALSE(t.send(0, u8("x"), 1, false));

    EXPECT_FALSE(t.hasNotifySubscribers());
    // Subscribing by port number adds no subscriber to a stream transport, where subscribers are
    // connections.
    t.subscribeNotifyPort(9000);
    EXPECT_FALSE(t.hasNotifySubscribers());
    const Route categories[] = {Route::Notify, Route::Link, Route::Midi, Route::Gamepad, Route::Osc};
    for (Route r : categories) {
        EXPECT_TRUE(t.subscribe(r, ta));
        // subscribe answers true only when the token is new to the route, which the checks further
        // down use to find out whether a token was still in it. Token 0 is refused on every
        // category.
        EXPECT_FALSE(t.subscribe(r, ta));
        EXPECT_FALSE(t.subscribe(r, 0));
        t.broadcast(r, u8("cast"), 4);
        EXPECT_EQ(a.receive(2s), std::optional<std::string>("cast"));
    }
    EXPECT_FALSE(t.subscribe(Route::Reply, tb));  // no subscribers on the answer routes
    // If this broadcast reached either client, it would be read ahead of the marker that follows
    // it.
    t.broadcast(Route::Reply, u8("reply"), 5);
    EXPECT_TRUE(t.send(ta, u8("mark"), 4, false));
    EXPECT_TRUE(t.send(tb, u8("mark"), 4, false));
    EXPECT_EQ(a.receive(2s), std::optional<std::string>("mark")) << "a reply broadcast";
    EXPECT_EQ(b.receive(2s), std::optional<std::string>("mark")) << "a reply broadcast";
    EXPECT_TRUE(t.hasNotifySubscribers());
    t.unsubscribe(Route::Midi, ta);
    EXPECT_TRUE(t.subscribe(Route::Midi, ta));

    a.close();
    // Waits at most 100 times 20 ms, so 2 seconds, for the transport to notice the close.
    for (int i = 0; i < 100 && t.hasNotifySubscribers(); ++i) std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(t.hasNotifySubscribers());
    // Purged from all five: subscribing again is new everywhere.
    for (Route r : categories) EXPECT_TRUE(t.subscribe(r, ta));
    // The routes took the closed connection's token again just above, but sending to it still
    // fails. The clearNotify that follows removes that leftover from Notify.
    EXPECT_FALSE(t.send(ta, u8("gone"), 4, false));
    t.clearNotify();
    EXPECT_FALSE(t.hasNotifySubscribers());
    EXPECT_TRUE(t.subscribe(Route::Link, tb) && t.subscribe(Route::Notify, tb));
    // Only the Notify route is emptied, so b must still get the Link broadcast.
    t.clearNotify();
    t.broadcast(Route::Link, u8("link"), 4);
    EXPECT_EQ(b.receive(2s), std::optional<std::string>("link"));
    t.stop();
}

namespace {

// What the engine was handed, and by which connection.
struct Ingested {
    std::mutex m;
    std::vector<std::pair<uint32_t, std::string>> got;
    IngestFn fn() {
        return [this](const uint8_t* data, uint32_t size, uint32_t token) {
            std::lock_guard<std::mutex> l(m);
            got.emplace_back(token, std::string(reinterpret_cast<const char*>(data), size));
            return true;
        };
    }
    // Matches the whole packet, and keeps repeats, so a connection released twice shows up as two
    // entries.
    std::vector<uint32_t> releases() {
        const std::string release = osc_test::Msg("/notify").i(0).bytes();
        std::lock_guard<std::mutex> l(m);
        std::vector<uint32_t> tokens;
        for (const auto& [token, packet] : got)
            if (packet == release) tokens.push_back(token);
        return tokens;
    }
    // Polls for up to 3 seconds and takes the lock afresh on each try, so the callback can add
    // packets in between. The result is 0 if the packet never came.
    uint32_t tokenOf(const std::string& packet) {
        uint32_t token = 0;
        e2e::eventually(
            [&] {
                std::lock_guard<std::mutex> l(m);
                for (const auto& [t, p] : got)
                    if (p == packet) token = t;
                return token != 0;
            },
            3000ms, 1ms);
        return token;
    }
};

// Both confirmations are a "/done" naming "/notify". The one for a registration carries two ints
// after the name, the one for its end carries none.
const std::string kRegistered = osc_test::Msg("/done").s("/notify").i(3).i(64).bytes();
const std::string kUnregistered = osc_test::Msg("/done").s("/notify").bytes();

}  // namespace

// The engine's confirmations tell the transport which connections hold a
// "/notify" registration; one that closes holding it is unregistered on
// its behalf ("/notify 0" under its token, so the slot comes free), and
// only that one, however the confirmation and the close cross.
TEST(StreamTransport, AConnectionThatClosesRegisteredIsUnregisteredOnItsBehalf) {
    struct Case {
        const char* what;
        std::vector<std::string> before;  // sent to the connection before it closes
        std::vector<std::string> after;   // confirmations that reach it closed
        bool released;
    };
    // In the last two cases the confirmation arrives after the close. A late registration must
    // still lead to a release, while a late end comes when the close has already found the
    // connection registered, so there is one release and no second.
    const Case cases[] = {
        {"registered", {kRegistered}, {}, true},
        {"registered, then unregistered", {kRegistered, kUnregistered}, {}, false},
        {"never registered", {}, {}, false},
        {"registered again after an end", {kRegistered, kUnregistered, kRegistered}, {}, true},
        {"its registration confirmed once it had closed", {}, {kRegistered}, true},
        {"its end confirmed once it had closed", {kRegistered}, {kUnregistered}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Ingested ingested;
        StreamOscTransport t;
        t.setIngest(ingested.fn());
        t.initialiseTcp(0, "127.0.0.1");
        ASSERT_TRUE(t.start());
        StreamClient closing, staying;
        ASSERT_TRUE(closing.connectTcp(t.boundPort()));
        ASSERT_TRUE(staying.connectTcp(t.boundPort()));
        // Each client sends its own name, so the tokens are matched by content and the order of
        // arrival does not matter.
        ASSERT_TRUE(closing.send("closing"));
        ASSERT_TRUE(staying.send("staying"));
        const uint32_t gone = ingested.tokenOf("closing"), kept = ingested.tokenOf("staying");
        ASSERT_NE(gone, 0u);
        ASSERT_NE(kept, 0u);
        // The other connection is registered throughout and stays so.
        EXPECT_TRUE(t.send(kept, u8(kRegistered), uint32_t(kRegistered.size()), false));
        for (const std::string& s : c.before) EXPECT_TRUE(t.send(gone, u8(s), uint32_t(s.size()), false));
        // Its close is seen once it leaves the routes it subscribed to.
        ASSERT_TRUE(t.subscribe(Route::Notify, gone));
        closing.close();
        // The staying connection never subscribes to Notify, so the route can only become empty
        // when the closing one leaves it.
        ASSERT_TRUE(e2e::eventually([&] { return !t.hasNotifySubscribers(); }, 3000ms, 1ms));
        // send reports false because the connection has gone, yet the transport must still take
        // note of the confirmation it was given.
        for (const std::string& s : c.after) EXPECT_FALSE(t.send(gone, u8(s), uint32_t(s.size()), false));
        // The close leaves the routes before it hands the engine its "/notify 0",
        // so the release is waited for; the stop below waits for every close.
        if (c.released) e2e::eventually([&] { return !ingested.releases().empty(); }, 3000ms, 1ms);
        EXPECT_EQ(ingested.releases(), c.released ? std::vector<uint32_t>{gone} : std::vector<uint32_t>{});
        t.stop();
        // Stopping ends the staying connection while it is registered, and that must add no
        // release. A late second release for the closed one would show here too.
        EXPECT_EQ(ingested.releases(), c.released ? std::vector<uint32_t>{gone} : std::vector<uint32_t>{})
            << "the connection that stayed was released too";
    }
}

}  // namespace stream_osc_transport_test
