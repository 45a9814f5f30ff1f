// Server, synth and buffer information units, and the units that manage a
// synth's local buffers or write a buffer once when they are built.

#include "synth/units/delay/DelayUGens.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>

namespace delay_ugens {
namespace delay_ugens_info_file {
namespace {

using buffer_access::findBuffer;
using buffer_access::lookupBuffer;

struct BufInfoUnit : public Unit {
    float m_fbufnum;
    SndBuf* m_buf;
};

// m_buf stays null unless a slot was taken, which is how LocalBuf_Dtor knows whether to give one
// back. chunk keeps the address as allocated, since buf->data is rounded up from it and could not
// be freed.
struct LocalBuf : public Unit {
    SndBuf* m_buf;
    void* chunk;
};
struct MaxLocalBufs : public Unit {};
struct SetBuf : public Unit {};
struct ClearBuf : public Unit {};

// Writes only the first output sample, and nothing for a unit declared without outputs.
inline void put(Unit* u, float inValue)
{
    if (u->mNumOutputs > 0)
        out(u, 0)[0] = inValue;
}

// ---- server and synth facts, written once ----

void ControlRate_Ctor(Unit* u) { put(u, static_cast<float>(u->mRate->mBufRate)); }
// Reads the synth's full rate rather than the unit's own, so the value does not depend on the rate
// the unit runs at.
void SampleRate_Ctor(Unit* u) { put(u, static_cast<float>(u->mParent->mFullRate->mSampleRate)); }
void SampleDur_Ctor(Unit* u) { put(u, static_cast<float>(u->mParent->mFullRate->mSampleDur)); }
void ControlDur_Ctor(Unit* u) { put(u, static_cast<float>(u->mRate->mBufDuration)); }
void SubsampleOffset_Ctor(Unit* u) { put(u, u->mParent->mSubsampleOffset); }
void RadiansPerSample_Ctor(Unit* u) { put(u, static_cast<float>(u->mParent->mFullRate->mRadiansPerSample)); }
void BlockSize_Ctor(Unit* u) { put(u, static_cast<float>(u->mParent->mFullRate->mBufLength)); }
void NumInputBuses_Ctor(Unit* u) { put(u, static_cast<float>(u->mWorld->mNumInputs)); }
void NumOutputBuses_Ctor(Unit* u) { put(u, static_cast<float>(u->mWorld->mNumOutputs)); }
void NumAudioBuses_Ctor(Unit* u) { put(u, static_cast<float>(u->mWorld->mNumAudioBusChannels)); }
void NumControlBuses_Ctor(Unit* u) { put(u, static_cast<float>(u->mWorld->mNumControlBusChannels)); }
void NumBuffers_Ctor(Unit* u) { put(u, static_cast<float>(u->mWorld->mNumSndBufs)); }
void NodeID_Ctor(Unit* u) { put(u, static_cast<float>(u->mParent->mNode.mID)); }

void NumRunningSynths_next(Unit* u, int) { put(u, static_cast<float>(u->mWorld->mNumGraphs)); }
void NumRunningSynths_Ctor(Unit* u)
{
    // Without an input the unit's own rate tells whether it follows the count.
    const int rate = u->mNumInputs > 0 ? inRate(u, 0) : u->mCalcRate;
    // The count changes as synths come and go, so a non-scalar unit reads it again every block,
    // while a scalar one keeps the value written below.
    if (rate != calc_ScalarRate)
        u->mCalcFunc = NumRunningSynths_next;
    NumRunningSynths_next(u, 1);
}

// ---- buffer facts, at construction and every block ----

template <float (*Property)(const SndBuf*, const Unit*)>
void bufInfoNext(Unit* inUnit, int)
{
    // Does the lookup and reads the record again on each call, so a changed buffer number or
    // property shows in the output. A missing input means buffer 0.
    auto* u = static_cast<BufInfoUnit*>(inUnit);
    const float f = u->mNumInputs > 0 ? in0(u, 0) : 0.f;
    SndBuf* buf = lookupBuffer(u, f);
    put(u, Property(buf, u));
}

template <float (*Property)(const SndBuf*, const Unit*)>
void bufInfoCtor(Unit* inUnit)
{
    auto* u = static_cast<BufInfoUnit*>(inUnit);
    u->mCalcFunc = bufInfoNext<Property>;
    u->m_fbufnum = -1e9f;
    bufInfoNext<Property>(u, 1);
}

float sampleRateOf(const SndBuf* b, const Unit*) { return static_cast<float>(b->samplerate); }
// Ratio of the buffer's rate to the server's: a 44100 Hz buffer on a 48000 Hz server gives
// 0.91875.
float rateScaleOf(const SndBuf* b, const Unit* u)
{
    return static_cast<float>(b->samplerate * u->mParent->mFullRate->mSampleDur);
}
float samplesOf(const SndBuf* b, const Unit*) { return static_cast<float>(static_cast<uint32>(b->samples)); }
float framesOf(const SndBuf* b, const Unit*) { return static_cast<float>(static_cast<uint32>(b->frames)); }
float channelsOf(const SndBuf* b, const Unit*) { return static_cast<float>(static_cast<uint32>(b->channels)); }
// Uses the buffer's own sample duration, so 96000 frames at 48000 Hz last 2 seconds whatever the
// server's rate.
float durOf(const SndBuf* b, const Unit*) { return static_cast<float>(b->frames * b->sampledur); }

// ---- local buffers ----

void LocalBuf_Ctor(Unit* inUnit)
{
    // Claims the next slot in the synth's record array, allocates sample memory for it and outputs
    // the buffer number; a failure outputs -1 instead. Both fields are nulled first because the
    // early returns leave them for LocalBuf_Dtor to read.
    auto* u = static_cast<LocalBuf*>(inUnit);
    u->chunk = nullptr;
    u->m_buf = nullptr;
    Graph* parent = u->mParent;
    World* world = u->mWorld;
    // The maximum is 0 until a MaxLocalBufs has succeeded, so one must be built before the first
    // LocalBuf in the synth.
    if (parent->localBufNum >= parent->localMaxBufNum) {
        if (world->mVerbosity >= -1)
            ft->fPrint("warning: LocalBuf tried to allocate too many local buffers.\n");
        put(u, -1.f);
        return;
    }
    const int32 slot = parent->localBufNum;
    u->m_buf = parent->mLocalSndBufs + slot;
    // Counted before the allocation below, so a unit whose allocation fails still holds a slot,
    // and its destructor gives back exactly one.
    parent->localBufNum = slot + 1;
    SndBuf* buf = u->m_buf;
    // A slot whose memory is not granted names a buffer without data.
    buf->data = nullptr;
    buf->channels = buf->samples = buf->frames = 0;
    buf->mask = -1;
    buf->mask1 = -2;

    const int32 channels = u->mNumInputs > 0 ? trunc32(in0(u, 0)) : 0;
    const int32 frames = u->mNumInputs > 1 ? trunc32(in0(u, 1)) : 0;
    // Computed in 64 bits, since 2 channels of 1500000000 frames already exceed a signed 32-bit
    // value.
    const int64_t samples = int64_t(channels) * int64_t(frames);
    const int64_t bytes = samples * 4 + 128;
    void* chunk = nullptr;
    // The signs are tested separately because two negatives multiply to a positive size. The byte
    // limit also keeps samples below 2^30, so the later narrowing to int32 loses nothing.
    if (channels >= 0 && frames >= 0 && bytes <= int64_t(std::numeric_limits<uint32>::max()))
        chunk = ft->fRTAlloc(world, static_cast<size_t>(bytes));
    if (!chunk) {
        allocFailed(u, "LocalBuf_allocBuffer");
        put(u, -1.f);
        return;
    }
    u->chunk = chunk;
    // Rounds up to a multiple of 128: address 1000 becomes 1127 & ~127 = 1024, while an aligned
    // address stays put. The 128 extra bytes requested above cover this shift.
    const uintptr_t aligned = (reinterpret_cast<uintptr_t>(chunk) + 127u) & ~uintptr_t(127u);
    const int32 n = static_cast<int32>(samples);
    buf->data = reinterpret_cast<float*>(aligned);
    buf->samples = n;
    buf->channels = channels;
    buf->frames = frames;
    // The masks come from the largest power of two that fits, so a masked index stays inside a
    // non-empty buffer. 1000 samples give p = 512, mask 511 and mask1 510; an empty buffer gives
    // -1 and -2, as set above.
    const int32 p = n > 0 ? static_cast<int32>(std::bit_floor(static_cast<uint32>(n))) : 0;
    buf->mask = p - 1;
    buf->mask1 = p - 2;
    buf->samplerate = parent->mFullRate->mSampleRate;
    buf->sampledur = 1.0 / buf->samplerate;
    // Local buffers are numbered after the global ones: with 1024 globals, slot 2 becomes 1026.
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
    // Only the count matters, so the units may be destroyed in any order. The last one frees the
    // shared record array and zeroes the maximum, which MaxLocalBufs_Ctor reads as undeclared.
    if (parent->localBufNum > 1) {
        parent->localBufNum -= 1;
    } else {
        ft->fRTFree(world, parent->mLocalSndBufs);
        parent->mLocalSndBufs = nullptr;
        parent->localBufNum = 0;
        parent->localMaxBufNum = 0;
    }
}

void MaxLocalBufs_Ctor(Unit* u)
{
    Graph* parent = u->mParent;
    // A second declaration is ignored, as LocalBuf units may already point into the first array.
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
    std::memset(records, 0, static_cast<size_t>(bytes));
    parent->mLocalSndBufs = static_cast<SndBuf*>(records);
    parent->localMaxBufNum = n;
}

// Clamping lookup without a cache.
SndBuf* bufferOf(const Unit* u)
{
    float f = u->mNumInputs > 0 ? in0(u, 0) : 0.f;
    if (f < 0.f)
        f = 0.f;
    return findBuffer(u, f);
}

// Inputs are the buffer, a start index, a count and then the values. The output is written first
// so that every return leaves it at 0.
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
    // Start 2, count 5, three values and a 6-sample buffer give min(7, 6, 5) = 5, so samples 2 to
    // 4 take inputs 3 to 5. With start -2 the loop begins at sample 0 with input 5, dropping the
    // two values that fall before the buffer.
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
    // A local buffer made with 0 frames has a data pointer but no samples.
    if (buf->samples > 0)
        std::memset(buf->data, 0, size_t(buf->samples) * sizeof(float));
}

// Only LocalBuf lists a destructor. The record array that MaxLocalBufs allocates is freed by the
// last LocalBuf_Dtor.
const UnitRow kKinds[] = {
    {"ControlRate", sizeof(Unit), ControlRate_Ctor, nullptr, 0},
    {"SampleRate", sizeof(Unit), SampleRate_Ctor, nullptr, 0},
    {"SampleDur", sizeof(Unit), SampleDur_Ctor, nullptr, 0},
    {"ControlDur", sizeof(Unit), ControlDur_Ctor, nullptr, 0},
    {"SubsampleOffset", sizeof(Unit), SubsampleOffset_Ctor, nullptr, 0},
    {"RadiansPerSample", sizeof(Unit), RadiansPerSample_Ctor, nullptr, 0},
    {"BlockSize", sizeof(Unit), BlockSize_Ctor, nullptr, 0},
    {"NumInputBuses", sizeof(Unit), NumInputBuses_Ctor, nullptr, 0},
    {"NumOutputBuses", sizeof(Unit), NumOutputBuses_Ctor, nullptr, 0},
    {"NumAudioBuses", sizeof(Unit), NumAudioBuses_Ctor, nullptr, 0},
    {"NumControlBuses", sizeof(Unit), NumControlBuses_Ctor, nullptr, 0},
    {"NumBuffers", sizeof(Unit), NumBuffers_Ctor, nullptr, 0},
    {"NumRunningSynths", sizeof(Unit), NumRunningSynths_Ctor, nullptr, 0},
    {"NodeID", sizeof(Unit), NodeID_Ctor, nullptr, 0},
    {"BufSampleRate", sizeof(BufInfoUnit), bufInfoCtor<sampleRateOf>, nullptr, 0},
    {"BufRateScale", sizeof(BufInfoUnit), bufInfoCtor<rateScaleOf>, nullptr, 0},
    {"BufSamples", sizeof(BufInfoUnit), bufInfoCtor<samplesOf>, nullptr, 0},
    {"BufFrames", sizeof(BufInfoUnit), bufInfoCtor<framesOf>, nullptr, 0},
    {"BufChannels", sizeof(BufInfoUnit), bufInfoCtor<channelsOf>, nullptr, 0},
    {"BufDur", sizeof(BufInfoUnit), bufInfoCtor<durOf>, nullptr, 0},
    {"LocalBuf", sizeof(LocalBuf), LocalBuf_Ctor, LocalBuf_Dtor, 0},
    {"MaxLocalBufs", sizeof(MaxLocalBufs), MaxLocalBufs_Ctor, nullptr, 0},
    {"SetBuf", sizeof(SetBuf), SetBuf_Ctor, nullptr, 0},
    {"ClearBuf", sizeof(ClearBuf), ClearBuf_Ctor, nullptr, 0},
};

} // namespace
} // namespace delay_ugens_info_file

std::span<const UnitRow> infoKinds() { return delay_ugens_info_file::kKinds; }

} // namespace delay_ugens
