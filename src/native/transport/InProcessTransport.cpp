/*
 * Passes packets to the host's one sink and keeps the subscriptions in sets. Broadcasts do not
 * consult those sets: they go to the sink whoever has subscribed, except Link broadcasts, which
 * are dropped. The sets decide what a subscribe call answers, and the two notify sets also feed
 * the flag that other threads read.
 */
#include "native/transport/InProcessTransport.h"

bool CallbackTransport::deliver(const uint8_t* data, uint32_t size) {
    // Both cases mean no sink yet: no pointer, or a std::function still empty, which would throw
    // if called.
    if (mOnReply == nullptr || !*mOnReply) return false;
    (*mOnReply)(data, size);
    return true;
}

// Must follow every change to either notify set. With token 7 and one port subscribed, removing
// token 7 leaves the flag true because the port remains.
void CallbackTransport::refreshNotifyFlag() {
    mHasNotify.store(!mNotify.empty() || !mNotifyPorts.empty(), std::memory_order_release);
}

bool CallbackTransport::send(uint32_t, const uint8_t* data, uint32_t size, bool networkOnly) {
    if (networkOnly) return false;
    return deliver(data, size);
}

void CallbackTransport::broadcastNotify(const uint8_t* data, uint32_t size) { deliver(data, size); }
void CallbackTransport::broadcastLink(const uint8_t*, uint32_t) {}
void CallbackTransport::broadcastMidi(const uint8_t* data, uint32_t size) { deliver(data, size); }
void CallbackTransport::broadcastGamepad(const uint8_t* data, uint32_t size) { deliver(data, size); }
void CallbackTransport::broadcastOsc(const uint8_t* data, uint32_t size) { deliver(data, size); }

bool CallbackTransport::hasNotifySubscribers() const {
    return mHasNotify.load(std::memory_order_acquire);
}

bool CallbackTransport::subscribeNotify(uint32_t token) {
    // False for a token already in the set, which stays subscribed.
    const bool added = mNotify.insert(token).second;
    refreshNotifyFlag();
    return added;
}

void CallbackTransport::subscribeNotifyPort(int port) {
    mNotifyPorts.insert(port);
    refreshNotifyFlag();
}

void CallbackTransport::unsubscribeNotify(uint32_t token) {
    mNotify.erase(token);
    refreshNotifyFlag();
}

void CallbackTransport::clearNotify() {
    mNotify.clear();
    mNotifyPorts.clear();
    refreshNotifyFlag();
}

bool CallbackTransport::subscribeLink(uint32_t) { return false; }
void CallbackTransport::unsubscribeLink(uint32_t) {}

bool CallbackTransport::subscribeMidi(uint32_t token) { return mMidi.insert(token).second; }
void CallbackTransport::unsubscribeMidi(uint32_t token) { mMidi.erase(token); }
bool CallbackTransport::subscribeGamepad(uint32_t token) { return mGamepad.insert(token).second; }
void CallbackTransport::unsubscribeGamepad(uint32_t token) { mGamepad.erase(token); }
bool CallbackTransport::subscribeOsc(uint32_t token) { return mOsc.insert(token).second; }
void CallbackTransport::unsubscribeOsc(uint32_t token) { mOsc.erase(token); }
