// Keeping the audio path alive without a client asking: the hot-plug
// handler for hosts that dispatch the framework's change messages, and the
// watchdog, which finds a missing, stalled or mis-clocked device and has the
// device layer rebuilt and the device reopened on the device-task thread.
#include <oscpack/osc/OscOutboundPacketStream.h>

#include <cstdio>
#include <exception>
#include <thread>

#include "devices/DeviceSupervisor.h"
#include "devices/JackServerProbe.h"
#include "log/EngineLog.h"
#include "devices/LivenessMonitors.h"
#include "layout/CorvSegment.h"

namespace td = tavomir::device;

namespace device_supervisor_recovery_file {
namespace {

constexpr int64_t kRecoveryCooldownMs = 3000;
constexpr auto kOneSecond = std::chrono::nanoseconds(999'999'999);

int64_t steadyMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::string fingerprint(const std::vector<DeviceInfo>& rows) {
    std::string f;
    for (const auto& r : rows) {
        f += r.name;
        f += '\x1F';
        f += std::to_string(r.maxOutputChannels);
        f += '\x1F';
        f += std::to_string(r.maxInputChannels);
        f += '\x1F';
        f += std::to_string(r.transportType);
        f += '\x1E';
    }
    return f;
}

}  // namespace

namespace {

// A device the driver reports gone, or a driver whose server answers again,
// is tried again at this pace rather than after the cool-down.
constexpr int64_t kPromptRetryMs = 400;
// How long after a JACK server first answers again its device is tried at
// the prompt pace: its ports come a moment after the server.
constexpr int64_t kPromptWindowMs = 4000;
// The driver's shutdown report comes from inside its device's close: the
// device is destroyed only once that close has had time to end.
constexpr auto kCloseSettle = std::chrono::milliseconds(20);

// The open device was closed under the engine by its driver (JACK's
// shutdown closes it), not merely detached from the callback for a moment
// by a switch or a mode change. A busy gate says nothing: the next poll
// looks again.
bool openDeviceWasClosed(AudioDeviceHost& devices) {
    std::unique_lock<std::recursive_mutex> gate;
    if (!devices.tryAcquireSwapGate(gate, 1, 0)) return false;
    juce::AudioDeviceManager* dm = devices.manager();
    juce::AudioIODevice* dev = dm != nullptr ? dm->getCurrentAudioDevice() : nullptr;
    return dev == nullptr || !dev->isOpen();
}

juce::BigInteger firstChannelsOf(int n) {
    juce::BigInteger b;
    if (n > 0) b.setRange(0, n, true);
    return b;
}

}  // namespace
}  // namespace device_supervisor_recovery_file

namespace dsr = device_supervisor_recovery_file;

void DeviceSupervisor::deviceStoppedCalling() {
    {
        std::lock_guard<std::mutex> lk(mWatchdogMutex);
        mDeviceStopNoted.store(true);
    }
    mWatchdogCv.notify_all();
}

