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

void osc_reply_to_ring_buffer(ReplyAddress* addr, char* msg, int size) {
    uint8_t* base = get_shared_memory_base();
    ControlPointers* c = CorvLayout_Control();
    if (!base || !c || !msg || size <= 0) return;
    const uint32_t token =
        addr ? static_cast<uint32_t>(reinterpret_cast<uintptr_t>(addr->mReplyData)) : 0;
    const Route route = token ? Route::Reply : Route::Notify;
    ring_buffer_write(base + OUT_BUFFER_START, OUT_BUFFER_SIZE, &c->out_head, &c->out_tail,
                      &c->out_sequence, route, token, msg, static_cast<uint32_t>(size),
                      &c->status_flags, CorvLayout_Metrics());
}
