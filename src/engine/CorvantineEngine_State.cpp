#include "engine/EngineState.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "engine/CorvantineEngine.h"

const char* engineStateToString(EngineState state) {
    switch (state) {
        case EngineState::Booting: return "booting";
        case EngineState::Running: return "running";
        case EngineState::Restarting: return "restarting";
        case EngineState::Stopped: return "stopped";
        case EngineState::Error: return "error";
    }
    return "unknown";
}

bool cvLifecycleQuiet() {
    // A function-local static is initialised once, thread-safely.
    static const bool quiet = [] {
        const char* v = std::getenv("CORVANTINE_QUIET");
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

// --- The engine's state changes ---

void CorvantineEngine::setEngineState(EngineState state, const char* reason) {
    const EngineState previous = mEngineState.exchange(state);
    if (previous == state) return;
    const char* why = reason ? reason : "";
    cvLifecycleLog("[corvantine] state: %s -> %s (%s)\n", engineStateToString(previous),
                   engineStateToString(state), why[0] ? why : "-");
    mEgress.sendStateChange(engineStateToString(state), why);
    if (state == EngineState::Running && mWorldRebuilt) {
        mWorldRebuilt = false;
        const uint32_t generation = mSetupGeneration.fetch_add(1) + 1;
        // Without a device manager the configured figures are the set-up.
        mEgress.sendSetup(mCurrentConfig.sampleRate, mCurrentConfig.bufferSize, generation);
    }
}

void CorvantineEngine::snapshotStateTo(uint32_t token) {
    mEgress.sendStateChangeTo(token, engineStateToString(mEngineState.load()), "snapshot");
}
