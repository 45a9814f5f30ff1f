// Phase-driven low-frequency noises, whose frequency may change every
// sample, and DynNoise_Load.

#include "synth/units/noise/NoiseFamily.h"
#include "synth/server/QX_UnitDef.h"

#include "synth/server/QX_Library.h"

#include <cmath>

namespace noise_ugens {

namespace noise_low_frequency_file {
namespace {

struct LFDNoise0 : public Unit {
    float mLevel;
    float mPhase;
};
struct LFDClipNoise : public Unit {
    float mLevel;
    float mPhase;
};
struct LFDNoise1 : public Unit {
    float mPhase;
    float mPrevLevel;
    float mNextLevel;
};
struct LFDNoise3 : public Unit {
    float mPhase;
    float mLevelA, mLevelB, mLevelC, mLevelD;
};

// Steps the phase down; true when it wrapped and a new value is due.
inline bool phaseStep(float& phase, float inc)
{
    phase -= inc;
    if (phase < 0.f) {
        phase += 1.f;
        if (phase < 0.f)
            phase -= std::floor(phase);
        return true;
    }
    return false;
}

template <class T, bool Clipped, bool AudioFreq>
void heldNext(Unit* u, int n)
{
    auto* unit = static_cast<T*>(u);
    float* o = out(u, 0);
    const float* freq = in(u, 0);
    const float smpdur = static_cast<float>(u->mRate->mSampleDur);
    const float kinc = freq[0] * smpdur;
    SynthRandom rg(u);
    float phase = unit->mPhase;
    float level = unit->mLevel;
    for (int i = 0; i < n; ++i) {
        if (phaseStep(phase, AudioFreq ? freq[i] * smpdur : kinc))
            level = Clipped ? rg->fcoin() : rg->frand2();
        o[i] = level;
    }
    unit->mPhase = phase;
    unit->mLevel = level;
}

void LFDNoise0_next(Unit* u, int n) { heldNext<LFDNoise0, false, true>(u, n); }
void LFDNoise0_next_k(Unit* u, int n) { heldNext<LFDNoise0, false, false>(u, n); }
void LFDClipNoise_next(Unit* u, int n) { heldNext<LFDClipNoise, true, true>(u, n); }
void LFDClipNoise_next_k(Unit* u, int n) { heldNext<LFDClipNoise, true, false>(u, n); }

template <bool AudioFreq>
void LFDNoise1_form(Unit* u, int n)
{
    auto* unit = static_cast<LFDNoise1*>(u);
    float* o = out(u, 0);
    const float* freq = in(u, 0);
    const float smpdur = static_cast<float>(u->mRate->mSampleDur);
    const float kinc = freq[0] * smpdur;
    SynthRandom rg(u);
    float phase = unit->mPhase;
    float prev = unit->mPrevLevel;
    float next = unit->mNextLevel;
    for (int i = 0; i < n; ++i) {
        if (phaseStep(phase, AudioFreq ? freq[i] * smpdur : kinc)) {
            prev = next;
            next = rg->frand2();
        }
        o[i] = next + (prev - next) * phase;
    }
    unit->mPhase = phase;
    unit->mPrevLevel = prev;
    unit->mNextLevel = next;
}

void LFDNoise1_next(Unit* u, int n) { LFDNoise1_form<true>(u, n); }
void LFDNoise1_next_k(Unit* u, int n) { LFDNoise1_form<false>(u, n); }

template <bool AudioFreq>
void LFDNoise3_form(Unit* u, int n)
{
    auto* unit = static_cast<LFDNoise3*>(u);
    float* o = out(u, 0);
    const float* freq = in(u, 0);
    const float smpdur = static_cast<float>(u->mRate->mSampleDur);
    const float kinc = freq[0] * smpdur;
    SynthRandom rg(u);
    float phase = unit->mPhase;
    float a = unit->mLevelA;
    float b = unit->mLevelB;
    float c = unit->mLevelC;
    float d = unit->mLevelD;
    for (int i = 0; i < n; ++i) {
        if (phaseStep(phase, AudioFreq ? freq[i] * smpdur : kinc)) {
            a = b;
            b = c;
            c = d;
            d = 0.8f * rg->frand2();
        }
        const float x = 1.f - phase;
        o[i] = b + x * (0.5f * (c - a) + x * ((a - 2.5f * b + 2.f * c - 0.5f * d) + x * (0.5f * (d - a) + 1.5f * (b - c))));
    }
    unit->mPhase = phase;
    unit->mLevelA = a;
    unit->mLevelB = b;
    unit->mLevelC = c;
    unit->mLevelD = d;
}

void LFDNoise3_next(Unit* u, int n) { LFDNoise3_form<true>(u, n); }
void LFDNoise3_next_k(Unit* u, int n) { LFDNoise3_form<false>(u, n); }

// The stepped noises start at level 0, their first value drawn at the
// first breakpoint.
template <class T, UnitCalcFunc kAudio, UnitCalcFunc kControl>
void steppedNoiseStart(Unit* u)
{
    if (!checkWiring(u, 1))
        return;
    auto* unit = static_cast<T*>(u);
    u->mCalcFunc = isAudio(u, 0) ? kAudio : kControl;
    unit->mPhase = 0.f;
    unit->mLevel = 0.f;
    (u->mCalcFunc)(u, 1);
}

void LFDNoise0_Ctor(Unit* u) { steppedNoiseStart<LFDNoise0, &LFDNoise0_next, &LFDNoise0_next_k>(u); }

void LFDClipNoise_Ctor(Unit* u) { steppedNoiseStart<LFDClipNoise, &LFDClipNoise_next, &LFDClipNoise_next_k>(u); }

void LFDNoise1_Ctor(Unit* u)
{
    if (!checkWiring(u, 1))
        return;
    auto* unit = static_cast<LFDNoise1*>(u);
    u->mCalcFunc = isAudio(u, 0) ? &LFDNoise1_next : &LFDNoise1_next_k;
    unit->mPhase = 0.f;
    unit->mPrevLevel = 0.f;
    {
        SynthRandom rg(u);
        unit->mNextLevel = rg->frand2();
    }
    (u->mCalcFunc)(u, 1);
}

void LFDNoise3_Ctor(Unit* u)
{
    if (!checkWiring(u, 1))
        return;
    auto* unit = static_cast<LFDNoise3*>(u);
    u->mCalcFunc = isAudio(u, 0) ? &LFDNoise3_next : &LFDNoise3_next_k;
    unit->mPhase = 0.f;
    {
        SynthRandom rg(u);
        unit->mLevelA = 0.8f * rg->frand2();
        unit->mLevelB = 0.8f * rg->frand2();
        unit->mLevelC = 0.8f * rg->frand2();
        unit->mLevelD = 0.8f * rg->frand2();
    }
    (u->mCalcFunc)(u, 1);
}

} // namespace
} // namespace noise_low_frequency_file

} // namespace noise_ugens

