#include "cv_osc_unix.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "cv_osc_internal.h"

namespace corvantine_osc {

namespace {

bool buildAddress(const std::string& path, sockaddr_un& sa, std::string& why) {
    if (path.find('\0') != std::string::npos) {
        why = "paths must not contain interior null bytes";
        return false;
    }
    if (path.size() >= sizeof sa.sun_path) {
        why = "path must be shorter than SUN_LEN";
        return false;
    }
    std::memset(&sa, 0, sizeof sa);
    sa.sun_family = AF_UNIX;
    std::memcpy(sa.sun_path, path.data(), path.size());
    return true;
}

}  // namespace

int bind_unix_socket(const std::string& path, int type, std::string& why, SocketFileId& id) {
    sockaddr_un sa;
    if (!buildAddress(path, sa, why)) return -1;
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) {
        // Only a socket left by an earlier run may be replaced: a regular
        // file, a folder or a link at the path belongs to somebody else.
        if (!S_ISSOCK(st.st_mode)) {
            why = os_error_text(EADDRINUSE);
            return -1;
        }
        (void)::unlink(path.c_str());
    }
    const int fd = ::socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        why = os_error_text(errno);
        return -1;
    }
    // The file must never exist with a wider mode, not even until the chmod.
    const mode_t old = ::umask(0177);
    const int rc = ::bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
    const int bindErr = errno;
    ::umask(old);
    if (rc != 0) {
        why = os_error_text(bindErr);
        ::close(fd);
        return -1;
    }
    if (::lstat(path.c_str(), &st) == 0) {
        id.dev = st.st_dev;
        id.ino = st.st_ino;
        id.valid = true;
    }
    return fd;
}

int chmod_owner_only(const std::string& path) {
    while (::chmod(path.c_str(), 0600) != 0) {
        if (errno != EINTR) return errno;
    }
    return 0;
}

void unlink_socket_file(const std::string& path, const SocketFileId& id) {
    if (!id.valid) return;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return;
    if (!S_ISSOCK(st.st_mode) || st.st_dev != id.dev || st.st_ino != id.ino) return;
    (void)::unlink(path.c_str());
}

}  // namespace corvantine_osc
