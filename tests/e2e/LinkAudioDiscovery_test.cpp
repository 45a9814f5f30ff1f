// Unity: alone — its test moves the test thread into a private network namespace (only lo) and never leaves it, so later tests in the process would run there.
// The server's Link Audio endpoint as a Link peer sees it, in a private
// network namespace: with Link on, every ALIVE of the server names its audio
// socket, and a peer of the same session that names its own is announced to
// from that socket under the server's peer name; after Link goes off and on
// again the entry is back.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <utility>

#include "E2eHelpers.h"
#include "LinkProbe.h"
#include "NetNamespace.h"
#include "OscTestCodec.h"
#include "ServerProcess.h"
#include "TestLane.h"
#include "clock/linkaudio/LinkAudioWire.h"

using namespace std::chrono_literals;
using e2e::Bytes;
using osc_test::Msg;

namespace link_audio_discovery_test {

using e2e::kNoDiscoveryUnderEmulation;

namespace {

bool isServerAlive(const Bytes& b) { return e2e::isDiscovery(b, 1) && e2e::identOf(b)[0] != 0xee; }

TEST(LinkAudioDiscovery, TheServerAdvertisesItsAudioSocketAndAnnouncesUnderItsPeerName) {
    CORV_SKIP_WHEN_EMULATED(kNoDiscoveryUnderEmulation);
    const std::string why = e2e::enterPrivateNetwork();
    if (!why.empty()) GTEST_SKIP() << "Link tests skipped: " << why;

    e2e::ProbeSocket group(20808);
    group.joinDiscoveryGroup();
    e2e::ServerProcess server;
    ASSERT_TRUE(server.start()) << server.err();
    e2e::UdpClient client;
    client.send(server.port(), Msg("/clock/peer_name/set").s("Studio B").bytes());
    client.send(server.port(), Msg("/clock/visibility").i(1).bytes());

    const auto alive = group.next([](const Bytes& b) { return isServerAlive(b) && b.size() == 121; }, 3000ms);
    ASSERT_TRUE(alive);
    const auto aep4 = e2e::discoveryEntry(*alive, "aep4");
    ASSERT_TRUE(aep4);
    ASSERT_EQ(aep4->size(), 6u);
    EXPECT_EQ(Bytes(aep4->begin(), aep4->begin() + 4), (Bytes{127, 0, 0, 1}));
    const uint16_t audioPort = uint16_t((*aep4)[4] << 8 | (*aep4)[5]);

    // A peer claiming the server's session, with an audio socket of its own.
    e2e::ProbeSocket fakeUnicast, fakeAudio;
    fakeUnicast.multicastFromLoopback();
    Bytes fake(alive->begin(), alive->begin() + 107);
    for (int i = 12; i < 20; ++i) fake[std::size_t(i)] = 0xee;
    const Bytes entry = e2e::loopbackAudioEntry(fakeAudio.port());
    fake.insert(fake.end(), entry.begin(), entry.end());
    fakeUnicast.sendToDiscoveryGroup(fake);
    uint16_t from = 0;
    const auto ann = fakeAudio.next(
        [&](const Bytes& b) {
            fakeUnicast.sendToDiscoveryGroup(fake);
            const auto d = corvantine::linkaudio::wire::parse(b.data(), b.size());
            return d && d->type == corvantine::linkaudio::wire::Type::Announcement;
        },
        3000ms, &from);
    ASSERT_TRUE(ann);
    EXPECT_EQ(from, audioPort);
    const auto d = corvantine::linkaudio::wire::parse(ann->data(), ann->size());
    EXPECT_EQ(d->announcement.peerName, "Studio B");
    EXPECT_EQ(Bytes(d->sender.begin(), d->sender.end()), Bytes(alive->begin() + 12, alive->begin() + 20));
    const auto sess = e2e::discoveryEntry(*alive, "sess");
    ASSERT_TRUE(sess);
    EXPECT_EQ(Bytes(d->announcement.session.begin(), d->announcement.session.end()), *sess);

    // The peer list names the fake peer's audio socket, and forgets it once
    // an ALIVE comes without the entry.
    const auto fakeRow = [&]() -> std::pair<std::string, int> {
        client.send(server.port(), Msg("/clock/peers/get").bytes());
        const auto r = client.receiveAddress("/clock/peers.reply", 2000ms);
        if (!r) return {"no reply", -1};
        const osc_test::Parsed p = osc_test::parse(*r);
        for (int i = 0; i < p.i(0); ++i)
            if (p.s(1 + 7 * i) == "eeeeeeeeeeeeeeee") return {p.s(6 + 7 * i), p.i(7 + 7 * i)};
        return {"no row", -1};
    };
    EXPECT_EQ(fakeRow(), (std::pair<std::string, int>{"127.0.0.1", fakeAudio.port()}));
    const Bytes plain(fake.begin(), fake.begin() + 107);
    bool forgotten = false;
    for (int i = 0; i < 40 && !forgotten; ++i) {
        fakeUnicast.sendToDiscoveryGroup(plain);
        forgotten = fakeRow() == std::pair<std::string, int>{"", 0};
    }
    EXPECT_TRUE(forgotten) << "a peer without Link Audio has no audio endpoint";

    // Link off and on again: Link Audio comes back with it.
    client.send(server.port(), Msg("/clock/visibility").i(0).bytes());
    ASSERT_TRUE(group.next([](const Bytes& b) { return e2e::isDiscovery(b, 3); }, 3000ms));
    client.send(server.port(), Msg("/clock/visibility").i(1).bytes());
    EXPECT_TRUE(group.next([](const Bytes& b) { return isServerAlive(b) && b.size() == 121; }, 3000ms));
}

}  // namespace

}  // namespace link_audio_discovery_test
