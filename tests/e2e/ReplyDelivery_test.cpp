// Every command is answered, whatever else happens: a burst of sound-file
// loads larger than the loader's queues, a client that reads none of its
// replies beside one that reads them all, replies longer than one datagram,
// and registrations whose clients leave without a word.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <atomic>
#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <thread>
#include <string>
#include <vector>

#include "Eventually.h"
#include "OscTestCodec.h"
#include "SegmentMetrics.h"
#include "ServerProcess.h"
#include "CommandTransports.h"
#include "ShmPeer.h"
#include "SocketClients.h"
#include "TempDir.h"
#include "layout/CorvLayout.h"
#include "layout/CorvSegment.h"

using namespace std::chrono_literals;
using e2e::ServerProcess;
using e2e::StreamClient;
using e2e::TempDir;
using e2e::UdpClient;
using e2e::UnixDgramClient;
using osc_test::Msg;
using osc_test::Parsed;

namespace reply_delivery_test {
namespace {

void put16(std::string& s, uint16_t v) {
    s.push_back(char(v & 0xFF));
    s.push_back(char(v >> 8));
}
void put32(std::string& s, uint32_t v) {
    for (int k = 0; k < 4; ++k) s.push_back(char((v >> (8 * k)) & 0xFF));
}

// A mono 16-bit WAV of `frames` frames, every one at half scale.
void writeHalfScaleWav(const std::string& path, uint32_t frames) {
    std::string w = "RIFF";
    put32(w, 36u + frames * 2u);
    w += "WAVEfmt ";
    put32(w, 16);
    put16(w, 1);
    put16(w, 1);
    put32(w, 48000);
    put32(w, 96000);
    put16(w, 2);
    put16(w, 16);
    w += "data";
    put32(w, frames * 2u);
    for (uint32_t k = 0; k < frames; ++k) put16(w, 0x4000);
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, w.data(), w.size()), ssize_t(w.size()));
    close(fd);
}

// A server on a TCP port of its own, with `extra` options.
void startOnTcp(ServerProcess& server, int port, std::vector<std::string> extra = {}) {
    extra.insert(extra.begin(), {"--tcp", std::to_string(port)});
    server.launch(extra);
    ASSERT_TRUE(server.waitForErr("  TCP port " + std::to_string(port) + " (max ", 20s)) << server.err();
}

TEST(ReplyDelivery, EveryLoadOfABurstLargerThanTheLoaderQueuesIsAnsweredAndFillsItsBuffer) {
    constexpr int kLoads = 1000;
    constexpr uint32_t kFrames = 48000;
    TempDir dir("loads");
    const std::string wav = dir / "half.wav";
    writeHalfScaleWav(wav, kFrames);
    ServerProcess server;
    const int port = e2e::freeTcpPort();
    startOnTcp(server, port);
    StreamClient client;
    ASSERT_TRUE(client.connectTcp(port));
    for (int b = 0; b < kLoads; ++b) ASSERT_TRUE(client.send(Msg("/b_allocRead").i(b).s(wav).bytes()));
    std::set<int32_t> done;
    int failed = 0;
    while (int(done.size()) + failed < kLoads) {
        const auto d = client.receive(20000ms);
        ASSERT_TRUE(d) << done.size() << " answered /done, " << failed << " /fail\n" << server.err();
        const Parsed p = osc_test::parse(*d);
        if (p.address == "/fail") ++failed;
        if (p.address == "/done" && p.s(0) == "/b_allocRead") done.insert(p.i(1));
    }
    EXPECT_EQ(failed, 0) << server.err();
    EXPECT_EQ(int(done.size()), kLoads);
    // Each buffer holds the file: its length, and its last sample at half scale.
    Msg query("/b_query");
    for (int b = 0; b < kLoads; ++b) query.i(b);
    ASSERT_TRUE(client.send(query.bytes()));
    int rows = 0;
    while (rows < kLoads) {
        const auto d = client.receiveAddress("/b_info", 5000ms);
        ASSERT_TRUE(d) << "after " << rows << " rows\n" << server.err();
        const Parsed p = osc_test::parse(*d);
        for (size_t k = 0; k + 3 < p.args.size(); k += 4, ++rows)
            ASSERT_EQ(p.i(k + 1), int32_t(kFrames)) << "buffer " << p.i(k) << " was left empty";
    }
    for (int b = 0; b < kLoads; b += 111) {
        ASSERT_TRUE(client.send(Msg("/b_get").i(b).i(kFrames - 1).bytes()));
        const auto d = client.receiveAddress("/b_set", 5000ms);
        ASSERT_TRUE(d) << server.err();
        EXPECT_FLOAT_EQ(osc_test::parse(*d).f(2), 0.5f) << "buffer " << b;
    }
    EXPECT_EQ(server.stop(), 0) << server.err();
}

