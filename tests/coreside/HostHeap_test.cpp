/*
 * Checks where the corvantine heap gets its memory and when it gives it back, by putting logging
 * functions in place of the real tier functions. A request goes to the heap, which takes it from
 * an area it has or asks a tier for a new one; gTiers records each such call and the blocks still
 * held. The fixture installs the table before a test touches the heap, and destroys the heap
 * before it takes the table out. The last tests share the heap between threads, and one stalls a
 * tier call to show that other threads can go on.
 */
#include "coreside/HostHeap.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "synth/common/AllocPool.h"

namespace host_heap_test {

namespace {

using corvantine::HeapTierOps;
using corvantine::mem::Tier;

constexpr size_t MiB = 1024 * 1024;

// Tier functions that log every call and can refuse a tier.
struct TierLog {
    struct Call {
        Tier tier;
        size_t bytes;
        bool fallback;
        // Lets a whole call be compared at once, so tier, size and fallback flag are checked
        // together.
        bool operator==(const Call&) const = default;
    };
    std::vector<Call> calls;
    // Blocks handed out and not yet returned, with their sizes. Empty after destruction means
    // nothing leaked.
    std::map<void*, size_t> live;
    std::vector<void*> freed;
    bool refuseFast = false;
    bool refuseBulk = false;
    // What the size query reports. The default is the highest 32-bit value, so it does not limit
    // the first area unless a test lowers it.
    uint32_t largest = 0xFFFFFFFFu;
    // Counts frees of pointers that are not in the live map, such as a second free of the same
    // block.
    int strayFrees = 0;
};
// There is no lock around this log. Tests with several threads have to arrange that tier calls do
// not overlap.
TierLog gTiers;

void* tierAlloc(Tier tier, size_t bytes, bool fallback) {
    // Logged before the refusal, so a refused attempt appears in the list too and the fallback
    // order can be checked.
    gTiers.calls.push_back({tier, bytes, fallback});
    if ((tier == Tier::Fast && gTiers.refuseFast) || (tier == Tier::Bulk && gTiers.refuseBulk)) return nullptr;
    void* p = std::malloc(bytes);
    gTiers.live[p] = bytes;
    return p;
}
void tierFree(void* p) {
    if (!gTiers.live.erase(p)) ++gTiers.strayFrees;
    gTiers.freed.push_back(p);
    std::free(p);
}
uint32_t tierLargest(Tier) { return gTiers.largest; }

const HeapTierOps kLoggedTiers = {tierAlloc, tierFree, tierLargest};

// True when the n bytes at p lie wholly within the block; ending exactly at the block's end counts
// as inside.
bool inside(const void* p, size_t n, const void* block, size_t blockSize) {
    auto a = reinterpret_cast<uintptr_t>(p), b = reinterpret_cast<uintptr_t>(block);
    return a >= b && a + n <= b + blockSize;
}

class HostHeapTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The log is cleared before the table goes in, so refusals and sizes set by an earlier
        // test do not reach this one.
        gTiers = TierLog();
        corvantine::setHeapTierOps(&kLoggedTiers);
    }
    void TearDown() override {
        // Destruction has to run while the logging table is still installed, or its frees would
        // miss the log and the two checks below would mean nothing.
        corvantine_heap_destroy();
        EXPECT_TRUE(gTiers.live.empty()) << "destruction returns every tier block";
        EXPECT_EQ(gTiers.strayFrees, 0);
        corvantine::setHeapTierOps(nullptr);
    }
};

TEST_F(HostHeapTest, FirstAreaIsOneFastBlock) {
    corvantine_heap_init(64 * MiB);
    ASSERT_EQ(gTiers.calls.size(), 1u);
    // The request is the asked size plus the area's own overhead, so the full 64 MiB stay usable.
    EXPECT_EQ(gTiers.calls[0], (TierLog::Call{Tier::Fast, 64 * MiB + kAreaOverhead, false}));
    if (sizeof(void*) == 4) {
        // This is 67108864 + 112: with four-byte pointers the overhead comes to 112 bytes.
        EXPECT_EQ(gTiers.calls[0].bytes, 67108976u);
    }

    // One block is live at this point, so the first entry is the backing block.
    void* block = gTiers.live.begin()->first;
    void* p = corvantine_heap_alloc(1000);
    ASSERT_NE(p, nullptr);
    EXPECT_TRUE(inside(p, 1000, block, gTiers.calls[0].bytes));
    corvantine_heap_free(p);
    EXPECT_TRUE(gTiers.freed.empty()) << "the backing block stays until destruction";
    EXPECT_EQ(gTiers.calls.size(), 1u);
}

