// Unity: alone — each test moves the test thread into a private network namespace (only lo) and never leaves it, so later tests in the process would run there.
// Link through the real server, always inside private network namespaces:
// the "/clock/" Link commands with their exact replies, two servers that
// find each other and share tempo, beat and phase, the loopback-only and
// network-wide visibilities over a veth pair, and the Link units.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <memory>
#include <thread>

#include "E2eHelpers.h"
#include "Eventually.h"
#include "LinkProbe.h"
#include "NetNamespace.h"
#include "OscTestCodec.h"
#include "QXgfWriter.h"
#include "ServerPeer.h"
#include "ServerProcess.h"
#include "TestLane.h"

using namespace std::chrono_literals;
using osc_test::Msg;
using osc_test::Parsed;

namespace link_session_test {

using e2e::kNoDiscoveryUnderEmulation;

namespace {

// One server with its client.
struct Peer : e2e::ServerPeer {
    int visibility() { return ask(Msg("/clock/visibility/get"), "/clock/visibility.reply").i(0); }
    int peerCount() {
        const Parsed p = ask(Msg("/clock/peers/get"), "/clock/peers.reply");
        return p.ok ? p.i(0) : -1;
    }
    // The peer list once its first row names an audio endpoint: a peer's
    // first ALIVEs may leave before its Link Audio socket is open.
    Parsed peersWithAudio() {
        Parsed p;
        e2e::eventually([&] {
            p = ask(Msg("/clock/peers/get"), "/clock/peers.reply");
            return p.ok && p.i(0) >= 1 && p.tags.size() > 8 && p.i(7) > 0;
        }, 3s);
        return p;
    }
    float bus(int index) {
        const Parsed p = ask(Msg("/c_get").i(index), "/c_set");
        return p.ok ? p.f(1) : NAN;
    }
};

// Writes one Link unit's output to control bus `bus`.
std::string linkUnitDef(const std::string& name, const std::string& kind, std::vector<float> inputs, int bus) {
    qxgf::Def def(name);
    std::vector<qxgf::Input> in;
    for (float v : inputs) in.push_back(def.k(v));
    const int u = def.unit(kind, qxgf::kControl, in, {qxgf::kControl});
    def.unit("Out", qxgf::kControl, {def.k(float(bus)), qxgf::U(u)}, {});
    return qxgf::file({def});
}

TEST(LinkSession, CommandSurfaceRepliesWithExactTags) {
    CORV_ENTER_PRIVATE_NETWORK();
    Peer p;
    ASSERT_TRUE(p.server.start()) << p.server.err();

    Parsed r = p.ask(Msg("/clock/visibility/get").i(5), "/clock/visibility.reply");
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.tags, ",ii");
    EXPECT_EQ(r.i(0), 0);
    EXPECT_EQ(r.i(1), 5);

    p.send(Msg("/clock/visibility").i(3));  // not a visibility: nothing changes
    p.send(Msg("/clock/visibility").s("1"));
    EXPECT_EQ(p.visibility(), 0);
    p.send(Msg("/clock/visibility").i(1));
    r = p.ask(Msg("/clock/visibility/get"), "/clock/visibility.reply");
    EXPECT_EQ(r.tags, ",i");
    EXPECT_EQ(r.i(0), 1);
    p.send(Msg("/clock/reset"));  // cycles and comes back where it was
    EXPECT_EQ(p.visibility(), 1);
    p.send(Msg("/clock/visibility").i(2));
    EXPECT_EQ(p.visibility(), 2);
    p.send(Msg("/clock/visibility").i(0));
    p.send(Msg("/clock/reset"));
    EXPECT_EQ(p.visibility(), 0);

    r = p.ask(Msg("/clock/peer_name/get"), "/clock/peer_name.reply");
    EXPECT_EQ(r.tags, ",s");
    EXPECT_EQ(r.s(0), "Corvantine");
    p.send(Msg("/clock/peer_name/set").s("Studio B"));
    p.send(Msg("/clock/peer_name/set").i(4));  // mistyped: ignored
    r = p.ask(Msg("/clock/peer_name/get").i(7), "/clock/peer_name.reply");
    EXPECT_EQ(r.tags, ",si");
    EXPECT_EQ(r.s(0), "Studio B");
    EXPECT_EQ(r.i(1), 7);

