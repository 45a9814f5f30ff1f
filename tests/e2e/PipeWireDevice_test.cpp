// The server program on the "PipeWire" driver against a private PipeWire
// daemon with WirePlumber and a null sink: the stream device and the
// patchbay device play a tone into the sink, recorded with pw-record; the
// graph is read with pw-link. Then the daemon goes away under the server,
// and a server started without any daemon boots as without PipeWire.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "Eventually.h"
#include "OscTestCodec.h"
#include "PipeWireRig.h"
#include "PrivateAlsaHome.h"
#include "ServerPeer.h"
#include "ServerProcess.h"
#include "ToneProbe.h"

using namespace std::chrono_literals;
using osc_test::Msg;

namespace pipe_wire_device_test {

namespace {

constexpr float kFreq = 440.f;
constexpr float kAmp = 0.25f;

// An .asoundrc whose only PCM discards what it gets, so that the ALSA driver
// never reaches a real card.
constexpr const char* kNullPcmRc = "pcm.!default { type plug  slave.pcm \"corvnull\" }\n"
                                   "pcm.corvnull { type null }\n";

class PipeWireServer : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string missing = e2e::missingPipeWireTool();
        if (!missing.empty()) GTEST_SKIP() << missing << " is missing (scripts/install-deps.sh installs PipeWire)";
    }
    std::vector<std::string> childEnv() const {
        std::vector<std::string> env = rig.env();
        env.push_back(home.env());
        return env;
    }
    void startDaemon() {
        std::string why;
        ASSERT_TRUE(rig.start(30s, why)) << why;
    }
    void startServer(const std::vector<std::string>& options) {
        server.setHeadless(false);
        server.setEnvironment(childEnv());
        ASSERT_TRUE(server.start(options, 30s)) << server.err();
    }
    std::optional<osc_test::Parsed> ask(const std::string& packet, const std::string& address) {
        return e2e::askServer(client, server.port(), packet, address, 5s);
    }
    void playTone() {
        ASSERT_TRUE(ask(Msg("/d_recv").b(e2e::stereoToneDefinition()).bytes(), "/done")) << server.err();
        client.send(server.port(),
                    Msg("/s_new").s("device-tone").i(1000).i(0).i(0).s("freq").f(kFreq).s("amp").f(kAmp).bytes());
        ASSERT_TRUE(ask(Msg("/sync").i(7).bytes(), "/synced")) << server.err();
    }
    // Records the sink and judges each channel on its tone between dropouts,
    // after the first quarter second of each take. Without real-time
    // priority the server, the daemon and the recorder can miss a graph cycle
    // on a loaded machine; the sink then records a block or a few of silence
    // that the server has no count of. A take short of clean tone is followed
    // by another, four at most, until the stretches add up to the periods
    // one clean take holds.
    void expectToneInTheSink() {
        constexpr size_t kBlock = 128, kShortest = 480, kPeriods = 400;
        std::vector<std::vector<float>> takes[2];
        e2e::CleanTone tone[2];
        const auto enough = [&tone] {
            return tone[0].figures.periods > kPeriods && tone[1].figures.periods > kPeriods;
        };
        for (int take = 0; take < 4 && !enough(); ++take) {
            const std::string wav = rig.recordSink(60000, 30s);
            ASSERT_FALSE(wav.empty()) << rig.logText();
            std::vector<std::vector<float>> ch;
            int rate = 0;
            ASSERT_TRUE(e2e::readWav(wav, ch, rate)) << rig.logText();
            ASSERT_EQ(ch.size(), 2u);
            ASSERT_EQ(rate, 48000);
            for (size_t c = 0; c < 2; ++c) {
                ASSERT_GE(ch[c].size(), 60000u) << c;
                takes[c].emplace_back(ch[c].begin() + 12000, ch[c].end());
                tone[c] = e2e::measureCleanTone(takes[c], rate, kBlock, kShortest);
            }
        }
        for (size_t c = 0; c < 2; ++c) {
            const e2e::CleanTone& t = tone[c];
            if (t.dropouts > 0)
                std::printf("[ figure ] channel %zu: %zu dropouts in %zu takes, longest %zu frames\n", c, t.dropouts,
                            takes[c].size(), t.longestDropout);
            EXPECT_GT(t.figures.periods, kPeriods) << c << ": " << t.frames << " clean frames in " << takes[c].size()
                                               << " takes, " << t.dropouts << " dropouts";
            EXPECT_NEAR(t.figures.frequency, kFreq, 0.5) << c;
            EXPECT_NEAR(t.figures.rms, kAmp / std::sqrt(2.0), 0.01) << c;
        }
    }
    // pw-link's listing of links, or of output ("-o") or input ("-i") ports.
    std::string graph(const char* what) { return rig.run({"/usr/bin/pw-link", what}); }
    std::string graphDefaultSink() { return rig.run({"/usr/bin/pw-metadata", "0", "default.audio.sink"}, 3s); }

    e2e::PipeWireRig rig;
    e2e::PrivateHome home{kNullPcmRc};
    e2e::ServerProcess server;
    e2e::UdpClient client;
};

