#pragma once

// Shared pieces of the panner family: the family's interface table, input
// helpers, the equal-power and angle index rules over the sine table, and
// the registration entry points of the family's files.

#include "QX_FloatToInt.h"
#include "synth/units/common/UnitAccess.h"
#include "QX_PlugIn.h"

namespace pan_ugens {

// Set once by Pan_Load; every calc function reads the sine table through it.
extern InterfaceTable* ft;

using unit_access::in0;
using unit_access::in;
using unit_access::out;
using unit_access::isAudio;
using unit_access::calcOf;
inline bool canUseSIMD(const Unit* u) { return (u->mBufLength & 15) == 0; }

inline bool checkWiring(Unit* u, uint32 inMinInputs, uint32 inMinOutputs)
{
    return unit_access::checkWiring(ft, u, inMinInputs, inMinOutputs);
}

// Equal-power index of a position in -1..1: quantised to 1/1024, half-way
// values rounding up, clipped to 0..2048 however far outside; NaN gives 0.
inline int32 panIndex(float inPos)
{
    const float a = inPos * 1024.f;
    const float b = a + 1024.f;
    const float c = 0.5f + b;
    if (!(c >= 0.f))
        return 0;
    if (c >= 2048.f)
        return 2048;
    return static_cast<int32>(c);
}

// Angle index: v * factor truncated, reduced to the table's circle; NaN and
// products outside the int32 range give 0.
inline int32 angleIndex(float inValue, float inFactor = 4096.f)
{
    const float v = inValue * inFactor;
    if (!(v > -2147483648.f && v < 2147483648.f))
        return 0;
    return static_cast<int32>(v) & static_cast<int32>(ft->mSineSize - 1);
}
inline float sineAt(int32 i) { return ft->mSine[i]; }
inline float cosineAt(int32 i)
{
    const int32 quarter = static_cast<int32>(ft->mSineSize / 4);
    return ft->mSine[(i + quarter) & static_cast<int32>(ft->mSineSize - 1)];
}

// Constructors are written on the unit's own record.
template <class Record, void (*F)(Record*)>
void unitFn(Unit* u)
{
    F(static_cast<Record*>(u));
}

template <class Record, void (*Ctor)(Record*)>
void define(const char* inName, uint32 inFlags = 0)
{
    ft->fDefineUnit(inName, sizeof(Record), &unitFn<Record, Ctor>, nullptr, inFlags);
}
template <class Record, void (*Ctor)(Record*), void (*Dtor)(Record*)>
void defineWithDtor(const char* inName, uint32 inFlags)
{
    ft->fDefineUnit(inName, sizeof(Record), &unitFn<Record, Ctor>, &unitFn<Record, Dtor>, inFlags);
}

// Registration of each file's units, by name; Pan_Load calls them in the
// family's order.
void definePan2();
void definePan4();
void defineLinPan2();
void defineBalance2();
void defineRotate2();
void defineXFade2();
void defineLinXFade2();
void definePanB();
void definePanB2();
void defineBiPanB2();
void definePanAz();
void defineDecodeB2();

} // namespace pan_ugens
