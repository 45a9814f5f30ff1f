/*
 * Feeds OSC packets and direct callbacks to a MidiControl and checks what comes out where it can
 * be seen: pending ticks in the clock-out object, text on stderr and timeline rows in a CorvClock.
 * The clock-out object is reached through a getter and outlives the fixture, so it is reset both
 * before and after a test. Tests of the beat, the log and the timelines call init first; the
 * prefix test runs without it and so also covers the uninitialised state.
 */
#include "control/MidiControl.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "clock/CorvClock.h"
#include "transport/OscEgress.h"
#include "OscTestCodec.h"
#include "block/MidiClockOut.h"
#include "BytesHelpers.h"

using osc_test::Msg;

namespace midi_control_test {

namespace {

using bytes_test::u8;
using bytes_test::len32;

struct MidiControlTest : ::testing::Test {
    void SetUp() override { get_midi_clock_out().reset(); }
    void TearDown() override {
        control.shutdown();
        get_midi_clock_out().reset();
    }
    bool handle(const std::string& p) { return control.handleMidiCommand(DrainCallCtx{5, 0, 0}, u8(p), len32(p)); }
    OscEgress egress;  // no transport: what it is handed goes nowhere
    CorvClock clock;
    MidiControl control;
};

TEST_F(MidiControlTest, TakesOnlyMidiMessages) {
    // Seven bytes with no terminating zero, so the right prefix alone does not make a message. An
    // unknown command under the prefix, further down, is still claimed.
    EXPECT_FALSE(handle(std::string("/midi/x", 7)));
    EXPECT_FALSE(handle(Msg("/midix/ports/get").bytes()));
    EXPECT_FALSE(handle(Msg("/osc/notify/subscribe").bytes()));
    EXPECT_TRUE(handle(Msg("/midi/not/a/command").bytes()));
    EXPECT_TRUE(handle(Msg("/midi/clock/beat").bytes()));  // no clock: the service ignores it
    EXPECT_EQ(get_midi_clock_out().pending(), 0u);
}

TEST_F(MidiControlTest, ClockBeatQueuesOneBeatOfTicks) {
    control.init(&egress, &clock);
    struct Case {
        std::string packet;
        size_t ticks;
    };
    // A beat is 24 ticks whatever usable number comes with it, and text in the number's place does
    // no harm. The last two rows pin the limit: 60000 still queues a beat, 60001 queues none.
    const Case cases[] = {
        {Msg("/midi/clock/beat").bytes(), 24},
        {Msg("/midi/clock/beat").f(500.0f).bytes(), 24},
        {Msg("/midi/clock/beat").s("port").i(250).bytes(), 24},
        {Msg("/midi/clock/beat").s("port").s("junk").bytes(), 24},
        {Msg("/midi/clock/beat").i(1).bytes() + "xx", 0},  // malformed: taken, nothing queued
        // Beats that would never end are refused.
        {Msg("/midi/clock/beat").f(std::nanf("")).bytes(), 0},
        {Msg("/midi/clock/beat").s("port").d(1e300).bytes(), 0},
        {Msg("/midi/clock/beat").f(60001.f).bytes(), 0},
        {Msg("/midi/clock/beat").f(60000.f).bytes(), 24},
    };
    for (const auto& c : cases) {
        // Counts would add up from row to row without this reset, and the rows expecting 0 would
        // fail after a good one.
        get_midi_clock_out().reset();
        EXPECT_TRUE(handle(c.packet));
        EXPECT_EQ(get_midi_clock_out().pending(), c.ticks) << osc_test::parse(c.packet).tags;
    }
}

TEST_F(MidiControlTest, PortListBroadcastsAreLogged) {
    control.init(&egress, nullptr);
    struct Case {
        std::string packet;
        std::string line;
    };
    const Case cases[] = {
        {Msg("/midi/ports").i(2).s("a").i(1).s("b").i(0).i(0).bytes(), "[midi] ports: in=[a, b] out=[]\n"},
        {Msg("/midi/ports").i(0).i(1).s("c").i(1).bytes(), "[midi] ports: in=[] out=[c]\n"},
        {Msg("/midi/ports").bytes(), "[midi] ports: in=[] out=[]\n"},
        {Msg("/midi/ports.reply").i(0).i(0).bytes(), ""},
        {Msg("/midi/in/note_on").s("a").i(1).i(60).i(1).bytes(), ""},
        {Msg("/midi/ports").bytes() + "x", ""},
    };
    for (const auto& c : cases) {
        testing::internal::CaptureStderr();
        MidiControl::emitCb(&control, 0, u8(c.packet), len32(c.packet));
        // The service's own threads may write to stderr meanwhile: keep our lines.
        std::string ours;
        size_t at = 0;
        const std::string err = testing::internal::GetCapturedStderr();
        // Cuts out each stretch from "[midi]" through its newline. A last line without a newline
        // is taken to the end of the text; the position then becomes npos, the next find fails and
        // the loop stops.
        while ((at = err.find("[midi]", at)) != std::string::npos) {
            const size_t end = err.find('\n', at);
            ours += err.substr(at, end == std::string::npos ? end : end + 1 - at);
            at = end;
        }
        EXPECT_EQ(ours, c.line);
    }
}

TEST_F(MidiControlTest, ClockPulsesClaimTheirPortsTimeline) {
    control.init(&egress, &clock);
    const std::string name = "v_20_0", raw = "V 20:0";
    MidiControl::clockCb(&control, u8(name), len32(name), u8(raw), len32(raw), 1000);
    MidiControl::transportCb(&control, u8(name), len32(name), u8(raw), len32(raw), 0, 0.0);
    bool found = false;
    for (const auto& row : clock.listTimelines()) found |= row.name == "midi:" + name && row.raw == raw;
    EXPECT_TRUE(found);
    // Eight slots: a ninth port changes nothing.
    for (int i = 0; i < 9; ++i) {
        // With the port claimed above, ten names ask for a row and eight rows are expected in the
        // end.
        const std::string n = "p" + std::to_string(i);
        MidiControl::clockCb(&control, u8(n), len32(n), u8(n), len32(n), 1000);
    }
    size_t midiRows = 0;
    for (const auto& row : clock.listTimelines()) midiRows += row.name.rfind("midi:", 0) == 0;
    EXPECT_EQ(midiRows, 8u);
}

}  // namespace

}  // namespace midi_control_test
