// Command transport of the shared-memory command plane.
//
// One trusted peer on this machine writes commands into the plane's command
// ring (the gateway thread moves them into the engine); this transport is
// the way back: every reply, and every broadcast the peer subscribed to,
// becomes one record in the plane's reply ring. The peer knows one caller
// token only, SHM_PEER_ORIGIN_TOKEN.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

#include "layout/CorvSegment.h"
#include "transport/IOscTransport.h"
#include "transport/RouteTable.h"

class ShmTransport : public IOscTransport {
public:
    ShmTransport() = default;
    ShmTransport(const ShmTransport&) = delete;
    ShmTransport& operator=(const ShmTransport&) = delete;

    // The plane pointer is read through the slot at every write, so the
    // engine may clear it at shutdown.
    void bindPlaneSlot(std::atomic<ShmPeerPlaneHeader*>* slot);
    // True when the bound slot holds a plane.
    bool ready() const;
    // One record into the reply ring; false (and counted as dropped when a
    // plane exists) when it does not fit or the peer's tail is not valid.
    // A refusal republishes the server's head, and the first of a run is logged.
    bool writeReply(const uint8_t* data, uint32_t size);

    // What send and broadcast may hold back for a peer that has not read, beyond the ring.
    static constexpr size_t kHeldBytes = size_t(4) << 20;

    bool send(uint32_t token, const uint8_t* data, uint32_t size, bool networkOnly) override;
    // Only the peer's token subscribes; false when it already was.
    bool subscribe(Route route, uint32_t token) override;
    void unsubscribe(Route route, uint32_t token) override;
    void broadcast(Route route, const uint8_t* data, uint32_t size) override;
    bool hasNotifySubscribers() const override;
    // The peer has no port to subscribe: ignored.
    void subscribeNotifyPort(int port) override;
    void clearNotify() override;
    // Replies the full ring could not take wait here, in order, and go as
    // the peer reads; one past kHeldBytes is dropped, counted in
    // rep_dropped, and told once the rest has gone ("/fail" "" "replies
    // lost" N). A peer whose tail is not valid is refused at once, as
    // writeReply refuses it.
    bool holdsReplies() const override { return mHolding.load(std::memory_order_acquire); }
    void releaseHeld() override;

private:
    enum class Put { Written, Full, Refused };
    // One record, or why not: a full ring (counted nowhere) or a plane or a
    // tail that takes nothing (counted and logged, as writeReply counts it).
    Put put(const uint8_t* data, uint32_t size);
    // Through what is held, in order.
    bool deliver(const uint8_t* data, uint32_t size);

    std::atomic<std::atomic<ShmPeerPlaneHeader*>*> mPlaneSlot{nullptr};
    std::atomic<int32_t> mRepWriteLock{0};
    // The peer can write any word of the plane, so the write position is
    // kept here and only published to rep_head; guarded by mRepWriteLock.
    uint32_t mHead = 0;
    const ShmPeerPlaneHeader* mHeadPlane = nullptr;
    // Set by a refusal, cleared by the next reply written: only the first
    // refusal of a run is logged.
    bool mRefusing = false;
    // Whether the one peer subscribed, per broadcast route.
    RouteTable<std::atomic<bool>> mSubscribed;
    // Gateway only.
    std::deque<std::vector<uint8_t>> mHeld;
    size_t mHeldSize = 0;
    uint32_t mLost = 0;
    std::atomic<bool> mHolding{false};
};
