#include "cv_osc_internal.h"

#include <arpa/inet.h>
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
        if (n - i <= extra) return false;
        for (size_t k = 1; k <= extra; ++k) {
            const uint8_t cc = p[i + k];
            if ((cc & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (cc & 0x3F);
        }
        if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += extra + 1;
    }
    return true;
}

void log_line(const std::string& text) {
    std::string line = text;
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
