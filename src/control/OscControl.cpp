/*
 * Handles "/osc/" commands: relaying a client's OSC packet to another host, and configuring the
 * cue server that receives OSC. A send is validated, checked against the relay rules if the caller
 * is remote, and then goes out at once or after a background lookup of the host name. Both paths
 * meet in sendResolved, which checks the final address. Cue settings live in mPort, mLoopback and
 * mCuesOn and are handed to the service together. The sender list must be set before init, because
 * the running service keeps a pointer to it.
 */
#include "control/OscControl.h"

#include <oscpack/osc/OscOutboundPacketStream.h>
#include <oscpack/osc/OscReceivedElements.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <exception>
#include <limits>
#include <string>

#include "control/RelayDestination.h"
#include "log/EngineLog.h"
#include "synth/common/LogText.h"
#include "transport/OscEgress.h"
#include "transport/HostAddresses.h"
#include "transport/SubscribeAck.h"
#include "transport/WireBytes.h"
#include "osc_codec.h"
#include "synth/common/QX_OSCUtil.h"

namespace osc_control_file {
namespace {

constexpr char kOscPrefix[] = "/osc/";
constexpr NotifyCategory kOscNotify{Route::Osc, "/osc/notify/subscribe", "/osc/notify/unsubscribe",
                                    "/osc/notify/subscribe.reply"};

using ArgIt = osc::ReceivedMessageArgumentIterator;

// A float read as an int: truncated toward zero, NaN as 0 and anything
// beyond the int range held at its ends.
int32_t truncateToInt(float f) {
    if (std::isnan(f)) return 0;
    // 2147483648 is exact as a float whereas the largest int32 is not, so the upper test uses >=
    // on the value just past the range. The lower bound is itself a valid int32, hence the strict
    // < below. 1e10 gives 2147483647, and -2.9 gives -2.
    if (f >= 2147483648.0f) return std::numeric_limits<int32_t>::max();
    if (f < -2147483648.0f) return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(f);
}

// Consumes one argument even when its type is unsuitable and the default is returned, so later
// arguments keep their positions.
int32_t argInt(ArgIt& it, const ArgIt& end, int32_t dflt) {
    if (it == end) return dflt;
    const osc::ReceivedMessageArgument a = *it;
    ++it;
    switch (a.TypeTag()) {
        case 'i': return a.AsInt32Unchecked();
        // Keeps the low 32 bits: 4294967297 reads as 1.
        case 'h': return static_cast<int32_t>(static_cast<uint32_t>(a.AsInt64Unchecked()));
        case 'f': return truncateToInt(a.AsFloatUnchecked());
        default: return dflt;
    }
}

// Like argInt, it uses up an argument of the wrong type and returns the default for it.
bool argBool(ArgIt& it, const ArgIt& end, bool dflt) {
    if (it == end) return dflt;
    const osc::ReceivedMessageArgument a = *it;
    ++it;
    switch (a.TypeTag()) {
        case 'T': return true;
        case 'F': return false;
        case 'i': return a.AsInt32Unchecked() != 0;
        case 'f': return a.AsFloatUnchecked() != 0.0f;
        default: return dflt;
    }
}

// Client text in a log line, escaped so that no line can be forged.
std::string printable(const std::string& text) {
    // Reserves four output bytes per input byte plus one, so "abc" gets 13, then trims to the
    // length log_escape returns.
    std::string out(text.size() * 4 + 1, '\0');
    out.resize(log_escape(out.data(), out.size(), text.data(), text.size()));
    return out;
}

void warnDropped(const std::string& host, int port, int innerLen) {
    cv_log("WARNING: /osc/send dropped — bad host/port/blob (host='%s' port=%d innerLen=%d)",
           printable(host).c_str(), port, innerLen);
}

// Whether the bytes are exactly one OSC message or bundle, nothing before or
// after it: the server relays OSC, never arbitrary bytes to arbitrary hosts.
bool isWholeOscPacket(const uint8_t* data, size_t len, uint32_t depth) {
    namespace codec = corvantine_osc::osc;
    // OSC packets are a multiple of four bytes long. This also rejects an empty bundle element,
    // whose size word is 0.
    if (len == 0 || len % 4 != 0) return false;
    if (OSC_IsBundle(data, len)) {
        // The depth limit bounds the recursion on nested bundles. The 16 bytes are the "#bundle"
        // string with its terminator and the time tag; a bundle of just this header has no
        // elements and passes.
        if (depth >= codec::kMaxDepth || len < 16) return false;
        size_t pos = 16;
        while (pos < len) {
            if (len - pos < 4) return false;
            const uint32_t size = (uint32_t(data[pos]) << 24) | (uint32_t(data[pos + 1]) << 16) |
                                  (uint32_t(data[pos + 2]) << 8) | uint32_t(data[pos + 3]);
            pos += 4;
            // Compared with the bytes left rather than by adding to pos, which rules out overflow
            // for a huge size. In a 28-byte bundle with one 8-byte element, pos goes from 16 to
            // 20, 8 fits in 28 - 20, and pos ends at 28.
            if (size > len - pos || !isWholeOscPacket(data + pos, size, depth + 1)) return false;
            pos += size;
        }
        return true;
    }
    // Encoding the decoded message again shows how many bytes it really uses: a 12-byte message
    // with 4 stray bytes behind it decodes, but encodes to 12 rather than 16 and is refused.
    const auto msg = codec::decode(data, len);
    // The decoder ignores bytes after the last argument; a relay must not.
    return msg && codec::encode(msg->address, msg->args).size() == len;
}

}  // namespace
}  // namespace osc_control_file

