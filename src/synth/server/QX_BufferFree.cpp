/*
 * Keeps the live and mirror buffer entries in step and settles who frees sample memory. Every
 * world has two arrays of entries, and installing, swapping or closing a file changes them without
 * freeing samples. Displaced memory goes to BufferMemory_Release, which consults a table of
 * host-owned addresses: a marked address only loses a mark, other memory goes to the background
 * free. Separately, a table of atomic slots holds addresses that await a freed message, whose
 * arrival releases them.
 */
#include "synth/server/QX_BufferFree.h"

#include "synth/server/QX_BackgroundStages.h"
#include "synth/common/QX_OSCUtil.h"
#include "synth/server/QX_WorldImpl.h"

#include <sndfile.h>

#include <atomic>
#include <cstring>

BufferSampleLoadFn gBufferSampleLoad = nullptr;
BufferInProcessCallerFn gBufferInProcessCaller = nullptr;

// --- Buffer entries ---

void Buffer_Install(World* inWorld, int32 inNumber, const SndBuf& inPrepared)
{
    const uint32 index = Buffer_Index(inWorld, inNumber);
    SndBuf* live = inWorld->mSndBufs + index;
    live->samplerate = inPrepared.samplerate;
    live->sampledur = inPrepared.sampledur;
    live->data = inPrepared.data;
    live->channels = inPrepared.channels;
    live->samples = inPrepared.samples;
    live->frames = inPrepared.frames;
    live->mask = inPrepared.mask;
    live->mask1 = inPrepared.mask1;
    live->coord = inPrepared.coord;
    live->sndfile = inPrepared.sndfile;
    // Only a whole new entry advances this counter; Buffer_SwapData leaves it as it is.
    inWorld->mSndBufUpdates[index].writes += 1;
}

// The shape stays, so the new memory must hold as many samples as the entry states. The old
// pointer is overwritten, not released: BufFillCmd keeps it in mFreeData and releases it a stage
// later.
void Buffer_SwapData(World* inWorld, int32 inNumber, float* inData)
{
    inWorld->mSndBufs[Buffer_Index(inWorld, inNumber)].data = inData;
}

// Frees and closes nothing, so the caller settles memory and file first. The sample rate fields
// keep their values.
void Buffer_Clear(SndBuf* ioBuf)
{
    ioBuf->data = nullptr;
    ioBuf->channels = 0;
    ioBuf->samples = 0;
    ioBuf->frames = 0;
    ioBuf->mask = 0;
    ioBuf->mask1 = 0;
    ioBuf->coord = 0;
    ioBuf->sndfile = nullptr;
}

void Buffer_CloseFile(World* inWorld, int32 inNumber)
{
    const uint32 index = Buffer_Index(inWorld, inNumber);
    SndBuf* mirror = inWorld->mSndBufsNonRealTimeMirror + index;
    if (!mirror->sndfile)
        return;
    SndBuf* live = inWorld->mSndBufs + index;
    // The live entry must let go of the handle before it is closed; a different handle there is
    // left alone.
    if (live->sndfile == mirror->sndfile)
        live->sndfile = nullptr;
    sf_close(mirror->sndfile);
    mirror->sndfile = nullptr;
}

// --- Foreign memory ---
//
// Only the audio thread (or a thread running while no block does) touches
// this table, so it needs no synchronisation. Few buffers ever hold foreign
// memory; a linear scan is cheaper than any index here.

namespace qx_buffer_free_file {
namespace {

constexpr uint32 kMaxForeign = 256;

struct ForeignMark {
    const World* world;
    const float* data;
};

ForeignMark gForeign[kMaxForeign];
uint32 gNumForeign = 0;

int32 findForeign(const World* inWorld, const float* inData)
{
    for (uint32 i = 0; i < gNumForeign; ++i)
        if (gForeign[i].world == inWorld && gForeign[i].data == inData)
            return static_cast<int32>(i);
    return -1;
}

void dropForeign(uint32 inIndex)
{
    // Order doesn't matter, so the last mark fills the gap: with 5 marks, dropping index 1 moves
    // mark 4 there and leaves 4. The index must be below gNumForeign.
    gForeign[inIndex] = gForeign[--gNumForeign];
}

} // namespace
} // namespace qx_buffer_free_file

// The address must be the one later stored as the entry's data, since lookups compare for
// equality. For 2 channels "/b_allocPtr" marks memory + 6 floats, past the guard frames.
// Duplicates are added on purpose, and a full table changes nothing.
bool BufferMemory_MarkForeign(World* inWorld, const float* inData)
{
    if (qx_buffer_free_file::gNumForeign >= qx_buffer_free_file::kMaxForeign)
        return false;
    qx_buffer_free_file::gForeign[qx_buffer_free_file::gNumForeign++] = qx_buffer_free_file::ForeignMark{inWorld, inData};
    return true;
}

bool BufferMemory_IsForeign(const World* inWorld, const float* inData)
{
    return inData && qx_buffer_free_file::findForeign(inWorld, inData) >= 0;
}

