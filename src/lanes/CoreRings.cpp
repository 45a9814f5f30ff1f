/*
 * Writes, drains and resets the three message rings that live in the shared engine layout. The cv_
 * writers, drains and pending checks first resolve the layout through live_control and do nothing
 * when it is not initialised. Inbound and non-real-time records go through framed_ring_write under
 * a lock, while replies reserve and commit their space without one. Both egress drains share one
 * adapter that splits the leading route word from the packet before the callback sees it. Resets
 * rewind the ring cursors, and the readers' drain states are reset by a separate call.
 */
#include "lanes/CoreRings.h"

#include "lanes/AtomicPeak.h"
#include "layout/CorvLayout.h"
#include "lanes/ReplyRing.h"

std::atomic<int32_t> g_nrt_egress_lock{0};
CvDrainState g_rt_drain_state;
CvDrainState g_nrt_drain_state;

namespace core_rings_file {
namespace {

// Control words of an initialised layout, else null.
ControlPointers* live_control(uint8_t** base) {
    // On this return *base is left unwritten, so callers test the returned pointer before they use
    // base.
    if (!CorvLayout_IsInitialized()) return nullptr;
    *base = get_shared_memory_base();
    ControlPointers* c = CorvLayout_Control();
    return (*base && c) ? c : nullptr;
}

uint32_t drain_egress_ring(const RingView& r, CvDrainState* state, const CvDrainMetrics& m,
                           CvEgressFn fn, void* ctx, uint32_t maxFrames) {
    return ring_drain(r, state, m, maxFrames, [&](const RingRecord& rec) {
               // The route word leads the payload; a record too short to hold
               // one is consumed without a call.
               if (rec.payloadLen >= 4) {
                   // Copied with memcpy because the payload is plain bytes in the ring. A payload
                   // of exactly 4 bytes reaches fn with a packet length of 0.
                   uint32_t route;
                   std::memcpy(&route, rec.payload, 4);
                   fn(ctx, rec.sourceId, route, rec.payload + 4, rec.payloadLen - 4, rec.sequence);
               }
               // Returning true lets ring_drain move the tail past the record, so fn cannot defer
               // one. A drain ends when the ring is empty, maxFrames is reached or the ring proves
               // damaged.
               return true;
           })
        .count;
}

}  // namespace
}  // namespace core_rings_file

bool cv_ingress_write(const void* osc, size_t len, uint32_t sourceId) {
    uint8_t* base;
    ControlPointers* c = core_rings_file::live_control(&base);
    // The length is bounded here because framed_ring_write narrows it to 32 bits when it commits.
    if (!c || !osc || len == 0 || len > MAX_MESSAGE_SIZE) return false;
    // The null route means inbound records carry no route word: the packet starts right after the
    // header.
    return framed_ring_write(cv_in_ring(base, c), &c->in_write_lock, sourceId, nullptr, osc, len);
}

bool cv_ingress_pending() {
    uint8_t* base;
    const ControlPointers* c = core_rings_file::live_control(&base);
    return c && c->in_head.load(std::memory_order_acquire) != c->in_tail.load(std::memory_order_acquire);
}