// The replies the server could not hand to a client, as its segment counts them.
uint32_t repliesLost(int port) {
    e2e::ShmPeer seg(port);
    if (!seg.ok()) return 0;
    return e2e::segmentMetrics(seg).osc_in_dropped_messages.load();
}

// A server on a Unix datagram socket at `path`.
void startOnUnixDgram(ServerProcess& server, const std::string& path) {
    server.launch({"--uds-dgram", path});
    ASSERT_TRUE(server.waitForErr("  UDS dgram socket " + path + "\n", 20s)) << server.err();
}

// Buffer 0 of 20,000 frames at 0.25, with a few marks where a split could
// shift or lose values.
std::vector<std::string> markedBuffer() {
    return {Msg("/b_alloc").i(0).i(20000).i(1).bytes(), Msg("/sync").i(1).bytes(),
            Msg("/b_fill").i(0).i(0).i(20000).f(0.25f).bytes(),
            Msg("/b_set").i(0).i(0).f(-1.0f).i(13097).f(0.5f).i(13098).f(0.75f).i(15999).f(1.0f).bytes(),
            Msg("/sync").i(2).bytes()};
}

float markedValue(int32_t index) {
    switch (index) {
        case 0: return -1.0f;
        case 13097: return 0.5f;
        case 13098: return 0.75f;
        case 15999: return 1.0f;
        default: return 0.25f;
    }
}

// A Unix datagram client that reads nothing fills its own queue of 4 MiB,
// and loses only its own replies past it, counted and logged; meanwhile
// every other client is answered. Once it reads again it gets every reply
// that waited, whole and in order, and then how many it lost.
TEST(ReplyDelivery, AUnixDatagramClientThatReadsNothingCostsAnotherNoReplyAndItsLossesAreCounted) {
    constexpr int kReads = 100;  // 6.4 MB of answers: more than its queue holds
    TempDir dir("slow");
    const std::string path = dir / "cmd.sock";
    ServerProcess server;
    startOnUnixDgram(server, path);
    UnixDgramClient slow(dir / "slow.sock");
    for (const std::string& p : markedBuffer()) ASSERT_TRUE(slow.send(path, p));
    ASSERT_TRUE(slow.receiveAddress("/synced", 5000ms)) << server.err();
    ASSERT_TRUE(slow.receiveAddress("/synced", 5000ms)) << server.err();
    for (int k = 0; k < kReads; ++k) ASSERT_TRUE(slow.send(path, Msg("/b_getn").i(0).i(0).i(16000).bytes()));
    ASSERT_TRUE(slow.send(path, Msg("/sync").i(100).bytes()));
    ASSERT_TRUE(e2e::eventually([&] { return repliesLost(server.port()) > 0; }, 10s))
        << "the slow client's lost replies were not counted\n" << server.err();
    EXPECT_TRUE(server.waitForErr("[osc] UDS dgram reply to " + (dir / "slow.sock") + ": ", 5s)) << server.err();
    EXPECT_NE(server.err().find(" bytes dropped: the client's queue was full ("), std::string::npos) << server.err();

    UnixDgramClient quick(dir / "quick.sock");
    for (int k = 0; k < 20; ++k) {
        ASSERT_TRUE(quick.send(path, Msg("/sync").i(k).bytes()));
        const auto d = quick.receiveAddress("/synced", 5000ms);
        ASSERT_TRUE(d) << "sync " << k << " was not answered\n" << server.err();
        EXPECT_EQ(osc_test::parse(*d).i(0), k);
    }
    // More clients than the server keeps senders for, one after another.
    for (int n = 0; n < 80; ++n) {
        UnixDgramClient other(dir / ("other" + std::to_string(n) + ".sock"));
        ASSERT_TRUE(other.send(path, Msg("/sync").i(n).bytes()));
        ASSERT_TRUE(other.receiveAddress("/synced", 5000ms)) << "client " << n << "\n" << server.err();
    }
    // The slow client reads: its replies, as many as waited (a read may
    // lack a piece that did not fit), then "/fail" "" "replies lost" with
    // the count of the replies it missed.
    const uint32_t lost = repliesLost(server.port());
    int32_t next = 0;
    int replies = 0;
    int firstReadReplies = 0;
    for (;;) {
        const auto d = slow.receive(3000ms);
        ASSERT_TRUE(d) << "after " << replies << " replies nothing told the loss";
        const Parsed p = osc_test::parse(*d);
        if (p.address == "/fail") {
            EXPECT_EQ(osc_test::describe(*d), "/fail ,ssi \"\" \"replies lost\" " + std::to_string(lost));
            break;
        }
        ++replies;
        if (p.address == "/synced") continue;
        ASSERT_EQ(p.address, "/b_setn");
        // Whole pieces, each its run's right values; until the queue was
        // full, every piece in order.
        const int32_t first = p.i(1);
        if (firstReadReplies == 0) {
            ASSERT_EQ(first, next);
        }
        for (int32_t k = 0; k < p.i(2); ++k) ASSERT_EQ(p.f(3 + k), markedValue(first + k)) << first + k;
        next = (first + p.i(2)) % 16000;
        if (firstReadReplies == 0 && next == 0) firstReadReplies = replies;
    }
    EXPECT_EQ(uint32_t(replies) + lost, uint32_t(kReads * firstReadReplies + 1)) << "every reply came or was told";
    EXPECT_EQ(server.stop(), 0) << server.err();
}

