/*
 * Turns OSC messages into MIDI output, port switches and port lists, and builds and tears down the
 * service behind the C functions. Command bytes enter through cv_midi_handle_osc, are decoded,
 * matched against a table of addresses, and end in a send or a state change; answers leave through
 * the emit callback. Hot-plug events take a second path, on another thread, to the same rescan.
 * The two meet in DeviceState, whose mutex is held for device work and released before emit is
 * called. Input reports bypass it and share only InputState with the commands.
 */
#include "cv_midi.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "midi_device.h"
#include "midi_message.h"
#include "midi_service.h"
#include "midi_watcher.h"
#include "osc_codec.h"

using corvantine_midi::Direction;
using corvantine_midi::InputState;
using corvantine_midi::MidiCallbacks;
using corvantine_midi::MidiIo;
using corvantine_midi::MidiMessage;
using corvantine_midi::PortLists;
using corvantine_osc::osc::OscArg;
using corvantine_osc::osc::OscKind;

namespace cv_midi_file {
namespace {

struct DeviceState {
    // Held around every use of io once the hot-plug callback exists. It is not recursive, so code
    // holding it must not call lists(), reply_ports() or push_ports().
    std::mutex mutex;
    std::unique_ptr<MidiIo> io;
};

}  // namespace
}  // namespace cv_midi_file

// Must be freed through destroy(): deleting it while announce_thread is still joinable would end
// the process. io and input are shared because the hot-plug and input callbacks hold references of
// their own.
struct CvMidi {
    std::shared_ptr<std::atomic<bool>> announce_stop;
    std::thread announce_thread;
    MidiCallbacks cb;
    std::shared_ptr<cv_midi_file::DeviceState> io;
    std::shared_ptr<InputState> input;
};

