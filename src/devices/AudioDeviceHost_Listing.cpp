// What the device layer offers and what is open: listings, the open device,
// and single-device probes. A probe asks the device type for a device object
// by name, reads it and destroys it; it never opens the device.
#include <unistd.h>

#include <algorithm>
#include <cctype>

#include "audio/JuceAudioCallback.h"
#include "devices/AudioDeviceHost.h"
#include "devices/JackServerProbe.h"
#include "devices/JackServerSocket.h"

using tavomir::device::sameDeviceName;

namespace audio_device_host_listing_file {
namespace {

void probeInto(DeviceInfo& row, juce::AudioIODevice& dev) {
    for (double r : dev.getAvailableSampleRates()) row.availableSampleRates.push_back(r);
    for (int b : dev.getAvailableBufferSizes()) row.availableBufferSizes.push_back(b);
    row.maxOutputChannels = dev.getOutputChannelNames().size();
    row.maxInputChannels = dev.getInputChannelNames().size();
    row.outChannelsProbed = row.maxOutputChannels > 0;
    row.inChannelsProbed = row.maxInputChannels > 0;
}

// The JACK driver lists every JACK client with ports as a device, this
// process's own short-lived ones too: ALSA's jack PCM, opened by the listing
// itself or as the open device, is a client "<program>.P.<pid>.<n>" for
// playback and "<program>.C.<pid>.<n>" for capture. None is a device.
bool isOwnJackPcmClient(const std::string& name) {
    const std::string pid = std::to_string(getpid());
    for (const char* side : {".P.", ".C."}) {
        // Appended piece by piece: g++ 12 warns falsely on a literal + string.
        std::string mark(side);
        mark.append(pid).append(1, '.');
        const size_t at = name.rfind(mark);
        if (at == std::string::npos || at == 0) continue;
        const std::string tail = name.substr(at + mark.size());
        if (!tail.empty() && std::all_of(tail.begin(), tail.end(), [](unsigned char c) { return std::isdigit(c); }))
            return true;
    }
    return false;
}

// Each probe may open a JACK client (the ALSA library's JACK plugin opens one
// for a PCM that leads to JACK): a server that ended since the listing began
// is waited out again, and its devices given their moment to hear of it.
// Where the listing began under a JACK server (inServer, its process) that
// has ended, been replaced or been stopped where it stands since, the
// probe asks nothing: an open reaching a server as it ends or starts is
// held there for seconds, one reaching a stopped one for as long as the
// stop lasts, one open a probe, and the listing holds the device layer, and
// with it the device's loss and return, all that while. Its rows keep their
// defaults; the next listing probes them.
std::unique_ptr<juce::AudioIODevice> createProbe(juce::AudioIODeviceType& type, const juce::String& name,
                                                 bool inputSide, pid_t inServer = 0) {
    tavomir::device::prepareJackClientOpen();
    // The open's preparation has just asked the server's socket.
    if (inServer > 0 && (tavomir::device::lastJackServerSeen() != inServer || tavomir::device::jackServerStopped()))
        return nullptr;
    return std::unique_ptr<juce::AudioIODevice>(inputSide ? type.createDevice({}, name)
                                                          : type.createDevice(name, {}));
}

}  // namespace
}  // namespace audio_device_host_listing_file

