// UDP side of the OSC network module: the outbound handle, whose sockets
// carry datagrams sent on a client's behalf (the command port's own are in
// cv_osc_ingress.cpp).
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>

#include "cv_osc.h"
#include "cv_osc_internal.h"

using corvantine_osc::log_line;
using corvantine_osc::bind_v4;
using corvantine_osc::bind_v6;
using corvantine_osc::is_loopback_address;
using corvantine_osc::valid_utf8;

namespace cv_osc_udp_file {
namespace {

bool portInRange(int32_t port) { return port >= 1 && port <= 65535; }

// The socket a datagram to `to` leaves from: a loopback one for loopback,
// else the family's wildcard socket, opened now if it is not yet; -1 when
// there is none.
int socketFor(CvOsc* osc, const sockaddr* to) {
    // Any family but AF_INET is taken as IPv6, so callers pass only these two. A loopback target
    // falls through to the wildcard socket when its loopback socket could not be opened.
    const bool v4 = to->sa_family == AF_INET;
    if (is_loopback_address(to)) {
        const int fd = v4 ? osc->fd4 : osc->fd6;
        if (fd >= 0) return fd;
    }
    std::atomic<int>& wide = v4 ? osc->wide4 : osc->wide6;
    int fd = wide.load(std::memory_order_acquire);
    if (fd >= 0) return fd;
    std::lock_guard<std::mutex> lock(osc->wideMutex);
    // Looked at again under the lock: another thread may have opened the socket while this one
    // waited, and a second one would overwrite its descriptor and leak it.
    fd = wide.load(std::memory_order_relaxed);
    if (fd >= 0) return fd;
    int err = 0;
    if (v4) {
        in_addr any4{};
        any4.s_addr = htonl(INADDR_ANY);
        // Port 0 lets the system pick a free one.
        fd = bind_v4(any4, 0, err);
    } else {
        fd = bind_v6(in6addr_any, 0, err);
    }
    if (fd >= 0) {
        // Refused ports are reported on this socket too, as on the loopback pair.
        corvantine_osc::ask_for_refusals(fd, v4 ? AF_INET : AF_INET6);
        // Stored last, so a thread that finds the descriptor without the lock gets a socket
        // already set up. After a failed bind nothing is stored and the next send tries again.
        wide.store(fd, std::memory_order_release);
    }
    return fd;
}

}  // namespace
}  // namespace cv_osc_udp_file

extern "C" {

// Returns a handle even when a socket fails to open: its descriptor stays negative, and the calls
// below pass over it. The wildcard sockets are left to the first send that needs one.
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
    corvantine_osc::ask_for_refusals(osc->fd4, AF_INET);
    corvantine_osc::ask_for_refusals(osc->fd6, AF_INET6);
    return osc;
}

// No other call may still be using the handle, as its descriptors are closed and its memory freed
// without a lock.
void cv_osc_destroy(CvOsc* osc) {
    if (osc == nullptr) return;
    for (int fd : {osc->fd4, osc->fd6, osc->wide4.load(), osc->wide6.load()})
        if (fd >= 0) ::close(fd);
    delete osc;
}

// Tries the host as an IPv4 literal, a mapped IPv4 one, an IPv6 one, and last as a name. Nothing
// is returned: bad arguments, an unknown host or a failed send all drop the datagram silently.
void cv_osc_send(CvOsc* osc, const uint8_t* host, uint32_t hostLen, int32_t port,
                 const uint8_t* data, uint32_t len) {
    using namespace cv_osc_udp_file;
    if (osc == nullptr || host == nullptr || data == nullptr || !portInRange(port)) return;
    if (!valid_utf8(host, hostLen)) return;
    // The host comes with a length and need not end in NUL, which inet_pton and getaddrinfo need.
    const std::string h(reinterpret_cast<const char*>(host), hostLen);
    if (h.find('\0') != std::string::npos) return;  // no resolver reads past a NUL faithfully

    sockaddr_in sa4{};
    sockaddr_in6 sa6{};
    if (::inet_pton(AF_INET, h.c_str(), &sa4.sin_addr) == 1) {
        sa4.sin_family = AF_INET;
        sa4.sin_port = htons(static_cast<uint16_t>(port));
        const int fd = socketFor(osc, reinterpret_cast<sockaddr*>(&sa4));
        if (fd < 0) return;
        corvantine_osc::send_once(fd, data, len, reinterpret_cast<sockaddr*>(&sa4),
                                      sizeof sa4);
        return;
    }
    if (::inet_pton(AF_INET6, h.c_str(), &sa6.sin6_addr) == 1 && IN6_IS_ADDR_V4MAPPED(&sa6.sin6_addr)) {
        // An IPv4 host in its mapped form: the IPv6 sockets take only IPv6.
        sa4.sin_family = AF_INET;
        sa4.sin_port = htons(static_cast<uint16_t>(port));
        std::memcpy(&sa4.sin_addr, sa6.sin6_addr.s6_addr + 12, 4);
        const int fd = socketFor(osc, reinterpret_cast<sockaddr*>(&sa4));
        if (fd < 0) return;
        corvantine_osc::send_once(fd, data, len, reinterpret_cast<sockaddr*>(&sa4), sizeof sa4);
        return;
    }
    // An address with a zone, such as fe80::1%eth0, is not accepted here and goes on to
    // getaddrinfo.
    if (::inet_pton(AF_INET6, h.c_str(), &sa6.sin6_addr) == 1) {
        sa6.sin6_family = AF_INET6;
        sa6.sin6_port = htons(static_cast<uint16_t>(port));
        const int fd = socketFor(osc, reinterpret_cast<sockaddr*>(&sa6));
        if (fd < 0) return;
        corvantine_osc::send_once(fd, data, len, reinterpret_cast<sockaddr*>(&sa6),
                                      sizeof sa6);
        return;
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* res = nullptr;
    const std::string service = std::to_string(port);
    // May block on a name lookup, holding up the calling thread; literals handled above never get
    // here.
    if (::getaddrinfo(h.c_str(), service.c_str(), &hints, &res) != 0) return;
    for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
        if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) continue;
        const int fd = socketFor(osc, ai->ai_addr);
        if (fd < 0) continue;
        // The first address that has a socket gets the datagram and ends the search, whether or
        // not the send worked, so no more than one address is tried.
        corvantine_osc::send_once(fd, data, len, ai->ai_addr, ai->ai_addrlen);
        break;
    }
    ::freeaddrinfo(res);
}

// The callback runs on the calling thread, once per refused datagram. Sockets not open are
// negative and skipped by drain_refusals; the acquire loads pair with the store in socketFor,
// which may run at the same time.
void cv_osc_take_refused(CvOsc* osc, cv_osc_refused_fn refused, void* ctx) {
    if (osc == nullptr) return;
    corvantine_osc::drain_refusals(osc->fd4, refused, ctx);
    corvantine_osc::drain_refusals(osc->fd6, refused, ctx);
    corvantine_osc::drain_refusals(osc->wide4.load(std::memory_order_acquire), refused, ctx);
    corvantine_osc::drain_refusals(osc->wide6.load(std::memory_order_acquire), refused, ctx);
}

}  // extern "C"