    r = p.ask(Msg("/clock/peers/get"), "/clock/peers.reply");
    EXPECT_EQ(r.tags, ",i");
    EXPECT_EQ(r.i(0), 0);

    // Subscribing with a token acknowledges it; the current state follows either way.
    r = p.ask(Msg("/clock/notify/subscribe").i(9), "/clock/notify/subscribe.reply");
    EXPECT_EQ(r.tags, ",i");
    EXPECT_EQ(r.i(0), 9);
    auto tempo = p.client.receiveAddress("/clock/notify/tempo", 2000ms);
    ASSERT_TRUE(tempo);
    r = osc_test::parse(*tempo);
    EXPECT_EQ(r.tags, ",d");
    EXPECT_DOUBLE_EQ(r.d(0), 120.0);
    auto peers = p.client.receiveAddress("/clock/notify/peers", 2000ms);
    ASSERT_TRUE(peers);
    EXPECT_EQ(osc_test::parse(*peers).tags, ",i");

    p.send(Msg("/clock/notify/subscribe"));
    auto first = p.client.receive(2000ms);
    ASSERT_TRUE(first);
    EXPECT_EQ(osc_test::parse(*first).address, "/clock/notify/tempo") << "no acknowledgement without a token";
}

TEST(LinkSession, TwoServersShareTempoBeatAndPhase) {
    CORV_SKIP_WHEN_EMULATED(kNoDiscoveryUnderEmulation);
    CORV_ENTER_PRIVATE_NETWORK();
    Peer a, b;
    ASSERT_TRUE(a.server.start()) << a.server.err();
    ASSERT_TRUE(b.server.start()) << b.server.err();
    b.ask(Msg("/clock/notify/subscribe").i(1), "/clock/notify/subscribe.reply");
    a.send(Msg("/clock/visibility").i(1));
    b.send(Msg("/clock/visibility").i(1));

    // B's subscription first brings the current count (0), then the change.
    bool joined = false;
    for (int i = 0; i < 8 && !joined; ++i) {
        auto n = b.client.receiveAddress("/clock/notify/peers", 1000ms);
        joined = n && osc_test::parse(*n).i(0) == 1;
    }
    EXPECT_TRUE(joined);
    ASSERT_TRUE(e2e::eventually([&] { return a.peerCount() == 1 && b.peerCount() == 1; }, 8s));

    const Parsed row = a.peersWithAudio();
    ASSERT_EQ(row.tags, ",issisisi");
    EXPECT_EQ(row.s(1).size(), 16u) << "node id in hex";
    EXPECT_EQ(row.s(2), "127.0.0.1");
    EXPECT_EQ(row.i(3), 1) << "seen through loopback";
    EXPECT_EQ(row.s(4), "127.0.0.1");
    EXPECT_GT(row.i(5), 0);
    // B's audio endpoint, advertised in each of its ALIVEs: its own socket, not the measurement one.
    EXPECT_EQ(row.s(6), "127.0.0.1");
    EXPECT_GT(row.i(7), 0);
    EXPECT_NE(row.i(7), row.i(5));
    const Parsed back = b.peersWithAudio();
    ASSERT_EQ(back.tags, ",issisisi");
    EXPECT_EQ(back.s(6), "127.0.0.1");
    EXPECT_GT(back.i(7), 0);
    EXPECT_NE(back.i(7), row.i(7)) << "each server has an audio socket of its own";

    // A sets 150 BPM from inside a synth; B hears it from Link.
    ASSERT_TRUE(a.ask(Msg("/d_recv").b(linkUnitDef("set-tempo", "LinkTempo", {2.5f}, 0)), "/done").ok);
    a.send(Msg("/s_new").s("set-tempo").i(1000).i(0).i(0));
    bool heard = false;
    for (int i = 0; i < 20 && !heard; ++i) {
        auto t = b.client.receiveAddress("/clock/notify/tempo", 1000ms);
        heard = t && std::fabs(osc_test::parse(*t).d(0) - 150.0) < 1e-6;
    }
    EXPECT_TRUE(heard) << b.server.err();

    // Both servers read their phase into a bus; the two agree.
    const std::string phaseDef = linkUnitDef("phase", "LinkPhase", {4.f}, 1);
    for (Peer* p : {&a, &b}) {
        ASSERT_TRUE(p->ask(Msg("/d_recv").b(phaseDef), "/done").ok);
        p->send(Msg("/s_new").s("phase").i(1001).i(0).i(0));
    }
    ASSERT_TRUE(e2e::eventually([&] { return a.bus(1) >= 0.f && b.bus(1) >= 0.f; }, 3s));
    bool agree = false;
    for (int i = 0; i < 10 && !agree; ++i) {
        const float pa = a.bus(1);
        const float pb = b.bus(1);
        const float d = std::fabs(pa - pb);
        agree = std::min(d, 4.f - d) < 0.15f;  // 0.15 beats is 60 ms at 150 BPM
    }
    EXPECT_TRUE(agree);
}

TEST(LinkSession, LoopbackOnlyStaysOnThisHostNetworkWideCrossesTheLink) {
    CORV_SKIP_WHEN_EMULATED(kNoDiscoveryUnderEmulation);
    e2e::VethPair net;
    if (!net.error().empty()) GTEST_SKIP() << "Link tests skipped: " << net.error();
    // Each server and its client live in their side's namespace.
    ASSERT_TRUE(net.enterA());
    auto pa = std::make_unique<Peer>();
    ASSERT_TRUE(pa->server.start()) << pa->server.err();
    ASSERT_TRUE(net.enterB());
    auto pb = std::make_unique<Peer>();
    ASSERT_TRUE(pb->server.start()) << pb->server.err();
    ASSERT_TRUE(net.leave());
    Peer& a = *pa;
    Peer& b = *pb;
    // A listener on each side's discovery group sees what that side's
    // server announces on its own loopback, which is as far as it may go.
    ASSERT_TRUE(net.enterA());
    e2e::ProbeSocket groupA(20808);
    groupA.joinDiscoveryGroup();
    ASSERT_TRUE(net.enterB());
    e2e::ProbeSocket groupB(20808);
    groupB.joinDiscoveryGroup();
    ASSERT_TRUE(net.leave());

    a.send(Msg("/clock/visibility").i(1));
    b.send(Msg("/clock/visibility").i(1));
    ASSERT_EQ(a.visibility(), 1);
    // Each server's second announcement ends the wait: had the first crossed
    // to the other side, that side would know its peer by then.
    for (const e2e::ProbeSocket* group : {&groupA, &groupB})
        for (int k = 0; k < 2; ++k)
            ASSERT_TRUE(group->next([](const e2e::Bytes& m) { return e2e::isDiscovery(m, 1); }, e2e::scaled(5000ms)))
                << "no announcement on its own loopback";
    EXPECT_EQ(a.peerCount(), 0);
    EXPECT_EQ(b.peerCount(), 0);

    a.send(Msg("/clock/visibility").i(2));
    b.send(Msg("/clock/visibility").i(2));
    ASSERT_TRUE(e2e::eventually([&] { return a.peerCount() == 1 && b.peerCount() == 1; }, 8s));
    // A row per gateway that sees the peer: the veth pair's IPv6 link-local
    // addresses can make a second one for the same node, as they come up in
    // their own time. The row of the IPv4 gateway is the one asked about.
    const Parsed rows = a.peersWithAudio();
    ASSERT_GE(rows.args.size(), 8u) << rows.tags;
    ASSERT_EQ((rows.tags.size() - 2) % 7, 0u) << rows.tags;
    const size_t count = (rows.tags.size() - 2) / 7;
    ASSERT_EQ(rows.i(0), int32_t(count));
    size_t v4 = 0;  // no row is at 0, where the count is
    for (size_t r = 0; r < count; ++r) {
        const size_t at = 1 + 7 * r;
        ASSERT_EQ(rows.tags.substr(1 + at, 7), "ssisisi") << rows.tags;
        EXPECT_EQ(rows.s(at), rows.s(1)) << "every row is the one peer's";
        EXPECT_EQ(rows.i(at + 2), 0) << "nothing is seen through loopback";
        if (rows.s(at + 1) == net.addressA()) v4 = at;
    }
    ASSERT_NE(v4, 0u) << "no row of the IPv4 gateway";
    EXPECT_EQ(rows.s(v4 + 3), net.addressB());
    EXPECT_EQ(rows.s(v4 + 5), net.addressB()) << "the audio socket is bound to the gateway's address";
    EXPECT_GT(rows.i(v4 + 6), 0);

    a.send(Msg("/clock/visibility").i(1));
    EXPECT_TRUE(e2e::eventually([&] { return a.peerCount() == 0 && b.peerCount() == 0; }, 8s));
}

TEST(LinkSession, LinkUnitsReadTheSessionIntoBuses) {
    CORV_ENTER_PRIVATE_NETWORK();
    Peer p;
    ASSERT_TRUE(p.server.start()) << p.server.err();
    ASSERT_TRUE(p.ask(Msg("/d_recv").b(linkUnitDef("tempo", "LinkTempo", {0.f}, 0)), "/done").ok);
    p.send(Msg("/s_new").s("tempo").i(1000).i(0).i(0));
    EXPECT_TRUE(e2e::eventually([&] { return p.bus(0) == -1.f; }, 3s)) << "Link off gives -1";
    EXPECT_TRUE(p.server.waitForErr("Error: Link not active, can not access tempo", 3000ms));

    // The plug-in command asks the Link worker to enable Link.
    for (const Msg& bad : {Msg("/cmd").s("linkclock").i(2), Msg("/cmd").s("linkclock").s("on")}) {
        p.send(bad);
    }
    p.send(Msg("/cmd").s("linkclock").f(1.9f));
    ASSERT_TRUE(e2e::eventually([&] { return p.visibility() == 1; }, 3s));
    EXPECT_TRUE(e2e::eventually([&] { return p.bus(0) == 2.f; }, 3s)) << "120 BPM is 2 beats a second";

    // A second synth sets the tempo; the first reads it back.
    ASSERT_TRUE(p.ask(Msg("/d_recv").b(linkUnitDef("set", "LinkTempo", {0.1f}, 1)), "/done").ok);
    p.send(Msg("/s_new").s("set").i(1001).i(0).i(0));
    EXPECT_TRUE(e2e::eventually([&] { return p.bus(1) == 20.f / 60.f && p.bus(0) == 20.f / 60.f; }, 3s))
        << "Link keeps tempi at 20 BPM and above";
    EXPECT_NE(p.server.err().find("ERROR: linkclock requires 0 or 1"), std::string::npos);

    // A held jump trigger forces beat 0 every control period: the phase read
    // after it stays at the bar line; a quantum of 0 reads as the smallest step.
    qxgf::Def jump("jump");
    const int j = jump.unit("LinkJump", qxgf::kControl, {jump.k(1.f), jump.k(0.f), jump.k(4.f), jump.k(1.f)},
                            {qxgf::kControl});
    const int ph = jump.unit("LinkPhase", qxgf::kControl, {jump.k(4.f)}, {qxgf::kControl});
    const int ph0 = jump.unit("LinkPhase", qxgf::kControl, {jump.k(0.f)}, {qxgf::kControl});
    jump.unit("Out", qxgf::kControl, {jump.k(2.f), qxgf::U(j), qxgf::U(ph), qxgf::U(ph0)}, {});
    ASSERT_TRUE(p.ask(Msg("/d_recv").b(qxgf::file({jump})), "/done").ok);
    p.send(Msg("/s_new").s("jump").i(1002).i(0).i(0));
    ASSERT_TRUE(e2e::eventually([&] { return p.bus(2) == 0.f; }, 3s));
    EXPECT_GE(p.bus(3), 0.f);
    EXPECT_LT(p.bus(3), 0.01f);
    EXPECT_EQ(p.bus(4), 0.f);

    p.send(Msg("/cmd").s("linkclock").i(0));
    EXPECT_TRUE(e2e::eventually([&] { return p.visibility() == 0 && p.bus(0) == -1.f; }, 3s));
}

}  // namespace

}  // namespace link_session_test
