#include "transport/StreamOscTransport.h"

#include <algorithm>
#include <cstdio>

#include "layout/CorvLayout.h"
#include "layout/CorvSegment.h"
#include "synth/server/QX_Commands.h"
#include "transport/NotifyRelease.h"
#include "transport/WholesaleStops.h"
#include "transport/WireBytes.h"

// A frame the stream server accepts but the world refuses would go
// unanswered: the two limits are one.
static_assert(CV_OSC_STREAM_MAX_FRAME == uint32_t(kMaxOSCPacketSize));

namespace stream_osc_transport_file {
namespace {

// Replies lost to a dropped connection, counted where every client can read
// them.
void countLost(uint32_t replies) {
    if (replies == 0) return;
    if (PerformanceMetrics* m = CorvLayout_Metrics())
        m->osc_in_dropped_messages.fetch_add(replies, std::memory_order_relaxed);
}

// True when the reply is on its way. The replies of a connection dropped
// over its send budget are lost to it alone.
bool sendCounted(CvOscStream* server, uint32_t conn, const uint8_t* data, uint32_t size) {
    const int32_t sent = cv_osc_stream_send(server, conn, data, size);
    if (sent < 0) countLost(uint32_t(-int64_t(sent)));
    return sent > 0;
}

}  // namespace
}  // namespace stream_osc_transport_file

StreamOscTransport::~StreamOscTransport() { stop(); }

bool StreamOscTransport::callerIsLocal(uint32_t token) const {
    if (mKind != Kind::Tcp) return true;
    CvOscStream* server = mServer.load();
    const int32_t local = cv_osc_stream_peer_is_local(server, token);
    if (local < 0) return token == SHM_PEER_ORIGIN_TOKEN;
    if (local == 1) return true;
    // From one of this host's own addresses: its handshake proved it.
    uint8_t peer[96];
    std::string ip(reinterpret_cast<const char*>(peer), cv_osc_stream_peer(server, token, peer, sizeof peer));
    const size_t colon = ip.rfind(':');
    if (colon == std::string::npos) return false;
    ip.resize(colon);
    if (ip.size() >= 2 && ip.front() == '[' && ip.back() == ']') ip = ip.substr(1, ip.size() - 2);
    return isThisHost(ip, SenderClaim::Connection);
}

void StreamOscTransport::setIngest(IngestFn ingest) { mIngest = std::move(ingest); }
void StreamOscTransport::setMaxConnections(uint32_t maxConnections) { mMaxConns = maxConnections; }

void StreamOscTransport::initialiseTcp(int port, const std::string& bindAddress) {
    mKind = Kind::Tcp;
    mPort = port;
    mBindAddress = bindAddress;
}

void StreamOscTransport::initialiseUds(const std::string& path) {
    mKind = Kind::Uds;
    mEndpoint = path;
}

void StreamOscTransport::initialisePipe(const std::string& name) {
    mKind = Kind::Pipe;
    mEndpoint = name;
}

bool StreamOscTransport::start() {
    if (mServer != nullptr) return true;
    const uint32_t endpointLen = static_cast<uint32_t>(mEndpoint.size());
    switch (mKind) {
        case Kind::None:
            std::fputs("[osc] stream transport started without an endpoint\n", stderr);
            break;
        case Kind::Tcp:
            mServer = cv_osc_tcp_start_admitting(this, &onPacket, &onClosed, mAllow ? &admitCallback : nullptr,
                                                 mPort, bytesOf(mBindAddress),
                                                 static_cast<uint32_t>(mBindAddress.size()), mMaxConns);
            if (mServer == nullptr)
                std::fprintf(stderr, "[osc] failed to bind TCP command port %d\n", mPort);
            break;
        case Kind::Uds:
            mServer = cv_osc_uds_stream_start(this, &onPacket, &onClosed, bytesOf(mEndpoint),
                                              endpointLen, mMaxConns);
            if (mServer == nullptr)
                std::fprintf(stderr, "[osc] failed to bind UDS stream socket %s\n", mEndpoint.c_str());
            break;
        case Kind::Pipe:
            mServer = cv_osc_pipe_start(this, &onPacket, &onClosed, bytesOf(mEndpoint), endpointLen,
                                        mMaxConns);
            if (mServer == nullptr)
                std::fprintf(stderr, "[osc] failed to create named pipe %s\n", mEndpoint.c_str());
            break;
    }
    return mServer != nullptr;
}

void StreamOscTransport::stop() {
    if (mServer == nullptr) return;
    cv_osc_stream_stop(mServer);
    mServer = nullptr;
}

int StreamOscTransport::boundPort() const { return mServer ? cv_osc_stream_port(mServer) : 0; }

std::vector<int> StreamOscTransport::listeningPorts() const {
    if (mKind != Kind::Tcp) return {};
    const int port = boundPort();
    return port > 0 ? std::vector<int>{port} : std::vector<int>{mPort};
}