TEST_F(PipeWireServer, TheStreamDevicePlaysIntoTheDefaultSink) {
    startDaemon();
    startServer({"--audio-driver", "PipeWire", "-i", "0"});
    const std::string err = server.err();
    EXPECT_NE(err.find("[device-setup] boot driver: 'PipeWire'\n"), std::string::npos) << err;
    EXPECT_NE(err.find("  System Default (PipeWire)\n  48000 Hz | block 128 |"), std::string::npos) << err;

    playTone();
    expectToneInTheSink();
    const std::string links = graph("-l");
    EXPECT_NE(links.find("Corvantine:output_FL\n  |-> corv-null-sink:playback_FL\n"), std::string::npos) << links;
    EXPECT_NE(links.find("Corvantine:output_FR\n  |-> corv-null-sink:playback_FR\n"), std::string::npos) << links;
    EXPECT_EQ(server.stop(), 0) << server.err();
}

// A start that names no device opens the default sink, whether or not it
// names the driver: with no source in the graph the device opens without
// inputs, not the patchbay. The listing's row of the open device has the
// channel counts it opened with.
TEST_F(PipeWireServer, AStartThatNamesNoDeviceOpensTheDefaultSink) {
    startDaemon();
    for (const std::vector<std::string>& options : {std::vector<std::string>{"--audio-driver", "PipeWire"},
                                                    std::vector<std::string>{}}) {
        SCOPED_TRACE(options.empty() ? "no options" : "--audio-driver PipeWire");
        startServer(options);
        const std::string err = server.err();
        EXPECT_NE(err.find("  System Default (PipeWire)\n  48000 Hz | block 128 |"), std::string::npos) << err;
        const auto current = ask(Msg("/corvantine/devices/current").bytes(), "/corvantine/devices/current.reply");
        ASSERT_TRUE(current) << server.err();
        EXPECT_EQ(current->s(0), "System Default");
        client.send(server.port(), Msg("/corvantine/devices/list").bytes());
        bool listed = false;
        for (;;) {
            const auto packet = client.receive(5s);
            ASSERT_TRUE(packet) << server.err();
            const osc_test::Parsed p = osc_test::parse(*packet);
            if (p.address == "/corvantine/devices/list.done") break;
            if (p.address != "/corvantine/devices/list.reply" || p.s(0) != "System Default") continue;
            listed = true;
            EXPECT_EQ(p.i(2), current->i(4)) << "outputs";
        }
        EXPECT_TRUE(listed);
        EXPECT_EQ(server.stop(), 0) << server.err();
    }
}

TEST_F(PipeWireServer, ListsTheSinkBetweenTheSyntheticEntries) {
    startDaemon();
    const e2e::RunResult r = e2e::runToExit({"--list-devices"}, 60s, e2e::serverBinary(), childEnv());
    EXPECT_EQ(r.status, 0) << r.err;
    const size_t def = r.out.find(" PipeWire : System Default\n");
    const size_t sink = r.out.find(" PipeWire : corv-null-sink\n");
    const size_t patchbay = r.out.find(" PipeWire : Patchbay (16 ch)\n");
    ASSERT_NE(def, std::string::npos) << r.out;
    ASSERT_NE(sink, std::string::npos) << r.out;
    ASSERT_NE(patchbay, std::string::npos) << r.out;
    EXPECT_LT(def, sink);
    EXPECT_LT(sink, patchbay);
}

