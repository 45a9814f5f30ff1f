// Calc loops of the delay family, one 64-sample block per iteration through
// a unit built by the test harness in a real world: steady delay, comb and
// allpass lines, the plucked string, buffer playback and random reads.

#include <benchmark/benchmark.h>

#include "QX_SndBuf.h"
#include "QX_World.h"
#include "UnitHarness.h"

#include <cmath>
#include <string>
#include <vector>

namespace {

using namespace unit_harness;

// A linear congruential sequence from a fixed seed, so each call returns the same samples. The top
// 24 bits fit a float exactly and land in [-0.5, 0.5): the first state, 1015568748, gives 3967065
// / 16777216 - 0.5, about -0.264.
std::vector<float> noise(int n)
{
    std::vector<float> v(static_cast<size_t>(n));
    uint32_t s = 1;
    for (auto& x : v) {
        s = s * 1664525u + 1013904223u;
        x = float(s >> 8) / 16777216.f - 0.5f;
    }
    return v;
}

// Runs the unit's calc function past its warm-up, then times blocks.
void runUnit(benchmark::State& state, const char* kind, std::vector<In> ins, Options opt = {})
{
    UnitRig rig(kind, std::move(ins), opt);
    if (!rig.built()) {
        state.SkipWithError("unit not built");
        return;
    }
    // At 64 samples a block this is 131072 samples, far more than the 0.1 s line holds at 48 kHz,
    // so the timed blocks read a filled line.
    for (int b = 0; b < 2048; ++b)
        rig.step();
    Unit* u = rig.unit();
    for (auto _ : state) {
        // Called directly, so the rig's own stepping stays out of the timing; the pointer is read
        // afresh each time, in case the unit has changed it.
        u->mCalcFunc(u, u->mBufLength);
        benchmark::DoNotOptimize(u->mOutBuf[0][0]);
    }
    state.SetItemsProcessed(state.iterations() * u->mBufLength);
}

void BM_Line(benchmark::State& state, const char* kind, bool audioDelay)
{
    std::vector<In> ins = {audio(noise(64)), scalar(0.1f), audioDelay ? audio(0.01f) : control(0.0123f)};
    // Comb and allpass kinds take a decay time as a fourth input; the plain delays stop at three.
    if (std::string(kind).find("Comb") != std::string::npos || std::string(kind).find("Allpass") != std::string::npos)
        ins.push_back(control(1.f));
    runUnit(state, kind, ins);
}

void BM_Pluck(benchmark::State& state)
{
    runUnit(state, "Pluck", {audio(noise(64)), control(1.f), scalar(0.05f), control(0.004f), control(2.f),
                             control(0.3f)});
}

class BufferBench {
public:
    BufferBench()
    {
        World* w = harnessWorld();
        mData = noise(48000 * 2);
        // The slot only borrows mData's memory, so the object must outlive every unit reading
        // buffer 9; hence the function-level statics below.
        SndBuf& b = w->mSndBufs[9];
        b = SndBuf{};
        b.data = mData.data();
        b.channels = 2;
        b.frames = 48000;
        b.samples = 96000;
        b.samplerate = 48000.0;
        b.sampledur = 1.0 / 48000.0;
        // 65536 is the largest power of two within the 96000 samples, which gives the mask 65535.
        b.mask = 65535;
        b.mask1 = 65534;
    }

private:
    std::vector<float> mData;
};

void BM_PlayBuf(benchmark::State& state)
{
    static BufferBench buffer;
    // Looping is on: at rate 1.3 the 48000 frames last about 577 blocks, fewer than the warm-up
    // runs.
    runUnit(state, "PlayBuf", {control(9.f), control(1.3f), control(0.f), scalar(0.f), control(1.f), scalar(0.f)},
            {.numOutputs = 2});
}

void BM_BufRd(benchmark::State& state)
{
    static BufferBench buffer;
    std::vector<float> phase(64);
    // Phases run from 1000.5 to 1195.8, inside the buffer and mostly between frames, so
    // interpolation has work to do.
    for (int i = 0; i < 64; ++i)
        phase[size_t(i)] = 1000.5f + 3.1f * float(i);
    runUnit(state, "BufRd", {control(9.f), audio(phase), control(1.f), scalar(float(state.range(0)))},
            {.numOutputs = 2});
}

BENCHMARK_CAPTURE(BM_Line, DelayN, "DelayN", false);
BENCHMARK_CAPTURE(BM_Line, DelayL, "DelayL", false);
BENCHMARK_CAPTURE(BM_Line, DelayC_audio, "DelayC", true);
BENCHMARK_CAPTURE(BM_Line, CombN, "CombN", false);
BENCHMARK_CAPTURE(BM_Line, CombC, "CombC", false);
BENCHMARK_CAPTURE(BM_Line, AllpassL, "AllpassL", false);
BENCHMARK(BM_Pluck);
BENCHMARK(BM_PlayBuf);
BENCHMARK(BM_BufRd)->Arg(1)->Arg(2)->Arg(4);

} // namespace

BENCHMARK_MAIN();
