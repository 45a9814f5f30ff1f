// Load function of the oscillator family: table lookup and selection units,
// sine, wavetable and band-limited oscillators, resonator banks and the
// wavetable buffer fills.

#include "synth/plugins/OscUGens.h"
#include "synth/server/QX_Library.h"

namespace osc_ugens {

InterfaceTable* ft = nullptr;

bool tableUsable(Unit* u, int32 inSamples, bool inInterpolating, const char* inName)
{
    switch (checkTableSize(inSamples, inInterpolating)) {
    case TableCheck::Ok:
        return true;
    case TableCheck::TooBig:
        if (verbose(u))
            ft->fPrint("Warning: wave table too big (%s)\n", inName);
        return false;
    case TableCheck::NotPowerOfTwo:
        if (verbose(u))
            ft->fPrint("Warning: size of wavetable not a power of two (%s)\n", inName);
        return false;
    }
    return false;
}

} // namespace osc_ugens

void Osc_Load(InterfaceTable* inTable)
{
    osc_ugens::ft = inTable;
    // The order of registration is part of the family's contract.
    osc_ugens::defineIndexUnits();
    osc_ugens::defineSineUnits();
    osc_ugens::defineWavetableUnits();
    osc_ugens::defineBandLimitedUnits();
    osc_ugens::defineResonatorUnits();
    osc_ugens::defineBufGens();
}
