// The engine's half of every command's road: ingest into the inbound ring,
// forwarding of control commands into the control ring on the audio
// thread, their handling on the gateway thread, the peer command plane and
// the interceptor that releases freed sample memory off the audio thread.
#include <cstring>

#include "layout/CorvLayout.h"
#include "engine/CorvantineEngine.h"
#include "block/BlockProcessor.h"
#include "log/EngineLog.h"
#include "block/OscWellFormed.h"
#include "lanes/CoreRings.h"
#include "lanes/FramedRing.h"
#include "block/EngineScheduler.h"
#include "block/MidiClockOut.h"
#include "transport/WholesaleStops.h"

namespace corvantine_engine_ingest_file {
namespace {

constexpr char kBufferFreedAddress[] = "/corvantine/buffer/freed";

// Length of the padded OSC string at `p` within `avail` bytes, 0 when it is
// not terminated inside them.
size_t paddedStringLength(const uint8_t* p, size_t avail) {
    const void* z = std::memchr(p, 0, avail);
    if (!z) return 0;
    const size_t len = static_cast<const uint8_t*>(z) - p;
    const size_t padded = (len + 4) & ~size_t{3};
    return padded <= avail ? padded : 0;
}

// The first argument of a well-formed OSC message when it is a string;
// false for anything that is not a message.
bool firstStringArgument(const uint8_t* data, size_t len, const char** text, bool* isString) {
    *isString = false;
    if (len == 0 || (len & 3) != 0 || data[0] != '/') return false;
    const size_t addr = paddedStringLength(data, len);
    if (addr == 0) return false;
    if (addr == len) return true;  // no type tags: no arguments
    const uint8_t* tags = data + addr;
    if (tags[0] != ',') return false;
    const size_t tagLen = paddedStringLength(tags, len - addr);
    if (tagLen == 0) return false;
    if (tags[1] != 's') return true;
    const uint8_t* arg = tags + tagLen;
    const size_t avail = len - addr - tagLen;
    if (avail == 0 || paddedStringLength(arg, avail) == 0) return false;
    *isString = true;
    *text = reinterpret_cast<const char*>(arg);
    return true;
}

}  // namespace
}  // namespace corvantine_engine_ingest_file

bool CorvantineEngine::ingest(const uint8_t* data, uint32_t size, uint32_t token) {
    // Every transport's packets, and the in-process host's, pass here: what
    // is not whole OSC never reaches a ring, the world or a handler.
    if (!osc_packet_well_formed(data, size)) {
        osc_note_malformed(size);
        return true;
    }
    if (!mInboundShares.write(data, size, token)) return false;
    // Only a question can be answered before the next block.
    if (cv_answers_between_blocks(data, size)) mCommandWake.notify();
    if (PerformanceMetrics* m = CorvLayout_Metrics()) {
        m->osc_out_messages_sent.fetch_add(1, std::memory_order_relaxed);
        m->osc_out_bytes_sent.fetch_add(size, std::memory_order_relaxed);
    }
    return true;
}

bool CorvantineEngine::controlRingWrite(uint32_t sourceId, const uint8_t* data, size_t len) {
    const RingView r{mNrtBuffer, kControlRingSize, &mNrtHead, &mNrtTail, &mNrtSeq};
    return framed_ring_write(r, &mNrtLock, sourceId, nullptr, data, len);
}

bool CorvantineEngine::nrtForwardSink(void* engine, const void* callCtx, const uint8_t* data,
                                      size_t len) {
    auto* self = static_cast<CorvantineEngine*>(engine);
    const uint32_t source = callCtx ? static_cast<const DrainCallCtx*>(callCtx)->sourceId : 0;
    if (!self->controlRingWrite(source, data, len)) {
        if (PerformanceMetrics* m = CorvLayout_Metrics())
            m->messages_dropped.fetch_add(1, std::memory_order_relaxed);
    }
    return true;
}

bool CorvantineEngine::schedFlushSink(void*, const void*, const uint8_t* data, size_t len) {
    const char* text = nullptr;
    bool isString = false;
    if (!corvantine_engine_ingest_file::firstStringArgument(data, len, &text, &isString)) return true;
    uint32_t tag = SCHED_TAG_DEFAULT;
    if (isString && text[0] != '\0') {
        tag = sched_tag_hash(text);
        if (tag == 0) tag = 1;
    }
    get_scheduler().flush(tag);
    return true;
}

void CorvantineEngine::handleControlRecord(uint32_t sourceId, const uint8_t* data, uint32_t len) {
    mInFlightCommand[0] = '\0';
    if (len == 0) return;
    // Everything in this ring came through a checked door (ingest, the peer
    // plane, a "/schedule" blob); checked again here, where the handlers
    // parse with readers that trust the sizes they find.
    if (!osc_packet_well_formed(data, len)) {
        osc_note_malformed(len);
        return;
    }
    if (data[0] == '/') {
        size_t n = 0;
        while (n < len && n < sizeof mInFlightCommand - 1 && data[n] != 0) ++n;
        std::memcpy(mInFlightCommand, data, n);
        mInFlightCommand[n] = '\0';
    }
    const DrainCallCtx ctx{sourceId, 0, 0};
    mControlIngress.ingest(data, len, &ctx);
    mInFlightCommand[0] = '\0';
}

