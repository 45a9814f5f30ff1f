// What the device supervisor reaches of the engine: the audio source, the
// gateway, the sample loader, the world and the notification router, each
// operation one step of a switch or a recovery.
#include "engine/CorvantineEngine.h"

#include "block/BlockProcessor.h"
#include "block/EngineCore.h"
#include "layout/CorvLayout.h"
#include "lanes/CoreRings.h"
#include "lanes/ReplyRing.h"
#include "synth/server/QX_Group.h"
#include "synth/server/QX_HiddenWorld.h"
#include "synth/server/QX_WorldImpl.h"

#include <cstring>
#include <vector>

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
    // The device question is answered here too, beside a gateway that may
    // be parked or running the switch itself.
    SwitchAnswerer::HostQuestion device = [this](uint32_t token, const uint8_t* data, uint32_t len) {
        return mEngineControl.answerBesideTheGateway(token, data, len);
    };
    if (!mNrtGateway.isParked() && mNrtGateway.threadRunning() && !mNrtGateway.onReaderThread()) {
        mSwitchAnswerer.start([this] { mNrtGateway.ringIfPending(); }, std::move(device));
        return;
    }
    mSwitchAnswerer.start(
        [this] {
            drainReplyRing();
            drainNrtEgress();
        },
        std::move(device));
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

void CorvantineEngine::deliverQueuedReplies() {
    // The ring, then what waited for room in it; then, the audio stopped, as
    // its writer, the word of what found no room at all.
    drainReplyRing();
    cv_release_held_replies();
    drainReplyRing();
    drainNrtEgress();
}

void CorvantineEngine::announceNodesEnding() {
    const World* w = g_world;
    if (w == nullptr || w->hw == nullptr || w->hw->mUsers == nullptr || w->hw->mUsers->empty() ||
        w->mTopGroup == nullptr)
        return;
    std::vector<uint32_t> clients;
    for (const ReplyAddress& a : *w->hw->mUsers)
        clients.push_back(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(a.mReplyData)));
    // As "/g_deepFree 0" would end them: each node's children before it, and
    // the links cleared, so no group or neighbour is named. Hidden nodes
    // announce nothing, as ever.
    const auto announce = [&](const Node* n) {
        if (n->mID < 0) return;
        // The address and the type tags, padded: 16 bytes for a synth's five
        // numbers, 20 for a group's seven.
        static constexpr char kSynthHead[] = "/n_end\0\0,iiiii\0\0";
        static constexpr char kGroupHead[] = "/n_end\0\0,iiiiiii\0\0\0\0";
        const bool group = n->mIsGroup != 0;
        const size_t head = group ? sizeof kGroupHead - 1 : sizeof kSynthHead - 1;
        uint8_t packet[48];
        std::memcpy(packet, group ? kGroupHead : kSynthHead, head);
        const int32_t values[7] = {n->mID, -1, -1, -1, group ? 1 : 0, -1, -1};
        const size_t count = group ? 7 : 5;
        for (size_t k = 0; k < count; ++k) {
            const uint32_t v = static_cast<uint32_t>(values[k]);
            const uint8_t be[4] = {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
            std::memcpy(packet + head + 4 * k, be, 4);
        }
        const size_t size = head + 4 * count;
        for (const uint32_t token : clients) {
            // The gateway is parked (or is this thread): the lane is emptied
            // here when it fills.
            if (!cv_egress_nrt_write(Route::Reply, token, packet, size)) {
                drainNrtEgress();
                (void)cv_egress_nrt_write(Route::Reply, token, packet, size);
            }
        }
    };
    // Post-order without recursion: a tree may be deep.
    const Group* group = w->mTopGroup;
    const Node* child = group->mHead;
    for (;;) {
        while (child != nullptr) {
            if (child->mIsGroup) {
                group = reinterpret_cast<const Group*>(child);
                child = group->mHead;
                continue;
            }
            announce(child);
            child = child->mNext;
        }
        if (group == w->mTopGroup) break;
        announce(&group->mNode);
        child = group->mNode.mNext;
        group = group->mNode.mParent;
    }
}

void CorvantineEngine::destroyWorld() {
    // What the old world answered goes first, then the end of each of its
    // nodes to every client registered with "/notify": the world built
    // next starts empty, and a client keeping a tree of nodes must not keep
    // those.
    deliverQueuedReplies();
    announceNodesEnding();
    destroy_world();
}

void CorvantineEngine::rebuildWorld(double sampleRate) {
    // The bring-up empties both outbound lanes. What they still hold was
    // answered before the rebuild (a control reply queued just before the
    // gateway parked, the old world's last "/done"): deliver it first. The
    // gateway, their only other reader, is parked for every rebuild, as at
    // shutdown, where the same two drains run after it stops.
    deliverQueuedReplies();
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
