#pragma once

// Client sides of the stream and Unix-datagram command transports for tests,
// written from the wire format alone: a 4-byte big-endian length before
// every packet on a stream, one packet per datagram on a Unix socket.

#include <chrono>
#include <optional>
#include <string>

namespace e2e {

// A TCP port on the loopback address that nothing listens on right now.
int freeTcpPort();

// A TCP listener on a loopback port, held for the object's life: a server
// told to listen there boots and then fails to start its transport.
class HeldTcpPort {
public:
    HeldTcpPort();
    ~HeldTcpPort();
    HeldTcpPort(const HeldTcpPort&) = delete;
    HeldTcpPort& operator=(const HeldTcpPort&) = delete;
    int port = 0;

private:
    int mFd = -1;
};

// A framed stream connection (TCP or Unix stream socket).
class StreamClient {
public:
    StreamClient() = default;
    ~StreamClient();
    StreamClient(const StreamClient&) = delete;
    StreamClient& operator=(const StreamClient&) = delete;

    // To the loopback address, or to this IPv4 address of the machine.
    bool connectTcp(int port, std::chrono::milliseconds timeout = std::chrono::seconds(5),
                    const std::string& ipv4 = "127.0.0.1");
    bool connectUnix(const std::string& path,
                     std::chrono::milliseconds timeout = std::chrono::seconds(5));
    bool connected() const { return mFd >= 0; }
    int fd() const { return mFd; }
    void close();
    // The receive buffer of the next TCP connection, set before it connects:
    // the window it offers is fixed then, so a later change barely shrinks it.
    void limitReceiveBuffer(int bytes) { mReceiveBuffer = bytes; }

    // One framed packet.
    bool send(const std::string& packet);
    // Raw bytes, for framing tests.
    bool sendRaw(const std::string& bytes);
    // For a TCP connection on loopback: true once all that was sent has
    // reached the peer and its program has read it (the kernel's queues of
    // the connection's two ends), within the timeout. A framing test waits
    // for it between the pieces it splits a frame into, so that the peer
    // really reads them apart.
    bool peerHasRead(std::chrono::milliseconds timeout = std::chrono::seconds(5));
    // One whole packet, or nothing within the timeout (or at end of stream).
    std::optional<std::string> receive(std::chrono::milliseconds timeout);
    std::optional<std::string> receiveAddress(const std::string& address,
                                              std::chrono::milliseconds timeout);
    // True once the server has ended the connection (end of stream or reset)
    // within the timeout; packets still arriving before that are skipped.
    bool waitClosed(std::chrono::milliseconds timeout);

private:
    bool fill(std::chrono::milliseconds timeout);

    int mFd = -1;
    int mReceiveBuffer = 0;
    std::string mBuffer;
    bool mEof = false;
};

// A Unix datagram client bound to its own path (or unbound).
class UnixDgramClient {
public:
    // Empty path: the socket stays unbound.
    explicit UnixDgramClient(const std::string& ownPath);
    ~UnixDgramClient();
    UnixDgramClient(const UnixDgramClient&) = delete;
    UnixDgramClient& operator=(const UnixDgramClient&) = delete;

    bool send(const std::string& serverPath, const std::string& packet);
    // One datagram and the path it came from.
    std::optional<std::string> receive(std::chrono::milliseconds timeout,
                                       std::string* fromPath = nullptr);
    std::optional<std::string> receiveAddress(const std::string& address,
                                              std::chrono::milliseconds timeout);

private:
    int mFd = -1;
    std::string mPath;
};

}  // namespace e2e
