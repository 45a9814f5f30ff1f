// Flat entry points through which the host reaches the engine core:
// initialise, run one block, and find the audio input and output areas.
#pragma once

#include <cstdint>

// Sizing the host hands to cv_init; becomes the world-option words.
struct CvWorldOptions {
    uint32_t num_buffers;
    uint32_t max_nodes;
    uint32_t max_graph_defs;
    uint32_t max_wire_bufs;
    uint32_t num_audio_bus_channels;
    uint32_t num_input_bus_channels;
    uint32_t num_output_bus_channels;
    uint32_t num_control_bus_channels;
    uint32_t buf_length;
    uint32_t real_time_memory_size;  // KiB
    uint32_t num_rgens;
    uint32_t load_graph_defs;
    uint32_t verbosity;
    uint32_t shared_memory_id;
};
static_assert(sizeof(CvWorldOptions) == 14 * 4);

// The engine core's bring-up, block run and input-bus lookup, registered by
// the modules that implement them so the lanes need not know the world.
struct CvEngineCoreHooks {
    void (*bringUp)(double sampleRate) = nullptr;
    bool (*runBlock)(double ntpNow, uint32_t outChannels, uint32_t inChannels) = nullptr;
    float* (*audioIn)() = nullptr;  // first input bus, or null without a world
    bool (*takeCommands)() = nullptr;  // between blocks: see cv_take_commands
};
void cv_set_engine_core_hooks(const CvEngineCoreHooks& hooks);

// Output area: after each block, the world's output channels, each a run of
// block-length samples, channel after channel.
inline constexpr uint32_t CV_OUTPUT_AREA_FLOATS = 131072;
float* cv_output_area();

// Writes the 18 world-option words into the layout the next bring-up will
// use, then runs the bring-up. Null options do nothing.
void cv_init(const CvWorldOptions* options, double sampleRate);
bool cv_tick(double ntpNow, uint32_t outChannels, uint32_t inChannels);
// Between two blocks, on the thread that runs them: answers the questions
// ("/sync", queries) at the front of the inbound ring as the next block's
// start would. True while another take before that block could still find
// work to do.
bool cv_take_commands();
const float* cv_audio_out();
float* cv_audio_in();
