#include "devices/JackDeviceType.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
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

// When a framework device may be freed. The framework device holds a
// client of the JACK library, and the library holds the framework device as
// the argument of that client's callbacks. One rule: it is freed once no
// object of the library can reach it and its destructor reaches nothing the
// library freed. That is at once while its client lives (its destructor
// closes the client, which stops the library's threads for it first), when
// it has none, or when it heard its server end and the library has freed
// the client since. One that heard its end has dropped its client, which
// the library keeps, and may still call its shutdown callback a second time
// (once as the informed shutdown, once as the plain one) until its next
// clean-up frees the client: such a device is kept until that clean-up has
// come. A clean-up comes with the first client open after a server's end,
// so what is kept at any time is what was open when a server last ended.
// Every client open of the process first gives the open devices of a server
// that has ended a moment to hear of it (prepareJackClientOpen), so that the
// library does not free a client under a framework device that still holds
// it; one whose client it freed all the same can never be freed, and stays
// reachable here for the process's life.
struct Kept {
    juce::AudioIODevice* device = nullptr;
    Relay* relay = nullptr;
    // The type outlives its devices: a device may still tell it that its
    // channels changed.
    std::shared_ptr<juce::AudioIODeviceType> type;
    // Freed once the clean-ups counted pass this.
    uint64_t freedAfterCleanups = 0;
};

constexpr uint64_t kNever = ~uint64_t(0);

// Devices of this type opened and not closed or destroyed since.
std::atomic<int> gOpenDevices{0};

class JackDevice;

// Under the JACK client lock.
struct Registry {
    std::vector<JackDevice*> live;
    std::vector<Kept> kept;
};

Registry& registry() {
    // Never destroyed: a device may be let go at the process's exit.
    static Registry* r = new Registry();
    return *r;
}

// Frees what the clean-ups since it was kept have let go. Under the lock.
void freeCleanedUp() {
    std::vector<Kept>& kept = registry().kept;
    const uint64_t cleanups = td::jackCleanups();
    for (size_t k = 0; k < kept.size();) {
        if (kept[k].freedAfterCleanups != kNever && td::keptDeviceMayGo(kept[k].freedAfterCleanups, cleanups)) {
            delete kept[k].device;
            delete kept[k].relay;
            kept[k] = std::move(kept.back());
            kept.pop_back();
        } else {
            ++k;
        }
    }
}

// How long a device of a server that has ended is given to hear of it: the
// library tells its clients as soon as the server's sockets close.
constexpr auto kHearingWait = std::chrono::milliseconds(200);

class JackDevice : public juce::AudioIODevice {
public:
    JackDevice(juce::AudioIODevice* framework, std::shared_ptr<juce::AudioIODeviceType> type)
        : juce::AudioIODevice(framework->getName(), "JACK"),
          mDevice(framework),
          mRelay(new Relay()),
          mType(std::move(type)),
          mBornAfter(td::jackCleanups()),
          mServer(td::lastJackServerSeen()) {
        mRelay->device.store(this, std::memory_order_release);
        registry().live.push_back(this);
    }

    ~JackDevice() override {
        std::lock_guard<std::recursive_mutex> lock(td::jackClientLock());
        std::vector<JackDevice*>& live = registry().live;
        live.erase(std::remove(live.begin(), live.end(), this), live.end());
        waitToHearOfAnEnd();
        if (mOpened.load()) gOpenDevices.fetch_sub(1);
        mDevice->stop();
        mRelay->outer.store(nullptr, std::memory_order_release);
        mRelay->device.store(nullptr, std::memory_order_release);
        switch (td::frameworkDeviceFate(heardItsEnd(), clientGone())) {
            case td::FrameworkDeviceFate::FreeNow:
                delete mDevice;
                delete mRelay;
                break;
            case td::FrameworkDeviceFate::KeepUntilCleanUp:
                registry().kept.push_back({mDevice, mRelay, mType, td::jackCleanups()});
                break;
            case td::FrameworkDeviceFate::KeepForGood:
                registry().kept.push_back({mDevice, mRelay, mType, kNever});
                break;
        }
        freeCleanedUp();
    }

    // The library freed the client made for this device: a clean-up came
    // after it was made.
    bool clientGone() const { return td::jackCleanups() != mBornAfter; }
    juce::AudioIODevice* framework() const { return mDevice; }

