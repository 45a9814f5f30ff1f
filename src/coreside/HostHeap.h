// The host heap: one process-wide heap for the engine core's non-real-time
// memory (world records, buses, buffer tables, sample data). It is a growable
// AllocPool whose first area is taken once at initialisation and which grows
// by HEAP_GROWTH_SIZE areas; a spin lock lets the audio, gateway and loader
// threads share it. The lock is held only for the pool's own bookkeeping: a
// new area is taken from the system heap, and one the pool lets go of is
// handed back, with the lock released, so no thread waits for it behind a
// system call. Memory taken from it must go back to it, never to the system
// heap.
#pragma once

#include <cstddef>
#include <cstdint>

#include "coreside/MemoryTiers.h"
#include "synth/server/QX_HostMemory.h"

// Size of each further area once the first one is used up.
constexpr uint32_t HEAP_GROWTH_SIZE = 16777216;

// Creates the heap with a first area of `bytes`, or empties an existing heap
// (every block freed, no area released). Prints to standard error and leaves
// no heap when no tier can give the first area.
void corvantine_heap_init(size_t bytes);
// corvantine_heap_alloc and corvantine_heap_free are declared with the
// rest of what the world takes from the host (synth/server/QX_HostMemory.h).
// Destroys the heap and returns all its memory; every block in it is gone.
void corvantine_heap_destroy();

namespace corvantine {

// The tier calls the host heap makes for its areas; the default is
// corvantine::mem. Tests swap them to watch and refuse area requests.
struct HeapTierOps {
    void* (*alloc)(mem::Tier tier, size_t bytes, bool fallback);
    void (*free)(void* ptr);
    uint32_t (*largestFree)(mem::Tier tier);
};

// Only while no heap exists; null restores the defaults.
void setHeapTierOps(const HeapTierOps* ops);

}  // namespace corvantine
