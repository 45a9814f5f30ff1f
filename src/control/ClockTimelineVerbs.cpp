/*
 * Answers the OSC messages under /clock/ that read or set the Link timeline and the MIDI
 * timelines. handleClockCoreOsc parses the packet, takes the echo token from its last argument,
 * splits the address into timeline and verb, and hands all of it to runVerb. That reads typed
 * arguments through Args, calls the clock and answers through sendReply. A message of the wrong
 * argument types is dropped without an answer, while a value out of range is answered by
 * replyClockUnsupported. A false result tells the caller that the message was not handled here.
 */
#include "control/ClockTimelineVerbs.h"

#include <oscpack/osc/OscOutboundPacketStream.h>
#include <oscpack/osc/OscReceivedElements.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

#include "clock/MidiTimelines.h"

namespace clock_timeline_verbs_file {
namespace {

constexpr char kClockPrefix[] = "/clock/";
// sizeof counts the terminating NUL, so the length is 7.
constexpr size_t kClockPrefixLen = sizeof kClockPrefix - 1;
constexpr size_t kMaxTimelineName = 63;  // with its NUL, 64 bytes
constexpr size_t kReplyAddressBytes = 96;
// The largest message the egress ring carries.
constexpr size_t kEgressLimit = 8188;

using ArgIt = osc::ReceivedMessageArgumentIterator;

// What a client may ask of a timeline's arithmetic: beats and quanta well
// inside what Link's 64-bit millionths of a beat carry through its sums (the
// session state refuses the rest as well), times within about 285 years of
// Link's clock, which even at 999 BPM stay below that many beats. A value
// outside these, or not finite, is answered "/clock/unsupported" instead of
// a number.
constexpr double kMaxBeats = 274877906944.0;           // 2^38
// 2^53 microseconds are about 9.0e9 seconds, at 999 BPM about 1.5e11 beats, which is below the
// 2.7e11 of kMaxBeats.
constexpr int64_t kMaxLinkMicros = int64_t{1} << 53;   // a time's distance from Link's zero
constexpr int64_t kMaxNtpMicros = int64_t{1} << 62;    // converted to Link time without overflow
constexpr int64_t kMaxAnswerMicros = int64_t{1} << 62;  // converted back to NTP time without overflow

bool beatsInRange(double v) { return std::isfinite(v) && std::fabs(v) <= kMaxBeats; }
// Two comparisons instead of an absolute value, which would overflow for the smallest int64.
bool microsInRange(int64_t v, int64_t limit) { return v >= -limit && v <= limit; }

// Arguments taken in order, each of exactly one type.
class Args {
public:
    // The iterators point into the message, which must outlive this object.
    explicit Args(const osc::ReceivedMessage& m) : mIt(m.ArgumentsBegin()), mEnd(m.ArgumentsEnd()) {}

