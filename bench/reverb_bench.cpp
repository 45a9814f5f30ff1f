// The cost of one reverb for one sample: FreeVerb2 and GVerb run block by
// block in a real world through the unit rig, on a noise input.

#include <benchmark/benchmark.h>

#include "QX_Unit.h"
#include "UnitHarness.h"

#include <vector>

using namespace unit_harness;

namespace {

constexpr int kBlock = 64;

std::vector<float> noise()
{
    std::vector<float> x(kBlock);
    unsigned s = 12345u;
    for (float& v : x) {
        s = s * 1664525u + 1013904223u;
        v = float(int(s >> 9) - (1 << 22)) / float(1 << 22);
    }
    return x;
}

// Calls the unit's calc directly: the rig's own feeding and history would
// cost more than the reverb. The input block holds noise and is read again
// every block, so the network never decays into subnormal numbers.
void runRig(benchmark::State& state, UnitRig& rig)
{
    Unit* u = rig.unit();
    for (auto _ : state) {
        (u->mCalcFunc)(u, kBlock);
        benchmark::DoNotOptimize(rig.out(0)[0]);
    }
    state.counters["ns/sample"] = benchmark::Counter(double(state.iterations()) * kBlock,
                                                     benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_FreeVerb2(benchmark::State& state)
{
    UnitRig rig("FreeVerb2", {audio(noise()), audio(noise()), control(0.5f), control(0.8f), control(0.3f)},
                {.blockSize = kBlock, .numOutputs = 2});
    runRig(state, rig);
}
BENCHMARK(BM_FreeVerb2);

void BM_GVerb(benchmark::State& state)
{
    UnitRig rig("GVerb",
                {audio(noise()), control(20.f), control(3.f), control(0.5f), control(0.5f), control(15.f),
                 control(1.f), control(0.7f), control(0.5f), control(30.f)},
                {.blockSize = kBlock, .numOutputs = 2});
    runRig(state, rig);
}
BENCHMARK(BM_GVerb);

} // namespace

BENCHMARK_MAIN();
