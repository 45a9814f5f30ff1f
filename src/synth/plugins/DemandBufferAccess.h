#pragma once

// Buffer lookup by number and the wrap of a phase into a buffer, as the
// demand buffer units use them. The buffer units of the delay family follow
// the same rules; the two should end up as one helper.

#include "QX_FloatToInt.h"
#include "QX_PlugIn.h"

#include <cmath>

namespace demand_buffer {

// World buffers, then the synth's claimed local buffers, else world buffer 0
// (none in a world without buffers). The number is clamped at 0 first.
inline SndBuf* lookupBuffer(const Unit* u, float inBufNum)
{
    World* world = u->mWorld;
    const int32 n = qx_float_to_int32(inBufNum);
    if (static_cast<uint32>(n) < world->mNumSndBufs)
        return world->mSndBufs + n;
    const Graph* parent = u->mParent;
    const int32 local = static_cast<int32>(static_cast<uint32>(n) - world->mNumSndBufs);
    if (local >= 0 && local < parent->localBufNum && parent->mLocalSndBufs)
        return parent->mLocalSndBufs + local;
    return world->mNumSndBufs > 0 ? world->mSndBufs : nullptr;
}

// Looks the buffer up again only when the number changed.
template <class T>
inline SndBuf* acquireBuffer(T* u, float inBufNum)
{
    if (inBufNum < 0.f)
        inBufNum = 0.f;
    if (inBufNum != u->m_fbufnum) {
        u->m_buf = lookupBuffer(u, inBufNum);
        u->m_fbufnum = inBufNum;
    }
    return u->m_buf;
}

// A buffer with sample memory and at least one frame.
inline bool hasFrames(const SndBuf* b) { return b && b->data && b->frames >= 1 && b->channels >= 1; }

// Brings a phase into [0, hi) when looping; without looping a phase at or
// past hi gives hi and one below 0 gives 0, and the unit is marked done.
// A looped result that rounding (or an infinite phase) leaves outside the
// span is 0, so the result is never hi when looping.
inline double qx_loop(Unit* u, double inPhase, double inHi, int inLoop)
{
    double phase = inPhase;
    if (phase >= inHi) {
        if (!inLoop) {
            u->mDone = 1;
            return inHi;
        }
        phase -= inHi;
        if (phase < inHi)
            return phase;
    } else if (phase < 0.) {
        if (!inLoop) {
            u->mDone = 1;
            return 0.;
        }
        phase += inHi;
        if (phase >= 0.)
            return phase < inHi ? phase : 0.;
    } else {
        return phase;
    }
    phase -= inHi * std::floor(phase / inHi);
    return (phase >= 0. && phase < inHi) ? phase : 0.;
}

} // namespace demand_buffer
