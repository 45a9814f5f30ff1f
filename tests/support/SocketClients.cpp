/*
 * Test-side socket clients that speak a server's transports over real kernel sockets. Stream bytes
 * gather in one buffer, filled by a single poll and recv at a time, and whole length-prefixed
 * packets are cut from its front; datagram sockets hand over one packet per read. Waits are
 * stretched by the lane's time scale, so a method with a deadline scales its timeout once and
 * unscales what is left before passing it to a helper that scales again. With factor 8, a 5 s wait
 * becomes 40 s; when 16 s remain, the helper is given 2 s and polls for 16 s.
 */
#include "SocketClients.h"

#include "TestLane.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

namespace e2e {

namespace {

using Clock = std::chrono::steady_clock;

// Clamped at zero because poll takes a negative timeout as "wait forever". A part of a millisecond
// rounds down to 0, which still lets the next poll pick up what has already arrived.
int msLeft(Clock::time_point end) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
    return left.count() > 0 ? int(left.count()) : 0;
}

std::string be32(uint32_t v) {
    // High byte first: 300 becomes 00 00 01 2C. The string is built with an explicit length, as
    // the leading zero byte would otherwise end it.
    const char b[4] = {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
    return std::string(b, 4);
}

// A stream send may take only part of the bytes, so it goes on from the offset reached.
// MSG_NOSIGNAL makes a peer that has gone an ordinary error instead of a SIGPIPE that ends the
// test program. On false, some of the bytes may already have left.
bool writeAll(int fd, const std::string& bytes) {
    size_t off = 0;
    while (off < bytes.size()) {
        const ssize_t w = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
        if (w < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        off += size_t(w);
    }
    return true;
}

}  // namespace

// Binding to port 0 lets the kernel choose, and getsockname tells which port it chose. Returns 0
// when either call fails. Nothing reserves the port after the close, unlike a HeldTcpPort.
int freeTcpPort() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int port = 0;
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    ::close(fd);
    return port;
}

StreamClient::~StreamClient() { close(); }

// Buffer and end mark go with the descriptor, so that a reconnected client never parses leftovers
// of the old stream. The receive buffer limit stays for the next connection.
void StreamClient::close() {
    if (mFd >= 0) ::close(mFd);
    mFd = -1;
    mBuffer.clear();
    mEof = false;
}

bool StreamClient::connectTcp(int port, std::chrono::milliseconds timeout, const std::string& ipv4) {
    timeout = scaled(timeout);
    close();
    in_addr to{};
    if (inet_pton(AF_INET, ipv4.c_str(), &to) != 1) return false;
    const auto end = Clock::now() + timeout;
    // Retries because the server may still be booting; the body runs at least once, even with a
    // zero timeout. Each try takes a fresh socket, since POSIX leaves a socket's state unspecified
    // after a failed connect.
    do {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (mReceiveBuffer > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &mReceiveBuffer, sizeof mReceiveBuffer);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr = to;
        a.sin_port = htons(uint16_t(port));
        if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
            const int on = 1;
            // Without this, Nagle's algorithm could hold back a small piece until the previous one
            // is acknowledged, and join pieces a framing test sends apart.
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
            mFd = fd;
            return true;
        }
        ::close(fd);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } while (Clock::now() < end);
    return false;
}

bool StreamClient::connectUnix(const std::string& path, std::chrono::milliseconds timeout) {
    timeout = scaled(timeout);
    close();
    const auto end = Clock::now() + timeout;
    do {
        const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        // The struct is zeroed and one byte is held back, so the path stays null-terminated, which
        // strncpy alone does not ensure.
        std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
        if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
            mFd = fd;
            return true;
        }
        ::close(fd);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } while (Clock::now() < end);
    return false;
}

bool StreamClient::send(const std::string& packet) {
    // The length counts the packet without its own four bytes: a 12-byte packet goes out as 16
    // bytes starting 00 00 00 0C.
    return sendRaw(be32(uint32_t(packet.size())) + packet);
}

