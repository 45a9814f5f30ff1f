// Framed message records in fixed-size byte rings.
//
// One record format serves every ring of the engine (inbound, outbound
// reply, non-real-time egress, the engine's control ring and the peer
// command plane), so the writer and the drain live here once and the ring is
// described by a small view over its bytes and its three control words.
//
// DESIGN
// - One reader a ring. A writer copies the whole record, then stores the
//   head with release; the reader loads the head with acquire, hands the
//   record to its callback in place, then stores the tail with release,
//   which a writer loads with acquire before it reuses that space.
// - Writers share a ring only through a spin lock held while one record is
//   copied (framed_ring_write's `lock`); a ring with one writer (the audio
//   thread's reply ring) passes none, so that writer never spins.
// - A record never wraps: where it would not fit before the end, a padding
//   marker sends the reader to offset 0. A byte always stays free, so
//   head == tail means empty.
// - The bytes may lie in shared memory that another process writes too (the
//   layout's rings, the peer plane): the drain trusts no cursor or length it
//   reads, and drops a damaged ring up to its head instead of reading
//   outside it.
// - Deliberately missing: blocking, wake-ups and back-pressure. A write that
//   finds no room fails at once; how a reader learns of work is its owner's
//   business (the gateway is rung, the audio thread looks once a block).
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>

#if defined(__i386__) || defined(__x86_64__)
#include <immintrin.h>
#endif

#include "layout/CorvSegment.h"

// Record header, native byte order. `length` counts the header and the
// payload but not the zero bytes that pad the record to its footprint.
struct Message {
    uint32_t magic;
    uint32_t length;
    int32_t sequence;
    uint32_t sourceId;
};
static_assert(sizeof(Message) == MESSAGE_HEADER_SIZE);

// Bytes a record of `length` takes in the ring. 64-bit so that a length near
// 2^32 read from a damaged ring cannot wrap to a small footprint.
inline constexpr uint64_t ring_footprint(uint64_t length) { return (length + 3) & ~uint64_t{3}; }

struct RingView {
    uint8_t* data;
    uint32_t size;
    std::atomic<int32_t>* head;
    std::atomic<int32_t>* tail;
    std::atomic<int32_t>* sequence;
};

inline uint32_t ring_used(uint32_t head, uint32_t tail, uint32_t size) {
    return (head + size - tail) % size;
}

inline void ring_cpu_relax() {
#if defined(__i386__) || defined(__x86_64__)
    _mm_pause();
#endif
}

// Writer spin lock: held only while one record is copied.
inline void ring_lock(std::atomic<int32_t>* lock) {
    int32_t expected = 0;
    while (!lock->compare_exchange_weak(expected, 1, std::memory_order_acquire,
                                        std::memory_order_relaxed)) {
        expected = 0;
        ring_cpu_relax();
    }
}
inline void ring_unlock(std::atomic<int32_t>* lock) { lock->store(0, std::memory_order_release); }

// Finds where a record of `footprint` bytes goes, writing the wrap marker
// when it must start again at offset 0. Returns false when there is no room
// (the ring is then unchanged).
inline bool ring_reserve(const RingView& r, uint32_t head, uint32_t tail, uint64_t footprint,
                         uint32_t* pos) {
    if (head >= r.size || tail >= r.size) return false;
    const uint64_t space = r.size - 1 - ring_used(head, tail, r.size);
    if (space < footprint) return false;
    const uint32_t toEnd = r.size - head;
    if (toEnd >= footprint) {
        *pos = head;
        return true;
    }
    if (tail == 0 || tail - 1 < footprint) return false;
    if (toEnd >= 4) {
        const uint32_t marker = PADDING_MAGIC;
        std::memcpy(r.data + head, &marker, 4);
        if (toEnd > 4) std::memset(r.data + head + 4, 0, toEnd - 4);
    }
    *pos = 0;
    return true;
}