void DeviceSupervisor::changeListenerCallback(juce::ChangeBroadcaster* source) {
    if (!mEngine.isRunning()) return;
    const auto now = std::chrono::steady_clock::now();
    if (now - mDevices.lastSelfTriggeredChange().load() <= dsr::kOneSecond) return;
    if (now - mLastListChangeHandled.load() <= dsr::kOneSecond) return;
    std::unique_lock<std::recursive_mutex> gate;
    if (!mDevices.tryAcquireSwapGate(gate, 1, 0)) {
        if (std::getenv("TAVOMIR_DEV_LOG") != nullptr) {
            std::fputs("[hotplug] changeListenerCallback skipped \xE2\x80\x94 swap in progress\n", stderr);
            std::fflush(stderr);
        }
        return;
    }
    juce::AudioDeviceManager* dm = mDevices.manager();
    if (source == nullptr || source != dm) return;
    mLastListChangeHandled.store(now);

    const std::vector<DeviceInfo> rows = mDevices.listDevices(true);
    juce::AudioIODevice* dev = dm->getCurrentAudioDevice();
    if (mDevices.deviceMode().empty() && dev != nullptr) {
        mCurrentConfig.numOutputChannels = dev->getActiveOutputChannels().countNumberOfSetBits();
        mCurrentConfig.numInputChannels = dev->getActiveInputChannels().countNumberOfSetBits();
    }
    td::HotplugDecision decision;
    const std::string print = dsr::fingerprint(rows);
    if (print != mLastAudioDeviceFingerprint) {
        mLastAudioDeviceFingerprint = print;
        const std::string currentOutput = dev ? dev->getName().toStdString() : std::string();
        const int activeIn = dev ? dev->getActiveInputChannels().countNumberOfSetBits() : 0;
        std::vector<std::string> visible;
        for (const auto& r : rows) visible.push_back(r.name);
        decision = td::decideHotplugAction(mPreferredOutputDevice, mPreferredInputDevice, currentOutput, activeIn,
                                           visible);
        printDeviceList();
    }
    gate.unlock();

    if (decision.switchOutput) {
        std::fprintf(stderr, "[hotplug] preferred output '%s' returned \xE2\x80\x94 scheduling switch (preferred input='%s')\n",
                     decision.outputName.c_str(), decision.inputName.c_str());
        std::fflush(stderr);
        mDevices.postDeviceTask([this, out = decision.outputName, in = decision.inputName] {
            (void)switchDeviceWhenGateFree({.output = out, .input = in, .origin = SwapOrigin::Internal});
        });
    } else if (decision.switchInput) {
        std::fprintf(stderr, "[hotplug] preferred input '%s' returned \xE2\x80\x94 scheduling input re-attach\n",
                     decision.inputName.c_str());
        std::fflush(stderr);
        mDevices.postDeviceTask([this, in = decision.inputName] {
            (void)switchDeviceWhenGateFree({.input = in, .origin = SwapOrigin::Internal});
        });
    }
    mLastListChangeHandled.store(std::chrono::steady_clock::now());
}

bool DeviceSupervisor::requestAudioRecovery(std::string& reason) {
    if (headless()) {
        reason = kHeadlessRefusal;
        return false;
    }
    bool expected = false;
    if (!mReopenInProgress.compare_exchange_strong(expected, true)) {
        reason = "already in progress";
        return false;
    }
    const int64_t now = dsr::steadyMs();
    const int64_t last = mLastReopenFinishedAtMs.load();
    if (last != 0 && now - last < dsr::kRecoveryCooldownMs) {
        mReopenInProgress.store(false);
        char text[96];
        std::snprintf(text, sizeof text, "cooldown (%lld ms since last)", static_cast<long long>(now - last));
        reason = text;
        return false;
    }
    mDevices.postDeviceTask([this] { recoverAudio(); });
    reason = "started";
    return true;
}

bool DeviceSupervisor::requestPromptRecovery(const char* failedNotice) {
    bool expected = false;
    if (!mReopenInProgress.compare_exchange_strong(expected, true)) return false;
    const int64_t last = mLastReopenFinishedAtMs.load();
    if (last != 0 && dsr::steadyMs() - last < dsr::kPromptRetryMs) {
        mReopenInProgress.store(false);
        return false;
    }
    mDevices.postDeviceTask([this, failedNotice] { recoverAudio(failedNotice); });
    return true;
}

