#include "devices/JackDeviceType.h"

#include <atomic>
#include <mutex>
#include <vector>

#include "devices/JackServerProbe.h"
#include "devices/JackServerSocket.h"
#include "audio/LibraryThreadName.h"

namespace td = tavomir::device;

namespace jack_device_type_file {
namespace {

// Hands the framework device's calls on to the callback the device layer
// started it with. An object of its own: a framework device let go unfreed
// may still call the callback it had (its channels recounted from a message
// that was pending), and then finds this one, with nothing behind it.
class Relay : public juce::AudioIODeviceCallback {
public:
    void audioDeviceIOCallbackWithContext(const float* const* inputs, int numInputs, float* const* outputs,
                                          int numOutputs, int numSamples,
                                          const juce::AudioIODeviceCallbackContext& context) override {
        if (juce::AudioIODeviceCallback* o = outer.load(std::memory_order_acquire)) {
            o->audioDeviceIOCallbackWithContext(inputs, numInputs, outputs, numOutputs, numSamples, context);
            return;
        }
        for (int c = 0; c < numOutputs; ++c)
            if (outputs[c] != nullptr) juce::FloatVectorOperations::clear(outputs[c], numSamples);
    }
    void audioDeviceAboutToStart(juce::AudioIODevice*) override {
        juce::AudioIODevice* d = device.load(std::memory_order_acquire);
        if (juce::AudioIODeviceCallback* o = outer.load(std::memory_order_acquire); o != nullptr && d != nullptr)
            o->audioDeviceAboutToStart(d);
    }
    void audioDeviceStopped() override {
        if (juce::AudioIODeviceCallback* o = outer.load(std::memory_order_acquire)) o->audioDeviceStopped();
    }
    void audioDeviceError(const juce::String& message) override {
        if (juce::AudioIODeviceCallback* o = outer.load(std::memory_order_acquire)) o->audioDeviceError(message);
    }

    // The device layer's callback, and the device it knows (the wrapper).
    std::atomic<juce::AudioIODeviceCallback*> outer{nullptr};
    std::atomic<juce::AudioIODevice*> device{nullptr};
};

// What is let go unfreed stays reachable from here, for the process's life.
struct Kept {
    std::mutex mutex;
    std::vector<juce::AudioIODevice*> devices;
    std::vector<Relay*> relays;
    std::vector<juce::AudioIODeviceType*> types;
};

Kept& kept() {
    static Kept* k = new Kept();
    return *k;
}

// Framework devices let go unfreed, of every type object: the type object
// must outlive them, since such a device may still tell its type that its
// channels changed.
std::atomic<int> gDevicesKept{0};

class JackDevice : public juce::AudioIODevice {
public:
    explicit JackDevice(juce::AudioIODevice* framework)
        : juce::AudioIODevice(framework->getName(), "JACK"),
          mDevice(framework),
          mRelay(new Relay()),
          mBornAfter(td::jackCleanups()) {
        mRelay->device.store(this, std::memory_order_release);
    }

    ~JackDevice() override {
        std::lock_guard<std::recursive_mutex> lock(td::jackClientLock());
        if (usable() && mDevice->isOpen()) noteWhetherServerIsGone();
        mDevice->stop();
        mRelay->outer.store(nullptr, std::memory_order_release);
        mRelay->device.store(nullptr, std::memory_order_release);
        // One that closed itself heard its server end: the library keeps it
        // as the argument of its shutdown callback, which it may call again
        // (once as the informed shutdown and once as the plain one).
        const bool closedByLibrary = mOpened && !mDevice->isOpen();
        if (!usable() || closedByLibrary) {
            // Its destructor would call on the dead client, or the library
            // on the freed device.
            Kept& k = kept();
            std::lock_guard<std::mutex> hold(k.mutex);
            k.devices.push_back(mDevice);
            k.relays.push_back(mRelay);
            gDevicesKept.fetch_add(1);
            return;
        }
        delete mDevice;
        delete mRelay;
    }

    // The library freed the client made for this device: a clean-up came
    // after it was made.
    bool clientGone() const { return td::jackCleanups() != mBornAfter; }
    juce::AudioIODevice* framework() const { return mDevice; }

