// libjack deactivates a client by cancelling its process thread: a callback
// caught inside C++ code at that moment (a lock, a destructor, unwinding)
// would end the process. This drives it: 1,000 voices render at JACK's
// period of 64 while the server is moved away from JACK and back 200 times,
// by device reopens and by driver switches to ALSA (through the JACK PCM, so
// the render stays paced), each followed by a "/sync" the server must
// answer. It takes minutes, so it runs only when asked for:
//   e2e_tests_N --gtest_also_run_disabled_tests --gtest_filter='*JackSwitchStress*'

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

#include "JackRig.h"
#include "OscTestCodec.h"
#include "PrivateAlsaHome.h"
#include "ServerPeer.h"
#include "TestLane.h"
#include "ToneProbe.h"

using namespace std::chrono_literals;
using osc_test::Msg;

namespace jack_switch_stress_test {
namespace {

constexpr int kVoices = 1000;
constexpr int kSwitches = 200;

TEST(JackSwitchStress, DISABLED_TwoHundredSwitchesAwayFromJackWhileAThousandVoicesRender) {
    const std::string jackd = e2e::findJackd();
    if (jackd.empty()) GTEST_SKIP() << "jackd is not installed (scripts/install-deps.sh installs jackd2)";
    CORV_SKIP_WHEN_EMULATED("the switches are judged on real-time device pacing");
    e2e::PrivateJackServer jack(jackd, 48000, 64, "stress");
    ASSERT_TRUE(jack.started());
    ASSERT_TRUE(jack.waitReady(20s)) << jack.logText();
    e2e::PrivateHome home(e2e::kJackPcmRc);
    e2e::ServerPeer peer;
    peer.server.setHeadless(false);
    peer.server.setEnvironment({jack.envEntry(), home.env()});
    ASSERT_TRUE(peer.server.start({"--audio-driver", "JACK", "-n", "4096"}, 30s)) << peer.server.err();

    // The reopens' outcomes come as notices.
    ASSERT_TRUE(peer.ask(Msg("/corvantine/notify"), "/corvantine/notify.reply").ok) << peer.server.err();
    ASSERT_TRUE(peer.ask(Msg("/notify").i(1), "/done").ok) << peer.server.err();
    // A switch that rebuilds the world takes the voices with it: they are
    // started again after it, so every switch meets them rendering.
    int restarts = 0;
    const auto voices = [&] {
        const osc_test::Parsed status = peer.ask(Msg("/status"), "/status.reply", 10s);
        return status.ok ? status.i(2) : -1;
    };
    const auto startVoices = [&] {
        ++restarts;
        peer.send(Msg("/g_freeAll").i(0));
        ASSERT_TRUE(peer.ask(Msg("/d_recv").b(e2e::stereoToneDefinition()), "/done").ok) << peer.server.err();
        for (int i = 0; i < kVoices; ++i)
            peer.send(Msg("/s_new").s("device-tone").i(1000 + i).i(0).i(0).s("freq").f(100.f + i).s("amp").f(0.0005f));
        ASSERT_TRUE(peer.ask(Msg("/sync").i(1), "/synced", 20s).ok) << peer.server.err();
        ASSERT_EQ(voices(), kVoices) << peer.server.err();
    };
    ASSERT_NO_FATAL_FAILURE(startVoices());

    const auto started = std::chrono::steady_clock::now();
    int reopens = 0, driverSwitches = 0;
    for (int n = 0; n < kSwitches; ++n) {
        SCOPED_TRACE("switch " + std::to_string(n));
        // Two of three: away to ALSA and back to JACK; the third a reopen of
        // JACK's device in place. Each deactivates the JACK client.
        switch (n % 3) {
            case 0:
                ASSERT_TRUE(peer.ask(Msg("/corvantine/devices/reopen"), "/corvantine/devices/reopen.done", 20s).ok)
                    << peer.server.err();
                ++reopens;
                break;
            case 1:
                ASSERT_TRUE(peer.ask(Msg("/corvantine/drivers/switch").s("ALSA"), "/corvantine/drivers/switch.done",
                                     20s)
                                .ok)
                    << peer.server.err();
                ++driverSwitches;
                break;
            default:
                ASSERT_TRUE(peer.ask(Msg("/corvantine/drivers/switch").s("JACK"), "/corvantine/drivers/switch.done",
                                     20s)
                                .ok)
                    << peer.server.err();
                ++driverSwitches;
                break;
        }
        // Alive and answering.
        ASSERT_TRUE(peer.ask(Msg("/sync").i(100 + n), "/synced", 20s).ok) << peer.server.err();
        if (voices() != kVoices) {
            ASSERT_NO_FATAL_FAILURE(startVoices());
        }
    }
    std::printf("[ figure ] %d reopens and %d driver switches in %.0f s; the voices were started %d times\n",
                reopens, driverSwitches,
                std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(), restarts);
    EXPECT_EQ(voices(), kVoices);
    EXPECT_EQ(peer.server.stop(), 0) << peer.server.err();
}

}  // namespace
}  // namespace jack_switch_stress_test
