/*
 * Answers "/clock/" OSC commands for the engine's clock. handleLinkCommand checks the prefix,
 * offers the raw packet to handleClockCoreOsc, and decodes what is left into a LinkRequest that
 * the visibility, Link Audio, peer name, reset, subscription and peer list branches test in turn;
 * a command none of them takes ends in replyClockUnsupported. Replies are built with oscpack in a
 * local buffer and leave through a ClockReplyFn bound to the sender's token. oscpack reports
 * malformed input and full buffers by throwing, so decoding and branches share one try block that
 * drops such a packet unanswered.
 */
#include <oscpack/osc/OscOutboundPacketStream.h>
#include <oscpack/osc/OscReceivedElements.h>

#include <cstring>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "control/ClockTimelineVerbs.h"
#include "control/EngineControl.h"
#include "coreside/WorldAccess.h"
#include "transport/OscEgress.h"
#include "transport/SubscribeAck.h"

namespace engine_control_clock_file {
namespace {

constexpr NotifyCategory kClockNotify{Route::Link, "/clock/notify/subscribe", "/clock/notify/unsubscribe",
                                      "/clock/notify/subscribe.reply", StartState::EverySubscribeAfterAck};

// The address is an owned copy, but the arguments are oscpack views into the packet's bytes, so a
// request must not outlive the buffer it was parsed from.
struct LinkRequest {
    std::string address;
    std::vector<osc::ReceivedMessageArgument> args;
    // True when the last argument is an int32. That integer may equally be a command's value:
    // "/clock/visibility 1" also yields token 1, which is harmless because only the get replies
    // echo it.
    bool hasToken = false;
    int32_t token = 0;
};

// Throws osc::Exception on a malformed packet, so it has to be called inside the caller's try
// block.
LinkRequest parseLinkRequest(const uint8_t* data, uint32_t size) {
    const osc::ReceivedPacket packet(reinterpret_cast<const char*>(data), osc::osc_bundle_element_size_t(size));
    const osc::ReceivedMessage msg(packet);
    LinkRequest r;
    r.address = msg.AddressPattern();
    for (auto it = msg.ArgumentsBegin(); it != msg.ArgumentsEnd(); ++it) r.args.push_back(*it);
    // Only the final argument is considered: "/clock/visibility/get 42" gives token 42, and the
    // reply then carries the mode followed by 42.
    if (!r.args.empty() && r.args.back().IsInt32()) {
        r.hasToken = true;
        r.token = int32_t(r.args.back().AsInt32Unchecked());
    }
    return r;
}

// N must hold the padded address, the type tags and the values. When it does not, oscpack throws
// before reply is called, and the catch in handleLinkCommand ends the command without an answer.
template <size_t N, typename Fill>
void sendSmall(const ClockReplyFn& reply, const char* address, Fill fill) {
    char buf[N];
    osc::OutboundPacketStream out(buf, sizeof buf);
    out << osc::BeginMessage(address);
    fill(out);
    out << osc::EndMessage;
    reply(reinterpret_cast<const uint8_t*>(out.Data()), uint32_t(out.Size()));
}

// The count is followed by seven values per peer, so peer i starts at argument 1 + 7 * i.
void sendPeers(const ClockReplyFn& reply, const std::vector<PeerInfo>& peers) {
    std::vector<char> buf(32768);
    osc::OutboundPacketStream out(buf.data(), buf.size());
    try {
        out << osc::BeginMessage("/clock/peers.reply") << osc::int32(peers.size());
        for (const PeerInfo& p : peers)
            out << p.nodeId.c_str() << p.gatewayIp.c_str() << osc::int32(p.isLoopback ? 1 : 0)
                << p.measurementIp.c_str() << osc::int32(p.measurementPort) << p.audioIp.c_str()
                << osc::int32(p.audioPort);
        out << osc::EndMessage;
    } catch (const osc::OutOfBufferMemoryException&) {
        return;  // rows that do not fit are not sent at all
    }
    reply(reinterpret_cast<const uint8_t*>(out.Data()), uint32_t(out.Size()));
}

// Optional arguments in a fixed order: each slot takes the next argument when
// it has the slot's type and otherwise stays empty, leaving that argument to
// the slots after it.
class LinkArgs {
public:
    explicit LinkArgs(const std::vector<osc::ReceivedMessageArgument>& args) : mArgs(args) {}
    std::optional<std::string> str() {
        // The index moves only on a match. Given "peer" 5, the first str() takes "peer", the
        // second returns empty, and i32() still gets 5.
        if (mNext < mArgs.size() && mArgs[mNext].IsString()) return std::string(mArgs[mNext++].AsStringUnchecked());
        return std::nullopt;
    }
    std::optional<int32_t> i32() {
        if (mNext < mArgs.size() && mArgs[mNext].IsInt32()) return int32_t(mArgs[mNext++].AsInt32Unchecked());
        return std::nullopt;
    }
    std::optional<float> f32() {
        // Accepts the float tag alone; an integer 1 is not converted and leaves the slot empty.
        if (mNext < mArgs.size() && mArgs[mNext].IsFloat()) return mArgs[mNext++].AsFloatUnchecked();
        return std::nullopt;
    }

private:
    // Held by reference, so the argument vector must outlive this reader.
    const std::vector<osc::ReceivedMessageArgument>& mArgs;
    std::size_t mNext = 0;
};

// Counters wider than the wire's int32 saturate instead of wrapping negative.
osc::int32 counterWord(uint64_t v) { return osc::int32(v > 2147483647u ? 2147483647u : uint32_t(v)); }

void sendFlag(const ClockReplyFn& reply, const char* address, bool ok) {
    // 64 bytes cover the longest address passed here: "/clock/audio/input/latency/set.reply" pads
    // to 40, and the tags and the integer add 4 each, 48 in all.
    sendSmall<64>(reply, address, [&](osc::OutboundPacketStream& out) { out << osc::int32(ok ? 1 : 0); });
}

// Count first, then one group of values per row, then (for values added to
// a reply after its first form) a second group per row, so that a reader of
// the first form finds every value where it was; nothing when it does not fit.
template <typename Row, typename Fill, typename Later = std::nullptr_t>
void sendRows(const ClockReplyFn& reply, const char* address, std::size_t bufferSize, const std::vector<Row>& rows,
              Fill fill, Later later = nullptr) {
    std::vector<char> buf(bufferSize);
    osc::OutboundPacketStream out(buf.data(), buf.size());
    try {
        out << osc::BeginMessage(address) << osc::int32(rows.size());
        for (const Row& r : rows) fill(out, r);
        // A nullptr marks a reply without a second group; if constexpr discards the call, which
        // would not compile for that type. With two rows A and B the order is count, A, B, later
        // A, later B.
        if constexpr (!std::is_same_v<Later, std::nullptr_t>)
            for (const Row& r : rows) later(out, r);
        out << osc::EndMessage;
    } catch (const osc::OutOfBufferMemoryException&) {
        return;
    }
    reply(reinterpret_cast<const uint8_t*>(out.Data()), uint32_t(out.Size()));
}

// The Link Audio rows; false when the address is none of them.
bool handleLinkAudioCommand(CorvClock& clock, const LinkRequest& req, const ClockReplyFn& reply) {
    const std::string& a = req.address;
    LinkArgs args(req.args);
    if (a == "/clock/audio/channels/get") {
        // A list too long for the 8192 bytes gets no reply, yet the command still counts as
        // handled.
        sendRows(reply, "/clock/audio/channels.reply", 8192, clock.listLinkAudioChannels(),
                 [](osc::OutboundPacketStream& out, const LinkAudioChannel& c) {
                     out << c.channelId.c_str() << c.channelName.c_str() << c.peerId.c_str() << c.peerName.c_str();
                 });
        return true;
    }
    if (a == "/clock/audio/input/add") {
        const auto peer = args.str();
        const auto channel = args.str();
        // Kept in 64 bits so that bus + 1 below cannot overflow for the largest int32. A missing
        // bus becomes -1.
        const int64_t bus = args.i32().value_or(-1);
        const int64_t first = get_audio_first_private_bus_idx();
        const int64_t count = get_audio_bus_count();
        bool ok = false;
        // The bus and the one after it must both exist, and neither may lie below the first
        // private bus. With 128 buses and the first private one at 16, 16 to 126 pass, while 127
        // fails because 128 < 128 is false.
        if (peer && channel && count > 0 && first <= bus && bus + 1 < count)
            ok = clock.addLinkAudioInput(*peer, *channel, uint32_t(bus));
        sendFlag(reply, "/clock/audio/input/add.reply", ok);
        return true;
    }
    if (a == "/clock/audio/input/remove") {
        const auto peer = args.str();
        const auto channel = args.str();
        // Removal has no reply address, so a request lacking either name is consumed silently.
        if (peer && channel) clock.removeLinkAudioInput(*peer, *channel);
        return true;
    }
    if (a == "/clock/audio/input/clear") {
        clock.clearLinkAudioInputs();
        return true;
    }
    if (a == "/clock/audio/input/latency/set") {
        const auto peer = args.str();
        const auto channel = args.str();
        const auto seconds = args.f32();
        bool ok = false;
        // The comparison is false for NaN as well as for negative values, so both answer 0 without
        // reaching the clock.
        if (peer && channel && seconds && *seconds >= 0.f)
            ok = clock.setLinkAudioInputLatencySeconds(*peer, *channel, double(*seconds));
        sendFlag(reply, "/clock/audio/input/latency/set.reply", ok);
        return true;
    }
    if (a == "/clock/audio/sink/add") {
        const auto name = args.str();
        const int32_t bus = args.i32().value_or(-1);
        const int32_t channels = args.i32().value_or(0);
        bool ok = false;
        // The defaults of -1 and 0 make a missing bus or channel count fail here, and the sign
        // checks come before the casts to unsigned, which would turn -1 into a huge index.
        if (name && bus >= 0 && channels > 0) ok = clock.addLinkAudioSink(*name, uint32_t(bus), uint32_t(channels));
        sendFlag(reply, "/clock/audio/sink/add.reply", ok);
        return true;
    }
    if (a == "/clock/audio/sink/remove") {
        if (const auto name = args.str()) clock.removeLinkAudioSink(*name);
        return true;
    }
    if (a == "/clock/audio/sinks/get") {
        sendRows(reply, "/clock/audio/sinks.reply", 4096, clock.listLinkAudioSinks(),
                 [](osc::OutboundPacketStream& out, const ActiveSinkInfo& s) {
                     out << s.name.c_str() << osc::int32(s.busIdx) << osc::int32(s.numChannels)
                         << osc::int32(s.hasSubscriber ? 1 : 0);
                 });
        return true;
    }
    if (a == "/clock/audio/inputs/get") {
        const std::vector<LinkAudioInputStatus> rows = clock.listLinkAudioInputs();
        // The buffer grows with the list: three rows get 2560 bytes. The two extra units leave
        // room for the address and count, so an empty list is still answered with a count of 0.
        sendRows(reply, "/clock/audio/inputs.reply", 512 * (rows.size() + 2), rows,
                 [](osc::OutboundPacketStream& out, const LinkAudioInputStatus& r) {
                     // These fourteen values per row are the first form of the reply, and readers
                     // depend on their positions. bufferedSeconds is multiplied by 1000, so 0.025
                     // goes out as 25, while latencySeconds goes out unscaled.
                     out << r.peerName.c_str() << r.channelName.c_str() << osc::int32(r.busIdx)
                         << osc::int32(r.sampleRate) << osc::int32(r.sourceNumChannels)
                         << float(r.bufferedSeconds * 1000.f) << osc::int32(int(r.state))
                         << counterWord(r.droppedSourceBuffers) << counterWord(r.networkGapBuffers)
                         << counterWord(r.totalSourceBufferCalls) << counterWord(r.duplicateCountCalls)
                         << float(r.latencySeconds) << counterWord(r.seams) << counterWord(r.absentBlocks);
                 },
                 [](osc::OutboundPacketStream& out, const LinkAudioInputStatus& r) {
                     // New values belong in this second group. With two rows the first group fills
                     // arguments 1 to 28, so these land at 29 and 30 for the first row and 31 and
                     // 32 for the second.
                     out << counterWord(r.refillBlocks) << counterWord(r.lostSeams);
                 });
        return true;
    }
    return false;
}

}  // namespace
}  // namespace engine_control_clock_file

