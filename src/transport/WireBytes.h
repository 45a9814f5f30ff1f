// A string's bytes as the I/O library's functions take them.
#pragma once

#include <cstdint>
#include <string>

inline const uint8_t* bytesOf(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }
