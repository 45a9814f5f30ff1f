// Moving the running server to another device. The policy decides from a
// snapshot what to open and whether the world can stay (hot) or may have to
// be rebuilt (cold); this file carries that out under the swap gate, and
// rolls a failed set-up back to the previous one, then to the system
// defaults. A cold switch rebuilds the world only once the device it ends
// on runs at another rate or with other channel counts than the world was
// built for: a rollback or a reopen onto the same set-up keeps nodes,
// buffers, buses and definitions. The commands that come meanwhile wait in
// the inbound ring, for the world that runs next; the questions that need
// no block are answered while the switch runs.
#include <cstdio>
#include <exception>
#include <vector>

#include "layout/CorvSegment.h"
#include "synth/common/LogText.h"
#include "devices/DeviceSupervisor.h"
#include "devices/JackDeviceType.h"
#include "devices/JackServerProbe.h"
#include "devices/JackServerSocket.h"

namespace td = tavomir::device;

namespace device_supervisor_switch_file {
namespace {

juce::BigInteger firstChannels(int n) {
    juce::BigInteger b;
    if (n > 0) b.setRange(0, n, true);
    return b;
}

// Makes `driver` the device layer's current one. The framework, when it
// closes the open device for a change of driver, waits 1.5 s for the
// devices of another system's audio stack to settle; nothing on Linux needs
// that, and it is most of what a failed driver switch used to cost before
// it even tried the device. Closed first, there is nothing for it to wait
// after.
void changeDriver(juce::AudioDeviceManager& dm, const juce::String& driver) {
    if (dm.getCurrentAudioDeviceType() == driver) return;
    dm.closeAudioDevice();
    dm.setCurrentAudioDeviceType(driver, false);
}

const char* const kJackServerEnded = "the JACK server ended";
const char* const kDeviceEnded = "the device ended while it opened";

bool isJackDriver(juce::AudioDeviceManager& dm, const juce::String& driver) {
    for (auto* type : dm.getAvailableDeviceTypes())
        if (type->getTypeName() == driver) return JackDeviceType::isJack(type);
    return false;
}

// A JACK server that ended, or still ends: no client of it is opened (the
// open would wait for its end, and find nothing after it).
bool jackServerGone() {
    const td::JackServerState server = td::jackServerState();
    return server == td::JackServerState::Ending || server == td::JackServerState::Absent;
}

}  // namespace
}  // namespace device_supervisor_switch_file

// Lets the parked gateway run again on every way out of a cold switch.
class DeviceSupervisor::GatewayPark {
public:
    explicit GatewayPark(Port& engine) : mEngine(engine) {}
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
    Port& mEngine;
    bool mParked = false;
};

// One switch in progress, handed from phase to phase: the names as they
// resolve, the plan, what the set-up answered and what the caller is told.
struct DeviceSupervisor::SwitchRun {
    explicit SwitchRun(const SwapRequest& r) : request(r), output(r.output), input(r.input) {}
    const SwapRequest& request;
    std::string output;
    std::string input;
    juce::AudioDeviceManager* dm = nullptr;  // taken again once the gate is held
    td::SwapSnapshot snap;
    td::SwapPlan plan;
    double targetRate = 0;
    bool cold = false;
    std::string error;  // the set-up's: empty once the new device runs
    bool safeDefaults = false;
    // The rate of the world a rebuild destroyed, 0 while none did.
    int rebuiltFromRate = 0;
    // The rollback found no device to go back to: the world waits on the
    // timer for the driver it left, a loss told as one.
    bool deviceLost = false;
    SwapResult result;
};

