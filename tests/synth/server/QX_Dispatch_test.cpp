// Command lookup by address and number, failure reporting, bundle walking
// with its limits, and the message dump.

#include "synth/server/QX_Commands.h"
#include "QX_World.h"

#include "ReplyRecorder.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace dispatch_test {

using osc_test::Msg;

namespace {

class Dispatch : public CommandWorld {
protected:
    float bus(int i) const { return world->mControlBus[i]; }

    // A bundle of n "/c_set" messages writing bus 1 with 1, 2, 3 ... so the
    // bus tells how many ran.
    std::string countingBundle(int n)
    {
        std::vector<std::string> elements;
        for (int k = 1; k <= n; ++k)
            elements.push_back(Msg("/c_set").i(1).f(float(k)).bytes());
        return osc_test::bundle(elements);
    }

    // A bundle nested inDepth levels below the outermost one, with one
    // "/c_set" of bus 2 at the bottom.
    std::string nested(int inDepth)
    {
        std::string inner = osc_test::bundle({Msg("/c_set").i(2).f(7.f).bytes()});
        for (int d = 0; d < inDepth; ++d)
            inner = osc_test::bundle({inner});
        return inner;
    }
};

TEST_F(Dispatch, CommandIsReachedBySlashNameBareNameAndNumber)
{
    struct Case {
        const char* what;
        std::string bytes;
    };
    std::string junkNumber = Msg(25).i(0).f(0.5f).bytes();
    junkNumber[1] = 'x'; // only the fourth byte names the command
    junkNumber[2] = 'y';
    const std::vector<Case> cases = {
        {"slash", Msg("/c_set").i(0).f(0.5f).bytes()},
        {"bare", Msg("c_set").i(0).f(0.5f).bytes()},
        {"number", Msg(25).i(0).f(0.5f).bytes()},
        {"number with junk", junkNumber},
        // A negative number is a number too: its lowest byte, 25, names it.
        {"negative number", Msg(-231).i(0).f(0.5f).bytes()},
        {"number past 2^24", Msg((1 << 24) + 25).i(0).f(0.5f).bytes()},
    };
    for (const Case& c : cases) {
        world->mControlBus[0] = 0.f;
        EXPECT_EQ(sendBytes(c.bytes), 0) << c.what;
        EXPECT_EQ(bus(0), 0.5f) << c.what;
    }
    EXPECT_TRUE(replies().empty());
}

TEST_F(Dispatch, UnknownCommandsAnswerNothingAndReturnSix)
{
    std::string negative = Msg(0).bytes();
    negative[3] = char(0xF7); // -9 as a signed byte
    const std::vector<std::string> cases = {
        Msg("/no_such").bytes(), Msg(13).bytes(), Msg(68).bytes(), negative,
        Msg("/an_address_far_longer_than_any_command_name").bytes(),
    };
    for (const std::string& bytes : cases) {
        clearLog();
        EXPECT_EQ(sendBytes(bytes), 6);
        ASSERT_EQ(log().size(), 1u);
        EXPECT_EQ(log()[0].rfind("Command not found: [ ", 0), 0u) << log()[0];
    }
    EXPECT_TRUE(replies().empty());
}

TEST_F(Dispatch, MalformedMessagesAreRefusedWithTheirLogLine)
{
    EXPECT_EQ(PerformOSCMessage(nullptr, 4, const_cast<char*>("/x\0\0"), &caller), 1);
    EXPECT_EQ(PerformOSCMessage(world, 4, nullptr, &caller), 1);
    EXPECT_EQ(sendBytes(""), 1);
    EXPECT_EQ(sendBytes(std::string(kMaxOSCPacketSize + 1, 'a')), 1);
    EXPECT_EQ(sendBytes("/c_set"), 1); // no zero byte before the end
    EXPECT_EQ(sendBytes(std::string("\0\0", 2)), 1);
    const std::vector<std::string> expected = {
        "ERROR: PerformOSCMessage called with null World",
        "ERROR: PerformOSCMessage called with null data",
        "ERROR: PerformOSCMessage invalid size: 0",
        "ERROR: PerformOSCMessage invalid size: " + std::to_string(kMaxOSCPacketSize + 1),
        "ERROR: Invalid command name length: 0 (data size: 6)",
        "ERROR: Integer command too short: 2 bytes",
    };
    EXPECT_EQ(log(), expected);
}

TEST_F(Dispatch, FailureRepliesCarryTheEntryNameAndCodeText)
{
    EXPECT_EQ(send(Msg("s_new").s("missing").i(1000)), 5);
    EXPECT_EQ(send(Msg("/c_set").i(99).f(1.f)), 8);
    EXPECT_EQ(send(Msg(11).i(4321)), 2); // "/n_free" by number
    const auto r = replies();
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(r[0].address, "/fail");
    EXPECT_EQ(r[0].s(0), "s_new");
    EXPECT_EQ(r[0].s(1), "SynthDef not found: \"missing\"");
    EXPECT_EQ(r[1].s(0), "/c_set");
    const std::string range = "index out of range: bus 99, and the server has " +
                              std::to_string(world->mNumControlBusChannels) + " control buses (0 to " +
                              std::to_string(world->mNumControlBusChannels - 1) + ", -c)";
    EXPECT_EQ(r[1].s(1), range);
    EXPECT_EQ(r[2].s(0), "/n_free");
    EXPECT_EQ(r[2].s(1), "Node 4321 not found");
    EXPECT_TRUE(logged("WARNING: /c_set failed - " + range));
    EXPECT_TRUE(logged("/n_free: Node 4321 not found - nothing to free"));
    EXPECT_FALSE(logged("WARNING: /n_free"));
}

TEST_F(Dispatch, ErrorSwitchesSilenceFailuresAndNest)
{
    const Msg failing = Msg("/c_set").i(-1).f(0.f);

    EXPECT_EQ(send(Msg("/error").i(0)), 0);
    EXPECT_EQ(send(failing), 8); // the code still comes back
    EXPECT_TRUE(replies().empty());
    EXPECT_EQ(send(Msg("/error").i(2)), 0); // changes nothing
    send(failing);
    EXPECT_TRUE(replies().empty());
    EXPECT_EQ(send(Msg("/error").i(1)), 0);
    send(failing);
    EXPECT_EQ(replies().size(), 1u);

    send(Msg("/error").i(-1));
    send(Msg("/error").i(-1));
    send(failing);
    send(Msg("/error").i(-2));
    send(failing);
    EXPECT_TRUE(replies().empty());
    send(Msg("/error").i(-2));
    send(failing);
    EXPECT_EQ(replies().size(), 1u);
}

TEST_F(Dispatch, ExceptionFromAHandlerBecomesAFailureWithItsText)
{
    // A handler of our own that throws; out of the numbered range so it only
    // adds a name.
    NewCommand("testThrows", 1000, [](World*, int, char*, ReplyAddress*) -> QXErr {
        throw std::runtime_error("handler gave up");
    });
    EXPECT_EQ(send(Msg("/testThrows").i(1)), 1);
    const auto r = replies();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].address, "/fail");
    EXPECT_EQ(r[0].s(0), "/testThrows");
    EXPECT_EQ(r[0].s(1), "handler gave up");
    EXPECT_TRUE(logged("ERROR: /testThrows threw std::exception: handler gave up"));
    EXPECT_TRUE(logged("FAILURE IN SERVER /testThrows handler gave up"));
}

