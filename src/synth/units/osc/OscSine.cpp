// Sine oscillators: the interpolating sine-table oscillator and its feedback
// form, the recursive resonator sine and the enveloped resonator grain.

#include "synth/units/osc/OscFamily.h"

#include <algorithm>
#include <bit>
#include <cmath>

#include "QX_CpuFeatures.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if QX_HAVE_AVX2_FORMS
#include <immintrin.h>
#endif

namespace osc_ugens {
namespace osc_sine_file {
namespace {

constexpr uint32 kSineLoMask = (kSineSize - 1) * 8;

struct SinOsc : public TableLookup {
    uint32 m_phase;
    float m_phasein;
    // The frequency input's bits and the increment they give: a control that
    // holds its value skips the conversions, which otherwise delay the
    // block's first table reads.
    uint32 m_freqBits;
    uint32 m_freqInc;
};

struct SinOscFB : public TableLookup {
    uint32 m_phase;
    float m_prevout;
    float m_feedback;
};

struct FSinOsc : public Unit {
    double m_b1, m_y1, m_y2, m_freq;
};

struct PSinGrain : public Unit {
    double m_b1, m_y1, m_y2, m_level, m_slope, m_curve;
    int32 mCounter;
};

inline uint32 toPhase(double inValue) { return qx_float_to_uint32_bits(inValue); }
inline uint32 toPhase(float inValue) { return qx_float_to_uint32_bits(inValue); }

#if defined(__SSE2__)
// Four lanes of lookupI: the same single-precision multiply and add per lane,
// so every sample is bit for bit the scalar one.
inline __m128 lookupI4(const float* inTable, __m128i inPhase)
{
    alignas(16) uint32 at[4];
    _mm_store_si128(reinterpret_cast<__m128i*>(at),
                    _mm_and_si128(_mm_srli_epi32(inPhase, 13), _mm_set1_epi32(static_cast<int>(kSineLoMask))));
    const char* base = reinterpret_cast<const char*>(inTable);
    const __m128i p01 = _mm_unpacklo_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(base + at[0])),
                                           _mm_loadl_epi64(reinterpret_cast<const __m128i*>(base + at[1])));
    const __m128i p23 = _mm_unpacklo_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(base + at[2])),
                                           _mm_loadl_epi64(reinterpret_cast<const __m128i*>(base + at[3])));
    const __m128 a = _mm_shuffle_ps(_mm_castsi128_ps(p01), _mm_castsi128_ps(p23), _MM_SHUFFLE(2, 0, 2, 0));
    const __m128 b = _mm_shuffle_ps(_mm_castsi128_ps(p01), _mm_castsi128_ps(p23), _MM_SHUFFLE(3, 1, 3, 1));
    const __m128i frac = _mm_or_si128(_mm_and_si128(_mm_slli_epi32(inPhase, 7), _mm_set1_epi32(0x007FFF80)),
                                      _mm_set1_epi32(0x3F800000));
    return _mm_add_ps(a, _mm_mul_ps(b, _mm_castsi128_ps(frac)));
}

// Phases p, p + d0, p + d0 + d1, p + d0 + d1 + d2 of four increments: the
// wrapping integer sums are exact in any order.
inline __m128i phaseRun4(uint32 inPhase, __m128i inIncs)
{
    __m128i sums = _mm_add_epi32(inIncs, _mm_slli_si128(inIncs, 4));
    sums = _mm_add_epi32(sums, _mm_slli_si128(sums, 8));
    // sums holds the inclusive sums; the phase of lane k excludes increment k.
    return _mm_add_epi32(_mm_set1_epi32(static_cast<int>(inPhase)), _mm_sub_epi32(sums, inIncs));
}

inline uint32 lastLane(__m128i inV) { return static_cast<uint32>(_mm_cvtsi128_si32(_mm_shuffle_epi32(inV, 0xFF))); }
#endif

// ---------------------------------------------------------------------------
// SinOsc

