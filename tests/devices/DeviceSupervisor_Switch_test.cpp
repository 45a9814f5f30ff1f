// The device supervisor moving the engine between fake devices of the
// test's own device manager: failed set-ups rolled back, an input that
// cannot pair with its output shed, a world rebuild that throws, a held swap
// gate, debounced requests and recoveries. The fake devices are paced, so
// the audio callback really runs.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "engine/CorvantineEngine.h"
#include "block/EngineCore.h"
#include "layout/CorvLayout.h"
#include "Eventually.h"
#include "FakeAudioDevices.h"
#include "OscTestCodec.h"
#include "QX_World.h"
#include "synth/server/QX_WorldImpl.h"

using namespace std::chrono_literals;
using namespace fakedev;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

namespace device_supervisor_switch_test {

namespace {

FakeProfile paced(const std::string& name, int outs, int ins, std::vector<double> rates = {48000}) {
    FakeProfile p{name, outs, ins};
    p.rates = std::move(rates);
    p.nativeRate = p.rates.front();
    p.buffers = {256};
    p.nativeBuffer = 256;
    p.paced = true;
    return p;
}

struct DeviceSwitch : ::testing::Test {
    void SetUp() override {
        world = std::make_shared<std::vector<FakeDriver>>();
        FakeProfile broken = paced("Broken", 2, 0);
        broken.failsToOpen = true;
        FakeProfile duplex = paced("Duplex", 2, 2);
        duplex.failsWithInput = true;
        *world = {{"ALSA", {paced("Card", 2, 0), broken, duplex, paced("Fast", 2, 0, {96000})}, {}}};
        engine.onReply = [this](const uint8_t* d, uint32_t n) {
            // Replies reach here on the gateway thread, which a test can hold.
            while (holdGateway.load()) {
                gatewayHeld = true;
                std::this_thread::sleep_for(1ms);
            }
            std::lock_guard<std::mutex> lock(mutex);
            replies.emplace_back(reinterpret_cast<const char*>(d), n);
        };
    }
    void boot(const std::string& device = "Card", bool watchdog = false) {
        CorvantineEngine::Config c;
        c.callbackWatchdog = watchdog;
        c.watchdogPollMs = 20;
        c.udpPort = 0;
        c.maxNodes = 64;
        c.numBuffers = 16;
        c.realTimeMemorySize = 2048;
        c.numInputChannels = 0;
        c.hardwareDevice = device;
        c.deviceManagerFactory = [this] { return std::make_unique<FakeManager>(world, log); };
        CaptureStderr();
        engine.init(c);
        (void)GetCapturedStderr();
        ASSERT_TRUE(engine.isRunning());
        ASSERT_EQ(engine.currentDevice().name, device);
        send(osc_test::Msg("/corvantine/notify").bytes());
    }
    void TearDown() override { engine.shutdown(); }

