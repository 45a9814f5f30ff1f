/*
 * Serves variable-size blocks by cutting and merging chunks whose boundaries can be found from the
 * size words at both ends. A request is rounded to a chunk size, looked up in size-sorted bins
 * with a bitmap to skip empty ones, and only then met from a new area. Freeing reverses this: the
 * chunk absorbs free neighbours first and is then binned, or its area goes back to the hook.
 * Resizing tries to stay in place before it moves. These paths share one rule: a free chunk sits
 * in exactly one bin and has no free neighbour, so a chunk must be unlinked before its size or
 * state changes.
 */
#include "synth/common/AllocPool.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace alloc_pool_file {
namespace {

const char* const kNewAreaFailed = "Could not allocate new area";
const char* const kReallocFailed = "realloc failed, increase server's memory allocation (e.g. via -m)";

// Area sizes are kept to whole kAlign steps so every chunk (and so every
// caller's pointer) keeps its alignment; an area too small for one chunk
// could never serve a request and is not made at all.
uint32_t initAreaSize(size_t n) {
    // Rounds down: 200 becomes 192, while 100 becomes 64, which is under the 128-byte minimum
    // chunk, and so gives 0.
    n = std::min(n, kMaxChunkSize) & ~(kAlign - 1);
    return n < kMinAllocSize ? 0 : static_cast<uint32_t>(n);
}

// A non-zero further-area size must stay non-zero, or the pool would turn fixed.
uint32_t moreAreaSize(size_t n) {
    if (n == 0) return 0;
    n = std::min(n, kMaxChunkSize) & ~(kAlign - 1);
    // A size of 10 is rounded down to 0 and lifted to 64 here. Grow then sizes each area by its
    // request, since no chunk is smaller than 128.
    return static_cast<uint32_t>(std::max(n, kAlign));
}

}  // namespace
} // namespace alloc_pool_file

AllocPool::AllocPool(NewAreaFunc allocArea, FreeAreaFunc freeArea, size_t areaInitSize, size_t areaMoreSize)
    : mAreas(nullptr),
      mAllocArea(allocArea),
      mFreeArea(freeArea),
      mAreaInitSize(alloc_pool_file::initAreaSize(areaInitSize)),
      mAreaMoreSize(alloc_pool_file::moreAreaSize(areaMoreSize)),
      mBinBlocks{0, 0, 0, 0} {
    // Each bin is a circular list whose head is a node inside the pool object, so an empty bin
    // points to itself and linking needs no null checks.
    for (AllocChunk& bin : mBins) {
        bin.mNext = bin.mPrev = &bin;
        bin.mPrevSize = bin.mSize = 0;
    }
    if (mAreaInitSize) {
        AllocArea* area = NewArea(mAreaInitSize);
        // NewArea leaves its chunk in no bin; until it is linked here, Alloc could not find it.
        LinkFree(&area->mChunk);
    }
}

AllocPool::~AllocPool() {
    if (AllocArea* area = mAreas) {
        do {
            // The header lies inside the memory about to be handed back, so the next pointer must
            // be read first.
            AllocArea* next = area->mNext;
            if (mFreeArea) mFreeArea(area->mUnalignedPointerToThis);
            area = next;
        } while (area != mAreas);
    }
    mAreas = nullptr;
    for (AllocChunk& bin : mBins) bin.mNext = bin.mPrev = &bin;
    std::fill(std::begin(mBinBlocks), std::end(mBinBlocks), 0u);
}

// Throws before any pool state changes when the hook is missing or gives null. The new area
// becomes the list head, and its single chunk is left for the caller to bin or cut.
AllocArea* AllocPool::NewArea(size_t inAreaSize) {
    void* raw = mAllocArea ? mAllocArea(inAreaSize + kAreaOverhead) : nullptr;
    if (!raw) throw std::runtime_error(alloc_pool_file::kNewAreaFailed);

    // Moves up to the next 64-byte boundary, skipping at most 63 bytes, which kAreaOverhead
    // includes. The raw pointer is kept because the free hook must get back exactly what the
    // allocation hook returned.
    uintptr_t aligned = (reinterpret_cast<uintptr_t>(raw) + kAlign - 1) & ~static_cast<uintptr_t>(kAlign - 1);
    AllocArea* area = reinterpret_cast<AllocArea*>(aligned);
    area->mUnalignedPointerToThis = raw;
    area->mSize = static_cast<uint32_t>(inAreaSize);

    if (mAreas) {
        area->mNext = mAreas;
        area->mPrev = mAreas->mPrev;
        mAreas->mPrev->mNext = area;
        mAreas->mPrev = area;
    } else {
        area->mNext = area->mPrev = area;
    }
    mAreas = area;

    AllocChunk* chunk = &area->mChunk;
    chunk->mNext = chunk->mPrev = chunk;
    // Size 0 marked in use below the first chunk and above the last one, so
    // merging never walks out of the area.
    chunk->mPrevSize = kChunkInUse;
    chunk->mSize = area->mSize;
    // The fence is only a chunk header just past the usable bytes; its room also comes from
    // kAreaOverhead.
    AllocChunk* fence = ChunkAt(chunk, area->mSize);
    fence->mPrevSize = area->mSize;
    fence->mSize = kChunkInUse;
    return area;
}

