#pragma once

#include "QX_Types.h"

struct World;
struct UnitDef;
struct Graph;
struct Rate;
struct Wire;
struct Unit;

typedef void (*UnitCtorFunc)(Unit* inUnit);
typedef void (*UnitDtorFunc)(Unit* inUnit);
// The sample count is always the unit's mBufLength.
typedef void (*UnitCalcFunc)(Unit* inUnit, int inNumSamples);

// Reserved for later use; nothing reads it.
struct QX_Unit_Extensions {
    float* mReserved;
};

// Header of one unit instance inside its synth's memory block. A kind's own
// fields follow it. Units read these fields directly, so order and widths
// must not change.
struct Unit {
    World* mWorld;
    UnitDef* mUnitDef;
    Graph* mParent;
    uint32 mNumInputs;
    uint32 mNumOutputs;
    int16 mCalcRate;
    int16 mSpecialIndex; // kind-specific selector from the definition (operator number, first control ...)
    int16 mParentIndex;  // index in the definition's unit list; -1 for a K2A the reader added
    int16 mDone;         // set by the unit once its work has ended
    Wire** mInput;
    Wire** mOutput;
    Rate* mRate; // the synth's full rate at audio rate, its block rate otherwise
    QX_Unit_Extensions* mExtensions;
    float** mInBuf;
    float** mOutBuf;
    UnitCalcFunc mCalcFunc; // set by every kind's constructor, never by the core
    int32 mBufLength;
};

// Unit-kind flag: audio outputs never share a wire buffer with the unit's own
// audio inputs.
enum {
    kUnitDef_CantAliasInputsToOutputs = 1,
    // The kind's outputs are its synth's controls from its special index on,
    // one each, passed on unchanged: where none of them is mapped to a bus,
    // its readers may read the controls where the synth holds them.
    kUnitDef_OutputsAreControls = 2,
    // The kind writes its synth's own control values while it runs.
    kUnitDef_WritesControls = 4
};
