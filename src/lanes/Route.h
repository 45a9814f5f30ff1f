// Where an outbound packet goes: the leading payload word of every record on
// the two egress rings, and the key of every transport's subscriber table.
//
// A new notification family is one more broadcast route here (after the last
// one, with kLastBroadcast moved to it) and one command handler that
// subscribes callers to it; the router and the transports follow the table.
#pragma once

#include <cstddef>
#include <cstdint>

// The values are written into ring records: never renumber one.
enum class Route : uint32_t {
    Reply = 0,         // to the caller's token
    SendToCaller = 1,  // to the caller's token, network and shared-memory peers only
    Notify = 2,        // the broadcast families, each with its own subscribers
    Link = 3,
    Midi = 4,
    Gamepad = 5,
    Osc = 6,
};

inline constexpr Route kFirstBroadcast = Route::Notify;
inline constexpr Route kLastBroadcast = Route::Osc;
inline constexpr size_t kBroadcastRoutes =
    static_cast<size_t>(kLastBroadcast) - static_cast<size_t>(kFirstBroadcast) + 1;

// The slot of a broadcast route in a subscriber table; kBroadcastRoutes for
// a route that has no subscribers.
constexpr size_t broadcastSlot(Route route) {
    const uint32_t r = static_cast<uint32_t>(route);
    const uint32_t first = static_cast<uint32_t>(kFirstBroadcast);
    return r >= first && r - first < kBroadcastRoutes ? r - first : kBroadcastRoutes;
}

// The route a ring record names; a word no route has is delivered like Notify.
constexpr Route routeOfWord(uint32_t word) {
    return word <= static_cast<uint32_t>(kLastBroadcast) ? Route(word) : Route::Notify;
}
