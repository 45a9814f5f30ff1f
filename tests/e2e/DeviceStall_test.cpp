// A device that stops calling without going away: a private JACK server
// stopped for 3 s (SIGSTOP) and resumed, under clients that keep asking.
// The world moves onto the timer within a fraction of a second, told; the
// questions asked meanwhile are answered meanwhile; nodes that end during
// the stall are told ended; the device's next calls move the world back,
// told too; nothing is lost, nothing runs twice, the world stays.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>

#include "Eventually.h"
#include "JackPlayingServer.h"
#include "JackRig.h"
#include "OscTestCodec.h"
#include "PrivateAlsaHome.h"
#include "QXgfWriter.h"
#include "ServerPeer.h"
#include "StatusProbe.h"
#include "TestLane.h"
#include "ToneProbe.h"

using namespace std::chrono_literals;
using osc_test::Msg;

namespace device_stall_test {
namespace {

using Clock = std::chrono::steady_clock;

double msBetween(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double, std::milli>(b - a).count();
}

// A definition that ends its node after `seconds`.
std::string shortNote(float seconds) {
    qxgf::Def def("short-note");
    const int line = def.unit("Line", qxgf::kControl, {def.k(0.f), def.k(0.f), def.k(seconds), def.k(2.f)},
                              {qxgf::kControl});
    def.unit("Out", qxgf::kControl, {def.k(0.f), qxgf::U(line)}, {});
    return qxgf::file({def});
}

class DeviceStall : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string jackd = e2e::findJackd();
        if (jackd.empty()) GTEST_SKIP() << "jackd is not installed (scripts/install-deps.sh installs jackd2)";
        CORV_SKIP_WHEN_EMULATED("a stall is judged on real-time device pacing");
        jack = std::make_unique<e2e::PrivateJackServer>(jackd, 48000, 256, "stall");
        ASSERT_TRUE(jack->started());
        ASSERT_TRUE(jack->waitReady(20s)) << jack->logText();
        ASSERT_NO_FATAL_FAILURE(e2e::startPlayingOnJack(peer, *jack, home, {shortNote(1.5f)}));
    }

    e2e::PrivateHome home{e2e::kJackPcmRc};
    std::unique_ptr<e2e::PrivateJackServer> jack;
    e2e::ServerPeer peer;
};