TEST_F(HostHeapTest, FirstAreaFallsBackToBulkOrFails) {
    struct Case {
        const char* what;
        bool refuseFast, refuseBulk;
        std::string log;
        bool heap;
    };
    const size_t request = 4 * MiB + kAreaOverhead;
    const std::string n = std::to_string(request);
    const Case cases[] = {
        {"Fast refused", true, false,
         "corvantine_heap_init: " + n + " bytes did not fit Fast, falling back to Bulk\n", true},
        {"both refused", true, true,
         "corvantine_heap_init: " + n + " bytes did not fit Fast, falling back to Bulk\n"
         "corvantine_heap_init: failed to allocate " + n + " bytes\n",
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Replacing the log also clears the flags, so the refusals are set after it.
        gTiers = TierLog();
        gTiers.refuseFast = c.refuseFast;
        gTiers.refuseBulk = c.refuseBulk;
        ::testing::internal::CaptureStderr();
        corvantine_heap_init(4 * MiB);
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.log);
        // The same two attempts are expected in both rows: the second tier is tried with the same
        // size and the fallback flag set, whether or not it then succeeds.
        const std::vector<TierLog::Call> expected = {{Tier::Fast, request, false}, {Tier::Bulk, request, true}};
        EXPECT_EQ(gTiers.calls, expected);

        void* p = corvantine_heap_alloc(64);
        EXPECT_EQ(p != nullptr, c.heap);
        // In the row without a heap p is null, so this also covers freeing null.
        corvantine_heap_free(p);
        // Each row needs an init that really builds a heap; with one already in place, init would
        // not ask the tiers again.
        corvantine_heap_destroy();
        EXPECT_TRUE(gTiers.live.empty());
    }
}

TEST_F(HostHeapTest, FirstAreaIsCappedByTheFastTier) {
    // The cap covers the overhead too: of the 64 MiB asked for, 1 MiB of usable space remains.
    gTiers.largest = static_cast<uint32_t>(1 * MiB + kAreaOverhead);
    corvantine_heap_init(64 * MiB);
    ASSERT_EQ(gTiers.calls.size(), 1u);
    EXPECT_EQ(gTiers.calls[0].bytes, 1 * MiB + kAreaOverhead);
    // The largest request that fits: its header brings it to exactly 1 MiB. One tier call in total
    // shows that nothing was lost to the cap.
    EXPECT_NE(corvantine_heap_alloc(1 * MiB - kChunkHeaderSize), nullptr);
    EXPECT_EQ(gTiers.calls.size(), 1u) << "the whole first area serves one block";
}

TEST_F(HostHeapTest, GrowthAreasNeverLandInATooSmallFirstBlock) {
    // A Fast tier with less than one area's overhead leaves a first block that
    // can hold no area at all.
    gTiers.largest = 64;
    corvantine_heap_init(64 * MiB);
    ASSERT_EQ(gTiers.calls.size(), 1u);
    // The size does not drop to the reported 64 bytes but stays at the overhead, which leaves no
    // usable space.
    EXPECT_EQ(gTiers.calls[0].bytes, kAreaOverhead);

    char* p = static_cast<char*>(corvantine_heap_alloc(100));
    ASSERT_NE(p, nullptr);
    ASSERT_EQ(gTiers.calls.size(), 2u);
    EXPECT_EQ(gTiers.calls[1], (TierLog::Call{Tier::Bulk, HEAP_GROWTH_SIZE + kAreaOverhead, true}));
    void* growth = nullptr;
    // The map is ordered by address, so the growth block may come first or second and is picked by
    // its size.
    for (auto& [block, size] : gTiers.live)
        if (size == gTiers.calls[1].bytes) growth = block;
    EXPECT_TRUE(inside(p, 100, growth, gTiers.calls[1].bytes));
    std::memset(p, 0x5A, 100);
    corvantine_heap_free(p);
}

