// Byte-string helpers the host and iolib tests share: a std::string holds the
// raw bytes of a datagram or packet, and the C-style interfaces take pointer
// and 32-bit length.
#pragma once

#include <cstdint>
#include <string>

namespace bytes_test {

inline const uint8_t* u8(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }
inline const uint8_t* u8(const char* s) { return reinterpret_cast<const uint8_t*>(s); }
inline uint32_t len32(const std::string& s) { return static_cast<uint32_t>(s.size()); }

// Four bytes, big-endian, as OSC writes an int32 or a stream packet's length.
inline std::string be32(uint32_t v) { return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)}; }

// A string of exactly n bytes, embedded NULs included.
inline std::string S(const char* p, size_t n) { return std::string(p, n); }

}  // namespace bytes_test
