// Moving the running server to another device. The policy decides from a
// snapshot what to open and whether the world can stay (hot) or must be
// rebuilt (cold); this file carries that out under the swap gate, and rolls
// a failed set-up back to the previous one, then to the system defaults.
#include <cstdio>
#include <exception>
#include <vector>

#include "layout/CorvSegment.h"
#include "devices/DeviceSupervisor.h"
#include "devices/JackServerProbe.h"

namespace td = tavomir::device;

namespace {

// Lets the parked gateway run again on every way out of a cold switch.
class GatewayPark {
public:
    explicit GatewayPark(DeviceSupervisor::Port& engine) : mEngine(engine) {}
    ~GatewayPark() { resumeNow(); }
    GatewayPark(const GatewayPark&) = delete;
    GatewayPark& operator=(const GatewayPark&) = delete;
    // False while the gateway still runs a command beside the caller.
    bool park() {
        mParked = true;
        return mEngine.parkGateway();
    }
    void resumeNow() {
        if (!mParked) return;
        mParked = false;
        mEngine.resumeGateway();
    }

private:
    DeviceSupervisor::Port& mEngine;
    bool mParked = false;
};

juce::BigInteger firstChannels(int n) {
    juce::BigInteger b;
    if (n > 0) b.setRange(0, n, true);
    return b;
}

}  // namespace

void DeviceSupervisor::rememberBootChoices(const CorvantineEngineConfig& config) {
    mBootInputChannels = config.numInputChannels;
    mPreWirelessRate = config.sampleRate;
    mPreferredOutputDevice.clear();
    if (!config.hardwareDevice.empty() && config.hardwareDevice != "__system__")
        mPreferredOutputDevice = config.hardwareDevice;
    mPreferredInputDevice.clear();
    if (config.numInputChannels != 0 && !config.inputDevice.empty() &&
        config.inputDevice != "__none__")
        mPreferredInputDevice = config.inputDevice;
}

std::string DeviceSupervisor::intendedDriver() const {
    std::lock_guard<std::recursive_mutex> gate(mDevices.swapMutex());
    return mIntendedDriver;
}

std::string DeviceSupervisor::refuseUnknownDeviceName(const std::string& output, const std::string& input) {
    if (mDevices.manager() == nullptr || (output.empty() && input.empty())) return {};
    std::vector<std::string> names;
    for (const auto& row : mDevices.listDevices(false)) names.push_back(row.name);
    return td::validateSwapDeviceNames(output, input, names);
}

void DeviceSupervisor::recordSwapPreferences(const std::string& output, const std::string& input, double sampleRate,
                                             SwapOrigin origin) {
    std::lock_guard<std::recursive_mutex> gate(mDevices.swapMutex());
    if (!output.empty() && sampleRate > 0) {
        if (mDeviceRateMemory.size() > 31 && mDeviceRateMemory.count(output) == 0) mDeviceRateMemory.clear();
        mDeviceRateMemory[output] = int(sampleRate);
    }
    if (origin != SwapOrigin::User) return;
    if (!output.empty()) mPreferredOutputDevice = output;
    if (!input.empty()) {
        if (input == td::kNoInputDevice)
            mPreferredInputDevice.clear();
        else
            mPreferredInputDevice = input;
    }
    if (!output.empty() && mDevices.hasOpenDevice()) {
        const std::string type = toStd(mDevices.manager()->getCurrentAudioDevice()->getTypeName());
        if (!type.empty()) mPreferredDeviceByDriver[type] = output;
        mIntendedDriver.clear();
    }
}

bool DeviceSupervisor::isInputKnownBadFor(const std::string& output, const std::string& input) const {
    if (output.empty() || input.empty()) return false;
    std::lock_guard<std::mutex> lock(mUngatableInputPairsMutex);
    return mUngatableInputPairs.count({output, input}) != 0;
}

