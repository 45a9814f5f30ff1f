// Command transport over connections: TCP with length-prefixed packets, a
// Unix stream socket, or (where the platform has them) a named pipe.
//
// The I/O library's stream server frames packets and gives each connection
// a non-zero id, which is the caller token. Subscribers are connection ids;
// a closing connection leaves every list and ends its "/notify"
// registration.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "transport/IOscTransport.h"
#include "transport/RouteTable.h"
#include "transport/SenderAllowList.h"
#include "cv_osc.h"

class StreamOscTransport : public IOscTransport {
public:
    enum class Kind { None = 0, Tcp = 1, Uds = 2, Pipe = 3 };

    StreamOscTransport() = default;
    ~StreamOscTransport() override;
    StreamOscTransport(const StreamOscTransport&) = delete;
    StreamOscTransport& operator=(const StreamOscTransport&) = delete;

    void setIngest(IngestFn ingest);
    void setMaxConnections(uint32_t maxConnections);
    void initialiseTcp(int port, const std::string& bindAddress);
    void initialiseUds(const std::string& path);
    void initialisePipe(const std::string& name);
    // TCP connections from senders it refuses get a "/fail" (rate-limited)
    // and are closed before anything is read. Set before start.
    void setAllowList(std::shared_ptr<SenderAllowList> allow) { mAllow = std::move(allow); }
    // Logs and returns false when the endpoint cannot be served.
    bool start();
    void stop();
    int boundPort() const;

    // Non-zero once the engine took the packet (cv_osc_stream_packet_fn).
    static int32_t onPacket(void* ctx, uint32_t conn, const uint8_t* osc, uint32_t len);
    static void onClosed(void* ctx, uint32_t conn);
    static int32_t admitCallback(void* ctx, const uint8_t* ip, uint32_t ipLen, uint8_t* reply,
                                 uint32_t replyCap, uint32_t* replyLen);

    bool send(uint32_t token, const uint8_t* data, uint32_t size, bool networkOnly) override;
    // False for a connection already listed.
    bool subscribe(Route route, uint32_t token) override;
    void unsubscribe(Route route, uint32_t token) override;
    void broadcast(Route route, const uint8_t* data, uint32_t size) override;
    bool hasNotifySubscribers() const override;
    // A Unix socket's or pipe's caller always; a TCP connection from this
    // host (a loopback address or one of its own); the segment's peer,
    // which no connection's id names.
    bool callerIsLocal(uint32_t token) const override;
    std::vector<int> listeningPorts() const override;
    // Connections have no port to subscribe: ignored.
    void subscribeNotifyPort(int port) override;
    void clearNotify() override;

private:
    using ConnList = std::vector<uint32_t>;

    static void removeConn(ConnList& list, uint32_t token);
    // Ends the "/notify" registration of a connection that has closed.
    void releaseRegistration(uint32_t conn);

    Kind mKind = Kind::None;
    int mPort = 0;
    std::string mBindAddress;
    std::string mEndpoint;
    uint32_t mMaxConns = 4;
    // Set by start() on the main thread while the gateway may already send.
    std::atomic<CvOscStream*> mServer{nullptr};
    IngestFn mIngest;
    std::shared_ptr<SenderAllowList> mAllow;
    // Connections close on the library's threads while the gateway thread
    // subscribes and broadcasts.
    mutable std::mutex mMutex;
    RouteTable<ConnList> mTargets;
    // Connections the server confirmed as registered for notifications.
    std::set<uint32_t> mRegistered;
    static constexpr size_t kRecentlyClosed = 64;
    std::deque<uint32_t> mRecentlyClosed;
};
