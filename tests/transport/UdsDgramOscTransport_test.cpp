/*
 * Runs a Unix datagram transport against real client sockets in a temporary folder and checks who
 * gets a token, who can be answered and who receives broadcasts. The ingest callback stores each
 * arriving token under a mutex and wakes the test, so a client must send once before the test can
 * address it by token. Silence is proved by order rather than by waiting: a marker is sent after
 * the broadcast, and reading the marker first means nothing came before it.
 */
#include "transport/UdsDgramOscTransport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "SocketClients.h"
#include "BytesHelpers.h"

using namespace std::chrono_literals;
using e2e::UnixDgramClient;

namespace uds_dgram_osc_transport_test {

namespace {

using bytes_test::u8;

struct UdsDgramTransportTest : ::testing::Test {
    void SetUp() override {
        // A writable array, because mkdtemp replaces the X characters in place.
        char tmpl[] = "/tmp/corv-udt-XXXXXX";
        const char* d = mkdtemp(tmpl);
        dir = d ? d : "/tmp";
        path = dir + "/srv.sock";
        t.setIngest([this](const uint8_t*, uint32_t, uint32_t token) {
            std::lock_guard<std::mutex> l(m);
            tokens.push_back(token);
            cv.notify_all();
            return true;
        });
        t.initialise(path);
        ASSERT_TRUE(t.start());
    }
    void TearDown() override {
        // Stop comes first, while the callback's mutex, condition variable and token list still
        // exist: they are declared after the transport, so they are destroyed before it.
        t.stop();
        clients.clear();
        const std::string cmd = "rm -rf '" + dir + "'";
        // If mkdtemp failed, dir is the shared /tmp, which must not be deleted.
        if (dir != "/tmp" && std::system(cmd.c_str()) != 0) {
        }
    }
    // A client bound at its own path that has sent once; returns its token.
    uint32_t hello(UnixDgramClient& c) {
        // The count is taken before sending and the lock released, since the callback needs the
        // same mutex. If the datagram lands before the wait begins, the predicate already sees the
        // larger count. After three seconds without one the result is 0, which callers treat as no
        // token.
        std::unique_lock<std::mutex> l(m);
        const size_t before = tokens.size();
        l.unlock();
        c.send(path, "hi");
        l.lock();
        cv.wait_for(l, 3s, [&] { return tokens.size() > before; });
        return tokens.size() > before ? tokens.back() : 0;
    }
    // The references stay valid as more clients are added, because the vector moves the pointers
    // and not the clients.
    UnixDgramClient& client(const std::string& name) {
        clients.push_back(std::make_unique<UnixDgramClient>(name.empty() ? "" : dir + "/" + name));
        return *clients.back();
    }

    std::string dir, path;
    UdsDgramOscTransport t;
    std::mutex m;
    std::condition_variable cv;
    std::vector<uint32_t> tokens;
    std::vector<std::unique_ptr<UnixDgramClient>> clients;
};

}  // namespace

TEST_F(UdsDgramTransportTest, EachPathIsOneCallerAnsweredAtItsOwnSocket) {
    UnixDgramClient& a = client("a.sock");
    UnixDgramClient& b = client("b.sock");
    const uint32_t ta = hello(a), tb = hello(b);
    EXPECT_NE(ta, 0u);
    EXPECT_NE(ta, tb);
    EXPECT_EQ(hello(a), ta);
    EXPECT_TRUE(t.send(tb, u8("to b"), 4, false));
    EXPECT_EQ(b.receive(2s), std::optional<std::string>("to b"));
    // Each path's datagrams leave in order, so a marker sent after ends the
    // check that nothing else came.
    EXPECT_TRUE(t.send(ta, u8("mark"), 4, false));
    EXPECT_EQ(a.receive(2s), std::optional<std::string>("mark")) << "a got b's packet";
    EXPECT_FALSE(t.send(0, u8("x"), 1, false));
    EXPECT_FALSE(t.send(999, u8("x"), 1, false));

    // The second subscribe of the same token must be refused, so a duplicate cannot take another
    // place on the route.
    for (Route r : {Route::Notify, Route::Link, Route::Midi, Route::Gamepad, Route::Osc}) {
        EXPECT_TRUE(t.subscribe(r, ta));
        EXPECT_FALSE(t.subscribe(r, ta));
    }
    EXPECT_FALSE(t.subscribe(Route::Reply, tb));  // no subscribers on the answer routes
    // With a port given here, hasNotifySubscribers must still turn false once the token is
    // unsubscribed below, so the port does not count as a subscriber.
    t.subscribeNotifyPort(9000);
    t.broadcast(Route::Gamepad, u8("pad"), 3);
    EXPECT_EQ(a.receive(2s), std::optional<std::string>("pad"));
    EXPECT_TRUE(t.send(tb, u8("mark"), 4, false));
    EXPECT_EQ(b.receive(2s), std::optional<std::string>("mark")) << "an unsubscribed path got the broadcast";
    EXPECT_TRUE(t.hasNotifySubscribers());
    t.unsubscribe(Route::Notify, ta);
    EXPECT_FALSE(t.hasNotifySubscribers());
}

TEST_F(UdsDgramTransportTest, APathlessSenderIsHeardButCannotBeAnsweredOrSubscribed) {
    UnixDgramClient& anon = client("");
    const uint32_t token = hello(anon);
    EXPECT_NE(token, 0u);
    EXPECT_FALSE(t.send(token, u8("x"), 1, false));
    EXPECT_FALSE(t.subscribe(Route::Notify, token));
    EXPECT_FALSE(t.subscribe(Route::Osc, token));
    EXPECT_FALSE(t.hasNotifySubscribers());
}

// With room for 32 subscribers, the client at index 0 loses its place when index 32 joins, and
// indices 1 to 32 still get the broadcast.
TEST_F(UdsDgramTransportTest, TheThirtyThirdSubscriberPushesOutTheFirst) {
    std::vector<UnixDgramClient*> cs;
    uint32_t first = 0;
    for (int i = 0; i < 33; ++i) {
        UnixDgramClient& c = client("c" + std::to_string(i));
        const uint32_t token = hello(c);
        if (i == 0) first = token;
        ASSERT_TRUE(t.subscribe(Route::Midi, token));
        cs.push_back(&c);
    }
    t.broadcast(Route::Midi, u8("m"), 1);
    EXPECT_TRUE(t.send(first, u8("mark"), 4, false));
    EXPECT_EQ(cs[0]->receive(2s), std::optional<std::string>("mark")) << "the pushed-out subscriber got it";
    for (int i = 1; i < 33; ++i) EXPECT_EQ(cs[i]->receive(2s), std::optional<std::string>("m")) << i;
}

// Needs no fixture: bind fails because the parent folder does not exist, and start must return
// false after writing both lines.
TEST(UdsDgramTransport, APathThatCannotBeBoundIsReported) {
    UdsDgramOscTransport t;
    t.initialise("/nonexistent-folder/d.sock");
    testing::internal::CaptureStderr();
    EXPECT_FALSE(t.start());
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[osc] UDS dgram bind /nonexistent-folder/d.sock failed: No such file or directory (os "
              "error 2)\n[osc] failed to bind UDS dgram socket /nonexistent-folder/d.sock\n");
}

}  // namespace uds_dgram_osc_transport_test
