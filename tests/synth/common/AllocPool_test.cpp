/*
 * Drives AllocPool through area hooks that log what the pool asks for and gives back, then
 * compares block addresses, free totals and area counts with values worked out from chunk sizes.
 * The hooks share gLog with the tests; the fixture resets it before a test and checks its error
 * counts afterwards. Small in-use blocks serve as guards in many tests, because freed neighbours
 * merge and would spoil the expected sizes. A seeded random run at the end checks contents and
 * free-space bounds where addresses are not predicted.
 */
#include "synth/common/AllocPool.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <stdexcept>
#include <vector>

namespace alloc_pool_test {

namespace {

constexpr size_t H = kChunkHeaderSize;
// A request that needs exactly a chunk of `chunk` bytes.
constexpr size_t req(size_t chunk) { return chunk - H; }

// Area hooks that record every block and hand out memory at the worst
// alignment (one byte past a 64-byte boundary), followed by a canary, so an
// area that overruns its request is caught when it comes back.
struct AreaLog {
    // raw is what std::free needs, while the pool holds raw + 1. size is the length asked for, so
    // the canary starts size bytes after the pool's pointer.
    struct Block {
        char* raw;
        size_t size;
    };
    std::map<void*, Block> live;
    std::vector<size_t> requested;
    int released = 0;
    // Releases of a pointer that is not live, such as a second release of one area. They are
    // counted instead of freed, so the test can go on and TearDown reports them.
    int strayReleases = 0;
    int overruns = 0;
    // Makes the next logAlloc answer null and is then cleared, so a retry after the failure works.
    bool failNext = false;

    static constexpr size_t kCanary = 64;

