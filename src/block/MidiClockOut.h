// MIDI clock output, one beat at a time: a beat becomes 24 timed
// "/midi/clock/tick" messages, which the audio thread hands to the engine
// scheduler shortly before each is due. The scheduler then sends them back
// through the control ring to the MIDI service.
//
// The audio thread neither allocates nor frees here: beats live in a fixed
// pool with their encoded tick inline, and it only try-locks, and only
// while a beat waits.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

class CorvClock;

class MidiClockOut {
public:
    static constexpr int kPulsesPerBeat = 24;
    static constexpr double kLookaheadSeconds = 0.01;
    // Beats that can wait at once; a beat beyond them is refused.
    static constexpr size_t kMaxBeats = 32;
    // The egress limit: a tick for a longer port name cannot be sent.
    static constexpr size_t kMaxTickBytes = 8188;

    // "/midi/clock/tick" ,s port.
    static std::vector<uint8_t> encodeClockTick(const std::string& port);

    // Gateway thread: 24 ticks for one beat of beatSeconds, starting now.
    void onBeat(CorvClock& clock, const std::string& port, double beatSeconds);
    // The same from a given engine time; false when the beat was refused.
    bool queueBeat(double nowNtp, const std::string& port, double beatSeconds);
    // Audio thread, once per block; skips the block while the lock is busy.
    void generate(double blockNtp);
    void reset();
    // Ticks still waiting.
    size_t pending();

private:
    struct Beat {
        double atNtp[kPulsesPerBeat];
        uint32_t left;  // bit i: tick i still waits
        uint32_t len;
        uint8_t osc[kMaxTickBytes];
    };
    std::mutex mLock;
    std::array<Beat, kMaxBeats> mPool{};
    // Pool slots in the order their beats were queued; [0, mCount) in use.
    std::array<uint8_t, kMaxBeats> mOrder{};
    size_t mCount = 0;
    // mCount as the last holder of the lock left it. Nearly every block
    // finds no beat; that block reads this word instead of the lock's.
    std::atomic<uint32_t> mQueued{0};
    std::array<bool, kMaxBeats> mUsed{};
};

MidiClockOut& get_midi_clock_out();
