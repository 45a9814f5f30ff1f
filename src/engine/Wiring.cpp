// Every seam between the engine's parts, connected in one place and in the
// order the gateway and the audio thread will use them. Each line names what
// it connects; a part that is not in this build keeps its named stand-in, so
// adding it means changing that one line.
//
// Not here, because they are not the engine's: the start-up code hands the
// command transport's ingest to CorvantineEngine::ingest (the UDP transport
// starts before the engine and holds early packets in its boot queue), and
// every bring-up of the engine core installs the core's log sink and the
// node-tree mirror itself, since a rebuilt world needs them again.
#include <atomic>
#include <cstdio>

#include "block/BlockProcessor.h"
#include "clock/CorvClock.h"
#include "block/EngineCore.h"
#include "engine/CorvantineEngine.h"
#include "log/EngineLog.h"
#include "block/OscIngress.h"
#include "synth/server/QX_BufferFree.h"
#include "synth/server/QX_Commands.h"
#include "lanes/CoreRings.h"
#include "lanes/ReplyRing.h"

namespace wiring_file {
namespace {

// The engine whose command transport is the in-process one, if any: only its
// callers may hand "/b_allocPtr" a memory address.
std::atomic<const CorvantineEngine*> g_in_process_engine{nullptr};

// "/corvclock_get" reads whatever clock the running engine has published.
int readPublishedClock(CorvClockReading* out) {
    CorvClock* clock = g_active_corvclock.load(std::memory_order_acquire);
    if (clock == nullptr) return kCorvClockRead_NotPublished;
    const CorvClockState* state = clock->state();
    if (state == nullptr) return kCorvClockRead_NoState;
    const auto asDouble = [](uint64_t bits) {
        double d;
        static_assert(sizeof d == sizeof bits);
        __builtin_memcpy(&d, &bits, sizeof d);
        return d;
    };
    out->bpm = asDouble(state->bpm.load(std::memory_order_acquire));
    out->beatOriginNtp = asDouble(state->beat_origin_ntp.load(std::memory_order_acquire));
    out->isPlaying = state->is_playing.load(std::memory_order_acquire) != 0 ? 1 : 0;
    out->isPlayingAtNtp = asDouble(state->is_playing_at_ntp.load(std::memory_order_acquire));
    out->flags = state->flags.load(std::memory_order_acquire);
    return kCorvClockRead_OK;
}

// A caller is in this process when the engine answers through its
// in-process transport and the command came from that host (token 0); a
// network or peer-plane caller never is.
bool isInProcessCaller(const ReplyAddress* reply) {
    return reply != nullptr && reply->mReplyFunc == osc_reply_to_ring_buffer &&
           reply->mReplyData == nullptr &&
           g_in_process_engine.load(std::memory_order_acquire) != nullptr;
}

void toEgress(void* ctx, uint32_t source, uint32_t route, const uint8_t* osc, uint32_t len,
              int32_t) {
    static_cast<OscEgress*>(ctx)->dispatchEgress(source, route, osc, len);
}

}  // namespace
}  // namespace wiring_file

void CorvantineEngine::drainReplyRing() {
    cv_egress_rt_drain(wiring_file::toEgress, &mEgress, 0);
    // What waited for room in the ring is newer than all it held.
    cv_egress_held_drain(wiring_file::toEgress, &mEgress);
}

void CorvantineEngine::drainNrtEgress() { cv_egress_nrt_drain(wiring_file::toEgress, &mEgress, 0); }

void CorvantineEngine::connectEngineCore() {
    // Engine core: the lanes' bring-up builds the world, their block run
    // renders it and their input lookup finds its first input bus.
    engine_core_install_hooks();
}

