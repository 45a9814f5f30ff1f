// Unix-datagram side of the OSC network module: one bound socket that
// receives on its own thread, a pool of sockets that answer other socket
// paths from the same address, and the named-pipe entry, which this
// platform does not serve.
#include <fcntl.h>
#include <pthread.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "cv_osc.h"
#include "cv_osc_internal.h"
#include "cv_osc_unix.h"

using corvantine_osc::log_line;
using corvantine_osc::os_error_text;
using corvantine_osc::valid_utf8;

namespace cv_osc_uds_file {
namespace {

// A datagram stays charged to the socket that sent it until its receiver
// reads it, so a client that reads nothing fills its sender's buffer. Each
// recent client gets a sender of its own, whose buffer is that client's
// budget: its unread replies cost nobody else. The senders were bound at the
// server's path before the receiving socket, so replies still come from it.
constexpr int kSenders = 32;
constexpr int kSenderBudgetBytes = 1 << 20;

struct Sender {
    int fd = -1;
    std::string peer;  // the client it serves, empty while free
    uint64_t lastUse = 0;
    // The client connected its socket to the server's, and takes datagrams
    // from the receiving socket only.
    bool viaReceiver = false;
};

}  // namespace
}  // namespace cv_osc_uds_file

struct CvOscUds {
    std::string path;
    std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
    int send_socket = -1;  // a duplicate of the receiving socket
    std::thread receive_thread;
    corvantine_osc::SocketFileId fileId;
    std::mutex sendersLock;
    std::vector<cv_osc_uds_file::Sender> senders;
    uint64_t sendClock = 0;
    corvantine_osc::LineBrake dropLog;
};

namespace cv_osc_uds_file {
namespace {

void closeSenders(std::vector<Sender>& senders) {
    for (Sender& s : senders)
        if (s.fd >= 0) ::close(s.fd);
    senders.clear();
}

// Sockets bound at `path` one after another, each file removed at once: they
// keep the address, and the path is free for the receiving socket.
bool bindSenders(const std::string& path, std::vector<Sender>& senders, std::string& why) {
    for (int k = 0; k < kSenders; ++k) {
        corvantine_osc::SocketFileId id;
        const int fd = corvantine_osc::bind_unix_socket(path, SOCK_DGRAM, why, id);
        if (fd < 0) {
            closeSenders(senders);
            return false;
        }
        corvantine_osc::unlink_socket_file(path, id);
        const int budget = kSenderBudgetBytes;
        (void)::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &budget, sizeof budget);
        senders.push_back(Sender{fd, {}, 0, false});
    }
    return true;
}

int unreadBytes(int fd) {
    int n = 0;
    return ::ioctl(fd, SIOCOUTQ, &n) == 0 ? n : -1;
}

// The sender of `peer`: its own, else a free one, else the one least
// recently used among those whose datagrams have all been read (a client
// that left replies unread keeps its sender charged and to itself), else the
// least recently used of all.
Sender& senderFor(CvOscUds& uds, const std::string& peer) {
    Sender* free = nullptr;
    Sender* drained = nullptr;
    Sender* oldest = nullptr;
    auto older = [](const Sender* a, const Sender& b) { return a == nullptr || b.lastUse < a->lastUse; };
    for (Sender& s : uds.senders) {
        if (s.peer == peer) return s;
        if (older(oldest, s)) oldest = &s;
        if (s.peer.empty()) {
            if (older(free, s)) free = &s;
        } else if (older(drained, s) && unreadBytes(s.fd) == 0) {
            drained = &s;
        }
    }
    Sender& s = free != nullptr ? *free : drained != nullptr ? *drained : *oldest;
    s.peer = peer;
    s.viaReceiver = false;
    return s;
}

// A client names its own path: in the log, its control bytes are shown as
// \xNN so that it cannot break or forge a line.
std::string printable(const std::string& text) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (const char ch : text) {
        const auto b = static_cast<unsigned char>(ch);
        if (b < 0x20 || b == 0x7f || b == '\\') {
            out += "\\x";
            out += kHex[b >> 4];
            out += kHex[b & 15];
        } else {
            out += ch;
        }
    }
    return out;
}

int32_t sendOnce(int fd, const sockaddr_un& sa, const uint8_t* data, uint32_t len, int& err) {
    // Never blocks: a client that stops reading must not stall the gateway
    // thread, which sends to every client.
    const ssize_t w = ::sendto(fd, data, len, MSG_NOSIGNAL | MSG_DONTWAIT,
                               reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
    err = w >= 0 ? 0 : errno;
    return w >= 0 ? 1 : 0;
}

}  // namespace
}  // namespace cv_osc_uds_file

namespace cv_osc_uds_file {
namespace {

using corvantine_osc::kRecvBufferSize;

void receivePathDatagrams(int fd, std::shared_ptr<std::atomic<bool>> stop, cv_osc_emit_path_fn emit,
                 void* ctx) {
    pthread_setname_np(pthread_self(), "cv-osc-uds");
    timeval tv{0, 100000};
    (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::vector<uint8_t> buf(kRecvBufferSize, 0);
    while (!stop->load(std::memory_order_acquire)) {
        sockaddr_un from{};
        socklen_t fromLen = sizeof from;
        const ssize_t n = ::recvfrom(fd, buf.data(), buf.size(), 0,
                                     reinterpret_cast<sockaddr*>(&from), &fromLen);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK || errno == ETIMEDOUT)
                continue;
            break;
        }
        // Unbound and abstract senders have no path to answer.
        const size_t base = offsetof(sockaddr_un, sun_path);
        size_t len = 0;
        if (fromLen > base && from.sun_path[0] != '\0') {
            const size_t room = std::min<size_t>(fromLen - base, sizeof from.sun_path);
            while (len < room && from.sun_path[len] != '\0') ++len;
            if (!valid_utf8(reinterpret_cast<const uint8_t*>(from.sun_path), len)) len = 0;
        }
        emit(ctx, reinterpret_cast<const uint8_t*>(from.sun_path), uint32_t(len), buf.data(),
             uint32_t(n));
    }
    ::close(fd);
}

}  // namespace
}  // namespace cv_osc_uds_file

