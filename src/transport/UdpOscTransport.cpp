#include "transport/UdpOscTransport.h"

#include <algorithm>
#include <cstdio>

#include "layout/CorvSegment.h"
#include "transport/NotifyRelease.h"
#include "transport/WholesaleStops.h"
#include "transport/WireBytes.h"

UdpOscTransport::UdpOscTransport() = default;

UdpOscTransport::~UdpOscTransport() {
    // The sockets went on sending after the receiving ended: the engine's
    // last notices leave through them.
    cv_osc_ingress_stop(mIngress.exchange(nullptr));
}

void UdpOscTransport::setIngest(IngestFn ingest) { mIngest = std::move(ingest); }

void UdpOscTransport::initialise(int port, const std::string& bindAddress) {
    mPort = port;
    mBindAddress = bindAddress;
}

bool UdpOscTransport::start() {
    if (mReceiving.load(std::memory_order_acquire)) return true;
    // A stopped port is bound again from the start.
    cv_osc_ingress_stop(mIngress.exchange(nullptr));
    mIngress.store(cv_osc_ingress_start_with_src(this, &UdpOscTransport::onDatagram, mPort, bytesOf(mBindAddress),
                                                 static_cast<uint32_t>(mBindAddress.size())),
                   std::memory_order_release);
    if (mIngress.load() == nullptr) {
        std::fprintf(stderr, "[osc] failed to bind control port %d\n", mPort);
        return false;
    }
    mReceiving.store(true, std::memory_order_release);
    return true;
}

void UdpOscTransport::stop() {
    CvOscIngress* ingress = mIngress.load(std::memory_order_acquire);
    if (ingress == nullptr) return;
    cv_osc_ingress_stop_receiving(ingress);
    mReceiving.store(false, std::memory_order_release);
}

void UdpOscTransport::onDatagram(void* ctx, const uint8_t* ip, uint32_t ipLen, int32_t port,
                                 const uint8_t* osc, uint32_t len) {
    auto* self = static_cast<UdpOscTransport*>(ctx);
    const std::string sender(reinterpret_cast<const char*>(ip), ipLen);
    // Before the sender takes a row of the origin table, and before any of
    // the datagram is read.
    if (self->mAllow && !self->mAllow->admits(sender)) {
        const std::vector<uint8_t> refusal = self->mAllow->refusalFor(sender);
        if (!refusal.empty() && port >= 1)
            self->sendTo(sender, port, refusal.data(), static_cast<uint32_t>(refusal.size()));
        return;
    }
    self->mBudget.received(sender, port, osc, len);
    const uint32_t token = self->mOrigins.intern(sender, port);
    const std::string who = (sender.find(':') != std::string::npos ? "[" + sender + "]" : sender) + ":" +
                            std::to_string(port);
    // A datagram the engine has no room for is lost, and said to be.
    if (self->mIngest && !self->mIngest(osc, len, token)) {
        self->mLosses.lost(token, who);
        return;
    }
    self->mLosses.taken(token);
    logWholesaleStop(osc, len, who + " (UDP)");
}

bool UdpOscTransport::callerIsLocal(uint32_t token) const {
    std::string ip;
    int port = 0;
    if (mOrigins.resolve(token, ip, port)) return isThisHost(ip, SenderClaim::Datagram);
    return token == SHM_PEER_ORIGIN_TOKEN;
}

void UdpOscTransport::onRefused(void* ctx, const uint8_t* ip, uint32_t ipLen, int32_t port) {
    static_cast<UdpOscTransport*>(ctx)->clientGone(std::string(reinterpret_cast<const char*>(ip), ipLen),
                                                   port);
}

void UdpOscTransport::clientGone(const std::string& ip, int port) {
    for (TargetList& list : mTargets) removeTarget(list, ip, port);
    (void)mOrigins.setHoldOf(ip, port,
                             OriginTable::kHoldNotifyList | OriginTable::kHoldLinkList | OriginTable::kHoldMidiList |
                                 OriginTable::kHoldGamepadList | OriginTable::kHoldOscList,
                             false);
    refreshNotifyFlag();
    // Its registration ends with it, once: the row's hold is the server's
    // word that it is registered.
    const uint32_t token = mOrigins.tokenOf(ip, port);
    if (mOrigins.releaseHold(token, OriginTable::kHoldServerNotify)) releaseNotifyOf(mIngest, token);
}

