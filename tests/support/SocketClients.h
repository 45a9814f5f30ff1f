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

    // Lets the socket send datagrams of up to about `bytes`.
    void growSendBuffer(int bytes);
    // Connects the socket to the server's, as datagram clients often do:
    // from then on it takes datagrams from that socket alone.
    bool connect(const std::string& serverPath);
    bool send(const std::string& serverPath, const std::string& packet);
    // To the socket it connected to.
    bool send(const std::string& packet);
    // One datagram and the path it came from.
    std::optional<std::string> receive(std::chrono::milliseconds timeout,
                                       std::string* fromPath = nullptr);
    std::optional<std::string> receiveAddress(const std::string& address,
                                              std::chrono::milliseconds timeout);

private:
    int mFd = -1;
    std::string mPath;
};

// A UDP socket of either family, bound to one of the machine's addresses
// (IPv4 or IPv6 text, a link-local one with its scope: "fe80::1%eth0") on a
// port of the system's choice, made in the network
// namespace of the calling thread, where it stays when the thread leaves.
// Unconnected, it sends anywhere and takes datagrams from anyone; connected,
// as many OSC libraries make theirs, the system hands it datagrams from
// that address and port alone.
class UdpSocket {
public:
    explicit UdpSocket(const std::string& ownIp);
    ~UdpSocket();
    UdpSocket(const UdpSocket&) = delete;
    UdpSocket& operator=(const UdpSocket&) = delete;

    bool bound() const { return mBound; }
    int localPort() const { return mLocalPort; }
    bool connect(const std::string& ip, int port);
    bool sendTo(const std::string& ip, int port, const std::string& packet);
    bool send(const std::string& packet);  // to where it connected
    std::optional<std::string> receive(std::chrono::milliseconds timeout);
    // Skips other datagrams until one with this OSC address arrives.
    std::optional<std::string> receiveAddress(const std::string& address, std::chrono::milliseconds timeout);

private:
    int mFd = -1;
    bool mBound = false;
    int mLocalPort = 0;
};

}  // namespace e2e
