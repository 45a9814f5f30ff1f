// How much of the inbound ring each caller holds, and whether it may write
// more: the engine takes kInboundRecordsPerBlock commands a block, so one
// caller that writes faster fills the ring, and without shares every other
// caller's commands (a "/sync" among them) would find no room or wait
// behind all of it.
//
// DESIGN
// - Two rules. No caller holds more of the ring's bytes than stays free
//   after its write, so however many callers fill it, room stays for one
//   more. And no caller holds more than kRecordsPerCaller commands, which
//   bounds how long another caller's command waits behind its own (about a
//   sixth of a second of the engine's work at 48 kHz and 128-frame blocks).
//   A caller that can wait for room (a stream connection, whose reader
//   stops reading, or the peer plane, whose record stays in the segment)
//   loses nothing to it; a datagram sender's command past its count is
//   lost and told, as one past its bytes is: a datagram flooder then costs
//   the others no more than a stream flooder does.
// - What the ring holds is counted here, not on the audio thread: each
//   write is remembered with where it ends, and a write first lets go of
//   every record the reader has passed (its tail). The audio thread's
//   drain is untouched.
// - Writers are the transports' receive threads and the gateway (the peer
//   plane), under one mutex; a writer that bypasses the shares (a test
//   writing the ring itself, a ring reset at bring-up) is seen as a head
//   that moved without a write here, and the counts start over.
// - A refusal is the caller's to answer: a stream's reader stops reading
//   and offers the packet again, a datagram transport tells its sender,
//   the peer plane keeps the record in the segment.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <unordered_map>

class InboundShares {
public:
    static constexpr uint32_t kRecordsPerCaller = 2048;

    // Frames the packet into the inbound ring when the caller's share has
    // room for it; false, with nothing written, when it has not or the ring
    // is not there.
    bool write(const uint8_t* data, uint32_t size, uint32_t token);
    // The commands a caller has in the ring that the reader has not passed.
    uint32_t heldRecords(uint32_t token);

private:
    struct Written {
        uint64_t end;  // where the record ends, counted from the first write
        uint32_t token;
        uint32_t bytes;  // its footprint, with any wrap marker before it
    };
    struct Held {
        uint32_t records = 0;
        uint64_t bytes = 0;
    };

    // Lets go of what the reader has passed; false when the ring is not there.
    bool catchUp(uint32_t* head, uint32_t* used);

    std::mutex mMutex;
    std::deque<Written> mWritten;
    std::unordered_map<uint32_t, Held> mHeld;
    // Bytes written so far, wrap markers included: the ring's head, unwrapped.
    uint64_t mHead = 0;
};
