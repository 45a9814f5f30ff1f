// The host side's one outbound path.
//
// Producers on any thread queue (route, token, packet) on the non-real-time
// egress lane and return at once; the gateway thread drains that lane and
// the audio thread's reply ring into dispatchEgress, which alone calls the
// transport. A lost packet is never reported to its producer.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "native/transport/IOscTransport.h"

using DebugSinkFn = std::function<void(const std::string& text)>;
using EgressInterceptorFn = std::function<bool(const uint8_t* osc, uint32_t len)>;

class OscEgress {
public:
    // Leading word of every egress record payload; any other value is
    // delivered like BROADCAST_NOTIFY.
    enum Route : uint32_t {
        REPLY = 0,
        SEND_TO_CALLER = 1,
        BROADCAST_NOTIFY = 2,
        BROADCAST_LINK = 3,
        BROADCAST_MIDI = 4,
        BROADCAST_GAMEPAD = 5,
        BROADCAST_OSC = 6,
    };

    static constexpr uint32_t kDebugTextMax = 960;

    // Producers (any thread).
    void frame(Route route, uint32_t token, const uint8_t* osc, uint32_t size);
    void reply(uint32_t token, const uint8_t* data, uint32_t size);
    void sendToCaller(uint32_t token, const uint8_t* data, uint32_t size);
    void broadcastToTargets(const uint8_t* data, uint32_t size);
    void broadcastLinkNotify(const uint8_t* data, uint32_t size);
    void broadcastMidiNotify(const uint8_t* data, uint32_t size);
    void broadcastGamepadNotify(const uint8_t* data, uint32_t size);
    void broadcastOscNotify(const uint8_t* data, uint32_t size);
    void debug(const char* text, uint32_t len);
    // Only when the transport reports notify subscribers.
    void sendStateChange(const char* state, const char* reason);
    void sendSetup(int sampleRate, int bufferSize, uint32_t generation);
    // Always, to the one caller.
    void sendStateChangeTo(uint32_t token, const char* state, const char* reason);

    // Gateway side.
    void init(IOscTransport* transport, const DebugSinkFn* onDebug);
    void setInterceptor(EgressInterceptorFn interceptor);
    void dispatchEgress(uint32_t originToken, uint32_t route, const uint8_t* osc, uint32_t oscLen);
    void deliverDebug(const char* text, uint32_t len);
    void deliverBroadcastNotify(const uint8_t* osc, uint32_t size);

    // Subscription facade (gateway thread); without a transport the bool
    // operations answer false and the others do nothing.
    bool subscribeCaller(uint32_t token);
    void unsubscribeCaller(uint32_t token);
    void clearSubscribers();
    void subscribeNotifyPort(int port);
    bool hasSubscribers() const;
    bool subscribeCallerToLinkNotify(uint32_t token);
    void unsubscribeCallerFromLinkNotify(uint32_t token);
    bool subscribeCallerToMidiNotify(uint32_t token);
    void unsubscribeCallerFromMidiNotify(uint32_t token);
    bool subscribeCallerToGamepadNotify(uint32_t token);
    void unsubscribeCallerFromGamepadNotify(uint32_t token);
    bool subscribeCallerToOscNotify(uint32_t token);
    void unsubscribeCallerFromOscNotify(uint32_t token);

private:
    IOscTransport* mTransport = nullptr;
    const DebugSinkFn* mOnDebug = nullptr;
    EgressInterceptorFn mInterceptor;
};
