// Memory the world takes from the host: its non-real-time blocks from the
// host heap, the real-time pool's areas from the memory tiers. The host
// defines these (HostHeap.cpp, MemoryTiers.cpp) and sets the heap up before
// it builds a world.
#pragma once

#include <cstddef>
#include <cstdint>

// Null when there is no heap or no room. Throws std::runtime_error when a
// growth area cannot be had; the heap stays usable.
void* corvantine_heap_alloc(size_t bytes);
// Null and a missing heap are ignored.
void corvantine_heap_free(void* ptr);

namespace corvantine::mem {

enum class Tier : int { Fast = 0, Bulk = 1 };

// `bytes` from the tier, or null for 0 bytes or when the tier has no room.
// `fallback` marks a Bulk fallback or a growth area rather than a first
// attempt in Fast; it does not change the result.
void* alloc(Tier tier, size_t bytes, bool fallback);
void free(void* ptr);
// The largest block the tier can still give.
uint32_t largest_free(Tier tier);

}  // namespace corvantine::mem
