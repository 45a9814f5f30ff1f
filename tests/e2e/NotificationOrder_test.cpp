// What a registered client hears of a node says what happened, in the order
// it happened: a synth's "/n_go" before its first "/tr" or reply message and
// its "/n_end" after its last, on every command transport; a repeated
// "/g_new" and "/n_order" tell what they did; and a hidden node's id shows
// in no notification or reply.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "CommandTransports.h"
#include "E2eHelpers.h"
#include "E2eTone.h"
#include "OscTestCodec.h"
#include "QXgfWriter.h"
#include "ServedFixture.h"

using namespace std::chrono_literals;
using osc_test::Msg;

namespace notification_order_test {
namespace {

// At its first block a synth sends "/tr" (id 7, 0.5) and "/rep" (id 9,
// 0.25); with `freeSelf` it also ends in that block.
std::string triggerDefinition(const std::string& name, bool freeSelf) {
    qxgf::Def d(name);
    d.unit("SendTrig", qxgf::kControl, {d.k(1.f), d.k(7.f), d.k(0.5f)}, {});
    d.unit("SendReply", qxgf::kControl,
           {d.k(1.f), d.k(9.f), d.k(4.f), d.k('/'), d.k('r'), d.k('e'), d.k('p'), d.k(0.25f)}, {});
    if (freeSelf) d.unit("FreeSelf", qxgf::kControl, {d.k(1.f)}, {qxgf::kControl});
    return qxgf::file({d});
}

// The addresses of what the client hears of node `id` until `last` comes
// for it (or nothing more comes).
std::vector<std::string> heardOf(e2e::TransportClient& c, int32_t id, const std::string& last) {
    std::vector<std::string> heard;
    while (const auto d = c.receive(5000ms)) {
        const osc_test::Parsed p = osc_test::parse(*d);
        if (p.args.empty() || p.tags.size() < 2 || p.tags[1] != 'i' || p.i(0) != id) continue;
        heard.push_back(p.address);
        if (p.address == last) break;
    }
    return heard;
}

TEST(NotificationOrder, ASynthsStartComesBeforeItsTriggersAndItsEndAfterOnEveryTransport) {
    const std::vector<std::string> startAndFree{"/n_go", "/tr", "/rep"};
    const std::vector<std::string> inOneBlock{"/n_go", "/tr", "/rep", "/n_end"};
    for (const e2e::CommandTransport& t : e2e::commandTransports()) {
        SCOPED_TRACE(t.name);
        e2e::TempDir dir("order");
        e2e::ServerProcess server;
        ASSERT_TRUE(t.start(server, dir, {})) << server.err();
        e2e::TransportClient c = t.client(server, dir);
        ASSERT_TRUE(c.send(Msg("/notify").i(1).bytes()));
        ASSERT_TRUE(c.receiveAddress("/done", 5000ms)) << server.err();
        ASSERT_TRUE(c.send(Msg("/d_recv").b(triggerDefinition("trig", false)).bytes()));
        ASSERT_TRUE(c.receiveAddress("/done", 5000ms)) << server.err();
        ASSERT_TRUE(c.send(Msg("/d_recv").b(triggerDefinition("trig-end", true)).bytes()));
        ASSERT_TRUE(c.receiveAddress("/done", 5000ms)) << server.err();
        // Five starts, each heard whole before the next.
        for (int32_t k = 0; k < 5; ++k) {
            const int32_t id = 1000 + k;
            ASSERT_TRUE(c.send(Msg("/s_new").s("trig").i(id).i(0).i(0).bytes()));
            EXPECT_EQ(heardOf(c, id, "/rep"), startAndFree) << "start " << k;
            ASSERT_TRUE(c.send(Msg("/n_free").i(id).bytes()));
            EXPECT_EQ(heardOf(c, id, "/n_end"), std::vector<std::string>{"/n_end"}) << "start " << k;
            // Started, triggered and freed within one block.
            ASSERT_TRUE(c.send(Msg("/s_new").s("trig-end").i(id + 100).i(0).i(0).bytes()));
            EXPECT_EQ(heardOf(c, id + 100, "/n_end"), inOneBlock) << "start " << k;
        }
        EXPECT_EQ(server.stop(), 0) << server.err();
    }
}

// "/synced" tells a client that everything it sent before is done, and a
// command is not done before its notifications are out: a "/sync" sent right
// behind a command, alone or in one bundle with it, is answered after them,
// on every transport. (They used to wait for the end of the next block, and
// "/synced" went out first.)
TEST(NotificationOrder, ASyncIsAnsweredAfterTheNotificationsOfTheCommandsBeforeItOnEveryTransport) {
    // Each command of the table, then a "/sync": what is heard of which node
    // before "/synced". Nodes 2000 + o to 1005 + o, so that the
    // round sent alone (o = 0) and the round in bundles (o = 1000) meet
    // nothing of each other.
    struct Case {
        const char* name;
        std::function<Msg(int32_t)> command;
        std::function<std::vector<std::string>(int32_t)> heard;
    };
    const auto of = [](const char* address, int32_t node) { return std::string(address) + " " + std::to_string(node); };
    const Case cases[] = {
        {"group", [](int32_t o) { return Msg("/g_new").i(2000 + o).i(1).i(0); },
         [&](int32_t o) { return std::vector<std::string>{of("/n_go", 2000 + o)}; }},
        {"synth", [](int32_t o) { return Msg("/s_new").s("tone").i(1003 + o).i(1).i(2000 + o); },
         [&](int32_t o) { return std::vector<std::string>{of("/n_go", 1003 + o)}; }},
        {"query", [](int32_t o) { return Msg("/n_query").i(1003 + o); },
         [&](int32_t o) { return std::vector<std::string>{of("/n_info", 1003 + o)}; }},
        {"before", [](int32_t o) { return Msg("/s_new").s("tone").i(1004 + o).i(2).i(1003 + o); },
         [&](int32_t o) { return std::vector<std::string>{of("/n_go", 1004 + o)}; }},
        {"pause", [](int32_t o) { return Msg("/n_run").i(1004 + o).i(0); },
         [&](int32_t o) { return std::vector<std::string>{of("/n_off", 1004 + o)}; }},
        {"free", [](int32_t o) { return Msg("/n_free").i(1004 + o); },
         [&](int32_t o) { return std::vector<std::string>{of("/n_end", 1004 + o)}; }},
        // A synth started by a definition's completion message, which runs
        // once the definition is in, after the "/sync" has been read; its
        // "/n_go" and the "/done" may come in either order.
        {"completion",
         [](int32_t o) {
             return Msg("/d_recv")
                 .b(e2e::toneDefinition("tone-done"))
                 .b(Msg("/s_new").s("tone-done").i(1005 + o).i(1).i(2000 + o).bytes());
         },
         [&](int32_t o) { return std::vector<std::string>{"/done", of("/n_go", 1005 + o)}; }},
    };
    for (const e2e::CommandTransport& t : e2e::commandTransports()) {
        SCOPED_TRACE(t.name);
        e2e::TempDir dir("synced");
        e2e::ServerProcess server;
        ASSERT_TRUE(t.start(server, dir, {})) << server.err();
        e2e::TransportClient c = t.client(server, dir);
        ASSERT_TRUE(c.send(Msg("/notify").i(1).bytes()));
        ASSERT_TRUE(c.receiveAddress("/done", 5000ms)) << server.err();
        ASSERT_TRUE(c.send(Msg("/d_recv").b(e2e::toneDefinition("tone")).bytes()));
        ASSERT_TRUE(c.receiveAddress("/done", 5000ms)) << server.err();
        int32_t id = 100;
        for (const bool bundled : {false, true}) {
            SCOPED_TRACE(bundled ? "bundled" : "alone");
            const int32_t o = bundled ? 1000 : 0;
            for (const Case& k : cases) {
                SCOPED_TRACE(k.name);
                const std::string command = k.command(o).bytes();
                const std::string sync = Msg("/sync").i(++id).bytes();
                if (bundled) {
                    ASSERT_TRUE(c.send(e2e::bundleOf(1, {command, sync})));
                } else {
                    ASSERT_TRUE(c.send(command));
                    ASSERT_TRUE(c.send(sync));
                }
                std::vector<std::string> heard;
                while (const auto d = c.receive(5000ms)) {
                    const osc_test::Parsed p = osc_test::parse(*d);
                    if (p.address == "/synced") {
                        EXPECT_EQ(p.i(0), id);
                        break;
                    }
                    heard.push_back(p.address + (p.tags.size() > 1 && p.tags[1] == 'i' ? " " + std::to_string(p.i(0)) : ""));
                }
                std::sort(heard.begin(), heard.end());
                EXPECT_EQ(heard, k.heard(o));
            }
        }
        EXPECT_EQ(server.stop(), 0) << server.err();
    }
}

// One command may post more notifications than the reply ring has room for
// at once (a few thousand synths started by one bundle or freed by one
// "/g_freeAll", alone, in a bundle or as a completion message): they go out
// over the next blocks, and a "/sync" behind the command waits for the last
// of them. Over the transports that lose no
// reply to a client that reads (a datagram client's socket buffer drops
// what it has no room for).
TEST(NotificationOrder, ASyncWaitsForMoreNotificationsThanTheReplyRingHolds) {
    constexpr int32_t kSynths = 3000;
    for (const char* name : {"TCP", "UnixStream", "SharedMemory"}) {
        const e2e::CommandTransport& t = e2e::commandTransport(name);
        SCOPED_TRACE(t.name);
        e2e::TempDir dir("many");
        e2e::ServerProcess server;
        ASSERT_TRUE(t.start(server, dir, {"-n", "8192", "-m", "65536"})) << server.err();
        e2e::TransportClient c = t.client(server, dir);
        ASSERT_TRUE(c.send(Msg("/notify").i(1).bytes()));
        ASSERT_TRUE(c.receiveAddress("/done", 5000ms)) << server.err();
        ASSERT_TRUE(c.send(Msg("/d_recv").b(e2e::toneDefinition("tone")).bytes()));
        ASSERT_TRUE(c.receiveAddress("/done", 5000ms)) << server.err();
        // What is heard of each kind before "/synced" 7.
        const auto untilSynced = [&] {
            std::map<std::string, int32_t> heard;
            while (const auto d = c.receive(5000ms)) {
                const osc_test::Parsed p = osc_test::parse(*d);
                if (p.address == "/synced" && p.i(0) == 7) return heard;
                ++heard[p.address];
            }
            heard["(no /synced)"] = 1;
            return heard;
        };
        const std::string sync = Msg("/sync").i(7).bytes();
        const auto sendAll = [&](bool bundled, std::vector<std::string> packets) {
            packets.push_back(sync);
            if (bundled) return c.send(e2e::bundleOf(1, packets));
            for (const std::string& p : packets)
                if (!c.send(p)) return false;
            return true;
        };
        std::vector<std::string> starts;
        for (int32_t k = 0; k < kSynths; ++k) starts.push_back(Msg("/s_new").s("tone").i(1000 + k).i(1).i(0).bytes());
        const std::string freeAll = Msg("/g_freeAll").i(0).bytes();
        for (const bool bundled : {true, false}) {
            SCOPED_TRACE(bundled ? "bundled" : "alone");
            ASSERT_TRUE(sendAll(bundled, starts));
            EXPECT_EQ(untilSynced(), (std::map<std::string, int32_t>{{"/n_go", kSynths}})) << "started";
            ASSERT_TRUE(sendAll(bundled, {freeAll}));
            EXPECT_EQ(untilSynced(), (std::map<std::string, int32_t>{{"/n_end", kSynths}})) << "freed";
        }
        // The free as a definition's completion message.
        ASSERT_TRUE(sendAll(true, starts));
        EXPECT_EQ(untilSynced(), (std::map<std::string, int32_t>{{"/n_go", kSynths}})) << "started";
        ASSERT_TRUE(sendAll(false, {Msg("/d_recv").b(e2e::toneDefinition("tone")).b(freeAll).bytes()}));
        EXPECT_EQ(untilSynced(), (std::map<std::string, int32_t>{{"/done", 1}, {"/n_end", kSynths}}))
            << "freed on completion";
        // More syncs behind the free than the server holds: each answered,
        // in the order they came, the last after every "/n_end".
        ASSERT_TRUE(sendAll(true, starts));
        EXPECT_EQ(untilSynced(), (std::map<std::string, int32_t>{{"/n_go", kSynths}})) << "started";
        std::vector<std::string> syncs{freeAll};
        for (int32_t k = 0; k < 300; ++k) syncs.push_back(Msg("/sync").i(100 + k).bytes());
        ASSERT_TRUE(c.send(e2e::bundleOf(1, syncs)));
        std::vector<int32_t> synced;
        int32_t ends = 0;
        while (const auto d = c.receive(5000ms)) {
            const osc_test::Parsed p = osc_test::parse(*d);
            if (p.address == "/n_end") ++ends;
            if (p.address == "/synced") synced.push_back(p.i(0));
            if (p.address == "/synced" && p.i(0) == 399) break;
        }
        EXPECT_EQ(ends, kSynths) << "before the last /synced";
        ASSERT_EQ(synced.size(), 300u);
        for (int32_t k = 0; k < 300; ++k) EXPECT_EQ(synced[size_t(k)], 100 + k);
        EXPECT_EQ(server.stop(), 0) << server.err();
    }
}

struct Tree : e2e::Served {
    // Registers the fixture's client and loads the definitions.
    void SetUp() override {
        e2e::Served::SetUp();
        ASSERT_TRUE(ask(Msg("/notify").i(1).bytes(), "/done"));
        ASSERT_TRUE(ask(Msg("/d_recv").b(e2e::toneDefinition("tone")).bytes(), "/done"));
        ASSERT_TRUE(ask(Msg("/d_recv").b(triggerDefinition("trig", false)).bytes(), "/done"));
    }
    // What the client hears of a command, as "address arg arg …" for the
    // integer and text arguments: what comes before the answer to a "/sync"
    // due a few blocks later, so that a new synth's first block, whose
    // triggers are part of what is heard of it, has rendered.
    std::vector<std::string> noticesOf(const Msg& m) {
        client.send(server.port(), m.bytes());
        client.send(server.port(), e2e::syncAfter(0.05, 77));
        std::vector<std::string> out;
        while (const auto d = client.receive(5000ms)) {
            const osc_test::Parsed p = osc_test::parse(*d);
            if (p.address == "/synced") return out;
            std::string row = p.address;
            for (size_t k = 0; k < p.args.size(); ++k) {
                if (p.tags[k + 1] == 'i') row += " " + std::to_string(p.i(k));
                else if (p.tags[k + 1] == 's') row += " " + p.s(k);
            }
            out.push_back(row);
        }
        out.push_back("(no /synced)");
        return out;
    }
};

TEST_F(Tree, ARepeatedGroupAndAnOrderTellWhatTheyDid) {
    // 2000 [ 1003, 1004 ], then group 10 at the root's tail.
    ASSERT_EQ(noticesOf(Msg("/g_new").i(2000).i(1).i(0)).size(), 1u);
    ASSERT_EQ(noticesOf(Msg("/s_new").s("tone").i(1003).i(1).i(2000)).size(), 1u);
    ASSERT_EQ(noticesOf(Msg("/s_new").s("tone").i(1004).i(1).i(2000)).size(), 1u);
    ASSERT_EQ(noticesOf(Msg("/g_new").i(10).i(1).i(0)).size(), 1u);

    // Exactly where it stands: made, once.
    EXPECT_EQ(noticesOf(Msg("/g_new").i(10).i(1).i(0)), std::vector<std::string>{"/n_go 10 0 2000 -1 1 -1 -1"});
    // Anywhere else, in its own group or another: refused, and not moved.
    EXPECT_EQ(noticesOf(Msg("/g_new").i(10).i(0).i(0)),
              std::vector<std::string>{"/fail /g_new duplicate node ID: 10"});
    EXPECT_EQ(noticesOf(Msg("/g_new").i(10).i(0).i(2000)),
              std::vector<std::string>{"/fail /g_new duplicate node ID: 10"});

    // Both nodes change places, and each is told.
    EXPECT_EQ(noticesOf(Msg("/n_order").i(0).i(2000).i(1004).i(1003)),
              (std::vector<std::string>{"/n_move 1004 2000 -1 1003 0", "/n_move 1003 2000 1004 -1 0"}));
}

TEST_F(Tree, HiddenIdsShowInNoNotificationOrReply) {
    // 2000 [ 1003, hidden, hidden trig, 1004 ]
    noticesOf(Msg("/g_new").i(2000).i(1).i(0));
    noticesOf(Msg("/s_new").s("tone").i(1003).i(1).i(2000));
    EXPECT_TRUE(noticesOf(Msg("/s_new").s("tone").i(-1).i(1).i(2000)).empty()) << "a hidden synth starts unheard";
    // Its trigger is heard, without its id.
    EXPECT_EQ(noticesOf(Msg("/s_new").s("trig").i(-1).i(1).i(2000)),
              (std::vector<std::string>{"/tr -1 7", "/rep -1 9"}));
    EXPECT_EQ(noticesOf(Msg("/s_new").s("tone").i(1004).i(1).i(2000)),
              std::vector<std::string>{"/n_go 1004 2000 1003 -1 0"});
    EXPECT_EQ(noticesOf(Msg("/n_free").i(1004)), std::vector<std::string>{"/n_end 1004 2000 1003 -1 0"});
    EXPECT_EQ(noticesOf(Msg("/n_query").i(1003).i(2000).s("t").i(2000)),
              (std::vector<std::string>{"/n_info 1003 2000 -1 -1 0", "/n_info 2000 0 -1 -1 1 1003 1003",
                                        "/n_info -1 2000 1003 -1 0"}));
    EXPECT_EQ(noticesOf(Msg("/g_queryTree").i(2000).i(0)),
              std::vector<std::string>{"/g_queryTree.reply 0 2000 1 1003 -1 tone"});
    EXPECT_EQ(noticesOf(Msg("/s_get").s("t").i(2000).s("freq")), std::vector<std::string>{"/n_set -1 freq"});

    // A caller that has not registered hears no "/n_info".
    e2e::UdpClient stranger;
    ASSERT_TRUE(stranger.send(server.port(), Msg("/n_query").i(1003).bytes()));
    ASSERT_TRUE(stranger.send(server.port(), e2e::syncAfter(0.05, 3)));
    const auto first = stranger.receive(5000ms);
    ASSERT_TRUE(first);
    EXPECT_EQ(osc_test::parse(*first).address, "/synced");
}

}  // namespace
}  // namespace notification_order_test
