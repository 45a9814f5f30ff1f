/*
 * Exercises the UDP command transport over real loopback sockets, and the queue that holds its
 * packets until an engine is there to take them. A datagram from a Client reaches the transport's
 * receiving thread, which hands the bytes and a caller token to the ingest function; Ingested
 * records both under its mutex, and the tests then reply or subscribe by that token. The ingest
 * function has to be set before the transport starts. Tests that need thousands of senders call
 * onDatagram directly with made-up addresses instead of opening sockets. The queue tests put
 * BootIngestQueue's ingest function in front and later open it onto the real receiver.
 */
#include "transport/UdpOscTransport.h"
#include "transport/BootIngestQueue.h"

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "BytesHelpers.h"
#include "IoUdpPeer.h"
#include "ThreadSleeps.h"

namespace udp_osc_transport_test {

namespace {

using bytes_test::u8;
using bytes_test::len32;

using namespace std::chrono_literals;

// An IPv4 loopback client socket.
class Client : public io_test::UdpPeer {
public:
    explicit Client(uint16_t port = 0) : UdpPeer(AF_INET, port) {}

    // Everything that arrives within a short quiet period.
    std::vector<std::string> drain() {
        // The first packet gets the long wait of 500 and each later one only 100, so an empty
        // result costs the full long wait. The loop ends at the first receive that times out.
        std::vector<std::string> out;
        while (auto got = receive(out.empty() ? 500 : 100)) out.push_back(got->first);
        return out;
    }
};

// Binds a probe to port 0 so the system picks a port. The inner block closes the probe before the
// number is returned; while it was open, the caller's own bind would fail.
uint16_t freePort() {
    uint16_t port;
    {
        Client probe;
        port = probe.port();
    }
    return port;
}

struct Packet {
    std::string bytes;
    uint32_t token;
};

// What the transport hands to its ingest function.
struct Ingested {
    std::mutex m;
    std::condition_variable cv;
    std::vector<Packet> got;

    // The returned function keeps a pointer to this object, so an Ingested must outlive whatever
    // can still call it. The bytes are copied into a string because the pointer is only good for
    // the length of the call.
    IngestFn fn() {
        return [this](const uint8_t* d, uint32_t n, uint32_t token) {
            std::lock_guard<std::mutex> l(m);
            got.push_back({std::string(reinterpret_cast<const char*>(d), n), token});
            cv.notify_all();
            return true;
        };
    }
    // The receiving thread appends while the test reads: always under the lock.
    size_t count() {
        std::lock_guard<std::mutex> l(m);
        return got.size();
    }
    // True as soon as at least n packets are recorded, false after two seconds. The count is
    // tested under the lock before sleeping, so a packet that came in before this call is not
    // missed.
    bool waitFor(size_t n) {
        std::unique_lock<std::mutex> l(m);
        return cv.wait_for(l, 2s, [&] { return got.size() >= n; });
    }
};

// Starts t on a loopback port that was free a moment ago; 0 when none took.
// Another program may take the port between freePort() and the bind: only
// that is worth another try. Any other failure is the transport's own, and
// what it printed goes to the test's output.
uint16_t startOnFreePort(UdpOscTransport& t) {
    // Collects the output of every attempt, so a failure shows the earlier tries as well as the
    // last one.
    std::string printed;
    for (int attempt = 0; attempt < 20; ++attempt) {
        const uint16_t port = freePort();
        t.initialise(port, "127.0.0.1");
        testing::internal::CaptureStderr();
        const bool ok = t.start();
        const std::string now = testing::internal::GetCapturedStderr();
        printed += now;
        if (ok) {
            // The capture swallowed what the transport printed; it is put back on stderr so that a
            // successful start stays visible in the test's output.
            std::fputs(printed.c_str(), stderr);
            return port;
        }
        if (now.find("Address already in use") == std::string::npos) break;
    }
    ADD_FAILURE() << "the transport did not start on a free port:\n" << printed;
    return 0;
}

// A started transport on a free loopback port.
class UdpTransportTest : public ::testing::Test {
protected:
    // The ingest function goes in before the start, so the first datagram already has somewhere to
    // go. A failed ASSERT here makes gtest skip the test body, so no test runs against port 0.
    void SetUp() override {
        transport.setIngest(ingested.fn());
        port = startOnFreePort(transport);
        ASSERT_NE(port, 0);
    }

