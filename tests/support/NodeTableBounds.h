#pragma once

#include <string>

// The node table takes its slots from the real-time pool and a slot is a
// pointer wide, so the command line's bounds on -n and -m differ between a
// 64-bit and a 32-bit build: the tests that quote them compute them here.
namespace node_table_bounds {
constexpr long long kPointer = static_cast<long long>(sizeof(void*));
inline const std::string kMost8192 = std::to_string(2097152 / kPointer);  // nodes in the default 8192 KB
inline const std::string kPastMost8192 = std::to_string(2097152 / kPointer + 1);
inline const std::string kLeast1024 = std::to_string(2 * kPointer + 1);  // KB the default 1024 nodes need
inline const std::string kBelowLeast1024 = std::to_string(2 * kPointer);
inline const std::string kLeast65536 = std::to_string(128 * kPointer + 1);
inline const std::string kBelowLeast65536 = std::to_string(128 * kPointer);
}  // namespace node_table_bounds