// Expects a chunk already merged with its neighbours and with the in-use bit clear, since the raw
// size word picks the bin. Small bins add at the head and are served from the tail, so the oldest
// chunk goes first.
void AllocPool::LinkFree(AllocChunk* c) {
    uint32_t size = c->mSize;
    int index = BinIndex(size);
    AllocChunk* bin = &mBins[index];
    if (index < kNumSmallBins || bin->mNext == bin) {
        c->mPrev = bin;
        c->mNext = bin->mNext;
        bin->mNext->mPrev = c;
        bin->mNext = c;
        mBinBlocks[index >> 5] |= 1u << (index & 31);
        return;
    }
    // Large bins run from the largest chunk at the head to the smallest at
    // the tail; a new chunk goes in front of its equals so the oldest of a
    // size is taken first.
    AllocChunk* p = bin->mNext;
    while (p != bin && p->mSize > size) p = p->mNext;
    c->mNext = p;
    c->mPrev = p->mPrev;
    p->mPrev->mNext = c;
    p->mPrev = c;
}

void AllocPool::UnlinkFree(AllocChunk* c) {
    AllocChunk* prev = c->mPrev;
    AllocChunk* next = c->mNext;
    prev->mNext = next;
    next->mPrev = prev;
    // Only the bin head is left when both neighbours are the same node.
    if (prev == next) {
        // With the list down to its head, prev points into mBins, so pointer subtraction gives the
        // bin number.
        int index = static_cast<int>(prev - mBins);
        mBinBlocks[index >> 5] &= ~(1u << (index & 31));
    }
}

int AllocPool::NextFullBin(int inIndex) const {
    // Callers step past the bin they have searched, so 128 can arrive here after bin 127 and must
    // not index the bitmap.
    if (inIndex >= kNumAllocBins) return -1;
    int word = inIndex >> 5;
    // Drops bins below the start: for index 70, word 2 is used and its bits 0 to 5 (bins 64 to 69)
    // are masked off.
    uint32_t bits = mBinBlocks[word] & (~0u << (inIndex & 31));
    while (!bits) {
        if (++word >= 4) return -1;
        bits = mBinBlocks[word];
    }
    // The loop leaves bits non-zero, which __builtin_ctz requires. Lowest bit 4 in word 2 gives
    // bin 68.
    return (word << 5) + __builtin_ctz(bits);
}

void* AllocPool::UseWhole(AllocChunk* c) {
    UnlinkFree(c);
    SetSizeWords(c, c->mSize | kChunkInUse);
    return ChunkToMem(c);
}

// The caller gets the lower part and the rest stays free. Needs a remainder of at least
// kMinAllocSize: 1024 cut for 192 leaves an 832-byte chunk. The tail needs no merging, as the
// chunk above a free chunk is in use.
void* AllocPool::UseSplit(AllocChunk* c, size_t size) {
    UnlinkFree(c);
    uint32_t rest = c->mSize - static_cast<uint32_t>(size);
    AllocChunk* tail = ChunkAt(c, size);
    c->mSize = static_cast<uint32_t>(size) | kChunkInUse;
    tail->mPrevSize = c->mSize;
    tail->mSize = rest;
    ChunkAt(tail, rest)->mPrevSize = rest;
    LinkFree(tail);
    return ChunkToMem(c);
}