    // The caller token the transport gives this client.
    uint32_t tokenOf(Client& c, const std::string& probe = "/status") {
        // The count taken before sending is the index at which the new packet lands: with two
        // packets recorded, this waits for three and reads got[2]. That holds only while no other
        // client is sending. If the wait fails, at() throws instead of reading past the end.
        const size_t before = ingested.count();
        c.sendTo(port, probe);
        EXPECT_TRUE(ingested.waitFor(before + 1));
        std::lock_guard<std::mutex> l(ingested.m);
        return ingested.got.at(before).token;
    }

    // Declared before the transport on purpose: members are destroyed in reverse order, so the
    // transport goes first and its ingest function never points at a dead Ingested.
    Ingested ingested;
    UdpOscTransport transport;
    uint16_t port = 0;
};

TEST_F(UdpTransportTest, RepliesReachEachSendersOwnAddressFromTheCommandPort) {
    Client a, b;
    const uint32_t ta = tokenOf(a, "/a");
    const uint32_t tb = tokenOf(b, "/b");
    EXPECT_NE(ta, 0u);
    EXPECT_NE(tb, 0u);
    EXPECT_NE(ta, tb);
    EXPECT_EQ(tokenOf(a, "/again"), ta);
    EXPECT_EQ(ingested.got[0].bytes, "/a");

    // Client a was the last to send, yet b is answered first: a reply follows its token, not the
    // latest sender.
    EXPECT_TRUE(transport.send(tb, u8("to-b"), 4, false));
    EXPECT_TRUE(transport.send(ta, u8("to-a"), 4, true));  // networkOnly changes nothing here
    auto atA = a.receive();
    auto atB = b.receive();
    ASSERT_TRUE(atA && atB);
    EXPECT_EQ(atA->first, "to-a");
    EXPECT_EQ(atB->first, "to-b");
    // From the port the client sent to: a client connected there hears them.
    EXPECT_EQ(atA->second, port);
    EXPECT_FALSE(a.receive(100));

    // Zero and a number that was never handed out name no caller, so send reports false.
    EXPECT_FALSE(transport.send(0, u8("x"), 1, false));
    EXPECT_FALSE(transport.send(999, u8("x"), 1, false));
}

TEST_F(UdpTransportTest, BroadcastsReachOnlyTheirCategorysSubscribers) {
    Client a, b;
    const uint32_t ta = tokenOf(a), tb = tokenOf(b);
    EXPECT_TRUE(transport.subscribe(Route::Notify, ta));
    EXPECT_FALSE(transport.subscribe(Route::Notify, ta));  // already listed
    EXPECT_TRUE(transport.subscribe(Route::Notify, tb));
    EXPECT_TRUE(transport.subscribe(Route::Midi, ta));
    EXPECT_TRUE(transport.subscribe(Route::Midi, ta));  // reported as subscribed again
    EXPECT_TRUE(transport.subscribe(Route::Gamepad, tb));
    EXPECT_TRUE(transport.subscribe(Route::Link, tb));
    EXPECT_TRUE(transport.subscribe(Route::Osc, ta));
    EXPECT_FALSE(transport.subscribe(Route::SendToCaller, tb));  // no subscribers on the answer routes
    for (uint32_t bad : {0u, 555u}) {
        EXPECT_FALSE(transport.subscribe(Route::Notify, bad));
        EXPECT_FALSE(transport.subscribe(Route::Midi, bad));
        EXPECT_FALSE(transport.subscribe(Route::Link, bad));
    }
    EXPECT_TRUE(transport.hasNotifySubscribers());

    // Each route carries its own letter, so the drained lists show which routes reached which
    // client, and in what order. The "r" on the reply route must turn up in neither list.
    transport.broadcast(Route::Notify, u8("n"), 1);
    transport.broadcast(Route::Midi, u8("m"), 1);
    transport.broadcast(Route::Gamepad, u8("g"), 1);
    transport.broadcast(Route::Link, u8("l"), 1);
    transport.broadcast(Route::Osc, u8("o"), 1);
    transport.broadcast(Route::Reply, u8("r"), 1);
    EXPECT_EQ(a.drain(), (std::vector<std::string>{"n", "m", "o"}));
    EXPECT_EQ(b.drain(), (std::vector<std::string>{"n", "g", "l"}));

    // Clearing notify leaves every other category alone.
    transport.clearNotify();
    EXPECT_FALSE(transport.hasNotifySubscribers());
    transport.broadcast(Route::Notify, u8("n"), 1);
    transport.broadcast(Route::Midi, u8("m"), 1);
    EXPECT_EQ(a.drain(), std::vector<std::string>{"m"});

    transport.unsubscribe(Route::Midi, ta);
    transport.unsubscribe(Route::Gamepad, ta);  // not subscribed there: nothing happens
    transport.broadcast(Route::Midi, u8("m"), 1);
    transport.broadcast(Route::Gamepad, u8("g"), 1);
    EXPECT_TRUE(a.drain().empty());
    // This is b's first drain since notify was cleared, so it also shows that the second "n" did
    // not reach b.
    EXPECT_EQ(b.drain(), std::vector<std::string>{"g"});
}

TEST_F(UdpTransportTest, ThirtyThirdSubscriberPushesOutTheFirst) {
    // Keeps all 33 sockets open until the end, so each client has a port, and hence a token, of
    // its own. The list holds 32: the 33rd entry costs clients[0] its place and the other 32 still
    // hear the broadcast.
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < 33; ++i) {
        clients.push_back(std::make_unique<Client>());
        const uint32_t t = tokenOf(*clients.back());
        EXPECT_TRUE(transport.subscribe(Route::Gamepad, t));
    }
    transport.broadcast(Route::Gamepad, u8("pad"), 3);
    EXPECT_FALSE(clients[0]->receive(200));
    for (int i = 1; i < 33; ++i) EXPECT_TRUE(clients[i]->receive()) << i;
}

TEST_F(UdpTransportTest, ASubscriberPushedOutOfItsListLetsItsRowGo) {
    // One-off subscribers, far more than the lists and the table hold.
    std::vector<uint32_t> first;
    for (int i = 0; i < 1100; ++i) {
        const std::string ip = "192.0.2." + std::to_string(i % 250);
        // The port differs on every pass, so each pass is a new sender even when the address
        // repeats: i = 0 and i = 250 share an address but use ports 1000 and 1250.
        UdpOscTransport::onDatagram(&transport, u8(ip), len32(ip), 1000 + i, u8("x"), 1);
        // Locked only after onDatagram has returned, because the ingest function takes the same
        // mutex on this thread and would deadlock. The packet just delivered is then the last one
        // recorded.
        std::lock_guard<std::mutex> l(ingested.m);
        const uint32_t t = ingested.got.back().token;
        ASSERT_NE(t, 0u) << i;
        if (i < 5) first.push_back(t);
        // Even passes fill the notify list and odd ones the OSC list, so the five remembered
        // tokens cover eviction from both.
        if (i % 2 == 0)
            transport.subscribe(Route::Notify, t);
        else
            transport.subscribe(Route::Osc, t);
    }
    // A newcomer is answered at its own address.
    Client late;
    const uint32_t tl = tokenOf(late);
    ASSERT_NE(tl, 0u);
    EXPECT_TRUE(transport.send(tl, u8("synced"), 6, false));
    EXPECT_EQ(late.drain(), std::vector<std::string>{"synced"});
    // The first subscribers left their lists long ago, and their rows with them.
    for (uint32_t t : first) EXPECT_FALSE(transport.send(t, u8("late"), 4, false)) << t;
}

TEST_F(UdpTransportTest, NotifyPortSubscribesLoopbackOnceAndOnlyForValidPorts) {
    transport.subscribeNotifyPort(0);
    transport.subscribeNotifyPort(-3);
    EXPECT_FALSE(transport.hasNotifySubscribers());
    // This client never sends anything, so it has no caller token; it is subscribed by port number
    // alone. Naming the port twice must still bring a single "state".
    Client listener;
    transport.subscribeNotifyPort(listener.port());
    transport.subscribeNotifyPort(listener.port());
    EXPECT_TRUE(transport.hasNotifySubscribers());
    transport.broadcast(Route::Notify, u8("state"), 5);
    EXPECT_EQ(listener.drain(), std::vector<std::string>{"state"});
}

TEST_F(UdpTransportTest, ReplacedOriginRowDropsRepliesOfAnUnsubscribedCaller) {
    Client c;
    const uint32_t tc = tokenOf(c);
    // 1024 newer senders push the client's row out.
    for (int i = 0; i < 1024; ++i) {
        const std::string ip = "192.0.2." + std::to_string(i % 250);
        UdpOscTransport::onDatagram(&transport, u8(ip), len32(ip), 1000 + i, u8("x"), 1);
    }
    EXPECT_FALSE(transport.send(tc, u8("late reply"), 10, false));
    // Sending again makes it a new caller.
    EXPECT_GT(tokenOf(c), 1024u);
}

TEST_F(UdpTransportTest, SubscribedCallersKeepTheirRowsAgainstAFloodOfSenders) {
    Client notified, midi, registered;
    const uint32_t tn = tokenOf(notified), tm = tokenOf(midi), tr = tokenOf(registered);
    ASSERT_TRUE(transport.subscribe(Route::Notify, tn));
    ASSERT_TRUE(transport.subscribe(Route::Midi, tm));
    // The server's confirmation of "/notify 1" holds the row of a client
    // whose registration lives in the world, not in the transport's lists.
    static const uint8_t kDone[32] = {'/', 'd', 'o', 'n', 'e', 0, 0, 0, ',', 's', 'i', 'i', 0, 0, 0, 0,
                                      '/', 'n', 'o', 't', 'i', 'f', 'y', 0, 0, 0, 0, 0, 0, 0, 0, 64};
    // The message contains zero bytes, so its length comes from sizeof; anything that measures it
    // as a C string would stop at the first zero.
    ASSERT_TRUE(transport.send(tr, kDone, sizeof kDone, false));
    // Takes the confirmation off the socket, so that the later drain finds only "n_go".
    ASSERT_EQ(registered.drain().size(), 1u);
    for (int i = 0; i < 3000; ++i) {
        const std::string ip = "192.0.2." + std::to_string(i % 250);
        UdpOscTransport::onDatagram(&transport, u8(ip), len32(ip), 1000 + i, u8("x"), 1);
    }
    for (uint32_t t : {tn, tm, tr}) EXPECT_TRUE(transport.send(t, u8("n_go"), 4, false)) << t;
    EXPECT_EQ(notified.drain(), (std::vector<std::string>{"n_go"}));
    EXPECT_EQ(registered.drain(), (std::vector<std::string>{"n_go"}));
    EXPECT_EQ(tokenOf(midi), tm);  // sending again keeps the held token
    // Unsubscribing lets the row go with the next flood.
    transport.unsubscribe(Route::Midi, tm);
    // These 1100 new senders exceed the table's 1024 rows, so a row that nothing holds any more is
    // replaced, while the notify subscriber's row stays.
    for (int i = 0; i < 1100; ++i) {
        const std::string ip = "198.51.100." + std::to_string(i % 250);
        UdpOscTransport::onDatagram(&transport, u8(ip), len32(ip), 1000 + i, u8("x"), 1);
    }
    EXPECT_FALSE(transport.send(tm, u8("late"), 4, false));
    EXPECT_TRUE(transport.send(tn, u8("kept"), 4, false));
}

TEST(UdpTransport, PortThatCannotBeBoundIsReportedAndLeavesNoReceiver) {
    // Holds its port until the test ends, so the transport's bind to the same port has to fail.
    Client squatter;
    UdpOscTransport t;
    t.initialise(squatter.port(), "127.0.0.1");
    testing::internal::CaptureStderr();
    EXPECT_FALSE(t.start());
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("[osc] failed to bind control port " + std::to_string(squatter.port()) + "\n"),
              std::string::npos)
        << log;
    EXPECT_FALSE(t.isReceiving());
    t.stop();  // harmless
}