TEST_F(PipeWireServer, ThePatchbayShowsItsPortsAndLinksTheFirstTwoToTheDefaultSink) {
    startDaemon();
    startServer({"--audio-driver", "PipeWire", "-H", "Patchbay (16 ch)"});
    EXPECT_NE(server.err().find("  Patchbay (16 ch) (PipeWire)\n  48000 Hz | block 128 | buffer 128 | out 16 | in 16\n"),
              std::string::npos)
        << server.err();

    const std::string outs = graph("-o"), ins = graph("-i");
    for (int i = 1; i <= 16; ++i) {
        EXPECT_NE(outs.find("Corvantine:out_" + std::to_string(i) + "\n"), std::string::npos) << i << "\n" << outs;
        EXPECT_NE(ins.find("Corvantine:in_" + std::to_string(i) + "\n"), std::string::npos) << i << "\n" << ins;
    }
    const std::string links = graph("-l");
    EXPECT_NE(links.find("Corvantine:out_1\n  |-> corv-null-sink:playback_FL\n"), std::string::npos) << links;
    EXPECT_NE(links.find("Corvantine:out_2\n  |-> corv-null-sink:playback_FR\n"), std::string::npos) << links;
    EXPECT_EQ(links.find("Corvantine:out_3\n  |->"), std::string::npos) << links;

    playTone();
    expectToneInTheSink();

    // A new default sink takes both links; the old one keeps none.
    rig.run({"/usr/bin/pw-cli", "create-node", "adapter",
             "{ factory.name=support.null-audio-sink node.name=corv-second-sink media.class=Audio/Sink "
             "audio.position=[FL FR] object.linger=true }"});
    rig.run({"/usr/bin/pw-metadata", "0", "default.configured.audio.sink", "{\"name\":\"corv-second-sink\"}",
             "Spa:String:JSON"});
    // The session manager makes it the default, on its own time; the server
    // follows the default, so its move is timed from there.
    ASSERT_TRUE(e2e::eventually(
        [&] { return graphDefaultSink().find("corv-second-sink") != std::string::npos; }, 30s, 50ms))
        << "the session manager did not make the new sink the default\n"
        << graphDefaultSink() << rig.logText();
    EXPECT_TRUE(server.waitForErr("PipeWire patchbay: auto-linked 2 out port(s) to node ", 10s)) << server.err();
    // The line is written as the server asks the daemon for the links, which
    // the daemon makes once it reads the request: the listing is read once
    // it shows the move.
    std::string moved;
    e2e::eventually(
        [&] {
            moved = graph("-l");
            return moved.find("Corvantine:out_1\n  |-> corv-second-sink:playback_FL\n") != std::string::npos &&
                   moved.find("Corvantine:out_2\n  |-> corv-second-sink:playback_FR\n") != std::string::npos &&
                   moved.find("|-> corv-null-sink:") == std::string::npos;
        },
        10s, 50ms);
    EXPECT_NE(moved.find("Corvantine:out_1\n  |-> corv-second-sink:playback_FL\n"), std::string::npos) << moved;
    EXPECT_NE(moved.find("Corvantine:out_2\n  |-> corv-second-sink:playback_FR\n"), std::string::npos) << moved;
    EXPECT_EQ(moved.find("|-> corv-null-sink:"), std::string::npos) << moved;
    EXPECT_EQ(server.stop(), 0) << server.err();
}

TEST_F(PipeWireServer, ADaemonThatGoesAwayIsLoggedAndTheServerKeepsRunning) {
    startDaemon();
    startServer({"--audio-driver", "PipeWire", "-i", "0"});
    playTone();
    rig.stopDaemons();
    // The loss is logged and nothing else is done: the device stays open
    // without callbacks, so the line leaves with the gateway's last pass.
    const std::string lost = "PipeWire core error: id=0 res=-32 (connection error)";
    EXPECT_TRUE(e2e::eventually([&] { return server.err().find(lost) != std::string::npos; }, 5s, 10ms))
        << server.err();
    EXPECT_TRUE(server.running());
    EXPECT_EQ(server.stop(), 0) << server.err();
}

// Without a daemon the type is offered but lists nothing: a request for it
// opens no device (the world renders on a timer), and a boot without one
// goes on to ALSA.
struct NoDaemonBoot {
    const char* name;
    std::vector<std::string> options;
    std::vector<std::string> lines;
};

void PrintTo(const NoDaemonBoot& c, std::ostream* os) { *os << c.name; }

class WithoutDaemon : public ::testing::TestWithParam<NoDaemonBoot> {};

TEST_P(WithoutDaemon, BootsAsTheDriverRulesSay) {
    const std::string missing = e2e::missingPipeWireTool();
    if (!missing.empty()) GTEST_SKIP() << missing << " is missing (scripts/install-deps.sh installs PipeWire)";
    const NoDaemonBoot& c = GetParam();
    e2e::PipeWireRig rig;  // folders only: no daemon is started
    e2e::PrivateHome home{kNullPcmRc};
    std::vector<std::string> env = rig.env();
    env.push_back(home.env());
    e2e::ServerProcess server;
    e2e::UdpClient client;
    server.setHeadless(false);
    server.setEnvironment(env);
    ASSERT_TRUE(server.start(c.options, 30s)) << server.err();
    EXPECT_TRUE(server.waitForErr("  Available drivers: [ALSA] [JACK] [PipeWire]\n", 5s)) << server.err();
    for (const std::string& line : c.lines) EXPECT_TRUE(server.waitForErr(line, 5s)) << line << "\n---\n" << server.err();

    // With a device or without one (the world renders on a timer until one
    // appears), the server answers.
    client.send(server.port(), Msg("/status").bytes());
    EXPECT_TRUE(client.receiveAddress("/status.reply", 5000ms)) << server.err();
    EXPECT_EQ(server.stop(), 0) << server.err();
}

INSTANTIATE_TEST_SUITE_P(
    Boots, WithoutDaemon,
    ::testing::Values(NoDaemonBoot{"PipeWireRequested",
                                   {"--audio-driver", "PipeWire"},
                                   {"[device-setup] boot driver: 'PipeWire'\n",
                                    "[device-setup] init with 64 in / 64 out failed: driver 'PipeWire' lists no devices\n",
                                    "[device-setup] all init attempts failed: driver 'PipeWire' lists no devices\n",
                                    "[corvantine] warning: no audio device available\n",
                                    "  no audio device: rendering on a timer until one appears\n"}},
                      NoDaemonBoot{"NoDriverNamed", {"-i", "0", "-o", "2"}, {"  default (ALSA)\n"}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace

}  // namespace pipe_wire_device_test
