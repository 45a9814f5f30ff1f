#pragma once

// Shared pieces of the trigger family (triggers, latches and flip-flops,
// counters, replies, node control, peaks and extremes, and the ramps Sweep
// and Phasor, which live with the oscillators): the family's interface
// table, the trigger test, input helpers and the kind tables of the
// family's files.

#include "QX_FloatToInt.h"
#include "synth/units/common/UnitAccess.h"
#include "synth/units/common/UnitRows.h"
#include "QX_PlugIn.h"

#include <cstddef>

namespace trigger_ugens {

// Set once by Trigger_Load.
extern InterfaceTable* ft;

// An input triggers when it rises from at or below zero to above zero; a
// NaN is neither, so it never triggers and the sample after it cannot.
inline bool triggers(float inPrev, float inCur) { return inPrev <= 0.f && inCur > 0.f; }

// How often an input is tested in a block: never, at the block's first
// sample (a block value), or at every sample. A constant is a block value
// too: above 0 it rises once, at the first sample, as DC.ar of it would.
enum Test { kNever, kFirst, kEvery };

inline Test testOf(const Unit* u, int i)
{
    return u->mInput[i]->mCalcRate == calc_FullRate ? kEvery : kFirst;
}

using unit_access::in0;
using unit_access::in;
using unit_access::out;
using unit_access::isAudio;
inline Node* selfNode(const Unit* u) { return &u->mParent->mNode; }

using unit_access::at;

inline void fill(float* o, float v, int n)
{
    for (int i = 0; i < n; ++i)
        o[i] = v;
}

using unit_access::calcOf;
using unit_access::ctorOf;

// Standard failure path: outputs cleared, calc cleared, done.
inline void failUnit(Unit* u)
{
    u->mCalcFunc = ft->fClearUnitOutputs;
    ft->fClearUnitOutputs(u, 1);
    u->mDone = 1;
}

// A definition may declare fewer inputs or outputs than a kind reads or
// writes: such a unit stays silent and done instead of reading past its arrays.
inline bool checkWiring(Unit* u, uint32 inMinInputs, uint32 inMinOutputs = 1)
{
    if (u->mNumInputs >= inMinInputs && u->mNumOutputs >= inMinOutputs)
        return true;
    failUnit(u);
    return false;
}

// Each file's rows; Trigger_Load registers them in the family's order.
extern const UnitRow kGateKinds[];    // Trig1 .. Schmidt
extern const int kNumGateKinds;
extern const UnitRow kCounterKinds[]; // PulseDivider .. Timer
extern const int kNumCounterKinds;
extern const UnitRow kRampKinds[];    // Sweep, Phasor (osc/OscPhasor.cpp)
extern const int kNumRampKinds;
extern const UnitRow kReplyKinds[];   // SendTrig, SendReply, Poll, SendPeakRMS
extern const int kNumReplyKinds;
extern const UnitRow kNodeKinds[];    // Done .. PauseSelfWhenDone
extern const int kNumNodeKinds;
extern const UnitRow kPeakKinds[];    // Peak .. LastValue
extern const int kNumPeakKinds;

} // namespace trigger_ugens
