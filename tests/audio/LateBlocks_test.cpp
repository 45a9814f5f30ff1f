// The stretches of late blocks: one begins with the first late block and
// ends only after a second's worth of blocks on time, so a render that
// misses now and then makes one stretch, not one a miss.

#include <gtest/gtest.h>

#include <string>

#include "audio/LateBlocks.h"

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

}  // namespace

}  // namespace late_blocks_test