// Audio-rate frequency at a fixed phase offset; returns the phase after the run.
inline uint32 sineAudioFreq(float* o, const float* freqin, float cpstoinc, uint32 phase, uint32 offset,
                            int inNumSamples)
{
    const float* table = ft->mSineWavetable;
    int i = 0;
#if defined(__SSE2__)
    const __m128 cpstoinc4 = _mm_set1_ps(cpstoinc);
    const __m128i offset4 = _mm_set1_epi32(static_cast<int>(offset));
    for (; i + 4 <= inNumSamples; i += 4) {
        const __m128i incs = _mm_cvttps_epi32(_mm_mul_ps(cpstoinc4, _mm_loadu_ps(freqin + i)));
        const __m128i ph = phaseRun4(phase, incs);
        _mm_storeu_ps(o + i, lookupI4(table, _mm_add_epi32(ph, offset4)));
        phase = lastLane(ph) + lastLane(incs);
    }
#endif
    for (; i < inNumSamples; ++i) {
        const uint32 inc = toPhase(cpstoinc * freqin[i]);
        o[i] = lookupI(table, phase + offset, kSineLoMask);
        phase += inc;
    }
    return phase;
}

void SinOsc_next_ikk(Unit* inUnit, int inNumSamples)
{
    SinOsc* unit = static_cast<SinOsc*>(inUnit);
    float* o = out(unit, 0);
    const float freqin = in0(unit, 0);
    const float phasein = in0(unit, 1);
    const float* table = ft->mSineWavetable;

    // A change of the phase input is spread over the block as extra increment.
    const float phaseStep = (phasein - unit->m_phasein) * static_cast<float>(unit->mRate->mSlopeFactor);
    const uint32 inc = toPhase(unit->m_cpstoinc * freqin) + toPhase(static_cast<double>(phaseStep) * unit->m_radtoinc);
    unit->m_phasein = phasein;

    uint32 phase = unit->m_phase;
    int i = 0;
#if defined(__SSE2__)
    {
        __m128i ph = phaseRun4(phase, _mm_set1_epi32(static_cast<int>(inc)));
        const __m128i step = _mm_set1_epi32(static_cast<int>(inc * 4u));
        for (; i + 4 <= inNumSamples; i += 4) {
            _mm_storeu_ps(o + i, lookupI4(table, ph));
            ph = _mm_add_epi32(ph, step);
        }
        phase = static_cast<uint32>(_mm_cvtsi128_si32(ph));
    }
#endif
    for (; i < inNumSamples; ++i) {
        o[i] = lookupI(table, phase, kSineLoMask);
        phase += inc;
    }
    unit->m_phase = phase;
}

#if QX_HAVE_AVX2_FORMS
// The interpolating table holds, for point i, 2 s(i) - s(i + 1) and
// s(i + 1) - s(i) of the plain sine s. Both are single float operations on
// the plain points, so the wide form reads the plain points, half the bytes,
// and makes the pair itself: the table then stays in the first-level cache
// beside the synths' own data. The points are checked against the pair table
// once; if they do not make it exactly, the wide form is not offered.
alignas(64) float gSinePoints[kSineSize + 2];

bool makeSinePoints(const float* inSine, const float* inPairs)
{
    for (uint32 i = 0; i < kSineSize; ++i)
        gSinePoints[i] = inSine[i];
    gSinePoints[kSineSize] = inSine[0]; // the pair table wraps to point 0
    gSinePoints[kSineSize + 1] = inSine[1];
    for (uint32 i = 0; i < kSineSize; ++i) {
        const float a = gSinePoints[i], b = gSinePoints[i + 1];
        const float lo = (a + a) - b, slope = b - a;
        if (std::bit_cast<uint32>(lo) != std::bit_cast<uint32>(inPairs[2 * i])
            || std::bit_cast<uint32>(slope) != std::bit_cast<uint32>(inPairs[2 * i + 1]))
            return false;
    }
    return true;
}

// Points i and i + 1 of a scaled phase, as one unaligned 8-byte value: a
// pair is loaded into the low half of a register and the next one into its
// high half, two instructions that each read memory, where broadcasting
// every pair and blending them took twice as many.
QX_AVX2_FUNCTION inline const double* pointsAt(uint32 inScaledPhase)
{
    return reinterpret_cast<const double*>(gSinePoints + (inScaledPhase >> 19));
}

