// Unix-datagram side of the OSC network module: one bound socket that
// receives on its own thread and answers other socket paths from the same
// address, and the named-pipe entry, which this platform does not serve.
#include <fcntl.h>
#include <pthread.h>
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

struct CvOscUds {
    std::string path;
    std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
    int send_socket = -1;
    std::thread receive_thread;
    corvantine_osc::SocketFileId fileId;
};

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

extern "C" {

CvOscUds* cv_osc_uds_dgram_start(void* ctx, cv_osc_emit_path_fn emit, const uint8_t* path,
                                 uint32_t pathLen) {
    if (path == nullptr || pathLen == 0 || emit == nullptr || !valid_utf8(path, pathLen))
        return nullptr;
    const std::string p(reinterpret_cast<const char*>(path), pathLen);
    std::string why;
    corvantine_osc::SocketFileId fileId;
    const int fd = corvantine_osc::bind_unix_socket(p, SOCK_DGRAM, why, fileId);
    if (fd < 0) {
        log_line("[osc] UDS dgram bind " + p + " failed: " + why);
        return nullptr;
    }
    if (const int e = corvantine_osc::chmod_owner_only(p); e != 0) {
        log_line("[osc] UDS dgram chmod " + p + " failed: " + os_error_text(e));
        ::close(fd);
        return nullptr;
    }
    const int sendFd = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    if (sendFd < 0) {
        log_line("[osc] UDS dgram clone failed: " + os_error_text(errno));
        ::close(fd);
        return nullptr;
    }
    auto* uds = new CvOscUds;
    uds->path = p;
    uds->send_socket = sendFd;
    uds->fileId = fileId;
    try {
        uds->receive_thread = std::thread(receivePathDatagrams, fd, uds->stop, emit, ctx);
    } catch (const std::system_error&) {
        ::close(fd);
        ::close(sendFd);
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
    // Never blocks: a client that stops reading must not stall the gateway
    // thread, which sends to every client.
    const ssize_t w = ::sendto(uds->send_socket, data, len, MSG_NOSIGNAL | MSG_DONTWAIT,
                               reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
    return w >= 0 ? 1 : 0;
}

void cv_osc_uds_stop(CvOscUds* uds) {
    if (uds == nullptr) return;
    uds->stop->store(true, std::memory_order_release);
    if (uds->receive_thread.joinable()) uds->receive_thread.join();
    corvantine_osc::unlink_socket_file(uds->path, uds->fileId);
    ::close(uds->send_socket);
    delete uds;
}

CvOscStream* cv_osc_pipe_start(void*, cv_osc_stream_packet_fn, cv_osc_stream_closed_fn,
                               const uint8_t*, uint32_t, uint32_t) {
    return nullptr;
}

}  // extern "C"
