// The engine's device work: moving the running server to another device,
// rate or buffer size; the rules in front of a switch (input on or off,
// another driver, the device mode); the debounce of clients' requests; the
// hot-plug handler; the watchdog and the recoveries it asks for; and the
// device report. It drives the device host itself and reaches the rest of
// the engine only through its port, which the engine implements.
#pragma once

#include <juce_audio_devices/juce_audio_devices.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "devices/AudioDeviceHost.h"
#include "devices/DeviceCallCounter.h"
#include "devices/DeviceInfo.h"
#include "devices/DeviceTasks.h"
#include "devices/RetryLog.h"
#include "config/CorvantineEngineConfig.h"
#include "config/EngineState.h"

// What renders blocks: the device callback on an open device, the headless
// driver, or nothing (no device yet, or a host that pumps the audio itself).
enum class AudioSourceKind : int32_t { None = 0, RealCallback = 1, Headless = 2 };

class DeviceSupervisor : public juce::ChangeListener {
public:
    // What the device work needs of the rest of the engine. Each operation
    // runs on the thread of the device step that calls it: a client's
    // command on the gateway, a task of the device thread, the watchdog, or
    // a host or test thread; a step that holds the swap gate still holds it.
    class Port {
    public:
        // --- The audio source ---
        // Starts the device callback on the open device, or the headless
        // driver; with neither the engine idles until a device comes.
        virtual void startAudioSource() = 0;
        virtual void stopAudioSource() = 0;
        // Renders on the timer although a device is open: the device stopped
        // calling without closing (a stall) and stays open for its return.
        virtual void startTimerSource() = 0;
        // Renders on the timer in the place of an attached device that makes
        // no call, without asking the device layer anything: for a device
        // step that holds the swap gate (and may wait in a driver) meanwhile.
        // The callback stays attached and plays silence; the next stop of
        // the audio source ends the cover. False when the source is not the
        // device callback, is already covered, or is being changed.
        virtual bool coverSilentDevice() = 0;
        virtual bool timerCoversDevice() const = 0;
        // Whether the timer's render thread runs (it may be inside a block).
        virtual bool timerThreadRunning() const = 0;
        virtual AudioSourceKind activeSource() const = 0;
        // While paused the callback renders silence and leaves the world alone.
        virtual void pauseAudio() = 0;
        // Restarts the audio position and the warm-up; called while paused.
        virtual void resumeAudio() = 0;
        virtual bool audioPaused() const = 0;
        // Turns the running driver has taken (a device callback, a headless
        // block): moves while the audio thread lives, paused or not.
        virtual uint32_t driverTurns() const = 0;
        // Frames the clock has counted since the world started.
        virtual uint64_t framesRendered() const = 0;
        // The rate the callback was last set up at.
        virtual int nominalSampleRate() const = 0;
        // False once the open device stopped calling the attached callback:
        // the driver closed it under the engine (JACK's server went away).
        virtual bool deviceCalling() const = 0;
        // True while the device callback runs the engine's render.
        virtual bool deviceCallbackBusy() const = 0;
        // One device buffer's length at the device's last start, in
        // microseconds; 0 before any.
        virtual int64_t devicePeriodMicros() const = 0;

        // While a switch holds the audio source stopped, the questions that
        // need no block are answered meanwhile; stopped before the world is
        // destroyed or built again and before the source starts again.
        virtual void answerWhileStopped() = 0;
        virtual void stopAnswering() = 0;

        // --- The gateway ---
        // Asks the gateway to stop between passes; true once it runs no
        // command beside the caller (parked, not started, or the caller).
        virtual bool parkGateway() = 0;
        virtual void resumeGateway() = 0;
        // One pass now, for what was queued while no block runs.
        virtual void wakeGateway() = 0;
        // Hands the world the gateway's pass times, for the status reply.
        virtual void publishGatewayPassTimes() = 0;

        // --- The sample loader ---
        virtual void pauseSampleLoading() = 0;
        virtual void resumeSampleLoading() = 0;
        virtual void waitForSampleLoads(int timeoutMs) = 0;

        // --- The world ---
        // The rate and bus counts the running world was built with; all 0
        // while there is none.
        struct WorldShape {
            int sampleRate = 0;
            int outputs = 0;
            int inputs = 0;
        };
        virtual WorldShape worldShape() const = 0;
        virtual void destroyWorld() = 0;
        // Builds the world again at sampleRate from the world-option words;
        // throws what the build throws. A built world is announced with the
        // next change to Running.
        virtual void rebuildWorld(double sampleRate) = 0;
        // World-option words, which the next rebuild reads.
        virtual void setWorldOption(uint32_t word, uint32_t value) = 0;
        virtual uint32_t worldOption(uint32_t word) const = 0;