bool EngineControl::handleLinkCommand(const DrainCallCtx& ctx, const uint8_t* data, uint32_t size) {
    using namespace engine_control_clock_file;
    // The size test comes first so that memcmp never reads past a short packet. Sixteen bytes is
    // the smallest message with one character after the prefix: a padded address of 12 and a type
    // tag block of 4.
    if (size < 16 || !mCorvClock || std::memcmp(data, "/clock/", 7) != 0) return false;
    const uint32_t token = ctx.sourceId;
    // The token is captured by value, tying each reply to the sender of this command; without a
    // router replies are dropped.
    const ClockReplyFn reply = [this, token](const uint8_t* d, uint32_t n) {
        if (mEgress) mEgress->reply(token, d, n);
    };
    // A command taken here never reaches the branches below, so an address handled in both places
    // would be answered by the core only.
    if (handleClockCoreOsc(*mCorvClock, data, size, reply)) return true;

    CorvClock& clock = *mCorvClock;
    try {
        const LinkRequest req = parseLinkRequest(data, size);
        const std::string& a = req.address;
        const auto echo = [&req](osc::OutboundPacketStream& out) {
            if (req.hasToken) out << osc::int32(req.token);
        };
        if (a == "/clock/visibility") {
            // Returning false leaves the packet unclaimed, so a set command with a missing or
            // mistyped value gets no unsupported reply from here.
            if (req.args.empty() || !req.args[0].IsInt32()) return false;
            const int32_t mode = int32_t(req.args[0].AsInt32Unchecked());
            // Checked before the cast, so that no integer without a matching mode becomes a
            // LinkVisibility.
            if (mode < 0 || mode > 2) return false;
            clock.setLinkVisibility(LinkVisibility(mode));
            return true;
        }
        if (a == "/clock/visibility/get") {
            sendSmall<128>(reply, "/clock/visibility.reply", [&](osc::OutboundPacketStream& out) {
                out << osc::int32(int(clock.getLinkVisibility()));
                echo(out);
            });
            return true;
        }
        if (a == "/clock/audio/publish/set") {
            if (req.args.empty() || !req.args[0].IsInt32()) return false;
            clock.setLinkAudioPublish(req.args[0].AsInt32Unchecked() != 0);
            return true;
        }
        if (a == "/clock/audio/publish/get") {
            sendSmall<64>(reply, "/clock/audio/publish.reply", [&](osc::OutboundPacketStream& out) {
                out << osc::int32(clock.isLinkAudioPublishEnabled() ? 1 : 0);
                echo(out);
            });
            return true;
        }
        if (handleLinkAudioCommand(clock, req, reply)) return true;
        if (a == "/clock/peer_name/set") {
            if (req.args.empty() || !req.args[0].IsString()) return false;
            clock.setPeerName(req.args[0].AsStringUnchecked());
            return true;
        }
        if (a == "/clock/peer_name/get") {
            sendSmall<512>(reply, "/clock/peer_name.reply", [&](osc::OutboundPacketStream& out) {
                out << clock.peerName();
                echo(out);
            });
            return true;
        }
        if (a == "/clock/reset") {
            // Reset switches Link off and then back to the mode it had. The mode must be read
            // first, since the next call overwrites it; a clock that was already off stays off.
            const LinkVisibility v = clock.getLinkVisibility();
            clock.setLinkVisibility(LinkVisibility::Off);
            if (v != LinkVisibility::Off) clock.setLinkVisibility(v);
            return true;
        }
        // Decoded first: a malformed subscription joins nothing. Every
        // subscriber then starts from the current tempo and peer count.
        const auto sendClockState = [this, token] {
            const CorvClock& now = *mCorvClock;
            const ClockReplyFn toCaller = [this, token](const uint8_t* d, uint32_t n) {
                mEgress->sendToCaller(token, d, n);
            };
            sendSmall<64>(toCaller, "/clock/notify/tempo",
                          [&](osc::OutboundPacketStream& out) { out << now.getBpm(); });
            sendSmall<64>(toCaller, "/clock/notify/peers",
                          [&](osc::OutboundPacketStream& out) { out << osc::int32(now.numPeers()); });
        };
        if (handleNotifySubscription(mEgress, kClockNotify, token, data, size, sendClockState)) return true;
        // Unlike the visibility, publish and peer name replies, this one does not echo the
        // caller's token.
        if (a == "/clock/peers/get") {
            sendPeers(reply, clock.listPeers());
            return true;
        }
    } catch (const osc::Exception&) {
        return true;  // malformed: nothing is sent
    }
    // Reached only by well-formed commands that no branch took; they still count as handled.
    replyClockUnsupported(data, size, reply);
    return true;
}
