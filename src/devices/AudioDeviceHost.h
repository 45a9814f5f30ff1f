// The device half of the engine: the framework's device manager with the
// program's device types, the boot choice of driver and devices, listings
// and probes of what the device layer offers, the swap gate and the
// device-task thread. Every device-manager call is made on the calling
// thread; the framework's message thread runs no loop in the server.
//
// DESIGN: the device switch (DeviceSupervisor::switchDevice)
// Threads. A client's device switch is debounced onto the device-task
// thread; so are a device-mode change, a hot-plug return and a recovery. A
// driver switch and an input change run on the gateway thread, inside the
// command's handler. Whatever the thread, one switch runs at a time: the
// one that holds the swap gate. Every step below runs on the switch's own
// thread; the audio thread only finds its callback paused, detached and
// attached again, and never runs a device-manager call or a world change.
//  1. Names, before the gate (resolveSwitchNames): the names asked for are
//     resolved against the device list. A switch to the open device that
//     changes nothing else ends here; an unknown name is refused.
//  2. Plan (planSwitch): the gate is tried once (Busy when another step
//     holds it; the device thread's switches ask again, a bounded number of
//     times), and the device phase says Swapping, which keeps the watchdog
//     out. The policy plans from a snapshot of the devices and the set-up,
//     and says hot (the world stays) or cold (the world is rebuilt); the
//     target's rates and channel counts are probed and the plan made again.
//     What a failure puts back is recorded now, before anything changes
//     (recordRollback, one SwitchRollback).
//  3. The plan's decisions (applyDriverAndRateDecisions,
//     applyInputAndColdDecisions): the target rate, and the input width
//     written into the set-up and the world options.
//  4. Stop (stopForSwitch). Hot: the callback is paused (it renders
//     silence) and detached. Cold, in this order: the state goes to
//     "restarting"; the commands queued for the audio thread and the
//     scheduled events are dropped; sample loading pauses; the callback is
//     paused; the gateway is asked to park between passes and waited for up
//     to 2 s (not when the switch runs on it; one that does not park ends
//     the switch, undone, the input width put back from the record); the
//     callback is detached; loads in flight are waited for up to 2 s; the
//     world is destroyed.
//  5. Set-up (setUpNewDevice): the device manager opens the new set-up
//     (again while a busy JACK server answers; output-only when the input
//     will not pair), and the channels a JACK device connected settle.
//  6a. Failure (rollBackSwitch): what the record holds is put back: the
//     input count and world options, a cold switch's world rebuilt at the
//     old rate, and the previous driver and set-up opened again (else the
//     system default). What step 4 stopped runs again; a cold switch's
//     state goes back to "running", announcing the rebuilt world.
//  6b. Success (completeSwitch): a cold switch writes the open device's
//     rate and channel counts into the world options and rebuilds the world
//     (at the old rate and a 128-frame buffer if that throws; state "error"
//     if that throws too). What step 4 stopped runs again; a cold switch's
//     state goes to "running", announcing the new set-up. The device list
//     goes to standard error and the device report to notification
//     subscribers.
#pragma once

#include <juce_audio_devices/juce_audio_devices.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "devices/DeviceInfo.h"
#include "devices/DevicePolicy.h"
#include "devices/DeviceTasks.h"
#include "config/CorvantineEngineConfig.h"

// A JUCE string as the host's std::string.
inline std::string toStd(const juce::String& s) { return s.toStdString(); }

class JuceAudioCallback;

class AudioDeviceHost {
public:
    using ManagerFactory = std::function<std::unique_ptr<juce::AudioDeviceManager>()>;
    using TypeFactory = std::function<std::unique_ptr<juce::AudioIODeviceType>()>;

    static constexpr int kRequestMaxChannels = 64;

    explicit AudioDeviceHost(JuceAudioCallback& callback) : mAudioCallback(callback) {}
    ~AudioDeviceHost();
    AudioDeviceHost(const AudioDeviceHost&) = delete;
    AudioDeviceHost& operator=(const AudioDeviceHost&) = delete;

    // --- Lifecycle ---
    // A host-supplied manager (tests) replaces the default-constructed one.
    void setManagerFactory(ManagerFactory factory) { mManagerFactory = std::move(factory); }
    // The PipeWire device type, appended after the platform's own types.
    void setPipeWireTypeFactory(TypeFactory factory) { mPipeWireFactory = std::move(factory); }
    std::unique_ptr<juce::AudioDeviceManager> makeDeviceManager() const;
    void registerPipeWireDriver(juce::AudioDeviceManager& manager) const;
    static void preferPipeWireDriverIfAvailable(juce::AudioDeviceManager& manager);
    static void silenceJackLogsIfPossible();
    // Detaches the callback, closes the device, destroys the manager.
    void teardownDeviceManager();
    // At shutdown, for a device that stalled: detaches the callback and
    // lets the manager go without closing the device, whose driver may hold
    // the close until it runs again. The process ends with it open.
    void abandonDeviceManager();
    // Replaces the manager and opens the default device of `driver`; with
    // none, of the driver the start named or its "-H" found, else of the
    // first that opens one in the order a start that names no driver takes
    // (defaultDriverOrder). Empty on success.
    juce::String recreateDeviceManager(int currentSampleRate, const std::string& driver = {});
    // The drivers a start that names none opens a device on, in turn, until
    // one opens: PipeWire when it lists an output (its session's default),
    // then every other driver that lists a device, in the device layer's
    // order. So a server started before its JACK server, with an ALSA
    // default that does not open, finds the JACK server once it runs.
    std::vector<juce::String> defaultDriverOrder() const;
    // Reopens the default device output-only at the kept rate and buffer size.
    juce::String reinitialiseWithDefaultsPreservingConfig(int currentSampleRate);

