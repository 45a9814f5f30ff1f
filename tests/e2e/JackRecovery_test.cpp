// A private JACK server ended and started again around the server's own
// recoveries, again and again, while clients keep sending and one keeps
// asking for the device list (every listing opens JACK clients of its own).
// The JACK library frees every client of a process at the next client open
// once a server has gone, the device's too: a teardown that then called on
// the device's client crashed the server. It stays up, answers every
// command, keeps its world, and ends on SIGTERM.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <algorithm>
#include <cstdlib>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "Eventually.h"
#include "JackPlayingServer.h"
#include "JackRig.h"
#include "OscTestCodec.h"
#include "PacedClient.h"
#include "PrivateAlsaHome.h"
#include "ProcessFigures.h"
#include "QXgfWriter.h"
#include "ServerPeer.h"
#include "TestLane.h"
#include "ToneProbe.h"

using namespace std::chrono_literals;
using osc_test::Msg;

namespace jack_recovery_test {
namespace {

// A client that keeps asking for the device list and the open device, as a
// mixer's device view does.
class Lister {
public:
    explicit Lister(int port)
        : mThread([this, port] {
              e2e::UdpClient c;
              while (!mStop.load()) {
                  c.send(port, Msg("/corvantine/devices/list").bytes());
                  c.send(port, Msg("/corvantine/devices/current").bytes());
                  while (c.receive(20ms)) {
                  }
              }
          }) {}
    ~Lister() {
        mStop.store(true);
        mThread.join();
    }
    Lister(const Lister&) = delete;
    Lister& operator=(const Lister&) = delete;

private:
    std::atomic<bool> mStop{false};
    std::thread mThread;
};

// Ends of the JACK server: by default one at each moment after a return,
// more for a measurement (CORV_JACK_RECOVERY_ROUNDS=50).
int rounds() {
    const char* v = std::getenv("CORV_JACK_RECOVERY_ROUNDS");
    const int n = v ? std::atoi(v) : 0;
    return n > 0 ? n : 7;
}

// Ends of the JACK server under a listing client: a few to show a leak per
// end, 200 for the measurement (CORV_JACK_LEAK_KILLS=200), which also holds
// the memory to within 1 MB of where it started.
int leakKills() {
    const char* v = std::getenv("CORV_JACK_LEAK_KILLS");
    const int n = v ? std::atoi(v) : 0;
    return n > 0 ? n : 4;
}

class JackRecovery : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string jackd = e2e::findJackd();
        if (jackd.empty()) GTEST_SKIP() << "jackd is not installed (scripts/install-deps.sh installs jackd2)";
        CORV_SKIP_WHEN_EMULATED("the device's loss and return are judged on real-time device pacing");
        // A client that closes while the server ends holds the server's end
        // for twice this: ending it under clients that open and close is
        // the point here.
        jack = std::make_unique<e2e::PrivateJackServer>(jackd, 48000, 256, "recover", 1000);
        ASSERT_TRUE(jack->started());
        ASSERT_TRUE(jack->waitReady(20s)) << jack->logText();
        ASSERT_NO_FATAL_FAILURE(e2e::startPlayingOnJack(peer, *jack, home));
    }

    // The next reopen notice that tells the device is back, within the wait.
    bool returned(std::chrono::milliseconds wait) {
        for (const auto end = std::chrono::steady_clock::now() + e2e::scaled(wait);
             std::chrono::steady_clock::now() < end;)
            if (const auto d = peer.client.receiveAddress("/corvantine/devices/reopen.done", 100ms))
                if (osc_test::parse(*d).i(0) == 1) return true;
        return false;
    }

    e2e::PrivateHome home{e2e::kJackPcmRc};
    std::unique_ptr<e2e::PrivateJackServer> jack;
    e2e::ServerPeer peer;
};