    void reset() {
        // Must come before the assignment, which drops the map and with it the last pointers to
        // these areas.
        for (auto& [p, b] : live) std::free(b.raw);
        *this = AreaLog();
    }
    // The pool asks for kAreaOverhead on top of an area's usable size, so that much is taken off
    // per live area.
    size_t usableBytes() const {
        size_t n = 0;
        for (auto& [p, b] : live) n += b.size - kAreaOverhead;
        return n;
    }
};
AreaLog gLog;

void* logAlloc(size_t n) {
    gLog.requested.push_back(n);
    if (gLog.failNext) {
        gLog.failNext = false;
        return nullptr;
    }
    // aligned_alloc wants a size that is a multiple of the alignment, hence the rounding. For n =
    // 100 the sum is 228, rounded down to 192, which holds the 1 + 100 + 64 bytes in use.
    char* raw = static_cast<char*>(std::aligned_alloc(64, (n + 1 + AreaLog::kCanary + 63) & ~size_t(63)));
    char* p = raw + 1;
    std::memset(p + n, 0xA5, AreaLog::kCanary);
    gLog.live[p] = {raw, n};
    return p;
}

void logFree(void* p) {
    auto it = gLog.live.find(p);
    if (it == gLog.live.end()) {
        ++gLog.strayReleases;
        return;
    }
    // The canary has to be read before the memory is freed. A damaged area counts once, however
    // many of its bytes changed.
    char* end = static_cast<char*>(p) + it->second.size;
    for (size_t i = 0; i < AreaLog::kCanary; ++i)
        if (static_cast<unsigned char>(end[i]) != 0xA5) {
            ++gLog.overruns;
            break;
        }
    std::free(it->second.raw);
    gLog.live.erase(it);
    ++gLog.released;
}

class AllocPoolTest : public ::testing::Test {
protected:
    void SetUp() override { gLog.reset(); }
    // Runs after the test body, when its local pools are destroyed, so areas given back by their
    // destructors are covered too.
    void TearDown() override {
        EXPECT_EQ(gLog.overruns, 0);
        EXPECT_EQ(gLog.strayReleases, 0);
        gLog.reset();
    }
};

// A macro, so that a failure is reported at the calling line, together with the text CheckPool
// returned.
#define EXPECT_POOL_OK(pool) EXPECT_EQ((pool).CheckPool(), "")

TEST(AllocPoolSizes, RequestsAndBins) {
    struct Case {
        size_t request, chunk;
    };
    // A request grows by the header and is rounded up to a multiple of 64, with 128 as the
    // smallest chunk. One byte more than a 128-byte chunk can hold therefore takes 192.
    const Case requests[] = {
        {0, 128}, {1, 128}, {req(128), 128}, {req(128) + 1, 192}, {req(192), 192},
        {req(1024) + 1, 1088}, {req(65536), 65536}, {req(65536) + 1, 65536 + 64},
    };
    for (const Case& c : requests) EXPECT_EQ(AllocPool::RequestToSize(c.request), c.chunk) << c.request;

    struct Bin {
        size_t size;
        int bin;
    };
    // Below 1024 a bin spans 16 bytes: 960 / 16 = 60. Above, the rows fit eight bins to a
    // doubling, so 1024 to 1151 is bin 64 and 2048 to 2303 is bin 72. Sizes from 0x40000 up share
    // the last bin, 127.
    const Bin bins[] = {
        {128, 8},    {192, 12},   {960, 60},   {1023, 63},  {1024, 64},   {1151, 64},    {1152, 65},
        {2047, 71},  {2048, 72},  {2303, 72},  {2304, 73},  {0x3FFFF, 127}, {0x40000, 127}, {size_t(1) << 30, 127},
    };
    for (const Bin& b : bins) EXPECT_EQ(AllocPool::BinIndex(b.size), b.bin) << b.size;
}

TEST_F(AllocPoolTest, FixedPoolCarvesSplitsAndReusesExactFits) {
    const size_t area = 64 * 1024;
    AllocPool pool(logAlloc, logFree, area, 0);
    ASSERT_EQ(gLog.requested, std::vector<size_t>{area + kAreaOverhead});
    // The full 65536 bytes must be free although logAlloc returned an odd address, so the loss
    // from aligning has to come out of the overhead.
    EXPECT_EQ(pool.TotalFree(), area);
    EXPECT_EQ(pool.LargestFreeChunk(), area);

    // Split: the first block comes off the front of the area.
    char* a = static_cast<char*>(pool.Alloc(100));
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(a) % 16, 0u);
    EXPECT_EQ(pool.TotalFree(), area - AllocPool::RequestToSize(100));
    char* b = static_cast<char*>(pool.Alloc(req(256)));
    EXPECT_EQ(b, a + AllocPool::RequestToSize(100));
    // Keeps b apart from the rest of the area. Without it a freed b would merge with the free
    // space behind it, and there would be no 256-byte chunk to fit exactly.
    void* guard = pool.Alloc(req(128));
    EXPECT_POOL_OK(pool);

    // Exact fit: a freed chunk of the right size is taken before any split.
    pool.Free(b);
    size_t before = pool.TotalFree();
    EXPECT_EQ(pool.Alloc(req(256)), b);
    EXPECT_EQ(pool.TotalFree(), before - 256);

    // A chunk up to 127 bytes too big is used whole rather than split.
    pool.Free(b);
    before = pool.TotalFree();
    EXPECT_EQ(pool.Alloc(req(192)), b);
    // The 64 bytes left over are less than the smallest chunk, so they stay with the block and the
    // total falls by 256, not 192.
    EXPECT_EQ(pool.TotalFree(), before - 256);
    EXPECT_POOL_OK(pool);

