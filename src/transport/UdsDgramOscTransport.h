// Command transport over one Unix datagram socket: one OSC packet per
// datagram, answered at the sender's own socket path.
//
// The UDP transport's counterpart with socket paths in place of addresses:
// senders become caller tokens through an origin table keyed by (path, 0),
// and subscribers are kept as paths, so they outlive their sender's row.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "transport/DatagramLosses.h"
#include "transport/IOscTransport.h"
#include "transport/OriginTable.h"
#include "transport/RouteTable.h"
#include "cv_osc.h"

class UdsDgramOscTransport : public IOscTransport {
public:
    static constexpr size_t kMaxTargets = 32;

    UdsDgramOscTransport() = default;
    ~UdsDgramOscTransport() override;
    UdsDgramOscTransport(const UdsDgramOscTransport&) = delete;
    UdsDgramOscTransport& operator=(const UdsDgramOscTransport&) = delete;

    void setIngest(IngestFn ingest);
    void initialise(const std::string& path);
    // Logs and returns false when the socket cannot be bound.
    bool start();
    void stop();

    static void onDatagram(void* ctx, const uint8_t* peer, uint32_t peerLen, const uint8_t* osc,
                           uint32_t len);
    // A datagram too large to be read whole: refused, counted and told.
    static void onCut(void* ctx, const uint8_t* peer, uint32_t peerLen, uint32_t size);
    // "/fail" "" "datagram too large: ..." size.
    static std::vector<uint8_t> cutFail(uint32_t size);

    bool send(uint32_t token, const uint8_t* data, uint32_t size, bool networkOnly) override;
    // False for a path already listed.
    bool subscribe(Route route, uint32_t token) override;
    void unsubscribe(Route route, uint32_t token) override;
    void broadcast(Route route, const uint8_t* data, uint32_t size) override;
    bool hasNotifySubscribers() const override;
    // Socket paths have no port to subscribe: ignored.
    void subscribeNotifyPort(int port) override;
    void clearNotify() override;

private:
    using TargetList = std::vector<std::string>;

    static bool addTarget(TargetList& list, const std::string& path);
    static void removeTarget(TargetList& list, const std::string& path);
    // Counts a reply the client's queue refused, and lets go of a client
    // whose socket is gone.
    bool sendTo(const std::string& path, const uint8_t* data, uint32_t size);
    // The clients the service found gone since, and the replies it dropped.
    void takeGone();
    static void onGone(void* ctx, const uint8_t* path, uint32_t len);
    // Takes the path off every list and ends its "/notify" registration.
    void clientGone(const std::string& path);
    bool resolve(uint32_t token, std::string& path) const;
    void refreshNotifyFlag();

    std::string mPath;
    // Set by start() on the main thread while the gateway may already send.
    std::atomic<CvOscUds*> mServer{nullptr};
    IngestFn mIngest;
    OriginTable mOrigins;
    DatagramLosses mLosses{"Unix datagram socket"};
    RouteTable<TargetList> mTargets;
    // Mirror of "notify list not empty" for readers off the gateway thread.
    std::atomic<bool> mHasNotify{false};
};
