// The MIDI service's device state: port lists under their wire names, the
// enabled inputs and outputs, the sticky "all ports" flags, and sending.
// Every call is made with the service's device mutex held.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "midi_seq.h"
#include "osc_normalize.h"

namespace corvantine_midi {

enum class Direction { In, Out };

struct PortRow {
    std::string name;
    bool enabled = false;
    bool operator==(const PortRow&) const = default;
};

struct PortLists {
    std::vector<PortRow> in;
    std::vector<PortRow> out;
    bool operator==(const PortLists&) const = default;
};

class MidiIo {
public:
    MidiIo(seq::Sequencer& sequencer, std::string clientName, std::unique_ptr<seq::Input> input,
           std::unique_ptr<seq::Output> output);
    MidiIo(const MidiIo&) = delete;
    MidiIo& operator=(const MidiIo&) = delete;
    ~MidiIo();

    void refresh();
    void enable_all(Direction dir, bool enable);
    PortLists port_lists() const;
    // Empty when the bytes went out; otherwise why they could not: no such
    // port, a port not enabled, or no output client. "*" goes to every
    // enabled port, and is never refused.
    std::string send(const std::string& port, const std::vector<uint8_t>& bytes);

    bool enable_input(const std::string& name);
    void disable_input(const std::string& name);
    bool enable_output(const std::string& name);
    void disable_output(const std::string& name);

private:
    using Entries = std::vector<corvantine_osc::normalize::PortInfo>;
    struct Found {
        seq::Addr addr;
        std::string raw;
    };
    seq::Lister* lister();
    static Entries normalized(const std::vector<seq::ListedPort>& listed);
    // Looks a wire name up in a fresh, unfiltered listing.
    bool lookup(Direction dir, const std::string& name, Found& found);

    // Destroyed bottom-up: the input client (and its thread) goes before
    // the output client, and the listing client last.
    seq::Sequencer& mSeq;
    std::unique_ptr<seq::Lister> mLister;
    Entries mInPorts;
    Entries mOutPorts;
    std::unique_ptr<seq::Output> mOutput;
    std::unique_ptr<seq::Input> mInput;
    std::set<std::string> mEnabledIn;
    std::string mClientName;
    bool mAllInputs = false;
    bool mAllOutputs = false;
};

}  // namespace corvantine_midi
