// FFT and IFFT of one frame through the layer (window, copy into the work
// buffer, packing) against FFTW's real transform called directly on the same
// data: the layer's overhead over the bare transform.

#include "synth/common/QX_fftlib.h"

#include <benchmark/benchmark.h>
#include <fftw3.h>

#include <cmath>
#include <cstdlib>
#include <vector>

namespace {

// aligned_alloc wants a size that is a multiple of the alignment, so the request is rounded up:
// 100 bytes become 128, 129 become 256.
void* heapAlloc(void*, size_t n) { return std::aligned_alloc(128, (n + 127) / 128 * 128); }
void heapFree(void*, void* p) { std::free(p); }

std::vector<float> signal(size_t n)
{
    std::vector<float> v(n);
    for (size_t i = 0; i < n; ++i)
        v[i] = float(std::sin(0.01 * double(i)) + 0.25 * std::cos(0.37 * double(i)));
    return v;
}

void BM_LayerForwardInverse(benchmark::State& state)
{
    // The tables are set up before any transform is created, and outside the timed loop.
    InitializeFFTTables();
    const size_t n = size_t(state.range(0));
    QXFFT_Allocator alloc{&heapAlloc, &heapFree, nullptr};
    std::vector<float> in = signal(n), frame(n), out(n);
    // The two transforms are chained through frame: the forward one writes it and the inverse one
    // reads it, so they must run in that order.
    qxfft* fwd = qxfft_create(n, n, kHannWindow, in.data(), frame.data(), kForward, alloc);
    qxfft* inv = qxfft_create(n, n, kHannWindow, frame.data(), out.data(), kBackward, alloc);
    for (auto _ : state) {
        qxfft_dofft(fwd);
        qxfft_doifft(inv);
        benchmark::DoNotOptimize(out.data());
    }
    qxfft_destroy(fwd, alloc);
    qxfft_destroy(inv, alloc);
}

void BM_FFTWForwardInverse(benchmark::State& state)
{
    const int n = int(state.range(0));
    float* buf = fftwf_alloc_real(size_t(n));
    // Both plans work in place on buf. FFTW_ESTIMATE plans without measuring, so the buffer's
    // contents are left alone.
    fftwf_plan fwd = fftwf_plan_r2r_1d(n, buf, buf, FFTW_R2HC, FFTW_ESTIMATE);
    fftwf_plan inv = fftwf_plan_r2r_1d(n, buf, buf, FFTW_HC2R, FFTW_ESTIMATE);
    std::vector<float> in = signal(size_t(n));
    for (auto _ : state) {
        // Refilled every time because the transforms overwrite buf and FFTW does not normalise: a
        // round trip multiplies by n, so at 1024 repeated trips would overflow a float after about
        // 13. The copy is part of the timed work.
        for (int i = 0; i < n; ++i)
            buf[i] = in[size_t(i)];
        fftwf_execute(fwd);
        fftwf_execute(inv);
        benchmark::DoNotOptimize(buf);
    }
    fftwf_destroy_plan(fwd);
    fftwf_destroy_plan(inv);
    fftwf_free(buf);
}

// Both sides run the same sizes, so their rows compare directly.
BENCHMARK(BM_LayerForwardInverse)->Arg(1024)->Arg(2048);
BENCHMARK(BM_FFTWForwardInverse)->Arg(1024)->Arg(2048);

} // namespace

BENCHMARK_MAIN();
