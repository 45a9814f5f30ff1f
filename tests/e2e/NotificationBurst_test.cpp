// Bursts of node notifications with many registered clients: every client
// gets every "/n_go" of a thousand "/s_new" sent back to back, of 1,100 due
// in one block and of 10,000 in 40 bundles, untimed or due at once; when a
// single command posts more than the server's notification queue holds,
// every client is told how many it missed; and the node-tree mirror counts
// and logs the nodes it has no row for.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "CommandTransports.h"
#include "E2eHelpers.h"
#include "E2eTone.h"
#include "LogSummaries.h"
#include "OscTestCodec.h"
#include "ServedFixture.h"
#include "ServerProcess.h"

using namespace std::chrono_literals;
using e2e::UdpClient;
using osc_test::Msg;

namespace notification_burst_test {
namespace {

constexpr int kClients = 32;
constexpr int32_t kFirstId = 5000;

// What one registered client has seen of the burst.
struct Tally {
    std::set<int32_t> goes;  // distinct node ids of "/n_go"
    int32_t lost = 0;         // the count of a "/fail" "/notify" "notifications lost"
    int lostReports = 0;
};

struct Burst : e2e::Served {
    std::vector<std::unique_ptr<UdpClient>> clients;
    std::vector<Tally> tallies;

    // kClients clients, each registered with "/notify 1", and the tone
    // definition loaded.
    void registerClients(int count) {
        for (int k = 0; k < count; ++k) {
            clients.push_back(std::make_unique<UdpClient>());
            const auto done = ask(*clients.back(), Msg("/notify").i(1).bytes(), "/done");
            ASSERT_TRUE(done) << "client " << k << " not registered";
            ASSERT_EQ(done->s(0), "/notify");
        }
        tallies.assign(size_t(count), Tally{});
        ASSERT_TRUE(ask(Msg("/d_recv").b(e2e::toneDefinition("burst-tone")).bytes(), "/done"));
    }

    // Reads every client until each has accounted for `expected` nodes (seen
    // or reported lost), or the cap for a loaded machine passes.
    void collect(size_t expected, std::chrono::seconds cap = 60s) {
        const auto end = std::chrono::steady_clock::now() + cap;
        std::vector<pollfd> fds;
        for (const auto& c : clients) fds.push_back(pollfd{c->fd(), POLLIN, 0});
        const auto settled = [&] {
            for (const Tally& t : tallies)
                if (t.goes.size() + size_t(t.lost) < expected) return false;
            return true;
        };
        while (!settled() && std::chrono::steady_clock::now() < end) {
            if (poll(fds.data(), fds.size(), 200) <= 0) continue;
            for (size_t k = 0; k < fds.size(); ++k) {
                if (!(fds[k].revents & POLLIN)) continue;
                while (auto d = clients[k]->receive(0ms)) {
                    const osc_test::Parsed p = osc_test::parse(*d);
                    if (p.address == "/n_go" && p.tags.size() > 1 && p.tags[1] == 'i') {
                        tallies[k].goes.insert(p.i(0));
                    } else if (p.address == "/fail" && p.tags == ",ssi" && p.s(0) == "/notify") {
                        EXPECT_EQ(p.s(1), "notifications lost");
                        tallies[k].lost += p.i(2);
                        tallies[k].lostReports += 1;
                    }
                }
            }
        }
    }

