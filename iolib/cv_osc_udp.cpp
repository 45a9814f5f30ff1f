// UDP side of the OSC network module: the outbound handle and the
// command-port receivers.
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/errqueue.h>
#include <netdb.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "cv_osc.h"
#include "cv_osc_internal.h"

using corvantine_osc::log_line;
using corvantine_osc::os_error_text;
using corvantine_osc::bind_v4;
using corvantine_osc::bind_v6;
using corvantine_osc::bindSocket;
using corvantine_osc::is_loopback_address;
using corvantine_osc::valid_utf8;

struct CvOscIngress {
    std::vector<std::thread> threads;
    std::vector<int> fds;  // closed once their threads have ended
    std::atomic<bool> stop{false};
};

namespace cv_osc_udp_file {
namespace {

using corvantine_osc::kRecvBufferSize;
// A client may send a burst of thousands of commands while the receiving
// thread waits for the engine; the system's default buffer holds a few
// hundred.
constexpr int kCommandPortBuffer = 8 << 20;

void growCommandBuffers(const std::vector<int>& fds) {
    static std::atomic<bool> told{false};
    for (int fd : fds) {
        const int got = corvantine_osc::grow_receive_buffer(fd, kCommandPortBuffer);
        if (got >= 0 && got < kCommandPortBuffer && !told.exchange(true)) {
            log_line("[osc] command port receive buffer is " + std::to_string(got) +
                     " bytes, not the " + std::to_string(kCommandPortBuffer) +
                     " asked for: long bursts of commands may be lost (net.core.rmem_max)");
        }
    }
}

bool portInRange(int32_t port) { return port >= 1 && port <= 65535; }

// Binds the any-interface (or loopback) pair, logging each failure.
void bindPair(uint16_t port, bool loopback, std::vector<int>& fds) {
    int err = 0;
    in_addr a4{};
    a4.s_addr = htonl(loopback ? INADDR_LOOPBACK : INADDR_ANY);
    int fd = bind_v4(a4, port, err);
    if (fd >= 0) {
        fds.push_back(fd);
    } else {
        log_line("[osc] ingress IPv4 bind on port " + std::to_string(port) +
                 " failed: " + os_error_text(err));
    }
    fd = bind_v6(loopback ? in6addr_loopback : in6addr_any, port, err);
    if (fd >= 0) {
        fds.push_back(fd);
    } else {
        log_line("[osc] ingress IPv6 bind on port " + std::to_string(port) +
                 " failed: " + os_error_text(err));
    }
}

// Binds one socket to a named or numeric host; returns -1 with the error
// text for the log line.
int bindToHost(const std::string& host, uint16_t port, std::string& why) {
    int err = 0;
    in6_addr a6{};
    if (host.find('\0') == std::string::npos && ::inet_pton(AF_INET6, host.c_str(), &a6) == 1) {
        const int fd = bind_v6(a6, port, err);
        if (fd < 0) why = os_error_text(err);
        return fd;
    }
    if (host.find('\0') != std::string::npos) {
        why = std::string("failed to lookup address information: ") + ::gai_strerror(EAI_NONAME);
        return -1;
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
        return -1;
    }
    int fd = -1;
    bool any = false;
    for (addrinfo* ai = res; ai != nullptr && fd < 0; ai = ai->ai_next) {
        if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) continue;
        any = true;
        fd = bindSocket(ai->ai_addr, ai->ai_addrlen, err);
    }
    ::freeaddrinfo(res);
    if (fd < 0) why = any ? os_error_text(err) : std::string("could not resolve to any addresses");
    return fd;
}

struct Sink {
    void* ctx;
    cv_osc_emit_fn emit;
    cv_osc_emit_src_fn emitSrc;
};

// Blocks in the receive until a datagram comes: a stop shuts the socket's
// reading side down, which ends the wait, so an idle port never wakes it.
void receiveLoop(int fd, Sink sink, const std::atomic<bool>* stop) {
    pthread_setname_np(pthread_self(), "cv-osc-ingress");
    std::vector<uint8_t> buf(kRecvBufferSize);
    while (!stop->load(std::memory_order_acquire)) {
        sockaddr_storage from{};
        socklen_t fromLen = sizeof from;
        const ssize_t n = ::recvfrom(fd, buf.data(), buf.size(), 0,
                                     reinterpret_cast<sockaddr*>(&from), &fromLen);
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
            break;
        }
        if (stop->load(std::memory_order_acquire)) break;
        const uint32_t len = static_cast<uint32_t>(n);
        if (sink.emitSrc == nullptr) {
            sink.emit(sink.ctx, 0, buf.data(), len);
            continue;
        }
        char ip[INET6_ADDRSTRLEN] = {0};
        int32_t port = 0;
        if (from.ss_family == AF_INET) {
            const auto* s = reinterpret_cast<const sockaddr_in*>(&from);
            ::inet_ntop(AF_INET, &s->sin_addr, ip, sizeof ip);
            port = ntohs(s->sin_port);
        } else if (from.ss_family == AF_INET6) {
            const auto* s = reinterpret_cast<const sockaddr_in6*>(&from);
            ::inet_ntop(AF_INET6, &s->sin6_addr, ip, sizeof ip);
            port = ntohs(s->sin6_port);
        }
        sink.emitSrc(sink.ctx, reinterpret_cast<const uint8_t*>(ip),
                     static_cast<uint32_t>(std::strlen(ip)), port, buf.data(), len);
    }
}

