// Direct host access to the world's buffers and buses, for the sample
// loader, the pointer-allocation command, the audio callback and the Link
// Audio bridge. Nothing here locks: call it on the audio thread or while no
// block runs.
#pragma once

#include <cstdint>

// buffer_set_data, which the pointer-allocation command calls as well.
#include "synth/server/QX_HostBuffers.h"

struct World;

// The world the blocks run; null before a successful bring-up
// (block/EngineCore.h) and after destruction.
extern World* g_world;

float* get_audio_bus_pool();
uint32_t get_audio_bus_count();
uint32_t get_audio_num_output_buses();
uint32_t get_audio_num_input_buses();
// First bus no device uses; 0x7FFFFFFF without a world.
uint32_t get_audio_first_private_bus_idx();
// Block length; 128 without a world.
uint32_t get_audio_buffer_samples();
// Makes bus-reading units take the samples already stored in busIndex
// during the next block. Out-of-range indices are ignored.
void touch_audio_bus_for_next_block(uint32_t busIndex);
