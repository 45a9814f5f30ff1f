// The three rings of the engine core inside the engine layout: inbound
// (any ingest thread -> audio thread), outbound reply (audio thread ->
// gateway) and non-real-time egress (any host thread -> gateway).
//
// DESIGN
// - Writers. Inbound: any thread that hands the engine a packet (a
//   transport's receive thread, the gateway relaying the peer plane),
//   serialised by the layout's in_write_lock. Reply: the audio thread
//   alone, without a lock; while the gateway is not running (bring-up,
//   teardown) no block runs either, and the engine's log writes it from the
//   thread doing that work. Non-real-time egress: any host thread,
//   serialised by g_nrt_egress_lock.
// - Readers. Inbound: the block processor on the audio thread, at most
//   kInboundRecordsPerBlock a block. Both egress rings: the gateway thread
//   (workers/RingReader), which the audio thread rings at a block's end.
// - Order. A ring hands out its records in the order they were written;
//   between rings there is none. A refused reply keeps the sequence number
//   it took, so its reader sees the gap; a refused inbound or egress record
//   takes none.
// - The audio thread takes neither lock: it never writes the inbound or
//   the non-real-time ring (its log lines go to the reply ring) and learns
//   of egress work from index loads alone (cv_egress_*_pending).
// - Deliberately missing: waiting for room. A full ring refuses the record
//   at once and its writer decides what that means; nothing here wakes a
//   reader.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "layout/CorvSegment.h"
#include "lanes/FramedRing.h"
#include "lanes/Route.h"

// Largest routed record body on the non-real-time egress ring.
inline constexpr uint32_t kNrtEgressMax = 8192;
inline constexpr uint32_t kNrtEgressMaxPacket = kNrtEgressMax - 4;

// Serialises writers of the non-real-time egress ring; process memory only.
extern std::atomic<int32_t> g_nrt_egress_lock;

// Drain states of the two egress rings (the inbound one belongs to the block processor).
extern CvDrainState g_rt_drain_state;
extern CvDrainState g_nrt_drain_state;

using CvEgressFn = void (*)(void* ctx, uint32_t sourceId, uint32_t route, const uint8_t* osc,
                            uint32_t oscLen, int32_t seq);

inline RingView cv_in_ring(uint8_t* base, ControlPointers* c) {
    return {base + IN_BUFFER_START, IN_BUFFER_SIZE, &c->in_head, &c->in_tail, &c->in_sequence};
}
inline RingView cv_out_ring(uint8_t* base, ControlPointers* c) {
    return {base + OUT_BUFFER_START, OUT_BUFFER_SIZE, &c->out_head, &c->out_tail, &c->out_sequence};
}
inline RingView cv_nrt_out_ring(uint8_t* base, ControlPointers* c) {
    return {base + NRT_OUT_BUFFER_START, NRT_OUT_BUFFER_SIZE, &c->nrt_out_head, &c->nrt_out_tail,
            &c->nrt_out_sequence};
}

// Frames one OSC packet into the inbound ring. False when the layout is not
// initialised, the packet is empty or null, or the ring lacks room.
bool cv_ingress_write(const void* osc, size_t len, uint32_t sourceId);
// Whether the inbound ring holds a record the audio thread has not taken.
bool cv_ingress_pending();

// Outbound reply ring writer: lock-free, single writer. A refused reply
// still takes a sequence number, so it shows as a gap to the reader; a
// refusal also counts a drop and raises STATUS_BUFFER_FULL (each when its
// pointer is given).
bool ring_buffer_write(uint8_t* buffer, uint32_t size, std::atomic<int32_t>* head,
                       std::atomic<int32_t>* tail, std::atomic<int32_t>* sequence, Route route,
                       uint32_t sourceId, const void* data, uint32_t dataSize,
                       std::atomic<uint32_t>* statusFlags, PerformanceMetrics* metrics);

// The reply ring's writer, for a writer that keeps what the ring refuses:
// writes only when the record fits, and a refusal takes no sequence number
// and counts nothing. cv_reply_refused then records a reply given up for
// good as ring_buffer_write's refusal does (a sequence gap, a drop, the flag).
bool cv_reply_write_if_room(Route route, uint32_t sourceId, const void* data, uint32_t dataSize);
void cv_reply_refused();

// Frames one routed packet of 1..8,188 bytes into the non-real-time egress ring.
bool cv_egress_nrt_write(Route route, uint32_t token, const void* osc, size_t len);

// Gateway-side drains; return the number of records consumed. maxFrames 0
// means no limit. The packet pointer is valid only during the callback.
uint32_t cv_egress_rt_drain(CvEgressFn fn, void* ctx, uint32_t maxFrames);
uint32_t cv_egress_nrt_drain(CvEgressFn fn, void* ctx, uint32_t maxFrames);
// Bytes the reply ring can still take, less a reserve for the replies and
// log lines of the next block and for the padding a wrap costs; 0 when it
// is fuller than that or the layout is not initialised. Audio thread.
int64_t cv_egress_rt_room();
// Whether a drain would find a record: index loads only, safe on the audio thread.
bool cv_egress_rt_pending();
bool cv_egress_nrt_pending();

// Empties the three rings and restarts their sequences, taking each ring's
// writer lock. Run only while no block runs.
void cv_lanes_reset_rings();
// Empties the reply ring alone: the inbound ring and the non-real-time
// egress ring keep what other threads wrote into them (the commands that
// came while no block ran, the answers not yet sent). Run only while no
// block runs and the gateway is parked.
void cv_lanes_reset_reply_ring();
void cv_lanes_reset_drains();