int32_t StreamOscTransport::onPacket(void* ctx, uint32_t conn, const uint8_t* osc, uint32_t len) {
    auto* self = static_cast<StreamOscTransport*>(ctx);
    // The packet this connection's reader offers again, the engine having had
    // no room for it: its bytes stay where they were. Logged at the first offer.
    thread_local const uint8_t* offeredAgain = nullptr;
    if (osc != offeredAgain && findWholesaleStop(osc, len) != nullptr) {
        uint8_t peer[96];
        const uint32_t n = cv_osc_stream_peer(self->mServer.load(), conn, peer, sizeof peer);
        const char* kind = self->mKind == Kind::Tcp ? " (TCP)" : self->mKind == Kind::Uds ? " (Unix socket)" : "";
        logWholesaleStop(osc, len, std::string(reinterpret_cast<const char*>(peer), n) + kind);
    }
    if (self->mIngest && !self->mIngest(osc, len, conn)) {
        offeredAgain = osc;
        return 0;
    }
    offeredAgain = nullptr;
    return 1;
}

int32_t StreamOscTransport::admitCallback(void* ctx, const uint8_t* ip, uint32_t ipLen, uint8_t* reply,
                                          uint32_t replyCap, uint32_t* replyLen) {
    auto* self = static_cast<StreamOscTransport*>(ctx);
    if (!self->mAllow) return 1;
    return self->mAllow->admit(ip, ipLen, SenderClaim::Connection, "TCP", reply, replyCap, replyLen);
}

void StreamOscTransport::onClosed(void* ctx, uint32_t conn) {
    auto* self = static_cast<StreamOscTransport*>(ctx);
    // A connection dropped because its client stopped reading takes the
    // replies still queued for it.
    stream_osc_transport_file::countLost(cv_osc_stream_take_lost(self->mServer.load()));
    bool registered = false;
    {
        std::lock_guard<std::mutex> lock(self->mMutex);
        for (ConnList& l : self->mTargets) removeConn(l, conn);
        registered = self->mRegistered.erase(conn) != 0;
        // A confirmation on its way while the connection closed finds it here.
        if (!registered) {
            self->mRecentlyClosed.push_back(conn);
            if (self->mRecentlyClosed.size() > kRecentlyClosed) self->mRecentlyClosed.pop_front();
        }
    }
    if (registered) self->releaseRegistration(conn);
}

void StreamOscTransport::releaseRegistration(uint32_t conn) {
    // Its id is never handed out again while the engine may answer it, so
    // the confirmation of this "/notify 0" goes nowhere.
    releaseNotifyOf(mIngest, conn);
}

bool StreamOscTransport::send(uint32_t token, const uint8_t* data, uint32_t size, bool) {
    if (mServer == nullptr || token == 0) return false;
    const bool sent = stream_osc_transport_file::sendCounted(mServer, token, data, size);
    // The server's confirmations say which connections hold a registration,
    // to end it when the connection closes. A registration confirmed after
    // its connection closed ends at once.
    const NotifyConfirmation c = notifyConfirmationOf(data, size);
    if (c == NotifyConfirmation::None) return sent;
    bool release = false;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        if (c == NotifyConfirmation::Unregistered)
            mRegistered.erase(token);
        else if (sent && std::find(mRecentlyClosed.begin(), mRecentlyClosed.end(), token) ==
                              mRecentlyClosed.end())
            mRegistered.insert(token);
        else
            release = true;
    }
    if (release) releaseRegistration(token);
    return sent;
}

void StreamOscTransport::removeConn(ConnList& list, uint32_t token) {
    list.erase(std::remove(list.begin(), list.end(), token), list.end());
}

bool StreamOscTransport::subscribe(Route route, uint32_t token) {
    std::lock_guard<std::mutex> lock(mMutex);
    ConnList* list = mTargets.find(route);
    if (list == nullptr || token == 0 || std::find(list->begin(), list->end(), token) != list->end())
        return false;
    list->push_back(token);
    return true;
}

void StreamOscTransport::unsubscribe(Route route, uint32_t token) {
    std::lock_guard<std::mutex> lock(mMutex);
    if (ConnList* list = mTargets.find(route)) removeConn(*list, token);
}

void StreamOscTransport::broadcast(Route route, const uint8_t* data, uint32_t size) {
    if (mServer == nullptr) return;
    ConnList copy;
    {
        // Sending outside the lock: a closing connection never waits for a slow write.
        std::lock_guard<std::mutex> lock(mMutex);
        if (const ConnList* list = mTargets.find(route)) copy = *list;
    }
    for (uint32_t id : copy) (void)stream_osc_transport_file::sendCounted(mServer, id, data, size);
}

bool StreamOscTransport::hasNotifySubscribers() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return !mTargets[Route::Notify].empty();
}

void StreamOscTransport::subscribeNotifyPort(int) {}

void StreamOscTransport::clearNotify() {
    std::lock_guard<std::mutex> lock(mMutex);
    mTargets[Route::Notify].clear();
}
