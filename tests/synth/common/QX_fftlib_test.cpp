// Unity: alone — replaces malloc for the whole program to prove that running a plan never allocates
// The FFT layer against a direct transform at every size, its round trip,
// windows, size limits, and that running a plan never allocates.

#include "synth/common/QX_fftlib.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <vector>

// Counts every heap allocation of the process while armed, so a transform
// that reached the general heap (or planned) would show. Under a sanitizer
// its runtime owns the allocator, and the plain build does the counting.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define CORV_SANITIZED 1
#else
#define CORV_SANITIZED 0
#endif
namespace qx_fftlib_test {
namespace {
bool gArmed = false;
int gHeapCalls = 0;
} // namespace
} // namespace qx_fftlib_test
#if !CORV_SANITIZED
extern "C" void* __libc_malloc(size_t);
extern "C" void* __libc_calloc(size_t, size_t);
extern "C" void* __libc_realloc(void*, size_t);
extern "C" void* malloc(size_t n)
{
    if (qx_fftlib_test::gArmed)
        ++qx_fftlib_test::gHeapCalls;
    return __libc_malloc(n);
}
extern "C" void* calloc(size_t a, size_t b)
{
    if (qx_fftlib_test::gArmed)
        ++qx_fftlib_test::gHeapCalls;
    return __libc_calloc(a, b);
}
extern "C" void* realloc(void* p, size_t n)
{
    if (qx_fftlib_test::gArmed)
        ++qx_fftlib_test::gHeapCalls;
    return __libc_realloc(p, n);
}
#endif

