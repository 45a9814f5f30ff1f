// Bin-based allocator that carves blocks out of a few large areas.
//
// Areas come from two hooks given at construction, so the system heap is
// touched only when a new area is needed. A pool whose further-area size is 0
// is fixed: it keeps its one area, never grows and answers null when full.
// A growable pool adds areas on demand and hands an area back as soon as its
// last block is freed.
//
// The pool does no locking: each instance has one user at a time.

#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

template <class T>
struct Link {
    T* mNext;
    T* mPrev;
};

// Header in front of every block. The links are meaningful only while the
// chunk is free; the size words are kept for every chunk. A chunk's in-use
// state is written twice, in its own mSize and in the mPrevSize of the chunk
// above it, so neighbours can be merged without walking.
struct AllocChunk : Link<AllocChunk> {
    uint32_t mPrevSize;
    uint32_t mSize;
};

struct AllocAreaHdr {
    struct AllocArea* mPrev;
    struct AllocArea* mNext;
    uint32_t mSize;                 // usable bytes, the size asked of NewArea
    void* mUnalignedPointerToThis;  // what the allocation hook returned
};

typedef void* (*NewAreaFunc)(size_t size);
typedef void (*FreeAreaFunc)(void* ptr);

namespace allocpool_detail {
constexpr size_t roundUp(size_t n, size_t a) { return (n + a - 1) & ~(a - 1); }
}  // namespace allocpool_detail

// Number of free lists; bins below kNumSmallBins hold one chunk size each.
constexpr int kNumAllocBins = 128;
constexpr int kNumSmallBins = 64;
// Requests whose bin index is below this take the exact-size fast path.
constexpr int kMaxSmallBin = 63;
// Chunk sizes are multiples of this; area headers are aligned to it.
constexpr size_t kAlign = 64;
// Smallest chunk, and the smallest remainder worth splitting off.
constexpr size_t kMinAllocSize = 128;
constexpr uint32_t kChunkInUse = 1;

// Bytes between a chunk and the caller's pointer: 16 on 32-bit builds. With
// 8-byte links the header is padded to 32 so caller pointers stay 16-aligned.
constexpr size_t kChunkHeaderSize = allocpool_detail::roundUp(sizeof(AllocChunk), 16);
// Bytes from an area's aligned header to its first chunk.
constexpr size_t kAreaHeaderSize = sizeof(AllocAreaHdr);

namespace allocpool_detail {
// Worst-case alignment slack, the area header and the fence's two size words.
constexpr size_t kAreaOverheadNeeded = (kAlign - 1) + kAreaHeaderSize + sizeof(AllocChunk);
}  // namespace allocpool_detail

// Bytes added to every area request. Anyone who supplies an area's memory
// must allocate the area size plus this much.
constexpr size_t kAreaOverhead = allocpool_detail::kAreaOverheadNeeded <= 112
                                     ? 112
                                     : allocpool_detail::roundUp(allocpool_detail::kAreaOverheadNeeded, 16);

// Largest chunk (and area) the pool handles: size words are 32 bits and an
// area request must still fit together with its overhead.
constexpr size_t kMaxChunkSize = (size_t(UINT32_MAX) - kAreaOverhead) & ~(kAlign - 1);

static_assert(sizeof(uint32_t) == 4);
static_assert(kChunkHeaderSize % 16 == 0, "caller pointers must stay 16-aligned");
static_assert(kAreaHeaderSize % 16 == 0, "the first chunk must sit 16-aligned after the area header");
static_assert(kChunkHeaderSize < kMinAllocSize);
static_assert(kMinAllocSize % kAlign == 0);
static_assert(kAreaOverhead >= allocpool_detail::kAreaOverheadNeeded);
static_assert(sizeof(void*) != 4 || (kChunkHeaderSize == 16 && kAreaHeaderSize == 16 && kAreaOverhead == 112),
              "the 32-bit layout is 16-byte chunk and area headers with 112 bytes of area overhead");