TEST_F(DeviceStall, AThreeSecondStallIsMetOnTheTimerAndTheDeviceTakenBack) {
    e2e::StatusProbe probe(peer.server.port());
    probe.start();
    // A second client numbers its questions: each must be answered once.
    e2e::UdpClient counter;
    std::map<int, int> answers;
    int asked = 0;
    auto takeAnswers = [&](std::chrono::milliseconds wait) {
        while (const auto r = counter.receive(wait)) {
            const osc_test::Parsed p = osc_test::parse(*r);
            if (p.address == "/synced") ++answers[p.i(0)];
            wait = 0ms;
        }
    };
    auto ask = [&](int n) {
        counter.send(peer.server.port(), Msg("/sync").i(n).bytes());
        takeAnswers(0ms);
    };

    // Nodes that end 1.5 s after they start: the four started here end
    // during the stall.
    for (int i = 0; i < 4; ++i) peer.send(Msg("/s_new").s("short-note").i(2000 + i).i(0).i(0));
    ASSERT_TRUE(peer.ask(Msg("/sync").i(2), "/synced").ok) << peer.server.err();

    std::set<int> ended;
    bool stallTold = false, returnTold = false;
    Clock::time_point stallToldAt, returnToldAt;
    auto readNotices = [&](std::chrono::milliseconds wait) {
        while (const auto r = peer.client.receive(wait)) {
            const osc_test::Parsed p = osc_test::parse(*r);
            if (p.address == "/n_end") ended.insert(p.i(0));
            if (p.address == "/corvantine/devices/reopen.done" && p.i(0) == 0 &&
                p.s(4) == "audio device stalled: rendering on a timer until it calls again" && !stallTold) {
                stallTold = true;
                stallToldAt = Clock::now();
            }
            if (p.address == "/corvantine/devices/reopen.done" && p.i(0) == 1 && !returnTold) {
                returnTold = true;
                returnToldAt = Clock::now();
            }
            wait = 0ms;
        }
    };

    jack->pause();
    const auto paused = Clock::now();
    // The length of the stall is what is tested: questions go on meanwhile.
    while (Clock::now() < paused + 3s) {
        ask(++asked);
        readNotices(20ms);
    }
    // Made during the stall: one node, made once.
    peer.send(Msg("/s_new").s("device-tone").i(3000).i(0).i(0).s("amp").f(0.f));
    jack->resume();
    const auto resumed = Clock::now();
    for (const auto end = Clock::now() + e2e::scaled(10s); !returnTold && Clock::now() < end;) {
        ask(++asked);
        readNotices(20ms);
    }
    probe.finish();
    ASSERT_TRUE(stallTold) << peer.server.err();
    ASSERT_TRUE(returnTold) << peer.server.err();
    // The stall was told while it lasted, and the return once it ended.
    EXPECT_LT(stallToldAt, resumed);
    EXPECT_GT(returnToldAt, resumed);
    std::printf("[ figure ] the stall told %.0f ms after the JACK server stopped; the return %.0f ms after it "
                "resumed\n",
                msBetween(paused, stallToldAt), msBetween(resumed, returnToldAt));

    // Every question asked during the stall, up to half a second (an
    // answer's bound) before it ended, was answered during it.
    const e2e::StatusProbe::Span during = probe.between(paused, resumed - 500ms, resumed);
    EXPECT_GT(during.asked, 0u);
    EXPECT_TRUE(during.answeredBefore);
    std::printf("[ figure ] /status during the stall: %zu asked, the slowest answered in %.0f ms\n", during.asked,
                during.slowestMs);

    // Nothing lost, nothing twice.
    ASSERT_TRUE(e2e::eventually(
        [&] {
            takeAnswers(20ms);
            return int(answers.size()) == asked;
        },
        5s, 20ms))
        << answers.size() << " of " << asked << " answered";
    for (const auto& [n, times] : answers) EXPECT_EQ(times, 1) << "/sync " << n;
    readNotices(100ms);
    EXPECT_EQ(ended, (std::set<int>{2000, 2001, 2002, 2003}));

    // The world stays: the nodes from before and during the stall.
    for (const int node : {1000, 3000}) {
        const osc_test::Parsed info = peer.ask(Msg("/n_query").i(node), "/n_info");
        EXPECT_TRUE(info.ok && info.i(0) == node) << node << "\n" << peer.server.err();
    }
    const std::string err = peer.server.err();
    EXPECT_EQ(err.find("rebuilding"), std::string::npos) << err;
    EXPECT_EQ(err.find("went away"), std::string::npos) << err;
    EXPECT_NE(err.find("[watchdog] audio device calls again \xE2\x80\x94 back on system 48000 Hz buf=256, the world "
                       "kept"),
              std::string::npos)
        << err;
    // The blocks the timer rendered in the device's place are counted.
    const osc_test::Parsed current = peer.ask(Msg("/corvantine/devices/current"), "/corvantine/devices/current.reply");
    ASSERT_TRUE(current.ok) << err;
    EXPECT_EQ(current.s(1), "JACK");
    const int64_t timerBlocks = std::get<int64_t>(current.args.at(6));
    std::printf("[ figure ] %lld blocks rendered on the timer (%.2f s)\n", static_cast<long long>(timerBlocks),
                double(timerBlocks) * 128 / 48000);
    EXPECT_GT(timerBlocks, 0);
    EXPECT_EQ(peer.server.stop(), 0) << peer.server.err();
}