    pool.Free(a);
    pool.Free(b);
    pool.Free(guard);
    EXPECT_EQ(pool.TotalFree(), area);
    EXPECT_EQ(pool.LargestFreeChunk(), area);
    EXPECT_POOL_OK(pool);
}

TEST_F(AllocPoolTest, FreeMergesWithBothNeighbours) {
    AllocPool pool(logAlloc, logFree, 16384, 0);
    void* a = pool.Alloc(req(256));
    void* b = pool.Alloc(req(512));
    void* c = pool.Alloc(req(1024));
    // Stops c from merging with the free rest of the area, so a and c are separate free chunks
    // when b is freed between them.
    void* guard = pool.Alloc(req(128));
    pool.Free(a);
    pool.Free(c);
    size_t before = pool.TotalFree();
    pool.Free(b);
    EXPECT_EQ(pool.TotalFree(), before + 512);
    // One chunk spanning a, b and c, now reusable as a whole.
    EXPECT_POOL_OK(pool);
    // 256 + 512 + 1024 = 1792 bytes fit the merged chunk exactly. The rest of the area is free and
    // larger, so the address tells which of the two was taken.
    EXPECT_EQ(pool.Alloc(req(256 + 512 + 1024)), a);
    pool.Free(guard);
    EXPECT_POOL_OK(pool);
}

TEST_F(AllocPoolTest, BinsServeSmallestThenOldest) {
    AllocPool pool(logAlloc, logFree, 1 << 20, 0);
    // Separate free chunks of chosen sizes, kept apart by in-use guards.
    auto carve = [&](size_t chunk) {
        void* p = pool.Alloc(req(chunk));
        pool.Alloc(req(128));
        return p;
    };
    // 1088 and 1024 both belong to bin 64, so the order inside one bin decides the answers below.
    void* big = carve(1088);
    void* small1 = carve(1024);
    void* small2 = carve(1024);
    void* s1 = carve(256);
    void* s2 = carve(256);
    // Freed first, big is the oldest chunk of its bin, yet both 1024-byte chunks must be served
    // before it: size counts before age.
    pool.Free(big);
    pool.Free(small2);
    pool.Free(small1);  // the newest of the two 1024-byte chunks
    pool.Free(s1);
    pool.Free(s2);
    EXPECT_POOL_OK(pool);

    // small2 has the higher address but was freed before small1, so age and not address settles
    // the tie.
    EXPECT_EQ(pool.Alloc(req(1024)), small2);
    EXPECT_EQ(pool.Alloc(req(1024)), small1);
    EXPECT_EQ(pool.Alloc(req(1024)), big);  // 64 bytes over: used whole
    EXPECT_EQ(pool.Alloc(req(256)), s1);
    EXPECT_EQ(pool.Alloc(req(256)), s2);
    EXPECT_POOL_OK(pool);
}

TEST_F(AllocPoolTest, LargestFreeChunkLooksInsideTheTopBin) {
    // An area used up exactly, leaving two free chunks of one large bin.
    AllocPool pool(logAlloc, logFree, 1088 + 128 + 1024 + 128, 0);
    void* a = pool.Alloc(req(1088));
    pool.Alloc(0);
    void* b = pool.Alloc(req(1024));
    pool.Alloc(0);
    ASSERT_EQ(pool.TotalFree(), 0u);
    pool.Free(b);
    pool.Free(a);
    // Both chunks sit in the same bin, so finding the highest bin in use is not enough; the sizes
    // within it must be compared.
    EXPECT_EQ(pool.LargestFreeChunk(), 1088u);
    EXPECT_EQ(pool.TotalFree(), 1088u + 1024u);
}

TEST_F(AllocPoolTest, FixedPoolRunsOutWhileFreeSpaceRemains) {
    AllocPool pool(logAlloc, logFree, 8192, 0);
    std::vector<void*> blocks;
    while (void* p = pool.Alloc(req(960))) blocks.push_back(p);
    // 8 * 960 = 7680 of the 8192 bytes; the 512 left cannot hold a ninth block.
    ASSERT_EQ(blocks.size(), 8u);
    EXPECT_EQ(pool.TotalFree(), 8192u - 8 * 960);
    EXPECT_EQ(gLog.requested.size(), 1u) << "a fixed pool never asks for another area";

    // Fragmented: the free total would hold the request, no single chunk does.
    pool.Free(blocks[0]);
    // blocks[1] stays in use, so the two freed chunks cannot merge. 512 + 2 * 960 = 2432 bytes are
    // free, but the largest piece is 960.
    pool.Free(blocks[2]);
    EXPECT_GE(pool.TotalFree(), 1024u);
    EXPECT_EQ(pool.Alloc(req(1024)), nullptr);
    EXPECT_POOL_OK(pool);

    // Smallest requests use up the pieces to the last byte: 960 gives six chunks of 128 and one of
    // 192, whose spare 64 bytes are too few to split off.
    while (pool.Alloc(0)) {
    }
    EXPECT_EQ(pool.TotalFree(), 0u);
    EXPECT_EQ(pool.LargestFreeChunk(), 0u);
    EXPECT_POOL_OK(pool);
    EXPECT_EQ(gLog.released, 0) << "a fixed pool keeps its area until destroyed";
}

TEST_F(AllocPoolTest, PoolWithoutAreasAnswersNull) {
    // With no first area and no growth there is nothing to carve, so even a request of 0 bytes
    // gets null.
    AllocPool pool(logAlloc, logFree, 0, 0);
    for (size_t n : {size_t(0), size_t(1), size_t(4096), size_t(1) << 20}) EXPECT_EQ(pool.Alloc(n), nullptr) << n;
    EXPECT_TRUE(gLog.requested.empty());
    EXPECT_EQ(pool.TotalFree(), 0u);
    EXPECT_EQ(pool.LargestFreeChunk(), 0u);
    // Freeing null is accepted. If it reached the release hook, TearDown would report a stray
    // release.
    pool.Free(nullptr);
}

TEST_F(AllocPoolTest, GrowablePoolAddsAreasAndHandsThemBack) {
    const size_t more = 64 * 1024;
    struct Case {
        const char* what;
        size_t request;
        size_t areaAsked;  // usable size of the new area
        size_t freeAfter;  // free bytes in the new area after the request
    };
    // A chunk 64 bytes short of the area takes it whole, so nothing stays free. One byte over the
    // growth size rounds up to an area of 65536 + 64. The small request leaves 65536 - 4224 =
    // 61312 bytes.
    const Case cases[] = {
        {"exactly the growth size", req(more), more, 0},
        {"64 bytes under the growth size", req(more - 64), more, 0},
        {"above the growth size", req(more) + 1, more + 64, 0},
        {"small request", req(4096 + 128), more, more - 4096 - 128},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Area counts start from zero for each case. The previous case's pool is already
        // destroyed, so this takes no memory from under it.
        gLog.reset();
        AllocPool pool(logAlloc, logFree, 4096, more);
        void* fill = pool.Alloc(req(4096));  // the first area is now full
        ASSERT_NE(fill, nullptr);
        ASSERT_EQ(pool.TotalFree(), 0u);
        void* p = pool.Alloc(c.request);
        ASSERT_NE(p, nullptr);
        ASSERT_EQ(gLog.requested.size(), 2u);
        EXPECT_EQ(gLog.requested.back(), c.areaAsked + kAreaOverhead);
        EXPECT_EQ(pool.TotalFree(), c.freeAfter);
        EXPECT_POOL_OK(pool);

        // Freeing the area's last block hands the area back at once.
        pool.Free(p);
        EXPECT_EQ(gLog.released, 1);
        EXPECT_EQ(gLog.live.size(), 1u);
        EXPECT_POOL_OK(pool);
        // The first area goes the same way in a growable pool.
        pool.Free(fill);
        EXPECT_EQ(gLog.released, 2);
        EXPECT_TRUE(gLog.live.empty());
        EXPECT_EQ(pool.TotalFree(), 0u);
        EXPECT_POOL_OK(pool);
        // An empty pool grows again on the next request.
        EXPECT_NE(pool.Alloc(0), nullptr);
        EXPECT_EQ(gLog.requested.back(), more + kAreaOverhead);
    }
}

TEST_F(AllocPoolTest, AreaHookFailureThrowsAndLeavesPoolUsable) {
    gLog.failNext = true;
    try {
        // The constructor fetches the first area itself, so the failing hook shows up here.
        AllocPool failed(logAlloc, logFree, 4096, 0);
        FAIL() << "constructor should throw";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Could not allocate new area");
    }

    AllocPool pool(logAlloc, logFree, 4096, 8192);
    // Fills the first area, so the next Alloc has to call the hook.
    void* a = pool.Alloc(req(4096));
    gLog.failNext = true;
    try {
        pool.Alloc(100);
        FAIL() << "Alloc should throw";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Could not allocate new area");
    }
    EXPECT_POOL_OK(pool);
    EXPECT_NE(pool.Alloc(100), nullptr);
    pool.Free(a);
    EXPECT_POOL_OK(pool);
}

TEST_F(AllocPoolTest, HugeRequestsFailInsteadOfWrapping) {
    AllocPool fixed(logAlloc, logFree, 4096, 0);
    AllocPool growable(logAlloc, logFree, 4096, 8192);
    // SIZE_MAX would wrap when the header is added, and SIZE_MAX - H when the sum is rounded up to
    // 64; either could pass for a tiny chunk. kMaxChunkSize is too big once the header is added.
    for (size_t n : {SIZE_MAX, SIZE_MAX - H, size_t(UINT32_MAX), kMaxChunkSize}) {
        EXPECT_EQ(fixed.Alloc(n), nullptr) << n;
        EXPECT_EQ(growable.Alloc(n), nullptr) << n;
    }
    void* p = fixed.Alloc(10);
    // Realloc reports failure by throwing, where Alloc returned null for the same size.
    EXPECT_THROW(fixed.Realloc(p, SIZE_MAX), std::runtime_error);
    // These are the two constructors' areas: the growable pool refused without asking the hook.
    EXPECT_EQ(gLog.requested.size(), 2u);
    EXPECT_POOL_OK(fixed);
    EXPECT_POOL_OK(growable);
}

// Fills a block with a pattern that Realloc must carry along.
void fill(void* p, size_t n, unsigned char seed) {
    // 7 shares no factor with 256, so the pattern repeats after 256 bytes and not sooner; data
    // moved by a smaller wrong offset will not match. Seed 3 gives 3, 10, 17.
    for (size_t i = 0; i < n; ++i) static_cast<unsigned char*>(p)[i] = static_cast<unsigned char>(seed + i * 7);
}
bool holds(const void* p, size_t n, unsigned char seed) {
    for (size_t i = 0; i < n; ++i)
        if (static_cast<const unsigned char*>(p)[i] != static_cast<unsigned char>(seed + i * 7)) return false;
    return true;
}

TEST_F(AllocPoolTest, ReallocKeepsMovesOrTrimsTheBlock) {
    // Where the block must end up: in place, at the start of the free chunk below, or in neither
    // of these spots.
    enum Where { Same, Lower, Elsewhere };
    struct Case {
        const char* what;
        bool freeBelow, freeAbove;
        size_t from, to;  // chunk sizes
        Where where;
        // Change of the free total, negative when the block grows. A move takes the new chunk and
        // returns the old one, hence -4096 + 512. Shrinking 512 to 448 frees nothing, as 64 bytes
        // make no chunk.
        long long freeDelta;
    };
    // Layout: guard | below (512) | block | above (512) | guard | rest of the area
    const Case cases[] = {
        {"shrink within 127 bytes", false, false, 512, 448, Same, 0},
        {"shrink", false, false, 1024, 256, Same, 768},
        {"grow into the chunk above", false, true, 512, 1024, Same, -512},
        {"grow into part of the chunk above", false, true, 512, 768, Same, -256},
        {"grow into the chunk below", true, false, 512, 1024, Lower, -512},
        {"grow into part of the chunk below", true, false, 512, 768, Lower, -256},
        {"grow into both neighbours", true, true, 512, 1536, Lower, -1024},
        {"neighbours too small", true, true, 512, 4096, Elsewhere, -4096 + 512},
        {"no free neighbour", false, false, 512, 1024, Elsewhere, -1024 + 512},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        AllocPool pool(logAlloc, logFree, 1 << 16, 0);
        pool.Alloc(0);
        void* below = pool.Alloc(req(512));
        void* block = pool.Alloc(req(c.from));
        void* above = pool.Alloc(req(512));
        // Without this guard a freed above would merge with the rest of the area and offer far
        // more than 512 bytes.
        pool.Alloc(0);
        if (c.freeBelow) pool.Free(below);
        if (c.freeAbove) pool.Free(above);
        fill(block, req(c.from), 3);
        long long freeBefore = static_cast<long long>(pool.TotalFree());

        void* r = pool.Realloc(block, req(c.to));
        ASSERT_NE(r, nullptr);
        switch (c.where) {
            case Same: EXPECT_EQ(r, block); break;
            case Lower: EXPECT_EQ(r, below); break;
            case Elsewhere: EXPECT_NE(r, block); EXPECT_NE(r, below); break;
        }
        EXPECT_TRUE(holds(r, req(std::min(c.from, c.to)), 3));
        EXPECT_EQ(static_cast<long long>(pool.TotalFree()) - freeBefore, c.freeDelta);
        EXPECT_POOL_OK(pool);
        pool.Free(r);
        EXPECT_POOL_OK(pool);
    }
}

TEST_F(AllocPoolTest, ReallocFailureKeepsTheOldBlock) {
    AllocPool pool(logAlloc, logFree, 4096, 0);
    void* p = pool.Alloc(req(1024));
    pool.Alloc(0);
    fill(p, req(1024), 9);
    try {
        // 8192 exceeds the whole area and the pool cannot grow. The caller still owns the old
        // block after the throw, so its contents must survive.
        pool.Realloc(p, req(8192));
        FAIL() << "Realloc should throw";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "realloc failed, increase server's memory allocation (e.g. via -m)");
    }
    EXPECT_TRUE(holds(p, req(1024), 9));
    EXPECT_POOL_OK(pool);
    EXPECT_NE(pool.Realloc(nullptr, 100), nullptr);
}