// A datagram client of either kind, connected to the server's socket or not:
// connected, the system hands it datagrams from that one socket alone.
e2e::TransportClient udpClient(const std::string& own, const std::string& to, int port, bool connect) {
    auto c = std::make_shared<e2e::UdpSocket>(own);
    EXPECT_TRUE(c->bound()) << own;
    if (connect) {
        EXPECT_TRUE(c->connect(to, port)) << to;
    }
    return {[c, to, port, connect](const std::string& p) { return connect ? c->send(p) : c->sendTo(to, port, p); },
            [c](std::chrono::milliseconds w) { return c->receive(w); },
            [c](const std::string& a, std::chrono::milliseconds w) { return c->receiveAddress(a, w); }, c};
}

e2e::TransportClient unixClient(const std::string& own, const std::string& server, bool connect) {
    auto c = std::make_shared<UnixDgramClient>(own);
    if (connect) {
        EXPECT_TRUE(c->connect(server));
    }
    return {[c, server, connect](const std::string& p) { return connect ? c->send(p) : c->send(server, p); },
            [c](std::chrono::milliseconds w) { return c->receive(w); },
            [c](const std::string& a, std::chrono::milliseconds w) { return c->receiveAddress(a, w); }, c};
}

// Every datagram client hears every reply, whether its socket is connected
// to the server's or not, while another client keeps asking for 16,000
// values ten times a second and never reads them: over UDP on both
// families, on a wildcard address (answered from the address the client
// chose), on the dual-stack "::", and over a Unix datagram socket.
TEST(ReplyDelivery, EveryDatagramClientHearsItsRepliesConnectedOrNotWhileAnotherNeverReads) {
    TempDir dir("dgram");
    struct Transport {
        std::string name;
        std::vector<std::string> extra;
        std::string own, to;  // the clients' address and the server's, for UDP
    };
    const Transport transports[] = {
        {"UDP IPv4", {}, "127.0.0.1", "127.0.0.1"},
        {"UDP IPv6", {"-B", "::1"}, "::1", "::1"},
        {"UDP 0.0.0.0, to 127.0.0.2", {"-B", "0.0.0.0"}, "127.0.0.1", "127.0.0.2"},
        {"UDP ::, from IPv4", {"-B", "::"}, "127.0.0.1", "127.0.0.1"},
        {"Unix datagram", {}, "", ""},
    };
    for (const Transport& t : transports) {
        SCOPED_TRACE(t.name);
        const bool overUnix = t.own.empty();
        const std::string path = dir / "cmd.sock";
        ServerProcess server;
        if (overUnix) {
            startOnUnixDgram(server, path);
        } else {
            ASSERT_TRUE(server.start(t.extra)) << server.err();
        }
        int n = 0;
        const auto client = [&](bool connect) {
            ++n;
            return overUnix ? unixClient(dir / ("c" + std::to_string(n) + ".sock"), path, connect)
                            : udpClient(t.own, t.to, server.port(), connect);
        };
        for (const bool slowConnected : {false, true}) {
            for (const bool quickConnected : {false, true}) {
                SCOPED_TRACE(std::string("slow ") + (slowConnected ? "connected" : "not connected") + ", quick " +
                             (quickConnected ? "connected" : "not connected"));
                e2e::TransportClient slow = client(slowConnected);
                // It is answered once, so that the server knows it, then
                // reads nothing more.
                ASSERT_TRUE(slow.send(Msg("/b_alloc").i(0).i(16000).i(1).bytes()));
                ASSERT_TRUE(slow.send(Msg("/sync").i(0).bytes()));
                ASSERT_TRUE(slow.receiveAddress("/synced", 5000ms)) << server.err();
                std::atomic<bool> stop{false};
                std::thread asking([&] {
                    while (!stop.load()) {
                        slow.send(Msg("/b_getn").i(0).i(0).i(16000).bytes());
                        std::this_thread::sleep_for(100ms);
                    }
                });
                e2e::TransportClient quick = client(quickConnected);
                double slowest = 0;
                for (int k = 1; k <= 10; ++k) {
                    const auto sent = std::chrono::steady_clock::now();
                    ASSERT_TRUE(quick.send(Msg("/sync").i(k).bytes()));
                    const auto got = quick.receiveAddress("/synced", 5000ms);
                    ASSERT_TRUE(got) << "sync " << k << " was not answered\n" << server.err();
                    EXPECT_EQ(osc_test::parse(*got).i(0), k);
                    slowest = std::max(slowest, std::chrono::duration<double, std::milli>(
                                                    std::chrono::steady_clock::now() - sent).count());
                    std::this_thread::sleep_for(50ms);
                }
                stop.store(true);
                asking.join();
                std::printf("[ measure  ] %s: slowest /synced %.1f ms\n", t.name.c_str(), slowest);
            }
        }
        EXPECT_EQ(server.stop(), 0) << server.err();
    }
}