namespace cv_midi_file {
namespace {

// Valid UTF-8 kept, every invalid sequence replaced by U+FFFD.
std::string utf8OrReplacement(const char* s) {
    std::string out;
    const auto* p = reinterpret_cast<const unsigned char*>(s);
    while (*p) {
        const unsigned char c = *p;
        // The lead byte gives the length: 0xC3 >> 5 is 6, so 2 bytes; 0xE2 >> 4 is 14, so 3. A
        // stray continuation byte or 0xF8 and above gives 0, which is invalid.
        size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        bool ok = n > 0;
        uint32_t cp = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
        for (size_t i = 1; ok && i < n; ++i) {
            // A string cut short stops here too: the terminating NUL is no continuation byte, so
            // the loop never reads past it. E2 82 AC builds 2, then 130, then 8364 (U+20AC).
            if ((p[i] & 0xC0) != 0x80) ok = false;
            else cp = (cp << 6) | (p[i] & 0x3F);
        }
        // Well-formed bits are not enough: overlong forms (C0 80 would decode to 0), values above
        // U+10FFFF and UTF-16 surrogates are refused as well.
        if (ok && ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
                   (cp >= 0xD800 && cp <= 0xDFFF)))
            ok = false;
        if (ok) {
            out.append(reinterpret_cast<const char*>(p), n);
            p += n;
        } else {
            // One replacement stands for the bad lead and all continuation bytes after it: E2 82
            // 41 becomes U+FFFD followed by "A".
            out += "\xEF\xBF\xBD";
            ++p;
            while ((*p & 0xC0) == 0x80) ++p;
        }
    }
    return out;
}

namespace schema {

// The first argument names the port, as an OSC string or symbol; any other type gives nothing, and
// the caller then drops the command without a reply.
std::optional<std::string> port(const std::vector<OscArg>& a) {
    if (a.empty()) return std::nullopt;
    if (const auto* s = std::get_if<corvantine_osc::osc::StringArg>(&a[0].value)) return s->text;
    if (const auto* s = std::get_if<corvantine_osc::osc::SymbolArg>(&a[0].value)) return s->text;
    return std::nullopt;
}

int32_t clampTrunc(double v) {
    // NaN compares false with both limits, so without this test it would reach the cast, which is
    // undefined for it, as it is for values out of range. 3e9 gives 2147483647, and -2.7 gives -2.
    if (std::isnan(v)) return 0;
    if (v >= 2147483647.0) return std::numeric_limits<int32_t>::max();
    if (v <= -2147483648.0) return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(v);
}

std::optional<int32_t> number(const OscArg& a) {
    switch (a.kind()) {
        case OscKind::Int: return std::get<0>(a.value);
        case OscKind::Float: return clampTrunc(double(std::get<1>(a.value)));
        // A 64-bit integer keeps its low 32 bits instead of being clamped like the floating types:
        // 4294967297 becomes 1.
        case OscKind::Long: return static_cast<int32_t>(static_cast<uint32_t>(uint64_t(std::get<2>(a.value))));
        case OscKind::Double: return clampTrunc(std::get<3>(a.value));
        default: return std::nullopt;
    }
}

// pos counts from 1.
std::optional<int32_t> i_at(const std::vector<OscArg>& a, size_t pos) {
    if (pos == 0 || pos > a.size()) return std::nullopt;
    return number(a[pos - 1]);
}

// Channel 0 means all sixteen channels to handle(). -1 is accepted as another spelling of it and
// needs its own case, since masking would turn it into 255.
std::optional<uint8_t> ch_at(const std::vector<OscArg>& a) {
    auto v = i_at(a, 2);
    if (!v) return std::nullopt;
    return uint8_t(*v == -1 ? 0 : uint32_t(*v) & 0xFF);
}

// Layout: input count, then a name and a 0/1 enabled flag per input, then the same for outputs.
// Inputs A (on) and B (off) with no outputs give 2, "A", 1, "B", 0, 0.
std::vector<uint8_t> ports_message(const char* address, const PortLists& l) {
    std::vector<OscArg> args;
    args.push_back(OscArg::Int(int32_t(l.in.size())));
    for (const auto& r : l.in) {
        args.push_back(OscArg::String(r.name));
        args.push_back(OscArg::Int(r.enabled ? 1 : 0));
    }
    args.push_back(OscArg::Int(int32_t(l.out.size())));
    for (const auto& r : l.out) {
        args.push_back(OscArg::String(r.name));
        args.push_back(OscArg::Int(r.enabled ? 1 : 0));
    }
    return corvantine_osc::osc::encode(address, args);
}

}  // namespace schema

void emit(const MidiCallbacks& cb, int32_t kind, const std::vector<uint8_t>& osc) {
    if (cb.emit) cb.emit(cb.ctx, kind, osc.data(), uint32_t(osc.size()));
}

// Returns a copy taken under the lock, so callers can encode and emit it without holding the
// mutex.
PortLists lists(DeviceState& d) {
    std::lock_guard<std::mutex> lock(d.mutex);
    return d.io->port_lists();
}

void reply_ports(CvMidi* m) { emit(m->cb, 1, schema::ports_message("/midi/ports.reply", lists(*m->io))); }
void push_ports(CvMidi* m) { emit(m->cb, 0, schema::ports_message("/midi/ports", lists(*m->io))); }

void refresh_and_broadcast(const MidiCallbacks& cb, DeviceState& d) {
    PortLists before, after;
    {
        // Both snapshots and the rescan share one lock, so a port switched by a command on another
        // thread cannot be mistaken for a result of this rescan.
        std::lock_guard<std::mutex> lock(d.mutex);
        before = d.io->port_lists();
        d.io->refresh();
        after = d.io->port_lists();
    }
    if (!(before == after)) emit(cb, 0, schema::ports_message("/midi/ports", after));
}

// Says how a command's arguments are read, not what is sent; addresses with the same argument
// layout share a value.
enum class Cmd { Channel3, Channel2, Bend, Single, Raw, Tick, Sync, Enable, Ports, Refresh };

struct CommandRow {
    const char* address;
    Cmd cmd;
    // Used only by commands that send. The Sync, Enable, Ports and Refresh rows carry Raw merely
    // to fill the field.
    MidiMessage::Kind kind;
};

constexpr CommandRow kCommands[] = {
    {"/midi/out/note_on", Cmd::Channel3, MidiMessage::NoteOn},
    {"/midi/out/note_off", Cmd::Channel3, MidiMessage::NoteOff},
    {"/midi/out/poly_pressure", Cmd::Channel3, MidiMessage::PolyPressure},
    {"/midi/out/control_change", Cmd::Channel3, MidiMessage::ControlChange},
    {"/midi/out/program_change", Cmd::Channel2, MidiMessage::ProgramChange},
    {"/midi/out/channel_pressure", Cmd::Channel2, MidiMessage::ChannelPressure},
    {"/midi/out/pitch_bend", Cmd::Bend, MidiMessage::PitchBend},
    {"/midi/out/clock", Cmd::Single, MidiMessage::Clock},
    {"/midi/out/start", Cmd::Single, MidiMessage::Start},
    {"/midi/out/continue", Cmd::Single, MidiMessage::Continue},
    {"/midi/out/stop", Cmd::Single, MidiMessage::Stop},
    {"/midi/out/raw", Cmd::Raw, MidiMessage::Raw},
    {"/midi/out/sysex", Cmd::Raw, MidiMessage::Raw},
    {"/midi/clock/tick", Cmd::Tick, MidiMessage::Clock},
    {"/midi/clock/sync", Cmd::Sync, MidiMessage::Raw},
    {"/midi/in/enable", Cmd::Enable, MidiMessage::Raw},
    {"/midi/out/enable", Cmd::Enable, MidiMessage::Raw},
    {"/midi/ports/get", Cmd::Ports, MidiMessage::Raw},
    {"/midi/ports/list", Cmd::Ports, MidiMessage::Raw},
    {"/midi/refresh", Cmd::Refresh, MidiMessage::Raw},
};

// Empty when sent; otherwise why not (the first refusal of a 16-channel send).
std::string sendLocked(DeviceState& d, const std::string& port, const MidiMessage& msg, bool allChannels) {
    // Held across all sixteen sends, so no other send through this device state falls between
    // them. A refusal stops the loop, but channels already sent stay sent: a refusal on channel 5
    // leaves 1 to 4 delivered.
    std::lock_guard<std::mutex> lock(d.mutex);
    if (!allChannels) return d.io->send(port, msg.encode());
    MidiMessage m = msg;
    for (uint8_t ch = 1; ch <= 16; ++ch) {
        m.channel = ch;
        if (std::string why = d.io->send(port, m.encode()); !why.empty()) return why;
    }
    return {};
}

// A send that went nowhere answers its caller "<address>.reply" 0 and why;
// one that went out answers nothing.
void sendAndAnswer(CvMidi* m, const std::string& address, const std::string& port, const MidiMessage& msg,
                   bool allChannels) {
    const std::string why = sendLocked(*m->io, port, msg, allChannels);
    if (why.empty()) return;
    emit(m->cb, 1, corvantine_osc::osc::encode(address + ".reply", {OscArg::Int(0), OscArg::String(why)}));
}

// Undecodable messages, unknown addresses and missing or mistyped required arguments end without
// an answer; only a refused send produces an error reply. Exceptions pass up to
// cv_midi_handle_osc, which swallows them.
void handle(CvMidi* m, const uint8_t* data, uint32_t len) {
    const auto msg = corvantine_osc::osc::decode(data, len);
    if (!msg) return;
    const CommandRow* row = nullptr;
    for (const auto& r : kCommands)
        if (msg->address == r.address) row = &r;
    if (!row) return;
    const auto& a = msg->args;
    switch (row->cmd) {
        // Ports and Refresh take no arguments, so they are handled before the port name is
        // demanded below.
        case Cmd::Ports: reply_ports(m); return;
        case Cmd::Refresh: {
            {
                // This inner scope must close before push_ports, which locks the same mutex.
                // Unlike refresh_and_broadcast, this command broadcasts the lists even when
                // nothing changed.
                std::lock_guard<std::mutex> lock(m->io->mutex);
                m->io->io->refresh();
            }
            push_ports(m);
            return;
        }
        default: break;
    }
    const auto port = schema::port(a);
    if (!port) return;
    MidiMessage out;
    out.kind = row->kind;
    switch (row->cmd) {
        case Cmd::Channel3:
        case Cmd::Channel2:
        case Cmd::Bend: {
            const auto ch = schema::ch_at(a);
            const auto v3 = schema::i_at(a, 3);
            if (!ch || !v3) return;
            out.channel = *ch;
            if (row->cmd == Cmd::Bend) {
                // Bend is clamped to the 14-bit range, so 20000 becomes 16383 and -5 becomes 0.
                // The data bytes below keep their low 8 bits instead, so 300 becomes 44.
                out.value = uint16_t(std::clamp<int32_t>(*v3, 0, 16383));
            } else {
                out.a = uint8_t(uint32_t(*v3) & 0xFF);
                if (row->cmd == Cmd::Channel3) {
                    const auto v4 = schema::i_at(a, 4);
                    if (!v4) return;
                    out.b = uint8_t(uint32_t(*v4) & 0xFF);
                }
            }
            sendAndAnswer(m, msg->address, *port, out, out.channel == 0);
            return;
        }
        case Cmd::Single:
        case Cmd::Tick: sendAndAnswer(m, msg->address, *port, out, false); return;
        case Cmd::Raw: {
            // A blob as second argument is the whole message and later arguments are ignored.
            // Otherwise each numeric argument adds one byte, its low 8 bits, and non-numeric ones
            // are skipped.
            if (a.size() >= 2 && a[1].kind() == OscKind::Blob) {
                out.bytes = std::get<corvantine_osc::osc::BlobArg>(a[1].value).bytes;
            } else {
                for (size_t i = 1; i < a.size(); ++i)
                    if (const auto v = schema::number(a[i])) out.bytes.push_back(uint8_t(uint32_t(*v) & 0xFF));
            }
            sendAndAnswer(m, msg->address, *port, out, false);
            return;
        }
        case Cmd::Sync: {
            const auto flag = schema::i_at(a, 2);
            if (!flag) return;
            // The set holds only the ports switched off, so a port never mentioned counts as on,
            // and repeating a command changes nothing. It is guarded by the input state's mutex,
            // not the device one.
            std::lock_guard<std::mutex> lock(m->input->mutex);
            if (*flag == 0) m->input->sync_disabled.insert(*port);
            else m->input->sync_disabled.erase(*port);
            return;
        }
        case Cmd::Enable: {
            const auto flag = schema::i_at(a, 2);
            if (!flag) return;
            // Both enable addresses share one Cmd, so the address itself decides the direction.
            const Direction dir = msg->address == "/midi/in/enable" ? Direction::In : Direction::Out;
            {
                std::lock_guard<std::mutex> lock(m->io->mutex);
                MidiIo& io = *m->io->io;
                if (*port == "*") io.enable_all(dir, *flag != 0);
                else if (dir == Direction::In) {
                    if (*flag != 0) io.enable_input(*port); else io.disable_input(*port);
                } else {
                    if (*flag != 0) io.enable_output(*port); else io.disable_output(*port);
                }
            }
            // Outside the scope above because it takes the device mutex again. The lists go out
            // even if the flag was already set that way.
            push_ports(m);
            return;
        }
        default: return;
    }
}

// Also takes a half-built handle from create_service, hence the tests for a missing flag and an
// unstarted thread. The flag must be set before the join, or the join could wait forever. Must not
// run on the announce thread, which cannot join itself.
void destroy(CvMidi* m) {
    if (m->announce_stop) m->announce_stop->store(true);
    if (m->announce_thread.joinable()) m->announce_thread.join();
    m->io.reset();
    m->input.reset();
    delete m;
}

}  // namespace
}  // namespace cv_midi_file

