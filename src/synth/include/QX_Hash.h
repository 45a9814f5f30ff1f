#pragma once

// Thomas Wang's 32-bit integer hash: the name tables fold names through it,
// and a synth's generators spread their seeds with it.

#include "QX_Types.h"

inline int32 Hash(int32 inKey) {
    uint32 h = static_cast<uint32>(inKey);
    h += ~(h << 15);
    h ^= h >> 10;
    h += h << 3;
    h ^= h >> 6;
    h += ~(h << 11);
    h ^= h >> 16;
    return static_cast<int32>(h);
}