// Over a stream a client that reads nothing holds its replies in a queue of
// its own: another client is answered meanwhile, the slow one still gets
// every reply whole and in order once it reads, and only a pile beyond its
// budget drops it, counted and logged.
TEST(ReplyDelivery, AStreamClientThatReadsNothingHoldsUpNoOtherClientAndIsDroppedOnlyOverItsBudget) {
    // Reads of about 80 KB each: more than the socket buffers hold, less than
    // the budget, so that a sender waiting on the slow client would stall
    // until the write deadline dropped it. TCP's buffers grow to megabytes.
    struct Case {
        bool overTcp;
        int held;
    } cases[] = {{true, 72}, {false, 24}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.overTcp ? "TCP" : "Unix stream socket");
        const int kHeld = c.held;
        TempDir dir("stream");
        const std::string path = dir / "cmd.sock";
        const int port = e2e::freeTcpPort();
        ServerProcess server;
        if (c.overTcp) {
            startOnTcp(server, port);
        } else {
            server.launch({"--uds", path});
            ASSERT_TRUE(server.waitForErr("  UDS stream socket " + path + " (max ", 20s)) << server.err();
        }
        auto connect = [&](StreamClient& client) {
            return c.overTcp ? client.connectTcp(port) : client.connectUnix(path);
        };
        StreamClient slow;
        ASSERT_TRUE(connect(slow));
        for (const std::string& p : markedBuffer()) ASSERT_TRUE(slow.send(p));
        ASSERT_TRUE(slow.receiveAddress("/synced", 5000ms)) << server.err();
        ASSERT_TRUE(slow.receiveAddress("/synced", 5000ms)) << server.err();
        // The other client's answer to each read's "/sync" comes after that
        // read's reply has been handed on: a burst of large reads meets the
        // reply ring's own limit, which is not what this is about.
        StreamClient quick;
        ASSERT_TRUE(connect(quick));
        for (int k = 0; k < kHeld; ++k) {
            ASSERT_TRUE(slow.send(Msg("/b_getn").i(0).i(0).i(16000).bytes()));
            ASSERT_TRUE(quick.send(Msg("/sync").i(k).bytes()));
            const auto d = quick.receiveAddress("/synced", 5000ms);
            ASSERT_TRUE(d) << "sync " << k << " was not answered\n" << server.err();
            EXPECT_EQ(osc_test::parse(*d).i(0), k);
        }
        ASSERT_TRUE(slow.send(Msg("/sync").i(3).bytes()));
        // Only now does the slow client read: it was never dropped, and every
        // reply is whole.
        for (int k = 0; k < kHeld; ++k) {
            int32_t next = 0;
            while (next < 16000) {
                const auto d = slow.receive(5000ms);
                ASSERT_TRUE(d) << "read " << k << " of the slow client is missing from " << next << "\n"
                               << server.err();
                const Parsed p = osc_test::parse(*d);
                ASSERT_EQ(p.address, "/b_setn");
                ASSERT_EQ(p.i(1), next) << "read " << k << "\n" << server.err();
                for (int32_t v = 0; v < p.i(2); ++v) ASSERT_EQ(p.f(3 + v), markedValue(next + v)) << next + v;
                next += p.i(2);
            }
        }
        const auto synced = slow.receive(5000ms);
        ASSERT_TRUE(synced) << server.err();
        EXPECT_EQ(osc_test::parse(*synced).i(0), 3);
        EXPECT_EQ(repliesLost(server.port()), 0u);

        // Far more than the budget, unread: the slow client alone pays.
        for (int k = 0; k < 160; ++k) {
            (void)slow.send(Msg("/b_getn").i(0).i(0).i(16000).bytes());
            ASSERT_TRUE(quick.send(Msg("/sync").i(k).bytes()));
            ASSERT_TRUE(quick.receiveAddress("/synced", 5000ms)) << "sync " << k << "\n" << server.err();
        }
        ASSERT_TRUE(server.waitForErr(" bytes of replies wait unread, over its send budget of 4194304; ", 10s))
            << server.err();
        EXPECT_TRUE(e2e::eventually([&] { return repliesLost(server.port()) > 0; }, 5s)) << server.err();
        EXPECT_TRUE(slow.waitClosed(10000ms));
        ASSERT_TRUE(quick.send(Msg("/sync").i(99).bytes()));
        EXPECT_TRUE(quick.receiveAddress("/synced", 5000ms)) << server.err();
        EXPECT_EQ(server.stop(), 0) << server.err();
    }
}