OscControl::~OscControl() { shutdown(); }

void OscControl::init(OscEgress* egress) {
    mEgress = egress;
    if (mOsc != nullptr) return;
    mOsc = cv_osc_create(this, &OscControl::emitCb);
    // Without an earlier setSenderPolicy the list is built here with no networks, so the callback
    // below always has one to consult.
    if (!mAllow) mAllow = std::make_unique<SenderAllowList>(std::vector<SenderNetwork>{}, mBoundBeyondLoopback);
    // The service receives a raw pointer, so mAllow must not be replaced or freed until
    // cv_osc_destroy has run.
    cv_osc_set_cue_admit(mOsc, &OscControl::cueAdmit, mAllow.get());
    // Closed in shutdown before this object goes: no callback runs after.
    mResolver = std::make_unique<BackgroundResolver>(
        [this](const std::string& numeric, int port, const std::vector<uint8_t>& data, uint64_t caller) {
            // The caller travels through the resolver packed in one integer and is unpacked here,
            // so the address check still knows whether it was remote.
            sendResolved(numeric, port, data.data(), static_cast<uint32_t>(data.size()), RelayCaller::from(caller));
        },
        [this](const std::string& host, int port, const std::vector<uint8_t>&, uint64_t caller) {
            cv_log("WARNING: /osc/send dropped \xe2\x80\x94 the host name does not resolve (host='%s' port=%d)",
                   osc_control_file::printable(host).c_str(), port);
            answerFail(RelayCaller::from(caller).token, "the host name does not resolve");
        });
}

int32_t OscControl::cueAdmit(void* ctx, const uint8_t* ip, uint32_t ipLen, uint8_t* reply, uint32_t replyCap,
                             uint32_t* replyLen) {
    // The context is the allow list itself, as registered in init, and not the OscControl.
    return static_cast<SenderAllowList*>(ctx)->admit(ip, ipLen, SenderClaim::Datagram, "cue port", reply, replyCap,
                                                      replyLen);
}

void OscControl::setSenderPolicy(std::vector<SenderNetwork> allowed, bool boundBeyondLoopback) {
    // A running cue server holds the list it was given.
    if (mOsc != nullptr) return;
    mBoundBeyondLoopback = boundBeyondLoopback;
    mAllow = std::make_unique<SenderAllowList>(std::move(allowed), boundBeyondLoopback);
}

// Must be asked before a new loopback value is stored. Turning loopback off is allowed only when
// the server itself is bound beyond loopback; otherwise the caller gets "/fail" naming the
// command.
bool OscControl::cueSettingsAllowed(uint32_t token, const char* command, bool loopback) {
    if (loopback || mBoundBeyondLoopback) return true;
    if (mEgress != nullptr) {
        // Sized for the fixed sentence and the command names in use. The longest,
        // "/osc/cue-server/loopback", makes 8 + 4 + 28 + 76 = 116 bytes.
        char buf[160];
        ::osc::OutboundPacketStream p(buf, sizeof buf);
        p << ::osc::BeginMessage("/fail") << command
          << "the cue server stays on loopback while the server is bound to loopback (-B)" << ::osc::EndMessage;
        mEgress->reply(token, reinterpret_cast<const uint8_t*>(p.Data()), static_cast<uint32_t>(p.Size()));
    }
    return false;
}

