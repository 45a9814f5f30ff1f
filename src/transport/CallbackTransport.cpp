/*
 * Hands replies and broadcasts straight to the host's sink on the calling thread. Token and port
 * sets do not select receivers; they record who subscribed. Whatever changes them ends by
 * recomputing one atomic flag, so hasNotifySubscribers never touches the sets.
 */
#include "transport/CallbackTransport.h"

bool CallbackTransport::deliver(const uint8_t* data, uint32_t size) {
    // A missing sink and one not yet assigned both count as undelivered.
    if (mOnReply == nullptr || !*mOnReply) return false;
    (*mOnReply)(data, size);
    return true;
}

void CallbackTransport::refreshNotifyFlag() {
    mHasNotify.store(!mSubscribers[Route::Notify].empty() || !mNotifyPorts.empty(),
                     std::memory_order_release);
}

bool CallbackTransport::send(uint32_t, const uint8_t* data, uint32_t size, bool networkOnly) {
    // The sink is inside the process, so a network-only packet has nowhere to go.
    if (networkOnly) return false;
    return deliver(data, size);
}

void CallbackTransport::broadcast(Route route, const uint8_t* data, uint32_t size) {
    if (route != Route::Link && mSubscribers.find(route) != nullptr) deliver(data, size);
}

bool CallbackTransport::hasNotifySubscribers() const {
    return mHasNotify.load(std::memory_order_acquire);
}

bool CallbackTransport::subscribe(Route route, uint32_t token) {
    std::set<uint32_t>* tokens = mSubscribers.find(route);
    if (route == Route::Link || tokens == nullptr) return false;
    const bool added = tokens->insert(token).second;
    refreshNotifyFlag();
    return added;
}

void CallbackTransport::unsubscribe(Route route, uint32_t token) {
    if (std::set<uint32_t>* tokens = mSubscribers.find(route)) tokens->erase(token);
    refreshNotifyFlag();
}

void CallbackTransport::subscribeNotifyPort(int port) {
    mNotifyPorts.insert(port);
    refreshNotifyFlag();
}

void CallbackTransport::clearNotify() {
    // Both sets must be emptied before the refresh, or the flag could stay true.
    mSubscribers[Route::Notify].clear();
    mNotifyPorts.clear();
    refreshNotifyFlag();
}