// A client that stops reading with its replies under the budget but more
// than the sockets hold is dropped when a reply misses its write deadline,
// and the replies that went with it are counted beside those lost over a
// budget.
TEST(ReplyDelivery, AStreamClientThatStopsReadingIsDroppedAtTheWriteDeadlineWithItsRepliesCounted) {
    for (const bool overTcp : {true, false}) {
        SCOPED_TRACE(overTcp ? "TCP" : "Unix stream socket");
        TempDir dir("deadline");
        const std::string path = dir / "cmd.sock";
        const int port = e2e::freeTcpPort();
        ServerProcess server;
        if (overTcp) {
            startOnTcp(server, port);
        } else {
            server.launch({"--uds", path});
            ASSERT_TRUE(server.waitForErr("  UDS stream socket " + path + " (max ", 20s)) << server.err();
        }
        StreamClient slow;
        slow.limitReceiveBuffer(4096);
        ASSERT_TRUE(overTcp ? slow.connectTcp(port) : slow.connectUnix(path));
        for (const std::string& p : markedBuffer()) ASSERT_TRUE(slow.send(p));
        ASSERT_TRUE(slow.receiveAddress("/synced", 5000ms)) << server.err();
        ASSERT_TRUE(slow.receiveAddress("/synced", 5000ms)) << server.err();
        // About 2.6 MB of replies: below the 4 MiB budget, above what the
        // sockets take.
        for (int k = 0; k < 40; ++k) ASSERT_TRUE(slow.send(Msg("/b_getn").i(0).i(0).i(16000).bytes()));
        ASSERT_TRUE(server.waitForErr(" dropped — reply write failed: ", 20s)) << server.err();
        EXPECT_TRUE(slow.waitClosed(10000ms));
        EXPECT_TRUE(e2e::eventually([&] { return repliesLost(server.port()) > 0; }, 5s))
            << "the replies that went with the connection are counted\n" << server.err();
        EXPECT_EQ(server.err().find("over its send budget"), std::string::npos) << server.err();
        EXPECT_EQ(server.stop(), 0) << server.err();
    }
}

