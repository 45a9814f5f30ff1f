// The one seam between the engine and the ways clients reach it.
//
// Inbound, a transport hands every received packet with its caller token to
// an IngestFn. Outbound, the router calls it on the gateway thread to answer
// one caller or to broadcast to the subscribers of one family.
#pragma once

#include <cstdint>
#include <functional>

#include "lanes/Route.h"

// Caller token 0 means "no caller": internal producers, broadcasts and the
// in-process host.
using IngestFn = std::function<void(const uint8_t* data, uint32_t len, uint32_t token)>;

class IOscTransport {
public:
    virtual ~IOscTransport() = default;

    // networkOnly: the packet is meant for a network or shared-memory peer;
    // a transport that delivers inside the process drops it.
    virtual bool send(uint32_t token, const uint8_t* data, uint32_t size, bool networkOnly) = 0;

    // The broadcast families, keyed by route; a route without subscribers
    // (Reply, SendToCaller) refuses every subscription and sends nothing.
    // subscribe answers whether the caller now counts as subscribed; each
    // transport says when a repeated subscription does.
    virtual bool subscribe(Route route, uint32_t token) = 0;
    virtual void unsubscribe(Route route, uint32_t token) = 0;
    virtual void broadcast(Route route, const uint8_t* data, uint32_t size) = 0;

    // The notify family alone has these. Producers of notify-only messages
    // build nothing when hasNotifySubscribers is false.
    virtual bool hasNotifySubscribers() const = 0;
    // A loopback UDP port named in a command, as a notify subscriber;
    // a transport without ports ignores it.
    virtual void subscribeNotifyPort(int port) = 0;
    // Empties the notify family only.
    virtual void clearNotify() = 0;
};
