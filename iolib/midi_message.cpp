/*
 * Turns MIDI messages into bytes and incoming bytes into OSC reports and timing calls. encode
 * writes the fields that the message's kind uses. handle_input decodes one message, passes clock,
 * transport and song position to the callbacks unless sync is disabled for that port, and then
 * reports everything but the clock through emit. The set of ports with sync disabled is shared
 * state, read under its mutex.
 */
#include "midi_message.h"

#include "osc_codec.h"

namespace corvantine_midi {

namespace {

using corvantine_osc::osc::OscArg;

// The table is indexed by Kind, so its order must follow the enum: SongSelect is 10 and finds
// 0xF3. Raw's 0x00 only fills its place, as encode returns the stored bytes for that kind.
uint8_t statusOf(MidiMessage::Kind k) {
    static constexpr uint8_t kStatus[] = {0x80, 0x90, 0xA0, 0xB0, 0xC0, 0xD0, 0xE0, 0x00, 0xF1,
                                          0xF2, 0xF3, 0xF6, 0xF8, 0xFA, 0xFB, 0xFC, 0xFE, 0xFF};
    return kStatus[k];
}

// Maps channels 1..16 to the status byte's low four bits and clamps the rest: 10 gives 9, 0 gives
// 0 and 200 gives 15.
uint8_t nibble(uint8_t channel) {
    if (channel == 0) return 0;
    return channel >= 16 ? 15 : uint8_t(channel - 1);
}

const char* reportAddress(MidiMessage::Kind k) {
    switch (k) {
        case MidiMessage::NoteOff: return "/midi/in/note_off";
        case MidiMessage::NoteOn: return "/midi/in/note_on";
        case MidiMessage::PolyPressure: return "/midi/in/poly_pressure";
        case MidiMessage::ControlChange: return "/midi/in/control_change";
        case MidiMessage::ProgramChange: return "/midi/in/program_change";
        case MidiMessage::ChannelPressure: return "/midi/in/channel_pressure";
        case MidiMessage::PitchBend: return "/midi/in/pitch_bend";
        case MidiMessage::Raw: return "/midi/in/sysex";
        case MidiMessage::TimeCode: return "/midi/in/time_code";
        case MidiMessage::SongPosition: return "/midi/in/song_position";
        case MidiMessage::SongSelect: return "/midi/in/song_select";
        case MidiMessage::TuneRequest: return "/midi/in/tune_request";
        // Clock has no report; handle_input returns before it would pass this null on to the OSC
        // encoder.
        case MidiMessage::Clock: return nullptr;
        case MidiMessage::Start: return "/midi/in/start";
        case MidiMessage::Continue: return "/midi/in/continue";
        case MidiMessage::Stop: return "/midi/in/stop";
        case MidiMessage::ActiveSensing: return "/midi/in/active_sensing";
        case MidiMessage::Reset: return "/midi/in/reset";
    }
    return nullptr;
}

// Bytes to a message, or false for what is ignored.
bool decode(const uint8_t* d, size_t n, MidiMessage& m) {
    // Data without a leading status byte is ignored, so running status is not supported here.
    if (n == 0 || d[0] < 0x80) return false;
    const uint8_t s = d[0];
    if (s < 0xF0) {
        static constexpr MidiMessage::Kind kKinds[] = {MidiMessage::NoteOff,        MidiMessage::NoteOn,
                                                        MidiMessage::PolyPressure,   MidiMessage::ControlChange,
                                                        MidiMessage::ProgramChange,  MidiMessage::ChannelPressure,
                                                        MidiMessage::PitchBend};
        // The high four bits pick the kind and the low four the channel: 0x92 gives index 1,
        // NoteOn, and channel 3.
        m.kind = kKinds[(s >> 4) - 8];
        m.channel = uint8_t((s & 0x0F) + 1);
        const bool two = m.kind == MidiMessage::ProgramChange || m.kind == MidiMessage::ChannelPressure;
        // Bytes beyond the needed length are ignored. On false the message may be half filled and
        // must not be used.
        if (n < (two ? 2u : 3u)) return false;
        m.a = d[1] & 0x7F;
        if (!two) m.b = d[2] & 0x7F;
        // The low seven bits come first: data bytes 0x00 0x40 give 64 * 128 + 0 = 8192, the centre
        // position.
        if (m.kind == MidiMessage::PitchBend) m.value = uint16_t((m.b << 7) | m.a);
        // By MIDI convention a note-on with velocity 0 is a note-off. Only the kind changes, so
        // the report carries velocity 0.
        if (m.kind == MidiMessage::NoteOn && m.b == 0) m.kind = MidiMessage::NoteOff;
        return true;
    }
    switch (s) {
        // Keeps the whole message with its framing bytes; a missing closing 0xF7 is not checked
        // for.
        case 0xF0: m.kind = MidiMessage::Raw; m.bytes.assign(d, d + n); return true;
        case 0xF1:
            if (n < 2) return false;
            m.kind = MidiMessage::TimeCode; m.a = d[1] & 0x7F; return true;
        case 0xF2:
            if (n < 3) return false;
            m.kind = MidiMessage::SongPosition; m.value = uint16_t(((d[2] & 0x7F) << 7) | (d[1] & 0x7F));
            return true;
        case 0xF3:
            if (n < 2) return false;
            m.kind = MidiMessage::SongSelect; m.a = d[1] & 0x7F; return true;
        case 0xF6: m.kind = MidiMessage::TuneRequest; return true;
        case 0xF8: m.kind = MidiMessage::Clock; return true;
        case 0xFA: m.kind = MidiMessage::Start; return true;
        case 0xFB: m.kind = MidiMessage::Continue; return true;
        case 0xFC: m.kind = MidiMessage::Stop; return true;
        case 0xFE: m.kind = MidiMessage::ActiveSensing; return true;
        case 0xFF: m.kind = MidiMessage::Reset; return true;
        // 0xF4, 0xF5, 0xF7, 0xF9 and 0xFD land here and are ignored.
        default: return false;
    }
}

const uint8_t* u8(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

}  // namespace

// Data values are masked to seven bits, not clamped, so that no data byte can pass for a status
// byte: a velocity of 200 goes out as 72. Callers who want clamping must do it first.
std::vector<uint8_t> MidiMessage::encode() const {
    const uint8_t st = statusOf(kind);
    switch (kind) {
        case NoteOff:
        case NoteOn:
        case PolyPressure:
        case ControlChange:
            return {uint8_t(st | nibble(channel)), uint8_t(a & 0x7F), uint8_t(b & 0x7F)};
        case ProgramChange:
        case ChannelPressure:
            return {uint8_t(st | nibble(channel)), uint8_t(a & 0x7F)};
        case PitchBend:
            // Low seven bits first, the reverse of decode: 8192 becomes 0x00 0x40. Bits above the
            // fourteenth are dropped.
            return {uint8_t(st | nibble(channel)), uint8_t(value & 0x7F), uint8_t((value >> 7) & 0x7F)};
        case SongPosition:
            return {st, uint8_t(value & 0x7F), uint8_t((value >> 7) & 0x7F)};
        case TimeCode:
        case SongSelect:
            return {st, uint8_t(a & 0x7F)};
        case Raw:
            // Sent as stored, with no framing added and no masking.
            return bytes;
        default:
            // The remaining kinds are a status byte alone.
            return {st};
    }
}

void handle_input(const MidiCallbacks& cb, InputState& state, const std::string& name, const std::string& raw,
                  uint64_t micros, const uint8_t* bytes, size_t len) {
    MidiMessage m;
    if (bytes == nullptr || !decode(bytes, len, m)) return;
    const bool timing = m.kind == MidiMessage::Clock || m.kind == MidiMessage::Start ||
                        m.kind == MidiMessage::Continue || m.kind == MidiMessage::Stop ||
                        m.kind == MidiMessage::SongPosition;
    if (timing) {
        bool disabled;
        {
            // Held for the lookup only, so the callbacks below run without the lock and may take
            // it themselves.
            std::lock_guard<std::mutex> lock(state.mutex);
            disabled = state.sync_disabled.count(name) != 0;
        }
        const auto nl = uint32_t(name.size());
        const auto rl = uint32_t(raw.size());
        // Disabling sync silences only these callbacks; transport and song position are still
        // reported through emit below.
        if (!disabled) {
            if (m.kind == MidiMessage::Clock) {
                if (cb.clock) cb.clock(cb.ctx, u8(name), nl, u8(raw), rl, micros);
            } else if (cb.transport) {
                int32_t kind = 0;
                double beat = 0.0;
                switch (m.kind) {
                    // Start is kind 0 at beat 0. Continue and Stop carry no position of their own
                    // and pass -1.
                    case MidiMessage::Start: break;
                    case MidiMessage::Continue: kind = 1; beat = -1.0; break;
                    case MidiMessage::Stop: kind = 2; beat = -1.0; break;
                    // Only SongPosition gets here. It counts sixteenth notes, four to a
                    // quarter-note beat, so 18 becomes beat 4.5.
                    default: kind = 3; beat = m.value * 0.25; break;
                }
                cb.transport(cb.ctx, u8(name), nl, u8(raw), rl, kind, beat);
            }
        }
        // Returns for the clock even when sync is disabled or no clock callback is set.
        if (m.kind == MidiMessage::Clock) return;
    }
    // Each report starts with the normalized port name; the raw name goes only to the timing
    // callbacks.
    std::vector<OscArg> args{OscArg::String(name)};
    switch (m.kind) {
        case MidiMessage::NoteOff:
        case MidiMessage::NoteOn:
        case MidiMessage::PolyPressure:
        case MidiMessage::ControlChange:
            args.push_back(OscArg::Int(m.channel));
            args.push_back(OscArg::Int(m.a));
            args.push_back(OscArg::Int(m.b));
            break;
        case MidiMessage::ProgramChange:
        case MidiMessage::ChannelPressure:
            args.push_back(OscArg::Int(m.channel));
            args.push_back(OscArg::Int(m.a));
            break;
        case MidiMessage::PitchBend:
            args.push_back(OscArg::Int(m.channel));
            // Reported as the plain 0..16383 value, not centred on zero.
            args.push_back(OscArg::Int(m.value));
            break;
        case MidiMessage::Raw: args.push_back(OscArg::Blob(std::move(m.bytes))); break;
        case MidiMessage::TimeCode:
        case MidiMessage::SongSelect: args.push_back(OscArg::Int(m.a)); break;
        case MidiMessage::SongPosition: args.push_back(OscArg::Int(m.value)); break;
        // Start, Stop and the other kinds without data are reported with the port name alone.
        default: break;
    }
    // Tested only here so that the clock and transport callbacks work without an emit callback.
    if (!cb.emit) return;
    const std::vector<uint8_t> osc = corvantine_osc::osc::encode(reportAddress(m.kind), args);
    cb.emit(cb.ctx, 0, osc.data(), uint32_t(osc.size()));
}

}  // namespace corvantine_midi
