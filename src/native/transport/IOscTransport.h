// The one seam between the engine and the ways clients reach it.
//
// Inbound, a transport hands every received packet with its caller token to
// an IngestFn. Outbound, the router calls it on the gateway thread to answer
// one caller or to broadcast to the subscribers of one category.
#pragma once

#include <cstdint>
#include <functional>

// Caller token 0 means "no caller": internal producers, broadcasts and the
// in-process host.
using IngestFn = std::function<void(const uint8_t* data, uint32_t len, uint32_t token)>;

class IOscTransport {
public:
    virtual ~IOscTransport() = default;

    // networkOnly: the packet is meant for a network or shared-memory peer;
    // a transport that delivers inside the process drops it.
    virtual bool send(uint32_t token, const uint8_t* data, uint32_t size, bool networkOnly) = 0;
    virtual void broadcastNotify(const uint8_t* data, uint32_t size) = 0;
    virtual void broadcastLink(const uint8_t* data, uint32_t size) = 0;
    // Also read off the gateway thread: producers of notify-only messages
    // build nothing when this is false.
    virtual bool hasNotifySubscribers() const = 0;
    virtual bool subscribeNotify(uint32_t token) = 0;
    virtual void subscribeNotifyPort(int port) = 0;
    virtual void unsubscribeNotify(uint32_t token) = 0;
    // Empties the notify category only.
    virtual void clearNotify() = 0;
    virtual bool subscribeLink(uint32_t token) = 0;
    virtual void unsubscribeLink(uint32_t token) = 0;
    virtual void broadcastMidi(const uint8_t* data, uint32_t size) = 0;
    virtual bool subscribeMidi(uint32_t token) = 0;
    virtual void unsubscribeMidi(uint32_t token) = 0;
    virtual void broadcastGamepad(const uint8_t* data, uint32_t size) = 0;
    virtual bool subscribeGamepad(uint32_t token) = 0;
    virtual void unsubscribeGamepad(uint32_t token) = 0;
    virtual void broadcastOsc(const uint8_t* data, uint32_t size) {
        (void)data;
        (void)size;
    }
    virtual bool subscribeOsc(uint32_t token) {
        (void)token;
        return false;
    }
    virtual void unsubscribeOsc(uint32_t token) { (void)token; }
};
