// The default command transport: OSC over UDP.
//
// Commands arrive on the command port, and replies and notifications leave
// from it, to the address each sender used and from the address it sent
// to: a client whose socket is connected to the command port hears them,
// and the port binds nothing the command line did not ask for. A client
// whose port the system reports closed has gone. Senders become caller
// tokens through the origin table; subscribers are kept as addresses, so
// they outlive their sender's row.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "transport/DatagramLosses.h"
#include "transport/IOscTransport.h"
#include "transport/OriginTable.h"
#include "transport/RouteTable.h"
#include "transport/SenderAllowList.h"
#include "transport/UdpReplyBudget.h"
#include "cv_osc.h"

class UdpOscTransport : public IOscTransport {
public:
    struct Target {
        std::string ip;
        int port = 0;
    };

    static constexpr int kDefaultPort = 57110;
    static constexpr size_t kMaxTargets = 32;

    UdpOscTransport();
    ~UdpOscTransport() override;
    UdpOscTransport(const UdpOscTransport&) = delete;
    UdpOscTransport& operator=(const UdpOscTransport&) = delete;

    void setIngest(IngestFn ingest);
    void initialise(int port, const std::string& bindAddress);
    // Senders it refuses get a rate-limited "/fail" and nothing they send
    // is taken; without a list every sender is taken. Set before start.
    void setAllowList(std::shared_ptr<SenderAllowList> allow) { mAllow = std::move(allow); }
    // Logs and keeps running without a receiver when the port cannot be bound.
    bool start();
    // Ends the receiving; replies still leave from the port until the
    // transport is destroyed, so that the engine's last notices go out.
    void stop();

    static void onDatagram(void* ctx, const uint8_t* ip, uint32_t ipLen, int32_t port,
                           const uint8_t* osc, uint32_t len);

    bool send(uint32_t token, const uint8_t* data, uint32_t size, bool networkOnly) override;
    // One datagram's payload over IPv4; the replies of IPv6 senders are held
    // to it too, as the engine sizes replies for the transport, not a sender.
    static constexpr uint32_t kLargestDatagram = 65507;
    uint32_t largestPacket() const override { return kLargestDatagram; }
    // A "/notify" subscription answers whether the address is new to the
    // list; every other family counts an address already listed as subscribed.
    bool subscribe(Route route, uint32_t token) override;
    void unsubscribe(Route route, uint32_t token) override;
    void broadcast(Route route, const uint8_t* data, uint32_t size) override;
    bool hasNotifySubscribers() const override;
    void subscribeNotifyPort(int port) override;
    void clearNotify() override;

    // A sender in the origin table that is this host (isThisHost), or the
    // segment's peer, whose commands carry the token no sender row holds.
    bool callerIsLocal(uint32_t token) const override;
    std::vector<int> listeningPorts() const override { return {mPort}; }

    bool isReceiving() const { return mReceiving.load(std::memory_order_acquire); }

private:
    using TargetList = std::vector<Target>;

    // When the list is full the oldest target leaves; it is copied to
    // `dropped` (when given) so that its row can let go.
    static bool addTarget(TargetList& list, const std::string& ip, int port,
                          Target* dropped = nullptr);
    bool addHeldTarget(Route route, const std::string& ip, int port);
    static void removeTarget(TargetList& list, const std::string& ip, int port);
    void sendTo(const std::string& ip, int port, const uint8_t* data, uint32_t size);
    // A reply or notification: what the budget lets go, else its notice.
    void carry(const std::string& ip, int port, const uint8_t* data, uint32_t size);
    // A client the system refused datagrams for (no socket at its port) has
    // gone: it leaves every list and its "/notify" registration ends.
    static void onRefused(void* ctx, const uint8_t* ip, uint32_t ipLen, int32_t port);
    void clientGone(const std::string& ip, int port);
    void refreshNotifyFlag();

    int mPort = kDefaultPort;
    // Loopback unless the command line names another address.
    std::string mBindAddress = "127.0.0.1";
    IngestFn mIngest;
    std::shared_ptr<SenderAllowList> mAllow;
    // Set by start() while its receiving threads may already answer a
    // refused sender through it.
    std::atomic<CvOscIngress*> mIngress{nullptr};
    std::atomic<bool> mReceiving{false};
    OriginTable mOrigins;
    DatagramLosses mLosses{"UDP"};
    // What a sender off this host is sent before it shows it receives.
    UdpReplyBudget mBudget;
    RouteTable<TargetList> mTargets;
    // Mirror of "notify list not empty" for readers off the gateway thread.
    std::atomic<bool> mHasNotify{false};
};
