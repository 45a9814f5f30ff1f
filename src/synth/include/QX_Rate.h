#pragma once

#include "QX_Types.h"

// Timing figures of one calculation rate. Field order and widths are read
// directly by unit families.
struct Rate {
    double mSampleRate;       // samples per second of this rate
    double mSampleDur;        // 1 / mSampleRate
    double mBufDuration;      // seconds per block
    double mBufRate;          // blocks per second
    double mSlopeFactor;      // 1 / mBufLength: per-sample step of a value ramped over a block
    double mRadiansPerSample; // 2 pi / mSampleRate
    int32 mBufLength;         // samples per calculation
    int32 mFilterLoops;       // mBufLength / 3: groups of three samples
    int32 mFilterRemain;      // mBufLength % 3: single samples after the groups
    double mFilterSlope;      // coefficient step per group; 0 without groups
};

// Fills every field from a sample rate and a block length.
inline void Rate_Init(Rate* inRate, double inSampleRate, int32 inBufLength)
{
    inRate->mSampleRate = inSampleRate;
    inRate->mSampleDur = 1.0 / inSampleRate;
    inRate->mRadiansPerSample = twopi / inSampleRate;
    inRate->mBufLength = inBufLength;
    inRate->mBufDuration = inBufLength / inSampleRate;
    inRate->mBufRate = inSampleRate / inBufLength;
    inRate->mSlopeFactor = 1.0 / inBufLength;
    inRate->mFilterLoops = inBufLength / 3;
    inRate->mFilterRemain = inBufLength % 3;
    inRate->mFilterSlope = inRate->mFilterLoops == 0 ? 0.0 : 1.0 / inRate->mFilterLoops;
}