TEST_F(HostHeapTest, GrowsByFixedOrExactAreasAndReturnsThem) {
    corvantine_heap_init(1 * MiB);
    // Takes half of the first area, so a request for 1 MiB cannot fit there. It also keeps that
    // area in use while the others come and go.
    void* first = corvantine_heap_alloc(MiB / 2);
    ASSERT_NE(first, nullptr);

    struct Case {
        const char* what;
        size_t request;
        size_t area;
    };
    // A request that fits a growth area gets one of the fixed size. The 20 MiB one is too large
    // for that and gets an area of its own rounded size.
    const Case cases[] = {
        {"larger than the free space", 1 * MiB, HEAP_GROWTH_SIZE},
        {"larger than a growth area", 20 * MiB, AllocPool::RequestToSize(20 * MiB)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        size_t calls = gTiers.calls.size();
        void* p = corvantine_heap_alloc(c.request);
        ASSERT_NE(p, nullptr);
        ASSERT_EQ(gTiers.calls.size(), calls + 1);
        // Growth goes straight to Bulk with the fallback flag set, without trying Fast first.
        EXPECT_EQ(gTiers.calls.back(), (TierLog::Call{Tier::Bulk, c.area + kAreaOverhead, true}));
        std::memset(p, 1, c.request);

        // The area's only block gone, the area goes back to its tier.
        size_t freed = gTiers.freed.size();
        corvantine_heap_free(p);
        ASSERT_EQ(gTiers.freed.size(), freed + 1);
        // The first area's block is the one left.
        EXPECT_EQ(gTiers.live.size(), 1u);
    }
    corvantine_heap_free(first);
    EXPECT_EQ(gTiers.live.size(), 1u) << "the first area is never handed back";
}

TEST_F(HostHeapTest, ReinitEmptiesTheHeapAndKeepsItsAreas) {
    corvantine_heap_init(1 * MiB);
    // With its header a quarter takes more than 256 KiB, so three fit into the 1 MiB area. The
    // fourth needs a growth area, which is why two blocks are live below.
    for (int i = 0; i < 5; ++i) ASSERT_NE(corvantine_heap_alloc(MiB / 4), nullptr);
    ASSERT_EQ(gTiers.live.size(), 2u);
    size_t calls = gTiers.calls.size();

    // The larger size has no effect: a heap that exists is emptied, not resized, so no tier call
    // follows.
    corvantine_heap_init(64 * MiB);
    EXPECT_EQ(gTiers.calls.size(), calls);
    EXPECT_TRUE(gTiers.freed.empty());
    // Both areas are whole free blocks again.
    void* a = corvantine_heap_alloc(HEAP_GROWTH_SIZE - kChunkHeaderSize);
    // Asked for second because it would fit either area. Taken first, it could come out of the
    // growth area and leave no room for the larger block.
    void* b = corvantine_heap_alloc(1 * MiB - kChunkHeaderSize);
    EXPECT_NE(a, nullptr);
    EXPECT_NE(b, nullptr);
    EXPECT_EQ(gTiers.calls.size(), calls);
}

TEST_F(HostHeapTest, NoHeapBeforeInitOrAfterDestroy) {
    // Without a heap a request gives null, unlike a failed growth, which throws.
    EXPECT_EQ(corvantine_heap_alloc(16), nullptr);
    corvantine_heap_free(nullptr);
    corvantine_heap_destroy();

    corvantine_heap_init(1 * MiB);
    ASSERT_NE(corvantine_heap_alloc(2 * MiB), nullptr);  // leaves a growth area in use
    corvantine_heap_destroy();
    EXPECT_TRUE(gTiers.live.empty());
    EXPECT_EQ(corvantine_heap_alloc(16), nullptr);
    corvantine_heap_free(nullptr);

    // A rebuild starts from a fresh heap.
    corvantine_heap_init(1 * MiB);
    EXPECT_NE(corvantine_heap_alloc(16), nullptr);
}

TEST_F(HostHeapTest, GrowthFailureThrowsAndReleasesTheLock) {
    corvantine_heap_init(1 * MiB);
    // Each block with its header is exactly half a MiB, so the two fill the area and the smallest
    // further request has to grow.
    void* a = corvantine_heap_alloc(MiB / 2 - kChunkHeaderSize);
    void* b = corvantine_heap_alloc(MiB / 2 - kChunkHeaderSize);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    gTiers.refuseBulk = true;
    // The second round is the check on the lock: had the first exception left it held, this call
    // would hang instead of throwing again.
    for (int attempt = 0; attempt < 2; ++attempt) {
        try {
            corvantine_heap_alloc(64);
            FAIL() << "growth should fail";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "Could not allocate new area");
        }
    }
    corvantine_heap_free(b);
    // Bulk is still refused here, so the block must come from the half that was just freed.
    EXPECT_NE(corvantine_heap_alloc(64), nullptr) << "the heap stays usable";
    corvantine_heap_free(a);
}