QX_AVX2_FUNCTION inline __m128d twoPoints(uint32 inScaledPhase, uint32 inNextScaledPhase)
{
    const __m128i first = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(pointsAt(inScaledPhase)));
    return _mm_loadh_pd(_mm_castsi128_pd(first), pointsAt(inNextScaledPhase));
}

// SinOsc_next_ikk eight lanes at a time; each lane makes the same multiply
// and add as lookupI on the same pair. The table index runs in a general
// register as the phase shifted left by three: its top 13 bits are then the
// index, the shift drops only phase bits the index masks off anyway, and a
// constant increment wraps the same way. (Gathers were slower here than
// plain loads.)
QX_AVX2_FUNCTION void SinOsc_next_ikk_avx2(Unit* inUnit, int inNumSamples)
{
    SinOsc* unit = static_cast<SinOsc*>(inUnit);
    float* o = out(unit, 0);
    const float freqin = in0(unit, 0);
    const float phasein = in0(unit, 1);

    const float phaseDiff = phasein - unit->m_phasein;
    const uint32 freqBits = std::bit_cast<uint32>(freqin);
    uint32 inc = unit->m_freqInc;
    if (freqBits != unit->m_freqBits) [[unlikely]] {
        inc = toPhase(unit->m_cpstoinc * freqin);
        unit->m_freqBits = freqBits;
        unit->m_freqInc = inc;
    }
    // An unchanged phase input adds exactly 0.
    if (phaseDiff != 0.f) [[unlikely]]
        inc += toPhase(static_cast<double>(phaseDiff * static_cast<float>(unit->mRate->mSlopeFactor)) * unit->m_radtoinc);
    unit->m_phasein = phasein;

    uint32 phase = unit->m_phase;
    int i = 0;
    {
        const __m256i lanes = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
        __m256i ph = _mm256_add_epi32(_mm256_set1_epi32(static_cast<int>(phase)),
                                      _mm256_mullo_epi32(lanes, _mm256_set1_epi32(static_cast<int>(inc))));
        const __m256i step = _mm256_set1_epi32(static_cast<int>(inc * 8u));
        const __m256i fracMask = _mm256_set1_epi32(0x007FFF80);
        const __m256i one = _mm256_set1_epi32(0x3F800000);
        uint32 q = phase << 3;
        // The lanes' offsets from the running phase. Hidden from the
        // optimiser, which would otherwise rebuild them as one chain of
        // additions from lane to lane: eight dependent steps per group of
        // eight samples, which set the oscillator's pace.
        uint32 d1 = inc << 3, d2 = d1 * 2u, d3 = d1 * 3u, d4 = d1 * 4u, d8 = d1 * 8u;
        asm("" : "+r"(d1), "+r"(d2), "+r"(d3), "+r"(d4), "+r"(d8));
        for (; i + 8 <= inNumSamples; i += 8) {
            const uint32 q4 = q + d4;
            const __m128d x0 = twoPoints(q, q + d1);
            const __m128d x2 = twoPoints(q + d2, q + d3);
            const __m128d x4 = twoPoints(q4, q4 + d1);
            const __m128d x6 = twoPoints(q4 + d2, q4 + d3);
            q += d8;
            // Points of samples 0, 1, 4, 5 and of 2, 3, 6, 7, so that the
            // in-lane shuffles leave the samples in order.
            const __m256 lo = _mm256_castpd_ps(_mm256_insertf128_pd(_mm256_castpd128_pd256(x0), x4, 1));
            const __m256 hi = _mm256_castpd_ps(_mm256_insertf128_pd(_mm256_castpd128_pd256(x2), x6, 1));
            const __m256 s0 = _mm256_shuffle_ps(lo, hi, _MM_SHUFFLE(2, 0, 2, 0));
            const __m256 s1 = _mm256_shuffle_ps(lo, hi, _MM_SHUFFLE(3, 1, 3, 1));
            const __m256 a = _mm256_sub_ps(_mm256_add_ps(s0, s0), s1);
            const __m256 b = _mm256_sub_ps(s1, s0);
            const __m256i frac = _mm256_or_si256(_mm256_and_si256(_mm256_slli_epi32(ph, 7), fracMask), one);
            _mm256_storeu_ps(o + i, _mm256_add_ps(a, _mm256_mul_ps(b, _mm256_castsi256_ps(frac))));
            ph = _mm256_add_epi32(ph, step);
        }
        phase = static_cast<uint32>(_mm256_cvtsi256_si32(ph));
    }
    // A block that is not a multiple of eight ends in the pair table.
    if (i < inNumSamples) [[unlikely]] {
        const float* table = ft->mSineWavetable;
        for (; i < inNumSamples; ++i) {
            o[i] = lookupI(table, phase, kSineLoMask);
            phase += inc;
        }
    }
    unit->m_phase = phase;
}
#endif