    juce::StringArray getOutputChannelNames() override {
        std::lock_guard<std::recursive_mutex> lock(td::jackClientLock());
        return usable() ? mDevice->getOutputChannelNames() : juce::StringArray();
    }
    juce::StringArray getInputChannelNames() override {
        std::lock_guard<std::recursive_mutex> lock(td::jackClientLock());
        return usable() ? mDevice->getInputChannelNames() : juce::StringArray();
    }
    juce::Array<double> getAvailableSampleRates() override {
        std::lock_guard<std::recursive_mutex> lock(td::jackClientLock());
        return usable() ? mDevice->getAvailableSampleRates() : juce::Array<double>();
    }
    juce::Array<int> getAvailableBufferSizes() override {
        std::lock_guard<std::recursive_mutex> lock(td::jackClientLock());
        return usable() ? mDevice->getAvailableBufferSizes() : juce::Array<int>();
    }
    int getDefaultBufferSize() override {
        std::lock_guard<std::recursive_mutex> lock(td::jackClientLock());
        return usable() ? mDevice->getDefaultBufferSize() : 0;
    }
    int getCurrentBufferSizeSamples() override {
        std::lock_guard<std::recursive_mutex> lock(td::jackClientLock());
        return usable() ? mDevice->getCurrentBufferSizeSamples() : 0;
    }
    double getCurrentSampleRate() override {
        std::lock_guard<std::recursive_mutex> lock(td::jackClientLock());
        return usable() ? mDevice->getCurrentSampleRate() : 0.0;
    }
    int getOutputLatencyInSamples() override {
        std::lock_guard<std::recursive_mutex> lock(td::jackClientLock());
        return usable() && mDevice->isOpen() ? mDevice->getOutputLatencyInSamples() : 0;
    }
    int getInputLatencyInSamples() override {
        std::lock_guard<std::recursive_mutex> lock(td::jackClientLock());
        return usable() && mDevice->isOpen() ? mDevice->getInputLatencyInSamples() : 0;
    }

    juce::String open(const juce::BigInteger& inputChannels, const juce::BigInteger& outputChannels,
                      double sampleRate, int bufferSizeSamples) override {
        std::lock_guard<std::recursive_mutex> lock(td::jackClientLock());
        if (!usable()) return mLastError = "No JACK client running";
        // The activation starts the client's process thread.
        const LibraryThreadName jackThreads(LibraryThreadName::kJack);
        mLastError = mDevice->open(inputChannels, outputChannels, sampleRate, bufferSizeSamples);
        mOpened = mLastError.isEmpty();
        return mLastError;
    }
    void close() override {
        std::lock_guard<std::recursive_mutex> lock(td::jackClientLock());
        if (usable() && mDevice->isOpen()) noteWhetherServerIsGone();
        if (!usable()) {
            // Only the framework's own state: the callback detached.
            mDevice->stop();
            return;
        }
        // Closed here, not by the library: nothing of the library holds it.
        if (mDevice->isOpen()) mOpened = false;
        mDevice->close();
    }
    // The framework's own state and the count: no lock, so that a thread
    // waiting in the library under it (an open to a stopped server) holds
    // up no one who only asks this.
    bool isOpen() override { return usable() && mDevice->isOpen(); }
    void start(juce::AudioIODeviceCallback* callback) override {
        std::lock_guard<std::recursive_mutex> lock(td::jackClientLock());
        if (!usable()) return;
        if (mRelay->outer.load() == callback && mDevice->isPlaying() == (callback != nullptr)) return;
        // The framework's device tells a callback of its start only when its
        // own callback changes, and its own is the relay throughout.
        if (mDevice->isPlaying()) mDevice->stop();
        mRelay->outer.store(callback, std::memory_order_release);
        if (callback != nullptr) mDevice->start(mRelay);
    }
    void stop() override {
        // The framework's device only detaches its callback here: no call
        // on its client.
        mDevice->stop();
        mRelay->outer.store(nullptr, std::memory_order_release);
    }
    bool isPlaying() override { return mDevice->isPlaying(); }
    juce::String getLastError() override { return mLastError.isNotEmpty() ? mLastError : mDevice->getLastError(); }
    int getCurrentBitDepth() override { return mDevice->getCurrentBitDepth(); }
    juce::BigInteger getActiveOutputChannels() const override { return mDevice->getActiveOutputChannels(); }
    juce::BigInteger getActiveInputChannels() const override { return mDevice->getActiveInputChannels(); }
    int getXRunCount() const noexcept override { return mDevice->getXRunCount(); }

private:
    bool usable() const { return !mServerGone.load() && !clientGone(); }