TEST_F(AllocPoolTest, FreeAllInternalKeepsEveryArea) {
    AllocPool pool(logAlloc, logFree, 4096, 8192);
    for (int i = 0; i < 10; ++i) pool.Alloc(req(1024));
    // Four blocks fill the 4096-byte area and the other six go into one of 8192, so two areas are
    // live.
    ASSERT_GT(gLog.live.size(), 1u);
    size_t areas = gLog.live.size(), usable = gLog.usableBytes();
    // Takes back all blocks at once, so their pointers are dead from here on. Unlike freeing an
    // area's last block, it keeps the emptied areas.
    pool.FreeAllInternal();
    EXPECT_EQ(gLog.released, 0);
    EXPECT_EQ(gLog.live.size(), areas);
    EXPECT_EQ(pool.TotalFree(), usable);
    EXPECT_EQ(pool.LargestFreeChunk(), size_t(8192));
    EXPECT_POOL_OK(pool);
    // Still a working pool afterwards; a wholly freed area goes back as usual.
    void* p = pool.Alloc(req(8192));
    ASSERT_NE(p, nullptr);
    pool.Free(p);
    EXPECT_EQ(gLog.released, 1);
    EXPECT_POOL_OK(pool);
}

TEST_F(AllocPoolTest, DestructorHandsBackEveryArea) {
    {
        AllocPool pool(logAlloc, logFree, 4096, 4096);
        // A 4096-byte chunk fills an area, so five blocks mean five areas. None is freed here,
        // which leaves the destructor to return areas with blocks still in use.
        for (int i = 0; i < 5; ++i) pool.Alloc(req(4096));
        EXPECT_EQ(gLog.live.size(), 5u);
    }
    EXPECT_TRUE(gLog.live.empty());
    EXPECT_EQ(gLog.released, 5);
}