    static std::string sNew(int32_t id) { return Msg("/s_new").s("burst-tone").i(id).i(0).i(0).bytes(); }
};

TEST_F(Burst, EveryClientCountsEveryGoOfAThousandSynthsSentBackToBack) {
    registerClients(kClients);
    constexpr int kSynths = 1000;
    for (int32_t n = 0; n < kSynths; ++n) ASSERT_TRUE(clients[0]->send(server.port(), sNew(kFirstId + n)));
    collect(kSynths);
    for (int k = 0; k < kClients; ++k) {
        EXPECT_EQ(tallies[k].goes.size(), size_t(kSynths)) << "client " << k;
        EXPECT_EQ(tallies[k].lostReports, 0) << "client " << k;
        if (!tallies[k].goes.empty()) {
            EXPECT_EQ(*tallies[k].goes.begin(), kFirstId) << "client " << k;
            EXPECT_EQ(*tallies[k].goes.rbegin(), kFirstId + kSynths - 1) << "client " << k;
        }
    }
    const auto status = ask(Msg("/status").bytes(), "/status.reply");
    ASSERT_TRUE(status);
    EXPECT_EQ(status->i(2), kSynths) << "synths the server counts";
}

// Five bundles of 220 "/s_new", all for the same moment: the block they
// fall due in makes all 1,100 synths, more than the reply ring takes at
// once, and every client still gets every "/n_go" over the next blocks.
TEST_F(Burst, BundlesDueInOneBlockReachEveryClientWhole) {
    server.stop();
    ASSERT_TRUE(server.start({"-n", "2048"})) << server.err();
    constexpr int kClientsHere = 4;
    registerClients(kClientsHere);
    constexpr int kBundles = 5, kPerBundle = 220, kSynths = kBundles * kPerBundle;
    const std::string due = e2e::timedBundle(e2e::ntpNow() + 0.5, "").substr(8, 8);
    for (int b = 0; b < kBundles; ++b) {
        std::vector<std::string> elements;
        for (int32_t n = 0; n < kPerBundle; ++n) elements.push_back(sNew(kFirstId + b * kPerBundle + n));
        std::string bundle = osc_test::bundle(elements);
        bundle.replace(8, 8, due);
        ASSERT_TRUE(clients[0]->send(server.port(), bundle));
    }
    collect(kSynths);
    for (int k = 0; k < kClientsHere; ++k) {
        EXPECT_EQ(tallies[k].goes.size(), size_t(kSynths)) << "client " << k;
        EXPECT_EQ(tallies[k].lostReports, 0) << "client " << k;
    }
    const auto status = ask(Msg("/status").bytes(), "/status.reply");
    ASSERT_TRUE(status);
    EXPECT_EQ(status->i(2), kSynths);
    EXPECT_EQ(server.err().find("notification(s) lost"), std::string::npos) << server.err();
    // The mirror's 1,024 rows hold the root and 1,023 synths; the other 77
    // are counted and logged, not silently left out.
    EXPECT_TRUE(server.waitForErr("[NodeTree] Mirror full! Node", 10s)) << server.err();
    // A line at each doubling of the total, 1 to 64, shows how far past the
    // rows it went: the log's brake writes the first of them and counts the
    // rest into its summary, which follows the second they fell in.
    const std::string kind = "[NodeTree] Mirror fu";
    std::vector<long> totals;
    e2e::HeldBack held;
    const auto accounted = [&] {
        const std::string err = server.err();
        totals.clear();
        const std::string tail = "dropped, total dropped: ";
        for (size_t at = err.find("[NodeTree] Mirror full! Node "); at != std::string::npos;
             at = err.find("[NodeTree] Mirror full! Node ", at + 1)) {
            const size_t t = err.find(tail, at);
            if (t != std::string::npos && t < err.find('\n', at)) totals.push_back(std::stol(err.substr(t + tail.size())));
        }
        held = e2e::heldBackOfKind(err, kind);
        return long(totals.size()) + held.lines + held.unnamed >= 7;
    };
    const auto cap = std::chrono::steady_clock::now() + 10s;
    while (!accounted() && std::chrono::steady_clock::now() < cap) std::this_thread::sleep_for(20ms);
    EXPECT_EQ(long(totals.size()) + held.lines + held.unnamed, 7) << server.err();
    ASSERT_FALSE(totals.empty());
    for (size_t k = 0; k < totals.size(); ++k) EXPECT_EQ(totals[k], 1L << k) << server.err();
}

// 10,000 "/s_new" in 40 bundles of 250, sent at once, first untimed, then
// all due in one block: every "/n_go" arrives. Over the stream transports,
// which lose nothing on the way, so a missing one can only be the server's.
TEST(BurstOverStreams, TenThousandSynthsInFortyBundlesGiveTenThousandGoes) {
    constexpr int kBundles = 40, kPerBundle = 250, kSynths = kBundles * kPerBundle;
    for (const e2e::CommandTransport& t : e2e::commandTransports()) {
        if (std::string(t.name) != "TCP" && std::string(t.name) != "UnixStream") continue;
        SCOPED_TRACE(t.name);
        e2e::TempDir dir("burst");
        e2e::ServerProcess server;
        ASSERT_TRUE(t.start(server, dir, {"-n", "12000", "-m", "65536"})) << server.err();
        e2e::TransportClient c = t.client(server, dir);
        ASSERT_TRUE(c.send(Msg("/notify").i(1).bytes()));
        ASSERT_TRUE(c.receiveAddress("/done", 5000ms)) << server.err();
        ASSERT_TRUE(c.send(Msg("/d_recv").b(e2e::toneDefinition("burst-tone")).bytes()));
        ASSERT_TRUE(c.receiveAddress("/done", 5000ms)) << server.err();
        for (const double dueIn : {0.0, 0.5}) {
            SCOPED_TRACE(dueIn > 0 ? "due at once" : "untimed");
            const std::string due = e2e::timedBundle(e2e::ntpNow() + dueIn, "").substr(8, 8);
            std::set<int32_t> goes;
            int32_t lost = 0;
            // Read while the bundles go out, as a client must: the server
            // drops a connection that leaves a reply unread for 2 s, as a
            // 32-bit run on busy cores did while this one sent.
            std::thread reading([&] {
                while (goes.size() + size_t(lost) < size_t(kSynths)) {
                    const auto d = c.receive(10000ms);
                    if (!d) break;
                    const osc_test::Parsed p = osc_test::parse(*d);
                    if (p.address == "/n_go") goes.insert(p.i(0));
                    if (p.address == "/fail" && p.args.size() == 3) lost += p.i(2);
                }
            });
            bool sent = true;
            for (int b = 0; b < kBundles && sent; ++b) {
                std::vector<std::string> elements;
                for (int32_t n = 0; n < kPerBundle; ++n) elements.push_back(Burst::sNew(kFirstId + b * kPerBundle + n));
                std::string bundle = osc_test::bundle(elements);
                if (dueIn > 0) bundle.replace(8, 8, due);
                sent = c.send(bundle);
            }
            reading.join();
            ASSERT_TRUE(sent) << server.err();
            EXPECT_EQ(goes.size(), size_t(kSynths)) << server.err();
            EXPECT_EQ(lost, 0);
            ASSERT_TRUE(c.send(Msg("/g_freeAll").i(0).bytes()));
            int32_t ends = 0;
            while (ends < kSynths) {
                const auto d = c.receive(10000ms);
                if (!d) break;
                ends += osc_test::parse(*d).address == "/n_end";
            }
            EXPECT_EQ(ends, kSynths) << server.err();
        }
        EXPECT_EQ(server.stop(), 0) << server.err();
    }
}

// One command that posts more node states than the queue holds: the rest
// are lost, and the client is told how many.
TEST(BurstOverStreams, ALossBeyondTheQueueIsStillTold) {
    const e2e::CommandTransport& tcp = e2e::commandTransports()[1];
    ASSERT_STREQ(tcp.name, "TCP");
    e2e::TempDir dir("lost");
    e2e::ServerProcess server;
    ASSERT_TRUE(tcp.start(server, dir, {})) << server.err();
    e2e::TransportClient c = tcp.client(server, dir);
    ASSERT_TRUE(c.send(Msg("/notify").i(1).bytes()));
    ASSERT_TRUE(c.receiveAddress("/done", 5000ms)) << server.err();
    ASSERT_TRUE(c.send(Msg("/g_new").i(1000).i(0).i(0).bytes()));
    constexpr int kQueries = 20000;
    Msg query("/n_query");
    for (int k = 0; k < kQueries; ++k) query.i(1000);
    ASSERT_TRUE(c.send(query.bytes()));
    int infos = 0, lost = 0, reports = 0;
    while (infos + lost < kQueries) {
        const auto d = c.receive(10000ms);
        if (!d) break;
        const osc_test::Parsed p = osc_test::parse(*d);
        infos += p.address == "/n_info";
        if (p.address == "/fail" && p.tags == ",ssi" && p.s(1) == "notifications lost") {
            lost += p.i(2);
            ++reports;
        }
    }
    EXPECT_EQ(infos + lost, kQueries) << server.err();
    EXPECT_GT(lost, 0);
    EXPECT_EQ(reports, 1);
    EXPECT_TRUE(server.waitForErr("notification(s) lost", 10s)) << server.err();
    EXPECT_EQ(server.stop(), 0) << server.err();
}

}  // namespace
}  // namespace notification_burst_test