std::string numbered(uint32_t i) {
    std::string s("p");
    s += std::to_string(i);
    return s;
}

TEST(BootIngestQueue, HoldsUpTo1024PacketsAndFlushesThemInOrder) {
    BootIngestQueue q;
    IngestFn in = q.ingestFn();
    // Six packets more than the queue holds. The checks below expect p0 to p1023, so on overflow
    // the newest packets are dropped and the oldest kept. Tokens are i + 1, which tells a token
    // from an index.
    for (uint32_t i = 0; i < 1030; ++i) {
        const std::string p = numbered(i);
        in(u8(p), len32(p), i + 1);
    }
    EXPECT_EQ(q.heldCount(), 1024u);
    Ingested engine;
    testing::internal::CaptureStderr();
    EXPECT_EQ(q.open(engine.fn()), 1024u);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[corvantine] flushed 1024 command packet(s) queued during boot\n");
    ASSERT_EQ(engine.got.size(), 1024u);
    for (uint32_t i = 0; i < 1024; ++i) {
        EXPECT_EQ(engine.got[i].bytes, numbered(i));
        EXPECT_EQ(engine.got[i].token, i + 1);
    }
    // Once open, packets pass straight through.
    in(u8("live"), 4, 9);
    // Nothing is held after the live packet, so it went directly to the engine instead of being
    // queued again.
    EXPECT_EQ(q.heldCount(), 0u);
    ASSERT_EQ(engine.got.size(), 1025u);
    EXPECT_EQ(engine.got.back().bytes, "live");
}

