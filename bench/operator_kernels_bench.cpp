// The binary operator unit's vector kernels at a block of 64 against the
// plain block loop of the same operator and the same inputs, both timed in
// the same run on the same unit; "speedup" is the loop's time over the
// kernel's, "floor_ns" the cost of calling an empty calc function on that
// unit. "traffic_ns" is the cost of a calc function that does only what every
// kernel of the unit's input rates must: read each audio-rate input block and
// write the output block, with the widest vectors the processor has and a
// bitwise OR where there are two blocks. A kernel at traffic_ns is as fast as
// the machine moves the block, and "ceiling" (the loop's time over the
// traffic's) is the largest speedup any kernel could show in the same run.
// The unit's blocks are placed as a synth places its wires: one after
// another in the world's wire area.

#include <benchmark/benchmark.h>

#include "synth/units/ops/BinaryOpFormulas.h"
#include "QX_CpuFeatures.h"
#include "synth/server/QX_HiddenWorld.h"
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

// The memory traffic of a kernel: one or both input blocks read, the output
// block written, one vector at a time.
template <class V, bool Both> inline void trafficBlock(Unit* inUnit, int inFirst)
{
    const float* a = inUnit->mInBuf[inFirst];
    const float* b = inUnit->mInBuf[1];
    float* out = inUnit->mOutBuf[0];
    typedef int32_t I __attribute__((vector_size(sizeof(V))));
    for (int i = 0; i < 64; i += int(sizeof(V) / sizeof(float))) {
        I x, y;
        __builtin_memcpy(&x, a + i, sizeof x);
        if constexpr (Both) {
            __builtin_memcpy(&y, b + i, sizeof y);
            x |= y;
        }
        __builtin_memcpy(out + i, &x, sizeof x);
    }
}

typedef float V4 __attribute__((vector_size(16)));
void traffic4Both(Unit* inUnit, int) { trafficBlock<V4, true>(inUnit, 0); }
void traffic4First(Unit* inUnit, int) { trafficBlock<V4, false>(inUnit, 0); }
void traffic4Second(Unit* inUnit, int) { trafficBlock<V4, false>(inUnit, 1); }
#if QX_HAVE_AVX2_FORMS
typedef float V8 __attribute__((vector_size(32)));
typedef float V16 __attribute__((vector_size(64)));
QX_AVX2_FUNCTION void traffic8Both(Unit* inUnit, int) { trafficBlock<V8, true>(inUnit, 0); }
QX_AVX2_FUNCTION void traffic8First(Unit* inUnit, int) { trafficBlock<V8, false>(inUnit, 0); }
QX_AVX2_FUNCTION void traffic8Second(Unit* inUnit, int) { trafficBlock<V8, false>(inUnit, 1); }
QX_AVX512_FUNCTION void traffic16Both(Unit* inUnit, int) { trafficBlock<V16, true>(inUnit, 0); }
QX_AVX512_FUNCTION void traffic16First(Unit* inUnit, int) { trafficBlock<V16, false>(inUnit, 0); }
QX_AVX512_FUNCTION void traffic16Second(Unit* inUnit, int) { trafficBlock<V16, false>(inUnit, 1); }
#endif

UnitCalcFunc trafficOf(Unit* inUnit)
{
    const bool first = inUnit->mInput[0]->mCalcRate == calc_FullRate;
    const bool second = inUnit->mInput[1]->mCalcRate == calc_FullRate;
    // both blocks, input 0 only, input 1 only
    UnitCalcFunc forms[3] = {&traffic4Both, &traffic4First, &traffic4Second};
#if QX_HAVE_AVX2_FORMS
    if (qx_cpu_has_avx512())
        forms[0] = &traffic16Both, forms[1] = &traffic16First, forms[2] = &traffic16Second;
    else if (qx_cpu_has_avx2())
        forms[0] = &traffic8Both, forms[1] = &traffic8First, forms[2] = &traffic8Second;
#endif
    return first && second ? forms[0] : first ? forms[1] : forms[2];
}

// Whether a block of 64 samples at inBlock covers, modulo 4 KiB, one of the
// pointers a kernel reads first on every call. The processor then takes the
// next call's reads of them for reads of the block just written, and makes
// each call wait for the previous one's stores: every form, the empty call
// aside, runs two to three times slower, so the figures would show where the
// allocator put this rig rather than the kernels.
bool shadowsUnitPointers(const float* inBlock, const Unit* inUnit)
{
    const auto page = [](const void* p) { return reinterpret_cast<uintptr_t>(p) & 4095; };
    const uintptr_t begin = page(inBlock), end = begin + 64 * sizeof(float);
    const void* pointers[] = {&inUnit->mInBuf, &inUnit->mOutBuf, &inUnit->mInBuf[0], &inUnit->mInBuf[1],
                              &inUnit->mOutBuf[0]};
    for (const void* p : pointers) {
        const uintptr_t at = page(p);
        if ((at >= begin && at < end) || (at + 4096 >= begin && at + 4096 < end))
            return true;
    }
    return false;
}

// Moves the unit's audio inputs and its output into consecutive blocks of
// the world's wire area, samples included, from the first block at which
// the output does not shadow the unit's pointers.
void useWireArea(Unit* inUnit, World* inWorld)
{
    float* area = inWorld->hw->mWireBufSpace;
    while (shadowsUnitPointers(area + 128, inUnit))
        area += 64;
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
    const UnitCalcFunc traffic = trafficOf(unit);
    double kernelBest = 1e9, plainBest = 1e9, floorBest = 1e9, trafficBest = 1e9;
    for (auto _ : state) {
        kernelBest = std::min(kernelBest, timeCalls(kernel, unit, kCalls));
        plainBest = std::min(plainBest, timeCalls(plain, unit, kCalls));
        floorBest = std::min(floorBest, timeCalls(gEmptyCalc, unit, kCalls));
        trafficBest = std::min(trafficBest, timeCalls(traffic, unit, kCalls));
    }
    state.counters["kernel_ns"] = kernelBest / kCalls * 1e9;
    state.counters["plain_ns"] = plainBest / kCalls * 1e9;
    state.counters["floor_ns"] = floorBest / kCalls * 1e9;
    state.counters["traffic_ns"] = trafficBest / kCalls * 1e9;
    state.counters["speedup"] = plainBest / kernelBest;
    state.counters["ceiling"] = plainBest / trafficBest;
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
