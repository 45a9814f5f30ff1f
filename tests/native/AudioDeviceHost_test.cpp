// The device half on a device manager whose drivers are fakes of the test:
// boot choices, listings, caches and the manager's lifecycle, without any
// real device and without audio callbacks.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "native/AudioCallback.h"
#include "native/AudioDeviceHost.h"

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

namespace {

// An aggregate, so a test can write {"Card", 8, 4} for eight outputs and four inputs and leave the
// other members at their defaults. Member order matters to these braces.
struct FakeProfile {
    std::string name;
    int outs = 2, ins = 0;
    std::vector<double> rates{44100, 48000};
    std::vector<int> buffers{128, 256};
    // The native rate and buffer size are what a device reports until it is opened. From then on
    // it reports the figures passed to open().
    double nativeRate = 48000;
    int nativeBuffer = 256;
    // Makes open() return an error text before it stores or logs anything, so a refused attempt
    // leaves no entry in FakeLog::opens.
    bool failsToOpen = false;
};

struct FakeDriver {
    std::string type;
    std::vector<FakeProfile> devices;
    std::vector<std::string> inputOnly;  // names listed only as inputs
};

// What the fakes saw, shared by every driver of one test.
struct FakeLog {
    // Counts constructed device objects, opened or not. Probing a device has to construct one, so
    // an unchanged count shows that a listing came from the cache.
    int created = 0;
    int scans = 0;
    std::vector<std::string> opens;  // "type/out/in @rate/buffer in:n out:n"
};

class FakeDevice : public juce::AudioIODevice {
public:
    // The device takes the output's name when there is one and the input's name otherwise. The
    // profile is copied, so later edits to the test's world don't reach an existing device, but
    // the log is a reference and must outlive it.
    FakeDevice(const FakeProfile& profile, const juce::String& type, const juce::String& out, const juce::String& in,
               FakeLog& log)
        : juce::AudioIODevice(out.isNotEmpty() ? out : in, type), mProfile(profile), mLog(log), mIn(in), mOut(out) {
        ++mLog.created;
    }
    juce::StringArray getOutputChannelNames() override { return channels("out", mProfile.outs); }
    juce::StringArray getInputChannelNames() override { return channels("in", mProfile.ins); }
    juce::Array<double> getAvailableSampleRates() override {
        juce::Array<double> a;
        for (double r : mProfile.rates) a.add(r);
        return a;
    }
    juce::Array<int> getAvailableBufferSizes() override {
        juce::Array<int> a;
        for (int b : mProfile.buffers) a.add(b);
        return a;
    }
    int getDefaultBufferSize() override { return mProfile.nativeBuffer; }
    // Follows the JUCE convention that an empty string means success and any other text is the
    // error.
    juce::String open(const juce::BigInteger& in, const juce::BigInteger& out, double rate, int buffer) override {
        if (mProfile.failsToOpen) return "fake open refused";
        mOpen = true;
        mRate = rate;
        mBuffer = buffer;
        mActiveIn = in;
        // Clears the requested bits from the device's channel count upwards, because the manager
        // may ask for more than the device has. With 64 outputs requested on an 8-output card,
        // bits 8 and up are cleared and the log says out:8.
        mActiveIn.setRange(mProfile.ins, 4096, false);
        mActiveOut = out;
        mActiveOut.setRange(mProfile.outs, 4096, false);
        // int(rate) cuts off the fraction, so an open at 48000.7 is logged as @48000. An absent
        // input or output leaves its name empty between the separators.
        mLog.opens.push_back(getTypeName().toStdString() + "/" + mOut.toStdString() + "/" + mIn.toStdString() + " @" +
                             std::to_string(int(rate)) + "/" + std::to_string(buffer) +
                             " in:" + std::to_string(mActiveIn.countNumberOfSetBits()) +
                             " out:" + std::to_string(mActiveOut.countNumberOfSetBits()));
        return {};
    }
    void close() override { mOpen = false; }
    bool isOpen() override { return mOpen; }
    // The callback is dropped, so this device delivers no audio blocks to the engine.
    void start(juce::AudioIODeviceCallback*) override {}
    void stop() override {}
    bool isPlaying() override { return false; }
    juce::String getLastError() override { return {}; }
    int getCurrentBufferSizeSamples() override { return mOpen ? mBuffer : mProfile.nativeBuffer; }
    double getCurrentSampleRate() override { return mOpen ? mRate : mProfile.nativeRate; }
    int getCurrentBitDepth() override { return 32; }
    juce::BigInteger getActiveOutputChannels() const override { return mActiveOut; }
    juce::BigInteger getActiveInputChannels() const override { return mActiveIn; }
    int getOutputLatencyInSamples() override { return 64; }
    int getInputLatencyInSamples() override { return 32; }

private:
    // JUCE learns the channel count from the length of this list. Names count from 1: a prefix of
    // "out" and n = 2 give out1 and out2, and n = 0 gives an empty list.
    static juce::StringArray channels(const char* prefix, int n) {
        juce::StringArray a;
        for (int i = 0; i < n; ++i) a.add(juce::String(prefix) + juce::String(i + 1));
        return a;
    }
    FakeProfile mProfile;
    FakeLog& mLog;
    juce::String mIn, mOut;
    bool mOpen = false;
    double mRate = 0;
    int mBuffer = 0;
    juce::BigInteger mActiveIn, mActiveOut;
};

// One driver of the shared world. It answers from the snapshot taken by its last scan, as a real
// driver does, so a test can change the world and check who still sees the old state.
class FakeType : public juce::AudioIODeviceType {
public:
    // The base class is initialised before mWorld takes over the pointer, so world is still set
    // when the type name is read through it.
    FakeType(std::shared_ptr<std::vector<FakeDriver>> world, size_t index, FakeLog& log)
        : juce::AudioIODeviceType((*world)[index].type), mWorld(std::move(world)), mIndex(index), mLog(log) {}
    // Copies the driver's entry by index. A device added to or removed from the world stays
    // unnoticed until the next call.
    void scanForDevices() override {
        ++mLog.scans;
        mScanned = (*mWorld)[mIndex];
    }
    // Input names are the devices with inputs followed by the inputOnly names. For Card 2/0, Mic
    // 0/1 and an input-only Line In, that gives Mic, Line In.
    juce::StringArray getDeviceNames(bool wantInputNames) const override {
        juce::StringArray names;
        for (const auto& d : mScanned.devices)
            if ((wantInputNames ? d.ins : d.outs) > 0) names.add(d.name);
        if (wantInputNames)
            for (const auto& n : mScanned.inputOnly) names.add(n);
        return names;
    }
    // The first listed name is the default for both directions, so the order in which a test lists
    // its devices decides what a default boot opens.
    int getDefaultDeviceIndex(bool) const override { return 0; }
    int getIndexOfDevice(juce::AudioIODevice* d, bool asInput) const override {
        return d ? getDeviceNames(asInput).indexOf(d->getName()) : -1;
    }
    bool hasSeparateInputsAndOutputs() const override { return true; }
    // A device object over an output and an input device, each optional.
    juce::AudioIODevice* createDevice(const juce::String& out, const juce::String& in) override {
        const FakeProfile* o = find(out);
        const FakeProfile* i = find(in);
        // A name that was given but isn't in the last scan fails the whole request, even if the
        // other name is known. Two empty names fail as well.
        if ((out.isNotEmpty() && o == nullptr) || (in.isNotEmpty() && i == nullptr) || (!o && !i)) return nullptr;
        // Rates, buffer sizes and failsToOpen come from the output side when there is one, while
        // the channel counts come from their own sides. Card 2/0 paired with Mic 0/1 becomes a
        // 2-out, 1-in device with Card's rates.
        FakeProfile s = o ? *o : *i;
        s.outs = o ? o->outs : 0;
        s.ins = i ? i->ins : 0;
        return new FakeDevice(s, getTypeName(), out, in, mLog);
    }

private:
    // The result points into mScanned or at mInputOnly, so it holds until the next scan or the
    // next input-only lookup. createDevice copies what it needs before it returns.
    const FakeProfile* find(const juce::String& name) {
        if (name.isEmpty()) return nullptr;
        for (const auto& d : mScanned.devices)
            if (name == juce::String(d.name)) return &d;
        for (const auto& n : mScanned.inputOnly)
            if (name == juce::String(n)) {
                // An input-only name has no profile of its own, so one is made up with no outputs,
                // one input and the default rates and buffer sizes.
                mInputOnly = FakeProfile{n, 0, 1};
                return &mInputOnly;
            }
        return nullptr;
    }