namespace qx_fftlib_test {

namespace {

struct CountingAllocator {
    int allocs = 0;
    int frees = 0;
    QXFFT_Allocator table{&alloc, &release, this};
    static void* alloc(void* user, size_t n)
    {
        ++static_cast<CountingAllocator*>(user)->allocs;
        return std::aligned_alloc(16, (n + 15) / 16 * 16);
    }
    static void release(void* user, void* p)
    {
        ++static_cast<CountingAllocator*>(user)->frees;
        std::free(p);
    }
};

class FFTLayer : public ::testing::Test {
protected:
    static void SetUpTestSuite() { InitializeFFTTables(); }
    CountingAllocator mAlloc;
};

std::vector<float> noise(size_t n, unsigned seed)
{
    std::mt19937 gen(seed);
    std::uniform_real_distribution<float> d(-1.f, 1.f);
    std::vector<float> v(n);
    for (float& x : v)
        x = d(gen);
    return v;
}

// The angles -2 pi m / n of a transform of n points, as cosines and sines in
// double precision: a direct sum takes every term's from here, so that a bin
// costs multiplications only (a sine and a cosine per term made the largest
// sizes minutes long under the 32-bit lane's emulator).
struct Twiddles {
    explicit Twiddles(size_t n) : cos(n), sin(n)
    {
        for (size_t m = 0; m < n; ++m) {
            const double a = -2.0 * M_PI * double(m) / double(n);
            cos[m] = std::cos(a);
            sin[m] = std::sin(a);
        }
    }
    std::vector<double> cos, sin;
};

// X_k by a direct sum in double precision.
void directBin(const std::vector<float>& x, const Twiddles& w, size_t k, double& re, double& im)
{
    const size_t n = x.size();
    re = 0.0;
    im = 0.0;
    for (size_t i = 0; i < n; ++i) {
        const size_t m = (k * i) % n;
        re += double(x[i]) * w.cos[m];
        im += double(x[i]) * w.sin[m];
    }
}

TEST_F(FFTLayer, EverySizeMatchesADirectTransformInThePackedLayout)
{
    for (uint32_t log2n = 3; log2n <= 18; ++log2n) {
        const size_t n = size_t{1} << log2n;
        std::vector<float> in = noise(n, log2n), out(n);
        qxfft* f = qxfft_create(n, n, kRectWindow, in.data(), out.data(), kForward, mAlloc.table);
        ASSERT_NE(f, nullptr) << n;
        EXPECT_EQ(f->log2nfull, log2n);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(f->trbuf) % 128, 0u);
        qxfft_dofft(f);
        // Every bin up to 1024, a spread of bins above.
        std::vector<size_t> bins;
        const size_t step = n <= 1024 ? 1 : n / 64;
        for (size_t k = 0; k <= n / 2; k += step)
            bins.push_back(k);
        bins.push_back(n / 2);
        bins.push_back(n / 2 - 1);
        const double tol = 2e-6 * std::sqrt(double(n)) * log2n;
        const Twiddles w(n);
        for (size_t k : bins) {
            double re, im;
            directBin(in, w, k, re, im);
            if (k == 0) {
                EXPECT_NEAR(out[0], re, tol) << n;
            } else if (k == n / 2) {
                EXPECT_NEAR(out[1], re, tol) << n;
            } else {
                EXPECT_NEAR(out[2 * k], re, tol) << n << " bin " << k;
                EXPECT_NEAR(out[2 * k + 1], im, tol) << n << " bin " << k;
            }
        }
        qxfft_destroy(f, mAlloc.table);
    }
    EXPECT_EQ(mAlloc.allocs, 16);
    EXPECT_EQ(mAlloc.frees, 16);
}

TEST_F(FFTLayer, ForwardThenInverseGivesTheInputBack)
{
    for (size_t n : {8u, 64u, 1024u, 2048u, 65536u, 262144u}) {
        std::vector<float> in = noise(n, unsigned(n)), spectrum(n), back(n, 7.f);
        qxfft* fwd = qxfft_create(n, n, kRectWindow, in.data(), spectrum.data(), kForward, mAlloc.table);
        qxfft* inv = qxfft_create(n, n, kRectWindow, spectrum.data(), back.data(), kBackward, mAlloc.table);
        ASSERT_TRUE(fwd && inv);
        qxfft_dofft(fwd);
        qxfft_doifft(inv);
        float worst = 0.f;
        for (size_t i = 0; i < n; ++i)
            worst = std::max(worst, std::fabs(back[i] - in[i]));
        EXPECT_LT(worst, 1e-5f) << n;
        qxfft_destroy(fwd, mAlloc.table);
        qxfft_destroy(inv, mAlloc.table);
    }
}

TEST_F(FFTLayer, KnownSignalsGiveTheirBins)
{
    const size_t n = 64;
    std::vector<float> in(n, 1.f), out(n);
    qxfft* f = qxfft_create(n, n, kRectWindow, in.data(), out.data(), kForward, mAlloc.table);
    qxfft_dofft(f);
    EXPECT_FLOAT_EQ(out[0], 64.f);
    for (size_t i = 1; i < n; ++i)
        EXPECT_NEAR(out[i], 0.f, 1e-4f) << i;
    // Amplitude 0.5 at bin 5: cosine gives real 0.5 * N/2, sine gives imag -0.5 * N/2.
    for (size_t i = 0; i < n; ++i)
        in[i] = 0.5f * float(std::cos(2.0 * M_PI * 5.0 * double(i) / double(n)));
    qxfft_dofft(f);
    EXPECT_NEAR(out[10], 16.f, 1e-4f);
    EXPECT_NEAR(out[11], 0.f, 1e-4f);
    for (size_t i = 0; i < n; ++i)
        in[i] = 0.5f * float(std::sin(2.0 * M_PI * 5.0 * double(i) / double(n)));
    qxfft_dofft(f);
    EXPECT_NEAR(out[10], 0.f, 1e-4f);
    EXPECT_NEAR(out[11], -16.f, 1e-4f);
    qxfft_destroy(f, mAlloc.table);
}

// Every size's windows, against the formula: step rounded to single
// precision, each value in double precision from i * step.
TEST_F(FFTLayer, EveryWindowOfEverySizeIsItsFormulaBitForBit)
{
    for (uint32_t log2n = 0; log2n <= kQXFFTMaxLog2; ++log2n) {
        const uint32_t n = 1u << log2n;
        const float* sine = qxfft_window(kSineWindow, log2n);
        const float* hann = qxfft_window(kHannWindow, log2n);
        ASSERT_TRUE(sine && hann) << n;
        const float sineStep = float(M_PI) / float(n), hannStep = float(2.0 * M_PI) / float(n);
        // Every point of the largest, which the others are taken from, and of
        // those up to 4096; a spread of the others, ending on the last point.
        const uint32_t step = n <= 4096 || log2n == kQXFFTMaxLog2 ? 1 : 61;
        for (uint32_t i = 0; i < n; i = i + step < n || i == n - 1 ? i + step : n - 1) {
            ASSERT_EQ(sine[i], float(std::sin(double(i) * double(sineStep)))) << n << " point " << i;
            ASSERT_EQ(hann[i], float(0.5 - 0.5 * std::cos(double(i) * double(hannStep)))) << n << " point " << i;
        }
    }
}

TEST_F(FFTLayer, WindowsArePeriodicAndPadTheFrame)
{
    const float* hann32 = qxfft_window(kHannWindow, 5);
    const float* sine8 = qxfft_window(kSineWindow, 3);
    ASSERT_TRUE(hann32 && sine8);
    EXPECT_EQ(hann32[0], 0.f);
    EXPECT_FLOAT_EQ(hann32[16], 1.f);
    EXPECT_FLOAT_EQ(sine8[4], 1.f);
    EXPECT_FLOAT_EQ(sine8[2], float(std::sin(2.0 * double(float(M_PI) / 8.f))));

    // A 24-sample Hann window takes the first 24 values of the 32-point one;
    // the frame is the windowed samples zero-padded to 64.
    std::vector<float> in(24, 1.f), out(64), windowed(64, 0.f), expect(64);
    for (size_t i = 0; i < 24; ++i)
        windowed[i] = hann32[i];
    qxfft* f = qxfft_create(64, 24, kHannWindow, in.data(), out.data(), kForward, mAlloc.table);
    qxfft* g = qxfft_create(64, 64, kRectWindow, windowed.data(), expect.data(), kForward, mAlloc.table);
    ASSERT_TRUE(f && g);
    EXPECT_EQ(f->log2nwin, 5u);
    qxfft_dofft(f);
    qxfft_dofft(g);
    for (size_t i = 0; i < 64; ++i)
        EXPECT_NEAR(out[i], expect[i], 1e-5f) << i;

    // The inverse windows its output and zeroes the rest of the frame.
    std::vector<float> frame = expect, back(64, 9.f);
    qxfft* inv = qxfft_create(64, 24, kHannWindow, frame.data(), back.data(), kBackward, mAlloc.table);
    qxfft_doifft(inv);
    for (size_t i = 0; i < 24; ++i)
        EXPECT_NEAR(back[i], hann32[i] * hann32[i], 1e-5f) << i;
    for (size_t i = 24; i < 64; ++i)
        EXPECT_EQ(back[i], 0.f) << i;

    // A one-sample window multiplies by 0.
    std::vector<float> one{5.f}, o(8);
    qxfft* w1 = qxfft_create(8, 1, kSineWindow, one.data(), o.data(), kForward, mAlloc.table);
    qxfft_dofft(w1);
    for (float v : o)
        EXPECT_EQ(v, 0.f);
    for (qxfft* p : {f, g, inv, w1})
        qxfft_destroy(p, mAlloc.table);
}

TEST_F(FFTLayer, RefusesSizesWithoutAPlanAndTakesNothing)
{
    std::vector<float> buf(262145 * 2);
    struct Case {
        size_t full, win;
    } refused[] = {{7, 7}, {262145, 8}, {524288, 8}, {0, 0}, {1000, 1000}, {64, 0}, {64, 65}};
    for (const Case& c : refused)
        EXPECT_EQ(qxfft_create(c.full, c.win, kHannWindow, buf.data(), buf.data(), kForward, mAlloc.table), nullptr)
            << c.full << " " << c.win;
    EXPECT_EQ(mAlloc.allocs, 0);
    for (size_t n : {8u, 262144u}) {
        qxfft* f = qxfft_create(n, n, kSineWindow, buf.data(), buf.data(), kForward, mAlloc.table);
        EXPECT_NE(f, nullptr) << n;
        qxfft_destroy(f, mAlloc.table);
    }
}

TEST_F(FFTLayer, PlansRunWithoutTouchingTheHeap)
{
#if CORV_SANITIZED
    GTEST_SKIP() << "the sanitizer runtimes own the allocator here; the plain build runs this";
#endif
    std::vector<float> in = noise(2048, 3), spectrum(2048), back(2048);
    gHeapCalls = 0;
    gArmed = true;
    qxfft* fwd = qxfft_create(2048, 1024, kHannWindow, in.data(), spectrum.data(), kForward, mAlloc.table);
    qxfft* inv = qxfft_create(131072, 131072, kSineWindow, back.data(), back.data(), kBackward, mAlloc.table);
    gArmed = false;
    const int creating = gHeapCalls; // the test's allocator takes aligned_alloc, which is not counted
    gArmed = true;
    std::vector<float>* probe = new std::vector<float>(16);
    gArmed = false;
    ASSERT_GT(gHeapCalls, creating) << "the heap counter does not see allocations";
    delete probe;
    std::vector<float> big(131072, 0.25f);
    inv->indata = big.data();
    inv->outdata = big.data();
    gHeapCalls = 0;
    gArmed = true;
    for (int i = 0; i < 10; ++i) {
        qxfft_dofft(fwd);
        qxfft_doifft(inv);
    }
    gArmed = false;
    EXPECT_EQ(creating, 0);
    EXPECT_EQ(gHeapCalls, 0);
    qxfft_destroy(fwd, mAlloc.table);
    qxfft_destroy(inv, mAlloc.table);
}

} // namespace

#undef CORV_SANITIZED

}  // namespace qx_fftlib_test
