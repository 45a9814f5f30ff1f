// The binary operator unit's vector kernels at a block of 64 against the
// plain block loop of the same operator and the same inputs, both timed in
// the same run on the same unit; "speedup" is the loop's time over the
// kernel's, "floor_ns" the cost of calling an empty calc function on that
// unit. The unit's blocks are placed as a synth places its wires: one after
// another in the world's wire area.

#include <benchmark/benchmark.h>

#include "BinaryOpFormulas.h"
#include "QX_HiddenWorld.h"
#include "QX_Wire.h"
#include "QX_World.h"
#include "UnitHarness.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <random>
#include <vector>

namespace {

using namespace unit_harness;

double threadSeconds()
{
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

std::vector<float> noise(unsigned inSeed)
{
    std::mt19937 gen(inSeed);
    std::uniform_real_distribution<float> dist(-2.f, 2.f);
    std::vector<float> v(64);
    for (float& x : v)
        x = dist(gen);
    return v;
}

// Seconds for inCalls calls of one calc function on the unit, always
// through the pointer. The loop starts on its own cache line, so that where
// the linker happens to put it does not move every figure.
__attribute__((noinline, optimize("align-loops=64"))) double timeCalls(UnitCalcFunc inCalc, Unit* inUnit, int inCalls)
{
    const double t0 = threadSeconds();
    for (int i = 0; i < inCalls; ++i) {
        inCalc(inUnit, 64);
        benchmark::ClobberMemory();
    }
    return threadSeconds() - t0;
}

void emptyCalc(Unit*, int) {}
// Read at run time, so the timing loop cannot be specialised for it.
UnitCalcFunc volatile gEmptyCalc = &emptyCalc;

// Moves the unit's audio inputs and its output into consecutive blocks of
// the world's wire area, samples included.
void useWireArea(Unit* inUnit, World* inWorld)
{
    float* area = inWorld->hw->mWireBufSpace;
    for (int i = 0; i < 2; ++i) {
        if (inUnit->mInput[i]->mCalcRate != calc_FullRate)
            continue;
        std::memcpy(area + 64 * i, inUnit->mInBuf[i], 64 * sizeof(float));
        inUnit->mInBuf[i] = area + 64 * i;
    }
    inUnit->mOutBuf[0] = area + 128;
}

void measure(benchmark::State& state, UnitRig& rig)
{
    Unit* unit = rig.unit();
    rig.step(); // fills the input buffers
    useWireArea(unit, rig.world());
    const UnitCalcFunc kernel = unit->mCalcFunc;
    const UnitCalcFunc plain = ChooseNormalFunc(static_cast<BinaryOpUGen*>(unit));
    constexpr int kCalls = 20000;
    // The best of several interleaved rounds, so that a burst of other load
    // on the machine counts against neither side.
    double kernelBest = 1e9, plainBest = 1e9, floorBest = 1e9;
    for (auto _ : state) {
        kernelBest = std::min(kernelBest, timeCalls(kernel, unit, kCalls));
        plainBest = std::min(plainBest, timeCalls(plain, unit, kCalls));
        floorBest = std::min(floorBest, timeCalls(gEmptyCalc, unit, kCalls));
    }
    state.counters["kernel_ns"] = kernelBest / kCalls * 1e9;
    state.counters["plain_ns"] = plainBest / kCalls * 1e9;
    state.counters["floor_ns"] = floorBest / kCalls * 1e9;
    state.counters["speedup"] = plainBest / kernelBest;
    // Where the wire area starts within a cache line; the kernels' figures depend on it.
    state.counters["line_offset"] = double(reinterpret_cast<uintptr_t>(unit->mOutBuf[0]) & 63);
    // The same ratio for the work each form does beyond the call itself.
    state.counters["speedup_over_floor"] = (plainBest - floorBest) / (kernelBest - floorBest);
}

// range(0): operator index. Both inputs at audio rate.
void BM_Kernel64(benchmark::State& state)
{
    const int op = int(state.range(0));
    UnitRig rig("BinaryOpUGen", {audio(noise(1)), audio(noise(2))}, {.blockSize = 64, .specialIndex = op});
    measure(state, rig);
}

void operators(benchmark::internal::Benchmark* b)
{
    for (int op : {opAdd, opSub, opMul, opMin, opMax, opLT, opGT, opLE, opGE, opEQ, opNE, opClip2})
        b->Arg(op);
}
BENCHMARK(BM_Kernel64)->ArgName("op")->Apply(operators)->Iterations(20);

// The product of an audio signal and a control value that holds, as an
// amplitude or an envelope level in a voice: range(0) 0 for ak, 1 for ka.
void BM_Scale64(benchmark::State& state)
{
    const bool controlFirst = state.range(0) != 0;
    const In signal = audio(noise(1)), level = control(0.3f);
    UnitRig rig("BinaryOpUGen", controlFirst ? std::vector<In>{level, signal} : std::vector<In>{signal, level},
                {.blockSize = 64, .specialIndex = opMul});
    measure(state, rig);
}
BENCHMARK(BM_Scale64)->ArgName("ka")->Arg(0)->Arg(1)->Iterations(20);

} // namespace

BENCHMARK_MAIN();