    FakeProfile mInputOnly;
    std::shared_ptr<std::vector<FakeDriver>> mWorld;
    size_t mIndex;
    FakeLog& mLog;
    FakeDriver mScanned;
};

class FakeManager : public juce::AudioDeviceManager {
public:
    FakeManager(std::shared_ptr<std::vector<FakeDriver>> world, FakeLog& log) : mWorld(std::move(world)), mLog(log) {}
    // Replaces the platform's real drivers with one fake per world entry, in the same order. The
    // array owns the new objects.
    void createAudioDeviceTypes(juce::OwnedArray<juce::AudioIODeviceType>& types) override {
        for (size_t i = 0; i < mWorld->size(); ++i) types.add(new FakeType(mWorld, i, mLog));
    }

private:
    std::shared_ptr<std::vector<FakeDriver>> mWorld;
    FakeLog& mLog;
};

struct DeviceHost : ::testing::Test {
    void SetUp() override {
        world = std::make_shared<std::vector<FakeDriver>>();
        // The factory reads world when it runs, not here, so a test can fill the vector after
        // SetUp. It has to be set before the host boots, or the fakes wouldn't be used.
        host.setManagerFactory([this] { return std::make_unique<FakeManager>(world, log); });
    }
    // Boots and returns what the boot wrote to standard error.
    std::string boot(CorvantineEngineConfig& c, const std::string& preferredInput = "") {
        CaptureStderr();
        host.initAudioDevice(c, preferredInput);
        return GetCapturedStderr();
    }
    static CorvantineEngineConfig config() {
        CorvantineEngineConfig c;
        c.udpPort = 0;
        return c;
    }