TEST_F(Dispatch, BundleRunsElementsInOrderAndClearsTheLocalSwitch)
{
    world->mLocalErrorNotification = 3;
    sendBundle(osc_test::bundle({}));
    EXPECT_EQ(world->mLocalErrorNotification, 0);
    EXPECT_TRUE(log().empty());

    // Elements by number and by name; a failing element does not stop the rest.
    sendBundle(osc_test::bundle({Msg(25).i(3).f(1.f).bytes(), Msg("/c_set").i(99).f(0.f).bytes(),
                                 Msg("c_set").i(3).f(2.f).bytes(), Msg("/error").i(-1).bytes()}));
    EXPECT_EQ(bus(3), 2.f);
    EXPECT_EQ(replies().size(), 1u);
    EXPECT_EQ(world->mLocalErrorNotification, 0);
}

TEST_F(Dispatch, NamesAtOddOffsetsInsideABundleAreFoundAsAnywhere)
{
    qxgf::Def def("odd-offset");
    def.constant(0.f);
    define({def});
    // An element of 5 bytes moves every element after it off word alignment.
    const std::string s_new = Msg("/s_new").s("odd-offset").i(1000).i(0).i(0).bytes();
    const std::string notify = Msg("/notify").i(1).bytes();
    const std::string bytes = osc_test::bundle({}) + osc_test::word(5) + std::string("/abc\0", 5)
        + osc_test::word(uint32_t(s_new.size())) + s_new + osc_test::word(uint32_t(notify.size())) + notify;
    sendBundle(bytes);
    EXPECT_NE(synth(1000), nullptr);
    const auto r = replies();
    ASSERT_FALSE(r.empty());
    EXPECT_EQ(r.back().address, "/done");
}