    void send(const std::string& packet) {
        engine.ingest(reinterpret_cast<const uint8_t*>(packet.data()), uint32_t(packet.size()), 0);
    }
    std::vector<osc_test::Parsed> repliesTo(const std::string& address) {
        std::lock_guard<std::mutex> lock(mutex);
        std::vector<osc_test::Parsed> out;
        for (const auto& r : replies)
            if (std::string(r.c_str()) == address) out.push_back(osc_test::parse(r));
        return out;
    }
    std::vector<osc_test::Parsed> await(const std::string& address, size_t n, std::chrono::milliseconds limit = 5s) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (repliesTo(address).size() < n && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(5ms);
        return repliesTo(address);
    }
    // The callback runs again after the switch.
    bool callbacksAdvance() {
        const uint32_t before = engine.driverTurns();
        const auto end = std::chrono::steady_clock::now() + 2s;
        while (engine.driverTurns() < before + 3 && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(2ms);
        return engine.driverTurns() >= before + 3;
    }
    SwapResult run(const std::string& out, double rate, const std::string& in, std::string* err = nullptr) {
        CaptureStderr();
        SwapResult r = engine.switchDevice({.output = out, .input = in, .sampleRate = rate});
        const std::string text = GetCapturedStderr();
        if (err) *err = text;
        return r;
    }

    juce::ScopedJuceInitialiser_GUI juce;
    std::shared_ptr<std::vector<FakeDriver>> world;
    FakeLog log;
    std::atomic<bool> holdGateway{false};
    std::atomic<bool> gatewayHeld{false};
    CorvantineEngine engine;
    std::mutex mutex;
    std::vector<std::string> replies;
};

TEST_F(DeviceSwitch, FailedSetUpIsRolledBackHotOrCold) {
    boot();
    struct Case {
        const char* name;
        double rate;
        SwapType type;
    };
    for (const Case& c : {Case{"hot", 0, SwapType::Hot}, Case{"cold", 44100, SwapType::Cold}}) {
        SCOPED_TRACE(c.name);
        const uint32_t generation = engine.setupGeneration();
        const World* built = g_world;
        const int32_t group = 2000 + int32_t(c.type);
        // Made once its "/sync" is answered: the world is read here only after.
        const size_t synced = repliesTo("/synced").size();
        send(osc_test::Msg("/g_new").i(group).i(0).i(0).bytes());
        send(osc_test::Msg("/sync").i(group).bytes());
        ASSERT_EQ(await("/synced", synced + 1).size(), synced + 1);
        ASSERT_NE(World_GetNode(g_world, group), nullptr);
        std::string err;
        const SwapResult r = run("Broken", c.rate, "", &err);
        EXPECT_FALSE(r.success);
        EXPECT_EQ(r.outcome, SwapOutcome::Failed);
        EXPECT_EQ(r.type, c.type);
        EXPECT_NE(r.error.find("fake open refused"), std::string::npos) << r.error;
        EXPECT_NE(err.find("restoring previous setup: out='Card'"), std::string::npos) << err;
        EXPECT_EQ(engine.currentDevice().name, "Card");
        EXPECT_EQ(engine.currentConfig().sampleRate, 48000);
        EXPECT_EQ(engine.engineState(), EngineState::Running);
        // Back on the set-up it started from, the world stays, with its nodes,
        // and no rebuild is announced.
        EXPECT_EQ(g_world, built);
        EXPECT_EQ(engine.setupGeneration(), generation);
        EXPECT_NE(World_GetNode(g_world, group), nullptr) << "the group is gone";
        EXPECT_TRUE(callbacksAdvance());
        EXPECT_TRUE(engine.preferredOutputDevice().empty() || engine.preferredOutputDevice() == "Card");
    }
}

// A driver switch whose new driver's default device cannot open goes back to
// the driver it left as well as to its set-up: the set-up names a device of
// that driver only. Only when that device is gone is the restore reported
// as failed, and the engine is then left without a device.
TEST_F(DeviceSwitch, FailedDriverSwitchGoesBackToThePreviousDriver) {
    for (const bool gone : {false, true}) {
        SCOPED_TRACE(gone ? "previous device gone" : "previous device still there");
        FakeProfile plugin = paced("Plugin", 2, 0);
        plugin.failsToOpen = true;
        *world = {{"JACK", {paced("system", 2, 2)}, {}}, {"ALSA", {plugin, paced("Card", 2, 0)}, {}}};
        boot("system");
        ASSERT_EQ(engine.currentDriver(), "JACK");
        if (gone) (*world)[0].devices[0].failsToOpen = true;
        CaptureStderr();
        const SwapResult r = engine.switchDriver("ALSA");
        const std::string err = GetCapturedStderr();
        EXPECT_FALSE(r.success);
        EXPECT_EQ(r.outcome, SwapOutcome::Failed);
        EXPECT_NE(r.error.find("fake open refused"), std::string::npos) << r.error;
        EXPECT_NE(err.find("[device-setup] restoring previous driver 'JACK'\n"), std::string::npos) << err;
        if (gone) {
            EXPECT_NE(err.find("[device-setup] WARNING: failed to restore previous setup: "), std::string::npos) << err;
            EXPECT_TRUE(engine.currentDevice().name.empty());
        } else {
            EXPECT_EQ(err.find("failed to restore"), std::string::npos) << err;
            EXPECT_EQ(engine.currentDevice().name, "system");
            EXPECT_EQ(engine.currentDevice().typeName, "JACK");
            EXPECT_EQ(engine.activeSource(), CorvantineEngine::AudioSource::RealCallback);
            EXPECT_TRUE(callbacksAdvance());
        }
        engine.shutdown();
    }
}

// A switch on JACK during which the JACK server ends fails, and JACK then
// lists no device at all, so the device layer's default moves on to another
// driver's. A failed switch is told as gone back to the driver it left: the
// engine waits on the timer for JACK rather than stay on that other driver,
// and a recovery once the server is back returns to JACK.
TEST_F(DeviceSwitch, ASwitchWhoseServerEndsWaitsForTheDriverItLeft) {
    FakeProfile ending = paced("Ending", 2, 0);
    ending.endsItsServer = true;
    *world = {{"JACK", {paced("system", 2, 0), ending}, {}}, {"ALSA", {paced("Card", 2, 0)}, {}}};
    boot("system");
    ASSERT_EQ(engine.currentDriver(), "JACK");
    std::string err;
    const SwapResult r = run("Ending", 0, "", &err);
    EXPECT_FALSE(r.success);
    EXPECT_EQ(r.outcome, SwapOutcome::Failed);
    EXPECT_NE(err.find("[device-setup] WARNING: failed to restore previous setup: "), std::string::npos) << err;
    EXPECT_TRUE(engine.currentDevice().name.empty())
        << engine.currentDevice().typeName << "/" << engine.currentDevice().name << "\n" << err;
    EXPECT_EQ(engine.activeSource(), CorvantineEngine::AudioSource::Headless);
    // Told as the loss it is.
    std::vector<osc_test::Parsed> done = await("/corvantine/devices/reopen.done", 1);
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].i(0), 0);
    EXPECT_EQ(done[0].s(4), "audio device lost: rendering on a timer until it returns");

