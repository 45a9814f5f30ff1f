// Counts the blocks that end after their deadline, whichever driver renders
// them, where a client reads them (the shared segment's `late_blocks`, and
// the status reply), and says on the log when a stretch of late blocks
// begins and when it has ended. A stretch ends after a second of blocks on
// time, so a render that keeps missing now and then writes one pair of
// lines, not one a block. Belongs to one render thread.
//
// Each late block is also counted by its one cause, beside the worst
// lateness of the last second (the segment's `late_block_stats` and its
// metrics' `late_catchup_blocks`): its render took longer than the period,
// which fewer voices or a larger block cure; or its render fitted, and it
// came right after a late block and was catching up, so that it owes its
// lateness to the block before; or its render fitted after a block on time,
// so that the render thread woke late, which the machine, not the load,
// decides.
#pragma once

#include <cstdint>

class LateBlocks {
public:
    enum class Change { None, Began, Ended };
    enum class Cause { RanPast, CatchUp, WokeLate };

    // Why a late block was late: its own render first, then the block
    // before it.
    static Cause causeOf(bool renderRanPast, bool previousLate) {
        return renderRanPast ? Cause::RanPast : previousLate ? Cause::CatchUp : Cause::WokeLate;
    }

    // How many blocks on time end a stretch: a second's worth; the worst
    // lateness is kept over as many.
    void setBlocksPerSecond(uint32_t blocks);

    // One block's outcome: how far past its deadline it ended (late when
    // above 0) and whether its render itself took longer than the period.
    // Counted, and the line its stretch asks for, if any, written.
    void note(int64_t lateNs, bool renderRanPast);

    // The counting alone, for a caller that writes no line.
    Change step(bool late);
    uint64_t stretchLate() const { return mStretchLate; }

    // The worst lateness of the last second's blocks, in microseconds
    // rounded up (0 when none was late), after taking one block's.
    uint32_t stepWorst(int64_t lateNs);

private:
    static constexpr uint32_t kSlices = 10; // the second in tenths
    uint32_t mOnTimeToEnd = 1;
    uint32_t mOnTime = 0;
    bool mInStretch = false;
    uint64_t mStretchLate = 0;
    uint32_t mSliceBlocks = 1;
    uint32_t mInSlice = 0;
    uint32_t mSlice = 0;
    uint32_t mSliceWorstUs[kSlices] = {};
    uint32_t mPublishedWorstUs = 0;
    bool mPreviousLate = false;
};
