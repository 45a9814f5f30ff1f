// Hand-over point of MIDI clock packets into the scheduler. The MIDI clock
// service queues timed packets; the block processor calls generate() once
// per block so that each packet reaches the scheduler shortly before it is due.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>

class MidiClockOut {
public:
    static constexpr size_t kMaxPending = 256;
    static constexpr size_t kMaxPacketBytes = 128;
    // How far ahead of the block a packet is handed on.
    static constexpr double kLookaheadSeconds = 0.01;

    // Adds a packet due at ntpTime (NTP seconds). False when the list is
    // full or the packet does not fit a slot.
    bool queue(double ntpTime, const void* packet, size_t len);
    // Audio thread: never waits. When the lock is busy the packets stay
    // pending until the next block.
    void generate(double nowNtp);
    // Drops every pending packet.
    void reset();
    size_t pending();

private:
    struct Pending {
        double when;
        uint32_t len;
        uint8_t data[kMaxPacketBytes];
    };
    std::mutex mMutex;
    Pending mPending[kMaxPending];
    size_t mCount = 0;
};

MidiClockOut& get_midi_clock_out();