void* AllocPool::Alloc(size_t inReqSize) {
    // Keeps the header addition and rounding in RequestToSize from overflowing the 32-bit size
    // words.
    if (inReqSize > kMaxChunkSize - kChunkHeaderSize) return nullptr;
    // With the 32-byte header of 64-bit builds, 100 bytes need 132 and become 192. A request for 0
    // still gets a 128-byte chunk.
    size_t size = RequestToSize(inReqSize);
    int index = BinIndex(size);

    if (index < kMaxSmallBin) {
        // Small bins hold one size each: the tail of either bin fits closely
        // enough to be used whole.
        AllocChunk* bin = &mBins[index];
        if (bin->mPrev != bin) return UseWhole(bin->mPrev);
        ++bin;
        if (bin->mPrev != bin) return UseWhole(bin->mPrev);
        index += 2;
    } else {
        AllocChunk* bin = &mBins[index];
        // Going from the smallest chunk upwards makes the first fit the best one. For size 2048, a
        // 2112 chunk is used whole because 64 spare bytes are too few for a chunk, while 2240 is
        // split and leaves 192.
        for (AllocChunk* c = bin->mPrev; c != bin; c = c->mPrev) {
            if (c->mSize >= size) return c->mSize - size >= kMinAllocSize ? UseSplit(c, size) : UseWhole(c);
        }
        index += 1;
    }

    // Every chunk in a higher bin is larger than the request, so the tail
    // (the bin's smallest) settles it.
    while ((index = NextFullBin(index)) >= 0) {
        AllocChunk* bin = &mBins[index];
        for (AllocChunk* c = bin->mPrev; c != bin; c = c->mPrev) {
            if (c->mSize >= size) return c->mSize - size >= kMinAllocSize ? UseSplit(c, size) : UseWhole(c);
        }
        ++index;
    }
    return Grow(size);
}

void* AllocPool::Grow(size_t size) {
    size_t areaSize;
    if (mAreaMoreSize == 0) {
        if (mAreas || size > mAreaInitSize) return nullptr;
        areaSize = mAreaInitSize;
    } else if (mAreaMoreSize < size) {
        // A request larger than the usual area gets an area of exactly its own size, which is then
        // used whole.
        areaSize = size;
    } else {
        areaSize = mAreaMoreSize;
    }

    // The new area's chunk is in no bin yet, so it is cut without unlinking.
    AllocChunk* c = &NewArea(areaSize)->mChunk;
    if (areaSize - size >= kMinAllocSize) {
        uint32_t rest = static_cast<uint32_t>(areaSize - size);
        AllocChunk* tail = ChunkAt(c, size);
        c->mSize = static_cast<uint32_t>(size) | kChunkInUse;
        tail->mPrevSize = c->mSize;
        tail->mSize = rest;
        ChunkAt(tail, rest)->mPrevSize = rest;
        LinkFree(tail);
    } else {
        SetSizeWords(c, static_cast<uint32_t>(areaSize) | kChunkInUse);
    }
    return ChunkToMem(c);
}

// Merges with at most one chunk on each side, which is enough because free chunks are never
// adjacent. A 192-byte chunk with 128 free below and 256 free above becomes one of 576.
void AllocPool::Free(void* inPtr) {
    if (!inPtr) return;
    AllocChunk* c = MemToChunk(inPtr);
    uint32_t size = c->mSize & ~kChunkInUse;

    // The flag in mPrevSize mirrors the state of the chunk below, so its header is read only when
    // that chunk is free.
    if (!(c->mPrevSize & kChunkInUse)) {
        AllocChunk* below = PrevChunk(c);
        UnlinkFree(below);
        size += below->mSize;
        c = below;
    }
    AllocChunk* above = ChunkAt(c, size);
    if (!(above->mSize & kChunkInUse)) {
        UnlinkFree(above);
        size += above->mSize;
        above = ChunkAt(c, size);
    }
    c->mSize = size;
    above->mPrevSize = size;

    // Size-0 in-use words on both sides mean the chunk spans its whole area.
    if (mAreaMoreSize && c->mPrevSize == kChunkInUse && above->mSize == kChunkInUse) {
        ReleaseArea(c);
        return;
    }
    LinkFree(c);
}

void AllocPool::ReleaseArea(AllocChunk* wholeAreaChunk) {
    AllocArea* area = reinterpret_cast<AllocArea*>(reinterpret_cast<char*>(wholeAreaChunk) - kAreaHeaderSize);
    if (area->mNext == area) {
        mAreas = nullptr;
    } else {
        area->mPrev->mNext = area->mNext;
        area->mNext->mPrev = area->mPrev;
        // The list is circular, so any remaining area can serve as its head.
        mAreas = area->mNext;
    }
    if (mFreeArea) mFreeArea(area->mUnalignedPointerToThis);
}

