// The command port of the OSC network module: its receiving sockets, one
// thread each, and the replies that leave from them. A client hears its
// replies from the address and port it sent to, which a client whose socket
// is connected to the command port needs: such a socket takes datagrams
// from that one address alone.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "cv_osc.h"
#include "cv_osc_internal.h"

using corvantine_osc::Arrival;
using corvantine_osc::log_line;
using corvantine_osc::os_error_text;
using corvantine_osc::valid_utf8;

namespace cv_osc_ingress_file {
namespace {

using corvantine_osc::kRecvBufferSize;
// A client may send a burst of thousands of commands while the receiving
// thread waits for the engine; the system's default buffer holds a few
// hundred.
constexpr int kCommandPortBuffer = 8 << 20;

// One bound command socket. A socket on a wildcard address answers each
// client from the address that client sent to, which the system would not
// choose by itself on a host with several (or for 127.0.0.2).
struct PortSocket {
    int fd = -1;
    int family = AF_INET;
    bool wildcard = false;
    bool dualStack = false;  // an IPv6 socket that takes IPv4 senders too, as mapped
};

// Where the last datagram of a sender arrived. Kept per sender only while
// a socket is on a wildcard address; a table of fixed size, a sender's slot
// taken by whoever hashes there next, so that a flood of senders costs no
// memory: a sender that lost its slot is answered from the address the
// system chooses, which is the one it sent to unless the host has several.
struct Route {
    std::array<uint8_t, 16> addr{};  // the sender, IPv4 as mapped
    uint16_t port = 0;
    bool used = false;
    uint8_t socket = 0;
    in6_addr local{};
    uint32_t ifindex = 0;
};
constexpr size_t kRoutes = 4096;

}  // namespace
}  // namespace cv_osc_ingress_file

struct CvOscIngress {
    std::vector<std::thread> threads;
    std::vector<cv_osc_ingress_file::PortSocket> sockets;  // closed by cv_osc_ingress_stop
    std::atomic<bool> stop{false};
    bool receiving = false;
    bool routed = false;  // some socket is on a wildcard address
    std::mutex routesLock;
    std::vector<cv_osc_ingress_file::Route> routes;
    corvantine_osc::LineBrake forgedLog;
};

namespace cv_osc_ingress_file {
namespace {

void growCommandBuffers(const std::vector<PortSocket>& sockets) {
    static std::atomic<bool> told{false};
    for (const PortSocket& s : sockets) {
        const int got = corvantine_osc::grow_receive_buffer(s.fd, kCommandPortBuffer);
        if (got >= 0 && got < kCommandPortBuffer && !told.exchange(true)) {
            log_line("[osc] command port receive buffer is " + std::to_string(got) +
                     " bytes, not the " + std::to_string(kCommandPortBuffer) +
                     " asked for: long bursts of commands may be lost (net.core.rmem_max)");
        }
    }
}

bool portInRange(int32_t port) { return port >= 1 && port <= 65535; }

// Binds the any-interface (or loopback) pair, logging each failure.
void bindPair(uint16_t port, bool loopback, std::vector<PortSocket>& out) {
    int err = 0;
    in_addr a4{};
    a4.s_addr = htonl(loopback ? INADDR_LOOPBACK : INADDR_ANY);
    int fd = corvantine_osc::bind_v4(a4, port, err);
    if (fd >= 0) {
        out.push_back(PortSocket{fd, AF_INET, !loopback, false});
    } else {
        log_line("[osc] ingress IPv4 bind on port " + std::to_string(port) +
                 " failed: " + os_error_text(err));
    }
    fd = corvantine_osc::bind_v6(loopback ? in6addr_loopback : in6addr_any, port, err);
    if (fd >= 0) {
        out.push_back(PortSocket{fd, AF_INET6, !loopback, false});
    } else {
        log_line("[osc] ingress IPv6 bind on port " + std::to_string(port) +
                 " failed: " + os_error_text(err));
    }
}

// The IPv6 unspecified address as a bind host takes both families on one
// socket, as the stream server's does: IPv4 senders arrive as mapped.
int bindDualStack(uint16_t port, int& err) {
    const int fd = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        err = errno;
        return -1;
    }
    const int off = 0;
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    sa.sin6_port = htons(port);
    sa.sin6_addr = in6addr_any;
    if (::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) != 0 ||
        ::bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
        err = errno;
        ::close(fd);
        return -1;
    }
    return fd;
}

bool isAnyAddress(const sockaddr* sa) {
    if (sa->sa_family == AF_INET)
        return reinterpret_cast<const sockaddr_in*>(sa)->sin_addr.s_addr == htonl(INADDR_ANY);
    if (sa->sa_family == AF_INET6)
        return IN6_IS_ADDR_UNSPECIFIED(&reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr);
    return false;
}

