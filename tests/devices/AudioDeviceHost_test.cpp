// The device half on a device manager whose drivers are fakes of the test:
// boot choices, listings, caches and the manager's lifecycle, without any
// real device and without audio callbacks.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "audio/JuceAudioCallback.h"
#include "FakeAudioDevices.h"
#include "devices/AudioDeviceHost.h"

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

namespace audio_device_host_test {

namespace {

using namespace fakedev;

// Each manager the factory builds looks at the same world and writes to the same log. A test can
// therefore change the drivers after a boot and see how the host reacts, and can read the device
// opens from the log in order.
struct DeviceHost : ::testing::Test {
    void SetUp() override {
        world = std::make_shared<std::vector<FakeDriver>>();
        host.setManagerFactory([this] { return std::make_unique<FakeManager>(world, log); });
    }
    // Boots and returns what the boot wrote to standard error.
    std::string boot(CorvantineEngineConfig& c, const std::string& preferredInput = "") {
        // GoogleTest allows one stderr capture at a time, so each start must be paired with a
        // fetch before the next one begins.
        CaptureStderr();
        // The config goes in as the request and comes back holding the figures of the device that
        // opened, so tests read results from the same object.
        host.initAudioDevice(c, preferredInput);
        return GetCapturedStderr();
    }
    static CorvantineEngineConfig config() {
        CorvantineEngineConfig c;
        c.udpPort = 0;
        return c;
    }

