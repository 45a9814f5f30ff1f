// Creation and removal of the engine's POSIX shared-memory segment.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "layout/CorvSegment.h"

namespace detail_server_shm {

struct shm_handle {
    void* ptr = nullptr;
    size_t size = 0;
    int fd = -1;
};

// View of a mapped segment.
struct server_shared_memory {
    shm_segment_header* header_ = nullptr;
    uint8_t* blob_ = nullptr;
    ShmPeerPlaneHeader* peer_ = nullptr;

    explicit server_shared_memory(void* segment);
};

// "Corvantine_" followed by the port in unsigned decimal; the POSIX name
// carries a leading "/".
std::string make_shmem_name(uint32_t port);

// Creates, sizes and maps a new segment exclusively (mode 0600). Throws
// std::runtime_error naming the step that failed; nothing is left behind.
shm_handle shm_create(const std::string& name, size_t size);

// Unlinks the segment; a missing one is not an error.
void shm_remove(const std::string& name);

// Owner of one segment. A server holds an flock on its segment for its life
// (the kernel lets it go with the server, however that ends), so a peer
// that writes the segment's words cannot make a leftover look live; a
// segment whose lock is held is never replaced. Construction replaces a
// segment left by a dead server, creates a zero-filled one with its header
// filled in and the magic still 0, takes the segment's lock and records
// this process as owner (for readers only); destruction removes it.
class server_shared_memory_creator {
public:
    explicit server_shared_memory_creator(uint32_t port);
    ~server_shared_memory_creator();
    server_shared_memory_creator(const server_shared_memory_creator&) = delete;
    server_shared_memory_creator& operator=(const server_shared_memory_creator&) = delete;

    std::string shmem_name;
    shm_handle handle;
    std::unique_ptr<server_shared_memory> shm;
    int lock_fd = -1;  // holds the owner's flock for this object's life
};

}  // namespace detail_server_shm
