// A client that sends commands far faster than the engine takes them (about
// 12,000 a second), on every command transport: a stream loses nothing, its
// reader waiting for room while the kernel slows the sender; a datagram the
// engine has no room for is lost only with a word to its sender and the log;
// the peer plane keeps what waits in the segment. Meanwhile another client's
// "/sync" is answered long before the flood is, and hostile floods from many
// senders at once cost a well-behaved one no answer.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Eventually.h"
#include "OscTestCodec.h"
#include "ServerProcess.h"
#include "TempDir.h"
#include "TestLane.h"
#include "CommandTransports.h"

using namespace std::chrono_literals;
using e2e::CommandTransport;
using e2e::TransportClient;
using osc_test::Msg;
using osc_test::Parsed;

namespace inbound_flood_test {
namespace {

constexpr int kCommands = 60000;
constexpr int kBuses = 16000;
using Clock = std::chrono::steady_clock;

// The value the flood leaves on a bus: the last i with i mod kBuses == bus.
float lastValueOf(int bus) {
    int i = bus;
    while (i + kBuses < kCommands) i += kBuses;
    return float(i);
}

// A stream's reader waits for the engine's room, and so does the peer in
// its plane: nothing they send is lost. A datagram the engine has no room
// for is lost, and told.
bool waitsForRoom(const CommandTransport& t) {
    const std::string name = t.name;
    return name == "TCP" || name == "UnixStream" || name == "SharedMemory";
}

// What a flooding client heard besides its own "/synced": the losses its
// sender was told of.
struct Heard {
    uint64_t toldLost = 0;
    void take(const Parsed& p) {
        if (p.address == "/fail" && p.tags == ",ssi" && p.s(1) == "commands lost") toldLost += uint64_t(p.i(2));
    }
};

// "/sync" until one is answered: a datagram's own "/sync" may be lost too
// while its share is full.
bool syncThrough(const TransportClient& c, Heard& heard, int32_t id) {
    for (int attempt = 0; attempt < 20; ++attempt) {
        if (!c.send(Msg("/sync").i(id + attempt).bytes())) {
            std::this_thread::sleep_for(10ms);
            continue;
        }
        const auto end = Clock::now() + e2e::scaled(3s);
        while (Clock::now() < end) {
            const auto d = c.receive(200ms);
            if (!d) continue;
            const Parsed p = osc_test::parse(*d);
            heard.take(p);
            if (p.address == "/synced") return true;
        }
    }
    return false;
}

// The buses' values, read in pieces that fit a datagram.
std::vector<float> readBuses(const TransportClient& c, Heard& heard) {
    std::vector<float> values(kBuses, -1.f);
    for (int start = 0; start < kBuses; start += 1000) {
        EXPECT_TRUE(c.send(Msg("/c_getn").i(start).i(1000).bytes()));
        const auto end = Clock::now() + e2e::scaled(5s);
        bool got = false;
        while (!got && Clock::now() < end) {
            const auto d = c.receive(200ms);
            if (!d) continue;
            const Parsed p = osc_test::parse(*d);
            heard.take(p);
            if (p.address != "/c_setn" || p.args.size() < 2 || p.i(0) != start) continue;
            for (int k = 0; k < p.i(1) && size_t(k) + 2 < p.args.size(); ++k) values[size_t(start + k)] = p.f(size_t(k) + 2);
            got = true;
        }
        EXPECT_TRUE(got) << "no /c_setn for " << start;
    }
    return values;
}

// Datagrams the kernel dropped at the server's UDP port before the server
// read them: losses of the network, which the server cannot see.
uint64_t kernelDropsAtUdpPort(int port) {
    std::ifstream f("/proc/net/udp");
    std::string line;
    std::getline(f, line);
    uint64_t drops = 0;
    char portHex[8];
    std::snprintf(portHex, sizeof portHex, ":%04X", port);
    while (std::getline(f, line)) {
        std::istringstream in(line);
        std::string slot, local;
        in >> slot >> local;
        if (local.size() < 5 || local.compare(local.size() - 5, 5, portHex) != 0) continue;
        std::string field;
        std::vector<std::string> rest;
        while (in >> field) rest.push_back(field);
        if (!rest.empty()) drops += std::stoull(rest.back());
    }
    return drops;
}

// A well-behaved client asking "/sync" while a flood runs, one at a time:
// each waits for its answer (a Unix datagram client that leaves ten replies
// unread loses the next, the system's queue per socket, so the witness
// never has more than one on its way), then the next is sent 50 ms later.
// Every one must be answered. Read its figures once stopped.
class Witness {
public:
    explicit Witness(TransportClient c) : mClient(std::move(c)) {}
    ~Witness() { stop(); }
    void start() {
        mRunning = true;
        mThread = std::thread([this] { run(); });
    }
    void stop() {
        mRunning = false;
        if (mThread.joinable()) mThread.join();
    }
    size_t sent() const { return mSent.size(); }
    size_t answered() const { return mAnswered.load(); }
    // Of the "/sync"s sent between the two times, how many, and how many of
    // them were answered before `by`.
    std::pair<size_t, size_t> answeredBy(Clock::time_point from, Clock::time_point by) const {
        size_t sent = 0, answered = 0;
        for (size_t k = 0; k < mSent.size(); ++k) {
            if (mSent[k] < from || mSent[k] >= by) continue;
            ++sent;
            if (mAnsweredAt[k] != Clock::time_point{} && mAnsweredAt[k] < by) ++answered;
        }
        return {sent, answered};
    }
    long long slowestMs() const {
        long long slowest = 0;
        for (size_t k = 0; k < mSent.size(); ++k)
            if (mAnsweredAt[k] != Clock::time_point{})
                slowest = std::max<long long>(
                    slowest, std::chrono::duration_cast<std::chrono::milliseconds>(mAnsweredAt[k] - mSent[k]).count());
        return slowest;
    }

private:
    void run() {
        while (mRunning) {
            const int32_t id = int32_t(mSent.size()) + 1;
            mSent.push_back(Clock::now());
            mAnsweredAt.emplace_back();
            mClient.send(Msg("/sync").i(id).bytes());
            const auto giveUp = Clock::now() + e2e::scaled(10s);
            while (Clock::now() < giveUp) {
                const auto d = mClient.receive(100ms);
                if (!d) continue;
                const Parsed p = osc_test::parse(*d);
                if (p.address == "/synced" && !p.args.empty() && p.i(0) == id) {
                    mAnsweredAt.back() = Clock::now();
                    ++mAnswered;
                    break;
                }
            }
            std::this_thread::sleep_for(50ms);
        }
    }

