#pragma once

#include "QX_Types.h"

struct Unit;

// Carries one unit output (or one constant) to the inputs that read it.
struct Wire {
    Unit* mFromUnit;    // producer; null for a constant
    int32 mCalcRate;    // 0 for constants, else the producer's rate
    float* mBuffer;     // audio rate: a block in the wire-buffer space; otherwise &mScalarValue
    float mScalarValue; // value of a constant or of a non-audio output
};