    // Declaration order matters here. JUCE is initialised first and shut down last, and host is
    // destroyed before the callback, log and world that it or its devices refer to.
    juce::ScopedJuceInitialiser_GUI juce;
    std::shared_ptr<std::vector<FakeDriver>> world;
    FakeLog log;
    JuceAudioCallback callback;
    AudioDeviceHost host{callback};
};

TEST_F(DeviceHost, DefaultBootAsksForEveryChannelAndRecordsTheDevice) {
    FakeProfile card{"Card", 8, 4};
    card.nativeRate = 48000.7;  // counts as 48000: truncated, not rounded
    card.rates = {44100, 48000.7};
    // The native size of 64 lies below the range the boot picks from, so the first open runs at 64
    // and a second one moves to 128. With a native size of 128 there would be nothing to move.
    card.nativeBuffer = 64;
    card.buffers = {64, 128, 256};
    *world = {{"ALSA", {card}, {}}, {"JACK", {{"system", 2, 2}}, {}}};
    CorvantineEngineConfig c = config();
    const std::string err = boot(c);
    // rfind with position 0 matches only at the start of the text, so the driver list must be the
    // first thing the boot writes.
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
    // No driver was requested and none was preferred, so the boot driver stays empty although
    // ALSA, the first in the list, is the current one.
    EXPECT_EQ(host.bootDriver(), "");
    EXPECT_EQ(host.currentDriver(), "ALSA");
    // A default time_point is the clock's epoch, so any other value shows that the boot stamped
    // its own device change.
    EXPECT_NE(host.lastSelfTriggeredChange().load(), std::chrono::steady_clock::time_point{});

    const CurrentDeviceInfo cur = host.currentDevice();
    EXPECT_EQ(cur.name, "Card");
    EXPECT_EQ(cur.typeName, "ALSA");
    EXPECT_EQ(cur.activeOutputChannels, 8);
    EXPECT_EQ(cur.activeInputChannels, 4);
    EXPECT_EQ(cur.activeBufferSize, 128);
    EXPECT_EQ(cur.outputLatencySamples, 64);
    EXPECT_EQ(cur.inputDeviceName, "Card");
    EXPECT_EQ(cur.availableSampleRates, (std::vector<double>{44100, 48000.7}));
}

// The opens column shows whether the boot had to reopen the device. Moving from 48000 to an
// offered 44100, or from 128 to a requested 256, takes a second open. A rate that isn't offered,
// or a list of 32 and 64 with nothing in the preferred range, leaves it at one.
TEST_F(DeviceHost, RequestedRateAndBufferSize) {
    struct Case {
        const char* what;
        int rate, buffer;
        std::vector<double> rates;
        std::vector<int> buffers;
        int nativeBuffer;
        int rateAfter, bufferAfter, opens;
        const char* line;
    };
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
        // The log is shared by all cases, so it is emptied to let the number of opens start from
        // zero for the new host.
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
        // An empty line means the case makes no claim about the error output.
        if (*k.line) {
            EXPECT_NE(err.find(k.line), std::string::npos) << k.what << "\n" << err;
        }
    }
}

