// A control surface's notification category: the two commands that join
// and leave its broadcast route, and the acknowledgement every
// "/.../notify/subscribe" command shares (a request that carries an int32
// gets its own address plus ".reply" back with the last int32 it carried).
#pragma once

#include <cstdint>
#include <functional>

#include "lanes/Route.h"

class OscEgress;

// When a subscriber is sent the state it starts from. The pad and port
// lists come from their service only to a caller new to the route, ahead of
// the acknowledgement; the clock's tempo and peer count follow every
// acknowledgement, a repeated subscription included.
enum class StartState : uint8_t { None, NewSubscriberBeforeAck, EverySubscribeAfterAck };

struct NotifyCategory {
    Route route;
    const char* subscribe;       // joins the route
    const char* unsubscribe;     // leaves it; never answered
    const char* subscribeReply;  // the acknowledgement's address
    StartState startState = StartState::None;
};

// True when the packet begins with `address` and its NUL.
bool packetAddressIs(const uint8_t* data, uint32_t size, const char* address);

// Replies to `token` with `replyAddress` ,i when the message parses and holds
// an int32 argument; otherwise sends nothing.
void ackSubscribeIfTokened(OscEgress* egress, uint32_t token, const uint8_t* data, uint32_t size,
                           const char* replyAddress);

// Handles the packet when its address (up to its NUL) is the category's
// subscribe or unsubscribe command, and then returns true; any other packet
// is left to the caller. The address alone decides: a subscribe whose
// arguments do not parse still joins, unanswered. `sendStartState` runs at
// the point the category's `startState` names. Without an egress a
// subscription command does nothing.
bool handleNotifySubscription(OscEgress* egress, const NotifyCategory& category, uint32_t token,
                              const uint8_t* data, uint32_t size,
                              const std::function<void()>& sendStartState = {});
