// Fake drivers for tests of the device half: a device manager whose device
// types list the devices a test describes by profile, and devices that log
// their opens, fail when told to and, when paced, run the callback from a
// thread of their own as a real device would.
#pragma once

#include <juce_audio_devices/juce_audio_devices.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace fakedev {

struct FakeProfile {
    std::string name;
    int outs = 2, ins = 0;
    std::vector<double> rates{44100, 48000};
    std::vector<int> buffers{128, 256};
    double nativeRate = 48000;
    int nativeBuffer = 256;
    bool failsToOpen = false;
    bool failsWithInput = false;  // refuses any open that includes an input
    bool failsToStart = false;    // opens, then reports an error when started
    bool paced = false;           // runs the callback in real time once started
    // Its open fails and ends its driver's server (a JACK server that ends
    // while a switch opens a device on it): from then on the driver lists
    // and opens nothing until the test brings the server back.
    bool endsItsServer = false;
    // The driver's server, set by the driver for every device it makes.
    std::shared_ptr<std::atomic<bool>> serverGone = nullptr;
    // Set while paced: the device's end, shared by every device object made
    // from the profile.
    std::shared_ptr<std::atomic<int>> end = std::make_shared<std::atomic<int>>(0);
};

// How a paced device ends: it falls silent and stays open (a stalled
// server), or its driver closes it under the engine and tells the callback
// it stopped (a JACK server gone, a PipeWire stream lost).
enum FakeEnd : int { kRuns = 0, kFallsSilent = 1, kClosedByDriver = 2 };

struct FakeDriver {
    std::string type;
    std::vector<FakeProfile> devices;
    std::vector<std::string> inputOnly;  // names listed only as inputs
    // Its server ended: shared by every scan of the driver, so a test can
    // end it and bring it back.
    std::shared_ptr<std::atomic<bool>> gone = std::make_shared<std::atomic<bool>>(false);
};

// What the fakes saw, shared by every driver of one test.
struct FakeLog {
    int created = 0;
    int scans = 0;
    std::vector<std::string> opens;  // "type/out/in @rate/buffer in:n out:n"
};

class FakeDevice : public juce::AudioIODevice {
public:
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
    juce::String open(const juce::BigInteger& in, const juce::BigInteger& out, double rate, int buffer) override {
        if (mProfile.serverGone && mProfile.serverGone->load()) return "fake server gone";
        if (mProfile.endsItsServer) {
            if (mProfile.serverGone) mProfile.serverGone->store(true);
            return "fake server ended";
        }
        if (mProfile.failsToOpen) return "fake open refused";
        if (mProfile.failsWithInput && mIn.isNotEmpty() && !in.isZero()) return "fake input refused";
        mOpen = true;
        mRate = rate;
        mBuffer = buffer;
        mActiveIn = in;
        mActiveIn.setRange(mProfile.ins, 4096, false);
        mActiveOut = out;
        mActiveOut.setRange(mProfile.outs, 4096, false);
        mLog.opens.push_back(getTypeName().toStdString() + "/" + mOut.toStdString() + "/" + mIn.toStdString() + " @" +
                             std::to_string(int(rate)) + "/" + std::to_string(buffer) +
                             " in:" + std::to_string(mActiveIn.countNumberOfSetBits()) +
                             " out:" + std::to_string(mActiveOut.countNumberOfSetBits()));
        return {};
    }
    ~FakeDevice() override { stop(); }
    void close() override {
        stop();
        mOpen = false;
    }
    bool isOpen() override { return mOpen.load(); }
    void start(juce::AudioIODeviceCallback* cb) override {
        if (cb == nullptr || !mOpen) return;
        if (mProfile.failsToStart) {
            mLastError = "fake start refused";
            return;
        }
        stop();
        cb->audioDeviceAboutToStart(this);
        mCallback = cb;
        if (!mProfile.paced) return;
        mRun.store(true);
        mThread = std::thread([this] { pace(); });
    }
    void stop() override {
        mRun.store(false);
        if (mThread.joinable()) mThread.join();
        if (auto* cb = std::exchange(mCallback, nullptr)) cb->audioDeviceStopped();
    }
    bool isPlaying() override { return mCallback != nullptr; }
    juce::String getLastError() override { return mLastError; }
    int getCurrentBufferSizeSamples() override { return mOpen ? mBuffer : mProfile.nativeBuffer; }
    double getCurrentSampleRate() override { return mOpen ? mRate : mProfile.nativeRate; }
    int getCurrentBitDepth() override { return 32; }
    juce::BigInteger getActiveOutputChannels() const override { return mActiveOut; }
    juce::BigInteger getActiveInputChannels() const override { return mActiveIn; }
    int getOutputLatencyInSamples() override { return 64; }
    int getInputLatencyInSamples() override { return 32; }

private:
    void pace() {
        const int frames = mBuffer > 0 ? mBuffer : 256;
        const int nIn = mActiveIn.countNumberOfSetBits(), nOut = mActiveOut.countNumberOfSetBits();
        std::vector<std::vector<float>> in(size_t(nIn), std::vector<float>(size_t(frames), 0.f));
        std::vector<std::vector<float>> out(size_t(nOut), std::vector<float>(size_t(frames), 0.f));
        std::vector<const float*> inPtrs;
        std::vector<float*> outPtrs;
        for (auto& c : in) inPtrs.push_back(c.data());
        for (auto& c : out) outPtrs.push_back(c.data());
        const auto period = std::chrono::microseconds(int64_t(1e6 * frames / (mRate > 0 ? mRate : 48000)));
        auto next = std::chrono::steady_clock::now();
        while (mRun.load()) {
            const int end = mProfile.end->load();
            if (end == kClosedByDriver && mOpen.exchange(false)) mCallback->audioDeviceStopped();
            if (end == kRuns) mCallback->audioDeviceIOCallbackWithContext(inPtrs.data(), nIn, outPtrs.data(), nOut, frames, {});
            next += period;
            std::this_thread::sleep_until(next);
        }
    }
    static juce::StringArray channels(const char* prefix, int n) {
        juce::StringArray a;
        for (int i = 0; i < n; ++i) a.add(juce::String(prefix) + juce::String(i + 1));
        return a;
    }
    FakeProfile mProfile;
    FakeLog& mLog;
    juce::String mIn, mOut;
    juce::String mLastError;
    std::atomic<bool> mOpen{false};
    double mRate = 0;
    int mBuffer = 0;
    juce::BigInteger mActiveIn, mActiveOut;
    juce::AudioIODeviceCallback* mCallback = nullptr;
    std::atomic<bool> mRun{false};
    std::thread mThread;
};

