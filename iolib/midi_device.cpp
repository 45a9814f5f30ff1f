/*
 * Keeps the MIDI port lists under their normalized names and connects or disconnects ports of the
 * shared input and output clients by those names. refresh takes new listings, drops enabled ports
 * that are gone and, where an all-ports flag is set, enables what is listed. Enabling looks the
 * name up in a fresh listing to get the sequencer address. Enabled inputs are recorded here in
 * mEnabledIn, while the output client itself is the record of enabled outputs.
 */
#include "midi_device.h"

#include <algorithm>

#include <string_view>

namespace corvantine_midi {

namespace {

constexpr std::string_view kOwnMarkers[] = {"corvantine-midi-in", "corvantine-midi-out",
                                            "corvantine-midi-hotswap"};

// The marker may stand anywhere in the name, since a raw name carries client and port text as
// well.
bool isOwn(const std::string& raw) {
    for (const auto m : kOwnMarkers)
        if (raw.find(m) != std::string::npos) return true;
    return false;
}

}  // namespace

MidiIo::MidiIo(seq::Sequencer& sequencer, std::string clientName, std::unique_ptr<seq::Input> input,
               std::unique_ptr<seq::Output> output)
    : mSeq(sequencer), mOutput(std::move(output)), mInput(std::move(input)), mClientName(std::move(clientName)) {
    // One listing client for the life of the service: a rescan opens no
    // client, so it causes no announcement of its own.
    mLister = mSeq.open_lister(mClientName);
}

MidiIo::~MidiIo() = default;

seq::Lister* MidiIo::lister() {
    // Tries again when an earlier attempt gave no client; the result can still be null.
    if (!mLister) mLister = mSeq.open_lister(mClientName);
    return mLister.get();
}

MidiIo::Entries MidiIo::normalized(const std::vector<seq::ListedPort>& listed) {
    std::vector<std::string> raws;
    raws.reserve(listed.size());
    for (const auto& p : listed) raws.push_back(p.raw);
    return corvantine_osc::normalize::normalize_ports(raws);
}

void MidiIo::refresh() {
    // Without a listing client the old lists stay, so a failed open does not look as if every port
    // had vanished.
    if (seq::Lister* l = lister()) {
        for (const Direction dir : {Direction::In, Direction::Out}) {
            Entries e = normalized(dir == Direction::In ? l->inputs() : l->outputs());
            // Filtered only after normalizing, so the names come from the same full listing that
            // lookup normalizes. Left in, these ports would be connected to the service itself by
            // an all-ports enable.
            std::erase_if(e, [](const auto& p) { return isOwn(p.name); });
            (dir == Direction::In ? mInPorts : mOutPorts) = std::move(e);
        }
    }
    std::set<std::string> liveIn, liveOut;
    for (const auto& p : mInPorts) liveIn.insert(p.osc_name);
    for (const auto& p : mOutPorts) liveOut.insert(p.osc_name);
    // Collected first because disable_input erases from mEnabledIn, which would invalidate the
    // loop's iterator.
    std::vector<std::string> gone;
    for (const auto& n : mEnabledIn)
        if (!liveIn.count(n)) gone.push_back(n);
    for (const auto& n : gone) disable_input(n);
    if (mOutput) {
        for (const auto& k : mOutput->labels())
            if (!liveOut.count(k)) mOutput->remove_port(k);
    }
    if (mAllInputs) enable_all(Direction::In, true);
    if (mAllOutputs) enable_all(Direction::Out, true);
}

// The flag outlasts the call: while it is set, each refresh enables the listed ports of that
// direction again. Ports that fail to enable are passed over without a report.
void MidiIo::enable_all(Direction dir, bool enable) {
    (dir == Direction::In ? mAllInputs : mAllOutputs) = enable;
    std::vector<std::string> names;
    for (const auto& p : dir == Direction::In ? mInPorts : mOutPorts) names.push_back(p.osc_name);
    for (const auto& n : names) {
        if (dir == Direction::In) {
            if (enable) enable_input(n); else disable_input(n);
        } else {
            if (enable) enable_output(n); else disable_output(n);
        }
    }
}

PortLists MidiIo::port_lists() const {
    PortLists l;
    for (const auto& p : mInPorts) l.in.push_back({p.osc_name, mEnabledIn.count(p.osc_name) != 0});
    for (const auto& p : mOutPorts) l.out.push_back({p.osc_name, mOutput && mOutput->has(p.osc_name)});
    return l;
}

std::string MidiIo::send(const std::string& port, const std::vector<uint8_t>& bytes) {
    if (port == "*") {
        if (mOutput)
            for (const auto& k : mOutput->labels()) mOutput->send(k, bytes.data(), bytes.size());
        return {};
    }
    // Asks the client, not the list, so the port's enabled state alone decides whether the bytes
    // go out.
    if (mOutput && mOutput->has(port)) {
        mOutput->send(port, bytes.data(), bytes.size());
        return {};
    }
    const bool listed = std::any_of(mOutPorts.begin(), mOutPorts.end(),
                                    [&](const auto& p) { return p.osc_name == port; });
    // The reasons are tested in this order, so an unknown name is reported as such even when there
    // is no output client.
    if (!listed) return "no MIDI output port \"" + port + "\"";
    if (!mOutput) return "no MIDI output: the sequencer's output client could not be opened";
    return "MIDI output port \"" + port + "\" is not enabled: send \"/midi/out/enable\" first";
}

bool MidiIo::lookup(Direction dir, const std::string& name, Found& found) {
    seq::Lister* l = lister();
    if (!l) return false;
    const auto listed = dir == Direction::In ? l->inputs() : l->outputs();
    const Entries e = normalized(listed);
    // Entry i is paired with listed port i, so normalize_ports must keep both the order and the
    // count of its input.
    for (size_t i = 0; i < e.size(); ++i) {
        if (e[i].osc_name != name) continue;
        // The address goes through its text form, as every enabled port's does.
        const std::string text = std::to_string(listed[i].addr.client) + ":" + std::to_string(listed[i].addr.port);
        const auto addr = seq::parse_addr(text);
        if (!addr) return false;
        found = {*addr, e[i].name};
        return true;
    }
    return false;
}

bool MidiIo::enable_input(const std::string& name) {
    if (mEnabledIn.count(name)) return true;
    if (!mInput) return false;
    Found f;
    if (!lookup(Direction::In, name, f)) return false;
    if (!mInput->add_port(name, f.raw, "corvantine-midi-in", f.addr)) return false;
    // Recorded only after the client accepted the port; a failed enable leaves the name free for
    // another try.
    mEnabledIn.insert(name);
    return true;
}

void MidiIo::disable_input(const std::string& name) {
    if (mInput) mInput->remove_port(name);
    mEnabledIn.erase(name);
}

bool MidiIo::enable_output(const std::string& name) {
    Found f;
    // The lookup comes before the check for an enabled port, so unlike an input, an output that
    // has left the listing yields false even while the client still holds it.
    if (!lookup(Direction::Out, name, f)) return false;
    if (!mOutput) return false;
    if (mOutput->has(name)) return true;
    return mOutput->add_port(name, f.addr);
}

void MidiIo::disable_output(const std::string& name) {
    if (mOutput) mOutput->remove_port(name);
}

}  // namespace corvantine_midi
