/*
 * Checks the stream server, over TCP and Unix sockets, from both ends: a client socket writes and
 * reads frames, each a 4-byte big-endian length and its body, while Events records what the
 * server's threads report. A start call takes the two callbacks, cv_osc_stream_send answers by
 * connection id, and stop ends the server. Ids are given out from 1 in the order clients are
 * admitted, so tests wait for one client's packet before relying on the next id. Events is
 * declared ahead of the stream and has to outlive it, because the callbacks write into it.
 */
#include "cv_osc.h"
#include "cv_osc_stream_ids.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "OscTestCodec.h"
#include "SocketClients.h"
#include "TempDir.h"
#include "BytesHelpers.h"

using namespace std::chrono_literals;
using e2e::StreamClient;
using e2e::TempDir;

namespace cv_osc_stream_test {

namespace {

using bytes_test::u8;
using bytes_test::be32;

// What the server's threads report, with a way to wait for it.
struct Events {
    // Guards packets and closed. The flags full and refusals are atomic instead, because the test
    // changes or polls them without taking the lock.
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::pair<uint32_t, std::string>> packets;
    std::vector<uint32_t> closed;
    // Answer every packet on its own connection, as the transport's caller would.
    CvOscStream** echoThrough = nullptr;
    // While set, the receiver has no room: every packet offered is refused.
    std::atomic<bool> full{false};
    std::atomic<int> refusals{0};

    // Returns 1 when the packet was taken and 0 when there was no room, in which case the server
    // offers the same packet again.
    static int32_t onPacket(void* ctx, uint32_t id, const uint8_t* d, uint32_t n) {
        auto* self = static_cast<Events*>(ctx);
        // Tested before anything is stored, so a refused packet leaves no trace but the count and
        // is recorded once when it is finally taken.
        if (self->full.load()) {
            ++self->refusals;
            return 0;
        }
        {
            // The inner scope releases the lock before the echo, so a send is not made while m is
            // held and onClosed can still take it.
            std::lock_guard<std::mutex> l(self->m);
            self->packets.emplace_back(id, std::string(reinterpret_cast<const char*>(d), n));
        }
        if (self->echoThrough) cv_osc_stream_send(*self->echoThrough, id, d, n);
        self->cv.notify_all();
        return 1;
    }
    static void onClosed(void* ctx, uint32_t id) {
        auto* self = static_cast<Events*>(ctx);
        std::lock_guard<std::mutex> l(self->m);
        self->closed.push_back(id);
        self->cv.notify_all();
    }
    // Counts from the start of the test and returns false after 5 seconds. More than n packets
    // also satisfies it.
    bool waitPackets(size_t n) {
        std::unique_lock<std::mutex> l(m);
        return cv.wait_for(l, 5s, [&] { return packets.size() >= n; });
    }
    bool waitClosed(size_t n) {
        std::unique_lock<std::mutex> l(m);
        return cv.wait_for(l, 5s, [&] { return closed.size() >= n; });
    }
    size_t closedCount() {
        std::lock_guard<std::mutex> l(m);
        return closed.size();
    }
};

// Port 0 lets the system pick a free port, which the tests read back with cv_osc_stream_port. This
// keeps parallel runs from colliding.
CvOscStream* tcp(Events& ev, uint32_t cap = 4) {
    const std::string host = "127.0.0.1";
    return cv_osc_tcp_start(&ev, &Events::onPacket, &Events::onClosed, 0, u8(host),
                            uint32_t(host.size()), cap);
}

}  // namespace

TEST(CvOscStream, FramesAreCutFromTheStreamWhateverTheChunking) {
    Events ev;
    CvOscStream* s = tcp(ev);
    ASSERT_NE(s, nullptr);
    const int port = cv_osc_stream_port(s);
    ASSERT_GT(port, 0);
    StreamClient c;
    ASSERT_TRUE(c.connectTcp(port));
    // A prefix split across writes, then three frames in one write, then the
    // largest allowed frame.
    ASSERT_TRUE(c.sendRaw(be32(3).substr(0, 1)));
    // Without this wait the kernel could join the two writes, and the split prefix would go
    // untested.
    ASSERT_TRUE(c.peerHasRead()) << "the stream read the prefix's first byte on its own";
    // Finishes the first prefix and ends with another whose one-byte body comes in the next write,
    // so a frame is also split between prefix and body.
    ASSERT_TRUE(c.sendRaw(be32(3).substr(1) + "abc" + be32(1) + "d" + be32(2) + "ef" + be32(1)));
    ASSERT_TRUE(c.sendRaw("g"));
    // 262144 is the largest length accepted; the test of bad lengths uses 262145, one more.
    const std::string big(262144, 'z');
    ASSERT_TRUE(c.send(big));
    ASSERT_TRUE(ev.waitPackets(5));
    // The lists are read without the lock below, so the server is stopped first.
    cv_osc_stream_stop(s);
    ASSERT_EQ(ev.packets.size(), 5u);
    const char* expected[] = {"abc", "d", "ef", "g"};
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(ev.packets[i].first, 1u);
        EXPECT_EQ(ev.packets[i].second, expected[i]);
    }
    EXPECT_EQ(ev.packets[4].second, big);
    // Stopping with the client still connected is not reported as a close.
    EXPECT_TRUE(ev.closed.empty());
}

