// Load function of the LF family: oscillators, rate converters, lines,
// range units, then the envelope units in the family's order.

#include "synth/plugins/LFUGens.h"

#include "synth/plugins/EnvUGens.h"
#include "synth/server/QX_Library.h"

namespace lf_ugens {
InterfaceTable* ft = nullptr;
} // namespace lf_ugens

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
}
