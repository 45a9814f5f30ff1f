#include "layout/CorvShm.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>

using namespace detail_server_shm;

namespace corv_shm_test {

namespace {

// A segment id (and so a name) of this test process alone.
uint32_t uniqueId(uint32_t k) {
    return 3000000000u + static_cast<uint32_t>(::getpid() % 100000) * 16u + k;
}

bool segmentExists(const std::string& name) {
    int fd = ::shm_open(("/" + name).c_str(), O_RDONLY, 0);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

// Runs `check` in a child process and returns its exit status; the child
// reaches the segment only by its name.
int inChild(const std::function<int()>& check) {
    pid_t pid = ::fork();
    if (pid == 0) ::_exit(check());
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
}

// Maps a segment read-only by name; null when it is not there.
const uint8_t* mapByName(const std::string& name, size_t* size) {
    int fd = ::shm_open(("/" + name).c_str(), O_RDONLY, 0);
    if (fd < 0) return nullptr;
    struct stat st {};
    ::fstat(fd, &st);
    *size = static_cast<size_t>(st.st_size);
    void* p = ::mmap(nullptr, *size, PROT_READ, MAP_SHARED, fd, 0);
    ::close(fd);
    return p == MAP_FAILED ? nullptr : static_cast<const uint8_t*>(p);
}

uint32_t wordAt(const uint8_t* p, size_t offset) {
    uint32_t w;
    std::memcpy(&w, p + offset, 4);
    return w;
}

// What an outside reader must find in the header, word by word.
constexpr uint32_t kHeaderWords[32] = {
    0,       128,     6788736, 0,       786432, 786432,  131072,  917504, 65536,   983040, 983088,
    52,      983296,  16,      72,      1024,   1057088, 4,       384032, 2593296, 32,     32,
    131104,  32,      16384,   2,       6788656, 6788704, 6788864, 64,     262144,  131072,
};

TEST(CorvShm, SegmentNameCarriesThePort) {
    EXPECT_EQ(make_shmem_name(57110), "Corvantine_57110");
    EXPECT_EQ(make_shmem_name(4294967295u), "Corvantine_4294967295");
}

TEST(CorvShm, AnotherProcessFindsTheSegmentByName) {
    const uint32_t id = uniqueId(0);
    auto creator = std::make_unique<server_shared_memory_creator>(id);
    const std::string name = creator->shmem_name;
    ASSERT_EQ(name, "Corvantine_" + std::to_string(id));
    const uint32_t parent = static_cast<uint32_t>(::getpid());

    // Before the engine publishes the segment: header filled, magic 0.
    EXPECT_EQ(inChild([&] {
                  size_t size = 0;
                  const uint8_t* p = mapByName(name, &size);
                  if (!p) return 1;
                  if (size != 7182144) return 2;
                  for (int w = 0; w < 32; ++w)
                      if (wordAt(p, w * 4) != kHeaderWords[w]) return 10 + w;
                  if (wordAt(p, 6788864 + 40) != 262144 || wordAt(p, 6788864 + 44) != 131072) return 3;
                  if (wordAt(p, 6788864) != parent) return 4;  // owner_pid
                  for (size_t i = 128; i < 6788864; i += 4099)
                      if (p[i] != 0) return 5;
                  return 0;
              }),
              0);

    // The engine stores the magic last; a reader then sees it and the blob.
    auto* metrics = CorvLayout_Region<PerformanceMetrics>(creator->shm->blob_, METRICS_START);
    metrics->audio_sample_rate.store(48000);
    creator->shm->header_->magic.store(SHM_SEGMENT_MAGIC, std::memory_order_release);
    EXPECT_EQ(inChild([&] {
                  size_t size = 0;
                  const uint8_t* p = mapByName(name, &size);
                  if (!p) return 1;
                  if (wordAt(p, 0) != 0x5C09E008u) return 2;
                  if (wordAt(p, 128 + 983088 + 42 * 4) != 48000) return 3;
                  return 0;
              }),
              0);

    creator.reset();
    EXPECT_FALSE(segmentExists(name));
}

// Lays down a segment as an earlier server would have left it.
void plantSegment(const std::string& name, uint32_t magic, uint32_t ownerPid) {
    int fd = ::shm_open(("/" + name).c_str(), O_CREAT | O_EXCL | O_RDWR, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, SEGMENT_SIZE), 0);
    const uint32_t marker = 0xFEEDFACE;
    ASSERT_EQ(::pwrite(fd, &magic, 4, 0), 4);
    ASSERT_EQ(::pwrite(fd, &ownerPid, 4, SHM_PEER_OFFSET), 4);
    ASSERT_EQ(::pwrite(fd, &marker, 4, SHM_BLOB_OFFSET + 1000), 4);
    ::close(fd);
}

uint32_t readWord(const std::string& name, off_t offset) {
    int fd = ::shm_open(("/" + name).c_str(), O_RDONLY, 0);
    uint32_t w = 0;
    if (fd >= 0) {
        if (::pread(fd, &w, 4, offset) != 4) w = 0;
        ::close(fd);
    }
    return w;
}

TEST(CorvShm, LeftoverSegmentIsReplacedUnlessALiveServerOwnsIt) {
    pid_t dead = ::fork();
    if (dead == 0) ::_exit(0);
    ::waitpid(dead, nullptr, 0);
    // Runs, and holds no lock: a pid a peer could have written.
    pid_t live = ::fork();
    if (live == 0) {
        ::pause();
        ::_exit(0);
    }
    // Killed and not yet reaped, as right after "kill -9" of a server.
    pid_t zombie = ::fork();
    if (zombie == 0) ::_exit(0);
    siginfo_t info{};
    ::waitid(P_PID, id_t(zombie), &info, WEXITED | WNOWAIT);

    struct Case {
        const char* what;
        uint32_t magic;
        uint32_t owner;
        bool replaced;
    } cases[] = {
        {"ready, owner gone", SHM_SEGMENT_MAGIC, static_cast<uint32_t>(dead), true},
        {"ready, owner a zombie", SHM_SEGMENT_MAGIC, static_cast<uint32_t>(zombie), true},
        {"ready, no owner recorded", SHM_SEGMENT_MAGIC, 0, true},
        {"never made ready", 0, static_cast<uint32_t>(live), true},
        {"ready, a running process written as owner", SHM_SEGMENT_MAGIC, static_cast<uint32_t>(live), true},
        {"ready, owner holds the lock", SHM_SEGMENT_MAGIC, 1, false},
        {"being made ready, owner holds the lock", 0, 0, false},
    };
    uint32_t k = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const uint32_t id = uniqueId(k++);
        const std::string name = make_shmem_name(id);
        plantSegment(name, c.magic, c.owner);
        // The owner's lock, held by a child as a running server holds it.
        pid_t holder = -1;
        if (!c.replaced) {
            int ready[2];
            ASSERT_EQ(::pipe(ready), 0);
            const std::string path = "/" + name;
            holder = ::fork();
            if (holder == 0) {
                const int fd = ::shm_open(path.c_str(), O_RDWR, 0);
                const char ok = fd >= 0 && ::flock(fd, LOCK_EX) == 0 ? 1 : 0;
                (void)::write(ready[1], &ok, 1);
                ::pause();
                ::_exit(0);
            }
            char ok = 0;
            ASSERT_EQ(::read(ready[0], &ok, 1), 1);
            ASSERT_EQ(ok, 1);
            ::close(ready[0]);
            ::close(ready[1]);
        }
        if (c.replaced) {
            server_shared_memory_creator creator(id);
            EXPECT_EQ(creator.shm->header_->magic.load(), 0u);
            EXPECT_EQ(creator.shm->peer_->owner_pid.load(), static_cast<uint32_t>(::getpid()));
            EXPECT_EQ(wordAt(creator.shm->blob_, 1000), 0u);  // a fresh, zeroed segment
        } else {
            try {
                server_shared_memory_creator creator(id);
                ADD_FAILURE() << "a live server's segment was taken over";
            } catch (const std::runtime_error& e) {
                EXPECT_EQ(std::string(e.what()), "shm_open(create) failed for " + name +
                                                     ": in use by a running server (pid " +
                                                     std::to_string(holder) + ")");
            }
            // Left as it was.
            EXPECT_EQ(readWord(name, SHM_BLOB_OFFSET + 1000), 0xFEEDFACEu);
            EXPECT_EQ(readWord(name, 0), c.magic);
            ::kill(holder, SIGKILL);
            ::waitpid(holder, nullptr, 0);
            // Gone with its holder: the next start takes the name.
            { server_shared_memory_creator creator(id); }
        }
        EXPECT_FALSE(segmentExists(name));
    }
    ::kill(live, SIGKILL);
    ::waitpid(live, nullptr, 0);
    ::waitpid(zombie, nullptr, 0);
}

TEST(CorvShm, ExclusiveCreateRefusesAnExistingName) {
    const std::string name = make_shmem_name(uniqueId(9));
    shm_handle h = shm_create(name, 4096);
    ASSERT_NE(h.ptr, nullptr);
    try {
        shm_create(name, 4096);
        ADD_FAILURE() << "second exclusive create succeeded";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "shm_open(create) failed for " + name);
    }
    EXPECT_TRUE(segmentExists(name));  // the failed attempt removed nothing
    ::munmap(h.ptr, h.size);
    ::close(h.fd);
    shm_remove(name);
    shm_remove(name);  // a missing segment is not an error
    EXPECT_FALSE(segmentExists(name));
}

TEST(CorvShm, SegmentLargerThanTheShmFilesystemFailsCleanly) {
    if (sizeof(size_t) < 8) GTEST_SKIP() << "needs a size beyond 4 GiB";
    const std::string name = make_shmem_name(uniqueId(10));
    // Far beyond any /dev/shm here: the pages cannot be reserved, which
    // must surface as an error now and not as SIGBUS on first touch.
    try {
        shm_create(name, static_cast<size_t>(uint64_t{1} << 44));
        ADD_FAILURE() << "an impossible segment was created";
    } catch (const std::runtime_error& e) {
        // Some file systems refuse the size itself already.
        const std::string what = e.what();
        EXPECT_TRUE(what == "posix_fallocate failed for " + name || what == "ftruncate failed for " + name)
            << what;
    }
    EXPECT_FALSE(segmentExists(name));
}

}  // namespace

}  // namespace corv_shm_test
