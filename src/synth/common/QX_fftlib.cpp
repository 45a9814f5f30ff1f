// The FFT layer over FFTW's single-precision real transforms. FFTW's
// half-complex order (r0 r1 .. r(N/2) i(N/2-1) .. i1) is turned into the packed
// frame layout while copying between the plan's work buffer and the caller's
// arrays, so each transform runs in place on the 128-byte aligned work buffer.

#include "synth/common/QX_fftlib.h"

#include <fftw3.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <mutex>

namespace qx_fftlib_file {
namespace {

constexpr int kNumKinds = 2;
constexpr int kNumSlots = static_cast<int>(kQXFFTMaxLog2) + 1;

float* gWindows[kNumKinds][kNumSlots] = {};
fftwf_plan gForward[kNumSlots] = {};
fftwf_plan gBackward[kNumSlots] = {};
float* gPlanningBuffer = nullptr;
bool gInitialised = false;
std::once_flag gOnce;

float* allocAligned(size_t inCount)
{
    return static_cast<float*>(std::aligned_alloc(64, ((inCount * sizeof(float) + 63) / 64) * 64));
}

// The periodic windows: w[0] = 0, peak at n/2. The step is rounded to single
// precision first, each value is taken in double precision from i * step.
//
// The step of n points is the largest size's times a power of two, and i *
// step is exact in double precision, so value i of n points is value
// i * (largest / n) of the largest window, bit for bit: only the largest is
// computed. Its values come from the angle sums of i = 512 a + b, whose
// terms are 2048 sines and cosines instead of half a million; where the sum
// lies too near a rounding boundary of single precision to be sure of the
// float libm's own function would give, that value is taken from libm. Two
// windows of every size, each value from libm, took a million sines and
// cosines at start-up: seconds of a server's boot on a slow or emulated
// machine.

// Both the angle sum and libm are within a few units in the last place of
// the true value; this is ample for both, and small beside a float's step.
constexpr double kSumMargin = 8e-15;

// The float next to a finite f upwards or downwards, by its bits: what
// nextafter gives, without a library call per value (on the 32-bit ABI each
// returns through the x87 stack, which an emulator runs slowly).
float floatNext(float f, bool inUp)
{
    if (f == 0.f)
        return inUp ? std::numeric_limits<float>::denorm_min() : -std::numeric_limits<float>::denorm_min();
    const uint32_t bits = std::bit_cast<uint32_t>(f);
    return std::bit_cast<float>((f > 0.f) == inUp ? bits + 1 : bits - 1);
}

// Whether v and every double within kSumMargin of it round to the same float.
bool floatIsCertain(double v)
{
    const float f = static_cast<float>(v);
    const double below = (static_cast<double>(f) + static_cast<double>(floatNext(f, false))) * 0.5;
    const double above = (static_cast<double>(f) + static_cast<double>(floatNext(f, true))) * 0.5;
    return v - below > kSumMargin && above - v > kSumMargin;
}

constexpr uint32 kSplit = 512;
static_assert(kSplit * kSplit >= kQXFFTMaxSize, "every point of the largest window splits into two table angles");

// Kind's formula of i * step for i < n (n at most kSplit * kSplit).
void fillWindow(int inKind, float inStep, uint32 n, float* w)
{
    const double step = static_cast<double>(inStep);
    double sinA[kSplit], cosA[kSplit], sinB[kSplit], cosB[kSplit];
    for (uint32 k = 0; k < kSplit; ++k) {
        const double a = static_cast<double>(k * kSplit) * step, b = static_cast<double>(k) * step;
        sinA[k] = std::sin(a);
        cosA[k] = std::cos(a);
        sinB[k] = std::sin(b);
        cosB[k] = std::cos(b);
    }
    for (uint32 i = 0; i < n; ++i) {
        const uint32 a = i / kSplit, b = i % kSplit;
        const double x = static_cast<double>(i) * step;
        if (inKind == kSineWindow) {
            const double v = sinA[a] * cosB[b] + cosA[a] * sinB[b];
            w[i] = static_cast<float>(floatIsCertain(v) ? v : std::sin(x));
        } else {
            const double v = 0.5 - 0.5 * (cosA[a] * cosB[b] - sinA[a] * sinB[b]);
            w[i] = static_cast<float>(floatIsCertain(v) ? v : 0.5 - 0.5 * std::cos(x));
        }
    }
}

float* makeWindow(int inKind, uint32 inLog2, const float* inLargest)
{
    const uint32 n = 1u << inLog2;
    float* w = allocAligned(n);
    if (!w)
        return nullptr;
    if (inLargest) {
        const uint32 stride = 1u << (kQXFFTMaxLog2 - inLog2);
        for (uint32 i = 0; i < n; ++i)
            w[i] = inLargest[size_t(i) * stride];
    } else {
        const float span = inKind == kSineWindow ? static_cast<float>(M_PI) : static_cast<float>(2.0 * M_PI);
        fillWindow(inKind, span / static_cast<float>(n), n, w);
    }
    return w;
}

uint32 ceilLog2(size_t n)
{
    uint32 k = 0;
    while ((size_t{1} << k) < n)
        ++k;
    return k;
}

void buildTables()
{
    for (int kind = 0; kind < kNumKinds; ++kind) {
        const float* largest = gWindows[kind][kNumSlots - 1] = makeWindow(kind, kQXFFTMaxLog2, nullptr);
        for (int k = 0; k < kNumSlots - 1; ++k)
            gWindows[kind][k] = makeWindow(kind, static_cast<uint32>(k), largest);
    }
    // Plans are made in place on one buffer of the largest size and later run
    // on each plan's own work buffer, which is at least as aligned.
    gPlanningBuffer = fftwf_alloc_real(kQXFFTMaxSize);
    if (!gPlanningBuffer)
        return;
    for (uint32 k = ceilLog2(kQXFFTMinSize); k <= kQXFFTMaxLog2; ++k) {
        const int n = 1 << k;
        gForward[k] = fftwf_plan_r2r_1d(n, gPlanningBuffer, gPlanningBuffer, FFTW_R2HC, FFTW_ESTIMATE);
        gBackward[k] = fftwf_plan_r2r_1d(n, gPlanningBuffer, gPlanningBuffer, FFTW_HC2R, FFTW_ESTIMATE);
    }
}

void applyWindow(const qxfft* f, float* data)
{
    if (f->wintype != kRectWindow) {
        const float* w = qxfft_window(f->wintype, f->log2nwin);
        if (w) {
            for (uint32 i = 0; i < f->nwin; ++i)
                data[i] *= w[i];
        }
    }
    if (f->scalefac != 1.f) {
        for (uint32 i = 0; i < f->nwin; ++i)
            data[i] *= f->scalefac;
    }
    for (uint32 i = f->nwin; i < f->nfull; ++i)
        data[i] = 0.f;
}

} // namespace
} // namespace qx_fftlib_file

