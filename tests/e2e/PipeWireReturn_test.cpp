// The private PipeWire daemon (with WirePlumber and a null sink) stopped and
// started again under a server that plays and records, and started only
// after the server: the server moves onto the timer when the daemon goes,
// answers meanwhile, keeps its world and its recording's wall time, is back
// on PipeWire (its node in the graph again) once the daemon returns, and
// ends on SIGTERM in each of those states.

#include <gtest/gtest.h>
#include <sndfile.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Eventually.h"
#include "OscTestCodec.h"
#include "PipeWireRig.h"
#include "PrivateAlsaHome.h"
#include "ProcessFigures.h"
#include "ServerPeer.h"
#include "StatusProbe.h"
#include "TempDir.h"
#include "TestLane.h"
#include "ToneProbe.h"

using namespace std::chrono_literals;
using osc_test::Msg;

namespace pipe_wire_return_test {
namespace {

using Clock = std::chrono::steady_clock;

double msBetween(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double, std::milli>(b - a).count();
}

class PipeWireReturn : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string missing = e2e::missingPipeWireTool();
        if (!missing.empty()) GTEST_SKIP() << missing << " is missing (scripts/install-deps.sh installs PipeWire)";
        CORV_SKIP_WHEN_EMULATED("the daemon's loss and return are judged on real-time pacing");
    }
    void startDaemon() {
        std::string why;
        ASSERT_TRUE(rig.start(30s, why)) << why;
    }
    // No device option: the start a desktop's user makes. ALSA's default
    // leads nowhere, as on a desktop where it is PipeWire's own.
    void startServer() {
        std::vector<std::string> env = rig.env();
        env.push_back(home.env());
        peer.server.setHeadless(false);
        peer.server.setEnvironment(env);
        ASSERT_TRUE(peer.server.start({}, 30s)) << peer.server.err();
        ASSERT_TRUE(peer.ask(Msg("/notify").i(1), "/done").ok) << peer.server.err();
        ASSERT_TRUE(peer.ask(Msg("/corvantine/notify"), "/corvantine/notify.reply").ok) << peer.server.err();
    }
    void playTone() {
        ASSERT_TRUE(peer.ask(Msg("/d_recv").b(e2e::stereoToneDefinition()), "/done").ok) << peer.server.err();
        peer.send(Msg("/s_new").s("device-tone").i(1000).i(0).i(0).s("freq").f(440.f).s("amp").f(0.1f));
        ASSERT_TRUE(peer.ask(Msg("/sync").i(1), "/synced").ok) << peer.server.err();
    }
    // The next reopen notice with this outcome (and, for a failure, this
    // reason); the others are passed by.
    bool reopenDone(bool success, const std::string& reason, std::chrono::milliseconds wait) {
        for (const auto end = Clock::now() + e2e::scaled(wait); Clock::now() < end;)
            if (const auto d = peer.client.receiveAddress("/corvantine/devices/reopen.done", 200ms)) {
                const osc_test::Parsed p = osc_test::parse(*d);
                if (p.i(0) == (success ? 1 : 0) && (success || p.s(4) == reason)) return true;
            }
        return false;
    }
    bool serverNodeInGraph() {
        return rig.run({"/usr/bin/pw-cli", "ls", "Node"}).find("node.name = \"Corvantine\"") != std::string::npos;
    }
    void expectTheWorldKept() {
        const osc_test::Parsed info = peer.ask(Msg("/n_query").i(1000), "/n_info");
        EXPECT_TRUE(info.ok && info.i(0) == 1000) << peer.server.err();
        EXPECT_EQ(peer.server.err().find("rebuilding"), std::string::npos) << peer.server.err();
    }
    void expectExitOnSigterm(const char* state) {
        const auto stopping = Clock::now();
        // Well past the two seconds an exit takes at most, so that a loaded
        // machine does not fail it; the measurement is printed.
        EXPECT_EQ(peer.server.stop(SIGTERM, 5s), 0) << state << "\n" << peer.server.err();
        std::printf("[ figure ] %s: exit %.0f ms after SIGTERM\n", state, msBetween(stopping, Clock::now()));
    }

    e2e::PipeWireRig rig;
    e2e::PrivateHome home{e2e::kBrokenRc};
    e2e::ServerPeer peer;
};

TEST_F(PipeWireReturn, TheDaemonStoppedAndStartedAgainUnderARecordingServer) {
    startDaemon();
    startServer();
    ASSERT_EQ(peer.ask(Msg("/corvantine/devices/current"), "/corvantine/devices/current.reply").s(1), "PipeWire")
        << peer.server.err();
    playTone();
    e2e::TempDir dir("pw-return");
    const std::string file = dir / "take.wav";
    ASSERT_EQ(peer.ask(Msg("/corvantine/record/start").s(file).s("wav").i(16), "/corvantine/record/start.reply").i(0), 1)
        << peer.server.err();
    const auto recording = Clock::now();
    e2e::StatusProbe probe(peer.server.port());
    probe.start();

    // The timeline is what is tested: 3 s on the daemon, 4 s without it.
    std::this_thread::sleep_until(recording + 3s);
    const auto stopped = Clock::now();
    rig.stopDaemons();
    ASSERT_TRUE(reopenDone(false, "audio device lost: rendering on a timer until it returns", 5s)) << peer.server.err();
    std::printf("[ figure ] the loss told %.0f ms after the daemon ended\n", msBetween(stopped, Clock::now()));
    std::this_thread::sleep_until(stopped + 4s);
    const auto restarting = Clock::now();
    startDaemon();
    const auto running = Clock::now();
    ASSERT_TRUE(reopenDone(true, "", 20s)) << peer.server.err() << rig.logText();
    std::printf("[ figure ] back on PipeWire %.0f ms after the daemon was started again (%.0f ms after its sink "
                "was the default)\n",
                msBetween(restarting, Clock::now()), msBetween(running, Clock::now()));
    EXPECT_TRUE(serverNodeInGraph()) << rig.run({"/usr/bin/pw-cli", "ls", "Node"});
    EXPECT_NE(peer.server.err().find("[recover] back on PipeWire"), std::string::npos) << peer.server.err();

    std::this_thread::sleep_until(recording + 20s);
    ASSERT_EQ(peer.ask(Msg("/corvantine/record/stop"), "/corvantine/record/stop.reply").i(0), 1) << peer.server.err();
    const double wall = msBetween(recording, Clock::now()) / 1000.0;
    probe.finish();

    SF_INFO info{};
    SNDFILE* f = sf_open(file.c_str(), SFM_READ, &info);
    ASSERT_NE(f, nullptr) << file;
    sf_close(f);
    const double held = double(info.frames) / info.samplerate;
    std::printf("[ figure ] the recording holds %.2f s of %.2f s of wall time\n", held, wall);
    EXPECT_NEAR(held, wall, 0.1 * wall);

    // Every question was answered; those asked while the daemon was gone,
    // up to half a second before it was started again (an answer's bound),
    // before it was: one asked in its last moments may come as it starts.
    EXPECT_EQ(probe.unanswered(), 0u);
    const e2e::StatusProbe::Span gone = probe.between(stopped, restarting - 500ms, restarting);
    EXPECT_GT(gone.asked, 0u);
    EXPECT_TRUE(gone.answeredBefore);
    const e2e::StatusProbe::Span all = probe.between(recording, Clock::now(), Clock::now());
    std::printf("[ figure ] /status: %zu asked, the slowest answered in %.0f ms (%.0f ms while the daemon was gone)\n",
                all.asked, all.slowestMs, gone.slowestMs);
    expectTheWorldKept();
    expectExitOnSigterm("back on PipeWire");
}

// Restarts of the daemon: a few to show what each leaves behind, ten for
// the measurement (CORV_PIPEWIRE_RESTARTS=10).
int restarts() {
    const char* v = std::getenv("CORV_PIPEWIRE_RESTARTS");
    const int n = v ? std::atoi(v) : 0;
    return n > 0 ? n : 3;
}