namespace corvantine_midi {

// Takes the sequencer and the hot-plug clock from the caller, so both can be replaced. Once the
// handle is allocated, each failure goes through destroy(), so a null result leaves no handle
// behind.
CvMidi* create_service(seq::Sequencer& sequencer, void* ctx, cv_midi_emit_fn emitFn, cv_midi_clock_fn clock,
                       cv_midi_transport_fn transport, const char* appName, watcher::Clock& hotplugClock) {
    using namespace cv_midi_file;
    auto* m = new (std::nothrow) CvMidi;
    if (!m) return nullptr;
    try {
        const std::string name = appName && *appName ? utf8OrReplacement(appName) : std::string("Corvantine");
        m->cb = MidiCallbacks{emitFn, clock, transport, ctx};
        m->input = std::make_shared<InputState>();
        // Captures copies and a shared InputState rather than m, so the handler never touches the
        // handle, which is still being built when the input opens.
        seq::InputHandler onInput = [cb = m->cb, state = m->input](const std::string& key, const std::string& label,
                                                                  uint64_t micros, const uint8_t* b, size_t n) {
            // Exceptions stop here instead of unwinding into the sequencer code that called the
            // handler; the event concerned is lost.
            try {
                handle_input(cb, *state, key, label, micros, b, n);
            } catch (...) {
            }
        };
        std::unique_ptr<seq::Input> in = sequencer.open_input(name, std::move(onInput));
        bool fatal = false;
        std::unique_ptr<seq::Output> out = sequencer.open_output(name, &fatal);
        // Only a fatal output failure ends the build. The input is released by hand because m does
        // not own it yet and destroy() would not reach it.
        if (fatal) {
            in.reset();
            destroy(m);
            return nullptr;
        }
        m->io = std::make_shared<DeviceState>();
        m->io->io = std::make_unique<MidiIo>(sequencer, name, std::move(in), std::move(out));
        // No lock is needed: the hot-plug callback does not exist yet, and the input handler does
        // not use the device state.
        m->io->io->refresh();
        // Holds its own reference to the device state, so the state outlives the handle's
        // reference for as long as this callback exists.
        auto onHotplug = [cb = m->cb, dev = m->io] {
            try {
                refresh_and_broadcast(cb, *dev);
            } catch (...) {
            }
        };
        auto coalescer = watcher::Coalescer::start(std::move(onHotplug), hotplugClock);
        if (!coalescer) {
            destroy(m);
            return nullptr;
        }
        m->announce_stop = std::make_shared<std::atomic<bool>>(false);
        bool started = false;
        m->announce_thread = watcher::start_announce(sequencer, std::move(coalescer), m->announce_stop, &started);
        return m;
    } catch (...) {
        destroy(m);
        return nullptr;
    }
}

}  // namespace corvantine_midi

