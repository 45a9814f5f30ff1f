// Creating, recreating and tearing down the device manager.
#include <mutex>
#include <vector>

#include "audio/JuceAudioCallback.h"
#include "devices/AudioDeviceHost.h"
#include "devices/HostDeviceManager.h"
#include "devices/JackDeviceType.h"
#include "devices/JackServerProbe.h"
#include "devices/JackServerSocket.h"

AudioDeviceHost::~AudioDeviceHost() {
    stopDeviceTasks();
    teardownDeviceManager();
}

std::unique_ptr<juce::AudioDeviceManager> AudioDeviceHost::makeDeviceManager() const {
    if (mManagerFactory) return mManagerFactory();
    return std::make_unique<HostDeviceManager>();
}

void AudioDeviceHost::registerPipeWireDriver(juce::AudioDeviceManager& manager) const {
    // Asking first makes the manager build the platform's own types, so that
    // PipeWire comes after them.
    manager.getAvailableDeviceTypes();
    if (!mPipeWireFactory) return;
    if (auto type = mPipeWireFactory()) manager.addAudioDeviceType(std::move(type));
}

void AudioDeviceHost::preferPipeWireDriverIfAvailable(juce::AudioDeviceManager& manager) {
    for (auto* type : manager.getAvailableDeviceTypes()) {
        if (type->getTypeName() != "PipeWire") continue;
        type->scanForDevices();
        if (!type->getDeviceNames(false).isEmpty()) manager.setCurrentAudioDeviceType("PipeWire", true);
        return;
    }
}

void AudioDeviceHost::silenceJackLogsIfPossible() { tavomir::device::silenceJackLibrary(); }

void AudioDeviceHost::teardownDeviceManager() {
    if (!mDeviceManager) return;
    mDeviceManager->removeAudioCallback(&mAudioCallback);
    mDeviceManager->closeAudioDevice();
    mDeviceManager.reset();
    {
        std::lock_guard<std::mutex> lock(mLastCurrentMutex);
        mLastCurrent = CurrentDeviceInfo{};
    }
}

void AudioDeviceHost::abandonDeviceManager() {
    if (!mDeviceManager) return;
    mDeviceManager->removeAudioCallback(&mAudioCallback);
    // Reachable for the rest of the process, never destroyed.
    static std::vector<std::unique_ptr<juce::AudioDeviceManager>>* kept =
        new std::vector<std::unique_ptr<juce::AudioDeviceManager>>();
    kept->push_back(std::move(mDeviceManager));
    std::lock_guard<std::mutex> lock(mLastCurrentMutex);
    mLastCurrent = CurrentDeviceInfo{};
}

std::vector<juce::String> AudioDeviceHost::defaultDriverOrder() const {
    std::vector<juce::String> order;
    if (!mDeviceManager) return order;
    const juce::OwnedArray<juce::AudioIODeviceType>& types = mDeviceManager->getAvailableDeviceTypes();
    for (auto* type : types)
        if (type->getTypeName() == "PipeWire" && !type->getDeviceNames(false).isEmpty()) order.push_back("PipeWire");
    for (auto* type : types)
        if (type->getTypeName() != "PipeWire" &&
            (!type->getDeviceNames(false).isEmpty() || !type->getDeviceNames(true).isEmpty()))
            order.push_back(type->getTypeName());
    return order;
}

juce::String AudioDeviceHost::recreateDeviceManager(int currentSampleRate, const std::string& driver) {
    teardownDeviceManager();
    // The new manager scans and opens every driver's devices: JACK clients,
    // some of them through the ALSA library's JACK plugin.
    std::lock_guard<std::recursive_mutex> clients(tavomir::device::jackClientLock());
    tavomir::device::prepareJackClientOpen();
    mDeviceManager = makeDeviceManager();
    // A no-op after the boot did it; a manager built without that boot
    // must not let the JACK library write to standard error either.
    silenceJackLogsIfPossible();
    registerPipeWireDriver(*mDeviceManager);
    // The manager scans the platform's types as it makes them, not the one
    // added after them.
    preferPipeWireDriverIfAvailable(*mDeviceManager);
    const std::string chosen = !driver.empty() ? driver : mBootDriver != "PipeWire" ? mBootDriver : std::string();
    juce::String err;
    if (!chosen.empty()) {
        mDeviceManager->setCurrentAudioDeviceType(chosen, true);
        err = reinitialiseWithDefaultsPreservingConfig(currentSampleRate);
    } else {
        const std::vector<juce::String> order = defaultDriverOrder();
        if (order.empty()) err = reinitialiseWithDefaultsPreservingConfig(currentSampleRate);
        for (const juce::String& type : order) {
            mDeviceManager->setCurrentAudioDeviceType(type, true);
            err = reinitialiseWithDefaultsPreservingConfig(currentSampleRate);
            if (err.isEmpty() && currentAudioDevice() != nullptr) break;
        }
    }
    if (err.isNotEmpty()) return err;
    if (currentAudioDevice() == nullptr) return "recreate: opened no device";
    return {};
}

