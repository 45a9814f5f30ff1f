// Every test program gets a /dev/shm of its own where the machine allows a
// mount namespace (root, or a user who may make one). The JACK library names
// each client's socket there by the client's name alone, whatever its server,
// and keeps one registry of at most eight servers for the whole machine: test
// programs that run side by side, each with a private JACK server, otherwise
// break each other's client opens and use up the registry. The server
// segments and shared-memory transports of a program's own processes stay
// visible to one another, since children inherit the namespace. Where no
// namespace can be made, the program runs as before.
#include <sched.h>
#include <sys/mount.h>
#include <sys/statvfs.h>

#include <cstdint>
#include <string>

namespace private_shared_memory_test {

namespace {

bool makeSharedMemoryPrivate() {
    struct statvfs machine {};
    const bool sized = statvfs("/dev/shm", &machine) == 0;
    if (unshare(CLONE_NEWNS) != 0) return false;
    // Nothing mounted below may reach the machine's own namespace.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
    // As large as the machine's, so that tests of a full /dev/shm see the
    // same limits.
    std::string options = "mode=1777";
    if (sized) options += ",size=" + std::to_string(uint64_t(machine.f_blocks) * uint64_t(machine.f_frsize));
    return mount("tmpfs", "/dev/shm", "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0;
}

// Before main, while the program has no thread and no child yet.
[[maybe_unused]] const bool gPrivateSharedMemory = makeSharedMemoryPrivate();

}  // namespace

}  // namespace private_shared_memory_test