// 'jack sys' has to find 'JACK : system' and 'usb' has to find 'USB Audio Device', so matching
// ignores case and can use the driver's name as well as the device's.
TEST_F(DeviceHost, HardwareRequestMatchesAcrossDriversOrFallsBack) {
    *world = {{"ALSA", {{"HDA Intel PCH", 2, 2}, {"USB Audio Device", 2, 2}}, {}}, {"JACK", {{"system", 2, 2}}, {}}};
    CorvantineEngineConfig c = config();
    c.hardwareDevice = "jack sys";
    c.inputDevice = "jack sys";
    std::string err = boot(c, "jack sys");
    EXPECT_NE(err.find("  -H 'jack sys' -> JACK : system\n"), std::string::npos) << err;
    EXPECT_EQ(host.currentDriver(), "JACK");
    EXPECT_EQ(host.deviceMode(), "system");
    EXPECT_EQ(host.bootDriver(), "JACK");
    // The input request names a device label, not the device: output only.
    EXPECT_EQ(log.opens.front(), "JACK/system/ @48000/256 in:0 out:2");

    log = {};
    AudioDeviceHost h{callback};
    h.setManagerFactory([this] { return std::make_unique<FakeManager>(world, log); });
    c = config();
    c.hardwareDevice = "usb";
    CaptureStderr();
    // This time the preferred input is the exact name of the matched device, so it is opened for
    // both directions.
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
    EXPECT_NE(err.find("[device-setup] WARNING: requested output device 'firewire' not found. Falling back to system "
                       "default. Available outputs:\n    ALSA : HDA Intel PCH\n    ALSA : USB Audio Device\n"
                       "    JACK : system\n"),
              std::string::npos)
        << err;
    // The fallback takes the first device of the first driver, and the device mode stays empty
    // because the request was not met.
    EXPECT_EQ(miss.currentDevice().name, "HDA Intel PCH");
    EXPECT_EQ(miss.deviceMode(), "");
}

// The profile refuses each open, so the boot narrows its request from 64 in and 64 out to 0 in and
// 2 out before it gives up with a warning.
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

// ALSA comes first and has a working card, yet the fallback goes to PipeWire. The request is
// written 'jack' but reported with the driver's own spelling, 'JACK'.
TEST_F(DeviceHost, RequestedDriverFallsBackToPipeWire) {
    FakeProfile broken{"system", 2, 2};
    broken.failsToOpen = true;
    *world = {{"ALSA", {{"Card", 2, 0}}, {}}, {"JACK", {broken}, {}}, {"PipeWire", {{"System Default", 2, 2}}, {}}};
    CorvantineEngineConfig c = config();
    c.audioDriver = "jack";
    c.numInputChannels = 0;
    const std::string err = boot(c);
    EXPECT_NE(err.find("[device-setup] boot driver: 'JACK'\n"), std::string::npos) << err;
    EXPECT_NE(err.find("[device-setup] requested driver 'JACK' opened no device — falling back to 'PipeWire'\n"
                       "[device-setup] fallback opened 'System Default' on 'PipeWire'\n"),
              std::string::npos)
        << err;
    // The boot driver follows the fallback that opened, not the driver that was requested.
    EXPECT_EQ(host.bootDriver(), "PipeWire");
    EXPECT_EQ(host.currentDriver(), "PipeWire");
}