    (*world)[0].gone->store(false);
    std::string reason;
    ASSERT_TRUE(engine.requestAudioRecovery(reason)) << reason;
    done = await("/corvantine/devices/reopen.done", 2);
    ASSERT_EQ(done.size(), 2u);
    EXPECT_EQ(done[1].i(0), 1) << done[1].s(4);
    EXPECT_EQ(done[1].s(1), "system");
    EXPECT_EQ(engine.currentDriver(), "JACK");
    EXPECT_TRUE(callbacksAdvance());
}

// Everything a rollback is to put back, as one line: the device and its
// set-up as the device layer opened it, the engine's channel counts and
// rate, the world options the next rebuild reads and the world built, and
// the state.
std::string rollbackStateOf(CorvantineEngine& engine, const FakeLog& log) {
    const CurrentDeviceInfo cur = engine.currentDevice();
    const CorvantineEngine::Config& config = engine.currentConfig();
    const uint32_t* options = CorvLayout_Region<uint32_t>(get_shared_memory_base(), WORLD_OPTIONS_START);
    char text[512];
    std::snprintf(text, sizeof text,
                  "%s/%s in='%s' %.0f/%d active %d/%d | config %d/%d @%d | options %u/%u @%u | world %u/%u @%.0f | "
                  "state %d | last open %s",
                  cur.typeName.c_str(), cur.name.c_str(), cur.inputDeviceName.c_str(), cur.activeSampleRate,
                  cur.activeBufferSize, cur.activeInputChannels, cur.activeOutputChannels, config.numInputChannels,
                  config.numOutputChannels, config.sampleRate, options[tavomir::kNumInputBusChannels],
                  options[tavomir::kNumOutputBusChannels], options[tavomir::kSampleRate],
                  g_world ? g_world->mNumInputs : 0u, g_world ? g_world->mNumOutputs : 0u,
                  g_world ? g_world->mFullRate.mSampleRate : 0.0, int(engine.engineState()),
                  log.opens.empty() ? "-" : log.opens.back().c_str());
    return text;
}

// A new device can fail in the set-up's open, or open and fail when started,
// by which time the device layer has taken the new set-up as its own; with an
// input it fails twice, paired and then alone, after the switch has widened
// the engine's input. Each way, hot or cold, the rollback puts back what the
// switch started from, and the previous device runs again.
TEST_F(DeviceSwitch, RollbackRestoresWhatTheSwitchStartedFrom) {
    FakeProfile stalls = paced("Stalls", 2, 2);
    stalls.failsToStart = true;
    (*world)[0].devices.push_back(stalls);
    boot();
    struct Case {
        const char* name;
        const char* output;
        const char* input;
        double rate;
        SwapType type;
        const char* why;
    };
    const Case cases[] = {
        {"open refused, hot", "Broken", "", 0, SwapType::Hot, "fake open refused"},
        {"open refused, cold", "Broken", "", 44100, SwapType::Cold, "fake open refused"},
        {"start refused, hot", "Stalls", "", 0, SwapType::Hot, "fake start refused"},
        {"start refused, cold", "Stalls", "", 44100, SwapType::Cold, "fake start refused"},
        {"start refused with the input and alone", "Stalls", "Stalls", 0, SwapType::Cold, "fake start refused"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string before = rollbackStateOf(engine, log);
        std::string err;
        const SwapResult r = run(c.output, c.rate, c.input, &err);
        EXPECT_FALSE(r.success);
        EXPECT_EQ(r.outcome, SwapOutcome::Failed);
        EXPECT_EQ(r.type, c.type);
        EXPECT_EQ(r.error, c.why);
        EXPECT_NE(err.find("restoring previous setup: out='Card' in='' sr=48000 buf=256\n"), std::string::npos) << err;
        EXPECT_EQ(err.find("failed to restore"), std::string::npos) << err;
        if (*c.input != '\0') {
            EXPECT_NE(err.find("[device-setup] auto-enabling 2 input channels for 'Stalls'"), std::string::npos) << err;
            EXPECT_NE(err.find("[device-setup] output-only retry also failed: "), std::string::npos) << err;
        }
        EXPECT_EQ(rollbackStateOf(engine, log), before);
        EXPECT_EQ(engine.activeSource(), CorvantineEngine::AudioSource::RealCallback);
        EXPECT_TRUE(callbacksAdvance());
    }
}

// A cold switch whose gateway will not park ends before the device is
// touched; the input width its plan had already widened goes back as well,
// or the next rebuild would make input buses for a device that has none.
TEST_F(DeviceSwitch, AGatewayThatWillNotParkLeavesTheInputAsItWas) {
    (*world)[0].devices.push_back(paced("TwoIns", 2, 2));
    boot();
    const std::string before = rollbackStateOf(engine, log);
    holdGateway = true;
    send(osc_test::Msg("/status").bytes());
    const auto end = std::chrono::steady_clock::now() + 5s;
    while (!gatewayHeld && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(gatewayHeld) << "no reply held the gateway";
    std::string err;
    const SwapResult r = run("TwoIns", 0, "TwoIns", &err);
    holdGateway = false;
    EXPECT_EQ(r.outcome, SwapOutcome::Failed);
    EXPECT_EQ(r.type, SwapType::Cold);
    EXPECT_EQ(r.error, "gateway did not park");
    EXPECT_NE(err.find("[device-setup] auto-enabling 2 input channels for 'TwoIns'"), std::string::npos) << err;
    EXPECT_EQ(rollbackStateOf(engine, log), before);
    EXPECT_TRUE(callbacksAdvance());
}

TEST_F(DeviceSwitch, RollbackPutsBackTheInputCountTheSwitchEnabled) {
    (*world)[0].devices[1].ins = 2;  // Broken gains inputs, still refuses to open
    boot();
    ASSERT_EQ(engine.currentConfig().numInputChannels, 0);
    std::string err;
    const SwapResult r = run("Broken", 0, "Broken", &err);
    EXPECT_FALSE(r.success);
    EXPECT_NE(err.find("[device-setup] auto-enabling "), std::string::npos) << err;
    EXPECT_EQ(engine.currentConfig().numInputChannels, 0);
    EXPECT_EQ(engine.currentDevice().activeInputChannels, 0);
}

TEST_F(DeviceSwitch, InputThatCannotPairIsShedAndRemembered) {
    boot();
    std::string err;
    const SwapResult r = run("Duplex", 0, "Duplex", &err);
    ASSERT_TRUE(r.success) << r.error << "\n" << err;
    EXPECT_EQ(r.outcome, SwapOutcome::Done);
    EXPECT_TRUE(r.inputUnavailable);
    EXPECT_NE(r.inputUnavailableReason.find("fake input refused"), std::string::npos) << r.inputUnavailableReason;
    EXPECT_NE(err.find("[device-setup] input 'Duplex' failed when paired with output 'Duplex' ("), std::string::npos)
        << err;
    EXPECT_TRUE(engine.deviceSupervisor().isInputKnownBadFor("Duplex", "Duplex"));
    EXPECT_FALSE(engine.deviceSupervisor().isInputKnownBadFor("Card", "Duplex"));
    EXPECT_EQ(engine.currentDevice().name, "Duplex");
    EXPECT_EQ(engine.currentDevice().activeInputChannels, 0);
    EXPECT_TRUE(callbacksAdvance());
}

TEST_F(DeviceSwitch, ThrowingRebuildFallsBackToSafeDefaultsOrEndsInError) {
    (*world)[0].devices.push_back(paced("Slow", 2, 0, {44100}));
    boot();
    int failures = 1;
    engine.deviceSupervisor().beforeWorldRebuildForTest = [&failures](double) {
        if (failures-- > 0) throw std::runtime_error("boom");
    };
    std::string err;
    SwapResult r = run("Fast", 96000, "", &err);
    EXPECT_TRUE(r.success) << err;
    EXPECT_EQ(r.outcome, SwapOutcome::Done);
    EXPECT_EQ(r.type, SwapType::Cold);
    EXPECT_EQ(r.error, "rebuild failed (boom), recovered at safe defaults");
    EXPECT_NE(err.find("[corvantine] rebuild_world failed: boom \xE2\x80\x94 recovering with safe defaults\n"),
              std::string::npos)
        << err;
    EXPECT_EQ(engine.engineState(), EngineState::Running);
    EXPECT_EQ(engine.currentConfig().bufferSize, 128);
    EXPECT_NE(g_world, nullptr);

    // The world, rebuilt at 48 kHz, does not fit a 44.1 kHz device.
    failures = 2;
    r = run("Slow", 44100, "", &err);
    EXPECT_FALSE(r.success);
    EXPECT_EQ(r.outcome, SwapOutcome::Failed);
    EXPECT_EQ(r.error, "rebuild failed and recovery failed: boom");
    EXPECT_EQ(engine.engineState(), EngineState::Error);
    engine.deviceSupervisor().beforeWorldRebuildForTest = nullptr;
}

// A cold switch parks the gateway and rebuilds the world, and the bring-up
// empties the outbound lanes: a control reply queued just before the park
// (the second of two back-to-back "/corvantine/devices/reopen") was lost.
TEST_F(DeviceSwitch, AReplyQueuedBeforeAColdSwitchIsDeliveredOnce) {
    boot();
    const std::string reply = osc_test::Msg("/corvantine/devices/reopen.reply").i(0).s("already in progress").bytes();
    engine.deviceSupervisor().beforeWorldRebuildForTest = [&](double) {
        engine.egress().reply(0, reinterpret_cast<const uint8_t*>(reply.data()), uint32_t(reply.size()));
    };
    const SwapResult r = run("Fast", 96000, "");
    engine.deviceSupervisor().beforeWorldRebuildForTest = nullptr;
    ASSERT_TRUE(r.success) << r.error;
    ASSERT_EQ(r.type, SwapType::Cold);
    EXPECT_EQ(await("/corvantine/devices/reopen.reply", 1).size(), 1u);
    EXPECT_TRUE(callbacksAdvance());
    EXPECT_EQ(repliesTo("/corvantine/devices/reopen.reply").size(), 1u) << "delivered once";
}

// A switch that finds the swap gate taken by another device step is Busy,
// with the text clients have always been sent, and touches nothing; a
// switch of the device thread asks again until the gate is free, but not
// after a refusal, which asking again would only repeat.
TEST_F(DeviceSwitch, OnlyAHeldGateIsWaitedOut) {
    boot();
    DeviceSupervisor& supervisor = engine.deviceSupervisor();
    int attempts = 0;
    CaptureStderr();
    SwapResult r = supervisor.switchDeviceWhenGateFree({.output = "Nowhere"}, &attempts);
    (void)GetCapturedStderr();
    EXPECT_EQ(r.outcome, SwapOutcome::Refused) << r.error;
    EXPECT_FALSE(r.success);
    EXPECT_EQ(attempts, 1);

    // The holder lets the gate go once a try of the waiting switch has
    // found it taken, however late that try comes.
    std::atomic<bool> held{false};
    std::atomic<bool> letGo{false};
    std::atomic<int> busyTries{0};
    std::thread holder([&] {
        std::lock_guard<std::recursive_mutex> gate(engine.devices().swapMutex());
        held = true;
        while (!letGo || busyTries.load() == 0) std::this_thread::sleep_for(1ms);
    });
    while (!held) std::this_thread::yield();
    // Without names the switch reads no device list before it tries the gate.
    r = engine.switchDevice({});
    EXPECT_FALSE(r.success);
    EXPECT_EQ(r.outcome, SwapOutcome::Busy);
    EXPECT_EQ(r.error, "swap already in progress");

    supervisor.onGateBusyForTest = [&](int attempt) { busyTries.store(attempt); };
    letGo = true;
    CaptureStderr();
    r = supervisor.switchDeviceWhenGateFree({}, &attempts);
    const std::string err = GetCapturedStderr();
    supervisor.onGateBusyForTest = nullptr;
    holder.join();
    EXPECT_TRUE(r.success) << r.error << "\n" << err;
    EXPECT_EQ(r.outcome, SwapOutcome::Done);
    ASSERT_GE(busyTries.load(), 1);
    EXPECT_EQ(attempts, busyTries.load() + 1) << "asked again after each busy try, and only then";
    EXPECT_EQ(engine.currentDevice().name, "Card");
    EXPECT_TRUE(callbacksAdvance());
}

TEST_F(DeviceSwitch, RequestDuringARunningSwitchGetsItsOwnOutcome) {
    boot();
    engine.scheduleDeviceSwitch("Duplex", "", 0, 0);
    // Wait until the first request is being carried out, then ask again.
    const auto end = std::chrono::steady_clock::now() + 3s;
    while (engine.devices().devicePhase() != DevicePhase::Swapping && std::chrono::steady_clock::now() < end)
        std::this_thread::yield();
    engine.scheduleDeviceSwitch("Card", "", 0, 0);
    const auto done = await("/corvantine/devices/switch.done", 2);
    ASSERT_EQ(done.size(), 2u);
    EXPECT_EQ(done[0].tags, ",isssssissfi");
    EXPECT_EQ(done[0].s(1), "Duplex");
    EXPECT_EQ(done[1].s(1), "Card");
    EXPECT_EQ(done[1].i(0), 1);
    EXPECT_EQ(engine.currentDevice().name, "Card");
    EXPECT_EQ(engine.deviceMode(), "Card");
}

// A burst folds into its newest request, and each answer names what its
// own request asked for: with one device named throughout, the rate and
// buffer size tell the answers apart.
TEST_F(DeviceSwitch, EachAnswerOfABurstNamesItsRequestsRateAndBufferSize) {
    boot();
    engine.scheduleDeviceSwitch("Card", "", 44100, 512);
    engine.scheduleDeviceSwitch("Card", "", 48000, 256);
    engine.scheduleDeviceSwitch("Card", "", 0, 0);
    const auto done = await("/corvantine/devices/switch.done", 3);
    ASSERT_EQ(done.size(), 3u);
    const float rates[3] = {44100.f, 48000.f, 0.f};
    const int32_t buffers[3] = {512, 256, 0};
    for (size_t k = 0; k < 3; ++k) {
        ASSERT_EQ(done[k].tags, ",isssssissfi");
        EXPECT_EQ(done[k].s(1), "Card");
        EXPECT_EQ(done[k].s(8), k < 2 ? "merged into a later request" : "");
        EXPECT_EQ(done[k].f(9), rates[k]);
        EXPECT_EQ(done[k].i(10), buffers[k]);
    }
}

TEST_F(DeviceSwitch, RefusedDebouncedSwitchKeepsThePreviousMode) {
    boot();
    ASSERT_EQ(engine.deviceMode(), "Card");
    engine.scheduleDeviceSwitch("Broken", "", 0, 0);
    const auto done = await("/corvantine/devices/switch.done", 1);
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].i(0), 0);
    EXPECT_EQ(engine.deviceMode(), "Card");
}

TEST_F(DeviceSwitch, RecoveryIsSerialisedAndCoolsDown) {
    boot();
    std::string reason;
    ASSERT_TRUE(engine.requestAudioRecovery(reason));
    EXPECT_EQ(reason, "started");
    EXPECT_FALSE(engine.requestAudioRecovery(reason));
    EXPECT_EQ(reason, "already in progress");
    const auto done = await("/corvantine/devices/reopen.done", 1);
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].tags, ",isfis");
    EXPECT_EQ(done[0].i(0), 1) << done[0].s(4);
    EXPECT_EQ(done[0].s(1), "Card");
    EXPECT_EQ(done[0].f(2), 48000.f);
    EXPECT_FALSE(engine.requestAudioRecovery(reason));
    EXPECT_EQ(reason.rfind("cooldown (", 0), 0u) << reason;
    EXPECT_TRUE(callbacksAdvance());
}

