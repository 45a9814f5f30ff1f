#pragma once

// A transport for router tests that accepts everything and delivers
// nothing: every send and subscription succeeds, every broadcast vanishes.
// Tests derive from it and override only the calls they record.

#include "transport/IOscTransport.h"

struct QuietTransport : IOscTransport {
    bool send(uint32_t, const uint8_t*, uint32_t, bool) override { return true; }
    bool subscribe(Route, uint32_t) override { return true; }
    void unsubscribe(Route, uint32_t) override {}
    void broadcast(Route, const uint8_t*, uint32_t) override {}
    bool hasNotifySubscribers() const override { return false; }
    void subscribeNotifyPort(int) override {}
    void clearNotify() override {}
};
