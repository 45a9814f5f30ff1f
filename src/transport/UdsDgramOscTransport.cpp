/*
 * Carries OSC packets over one Unix datagram socket, where a client is known by its socket path.
 * An incoming datagram's path becomes a token in the origin table and the packet goes to the
 * ingest function with it; a reply comes back through send() with that token, which is turned into
 * the path again. Broadcasts instead walk a per-route list of paths. Sends and broadcasts first
 * collect the clients found gone, so that their subscriptions and "/notify" hold end before
 * anything more is sent. The ingest function and the path must be set before start().
 */
#include "transport/UdsDgramOscTransport.h"

#include <algorithm>
#include <cstdio>

#include "lanes/CoreRings.h"
#include "layout/CorvLayout.h"
#include "transport/CountedFail.h"
#include "transport/NotifyRelease.h"
#include "transport/WholesaleStops.h"
#include "transport/WireBytes.h"

UdsDgramOscTransport::~UdsDgramOscTransport() { stop(); }

void UdsDgramOscTransport::setIngest(IngestFn ingest) { mIngest = std::move(ingest); }
void UdsDgramOscTransport::initialise(const std::string& path) { mPath = path; }

bool UdsDgramOscTransport::start() {
    if (mServer != nullptr) return true;
    // The two static callbacks get this object back as their context. onDatagram reads mIngest
    // without a lock, so setIngest() has to come before this call.
    mServer = cv_osc_uds_dgram_start(this, &onDatagram, &onCut, bytesOf(mPath),
                                     static_cast<uint32_t>(mPath.size()));
    if (mServer == nullptr)
        std::fprintf(stderr, "[osc] failed to bind UDS dgram socket %s\n", mPath.c_str());
    return mServer != nullptr;
}

// A second call finds a null handle and returns, so the destructor may follow an explicit stop().
void UdsDgramOscTransport::stop() {
    if (mServer == nullptr) return;
    cv_osc_uds_stop(mServer);
    mServer = nullptr;
}

void UdsDgramOscTransport::onDatagram(void* ctx, const uint8_t* peer, uint32_t peerLen,
                                      const uint8_t* osc, uint32_t len) {
    auto* self = static_cast<UdsDgramOscTransport*>(ctx);
    // The path is taken by its length, not up to a terminator. Port 0 fills the table's second
    // key, which socket paths have no use for.
    const std::string path(reinterpret_cast<const char*>(peer), peerLen);
    const uint32_t token = self->mOrigins.intern(path, 0);
    const std::string who = path.empty() ? std::string("an unbound client") : path;
    // As over UDP: a datagram the engine has no room for is lost, and said to be.
    if (self->mIngest && !self->mIngest(osc, len, token)) {
        self->mLosses.lost(token, who);
        return;
    }
    self->mLosses.taken(token);
    // Reached only for a packet the engine took; a refused one has returned above, so the log
    // names no command that was lost.
    logWholesaleStop(osc, len, who + " (Unix datagram socket)");
}

std::vector<uint8_t> UdsDgramOscTransport::cutFail(uint32_t size) {
    return countedFail("datagram too large: a datagram holds at most " +
                                             std::to_string(CV_OSC_UDS_MAX_DATAGRAM) + " bytes; nothing of it ran",
                                         size);
}

void UdsDgramOscTransport::onCut(void* ctx, const uint8_t* peer, uint32_t peerLen, uint32_t size) {
    auto* self = static_cast<UdsDgramOscTransport*>(ctx);
    // A command lost, as one the engine had no room for is.
    if (PerformanceMetrics* m = CorvLayout_Metrics()) m->messages_dropped.fetch_add(1, std::memory_order_relaxed);
    // An unbound client has no path to answer at: its loss is counted above but it gets no
    // "/fail".
    if (peerLen == 0) return;
    const uint32_t token = self->mOrigins.intern(std::string(reinterpret_cast<const char*>(peer), peerLen), 0);
    const std::vector<uint8_t> fail = cutFail(size);
    // Through the egress lane, behind the replies to what the client sent before.
    (void)cv_egress_nrt_write(Route::Reply, token, fail.data(), fail.size());
}

void UdsDgramOscTransport::onGone(void* ctx, const uint8_t* path, uint32_t len) {
    static_cast<UdsDgramOscTransport*>(ctx)->clientGone(std::string(reinterpret_cast<const char*>(path), len));
}

// Reports two things at once: each vanished path comes through onGone, which leads to
// clientGone(), and the return value is the number of replies dropped since, added to the shared
// metric.
void UdsDgramOscTransport::takeGone() {
    if (const uint32_t dropped = cv_osc_uds_take_gone(mServer, &onGone, this); dropped != 0)
        if (PerformanceMetrics* m = CorvLayout_Metrics())
            m->osc_in_dropped_messages.fetch_add(dropped, std::memory_order_relaxed);
}

