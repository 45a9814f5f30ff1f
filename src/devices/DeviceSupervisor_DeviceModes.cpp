// Client-facing rules in front of the device switch: input on or off, moving
// to another driver, and pinning the engine to one device or letting it
// follow the system default.
#include <cstdio>

#include "layout/CorvSegment.h"
#include "synth/common/LogText.h"
#include "devices/DeviceSupervisor.h"
#include "devices/JackServerProbe.h"

namespace td = tavomir::device;

namespace device_supervisor_device_modes_file {
namespace {

// Longer texts would not fit the device report's messages.
constexpr size_t kMaxNameText = 1024;

// Result for a request that leaves the device as it is: success and Hot, with the rate and buffer
// size already in force, so the caller reads it like the result of a real switch.
SwapResult atOnce(const CorvantineEngineConfig& c) {
    SwapResult r;
    r.success = true;
    r.outcome = SwapOutcome::Done;
    r.type = SwapType::Hot;
    r.sampleRate = c.sampleRate;
    r.bufferSize = c.bufferSize;
    return r;
}

}  // namespace
}  // namespace device_supervisor_device_modes_file

// Only stores the mode. Unlike setDeviceMode it opens no device, leaves mPreferredOutputDevice
// alone and sends no report.
void DeviceSupervisor::forceDeviceMode(const std::string& mode) { mDevices.storeDeviceMode(mode); }

// Zero turns input off; any other count is resolved to a width against the last input device used.
// The new width goes into both the config and the world option, then a forced cold switch applies
// it, and both are put back if that switch fails.
SwapResult DeviceSupervisor::enableInputChannels(int numChannels) {
    if (headless()) {
        SwapResult refused;
        refused.error = kHeadlessRefusal;
        return refused;
    }
    std::string inputName;
    const char* sourceLabel = "disable";
    int width = 0;
    if (numChannels != 0) {
        inputName = mDevices.lastInputDeviceName();
        // Stays -1 when no input device is remembered or there is no device manager to probe with;
        // resolveInputWidth is given that value as it stands.
        int probed = -1;
        if (inputName.empty()) {
            sourceLabel = "none";
        } else {
            sourceLabel = "mLastInputDeviceName";
            if (mDevices.manager() != nullptr)
                probed = mDevices.probeDeviceChannelCount(inputName, true, mDevices.probeDriverTypeName({}));
        }
        width = td::resolveInputWidth(numChannels, mBootInputChannels, probed);
        // The comparison uses the resolved width, not the requested count, so a request that
        // resolves to the present width never disturbs the running device.
        if (width == mCurrentConfig.numInputChannels) return device_supervisor_device_modes_file::atOnce(mCurrentConfig);
    }
    // Width is zero either because the caller asked for zero or because a nonzero request resolved
    // to none. Both would switch input off, so both meet the driver check below.
    if (width == 0) {
        if (numChannels == 0 && mCurrentConfig.numInputChannels == 0) return device_supervisor_device_modes_file::atOnce(mCurrentConfig);
        // Cannot fire on Linux (no device is of type ASIO); the refusal stays with the driver that needs it.
        if (mDevices.currentDevice().typeName == "ASIO") {
            std::fputs("[device-setup] refusing disable on ASIO (would crash the driver)\n", stderr);
            std::fflush(stderr);
            SwapResult r;
            r.error =
                "Cannot disable input on ASIO \xE2\x80\x94 ASIO drivers always run full-duplex. Switch driver to "
                "Windows Audio / DirectSound to run output-only.";
            return r;
        }
        if (numChannels == 0) inputName.clear();
    }
    // The old values are kept separately because the new width is written before the switch is
    // tried. If going from 2 to 8 channels fails, the config returns to 2 and the bus option to
    // whatever it held, which need not be the same number.
    const int oldInputs = mCurrentConfig.numInputChannels;
    const uint32_t oldBuses = mEngine.worldOption(tavomir::kNumInputBusChannels);
    mCurrentConfig.numInputChannels = width;
    mEngine.setWorldOption(tavomir::kNumInputBusChannels, uint32_t(width));
    std::fprintf(stderr, "[device-setup] resolved input='%s' (source=%s) channels=%d\n", LogShown(inputName).c_str(),
                 sourceLabel, width);
    std::fflush(stderr);
    // Off is passed as the explicit name kNoInputDevice, not as an empty string. A positive width
    // with no remembered device does pass an empty input name.
    SwapResult r = switchDevice({.input = width > 0 ? inputName : std::string(td::kNoInputDevice), .forceCold = true});
    if (!r.success) {
        mCurrentConfig.numInputChannels = oldInputs;
        mEngine.setWorldOption(tavomir::kNumInputBusChannels, oldBuses);
    }
    return r;
}

