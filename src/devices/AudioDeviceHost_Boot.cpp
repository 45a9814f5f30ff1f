// Opening the audio device once at start-up: the driver, the output named
// with "-H" or the system default, the preferred input, then the requested
// rate and buffer size. Nothing here ends the start-up; only exceptions do.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>

#include "audio/JuceAudioCallback.h"
#include "devices/AudioDeviceHost.h"
#include "devices/DeviceCallCounter.h"
#include "config/EngineState.h"
#include "devices/JackServerProbe.h"

namespace juce {
bool dispatchNextMessageOnSystemQueue(bool returnIfNoPendingMessages);
}

namespace td = tavomir::device;

namespace audio_device_host_boot_file {
namespace {


struct DevEntry {
    std::string combined;  // "driver : device", what "-H" matches against
    std::string typeName;
    std::string devName;
};

// JUCE's own message dispatch, one pending message at a time.
bool dispatchPendingMessage() { return juce::dispatchNextMessageOnSystemQueue(true); }

}  // namespace
}  // namespace audio_device_host_boot_file

void AudioDeviceHost::settleActiveChannels(int numIn, int numOut, juce::ChangeListener* listener) {
    // The JACK driver counts a port as active once JACK reports it
    // connected, and JACK reports a new connection only from its next cycle
    // on: a device opened while the JACK server runs late starts with some
    // of the channels it has just connected inactive, and plays nothing on
    // them. The driver recounts when JACK notifies it of the connections,
    // through a message for the framework's message thread, which runs no
    // loop in the server. So once the device has run two cycles, when
    // every connection it made is visible, the pending messages are run
    // here, under the swap gate that every device change holds, until every
    // channel that can be active is, for a short while at most. The engine
    // stops listening meanwhile: a device-list notice run here is its own.
    juce::AudioIODevice* dev = currentAudioDevice();
    if (dev == nullptr || dev->getTypeName() != "JACK") return;
    std::lock_guard<std::recursive_mutex> gate(mSwapMutex);
    auto settled = [this, numIn, numOut] {
        juce::AudioIODevice* d = currentAudioDevice();
        if (d == nullptr) return true;
        const bool withInput = mDeviceManager->getAudioDeviceSetup().inputDeviceName.isNotEmpty();
        const int wantOut = std::min(numOut, d->getOutputChannelNames().size());
        const int wantIn = withInput ? std::min(numIn, d->getInputChannelNames().size()) : 0;
        return d->getActiveOutputChannels().countNumberOfSetBits() >= wantOut &&
               d->getActiveInputChannels().countNumberOfSetBits() >= wantIn;
    };
    if (settled()) return;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(1000);
    {
        DeviceCallCounter counter;
        mDeviceManager->addAudioCallback(&counter);
        // A device that ends meanwhile (its server ended as it opened)
        // ends the wait: it will never call.
        while (counter.calls() < 2 && std::chrono::steady_clock::now() < end && !deviceWorkEnded() &&
               !counter.stopped() && openDeviceRuns())
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        mDeviceManager->removeAudioCallback(&counter);
    }
    if (listener != nullptr) mDeviceManager->removeChangeListener(listener);
    for (;;) {
        while (audio_device_host_boot_file::dispatchPendingMessage()) {
        }
        if (settled() || std::chrono::steady_clock::now() >= end || deviceWorkEnded() || !openDeviceRuns()) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (listener != nullptr) mDeviceManager->addChangeListener(listener);
}

void AudioDeviceHost::initAudioDevice(CorvantineEngineConfig& current, const std::string& preferredInput) {
    // Nothing else runs yet, but the strings below are shared with the
    // device task once it exists.
    std::lock_guard<std::recursive_mutex> gate(mSwapMutex);
    const CorvantineEngineConfig config = current;
    const int numIn = config.numInputChannels < 0 ? kRequestMaxChannels : config.numInputChannels;
    const int numOut = config.numOutputChannels < 0 ? kRequestMaxChannels : config.numOutputChannels;

    mDeviceManager = makeDeviceManager();
    silenceJackLogsIfPossible();
    registerPipeWireDriver(*mDeviceManager);
    juce::AudioDeviceManager& dm = *mDeviceManager;

    std::fputs("  Available drivers:", stderr);
    for (auto* type : dm.getAvailableDeviceTypes()) std::fprintf(stderr, " [%s]", type->getTypeName().toRawUTF8());
    std::fputs("\n", stderr);
    std::fflush(stderr);

    preferPipeWireDriverIfAvailable(dm);
    if (dm.getCurrentAudioDeviceType() == "PipeWire") mBootDriver = "PipeWire";

    const std::string priorDriver = mBootDriver;
    bool explicitDriver = false;
    const bool hasDeviceRequest = !config.hardwareDevice.empty() && config.hardwareDevice != td::kSystemDevice;

    if (!config.audioDriver.empty()) {
        std::vector<std::string> types;
        for (auto* type : dm.getAvailableDeviceTypes()) types.push_back(toStd(type->getTypeName()));
        const td::BootDriverChoice choice = td::resolveBootDriver(config.audioDriver, types, hasDeviceRequest);
        if (!choice.warning.empty()) {
            std::fprintf(stderr, "[device-setup] %s\n", choice.warning.c_str());
            std::fflush(stderr);
        }
        if (!choice.driver.empty()) {
            dm.setCurrentAudioDeviceType(choice.driver, true);
            mBootDriver = choice.driver;
            mNamedDriver = choice.driver;
            explicitDriver = true;
            cvLifecycleLog("[device-setup] boot driver: '%s'\n", choice.driver.c_str());
        }
    }

    // The driver the user named is asked again while its server is busy,
    // before its failure is reported.
    if (explicitDriver && mBootDriver == "JACK")
        if (auto* type = dm.getCurrentDeviceTypeObject())
            if (!td::relistBusyJackDriver(*type, "boot")) {
                // The failure reported below says only that nothing is
                // listed; what the JACK library says tells why.
                std::string said;
                const td::JackAnswer answer = td::askJackServer(&said);
                cvLifecycleLog("[device-setup] JACK lists no device (server %s; status %s%s%s)\n",
                               td::jackServerAnswers(answer) ? "answers" : "does not answer",
                               td::describeJackStatus(answer.status).c_str(), said.empty() ? "" : "; JACK says: ",
                               said.c_str());
            }

    juce::String openError;
    bool handled = false;
    if (hasDeviceRequest) handled = resolveHardwareRequest(config, preferredInput, explicitDriver, numIn, numOut, openError);

    // The framework moves on to any driver that lists devices when the
    // current one lists none; a driver the user asked for is kept instead,
    // so that its failure is reported rather than replaced by another driver.
    const std::string requestedDriver = mBootDriver;
    // A JACK open that fails while its server answers is tried again, as a
    // switch's is: another process opening a client of the same name fails it.
    auto openDefault = [&dm, explicitDriver, &requestedDriver](int in, int out) {
        return td::reopenOnBusyJack(
            dm,
            [&] {
                juce::String err = dm.initialiseWithDefaultDevices(in, out);
                if (explicitDriver && dm.getCurrentAudioDeviceType() != juce::String(requestedDriver)) {
                    dm.closeAudioDevice();
                    dm.setCurrentAudioDeviceType(requestedDriver, true);
                    dm.closeAudioDevice();
                    err = "driver '" + juce::String(requestedDriver) + "' lists no devices";
                }
                return err;
            },
            "boot");
    };

    const auto openWithFewerChannels = [&] {
        openError = openDefault(numIn, numOut);
        if (openError.isNotEmpty()) {
            std::fprintf(stderr, "[device-setup] init with %d in / %d out failed: %s\n", numIn, numOut,
                         openError.toRawUTF8());
            openError = openDefault(0, 2);
            if (openError.isNotEmpty()) {
                std::fprintf(stderr, "[device-setup] init with 0 in / 2 out failed: %s\n", openError.toRawUTF8());
                openError = openDefault(0, 0);
                if (openError.isNotEmpty())
                    std::fprintf(stderr, "[device-setup] all init attempts failed: %s\n", openError.toRawUTF8());
            }
        }
    };
    if (!handled) {
        // A start that names no driver takes the first that opens a device.
        const std::vector<juce::String> order =
            explicitDriver ? std::vector<juce::String>{} : defaultDriverOrder();
        if (order.empty()) openWithFewerChannels();
        for (size_t k = 0; k < order.size() && currentAudioDevice() == nullptr; ++k) {
            if (k > 0)
                std::fprintf(stderr, "[device-setup] '%s' opened no device \xE2\x80\x94 trying '%s'\n",
                             order[k - 1].toRawUTF8(), order[k].toRawUTF8());
            dm.setCurrentAudioDeviceType(order[k], true);
            openWithFewerChannels();
        }
    }

    if (currentAudioDevice() == nullptr && explicitDriver && !priorDriver.empty() && priorDriver != mBootDriver) {
        std::fprintf(stderr, "[device-setup] requested driver '%s' opened no device — falling back to '%s'\n",
                     mBootDriver.c_str(), priorDriver.c_str());
        std::fflush(stderr);
        dm.setCurrentAudioDeviceType(priorDriver, true);
        juce::String err = dm.initialiseWithDefaultDevices(numIn, numOut);
        if (err.isNotEmpty()) err = dm.initialiseWithDefaultDevices(0, 2);
        if (err.isEmpty() && currentAudioDevice() != nullptr) {
            mBootDriver = priorDriver;
            mNamedDriver.clear();
            openError.clear();
            std::fprintf(stderr, "[device-setup] fallback opened '%s' on '%s'\n",
                         currentAudioDevice()->getName().toRawUTF8(), priorDriver.c_str());
        } else {
            std::fprintf(stderr, "[device-setup] fallback to '%s' also failed: %s\n", priorDriver.c_str(),
                         err.toRawUTF8());
        }
        std::fflush(stderr);
    }

    if (openError.isEmpty() && config.numInputChannels != 0 && !preferredInput.empty() &&
        currentAudioDevice() != nullptr)
        pairBootInput(preferredInput, numIn);

    if (currentAudioDevice() != nullptr) {
        applyBootRateAndBuffer(config, numIn, numOut);
        settleActiveChannels(numIn, numOut, nullptr);
    }

    if (juce::AudioIODevice* dev = currentAudioDevice()) {
        current.sampleRate = int(dev->getCurrentSampleRate());
        current.bufferSize = dev->getCurrentBufferSizeSamples();
        current.numOutputChannels = dev->getOutputChannelNames().size();
        current.numInputChannels = dev->getInputChannelNames().size();
    } else {
        std::fputs("[corvantine] warning: no audio device available\n", stderr);
    }
    std::fflush(stderr);
    mLastSelfTriggeredChange.store(std::chrono::steady_clock::now());
}

bool AudioDeviceHost::resolveHardwareRequest(const CorvantineEngineConfig& config, const std::string& preferredInput,
                                             bool explicitDriver, int numIn, int numOut, juce::String& openError) {
    juce::AudioDeviceManager& dm = *mDeviceManager;
    std::vector<audio_device_host_boot_file::DevEntry> entries;
    for (auto* type : dm.getAvailableDeviceTypes()) {
        type->scanForDevices();
        const std::string typeName = toStd(type->getTypeName());
        for (const auto& name : type->getDeviceNames(false))
            entries.push_back({typeName + " : " + toStd(name), typeName, toStd(name)});
    }
    td::DeviceTable table;
    for (const auto& e : entries) table.emplace_back(e.typeName, e.devName);
    const std::string scope = explicitDriver ? mBootDriver : std::string();
    const std::string match = td::resolveBootHardwareMatch(config.hardwareDevice, scope, table);

    if (match.empty()) {
        std::fprintf(stderr,
                     "[device-setup] WARNING: requested output device '%s' not found. Falling back to system "
                     "default. Available outputs:\n",
                     config.hardwareDevice.c_str());
        for (const auto& e : entries) std::fprintf(stderr, "    %s\n", e.combined.c_str());
        return false;
    }
    const audio_device_host_boot_file::DevEntry* entry = nullptr;
    for (const auto& e : entries)
        if (e.combined == match) {
            entry = &e;
            break;
        }
    if (entry == nullptr) return false;

    dm.setCurrentAudioDeviceType(entry->typeName, true);
    juce::AudioDeviceManager::AudioDeviceSetup setup;
    setup.outputDeviceName = entry->devName;
    setup.inputDeviceName = {};
    setup.useDefaultOutputChannels = true;
    setup.useDefaultInputChannels = false;
    if (config.sampleRate > 0) setup.sampleRate = config.sampleRate;
    if (config.bufferSize > 0) setup.bufferSize = config.bufferSize;
    if (config.numInputChannels != 0 && !preferredInput.empty()) {
        std::vector<std::string> names;
        for (const auto& e : entries) names.push_back(e.devName);
        // A single "-H" value names the input too, by the same words that
        // matched the output: the device's own inputs are meant.
        const bool sameRequest = preferredInput == config.hardwareDevice;
        if (sameRequest || td::resolveJuceDeviceName(preferredInput, names) == entry->devName) {
            setup.inputDeviceName = entry->devName;
            setup.useDefaultInputChannels = true;
        }
    }
    openError = dm.initialise(setup.inputDeviceName.isNotEmpty() ? numIn : 0, numOut, nullptr, false, {}, &setup);
    if (openError.isNotEmpty() && setup.inputDeviceName.isNotEmpty()) {
        std::fprintf(stderr, "[device-setup] -H full-duplex open of '%s' failed (%s) — retrying output-only\n",
                     entry->devName.c_str(), openError.toRawUTF8());
        std::fflush(stderr);
        setup.inputDeviceName = {};
        setup.useDefaultInputChannels = false;
        openError = dm.initialise(0, numOut, nullptr, false, {}, &setup);
    }
    if (openError.isNotEmpty()) {
        std::fprintf(stderr, "[device-setup] -H '%s' matched '%s' but failed: %s\n", config.hardwareDevice.c_str(),
                     entry->combined.c_str(), openError.toRawUTF8());
        return false;
    }
    std::fprintf(stderr, "  -H '%s' -> %s\n", config.hardwareDevice.c_str(), entry->combined.c_str());
    mDeviceMode = entry->devName;
    mBootDriver = entry->typeName;
    return true;
}

void AudioDeviceHost::pairBootInput(const std::string& preferredInput, int numIn) {
    juce::AudioDeviceManager& dm = *mDeviceManager;
    auto setup = dm.getAudioDeviceSetup();
    const std::string defaultInput = toStd(setup.inputDeviceName);

    td::DeviceTable inputTable;
    for (const auto& row : listDevices(false))
        if (row.maxInputChannels > 0) inputTable.emplace_back(row.typeName, row.name);
    const std::vector<std::string> candidates =
        td::scopeInputsToDriver(inputTable, toStd(dm.getCurrentAudioDeviceType()));
    const std::string chosen = td::chooseBootInputDevice(preferredInput, defaultInput, candidates, {});
    if (chosen.empty() || chosen == defaultInput) return;

    std::fprintf(stderr, "[device-setup] boot: pairing requested input '%s' (default was '%s')\n", chosen.c_str(),
                 defaultInput.c_str());
    std::fflush(stderr);
    setup.inputDeviceName = chosen;
    setup.useDefaultInputChannels = false;
    const int probed = probeDeviceChannelCount(chosen, true, probeDriverTypeName(td::SwapScope{}));
    const int width = (probed > 0 && probed < numIn) ? probed : numIn;
    setup.inputChannels.clear();
    setup.inputChannels.setRange(0, width, true);
    const auto previous = dm.getAudioDeviceSetup();
    const juce::String err = dm.setAudioDeviceSetup(setup, true);
    if (err.isNotEmpty()) {
        std::fprintf(stderr, "[device-setup] boot input pairing failed: %s — keeping '%s'\n", err.toRawUTF8(),
                     defaultInput.c_str());
        std::fflush(stderr);
        if (currentAudioDevice() == nullptr) {
            const juce::String restoreErr = dm.setAudioDeviceSetup(previous, true);
            std::fprintf(stderr, "[device-setup] boot: restored output-only device after failed pairing%s%s\n",
                         restoreErr.isEmpty() ? "" : " — FAILED: ", restoreErr.toRawUTF8());
            std::fflush(stderr);
        }
        return;
    }
    mLastInputDeviceName = chosen;
}

void AudioDeviceHost::applyBootRateAndBuffer(const CorvantineEngineConfig& config, int numIn, int numOut) {
    juce::AudioDeviceManager& dm = *mDeviceManager;
    juce::AudioIODevice& dev = *currentAudioDevice();
    auto setup = dm.getAudioDeviceSetup();
    bool changed = false;
    if (int(setup.sampleRate) != config.sampleRate) {
        bool offered = false;
        for (double r : dev.getAvailableSampleRates())
            if (int(r) == config.sampleRate) {
                setup.sampleRate = config.sampleRate;
                changed = offered = true;
                break;
            }
        if (!offered)
            std::fprintf(stderr, "[device-setup] requested sr %d not supported, keeping %.0f\n", config.sampleRate,
                         setup.sampleRate);
    }
    if (config.bufferSize > 0) {
        setup.bufferSize = config.bufferSize;
        changed = true;
    } else {
        for (int b : dev.getAvailableBufferSizes())
            if (b >= 128 && b <= 1024) {
                if (b != dev.getCurrentBufferSizeSamples()) {
                    setup.bufferSize = b;
                    changed = true;
                }
                break;
            }
    }
    if (!changed) return;
    const juce::String err = dm.setAudioDeviceSetup(setup, true);
    if (err.isNotEmpty()) {
        std::fprintf(stderr, "[device-setup] setAudioDeviceSetup error: %s\n", err.toRawUTF8());
        std::fputs("[device-setup] recovering with device defaults\n", stderr);
        (void)dm.initialiseWithDefaultDevices(numIn, numOut);
    }
}