void SinOsc_next_ika(Unit* inUnit, int inNumSamples)
{
    SinOsc* unit = static_cast<SinOsc*>(inUnit);
    float* o = out(unit, 0);
    const float* phasein = in(unit, 1);
    const float* table = ft->mSineWavetable;
    const uint32 inc = toPhase(unit->m_cpstoinc * in0(unit, 0));
    const float radtoinc = static_cast<float>(unit->m_radtoinc);

    uint32 phase = unit->m_phase;
    int i = 0;
#if defined(__SSE2__)
    {
        // cvttps2dq gives per lane what the scalar conversion gives.
        const __m128 radtoinc4 = _mm_set1_ps(radtoinc);
        __m128i ph = phaseRun4(phase, _mm_set1_epi32(static_cast<int>(inc)));
        const __m128i step = _mm_set1_epi32(static_cast<int>(inc * 4u));
        for (; i + 4 <= inNumSamples; i += 4) {
            const __m128i offset = _mm_cvttps_epi32(_mm_mul_ps(radtoinc4, _mm_loadu_ps(phasein + i)));
            _mm_storeu_ps(o + i, lookupI4(table, _mm_add_epi32(ph, offset)));
            ph = _mm_add_epi32(ph, step);
        }
        phase = static_cast<uint32>(_mm_cvtsi128_si32(ph));
    }
#endif
    for (; i < inNumSamples; ++i) {
        const uint32 offset = toPhase(radtoinc * phasein[i]);
        o[i] = lookupI(table, phase + offset, kSineLoMask);
        phase += inc;
    }
    unit->m_phase = phase;
}

void SinOsc_next_iaa(Unit* inUnit, int inNumSamples)
{
    SinOsc* unit = static_cast<SinOsc*>(inUnit);
    float* o = out(unit, 0);
    const float* freqin = in(unit, 0);
    const float* phasein = in(unit, 1);
    const float* table = ft->mSineWavetable;
    const float cpstoinc = static_cast<float>(unit->m_cpstoinc);
    const float radtoinc = static_cast<float>(unit->m_radtoinc);

    uint32 phase = unit->m_phase;
    int i = 0;
#if defined(__SSE2__)
    {
        const __m128 radtoinc4 = _mm_set1_ps(radtoinc);
        const __m128 cpstoinc4 = _mm_set1_ps(cpstoinc);
        for (; i + 4 <= inNumSamples; i += 4) {
            const __m128i offset = _mm_cvttps_epi32(_mm_mul_ps(radtoinc4, _mm_loadu_ps(phasein + i)));
            const __m128i incs = _mm_cvttps_epi32(_mm_mul_ps(cpstoinc4, _mm_loadu_ps(freqin + i)));
            const __m128i ph = phaseRun4(phase, incs);
            _mm_storeu_ps(o + i, lookupI4(table, _mm_add_epi32(ph, offset)));
            phase = lastLane(ph) + lastLane(incs);
        }
    }
#endif
    for (; i < inNumSamples; ++i) {
        const uint32 offset = toPhase(radtoinc * phasein[i]);
        const uint32 inc = toPhase(cpstoinc * freqin[i]);
        o[i] = lookupI(table, phase + offset, kSineLoMask);
        phase += inc;
    }
    unit->m_phase = phase;
}

