/*
 * Carries OSC packets out of the host in two halves. On the producer side every message is built
 * in a local buffer if needed and ends in frame, which queues it with a route and a token. On the
 * gateway side dispatchEgress takes one queued record and hands it to the debug sink, the
 * interceptor or the transport, in that order. init binds the transport and sink; until then
 * records reach at most the interceptor, and subscription calls have no effect.
 */
#include "transport/OscEgress.h"

#include <oscpack/osc/OscOutboundPacketStream.h>

#include <exception>

#include "log/EngineLog.h"
#include "lanes/CoreRings.h"

namespace osc_egress_file {
namespace {

// The OSC stream reads a C string up to its terminator, so a null pointer must not reach it.
const char* orEmpty(const char* s) { return s != nullptr ? s : ""; }

}  // namespace
}  // namespace osc_egress_file

void OscEgress::frame(Route route, uint32_t token, const uint8_t* osc, uint32_t size) {
    (void)cv_egress_nrt_write(route, token, osc, size);
}

void OscEgress::reply(uint32_t token, const uint8_t* data, uint32_t size) {
    frame(Route::Reply, token, data, size);
}
void OscEgress::sendToCaller(uint32_t token, const uint8_t* data, uint32_t size) {
    frame(Route::SendToCaller, token, data, size);
}
void OscEgress::broadcast(Route route, const uint8_t* data, uint32_t size) {
    // Token 0 names no caller; the route alone decides who receives the packet.
    frame(route, 0, data, size);
}

void OscEgress::debug(const char* text, uint32_t len) {
    uint8_t buf[kDebugMessageMax];
    uint32_t carried = 0;
    const uint32_t size = cv_debug_message(text, len, buf, &carried);
    // The Notify route is only a label here: dispatchEgress recognises debug text before it looks
    // at the route.
    frame(Route::Notify, 0, buf, size);
}

namespace osc_egress_file {
namespace {

// An encoder overflow drops the notice; it must never end the caller.
template <size_t N, typename Fill>
bool encode(char (&buf)[N], Fill fill, uint32_t& size) {
    try {
        osc::OutboundPacketStream p(buf, N);
        fill(p);
        // Set only once the whole message fitted, so after a false result the caller must not send
        // the buffer.
        size = static_cast<uint32_t>(p.Size());
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace
}  // namespace osc_egress_file

void OscEgress::sendStateChange(const char* state, const char* reason) {
    // Asked before encoding, so that without subscribers nothing is built or queued.
    if (!hasNotifySubscribers()) return;
    char buf[512];
    uint32_t size = 0;
    // The padded address takes 24 bytes and the type tags 4, which leaves 484 of the 512 for both
    // padded strings. Longer texts drop the whole notice; they are not cut short.
    if (!osc_egress_file::encode(buf, [&](osc::OutboundPacketStream& p) {
            p << osc::BeginMessage("/corvantine/statechange") << osc_egress_file::orEmpty(state) << osc_egress_file::orEmpty(reason)
              << osc::EndMessage;
        }, size)) {
        return;
    }
    frame(Route::Notify, 0, reinterpret_cast<const uint8_t*>(buf), size);
}

void OscEgress::sendSetup(int sampleRate, int bufferSize, uint32_t generation) {
    if (!hasNotifySubscribers()) return;
    char buf[256];
    uint32_t size = 0;
    if (!osc_egress_file::encode(buf, [&](osc::OutboundPacketStream& p) {
            // OSC integers of this type are signed, so a generation of 4294967295 arrives as -1
            // and a receiver must compare it as 32 bits.
            p << osc::BeginMessage("/corvantine/setup") << static_cast<osc::int32>(sampleRate)
              << static_cast<osc::int32>(bufferSize) << static_cast<osc::int32>(generation)
              << osc::EndMessage;
        }, size)) {
        return;
    }
    frame(Route::Notify, 0, reinterpret_cast<const uint8_t*>(buf), size);
}

void OscEgress::sendStateChangeTo(uint32_t token, const char* state, const char* reason) {
    char buf[512];
    uint32_t size = 0;
    if (!osc_egress_file::encode(buf, [&](osc::OutboundPacketStream& p) {
            p << osc::BeginMessage("/corvantine/statechange") << osc_egress_file::orEmpty(state) << osc_egress_file::orEmpty(reason)
              << osc::EndMessage;
        }, size)) {
        return;
    }
    // Goes out as a reply to one token, so it reaches a caller that has not subscribed.
    frame(Route::Reply, token, reinterpret_cast<const uint8_t*>(buf), size);
}

void OscEgress::init(IOscTransport* transport, const DebugSinkFn* onDebug) {
    // Both pointers are kept, not what they point to, so transport and sink must outlive their use
    // here.
    mTransport = transport;
    mOnDebug = onDebug;
}

void OscEgress::setInterceptor(EgressInterceptorFn interceptor) {
    // No lock guards this against dispatchEgress, so the interceptor must not be replaced while a
    // record is being dispatched.
    mInterceptor = std::move(interceptor);
}

void OscEgress::dispatchEgress(uint32_t originToken, uint32_t route, const uint8_t* osc,
                               uint32_t oscLen) {
    if (osc == nullptr) return;
    // Log lines go to the debug sink whatever their route, never to a client.
    const char* text = nullptr;
    uint32_t textLen = 0;
    if (cv_debug_text(osc, oscLen, &text, &textLen)) {
        deliverDebug(text, textLen);
        return;
    }
    // A true answer consumes the packet. The interceptor comes before the transport test, so it
    // also sees packets when no transport is bound.
    if (mInterceptor && mInterceptor(osc, oscLen)) return;
    if (mTransport == nullptr) return;
    const Route r = routeOfWord(route);
    // These two routes go to the one caller named by the token, and the last argument tells them
    // apart: true only for SendToCaller. For every other route the token is ignored.
    if (r == Route::Reply || r == Route::SendToCaller)
        (void)mTransport->send(originToken, osc, oscLen, r == Route::SendToCaller);
    else
        mTransport->broadcast(r, osc, oscLen);
}

void OscEgress::deliverDebug(const char* text, uint32_t len) {
    // The pointer may be null or the function it points to empty; calling an empty std::function
    // would throw.
    if (mOnDebug == nullptr || !*mOnDebug) return;
    (*mOnDebug)(std::string(text, len));
}

bool OscEgress::subscribe(Route route, uint32_t token) {
    return mTransport != nullptr && mTransport->subscribe(route, token);
}
void OscEgress::unsubscribe(Route route, uint32_t token) {
    if (mTransport != nullptr) mTransport->unsubscribe(route, token);
}
void OscEgress::subscribeNotifyPort(int port) {
    if (mTransport != nullptr) mTransport->subscribeNotifyPort(port);
}
void OscEgress::clearNotify() {
    if (mTransport != nullptr) mTransport->clearNotify();
}
bool OscEgress::hasNotifySubscribers() const {
    return mTransport != nullptr && mTransport->hasNotifySubscribers();
}
bool OscEgress::holdsReplies() const { return mTransport != nullptr && mTransport->holdsReplies(); }
void OscEgress::releaseHeld() {
    if (mTransport != nullptr) mTransport->releaseHeld();
}
bool OscEgress::callerIsLocal(uint32_t token) const {
    return mTransport == nullptr || mTransport->callerIsLocal(token);
}
std::vector<int> OscEgress::listeningPorts() const {
    return mTransport != nullptr ? mTransport->listeningPorts() : std::vector<int>{};
}