// A receiver without room stops the reader on the packet it refused: that
// one is offered again, nothing after it is read (the client's socket fills
// instead), and once there is room every packet arrives, in order. A
// connection whose packet waits past the room wait is dropped with a line.
TEST(CvOscStream, AReceiverWithoutRoomHoldsTheReaderUntilItHasRoomThenDropsAStuckConnection) {
    Events ev;
    CvOscStream* s = tcp(ev);
    ASSERT_NE(s, nullptr);
    StreamClient c;
    ASSERT_TRUE(c.connectTcp(cv_osc_stream_port(s)));
    // Set after connecting but before the first frame, so that even "p0" is refused.
    ev.full = true;
    // The 100 frames come to 690 bytes: 10 of 6 bytes and 90 of 7, prefix included. They fit in
    // the socket buffers, so the client's sends finish although the server has stopped reading.
    for (int k = 0; k < 100; ++k) ASSERT_TRUE(c.send("p" + std::to_string(k)));
    // Offered again and again: the reader waits on it.
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (ev.refusals.load() < 3 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
    ASSERT_GE(ev.refusals.load(), 3);
    ev.full = false;
    ASSERT_TRUE(ev.waitPackets(100));
    {
        std::lock_guard<std::mutex> l(ev.m);
        // Position k must hold "p" and k, which would fail on a lost packet, a swapped pair or a
        // second copy left by a repeated offer.
        for (int k = 0; k < 100; ++k) EXPECT_EQ(ev.packets[size_t(k)].second, "p" + std::to_string(k));
    }

    // Changed while the connection is open, and it applies to that connection: the expected line
    // below names 200 ms.
    cv_osc_stream_set_room_wait(s, 200);
    ev.full = true;
    testing::internal::CaptureStderr();
    ASSERT_TRUE(c.send("stuck"));
    // The result is kept and checked after the capture has ended, so a failed wait still gives
    // stderr back. Other tests here follow the same order.
    const bool closed = ev.waitClosed(1);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(closed);
    EXPECT_NE(log.find("[osc] stream conn 1 dropped — the server had no room for its next command for 200 ms\n"),
              std::string::npos)
        << log;
    EXPECT_TRUE(c.waitClosed(5s));
    cv_osc_stream_stop(s);
}

// A bad length ends the connection, but never unexplained: the client
// first gets a "/fail" that gives the length and the bounds.
TEST(CvOscStream, BadLengthsEndTheConnectionWithTheProtocolLine) {
    // 0 and 262145 lie just outside the two bounds. 0xFFFFFFFF catches careless arithmetic: it is
    // -1 as a signed number, and adding the 4 prefix bytes in 32 bits wraps to 3.
    struct Case {
        uint32_t length;
        const char* line;
    } cases[] = {{0, " dropped — protocol violation (bad frame length)\n"},
                 {262145, " dropped — protocol violation (bad frame length)\n"},
                 {0xFFFFFFFFu, " dropped — protocol violation (bad frame length)\n"}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.length);
        Events ev;
        CvOscStream* s = tcp(ev);
        ASSERT_NE(s, nullptr);
        StreamClient c;
        ASSERT_TRUE(c.connectTcp(cv_osc_stream_port(s)));
        testing::internal::CaptureStderr();
        // A good frame first: it is delivered before the violation ends things.
        ASSERT_TRUE(c.sendRaw(be32(2) + "ok" + be32(k.length)));
        // The explanation has to be read before the close is checked, as it is the last frame the
        // client gets.
        const auto told = c.receive(3s);
        ASSERT_TRUE(told);
        const osc_test::Parsed fail = osc_test::parse(*told);
        EXPECT_EQ(fail.address, "/fail");
        EXPECT_EQ(fail.tags, ",ssi");
        EXPECT_EQ(fail.s(1), "bad frame length: a frame holds 1 to 262144 bytes; the connection closes");
        // An OSC integer is signed, so 0xFFFFFFFF travels as -1. The cast brings it back to the
        // length that was sent.
        EXPECT_EQ(uint32_t(fail.i(2)), k.length);
        EXPECT_TRUE(c.waitClosed(3s));
        // Comes after the client has seen the end of the stream, so that end was the server's
        // doing and not this call's.
        c.close();
        const bool closed = ev.waitClosed(1);
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_TRUE(closed);
        EXPECT_EQ(log, std::string("[osc] stream conn 1") + k.line);
        // The "ok" frame is the one packet: neither the bad length nor anything after it was
        // delivered.
        EXPECT_EQ(ev.packets.size(), 1u);
        // The closed id takes no sends and nothing is written for it.
        testing::internal::CaptureStderr();
        EXPECT_EQ(cv_osc_stream_send(s, 1, u8("x"), 1), 0);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        cv_osc_stream_stop(s);
    }
}

