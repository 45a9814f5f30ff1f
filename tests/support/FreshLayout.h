// Binds the process-memory layout to a zeroed in-process block with empty
// rings and drains and a log that has seen no line, as an engine finds it
// at start.
#pragma once

#include <cstring>

#include "layout/CorvLayout.h"
#include "log/EngineLog.h"
#include "lanes/CoreRings.h"

inline void bindFreshLayout() {
    std::memset(ring_buffer_storage, 0, TOTAL_BUFFER_SIZE);
    CorvLayout_Bind(ring_buffer_storage);
    cv_lanes_reset_rings();
    cv_lanes_reset_drains();
    cv_log_reset_brake();
    CorvLayout_SetInitialized(true);
}