// Needs a chunk marked in use and in no bin, at least size bytes long; a shorter one would wrap
// the subtraction. A remainder under 128 bytes stays with the block.
void* AllocPool::TrimAndReturn(AllocChunk* c, size_t size) {
    uint32_t csize = c->mSize & ~kChunkInUse;
    if (csize - size >= kMinAllocSize) {
        uint32_t rest = csize - static_cast<uint32_t>(size);
        c->mSize = static_cast<uint32_t>(size) | kChunkInUse;
        AllocChunk* tail = ChunkAt(c, size);
        tail->mPrevSize = c->mSize;
        // Free expects a chunk in use, so the tail is marked as one. The in-use flag in its
        // mPrevSize keeps Free from merging it back into the block.
        SetSizeWords(tail, rest | kChunkInUse);
        // Freeing the cut-off tail merges it with a free chunk above.
        Free(ChunkToMem(tail));
    }
    return ChunkToMem(c);
}

// Tries the cheapest way first: shrink or keep in place, grow into the chunk above, slide down
// into the chunk below, and last allocate, copy and free.
void* AllocPool::Realloc(void* inPtr, size_t inReqSize) {
    if (!inPtr) return Alloc(inReqSize);
    if (inReqSize > kMaxChunkSize - kChunkHeaderSize) throw std::runtime_error(alloc_pool_file::kReallocFailed);

    size_t size = RequestToSize(inReqSize);
    AllocChunk* c = MemToChunk(inPtr);
    size_t old = c->mSize & ~kChunkInUse;
    if (old >= size) return TrimAndReturn(c, size);

    AllocChunk* above = ChunkAt(c, old);
    size_t aboveFree = (above->mSize & kChunkInUse) ? 0 : above->mSize;
    if (aboveFree && old + aboveFree >= size) {
        UnlinkFree(above);
        // Takes the whole upper neighbour and lets the trim return the excess: growing 192 to 320
        // with 256 free above gives 448, and 128 goes back to a bin.
        SetSizeWords(c, static_cast<uint32_t>(old + aboveFree) | kChunkInUse);
        return TrimAndReturn(c, size);
    }

    if (!(c->mPrevSize & kChunkInUse)) {
        AllocChunk* below = PrevChunk(c);
        size_t belowFree = below->mSize;
        size_t total = 0;
        if (aboveFree && old + aboveFree + belowFree >= size) {
            UnlinkFree(above);
            total = old + aboveFree + belowFree;
        } else if (old + belowFree >= size) {
            total = old + belowFree;
        }
        if (total) {
            UnlinkFree(below);
            // The ranges overlap when the chunk below is smaller than the block, hence memmove.
            // The copy may also overwrite the old header of c, so its sizes were read beforehand.
            std::memmove(ChunkToMem(below), inPtr, old - kChunkHeaderSize);
            SetSizeWords(below, static_cast<uint32_t>(total) | kChunkInUse);
            return TrimAndReturn(below, size);
        }
    }

    void* moved = Alloc(inReqSize);
    // Nothing has been changed by this point, so the caller's block is still intact when this
    // throws.
    if (!moved) throw std::runtime_error(alloc_pool_file::kReallocFailed);
    std::memcpy(moved, inPtr, old - kChunkHeaderSize);
    Free(inPtr);
    return moved;
}

// Makes every outstanding block pointer invalid. The bins are emptied first because LinkFree would
// otherwise follow links to stale chunks. In a growable pool, wholly free areas can stay until a
// block in them is allocated and freed.
void AllocPool::FreeAllInternal() {
    for (AllocChunk& bin : mBins) bin.mNext = bin.mPrev = &bin;
    std::fill(std::begin(mBinBlocks), std::end(mBinBlocks), 0u);
    if (AllocArea* area = mAreas) {
        do {
            AllocChunk* c = &area->mChunk;
            c->mPrevSize = kChunkInUse;
            c->mSize = area->mSize;
            AllocChunk* fence = ChunkAt(c, area->mSize);
            fence->mPrevSize = area->mSize;
            fence->mSize = kChunkInUse;
            LinkFree(c);
            area = area->mNext;
        } while (area != mAreas);
    }
}

// Counts whole chunks with their headers, so callers cannot get quite this many bytes.
size_t AllocPool::TotalFree() const {
    size_t total = 0;
    for (const AllocChunk& bin : mBins) {
        for (const AllocChunk* c = bin.mPrev; c != &bin; c = c->mPrev) total += c->mSize;
    }
    return total;
}

