/*
 * Gives tests two ways to watch and forge UDP on loopback: ProbeSocket through an ordinary
 * datagram socket, LoopbackTap through a packet socket bound to lo and a raw IP socket for
 * sending. Both next() methods poll in short slices, drop what the caller's predicate rejects and
 * return nullopt at the deadline. The free functions work on the byte form of discovery messages,
 * a 20-byte header followed by keyed entries. LoopbackTap's constructor does not throw on a failed
 * setup but leaves the reason in error(), to be read before next() or send().
 */
#include "LinkProbe.h"

#include <arpa/inet.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "TestLane.h"

namespace e2e {

ProbeSocket::ProbeSocket(uint16_t port) {
    mFd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    // Has to come before bind, which is where the option counts: Linux lets UDP sockets share a
    // port only when each of them has set it.
    if (port == 20808) setsockopt(mFd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(port == 20808 ? INADDR_ANY : INADDR_LOOPBACK);
    a.sin_port = htons(port);
    ::bind(mFd, reinterpret_cast<sockaddr*>(&a), sizeof a);
}

ProbeSocket::~ProbeSocket() { ::close(mFd); }

uint16_t ProbeSocket::port() const {
    // Asks the kernel rather than keeping the constructor's argument, since port 0 makes bind pick
    // a free one.
    sockaddr_in a{};
    socklen_t n = sizeof a;
    getsockname(mFd, reinterpret_cast<sockaddr*>(&a), &n);
    return ntohs(a.sin_port);
}

void ProbeSocket::joinDiscoveryGroup() const {
    ip_mreq m{};
    // Membership belongs to one interface; the loopback address below selects lo.
    m.imr_multiaddr.s_addr = inet_addr("224.76.78.75");
    m.imr_interface.s_addr = htonl(INADDR_LOOPBACK);
    setsockopt(mFd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m);
}

void ProbeSocket::multicastFromLoopback() const {
    in_addr lo{};
    lo.s_addr = htonl(INADDR_LOOPBACK);
    // Without this the routing table would choose the interface that multicast leaves by.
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
        // Short slices bring the loop back to its deadline; a timeout and a failed poll both just
        // try again.
        if (::poll(&p, 1, 20) <= 0) continue;
        sockaddr_in from{};
        socklen_t n = sizeof from;
        const ssize_t got = ::recvfrom(mFd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &n);
        if (got < 0) continue;
        Bytes b(buf, buf + got);
        // A rejected datagram has already left the socket's queue, so a later call with another
        // predicate cannot find it.
        if (!want(b)) continue;
        if (fromPort) *fromPort = ntohs(from.sin_port);
        return b;
    }
    return std::nullopt;
}

bool isDiscovery(const Bytes& b, uint8_t type) {
    static const uint8_t magic[8] = {'_', 'a', 's', 'd', 'p', '_', 'v', 1};
    // The size test comes first so that the reads below stay in bounds. The last magic byte is the
    // number 1, not the character.
    return b.size() >= 20 && std::equal(magic, magic + 8, b.begin()) && b[8] == type;
}

std::array<uint8_t, 8> identOf(const Bytes& b) {
    std::array<uint8_t, 8> id{};
    // A message too short for a header gives eight zero bytes.
    if (b.size() >= 20) std::copy(b.begin() + 12, b.begin() + 20, id.begin());
    return id;
}

std::optional<Bytes> discoveryEntry(const Bytes& b, const char* key) {
    // Entries follow the header: a four-byte key, a big-endian size, then the value. An entry of
    // size 6 at 20 has its value at 28 and the next entry at 34. `key` must have four readable
    // bytes.
    std::size_t p = 20;
    while (p + 8 <= b.size()) {
        const uint32_t size = uint32_t(b[p + 4]) << 24 | uint32_t(b[p + 5]) << 16 | uint32_t(b[p + 6]) << 8 | b[p + 7];
        // A matching key whose stated size runs past the buffer is not returned.
        if (std::memcmp(&b[p], key, 4) == 0 && p + 8 + size <= b.size())
            return Bytes(b.begin() + std::ptrdiff_t(p + 8), b.begin() + std::ptrdiff_t(p + 8 + size));
        p += 8 + size;
    }
    return std::nullopt;
}

Bytes loopbackAudioEntry(uint16_t port) {
    // Size 6 covers four address bytes and two port bytes, high byte first: port 20808 becomes 81,
    // 72.
    return {'a', 'e', 'p', '4', 0, 0, 0, 6, 127, 0, 0, 1, uint8_t(port >> 8), uint8_t(port)};
}

LoopbackTap::LoopbackTap() {
    // SOCK_DGRAM on a packet socket strips the link-layer header, so received data starts at the
    // IP header.
    mTap = ::socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, htons(ETH_P_IP));
    // IPPROTO_RAW means the sender supplies the IP header itself, which lets send() name any
    // source port.
    mRaw = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW);
    if (mTap < 0 || mRaw < 0) {
        mError = std::string("no raw sockets: ") + std::strerror(errno);
        return;
    }
    sockaddr_ll a{};
    a.sll_family = AF_PACKET;
    a.sll_protocol = htons(ETH_P_IP);
    a.sll_ifindex = int(if_nametoindex("lo"));
    if (::bind(mTap, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) mError = "the tap cannot bind to lo";
}