// What the switch started from, taken once the plan stands and before
// anything is changed: all a failed switch puts back. A failed set-up has
// already replaced the device layer's own set-up (and, once the device
// opened, its driver), so a rollback can read neither there.
struct DeviceSupervisor::SwitchRollback {
    int inputChannels = 0;
    uint32_t inputBuses = 0;
    // The world's rate: a cold rollback rebuilds it there, and so does a
    // cold switch whose rebuild at the new rate throws.
    double sampleRate = 0;
    juce::AudioDeviceManager::AudioDeviceSetup setup;
    // The set-up names devices of this driver only: a rollback must go back
    // to it before the set-up can find them again.
    juce::String driver;
};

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
    SwitchRun run(request);
    if (headless()) {
        run.result.deviceName = request.output;
        run.result.error = kHeadlessRefusal;
        return run.result;
    }
    resolveSwitchNames(run);
    if (switchEndsBeforeGate(run)) return run.result;

    // The gate, the phase and the span hold until the switch returns.
    std::unique_lock<std::recursive_mutex> gate;
    if (!mDevices.tryAcquireSwapGate(gate, 1, 0)) {
        run.result.outcome = SwapOutcome::Busy;
        run.result.error = "swap already in progress";
        return run.result;
    }
    PhaseGuard phase(mDevices.devicePhaseRef(), DevicePhase::Swapping);
    SelfTriggerSpan span(mDevices.lastSelfTriggeredChange());
    // A device that stalled is asked again by the switch itself.
    endStallWatch();
    if (!planSwitch(run)) return run.result;

    const SwitchRollback rollback = recordRollback(run);
    applyDriverAndRateDecisions(run);
    applyInputAndColdDecisions(run);
    GatewayPark park(mEngine);
    if (!stopForSwitch(run, rollback, park)) return run.result;
    setUpNewDevice(run);
    if (!run.error.empty())
        rollBackSwitch(run, rollback, park);
    else
        completeSwitch(run, rollback, park);
    return run.result;
}

// Phase 1: names, before the gate is tried.
void DeviceSupervisor::resolveSwitchNames(SwitchRun& run) {
    std::string& output = run.output;
    std::string& input = run.input;
    if (mDevices.manager() != nullptr && (!output.empty() || !input.empty())) {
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
                         LogShown(output).c_str(), LogShown(pair.output).c_str(), LogShown(input).c_str(),
                         LogShown(pair.input).c_str());
            output = pair.output;
            input = pair.input;
        }
    }
    run.result.deviceName = output;
}

// A switch to the open device that changes nothing else is done already;
// an unknown name is refused.
bool DeviceSupervisor::switchEndsBeforeGate(SwitchRun& run) {
    const SwapRequest& request = run.request;
    SwapResult& result = run.result;
    if (!run.output.empty() && request.sampleRate <= 0 && request.bufferSize <= 0 && !request.forceCold) {
        const CurrentDeviceInfo cur = mDevices.currentDevice();
        const bool inputMatches = run.input.empty() || (cur.activeInputChannels > 0 && !cur.inputDeviceName.empty() &&
                                                        cur.inputDeviceName == run.input);
        if (!cur.name.empty() && run.output == cur.name && inputMatches) {
            result.success = true;
            result.outcome = SwapOutcome::Done;
            result.sampleRate = mCurrentConfig.sampleRate;
            result.bufferSize = mCurrentConfig.bufferSize;
            return true;
        }
    }
    if (std::string refusal = refuseUnknownDeviceName(run.output, run.input); !refusal.empty()) {
        result.error = refusal;
        std::fprintf(stderr, "[device-setup] refused: %s\n", LogShown(refusal).c_str());
        return true;
    }
    return false;
}

// Phase 2: the plan, made from a snapshot, then made again once the
// target's rates and channel counts are probed. False on a plan's refusal.
bool DeviceSupervisor::planSwitch(SwitchRun& run) {
    run.dm = mDevices.manager();
    run.snap = takeSwapSnapshot(run);
    td::SwapPlanRequest planRequest;
    planRequest.outputName = run.output;
    planRequest.inputName = run.input;
    planRequest.sampleRate = run.request.sampleRate;
    planRequest.bufferSize = run.request.bufferSize;
    planRequest.forceCold = run.request.forceCold;
    planRequest.userInitiated = run.request.origin == SwapOrigin::User;
    for (const bool probed : {false, true}) {
        if (probed) probeSwitchTarget(run);
        run.plan = td::planSwap(planRequest, run.snap);
        if (!run.plan.error.empty()) {
            run.result.error = run.plan.error;
            return false;
        }
    }
    return true;
}

