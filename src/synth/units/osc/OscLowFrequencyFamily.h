#pragma once

// Shared pieces of the LF family (low-frequency oscillators, lines, rate
// converters, range units): the family's interface table, input helpers and
// the registration entry points of the family's files.

#include "QX_FloatToInt.h"
#include "synth/units/common/UnitAccess.h"
#include "QX_PlugIn.h"

namespace lf_ugens {

// Set once by LF_Load.
extern InterfaceTable* ft;

using unit_access::in0;
using unit_access::in;
using unit_access::out;
inline int inRate(const Unit* u, int i) { return u->mInput[i]->mCalcRate; }
using unit_access::isAudio;

// A definition may declare fewer inputs or outputs than a kind reads or
// writes: such a unit stays silent and done instead of reading past its arrays.
inline bool checkWiring(Unit* u, uint32 inMinInputs, uint32 inMinOutputs = 1)
{
    return unit_access::checkWiring(ft, u, inMinInputs, inMinOutputs);
}

// Calls of the family's files, in the order LF_Load registers them.
void defineOscillatorUnits(); // Vibrato .. SyncSaw
void defineConverterUnits();  // K2A .. DC
void defineLineUnits();       // Line, XLine
void defineRangeUnits();      // Wrap .. LinExp

} // namespace lf_ugens
