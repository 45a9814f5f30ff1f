// Load function of the oscillator family: table lookup and selection units,
// sine, wavetable and band-limited oscillators, resonator banks and the
// wavetable buffer fills.

#include "synth/units/osc/OscFamily.h"
#include "synth/server/QX_UnitDef.h"
#include "synth/server/QX_Library.h"

namespace osc_ugens {

InterfaceTable* ft = nullptr;

bool tableUsable(Unit* u, bool& ioWarned, int32 inSamples, bool inInterpolating, const char* inName)
{
    switch (checkTableSize(inSamples, inInterpolating)) {
    case TableCheck::Ok:
        return true;
    case TableCheck::TooBig:
        if (verbose(u) && unit_access::firstTime(ioWarned))
            ft->fPrint("Warning: wave table too big (%s)\n", inName);
        return false;
    case TableCheck::NotPowerOfTwo:
        if (verbose(u) && unit_access::firstTime(ioWarned))
            ft->fPrint("Warning: size of wavetable not a power of two (%s)\n", inName);
        return false;
    }
    return false;
}

} // namespace osc_ugens

// The inputs each kind of the family reads, the least for a kind with a
// variable list: a definition that gives one fewer is refused when loaded.
static const UnitInputCount kOscInputs[] = {
    {"DegreeToKey", 3}, {"Select", 2}, {"TWindex", 2}, {"Index", 2}, {"IndexL", 2}, {"FoldIndex", 2},
    {"WrapIndex", 2}, {"IndexInBetween", 2}, {"DetectIndex", 2}, {"Shaper", 2}, {"FSinOsc", 2},
    {"PSinGrain", 3}, {"SinOsc", 2}, {"SinOscFB", 2}, {"VOsc", 3}, {"VOsc3", 4}, {"Osc", 3}, {"OscN", 3},
    {"COsc", 3}, {"Formant", 3}, {"Blip", 2}, {"Saw", 1}, {"Pulse", 2}, {"Klang", 2}, {"Klank", 4}
};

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
    DeclareUnitInputs(kOscInputs);
}