// Over each transport whose datagram carries less than the reply, every
// value of a "/b_getn" arrives, in several "/b_setn" of whole runs.
TEST(ReplyDelivery, AReadLargerThanOneDatagramArrivesWholeInSeveralReplies) {
    struct Transport {
        const char* name;
        size_t largest;  // one datagram, or the largest message the server builds
        std::function<void(ServerProcess&)> start;
        std::function<bool(const std::string&)> send;
        std::function<std::optional<std::string>(const std::string&)> receive;
    };
    TempDir dir("split");
    const std::string path = dir / "cmd.sock";
    ServerProcess udpServer;
    UdpClient udp;
    ServerProcess unixServer;
    UnixDgramClient unixClient(dir / "me.sock");
    const std::vector<Transport> transports{
        {"UDP", 65507, [&](ServerProcess& s) { ASSERT_TRUE(s.start()) << s.err(); },
         [&](const std::string& p) { return udp.send(udpServer.port(), p); },
         [&](const std::string& a) { return udp.receiveAddress(a, 5000ms); }},
        {"Unix datagram", 65516, [&](ServerProcess& s) { startOnUnixDgram(s, path); },
         [&](const std::string& p) { return unixClient.send(path, p); },
         [&](const std::string& a) { return unixClient.receiveAddress(a, 5000ms); }},
    };
    ServerProcess* servers[] = {&udpServer, &unixServer};
    for (size_t t = 0; t < transports.size(); ++t) {
        const Transport& tr = transports[t];
        ServerProcess& server = *servers[t];
        tr.start(server);
        for (const std::string& p : markedBuffer()) ASSERT_TRUE(tr.send(p));
        ASSERT_TRUE(tr.receive("/synced")) << tr.name << "\n" << server.err();
        ASSERT_TRUE(tr.receive("/synced")) << tr.name << "\n" << server.err();
        // Two runs, the second starting where the first message would be full.
        ASSERT_TRUE(tr.send(Msg("/b_getn").i(0).i(0).i(16000).i(13090).i(20).bytes()));
        std::vector<std::pair<int32_t, int32_t>> runs;  // first, count as they arrive
        int32_t values = 0;
        int messages = 0;
        while (values < 16020) {
            const auto d = tr.receive("/b_setn");
            ASSERT_TRUE(d) << tr.name << ": " << values << " values arrived\n" << server.err();
            ++messages;
            EXPECT_LE(d->size(), tr.largest) << tr.name;
            const Parsed p = osc_test::parse(*d);
            EXPECT_EQ(p.i(0), 0);
            for (size_t k = 1; k + 1 < p.args.size();) {
                const int32_t first = p.i(k), n = p.i(k + 1);
                for (int32_t v = 0; v < n; ++v)
                    ASSERT_EQ(p.f(k + 2 + v), markedValue(first + v)) << tr.name << " index " << first + v;
                if (!runs.empty() && runs.back().first + runs.back().second == first)
                    runs.back().second += n;
                else
                    runs.push_back({first, n});
                values += n;
                k += 2 + size_t(n);
            }
        }
        EXPECT_GE(messages, 2) << tr.name;
        const std::vector<std::pair<int32_t, int32_t>> whole{{0, 16000}, {13090, 20}};
        EXPECT_EQ(runs, whole) << tr.name;
        EXPECT_EQ(server.stop(), 0) << server.err();
    }
}

// A burst of reads whose answers together far outgrow the reply ring and
// what holds replies beside it: every answer comes, in order, and the
// "/sync" after them last.
TEST(ReplyDelivery, ABurstOfLargeReadsIsAnsweredWhole) {
    constexpr int kReads = 48;  // 3 MB of answers, inside the stream's own budget
    ServerProcess server;
    const int port = e2e::freeTcpPort();
    startOnTcp(server, port);
    StreamClient client;
    ASSERT_TRUE(client.connectTcp(port));
    for (const std::string& p : markedBuffer()) ASSERT_TRUE(client.send(p));
    ASSERT_TRUE(client.receiveAddress("/synced", 5000ms)) << server.err();
    ASSERT_TRUE(client.receiveAddress("/synced", 5000ms)) << server.err();
    for (int r = 0; r < kReads; ++r) ASSERT_TRUE(client.send(Msg("/b_getn").i(0).i(0).i(16000).bytes()));
    ASSERT_TRUE(client.send(Msg("/sync").i(3).bytes()));
    int64_t values = 0;
    int32_t next = 0;  // the index the next run must start at
    for (;;) {
        const auto d = client.receive(10000ms);
        ASSERT_TRUE(d) << values << " of " << int64_t{kReads} * 16000 << " values arrived\n" << server.err();
        const Parsed p = osc_test::parse(*d);
        if (p.address == "/synced") break;
        ASSERT_EQ(p.address, "/b_setn") << server.err();
        for (size_t k = 1; k + 1 < p.args.size();) {
            const int32_t first = p.i(k), n = p.i(k + 1);
            ASSERT_EQ(first, next) << "after " << values << " values";
            for (int32_t v = 0; v < n; ++v) ASSERT_EQ(p.f(k + 2 + v), markedValue(first + v));
            next = (first + n) % 16000;
            values += n;
            k += 2 + size_t(n);
        }
    }
    EXPECT_EQ(values, int64_t{kReads} * 16000) << server.err();
    EXPECT_EQ(server.stop(), 0) << server.err();
}

