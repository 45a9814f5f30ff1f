// The one seam between the engine and the ways clients reach it.
//
// DESIGN
// Lifecycle: the start-up code builds a transport, gives it its IngestFn and
// hands it to the engine before the engine starts (without one the engine
// answers through its in-process transport). It starts receiving before the
// engine is ready (UDP, whose boot queue holds early packets) or once it is,
// and stays able to send until the engine has shut down, so that the last
// notices go out.
// Inbound: a socket transport's own receive threads call the IngestFn with
// every packet and its caller token (the shared-memory peer's commands are
// read from its plane by the gateway instead).
// Outbound: send and broadcast run on the gateway thread only, called by the
// router as it drains the egress rings; subscribe, unsubscribe and the
// notify-only members run there too, from the command handlers. send and
// broadcast may block on a write to a peer, and a transport may keep its
// subscriber table unguarded: that is why no other thread calls any of them.
// hasNotifySubscribers alone may be read on any thread; it waits for a
// short lock at most.
// The audio thread never calls a transport: its replies go into the reply
// ring, which the gateway drains.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "lanes/Route.h"

// Caller token 0 means "no caller": internal producers, broadcasts and the
// in-process host. False when the engine has no room for the caller's
// packet now, and took nothing: a stream offers it again once it has (its
// reader stops reading meanwhile, which slows the sender), a datagram
// transport tells the sender it was lost. True when the packet was taken,
// or dropped for good (malformed, or the engine is going).
using IngestFn = std::function<bool(const uint8_t* data, uint32_t len, uint32_t token)>;

class IOscTransport {
public:
    virtual ~IOscTransport() = default;

    // networkOnly: the packet is meant for a network or shared-memory peer;
    // a transport that delivers inside the process drops it.
    virtual bool send(uint32_t token, const uint8_t* data, uint32_t size, bool networkOnly) = 0;
    // The largest packet one send delivers whole, 0 when the transport
    // takes any the engine builds. The engine refuses a reply beyond it
    // with a "/fail" rather than send what cannot arrive.
    virtual uint32_t largestPacket() const { return 0; }

    // The broadcast families, keyed by route; a route without subscribers
    // (Reply, SendToCaller) refuses every subscription and sends nothing.
    // subscribe answers whether the caller now counts as subscribed; each
    // transport says when a repeated subscription does.
    virtual bool subscribe(Route route, uint32_t token) = 0;
    virtual void unsubscribe(Route route, uint32_t token) = 0;
    virtual void broadcast(Route route, const uint8_t* data, uint32_t size) = 0;

    // Whether the caller is on this machine, for the commands that name
    // files and the relays that may reach it; a caller the transport cannot
    // place is not. Any thread.
    virtual bool callerIsLocal(uint32_t token) const { (void)token; return true; }
    // The network ports it listens on (none for a Unix socket). Any thread.
    virtual std::vector<int> listeningPorts() const { return {}; }

    // A transport whose peer cannot wake the gateway when it has read (the
    // shared-memory plane) holds replies back itself and hands them on at
    // each gateway pass while holdsReplies says so. holdsReplies may be
    // asked on any thread, the audio thread included: it never waits.
    virtual bool holdsReplies() const { return false; }
    virtual void releaseHeld() {}

    // The notify family alone has these. Producers of notify-only messages
    // build nothing when hasNotifySubscribers is false.
    virtual bool hasNotifySubscribers() const = 0;
    // A loopback UDP port named in a command, as a notify subscriber;
    // a transport without ports ignores it.
    virtual void subscribeNotifyPort(int port) = 0;
    // Empties the notify family only.
    virtual void clearNotify() = 0;
};