// Binds one socket to a named or numeric host; false with the error text
// for the log line.
bool bindToHost(const std::string& host, uint16_t port, std::vector<PortSocket>& out, std::string& why) {
    int err = 0;
    if (host.find('\0') != std::string::npos) {
        why = std::string("failed to lookup address information: ") + ::gai_strerror(EAI_NONAME);
        return false;
    }
    in6_addr a6{};
    if (::inet_pton(AF_INET6, host.c_str(), &a6) == 1) {
        const bool any = IN6_IS_ADDR_UNSPECIFIED(&a6);
        const int fd = any ? bindDualStack(port, err) : corvantine_osc::bind_v6(a6, port, err);
        if (fd < 0) {
            why = os_error_text(err);
            return false;
        }
        out.push_back(PortSocket{fd, AF_INET6, any, any});
        return true;
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* res = nullptr;
    const std::string service = std::to_string(port);
    const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &res);
    if (rc != 0) {
        why = std::string("failed to lookup address information: ") + ::gai_strerror(rc);
        return false;
    }
    bool any = false;
    bool bound = false;
    for (addrinfo* ai = res; ai != nullptr && !bound; ai = ai->ai_next) {
        if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) continue;
        any = true;
        const int fd = corvantine_osc::bindSocket(ai->ai_addr, ai->ai_addrlen, err);
        if (fd < 0) continue;
        out.push_back(PortSocket{fd, ai->ai_family, isAnyAddress(ai->ai_addr), false});
        bound = true;
    }
    ::freeaddrinfo(res);
    if (!bound) why = any ? os_error_text(err) : std::string("could not resolve to any addresses");
    return bound;
}

// The 16-byte form of a sender (IPv4 as mapped) and its port.
bool senderKey(const sockaddr_storage& from, std::array<uint8_t, 16>& addr, uint16_t& port) {
    if (from.ss_family == AF_INET) {
        const auto* s = reinterpret_cast<const sockaddr_in*>(&from);
        addr.fill(0);
        addr[10] = addr[11] = 0xff;
        std::memcpy(addr.data() + 12, &s->sin_addr, 4);
        port = ntohs(s->sin_port);
        return true;
    }
    if (from.ss_family == AF_INET6) {
        const auto* s = reinterpret_cast<const sockaddr_in6*>(&from);
        std::memcpy(addr.data(), &s->sin6_addr, 16);
        port = ntohs(s->sin6_port);
        return true;
    }
    return false;
}

size_t routeSlot(const std::array<uint8_t, 16>& addr, uint16_t port) {
    uint64_t h = 1469598103934665603ull;  // FNV-1a
    for (uint8_t b : addr) h = (h ^ b) * 1099511628211ull;
    h = (h ^ (port & 0xff)) * 1099511628211ull;
    h = (h ^ (port >> 8)) * 1099511628211ull;
    return size_t(h % kRoutes);
}

void noteRoute(CvOscIngress& in, uint8_t socket, const sockaddr_storage& from, const Arrival& arrival) {
    Route r;
    if (!arrival.known || !senderKey(from, r.addr, r.port)) return;
    r.used = true;
    r.socket = socket;
    r.local = arrival.local;
    r.ifindex = arrival.ifindex;
    std::lock_guard<std::mutex> lock(in.routesLock);
    in.routes[routeSlot(r.addr, r.port)] = r;
}

struct Sink {
    void* ctx;
    cv_osc_emit_fn emit;
    cv_osc_emit_src_fn emitSrc;
};

// Blocks in the receive until a datagram comes: a stop shuts the socket's
// reading side down, which ends the wait, so an idle port never wakes it.
void receiveLoop(CvOscIngress* in, size_t index, Sink sink) {
    pthread_setname_np(pthread_self(), "cv-osc-ingress");
    const PortSocket socket = in->sockets[index];
    std::vector<uint8_t> buf(kRecvBufferSize);
    std::string ip;
    while (!in->stop.load(std::memory_order_acquire)) {
        sockaddr_storage from{};
        Arrival arrival;
        const ssize_t n = corvantine_osc::receive_datagram(socket.fd, buf.data(), buf.size(), from, arrival);
        if (n < 0) {
            // A refused reply is reported on this socket now that replies
            // leave from it: the port is still the port.
            if (corvantine_osc::receive_error_passes(errno)) continue;
            break;
        }
        if (in->stop.load(std::memory_order_acquire)) break;
        const uint32_t len = static_cast<uint32_t>(n);
        int32_t port = 0;
        corvantine_osc::sender_text(from, ip, port);
        if (socket.family == AF_INET6 && corvantine_osc::forged_mapped_sender(from, arrival)) {
            in->forgedLog.log("[osc] dropped a datagram that came as IPv6 from the IPv4-mapped address " + ip +
                              ", which no host sends from");
            continue;
        }
        if (in->routed) noteRoute(*in, uint8_t(index), from, arrival);
        if (sink.emitSrc == nullptr) {
            sink.emit(sink.ctx, 0, buf.data(), len);
            continue;
        }
        sink.emitSrc(sink.ctx, reinterpret_cast<const uint8_t*>(ip.data()), static_cast<uint32_t>(ip.size()),
                     port, buf.data(), len);
    }
}

