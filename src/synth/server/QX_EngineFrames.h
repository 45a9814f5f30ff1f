// The count of rendered engine frames, as the host's clock facade last
// published it (once a block). The scope units stamp their writes with it
// and the host's device recovery reads its pace; it lives in the core so that both
// reach it.
#pragma once

#include <atomic>
#include <cstdint>

extern std::atomic<uint64_t> g_engine_frames;
