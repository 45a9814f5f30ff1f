// Keeping the audio path alive without a client asking: the hot-plug
// handler for hosts that dispatch the framework's change messages, and the
// recoveries the watchdog (DeviceSupervisor_Watchdog.cpp) and clients ask
// for, which rebuild the device layer and reopen the device on the
// device-task thread.
#include <oscpack/osc/OscOutboundPacketStream.h>

#include <cstdio>
#include <exception>
#include <thread>

#include "devices/DeviceSupervisor.h"
#include "devices/JackDeviceType.h"
#include "devices/JackServerProbe.h"
#include "devices/JackServerSocket.h"
#include "log/EngineLog.h"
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
// The driver's shutdown report comes from inside its device's close: the
// device is destroyed only once that close has had time to end.
constexpr auto kCloseSettle = std::chrono::milliseconds(20);
// How long a device that has just opened has to call back before the world
// moves onto it.
constexpr auto kFirstCallsWithin = std::chrono::milliseconds(2000);
constexpr uint32_t kFirstCalls = 2;

juce::BigInteger firstChannelsOf(int n) {
    juce::BigInteger b;
    if (n > 0) b.setRange(0, n, true);
    return b;
}

}  // namespace
}  // namespace device_supervisor_recovery_file

namespace dsr = device_supervisor_recovery_file;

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

bool DeviceSupervisor::requestAudioRecovery(std::string& reason, bool tellFailure) {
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
    mDevices.postDeviceTask([this, tellFailure] { recoverAudio(nullptr, tellFailure); });
    reason = "started";
    return true;
}

bool DeviceSupervisor::requestPromptRecovery(const char* failedNotice, bool tellFailure) {
    bool expected = false;
    if (!mReopenInProgress.compare_exchange_strong(expected, true)) return false;
    const int64_t last = mLastReopenFinishedAtMs.load();
    if (last != 0 && dsr::steadyMs() - last < dsr::kPromptRetryMs) {
        mReopenInProgress.store(false);
        return false;
    }
    mDevices.postDeviceTask([this, failedNotice, tellFailure] { recoverAudio(failedNotice, tellFailure); });
    return true;
}

void DeviceSupervisor::recoverAudio(const char* failedNotice, bool tellFailure) {
    // A recovery recreates the device manager: a headless engine has none to recreate.
    if (!mEngine.isRunning() || headless()) {
        mReopenInProgress.store(false);
        return;
    }
    PhaseGuard phase(mDevices.devicePhaseRef(), DevicePhase::Recovering);
    std::unique_lock<std::recursive_mutex> gate;
    if (!mDevices.tryAcquireSwapGate(gate, 20, 50)) {
        // Over before it is announced: a client that asks again on the
        // notice is not told that this one is still running. A loss the
        // watchdog met is met again on its next poll, and told then.
        mReopenInProgress.store(false);
        if (failedNotice == nullptr)
            broadcastReopenDone(false, "", 0, 0, "device busy \xE2\x80\x94 another swap in progress");
        return;
    }
    // The watchdog decided on what it read without the gate: a device step
    // may have put a device that runs in the place of the one it saw go.
    if (failedNotice != nullptr && !lossStillHolds()) {
        mReopenInProgress.store(false);
        return;
    }
    std::string err;
    bool restored = false;
    bool lossTold = false;
    SwapResult swap;
    try {
        // Until a device runs again the world renders on the timer, to
        // nowhere: the session lives, and commands run meanwhile. A stalled
        // device already left it there.
        if (mEngine.activeSource() == AudioSourceKind::RealCallback) {
            if (juce::AudioDeviceManager* dm = mDevices.manager(); dm && dm->getCurrentAudioDevice()) {
                mLostSetup = dm->getAudioDeviceSetup();
                mLostDriver = dm->getCurrentAudioDeviceType();
                mHasLostSetup = true;
            }
            if (!mEngine.deviceCalling()) std::this_thread::sleep_for(dsr::kCloseSettle);
            mEngine.stopAudioSource();
        }
        endStallWatch();
        if (mEngine.activeSource() == AudioSourceKind::None) {
            mDevices.teardownDeviceManager();
            mEngine.startAudioSource();
        }
        // A device the driver took away is told at once, not after the
        // first attempt to open one, which scans every driver.
        if (failedNotice != nullptr) {
            broadcastReopenDone(false, "", 0, 0, failedNotice);
            lossTold = true;
        }
        // The driver of the device that was lost, else the one the start
        // named; a start that named none tries the drivers in its own order.
        // The device manager moves on to another driver when the wanted one
        // lists nothing yet (a JACK server that answers before it lists its
        // ports, with ALSA's default routed to it): the world waits on the
        // timer for its own.
        const juce::String wantedDriver = mHasLostSetup ? mLostDriver : juce::String(mDevices.namedDriver());
        err = mDevices.recreateDeviceManager(mCurrentConfig.sampleRate, toStd(wantedDriver)).toStdString();
        if (juce::AudioDeviceManager* dm = mDevices.manager(); err.empty() && wantedDriver.isNotEmpty() &&
                                                              dm != nullptr &&
                                                              dm->getCurrentAudioDeviceType() != wantedDriver) {
            err = "'" + toStd(wantedDriver) + "' lists no device yet";
            mDevices.teardownDeviceManager();
        }
        if (err.empty()) {
            swap = reattachWorld();
            restored = swap.success && mEngine.activeSource() == AudioSourceKind::RealCallback;
            if (!swap.success) err = swap.error;
        }
        // What a client's question gets while the next device step runs.
        (void)mDevices.currentDevice();
    } catch (const std::exception& e) {
        err = std::string("recovery exception: ") + e.what();
        restored = false;
    } catch (...) {
        err = "recovery exception (unknown)";
        restored = false;
    }
    // Without a source nothing answers a command: the timer is started
    // again, and a timer that cannot start says so, every retry, rather
    // than leave a server that takes commands and answers none.
    if (mEngine.activeSource() == AudioSourceKind::None) {
        try {
            mEngine.startAudioSource();
        } catch (const std::exception& e) {
            cv_log("[recover] the timer did not start: %s \xE2\x80\x94 no block runs until it does", e.what());
        } catch (...) {
            cv_log("[recover] the timer did not start \xE2\x80\x94 no block runs until it does");
        }
    }
    gate.unlock();
    const int64_t now = dsr::steadyMs();
    if (restored) {
        mRetryLog.flushAll(now);
        cv_log("[recover] restored real audio (err='%s')", err.c_str());
    } else {
        mRetryLog.line(now, "[recover] device down \xE2\x80\x94 rendering on a timer until it returns (err='%s')",
                       err.c_str());
    }
    // Finished, and its cooldown started, before the notice goes out.
    mLastReopenFinishedAtMs.store(dsr::steadyMs());
    mReopenInProgress.store(false);
    if (restored) {
        broadcastReopenDone(true, swap.deviceName, swap.sampleRate, swap.bufferSize, "");
        sendDeviceReport();
    } else if (!lossTold && tellFailure) {
        broadcastReopenDone(false, "", 0, 0,
                            failedNotice != nullptr ? std::string(failedNotice)
                            : err.empty()           ? std::string("audio device not yet recovered")
                                                    : err);
    }
    // Without a device nothing wakes the gateway, which carries the lines
    // and the notice above to their readers.
    if (mEngine.activeSource() != AudioSourceKind::RealCallback) mEngine.wakeGateway();
}