class FakeType : public juce::AudioIODeviceType {
public:
    FakeType(std::shared_ptr<std::vector<FakeDriver>> world, size_t index, FakeLog& log)
        : juce::AudioIODeviceType((*world)[index].type), mWorld(std::move(world)), mIndex(index), mLog(log) {}
    void scanForDevices() override {
        ++mLog.scans;
        mScanned = (*mWorld)[mIndex];
    }
    juce::StringArray getDeviceNames(bool wantInputNames) const override {
        juce::StringArray names;
        if (mScanned.gone->load()) return names;
        for (const auto& d : mScanned.devices)
            if ((wantInputNames ? d.ins : d.outs) > 0) names.add(d.name);
        if (wantInputNames)
            for (const auto& n : mScanned.inputOnly) names.add(n);
        return names;
    }
    int getDefaultDeviceIndex(bool) const override { return 0; }
    int getIndexOfDevice(juce::AudioIODevice* d, bool asInput) const override {
        return d ? getDeviceNames(asInput).indexOf(d->getName()) : -1;
    }
    bool hasSeparateInputsAndOutputs() const override { return true; }
    // A device object over an output and an input device, each optional.
    juce::AudioIODevice* createDevice(const juce::String& out, const juce::String& in) override {
        const FakeProfile* o = find(out);
        const FakeProfile* i = find(in);
        if ((out.isNotEmpty() && o == nullptr) || (in.isNotEmpty() && i == nullptr) || (!o && !i)) return nullptr;
        FakeProfile s = o ? *o : *i;
        s.outs = o ? o->outs : 0;
        s.ins = i ? i->ins : 0;
        s.serverGone = mScanned.gone;
        return new FakeDevice(s, getTypeName(), out, in, mLog);
    }

private:
    const FakeProfile* find(const juce::String& name) {
        if (name.isEmpty()) return nullptr;
        for (const auto& d : mScanned.devices)
            if (name == juce::String(d.name)) return &d;
        for (const auto& n : mScanned.inputOnly)
            if (name == juce::String(n)) {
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
    void createAudioDeviceTypes(juce::OwnedArray<juce::AudioIODeviceType>& types) override {
        for (size_t i = 0; i < mWorld->size(); ++i) types.add(new FakeType(mWorld, i, mLog));
    }

private:
    std::shared_ptr<std::vector<FakeDriver>> mWorld;
    FakeLog& mLog;
};


}  // namespace fakedev
