#include "HostHeap.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <new>

#include "synth/common/AllocPool.h"

namespace {

using corvantine::HeapTierOps;
using corvantine::mem::Tier;

constexpr HeapTierOps kDefaultTierOps = {corvantine::mem::alloc, corvantine::mem::free,
                                         corvantine::mem::largest_free};

inline void cpuRelax() {
#if defined(__i386__) || defined(__x86_64__)
    __builtin_ia32_pause();
#endif
}

// Held only around one pool call; never across anything that can block.
class SpinGuard {
public:
    explicit SpinGuard(std::atomic_flag& flag) : mFlag(flag) {
        while (mFlag.test_and_set(std::memory_order_acquire)) {
            while (mFlag.test(std::memory_order_relaxed)) cpuRelax();
        }
    }
    ~SpinGuard() { mFlag.clear(std::memory_order_release); }
    SpinGuard(const SpinGuard&) = delete;
    SpinGuard& operator=(const SpinGuard&) = delete;

private:
    std::atomic_flag& mFlag;
};

// The process's one heap. Its state is trivially destructible on purpose:
// nothing is torn down behind a thread that still runs at exit; the heap is
// released only by corvantine_heap_destroy.
class HostHeap {
public:
    void init(size_t bytes);
    void* alloc(size_t bytes);
    void free(void* ptr);
    void destroy();
    void setTierOps(const HeapTierOps* ops) { mOps = ops ? *ops : kDefaultTierOps; }

private:
    // Area hooks of the pool. They carry no context, so they reach the one heap.
    static void* newArea(size_t size);
    static void freeArea(void* ptr);

    bool rememberGrowth(void* block);
    void forgetGrowth(size_t index);

    alignas(AllocPool) unsigned char mPoolStorage[sizeof(AllocPool)] = {};
    AllocPool* mPool = nullptr;
    void* mBacking = nullptr;  // the first area's memory
    void* mPending = nullptr;  // the backing block until the pool takes it
    size_t mPendingSize = 0;
    // Blocks of further areas, in order of creation; kept in system-heap
    // memory of its own so the heap's state needs no destructor.
    void** mGrowth = nullptr;
    size_t mGrowthCount = 0;
    size_t mGrowthCapacity = 0;
    HeapTierOps mOps = kDefaultTierOps;
    std::atomic_flag mLock;
};

constinit HostHeap gHeap;

void HostHeap::init(size_t bytes) {
    {
        SpinGuard guard(mLock);
        if (mPool) {
            mPool->FreeAllInternal();
            return;
        }
    }

    uint32_t largest = mOps.largestFree(Tier::Fast);
    size_t areaSize = largest < kAreaOverhead ? 0 : size_t(largest) - kAreaOverhead;
    areaSize = std::min(areaSize, bytes);
    size_t request = areaSize + kAreaOverhead;

    void* block = mOps.alloc(Tier::Fast, request, false);
    if (!block) {
        std::fprintf(stderr, "corvantine_heap_init: %zu bytes did not fit Fast, falling back to Bulk\n", request);
        block = mOps.alloc(Tier::Bulk, request, true);
        if (!block) {
            std::fprintf(stderr, "corvantine_heap_init: failed to allocate %zu bytes\n", request);
            return;
        }
    }
    mBacking = mPending = block;
    mPendingSize = request;
    // The constructor takes the pending block as its first area at once.
    mPool = new (mPoolStorage) AllocPool(newArea, freeArea, areaSize, HEAP_GROWTH_SIZE);
}

void* HostHeap::alloc(size_t bytes) {
    SpinGuard guard(mLock);
    return mPool ? mPool->Alloc(bytes) : nullptr;
}

void HostHeap::free(void* ptr) {
    if (!ptr) return;
    SpinGuard guard(mLock);
    if (mPool) mPool->Free(ptr);
}

void HostHeap::destroy() {
    if (mPool) {
        mPool->~AllocPool();  // hands every area to freeArea
        mPool = nullptr;
    }
    for (size_t i = 0; i < mGrowthCount; ++i) mOps.free(mGrowth[i]);
    std::free(mGrowth);
    mGrowth = nullptr;
    mGrowthCount = mGrowthCapacity = 0;
    if (mBacking) mOps.free(mBacking);
    mBacking = mPending = nullptr;
    mPendingSize = 0;
}

void* HostHeap::newArea(size_t size) {
    HostHeap& heap = gHeap;
    // The backing block serves only a request it can hold; a first area too
    // small to be made leaves it pending, and a growth area must not land in it.
    if (heap.mPending && size <= heap.mPendingSize) {
        void* block = heap.mPending;
        heap.mPending = nullptr;
        return block;
    }
    void* block = heap.mOps.alloc(Tier::Bulk, size, true);
    if (block && !heap.rememberGrowth(block)) {
        heap.mOps.free(block);
        block = nullptr;
    }
    return block;
}

void HostHeap::freeArea(void* ptr) {
    HostHeap& heap = gHeap;
    // The first area leaves the pool once its last block is freed. Its memory
    // is released only by destruction; until then it waits to serve the next
    // area the pool asks for, so that growth need not reach the system heap.
    if (ptr == heap.mBacking) {
        heap.mPending = ptr;
        return;
    }
    for (size_t i = 0; i < heap.mGrowthCount; ++i) {
        if (heap.mGrowth[i] == ptr) {
            heap.mOps.free(ptr);
            heap.forgetGrowth(i);
            return;
        }
    }
}

bool HostHeap::rememberGrowth(void* block) {
    if (mGrowthCount == mGrowthCapacity) {
        size_t capacity = mGrowthCapacity ? mGrowthCapacity * 2 : 16;
        void** grown = static_cast<void**>(std::realloc(mGrowth, capacity * sizeof(void*)));
        if (!grown) return false;
        mGrowth = grown;
        mGrowthCapacity = capacity;
    }
    mGrowth[mGrowthCount++] = block;
    return true;
}

void HostHeap::forgetGrowth(size_t index) {
    std::copy(mGrowth + index + 1, mGrowth + mGrowthCount, mGrowth + index);
    --mGrowthCount;
}

}  // namespace

void corvantine_heap_init(size_t bytes) { gHeap.init(bytes); }
void* corvantine_heap_alloc(size_t bytes) { return gHeap.alloc(bytes); }
void corvantine_heap_free(void* ptr) { gHeap.free(ptr); }
void corvantine_heap_destroy() { gHeap.destroy(); }

void corvantine::setHeapTierOps(const HeapTierOps* ops) { gHeap.setTierOps(ops); }