void SinOsc_next_iak(Unit* inUnit, int inNumSamples)
{
    SinOsc* unit = static_cast<SinOsc*>(inUnit);
    float* o = out(unit, 0);
    const float* freqin = in(unit, 0);
    const float phasein = in0(unit, 1);
    const float* table = ft->mSineWavetable;
    const float cpstoinc = static_cast<float>(unit->m_cpstoinc);
    const float radtoinc = static_cast<float>(unit->m_radtoinc);

    uint32 phase = unit->m_phase;
    if (phasein != unit->m_phasein) {
        const float slope = (phasein - unit->m_phasein) * static_cast<float>(unit->mRate->mSlopeFactor);
        float pm = unit->m_phasein;
        for (int i = 0; i < inNumSamples; ++i) {
            const uint32 offset = toPhase(radtoinc * pm);
            const uint32 inc = toPhase(cpstoinc * freqin[i]);
            o[i] = lookupI(table, phase + offset, kSineLoMask);
            pm += slope;
            phase += inc;
        }
    } else {
        phase = sineAudioFreq(o, freqin, cpstoinc, phase, toPhase(radtoinc * phasein), inNumSamples);
    }
    unit->m_phase = phase;
    unit->m_phasein = phasein;
}

void SinOsc_next_iai(Unit* inUnit, int inNumSamples)
{
    SinOsc* unit = static_cast<SinOsc*>(inUnit);
    float* o = out(unit, 0);
    const float* freqin = in(unit, 0);
    const float cpstoinc = static_cast<float>(unit->m_cpstoinc);
    const uint32 offset = toPhase(static_cast<float>(unit->m_radtoinc) * unit->m_phasein);

    unit->m_phase = sineAudioFreq(o, freqin, cpstoinc, unit->m_phase, offset, inNumSamples);
}

void SinOsc_Ctor(Unit* inUnit)
{
    SinOsc* unit = static_cast<SinOsc*>(inUnit);
    if (!checkWiring(unit, 2))
        return;
    unit->m_phasein = in0(unit, 1);
    unit->m_radtoinc = kSineSize * (65536.0 / twopi);
    unit->m_cpstoinc = kSineSize * unit->mRate->mSampleDur * 65536.0;
    unit->m_freqBits = std::bit_cast<uint32>(in0(unit, 0));
    unit->m_freqInc = toPhase(unit->m_cpstoinc * in0(unit, 0));
    unit->m_lomask = static_cast<int32>(kSineLoMask);
    unit->mTableSize = -1;
    unit->m_buf = nullptr;
    unit->m_fbufnum = 0.f;

    const int freqRate = inRate(unit, 0);
    const int phaseRate = inRate(unit, 1);
    const float* table = ft->mSineWavetable;
    if (freqRate == calc_FullRate) {
        if (phaseRate == calc_FullRate)
            unit->mCalcFunc = &SinOsc_next_iaa;
        else if (phaseRate == calc_BufRate)
            unit->mCalcFunc = &SinOsc_next_iak;
        else
            unit->mCalcFunc = &SinOsc_next_iai;
    } else if (phaseRate == calc_FullRate) {
        unit->mCalcFunc = &SinOsc_next_ika;
    } else {
        const CalcForm* forms = nullptr;
        const int numForms = sineControlRateForms(&forms);
        unit->mCalcFunc = forms[numForms - 1].calc;
        unit->m_phase = toPhase(unit->m_radtoinc * unit->m_phasein);
        out(unit, 0)[0] = lookupI(table, unit->m_phase, kSineLoMask);
        return;
    }
    out(unit, 0)[0] = lookupI(table, toPhase(static_cast<float>(unit->m_radtoinc) * unit->m_phasein), kSineLoMask);
    unit->m_phase = 0;
}

// ---------------------------------------------------------------------------
// SinOscFB

void SinOscFB_next_kk(Unit* inUnit, int inNumSamples)
{
    SinOscFB* unit = static_cast<SinOscFB*>(inUnit);
    float* o = out(unit, 0);
    const float* table = ft->mSineWavetable;
    const float target = static_cast<float>(unit->m_radtoinc * in0(unit, 1));
    float feedback = unit->m_feedback;
    const float slope = (target - feedback) * static_cast<float>(unit->mRate->mSlopeFactor);
    const uint32 inc = toPhase(unit->m_cpstoinc * in0(unit, 0));

    uint32 phase = unit->m_phase;
    float prevout = unit->m_prevout;
    for (int i = 0; i < inNumSamples; ++i) {
        prevout = lookupI(table, phase + toPhase(feedback * prevout), kSineLoMask);
        o[i] = prevout;
        feedback += slope;
        phase += inc;
    }
    unit->m_phase = phase;
    unit->m_prevout = prevout;
    unit->m_feedback = feedback;
}

