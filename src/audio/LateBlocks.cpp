/*
 * Turns the lateness of each finished block into shared counters, a recent worst value and log
 * lines. note() is the entry: it counts a late block and its cause, has stepWorst() keep the worst
 * over a ring of time slices, and has step() group late blocks into stretches, so that only a
 * stretch's start and end are logged.
 */
#include "audio/LateBlocks.h"

#include "block/BlockProcedure.h"
#include "layout/CorvLayout.h"

void LateBlocks::setBlocksPerSecond(uint32_t blocks) {
    // Both limits are at least 1, so even very long blocks, fewer a second than there are slices,
    // still end stretches and turn the ring.
    mOnTimeToEnd = blocks > 0 ? blocks : 1;
    mSliceBlocks = mOnTimeToEnd / kSlices > 0 ? mOnTimeToEnd / kSlices : 1;
}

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
    // On-time blocks count only inside a stretch and must be consecutive, as one late block sets
    // the count back to 0.
    if (!mInStretch || ++mOnTime < mOnTimeToEnd) return Change::None;
    mInStretch = false;
    mOnTime = 0;
    return Change::Ended;
}

uint32_t LateBlocks::stepWorst(int64_t lateNs) {
    uint32_t us = 0;
    if (lateNs > 0) {
        // Rounded up, so any lateness shows: 1 ns gives 1 microsecond and 1001 ns give 2.
        const int64_t rounded = (lateNs + 999) / 1000;
        us = rounded < int64_t(UINT32_MAX) ? uint32_t(rounded) : UINT32_MAX;
    }
    if (us > mSliceWorstUs[mSlice]) mSliceWorstUs[mSlice] = us;
    uint32_t worst = 0;
    for (uint32_t w : mSliceWorstUs) worst = w > worst ? w : worst;
    // The slice after a full one starts afresh: it holds the oldest tenth.
    if (++mInSlice >= mSliceBlocks) {
        mInSlice = 0;
        mSlice = (mSlice + 1) % kSlices;
        mSliceWorstUs[mSlice] = 0;
    }
    return worst;
}

void LateBlocks::note(int64_t lateNs, bool renderRanPast) {
    const bool late = lateNs > 0;
    if (late) {
        if (PerformanceMetrics* m = CorvLayout_Metrics()) m->late_blocks.fetch_add(1, std::memory_order_relaxed);
    }
    const uint32_t worst = stepWorst(lateNs);
    // An on-time block whose second's worst stays writes nothing.
    if (late || worst != mPublishedWorstUs) {
        if (late_block_stats* s = CorvLayout_LateBlocks()) {
            if (late) {
                switch (causeOf(renderRanPast, mPreviousLate)) {
                    case Cause::RanPast:
                        s->late_render_blocks.fetch_add(1, std::memory_order_relaxed);
                        break;
                    case Cause::WokeLate:
                        s->late_start_blocks.fetch_add(1, std::memory_order_relaxed);
                        break;
                    case Cause::CatchUp:
                        if (PerformanceMetrics* m = CorvLayout_Metrics())
                            m->late_catchup_blocks.fetch_add(1, std::memory_order_relaxed);
                        break;
                }
            }
            if (worst != mPublishedWorstUs) s->late_worst_us.store(worst, std::memory_order_relaxed);
            // Remembered only when the statistics area exists, so an unpublished value is tried
            // again at the next block.
            mPublishedWorstUs = worst;
        }
    }
    // Updated only after the cause was chosen, which depends on the block before this one.
    mPreviousLate = late;
    switch (step(late)) {
        case Change::Began:
            BlockProcedure::log("[late] blocks are ending after their deadline");
            break;
        case Change::Ended:
            // The count is still that of the ended stretch, because step() resets it only when the
            // next one begins.
            BlockProcedure::log("[late] blocks end on time again: %llu ended late in that stretch",
                                static_cast<unsigned long long>(mStretchLate));
            break;
        case Change::None:
            break;
    }
}