void DeviceSupervisor::recoverAudio(const char* failedNotice) {
    // A recovery recreates the device manager: a headless engine has none to recreate.
    if (!mEngine.isRunning() || headless()) {
        mReopenInProgress.store(false);
        return;
    }
    PhaseGuard phase(mDevices.devicePhaseRef(), DevicePhase::Recovering);
    std::unique_lock<std::recursive_mutex> gate;
    if (!mDevices.tryAcquireSwapGate(gate, 20, 50)) {
        // Over before it is announced: a client that asks again on the
        // notice is not told that this one is still running.
        mReopenInProgress.store(false);
        broadcastReopenDone(false, "", 0, 0, "device busy \xE2\x80\x94 another swap in progress");
        return;
    }
    std::string err;
    bool restored = false;
    bool lossTold = false;
    SwapResult swap;
    try {
        // Until a device runs again the world renders on the timer, to
        // nowhere: the session lives, and commands run meanwhile.
        if (mEngine.activeSource() == AudioSourceKind::RealCallback) {
            if (juce::AudioDeviceManager* dm = mDevices.manager(); dm && dm->getCurrentAudioDevice()) {
                mLostSetup = dm->getAudioDeviceSetup();
                mLostDriver = dm->getCurrentAudioDeviceType();
                mHasLostSetup = true;
            }
            if (!mEngine.deviceCalling()) std::this_thread::sleep_for(dsr::kCloseSettle);
            mEngine.stopAudioSource();
        }
        if (mEngine.activeSource() == AudioSourceKind::None) {
            mDevices.teardownDeviceManager();
            mEngine.startAudioSource();
            // A device the driver took away is told at once, not after the
            // first attempt to open one, which scans every driver.
            if (failedNotice != nullptr) {
                broadcastReopenDone(false, "", 0, 0, failedNotice);
                lossTold = true;
            }
        }
        err = mDevices.recreateDeviceManager(mCurrentConfig.sampleRate).toStdString();
        // The device manager moves on to another driver when the lost one
        // lists nothing yet: the world waits on the timer for its own.
        if (juce::AudioDeviceManager* dm = mDevices.manager();
            err.empty() && mHasLostSetup && dm != nullptr && dm->getCurrentAudioDeviceType() != mLostDriver) {
            err = "'" + toStd(mLostDriver) + "' lists no device yet";
            mDevices.teardownDeviceManager();
        }
        if (err.empty()) {
            swap = reattachWorld();
            restored = swap.success && mEngine.activeSource() == AudioSourceKind::RealCallback;
            if (!swap.success) err = swap.error;
        }
    } catch (const std::exception& e) {
        err = std::string("recovery exception: ") + e.what();
        restored = false;
    } catch (...) {
        err = "recovery exception (unknown)";
        restored = false;
    }
    if (mEngine.activeSource() == AudioSourceKind::None) {
        try {
            mEngine.startAudioSource();
        } catch (...) {
        }
    }
    gate.unlock();
    cv_log("[recover] %s (err='%s')",
           restored ? "restored real audio" : "device down \xE2\x80\x94 rendering on a timer until it returns",
           err.c_str());
    // Finished, and its cooldown started, before the notice goes out.
    mLastReopenFinishedAtMs.store(dsr::steadyMs());
    mReopenInProgress.store(false);
    if (restored) {
        broadcastReopenDone(true, swap.deviceName, swap.sampleRate, swap.bufferSize, "");
        sendDeviceReport();
    } else if (!lossTold) {
        broadcastReopenDone(false, "", 0, 0,
                            failedNotice != nullptr ? std::string(failedNotice)
                            : err.empty()           ? std::string("audio device not yet recovered")
                                                    : err);
    }
    // Without a device nothing wakes the gateway, which carries the lines
    // and the notice above to their readers.
    if (mEngine.activeSource() == AudioSourceKind::None) mEngine.wakeGateway();
}