void OscControl::shutdown() {
    // The resolver's helper may outlive us; after close it touches nothing.
    if (mResolver) mResolver->close();
    mResolver.reset();
    // The resolver is gone by this point, which matters because its callback sends through mOsc.
    if (mOsc == nullptr) return;
    cv_osc_destroy(mOsc);
    mOsc = nullptr;
}

void OscControl::applyCueConfig() {
    if (mOsc != nullptr) cv_osc_configure(mOsc, mPort, mLoopback ? 1 : 0, mCuesOn ? 1 : 0);
}

void OscControl::emitCb(void* ctx, int32_t kind, const uint8_t* osc, uint32_t len) {
    auto* self = static_cast<OscControl*>(ctx);
    // Only kind 0 is forwarded, and always as a broadcast; this service has no reply path here.
    if (kind != 0 || self == nullptr || self->mEgress == nullptr) return;
    self->mEgress->broadcast(Route::Osc, osc, len);
}

void OscControl::send(const std::string& host, int port, const uint8_t* blob, uint32_t blobLen,
                      RelayCaller caller) {
    // Holds an address if the host can be settled without a background lookup, and is empty
    // otherwise.
    const auto numeric = lookupHostInline(host);
    if (caller.remote) {
        // This server's ports are refused wherever the name leads, before
        // any lookup; an address known at once is named first, as it says more.
        std::vector<int> ownPorts = mEgress != nullptr ? mEgress->listeningPorts() : std::vector<int>{};
        // The cue server's port is added separately from the router's listening ports, so a relay
        // cannot target it either.
        if (mPort > 0) ownPorts.push_back(mPort);
        std::string why = numeric ? relayAddressRefusal(*numeric, HostAddresses::shared()) : std::string();
        // The port is judged only if the address gave no reason, so the caller gets one
        // explanation.
        if (why.empty()) why = relayPortRefusal(port, ownPorts);
        if (!why.empty()) return refuseRelay(caller.token, numeric ? *numeric : host, port, why);
    }
    if (numeric) {
        sendResolved(*numeric, port, blob, blobLen, caller);
        return;
    }
    // The blob is copied because the lookup may finish after the packet's buffer is gone. A false
    // result means the request was not queued, and the caller is told to retry.
    if (!mResolver || !mResolver->submit(host, port, std::vector<uint8_t>(blob, blob + blobLen), caller.word())) {
        cv_log("WARNING: /osc/send dropped — too many host lookups pending (host='%s')",
               osc_control_file::printable(host).c_str());
        answerFail(caller.token, "too many host name lookups are pending; send it again later");
    }
}

void OscControl::sendResolved(const std::string& numeric, int port, const uint8_t* blob, uint32_t blobLen,
                              RelayCaller caller) {
    // For a name that needed a lookup this is the first check of its address, since send could
    // judge only the port. Removing it would let a remote caller reach a refused address through a
    // host name.
    if (caller.remote) {
        const std::string why = relayAddressRefusal(numeric, HostAddresses::shared());
        if (!why.empty()) return refuseRelay(caller.token, numeric, port, why);
    }
    cv_osc_send(mOsc, bytesOf(numeric), static_cast<uint32_t>(numeric.size()), port, blob, blobLen);
}

void OscControl::answerFail(uint32_t token, const std::string& why) {
    if (mEgress == nullptr) return;
    // Sized from the reason: the fixed parts and padding take at most 28 bytes, so the 96 leave
    // ample room.
    std::vector<char> buf(96 + why.size());
    ::osc::OutboundPacketStream p(buf.data(), buf.size());
    p << ::osc::BeginMessage("/fail") << "/osc/send" << why.c_str() << ::osc::EndMessage;
    mEgress->reply(token, reinterpret_cast<const uint8_t*>(p.Data()), static_cast<uint32_t>(p.Size()));
}

