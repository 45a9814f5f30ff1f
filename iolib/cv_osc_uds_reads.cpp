/*
 * Asks the kernel over a netlink socket for the name and receive queue of each Unix socket, and
 * reduces the dump to the asked paths whose sockets have nothing waiting. readEverything opens the
 * socket on first use, sends a numbered request through askAll and reads replies until the closing
 * message. Failures go through fail, which marks the probe broken, so later calls return false at
 * once. The descriptor and the sequence counter live on between calls and no lock guards them.
 */
#include "cv_osc_uds_reads.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/unix_diag.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <unordered_map>
#include <vector>

namespace cv_osc_uds_reads_file {
namespace {

bool askAll(int fd, unsigned sequence) {
    struct {
        nlmsghdr header;
        unix_diag_req request;
    } ask{};
    ask.header.nlmsg_len = sizeof ask;
    ask.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    ask.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    ask.header.nlmsg_seq = sequence;
    ask.request.sdiag_family = AF_UNIX;
    // With every state bit set, no socket is left out of the dump because of its state.
    ask.request.udiag_states = ~0u;
    ask.request.udiag_show = UDIAG_SHOW_NAME | UDIAG_SHOW_RQLEN;
    // The port id stays 0 from the initialisation, which addresses the kernel rather than another
    // process.
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    return ::sendto(fd, &ask, sizeof ask, 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel) ==
           ssize_t(sizeof ask);
}

}  // namespace
}  // namespace cv_osc_uds_reads_file

namespace corvantine_osc {

UdsReadProbe::~UdsReadProbe() {
    if (mFd >= 0) ::close(mFd);
}

// Returns false so that callers can record the error and leave in one statement.
bool UdsReadProbe::fail(int error) {
    mBroken = true;
    mError = error;
    return false;
}

bool UdsReadProbe::readEverything(const std::unordered_set<std::string>& asked,
                                  std::unordered_set<std::string>& read) {
    read.clear();
    if (mBroken) return false;
    if (mFd < 0) {
        mFd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
        if (mFd < 0) return fail(errno);
        // The answer is made while it is read; this only bounds a system that never gives one.
        timeval tv{0, 200000};
        (void)::setsockopt(mFd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    // A short send makes askAll return false without setting errno, so a stale value must not be
    // taken for the cause; EIO then stands in.
    errno = 0;
    if (!cv_osc_uds_reads_file::askAll(mFd, ++mSequence)) return fail(errno != 0 ? errno : EIO);
    // Per path asked about: whether every socket bound there has nothing waiting.
    std::unordered_map<std::string, bool> seen;
    std::vector<uint8_t> buf(32768);
    for (;;) {
        const ssize_t n = ::recv(mFd, buf.data(), buf.size(), 0);
        // The receive timeout also ends up here, as EAGAIN, and breaks the probe like any other
        // error.
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(errno);
        }
        int left = int(n);
        for (auto* h = reinterpret_cast<nlmsghdr*>(buf.data()); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
            // Each request has its own number, so replies to an earlier one are passed over.
            if (h->nlmsg_seq != mSequence) continue;
            if (h->nlmsg_type == NLMSG_DONE) {
                // The result is filled only once the dump is complete, so a failure halfway leaves
                // it empty. A path that no socket carries never enters the map and is not
                // reported.
                for (const auto& [path, empty] : seen)
                    if (empty) read.insert(path);
                return true;
            }
            if (h->nlmsg_type == NLMSG_ERROR) {
                // A kernel without the Unix family's diagnostics says ENOENT here.
                int32_t error = -EPROTO;
                if (h->nlmsg_len >= NLMSG_LENGTH(sizeof(nlmsgerr)))
                    error = static_cast<const nlmsgerr*>(NLMSG_DATA(h))->error;
                // The kernel sends negative errno values: -2 is stored as 2, ENOENT. Zero or a
                // positive value becomes EPROTO.
                return fail(error < 0 ? -error : EPROTO);
            }
            if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(unix_diag_msg)))
                continue;
            const auto* m = static_cast<const unix_diag_msg*>(NLMSG_DATA(h));
            int attrs = int(h->nlmsg_len - NLMSG_LENGTH(sizeof *m));
            std::string name;
            bool named = false;
            bool waiting = true;  // nothing said counts as something waiting
            for (auto* a = reinterpret_cast<rtattr*>(const_cast<unix_diag_msg*>(m) + 1); RTA_OK(a, attrs);
                 a = RTA_NEXT(a, attrs)) {
                const size_t len = RTA_PAYLOAD(a);
                if (a->rta_type == UNIX_DIAG_NAME && len > 0) {
                    const char* p = static_cast<const char*>(RTA_DATA(a));
                    if (p[0] == '\0') continue;  // abstract
                    // The payload may end in a null byte, which must not become part of the name
                    // or the lookup in `asked` would miss.
                    name.assign(p, strnlen(p, len));
                    named = true;
                } else if (a->rta_type == UNIX_DIAG_RQLEN && len >= sizeof(unix_diag_rqlen)) {
                    unix_diag_rqlen q{};
                    std::memcpy(&q, RTA_DATA(a), sizeof q);
                    waiting = q.udiag_rqueue != 0;
                }
            }
            if (!named || asked.count(name) == 0) continue;
            auto it = seen.emplace(name, true).first;
            // One socket with data waiting settles the path: queues of 0, 212 and 0 give true,
            // false, false.
            it->second = it->second && !waiting;
        }
    }
}

}  // namespace corvantine_osc
