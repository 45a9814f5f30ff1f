// Load function of the filter family: gathers the rows of the family's files
// and registers them in the family's fixed order.

#include "synth/plugins/FilterUGens.h"

#include "synth/server/QX_Library.h"

#include <cstring>

namespace filter_ugens {
InterfaceTable* ft = nullptr;
} // namespace filter_ugens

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
    const FilterKinds files[] = {smoothingKinds(), sectionKinds(),  sosKinds(),
                                 resonatorKinds(), dynamicsKinds(), hilbertKinds(),
                                 resonantKinds(),  moogKinds(),     biquadKinds()};
    for (const char* name : kOrder) {
        for (const FilterKinds& file : files) {
            for (int i = 0; i < file.count; ++i) {
                const FilterKind& k = file.rows[i];
                if (std::strcmp(k.name, name) == 0)
                    ft->fDefineUnit(k.name, k.size, k.ctor, k.dtor, 0);
            }
        }
    }
}