// A device that ends while a device step holds the device layer (the test
// holds the swap gate, as a step waiting in a driver for good would): the
// world renders on the timer meanwhile, every moment, and once the layer is
// free the end is met as ever and the device comes back.
struct DeviceEndWhileGateHeld : DeviceSwitch, ::testing::WithParamInterface<FakeEnd> {};

TEST_P(DeviceEndWhileGateHeld, TheTimerRendersMeanwhileAndTheDeviceReturns) {
    boot("Card", true);
    const std::shared_ptr<std::atomic<int>> end = (*world)[0].devices[0].end;
    ASSERT_TRUE(callbacksAdvance());
    {
        std::lock_guard<std::recursive_mutex> gate(engine.deviceSwapMutex());
        const uint64_t before = engine.blocksOnTimerForDevice();
        end->store(GetParam());
        EXPECT_TRUE(e2e::eventually([&] { return engine.blocksOnTimerForDevice() > before + 20; }, 5s));
        EXPECT_TRUE(callbacksAdvance());
        end->store(kRuns);
    }
    EXPECT_TRUE(e2e::eventually(
        [&] {
            for (const auto& r : repliesTo("/corvantine/devices/reopen.done"))
                if (r.i(0) == 1 && r.s(1) == "Card") return true;
            return false;
        },
        10s));
    const uint64_t onTimer = engine.blocksOnTimerForDevice();
    EXPECT_TRUE(callbacksAdvance());
    EXPECT_EQ(engine.blocksOnTimerForDevice(), onTimer);
}

