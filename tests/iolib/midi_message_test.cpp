/*
 * Checks the translation between MIDI bytes and the messages and OSC packets built from them, plus
 * two helpers of the sequencer side: address parsing and the joining of sysex chunks. Encoding is
 * a plain table of messages and expected bytes. For decoding, a fixture feeds raw bytes to
 * handle_input, whose callbacks append to one shared record, and the tests compare that record
 * with packets built by the OSC encoder. The record and the input state last through a test, so a
 * case that counts reports must empty the record first.
 */
#include "midi_message.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "midi_seq.h"
#include "osc_codec.h"

using corvantine_midi::InputState;
using corvantine_midi::MidiCallbacks;
using corvantine_midi::MidiMessage;
using corvantine_osc::osc::OscArg;
using Bytes = std::vector<uint8_t>;

namespace midi_message_test {

namespace {

// Channels count from 1 and are clamped to 1..16, so 0 encodes like 1 and 200 like 16 (status
// 0x9F). Data bytes are masked to seven bits instead: 128 becomes 0x00 and 200 becomes 0x48.
// Fourteen-bit values go out low seven bits first, so 8192, which is 64 * 128, gives 0x00 0x40.
TEST(MidiEncode, ChannelDataAndFourteenBitValues) {
    struct Case {
        MidiMessage m;
        Bytes out;
    };
    auto chan = [](MidiMessage::Kind k, uint8_t ch, uint8_t a, uint8_t b = 0) {
        MidiMessage m;
        m.kind = k;
        m.channel = ch;
        m.a = a;
        m.b = b;
        return m;
    };
    // The channel shows only in pitch bend's status byte; song position is a system message, and
    // its 0xF2 carries none.
    auto wide = [](MidiMessage::Kind k, uint16_t v) {
        MidiMessage m;
        m.kind = k;
        m.channel = 1;
        m.value = v;
        return m;
    };
    // A message whose kind is left at its default encodes to its bytes exactly as given, so with
    // no bytes the result is empty.
    MidiMessage emptyRaw;
    MidiMessage raw;
    raw.bytes = {0x90, 0x3C};
    MidiMessage stop;
    stop.kind = MidiMessage::Stop;
    const Case cases[] = {
        {chan(MidiMessage::NoteOn, 0, 60, 100), {0x90, 0x3C, 0x64}},
        {chan(MidiMessage::NoteOn, 1, 60, 100), {0x90, 0x3C, 0x64}},
        {chan(MidiMessage::NoteOn, 16, 60, 100), {0x9F, 0x3C, 0x64}},
        {chan(MidiMessage::NoteOn, 200, 128, 200), {0x9F, 0x00, 0x48}},
        {chan(MidiMessage::ControlChange, 3, 7, 127), {0xB2, 0x07, 0x7F}},
        {chan(MidiMessage::ProgramChange, 10, 5), {0xC9, 0x05}},
        {chan(MidiMessage::ChannelPressure, 2, 0xFF), {0xD1, 0x7F}},
        {wide(MidiMessage::PitchBend, 16383), {0xE0, 0x7F, 0x7F}},
        {wide(MidiMessage::PitchBend, 0), {0xE0, 0x00, 0x00}},
        {wide(MidiMessage::PitchBend, 8192), {0xE0, 0x00, 0x40}},
        {wide(MidiMessage::SongPosition, 16), {0xF2, 0x10, 0x00}},
        {stop, {0xFC}},
        {emptyRaw, {}},
        {raw, {0x90, 0x3C}},
    };
    for (const auto& c : cases) EXPECT_EQ(c.m.encode(), c.out) << int(c.m.kind) << " ch " << int(c.m.channel);
}

// What the callbacks saw, each list in order of arrival. The order between two different lists is
// not kept.
struct Recorded {
    std::vector<Bytes> emitted;
    std::vector<std::string> clocks;                                 // name/raw@micros
    std::vector<std::tuple<std::string, int, double>> transports;  // name, kind, beat
};

void onEmit(void* ctx, int32_t kind, const uint8_t* osc, uint32_t len) {
    EXPECT_EQ(kind, 0);
    static_cast<Recorded*>(ctx)->emitted.emplace_back(osc, osc + len);
}
void onClock(void* ctx, const uint8_t* n, uint32_t nl, const uint8_t* r, uint32_t rl, uint64_t us) {
    static_cast<Recorded*>(ctx)->clocks.push_back(std::string((const char*)n, nl) + "/" +
                                                  std::string((const char*)r, rl) + "@" + std::to_string(us));
}
void onTransport(void* ctx, const uint8_t* n, uint32_t nl, const uint8_t*, uint32_t, int32_t kind, double beat) {
    static_cast<Recorded*>(ctx)->transports.emplace_back(std::string((const char*)n, nl), kind, beat);
}

// The callbacks get &rec as their context, so a test may assign a fresh value to rec but the
// object itself must stay in place.
struct Decoding : ::testing::Test {
    Recorded rec;
    InputState state;
    MidiCallbacks cb{onEmit, onClock, onTransport, &rec};
    // The raw port name and the 77 microsecond stamp are fixed, so a clock entry for port p reads
    // "p/P:raw 20:0@77".
    void feed(const Bytes& b, const std::string& port = "p") {
        corvantine_midi::handle_input(cb, state, port, "P:raw 20:0", 77, b.data(), b.size());
    }
};

TEST_F(Decoding, ReportsEachKindUnderItsAddress) {
    using A = std::vector<OscArg>;
    auto S = [](const char* s) { return OscArg::String(s); };
    auto I = [](int v) { return OscArg::Int(v); };
    struct Case {
        Bytes in;
        const char* address;
        A args;
    };
    // The first row is a note-on with velocity 0, which must come out as note_off. Data bytes lose
    // their top bit: 0xBC becomes 60 and 0xE4 becomes 100. The third byte after 0x8F is more than
    // the message needs and is ignored.
    const Case cases[] = {
        {{0x90, 0x3C, 0x00}, "/midi/in/note_off", {S("p"), I(1), I(60), I(0)}},
        {{0x93, 0xBC, 0xE4}, "/midi/in/note_on", {S("p"), I(4), I(60), I(100)}},
        {{0x8F, 1, 2, 3}, "/midi/in/note_off", {S("p"), I(16), I(1), I(2)}},
        {{0xA0, 60, 9}, "/midi/in/poly_pressure", {S("p"), I(1), I(60), I(9)}},
        {{0xB1, 7, 127}, "/midi/in/control_change", {S("p"), I(2), I(7), I(127)}},
        {{0xC0, 5}, "/midi/in/program_change", {S("p"), I(1), I(5)}},
        {{0xD2, 64}, "/midi/in/channel_pressure", {S("p"), I(3), I(64)}},
        {{0xE5, 0x00, 0x40}, "/midi/in/pitch_bend", {S("p"), I(6), I(8192)}},
        {{0xF0, 0x7E, 0x7F, 0xF7}, "/midi/in/sysex", {S("p"), OscArg::Blob({0xF0, 0x7E, 0x7F, 0xF7})}},
        {{0xF1, 0x93}, "/midi/in/time_code", {S("p"), I(0x13)}},
        {{0xF3, 4}, "/midi/in/song_select", {S("p"), I(4)}},
        {{0xF6}, "/midi/in/tune_request", {S("p")}},
        {{0xFE}, "/midi/in/active_sensing", {S("p")}},
        {{0xFF}, "/midi/in/reset", {S("p")}},
    };
    for (const auto& c : cases) {
        rec.emitted.clear();
        feed(c.in);
        ASSERT_EQ(rec.emitted.size(), 1u) << c.address;
        EXPECT_EQ(rec.emitted[0], corvantine_osc::osc::encode(c.address, c.args)) << c.address;
    }
    EXPECT_TRUE(rec.clocks.empty());
    EXPECT_TRUE(rec.transports.empty());
}

// Data bytes with no status before them are dropped, since no running status is carried over from
// an earlier call. A message missing a data byte is dropped whole, not reported with a default.
TEST_F(Decoding, IgnoresDataFirstShortAndUndefinedBytes) {
    for (const Bytes& b : {Bytes{}, Bytes{0x3C, 0x40}, Bytes{0x90, 0x3C}, Bytes{0xC0}, Bytes{0xF2, 1}, Bytes{0xF7},
                           Bytes{0xF4}, Bytes{0xF5}, Bytes{0xF9}, Bytes{0xFD}})
        feed(b);
    EXPECT_TRUE(rec.emitted.empty());
    EXPECT_TRUE(rec.clocks.empty());
    EXPECT_TRUE(rec.transports.empty());
}

TEST_F(Decoding, ClockAndTransportFollowTheSyncSet) {
    feed({0xF8});
    feed({0xF2, 0x10, 0x00});
    feed({0xFA});
    feed({0xFB});
    feed({0xFC});
    EXPECT_EQ(rec.clocks, std::vector<std::string>{"p/P:raw 20:0@77"});
    // Song position counts sixteenth notes, so 16 becomes beat 4.0. Start reports beat 0.0, while
    // continue and stop carry no position and report -1.0.
    const std::vector<std::tuple<std::string, int, double>> want{
        {"p", 3, 4.0}, {"p", 0, 0.0}, {"p", 1, -1.0}, {"p", 2, -1.0}};
    EXPECT_EQ(rec.transports, want);
    // The clock pulse itself is never reported; the others always are.
    ASSERT_EQ(rec.emitted.size(), 4u);
    EXPECT_EQ(rec.emitted[0], corvantine_osc::osc::encode("/midi/in/song_position",
                                                          {OscArg::String("p"), OscArg::Int(16)}));
    EXPECT_EQ(rec.emitted[1], corvantine_osc::osc::encode("/midi/in/start", {OscArg::String("p")}));

    // The set holds port names. A port in it feeds neither clock nor transport, yet its start
    // message is still emitted; the port "other" is unaffected, which leaves one transport and two
    // packets.
    state.sync_disabled.insert("p");
    rec = {};
    feed({0xF8});
    feed({0xFA});
    feed({0xFA}, "other");
    EXPECT_TRUE(rec.clocks.empty());
    ASSERT_EQ(rec.transports.size(), 1u);
    EXPECT_EQ(std::get<0>(rec.transports[0]), "other");
    ASSERT_EQ(rec.emitted.size(), 2u);
    EXPECT_EQ(rec.emitted[0], corvantine_osc::osc::encode("/midi/in/start", {OscArg::String("p")}));
}

// Spaces around either number and a single sign are accepted, even a negative client. 2147483648
// is refused because it is one past the largest 32-bit signed value.
TEST(SequencerAddress, ParsesClientColonPort) {
    using corvantine_midi::seq::Addr;
    using corvantine_midi::seq::parse_addr;
    EXPECT_EQ(parse_addr("20:0"), (Addr{20, 0}));
    EXPECT_EQ(parse_addr(" 20 : 0 "), (Addr{20, 0}));
    EXPECT_EQ(parse_addr("+20:+0"), (Addr{20, 0}));
    EXPECT_EQ(parse_addr("-1:2"), (Addr{-1, 2}));
    for (const char* bad : {"20", "2x:0", ":0", "20:", "1:2:3", "2147483648:0", "+-1:0", "++1:0"})
        EXPECT_FALSE(parse_addr(bad)) << bad;
}

TEST(SysexAssembly, ChunksJoinAndOverlongMessagesDropOnce) {
    using corvantine_midi::seq::SysexAssembler;
    SysexAssembler s;
    const Bytes a{0xF0, 1, 2}, b{3, 4}, c{5, 0xF7};
    // The cap is passed with each call and bounds the joined message: 3 + 2 + 2 = 7 bytes fit in
    // 16.
    EXPECT_EQ(s.add(a.data(), a.size(), 16), SysexAssembler::Pending);
    EXPECT_EQ(s.add(b.data(), b.size(), 16), SysexAssembler::Pending);
    EXPECT_EQ(s.add(c.data(), c.size(), 16), SysexAssembler::Complete);
    EXPECT_EQ(s.bytes(), (Bytes{0xF0, 1, 2, 3, 4, 5, 0xF7}));
    // Over the cap: one Dropped, the rest swallowed up to the end, then fresh.
    EXPECT_EQ(s.add(a.data(), a.size(), 4), SysexAssembler::Pending);
    // 3 + 2 = 5 bytes exceed the cap of 4. Pending then also stands for bytes being swallowed, up
    // to and including the chunk that ends in 0xF7.
    EXPECT_EQ(s.add(b.data(), b.size(), 4), SysexAssembler::Dropped);
    EXPECT_EQ(s.add(b.data(), b.size(), 4), SysexAssembler::Pending);
    EXPECT_EQ(s.add(c.data(), c.size(), 4), SysexAssembler::Pending);
    const Bytes whole{0xF0, 9, 0xF7};
    EXPECT_EQ(s.add(whole.data(), whole.size(), 4), SysexAssembler::Complete);
    EXPECT_EQ(s.bytes(), whole);
}

TEST(SysexAssembly, CapFillsOneReportExactly) {
    // OSC strings end in a NUL and are padded to four bytes, so "abc" takes 4 bytes and "abcd"
    // takes 8. For "p" the address, type tags, port and blob length take 16 + 4 + 4 + 4 = 28
    // bytes, leaving 8160 for the padded blob.
    for (const std::string& port : {std::string("p"), std::string("abc"), std::string("abcd"), std::string(100, 'x')}) {
        const size_t cap = corvantine_midi::seq::sysex_cap_for(port);
        const auto osc = corvantine_osc::osc::encode(
            "/midi/in/sysex", {OscArg::String(port), OscArg::Blob(Bytes(cap, 0x11))});
        EXPECT_LE(osc.size(), 8188u) << port;
        // Packet sizes move in steps of four, so both checks together pin the size to exactly
        // 8188.
        EXPECT_GT(osc.size() + 4, 8188u) << port;
    }
}

}  // namespace

}  // namespace midi_message_test