bool StreamClient::sendRaw(const std::string& bytes) { return mFd >= 0 && writeAll(mFd, bytes); }

// Finds both ends of the connection in the kernel's IPv4 TCP table by their port pair; addresses
// are not compared. A Unix stream or a closed client gets false at once.
bool StreamClient::peerHasRead(std::chrono::milliseconds timeout) {
    sockaddr_in self{}, peer{};
    socklen_t n = sizeof self;
    if (mFd < 0 || ::getsockname(mFd, reinterpret_cast<sockaddr*>(&self), &n) != 0 || self.sin_family != AF_INET)
        return false;
    n = sizeof peer;
    if (::getpeername(mFd, reinterpret_cast<sockaddr*>(&peer), &n) != 0) return false;
    const unsigned long mine = ntohs(self.sin_port), theirs = ntohs(peer.sin_port);
    const auto end = std::chrono::steady_clock::now() + scaled(timeout);
    for (;;) {
        // Rows of "sl local rem st tx_queue:rx_queue ...", addresses and
        // queues in hex: ours must hold nothing unacknowledged, the peer's
        // nothing unread.
        long ourUnsent = -1, theirUnread = -1;
        // Opened anew on each turn to get a current snapshot. The queue values start at -1, so a
        // row that is not found does not pass for an empty queue.
        std::ifstream f("/proc/net/tcp");
        std::string line;
        std::getline(f, line);
        while (std::getline(f, line)) {
            std::istringstream in(line);
            std::string sl, local, remote, state, queues;
            // 17 characters are eight hex digits, a colon and eight more: the send queue starts at
            // 0, the receive queue at 9.
            if (!(in >> sl >> local >> remote >> state >> queues) || queues.size() != 17) continue;
            // "0100007F:1F90" gives 0x1F90, port 8080.
            const auto portOf = [](const std::string& a) { return std::stoul(a.substr(a.find(':') + 1), nullptr, 16); };
            if (portOf(local) == mine && portOf(remote) == theirs) ourUnsent = long(std::stoul(queues.substr(0, 8), nullptr, 16));
            if (portOf(local) == theirs && portOf(remote) == mine) theirUnread = long(std::stoul(queues.substr(9), nullptr, 16));
        }
        if (ourUnsent == 0 && theirUnread == 0) return true;
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// False means nothing came in time or the stream is over; mEof tells the two apart. A recv error
// such as a reset counts as the end too. Bytes already buffered are kept.
bool StreamClient::fill(std::chrono::milliseconds timeout) {
    if (mFd < 0 || mEof) return false;
    pollfd p{mFd, POLLIN, 0};
    if (poll(&p, 1, int(scaled(timeout).count())) <= 0) return false;
    char buf[65536];
    const ssize_t n = recv(mFd, buf, sizeof buf, 0);
    if (n <= 0) {
        mEof = true;
        return false;
    }
    mBuffer.append(buf, size_t(n));
    return true;
}

std::optional<std::string> StreamClient::receive(std::chrono::milliseconds timeout) {
    const auto end = Clock::now() + scaled(timeout);
    for (;;) {
        // The buffer is looked at before the socket, so packets that came together are returned
        // one per call, even with no time left or after the end of the stream. The header 00 00 00
        // 08 needs 12 bytes buffered; what follows them stays for the next call. Reading as
        // unsigned char keeps bytes from 0x80 up from being sign-extended.
        if (mBuffer.size() >= 4) {
            const auto* u = reinterpret_cast<const unsigned char*>(mBuffer.data());
            const size_t n = (size_t(u[0]) << 24) | (size_t(u[1]) << 16) | (size_t(u[2]) << 8) | u[3];
            if (mBuffer.size() >= n + 4) {
                std::string packet = mBuffer.substr(4, n);
                mBuffer.erase(0, n + 4);
                return packet;
            }
        }
        if (!fill(unscaled(std::chrono::milliseconds(msLeft(end))))) return std::nullopt;
    }
}

std::optional<std::string> StreamClient::receiveAddress(const std::string& address,
                                                        std::chrono::milliseconds timeout) {
    const auto end = Clock::now() + scaled(timeout);
    for (;;) {
        auto p = receive(unscaled(std::chrono::milliseconds(msLeft(end))));
        if (!p) return std::nullopt;
        // An OSC packet starts with its null-terminated address, so c_str() cuts it out. Packets
        // with another address are dropped for good, and one deadline covers them all.
        if (std::string(p->c_str()) == address) return p;
    }
}

bool StreamClient::waitClosed(std::chrono::milliseconds timeout) {
    const auto end = Clock::now() + scaled(timeout);
    while (!mEof) {
        mBuffer.clear();
        // fill also returns false when it has just met the end, so only a false without mEof is a
        // timeout.
        if (!fill(unscaled(std::chrono::milliseconds(msLeft(end)))) && !mEof) return false;
    }
    return true;
}

UnixDgramClient::UnixDgramClient(const std::string& ownPath) : mPath(ownPath) {
    mFd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // A socket file left at the path would make bind fail, so it is removed first. Closing the
    // socket does not delete the file; the destructor does that.
    if (!ownPath.empty()) {
        ::unlink(ownPath.c_str());
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::strncpy(a.sun_path, ownPath.c_str(), sizeof a.sun_path - 1);
        bind(mFd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
}

UnixDgramClient::~UnixDgramClient() {
    if (mFd >= 0) ::close(mFd);
    if (!mPath.empty()) ::unlink(mPath.c_str());
}

// The forced option needs CAP_NET_ADMIN; other processes fall back to the plain one, which the
// kernel caps.
void UnixDgramClient::growSendBuffer(int bytes) {
    // Past the system's cap where the process may.
    if (setsockopt(mFd, SOL_SOCKET, SO_SNDBUFFORCE, &bytes, sizeof bytes) != 0)
        (void)setsockopt(mFd, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
}

bool UnixDgramClient::connect(const std::string& serverPath) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, serverPath.c_str(), sizeof a.sun_path - 1);
    return ::connect(mFd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
}

bool UnixDgramClient::send(const std::string& packet) {
    return ::send(mFd, packet.data(), packet.size(), 0) == ssize_t(packet.size());
}

bool UnixDgramClient::send(const std::string& serverPath, const std::string& packet) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, serverPath.c_str(), sizeof a.sun_path - 1);
    return sendto(mFd, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a) ==
           ssize_t(packet.size());
}

std::optional<std::string> UnixDgramClient::receive(std::chrono::milliseconds timeout,
                                                    std::string* fromPath) {
    pollfd p{mFd, POLLIN, 0};
    if (poll(&p, 1, int(scaled(timeout).count())) <= 0) return std::nullopt;
    // One buffer per thread keeps 64 KiB off the stack and lets threads receive at the same time.
    static thread_local char buf[65536];
    sockaddr_un from{};
    socklen_t len = sizeof from;
    const ssize_t n = recvfrom(mFd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
    // Zero is a valid empty datagram here, not an end as on a stream.
    if (n < 0) return std::nullopt;
    if (fromPath) {
        // The returned length covers the family field and the path. An unbound sender has no path,
        // which gives an empty string.
        const size_t base = offsetof(sockaddr_un, sun_path);
        *fromPath = len > base ? std::string(from.sun_path, strnlen(from.sun_path, len - base)) : "";
    }
    return std::string(buf, size_t(n));
}

std::optional<std::string> UnixDgramClient::receiveAddress(const std::string& address,
                                                           std::chrono::milliseconds timeout) {
    const auto end = Clock::now() + scaled(timeout);
    for (;;) {
        auto d = receive(unscaled(std::chrono::milliseconds(msLeft(end))));
        if (!d) return std::nullopt;
        if (std::string(d->c_str()) == address) return d;
    }
}

namespace {

// The socket address of a numeric IPv4 or IPv6 address; 0 length for
// anything else.
socklen_t socketAddress(const std::string& ip, int port, sockaddr_storage& ss) {
    ss = sockaddr_storage{};
    auto* a4 = reinterpret_cast<sockaddr_in*>(&ss);
    auto* a6 = reinterpret_cast<sockaddr_in6*>(&ss);
    if (inet_pton(AF_INET, ip.c_str(), &a4->sin_addr) == 1) {
        a4->sin_family = AF_INET;
        a4->sin_port = htons(uint16_t(port));
        return sizeof *a4;
    }
    // "fe80::1%eth0": the scope names the link.
    const size_t percent = ip.find('%');
    // With no '%', percent is npos and substr yields the whole text.
    if (inet_pton(AF_INET6, ip.substr(0, percent).c_str(), &a6->sin6_addr) == 1) {
        a6->sin6_family = AF_INET6;
        a6->sin6_port = htons(uint16_t(port));
        if (percent != std::string::npos) a6->sin6_scope_id = if_nametoindex(ip.substr(percent + 1).c_str());
        return sizeof *a6;
    }
    return 0;
}

}  // namespace

UdpSocket::UdpSocket(const std::string& ownIp) {
    sockaddr_storage own{};
    const socklen_t len = socketAddress(ownIp, 0, own);
    // Text that is no numeric address leaves the object unbound, with no descriptor and port 0.
    if (len == 0) return;
    mFd = ::socket(own.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const int rcvbuf = 4 << 20;
    ::setsockopt(mFd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    socklen_t got = sizeof own;
    // getsockname overwrites the requested port 0 with the one the kernel assigned, which is read
    // below.
    mBound = mFd >= 0 && ::bind(mFd, reinterpret_cast<sockaddr*>(&own), len) == 0 &&
             ::getsockname(mFd, reinterpret_cast<sockaddr*>(&own), &got) == 0;
    if (mBound)
        mLocalPort = own.ss_family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in*>(&own)->sin_port)
                                              : ntohs(reinterpret_cast<sockaddr_in6*>(&own)->sin6_port);
}

UdpSocket::~UdpSocket() {
    if (mFd >= 0) ::close(mFd);
}

bool UdpSocket::connect(const std::string& ip, int port) {
    sockaddr_storage to{};
    const socklen_t len = socketAddress(ip, port, to);
    // Connecting UDP sends nothing, so success does not show that anyone listens there.
    return len != 0 && ::connect(mFd, reinterpret_cast<sockaddr*>(&to), len) == 0;
}

bool UdpSocket::sendTo(const std::string& ip, int port, const std::string& packet) {
    sockaddr_storage to{};
    const socklen_t len = socketAddress(ip, port, to);
    return len != 0 && ::sendto(mFd, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&to), len) ==
                           ssize_t(packet.size());
}

bool UdpSocket::send(const std::string& packet) {
    return ::send(mFd, packet.data(), packet.size(), 0) == ssize_t(packet.size());
}

std::optional<std::string> UdpSocket::receive(std::chrono::milliseconds timeout) {
    pollfd p{mFd, POLLIN, 0};
    if (poll(&p, 1, int(scaled(timeout).count())) <= 0) return std::nullopt;
    static thread_local char buf[65536];
    const ssize_t n = ::recv(mFd, buf, sizeof buf, 0);
    // On a connected socket, an ICMP refusal of an earlier send can surface here, so nothing may
    // be returned before the timeout is up.
    if (n < 0) return std::nullopt;
    return std::string(buf, size_t(n));
}

std::optional<std::string> UdpSocket::receiveAddress(const std::string& address, std::chrono::milliseconds timeout) {
    const auto end = Clock::now() + scaled(timeout);
    for (;;) {
        auto d = receive(unscaled(std::chrono::milliseconds(msLeft(end))));
        if (!d) return std::nullopt;
        if (std::string(d->c_str()) == address) return d;
    }
}

// Connections are never accepted: the listening socket alone makes another bind to the port fail.
HeldTcpPort::HeldTcpPort() {
    mFd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(mFd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(mFd, 1);
    socklen_t len = sizeof a;
    ::getsockname(mFd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
}

HeldTcpPort::~HeldTcpPort() { ::close(mFd); }

}  // namespace e2e