TEST(BootIngestQueue, PacketsArrivingDuringTheFlushFollowTheHeldOnes) {
    BootIngestQueue q;
    IngestFn in = q.ingestFn();
    auto packet = [](int i) { return std::to_string(i); };
    // The string from packet(i) dies at the end of this statement, so the queue has to copy the
    // bytes before it returns.
    for (int i = 0; i < 100; ++i) in(u8(packet(i)), len32(packet(i)), 1);

    std::vector<int> seen;
    // Set by the first packet the engine receives. It releases the sender thread, and exchange
    // makes sure that only this first call waits; the other calls just record.
    std::atomic<bool> flushing{false};
    std::atomic<pid_t> senderTid{0};
    bool senderWaited = false;
    IngestFn engine = [&](const uint8_t* d, uint32_t n, uint32_t) {
        // The flush goes on only once the sender's first packet waits for it.
        if (!flushing.exchange(true)) {
            // The limit turns a sender that never blocks into a failed check instead of a hung
            // test.
            const auto giveUp = std::chrono::steady_clock::now() + 10s;
            while (!(senderTid.load() != 0 && e2e::threadSleeps(senderTid.load())) &&
                   std::chrono::steady_clock::now() < giveUp)
                std::this_thread::yield();
            // The loop also ends on the time limit, so the state is read once more to tell the two
            // outcomes apart.
            senderWaited = senderTid.load() != 0 && e2e::threadSleeps(senderTid.load());
        }
        seen.push_back(std::stoi(std::string(reinterpret_cast<const char*>(d), n)));
        return true;
    };
    std::thread sender([&] {
        while (!flushing.load()) std::this_thread::yield();
        // Published only after the spin loop and just before the first packet, so a sleep seen on
        // this thread means it is waiting inside the queue's ingest function.
        senderTid.store(pid_t(::gettid()));
        for (int i = 100; i < 200; ++i) in(u8(packet(i)), len32(packet(i)), 1);
    });
    testing::internal::CaptureStderr();
    q.open(engine);
    testing::internal::GetCapturedStderr();
    // The sender must have finished before seen and its size are read.
    sender.join();
    EXPECT_TRUE(senderWaited) << "no packet arrived during the flush";
    ASSERT_EQ(seen.size(), 200u);
    // Packets 0 to 99 were held and 100 to 199 were sent during the flush; one unbroken run shows
    // that no new packet overtook a held one.
    for (int i = 0; i < 200; ++i) ASSERT_EQ(seen[i], i);
}