std::vector<DeviceInfo> AudioDeviceHost::listDevices(bool rescan) const {
    using namespace audio_device_host_listing_file;
    // The last listing needs no gate: a device step may hold it for long.
    if (!rescan) {
        std::lock_guard<std::mutex> lock(mListDevicesMutex);
        if (!mCachedDevices.empty() && mCachedDevicesAt != std::chrono::steady_clock::time_point{})
            return mCachedDevices;
    }
    std::lock_guard<std::recursive_mutex> gate(mSwapMutex);
    if (!mDeviceManager) return {};
    // Every driver's scan and probe under the JACK client lock: an ALSA
    // device may be a JACK client in disguise (the JACK plugin of the ALSA
    // library), whose open is as much a client open of this process as the
    // JACK driver's.
    std::lock_guard<std::recursive_mutex> clients(tavomir::device::jackClientLock());
    tavomir::device::prepareJackClientOpen();
    const pid_t jackServer = tavomir::device::lastJackServerSeen();
    juce::AudioIODevice* open = currentAudioDevice();
    // The open device is never probed through a second device object; its
    // row takes the rates from the open device itself, so that no report
    // marks the device in use as unable to run the current rate.
    const juce::String active = open ? open->getName() : juce::String();
    // Its channel counts too: the ones it opened with are the ones a
    // client of the listing gets.
    auto fillFromOpen = [open](DeviceInfo& row) {
        for (double r : open->getAvailableSampleRates()) row.availableSampleRates.push_back(r);
        for (int b : open->getAvailableBufferSizes()) row.availableBufferSizes.push_back(b);
        row.maxOutputChannels = open->getOutputChannelNames().size();
        row.maxInputChannels = open->getInputChannelNames().size();
        row.outChannelsProbed = row.maxOutputChannels > 0;
        row.inChannelsProbed = row.maxInputChannels > 0;
    };

    std::vector<DeviceInfo> rows;
    for (auto* type : mDeviceManager->getAvailableDeviceTypes()) {
        const std::string typeName = toStd(type->getTypeName());
        // The JACK driver's scan is a client open too: a stopped server
        // keeps the names of the last scan.
        if (rescan && !(typeName == "JACK" && jackServer > 0 && tavomir::device::jackServerStopped())) {
            type->scanForDevices();
            tavomir::device::relistBusyJackDriver(*type, "listing");
        }
        const size_t firstOfType = rows.size();
        const bool jack = typeName == "JACK";
        for (const auto& name : type->getDeviceNames(false)) {
            if (jack && isOwnJackPcmClient(toStd(name))) continue;
            DeviceInfo row;
            row.name = toStd(name);
            row.typeName = typeName;
            if (name != active) {
                if (auto dev = createProbe(*type, name, false, jackServer)) probeInto(row, *dev);
            } else if (open->getTypeName() == type->getTypeName()) {
                fillFromOpen(row);
            }
            if (row.maxOutputChannels == 0) row.maxOutputChannels = 2;
            rows.push_back(std::move(row));
        }
        for (const auto& name : type->getDeviceNames(true)) {
            const std::string n = toStd(name);
            if (jack && isOwnJackPcmClient(n)) continue;
            auto existing = std::find_if(rows.begin() + long(firstOfType), rows.end(),
                                         [&n](const DeviceInfo& r) { return r.name == n; });
            if (existing != rows.end()) {
                if (name != active) {
                    if (auto dev = createProbe(*type, name, true, jackServer)) {
                        existing->maxInputChannels = dev->getInputChannelNames().size();
                        existing->inChannelsProbed = existing->maxInputChannels > 0;
                    }
                } else if (open->getTypeName() == type->getTypeName()) {
                    existing->maxInputChannels = open->getInputChannelNames().size();
                    existing->inChannelsProbed = existing->maxInputChannels > 0;
                }
                if (existing->maxInputChannels == 0) existing->maxInputChannels = 1;
                continue;
            }
            DeviceInfo row;
            row.name = n;
            row.typeName = typeName;
            if (name != active) {
                if (auto dev = createProbe(*type, name, true, jackServer)) probeInto(row, *dev);
            } else if (open->getTypeName() == type->getTypeName()) {
                fillFromOpen(row);
            }
            if (row.maxInputChannels == 0) row.maxInputChannels = 1;
            rows.push_back(std::move(row));
        }
    }
    std::lock_guard<std::mutex> lock(mListDevicesMutex);
    mCachedDevices = rows;
    mCachedDevicesAt = std::chrono::steady_clock::now();
    return rows;
}

std::vector<std::string> AudioDeviceHost::listDrivers() const {
    std::lock_guard<std::recursive_mutex> gate(mSwapMutex);
    if (!mDeviceManager) return {};
    {
        std::lock_guard<std::mutex> lock(mListDriversMutex);
        if (!mCachedDrivers.empty() && std::chrono::steady_clock::now() - mCachedDriversAt < std::chrono::seconds(3))
            return mCachedDrivers;
    }
    std::vector<std::string> drivers;
    tavomir::device::prepareJackClientOpen();
    for (auto* type : mDeviceManager->getAvailableDeviceTypes()) {
        type->scanForDevices();
        if (tavomir::device::relistBusyJackDriver(*type, "driver list")) drivers.push_back(toStd(type->getTypeName()));
    }
    std::lock_guard<std::mutex> lock(mListDriversMutex);
    mCachedDrivers = drivers;
    mCachedDriversAt = std::chrono::steady_clock::now();
    return drivers;
}

std::vector<std::string> AudioDeviceHost::listDriversForClient() const {
    std::unique_lock<std::recursive_mutex> gate(mSwapMutex, std::try_to_lock);
    if (gate.owns_lock()) return listDrivers();
    std::lock_guard<std::mutex> lock(mListDriversMutex);
    return mCachedDrivers;
}

CurrentDeviceInfo AudioDeviceHost::currentDeviceWithoutWaiting() const {
    std::unique_lock<std::recursive_mutex> gate(mSwapMutex, std::try_to_lock);
    if (gate.owns_lock()) return currentDevice();
    std::lock_guard<std::mutex> lock(mLastCurrentMutex);
    return mLastCurrent;
}

CurrentDeviceInfo AudioDeviceHost::currentDevice() const {
    std::lock_guard<std::recursive_mutex> gate(mSwapMutex);
    const CurrentDeviceInfo info = readCurrentDevice();
    // Every answer is the one a reader gets while the next device step runs.
    std::lock_guard<std::mutex> lock(mLastCurrentMutex);
    mLastCurrent = info;
    return info;
}