LoopbackTap::~LoopbackTap() {
    // The constructor can return with either descriptor still at -1.
    if (mTap >= 0) ::close(mTap);
    if (mRaw >= 0) ::close(mRaw);
}

std::optional<LoopbackDatagram> LoopbackTap::next(const std::function<bool(const LoopbackDatagram&)>& want,
                                                  std::chrono::milliseconds limit) const {
    const auto end = std::chrono::steady_clock::now() + limit;
    uint8_t buf[65536];
    while (std::chrono::steady_clock::now() < end) {
        pollfd p{mTap, POLLIN, 0};
        if (::poll(&p, 1, 10) <= 0) continue;
        sockaddr_ll from{};
        socklen_t len = sizeof from;
        const ssize_t n = ::recvfrom(mTap, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
        // lo shows each packet going out and coming in: take it once.
        if (n < 28 || from.sll_pkttype == PACKET_OUTGOING || buf[9] != IPPROTO_UDP) continue;
        // The low nibble counts 32-bit words: 5 puts the UDP header at byte 20 and the payload at
        // 28, while IP options move both back.
        const size_t ihl = size_t(buf[0] & 0x0f) * 4;
        if (size_t(n) < ihl + 8) continue;
        LoopbackDatagram d;
        d.from = uint16_t(buf[ihl] << 8 | buf[ihl + 1]);
        d.to = uint16_t(buf[ihl + 2] << 8 | buf[ihl + 3]);
        d.payload.assign(buf + ihl + 8, buf + n);
        if (want(d)) return d;
    }
    return std::nullopt;
}

bool LoopbackTap::send(const LoopbackDatagram& d) const {
    // The kernel fills in the header's length, checksum and id; a UDP
    // checksum of 0 means none.
    Bytes packet(28 + d.payload.size(), 0);
    // Version 4 and a header of five words, matching the 20 bytes before the UDP header.
    packet[0] = 0x45;
    packet[8] = 64;
    packet[9] = IPPROTO_UDP;
    const uint32_t lo = htonl(INADDR_LOOPBACK);
    std::memcpy(&packet[12], &lo, 4);
    std::memcpy(&packet[16], &lo, 4);
    // The UDP length includes its own eight-byte header.
    const uint16_t udpLength = uint16_t(8 + d.payload.size());
    packet[20] = uint8_t(d.from >> 8);
    packet[21] = uint8_t(d.from);
    packet[22] = uint8_t(d.to >> 8);
    packet[23] = uint8_t(d.to);
    packet[24] = uint8_t(udpLength >> 8);
    packet[25] = uint8_t(udpLength);
    std::copy(d.payload.begin(), d.payload.end(), packet.begin() + 28);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = lo;
    return ::sendto(mRaw, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) ==
           ssize_t(packet.size());
}

}  // namespace e2e
