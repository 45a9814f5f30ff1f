// Addresses and text a client sends reach the server's log escaped: a
// garbage packet can neither forge a line with a newline nor send the
// terminal that shows the log a control sequence. Every line that quotes a
// client's text is driven with one: paths of every path command (read in the
// background, staged, written, walked, recorded), definition, parameter and
// unit names, a unit's label, a plug-in command's text and device names.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "JackRig.h"
#include "OscTestCodec.h"
#include "PrivateAlsaHome.h"
#include "QXgfWriter.h"
#include "ServerPeer.h"
#include "ServerProcess.h"
#include "TempDir.h"

using namespace std::chrono_literals;
using e2e::ServerProcess;
using e2e::UdpClient;
using osc_test::Msg;

namespace log_escape_test {
namespace {

// A client's text that would be a line of its own, with a control
// sequence, a DEL and a carriage return; and how the log shows it.
const std::string kForged = "f\n[corvantine] /quit from 1.2.3.4:1 (UDP)\x1b[2J\x7f\r";
const std::string kShown = "f\\x0a[corvantine] /quit from 1.2.3.4:1 (UDP)\\x1b[2J\\x7f\\x0d";
// The same within the 31 bytes a definition, parameter or unit name has.
const std::string kForgedName = "n\n[corvantine] /quit\x1b[2J\x7f\r";
const std::string kShownName = "n\\x0a[corvantine] /quit\\x1b[2J\\x7f\\x0d";

// No line of the log is the forged one, and no control byte but the line
// breaks reached it.
void expectNothingForged(const std::string& err) {
    EXPECT_EQ(err.find("\n[corvantine] /quit from 1.2.3.4"), std::string::npos) << err;
    EXPECT_EQ(err.find_first_of("\x1b\x7f\r"), std::string::npos) << err;
}

}  // namespace

TEST(LogEscape, UnknownAddressesAndTheirTextAreLoggedEscaped) {
    ServerProcess server;
    ASSERT_TRUE(server.start()) << server.err();
    UdpClient client;
    struct Case {
        std::string packet;
        std::string logged;
    };
    const Case cases[] = {
        {Msg("/a\n[synth] forged line").bytes(), "Command not found: [ \"/a\\x0a[synth] forged line\" ]"},
        {Msg("/b\x1b[2J\x7f\\").bytes(), "Command not found: [ \"/b\\x1b[2J\\x7f\\x5c\" ]"},
        {Msg("/c\xc3\xa9\x9b").bytes(), "Command not found: [ \"/c\\xc3\\xa9\\x9b\" ]"},
        {Msg("/d").s("tab\there\r").i(3).bytes(), "Command not found: [ \"/d\", \"tab\\x09here\\x0d\", 3 ]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.logged);
        ASSERT_TRUE(client.send(server.port(), c.packet));
        EXPECT_TRUE(server.waitForErr(c.logged, 5s)) << server.err();
    }
    const std::string err = server.err();
    EXPECT_EQ(err.find("\n[synth] forged line"), std::string::npos) << err;
    EXPECT_EQ(err.find('\x1b'), std::string::npos) << err;
}

TEST(LogEscape, ClientTextInEveryLogLineIsEscaped) {
    e2e::TempDir dir("logescape");
    const std::string d = dir.path;
    ServerProcess server;
    ASSERT_TRUE(server.start()) << server.err();
    UdpClient client;
    ASSERT_TRUE(e2e::askServer(client, server.port(), Msg("/b_alloc").i(1).i(64).i(1).bytes(), "/done", 5000ms));

    // A definition named with the text, with a parameter of that name, a
    // Poll labelled with it, and one whose unit kind is the text.
    qxgf::Def named(kForgedName);
    const int32_t ctl = named.control(0.5f, kForgedName);
    const int controls = named.unit("Control", qxgf::kControl, {}, {qxgf::kControl});
    std::vector<qxgf::Input> poll = {named.k(1.f), qxgf::U(controls, ctl), named.k(-1.f),
                                     named.k(float(kForged.size()))};
    for (unsigned char c : kForged) poll.push_back(named.k(float(c)));
    named.unit("Poll", qxgf::kControl, poll, {qxgf::kControl});
    qxgf::Def unknown("unknown-kind");
    unknown.unit(kForgedName, qxgf::kControl, {}, {qxgf::kControl});
    // The recording's folder is there, so that it starts.
    std::filesystem::create_directories(d + "/" + kForged.substr(0, kForged.find('/')));

    struct Place {
        const char* what;
        std::string packet;
        std::string reply;   // the address the server answers at
        std::string logged;  // the line's text, escaped
    };
    const std::string completion = Msg("/sync").i(1).bytes();
    const Place places[] = {
        {"a path read in the background", Msg("/b_allocRead").i(2).s(d + "/" + kForged + ".wav").bytes(), "/fail",
         "[SampleLoader] sf_open failed: " + d + "/" + kShown + ".wav"},
        {"a path read by the staged command",
         Msg("/b_allocRead").i(2).s(d + "/" + kForged + ".wav").i(0).i(0).b(completion).bytes(), "/fail",
         "File '" + d + "/" + kShown + ".wav' could not be opened"},
        {"a path read into a buffer", Msg("/b_read").i(1).s(d + "/" + kForged + ".wav").bytes(), "/fail",
         "File '" + d + "/" + kShown + ".wav' could not be opened"},
        {"a path written", Msg("/b_write").i(1).s(d + "/" + kForged + "/x.wav").s("wav").bytes(), "/fail",
         "File '" + d + "/" + kShown + "/x.wav' could not be opened"},
        {"a pattern", Msg("/d_load").s(d + "/" + kForged + "*.qxsyndef").bytes(), "/fail",
         "File '" + d + "/" + kShown + "*.qxsyndef' could not be loaded: no file matches"},
        {"a folder of definitions", Msg("/d_loadDir").s(d + "/" + kForged).bytes(), "/fail",
         "Could not load synthdefs. Directory '" + d + "/" + kShown + "' does not exist"},
        {"a recording's path", Msg("/corvantine/record/start").s(d + "/" + kForged + ".wav").bytes(),
         "/corvantine/record/start.reply", "[recording] started: " + d + "/" + kShown + ".wav (wav, "},
        {"the recording stopped", Msg("/corvantine/record/stop").bytes(), "/corvantine/record/stop.reply",
         "[recording] stopped: " + d + "/" + kShown + ".wav"},
        {"a definition that is not there", Msg("/s_new").s(kForged).i(1000).i(0).i(0).bytes(), "/fail",
         "*** ERROR: SynthDef " + kShown + " not found"},
        {"a unit kind that is not there", Msg("/d_recv").b(qxgf::file({unknown})).bytes(), "/fail",
         "ERROR: UGen '" + kShownName + "' not installed"},
        {"a definition's name and a unit's label", Msg("/d_recv").b(qxgf::file({named})).bytes(), "/done", ""},
        {"a Poll's label", Msg("/s_new").s(kForgedName).i(1000).i(0).i(0).bytes(), "", kShown + ": 0.5"},
        {"a tree's names and parameters", Msg("/g_dumpTree").i(0).i(1).bytes(), "", "1000 " + kShownName},
        {"a traced synth's definition", Msg("/n_trace").i(1000).bytes(), "", "TRACE 1000  " + kShownName},
        {"a plug-in command's text", Msg("/cmd").s("pluginCmdDemo").f(1.f).f(2.f).s(kForged).bytes(), "/done",
         "name " + kShown},
    };
    // The log's brake writes at most 20 lines a second in all, in windows
    // that start with the first line after the last one ended: a new window
    // is begun once the lines since the last one near its budget, a second
    // after that window's first line was seen, so that no line judged here
    // is held back (a trace or a tree writes several at once).
    auto windowSeen = std::chrono::steady_clock::now();
    const std::string booted = server.err();
    size_t linesAtWindow = std::count(booted.begin(), booted.end(), '\n');
    for (const Place& p : places) {
        SCOPED_TRACE(p.what);
        const std::string sofar = server.err();
        const size_t lines = std::count(sofar.begin(), sofar.end(), '\n');
        bool fresh = false;
        if (lines - linesAtWindow > 10) {
            std::this_thread::sleep_until(windowSeen + 1050ms);
            linesAtWindow = lines;
            fresh = true;
        }
        if (!p.reply.empty()) {
            ASSERT_TRUE(e2e::askServer(client, server.port(), p.packet, p.reply, 5000ms)) << server.err();
        } else {
            ASSERT_TRUE(client.send(server.port(), p.packet));
        }
        if (!p.logged.empty()) {
            EXPECT_TRUE(server.waitForErr(p.logged, 5s)) << server.err();
        }
        // The new window's first line was written by now.
        if (fresh) windowSeen = std::chrono::steady_clock::now();
    }
    EXPECT_TRUE(server.waitForErr("  " + kShownName + ": 0.5", 5s)) << "the tree's parameter\n" << server.err();
    expectNothingForged(server.err());
}

// Device, input and mode names a client asks for are refused or taken
// without a line of their own in the log, on a server with a device.
TEST(LogEscape, DeviceNamesAClientAsksForForgeNoLine) {
    const std::string jackd = e2e::findJackd();
    if (jackd.empty()) GTEST_SKIP() << "jackd is not installed (scripts/install-deps.sh installs jackd2)";
    e2e::PrivateJackServer jack(jackd, 48000, 256, "logesc");
    ASSERT_TRUE(jack.started());
    ASSERT_TRUE(jack.waitReady(20s)) << jack.logText();
    e2e::PrivateHome home(e2e::kJackPcmRc);
    ServerProcess server;
    server.setHeadless(false);
    server.setEnvironment({jack.envEntry(), home.env()});
    ASSERT_TRUE(server.start({"--audio-driver", "JACK"}, 30s)) << server.err();
    UdpClient client;
    const struct {
        Msg request;
        std::string reply;
    } asks[] = {
        {Msg("/corvantine/devices/switch").s(kForged), "/corvantine/devices/switch.reply"},
        {Msg("/corvantine/devices/switch").s("").f(0.f).i(0).s(kForged), "/corvantine/devices/switch.reply"},
        {Msg("/corvantine/drivers/switch").s(kForged), "/corvantine/drivers/switch.reply"},
        {Msg("/corvantine/devices/mode").s(kForged), "/corvantine/devices/mode.reply"},
    };
    for (const auto& a : asks) {
        const auto r = e2e::askServer(client, server.port(), a.request.bytes(), a.reply, 10000ms);
        ASSERT_TRUE(r) << a.reply << "\n" << server.err();
    }
    // The mode a client names is quoted when it cannot be taken.
    EXPECT_TRUE(server.waitForErr("[device-setup] rejecting mode switch to " + kShown + ": ", 10s)) << server.err();
    EXPECT_TRUE(e2e::askServer(client, server.port(), Msg("/status").bytes(), "/status.reply", 10000ms));
    expectNothingForged(server.err());
}

}  // namespace log_escape_test
