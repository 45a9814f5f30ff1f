// Sample-by-sample distortion: a crossover dead zone, two sample-rate
// reducers (one with bit reduction, one with cubic smoothing of the held
// values), a sine waveshaper and random multiplication of half-waves.

#include "synth/units/effect/EffectFamily.h"
#include "synth/server/QX_UnitDef.h"
#include "synth/server/QX_Library.h"

#include <cmath>


namespace effect_distortion_file {
using namespace effect_ugens;
namespace {

// Set by Distortion_Load before the units are registered, since the constructors pass it to
// checkWiring.
InterfaceTable* ft = nullptr;

// Holds the amplitude and smoothing reached at the end of the last block, plus mRfade = 1 / |amp *
// smooth|, which is kept so that a block with steady controls needs no division.
struct CrossoverDistortion : public Unit {
    float mAmp, mSmooth, mRfade;
};

// mBuffer is an 8-slot ring from the real-time pool, owned by the unit. mBufferPos names the
// newest sample in it, and mAccum is the fraction of the way to the next one.
struct SmoothDecimator : public Unit {
    float mAccum;
    float* mBuffer;
    int32 mBufferPos;
};

// mCount is the phase towards the next sampling moment, and mLastOut is the value repeated until
// then.
struct Decimator : public Unit {
    float mCount, mLastOut;
};

struct SineShaper : public Unit {};

struct Disintegrator : public Unit {
    float mLastInput;
    bool mActive;
};

// Branch-free clamp of x to [a, b].
inline float f_clamp(float x, float a, float b)
{
    // The two absolute values cancel outside the range. For [0, 1], x = 2 gives 0.5 * (2 + 1 - 1)
    // = 1, x = -1 gives 0.5 * (1 + 1 - 2) = 0, and x = 0.25 gives 0.5 * (0.25 + 1 - 0.75) = 0.25.
    return 0.5f * (((std::fabs(x - a) + a) + b) - std::fabs(x - b));
}

// Four-point cubic between in (fr = 0) and inp1 (fr = 1), in a fixed order of
// operations so that every build rounds alike.
inline float cube_interp(float fr, float inm1, float in, float inp1, float inp2)
{
    // For the points 0, 0, 1, 1 and fr = 0.5, t8 is 3, t12 is -2, t14 is 2 and t16 is 2, so the
    // result is 0 + 0.25 * 2 = 0.5, halfway as symmetry demands.
    const float t1 = 0.5f * fr;
    const float t2 = inp1 - inm1;
    const float t3 = 4.f * inp1;
    const float t4 = inm1 + inm1;
    const float t5 = t3 + t4;
    const float t6 = 5.f * in;
    const float t7 = t5 - t6;
    const float t8 = t7 - inp2;
    const float t9 = in - inp1;
    const float t10 = 3.f * t9;
    const float t11 = t10 - inm1;
    const float t12 = t11 + inp2;
    const float t13 = t12 * fr;
    const float t14 = t8 + t13;
    const float t15 = t14 * fr;
    const float t16 = t2 + t15;
    const float t17 = t1 * t16;
    return in + t17;
}

// ---------------------------------------------------------------- CrossoverDistortion

inline float crossover(float x, float amp, float smooth, float rfade)
{
    // Works on the magnitude and restores the sign at the end. Above amp the signal is just moved
    // down by amp; below it the negative remainder is bent by a parabola. With amp 0.5, smooth 0.5
    // and rfade 4, x = 0.9 gives 0.4, while x = 0.4 gives -0.1 * (1 - 0.4) * 0.5 = -0.03.
    float d = std::fabs(x) - amp;
    if (d < 0.f)
        d = d * ((1.f + rfade * d) * smooth);
    return x < 0.f ? -d : d;
}

void CrossoverDistortion_next(Unit* unit, int inNumSamples)
{
    CrossoverDistortion* u = static_cast<CrossoverDistortion*>(unit);
    const float* x = in(u, 0);
    const int step = stride(u, 0);
    float* o = out(u, 0);
    const float nextAmp = in0(u, 1), nextSmooth = in0(u, 2);
    float amp = u->mAmp, smooth = u->mSmooth, rfade = u->mRfade;
    // Steady controls take a loop without ramps. The constructor relies on this branch too, as it
    // has just stored the same control values it reads here.
    if (nextAmp == u->mAmp && nextSmooth == u->mSmooth) {
        for (int i = 0; i < inNumSamples; ++i)
            o[i] = crossover(x[i * step], amp, smooth, rfade);
        return;
    }
    const float target = 1.f / std::fabs(nextAmp * nextSmooth);
    const float f = float(u->mRate->mSlopeFactor);
    const float ampSlope = (nextAmp - amp) * f;
    const float smoothSlope = (nextSmooth - smooth) * f;
    const float rfadeSlope = (target - rfade) * f;
    // The record takes the exact targets while the locals ramp from the old values, so rounding in
    // the ramp does not carry over into the next block.
    u->mAmp = nextAmp;
    u->mSmooth = nextSmooth;
    u->mRfade = target;
    int i = 0;
    for (; i < inNumSamples; ++i) {
        // Once both ramps have landed exactly on their targets, the rest of the block runs in the
        // loop below with the coefficients frozen.
        if (amp == nextAmp && smooth == nextSmooth)
            break;
        o[i] = crossover(x[i * step], amp, smooth, rfade);
        rfade += rfadeSlope;
        amp += ampSlope;
        smooth += smoothSlope;
    }
    for (; i < inNumSamples; ++i)
        o[i] = crossover(x[i * step], amp, smooth, rfade);
}

void CrossoverDistortion_Ctor(Unit* unit)
{
    CrossoverDistortion* u = static_cast<CrossoverDistortion*>(unit);
    if (!checkWiring(ft, u, 3))
        return;
    u->mCalcFunc = &CrossoverDistortion_next;
    u->mAmp = in0(u, 1);
    u->mSmooth = in0(u, 2);
    u->mRfade = 1.f / std::fabs(u->mSmooth * u->mAmp);
    // Computes one sample so that the output is already valid when other units are constructed.
    CrossoverDistortion_next(u, 1);
}

// ---------------------------------------------------------------- SmoothDecimator

void SmoothDecimator_next(Unit* unit, int inNumSamples)
{
    SmoothDecimator* u = static_cast<SmoothDecimator*>(unit);
    const float* x = in(u, 0);
    const int step = stride(u, 0);
    float* o = out(u, 0);
    const float sr = float(u->mRate->mSampleRate);
    // Limiting the step to 1 means at most one new sample is taken per output sample, so the
    // single subtraction below is enough to bring the phase back. At 44100 Hz a rate of 11025
    // gives 0.25, a new sample every fourth step.
    const float inc = f_clamp(in0(u, 1) / sr, 0.f, 1.f);
    const float smooth = in0(u, 2);
    float* hist = u->mBuffer;
    float accum = u->mAccum;
    int32 pos = u->mBufferPos;
    for (int i = 0; i < inNumSamples; ++i) {
        accum = accum + inc;
        if (accum >= 1.f) {
            accum = accum - 1.f;
            // The mask wraps the ring in both directions, which ties it to 8 slots: 7 + 1 becomes
            // 0, and below, 0 - 1 becomes 7.
            pos = (pos + 1) & 7;
            hist[pos] = x[i * step];
        }
        const float y3 = hist[pos];
        const float y2 = hist[(pos - 1) & 7];
        const float y1 = hist[(pos - 2) & 7];
        const float y0 = hist[(pos - 3) & 7];
        // The curve runs between y1 and y2, because the cubic needs a known point on each side;
        // the output therefore trails the newest held sample.
        const float s = cube_interp(accum, y0, y1, y2, y3);
        // Blends from the plain held value to the curve: smooth = 0 gives y0 in steps, and smooth
        // = 1 gives the full interpolation.
        o[i] = (s - y0) * smooth + y0;
    }
    u->mAccum = accum;
    u->mBufferPos = pos;
}

void SmoothDecimator_Ctor(Unit* unit)
{
    SmoothDecimator* u = static_cast<SmoothDecimator*>(unit);
    // Cleared before the wiring check, so that the destructor finds null rather than an undefined
    // pointer if construction stops early.
    u->mBuffer = nullptr;
    if (!checkWiring(ft, u, 3))
        return;
    u->mAccum = 0.f;
    u->mBufferPos = 0;
    u->mBuffer = static_cast<float*>(ft->fRTAlloc(u->mWorld, 8 * sizeof(float)));
    if (u->mBuffer == nullptr) {
        allocFailed(ft, u, "SmoothDecimator_Ctor");
        return;
    }
    // Slots no sample has reached yet read as silence.
    for (int i = 0; i < 8; ++i)
        u->mBuffer[i] = 0.f;
    u->mCalcFunc = &SmoothDecimator_next;
    SmoothDecimator_next(u, 1);
}

void SmoothDecimator_Dtor(Unit* unit)
{
    SmoothDecimator* u = static_cast<SmoothDecimator*>(unit);
    if (u->mBuffer != nullptr)
        ft->fRTFree(u->mWorld, u->mBuffer);
}

// ---------------------------------------------------------------- Decimator

void Decimator_next(Unit* unit, int inNumSamples)
{
    Decimator* u = static_cast<Decimator*>(unit);
    const float* x = in(u, 0);
    const int step = stride(u, 0);
    float* o = out(u, 0);
    const float rate = in0(u, 1), bits = in0(u, 2);
    const float srf = float(int32(float(u->mRate->mSampleRate)));
    float qstep = 0.f, stepr = 1.f;
    // Outside 1 to 31 bits the step stays 0 and its inverse 1, which makes delta 0 below: the
    // sample is held but not quantised.
    if (!(bits >= 31.f || bits < 1.f)) {
        qstep = std::pow(0.5f, bits - 0.999f);
        stepr = 1.f / qstep;
    }
    // A rate at or above the sample rate gives exactly 1, so each input sample is taken.
    const float ratio = rate >= srf ? 1.f : rate / srf;
    const double dstep = qstep, dstepr = stepr;
    float count = u->mCount, last = u->mLastOut;
    for (int i = 0; i < inNumSamples; ++i) {
        count = count + ratio;
        if (count >= 1.f) {
            count = count - 1.f;
            const float xi = x[i * step];
            const double sgn = xi < 0.f ? -1.0 : 1.0;
            // Shifts the input half a step away from zero and measures it in steps. The fractional
            // part, scaled back, is then taken off the input: 1.6 steps gives v = 2.1, a fraction
            // of 0.1 and an output of 1.5 steps. The work is done in double and only the
            // correction is rounded to float.
            const double v = (double(xi) + dstep * sgn * 0.5) * dstepr;
            double whole;
            const double frac = std::modf(v, &whole);
            const float delta = float(dstep * frac);
            last = xi - delta;
        }
        o[i] = last;
    }
    u->mCount = count;
    u->mLastOut = last;
}

void Decimator_Ctor(Unit* unit)
{
    Decimator* u = static_cast<Decimator*>(unit);
    if (!checkWiring(ft, u, 3))
        return;
    u->mCount = 0.f;
    u->mLastOut = 0.f;
    u->mCalcFunc = &Decimator_next;
    // This priming call also advances the phase: at half the sample rate the count is 0.5
    // afterwards, so the first sample of the first block is the one taken.
    Decimator_next(u, 1);
}

// ---------------------------------------------------------------- SineShaper

void SineShaper_next(Unit* unit, int inNumSamples)
{
    const float* x = in(unit, 0);
    const int step = stride(unit, 0);
    float* o = out(unit, 0);
    const float limit = in0(unit, 1);
    // Dividing by the limit first keeps the slope near zero at 1, so quiet input passes almost
    // unchanged while the output stays within the limit. With limit 0.5, an input of 1 gives 0.5 *
    // sin(2), about 0.455.
    const float r = 1.f / limit;
    for (int i = 0; i < inNumSamples; ++i)
        o[i] = limit * std::sin(x[i * step] * r);
}

void SineShaper_Ctor(Unit* unit)
{
    if (!checkWiring(ft, unit, 2))
        return;
    unit->mCalcFunc = &SineShaper_next;
    SineShaper_next(unit, 1);
}

// ---------------------------------------------------------------- Disintegrator

void Disintegrator_next(Unit* unit, int inNumSamples)
{
    Disintegrator* u = static_cast<Disintegrator*>(unit);
    const float* x = in(u, 0);
    const int step = stride(u, 0);
    float* o = out(u, 0);
    // Scales the probability to the range of the 31-bit draw, so that no division is needed per
    // crossing. A probability of 0.25 becomes 536870912, and about a quarter of the draws lie
    // below it.
    const float threshold = in0(u, 1) * 2147483648.f;
    const float mult = in0(u, 2);
    float last = u->mLastInput;
    bool active = u->mActive;
    RGen& rgen = *u->mParent->mRGen;
    for (int i = 0; i < inNumSamples; ++i) {
        const float xi = x[i * step];
        // A new choice is made only when the sign flips between neighbouring samples, so a
        // half-wave is scaled as a whole. A sample of exactly 0 matches neither case: 0.5, 0, -0.5
        // keeps the current choice.
        if ((last > 0.f && xi < 0.f) || (last < 0.f && xi > 0.f)) {
            // 31 random bits from the synth's generator, so that a reseeded
            // synth repeats its choices.
            const int32 r = int32(rgen.trand() >> 1);
            active = threshold > float(r);
        }
        o[i] = active ? mult * xi : xi;
        last = xi;
    }
    u->mLastInput = last;
    u->mActive = active;
}

void Disintegrator_Ctor(Unit* unit)
{
    Disintegrator* u = static_cast<Disintegrator*>(unit);
    if (!checkWiring(ft, u, 3))
        return;
    u->mCalcFunc = &Disintegrator_next;
    // With the current input as the previous one and mActive false, the signal passes unscaled
    // until a sign change leads to a draw.
    u->mLastInput = in0(u, 0);
    u->mActive = false;
    out(u, 0)[0] = u->mLastInput;
}

} // namespace
} // namespace effect_distortion_file