void CorvantineEngine::connectSeams() {
    // Gateway: rung by a finished block whose rings hold work, and passing
    // on its own timer for what is due by time (the log's summaries) or was
    // queued while no block runs.
    mNrtGateway.setTimerMs(kGatewayTimerMs);
    mAudioCallback.setGateway(&mNrtGateway);
    mHeadlessDriver.setGateway(&mNrtGateway);
    // An ingested question wakes a headless render thread that waits for its block.
    mHeadlessDriver.setCommandWake(&mCommandWake);
    // Gateway pass, first: replies and notifications the audio thread wrote.
    mNrtGateway.addTask([this] { drainReplyRing(); }, [] { return cv_egress_rt_pending() || cv_egress_held_pending(); });
    // Replies the transport held for a peer that had no room, while it holds any.
    mNrtGateway.addTask([this] { mEgress.releaseHeld(); }, [this] { return mEgress.holdsReplies(); });
    // Gateway pass, second: commands a co-located peer left in the segment.
    mNrtGateway.addTask([this] { drainPeerPlane(); }, [this] { return peerPlanePending(); });

    // Outbound router: the host's transport, or the in-process one.
    if (mTransport == nullptr) mTransport = &mDefaultTransport;
    wiring_file::g_in_process_engine.store(mTransport == &mDefaultTransport ? this : nullptr,
                              std::memory_order_release);
    // Outbound router: debug texts go to the host's debug hook.
    mEgress.init(mTransport, &onDebug);
    // Replies: the world refuses what the transport could not deliver.
    QX_SetLargestReply(mTransport->largestPacket());
    // Outbound router: freed sample memory is released by the buffer
    // commands, which know what "/b_free" registered; it is never sent.
    installEgressInterceptor(BufferFree_Intercept);

    // Control handlers: the "/corvantine/" surface reaches the engine, its
    // router and its clock.
    mEngineControl.mEngine = this;
    mEngineControl.mEgress = &mEgress;
    mEngineControl.mCorvClock = &mCorvClock;
    // Route tables: audio side to the world or the control ring, control
    // side to the handlers above.
    registerRoutes();
    // Control handlers: "/midi/" reaches the MIDI service, its replies the
    // router, incoming MIDI clock the clock's timelines.
    mMidiControl.init(&mEgress, &mCorvClock);
    // Control handlers: "/osc/" configures the cue server and sends datagrams
    // through the router.
    mOscControl.setSenderPolicy(mCurrentConfig.allowedSenders, bindsBeyondLoopback(mCurrentConfig.bindAddress));
    mOscControl.init(&mEgress);
    // Control handlers: "/gamepad/" reaches the gamepad service, whose pad
    // events are broadcast through the router.
    mGamepadControl.init(&mEgress);

    // Clock: Link units and "/corvclock_get" read the published facade.
    CorvClock* expected = nullptr;
    if (!g_active_corvclock.compare_exchange_strong(expected, &mCorvClock)) {
        std::fprintf(stderr,
                     "[corvantine] WARNING: another CorvantineEngine has already published a "
                     "CorvClock; multi-engine native is not supported. /corvclock_get will reflect "
                     "this engine.\n");
        g_active_corvclock.store(&mCorvClock);
    }
    gCorvClockReader = wiring_file::readPublishedClock;
    // Audio side: the block processor routes through this engine's table.
    OscIngress* expectedIngress = nullptr;
    if (!g_active_ingress.compare_exchange_strong(expectedIngress, &mIngress))
        g_active_ingress.store(&mIngress);

    // Gateway pass, third: control commands, one handler call per record.
    mNrtGateway.addDrain(mNrtBuffer, kControlRingSize, &mNrtHead, &mNrtTail,
                         [this](uint32_t sourceId, const uint8_t* payload, uint32_t len, uint32_t) {
                             handleControlRecord(sourceId, payload, len);
                         });
    // Gateway: a pass that blocks names the command it was handling.
    mNrtGateway.onSlowPass([this](uint32_t us) { logSlowPass(us); });
    // Gateway pass, last: replies queued by host threads, after the log's
    // due summaries of repeated lines have joined them.
    mNrtGateway.addTask(
        [this] {
            cv_log_flush();
            drainNrtEgress();
        },
        [] { return cv_egress_nrt_pending(); });

    // Sample loader: its log lines travel as debug texts.
    mSampleLoader.setDebugSink([this](const char* text, uint32_t len) { mEgress.debug(text, len); });
    // Sample loader: "/b_allocRead" queues here and is answered to its caller.
    mSampleLoader.initialise();
    // "/b_allocPtr": only a caller inside this process may install memory.
    gBufferInProcessCaller = wiring_file::isInProcessCaller;

    // Audio source: installs finished loads and reads the clock. A long gap
    // (a stalled device, a suspend) only re-anchors the clock: what clients
    // sent meanwhile runs once blocks run again, and a bundle whose time
    // passed meanwhile runs at once, counted late. A device that stops
    // calling wakes the watchdog, which tells a loss from a detach.
    mAudioCallback.block().setTurnCounter(&mDriverTurns);
    mAudioCallback.setSampleLoader(&mSampleLoader);
    mAudioCallback.setCorvClock(&mCorvClock);
    mAudioCallback.onStopped = [this] { mDeviceSupervisor.deviceStoppedCalling(); };

    // Clock: tempo, peer and transport changes reach Link subscribers.
    registerClockNotices();
}

void CorvantineEngine::disconnectSeams() {
    const CorvantineEngine* self = this;
    wiring_file::g_in_process_engine.compare_exchange_strong(self, nullptr);
}
