// Where the engine layout lives in this process, and whether it is up.
//
// Header-only on purpose: the synthesis core and the engine host both read
// this state, and inline variables give one instance per process without a
// link-order dependency between the two libraries.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "layout/CorvSegment.h"

namespace detail_server_shm {
class server_shared_memory_creator;
}

// The process-memory layout used when there is no segment.
alignas(64) inline uint8_t ring_buffer_storage[TOTAL_BUFFER_SIZE];

// Set by the engine object while it holds a segment: the owner, and the
// segment's blob that becomes the layout base at the next bring-up.
inline std::atomic<detail_server_shm::server_shared_memory_creator*> g_external_shared_memory{nullptr};
inline std::atomic<uint8_t*> g_external_segment{nullptr};

struct CorvLayoutState {
    std::atomic<uint8_t*> shared_memory{nullptr};
    std::atomic<ControlPointers*> control{nullptr};
    std::atomic<PerformanceMetrics*> metrics{nullptr};
    std::atomic<bool> memory_initialized{false};
};
inline CorvLayoutState g_layout;

// First audio tap slot of the current layout, for the tap units; set at each
// bring-up, null before the first and after teardown.
inline shm_audio_buffer* g_shm_audio_buffers = nullptr;

// The base a bring-up should use: the engine's segment blob, else process memory.
inline uint8_t* CorvLayout_ChooseBase() {
    uint8_t* seg = g_external_segment.load(std::memory_order_acquire);
    return seg ? seg : ring_buffer_storage;
}

// Makes every page of [from, from + bytes) resident, keeping what the
// pages hold (other threads may be reading them).
inline void CorvLayout_MakeResident(uint8_t* from, size_t bytes) {
    const uintptr_t page = uintptr_t(::sysconf(_SC_PAGESIZE));
    const uintptr_t first = uintptr_t(from) & ~(page - 1);
    const uintptr_t end = (uintptr_t(from) + bytes + page - 1) & ~(page - 1);
    if (::madvise(reinterpret_cast<void*>(first), end - first, MADV_POPULATE_WRITE) == 0) return;
    // Kernels before 5.14 and emulators: a write that changes nothing.
    for (uintptr_t at = first; at < end; at += page)
        __atomic_fetch_or(reinterpret_cast<uint8_t*>(at < uintptr_t(from) ? uintptr_t(from) : at), uint8_t(0),
                          __ATOMIC_RELAXED);
}

// Points the derived pointers at base when it differs from the current one.
// Called at the start of a bring-up, while no block runs. Process memory
// standing in for the segment is made resident whole, as the segment's
// mapping is: otherwise each page of a ring is first touched by the thread
// that writes it (the render thread writes the replies'), a fault in the
// middle of a block, and the server's memory grows for as long as its rings
// take to wrap.
inline void CorvLayout_Bind(uint8_t* base) {
    if (g_layout.shared_memory.load(std::memory_order_acquire) == base) return;
    if (base == ring_buffer_storage) CorvLayout_MakeResident(base, TOTAL_BUFFER_SIZE);
    g_layout.control.store(CorvLayout_Region<ControlPointers>(base, CONTROL_START),
                           std::memory_order_release);
    g_layout.metrics.store(CorvLayout_Region<PerformanceMetrics>(base, METRICS_START),
                           std::memory_order_release);
    g_layout.shared_memory.store(base, std::memory_order_release);
}

inline void CorvLayout_SetInitialized(bool on) {
    g_layout.memory_initialized.store(on, std::memory_order_release);
}

// Teardown: every lane call is refused from here on.
inline void CorvLayout_Forget() {
    g_layout.memory_initialized.store(false, std::memory_order_release);
    g_layout.metrics.store(nullptr, std::memory_order_release);
    g_layout.control.store(nullptr, std::memory_order_release);
    g_layout.shared_memory.store(nullptr, std::memory_order_release);
}

inline bool CorvLayout_IsInitialized() {
    return g_layout.memory_initialized.load(std::memory_order_acquire);
}
inline ControlPointers* CorvLayout_Control() {
    return g_layout.control.load(std::memory_order_acquire);
}
inline PerformanceMetrics* CorvLayout_Metrics() {
    return g_layout.metrics.load(std::memory_order_acquire);
}

// The current layout base; null before the first bring-up and after teardown.
inline uint8_t* get_shared_memory_base() {
    return g_layout.shared_memory.load(std::memory_order_acquire);
}

// The late blocks by cause in the current layout; null without one.
inline late_block_stats* CorvLayout_LateBlocks() {
    uint8_t* base = get_shared_memory_base();
    return base ? CorvLayout_Region<late_block_stats>(base, LATE_BLOCKS_START) : nullptr;
}
