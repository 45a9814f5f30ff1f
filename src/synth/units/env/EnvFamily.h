#pragma once

// Envelope units of the LF family: the breakpoint envelope generator, the
// "env" buffer fill, the interpolating envelope read by position, and Linen.
// LF_Load calls the registration functions at their places in the family's
// order: EnvGen_Register, Linen_Register, EnvFill_Register, IEnvGen_Register.
// Each stores the table for the units of its own file.

#include "QX_PlugIn.h"

#include <cmath>

struct qx_msg_iter;

// "EnvGen": record size, EnvGen_Ctor, no destructor, flags 0.
void EnvGen_Register(InterfaceTable* inTable);
// "Linen": record size, Linen_Ctor, no destructor, flags 0.
void Linen_Register(InterfaceTable* inTable);
// The buffer fill "env" (EnvFill).
void EnvFill_Register(InterfaceTable* inTable);
// "IEnvGen": record size, IEnvGen_Ctor, IEnvGen_Dtor, flags 0.
void IEnvGen_Register(InterfaceTable* inTable);

// The "env" fill routine itself, for callers that run it directly.
void EnvFill(World* inWorld, SndBuf* inBuf, qx_msg_iter* inMsg);

namespace env_ugens {

// The calc forms of an audio-rate EnvGen with a control-rate gate at a block
// that is a multiple of 16, plainest first, and how many of them this
// processor runs; the constructor installs the last it runs. Tests hold
// every one against the first.
struct EnvGenForm {
    const char* name;
    UnitCalcFunc calc;
};
int envGenBlockForms(const EnvGenForm** outForms);

// Segment shapes shared by every envelope of the family.
enum EnvShape : int {
    kShape_Step = 0,
    kShape_Linear = 1,
    kShape_Exponential = 2,
    kShape_Sine = 3,
    kShape_Welch = 4,
    kShape_Curve = 5,
    kShape_Squared = 6,
    kShape_Cubed = 7,
    kShape_Hold = 8,
    kShape_Sustain = 9999,
};

// An exponential segment cannot start or end at exactly zero; the zero end
// moves just off zero on the side of the other end.
inline double envSafeExpEnd(double inX, double inOther)
{
    if (inX == 0.0)
        return inOther < 0.0 ? -0.0001 : 0.0001;
    return inX;
}
inline float envSafeExpEnd(float inX, float inOther)
{
    if (inX == 0.f)
        return inOther < 0.f ? -0.0001f : 0.0001f;
    return inX;
}

// Square root of the magnitude carrying the sign bit (so -0 stays -0).
inline double envSignedSqrt(double inX) { return std::copysign(std::sqrt(std::fabs(inX)), inX); }
inline float envSignedSqrt(float inX) { return std::copysign(std::sqrt(std::fabs(inX)), inX); }

} // namespace env_ugens