        // --- The engine ---
        virtual bool isRunning() const = 0;
        virtual void setEngineState(EngineState state, const char* reason) = 0;
        // The notification subscribers, to whom device notices and reports go.
        virtual bool hasNoticeSubscribers() const = 0;
        virtual void broadcastNotice(const uint8_t* data, uint32_t size) = 0;

    protected:
        virtual ~Port() = default;
    };

    // What every device command answers on a headless engine, which never
    // has a device layer: nothing is opened, switched or rebuilt.
    static constexpr const char* kHeadlessRefusal = "no audio device in headless mode";
    // What a device the driver took away is told as.
    static constexpr const char* kLossNotice = "audio device lost: rendering on a timer until it returns";

    // `current` is the engine's set-up (rate, buffer size, channel counts),
    // which the switches keep up to date.
    DeviceSupervisor(Port& engine, AudioDeviceHost& devices, CorvantineEngineConfig& current)
        : mEngine(engine), mDevices(devices), mCurrentConfig(current) {}
    DeviceSupervisor(const DeviceSupervisor&) = delete;
    DeviceSupervisor& operator=(const DeviceSupervisor&) = delete;

    // --- Boot and shutdown ---
    // The start-up configuration's devices, and the input width and rate
    // later switches fall back to.
    void rememberBootChoices(const CorvantineEngineConfig& config);
    // Reads only its own copy of the start-up configuration.
    void startWatchdog(const CorvantineEngineConfig& config);
    // Stops the debounce and joins the watchdog; false when the watchdog
    // has not ended within `wait` (it waits in a driver that holds a call)
    // and was left to it.
    bool stopDeviceWork(std::chrono::milliseconds wait = std::chrono::milliseconds::max());
    // At shutdown, once no device step runs: takes the counter off a
    // stalled device. True when the device had stalled: it must not be
    // closed then, as closing waits for a driver that may be stopped.
    bool endStallForShutdown();

    // --- Device switching (DeviceSupervisor_Switch.cpp) ---
    // Moves the running server to another device, rate or buffer size: hot
    // when the world can stay, cold with a world rebuild otherwise.
    SwapResult switchDevice(const SwapRequest& request);
    // switchDevice for a task of the device thread: while another device step
    // (or a reader of the device state) holds the swap gate, it waits its
    // turn a bounded number of times; `attempts` counts the tries.
    SwapResult switchDeviceWhenGateFree(const SwapRequest& request, int* attempts = nullptr);
    std::string refuseUnknownDeviceName(const std::string& output, const std::string& input);
    void recordSwapPreferences(const std::string& output, const std::string& input, double sampleRate,
                               SwapOrigin origin);
    bool isInputKnownBadFor(const std::string& output, const std::string& input) const;
    std::string intendedDriver() const;
    const std::string& preferredOutputDevice() const { return mPreferredOutputDevice; }
    const std::string& preferredInputDevice() const { return mPreferredInputDevice; }
    // Why a client's switch request cannot succeed, when that is clear from
    // the device lists alone (an unknown name, a device only another driver
    // lists); empty when it may be tried. Answered at once, so the caller
    // learns the reason whether or not it is subscribed to the outcome.
    std::string refuseSwitchRequest(const std::string& output, const std::string& input);
    // A client's request: only the newest of a burst runs, once it is 500 ms old.
    void scheduleDeviceSwitch(const std::string& output, const std::string& input, double sampleRate,
                              int bufferSize);

    // Fault injection for tests: runs before every world rebuild of a cold
    // switch and may throw as a failing rebuild would. Empty in the server.
    std::function<void(double sampleRate)> beforeWorldRebuildForTest;
    // Told each attempt of switchDeviceWhenGateFree that found the gate
    // taken, before it waits to ask again. Empty in the server.
    std::function<void(int attempt)> onGateBusyForTest;

    // --- Reports (DeviceSupervisor_DeviceReport.cpp) ---
    void sendDeviceReport();
    void printDeviceList();

