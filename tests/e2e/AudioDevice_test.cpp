// The server program without --headless on real device layers: a private
// JACK server on its dummy back end, reached through JUCE's JACK driver and
// through ALSA's jack PCM from a private asoundrc. A JACK client of the test
// records what the server plays; the tone is judged on its samples.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "JackRig.h"
#include "OscTestCodec.h"
#include "PrivateAlsaHome.h"
#include "ServerPeer.h"
#include "ServerProcess.h"
#include "TestLane.h"
#include "ToneProbe.h"

using namespace std::chrono_literals;
using osc_test::Msg;

namespace audio_device_test {

namespace {

constexpr int kRate = 48000;
constexpr float kFreq = 440.f;
constexpr float kAmp = 0.25f;
constexpr size_t kPeriod = 128;   // the JACK server's, in frames
constexpr size_t kPeriods = 400;  // of the 440 a clean second holds
constexpr const char* kChannel[2] = {"left", "right"};

using e2e::kBrokenRc;
using e2e::kJackPcmRc;
using e2e::PrivateHome;

class DeviceServer : public ::testing::Test {
protected:
    void SetUp() override {
        jackd = e2e::findJackd();
        if (jackd.empty()) GTEST_SKIP() << "jackd is not installed (scripts/install-deps.sh installs jackd2)";
    }
    // Starts JACK, then the server against it with these options.
    void startServerOnJack(const std::vector<std::string>& options, const std::vector<std::string>& env = {}) {
        jack = std::make_unique<e2e::PrivateJackServer>(jackd, kRate, 128, "dev");
        ASSERT_TRUE(jack->started());
        ASSERT_TRUE(jack->waitReady(20s)) << jack->logText();
        std::vector<std::string> childEnv{jack->envEntry()};
        childEnv.insert(childEnv.end(), env.begin(), env.end());
        server.setHeadless(false);
        server.setEnvironment(childEnv);
        ASSERT_TRUE(server.start(options, 30s)) << server.err();
    }
    std::optional<osc_test::Parsed> ask(const std::string& packet, const std::string& address) {
        return e2e::askServer(client, server.port(), packet, address, 5s);
    }
    // Plays the tone and connects the recorder to the server's ports.
    void playIntoRecorder(std::vector<std::string>* serverPorts = nullptr) {
        ASSERT_TRUE(ask(Msg("/d_recv").b(e2e::stereoToneDefinition()).bytes(), "/done")) << server.err();
        client.send(server.port(), Msg("/s_new").s("device-tone").i(1000).i(0).i(0).s("freq").f(kFreq).s("amp").f(kAmp).bytes());
        ASSERT_TRUE(ask(Msg("/sync").i(7).bytes(), "/synced")) << server.err();

        ASSERT_TRUE(recorder.open(jack->name(), "corv-recorder"));
        const std::vector<std::string> ports = recorder.foreignOutputPorts();
        ASSERT_EQ(ports.size(), 2u) << "server ports not found\n" << server.err();
        if (serverPorts != nullptr) *serverPorts = ports;
        ASSERT_TRUE(recorder.connectFrom(ports));
        ASSERT_TRUE(recorder.waitForSignal(e2e::scaled(5s))) << "silent\n" << server.err();
    }
    // Judges both channels on their tone between dropouts: a graph cycle the
    // unprioritised JACK server misses leaves silence the server never
    // played. A take short of clean tone is followed by another, four at
    // most, until the stretches add up to the periods a clean second holds.
    void expectTone() {
        if (e2e::emulated()) {
            std::vector<float> ch[2];
            ASSERT_TRUE(recorder.record(1000ms, ch[0], ch[1])) << jack->logText();
            for (size_t c = 0; c < 2; ++c) EXPECT_GT(e2e::measureTone(ch[c], kRate).periods, 0u) << kChannel[c];
            GTEST_SKIP() << "skipped in the 32-bit lane: the tone's pitch and level need real-time "
                            "rendering; the emulated server misses JACK periods";
        }
        const e2e::StereoTakes t = e2e::recordCleanTone(recorder, 1000ms, kPeriod, kPeriods, 4);
        ASSERT_TRUE(t.recorded) << jack->logText();
        for (size_t c = 0; c < 2; ++c) {
            const e2e::CleanTone& tone = t.tone[c];
            if (tone.dropouts > 0)
                std::printf("[ figure ] %s: %zu dropouts in %zu takes, longest %zu frames\n", kChannel[c],
                            tone.dropouts, t.takes[c].size(), tone.longestDropout);
            EXPECT_GT(tone.figures.periods, kPeriods) << kChannel[c] << ": " << tone.frames << " clean frames in "
                                                      << t.takes[c].size() << " takes, " << tone.dropouts
                                                      << " dropouts";
            EXPECT_NEAR(tone.figures.frequency, kFreq, 0.5) << kChannel[c];
            EXPECT_NEAR(tone.figures.rms, kAmp / std::sqrt(2.0), 0.01) << kChannel[c];
        }
    }

