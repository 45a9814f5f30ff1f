// MoogFF: four-pole ladder low-pass with resonance feedback solved within
// the sample, a pre-warped bilinear cutoff and a ramped feedback gain.

#include "synth/units/filter/FilterFamily.h"

namespace filter_ugens {

namespace filter_moog_file {
namespace {

// m_freq is the cutoff that m_b0 and m_a1 were computed for, and m_k the feedback gain the last
// block ended on, where the next ramp starts.
struct MoogFF : public Unit {
    float m_freq;
    float m_k;
    double m_b0;
    double m_a1;
    double m_s1, m_s2, m_s3, m_s4;
};

constexpr double kPi32 = 3.1415927f;

struct Ladder {
    double b0, a1, b04;
    double s1, s2, s3, s4;

    // Solves the feedback without a delay. The fourth stage's output is o + b04 * u with u = x - g
    // * y, so y = (b04 * x + o) * r, where r must be 1 / (1 + g * b04) for the same g. With zero
    // states, b0 = 0.5, g = 4 and x = 1, r is 0.8, y is 0.05 and u is 0.8; four halvings of u give
    // 0.05 again.
    double tick(double x, double r, double g)
    {
        const double o = ((s1 * b0 + s2) * b0 + s3) * b0 + s4;
        const double y = (b04 * x + o) * r;
        const double u = x - g * y;
        double p = b0 * u;
        const double f1 = s1 + p;
        s1 = p - a1 * f1;
        p = b0 * f1;
        const double f2 = s2 + p;
        s2 = p - a1 * f2;
        p = b0 * f2;
        const double f3 = s3 + p;
        s3 = p - a1 * f3;
        s4 = b0 * f3 - a1 * y;
        return y;
    }
};

void MoogFF_next(MoogFF* unit, int inNumSamples)
{
    const float* x = in(unit, 0);
    float* o = out(unit, 0);
    float k = in0(unit, 2);
    k = k > 4.f ? 4.f : (k < 0.f ? 0.f : k);
    Ladder l;
    if (in0(unit, 3) > 0.f) {
        l.s1 = l.s2 = l.s3 = l.s4 = 0.0;
    } else {
        l.s1 = unit->m_s1;
        l.s2 = unit->m_s2;
        l.s3 = unit->m_s3;
        l.s4 = unit->m_s4;
    }
    const float freq = in0(unit, 1);
    if (changed(freq, unit->m_freq)) {
        const double T = unit->mRate->mSampleDur;
        double wc = 2.0 * std::tan((T * kPi32) * freq) * unit->mRate->mSampleRate;
        // tan turns negative for a cutoff below zero or just above half the sample rate. At three
        // quarters of the rate t would be -2 and t + 2 zero. Clamped to 0, b0 is 0 and a1 is -1,
        // so the ladder ignores its input and holds.
        if (wc < 0.0)
            wc = 0.0;
        const double t = T * wc;
        unit->m_b0 = t / (t + 2.0);
        unit->m_a1 = (t - 2.0) / (t + 2.0);
        unit->m_freq = freq;
    }
    l.b0 = unit->m_b0;
    l.a1 = unit->m_a1;
    l.b04 = ((l.b0 * l.b0) * l.b0) * l.b0;
    // A steady gain needs one division per block; a ramped gain needs r recomputed for each sample
    // to match g.
    if (k == unit->m_k) {
        const double g = k;
        const double r = 1.0 / (1.0 + g * l.b04);
        for (int i = 0; i < inNumSamples; ++i)
            o[i] = static_cast<float>(l.tick(x[i], r, g));
    } else {
        const float slope = (k - unit->m_k) * static_cast<float>(unit->mRate->mSlopeFactor);
        float g = unit->m_k;
        for (int i = 0; i < inNumSamples; ++i) {
            const double r = 1.0 / (1.0 + g * l.b04);
            o[i] = static_cast<float>(l.tick(x[i], r, g));
            g += slope;
        }
    }
    unit->m_k = k;
    unit->m_s1 = zapgremlins(l.s1);
    unit->m_s2 = zapgremlins(l.s2);
    unit->m_s3 = zapgremlins(l.s3);
    unit->m_s4 = zapgremlins(l.s4);
}

void MoogFF_Ctor(MoogFF* unit)
{
    if (!checkWiring(unit, 4))
        return;
    unit->mCalcFunc = calcOf<MoogFF_next>;
    // NaN forces the first run to compute the coefficients, so the zeros set below are never used
    // for filtering.
    unit->m_freq = uninitializedControl;
    unit->m_k = in0(unit, 2);
    unit->m_b0 = unit->m_a1 = 0.0;
    unit->m_s1 = unit->m_s2 = unit->m_s3 = unit->m_s4 = 0.0;
    MoogFF_next(unit, 1);
}

const UnitRow kRows[] = {
    kind<MoogFF, MoogFF_Ctor>("MoogFF"),
};

} // namespace
} // namespace filter_moog_file

std::span<const UnitRow> moogKinds() { return filter_moog_file::kRows; }

} // namespace filter_ugens
