// Cost of one engine block with an empty world: drain, scheduler, world run,
// notification flush and output copy, without any node to calculate.
#include <benchmark/benchmark.h>

#include <string>

#include "block/EngineCore.h"
#include "block/OscIngress.h"
#include "lanes/CoreRings.h"
#include "block/CoreEntry.h"

namespace {

constexpr double kRate = 48000.0;
constexpr double kT0 = 3900000000.0;

CvWorldOptions options() {
    CvWorldOptions o{};
    o.num_buffers = 64;
    o.max_nodes = 1024;
    o.max_graph_defs = 64;
    o.max_wire_bufs = 64;
    o.num_audio_bus_channels = 128;
    o.num_input_bus_channels = 2;
    o.num_output_bus_channels = 2;
    o.num_control_bus_channels = 4096;
    o.buf_length = 128;
    o.real_time_memory_size = 8192;
    o.num_rgens = 64;
    return o;
}

void discard(void*, uint32_t, uint32_t, const uint8_t*, uint32_t, int32_t) {}

void BM_EmptyWorldBlock(benchmark::State& state) {
    engine_core_install_hooks();
    CvWorldOptions o = options();
    cv_init(&o, kRate);
    OscIngress ingress;
    ingress.setDefault(cv_synth_default_route, nullptr);
    g_active_ingress.store(&ingress);
    const double blockSeconds = 128.0 / kRate;
    double t = kT0;
    uint64_t n = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(cv_tick(t, 2, 2));
        t += blockSeconds;
        // Keep the reply ring from filling with log lines over long runs.
        if ((++n & 1023) == 0) cv_egress_rt_drain(discard, nullptr, 0);
    }
    g_active_ingress.store(nullptr);
    teardown_memory();
}
BENCHMARK(BM_EmptyWorldBlock);

// The same block with one immediate command waiting in the inbound ring.
void BM_BlockWithOneCommand(benchmark::State& state) {
    engine_core_install_hooks();
    CvWorldOptions o = options();
    cv_init(&o, kRate);
    OscIngress ingress;
    ingress.setDefault(cv_synth_default_route, nullptr);
    g_active_ingress.store(&ingress);
    // "/c_set" 0 1.0
    const std::string msg("/c_set\0\0,if\0\0\0\0\0\x3f\x80\0\0", 20);
    double t = kT0;
    for (auto _ : state) {
        cv_ingress_write(msg.data(), msg.size(), 1);
        benchmark::DoNotOptimize(cv_tick(t, 2, 2));
        t += 128.0 / kRate;
    }
    g_active_ingress.store(nullptr);
    teardown_memory();
}
BENCHMARK(BM_BlockWithOneCommand);

}  // namespace

BENCHMARK_MAIN();
