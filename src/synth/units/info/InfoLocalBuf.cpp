// The units that manage a synth's local buffers, and those that write a
// buffer once when they are built.

#include "synth/units/delay/DelayFamily.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>

namespace delay_ugens {
namespace info_local_buf_file {
namespace {

using buffer_access::findBuffer;

// chunk is the address to free, from which the buffer's data pointer is rounded up. m_buf is null
// when the unit holds no slot.
struct LocalBuf : public Unit {
    SndBuf* m_buf;
    void* chunk;
};
struct MaxLocalBufs : public Unit {};
struct SetBuf : public Unit {};
struct ClearBuf : public Unit {};

inline void put(Unit* u, float inValue)
{
    if (u->mNumOutputs > 0)
        out(u, 0)[0] = inValue;
}

// ---- local buffers ----

void LocalBuf_Ctor(Unit* inUnit)
{
    auto* u = static_cast<LocalBuf*>(inUnit);
    u->chunk = nullptr;
    u->m_buf = nullptr;
    Graph* parent = u->mParent;
    World* world = u->mWorld;
    // Without a successful MaxLocalBufs before it both numbers are 0, so the unit is refused and
    // outputs -1.
    if (parent->localBufNum >= parent->localMaxBufNum) {
        if (world->mVerbosity >= -1)
            ft->fPrint("warning: LocalBuf tried to allocate too many local buffers.\n");
        put(u, -1.f);
        return;
    }
    const int32 slot = parent->localBufNum;
    u->m_buf = parent->mLocalSndBufs + slot;
    // From here the slot belongs to this unit even if the allocation below fails, and
    // LocalBuf_Dtor takes it off the count again.
    parent->localBufNum = slot + 1;
    SndBuf* buf = u->m_buf;
    // A slot whose memory is not granted names a buffer without data.
    buf->data = nullptr;
    buf->channels = buf->samples = buf->frames = 0;
    buf->mask = -1;
    buf->mask1 = -2;

    const int32 channels = u->mNumInputs > 0 ? trunc32(in0(u, 0)) : 0;
    const int32 frames = u->mNumInputs > 1 ? trunc32(in0(u, 1)) : 0;
    const int64_t samples = int64_t(channels) * int64_t(frames);
    const int64_t bytes = samples * 4 + 128;
    void* chunk = nullptr;
    // Each size is checked for its sign, since -2 * -3 would otherwise pass as 6 samples. Zero is
    // allowed and yields a buffer with memory but no samples.
    if (channels >= 0 && frames >= 0 && bytes <= int64_t(std::numeric_limits<uint32>::max()))
        chunk = ft->fRTAlloc(world, static_cast<size_t>(bytes));
    if (!chunk) {
        allocFailed(u, "LocalBuf_allocBuffer");
        put(u, -1.f);
        return;
    }
    u->chunk = chunk;
    const uintptr_t aligned = (reinterpret_cast<uintptr_t>(chunk) + 127u) & ~uintptr_t(127u);
    const int32 n = static_cast<int32>(samples);
    buf->data = reinterpret_cast<float*>(aligned);
    buf->samples = n;
    buf->channels = channels;
    buf->frames = frames;
    // 3000 samples give p = 2048, hence masks 2047 and 2046. The zero case is handled apart so
    // that an empty buffer keeps the masks -1 and -2.
    const int32 p = n > 0 ? static_cast<int32>(std::bit_floor(static_cast<uint32>(n))) : 0;
    buf->mask = p - 1;
    buf->mask1 = p - 2;
    buf->samplerate = parent->mFullRate->mSampleRate;
    buf->sampledur = 1.0 / buf->samplerate;
    // Numbers from mNumSndBufs upward name local slots, so they do not clash with global buffers.
    put(u, static_cast<float>(world->mNumSndBufs + static_cast<uint32>(slot)));
}

void LocalBuf_Dtor(Unit* inUnit)
{
    auto* u = static_cast<LocalBuf*>(inUnit);
    World* world = u->mWorld;
    ft->fRTFree(world, u->chunk);
    u->chunk = nullptr;
    if (!u->m_buf)
        return;
    Graph* parent = u->mParent;
    // With three units the count goes 3, 2, 1, and the third destructor frees the record array.
    // Resetting the maximum as well lets the synth's state read as undeclared rather than point at
    // freed records.
    if (parent->localBufNum > 1) {
        parent->localBufNum -= 1;
    } else {
        ft->fRTFree(world, parent->mLocalSndBufs);
        parent->mLocalSndBufs = nullptr;
        parent->localBufNum = 0;
        parent->localMaxBufNum = 0;
    }
}

// Allocates the record array from which LocalBuf_Ctor hands out slots. The maximum is set only
// after the allocation succeeds, so a nonzero value means that the array exists.
void MaxLocalBufs_Ctor(Unit* u)
{
    Graph* parent = u->mParent;
    if (parent->localMaxBufNum != 0) {
        ft->fPrint("warning: MaxLocalBufs - maximum number of local buffers is already declared (%i) and must "
                   "remain unchanged.\n",
                   parent->localMaxBufNum);
        return;
    }
    const int32 n = u->mNumInputs > 0 ? trunc32(in0(u, 0) + 0.5f) : 0;
    // Counts below one, or too many records for a 32-bit byte count, take the
    // allocation-failure path.
    const uint64_t bytes = n >= 1 ? uint64_t(n) * sizeof(SndBuf) : 0;
    void* records = (n >= 1 && bytes <= std::numeric_limits<uint32>::max())
        ? ft->fRTAlloc(u->mWorld, static_cast<size_t>(bytes))
        : nullptr;
    if (!records) {
        allocFailed(u, "MaxLocalBufs_Ctor");
        return;
    }
    // Clears fields that a LocalBuf leaves unset when its allocation fails, such as samplerate.
    std::memset(records, 0, static_cast<size_t>(bytes));
    parent->mLocalSndBufs = static_cast<SndBuf*>(records);
    parent->localMaxBufNum = n;
}

// Clamping lookup without a cache.
SndBuf* bufferOf(const Unit* u)
{
    // A negative number or a missing input selects buffer 0.
    float f = u->mNumInputs > 0 ? in0(u, 0) : 0.f;
    if (f < 0.f)
        f = 0.f;
    return findBuffer(u, f);
}

void SetBuf_Ctor(Unit* u)
{
    put(u, 0.f);
    SndBuf* buf = bufferOf(u);
    if (!buf->data) {
        if (u->mWorld->mVerbosity >= -1)
            ft->fPrint("SetBuf: no valid buffer\n");
        return;
    }
    if (u->mNumInputs < 3)
        return;
    const int64_t start = trunc32(in0(u, 1));
    const int64_t count = trunc32(in0(u, 2));
    // The copy stays within the buffer and within the value inputs.
    const int64_t values = int64_t(u->mNumInputs) - 3;
    // Start 4, count 10, two values and 100 samples give min(14, 100, 6) = 6, so only samples 4
    // and 5 are written. The 64-bit sums cannot overflow for 32-bit inputs.
    const int64_t end = std::min({start + count, int64_t(buf->samples), start + values});
    for (int64_t k = std::max<int64_t>(start, 0); k < end; ++k)
        buf->data[k] = in0(u, static_cast<int>(3 + (k - start)));
}

void ClearBuf_Ctor(Unit* u)
{
    put(u, 0.f);
    SndBuf* buf = bufferOf(u);
    if (!buf->data) {
        if (u->mWorld->mVerbosity >= -1)
            ft->fPrint("ClearBuf: no valid buffer\n");
        return;
    }
    // The count is tested because a negative one would turn into a huge size_t.
    if (buf->samples > 0)
        std::memset(buf->data, 0, size_t(buf->samples) * sizeof(float));
}

const UnitRow kKinds[] = {
    {"LocalBuf", sizeof(LocalBuf), LocalBuf_Ctor, LocalBuf_Dtor, 0},
    {"MaxLocalBufs", sizeof(MaxLocalBufs), MaxLocalBufs_Ctor, nullptr, 0},
    {"SetBuf", sizeof(SetBuf), SetBuf_Ctor, nullptr, 0},
    {"ClearBuf", sizeof(ClearBuf), ClearBuf_Ctor, nullptr, 0},
};

} // namespace
} // namespace info_local_buf_file

// The table has static storage, so the span stays valid after the call.
std::span<const UnitRow> localBufKinds() { return info_local_buf_file::kKinds; }

} // namespace delay_ugens
