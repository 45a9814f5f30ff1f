#pragma once

// The one-pole and two-pole recursions of the filter family, four steps (or
// a group of three) at a time. Stepped one sample at a time, each sample
// waits for the one before it to be rounded (a multiply and one or two
// adds); here each group of outputs is worked out from the state before the
// group and its inputs, with the weights of the state taken once a block
// where the coefficients hold and once a group where they move, so the
// chain from one group to the next is a multiply and an add or two, and the
// rest runs side by side. The sums are rounded in another order than the
// sample-by-sample form, a few units in the last place of a double apart.
// With the render's grouped recursions switched off (QX_RenderForms.h)
// each of these runs its recursion one sample after another instead, the
// plain twin the grouped form is held to; with its wide forms switched off
// the four-groups-at-a-time AVX2 forms give way to their narrow twins,
// which give the same samples.

#include "QX_RenderForms.h"
#include "synth/units/common/VectorForms.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <type_traits>

#if QX_HAVE_AVX2_FORMS
#include <immintrin.h>
#endif

namespace filter_ugens {

// Whether blocks run the grouped recursions below or their sample-by-sample
// twins (the render's switch, QX_RenderForms.h).
inline bool groupedRecursions() { return QX_FastForm(kQXFast_GroupedRecursions); }

#if QX_HAVE_AVX2_FORMS
// Four doubles of a float pointer or a double one.
QX_AVX2_FUNCTION inline __m256d loadFour(const float* p) { return _mm256_cvtps_pd(_mm_loadu_ps(p)); }
QX_AVX2_FUNCTION inline __m256d loadFour(const double* p) { return _mm256_loadu_pd(p); }
QX_AVX2_FUNCTION inline void storeFour(float* p, __m256d v) { _mm_storeu_ps(p, _mm256_cvtpd_ps(v)); }
QX_AVX2_FUNCTION inline void storeFour(double* p, __m256d v) { _mm256_storeu_pd(p, v); }

// Four doubles, one a lane, with double's arithmetic: an expression
// written for any value type gives, lane by lane, the bits it gives on a
// double.
struct Four {
    __m256d v;
    Four() = default;
    QX_AVX2_FUNCTION Four(__m256d in) : v(in) {}
    QX_AVX2_FUNCTION Four(double in) : v(_mm256_set1_pd(in)) {}
};
QX_AVX2_FUNCTION inline Four operator+(Four a, Four b) { return _mm256_add_pd(a.v, b.v); }
QX_AVX2_FUNCTION inline Four operator-(Four a, Four b) { return _mm256_sub_pd(a.v, b.v); }
QX_AVX2_FUNCTION inline Four operator*(Four a, Four b) { return _mm256_mul_pd(a.v, b.v); }
QX_AVX2_FUNCTION inline Four operator-(Four a) { return _mm256_xor_pd(a.v, _mm256_set1_pd(-0.0)); }

// Rows to columns of four vectors of four.
QX_AVX2_FUNCTION inline void transposeFour(__m256d& r0, __m256d& r1, __m256d& r2, __m256d& r3)
{
    const __m256d t0 = _mm256_unpacklo_pd(r0, r1), t1 = _mm256_unpackhi_pd(r0, r1);
    const __m256d t2 = _mm256_unpacklo_pd(r2, r3), t3 = _mm256_unpackhi_pd(r2, r3);
    r0 = _mm256_permute2f128_pd(t0, t2, 0x20);
    r1 = _mm256_permute2f128_pd(t1, t3, 0x20);
    r2 = _mm256_permute2f128_pd(t0, t2, 0x31);
    r3 = _mm256_permute2f128_pd(t1, t3, 0x31);
}

// The chain through four groups side by side: the state before each group
// in its lane, from the state before the first and each group's weight of
// the state before it (p) and its inputs' part (u) at its end; y is left
// after the fourth.
QX_AVX2_FUNCTION inline __m256d chainFour(__m256d inP, __m256d inU, double& ioY)
{
    alignas(32) double p[4], u[4], before[4];
    _mm256_store_pd(p, inP);
    _mm256_store_pd(u, inU);
    double y = ioY;
    for (int j = 0; j < 4; ++j) {
        before[j] = y;
        y = p[j] * y + u[j];
    }
    ioY = y;
    return _mm256_load_pd(before);
}

// onePoleFrom's groups four at a time, group j of each pass in lane j, with
// the same sums lane by lane; returns the samples done (whole passes).
template <class T, class Sample>
QX_AVX2_FUNCTION int onePolePassesAvx2(const T* inX, int inCount, double inA, double inB, double& ioY,
                                       Sample&& sample)
{
    const double b = inB, b2 = b * b, b3 = b2 * b, b4 = b2 * b2;
    const double a = inA, ab = a * b, ab2 = a * b2, ab3 = a * b3;
    const __m256d va = _mm256_set1_pd(a), vab = _mm256_set1_pd(ab), vab2 = _mm256_set1_pd(ab2),
                  vab3 = _mm256_set1_pd(ab3);
    const __m256d vb = _mm256_set1_pd(b), vb2 = _mm256_set1_pd(b2), vb3 = _mm256_set1_pd(b3),
                  vb4 = _mm256_set1_pd(b4);
    int i = 0;
    for (; i + 16 <= inCount; i += 16) {
        __m256d x0 = loadFour(inX + i), x1 = loadFour(inX + i + 4), x2 = loadFour(inX + i + 8),
                x3 = loadFour(inX + i + 12);
        transposeFour(x0, x1, x2, x3);
        const __m256d u0 = _mm256_mul_pd(va, x0);
        const __m256d u1 = _mm256_add_pd(_mm256_mul_pd(vab, x0), _mm256_mul_pd(va, x1));
        const __m256d u2 =
            _mm256_add_pd(_mm256_add_pd(_mm256_mul_pd(vab2, x0), _mm256_mul_pd(vab, x1)), _mm256_mul_pd(va, x2));
        const __m256d u3 = _mm256_add_pd(_mm256_add_pd(_mm256_mul_pd(vab3, x0), _mm256_mul_pd(vab2, x1)),
                                         _mm256_add_pd(_mm256_mul_pd(vab, x2), _mm256_mul_pd(va, x3)));
        const __m256d w = chainFour(vb4, u3, ioY);
        __m256d y0 = _mm256_add_pd(_mm256_mul_pd(vb, w), u0), y1 = _mm256_add_pd(_mm256_mul_pd(vb2, w), u1),
                y2 = _mm256_add_pd(_mm256_mul_pd(vb3, w), u2), y3 = _mm256_add_pd(_mm256_mul_pd(vb4, w), u3);
        transposeFour(y0, y1, y2, y3);
        alignas(32) double y[16];
        _mm256_store_pd(y, y0);
        _mm256_store_pd(y + 4, y1);
        _mm256_store_pd(y + 8, y2);
        _mm256_store_pd(y + 12, y3);
        for (int k = 0; k < 16; ++k)
            sample(i + k, y[k]);
    }
    return i;
}
#endif

// y[n] = a x[n] + b y[n-1] from y (y[-1]), four steps at a time from
// sample inFrom on; sample(i, y[i]) takes each output in order, after every
// input of its group has been read, so the output may share the input's
// buffer. Returns the last y.
template <class T, class Sample>
inline double onePoleFrom(const T* inX, int inFrom, int inCount, double inA, double inB, double inY, Sample&& sample)
{
    const double b = inB, b2 = b * b, b3 = b2 * b, b4 = b2 * b2;
    const double a = inA, ab = a * b, ab2 = a * b2, ab3 = a * b3;
    double y = inY;
    int i = inFrom;
    for (; i + 4 <= inCount; i += 4) {
        const double x0 = inX[i], x1 = inX[i + 1], x2 = inX[i + 2], x3 = inX[i + 3];
        const double u0 = a * x0;
        const double u1 = ab * x0 + a * x1;
        const double u2 = (ab2 * x0 + ab * x1) + a * x2;
        const double u3 = (ab3 * x0 + ab2 * x1) + (ab * x2 + a * x3);
        const double y0 = b * y + u0, y1 = b2 * y + u1, y2 = b3 * y + u2, y3 = b4 * y + u3;
        sample(i, y0);
        sample(i + 1, y1);
        sample(i + 2, y2);
        sample(i + 3, y3);
        y = y3;
    }
    for (; i < inCount; ++i) {
        y = a * inX[i] + b * y;
        sample(i, y);
    }
    return y;
}

// The same over a whole block, four groups side by side where the processor
// has AVX2 (onePolePassesAvx2), the same samples bit for bit.
template <class T, class Sample>
inline double onePoleRun(const T* inX, int inCount, double inA, double inB, double inY, Sample&& sample)
{
    double y = inY;
    if (!groupedRecursions()) {
        for (int i = 0; i < inCount; ++i) {
            y = inA * inX[i] + inB * y;
            sample(i, y);
        }
        return y;
    }
    int i = 0;
#if QX_HAVE_AVX2_FORMS
    if (inCount >= 16 && vector_forms::cpuHas(vector_forms::CpuFlag::avx2))
        i = onePolePassesAvx2(inX, inCount, inA, inB, y, sample);
#endif
    return onePoleFrom(inX, i, inCount, inA, inB, y, sample);
}

// The second-order recursion w[n] = g x[n] + b1 w[n-1] + b2 w[n-2] from w1
// (w[-1]) and w2 (w[-2]), which it leaves at the block's last two values;
// sample(i, x[i], w[i], w[i-1], w[i-2]) takes each step in order, after
// every input of its group has been read.
template <class Sample>
inline void twoPoleRun(const float* inX, int inCount, double inG, double inB1, double inB2, double& ioW1, double& ioW2,
                       Sample&& sample)
{
    const double b1 = inB1, b2 = inB2, g = inG;
    // The step response to one input (h) and the weights of the state
    // before the group in each of its four steps (p for w[-1], q for w[-2]).
    const double h1 = b1, h2 = b1 * h1 + b2, h3 = b1 * h2 + b2 * h1;
    const double p0 = b1, q0 = b2;
    const double p1 = b1 * p0 + b2, q1 = b1 * q0;
    const double p2 = b1 * p1 + b2 * p0, q2 = b1 * q1 + b2 * q0;
    const double p3 = b1 * p2 + b2 * p1, q3 = b1 * q2 + b2 * q1;
    double w1 = ioW1, w2 = ioW2;
    int i = 0;
    const int grouped = QX_FastForm(kQXFast_GroupedRecursions) ? inCount : 0;
    for (; i + 4 <= grouped; i += 4) {
        const float x0 = inX[i], x1 = inX[i + 1], x2 = inX[i + 2], x3 = inX[i + 3];
        const double v0 = g * x0, v1 = g * x1, v2 = g * x2, v3 = g * x3;
        const double u1 = v1 + h1 * v0;
        const double u2 = (v2 + h1 * v1) + h2 * v0;
        const double u3 = (v3 + h1 * v2) + (h2 * v1 + h3 * v0);
        const double s0 = (p0 * w1 + q0 * w2) + v0;
        const double s1 = (p1 * w1 + q1 * w2) + u1;
        const double s2 = (p2 * w1 + q2 * w2) + u2;
        const double s3 = (p3 * w1 + q3 * w2) + u3;
        sample(i, x0, s0, w1, w2);
        sample(i + 1, x1, s1, s0, w1);
        sample(i + 2, x2, s2, s1, s0);
        sample(i + 3, x3, s3, s2, s1);
        w2 = s2;
        w1 = s3;
    }
    for (; i < inCount; ++i) {
        const float x = inX[i];
        const double w0 = g * x + b1 * w1 + b2 * w2;
        sample(i, x, w0, w1, w2);
        w2 = w1;
        w1 = w0;
    }
    ioW1 = w1;
    ioW2 = w2;
}

// The poles of a second-order recursion, w[n] = g x[n] + b1 w[n-1] +
// b2 w[n-2]: of one group, or of four side by side (Four, below).
template <class T>
struct TwoPolesOf {
    T g, b1, b2;
};
using TwoPoles = TwoPolesOf<double>;

// A second-order recursion over groups of three samples whose coefficients
// step from one group to the next (the filter loops' ramps, an audio-rate
// parameter read once a group), then single samples with the coefficients
// of the last step. The Shape gives the recursion's poles and each output
// from Shape::kCoefs coefficients, so that one form serves every kind:
//   static TwoPoles poles(const double (&c)[kCoefs]);
//   static double output(double x, const double (&c)[kCoefs], double w0, double w1, double w2);
// (the wide form below takes them as templates over the value type, T for
// double and Four).
// coefsAt(m, c) sets c to group m's coefficients, called for m = 0, 1, ... in
// order and last for the singles (m = inGroups). Each group's three states
// are worked out from the state before it and its three inputs with that
// group's poles, so that the chain from group to group is the two states at
// its end (a multiply and two adds each) and the rest of every group runs
// beside it; the sums are rounded in another order than one step after
// another. A group's inputs are read before its outputs are written, so the
// output may share the input's buffer; w1 and w2 hold w[-1] and w[-2] and
// are left at the block's last two states. twoPoleThreesFrom starts at
// group inFrom, with coefsAt called from there on.
template <class Shape, class CoefsAt>
inline void twoPoleThreesFrom(const float* inX, float* outY, int inFrom, int inGroups, int inSingles,
                              CoefsAt& coefsAt, double& ioW1, double& ioW2)
{
    double w1 = ioW1, w2 = ioW2;
    double c[Shape::kCoefs];
    for (int m = inFrom; m < inGroups; ++m) {
        const int i = 3 * m;
        const double x0 = inX[i], x1 = inX[i + 1], x2 = inX[i + 2];
        coefsAt(m, c);
        const TwoPoles p = Shape::poles(c);
        const double b1 = p.b1, b2 = p.b2;
        const double v0 = p.g * x0, v1 = p.g * x1, v2 = p.g * x2;
        // The weights of w[-1] (p) and w[-2] (q) in the group's second and
        // third states, and what its inputs add to them (u).
        const double p1 = b1 * b1 + b2, q1 = b1 * b2;
        const double p2 = b1 * p1 + b2 * b1, q2 = b1 * q1 + b2 * b2;
        const double u1 = v1 + b1 * v0;
        const double u2 = (v2 + b1 * v1) + p1 * v0;
        const double s0 = (b1 * w1 + b2 * w2) + v0;
        const double s1 = (p1 * w1 + q1 * w2) + u1;
        const double s2 = (p2 * w1 + q2 * w2) + u2;
        outY[i] = static_cast<float>(Shape::output(x0, c, s0, w1, w2));
        outY[i + 1] = static_cast<float>(Shape::output(x1, c, s1, s0, w1));
        outY[i + 2] = static_cast<float>(Shape::output(x2, c, s2, s1, s0));
        w2 = s1;
        w1 = s2;
    }
    coefsAt(inGroups, c);
    const TwoPoles p = Shape::poles(c);
    for (int i = 3 * inGroups, end = i + inSingles; i < end; ++i) {
        const double x = inX[i];
        const double w0 = p.g * x + p.b1 * w1 + p.b2 * w2;
        outY[i] = static_cast<float>(Shape::output(x, c, w0, w1, w2));
        w2 = w1;
        w1 = w0;
    }
    ioW1 = w1;
    ioW2 = w2;
}

template <class Shape, class CoefsAt>
inline void twoPoleThreesRun(const float* inX, float* outY, int inGroups, int inSingles, CoefsAt coefsAt,
                             double& ioW1, double& ioW2)
{
    twoPoleThreesFrom<Shape>(inX, outY, 0, inGroups, inSingles, coefsAt, ioW1, ioW2);
}

#if QX_HAVE_AVX2_FORMS
// The inputs of four groups of three, sample k of each group in vector k,
// and back.
QX_AVX2_FUNCTION inline void groupsOfThree(const float* inX, Four& x0, Four& x1, Four& x2)
{
    const __m128 a = _mm_loadu_ps(inX), b = _mm_loadu_ps(inX + 4), d = _mm_loadu_ps(inX + 8);
    x0 = _mm256_cvtps_pd(_mm_permute_ps(_mm_blend_ps(_mm_blend_ps(a, b, 0b0100), d, 0b0010), _MM_SHUFFLE(1, 2, 3, 0)));
    x1 = _mm256_cvtps_pd(_mm_permute_ps(_mm_blend_ps(_mm_blend_ps(a, b, 0b1001), d, 0b0100), _MM_SHUFFLE(2, 3, 0, 1)));
    x2 = _mm256_cvtps_pd(_mm_permute_ps(_mm_blend_ps(_mm_blend_ps(a, b, 0b0010), d, 0b1001), _MM_SHUFFLE(3, 0, 1, 2)));
}
QX_AVX2_FUNCTION inline void storeGroupsOfThree(float* outY, Four y0, Four y1, Four y2)
{
    const __m128 t0 = _mm_permute_ps(_mm256_cvtpd_ps(y0.v), _MM_SHUFFLE(1, 2, 3, 0));
    const __m128 t1 = _mm_permute_ps(_mm256_cvtpd_ps(y1.v), _MM_SHUFFLE(2, 3, 0, 1));
    const __m128 t2 = _mm_permute_ps(_mm256_cvtpd_ps(y2.v), _MM_SHUFFLE(3, 0, 1, 2));
    _mm_storeu_ps(outY, _mm_blend_ps(_mm_blend_ps(t0, t1, 0b0010), t2, 0b0100));
    _mm_storeu_ps(outY + 4, _mm_blend_ps(_mm_blend_ps(t0, t1, 0b1001), t2, 0b0010));
    _mm_storeu_ps(outY + 8, _mm_blend_ps(_mm_blend_ps(t0, t1, 0b0100), t2, 0b1001));
}

// twoPoleThreesFrom's groups four at a time where the processor has AVX2,
// group j of each pass in lane j, for a Shape whose poles and output are
// written for any value type (templates over T, which Four instantiates).
// Every lane takes the same sums as the narrow form's group, so the two
// give the same samples bit for bit. Each pass has three parts: its groups'
// weights of the state before them and what their inputs add, in the
// lanes; the chain through its groups, the same two sums a group as the
// narrow form, scalar; then each group's first state and its outputs, in
// the lanes. The chain, which sets the pace, runs through one pass while
// the lanes work out the next pass's weights and the last pass's outputs.
// Returns the groups done (whole passes), coefsAt called for each of them
// in order.
template <class Shape, class CoefsAt>
struct TwoPoleLanes {
    static constexpr int N = Shape::kCoefs;
    // A pass's weights and inputs, and the states its chain leaves: those
    // before each group and after the last.
    struct Pass {
        alignas(32) double c[N][4];
        alignas(32) double x[3][4];
        alignas(32) double p1[4], q1[4], p2[4], q2[4], u1[4], u2[4];
        alignas(32) double e1[8], e2[8];
    };

