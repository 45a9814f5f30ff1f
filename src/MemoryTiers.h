// Tiered memory for the engine core's large blocks: the host heap's areas and
// the world's real-time pool come through here rather than straight from the
// system heap, so a platform with a scarce fast memory can steer them.
#pragma once

#include <cstddef>
#include <cstdint>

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
