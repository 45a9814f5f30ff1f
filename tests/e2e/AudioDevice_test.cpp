// The server program without --headless on real device layers: a private
// JACK server on its dummy back end, reached through JUCE's JACK driver and
// through ALSA's jack PCM from a private asoundrc. A JACK client of the test
// records what the server plays; the tone is judged on its samples.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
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

namespace {

constexpr int kRate = 48000;
constexpr float kFreq = 440.f;
constexpr float kAmp = 0.25f;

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
    // Plays the tone and records the server's ports from a client of the test.
    void playAndRecord(std::vector<float>& left, std::vector<float>& right) {
        ASSERT_TRUE(ask(Msg("/d_recv").b(e2e::stereoToneDefinition()).bytes(), "/done")) << server.err();
        client.send(server.port(), Msg("/s_new").s("device-tone").i(1000).i(0).i(0).s("freq").f(kFreq).s("amp").f(kAmp).bytes());
        ASSERT_TRUE(ask(Msg("/sync").i(7).bytes(), "/synced")) << server.err();

        e2e::JackRecorder recorder;
        ASSERT_TRUE(recorder.open(jack->name(), "corv-recorder"));
        const std::vector<std::string> ports = recorder.foreignOutputPorts();
        ASSERT_EQ(ports.size(), 2u) << "server ports not found\n" << server.err();
        ASSERT_TRUE(recorder.connectFrom(ports));
        std::this_thread::sleep_for(100ms);
        ASSERT_TRUE(recorder.record(1000ms, left, right)) << jack->logText();
    }
    void expectTone(const std::vector<float>& channel, const char* name) {
        const e2e::ToneFigures f = e2e::measureTone(channel, kRate);
        if (e2e::emulated()) {
            EXPECT_GT(f.periods, 0u) << name;
            GTEST_SKIP() << "skipped in the 32-bit lane: the tone's pitch and level need real-time "
                            "rendering; the emulated server misses JACK periods";
        }
        // About 440 in a second; a loaded machine may cost the dummy driver a few periods.
        EXPECT_GT(f.periods, 300u) << name;
        EXPECT_NEAR(f.frequency, kFreq, 0.5) << name;
        EXPECT_NEAR(f.rms, kAmp / std::sqrt(2.0), 0.01) << name;
    }

    std::string jackd;
    std::unique_ptr<e2e::PrivateJackServer> jack;
    e2e::ServerProcess server;
    e2e::UdpClient client;
};

TEST_F(DeviceServer, RendersASynthIntoTheJackDriver) {
    PrivateHome home(kJackPcmRc);
    startServerOnJack({"--audio-driver", "JACK"}, {home.env()});
    const std::string err = server.err();
    EXPECT_NE(err.find("[device-setup] boot driver: 'JACK'\n"), std::string::npos) << err;
    EXPECT_NE(err.find("  system (JACK)\n  48000 Hz | block 128 | buffer 128 | out 2 | in 2\n"), std::string::npos)
        << err;

    std::vector<float> left, right;
    playAndRecord(left, right);
    expectTone(left, "left");
    expectTone(right, "right");

    auto status = ask(Msg("/status").bytes(), "/status.reply");
    ASSERT_TRUE(status) << server.err();
    EXPECT_EQ(server.stop(), 0) << server.err();
}

TEST_F(DeviceServer, RendersASynthThroughAnAlsaPcm) {
    PrivateHome home(kJackPcmRc);
    startServerOnJack({"--audio-driver", "ALSA", "-H", "corvantine jack-plugin", "-i", "0"}, {home.env()});
    const std::string err = server.err();
    EXPECT_NE(err.find("  -H 'corvantine jack-plugin' -> ALSA : Corvantine JACK-plugin PCM\n"), std::string::npos)
        << err;
    EXPECT_NE(err.find("  Corvantine JACK-plugin PCM (ALSA)\n  48000 Hz | block 128 |"), std::string::npos) << err;

    std::vector<float> left, right;
    playAndRecord(left, right);
    expectTone(left, "left");
    expectTone(right, "right");
    EXPECT_EQ(server.stop(), 0) << server.err();
}

TEST_F(DeviceServer, ListsTheJackDeviceWithItsFigures) {
    jack = std::make_unique<e2e::PrivateJackServer>(jackd, kRate, 256, "list");
    ASSERT_TRUE(jack->waitReady(20s)) << jack->logText();
    PrivateHome home(kJackPcmRc);
    const e2e::RunResult r = e2e::runToExit({"--list-devices"}, 60s, e2e::serverBinary(), {jack->envEntry(), home.env()});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.rfind("\n  Audio Devices\n  ─────────────\n\n", 0), 0u) << r.out;
    EXPECT_NE(r.out.find(" JACK : system\n      channels: 2 out, 2 in\n      rates:   48000\n      buffers: 256\n\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find(" ALSA : Corvantine JACK-plugin PCM\n"), std::string::npos) << r.out;
    // The open device is marked and named at the end.
    EXPECT_NE(r.out.find("  ▸ ALSA : "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("  Active: "), std::string::npos) << r.out;
}

// Boots that open no device, or not the one asked for: the lines say so, the
// server keeps running, and it stops cleanly.
struct FailedBoot {
    const char* name;
    std::vector<std::string> options;
    const char* asoundrc;
    std::vector<std::string> lines;
    bool deviceOpens;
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

    client.send(server.port(), Msg("/status").bytes());
    auto status = client.receiveAddress("/status.reply", c.deviceOpens ? 5000ms : 500ms);
    // Without a device commands wait for one; with one they are answered.
    EXPECT_EQ(status.has_value(), c.deviceOpens) << server.err();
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
                    "[device-setup] init with 64 in / 64 out failed: driver 'JACK' lists no devices\n",
                    "[device-setup] init with 0 in / 2 out failed: driver 'JACK' lists no devices\n",
                    "[device-setup] all init attempts failed: driver 'JACK' lists no devices\n",
                    "[corvantine] warning: no audio device available\n", "  headless (no audio device)\n",
                    "[synth] [corvantine] no audio device available — engine is idle and will recover when one "
                    "appears\n"},
                   false},
        FailedBoot{"JackDeviceNamedWithoutJack",
                   {"-H", "JACK system", "-i", "0"},
                   kJackPcmRc,
                   {"[device-setup] WARNING: requested output device 'JACK system' not found. Falling back to "
                    "system default. Available outputs:\n",
                    "    ALSA : Corvantine null PCM\n", "  default (ALSA)\n"},
                   true},
        FailedBoot{"BrokenAsoundrc",
                   {"-i", "0", "-o", "2"},
                   kBrokenRc,
                   {"[device-setup] init with 0 in / 2 out failed: ",
                    "[corvantine] warning: no audio device available\n",
                    "[synth] [corvantine] no audio device available — engine is idle and will recover when one "
                    "appears\n"},
                   false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
