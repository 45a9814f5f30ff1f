// The peer table the discovery tap keeps, fed with messages made by Link's
// own encoders: a row for each path to a peer (this node's gateway, the
// peer's socket), each with the endpoints the peer announced on that path,
// however the messages of its paths interleave.

#include <gtest/gtest.h>

#include <ableton/discovery/v1/Messages.hpp>
#include <ableton/link/PeerState.hpp>

#include <array>
#include <string>
#include <tuple>
#include <vector>

#include "clock/linkhost/LinkHost.h"

namespace link_peer_table_test {

namespace {

using namespace ableton;
using corvantine::linkhost::ByteRange;
using corvantine::linkhost::PeerTable;
namespace v1 = ableton::discovery::v1;

const link::NodeId kSelf = link::NodeIdArray{1, 1, 1, 1, 1, 1, 1, 1};
const link::NodeId kPeer = link::NodeIdArray{2, 2, 2, 2, 2, 2, 2, 2};

::asio::ip::udp::endpoint ep(const char* addr, uint16_t port) { return {::asio::ip::make_address(addr), port}; }

// An ALIVE (or RESPONSE) of `node` in the session of kSelf, naming its
// measurement socket and, when `audio` has a port, its audio socket.
std::vector<uint8_t> announcement(const link::NodeId& node, uint8_t type, const ::asio::ip::udp::endpoint& measurement,
                                  const ::asio::ip::udp::endpoint& audio) {
    const link::PeerState state{link::NodeState{node, kSelf, link::Timeline{}, link::StartStopState{}}, measurement};
    std::array<uint8_t, v1::kMaxMessageSize> buf{};
    auto end = type == v1::kAlive ? v1::aliveMessage(node, 5, toPayload(state), buf.begin())
                                  : v1::responseMessage(node, 5, toPayload(state), buf.begin());
    std::vector<uint8_t> out(buf.begin(), end);
    if (audio.port() != 0) {
        const uint32_t a = audio.address().to_v4().to_uint();
        const uint8_t entry[14] = {'a', 'e', 'p', '4', 0, 0, 0, 6, uint8_t(a >> 24), uint8_t(a >> 16), uint8_t(a >> 8),
                                   uint8_t(a), uint8_t(audio.port() >> 8), uint8_t(audio.port())};
        out.insert(out.end(), entry, entry + 14);
    }
    return out;
}

ByteRange range(const std::vector<uint8_t>& b) { return {b.data(), b.data() + b.size()}; }

// gateway, the peer's socket, measurement, audio ("" without one)
using Row = std::tuple<std::string, std::string, std::string, std::string>;
std::vector<Row> rows(const PeerTable& t) {
    std::vector<Row> out;
    for (const auto& p : t.sessionPeers()) {
        const auto text = [](const ::asio::ip::udp::endpoint& e) {
            return e.address().to_string() + ":" + std::to_string(e.port());
        };
        out.emplace_back(p.gateway.to_string(), text(p.via), text(p.measurement), p.audio ? text(*p.audio) : "");
    }
    return out;
}

TEST(LinkPeerTable, EveryPathToAPeerKeepsItsOwnEndpointsHoweverItsMessagesInterleave) {
    PeerTable table;
    const auto own = announcement(kSelf, v1::kAlive, ep("127.0.0.1", 40000), ep("127.0.0.1", 40001));
    table.sawOwnMessage(range(own));

    const auto lo = ::asio::ip::make_address("127.0.0.1");
    const auto wired = ::asio::ip::make_address("10.67.0.1");
    // The peer's paths: over loopback, and over one cable that carries two
    // networks, so one gateway of ours hears it from two of its own.
    const struct {
        ::asio::ip::address gateway;
        ::asio::ip::udp::endpoint from, measurement, audio;
        uint8_t type;
    } paths[] = {
        {lo, ep("127.0.0.1", 50000), ep("127.0.0.1", 50001), ep("127.0.0.1", 50002), v1::kAlive},
        {wired, ep("10.67.0.2", 51000), ep("10.67.0.2", 51001), ep("10.67.0.2", 51002), v1::kResponse},
        {wired, ep("10.68.0.2", 52000), ep("10.68.0.2", 52001), ep("10.68.0.2", 52002), v1::kAlive},
    };
    const std::vector<Row> all = {
        {"10.67.0.1", "10.67.0.2:51000", "10.67.0.2:51001", "10.67.0.2:51002"},
        {"10.67.0.1", "10.68.0.2:52000", "10.68.0.2:52001", "10.68.0.2:52002"},
        {"127.0.0.1", "127.0.0.1:50000", "127.0.0.1:50001", "127.0.0.1:50002"},
    };
    for (int round = 0; round < 3; ++round) {
        for (int k = 0; k < 3; ++k) {
            const auto& p = paths[(k + round) % 3];
            table.sawMessage(p.gateway, p.from, range(announcement(kPeer, p.type, p.measurement, p.audio)));
        }
        EXPECT_EQ(rows(table), all) << "round " << round;
    }
    // Our own messages heard back are no peer.
    table.sawMessage(lo, ep("127.0.0.1", 40000), range(own));
    EXPECT_EQ(rows(table), all);

    // A BYEBYE ends the path it comes from, and no other.
    std::array<uint8_t, v1::kMaxMessageSize> buf{};
    const std::vector<uint8_t> bye(buf.begin(), v1::byeByeMessage(kPeer, buf.begin()));
    table.sawMessage(wired, paths[2].from, range(bye));
    EXPECT_EQ(rows(table), (std::vector<Row>{all[0], all[2]}));

    // An ALIVE without the entry: that path has no audio endpoint now.
    table.sawMessage(lo, paths[0].from, range(announcement(kPeer, v1::kAlive, paths[0].measurement, {})));
    EXPECT_EQ(rows(table), (std::vector<Row>{all[0], {"127.0.0.1", "127.0.0.1:50000", "127.0.0.1:50001", ""}}));

    // Nor is a node whose id this node takes after it was listed.
    table.sawOwnMessage(range(announcement(kPeer, v1::kAlive, ep("127.0.0.1", 40000), {})));
    EXPECT_EQ(rows(table), std::vector<Row>{});
}

}  // namespace

}  // namespace link_peer_table_test
