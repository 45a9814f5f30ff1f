#pragma once

// Samples a bus writer owes to the start of a block that has not begun when
// its synth ends: freed between blocks by a command, or inside the block that
// produced them. The world adds them to their channels when that block
// begins, before any node runs, and returns each record to the real-time
// pool. The writer allocates a record, with its samples behind it, in one
// pool block that starts with the record.

#include "QX_Types.h"

struct CarriedTail {
    CarriedTail* mNext;
    float* mBus;         // the first channel's block
    int32* mTouched;     // the first channel's stamp
    uint32 mNumChannels; // consecutive channels
    int32 mNumSamples;   // per channel, from the block's first sample
    const float* mSamples; // channel after channel, mNumSamples each
};