td::SwapSnapshot DeviceSupervisor::takeSwapSnapshot(const SwitchRun& run) {
    juce::AudioDeviceManager* dm = run.dm;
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
    if (auto it = mDeviceRateMemory.find(run.output); it != mDeviceRateMemory.end()) snap.rememberedRate = it->second;
    snap.probedInputChannels = snap.probedTargetOut = snap.probedTargetIn = -1;
    return snap;
}

void DeviceSupervisor::probeSwitchTarget(SwitchRun& run) {
    const td::SwapPlan& plan = run.plan;
    td::SwapSnapshot& snap = run.snap;
    if (run.request.sampleRate <= 0 && !plan.restoredPreWirelessRate) {
        snap.outputDeviceRates = mDevices.probeDeviceSampleRates(run.output, false);
        snap.inputDeviceRates = mDevices.probeDeviceSampleRates(plan.inputName, true);
    }
    if (plan.enableInputWidth >= 0) {
        snap.probedInputChannels =
            mDevices.probeDeviceChannelCount(plan.inputName, true, mDevices.probeDriverTypeName(plan.scope));
    } else if (run.dm != nullptr && !run.request.forceCold) {
        const std::string driver = mDevices.probeDriverTypeName(plan.scope);
        snap.probedTargetOut = mDevices.probeDeviceChannelCount(run.output, false, driver);
        snap.probedTargetIn = mDevices.probeDeviceChannelCount(plan.inputName, true, driver);
    }
}

DeviceSupervisor::SwitchRollback DeviceSupervisor::recordRollback(const SwitchRun& run) const {
    SwitchRollback back;
    back.inputChannels = mCurrentConfig.numInputChannels;
    back.inputBuses = mEngine.worldOption(tavomir::kNumInputBusChannels);
    back.sampleRate = run.snap.currentRate > 0 ? run.snap.currentRate : double(mCurrentConfig.sampleRate);
    if (run.dm != nullptr) {
        back.setup = run.dm->getAudioDeviceSetup();
        back.driver = run.dm->getCurrentAudioDeviceType();
    }
    return back;
}

// Phase 3: the plan's decisions.
void DeviceSupervisor::applyDriverAndRateDecisions(SwitchRun& run) {
    const td::SwapPlan& plan = run.plan;
    const td::SwapSnapshot& snap = run.snap;
    if (plan.abandonDriverIntent) {
        std::fprintf(stderr, "[device-setup] abandoning pending driver intent '%s' \xE2\x80\x94 picks resolve under '%s'\n",
                     mIntendedDriver.c_str(), snap.juceCurrentType.c_str());
        mIntendedDriver.clear();
    }
    if (plan.scope.crossDriver)
        std::fprintf(stderr, "[device-setup] cross-driver: '%s' -> '%s' (device '%s')\n", snap.juceCurrentType.c_str(),
                     plan.scope.targetDriver.c_str(), plan.scope.targetDevice.c_str());
    // Only the ASIO full-duplex rule changes the input, so this cannot fire on Linux; the line stays with the rule.
    if (plan.inputName != run.input)
        std::fprintf(stderr, "[device-setup] ASIO full-duplex: mirroring '%s' to input\n", plan.inputName.c_str());
    run.input = plan.inputName;
    if (plan.restoredPreWirelessRate)
        std::fprintf(stderr, "[device-setup] restoring pre-wireless rate %d (current=%.0f)\n", mPreWirelessRate,
                     snap.currentRate);
    if (plan.rateAdjustedToNearest)
        std::fprintf(stderr,
                     "[device-setup] current rate %.0f not supported by the target device, will use %.0f (cold swap)\n",
                     snap.currentRate, plan.sampleRate);
    run.targetRate = plan.sampleRate;
}

