// Memory of the world: the real-time pool behind the unit entries, the
// host-heap helpers, sample-buffer allocation, and the non-real-time lock.

#include "synth/server/QX_WorldImpl.h"

#include "synth/common/AllocPool.h"
#include "synth/server/QX_HostMemory.h"
#include "synth/server/QX_Errors.h"
#include "synth/server/QX_HiddenWorld.h"
#include "synth/server/QX_Log.h"
#include "QX_SndBuf.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <mutex>

namespace qx_world_memory_file {
namespace {

constexpr size_t kHugePage = size_t(2) << 20;

// The pool areas mapped here, with their mappings: a world's pool has one,
// and worlds are few, so a short list under a lock serves the hooks, which
// run when a world is built or taken down.
struct PoolMapping {
    void* area;
    void* mapping;
    size_t length;
};
constexpr int kMaxPoolMappings = 16;
PoolMapping gPoolMappings[kMaxPoolMappings];
std::mutex gPoolMappingsLock;

size_t roundUp(size_t inBytes, size_t inTo) { return (inBytes + inTo - 1) / inTo * inTo; }

} // namespace
} // namespace qx_world_memory_file

void* World_NewPoolArea(size_t inBytes)
{
    using namespace qx_world_memory_file;
    if (inBytes == 0 || inBytes > SIZE_MAX - 2 * kHugePage)
        return nullptr;
    const size_t used = roundUp(inBytes, kHugePage);
    const size_t length = used + kHugePage;
    void* mapping = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapping == MAP_FAILED)
        return nullptr;
    char* area = reinterpret_cast<char*>(roundUp(reinterpret_cast<uintptr_t>(mapping), kHugePage));
    std::lock_guard<std::mutex> hold(gPoolMappingsLock);
    PoolMapping* slot = nullptr;
    for (PoolMapping& m : gPoolMappings)
        if (!m.area && !slot)
            slot = &m;
    if (!slot) {
        ::munmap(mapping, length);
        return nullptr;
    }
#ifdef MADV_HUGEPAGE
    // A kernel without huge pages for this mapping keeps its small pages.
    ::madvise(area, used, MADV_HUGEPAGE);
#endif
    const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    for (size_t at = 0; at < inBytes; at += page)
        area[at] = 0;
    *slot = PoolMapping{area, mapping, length};
    return area;
}

bool World_FreePoolArea(void* inArea)
{
    using namespace qx_world_memory_file;
    if (!inArea)
        return false;
    std::lock_guard<std::mutex> hold(gPoolMappingsLock);
    for (PoolMapping& m : gPoolMappings) {
        if (m.area != inArea)
            continue;
        ::munmap(m.mapping, m.length);
        m = PoolMapping{};
        return true;
    }
    return false;
}

void* World_Alloc(World* inWorld, size_t inByteSize)
{
    void* mem = inWorld->hw->mAllocPool->Alloc(inByteSize);
    if (!mem)
        World_NoteAllocRefused(inWorld);
    return mem;
}

void World_NoteAllocRefused(World* inWorld)
{
    ++inWorld->hw->mPoolRefusals;
}

void* World_Realloc(World* inWorld, void* inPtr, size_t inByteSize)
{
    return inWorld->hw->mAllocPool->Realloc(inPtr, inByteSize);
}

void World_Free(World* inWorld, void* inPtr)
{
    if (!inPtr || !inWorld || !inWorld->hw || !inWorld->hw->mAllocPool)
        return;
    inWorld->hw->mAllocPool->Free(inPtr);
}

size_t World_TotalFree(World* inWorld)
{
    return inWorld->hw->mAllocPool->TotalFree();
}

size_t World_LargestFreeChunk(World* inWorld)
{
    return inWorld->hw->mAllocPool->LargestFreeChunk();
}

void World_NRTLock(World* inWorld)
{
    inWorld->mNRTLock->lock(); // throws std::system_error
}

void World_NRTUnlock(World* inWorld)
{
    inWorld->mNRTLock->unlock();
}

bool SendMsgToEngine(World*, FifoMsg&)
{
    return false;
}

bool SendMsgFromEngine(World*, FifoMsg&)
{
    return false;
}

void* zalloc(size_t inNumItems, size_t inSizeOfItem)
{
    if (inNumItems == 0 || inSizeOfItem == 0 || inNumItems > SIZE_MAX / inSizeOfItem)
        return nullptr;
    const size_t bytes = inNumItems * inSizeOfItem;
    void* mem = nullptr;
    try {
        mem = corvantine_heap_alloc(bytes);
    } catch (const std::exception&) {
        return nullptr; // the heap could not grow: the same as no room
    }
    if (mem)
        std::memset(mem, 0, bytes);
    return mem;
}

void zfree(void* inPtr)
{
    corvantine_heap_free(inPtr);
}

QXErr bufAlloc(SndBuf* outBuf, int inChannels, int inFrames, double inSampleRate)
{
    if (inChannels <= 0 || inFrames <= 0)
        return kQXErr_Failed;
    const int64 samples = int64(inChannels) * int64(inFrames);
    if (samples > kMaxBufferSamples - 1)
        return kQXErr_Failed;

    // A refusal leaves the buffer as it was: clearing only the data pointer
    // would leave a size that promises samples nobody holds.
    float* data = static_cast<float*>(zalloc(static_cast<size_t>(samples), sizeof(float)));
    if (!data)
        return kQXErr_Failed;

    const int32 n = static_cast<int32>(samples);
    outBuf->data = data;
    outBuf->samples = n;
    outBuf->channels = inChannels;
    outBuf->frames = inFrames;
    outBuf->samplerate = inSampleRate;
    outBuf->sampledur = 1.0 / inSampleRate;
    const int32 pow2 = int32(1) << (31 - __builtin_clz(static_cast<uint32>(n)));
    outBuf->mask = pow2 - 1;
    outBuf->mask1 = outBuf->mask - 1;
    return kQXErr_None;
}

bool Buffer_ShapeRefused(int64 inChannels, int64 inFrames, char* outText, size_t inTextSize)
{
    const long long channels = inChannels;
    const long long frames = inFrames;
    if (inChannels <= 0 || inFrames <= 0) {
        std::snprintf(outText, inTextSize, "Buffer allocation failed: %lld channels x %lld frames hold no samples",
                      channels, frames);
        return true;
    }
    // Both factors fit in 32 bits wherever they come from, so the product
    // cannot wrap.
    if (inChannels > INT32_MAX || inFrames > INT32_MAX || inChannels * inFrames >= kMaxBufferSamples) {
        std::snprintf(outText, inTextSize,
                      "Buffer allocation failed: %lld channels x %lld frames are %lld samples or more, more than a "
                      "buffer may hold",
                      channels, frames, static_cast<long long>(kMaxBufferSamples));
        return true;
    }
    return false;
}

void Buffer_NoMemoryText(int64 inChannels, int64 inFrames, char* outText, size_t inTextSize)
{
    std::snprintf(outText, inTextSize, "Buffer allocation failed: out of memory for %lld channels x %lld frames",
                  static_cast<long long>(inChannels), static_cast<long long>(inFrames));
}

void qxprintf(const char* inFmt, ...)
{
    va_list args;
    va_start(args, inFmt);
    qx_log_va(inFmt, args);
    va_end(args);
}