TEST_F(HostHeapTest, AnEmptiedFirstAreaServesTheNextGrowth) {
    corvantine_heap_init(64 * MiB);
    // One block that fills the area, so freeing it leaves the area empty.
    void* whole = corvantine_heap_alloc(64 * MiB - kChunkHeaderSize);
    ASSERT_NE(whole, nullptr);
    corvantine_heap_free(whole);  // the pool lets go of its first area
    EXPECT_TRUE(gTiers.freed.empty());

    void* block = gTiers.live.begin()->first;
    void* p = corvantine_heap_alloc(1000);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(gTiers.calls.size(), 1u) << "no system-heap call while the first block lies idle";
    // The address proves the reuse: the new block lies within the backing block obtained at init.
    EXPECT_TRUE(inside(p, 1000, block, 64 * MiB + kAreaOverhead));
}

TEST_F(HostHeapTest, ThreadsShareTheHeap) {
    corvantine_heap_init(4 * MiB);
    // Keeps the first area in the pool, so merges can be checked at the end.
    void* sentinel = corvantine_heap_alloc(0);
    std::atomic<int> corrupt{0};
    // Each thread holds at most 32 blocks of up to 4096 bytes. Four threads stay near 512 KiB, far
    // below 4 MiB, so no growth is needed and the unlocked log is not touched.
    auto worker = [&](unsigned seed) {
        std::mt19937 rng(seed);
        std::vector<std::pair<unsigned char*, size_t>> mine;
        for (int i = 0; i < 20000; ++i) {
            if (mine.size() < 32 && (rng() & 1)) {
                size_t n = 1 + rng() % 4096;
                auto* p = static_cast<unsigned char*>(corvantine_heap_alloc(n));
                if (!p) continue;
                // The seed doubles as the fill byte and differs between threads, so a block handed
                // to two of them at once shows up as foreign bytes when it is checked.
                std::memset(p, static_cast<int>(seed), n);
                mine.push_back({p, n});
            } else if (!mine.empty()) {
                size_t k = rng() % mine.size();
                auto [p, n] = mine[k];
                for (size_t j = 0; j < n; ++j)
                    if (p[j] != static_cast<unsigned char>(seed)) {
                        ++corrupt;
                        break;
                    }
                corvantine_heap_free(p);
                // The last entry fills the gap, which keeps removal cheap; the order of the list
                // does not matter.
                mine[k] = mine.back();
                mine.pop_back();
            }
        }
        for (auto [p, n] : mine) corvantine_heap_free(p);
    };
    std::vector<std::thread> threads;
    for (unsigned t = 1; t <= 4; ++t) threads.emplace_back(worker, t);
    for (auto& t : threads) t.join();
    EXPECT_EQ(corrupt.load(), 0);
    // Everything but the sentinel freed: the rest of the area is one block again.
    EXPECT_NE(corvantine_heap_alloc(4 * MiB - kMinAllocSize - kChunkHeaderSize), nullptr);
    // Had the free space stayed in pieces, the large request would have needed a second area and
    // this count would be 2.
    EXPECT_EQ(gTiers.calls.size(), 1u);
    corvantine_heap_free(sentinel);
}

// A system-heap call can take long (page faults, a contended allocator).
// Another thread - the audio thread - that wants the heap meanwhile must not
// wait behind it: growth and release happen outside the heap's lock.
struct SlowTier {
    std::mutex m;
    std::condition_variable cv;
    bool holding = false;  // a tier call is in progress and waits for release
    bool released = false;
    bool slowAlloc = false;
    bool slowFree = false;
    // Announces that a tier call is under way, then sleeps until the test releases it. The flag
    // stays set once raised, so later calls pass straight through.
    void hold() {
        std::unique_lock<std::mutex> lk(m);
        holding = true;
        cv.notify_all();
        cv.wait(lk, [&] { return released; });
    }
};
SlowTier* gSlow = nullptr;

