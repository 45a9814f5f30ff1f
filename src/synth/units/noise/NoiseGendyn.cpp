// Dynamic stochastic synthesis: a polygon through a ring of breakpoints whose
// amplitudes and durations take random steps and are folded back into range.

#include "QX_FloatToInt.h"
#include "synth/server/QX_UnitDef.h"
#include "synth/server/QX_Library.h"
#include "QX_PlugIn.h"

#include <cmath>
#include <cstddef>

namespace gendyn_ugens {

InterfaceTable* ft = nullptr;

inline float in0(const Unit* u, int i) { return u->mInBuf[i][0]; }

// What Gendy1 and Gendy2 keep alike: the walk's place between two
// breakpoints and the rings of amplitudes and durations it steps through.
struct GendyWalk : public Unit {
    double mPhase;
    float mFreqMul, mAmp, mNextAmp, mSpeed, mDur;
    int mMemorySize, mIndex;
    float* mMemoryAmp;
    float* mMemoryDur;
};

struct Gendy1 : public GendyWalk {};

struct Gendy2 : public GendyWalk {
    float* mMemoryAmpStep;
    float* mMemoryDurStep;
};

struct Gendy3 : public Unit {
    double mPhase, mNextPhase, mLastPhase;
    float mSpeed, mFreqMul, mAmp, mNextAmp, mInterpMult;
    int mMemorySize, mIndex;
    float* mMemoryAmp;
    float* mMemoryDur;
    double* mPhaseList;
    float* mAmpList;
};

} // namespace gendyn_ugens

float Gendyn_distribution(int which, float a, float f)
{
    constexpr float kPi = 3.1415927f;
    constexpr float kHalfPi = 1.5707963f;
    if (a > 1.f)
        a = 1.f;
    if (a < 0.0001f)
        a = 0.0001f;
    switch (which) {
    case 1: // Cauchy
        return 0.1f * (1.f / a) * std::tan((2.f * f - 1.f) * std::atan(10.f * a));
    case 2: { // logistic
        const float c = 0.5f + 0.499f * a;
        const float u = 0.5f + a * (0.998f * (f - 0.5f));
        return std::log((1.f - u) / u) / std::log((1.f - c) / c);
    }
    case 3: { // hyperbolic cosine
        const float t = 1.5692255f * a;
        return 2.f * (-0.1447648f * std::log(0.999f * std::tan(t * f) / std::tan(t) + 0.001f)) - 1.f;
    }
    case 4: // arcsine
        return std::sin(kPi * (f - 0.5f) * a) / std::sin(kHalfPi * a);
    case 5: // exponential
        return 2.f * std::log(1.f - 0.999f * f * a) / std::log(1.f - 0.999f * a) - 1.f;
    case 6: // external: the parameter itself drives the step
        return 2.f * a - 1.f;
    default: // linear
        return 2.f * f - 1.f;
    }
}

// Folds x back into [lower, upper] by reflecting at both ends.
float Gendyn_mirroring(float lower, float upper, float x)
{
    if (x >= lower && x <= upper)
        return x;
    const float range = upper - lower;
    if (!(range > 0.f))
        return lower;
    if (x > upper) {
        const float v = std::fmod(x - upper, 2.f * range);
        return v < range ? upper - v : lower + (v - range);
    }
    const float v = std::fmod(lower - x, 2.f * range);
    return v < range ? lower + v : upper - (v - range);
}