namespace core_rings_file {
namespace {

// The reply ring's one writer needs no lock: it writes when the record fits
// and then raises the peak fill.
bool reply_write_if_room(const RingView& r, Route route, uint32_t sourceId, const void* data, uint32_t dataSize,
                         PerformanceMetrics* metrics) {
    // Summed in 64 bits so that a huge dataSize cannot wrap. With 10 data bytes, 16 + 4 + 10 = 30
    // rounds up to a footprint of 32.
    const uint64_t footprint = ring_footprint(uint64_t{MESSAGE_HEADER_SIZE} + 4 + dataSize);
    const uint32_t h = static_cast<uint32_t>(r.head->load(std::memory_order_relaxed));
    // Acquire pairs with the reader's release of the tail, so the reader has finished with the
    // freed bytes before they are overwritten.
    const uint32_t t = static_cast<uint32_t>(r.tail->load(std::memory_order_acquire));
    uint32_t pos;
    if (footprint >= r.size || !ring_reserve(r, h, t, footprint, &pos)) return false;
    // The number is taken only once space is reserved, so a refusal here leaves no gap and the
    // caller may try the same reply again.
    const int32_t seq = r.sequence->fetch_add(1, std::memory_order_relaxed);
    const uint32_t word = static_cast<uint32_t>(route);
    ring_commit(r, pos, static_cast<uint32_t>(footprint), seq, sourceId, &word, data, dataSize);
    if (metrics) {
        // Repeats the head that ring_commit published. In a ring of 1024 with head 1000, tail 200
        // and footprint 32, the record goes to offset 0 and the new head is 32. The fill is then
        // 856: the 800 before, 24 skipped at the end and 32 for the record.
        const uint32_t newHead = (pos + static_cast<uint32_t>(footprint)) % r.size;
        raise_to(metrics->out_buffer_peak_bytes, ring_used(newHead, t, r.size));
    }
    return true;
}

// A reply given up for good takes a sequence number, so that its reader sees
// the gap, and is counted.
void count_refused_reply(const RingView& r, std::atomic<uint32_t>* statusFlags, PerformanceMetrics* metrics) {
    // If the reader last saw 5 and this takes 6, the next reply carries 7 and ring_note_sequence
    // counts a gap of 1.
    r.sequence->fetch_add(1, std::memory_order_relaxed);
    if (metrics) metrics->messages_dropped.fetch_add(1, std::memory_order_relaxed);
    if (statusFlags) statusFlags->fetch_or(STATUS_BUFFER_FULL, std::memory_order_relaxed);
}

}  // namespace
}  // namespace core_rings_file

bool ring_buffer_write(uint8_t* buffer, uint32_t size, std::atomic<int32_t>* head,
                       std::atomic<int32_t>* tail, std::atomic<int32_t>* sequence, Route route,
                       uint32_t sourceId, const void* data, uint32_t dataSize,
                       std::atomic<uint32_t>* statusFlags, PerformanceMetrics* metrics) {
    // Unusable arguments return before count_refused_reply, so they take no sequence number and
    // count no drop. Null data is accepted when dataSize is 0, which gives a record holding only
    // the route word.
    if (!buffer || !head || !tail || !sequence || size == 0 || (!data && dataSize)) return false;
    const RingView r{buffer, size, head, tail, sequence};
    if (core_rings_file::reply_write_if_room(r, route, sourceId, data, dataSize, metrics)) return true;
    core_rings_file::count_refused_reply(r, statusFlags, metrics);
    return false;
}

bool cv_reply_write_if_room(Route route, uint32_t sourceId, const void* data, uint32_t dataSize) {
    uint8_t* base;
    ControlPointers* c = core_rings_file::live_control(&base);
    if (!c || (!data && dataSize)) return false;
    return core_rings_file::reply_write_if_room(cv_out_ring(base, c), route, sourceId, data, dataSize, CorvLayout_Metrics());
}

void cv_reply_refused() {
    uint8_t* base;
    ControlPointers* c = core_rings_file::live_control(&base);
    if (c) core_rings_file::count_refused_reply(cv_out_ring(base, c), &c->status_flags, CorvLayout_Metrics());
}

bool cv_egress_nrt_write(Route route, uint32_t token, const void* osc, size_t len) {
    uint8_t* base;
    ControlPointers* c = core_rings_file::live_control(&base);
    if (!c || !osc || len == 0 || len > kNrtEgressMaxPacket) return false;
    const uint32_t word = static_cast<uint32_t>(route);
    // The token travels in the record's sourceId field, and the drain hands it to its callback
    // there.
    return framed_ring_write(cv_nrt_out_ring(base, c), &g_nrt_egress_lock, token, &word, osc, len);
}

uint32_t cv_egress_rt_drain(CvEgressFn fn, void* ctx, uint32_t maxFrames) {
    uint8_t* base;
    ControlPointers* c = core_rings_file::live_control(&base);
    if (!c || !fn) return 0;
    PerformanceMetrics* pm = CorvLayout_Metrics();
    CvDrainMetrics m;
    CvDrainState* state = nullptr;
    // Without metrics the ring is still drained, but with null counters and no state, so gaps go
    // untracked. The byte counter includes the route word: a 20-byte packet adds 24.
    if (pm) {
        m.received = &pm->osc_in_messages_received;
        m.bytes = &pm->osc_in_bytes_received;
        m.corrupted = &pm->osc_in_corrupted;
        m.gaps = &pm->messages_sequence_gaps;
        state = &g_rt_drain_state;
    }
    return core_rings_file::drain_egress_ring(cv_out_ring(base, c), state, m, fn, ctx, maxFrames);
}