void* slowTierAlloc(Tier tier, size_t bytes, bool fallback) {
    // Growth asks for Bulk, so a first area taken from Fast is never stalled.
    if (gSlow->slowAlloc && tier == Tier::Bulk) gSlow->hold();
    return tierAlloc(tier, bytes, fallback);
}
void slowTierFree(void* p) {
    if (gSlow->slowFree) gSlow->hold();
    tierFree(p);
}

TEST_F(HostHeapTest, ASlowGrowthOrReleaseOnOneThreadDoesNotHoldUpAnother) {
    const HeapTierOps slowOps = {slowTierAlloc, slowTierFree, tierLargest};
    struct Case {
        const char* what;
        bool slowAlloc;
    };
    for (const Case c : {Case{"growth", true}, Case{"release", false}}) {
        SCOPED_TRACE(c.what);
        SlowTier slow;
        // Set before the slow table is installed, since its functions read this pointer without
        // checking it.
        gSlow = &slow;
        corvantine_heap_destroy();
        corvantine::setHeapTierOps(&slowOps);
        corvantine_heap_init(1 * MiB);
        void* resident = corvantine_heap_alloc(MiB / 2);  // keeps the first area in use
        ASSERT_NE(resident, nullptr);
        // For the release case the area is obtained up front, while nothing is slow yet. At 2 MiB
        // it cannot share the 1 MiB first area, so freeing it means a tier call.
        void* big = c.slowAlloc ? nullptr : corvantine_heap_alloc(2 * MiB);  // a growth area of its own
        // Switched on once the setup is done. Any earlier, a tier call on this thread could stall
        // with nobody left to release it.
        slow.slowAlloc = c.slowAlloc;
        slow.slowFree = !c.slowAlloc;

        std::thread loader([&] {
            if (c.slowAlloc)
                big = corvantine_heap_alloc(2 * MiB);
            else
                corvantine_heap_free(big);
        });
        {
            std::unique_lock<std::mutex> lk(slow.m);
            // Waits until the loader is inside the tier call, so the other side is certain to run
            // during it and not before.
            slow.cv.wait(lk, [&] { return slow.holding; });
        }
        // The audio thread's side: blocks the first area still has room for.
        auto audio = std::async(std::launch::async, [] {
            // Blocks of 256 bytes fit in the free half of the first area, so this thread needs the
            // heap's lock but no tier.
            for (int i = 0; i < 1000; ++i) {
                void* p = corvantine_heap_alloc(256);
                if (!p) return false;
                corvantine_heap_free(p);
            }
            return true;
        });
        // The deadline only bounds a failure: a heap that holds its lock
        // across the tier call keeps the audio side spinning until release.
        const bool inTime = audio.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
        // Not an assertion that returns: the release and the join below have to run even on
        // failure, since destroying a thread that was not joined ends the program.
        EXPECT_TRUE(inTime) << "the audio side waited for the other thread's " << c.what;
        {
            std::lock_guard<std::mutex> lk(slow.m);
            slow.released = true;
        }
        slow.cv.notify_all();
        loader.join();
        // Read after the release, so a side that did get stuck can finish and the test fails
        // instead of hanging.
        EXPECT_TRUE(audio.get());
        if (c.slowAlloc) {
            ASSERT_NE(big, nullptr);
            // Writes the whole block to show that the delayed growth gave real memory of the full
            // size.
            std::memset(big, 1, 2 * MiB);
            corvantine_heap_free(big);
        } else {
            EXPECT_EQ(gTiers.live.size(), 1u) << "the released area went back to its tier";
        }
        slow.slowAlloc = slow.slowFree = false;
        corvantine_heap_free(resident);
        corvantine_heap_destroy();
        gSlow = nullptr;
    }
    // The slow table is local to this test and gSlow is null again, so the logging table must be
    // back before TearDown destroys the heap.
    corvantine::setHeapTierOps(&kLoggedTiers);
}

}  // namespace

}  // namespace host_heap_test
