// The running server moved between devices by its clients and repaired by
// its watchdog, on real paced device layers: a private JACK server on its
// dummy back end, reached directly through the JACK driver and through
// ALSA's jack PCM from a private asoundrc. A JACK client of the test records
// what the server plays.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "Eventually.h"
#include "JackRig.h"
#include "OscTestCodec.h"
#include "PrivateAlsaHome.h"
#include "ServerProcess.h"
#include "TestLane.h"
#include "ToneProbe.h"

using namespace std::chrono_literals;
using osc_test::Msg;
using osc_test::Parsed;

namespace device_switching_test {

namespace {

constexpr int kRate = 48000;
constexpr float kFreq = 440.f;
constexpr float kAmp = 0.25f;
constexpr size_t kPeriod = 128;   // the JACK server's, in frames
constexpr size_t kPeriods = 400;  // of the 440 a clean second holds
constexpr const char* kChannel[2] = {"left", "right"};
const std::string kJackDevice = "system";
const std::string kPcmDevice = "Corvantine JACK-plugin PCM";

using e2e::kBrokenRc;
using e2e::kJackPcmRc;
using e2e::PrivateHome;

class DeviceSwitching : public ::testing::Test {
protected:
    void SetUp() override {
        jackd = e2e::findJackd();
        if (jackd.empty()) GTEST_SKIP() << "jackd is not installed (scripts/install-deps.sh installs jackd2)";
        CORV_SKIP_WHEN_EMULATED("switching and the watchdog are judged on real-time device pacing");
    }
    void startJack() {
        jack = std::make_unique<e2e::PrivateJackServer>(jackd, kRate, 128, "swi");
        ASSERT_TRUE(jack->started());
        ASSERT_TRUE(jack->waitReady(20s)) << jack->logText();
    }
    void startServer(const PrivateHome& home, const std::vector<std::string>& options) {
        server.setHeadless(false);
        server.setEnvironment({jack->envEntry(), home.env()});
        ASSERT_TRUE(server.start(options, 30s)) << server.err();
    }
    std::optional<Parsed> ask(const std::string& packet, const std::string& address,
                              std::chrono::milliseconds timeout = 5s) {
        client.send(server.port(), packet);
        auto r = client.receiveAddress(address, timeout);
        if (!r) return std::nullopt;
        return osc_test::parse(*r);
    }
    // Every message that arrives within the time, in order; with an address
    // and a count, only until that many messages of the address are in.
    std::vector<Parsed> collect(std::chrono::milliseconds length, const std::string& address = {},
                                size_t count = 0) {
        std::vector<Parsed> got;
        const auto end = std::chrono::steady_clock::now() + length;
        for (auto now = std::chrono::steady_clock::now(); now < end; now = std::chrono::steady_clock::now()) {
            if (auto d = client.receive(std::chrono::duration_cast<std::chrono::milliseconds>(end - now)))
                got.push_back(osc_test::parse(*d));
            if (count > 0 && countOf(got, address) >= count) break;
        }
        return got;
    }
    static size_t countOf(const std::vector<Parsed>& v, const std::string& address) {
        return size_t(std::count_if(v.begin(), v.end(), [&](const Parsed& p) { return p.address == address; }));
    }
    void subscribe() {
        auto r = ask(Msg("/corvantine/notify").bytes(), "/corvantine/notify.reply");
        ASSERT_TRUE(r) << server.err();
        ASSERT_TRUE(ask(Msg("/notify").i(1).bytes(), "/done")) << server.err();
    }
    // (Re)starts the tone as node 1000; the world announces it with /n_go.
    void playTone() {
        client.send(server.port(), Msg("/n_free").i(1000).bytes());
        ASSERT_TRUE(ask(Msg("/d_recv").b(e2e::stereoToneDefinition()).bytes(), "/done")) << server.err();
        client.send(server.port(),
                    Msg("/s_new").s("device-tone").i(1000).i(0).i(0).s("freq").f(kFreq).s("amp").f(kAmp).bytes());
        ASSERT_TRUE(client.receiveAddress("/n_go", 5s)) << "no node notification\n" << server.err();
    }
    // Judges both channels on their tone between dropouts: a graph cycle the
    // unprioritised JACK server misses leaves silence the server never
    // played. A take short of clean tone is followed by another, four at
    // most, until the stretches add up to the periods a clean second holds.
    void hearTone(const char* when) {
        e2e::JackRecorder recorder;
        ASSERT_TRUE(recorder.open(jack->name(), std::string("corv-rec-") + when));
        const std::vector<std::string> ports = recorder.foreignOutputPorts();
        ASSERT_EQ(ports.size(), 2u) << when << ": server ports not found\n" << server.err();
        ASSERT_TRUE(recorder.connectFrom(ports));
        // The tone is measured once both channels have reached the recorder.
        ASSERT_TRUE(recorder.waitForSignal(5s)) << when << ": silent\n" << server.err();
        const e2e::StereoTakes t = e2e::recordCleanTone(recorder, 1000ms, kPeriod, kPeriods, 4);
        ASSERT_TRUE(t.recorded) << jack->logText();
        for (size_t c = 0; c < 2; ++c) {
            const e2e::CleanTone& tone = t.tone[c];
            if (tone.dropouts > 0)
                std::printf("[ figure ] %s, %s: %zu dropouts in %zu takes, longest %zu frames\n", when, kChannel[c],
                            tone.dropouts, t.takes[c].size(), tone.longestDropout);
            ASSERT_GT(tone.figures.periods, kPeriods)
                << when << ", " << kChannel[c] << ": " << tone.frames << " clean frames in " << t.takes[c].size()
                << " takes, " << tone.dropouts << " dropouts\n"
                << server.err();
            EXPECT_NEAR(tone.figures.frequency, kFreq, 0.5) << when << ", " << kChannel[c];
            EXPECT_NEAR(tone.figures.rms, kAmp / std::sqrt(2.0), 0.01) << when << ", " << kChannel[c];
        }
    }
    std::string jackd;
    std::unique_ptr<e2e::PrivateJackServer> jack;
    e2e::ServerProcess server;
    e2e::UdpClient client;
};

// Switches stay on the current driver: the client moves to ALSA first, then
// to the JACK-plugin PCM (a burst of requests, of which only the newest is
// carried out), then back to JACK, whose own default device is "system".
TEST_F(DeviceSwitching, MovesBetweenTwoPacedDevicesAndKeepsItsClients) {
    startJack();
    PrivateHome home(kJackPcmRc);
    startServer(home, {"--audio-driver", "JACK"});
    subscribe();
    playTone();
    hearTone("jack");

    auto driver = ask(Msg("/corvantine/drivers/switch").s("ALSA").bytes(), "/corvantine/drivers/switch.done", 20s);
    ASSERT_TRUE(driver) << server.err();
    ASSERT_EQ(driver->tags, ",isfi") << server.err();
    EXPECT_EQ(driver->s(1), "ALSA");

    // Sent back to back: waiting for each answer before the next request
    // let a loaded machine spread them past the half second that folds a
    // burst, and the first then ran alone, a second cold switch.
    for (const std::string& device : {kPcmDevice, std::string("Corvantine null PCM"), kPcmDevice})
        client.send(server.port(), Msg("/corvantine/devices/switch").s(device).bytes());
    // Each request accepted at once; then one switch, and one notice per
    // accepted request, all with its outcome.
    const std::vector<Parsed> got = collect(e2e::scaled(30s), "/corvantine/devices/switch.done", 3);
    ASSERT_EQ(countOf(got, "/corvantine/devices/switch.reply"), 3u) << server.err();
    for (const Parsed& r : got)
        if (r.address == "/corvantine/devices/switch.reply") {
            EXPECT_EQ(r.tags, ",i");
            EXPECT_EQ(r.i(0), 1);
        }
    ASSERT_EQ(countOf(got, "/corvantine/devices/switch.done"), 3u) << server.err();
    const std::string asked[3] = {kPcmDevice, "Corvantine null PCM", kPcmDevice};
    size_t n = 0;
    for (const Parsed& done : got)
        if (done.address == "/corvantine/devices/switch.done") {
            ASSERT_EQ(done.tags, ",isssssissfi");
            EXPECT_EQ(done.i(0), 1) << done.s(5) << "\n" << server.err();
            EXPECT_EQ(done.s(1), asked[n]);
            EXPECT_EQ(done.s(3), kPcmDevice);
            EXPECT_EQ(done.s(8), n < 2 ? "merged into a later request" : "");
            ++n;
        }
    const std::string err = server.err();
    size_t switches = 0;
    for (size_t at = err.find("[device-setup] debounced switch: "); at != std::string::npos;
         at = err.find("[device-setup] debounced switch: ", at + 1))
        ++switches;
    EXPECT_EQ(switches, 1u) << err;
    EXPECT_NE(err.find("[audio-device-mode] " + kPcmDevice + "\n"), std::string::npos) << err;

    auto cur = ask(Msg("/corvantine/devices/current").bytes(), "/corvantine/devices/current.reply");
    ASSERT_TRUE(cur);
    EXPECT_EQ(cur->tags, ",ssfiiih");
    EXPECT_EQ(cur->s(0), kPcmDevice);
    EXPECT_EQ(cur->s(1), "ALSA");
    EXPECT_EQ(cur->f(2), float(kRate));
    // The world's notices of the new synth reach the same client: it was kept.
    playTone();
    hearTone("alsa");

    driver = ask(Msg("/corvantine/drivers/switch").s("JACK").bytes(), "/corvantine/drivers/switch.done", 20s);
    ASSERT_TRUE(driver) << server.err();
    ASSERT_EQ(driver->tags, ",isfi") << server.err();
    EXPECT_EQ(driver->s(1), "JACK");
    cur = ask(Msg("/corvantine/devices/current").bytes(), "/corvantine/devices/current.reply");
    ASSERT_TRUE(cur);
    EXPECT_EQ(cur->s(0), kJackDevice);
    playTone();
    hearTone("jack-again");
    EXPECT_EQ(server.stop(), 0) << server.err();
}

// A request for another rate on a JACK server that runs at its own: the
// device comes back at the world's rate, so the world stays, and no client
// is told it is going ("restarting") or loses a node.
TEST_F(DeviceSwitching, ARequestThatEndsOnTheWorldsRateKeepsItAndSaysNoRestarting) {
    startJack();
    PrivateHome home(kJackPcmRc);
    startServer(home, {"--audio-driver", "JACK"});
    subscribe();
    playTone();
    client.send(server.port(), Msg("/corvantine/devices/switch").s(kJackDevice).f(44100.f).bytes());
    const std::vector<Parsed> got = collect(e2e::scaled(30s), "/corvantine/devices/switch.done", 1);
    ASSERT_EQ(countOf(got, "/corvantine/devices/switch.done"), 1u) << server.err();
    for (const Parsed& p : got) {
        if (p.address == "/corvantine/statechange") {
            EXPECT_NE(p.s(0), "restarting") << server.err();
        }
        if (p.address == "/corvantine/devices/switch.done")
            std::printf("[ figure ] %.0f Hz asked of a JACK server at 48000: switch.done %d\n", double(p.f(9)),
                        p.i(0));
        EXPECT_NE(p.address, "/n_end") << server.err();
        EXPECT_NE(p.address, "/corvantine/setup") << server.err();
    }
    const auto cur = ask(Msg("/corvantine/devices/current").bytes(), "/corvantine/devices/current.reply");
    ASSERT_TRUE(cur) << server.err();
    EXPECT_EQ(cur->s(1), "JACK");
    EXPECT_EQ(cur->f(2), float(kRate));
    const auto info = ask(Msg("/n_query").i(1000).bytes(), "/n_info");
    EXPECT_TRUE(info && info->i(0) == 1000) << server.err();
    EXPECT_EQ(server.stop(), 0) << server.err();
}

// On JACK, with ALSA's devices in the same lists: a device switch to one of
// them is refused with where it is. ALSA's first device is a plug-in PCM
// with no daemon behind it: the driver switch to ALSA fails, and the server
// goes back to JACK and its "system" device at once, inputs included,
// without waiting for the watchdog.
TEST_F(DeviceSwitching, FailedDriverSwitchGoesBackToJack) {
    startJack();
    PrivateHome home(R"(
pcm.!default { type pulse  hint { show on description "Corvantine PulseAudio PCM" } }
)" + std::string(kJackPcmRc).substr(std::string(kJackPcmRc).find("pcm.corvjack")));
    startServer(home, {"--audio-driver", "JACK"});
    subscribe();
    playTone();
    const auto tree = ask(Msg("/g_queryTree").i(0).i(1).bytes(), "/g_queryTree.reply");
    ASSERT_TRUE(tree) << server.err();

    auto driver = ask(Msg("/corvantine/drivers/switch").s("ALSA").bytes(), "/corvantine/drivers/switch.done", 20s);
    ASSERT_TRUE(driver) << server.err();
    ASSERT_EQ(driver->tags, ",is") << server.err();
    EXPECT_EQ(driver->i(0), 0);
    const std::string err = server.err();
    EXPECT_NE(err.find("[device-setup] restoring previous driver 'JACK'\n"), std::string::npos) << err;
    EXPECT_EQ(err.find("failed to restore"), std::string::npos) << err;

    auto cur = ask(Msg("/corvantine/devices/current").bytes(), "/corvantine/devices/current.reply");
    ASSERT_TRUE(cur);
    // The last argument: no block rendered on the timer, the device never left.
    EXPECT_EQ(cur->args, (std::vector<osc_test::Value>{kJackDevice, std::string("JACK"), float(kRate), int32_t(128),
                                                       int32_t(2), int32_t(2), int64_t(0)}))
        << server.err();
    // Back on the set-up it started from, the world stays: the same tree,
    // and the tone still playing.
    const auto after = ask(Msg("/g_queryTree").i(0).i(1).bytes(), "/g_queryTree.reply");
    ASSERT_TRUE(after) << server.err();
    EXPECT_EQ(after->args, tree->args) << server.err();
    hearTone("rolled-back");
    EXPECT_EQ(server.err().find("[reopen]"), std::string::npos) << server.err();

    EXPECT_EQ(server.stop(), 0) << server.err();
}

// Requests the device lists already refuse are answered at once with the
// reason, whether or not the caller follows the outcomes; the device stays.
TEST_F(DeviceSwitching, RefusedRequestsAnswerWhyAtOnce) {
    startJack();
    PrivateHome home(kJackPcmRc);
    startServer(home, {"--audio-driver", "JACK"});
    struct Row {
        osc_test::Msg request;
        std::string reply;
        std::string text;  // the reply's second argument begins with this
    } rows[] = {
        // The device lists show ALSA's devices too: the refusal says where
        // this one is and how to get there.
        {Msg("/corvantine/devices/switch").s(kPcmDevice), "/corvantine/devices/switch.reply",
         "device '" + kPcmDevice +
             "' not available on driver 'JACK'; driver 'ALSA' lists it: switch to that driver first with "
             "\"/corvantine/drivers/switch\" \"ALSA\""},
        {Msg("/corvantine/devices/switch").s("no such device"), "/corvantine/devices/switch.reply",
         "unknown output device: 'no such device'"},
        {Msg("/corvantine/drivers/switch").s("Nope"), "/corvantine/drivers/switch.reply",
         "unknown driver \"Nope\": the drivers are "},
    };
    for (const Row& row : rows) {
        const auto r = ask(row.request.bytes(), row.reply);
        ASSERT_TRUE(r) << row.text << "\n" << server.err();
        ASSERT_EQ(r->tags, ",is") << row.text;
        EXPECT_EQ(r->i(0), 0) << row.text;
        EXPECT_EQ(r->s(1).substr(0, row.text.size()), row.text);
    }
    auto cur = ask(Msg("/corvantine/devices/current").bytes(), "/corvantine/devices/current.reply");
    ASSERT_TRUE(cur);
    EXPECT_EQ(cur->s(0), kJackDevice);
    EXPECT_EQ(cur->s(1), "JACK");
    EXPECT_EQ(server.stop(), 0) << server.err();
    EXPECT_EQ(server.err().find("switchDriver('Nope'): intent recorded"), std::string::npos) << server.err();
}

TEST_F(DeviceSwitching, WatchdogRecoversWhenJackGoesAndReopensItWhenItReturns) {
    startJack();
    PrivateHome home(kBrokenRc);
    startServer(home, {"--audio-driver", "JACK", "-H", "system"});
    subscribe();

    jack.reset();
    // The driver's report of the loss moves the world onto the timer.
    EXPECT_TRUE(server.waitForErr(
        "[watchdog] audio device went away \xE2\x80\x94 rendering on a timer until it returns", 15s))
        << server.err();
    EXPECT_TRUE(server.waitForErr("[recover] device down \xE2\x80\x94 rendering on a timer until it returns", 20s))
        << server.err();
    auto down = client.receiveAddress("/corvantine/devices/reopen.done", 10s);
    ASSERT_TRUE(down) << server.err();
    EXPECT_EQ(osc_test::parse(*down).i(0), 0);
    EXPECT_TRUE(server.waitForErr("[watchdog] no audio device \xE2\x80\x94 attempting to open one", 15s))
        << server.err();

    startJack();
    EXPECT_TRUE(server.waitForErr("[recover] restored real audio (err='')", 30s)) << server.err();
    std::optional<Parsed> up;
    for (auto end = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < end;) {
        auto d = client.receiveAddress("/corvantine/devices/reopen.done", 5s);
        if (!d) continue;
        up = osc_test::parse(*d);
        if (up->i(0) == 1) break;
    }
    ASSERT_TRUE(up) << server.err();
    ASSERT_EQ(up->tags, ",isfis");
    EXPECT_EQ(up->i(0), 1);
    EXPECT_EQ(up->s(1), kJackDevice);
    EXPECT_EQ(up->f(2), float(kRate));
    playTone();
    hearTone("reopened");
    EXPECT_EQ(server.stop(), 0) << server.err();
}

// The device rows of the "/corvantine/" surface, with their exact type tags,
// on a server that runs on JACK.
TEST_F(DeviceSwitching, ControlRowsAnswerWithTheirTypeTags) {
    startJack();
    PrivateHome home(kJackPcmRc);
    startServer(home, {"--audio-driver", "JACK"});

    client.send(server.port(), Msg("/corvantine/devices/list").bytes());
    bool sawJack = false;
    std::optional<Parsed> listDone;
    for (auto d = client.receive(5s); d; d = client.receive(5s)) {
        const Parsed p = osc_test::parse(*d);
        if (p.address == "/corvantine/devices/list.done") {
            listDone = p;
            break;
        }
        ASSERT_EQ(p.address, "/corvantine/devices/list.reply");
        ASSERT_EQ(p.tags.substr(0, 5), ",ssii");
        EXPECT_EQ(p.tags.find_first_not_of('f', 5), std::string::npos) << p.tags;
        if (p.s(0) == kJackDevice && p.s(1) == "JACK") {
            sawJack = true;
            EXPECT_EQ(p.tags, ",ssiif");
            EXPECT_EQ(p.f(4), float(kRate));
        }
    }
    ASSERT_TRUE(listDone) << server.err();
    EXPECT_EQ(listDone->tags, ",");
    EXPECT_TRUE(sawJack);

    auto drivers = ask(Msg("/corvantine/drivers/list").bytes(), "/corvantine/drivers/list.reply");
    ASSERT_TRUE(drivers);
    EXPECT_EQ(drivers->tags.find_first_not_of('s', 1), std::string::npos) << drivers->tags;
    EXPECT_EQ(drivers->s(0), "JACK");

    struct Row {
        Msg request;
        std::string reply;
        std::string tags;
        std::vector<osc_test::Value> args;
    };
    const std::vector<Row> rows = {
        {Msg("/corvantine/devices/mode").s("system"), "/corvantine/devices/mode.reply", ",si",
         {std::string(""), int32_t(1)}},
        {Msg("/corvantine/devices/mode").s("no such card"), "/corvantine/devices/mode.reply", ",sis",
         {std::string(""), int32_t(0),
          std::string("device requires different sample rate \xE2\x80\x94 restart required")}},
        {Msg("/corvantine/devices/mode").s(std::string(1100, 'x')), "/corvantine/devices/mode.reply", ",sis",
         {std::string(""), int32_t(0), std::string("device mode too long")}},
        {Msg("/corvantine/inputs/enable").i(2), "/corvantine/inputs/enable.reply", ",ii", {int32_t(1), int32_t(2)}},
        {Msg("/corvantine/drivers/switch").s("NoSuchDriver"), "/corvantine/drivers/switch.reply", ",is",
         {int32_t(0), std::string("unknown driver \"NoSuchDriver\": the drivers are ALSA, JACK, PipeWire")}},
        {Msg("/corvantine/drivers/switch").s(std::string(1100, 'd')), "/corvantine/drivers/switch.reply", ",is",
         {int32_t(0), std::string("driver name too long")}},
        {Msg("/corvantine/devices/switch").s("no such card"), "/corvantine/devices/switch.reply", ",is",
         {int32_t(0), std::string("unknown output device: 'no such card'")}},
    };
    for (const Row& row : rows) {
        auto r = ask(row.request.bytes(), row.reply, 10s);
        ASSERT_TRUE(r) << row.request.bytes() << "\n" << server.err();
        EXPECT_EQ(r->tags, row.tags) << row.reply;
        EXPECT_EQ(r->args, row.args) << row.reply;
    }
    // A port no socket can have subscribes the caller, who then gets the report.
    client.send(server.port(), Msg("/corvantine/devices/report").i(70000).bytes());
    const std::vector<Parsed> got = collect(4s);
    std::vector<std::string> report;
    for (const Parsed& p : got)
        if (p.address == "/corvantine/device-table" || p.address == "/corvantine/devices" ||
            p.address == "/corvantine/input-devices" || p.address == "/corvantine/info")
            report.push_back(p.address);
    ASSERT_GE(report.size(), 4u) << server.err();
    EXPECT_EQ(std::vector<std::string>(report.begin(), report.begin() + 4),
              (std::vector<std::string>{"/corvantine/device-table", "/corvantine/devices", "/corvantine/input-devices",
                                        "/corvantine/info"}));
    for (const Parsed& p : got)
        if (p.address == "/corvantine/devices") {
            EXPECT_EQ(p.s(0), "system");
            break;
        }

    client.send(server.port(), Msg("/corvantine/summary").bytes());
    EXPECT_TRUE(server.waitForErr("v0.71 Ready...", 5s)) << server.err();

    // A second reopen right after the first is refused. It is sent once the
    // first one's device runs again (onto the same device, rate and channel
    // counts: the world is kept), and finds the reopen still ending or in
    // its cool-down.
    const size_t before = server.err().size();
    client.send(server.port(), Msg("/corvantine/devices/reopen").bytes());
    auto first = client.receiveAddress("/corvantine/devices/reopen.reply", 10s);
    ASSERT_TRUE(first) << server.err();
    EXPECT_EQ(osc_test::parse(*first).args, (std::vector<osc_test::Value>{int32_t(1), std::string("started")}));
    ASSERT_TRUE(e2e::eventually(
        [&] { return server.err().find("[recover] restored real audio", before) != std::string::npos; }, 10s))
        << server.err();
    EXPECT_NE(server.err().find("the world kept", before), std::string::npos) << server.err();
    client.send(server.port(), Msg("/corvantine/devices/reopen").bytes());
    auto second = client.receiveAddress("/corvantine/devices/reopen.reply", 10s);
    ASSERT_TRUE(second) << server.err();
    const Parsed refused = osc_test::parse(*second);
    ASSERT_EQ(refused.tags, ",is");
    EXPECT_EQ(refused.i(0), 0);
    EXPECT_TRUE(refused.s(1) == "already in progress" || refused.s(1).rfind("cooldown (", 0) == 0) << refused.s(1);

    EXPECT_EQ(server.stop(), 0) << server.err();
}

}  // namespace

}  // namespace device_switching_test