uint32_t cv_egress_nrt_drain(CvEgressFn fn, void* ctx, uint32_t maxFrames) {
    uint8_t* base;
    ControlPointers* c = core_rings_file::live_control(&base);
    if (!c || !fn) return 0;
    // A refused write to this ring takes no sequence number, so there is no drain state to keep
    // for gaps.
    return core_rings_file::drain_egress_ring(cv_nrt_out_ring(base, c), nullptr, CvDrainMetrics{}, fn, ctx, maxFrames);
}

int64_t cv_egress_rt_room() {
    constexpr int64_t kReserve = 8192;
    uint8_t* base;
    ControlPointers* c = core_rings_file::live_control(&base);
    // Notifications queue behind replies that wait for room.
    if (!c || cv_replies_held()) return 0;
    const uint32_t head = static_cast<uint32_t>(c->out_head.load(std::memory_order_relaxed));
    const uint32_t tail = static_cast<uint32_t>(c->out_tail.load(std::memory_order_acquire));
    // ring_used needs both cursors inside the ring, so one out of range reports no room.
    if (head >= OUT_BUFFER_SIZE || tail >= OUT_BUFFER_SIZE) return 0;
    // One byte always stays free, hence the 1. A space of 10000 yields 1808, and 8192 or less
    // yields 0.
    const int64_t space = int64_t{OUT_BUFFER_SIZE} - 1 - ring_used(head, tail, OUT_BUFFER_SIZE);
    return space > kReserve ? space - kReserve : 0;
}

bool cv_egress_rt_pending() {
    uint8_t* base;
    ControlPointers* c = core_rings_file::live_control(&base);
    // The relaxed tail may lag behind the reader and give true for a ring just emptied; a drain
    // then finds nothing and returns 0.
    return c && c->out_head.load(std::memory_order_acquire) != c->out_tail.load(std::memory_order_relaxed);
}

bool cv_egress_nrt_pending() {
    uint8_t* base;
    ControlPointers* c = core_rings_file::live_control(&base);
    return c && c->nrt_out_head.load(std::memory_order_acquire) != c->nrt_out_tail.load(std::memory_order_relaxed);
}

void cv_lanes_reset_reply_ring() {
    // Done before the layout check, so held replies are forgotten even when there are no control
    // words.
    cv_forget_held_replies();
    ControlPointers* c = CorvLayout_Control();
    if (!c) return;
    // Between these stores head and tail can disagree, and a drain running then would take old
    // bytes for records.
    c->out_head.store(0, std::memory_order_relaxed);
    c->out_tail.store(0, std::memory_order_relaxed);
    c->out_sequence.store(0, std::memory_order_release);
}

void cv_lanes_reset_rings() {
    cv_lanes_reset_reply_ring();
    ControlPointers* c = CorvLayout_Control();
    if (!c) return;
    // A writer holds this lock from reading the head to publishing the new one, so it cannot store
    // an old position over the reset.
    ring_lock(&c->in_write_lock);
    c->in_head.store(0, std::memory_order_relaxed);
    c->in_tail.store(0, std::memory_order_relaxed);
    c->in_sequence.store(0, std::memory_order_relaxed);
    ring_unlock(&c->in_write_lock);

    // Taken only after the inbound lock is released, so the two are never held together.
    ring_lock(&g_nrt_egress_lock);
    c->nrt_out_head.store(0, std::memory_order_relaxed);
    c->nrt_out_tail.store(0, std::memory_order_relaxed);
    c->nrt_out_sequence.store(0, std::memory_order_relaxed);
    ring_unlock(&g_nrt_egress_lock);
}

void cv_lanes_reset_drains() {
    // With -1 the next sequence number is accepted as the starting point without a gap check.
    // cv_lanes_reset_rings does not touch these states.
    g_rt_drain_state.last = -1;
    g_nrt_drain_state.last = -1;
}