struct AllocArea : AllocAreaHdr {
    AllocChunk mChunk;
};

static_assert(sizeof(AllocChunk) == 2 * sizeof(void*) + 8, "links, then the two size words");
static_assert(sizeof(AllocArea) == kAreaHeaderSize + sizeof(AllocChunk), "the first chunk follows the area header");

class AllocPool {
public:
    AllocPool(NewAreaFunc allocArea, FreeAreaFunc freeArea, size_t areaInitSize, size_t areaMoreSize);
    ~AllocPool();

    AllocPool(const AllocPool&) = delete;
    AllocPool& operator=(const AllocPool&) = delete;

    // A block of at least inReqSize bytes, or null when no chunk fits and the
    // pool may not (or need not) grow. Throws std::runtime_error when an area
    // hook fails.
    void* Alloc(size_t inReqSize);
    // The resized block; may move. Throws std::runtime_error when no room can
    // be found; the old block then stays valid.
    void* Realloc(void* inPtr, size_t inReqSize);
    void Free(void* inPtr);

    // Every area becomes one free chunk again; no area is added or released.
    void FreeAllInternal();

    size_t TotalFree() const;
    size_t LargestFreeChunk() const;

    // Walks every area and bin and returns the first broken rule it finds
    // (chunk sizes, mirrored size words, merged neighbours, bin membership,
    // bin order, bitmap), or an empty string. For tests; never called by the pool.
    std::string CheckPool() const;

    static size_t RequestToSize(size_t inReqSize) {
        size_t n = inReqSize + kChunkHeaderSize;
        return n <= kMinAllocSize ? kMinAllocSize : (n + kAlign - 1) & ~(kAlign - 1);
    }

    static int BinIndex(size_t inSize) {
        if (inSize < 1024) return static_cast<int>(inSize >> 4);
        if (inSize > 0x3FFFF) return kNumAllocBins - 1;
        int e = (31 - __builtin_clz(static_cast<uint32_t>(inSize))) - 3;
        return static_cast<int>(inSize >> e) + 8 * e;
    }

private:
    static AllocChunk* ChunkAt(void* p, size_t offset) {
        return reinterpret_cast<AllocChunk*>(static_cast<char*>(p) + offset);
    }
    static AllocChunk* NextChunk(AllocChunk* c) { return ChunkAt(c, c->mSize & ~kChunkInUse); }
    static AllocChunk* PrevChunk(AllocChunk* c) {
        return reinterpret_cast<AllocChunk*>(reinterpret_cast<char*>(c) - (c->mPrevSize & ~kChunkInUse));
    }
    static AllocChunk* MemToChunk(void* p) {
        return reinterpret_cast<AllocChunk*>(static_cast<char*>(p) - kChunkHeaderSize);
    }
    static void* ChunkToMem(AllocChunk* c) { return reinterpret_cast<char*>(c) + kChunkHeaderSize; }
    static void SetSizeWords(AllocChunk* c, uint32_t word) {
        c->mSize = word;
        NextChunk(c)->mPrevSize = word;
    }

    AllocArea* NewArea(size_t inAreaSize);
    void LinkFree(AllocChunk* c);
    void UnlinkFree(AllocChunk* c);
    int NextFullBin(int inIndex) const;
    void* UseWhole(AllocChunk* c);
    void* UseSplit(AllocChunk* c, size_t size);
    void* Grow(size_t size);
    void* TrimAndReturn(AllocChunk* c, size_t size);
    void ReleaseArea(AllocChunk* wholeAreaChunk);

    AllocChunk mBins[kNumAllocBins];
    AllocArea* mAreas;
    NewAreaFunc mAllocArea;
    FreeAreaFunc mFreeArea;
    uint32_t mAreaInitSize;
    uint32_t mAreaMoreSize;
    uint32_t mBinBlocks[4];
};