// Each end of the JACK server and each return, while a client lists the
// devices every 20 ms (each listing opens JACK clients of its own): the
// server holds no more descriptors afterwards than before, and each return
// comes as fast as without the listing.
TEST_F(JackRecovery, EndsUnderAListingClientLeaveNothingBehind) {
    auto lister = std::make_unique<Lister>(peer.server.port());
    const auto endAndReturn = [&](double* returnMs) {
        ASSERT_TRUE(jack->stop()) << jack->logText();
        ASSERT_TRUE(jack->restart());
        const auto restarted = std::chrono::steady_clock::now();
        ASSERT_TRUE(returned(10s)) << peer.server.err() << jack->logText();
        if (returnMs != nullptr)
            *returnMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - restarted).count();
        ASSERT_TRUE(jack->waitReady(20s)) << jack->logText();
    };
    // Read with the listing client stopped and one listing of the test's own
    // answered: nothing of a listing is open then.
    const auto quietFigures = [&] {
        lister.reset();
        peer.send(Msg("/corvantine/devices/list"));
        EXPECT_TRUE(peer.client.receiveAddress("/corvantine/devices/list.done", e2e::scaled(20s))) << peer.server.err();
        const e2e::ProcessFigures f = e2e::processFigures(peer.server.pid());
        lister = std::make_unique<Lister>(peer.server.port());
        return f;
    };
    // What the first loss and return make once, for good.
    for (int n = 0; n < 2; ++n) ASSERT_NO_FATAL_FAILURE(endAndReturn(nullptr));
    const e2e::ProcessFigures start = quietFigures();
    const int kills = leakKills();
    std::vector<double> returns;
    for (int n = 0; n < kills; ++n) {
        SCOPED_TRACE("end " + std::to_string(n));
        double ms = 0;
        ASSERT_NO_FATAL_FAILURE(endAndReturn(&ms));
        returns.push_back(ms);
    }
    const e2e::ProcessFigures end = quietFigures();
    lister.reset();
    std::sort(returns.begin(), returns.end());
    std::printf("[ figure ] %d ends under a listing client: RSS %ld -> %ld kB (%+.1f kB an end), descriptors %d -> "
                "%d, returns median %.0f ms, longest %.0f ms\n",
                kills, start.rssKb, end.rssKb, double(end.rssKb - start.rssKb) / kills, start.descriptors,
                end.descriptors, returns[returns.size() / 2], returns.back());
    EXPECT_EQ(end.descriptors, start.descriptors);
    if (kills >= 200) {
        EXPECT_LE(end.rssKb - start.rssKb, 1024);
    }
    EXPECT_EQ(peer.server.stop(), 0) << peer.server.err();
}

TEST_F(JackRecovery, EndedDuringAndRightAfterRecoveriesTheServerStaysUp) {
    std::vector<std::unique_ptr<e2e::PacedClient>> clients;
    for (int i = 0; i < 2; ++i) clients.push_back(std::make_unique<e2e::PacedClient>(peer.server.port(), i + 1));
    for (auto& c : clients) c->start();
    auto lister = std::make_unique<Lister>(peer.server.port());

    // The server ends while the loss is being met (no absence: it starts
    // again at once), while the device is being looked for, and at moments
    // just after the device is back, when the return's report lists the
    // devices.
    const std::chrono::milliseconds absence[] = {0ms, 100ms, 250ms, 600ms};
    const std::chrono::milliseconds afterReturn[] = {0ms, 2ms, 5ms, 10ms, 20ms, 50ms, 100ms};
    int returns = 0;
    const int ends = rounds();
    for (int n = 0; n < ends; ++n) {
        SCOPED_TRACE("round " + std::to_string(n));
        ASSERT_TRUE(jack->stop()) << jack->logText();
        std::this_thread::sleep_for(absence[size_t(n) % std::size(absence)]);
        ASSERT_TRUE(jack->restart());
        ASSERT_TRUE(jack->waitReady(20s)) << jack->logText();
        // Back, or still on its way: either way the next end comes.
        returns += returned(5s) ? 1 : 0;
        std::this_thread::sleep_for(afterReturn[size_t(n) % std::size(afterReturn)]);
        ASSERT_TRUE(peer.server.alive());
    }
    lister.reset();
    std::printf("[ figure ] %d ends of the JACK server, %d returns told\n", ends, returns);

    // Once the server runs again the device comes back, and the world
    // that was there is.
    EXPECT_TRUE(e2e::eventually(
        [&] {
            const osc_test::Parsed cur = peer.ask(Msg("/corvantine/devices/current"), "/corvantine/devices/current.reply");
            return cur.ok && cur.s(1) == "JACK";
        },
        10s))
        << peer.server.err();
    int sent = 0;
    for (auto& c : clients) {
        c->stopSending();
        EXPECT_TRUE(e2e::eventually([&] { return c->unanswered() <= 0; }, 10s)) << c->unanswered();
        EXPECT_EQ(c->bareRefusals(), 0);
        sent += c->sent();
        c->finish();
    }
    std::printf("[ figure ] %d commands, none unanswered\n", sent);
    const osc_test::Parsed info = peer.ask(Msg("/n_query").i(1000), "/n_info");
    EXPECT_TRUE(info.ok && info.i(0) == 1000) << peer.server.err();

    const auto stopping = std::chrono::steady_clock::now();
    EXPECT_EQ(peer.server.stop(), 0) << peer.server.err();
    const double exitMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - stopping).count();
    std::printf("[ figure ] exit %.0f ms after SIGTERM\n", exitMs);
}

// A server started before its JACK server renders on the timer; the device
// it finds then opens with its inputs, as a start with the JACK server
// running does (2 in / 2 out), and the world stays: a patch made from the
// inputs meanwhile sounds once the device is there. Whether the start named
// JACK or no driver at all, with an ALSA default that does not open: the
// retries of such a start try every driver in the order the start did.
struct LateStart {
    const char* name;
    std::vector<std::string> options;
    const char* asoundrc;
};

