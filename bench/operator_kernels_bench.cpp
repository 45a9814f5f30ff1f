// The binary operator unit's vector kernels at a block of 64 against the
// plain block loop of the same operator and the same two audio inputs, both
// timed in the same run on the same unit; "speedup" is the loop's time over
// the kernel's.

#include <benchmark/benchmark.h>

#include "BinaryOpFormulas.h"
#include "UnitHarness.h"

#include <algorithm>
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

// Seconds for inCalls calls of one calc function on the unit.
double timeCalls(UnitCalcFunc inCalc, Unit* inUnit, int inCalls)
{
    const double t0 = threadSeconds();
    for (int i = 0; i < inCalls; ++i) {
        inCalc(inUnit, 64);
        benchmark::ClobberMemory();
    }
    return threadSeconds() - t0;
}

// range(0): operator index. Both inputs at audio rate.
void BM_Kernel64(benchmark::State& state)
{
    const int op = int(state.range(0));
    UnitRig rig("BinaryOpUGen", {audio(noise(1)), audio(noise(2))}, {.blockSize = 64, .specialIndex = op});
    Unit* unit = rig.unit();
    rig.step(); // fills the input buffers
    const UnitCalcFunc kernel = unit->mCalcFunc;
    const UnitCalcFunc plain = ChooseNormalFunc(static_cast<BinaryOpUGen*>(unit));
    constexpr int kCalls = 20000;
    // The best of several interleaved rounds, so that a burst of other load
    // on the machine counts against neither side.
    double kernelBest = 1e9, plainBest = 1e9;
    for (auto _ : state) {
        kernelBest = std::min(kernelBest, timeCalls(kernel, unit, kCalls));
        plainBest = std::min(plainBest, timeCalls(plain, unit, kCalls));
    }
    state.counters["kernel_ns"] = kernelBest / kCalls * 1e9;
    state.counters["plain_ns"] = plainBest / kCalls * 1e9;
    state.counters["speedup"] = plainBest / kernelBest;
}

void operators(benchmark::internal::Benchmark* b)
{
    for (int op : {opAdd, opSub, opMul, opMin, opMax, opLT, opGT, opLE, opGE, opEQ, opNE, opClip2})
        b->Arg(op);
}
BENCHMARK(BM_Kernel64)->ArgName("op")->Apply(operators)->Iterations(20);

} // namespace

BENCHMARK_MAIN();
