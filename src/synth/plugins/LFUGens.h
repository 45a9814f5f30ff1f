#pragma once

// Shared pieces of the LF family (low-frequency oscillators, lines, rate
// converters, range units): the family's interface table, input helpers and
// the registration entry points of the family's files.

#include "QX_FloatToInt.h"
#include "QX_PlugIn.h"

namespace lf_ugens {

// Set once by LF_Load.
extern InterfaceTable* ft;

inline float in0(const Unit* u, int i) { return u->mInBuf[i][0]; }
inline const float* in(const Unit* u, int i) { return u->mInBuf[i]; }
inline float* out(const Unit* u, int i) { return u->mOutBuf[i]; }
inline int inRate(const Unit* u, int i) { return u->mInput[i]->mCalcRate; }
inline bool isAudio(const Unit* u, int i) { return u->mInput[i]->mCalcRate == calc_FullRate; }

// A definition may declare fewer inputs or outputs than a kind reads or
// writes: such a unit stays silent and done instead of reading past its arrays.
inline bool checkWiring(Unit* u, uint32 inMinInputs, uint32 inMinOutputs = 1)
{
    if (u->mNumInputs >= inMinInputs && u->mNumOutputs >= inMinOutputs)
        return true;
    u->mCalcFunc = ft->fClearUnitOutputs;
    ft->fClearUnitOutputs(u, 1);
    u->mDone = 1;
    return false;
}

// Calls of the family's files, in the order LF_Load registers them.
void defineOscillatorUnits(); // Vibrato .. SyncSaw
void defineConverterUnits();  // K2A .. DC
void defineLineUnits();       // Line, XLine
void defineRangeUnits();      // Wrap .. LinExp

} // namespace lf_ugens
