// Load function of the LF family: oscillators, rate converters, lines,
// range units, then the envelope units in the family's order.

#include "synth/units/osc/OscLowFrequencyFamily.h"
#include "synth/server/QX_UnitDef.h"

#include "synth/units/env/EnvFamily.h"
#include "synth/server/QX_Library.h"

namespace lf_ugens {
InterfaceTable* ft = nullptr;
} // namespace lf_ugens

// The inputs each kind of the family reads, the least for a kind with a
// variable list: a definition that gives one fewer is refused when loaded.
// EnvGen reads 4 more per stage of the stage count at input 6, IEnvGen per
// stage of the count at input 3.
static const UnitInputCount kLFInputs[] = {
    {"Vibrato", 9}, {"LFPulse", 3}, {"LFSaw", 2}, {"LFPar", 2}, {"LFCub", 2}, {"LFTri", 2}, {"LFGauss", 5},
    {"Impulse", 2}, {"VarSaw", 3}, {"SyncSaw", 2}, {"K2A", 1}, {"A2K", 1}, {"T2K", 1}, {"T2A", 2}, {"DC", 1},
    {"Line", 4}, {"XLine", 4}, {"Wrap", 3}, {"Fold", 3}, {"Clip", 3}, {"Unwrap", 3}, {"ModDif", 3},
    {"AmpComp", 3}, {"AmpCompA", 4}, {"InRange", 3}, {"InRect", 6}, {"LinExp", 5}, {"EnvGen", 9, 6, 4},
    {"Linen", 5}, {"IEnvGen", 5, 3, 4}
};

void LF_Load(InterfaceTable* inTable)
{
    lf_ugens::ft = inTable;
    lf_ugens::defineOscillatorUnits();
    lf_ugens::defineConverterUnits();
    lf_ugens::defineLineUnits();
    lf_ugens::defineRangeUnits();
    EnvGen_Register(inTable);
    Linen_Register(inTable);
    EnvFill_Register(inTable);
    IEnvGen_Register(inTable);
    DeclareUnitInputs(kLFInputs);
}