TEST_F(DeviceHost, PipeWireIsPreferredOnlyWithOutputs) {
    *world = {{"ALSA", {{"Card", 2, 0}}, {}}, {"PipeWire", {{"Mic only", 0, 2}}, {}}};
    CorvantineEngineConfig c = config();
    boot(c);
    EXPECT_EQ(host.currentDriver(), "ALSA");
    EXPECT_EQ(host.bootDriver(), "");

    (*world)[1].devices.push_back({"System Default", 2, 2});
    // A second host is booted because the first has already made its choice, and its drivers have
    // scanned a world without the new output.
    AudioDeviceHost h{callback};
    h.setManagerFactory([this] { return std::make_unique<FakeManager>(world, log); });
    c = config();
    CaptureStderr();
    h.initAudioDevice(c, "");
    GetCapturedStderr();
    EXPECT_EQ(h.currentDriver(), "PipeWire");
    EXPECT_EQ(h.bootDriver(), "PipeWire");
}

TEST_F(DeviceHost, PreferredInputIsPairedOnTheOpenDriver) {
    *world = {{"ALSA", {{"Card", 2, 0}, {"Mic", 0, 1}}, {"Line In"}}};
    CorvantineEngineConfig c = config();
    // Asks for more inputs than 'Line In' has, so the active count of 1 below shows the request
    // being narrowed to the device.
    c.numInputChannels = 4;
    const std::string err = boot(c, "Line In");
    EXPECT_NE(err.find("[device-setup] boot: pairing requested input 'Line In' (default was 'Mic')\n"),
              std::string::npos)
        << err;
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

    const std::vector<DeviceInfo> rows = host.listDevices(true);
    std::vector<std::string> labels;
    for (const auto& r : rows)
        labels.push_back(r.typeName + ":" + r.name + " " + std::to_string(r.maxOutputChannels) + "/" +
                         std::to_string(r.maxInputChannels));
    // Card has two inputs but its row says 1, since the open device is not probed for the listing.
    // The same name under JACK gets a row of its own.
    EXPECT_EQ(labels, (std::vector<std::string>{"ALSA:Card 2/1", "ALSA:HDMI 8/0", "ALSA:Mic 0/1", "JACK:system 2/2",
                                                "JACK:Card 2/0"}));
    // The open device carries its rates, from the device itself, unprobed.
    EXPECT_EQ(rows[0].availableSampleRates, (std::vector<double>{48000, 96000}));
    EXPECT_FALSE(rows[0].outChannelsProbed);
    EXPECT_TRUE(rows[1].outChannelsProbed);
    EXPECT_EQ(rows[1].availableBufferSizes, (std::vector<int32_t>{128, 256}));
    EXPECT_TRUE(rows[3].inChannelsProbed);

    // Without a rescan the cache answers, even after a device went away.
    (*world)[0].devices.pop_back();
    // Removing HDMI takes the world from five rows to four. The cached call must still give five
    // and construct no device, and the rescan must give four.
    const int created = log.created;
    EXPECT_EQ(host.listDevices(false).size(), 5u);
    EXPECT_EQ(log.created, created);
    EXPECT_EQ(host.listDevices(true).size(), 4u);

    // JACK also has a Card, with 44100 and 48000. The answer of 48000 and 96000 shows that the one
    // on the open driver was used.
    EXPECT_EQ(host.probeDeviceSampleRates("Card", false), (std::vector<double>{48000, 96000}));
    EXPECT_TRUE(host.probeDeviceSampleRates("Nowhere", false).empty());
    EXPECT_EQ(host.probeDeviceChannelCount("Card", true, ""), 2);  // the open device itself
    EXPECT_EQ(host.probeDeviceChannelCount("system", true, "JACK"), 2);
    // -1 stands for an unknown count, both for the "__none__" choice and for a name no driver
    // lists, which keeps it apart from a real count of 0.
    EXPECT_EQ(host.probeDeviceChannelCount("__none__", true, ""), -1);
    EXPECT_EQ(host.probeDeviceChannelCount("Nowhere", false, ""), -1);
    // This world has no device called 'System Default', so the answer can't depend on finding it
    // in a listing.
    EXPECT_TRUE(host.isSyntheticDefaultPick("System Default"));
    EXPECT_FALSE(host.isSyntheticDefaultPick("Card"));

    // A fresh scope names no other driver, so probing stays on the current one. Once crossDriver
    // is set, targetDriver decides.
    tavomir::device::SwapScope scope;
    EXPECT_EQ(host.probeDriverTypeName(scope), "ALSA");
    scope.crossDriver = true;
    scope.targetDriver = "JACK";
    EXPECT_EQ(host.probeDriverTypeName(scope), "JACK");
}