CvOscIngress* startThreads(std::vector<PortSocket> sockets, Sink sink) {
    auto* in = new CvOscIngress;
    for (const PortSocket& s : sockets) {
        in->routed = in->routed || s.wildcard;
        corvantine_osc::ask_for_arrivals(s.fd, s.family);
        corvantine_osc::ask_for_refusals(s.fd, s.family);
    }
    if (in->routed) in->routes.resize(kRoutes);
    in->sockets = std::move(sockets);
    in->receiving = true;
    for (size_t i = 0; i < in->sockets.size(); ++i) {
        try {
            in->threads.emplace_back(receiveLoop, in, i, sink);
        } catch (const std::system_error&) {
            // Its socket still answers; it only hears nothing.
        }
    }
    return in;
}

// The destination as a socket address of the socket's family: an IPv4
// client of a dual-stack socket in its mapped form, a mapped one of an IPv4
// socket as plain IPv4. False when the socket cannot reach it.
bool destinationFor(const PortSocket& s, const in6_addr& mapped, bool isV4, uint16_t port, sockaddr_storage& to,
                    socklen_t& toLen) {
    to = sockaddr_storage{};
    if (s.family == AF_INET) {
        if (!isV4) return false;
        auto* a = reinterpret_cast<sockaddr_in*>(&to);
        a->sin_family = AF_INET;
        a->sin_port = htons(port);
        std::memcpy(&a->sin_addr, mapped.s6_addr + 12, 4);
        toLen = sizeof *a;
        return true;
    }
    if (isV4 && !s.dualStack) return false;
    auto* a = reinterpret_cast<sockaddr_in6*>(&to);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(port);
    a->sin6_addr = mapped;
    toLen = sizeof *a;
    return true;
}

// Sends from the socket, from `local` when the socket is on a wildcard
// address and the arrival gave one; a link-local client goes out on the
// interface it came in on.
void sendVia(const PortSocket& s, const sockaddr_storage& to, socklen_t toLen, const uint8_t* data, uint32_t len,
             const Route* route) {
    iovec iov{const_cast<uint8_t*>(data), len};
    msghdr m{};
    m.msg_name = const_cast<sockaddr_storage*>(&to);
    m.msg_namelen = toLen;
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in6_pktinfo))] = {};
    if (route != nullptr && s.wildcard) {
        const in6_addr& local = route->local;
        m.msg_control = control;
        cmsghdr* c = reinterpret_cast<cmsghdr*>(control);
        if (s.family == AF_INET) {
            in_pktinfo info{};
            std::memcpy(&info.ipi_spec_dst, local.s6_addr + 12, 4);
            c->cmsg_level = IPPROTO_IP;
            c->cmsg_type = IP_PKTINFO;
            c->cmsg_len = CMSG_LEN(sizeof info);
            std::memcpy(CMSG_DATA(c), &info, sizeof info);
            m.msg_controllen = CMSG_SPACE(sizeof info);
        } else {
            const auto* dest = reinterpret_cast<const sockaddr_in6*>(&to);
            in6_pktinfo info{};
            info.ipi6_addr = local;
            if (IN6_IS_ADDR_LINKLOCAL(&dest->sin6_addr)) info.ipi6_ifindex = route->ifindex;
            c->cmsg_level = IPPROTO_IPV6;
            c->cmsg_type = IPV6_PKTINFO;
            c->cmsg_len = CMSG_LEN(sizeof info);
            std::memcpy(CMSG_DATA(c), &info, sizeof info);
            m.msg_controllen = CMSG_SPACE(sizeof info);
        }
    }
    corvantine_osc::send_message_once(s.fd, m);
}

}  // namespace
}  // namespace cv_osc_ingress_file

