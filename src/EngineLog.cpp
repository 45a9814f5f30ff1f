/*
 * Sends log lines as OSC broadcasts. cv_log formats through cv_log_va, which like cv_log_raw hands
 * the text to send_line; that builds the message on the stack and picks the outbound ring or the
 * non-real-time one.
 */
#include "EngineLog.h"

#include <cstdio>
#include <cstring>

#include "CorvLayout.h"
#include "lanes/CoreRings.h"

std::atomic<bool> g_nrt_egress_drained{false};

namespace {

constexpr char kDebugAddress[] = "/corvantine/debug";  // 17 bytes, padded to 20
static_assert(sizeof(kDebugAddress) - 1 == 17);

// Builds the message for the first min(len, 960) bytes of text.
uint32_t build_message(const char* text, size_t len, uint8_t* out, uint32_t* textLen) {
    size_t n = len < kDebugTextMax ? len : kDebugTextMax;
    if (n && text) {
        // An embedded zero would end the OSC string early and skew its padding.
        if (const void* z = std::memchr(text, 0, n)) n = static_cast<const char*>(z) - text;
    } else {
        n = 0;
    }
    // Also zeroes the padding after the address and after ",s"; the text starts at byte 24.
    std::memset(out, 0, 24);
    std::memcpy(out, kDebugAddress, 17);
    out[20] = ',';
    out[21] = 's';
    if (n) std::memcpy(out + 24, text, n);
    // Counts the terminator and rounds up to four: 5 bytes of text give 24 + 8 = 32, 8 bytes give
    // 24 + 12 = 36.
    const uint32_t total = 24 + ((static_cast<uint32_t>(n) + 1 + 3) & ~3u);
    std::memset(out + 24 + n, 0, total - 24 - n);
    *textLen = static_cast<uint32_t>(n);
    return total;
}

int send_line(const char* text, size_t len) {
    ControlPointers* c = CorvLayout_Control();
    uint8_t* base = get_shared_memory_base();
    if (!c || !base) return -1;
    uint8_t msg[kDebugMessageMax];
    uint32_t n = 0;
    const uint32_t size = build_message(text, len, msg, &n);
    if (t_in_audio_block || !g_nrt_egress_drained.load(std::memory_order_acquire)) {
        // No metrics: a full ring marks the status word but is not a drop.
        ring_buffer_write(base + OUT_BUFFER_START, OUT_BUFFER_SIZE, &c->out_head, &c->out_tail,
                          &c->out_sequence, EGRESS_BROADCAST_NOTIFY, 0, msg, size, &c->status_flags,
                          nullptr);
    } else {
        cv_egress_nrt_write(EGRESS_BROADCAST_NOTIFY, 0, msg, size);
    }
    if (PerformanceMetrics* m = CorvLayout_Metrics()) {
        m->debug_messages_received.fetch_add(1, std::memory_order_relaxed);
        // Counts the text after any cut, without address or padding.
        m->debug_bytes_received.fetch_add(n, std::memory_order_relaxed);
    }
    return 0;
}

}  // namespace

int cv_log_va(const char* fmt, va_list args) {
    if (!CorvLayout_IsInitialized() || !fmt) return 0;
    char buf[1024];
    const int r = std::vsnprintf(buf, sizeof buf, fmt, args);
    if (r < 0) return r;
    // Measures buf rather than using r, which is the full formatted length and can exceed the 1023
    // characters buf holds.
    return send_line(buf, std::strlen(buf)) < 0 ? 0 : r;
}

int cv_log(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    const int r = cv_log_va(fmt, ap);
    va_end(ap);
    return r;
}

int cv_log_raw(const char* msg, size_t len) {
    if (!CorvLayout_IsInitialized() || !msg || len == 0) return 0;
    if (send_line(msg, len) < 0) return 0;
    // Clamped because a larger length does not fit the int result.
    return len > static_cast<size_t>(INT32_MAX) ? INT32_MAX : static_cast<int>(len);
}