namespace gendyn_ugens {

// The amplitude walk of Gendy1: a value below -1 is lifted by 4, then
// taken modulo 4, and what lies above 1 comes down by reflection at 1 (up to
// 3) or by one period. This is the walk's own rule, not a reflection: a
// value below -5 can stay below -1 (-6 gives -2).
inline float foldAmp1(float x)
{
    if (x >= -1.f && x <= 1.f)
        return x;
    if (x < 0.f)
        x += 4.f;
    x = std::fmod(x, 4.f);
    if (x > 1.f)
        x = x < 3.f ? 2.f - x : x - 4.f;
    return x;
}

// The duration walk of Gendy1: a negative value is lifted by 2, then mirrored
// as 2 - (x mod 2). Durations from 2 to 3, and from -2 to -1, land above the
// range, in (1, 2], so the breakpoint's frequency passes the maximum.
inline float foldDur1(float x)
{
    if (x >= 0.f && x <= 1.f)
        return x;
    if (x < 0.f)
        x += 2.f;
    return 2.f - std::fmod(x, 2.f);
}

// Breakpoints one sample may pass. The phase passes several only when a
// whole ring of breakpoints is shorter than a few samples; beyond this many
// the rest of the phase is dropped, so a frequency input of any size costs
// bounded work per sample.
constexpr int kMaxBreakpointsPerSample = 64;

// The phase left after the breakpoints a sample passed: below 1, so the
// polygon is never read past its next breakpoint. NaN stays NaN.
inline double dropPassedBreakpoints(double inPhase)
{
    if (!(inPhase >= 1.0))
        return inPhase;
    if (std::isinf(inPhase))
        return 0.0;
    return inPhase - std::floor(inPhase);
}

inline int clampUsed(float inUsed, int inSize)
{
    const int n = qx_float_to_int32(inUsed);
    return (n < 1 || n > inSize) ? inSize : n;
}

inline int allocatedCount(float inValue)
{
    const int n = qx_float_to_int32(inValue);
    return n < 1 ? 1 : n;
}

template <class T>
inline T* allocArray(World* world, int inCount)
{
    return static_cast<T*>(ft->fRTAlloc(world, static_cast<size_t>(inCount) * sizeof(T)));
}

inline void freeArray(World* world, void*& p)
{
    if (p)
        ft->fRTFree(world, p);
    p = nullptr;
}

template <class P>
inline void freeArrayT(World* world, P*& p)
{
    void* q = p;
    freeArray(world, q);
    p = nullptr;
}

inline void allocFailed(Unit* u, const char* inCtorName)
{
    ft->fPrint("%s: alloc failed, increase server's RT memory (e.g. via -m)\n", inCtorName);
    u->mCalcFunc = ft->fClearUnitOutputs;
    ft->fClearUnitOutputs(u, 1);
    u->mDone = 1;
}

template <class... P>
inline void freeArrays(World* world, P*&... inArrays)
{
    (freeArrayT(world, inArrays), ...);
}

// The rings start at random amplitudes and durations, one breakpoint at a
// time; inMore draws a unit's further values for the same breakpoint.
template <class T, class More>
inline void seedRings(T* unit, int inSize, More inMore)
{
    RGen* source = unit->mParent->mRGen;
    RGen rg = *source;
    for (int i = 0; i < inSize; ++i) {
        unit->mMemoryAmp[i] = 2.f * rg.frand() - 1.f;
        unit->mMemoryDur[i] = rg.frand();
        inMore(i, rg);
    }
    *source = rg;
}

inline bool wiringOk(Unit* u, uint32 inInputs)
{
    if (u->mNumInputs >= inInputs && u->mNumOutputs >= 1)
        return true;
    u->mCalcFunc = ft->fClearUnitOutputs;
    ft->fClearUnitOutputs(u, 1);
    u->mDone = 1;
    return false;
}

// ---------------------------------------------------------------- Gendy1 and Gendy2

// The inputs Gendy1 and Gendy2 read alike; Gendy2's generator's two come
// after them.
struct WalkInputs {
    int whichAmp, whichDur;
    float aamp, adur, minfreq, maxfreq, scaleamp, scaledur, usedIn;
};

inline WalkInputs walkInputs(const Unit* u)
{
    return {qx_float_to_int32(in0(u, 0)), qx_float_to_int32(in0(u, 1)), in0(u, 2), in0(u, 3), in0(u, 4),
            in0(u, 5), in0(u, 6), in0(u, 7), in0(u, 9)};
}

// A block of the walk: a step above one breakpoint per sample passes
// several, and each one passed takes its step (inStep moves amp, nextamp and
// dur on to the breakpoint at index and returns the new speed), so the phase
// stays below 1; the output runs straight between the two amplitudes.
template <class Step>
inline void walkBlock(GendyWalk* unit, int n, float inUsed, Step inStep)
{
    float* o = unit->mOutBuf[0];
    double phase = unit->mPhase;
    float amp = unit->mAmp;
    float nextamp = unit->mNextAmp;
    float speed = unit->mSpeed;
    float dur = unit->mDur;
    int index = unit->mIndex;

    for (int i = 0; i < n; ++i) {
        for (int passed = 0; phase >= 1.0 && passed < kMaxBreakpointsPerSample; ++passed) {
            phase -= 1.0;
            const int used = clampUsed(inUsed, unit->mMemorySize);
            index = (index + 1) % used;
            speed = inStep(index, used, amp, nextamp, dur);
        }
        phase = dropPassedBreakpoints(phase);
        o[i] = static_cast<float>((1.0 - phase) * amp + phase * nextamp);
        phase += speed;
    }

    unit->mPhase = phase;
    unit->mAmp = amp;
    unit->mNextAmp = nextamp;
    unit->mSpeed = speed;
    unit->mDur = dur;
    unit->mIndex = index;
}

// Where a walk starts: at a breakpoint, silent, its first speed a guess the
// first breakpoint replaces.
template <class T>
inline void startWalk(T* unit)
{
    unit->mFreqMul = static_cast<float>(unit->mRate->mSampleDur);
    unit->mSpeed = 100.f;
    unit->mPhase = 1.0;
    unit->mAmp = 0.f;
    unit->mNextAmp = 0.f;
    unit->mIndex = 0;
}

void Gendy1_next_k(Unit* u, int n)
{
    auto* unit = static_cast<Gendy1*>(u);
    const WalkInputs w = walkInputs(u);
    RGen* source = u->mParent->mRGen;
    RGen rg = *source;
    float* memAmp = unit->mMemoryAmp;
    float* memDur = unit->mMemoryDur;
    const float freqmul = unit->mFreqMul;
    walkBlock(unit, n, w.usedIn, [&](int index, int used, float& amp, float& nextamp, float& dur) {
        amp = nextamp;
        nextamp = foldAmp1(memAmp[index] + w.scaleamp * Gendyn_distribution(w.whichAmp, w.aamp, rg.frand()));
        memAmp[index] = nextamp;
        dur = foldDur1(memDur[index] + w.scaledur * Gendyn_distribution(w.whichDur, w.adur, rg.frand()));
        memDur[index] = dur;
        return static_cast<float>(used) * (freqmul * (w.minfreq + dur * (w.maxfreq - w.minfreq)));
    });
    *source = rg;
}

void Gendy1_Ctor(Unit* u)
{
    auto* unit = static_cast<Gendy1*>(u);
    unit->mMemoryAmp = nullptr;
    unit->mMemoryDur = nullptr;
    if (!wiringOk(u, 10))
        return;
    u->mCalcFunc = &Gendy1_next_k;
    startWalk(unit);
    unit->mDur = 0.f;
    const int size = allocatedCount(in0(u, 8));
    unit->mMemorySize = size;
    unit->mMemoryAmp = allocArray<float>(u->mWorld, size);
    unit->mMemoryDur = allocArray<float>(u->mWorld, size);
    if (!unit->mMemoryAmp || !unit->mMemoryDur) {
        freeArrays(u->mWorld, unit->mMemoryAmp, unit->mMemoryDur);
        allocFailed(u, "Gendy1_Ctor");
        return;
    }
    seedRings(unit, size, [](int, RGen&) {});
    u->mOutBuf[0][0] = 0.f;
}

void Gendy1_Dtor(Unit* u)
{
    auto* unit = static_cast<Gendy1*>(u);
    freeArrays(u->mWorld, unit->mMemoryAmp, unit->mMemoryDur);
}

// ---------------------------------------------------------------- Gendy2

void Gendy2_next_k(Unit* u, int n)
{
    auto* unit = static_cast<Gendy2*>(u);
    const WalkInputs w = walkInputs(u);
    const float lcgMul = in0(u, 10);
    const float lcgAdd = in0(u, 11);
    RGen* source = u->mParent->mRGen;
    RGen rg = *source;
    float* memAmp = unit->mMemoryAmp;
    float* memAmpStep = unit->mMemoryAmpStep;
    float* memDur = unit->mMemoryDur;
    float* memDurStep = unit->mMemoryDurStep;
    const float freqmul = unit->mFreqMul;
    walkBlock(unit, n, w.usedIn, [&](int index, int used, float& amp, float& nextamp, float& dur) {
        const float r = std::fmod(amp * lcgMul + lcgAdd, 1.0f);
        const float ampstep = Gendyn_mirroring(
            -1.f, 1.f, memAmpStep[index] + Gendyn_distribution(w.whichAmp, w.aamp, std::fabs(r)));
        memAmpStep[index] = ampstep;
        const float newamp = Gendyn_mirroring(-1.f, 1.f, memAmp[index] + w.scaleamp * ampstep);
        memAmp[index] = newamp;
        const float durstep = Gendyn_mirroring(
            -1.f, 1.f, memDurStep[index] + Gendyn_distribution(w.whichDur, w.adur, rg.frand()));
        memDurStep[index] = durstep;
        dur = Gendyn_mirroring(0.f, 1.f, memDur[index] + w.scaledur * durstep);
        memDur[index] = dur;
        amp = nextamp;
        nextamp = newamp;
        return static_cast<float>(used) * ((w.minfreq + (w.maxfreq - w.minfreq) * dur) * freqmul);
    });
    *source = rg;
}

void Gendy2_Ctor(Unit* u)
{
    auto* unit = static_cast<Gendy2*>(u);
    unit->mMemoryAmp = nullptr;
    unit->mMemoryAmpStep = nullptr;
    unit->mMemoryDur = nullptr;
    unit->mMemoryDurStep = nullptr;
    if (!wiringOk(u, 12))
        return;
    u->mCalcFunc = &Gendy2_next_k;
    startWalk(unit);
    unit->mDur = 0.f;
    const int size = allocatedCount(in0(u, 8));
    unit->mMemorySize = size;
    World* world = u->mWorld;
    unit->mMemoryAmp = allocArray<float>(world, size);
    unit->mMemoryAmpStep = allocArray<float>(world, size);
    unit->mMemoryDur = allocArray<float>(world, size);
    unit->mMemoryDurStep = allocArray<float>(world, size);
    if (!unit->mMemoryAmp || !unit->mMemoryAmpStep || !unit->mMemoryDur || !unit->mMemoryDurStep) {
        freeArrays(world, unit->mMemoryAmp, unit->mMemoryAmpStep, unit->mMemoryDur, unit->mMemoryDurStep);
        allocFailed(u, "Gendy2_Ctor");
        return;
    }
    seedRings(unit, size, [unit](int i, RGen& rg) {
        unit->mMemoryAmpStep[i] = 2.f * rg.frand() - 1.f;
        unit->mMemoryDurStep[i] = 2.f * rg.frand() - 1.f;
    });
    u->mOutBuf[0][0] = 0.f;
}

void Gendy2_Dtor(Unit* u)
{
    auto* unit = static_cast<Gendy2*>(u);
    freeArrays(u->mWorld, unit->mMemoryAmp, unit->mMemoryAmpStep, unit->mMemoryDur, unit->mMemoryDurStep);
}

// ---------------------------------------------------------------- Gendy3

void Gendy3_next_k(Unit* u, int n)
{
    auto* unit = static_cast<Gendy3*>(u);
    float* o = u->mOutBuf[0];
    const int whichAmp = qx_float_to_int32(in0(u, 0));
    const int whichDur = qx_float_to_int32(in0(u, 1));
    const float aamp = in0(u, 2);
    const float adur = in0(u, 3);
    const float freq = in0(u, 4);
    const float scaleamp = in0(u, 5);
    const float scaledur = in0(u, 6);
    const float usedIn = in0(u, 8);

    RGen* source = u->mParent->mRGen;
    RGen rg = *source;
    double phase = unit->mPhase;
    double nextphase = unit->mNextPhase;
    double lastphase = unit->mLastPhase;
    float speed = unit->mSpeed;
    float amp = unit->mAmp;
    float nextamp = unit->mNextAmp;
    float interp = unit->mInterpMult;
    int index = unit->mIndex;
    float* memAmp = unit->mMemoryAmp;
    float* memDur = unit->mMemoryDur;
    double* phaseList = unit->mPhaseList;
    float* ampList = unit->mAmpList;
    const float freqmul = unit->mFreqMul;

    for (int i = 0; i < n; ++i) {
        if (phase >= 1.0) {
            const int used = clampUsed(usedIn, unit->mMemorySize);
            float sum = 0.f;
            for (int k = 0; k < used; ++k) {
                const float d = Gendyn_mirroring(
                    0.01f, 1.f, memDur[k] + scaledur * Gendyn_distribution(whichDur, adur, rg.frand()));
                memDur[k] = d;
                sum += d;
                if (k + 1 < used)
                    memAmp[k + 1] = Gendyn_mirroring(
                        -1.f, 1.f, memAmp[k + 1] + scaleamp * Gendyn_distribution(whichAmp, aamp, rg.frand()));
            }
            const float inv = 1.f / sum;
            int kept = 0;
            for (int k = 0; k < used; ++k) {
                const float d = memDur[k] * inv;
                if (d >= freqmul) {
                    ampList[kept] = memAmp[k];
                    phaseList[kept] = d;
                    ++kept;
                }
            }
            // Closing span: never completed within a period, factor 0.
            ampList[kept] = 0.f;
            phaseList[kept] = 2.0;
            ampList[kept + 1] = 0.f; // read as the closing span's target only
            speed = freq * freqmul;
            phase -= 1.0;
            index = -1;
            nextphase = 0.0;
            nextamp = ampList[0];
        }
        if (phase >= nextphase) {
            ++index;
            const double span = phaseList[index];
            lastphase = nextphase;
            nextphase += span;
            interp = static_cast<float>(qx_float_to_int32(1.0 / span));
            amp = nextamp;
            nextamp = ampList[index + 1];
        }
        // A segment shorter than one sample's step is entered late (one per
        // sample), so its position can run past the span; holding it at the
        // ends keeps the output between the breakpoint amplitudes instead of
        // extrapolating by up to the span's reciprocal.
        float p = static_cast<float>((phase - lastphase) * interp);
        p = p > 1.f ? 1.f : (p < 0.f ? 0.f : p);
        o[i] = amp * (1.f - p) + nextamp * p;
        phase += speed;
    }

    *source = rg;
    unit->mPhase = phase;
    unit->mNextPhase = nextphase;
    unit->mLastPhase = lastphase;
    unit->mSpeed = speed;
    unit->mAmp = amp;
    unit->mNextAmp = nextamp;
    unit->mInterpMult = interp;
    unit->mIndex = index;
}

void Gendy3_Ctor(Unit* u)
{
    auto* unit = static_cast<Gendy3*>(u);
    unit->mMemoryAmp = nullptr;
    unit->mMemoryDur = nullptr;
    unit->mPhaseList = nullptr;
    unit->mAmpList = nullptr;
    if (!wiringOk(u, 9))
        return;
    u->mCalcFunc = &Gendy3_next_k;
    startWalk(unit);
    const int size = allocatedCount(in0(u, 7));
    unit->mMemorySize = size;
    World* world = u->mWorld;
    unit->mMemoryAmp = allocArray<float>(world, size);
    unit->mMemoryDur = allocArray<float>(world, size);
    // The lists hold every breakpoint, the closing entry, and one spare
    // target after it so the closing span never reads past the list.
    const int listSize = size < 0x7FFFFFF0 ? size + 2 : 0;
    unit->mPhaseList = listSize ? allocArray<double>(world, listSize) : nullptr;
    unit->mAmpList = listSize ? allocArray<float>(world, listSize) : nullptr;
    if (!unit->mMemoryAmp || !unit->mMemoryDur || !unit->mPhaseList || !unit->mAmpList) {
        freeArrays(world, unit->mMemoryAmp, unit->mMemoryDur, unit->mPhaseList, unit->mAmpList);
        allocFailed(u, "Gendy3_Ctor");
        return;
    }
    seedRings(unit, size, [unit](int i, RGen& rg) {
        unit->mAmpList[i] = 2.f * rg.frand() - 1.f;
        unit->mPhaseList[i] = 1.0;
    });
    for (int i = size; i < listSize; ++i) {
        unit->mAmpList[i] = 0.f;
        unit->mPhaseList[i] = 2.0;
    }
    unit->mMemoryAmp[0] = 0.f;
    unit->mNextPhase = 0.0;
    unit->mLastPhase = 0.0;
    unit->mInterpMult = 1.f;
    u->mOutBuf[0][0] = 0.f;
}

void Gendy3_Dtor(Unit* u)
{
    auto* unit = static_cast<Gendy3*>(u);
    freeArrays(u->mWorld, unit->mMemoryAmp, unit->mMemoryDur, unit->mPhaseList, unit->mAmpList);
}

} // namespace gendyn_ugens

// The inputs each kind of the family reads, the least for a kind with a
// variable list: a definition that gives one fewer is refused when loaded.
static const UnitInputCount kGendynInputs[] = {
    {"Gendy1", 10}, {"Gendy2", 12}, {"Gendy3", 9}
};

void Gendyn_Load(InterfaceTable* inTable)
{
    using namespace gendyn_ugens;
    ft = inTable;
    ft->fDefineUnit("Gendy1", sizeof(Gendy1), &Gendy1_Ctor, &Gendy1_Dtor, 0);
    ft->fDefineUnit("Gendy2", sizeof(Gendy2), &Gendy2_Ctor, &Gendy2_Dtor, 0);
    ft->fDefineUnit("Gendy3", sizeof(Gendy3), &Gendy3_Ctor, &Gendy3_Dtor, 0);
    DeclareUnitInputs(kGendynInputs);
}
