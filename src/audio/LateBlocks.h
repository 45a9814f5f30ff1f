// Counts the blocks that end after their deadline, whichever driver renders
// them, where a client reads them (the shared segment's `late_blocks`, and
// the status reply), and says on the log when a stretch of late blocks
// begins and when it has ended. A stretch ends after a second of blocks on
// time, so a render that keeps missing now and then writes one pair of
// lines, not one a block. Belongs to one render thread.
#pragma once

#include <cstdint>

class LateBlocks {
public:
    enum class Change { None, Began, Ended };

    // How many blocks on time end a stretch: a second's worth.
    void setBlocksPerSecond(uint32_t blocks) { mOnTimeToEnd = blocks > 0 ? blocks : 1; }

    // One block's outcome: counted, and the line its stretch asks for, if
    // any, written.
    void note(bool late);

    // The counting alone, for a caller that writes no line.
    Change step(bool late);
    uint64_t stretchLate() const { return mStretchLate; }

private:
    uint32_t mOnTimeToEnd = 1;
    uint32_t mOnTime = 0;
    bool mInStretch = false;
    uint64_t mStretchLate = 0;
};
