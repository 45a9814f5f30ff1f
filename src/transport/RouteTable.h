// A transport's subscribers, one slot per broadcast route: the one place a
// transport keeps them, so that a new family needs no code of its own here.
#pragma once

#include <array>
#include <cstddef>

#include "lanes/Route.h"

template <typename Slot>
class RouteTable {
public:
    // Null for a route that has no subscribers (Reply, SendToCaller).
    Slot* find(Route route) {
        const size_t i = broadcastSlot(route);
        return i < kBroadcastRoutes ? &mSlots[i] : nullptr;
    }
    const Slot* find(Route route) const {
        const size_t i = broadcastSlot(route);
        return i < kBroadcastRoutes ? &mSlots[i] : nullptr;
    }
    // For a route known to be a broadcast one.
    Slot& operator[](Route route) { return mSlots[broadcastSlot(route)]; }
    const Slot& operator[](Route route) const { return mSlots[broadcastSlot(route)]; }

    auto begin() { return mSlots.begin(); }
    auto end() { return mSlots.end(); }

private:
    std::array<Slot, kBroadcastRoutes> mSlots{};
};
