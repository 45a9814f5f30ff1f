// The engine's coarse state that clients follow, and the lifecycle log.
#pragma once

#include <cstdint>

enum class EngineState : int32_t {
    Booting = 0,
    Running = 1,
    Restarting = 2,
    Stopped = 3,
    Error = 4,
};

const char* engineStateToString(EngineState state);

// True when CORVANTINE_QUIET is set to a text that is neither empty nor
// begins with '0'. Read once per process.
bool cvLifecycleQuiet();

// One lifecycle line to standard error, unless quiet.
void cvLifecycleLog(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
