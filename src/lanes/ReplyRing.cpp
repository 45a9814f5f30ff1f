#include "lanes/ReplyRing.h"

#include <atomic>
#include <cstdint>
#include <cstring>

#include "layout/CorvLayout.h"
#include "lanes/CoreRings.h"
#include "synth/server/QX_Commands.h"

ReplyAddress cv_ring_reply_address(uint32_t token) {
    ReplyAddress a;
    std::memset(&a, 0, sizeof a);
    a.mProtocol = kWeb;
    a.mReplyFunc = osc_reply_to_ring_buffer;
    a.mReplyData = reinterpret_cast<void*>(static_cast<uintptr_t>(token));
    return a;
}

namespace reply_ring_file {
namespace {

Route route_of(uint32_t token) { return token ? Route::Reply : Route::Notify; }

// Held replies: a ring of its own in process memory, written by the reply
// ring's writer and read by the gateway right after the reply ring, so
// that what waits leaves as fast as the gateway sends, not one reply ring's
// worth a block. A record is a header, then the packet padded to four
// bytes; a record that does not fit before the end starts again at 0, a
// header with kWrapSize left where it would have begun (or nothing, where
// fewer than a header's bytes are left). Touched when the rings are reset,
// so that the audio thread never faults on it.
struct HeldReply {
    uint32_t token;
    uint32_t size;
};
constexpr uint32_t kHeldBytes = uint32_t(kQXReplyWaitBytes);
constexpr uint32_t kWrapSize = 0xFFFFFFFFu;
alignas(8) uint8_t g_held[kHeldBytes];
std::atomic<uint32_t> g_held_head{0};  // the writer's
std::atomic<uint32_t> g_held_tail{0};  // the gateway's

// Replies lost, by caller, until they are told. Callers past the table's
// rows lose theirs counted (the ring's refusals) but untold.
struct Loss {
    uint32_t token;
    uint32_t count;
};
constexpr uint32_t kLossRows = 64;
Loss g_losses[kLossRows];
uint32_t g_loss_rows = 0;

void note_loss(uint32_t token) {
    for (uint32_t k = 0; k < g_loss_rows; ++k) {
        if (g_losses[k].token == token) {
            if (g_losses[k].count != UINT32_MAX) ++g_losses[k].count;
            return;
        }
    }
    if (g_loss_rows < kLossRows) g_losses[g_loss_rows++] = Loss{token, 1};
}

// An OSC string into `out` at `at`, padded; the new end.
uint32_t put_string(uint8_t* out, uint32_t at, const char* text) {
    const uint32_t n = uint32_t(std::strlen(text));
    std::memcpy(out + at, text, n);
    const uint32_t end = (at + n + 4) & ~3u;
    std::memset(out + at + n, 0, end - at - n);
    return end;
}

// "/fail" "" "replies lost: ..." N to a caller; to the notifications'
// subscribers (token 0) the world's own "/fail" "/notify" "notifications lost" N.
uint32_t loss_fail(const Loss& loss, uint8_t (&out)[160]) {
    uint32_t at = put_string(out, 0, "/fail");
    at = put_string(out, at, ",ssi");
    at = put_string(out, at, loss.token ? "" : "/notify");
    at = put_string(out, at, loss.token ? "replies lost: over the 4194304 bytes that replies may wait in"
                                        : "notifications lost");
    for (int shift = 24; shift >= 0; shift -= 8) out[at++] = uint8_t(loss.count >> shift);
    return at;
}
static_assert(kQXReplyWaitBytes == 4194304, "the text above names the bound");

// Tells what was lost, as far as the ring has room; the rest next time.
void tell_losses() {
    uint32_t told = 0;
    while (told < g_loss_rows) {
        uint8_t fail[160];
        const uint32_t size = loss_fail(g_losses[told], fail);
        if (!cv_reply_write_if_room(route_of(g_losses[told].token), g_losses[told].token, fail, size)) break;
        ++told;
    }
    if (told == 0) return;
    std::memmove(g_losses, g_losses + told, (g_loss_rows - told) * sizeof(Loss));
    g_loss_rows -= told;
}

uint32_t held_footprint(uint32_t size) { return uint32_t(sizeof(HeldReply)) + ((size + 3u) & ~3u); }

bool hold(uint32_t token, const char* msg, uint32_t size) {
    // Half the ring is what a record is sure to find once the ring is empty,
    // wherever its cursors stand; a larger one could wait for ever.
    if (ring_footprint(uint64_t{MESSAGE_HEADER_SIZE} + 4 + size) > OUT_BUFFER_SIZE / 2) return false;
    const uint32_t need = held_footprint(size);
    uint32_t head = g_held_head.load(std::memory_order_relaxed);
    const uint32_t tail = g_held_tail.load(std::memory_order_acquire);
    const uint32_t used = (head + kHeldBytes - tail) % kHeldBytes;
    uint32_t wrap = 0;  // bytes skipped at the end
    if (kHeldBytes - head < need) wrap = kHeldBytes - head;
    if (used + wrap + need > kHeldBytes - 4) return false;
    if (wrap != 0) {
        if (wrap >= sizeof(HeldReply)) {
            const HeldReply marker{0, kWrapSize};
            std::memcpy(g_held + head, &marker, sizeof marker);
        }
        head = 0;
    }
    const HeldReply h{token, size};
    std::memcpy(g_held + head, &h, sizeof h);
    std::memcpy(g_held + head + sizeof h, msg, size);
    g_held_head.store((head + need) % kHeldBytes, std::memory_order_release);
    return true;
}

}  // namespace
}  // namespace reply_ring_file