CvOscIngress* startThreads(const std::vector<int>& fds, Sink sink) {
    auto* ingress = new CvOscIngress;
    for (int fd : fds) {
        try {
            ingress->threads.emplace_back(receiveLoop, fd, sink, &ingress->stop);
            ingress->fds.push_back(fd);
        } catch (const std::system_error&) {
            ::close(fd);
        }
    }
    return ingress;
}

// The socket a datagram to `to` leaves from: a loopback one for loopback,
// else the family's wildcard socket, opened now if it is not yet; -1 when
// there is none.
int socketFor(CvOsc* osc, const sockaddr* to) {
    const bool v4 = to->sa_family == AF_INET;
    if (is_loopback_address(to)) {
        const int fd = v4 ? osc->fd4 : osc->fd6;
        if (fd >= 0) return fd;
    }
    std::atomic<int>& wide = v4 ? osc->wide4 : osc->wide6;
    int fd = wide.load(std::memory_order_acquire);
    if (fd >= 0) return fd;
    std::lock_guard<std::mutex> lock(osc->wideMutex);
    fd = wide.load(std::memory_order_relaxed);
    if (fd >= 0) return fd;
    int err = 0;
    if (v4) {
        in_addr any4{};
        any4.s_addr = htonl(INADDR_ANY);
        fd = bind_v4(any4, 0, err);
    } else {
        fd = bind_v6(in6addr_any, 0, err);
    }
    if (fd >= 0) {
        // Refused ports are reported on this socket too, as on the loopback pair.
        const int on = 1;
        (void)::setsockopt(fd, v4 ? SOL_IP : SOL_IPV6, v4 ? IP_RECVERR : IPV6_RECVERR, &on, sizeof on);
        wide.store(fd, std::memory_order_release);
    }
    return fd;
}

}  // namespace
}  // namespace cv_osc_udp_file

extern "C" {

namespace cv_osc_udp_refusals {
namespace {

// The system reports a datagram that met no socket at its port on the
// sending socket's error queue, with the address it was sent to.
void askForRefusals(int fd, int level, int option) {
    const int on = 1;
    if (fd >= 0) (void)::setsockopt(fd, level, option, &on, sizeof on);
}

void drainRefusals(int fd, cv_osc_refused_fn refused, void* ctx) {
    if (fd < 0) return;
    for (;;) {
        sockaddr_storage to{};
        char control[512];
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
        if (!wasRefused || refused == nullptr) continue;
        char text[INET6_ADDRSTRLEN] = {};
        int port = 0;
        if (to.ss_family == AF_INET) {
            const auto* a = reinterpret_cast<const sockaddr_in*>(&to);
            (void)::inet_ntop(AF_INET, &a->sin_addr, text, sizeof text);
            port = ntohs(a->sin_port);
        } else if (to.ss_family == AF_INET6) {
            const auto* a = reinterpret_cast<const sockaddr_in6*>(&to);
            (void)::inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text);
            port = ntohs(a->sin6_port);
        } else {
            continue;
        }
        refused(ctx, reinterpret_cast<const uint8_t*>(text), uint32_t(std::strlen(text)), port);
    }
}

// A refusal still pending fails the socket's next send, whoever it is to:
// that datagram was not sent, and goes once more.
void sendOnce(int fd, const uint8_t* data, uint32_t len, const sockaddr* to, socklen_t toLen) {
    if (::sendto(fd, data, len, MSG_NOSIGNAL, to, toLen) < 0 && errno == ECONNREFUSED)
        (void)::sendto(fd, data, len, MSG_NOSIGNAL, to, toLen);
}

}  // namespace
}  // namespace cv_osc_udp_refusals

CvOsc* cv_osc_create(void* ctx, cv_osc_emit_fn emit) {
    auto* osc = new CvOsc;
    osc->ctx = ctx;
    osc->emit = emit;
    int err = 0;
    in_addr lo4{};
    lo4.s_addr = htonl(INADDR_LOOPBACK);
    osc->fd4 = bind_v4(lo4, 0, err);
    osc->fd6 = bind_v6(in6addr_loopback, 0, err);
    if (osc->fd4 < 0 && osc->fd6 < 0) log_line("[osc] failed to open any outbound socket");
    cv_osc_udp_refusals::askForRefusals(osc->fd4, SOL_IP, IP_RECVERR);
    cv_osc_udp_refusals::askForRefusals(osc->fd6, SOL_IPV6, IPV6_RECVERR);
    return osc;
}

