// Transport for hosts that embed the engine: every reply and broadcast goes
// to one packet sink in the process.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <set>

#include "native/transport/IOscTransport.h"

using ReplySinkFn = std::function<void(const uint8_t* data, uint32_t size)>;

class CallbackTransport : public IOscTransport {
public:
    // The sink is not owned and is read at every call, so the host may
    // assign it after construction.
    explicit CallbackTransport(const ReplySinkFn* onReply) : mOnReply(onReply) {}

    bool send(uint32_t token, const uint8_t* data, uint32_t size, bool networkOnly) override;
    void broadcastNotify(const uint8_t* data, uint32_t size) override;
    void broadcastLink(const uint8_t* data, uint32_t size) override;
    bool hasNotifySubscribers() const override;
    bool subscribeNotify(uint32_t token) override;
    void subscribeNotifyPort(int port) override;
    void unsubscribeNotify(uint32_t token) override;
    void clearNotify() override;
    bool subscribeLink(uint32_t token) override;
    void unsubscribeLink(uint32_t token) override;
    void broadcastMidi(const uint8_t* data, uint32_t size) override;
    bool subscribeMidi(uint32_t token) override;
    void unsubscribeMidi(uint32_t token) override;
    void broadcastGamepad(const uint8_t* data, uint32_t size) override;
    bool subscribeGamepad(uint32_t token) override;
    void unsubscribeGamepad(uint32_t token) override;
    void broadcastOsc(const uint8_t* data, uint32_t size) override;
    bool subscribeOsc(uint32_t token) override;
    void unsubscribeOsc(uint32_t token) override;

private:
    bool deliver(const uint8_t* data, uint32_t size);
    void refreshNotifyFlag();

    const ReplySinkFn* mOnReply = nullptr;
    std::set<uint32_t> mNotify;
    std::set<int> mNotifyPorts;
    std::set<uint32_t> mMidi;
    std::set<uint32_t> mGamepad;
    std::set<uint32_t> mOsc;
    // Mirror of "mNotify or mNotifyPorts not empty" for readers on other
    // threads; the sets themselves change on the gateway thread only.
    std::atomic<bool> mHasNotify{false};
};
