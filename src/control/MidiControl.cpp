/*
 * Connects "/midi/" commands, the MIDI service and the engine's clock. A command is tried as a
 * subscription, then as a clock output beat, and only then passed to the service, whose replies
 * and broadcasts return through emitCb. Incoming MIDI clock and transport arrive through clockCb
 * and transportCb, which claim a timeline for the port and update it. When the timelines change,
 * the clock calls back and the whole list is broadcast. init installs that callback before it
 * creates the service, and shutdown removes it first.
 */
#include "control/MidiControl.h"

#include <oscpack/osc/OscOutboundPacketStream.h>
#include <oscpack/osc/OscReceivedElements.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "control/ClockTimelineVerbs.h"
#include "clock/CorvClock.h"
#include "config/CorvantineEngineConfig.h"
#include "transport/OscEgress.h"
#include "transport/SubscribeAck.h"
#include "block/MidiClockOut.h"

namespace midi_control_file {
namespace {

// A beat at 1 BPM.
constexpr double kLongestBeatMs = 60000.0;

constexpr uint32_t kEgressMax = 8188;

constexpr NotifyCategory kMidiNotify{Route::Midi, "/midi/notify/subscribe", "/midi/notify/unsubscribe",
                                     "/midi/notify/subscribe.reply", StartState::NewSubscriberBeforeAck};

// "[midi] ports: in=[a, b] out=[c]" for each "/midi/ports" broadcast.
void logMidiPortsChange(const uint8_t* data, uint32_t len) {
    if (!packetAddressIs(data, len, "/midi/ports")) return;
    std::string lists[2];
    try {
        const osc::ReceivedMessage m(osc::ReceivedPacket(reinterpret_cast<const char*>(data), osc::osc_bundle_element_size_t(len)));
        auto it = m.ArgumentsBegin();
        const auto end = m.ArgumentsEnd();
        // Inputs come first, then outputs, each as a count followed by two arguments per port. The
        // arguments 1 "a" x 2 "b" y "c" z give in=[a] out=[b, c].
        for (std::string& joined : lists) {
            if (it == end || !it->IsInt32()) break;
            const osc::int32 n = it->AsInt32Unchecked();
            ++it;
            for (osc::int32 k = 0; k < n && it != end && it->IsString(); ++k) {
                if (!joined.empty()) joined += ", ";
                joined += it->AsStringUnchecked();
                ++it;
                // Steps over the port's second argument, checking the end first because a
                // truncated list may stop after the name.
                if (it != end) ++it;
            }
        }
    } catch (const osc::Exception&) {
        return;
    }
    std::fprintf(stderr, "[midi] ports: in=[%s] out=[%s]\n", lists[0].c_str(), lists[1].c_str());
    std::fflush(stderr);
}

// Size of an OSC string of n characters with its terminator, rounded up to a multiple of 4: 3
// gives 4, while 4 gives 8 because the terminator needs a new word.
size_t padded(size_t n) { return (n + 4) & ~size_t(3); }

}  // namespace
}  // namespace midi_control_file

MidiControl::~MidiControl() { shutdown(); }

void MidiControl::init(OscEgress* egress, CorvClock* clock) {
    mEgress = egress;
    mClock = clock;
    if (mClock) {
        mClock->setTimelinesChangedCallback([this] { broadcastTimelines(); });
        // Records that there is something to remove, so shutdown touches the clock only if init
        // installed the callback.
        mCallbackInstalled = true;
    }
    // A repeated init replaces the router and clock but keeps the existing service handle.
    if (mMidi == nullptr) mMidi = cv_midi_create(this, &emitCb, &clockCb, &transportCb, cv_app_name());
}

void MidiControl::shutdown() {
    // The callback must not outlive this object. Removed once: by the
    // time the destructor runs, the clock may be gone.
    if (mCallbackInstalled) {
        mClock->setTimelinesChangedCallback({});
        mCallbackInstalled = false;
    }
    if (mMidi == nullptr) return;
    cv_midi_destroy(mMidi);
    mMidi = nullptr;
}


bool MidiControl::handleMidiCommand(const DrainCallCtx& ctx, const uint8_t* data, uint32_t size) {
    using namespace midi_control_file;
    if (data == nullptr || size < 8 || std::memcmp(data, "/midi/", 6) != 0) return false;
    // Stored before dispatch, because emitCb sends kind 1 replies to this token.
    mReplyToken = ctx.sourceId;
    const bool subscription = handleNotifySubscription(mEgress, kMidiNotify, ctx.sourceId, data, size, [this] {
        if (mMidi) cv_midi_emit_ports(mMidi);
    });
    // The short-circuit order lets exactly one handler act. A beat command reaches the service
    // only when handleClockOutVerb declines it, for instance because there is no clock.
    if (!subscription && !handleClockOutVerb(data, size) && mMidi) cv_midi_handle_osc(mMidi, data, size);
    return true;
}