SwapResult DeviceSupervisor::switchDevice(const SwapRequest& request) {
    std::string output = request.output;
    std::string input = request.input;
    const double sampleRate = request.sampleRate;
    const int bufferSize = request.bufferSize;
    const bool forceCold = request.forceCold;
    const SwapOrigin origin = request.origin;
    if (headless()) {
        SwapResult refused;
        refused.deviceName = output;
        refused.error = kHeadlessRefusal;
        return refused;
    }
    juce::AudioDeviceManager* dm = mDevices.manager();

    // Phase 1: names, before the gate is tried.
    if (dm != nullptr && (!output.empty() || !input.empty())) {
        std::vector<std::string> names;
        for (const auto& row : mDevices.listDevices(false)) names.push_back(row.name);
        if (!output.empty()) output = td::resolveJuceDeviceName(output, names);
        if (!input.empty()) input = td::resolveJuceDeviceName(input, names);
    }
    if (!output.empty() || !input.empty()) {
        const CurrentDeviceInfo cur = mDevices.currentDevice();
        const td::ExclusivePair pair =
            td::resolveExclusiveDuplexPair(output, input, cur.name, cur.inputDeviceName, td::kExclusiveDuplexName);
        if (pair.output != output || pair.input != input) {
            std::fprintf(stderr, "[device-setup] exclusive-pair resolve: out '%s' -> '%s', in '%s' -> '%s'\n",
                         output.c_str(), pair.output.c_str(), input.c_str(), pair.input.c_str());
            output = pair.output;
            input = pair.input;
        }
    }
    SwapResult result;
    result.deviceName = output;
    result.type = SwapType::Hot;

    if (!output.empty() && sampleRate <= 0 && bufferSize <= 0 && !forceCold) {
        const CurrentDeviceInfo cur = mDevices.currentDevice();
        const bool inputMatches =
            input.empty() || (cur.activeInputChannels > 0 && !cur.inputDeviceName.empty() && cur.inputDeviceName == input);
        if (!cur.name.empty() && output == cur.name && inputMatches) {
            result.success = true;
            result.outcome = SwapOutcome::Done;
            result.sampleRate = mCurrentConfig.sampleRate;
            result.bufferSize = mCurrentConfig.bufferSize;
            return result;
        }
    }
    if (std::string refusal = refuseUnknownDeviceName(output, input); !refusal.empty()) {
        result.error = refusal;
        std::fprintf(stderr, "[device-setup] refused: %s\n", refusal.c_str());
        return result;
    }

    // Phase 2: gate and plan.
    std::unique_lock<std::recursive_mutex> gate;
    if (!mDevices.tryAcquireSwapGate(gate, 1, 0)) {
        result.outcome = SwapOutcome::Busy;
        result.error = "swap already in progress";
        return result;
    }
    PhaseGuard phase(mDevices.devicePhaseRef(), DevicePhase::Swapping);
    SelfTriggerSpan span(mDevices.lastSelfTriggeredChange());
    dm = mDevices.manager();

    td::SwapSnapshot snap;
    snap.hasDeviceManager = dm != nullptr;
    juce::AudioIODevice* open = dm ? dm->getCurrentAudioDevice() : nullptr;
    if (dm != nullptr) snap.juceCurrentType = open ? toStd(open->getTypeName()) : toStd(dm->getCurrentAudioDeviceType());
    snap.currentOutputName = open ? toStd(open->getName()) : std::string();
    snap.currentRate = open ? open->getCurrentSampleRate() : 0.0;
    if (dm != nullptr)
        for (const auto& row : mDevices.listDevices(false)) {
            snap.deviceTable.emplace_back(row.typeName, row.name);
            if (row.isWirelessTransport()) snap.wirelessDeviceNames.push_back(row.name);
        }
    snap.intendedDriver = mIntendedDriver;
    snap.deviceMode = mDevices.deviceMode();
    snap.currentOutputChannels = mCurrentConfig.numOutputChannels;
    snap.currentInputChannels = mCurrentConfig.numInputChannels;
    snap.bootInputChannels = mBootInputChannels;
    snap.preWirelessRate = mPreWirelessRate;
    if (auto it = mDeviceRateMemory.find(output); it != mDeviceRateMemory.end()) snap.rememberedRate = it->second;
    snap.probedInputChannels = snap.probedTargetOut = snap.probedTargetIn = -1;

    td::SwapPlanRequest planRequest;
    planRequest.outputName = output;
    planRequest.inputName = input;
    planRequest.sampleRate = sampleRate;
    planRequest.bufferSize = bufferSize;
    planRequest.forceCold = forceCold;
    planRequest.userInitiated = origin == SwapOrigin::User;

    td::SwapPlan plan = td::planSwap(planRequest, snap);
    if (!plan.error.empty()) {
        result.error = plan.error;
        return result;
    }
    if (sampleRate <= 0 && !plan.restoredPreWirelessRate) {
        snap.outputDeviceRates = mDevices.probeDeviceSampleRates(output, false);
        snap.inputDeviceRates = mDevices.probeDeviceSampleRates(plan.inputName, true);
    }
    if (plan.enableInputWidth >= 0) {
        snap.probedInputChannels =
            mDevices.probeDeviceChannelCount(plan.inputName, true, mDevices.probeDriverTypeName(plan.scope));
    } else if (dm != nullptr && !forceCold) {
        const std::string driver = mDevices.probeDriverTypeName(plan.scope);
        snap.probedTargetOut = mDevices.probeDeviceChannelCount(output, false, driver);
        snap.probedTargetIn = mDevices.probeDeviceChannelCount(plan.inputName, true, driver);
    }
    plan = td::planSwap(planRequest, snap);
    if (!plan.error.empty()) {
        result.error = plan.error;
        return result;
    }

    // Phase 3: the plan's decisions.
    if (plan.abandonDriverIntent) {
        std::fprintf(stderr, "[device-setup] abandoning pending driver intent '%s' \xE2\x80\x94 picks resolve under '%s'\n",
                     mIntendedDriver.c_str(), snap.juceCurrentType.c_str());
        mIntendedDriver.clear();
    }
    if (plan.scope.crossDriver)
        std::fprintf(stderr, "[device-setup] cross-driver: '%s' -> '%s' (device '%s')\n", snap.juceCurrentType.c_str(),
                     plan.scope.targetDriver.c_str(), plan.scope.targetDevice.c_str());
    // Only the ASIO full-duplex rule changes the input, so this cannot fire on Linux; the line stays with the rule.
    if (plan.inputName != input)
        std::fprintf(stderr, "[device-setup] ASIO full-duplex: mirroring '%s' to input\n", plan.inputName.c_str());
    input = plan.inputName;
    if (plan.restoredPreWirelessRate)
        std::fprintf(stderr, "[device-setup] restoring pre-wireless rate %d (current=%.0f)\n", mPreWirelessRate,
                     snap.currentRate);
    if (plan.rateAdjustedToNearest)
        std::fprintf(stderr,
                     "[device-setup] current rate %.0f not supported by the target device, will use %.0f (cold swap)\n",
                     snap.currentRate, plan.sampleRate);
    const double targetRate = plan.sampleRate;
    // What a rollback puts back.
    const int previousInputChannels = mCurrentConfig.numInputChannels;
    const uint32_t previousInputBuses = mEngine.worldOption(tavomir::kNumInputBusChannels);
    if (plan.enableInputWidth >= 0) {
        if (plan.enableInputRequested == plan.enableInputWidth)
            std::fprintf(stderr, "[device-setup] auto-enabling %d input channels for '%s'\n", plan.enableInputWidth,
                         input.c_str());
        else
            std::fprintf(stderr,
                         "[device-setup] auto-enabling %d input channels for '%s' (requested %d, device max %d)\n",
                         plan.enableInputWidth, input.c_str(), plan.enableInputRequested, plan.enableInputProbed);
        mCurrentConfig.numInputChannels = plan.enableInputWidth;
        mEngine.setWorldOption(tavomir::kNumInputBusChannels, uint32_t(plan.enableInputWidth));
    }
    if (plan.coldForChannels)
        std::fprintf(stderr,
                     "[device-setup] channel-count change detected (probedOut=%d probedIn=%d currentOut=%d "
                     "currentIn=%d) \xE2\x80\x94 forcing cold swap so World rebuilds at new bus count\n",
                     snap.probedTargetOut, snap.probedTargetIn, snap.currentOutputChannels,
                     snap.currentInputChannels);
    const bool cold = plan.isCold;
    result.type = cold ? SwapType::Cold : SwapType::Hot;
    const double previousRate = snap.currentRate > 0 ? snap.currentRate : double(mCurrentConfig.sampleRate);

    // Phase 4: stopping.
    GatewayPark park(mEngine);
    if (cold) {
        mEngine.setEngineState(EngineState::Restarting, "rate-change");
        mEngine.dropQueuedCommands();
        mEngine.pauseSampleLoading();
        mEngine.pauseAudio();
        // The gateway did not stop: destroying the world under it would pull
        // the world from beneath a command in progress.
        if (!park.park()) {
            park.resumeNow();
            mEngine.resumeAudio();
            mEngine.resumeSampleLoading();
            mEngine.setEngineState(EngineState::Running, "swap-failed-rollback");
            result.outcome = SwapOutcome::Failed;
            result.error = "gateway did not park";
            return result;
        }
        mEngine.stopAudioSource();
        mEngine.waitForSampleLoads(2000);
        mEngine.destroyWorld();
    } else {
        mEngine.pauseAudio();
        mEngine.stopAudioSource();
    }

    // Phase 5: device set-up.
    std::string error;
    juce::AudioDeviceManager::AudioDeviceSetup previous;
    // The set-up names devices of this driver only: a rollback must go back
    // to it before the set-up can find them again.
    juce::String previousType;
    int setupInputs = 0;
    if (dm != nullptr) {
        previous = dm->getAudioDeviceSetup();
        previousType = dm->getCurrentAudioDeviceType();
        if (plan.scope.crossDriver) dm->setCurrentAudioDeviceType(plan.scope.targetDriver, false);
        auto setup = dm->getAudioDeviceSetup();
        if (plan.scope.crossDriver) {
            setup.outputDeviceName = plan.scope.targetDevice;
            setup.inputDeviceName = (input.empty() || input == td::kNoInputDevice) ? juce::String() : juce::String(input);
        }
        if (!output.empty())
            setup.outputDeviceName = output;
        else if (const std::string mode = mDevices.deviceMode(); !mode.empty())
            setup.outputDeviceName = mode;
        if (mCurrentConfig.numInputChannels > 0 && input != td::kNoInputDevice) {
            setup.useDefaultInputChannels = false;
            setup.inputChannels = firstChannels(mCurrentConfig.numInputChannels);
            if (!input.empty()) {
                setup.inputDeviceName = input;
                mDevices.storeLastInputDeviceName(input);
            } else if (setup.inputDeviceName.isEmpty()) {
                const std::string last = mDevices.lastInputDeviceName();
                if (!last.empty()) {
                    setup.inputDeviceName = last;
                } else if (auto* type = dm->getCurrentDeviceTypeObject()) {
                    const juce::StringArray ins = type->getDeviceNames(true);
                    if (!ins.isEmpty()) setup.inputDeviceName = ins[0];
                }
            }
        } else {
            if (setup.inputDeviceName.isNotEmpty()) mDevices.storeLastInputDeviceName(toStd(setup.inputDeviceName));
            setup.useDefaultInputChannels = false;
            setup.inputChannels.clear();
            setup.inputDeviceName = {};
        }
        setup.useDefaultOutputChannels = false;
        setup.outputChannels = firstChannels(AudioDeviceHost::kRequestMaxChannels);
        if (targetRate > 0) setup.sampleRate = targetRate;
        if (bufferSize > 0) setup.bufferSize = bufferSize;
        std::fprintf(stderr, "[device-setup] calling setAudioDeviceSetup: out='%s' in='%s' sr=%.0f buf=%d\n",
                     setup.outputDeviceName.toRawUTF8(), setup.inputDeviceName.toRawUTF8(),
                     targetRate > 0 ? targetRate : setup.sampleRate, setup.bufferSize);
        error = toStd(td::reopenOnBusyJack(
            *dm, [dm, &setup] { return dm->setAudioDeviceSetup(setup, true); }, "switch"));
        std::fprintf(stderr, "[device-setup] setAudioDeviceSetup returned: '%s'\n", error.empty() ? "OK" : error.c_str());
        if (!error.empty() && setup.inputDeviceName.isNotEmpty()) {
            const std::string failedInput = toStd(setup.inputDeviceName);
            const std::string pairedOutput = toStd(setup.outputDeviceName);
            const std::string firstError = error;
            auto outputOnly = setup;
            outputOnly.inputDeviceName = {};
            outputOnly.useDefaultInputChannels = false;
            outputOnly.inputChannels.clear();
            std::fprintf(stderr,
                         "[device-setup] input '%s' failed when paired with output '%s' (%s) \xE2\x80\x94 retrying "
                         "output-only\n",
                         failedInput.c_str(), pairedOutput.c_str(), firstError.c_str());
            const std::string retry = toStd(dm->setAudioDeviceSetup(outputOnly, true));
            if (retry.empty()) {
                setup = outputOnly;
                error.clear();
                result.inputUnavailable = true;
                result.inputUnavailableReason = firstError;
                std::lock_guard<std::mutex> lock(mUngatableInputPairsMutex);
                mUngatableInputPairs.insert({pairedOutput, failedInput});
            } else {
                error = retry;
                std::fprintf(stderr, "[device-setup] output-only retry also failed: %s\n", error.c_str());
            }
        }
        if (setup.inputDeviceName.isNotEmpty()) setupInputs = setup.inputChannels.countNumberOfSetBits();
        // The channel counts below, and the world built from them, must be
        // those of every channel the device connected.
        if (error.empty()) mDevices.settleActiveChannels(setupInputs, AudioDeviceHost::kRequestMaxChannels, this);
    }

    // Phase 6a: rollback.
    if (!error.empty()) {
        mCurrentConfig.numInputChannels = previousInputChannels;
        mEngine.setWorldOption(tavomir::kNumInputBusChannels, previousInputBuses);
        if (cold) {
            mEngine.setWorldOption(tavomir::kSampleRate, uint32_t(previousRate));
            mEngine.rebuildWorld(previousRate);
        }
        if (dm != nullptr) {
            std::fprintf(stderr,
                         "[device-setup] swap failed (%s), restoring previous setup: out='%s' in='%s' sr=%.0f buf=%d\n",
                         error.c_str(), previous.outputDeviceName.toRawUTF8(), previous.inputDeviceName.toRawUTF8(),
                         previous.sampleRate, previous.bufferSize);
            if (dm->getCurrentAudioDeviceType() != previousType) {
                std::fprintf(stderr, "[device-setup] restoring previous driver '%s'\n", previousType.toRawUTF8());
                dm->setCurrentAudioDeviceType(previousType, false);
                if (auto* type = dm->getCurrentDeviceTypeObject()) td::relistBusyJackDriver(*type, "rollback");
            }
            // The channels that were active, by name: the failed attempts
            // changed the counts the device layer takes for its defaults.
            previous.useDefaultInputChannels = false;
            previous.useDefaultOutputChannels = false;
            const juce::String restoreErr = td::reopenOnBusyJack(
                *dm, [dm, &previous] { return dm->setAudioDeviceSetup(previous, true); }, "rollback");
            if (restoreErr.isEmpty())
                mDevices.settleActiveChannels(mCurrentConfig.numInputChannels, AudioDeviceHost::kRequestMaxChannels,
                                              this);
            if (restoreErr.isNotEmpty()) {
                std::fprintf(stderr, "[device-setup] WARNING: failed to restore previous setup: %s\n",
                             restoreErr.toRawUTF8());
                if (dm->initialiseWithDefaultDevices(0, mCurrentConfig.numOutputChannels).isEmpty()) {
                    std::fputs("[device-setup] recovered to system default after rollback failure\n", stderr);
                    mCurrentConfig.numInputChannels = 0;
                    mEngine.setWorldOption(tavomir::kNumInputBusChannels, 0);
                }
            }
        }
        park.resumeNow();
        mEngine.startAudioSource();
        mEngine.resumeAudio();
        if (cold) mEngine.resumeSampleLoading();
        result.outcome = SwapOutcome::Failed;
        result.error = error;
        if (cold) mEngine.setEngineState(EngineState::Running, "swap-failed-rollback");
        std::fflush(stderr);
        return result;
    }

    // Phase 6b: completion.
    bool safeDefaults = false;
    if (cold) {
        juce::AudioIODevice* dev = dm ? dm->getCurrentAudioDevice() : nullptr;
        double rate = targetRate > 0 ? targetRate : previousRate;
        if (dev != nullptr) rate = dev->getCurrentSampleRate();
        mCurrentConfig.sampleRate = int(rate);
        mEngine.setWorldOption(tavomir::kSampleRate, uint32_t(int(rate)));
        if (dev != nullptr) {
            const int outs = dev->getActiveOutputChannels().countNumberOfSetBits();
            const int ins = dev->getActiveInputChannels().countNumberOfSetBits();
            if (outs > 0) {
                mCurrentConfig.numOutputChannels = outs;
                mEngine.setWorldOption(tavomir::kNumOutputBusChannels, uint32_t(outs));
            }
            mCurrentConfig.numInputChannels = ins;
            mEngine.setWorldOption(tavomir::kNumInputBusChannels, uint32_t(ins));
        }
        try {
            if (beforeWorldRebuildForTest) beforeWorldRebuildForTest(rate);
            mEngine.rebuildWorld(rate);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "[corvantine] rebuild_world failed: %s \xE2\x80\x94 recovering with safe defaults\n",
                         e.what());
            const std::string first = e.what();
            mEngine.setWorldOption(tavomir::kSampleRate, uint32_t(int(previousRate)));
            mCurrentConfig.sampleRate = int(previousRate);
            mCurrentConfig.bufferSize = 128;
            try {
                if (beforeWorldRebuildForTest) beforeWorldRebuildForTest(previousRate);
                mEngine.rebuildWorld(previousRate);
                result.error = "rebuild failed (" + first + "), recovered at safe defaults";
                result.sampleRate = previousRate;
                result.bufferSize = 128;
                safeDefaults = true;
            } catch (const std::exception& e2) {
                std::fprintf(stderr, "[corvantine] rebuild recovery ALSO failed: %s\n", e2.what());
                result.error = std::string("rebuild failed and recovery failed: ") + e2.what();
                result.sampleRate = 0;
                result.bufferSize = 0;
                result.outcome = SwapOutcome::Failed;
                mEngine.setEngineState(EngineState::Error, "rebuild-failed");
                return result;
            }
        }
        park.resumeNow();
        mEngine.startAudioSource();
        mEngine.resumeAudio();
        mEngine.resumeSampleLoading();
    } else {
        mEngine.startAudioSource();
        mEngine.resumeAudio();
    }

    if (dm != nullptr) {
        if (juce::AudioIODevice* dev = dm->getCurrentAudioDevice()) {
            result.sampleRate = dev->getCurrentSampleRate();
            result.bufferSize = dev->getCurrentBufferSizeSamples();
            mCurrentConfig.sampleRate = int(result.sampleRate);
            mCurrentConfig.numOutputChannels = dev->getActiveOutputChannels().countNumberOfSetBits();
            mCurrentConfig.numInputChannels = dev->getActiveInputChannels().countNumberOfSetBits();
            result.inputDeviceName = toStd(dm->getAudioDeviceSetup().inputDeviceName);
            result.deviceName = toStd(dev->getName());
            std::fprintf(stderr, "[device-setup] switched to %s: %s %.0fHz buf=%d %dch\n", dev->getTypeName().toRawUTF8(),
                         result.deviceName.c_str(), result.sampleRate, result.bufferSize,
                         mCurrentConfig.numOutputChannels);
        }
    } else if (!safeDefaults) {
        result.sampleRate = cold ? targetRate : previousRate;
        result.bufferSize = mCurrentConfig.bufferSize;
    }
    result.success = true;
    result.outcome = SwapOutcome::Done;
    recordSwapPreferences(output, input, result.sampleRate, origin);
    if (cold) mEngine.setEngineState(EngineState::Running, safeDefaults ? "swap-recovered" : "rate-change");
    std::fprintf(stderr, "[device-setup] EXIT success=%d type=%s sr=%.0f buf=%d out=%d in=%d err='%s'\n",
                 result.success ? 1 : 0, cold ? "Cold" : "Hot", result.sampleRate, result.bufferSize,
                 mCurrentConfig.numOutputChannels, mCurrentConfig.numInputChannels, result.error.c_str());
    printDeviceList();
    return result;
}