bool cv_replies_held() {
    return reply_ring_file::g_held_head.load(std::memory_order_relaxed) !=
           reply_ring_file::g_held_tail.load(std::memory_order_acquire);
}

void cv_release_held_replies() {
    if (reply_ring_file::g_loss_rows != 0 && !cv_replies_held()) reply_ring_file::tell_losses();
}

bool cv_egress_held_pending() {
    return reply_ring_file::g_held_head.load(std::memory_order_acquire) !=
           reply_ring_file::g_held_tail.load(std::memory_order_relaxed);
}

uint32_t cv_egress_held_drain(CvEgressFn fn, void* ctx) {
    using namespace reply_ring_file;
    uint32_t n = 0;
    uint32_t tail = g_held_tail.load(std::memory_order_relaxed);
    const uint32_t head = g_held_head.load(std::memory_order_acquire);
    while (tail != head) {
        HeldReply h{0, kWrapSize};
        if (kHeldBytes - tail >= sizeof h) std::memcpy(&h, g_held + tail, sizeof h);
        if (h.size == kWrapSize) {
            tail = 0;
            continue;
        }
        // Held replies carry no sequence number of the ring.
        fn(ctx, h.token, static_cast<uint32_t>(route_of(h.token)), g_held + tail + sizeof h, h.size, -1);
        tail = (tail + held_footprint(h.size)) % kHeldBytes;
        // Published record by record: the writer sees room as soon as there is.
        g_held_tail.store(tail, std::memory_order_release);
        ++n;
    }
    return n;
}

void cv_forget_held_replies() {
    reply_ring_file::g_held_head.store(0, std::memory_order_relaxed);
    reply_ring_file::g_held_tail.store(0, std::memory_order_release);
    reply_ring_file::g_loss_rows = 0;
    std::memset(reply_ring_file::g_held, 0, sizeof reply_ring_file::g_held);
}

void osc_reply_to_ring_buffer(ReplyAddress* addr, char* msg, int size) {
    uint8_t* base = get_shared_memory_base();
    ControlPointers* c = CorvLayout_Control();
    if (!base || !c || !msg || size <= 0) return;
    const uint32_t token =
        addr ? static_cast<uint32_t>(reinterpret_cast<uintptr_t>(addr->mReplyData)) : 0;
    const uint32_t bytes = static_cast<uint32_t>(size);
    cv_release_held_replies();
    if (!cv_replies_held() && cv_reply_write_if_room(reply_ring_file::route_of(token), token, msg, bytes)) return;
    if (reply_ring_file::hold(token, msg, bytes)) return;
    cv_reply_refused();
    reply_ring_file::note_loss(token);
}
