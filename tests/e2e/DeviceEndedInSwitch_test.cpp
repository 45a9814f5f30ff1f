// A JACK server that ends while a switch opens a device: 0, 10 and 30 ms
// into a hot switch's open, and as a failed driver switch's rollback opens
// JACK again. The server is stopped where it stands as the open begins,
// which holds the open in its first call on it, and ended that long after.
// Meanwhile every "/status" is answered within two seconds (a sanitized
// build on two busy cores takes up to one; the open that held the device
// layer held them five, the JACK library's wait); the switch is told as
// failed; the world is not rebuilt (no "restarting", no "/corvantine/setup",
// node 1000 still there) and keeps its rate; the loss is told; and once the
// JACK server runs again the device comes back with its two inputs.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "JackPlayingServer.h"
#include "JackRig.h"
#include "OscTestCodec.h"
#include "PrivateAlsaHome.h"
#include "ServerPeer.h"
#include "StatusProbe.h"
#include "TestLane.h"

using namespace std::chrono_literals;
using osc_test::Msg;
using osc_test::Parsed;
using Clock = std::chrono::steady_clock;

namespace device_ended_in_switch_test {
namespace {

size_t countOf(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// ALSA's only PCM leads nowhere: a switch to ALSA fails and goes back to JACK.
const char* const kRc = R"(
pcm.!default { type plug  slave.pcm "corv_no_such_pcm" }
)";

struct Row {
    const char* name;
    Msg request;
    // The answer that tells the switch's outcome.
    const char* done;
    // The line the server writes as the open the JACK server ends in begins.
    const char* openBegins;
    std::chrono::milliseconds into;
};

TEST(DeviceEndedInSwitch, TheSwitchFailsTheWorldStaysAndQuestionsAreAnswered) {
    const std::string jackd = e2e::findJackd();
    if (jackd.empty()) GTEST_SKIP() << "jackd is not installed (scripts/install-deps.sh installs jackd2)";
    CORV_SKIP_WHEN_EMULATED("the JACK server is ended at moments of a real-time open");
    // The JACK server waits a second for a client that does not close while
    // it ends: the open the server ends in is held in that end, as a user's
    // server whose client is busy is.
    e2e::PrivateJackServer jack(jackd, 48000, 256, "inswitch", 1000);
    ASSERT_TRUE(jack.waitReady(20s)) << jack.logText();
    e2e::PrivateHome home(kRc);
    e2e::ServerPeer peer;
    ASSERT_NO_FATAL_FAILURE(e2e::startPlayingOnJack(peer, jack, home));

    const Msg hot = Msg("/corvantine/devices/switch").s("system").f(48000.f).i(512);
    const char* const hotOpen = "[device-setup] calling setAudioDeviceSetup";
    const std::vector<Row> rows = {
        {"0 ms into a hot switch", hot, "/corvantine/devices/switch.done", hotOpen, 0ms},
        {"10 ms into a hot switch", hot, "/corvantine/devices/switch.done", hotOpen, 10ms},
        {"30 ms into a hot switch", hot, "/corvantine/devices/switch.done", hotOpen, 30ms},
        {"as a failed driver switch's rollback opens JACK again", Msg("/corvantine/drivers/switch").s("ALSA"),
         "/corvantine/drivers/switch.done", "restoring previous setup", 0ms},
    };
    std::printf("[ figure ] | JACK ended | slowest /status meanwhile | switch told | back after the restart |\n");
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        e2e::StatusProbe probe(peer.server.port());
        probe.start();
        const size_t opensBefore = countOf(peer.server.err(), row.openBegins);
        const Clock::time_point asked = Clock::now();
        peer.send(row.request);
        // The moment the open begins, as the server tells it.
        const auto end = asked + e2e::scaled(10s);
        while (countOf(peer.server.err(), row.openBegins) == opensBefore && Clock::now() < end)
            std::this_thread::sleep_for(1ms);
        jack.pause();
        ASSERT_LT(Clock::now(), end) << peer.server.err();
        std::this_thread::sleep_for(row.into);
        ASSERT_TRUE(jack.endPaused()) << jack.logText();

        const Clock::time_point ended = Clock::now();
        int outcome = -1;
        bool lossTold = false;
        for (const auto until = Clock::now() + e2e::scaled(20s); !(outcome >= 0 && lossTold) && Clock::now() < until;) {
            const auto d = peer.client.receive(200ms);
            if (!d) continue;
            const Parsed p = osc_test::parse(*d);
            if (p.address == row.done) outcome = p.i(0);
            if (p.address == "/corvantine/devices/reopen.done" && p.i(0) == 0 &&
                p.s(4) == "audio device lost: rendering on a timer until it returns")
                lossTold = true;
            EXPECT_NE(p.address, "/corvantine/setup") << peer.server.err();
            EXPECT_FALSE(p.address == "/corvantine/statechange" && p.s(0) == "restarting") << peer.server.err();
        }
        EXPECT_EQ(outcome, 0) << "a switch onto a device that ended is told as done, or not at all\n"
                              << peer.server.err();
        EXPECT_TRUE(lossTold) << peer.server.err();

        ASSERT_TRUE(jack.restart());
        const Clock::time_point restarted = Clock::now();
        bool back = false;
        for (const auto until = Clock::now() + e2e::scaled(20s); !back && Clock::now() < until;)
            if (const auto d = peer.client.receiveAddress("/corvantine/devices/reopen.done", 200ms))
                back = osc_test::parse(*d).i(0) == 1;
        ASSERT_TRUE(back) << peer.server.err() << jack.logText();
        const double backMs = std::chrono::duration<double, std::milli>(Clock::now() - restarted).count();
        ASSERT_TRUE(jack.waitReady(20s)) << jack.logText();

        const e2e::StatusProbe::Span during = probe.between(asked, restarted, Clock::now());
        probe.finish();
        EXPECT_GT(during.asked, 0u);
        EXPECT_TRUE(during.answeredBefore);
        EXPECT_LT(during.slowestMs, e2e::scaled(2000ms).count()) << peer.server.err();
        std::printf("[ figure ] | %s | %.0f ms | %s | %.0f ms | (end %.0f ms)\n", row.name, during.slowestMs,
                    outcome == 0 ? "failed" : outcome == 1 ? "done" : "not told", backMs,
                    std::chrono::duration<double, std::milli>(ended - asked).count());
        std::fflush(stdout);

        const Parsed current = peer.ask(Msg("/corvantine/devices/current"), "/corvantine/devices/current.reply");
        ASSERT_TRUE(current.ok) << peer.server.err();
        EXPECT_EQ(current.s(1), "JACK");
        EXPECT_EQ(current.i(4), 2) << "outputs";
        EXPECT_EQ(current.i(5), 2) << "inputs";
        const Parsed info = peer.ask(Msg("/n_query").i(1000), "/n_info");
        EXPECT_TRUE(info.ok && info.i(0) == 1000) << "the world was rebuilt\n" << peer.server.err();
    }
    const std::string err = peer.server.err();
    EXPECT_EQ(err.find("rebuilding"), std::string::npos) << err;
    EXPECT_EQ(err.find("sr=0 "), std::string::npos) << err;
    EXPECT_EQ(peer.server.stop(), 0) << peer.server.err();
}

}  // namespace
}  // namespace device_ended_in_switch_test
