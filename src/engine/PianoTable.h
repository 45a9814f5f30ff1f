// The sampled piano's table: a raw file of signed 16-bit samples in the
// machine's byte order (little-endian here), without a header.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// The piano's voice reads up to this index; a usable table is longer.
inline constexpr size_t kPianoTableMinSamples = 586347;

enum class PianoTableStatus { Loaded, CannotOpen, BadSize, ReadFailed };

struct PianoTableRead {
    PianoTableStatus status = PianoTableStatus::CannotOpen;
    long long sizeBytes = 0;
};

// Fills `samples` on success and leaves it empty otherwise.
PianoTableRead readPianoWavetable(const std::string& path, std::vector<int16_t>& samples);