void DeviceSupervisor::applyInputAndColdDecisions(SwitchRun& run) {
    const td::SwapPlan& plan = run.plan;
    const td::SwapSnapshot& snap = run.snap;
    if (plan.enableInputWidth >= 0) {
        if (plan.enableInputRequested == plan.enableInputWidth)
            std::fprintf(stderr, "[device-setup] auto-enabling %d input channels for '%s'\n", plan.enableInputWidth,
                         run.input.c_str());
        else
            std::fprintf(stderr,
                         "[device-setup] auto-enabling %d input channels for '%s' (requested %d, device max %d)\n",
                         plan.enableInputWidth, run.input.c_str(), plan.enableInputRequested, plan.enableInputProbed);
        mCurrentConfig.numInputChannels = plan.enableInputWidth;
        mEngine.setWorldOption(tavomir::kNumInputBusChannels, uint32_t(plan.enableInputWidth));
    }
    if (plan.coldForChannels)
        std::fprintf(stderr,
                     "[device-setup] channel-count change detected (probedOut=%d probedIn=%d currentOut=%d "
                     "currentIn=%d) \xE2\x80\x94 forcing cold swap so World rebuilds at new bus count\n",
                     snap.probedTargetOut, snap.probedTargetIn, snap.currentOutputChannels,
                     snap.currentInputChannels);
    run.cold = plan.isCold;
    run.result.type = run.cold ? SwapType::Cold : SwapType::Hot;
}

// Phase 4: stopping. False when the gateway would not park, with what was
// stopped running again and the input width the plan widened put back: the
// device is untouched, and the next rebuild must not make input buses for it.
// Nothing queued is dropped: what the world does not take now it takes once
// it runs again, the new world if one is built. Once no block runs, the
// questions that need none are answered meanwhile.
bool DeviceSupervisor::stopForSwitch(SwitchRun& run, const SwitchRollback& back, GatewayPark& park) {
    // The questions are answered for the blocks the switch holds up; with
    // no source running there were none to hold up (no device yet).
    const bool rendering = mEngine.activeSource() != AudioSourceKind::None;
    if (!run.cold) {
        mEngine.pauseAudio();
        mEngine.stopAudioSource();
        if (rendering) mEngine.answerWhileStopped();
        return true;
    }
    // No "restarting" yet: most cold switches keep the world (a failed one
    // gone back, another driver's device of the same shape), and a client
    // that takes "restarting" for "the world is going" would rebuild its
    // own for nothing. It is said where the world is destroyed.
    mEngine.pauseSampleLoading();
    mEngine.pauseAudio();
    // The gateway did not stop: a rebuild would pull the world from
    // beneath a command in progress.
    if (!park.park()) {
        restoreInputWidth(back);
        park.resumeNow();
        // The pause does not wait for a callback in progress, and resuming
        // resets what the callback writes: detaching it first waits that
        // callback out, as every other way back to running does.
        mEngine.stopAudioSource();
        mEngine.startAudioSource();
        mEngine.resumeAudio();
        mEngine.resumeSampleLoading();
        run.result.outcome = SwapOutcome::Failed;
        run.result.error = "gateway did not park";
        return false;
    }
    mEngine.stopAudioSource();
    mEngine.waitForSampleLoads(2000);
    if (rendering) mEngine.answerWhileStopped();
    return true;
}

