// The stretches of late blocks: one begins with the first late block and
// ends only after a second's worth of blocks on time, so a render that
// misses now and then makes one stretch, not one a miss.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "audio/LateBlocks.h"
#include "layout/CorvLayout.h"

#include "FreshLayout.h"

namespace late_blocks_test {

namespace {

using Change = LateBlocks::Change;

TEST(LateBlocks, AStretchBeginsAtTheFirstLateBlockAndEndsAfterASecondOnTime) {
    struct Case {
        const char* blocks;  // 'L' late, '.' on time
        const char* changes;  // 'B' began, 'E' ended, '-' none
        uint64_t stretchLate;
    };
    // Three blocks a second.
    const Case cases[] = {
        {"...", "---", 0},
        {"L..", "B--", 1},
        {"L...", "B--E", 1},
        {"L.L.L...", "B------E", 3},
        {"LL...L", "B---EB", 1},
    };
    for (const Case& c : cases) {
        LateBlocks late;
        late.setBlocksPerSecond(3);
        std::string got;
        for (const char* b = c.blocks; *b != 0; ++b) {
            const Change ch = late.step(*b == 'L');
            got += ch == Change::Began ? 'B' : ch == Change::Ended ? 'E' : '-';
        }
        EXPECT_EQ(got, c.changes) << c.blocks;
        EXPECT_EQ(late.stretchLate(), c.stretchLate) << c.blocks;
    }
}

// The worst lateness is kept over the last second's blocks, in tenths of a
// second: a late block stays the worst until a second's worth of blocks
// have passed it, rounded up to a whole microsecond, and an on-time block
// counts as 0.
TEST(LateBlocks, TheWorstLatenessIsTheLastSecondsWorst) {
    struct Case {
        uint32_t blocksPerSecond;
        std::vector<int64_t> lateNs;
        std::vector<uint32_t> worstUs;  // after each block
    };
    const Case cases[] = {
        {10, {0, -500, 0}, {0, 0, 0}},
        {10, {1, 2000, 999, 0}, {1, 2, 2, 2}},
        // A tenth a block: gone after ten blocks.
        {10, {5000, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, {5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 0}},
        // Two blocks a tenth: gone after the tenth it fell in and nine more.
        {20, {0, 7000, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
         {0, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 0, 0}},
        // A smaller one keeps its own place after the larger has gone.
        {10, {9000, 0, 0, 3000, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, {9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 3, 3, 3, 0}},
        // Fewer blocks a second than tenths: a block a slice.
        {4, {2000, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, {2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 0}},
    };
    for (const Case& c : cases) {
        LateBlocks late;
        late.setBlocksPerSecond(c.blocksPerSecond);
        std::vector<uint32_t> got;
        for (int64_t ns : c.lateNs) got.push_back(late.stepWorst(ns));
        EXPECT_EQ(got, c.worstUs) << c.blocksPerSecond << " blocks a second";
    }
}

// Every late block is counted where a client reads it, by its one cause:
// its own render past the period first, then a late block right before it
// (it was catching up), else a late wake-up of the render thread; the three
// add up to the late blocks. A block on time ends a run of catch-up blocks.
TEST(LateBlocks, ALateBlockIsCountedByItsOneCauseInTheSegment) {
    struct Case {
        const char* blocks;  // 'P' ran past, 'L' late though its render fitted, '.' on time
        uint32_t ranPast, catchUp, wokeLate;
    };
    const Case cases[] = {
        {"...", 0, 0, 0},  {"L", 0, 0, 1},     {"P", 1, 0, 0},      {"PLL.", 1, 2, 0},
        {"LLL", 0, 2, 1},  {"L.L", 0, 0, 2},   {"PPL", 2, 1, 0},    {"LPL.P", 2, 1, 1},
    };
    for (const Case& c : cases) {
        bindFreshLayout();
        LateBlocks late;
        late.setBlocksPerSecond(750);
        for (const char* b = c.blocks; *b != 0; ++b) late.note(*b == '.' ? -1000 : 1000, *b == 'P');
        const PerformanceMetrics* m = CorvLayout_Metrics();
        const late_block_stats* s = CorvLayout_LateBlocks();
        ASSERT_TRUE(m && s);
        EXPECT_EQ(s->late_render_blocks.load(), c.ranPast) << c.blocks;
        EXPECT_EQ(m->late_catchup_blocks.load(), c.catchUp) << c.blocks;
        EXPECT_EQ(s->late_start_blocks.load(), c.wokeLate) << c.blocks;
        EXPECT_EQ(m->late_blocks.load(), c.ranPast + c.catchUp + c.wokeLate) << c.blocks;
    }
}

}  // namespace

}  // namespace late_blocks_test