TEST_F(DeviceHost, DriverListLeavesOutDriversWithoutOutputsAndCaches) {
    *world = {{"ALSA", {{"Card", 2, 0}}, {}}, {"JACK", {{"Mic", 0, 2}}, {}}, {"OSS", {{"dsp", 2, 0}}, {}}};
    CorvantineEngineConfig c = config();
    boot(c);
    EXPECT_EQ(host.listDrivers(), (std::vector<std::string>{"ALSA", "OSS"}));
    (*world)[2].devices.clear();
    // Taken after the first listing, so scans made by the boot and by that listing don't count.
    // OSS stays in the second answer although its devices are gone.
    const int scans = log.scans;
    EXPECT_EQ(host.listDrivers(), (std::vector<std::string>{"ALSA", "OSS"}));  // within 3 s: the cache
    EXPECT_EQ(log.scans, scans);
}

TEST_F(DeviceHost, RecreateAndReinitialiseKeepTheEnginesFigures) {
    *world = {{"ALSA", {{"Card", 2, 2}}, {}}, {"JACK", {{"system", 2, 2}}, {}}};
    // Nothing to tear down yet.
    host.teardownDeviceManager();
    // Before a boot there is no manager, and the queries must answer with an empty list or -1.
    EXPECT_EQ(host.manager(), nullptr);
    EXPECT_TRUE(host.listDevices(true).empty());
    EXPECT_EQ(host.probeDeviceChannelCount("Card", false, ""), -1);

    CorvantineEngineConfig c = config();
    c.audioDriver = "JACK";
    c.sampleRate = 44100;
    c.bufferSize = 128;
    boot(c);
    EXPECT_EQ(host.currentDriver(), "JACK");
    // Emptied so that the checks below see only the opens made by the reinitialisation.
    log.opens.clear();
    EXPECT_EQ(host.reinitialiseWithDefaultsPreservingConfig(44100).toStdString(), "");
    ASSERT_FALSE(log.opens.empty());
    EXPECT_EQ(log.opens.back(), "JACK/system/ @44100/128 in:0 out:2");  // output only, rate and buffer kept

    log.opens.clear();
    EXPECT_EQ(host.recreateDeviceManager(44100).toStdString(), "");
    EXPECT_EQ(host.currentDriver(), "JACK");  // the boot driver is made current again
    ASSERT_FALSE(log.opens.empty());
    // Twenty characters reach just past the slash after 44100, so the buffer size is left out of
    // the comparison.
    EXPECT_EQ(log.opens.back().substr(0, 20), "JACK/system/ @44100/");

    host.teardownDeviceManager();
    EXPECT_EQ(host.manager(), nullptr);
    EXPECT_EQ(host.currentDriver(), "");
    // With no drivers left, recreating returns an error text, yet the new manager is kept rather
    // than dropped.
    world->clear();
    EXPECT_EQ(host.recreateDeviceManager(48000).toStdString(), "system default init opened no device");
    EXPECT_NE(host.manager(), nullptr);
}

}  // namespace