    // --- Hot-plug, watchdog and recovery (DeviceSupervisor_Recovery.cpp) ---
    // Delivered only in a host that dispatches the framework's messages.
    void changeListenerCallback(juce::ChangeBroadcaster* source) override;
    // `tellFailure` as recoverAudio's: a client's request is always told.
    bool requestAudioRecovery(std::string& reason, bool tellFailure = true);
    SwapResult reopenCurrentDevice();
    void broadcastReopenDone(bool success, const std::string& deviceName, double sampleRate, int bufferSize,
                             const std::string& error);
    // The device callback's stop, on whatever thread the driver calls it:
    // wakes the watchdog, which tells the engine's own detach from a device
    // the driver took away.
    void deviceStoppedCalling();
    // Whether the open device stalled and the world renders on the timer
    // until it calls again.
    bool onTimerForStall() const { return mStalled.load(); }
    // Stalls met so far (each moved the world to the timer).
    uint32_t deviceStallCount() const { return mDeviceStalls.load(); }
    uint32_t watchdogRecoveryCount() const { return mWatchdogRecoveries.load(); }
    uint32_t rateSkewRecoveryCount() const { return mRateSkewRecoveries.load(); }

    // --- Inputs, driver and device mode (DeviceSupervisor_DeviceModes.cpp) ---
    SwapResult enableInputChannels(int numChannels);
    SwapResult switchDriver(const std::string& driver);
    // Why a driver switch cannot be tried (no device layer, a name too long,
    // a driver this server does not have); empty when it can. Any thread;
    // without `wait`, a driver name is not judged while a device step holds
    // the gate (the switch itself judges it again).
    std::string refuseDriverSwitch(const std::string& driver, bool wait) const;
    // Empty on success, else the reason.
    std::string setDeviceMode(const std::string& mode);
    void forceDeviceMode(const std::string& mode);

private:
    bool headless() const { return mCurrentConfig.headless; }

    // --- One switch, phase by phase (DeviceSupervisor_Switch.cpp) ---
    struct SwitchRun;
    struct SwitchRollback;
    class GatewayPark;
    // 1. Names, before the gate.
    void resolveSwitchNames(SwitchRun& run);
    bool switchEndsBeforeGate(SwitchRun& run);
    // 2. The plan, under the gate.
    bool planSwitch(SwitchRun& run);
    tavomir::device::SwapSnapshot takeSwapSnapshot(const SwitchRun& run);
    void probeSwitchTarget(SwitchRun& run);
    SwitchRollback recordRollback(const SwitchRun& run) const;
    // 3. The plan's decisions.
    void applyDriverAndRateDecisions(SwitchRun& run);
    void applyInputAndColdDecisions(SwitchRun& run);
    // 4. Stopping.
    bool stopForSwitch(SwitchRun& run, const SwitchRollback& back, GatewayPark& park);
    // 5. The new device's set-up.
    void setUpNewDevice(SwitchRun& run);
    juce::AudioDeviceManager::AudioDeviceSetup newDeviceSetup(const SwitchRun& run);
    void chooseSetupInput(const SwitchRun& run, juce::AudioDeviceManager::AudioDeviceSetup& setup);
    void retryOutputOnly(SwitchRun& run, juce::AudioDeviceManager::AudioDeviceSetup& setup);
    // 6a. A failed set-up rolled back.
    void restoreInputWidth(const SwitchRollback& back);
    void rollBackSwitch(SwitchRun& run, const SwitchRollback& back, GatewayPark& park);
    void reopenPreviousSetup(SwitchRun& run, const SwitchRollback& back);
    // 6b. A set-up that stands completed.
    void completeSwitch(SwitchRun& run, const SwitchRollback& back, GatewayPark& park);
    bool rebuildWorldForNewDevice(SwitchRun& run, const SwitchRollback& back, double rate);
    double writeNewDeviceOptions(const SwitchRun& run, const SwitchRollback& back);
    // Whether the world as built fits the world options the open device
    // wrote: then a cold switch keeps it.
    bool worldFitsOptions(double rate) const;
    void reportSwitch(SwitchRun& run, const SwitchRollback& back);