// Phase 5: device set-up. Leaves the set-up's error in run.error. A JACK
// server that ends during the open leaves a device that opened and will
// never call: that is a failed set-up, found without waiting for the
// device, and rolled back as one.
void DeviceSupervisor::setUpNewDevice(SwitchRun& run) {
    juce::AudioDeviceManager* dm = run.dm;
    if (dm == nullptr) return;
    if (run.plan.scope.crossDriver) device_supervisor_switch_file::changeDriver(*dm, run.plan.scope.targetDriver);
    if (JackDeviceType::isJack(dm->getCurrentDeviceTypeObject()) &&
        device_supervisor_switch_file::jackServerGone()) {
        run.error = device_supervisor_switch_file::kJackServerEnded;
        std::fprintf(stderr, "[device-setup] not opening: %s\n", run.error.c_str());
        return;
    }
    juce::AudioDeviceManager::AudioDeviceSetup setup = newDeviceSetup(run);
    std::fprintf(stderr, "[device-setup] calling setAudioDeviceSetup: out='%s' in='%s' sr=%.0f buf=%d\n",
                 setup.outputDeviceName.toRawUTF8(), setup.inputDeviceName.toRawUTF8(),
                 run.targetRate > 0 ? run.targetRate : setup.sampleRate, setup.bufferSize);
    run.error = toStd(td::reopenOnBusyJack(
        *dm, [dm, &setup] { return dm->setAudioDeviceSetup(setup, true); }, "switch"));
    std::fprintf(stderr, "[device-setup] setAudioDeviceSetup returned: '%s'\n",
                 run.error.empty() ? "OK" : run.error.c_str());
    if (!run.error.empty() && setup.inputDeviceName.isNotEmpty()) retryOutputOnly(run, setup);
    int setupInputs = 0;
    if (setup.inputDeviceName.isNotEmpty()) setupInputs = setup.inputChannels.countNumberOfSetBits();
    // The channel counts below, and the world built from them, must be
    // those of every channel the device connected.
    if (run.error.empty()) mDevices.settleActiveChannels(setupInputs, AudioDeviceHost::kRequestMaxChannels, this);
    if (run.error.empty() && !mDevices.openDeviceRuns()) {
        run.error = device_supervisor_switch_file::kDeviceEnded;
        std::fprintf(stderr, "[device-setup] %s\n", run.error.c_str());
    }
}

juce::AudioDeviceManager::AudioDeviceSetup DeviceSupervisor::newDeviceSetup(const SwitchRun& run) {
    auto setup = run.dm->getAudioDeviceSetup();
    if (run.plan.scope.crossDriver) {
        setup.outputDeviceName = run.plan.scope.targetDevice;
        setup.inputDeviceName =
            (run.input.empty() || run.input == td::kNoInputDevice) ? juce::String() : juce::String(run.input);
    }
    if (!run.output.empty())
        setup.outputDeviceName = run.output;
    else if (const std::string mode = mDevices.deviceMode(); !mode.empty())
        setup.outputDeviceName = mode;
    chooseSetupInput(run, setup);
    setup.useDefaultOutputChannels = false;
    setup.outputChannels = device_supervisor_switch_file::firstChannels(AudioDeviceHost::kRequestMaxChannels);
    if (run.targetRate > 0) setup.sampleRate = run.targetRate;
    if (run.request.bufferSize > 0) setup.bufferSize = run.request.bufferSize;
    return setup;
}

// The input of the new set-up: the one asked for, else the one last used,
// else the driver's first; none while the engine takes no input.
void DeviceSupervisor::chooseSetupInput(const SwitchRun& run, juce::AudioDeviceManager::AudioDeviceSetup& setup) {
    if (mCurrentConfig.numInputChannels > 0 && run.input != td::kNoInputDevice) {
        setup.useDefaultInputChannels = false;
        setup.inputChannels = device_supervisor_switch_file::firstChannels(mCurrentConfig.numInputChannels);
        if (!run.input.empty()) {
            setup.inputDeviceName = run.input;
            mDevices.storeLastInputDeviceName(run.input);
        } else if (setup.inputDeviceName.isEmpty()) {
            const std::string last = mDevices.lastInputDeviceName();
            if (!last.empty()) {
                setup.inputDeviceName = last;
            } else if (auto* type = run.dm->getCurrentDeviceTypeObject()) {
                const juce::StringArray ins = type->getDeviceNames(true);
                if (!ins.isEmpty()) setup.inputDeviceName = ins[0];
            }
        }
        return;
    }
    if (setup.inputDeviceName.isNotEmpty()) mDevices.storeLastInputDeviceName(toStd(setup.inputDeviceName));
    setup.useDefaultInputChannels = false;
    setup.inputChannels.clear();
    setup.inputDeviceName = {};
}

