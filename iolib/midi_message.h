// Outgoing MIDI messages and their bytes; incoming bytes and their
// "/midi/in/" reports and clock/transport calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "cv_midi.h"

namespace corvantine_midi {

struct MidiMessage {
    enum Kind : uint8_t {
        NoteOff,
        NoteOn,
        PolyPressure,
        ControlChange,
        ProgramChange,
        ChannelPressure,
        PitchBend,
        Raw,
        TimeCode,
        SongPosition,
        SongSelect,
        TuneRequest,
        Clock,
        Start,
        Continue,
        Stop,
        ActiveSensing,
        Reset,
    };
    Kind kind = Raw;
    uint8_t channel = 0;  // 1..16; 0 addresses channel 1
    uint8_t a = 0;        // note, controller, program, pressure, data, song
    uint8_t b = 0;        // velocity, pressure, value
    uint16_t value = 0;   // pitch bend, song position (0..16383)
    std::vector<uint8_t> bytes;  // Raw

    std::vector<uint8_t> encode() const;
};

struct MidiCallbacks {
    cv_midi_emit_fn emit = nullptr;
    cv_midi_clock_fn clock = nullptr;
    cv_midi_transport_fn transport = nullptr;
    void* ctx = nullptr;
};

struct InputState {
    std::mutex mutex;
    std::set<std::string> sync_disabled;  // ports whose clock and transport stay with them
};

// One complete incoming MIDI message from a port.
void handle_input(const MidiCallbacks& cb, InputState& state, const std::string& name, const std::string& raw,
                  uint64_t micros, const uint8_t* bytes, size_t len);

}  // namespace corvantine_midi