    QX_AVX2_FUNCTION static void weigh(const float* inX, CoefsAt& coefsAt, int inFirst, Pass& out)
    {
        double c[4][N];
        for (int j = 0; j < 4; ++j)
            coefsAt(inFirst + j, c[j]);
        Four cv[N];
        for (int k = 0; k < N; ++k) {
            cv[k] = _mm256_setr_pd(c[0][k], c[1][k], c[2][k], c[3][k]);
            _mm256_store_pd(out.c[k], cv[k].v);
        }
        Four x0, x1, x2;
        groupsOfThree(inX, x0, x1, x2);
        _mm256_store_pd(out.x[0], x0.v);
        _mm256_store_pd(out.x[1], x1.v);
        _mm256_store_pd(out.x[2], x2.v);
        const TwoPolesOf<Four> p = Shape::poles(cv);
        const Four b1 = p.b1, b2 = p.b2;
        const Four v0 = p.g * x0, v1 = p.g * x1, v2 = p.g * x2;
        const Four p1 = b1 * b1 + b2, q1 = b1 * b2;
        const Four p2 = b1 * p1 + b2 * b1, q2 = b1 * q1 + b2 * b2;
        _mm256_store_pd(out.p1, p1.v);
        _mm256_store_pd(out.q1, q1.v);
        _mm256_store_pd(out.p2, p2.v);
        _mm256_store_pd(out.q2, q2.v);
        _mm256_store_pd(out.u1, (v1 + b1 * v0).v);
        _mm256_store_pd(out.u2, ((v2 + b1 * v1) + p1 * v0).v);
    }

