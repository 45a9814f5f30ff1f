// Transport for hosts that embed the engine: every reply and broadcast goes
// to one packet sink in the process.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <set>

#include "transport/IOscTransport.h"
#include "transport/RouteTable.h"

using ReplySinkFn = std::function<void(const uint8_t* data, uint32_t size)>;

class CallbackTransport : public IOscTransport {
public:
    // The sink is not owned and is read at every call, so the host may
    // assign it after construction.
    explicit CallbackTransport(const ReplySinkFn* onReply) : mOnReply(onReply) {}

    bool send(uint32_t token, const uint8_t* data, uint32_t size, bool networkOnly) override;
    // Every broadcast reaches the sink, subscribed or not; a subscription
    // answers whether the token is new to its family, and notify's feed
    // hasNotifySubscribers. Link is no family here: refused, and its
    // broadcasts go nowhere.
    bool subscribe(Route route, uint32_t token) override;
    void unsubscribe(Route route, uint32_t token) override;
    void broadcast(Route route, const uint8_t* data, uint32_t size) override;
    bool hasNotifySubscribers() const override;
    void subscribeNotifyPort(int port) override;
    void clearNotify() override;

private:
    bool deliver(const uint8_t* data, uint32_t size);
    void refreshNotifyFlag();

    const ReplySinkFn* mOnReply = nullptr;
    RouteTable<std::set<uint32_t>> mSubscribers;
    std::set<int> mNotifyPorts;
    // Mirror of "notify tokens or mNotifyPorts not empty" for readers on other
    // threads; the sets themselves change on the gateway thread only.
    std::atomic<bool> mHasNotify{false};
};