// Each restart of the daemon under a playing server is met, and the server
// is back on PipeWire after each, its world kept, and holds no more event
// descriptors after them than before: a stream the server destroyed itself
// once left those the daemon had just sent it unread, one or two a restart.
TEST_F(PipeWireReturn, EachRestartOfTheDaemonIsMetAndLeftBehind) {
    startDaemon();
    startServer();
    playTone();
    const auto restart = [&] {
        rig.stopDaemons();
        ASSERT_TRUE(reopenDone(false, "audio device lost: rendering on a timer until it returns", 5s))
            << peer.server.err();
        startDaemon();
        ASSERT_TRUE(reopenDone(true, "", 20s)) << peer.server.err() << rig.logText();
    };
    // What the first loss and return make once, for good.
    ASSERT_NO_FATAL_FAILURE(restart());
    const e2e::ProcessFigures start = e2e::processFigures(peer.server.pid());
    const int n = restarts();
    for (int k = 0; k < n; ++k) {
        SCOPED_TRACE("restart " + std::to_string(k));
        ASSERT_NO_FATAL_FAILURE(restart());
    }
    const e2e::ProcessFigures end = e2e::processFigures(peer.server.pid());
    std::printf("[ figure ] %d restarts of the daemon: event descriptors %d -> %d, descriptors %d -> %d, RSS %ld -> "
                "%ld kB\n",
                n, start.eventDescriptors, end.eventDescriptors, start.descriptors, end.descriptors, start.rssKb,
                end.rssKb);
    EXPECT_LE(end.eventDescriptors, start.eventDescriptors);
    expectTheWorldKept();
    expectExitOnSigterm("after the restarts");
}

TEST_F(PipeWireReturn, AServerStartedBeforeTheDaemonMovesOntoIt) {
    startServer();
    EXPECT_NE(peer.server.err().find("  no audio device: rendering on a timer until one appears\n"), std::string::npos)
        << peer.server.err();
    playTone();
    startDaemon();
    ASSERT_TRUE(reopenDone(true, "", 20s)) << peer.server.err() << rig.logText();
    const osc_test::Parsed current = peer.ask(Msg("/corvantine/devices/current"), "/corvantine/devices/current.reply");
    EXPECT_EQ(current.s(0), "System Default");
    EXPECT_EQ(current.s(1), "PipeWire");
    // It rendered on the timer until then, and says how long.
    EXPECT_GT(std::get<int64_t>(current.args.at(6)), 0);
    EXPECT_TRUE(serverNodeInGraph()) << rig.run({"/usr/bin/pw-cli", "ls", "Node"});
    expectTheWorldKept();
    expectExitOnSigterm("moved onto PipeWire");
}

// SIGTERM ends the server whatever its device does meanwhile.
struct EndingCase {
    const char* name;
    bool daemonAtStart;
    bool stopDaemon;
};

void PrintTo(const EndingCase& c, std::ostream* os) { *os << c.name; }

class PipeWireEnding : public PipeWireReturn, public ::testing::WithParamInterface<EndingCase> {};

TEST_P(PipeWireEnding, SigtermEndsTheServer) {
    const EndingCase& c = GetParam();
    if (c.daemonAtStart) startDaemon();
    startServer();
    playTone();
    if (c.stopDaemon) {
        rig.stopDaemons();
        ASSERT_TRUE(reopenDone(false, "audio device lost: rendering on a timer until it returns", 5s))
            << peer.server.err();
    }
    ASSERT_TRUE(peer.ask(Msg("/sync").i(2), "/synced").ok) << peer.server.err();
    expectExitOnSigterm(c.name);
}

INSTANTIATE_TEST_SUITE_P(States, PipeWireEnding,
                         ::testing::Values(EndingCase{"OnTheDaemon", true, false},
                                           EndingCase{"AfterTheDaemonWentAway", true, true},
                                           EndingCase{"NeverADaemon", false, false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace pipe_wire_return_test
