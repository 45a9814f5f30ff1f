// The Link discovery tap's peer table on what peers send: every datagram a
// discovery socket receives reaches PeerTable::sawMessage before Link reads
// it, and every one this node sends reaches sawOwnMessage and, with Link
// Audio on, appendToOwnAnnouncement. Driven by events: announcements and
// byes made with Link's own encoders from a small cast of peers, sessions,
// gateways and sockets (so that they get past the checks), some of them
// cut or with a byte changed, raw bytes, this node's own messages, gateways
// closing. Whatever comes in, the table lists each path of a peer once, in
// Link's order, never this node, only on the gateways and from the sockets
// it was told of; a whole announcement is listed with what it says, and a
// bye ends its path alone.
//
// The input is read as a list of events, each picked by one byte.

#include "clock/linkhost/LinkHost.h"

#include <ableton/discovery/v1/Messages.hpp>
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <tuple>
#include <vector>

using namespace corvantine::linkhost;
namespace al = ableton::link;
namespace v1 = ableton::discovery::v1;

namespace {

// The line that failed, for the finding's report.
void checkAt(bool ok, int line)
{
    if (!ok) {
        std::fprintf(stderr, "link_peers_fuzz: the check at line %d failed\n", line);
        std::abort();
    }
}
#define check(ok) checkAt((ok), __LINE__)

constexpr std::size_t kCast = 4;

al::NodeId nodeOf(uint8_t n)
{
    al::NodeId id;
    id.fill(0);
    id[0] = 'p';
    id[7] = uint8_t(n + 1);
    return id;
}

al::SessionId sessionOf(uint8_t n)
{
    al::SessionId id;
    id.fill(0);
    id[0] = 's';
    id[7] = uint8_t(n + 1);
    return id;
}

const ::asio::ip::address kGateways[] = {::asio::ip::make_address("127.0.0.1"), ::asio::ip::make_address("10.67.0.1"),
                                         ::asio::ip::make_address("::1")};
const ::asio::ip::udp::endpoint kSockets[] = {
    {::asio::ip::make_address("127.0.0.1"), 20808},
    {::asio::ip::make_address("10.67.0.2"), 20808},
    {::asio::ip::make_address("10.67.0.2"), 41000},
};

struct Harness {
    explicit Harness(FuzzedDataProvider& input) : in(input) {}

    FuzzedDataProvider& in;
    PeerTable table;
    bool haveSelf = false;
    al::NodeId self{};
    al::SessionId selfSession{};
    // False while the table may have taken an own message of an all-zero
    // id, which its word on the own ids cannot tell from none.
    bool selfKnown = true;

    template <typename T, std::size_t N>
    const T& pick(const T (&from)[N])
    {
        return from[in.ConsumeIntegralInRange<std::size_t>(0, N - 1)];
    }

    // An ALIVE or RESPONSE as Link writes it, with the `aep4` entry a Link
    // Audio peer adds when asked.
    std::vector<uint8_t> announcement(const al::NodeId& id, const al::SessionId& session, uint8_t ttl,
                                      const ::asio::ip::udp::endpoint& measurement,
                                      const ::asio::ip::udp::endpoint* audio, bool response)
    {
        al::PeerState state{al::NodeState{id, session,
                                              al::Timeline{al::Tempo{in.ConsumeFloatingPointInRange(20.0, 999.0)},
                                                             al::Beats{int64_t{in.ConsumeIntegral<int32_t>()}},
                                                             std::chrono::microseconds{in.ConsumeIntegral<int32_t>()}},
                                              al::StartStopState{}},
                              measurement};
        std::array<uint8_t, v1::kMaxMessageSize> buf{};
        const auto end = response ? v1::responseMessage(id, ttl, toPayload(state), buf.begin())
                                  : v1::aliveMessage(id, ttl, toPayload(state), buf.begin());
        std::vector<uint8_t> out(buf.begin(), end);
        if (audio != nullptr) {
            const uint32_t a = audio->address().to_v4().to_uint();
            const uint16_t p = audio->port();
            const uint8_t entry[14] = {'a', 'e', 'p', '4', 0, 0, 0, 6, uint8_t(a >> 24), uint8_t(a >> 16), uint8_t(a >> 8),
                                       uint8_t(a), uint8_t(p >> 8), uint8_t(p)};
            out.insert(out.end(), entry, entry + sizeof entry);
        }
        return out;
    }

