// The host side's one outbound path.
//
// Producers on any thread queue (route, token, packet) on the non-real-time
// egress lane and return at once; the gateway thread drains that lane and
// the audio thread's reply ring into dispatchEgress, which alone sends on
// the transport. A lost packet is never reported to its producer.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "transport/IOscTransport.h"

using DebugSinkFn = std::function<void(const std::string& text)>;
using EgressInterceptorFn = std::function<bool(const uint8_t* osc, uint32_t len)>;

class OscEgress {
public:
    // Producers (any thread).
    void frame(Route route, uint32_t token, const uint8_t* osc, uint32_t size);
    void reply(uint32_t token, const uint8_t* data, uint32_t size);
    void sendToCaller(uint32_t token, const uint8_t* data, uint32_t size);
    // To the subscribers of one broadcast route.
    void broadcast(Route route, const uint8_t* data, uint32_t size);
    void debug(const char* text, uint32_t len);
    // Only when the transport reports notify subscribers.
    void sendStateChange(const char* state, const char* reason);
    void sendSetup(int sampleRate, int bufferSize, uint32_t generation);
    // Always, to the one caller.
    void sendStateChangeTo(uint32_t token, const char* state, const char* reason);

    // Gateway side. dispatchEgress takes a record's route word: a value no
    // route has is delivered like Route::Notify.
    void init(IOscTransport* transport, const DebugSinkFn* onDebug);
    void setInterceptor(EgressInterceptorFn interceptor);
    void dispatchEgress(uint32_t originToken, uint32_t route, const uint8_t* osc, uint32_t oscLen);
    void deliverDebug(const char* text, uint32_t len);

    // Subscriptions (gateway thread), passed to the bound transport; without
    // one the bool operations answer false and the others do nothing.
    bool subscribe(Route route, uint32_t token);
    void unsubscribe(Route route, uint32_t token);
    void subscribeNotifyPort(int port);
    void clearNotify();
    // Any thread.
    bool hasNotifySubscribers() const;
    // The transport's replies held for a slow peer (IOscTransport::holdsReplies).
    bool holdsReplies() const;
    void releaseHeld();
    // The bound transport's answers (IOscTransport); without one, the
    // process's own callers are all there is: local, and no port.
    bool callerIsLocal(uint32_t token) const;
    std::vector<int> listeningPorts() const;

private:
    IOscTransport* mTransport = nullptr;
    const DebugSinkFn* mOnDebug = nullptr;
    EgressInterceptorFn mInterceptor;
};
