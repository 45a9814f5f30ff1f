/*
 * Keeps a table of Link peers built from the discovery messages handed to it. Own messages set the
 * local id and session; messages from others add, refresh or remove records, one per pair of peer
 * id and gateway. sessionPeers filters that table when asked, by expiry and by the current own
 * session. One mutex guards the records and the own identity together.
 */
#include <ableton/discovery/v1/Messages.hpp>

#include <algorithm>
#include <tuple>

#include "LinkHost.h"

namespace corvantine::linkhost {

namespace {

using ableton::link::NodeId;
namespace v1 = ableton::discovery::v1;

// The table's sort order. The binary search in sawMessage depends on it, so every insertion has to
// keep it.
bool lessByIdThenGateway(const PeerRecord& a, const PeerRecord& b) {
    return std::tie(a.id, a.gateway) < std::tie(b.id, b.gateway);
}

}  // namespace

void PeerTable::sawOwnMessage(ByteRange bytes) {
    const uint8_t* begin = bytes.begin;
    const uint8_t* end = bytes.end;
    const auto parsed = v1::parseMessageHeader<NodeId>(begin, end);
    const auto& header = parsed.first;
    if (header.messageType != v1::kAlive && header.messageType != v1::kResponse) return;
    try {
        // Parsed before the lock and before any member is set: a payload that throws leaves the
        // previous identity and session in place.
        const auto state = ableton::link::PeerState::fromPayload(header.ident, parsed.second, end);
        std::lock_guard<std::mutex> lk(mMutex);
        mHaveSelf = true;
        mSelf = header.ident;
        mSelfSession = state.sessionId();
    } catch (const std::exception&) {
    }
}

void PeerTable::sawMessage(const ::asio::ip::address& gateway, ByteRange bytes) {
    const uint8_t* begin = bytes.begin;
    const uint8_t* end = bytes.end;
    const auto parsed = v1::parseMessageHeader<NodeId>(begin, end);
    const auto& header = parsed.first;
    if (header.groupId != 0) return;
    if (header.messageType == v1::kByeBye) {
        std::lock_guard<std::mutex> lk(mMutex);
        // Removes the peer on this gateway only; the same id heard through another gateway stays
        // listed. remove_if keeps the remaining order, so the table stays sorted.
        mPeers.erase(std::remove_if(mPeers.begin(), mPeers.end(),
                                    [&](const PeerRecord& p) { return p.id == header.ident && p.gateway == gateway; }),
                     mPeers.end());
        return;
    }
    if (header.messageType != v1::kAlive && header.messageType != v1::kResponse) return;
    PeerRecord rec;
    try {
        const auto state = ableton::link::PeerState::fromPayload(header.ident, parsed.second, end);
        rec.session = state.sessionId();
        rec.measurement = state.endpoint;
    } catch (const std::exception&) {
        return;  // Link ignores a malformed announcement too
    }
    rec.id = header.ident;
    rec.gateway = gateway;
    // On the steady clock, so wall-clock changes do not matter. A ttl of 5 heard at second 100
    // counts until just before second 105.
    rec.expires = std::chrono::steady_clock::now() + std::chrono::seconds(header.ttl);
    std::lock_guard<std::mutex> lk(mMutex);
    if (mHaveSelf && rec.id == mSelf) return;
    // Finds either the existing record to overwrite or the place where a new one keeps the order.
    auto it = std::lower_bound(mPeers.begin(), mPeers.end(), rec, lessByIdThenGateway);
    if (it != mPeers.end() && it->id == rec.id && it->gateway == rec.gateway)
        *it = std::move(rec);
    else
        mPeers.insert(it, std::move(rec));
}

void PeerTable::gatewayClosed(const ::asio::ip::address& gateway) {
    std::lock_guard<std::mutex> lk(mMutex);
    mPeers.erase(std::remove_if(mPeers.begin(), mPeers.end(), [&](const PeerRecord& p) { return p.gateway == gateway; }),
                 mPeers.end());
}

void PeerTable::clear() {
    std::lock_guard<std::mutex> lk(mMutex);
    mPeers.clear();
}

// Expired records are skipped here, not erased. Until an own message has been seen, peers of every
// session are returned. A peer heard on two gateways appears twice.
std::vector<PeerRecord> PeerTable::sessionPeers() const {
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard<std::mutex> lk(mMutex);
    std::vector<PeerRecord> out;
    for (const PeerRecord& p : mPeers)
        if (p.expires > now && (!mHaveSelf || p.session == mSelfSession)) out.push_back(p);
    return out;
}

}  // namespace corvantine::linkhost