bool UdpOscTransport::send(uint32_t token, const uint8_t* data, uint32_t size, bool) {
    // The system has said by now which earlier sends met no socket.
    cv_osc_ingress_take_refused(mIngress.load(std::memory_order_acquire), &onRefused, this);
    if (token == 0) return false;
    std::string ip;
    int port = 0;
    if (!mOrigins.resolve(token, ip, port)) return false;
    mOrigins.noteReply(token, data, size);
    if (port >= 1 && !ip.empty()) carry(ip, port, data, size);
    return true;
}

void UdpOscTransport::carry(const std::string& ip, int port, const uint8_t* data, uint32_t size) {
    std::vector<uint8_t> notice;
    if (mBudget.mayCarry(ip, port, data, size, &notice))
        sendTo(ip, port, data, size);
    else if (!notice.empty())
        sendTo(ip, port, notice.data(), static_cast<uint32_t>(notice.size()));
}

bool UdpOscTransport::addTarget(TargetList& list, const std::string& ip, int port, Target* dropped) {
    if (ip.empty() || port < 1) return false;
    for (const Target& t : list) {
        if (t.port == port && t.ip == ip) return false;
    }
    if (list.size() >= kMaxTargets) {
        if (dropped != nullptr) *dropped = std::move(list.front());
        list.erase(list.begin());
    }
    list.push_back(Target{ip, port});
    return true;
}

bool UdpOscTransport::addHeldTarget(Route route, const std::string& ip, int port) {
    Target dropped;
    const bool added = addTarget(mTargets[route], ip, port, &dropped);
    // A target pushed out holds its row no longer, or one-off subscribers
    // would pin every row in turn.
    if (!dropped.ip.empty())
        (void)mOrigins.setHoldOf(dropped.ip, dropped.port, OriginTable::listHold(route), false);
    return added;
}

void UdpOscTransport::removeTarget(TargetList& list, const std::string& ip, int port) {
    list.erase(std::remove_if(list.begin(), list.end(),
                              [&](const Target& t) { return t.port == port && t.ip == ip; }),
               list.end());
}

bool UdpOscTransport::subscribe(Route route, uint32_t token) {
    if (mTargets.find(route) == nullptr || token == 0) return false;
    std::string ip;
    int port = 0;
    if (!mOrigins.resolve(token, ip, port)) return false;
    const bool notify = route == Route::Notify;
    // A caller without a port to answer: "/notify" still holds its row below.
    if (!notify && port <= 0) return false;
    const bool added = addHeldTarget(route, ip, port);
    // A subscriber keeps its row, so unsubscribing by token keeps working.
    (void)mOrigins.setHold(token, OriginTable::listHold(route), true);
    refreshNotifyFlag();
    return notify ? added : true;
}

void UdpOscTransport::unsubscribe(Route route, uint32_t token) {
    TargetList* list = mTargets.find(route);
    if (list == nullptr || token == 0) return;
    std::string ip;
    int port = 0;
    if (mOrigins.resolve(token, ip, port) && port >= 1) removeTarget(*list, ip, port);
    (void)mOrigins.setHold(token, OriginTable::listHold(route), false);
    refreshNotifyFlag();
}

void UdpOscTransport::sendTo(const std::string& ip, int port, const uint8_t* data, uint32_t size) {
    // A refusal the receiving thread sends in the moment start() binds goes
    // nowhere: the sender is told at its next knock after the quiet time.
    cv_osc_ingress_send(mIngress.load(std::memory_order_acquire), bytesOf(ip), static_cast<uint32_t>(ip.size()), port,
                        data, size);
}

void UdpOscTransport::broadcast(Route route, const uint8_t* data, uint32_t size) {
    CvOscIngress* ingress = mIngress.load(std::memory_order_acquire);
    cv_osc_ingress_take_refused(ingress, &onRefused, this);
    const TargetList* list = mTargets.find(route);
    if (list == nullptr) return;
    for (const Target& t : *list) {
        if (ingress == nullptr) return;
        if (t.ip.empty() || t.port < 1) continue;
        carry(t.ip, t.port, data, size);
    }
}

void UdpOscTransport::refreshNotifyFlag() {
    mHasNotify.store(!mTargets[Route::Notify].empty(), std::memory_order_release);
}

void UdpOscTransport::subscribeNotifyPort(int port) {
    (void)addHeldTarget(Route::Notify, "127.0.0.1", port);
    refreshNotifyFlag();
}

void UdpOscTransport::clearNotify() {
    mTargets[Route::Notify].clear();
    mOrigins.clearHolds(OriginTable::kHoldNotifyList);
    refreshNotifyFlag();
}

bool UdpOscTransport::hasNotifySubscribers() const {
    return mHasNotify.load(std::memory_order_acquire);
}