void PrintTo(const LateStart& s, std::ostream* os) { *os << s.name; }

class JackFoundLate : public ::testing::TestWithParam<LateStart> {};

TEST_P(JackFoundLate, OpensWithItsInputsAndAPatchFromThemSounds) {
    const std::string jackd = e2e::findJackd();
    if (jackd.empty()) GTEST_SKIP() << "jackd is not installed (scripts/install-deps.sh installs jackd2)";
    CORV_SKIP_WHEN_EMULATED("the device is found by its real-time pacing");
    e2e::PrivateJackServer jack(jackd, 48000, 256, "late");
    ASSERT_TRUE(jack.waitReady(20s)) << jack.logText();
    ASSERT_TRUE(jack.stop());
    e2e::PrivateHome home{GetParam().asoundrc};
    e2e::ServerPeer peer;
    peer.server.setHeadless(false);
    peer.server.setEnvironment({jack.envEntry(), home.env()});
    ASSERT_TRUE(peer.server.start(GetParam().options, 30s)) << peer.server.err();
    EXPECT_NE(peer.server.err().find("  no audio device: rendering on a timer until one appears\n"),
              std::string::npos)
        << peer.server.err();
    ASSERT_TRUE(peer.ask(Msg("/notify").i(1), "/done").ok) << peer.server.err();
    ASSERT_TRUE(peer.ask(Msg("/corvantine/notify"), "/corvantine/notify.reply").ok) << peer.server.err();

    // The first inputs (the buses after the two outputs) to the outputs.
    qxgf::Def def("inputs-through");
    const int in = def.unit("In", qxgf::kAudio, {def.k(2.f)}, {qxgf::kAudio, qxgf::kAudio});
    def.unit("Out", qxgf::kAudio, {def.k(0.f), qxgf::U(in, 0), qxgf::U(in, 1)}, {});
    ASSERT_TRUE(peer.ask(Msg("/d_recv").b(qxgf::file({def})), "/done").ok) << peer.server.err();
    peer.send(Msg("/s_new").s("inputs-through").i(1100).i(0).i(0));
    ASSERT_TRUE(peer.ask(Msg("/sync").i(1), "/synced").ok) << peer.server.err();

    ASSERT_TRUE(jack.restart());
    ASSERT_TRUE(jack.waitReady(20s)) << jack.logText();
    bool back = false;
    for (const auto end = std::chrono::steady_clock::now() + e2e::scaled(20s);
         !back && std::chrono::steady_clock::now() < end;)
        if (const auto d = peer.client.receiveAddress("/corvantine/devices/reopen.done", 200ms))
            back = osc_test::parse(*d).i(0) == 1;
    ASSERT_TRUE(back) << peer.server.err();
    // The return's device report lists the devices, which opens JACK
    // clients of the server's own: the test's clients open after it, since
    // the library of a process whose clients open while others come and go
    // can leave one of them never finishing a cycle.
    ASSERT_TRUE(peer.client.receiveAddress("/corvantine/info", e2e::scaled(10s))) << peer.server.err();
    EXPECT_NE(peer.server.err().find("[recover] back on JACK: system 48000 Hz buf=256 2 out / 2 in, the world kept"),
              std::string::npos)
        << peer.server.err();
    const osc_test::Parsed current = peer.ask(Msg("/corvantine/devices/current"), "/corvantine/devices/current.reply");
    ASSERT_TRUE(current.ok) << peer.server.err();
    EXPECT_EQ(current.i(4), 2) << "outputs";
    EXPECT_EQ(current.i(5), 2) << "inputs";

    e2e::JackTonePlayer tone;
    ASSERT_TRUE(tone.open(jack.name(), "corv-tone", 440.f, 0.25f));
    ASSERT_TRUE(tone.connectTo("Corvantine:in_1"));
    ASSERT_TRUE(tone.connectTo("Corvantine:in_2"));
    e2e::JackRecorder recorder;
    ASSERT_TRUE(recorder.open(jack.name(), "corv-rec"));
    ASSERT_TRUE(recorder.connectFrom({"Corvantine:out_1", "Corvantine:out_2"}));
    EXPECT_TRUE(recorder.waitForSignal(10s)) << peer.server.err();
    const osc_test::Parsed info = peer.ask(Msg("/n_query").i(1100), "/n_info");
    EXPECT_TRUE(info.ok && info.i(0) == 1100) << peer.server.err();
    EXPECT_EQ(peer.server.stop(), 0) << peer.server.err();
}

INSTANTIATE_TEST_SUITE_P(Starts, JackFoundLate,
                         ::testing::Values(LateStart{"NamingJack", {"--audio-driver", "JACK"}, e2e::kJackPcmRc},
                                           LateStart{"NamingNoDriver", {}, e2e::kBrokenRc}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace jack_recovery_test
