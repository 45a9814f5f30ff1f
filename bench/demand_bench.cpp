// The cost of demand-rate sequencing per sample: Duty stepping through a
// Dseq every 4 samples, Demand pulling a Dwhite on a pulse train, and a
// DemandEnvGen of short linear and curved segments, each in a real synth of
// a harness world run block by block.

#include <benchmark/benchmark.h>

#include "synth/server/QX_GraphDef.h"
#include "synth/server/QX_NodeTree.h"
#include "QX_World.h"
#include "synth/server/QX_WorldImpl.h"
#include "SynthTestKit.h"
#include "UnitHarness.h"

#include <cmath>

namespace {

constexpr int kBlock = 64;
constexpr double kRate = 48000.0;

// Times whole world blocks, so the figure includes the engine's work around the synth as well as
// the demand units. Each benchmark below builds its definition and hands it here.
void runSynth(benchmark::State& state, const qxgf::Def& inDef)
{
    World* world = unit_harness::harnessWorld(kBlock, kRate);
    GraphDef* def = synth_kit::readDef(world, inDef);
    if (!def || !synth_kit::newSynth(world, def, 9000)) {
        state.SkipWithError("definition refused");
        return;
    }
    for (auto _ : state) {
        EngineCore_BeginBlock(world);
        EngineCore_RunBlock(world, 0);
    }
    // Inverting the rate gives time per sample, held in seconds: a million blocks in 0.64 s are
    // 1e8 samples a second, inverted 1e-8 s, or 10 ns.
    state.counters["ns/sample"] = benchmark::Counter(double(state.iterations()) * kBlock,
                                                     benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    // The synth is deleted before the definition it was built from is released.
    Group_DeleteAll(world->mTopGroup);
    synth_kit::releaseDef(def);
}

void BM_DutyOverDseq(benchmark::State& state)
{
    qxgf::Def d("bench-duty");
    // Four samples at 48 kHz, about 83 microseconds, so each 64-sample block pulls both sequences
    // some 16 times.
    const float step = float(4.0 / kRate);
    // The infinite repeat count keeps the sequence from running out, however many iterations the
    // benchmark library picks.
    const int durs = d.unit("Dseq", qxgf::kDemand, {d.k(INFINITY), d.k(step)}, {qxgf::kDemand});
    const int levels = d.unit("Dseq", qxgf::kDemand, {d.k(INFINITY), d.k(1), d.k(2), d.k(3), d.k(4)},
                              {qxgf::kDemand});
    d.unit("Duty", qxgf::kAudio, {qxgf::U(durs), d.k(0), d.k(0), qxgf::U(levels)}, {qxgf::kAudio});
    runSynth(state, d);
}
BENCHMARK(BM_DutyOverDseq);

void BM_DemandOverDwhite(benchmark::State& state)
{
    qxgf::Def d("bench-demand");
    // 3000 pulses a second at 48 kHz are 16 samples apart, so Demand pulls a new value about four
    // times a block.
    const int pulses = d.unit("Impulse", qxgf::kAudio, {d.k(3000), d.k(0)}, {qxgf::kAudio});
    const int white = d.unit("Dwhite", qxgf::kDemand, {d.k(INFINITY), d.k(-1), d.k(1)}, {qxgf::kDemand});
    d.unit("Demand", qxgf::kAudio, {qxgf::U(pulses), d.k(0), qxgf::U(white)}, {qxgf::kAudio});
    runSynth(state, d);
}
BENCHMARK(BM_DemandOverDwhite);

void BM_DemandEnvGenSegments(benchmark::State& state)
{
    qxgf::Def d("bench-denv");
    const int levels = d.unit("Dseq", qxgf::kDemand, {d.k(INFINITY), d.k(0), d.k(1), d.k(0.25f)}, {qxgf::kDemand});
    // 0.002 s is 96 samples, or one and a half blocks, so segments also end in the middle of a
    // block.
    const int durs = d.unit("Dseq", qxgf::kDemand, {d.k(INFINITY), d.k(0.002f)}, {qxgf::kDemand});
    // Two shapes against three levels: the pairing repeats only after six segments, so every level
    // is approached with both shapes.
    const int shapes = d.unit("Dseq", qxgf::kDemand, {d.k(INFINITY), d.k(1), d.k(5)}, {qxgf::kDemand});
    d.unit("DemandEnvGen", qxgf::kAudio,
           {qxgf::U(levels), qxgf::U(durs), qxgf::U(shapes), d.k(-3), d.k(1), d.k(0), d.k(1), d.k(0), d.k(1),
            d.k(0)},
           {qxgf::kAudio});
    runSynth(state, d);
}
BENCHMARK(BM_DemandEnvGenSegments);

} // namespace

BENCHMARK_MAIN();