// Random Alloc, Realloc and Free with contents and free-space bounds checked
// after every step. A chunk used whole may exceed its need by one 64-byte step.
void randomRun(size_t initSize, size_t moreSize, unsigned seed) {
    AllocPool pool(logAlloc, logFree, initSize, moreSize);
    std::mt19937 rng(seed);
    struct Live {
        void* p;
        size_t n;
        unsigned char seed;
    };
    std::vector<Live> live;
    auto need = [](size_t n) { return AllocPool::RequestToSize(n); };
    // Favours sizes below 1024, but case 6 can exceed the growth size of 262144 used below, which
    // calls for an area larger than usual.
    auto pickSize = [&]() -> size_t {
        switch (rng() % 8) {
            case 0: return rng() % 113;
            case 1: case 2: case 3: return rng() % 1024;
            case 4: case 5: return 1024 + rng() % 16384;
            case 6: return rng() % 300000;
            default: return 16 * (rng() % 64);
        }
    };

    for (int step = 0; step < 6000; ++step) {
        // Of ten draws five allocate, two reallocate and three free. With no live block the step
        // allocates, since the other branches take a remainder by live.size().
        unsigned op = rng() % 10;
        if (op < 5 || live.empty()) {
            size_t n = pickSize();
            void* p = pool.Alloc(n);
            if (!p) {
                ASSERT_EQ(moreSize, 0u) << "a growable pool only fails when an area cannot be had";
                // Running out is accepted if no single free chunk is big enough, whatever the free
                // total says.
                ASSERT_LT(pool.LargestFreeChunk(), need(n));
                continue;
            }
            ASSERT_EQ(reinterpret_cast<uintptr_t>(p) % 16, 0u);
            unsigned char s = static_cast<unsigned char>(rng());
            fill(p, n, s);
            live.push_back({p, n, s});
        } else if (op < 7) {
            Live& l = live[rng() % live.size()];
            size_t n = pickSize();
            void* p;
            try {
                p = pool.Realloc(l.p, n);
            } catch (const std::runtime_error&) {
                ASSERT_EQ(moreSize, 0u);
                ASSERT_TRUE(holds(l.p, l.n, l.seed));
                continue;
            }
            ASSERT_TRUE(holds(p, std::min(n, l.n), l.seed)) << "step " << step;
            l.p = p;
            l.n = n;
            fill(p, n, l.seed);
        } else {
            size_t i = rng() % live.size();
            ASSERT_TRUE(holds(live[i].p, live[i].n, live[i].seed)) << "step " << step;
            pool.Free(live[i].p);
            live[i] = live.back();
            live.pop_back();
        }

        size_t needed = 0;
        for (const Live& l : live) needed += need(l.n);
        // Read anew at this step, because a growable pool may have gained or lost areas.
        size_t total = gLog.usableBytes();
        size_t freeNow = pool.TotalFree();
        ASSERT_LE(freeNow + needed, total) << "step " << step;
        // A chunk is as big as needed or 64 bytes bigger, so three live blocks may hide up to 192
        // bytes from the sum.
        ASSERT_GE(freeNow + needed + 64 * live.size(), total) << "step " << step;
        ASSERT_LE(pool.LargestFreeChunk(), freeNow);
        std::string bad = pool.CheckPool();
        ASSERT_EQ(bad, "") << "step " << step;
    }

    for (const Live& l : live) {
        ASSERT_TRUE(holds(l.p, l.n, l.seed));
        pool.Free(l.p);
    }
    EXPECT_POOL_OK(pool);
    if (moreSize) {
        EXPECT_TRUE(gLog.live.empty()) << "every area goes back once empty";
    } else {
        // The single area stays and must have merged back into one chunk.
        EXPECT_EQ(pool.TotalFree(), initSize);
        EXPECT_EQ(pool.LargestFreeChunk(), initSize);
    }
}

// Fixed seeds repeat the same operations, so a reported step can be reached again.
TEST_F(AllocPoolTest, RandomRunFixedPool) { randomRun(4 << 20, 0, 1); }
TEST_F(AllocPoolTest, RandomRunGrowablePool) { randomRun(1 << 20, 256 * 1024, 2); }

}  // namespace

#undef EXPECT_POOL_OK

}  // namespace alloc_pool_test
