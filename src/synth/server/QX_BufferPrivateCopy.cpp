// Private sample memory for staged commands that change a buffer on the
// world's worker, and the small snapshots taken for them between blocks.

#include "synth/server/QX_BufferPrivateCopy.h"

#include "synth/server/QX_BackgroundStages.h"
#include "synth/server/QX_BufferFree.h"
#include "QX_World.h"
#include "synth/server/QX_WorldImpl.h"

#include <cstring>

void BufferSnapshot_Take(World* inWorld, const SndBuf* inLive, BufferSnapshot* outSnap, bool inCopy)
{
    BufferSnapshot_Drop(inWorld, outSnap);
    outSnap->foreign = inLive->data && BufferMemory_IsForeign(inWorld, inLive->data);
    if (!inCopy || !inLive->data || inLive->samples <= 0 || inLive->samples > kBufferSnapshotSamples || outSnap->foreign)
        return;
    const size_t bytes = sizeof(float) * static_cast<size_t>(inLive->samples);
    outSnap->data = static_cast<float*>(World_Alloc(inWorld, bytes));
    if (!outSnap->data)
        return;
    std::memcpy(outSnap->data, inLive->data, bytes);
    outSnap->samples = inLive->samples;
}

void BufferSnapshot_Drop(World* inWorld, BufferSnapshot* ioSnap)
{
    if (ioSnap->data)
        World_Free(inWorld, ioSnap->data);
    ioSnap->data = nullptr;
    ioSnap->samples = 0;
}

bool BufferPrivateCopy_Needed(const SndBuf* inBuf, const BufferSnapshot* inSnap)
{
    return BackgroundStages_OnWorker() && inBuf->data && inBuf->samples > 0 && !inSnap->foreign;
}

float* BufferPrivateCopy_Make(const SndBuf* inBuf, const BufferSnapshot* inSnap, bool inKeep)
{
    const size_t samples = static_cast<size_t>(inBuf->samples);
    // zalloc clears: nothing more to do for a buffer that starts empty.
    auto* copy = static_cast<float*>(zalloc(samples, sizeof(float)));
    if (!copy || !inKeep)
        return copy;
    const bool fromSnapshot = inSnap->data && inSnap->samples == inBuf->samples;
    std::memcpy(copy, fromSnapshot ? inSnap->data : inBuf->data, samples * sizeof(float));
    return copy;
}