// Copies header, optional route word, payload and padding to `pos` and
// publishes the new head.
inline void ring_commit(const RingView& r, uint32_t pos, uint32_t footprint, int32_t seq,
                        uint32_t sourceId, const uint32_t* route, const void* data, uint32_t len) {
    const uint32_t prefix = MESSAGE_HEADER_SIZE + (route ? 4u : 0u);
    const Message m{MESSAGE_MAGIC, prefix + len, seq, sourceId};
    uint8_t* p = r.data + pos;
    std::memcpy(p, &m, sizeof m);
    if (route) std::memcpy(p + MESSAGE_HEADER_SIZE, route, 4);
    if (len) std::memcpy(p + prefix, data, len);
    const uint32_t end = prefix + len;
    if (footprint > end) std::memset(p + end, 0, footprint - end);
    r.head->store(static_cast<int32_t>((pos + footprint) % r.size), std::memory_order_release);
}

// Writes one record for a ring whose writers share `lock` (null: the caller
// is the only writer). A refused record takes no sequence number.
inline bool framed_ring_write(const RingView& r, std::atomic<int32_t>* lock, uint32_t sourceId,
                              const uint32_t* route, const void* data, uint64_t len) {
    const uint64_t footprint = ring_footprint(MESSAGE_HEADER_SIZE + (route ? 4u : 0u) + len);
    if (footprint >= r.size) return false;
    if (lock) ring_lock(lock);
    const uint32_t head = static_cast<uint32_t>(r.head->load(std::memory_order_relaxed));
    const uint32_t tail = static_cast<uint32_t>(r.tail->load(std::memory_order_acquire));
    uint32_t pos;
    if (!ring_reserve(r, head, tail, footprint, &pos)) {
        if (lock) ring_unlock(lock);
        return false;
    }
    const int32_t seq = r.sequence->fetch_add(1, std::memory_order_relaxed);
    ring_commit(r, pos, static_cast<uint32_t>(footprint), seq, sourceId, route, data,
                static_cast<uint32_t>(len));
    if (lock) ring_unlock(lock);
    return true;
}

// ---------------------------------------------------------------------------
// Draining

// Last sequence number a reader has seen, -1 for none.
struct CvDrainState {
    int32_t last = -1;
};

// Counters a drain adds to; any of them may be null.
struct CvDrainMetrics {
    std::atomic<uint32_t>* received = nullptr;
    std::atomic<uint32_t>* bytes = nullptr;
    std::atomic<uint32_t>* corrupted = nullptr;
    std::atomic<uint32_t>* gaps = nullptr;
};

enum class RingFault : uint8_t { None, BadCursor, BadMagic, BadLength };

inline const char* ring_fault_text(RingFault f) {
    switch (f) {
        case RingFault::BadCursor: return "bad cursor";
        case RingFault::BadMagic: return "bad magic";
        case RingFault::BadLength: return "bad length";
        default: return "none";
    }
}

struct RingRecord {
    int32_t sequence;
    uint32_t sourceId;
    const uint8_t* payload;  // valid only during the callback
    uint32_t payloadLen;     // record length less the header
};

struct RingDrainResult {
    uint32_t count = 0;
    RingFault fault = RingFault::None;
};

// Sequence gaps of 1..999 are counted; a larger jump means the ring restarted.
inline void ring_note_sequence(CvDrainState* state, std::atomic<uint32_t>* gaps, int32_t seq) {
    if (!state || !gaps) return;
    if (state->last >= 0 && static_cast<uint32_t>(seq) != static_cast<uint32_t>(state->last) + 1u) {
        const uint32_t gap =
            (static_cast<uint32_t>(seq) - static_cast<uint32_t>(state->last) - 1u) & 0x7FFFFFFFu;
        if (gap >= 1 && gap <= 999) gaps->fetch_add(gap, std::memory_order_relaxed);
    }
    state->last = seq;
}

inline void ring_count(std::atomic<uint32_t>* c, uint32_t n) {
    if (c) c->fetch_add(n, std::memory_order_relaxed);
}

