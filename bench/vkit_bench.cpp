// Vector kit against the plain per-sample loop, one 64-sample block per
// iteration (the common block length). Both sides compute the same bits.
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "vkit/vkit.h"

namespace {

// Pairs hand-written loops with the vector kit's calls for the same arithmetic, so that their
// times can be compared directly. Each benchmark passes a lambda to run, which owns the buffers,
// calls the lambda once per iteration and keeps the compiler from discarding the results. The two
// lambdas of a pair must use the same constants and starting values, or the comparison means
// nothing.
constexpr unsigned kN = 64;

struct Block {
    std::vector<float> a, b, out, out2;
    Block() : a(kN), b(kN), out(kN), out2(kN) {
        for (unsigned i = 0; i < kN; ++i) {
            a[i] = std::sin(0.1f * static_cast<float>(i)) * 1.5f;
            // Ranges from about -0.75 to 1.25, so the clip benchmarks also meet negative limits.
            b[i] = std::cos(0.07f * static_cast<float>(i)) + 0.25f;
        }
        // Handing out the pointers stops the compiler from treating the input values as known and
        // computing results ahead of time.
        benchmark::DoNotOptimize(a.data());
        benchmark::DoNotOptimize(b.data());
    }
};

// The callable's own type is a template parameter, so its body can be inlined and no indirect call
// has to be timed.
template <class F>
void run(benchmark::State& state, F&& body) {
    Block blk;
    for (auto _ : state) {
        body(blk.out.data(), blk.out2.data(), blk.a.data(), blk.b.data());
        benchmark::DoNotOptimize(blk.out.data());
        // Makes the compiler assume that memory is read and changed here, so the stores of one
        // pass cannot be dropped or merged with the next.
        benchmark::ClobberMemory();
    }
    // Counts samples, 64 per iteration, so the reported rate is samples per second.
    state.SetItemsProcessed(state.iterations() * kN);
}

// ---- a + b
void BM_Plus_Plain(benchmark::State& s) {
    run(s, [](float* out, float*, const float* a, const float* b) {
        for (unsigned i = 0; i < kN; ++i) out[i] = a[i] + b[i];
    });
}
void BM_Plus_Vkit64(benchmark::State& s) {
    run(s, [](float* out, float*, const float* a, const float* b) { vkit::plus_vec_simd<64>(out, a, b); });
}
void BM_Plus_VkitCounted(benchmark::State& s) {
    // Takes the length as an argument where the variant above has it as a template parameter.
    run(s, [](float* out, float*, const float* a, const float* b) { vkit::plus_vec_simd(out, a, b, kN); });
}

// ---- in * ramp + c (multiply-add with a changing multiplier)
void BM_MulAddRamp_Plain(benchmark::State& s) {
    run(s, [](float* out, float*, const float* a, const float*) {
        float m = 0.25f;
        const float step = 1.0f / 64.0f;
        for (unsigned i = 0; i < kN; ++i) {
            // The multiplier is used before it steps: sample 0 gets 0.25 and sample 63 gets 0.25 +
            // 63/64 = 1.234375. These values are exact in a float, so the running sum adds no
            // rounding.
            out[i] = a[i] * m + 0.5f;
            m = m + step;
        }
    });
}
void BM_MulAddRamp_Vkit64(benchmark::State& s) {
    run(s, [](float* out, float*, const float* a, const float*) {
        vkit::muladd<vkit::unrolled_64>(out, a, vkit::slope_argument(0.25f, 1.0f / 64.0f), 0.5f, kN);
    });
}

// ---- copy
void BM_Copy_Plain(benchmark::State& s) {
    run(s, [](float* out, float*, const float* a, const float*) {
        for (unsigned i = 0; i < kN; ++i) out[i] = a[i];
    });
}
void BM_Copy_Vkit64(benchmark::State& s) {
    run(s, [](float* out, float*, const float* a, const float*) { vkit::copyvec_simd<64>(out, a); });
}

// ---- two-sided clip
void BM_Clip2_Plain(benchmark::State& s) {
    run(s, [](float* out, float*, const float* a, const float* b) {
        for (unsigned i = 0; i < kN; ++i) {
            // Subtracting from zero gives +0 for a limit of 0, where a plain negation would give
            // -0.
            const float n = 0.0f - b[i];
            const float m = a[i] > b[i] ? b[i] : a[i];
            // The lower bound is applied last and wins when the limit is negative: at i = 45, a is
            // about -1.47 and b about -0.75, so m is -1.47, n is 0.75 and the result is 0.75.
            out[i] = m > n ? m : n;
        }
    });
}
void BM_Clip2_Vkit64(benchmark::State& s) {
    run(s, [](float* out, float*, const float* a, const float* b) { vkit::clip2_vec_simd<64>(out, a, b); });
}

// ---- comparison against a ramp
void BM_GreaterEqualRamp_Plain(benchmark::State& s) {
    run(s, [](float* out, float*, const float* a, const float*) {
        float r = -1.0f;
        for (unsigned i = 0; i < kN; ++i) {
            // The ramp reaches 0 at sample 32, just as the sine turns negative, so the block gives
            // 32 ones and then 32 zeros.
            out[i] = a[i] >= r ? 1.0f : 0.0f;
            r = r + 1.0f / 32.0f;
        }
    });
}
void BM_GreaterEqualRamp_Vkit(benchmark::State& s) {
    run(s, [](float* out, float*, const float* a, const float*) {
        vkit::greater_equal_vec_simd(out, a, vkit::slope_argument(-1.0f, 1.0f / 32.0f), kN);
    });
}

// ---- pan with both gains ramping
void BM_Pan2Ramp_Plain(benchmark::State& s) {
    run(s, [](float* l, float* r, const float* a, const float*) {
        float gl = 0.7f, gr = 0.7f;
        for (unsigned i = 0; i < kN; ++i) {
            const float x = a[i];
            l[i] = x * gl;
            r[i] = x * gr;
            // 0.001 is not exact in binary, so rounding builds up over the block; computing each
            // gain as 0.7 + i * 0.001 could change the low bits. The last sample uses about 0.763
            // and 0.637.
            gl = gl + 0.001f;
            gr = gr - 0.001f;
        }
    });
}
void BM_Pan2Ramp_Vkit64(benchmark::State& s) {
    run(s, [](float* l, float* r, const float* a, const float*) {
        vkit::pan2_vec_simd<64>(l, r, a, vkit::slope_argument(0.7f, 0.001f), vkit::slope_argument(0.7f, -0.001f));
    });
}

// ---- peak and sum of squares
void BM_PeakRms_Plain(benchmark::State& s) {
    run(s, [](float* out, float*, const float* a, const float*) {
        float peak = 0.0f, sum = 0.0f;
        for (unsigned i = 0; i < kN; ++i) {
            const float m = std::fabs(a[i]);
            if (peak < m) peak = m;
            sum = sum + a[i] * a[i];
        }
        // Storing both values in the output block keeps the calculation from being removed as
        // unused. The sum stays raw, with no division or square root.
        out[0] = peak;
        out[1] = sum;
    });
}
void BM_PeakRms_Vkit64(benchmark::State& s) {
    run(s, [](float* out, float*, const float* a, const float*) {
        float peak = 0.0f, sum = 0.0f;
        vkit::peak_rms_vec_simd<64>(a, peak, sum);
        out[0] = peak;
        out[1] = sum;
    });
}

}  // namespace

BENCHMARK(BM_Plus_Plain);
BENCHMARK(BM_Plus_Vkit64);
BENCHMARK(BM_Plus_VkitCounted);
BENCHMARK(BM_MulAddRamp_Plain);
BENCHMARK(BM_MulAddRamp_Vkit64);
BENCHMARK(BM_Copy_Plain);
BENCHMARK(BM_Copy_Vkit64);
BENCHMARK(BM_Clip2_Plain);
BENCHMARK(BM_Clip2_Vkit64);
BENCHMARK(BM_GreaterEqualRamp_Plain);
BENCHMARK(BM_GreaterEqualRamp_Vkit);
BENCHMARK(BM_Pan2Ramp_Plain);
BENCHMARK(BM_Pan2Ramp_Vkit64);
BENCHMARK(BM_PeakRms_Plain);
BENCHMARK(BM_PeakRms_Vkit64);

BENCHMARK_MAIN();