    bool f(double& out) {
        // Nothing is converted: a tempo sent as the integer 120 does not match here. On a mismatch
        // the iterator does not move and the output keeps its value.
        if (mIt == mEnd || !mIt->IsFloat()) return false;
        out = double((mIt++)->AsFloatUnchecked());
        return true;
    }
    bool i(int32_t& out) {
        if (mIt == mEnd || !mIt->IsInt32()) return false;
        out = (mIt++)->AsInt32Unchecked();
        return true;
    }
    bool h(int64_t& out) {
        if (mIt == mEnd || !mIt->IsInt64()) return false;
        out = int64_t((mIt++)->AsInt64Unchecked());
        return true;
    }
    // A beat as millionths (h) or as a float.
    bool beat(double& out) {
        int64_t millionths = 0;
        // A failed h leaves the iterator in place, so f below tests the same argument. As
        // millionths, 1500000 means beat 1.5.
        if (h(millionths)) {
            out = double(millionths) / 1000000.0;
            return true;
        }
        return f(out);
    }

private:
    ArgIt mIt;
    ArgIt mEnd;
};

std::optional<int32_t> echoToken(const osc::ReceivedMessage& m) {
    std::optional<int32_t> token;
    // Each argument overwrites the result, so the last one decides: a time, a quantum and the
    // integer 7 give token 7, while a message ending in a float has none.
    for (ArgIt it = m.ArgumentsBegin(); it != m.ArgumentsEnd(); ++it)
        token = it->IsInt32() ? std::optional<int32_t>(it->AsInt32Unchecked()) : std::nullopt;
    return token;
}

// Builds one reply in `cap` bytes: `fill` writes the arguments, the echo
// token follows. A reply that does not fit is not sent.
template <typename Fill>
bool sendReply(const ClockReplyFn& reply, char* buf, size_t cap, const char* address,
               const std::optional<int32_t>& token, Fill&& fill) {
    try {
        // The stream throws when the buffer is full, which happens before the reply function is
        // called, so no partial message goes out.
        osc::OutboundPacketStream p(buf, cap);
        p << osc::BeginMessage(address);
        fill(p);
        if (token) p << osc::int32(*token);
        p << osc::EndMessage;
        reply(reinterpret_cast<const uint8_t*>(p.Data()), uint32_t(p.Size()));
        return true;
    } catch (const osc::Exception&) {
        return false;
    }
}

template <size_t N, typename Fill>
void sendFixed(const ClockReplyFn& reply, const char* address, const std::optional<int32_t>& token,
               Fill&& fill) {
    // The buffer ends with this call, so the reply function must use or copy the bytes before it
    // returns.
    char buf[N];
    sendReply(reply, buf, N, address, token, fill);
}

// The two views point into the address of the received message, so the packet must outlive the
// target. In the set verbs, id 0 goes to the clock's own tempo and transport and any other id
// takes the MIDI path.
struct Target {
    std::string_view segment;  // empty without a timeline name
    std::string name;          // the segment as a string, for the facade
    std::string_view verb;
    int id = 0;
};

Target splitTimeline(CorvClock& clock, std::string_view rest) {
    Target t;
    t.verb = rest;
    const size_t slash = rest.find('/');
    if (slash == std::string_view::npos) return t;
    const std::string_view seg = rest.substr(0, slash);
    const bool named = seg == "link" || seg == "midi" ||
                       (seg.size() > 5 && seg.size() <= kMaxTimelineName && seg.substr(0, 5) == "midi:");
    // When the first segment is no timeline, the whole rest stays the verb: "tempo/get" is kept as
    // it is, while "midi:a/tempo/get" becomes segment "midi:a" and verb "tempo/get". A bare
    // "midi:" has no name after the colon and is not taken.
    if (!named) return t;
    t.segment = seg;
    t.name.assign(seg);
    t.verb = rest.substr(slash + 1);
    t.id = clock.resolveTimeline(t.name);
    return t;
}

// "/clock/<segment>/<suffix>" when the request named a timeline, else
// "/clock/<suffix>"; cut to the buffer.
void replyAddress(char (&out)[kReplyAddressBytes], const Target& t, const char* suffix) {
    if (t.segment.empty())
        std::snprintf(out, sizeof out, "/clock/%s", suffix);
    else
        std::snprintf(out, sizeof out, "/clock/%.*s/%s", int(t.segment.size()), t.segment.data(), suffix);
}

void replyTimelines(CorvClock& clock, const ClockReplyFn& reply, const std::optional<int32_t>& token) {
    // The list goes out as one message, in full or not at all; it is not split or shortened.
    const std::vector<TimelineInfo> rows = clock.listTimelines();
    std::vector<char> buf(kEgressLimit);
    if (!sendReply(reply, buf.data(), buf.size(), "/clock/timelines.reply", token,
                   [&](osc::OutboundPacketStream& p) { appendTimelineRows(p, rows); }))
        std::fprintf(stderr, "[clock] timeline list (%zu rows) is longer than one reply (%zu bytes); not sent\n",
                     rows.size(), kEgressLimit);
}

// The verbs; false when `verb` is none of them.
bool runVerb(CorvClock& clock, const Target& t, const osc::ReceivedMessage& msg, const ClockReplyFn& reply,
             const std::optional<int32_t>& token, const std::function<void()>& refuse) {
    // Once a verb matches, the result is true even if its arguments are wrong or its value is
    // refused, so the caller does not take the message for an unknown one.
    const std::string_view verb = t.verb;
    Args args(msg);
    char address[kReplyAddressBytes];
    using Out = osc::OutboundPacketStream;

    if (verb == "tempo/set") {
        double bpm = 0.0;
        if (!args.f(bpm)) return true;
        // Checked before a timeline is resolved or claimed, so a refused tempo has no effect on
        // any of them.
        if (!std::isfinite(bpm)) {
            refuse();
            return true;
        }
        if (t.id == 0) {
            clock.setBpm(bpm);
        } else if (const int w = clock.resolveOrClaimTimeline(t.name); w > 0) {
            clock.setMidiTimelineTempo(w, bpm);
        }
        return true;
    }
    if (verb == "tempo/get") {
        replyAddress(address, t, "tempo.reply");
        sendFixed<128>(reply, address, token, [&](Out& p) { p << clock.timelineBpm(t.id); });
        return true;
    }
    if (verb == "transport/set") {
        int32_t playing = 0;
        if (!args.i(playing)) return true;
        if (t.id == 0) {
            clock.setIsPlaying(playing != 0, clock.wallNow());
        } else if (const int w = clock.resolveOrClaimTimeline(t.name); w > 0) {
            // The second argument is not a playing flag: start is passed as 0 and stop as 2.
            clock.setMidiTimelineTransport(w, playing != 0 ? 0 : 2, 0.0);
        }
        return true;
    }
    if (verb == "transport/get") {
        replyAddress(address, t, "transport.reply");
        sendFixed<128>(reply, address, token, [&](Out& p) {
            p << osc::int32(clock.timelineIsPlaying(t.id) ? 1 : 0) << osc::int32(clock.timelineIsAnchored(t.id) ? 1 : 0);
        });
        return true;
    }
    if (verb == "transport/time/get") {
        replyAddress(address, t, "transport/time.reply");
        const int64_t at = clock.timelineTimeForIsPlayingMicros(t.id);
        // A time of 0 is passed on as 0, since converting it would yield an NTP time that looks
        // real.
        const int64_t ntp = at != 0 ? clock.linkMicrosToNtpMicros(at) : 0;
        sendFixed<128>(reply, address, token, [&](Out& p) { p << osc::int64(ntp); });
        return true;
    }
    if (verb == "rpc/beat_at_time" || verb == "rpc/phase_at_time" || verb == "rpc/beat_phase_at_time") {
        int64_t ntp = 0;
        double quantum = 0.0;
        if (!args.h(ntp) || !args.f(quantum)) return true;
        // The NTP time is limited before the conversion, so that it cannot overflow, and the Link
        // time after it, because the result is what the beat arithmetic works on.
        if (!microsInRange(ntp, kMaxNtpMicros) || !beatsInRange(quantum)) {
            refuse();
            return true;
        }
        const int64_t link = clock.ntpMicrosToLinkMicros(ntp);
        // A Link time out of range becomes NaN, which beatsInRange rejects, so both cases share
        // the refusal below.
        const double beat = microsInRange(link, kMaxLinkMicros)
                                ? clock.timelineBeatAtLinkTime(t.id, link, quantum)
                                : std::nan("");
        if (!beatsInRange(beat)) {
            refuse();
            return true;
        }
        if (verb == "rpc/beat_at_time") {
            replyAddress(address, t, "rpc/beat_at_time.reply");
            // The beat is a double, which oscpack writes as a 64-bit argument, although the
            // quantum arrives as a 32-bit float.
            sendFixed<128>(reply, address, token, [&](Out& p) { p << beat; });
        } else if (verb == "rpc/phase_at_time") {
            replyAddress(address, t, "rpc/phase_at_time.reply");
            const double phase = clock.timelinePhaseAtLinkTime(t.id, link, quantum);
            sendFixed<128>(reply, address, token, [&](Out& p) { p << phase; });
        } else {
            replyAddress(address, t, "rpc/beat_phase_at_time.reply");
            // The phase is derived from the beat just read, not asked from the clock again, so the
            // two values match even if the timeline changes in between.
            sendFixed<160>(reply, address, token, [&](Out& p) { p << beat << wrapPhase(beat, quantum); });
        }
        return true;
    }
    if (verb == "rpc/time_at_beat") {
        double beat = 0.0;
        double quantum = 0.0;
        if (!args.beat(beat) || !args.f(quantum)) return true;
        // The clock is not asked with values out of range. The 0 used instead is never sent,
        // because the check below refuses the same cases.
        const int64_t link =
            beatsInRange(beat) && beatsInRange(quantum) ? clock.timelineTimeAtBeatLinkMicros(t.id, beat, quantum) : 0;
        if (!beatsInRange(beat) || !beatsInRange(quantum) || !microsInRange(link, kMaxAnswerMicros)) {
            refuse();
            return true;
        }
        replyAddress(address, t, "rpc/time_at_beat.reply");
        // The conversion back to NTP time relies on the limit of kMaxAnswerMicros checked above.
        const int64_t ntp = clock.linkMicrosToNtpMicros(link);
        sendFixed<128>(reply, address, token, [&](Out& p) { p << osc::int64(ntp); });
        return true;
    }
    if (verb == "rpc/beat_phase_now") {
        double quantum = 0.0;
        if (!args.f(quantum)) return true;
        // The clock is read once and the same value is both sent and used for the beat, so the
        // beat in the reply belongs to the time beside it.
        const int64_t now = clock.ntpNowMicros();
        const double beat =
            beatsInRange(quantum) ? clock.timelineBeatAtLinkTime(t.id, clock.ntpMicrosToLinkMicros(now), quantum) : 0.0;
        if (!beatsInRange(quantum) || !beatsInRange(beat)) {
            refuse();
            return true;
        }
        replyAddress(address, t, "rpc/beat_phase_now.reply");
        sendFixed<160>(reply, address, token,
                       [&](Out& p) { p << osc::int64(now) << beat << wrapPhase(beat, quantum); });
        return true;
    }
    // From here on the verbs do not use the target's id or segment, and their reply addresses are
    // fixed: "/clock/link/enabled/get" is answered like "/clock/enabled/get".
    if (verb == "timelines/get") {
        replyTimelines(clock, reply, token);
        return true;
    }
    if (verb == "start_stop_sync/set") {
        int32_t enabled = 0;
        // Any nonzero integer enables it. No reply is sent, and a missing or differently typed
        // argument changes nothing.
        if (args.i(enabled)) clock.setStartStopSyncEnabled(enabled != 0);
        return true;
    }
    if (verb == "start_stop_sync/get") {
        // With padding, the address takes 32 bytes, the type tags 4, the value 4 and the token 4:
        // 44 of the 64 bytes.
        sendFixed<64>(reply, "/clock/start_stop_sync.reply", token,
                      [&](Out& p) { p << osc::int32(clock.isStartStopSyncEnabled() ? 1 : 0); });
        return true;
    }
    if (verb == "enabled/get") {
        sendFixed<64>(reply, "/clock/enabled.reply", token,
                      [&](Out& p) { p << osc::int32(clock.isLinkEnabled() ? 1 : 0); });
        return true;
    }
    if (verb == "time/now/get") {
        sendFixed<64>(reply, "/clock/time/now.reply", token, [&](Out& p) { p << osc::int64(clock.ntpNowMicros()); });
        return true;
    }
    if (verb == "peers/count/get") {
        sendFixed<64>(reply, "/clock/peers/count.reply", token,
                      [&](Out& p) { p << osc::int32(int32_t(clock.numPeers())); });
        return true;
    }
    if (verb == "capabilities/get") {
        sendFixed<192>(reply, "/clock/capabilities.reply", token, [&](Out& p) {
            p << "link" << osc::int32(1) << "link_audio" << osc::int32(1) << "midi" << osc::int32(1);
        });
        return true;
    }
    // Nothing has been sent at this point, so the caller is free to answer an unknown verb itself.
    return false;
}

}  // namespace
}  // namespace clock_timeline_verbs_file