void cv_osc_destroy(CvOsc* osc) {
    if (osc == nullptr) return;
    for (int fd : {osc->fd4, osc->fd6, osc->wide4.load(), osc->wide6.load()})
        if (fd >= 0) ::close(fd);
    delete osc;
}

void cv_osc_send(CvOsc* osc, const uint8_t* host, uint32_t hostLen, int32_t port,
                 const uint8_t* data, uint32_t len) {
    using namespace cv_osc_udp_file;
    if (osc == nullptr || host == nullptr || data == nullptr || !portInRange(port)) return;
    if (!valid_utf8(host, hostLen)) return;
    const std::string h(reinterpret_cast<const char*>(host), hostLen);
    if (h.find('\0') != std::string::npos) return;  // no resolver reads past a NUL faithfully

    sockaddr_in sa4{};
    sockaddr_in6 sa6{};
    if (::inet_pton(AF_INET, h.c_str(), &sa4.sin_addr) == 1) {
        sa4.sin_family = AF_INET;
        sa4.sin_port = htons(static_cast<uint16_t>(port));
        const int fd = socketFor(osc, reinterpret_cast<sockaddr*>(&sa4));
        if (fd < 0) return;
        cv_osc_udp_refusals::sendOnce(fd, data, len, reinterpret_cast<sockaddr*>(&sa4),
                                      sizeof sa4);
        return;
    }
    if (::inet_pton(AF_INET6, h.c_str(), &sa6.sin6_addr) == 1) {
        sa6.sin6_family = AF_INET6;
        sa6.sin6_port = htons(static_cast<uint16_t>(port));
        const int fd = socketFor(osc, reinterpret_cast<sockaddr*>(&sa6));
        if (fd < 0) return;
        cv_osc_udp_refusals::sendOnce(fd, data, len, reinterpret_cast<sockaddr*>(&sa6),
                                      sizeof sa6);
        return;
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* res = nullptr;
    const std::string service = std::to_string(port);
    if (::getaddrinfo(h.c_str(), service.c_str(), &hints, &res) != 0) return;
    for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
        if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) continue;
        const int fd = socketFor(osc, ai->ai_addr);
        if (fd < 0) continue;
        cv_osc_udp_refusals::sendOnce(fd, data, len, ai->ai_addr, ai->ai_addrlen);
        break;
    }
    ::freeaddrinfo(res);
}

void cv_osc_take_refused(CvOsc* osc, cv_osc_refused_fn refused, void* ctx) {
    if (osc == nullptr) return;
    cv_osc_udp_refusals::drainRefusals(osc->fd4, refused, ctx);
    cv_osc_udp_refusals::drainRefusals(osc->fd6, refused, ctx);
    cv_osc_udp_refusals::drainRefusals(osc->wide4.load(std::memory_order_acquire), refused, ctx);
    cv_osc_udp_refusals::drainRefusals(osc->wide6.load(std::memory_order_acquire), refused, ctx);
}

CvOscIngress* cv_osc_ingress_start(void* ctx, cv_osc_emit_fn emit, int32_t port,
                                   int32_t loopbackOnly) {
    using namespace cv_osc_udp_file;
    if (!portInRange(port) || emit == nullptr) return nullptr;
    std::vector<int> fds;
    bindPair(static_cast<uint16_t>(port), loopbackOnly != 0, fds);
    if (fds.empty()) return nullptr;
    return startThreads(fds, Sink{ctx, emit, nullptr});
}

CvOscIngress* cv_osc_ingress_start_with_src(void* ctx, cv_osc_emit_src_fn emit, int32_t port,
                                            const uint8_t* bindHost, uint32_t bindHostLen) {
    using namespace cv_osc_udp_file;
    if (!portInRange(port) || emit == nullptr) return nullptr;
    const uint16_t p = static_cast<uint16_t>(port);
    std::vector<int> fds;
    if (bindHost == nullptr || bindHostLen == 0 || !valid_utf8(bindHost, bindHostLen)) {
        bindPair(p, false, fds);
    } else {
        const std::string host(reinterpret_cast<const char*>(bindHost), bindHostLen);
        std::string why;
        const int fd = bindToHost(host, p, why);
        if (fd >= 0) {
            fds.push_back(fd);
        } else {
            log_line("[osc] ingress bind " + host + ":" + std::to_string(p) + " failed: " + why);
        }
    }
    if (fds.empty()) return nullptr;
    growCommandBuffers(fds);
    return startThreads(fds, Sink{ctx, nullptr, emit});
}

void cv_osc_ingress_stop(CvOscIngress* ingress) {
    if (ingress == nullptr) return;
    ingress->stop.store(true, std::memory_order_release);
    // On an unbound-peer datagram socket this reports ENOTCONN, yet it marks
    // the reading side shut and wakes a receive blocked on it.
    for (int fd : ingress->fds) (void)::shutdown(fd, SHUT_RD);
    for (auto& t : ingress->threads) {
        if (t.joinable()) t.join();
    }
    for (int fd : ingress->fds) ::close(fd);
    delete ingress;
}

}  // extern "C"
