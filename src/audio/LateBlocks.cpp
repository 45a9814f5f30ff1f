#include "audio/LateBlocks.h"

#include "block/BlockProcedure.h"
#include "layout/CorvLayout.h"

LateBlocks::Change LateBlocks::step(bool late) {
    if (late) {
        mOnTime = 0;
        if (mInStretch) {
            ++mStretchLate;
            return Change::None;
        }
        mInStretch = true;
        mStretchLate = 1;
        return Change::Began;
    }
    if (!mInStretch || ++mOnTime < mOnTimeToEnd) return Change::None;
    mInStretch = false;
    mOnTime = 0;
    return Change::Ended;
}

void LateBlocks::note(bool late) {
    if (late)
        if (PerformanceMetrics* m = CorvLayout_Metrics()) m->late_blocks.fetch_add(1, std::memory_order_relaxed);
    switch (step(late)) {
        case Change::Began:
            BlockProcedure::log("[late] blocks are ending after their deadline");
            break;
        case Change::Ended:
            BlockProcedure::log("[late] blocks end on time again: %llu ended late in that stretch",
                                static_cast<unsigned long long>(mStretchLate));
            break;
        case Change::None:
            break;
    }
}
