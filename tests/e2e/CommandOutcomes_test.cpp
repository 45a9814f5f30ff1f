// Commands that cannot do what they were asked say so: each row is a
// message to a headless server and the reply it must bring, where a
// "/done", a success or silence would claim what did not happen.

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "OscTestCodec.h"
#include "ServedFixture.h"

using osc_test::Msg;
using osc_test::Value;

namespace command_outcomes_test {
namespace {

using CommandOutcomes = e2e::Served;

TEST_F(CommandOutcomes, EachAnswersWhatHappened) {
    // The buffer is asked for before the file is opened: none is needed.
    const std::string wav = "/nonexistent/two.wav";
    // A write of nothing must not even create its file.
    const std::filesystem::path written =
        std::filesystem::temp_directory_path() / ("corv-outcomes-" + std::to_string(getpid()) + ".wav");
    struct Row {
        Msg request;
        std::string reply;
        std::vector<Value> args;
    } rows[] = {
        // Buffer 5 has no memory.
        {Msg("/b_read").i(5).s(wav), "/fail", {std::string("/b_read"), std::string("Buffer not allocated"), 5}},
        {Msg("/b_readChannel").i(5).s(wav).i(0).i(0).i(0).i(0).i(1),
         "/fail",
         {std::string("/b_readChannel"), std::string("Buffer not allocated"), 5}},
        {Msg("/b_gen").i(5).s("sine1").i(0).f(1.f), "/fail", {std::string("/b_gen"), std::string("Buffer not allocated"), 5}},
        {Msg("/b_write").i(5).s(written.string()).s("wav").s("float"),
         "/fail",
         {std::string("/b_write"), std::string("Buffer not allocated"), 5}},
        // No sequencer on this machine, and no such port on any.
        {Msg("/midi/out/note_on").s("nope").i(1).i(60).i(100),
         "/midi/out/note_on.reply",
         {0, std::string("no MIDI output port \"nope\"")}},
        {Msg("/midi/out/control_change").s("nope").i(1).i(7).i(127),
         "/midi/out/control_change.reply",
         {0, std::string("no MIDI output port \"nope\"")}},
        {Msg("/midi/out/start").s("nope"), "/midi/out/start.reply", {0, std::string("no MIDI output port \"nope\"")}},
        // The device commands of a headless server have their own table in
        // AudioDevice_test.cpp.
        // The device report says what renders: 2 channels at 48 kHz in
        // blocks of 128, not 0 Hz and 0 channels.
        {Msg("/corvantine/devices/report"),
         "/corvantine/info",
         {std::string("Output:      headless (2 ch)\nDriver:      none\nSample Rate: 48000 Hz\nBuffer Size: 128 "
                      "samples\nLatency:     0.0 ms"),
          48000, 128}},
    };
    // The device report goes to the engine's subscribers.
    ASSERT_TRUE(ask(Msg("/corvantine/notify").bytes(), "/corvantine/notify.reply"));
    for (const Row& row : rows) {
        SCOPED_TRACE(row.reply);
        const auto r = ask(row.request.bytes(), row.reply);
        ASSERT_TRUE(r) << "no " << row.reply << "\n" << server.err();
        ASSERT_GE(r->args.size(), row.args.size());
        EXPECT_EQ(std::vector<Value>(r->args.begin(), r->args.begin() + long(row.args.size())), row.args);
    }
    EXPECT_FALSE(std::filesystem::exists(written)) << written;
    // Nothing of it made a buffer.
    const auto info = ask(Msg("/b_query").i(5).bytes(), "/b_info");
    ASSERT_TRUE(info);
    EXPECT_EQ(info->args, (std::vector<Value>{5, 0, 0, 0.f}));
}

}  // namespace
}  // namespace command_outcomes_test