juce::String AudioDeviceHost::reinitialiseWithDefaultsPreservingConfig(int currentSampleRate) {
    if (!mDeviceManager) return "no device manager";
    const double keptRate = currentSampleRate;
    const int keptBuffer = mDeviceManager->getAudioDeviceSetup().bufferSize;
    mLastSelfTriggeredChange.store(std::chrono::steady_clock::now());
    // The framework moves on to another driver when the current one lists
    // nothing: a JACK server busy for a moment must not send the reopen there.
    if (auto* type = mDeviceManager->getCurrentDeviceTypeObject())
        tavomir::device::relistBusyJackDriver(*type, "reopen");
    // A JACK open that fails while its server answers is tried again: another
    // process opening a client of the same name fails it.
    const juce::String err = tavomir::device::reopenOnBusyJack(
        *mDeviceManager,
        [this] {
            juce::String e = mDeviceManager->initialiseWithDefaultDevices(0, 2);
            if (e.isNotEmpty()) {
                mLastSelfTriggeredChange.store(std::chrono::steady_clock::now());
                e = mDeviceManager->initialiseWithDefaultDevices(0, 0);
                if (e.isNotEmpty()) return e;
            }
            if (currentAudioDevice() == nullptr) return juce::String("system default init opened no device");
            return juce::String();
        },
        "reopen");
    if (err.isNotEmpty()) return err;
    auto setup = mDeviceManager->getAudioDeviceSetup();
    setup.sampleRate = keptRate;
    setup.bufferSize = keptBuffer;
    mLastSelfTriggeredChange.store(std::chrono::steady_clock::now());
    // A device that refuses the kept figures runs at its defaults.
    (void)mDeviceManager->setAudioDeviceSetup(setup, true);
    return {};
}

bool AudioDeviceHost::openDeviceRuns() const {
    juce::AudioIODevice* dev = currentAudioDevice();
    if (dev == nullptr || !dev->isOpen() || JackDeviceType::clientGone(dev)) return false;
    if (JackDeviceType::isJack(dev)) {
        const tavomir::device::JackServerState server = tavomir::device::jackServerState();
        if (server == tavomir::device::JackServerState::Ending || server == tavomir::device::JackServerState::Absent)
            return false;
    }
    return dev->getCurrentSampleRate() > 0;
}

std::string AudioDeviceHost::bootDriver() const {
    std::lock_guard<std::recursive_mutex> gate(mSwapMutex);
    return mBootDriver;
}

std::string AudioDeviceHost::namedDriver() const {
    std::lock_guard<std::recursive_mutex> gate(mSwapMutex);
    return mNamedDriver;
}

std::string AudioDeviceHost::deviceMode() const {
    std::lock_guard<std::recursive_mutex> gate(mSwapMutex);
    return mDeviceMode;
}

std::string AudioDeviceHost::lastInputDeviceName() const {
    std::lock_guard<std::recursive_mutex> gate(mSwapMutex);
    return mLastInputDeviceName;
}

void AudioDeviceHost::storeDeviceMode(const std::string& mode) {
    std::lock_guard<std::recursive_mutex> gate(mSwapMutex);
    mDeviceMode = mode;
}

void AudioDeviceHost::storeLastInputDeviceName(const std::string& name) {
    std::lock_guard<std::recursive_mutex> gate(mSwapMutex);
    mLastInputDeviceName = name;
}