INSTANTIATE_TEST_SUITE_P(Ends, DeviceEndWhileGateHeld, ::testing::Values(kFallsSilent, kClosedByDriver),
                         [](const ::testing::TestParamInfo<FakeEnd>& info) {
                             return std::string(info.param == kFallsSilent ? "FallsSilent" : "ClosedByItsDriver");
                         });

TEST_F(DeviceSwitch, HotplugFollowsThePreferredOutputBackOnly) {
    (*world)[0].devices.erase((*world)[0].devices.begin() + 2);  // Duplex is unplugged
    boot();
    // The user's choice from before it was unplugged.
    engine.deviceSupervisor().recordSwapPreferences("Duplex", "", 48000, SwapOrigin::User);

    juce::ChangeBroadcaster other;
    // The engine's own change from the boot lies a second back: list changes
    // count from here on.
    engine.devices().lastSelfTriggeredChange().store(std::chrono::steady_clock::now() - 1100ms);
    CaptureStderr();
    engine.deviceSupervisor().changeListenerCallback(&other);
    EXPECT_EQ(GetCapturedStderr(), "");

    (*world)[0].devices.push_back(paced("Duplex", 2, 2));
    CaptureStderr();
    engine.deviceSupervisor().changeListenerCallback(engine.devices().manager());
    const std::string err = GetCapturedStderr();
    EXPECT_NE(err.find("[hotplug] preferred output 'Duplex' returned \xE2\x80\x94 scheduling switch"),
              std::string::npos)
        << err;
    // The switch runs on the device thread; on a loaded machine it can take
    // seconds, so the limit only guards against a switch that never comes.
    EXPECT_TRUE(e2e::eventually([&] { return engine.currentDevice().name == "Duplex"; }, 30s, 10ms))
        << engine.currentDevice().name;
    // Internal switches announce no switch outcome.
    EXPECT_TRUE(repliesTo("/corvantine/devices/switch.done").empty());
}

}  // namespace

}  // namespace device_supervisor_switch_test