// The inputs each kind of the family reads, the least for a kind with a
// variable list: a definition that gives one fewer is refused when loaded.
static const UnitInputCount kDynNoiseInputs[] = {
    {"LFDNoise0", 1}, {"LFDNoise1", 1}, {"LFDNoise3", 1}, {"LFDClipNoise", 1}
};

void DynNoise_Load(InterfaceTable* inTable)
{
    using namespace noise_ugens;
    ft = inTable;
    ft->fDefineUnit("LFDNoise0", sizeof(noise_low_frequency_file::LFDNoise0), &noise_low_frequency_file::LFDNoise0_Ctor, nullptr, 0);
    ft->fDefineUnit("LFDNoise1", sizeof(noise_low_frequency_file::LFDNoise1), &noise_low_frequency_file::LFDNoise1_Ctor, nullptr, 0);
    ft->fDefineUnit("LFDNoise3", sizeof(noise_low_frequency_file::LFDNoise3), &noise_low_frequency_file::LFDNoise3_Ctor, nullptr, 0);
    ft->fDefineUnit("LFDClipNoise", sizeof(noise_low_frequency_file::LFDClipNoise), &noise_low_frequency_file::LFDClipNoise_Ctor, nullptr, 0);
    DeclareUnitInputs(kDynNoiseInputs);
}