    // Cut short, a byte changed, or bytes added: true when it was.
    bool damage(std::vector<uint8_t>& bytes)
    {
        switch (in.ConsumeIntegralInRange<int>(0, 5)) {
        case 0:
            bytes.resize(in.ConsumeIntegralInRange<std::size_t>(0, bytes.size()));
            return true;
        case 1:
            if (!bytes.empty())
                bytes[in.ConsumeIntegralInRange<std::size_t>(0, bytes.size() - 1)] = in.ConsumeIntegral<uint8_t>();
            return true;
        case 2: {
            const std::vector<uint8_t> more = in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<std::size_t>(0, 32));
            bytes.insert(bytes.end(), more.begin(), more.end());
            return true;
        }
        default:
            return false;
        }
    }

    bool listed(const al::NodeId& id, const ::asio::ip::address& gateway, const ::asio::ip::udp::endpoint& via,
                PeerRecord* out = nullptr) const
    {
        for (const PeerRecord& p : table.sessionPeers())
            if (p.id == id && p.gateway == gateway && p.via == via) {
                if (out != nullptr)
                    *out = p;
                return true;
            }
        return false;
    }

    void sawPeer(const ::asio::ip::address& gateway, const ::asio::ip::udp::endpoint& from, std::vector<uint8_t> bytes)
    {
        // A copy of exactly the datagram's length, so a read past it is caught.
        table.sawMessage(gateway, from, ByteRange{bytes.data(), bytes.data() + bytes.size()});
    }

    void sawOwn(std::vector<uint8_t> bytes)
    {
        table.sawOwnMessage(ByteRange{bytes.data(), bytes.data() + bytes.size()});
        // What Link Audio adds to it fits where it is written, after the bytes as they were.
        const std::array<uint8_t, 14> entry{'a', 'e', 'p', '4', 0, 0, 0, 6, 10, 67, 0, 1, 0x9c, 0x40};
        std::vector<uint8_t> buffer(in.ConsumeIntegralInRange<std::size_t>(0, 600));
        const std::size_t n = appendToOwnAnnouncement(ByteRange{bytes.data(), bytes.data() + bytes.size()}, entry,
                                                      buffer.data(), buffer.size());
        if (n != 0) {
            check(n == bytes.size() + entry.size() && n < buffer.size());
            check(std::equal(bytes.begin(), bytes.end(), buffer.begin()));
            check(std::equal(entry.begin(), entry.end(), buffer.begin() + std::ptrdiff_t(bytes.size())));
        }
    }

    // After an own message that may or may not read as whole, the table's
    // word on this node is taken: a header is 20 bytes, anything shorter
    // changes nothing.
    void readSelf(std::size_t size)
    {
        const Id8 node = table.ownNodeId();
        if (node != Id8{}) {
            selfKnown = haveSelf = true;
            std::copy(node.begin(), node.end(), self.begin());
            const Id8 session = table.ownSessionId();
            std::copy(session.begin(), session.end(), selfSession.begin());
        } else if (size >= 20) {
            selfKnown = false;
        }
    }

