/*
 * Keeps the machine's interface addresses as a list of 16-byte values and answers membership
 * questions from it. The constructor opens a netlink socket, reads the list, then starts a thread
 * that sleeps in poll until address news or the destructor's eventfd write arrives. readNow
 * collects a new list without the mutex and holds it only to swap the list in, so isOwn is not
 * held up by the system call. Without the socket, the eventfd or the thread, no later read takes
 * place.
 */
#include "transport/HostAddresses.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

bool parseHostAddress(const std::string& text, HostAddress& out) {
    // c_str() ends at the first null character, so text with one inside would be judged by its
    // front part alone.
    if (text.find('\0') != std::string::npos) return false;
    in_addr a4{};
    if (::inet_pton(AF_INET, text.c_str(), &a4) == 1) {
        out.fill(0);
        out[10] = 0xff;
        out[11] = 0xff;
        std::memcpy(out.data() + 12, &a4, 4);
        return true;
    }
    in6_addr a6{};
    if (::inet_pton(AF_INET6, text.c_str(), &a6) == 1) {
        std::memcpy(out.data(), &a6, 16);
        return true;
    }
    return false;
}

bool isMappedIpv4(const HostAddress& a) {
    for (int i = 0; i < 10; ++i)
        if (a[size_t(i)] != 0) return false;
    return a[10] == 0xff && a[11] == 0xff;
}

bool isLoopbackHostAddress(const HostAddress& a) {
    if (isMappedIpv4(a)) return a[12] == 127;
    static const HostAddress kLoop6{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    return a == kLoop6;
}

HostAddresses& HostAddresses::shared() {
    // Built by the first caller, with concurrent first calls waiting for it; destroyed at normal
    // process exit, which joins the watcher.
    static HostAddresses addresses;
    return addresses;
}

HostAddresses::HostAddresses() {
    // Subscribed before the first read, so that no change falls between.
    mNetlink = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
    if (mNetlink >= 0) {
        sockaddr_nl sa{};
        sa.nl_family = AF_NETLINK;
        sa.nl_groups = RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR;
        if (::bind(mNetlink, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
            ::close(mNetlink);
            // Marks the socket as absent, so that no watcher starts and the destructor does not
            // close the descriptor a second time.
            mNetlink = -1;
        }
    }
    readNow();
    if (mNetlink < 0) return;
    mWake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (mWake < 0) return;
    try {
        mWatcher = std::thread([this] { watch(); });
    } catch (const std::system_error&) {
        // The list read at start stays.
    }
}

HostAddresses::HostAddresses(std::vector<HostAddress> fixed) : mOwn(std::move(fixed)) {
    // The given list counts as one read, so reads() starts at 1 as it does after the system's list
    // is read.
    mReads.store(1, std::memory_order_release);
}

HostAddresses::~HostAddresses() {
    // The watcher uses both descriptors until it returns, so it is woken and joined before either
    // is closed.
    if (mWatcher.joinable()) {
        const uint64_t one = 1;
        (void)!::write(mWake, &one, sizeof one);
        mWatcher.join();
    }
    if (mWake >= 0) ::close(mWake);
    if (mNetlink >= 0) ::close(mNetlink);
}

bool HostAddresses::isOwn(const HostAddress& a) const {
    std::lock_guard<std::mutex> lock(mMutex);
    return std::find(mOwn.begin(), mOwn.end(), a) != mOwn.end();
}

void HostAddresses::readNow() {
    std::vector<HostAddress> own;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) == 0) {
        for (const ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
            // getifaddrs may list an interface without an address.
            if (i->ifa_addr == nullptr) continue;
            HostAddress a{};
            if (i->ifa_addr->sa_family == AF_INET) {
                a[10] = a[11] = 0xff;
                std::memcpy(a.data() + 12, &reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr, 4);
            } else if (i->ifa_addr->sa_family == AF_INET6) {
                std::memcpy(a.data(), &reinterpret_cast<const sockaddr_in6*>(i->ifa_addr)->sin6_addr, 16);
            } else {
                continue;
            }
            // The scope id is not part of the 16 bytes, so one link-local address on two
            // interfaces gives a single entry.
            if (std::find(own.begin(), own.end(), a) == own.end()) own.push_back(a);
        }
        ::freeifaddrs(list);
    }
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mOwn = std::move(own);
    }
    // Raised after the new list is in place, so whoever sees the higher count gets that list, or a
    // newer one, from isOwn.
    mReads.fetch_add(1, std::memory_order_acq_rel);
}

void HostAddresses::watch() {
    pthread_setname_np(pthread_self(), "cv-host-addrs");
    pollfd fds[2] = {{mNetlink, POLLIN, 0}, {mWake, POLLIN, 0}};
    std::vector<char> buf(16384);
    for (;;) {
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        // Checked before the netlink socket, so that shutdown does not wait for another read of
        // the list.
        if (fds[1].revents != 0) return;
        if (fds[0].revents == 0) continue;
        // What changed is not read: the list is read whole after any news,
        // a missed message (ENOBUFS) included.
        bool any = false;
        // Drains the non-blocking socket, so a burst of messages costs one read of the list; the
        // loop ends when recv has nothing more.
        for (;;) {
            const ssize_t n = ::recv(mNetlink, buf.data(), buf.size(), 0);
            if (n > 0 || (n < 0 && errno == ENOBUFS)) {
                any = true;
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            break;
        }
        if (any) readNow();
    }
}
