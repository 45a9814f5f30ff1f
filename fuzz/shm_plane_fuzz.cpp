// The shared-memory peer command plane, as a peer that writes any byte of
// it may leave it: records of every length, heads and tails torn to any
// value, records whose lengths lie, bytes poked over records already
// written. The server's side meets it through its real code: the drain
// that moves the command ring into the engine, and the transport that
// writes replies into the reply ring and reads only the peer's tail.
//
// What must hold whatever the peer did: every record the drain hands out
// lies whole inside the command ring, a drain ends, and the reply writer
// touches no byte outside the reply ring but its own header words. Where
// the peer only wrote whole records since the ring was last in order, the
// drain hands out exactly those records, in order, without a fault; and
// where the peer left the reply ring's words alone, it reads back exactly
// the replies the transport accepted.
//
// The input is a script: each step is an opcode byte and its operands.

#include "lanes/FramedRing.h"
#include "layout/CorvSegment.h"
#include "transport/ShmTransport.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <new>
#include <vector>

// The engine's log is not linked: what the plane logs is not what is checked.
int cv_log(const char*, ...) { return 0; }

namespace shm_plane_fuzz {
namespace {

void fail(int line)
{
    std::fprintf(stderr, "shm_plane_fuzz: the check at line %d failed\n", line);
    std::abort();
}
#define check(ok) ((ok) ? (void)0 : fail(__LINE__))

// Operands read from the script; past its end, zeros.
struct Script {
    const uint8_t* p;
    size_t n;
    size_t at = 0;
    bool done() const { return at >= n; }
    uint8_t u8() { return at < n ? p[at++] : 0; }
    uint32_t u32()
    {
        uint32_t v = 0;
        for (int i = 0; i < 4; ++i)
            v = v << 8 | u8();
        return v;
    }
};

// Payload bytes: a fixed pattern read from an offset, so that a record of
// any length up to the ring's needs no input bytes of its own.
const std::vector<uint8_t>& pattern()
{
    static const std::vector<uint8_t> bytes = [] {
        std::vector<uint8_t> b(2 * size_t(SHM_PEER_CMD_RING_SIZE) + 128);
        uint32_t x = 0x9E3779B9u;
        for (uint8_t& v : b) {
            x = x * 1103515245u + 12345u;
            v = uint8_t(x >> 24);
        }
        return b;
    }();
    return bytes;
}

struct Expected {
    uint32_t sourceId;
    uint32_t offset; // into the pattern
    uint32_t len;
};

// A length of every size: mostly small, sometimes near or past a ring's.
uint32_t lengthFrom(Script& s, uint32_t ringSize)
{
    const uint8_t kind = s.u8();
    const uint32_t v = s.u32();
    switch (kind % 4) {
    case 0: return v % 64;
    case 1: return v % 4096;
    case 2: return ringSize - 32 + v % 64; // around the largest record that fits
    default: return v % (ringSize + 64);
    }
}

bool samePayload(const uint8_t* got, uint32_t len, const Expected& e)
{
    return len == e.len && (len == 0 || std::memcmp(got, pattern().data() + e.offset, len) == 0);
}

} // namespace
} // namespace shm_plane_fuzz