TEST(ReplyDelivery, RegistrationsEndWithTheirConnections) {
    ServerProcess server;
    const int port = e2e::freeTcpPort();
    startOnTcp(server, port);
    // More clients than there are slots, one after another, each leaving
    // without "/notify 0".
    for (int n = 0; n < 70; ++n) {
        StreamClient client;
        ASSERT_TRUE(client.connectTcp(port));
        ASSERT_TRUE(client.send(Msg("/notify").i(1).bytes()));
        std::optional<std::string> d;
        while ((d = client.receive(5000ms))) {
            const Parsed p = osc_test::parse(*d);
            if (p.address == "/done" || p.address == "/fail") break;
        }
        ASSERT_TRUE(d) << "client " << n << " had no answer\n" << server.err();
        const Parsed p = osc_test::parse(*d);
        ASSERT_EQ(p.address, "/done") << "client " << n << ": " << (p.args.size() > 1 ? p.s(1) : "");
        EXPECT_EQ(p.s(0), "/notify");
        EXPECT_EQ(p.i(2), 64);
    }
    EXPECT_EQ(server.stop(), 0) << server.err();
}

// Over datagrams the server learns that a client has gone when the system
// refuses what is sent to it: a UDP port with no socket, a socket path with
// nothing bound.
TEST(ReplyDelivery, RegistrationsEndWithDatagramClientsWhoseSocketsAreGone) {
    struct Client {
        std::function<bool(const std::string&)> send;
        std::function<std::optional<std::string>(const std::string&)> receive;
        std::function<void()> leave;
    };
    struct Transport {
        const char* name;
        std::function<void(ServerProcess&)> start;
        std::function<Client(ServerProcess&, int)> client;
    };
    TempDir dir("gone");
    const std::string path = dir / "cmd.sock";
    const std::vector<Transport> transports{
        {"UDP", [](ServerProcess& s) { ASSERT_TRUE(s.start()) << s.err(); },
         [](ServerProcess& s, int) {
             auto c = std::make_shared<std::unique_ptr<UdpClient>>(std::make_unique<UdpClient>());
             const int port = s.port();
             return Client{[c, port](const std::string& p) { return (*c)->send(port, p); },
                           [c](const std::string& a) { return (*c)->receiveAddress(a, 5000ms); },
                           [c] { c->reset(); }};
         }},
        {"Unix datagram", [&](ServerProcess& s) { startOnUnixDgram(s, path); },
         [&](ServerProcess&, int n) {
             auto c = std::make_shared<std::unique_ptr<UnixDgramClient>>(
                 std::make_unique<UnixDgramClient>(dir / ("c" + std::to_string(n) + ".sock")));
             return Client{[c, path](const std::string& p) { return (*c)->send(path, p); },
                           [c](const std::string& a) { return (*c)->receiveAddress(a, 5000ms); },
                           [c] { c->reset(); }};
         }},
    };
    for (const Transport& tr : transports) {
        ServerProcess server;
        tr.start(server);
        for (int n = 0; n < 64; ++n) {
            Client c = tr.client(server, n);
            ASSERT_TRUE(c.send(Msg("/notify").i(1).bytes()));
            ASSERT_TRUE(c.receive("/done")) << tr.name << " client " << n << "\n" << server.err();
            c.leave();
        }
        // Notifications to the clients that left tell the server they are gone.
        Client late = tr.client(server, 99);
        for (int g = 0; g < 2; ++g) {
            ASSERT_TRUE(late.send(Msg("/g_new").i(5000 + g).i(0).i(0).bytes()));
            ASSERT_TRUE(late.send(Msg("/sync").i(g).bytes()));
            ASSERT_TRUE(late.receive("/synced")) << tr.name << "\n" << server.err();
        }
        ASSERT_TRUE(late.send(Msg("/notify").i(1).bytes()));
        ASSERT_TRUE(late.receive("/done")) << tr.name << ": the slots stayed taken\n" << server.err();
        EXPECT_EQ(server.stop(), 0) << server.err();
    }
}

