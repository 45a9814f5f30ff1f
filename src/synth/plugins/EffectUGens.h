#pragma once

// Shared pieces of the small effect families (physical models, reverbs,
// distortion): input access and the wiring guard, taking each family's own
// interface table.

#include "QX_PlugIn.h"

namespace effect_ugens {

inline float in0(const Unit* u, int i) { return u->mInBuf[i][0]; }
inline const float* in(const Unit* u, int i) { return u->mInBuf[i]; }
inline float* out(const Unit* u, int i) { return u->mOutBuf[i]; }
// Per-sample stride of an input: a non-audio input has one value per block.
inline int stride(const Unit* u, int i) { return u->mInput[i]->mCalcRate == calc_FullRate ? 1 : 0; }

// A definition that gives a unit fewer inputs or outputs than it reads must
// not make it read past its tables: such a unit outputs silence and is done.
inline bool checkWiring(InterfaceTable* ft, Unit* u, uint32 inMinInputs, uint32 inMinOutputs = 1)
{
    if (u->mNumInputs >= inMinInputs && u->mNumOutputs >= inMinOutputs)
        return true;
    u->mCalcFunc = ft->fClearUnitOutputs;
    ft->fClearUnitOutputs(u, 1);
    u->mDone = 1;
    return false;
}

// The common reaction to an exhausted real-time pool.
inline void allocFailed(InterfaceTable* ft, Unit* u, const char* inFunction)
{
    ft->fPrint("%s: alloc failed, increase server's RT memory (e.g. via -m)\n", inFunction);
    u->mCalcFunc = ft->fClearUnitOutputs;
    ft->fClearUnitOutputs(u, 1);
    u->mDone = 1;
}

} // namespace effect_ugens
