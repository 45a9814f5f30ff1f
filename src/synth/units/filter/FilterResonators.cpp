// Two-pole resonators with zeros at 0 Hz and Nyquist: Resonz, Ringz and
// Formlet (the difference of a decay and an attack section).

#include "synth/units/filter/FilterFamily.h"
#include "synth/units/filter/FilterRecursions.h"

namespace filter_ugens {

namespace filter_resonators_file {
namespace {

// Filters audio with two-pole sections whose output is a gain times w - w2, the newest state less
// the one two samples back. A block reads its controls once and compares them with the values the
// stored coefficients were made from. If they match it runs at fixed coefficients, otherwise it
// ramps from the stored set to the new one and then stores the new set. Resonz and Ringz go
// through a common block routine that picks a grouped or a sample-by-sample run; Formlet runs two
// sections sample by sample and has a separate step for blocks of one sample. Constructors must
// set controls, coefficients and state before they make the first sample.
struct Resonz : public Unit {
    float m_freq;
    float m_rq;
    double m_y1, m_y2, m_a0, m_b1, m_b2;
};

// Has no gain field because the output gain is the constant 0.5.
struct Ringz : public Unit {
    float m_freq;
    float m_decayTime;
    double m_y1, m_y2, m_b1, m_b2;
};

// In the state and coefficient names the first digit is the section (0 decay, 1 attack) and the
// second the delay in samples.
struct Formlet : public Unit {
    float m_freq;
    float m_decayTime;
    float m_attackTime;
    double m_y01, m_y02, m_b01, m_b02, m_y11, m_y12, m_b11, m_b12;
};

// b1, b2 of a pole pair of radius R at angle theta.
inline void radiusPoles(double R, double theta, double& b1, double& b2)
{
    // The factor 2R / (1 + R*R) makes the cosine of the real pole angle a little smaller than that
    // of theta; it tends to 1 as R nears 1. With R = 0.5 and theta = 0, b1 = 1 * (1 / 1.25) = 0.8
    // and b2 = -0.25.
    const double twoR = 2.0 * R;
    b1 = twoR * (twoR * std::cos(theta) / (1.0 + R * R));
    b2 = -(R * R);
}

// Resonz and Ringz share the recursion w = x + b1 w1 + b2 w2 and differ in
// the gain of their output, g (w - w2): a0 for Resonz, 0.5 for Ringz. A
// block whose coefficients hold runs it four steps at a time, one whose
// coefficients ramp a group of three at a time (FilterRecursions.h), or as
// their twins sample by sample.
struct ResonzShape {
    static constexpr int kCoefs = 3; // a0, b1, b2
    static TwoPoles poles(const double (&c)[3]) { return {1.0, c[1], c[2]}; }
    // Must stay the same arithmetic as the sample lambda in Resonz_next, which replaces it when
    // grouping is off.
    static double output(double, const double (&c)[3], double w, double, double w2) { return c[0] * (w - w2); }
};
struct RingzShape {
    static constexpr int kCoefs = 2; // b1, b2
    static TwoPoles poles(const double (&c)[2]) { return {1.0, c[0], c[1]}; }
    static double output(double, const double (&)[2], double w, double, double w2) { return 0.5 * (w - w2); }
};

// y1 and y2 must be the very variables that sample captures: the grouped runs advance them through
// these references, the plain runs through the lambda. next is read only when inHolds is false.
template <class Shape, class Sample>
inline void resonatorBlock(Unit* unit, double (&c)[Shape::kCoefs], const double (&next)[Shape::kCoefs], bool inHolds,
                           double& y1, double& y2, Sample&& sample)
{
    const Rate* rate = unit->mRate;
    if (inHolds) {
        if (groupedRecursions()) {
            float* o = out(unit, 0);
            const TwoPoles p = Shape::poles(c);
            // The count is whole groups of three plus the remainder, so 21 loops and 1 left over
            // make 64 samples. The literal 1.0 is the input gain that both shapes return from
            // poles.
            twoPoleRun(in(unit, 0), rate->mFilterLoops * 3 + rate->mFilterRemain, 1.0, p.b1, p.b2, y1, y2,
                       [&](int i, float x, double w, double w1, double w2) {
                           o[i] = static_cast<float>(Shape::output(x, c, w, w1, w2));
                       });
        } else {
            filterLoopsFixed(rate, c, sample);
        }
        return;
    }
    double slope[Shape::kCoefs];
    filterSlopes(rate, c, next, slope);
    if (groupedRecursions())
        twoPoleThreesRun<Shape>(in(unit, 0), out(unit, 0), rate->mFilterLoops, rate->mFilterRemain,
                                LoopRamp<Shape::kCoefs>{c, slope}, y1, y2);
    else
        filterLoops(rate, c, slope, sample);
}

// ---------------------------------------------------------------- Resonz

void Resonz_next(Resonz* unit, int)
{
    const float* x = in(unit, 0);
    float* o = out(unit, 0);
    // Kept in locals so that the comparison and the later store use the same values, whatever the
    // block writes to its output.
    const float freq = in0(unit, 1);
    const float rq = in0(unit, 2);
    double y1 = unit->m_y1, y2 = unit->m_y2;
    double c[3] = {unit->m_a0, unit->m_b1, unit->m_b2};
    const auto sample = [&](int i, const double(&k)[3]) {
        const double w = x[i] + k[1] * y1 + k[2] * y2;
        // The output needs the state from two samples back, so it is taken before y2 and y1 shift.
        o[i] = static_cast<float>(k[0] * (w - y2));
        y2 = y1;
        y1 = w;
    };
    if (freq == unit->m_freq && rq == unit->m_rq) {
        resonatorBlock<ResonzShape>(unit, c, c, true, y1, y2, sample);
    } else {
        const double theta = freq * unit->mRate->mRadiansPerSample;
        // The bandwidth in radians sets how far the poles lie inside the unit circle. For theta =
        // 0.2 and rq = 0.5, B = 0.1, R = 0.95 and b2 = -0.9025; at B = 2, R is 0 and the feedback
        // vanishes.
        const double B = theta * rq;
        const double R = 1.0 - B * 0.5;
        double next[3];
        // At its peak w - w2 is 2 / (1 - R*R) times the input, so this gain brings the peak to 1.
        // R = 0.95 gives 0.04875.
        next[0] = (1.0 - R * R) * 0.5;
        radiusPoles(R, theta, next[1], next[2]);
        resonatorBlock<ResonzShape>(unit, c, next, false, y1, y2, sample);
        // Stores the exact targets, not the ramp's last values, so rounding does not build up from
        // block to block.
        unit->m_freq = freq;
        unit->m_rq = rq;
        unit->m_a0 = next[0];
        unit->m_b1 = next[1];
        unit->m_b2 = next[2];
    }
    unit->m_y1 = zapgremlins(y1);
    unit->m_y2 = zapgremlins(y2);
}

void Resonz_Ctor(Resonz* unit)
{
    if (!checkWiring(unit, 3))
        return;
    unit->mCalcFunc = calcOf<Resonz_next>;
    // A control value that marks the coefficients as not yet computed, so the first run takes the
    // ramp branch.
    unit->m_freq = uninitializedControl;
    unit->m_rq = 0.f;
    // The first sample starts from these zeros, so with a0 at 0 it is silent but still enters the
    // state.
    unit->m_y1 = unit->m_y2 = unit->m_a0 = unit->m_b1 = unit->m_b2 = 0.0;
    runOneSampleSuspended(unit, unit->mCalcFunc);
}

// ---------------------------------------------------------------- Ringz

void Ringz_next(Ringz* unit, int)
{
    const float* x = in(unit, 0);
    float* o = out(unit, 0);
    const float freq = in0(unit, 1);
    const float time = in0(unit, 2);
    double y1 = unit->m_y1, y2 = unit->m_y2;
    double c[2] = {unit->m_b1, unit->m_b2};
    const auto sample = [&](int i, const double(&k)[2]) {
        const double w = x[i] + k[0] * y1 + k[1] * y2;
        o[i] = static_cast<float>(0.5 * (w - y2));
        y2 = y1;
        y1 = w;
    };
    if (freq == unit->m_freq && time == unit->m_decayTime) {
        resonatorBlock<RingzShape>(unit, c, c, true, y1, y2, sample);
    } else {
        double next[2];
        // The radius comes from the decay time alone, so frequency does not alter how long the
        // filter rings, unlike in Resonz.
        radiusPoles(coef60(time, unit->mRate), freq * unit->mRate->mRadiansPerSample, next[0], next[1]);
        resonatorBlock<RingzShape>(unit, c, next, false, y1, y2, sample);
        unit->m_freq = freq;
        unit->m_decayTime = time;
        unit->m_b1 = next[0];
        unit->m_b2 = next[1];
    }
    unit->m_y1 = zapgremlins(y1);
    unit->m_y2 = zapgremlins(y2);
}

void Ringz_Ctor(Ringz* unit)
{
    if (!checkWiring(unit, 3))
        return;
    unit->mCalcFunc = calcOf<Ringz_next>;
    unit->m_freq = uninitializedControl;
    unit->m_decayTime = 0.f;
    // The 0.5 gain is not among the coefficients zeroed here, so the first sample comes out at
    // half the input rather than silent.
    unit->m_y1 = unit->m_y2 = unit->m_b1 = unit->m_b2 = 0.0;
    runOneSampleSuspended(unit, unit->mCalcFunc);
}

// ---------------------------------------------------------------- Formlet

// Coefficients b01, b02, b11, b12 for the current inputs.
inline void formletCoefs(const Formlet* unit, float inFreq, float inAttack, float inDecay, double (&outCoef)[4])
{
    // Both sections share one angle and differ only in radius. Decay fills the first pair,
    // although attack comes first in the arguments and inputs.
    const double theta = inFreq * unit->mRate->mRadiansPerSample;
    radiusPoles(coef60(inDecay, unit->mRate), theta, outCoef[0], outCoef[1]);
    radiusPoles(coef60(inAttack, unit->mRate), theta, outCoef[2], outCoef[3]);
}

inline bool formletChanged(const Formlet* unit, float inFreq, float inAttack, float inDecay)
{
    // Written as a negated equality so that a NaN control counts as changed.
    return !(inFreq == unit->m_freq && inAttack == unit->m_attackTime && inDecay == unit->m_decayTime);
}

inline void formletStore(Formlet* unit, float inFreq, float inAttack, float inDecay, const double (&inCoef)[4])
{
    unit->m_freq = inFreq;
    unit->m_attackTime = inAttack;
    unit->m_decayTime = inDecay;
    unit->m_b01 = inCoef[0];
    unit->m_b02 = inCoef[1];
    unit->m_b11 = inCoef[2];
    unit->m_b12 = inCoef[3];
}

template <class Run>
inline void formletRun(Formlet* unit, Run&& run)
{
    // Loads the state, hands the per-sample step to run, which decides how often and with which
    // coefficients to call it, then writes the state back.
    const float* x = in(unit, 0);
    float* o = out(unit, 0);
    double y01 = unit->m_y01, y02 = unit->m_y02, y11 = unit->m_y11, y12 = unit->m_y12;
    run([&](int i, const double(&k)[4]) {
        const double x0 = x[i];
        const double w0 = x0 + k[0] * y01 + k[1] * y02;
        const double w1 = x0 + k[2] * y11 + k[3] * y12;
        // Subtracting the attack section makes the response start at zero. For an impulse of 1
        // from rest, w0 = w1 = 1 and the output is 0; the next output is 0.25 * (b01 - b11). Equal
        // attack and decay times cancel entirely from rest.
        o[i] = static_cast<float>(0.25 * ((w0 - y02) - (w1 - y12)));
        y02 = y01;
        y01 = w0;
        y12 = y11;
        y11 = w1;
    });
    unit->m_y01 = y01;
    unit->m_y02 = y02;
    unit->m_y11 = y11;
    unit->m_y12 = y12;
}

void Formlet_next(Formlet* unit, int)
{
    const float freq = in0(unit, 1), attack = in0(unit, 2), decay = in0(unit, 3);
    double c[4] = {unit->m_b01, unit->m_b02, unit->m_b11, unit->m_b12};
    if (!formletChanged(unit, freq, attack, decay)) {
        formletRun(unit, [&](auto&& sample) { filterLoopsFixed(unit->mRate, c, sample); });
        return;
    }
    double next[4];
    formletCoefs(unit, freq, attack, decay, next);
    double slope[4];
    filterSlopes(unit->mRate, c, next, slope);
    formletRun(unit, [&](auto&& sample) { filterLoops(unit->mRate, c, slope, sample); });
    formletStore(unit, freq, attack, decay, next);
}

void Formlet_next_1(Formlet* unit, int)
{
    const float freq = in0(unit, 1), attack = in0(unit, 2), decay = in0(unit, 3);
    // With one sample per block there is nothing to ramp over, so new coefficients are stored
    // first and then loaded for this same sample.
    if (formletChanged(unit, freq, attack, decay)) {
        double next[4];
        formletCoefs(unit, freq, attack, decay, next);
        formletStore(unit, freq, attack, decay, next);
    }
    const double c[4] = {unit->m_b01, unit->m_b02, unit->m_b11, unit->m_b12};
    formletRun(unit, [&](auto&& sample) { sample(0, c); });
}

void Formlet_Ctor(Formlet* unit)
{
    if (!checkWiring(unit, 4))
        return;
    unit->mCalcFunc = unit->mBufLength == 1 ? calcOf<Formlet_next_1> : calcOf<Formlet_next>;
    const float freq = in0(unit, 1), attack = in0(unit, 2), decay = in0(unit, 3);
    double c[4];
    // Starts at the real coefficients instead of ramping up from zero. They are stored before the
    // first sample is made, so Formlet_next_1 finds the controls unchanged and uses them as they
    // are.
    formletCoefs(unit, freq, attack, decay, c);
    formletStore(unit, freq, attack, decay, c);
    unit->m_y01 = unit->m_y02 = unit->m_y11 = unit->m_y12 = 0.0;
    Formlet_next_1(unit, 1);
}

const UnitRow kRows[] = {
    kind<Resonz, Resonz_Ctor>("Resonz"),
    kind<Ringz, Ringz_Ctor>("Ringz"),
    kind<Formlet, Formlet_Ctor>("Formlet"),
};

} // namespace
} // namespace filter_resonators_file

// The table has static storage, so the returned span stays valid for callers that keep it.
std::span<const UnitRow> resonatorKinds() { return filter_resonators_file::kRows; }

} // namespace filter_ugens