// Returns an empty string when there is no objection, otherwise the text to show the client. With
// wait false, an empty answer can also mean that the gate was busy and the name was not checked,
// so it does not prove that the driver exists.
std::string DeviceSupervisor::refuseDriverSwitch(const std::string& driver, bool wait) const {
    if (headless()) return kHeadlessRefusal;
    if (driver.size() > device_supervisor_device_modes_file::kMaxNameText) return "driver name too long";
    // A recovery may make the device layer again meanwhile: its drivers are
    // read under the gate, or, when a device step holds it and the caller
    // will not wait, not judged here.
    std::unique_lock<std::recursive_mutex> gate(mDevices.swapMutex(), std::defer_lock);
    // The mutex is recursive, so a thread that already holds the gate can come through here
    // without blocking itself.
    if (wait)
        gate.lock();
    else if (!gate.try_lock())
        return {};
    // Fetched only once the gate is held, so the pointer belongs to the device layer whose drivers
    // are listed next.
    juce::AudioDeviceManager* dm = mDevices.manager();
    if (dm == nullptr) return kHeadlessRefusal;
    // Only a driver this server has can be the one to switch to later.
    std::string known;
    // Names must match exactly, including case. With drivers ALSA and JACK, a request for "alsa"
    // gives: unknown driver "alsa": the drivers are ALSA, JACK.
    for (auto* type : dm->getAvailableDeviceTypes()) {
        const std::string name = type->getTypeName().toStdString();
        if (name == driver) return {};
        known += (known.empty() ? "" : ", ") + name;
    }
    return "unknown driver \"" + driver + "\": the drivers are " + (known.empty() ? "none" : known);
}

// Tries three ways in order: the device saved for this driver, then the driver's default output,
// then recording the intent alone. The first two end in switchDevice and return its result; the
// last opens nothing and tells the caller to choose a device.
SwapResult DeviceSupervisor::switchDriver(const std::string& driver) {
    SwapResult r;
    r.deviceName = driver;
    if (std::string refusal = refuseDriverSwitch(driver, true); !refusal.empty()) {
        r.error = std::move(refusal);
        return r;
    }
    juce::AudioDeviceManager* dm = mDevices.manager();
    std::string saved;
    {
        std::lock_guard<std::recursive_mutex> gate(mDevices.swapMutex());
        // Looked up with find, since operator[] would add an empty preference for a driver that
        // has none.
        if (auto it = mPreferredDeviceByDriver.find(driver); it != mPreferredDeviceByDriver.end()) saved = it->second;
    }
    // Records the intended driver before the switch starts, because the request to switchDevice
    // carries only an output name. The inner block releases this lock before switchDevice is
    // called.
    auto delegate = [this, &driver](const std::string& device) {
        {
            std::lock_guard<std::recursive_mutex> gate(mDevices.swapMutex());
            mIntendedDriver = driver;
        }
        return switchDevice({.output = device});
    };
    if (!saved.empty()) {
        std::fprintf(stderr, "[device-setup] switchDriver('%s'): delegating to switchDevice('%s') (saved preference)\n",
                     driver.c_str(), saved.c_str());
        std::fflush(stderr);
        return delegate(saved);
    }
    // A client may send "ASIO"; on Linux the search below would find no such type either, so both ways agree.
    if (driver != "ASIO") {
        std::string pick;
        {
            std::lock_guard<std::recursive_mutex> gate(mDevices.swapMutex());
            for (auto* type : dm->getAvailableDeviceTypes()) {
                if (type->getTypeName().toStdString() != driver) continue;
                // JUCE needs a scan before device names or the default index may be asked for, so
                // this has to stay ahead of both.
                type->scanForDevices();
                td::relistBusyJackDriver(*type, "driver switch");
                const juce::StringArray names = type->getDeviceNames(false);
                if (!names.isEmpty()) {
                    int index = type->getDefaultDeviceIndex(false);
                    // The default index may be negative or past the end; either falls back to the
                    // first name. With three names, -1 and 3 both become 0 while 2 is kept. The
                    // list is known not to be empty here, so index 0 exists.
                    if (index < 0 || index >= names.size()) index = 0;
                    pick = names[index].toStdString();
                }
                break;
            }
        }
        if (!pick.empty()) {
            std::fprintf(stderr, "[device-setup] switchDriver('%s'): no saved pref, auto-selecting default '%s'\n",
                         driver.c_str(), pick.c_str());
            std::fflush(stderr);
            return delegate(pick);
        }
    }
    {
        // Reached when no preference is saved and either the driver is "ASIO" or it listed no
        // output. Success here means only that the intent is stored; requiresDeviceSelection marks
        // the difference from an opened device.
        std::lock_guard<std::recursive_mutex> gate(mDevices.swapMutex());
        mIntendedDriver = driver;
    }
    r.success = true;
    r.outcome = SwapOutcome::Done;
    r.requiresDeviceSelection = true;
    std::fprintf(stderr,
                 "[device-setup] switchDriver('%s'): intent recorded, no device opened \xE2\x80\x94 caller must follow "
                 "with switchDevice\n",
                 driver.c_str());
    std::fflush(stderr);
    return r;
}

