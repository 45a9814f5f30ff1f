// The world's way back to its callers: a reply address whose reply function
// frames the message into the outbound reply ring, tagged with the caller
// token the address carries. Lock-free: the reply ring's one writer is the
// thread that runs the world.
#pragma once

#include <cstdint>

#include "synth/server/QX_ReplyAddress.h"

// Reply function of every reply address the engine core hands out: the
// address's reply data is the caller token; token 0 is a broadcast.
void osc_reply_to_ring_buffer(ReplyAddress* addr, char* msg, int size);

// The reply address the default handler gives the world for a caller token.
ReplyAddress cv_ring_reply_address(uint32_t token);
