// Resonator banks: free-running sine partials (Klang) and decaying band-pass
// resonators driven by a signal (Klank), both fixed at construction.

#include "synth/units/osc/OscFamily.h"

#include <algorithm>
#include <cmath>

namespace osc_ugens {
namespace osc_resonators_file {
namespace {

// Two banks of second-order recursions, summed into one output: one runs undamped sine partials,
// the other rings decaying resonators from an input signal. The constructors read the partial list
// from the inputs once, turn it into coefficients in a real-time allocation and compute the first
// output sample; later parameter changes have no effect. Each block runs partials in groups of up
// to four, with the incomplete group first because it overwrites the sum and the full groups add
// to it. Recursion state lives beside the coefficients and is written back after each block. The
// destructors free the allocation.
struct Klang : public Unit {
    float* m_coefs; // y1, y2, b1 per partial
    int32 m_numpartials;
};

// m_buf points into the same allocation as m_coefs, so it must not be freed on its own. m_x1 and
// m_x2 hold the last two values of the summed resonators, not of the input.
struct Klank : public Unit {
    float* m_coefs; // groups of y1[4], y2[4], b1[4], b2[4], a0[4]
    float* m_buf;   // one block of scratch after the groups
    float m_x1, m_x2;
    int32 m_numpartials;
};

constexpr int kKlankGroupFloats = 20;

// Samples the resonators run per call: the rate's whole block.
inline int rateBlock(const Unit* u) { return u->mRate->mFilterLoops * 3 + u->mRate->mFilterRemain; }

// Tiny values become 0 so that a fading resonator does not linger in slow denormal arithmetic.
// Huge ones, infinities and NaN also become 0, since NaN fails both comparisons, and a blown-up
// resonator restarts from rest at the next block.
inline float cleanState(float y)
{
    const float m = std::fabs(y);
    return (m > 1e-15f && m < 1e15f) ? y : 0.f;
}

// ---------------------------------------------------------------------------
// Klang

// K partials at coefs (three floats each) write (kAdd false) or add their sum.
template <int K, bool kAdd>
void klangGroup(float* coefs, float* o, int n)
{
    float y1[K], y2[K], b1[K];
    for (int k = 0; k < K; ++k) {
        y1[k] = coefs[3 * k];
        y2[k] = coefs[3 * k + 1];
        b1[k] = coefs[3 * k + 2];
    }
    for (int i = 0; i < n; ++i) {
        float sum = 0.f;
        for (int k = 0; k < K; ++k) {
            // With b1 = 2cos(w) this continues a sine from its last two values, with no sine call
            // per sample. For w = pi/2 and amplitude a, b1 is 0 and the state starts at y1 = -a,
            // y2 = 0, giving 0, a, 0, -a.
            const float y0 = b1[k] * y1[k] - y2[k];
            y2[k] = y1[k];
            y1[k] = y0;
            sum = k == 0 ? y0 : sum + y0;
        }
        o[i] = kAdd ? o[i] + sum : sum;
    }
    for (int k = 0; k < K; ++k) {
        coefs[3 * k] = y1[k];
        coefs[3 * k + 1] = y2[k];
    }
}

void Klang_next(Unit* inUnit, int)
{
    Klang* unit = static_cast<Klang*>(inUnit);
    float* o = out(unit, 0);
    // The block length comes from the rate, not from the ignored argument: 21 loops and a
    // remainder of 1 make 64 samples.
    const int n = rateBlock(unit);
    float* coefs = unit->m_coefs;
    const int32 partials = unit->m_numpartials;
    // This step must write every output sample, because the groups of four only add. With 6
    // partials, the first 2 are written here, coefs moves on 6 floats, and one group of 4 follows.
    switch (partials & 3) {
    case 0:
        std::fill(o, o + n, 0.f);
        break;
    case 1:
        klangGroup<1, false>(coefs, o, n);
        break;
    case 2:
        klangGroup<2, false>(coefs, o, n);
        break;
    case 3:
        klangGroup<3, false>(coefs, o, n);
        break;
    }
    coefs += 3 * (partials & 3);
    for (int32 g = 0; g < partials >> 2; ++g, coefs += 12)
        klangGroup<4, true>(coefs, o, n);
}

void Klang_Ctor(Unit* inUnit)
{
    Klang* unit = static_cast<Klang*>(inUnit);
    // Cleared before the first early return, so that the destructor's null test holds for a unit
    // whose construction stopped there.
    unit->m_coefs = nullptr;
    unit->m_numpartials = 0;
    if (!checkWiring(unit, 2))
        return;
    unit->mCalcFunc = &Klang_next;
    // Inputs after the first two come in threes: frequency, amplitude, phase. An incomplete last
    // triple is dropped, so 7 inputs give 1 partial.
    const int32 partials = static_cast<int32>((unit->mNumInputs - 2) / 3);
    unit->m_numpartials = partials;
    // At least one float is requested, so a null result means failure even with no partials.
    unit->m_coefs = static_cast<float*>(
        ft->fRTAlloc(unit->mWorld, std::max<size_t>(1, size_t(partials) * 3) * sizeof(float)));
    if (!unit->m_coefs) {
        allocFailed(unit, "Klang_Ctor");
        return;
    }
    const double rps = unit->mRate->mRadiansPerSample;
    const float fs = static_cast<float>(in0(unit, 0) * rps);
    const float fo = static_cast<float>(rps * in0(unit, 1));
    float first = 0.f;
    float* c = unit->m_coefs;
    for (int32 j = 0; j < partials; ++j, c += 3) {
        const float f = in0(unit, 2 + 3 * j);
        const float a = in0(unit, 3 + 3 * j);
        const float phase = in0(unit, 4 + 3 * j);
        const float w = fo + fs * f;
        c[2] = 2.f * std::cos(w);
        if (phase != 0.f) {
            first += a * std::sin(phase);
            // The state is set to the sine one and two samples before the start phase, so the
            // first recursion step yields a * sin(phase), the same value gathered in first. The
            // other branch is this with phase 0.
            const float back = phase - w;
            c[0] = a * std::sin(back);
            c[1] = a * std::sin(back - w);
        } else {
            c[0] = -a * std::sin(w);
            c[1] = -a * std::sin(2.f * w);
        }
    }
    out(unit, 0)[0] = first;
}

void Klang_Dtor(Unit* inUnit)
{
    Klang* unit = static_cast<Klang*>(inUnit);
    if (unit->m_coefs)
        ft->fRTFree(unit->mWorld, unit->m_coefs);
}

// ---------------------------------------------------------------------------
// Klank

// One group of up to four resonators over n samples; K lanes are in use.
// kAudioIn: the signal is read per sample, else its first value throughout.
template <int K, bool kAdd, bool kAudioIn>
void klankGroup(float* group, const float* x, float* buf, int n)
{
    float y1[K], y2[K], b1[K], b2[K], a0[K];
    for (int k = 0; k < K; ++k) {
        y1[k] = group[k];
        y2[k] = group[4 + k];
        b1[k] = group[8 + k];
        b2[k] = group[12 + k];
        a0[k] = group[16 + k];
    }
    const float x0 = x[0];
    for (int i = 0; i < n; ++i) {
        const float xi = kAudioIn ? x[i] : x0;
        float sum = 0.f;
        for (int k = 0; k < K; ++k) {
            // The input feeds the recursion unscaled; a0 weights only what is added to the sum, so
            // the stored state does not depend on the amplitude.
            const float y0 = (b1[k] * y1[k] + xi) + b2[k] * y2[k];
            y2[k] = y1[k];
            y1[k] = y0;
            const float c = a0[k] * y0;
            sum = k == 0 ? c : sum + c;
        }
        buf[i] = kAdd ? buf[i] + sum : sum;
    }
    for (int k = 0; k < K; ++k) {
        // Cleaning runs once per block rather than per sample, so an extreme value can last until
        // the block ends.
        group[k] = cleanState(y1[k]);
        group[4 + k] = cleanState(y2[k]);
    }
}

template <bool kAudioIn>
void klankRun(Klank* unit, int n)
{
    const float* x = in(unit, 0);
    // Each group reads the input again from its start, so the sum is gathered in scratch. The
    // output is written only after the last group, which keeps the input intact even if both share
    // memory.
    float* buf = unit->m_buf;
    const int32 partials = unit->m_numpartials;
    const int32 full = partials >> 2;
    float* coefs = unit->m_coefs;
    // The partly filled last group goes first and writes the scratch.
    float* last = coefs + full * kKlankGroupFloats;
    switch (partials & 3) {
    case 0:
        std::fill(buf, buf + n, 0.f);
        break;
    case 1:
        klankGroup<1, false, kAudioIn>(last, x, buf, n);
        break;
    case 2:
        klankGroup<2, false, kAudioIn>(last, x, buf, n);
        break;
    case 3:
        klankGroup<3, false, kAudioIn>(last, x, buf, n);
        break;
    }
    for (int32 g = 0; g < full; ++g)
        klankGroup<4, true, kAudioIn>(coefs + g * kKlankGroupFloats, x, buf, n);

    // Zeros at 0 Hz and Nyquist, applied once to the sum.
    float* o = out(unit, 0);
    float x1 = unit->m_x1;
    float x2 = unit->m_x2;
    for (int i = 0; i < n; ++i) {
        const float s = buf[i];
        o[i] = s - x2;
        x2 = x1;
        x1 = s;
    }
    unit->m_x1 = x1;
    unit->m_x2 = x2;
}

// Taking n as an argument lets the constructor run a single sample, while the calc function passes
// the whole block.
void klankRunBlock(Klank* unit, int n)
{
    if (inRate(unit, 0) == calc_FullRate)
        klankRun<true>(unit, n);
    else
        klankRun<false>(unit, n);
}

void Klank_next(Unit* inUnit, int)
{
    Klank* unit = static_cast<Klank*>(inUnit);
    klankRunBlock(unit, rateBlock(unit));
}

void Klank_SetCoefs(Klank* unit)
{
    const double rps = unit->mRate->mRadiansPerSample;
    const float sr = static_cast<float>(unit->mRate->mSampleRate);
    const float fs = static_cast<float>(in0(unit, 1) * rps);
    const float fo = static_cast<float>(rps * in0(unit, 2));
    const float ds = in0(unit, 3);
    const int32 partials = unit->m_numpartials;
    const int32 groups = (partials + 3) >> 2;
    // This also clears the unused lanes of the last group and all recursion state, so a second
    // call returns the bank to rest. It stops where the scratch begins.
    std::fill(unit->m_coefs, unit->m_coefs + groups * kKlankGroupFloats, 0.f);
    for (int32 j = 0; j < partials; ++j) {
        const float f = in0(unit, 4 + 3 * j);
        const float a = in0(unit, 5 + 3 * j);
        const float t = in0(unit, 6 + 3 * j);
        // Partial 5 goes to group 1, lane 1: its y1 is at float 21, y2 at 25, b1 at 29, b2 at 33
        // and a0 at 37.
        float* group = unit->m_coefs + (j >> 2) * kKlankGroupFloats;
        const int lane = j & 3;
        const float T = t * ds;
        const float w = fs * f + fo;
        float b1, b2;
        if (T != 0.f) {
            const float R = static_cast<float>(qx_fall60(1.0, static_cast<double>(sr * T)));
            const float twoR = 2.f * R;
            const float R2 = R * R;
            // R is the pole radius. Damping shifts a two-pole peak away from the pole angle, and
            // this factor moves the angle so that the recursion peaks at w. With R = 0.5 and
            // cos(w) = 0.5, cost is 0.4, b1 is 0.4 and b2 is -0.25.
            const float cost = (twoR * std::cos(w)) / (1.f + R2);
            b1 = twoR * cost;
            b2 = -R2;
        } else {
            // A zero decay time would leave no usable sample count above; without feedback the
            // resonator just passes its input on.
            b1 = 0.f;
            b2 = -0.f;
        }
        group[lane] = 0.f;
        group[4 + lane] = 0.f;
        group[8 + lane] = b1;
        group[12 + lane] = b2;
        group[16 + lane] = a * 0.25f;
    }
}

void Klank_Ctor(Unit* inUnit)
{
    Klank* unit = static_cast<Klank*>(inUnit);
    unit->m_coefs = nullptr;
    unit->m_buf = nullptr;
    unit->m_numpartials = 0;
    unit->m_x1 = unit->m_x2 = 0.f;
    if (!checkWiring(unit, 4))
        return;
    unit->mCalcFunc = &Klank_next;
    const int32 partials = static_cast<int32>((unit->mNumInputs - 4) / 3);
    unit->m_numpartials = partials;
    const size_t groups = (static_cast<size_t>(partials) + 3) >> 2;
    const size_t block = static_cast<size_t>(unit->mParent->mFullRate->mBufLength);
    // Six partials and a block of 64 need 2 * 20 + 64 = 104 floats, with the scratch at float 40.
    // The full-rate block length is used whatever rate the unit runs at.
    const size_t floats = groups * kKlankGroupFloats + std::max<size_t>(block, 1);
    unit->m_coefs = static_cast<float*>(ft->fRTAlloc(unit->mWorld, floats * sizeof(float)));
    if (!unit->m_coefs) {
        allocFailed(unit, "Klank_Ctor");
        return;
    }
    unit->m_buf = unit->m_coefs + groups * kKlankGroupFloats;
    Klank_SetCoefs(unit);
    // Sample 0 as the recursion gives it; the first block then starts from rest.
    klankRunBlock(unit, 1);
    // The single-sample run also shifted these two, and Klank_SetCoefs does not touch them, so
    // they are reset separately.
    unit->m_x1 = unit->m_x2 = 0.f;
    Klank_SetCoefs(unit);
}

void Klank_Dtor(Unit* inUnit)
{
    Klank* unit = static_cast<Klank*>(inUnit);
    if (unit->m_coefs)
        ft->fRTFree(unit->mWorld, unit->m_coefs);
}

} // namespace
} // namespace osc_resonators_file

void defineResonatorUnits()
{
    // ft must be set before this runs. Both kinds pass a destructor because each owns an
    // allocation.
    ft->fDefineUnit("Klang", sizeof(osc_resonators_file::Klang), &osc_resonators_file::Klang_Ctor, &osc_resonators_file::Klang_Dtor, 0);
    ft->fDefineUnit("Klank", sizeof(osc_resonators_file::Klank), &osc_resonators_file::Klank_Ctor, &osc_resonators_file::Klank_Dtor, 0);
}

} // namespace osc_ugens