void CorvantineEngine::drainPeerPlane() {
    ShmPeerPlaneHeader* plane = mPeerPlane.load(std::memory_order_acquire);
    if (!plane) return;
    std::lock_guard<std::mutex> lock(mPeerPlaneDrainMutex);
    uint8_t* ring = reinterpret_cast<uint8_t*>(plane) + SHM_PEER_CMD_RING_OFFSET;
    const RingView r{ring, SHM_PEER_CMD_RING_SIZE, &plane->cmd_head, &plane->cmd_tail,
                     &plane->cmd_sequence};
    PerformanceMetrics* m = CorvLayout_Metrics();
    CvDrainMetrics dm;
    if (m) dm.corrupted = &m->osc_in_corrupted;
    std::atomic<uint32_t> gaps{0};
    dm.gaps = &gaps;
    CvDrainState state{mPeerPlaneLastSequence};
    const RingDrainResult res = ring_drain(r, &state, dm, kPeerPlaneRecordsPerPass, [this, m](const RingRecord& rec) {
        if (rec.payloadLen == 0) return true;
        if (!osc_packet_well_formed(rec.payload, rec.payloadLen)) {
            osc_note_malformed(rec.payloadLen);
            return true;
        }
        // A full share of the inbound ring leaves the record for the next pass.
        if (!mInboundShares.write(rec.payload, rec.payloadLen, SHM_PEER_ORIGIN_TOKEN)) return false;
        logWholesaleStop(rec.payload, rec.payloadLen, "the shared-memory peer");
        if (cv_answers_between_blocks(rec.payload, rec.payloadLen)) mCommandWake.notify();
        if (m) {
            m->osc_out_messages_sent.fetch_add(1, std::memory_order_relaxed);
            m->osc_out_bytes_sent.fetch_add(rec.payloadLen, std::memory_order_relaxed);
        }
        return true;
    });
    mPeerPlaneLastSequence = state.last;
    // The peer is one trusted program, but a faulty one must be seen: the
    // brake keeps a peer that writes garbage in a loop to a few lines.
    if (const uint32_t lost = gaps.load(std::memory_order_relaxed); lost != 0) {
        const uint32_t total = m ? m->messages_sequence_gaps.fetch_add(lost, std::memory_order_relaxed) + lost : lost;
        cv_log("WARNING: shm plane sequence gap: %u command(s) missing (total %u)", lost, total);
    }
    if (res.fault != RingFault::None)
        cv_log("ERROR: shm plane command ring corrupt (%s): head=%d tail=%d - pending region dropped",
               ring_fault_text(res.fault), plane->cmd_head.load(std::memory_order_relaxed),
               plane->cmd_tail.load(std::memory_order_relaxed));
}

bool CorvantineEngine::peerPlanePending() const {
    const ShmPeerPlaneHeader* plane = mPeerPlane.load(std::memory_order_acquire);
    return plane && plane->cmd_head.load(std::memory_order_acquire) != plane->cmd_tail.load(std::memory_order_relaxed);
}

void CorvantineEngine::registerRoutes() {
    mIngress.setDefault(cv_synth_default_route, nullptr);
    mControlIngress.setDefault(routeTo<EngineControl, &EngineControl::handleLinkCommand>, &mEngineControl);
    mIngress.registerRoute("/corvantine/", nrtForwardSink, this, true);
    mIngress.registerRoute("/clock/", nrtForwardSink, this, true);
    mControlIngress.registerRoute(
        "/corvantine/", routeTo<EngineControl, &EngineControl::handleCorvantineCommand>,
        &mEngineControl);
    get_midi_clock_out().reset();
    mIngress.registerRoute("/midi/", nrtForwardSink, this, true);
    mControlIngress.registerRoute("/midi/", routeTo<MidiControl, &MidiControl::handleMidiCommand>, &mMidiControl);
    mIngress.registerRoute("/gamepad/", nrtForwardSink, this, true);
    mControlIngress.registerRoute("/gamepad/", routeTo<GamepadControl, &GamepadControl::handleGamepadCommand>, &mGamepadControl);
    mIngress.registerRoute("/osc/", nrtForwardSink, this, true);
    mControlIngress.registerRoute("/osc/", routeTo<OscControl, &OscControl::handleOscCommand>, &mOscControl);
    mIngress.registerRoute("/sched/flush", schedFlushSink, this);
}

void CorvantineEngine::installEgressInterceptor(bool (*releaseFreed)(const uint8_t* data, uint32_t size)) {
    // Without a release function the message is still consumed and nothing
    // is released.
    mEgress.setInterceptor([releaseFreed](const uint8_t* data, uint32_t size) -> bool {
        if (size < 28 || data[0] != '/') return false;
        const size_t addr = corvantine_engine_ingest_file::paddedStringLength(data, size);
        if (addr == 0 || std::strcmp(reinterpret_cast<const char*>(data), corvantine_engine_ingest_file::kBufferFreedAddress) != 0)
            return false;
        if (releaseFreed) releaseFreed(data, size);
        return true;  // never reaches a client
    });
}