// An input that will not pair with its output is shed, and the pair
// remembered, when the output opens alone.
void DeviceSupervisor::retryOutputOnly(SwitchRun& run, juce::AudioDeviceManager::AudioDeviceSetup& setup) {
    const std::string failedInput = toStd(setup.inputDeviceName);
    const std::string pairedOutput = toStd(setup.outputDeviceName);
    const std::string firstError = run.error;
    auto outputOnly = setup;
    outputOnly.inputDeviceName = {};
    outputOnly.useDefaultInputChannels = false;
    outputOnly.inputChannels.clear();
    std::fprintf(stderr,
                 "[device-setup] input '%s' failed when paired with output '%s' (%s) \xE2\x80\x94 retrying "
                 "output-only\n",
                 failedInput.c_str(), pairedOutput.c_str(), firstError.c_str());
    const std::string retry = toStd(run.dm->setAudioDeviceSetup(outputOnly, true));
    if (!retry.empty()) {
        run.error = retry;
        std::fprintf(stderr, "[device-setup] output-only retry also failed: %s\n", run.error.c_str());
        return;
    }
    setup = outputOnly;
    run.error.clear();
    run.result.inputUnavailable = true;
    run.result.inputUnavailableReason = firstError;
    std::lock_guard<std::mutex> lock(mUngatableInputPairsMutex);
    mUngatableInputPairs.insert({pairedOutput, failedInput});
}

// Phase 6a: rollback, to what the record names.
// The input width the plan's decisions may have widened, as the record holds it.
void DeviceSupervisor::restoreInputWidth(const SwitchRollback& back) {
    mCurrentConfig.numInputChannels = back.inputChannels;
    mEngine.setWorldOption(tavomir::kNumInputBusChannels, back.inputBuses);
}

void DeviceSupervisor::rollBackSwitch(SwitchRun& run, const SwitchRollback& back, GatewayPark& park) {
    restoreInputWidth(back);
    if (run.dm != nullptr) reopenPreviousSetup(run, back);
    mEngine.stopAnswering();
    if (run.cold) {
        mEngine.setWorldOption(tavomir::kSampleRate, uint32_t(back.sampleRate));
        // Only the system default's other channel counts, after a restore
        // that failed, make the world built for the previous set-up unfit.
        if (!worldFitsOptions(back.sampleRate)) {
            mEngine.setEngineState(EngineState::Restarting, "swap-failed-rollback");
            mEngine.destroyWorld();
            mEngine.rebuildWorld(back.sampleRate);
        }
    }
    park.resumeNow();
    // The callback's state is set afresh before any source runs: with no
    // device to go back to, the timer starts rendering at once and reads
    // the clock that the callback's reset writes.
    mEngine.resumeAudio();
    mEngine.startAudioSource();
    if (run.cold) mEngine.resumeSampleLoading();
    run.result.outcome = SwapOutcome::Failed;
    run.result.error = run.error;
    if (run.cold) mEngine.setEngineState(EngineState::Running, "swap-failed-rollback");
    std::fflush(stderr);
    if (run.deviceLost) broadcastReopenDone(false, "", 0, 0, kLossNotice);
}

