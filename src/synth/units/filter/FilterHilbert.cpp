// Hilbert transform (two chains of six first-order all-pass sections about
// 90 degrees apart) and the single-sideband frequency shifter built on them.

#include "synth/units/filter/FilterFamily.h"

#include <bit>

namespace filter_ugens {

namespace filter_hilbert_file {
namespace {

constexpr int kSections = 12; // 0..5 chain 1, 6..11 chain 2

// The record keeps coefficients and section states in double, but Hilbert_next runs each block on
// float copies and writes the states back, so the running precision is single.
struct Hilbert : public Unit {
    double m_coefs[kSections];
    double m_y1[kSections];
};

// m_phase is an unsigned 32-bit phase kept in a signed field; go through phaseU and setPhase so
// that its arithmetic wraps. Its upper 16 bits index the sine table and its lower 16 hold the
// fraction. FreqShift_next_kk folds the phase input into m_phase, while the other three calc
// functions add that input at each read. m_phasein is the phase input last reached, from which the
// kk and ak forms ramp.
struct FreqShift : public Unit {
    float m_coefs[kSections];
    float m_y1[kSections];
    int32 m_phase;
    int32 m_phaseoffset;
    int32 m_lomask;
    double m_cpstoinc;
    double m_radtoinc;
    double m_phasein;
};

constexpr float kPoles[kSections] = {0.3609f, 2.7412f, 11.1573f, 44.7581f, 179.6242f, 798.4578f,
                                     1.2524f, 5.5671f, 22.3423f, 89.6271f, 364.7914f, 2770.1113f};

// With g = inGamma * kPoles[i] positive, (g - 1) / (g + 1) stays below 1 in magnitude, which keeps
// every section stable. At 48000 Hz inGamma is about 0.00098175, so the last pole gives g of about
// 2.72 and a coefficient of about 0.462.
template <class T>
inline void allPassCoefs(double inGamma, T (&outCoef)[kSections])
{
    for (int i = 0; i < kSections; ++i) {
        const double g = inGamma * kPoles[i];
        outCoef[i] = static_cast<T>((g - 1.0) / (g + 1.0));
    }
}

// One chain of six sections: H(z) = (a + z^-1) / (1 + a z^-1) each.
template <class T>
inline T chain(T x, const T* a, T* s)
{
    // s[k] is read and then replaced, so a call moves the chain on by one sample: run each chain
    // exactly once per sample. x carries one section's output into the next.
    for (int k = 0; k < 6; ++k) {
        const T w = x - a[k] * s[k];
        x = a[k] * w + s[k];
        s[k] = w;
    }
    return x;
}

// ---------------------------------------------------------------- Hilbert

void Hilbert_next(Hilbert* unit, int inNumSamples)
{
    const float* x = in(unit, 0);
    float* o1 = out(unit, 0);
    float* o2 = out(unit, 1);
    float a[kSections], s[kSections];
    for (int k = 0; k < kSections; ++k) {
        a[k] = static_cast<float>(unit->m_coefs[k]);
        s[k] = static_cast<float>(unit->m_y1[k]);
    }
    for (int i = 0; i < inNumSamples; ++i) {
        // Copying the input first gives both chains the same sample even when an output shares the
        // input's buffer.
        const float x0 = x[i];
        const float c1 = chain(x0, a, s);
        const float c2 = chain(x0, a + 6, s + 6);
        o1[i] = c1;
        o2[i] = c2;
    }
    // Guarding the states here stops a NaN or runaway value from circulating in the recursion
    // beyond the end of the block.
    for (int k = 0; k < kSections; ++k)
        unit->m_y1[k] = zapgremlins(s[k]);
}

void Hilbert_Ctor(Hilbert* unit)
{
    if (!checkWiring(unit, 1, 2))
        return;
    unit->mCalcFunc = calcOf<Hilbert_next>;
    allPassCoefs(static_cast<double>(47.12389f) / unit->mRate->mSampleRate, unit->m_coefs);
    for (double& y : unit->m_y1)
        y = 0.0;
    Hilbert_next(unit, 1);
}

// ---------------------------------------------------------------- FreqShift

// Linear read of the sine wavetable at a 32-bit phase.
inline float lookupi1(const float* inTable, uint32 inPhase, int32 inLoMask)
{
    // An entry is a pair of floats, 8 bytes, so shifting by 13 instead of 16 yields a byte offset;
    // the mask drops leftover fraction bits and wraps the index to the table. Phase 0x00038000 has
    // index 3 and gives offset 24.
    const float* pair = reinterpret_cast<const float*>(reinterpret_cast<const char*>(inTable)
                                                       + ((inPhase >> 13) & static_cast<uint32>(inLoMask)));
    // Places the 16 fraction bits in the mantissa of a float from 1 to just under 2: 0x8000 gives
    // 1.5. The pair has to be stored for that range, so pair[0] + pair[1] is the value at the
    // index itself.
    const float frac = std::bit_cast<float>(0x3F800000u | ((inPhase & 0xFFFFu) << 7));
    return pair[0] + frac * pair[1];
}

// Runs a block in double on copies of the record's float coefficients and states. Construct it
// after those, m_lomask and m_radtoinc are set, and call store() at the end, or the states reached
// are lost. quarter is a quarter cycle, about n * 16384 phase units for a table of n entries.
struct ShiftState {
    double a[kSections];
    double s[kSections];
    const float* table;
    int32 lomask;
    uint32 quarter;