extern "C" {

// Runs the service on the ALSA sequencer; a null or empty appName becomes "Corvantine".
CvMidi* cv_midi_create(void* ctx, cv_midi_emit_fn emit, cv_midi_clock_fn clock, cv_midi_transport_fn transport,
                       const char* appName) {
    return corvantine_midi::create_service(corvantine_midi::seq::alsa_sequencer(), ctx, emit, clock, transport,
                                           appName);
}

void cv_midi_destroy(CvMidi* midi) {
    if (!midi) return;
    // C callers cannot handle C++ exceptions, so this and the entry points below catch everything
    // and return normally.
    try {
        cv_midi_file::destroy(midi);
    } catch (...) {
    }
}

void cv_midi_emit_ports(CvMidi* midi) {
    if (!midi) return;
    try {
        cv_midi_file::reply_ports(midi);
    } catch (...) {
    }
}

void cv_midi_handle_osc(CvMidi* midi, const uint8_t* data, uint32_t len) {
    if (!midi || !data) return;
    try {
        cv_midi_file::handle(midi, data, len);
    } catch (...) {
    }
}

// Shares the hot-plug path, so an unchanged rescan is silent, whereas the "/midi/refresh" command
// always broadcasts.
void cv_midi_refresh(CvMidi* midi) {
    if (!midi) return;
    try {
        cv_midi_file::refresh_and_broadcast(midi->cb, *midi->io);
    } catch (...) {
    }
}

}  // extern "C"