SwapResult DeviceSupervisor::reattachWorld() {
    SwapResult result;
    juce::AudioDeviceManager* dm = mDevices.manager();
    juce::AudioIODeviceType* type = dm ? dm->getCurrentDeviceTypeObject() : nullptr;
    if (dm == nullptr || type == nullptr || dm->getCurrentAudioDevice() == nullptr) {
        result.error = "no audio device to open";
        return result;
    }
    // The device that was open, when its driver lists it again; a pinned
    // device before it; else the one the new manager opened.
    const juce::StringArray outs = type->getDeviceNames(false);
    const juce::StringArray ins = type->getDeviceNames(true);
    auto setup = dm->getAudioDeviceSetup();
    std::string pinned;
    if (!mPreferredOutputDevice.empty()) {
        std::vector<std::string> visible;
        for (const auto& n : outs) visible.push_back(toStd(n));
        pinned = td::selectRecoveryTarget(mPreferredOutputDevice, visible);
    }
    if (!pinned.empty())
        setup.outputDeviceName = pinned;
    else if (mHasLostSetup && outs.contains(mLostSetup.outputDeviceName))
        setup.outputDeviceName = mLostSetup.outputDeviceName;
    const int numIn = mCurrentConfig.numInputChannels;
    setup.useDefaultOutputChannels = false;
    setup.outputChannels = dsr::firstChannelsOf(AudioDeviceHost::kRequestMaxChannels);
    setup.useDefaultInputChannels = false;
    juce::String input;
    if (numIn > 0) {
        if (!mPreferredInputDevice.empty() && ins.contains(juce::String(mPreferredInputDevice)))
            input = mPreferredInputDevice;
        else if (mHasLostSetup && ins.contains(mLostSetup.inputDeviceName))
            input = mLostSetup.inputDeviceName;
        else if (ins.contains(setup.inputDeviceName))
            input = setup.inputDeviceName;
        else if (!ins.isEmpty())
            input = ins[0];
    }
    setup.inputDeviceName = input;
    setup.inputChannels = input.isEmpty() ? juce::BigInteger() : dsr::firstChannelsOf(numIn);
    setup.sampleRate = mCurrentConfig.sampleRate;
    if (mHasLostSetup && mLostSetup.bufferSize > 0) setup.bufferSize = mLostSetup.bufferSize;
    {
        SelfTriggerSpan span(mDevices.lastSelfTriggeredChange());
        juce::String err =
            td::reopenOnBusyJack(*dm, [dm, &setup] { return dm->setAudioDeviceSetup(setup, true); }, "return");
        if (err.isNotEmpty() && setup.inputDeviceName.isNotEmpty()) {
            setup.inputDeviceName = {};
            setup.inputChannels.clear();
            err = dm->setAudioDeviceSetup(setup, true);
        }
        if (err.isNotEmpty()) std::fprintf(stderr, "[recover] reopen of '%s' failed: %s\n",
                                           setup.outputDeviceName.toRawUTF8(), err.toRawUTF8());
        if (dm->getCurrentAudioDevice() == nullptr) {
            result.error = err.isEmpty() ? std::string("no audio device to open") : toStd(err);
            return result;
        }
        mDevices.settleActiveChannels(setup.inputDeviceName.isNotEmpty() ? numIn : 0,
                                      AudioDeviceHost::kRequestMaxChannels, this);
    }
    juce::AudioIODevice* dev = dm->getCurrentAudioDevice();
    const int rate = int(dev->getCurrentSampleRate());
    const int activeOut = dev->getActiveOutputChannels().countNumberOfSetBits();
    const int activeIn = dev->getActiveInputChannels().countNumberOfSetBits();
    const int worldOut = int(mEngine.worldOption(tavomir::kNumOutputBusChannels));
    const int worldIn = int(mEngine.worldOption(tavomir::kNumInputBusChannels));
    if (rate != mCurrentConfig.sampleRate || activeOut != worldOut || activeIn != worldIn) {
        std::fprintf(stderr,
                     "[recover] '%s' opened at %d Hz with %d out / %d in, the world runs at %d Hz with %d / %d "
                     "\xE2\x80\x94 rebuilding it\n",
                     dev->getName().toRawUTF8(), rate, activeOut, activeIn, mCurrentConfig.sampleRate, worldOut,
                     worldIn);
        return reopenCurrentDevice();
    }
    // The world's rate and channel counts: the same world renders on, as
    // after a hot switch.
    mEngine.pauseAudio();
    mEngine.stopAudioSource();
    mEngine.startAudioSource();
    mEngine.resumeAudio();
    mHasLostSetup = false;
    mCurrentConfig.bufferSize = dev->getCurrentBufferSizeSamples();
    mCurrentConfig.numOutputChannels = activeOut;
    mCurrentConfig.numInputChannels = activeIn;
    result.success = true;
    result.outcome = SwapOutcome::Done;
    result.type = SwapType::Hot;
    result.deviceName = toStd(dev->getName());
    result.inputDeviceName = toStd(setup.inputDeviceName);
    result.sampleRate = rate;
    result.bufferSize = mCurrentConfig.bufferSize;
    std::fprintf(stderr, "[recover] back on %s: %s %d Hz buf=%d %d out / %d in, the world kept\n",
                 dev->getTypeName().toRawUTF8(), result.deviceName.c_str(), rate, result.bufferSize, activeOut,
                 activeIn);
    std::fflush(stderr);
    return result;
}