extern "C" {

CvOscIngress* cv_osc_ingress_start(void* ctx, cv_osc_emit_fn emit, int32_t port,
                                   int32_t loopbackOnly) {
    using namespace cv_osc_ingress_file;
    if (!portInRange(port) || emit == nullptr) return nullptr;
    std::vector<PortSocket> sockets;
    bindPair(static_cast<uint16_t>(port), loopbackOnly != 0, sockets);
    if (sockets.empty()) return nullptr;
    return startThreads(std::move(sockets), Sink{ctx, emit, nullptr});
}

CvOscIngress* cv_osc_ingress_start_with_src(void* ctx, cv_osc_emit_src_fn emit, int32_t port,
                                            const uint8_t* bindHost, uint32_t bindHostLen) {
    using namespace cv_osc_ingress_file;
    if (!portInRange(port) || emit == nullptr) return nullptr;
    const uint16_t p = static_cast<uint16_t>(port);
    std::vector<PortSocket> sockets;
    if (bindHost == nullptr || bindHostLen == 0 || !valid_utf8(bindHost, bindHostLen)) {
        bindPair(p, false, sockets);
    } else {
        const std::string host(reinterpret_cast<const char*>(bindHost), bindHostLen);
        std::string why;
        if (!bindToHost(host, p, sockets, why))
            log_line("[osc] ingress bind " + host + ":" + std::to_string(p) + " failed: " + why);
    }
    if (sockets.empty()) return nullptr;
    growCommandBuffers(sockets);
    return startThreads(std::move(sockets), Sink{ctx, nullptr, emit});
}

void cv_osc_ingress_send(CvOscIngress* ingress, const uint8_t* host, uint32_t hostLen, int32_t port,
                         const uint8_t* data, uint32_t len) {
    using namespace cv_osc_ingress_file;
    if (ingress == nullptr || host == nullptr || data == nullptr || !portInRange(port) || hostLen == 0 ||
        hostLen >= INET6_ADDRSTRLEN || std::memchr(host, 0, hostLen) != nullptr)
        return;
    char text[INET6_ADDRSTRLEN] = {};
    std::memcpy(text, host, hostLen);
    in6_addr mapped{};
    in_addr a4{};
    bool isV4 = false;
    if (::inet_pton(AF_INET, text, &a4) == 1) {
        mapped.s6_addr[10] = mapped.s6_addr[11] = 0xff;
        std::memcpy(mapped.s6_addr + 12, &a4, 4);
        isV4 = true;
    } else if (::inet_pton(AF_INET6, text, &mapped) == 1) {
        isV4 = IN6_IS_ADDR_V4MAPPED(&mapped);
    } else {
        return;
    }
    Route route;
    bool routeKnown = false;
    if (ingress->routed) {
        std::array<uint8_t, 16> key{};
        std::memcpy(key.data(), mapped.s6_addr, 16);
        const uint16_t p = uint16_t(port);
        std::lock_guard<std::mutex> lock(ingress->routesLock);
        const Route& r = ingress->routes[routeSlot(key, p)];
        if (r.used && r.port == p && r.addr == key) {
            route = r;
            routeKnown = true;
        }
    }
    sockaddr_storage to{};
    socklen_t toLen = 0;
    if (routeKnown && route.socket < ingress->sockets.size()) {
        const PortSocket& s = ingress->sockets[route.socket];
        if (destinationFor(s, mapped, isV4, uint16_t(port), to, toLen)) {
            sendVia(s, to, toLen, data, len, &route);
            return;
        }
    }
    // A client the table does not hold (or a port named by a command): the
    // first socket that reaches its family, IPv4's own before a dual-stack one.
    for (int pass = 0; pass < 2; ++pass) {
        for (const PortSocket& s : ingress->sockets) {
            if (pass == 0 && isV4 && s.family != AF_INET) continue;
            if (!destinationFor(s, mapped, isV4, uint16_t(port), to, toLen)) continue;
            sendVia(s, to, toLen, data, len, nullptr);
            return;
        }
    }
}

void cv_osc_ingress_take_refused(CvOscIngress* ingress, cv_osc_refused_fn refused, void* ctx) {
    if (ingress == nullptr) return;
    for (const auto& s : ingress->sockets) corvantine_osc::drain_refusals(s.fd, refused, ctx);
}

void cv_osc_ingress_stop_receiving(CvOscIngress* ingress) {
    if (ingress == nullptr || !ingress->receiving) return;
    ingress->receiving = false;
    ingress->stop.store(true, std::memory_order_release);
    // On an unbound-peer datagram socket this reports ENOTCONN, yet it marks
    // the reading side shut and wakes a receive blocked on it; sending goes on.
    for (const auto& s : ingress->sockets) (void)::shutdown(s.fd, SHUT_RD);
    for (auto& t : ingress->threads) {
        if (t.joinable()) t.join();
    }
}

void cv_osc_ingress_stop(CvOscIngress* ingress) {
    if (ingress == nullptr) return;
    cv_osc_ingress_stop_receiving(ingress);
    for (const auto& s : ingress->sockets) ::close(s.fd);
    delete ingress;
}

}  // extern "C"
