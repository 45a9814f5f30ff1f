// Calc loops of the trigger, bad-value and limiter families, one unit run
// block by block through the unit harness: nanoseconds per block of 64.

#include <benchmark/benchmark.h>

#include "UnitHarness.h"

#include <cmath>
#include <vector>

using namespace unit_harness;

namespace {

// Measures one unit's calc function on a fixed block of noise. Each benchmark names a unit and
// lists its inputs; runUnit builds it in a rig, then calls it once per iteration on the same
// buffers. The noise generator restarts from the same seed on each call, so runs are repeatable
// and two noise inputs of one unit carry identical samples.
std::vector<float> noise(int inSamples)
{
    std::vector<float> v;
    unsigned s = 12345;
    for (int i = 0; i < inSamples; ++i) {
        // Unsigned arithmetic wraps modulo 2^32, which the generator relies on.
        s = s * 1664525u + 1013904223u;
        // The top 24 bits fit a float exactly and are scaled from 0..2 to -1 up to just below 1.
        // The first state is 87628868, which gives 342300 / 8388608 - 1, about -0.959.
        v.push_back(static_cast<float>(s >> 8) / 8388608.f - 1.f);
    }
    return v;
}

void runUnit(benchmark::State& state, const char* inKind, std::vector<In> inInputs, int inOutputs = 1)
{
    // The rig is built outside the timed loop, so construction is not part of the figure.
    UnitRig rig(inKind, std::move(inInputs), {.blockSize = 64, .numOutputs = inOutputs});
    if (!rig.built()) {
        state.SkipWithError("unit not built");
        return;
    }
    Unit* u = rig.unit();
    for (auto _ : state) {
        (u->mCalcFunc)(u, u->mBufLength);
        benchmark::DoNotOptimize(u->mOutBuf[0][0]);
    }
}

void BM_Trig1(benchmark::State& s) { runUnit(s, "Trig1", {audio(noise(64)), scalar(0.0001f)}); }
void BM_Latch(benchmark::State& s) { runUnit(s, "Latch", {audio(noise(64)), audio(noise(64))}); }
void BM_PulseCount(benchmark::State& s) { runUnit(s, "PulseCount", {audio(noise(64)), control(0.f)}); }
void BM_Peak(benchmark::State& s) { runUnit(s, "Peak", {audio(noise(64)), control(0.f)}); }
void BM_PeakFollower(benchmark::State& s) { runUnit(s, "PeakFollower", {audio(noise(64)), scalar(0.999f)}); }
void BM_Sanitize(benchmark::State& s) { runUnit(s, "Sanitize", {audio(noise(64)), control(0.f)}); }
void BM_CheckBadValues(benchmark::State& s)
{
    runUnit(s, "CheckBadValues", {audio(noise(64)), scalar(0.f), scalar(0.f)});
}
void BM_TVLimiter(benchmark::State& s)
{
    runUnit(s, "TVLimiter", {audio(noise(64)), scalar(0.5f), scalar(0.005f), scalar(0.05f)});
}
void BM_TVLimiter2(benchmark::State& s)
{
    // The trailing 3 replaces the default of one output.
    runUnit(s, "TVLimiter2", {audio(noise(64)), audio(noise(64)), scalar(0.5f), scalar(0.005f), scalar(0.05f)}, 3);
}

BENCHMARK(BM_Trig1);
BENCHMARK(BM_Latch);
BENCHMARK(BM_PulseCount);
BENCHMARK(BM_Peak);
BENCHMARK(BM_PeakFollower);
BENCHMARK(BM_Sanitize);
BENCHMARK(BM_CheckBadValues);
BENCHMARK(BM_TVLimiter);
BENCHMARK(BM_TVLimiter2);

} // namespace

BENCHMARK_MAIN();
