#pragma once

// A running server's figures as its shared segment holds them: the segment
// header names the blob, the blob's header where the figures start.

#include "ShmPeer.h"
#include "layout/CorvSegment.h"

namespace e2e {

inline const PerformanceMetrics& segmentMetrics(const ShmPeer& peer) {
    const auto* h = reinterpret_cast<const shm_segment_header*>(peer.segment());
    return *CorvLayout_Region<PerformanceMetrics>(peer.segment() + h->blob_offset, h->metrics_offset);
}

}  // namespace e2e
