// What the device supervisor reaches of the engine: the audio source, the
// gateway, the sample loader, the world and the notification router, each
// operation one step of a switch or a recovery.
#include "engine/CorvantineEngine.h"

#include "block/BlockProcessor.h"
#include "block/EngineCore.h"
#include "layout/CorvLayout.h"
#include "lanes/ReplyRing.h"
#include "synth/server/QX_WorldImpl.h"

void CorvantineEngine::pauseAudio() { mAudioCallback.pause(); }

void CorvantineEngine::resumeAudio() { mAudioCallback.resume(); }

bool CorvantineEngine::audioPaused() const { return mAudioCallback.isPaused(); }


uint64_t CorvantineEngine::framesRendered() const { return mCorvClock.engineFrames(); }

int CorvantineEngine::nominalSampleRate() const { return mAudioCallback.nominalSampleRate(); }

void CorvantineEngine::answerWhileStopped() {
    // A caller that pumps blocks itself may pump one at any time.
    if (mCurrentConfig.manualAudioPump || mActiveSource.load() != AudioSource::None) return;
    // The gateway delivers the answers, unless it is parked or is the
    // thread running the switch: then no one else reads the two rings.
    if (!mNrtGateway.isParked() && mNrtGateway.threadRunning() && !mNrtGateway.onReaderThread()) {
        mSwitchAnswerer.start([this] { mNrtGateway.ringIfPending(); });
        return;
    }
    mSwitchAnswerer.start([this] {
        drainReplyRing();
        drainNrtEgress();
    });
}

void CorvantineEngine::stopAnswering() { mSwitchAnswerer.stop(); }

bool CorvantineEngine::parkGateway() {
    mNrtGateway.pause();
    return mNrtGateway.isParked() || !mNrtGateway.threadRunning() || mNrtGateway.onReaderThread();
}

void CorvantineEngine::resumeGateway() { mNrtGateway.resume(); }

void CorvantineEngine::wakeGateway() { mNrtGateway.ring(); }

void CorvantineEngine::publishGatewayPassTimes() {
    World_PublishNrtBlocking(mNrtGateway.maxPassUs(), mNrtGateway.recentMaxPassUs(), mNrtGateway.inFlightUs());
}

void CorvantineEngine::pauseSampleLoading() { mSampleLoader.pauseLoading(); }

void CorvantineEngine::resumeSampleLoading() { mSampleLoader.resumeLoading(); }

void CorvantineEngine::waitForSampleLoads(int timeoutMs) { mSampleLoader.waitUntilIdle(timeoutMs); }

DeviceSupervisor::Port::WorldShape CorvantineEngine::worldShape() const {
    const World* w = g_world;
    if (w == nullptr) return {};
    return {int(w->mFullRate.mSampleRate), int(w->mNumOutputs), int(w->mNumInputs)};
}

void CorvantineEngine::destroyWorld() { destroy_world(); }

void CorvantineEngine::rebuildWorld(double sampleRate) {
    // The bring-up empties both outbound lanes. What they still hold was
    // answered before the rebuild (a control reply queued just before the
    // gateway parked, the old world's last "/done"): deliver it first. The
    // gateway, their only other reader, is parked for every rebuild, as at
    // shutdown, where the same two drains run after it stops.
    drainReplyRing();
    // Replies that waited for room come next, as the ring empties; each
    // round empties it, so the rounds are bounded by what waits.
    for (int round = 0; cv_replies_held() && round < 64; ++round) {
        cv_release_held_replies();
        drainReplyRing();
    }
    drainNrtEgress();
    rebuild_world(sampleRate);
    mWorldRebuilt = true;
}

void CorvantineEngine::setWorldOption(uint32_t word, uint32_t value) {
    if (uint8_t* base = get_shared_memory_base()) CorvLayout_Region<uint32_t>(base, WORLD_OPTIONS_START)[word] = value;
}

uint32_t CorvantineEngine::worldOption(uint32_t word) const {
    uint8_t* base = get_shared_memory_base();
    return base ? CorvLayout_Region<uint32_t>(base, WORLD_OPTIONS_START)[word] : 0;
}

bool CorvantineEngine::hasNoticeSubscribers() const { return mEgress.hasNotifySubscribers(); }

void CorvantineEngine::broadcastNotice(const uint8_t* data, uint32_t size) { mEgress.broadcast(Route::Notify, data, size); }
