// Unity: alone — it sets JACK_DEFAULT_SERVER and JACK_NO_AUDIO_RESERVATION for the whole process, which every later JACK client in the program would see
// A real run: a private JACK server on its dummy back end drives the device
// callback through the framework's JACK device. Periods that are not powers
// of two make every callback depend on prefetched output and accumulated
// input.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "clock/CorvClock.h"
#include "block/EngineCore.h"
#include "block/OscIngress.h"
#include "audio/JuceAudioCallback.h"
#include "devices/OpenDevice.h"
#include "JackRig.h"
#include "TestLane.h"

namespace jack_dummy_test {

namespace {

constexpr int kJackRate = 48000;
constexpr int kJackBlock = 128;

class JackDummy : public ::testing::TestWithParam<int> {};

TEST_P(JackDummy, CallbackRendersWholeBlocksForEveryFrameTheDeviceTakes) {
    const int period = GetParam();
    const std::string jackd = e2e::findJackd();
    if (jackd.empty()) GTEST_SKIP() << "jackd is not installed (scripts/install-deps.sh installs jackd2)";
    // The 32-bit JACK library cannot open the native server's database
    // (its environment is built for the other word size), and under the
    // emulator it has ended the program with std::terminate right after
    // saying so, at a client's open, before any block of ours had run.
    CORV_SKIP_WHEN_EMULATED("the 32-bit JACK library cannot share the native server's database, and aborts at times");

    e2e::PrivateJackServer server(jackd, kJackRate, period, "dummy" + std::to_string(period));
    ASSERT_TRUE(server.started());
    ASSERT_TRUE(server.waitReady(std::chrono::seconds(30))) << server.logText();
    // This process is the server's client.
    setenv("JACK_DEFAULT_SERVER", server.name().c_str(), 1);
    setenv("JACK_NO_AUDIO_RESERVATION", "1", 1);
    juce::ScopedJuceInitialiser_GUI juceInit;

    juce::AudioDeviceManager manager;
    AudioDeviceRequest req;
    req.typeName = "JACK";
    req.sampleRate = kJackRate;
    req.bufferSize = period;
    req.numOutputChannels = 2;
    req.numInputChannels = 2;
    juce::String err = "server did not come up";
    for (int i = 0; i < 100 && err.isNotEmpty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        err = openAudioDevice(manager, req);
    }
    ASSERT_TRUE(err.isEmpty()) << err << "\n" << server.logText();
    juce::AudioIODevice* dev = manager.getCurrentAudioDevice();
    ASSERT_NE(dev, nullptr);
    EXPECT_EQ(dev->getCurrentBufferSizeSamples(), period);

    engine_core_install_hooks();
    OscIngress ingress;
    ingress.setDefault(cv_synth_default_route, nullptr);
    g_active_ingress.store(&ingress);
    CorvClock clock;
    JuceAudioCallback cb;
    std::atomic<uint32_t> turns{0};
    cb.block().setTurnCounter(&turns);
    cb.setCorvClock(&clock);
    cb.initialiseWorld(nullptr, kJackRate, 2, 2, 16, 1024, 64, 64, 32, 64, 4096, 4, 0, kJackBlock);
    cb.resume();
    manager.addAudioCallback(&cb);
    EXPECT_EQ(cb.nominalSampleRate(), kJackRate);

    // Wait on the turn counter the way the watchdog does.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    uint32_t seen = turns.load();
    while (seen < 150 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        seen = turns.load(std::memory_order_acquire);
    }
    ASSERT_GE(seen, 150u) << server.logText();

    // Pause, and let two more callbacks pass so none is mid-render.
    cb.pause();
    const uint32_t at = turns.load(std::memory_order_acquire);
    while (turns.load(std::memory_order_acquire) < at + 2 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_GE(turns.load(std::memory_order_acquire), at + 2);

    const uint64_t engineCallbacks = cb.callbackCount() - 4;
    const uint64_t delivered = engineCallbacks * uint64_t(period);
    const uint64_t rendered = (delivered + kJackBlock - 1) / kJackBlock * kJackBlock;
    EXPECT_EQ(clock.engineFrames(), rendered) << engineCallbacks << " engine callbacks of " << period;
    EXPECT_EQ(uint64_t(cb.prefetchCount()), rendered - delivered);

    manager.removeAudioCallback(&cb);
    manager.closeAudioDevice();
    g_active_ingress.store(nullptr);
    teardown_memory();
}

INSTANTIATE_TEST_SUITE_P(Periods, JackDummy, ::testing::Values(100, 256),
                         [](const auto& info) { return "Period" + std::to_string(info.param); });

}  // namespace

}  // namespace jack_dummy_test
