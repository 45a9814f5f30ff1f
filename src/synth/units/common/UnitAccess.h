#pragma once

// What every unit family reads of a unit: its input and output buffers, the
// rate of an input, and the guard against a definition that wires a unit
// with fewer inputs or outputs than its kind reads or writes. The interface
// table comes from the family, which keeps its own.

#include "QX_PlugIn.h"
#include "synth/server/QX_UnitDef.h"

#include <cstdint>

namespace unit_access {

inline float in0(const Unit* u, int i) { return u->mInBuf[i][0]; }
inline const float* in(const Unit* u, int i) { return u->mInBuf[i]; }
inline float* out(const Unit* u, int i) { return u->mOutBuf[i]; }
inline bool isAudio(const Unit* u, int i) { return u->mInput[i]->mCalcRate == calc_FullRate; }
// Per-sample stride of an input: a non-audio input has one value per block.
inline int stride(const Unit* u, int i) { return isAudio(u, i) ? 1 : 0; }

// Sample i of an input that a calc reads per sample. A definition may wire a
// one-value input where an audio signal is expected; such an input is read
// as its block value instead of past its end.
template <bool Audio>
inline float at(const float* p, int i)
{
    if constexpr (Audio)
        return p[i];
    else
        return p[0];
}

// Counts from unbounded floating values: NaN and anything beyond the range
// saturate instead of wrapping.
inline int32 saturate32(double x)
{
    if (!(x > -2147483648.0))
        return x != x ? 0 : INT32_MIN;
    if (x >= 2147483647.0)
        return INT32_MAX;
    return static_cast<int32>(x);
}

// Such a unit must not read past its tables: it outputs silence and is done.
inline bool checkWiring(InterfaceTable* ft, Unit* u, uint32 inMinInputs, uint32 inMinOutputs = 1)
{
    if (u->mNumInputs >= inMinInputs && u->mNumOutputs >= inMinOutputs)
        return true;
    u->mCalcFunc = ft->fClearUnitOutputs;
    if (u->mNumOutputs > 0)
        ft->fClearUnitOutputs(u, 1);
    u->mDone = 1;
    return false;
}

// Whether a unit tells of a condition now: the first time only. A
// condition met block after block (a table of the wrong size, a full pool
// of grains, a buffer without data) is told once a synth, so the log says
// what is wrong instead of filling with it. The flag lives in the unit.
inline bool firstTime(bool& ioTold)
{
    const bool first = !ioTold;
    ioTold = true;
    return first;
}

// Calc, constructor and destructor functions take their own record type;
// the core calls them through these trampolines, which inline the body.
template <auto F>
struct UnitFn;
template <class T, void (*F)(T*, int)>
struct UnitFn<F> {
    static void run(Unit* unit, int n) { F(static_cast<T*>(unit), n); }
};
template <class T, void (*F)(T*)>
struct UnitFn<F> {
    static void run(Unit* unit) { F(static_cast<T*>(unit)); }
};
template <auto F>
inline constexpr UnitCalcFunc calcOf = &UnitFn<F>::run;
template <auto F>
inline constexpr UnitCtorFunc ctorOf = &UnitFn<F>::run;

// The common reaction to an exhausted real-time pool, or to a size no pool
// could hold: the synth that holds the unit is refused.
inline void allocFailed(InterfaceTable* ft, Unit* u, const char* inFunction)
{
    Unit_AllocRefused(u);
    ft->fPrint("%s: alloc failed, increase server's RT memory (e.g. via -m)\n", inFunction);
    u->mCalcFunc = ft->fClearUnitOutputs;
    ft->fClearUnitOutputs(u, 1);
    u->mDone = 1;
}

} // namespace unit_access
