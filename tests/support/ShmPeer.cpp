/*
 * Attaches to a running server's shared memory and exchanges OSC packets with it through two
 * rings. Commands are copied in at the head of one ring under a spin lock held in the segment;
 * replies are copied out at the tail of the other, without a lock, so one reader at a time. The
 * constructor finds the plane that every cursor and ring offset counts from, so the other calls
 * need ok() to be true first.
 */
#include "ShmPeer.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "TestLane.h"

namespace e2e {

namespace {

constexpr uint32_t kMagic = 0xDEADBEEF, kPad = 0xBADDCAFE, kPeerToken = 0x53484D50;
constexpr uint32_t kCmdSize = 262144, kRepSize = 131072;
constexpr uint32_t kCmdRing = 64, kRepRing = 64 + kCmdSize;

std::atomic_ref<uint32_t> word(uint8_t* p) { return std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t*>(p)); }

}  // namespace

ShmPeer::ShmPeer(int port) {
    const std::string name = "/Corvantine_" + std::to_string(port);
    const int fd = shm_open(name.c_str(), O_RDWR, 0);
    if (fd < 0) return;
    struct stat st {};
    if (fstat(fd, &st) == 0 && st.st_size > 0) {
        void* p = mmap(nullptr, size_t(st.st_size), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (p != MAP_FAILED) {
            mBase = static_cast<uint8_t*>(p);
            mSize = size_t(st.st_size);
        }
    }
    // The mapping stays valid after its descriptor is closed.
    close(fd);
    if (mBase) mPlane = mBase + word(mBase + 28 * 4).load();
}

ShmPeer::~ShmPeer() {
    if (mBase) munmap(mBase, mSize);
}

std::atomic_ref<uint32_t> ShmPeer::field(uint32_t offset) { return word(mPlane + offset); }

bool ShmPeer::sendCommand(const std::string& osc) {
    auto lock = field(20);
    // A failed exchange writes the value it saw into `expected`; without the reset to 0 the next
    // try would match a held lock.
    uint32_t expected = 0;
    while (!lock.compare_exchange_weak(expected, 1)) expected = 0;
    uint8_t* ring = mPlane + kCmdRing;
    uint32_t head = field(8).load(), tail = field(12).load();
    const uint32_t fp = (16 + uint32_t(osc.size()) + 3) & ~3u;
    // Adding the ring size first keeps a wrapped head right: head 100, tail 262044 gives 200 bytes
    // used.
    const uint32_t used = (head + kCmdSize - tail) % kCmdSize;
    // One byte stays unused, so that equal cursors can only mean an empty ring.
    bool ok = kCmdSize - 1 - used >= fp;
    // A record is never split. With head 262100 and 60 bytes to write, only 44 remain, so a pad
    // marker goes there and the record starts at 0, if the tail leaves room.
    if (ok && kCmdSize - head < fp) {
        ok = tail != 0 && tail - 1 >= fp;
        if (ok) {
            std::memcpy(ring + head, &kPad, 4);
            head = 0;
        }
    }
    if (ok) {
        const uint32_t seq = field(16).fetch_add(1);
        const uint32_t hdr[4] = {kMagic, 16 + uint32_t(osc.size()), seq, 0};
        std::memcpy(ring + head, hdr, 16);
        std::memcpy(ring + head + 16, osc.data(), osc.size());
        std::memset(ring + head + 16 + osc.size(), 0, fp - 16 - osc.size());
        // Stored last: the new head is what shows the reader a complete record.
        field(8).store((head + fp) % kCmdSize);
    }
    lock.store(0);
    return ok;
}

std::optional<std::string> ShmPeer::receive(std::chrono::milliseconds timeout) {
    return receiveWithin(scaled(timeout));
}

std::optional<std::string> ShmPeer::receiveWithin(std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    uint8_t* ring = mPlane + kRepRing;
    for (;;) {
        const uint32_t head = field(24).load(), tail = field(28).load();
        if (head != tail) {
            uint32_t w;
            std::memcpy(&w, ring + tail, 4);
            if (w == kPad) {
                field(28).store(0);
                continue;
            }
            uint32_t hdr[4];
            std::memcpy(hdr, ring + tail, 16);
            // The tail stays put here, so a later call meets the same record again.
            if (hdr[0] != kMagic || hdr[3] != kPeerToken) return std::nullopt;
            std::string packet(reinterpret_cast<char*>(ring + tail + 16), hdr[1] - 16);
            // Moved only after the copy, since this hands the space back to the writer.
            field(28).store((tail + ((hdr[1] + 3) & ~3u)) % kRepSize);
            return packet;
        }
        if (std::chrono::steady_clock::now() > end) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

std::optional<std::string> ShmPeer::receiveAddress(const std::string& address,
                                                   std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + scaled(timeout);
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        // `left` is already scaled, so receive() would scale it twice.
        auto p = receiveWithin(left);
        if (!p) return std::nullopt;
        if (std::string(p->c_str()) == address) return p;
    }
}

}  // namespace e2e
