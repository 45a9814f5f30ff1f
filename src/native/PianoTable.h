// The sampled piano's table: a raw file of signed 16-bit samples in the
// machine's byte order (little-endian here), without a header.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

enum class PianoTableStatus { Loaded, CannotOpen, BadSize, ReadFailed };

struct PianoTableRead {
    PianoTableStatus status = PianoTableStatus::CannotOpen;
    long long sizeBytes = 0;
};

// Fills `samples` on success and leaves it empty otherwise.
PianoTableRead readPianoWavetable(const std::string& path, std::vector<int16_t>& samples);