    void executePendingSwitch();
    // `asked`: what the request named (its devices, rate and buffer size);
    // `merged`: it was folded into a later one, whose switch answers it.
    void sendSwitchDone(const SwapResult& result, const SwapRequest& asked, bool merged);
    void watchdogLoop(const CorvantineEngineConfig c);
    // A recovery now, past the cool-down, when none runs and the device
    // layer is idle: for a device the driver reports gone or back.
    bool requestPromptRecovery(const char* failedNotice, bool tellFailure = true);
    // `failedNotice`: what a failed attempt's notice says instead of the
    // device layer's error (a device the driver took away). `tellFailure`:
    // whether a failed attempt is told at all; a retry of the watchdog's,
    // while the world already renders on the timer for a loss that was
    // told, is not.
    void recoverAudio(const char* failedNotice = nullptr, bool tellFailure = true);
    // Runs `step` as a device task, unless a step of the watchdog's is
    // queued or running already (false then).
    bool postWatchdogStep(std::function<void()> step);
    // The timer's driver on a headless server, whose thread has ended,
    // started again; the gate tried once.
    void restartTimerDriver();
    // A stall: the open device stopped calling without closing. The world
    // moves onto the timer (the device is left open, and asked nothing: a
    // stopped server would hold any call) and a counter watches for the
    // device's next calls. A watchdog step: `lastCallAt` is when the device
    // last called (steady milliseconds), `turnsThen` and `coveredThen` what
    // the watchdog read when it decided; a device that called since, or
    // whose driver told it stopped, is left alone.
    bool moveStalledDeviceToTimer(int64_t lastCallAt, uint32_t turnsThen, bool coveredThen);
    // The stalled device calls again: the world moves back onto it, a hot
    // switch. A watchdog step.
    bool returnStalledDevice();
    // Under the gate: the counter taken off the device, before any other
    // step changes the device layer.
    void endStallWatch();
    // Under the gate, for a loss the watchdog met: whether the device it saw
    // go is still the one in place, and still gone.
    bool lossStillHolds();
    // After the device opened: whether it calls back within a bound while
    // the world still renders on the timer.
    bool openDeviceCallsBack();
    // After the device manager was made again: opens what was open before
    // (or what the set-up names) at the world's rate, and moves the world
    // onto it, hot when its rate and channel counts are the world's.
    SwapResult reattachWorld();

    Port& mEngine;
    AudioDeviceHost& mDevices;
    CorvantineEngineConfig& mCurrentConfig;

    int mBootInputChannels = 2;
    int mPreWirelessRate = 0;
    std::string mPreferredOutputDevice;
    std::string mPreferredInputDevice;

    // Strings and maps below are written under the swap gate.
    std::string mIntendedDriver;
    std::map<std::string, int> mDeviceRateMemory;
    std::map<std::string, std::string> mPreferredDeviceByDriver;
    std::set<std::pair<std::string, std::string>> mUngatableInputPairs;
    mutable std::mutex mUngatableInputPairsMutex;

    struct PendingSwitch {
        SwapRequest request;
        std::chrono::steady_clock::time_point timestamp{};
        bool active = false;
        // Requests answered "accepted" since the last one was taken: each
        // of them is owed its own "switch.done".
        uint32_t accepted = 0;
        // The accepted requests a newer one replaced, oldest first, for
        // their answers; at most kFoldedNamesKept, the rest answered with
        // the newest request's names and figures.
        std::vector<SwapRequest> folded;
    };
    static constexpr size_t kFoldedNamesKept = 64;
    PendingSwitch mPendingSwitch;
    std::mutex mPendingSwitchMutex;
    // Guarded by mPendingSwitchMutex: a debounced-switch task is queued or running.
    bool mDebounceSwitchRunning = false;
    std::atomic<bool> mDebounceSwitchStop{false};

    std::thread mWatchdogThread;
    std::atomic<bool> mWatchdogStop{false};
    // Under mWatchdogMutex: the watchdog's loop has returned.
    bool mWatchdogEnded = false;
    std::mutex mWatchdogMutex;
    std::condition_variable mWatchdogCv;
    std::atomic<uint32_t> mWatchdogRecoveries{0};
    std::atomic<uint32_t> mRateSkewRecoveries{0};
    std::atomic<bool> mReopenInProgress{false};
    // A step of the watchdog's is queued on the device thread or runs there.
    std::atomic<bool> mWatchdogStepQueued{false};
    // A stall moved the world onto the timer; the counter watches the
    // device (both under the swap gate; the flag is read without it).
    std::atomic<bool> mStalled{false};
    DeviceCallCounter mStallWatch;
    std::atomic<uint32_t> mDeviceStalls{0};
    // The timer's cover told the device's stall before the stall was met.
    std::atomic<bool> mStallTold{false};
    // While no device answers, the watchdog's and the retries' lines.
    RetryLog mRetryLog;

    // Set by the callback's stop, taken by the watchdog.
    std::atomic<bool> mDeviceStopNoted{false};
    // What was open when the device went away (under the swap gate): the
    // device's return reopens that.
    juce::AudioDeviceManager::AudioDeviceSetup mLostSetup;
    juce::String mLostDriver;
    bool mHasLostSetup = false;
    std::atomic<int64_t> mLastReopenFinishedAtMs{0};
    SteadyStamp mLastListChangeHandled{std::chrono::steady_clock::time_point{}};
    std::string mLastAudioDeviceFingerprint;
};