// The previous driver and set-up, else the system default.
void DeviceSupervisor::reopenPreviousSetup(SwitchRun& run, const SwitchRollback& back) {
    juce::AudioDeviceManager* dm = run.dm;
    auto previous = back.setup;
    std::fprintf(stderr, "[device-setup] swap failed (%s), restoring previous setup: out='%s' in='%s' sr=%.0f buf=%d\n",
                 run.error.c_str(), previous.outputDeviceName.toRawUTF8(), previous.inputDeviceName.toRawUTF8(),
                 previous.sampleRate, previous.bufferSize);
    // A JACK server that ended during the switch gives nothing back: the
    // world waits on the timer for it at once, as after a loss, and the
    // watchdog's retries find it when it runs again.
    const bool hadDevice = back.driver.isNotEmpty() &&
                           (back.setup.outputDeviceName.isNotEmpty() || back.setup.inputDeviceName.isNotEmpty());
    if (hadDevice && device_supervisor_switch_file::isJackDriver(*dm, back.driver) &&
        device_supervisor_switch_file::jackServerGone()) {
        std::fputs("[device-setup] the JACK server ended during the switch: waiting on the timer for it\n", stderr);
        dm->closeAudioDevice();
        if (dm->getCurrentAudioDeviceType() != back.driver) device_supervisor_switch_file::changeDriver(*dm, back.driver);
        mLostSetup = back.setup;
        mLostDriver = back.driver;
        mHasLostSetup = true;
        run.deviceLost = true;
        return;
    }
    if (dm->getCurrentAudioDeviceType() != back.driver) {
        std::fprintf(stderr, "[device-setup] restoring previous driver '%s'\n", back.driver.toRawUTF8());
        device_supervisor_switch_file::changeDriver(*dm, back.driver);
        if (auto* type = dm->getCurrentDeviceTypeObject()) td::relistBusyJackDriver(*type, "rollback");
    }
    // The channels that were active, by name: the failed attempts
    // changed the counts the device layer takes for its defaults.
    previous.useDefaultInputChannels = false;
    previous.useDefaultOutputChannels = false;
    const juce::String restoreErr = td::reopenOnBusyJack(
        *dm, [dm, &previous] { return dm->setAudioDeviceSetup(previous, true); }, "rollback");
    if (restoreErr.isEmpty()) {
        mDevices.settleActiveChannels(mCurrentConfig.numInputChannels, AudioDeviceHost::kRequestMaxChannels, this);
        if (mDevices.openDeviceRuns()) return;
        std::fputs("[device-setup] the previous device ended as it reopened: waiting on the timer for it\n", stderr);
        dm->closeAudioDevice();
        mLostSetup = back.setup;
        mLostDriver = back.driver;
        mHasLostSetup = true;
        run.deviceLost = true;
        return;
    }
    std::fprintf(stderr, "[device-setup] WARNING: failed to restore previous setup: %s\n", restoreErr.toRawUTF8());
    // A failed switch is told as gone back to the driver it left, so only
    // that driver's default will do. The device layer moves on to any
    // driver that lists a device when its own lists none (a JACK server
    // that ended during the switch): such a device is closed again, and the
    // world waits on the timer for the driver it left, as after a loss.
    const bool opened = dm->initialiseWithDefaultDevices(0, mCurrentConfig.numOutputChannels).isEmpty() &&
                        dm->getCurrentAudioDevice() != nullptr;
    if (opened && (!hadDevice || dm->getCurrentAudioDeviceType() == back.driver)) {
        std::fputs("[device-setup] recovered to system default after rollback failure\n", stderr);
        mCurrentConfig.numInputChannels = 0;
        mEngine.setWorldOption(tavomir::kNumInputBusChannels, 0);
        return;
    }
    if (!hadDevice) return;
    if (opened) {
        std::fprintf(stderr, "[device-setup] not staying on '%s' after the rollback: waiting on the timer for '%s'\n",
                     dm->getCurrentAudioDeviceType().toRawUTF8(), back.driver.toRawUTF8());
        dm->closeAudioDevice();
    }
    mLostSetup = back.setup;
    mLostDriver = back.driver;
    mHasLostSetup = true;
    run.deviceLost = true;
}

// Phase 6b: completion.
void DeviceSupervisor::completeSwitch(SwitchRun& run, const SwitchRollback& back, GatewayPark& park) {
    mEngine.stopAnswering();
    if (run.cold) {
        const double rate = writeNewDeviceOptions(run, back);
        if (worldFitsOptions(rate))
            std::fprintf(stderr, "[device-setup] the world stays: the device runs at its rate and channel counts\n");
        else if (!rebuildWorldForNewDevice(run, back, rate))
            return;
        park.resumeNow();
        mEngine.startAudioSource();
        mEngine.resumeAudio();
        mEngine.resumeSampleLoading();
    } else {
        mEngine.startAudioSource();
        mEngine.resumeAudio();
    }
    reportSwitch(run, back);
}

