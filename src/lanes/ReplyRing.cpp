#include "lanes/ReplyRing.h"

#include <cstring>

#include "layout/CorvLayout.h"
#include "lanes/CoreRings.h"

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

// Held replies, back to back from g_held_begin: a header, then the packet
// padded to four bytes. Process memory, touched when the rings are reset
// so that the audio thread never faults on it.
struct HeldReply {
    uint32_t token;
    uint32_t size;
};
constexpr uint32_t kHeldBytes = 1u << 18;
alignas(8) uint8_t g_held[kHeldBytes];
uint32_t g_held_begin = 0;
uint32_t g_held_end = 0;

uint32_t held_footprint(uint32_t size) { return uint32_t(sizeof(HeldReply)) + ((size + 3u) & ~3u); }

Route route_of(uint32_t token) { return token ? Route::Reply : Route::Notify; }

bool hold(uint32_t token, const char* msg, uint32_t size) {
    // Half the ring is what a record is sure to find once the ring is empty,
    // wherever its cursors stand; a larger one could wait for ever.
    if (ring_footprint(uint64_t{MESSAGE_HEADER_SIZE} + 4 + size) > OUT_BUFFER_SIZE / 2) return false;
    if (held_footprint(size) > kHeldBytes - g_held_end) return false;
    const HeldReply h{token, size};
    std::memcpy(g_held + g_held_end, &h, sizeof h);
    std::memcpy(g_held + g_held_end + sizeof h, msg, size);
    g_held_end += held_footprint(size);
    return true;
}

}  // namespace
}  // namespace reply_ring_file

bool cv_replies_held() { return reply_ring_file::g_held_begin != reply_ring_file::g_held_end; }

void cv_release_held_replies() {
    while (reply_ring_file::g_held_begin != reply_ring_file::g_held_end) {
        reply_ring_file::HeldReply h;
        std::memcpy(&h, reply_ring_file::g_held + reply_ring_file::g_held_begin, sizeof h);
        if (!cv_reply_write_if_room(reply_ring_file::route_of(h.token), h.token, reply_ring_file::g_held + reply_ring_file::g_held_begin + sizeof h, h.size))
            return;
        reply_ring_file::g_held_begin += reply_ring_file::held_footprint(h.size);
    }
    reply_ring_file::g_held_begin = reply_ring_file::g_held_end = 0;
}

void cv_forget_held_replies() {
    reply_ring_file::g_held_begin = reply_ring_file::g_held_end = 0;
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
    if (!reply_ring_file::hold(token, msg, bytes)) cv_reply_refused();
}