SwapResult DeviceSupervisor::reopenCurrentDevice() {
    SwapResult failed;
    juce::AudioDeviceManager* dm = mDevices.manager();
    if (dm == nullptr) {
        failed.error = "no audio device manager (headless)";
        return failed;
    }
    std::string out, in;
    juce::AudioIODevice* dev = dm->getCurrentAudioDevice();
    if (!mPreferredOutputDevice.empty()) {
        std::vector<std::string> visible;
        for (const auto& r : mDevices.listDevices(false))
            if (r.maxOutputChannels > 0) visible.push_back(r.name);
        out = td::selectRecoveryTarget(mPreferredOutputDevice, visible);
        if (!out.empty() && dev != nullptr && dev->getName().toStdString() != out)
            std::fprintf(stderr, "[reopen] retargeting pinned device '%s' (current is '%s')\n", out.c_str(),
                         dev->getName().toRawUTF8());
    }
    if (out.empty() && dev != nullptr) out = dev->getName().toStdString();
    if (out.empty()) {
        failed.error = "no current output device to reopen";
        return failed;
    }
    const std::string mode = mDevices.deviceMode();
    std::fprintf(stderr, "[reopen] forceCold switch out='%s' in='%s' mode='%s'\n", out.c_str(), in.c_str(),
                 mode.empty() ? "system" : mode.c_str());
    std::fflush(stderr);
    return switchDevice({.output = out, .input = in, .forceCold = true, .origin = SwapOrigin::Internal});
}

void DeviceSupervisor::broadcastReopenDone(bool success, const std::string& deviceName, double sampleRate,
                                           int bufferSize, const std::string& error) {
    char buf[1024];
    try {
        osc::OutboundPacketStream p(buf, sizeof buf);
        p << osc::BeginMessage("/corvantine/devices/reopen.done") << osc::int32(success ? 1 : 0) << deviceName.c_str()
          << float(sampleRate) << osc::int32(bufferSize) << error.c_str() << osc::EndMessage;
        mEngine.broadcastNotice(reinterpret_cast<const uint8_t*>(p.Data()), uint32_t(p.Size()));
    } catch (const osc::Exception&) {
        cv_log("reopen.done dropped: exceeds %d bytes", int(sizeof buf));
    }
}

void DeviceSupervisor::startWatchdog(const CorvantineEngineConfig& config) {
    mWatchdogStop.store(false);
    mWatchdogThread = std::thread([this, c = config] { watchdogLoop(c); });
}