struct BundleCase {
    const char* what;
    std::string bytes;
    float bus1;           // what bus 1 holds afterwards
    std::string logLine;  // the one expected line, or empty
};

TEST_F(Dispatch, BundleLimitsAndMalformedElements)
{
    const std::string one = Msg("/c_set").i(1).f(5.f).bytes();
    const std::string header = osc_test::bundle({});
    const int32 max = kMaxOSCPacketSize;
    std::string huge = header + osc_test::word(uint32_t(max + 1)) + std::string(size_t(max - 20), '\0');
    std::string tooLarge = osc_test::bundle({std::string(size_t(max - 12), '\0')});

    std::vector<BundleCase> cases = {
        {"15 bytes", header.substr(0, 15), 0.f, "ERROR: Bundle too small: 15 bytes (min 16)"},
        {"over the packet limit", tooLarge, 0.f, "ERROR: Bundle too large: " + std::to_string(max + 8) + " bytes"},
        // An element that does not hold together refuses the whole bundle:
        // the element before it does not run either.
        {"second size 0", osc_test::bundle({one}) + osc_test::word(0), 0.f,
         "ERROR: Invalid message size 0 at message 1"},
        {"negative size", osc_test::bundle({one}) + osc_test::word(0x80000000u), 0.f,
         "ERROR: Invalid message size -2147483648 at message 1"},
        {"element too large", huge.substr(0, size_t(max)), 0.f,
         "ERROR: Message 0 too large: " + std::to_string(max + 1) + " bytes"},
        {"overflows", osc_test::bundle({one}) + osc_test::word(40) + std::string(8, '\0'), 0.f,
         "ERROR: Message 1 overflows bundle (size=40, avail=8)"},
        {"17 bytes", header + "x", 0.f, "ERROR: Bundle truncated at message 0 (need 4 bytes, have 1)"},
        {"tail of 3", osc_test::bundle({one}) + "abc", 0.f,
         "ERROR: Bundle truncated at message 1 (need 4 bytes, have 3)"},
        {"inner bundle broken", osc_test::bundle({one, osc_test::bundle({one}) + "abc"}), 0.f,
         "ERROR: Bundle truncated at message 1 (need 4 bytes, have 3)"},
        // No element limit: the packet's size bounds a bundle.
        {"256", countingBundle(256), 256.f, ""},
        {"300", countingBundle(300), 300.f, ""},
        {"6000", countingBundle(6000), 6000.f, ""},
    };
    // An element that claims 1 to 4 bytes more than its bundle has left:
    // the bound is the bundle's last byte, not the next word.
    for (int over = 1; over <= 4; ++over)
        cases.push_back({"over by a few bytes", osc_test::bundle({one}) + osc_test::word(uint32_t(8 + over))
                                                    + Msg("/c_set").i(1).bytes().substr(0, 8),
                         0.f,
                         "ERROR: Message 1 overflows bundle (size=" + std::to_string(8 + over) + ", avail=8)"});
    for (const BundleCase& c : cases) {
        world->mControlBus[1] = 0.f;
        world->mLocalErrorNotification = 1;
        clearLog();
        sendBundle(c.bytes);
        EXPECT_EQ(bus(1), c.bus1) << c.what;
        if (!c.logLine.empty())
            EXPECT_EQ(log(), std::vector<std::string>{c.logLine}) << c.what;
        else
            EXPECT_TRUE(log().empty()) << c.what;
    }
}

// As deep as the transports let bundles through; one level more refuses the
// whole bundle, the elements beside the too deep one included.
TEST_F(Dispatch, NestingRunsSixtyThreeLevelsDownAndRefusesTheWholeBundleBeyond)
{
    sendBundle(nested(kMaxBundleDepth));
    EXPECT_EQ(bus(2), 7.f);
    EXPECT_TRUE(log().empty());

    world->mControlBus[2] = 0.f;
    const std::string beside = Msg("/c_set").i(3).f(1.f).bytes();
    sendBundle(osc_test::bundle({beside, nested(kMaxBundleDepth)}));
    EXPECT_EQ(bus(2), 0.f);
    EXPECT_EQ(bus(3), 0.f);
    EXPECT_EQ(log(), std::vector<std::string>{"ERROR: Bundle nesting too deep (64 > 63), skipping"});
}

