// Delivery of the samples that writers which ended before a block began owe
// to that block's start.

#include "synth/server/QX_WorldImpl.h"

#include "QX_CarriedTail.h"
#include "QX_World.h"

#include <cstring>

extern "C" void World_DeliverCarriedTails(World* inWorld)
{
    CarriedTail* tail = inWorld->mCarriedTails;
    inWorld->mCarriedTails = nullptr;
    const int32 counter = inWorld->mBufCounter;
    const int32 length = inWorld->mBufLength;
    while (tail) {
        CarriedTail* next = tail->mNext;
        const int32 count = tail->mNumSamples < length ? tail->mNumSamples : length;
        for (uint32 j = 0; j < tail->mNumChannels; ++j) {
            float* out = tail->mBus + size_t(j) * size_t(length);
            const float* in = tail->mSamples + size_t(j) * size_t(tail->mNumSamples);
            // The add rule of the buses: a channel another writer already
            // stamped for this block is added to, any other one replaced.
            if (tail->mTouched[j] == counter) {
                for (int32 k = 0; k < count; ++k)
                    out[k] += in[k];
            } else {
                std::memcpy(out, in, size_t(count) * sizeof(float));
                std::memset(out + count, 0, size_t(length - count) * sizeof(float));
                tail->mTouched[j] = counter;
            }
        }
        World_Free(inWorld, tail);
        tail = next;
    }
}