extern "C" {

CvOscUds* cv_osc_uds_dgram_start(void* ctx, cv_osc_emit_path_fn emit, const uint8_t* path,
                                 uint32_t pathLen) {
    if (path == nullptr || pathLen == 0 || emit == nullptr || !valid_utf8(path, pathLen))
        return nullptr;
    const std::string p(reinterpret_cast<const char*>(path), pathLen);
    std::string why;
    std::vector<cv_osc_uds_file::Sender> senders;
    if (!cv_osc_uds_file::bindSenders(p, senders, why)) {
        log_line("[osc] UDS dgram bind " + p + " failed: " + why);
        return nullptr;
    }
    corvantine_osc::SocketFileId fileId;
    const int fd = corvantine_osc::bind_unix_socket(p, SOCK_DGRAM, why, fileId);
    if (fd < 0) {
        log_line("[osc] UDS dgram bind " + p + " failed: " + why);
        cv_osc_uds_file::closeSenders(senders);
        return nullptr;
    }
    if (const int e = corvantine_osc::chmod_owner_only(p); e != 0) {
        log_line("[osc] UDS dgram chmod " + p + " failed: " + os_error_text(e));
        ::close(fd);
        cv_osc_uds_file::closeSenders(senders);
        return nullptr;
    }
    const int sendFd = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    if (sendFd < 0) {
        log_line("[osc] UDS dgram clone failed: " + os_error_text(errno));
        ::close(fd);
        cv_osc_uds_file::closeSenders(senders);
        return nullptr;
    }
    auto* uds = new CvOscUds;
    uds->path = p;
    uds->send_socket = sendFd;
    uds->fileId = fileId;
    uds->senders = std::move(senders);
    try {
        uds->receive_thread = std::thread(cv_osc_uds_file::receivePathDatagrams, fd, uds->stop, emit, ctx);
    } catch (const std::system_error&) {
        ::close(fd);
        ::close(sendFd);
        cv_osc_uds_file::closeSenders(uds->senders);
        delete uds;
        return nullptr;
    }
    return uds;
}

int32_t cv_osc_uds_dgram_send(CvOscUds* uds, const uint8_t* destPath, uint32_t destPathLen,
                              const uint8_t* data, uint32_t len) {
    if (uds == nullptr || destPath == nullptr || data == nullptr || destPathLen == 0) return 0;
    if (!valid_utf8(destPath, destPathLen)) return 0;
    sockaddr_un sa{};
    if (destPathLen >= sizeof sa.sun_path ||
        std::memchr(destPath, 0, destPathLen) != nullptr)
        return 0;
    sa.sun_family = AF_UNIX;
    std::memcpy(sa.sun_path, destPath, destPathLen);
    const std::string peer(reinterpret_cast<const char*>(destPath), destPathLen);
    std::lock_guard<std::mutex> lock(uds->sendersLock);
    cv_osc_uds_file::Sender& sender = cv_osc_uds_file::senderFor(*uds, peer);
    sender.lastUse = ++uds->sendClock;
    int err = 0;
    int32_t sent = 0;
    if (!sender.viaReceiver) {
        sent = cv_osc_uds_file::sendOnce(sender.fd, sa, data, len, err);
        sender.viaReceiver = err == EPERM;
    }
    if (sender.viaReceiver) sent = cv_osc_uds_file::sendOnce(uds->send_socket, sa, data, len, err);
    if (sent) return 1;
    // Nothing bound at the path any more: the client has gone.
    if (err == ECONNREFUSED || err == ENOENT) {
        sender.peer.clear();
        return -1;
    }
    if (err == EAGAIN || err == EWOULDBLOCK) {
        const int unread = cv_osc_uds_file::unreadBytes(sender.viaReceiver ? uds->send_socket : sender.fd);
        uds->dropLog.log("[osc] UDS dgram reply to " + cv_osc_uds_file::printable(peer) + " dropped: " +
                         (unread > 0 ? std::to_string(unread) + " bytes of replies wait unread"
                                     : std::string("its receive queue is full")));
    }
    return 0;
}

void cv_osc_uds_stop(CvOscUds* uds) {
    if (uds == nullptr) return;
    uds->stop->store(true, std::memory_order_release);
    if (uds->receive_thread.joinable()) uds->receive_thread.join();
    corvantine_osc::unlink_socket_file(uds->path, uds->fileId);
    ::close(uds->send_socket);
    cv_osc_uds_file::closeSenders(uds->senders);
    delete uds;
}

CvOscStream* cv_osc_pipe_start(void*, cv_osc_stream_packet_fn, cv_osc_stream_closed_fn,
                               const uint8_t*, uint32_t, uint32_t) {
    return nullptr;
}

}  // extern "C"