    TransportClient mClient;
    std::thread mThread;
    std::atomic<bool> mRunning{false};
    std::vector<Clock::time_point> mSent;
    std::vector<Clock::time_point> mAnsweredAt;
    std::atomic<size_t> mAnswered{0};
};

// Sends the flood as fast as the transport takes it; the peer plane's ring
// refuses a record while full, and the peer tries again.
void flood(const TransportClient& c, int first, int count) {
    for (int i = first; i < first + count; ++i) {
        const std::string m = Msg("/c_set").i(i % kBuses).f(float(i)).bytes();
        while (!c.send(m)) std::this_thread::yield();
    }
}

TEST(InboundFlood, EveryTransportLosesNothingOrSaysSoAndAnswersAnotherClientMeanwhile) {
    CORV_SKIP_WHEN_EMULATED("the flood outruns the engine only in real time");
    std::printf("[ figure ] | transport | commands | buses wrong | told lost | kernel drops | witness /sync | slowest |\n");
    for (const CommandTransport& tc : e2e::commandTransports()) {
        SCOPED_TRACE(tc.name);
        e2e::TempDir dir("flood");
        e2e::ServerProcess server;
        ASSERT_TRUE(tc.start(server, dir, {})) << server.err();
        const auto make = [&] { return tc.client(server, dir); };
        const TransportClient flooder = make();
        std::unique_ptr<Witness> witness;
        if (tc.manyClients) {
            witness = std::make_unique<Witness>(make());
            witness->start();
            // The witness is heard before the flood begins.
            ASSERT_TRUE(e2e::eventually([&] { return witness->answered() >= 2; }, 5s, 5ms)) << server.err();
        }
        const Clock::time_point floodBegan = Clock::now();
        flood(flooder, 0, kCommands);
        Heard heard;
        ASSERT_TRUE(syncThrough(flooder, heard, 1000000)) << server.err();
        const Clock::time_point floodAnswered = Clock::now();
        const uint64_t dropped = std::string(tc.name) == "UDP" ? kernelDropsAtUdpPort(server.port()) : 0;
        if (witness) {
            witness->stop();
            // A datagram the kernel dropped before the server could read it
            // (a slow receive thread, as under the thread checker) may be the
            // witness's: judged only where the kernel dropped none.
            if (dropped == 0) {
                EXPECT_EQ(witness->answered(), witness->sent()) << server.err();
            }
            // A stream's flood waits for the engine, several seconds of its
            // work: the witness is answered again and again meanwhile, not
            // once behind it.
            if (waitsForRoom(tc)) {
                const auto [during, answered] = witness->answeredBy(floodBegan, floodAnswered);
                EXPECT_GE(answered, 10u) << answered << " of " << during << " during the flood";
            }
        }
        const std::vector<float> values = readBuses(flooder, heard);
        size_t wrong = 0;
        for (int b = 0; b < kBuses; ++b)
            if (values[size_t(b)] != lastValueOf(b)) ++wrong;
        if (waitsForRoom(tc)) {
            EXPECT_EQ(wrong, 0u) << server.err();
            EXPECT_EQ(heard.toldLost, 0u);
        } else {
            // The first loss is told at once, the ones after it together a
            // second later, once the sender is heard again: a slow server
            // (the address checker's, on two cores) may still owe them when
            // the buses have been read, so the flooder asks until it has
            // heard them, as a client that wants its count would.
            const auto tellBy = Clock::now() + e2e::scaled(5s);
            for (int32_t id = 2000000; wrong > heard.toldLost + dropped && Clock::now() < tellBy; id += 100) {
                std::this_thread::sleep_for(100ms);
                ASSERT_TRUE(syncThrough(flooder, heard, id)) << server.err();
            }
            // Every bus without its last value lost it in a way that was told,
            // or to the kernel before the server read it.
            EXPECT_LE(wrong, heard.toldLost + dropped) << server.err();
            if (heard.toldLost > 0) {
                EXPECT_TRUE(server.waitForErr(") lost: the server had no room for this sender's datagrams; told with",
                                              5s))
                    << server.err();
            }
        }
        std::printf("[ figure ] | %s | %d | %zu | %llu | %llu | %s | %lld ms |\n", tc.name, kCommands, wrong,
                    (unsigned long long)heard.toldLost, (unsigned long long)dropped,
                    witness ? (std::to_string(witness->answered()) + " of " + std::to_string(witness->sent())).c_str()
                            : "-",
                    witness ? witness->slowestMs() : 0LL);
        std::fflush(stdout);
        EXPECT_EQ(server.stop(), 0) << server.err();
    }
}

// Three clients flood at once, from their own sockets, as a hostile peer
// with many source ports would: the ring is shared out among the callers, so
// the well-behaved client's "/sync" always finds room and is answered.
TEST(InboundFlood, ManyFloodersAtOnceCostAWellBehavedClientNoAnswer) {
    CORV_SKIP_WHEN_EMULATED("the flood outruns the engine only in real time");
    constexpr int kFlooders = 3;  // the fourth of the stream transports' connections is the witness's
    for (const CommandTransport& tc : e2e::commandTransports()) {
        if (!tc.manyClients) continue;
        SCOPED_TRACE(tc.name);
        e2e::TempDir dir("floods");
        e2e::ServerProcess server;
        ASSERT_TRUE(tc.start(server, dir, {})) << server.err();
        const auto make = [&] { return tc.client(server, dir); };
        std::vector<TransportClient> flooders;
        for (int k = 0; k < kFlooders; ++k) flooders.push_back(make());
        Witness witness(make());
        witness.start();
        ASSERT_TRUE(e2e::eventually([&] { return witness.answered() >= 2; }, 5s, 5ms)) << server.err();
        std::vector<std::thread> threads;
        for (int k = 0; k < kFlooders; ++k)
            threads.emplace_back([&, k] { flood(flooders[size_t(k)], k * (kCommands / kFlooders), kCommands / kFlooders); });
        for (std::thread& t : threads) t.join();
        for (int k = 0; k < kFlooders; ++k) {
            Heard heard;
            ASSERT_TRUE(syncThrough(flooders[size_t(k)], heard, 2000000)) << server.err();
        }
        witness.stop();
        const uint64_t dropped = std::string(tc.name) == "UDP" ? kernelDropsAtUdpPort(server.port()) : 0;
        if (dropped == 0) {
            EXPECT_EQ(witness.answered(), witness.sent()) << server.err();
        }
        std::printf("[ figure ] | %s, %d flooders | witness %zu of %zu answered, slowest %lld ms, %llu kernel drops |\n",
                    tc.name, kFlooders, witness.answered(), witness.sent(), witness.slowestMs(),
                    (unsigned long long)dropped);
        std::fflush(stdout);
        EXPECT_EQ(server.stop(), 0) << server.err();
    }
}

}  // namespace
}  // namespace inbound_flood_test