// Visits records from `from` (a record's offset between tail and head, or
// the tail) towards the head without taking any: the tail stays where it is.
// `fn`(const RingRecord&, uint32_t offset) returns false to stop. The walk
// stops at the head and at anything that is not a whole record, which is
// left to the drain to judge; it returns where it stopped.
template <class Fn>
uint32_t ring_walk(const RingView& r, uint32_t from, Fn&& fn) {
    const uint32_t head = static_cast<uint32_t>(r.head->load(std::memory_order_acquire));
    const uint32_t tail = static_cast<uint32_t>(r.tail->load(std::memory_order_acquire));
    if (head >= r.size || tail >= r.size || from >= r.size) return from;
    if (ring_used(from, tail, r.size) >= ring_used(head, tail, r.size) && from != tail) return from;
    uint32_t at = from;
    while (at != head) {
        const uint32_t left = ring_used(head, at, r.size);
        const uint32_t toEnd = r.size - at;
        if (left < 4 || toEnd < 4) break;
        uint32_t word;
        std::memcpy(&word, r.data + at, 4);
        if (word == PADDING_MAGIC) {
            // A writer pads only where it went back to the start, so the head
            // lies behind: a marker before the head is damage, and following
            // it would walk the same records again for ever.
            if (at == 0 || head > at) break;
            at = 0;
            continue;
        }
        if (word != MESSAGE_MAGIC || toEnd < MESSAGE_HEADER_SIZE) break;
        Message h;
        std::memcpy(&h, r.data + at, sizeof h);
        const uint64_t fp = ring_footprint(h.length);
        if (h.length < MESSAGE_HEADER_SIZE || fp > (left < toEnd ? left : toEnd)) break;
        const RingRecord rec{h.sequence, h.sourceId, r.data + at + MESSAGE_HEADER_SIZE, h.length - MESSAGE_HEADER_SIZE};
        if (!fn(rec, at)) break;
        at = static_cast<uint32_t>((at + fp) % r.size);
    }
    return at;
}

// Reads records from tail to head. `fn`(const RingRecord&) returns true when
// it took the record, false to stop and leave it for a later drain. A
// damaged ring is dropped up to its head (except for a head outside the
// ring, where the tail is left alone). maxFrames 0 means no limit.
template <class Fn>
RingDrainResult ring_drain(const RingView& r, CvDrainState* state, const CvDrainMetrics& m,
                           uint32_t maxFrames, Fn&& fn) {
    RingDrainResult res;
    for (;;) {
        const uint32_t head = static_cast<uint32_t>(r.head->load(std::memory_order_acquire));
        uint32_t tail = static_cast<uint32_t>(r.tail->load(std::memory_order_acquire));
        if (head == tail) break;
        RingFault fault = RingFault::None;
        bool keepTail = false;
        if (head >= r.size) {
            fault = RingFault::BadCursor;
            keepTail = true;
        } else if (tail >= r.size) {
            fault = RingFault::BadCursor;
        } else {
            const uint32_t used = ring_used(head, tail, r.size);
            const uint32_t toEnd = r.size - tail;
            if (used < 4 || toEnd < 4) {
                fault = RingFault::BadMagic;
            } else {
                uint32_t word;
                std::memcpy(&word, r.data + tail, 4);
                if (word == PADDING_MAGIC) {
                    // Only where the writer went back to the start, the head
                    // behind it (see ring_walk).
                    if (tail != 0 && head < tail) {
                        r.tail->store(0, std::memory_order_release);
                        continue;
                    }
                    fault = RingFault::BadMagic;
                } else if (word != MESSAGE_MAGIC) {
                    fault = RingFault::BadMagic;
                } else if (toEnd < MESSAGE_HEADER_SIZE) {
                    fault = RingFault::BadLength;
                } else {
                    Message h;
                    std::memcpy(&h, r.data + tail, sizeof h);
                    const uint64_t fp = ring_footprint(h.length);
                    const uint32_t room = used < toEnd ? used : toEnd;
                    if (h.length < MESSAGE_HEADER_SIZE || fp > r.size || fp > room) {
                        fault = RingFault::BadLength;
                    } else {
                        const RingRecord rec{h.sequence, h.sourceId,
                                             r.data + tail + MESSAGE_HEADER_SIZE,
                                             h.length - MESSAGE_HEADER_SIZE};
                        if (!fn(rec)) break;
                        ring_count(m.received, 1);
                        ring_count(m.bytes, rec.payloadLen);
                        r.tail->store(static_cast<int32_t>((tail + fp) % r.size),
                                      std::memory_order_release);
                        ring_note_sequence(state, m.gaps, h.sequence);
                        ++res.count;
                        if (maxFrames != 0 && res.count >= maxFrames) break;
                        continue;
                    }
                }
            }
        }
        ring_count(m.corrupted, 1);
        if (!keepTail) r.tail->store(static_cast<int32_t>(head), std::memory_order_release);
        res.fault = fault;
        break;
    }
    return res;
}