// The inputs each kind of the family reads, the least for a kind with a
// variable list: a definition that gives one fewer is refused when loaded.
static const UnitInputCount kDistortionInputs[] = {
    {"CrossoverDistortion", 3}, {"SmoothDecimator", 3}, {"Decimator", 3}, {"SineShaper", 2},
    {"Disintegrator", 3}
};

void Distortion_Load(InterfaceTable* inTable)
{
    // Stored first because the constructors use it. Only SmoothDecimator registers a destructor,
    // since it alone holds pool memory.
    effect_distortion_file::ft = inTable;
    effect_distortion_file::ft->fDefineUnit("CrossoverDistortion", sizeof(effect_distortion_file::CrossoverDistortion), &effect_distortion_file::CrossoverDistortion_Ctor, nullptr, 0);
    effect_distortion_file::ft->fDefineUnit("SmoothDecimator", sizeof(effect_distortion_file::SmoothDecimator), &effect_distortion_file::SmoothDecimator_Ctor, &effect_distortion_file::SmoothDecimator_Dtor, 0);
    effect_distortion_file::ft->fDefineUnit("Decimator", sizeof(effect_distortion_file::Decimator), &effect_distortion_file::Decimator_Ctor, nullptr, 0);
    effect_distortion_file::ft->fDefineUnit("SineShaper", sizeof(effect_distortion_file::SineShaper), &effect_distortion_file::SineShaper_Ctor, nullptr, 0);
    effect_distortion_file::ft->fDefineUnit("Disintegrator", sizeof(effect_distortion_file::Disintegrator), &effect_distortion_file::Disintegrator_Ctor, nullptr, 0);
    DeclareUnitInputs(kDistortionInputs);
}