TEST(CvOscStream, APeerLeavingMidFrameIsClosedQuietly) {
    Events ev;
    CvOscStream* s = tcp(ev);
    ASSERT_NE(s, nullptr);
    testing::internal::CaptureStderr();
    {
        StreamClient c;
        ASSERT_TRUE(c.connectTcp(cv_osc_stream_port(s)));
        // Promises 100 bytes and delivers 7. The client then goes out of scope, which closes its
        // socket in the middle of the frame.
        ASSERT_TRUE(c.sendRaw(be32(100) + "partial"));
    }
    const bool closed = ev.waitClosed(1);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(closed);
    EXPECT_EQ(log, "");
    EXPECT_TRUE(ev.packets.empty());
    cv_osc_stream_stop(s);
}

TEST(CvOscStream, SendsAreWholeFramesEvenFromManyThreads) {
    Events ev;
    CvOscStream* s = tcp(ev);
    ASSERT_NE(s, nullptr);
    StreamClient c;
    ASSERT_TRUE(c.connectTcp(cv_osc_stream_port(s)));
    ASSERT_TRUE(c.send("hi"));
    ASSERT_TRUE(ev.waitPackets(1));
    EXPECT_EQ(cv_osc_stream_send(s, 99, u8("x"), 1), 0);  // never existed
    // A null pointer is refused even with length 0, while the next send shows that a valid pointer
    // with length 0 counts as a real, empty frame.
    EXPECT_EQ(cv_osc_stream_send(s, 1, nullptr, 0), 0);
    // Length 0 is framed as the four zero bytes of its prefix.
    const uint8_t none = 0;
    ASSERT_EQ(cv_osc_stream_send(s, 1, &none, 0), 1);
    auto empty = c.receive(2s);
    ASSERT_TRUE(empty);
    EXPECT_EQ(*empty, "");

    const int kThreads = 4, kEach = 200;
    std::vector<std::thread> senders;
    for (int t = 0; t < kThreads; ++t) {
        senders.emplace_back([s, t] {
            // Both length and letter depend on the thread: thread 1 sends 3001 times 'b'. A frame
            // that was torn or mixed with another would fail the comparison.
            const std::string body(3000 + t, char('a' + t));
            // The result is not checked here, as the counts below would show a missing frame. All
            // 800 frames come to about 2.4 million bytes, under the send budget of 4194304, so a
            // slow reader cannot cause a drop.
            for (int i = 0; i < kEach; ++i) cv_osc_stream_send(s, 1, u8(body), uint32_t(body.size()));
        });
    }
    int seen[kThreads] = {};
    // Reads while the senders are still running. Frames from different threads may come in any
    // order, so they are counted by thread and not by position.
    for (int i = 0; i < kThreads * kEach; ++i) {
        auto p = c.receive(5s);
        ASSERT_TRUE(p);
        const int t = (*p)[0] - 'a';
        ASSERT_TRUE(t >= 0 && t < kThreads);
        EXPECT_EQ(*p, std::string(3000 + t, char('a' + t)));
        ++seen[t];
    }
    for (auto& th : senders) th.join();
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(seen[t], kEach);
    cv_osc_stream_stop(s);
}

