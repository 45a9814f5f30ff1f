// Low-frequency oscillators: non-band-limited shapes meant for modulation.
// Phases are doubles; each increment is a single-precision product added in
// double precision, so long runs do not drift.

#include "synth/units/osc/OscLowFrequencyFamily.h"

#include <cmath>

namespace lf_ugens {

namespace osc_low_frequency_file {
namespace {

// Generates periodic modulation shapes, a repeating or one-shot bell curve and a vibrato applied
// to an input signal. Each record carries its phase from block to block, in a scale chosen to suit
// its shape, and mFreqMul turns a frequency into a step in that scale. A constructor picks the
// calc function by input rate, sets the scale and the starting phase and writes sample 0. Apart
// from SyncSaw's, the constructors leave the stored phase at the point of sample 0, so the first
// block begins there again. Calc functions work on local copies and store the phase back after the
// loop.
struct LFPulse : public Unit {
    double mPhase;
    float mFreqMul;
    float mDuty;
};

// The phase is the output value itself: a cycle runs from -1 to 1 and is 2 long.
struct LFSaw : public Unit {
    double mPhase;
    float mFreqMul;
};

// A cycle is 4 long, from -1 to 3: the upper arch lies around 0 and the lower one around 2.
struct LFPar : public Unit {
    double mPhase;
    float mFreqMul;
};

// A cycle is 2 long and cubShape brings the phase into [0, 2) before using it.
struct LFCub : public Unit {
    double mPhase;
    float mFreqMul;
};

// A cycle is 4 long: rising from -1 to 1, falling from 1 to 3.
struct LFTri : public Unit {
    double mPhase;
    float mFreqMul;
};

// mPhase holds the position on the curve with the initial-phase input added, so that the input can
// be subtracted afresh in each block.
struct LFGauss : public Unit {
    double mPhase;
    float mDurMul;
};

// The phase counts in cycles. mPhaseOffset is the offset already contained in mPhase, so only
// changes of that input are added; mPhaseIncrement is where a frequency ramp starts.
struct Impulse : public Unit {
    double mPhase;
    double mPhaseOffset;
    double mPhaseIncrement;
    float mFreqMul;
};

// mInvDuty and mInv1Duty are the slopes of the rising and falling part. They belong to mDuty and
// are set together with it by varSawDuty.
struct VarSaw : public Unit {
    double mPhase;
    float mFreqMul;
    float mDuty;
    float mInvDuty;
    float mInv1Duty;
};

// mPhase1 times the resets and is not heard; mPhase2 is the output. Both run from -1 to 1.
struct SyncSaw : public Unit {
    double mPhase1;
    double mPhase2;
    float mFreqMul;
};

// m_delay and m_attack count down the samples left in each stage. mFreq, m_scaleA and m_scaleB are
// the step and the two depths drawn for the current cycle, and trig is the previous trigger value.
struct Vibrato : public Unit {
    double mPhase;
    double m_attackSlope;
    double m_attackLevel;
    float mFreqMul;
    float m_scaleA;
    float m_scaleB;
    float mFreq;
    int m_delay;
    int m_attack;
    float trig;
};

// Phase into [0, 1) for offsets given in cycles, in the precision of the
// phase it is given.
template <class T>
inline T wrapCycle(T p)
{
    // One step of 1 covers phases just outside the cycle; floor handles the rest. 2.75 becomes
    // 1.75 and then 0.75; -1.25 becomes -0.25 and then 0.75.
    if (p >= T(1)) {
        p -= T(1);
        if (p >= T(1))
            p -= std::floor(p);
    } else if (p < T(0)) {
        p += T(1);
        if (p < T(0))
            p -= std::floor(p);
    }
    return p;
}

inline double wrapUnit(double p) { return wrapCycle(p); }
inline float wrapUnitf(float p) { return wrapCycle(p); }

// The phase step of sample i: the frequency per sample (AudioFreq) or its
// block value. A loop reads it before it writes sample i: the output may sit
// in the frequency's buffer.
template <bool AudioFreq>
struct FreqSteps {
    // Members are initialised in the order they are declared, and kinc reads through freq, so freq
    // has to stay ahead of it. Taking kinc at construction also fetches the block value before the
    // loop writes output.
    const float* freq;
    float freqmul;
    double kinc;

