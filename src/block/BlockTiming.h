// One block's timing, which every bring-up of the engine core sets
// (EngineCore.cpp) and the block reads: how far a block moves the clock,
// and how a time tag becomes a sample offset.
#pragma once

#include <cstdint>

// One block's duration in 32.32 NTP units.
extern int64_t g_block_increment;
// Samples per 32.32 unit: the sample rate times 2^-32.
extern double g_osc_to_samples;
