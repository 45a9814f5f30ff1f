/*
 * Opens UDP sockets, reads and sends datagrams on them, and checks and logs text. A socket has to
 * be prepared before some calls tell anything: ask_for_arrivals makes the system attach the
 * details receive_datagram puts into an Arrival, which forged_mapped_sender then judges, and
 * ask_for_refusals fills the error queue that drain_refusals empties. The socket helpers keep no
 * state of their own; LineBrake does, behind its lock, and writes through log_line.
 */
#include "cv_osc_internal.h"

#include <arpa/inet.h>
#include <linux/errqueue.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace corvantine_osc {

// Opens and binds one UDP socket; -1 with err set on failure.
int bindSocket(const sockaddr* addr, socklen_t len, int& err) {
    const int fd = ::socket(addr->sa_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        err = errno;
        return -1;
    }
    if (addr->sa_family == AF_INET6) {
        // Lets an IPv4 socket hold the same port number.
        const int on = 1;
        if (::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on) != 0) {
            // Taken before close, which may overwrite errno.
            err = errno;
            ::close(fd);
            return -1;
        }
    }
    if (::bind(fd, addr, len) != 0) {
        err = errno;
        ::close(fd);
        return -1;
    }
    return fd;
}

// Returns the size in force in the caller's own terms, or -1 when it cannot be read. The plain
// SO_RCVBUF form is cut to the system's limit without an error, so only reading the size back
// shows what was granted: a reported 2097152 returns 1048576.
int grow_receive_buffer(int fd, int bytes) {
    // The forced form passes net.core.rmem_max but needs CAP_NET_ADMIN.
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes) != 0)
        (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
    int got = 0;
    socklen_t len = sizeof got;
    if (::getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &got, &len) != 0) return -1;
    // Linux reports twice the size asked for, the other half being its own
    // bookkeeping.
    return got / 2;
}

int bind_v4(const in_addr& a, uint16_t port, int& err) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr = a;
    return bindSocket(reinterpret_cast<const sockaddr*>(&sa), sizeof sa, err);
}

int bind_v6(const in6_addr& a, uint16_t port, int& err) {
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    sa.sin6_port = htons(port);
    sa.sin6_addr = a;
    return bindSocket(reinterpret_cast<const sockaddr*>(&sa), sizeof sa, err);
}

bool is_loopback_address(const sockaddr* sa) {
    if (sa->sa_family == AF_INET)
        return (ntohl(reinterpret_cast<const sockaddr_in*>(sa)->sin_addr.s_addr) >> 24) == 127u;
    if (sa->sa_family != AF_INET6) return false;
    const in6_addr& a = reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr;
    return IN6_IS_ADDR_LOOPBACK(&a) || (IN6_IS_ADDR_V4MAPPED(&a) && a.s6_addr[12] == 127);
}

// An IPv6 socket is asked for both kinds, since IPv4 traffic on a dual-stack one is told apart by
// its IP_PKTINFO. Failures are ignored; receive_datagram then finds no such control message.
void ask_for_arrivals(int fd, int family) {
    const int on = 1;
    (void)::setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
    if (family == AF_INET6) (void)::setsockopt(fd, IPPROTO_IPV6, IPV6_RECVPKTINFO, &on, sizeof on);
}

ssize_t receive_datagram(int fd, uint8_t* buf, size_t cap, sockaddr_storage& from, Arrival& arrival) {
    arrival = Arrival{};
    // Room for both messages at once, aligned because the CMSG macros read the headers in place.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo)) + CMSG_SPACE(sizeof(in6_pktinfo))];
    iovec iov{buf, cap};
    msghdr m{};
    m.msg_name = &from;
    m.msg_namelen = sizeof from;
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    m.msg_control = control;
    m.msg_controllen = sizeof control;
    const ssize_t n = ::recvmsg(fd, &m, 0);
    if (n < 0) return n;
    for (cmsghdr* c = CMSG_FIRSTHDR(&m); c != nullptr; c = CMSG_NXTHDR(&m, c)) {
        if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
            in_pktinfo info{};
            // Copied out, as CMSG_DATA need not be aligned for the struct.
            std::memcpy(&info, CMSG_DATA(c), sizeof info);
            arrival.known = true;
            arrival.overIpv4 = true;
            arrival.local = in6addr_any;
            arrival.ifindex = uint32_t(info.ipi_ifindex);
            // The local address the system would answer from: the
            // interface's own one when the datagram went to a broadcast.
            arrival.local.s6_addr[10] = 0xff;
            arrival.local.s6_addr[11] = 0xff;
            std::memcpy(arrival.local.s6_addr + 12, &info.ipi_spec_dst, 4);
        } else if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO) {
            // A dual-stack socket reports its IPv4 traffic with both: the
            // IPv4 one, in whichever order they come, says more.
            if (arrival.overIpv4) continue;
            in6_pktinfo info{};
            std::memcpy(&info, CMSG_DATA(c), sizeof info);
            arrival.known = true;
            arrival.ifindex = info.ipi6_ifindex;
            // A multicast group cannot be the source of an answer, so the address stays
            // unspecified and only the interface is kept.
            arrival.local = IN6_IS_ADDR_MULTICAST(&info.ipi6_addr) ? in6addr_any : info.ipi6_addr;
        }
    }
    return n;
}