    FreqSteps(const Unit* u, float inFreqMul) : freq(in(u, 0)), freqmul(inFreqMul), kinc(freq[0] * inFreqMul) {}
    double operator[](int i) const { return AudioFreq ? static_cast<double>(freq[i] * freqmul) : kinc; }
};

// ---------------------------------------------------------------- LFPulse

// The frequency per sample (AudioFreq) or as its block value; a new width
// is taken at the start of a cycle.
template <bool AudioFreq>
void LFPulse_next_t(Unit* u, int n)
{
    auto* unit = static_cast<LFPulse*>(u);
    float* o = out(u, 0);
    const float nextDuty = in0(u, 2);
    const FreqSteps<AudioFreq> steps(u, unit->mFreqMul);
    float duty = unit->mDuty;
    double phase = unit->mPhase;
    for (int i = 0; i < n; ++i) {
        const double inc = steps[i];
        float z;
        // The first sample after a wrap ignores the phase and takes the rarer level. A width of 0
        // thus still gives one high sample a cycle and a width of 1 one low sample, where the
        // plain comparison would give a constant.
        if (phase >= 1.0) {
            phase -= 1.0;
            duty = nextDuty;
            z = duty <= 0.5f ? 1.f : 0.f;
        } else {
            z = phase < duty ? 1.f : 0.f;
        }
        o[i] = z;
        phase += inc;
    }
    unit->mDuty = duty;
    unit->mPhase = phase;
}

void LFPulse_next_a(Unit* u, int n) { LFPulse_next_t<true>(u, n); }
void LFPulse_next_k(Unit* u, int n) { LFPulse_next_t<false>(u, n); }

void LFPulse_Ctor(Unit* u)
{
    if (!checkWiring(u, 3))
        return;
    auto* unit = static_cast<LFPulse*>(u);
    u->mCalcFunc = isAudio(u, 0) ? &LFPulse_next_a : &LFPulse_next_k;
    unit->mFreqMul = static_cast<float>(u->mRate->mSampleDur);
    unit->mPhase = in0(u, 1);
    const float width = in0(u, 2);
    unit->mDuty = width;
    // The same choice as in the loop, so that the first block, which starts at this phase, repeats
    // the value.
    if (unit->mPhase >= 1.0)
        out(u, 0)[0] = width <= 0.5f ? 1.f : 0.f;
    else
        out(u, 0)[0] = unit->mPhase < width ? 1.f : 0.f;
}

// ---------------------------------------------------------------- LFSaw

void LFSaw_next_a(Unit* u, int n)
{
    auto* unit = static_cast<LFSaw*>(u);
    float* o = out(u, 0);
    const FreqSteps<true> steps(u, unit->mFreqMul);
    double phase = unit->mPhase;
    for (int i = 0; i < n; ++i) {
        const double inc = steps[i];
        o[i] = static_cast<float>(phase);
        phase += inc;
        // The frequency may change sign within the block, so both ends are tested. A phase of 0.95
        // with a step of 0.1 reaches 1.05 and goes on at -0.95. One correction a sample is enough
        // for steps of up to 2 either way.
        if (phase >= 1.0)
            phase -= 2.0;
        else if (phase <= -1.0)
            phase += 2.0;
    }
    unit->mPhase = phase;
}

void LFSaw_next_k(Unit* u, int n)
{
    auto* unit = static_cast<LFSaw*>(u);
    float* o = out(u, 0);
    const float incf = in0(u, 0) * unit->mFreqMul;
    const double inc = incf;
    double phase = unit->mPhase;
    // The step is constant over the block, so its sign is tested once and each loop watches only
    // the end it moves toward.
    if (incf >= 0.f) {
        for (int i = 0; i < n; ++i) {
            o[i] = static_cast<float>(phase);
            phase += inc;
            if (phase >= 1.0)
                phase -= 2.0;
        }
    } else {
        for (int i = 0; i < n; ++i) {
            o[i] = static_cast<float>(phase);
            phase += inc;
            if (phase <= -1.0)
                phase += 2.0;
        }
    }
    unit->mPhase = phase;
}

void LFSaw_Ctor(Unit* u)
{
    if (!checkWiring(u, 2))
        return;
    auto* unit = static_cast<LFSaw*>(u);
    u->mCalcFunc = isAudio(u, 0) ? &LFSaw_next_a : &LFSaw_next_k;
    // The factor 2 is the length of a cycle in phase units.
    unit->mFreqMul = static_cast<float>(2.0 * u->mRate->mSampleDur);
    unit->mPhase = in0(u, 1);
    out(u, 0)[0] = in0(u, 1);
}

// ---------------------------------------------------------------- LFPar

// LFPar and LFCub step the same phase and differ only in the shape read
// from it; the shape may wrap the phase it is given, and the wrapped phase
// is the one carried on.
template <class T, double (*Shape)(double&), bool AudioFreq>
void shapedPhase_next(Unit* u, int n)
{
    // T needs only mPhase and mFreqMul. Shape is a template argument, so the compiler can inline
    // it into the loop.
    auto* unit = static_cast<T*>(u);
    float* o = out(u, 0);
    const FreqSteps<AudioFreq> steps(u, unit->mFreqMul);
    double phase = unit->mPhase;
    for (int i = 0; i < n; ++i) {
        const double inc = steps[i];
        // Shape takes the phase by reference, so a wrap made there happens before the step is
        // added.
        o[i] = static_cast<float>(Shape(phase));
        phase += inc;
    }
    unit->mPhase = phase;
}

inline double parShape(double& p)
{
    // Two parabolas that meet at 0: the phases -1, 0, 1, 2 and 3 give 0, 1, 0, -1 and 0.
    if (p < 1.0)
        return 1.0 - p * p;
    if (p < 3.0) {
        const double z = p - 2.0;
        return z * z - 1.0;
    }
    // Past 3 the next upper arch begins one cycle lower: 3.5 becomes -0.5 and gives 0.75.
    p -= 4.0;
    return 1.0 - p * p;
}

void LFPar_next_a(Unit* u, int n) { shapedPhase_next<LFPar, &parShape, true>(u, n); }
void LFPar_next_k(Unit* u, int n) { shapedPhase_next<LFPar, &parShape, false>(u, n); }

void LFPar_Ctor(Unit* u)
{
    if (!checkWiring(u, 2))
        return;
    auto* unit = static_cast<LFPar*>(u);
    u->mCalcFunc = isAudio(u, 0) ? &LFPar_next_a : &LFPar_next_k;
    unit->mFreqMul = static_cast<float>(4.0 * u->mRate->mSampleDur);
    unit->mPhase = in0(u, 1);
    double p = unit->mPhase; // the reduced phase is not kept
    out(u, 0)[0] = static_cast<float>(parShape(p));
}

// ---------------------------------------------------------------- LFCub

// The phase is wrapped into [0, 2) both ways and as often as it takes: an
// increment above one period per sample, a negative frequency or an initial
// phase far outside would otherwise leave the cubic, which grows with the
// cube of its argument. A phase in [0, 4) keeps its one subtraction.
inline double cubShape(double& p)
{
    if (!(p >= 0.0 && p < 2.0)) {
        if (p >= 2.0 && p < 4.0)
            p -= 2.0;
        else
            p -= 2.0 * std::floor(p * 0.5);
        // Rounding can land on 2 exactly, and a NaN or infinite phase has
        // no place in the cycle: both restart it.
        if (!(p >= 0.0 && p < 2.0))
            p = 0.0;
    }
    // Folding the second half back gives a rise and a mirrored fall from one cubic: z = 0, 0.5 and
    // 1 give -1, 0 and 1, and the slope is zero at both ends.
    const double z = p < 1.0 ? p : 2.0 - p;
    return z * z * (6.0 - 4.0 * z) - 1.0;
}

void LFCub_next_a(Unit* u, int n) { shapedPhase_next<LFCub, &cubShape, true>(u, n); }
void LFCub_next_k(Unit* u, int n) { shapedPhase_next<LFCub, &cubShape, false>(u, n); }

void LFCub_Ctor(Unit* u)
{
    if (!checkWiring(u, 2))
        return;
    auto* unit = static_cast<LFCub*>(u);
    u->mCalcFunc = isAudio(u, 0) ? &LFCub_next_a : &LFCub_next_k;
    unit->mFreqMul = static_cast<float>(2.0 * u->mRate->mSampleDur);
    // A quarter of the 2-unit cycle is added so that an initial phase of 0 starts at output 0 on
    // the way up.
    unit->mPhase = in0(u, 1) + 0.5;
    // cubShape wraps its argument in place; working on a copy leaves mPhase as given.
    double p = unit->mPhase;
    out(u, 0)[0] = static_cast<float>(cubShape(p));
}

// ---------------------------------------------------------------- LFTri

inline double triShape(double p) { return p > 1.0 ? 2.0 - p : p; }

template <bool AudioFreq>
void LFTri_next(Unit* u, int n)
{
    auto* unit = static_cast<LFTri*>(u);
    float* o = out(u, 0);
    const FreqSteps<AudioFreq> steps(u, unit->mFreqMul);
    double phase = unit->mPhase;
    for (int i = 0; i < n; ++i) {
        // The value is taken before the step and stored after it. steps[i] is thus read while the
        // frequency is still intact, as LFTri is registered without the alias flag.
        const double z = triShape(phase);
        phase += steps[i];
        if (phase >= 3.0)
            phase -= 4.0;
        o[i] = static_cast<float>(z);
    }
    unit->mPhase = phase;
}

void LFTri_next_a(Unit* u, int n) { LFTri_next<true>(u, n); }
void LFTri_next_k(Unit* u, int n) { LFTri_next<false>(u, n); }

void LFTri_Ctor(Unit* u)
{
    if (!checkWiring(u, 2))
        return;
    auto* unit = static_cast<LFTri*>(u);
    u->mCalcFunc = isAudio(u, 0) ? &LFTri_next_a : &LFTri_next_k;
    unit->mFreqMul = static_cast<float>(4.0 * u->mRate->mSampleDur);
    double p = in0(u, 1);
    // Near phases need one step of 4 and floor deals with those farther out: 9 becomes 5 and then
    // 1.
    if (p >= 4.0) {
        p -= 4.0;
        if (p >= 4.0)
            p -= 4.0 * std::floor(p / 4.0);
    } else if (p < 0.0) {
        p += 4.0;
        if (p < 0.0)
            p -= 4.0 * std::floor(p / 4.0);
    }
    unit->mPhase = p;
    out(u, 0)[0] = static_cast<float>(triShape(p));
}

// ---------------------------------------------------------------- VarSaw

inline void varSawDuty(VarSaw* unit, float inWidth)
{
    // The limits keep both divisions below finite, since a width of 0 or 1 would divide by zero.
    // The steepest slope is therefore about 2000.
    const float duty = inWidth < 0.001f ? 0.001f : (inWidth > 0.999f ? 0.999f : inWidth);
    unit->mDuty = duty;
    unit->mInvDuty = 2.f / duty;
    unit->mInv1Duty = 2.f / (1.f - duty);
}

inline float varSawShape(double phase, float duty, float invDuty, float inv1Duty)
{
    // Maps 0 .. duty to -1 .. 1 and duty .. 1 back to -1. With duty = 0.25 the slopes are 8 and
    // about 2.667, and the phases 0.125 and 0.625 both give 0.
    return phase < duty ? static_cast<float>(phase * invDuty - 1.0)
                        : static_cast<float>((1.0 - phase) * inv1Duty - 1.0);
}

template <bool AudioFreq>
void VarSaw_next(Unit* u, int n)
{
    auto* unit = static_cast<VarSaw*>(u);
    float* o = out(u, 0);
    const float width = in0(u, 2);
    const FreqSteps<AudioFreq> steps(u, unit->mFreqMul);
    float duty = unit->mDuty;
    float invDuty = unit->mInvDuty;
    float inv1Duty = unit->mInv1Duty;
    double phase = unit->mPhase;
    for (int i = 0; i < n; ++i) {
        const double inc = steps[i];
        // A new width waits for the start of a cycle, where the output is at -1 for any width;
        // applied in mid-cycle it would make the output jump.
        if (phase >= 1.0) {
            phase -= 1.0;
            varSawDuty(unit, width);
            // The loop works on local copies, so they have to be reloaded after varSawDuty changes
            // the record.
            duty = unit->mDuty;
            invDuty = unit->mInvDuty;
            inv1Duty = unit->mInv1Duty;
        }
        o[i] = varSawShape(phase, duty, invDuty, inv1Duty);
        phase += inc;
    }
    unit->mPhase = phase;
}

void VarSaw_next_a(Unit* u, int n) { VarSaw_next<true>(u, n); }
void VarSaw_next_k(Unit* u, int n) { VarSaw_next<false>(u, n); }

void VarSaw_Ctor(Unit* u)
{
    if (!checkWiring(u, 3))
        return;
    auto* unit = static_cast<VarSaw*>(u);
    u->mCalcFunc = isAudio(u, 0) ? &VarSaw_next_a : &VarSaw_next_k;
    unit->mFreqMul = static_cast<float>(u->mRate->mSampleDur);
    unit->mPhase = wrapUnit(in0(u, 1));
    varSawDuty(unit, in0(u, 2));
    out(u, 0)[0] = varSawShape(unit->mPhase, unit->mDuty, unit->mInvDuty, unit->mInv1Duty);
}

// ---------------------------------------------------------------- SyncSaw

template <bool AudioSync, bool AudioSaw>
void SyncSaw_next(Unit* u, int n)
{
    auto* unit = static_cast<SyncSaw*>(u);
    float* o = out(u, 0);
    const float* freq1 = in(u, 0);
    const float* freq2 = in(u, 1);
    const float freqmul = unit->mFreqMul;
    double phase1 = unit->mPhase1;
    double phase2 = unit->mPhase2;
    for (int i = 0; i < n; ++i) {
        const float f1 = freq1[AudioSync ? i : 0] * freqmul;
        const float f2 = freq2[AudioSaw ? i : 0] * freqmul;
        // The output is the phase before the step. It is kept here and written last, because o may
        // be one of the frequency buffers.
        const double z = phase2;
        phase2 += f2;
        if (phase2 >= 1.0)
            phase2 -= 2.0;
        phase1 += f1;
        if (phase1 >= 1.0) {
            phase1 -= 2.0;
            // phase1 + 1 is how far the timing phase has run past its reset; scaled by f2 / f1 it
            // is the distance phase2 covers in that time. With f1 = 0.1, f2 = 0.3 and phase1 going
            // from 0.96 to 1.06, the overshoot is 0.06 and phase2 restarts at -0.82 rather than at
            // -1, which places the reset between samples.
            phase2 = (phase1 + 1.0) * f2 / f1 - 1.0;
        }
        o[i] = static_cast<float>(z);
    }
    unit->mPhase1 = phase1;
    unit->mPhase2 = phase2;
}

void SyncSaw_next_aa(Unit* u, int n) { SyncSaw_next<true, true>(u, n); }
void SyncSaw_next_ak(Unit* u, int n) { SyncSaw_next<true, false>(u, n); }
void SyncSaw_next_ka(Unit* u, int n) { SyncSaw_next<false, true>(u, n); }
void SyncSaw_next_kk(Unit* u, int n) { SyncSaw_next<false, false>(u, n); }

void SyncSaw_Ctor(Unit* u)
{
    if (!checkWiring(u, 2))
        return;
    auto* unit = static_cast<SyncSaw*>(u);
    const bool a1 = isAudio(u, 0);
    const bool a2 = isAudio(u, 1);
    u->mCalcFunc = a1 ? (a2 ? &SyncSaw_next_aa : &SyncSaw_next_ak) : (a2 ? &SyncSaw_next_ka : &SyncSaw_next_kk);
    unit->mFreqMul = static_cast<float>(2.0 * u->mRate->mSampleDur);
    unit->mPhase1 = 0.0;
    unit->mPhase2 = 0.0;
    (u->mCalcFunc)(u, 1);
}

// ---------------------------------------------------------------- Impulse

enum { kFixed = 0, kRamped = 1, kAudio = 2 };

// The impulse test; reduces the phase by whole cycles in the direction of travel.
inline bool impulseWrap(double& phase, double inc)
{
    if (inc >= 0.0) {
        // Reaching the end of the cycle counts as one impulse even when several cycles were
        // skipped: 2.4 becomes 1.4 and then 0.4.
        if (phase >= 1.0) {
            phase -= 1.0;
            if (phase >= 1.0)
                phase -= std::floor(phase);
            return true;
        }
    } else if (phase <= 0.0) {
        phase += 1.0;
        if (phase <= 0.0)
            phase -= std::ceil(phase);
        return true;
    }
    return false;
}

template <int FreqMode, int OffMode>
void Impulse_next(Unit* u, int n)
{
    auto* unit = static_cast<Impulse*>(u);
    float* o = out(u, 0);
    const float* freq = in(u, 0);
    const float* off = in(u, 1);
    const float freqmul = unit->mFreqMul;
    const double slopeFactor = u->mRate->mSlopeFactor;
    double phase = unit->mPhase;
    double inc = unit->mPhaseIncrement;

    double incSlope = 0.0;
    if constexpr (FreqMode == kRamped) {
        const double next = freq[0] * freqmul;
        // Moves from the increment of the last block to the new one, so a control-rate frequency
        // does not change in steps.
        incSlope = (next - inc) * slopeFactor;
    }
    double offStep = 0.0;
    if constexpr (OffMode == kRamped)
        offStep = (off[0] - unit->mPhaseOffset) * slopeFactor;
    float prevOff = static_cast<float>(unit->mPhaseOffset);

    for (int i = 0; i < n; ++i) {
        // Written last: the output may sit in the frequency's or the offset's buffer.
        const float z = impulseWrap(phase, inc) ? 1.f : 0.f;
        if constexpr (OffMode == kRamped) {
            // The wrap after an offset change only brings the phase back into the cycle; its
            // result is dropped, so a jump of the offset does not itself produce an impulse on
            // this sample.
            if (offStep != 0.0) {
                phase += offStep;
                impulseWrap(phase, inc);
            }
        } else if constexpr (OffMode == kAudio) {
            // Only the difference from the previous offset is added, because mPhase already
            // contains the earlier one.
            const float d = off[i] - prevOff;
            prevOff = off[i];
            if (d != 0.f) {
                phase += d;
                impulseWrap(phase, inc);
            }
        }
        // The increment is updated before it is added, so a ramp ends on the block's frequency
        // when mSlopeFactor is 1 / n.
        if constexpr (FreqMode == kRamped)
            inc += incSlope;
        else if constexpr (FreqMode == kAudio)
            inc = freq[i] * freqmul;
        phase += inc;
        o[i] = z;
    }
    unit->mPhase = phase;
    unit->mPhaseIncrement = inc;
    // Reads the offset input again after the output has been written. This depends on the flag in
    // defineOscillatorUnits that keeps the output out of the input buffers.
    if constexpr (OffMode == kRamped)
        unit->mPhaseOffset = off[0];
    else if constexpr (OffMode == kAudio)
        unit->mPhaseOffset = off[n - 1];
}

void Impulse_next_ii(Unit* u, int n) { Impulse_next<kFixed, kFixed>(u, n); }
void Impulse_next_ik(Unit* u, int n) { Impulse_next<kFixed, kRamped>(u, n); }
void Impulse_next_ki(Unit* u, int n) { Impulse_next<kRamped, kFixed>(u, n); }
void Impulse_next_kk(Unit* u, int n) { Impulse_next<kRamped, kRamped>(u, n); }
void Impulse_next_ai(Unit* u, int n) { Impulse_next<kAudio, kFixed>(u, n); }
void Impulse_next_ak(Unit* u, int n) { Impulse_next<kAudio, kRamped>(u, n); }
void Impulse_next_aa(Unit* u, int n) { Impulse_next<kAudio, kAudio>(u, n); }

void Impulse_Ctor(Unit* u)
{
    if (!checkWiring(u, 2))
        return;
    auto* unit = static_cast<Impulse*>(u);
    const int freqRate = inRate(u, 0);
    const int offRate = inRate(u, 1);
    // With a frequency below audio rate an audio-rate offset is used by its first sample only, as
    // the ramp target of the block.
    if (freqRate == calc_ScalarRate)
        u->mCalcFunc = offRate != calc_ScalarRate ? &Impulse_next_ik : &Impulse_next_ii;
    else if (freqRate == calc_FullRate)
        u->mCalcFunc = offRate == calc_BufRate ? &Impulse_next_ak
                     : offRate == calc_ScalarRate ? &Impulse_next_ai
                                                  : &Impulse_next_aa;
    else // control, and demand rate read as a block value
        u->mCalcFunc = offRate != calc_ScalarRate ? &Impulse_next_kk : &Impulse_next_ki;

    unit->mPhaseOffset = in0(u, 1);
    unit->mFreqMul = static_cast<float>(u->mRate->mSampleDur);
    unit->mPhaseIncrement = in0(u, 0) * unit->mFreqMul;
    double phase = wrapUnit(unit->mPhaseOffset);
    // A forward phase of 0 would wait a full cycle. Moving it to 1 makes the first sample an
    // impulse; with a negative increment, 0 already counts as the end of the cycle.
    if (phase == 0.0 && unit->mPhaseIncrement >= 0.0)
        phase = 1.0;
    unit->mPhase = phase;

    // The call writes sample 0 but also wraps and advances the phase. Without putting the three
    // values back, the first block would start one sample late and miss an impulse due on its
    // first sample.
    const double offset = unit->mPhaseOffset;
    const double inc = unit->mPhaseIncrement;
    (u->mCalcFunc)(u, 1);
    unit->mPhase = phase;
    unit->mPhaseOffset = offset;
    unit->mPhaseIncrement = inc;
}

// ---------------------------------------------------------------- LFGauss

inline void gaussDone(Unit* u) { ft->fDoneAction(qx_float_to_int32(in0(u, 4)), u); }

template <bool AudioDur, bool AudioWidth>
void LFGauss_next(Unit* u, int n)
{
    auto* unit = static_cast<LFGauss*>(u);
    float* o = out(u, 0);
    const float* dur = in(u, 0);
    const float* width = in(u, 1);
    const float iphase = in0(u, 2);
    const bool loop = in0(u, 3) != 0.f;
    const double sr = u->mRate->mSampleRate;

    const float kw = width[0];
    const float kfactor = -1.f / (2.f * kw * kw);
    const float kstep = static_cast<float>(2.0 / (dur[0] * sr));
    // x runs from -1 to 1 over the duration with the peak at 0. Subtracting the current initial
    // phase here and adding it back at the end lets a change of that input shift the curve at the
    // next block.
    double x = unit->mPhase - iphase;
    for (int i = 0; i < n; ++i) {
        float factor = kfactor;
        if constexpr (AudioWidth) {
            const float w = width[i];
            factor = -1.f / (2.f * w * w);
        }
        // The curve is 2 long and lasts dur * sr samples, hence the step of 2 / (dur * sr).
        float step = kstep;
        if constexpr (AudioDur)
            step = static_cast<float>(2.0 / (dur[i] * sr));
        // When looping, x goes back by the length of the curve. Otherwise it runs on, the output
        // keeps falling and the done action is requested at the samples that follow too.
        if (x > 1.0) {
            if (loop)
                x -= 2.0;
            else
                gaussDone(u);
        }
        // The Gaussian exp(-x² / (2w²)), which is 1 at x = 0: with a width of 0.5, x = 0.5 gives
        // exp(-0.5), about 0.607.
        o[i] = static_cast<float>(std::exp(x * x * factor));
        x += step;
    }
    unit->mPhase = x + iphase;
}

void LFGauss_next_k(Unit* u, int n) { LFGauss_next<false, false>(u, n); }
void LFGauss_next_a(Unit* u, int n) { LFGauss_next<true, false>(u, n); }
void LFGauss_next_aa(Unit* u, int n) { LFGauss_next<true, true>(u, n); }

void LFGauss_Ctor(Unit* u)
{
    if (!checkWiring(u, 5))
        return;
    auto* unit = static_cast<LFGauss*>(u);
    // An audio-rate width is followed sample by sample only together with an audio-rate duration;
    // next_k uses its first value for the block.
    if (!isAudio(u, 0))
        u->mCalcFunc = &LFGauss_next_k;
    else
        u->mCalcFunc = isAudio(u, 1) ? &LFGauss_next_aa : &LFGauss_next_a;
    unit->mDurMul = 0.f;
    unit->mPhase = -1.0;
    const float w = in0(u, 1);
    const float factor = -1.f / (2.f * w * w);
    // mPhase stays at -1 and the initial phase is applied to this local copy, just as the calc
    // function does: an input of -1 starts at the peak.
    double x = -1.0 - in0(u, 2);
    if (x > 1.0) {
        if (in0(u, 3) != 0.f)
            x -= 2.0;
        else
            gaussDone(u);
    }
    out(u, 0)[0] = static_cast<float>(std::exp(x * x * factor));
}

// ---------------------------------------------------------------- Vibrato

// New increment and depths; draws three numbers from the synth's generator.
inline void vibratoRandomise(Vibrato* unit)
{
    RGen* source = unit->mParent->mRGen;
    // The generator's state is copied, used and written back. Without the write-back the next draw
    // would repeat the same numbers.
    RGen rg = *source;
    const float rate = in0(unit, 1) * unit->mFreqMul;
    const float depth = in0(unit, 2);
    const float rateVar = in0(unit, 5);
    const float depthVar = in0(unit, 6);
    // The variation is relative: with rateVar = 0.1 and a draw of -0.5 the step is 0.95 times the
    // nominal one.
    unit->mFreq = rate * (1.f + rateVar * rg.frand2());
    unit->m_scaleA = depth * (1.f + depthVar * rg.frand2());
    unit->m_scaleB = depth * (1.f + depthVar * rg.frand2());
    *source = rg;
}

inline void vibratoStart(Vibrato* unit)
{
    const Rate* rate = unit->mRate;
    unit->mFreqMul = static_cast<float>(4.0 * rate->mSampleDur);
    // The initial phase in cycles becomes a position in the -1 .. 3 cycle: 0 gives -1, where the
    // modulation is zero, and 0.25 gives 0, the upper peak.
    unit->mPhase = 4.f * wrapUnitf(in0(unit, 7)) - 1.f;
    // Has to follow the line that sets mFreqMul, which the draw uses.
    vibratoRandomise(unit);
    unit->m_delay = qx_float_to_int32(in0(unit, 3) * rate->mSampleRate);
    unit->m_attack = qx_float_to_int32(in0(unit, 4) * rate->mSampleRate);
    // The attack rises in equal steps that stop one short of full depth: m_attack = 3 gives 0.25,
    // 0.5 and 0.75, and the sample after it uses 1.
    unit->m_attackSlope = 1.0 / (1.0 + unit->m_attack);
    unit->m_attackLevel = unit->m_attackSlope;
}

// One sample of the modulating gain; wraps and re-randomises at the cycle end.
inline float vibratoSample(Vibrato* unit, double& phase, float x, float g)
{
    float y;
    // The same two arches as in parShape, with m_scaleA for the upper and m_scaleB for the lower
    // half. New depths are drawn at 3, where the arch is at or near 0, which keeps the change in
    // gain small.
    if (phase < 1.0) {
        y = static_cast<float>(x * (1.0 + g * unit->m_scaleA * (1.0 - phase * phase)));
    } else if (phase < 3.0) {
        const double z = phase - 2.0;
        y = static_cast<float>(x * (1.0 + g * unit->m_scaleB * (z * z - 1.0)));
    } else {
        phase -= 4.0;
        vibratoRandomise(unit);
        y = static_cast<float>(x * (1.0 + g * unit->m_scaleA * (1.0 - phase * phase)));
    }
    phase += unit->mFreq;
    return y;
}

void Vibrato_next(Unit* u, int n)
{
    auto* unit = static_cast<Vibrato*>(u);
    const float trigIn = in0(u, 8);
    // The restart comes first because it sets the delay, attack and phase that the rest of this
    // block reads.
    if (unit->trig <= 0.f && trigIn > 0.f)
        vibratoStart(unit);
    unit->trig = trigIn;

    float* o = out(u, 0);
    const float* x = in(u, 0);
    // A step of 0 makes x[i * xs] stay on the single value of a non-audio input.
    const int xs = isAudio(u, 0) ? 1 : 0;
    int i = 0;
    // Three stages share the index i, so a block can pass from delay to attack to full depth.
    // During the delay the input is copied unchanged and the phase stands still.
    if (unit->m_delay > 0) {
        const int k = unit->m_delay < n ? unit->m_delay : n;
        for (; i < k; ++i)
            o[i] = x[i * xs];
        unit->m_delay -= k;
    }
    double phase = unit->mPhase;
    if (i < n && unit->m_attack > 0) {
        // Limited to what the delay has left of the block; the remaining attack and its level are
        // stored for the next one.
        const int k = unit->m_attack < n - i ? unit->m_attack : n - i;
        double level = unit->m_attackLevel;
        const double slope = unit->m_attackSlope;
        for (int j = 0; j < k; ++j, ++i) {
            o[i] = vibratoSample(unit, phase, x[i * xs], static_cast<float>(level));
            level += slope;
        }
        unit->m_attackLevel = level;
        unit->m_attack -= k;
    }
    for (; i < n; ++i)
        o[i] = vibratoSample(unit, phase, x[i * xs], 1.f);
    unit->mPhase = phase;
}

void Vibrato_Ctor(Unit* u)
{
    if (!checkWiring(u, 9))
        return;
    auto* unit = static_cast<Vibrato*>(u);
    u->mCalcFunc = &Vibrato_next;
    vibratoStart(unit);
    unit->trig = 0.f;
    // Vibrato_next advances the phase, and a trigger that is already positive makes it start over
    // with new draws. The values to begin with are therefore saved around the call.
    const double phase = unit->mPhase;
    const float freq = unit->mFreq;
    const float scaleA = unit->m_scaleA;
    const float scaleB = unit->m_scaleB;
    Vibrato_next(u, 1);
    unit->mPhase = phase;
    unit->mFreq = freq;
    unit->m_scaleA = scaleA;
    unit->m_scaleB = scaleB;
    // Clearing the trigger again lets an input that is positive from the beginning count as a
    // rising edge in the first block.
    unit->trig = 0.f;
}

// T supplies the record size, so it has to be the type that the constructor casts the unit to.
template <class T>
void define(const char* inName, UnitCtorFunc inCtor, uint32 inFlags = 0)
{
    ft->fDefineUnit(inName, sizeof(T), inCtor, nullptr, inFlags);
}

} // namespace
} // namespace osc_low_frequency_file

// LFSaw, LFPar, LFCub, Impulse and VarSaw write a sample before they read
// that sample's frequency: their output never shares the frequency's buffer.
void defineOscillatorUnits()
{
    // The units without a flag may have their output placed in an input's buffer, so their loops
    // must go on reading an input sample before writing the output sample of the same index.
    osc_low_frequency_file::define<osc_low_frequency_file::Vibrato>("Vibrato", &osc_low_frequency_file::Vibrato_Ctor);
    osc_low_frequency_file::define<osc_low_frequency_file::LFPulse>("LFPulse", &osc_low_frequency_file::LFPulse_Ctor);
    osc_low_frequency_file::define<osc_low_frequency_file::LFSaw>("LFSaw", &osc_low_frequency_file::LFSaw_Ctor, kUnitDef_CantAliasInputsToOutputs);
    osc_low_frequency_file::define<osc_low_frequency_file::LFPar>("LFPar", &osc_low_frequency_file::LFPar_Ctor, kUnitDef_CantAliasInputsToOutputs);
    osc_low_frequency_file::define<osc_low_frequency_file::LFCub>("LFCub", &osc_low_frequency_file::LFCub_Ctor, kUnitDef_CantAliasInputsToOutputs);
    osc_low_frequency_file::define<osc_low_frequency_file::LFTri>("LFTri", &osc_low_frequency_file::LFTri_Ctor);
    osc_low_frequency_file::define<osc_low_frequency_file::LFGauss>("LFGauss", &osc_low_frequency_file::LFGauss_Ctor);
    osc_low_frequency_file::define<osc_low_frequency_file::Impulse>("Impulse", &osc_low_frequency_file::Impulse_Ctor, kUnitDef_CantAliasInputsToOutputs);
    osc_low_frequency_file::define<osc_low_frequency_file::VarSaw>("VarSaw", &osc_low_frequency_file::VarSaw_Ctor, kUnitDef_CantAliasInputsToOutputs);
    osc_low_frequency_file::define<osc_low_frequency_file::SyncSaw>("SyncSaw", &osc_low_frequency_file::SyncSaw_Ctor);
}

} // namespace lf_ugens
