// Cost per sample of common filters (LPF, RLPF, BPF, BLowPass, MoogFF,
// LeakDC, TwoPole) run as units on a 64-sample block, each next to a plain C loop of the same
// recurrence with fixed coefficients, so the unit's overhead shows. The
// second-order kinds also run their plain block form (`_plain`) beside the
// widest this processor has. The `_moving` cases move a parameter every
// block (LPF, RLPF, BLowPass and Ringz their frequency, Lag its time,
// OnePole its coefficient), so that the coefficients ramp within each
// block, beside their sample-by-sample twins (`_moving_twin`); LeakDC and
// Lag over a moving input also with the wide forms off (`_narrow`).
#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <vector>

#include "UnitHarness.h"
#include "synth/units/filter/FilterFamily.h"
#include "synth/units/filter/FilterRecursions.h"

using namespace unit_harness;

namespace {

constexpr int kBlock = 64;

std::vector<float> signal()
{
    std::vector<float> x(kBlock);
    for (int i = 0; i < kBlock; ++i)
        x[size_t(i)] = float(std::sin(0.05 * i));
    return x;
}

// The unit fed the signal and these parameters, or null (the benchmark
// skipped) where the kind is missing.
std::unique_ptr<UnitRig> rigFor(benchmark::State& state, const char* inKind, const std::vector<In>& inParams)
{
    std::vector<In> inputs = {audio(signal())};
    inputs.insert(inputs.end(), inParams.begin(), inParams.end());
    auto rig = std::make_unique<UnitRig>(inKind, inputs, Options{.blockSize = kBlock});
    if (rig->built())
        return rig;
    state.SkipWithError("unit kind missing");
    return nullptr;
}

void runUnit(benchmark::State& state, const char* inKind, std::vector<In> inParams, bool inPlain = false)
{
    const auto rig = rigFor(state, inKind, inParams);
    if (!rig)
        return;
    Unit* u = rig->unit();
    if (inPlain)
        u->mCalcFunc = filter_ugens::resonantForms(inKind).front().calc;
    for (auto _ : state) {
        u->mCalcFunc(u, kBlock);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kBlock);
}

// The same with the render's wide forms switched off: the forms a
// processor without AVX2 and the 32-bit build run.
void runNarrow(benchmark::State& state, const char* inKind, std::vector<In> inParams)
{
    QX_SetFastForms(kQXFast_All & ~kQXFast_WideForms);
    runUnit(state, inKind, std::move(inParams));
    QX_SetFastForms(kQXFast_All);
}

void BM_LPF(benchmark::State& s) { runUnit(s, "LPF", {control(1000.f)}); }
void BM_RLPF(benchmark::State& s) { runUnit(s, "RLPF", {control(1000.f), control(0.3f)}); }
void BM_BPF(benchmark::State& s) { runUnit(s, "BPF", {control(1000.f), control(0.5f)}); }
void BM_LPF_plain(benchmark::State& s) { runUnit(s, "LPF", {control(1000.f)}, true); }
void BM_RLPF_plain(benchmark::State& s) { runUnit(s, "RLPF", {control(1000.f), control(0.3f)}, true); }
void BM_BPF_plain(benchmark::State& s) { runUnit(s, "BPF", {control(1000.f), control(0.5f)}, true); }
void BM_BLowPass(benchmark::State& s) { runUnit(s, "BLowPass", {control(1000.f), control(0.7f)}); }
void BM_MoogFF(benchmark::State& s) { runUnit(s, "MoogFF", {control(1000.f), control(2.f), control(0.f)}); }
void BM_LeakDC(benchmark::State& s) { runUnit(s, "LeakDC", {scalar(0.995f)}); }
void BM_LeakDC_narrow(benchmark::State& s) { runNarrow(s, "LeakDC", {scalar(0.995f)}); }
void BM_Lag(benchmark::State& s) { runUnit(s, "Lag", {control(0.1f)}); }
void BM_Lag_narrow(benchmark::State& s) { runNarrow(s, "Lag", {control(0.1f)}); }
void BM_TwoPole(benchmark::State& s) { runUnit(s, "TwoPole", {control(1000.f), control(0.95f)}); }
// A parameter that moves every block (input inMoving, between inFrom and
// inFrom + 1), so that the coefficients ramp within each block: the grouped
// recursion, or with inTwin its sample-by-sample twin.
void runMoving(benchmark::State& state, const char* inKind, std::vector<In> inParams, int inMoving, bool inTwin)
{
    const auto rig = rigFor(state, inKind, inParams);
    if (!rig)
        return;
    Unit* u = rig->unit();
    float* moving = u->mInBuf[inMoving];
    const float from = moving[0];
    QX_SetFastForms(inTwin ? kQXFast_All & ~kQXFast_GroupedRecursions : kQXFast_All);
    int64_t n = 0;
    for (auto _ : state) {
        moving[0] = from + float(++n & 1);
        u->mCalcFunc(u, kBlock);
        benchmark::ClobberMemory();
    }
    QX_SetFastForms(kQXFast_All);
    state.SetItemsProcessed(int64_t(state.iterations()) * kBlock);
}

void BM_LPF_moving(benchmark::State& s) { runMoving(s, "LPF", {control(1000.f)}, 1, false); }
void BM_LPF_moving_twin(benchmark::State& s) { runMoving(s, "LPF", {control(1000.f)}, 1, true); }
void BM_RLPF_moving(benchmark::State& s) { runMoving(s, "RLPF", {control(1000.f), control(0.3f)}, 1, false); }
void BM_RLPF_moving_twin(benchmark::State& s) { runMoving(s, "RLPF", {control(1000.f), control(0.3f)}, 1, true); }
void BM_BLowPass_moving(benchmark::State& s) { runMoving(s, "BLowPass", {control(1000.f), control(0.7f)}, 1, false); }
void BM_BLowPass_moving_twin(benchmark::State& s)
{
    runMoving(s, "BLowPass", {control(1000.f), control(0.7f)}, 1, true);
}
void BM_Ringz_moving(benchmark::State& s) { runMoving(s, "Ringz", {control(1000.f), control(0.2f)}, 1, false); }
void BM_Ringz_moving_twin(benchmark::State& s) { runMoving(s, "Ringz", {control(1000.f), control(0.2f)}, 1, true); }
void BM_Lag_moving(benchmark::State& s) { runMoving(s, "Lag", {control(0.1f)}, 1, false); }
void BM_Lag_moving_twin(benchmark::State& s) { runMoving(s, "Lag", {control(0.1f)}, 1, true); }
void BM_OnePole_moving(benchmark::State& s) { runMoving(s, "OnePole", {control(0.5f)}, 1, false); }
void BM_OnePole_moving_twin(benchmark::State& s) { runMoving(s, "OnePole", {control(0.5f)}, 1, true); }

BENCHMARK(BM_LPF);
BENCHMARK(BM_LPF_plain);
BENCHMARK(BM_LPF_moving);
BENCHMARK(BM_LPF_moving_twin);
BENCHMARK(BM_RLPF_moving);
BENCHMARK(BM_RLPF_moving_twin);
BENCHMARK(BM_BLowPass_moving);
BENCHMARK(BM_BLowPass_moving_twin);
BENCHMARK(BM_Ringz_moving);
BENCHMARK(BM_Ringz_moving_twin);
BENCHMARK(BM_Lag_moving);
BENCHMARK(BM_Lag_moving_twin);
BENCHMARK(BM_OnePole_moving);
BENCHMARK(BM_OnePole_moving_twin);
BENCHMARK(BM_RLPF);
BENCHMARK(BM_RLPF_plain);
BENCHMARK(BM_BPF);
BENCHMARK(BM_BPF_plain);
BENCHMARK(BM_BLowPass);
BENCHMARK(BM_MoogFF);
BENCHMARK(BM_LeakDC);
BENCHMARK(BM_LeakDC_narrow);
BENCHMARK(BM_Lag);
BENCHMARK(BM_Lag_narrow);
BENCHMARK(BM_TwoPole);

// The same recurrences written as plain loops over one block.
struct Plain {
    std::vector<float> x = signal(), y = std::vector<float>(kBlock);
    double y1 = 0.0, y2 = 0.0;
};

void BM_PlainTwoPoleLowPass(benchmark::State& state) // LPF / RLPF shape
{
    Plain p;
    const double a0 = 0.0039, b1 = 1.81, b2 = -0.83;
    for (auto _ : state) {
        double y1 = p.y1, y2 = p.y2;
        for (int i = 0; i < kBlock; ++i) {
            const double y0 = p.x[size_t(i)] + b1 * y1 + b2 * y2;
            p.y[size_t(i)] = float(a0 * (y0 + 2.0 * y1 + y2));
            y2 = y1;
            y1 = y0;
        }
        p.y1 = y1;
        p.y2 = y2;
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kBlock);
}

void BM_PlainBandPass(benchmark::State& state) // BPF shape
{
    Plain p;
    const double a0 = 0.03, b1 = 1.9, b2 = -0.94;
    for (auto _ : state) {
        double y1 = p.y1, y2 = p.y2;
        for (int i = 0; i < kBlock; ++i) {
            const double y0 = p.x[size_t(i)] + b1 * y1 + b2 * y2;
            p.y[size_t(i)] = float(a0 * (y0 - y2));
            y2 = y1;
            y1 = y0;
        }
        p.y1 = y1;
        p.y2 = y2;
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kBlock);
}

void BM_PlainBiquad(benchmark::State& state) // BLowPass shape (direct form II)
{
    Plain p;
    const double a0 = 0.004, a1 = 0.008, a2 = 0.004, b1 = 1.81, b2 = -0.83;
    for (auto _ : state) {
        double w1 = p.y1, w2 = p.y2;
        for (int i = 0; i < kBlock; ++i) {
            const double w = p.x[size_t(i)] + b1 * w1 + b2 * w2;
            p.y[size_t(i)] = float(a0 * w + a1 * w1 + a2 * w2);
            w2 = w1;
            w1 = w;
        }
        p.y1 = w1;
        p.y2 = w2;
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kBlock);
}

void BM_PlainLadder(benchmark::State& state) // MoogFF shape
{
    Plain p;
    const double b0 = 0.06, a1 = -0.88, b04 = b0 * b0 * b0 * b0, g = 2.0, r = 1.0 / (1.0 + g * b04);
    double s1 = 0, s2 = 0, s3 = 0, s4 = 0;
    for (auto _ : state) {
        for (int i = 0; i < kBlock; ++i) {
            const double x = p.x[size_t(i)];
            const double o = ((s1 * b0 + s2) * b0 + s3) * b0 + s4;
            const double y = (b04 * x + o) * r;
            p.y[size_t(i)] = float(y);
            const double u = x - g * y;
            double q = b0 * u;
            const double f1 = s1 + q;
            s1 = q - a1 * f1;
            q = b0 * f1;
            const double f2 = s2 + q;
            s2 = q - a1 * f2;
            q = b0 * f2;
            const double f3 = s3 + q;
            s3 = q - a1 * f3;
            s4 = b0 * f3 - a1 * y;
        }
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kBlock);
}

BENCHMARK(BM_PlainTwoPoleLowPass);
BENCHMARK(BM_PlainBandPass);
BENCHMARK(BM_PlainBiquad);
BENCHMARK(BM_PlainLadder);

} // namespace

BENCHMARK_MAIN();