// The log line names host and port, while the caller receives only the reason.
void OscControl::refuseRelay(uint32_t token, const std::string& host, int port, const std::string& why) {
    cv_log("WARNING: /osc/send refused — %s (host='%s' port=%d)", why.c_str(),
           osc_control_file::printable(host).c_str(), port);
    answerFail(token, why);
}

void OscControl::refuseNotOsc(uint32_t token, const std::string& host, int port, int innerLen) {
    cv_log("WARNING: /osc/send dropped — blob is not an OSC message or bundle "
           "(host='%s' port=%d innerLen=%d)",
           osc_control_file::printable(host).c_str(), port, innerLen);
    answerFail(token, "blob is not an OSC message or bundle");
}

bool OscControl::handleOscCommand(const DrainCallCtx& meta, const uint8_t* data, uint32_t size) {
    using namespace osc_control_file;
    if (data == nullptr || size < 6 || std::memcmp(data, kOscPrefix, 5) != 0) return false;
    const char* address = reinterpret_cast<const char*>(data);
    // Bounded by size, because a malformed packet may lack the terminator.
    const size_t addrLen = strnlen(address, size);
    const std::string addr(address, addrLen);
    const uint32_t token = meta.sourceId;

    if (handleNotifySubscription(mEgress, kOscNotify, token, data, size)) return true;

    try {
        const osc::ReceivedPacket packet(address, static_cast<osc::osc_bundle_element_size_t>(size));
        if (packet.IsBundle()) return true;
        const osc::ReceivedMessage msg(packet);
        ArgIt it = msg.ArgumentsBegin();
        const ArgIt end = msg.ArgumentsEnd();

        if (addr == "/osc/send") {
            std::string host;
            // A missing host leaves the string empty and the iterator in place, so the port is
            // still read from the first argument and the command fails below with one complete
            // message.
            if (it != end && it->TypeTag() == 's') {
                host = it->AsStringUnchecked();
                ++it;
            }
            const int32_t port = argInt(it, end, 0);
            const void* blob = nullptr;
            osc::osc_bundle_element_size_t blobLen = 0;
            if (it != end && it->TypeTag() == 'b') it->AsBlobUnchecked(blob, blobLen);
            const auto* inner = static_cast<const uint8_t*>(blob);
            // The port is tested as an int32 before use, so 0, 65536 and negative numbers are all
            // refused.
            if (mOsc == nullptr || blob == nullptr || blobLen <= 0 || port <= 0 || port > 65535 || host.empty()) {
                warnDropped(host, port, blob != nullptr ? static_cast<int>(blobLen) : 0);
                answerFail(token, "it needs a host, a port from 1 to 65535 and an OSC packet as a blob");
            } else if (!isWholeOscPacket(inner, static_cast<size_t>(blobLen), 0))
                refuseNotOsc(token, host, port, static_cast<int>(blobLen));
            else
                send(host, port, inner, static_cast<uint32_t>(blobLen),
                     RelayCaller{token, mEgress != nullptr && !mEgress->callerIsLocal(token)});
        } else if (addr == "/osc/cue-server/config") {
            // Read into locals first, so a refusal leaves all three settings as they were. Absent
            // arguments keep the current values: 4560 and F change the port and loopback and leave
            // the cue switch alone.
            const int port = argInt(it, end, mPort);
            const bool loopback = argBool(it, end, mLoopback);
            const bool cuesOn = argBool(it, end, mCuesOn);
            if (!cueSettingsAllowed(token, "/osc/cue-server/config", loopback)) return true;
            mPort = port;
            mLoopback = loopback;
            mCuesOn = cuesOn;
            applyCueConfig();
        } else if (addr == "/osc/cue-server/cues-on") {
            // Needs no permission check, because it does not change where the cue server listens.
            mCuesOn = argBool(it, end, mCuesOn);
            applyCueConfig();
        } else if (addr == "/osc/cue-server/loopback") {
            const bool loopback = argBool(it, end, mLoopback);
            if (!cueSettingsAllowed(token, "/osc/cue-server/loopback", loopback)) return true;
            mLoopback = loopback;
            applyCueConfig();
        }
    } catch (const osc::Exception&) {
        // A malformed packet is consumed without effect or answer.
    }
    // Everything under the prefix counts as handled, including unknown "/osc/" addresses, which
    // get no answer.
    return true;
}
