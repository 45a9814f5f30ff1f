#include "layout/CorvShm.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace detail_server_shm {

namespace corv_shm_file {
namespace {

std::string posix_name(const std::string& name) { return "/" + name; }

[[noreturn]] void fail_and_unlink(int fd, const std::string& name, const char* what) {
    ::close(fd);
    ::shm_unlink(posix_name(name).c_str());
    throw std::runtime_error(std::string(what) + name);
}

// The process that holds the flock on this open segment, from the kernel's
// own table (a peer can write any word of the segment, not this); 0 when
// the table does not say.
uint32_t lock_holder(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return 0;
    FILE* f = std::fopen("/proc/locks", "r");
    if (f == nullptr) return 0;
    uint32_t holder = 0;
    char line[256];
    while (holder == 0 && std::fgets(line, sizeof line, f) != nullptr) {
        // "1: FLOCK  ADVISORY  WRITE 1234 00:1a:5678 0 EOF"
        char kind[16], mode[16], access[16];
        unsigned pid = 0, maj = 0, min = 0;
        unsigned long long ino = 0;
        if (std::sscanf(line, "%*[^:]: %15s %15s %15s %u %x:%x:%llu", kind, mode, access, &pid, &maj, &min,
                        &ino) == 7 &&
            std::strcmp(kind, "FLOCK") == 0 && ino == static_cast<unsigned long long>(st.st_ino) &&
            maj == major(st.st_dev) && min == minor(st.st_dev))
            holder = pid;
    }
    std::fclose(f);
    return holder;
}

}  // namespace
} // namespace corv_shm_file

server_shared_memory::server_shared_memory(void* segment) {
    auto* bytes = static_cast<uint8_t*>(segment);
    header_ = reinterpret_cast<shm_segment_header*>(bytes);
    blob_ = bytes + SHM_BLOB_OFFSET;
    peer_ = reinterpret_cast<ShmPeerPlaneHeader*>(bytes + SHM_PEER_OFFSET);
}

std::string make_shmem_name(uint32_t port) { return "Corvantine_" + std::to_string(port); }

shm_handle shm_create(const std::string& name, size_t size) {
    const std::string pname = corv_shm_file::posix_name(name);
    int fd = ::shm_open(pname.c_str(), O_CREAT | O_EXCL | O_RDWR, 0600);
    if (fd < 0) throw std::runtime_error("shm_open(create) failed for " + name);
    if (::ftruncate(fd, static_cast<off_t>(size)) != 0) corv_shm_file::fail_and_unlink(fd, name, "ftruncate failed for ");
    // Reserve the pages now: a /dev/shm too small for the segment must fail
    // here rather than raise SIGBUS at the first touch of a page.
    if (::posix_fallocate(fd, 0, static_cast<off_t>(size)) != 0)
        corv_shm_file::fail_and_unlink(fd, name, "posix_fallocate failed for ");
    // Mapped whole at once: the pages are the segment's already, and a ring
    // reaching a page for the first time would otherwise take its fault on
    // the render thread (and show as memory growing for as long as the
    // rings take to wrap).
    void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, fd, 0);
    if (p == MAP_FAILED) corv_shm_file::fail_and_unlink(fd, name, "mmap failed for ");
    shm_handle h;
    h.ptr = p;
    h.size = size;
    h.fd = fd;
    return h;
}

void shm_remove(const std::string& name) { ::shm_unlink(corv_shm_file::posix_name(name).c_str()); }

server_shared_memory_creator::server_shared_memory_creator(uint32_t port)
    : shmem_name(make_shmem_name(port)) {
    const std::string path = corv_shm_file::posix_name(shmem_name);
    // A running server's segment is never taken over; the text names why. A
    // leftover is removed under its own lock, so that a start racing this
    // one cannot remove a segment the other has just made.
    if (const int old = ::shm_open(path.c_str(), O_RDONLY, 0); old >= 0) {
        if (::flock(old, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
            uint32_t owner = corv_shm_file::lock_holder(old);
            if (owner == 0) owner = UINT32_MAX;  // held, by a process the table did not name
            ::close(old);
            throw std::runtime_error("shm_open(create) failed for " + shmem_name +
                                     ": in use by a running server (pid " + std::to_string(owner) + ")");
        }
        shm_remove(shmem_name);  // left behind by a run that ended without removing it
        ::close(old);
    }
    // A new object's pages read as zero (ftruncate), and shm_create makes a
    // new one or fails: clearing it again would touch every page at boot.
    handle = shm_create(shmem_name, SEGMENT_SIZE);
    // Taken before the segment is filled in and kept until the destructor.
    // It lives on an open of its own (of this very object, whatever the name
    // holds by now): the mapping keeps the other one referenced until the
    // kernel has torn down a killed server's memory, which may come after
    // the server was reaped, and a start right after must find the lock gone.
    const std::string self = "/proc/self/fd/" + std::to_string(handle.fd);
    lock_fd = ::open(self.c_str(), O_RDONLY | O_CLOEXEC);
    bool ours = lock_fd >= 0 && ::flock(lock_fd, LOCK_EX | LOCK_NB) == 0;
    // A start that raced this one may have removed the new object before
    // the lock was taken: the name must still be this object's.
    if (ours) {
        struct stat mine {}, named {};
        const int again = ::shm_open(path.c_str(), O_RDONLY, 0);
        ours = again >= 0 && ::fstat(handle.fd, &mine) == 0 && ::fstat(again, &named) == 0 &&
               mine.st_ino == named.st_ino && mine.st_dev == named.st_dev;
        if (again >= 0) ::close(again);
    }
    if (!ours) {
        if (lock_fd >= 0) ::close(lock_fd);
        lock_fd = -1;
        ::munmap(handle.ptr, handle.size);
        ::close(handle.fd);
        // The name is left alone: it may be the other start's by now.
        throw std::runtime_error("shm_open(create) failed for " + shmem_name +
                                 ": another server took the name at the same time");
    }
    shm = std::make_unique<server_shared_memory>(handle.ptr);
    shm_segment_header_fill(shm->header_);
    shm->peer_->cmd_ring_size = SHM_PEER_CMD_RING_SIZE;
    shm->peer_->rep_ring_size = SHM_PEER_REP_RING_SIZE;
    // For readers only: a peer can overwrite it, so no start believes it.
    shm->peer_->owner_pid.store(static_cast<uint32_t>(::getpid()), std::memory_order_release);
}

server_shared_memory_creator::~server_shared_memory_creator() {
    if (shm) {
        shm_remove(shmem_name);
        if (handle.ptr && handle.ptr != MAP_FAILED) ::munmap(handle.ptr, handle.size);
        if (handle.fd >= 0) ::close(handle.fd);
        if (lock_fd >= 0) ::close(lock_fd);
        shm.reset();
    }
    shmem_name.clear();
}

}  // namespace detail_server_shm