void SinOscFB_Ctor(Unit* inUnit)
{
    SinOscFB* unit = static_cast<SinOscFB*>(inUnit);
    if (!checkWiring(unit, 2))
        return;
    unit->m_lomask = static_cast<int32>(kSineLoMask);
    unit->m_radtoinc = kSineSize * (65536.0 / twopi);
    unit->m_cpstoinc = kSineSize * unit->mRate->mSampleDur * 65536.0;
    unit->mTableSize = -1;
    unit->m_buf = nullptr;
    unit->m_fbufnum = 0.f;
    unit->m_prevout = 0.f;
    unit->m_feedback = static_cast<float>(unit->m_radtoinc * in0(unit, 1));
    unit->mCalcFunc = &SinOscFB_next_kk;

    // Sample 0 as the calc function makes it at phase 0; the phase stays put.
    const float first = lookupI(ft->mSineWavetable, toPhase(unit->m_feedback * 0.f), kSineLoMask);
    out(unit, 0)[0] = first;
    unit->m_phase = 0;
    unit->m_prevout = first;
}

// ---------------------------------------------------------------------------
// FSinOsc

// Runs exactly the rate's block, in passes of three, whatever count is asked.
inline void fsinosc_run(FSinOsc* unit)
{
    float* o = out(unit, 0);
    const double b1 = unit->m_b1;
    double y1 = unit->m_y1;
    double y2 = unit->m_y2;
    const int loops = unit->mRate->mFilterLoops;
    const int remain = unit->mRate->mFilterRemain;
    for (int i = 0; i < loops; ++i) {
        const double y0 = b1 * y1 - y2;
        y2 = b1 * y0 - y1;
        y1 = b1 * y2 - y0;
        o[0] = static_cast<float>(y0);
        o[1] = static_cast<float>(y2);
        o[2] = static_cast<float>(y1);
        o += 3;
    }
    for (int i = 0; i < remain; ++i) {
        const double y0 = b1 * y1 - y2;
        *o++ = static_cast<float>(y0);
        y2 = y1;
        y1 = y0;
    }
    unit->m_y1 = y1;
    unit->m_y2 = y2;
}

void FSinOsc_next(Unit* inUnit, int)
{
    FSinOsc* unit = static_cast<FSinOsc*>(inUnit);
    const float freq = in0(unit, 0);
    if (freq != unit->m_freq) {
        unit->m_freq = freq;
        unit->m_b1 = 2.0 * std::cos(unit->m_freq * unit->mRate->mRadiansPerSample);
    }
    fsinosc_run(unit);
}

void FSinOsc_next_i(Unit* inUnit, int)
{
    fsinosc_run(static_cast<FSinOsc*>(inUnit));
}

void FSinOsc_Ctor(Unit* inUnit)
{
    FSinOsc* unit = static_cast<FSinOsc*>(inUnit);
    if (!checkWiring(unit, 2))
        return;
    unit->mCalcFunc = inRate(unit, 0) == calc_ScalarRate ? &FSinOsc_next_i : &FSinOsc_next;
    unit->m_freq = in0(unit, 0);
    const float phase = in0(unit, 1);
    const float w = static_cast<float>(unit->m_freq * unit->mRate->mRadiansPerSample);
    // As the calc function computes it: in single precision 2·cos(w) is 2.0
    // exactly below about 3.5e-4 rad (some 2.7 Hz at 48 kHz), which makes the
    // recursion a ramp, and a few ulps off above it, which detunes a low sine.
    unit->m_b1 = 2.0 * std::cos(unit->m_freq * unit->mRate->mRadiansPerSample);
    unit->m_y1 = std::sin(phase - w);
    unit->m_y2 = std::sin(phase - 2.f * w);
    out(unit, 0)[0] = static_cast<float>(unit->m_b1 * unit->m_y1 - unit->m_y2);
}

// ---------------------------------------------------------------------------
// PSinGrain