CurrentDeviceInfo AudioDeviceHost::readCurrentDevice() const {
    CurrentDeviceInfo info;
    juce::AudioIODevice* dev = currentAudioDevice();
    if (dev == nullptr) return info;
    info.name = toStd(dev->getName());
    info.typeName = toStd(dev->getTypeName());
    info.activeSampleRate = dev->getCurrentSampleRate();
    info.activeBufferSize = dev->getCurrentBufferSizeSamples();
    info.controlBlockSize = mAudioCallback.bufferLength();
    info.activeOutputChannels = dev->getActiveOutputChannels().countNumberOfSetBits();
    info.activeInputChannels = dev->getActiveInputChannels().countNumberOfSetBits();
    // A JACK device whose server went away keeps its ports but no client,
    // and asking those ports' latency then aborts inside libjack. The client
    // goes before the device tells its callback it stopped (which starts the
    // recovery that reports), and without it the device gives no rate.
    if (dev->isOpen() && info.activeSampleRate > 0) {
        info.outputLatencySamples = dev->getOutputLatencyInSamples();
        info.inputLatencySamples = dev->getInputLatencyInSamples();
    }
    info.inputDeviceName = toStd(mDeviceManager->getAudioDeviceSetup().inputDeviceName);
    if (info.activeInputChannels == 0) info.inputDeviceName.clear();
    for (double r : dev->getAvailableSampleRates()) info.availableSampleRates.push_back(r);
    for (int b : dev->getAvailableBufferSizes()) info.availableBufferSizes.push_back(b);
    info.maxOutputChannels = dev->getOutputChannelNames().size();
    info.maxInputChannels = dev->getInputChannelNames().size();
    return info;
}

std::string AudioDeviceHost::currentDriverUnlocked() const {
    if (!mDeviceManager) return {};
    if (auto* dev = currentAudioDevice()) return toStd(dev->getTypeName());
    return toStd(mDeviceManager->getCurrentAudioDeviceType());
}

std::string AudioDeviceHost::currentDriver() const {
    std::lock_guard<std::recursive_mutex> gate(mSwapMutex);
    std::string driver = currentDriverUnlocked();
    std::lock_guard<std::mutex> lock(mLastCurrentMutex);
    mLastDriver = driver;
    return driver;
}

std::string AudioDeviceHost::currentDriverForClient() const {
    std::unique_lock<std::recursive_mutex> gate(mSwapMutex, std::try_to_lock);
    if (gate.owns_lock()) return currentDriver();
    std::lock_guard<std::mutex> lock(mLastCurrentMutex);
    return mLastDriver;
}

std::string AudioDeviceHost::probeDriverTypeName(const tavomir::device::SwapScope& scope) const {
    if (scope.crossDriver) return scope.targetDriver;
    return currentDriverUnlocked();
}

std::vector<double> AudioDeviceHost::probeDeviceSampleRates(const std::string& name, bool inputSide) {
    std::lock_guard<std::recursive_mutex> gate(mSwapMutex);
    if (name.empty() || !mDeviceManager) return {};
    tavomir::device::prepareJackClientOpen();
    for (auto* type : mDeviceManager->getAvailableDeviceTypes()) {
        type->scanForDevices();
        for (const auto& listed : type->getDeviceNames(inputSide)) {
            if (!sameDeviceName(toStd(listed), name)) continue;
            std::vector<double> rates;
            if (auto dev = audio_device_host_listing_file::createProbe(*type, listed, inputSide))
                for (double r : dev->getAvailableSampleRates()) rates.push_back(r);
            return rates;
        }
    }
    return {};
}

int AudioDeviceHost::probeDeviceChannelCount(const std::string& name, bool inputSide, const std::string& driver) {
    if (name.empty() || name == tavomir::device::kNoInputDevice || !mDeviceManager) return -1;
    if (auto* dev = currentAudioDevice())
        if (sameDeviceName(toStd(dev->getName()), name) && (driver.empty() || driver == toStd(dev->getTypeName()))) {
            const int n = inputSide ? dev->getInputChannelNames().size() : dev->getOutputChannelNames().size();
            if (n > 0) return n;
        }
    if (!driver.empty())
        for (const auto& row : listDevices(false)) {
            if (row.typeName != driver || !sameDeviceName(row.name, name)) continue;
            const bool probed = inputSide ? row.inChannelsProbed : row.outChannelsProbed;
            const int n = inputSide ? row.maxInputChannels : row.maxOutputChannels;
            if (probed && n > 0) return n;
        }
    for (auto* type : mDeviceManager->getAvailableDeviceTypes())
        for (const auto& listed : type->getDeviceNames(inputSide)) {
            if (!sameDeviceName(toStd(listed), name)) continue;
            if (auto dev = audio_device_host_listing_file::createProbe(*type, listed, inputSide))
                return inputSide ? dev->getInputChannelNames().size() : dev->getOutputChannelNames().size();
        }
    return -1;
}

bool AudioDeviceHost::isSyntheticDefaultPick(const std::string& name) const {
    if (name != "System Default") return false;
    // A client's request, on the gateway: no wait for a device step.
    const std::string driver = currentDriverForClient();
    for (const auto& row : listDevices(false))
        if (row.name == name && row.typeName == driver) return false;
    return true;
}
