// Load function of the filter family: gathers the rows of the family's files
// and registers them in the family's fixed order.

#include "synth/units/filter/FilterFamily.h"
#include "synth/server/QX_UnitDef.h"

#include "synth/server/QX_Library.h"

namespace filter_ugens {
InterfaceTable* ft = nullptr;
} // namespace filter_ugens

// The inputs each kind of the family reads, the least for a kind with a
// variable list: a definition that gives one fewer is refused when loaded.
static const UnitInputCount kFilterInputs[] = {
    {"Ramp", 2}, {"Lag", 2}, {"Lag2", 2}, {"Lag3", 2}, {"LagUD", 3}, {"Lag2UD", 3}, {"Lag3UD", 3},
    {"VarLag", 3}, {"OnePole", 2}, {"OneZero", 2}, {"TwoPole", 3}, {"TwoZero", 3}, {"Decay", 2}, {"Decay2", 3},
    {"Flip", 1}, {"Delay1", 2}, {"Delay2", 3}, {"Integrator", 2}, {"LeakDC", 2}, {"LPZ1", 1}, {"HPZ1", 1},
    {"LPZ2", 1}, {"HPZ2", 1}, {"BPZ2", 1}, {"BRZ2", 1}, {"APF", 3}, {"LPF", 2}, {"HPF", 2}, {"BPF", 3},
    {"BRF", 3}, {"RLPF", 3}, {"RHPF", 3}, {"Slew", 3}, {"Slope", 1}, {"MidEQ", 4}, {"Median", 2},
    {"Resonz", 3}, {"Ringz", 3}, {"Formlet", 4}, {"FOS", 4}, {"SOS", 6}, {"Compander", 7}, {"Limiter", 3},
    {"Normalizer", 3}, {"Amplitude", 3}, {"DetectSilence", 4}, {"Hilbert", 1}, {"FreqShift", 3}, {"MoogFF", 4},
    {"BLowPass", 3}, {"BHiPass", 3}, {"BBandPass", 3}, {"BBandStop", 3}, {"BPeakEQ", 4}, {"BAllPass", 3},
    {"BLowShelf", 4}, {"BHiShelf", 4}
};

void Filter_Load(InterfaceTable* inTable)
{
    using namespace filter_ugens;
    ft = inTable;
    // The registration order is part of the family's contract.
    static const char* const kOrder[] = {
        "Ramp", "Lag", "Lag2", "Lag3", "LagUD", "Lag2UD", "Lag3UD", "VarLag", "OnePole", "OneZero",
        "TwoPole", "TwoZero", "Decay", "Decay2", "Flip", "Delay1", "Delay2", "Integrator", "LeakDC",
        "LPZ1", "HPZ1", "LPZ2", "HPZ2", "BPZ2", "BRZ2", "APF", "LPF", "HPF", "BPF", "BRF", "RLPF",
        "RHPF", "Slew", "Slope", "MidEQ", "Median", "Resonz", "Ringz", "Formlet", "FOS", "SOS",
        "Compander", "Limiter", "Normalizer", "Amplitude", "DetectSilence", "Hilbert", "FreqShift",
        "MoogFF", "BLowPass", "BHiPass", "BBandPass", "BBandStop", "BPeakEQ", "BAllPass", "BLowShelf",
        "BHiShelf"};
    const std::span<const UnitRow> files[] = {smoothingKinds(), sectionKinds(),  flipKinds(),
                                              sosKinds(),       resonatorKinds(), dynamicsKinds(),
                                              hilbertKinds(),   resonantKinds(),  moogKinds(),
                                              biquadKinds()};
    DefineUnitRowsInOrder(inTable, kOrder, files);
    DeclareUnitInputs(kFilterInputs);
}