using namespace shm_plane_fuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Script s{data, size};
    // The whole plane, exactly its size, so that a step past its end is caught.
    std::vector<uint8_t> bytes(SHM_PEER_PLANE_TOTAL_SIZE, 0);
    auto* plane = new (bytes.data()) ShmPeerPlaneHeader{};
    plane->cmd_ring_size = SHM_PEER_CMD_RING_SIZE;
    plane->rep_ring_size = SHM_PEER_REP_RING_SIZE;
    uint8_t* cmdRing = bytes.data() + SHM_PEER_CMD_RING_OFFSET;
    uint8_t* repRing = bytes.data() + SHM_PEER_REP_RING_OFFSET;
    const RingView cmd{cmdRing, SHM_PEER_CMD_RING_SIZE, &plane->cmd_head, &plane->cmd_tail, &plane->cmd_sequence};
    const RingView rep{repRing, SHM_PEER_REP_RING_SIZE, &plane->rep_head, &plane->rep_tail, &plane->rep_sequence};

    std::atomic<ShmPeerPlaneHeader*> slot{plane};
    ShmTransport transport;
    transport.bindPlaneSlot(&slot);

    // What the drain must hand out while the command ring is in order.
    std::deque<Expected> commands;
    bool commandsInOrder = true;
    // What the peer must read back while it left the reply ring's words alone.
    std::deque<Expected> replies;
    bool repliesInOrder = true;
    std::vector<uint8_t> before(SHM_PEER_REP_RING_OFFSET), now;

    CvDrainState state;
    std::atomic<uint32_t> received{0}, corrupted{0}, gaps{0};
    const CvDrainMetrics metrics{&received, nullptr, &corrupted, &gaps};

    for (int step = 0; step < 256 && !s.done(); ++step) {
        switch (s.u8() % 8) {
        case 0: { // the peer writes a whole record
            const uint32_t len = lengthFrom(s, SHM_PEER_CMD_RING_SIZE);
            const uint32_t offset = s.u32() % SHM_PEER_CMD_RING_SIZE;
            const uint32_t source = s.u8();
            if (framed_ring_write(cmd, &plane->cmd_write_lock, source, nullptr, pattern().data() + offset, len))
                commands.push_back({source, offset, len});
            break;
        }
        case 1: { // the peer pokes bytes anywhere in its ring: torn or lying records
            const uint32_t at = s.u32() % SHM_PEER_CMD_RING_SIZE;
            const uint32_t n = 1 + s.u8() % 16;
            for (uint32_t i = 0; i < n && at + i < SHM_PEER_CMD_RING_SIZE; ++i)
                cmdRing[at + i] = s.u8();
            commandsInOrder = false;
            break;
        }
        case 2: { // a record header whose length lies, at the tail
            const uint32_t tail = uint32_t(plane->cmd_tail.load()) % SHM_PEER_CMD_RING_SIZE & ~3u;
            if (SHM_PEER_CMD_RING_SIZE - tail >= MESSAGE_HEADER_SIZE) {
                const Message m{MESSAGE_MAGIC, s.u32(), int32_t(s.u32()), 0};
                std::memcpy(cmdRing + tail, &m, sizeof m);
                commandsInOrder = false;
            }
            break;
        }
        case 3: { // a cursor torn to any value
            const uint8_t which = s.u8();
            const int32_t v = int32_t(s.u32());
            (which & 1 ? plane->cmd_head : plane->cmd_tail).store(v);
            commandsInOrder = false;
            break;
        }
        case 4: { // the server drains, a few records or all of them
            const uint32_t most = s.u8() % 4;
            const uint32_t headBefore = uint32_t(plane->cmd_head.load());
            size_t handed = 0;
            const RingDrainResult r = ring_drain(cmd, &state, metrics, most, [&](const RingRecord& rec) {
                check(rec.payload >= cmdRing + MESSAGE_HEADER_SIZE);
                check(rec.payload + rec.payloadLen <= cmdRing + SHM_PEER_CMD_RING_SIZE);
                if (commandsInOrder) {
                    check(handed < commands.size());
                    check(rec.sourceId == commands[handed].sourceId);
                    check(samePayload(rec.payload, rec.payloadLen, commands[handed]));
                }
                ++handed;
                return true;
            });
            check(most == 0 || r.count <= most);
            if (commandsInOrder) {
                check(r.fault == RingFault::None);
                check(handed == (most == 0 ? commands.size() : std::min<size_t>(most, commands.size())));
                commands.erase(commands.begin(), commands.begin() + long(handed));
            }
            const uint32_t head = uint32_t(plane->cmd_head.load());
            const uint32_t tail = uint32_t(plane->cmd_tail.load());
            check(head == headBefore);
            if (head < SHM_PEER_CMD_RING_SIZE)
                check(tail < SHM_PEER_CMD_RING_SIZE);
            // Once the drain has emptied the ring, it is in order again, if
            // the head it was left at lies on the record grid (a writer
            // starting off it may wrap without the marker the drain needs).
            if (head < SHM_PEER_CMD_RING_SIZE && head % 4 == 0 && tail == head) {
                commands.clear();
                commandsInOrder = true;
            }
            break;
        }
        case 5: { // the server replies
            const uint32_t len = lengthFrom(s, SHM_PEER_REP_RING_SIZE);
            const uint32_t offset = s.u32() % SHM_PEER_CMD_RING_SIZE;
            std::memcpy(before.data(), bytes.data(), before.size());
            const bool accepted = transport.writeReply(pattern().data() + offset, len);
            if (accepted)
                replies.push_back({SHM_PEER_ORIGIN_TOKEN, offset, len});
            // A small reply always fits a reply ring the peer has emptied.
            if (repliesInOrder && replies.empty() && len <= SHM_PEER_REP_RING_SIZE / 2 - 64)
                check(accepted);
            // Nothing before the reply ring changed but the words the writer owns.
            now.assign(bytes.begin(), bytes.begin() + long(before.size()));
            for (const size_t word : {offsetof(ShmPeerPlaneHeader, rep_head), offsetof(ShmPeerPlaneHeader, rep_sequence),
                                      offsetof(ShmPeerPlaneHeader, rep_dropped)})
                std::memcpy(now.data() + word, before.data() + word, 4);
            check(now == before);
            break;
        }
        case 6: { // the peer tears a reply cursor or pokes its ring
            const uint8_t which = s.u8();
            const uint32_t v = s.u32();
            if (which % 3 == 0)
                plane->rep_tail.store(int32_t(v));
            else if (which % 3 == 1)
                plane->rep_head.store(int32_t(v));
            else
                repRing[v % SHM_PEER_REP_RING_SIZE] = uint8_t(v >> 24);
            repliesInOrder = false;
            break;
        }
        default: { // the peer reads its replies
            size_t handed = 0;
            CvDrainState peer;
            const RingDrainResult r = ring_drain(rep, &peer, CvDrainMetrics{}, 0, [&](const RingRecord& rec) {
                check(rec.payload >= repRing + MESSAGE_HEADER_SIZE);
                check(rec.payload + rec.payloadLen <= repRing + SHM_PEER_REP_RING_SIZE);
                if (repliesInOrder) {
                    check(handed < replies.size());
                    check(samePayload(rec.payload, rec.payloadLen, replies[handed]));
                }
                ++handed;
                return true;
            });
            if (repliesInOrder) {
                check(r.fault == RingFault::None);
                check(handed == replies.size());
            }
            replies.clear();
            break;
        }
        }
    }
    plane->~ShmPeerPlaneHeader();
    return 0;
}
