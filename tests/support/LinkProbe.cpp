#include "LinkProbe.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "TestLane.h"

namespace e2e {

ProbeSocket::ProbeSocket(uint16_t port) {
    mFd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    if (port == 20808) setsockopt(mFd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(port == 20808 ? INADDR_ANY : INADDR_LOOPBACK);
    a.sin_port = htons(port);
    ::bind(mFd, reinterpret_cast<sockaddr*>(&a), sizeof a);
}

ProbeSocket::~ProbeSocket() { ::close(mFd); }

uint16_t ProbeSocket::port() const {
    sockaddr_in a{};
    socklen_t n = sizeof a;
    getsockname(mFd, reinterpret_cast<sockaddr*>(&a), &n);
    return ntohs(a.sin_port);
}

void ProbeSocket::joinDiscoveryGroup() const {
    ip_mreq m{};
    m.imr_multiaddr.s_addr = inet_addr("224.76.78.75");
    m.imr_interface.s_addr = htonl(INADDR_LOOPBACK);
    setsockopt(mFd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m);
}

void ProbeSocket::multicastFromLoopback() const {
    in_addr lo{};
    lo.s_addr = htonl(INADDR_LOOPBACK);
    setsockopt(mFd, IPPROTO_IP, IP_MULTICAST_IF, &lo, sizeof lo);
}

void ProbeSocket::sendTo(const Bytes& b, const char* addr, uint16_t port) const {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = inet_addr(addr);
    a.sin_port = htons(port);
    ::sendto(mFd, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
}

std::optional<Bytes> ProbeSocket::next(const std::function<bool(const Bytes&)>& want, std::chrono::milliseconds limit,
                                       uint16_t* fromPort) const {
    const auto end = std::chrono::steady_clock::now() + scaled(limit);
    uint8_t buf[2048];
    while (std::chrono::steady_clock::now() < end) {
        pollfd p{mFd, POLLIN, 0};
        if (::poll(&p, 1, 20) <= 0) continue;
        sockaddr_in from{};
        socklen_t n = sizeof from;
        const ssize_t got = ::recvfrom(mFd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &n);
        if (got < 0) continue;
        Bytes b(buf, buf + got);
        if (!want(b)) continue;
        if (fromPort) *fromPort = ntohs(from.sin_port);
        return b;
    }
    return std::nullopt;
}

bool isDiscovery(const Bytes& b, uint8_t type) {
    static const uint8_t magic[8] = {'_', 'a', 's', 'd', 'p', '_', 'v', 1};
    return b.size() >= 20 && std::equal(magic, magic + 8, b.begin()) && b[8] == type;
}

std::array<uint8_t, 8> identOf(const Bytes& b) {
    std::array<uint8_t, 8> id{};
    if (b.size() >= 20) std::copy(b.begin() + 12, b.begin() + 20, id.begin());
    return id;
}

std::optional<Bytes> discoveryEntry(const Bytes& b, const char* key) {
    std::size_t p = 20;
    while (p + 8 <= b.size()) {
        const uint32_t size = uint32_t(b[p + 4]) << 24 | uint32_t(b[p + 5]) << 16 | uint32_t(b[p + 6]) << 8 | b[p + 7];
        if (std::memcmp(&b[p], key, 4) == 0 && p + 8 + size <= b.size())
            return Bytes(b.begin() + std::ptrdiff_t(p + 8), b.begin() + std::ptrdiff_t(p + 8 + size));
        p += 8 + size;
    }
    return std::nullopt;
}

Bytes loopbackAudioEntry(uint16_t port) {
    return {'a', 'e', 'p', '4', 0, 0, 0, 6, 127, 0, 0, 1, uint8_t(port >> 8), uint8_t(port)};
}

}  // namespace e2e
