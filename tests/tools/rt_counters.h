// The counters the render-thread preload keeps (rt_counter_preload.cpp), as
// laid out in the file both the preloaded server and its reader map.
#pragma once

#include <atomic>
#include <cstdint>

struct RtCounters {
    static constexpr uint32_t kCallers = 64;
    static constexpr uint32_t kThreads = 8;

    std::atomic<uint64_t> heapCalls{0};
    std::atomic<uint64_t> lockWaits{0};
    std::atomic<uint64_t> fdWrites{0};
    // Every mutex or rwlock acquisition, waiting or not.
    std::atomic<uint64_t> locks{0};
    // Threads counted as render threads, their ids and names.
    std::atomic<uint32_t> threads{0};
    uint32_t tids[kThreads] = {};
    char names[kThreads][16] = {};
    // By the caller's return address: lock acquisitions, descriptor writes.
    // For locks, `outer` is the caller's caller (a lock wrapper's user).
    struct Caller {
        std::atomic<uint64_t> address{0};
        std::atomic<uint64_t> count{0};
        std::atomic<uint64_t> outer{0};
    };
    Caller callers[kCallers];
    Caller writers[kCallers];
};