void DeviceSupervisor::watchdogLoop(const CorvantineEngineConfig c) {
    const int64_t stallMs = std::max(c.watchdogStallMs, 1);
    const int pollMs = std::max(c.watchdogPollMs, 10);
    const bool rateCheck = c.watchdogRateWindowMs > 0;
    tavomir::audio::LivenessMonitor liveness(stallMs, stallMs);
    tavomir::audio::RateSkewMonitor skew(c.watchdogRateWindowMs, std::max<int64_t>(1000, 3 * int64_t(pollMs)),
                                         c.watchdogRateTolerance, std::max(c.watchdogRateBadWindows, 1));
    bool skewLogged = false;
    std::string reason;
    // Whether the JACK server answered at the last look while no device was
    // open, and until when its return is tried at the prompt pace.
    bool jackAnswered = false;
    int64_t promptUntil = 0;
    const bool deviceWanted = !headless() && !c.manualAudioPump;

    while (!mWatchdogStop.load()) {
        // One wake per poll: a stop request, or a device that stopped
        // calling, wakes the wait itself.
        {
            std::unique_lock<std::mutex> lk(mWatchdogMutex);
            mWatchdogCv.wait_for(lk, std::chrono::milliseconds(pollMs),
                                 [this] { return mWatchdogStop.load() || mDeviceStopNoted.load(); });
        }
        if (mWatchdogStop.load()) break;
        mDeviceStopNoted.store(false);

        mEngine.publishGatewayPassTimes();

        const AudioSourceKind source = mEngine.activeSource();
        const bool idle = mDevices.devicePhase() == DevicePhase::Idle;
        if (!mEngine.isRunning() || mReopenInProgress.load() || !idle) continue;

        // The driver stopped the open device under the attached callback
        // (JACK's server went away): the world moves onto the timer at once.
        if (deviceWanted && source == AudioSourceKind::RealCallback && !mEngine.deviceCalling() &&
            dsr::openDeviceWasClosed(mDevices)) {
            if (requestPromptRecovery("audio device lost: rendering on a timer until it returns")) {
                mWatchdogRecoveries.fetch_add(1);
                cv_log("[watchdog] audio device went away \xE2\x80\x94 rendering on a timer until it returns");
            }
            continue;
        }

        const int64_t t = dsr::steadyMs();
        // No device open: the world renders on the timer until one appears.
        // A JACK server that answers again is tried at once and then at the
        // prompt pace for a while; anything else after each cool-down.
        if (deviceWanted && source != AudioSourceKind::RealCallback) {
            const bool answers = td::askJackServer().opened;
            if (answers && !jackAnswered) promptUntil = t + dsr::kPromptWindowMs;
            jackAnswered = answers;
            const bool prompt = answers && t < promptUntil;
            if (prompt ? requestPromptRecovery(nullptr) : requestAudioRecovery(reason)) {
                mWatchdogRecoveries.fetch_add(1);
                cv_log("[watchdog] no audio device \xE2\x80\x94 attempting to open one");
            }
            continue;
        }
        if (source == AudioSourceKind::None) continue;
        // A device is open: the next loss looks at the JACK server afresh.
        jackAnswered = false;

        const uint32_t count = mEngine.driverTurns();
        liveness.observe(count, t);
        const tavomir::audio::LivenessPhase phase = liveness.phase(t);

        if (source == AudioSourceKind::Headless) {
            if (phase != tavomir::audio::LivenessPhase::Stalled) continue;
            std::unique_lock<std::recursive_mutex> gate;
            if (mDevices.tryAcquireSwapGate(gate, 1, 0) && mEngine.activeSource() == AudioSourceKind::Headless) {
                mWatchdogRecoveries.fetch_add(1);
                cv_log("[watchdog] headless driver stalled \xE2\x80\x94 restarting");
                mEngine.stopAudioSource();
                mEngine.startAudioSource();
            }
            continue;
        }
        if (phase == tavomir::audio::LivenessPhase::Stalled) {
            if (requestAudioRecovery(reason)) {
                mWatchdogRecoveries.fetch_add(1);
                cv_log("[watchdog] audio device stalled (processCount=%u) \xE2\x80\x94 recovering", count);
            }
            continue;
        }
        if (phase != tavomir::audio::LivenessPhase::Live || !rateCheck || mEngine.audioPaused()) continue;
        const int nominal = mEngine.nominalSampleRate();
        skew.observe(mEngine.framesRendered(), double(nominal) / 1000.0, t);
        if (!skew.skewed()) {
            skewLogged = false;
            continue;
        }
        if (!skewLogged)
            cv_log("[watchdog] rate skew detected: device delivering %.2fx real-time (nominal %d Hz) \xE2\x80\x94 clock "
                   "cannot converge, will recover with a cold swap",
                   skew.lastRatio(), nominal);
        if (requestAudioRecovery(reason)) {
            mWatchdogRecoveries.fetch_add(1);
            mRateSkewRecoveries.fetch_add(1);
            cv_log("[watchdog] rate skew: recovering with a cold swap (%.2fx real-time)", skew.lastRatio());
            skew.reset();
            skewLogged = false;
        } else {
            skewLogged = true;
        }
    }
}

void DeviceSupervisor::stopDeviceWork() {
    mDebounceSwitchStop.store(true);
    {
        std::lock_guard<std::mutex> lk(mWatchdogMutex);
        mWatchdogStop.store(true);
    }
    mWatchdogCv.notify_all();
    if (mWatchdogThread.joinable()) mWatchdogThread.join();
}
