/*
 * Swaps in the engine's lifecycle state, tells clients only of real changes, and announces the
 * audio set-up when a rebuilt world reaches Running.
 */
#include "engine/CorvantineEngine.h"

#include "config/EngineState.h"

void CorvantineEngine::setEngineState(EngineState state, const char* reason) {
    const EngineState previous = mEngineState.exchange(state);
    if (previous == state) return;
    const char* why = reason ? reason : "";
    cvLifecycleLog("[corvantine] state: %s -> %s (%s)\n", engineStateToString(previous),
                   engineStateToString(state), why[0] ? why : "-");
    mEgress.sendStateChange(engineStateToString(state), why);
    // Clearing the flag makes each rebuild announce its set-up once; fetch_add returns the old
    // count, so the + 1 gives the generation just stored.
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