TEST(CvOscStream, AReaderTooSlowForOneDeadlinePerFrameIsDropped) {
    Events ev;
    CvOscStream* s = tcp(ev);
    ASSERT_NE(s, nullptr);
    StreamClient c;
    ASSERT_TRUE(c.connectTcp(cv_osc_stream_port(s)));
    // A small receive buffer makes the server's writes back up soon, because little can wait on
    // the client's side.
    int small = 4096;
    setsockopt(c.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    ASSERT_TRUE(c.send("hi"));
    ASSERT_TRUE(ev.waitPackets(1));
    // The client keeps reading a little all the time, so no single write
    // waits long; the frame as a whole still cannot finish in time.
    std::atomic<bool> reading{true};
    std::thread trickle([&] {
        // At most 512 bytes every 50 ms is about 10 KB a second. At that pace the 16 MiB frame
        // would need some 27 minutes, far beyond the 5 seconds waitClosed allows.
        char buf[512];
        while (reading.load()) {
            // Zero means the server closed the connection. With nothing to read, the call returns
            // -1 at once and the loop goes on.
            if (recv(c.fd(), buf, sizeof buf, MSG_DONTWAIT) == 0) break;
            std::this_thread::sleep_for(50ms);
        }
    });
    const std::string huge(16 * 1024 * 1024, 'q');
    testing::internal::CaptureStderr();
    // Taken at once, though larger than the budget: the queue was empty.
    const int32_t ok = cv_osc_stream_send(s, 1, u8(huge), uint32_t(huge.size()));
    const bool closed = ev.waitClosed(1);
    const std::string log = testing::internal::GetCapturedStderr();
    // The trickle thread uses c and reading by reference, so it is stopped and joined before the
    // checks.
    reading.store(false);
    trickle.join();
    EXPECT_EQ(ok, 1);
    EXPECT_TRUE(closed);  // bounded, not tied to how long the client keeps reading
    // On Linux, error 11 is EAGAIN, which is how the missed deadline shows in the line.
    EXPECT_EQ(log, "[osc] stream conn 1 dropped — reply write failed: Resource temporarily "
                   "unavailable (os error 11)\n");
    EXPECT_EQ(ev.closed, std::vector<uint32_t>{1});
    // The send had already returned 1 when it queued the frame, so its loss can be learnt only
    // afterwards, through this call.
    EXPECT_EQ(cv_osc_stream_take_lost(s), 1u) << "the frame that missed its deadline is told as lost";
    EXPECT_EQ(cv_osc_stream_take_lost(s), 0u) << "and only once";
    cv_osc_stream_stop(s);
}

// A client that closes its end with replies it never read has left of its
// own accord, whether the server meets that reading (the reset its close
// sent) or writing (a reply it was still handing over): the line says it
// left, not that the server dropped it.
TEST(CvOscStream, AClientThatLeavesWithRepliesUnreadIsToldAsLeaving) {
    // 16 bytes fit in the socket buffers, so the server has finished writing and meets the close
    // while reading. 8 MiB do not fit, so it is still writing. That size is twice the send budget
    // and is accepted because nothing else was queued.
    for (const size_t replySize : {size_t(16), size_t(8 * 1024 * 1024)}) {
        SCOPED_TRACE(replySize);
        Events ev;
        CvOscStream* s = tcp(ev);
        ASSERT_NE(s, nullptr);
        StreamClient c;
        // Limited before connecting, so the small buffer holds from the first byte of the reply.
        c.limitReceiveBuffer(4096);
        ASSERT_TRUE(c.connectTcp(cv_osc_stream_port(s)));
        ASSERT_TRUE(c.send("hi"));
        ASSERT_TRUE(ev.waitPackets(1));
        testing::internal::CaptureStderr();
        const std::string reply(replySize, 'r');
        ASSERT_EQ(cv_osc_stream_send(s, 1, u8(reply), uint32_t(reply.size())), 1);
        // Closed once the first of the reply has arrived and lies unread.
        pollfd p{c.fd(), POLLIN, 0};
        // Waits until data is readable without taking it. On Linux, closing a TCP socket that
        // holds unread data sends a reset, which is the case wanted here.
        ASSERT_EQ(poll(&p, 1, 5000), 1);
        c.close();
        const bool closed = ev.waitClosed(1);
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_TRUE(closed);
        // One line, however the server met it.
        EXPECT_EQ(log.rfind("[osc] stream conn 1 left with ", 0), 0u) << log;
        EXPECT_NE(log.find(" unread"), std::string::npos) << log;
        // The first newline must be the last character, so there is one line. An empty log would
        // pass this check, as npos equals size() - 1 when the size is 0, but it fails the prefix
        // check before it.
        EXPECT_EQ(log.find('\n'), log.size() - 1) << log;
        EXPECT_EQ(log.find("dropped"), std::string::npos) << log;
        cv_osc_stream_stop(s);
    }
}

TEST(CvOscStream, AClientThatReadsNothingIsDroppedOverItsBudgetAndCostsAnotherNothing) {
    Events ev;
    CvOscStream* s = tcp(ev);
    ASSERT_NE(s, nullptr);
    StreamClient slow, quick;
    ASSERT_TRUE(slow.connectTcp(cv_osc_stream_port(s)));
    ASSERT_TRUE(slow.send("a"));
    // Waiting here before the second client connects fixes the ids: slow is 1 and quick is 2.
    ASSERT_TRUE(ev.waitPackets(1));
    ASSERT_TRUE(quick.connectTcp(cv_osc_stream_port(s)));
    ASSERT_TRUE(quick.send("b"));
    ASSERT_TRUE(ev.waitPackets(2));
    testing::internal::CaptureStderr();
    // Sends return at once while the replies pile up, until the pile is over budget.
    const std::string body(64 * 1024, 'r');
    int32_t sent = 1;
    int sends = 0;
    // The limit of 4096 sends, 256 MiB in all, ends the loop even if the budget were not applied.
    while (sent == 1 && sends < 4096) {
        sent = cv_osc_stream_send(s, 1, u8(body), uint32_t(body.size()));
        ++sends;
    }
    // A negative result carries the number of replies lost. The budget equals 64 bodies of 64 KiB,
    // not counting what the socket buffers have already taken.
    ASSERT_LT(sent, 0) << sends << " sends";
    const int32_t lost = -sent;
    // More than one is lost because the queued replies go together. The number can be below sends,
    // since replies already handed to the socket are not in the queue.
    EXPECT_GT(lost, 1);
    EXPECT_LE(lost, sends);
    ASSERT_EQ(cv_osc_stream_send(s, 2, u8("z"), 1), 1);
    const auto z = quick.receive(5s);
    ASSERT_TRUE(z);
    EXPECT_EQ(*z, "z");
    const bool closed = ev.waitClosed(1);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(closed);
    EXPECT_EQ(log.rfind("[osc] stream conn 1 dropped — ", 0), 0u) << log;
    EXPECT_NE(log.find(" bytes of replies wait unread, over its send budget of 4194304; " + std::to_string(lost) +
                       " replies lost\n"),
              std::string::npos)
        << log;
    // Zero, not another negative number: the loss was told by the send that met it, and the id is
    // now unknown.
    EXPECT_EQ(cv_osc_stream_send(s, 1, u8("x"), 1), 0);
    cv_osc_stream_stop(s);
}

TEST(CvOscStream, TheCapTurnsExtraClientsAwayAndFreesAPlaceWhenOneEnds) {
    Events ev;
    CvOscStream* s = tcp(ev, 0);  // 0 admits one at a time
    ASSERT_NE(s, nullptr);
    const int port = cv_osc_stream_port(s);
    StreamClient a, b;
    ASSERT_TRUE(a.connectTcp(port));
    ASSERT_TRUE(a.send("1"));
    // The packet proves that the first client holds the single place before the second one tries.
    ASSERT_TRUE(ev.waitPackets(1));
    ASSERT_TRUE(b.connectTcp(port));
    // The connect itself succeeds, as the kernel completes it before the server decides. Being
    // turned away shows as a close.
    EXPECT_TRUE(b.waitClosed(3s));
    a.close();
    // The next client connects only after this report. Any earlier, the place might still be taken
    // and it would be refused like the second one.
    ASSERT_TRUE(ev.waitClosed(1));
    StreamClient c;
    ASSERT_TRUE(c.connectTcp(port));
    ASSERT_TRUE(c.send("2"));
    ASSERT_TRUE(ev.waitPackets(2));
    // The refused client took no id.
    EXPECT_EQ(ev.packets[0].first, 1u);
    EXPECT_EQ(ev.packets[1].first, 2u);
    cv_osc_stream_stop(s);
}

TEST(CvOscStream, StopEndsOpenConnectionsWithoutCallbacksOrLines) {
    Events ev;
    CvOscStream* s = tcp(ev);
    ASSERT_NE(s, nullptr);
    StreamClient a, b;
    ASSERT_TRUE(a.connectTcp(cv_osc_stream_port(s)));
    ASSERT_TRUE(b.connectTcp(cv_osc_stream_port(s)));
    ASSERT_TRUE(a.send("x"));
    ASSERT_TRUE(b.send("y"));
    // A packet from each client shows that both connections are up, so stop really has two to end.
    ASSERT_TRUE(ev.waitPackets(2));
    testing::internal::CaptureStderr();
    cv_osc_stream_stop(s);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(ev.closedCount(), 0u);
    EXPECT_TRUE(a.waitClosed(2s));
    EXPECT_TRUE(b.waitClosed(2s));
}

TEST(CvOscStream, NullHandlesAndBadArgumentsAreRefusedQuietly) {
    Events ev;
    cv_osc_stream_stop(nullptr);
    EXPECT_EQ(cv_osc_stream_port(nullptr), 0);
    EXPECT_EQ(cv_osc_stream_send(nullptr, 1, u8("x"), 1), 0);
    testing::internal::CaptureStderr();
    // -1 and 65536 lie just outside the range of ports. Port 0 is valid and means that the system
    // chooses.
    EXPECT_EQ(cv_osc_tcp_start(&ev, &Events::onPacket, &Events::onClosed, -1, nullptr, 0, 4), nullptr);
    EXPECT_EQ(cv_osc_tcp_start(&ev, &Events::onPacket, &Events::onClosed, 65536, nullptr, 0, 4), nullptr);
    EXPECT_EQ(cv_osc_uds_stream_start(&ev, &Events::onPacket, &Events::onClosed, nullptr, 0, 4), nullptr);
    EXPECT_EQ(cv_osc_pipe_start(&ev, &Events::onPacket, &Events::onClosed, u8("p"), 1, 4), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(CvOscStream, TakenTcpPortIsReportedWithHostAndPort) {
    Events ev;
    CvOscStream* first = tcp(ev);
    ASSERT_NE(first, nullptr);
    // Reusing the port the first server was given makes the clash certain without a fixed number.
    const int port = cv_osc_stream_port(first);
    const std::string host = "127.0.0.1";
    testing::internal::CaptureStderr();
    EXPECT_EQ(cv_osc_tcp_start(&ev, &Events::onPacket, &Events::onClosed, port, u8(host),
                               uint32_t(host.size()), 4),
              nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[osc] TCP bind 127.0.0.1:" + std::to_string(port) +
                  " failed: Address already in use (os error 98)\n");
    cv_osc_stream_stop(first);
}

TEST(CvOscStreamIds, SkipZeroAndIdsStillInUseAfterTheCounterWraps) {
    std::atomic<uint32_t> next{0xFFFFFFFEu};
    const std::set<uint32_t> inUse{1, 2, 4};
    // The set stays as it is, so ids already handed out are not added. The counter alone keeps
    // them from repeating: after 0xFFFFFFFF it wraps, passes over 0, 1 and 2 and gives 3, then
    // passes over 4 and gives 5.
    auto used = [&](uint32_t v) { return inUse.count(v) != 0; };
    EXPECT_EQ(corvantine_osc_net::stream::take_conn_id(next, used), 0xFFFFFFFEu);
    EXPECT_EQ(corvantine_osc_net::stream::take_conn_id(next, used), 0xFFFFFFFFu);
    EXPECT_EQ(corvantine_osc_net::stream::take_conn_id(next, used), 3u);
    EXPECT_EQ(corvantine_osc_net::stream::take_conn_id(next, used), 5u);
}

TEST(CvOscUnixStream, SocketFileIsOwnerOnlyAndOnlyItsOwnFileGoesAtStop) {
    TempDir dir("ios");
    const std::string path = dir.path + "/s.sock";
    Events ev;
    CvOscStream* s = cv_osc_uds_stream_start(&ev, &Events::onPacket, &Events::onClosed, u8(path),
                                             uint32_t(path.size()), 4);
    ASSERT_NE(s, nullptr);
    struct stat st {};
    // lstat does not follow links, so it describes what stands at the path itself.
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    // The mask removes the file type bits and leaves the permissions: read and write for the
    // owner, nothing for others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // A Unix socket has no port, so 0 is the normal answer here and not a failure.
    EXPECT_EQ(cv_osc_stream_port(s), 0);
    // The echo reads the handle through this pointer. It is not under the mutex, so it is set
    // before the client connects and cleared once the close has been reported.
    CvOscStream** self = &s;
    ev.echoThrough = self;
    StreamClient c;
    ASSERT_TRUE(c.connectUnix(path));
    ASSERT_TRUE(c.send("ping"));
    auto back = c.receive(3s);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, "ping");
    c.close();
    ASSERT_TRUE(ev.waitClosed(1));
    ev.echoThrough = nullptr;
    // Somebody replaced the file while the server ran: stop leaves theirs.
    ASSERT_EQ(unlink(path.c_str()), 0);
    { std::ofstream(path) << "theirs"; }
    // The path now names a regular file that the server did not make. Stop has to tell it from its
    // own socket, as removing by name alone would delete it.
    cv_osc_stream_stop(s);
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
}

TEST(CvOscUnixStream, PathsThatCannotBeBoundAreReported) {
    TempDir dir("ios");
    Events ev;
    // 120 characters are more than the 108 bytes Linux allows for a socket path, whatever the
    // length of the directory.
    const std::string longPath = dir.path + "/" + std::string(120, 'l');
    const std::string file = dir.path + "/plain";
    { std::ofstream(file) << "x"; }
    // Bind refuses a path that already exists, whatever stands there, so the plain file and the
    // directory give the same error. A missing parent directory gives error 2 instead.
    struct Case {
        std::string path;
        std::string why;
    } cases[] = {{longPath, "path must be shorter than SUN_LEN"},
                 {file, "Address already in use (os error 98)"},
                 {dir.path, "Address already in use (os error 98)"},
                 {dir.path + "/missing/s.sock", "No such file or directory (os error 2)"}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.path);
        testing::internal::CaptureStderr();
        EXPECT_EQ(cv_osc_uds_stream_start(&ev, &Events::onPacket, &Events::onClosed, u8(k.path),
                                          uint32_t(k.path.size()), 4),
                  nullptr);
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "[osc] UDS stream bind " + k.path + " failed: " + k.why + "\n");
    }
    struct stat st {};
    // A failed bind must leave the existing file in place, so it is not cleared away to make room
    // for the socket.
    EXPECT_EQ(lstat(file.c_str(), &st), 0);
}

}  // namespace cv_osc_stream_test
