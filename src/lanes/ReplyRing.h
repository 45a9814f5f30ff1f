// The world's way back to its callers: a reply address whose reply function
// frames the message into the outbound reply ring, tagged with the caller
// token the address carries. Lock-free: the reply ring's one writer is the
// thread that runs the world.
#pragma once

#include <cstdint>

#include "lanes/CoreRings.h"
#include "synth/server/QX_ReplyAddress.h"

// Reply function of every reply address the engine core hands out: the
// address's reply data is the caller token; token 0 is a broadcast.
void osc_reply_to_ring_buffer(ReplyAddress* addr, char* msg, int size);

// The reply address the default handler gives the world for a caller token.
ReplyAddress cv_ring_reply_address(uint32_t token);

// Replies the full ring refused wait beside it, in order, ahead of every
// later reply, until the gateway has sent them: a command's answer is what
// its client waits for, and a gateway slowed by a slow client can fall a
// whole ring behind one large answer (a "/c_getn" of every bus is two
// records of 82 KB together). The gateway reads them straight after the
// reply ring (cv_egress_held_drain), as fast as it sends. While any wait
// the engine takes no command, not even the next one of the same take, so
// what waits stays one command's answer: a bundle's, at most
// kQXReplyWaitBytes (a bundle of the largest size that asks only "/status"
// fits). What does not fit there either is dropped and counted as the
// ring's own refusals are, and once nothing waits any more its caller gets
// "/fail" "" "replies lost: ..." N (",ssi"; a notification's subscribers
// "/fail" "/notify" "notifications lost" N).
//
// The reply ring's writer alone calls these two: whether anything waits,
// and the telling of what was lost, once nothing does.
bool cv_replies_held();
void cv_release_held_replies();
// Forgets what waits (the rings are being reset, neither side running).
void cv_forget_held_replies();

// The gateway's side: whether anything waits, and the waiting replies, in
// order, each handed to fn as the reply ring's drain hands its records.
bool cv_egress_held_pending();
uint32_t cv_egress_held_drain(CvEgressFn fn, void* ctx);
