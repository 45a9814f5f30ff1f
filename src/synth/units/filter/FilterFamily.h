#pragma once

// Shared pieces of the filter family: the family's interface table, input
// helpers, and the conventions every filter follows once: change detection
// against cached parameters, the two per-sample ramp orders, the filter loops
// (groups of three samples with one coefficient step per group), the state
// guard, the 60 dB and 20 dB coefficients and the constructor's one-sample
// run with the filter loops suspended. Records live in filter_ugens so names
// such as Delay1 or Slope never meet another family's records.

#include "QX_FloatToInt.h"
#include "synth/units/common/UnitAccess.h"
#include "synth/units/common/UnitRows.h"
#include "synth/units/common/VectorForms.h"
#include "QX_PlugIn.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <span>
#include <string_view>

namespace filter_ugens {

// Set once by Filter_Load; every unit of the family reaches the server through it.
extern InterfaceTable* ft;

using unit_access::in0;
using unit_access::in;
using unit_access::out;
inline int inRate(const Unit* u, int i) { return u->mInput[i]->mCalcRate; }
using unit_access::isAudio;
using unit_access::calcOf;
inline bool isScalar(const Unit* u, int i) { return u->mInput[i]->mCalcRate == calc_ScalarRate; }

// A definition may give a unit fewer inputs or outputs than its kind reads or
// writes: such a unit stays silent and done instead of reading past its arrays.
inline bool checkWiring(Unit* u, uint32 inMinInputs, uint32 inMinOutputs = 1)
{
    return unit_access::checkWiring(ft, u, inMinInputs, inMinOutputs);
}

inline void allocFailed(Unit* u, const char* inCtorName) { unit_access::allocFailed(ft, u, inCtorName); }

// Cached parameters start as a quiet NaN, so the constructor's own run always
// counts as a change.
inline constexpr float uninitializedControl = std::numeric_limits<float>::quiet_NaN();

// A parameter counts as changed unless it compares equal; NaN always changes.
inline bool changed(float inNow, float inCached) { return !(inNow == inCached); }

inline constexpr double log1 = -2.302585092994046;   // ln 0.1: 20 dB

// 60 dB coefficient of a time in seconds; exactly 0 gives no smoothing. A
// negative time is not clamped (the coefficient is then above 1).
inline double coef60(double inSeconds, const Rate* inRate)
{
    return inSeconds == 0.0 ? 0.0 : qx_fall60(1.0, inSeconds * inRate->mSampleRate);
}

// 20 dB coefficient of the dynamics units, in single precision.
inline float coef20(float inSeconds, const Rate* inRate)
{
    return inSeconds == 0.f ? 0.f
                            : static_cast<float>(std::exp(log1 / (inSeconds * inRate->mSampleRate)));
}

// State guard: anything not strictly between 1e-15 and 1e15 in magnitude,
// NaN and infinities included, becomes 0.
inline double zapgremlins(double x)
{
    const double a = std::fabs(x);
    return (a > 1e-15 && a < 1e15) ? x : 0.0;
}
inline float zapgremlins(float x)
{
    const float a = std::fabs(x);
    return (a > 1e-15f && a < 1e15f) ? x : 0.f;
}

// Sample counts from seconds: truncated toward zero, saturating at the int32
// range, 0 for NaN; never undefined.
inline int32 countOf(double inSamples)
{
    if (!(inSamples == inSamples))
        return 0;
    if (inSamples >= 2147483647.0)
        return INT32_MAX;
    if (inSamples <= -2147483648.0)
        return INT32_MIN;
    return static_cast<int32>(inSamples);
}
inline int32 countAtLeast1(double inSamples)
{
    const int32 c = countOf(inSamples);
    return c < 1 ? 1 : c;
}

// Phases and phase increments: truncated toward zero and wrapped modulo 2^32
// through 64 bits, so a large or negative value keeps its place on the cycle.
inline uint32 phaseOf(double inUnits)
{
    if (!(inUnits == inUnits) || std::isinf(inUnits))
        return 0;
    if (std::fabs(inUnits) < 9.2e18)
        return static_cast<uint32>(static_cast<uint64>(static_cast<int64>(inUnits)));
    return static_cast<uint32>(static_cast<uint64>(static_cast<int64>(std::fmod(std::trunc(inUnits), 4294967296.0))));
}

// Runs one sample of a filter-loop calc function from a constructor: the
// shared rate record says "no group, one single sample" for the call only.
struct FilterLoopsSuspended {
    Rate* rate;
    int32 loops;
    int32 remain;
    explicit FilterLoopsSuspended(Rate* inRate)
        : rate(inRate), loops(inRate->mFilterLoops), remain(inRate->mFilterRemain)
    {
        rate->mFilterLoops = 0;
        rate->mFilterRemain = 1;
    }
    ~FilterLoopsSuspended()
    {
        rate->mFilterLoops = loops;
        rate->mFilterRemain = remain;
    }
};

inline void runOneSampleSuspended(Unit* u, UnitCalcFunc inCalc)
{
    FilterLoopsSuspended suspend(u->mRate);
    inCalc(u, 1);
}

// Filter loops: mFilterLoops groups of three samples with the coefficients
// coef, each coefficient stepping by its slope after every group, then
// mFilterRemain single samples with the values reached. sample(i, coef)
// computes sample i. With no slope the coefficients stay as given.
template <int N, class Sample>
inline void filterLoops(const Rate* inRate, double (&coef)[N], const double (&slope)[N], Sample&& sample)
{
    const int loops = inRate->mFilterLoops;
    const int remain = inRate->mFilterRemain;
    int i = 0;
    for (int g = 0; g < loops; ++g) {
        sample(i, coef);
        sample(i + 1, coef);
        sample(i + 2, coef);
        i += 3;
        for (int k = 0; k < N; ++k)
            coef[k] += slope[k];
    }
    for (int r = 0; r < remain; ++r)
        sample(i++, coef);
}

template <int N, class Sample>
inline void filterLoopsFixed(const Rate* inRate, const double (&coef)[N], Sample&& sample)
{
    const int n = inRate->mFilterLoops * 3 + inRate->mFilterRemain;
    for (int i = 0; i < n; ++i)
        sample(i, coef);
}

// Slopes of a filter-loop ramp from old to new coefficients.
template <int N>
inline void filterSlopes(const Rate* inRate, const double (&inOld)[N], const double (&inNew)[N], double (&outSlope)[N])
{
    const double f = inRate->mFilterSlope;
    for (int k = 0; k < N; ++k)
        outSlope[k] = (inNew[k] - inOld[k]) * f;
}

// Constructors and destructors are written on the unit's own record; this
// adapts them to the core's entry type, as calcOf does calc functions.
template <class Record, void (*F)(Record*)>
void unitFn(Unit* u)
{
    F(static_cast<Record*>(u));
}

template <class Record, void (*Ctor)(Record*)>
constexpr UnitRow kind(const char* inName)
{
    return UnitRow{inName, sizeof(Record), &unitFn<Record, Ctor>, nullptr};
}
template <class Record, void (*Ctor)(Record*), void (*Dtor)(Record*)>
constexpr UnitRow kindWithDtor(const char* inName)
{
    return UnitRow{inName, sizeof(Record), &unitFn<Record, Ctor>, &unitFn<Record, Dtor>};
}

// Each file's rows; Filter_Load registers them in the family's order.
std::span<const UnitRow> smoothingKinds();  // Ramp, Lag .. Lag3UD, VarLag, Slew
std::span<const UnitRow> sectionKinds();    // OnePole .. APF, Slope
std::span<const UnitRow> flipKinds();       // Flip (trigger/TriggerFlip.cpp)
std::span<const UnitRow> sosKinds();        // FOS, SOS, Median
std::span<const UnitRow> resonatorKinds();  // Resonz, Ringz, Formlet
std::span<const UnitRow> dynamicsKinds();   // Compander, Limiter, Normalizer, Amplitude, DetectSilence
std::span<const UnitRow> hilbertKinds();    // Hilbert, FreqShift
std::span<const UnitRow> resonantKinds();   // LPF, HPF, BPF, BRF, RLPF, RHPF, MidEQ
// The block forms of one of those kinds the processor runs, plainest first
// (empty for any other name); every form computes the same samples.
std::span<const vector_forms::VectorForm> resonantForms(std::string_view inKind);
std::span<const UnitRow> moogKinds();       // MoogFF
std::span<const UnitRow> biquadKinds();     // BLowPass .. BHiShelf

} // namespace filter_ugens
