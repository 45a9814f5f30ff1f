// A plain loopback UDP socket of either family playing a foreign program
// against the OSC transports: it sends from its own port and reads back what
// it is sent.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

namespace io_test {

// Opens a datagram socket, binds it to its family's loopback address in the constructor and holds
// it until destruction. Port 0 lets the kernel choose, and port() then gives the number read back
// from the socket. bound() tells whether the address could be taken, which ipv6Loopback() and
// freePort() use as their test by building short-lived peers.
class UdpPeer {
public:
    explicit UdpPeer(int family = AF_INET, uint16_t port = 0) : mFamily(family) {
        mFd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        // Keeps an IPv6 socket out of the IPv4 port space, so that a peer of each family can hold
        // the same port number at once.
        if (family == AF_INET6) {
            int on = 1;
            ::setsockopt(mFd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
        }
        sockaddr_storage ss = loopback(port);
        mBound = ::bind(mFd, reinterpret_cast<sockaddr*>(&ss), addrLen()) == 0;
        socklen_t len = sizeof ss;
        ::getsockname(mFd, reinterpret_cast<sockaddr*>(&ss), &len);
        mPort = family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port)
                                  : ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
    }
    ~UdpPeer() { ::close(mFd); }
    // A copy would hold the same descriptor and close it a second time.
    UdpPeer(const UdpPeer&) = delete;
    UdpPeer& operator=(const UdpPeer&) = delete;

    bool bound() const { return mBound; }
    uint16_t port() const { return mPort; }

    void sendTo(uint16_t port, const std::string& bytes) {
        sockaddr_storage ss = loopback(port);
        ::sendto(mFd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&ss), addrLen());
    }

    // One datagram and its source port, or nothing within the wait.
    std::optional<std::pair<std::string, uint16_t>> receive(int waitMs = 1000) {
        pollfd p{mFd, POLLIN, 0};
        // A timeout and a poll error both come back as nothing.
        if (::poll(&p, 1, waitMs) != 1) return std::nullopt;
        // Larger than the largest UDP payload, so no datagram is cut short.
        char buf[65536];
        sockaddr_storage from{};
        socklen_t len = sizeof from;
        const ssize_t n = ::recvfrom(mFd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
        // Zero is not a failure here: an empty datagram comes back as an empty string with its
        // port.
        if (n < 0) return std::nullopt;
        const uint16_t port = from.ss_family == AF_INET
                                  ? ntohs(reinterpret_cast<sockaddr_in*>(&from)->sin_port)
                                  : ntohs(reinterpret_cast<sockaddr_in6*>(&from)->sin6_port);
        return std::make_pair(std::string(buf, static_cast<size_t>(n)), port);
    }

private:
    sockaddr_storage loopback(uint16_t port) const {
        sockaddr_storage ss{};
        if (mFamily == AF_INET) {
            auto* s = reinterpret_cast<sockaddr_in*>(&ss);
            s->sin_family = AF_INET;
            s->sin_port = htons(port);
            s->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        } else {
            auto* s = reinterpret_cast<sockaddr_in6*>(&ss);
            s->sin6_family = AF_INET6;
            s->sin6_port = htons(port);
            s->sin6_addr = in6addr_loopback;
        }
        return ss;
    }
    socklen_t addrLen() const { return mFamily == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6); }

    int mFamily;
    int mFd = -1;
    bool mBound = false;
    uint16_t mPort = 0;
};

// Whether this machine has an IPv6 loopback to bind.
inline bool ipv6Loopback() { return UdpPeer(AF_INET6).bound(); }

// A port free on both families right now.
inline uint16_t freePort() {
    for (int i = 0; i < 50; ++i) {
        uint16_t port;
        {
            // The probe lets the kernel pick a port and closes at the end of this block, which
            // frees the number for the bind below.
            UdpPeer probe(AF_INET);
            port = probe.port();
        }
        UdpPeer v4(AF_INET, port);
        if (!v4.bound()) continue;
        // Without an IPv6 loopback the second bind could not succeed, so the IPv4 one is enough.
        if (!ipv6Loopback()) return port;
        UdpPeer v6(AF_INET6, port);
        if (v6.bound()) return port;
    }
    // Port 0 tells the caller that none of the fifty tries found a port open to both families.
    return 0;
}

}  // namespace io_test