    QX_AVX2_FUNCTION static void chain(Pass& io, double& ioW1, double& ioW2)
    {
        double w1 = ioW1, w2 = ioW2;
        io.e1[0] = w1;
        io.e2[0] = w2;
        for (int j = 0; j < 4; ++j) {
            const double s1 = (io.p1[j] * w1 + io.q1[j] * w2) + io.u1[j];
            const double s2 = (io.p2[j] * w1 + io.q2[j] * w2) + io.u2[j];
            w2 = s1;
            w1 = s2;
            io.e1[j + 1] = w1;
            io.e2[j + 1] = w2;
        }
        ioW1 = w1;
        ioW2 = w2;
    }

    QX_AVX2_FUNCTION static void put(const Pass& in, float* outY)
    {
        Four cv[N];
        for (int k = 0; k < N; ++k)
            cv[k] = _mm256_load_pd(in.c[k]);
        const Four x0 = _mm256_load_pd(in.x[0]), x1 = _mm256_load_pd(in.x[1]), x2 = _mm256_load_pd(in.x[2]);
        const TwoPolesOf<Four> p = Shape::poles(cv);
        const Four before1 = _mm256_load_pd(in.e1), before2 = _mm256_load_pd(in.e2);
        const Four s2 = _mm256_loadu_pd(in.e1 + 1), s1 = _mm256_loadu_pd(in.e2 + 1);
        const Four s0 = (p.b1 * before1 + p.b2 * before2) + p.g * x0;
        storeGroupsOfThree(outY, Shape::output(x0, cv, s0, before1, before2), Shape::output(x1, cv, s1, s0, before1),
                           Shape::output(x2, cv, s2, s1, s0));
    }
};

template <class Shape, class CoefsAt>
__attribute__((flatten)) QX_AVX2_FUNCTION int twoPoleThreesPassesAvx2(const float* inX, float* outY, int inGroups,
                                                                     CoefsAt& ioCoefsAt, double& ioW1, double& ioW2)
{
    using Lanes = TwoPoleLanes<Shape, CoefsAt>;
    const int passes = inGroups / 4;
    if (passes == 0)
        return 0;
    CoefsAt coefsAt = ioCoefsAt;
    double w1 = ioW1, w2 = ioW2;
    // Three passes in turn: the one the chain runs through, the next one's
    // weights and the last one's outputs. A pass's inputs are all read
    // before its outputs are written, so the output may share the input's
    // buffer.
    typename Lanes::Pass ring[3];
    Lanes::weigh(inX, coefsAt, 0, ring[0]);
    for (int k = 0; k < passes; ++k) {
        typename Lanes::Pass& now = ring[k % 3];
        Lanes::chain(now, w1, w2);
        if (k + 1 < passes)
            Lanes::weigh(inX + 12 * (k + 1), coefsAt, 4 * (k + 1), ring[(k + 1) % 3]);
        if (k > 0)
            Lanes::put(ring[(k + 2) % 3], outY + 12 * (k - 1));
    }
    Lanes::put(ring[(passes + 2) % 3], outY + 12 * (passes - 1));
    ioCoefsAt = coefsAt;
    ioW1 = w1;
    ioW2 = w2;
    return 4 * passes;
}

// twoPoleThreesRun, its whole passes four groups side by side
// (twoPoleThreesPassesAvx2) and the rest as the narrow form runs them.
template <class Shape, class CoefsAt>
QX_AVX2_FUNCTION inline void twoPoleThreesRunAvx2(const float* inX, float* outY, int inGroups, int inSingles,
                                                  CoefsAt coefsAt, double& ioW1, double& ioW2)
{
    const int done = twoPoleThreesPassesAvx2<Shape>(inX, outY, inGroups, coefsAt, ioW1, ioW2);
    twoPoleThreesFrom<Shape>(inX, outY, done, inGroups, inSingles, coefsAt, ioW1, ioW2);
}
#endif

// The filter loops' ramp for twoPoleThreesRun: the coefficients at the
// block's start for the first group, each later group's one slope on, as
// the loops step them (so that the two take the same coefficients).
template <int N>
struct LoopRamp {
    double now[N], slope[N];
    LoopRamp(const double (&inFrom)[N], const double (&inSlope)[N])
    {
#pragma GCC unroll 8
        for (int k = 0; k < N; ++k) {
            now[k] = inFrom[k];
            slope[k] = inSlope[k];
        }
    }
    void operator()(int inM, double (&outC)[N])
    {
#pragma GCC unroll 8
        for (int k = 0; k < N; ++k) {
            if (inM > 0)
                now[k] += slope[k];
            outC[k] = now[k];
        }
    }
};

// y[n] = a[n] x[n] + b[n] y[n-1] with coefficients that may change every
// sample, four steps at a time: each group's outputs are the state before it
// times the product of the group's b, plus what its inputs add, so that the
// chain from group to group is a multiply and an add and the products and
// the inputs' part run beside it. coefs.four(i, c) gives samples i to i + 3
// their a and b, coefs.one(i) sample i's; either depends on i alone.
// sample(i, y[i]) takes each output in order, after every input of its group
// has been read. Returns the last y.
struct OnePoleCoef {
    double a, b;
};

template <class T, class Coefs, class Sample>
inline double onePoleVaryingRun(const T* inX, int inCount, const Coefs& coefs, double inY, Sample&& sample)
{
    double y = inY;
    int i = 0;
    for (; i + 4 <= inCount; i += 4) {
        OnePoleCoef c[4];
        coefs.four(i, c);
        const double x0 = inX[i], x1 = inX[i + 1], x2 = inX[i + 2], x3 = inX[i + 3];
        const double u0 = c[0].a * x0;
        const double u1 = c[1].b * u0 + c[1].a * x1;
        const double u2 = c[2].b * u1 + c[2].a * x2;
        const double u3 = c[3].b * u2 + c[3].a * x3;
        const double p1 = c[1].b * c[0].b, p2 = c[2].b * p1, p3 = c[3].b * p2;
        const double y0 = c[0].b * y + u0, y1 = p1 * y + u1, y2 = p2 * y + u2, y3 = p3 * y + u3;
        sample(i, y0);
        sample(i + 1, y1);
        sample(i + 2, y2);
        sample(i + 3, y3);
        y = y3;
    }
    for (; i < inCount; ++i) {
        const OnePoleCoef c = coefs.one(i);
        y = c.a * inX[i] + c.b * y;
        sample(i, y);
    }
    return y;
}

// Coefficients read sample by sample: each b from f(i), its a from aOf(b).
template <class F, class A>
struct OnePoleEach {
    F f;
    A aOf;
    OnePoleCoef one(int i) const
    {
        const double b = f(i);
        return {aOf(b), b};
    }
    void four(int i, OnePoleCoef (&c)[4]) const
    {
        for (int k = 0; k < 4; ++k)
            c[k] = one(i + k);
    }
};

// How a one-pole's input gain a follows its coefficient b.
enum class PoleGain { OneMinusB, One, OneMinusAbsB };

template <PoleGain G>
inline double poleGain(double b)
{
    if constexpr (G == PoleGain::OneMinusB)
        return 1.0 - b;
    else if constexpr (G == PoleGain::One)
        return 1.0;
    else
        return 1.0 - std::fabs(b);
}

// A coefficient ramped across a block: sample i's b is b0 + (from + i)
// slope, the block's first sample's b0 as it is whatever the slope, each
// group's from its first b and the slope's first three multiples; a from
// poleGain. from places a piece of a block within it.
template <PoleGain G>
struct OnePoleRamp {
    double b0, slope, s1, s2, s3;
    int from;
    OnePoleRamp(double inB0, double inSlope, int inFrom = 0)
        : b0(inB0), slope(inSlope), s1(inSlope), s2(2.0 * inSlope), s3(3.0 * inSlope), from(inFrom)
    {
    }
    double at(int i) const { return from + i == 0 ? b0 : b0 + double(from + i) * slope; }
    OnePoleCoef one(int i) const
    {
        const double b = at(i);
        return {poleGain<G>(b), b};
    }
    void four(int i, OnePoleCoef (&c)[4]) const
    {
        const double b = at(i), b1 = b + s1, b2 = b + s2, b3 = b + s3;
        c[0] = {poleGain<G>(b), b};
        c[1] = {poleGain<G>(b1), b1};
        c[2] = {poleGain<G>(b2), b2};
        c[3] = {poleGain<G>(b3), b3};
    }
};

#if QX_HAVE_AVX2_FORMS
template <PoleGain G>
QX_AVX2_FUNCTION inline __m256d poleGainFour(__m256d b)
{
    const __m256d one = _mm256_set1_pd(1.0);
    if constexpr (G == PoleGain::OneMinusB)
        return _mm256_sub_pd(one, b);
    else if constexpr (G == PoleGain::One)
        return one;
    else
        return _mm256_sub_pd(one, _mm256_andnot_pd(_mm256_set1_pd(-0.0), b));
}

// The ramped one-pole four groups of four at a time, group j of each pass
// in lane j: the same sums as onePoleVaryingRun takes with the same ramp,
// lane by lane, so the same samples bit for bit; the chain runs through the
// four groups one after another. Returns the last y and leaves the rest of
// the block, past the last whole pass, to the caller (outDone samples done).
template <PoleGain G, class TIn, class TOut>
QX_AVX2_FUNCTION double onePoleRampPassesAvx2(const TIn* inX, TOut* outY, int inCount,
                                              const OnePoleRamp<G>& inRamp, double inY, int& outDone)
{
    double y = inY;
    int i = 0;
    const __m256d s1 = _mm256_set1_pd(inRamp.s1), s2 = _mm256_set1_pd(inRamp.s2), s3 = _mm256_set1_pd(inRamp.s3);
    const __m256d slope = _mm256_set1_pd(inRamp.slope), b0 = _mm256_set1_pd(inRamp.b0);
    for (; i + 16 <= inCount; i += 16) {
        __m256d x0 = loadFour(inX + i), x1 = loadFour(inX + i + 4), x2 = loadFour(inX + i + 8),
                x3 = loadFour(inX + i + 12);
        transposeFour(x0, x1, x2, x3);
        const int at = inRamp.from + i;
        __m256d b = _mm256_add_pd(b0, _mm256_mul_pd(_mm256_setr_pd(at, at + 4, at + 8, at + 12), slope));
        if (at == 0)
            b = _mm256_blend_pd(b, b0, 0b0001);
        const __m256d c1 = _mm256_add_pd(b, s1), c2 = _mm256_add_pd(b, s2), c3 = _mm256_add_pd(b, s3);
        const __m256d u0 = _mm256_mul_pd(poleGainFour<G>(b), x0);
        const __m256d u1 = _mm256_add_pd(_mm256_mul_pd(c1, u0), _mm256_mul_pd(poleGainFour<G>(c1), x1));
        const __m256d u2 = _mm256_add_pd(_mm256_mul_pd(c2, u1), _mm256_mul_pd(poleGainFour<G>(c2), x2));
        const __m256d u3 = _mm256_add_pd(_mm256_mul_pd(c3, u2), _mm256_mul_pd(poleGainFour<G>(c3), x3));
        const __m256d p1 = _mm256_mul_pd(c1, b), p2 = _mm256_mul_pd(c2, p1), p3 = _mm256_mul_pd(c3, p2);
        const __m256d w = chainFour(p3, u3, y);
        __m256d y0 = _mm256_add_pd(_mm256_mul_pd(b, w), u0), y1 = _mm256_add_pd(_mm256_mul_pd(p1, w), u1),
                y2 = _mm256_add_pd(_mm256_mul_pd(p2, w), u2), y3 = _mm256_add_pd(_mm256_mul_pd(p3, w), u3);
        transposeFour(y0, y1, y2, y3);
        storeFour(outY + i, y0);
        storeFour(outY + i + 4, y1);
        storeFour(outY + i + 8, y2);
        storeFour(outY + i + 12, y3);
    }
    outDone = i;
    return y;
}
#endif

// y[n] = a(b[n]) x[n] + b[n] y[n-1] with b ramped, into outY: four groups
// side by side where the processor has AVX2, else (and for the rest) four
// steps at a time; the same samples either way. Returns the last y.
template <PoleGain G, class TIn, class TOut>
inline double onePoleRampRun(const TIn* inX, TOut* outY, int inCount, const OnePoleRamp<G>& inRamp, double inY)
{
    int done = 0;
    double y = inY;
#if QX_HAVE_AVX2_FORMS
    if (inCount >= 16 && vector_forms::cpuHas(vector_forms::CpuFlag::avx2))
        y = onePoleRampPassesAvx2<G>(inX, outY, inCount, inRamp, y, done);
#endif
    OnePoleRamp<G> rest = inRamp;
    rest.from += done;
    TOut* o = outY + done;
    return onePoleVaryingRun(inX + done, inCount - done, rest, y, [o](int i, double v) { o[i] = static_cast<TOut>(v); });
}

// Whether every sample of a block holds the same bits as its first, so that
// a recursion fed by it may take the input as a constant.
template <class T>
inline bool blockIsConstant(const T* inX, int inCount)
{
    using Bits = std::conditional_t<sizeof(T) == 8, uint64_t, uint32_t>;
    Bits first;
    std::memcpy(&first, inX, sizeof first);
    Bits differ = 0;
    for (int i = 1; i < inCount; ++i) {
        Bits bits;
        std::memcpy(&bits, inX + i, sizeof bits);
        differ |= bits ^ first;
    }
    return differ == 0;
}

// A stage y[n] = x + b (y[n-1] - x) fed a constant x, in closed form: the
// distance to x shrinks by b each sample, so sample k is x + b^(k+1) d with
// d = y[-1] - x, eight samples from each power of the distance, with no
// chain from sample to sample. Once the stage has reached x exactly the
// recursion holds it there, and so does this. sample(i, y[i]) takes each
// output; returns the last y.
template <class Sample>
inline double settleRun(double inX, int inCount, double inB, double inY, Sample&& sample)
{
    const double x = inX;
    double d = inY - x;
    if (d == 0.0) {
        for (int i = 0; i < inCount; ++i)
            sample(i, inY);
        return inY;
    }
    double p[8];
    p[0] = inB;
    for (int k = 1; k < 8; ++k)
        p[k] = p[k - 1] * inB;
    int i = 0;
    for (; i + 8 <= inCount; i += 8) {
        for (int k = 0; k < 8; ++k)
            sample(i + k, x + p[k] * d);
        d *= p[7];
    }
    double y = x + d;
    for (int k = 0; i < inCount; ++i, ++k) {
        y = x + p[k] * d;
        sample(i, y);
    }
    return y;
}

// One exponential stage y[n] = x[n] + b (y[n-1] - x[n]) over a block whose
// coefficient holds: in closed form where the input holds one value (a
// finite coefficient), else unrolled as a x + b y with a = 1 - b.
template <class T, class Sample>
inline double stageRun(const T* inX, int inCount, double inB, double inY, Sample&& sample)
{
    if (!QX_FastForm(kQXFast_GroupedRecursions)) {
        double y = inY;
        for (int i = 0; i < inCount; ++i) {
            const double x = inX[i];
            y = x + inB * (y - x);
            sample(i, y);
        }
        return y;
    }
    if (inCount > 0 && std::isfinite(inB) && blockIsConstant(inX, inCount))
        return settleRun(static_cast<double>(inX[0]), inCount, inB, inY, sample);
    return onePoleRun(inX, inCount, 1.0 - inB, inB, inY, sample);
}

// Stages exponential stages in a row, each fed the one before, in pieces of
// 64, stage after stage; y holds each stage's value, first stage first.
// stage(x, n, from, y, sample) runs one stage over the n inputs of the piece
// that starts at sample from and returns its last value.
template <int Stages, class Stage>
inline void stagesInPieces(const float* inX, float* outY, int inCount, double (&ioY)[Stages], Stage&& stage)
{
    constexpr int kPiece = 64;
    double between[kPiece];
    const auto keep = [&between](int i, double v) { between[i] = v; };
    for (int from = 0; from < inCount; from += kPiece) {
        const int n = inCount - from < kPiece ? inCount - from : kPiece;
        float* o = outY + from;
        const auto put = [o](int i, double v) { o[i] = static_cast<float>(v); };
        if constexpr (Stages == 1) {
            ioY[0] = stage(inX + from, n, from, ioY[0], put);
        } else {
            ioY[0] = stage(inX + from, n, from, ioY[0], keep);
            for (int s = 1; s + 1 < Stages; ++s)
                ioY[s] = stage(between, n, from, ioY[s], keep);
            ioY[Stages - 1] = stage(between, n, from, ioY[Stages - 1], put);
        }
    }
}

// The stages over a block whose coefficient holds.
template <int Stages>
inline void stagesRun(const float* inX, float* outY, int inCount, double inB, double (&ioY)[Stages])
{
    stagesInPieces(inX, outY, inCount, ioY, [inB](const auto* x, int n, int, double y, const auto& sample) {
        return stageRun(x, n, inB, y, sample);
    });
}

// A stage y[n] = x + b[n] (y[n-1] - x) fed a constant x while its
// coefficient ramps: the distance to x is the distance before the block
// times the product of the coefficients so far, each group of four's
// products from its own coefficients, so that the chain from group to group
// is one multiply and no add. A stage that has reached x stays there, as
// the recursion keeps it, whatever its coefficients do (a lag whose input
// has settled while its time moves). Returns the last y.
template <class TOut>
inline double settleRampRun(double inX, TOut* outY, int inCount, const OnePoleRamp<PoleGain::OneMinusB>& inRamp,
                            double inY)
{
    const double x = inX;
    double d = inY - x, y = inY;
    if (d == 0.0) {
        const TOut v = static_cast<TOut>(x);
        for (int i = 0; i < inCount; ++i)
            outY[i] = v;
        return x;
    }
    int i = 0;
    for (; i + 4 <= inCount; i += 4) {
        OnePoleCoef c[4];
        inRamp.four(i, c);
        const double q0 = c[0].b, q1 = q0 * c[1].b, q2 = q1 * c[2].b, q3 = q2 * c[3].b;
        outY[i] = static_cast<TOut>(x + q0 * d);
        outY[i + 1] = static_cast<TOut>(x + q1 * d);
        outY[i + 2] = static_cast<TOut>(x + q2 * d);
        y = x + q3 * d;
        outY[i + 3] = static_cast<TOut>(y);
        d *= q3;
    }
    for (; i < inCount; ++i) {
        d *= inRamp.at(i);
        y = x + d;
        outY[i] = static_cast<TOut>(y);
    }
    return y;
}

// One stage over a block whose coefficient ramps: in closed form where its
// input holds one value (finite coefficients), else grouped.
template <class TIn, class TOut>
inline double rampedStageRun(const TIn* inX, TOut* outY, int inCount, const OnePoleRamp<PoleGain::OneMinusB>& inRamp,
                             double inY)
{
    if (inCount > 0 && std::isfinite(inRamp.b0) && std::isfinite(inRamp.slope) && blockIsConstant(inX, inCount))
        return settleRampRun(static_cast<double>(inX[0]), outY, inCount, inRamp, inY);
    return onePoleRampRun(inX, outY, inCount, inRamp, inY);
}

// The stages over a block whose shared coefficient ramps step-then-use from
// inB (sample i uses inB + (i + 1) inSlope), each four groups of four at a
// time where the processor has AVX2, else four steps at a time, or in closed
// form over an input that holds, in pieces of 64, stage after stage. Kept
// out of its callers, so that the held blocks' path in them stays as short.
template <int Stages>
[[gnu::noinline]] void rampedStagesRun(const float* inX, float* outY, int inCount, double inB, double inSlope,
                            double (&ioY)[Stages])
{
    constexpr int kPiece = 64;
    double between[kPiece];
    for (int from = 0; from < inCount; from += kPiece) {
        const int n = inCount - from < kPiece ? inCount - from : kPiece;
        const OnePoleRamp<PoleGain::OneMinusB> ramp(inB + inSlope, inSlope, from);
        if constexpr (Stages == 1) {
            ioY[0] = rampedStageRun(inX + from, outY + from, n, ramp, ioY[0]);
        } else {
            ioY[0] = rampedStageRun(inX + from, between, n, ramp, ioY[0]);
            for (int s = 1; s + 1 < Stages; ++s)
                ioY[s] = rampedStageRun(between, between, n, ramp, ioY[s]);
            ioY[Stages - 1] = rampedStageRun(between, outY + from, n, ramp, ioY[Stages - 1]);
        }
    }
}

} // namespace filter_ugens
