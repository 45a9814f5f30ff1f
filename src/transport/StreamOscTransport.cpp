#include "transport/StreamOscTransport.h"

#include <algorithm>
#include <cstdio>

#include "layout/CorvSegment.h"
#include "synth/server/QX_Commands.h"
#include "transport/WireBytes.h"

// A frame the stream server accepts but the world refuses would go
// unanswered: the two limits are one.
static_assert(CV_OSC_STREAM_MAX_FRAME == uint32_t(kMaxOSCPacketSize));

namespace {

}  // namespace

StreamOscTransport::~StreamOscTransport() { stop(); }

bool StreamOscTransport::callerIsLocal(uint32_t token) const {
    if (mKind != Kind::Tcp) return true;
    const int32_t local = cv_osc_stream_peer_is_local(mServer.load(), token);
    return local < 0 ? token == SHM_PEER_ORIGIN_TOKEN : local == 1;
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
            mServer = cv_osc_tcp_start(this, &onPacket, &onClosed, mPort, bytesOf(mBindAddress),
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

void StreamOscTransport::onPacket(void* ctx, uint32_t conn, const uint8_t* osc, uint32_t len) {
    auto* self = static_cast<StreamOscTransport*>(ctx);
    if (self->mIngest) self->mIngest(osc, len, conn);
}

void StreamOscTransport::onClosed(void* ctx, uint32_t conn) {
    auto* self = static_cast<StreamOscTransport*>(ctx);
    std::lock_guard<std::mutex> lock(self->mMutex);
    for (ConnList& l : self->mTargets) removeConn(l, conn);
}

bool StreamOscTransport::send(uint32_t token, const uint8_t* data, uint32_t size, bool) {
    if (mServer == nullptr || token == 0) return false;
    return cv_osc_stream_send(mServer, token, data, size) != 0;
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
    for (uint32_t id : copy) (void)cv_osc_stream_send(mServer, id, data, size);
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
