// Sender address <-> caller token for datagram transports.
//
// Rows are never removed; once all are in use a new sender takes the row
// whose last packet is the oldest among those that hold no subscription, and
// the old token stops resolving. A subscribed row is never taken: a client
// that registered for notifications keeps its token however many others
// send. At most half the rows can be held, so a new sender always finds a
// row and can be answered; a subscriber beyond that keeps its subscription
// (lists hold addresses) but not its row.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <string>

#include "lanes/Route.h"

class OriginTable {
public:
    static constexpr uint32_t kSize = 1024;
    static constexpr uint32_t kMaxHeldRows = kSize / 2;

    struct Entry {
        uint32_t token = 0;
        uint64_t lastSeen = 0;
        std::string ip;
        int port = 0;
        uint32_t holds = 0;  // Hold bits
    };

    // What keeps a row from being taken by a new sender.
    enum Hold : uint32_t {
        kHoldServerNotify = 1u << 0,  // the server confirmed a "/notify" registration
        kHoldNotifyList = 1u << 1,    // the transport's subscriber lists, one bit each
        kHoldLinkList = 1u << 2,
        kHoldMidiList = 1u << 3,
        kHoldGamepadList = 1u << 4,
        kHoldOscList = 1u << 5,
    };
    // The bit of one broadcast route's subscriber list: the list bits run in
    // route order from kHoldNotifyList.
    static constexpr uint32_t listHold(Route route) {
        return uint32_t{kHoldNotifyList} << broadcastSlot(route);
    }

    // Called for every received packet, on the receiving thread.
    uint32_t intern(const std::string& ip, int port);
    // Leaves ip and port untouched when no row holds the token.
    bool resolve(uint32_t token, std::string& ip, int& port) const;
    // Sets or clears hold bits of the row holding token; false when none
    // does, or when the row would be one held row too many.
    bool setHold(uint32_t token, uint32_t holds, bool on);
    // The same for the row of an address, for a subscription that leaves its
    // list without its owner asking.
    bool setHoldOf(const std::string& ip, int port, uint32_t holds, bool on);
    // Called for every reply sent to a token: the server's confirmation of
    // "/notify" ("/done" "/notify" with the client id) holds the row, its
    // confirmation of "/notify 0" ("/done" "/notify" alone) releases it.
    void noteReply(uint32_t token, const uint8_t* data, uint32_t size);
    // Clears the hold bits on the row holding token and answers whether any
    // of them was set: who gets true acts once for the row.
    bool releaseHold(uint32_t token, uint32_t holds);
    // The token of the row of an address, 0 when none holds it.
    uint32_t tokenOf(const std::string& ip, int port) const;
    // Clears hold bits on every row.
    void clearHolds(uint32_t holds);
    // Whether the row holding token has any hold bit.
    bool isHeld(uint32_t token) const;

private:
    friend class OriginTableProbe;  // lets tests start the counter near its wrap

    uint32_t nextToken();
    bool applyHold(Entry& e, uint32_t holds, bool on);

    std::array<Entry, kSize> mTable{};
    uint32_t mUsed = 0;
    uint32_t mCounter = 0;
    uint64_t mClock = 0;
    bool mWrapped = false;
    uint32_t mHeldRows = 0;  // rows whose holds are not 0
    mutable std::mutex mMutex;
};

static_assert(OriginTable::listHold(Route::Link) == OriginTable::kHoldLinkList &&
              OriginTable::listHold(Route::Osc) == OriginTable::kHoldOscList);
static_assert(kBroadcastRoutes < 31, "a list bit for every broadcast route");
