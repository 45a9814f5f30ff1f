#pragma once

// Read-only view of a running server's metrics block, found by the server's
// port, for the benchmarks that count what the server took or dropped.

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <string>

#include "layout/CorvSegment.h"

class SegmentMetrics {
public:
    explicit SegmentMetrics(int port) {
        const std::string name = "/Corvantine_" + std::to_string(port);
        const int fd = shm_open(name.c_str(), O_RDONLY, 0);
        if (fd < 0) return;
        void* p = mmap(nullptr, SEGMENT_SIZE, PROT_READ, MAP_SHARED, fd, 0);
        close(fd);
        if (p != MAP_FAILED) mBase = static_cast<const uint8_t*>(p);
    }
    ~SegmentMetrics() {
        if (mBase) munmap(const_cast<uint8_t*>(mBase), SEGMENT_SIZE);
    }
    SegmentMetrics(const SegmentMetrics&) = delete;
    SegmentMetrics& operator=(const SegmentMetrics&) = delete;

    bool ok() const { return mBase != nullptr; }
    // Messages the server dropped, and those the audio thread took from the
    // inbound ring.
    uint32_t dropped() const { return metrics()->messages_dropped.load(std::memory_order_acquire); }
    uint32_t processed() const { return metrics()->messages_processed.load(std::memory_order_acquire); }
    // Blocks that ended after their deadline, and those of them by cause:
    // whose render itself took longer than the period, whose render thread
    // woke late, and that were catching up after a late block (a server
    // from before that cause was counted apart reads 0 there, its blocks
    // counted as woken late).
    uint32_t lateBlocks() const { return metrics()->late_blocks.load(std::memory_order_acquire); }
    uint32_t ranPastBlocks() const { return late()->late_render_blocks.load(std::memory_order_acquire); }
    uint32_t wokeLateBlocks() const { return late()->late_start_blocks.load(std::memory_order_acquire); }
    uint32_t catchUpBlocks() const { return metrics()->late_catchup_blocks.load(std::memory_order_acquire); }

private:
    const PerformanceMetrics* metrics() const {
        return reinterpret_cast<const PerformanceMetrics*>(mBase + SHM_BLOB_OFFSET + METRICS_START);
    }
    const late_block_stats* late() const {
        return reinterpret_cast<const late_block_stats*>(mBase + SHM_BLOB_OFFSET + LATE_BLOCKS_START);
    }

    const uint8_t* mBase = nullptr;
};
