// Cost per block of the band-limited oscillators that the subtractive
// voices start from, Saw at a held frequency (the moving-cutoff voice's
// source) in its widest form and with the render's wide forms off (the form a
// processor without AVX2 and the 32-bit build run). Saw's leak is a chain of
// one multiply and one add a sample, rounded in single precision as its
// plain form rounds it, so a block costs at least 64 of those; the rest is
// the impulses, which run beside the chain.
#include <benchmark/benchmark.h>

#include "QX_RenderForms.h"
#include "UnitHarness.h"

using namespace unit_harness;

namespace {

constexpr int kBlock = 64;

void runSaw(benchmark::State& state, float inFreq, uint32 inForms)
{
    // A unit takes its form when it is built.
    QX_SetFastForms(inForms);
    UnitRig rig("Saw", {control(inFreq)}, Options{.blockSize = kBlock});
    if (!rig.built()) {
        QX_SetFastForms(kQXFast_All);
        state.SkipWithError("unit kind missing");
        return;
    }
    Unit* u = rig.unit();
    for (auto _ : state) {
        u->mCalcFunc(u, kBlock);
        benchmark::ClobberMemory();
    }
    QX_SetFastForms(kQXFast_All);
    state.SetItemsProcessed(int64_t(state.iterations()) * kBlock);
}

void BM_Saw(benchmark::State& s) { runSaw(s, 220.f, kQXFast_All); }
void BM_Saw_high(benchmark::State& s) { runSaw(s, 3000.f, kQXFast_All); }
void BM_Saw_narrow(benchmark::State& s) { runSaw(s, 220.f, kQXFast_All & ~kQXFast_WideForms); }

BENCHMARK(BM_Saw);
BENCHMARK(BM_Saw_high);
BENCHMARK(BM_Saw_narrow);

} // namespace

BENCHMARK_MAIN();