    void step()
    {
        const ::asio::ip::address& gateway = pick(kGateways);
        const ::asio::ip::udp::endpoint& from = pick(kSockets);
        switch (in.ConsumeIntegralInRange<int>(0, 6)) {
        case 0: {
            const al::NodeId id = nodeOf(in.ConsumeIntegralInRange<uint8_t>(0, kCast - 1));
            const al::SessionId session = sessionOf(in.ConsumeIntegralInRange<uint8_t>(0, 1));
            // Long enough that nothing whole runs out while an input runs.
            const uint8_t ttl = in.ConsumeIntegralInRange<uint8_t>(60, 255);
            const ::asio::ip::udp::endpoint measurement{::asio::ip::address_v4(in.ConsumeIntegral<uint32_t>()),
                                                        in.ConsumeIntegral<uint16_t>()};
            const ::asio::ip::udp::endpoint audio{::asio::ip::address_v4(in.ConsumeIntegral<uint32_t>()),
                                                  in.ConsumeIntegral<uint16_t>()};
            const bool withAudio = in.ConsumeBool();
            std::vector<uint8_t> bytes =
                announcement(id, session, ttl, measurement, withAudio ? &audio : nullptr, in.ConsumeBool());
            const bool damaged = damage(bytes);
            sawPeer(gateway, from, bytes);
            // A whole one is listed as it says, unless it is this node's or
            // of another session than this node's.
            if (!damaged && selfKnown && !(haveSelf && (id == self || session != selfSession))) {
                PeerRecord rec;
                check(listed(id, gateway, from, &rec));
                check(rec.session == session && rec.measurement == measurement);
                check(withAudio ? rec.audio && *rec.audio == audio : !rec.audio);
            }
            break;
        }
        case 1: {
            const al::NodeId id = nodeOf(in.ConsumeIntegralInRange<uint8_t>(0, kCast - 1));
            std::array<uint8_t, v1::kMaxMessageSize> buf{};
            const std::vector<uint8_t> bytes(buf.begin(), v1::byeByeMessage(id, buf.begin()));
            const std::vector<PeerRecord> before = table.sessionPeers();
            sawPeer(gateway, from, bytes);
            // The path it came by ends; the peer's others stay (those a
            // damaged ttl let run out soon aside).
            check(!listed(id, gateway, from));
            const auto soon = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            for (const PeerRecord& p : before)
                if (!(p.id == id && p.gateway == gateway && p.via == from) && p.expires > soon)
                    check(listed(p.id, p.gateway, p.via));
            break;
        }
        case 2:
            sawPeer(gateway, from, in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<std::size_t>(0, 600)));
            break;
        case 3: {
            // This node's own, as one of the cast's ids or its own.
            const al::NodeId id = in.ConsumeBool() ? nodeOf(in.ConsumeIntegralInRange<uint8_t>(0, kCast - 1))
                                                     : nodeOf(200);
            const al::SessionId session = sessionOf(in.ConsumeIntegralInRange<uint8_t>(0, 1));
            const ::asio::ip::udp::endpoint measurement{::asio::ip::address_v4::loopback(), 20808};
            std::vector<uint8_t> bytes = announcement(id, session, 5, measurement, nullptr, in.ConsumeBool());
            if (damage(bytes)) {
                sawOwn(bytes);
                readSelf(bytes.size());
            } else {
                sawOwn(bytes);
                check(table.ownNodeId() == id && table.ownSessionId() == session);
                selfKnown = haveSelf = true;
                self = id;
                selfSession = session;
            }
            break;
        }
        case 4: {
            const std::vector<uint8_t> bytes = in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<std::size_t>(0, 600));
            sawOwn(bytes);
            readSelf(bytes.size());
            break;
        }
        case 5:
            table.gatewayClosed(gateway);
            for (const PeerRecord& p : table.sessionPeers())
                check(p.gateway != gateway);
            break;
        default:
            table.clear();
            check(table.sessionPeers().empty());
            break;
        }
        checkTable();
    }

    // Each path once, in Link's order, never this node, only on known
    // gateways and from known sockets.
    void checkTable() const
    {
        const std::vector<PeerRecord> peers = table.sessionPeers();
        for (std::size_t k = 0; k < peers.size(); ++k) {
            const PeerRecord& p = peers[k];
            check(std::find(std::begin(kGateways), std::end(kGateways), p.gateway) != std::end(kGateways));
            check(std::find(std::begin(kSockets), std::end(kSockets), p.via) != std::end(kSockets));
            if (selfKnown && haveSelf)
                check(p.id != self && p.session == selfSession);
            if (k > 0)
                check(std::tie(peers[k - 1].id, peers[k - 1].gateway, peers[k - 1].via) < std::tie(p.id, p.gateway, p.via));
        }
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzedDataProvider in(data, size);
    Harness h(in);
    for (int n = 0; n < 64 && in.remaining_bytes() > 0; ++n)
        h.step();
    return 0;
}
