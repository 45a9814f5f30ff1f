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

// How each dynamic noise keeps its values between breakpoints: the record,
// its first values, the draw at a breakpoint, and the output at a phase.
template <class T, bool Clipped>
struct HeldLevel {
    using Record = T;
    float level;

    static void start(T& r, SynthRandom&) { r.mLevel = 0.f; }
    explicit HeldLevel(const T& r) : level(r.mLevel) {}
    void draw(SynthRandom& rg) { level = Clipped ? rg->fcoin() : rg->frand2(); }
    float at(float) const { return level; }
    void store(T& r) const { r.mLevel = level; }
};

struct LinearLevels {
    using Record = LFDNoise1;
    float prev, next;

    static void start(LFDNoise1& r, SynthRandom& rg)
    {
        r.mPrevLevel = 0.f;
        r.mNextLevel = rg->frand2();
    }
    explicit LinearLevels(const LFDNoise1& r) : prev(r.mPrevLevel), next(r.mNextLevel) {}
    void draw(SynthRandom& rg)
    {
        prev = next;
        next = rg->frand2();
    }
    float at(float phase) const { return next + (prev - next) * phase; }
    void store(LFDNoise1& r) const
    {
        r.mPrevLevel = prev;
        r.mNextLevel = next;
    }
};

struct CubicLevels {
    using Record = LFDNoise3;
    float a, b, c, d;

    static void start(LFDNoise3& r, SynthRandom& rg)
    {
        r.mLevelA = 0.8f * rg->frand2();
        r.mLevelB = 0.8f * rg->frand2();
        r.mLevelC = 0.8f * rg->frand2();
        r.mLevelD = 0.8f * rg->frand2();
    }
    explicit CubicLevels(const LFDNoise3& r) : a(r.mLevelA), b(r.mLevelB), c(r.mLevelC), d(r.mLevelD) {}
    void draw(SynthRandom& rg)
    {
        a = b;
        b = c;
        c = d;
        d = 0.8f * rg->frand2();
    }
    float at(float phase) const
    {
        const float x = 1.f - phase;
        return b + x * (0.5f * (c - a) + x * ((a - 2.5f * b + 2.f * c - 0.5f * d) + x * (0.5f * (d - a) + 1.5f * (b - c))));
    }
    void store(LFDNoise3& r) const
    {
        r.mLevelA = a;
        r.mLevelB = b;
        r.mLevelC = c;
        r.mLevelD = d;
    }
};

template <class Levels, bool AudioFreq>
void dynamicNext(Unit* u, int n)
{
    auto* unit = static_cast<typename Levels::Record*>(u);
    float* o = out(u, 0);
    const float* freq = in(u, 0);
    const float smpdur = static_cast<float>(u->mRate->mSampleDur);
    const float kinc = freq[0] * smpdur;
    SynthRandom rg(u);
    float phase = unit->mPhase;
    Levels levels(*unit);
    for (int i = 0; i < n; ++i) {
        if (phaseStep(phase, AudioFreq ? freq[i] * smpdur : kinc))
            levels.draw(rg);
        o[i] = levels.at(phase);
    }
    unit->mPhase = phase;
    levels.store(*unit);
}

// The phase starts at 0, so a positive frequency draws a value at the first sample.
template <class Levels>
void dynamicStart(Unit* u)
{
    if (!checkWiring(u, 1))
        return;
    auto* unit = static_cast<typename Levels::Record*>(u);
    u->mCalcFunc = isAudio(u, 0) ? &dynamicNext<Levels, true> : &dynamicNext<Levels, false>;
    unit->mPhase = 0.f;
    {
        SynthRandom rg(u);
        Levels::start(*unit, rg);
    }
    (u->mCalcFunc)(u, 1);
}

void LFDNoise0_Ctor(Unit* u) { dynamicStart<HeldLevel<LFDNoise0, false>>(u); }
void LFDClipNoise_Ctor(Unit* u) { dynamicStart<HeldLevel<LFDClipNoise, true>>(u); }
void LFDNoise1_Ctor(Unit* u) { dynamicStart<LinearLevels>(u); }
void LFDNoise3_Ctor(Unit* u) { dynamicStart<CubicLevels>(u); }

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