void InitializeFFTTables()
{
    std::call_once(qx_fftlib_file::gOnce, [] {
        qx_fftlib_file::buildTables();
        qx_fftlib_file::gInitialised = true;
    });
}

const float* qxfft_window(int inWinType, uint32 inLog2Size)
{
    if (inWinType < 0 || inWinType >= qx_fftlib_file::kNumKinds || inLog2Size >= static_cast<uint32>(qx_fftlib_file::kNumSlots))
        return nullptr;
    return qx_fftlib_file::gWindows[inWinType][inLog2Size];
}

qxfft* qxfft_create(size_t inFullSize, size_t inWinSize, int inWinType, float* inData, float* outData,
                    int /*inDirection*/, QXFFT_Allocator& inAlloc)
{
    // Only powers of two have plans; a window larger than the frame or empty
    // would index past the caller's arrays.
    if (inFullSize < kQXFFTMinSize || inFullSize > kQXFFTMaxSize || (inFullSize & (inFullSize - 1)) != 0)
        return nullptr;
    if (inWinSize < 1 || inWinSize > inFullSize)
        return nullptr;
    const uint32 log2n = qx_fftlib_file::ceilLog2(inFullSize);
    if (!qx_fftlib_file::gInitialised || !qx_fftlib_file::gForward[log2n] || !qx_fftlib_file::gBackward[log2n])
        return nullptr;
    const int16 wintype = inWinType < 0 ? kRectWindow : (inWinType == 0 ? kSineWindow : kHannWindow);
    const uint32 log2w = qx_fftlib_file::ceilLog2(inWinSize);
    if (wintype != kRectWindow && !qxfft_window(wintype, log2w))
        return nullptr;

    const size_t bytes = sizeof(qxfft) + 128 + inFullSize * sizeof(float);
    void* block = inAlloc.mAlloc(inAlloc.mUser, bytes);
    if (!block)
        return nullptr;
    qxfft* f = static_cast<qxfft*>(block);
    f->nfull = static_cast<uint32>(inFullSize);
    f->nwin = static_cast<uint32>(inWinSize);
    f->log2nfull = log2n;
    f->log2nwin = log2w;
    f->wintype = wintype;
    f->indata = inData;
    f->outdata = outData;
    const uintptr_t end = reinterpret_cast<uintptr_t>(block) + sizeof(qxfft);
    f->trbuf = reinterpret_cast<float*>((end + 127) & ~uintptr_t{127});
    f->scalefac = 1.f;
    for (uint32 i = 0; i < f->nfull; ++i)
        f->trbuf[i] = 0.f;
    return f;
}

void qxfft_dofft(qxfft* f)
{
    float* t = f->trbuf;
    const uint32 n = f->nfull;
    for (uint32 i = 0; i < f->nwin; ++i)
        t[i] = f->indata[i];
    qx_fftlib_file::applyWindow(f, t);
    fftwf_execute_r2r(qx_fftlib_file::gForward[f->log2nfull], t, t);
    float* out = f->outdata;
    const uint32 half = n / 2;
    out[0] = t[0];
    out[1] = t[half];
    for (uint32 k = 1; k < half; ++k) {
        out[2 * k] = t[k];
        out[2 * k + 1] = t[n - k];
    }
}

void qxfft_doifft(qxfft* f)
{
    float* t = f->trbuf;
    const uint32 n = f->nfull;
    const uint32 half = n / 2;
    const float* in = f->indata;
    t[0] = in[0];
    t[half] = in[1];
    for (uint32 k = 1; k < half; ++k) {
        t[k] = in[2 * k];
        t[n - k] = in[2 * k + 1];
    }
    fftwf_execute_r2r(qx_fftlib_file::gBackward[f->log2nfull], t, t);
    const float scale = 1.f / static_cast<float>(n);
    float* out = f->outdata;
    for (uint32 i = 0; i < f->nwin; ++i)
        out[i] = t[i] * scale;
    qx_fftlib_file::applyWindow(f, out);
}

void qxfft_destroy(qxfft* inPlan, QXFFT_Allocator& inAlloc)
{
    if (inPlan)
        inAlloc.mFree(inAlloc.mUser, inPlan);
}