    std::string jackd;
    std::unique_ptr<e2e::PrivateJackServer> jack;
    e2e::ServerProcess server;
    e2e::UdpClient client;
    e2e::JackRecorder recorder;  // closes before the JACK server goes
};

TEST_F(DeviceServer, RendersASynthIntoTheJackDriver) {
    PrivateHome home(kJackPcmRc);
    startServerOnJack({"--audio-driver", "JACK"}, {home.env()});
    const std::string err = server.err();
    EXPECT_NE(err.find("[device-setup] boot driver: 'JACK'\n"), std::string::npos) << err;
    EXPECT_NE(err.find("  system (JACK)\n  48000 Hz | block 128 | buffer 128 | out 2 | in 2\n"), std::string::npos)
        << err;

    std::vector<std::string> ports;
    playIntoRecorder(&ports);
    // The client carries the server's application name.
    EXPECT_EQ(ports, (std::vector<std::string>{"Corvantine:out_1", "Corvantine:out_2"}));
    expectTone();

    auto status = ask(Msg("/status").bytes(), "/status.reply");
    ASSERT_TRUE(status) << server.err();
    EXPECT_EQ(server.stop(), 0) << server.err();
}

// "-H" with one value names the input too: without "-i" the PCM opens with
// every capture port it has.
TEST_F(DeviceServer, RendersASynthThroughAnAlsaPcm) {
    PrivateHome home(kJackPcmRc);
    startServerOnJack({"--audio-driver", "ALSA", "-H", "corvantine jack-plugin"}, {home.env()});
    const std::string err = server.err();
    EXPECT_NE(err.find("  -H 'corvantine jack-plugin' -> ALSA : Corvantine JACK-plugin PCM\n"), std::string::npos)
        << err;
    EXPECT_NE(err.find("  Corvantine JACK-plugin PCM (ALSA)\n  48000 Hz | block 128 |"), std::string::npos) << err;
    EXPECT_NE(err.find(" | out 2 | in 2\n"), std::string::npos) << err;

    playIntoRecorder();
    expectTone();
    EXPECT_EQ(server.stop(), 0) << server.err();
}

// "--app-name" names the JACK client, as a patchbay shows it; a colon, which
// would split its ports' "client:port" names, becomes a hyphen.
TEST_F(DeviceServer, NamesItsJackClientAfterItsAppName) {
    PrivateHome home(kJackPcmRc);
    startServerOnJack({"--audio-driver", "JACK", "--app-name", "Corv: Lab"}, {home.env()});
    e2e::JackRecorder probe;
    ASSERT_TRUE(probe.open(jack->name(), "corv-name-probe"));
    EXPECT_EQ(probe.foreignOutputPorts(), (std::vector<std::string>{"Corv- Lab:out_1", "Corv- Lab:out_2"}))
        << server.err();
    EXPECT_EQ(server.stop(), 0) << server.err();
}

// The default device is ALSA's jack PCM, so the listing runs while this
// process has JACK clients of its own: they are not listed as devices.
TEST_F(DeviceServer, ListsTheJackDeviceWithItsFigures) {
    jack = std::make_unique<e2e::PrivateJackServer>(jackd, kRate, 256, "list");
    ASSERT_TRUE(jack->waitReady(20s)) << jack->logText();
    std::string rc = kJackPcmRc;
    rc.replace(rc.find("slave.pcm \"corvnull\" }"), std::strlen("slave.pcm \"corvnull\" }"), "slave.pcm \"corvjack\" }");
    PrivateHome home(rc);
    const e2e::RunResult r = e2e::runToExit({"--list-devices"}, 60s, e2e::serverBinary(), {jack->envEntry(), home.env()});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.rfind("\n  Audio Devices\n  ─────────────\n\n", 0), 0u) << r.out;
    EXPECT_NE(r.out.find(" JACK : system\n      channels: 2 out, 2 in\n      rates:   48000\n      buffers: 256\n\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find(" ALSA : Corvantine JACK-plugin PCM\n"), std::string::npos) << r.out;
    size_t jackRows = 0;
    for (size_t at = r.out.find(" JACK : "); at != std::string::npos; at = r.out.find(" JACK : ", at + 1)) ++jackRows;
    EXPECT_EQ(jackRows, 1u) << r.out;
    // The open device is marked and named at the end.
    EXPECT_NE(r.out.find("  ▸ ALSA : "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("  Active: "), std::string::npos) << r.out;
}

// A headless server has no device layer, whatever a client asks: every
// device command is refused in the same words, the world and its nodes
// stay, no JACK client appears in the graph and the JACK library writes
// nothing to standard error. Run once beside a JACK server, whose graph
// would show a client the server opened, and once without one, where a
// device layer would make the JACK library complain of the missing server.
TEST(HeadlessServer, RefusesEveryDeviceCommandAndKeepsItsWorld) {
    const std::string jackd = e2e::findJackd();
    for (const bool withJack : {true, false}) {
        SCOPED_TRACE(withJack ? "beside a JACK server" : "without a JACK server");
        if (withJack && jackd.empty()) continue;
        std::unique_ptr<e2e::PrivateJackServer> jack;
        std::string jackEnv = "JACK_DEFAULT_SERVER=corv-absent-" + std::to_string(getpid());
        if (withJack) {
            jack = std::make_unique<e2e::PrivateJackServer>(jackd, kRate, 128, "headless");
            ASSERT_TRUE(jack->waitReady(20s)) << jack->logText();
            jackEnv = jack->envEntry();
        }
        PrivateHome home(kJackPcmRc);
        e2e::ServerProcess server;
        e2e::UdpClient client;
        server.setEnvironment({jackEnv, home.env()});
        ASSERT_TRUE(server.start({}, 30s)) << server.err();

        // Everything that arrives on the way to a reply is kept: no state
        // change may come between the commands.
        std::vector<osc_test::Parsed> seen;
        auto ask = [&](const Msg& m, const std::string& reply) -> std::optional<osc_test::Parsed> {
            client.send(server.port(), m.bytes());
            for (auto d = client.receive(10s); d; d = client.receive(10s)) {
                seen.push_back(osc_test::parse(*d));
                if (seen.back().address == reply) return seen.back();
            }
            return std::nullopt;
        };
        ASSERT_TRUE(ask(Msg("/corvantine/notify"), "/corvantine/notify.reply")) << server.err();
        ASSERT_TRUE(ask(Msg("/notify").i(1), "/done")) << server.err();
        ASSERT_TRUE(ask(Msg("/d_recv").b(e2e::stereoToneDefinition()), "/done")) << server.err();
        client.send(server.port(), Msg("/s_new").s("device-tone").i(1000).i(0).i(0).bytes());
        ASSERT_TRUE(ask(Msg("/sync").i(1), "/synced")) << server.err();
        seen.clear();

        const std::string refusal = "no audio device in headless mode";
        struct Row {
            Msg request;
            std::string reply;
            std::vector<osc_test::Value> args;
        };
        const std::vector<Row> rows = {
            {Msg("/corvantine/devices/reopen"), "/corvantine/devices/reopen.reply", {int32_t(0), refusal}},
            {Msg("/corvantine/drivers/switch").s("JACK"), "/corvantine/drivers/switch.reply", {int32_t(0), refusal}},
            {Msg("/corvantine/drivers/switch").s("ALSA"), "/corvantine/drivers/switch.reply", {int32_t(0), refusal}},
            {Msg("/corvantine/devices/switch").s("system"), "/corvantine/devices/switch.reply", {int32_t(0), refusal}},
            {Msg("/corvantine/devices/switch").s("__system__"), "/corvantine/devices/switch.reply",
             {int32_t(0), refusal}},
            {Msg("/corvantine/devices/switch").s("").f(44100.f), "/corvantine/devices/switch.reply",
             {int32_t(0), refusal}},
            {Msg("/corvantine/devices/switch").s("").f(0.f).i(0).s("__none__"), "/corvantine/devices/switch.reply",
             {int32_t(0), refusal}},
            {Msg("/corvantine/devices/mode").s("system"), "/corvantine/devices/mode.reply",
             {std::string(""), int32_t(0), refusal}},
            {Msg("/corvantine/devices/mode").s("Corvantine null PCM"), "/corvantine/devices/mode.reply",
             {std::string(""), int32_t(0), refusal}},
            {Msg("/corvantine/inputs/enable").i(2), "/corvantine/inputs/enable.reply", {int32_t(0), refusal}},
            {Msg("/corvantine/inputs/enable").i(0), "/corvantine/inputs/enable.reply", {int32_t(0), refusal}},
            {Msg("/corvantine/devices/current"), "/corvantine/devices/current.reply", {int32_t(0), refusal}},
            {Msg("/corvantine/drivers/list"), "/corvantine/drivers/list.reply", {int32_t(0), refusal}},
            {Msg("/corvantine/devices/list"), "/corvantine/devices/list.reply", {int32_t(0), refusal}},
            // A listing ends with its closing message, refused or not.
            {Msg("/corvantine/devices/list"), "/corvantine/devices/list.done", {}},
        };
        for (const Row& row : rows) {
            auto r = ask(row.request, row.reply);
            ASSERT_TRUE(r) << row.request.bytes() << "\n" << server.err();
            EXPECT_EQ(r->args, row.args) << row.request.bytes();
        }
        // The listings listed no device, and nothing was rebuilt.
        for (const osc_test::Parsed& p : seen) {
            if (p.address == "/corvantine/devices/list.reply") {
                EXPECT_EQ(p.tags, ",is");
            }
            EXPECT_NE(p.address, "/corvantine/statechange") << p.s(1);
            EXPECT_NE(p.address, "/corvantine/setup");
        }
        auto info = ask(Msg("/n_query").i(1000), "/n_info");
        ASSERT_TRUE(info) << server.err();
        EXPECT_EQ(info->i(0), 1000);

        if (jack) {
            e2e::JackRecorder probe;
            ASSERT_TRUE(probe.open(jack->name(), "corv-headless-probe"));
            EXPECT_TRUE(probe.foreignOutputPorts().empty());
        }
        EXPECT_EQ(server.stop(), 0) << server.err();
        const std::string err = server.err();
        for (const char* jackText : {"jack", "JACK", "Jack"})
            EXPECT_EQ(err.find(jackText), std::string::npos) << jackText << "\n" << err;
    }
}

// Boots that open no device, or not the one asked for: the lines say so, the
// server keeps running, and it stops cleanly.
struct FailedBoot {
    const char* name;
    std::vector<std::string> options;
    const char* asoundrc;
    std::vector<std::string> lines;
};

void PrintTo(const FailedBoot& c, std::ostream* os) { *os << c.name; }

class BootFailure : public ::testing::TestWithParam<FailedBoot> {};

TEST_P(BootFailure, IsReportedAndTheServerKeepsRunning) {
    const FailedBoot& c = GetParam();
    PrivateHome home(c.asoundrc);
    e2e::ServerProcess server;
    e2e::UdpClient client;
    server.setHeadless(false);
    // No JACK server carries this name.
    server.setEnvironment({home.env(), "JACK_DEFAULT_SERVER=corv-absent-" + std::to_string(getpid())});
    ASSERT_TRUE(server.start(c.options, 30s)) << server.err();
    for (const std::string& line : c.lines)
        EXPECT_TRUE(server.waitForErr(line, 5s)) << line << "\n---\n" << server.err();

    // With a device or without (the world then renders on a timer until one
    // appears), queries and commands are answered.
    const auto ask = [&](const Msg& m, const std::string& reply) {
        return e2e::askServer(client, server.port(), m.bytes(), reply, 5s).value_or(osc_test::Parsed{});
    };
    EXPECT_TRUE(ask(Msg("/version"), "/version.reply").ok) << server.err();
    const osc_test::Parsed before = ask(Msg("/status"), "/status.reply");
    ASSERT_TRUE(before.ok) << server.err();
    client.send(server.port(), Msg("/g_new").i(1000).i(0).i(0).bytes());
    EXPECT_TRUE(ask(Msg("/sync").i(1), "/synced").ok) << server.err();
    const osc_test::Parsed after = ask(Msg("/status"), "/status.reply");
    ASSERT_TRUE(after.ok) << server.err();
    EXPECT_EQ(after.i(3), before.i(3) + 1) << "groups";
    EXPECT_TRUE(server.running());
    EXPECT_EQ(server.stop(), 0) << server.err();
}

INSTANTIATE_TEST_SUITE_P(
    Boots, BootFailure,
    ::testing::Values(
        FailedBoot{"JackRequestedWithoutJack",
                   {"--audio-driver", "JACK"},
                   kJackPcmRc,
                   {"[device-setup] boot driver: 'JACK'\n",
                    "[device-setup] JACK lists no device (server does not answer; status failure, server failed; "
                    "JACK says: ",
                    "[device-setup] init with 64 in / 64 out failed: driver 'JACK' lists no devices\n",
                    "[device-setup] init with 0 in / 2 out failed: driver 'JACK' lists no devices\n",
                    "[device-setup] all init attempts failed: driver 'JACK' lists no devices\n",
                    "[corvantine] warning: no audio device available\n",
                    "  no audio device: rendering on a timer until one appears\n",
                    "[synth] [corvantine] no audio device: rendering on a timer until one appears\n",
                    // The retry waits for the named driver, though ALSA's
                    // default would open.
                    "[synth] [watchdog] no audio device \xE2\x80\x94 attempting to open one\n",
                    "[synth] [recover] device down \xE2\x80\x94 rendering on a timer until it returns "
                    "(err=''JACK' lists no device yet')\n"}},
        FailedBoot{"PipeWireRequestedWithoutItsDaemon",
                   {"--audio-driver", "PipeWire"},
                   kJackPcmRc,
                   {"[device-setup] boot driver: 'PipeWire'\n",
                    "[device-setup] all init attempts failed: driver 'PipeWire' lists no devices\n",
                    "[synth] [corvantine] no audio device: rendering on a timer until one appears\n",
                    "[synth] [recover] device down \xE2\x80\x94 rendering on a timer until it returns "
                    "(err=''PipeWire' lists no device yet')\n"}},
        FailedBoot{"JackDeviceNamedWithoutJack",
                   {"-H", "JACK system", "-i", "0"},
                   kJackPcmRc,
                   {"[device-setup] WARNING: requested output device 'JACK system' not found. Falling back to "
                    "system default. Available outputs:\n",
                    "    ALSA : Corvantine null PCM\n", "  default (ALSA)\n"}},
        FailedBoot{"BrokenAsoundrc",
                   {"-i", "0", "-o", "2"},
                   kBrokenRc,
                   {"[device-setup] init with 0 in / 2 out failed: ",
                    "[corvantine] warning: no audio device available\n",
                    "[synth] [corvantine] no audio device: rendering on a timer until one appears\n"}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace

}  // namespace audio_device_test
