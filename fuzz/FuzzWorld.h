// The small live world the command-path fuzzers run their inputs in: 48 kHz,
// blocks of 128, two inputs and outputs, a few buffers, nodes and
// definitions, a 4 MB real-time pool; and the block loop that advances it.
#pragma once

#include <chrono>
#include <cstdint>
#include <thread>

#include "block/EngineCore.h"
#include "block/CoreEntry.h"
#include "lanes/CoreRings.h"
#include "synth/server/QX_BackgroundStages.h"

namespace fuzz_world {

inline constexpr double kRate = 48000.0;
inline constexpr uint32_t kNumBuffers = 16;

inline void open() {
    engine_core_install_hooks();
    CvWorldOptions o{};
    o.num_buffers = kNumBuffers;
    o.max_nodes = 256;
    o.max_graph_defs = 64;
    o.max_wire_bufs = 64;
    o.num_audio_bus_channels = 32;
    o.num_input_bus_channels = 2;
    o.num_output_bus_channels = 2;
    o.num_control_bus_channels = 64;
    o.buf_length = 128;
    o.real_time_memory_size = 4096;
    o.num_rgens = 4;
    cv_init(&o, kRate);
}

// Runs n blocks from `now`, then more until a command prepared on the
// world's worker has finished, so that every run of an input ends in the
// same state; `drain` empties the outbound rings after each block.
inline void runBlocks(double& now, int n, void (*drain)()) {
    const auto block = [&] {
        now += 128.0 / kRate;
        cv_tick(now, 2, 2);
        drain();
    };
    for (int i = 0; i < n; ++i) block();
    while (g_world && BackgroundStages_Busy(g_world)) {
        std::this_thread::sleep_for(std::chrono::microseconds(100));
        block();
    }
}

}  // namespace fuzz_world