// True when the sender's address is IPv4-mapped but no IP_PKTINFO shows that the datagram came
// over IPv4. This needs ask_for_arrivals to have worked on the socket; without it a genuine IPv4
// sender on a dual-stack socket has nothing to prove itself with.
bool forged_mapped_sender(const sockaddr_storage& from, const Arrival& arrival) {
    if (from.ss_family != AF_INET6) return false;
    const in6_addr& a = reinterpret_cast<const sockaddr_in6*>(&from)->sin6_addr;
    return IN6_IS_ADDR_V4MAPPED(&a) && !arrival.overIpv4;
}

// For a family other than these two, ip ends up empty and port 0; drain_refusals skips such an
// entry by its empty text.
void sender_text(const sockaddr_storage& from, std::string& ip, int32_t& port) {
    char text[INET6_ADDRSTRLEN] = {0};
    port = 0;
    if (from.ss_family == AF_INET) {
        const auto* s = reinterpret_cast<const sockaddr_in*>(&from);
        ::inet_ntop(AF_INET, &s->sin_addr, text, sizeof text);
        port = ntohs(s->sin_port);
    } else if (from.ss_family == AF_INET6) {
        const auto* s = reinterpret_cast<const sockaddr_in6*>(&from);
        ::inet_ntop(AF_INET6, &s->sin6_addr, text, sizeof text);
        port = ntohs(s->sin6_port);
    }
    ip = text;
}

void ask_for_refusals(int fd, int family) {
    const int on = 1;
    if (fd < 0) return;
    if (family == AF_INET)
        (void)::setsockopt(fd, SOL_IP, IP_RECVERR, &on, sizeof on);
    else
        (void)::setsockopt(fd, SOL_IPV6, IPV6_RECVERR, &on, sizeof on);
}

// Reads the error queue until recvmsg fails, which with MSG_DONTWAIT it does once the queue is
// empty. For an error-queue read the name is the address the original datagram went to, so that is
// what the callback gets.
void drain_refusals(int fd, cv_osc_refused_fn refused, void* ctx) {
    if (fd < 0) return;
    for (;;) {
        sockaddr_storage to{};
        char control[512];
        // The returned payload is not needed: one byte takes what fits and the rest is cut.
        uint8_t byte = 0;
        iovec iov{&byte, sizeof byte};
        msghdr m{};
        m.msg_name = &to;
        m.msg_namelen = sizeof to;
        m.msg_iov = &iov;
        m.msg_iovlen = 1;
        m.msg_control = control;
        m.msg_controllen = sizeof control;
        if (::recvmsg(fd, &m, MSG_ERRQUEUE | MSG_DONTWAIT) < 0) return;
        bool wasRefused = false;
        for (cmsghdr* c = CMSG_FIRSTHDR(&m); c != nullptr; c = CMSG_NXTHDR(&m, c)) {
            const bool v4 = c->cmsg_level == SOL_IP && c->cmsg_type == IP_RECVERR;
            const bool v6 = c->cmsg_level == SOL_IPV6 && c->cmsg_type == IPV6_RECVERR;
            if (!v4 && !v6) continue;
            sock_extended_err e{};
            std::memcpy(&e, CMSG_DATA(c), sizeof e);
            wasRefused = wasRefused || e.ee_errno == ECONNREFUSED;
        }
        // With no callback the loop still goes on, so the queue is emptied all the same.
        if (!wasRefused || refused == nullptr) continue;
        std::string text;
        int32_t port = 0;
        sender_text(to, text, port);
        if (text.empty()) continue;
        refused(ctx, reinterpret_cast<const uint8_t*>(text.data()), uint32_t(text.size()), port);
    }
}

