#pragma once

// Buffer access shared by every family whose units read or write sample
// buffers by number: the lookup with its cache, the phase wrap of the buffer
// readers and writers, the interpolation and delay arithmetic of the plug-in
// headers. Nothing here reaches the interface table, so any family can use it.

#include "QX_FloatToInt.h"
#include "QX_PlugIn.h"

#include <bit>
#include <cmath>
#include <cstdint>

namespace buffer_access {

// World buffer n, the synth's local buffer n - mNumSndBufs, else world buffer
// 0. The comparison is unsigned, so negative numbers and the INT32_MIN of a
// NaN or huge number fall through to buffer 0. A world without buffers
// (allowed by the options) yields a record that holds nothing.
inline SndBuf* emptyBuffer()
{
    static SndBuf sEmpty{};
    sEmpty = SndBuf{};
    return &sEmpty;
}

inline SndBuf* worldBufferOrZero(World* inWorld)
{
    return inWorld->mNumSndBufs > 0 ? inWorld->mSndBufs : emptyBuffer();
}

inline SndBuf* findBuffer(const Unit* inUnit, float inBufNum)
{
    World* world = inUnit->mWorld;
    const uint32 n = static_cast<uint32>(qx_float_to_int32(inBufNum));
    if (n < world->mNumSndBufs)
        return world->mSndBufs + n;
    const Graph* parent = inUnit->mParent;
    const int32 idx = static_cast<int32>(n - world->mNumSndBufs);
    if (parent && idx >= 0 && idx < parent->localBufNum)
        return parent->mLocalSndBufs + idx;
    return worldBufferOrZero(world);
}

// Local buffers are out of reach of this form.
inline SndBuf* findWorldBuffer(const Unit* inUnit, float inBufNum)
{
    World* world = inUnit->mWorld;
    const uint32 n = static_cast<uint32>(qx_float_to_int32(inBufNum));
    if (n < world->mNumSndBufs)
        return world->mSndBufs + n;
    return worldBufferOrZero(world);
}

// The clamping lookup with its cache: a negative number counts as 0 and the
// record is looked up again only when the number changed (a NaN always has).
template <class U>
inline SndBuf* lookupBuffer(U* inUnit, float inBufNum)
{
    float f = inBufNum;
    if (f < 0.f)
        f = 0.f;
    if (f != inUnit->m_fbufnum) {
        inUnit->m_buf = findBuffer(inUnit, f);
        inUnit->m_fbufnum = f;
    }
    return inUnit->m_buf;
}

// The world-only lookup with its cache: the number is taken as it comes.
template <class U>
inline SndBuf* lookupWorldBuffer(U* inUnit, float inBufNum)
{
    if (inBufNum != inUnit->m_fbufnum) {
        inUnit->m_buf = findWorldBuffer(inUnit, inBufNum);
        inUnit->m_fbufnum = inBufNum;
    }
    return inUnit->m_buf;
}

// A buffer worth reading: memory and at least one frame.
inline bool hasData(const SndBuf* inBuf)
{
    return inBuf->data != nullptr && inBuf->frames >= 1 && inBuf->channels >= 1 && inBuf->samples >= 1;
}

// Brings a phase into [0, hi) when looping, else into [0, hi] marking the
// unit done at either end. A looping result is never hi itself, and a phase
// that is not a number comes back as 0 so that no caller indexes with it.
inline double qx_loop(Unit* inUnit, double inPhase, double inHi, int inLoop)
{
    double phase = inPhase;
    if (phase >= inHi) {
        if (!inLoop) {
            inUnit->mDone = 1;
            return inHi;
        }
        phase -= inHi;
        if (phase < inHi)
            return phase;
    } else if (phase < 0.0) {
        if (!inLoop) {
            inUnit->mDone = 1;
            return 0.0;
        }
        phase += inHi;
        if (phase >= 0.0)
            return phase >= inHi ? 0.0 : phase;
    } else if (phase < inHi) {
        return phase;
    } else {
        return 0.0; // NaN
    }
    if (!(inHi > 0.0))
        return 0.0;
    phase -= inHi * std::floor(phase / inHi);
    if (!(phase >= 0.0) || phase >= inHi)
        return 0.0;
    return phase;
}

// Frame index of a phase that qx_loop returned, kept inside [0, frames - 1].
inline int32 phaseFrame(double inPhase, int32 inFrames)
{
    int32 i = qx_float_to_int32(inPhase);
    if (i < 0)
        i = 0;
    if (i > inFrames - 1)
        i = inFrames - 1;
    return i;
}

inline float lininterp(float x, float a, float b) { return a + x * (b - a); }

inline float cubicinterp(float x, float y0, float y1, float y2, float y3)
{
    const float c0 = y1;
    const float c1 = 0.5f * (y2 - y0);
    const float c2 = y0 - 2.5f * y1 + 2.f * y2 - 0.5f * y3;
    const float c3 = 0.5f * (y3 - y0) + 1.5f * (y1 - y2);
    return ((c3 * x + c2) * x + c1) * x + c0;
}

inline int32 NEXTPOWEROFTWO(int32 n)
{
    if (n <= 1)
        return 1;
    return static_cast<int32>(std::bit_ceil(static_cast<uint32>(n)));
}

inline int32 PREVIOUSPOWEROFTWO(int32 n)
{
    if (n >= 1 && (n & (n - 1)) == 0)
        return n;
    const uint32 m = static_cast<uint32>(n) - 1u;
    return static_cast<int32>(0x80000000u >> std::countl_zero(m));
}

// Feedback coefficient that makes a loop of the given delay fall by 60 dB
// over the decay time; the sign of the decay time is the coefficient's.
inline float qx_CalcFeedback(float inDelay, float inDecay)
{
    if (inDelay == 0.f || inDecay == 0.f)
        return 0.f;
    const float g =
        static_cast<float>(qx_fall60(static_cast<double>(inDelay), std::fabs(static_cast<double>(inDecay))));
    return std::copysign(g, inDecay);
}

// Denormal, huge and NaN values become 0.
inline float zapgremlins(float x)
{
    const float a = std::fabs(x);
    return (a > 1e-15f && a < 1e15f) ? x : 0.f;
}

} // namespace buffer_access