bool handleClockCoreOsc(CorvClock& clock, const uint8_t* data, uint32_t size, const ClockReplyFn& reply) {
    using namespace clock_timeline_verbs_file;
    // The size test comes first so that the comparison stays inside the packet. Data without the
    // prefix is left to the caller.
    if (!data || size < 8 || std::memcmp(data, kClockPrefix, kClockPrefixLen) != 0) return false;
    try {
        const osc::ReceivedMessage msg(
            osc::ReceivedPacket(reinterpret_cast<const char*>(data), osc::osc_bundle_element_size_t(size)));
        const std::optional<int32_t> token = echoToken(msg);
        // The prefix was matched byte by byte, so the address has at least 7 characters and substr
        // cannot throw. An address of just "/clock/" leaves an empty verb, which matches nothing.
        const Target target = splitTimeline(clock, std::string_view(msg.AddressPattern()).substr(kClockPrefixLen));
        // The refusal gets the raw packet, because replyClockUnsupported parses it anew to find
        // the address and the token.
        return runVerb(clock, target, msg, reply, token, [&] { replyClockUnsupported(data, size, reply); });
    } catch (const osc::Exception&) {
        // Malformed: handled, without an answer.
        return true;
    }
}

void replyClockUnsupported(const uint8_t* data, uint32_t size, const ClockReplyFn& reply) {
    using namespace clock_timeline_verbs_file;
    // Works without handleClockCoreOsc, so it repeats the checks on the packet; OSC messages have
    // a size that is a multiple of 4.
    if (!data || size == 0 || size % 4 != 0) return;
    try {
        const osc::ReceivedMessage msg(
            osc::ReceivedPacket(reinterpret_cast<const char*>(data), osc::osc_bundle_element_size_t(size)));
        const std::optional<int32_t> token = echoToken(msg);
        const char* address = msg.AddressPattern();
        // The refused address is sent back as the first argument, so a client can tell which
        // request is meant. One too long for the buffer gets no answer.
        sendFixed<192>(reply, "/clock/unsupported", token, [&](osc::OutboundPacketStream& p) { p << address; });
    } catch (const osc::Exception&) {
    }
}

void appendTimelineRows(osc::OutboundPacketStream& out, const std::vector<TimelineInfo>& rows) {
    // Six arguments per row and no row count: two rows and an echo token make 13 arguments, and an
    // empty list adds none.
    for (const TimelineInfo& r : rows) {
        out << r.name.c_str() << r.raw.c_str() << float(r.bpm) << osc::int32(r.clocking ? 1 : 0)
            << osc::int32(r.stale ? 1 : 0) << osc::int32(r.primary ? 1 : 0);
    }
}
