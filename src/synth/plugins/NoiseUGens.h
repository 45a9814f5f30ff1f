#pragma once

// Shared pieces of the noise and random families: the synth's generator held
// in locals across a calc call, and the registration entry points.

#include "QX_FloatToInt.h"
#include "QX_PlugIn.h"

namespace noise_ugens {

// Set by Noise_Load and DynNoise_Load.
extern InterfaceTable* ft;

inline float in0(const Unit* u, int i) { return u->mInBuf[i][0]; }
inline const float* in(const Unit* u, int i) { return u->mInBuf[i]; }
inline float* out(const Unit* u, int i) { return u->mOutBuf[i]; }
inline bool isAudio(const Unit* u, int i) { return u->mInput[i]->mCalcRate == calc_FullRate; }
// Per-sample stride of an input: a non-audio input has one value only.
inline int stride(const Unit* u, int i) { return isAudio(u, i) ? 1 : 0; }

inline bool checkWiring(Unit* u, uint32 inMinInputs, uint32 inMinOutputs = 1)
{
    if (u->mNumInputs >= inMinInputs && u->mNumOutputs >= inMinOutputs)
        return true;
    u->mCalcFunc = ft->fClearUnitOutputs;
    ft->fClearUnitOutputs(u, 1);
    u->mDone = 1;
    return false;
}

// The synth's generator copied into a local for one calc call and written
// back when the call ends, so every random unit of a synth advances one
// shared sequence in calculation order.
class SynthRandom {
public:
    explicit SynthRandom(const Unit* inUnit) : mSource(inUnit->mParent->mRGen), mGen(*mSource) {}
    ~SynthRandom() { *mSource = mGen; }
    SynthRandom(const SynthRandom&) = delete;
    SynthRandom& operator=(const SynthRandom&) = delete;
    RGen& operator*() { return mGen; }
    RGen* operator->() { return &mGen; }

private:
    RGen* mSource;
    RGen mGen;
};

// Noise_Load's order: noise units, the hashing units, the segment noises,
// then the random-value units.
void defineNoiseUnits();   // WhiteNoise .. Logistic
void defineHashUnits();    // Hasher, MantissaMask
void defineLFNoiseUnits(); // LFClipNoise .. LFNoise2
void defineRandomUnits();  // Rand .. RandID

} // namespace noise_ugens
