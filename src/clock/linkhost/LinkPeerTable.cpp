/*
 * Tracks which Link peers were heard on which gateway, and builds and reads the audio endpoint
 * entry that travels behind a discovery announcement. PeerTable learns this node's id and session
 * from its own messages and the peers from received ones; sessionPeers combines the two.
 * AudioAdvert holds one port per IPv4 gateway and encodes the entry that appendToOwnAnnouncement
 * appends, in the same layout audioEndpointIn decodes. GatewayList counts how often a gateway is
 * open. Each of these classes guards its members with its own mutex.
 */
#include <ableton/discovery/v1/Messages.hpp>

#include <algorithm>
#include <tuple>

#include "clock/linkhost/LinkHost.h"

namespace corvantine::linkhost {

namespace {

using ableton::link::NodeId;
namespace v1 = ableton::discovery::v1;

// mPeers is kept in this order, which the binary search in sawMessage depends on. Erasing rows
// does not disturb it.
bool lessByIdThenGateway(const PeerRecord& a, const PeerRecord& b) {
    return std::tie(a.id, a.gateway, a.via) < std::tie(b.id, b.gateway, b.via);
}

constexpr std::size_t kHeaderSize = 20;
constexpr uint32_t kAep4 = 0x61657034;  // 'aep4'

// Big-endian read; the caller must have checked that four bytes are there.
uint32_t readU32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

// The first byte of the id ends up in the highest bits, and PeerTable::unpack reverses exactly
// this.
uint64_t pack(const NodeId& id) {
    uint64_t v = 0;
    for (uint8_t b : id) v = v << 8 | b;
    return v;
}

bool isDiscoveryAnnouncement(ByteRange bytes) {
    static const uint8_t magic[8] = {'_', 'a', 's', 'd', 'p', '_', 'v', 1};
    // The length is checked first, so the reads of bytes 0 to 8 below stay in range.
    if (bytes.end - bytes.begin < std::ptrdiff_t(kHeaderSize)) return false;
    if (!std::equal(magic, magic + 8, bytes.begin)) return false;
    return bytes.begin[8] == v1::kAlive || bytes.begin[8] == v1::kResponse;
}

// The last `aep4` of a discovery payload. Link has already checked the
// framing of the entries by the time this runs.
std::optional<::asio::ip::udp::endpoint> audioEndpointIn(ByteRange bytes) {
    std::optional<::asio::ip::udp::endpoint> found;
    // The range must hold at least the 20 header bytes; the loop then walks entries of a 4-byte
    // key, a 4-byte size and the payload.
    const uint8_t* p = bytes.begin + kHeaderSize;
    while (bytes.end - p >= 8) {
        const uint32_t key = readU32(p);
        const uint32_t size = readU32(p + 4);
        p += 8;
        // A size that runs past the end discards the whole result, even an endpoint found earlier.
        if (uint64_t(bytes.end - p) < size) return std::nullopt;
        if (key == kAep4 && size == 6) {
            // Four address bytes, then the port with its high byte first: 1F 90 gives 8080.
            const ::asio::ip::address_v4 addr(readU32(p));
            found = ::asio::ip::udp::endpoint(addr, uint16_t(p[4] << 8 | p[5]));
        }
        p += size;
    }
    return found;
}

}  // namespace

void PeerTable::sawOwnMessage(ByteRange bytes) {
    const uint8_t* begin = bytes.begin;
    const uint8_t* end = bytes.end;
    const auto parsed = v1::parseMessageHeader<NodeId>(begin, end);
    const auto& header = parsed.first;
    if (header.messageType != v1::kAlive && header.messageType != v1::kResponse) return;
    try {
        // This throws on a malformed payload before anything is stored, so the earlier identity
        // stays in place.
        const auto state = ableton::link::PeerState::fromPayload(header.ident, parsed.second, end);
        std::lock_guard<std::mutex> lk(mMutex);
        mHaveSelf = true;
        mSelf = header.ident;
        mSelfSession = state.sessionId();
        // Packed copies for reading without the mutex. Both are stored while it is held, so
        // writers cannot interleave.
        mOwnNode.store(pack(mSelf), std::memory_order_release);
        mOwnSession.store(pack(mSelfSession), std::memory_order_release);
    } catch (const std::exception&) {
    }
}

void PeerTable::sawMessage(const ::asio::ip::address& gateway, const ::asio::ip::udp::endpoint& from,
                           ByteRange bytes) {
    const uint8_t* begin = bytes.begin;
    const uint8_t* end = bytes.end;
    const auto parsed = v1::parseMessageHeader<NodeId>(begin, end);
    const auto& header = parsed.first;
    if (header.groupId != 0) return;
    if (header.messageType == v1::kByeBye) {
        // The peer closes the gateway it sends from; its other paths stay.
        std::lock_guard<std::mutex> lk(mMutex);
        mPeers.erase(std::remove_if(mPeers.begin(), mPeers.end(),
                                    [&](const PeerRecord& p) {
                                        return p.id == header.ident && p.gateway == gateway && p.via == from;
                                    }),
                     mPeers.end());
        return;
    }
    if (header.messageType != v1::kAlive && header.messageType != v1::kResponse) return;
    PeerRecord rec;
    try {
        const auto state = ableton::link::PeerState::fromPayload(header.ident, parsed.second, end);
        rec.session = state.sessionId();
        rec.measurement = state.endpoint;
        // Takes the full message, header included, because audioEndpointIn skips the header
        // itself.
        rec.audio = audioEndpointIn(ByteRange{bytes.begin, end});
    } catch (const std::exception&) {
        return;  // Link ignores a malformed announcement too
    }
    rec.id = header.ident;
    rec.gateway = gateway;
    rec.via = from;
    // The steady clock keeps the lifetime independent of wall clock changes. An expired row stays
    // in the table until it is replaced or erased, and sessionPeers leaves it out.
    rec.expires = std::chrono::steady_clock::now() + std::chrono::seconds(header.ttl);
    std::lock_guard<std::mutex> lk(mMutex);
    // This node's own announcement can come back to it and must not become a peer.
    if (mHaveSelf && rec.id == mSelf) return;
    // The search yields either the row to refresh or the place that keeps the order. A peer heard
    // through two gateways has two rows.
    auto it = std::lower_bound(mPeers.begin(), mPeers.end(), rec, lessByIdThenGateway);
    if (it != mPeers.end() && it->id == rec.id && it->gateway == rec.gateway && it->via == rec.via)
        *it = std::move(rec);
    else
        mPeers.insert(it, std::move(rec));
}

Id8 PeerTable::unpack(uint64_t v) {
    Id8 id{};
    // Fills from the last byte backwards, since the lowest bits hold the last byte of the id.
    for (int i = 7; i >= 0; --i, v >>= 8) id[std::size_t(i)] = uint8_t(v);
    return id;
}

std::size_t appendToOwnAnnouncement(ByteRange bytes, const std::array<uint8_t, 14>& entry, uint8_t* buffer,
                                    std::size_t capacity) {
    const std::size_t n = std::size_t(bytes.end - bytes.begin);
    // The total must stay below the smaller limit: if that were 100, 85 bytes plus 14 would pass
    // and 86 plus 14 would not. A result of 0 means the buffer was not written.
    if (!isDiscoveryAnnouncement(bytes) || n + entry.size() >= std::min<std::size_t>(capacity, v1::kMaxMessageSize))
        return 0;
    std::copy(bytes.begin, bytes.end, buffer);
    std::copy(entry.begin(), entry.end(), buffer + n);
    return n + entry.size();
}

void AudioAdvert::set(const ::asio::ip::address_v4& gateway, uint16_t port) {
    std::lock_guard<std::mutex> lk(mMutex);
    // One entry per gateway: a second call for the same address replaces its port.
    for (auto& e : mEndpoints)
        if (e.first == gateway) {
            e.second = port;
            return;
        }
    mEndpoints.emplace_back(gateway, port);
}

void AudioAdvert::remove(const ::asio::ip::address_v4& gateway) {
    std::lock_guard<std::mutex> lk(mMutex);
    mEndpoints.erase(std::remove_if(mEndpoints.begin(), mEndpoints.end(), [&](const auto& e) { return e.first == gateway; }),
                     mEndpoints.end());
}

void AudioAdvert::clear() {
    std::lock_guard<std::mutex> lk(mMutex);
    mEndpoints.clear();
}

bool AudioAdvert::entryFor(const ::asio::ip::address& gateway, std::array<uint8_t, 14>& out) const {
    // The entry has room for an IPv4 address only. Whenever the result is false, the output array
    // is left as it was.
    if (!gateway.is_v4()) return false;
    std::lock_guard<std::mutex> lk(mMutex);
    for (const auto& e : mEndpoints) {
        if (e.first != gateway.to_v4()) continue;
        const uint32_t a = e.first.to_uint();
        const uint8_t bytes[14] = {'a', 'e', 'p', '4', 0, 0, 0, 6, uint8_t(a >> 24), uint8_t(a >> 16), uint8_t(a >> 8),
                                   uint8_t(a), uint8_t(e.second >> 8), uint8_t(e.second)};
        std::copy(bytes, bytes + 14, out.begin());
        return true;
    }
    return false;
}

void GatewayList::opened(const ::asio::ip::address& gateway) {
    std::lock_guard<std::mutex> lk(mMutex);
    for (auto& g : mOpen)
        if (g.first == gateway) {
            // A gateway opened twice is listed once and needs two calls of closed to disappear.
            ++g.second;
            return;
        }
    mOpen.emplace_back(gateway, 1);
}

void GatewayList::closed(const ::asio::ip::address& gateway) {
    std::lock_guard<std::mutex> lk(mMutex);
    for (auto it = mOpen.begin(); it != mOpen.end(); ++it)
        if (it->first == gateway) {
            // The erase invalidates the iterator, so the loop must end here. Closing an unknown
            // gateway changes nothing.
            if (--it->second == 0) mOpen.erase(it);
            return;
        }
}

std::vector<::asio::ip::address> GatewayList::list() const {
    std::lock_guard<std::mutex> lk(mMutex);
    std::vector<::asio::ip::address> out;
    for (const auto& g : mOpen) out.push_back(g.first);
    return out;
}

void PeerTable::gatewayClosed(const ::asio::ip::address& gateway) {
    std::lock_guard<std::mutex> lk(mMutex);
    // Rows of the same peer on other gateways remain.
    mPeers.erase(std::remove_if(mPeers.begin(), mPeers.end(), [&](const PeerRecord& p) { return p.gateway == gateway; }),
                 mPeers.end());
}

void PeerTable::clear() {
    std::lock_guard<std::mutex> lk(mMutex);
    // This node's own id and session are kept, so sessionPeers goes on filtering by them.
    mPeers.clear();
}

std::vector<PeerRecord> PeerTable::sessionPeers() const {
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard<std::mutex> lk(mMutex);
    std::vector<PeerRecord> out;
    // Until an own announcement has been seen, unexpired rows of every session are listed; after
    // that, those of the own session. The order of the table carries over to the result.
    for (const PeerRecord& p : mPeers)
        // A row of an id this node has taken since is not kept from being
        // listed at the insert, which ran before.
        if (p.expires > now && (!mHaveSelf || (p.session == mSelfSession && p.id != mSelf))) out.push_back(p);
    return out;
}

}  // namespace corvantine::linkhost
