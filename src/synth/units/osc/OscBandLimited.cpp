// Band-limited oscillators built on the shared sine and cosecant tables:
// impulse train, sawtooth, pulse and windowed formant.

#include "synth/units/osc/OscFamily.h"

#include <algorithm>
#include <cmath>

#include "QX_CpuFeatures.h"

#if QX_HAVE_AVX2_FORMS
#include <immintrin.h>
#endif

namespace osc_ugens {
namespace osc_band_limited_file {
namespace {

inline uint32 toPhase(double inValue) { return qx_float_to_uint32_bits(inValue); }

struct Blip : public Unit {
    uint32 m_phase;
    int32 m_numharm, m_N;
    float m_freqin, m_scale;
    double m_cpstoinc;
};

struct Saw : public Unit {
    uint32 m_phase;
    int32 m_N;
    float m_freqin, m_scale, m_y1;
    double m_cpstoinc;
};

struct Pulse : public Unit {
    uint32 m_phase;
    int32 m_phaseoff;
    int32 m_N;
    float m_freqin, m_scale, m_y1;
    double m_cpstoinc;
};

struct Formant : public Unit {
    uint32 m_phase1, m_phase2, m_phase3;
    double m_cpstoinc;
};

constexpr float kCscMark = 1e20f;
constexpr float kLeak = 0.999f;

// Plain-table reads at a half-angle phase.
struct PlainIndex {
    uint32 i;
    float f;
    explicit PlainIndex(uint32 inPhase)
        : i((inPhase >> 16) & (kSineSize - 1)), f(phaseFrac1(inPhase) - 1.f)
    {
    }
};
inline float interp(const float* inTable, const PlainIndex& inAt)
{
    const float a = inTable[inAt.i];
    return a + (inTable[inAt.i + 1] - a) * inAt.f;
}

// (1/N)(cos t + ... + cos N t) at half-angle phase p, through the cosecant
// table; a division only near a zero of the sine.
inline float blipKernel(const float* sine, const float* csc, uint32 p, int32 N, float scale)
{
    const PlainIndex at(p);
    const uint32 rp = p * (2u * static_cast<uint32>(N) + 1u);
    const float c0 = csc[at.i];
    const float c1 = csc[at.i + 1];
    if (c0 == kCscMark || c1 == kCscMark) {
        const float denom = interp(sine, at);
        if (std::fabs(denom) < 0.0005f)
            return 1.f;
        return (interp(sine, PlainIndex(rp)) / denom - 1.f) * scale;
    }
    return ((c0 + (c1 - c0) * at.f) * interp(sine, PlainIndex(rp)) - 1.f) * scale;
}

// The ratio sin((2N+1)p)/sin(p) alone; 1/scale + 1 at a zero of the sine, so
// that scale * (r1 - r2) equals the difference of two kernels.
inline float blipRatio(const float* sine, const float* csc, uint32 p, int32 N, float scale)
{
    const PlainIndex at(p);
    const uint32 rp = p * (2u * static_cast<uint32>(N) + 1u);
    const float c0 = csc[at.i];
    const float c1 = csc[at.i + 1];
    if (c0 == kCscMark || c1 == kCscMark) {
        const float denom = interp(sine, at);
        if (std::fabs(denom) < 0.0005f)
            return 1.f / scale + 1.f;
        return interp(sine, PlainIndex(rp)) / denom;
    }
    return (c0 + (c1 - c0) * at.f) * interp(sine, PlainIndex(rp));
}

// Harmonics below Nyquist; 1 for 0, negative, NaN or too-low frequencies.
inline int32 maxHarmonics(const Unit* u, float inFreq)
{
    return std::max<int32>(1, qx_float_to_int32((u->mRate->mSampleRate * 0.5) / inFreq));
}

inline double halfAngleCpsToInc(const Unit* u)
{
    return ft->mSineSize * u->mRate->mSampleDur * 65536.0 * 0.5;
}

inline float larger(float a, float b) { return a > b ? a : b; }

// Integrator state beyond these bounds (or NaN) restarts from 0.
inline float cleanState(float y)
{
    const float m = std::fabs(y);
    return (m > 1e-15f && m < 1e15f) ? y : 0.f;
}

// What a block of Saw or Pulse uses: harmonic count, increment, crossfade.
struct Harmonics {
    int32 N;
    float scale;
    int32 prevN;
    float prevScale;
    uint32 inc;
    bool crossfade;
};

template <class U>
Harmonics followFrequency(U* unit, float freqin)
{
    Harmonics h{unit->m_N, unit->m_scale, unit->m_N, unit->m_scale, 0, false};
    if (freqin != unit->m_freqin) {
        h.N = maxHarmonics(unit, freqin);
        h.scale = 0.5f / static_cast<float>(h.N);
        if (h.N != unit->m_N) {
            h.crossfade = true;
            h.inc = toPhase(unit->m_cpstoinc * larger(freqin, unit->m_freqin));
        } else {
            h.inc = toPhase(unit->m_cpstoinc * freqin);
        }
        unit->m_N = h.N;
        unit->m_scale = h.scale;
    } else {
        h.inc = toPhase(unit->m_cpstoinc * freqin);
    }
    return h;
}

// ---------------------------------------------------------------------------
// Blip

void Blip_next(Unit* inUnit, int inNumSamples)
{
    Blip* unit = static_cast<Blip*>(inUnit);
    float* o = out(unit, 0);
    const float freqin = in0(unit, 0);
    const int32 numharm = qx_float_to_int32(in0(unit, 1));
    const float* sine = ft->mSine;
    const float* csc = ft->mCosecant;

    uint32 phase = unit->m_phase;
    uint32 inc;
    int32 N = unit->m_N;
    float scale = unit->m_scale;
    bool crossfade = false;
    int32 prevN = N;
    float prevScale = scale;
    if (numharm != unit->m_numharm || freqin != unit->m_freqin) {
        N = maxHarmonics(unit, freqin);
        if (N < numharm) {
            inc = toPhase(unit->m_cpstoinc * larger(freqin, unit->m_freqin));
        } else {
            N = std::max<int32>(numharm, 1);
            inc = toPhase(unit->m_cpstoinc * freqin);
        }
        scale = 0.5f / static_cast<float>(N);
        if (N != unit->m_N) {
            crossfade = true;
            unit->m_N = N;
            unit->m_scale = scale;
        } else {
            scale = unit->m_scale;
        }
    } else {
        inc = toPhase(unit->m_cpstoinc * freqin);
    }

    if (crossfade) {
        const float xslope = static_cast<float>(unit->mRate->mSlopeFactor);
        float x = 0.f;
        for (int i = 0; i < inNumSamples; ++i) {
            const float kOld = blipKernel(sine, csc, phase, prevN, prevScale);
            const float kNew = blipKernel(sine, csc, phase, N, scale);
            o[i] = kOld + x * (kNew - kOld);
            x += xslope;
            phase += inc;
        }
    } else {
        for (int i = 0; i < inNumSamples; ++i) {
            o[i] = blipKernel(sine, csc, phase, N, scale);
            phase += inc;
        }
    }
    unit->m_phase = phase;
    unit->m_freqin = freqin;
    unit->m_numharm = numharm;
}

void Blip_Ctor(Unit* inUnit)
{
    Blip* unit = static_cast<Blip*>(inUnit);
    if (!checkWiring(unit, 2))
        return;
    unit->mCalcFunc = &Blip_next;
    const float freq = in0(unit, 0);
    unit->m_freqin = freq;
    unit->m_numharm = qx_float_to_int32(in0(unit, 1));
    unit->m_cpstoinc = halfAngleCpsToInc(unit);
    unit->m_phase = 0;
    const int32 nyquistN = qx_float_to_int32((unit->mRate->mSampleRate * 0.5) / freq);
    unit->m_N = std::max<int32>(1, std::min(unit->m_numharm, nyquistN));
    unit->m_scale = 0.5f / static_cast<float>(unit->m_N);
    out(unit, 0)[0] = blipKernel(ft->mSine, ft->mCosecant, 0, unit->m_N, unit->m_scale);
}

// ---------------------------------------------------------------------------
// Saw: leaky integration of the impulse train.

// A block whose harmonic count changed fades from the old impulses to the new.
inline void sawCrossfade(Saw* unit, float* o, int inNumSamples, const Harmonics& h, uint32& ioPhase, float& ioY)
{
    const float* sine = ft->mSine;
    const float* csc = ft->mCosecant;
    const float xslope = static_cast<float>(unit->mRate->mSlopeFactor);
    float x = 0.f;
    uint32 phase = ioPhase;
    float y = ioY;
    for (int i = 0; i < inNumSamples; ++i) {
        const float kOld = blipKernel(sine, csc, phase, h.prevN, h.prevScale);
        const float kNew = blipKernel(sine, csc, phase, h.N, h.scale);
        y = kLeak * y + (kOld + x * (kNew - kOld));
        o[i] = y;
        x += xslope;
        phase += h.inc;
    }
    ioPhase = phase;
    ioY = y;
}

// Samples inFrom to inTo of a block at one harmonic count.
inline void sawRun(float* o, int inFrom, int inTo, const Harmonics& h, uint32& ioPhase, float& ioY)
{
    const float* sine = ft->mSine;
    const float* csc = ft->mCosecant;
    uint32 phase = ioPhase;
    float y = ioY;
    for (int i = inFrom; i < inTo; ++i) {
        y = kLeak * y + blipKernel(sine, csc, phase, h.N, h.scale);
        o[i] = y;
        phase += h.inc;
    }
    ioPhase = phase;
    ioY = y;
}

inline void sawFinish(Saw* unit, float freqin, uint32 phase, float y)
{
    unit->m_y1 = cleanState(y);
    unit->m_phase = phase;
    unit->m_freqin = freqin;
}

void Saw_next(Unit* inUnit, int inNumSamples)
{
    Saw* unit = static_cast<Saw*>(inUnit);
    float* o = out(unit, 0);
    const float freqin = in0(unit, 0);
    const Harmonics h = followFrequency(unit, freqin);
    uint32 phase = unit->m_phase;
    float y = unit->m_y1;
    if (h.crossfade)
        sawCrossfade(unit, o, inNumSamples, h, phase, y);
    else
        sawRun(o, 0, inNumSamples, h, phase, y);
    sawFinish(unit, freqin, phase, y);
}

#if QX_HAVE_AVX2_FORMS
// PlainIndex's fraction of eight phases.
QX_AVX2_FUNCTION inline __m256 fracOf(__m256i inPhase)
{
    const __m256i bits = _mm256_or_si256(_mm256_set1_epi32(0x3F800000),
                                         _mm256_and_si256(_mm256_slli_epi32(inPhase, 7), _mm256_set1_epi32(0x007FFF80)));
    return _mm256_sub_ps(_mm256_castsi256_ps(bits), _mm256_set1_ps(1.f));
}

// The pairs of table points at the eight indices of inAt (a point and the
// one after it), as two vectors: the first points and the second points,
// sample by sample. Plain loads of each pair, which are faster here than
// gathers. A pair is only four-byte aligned: the first load goes through the
// unaligned 64-bit form, since _mm_load_sd reads through a double pointer.
QX_AVX2_FUNCTION inline void pointPairs(const float* inTable, const uint32 (&inAt)[8], __m256& outFirst, __m256& outSecond)
{
    const auto two = [inTable](uint32 a, uint32 b) {
        const __m128d first = _mm_castsi128_pd(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(inTable + a)));
        return _mm_loadh_pd(first, reinterpret_cast<const double*>(inTable + b));
    };
    // Samples 0, 1, 4, 5 and 2, 3, 6, 7, so the in-lane shuffles leave them in order.
    const __m256 lo = _mm256_castpd_ps(_mm256_insertf128_pd(_mm256_castpd128_pd256(two(inAt[0], inAt[1])), two(inAt[4], inAt[5]), 1));
    const __m256 hi = _mm256_castpd_ps(_mm256_insertf128_pd(_mm256_castpd128_pd256(two(inAt[2], inAt[3])), two(inAt[6], inAt[7]), 1));
    outFirst = _mm256_shuffle_ps(lo, hi, _MM_SHUFFLE(2, 0, 2, 0));
    outSecond = _mm256_shuffle_ps(lo, hi, _MM_SHUFFLE(3, 1, 3, 1));
}

// The impulses of groups of eight samples at one harmonic count where the
// processor has AVX2, in the same single-precision operations and order as
// blipKernel; a group with an impulse next to a zero of the sine (the
// cosecant table's mark) takes the one-at-a-time form.
struct SawGroups {
    __m256i incs, rpMuls;
    __m256 one, mark, scale;
    uint32 inc, rpMul;