// Returns an empty string on success and an error text otherwise. Following the system
// reinitialises the device layer with its defaults, while a named device first passes a sample
// rate check and then goes through switchDevice.
std::string DeviceSupervisor::setDeviceMode(const std::string& mode) {
    // Without a device there is nothing to pin or to follow.
    if (headless()) return kHeadlessRefusal;
    if (mode.size() > device_supervisor_device_modes_file::kMaxNameText) return "device mode too long";
    const std::string previous = mDevices.deviceMode();
    // Both spellings of the system mode are stored as an empty string, which the device list and
    // report turn back into "system".
    const bool system = mode.empty() || mode == "system";
    {
        std::lock_guard<std::recursive_mutex> gate(mDevices.swapMutex());
        mDevices.storeDeviceMode(system ? std::string() : mode);
        mPreferredOutputDevice = system ? std::string() : mode;
    }
    // With the engine stopped, the stored mode is the whole effect; no device is opened.
    if (!mEngine.isRunning()) return {};
    juce::AudioDeviceManager* dm = mDevices.manager();

    if (system) {
        if (dm == nullptr) return {};
        std::fputs("[device-setup] switching to system default\n", stderr);
        // Once acquired, the gate is held through the reinitialisation and the reading of the new
        // device, so no other holder of the gate can change the device in between.
        std::unique_lock<std::recursive_mutex> gate;
        if (!mDevices.tryAcquireSwapGate(gate, 30, 100)) {
            std::fputs("[device-setup] system mode init refused: swap already in progress\n", stderr);
            return "swap already in progress";
        }
        const std::string err =
            mDevices.reinitialiseWithDefaultsPreservingConfig(mCurrentConfig.sampleRate).toStdString();
        if (!err.empty()) {
            std::fprintf(stderr, "[device-setup] system mode init failed: %s\n", err.c_str());
            // A source that was active is stopped and started again after the failure; an engine
            // with no source is left without one. The error is returned in both cases.
            if (mEngine.activeSource() != AudioSourceKind::None) {
                mEngine.stopAudioSource();
                mEngine.startAudioSource();
            }
            return err;
        }
        // Has to run before the channel counts are read below, or the config would record counts
        // from before the channels were settled.
        mDevices.settleActiveChannels(0, 2, this);
        double newRate = 0;
        std::string name;
        // The manager is fetched again because dm was read before the gate was held. With no
        // device open, newRate stays 0 and the rate comparison below is skipped.
        if (juce::AudioIODevice* dev = mDevices.manager()->getCurrentAudioDevice()) {
            mCurrentConfig.numOutputChannels = dev->getActiveOutputChannels().countNumberOfSetBits();
            mCurrentConfig.numInputChannels = dev->getActiveInputChannels().countNumberOfSetBits();
            newRate = dev->getCurrentSampleRate();
            name = dev->getName().toStdString();
        }
        // The name and rate are already copied, so the gate can go before the possible cold switch
        // and the device report, which takes it itself.
        gate.unlock();
        // Rates are compared in whole hertz. A config at 48000 and a default device at 44100 lead
        // to a cold switch; a device at 48000 needs none.
        if (newRate > 0 && int(newRate) != mCurrentConfig.sampleRate) {
            std::fprintf(stderr,
                         "[device-setup] system default has different rate (%d -> %.0f Hz) \xE2\x80\x94 performing cold "
                         "swap\n",
                         mCurrentConfig.sampleRate, newRate);
            (void)switchDevice({.output = name, .sampleRate = newRate, .forceCold = true});
        }
        printDeviceList();
        return {};
    }

    // The old mode is stored before printing because printDeviceList reads it back for its output
    // and for the report.
    auto restore = [this, &previous] {
        mDevices.storeDeviceMode(previous);
        printDeviceList();
    };
    if (dm != nullptr) {
        const CurrentDeviceInfo cur = mDevices.currentDevice();
        // The check needs a running device with a known rate; without one the request goes
        // straight to switchDevice.
        if (!cur.name.empty() && cur.activeSampleRate > 0) {
            const std::vector<double> rates = mDevices.probeDeviceSampleRates(mode, false);
            bool supported = false;
            // Compared in whole hertz, and an empty list counts as unsupported. At a current rate
            // of 44100, a device offering 48000 and 96000 is refused before anything is switched.
            for (double r : rates) supported = supported || int(r) == int(cur.activeSampleRate);
            if (!supported) {
                std::fprintf(stderr,
                             "[device-setup] rejecting mode switch to %s: current rate %.0f not supported \xE2\x80\x94 "
                             "restart required\n",
                             LogShown(mode).c_str(), cur.activeSampleRate);
                restore();
                return "device requires different sample rate \xE2\x80\x94 restart required";
            }
        }
    }
    const SwapResult r = switchDevice({.output = mode});
    if (r.success) {
        printDeviceList();
        return {};
    }
    restore();
    return r.error;
}
