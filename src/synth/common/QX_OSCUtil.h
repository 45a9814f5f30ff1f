// Big-endian argument reads and padded-text measurement for OSC data.
//
// Every read goes through memcpy: message bytes handed over by the rings or
// nested inside bundles carry no alignment guarantee, and the copy compiles
// to a single load plus byte swap.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

inline uint32_t OSC_ReadUInt32(const char* p) {
    uint32_t v;
    std::memcpy(&v, p, sizeof v);
    if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap32(v);
    return v;
}

inline int32_t OSC_ReadInt32(const char* p) { return static_cast<int32_t>(OSC_ReadUInt32(p)); }

inline float OSC_ReadFloat(const char* p) { return std::bit_cast<float>(OSC_ReadUInt32(p)); }

inline uint64_t OSC_ReadUInt64(const char* p) {
    uint64_t v;
    std::memcpy(&v, p, sizeof v);
    if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap64(v);
    return v;
}

inline double OSC_ReadDouble(const char* p) { return std::bit_cast<double>(OSC_ReadUInt64(p)); }

// Whether the bytes start with a bundle's tag, the eight bytes "#bundle\0".
// A caller that reads the time tag as well asks for 16 bytes itself.
inline bool OSC_IsBundle(const void* data, size_t size) {
    return size >= 8 && std::memcmp(data, "#bundle", 8) == 0;
}

// Rounds a byte count up to the next multiple of 4.
// Whether a message inside a bundle names its command by number: an int32
// in place of the address, told from a text by its first byte, which no
// name starts with (a negative number's included); only its lowest byte is
// read.
inline bool OSC_IsNumberAddress(const void* p) {
    const unsigned char first = *static_cast<const unsigned char*>(p);
    return first < 0x20 || first >= 0x80;
}

inline constexpr size_t OSC_Align4(size_t n) { return (n + 3) & ~static_cast<size_t>(3); }

// Length of the zero-padded text starting at s: up to the end of the first
// whole four-byte word whose last byte is zero. Returns 0 when no such word
// lies before end, so a caller can never step past the data it was given.
inline size_t OSC_PaddedStrLen(const char* s, const char* end) {
    if (s >= end) return 0;
    const size_t avail = static_cast<size_t>(end - s);
    for (size_t n = 4; n <= avail; n += 4) {
        if (s[n - 1] == 0) return n;
    }
    return 0;
}
