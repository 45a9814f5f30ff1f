#include "coreside/MemoryTiers.h"

#include <cstdlib>

namespace corvantine::mem {

// This platform has one kind of memory: both tiers are the system heap and
// neither has a limit of its own.

void* alloc(Tier, size_t bytes, bool) {
    if (bytes == 0) return nullptr;
    return std::malloc(bytes);
}

void free(void* ptr) { std::free(ptr); }

uint32_t largest_free(Tier) { return 0xFFFFFFFFu; }

}  // namespace corvantine::mem
