// A device that goes away or only pauses under clients that keep sending:
// a private JACK server on its dummy back end is ended and started again,
// or stopped and resumed, while clients send untimed commands at a steady
// pace. Every command is answered (or refused with a reason), the world
// keeps its nodes and definitions, and a pause is no slow device.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Eventually.h"
#include "JackPlayingServer.h"
#include "JackRig.h"
#include "OscTestCodec.h"
#include "PacedClient.h"
#include "PrivateAlsaHome.h"
#include "ServerPeer.h"
#include "TestLane.h"
#include "ToneProbe.h"

using namespace std::chrono_literals;
using osc_test::Msg;

namespace device_loss_test {
namespace {

size_t countOf(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

double msSince(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
}

class DeviceLoss : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string jackd = e2e::findJackd();
        if (jackd.empty()) GTEST_SKIP() << "jackd is not installed (scripts/install-deps.sh installs jackd2)";
        CORV_SKIP_WHEN_EMULATED("the device's loss and return are judged on real-time device pacing");
        jack = std::make_unique<e2e::PrivateJackServer>(jackd, 48000, 256, "loss");
        ASSERT_TRUE(jack->started());
        ASSERT_TRUE(jack->waitReady(20s)) << jack->logText();
        ASSERT_NO_FATAL_FAILURE(e2e::startPlayingOnJack(peer, *jack, home));
        for (int i = 0; i < kClients; ++i) clients.push_back(std::make_unique<e2e::PacedClient>(peer.server.port(), i + 1));
        for (auto& c : clients) c->start();
    }
    // Stops the clients' traffic and waits for every answer; then the world
    // still holds the node and the definition.
    void expectEveryCommandAnsweredAndTheWorldKept() {
        for (auto& c : clients) c->stopSending();
        int sent = 0, refused = 0, unanswered = 0;
        for (auto& c : clients) {
            EXPECT_TRUE(e2e::eventually([&] { return c->unanswered() <= 0; }, 10s))
                << c->unanswered() << "\n" << peer.server.err();
            EXPECT_EQ(c->bareRefusals(), 0);
            sent += c->sent();
            refused += c->refusals();
            unanswered += std::max(c->unanswered(), 0);
        }
        for (auto& c : clients) c->finish();
        std::printf("[ figure ] %d commands from %d clients, %d refused with a reason, %d unanswered\n", sent,
                    kClients, refused, unanswered);
        const osc_test::Parsed info = peer.ask(Msg("/n_query").i(1000), "/n_info");
        EXPECT_TRUE(info.ok && info.i(0) == 1000) << peer.server.err();
        peer.send(Msg("/s_new").s("device-tone").i(1001).i(0).i(0));
        const osc_test::Parsed go = peer.ask(Msg("/n_query").i(1001), "/n_info");
        EXPECT_TRUE(go.ok && go.i(0) == 1001) << "the definition is gone\n" << peer.server.err();
        const std::string err = peer.server.err();
        EXPECT_EQ(err.find("rebuilding"), std::string::npos) << err;
        EXPECT_EQ(err.find("rate skew"), std::string::npos) << err;
        EXPECT_EQ(peer.server.stop(), 0) << peer.server.err();
    }

    // Waits for the engine's notice of a reopen's outcome: a success, or a
    // failure that says `reason`; others (a retry that failed) are passed by.
    bool waitForReopenDone(bool success, const std::string& reason = {}) {
        for (const auto end = std::chrono::steady_clock::now() + e2e::scaled(10s);
             std::chrono::steady_clock::now() < end;)
            if (const auto d = peer.client.receiveAddress("/corvantine/devices/reopen.done", 1s)) {
                const osc_test::Parsed p = osc_test::parse(*d);
                if (p.tags == ",isfis" && p.i(0) == (success ? 1 : 0) && (success || p.s(4) == reason)) return true;
            }
        return false;
    }

    // The JACK server ended and, a second later, started again `rounds`
    // times; the server tells its subscribers that the device went away,
    // and then that it is back.
    void killAndRestart(int rounds) {
        double noticeMs = 0, returnMs = 0, worstReturnMs = 0;
        for (int n = 1; n <= rounds; ++n) {
            SCOPED_TRACE("round " + std::to_string(n));
            ASSERT_TRUE(jack->stop());
            const auto stopped = std::chrono::steady_clock::now();
            ASSERT_TRUE(waitForReopenDone(false, "audio device lost: rendering on a timer until it returns"))
                << peer.server.err();
            noticeMs += msSince(stopped);
            // Gone for a second, as a user's restart of it: the length of the
            // absence is what is tested, not a wait.
            std::this_thread::sleep_until(stopped + 1s);
            ASSERT_TRUE(jack->restart());
            const auto restarted = std::chrono::steady_clock::now();
            ASSERT_TRUE(waitForReopenDone(true)) << peer.server.err() << jack->logText();
            returnMs += msSince(restarted);
            worstReturnMs = std::max(worstReturnMs, msSince(restarted));
            ASSERT_EQ(countOf(peer.server.err(), "[recover] back on JACK"), size_t(n)) << peer.server.err();
            // The return's report lists the devices, opening JACK clients of
            // its own: a stall that begins while it lists is not a plain
            // stall (the opens wait on the stopped server, and the device has
            // been seen to go with them), so the stalls below wait for it.
            ASSERT_TRUE(e2e::eventually([&] { return countOf(peer.server.err(), "[device-list] ") >= size_t(n); },
                                        10s))
                << peer.server.err();
            ASSERT_TRUE(jack->waitReady(20s)) << jack->logText();
        }
        std::printf("[ figure ] %d kills: the loss told %.0f ms after jackd ended, the return %.0f ms after jackd "
                    "was started again (means; the longest %.0f ms)\n",
                    rounds, noticeMs / rounds, returnMs / rounds, worstReturnMs);
    }

