// Engine-core log channel.
//
// Lines of the engine core must never reach a terminal from the audio
// thread, so each one travels as a "/corvantine/debug" broadcast through the
// rings and the gateway prints it.
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <cstdint>

// True while a block runs on the calling thread; the block processor sets
// and clears it. Lines logged inside a block take the lock-free outbound
// ring, in order with that block's replies.
inline thread_local bool t_in_audio_block = false;

// Set once the gateway thread drains the non-real-time egress ring, cleared
// at shutdown. Until then every line goes to the outbound reply ring.
extern std::atomic<bool> g_nrt_egress_drained;

inline constexpr uint32_t kDebugTextMax = 960;
inline constexpr uint32_t kDebugMessageMax = 24 + ((kDebugTextMax + 1 + 3) & ~3u);

// Formats and sends one line. Returns the untruncated formatted length, or 0
// (nothing sent) while the layout is not initialised.
int cv_log(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
int cv_log_va(const char* fmt, va_list args);
// Sends already formatted text; returns len, or 0 when nothing was sent.
int cv_log_raw(const char* msg, size_t len);