bool DeviceSupervisor::lossStillHolds() {
    juce::AudioDeviceManager* dm = mDevices.manager();
    juce::AudioIODevice* dev = dm != nullptr ? dm->getCurrentAudioDevice() : nullptr;
    const bool closed = dev == nullptr || !dev->isOpen();
    if (mStalled.load()) return closed || mStallWatch.stopped();
    if (mEngine.activeSource() != AudioSourceKind::RealCallback) return false;
    if (closed || !mEngine.deviceCalling()) return true;
    const td::JackServerState server =
        JackDeviceType::isJack(dev) ? td::jackServerState() : td::JackServerState::Listening;
    return server == td::JackServerState::Absent || server == td::JackServerState::Ending;
}

bool DeviceSupervisor::openDeviceCallsBack() {
    juce::AudioDeviceManager* dm = mDevices.manager();
    if (dm == nullptr || dm->getCurrentAudioDevice() == nullptr) return false;
    // The world goes on rendering on the timer meanwhile: a device that
    // opened but is never driven (a stream the session manager does not
    // link yet) must not take it to silence.
    DeviceCallCounter counter;
    dm->addAudioCallback(&counter);
    const auto end = std::chrono::steady_clock::now() + dsr::kFirstCallsWithin;
    while (counter.calls() < dsr::kFirstCalls && std::chrono::steady_clock::now() < end && !deviceWorkEnded())
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    dm->removeAudioCallback(&counter);
    return counter.calls() >= dsr::kFirstCalls;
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
    // A device with fewer inputs than the world leaves the rest silent, and
    // the world stays; one with more would have its extra inputs unheard.
    if (rate != mCurrentConfig.sampleRate || activeOut != worldOut || activeIn > worldIn) {
        std::fprintf(stderr,
                     "[recover] '%s' opened at %d Hz with %d out / %d in, the world runs at %d Hz with %d / %d "
                     "\xE2\x80\x94 rebuilding it\n",
                     dev->getName().toRawUTF8(), rate, activeOut, activeIn, mCurrentConfig.sampleRate, worldOut,
                     worldIn);
        return reopenCurrentDevice();
    }
    // Told, and moved onto, only once the device calls back: one that
    // opened and never runs is closed again, and tried again later.
    if (!openDeviceCallsBack()) {
        std::fprintf(stderr, "[recover] '%s' opened but made no call within %lld ms \xE2\x80\x94 closing it again\n",
                     dev->getName().toRawUTF8(), static_cast<long long>(dsr::kFirstCallsWithin.count()));
        std::fflush(stderr);
        mDevices.teardownDeviceManager();
        result.error = "the device opened but made no call";
        return result;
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

