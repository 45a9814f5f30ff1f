/*
 * Answers the /clock/ OSC messages about Link visibility, peer name, reset, change notices and the
 * peer list. handleLinkCommand checks size and prefix, offers the packet to handleClockCoreOsc and
 * parses it here only when that declines. Replies are built by sendSmall or sendPeers and go out
 * through a callback bound to the caller's token. A result of true means the packet is dealt with,
 * and false leaves it to whoever called.
 */
#include <oscpack/osc/OscOutboundPacketStream.h>
#include <oscpack/osc/OscReceivedElements.h>

#include <cstring>
#include <string>
#include <vector>

#include "ClockVerbs.h"
#include "EngineControl.h"
#include "OscEgress.h"
#include "SubscribeAck.h"

namespace {

// The address is copied, but each argument only points into the received packet, so a request must
// not outlive the packet's bytes.
struct LinkRequest {
    std::string address;
    std::vector<osc::ReceivedMessageArgument> args;
    bool hasToken = false;
    int32_t token = 0;
};

// Throws an osc::Exception when the packet is malformed; handleLinkCommand calls it inside its try
// block for that reason.
LinkRequest parseLinkRequest(const uint8_t* data, uint32_t size) {
    const osc::ReceivedPacket packet(reinterpret_cast<const char*>(data), osc::osc_bundle_element_size_t(size));
    const osc::ReceivedMessage msg(packet);
    LinkRequest r;
    r.address = msg.AddressPattern();
    for (auto it = msg.ArgumentsBegin(); it != msg.ArgumentsEnd(); ++it) r.args.push_back(*it);
    // A trailing int32 is taken as the caller's token whatever the address, so
    // "/clock/visibility/get 42" is answered with the visibility followed by 42.
    if (!r.args.empty() && r.args.back().IsInt32()) {
        r.hasToken = true;
        r.token = int32_t(r.args.back().AsInt32Unchecked());
    }
    return r;
}

// N must cover the padded address, the type tags and the arguments. A 256-byte peer name with a
// token needs 24 + 4 + 260 + 4 = 292 bytes, which fits the 512 used for it. On overflow the stream
// throws before reply is called, so no partial message leaves.
template <size_t N, typename Fill>
void sendSmall(const ClockReplyFn& reply, const char* address, Fill fill) {
    char buf[N];
    osc::OutboundPacketStream out(buf, sizeof buf);
    out << osc::BeginMessage(address);
    fill(out);
    out << osc::EndMessage;
    reply(reinterpret_cast<const uint8_t*>(out.Data()), uint32_t(out.Size()));
}

void sendPeers(const ClockReplyFn& reply, const std::vector<PeerInfo>& peers) {
    std::vector<char> buf(32768);
    osc::OutboundPacketStream out(buf.data(), buf.size());
    try {
        // The row count comes first because the rows are flattened into seven arguments each: two
        // peers give 1 + 14 = 15 arguments.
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

}  // namespace

bool EngineControl::handleLinkCommand(const DrainCallCtx& ctx, const uint8_t* data, uint32_t size) {
    // The size test must come first, as memcmp reads 7 bytes. One letter after the prefix already
    // pads the address to 12 bytes, and the type tags add 4, which gives the minimum of 16.
    if (size < 16 || !mCorvClock || std::memcmp(data, "/clock/", 7) != 0) return false;
    const uint32_t token = ctx.sourceId;
    // Captures the token by value; without an egress the replies are dropped and the command still
    // takes effect.
    const ClockReplyFn reply = [this, token](const uint8_t* d, uint32_t n) {
        if (mEgress) mEgress->reply(token, d, n);
    };
    if (handleClockCoreOsc(*mCorvClock, data, size, reply)) return true;

    CorvClock& clock = *mCorvClock;
    try {
        const LinkRequest req = parseLinkRequest(data, size);
        const std::string& a = req.address;
        // Appended as the last argument of a reply, so that a caller can match it to its request.
        const auto echo = [&req](osc::OutboundPacketStream& out) {
            if (req.hasToken) out << osc::int32(req.token);
        };
        if (a == "/clock/visibility") {
            if (req.args.empty() || !req.args[0].IsInt32()) return false;
            const int32_t mode = int32_t(req.args[0].AsInt32Unchecked());
            // Checked before the cast to the enum; a mode such as 3 is reported as not handled and
            // changes nothing.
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
            // Read before switching off, since afterwards the visibility to restore would be lost.
            // A clock that was already off stays off.
            const LinkVisibility v = clock.getLinkVisibility();
            clock.setLinkVisibility(LinkVisibility::Off);
            if (v != LinkVisibility::Off) clock.setLinkVisibility(v);
            return true;
        }
        if (a == "/clock/notify/subscribe") {
            if (mEgress) {
                // Subscribing comes before the current tempo and peer count are sent, so a change
                // between the two steps is not missed. The snapshot uses the notification
                // addresses, and the caller needs no separate query for its first values.
                mEgress->subscribeCallerToLinkNotify(token);
                ackSubscribeIfTokened(mEgress, token, data, size, "/clock/notify/subscribe.reply");
                const ClockReplyFn toCaller = [this, token](const uint8_t* d, uint32_t n) {
                    mEgress->sendToCaller(token, d, n);
                };
                sendSmall<64>(toCaller, "/clock/notify/tempo",
                              [&](osc::OutboundPacketStream& out) { out << clock.getBpm(); });
                sendSmall<64>(toCaller, "/clock/notify/peers",
                              [&](osc::OutboundPacketStream& out) { out << osc::int32(clock.numPeers()); });
            }
            return true;
        }
        if (a == "/clock/notify/unsubscribe") {
            if (mEgress) mEgress->unsubscribeCallerFromLinkNotify(token);
            return true;
        }
        if (a == "/clock/peers/get") {
            sendPeers(reply, clock.listPeers());
            return true;
        }
    } catch (const osc::Exception&) {
        return true;  // malformed: nothing is sent
    }
    // Reached only when no address above matched, since each matching branch returns.
    replyClockUnsupported(data, size, reply);
    return true;
}