void PSinGrain_next(Unit* inUnit, int inNumSamples)
{
    PSinGrain* unit = static_cast<PSinGrain*>(inUnit);
    float* o = out(unit, 0);
    const float b1 = static_cast<float>(unit->m_b1);
    float y1 = static_cast<float>(unit->m_y1);
    float y2 = static_cast<float>(unit->m_y2);
    float level = static_cast<float>(unit->m_level);
    float slope = static_cast<float>(unit->m_slope);
    const float curve = static_cast<float>(unit->m_curve);
    int32 counter = unit->mCounter;

    int remain = inNumSamples;
    while (remain > 0) {
        if (counter <= 0) {
            std::fill(o, o + remain, 0.f);
            break;
        }
        const int k = std::min<int>(remain, counter);
        for (int i = 0; i < k; ++i) {
            const float y0 = b1 * y1 - y2;
            o[i] = y0 * level;
            level += slope;
            slope += curve;
            y2 = y1;
            y1 = y0;
        }
        o += k;
        remain -= k;
        counter -= k;
        if (counter <= 0)
            ft->fNodeEnd(&unit->mParent->mNode);
    }
    unit->mCounter = counter;
    unit->m_level = level;
    unit->m_slope = slope;
    unit->m_y1 = y1;
    unit->m_y2 = y2;
}

void PSinGrain_Ctor(Unit* inUnit)
{
    PSinGrain* unit = static_cast<PSinGrain*>(inUnit);
    if (!checkWiring(unit, 3))
        return;
    unit->mCalcFunc = &PSinGrain_next;
    const float freq = in0(unit, 0);
    const float dur = in0(unit, 1);
    const float amp = in0(unit, 2);
    const float w = static_cast<float>(freq * unit->mRate->mRadiansPerSample);
    float sinw, cosw;
    ::sincosf(w, &sinw, &cosw);
    const float sdur = static_cast<float>(unit->mRate->mSampleRate * dur);
    const float rdur = 1.f / sdur;
    const float rdur2 = rdur * rdur;
    unit->m_level = 0.0;
    unit->m_slope = 4.f * (rdur - rdur2);
    unit->m_curve = -8.f * rdur2;
    unit->mCounter = qx_float_to_int32(sdur + 0.5);
    unit->m_b1 = 2.0 * static_cast<double>(cosw);
    unit->m_y1 = -sinw * amp;
    unit->m_y2 = -std::sin(2.f * w) * amp;
    out(unit, 0)[0] = static_cast<float>(unit->m_b1 * unit->m_y1 - unit->m_y2);
}

} // namespace
} // namespace osc_sine_file

int sineControlRateForms(const CalcForm** outForms)
{
    static const CalcForm kForms[] = {
        {"four lanes", &osc_sine_file::SinOsc_next_ikk, vector_forms::CpuFlag::none},
#if QX_HAVE_AVX2_FORMS
        {"eight lanes (AVX2)", &osc_sine_file::SinOsc_next_ikk_avx2, vector_forms::CpuFlag::avx2},
#endif
    };
    *outForms = kForms;
#if QX_HAVE_AVX2_FORMS
    // The eight-lane form reads points made from the table; where they could
    // not be made exactly, it would not give the lookup's samples.
    static const bool pointsExact = osc_sine_file::makeSinePoints(ft->mSine, ft->mSineWavetable);
    if (!pointsExact)
        return 1;
#endif
    return vector_forms::runnablePrefix<CalcForm>(kForms);
}

void defineSineUnits()
{
    ft->fDefineUnit("FSinOsc", sizeof(osc_sine_file::FSinOsc), &osc_sine_file::FSinOsc_Ctor, nullptr, 0);
    ft->fDefineUnit("PSinGrain", sizeof(osc_sine_file::PSinGrain), &osc_sine_file::PSinGrain_Ctor, nullptr, 0);
    ft->fDefineUnit("SinOsc", sizeof(osc_sine_file::SinOsc), &osc_sine_file::SinOsc_Ctor, nullptr, 0);
    ft->fDefineUnit("SinOscFB", sizeof(osc_sine_file::SinOscFB), &osc_sine_file::SinOscFB_Ctor, nullptr, 0);
}

} // namespace osc_ugens