TEST(BootIngestQueue, RealDatagramsBeforeTheEngineIsReadyArriveFirst) {
    BootIngestQueue q;
    UdpOscTransport t;
    t.setIngest(q.ingestFn());
    const uint16_t port = startOnFreePort(t);
    ASSERT_NE(port, 0);
    Client c;
    for (const char* p : {"/one", "/two", "/three"}) c.sendTo(port, p);
    // Polls for up to two seconds (200 times 10 ms), since the datagrams arrive on the transport's
    // own thread.
    for (int i = 0; i < 200 && q.heldCount() < 3; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(q.heldCount(), 3u);

    Ingested engine;
    testing::internal::CaptureStderr();
    EXPECT_EQ(q.open(engine.fn()), 3u);
    testing::internal::GetCapturedStderr();
    c.sendTo(port, "/four");
    // Three packets came from the flush, so the fourth can only be the live one.
    ASSERT_TRUE(engine.waitFor(4));
    const char* expected[] = {"/one", "/two", "/three", "/four"};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(engine.got[i].bytes, expected[i]);
        // One client sent all four and was the transport's first caller, so each carries token 1:
        // the queue passes tokens on unchanged.
        EXPECT_EQ(engine.got[i].token, 1u);
    }
    // The engine recorder is declared after the transport and so is destroyed before it; the
    // receiver has to stop while the recorder still exists.
    t.stop();
}

}  // namespace

}  // namespace udp_osc_transport_test
