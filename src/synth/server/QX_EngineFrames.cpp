/*
 * Holds the process's single frame counter, which starts at zero.
 */
#include "synth/server/QX_EngineFrames.h"

std::atomic<uint64_t> g_engine_frames{0};