    // The JACK server stopped for 2 s and resumed `rounds` times: each stall
    // moves the world onto the timer, told, and the device's next calls move
    // it back, told too; a stall is neither a loss nor a slow device.
    void stall(int rounds) {
        for (int n = 1; n <= rounds; ++n) {
            SCOPED_TRACE("stall " + std::to_string(n));
            // What this stall writes, from its start to its return: a kill
            // before it is told as a loss, and on a loaded machine so may be
            // the device a JACK server just started again drops before the
            // stalls begin.
            const size_t from = peer.server.err().size();
            jack->pause();
            const auto paused = std::chrono::steady_clock::now();
            ASSERT_TRUE(waitForReopenDone(false, "audio device stalled: rendering on a timer until it calls again"))
                << peer.server.err();
            // The length of the stall is what is tested, not a wait.
            std::this_thread::sleep_until(paused + 2s);
            jack->resume();
            ASSERT_TRUE(waitForReopenDone(true)) << peer.server.err();
            ASSERT_TRUE(peer.ask(Msg("/sync").i(100 + n), "/synced", 10s).ok) << peer.server.err();
            EXPECT_EQ(peer.server.err().find("went away", from), std::string::npos) << peer.server.err();
        }
    }

    static constexpr int kClients = 4;
    e2e::PrivateHome home{e2e::kJackPcmRc};
    std::unique_ptr<e2e::PrivateJackServer> jack;
    e2e::ServerPeer peer;
    std::vector<std::unique_ptr<e2e::PacedClient>> clients;
};

TEST_F(DeviceLoss, JackEndedAndStartedAgainUnderClientsLosesNoCommandAndKeepsTheWorld) {
    ASSERT_NO_FATAL_FAILURE(killAndRestart(3));
    expectEveryCommandAnsweredAndTheWorldKept();
}

TEST_F(DeviceLoss, JackStalledUnderClientsLosesNoCommandAndIsNoSlowDevice) {
    ASSERT_NO_FATAL_FAILURE(stall(3));
    expectEveryCommandAnsweredAndTheWorldKept();
}

// Kills and then stalls of one JACK server under one server: after its
// losses and returns a stall is still met as a stall, not as a loss. One
// kill and two stalls by default; the figures for twenty kills and ten
// stalls with CORV_DEVICE_LOSS_ROUNDS=10 (the kills are twice the rounds).
TEST_F(DeviceLoss, KillsThenStallsOfOneJackServer) {
    const char* v = std::getenv("CORV_DEVICE_LOSS_ROUNDS");
    const int rounds = v != nullptr && std::atoi(v) > 0 ? std::atoi(v) : 0;
    ASSERT_NO_FATAL_FAILURE(killAndRestart(rounds > 0 ? 2 * rounds : 1));
    ASSERT_NO_FATAL_FAILURE(stall(rounds > 0 ? rounds : 2));
    expectEveryCommandAnsweredAndTheWorldKept();
}

// The open device's row in the listing has the channel counts it opened
// with.
TEST_F(DeviceLoss, TheListingShowsTheOpenDevicesChannelCounts) {
    for (auto& c : clients) c->finish();
    const osc_test::Parsed current = peer.ask(Msg("/corvantine/devices/current"), "/corvantine/devices/current.reply");
    ASSERT_TRUE(current.ok) << peer.server.err();
    ASSERT_EQ(current.s(0), "system");
    e2e::UdpClient& client = peer.client;
    client.send(peer.server.port(), Msg("/corvantine/devices/list").bytes());
    bool found = false;
    for (;;) {
        const auto packet = client.receive(5s);
        ASSERT_TRUE(packet) << peer.server.err();
        const osc_test::Parsed p = osc_test::parse(*packet);
        if (p.address == "/corvantine/devices/list.done") break;
        if (p.address != "/corvantine/devices/list.reply" || p.s(0) != "system" || p.s(1) != "JACK") continue;
        found = true;
        EXPECT_EQ(p.i(2), current.i(4)) << "outputs";
        EXPECT_EQ(p.i(3), current.i(5)) << "inputs";
    }
    EXPECT_TRUE(found) << peer.server.err();
    EXPECT_EQ(peer.server.stop(), 0) << peer.server.err();
}

}  // namespace
}  // namespace device_loss_test