size_t AllocPool::LargestFreeChunk() const {
    for (int word = 3; word >= 0; --word) {
        if (uint32_t bits = mBinBlocks[word]) {
            // The highest set bit names the highest bin in use: bit 5 in word 2 is bin 69. The
            // size returned includes the chunk header.
            int index = (word << 5) + (31 - __builtin_clz(bits));
            // Large bins keep their largest chunk at the head; small bins hold one size.
            return mBins[index].mNext->mSize;
        }
    }
    return 0;
}

std::string AllocPool::CheckPool() const {
    char msg[200];
    auto fail = [&](const char* what, const void* where, size_t a, size_t b) {
        std::snprintf(msg, sizeof msg, "%s at %p (%zu, %zu)", what, where, a, b);
        return std::string(msg);
    };

    // Free chunks are gathered twice, by walking the areas and by walking the bins; the two sets
    // must match in the end.
    std::vector<const AllocChunk*> freeInAreas;
    if (const AllocArea* area = mAreas) {
        size_t areas = 0;
        do {
            if (area->mNext->mPrev != area) return fail("area list broken", area, 0, 0);
            if (reinterpret_cast<uintptr_t>(area) % kAlign) return fail("area header not aligned", area, 0, 0);
            const AllocChunk* c = &area->mChunk;
            if (c->mPrevSize != kChunkInUse) return fail("first chunk lost its floor", c, c->mPrevSize, 0);
            size_t walked = 0;
            bool prevFree = false;
            while (walked < area->mSize) {
                uint32_t size = c->mSize & ~kChunkInUse;
                bool isFree = !(c->mSize & kChunkInUse);
                // Rejecting undersized chunks also ensures that the walk advances, as a size of 0
                // would loop forever.
                if (size < kMinAllocSize || size % kAlign) return fail("bad chunk size", c, size, walked);
                if (walked + size > area->mSize) return fail("chunk runs past its area", c, size, walked);
                if (reinterpret_cast<uintptr_t>(ChunkToMem(const_cast<AllocChunk*>(c))) % 16)
                    return fail("caller pointer not 16-aligned", c, size, walked);
                const AllocChunk* next = ChunkAt(const_cast<AllocChunk*>(c), size);
                if (next->mPrevSize != c->mSize) return fail("size words disagree", c, c->mSize, next->mPrevSize);
                if (isFree && prevFree) return fail("two free neighbours", c, size, walked);
                if (isFree) freeInAreas.push_back(c);
                prevFree = isFree;
                walked += size;
                c = next;
            }
            if (c->mSize != kChunkInUse) return fail("fence missing", c, c->mSize, 0);
            if (++areas > (size_t(1) << 24)) return fail("area list does not close", area, areas, 0);
            area = area->mNext;
        } while (area != mAreas);
    }

    std::vector<const AllocChunk*> freeInBins;
    for (int i = 0; i < kNumAllocBins; ++i) {
        const AllocChunk* bin = &mBins[i];
        bool bit = (mBinBlocks[i >> 5] >> (i & 31)) & 1u;
        if (bit != (bin->mNext != bin)) return fail("bitmap disagrees with bin", bin, size_t(i), bit);
        uint32_t prevSize = UINT32_MAX;
        for (const AllocChunk* c = bin->mNext; c != bin; c = c->mNext) {
            if (c->mNext->mPrev != c) return fail("bin list broken", c, size_t(i), 0);
            if (c->mSize & kChunkInUse) return fail("chunk in use inside a bin", c, size_t(i), c->mSize);
            if (BinIndex(c->mSize) != i) return fail("chunk in the wrong bin", c, size_t(i), c->mSize);
            if (i >= kNumSmallBins && c->mSize > prevSize) return fail("large bin out of order", c, size_t(i), c->mSize);
            prevSize = c->mSize;
            freeInBins.push_back(c);
            // Stops a bin list that loops without returning to its head, which would otherwise
            // grow the vector without end.
            if (freeInBins.size() > freeInAreas.size()) return fail("more chunks in bins than free", c, size_t(i), 0);
        }
    }

    // The two walks meet chunks in different orders, so both lists are sorted by address before
    // comparing.
    std::sort(freeInAreas.begin(), freeInAreas.end());
    std::sort(freeInBins.begin(), freeInBins.end());
    if (freeInAreas != freeInBins)
        return fail("free chunks and bin contents differ", nullptr, freeInAreas.size(), freeInBins.size());
    return std::string();
}