TEST(ReplyDelivery, TheRefusalOfARegistrationSaysHowManySlotsThereAreAndHowToFreeOne) {
    ServerProcess server;
    ASSERT_TRUE(server.start()) << server.err();
    std::vector<std::unique_ptr<UdpClient>> clients;
    for (int n = 0; n < 64; ++n) {
        clients.push_back(std::make_unique<UdpClient>());
        ASSERT_TRUE(clients.back()->send(server.port(), Msg("/notify").i(1).bytes()));
        ASSERT_TRUE(clients.back()->receiveAddress("/done", 5000ms)) << n << "\n" << server.err();
    }
    UdpClient late;
    ASSERT_TRUE(late.send(server.port(), Msg("/notify").i(1).bytes()));
    const auto d = late.receiveAddress("/fail", 5000ms);
    ASSERT_TRUE(d) << server.err();
    EXPECT_EQ(osc_test::parse(*d).s(1),
              "too many users: all 64 notification slots are taken; a client frees its slot with "
              "/notify 0 or by closing its connection or socket\n");
    // One client gives its slot back, and the newcomer takes it.
    ASSERT_TRUE(clients[7]->send(server.port(), Msg("/notify").i(0).bytes()));
    ASSERT_TRUE(clients[7]->receiveAddress("/done", 5000ms)) << server.err();
    ASSERT_TRUE(late.send(server.port(), Msg("/notify").i(1).bytes()));
    const auto again = late.receiveAddress("/done", 5000ms);
    ASSERT_TRUE(again) << server.err();
    EXPECT_EQ(osc_test::parse(*again).i(1), 7);
    EXPECT_EQ(server.stop(), 0) << server.err();
}

TEST(ReplyDelivery, TheExamplesRegistrationEndsWithTheProgram) {
    const std::string python = "/usr/bin/python3";
    ASSERT_EQ(access(python.c_str(), X_OK), 0) << "python3 is installed by scripts/install-deps.sh";
    ServerProcess server;
    ASSERT_TRUE(server.start()) << server.err();
    // The examples' own client, registering as they do; the second run
    // fails inside the block, and gives its slot back all the same.
    const std::string program =
        "import sys\n"
        "sys.path.insert(0, sys.argv[1])\n"
        "from oscclient import Server\n"
        "server = Server('127.0.0.1', int(sys.argv[2]), timeout=5.0)\n"
        "with server.registered():\n"
        "    server.ask('/synced', '/sync', 1)\n"
        "    if sys.argv[3] == 'fail':\n"
        "        raise SystemExit(3)\n";
    const std::string examples = std::string(CORV_SOURCE_DIR).append("/examples");
    for (int n = 0; n < 70; ++n) {
        const bool fail = n == 1;
        const e2e::RunResult run =
            e2e::runToExit({"-c", program, examples,
                            std::to_string(server.port()), fail ? "fail" : "pass"},
                           30s, python);
        ASSERT_EQ(run.status, fail ? 3 : 0) << "run " << n << "\n" << run.err << server.err();
    }
    EXPECT_EQ(server.stop(), 0) << server.err();
}

TEST(ReplyDelivery, AConnectionOverTheCapIsToldWhyBeforeItCloses) {
    ServerProcess server;
    const int port = e2e::freeTcpPort();
    startOnTcp(server, port, {"--max-connections", "1"});
    StreamClient first;
    ASSERT_TRUE(first.connectTcp(port));
    ASSERT_TRUE(first.send(Msg("/sync").i(1).bytes()));
    ASSERT_TRUE(first.receiveAddress("/synced", 5000ms)) << server.err();
    // Refused both with and without a command already on its way.
    for (const bool sends : {false, true}) {
        StreamClient second;
        ASSERT_TRUE(second.connectTcp(port));
        if (sends) (void)second.send(Msg("/sync").i(2).bytes());
        const auto d = second.receive(5000ms);
        ASSERT_TRUE(d) << "no reason given\n" << server.err();
        const Parsed p = osc_test::parse(*d);
        EXPECT_EQ(p.address, "/fail");
        EXPECT_EQ(p.s(0), "connection");
        EXPECT_EQ(p.s(1), "too many connections: all 1 are in use and none has been idle 5 s; try again when one closes");
        EXPECT_TRUE(second.waitClosed(5000ms));
    }
    EXPECT_TRUE(server.waitForErr("[osc] stream connection refused — too many connections: all 1 are in use", 5s))
        << server.err();
    // The first client is still served.
    ASSERT_TRUE(first.send(Msg("/sync").i(3).bytes()));
    EXPECT_TRUE(first.receiveAddress("/synced", 5000ms)) << server.err();
    EXPECT_EQ(server.stop(), 0) << server.err();
}

}  // namespace
}  // namespace reply_delivery_test
