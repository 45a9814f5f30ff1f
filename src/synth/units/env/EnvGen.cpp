// EnvGen: the breakpoint envelope. A stage is started once (all transcendental
// work happens there); the per-sample work is one recurrence step with the
// coefficients held in locals.

#include "synth/units/env/EnvFamily.h"

#include "QX_CpuFeatures.h"
#include "QX_FloatToInt.h"
#include "vkit/vkit.h"

#if QX_HAVE_AVX2_FORMS
#include <immintrin.h>
#endif

#include <cmath>
#include <cstdint>

namespace env_ugens {
namespace env_gen_file {
namespace {

InterfaceTable* ft = nullptr;

enum {
    kEnvGen_gate = 0,
    kEnvGen_levelScale,
    kEnvGen_levelBias,
    kEnvGen_timeScale,
    kEnvGen_doneAction,
    kEnvGen_initLevel,
    kEnvGen_numStages,
    kEnvGen_releaseNode,
    kEnvGen_loopNode,
    kEnvGen_nodeOffset
};

constexpr int kNotStarted = 1000000000;
constexpr int kForever = 2147483647;

struct EnvGen : public Unit {
    double m_a2, m_b1, m_y1, m_y2, m_grow, m_level, m_endLevel, m_stageResidual;
    int m_counter, m_stage, m_shape, m_releaseNode;
    float m_prevGate;
    bool m_released;
};

inline float zin0(const Unit* u, int i) { return u->mInBuf[i][0]; }

// Sample counts saturate instead of wrapping for stages beyond the int32 range;
// NaN gives INT32_MIN, which every caller turns into a one-sample stage.
inline int32 truncCount(double inSamples)
{
    if (inSamples >= 2147483647.0)
        return kForever;
    return qx_float_to_int32(inSamples);
}

// A definition that claims stages its inputs do not hold ends the synth rather
// than reading past the input array. The whole block is cleared so nothing
// stale leaves the unit in its last block.
void EnvGen_fail(EnvGen* unit)
{
    ft->fPrint("envelope went past end of inputs.\n");
    ft->fClearUnitOutputs(unit, unit->mBufLength);
    ft->fNodeEnd(&unit->mParent->mNode);
}

bool EnvGen_initSegment(EnvGen* unit, int& counter, double& level, double duration)
{
    const int64_t base = int64_t(kEnvGen_nodeOffset) + 4 * int64_t(unit->m_stage);
    if (base < 0 || base + 4 > int64_t(unit->mNumInputs)) {
        EnvGen_fail(unit);
        return false;
    }
    const int b = int(base);

    const float prevEnd = float(unit->m_endLevel);
    if (unit->m_shape == kShape_Hold)
        level = prevEnd;

    const float endLevelF = zin0(unit, b) * zin0(unit, kEnvGen_levelScale) + zin0(unit, kEnvGen_levelBias);
    const double E = endLevelF;
    if (duration < 0.0)
        duration = double(zin0(unit, b + 1) * zin0(unit, kEnvGen_timeScale));
    int shape = qx_float_to_int32(zin0(unit, b + 2));
    const double curve = zin0(unit, b + 3);
    unit->m_endLevel = E;

    const double f = unit->mRate->mSampleRate * duration + unit->m_stageResidual;
    const int32 n = truncCount(f);
    counter = n > 0 ? n : 1;
    const double N = f >= 1.0 ? f : 1.0;
    unit->m_stageResidual = f - double(counter);
    if (n <= 1)
        shape = kShape_Linear;

    double L = level;
    switch (shape) {
    case kShape_Step:
        L = E;
        break;
    case kShape_Linear:
        unit->m_grow = (E - L) / N;
        break;
    case kShape_Exponential: {
        L = envSafeExpEnd(L, double(endLevelF));
        const double e = envSafeExpEnd(E, L);
        unit->m_grow = std::pow(e / L, 1.0 / N);
        break;
    }
    case kShape_Sine: {
        const double w = pi / N;
        unit->m_a2 = (E + L) * 0.5;
        unit->m_b1 = 2.0 * std::cos(w);
        unit->m_y1 = (E - L) * 0.5;
        unit->m_y2 = unit->m_y1 * std::sin(pi * 0.5 - w);
        L = unit->m_a2 - unit->m_y1;
        break;
    }
    case kShape_Welch: {
        const double w = (pi * 0.5) / N;
        unit->m_b1 = 2.0 * std::cos(w);
        if (E >= L) {
            unit->m_a2 = L;
            unit->m_y1 = 0.0;
            unit->m_y2 = -std::sin(w) * (E - L);
        } else {
            unit->m_a2 = E;
            unit->m_y1 = L - E;
            unit->m_y2 = std::cos(w) * (L - E);
        }
        L = unit->m_a2 + unit->m_y1;
        break;
    }
    case kShape_Curve:
        if (std::fabs(curve) < 0.001) {
            shape = kShape_Linear;
            unit->m_grow = (E - L) / N;
        } else {
            const double a1 = (E - L) / (1.0 - std::exp(curve));
            unit->m_a2 = L + a1;
            unit->m_b1 = a1;
            unit->m_grow = std::exp(curve / N);
        }
        break;
    case kShape_Squared:
        unit->m_y1 = envSignedSqrt(L);
        unit->m_y2 = envSignedSqrt(E);
        unit->m_grow = (unit->m_y2 - unit->m_y1) / N;
        break;
    case kShape_Cubed:
        unit->m_y1 = std::cbrt(L);
        unit->m_y2 = std::cbrt(E);
        unit->m_grow = (unit->m_y2 - unit->m_y1) / N;
        break;
    case kShape_Hold:
        L = prevEnd;
        break;
    default:
        break;
    }
    unit->m_shape = shape;
    level = L;
    return true;
}

// Gate rules. Returns false when an event changed the stage; outFailed is set
// when a forced release found no stage inputs (the unit has then already
// cleared its outputs and ended its synth).
bool check_gate(EnvGen* unit, float prevGate, float gate, int& counter, double level, int counterOffset,
                bool& outFailed)
{
    if (prevGate <= 0.f && gate > 0.f) {
        unit->m_stage = -1;
        unit->m_released = false;
        unit->mDone = 0;
        counter = counterOffset;
        unit->m_stageResidual = 0.0;
        return false;
    }
    if (gate <= -1.f && prevGate > -1.f) {
        const float releaseTime = -gate - 1.f;
        unit->m_stage = qx_float_to_int32(zin0(unit, kEnvGen_numStages) - 1.f);
        unit->m_released = true;
        double scratchLevel = level;
        if (!EnvGen_initSegment(unit, counter, scratchLevel, releaseTime)) {
            outFailed = true;
            return false;
        }
        counter += counterOffset;
        unit->m_stageResidual = 0.0;
        return false;
    }
    if (prevGate > 0.f && gate <= 0.f && unit->m_releaseNode >= 0 && !unit->m_released) {
        counter = counterOffset;
        unit->m_stage = unit->m_releaseNode - 1;
        unit->m_released = true;
        unit->m_stageResidual = 0.0;
        return false;
    }
    return true;
}

bool EnvGen_nextSegment(EnvGen* unit, int& counter, double& level)
{
    const int32 numStages = qx_float_to_int32(zin0(unit, kEnvGen_numStages));
    const int64_t next = int64_t(unit->m_stage) + 1;
    if (next >= numStages) {
        counter = kForever;
        unit->m_shape = kShape_Step;
        unit->mDone = 1;
        ft->fDoneAction(qx_float_to_int32(zin0(unit, kEnvGen_doneAction)), unit);
        return true;
    }
    if (next == qx_float_to_int32(zin0(unit, kEnvGen_releaseNode)) && !unit->m_released) {
        const int32 loopNode = qx_float_to_int32(zin0(unit, kEnvGen_loopNode));
        if (loopNode >= 0 && loopNode < numStages) {
            unit->m_stage = loopNode;
            return EnvGen_initSegment(unit, counter, level, -1.0);
        }
        unit->m_shape = kShape_Sustain;
        level = unit->m_endLevel;
        counter = kForever;
        return true;
    }
    unit->m_stage = int(next);
    return EnvGen_initSegment(unit, counter, level, -1.0);
}

struct NoCheck {
    bool operator()(int, double) const { return true; }
};

template <bool kCheckGate, class Check, class Step>
inline int EnvGen_run(float* out, double& L, int n, Check& check, Step step)
{
    int i = 0;
    for (; i < n; ++i) {
        if constexpr (kCheckGate) {
            if (!check(i, L))
                break;
        }
        out[i] = float(L);
        step(L);
    }
    return i;
}

// Writes up to n samples of the current stage and advances out and level. With
// kCheckGate the check runs before every sample and the run stops at the first
// event; the stage's coefficients are then stale and are not written back.
template <bool kCheckGate, class Check>
inline int EnvGen_perform(EnvGen* unit, float*& out, double& level, int n, Check& check)
{
    double L = level;
    int done = 0;
    switch (unit->m_shape) {
    case kShape_Linear: {
        const double grow = unit->m_grow;
        done = EnvGen_run<kCheckGate>(out, L, n, check, [grow](double& x) { x += grow; });
        break;
    }
    case kShape_Exponential: {
        const double grow = unit->m_grow;
        done = EnvGen_run<kCheckGate>(out, L, n, check, [grow](double& x) { x *= grow; });
        break;
    }
    case kShape_Sine:
    case kShape_Welch: {
        const double a2 = unit->m_a2, b1 = unit->m_b1;
        double y1 = unit->m_y1, y2 = unit->m_y2;
        if (unit->m_shape == kShape_Sine) {
            done = EnvGen_run<kCheckGate>(out, L, n, check, [&](double& x) {
                const double y0 = b1 * y1 - y2;
                x = a2 - y0;
                y2 = y1;
                y1 = y0;
            });
        } else {
            done = EnvGen_run<kCheckGate>(out, L, n, check, [&](double& x) {
                const double y0 = b1 * y1 - y2;
                x = a2 + y0;
                y2 = y1;
                y1 = y0;
            });
        }
        if (done == n) {
            unit->m_y1 = y1;
            unit->m_y2 = y2;
        }
        break;
    }
    case kShape_Curve: {
        const double a2 = unit->m_a2, grow = unit->m_grow;
        double b1 = unit->m_b1;
        done = EnvGen_run<kCheckGate>(out, L, n, check, [&](double& x) {
            b1 *= grow;
            x = a2 - b1;
        });
        if (done == n)
            unit->m_b1 = b1;
        break;
    }
    case kShape_Squared: {
        const double grow = unit->m_grow;
        double y1 = unit->m_y1;
        done = EnvGen_run<kCheckGate>(out, L, n, check, [&](double& x) {
            y1 += grow;
            x = y1 * std::fabs(y1);
        });
        if (done == n)
            unit->m_y1 = y1;
        break;
    }
    case kShape_Cubed: {
        const double grow = unit->m_grow;
        double y1 = unit->m_y1;
        done = EnvGen_run<kCheckGate>(out, L, n, check, [&](double& x) {
            y1 += grow;
            x = y1 * y1 * y1;
        });
        if (done == n)
            unit->m_y1 = y1;
        break;
    }
    default:
        // Step, hold and sustain hold their level; a shape number the envelope
        // does not know holds it too rather than leaving the buffer's old data.
        done = EnvGen_run<kCheckGate>(out, L, n, check, [](double&) {});
        break;
    }
    out += done;
    level = L;
    return done;
}

void EnvGen_next_k(Unit* inUnit, int /*inNumSamples*/)
{
    EnvGen* unit = static_cast<EnvGen*>(inUnit);
    float* out = unit->mOutBuf[0];
    const float gate = zin0(unit, kEnvGen_gate);
    int counter = unit->m_counter;
    double level = unit->m_level;

    bool failed = false;
    check_gate(unit, unit->m_prevGate, gate, counter, level, 0, failed);
    if (failed)
        return;
    unit->m_prevGate = gate;

    if (counter <= 0 && !EnvGen_nextSegment(unit, counter, level))
        return;

    NoCheck none;
    EnvGen_perform<false>(unit, out, level, 1, none);
    if (unit->mDone)
        level = unit->m_endLevel;

    unit->m_level = level;
    unit->m_counter = counter - 1;
}

// The block body shared by the control-gate forms, after the gate rules ran.
// Returns false when a stage start failed (state must not be stored).
inline bool EnvGen_block(EnvGen* unit, float* out, int& counter, double& level, int remain)
{
    NoCheck none;
    while (remain > 0) {
        if (counter <= 0) {
            if (!EnvGen_nextSegment(unit, counter, level))
                return false;
            if (unit->mDone) {
                EnvGen_perform<false>(unit, out, level, 1, none);
                level = unit->m_endLevel;
                --remain;
            }
        }
        const int n = remain < counter ? remain : counter;
        EnvGen_perform<false>(unit, out, level, n, none);
        counter -= n;
        remain -= n;
    }
    return true;
}

void EnvGen_next_ak(Unit* inUnit, int inNumSamples)
{
    EnvGen* unit = static_cast<EnvGen*>(inUnit);
    const float gate = zin0(unit, kEnvGen_gate);
    int counter = unit->m_counter;
    double level = unit->m_level;

    bool failed = false;
    check_gate(unit, unit->m_prevGate, gate, counter, level, 0, failed);
    if (failed)
        return;
    unit->m_prevGate = gate;

    if (!EnvGen_block(unit, unit->mOutBuf[0], counter, level, inNumSamples))
        return;
    unit->m_level = level;
    unit->m_counter = counter;
}

#if QX_HAVE_AVX2_FORMS
// A held level written sixteen samples at a time; n is a multiple of 16.
QX_AVX512_FUNCTION inline void holdLevelAvx512(float* out, float inLevel, unsigned n)
{
    const __m512 v = _mm512_set1_ps(inLevel);
    for (unsigned i = 0; i < n; i += 16)
        _mm512_storeu_ps(out + i, v);
}

// The same eight samples at a time; n is a multiple of 16.
QX_AVX2_FUNCTION inline void holdLevelAvx2(float* out, float inLevel, unsigned n)
{
    const __m256 v = _mm256_set1_ps(inLevel);
    for (unsigned i = 0; i < n; i += 16) {
        _mm256_storeu_ps(out + i, v);
        _mm256_storeu_ps(out + i + 8, v);
    }
}

// The four-lane ramp eight samples at a time: its lane groups g and g + 1
// side by side, each lane stepped twice a pass, so that every lane makes the
// same running sum, rounding for rounding. n is a multiple of 16.
QX_AVX2_FUNCTION inline void slopeAvx2(float* out, float inStart, float inSlope, unsigned n)
{
    const float t1 = 0.f + inSlope, t2 = t1 + inSlope, t3 = t2 + inSlope, step = t3 + inSlope;
    const __m128 first = _mm_add_ps(_mm_set1_ps(inStart), _mm_setr_ps(0.f, t1, t2, t3));
    const __m256 delta = _mm256_set1_ps(step);
    __m256 lanes = _mm256_insertf128_ps(_mm256_castps128_ps256(first), _mm_add_ps(first, _mm_set1_ps(step)), 1);
    for (unsigned i = 0; i < n; i += 8) {
        _mm256_storeu_ps(out + i, lanes);
        lanes = _mm256_add_ps(_mm256_add_ps(lanes, delta), delta);
    }
}

// The four-lane geometric fill in the same way, products for sums.
QX_AVX2_FUNCTION inline void geometricAvx2(float* out, float inStart, float inFactor, unsigned n)
{
    const float f1 = 1.f * inFactor, f2 = f1 * inFactor, f3 = f2 * inFactor, step = f3 * inFactor;
    const __m128 first = _mm_mul_ps(_mm_set1_ps(inStart), _mm_setr_ps(1.f, f1, f2, f3));
    const __m256 factor = _mm256_set1_ps(step);
    __m256 lanes = _mm256_insertf128_ps(_mm256_castps128_ps256(first), _mm_mul_ps(first, _mm_set1_ps(step)), 1);
    for (unsigned i = 0; i < n; i += 8) {
        _mm256_storeu_ps(out + i, lanes);
        lanes = _mm256_mul_ps(_mm256_mul_ps(lanes, factor), factor);
    }
}
#endif

// A stage's level after a block filled whole: the double-precision level
// the stage carries on with, whichever form filled the block.
inline double linearAfter(double inLevel, double inGrow, unsigned n)
{
    return inLevel + double(n) * inGrow;
}

inline double exponentialAfter(double inLevel, double inGrow, unsigned n)
{
    double power = 1.0, base = inGrow;
    for (unsigned e = n; e; e >>= 1) {
        if (e & 1u)
            power *= base;
        base *= base;
    }
    return inLevel * power;
}

// The stages whose level stays as it is for their whole length.
inline bool holdsLevel(int inShape)
{
    return inShape == kShape_Step || inShape == kShape_Hold || inShape == kShape_Sustain;
}

// The held stages fill the block with their level: the most common block of
// a playing voice.
inline void holdLevel(float* out, float inLevel, unsigned n)
{
#if QX_HAVE_AVX2_FORMS
    if (qx_cpu_has_avx512()) {
        holdLevelAvx512(out, inLevel, n);
        return;
    }
#endif
    vkit::setvec_simd(out, inLevel, n);
}

void EnvGen_next_ak_simd(Unit* inUnit, int inNumSamples)
{
    EnvGen* unit = static_cast<EnvGen*>(inUnit);
    const float gate = zin0(unit, kEnvGen_gate);
    int counter = unit->m_counter;
    double level = unit->m_level;

    // Every gate rule needs the gate to differ from the last block's, so a
    // held gate (the usual case, and never a NaN) skips them.
    if (!(gate == unit->m_prevGate)) {
        bool failed = false;
        check_gate(unit, unit->m_prevGate, gate, counter, level, 0, failed);
        if (failed)
            return;
        unit->m_prevGate = gate;
    }

    float* out = unit->mOutBuf[0];
    const unsigned n = unsigned(inNumSamples);
    const int shape = unit->m_shape;
    if (inNumSamples < counter && (holdsLevel(shape) || shape == kShape_Linear || shape == kShape_Exponential)) {
        if (shape == kShape_Linear) {
            const double grow = unit->m_grow;
            vkit::set_slope_vec_simd(out, float(level), float(grow), n);
            level = linearAfter(level, grow, n);
        } else if (shape == kShape_Exponential) {
            const double grow = unit->m_grow;
            vkit::set_exp_vec_simd(out, float(level), float(grow), n);
            level = exponentialAfter(level, grow, n);
        } else {
            holdLevel(out, float(level), n);
        }
        counter -= inNumSamples;
    } else if (!EnvGen_block(unit, out, counter, level, inNumSamples)) {
        return;
    }
    unit->m_level = level;
    unit->m_counter = counter;
}

#if QX_HAVE_AVX2_FORMS
QX_AVX2_FUNCTION void EnvGen_next_ak_avx2(Unit* inUnit, int inNumSamples);

// The block a playing voice spends most of its life in: the gate held, a
// held stage longer than the block. It is worked here with nothing to save
// and restore; every other block goes to the eight-lane form.
QX_AVX512_FUNCTION void EnvGen_next_ak_held(Unit* inUnit, int inNumSamples)
{
    EnvGen* unit = static_cast<EnvGen*>(inUnit);
    if (zin0(unit, kEnvGen_gate) == unit->m_prevGate && inNumSamples < unit->m_counter && holdsLevel(unit->m_shape))
        [[likely]] {
        holdLevelAvx512(unit->mOutBuf[0], float(unit->m_level), unsigned(inNumSamples));
        unit->m_counter -= inNumSamples;
        return;
    }
    EnvGen_next_ak_avx2(inUnit, inNumSamples);
}

// The four-lane form's whole-block stages eight samples at a time, the same
// samples bit for bit: a held level, and the linear and exponential stages
// that outlast the block (the attack and release of most voices). Every
// other block goes to the four-lane form.
QX_AVX2_FUNCTION void EnvGen_next_ak_avx2(Unit* inUnit, int inNumSamples)
{
    EnvGen* unit = static_cast<EnvGen*>(inUnit);
    const int shape = unit->m_shape;
    if (zin0(unit, kEnvGen_gate) == unit->m_prevGate && inNumSamples < unit->m_counter) [[likely]] {
        float* out = unit->mOutBuf[0];
        const unsigned n = unsigned(inNumSamples);
        if (holdsLevel(shape)) [[likely]] {
            holdLevelAvx2(out, float(unit->m_level), n);
            unit->m_counter -= inNumSamples;
            return;
        }
        if (shape == kShape_Linear) {
            slopeAvx2(out, float(unit->m_level), float(unit->m_grow), n);
            unit->m_level = linearAfter(unit->m_level, unit->m_grow, n);
            unit->m_counter -= inNumSamples;
            return;
        }
        if (shape == kShape_Exponential) {
            geometricAvx2(out, float(unit->m_level), float(unit->m_grow), n);
            unit->m_level = exponentialAfter(unit->m_level, unit->m_grow, n);
            unit->m_counter -= inNumSamples;
            return;
        }
    }
    EnvGen_next_ak_simd(inUnit, inNumSamples);
}
#endif

void EnvGen_next_aa(Unit* inUnit, int inNumSamples)
{
    EnvGen* unit = static_cast<EnvGen*>(inUnit);
    float* out = unit->mOutBuf[0];
    const float* gateIn = unit->mInBuf[kEnvGen_gate];
    int counter = unit->m_counter;
    double level = unit->m_level;
    float prevGate = unit->m_prevGate;
    bool failed = false;

    int pos = 0;
    int remain = inNumSamples;
    auto check = [&](int k, double L) -> bool {
        const float g = gateIn[pos + k];
        const bool none = check_gate(unit, prevGate, g, counter, L, k, failed);
        prevGate = g;
        return none;
    };
    while (remain > 0) {
        if (counter <= 0 && !EnvGen_nextSegment(unit, counter, level))
            return;
        const int n = remain < counter ? remain : counter;
        const int done = EnvGen_perform<true>(unit, out, level, n, check);
        if (failed)
            return;
        counter -= done;
        remain -= done;
        pos += done;
    }
    unit->m_level = level;
    unit->m_counter = counter;
    unit->m_prevGate = prevGate;
}

} // namespace
} // namespace env_gen_file

int envGenBlockForms(const EnvGenForm** outForms)
{
    using namespace env_gen_file;
    static const EnvGenForm kForms[] = {
        {"four lanes", &EnvGen_next_ak_simd},
#if QX_HAVE_AVX2_FORMS
        {"eight lanes (AVX2)", &EnvGen_next_ak_avx2},
        {"a held level sixteen lanes (AVX-512)", &EnvGen_next_ak_held},
#endif
    };
    if (outForms)
        *outForms = kForms;
    return qx_cpu_has_avx512() ? 3 : qx_cpu_has_avx2() ? 2 : 1;
}

namespace env_gen_file {
namespace {

UnitCalcFunc envGenHeldForm()
{
    const EnvGenForm* forms = nullptr;
    const int count = envGenBlockForms(&forms);
    return forms[count - 1].calc;
}

void EnvGen_Ctor(Unit* inUnit)
{
    EnvGen* unit = static_cast<EnvGen*>(inUnit);
    // Everything up to the loop node is read unconditionally; a shorter
    // definition cannot describe an envelope.
    if (unit->mNumInputs < uint32(kEnvGen_nodeOffset) || unit->mNumOutputs < 1) {
        unit->mCalcFunc = ft->fClearUnitOutputs;
        ft->fClearUnitOutputs(unit, 1);
        unit->mDone = 1;
        return;
    }

    if (unit->mCalcRate == calc_FullRate) {
        if (unit->mInput[kEnvGen_gate]->mCalcRate == calc_FullRate)
            unit->mCalcFunc = &EnvGen_next_aa;
        else if (unit->mBufLength % 16 == 0)
            unit->mCalcFunc = envGenHeldForm();
        else
            unit->mCalcFunc = &EnvGen_next_ak;
    } else {
        unit->mCalcFunc = &EnvGen_next_k;
    }

    const float level0 =
        zin0(unit, kEnvGen_initLevel) * zin0(unit, kEnvGen_levelScale) + zin0(unit, kEnvGen_levelBias);
    // The first stage's own level stands for the start when it is a hold
    // stage; a definition without a first stage has none to look at.
    const bool firstIsHold = unit->mNumInputs >= uint32(kEnvGen_nodeOffset + 4)
        && qx_float_to_int32(zin0(unit, kEnvGen_nodeOffset + 2)) == kShape_Hold;
    const double startLevel = firstIsHold ? double(zin0(unit, kEnvGen_nodeOffset)) : double(level0);

    const int releaseNode = qx_float_to_int32(zin0(unit, kEnvGen_releaseNode));
    auto reset = [&] {
        unit->m_endLevel = level0;
        unit->m_level = startLevel;
        unit->m_stage = kNotStarted;
        unit->m_shape = kShape_Hold;
        unit->m_prevGate = 0.f;
        unit->m_released = false;
        unit->m_releaseNode = releaseNode;
        unit->m_stageResidual = 0.0;
    };
    reset();
    unit->m_counter = 0;

    EnvGen_next_k(unit, 1);

    const int left = unit->m_counter;
    reset();
    unit->m_counter = left < kForever ? left + 1 : kForever;
}

} // namespace
} // namespace env_gen_file
} // namespace env_ugens

void EnvGen_Register(InterfaceTable* inTable)
{
    using namespace env_ugens;
    env_gen_file::ft = inTable;
    // A stage reads its level, time, shape and curve where it starts, inside
    // a block whose earlier samples are written: the output never takes the
    // buffer of an input.
    env_gen_file::ft->fDefineUnit("EnvGen", sizeof(env_gen_file::EnvGen), &env_gen_file::EnvGen_Ctor, nullptr,
                                  kUnitDef_CantAliasInputsToOutputs);
}