// ECONNREFUSED here reports an earlier datagram's refusal, left pending on the socket, and this
// one was not sent. Reporting it clears it, so a second try goes out; a failure of that one is
// ignored.
void send_message_once(int fd, const msghdr& m) {
    if (::sendmsg(fd, &m, MSG_NOSIGNAL) < 0 && errno == ECONNREFUSED) (void)::sendmsg(fd, &m, MSG_NOSIGNAL);
}

void send_once(int fd, const uint8_t* data, uint32_t len, const sockaddr* to, socklen_t toLen) {
    if (::sendto(fd, data, len, MSG_NOSIGNAL, to, toLen) < 0 && errno == ECONNREFUSED)
        (void)::sendto(fd, data, len, MSG_NOSIGNAL, to, toLen);
}

// False for errors that lie in the descriptor or the arguments, which the same call would meet
// again. Others, such as EINTR or ECONNREFUSED, concern one moment or one datagram.
bool receive_error_passes(int err) {
    switch (err) {
        case EBADF:
        case ENOTSOCK:
        case EFAULT:
        case EINVAL:
            return false;
        default:
            return true;
    }
}

// Decodes each sequence and checks the result: E2 82 AC gives 0x20AC. Empty input and NUL bytes
// pass, so a caller that needs a C string must look for NUL itself.
bool valid_utf8(const uint8_t* p, size_t n) {
    size_t i = 0;
    while (i < n) {
        const uint8_t c = p[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        size_t extra;
        uint32_t cp;
        uint32_t min;
        if ((c & 0xE0) == 0xC0) {
            extra = 1, cp = c & 0x1F, min = 0x80;
        } else if ((c & 0xF0) == 0xE0) {
            extra = 2, cp = c & 0x0F, min = 0x800;
        } else if ((c & 0xF8) == 0xF0) {
            extra = 3, cp = c & 0x07, min = 0x10000;
        } else {
            return false;
        }
        // The lead byte plus `extra` more must fit: a three-byte lead with two bytes left gives 2
        // <= 2 and fails before any read past the end.
        if (n - i <= extra) return false;
        for (size_t k = 1; k <= extra; ++k) {
            const uint8_t cc = p[i + k];
            if ((cc & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (cc & 0x3F);
        }
        // `min` rejects overlong forms: C0 80 decodes to 0, below 0x80. Surrogates and values past
        // 0x10FFFF fail here too.
        if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += extra + 1;
    }
    return true;
}

void log_line(const std::string& text) {
    std::string line = text;
    // Added before writing, so that text and newline normally leave in one write and lines of
    // several threads do not mix.
    line.push_back('\n');
    const char* p = line.data();
    size_t left = line.size();
    while (left > 0) {
        const ssize_t w = ::write(STDERR_FILENO, p, left);
        if (w < 0) {
            if (errno == EINTR) continue;
            return;
        }
        p += w;
        left -= static_cast<size_t>(w);
    }
}

// Lets one line through a second and counts the others. Three calls held back are told as "3 more"
// on the next line that passes, so a count waits until somebody logs again.
void LineBrake::log(const std::string& text) {
    const auto now = std::chrono::steady_clock::now();
    uint64_t held = 0;
    {
        std::lock_guard<std::mutex> lock(mLock);
        if (mWritten && now - mLast < std::chrono::seconds(1)) {
            ++mHeld;
            return;
        }
        mWritten = true;
        mLast = now;
        held = mHeld;
        mHeld = 0;
    }
    // Written after the lock is let go, so a slow stderr does not hold up callers whose lines are
    // only counted.
    log_line(held == 0 ? text
                       : text + " (" + std::to_string(held) + " more like it held back since the last)");
}

std::string os_error_text(int err) {
    char buf[256];
    // GNU strerror_r may return a static text instead of filling buf.
    const char* text = strerror_r(err, buf, sizeof buf);
    return std::string(text) + " (os error " + std::to_string(err) + ")";
}

}  // namespace corvantine_osc
