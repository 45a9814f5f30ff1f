#pragma once

// Fixed-width names and small constants shared by the synthesis core and
// every unit family. Record layouts read by units are built from these.

#include <cstddef>
#include <cstdint>

typedef int8_t int8;
typedef uint8_t uint8;
typedef int16_t int16;
typedef uint16_t uint16;
typedef int32_t int32;
typedef uint32_t uint32;
typedef int64_t int64;
typedef uint64_t uint64;
typedef float float32;
typedef double float64;

typedef bool QXBool;

// Result of every command, registration and allocation entry: 0 is success.
typedef int32 QXErr;

// Calculation rates, stored as int16 in a unit and as int32 in a wire.
enum {
    calc_ScalarRate = 0,
    calc_BufRate = 1,
    calc_FullRate = 2,
    calc_DemandRate = 3
};

// Names are zero-padded arrays of 4-byte words. Unit kinds, commands,
// buffer-fill routines and parameters hold at most 31 characters; synth and
// group definition names up to 255 bytes.
inline constexpr int kQXNameLen = 8;
inline constexpr int kQXNameByteLen = 4 * kQXNameLen;
inline constexpr int kQXNodeDefNameLen = 64;
inline constexpr int kQXNodeDefNameByteLen = 4 * kQXNodeDefNameLen;

inline constexpr double pi = 3.14159265358979323846;
inline constexpr double twopi = 2.0 * pi;
