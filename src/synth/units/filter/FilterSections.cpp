// First- and second-order sections: direct-coefficient poles and zeros,
// integrator, decays, DC blocker, frequency-and-radius sections, the fixed
// sums and differences and sample delays.

#include "synth/units/filter/FilterFamily.h"
#include "synth/units/filter/FilterRecursions.h"

namespace filter_ugens {

namespace filter_sections_file {
namespace {

// Filter sections with one or two samples of memory, each a state record with a constructor and
// block functions. The constructor checks the wiring, puts a block function in mCalcFunc, seeds
// the history and sees to a first output sample. A block function copies the history into locals,
// runs its samples and writes the history back, so state carries from block to block through the
// record. Where a coefficient can change at control rate, the record also keeps the previous one:
// while it holds, a fixed loop runs, and when it differs, the coefficient moves linearly across
// the block. The table at the end ties records and constructors to names.
struct OnePole : public Unit {
    // Coefficient in force at the end of the last control-rate block; the next block compares its
    // input with this and ramps from it. The audio-rate function neither reads nor updates it.
    double m_b1;
    double m_y1;
};
struct OneZero : public Unit {
    double m_b1;
    // Previous input rather than previous output: this section has no feedback, so its history
    // cannot grow by itself.
    double m_x1;
};
struct Integrator : public Unit {
    double m_b1;
    double m_y1;
};
struct Decay : public Unit {
    // Control value from which m_b1 was computed, kept so that coef60 is called again only when
    // the time changes.
    float m_decayTime;
    double m_y1;
    double m_b1;
};
// Two one-pole sections fed the same input, whose difference is the output. The suffixes cross the
// order of the fields: "a" belongs to m_decayTime and "b" to m_attackTime.
struct Decay2 : public Unit {
    float m_attackTime;
    double m_y1a;
    double m_b1a;
    float m_decayTime;
    double m_y1b;
    double m_b1b;
};
struct LeakDC : public Unit {
    double m_b1;
    // Last input, seeded with the first input by the constructor, so a signal that starts at a
    // constant offset produces no initial jump.
    double m_x1;
    double m_y1;
};
struct TwoPole : public Unit {
    // The controls m_b1 and m_b2 were computed from. They start as uninitializedControl, so that
    // the first call finds a difference and computes the coefficients.
    float m_freq;
    float m_reson;
    // m_y1 is the latest output and m_y2 the one before it; m_b1 and m_b2 already carry their
    // signs, so the recursion adds both products.
    double m_y1, m_y2, m_b1, m_b2;
};
struct TwoZero : public Unit {
    float m_freq;
    float m_reson;
    double m_x1, m_x2, m_b1, m_b2;
};
struct APF : public Unit {
    float m_freq;
    float m_reson;
    double m_y1, m_y2, m_x1, m_x2, m_b1, m_b2;
};
struct LPZ1 : public Unit {
    double m_x1;
};
struct HPZ1 : public Unit {
    double m_x1;
};
struct Slope : public Unit {
    double m_x1;
};
struct LPZ2 : public Unit {
    double m_x1, m_x2;
};
struct HPZ2 : public Unit {
    double m_x1, m_x2;
};
struct BPZ2 : public Unit {
    double m_x1, m_x2;
};
struct BRZ2 : public Unit {
    double m_x1, m_x2;
};
struct Delay1 : public Unit {
    // Kept in single precision, since the sample is only moved and never computed with.
    float m_x1;
};
struct Delay2 : public Unit {
    float m_x1, m_x2;
};

// A direct coefficient that changed moves use-then-step across the block:
// sample i uses old + i * slope. F(x, b1) computes one sample.
template <class F>
inline double directCoefBlock(Unit* unit, double inOld, double inNew, int inNumSamples, F&& f)
{
    const float* x = in(unit, 0);
    float* o = out(unit, 0);
    // The steady case leaves out the stepping, so the coefficient stays bit for bit the same
    // through the block.
    if (inNew == inOld) {
        for (int i = 0; i < inNumSamples; ++i)
            o[i] = static_cast<float>(f(static_cast<double>(x[i]), inOld));
        return inOld;
    }
    // With a slope factor of 1/64 and a move from 0.5 to 0.9, the step is 0.00625: sample 0 still
    // uses 0.5 and sample 63 uses 0.89375. The target itself is first used in the next block,
    // which is why callers store the new value themselves instead of the stepped one.
    const double slope = (inNew - inOld) * unit->mRate->mSlopeFactor;
    double b1 = inOld;
    for (int i = 0; i < inNumSamples; ++i) {
        o[i] = static_cast<float>(f(static_cast<double>(x[i]), b1));
        b1 += slope;
    }
    return b1;
}

// A one-pole y = a(b) x + b y[-1] whose direct coefficient changed, the
// coefficient moving use-then-step as in directCoefBlock, four groups of
// four at a time where the processor has AVX2, else four steps at a time
// (FilterRecursions.h), or as its twin sample by sample. Returns the last y.
template <PoleGain G>
inline double directPoleBlock(Unit* unit, double inOld, double inNew, int inNumSamples, double inY)
{
    // The lambda below updates y1 by reference, so the feedback runs through this local while
    // directCoefBlock only sees a function of input and coefficient.
    double y1 = inY;
    if (!groupedRecursions()) {
        directCoefBlock(unit, inOld, inNew, inNumSamples, [&](double x, double b) {
            y1 = poleGain<G>(b) * x + b * y1;
            return y1;
        });
        return y1;
    }
    const double slope = (inNew - inOld) * unit->mRate->mSlopeFactor;
    return onePoleRampRun(in(unit, 0), out(unit, 0), inNumSamples, OnePoleRamp<G>(inOld, slope), y1);
}

// ---------------------------------------------------------------- OnePole

// A coefficient that holds runs the pole unrolled (FilterRecursions.h).
inline double onePoleFixed(Unit* unit, int inNumSamples, double inA, double inB, double inY)
{
    float* o = out(unit, 0);
    // The callback receives the output in double precision and narrows it for the buffer, while
    // the recursion goes on with the unrounded value. The returned last y is the state for the
    // next block.
    return onePoleRun(in(unit, 0), inNumSamples, inA, inB, inY, [o](int i, double y) { o[i] = static_cast<float>(y); });
}

void OnePole_next_k(OnePole* unit, int inNumSamples)
{
    double y1 = unit->m_y1;
    const double b1 = in0(unit, 1);
    // Exact comparison is enough, because m_b1 was stored from the same input. The gain 1 - |b|
    // gives a steady input a gain of 1 for positive b: with b = 0.75, 0.25 / (1 - 0.75) = 1.
    if (b1 == unit->m_b1) {
        unit->m_y1 = zapgremlins(onePoleFixed(unit, inNumSamples, 1.0 - std::fabs(b1), b1, y1));
        return;
    }
    y1 = directPoleBlock<PoleGain::OneMinusAbsB>(unit, unit->m_b1, b1, inNumSamples, y1);
    // The target is stored, not the end of the ramp, so rounding in the steps cannot add up over
    // blocks and an unchanged input matches exactly next time.
    unit->m_b1 = b1;
    unit->m_y1 = zapgremlins(y1);
}

// A coefficient read sample by sample: four steps at a time with the
// products of each group's own coefficients, or as its twin.
void OnePole_next_a(OnePole* unit, int inNumSamples)
{
    const float* x = in(unit, 0);
    const float* b = in(unit, 1);
    float* o = out(unit, 0);
    double y1 = unit->m_y1;
    if (groupedRecursions()) {
        // The coefficient is fetched by index and its input gain derived from it as 1 - b. The
        // loop in the other branch is the same formula rearranged: x0 + b * (y1 - x0) equals (1 -
        // b) * x0 + b * y1.
        const auto coefAt = [b](int i) { return double(b[i]); };
        const auto aOf = [](double k) { return 1.0 - k; };
        y1 = onePoleVaryingRun(x, inNumSamples, OnePoleEach<decltype(coefAt), decltype(aOf)>{coefAt, aOf}, y1,
                               [o](int i, double y) { o[i] = static_cast<float>(y); });
    } else {
        for (int i = 0; i < inNumSamples; ++i) {
            const double x0 = x[i];
            y1 = x0 + b[i] * (y1 - x0);
            o[i] = static_cast<float>(y1);
        }
    }
    unit->m_y1 = zapgremlins(y1);
}

void OnePole_Ctor(OnePole* unit)
{
    // When the check fails, the constructor leaves before it sets mCalcFunc, the state or the
    // output. The count passed is the number of inputs the section reads.
    if (!checkWiring(unit, 2))
        return;
    unit->mCalcFunc = isAudio(unit, 1) ? calcOf<OnePole_next_a> : calcOf<OnePole_next_k>;
    unit->m_b1 = in0(unit, 1);
    // The first output is one step of the pole from a zero history, and that output becomes the
    // history.
    const double y = (1.0 - unit->m_b1) * in0(unit, 0);
    out(unit, 0)[0] = static_cast<float>(y);
    unit->m_y1 = zapgremlins(y);
}

// ---------------------------------------------------------------- OneZero

void OneZero_next(OneZero* unit, int inNumSamples)
{
    double x1 = unit->m_x1;
    const double b1 = in0(unit, 1);
    // The returned coefficient is ignored because the target is stored below. Within the lambda, y
    // has to be taken before x1 is overwritten, or the section would combine the current sample
    // with itself.
    directCoefBlock(unit, unit->m_b1, b1, inNumSamples, [&](double x, double b) {
        const double y = (1.0 - std::fabs(b)) * x + b * x1;
        x1 = x;
        return y;
    });
    unit->m_b1 = b1;
    unit->m_x1 = x1;
}

void OneZero_Ctor(OneZero* unit)
{
    if (!checkWiring(unit, 2))
        return;
    unit->mCalcFunc = calcOf<OneZero_next>;
    unit->m_b1 = in0(unit, 1);
    const double x0 = in0(unit, 0);
    // The sample before the first is taken to equal it. With b = 0.5 the output is then 0.5 * x0 +
    // 0.5 * x0 = x0, and with b = -0.5 it is 0.
    out(unit, 0)[0] = static_cast<float>((1.0 - std::fabs(unit->m_b1)) * x0 + unit->m_b1 * x0);
    unit->m_x1 = x0;
}

// ---------------------------------------------------------------- Integrator

void Integrator_next(Integrator* unit, int inNumSamples)
{
    double y1 = unit->m_y1;
    const double b1 = in0(unit, 1);
    if (b1 == unit->m_b1) {
        // The input gain is 1, not 1 - |b|, so the section accumulates: with b = 1 the output is
        // the running sum of the input, and with b below 1 the sum leaks.
        unit->m_y1 = zapgremlins(onePoleFixed(unit, inNumSamples, 1.0, b1, y1));
        return;
    }
    y1 = directPoleBlock<PoleGain::One>(unit, unit->m_b1, b1, inNumSamples, y1);
    unit->m_b1 = b1;
    unit->m_y1 = zapgremlins(y1);
}

void Integrator_next_i(Integrator* unit, int inNumSamples)
{
    // A scalar coefficient cannot change after construction, so the value stored by the
    // constructor is used without a comparison.
    unit->m_y1 = zapgremlins(onePoleFixed(unit, inNumSamples, 1.0, unit->m_b1, unit->m_y1));
}

void Integrator_Ctor(Integrator* unit)
{
    if (!checkWiring(unit, 2))
        return;
    unit->mCalcFunc = isScalar(unit, 1) ? calcOf<Integrator_next_i>
                                        : calcOf<Integrator_next>;
    unit->m_b1 = in0(unit, 1);
    // The history stays 0 although the first output is the input, which is what one step from an
    // empty sum gives.
    unit->m_y1 = 0.0;
    out(unit, 0)[0] = in0(unit, 0);
}

// ---------------------------------------------------------------- Decay, Decay2

void Decay_next(Decay* unit, int inNumSamples)
{
    const float time = in0(unit, 1);
    // The old coefficient is saved before m_b1 is overwritten; it is the start of the ramp below.
    const double old = unit->m_b1;
    double b1 = old;
    if (changed(time, unit->m_decayTime)) {
        b1 = coef60(time, unit->mRate);
        unit->m_b1 = b1;
        unit->m_decayTime = time;
    }
    double y1 = unit->m_y1;
    // The test is on the coefficient, not the time: a changed time that leads to the same
    // coefficient needs no ramp and takes the fixed run.
    if (b1 == old) {
        unit->m_y1 = zapgremlins(onePoleFixed(unit, inNumSamples, 1.0, b1, y1));
        return;
    }
    y1 = directPoleBlock<PoleGain::One>(unit, old, b1, inNumSamples, y1);
    unit->m_y1 = zapgremlins(y1);
}

void Decay_Ctor(Decay* unit)
{
    if (!checkWiring(unit, 2))
        return;
    unit->mCalcFunc = calcOf<Decay_next>;
    unit->m_decayTime = in0(unit, 1);
    unit->m_b1 = coef60(unit->m_decayTime, unit->mRate);
    unit->m_y1 = 0.0;
    out(unit, 0)[0] = in0(unit, 0);
}

void Decay2_next(Decay2* unit, int inNumSamples)
{
    const float* x = in(unit, 0);
    float* o = out(unit, 0);
    const float attack = in0(unit, 1);
    const float decay = in0(unit, 2);
    double ba = unit->m_b1a; // decay section
    double bb = unit->m_b1b; // attack section
    double ya = unit->m_y1a;
    double yb = unit->m_y1b;
    // Both times have to hold for the fixed path; if either changes, both poles take the stepping
    // loop, where the unchanged one steps by little or nothing.
    if (attack == unit->m_attackTime && decay == unit->m_decayTime) {
        // Both poles unrolled, a piece at a time: the decay's into a
        // buffer, then the attack's taken from it.
        constexpr int kPiece = 64;
        double decayed[kPiece];
        for (int from = 0; from < inNumSamples; from += kPiece) {
            // The last piece is shortened to what remains: 100 samples run as 64 and then 36.
            const int n = inNumSamples - from < kPiece ? inNumSamples - from : kPiece;
            float* piece = o + from;
            // This run has read the whole piece before the next one writes any output, so the
            // decay pole sees the original input even if input and output share a buffer. ya and
            // yb carry the poles from piece to piece.
            ya = onePoleRun(x + from, n, 1.0, ba, ya, [&decayed](int i, double y) { decayed[i] = y; });
            yb = onePoleRun(x + from, n, 1.0, bb, yb,
                            [&decayed, piece](int i, double y) { piece[i] = static_cast<float>(decayed[i] - y); });
        }
    } else {
        unit->m_attackTime = attack;
        unit->m_decayTime = decay;
        const double sa = (coef60(decay, unit->mRate) - ba) * unit->mRate->mSlopeFactor;
        const double sb = (coef60(attack, unit->mRate) - bb) * unit->mRate->mSlopeFactor;
        for (int i = 0; i < inNumSamples; ++i) {
            const double x0 = x[i];
            // Both poles take the full input, so an impulse cancels at first and then rises as the
            // attack pole dies away faster. With ba = 0.9 and bb = 0.5 an impulse of 1 gives 0,
            // 0.4, 0.56, 0.604, 0.5936 and falls from there.
            ya = x0 + ba * ya;
            yb = x0 + bb * yb;
            o[i] = static_cast<float>(ya - yb);
            ba += sa;
            bb += sb;
        }
        // Here the stepped values are stored, not the coef60 results, so the next block goes on
        // exactly from where this ramp ended.
        unit->m_b1a = ba;
        unit->m_b1b = bb;
    }
    unit->m_y1a = ya;
    unit->m_y1b = yb;
}

void Decay2_Ctor(Decay2* unit)
{
    if (!checkWiring(unit, 3))
        return;
    unit->mCalcFunc = calcOf<Decay2_next>;
    unit->m_attackTime = in0(unit, 1);
    unit->m_decayTime = in0(unit, 2);
    unit->m_b1a = coef60(unit->m_decayTime, unit->mRate);
    unit->m_b1b = coef60(unit->m_attackTime, unit->mRate);
    unit->m_y1a = unit->m_y1b = 0.0;
    // From zero histories both poles would give the input itself, so their difference is 0.
    out(unit, 0)[0] = 0.f;
}

// ---------------------------------------------------------------- LeakDC

template <bool Ramped>
inline void leakBlock(LeakDC* unit, int inNumSamples, double b1, double slope)
{
    const float* x = in(unit, 0);
    float* o = out(unit, 0);
    double x1 = unit->m_x1;
    double y1 = unit->m_y1;
    for (int i = 0; i < inNumSamples; ++i) {
        const double x0 = x[i];
        // The difference x0 - x1 removes a constant offset, and b1 sets how slowly the rest
        // decays: a step from 0 to 1 with b1 = 0.9 gives 1, 0.9, 0.81 and so on towards 0.
        y1 = x0 - x1 + b1 * y1;
        x1 = x0;
        o[i] = static_cast<float>(y1);
        // Decided at compile time, so the form without a ramp carries no stepping. The stepped b1
        // is a local; the caller is the one that stores m_b1.
        if constexpr (Ramped)
            b1 += slope;
    }
    unit->m_x1 = x1;
    unit->m_y1 = zapgremlins(y1);
}

// A coefficient that holds: the pole fed the input's differences, unrolled
// (FilterRecursions.h), in pieces of 64 whose differences are all taken
// before any output of the piece is written.
void leakFixed(LeakDC* unit, int inNumSamples)
{
    constexpr int kPiece = 64;
    const float* x = in(unit, 0);
    float* o = out(unit, 0);
    const double b1 = unit->m_b1;
    double x1 = unit->m_x1;
    double y1 = unit->m_y1;
    double d[kPiece];
    for (int from = 0; from < inNumSamples; from += kPiece) {
        const int n = inNumSamples - from < kPiece ? inNumSamples - from : kPiece;
        for (int i = 0; i < n; ++i) {
            // x1 holds the last input across the piece boundary. Reading x[from - 1] instead would
            // fetch an output if both buffers are the same, as the previous piece is already
            // written by then.
            const double x0 = x[from + i];
            d[i] = x0 - x1;
            x1 = x0;
        }
        float* piece = o + from;
        y1 = onePoleRun(d, n, 1.0, b1, y1, [piece](int i, double y) { piece[i] = static_cast<float>(y); });
    }
    unit->m_x1 = x1;
    unit->m_y1 = zapgremlins(y1);
}

void LeakDC_next_i(LeakDC* unit, int inNumSamples) { leakFixed(unit, inNumSamples); }

void LeakDC_next(LeakDC* unit, int inNumSamples)
{
    const double b1 = in0(unit, 1);
    if (b1 == unit->m_b1) {
        leakFixed(unit, inNumSamples);
        return;
    }
    const double old = unit->m_b1;
    // The new coefficient can be stored before the block runs, because leakBlock takes its start
    // value and slope as arguments and does not read m_b1.
    unit->m_b1 = b1;
    leakBlock<true>(unit, inNumSamples, old, (b1 - old) * unit->mRate->mSlopeFactor);
}

void LeakDC_next_1(LeakDC* unit, int)
{
    // With one sample per block there is nothing to ramp over, so the coefficient is taken as it
    // arrives.
    unit->m_b1 = in0(unit, 1);
    leakBlock<false>(unit, 1, unit->m_b1, 0.0);
}

void LeakDC_Ctor(LeakDC* unit)
{
    if (!checkWiring(unit, 2))
        return;
    const int len = unit->mBufLength;
    // Block length is tested before the rate, so a unit with one-sample blocks reads its
    // coefficient anew at each call, even a scalar one.
    if (len == 1)
        unit->mCalcFunc = calcOf<LeakDC_next_1>;
    else if (!isScalar(unit, 1))
        unit->mCalcFunc = calcOf<LeakDC_next>;
    else
        unit->mCalcFunc = calcOf<LeakDC_next_i>;
    unit->m_b1 = in0(unit, 1);
    unit->m_x1 = in0(unit, 0);
    unit->m_y1 = 0.0;
    out(unit, 0)[0] = 0.f;
}

// ---------------------------------------------------------------- TwoPole, TwoZero, APF

// Coefficients of a frequency and radius; the radius products are taken in
// single precision.
inline void poleCoefs(const Unit* unit, float inFreq, float inReson, double (&outCoef)[2])
{
    // Gives the feedback pair for y0 = x + c0 * y1 + c1 * y2 with poles at the given radius and
    // angle. At frequency 0 and radius 0.5 this is 1.0 and -0.25, a double pole at 0.5.
    const float twoR = 2.f * inReson;
    const float negR2 = -(inReson * inReson);
    outCoef[0] = twoR * std::cos(inFreq * unit->mRate->mRadiansPerSample);
    outCoef[1] = negR2;
}
inline void zeroCoefs(const Unit* unit, float inFreq, float inReson, double (&outCoef)[2])
{
    // The same pair with both signs turned, because these products are added to the input history:
    // frequency 0 and radius 0.5 give -1.0 and 0.25, a double zero at 0.5.
    const float negTwoR = -2.f * inReson;
    const float r2 = inReson * inReson;
    outCoef[0] = negTwoR * std::cos(inFreq * unit->mRate->mRadiansPerSample);
    outCoef[1] = r2;
}

// One block of a frequency-and-radius section; Coefs computes the pair,
// Sample(i, coef) one sample.
template <class Record, class Coefs, class Sample>
inline void radiusBlock(Record* unit, Coefs&& coefs, Sample&& sample)
{
    const float freq = in0(unit, 1);
    const float reson = in0(unit, 2);
    // A local copy of the pair, so the record keeps the old values until the block is done. It
    // holds the coefficients for the previous controls, from which the slopes below start.
    double coef[2] = {unit->m_b1, unit->m_b2};
    if (freq == unit->m_freq && reson == unit->m_reson) {
        filterLoopsFixed(unit->mRate, coef, sample);
        return;
    }
    double next[2];
    coefs(unit, freq, reson, next);
    double slope[2];
    filterSlopes(unit->mRate, coef, next, slope);
    filterLoops(unit->mRate, coef, slope, sample);
    // The computed targets are stored together with the controls they came from. Both must be
    // updated together, since equal controls are taken to mean that m_b1 and m_b2 are valid.
    unit->m_b1 = next[0];
    unit->m_b2 = next[1];
    unit->m_freq = freq;
    unit->m_reson = reson;
}

void TwoPole_next(TwoPole* unit, int)
{
    const float* x = in(unit, 0);
    float* o = out(unit, 0);
    double y1 = unit->m_y1, y2 = unit->m_y2;
    // The same test as in radiusBlock, made here first so that steady coefficients take the
    // unrolled run. The call to radiusBlock further down is therefore reached only when a control
    // differs.
    if (in0(unit, 1) == unit->m_freq && in0(unit, 2) == unit->m_reson) {
        // Coefficients that hold: the recursion unrolled (FilterRecursions.h).
        const int n = unit->mRate->mFilterLoops * 3 + unit->mRate->mFilterRemain;
        twoPoleRun(x, n, 1.0, unit->m_b1, unit->m_b2, y1, y2,
                   [o](int i, float, double w0, double, double) { o[i] = static_cast<float>(w0); });
        unit->m_y1 = zapgremlins(y1);
        unit->m_y2 = zapgremlins(y2);
        return;
    }
    radiusBlock(unit, poleCoefs, [&](int i, const double(&c)[2]) {
        const double y0 = x[i] + c[0] * y1 + c[1] * y2;
        o[i] = static_cast<float>(y0);
        // The older value moves first. In the other order both histories would hold y0 and the
        // second-order term would be lost.
        y2 = y1;
        y1 = y0;
    });
    unit->m_y1 = zapgremlins(y1);
    unit->m_y2 = zapgremlins(y2);
}

void TwoZero_next(TwoZero* unit, int)
{
    const float* x = in(unit, 0);
    float* o = out(unit, 0);
    double x1 = unit->m_x1, x2 = unit->m_x2;
    radiusBlock(unit, zeroCoefs, [&](int i, const double(&c)[2]) {
        // The input is copied before o[i] is written, because it is still needed as history; with
        // a shared buffer x[i] would hold the output by then.
        const double x0 = x[i];
        o[i] = static_cast<float>(x0 + c[0] * x1 + c[1] * x2);
        x2 = x1;
        x1 = x0;
    });
    unit->m_x1 = x1;
    unit->m_x2 = x2;
}

void APF_next(APF* unit, int)
{
    const float* x = in(unit, 0);
    float* o = out(unit, 0);
    double y1 = unit->m_y1, y2 = unit->m_y2, x1 = unit->m_x1, x2 = unit->m_x2;
    radiusBlock(unit, poleCoefs, [&](int i, const double(&c)[2]) {
        const double x0 = x[i];
        const double y0 = x0 + c[0] * (y1 - x1) + c[1] * (y2 - x2);
        o[i] = static_cast<float>(y0);
        y2 = y1;
        y1 = y0;
        x2 = x1;
        x1 = x0;
    });
    // Only the output histories feed back into themselves, so they go through zapgremlins, while
    // the input histories are stored as they are.
    unit->m_y1 = zapgremlins(y1);
    unit->m_y2 = zapgremlins(y2);
    unit->m_x1 = x1;
    unit->m_x2 = x2;
}

template <class Record, void (*Next)(Record*, int)>
inline void radiusCtor(Record* unit)
{
    if (!checkWiring(unit, 3))
        return;
    unit->mCalcFunc = calcOf<Next>;
    // Marks the controls as not yet seen, so the first call computes the pair from its inputs,
    // starting from coefficients of 0. This has to precede the one-sample run below.
    unit->m_freq = uninitializedControl;
    unit->m_reson = uninitializedControl;
    unit->m_b1 = unit->m_b2 = 0.0;
    runOneSampleSuspended(unit, unit->mCalcFunc);
}

void TwoPole_Ctor(TwoPole* unit)
{
    // The history is cleared before radiusCtor, because that call already runs a sample through
    // the section.
    unit->m_y1 = unit->m_y2 = 0.0;
    radiusCtor<TwoPole, TwoPole_next>(unit);
}
void TwoZero_Ctor(TwoZero* unit)
{
    unit->m_x1 = unit->m_x2 = 0.0;
    radiusCtor<TwoZero, TwoZero_next>(unit);
}
void APF_Ctor(APF* unit)
{
    unit->m_y1 = unit->m_y2 = unit->m_x1 = unit->m_x2 = 0.0;
    radiusCtor<APF, APF_next>(unit);
}

// ---------------------------------------------------------------- fixed sections

template <class Record, class F>
inline void firstDifference(Record* unit, int inNumSamples, F&& f)
{
    // Shared loop for sections that combine the current and the previous input. f receives the
    // current one first, and the order matters to the subtracting callers.
    const float* x = in(unit, 0);
    float* o = out(unit, 0);
    double x1 = unit->m_x1;
    for (int i = 0; i < inNumSamples; ++i) {
        const double x0 = x[i];
        o[i] = static_cast<float>(f(x0, x1));
        x1 = x0;
    }
    unit->m_x1 = x1;
}

void LPZ1_next(LPZ1* unit, int n)
{
    // Mean of two neighbours: a constant 1 stays 1, while 1, -1, 1, -1 gives 0. HPZ1 does the
    // reverse with the halved difference.
    firstDifference(unit, n, [](double x0, double x1) { return 0.5 * (x0 + x1); });
}
void HPZ1_next(HPZ1* unit, int n)
{
    firstDifference(unit, n, [](double x0, double x1) { return 0.5 * (x0 - x1); });
}
void Slope_next(Slope* unit, int n)
{
    const double sr = unit->mRate->mSampleRate;
    // Multiplying by the sample rate turns change per sample into change per second: a rise of
    // 0.001 per sample at 48000 samples per second gives 48.
    firstDifference(unit, n, [sr](double x0, double x1) { return sr * (x0 - x1); });
}

template <class Record, void (*Next)(Record*, int)>
inline void firstDifferenceCtor(Record* unit, float inFirstOut)
{
    if (!checkWiring(unit, 1))
        return;
    unit->mCalcFunc = calcOf<Next>;
    // The first input also serves as its own predecessor. Hence the first outputs passed in: 0 for
    // the two differences and the input itself for the mean.
    unit->m_x1 = in0(unit, 0);
    out(unit, 0)[0] = inFirstOut;
}

// The argument is evaluated before firstDifferenceCtor checks the wiring, so the input count is
// tested here to avoid reading an input that is not connected.
void LPZ1_Ctor(LPZ1* unit) { firstDifferenceCtor<LPZ1, LPZ1_next>(unit, unit->mNumInputs ? in0(unit, 0) : 0.f); }
void HPZ1_Ctor(HPZ1* unit) { firstDifferenceCtor<HPZ1, HPZ1_next>(unit, 0.f); }
void Slope_Ctor(Slope* unit) { firstDifferenceCtor<Slope, Slope_next>(unit, 0.f); }

template <class Record, class F>
inline void secondDifference(Record* unit, F&& f)
{
    const float* x = in(unit, 0);
    float* o = out(unit, 0);
    double x1 = unit->m_x1, x2 = unit->m_x2;
    // The shared loop expects a coefficient array. These sections have constants in f instead, so
    // it gets one unused zero, as C++ has no arrays of length 0.
    const double none[1] = {0.0};
    filterLoopsFixed(unit->mRate, none, [&](int i, const double(&)[1]) {
        const double x0 = x[i];
        o[i] = static_cast<float>(f(x0, x1, x2));
        x2 = x1;
        x1 = x0;
    });
    unit->m_x1 = x1;
    unit->m_x2 = x2;
}

void LPZ2_next(LPZ2* unit, int)
{
    // Weights 1, 2, 1 over 4: a constant 1 gives 1, and the samples 1, -1, 1 give 0. HPZ2 turns
    // the middle sign and swaps the two results.
    secondDifference(unit, [](double x0, double x1, double x2) { return 0.25 * (x0 + 2.0 * x1 + x2); });
}
void HPZ2_next(HPZ2* unit, int)
{
    secondDifference(unit, [](double x0, double x1, double x2) { return 0.25 * (x0 - 2.0 * x1 + x2); });
}
void BPZ2_next(BPZ2* unit, int)
{
    // Skips the middle sample: a constant and an alternating signal both give 0, while 1, 0, -1
    // gives magnitude 1, so a quarter of the sample rate passes. BRZ2 adds instead and cancels
    // that one.
    secondDifference(unit, [](double x0, double, double x2) { return 0.5 * (x0 - x2); });
}
void BRZ2_next(BRZ2* unit, int)
{
    secondDifference(unit, [](double x0, double, double x2) { return 0.5 * (x0 + x2); });
}

template <class Record, void (*Next)(Record*, int)>
inline void secondDifferenceCtor(Record* unit)
{
    if (!checkWiring(unit, 1))
        return;
    unit->mCalcFunc = calcOf<Next>;
    // Set before the one-sample run, which then sees a constant signal: the first output is the
    // input for LPZ2 and BRZ2, and 0 for HPZ2 and BPZ2.
    unit->m_x1 = unit->m_x2 = in0(unit, 0);
    runOneSampleSuspended(unit, unit->mCalcFunc);
}

void LPZ2_Ctor(LPZ2* unit) { secondDifferenceCtor<LPZ2, LPZ2_next>(unit); }
void HPZ2_Ctor(HPZ2* unit) { secondDifferenceCtor<HPZ2, HPZ2_next>(unit); }
void BPZ2_Ctor(BPZ2* unit) { secondDifferenceCtor<BPZ2, BPZ2_next>(unit); }
void BRZ2_Ctor(BRZ2* unit) { secondDifferenceCtor<BRZ2, BRZ2_next>(unit); }

// ---------------------------------------------------------------- Delay1, Delay2

void Delay1_next(Delay1* unit, int inNumSamples)
{
    const float* x = in(unit, 0);
    float* o = out(unit, 0);
    float x1 = unit->m_x1;
    for (int i = 0; i < inNumSamples; ++i) {
        const float x0 = x[i];
        o[i] = x1;
        x1 = x0;
    }
    unit->m_x1 = x1;
}

void Delay1_Ctor(Delay1* unit)
{
    if (!checkWiring(unit, 2))
        return;
    unit->mCalcFunc = calcOf<Delay1_next>;
    // The second input is read only here, as the value the delay gives out before the signal
    // arrives.
    unit->m_x1 = in0(unit, 1);
    out(unit, 0)[0] = unit->m_x1;
}

void Delay2_next(Delay2* unit, int)
{
    const float* x = in(unit, 0);
    float* o = out(unit, 0);
    float x1 = unit->m_x1, x2 = unit->m_x2;
    const int n = unit->mRate->mFilterLoops * 3 + unit->mRate->mFilterRemain;
    for (int i = 0; i < n; ++i) {
        const float x0 = x[i];
        // The oldest sample goes out first, then the history shifts. After construction the
        // outputs are input 2, input 1 and then the signal's first sample.
        o[i] = x2;
        x2 = x1;
        x1 = x0;
    }
    unit->m_x1 = x1;
    unit->m_x2 = x2;
}

void Delay2_Ctor(Delay2* unit)
{
    if (!checkWiring(unit, 3))
        return;
    unit->mCalcFunc = calcOf<Delay2_next>;
    unit->m_x1 = in0(unit, 1);
    unit->m_x2 = in0(unit, 2);
    out(unit, 0)[0] = unit->m_x2;
}

// Ties each name to its record type and constructor. A section without a row here is not handed
// out by sectionKinds.
const UnitRow kRows[] = {
    kind<OnePole, OnePole_Ctor>("OnePole"),
    kind<OneZero, OneZero_Ctor>("OneZero"),
    kind<TwoPole, TwoPole_Ctor>("TwoPole"),
    kind<TwoZero, TwoZero_Ctor>("TwoZero"),
    kind<Decay, Decay_Ctor>("Decay"),
    kind<Decay2, Decay2_Ctor>("Decay2"),
    kind<Delay1, Delay1_Ctor>("Delay1"),
    kind<Delay2, Delay2_Ctor>("Delay2"),
    kind<Integrator, Integrator_Ctor>("Integrator"),
    kind<LeakDC, LeakDC_Ctor>("LeakDC"),
    kind<LPZ1, LPZ1_Ctor>("LPZ1"),
    kind<HPZ1, HPZ1_Ctor>("HPZ1"),
    kind<LPZ2, LPZ2_Ctor>("LPZ2"),
    kind<HPZ2, HPZ2_Ctor>("HPZ2"),
    kind<BPZ2, BPZ2_Ctor>("BPZ2"),
    kind<BRZ2, BRZ2_Ctor>("BRZ2"),
    kind<APF, APF_Ctor>("APF"),
    kind<Slope, Slope_Ctor>("Slope"),
};

} // namespace
} // namespace filter_sections_file

// The span refers to a table with static storage, so it stays valid after the call and nobody has
// to free it.
std::span<const UnitRow> sectionKinds() { return filter_sections_file::kRows; }

} // namespace filter_ugens
