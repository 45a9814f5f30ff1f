// The sequencer seam of the MIDI service: listing, the shared input and
// output clients and the announce client, as the device state and the
// hot-plug watcher use them. The ALSA implementation lives in
// midi_seq_alsa.cpp; tests put a fake sequencer in its place.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvantine_midi::seq {

struct Addr {
    int32_t client = 0;
    int32_t port = 0;
    bool operator==(const Addr&) const = default;
};

struct ListedPort {
    Addr addr;
    std::string raw;  // "client:port client#:port#", empty when unreadable
};

// key: the normalized name the input was enabled under; label: its raw name.
using InputHandler =
    std::function<void(const std::string& key, const std::string& label, uint64_t micros, const uint8_t* bytes,
                        size_t len)>;

// One open client that lists what MIDI can be read from or written to.
class Lister {
public:
    virtual ~Lister() = default;
    virtual std::vector<ListedPort> inputs() = 0;
    virtual std::vector<ListedPort> outputs() = 0;
};

// The shared input client; its thread calls the handler.
class Input {
public:
    virtual ~Input() = default;
    virtual bool add_port(const std::string& key, const std::string& label, const char* portName, Addr source) = 0;
    virtual void remove_port(const std::string& key) = 0;
};

// The shared output client: one port per connected destination.
class Output {
public:
    virtual ~Output() = default;
    virtual bool add_port(const std::string& key, Addr dest) = 0;
    virtual void remove_port(const std::string& key) = 0;
    // One complete MIDI message at most; fragments send nothing.
    virtual void send(const std::string& key, const uint8_t* bytes, size_t len) = 0;
    virtual bool has(const std::string& key) const = 0;
    virtual std::vector<std::string> labels() const = 0;
};

// The announce client, subscribed to the system announce port.
class Announce {
public:
    enum Next { Failed = -1, Idle = 0, Plugged = 1, Other = 2 };
    virtual ~Announce() = default;
    // Never blocks. Plugged: a foreign client or port started or exited.
    virtual Next next() = 0;
};

class Sequencer {
public:
    virtual ~Sequencer() = default;
    virtual std::unique_ptr<Lister> open_lister(const std::string& clientName) = 0;
    virtual std::unique_ptr<Input> open_input(const std::string& clientName, InputHandler handler) = 0;
    // Null without an output client; *fatal when the event coder could not
    // be made (the service cannot start then).
    virtual std::unique_ptr<Output> open_output(const std::string& clientName, bool* fatal) = 0;
    virtual std::unique_ptr<Announce> open_announce() = 0;
};

Sequencer& alsa_sequencer();

// "client:port" with white space around either number and an optional sign.
std::optional<Addr> parse_addr(std::string_view text);

// Collects SysEx chunks of one source into whole messages, capped at what
// one "/midi/in/sysex" report can carry for that port name.
class SysexAssembler {
public:
    enum Result { Pending, Complete, Dropped };
    // A chunk of one SYSEX event; Complete leaves the message in bytes().
    // Dropped is returned once per over-long message, whose rest is then
    // swallowed up to its closing 0xF7.
    Result add(const uint8_t* data, size_t len, size_t cap);
    const std::vector<uint8_t>& bytes() const { return mBuf; }

private:
    std::vector<uint8_t> mBuf;
    bool mOpen = false;
    bool mDiscarding = false;
};

// Largest SysEx in bytes that fits one "/midi/in/sysex" message for a port.
size_t sysex_cap_for(std::string_view portName);

}  // namespace corvantine_midi::seq