// The world is built again from the world options, at `rate`; at the
// previous rate and a 128-frame buffer when that throws. False, the state
// "error", when that throws too.
bool DeviceSupervisor::rebuildWorldForNewDevice(SwitchRun& run, const SwitchRollback& back, double rate) {
    SwapResult& result = run.result;
    // The reason names what changes: a new device or driver at the world's
    // rate is no "rate-change". The world's own rate is what is judged: a
    // device that came back on its own at another rate reads that rate as
    // the one it started from.
    run.rebuiltFromRate = mEngine.worldShape().sampleRate;
    mEngine.setEngineState(EngineState::Restarting,
                           int(rate) != run.rebuiltFromRate ? "rate-change" : "device-change");
    mEngine.destroyWorld();
    try {
        if (beforeWorldRebuildForTest) beforeWorldRebuildForTest(rate);
        mEngine.rebuildWorld(rate);
        return true;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "[corvantine] rebuild_world failed: %s \xE2\x80\x94 recovering with safe defaults\n",
                     e.what());
        const std::string first = e.what();
        mEngine.setWorldOption(tavomir::kSampleRate, uint32_t(int(back.sampleRate)));
        mCurrentConfig.sampleRate = int(back.sampleRate);
        mCurrentConfig.bufferSize = 128;
        try {
            if (beforeWorldRebuildForTest) beforeWorldRebuildForTest(back.sampleRate);
            mEngine.rebuildWorld(back.sampleRate);
            result.error = "rebuild failed (" + first + "), recovered at safe defaults";
            result.sampleRate = back.sampleRate;
            result.bufferSize = 128;
            run.safeDefaults = true;
            return true;
        } catch (const std::exception& e2) {
            std::fprintf(stderr, "[corvantine] rebuild recovery ALSO failed: %s\n", e2.what());
            result.error = std::string("rebuild failed and recovery failed: ") + e2.what();
            result.sampleRate = 0;
            result.bufferSize = 0;
            result.outcome = SwapOutcome::Failed;
            mEngine.setEngineState(EngineState::Error, "rebuild-failed");
            return false;
        }
    }
}

bool DeviceSupervisor::worldFitsOptions(double rate) const {
    const Port::WorldShape built = mEngine.worldShape();
    return built.sampleRate > 0 && built.sampleRate == int(rate) &&
           uint32_t(built.outputs) == mEngine.worldOption(tavomir::kNumOutputBusChannels) &&
           uint32_t(built.inputs) == mEngine.worldOption(tavomir::kNumInputBusChannels);
}

// The rate the world is rebuilt at.
double DeviceSupervisor::writeNewDeviceOptions(const SwitchRun& run, const SwitchRollback& back) {
    juce::AudioIODevice* dev = run.dm ? run.dm->getCurrentAudioDevice() : nullptr;
    // A device that ended since gives no rate and no channels: the world
    // is not built for those.
    if (dev != nullptr && dev->getCurrentSampleRate() <= 0) dev = nullptr;
    double rate = run.targetRate > 0 ? run.targetRate : back.sampleRate;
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
    return rate;
}

// The open device's figures into the result and the set-up, the choice
// remembered, the state "running" after a cold switch, and the log.
void DeviceSupervisor::reportSwitch(SwitchRun& run, const SwitchRollback& back) {
    SwapResult& result = run.result;
    juce::AudioDeviceManager* dm = run.dm;
    if (dm != nullptr) {
        if (juce::AudioIODevice* dev = dm->getCurrentAudioDevice(); dev != nullptr && dev->getCurrentSampleRate() > 0) {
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
    } else if (!run.safeDefaults) {
        result.sampleRate = run.cold ? run.targetRate : back.sampleRate;
        result.bufferSize = mCurrentConfig.bufferSize;
    }
    result.success = true;
    result.outcome = SwapOutcome::Done;
    recordSwapPreferences(run.output, run.input, result.sampleRate, run.request.origin);
    if (run.cold) {
        const char* reason = run.safeDefaults ? "swap-recovered"
                             : run.rebuiltFromRate != 0 && int(result.sampleRate) != run.rebuiltFromRate
                                 ? "rate-change"
                                 : "device-change";
        mEngine.setEngineState(EngineState::Running, reason);
    }
    std::fprintf(stderr, "[device-setup] EXIT success=%d type=%s sr=%.0f buf=%d out=%d in=%d err='%s'\n",
                 result.success ? 1 : 0, run.cold ? "Cold" : "Hot", result.sampleRate, result.bufferSize,
                 mCurrentConfig.numOutputChannels, mCurrentConfig.numInputChannels, LogShown(result.error).c_str());
    printDeviceList();
}
