#pragma once

// Shared pieces of the oscillator family: the family's interface table, the
// buffer-unit bases, the fixed-point wavetable lookup and the registration
// entry points of the family's files. Everything lives in osc_ugens so that
// record names such as Index or Select never meet another family's records.

#include "QX_FloatToInt.h"
#include "synth/units/common/UnitAccess.h"
#include "synth/units/common/VectorForms.h"
#include "QX_PlugIn.h"

#include <bit>
#include <cstring>

namespace osc_ugens {

// Set once by Osc_Load; every unit of the family reaches the server through it.
extern InterfaceTable* ft;

using unit_access::in0;
using unit_access::in;
using unit_access::out;
inline int inRate(const Unit* u, int i) { return u->mInput[i]->mCalcRate; }

// Warnings are printed while the world's verbosity is -1 or more.
inline bool verbose(const Unit* u) { return u->mWorld->mVerbosity >= -1; }

// The standard way out for a unit whose definition gives it fewer inputs or
// outputs than it reads or writes: silent, done, never a null calc function.
inline bool checkWiring(Unit* u, uint32 inMinInputs, uint32 inMinOutputs = 1)
{
    return unit_access::checkWiring(ft, u, inMinInputs, inMinOutputs);
}

// Real-time allocation failure of a constructor.
inline void allocFailed(Unit* u, const char* inCtorName) { unit_access::allocFailed(ft, u, inCtorName); }

struct BufUnit : public Unit {
    SndBuf* m_buf;
    float m_fbufnum;
};

struct TableLookup : public BufUnit {
    double m_cpstoinc;
    double m_radtoinc;
    int32 mTableSize;
    int32 m_lomask;
    bool mWarned; // told of an unusable table (once a synth)
};

// Buffer by number: world buffers, then the synth's local buffers, else buffer 0.
inline SndBuf* lookupBuffer(const Unit* u, float inBufNum)
{
    World* world = u->mWorld;
    if (world->mNumSndBufs == 0)
        return nullptr;
    const uint32 n = static_cast<uint32>(qx_float_to_int32(inBufNum));
    if (n < world->mNumSndBufs)
        return world->mSndBufs + n;
    const Graph* parent = u->mParent;
    const uint32 local = n - world->mNumSndBufs;
    if (parent->localBufNum > 0 && local < static_cast<uint32>(parent->localBufNum))
        return parent->mLocalSndBufs + local;
    return world->mSndBufs;
}

// Re-reads the buffer when the number changed (a NaN always differs).
inline SndBuf* acquireBuffer(BufUnit* u, float inBufNum)
{
    if (inBufNum != u->m_fbufnum) {
        u->m_buf = lookupBuffer(u, inBufNum);
        u->m_fbufnum = inBufNum;
    }
    return u->m_buf;
}

// g = 1 + (phase mod 65536) / 65536, formed from the bits.
inline float phaseFrac1(uint32 inPhase)
{
    return std::bit_cast<float>(0x3F800000u | ((inPhase << 7) & 0x007FFF80u));
}

// Value of an interpolating wavetable at a 32-bit phase; lomask = (N - 1) * 8.
inline float lookupI(const float* inTable, uint32 inPhase, uint32 inLoMask)
{
    const float* pair = reinterpret_cast<const float*>(
        reinterpret_cast<const char*>(inTable) + ((inPhase >> 13) & inLoMask));
    return pair[0] + pair[1] * phaseFrac1(inPhase);
}

// Plain one-float-per-point tables (mSine, mCosecant, OscN): index bits of the phase.
inline float lookupPlain(const float* inTable, uint32 inPhase, uint32 inLoMask)
{
    return *reinterpret_cast<const float*>(reinterpret_cast<const char*>(inTable)
                                           + ((static_cast<int32>(inPhase) >> 14) & static_cast<int32>(inLoMask)));
}

// The size checks of the table units. An interpolating table needs at least
// one whole pair, so a single float counts as a wrong size there.
enum class TableCheck { Ok, TooBig, NotPowerOfTwo };
inline TableCheck checkTableSize(int32 inSamples, bool inInterpolating)
{
    if (inSamples > 131072)
        return TableCheck::TooBig;
    if (inSamples < (inInterpolating ? 2 : 1) || (inSamples & (inSamples - 1)) != 0)
        return TableCheck::NotPowerOfTwo;
    return TableCheck::Ok;
}
// Prints the matching warning (verbosity permitting, and once a unit: ioWarned
// is its flag); true when the table is usable.
bool tableUsable(Unit* u, bool& ioWarned, int32 inSamples, bool inInterpolating, const char* inName);

// Registration of each file's units, in the family's order (see Osc_Load).
void defineIndexUnits();      // DegreeToKey .. Shaper
void defineSineUnits();       // FSinOsc, PSinGrain, SinOsc, SinOscFB

// The calc forms of SinOsc with control-rate frequency and phase that this
// processor can run, narrowest first; the constructor installs the last.
// Tests hold every one of them against the plain lookup.
using CalcForm = vector_forms::VectorForm;
int sineControlRateForms(const CalcForm** outForms);
// The same for Saw at one harmonic count; outForms may be null.
int sawForms(const CalcForm** outForms);
void defineWavetableUnits();  // VOsc, VOsc3, Osc, OscN, COsc
void defineBandLimitedUnits();// Formant, Blip, Saw, Pulse
void defineResonatorUnits();  // Klang, Klank
void defineBufGens();         // cheby .. cantorFill

// Buffer-fill routines ("/b_gen").
void ChebyFill(World* inWorld, SndBuf* inBuf, qx_msg_iter* inMsg);
void SineFill1(World* inWorld, SndBuf* inBuf, qx_msg_iter* inMsg);
void SineFill2(World* inWorld, SndBuf* inBuf, qx_msg_iter* inMsg);
void SineFill3(World* inWorld, SndBuf* inBuf, qx_msg_iter* inMsg);
void NormalizeBuf(World* inWorld, SndBuf* inBuf, qx_msg_iter* inMsg);
void NormalizeWaveBuf(World* inWorld, SndBuf* inBuf, qx_msg_iter* inMsg);
void CopyBuf(World* inWorld, SndBuf* inBuf, qx_msg_iter* inMsg);
void CantorFill(World* inWorld, SndBuf* inBuf, qx_msg_iter* inMsg);

} // namespace osc_ugens