    // Members are destroyed in reverse order. Being first, this keeps JUCE initialised until the
    // host and its manager are gone.
    juce::ScopedJuceInitialiser_GUI juce;
    std::shared_ptr<std::vector<FakeDriver>> world;
    FakeLog log;
    JuceAudioCallback callback;
    // Declared last because it is built from callback, and so that it is destroyed while callback,
    // log and world still exist.
    AudioDeviceHost host{callback};
};

TEST_F(DeviceHost, DefaultBootAsksForEveryChannelAndRecordsTheDevice) {
    FakeProfile card{"Card", 8, 4};
    card.nativeRate = 48000.7;  // counts as 48000: truncated, not rounded
    card.rates = {44100, 48000.7};
    card.nativeBuffer = 64;
    card.buffers = {64, 128, 256};
    *world = {{"ALSA", {card}, {}}, {"JACK", {{"system", 2, 2}}, {}}};
    CorvantineEngineConfig c = config();
    const std::string err = boot(c);
    // rfind with position 0 matches at the start of the text only, so the driver list has to be
    // the first thing the boot writes.
    EXPECT_EQ(err.rfind("  Available drivers: [ALSA] [JACK]\n", 0), 0u) << err;
    ASSERT_TRUE(host.hasOpenDevice()) << err;
    // Opened with everything, then moved onto the first buffer size of 128 to 1024.
    ASSERT_EQ(log.opens.size(), 2u);
    EXPECT_EQ(log.opens[0], "ALSA/Card/Card @48000/64 in:4 out:8");
    EXPECT_EQ(log.opens[1].substr(log.opens[1].find('@')), "@48000/128 in:4 out:8");
    EXPECT_EQ(c.sampleRate, 48000);
    EXPECT_EQ(c.bufferSize, 128);
    EXPECT_EQ(c.numOutputChannels, 8);
    EXPECT_EQ(c.numInputChannels, 4);
    EXPECT_EQ(host.bootDriver(), "");
    EXPECT_EQ(host.currentDriver(), "ALSA");
    // A default-constructed time point means that no change was recorded. The boot's own opens
    // must have stamped it.
    EXPECT_NE(host.lastSelfTriggeredChange().load(), std::chrono::steady_clock::time_point{});

    const CurrentDeviceInfo cur = host.currentDevice();
    EXPECT_EQ(cur.name, "Card");
    EXPECT_EQ(cur.typeName, "ALSA");
    EXPECT_EQ(cur.activeOutputChannels, 8);
    EXPECT_EQ(cur.activeInputChannels, 4);
    EXPECT_EQ(cur.activeBufferSize, 128);
    EXPECT_EQ(cur.outputLatencySamples, 64);
    EXPECT_EQ(cur.inputDeviceName, "Card");
    // The listing keeps the device's exact 48000.7, although the config received the whole number
    // 48000.
    EXPECT_EQ(cur.availableSampleRates, (std::vector<double>{44100, 48000.7}));
}

TEST_F(DeviceHost, RequestedRateAndBufferSize) {
    // The first figures are the request (0 leaves the buffer size open), the next are what the
    // fake device offers, and the After fields are what the config must hold once booted. opens
    // counts device opens, and an empty line means that no message is looked for.
    struct Case {
        const char* what;
        int rate, buffer;
        std::vector<double> rates;
        std::vector<int> buffers;
        int nativeBuffer;
        int rateAfter, bufferAfter, opens;
        const char* line;
    };
    // The opens show the path taken. An offered 44100 needs a second open, while a rate that is
    // not offered keeps the first one. With buffers of 32 and 64 nothing lies in 128 to 1024, so
    // 64 stays and there is one open. An explicit 256 moves the device off its native 128 and
    // makes two.
    for (const Case& k : {Case{"offered rate", 44100, 0, {44100, 48000}, {128}, 128, 44100, 128, 2, ""},
                          Case{"rate not offered", 44100, 0, {48000}, {128}, 128, 48000, 128, 1,
                               "[device-setup] requested sr 44100 not supported, keeping 48000\n"},
                          Case{"small buffers kept", 48000, 0, {48000}, {32, 64}, 64, 48000, 64, 1, ""},
                          Case{"explicit buffer applied", 48000, 256, {48000}, {128, 256}, 128, 48000, 256, 2, ""}}) {
        FakeProfile d{"Card", 2, 0};
        d.rates = k.rates;
        d.buffers = k.buffers;
        d.nativeBuffer = k.nativeBuffer;
        *world = {{"ALSA", {d}, {}}};
        // Cleared on each pass, since opens is compared with the count for this case alone.
        log = {};
        AudioDeviceHost h{callback};
        h.setManagerFactory([this] { return std::make_unique<FakeManager>(world, log); });
        CorvantineEngineConfig c = config();
        c.sampleRate = k.rate;
        c.bufferSize = k.buffer;
        CaptureStderr();
        h.initAudioDevice(c, "");
        const std::string err = GetCapturedStderr();
        EXPECT_EQ(c.sampleRate, k.rateAfter) << k.what << "\n" << err;
        EXPECT_EQ(c.bufferSize, k.bufferAfter) << k.what << "\n" << err;
        EXPECT_EQ(int(log.opens.size()), k.opens) << k.what << "\n" << err;
        if (*k.line) {
            EXPECT_NE(err.find(k.line), std::string::npos) << k.what << "\n" << err;
        }
    }
}

TEST_F(DeviceHost, HardwareRequestMatchesAcrossDriversOrFallsBack) {
    *world = {{"ALSA", {{"HDA Intel PCH", 2, 2}, {"USB Audio Device", 2, 2}}, {}}, {"JACK", {{"system", 2, 2}}, {}}};
    CorvantineEngineConfig c = config();
    // The words are matched against the label 'driver : device', so 'jack' finds the driver part
    // and 'sys' the start of 'system'.
    c.hardwareDevice = "jack sys";
    c.inputDevice = "jack sys";
    std::string err = boot(c, "jack sys");
    EXPECT_NE(err.find("  -H 'jack sys' -> JACK : system\n"), std::string::npos) << err;
    EXPECT_EQ(host.currentDriver(), "JACK");
    EXPECT_EQ(host.deviceMode(), "system");
    // A matched device also fixes the boot driver, here JACK, although ALSA is listed first.
    EXPECT_EQ(host.bootDriver(), "JACK");
    // The input request names a device label, not the device: output only.
    EXPECT_EQ(log.opens.front(), "JACK/system/ @48000/256 in:0 out:2");

    // A fresh log makes front() the first open of the next host rather than of the one above.
    log = {};
    AudioDeviceHost h{callback};
    h.setManagerFactory([this] { return std::make_unique<FakeManager>(world, log); });
    c = config();
    c.hardwareDevice = "usb";
    CaptureStderr();
    // Here the input is given as the full device name, not as search words, so it can be paired
    // with the output.
    h.initAudioDevice(c, "USB Audio Device");
    err = GetCapturedStderr();
    EXPECT_NE(err.find("  -H 'usb' -> ALSA : USB Audio Device\n"), std::string::npos) << err;
    EXPECT_EQ(log.opens.front(), "ALSA/USB Audio Device/USB Audio Device @48000/256 in:2 out:2");  // full duplex

    log = {};
    AudioDeviceHost miss{callback};
    miss.setManagerFactory([this] { return std::make_unique<FakeManager>(world, log); });
    c = config();
    c.hardwareDevice = "firewire";
    CaptureStderr();
    miss.initAudioDevice(c, "");
    err = GetCapturedStderr();
    // A miss is not fatal: the warning lists every output in driver order, and the boot goes on
    // with the default device.
    EXPECT_NE(err.find("[device-setup] WARNING: requested output device 'firewire' not found. Falling back to system "
                       "default. Available outputs:\n    ALSA : HDA Intel PCH\n    ALSA : USB Audio Device\n"
                       "    JACK : system\n"),
              std::string::npos)
        << err;
    EXPECT_EQ(miss.currentDevice().name, "HDA Intel PCH");
    // The mode held the device name after a match. With nothing matched no device is pinned, so it
    // is empty.
    EXPECT_EQ(miss.deviceMode(), "");
}

// Each retry asks for less: first 64 in and 64 out, then no inputs and 2 outputs, then no
// channels. When all of them fail the host stays without a device and the config is not rewritten.
TEST_F(DeviceHost, FailedOpensRetryWithFewerChannelsThenGiveUp) {
    FakeProfile broken{"Card", 2, 2};
    broken.failsToOpen = true;
    *world = {{"ALSA", {broken}, {}}};
    CorvantineEngineConfig c = config();
    c.sampleRate = 44100;
    const std::string err = boot(c);
    // The last try, with no channels at all, opens nothing and reports nothing.
    EXPECT_NE(err.find("[device-setup] init with 64 in / 64 out failed: fake open refused\n"
                       "[device-setup] init with 0 in / 2 out failed: fake open refused\n"
                       "[corvantine] warning: no audio device available\n"),
              std::string::npos)
        << err;
    EXPECT_FALSE(host.hasOpenDevice());
    EXPECT_EQ(c.sampleRate, 44100);  // the request stays when nothing opened
    EXPECT_EQ(host.currentDevice().name, "");
}

// A start that names no driver, and its retries, take the first driver
// that opens a device: PipeWire when it lists an output, then each driver
// that lists one, in the device layer's order.
TEST_F(DeviceHost, AStartNamingNoDriverAndItsRetriesTakeTheFirstDriverThatOpens) {
    FakeProfile broken{"default", 2, 2};
    broken.failsToOpen = true;
    *world = {{"ALSA", {broken}, {}}, {"JACK", {}, {}}, {"PipeWire", {}, {}}};
    CorvantineEngineConfig c = config();
    std::string err = boot(c);
    EXPECT_FALSE(host.hasOpenDevice()) << err;
    // JACK and PipeWire are present but list no outputs yet, so they are not candidates.
    EXPECT_EQ(host.defaultDriverOrder(), (std::vector<juce::String>{"ALSA"}));

    // A JACK server comes: a retry opens its device, past ALSA's.
    (*world)[1].devices = {{"system", 2, 2}};
    // An empty string means success. ALSA still refuses to open, so reaching JACK shows that the
    // retry went past it.
    EXPECT_EQ(host.recreateDeviceManager(48000).toStdString(), "");
    EXPECT_EQ(host.currentDriver(), "JACK");
    // A PipeWire daemon's session comes too: it goes first.
    (*world)[2].devices = {{"System Default", 2, 2}};
    EXPECT_EQ(host.recreateDeviceManager(48000).toStdString(), "");
    EXPECT_EQ(host.currentDriver(), "PipeWire");
    // PipeWire is last in the world but first in the order, and the others keep their listed order
    // behind it.
    EXPECT_EQ(host.defaultDriverOrder(), (std::vector<juce::String>{"PipeWire", "ALSA", "JACK"}));
    // The driver of a device that was lost is the one asked for.
    EXPECT_EQ(host.recreateDeviceManager(48000, "JACK").toStdString(), "");
    EXPECT_EQ(host.currentDriver(), "JACK");

    // The start itself goes the same way.
    (*world)[2].devices.clear();
    log = {};
    AudioDeviceHost h{callback};
    h.setManagerFactory([this] { return std::make_unique<FakeManager>(world, log); });
    c = config();
    CaptureStderr();
    h.initAudioDevice(c, "");
    err = GetCapturedStderr();
    EXPECT_EQ(h.currentDriver(), "JACK") << err;
    EXPECT_NE(err.find("[device-setup] 'ALSA' opened no device \xE2\x80\x94 trying 'JACK'\n"), std::string::npos) << err;
    // JACK was reached by trying drivers in turn, not by a request or a preference, so it is not
    // recorded as the boot driver.
    EXPECT_EQ(h.bootDriver(), "");
}

TEST_F(DeviceHost, RequestedDriverFallsBackToPipeWire) {
    FakeProfile broken{"system", 2, 2};
    broken.failsToOpen = true;
    *world = {{"ALSA", {{"Card", 2, 0}}, {}}, {"JACK", {broken}, {}}, {"PipeWire", {{"System Default", 2, 2}}, {}}};
    CorvantineEngineConfig c = config();
    // Lower case on purpose: the request is matched without regard to case and reported under the
    // driver's own spelling, 'JACK'.
    c.audioDriver = "jack";
    c.numInputChannels = 0;
    const std::string err = boot(c);
    EXPECT_NE(err.find("[device-setup] boot driver: 'JACK'\n"), std::string::npos) << err;
    EXPECT_NE(err.find("[device-setup] requested driver 'JACK' opened no device — falling back to 'PipeWire'\n"
                       "[device-setup] fallback opened 'System Default' on 'PipeWire'\n"),
              std::string::npos)
        << err;
    // The fallback replaces the requested driver in the record. ALSA could have opened too and is
    // listed first, yet PipeWire is the one chosen.
    EXPECT_EQ(host.bootDriver(), "PipeWire");
    EXPECT_EQ(host.currentDriver(), "PipeWire");
}

TEST_F(DeviceHost, PipeWireIsPreferredOnlyWithOutputs) {
    *world = {{"ALSA", {{"Card", 2, 0}}, {}}, {"PipeWire", {{"Mic only", 0, 2}}, {}}};
    CorvantineEngineConfig c = config();
    boot(c);
    // A PipeWire driver that offers only an input is passed over, since the boot needs an output.
    EXPECT_EQ(host.currentDriver(), "ALSA");
    EXPECT_EQ(host.bootDriver(), "");

    (*world)[1].devices.push_back({"System Default", 2, 2});
    // The preference is decided at boot, so the added output is tested on a new host.
    AudioDeviceHost h{callback};
    h.setManagerFactory([this] { return std::make_unique<FakeManager>(world, log); });
    c = config();
    CaptureStderr();
    h.initAudioDevice(c, "");
    // The text is not needed, but fetching it ends the capture.
    GetCapturedStderr();
    EXPECT_EQ(h.currentDriver(), "PipeWire");
    // A preferred PipeWire is recorded as the boot driver, unlike a platform default such as ALSA
    // above, which leaves the record empty.
    EXPECT_EQ(h.bootDriver(), "PipeWire");
}

TEST_F(DeviceHost, PreferredInputIsPairedOnTheOpenDriver) {
    *world = {{"ALSA", {{"Card", 2, 0}, {"Mic", 0, 1}}, {"Line In"}}};
    CorvantineEngineConfig c = config();
    // Four channels are asked for, but the probe of 'Line In' finds one, and that smaller figure
    // is what gets opened.
    c.numInputChannels = 4;
    const std::string err = boot(c, "Line In");
    EXPECT_NE(err.find("[device-setup] boot: pairing requested input 'Line In' (default was 'Mic')\n"),
              std::string::npos)
        << err;
    // The open first pairs the driver's default input, 'Mic'. The requested one then replaces it,
    // and its name is kept.
    EXPECT_EQ(host.lastInputDeviceName(), "Line In");
    EXPECT_EQ(host.currentDevice().inputDeviceName, "Line In");
    EXPECT_EQ(host.currentDevice().activeInputChannels, 1);  // probed width
}

TEST_F(DeviceHost, ListingProbesEveryDeviceButTheOpenOneAndCachesIt) {
    FakeProfile card{"Card", 2, 2};
    card.rates = {48000, 96000};
    *world = {{"ALSA", {card, {"HDMI", 8, 0}}, {"Mic"}}, {"JACK", {{"system", 2, 2}, {"Card", 2, 0}}, {}}};
    CorvantineEngineConfig c = config();
    boot(c);
    ASSERT_EQ(host.currentDevice().name, "Card");

    // true asks for a rescan, which refreshes the cache that the later call with false reads.
    const std::vector<DeviceInfo> rows = host.listDevices(true);
    std::vector<std::string> labels;
    for (const auto& r : rows)
        labels.push_back(r.typeName + ":" + r.name + " " + std::to_string(r.maxOutputChannels) + "/" +
                         std::to_string(r.maxInputChannels));
    // The open device carries its rates and channel counts, from the device
    // itself, unprobed.
    EXPECT_EQ(labels, (std::vector<std::string>{"ALSA:Card 2/2", "ALSA:HDMI 8/0", "ALSA:Mic 0/1", "JACK:system 2/2",
                                                "JACK:Card 2/0"}));
    EXPECT_EQ(rows[0].availableSampleRates, (std::vector<double>{48000, 96000}));
    EXPECT_TRUE(rows[0].outChannelsProbed);
    // HDMI is not the open device, so its counts and buffer sizes can come only from a probe.
    EXPECT_TRUE(rows[1].outChannelsProbed);
    EXPECT_EQ(rows[1].availableBufferSizes, (std::vector<int32_t>{128, 256}));
    EXPECT_TRUE(rows[3].inChannelsProbed);

    // Without a rescan the cache answers, even after a device went away.
    (*world)[0].devices.pop_back();
    // An unchanged count shows that the cached answer built nothing new.
    const int created = log.created;
    EXPECT_EQ(host.listDevices(false).size(), 5u);
    EXPECT_EQ(log.created, created);
    // The rescan notices that HDMI is gone, so five rows become four.
    EXPECT_EQ(host.listDevices(true).size(), 4u);

    EXPECT_EQ(host.probeDeviceSampleRates("Card", false), (std::vector<double>{48000, 96000}));
    EXPECT_TRUE(host.probeDeviceSampleRates("Nowhere", false).empty());
    EXPECT_EQ(host.probeDeviceChannelCount("Card", true, ""), 2);  // the open device itself
    EXPECT_EQ(host.probeDeviceChannelCount("system", true, "JACK"), 2);
    // -1 means that no count could be found, which keeps it apart from a device with 0 channels.
    // The '__none__' marker gets the same answer as an unknown name.
    EXPECT_EQ(host.probeDeviceChannelCount("__none__", true, ""), -1);
    EXPECT_EQ(host.probeDeviceChannelCount("Nowhere", false, ""), -1);
    EXPECT_TRUE(host.isSyntheticDefaultPick("System Default"));
    EXPECT_FALSE(host.isSyntheticDefaultPick("Card"));

    tavomir::device::SwapScope scope;
    // An untouched scope probes on the current driver. Only with crossDriver set does the target
    // driver take over.
    EXPECT_EQ(host.probeDriverTypeName(scope), "ALSA");
    scope.crossDriver = true;
    scope.targetDriver = "JACK";
    EXPECT_EQ(host.probeDriverTypeName(scope), "JACK");
}

TEST_F(DeviceHost, DriverListLeavesOutDriversWithoutOutputsAndCaches) {
    *world = {{"ALSA", {{"Card", 2, 0}}, {}}, {"JACK", {{"Mic", 0, 2}}, {}}, {"OSS", {{"dsp", 2, 0}}, {}}};
    CorvantineEngineConfig c = config();
    boot(c);
    // JACK has a device, but an input-only one, so it is not offered as a driver.
    EXPECT_EQ(host.listDrivers(), (std::vector<std::string>{"ALSA", "OSS"}));
    (*world)[2].devices.clear();
    const int scans = log.scans;
    EXPECT_EQ(host.listDrivers(), (std::vector<std::string>{"ALSA", "OSS"}));  // within 3 s: the cache
    // OSS has lost its device by now. The old answer together with an unchanged scan count shows
    // that the drivers were not looked at again.
    EXPECT_EQ(log.scans, scans);
}

TEST_F(DeviceHost, RecreateAndReinitialiseKeepTheEnginesFigures) {
    *world = {{"ALSA", {{"Card", 2, 2}}, {}}, {"JACK", {{"system", 2, 2}}, {}}};
    // Nothing to tear down yet.
    host.teardownDeviceManager();
    EXPECT_EQ(host.manager(), nullptr);
    EXPECT_TRUE(host.listDevices(true).empty());
    EXPECT_EQ(host.probeDeviceChannelCount("Card", false, ""), -1);

    CorvantineEngineConfig c = config();
    c.audioDriver = "JACK";
    c.sampleRate = 44100;
    c.bufferSize = 128;
    boot(c);
    EXPECT_EQ(host.currentDriver(), "JACK");
    // Cleared after the boot, so that the checks below see only the opens made by the call under
    // test.
    log.opens.clear();
    EXPECT_EQ(host.reinitialiseWithDefaultsPreservingConfig(44100).toStdString(), "");
    ASSERT_FALSE(log.opens.empty());
    EXPECT_EQ(log.opens.back(), "JACK/system/ @44100/128 in:0 out:2");  // output only, rate and buffer kept

    log.opens.clear();
    EXPECT_EQ(host.recreateDeviceManager(44100).toStdString(), "");
    EXPECT_EQ(host.currentDriver(), "JACK");  // the boot driver is made current again
    ASSERT_FALSE(log.opens.empty());
    // The first 20 characters run up to the slash after the rate. The buffer size is left out of
    // this check.
    EXPECT_EQ(log.opens.back().substr(0, 20), "JACK/system/ @44100/");

    host.teardownDeviceManager();
    EXPECT_EQ(host.manager(), nullptr);
    EXPECT_EQ(host.currentDriver(), "");
    // The factory shares this world, so the next manager finds no drivers at all.
    world->clear();
    EXPECT_EQ(host.recreateDeviceManager(48000).toStdString(), "system default init opened no device");
    // A failed recreate reports its error but still leaves a manager in place, so a later attempt
    // has one to work with.
    EXPECT_NE(host.manager(), nullptr);
}

}  // namespace

}  // namespace audio_device_host_test
