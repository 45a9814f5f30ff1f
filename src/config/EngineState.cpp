/*
 * Turns engine states into text and writes lifecycle lines to standard error unless the
 * environment asks for quiet.
 */
#include "config/EngineState.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

const char* engineStateToString(EngineState state) {
    switch (state) {
        case EngineState::Booting: return "booting";
        case EngineState::Running: return "running";
        case EngineState::Restarting: return "restarting";
        case EngineState::Stopped: return "stopped";
        case EngineState::Error: return "error";
    }
    // Reached by a value outside the enumerators, such as one cast from an integer.
    return "unknown";
}

bool cvLifecycleQuiet() {
    // A function-local static is initialised once, thread-safely.
    static const bool quiet = [] {
        const char* v = std::getenv("CORVANTINE_QUIET");
        // Only the first character counts: "1" and "false" both silence the log, "0" does not.
        return v != nullptr && v[0] != '\0' && v[0] != '0';
    }();
    return quiet;
}

void cvLifecycleLog(const char* fmt, ...) {
    if (cvLifecycleQuiet()) return;
    va_list args;
    va_start(args, fmt);
    std::vfprintf(stderr, fmt, args);
    va_end(args);
    std::fflush(stderr);
}