// A JACK server stopped where it stands accepts a client's connection and
// answers nothing: a listing asked for while it is stopped, and a listing
// client that keeps asking, ask it nothing and are answered meanwhile; the
// stall is met as a stall, the device taken back, nothing gone away.
TEST_F(DeviceStall, ListingsWhileTheServerIsStoppedAskItNothing) {
    std::atomic<bool> stop{false}, held{false}, idle{false};
    std::atomic<int> listings{0};
    // One listing at a time, each once the last is answered; held, it asks
    // nothing more and says so once the last is answered.
    std::thread listing([&] {
        e2e::UdpClient c;
        while (!stop.load()) {
            const bool holding = held.load();
            idle.store(holding);
            if (holding) {
                std::this_thread::sleep_for(1ms);
                continue;
            }
            c.send(peer.server.port(), Msg("/corvantine/devices/list").bytes());
            for (const auto end = Clock::now() + 2s; Clock::now() < end && !stop.load();)
                if (const auto r = c.receive(20ms); r && osc_test::parse(*r).address == "/corvantine/devices/list.done") {
                    ++listings;
                    break;
                }
        }
    });
    // Stopped between two listings: an open that already waits on the
    // server when it stops waits as the JACK library makes it (the
    // kills-then-stalls test keeps its stalls clear of that); every listing
    // begun while it is stopped is what is tested.
    while (listings.load() < 2) std::this_thread::sleep_for(1ms);
    held.store(true);
    while (!idle.load()) std::this_thread::sleep_for(1ms);
    jack->pause();
    held.store(false);
    const auto paused = Clock::now();
    const int listedBefore = listings.load();
    e2e::UdpClient asker;
    asker.send(peer.server.port(), Msg("/corvantine/devices/list").bytes());
    bool listed = false;
    for (const auto end = paused + 2500ms; !listed && Clock::now() < end;)
        if (const auto r = asker.receive(50ms)) listed = osc_test::parse(*r).address == "/corvantine/devices/list.done";
    const auto listedAt = Clock::now();
    bool stallTold = false;
    // Stopped for a second and a half at least, and until the stall is told.
    for (const auto end = paused + e2e::scaled(5s); Clock::now() < end && !(stallTold && Clock::now() >= paused + 1500ms);)
        if (const auto d = peer.client.receiveAddress("/corvantine/devices/reopen.done", 50ms))
            stallTold = stallTold || osc_test::parse(*d).s(4) == "audio device stalled: rendering on a timer until it calls again";
    const int listedWhileStopped = listings.load() - listedBefore;
    const double stoppedMs = msBetween(paused, Clock::now());
    jack->resume();
    bool returnTold = false;
    for (const auto end = Clock::now() + e2e::scaled(10s); !returnTold && Clock::now() < end;)
        if (const auto d = peer.client.receiveAddress("/corvantine/devices/reopen.done", 100ms))
            returnTold = osc_test::parse(*d).i(0) == 1;
    stop.store(true);
    listing.join();
    const std::string err = peer.server.err();
    EXPECT_TRUE(listed) << err;
    std::printf("[ figure ] a listing asked for as the JACK server stopped answered in %.0f ms; %d listings "
                "answered in the %.0f ms it was stopped\n",
                msBetween(paused, listedAt), listedWhileStopped, stoppedMs);
    EXPECT_TRUE(stallTold) << err;
    EXPECT_TRUE(returnTold) << err;
    EXPECT_GT(listedWhileStopped, 2) << "the listing client was answered nothing while the server was stopped\n" << err;
    EXPECT_EQ(err.find("went away"), std::string::npos) << err;
    EXPECT_EQ(err.find("rebuilding"), std::string::npos) << err;
    const osc_test::Parsed info = peer.ask(Msg("/n_query").i(1000), "/n_info");
    EXPECT_TRUE(info.ok && info.i(0) == 1000) << err;
    EXPECT_EQ(peer.server.stop(), 0) << peer.server.err();
}

// SIGTERM during a stall ends the server: nothing waits for the stopped
// JACK server.
TEST_F(DeviceStall, SigtermDuringAStallEndsTheServer) {
    jack->pause();
    bool told = false;
    for (const auto end = Clock::now() + e2e::scaled(5s); !told && Clock::now() < end;)
        if (const auto d = peer.client.receiveAddress("/corvantine/devices/reopen.done", 200ms))
            told = osc_test::parse(*d).i(0) == 0;
    ASSERT_TRUE(told) << peer.server.err();
    const auto stopping = Clock::now();
    EXPECT_EQ(peer.server.stop(SIGTERM, 5s), 0) << peer.server.err();
    std::printf("[ figure ] exit %.0f ms after SIGTERM during a stall\n", msBetween(stopping, Clock::now()));
    // The JACK server, running again, drops the client of the process that
    // ended before it is itself ended: ending it meanwhile waits its client
    // timeout out twice.
    jack->resume();
    e2e::JackRecorder lister;
    ASSERT_TRUE(lister.open(jack->name(), "corv-lister"));
    EXPECT_TRUE(e2e::eventually(
        [&] {
            for (const std::string& port : lister.foreignOutputPorts())
                if (port.rfind("Corvantine:", 0) == 0) return false;
            return true;
        },
        10s, 20ms));
}

}  // namespace
}  // namespace device_stall_test