    QX_AVX2_FUNCTION explicit SawGroups(const Harmonics& h)
        : incs(_mm256_mullo_epi32(_mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7), _mm256_set1_epi32(static_cast<int>(h.inc)))),
          rpMuls(_mm256_set1_epi32(static_cast<int>(2u * static_cast<uint32>(h.N) + 1u))), one(_mm256_set1_ps(1.f)),
          mark(_mm256_set1_ps(kCscMark)), scale(_mm256_set1_ps(h.scale)), inc(h.inc),
          rpMul(2u * static_cast<uint32>(h.N) + 1u)
    {
    }

    // The group whose first sample is at inPhase, into outImpulses.
    QX_AVX2_FUNCTION void run(const float* sine, const float* csc, const Harmonics& h, uint32 inPhase,
                              float* outImpulses) const
    {
        constexpr uint32 kIndexMask = kSineSize - 1;
        uint32 at[8], at2[8];
        for (int k = 0; k < 8; ++k) {
            const uint32 p = inPhase + static_cast<uint32>(k) * inc;
            at[k] = (p >> 16) & kIndexMask;
            at2[k] = ((p * rpMul) >> 16) & kIndexMask;
        }
        __m256 c0, c1;
        pointPairs(csc, at, c0, c1);
        const __m256 marked = _mm256_or_ps(_mm256_cmp_ps(c0, mark, _CMP_EQ_OQ), _mm256_cmp_ps(c1, mark, _CMP_EQ_OQ));
        if (_mm256_movemask_ps(marked) != 0) {
            uint32 p = inPhase;
            for (int k = 0; k < 8; ++k, p += inc)
                outImpulses[k] = blipKernel(sine, csc, p, h.N, h.scale);
            return;
        }
        __m256 s0, s1;
        pointPairs(sine, at2, s0, s1);
        const __m256i p = _mm256_add_epi32(_mm256_set1_epi32(static_cast<int>(inPhase)), incs);
        const __m256 wave = _mm256_add_ps(s0, _mm256_mul_ps(_mm256_sub_ps(s1, s0), fracOf(_mm256_mullo_epi32(p, rpMuls))));
        const __m256 csc01 = _mm256_add_ps(c0, _mm256_mul_ps(_mm256_sub_ps(c1, c0), fracOf(p)));
        _mm256_store_ps(outImpulses, _mm256_mul_ps(_mm256_sub_ps(_mm256_mul_ps(csc01, wave), one), scale));
    }
};

// Eight impulses at a time (SawGroups). The leak's chain then runs sample
// by sample as in the plain form, a group behind the impulses: each group's
// impulses are worked out while the chain runs through the group before,
// so that the chain, which sets the pace, waits on nothing but itself.
QX_AVX2_FUNCTION void Saw_next_avx2(Unit* inUnit, int inNumSamples)
{
    Saw* unit = static_cast<Saw*>(inUnit);
    float* o = out(unit, 0);
    const float freqin = in0(unit, 0);
    const Harmonics h = followFrequency(unit, freqin);
    uint32 phase = unit->m_phase;
    float y = unit->m_y1;
    if (h.crossfade) {
        sawCrossfade(unit, o, inNumSamples, h, phase, y);
        sawFinish(unit, freqin, phase, y);
        return;
    }
    const float* sine = ft->mSine;
    const float* csc = ft->mCosecant;
    const SawGroups groups(h);
    alignas(32) float impulses[2][8];
    const int count = inNumSamples / 8;
    if (count > 0)
        groups.run(sine, csc, h, phase, impulses[0]);
    for (int g = 0; g < count; ++g) {
        if (g + 1 < count)
            groups.run(sine, csc, h, phase + 8u * h.inc, impulses[(g + 1) & 1]);
        const float* x = impulses[g & 1];
        float* piece = o + 8 * g;
        for (int k = 0; k < 8; ++k) {
            y = kLeak * y + x[k];
            piece[k] = y;
        }
        phase += 8u * h.inc;
    }
    sawRun(o, 8 * count, inNumSamples, h, phase, y);
    sawFinish(unit, freqin, phase, y);
}
#endif

void Saw_Ctor(Unit* inUnit)
{
    Saw* unit = static_cast<Saw*>(inUnit);
    if (!checkWiring(unit, 1))
        return;
    // The widest form this processor runs.
    const CalcForm* forms = nullptr;
    const int count = sawForms(&forms);
    unit->mCalcFunc = forms[count - 1].calc;
    unit->m_freqin = in0(unit, 0);
    unit->m_cpstoinc = halfAngleCpsToInc(unit);
    unit->m_N = maxHarmonics(unit, unit->m_freqin);
    unit->m_phase = 0;
    unit->m_scale = 0.5f / static_cast<float>(unit->m_N);
    unit->m_y1 = -0.46f;
    Saw_next(unit, 1);
    unit->m_phase = 0;
    unit->m_scale = 0.5f / static_cast<float>(unit->m_N);
    unit->m_y1 = -0.46f;
}

// ---------------------------------------------------------------------------
// Pulse: difference of two impulse trains, integrated.

void Pulse_next(Unit* inUnit, int inNumSamples)
{
    Pulse* unit = static_cast<Pulse*>(inUnit);
    float* o = out(unit, 0);
    const float freqin = in0(unit, 0);
    const float width = in0(unit, 1);
    const float* sine = ft->mSine;
    const float* csc = ft->mCosecant;
    const Harmonics h = followFrequency(unit, freqin);

    const int32 target = qx_float_to_int32(static_cast<float>(width * 268435456.f));
    const uint32 offSlope = toPhase((static_cast<double>(target) - unit->m_phaseoff) * unit->mRate->mSlopeFactor);
    uint32 phase = unit->m_phase;
    uint32 phase2 = phase + static_cast<uint32>(unit->m_phaseoff);
    const uint32 inc2 = h.inc + offSlope;
    unit->m_phaseoff = target;

    float y = unit->m_y1;
    if (h.crossfade) {
        const float xslope = static_cast<float>(unit->mRate->mSlopeFactor);
        float x = 0.f;
        for (int i = 0; i < inNumSamples; ++i) {
            const float a0 = blipKernel(sine, csc, phase, h.prevN, h.prevScale);
            const float a1 = blipKernel(sine, csc, phase, h.N, h.scale);
            const float b0 = blipKernel(sine, csc, phase2, h.prevN, h.prevScale);
            const float b1 = blipKernel(sine, csc, phase2, h.N, h.scale);
            const float ka = a0 + x * (a1 - a0);
            const float kb = b0 + x * (b1 - b0);
            y = kLeak * y + (ka - kb);
            o[i] = y;
            x += xslope;
            phase += h.inc;
            phase2 += inc2;
        }
    } else {
        const int32 N = h.N;
        const float scale = h.scale;
        for (int i = 0; i < inNumSamples; ++i) {
            const float r1 = blipRatio(sine, csc, phase, N, scale);
            const float r2 = blipRatio(sine, csc, phase2, N, scale);
            y = kLeak * y + scale * (r1 - r2);
            o[i] = y;
            phase += h.inc;
            phase2 += inc2;
        }
    }
    unit->m_y1 = cleanState(y);
    unit->m_phase = phase;
    unit->m_freqin = freqin;
}

void Pulse_Ctor(Unit* inUnit)
{
    Pulse* unit = static_cast<Pulse*>(inUnit);
    if (!checkWiring(unit, 2))
        return;
    unit->mCalcFunc = &Pulse_next;
    unit->m_freqin = in0(unit, 0);
    unit->m_cpstoinc = halfAngleCpsToInc(unit);
    unit->m_N = maxHarmonics(unit, unit->m_freqin);
    unit->m_scale = 0.5f / static_cast<float>(unit->m_N);
    unit->m_phase = 0;
    unit->m_phaseoff = 0;
    unit->m_y1 = 0.f;
    out(unit, 0)[0] = 0.f;
}

// ---------------------------------------------------------------------------
// Formant

constexpr int32 kFormantCycle = 1 << 29; // the whole sine table

inline float sineAt(const float* sine, uint32 inPhase) { return sine[(inPhase >> 16) & (kSineSize - 1)]; }

void Formant_next(Unit* inUnit, int inNumSamples)
{
    Formant* unit = static_cast<Formant*>(inUnit);
    float* o = out(unit, 0);
    const float* sine = ft->mSine;
    const float c = static_cast<float>(unit->m_cpstoinc);
    const int32 inc1 = qx_float_to_int32(in0(unit, 0) * c);
    const int32 inc2 = qx_float_to_int32(in0(unit, 1) * c);
    const int32 inc3 = qx_float_to_int32(in0(unit, 2) * c);
    const int32 w = std::max(inc1, inc3);
    uint32 phase1 = unit->m_phase1;
    uint32 phase2 = unit->m_phase2;
    uint32 phase3 = unit->m_phase3;
    for (int i = 0; i < inNumSamples; ++i) {
        if (static_cast<int32>(phase3) < kFormantCycle) {
            // 1 - cos of the window phase, from three quarters of a cycle on.
            o[i] = (1.f + sineAt(sine, phase3 + 402653184u)) * sineAt(sine, phase2);
            phase3 += static_cast<uint32>(w);
        } else {
            o[i] = 0.f;
        }
        phase1 += static_cast<uint32>(inc1);
        if (static_cast<int32>(phase1) > kFormantCycle && inc1 != 0) {
            phase1 -= static_cast<uint32>(kFormantCycle);
            // Restart the other phases where they would be at this point of the cycle.
            const int64 since = static_cast<int32>(phase1);
            phase2 = static_cast<uint32>(static_cast<int64>(inc2) * since / inc1);
            phase3 = static_cast<uint32>(static_cast<int64>(inc3) * since / inc1);
        } else {
            phase2 += static_cast<uint32>(inc2);
        }
    }
    unit->m_phase1 = phase1;
    unit->m_phase2 = phase2;
    unit->m_phase3 = phase3;
}

void Formant_Ctor(Unit* inUnit)
{
    Formant* unit = static_cast<Formant*>(inUnit);
    if (!checkWiring(unit, 3))
        return;
    unit->mCalcFunc = &Formant_next;
    unit->m_cpstoinc = ft->mSineSize * unit->mRate->mSampleDur * 65536.0;
    unit->m_phase1 = unit->m_phase2 = unit->m_phase3 = 0;
    out(unit, 0)[0] = (ft->mSine[6144] + 1.f) * ft->mSine[0];
}

} // namespace
} // namespace osc_band_limited_file

int sawForms(const CalcForm** outForms)
{
    static const CalcForm kForms[] = {
        {"one at a time", &osc_band_limited_file::Saw_next},
#if QX_HAVE_AVX2_FORMS
        {"eight impulses at a time (AVX2)", &osc_band_limited_file::Saw_next_avx2},
#endif
    };
    if (outForms)
        *outForms = kForms;
    constexpr int kAll = static_cast<int>(sizeof(kForms) / sizeof(kForms[0]));
    return qx_cpu_has_avx2() ? kAll : 1;
}

void defineBandLimitedUnits()
{
    ft->fDefineUnit("Formant", sizeof(osc_band_limited_file::Formant), &osc_band_limited_file::Formant_Ctor, nullptr, 0);
    ft->fDefineUnit("Blip", sizeof(osc_band_limited_file::Blip), &osc_band_limited_file::Blip_Ctor, nullptr, 0);
    ft->fDefineUnit("Saw", sizeof(osc_band_limited_file::Saw), &osc_band_limited_file::Saw_Ctor, nullptr, 0);
    ft->fDefineUnit("Pulse", sizeof(osc_band_limited_file::Pulse), &osc_band_limited_file::Pulse_Ctor, nullptr, 0);
}

} // namespace osc_ugens