    // --- Boot ---
    // Opens the device once at start-up. `current` holds the configuration
    // and receives the open device's rate, buffer size and channel capacities.
    void initAudioDevice(CorvantineEngineConfig& current, const std::string& preferredInputDevice);

    // After a device opened: lets a JACK device count as active every
    // channel it connected (at most numIn inputs when the set-up names an
    // input, numOut outputs). `listener` is detached meanwhile.
    void settleActiveChannels(int numIn, int numOut, juce::ChangeListener* listener);

    // Whether the open device still runs: open, at a rate, its JACK client
    // not freed and its JACK server still there. A server that ends while a
    // device opens leaves a device that opened and will never call. Under
    // the gate; asks nothing of a driver that could hold the call.
    bool openDeviceRuns() const;

    // --- Listing and probes ---
    std::vector<DeviceInfo> listDevices(bool rescan) const;
    std::vector<std::string> listDrivers() const;
    CurrentDeviceInfo currentDevice() const;
    // The same while no device step holds the gate; while one does (a switch
    // or a recovery, which may take seconds), the device as currentDevice
    // last gave it, without waiting for the step to end.
    CurrentDeviceInfo currentDeviceWithoutWaiting() const;
    // For a client's question, on the gateway, in the same way: the drivers
    // and the current driver as last read while a device step runs.
    std::vector<std::string> listDriversForClient() const;
    std::string currentDriverForClient() const;
    std::string currentDriver() const;
    std::vector<double> probeDeviceSampleRates(const std::string& name, bool inputSide);
    int probeDeviceChannelCount(const std::string& name, bool inputSide, const std::string& driver);
    std::string probeDriverTypeName(const tavomir::device::SwapScope& scope) const;
    bool isSyntheticDefaultPick(const std::string& name) const;

    // --- Gate and tasks ---
    bool tryAcquireSwapGate(std::unique_lock<std::recursive_mutex>& lock, int attempts, int sleepMs) {
        return tryAcquireGate(lock, mSwapMutex, attempts, sleepMs);
    }
    std::recursive_mutex& swapMutex() const { return mSwapMutex; }
    DevicePhase devicePhase() const { return mDevicePhase.load(); }
    std::atomic<DevicePhase>& devicePhaseRef() { return mDevicePhase; }
    SteadyStamp& lastSelfTriggeredChange() { return mLastSelfTriggeredChange; }
    void postDeviceTask(DeviceTaskQueue::Task task) { mDeviceTasks.post(std::move(task)); }
    // Shutdown: queued and later tasks are dropped; false when the task
    // that runs has not ended within `wait` (a driver that holds a call),
    // and was left to it.
    bool stopDeviceTasks(std::chrono::milliseconds wait = std::chrono::milliseconds::max()) {
        return mDeviceTasks.stop(wait);
    }

    // --- State ---
    juce::AudioDeviceManager* manager() const { return mDeviceManager.get(); }
    bool hasOpenDevice() const { return mDeviceManager && mDeviceManager->getCurrentAudioDevice() != nullptr; }
    std::string bootDriver() const;
    // The driver `--audio-driver` named, which a server that has had no
    // device since its start waits for; empty when none was named.
    std::string namedDriver() const;
    std::string deviceMode() const;
    std::string lastInputDeviceName() const;
    // Each takes the swap gate while it writes.
    void storeDeviceMode(const std::string& mode);
    void storeLastInputDeviceName(const std::string& name);

private:
    juce::AudioIODevice* currentAudioDevice() const {
        return mDeviceManager ? mDeviceManager->getCurrentAudioDevice() : nullptr;
    }
    std::string currentDriverUnlocked() const;
    // currentDevice's reading, under the gate.
    CurrentDeviceInfo readCurrentDevice() const;
    bool resolveHardwareRequest(const CorvantineEngineConfig& config, const std::string& preferredInput,
                                bool explicitDriver, int numIn, int numOut, juce::String& openError);
    void pairBootInput(const std::string& preferredInput, int numIn);
    void applyBootRateAndBuffer(const CorvantineEngineConfig& config, int numIn, int numOut);

    JuceAudioCallback& mAudioCallback;
    ManagerFactory mManagerFactory;
    TypeFactory mPipeWireFactory;
    std::unique_ptr<juce::AudioDeviceManager> mDeviceManager;

    // Written and read only under the swap gate.
    std::string mBootDriver;
    std::string mNamedDriver;
    std::string mDeviceMode;
    std::string mLastInputDeviceName;

    mutable std::recursive_mutex mSwapMutex;
    std::atomic<DevicePhase> mDevicePhase{DevicePhase::Idle};
    SteadyStamp mLastSelfTriggeredChange{std::chrono::steady_clock::time_point{}};

    mutable std::mutex mLastCurrentMutex;
    mutable CurrentDeviceInfo mLastCurrent;
    mutable std::string mLastDriver;
    mutable std::vector<DeviceInfo> mCachedDevices;
    mutable std::chrono::steady_clock::time_point mCachedDevicesAt{};
    mutable std::mutex mListDevicesMutex;
    mutable std::vector<std::string> mCachedDrivers;
    mutable std::chrono::steady_clock::time_point mCachedDriversAt{};
    mutable std::mutex mListDriversMutex;

    DeviceTaskQueue mDeviceTasks;
};
