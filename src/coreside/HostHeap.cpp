#include "coreside/HostHeap.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <stdexcept>

#include "synth/common/AllocPool.h"

namespace host_heap_file {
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

// Held only around one pool call and the bookkeeping beside it; never across
// anything that can block: every system-heap call is made outside it.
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
//
// Growth happens outside the lock. An allocation that finds no room asks the
// area hook, under the lock, for a block; the hook hands over one reserved
// earlier, or notes the size it wanted and refuses. The caller then leaves
// the lock, takes a block of that size (and room in the growth list) from
// the system heap, puts it in reserve under the lock again, and retries.
// Areas the pool lets go of are likewise only queued under the lock and
// handed back to the system after it is released. A thread that wants the
// lock - the audio thread among them - thus never waits behind a page-
// faulting allocation or a release on another thread.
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

    void rememberGrowth(void* block);
    void forgetGrowth(size_t index);
    // Outside the lock: a block of `size` for the reserve and room in the
    // growth list for it, installed under the lock. False when the system
    // heap refuses.
    bool reserve(size_t size);
    // Outside the lock: hands the queued areas back to their tier.
    void releaseRetired(void* chain);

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
    // A growth block taken outside the lock, waiting for the area hook.
    void* mReserve = nullptr;
    size_t mReserveSize = 0;
    // The size the area hook wanted and had no block for; 0 when none.
    size_t mWanted = 0;
    // Areas the pool let go of, chained through their first word, waiting
    // to be handed back once the lock is released.
    void* mRetired = nullptr;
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
    for (;;) {
        size_t wanted = 0;
        void* retired = nullptr;
        void* p = nullptr;
        {
            SpinGuard guard(mLock);
            if (!mPool) return nullptr;
            mWanted = 0;
            try {
                p = mPool->Alloc(bytes);
            } catch (const std::runtime_error&) {
                // The hook refused for want of a reserve: grow below. Any
                // other failure is the pool's own and goes to the caller.
                if (mWanted == 0) throw;
                wanted = mWanted;
            }
            retired = mRetired;
            mRetired = nullptr;
        }
        releaseRetired(retired);
        if (wanted == 0) return p;
        // The same words as a refusal of the hook's own.
        if (!reserve(wanted)) throw std::runtime_error("Could not allocate new area");
    }
}

void HostHeap::free(void* ptr) {
    if (!ptr) return;
    void* retired = nullptr;
    {
        SpinGuard guard(mLock);
        if (!mPool) return;
        mPool->Free(ptr);
        retired = mRetired;
        mRetired = nullptr;
    }
    releaseRetired(retired);
}

bool HostHeap::reserve(size_t size) {
    void* block = mOps.alloc(Tier::Bulk, size, true);
    if (!block) return false;
    void** list = nullptr;
    size_t listCapacity = 0;
    void* spare = nullptr;
    void** oldList = nullptr;
    for (;;) {
        {
            SpinGuard guard(mLock);
            // The reserve becomes a growth area: the list must hold it too.
            if (mGrowthCount < mGrowthCapacity || (list && listCapacity > mGrowthCount)) {
                if (mGrowthCount == mGrowthCapacity) {
                    std::copy(mGrowth, mGrowth + mGrowthCount, list);
                    oldList = mGrowth;
                    mGrowth = list;
                    mGrowthCapacity = listCapacity;
                    list = nullptr;
                }
                if (!mReserve || mReserveSize < size) {
                    spare = mReserve;
                    mReserve = block;
                    mReserveSize = size;
                } else {
                    spare = block;  // another thread reserved enough meanwhile
                }
                break;
            }
            listCapacity = mGrowthCapacity ? mGrowthCapacity * 2 : 16;
        }
        std::free(list);
        list = static_cast<void**>(std::malloc(listCapacity * sizeof(void*)));
        if (!list) {
            mOps.free(block);
            return false;
        }
    }
    std::free(list);
    std::free(oldList);
    if (spare) mOps.free(spare);
    return true;
}

void HostHeap::releaseRetired(void* chain) {
    while (chain) {
        void* next = *static_cast<void**>(chain);
        mOps.free(chain);
        chain = next;
    }
}

void HostHeap::destroy() {
    if (mPool) {
        mPool->~AllocPool();  // hands every area to freeArea
        mPool = nullptr;
    }
    releaseRetired(mRetired);
    mRetired = nullptr;
    for (size_t i = 0; i < mGrowthCount; ++i) mOps.free(mGrowth[i]);
    if (mReserve) mOps.free(mReserve);
    mReserve = nullptr;
    mReserveSize = 0;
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
    // Under the lock: only a block reserved beforehand, never the system heap.
    if (!heap.mReserve || heap.mReserveSize < size) {
        heap.mWanted = size;
        return nullptr;
    }
    void* block = heap.mReserve;
    heap.mReserve = nullptr;
    heap.mReserveSize = 0;
    heap.rememberGrowth(block);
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
            // Handed back once the lock is released.
            *static_cast<void**>(ptr) = heap.mRetired;
            heap.mRetired = ptr;
            heap.forgetGrowth(i);
            return;
        }
    }
}

// The reserve was installed with room for it in the list.
void HostHeap::rememberGrowth(void* block) { mGrowth[mGrowthCount++] = block; }

void HostHeap::forgetGrowth(size_t index) {
    std::copy(mGrowth + index + 1, mGrowth + mGrowthCount, mGrowth + index);
    --mGrowthCount;
}

}  // namespace
}  // namespace host_heap_file

void corvantine_heap_init(size_t bytes) { host_heap_file::gHeap.init(bytes); }
void* corvantine_heap_alloc(size_t bytes) { return host_heap_file::gHeap.alloc(bytes); }
void corvantine_heap_free(void* ptr) { host_heap_file::gHeap.free(ptr); }
void corvantine_heap_destroy() { host_heap_file::gHeap.destroy(); }

void corvantine::setHeapTierOps(const HeapTierOps* ops) { host_heap_file::gHeap.setTierOps(ops); }
