// Second-order low-, high-, band-pass and band-reject filters, with and
// without resonance, and the MidEQ peaking filter. One block engine serves
// all seven; each kind gives its coefficients and its recursion.

#include "synth/units/filter/FilterFamily.h"
#include "synth/units/filter/FilterRecursions.h"

#include "QX_CpuFeatures.h"
#include "QX_RenderForms.h"
#include "synth/units/common/VectorForms.h"

#include <emmintrin.h>
#if QX_HAVE_AVX2_FORMS
#include <immintrin.h>
#endif

namespace filter_ugens {

namespace filter_resonant_file {
namespace {

struct RLPF : public Unit {
    float m_freq;
    float m_reson;
    double m_y1, m_y2, m_a0, m_b1, m_b2;
};
struct RHPF : public Unit {
    float m_freq;
    float m_reson;
    double m_y1, m_y2, m_a0, m_b1, m_b2;
};
struct LPF : public Unit {
    float m_freq;
    double m_y1, m_y2, m_a0, m_b1, m_b2;
};
struct HPF : public Unit {
    float m_freq;
    double m_y1, m_y2, m_a0, m_b1, m_b2;
};
struct BPF : public Unit {
    float m_freq;
    float m_bw;
    double m_y1, m_y2, m_a0, m_b1, m_b2;
};
struct BRF : public Unit {
    float m_freq;
    float m_bw;
    double m_y1, m_y2, m_a0, m_a1, m_b2;
};
struct MidEQ : public Unit {
    float m_freq;
    float m_bw;
    float m_db;
    double m_y1, m_y2, m_a0, m_b1, m_b2;
};

constexpr double kSqrt2 = 1.4142135f;

// Coefficient order in every kind: a0, b1, b2 (BRF: a0, a1, b2).
using Coefs = double[3];

// Every kind's recursion is w0 = g x + b1 w1 + b2 w2, and its output a sum
// of x and the three w (output, below): the form the unrolled run takes.
using Poles = TwoPoles;

// The same output as weights of w0, w1, w2 and x: what the output's own sums
// give but for rounding, which the unrolled groups take instead.
struct Weights {
    double w0, w1, w2, x;
};

// Kinds with two parameters, frequency and a second one.
template <class Record, float Record::*Second>
struct TwoParams {
    static constexpr int kParams = 2;
    static bool same(const Record* u, const float (&p)[2]) { return p[0] == u->m_freq && p[1] == u->*Second; }
    static void keep(Record* u, const float (&p)[2])
    {
        u->m_freq = p[0];
        u->*Second = p[1];
    }
    static void clear(Record* u)
    {
        u->m_freq = uninitializedControl;
        u->*Second = uninitializedControl;
    }
};
template <class Record>
struct FreqParam {
    static constexpr int kParams = 1;
    static bool same(const Record* u, const float (&p)[1]) { return p[0] == u->m_freq; }
    static void keep(Record* u, const float (&p)[1]) { u->m_freq = p[0]; }
    static void clear(Record* u) { u->m_freq = uninitializedControl; }
};

template <class Record>
struct PoleCoefs {
    static constexpr int kCoefs = 3;
    static void load(const Record* u, Coefs& c)
    {
        c[0] = u->m_a0;
        c[1] = u->m_b1;
        c[2] = u->m_b2;
    }
    static void store(Record* u, const Coefs& c)
    {
        u->m_a0 = c[0];
        u->m_b1 = c[1];
        u->m_b2 = c[2];
    }
};

// The resonant pair shares its poles; only a0 differs.
template <bool HighPass>
inline void resonantCoefs(const Unit* u, float inFreq, float inRq, double inFloor, Coefs& c)
{
    double q = inRq;
    if (q < inFloor)
        q = inFloor;
    const double w = inFreq * u->mRate->mRadiansPerSample;
    const double d = std::tan(w * q * 0.5);
    const double k = (1.0 - d) / (1.0 + d);
    const double b1 = (1.0 + k) * std::cos(w);
    c[0] = HighPass ? (1.0 + k + b1) * 0.25 : (1.0 + k - b1) * 0.25;
    c[1] = b1;
    c[2] = -k;
}

struct RLPFKind : TwoParams<RLPF, &RLPF::m_reson>, PoleCoefs<RLPF> {
    using Record = RLPF;
    static void coefs(const RLPF* u, const float (&p)[2], bool inOneSample, Coefs& c)
    {
        resonantCoefs<false>(u, p[0], p[1], inOneSample ? static_cast<double>(0.001f) : 0.001, c);
    }
    static double tick(double x, const Coefs& c, double& y1, double& y2)
    {
        const double y0 = c[0] * x + c[1] * y1 + c[2] * y2;
        const double r = y0 + 2.0 * y1 + y2;
        y2 = y1;
        y1 = y0;
        return r;
    }
    template <class T>
    static TwoPolesOf<T> poles(const T (&c)[3])
    {
        return {c[0], c[1], c[2]};
    }
    static Weights weights(const Coefs&) { return {1.0, 2.0, 1.0, 0.0}; }
    template <class X, class T>
    static T output(const X&, const T (&)[3], const T& y0, const T& y1, const T& y2)
    {
        return y0 + 2.0 * y1 + y2;
    }
};

struct RHPFKind : TwoParams<RHPF, &RHPF::m_reson>, PoleCoefs<RHPF> {
    using Record = RHPF;
    static void coefs(const RHPF* u, const float (&p)[2], bool, Coefs& c)
    {
        resonantCoefs<true>(u, p[0], p[1], static_cast<double>(0.001f), c);
    }
    static double tick(double x, const Coefs& c, double& y1, double& y2)
    {
        const double y0 = c[0] * x + c[1] * y1 + c[2] * y2;
        const double r = y0 - 2.0 * y1 + y2;
        y2 = y1;
        y1 = y0;
        return r;
    }
    template <class T>
    static TwoPolesOf<T> poles(const T (&c)[3])
    {
        return {c[0], c[1], c[2]};
    }
    static Weights weights(const Coefs&) { return {1.0, -2.0, 1.0, 0.0}; }
    template <class X, class T>
    static T output(const X&, const T (&)[3], const T& y0, const T& y1, const T& y2)
    {
        return y0 - 2.0 * y1 + y2;
    }
};

template <bool HighPass>
inline void butterworthCoefs(const Unit* u, float inFreq, Coefs& c)
{
    const double half = inFreq * u->mRate->mRadiansPerSample * 0.5;
    const double k = HighPass ? std::tan(half) : 1.0 / std::tan(half);
    const double k2 = k * k;
    const double a0 = 1.0 / (1.0 + kSqrt2 * k + k2);
    c[0] = a0;
    c[1] = HighPass ? a0 * ((1.0 - k2) * 2.0) : a0 * ((1.0 - k2) * -2.0);
    c[2] = a0 * -(k2 + (1.0 - kSqrt2 * k));
}

struct LPFKind : FreqParam<LPF>, PoleCoefs<LPF> {
    using Record = LPF;
    static void coefs(const LPF* u, const float (&p)[1], bool, Coefs& c) { butterworthCoefs<false>(u, p[0], c); }
    static double tick(double x, const Coefs& c, double& y1, double& y2)
    {
        const double y0 = x + c[1] * y1 + c[2] * y2;
        const double r = c[0] * (y0 + 2.0 * y1 + y2);
        y2 = y1;
        y1 = y0;
        return r;
    }
    template <class T>
    static TwoPolesOf<T> poles(const T (&c)[3])
    {
        return {1.0, c[1], c[2]};
    }
    static Weights weights(const Coefs& c) { return {c[0], 2.0 * c[0], c[0], 0.0}; }
    template <class X, class T>
    static T output(const X&, const T (&c)[3], const T& y0, const T& y1, const T& y2)
    {
        return c[0] * (y0 + 2.0 * y1 + y2);
    }
};

struct HPFKind : FreqParam<HPF>, PoleCoefs<HPF> {
    using Record = HPF;
    static void coefs(const HPF* u, const float (&p)[1], bool, Coefs& c) { butterworthCoefs<true>(u, p[0], c); }
    static double tick(double x, const Coefs& c, double& y1, double& y2)
    {
        const double y0 = x + c[1] * y1 + c[2] * y2;
        const double r = c[0] * (y0 - 2.0 * y1 + y2);
        y2 = y1;
        y1 = y0;
        return r;
    }
    template <class T>
    static TwoPolesOf<T> poles(const T (&c)[3])
    {
        return {1.0, c[1], c[2]};
    }
    static Weights weights(const Coefs& c) { return {c[0], -2.0 * c[0], c[0], 0.0}; }
    template <class X, class T>
    static T output(const X&, const T (&c)[3], const T& y0, const T& y1, const T& y2)
    {
        return c[0] * (y0 - 2.0 * y1 + y2);
    }
};

struct BPFKind : TwoParams<BPF, &BPF::m_bw>, PoleCoefs<BPF> {
    using Record = BPF;
    static void coefs(const BPF* u, const float (&p)[2], bool, Coefs& c)
    {
        const double w = p[0] * u->mRate->mRadiansPerSample;
        const double k = 1.0 / std::tan(w * p[1] * 0.5);
        const double e = 2.0 * std::cos(w);
        const double a0 = 1.0 / (1.0 + k);
        c[0] = a0;
        c[1] = a0 * (k * e);
        c[2] = a0 * (1.0 - k);
    }
    static double tick(double x, const Coefs& c, double& y1, double& y2)
    {
        const double y0 = x + c[1] * y1 + c[2] * y2;
        const double r = c[0] * (y0 - y2);
        y2 = y1;
        y1 = y0;
        return r;
    }
    template <class T>
    static TwoPolesOf<T> poles(const T (&c)[3])
    {
        return {1.0, c[1], c[2]};
    }
    static Weights weights(const Coefs& c) { return {c[0], 0.0, -c[0], 0.0}; }
    template <class X, class T>
    static T output(const X&, const T (&c)[3], const T& y0, const T&, const T& y2)
    {
        return c[0] * (y0 - y2);
    }
};

struct BRFKind : TwoParams<BRF, &BRF::m_bw> {
    using Record = BRF;
    static constexpr int kCoefs = 3;
    static void load(const BRF* u, Coefs& c)
    {
        c[0] = u->m_a0;
        c[1] = u->m_a1;
        c[2] = u->m_b2;
    }
    static void store(BRF* u, const Coefs& c)
    {
        u->m_a0 = c[0];
        u->m_a1 = c[1];
        u->m_b2 = c[2];
    }
    static void coefs(const BRF* u, const float (&p)[2], bool, Coefs& c)
    {
        const double w = p[0] * u->mRate->mRadiansPerSample;
        const double k = std::tan(w * p[1] * 0.5);
        const double e = 2.0 * std::cos(w);
        const double a0 = 1.0 / (1.0 + k);
        c[0] = a0;
        c[1] = -e * a0;
        c[2] = a0 * (1.0 - k);
    }
    static double tick(double x, const Coefs& c, double& y1, double& y2)
    {
        const double v = c[1] * y1;
        const double y0 = x - v - c[2] * y2;
        const double r = c[0] * (y0 + y2) + v;
        y2 = y1;
        y1 = y0;
        return r;
    }
    template <class T>
    static TwoPolesOf<T> poles(const T (&c)[3])
    {
        return {1.0, -c[1], -c[2]};
    }
    static Weights weights(const Coefs& c) { return {c[0], c[1], c[0], 0.0}; }
    template <class X, class T>
    static T output(const X&, const T (&c)[3], const T& y0, const T& y1, const T& y2)
    {
        return c[0] * (y0 + y2) + c[1] * y1;
    }
};

struct MidEQKind : PoleCoefs<MidEQ> {
    using Record = MidEQ;
    static constexpr int kParams = 3;
    static bool same(const MidEQ* u, const float (&p)[3])
    {
        return p[0] == u->m_freq && p[1] == u->m_bw && p[2] == u->m_db;
    }
    static void keep(MidEQ* u, const float (&p)[3])
    {
        u->m_freq = p[0];
        u->m_bw = p[1];
        u->m_db = p[2];
    }
    static void coefs(const MidEQ* u, const float (&p)[3], bool, Coefs& c)
    {
        const double amp = std::pow(10.f, p[2] * 0.05f) - 1.f;
        const double w = p[0] * u->mRate->mRadiansPerSample;
        const double k = 1.0 / std::tan(w * p[1] * 0.5);
        const double e = 2.0 * std::cos(w);
        const double g = 1.0 / (1.0 + k);
        c[0] = g * amp;
        c[1] = g * (k * e);
        c[2] = g * (1.0 - k);
    }
    static double tick(double x, const Coefs& c, double& y1, double& y2)
    {
        const double y0 = x + c[1] * y1 + c[2] * y2;
        const double r = x + c[0] * (y0 - y2);
        y2 = y1;
        y1 = y0;
        return r;
    }
    template <class T>
    static TwoPolesOf<T> poles(const T (&c)[3])
    {
        return {1.0, c[1], c[2]};
    }
    static Weights weights(const Coefs& c) { return {c[0], 0.0, -c[0], 1.0}; }
    template <class X, class T>
    static T output(const X& x, const T (&c)[3], const T& y0, const T&, const T& y2)
    {
        return x + c[0] * (y0 - y2);
    }
};

template <class K>
inline void readParams(const Unit* u, float (&p)[K::kParams])
{
    for (int k = 0; k < K::kParams; ++k)
        p[k] = in0(u, 1 + k);
}

// A block whose coefficients change: filter loops, the coefficients ramped
// per group of three, each group worked out at once from the state before
// it (four groups side by side in the wide form, the same samples), or as
// its twin sample by sample.
template <class K, bool Wide = false>
void resonantRamp(typename K::Record* unit, const float (&p)[K::kParams], Coefs& c, double& y1, double& y2)
{
    const float* x = in(unit, 0);
    float* o = out(unit, 0);
    Coefs next, slope;
    K::coefs(unit, p, false, next);
    const Rate* rate = unit->mRate;
    filterSlopes(rate, c, next, slope);
    if (!groupedRecursions())
        filterLoops(rate, c, slope,
                    [&](int i, const Coefs& k) { o[i] = static_cast<float>(K::tick(x[i], k, y1, y2)); });
#if QX_HAVE_AVX2_FORMS
    else if constexpr (Wide)
        twoPoleThreesRunAvx2<K>(x, o, rate->mFilterLoops, rate->mFilterRemain, LoopRamp<3>{c, slope}, y1, y2);
#endif
    else
        twoPoleThreesRun<K>(x, o, rate->mFilterLoops, rate->mFilterRemain, LoopRamp<3>{c, slope}, y1, y2);
    K::keep(unit, p);
    K::store(unit, next);
}

// At coefficients that hold, each group of four outputs is a sum of the
// state before the group (w1, w2) and the group's four inputs, with weights
// worked out once a block: o[k] = (a[k] w1 + b[k] w2) + t[k], where t[k]
// weighs the inputs up to the k-th. The chain from group to group is the
// group's last two states, s2 and s3, in the same form. The block forms
// below take these sums in the same order, lane by lane, so that they give
// the same samples bit for bit.
struct GroupWeights {
    double t[4]; // t[n]: the weight of an input in the output n steps later
    double u[4]; // the same for the state alone, without the output's sum
    double a[4], b[4];
    double p2, q2, p3, q3;
};

// Straight-line sums over fixed indices, so that the weights stay in
// registers.
inline void groupWeights(const Poles& inPoles, const Weights& inOut, GroupWeights& g)
{
    const double b1 = inPoles.b1, b2 = inPoles.b2;
    // The response to one input (h), and the weights of w1 and w2 in the
    // state at each step from two steps before the group (p, q).
    const double h[4] = {1.0, b1, b1 * b1 + b2, b1 * (b1 * b1 + b2) + b2 * b1};
    double p[6] = {0.0, 1.0}, q[6] = {1.0, 0.0};
    for (int k = 2; k < 6; ++k) {
        p[k] = b1 * p[k - 1] + b2 * p[k - 2];
        q[k] = b1 * q[k - 1] + b2 * q[k - 2];
    }
    for (int k = 0; k < 4; ++k) {
        g.a[k] = (inOut.w0 * p[k + 2] + inOut.w1 * p[k + 1]) + inOut.w2 * p[k];
        g.b[k] = (inOut.w0 * q[k + 2] + inOut.w1 * q[k + 1]) + inOut.w2 * q[k];
        g.u[k] = inPoles.g * h[k];
    }
    g.t[0] = inPoles.g * (inOut.w0 * h[0]) + inOut.x;
    g.t[1] = inPoles.g * (inOut.w0 * h[1] + inOut.w1 * h[0]);
    g.t[2] = inPoles.g * ((inOut.w0 * h[2] + inOut.w1 * h[1]) + inOut.w2 * h[0]);
    g.t[3] = inPoles.g * ((inOut.w0 * h[3] + inOut.w1 * h[2]) + inOut.w2 * h[1]);
    g.p2 = p[4], g.q2 = q[4], g.p3 = p[5], g.q3 = q[5];
}

// Inputs converted a piece at a time before any output of the piece is
// written, so that the output may share the input's buffer.
constexpr int kPiece = 64;

// The steps after the last whole group, one at a time.
template <class K>
inline void resonantTail(const float* inX, float* outO, int inCount, const Coefs& c, double& ioW1, double& ioW2)
{
    const Poles poles = K::poles(c);
    double w1 = ioW1, w2 = ioW2;
    for (int i = 0; i < inCount; ++i) {
        const float x = inX[i];
        const double w0 = poles.g * x + poles.b1 * w1 + poles.b2 * w2;
        outO[i] = static_cast<float>(K::output(x, c, w0, w1, w2));
        w2 = w1;
        w1 = w0;
    }
    ioW1 = w1;
    ioW2 = w2;
}

// The plain twin of the grouped forms below (QX_RenderForms.h): the
// one-sample form's step, one output after another.
template <class K>
inline void resonantOneByOne(const float* inX, float* outO, int inCount, const Coefs& c, double& ioW1, double& ioW2)
{
    for (int i = 0; i < inCount; ++i)
        outO[i] = static_cast<float>(K::tick(inX[i], c, ioW1, ioW2));
}

// The groups in two halves of two outputs (SSE2, which every build has).
// _mm_move_sd keeps the first lane of the sum before, where an input comes
// after that output and has no weight in it.
template <class K>
inline void resonantSteady(const float* inX, float* outO, int inCount, const Coefs& c, double& ioW1, double& ioW2)
{
    if (!QX_FastForm(kQXFast_GroupedRecursions)) {
        resonantOneByOne<K>(inX, outO, inCount, c, ioW1, ioW2);
        return;
    }
    GroupWeights g;
    groupWeights(K::poles(c), K::weights(c), g);
    const double* t = g.t;
    const __m128d t0lo = _mm_setr_pd(t[0], t[1]), t1lo = _mm_setr_pd(0.0, t[0]);
    const __m128d t0hi = _mm_setr_pd(t[2], t[3]), t1hi = _mm_setr_pd(t[1], t[2]), t2hi = _mm_setr_pd(t[0], t[1]),
                  t3hi = _mm_setr_pd(0.0, t[0]);
    const double* u = g.u;
    const __m128d u0 = _mm_setr_pd(u[2], u[3]), u1 = _mm_setr_pd(u[1], u[2]), u2 = _mm_setr_pd(u[0], u[1]),
                  u3 = _mm_setr_pd(0.0, u[0]);
    const __m128d alo = _mm_setr_pd(g.a[0], g.a[1]), ahi = _mm_setr_pd(g.a[2], g.a[3]);
    const __m128d blo = _mm_setr_pd(g.b[0], g.b[1]), bhi = _mm_setr_pd(g.b[2], g.b[3]);
    double w1 = ioW1, w2 = ioW2;
    const int groups = inCount / 4 * 4;
    for (int from = 0; from < groups; from += kPiece) {
        const int to = from + kPiece < groups ? from + kPiece : groups;
        alignas(16) double x[kPiece];
        for (int i = from; i < to; i += 2)
            _mm_store_pd(x + (i - from),
                         _mm_cvtps_pd(_mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(inX + i)))));
        for (int i = from; i < to; i += 4) {
            const double* xs = x + (i - from);
            const __m128d x0 = _mm_load1_pd(xs), x1 = _mm_load1_pd(xs + 1), x2 = _mm_load1_pd(xs + 2),
                          x3 = _mm_load1_pd(xs + 3);
            __m128d lo = _mm_mul_pd(t0lo, x0);
            lo = _mm_move_sd(_mm_add_pd(lo, _mm_mul_pd(t1lo, x1)), lo);
            __m128d hi = _mm_mul_pd(t0hi, x0);
            hi = _mm_add_pd(hi, _mm_mul_pd(t1hi, x1));
            hi = _mm_add_pd(hi, _mm_mul_pd(t2hi, x2));
            hi = _mm_move_sd(_mm_add_pd(hi, _mm_mul_pd(t3hi, x3)), hi);
            const __m128d w1s = _mm_set1_pd(w1), w2s = _mm_set1_pd(w2);
            lo = _mm_add_pd(_mm_add_pd(_mm_mul_pd(alo, w1s), _mm_mul_pd(blo, w2s)), lo);
            hi = _mm_add_pd(_mm_add_pd(_mm_mul_pd(ahi, w1s), _mm_mul_pd(bhi, w2s)), hi);
            _mm_storeu_ps(outO + i, _mm_movelh_ps(_mm_cvtpd_ps(lo), _mm_cvtpd_ps(hi)));
            __m128d us = _mm_add_pd(_mm_add_pd(_mm_mul_pd(u0, x0), _mm_mul_pd(u1, x1)), _mm_mul_pd(u2, x2));
            us = _mm_move_sd(_mm_add_pd(us, _mm_mul_pd(u3, x3)), us);
            const double s2 = (g.p2 * w1 + g.q2 * w2) + _mm_cvtsd_f64(us);
            const double s3 = (g.p3 * w1 + g.q3 * w2) + _mm_cvtsd_f64(_mm_unpackhi_pd(us, us));
            w2 = s2;
            w1 = s3;
        }
    }
    ioW1 = w1;
    ioW2 = w2;
    resonantTail<K>(inX + groups, outO + groups, inCount - groups, c, ioW1, ioW2);
}

#if QX_HAVE_AVX2_FORMS
// The groups four outputs at a time where the processor has AVX2. The chain
// stays scalar: reaching into a vector's lanes for it would cost more than
// its two multiplies and adds.
template <class K>
QX_AVX2_FUNCTION inline void resonantSteadyAvx2(const float* inX, float* outO, int inCount, const Coefs& c,
                                                double& ioW1, double& ioW2)
{
    if (!QX_FastForm(kQXFast_GroupedRecursions)) {
        resonantOneByOne<K>(inX, outO, inCount, c, ioW1, ioW2);
        return;
    }
    GroupWeights g;
    groupWeights(K::poles(c), K::weights(c), g);
    // The weights of each of a group's inputs in its four outputs (none in
    // those before it), and in its states 2 and 3.
    const double* t = g.t;
    const __m256d t0 = _mm256_setr_pd(t[0], t[1], t[2], t[3]), t1 = _mm256_setr_pd(0.0, t[0], t[1], t[2]),
                  t2 = _mm256_setr_pd(0.0, 0.0, t[0], t[1]), t3 = _mm256_setr_pd(0.0, 0.0, 0.0, t[0]);
    const double* u = g.u;
    const __m128d u0 = _mm_setr_pd(u[2], u[3]), u1 = _mm_setr_pd(u[1], u[2]), u2 = _mm_setr_pd(u[0], u[1]),
                  u3 = _mm_setr_pd(0.0, u[0]);
    const __m256d a = _mm256_setr_pd(g.a[0], g.a[1], g.a[2], g.a[3]);
    const __m256d b = _mm256_setr_pd(g.b[0], g.b[1], g.b[2], g.b[3]);
    double w1 = ioW1, w2 = ioW2;
    const int groups = inCount / 4 * 4;
    for (int from = 0; from < groups; from += kPiece) {
        const int to = from + kPiece < groups ? from + kPiece : groups;
        alignas(32) double x[kPiece];
        for (int i = from; i < to; i += 4)
            _mm256_store_pd(x + (i - from), _mm256_cvtps_pd(_mm_loadu_ps(inX + i)));
        for (int i = from; i < to; i += 4) {
            const double* xs = x + (i - from);
            const __m256d x0 = _mm256_broadcast_sd(xs), x1 = _mm256_broadcast_sd(xs + 1),
                          x2 = _mm256_broadcast_sd(xs + 2), x3 = _mm256_broadcast_sd(xs + 3);
            __m256d sum = _mm256_mul_pd(t0, x0);
            sum = _mm256_blend_pd(sum, _mm256_add_pd(sum, _mm256_mul_pd(t1, x1)), 0b1110);
            sum = _mm256_blend_pd(sum, _mm256_add_pd(sum, _mm256_mul_pd(t2, x2)), 0b1100);
            sum = _mm256_blend_pd(sum, _mm256_add_pd(sum, _mm256_mul_pd(t3, x3)), 0b1000);
            const __m256d o = _mm256_add_pd(
                _mm256_add_pd(_mm256_mul_pd(a, _mm256_set1_pd(w1)), _mm256_mul_pd(b, _mm256_set1_pd(w2))), sum);
            _mm_storeu_ps(outO + i, _mm256_cvtpd_ps(o));
            __m128d us = _mm_add_pd(_mm_add_pd(_mm_mul_pd(u0, _mm256_castpd256_pd128(x0)),
                                               _mm_mul_pd(u1, _mm256_castpd256_pd128(x1))),
                                    _mm_mul_pd(u2, _mm256_castpd256_pd128(x2)));
            us = _mm_blend_pd(us, _mm_add_pd(us, _mm_mul_pd(u3, _mm256_castpd256_pd128(x3))), 0b10);
            const double s2 = (g.p2 * w1 + g.q2 * w2) + _mm_cvtsd_f64(us);
            const double s3 = (g.p3 * w1 + g.q3 * w2) + _mm_cvtsd_f64(_mm_unpackhi_pd(us, us));
            w2 = s2;
            w1 = s3;
        }
    }
    ioW1 = w1;
    ioW2 = w2;
    resonantTail<K>(inX + groups, outO + groups, inCount - groups, c, ioW1, ioW2);
}
#endif

// Block form: filter loops, coefficients ramped per group on a change, the
// groups above where they hold.
template <class K>
void resonantNext(typename K::Record* unit, int)
{
    float p[K::kParams];
    readParams<K>(unit, p);
    Coefs c;
    K::load(unit, c);
    double y1 = unit->m_y1, y2 = unit->m_y2;
    if (K::same(unit, p))
        resonantSteady<K>(in(unit, 0), out(unit, 0), unit->mRate->mFilterLoops * 3 + unit->mRate->mFilterRemain, c, y1,
                          y2);
    else
        resonantRamp<K>(unit, p, c, y1, y2);
    unit->m_y1 = zapgremlins(y1);
    unit->m_y2 = zapgremlins(y2);
}

#if QX_HAVE_AVX2_FORMS
template <class K>
QX_AVX2_FUNCTION void resonantNextAvx2(typename K::Record* unit, int)
{
    float p[K::kParams];
    readParams<K>(unit, p);
    Coefs c;
    K::load(unit, c);
    double y1 = unit->m_y1, y2 = unit->m_y2;
    if (K::same(unit, p))
        resonantSteadyAvx2<K>(in(unit, 0), out(unit, 0), unit->mRate->mFilterLoops * 3 + unit->mRate->mFilterRemain, c,
                              y1, y2);
    else
        resonantRamp<K, true>(unit, p, c, y1, y2);
    unit->m_y1 = zapgremlins(y1);
    unit->m_y2 = zapgremlins(y2);
}
#endif

// One-sample form: a change takes effect on this very sample.
template <class K>
void resonantNext1(typename K::Record* unit, int)
{
    float p[K::kParams];
    readParams<K>(unit, p);
    if (!K::same(unit, p)) {
        Coefs next;
        K::coefs(unit, p, true, next);
        K::keep(unit, p);
        K::store(unit, next);
    }
    Coefs c;
    K::load(unit, c);
    double y1 = unit->m_y1, y2 = unit->m_y2;
    out(unit, 0)[0] = static_cast<float>(K::tick(in0(unit, 0), c, y1, y2));
    unit->m_y1 = zapgremlins(y1);
    unit->m_y2 = zapgremlins(y2);
}

void RLPF_next(RLPF* unit, int n) { resonantNext<RLPFKind>(unit, n); }
void RLPF_next_1(RLPF* unit, int n) { resonantNext1<RLPFKind>(unit, n); }
void RHPF_next(RHPF* unit, int n) { resonantNext<RHPFKind>(unit, n); }
void RHPF_next_1(RHPF* unit, int n) { resonantNext1<RHPFKind>(unit, n); }
void LPF_next(LPF* unit, int n) { resonantNext<LPFKind>(unit, n); }
void LPF_next_1(LPF* unit, int n) { resonantNext1<LPFKind>(unit, n); }
void HPF_next(HPF* unit, int n) { resonantNext<HPFKind>(unit, n); }
void HPF_next_1(HPF* unit, int n) { resonantNext1<HPFKind>(unit, n); }
void BPF_next(BPF* unit, int n) { resonantNext<BPFKind>(unit, n); }
void BPF_next_1(BPF* unit, int n) { resonantNext1<BPFKind>(unit, n); }
void BRF_next(BRF* unit, int n) { resonantNext<BRFKind>(unit, n); }
void BRF_next_1(BRF* unit, int n) { resonantNext1<BRFKind>(unit, n); }
void MidEQ_next(MidEQ* unit, int n) { resonantNext<MidEQKind>(unit, n); }

#if QX_HAVE_AVX2_FORMS
template <class K>
QX_AVX2_FUNCTION void resonantCalcAvx2(Unit* unit, int n)
{
    resonantNextAvx2<K>(static_cast<typename K::Record*>(unit), n);
}
#endif

// Each kind's block forms, plainest first.
template <class K, UnitCalcFunc Plain>
std::span<const vector_forms::VectorForm> formsOf()
{
    static const vector_forms::VectorForm kForms[] = {
        {"one output after another", Plain, vector_forms::CpuFlag::none},
#if QX_HAVE_AVX2_FORMS
        {"four outputs at a time (AVX2)", &resonantCalcAvx2<K>, vector_forms::CpuFlag::avx2},
#endif
    };
    return kForms;
}

// The widest block form this processor runs.
template <class K, UnitCalcFunc Plain>
UnitCalcFunc widestOf()
{
    const auto forms = formsOf<K, Plain>();
    return forms[size_t(vector_forms::runnablePrefix(forms)) - 1].calc;
}

// A block of one sample runs the one-sample form, any other the widest block
// form; the first sample is made by the one-sample form.
template <class K, void (*Next)(typename K::Record*, int), void (*Next1)(typename K::Record*, int)>
void resonantCtor(typename K::Record* unit)
{
    if (!checkWiring(unit, 1 + K::kParams))
        return;
    unit->mCalcFunc = unit->mBufLength == 1 ? calcOf<Next1> : widestOf<K, calcOf<Next>>();
    K::clear(unit);
    unit->m_y1 = unit->m_y2 = 0.0;
    Next1(unit, 1);
}

void RLPF_Ctor(RLPF* unit) { resonantCtor<RLPFKind, RLPF_next, RLPF_next_1>(unit); }
void RHPF_Ctor(RHPF* unit) { resonantCtor<RHPFKind, RHPF_next, RHPF_next_1>(unit); }
void LPF_Ctor(LPF* unit) { resonantCtor<LPFKind, LPF_next, LPF_next_1>(unit); }
void HPF_Ctor(HPF* unit) { resonantCtor<HPFKind, HPF_next, HPF_next_1>(unit); }
void BPF_Ctor(BPF* unit) { resonantCtor<BPFKind, BPF_next, BPF_next_1>(unit); }
void BRF_Ctor(BRF* unit) { resonantCtor<BRFKind, BRF_next, BRF_next_1>(unit); }

// MidEQ has no one-sample form: its constructor runs the block form with the
// filter loops suspended, so the first sample passes with zero coefficients.
void MidEQ_Ctor(MidEQ* unit)
{
    if (!checkWiring(unit, 4))
        return;
    unit->mCalcFunc = widestOf<MidEQKind, calcOf<MidEQ_next>>();
    unit->m_a0 = unit->m_b1 = unit->m_b2 = unit->m_y1 = unit->m_y2 = 0.0;
    unit->m_freq = unit->m_bw = unit->m_db = uninitializedControl;
    runOneSampleSuspended(unit, unit->mCalcFunc);
}

const UnitRow kRows[] = {
    kind<LPF, LPF_Ctor>("LPF"),    kind<HPF, HPF_Ctor>("HPF"),    kind<BPF, BPF_Ctor>("BPF"),
    kind<BRF, BRF_Ctor>("BRF"),    kind<RLPF, RLPF_Ctor>("RLPF"), kind<RHPF, RHPF_Ctor>("RHPF"),
    kind<MidEQ, MidEQ_Ctor>("MidEQ"),
};

} // namespace
} // namespace filter_resonant_file

std::span<const UnitRow> resonantKinds() { return filter_resonant_file::kRows; }

std::span<const vector_forms::VectorForm> resonantForms(std::string_view inKind)
{
    using namespace filter_resonant_file;
    std::span<const vector_forms::VectorForm> forms;
    if (inKind == "LPF")
        forms = formsOf<LPFKind, calcOf<LPF_next>>();
    else if (inKind == "HPF")
        forms = formsOf<HPFKind, calcOf<HPF_next>>();
    else if (inKind == "BPF")
        forms = formsOf<BPFKind, calcOf<BPF_next>>();
    else if (inKind == "BRF")
        forms = formsOf<BRFKind, calcOf<BRF_next>>();
    else if (inKind == "RLPF")
        forms = formsOf<RLPFKind, calcOf<RLPF_next>>();
    else if (inKind == "RHPF")
        forms = formsOf<RHPFKind, calcOf<RHPF_next>>();
    else if (inKind == "MidEQ")
        forms = formsOf<MidEQKind, calcOf<MidEQ_next>>();
    return forms.first(size_t(vector_forms::runnablePrefix(forms)));
}

} // namespace filter_ugens