bool MidiControl::handleClockOutVerb(const uint8_t* data, uint32_t size) {
    if (mClock == nullptr || size < 16 || !packetAddressIs(data, size, "/midi/clock/beat")) return false;
    // Both arguments are optional: without a leading string the port stays "*", and without a
    // number the duration stays 0.
    std::string port = "*";
    double ms = 0.0;
    try {
        const osc::ReceivedMessage m(osc::ReceivedPacket(reinterpret_cast<const char*>(data), osc::osc_bundle_element_size_t(size)));
        auto it = m.ArgumentsBegin();
        const auto end = m.ArgumentsEnd();
        if (it != end && it->IsString()) {
            port = it->AsStringUnchecked();
            ++it;
        }
        if (it != end) {
            if (it->IsFloat()) ms = it->AsFloatUnchecked();
            else if (it->IsDouble()) ms = it->AsDoubleUnchecked();
            else if (it->IsInt32()) ms = it->AsInt32Unchecked();
        }
    } catch (const osc::Exception&) {
        // True means consumed: a malformed beat must not fall through to the service.
        return true;
    }
    // A beat that never ends (not finite, or longer than a beat at 1 BPM)
    // would hold its slot of the queue for good, and enough of them every
    // client's clock output.
    if (!std::isfinite(ms) || ms > midi_control_file::kLongestBeatMs) return true;
    // The verb takes milliseconds and onBeat gets them divided by 1000, so 500 becomes 0.5.
    get_midi_clock_out().onBeat(*mClock, port, ms / 1000.0);
    return true;
}

void MidiControl::refreshDevices() {
    if (mMidi) cv_midi_refresh(mMidi);
}

void MidiControl::broadcastTimelines() {
    using namespace midi_control_file;
    if (mEgress == nullptr || mClock == nullptr) return;
    const std::vector<TimelineInfo> rows = mClock->listTimelines();
    // Sized to the rows, up to what the router can carry.
    size_t need = padded(sizeof("/clock/timelines") - 1) + padded(rows.size() * 6 + 1);
    // Each row needs its two padded strings and 16 bytes for its other values, with its six type
    // tags counted above. One row with a 1-character name and a 5-character raw name needs 20 + 8
    // + 4 + 8 + 16 = 56 bytes.
    for (const auto& r : rows) need += padded(r.name.size()) + padded(r.raw.size()) + 16;
    // An oversized list is not broadcast at all, so subscribers never get a shortened one that
    // looks complete.
    if (need > kEgressMax) return;
    std::vector<char> buf(need);
    try {
        osc::OutboundPacketStream p(buf.data(), buf.size());
        p << osc::BeginMessage("/clock/timelines");
        appendTimelineRows(p, rows);
        p << osc::EndMessage;
        // Goes to the Link route, the one "/clock/notify/subscribe" joins, and not to the MIDI
        // subscribers.
        mEgress->broadcast(Route::Link, reinterpret_cast<const uint8_t*>(p.Data()), uint32_t(p.Size()));
    } catch (const osc::Exception&) {
    }
}

void MidiControl::emitCb(void* ctx, int32_t kind, const uint8_t* osc, uint32_t len) {
    auto* self = static_cast<MidiControl*>(ctx);
    if (self == nullptr || self->mEgress == nullptr) return;
    if (kind == 1) {
        self->mEgress->reply(self->mReplyToken, osc, len);
        return;
    }
    midi_control_file::logMidiPortsChange(osc, len);
    self->mEgress->broadcast(Route::Midi, osc, len);
}

void MidiControl::clockCb(void* ctx, const uint8_t* name, uint32_t nameLen, const uint8_t* raw, uint32_t rawLen,
                          uint64_t micros) {
    auto* self = static_cast<MidiControl*>(ctx);
    if (self == nullptr || self->mClock == nullptr) return;
    // The names come with explicit lengths, so they are copied by length and need no terminator.
    // Every pulse claims its timeline again, and an id of 0 or less means there is none, so the
    // pulse is dropped.
    const int id = self->mClock->claimMidiTimeline(std::string(reinterpret_cast<const char*>(name), nameLen),
                                                   std::string(reinterpret_cast<const char*>(raw), rawLen));
    if (id > 0) self->mClock->midiTimelinePulse(id, micros);
}

void MidiControl::transportCb(void* ctx, const uint8_t* name, uint32_t nameLen, const uint8_t* raw,
                              uint32_t rawLen, int32_t kind, double beat) {
    auto* self = static_cast<MidiControl*>(ctx);
    if (self == nullptr || self->mClock == nullptr) return;
    // Transport claims the timeline too, so it does not depend on a clock pulse having come first.
    const int id = self->mClock->claimMidiTimeline(std::string(reinterpret_cast<const char*>(name), nameLen),
                                                   std::string(reinterpret_cast<const char*>(raw), rawLen));
    if (id > 0) self->mClock->setMidiTimelineTransport(id, kind, beat);
}