    explicit ShiftState(const FreqShift* unit)
        : table(ft->mSineWavetable), lomask(unit->m_lomask), quarter(phaseOf(unit->m_radtoinc * (pi / 2.0)))
    {
        for (int k = 0; k < kSections; ++k) {
            a[k] = unit->m_coefs[k];
            s[k] = unit->m_y1[k];
        }
    }
    float sample(float x, uint32 phase)
    {
        const double c1 = chain(static_cast<double>(x), a, s);
        const double c2 = chain(static_cast<double>(x), a + 6, s + 6);
        const double sn = lookupi1(table, phase, lomask);
        const double cs = lookupi1(table, phase + quarter, lomask);
        // The chains are about 90 degrees apart, so weighting them by cosine and sine and adding
        // cancels one of the two sidebands.
        return static_cast<float>(cs * c1 + sn * c2);
    }
    void store(FreqShift* unit) const
    {
        for (int k = 0; k < kSections; ++k)
            unit->m_y1[k] = static_cast<float>(zapgremlins(s[k]));
    }
};

inline uint32 phaseU(const FreqShift* unit) { return static_cast<uint32>(unit->m_phase); }
inline void setPhase(FreqShift* unit, uint32 inPhase) { unit->m_phase = static_cast<int32>(inPhase); }

void FreqShift_next_kk(FreqShift* unit, int inNumSamples)
{
    const float* x = in(unit, 0);
    float* o = out(unit, 0);
    const float phaseIn = in0(unit, 2);
    const double factor = static_cast<float>(unit->mRate->mSlopeFactor);
    // The change of the phase input is spread over the block as an extra increment and stays in
    // m_phase. Each part is truncated by itself; a negative one wraps modulo 2^32 and so steps
    // back: -1.5 becomes 0xFFFFFFFF, one unit backwards.
    const uint32 inc = phaseOf(unit->m_radtoinc * (phaseIn - unit->m_phasein) * factor)
        + phaseOf(unit->m_cpstoinc * in0(unit, 1));
    ShiftState st(unit);
    uint32 phase = phaseU(unit);
    for (int i = 0; i < inNumSamples; ++i) {
        o[i] = st.sample(x[i], phase);
        phase += inc;
    }
    setPhase(unit, phase);
    unit->m_phasein = phaseIn;
    st.store(unit);
}

void FreqShift_next_aa(FreqShift* unit, int inNumSamples)
{
    const float* x = in(unit, 0);
    const float* shift = in(unit, 1);
    const float* ph = in(unit, 2);
    float* o = out(unit, 0);
    ShiftState st(unit);
    uint32 phase = phaseU(unit);
    for (int i = 0; i < inNumSamples; ++i) {
        const float x0 = x[i];
        // The phase input shifts this read alone and is not accumulated; phase itself advances by
        // the shift frequency once the read position is taken.
        const uint32 at = phase + phaseOf(unit->m_radtoinc * ph[i]);
        phase += phaseOf(unit->m_cpstoinc * shift[i]);
        o[i] = st.sample(x0, at);
    }
    setPhase(unit, phase);
    st.store(unit);
}

void FreqShift_next_ak(FreqShift* unit, int inNumSamples)
{
    const float* x = in(unit, 0);
    const float* shift = in(unit, 1);
    float* o = out(unit, 0);
    const float next = in0(unit, 2);
    float cur = static_cast<float>(unit->m_phasein);
    const float slope = (next - cur) * static_cast<float>(unit->mRate->mSlopeFactor);
    ShiftState st(unit);
    uint32 phase = phaseU(unit);
    for (int i = 0; i < inNumSamples; ++i) {
        const float x0 = x[i];
        const uint32 at = phase + phaseOf(unit->m_radtoinc * cur);
        phase += phaseOf(unit->m_cpstoinc * shift[i]);
        cur += slope;
        o[i] = st.sample(x0, at);
    }
    setPhase(unit, phase);
    // Stores the target and not cur, so rounding in the summed slope does not carry into the next
    // block.
    unit->m_phasein = next;
    st.store(unit);
}

void FreqShift_next_ka(FreqShift* unit, int inNumSamples)
{
    const float* x = in(unit, 0);
    const float* ph = in(unit, 2);
    float* o = out(unit, 0);
    const uint32 inc = phaseOf(unit->m_cpstoinc * in0(unit, 1));
    ShiftState st(unit);
    uint32 phase = phaseU(unit);
    for (int i = 0; i < inNumSamples; ++i) {
        const float x0 = x[i];
        const uint32 at = phase + phaseOf(unit->m_radtoinc * ph[i]);
        phase += inc;
        o[i] = st.sample(x0, at);
    }
    setPhase(unit, phase);
    st.store(unit);
}

void FreqShift_Ctor(FreqShift* unit)
{
    if (!checkWiring(unit, 3))
        return;
    const bool shiftAudio = isAudio(unit, 1);
    const bool phaseAudio = isAudio(unit, 2);
    const bool kk = !shiftAudio && !phaseAudio;
    if (shiftAudio && phaseAudio)
        unit->mCalcFunc = calcOf<FreqShift_next_aa>;
    else if (shiftAudio)
        unit->mCalcFunc = calcOf<FreqShift_next_ak>;
    else if (phaseAudio)
        unit->mCalcFunc = calcOf<FreqShift_next_ka>;
    else
        unit->mCalcFunc = calcOf<FreqShift_next_kk>;
    // A cycle spans n * 65536 phase units, which fixes the units per radian and per Hz of one
    // sample. For n = 8192 a cycle is 2^29 units and m_lomask is 65528. The mask wraps the index
    // properly when n is a power of two.
    const double n = ft->mSineSize;
    unit->m_lomask = static_cast<int32>((ft->mSineSize - 1) * 8);
    unit->m_radtoinc = n * 10430.378350470453;
    unit->m_cpstoinc = n * unit->mRate->mSampleDur * 65536.0;
    unit->m_phaseoffset = 0;
    const float phaseIn = in0(unit, 2);
    // The kk form ramps from a phase already inside m_phase, so the input has to be placed there
    // now. The other forms add it at every read and would count it twice.
    setPhase(unit, kk ? phaseOf(unit->m_radtoinc * phaseIn) : 0u);
    unit->m_phasein = phaseIn;
    allPassCoefs(47.12388980384689 / unit->mRate->mSampleRate, unit->m_coefs);
    for (float& y : unit->m_y1)
        y = 0.f;
    ShiftState st(unit);
    const float y0 = st.sample(in0(unit, 0), phaseU(unit));
    st.store(unit);
    // This write comes before input 1 is read below; in a shared buffer the shift frequency would
    // be replaced by this sample.
    out(unit, 0)[0] = y0;
    setPhase(unit, phaseU(unit) + phaseOf(unit->m_cpstoinc * in0(unit, 1)));
}

const UnitRow kRows[] = {
    kind<Hilbert, Hilbert_Ctor>("Hilbert"),
    // Its output is written before the input is read through: never in the input's buffer.
    UnitRow{"FreqShift", sizeof(FreqShift), &unitFn<FreqShift, FreqShift_Ctor>, nullptr,
            kUnitDef_CantAliasInputsToOutputs},
};

} // namespace
} // namespace filter_hilbert_file

std::span<const UnitRow> hilbertKinds() { return filter_hilbert_file::kRows; }

} // namespace filter_ugens
