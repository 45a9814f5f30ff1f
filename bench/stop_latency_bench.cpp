// How long a stop takes where the block in progress lasts long: the headless
// driver asked to stop during a period of 128 s and of 100 ms, and the server
// program stopped by SIGTERM at its slowest block (1024 samples at 8 kHz).
// The tests check that each stop ends its block at all; the figures here are
// the wall time it takes. Targets: within 1 s of a 128 s period, within
// 400 ms of a 100 ms period, and the server within 1 s.

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include "ServerProcess.h"
#include "audio/HeadlessDriver.h"

using namespace std::chrono_literals;

namespace {

double msSince(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// Periods of `periodMs` (a driver of 1000 Hz and `periodMs` frames a block).
void BM_DriverStopDuringALongPeriod(benchmark::State& state) {
    const int sampleRate = int(state.range(0)), frames = int(state.range(1));
    double worst = 0.0;
    for (auto _ : state) {
        HeadlessDriver d;
        std::atomic<uint32_t> counter{0};
        d.configure(&counter, nullptr, sampleRate, frames, 2, 0);
        d.startThread();
        while (counter.load() == 0) std::this_thread::sleep_for(1ms);
        const auto t0 = std::chrono::steady_clock::now();
        const bool stopped = d.stopThread(5000);
        const double ms = msSince(t0);
        state.SetIterationTime(ms / 1000.0);
        if (!stopped) state.SkipWithError("the driver did not stop");
        worst = std::max(worst, ms);
    }
    state.counters["worst_ms"] = worst;
    std::printf("driver stop during a %.0f ms period: worst %.1f ms\n", 1000.0 * frames / sampleRate, worst);
}
BENCHMARK(BM_DriverStopDuringALongPeriod)->Args({1, 128})->Args({1000, 100})->Iterations(5)->UseManualTime();

void BM_ServerStopAtItsSlowestBlock(benchmark::State& state) {
    double worst = 0.0;
    for (auto _ : state) {
        e2e::ServerProcess server;
        if (!server.start({"-S", "8000", "-z", "1024"}, 20s)) {
            state.SkipWithError("the server did not start");
            break;
        }
        const auto t0 = std::chrono::steady_clock::now();
        const int status = server.stop(15, 10s);
        const double ms = msSince(t0);
        state.SetIterationTime(ms / 1000.0);
        if (status != 0) state.SkipWithError("the server did not exit cleanly");
        worst = std::max(worst, ms);
    }
    state.counters["worst_ms"] = worst;
    std::printf("server stop at 1024 samples, 8 kHz: worst %.1f ms\n", worst);
}
BENCHMARK(BM_ServerStopAtItsSlowestBlock)->Iterations(5)->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