void BufferMemory_Release(World* inWorld, float* inData)
{
    if (!inData)
        return;
    // One mark per installation: memory installed in two buffers stays
    // foreign until both have let go of it.
    const int32 mark = qx_buffer_free_file::findForeign(inWorld, inData);
    // With one address in two buffers, the first release leaves one mark and the second none; the
    // host's memory itself is never freed here.
    if (mark >= 0) {
        qx_buffer_free_file::dropForeign(static_cast<uint32>(mark));
        return;
    }
    BackgroundStages_Free(inWorld, inData);
}

void BufferMemory_DetachForeign(World* inWorld)
{
    if (!inWorld || qx_buffer_free_file::gNumForeign == 0)
        return;
    SndBuf* live = inWorld->mSndBufs;
    SndBuf* mirror = inWorld->mSndBufsNonRealTimeMirror;
    // Entries are cleared while the marks still exist, because the marks are what identifies them.
    // Live and mirror are tested separately as their data may differ.
    for (uint32 i = 0; live && mirror && i < inWorld->mNumSndBufs; ++i) {
        if (BufferMemory_IsForeign(inWorld, mirror[i].data)) {
            if (mirror[i].sndfile) {
                if (live[i].sndfile == mirror[i].sndfile)
                    live[i].sndfile = nullptr;
                sf_close(mirror[i].sndfile);
            }
            Buffer_Clear(&mirror[i]);
        }
        if (BufferMemory_IsForeign(inWorld, live[i].data))
            Buffer_Clear(&live[i]);
    }
    for (uint32 i = 0; i < qx_buffer_free_file::gNumForeign;) {
        if (qx_buffer_free_file::gForeign[i].world == inWorld)
            qx_buffer_free_file::dropForeign(i);
        else
            ++i;
    }
}

// --- Pending frees ---
//
// One producer (the audio thread, registering) and one consumer (the
// gateway thread, releasing); a slot holds an address or 0. Each side claims
// a slot with a compare-exchange, so an address is released at most once.

namespace qx_buffer_free_file {
namespace {

std::atomic<uint64_t> gPending[kBufferFreePendingSlots];

constexpr char kFreedAddress[] = "/corvantine/buffer/freed";
constexpr size_t kFreedAddressPadded = 28; // 24 characters, terminator, padding

uint64_t addressWord(const void* inData)
{
    return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(inData));
}

// The address argument of a freed message, or 0 when it has none.
uint64_t readFreedAddress(const char* inArgs, const char* inEnd)
{
    if (inArgs >= inEnd || *inArgs != ',')
        return 0;
    const size_t tagLen = OSC_PaddedStrLen(inArgs, inEnd);
    if (!tagLen)
        return 0;
    const size_t numTags = std::strlen(inArgs) - 1;
    const char* values = inArgs + tagLen;
    // Whatever their tags say: a 32-bit index, then a 64-bit address.
    if (numTags < 2 || inEnd - values < 12)
        return 0;
    return OSC_ReadUInt64(values + 4);
}

} // namespace
} // namespace qx_buffer_free_file

bool BufferFree_Register(void* inData)
{
    const uint64_t word = qx_buffer_free_file::addressWord(inData);
    if (word == 0)
        return false;
    for (auto& slot : qx_buffer_free_file::gPending) {
        // Set afresh for each slot, since a failed exchange overwrites it with the value found.
        uint64_t expected = 0;
        if (slot.load(std::memory_order_relaxed) == 0
            && slot.compare_exchange_strong(expected, word, std::memory_order_release, std::memory_order_relaxed))
            return true;
    }
    return false;
}

// True means the message carries the freed address, even if it named no registered memory and
// nothing was released.
bool BufferFree_Intercept(const uint8_t* inData, uint32_t inSize)
{
    if (!inData || inSize < qx_buffer_free_file::kFreedAddressPadded || inData[0] != '/')
        return false;
    const char* p = reinterpret_cast<const char*>(inData);
    const char* end = p + inSize;
    // The comparison includes the terminator, so a longer address with this beginning doesn't
    // match.
    if (std::memcmp(p, qx_buffer_free_file::kFreedAddress, sizeof qx_buffer_free_file::kFreedAddress) != 0)
        return false;

    const uint64_t word = qx_buffer_free_file::readFreedAddress(p + qx_buffer_free_file::kFreedAddressPadded, end);
    // Where pointers are 32 bits wide, a larger word would be cut down to some other address.
    if (word == 0 || word > UINTPTR_MAX)
        return true;
    for (auto& slot : qx_buffer_free_file::gPending) {
        uint64_t expected = word;
        // Only a registered address gets through, and its slot is emptied before the free, so a
        // repeated message finds nothing to release.
        if (slot.load(std::memory_order_relaxed) == word
            && slot.compare_exchange_strong(expected, 0, std::memory_order_acquire, std::memory_order_relaxed)) {
            zfree(reinterpret_cast<void*>(static_cast<uintptr_t>(word)));
            break;
        }
    }
    return true;
}

// Forgets the registrations without freeing their memory; a later message for such an address
// releases nothing.
void BufferFree_Reset()
{
    for (auto& slot : qx_buffer_free_file::gPending)
        slot.store(0, std::memory_order_relaxed);
}

uint32 BufferFree_PendingCount()
{
    uint32 n = 0;
    for (const auto& slot : qx_buffer_free_file::gPending)
        if (slot.load(std::memory_order_relaxed) != 0)
            ++n;
    return n;
}
