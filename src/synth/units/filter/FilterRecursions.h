#pragma once

// The one-pole and two-pole recursions of the filter family over a block
// whose coefficients hold, four steps at a time. Stepped one sample at a
// time, each sample waits for the one before it to be rounded (a multiply
// and one or two adds); here each group of four outputs is worked out from
// the state before the group and its four inputs, with the powers of the
// poles taken once a block, so the chain from one group to the next is a
// multiply and an add, and the rest runs side by side. The sums are rounded
// in another order than the sample-by-sample form, a few units in the last
// place of a double apart; every caller keeps the sample-by-sample form
// where its coefficients ramp. With the render's grouped recursions
// switched off (QX_RenderForms.h) each of these runs its recursion one
// sample after another instead, the plain twin the grouped form is held to.

#include "QX_RenderForms.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <type_traits>

namespace filter_ugens {

// y[n] = a x[n] + b y[n-1] from y (y[-1]); sample(i, y[i]) takes each output
// in order, after every input of its group has been read, so the output may
// share the input's buffer. Returns the last y.
template <class T, class Sample>
inline double onePoleRun(const T* inX, int inCount, double inA, double inB, double inY, Sample&& sample)
{
    const double b = inB, b2 = b * b, b3 = b2 * b, b4 = b2 * b2;
    const double a = inA, ab = a * b, ab2 = a * b2, ab3 = a * b3;
    double y = inY;
    int i = 0;
    const int grouped = QX_FastForm(kQXFast_GroupedRecursions) ? inCount : 0;
    for (; i + 4 <= grouped; i += 4) {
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

// Stages exponential stages in a row, each fed the one before, over a block
// whose coefficient holds; y holds each stage's value, first stage first.
// The block goes through in pieces of 64, stage after stage.
template <int Stages>
inline void stagesRun(const float* inX, float* outY, int inCount, double inB, double (&ioY)[Stages])
{
    constexpr int kPiece = 64;
    double between[kPiece];
    const auto keep = [&between](int i, double v) { between[i] = v; };
    for (int from = 0; from < inCount; from += kPiece) {
        const int n = inCount - from < kPiece ? inCount - from : kPiece;
        float* o = outY + from;
        const auto put = [o](int i, double v) { o[i] = static_cast<float>(v); };
        if constexpr (Stages == 1) {
            ioY[0] = stageRun(inX + from, n, inB, ioY[0], put);
        } else {
            ioY[0] = stageRun(inX + from, n, inB, ioY[0], keep);
            for (int s = 1; s + 1 < Stages; ++s)
                ioY[s] = stageRun(between, n, inB, ioY[s], keep);
            ioY[Stages - 1] = stageRun(between, n, inB, ioY[Stages - 1], put);
        }
    }
}

} // namespace filter_ugens