    // A device of a server that has ended is given a moment to hear of it.
    // Under the lock.
    void waitToHearOfAnEnd() {
        if (!mOpened || heardItsEnd() || clientGone() || !serverGone()) return;
        const auto end = std::chrono::steady_clock::now() + kHearingWait;
        while (!heardItsEnd() && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }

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
        setOpened(mLastError.isEmpty());
        return mLastError;
    }
    void close() override {
        std::lock_guard<std::recursive_mutex> lock(td::jackClientLock());
        waitToHearOfAnEnd();
        if (!usable()) {
            // Only the framework's own state: the callback detached.
            mDevice->stop();
            return;
        }
        // Closed here, not by the library: nothing of the library holds it.
        if (mDevice->isOpen()) setOpened(false);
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
    bool usable() const { return !clientGone() && !heardItsEnd(); }
    void setOpened(bool opened) {
        if (mOpened.exchange(opened) != opened) gOpenDevices.fetch_add(opened ? 1 : -1);
    }
    // Opened and closed since by the library's shutdown callback: the
    // framework's device has dropped its client.
    bool heardItsEnd() const { return mOpened && !mDevice->isOpen(); }
    // The server this device's client was made on has ended, or still ends,
    // or another server of the name runs in its place.
    bool serverGone() const {
        switch (td::jackServerState()) {
            case td::JackServerState::Ending:
            case td::JackServerState::Absent: return true;
            case td::JackServerState::Listening: {
                const pid_t now = td::lastJackServerSeen();
                return mServer > 0 && now > 0 && now != mServer;
            }
            case td::JackServerState::Unknown: return false;
        }
        return false;
    }

    juce::AudioIODevice* mDevice;
    Relay* mRelay;
    std::shared_ptr<juce::AudioIODeviceType> mType;
    const uint64_t mBornAfter;
    const pid_t mServer;
    // Opened and not closed here since: a framework device that is not open
    // then was closed by the library's shutdown callback.
    std::atomic<bool> mOpened{false};
    juce::String mLastError;
};

// Before a client open: the open devices of a server that has ended hear of
// it, and what a clean-up let go is freed.
void settleBeforeClientOpen() {
    for (JackDevice* d : registry().live) d->waitToHearOfAnEnd();
    freeCleanedUp();
}

}  // namespace
}  // namespace jack_device_type_file

namespace jdt = jack_device_type_file;

namespace tavomir::device {

FrameworkDeviceFate frameworkDeviceFate(bool heardItsEnd, bool clientFreedByLibrary) {
    if (heardItsEnd == clientFreedByLibrary) return FrameworkDeviceFate::FreeNow;
    return heardItsEnd ? FrameworkDeviceFate::KeepUntilCleanUp : FrameworkDeviceFate::KeepForGood;
}

bool keptDeviceMayGo(uint64_t cleanupsWhenKept, uint64_t cleanupsNow) { return cleanupsNow > cleanupsWhenKept; }

}  // namespace tavomir::device

JackDeviceType::JackDeviceType(std::unique_ptr<juce::AudioIODeviceType> framework)
    : juce::AudioIODeviceType("JACK"), mFramework(std::move(framework)) {
    mFramework->addListener(this);
    static std::once_flag once;
    std::call_once(once, [] { td::beforeEveryJackClientOpen(&jdt::settleBeforeClientOpen); });
}

JackDeviceType::~JackDeviceType() { mFramework->removeListener(this); }

void JackDeviceType::scanForDevices() {
    std::lock_guard<std::recursive_mutex> lock(td::jackClientLock());
    td::prepareJackClientOpen();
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
    td::prepareJackClientOpen();
    td::watchJackLibraryAgain();
    juce::AudioIODevice* made = nullptr;
    {
        // The device's client is opened here, with its notification thread.
        const LibraryThreadName jackThreads(LibraryThreadName::kJack);
        made = mFramework->createDevice(outputDeviceName, inputDeviceName);
    }
    td::watchJackLibraryAgain();
    // The open may have been a clean-up.
    jdt::freeCleanedUp();
    return made != nullptr ? new jdt::JackDevice(made, mFramework) : nullptr;
}

bool JackDeviceType::isJack(juce::AudioIODevice* device) { return dynamic_cast<jdt::JackDevice*>(device) != nullptr; }

bool JackDeviceType::isJack(juce::AudioIODeviceType* type) { return dynamic_cast<JackDeviceType*>(type) != nullptr; }

bool JackDeviceType::anyOpen() { return jdt::gOpenDevices.load() > 0; }

bool JackDeviceType::clientGone(juce::AudioIODevice* device) {
    auto* d = dynamic_cast<jdt::JackDevice*>(device);
    return d != nullptr && d->clientGone();
}
