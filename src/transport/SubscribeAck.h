// The acknowledgement every "/.../notify/subscribe" command shares: a
// request that carries an int32 gets its own address plus ".reply" back with
// the last int32 it carried.
#pragma once

#include <cstdint>

class OscEgress;

// Replies to `token` with `replyAddress` ,i when the message parses and holds
// an int32 argument; otherwise sends nothing.
void ackSubscribeIfTokened(OscEgress* egress, uint32_t token, const uint8_t* data, uint32_t size,
                           const char* replyAddress);
