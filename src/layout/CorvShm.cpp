#include "layout/CorvShm.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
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

bool read_word(int fd, off_t offset, uint32_t* out) {
    return ::pread(fd, out, sizeof(*out), offset) == static_cast<ssize_t>(sizeof(*out));
}

// A server killed outright stays a zombie until its parent reaps it; it
// answers kill(pid, 0) but will never use its segment again.
bool is_zombie(uint32_t pid) {
    char path[32];
    std::snprintf(path, sizeof path, "/proc/%u/stat", pid);
    FILE* f = std::fopen(path, "r");
    if (f == nullptr) return false;
    char line[512];
    const bool read = std::fgets(line, sizeof line, f) != nullptr;
    std::fclose(f);
    if (!read) return false;
    // "pid (name) state ...": the name may hold spaces and parentheses.
    const char* close = std::strrchr(line, ')');
    return close != nullptr && close[1] == ' ' && (close[2] == 'Z' || close[2] == 'X');
}

bool process_alive(uint32_t pid) {
    if (pid == 0 || pid > static_cast<uint32_t>(INT32_MAX)) return false;
    if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno != EPERM) return false;
    // EPERM: it exists, but belongs to someone else.
    return !is_zombie(pid);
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
    void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED) corv_shm_file::fail_and_unlink(fd, name, "mmap failed for ");
    shm_handle h;
    h.ptr = p;
    h.size = size;
    h.fd = fd;
    return h;
}

void shm_remove(const std::string& name) { ::shm_unlink(corv_shm_file::posix_name(name).c_str()); }

uint32_t shm_live_owner(const std::string& name) {
    int fd = ::shm_open(corv_shm_file::posix_name(name).c_str(), O_RDONLY, 0);
    if (fd < 0) return false;
    struct stat st {};
    uint32_t magic = 0, owner = 0;
    bool ok = ::fstat(fd, &st) == 0 &&
              static_cast<uint64_t>(st.st_size) >= SHM_PEER_OFFSET + SHM_PEER_HEADER_SIZE &&
              corv_shm_file::read_word(fd, offsetof(shm_segment_header, magic), &magic) &&
              corv_shm_file::read_word(fd, SHM_PEER_OFFSET + offsetof(ShmPeerPlaneHeader, owner_pid), &owner);
    ::close(fd);
    return ok && magic == SHM_SEGMENT_MAGIC && corv_shm_file::process_alive(owner) ? owner : 0;
}

server_shared_memory_creator::server_shared_memory_creator(uint32_t port)
    : shmem_name(make_shmem_name(port)) {
    // A running server's segment is never taken over; the text names why.
    if (const uint32_t owner = shm_live_owner(shmem_name))
        throw std::runtime_error("shm_open(create) failed for " + shmem_name +
                                 ": in use by a running server (pid " + std::to_string(owner) +
                                 ")");
    shm_remove(shmem_name);  // left behind by a run that ended without removing it
    // A new object's pages read as zero (ftruncate), and shm_create makes a
    // new one or fails: clearing it again would touch every page at boot.
    handle = shm_create(shmem_name, SEGMENT_SIZE);
    shm = std::make_unique<server_shared_memory>(handle.ptr);
    shm_segment_header_fill(shm->header_);
    shm->peer_->cmd_ring_size = SHM_PEER_CMD_RING_SIZE;
    shm->peer_->rep_ring_size = SHM_PEER_REP_RING_SIZE;
    shm->peer_->owner_pid.store(static_cast<uint32_t>(::getpid()), std::memory_order_release);
}

server_shared_memory_creator::~server_shared_memory_creator() {
    if (shm) {
        shm_remove(shmem_name);
        if (handle.ptr && handle.ptr != MAP_FAILED) ::munmap(handle.ptr, handle.size);
        if (handle.fd >= 0) ::close(handle.fd);
        shm.reset();
    }
    shmem_name.clear();
}

}  // namespace detail_server_shm