TEST_F(Dispatch, NullBundleArgumentsAreLogged)
{
    PerformOSCBundle(nullptr, nullptr);
    PerformOSCBundle(world, nullptr);
    const std::vector<std::string> expected = {"ERROR: PerformOSCBundle called with null World",
                                               "ERROR: PerformOSCBundle called with null packet/data"};
    EXPECT_EQ(log(), expected);
}

TEST_F(Dispatch, CompletionMessageRunsAsMessageOrBundle)
{
    std::string msg = Msg("/c_set").i(4).f(1.f).bytes();
    std::string bun = osc_test::bundle({Msg("/c_set").i(5).f(2.f).bytes()});
    EXPECT_EQ(PerformCompletionMsg(world, OSC_Packet{msg.data(), int32(msg.size()), false, caller}), PacketPerformed);
    EXPECT_EQ(PerformCompletionMsg(world, OSC_Packet{bun.data(), int32(bun.size()), false, caller}), PacketPerformed);
    EXPECT_EQ(PerformCompletionMsg(world, OSC_Packet{nullptr, 0, false, caller}), PacketPerformed);
    EXPECT_EQ(bus(4), 1.f);
    EXPECT_EQ(bus(5), 2.f);
    EXPECT_TRUE(logged("PerformCompletionMsg: empty completion message"));
    // A completion's bytes are the client's, unchecked by the transport: a
    // bundle there that does not hold together runs none of its elements.
    std::string broken = osc_test::bundle({Msg("/c_set").i(6).f(3.f).bytes()}) + osc_test::word(0);
    EXPECT_EQ(PerformCompletionMsg(world, OSC_Packet{broken.data(), int32(broken.size()), false, caller}),
              PacketPerformed);
    EXPECT_EQ(bus(6), 0.f);
    EXPECT_TRUE(logged("ERROR: Invalid message size 0 at message 1"));
}

TEST_F(Dispatch, DumpShowsReadableFormAndHexBytes)
{
    send(Msg("/dumpOSC").i(3));
    clearLog();
    const std::string m = Msg("/none").i(1).f(0.5f).s("hi").b("abc").tag('T').tag('[').i(2).tag(']').tag('x').bytes();
    sendBytes(m);
    ASSERT_EQ(log().size(), 2u);
    EXPECT_EQ(log()[0], "dumpOSC: [ \"/none\", 1, 0.5, \"hi\", DATA[3], true, [, 2 ], ? ]\n");
    std::string hex = "OSC HEX (" + std::to_string(m.size()) + " bytes): ";
    for (size_t k = 0; k < m.size(); ++k) {
        char pair[4];
        std::snprintf(pair, sizeof pair, "%02x ", static_cast<unsigned char>(m[k]));
        hex += pair;
    }
    EXPECT_EQ(log()[1], hex + "\n");

    // Mode 2 of a 100-byte message: 64 pairs, then the mark.
    send(Msg("/dumpOSC").i(2));
    clearLog();
    sendBytes(Msg("/none").raw(std::string(92, '\x01')).untagged().bytes());
    ASSERT_EQ(log().size(), 1u);
    const std::string& line = log()[0];
    EXPECT_EQ(line.rfind("OSC HEX (100 bytes): 2f 6e 6f 6e 65 00 00 00 01 ", 0), 0u) << line;
    EXPECT_EQ(line.size(), std::string("OSC HEX (100 bytes): ").size() + 64 * 3 + 4);
    EXPECT_EQ(line.substr(line.size() - 4), "...\n");

    // Without tags every word is an integer; dump off again without argument.
    send(Msg("/dumpOSC").i(1));
    clearLog();
    sendBytes(Msg(39).raw(osc_test::word(0)).untagged().bytes());
    EXPECT_EQ(log(), std::vector<std::string>{"dumpOSC: [ 39, 0 ]\n"});
    EXPECT_EQ(world->mDumpOSC, 0);
    send(Msg("/dumpOSC"));
    EXPECT_EQ(world->mDumpOSC, 0);
}

} // namespace

} // namespace dispatch_test
