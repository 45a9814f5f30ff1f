#pragma once

// Shared pieces of the noise and random families: the synth's generator held
// in locals across a calc call, and the registration entry points.

#include "QX_FloatToInt.h"
#include "synth/units/common/UnitAccess.h"
#include "QX_PlugIn.h"

namespace noise_ugens {

// Set by Noise_Load and DynNoise_Load.
extern InterfaceTable* ft;

using unit_access::in0;
using unit_access::in;
using unit_access::out;
using unit_access::isAudio;
// Per-sample stride of an input: a non-audio input has one value only.
using unit_access::stride;

inline bool checkWiring(Unit* u, uint32 inMinInputs, uint32 inMinOutputs = 1)
{
    return unit_access::checkWiring(ft, u, inMinInputs, inMinOutputs);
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
