// Cue server of the OSC network module: any well-formed OSC arriving on its
// own UDP port is re-wrapped as "/external-osc-cue" (sender address, sender
// port, the received address, then the received arguments) and handed to
// the handle's owner, one wrapped message per contained message.
#include <arpa/inet.h>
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
#include "osc_codec.h"

using corvantine_osc::log_line;
using corvantine_osc::os_error_text;
namespace osc = corvantine_osc::osc;

namespace corvantine_osc {

CueServer::~CueServer() {
    stop.store(true, std::memory_order_release);
    for (auto& t : threads) {
        if (t.joinable()) t.join();
    }
}

}  // namespace corvantine_osc

namespace cv_osc_cue_file {
namespace {

using corvantine_osc::kRecvBufferSize;
constexpr int kRecvTimeoutMs = 100;
constexpr uint32_t kMalformedLogLimit = 5;
constexpr char kCueAddress[] = "/external-osc-cue";

// Process-wide, never reset: a flood of junk logs five lines in the
// process's whole life, whichever handle or thread sees it.
std::atomic<uint32_t> MALFORMED_LOGGED{0};

// The count before this packet. Held at its top instead of wrapping, so a
// flood of four billion bad packets cannot start the log lines again.
uint32_t countMalformed() {
    uint32_t seen = MALFORMED_LOGGED.load(std::memory_order_relaxed);
    while (seen != UINT32_MAX &&
           !MALFORMED_LOGGED.compare_exchange_weak(seen, seen + 1, std::memory_order_relaxed)) {
    }
    return seen;
}

struct CueSink {
    void* ctx;
    cv_osc_emit_fn emit;
    cv_osc_admit_fn admit;
    void* admitCtx;
};

// Room for a refusal's packet: a short "/fail".
constexpr uint32_t kRefusalCap = 512;

void forward(const osc::OscPacket& packet, const std::string& ip, int32_t port, CueSink sink) {
    if (const osc::OscBundle* b = packet.bundle()) {
        // Time tags are dropped and nesting flattened: each message stands alone.
        for (const osc::OscPacket& p : b->packets) forward(p, ip, port, sink);
        return;
    }
    const osc::OscMessage& m = *packet.message();
    std::vector<osc::OscArg> args;
    args.reserve(m.args.size() + 3);
    args.push_back(osc::OscArg::String(ip));
    args.push_back(osc::OscArg::Int(port));
    args.push_back(osc::OscArg::String(m.address));
    args.insert(args.end(), m.args.begin(), m.args.end());
    const std::vector<uint8_t> bytes = osc::encode(kCueAddress, args);
    sink.emit(sink.ctx, 0, bytes.data(), static_cast<uint32_t>(bytes.size()));
}

void cueLoop(int fd, int family, CueSink sink, std::shared_ptr<std::atomic<bool>> forwarding,
             const std::atomic<bool>* stop) {
    pthread_setname_np(pthread_self(), "cv-osc-cue");
    timeval tv{};
    tv.tv_usec = kRecvTimeoutMs * 1000;
    (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::vector<uint8_t> buf(kRecvBufferSize);
    std::string ip;
    corvantine_osc::ask_for_arrivals(fd, family);
    while (!stop->load(std::memory_order_acquire)) {
        sockaddr_storage from{};
        corvantine_osc::Arrival arrival;
        const ssize_t n = corvantine_osc::receive_datagram(fd, buf.data(), buf.size(), from, arrival);
        if (n < 0) {
            if (corvantine_osc::receive_error_passes(errno)) continue;
            break;
        }
        const socklen_t fromLen = from.ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
        int32_t port = 0;
        corvantine_osc::sender_text(from, ip, port);
        // Its sender would pass for an IPv4 one, loopback included.
        if (corvantine_osc::forged_mapped_sender(from, arrival)) continue;
        if (sink.admit != nullptr) {
            uint8_t reply[kRefusalCap];
            uint32_t replyLen = 0;
            if (sink.admit(sink.admitCtx, reinterpret_cast<const uint8_t*>(ip.data()),
                           static_cast<uint32_t>(ip.size()), reply, sizeof reply, &replyLen) == 0) {
                if (replyLen > 0 && replyLen <= sizeof reply)
                    (void)::sendto(fd, reply, replyLen, MSG_NOSIGNAL,
                                   reinterpret_cast<const sockaddr*>(&from), fromLen);
                continue;
            }
        }
        if (!forwarding->load(std::memory_order_acquire)) continue;
        const auto packet = osc::decode_packet_depth(buf.data(), size_t(n), 0);
        if (!packet) {
            if (countMalformed() < kMalformedLogLimit)
                log_line("[osc] dropped malformed inbound OSC from " + ip + " (" +
                         std::to_string(n) + " bytes)");
            continue;
        }
        forward(*packet, ip, port, sink);
    }
    ::close(fd);
}

}  // namespace
}  // namespace cv_osc_cue_file

extern "C" void cv_osc_configure(CvOsc* osc, int32_t port, int32_t loopbackOnly, int32_t forward) {
    if (osc == nullptr) return;
    osc->forward->store(forward != 0, std::memory_order_release);

    std::lock_guard<std::mutex> lock(osc->cueMutex);
    corvantine_osc::CueState& cue = osc->cue;
    if (port < 1 || port > 65535) {
        cue.server.reset();
        cue.port = 0;
        return;
    }
    const uint16_t p = static_cast<uint16_t>(port);
    const bool loopback = loopbackOnly != 0;
    if (cue.server && cue.port == p && cue.loopback == loopback) return;

    cue.server.reset();
    int err = 0;
    in_addr a4{};
    a4.s_addr = htonl(loopback ? INADDR_LOOPBACK : INADDR_ANY);
    const int fd4 = corvantine_osc::bind_v4(a4, p, err);
    if (fd4 < 0)
        log_line("[osc] cue server IPv4 bind on port " + std::to_string(p) +
                 " failed: " + os_error_text(err));
    const int fd6 = corvantine_osc::bind_v6(loopback ? in6addr_loopback : in6addr_any, p, err);
    if (fd6 < 0)
        log_line("[osc] cue server IPv6 bind on port " + std::to_string(p) +
                 " failed: " + os_error_text(err));
    // Nothing bound: no server, and the remembered settings stay so that the
    // same call tries again.
    if (fd4 < 0 && fd6 < 0) return;

    auto server = std::make_unique<corvantine_osc::CueServer>();
    const cv_osc_cue_file::CueSink sink{osc->ctx, osc->emit, osc->cueAdmit, osc->cueAdmitCtx};
    bool started = false;
    for (const auto& [fd, family] : {std::pair{fd4, "IPv4"}, std::pair{fd6, "IPv6"}}) {
        if (fd < 0) continue;
        try {
            server->threads.emplace_back(cv_osc_cue_file::cueLoop, fd, fd == fd4 ? AF_INET : AF_INET6, sink,
                                         osc->forward, &server->stop);
        } catch (const std::system_error&) {
            ::close(fd);
            continue;
        }
        started = true;
        log_line("[osc] cue server listening on port " + std::to_string(p) + " " + family + " (" +
                 (loopback ? "loopback only" : "all interfaces") + ")");
    }
    if (started && !loopback)
        log_line("[osc] WARNING: cue server on port " + std::to_string(p) +
                 " bound to all interfaces — reachable from other machines");
    cue.server = std::move(server);
    cue.port = p;
    cue.loopback = loopback;
}

extern "C" void cv_osc_set_cue_admit(CvOsc* osc, cv_osc_admit_fn admit, void* ctx) {
    if (osc == nullptr) return;
    std::lock_guard<std::mutex> lock(osc->cueMutex);
    osc->cueAdmit = admit;
    osc->cueAdmitCtx = ctx;
}
