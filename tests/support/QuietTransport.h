#pragma once

// A transport for router tests that accepts everything and delivers
// nothing: every send and subscription succeeds, every broadcast vanishes.
// Tests derive from it and override only the calls they record.

#include "native/transport/IOscTransport.h"

struct QuietTransport : IOscTransport {
    bool send(uint32_t, const uint8_t*, uint32_t, bool) override { return true; }
    void broadcastNotify(const uint8_t*, uint32_t) override {}
    void broadcastLink(const uint8_t*, uint32_t) override {}
    void broadcastMidi(const uint8_t*, uint32_t) override {}
    void broadcastGamepad(const uint8_t*, uint32_t) override {}
    void broadcastOsc(const uint8_t*, uint32_t) override {}
    bool hasNotifySubscribers() const override { return false; }
    bool subscribeNotify(uint32_t) override { return true; }
    void subscribeNotifyPort(int) override {}
    void unsubscribeNotify(uint32_t) override {}
    void clearNotify() override {}
    bool subscribeLink(uint32_t) override { return true; }
    void unsubscribeLink(uint32_t) override {}
    bool subscribeMidi(uint32_t) override { return true; }
    void unsubscribeMidi(uint32_t) override {}
    bool subscribeGamepad(uint32_t) override { return true; }
    void unsubscribeGamepad(uint32_t) override {}
    bool subscribeOsc(uint32_t) override { return true; }
    void unsubscribeOsc(uint32_t) override {}
};