bool UdsDgramOscTransport::resolve(uint32_t token, std::string& path) const {
    // Token 0 stands for no caller. The port the table gives back is discarded, since the rows
    // here are interned with port 0.
    if (token == 0) return false;
    int port = 0;
    return mOrigins.resolve(token, path, port);
}

bool UdsDgramOscTransport::send(uint32_t token, const uint8_t* data, uint32_t size, bool) {
    // Before the token is resolved, so that a client already known to be gone is off the lists
    // first.
    takeGone();
    std::string path;
    if (!resolve(token, path)) return false;
    // A "/notify" confirmation keeps the caller's row, as over UDP.
    mOrigins.noteReply(token, data, size);
    return sendTo(path, data, size);
}

// The library's result has three cases: negative means the client's socket is gone and it is
// forgotten, 0 means its queue refused this one datagram and its subscriptions stay, positive
// means sent. Only the last returns true.
bool UdsDgramOscTransport::sendTo(const std::string& path, const uint8_t* data, uint32_t size) {
    if (mServer == nullptr || path.empty()) return false;
    const int32_t sent = cv_osc_uds_dgram_send(mServer, bytesOf(path), static_cast<uint32_t>(path.size()),
                                               data, size);
    if (sent < 0) {
        clientGone(path);
    } else if (sent == 0) {
        // The client's own queue is full (the library logs it, and tells the
        // client once it reads again): the reply is lost to that client
        // alone, and counted where every client can read it.
        if (PerformanceMetrics* m = CorvLayout_Metrics())
            m->osc_in_dropped_messages.fetch_add(1, std::memory_order_relaxed);
    }
    return sent > 0;
}

void UdsDgramOscTransport::clientGone(const std::string& path) {
    // The path leaves the list of each route, not just the one whose send failed. The flag is
    // refreshed after that, since the Notify list may have become empty.
    for (TargetList& list : mTargets) removeTarget(list, path);
    refreshNotifyFlag();
    // Its registration ends with it, once: the row's hold is the server's word
    // that it is registered.
    const uint32_t token = mOrigins.tokenOf(path, 0);
    if (mOrigins.releaseHold(token, OriginTable::kHoldServerNotify)) releaseNotifyOf(mIngest, token);
}

bool UdsDgramOscTransport::addTarget(TargetList& list, const std::string& path) {
    if (path.empty() || std::find(list.begin(), list.end(), path) != list.end()) return false;
    // A full list drops its oldest entry to make room: with 32 paths listed, a 33rd pushes out the
    // first one subscribed.
    if (list.size() >= kMaxTargets) list.erase(list.begin());
    list.push_back(path);
    return true;
}

void UdsDgramOscTransport::removeTarget(TargetList& list, const std::string& path) {
    list.erase(std::remove(list.begin(), list.end(), path), list.end());
}

bool UdsDgramOscTransport::subscribe(Route route, uint32_t token) {
    TargetList* list = mTargets.find(route);
    std::string path;
    if (list == nullptr || !resolve(token, path)) return false;
    const bool added = addTarget(*list, path);
    refreshNotifyFlag();
    return added;
}

void UdsDgramOscTransport::unsubscribe(Route route, uint32_t token) {
    TargetList* list = mTargets.find(route);
    std::string path;
    // A token that no longer resolves leaves the list as it is, because entries are found by path
    // alone.
    if (list != nullptr && resolve(token, path)) removeTarget(*list, path);
    refreshNotifyFlag();
}

void UdsDgramOscTransport::broadcast(Route route, const uint8_t* data, uint32_t size) {
    takeGone();
    const TargetList* list = mTargets.find(route);
    if (list == nullptr) return;
    // A copy: a client found gone leaves the lists while they are walked.
    const TargetList targets = *list;
    for (const std::string& path : targets) {
        // Looked at before each path, so that a stop() during the walk ends it instead of having
        // sendTo() refuse the rest one by one.
        if (mServer == nullptr) return;
        (void)sendTo(path, data, size);
    }
}

// To be called after every change to the Notify list, or hasNotifySubscribers() keeps giving the
// old answer. The release store pairs with the acquire load there.
void UdsDgramOscTransport::refreshNotifyFlag() {
    mHasNotify.store(!mTargets[Route::Notify].empty(), std::memory_order_release);
}

void UdsDgramOscTransport::clearNotify() {
    mTargets[Route::Notify].clear();
    refreshNotifyFlag();
}

bool UdsDgramOscTransport::hasNotifySubscribers() const {
    return mHasNotify.load(std::memory_order_acquire);
}

void UdsDgramOscTransport::subscribeNotifyPort(int) {}