    // Before a client that has run is deactivated and closed: its server
    // may have ended before the client heard of it. A server that answers a
    // new client has not; the open may itself be the library's clean-up,
    // which the count then shows.
    // One whose socket is gone has ended, or is ending: no client is opened
    // then, since it would map the library's files as the server removes
    // them, and one opened after the server has ended may reach the next
    // server of the name.
    void noteWhetherServerIsGone() {
        switch (td::jackServerState()) {
            case td::JackServerState::Ending:
            case td::JackServerState::Absent: mServerGone.store(true); return;
            case td::JackServerState::Listening:
            case td::JackServerState::Unknown: break;
        }
        if (!td::askJackServer().opened) mServerGone.store(true);
    }

    juce::AudioIODevice* mDevice;
    Relay* mRelay;
    const uint64_t mBornAfter;
    std::atomic<bool> mServerGone{false};
    // Opened and not closed here since: a framework device that is not open
    // then was closed by the library's shutdown callback.
    bool mOpened = false;
    juce::String mLastError;
};

}  // namespace
}  // namespace jack_device_type_file

namespace jdt = jack_device_type_file;

JackDeviceType::JackDeviceType(std::unique_ptr<juce::AudioIODeviceType> framework)
    : juce::AudioIODeviceType("JACK"), mFramework(std::move(framework)) {
    mFramework->addListener(this);
}

JackDeviceType::~JackDeviceType() {
    mFramework->removeListener(this);
    if (jdt::gDevicesKept.load() == 0) return;
    jdt::Kept& k = jdt::kept();
    std::lock_guard<std::mutex> hold(k.mutex);
    k.types.push_back(mFramework.release());
}

void JackDeviceType::scanForDevices() {
    std::lock_guard<std::recursive_mutex> lock(td::jackClientLock());
    td::waitWhileJackServerEnds();
    td::watchJackLibraryAgain();
    const LibraryThreadName jackThreads(LibraryThreadName::kJack);
    mFramework->scanForDevices();
}

juce::StringArray JackDeviceType::getDeviceNames(bool wantInputNames) const {
    return mFramework->getDeviceNames(wantInputNames);
}

int JackDeviceType::getDefaultDeviceIndex(bool forInput) const { return mFramework->getDefaultDeviceIndex(forInput); }

int JackDeviceType::getIndexOfDevice(juce::AudioIODevice* device, bool asInput) const {
    if (auto* d = dynamic_cast<jdt::JackDevice*>(device)) return mFramework->getIndexOfDevice(d->framework(), asInput);
    return -1;
}

bool JackDeviceType::hasSeparateInputsAndOutputs() const { return mFramework->hasSeparateInputsAndOutputs(); }

juce::AudioIODevice* JackDeviceType::createDevice(const juce::String& outputDeviceName,
                                                  const juce::String& inputDeviceName) {
    std::lock_guard<std::recursive_mutex> lock(td::jackClientLock());
    td::waitWhileJackServerEnds();
    td::watchJackLibraryAgain();
    juce::AudioIODevice* made = nullptr;
    {
        // The device's client is opened here, with its notification thread.
        const LibraryThreadName jackThreads(LibraryThreadName::kJack);
        made = mFramework->createDevice(outputDeviceName, inputDeviceName);
    }
    td::watchJackLibraryAgain();
    return made != nullptr ? new jdt::JackDevice(made) : nullptr;
}

bool JackDeviceType::clientGone(juce::AudioIODevice* device) {
    auto* d = dynamic_cast<jdt::JackDevice*>(device);
    return d != nullptr && d->clientGone();
}
