// Keeping the audio path alive without a client asking: the hot-plug
// handler for hosts that dispatch the framework's change messages, and the
// watchdog, which finds a missing, stalled or mis-clocked device and has the
// device layer rebuilt and the device reopened on the device-task thread.
#include <oscpack/osc/OscOutboundPacketStream.h>
#include <pthread.h>

#include <cstdio>
#include <exception>
#include <thread>

#include "devices/DeviceSupervisor.h"
#include "devices/JackServerProbe.h"
#include "log/EngineLog.h"
#include "devices/LivenessMonitors.h"
#include "devices/pipewire/PipeWireAudio.h"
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
// A device that has not called for this long, or for four of its buffers
// if that is longer, has stalled: the world moves onto the timer. Far below
// what a client takes for a server that is gone, far above a device's
// period on a loaded machine.
constexpr int64_t kDeviceStallMs = 200;
// A device that has made no call for this long, or for eight of its
// buffers, is covered by the timer whatever the device layer is doing:
// past the stall bound, so that a stall is met as one when the device
// layer is free.
constexpr int64_t kDeviceCoverMs = 400;
// The watchdog looks this often while a device renders or has stalled, so
// that a stall is met within the bound and a poll.
constexpr int64_t kDevicePollMs = 100;
// A stalled device calls again when it has called in this many polls in a
// row: one call may be the last of a dying device.
constexpr int kPollsCallingToReturn = 2;
// How long a device that has just opened has to call back before the world
// moves onto it.
constexpr auto kFirstCallsWithin = std::chrono::milliseconds(2000);
constexpr uint32_t kFirstCalls = 2;

const char* const kStallNotice = "audio device stalled: rendering on a timer until it calls again";
const char* const kLossNotice = "audio device lost: rendering on a timer until it returns";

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
        err = mDevices.recreateDeviceManager(mCurrentConfig.sampleRate).toStdString();
        // The device manager moves on to another driver when the lost one
        // lists nothing yet, or the one named at the start on a server that
        // has had no device since (a JACK server that answers before it
        // lists its ports, with ALSA's default routed to it): the world
        // waits on the timer for its own.
        const juce::String wantedDriver = mHasLostSetup ? mLostDriver : juce::String(mDevices.namedDriver());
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

void DeviceSupervisor::startWatchdog(const CorvantineEngineConfig& config) {
    mWatchdogStop.store(false);
    mWatchdogEnded = false;
    mWatchdogThread = std::thread([this, c = config] {
        pthread_setname_np(pthread_self(), "DeviceWatchdog");
        watchdogLoop(c);
        std::lock_guard<std::mutex> lk(mWatchdogMutex);
        mWatchdogEnded = true;
        mWatchdogCv.notify_all();
    });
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
    // The device's own turns: when it last made one, and how it does while
    // it is stalled.
    uint32_t lastTurns = 0;
    int64_t lastTurnAt = 0;
    uint32_t stallCalls = 0;
    int pollsCalling = 0;
    int64_t stalledSince = 0;
    bool stallRecoveryAsked = false;
    bool headlessStallLogged = false;
    // The turns while the device callback is the source, for the cover.
    uint32_t coverTurns = 0;
    int64_t coverTurnAt = 0;
    int64_t coveredSince = 0;
    // A stall met on the timer starts its watch afresh: for the device's
    // next calls, and for the recovery a long one asks for.
    const auto meetStall = [&](int64_t now) {
        if (!moveStalledDeviceToTimer(now - coveredSince)) return;
        stalledSince = now;
        stallCalls = 0;
        pollsCalling = 0;
        stallRecoveryAsked = false;
        skew.reset();
    };

    while (!mWatchdogStop.load()) {
        // One wake per poll: a stop request, or a device that stopped
        // calling, wakes the wait itself. A device is looked at more often,
        // so that a stall is met well within a second.
        const AudioSourceKind before = mEngine.activeSource();
        const bool watchingDevice = before == AudioSourceKind::RealCallback || mStalled.load();
        const int64_t waitMs = watchingDevice ? std::min<int64_t>(pollMs, dsr::kDevicePollMs) : pollMs;
        {
            std::unique_lock<std::mutex> lk(mWatchdogMutex);
            mWatchdogCv.wait_for(lk, std::chrono::milliseconds(waitMs),
                                 [this] { return mWatchdogStop.load() || mDeviceStopNoted.load(); });
        }
        if (mWatchdogStop.load()) break;
        mDeviceStopNoted.store(false);

        mEngine.publishGatewayPassTimes();
        const int64_t t = dsr::steadyMs();
        mRetryLog.flush(t);

        const AudioSourceKind source = mEngine.activeSource();
        const bool idle = mDevices.devicePhase() == DevicePhase::Idle;

        // Whatever else runs, an attached device that has made no call for
        // the cover bound leaves the world on the timer: a device step that
        // holds the device layer meanwhile, and may wait in a driver for
        // good (a JACK library whose lock went with a thread of its own),
        // does not take the world's blocks and every command's answer with
        // it. The loss or the stall is met as ever once the layer is free.
        if (deviceWanted && mEngine.isRunning() && source == AudioSourceKind::RealCallback &&
            !mEngine.timerCoversDevice()) {
            const uint32_t turns = mEngine.driverTurns();
            const int64_t coverMs = std::max<int64_t>(dsr::kDeviceCoverMs, 8 * mEngine.devicePeriodMicros() / 1000);
            if (turns != coverTurns || coverTurnAt == 0) {
                coverTurns = turns;
                coverTurnAt = t;
            } else if (t - coverTurnAt >= coverMs && !mEngine.deviceCallbackBusy() && mEngine.coverSilentDevice()) {
                cv_log("[watchdog] audio device made no call for %lld ms while the device layer is busy "
                       "\xE2\x80\x94 rendering on a timer meanwhile",
                       static_cast<long long>(t - coverTurnAt));
                coveredSince = coverTurnAt;
                coverTurnAt = 0;
            }
        } else {
            coverTurnAt = 0;
        }

        if (!mEngine.isRunning() || mReopenInProgress.load() || !idle) {
            lastTurnAt = 0;
            continue;
        }

        // The driver closed the open device under the engine (JACK's server
        // went away, the library let its client go, PipeWire's daemon
        // ended), whether the device renders the world or stalled first:
        // the world is on the timer, or moves there at once.
        if (deviceWanted && (source == AudioSourceKind::RealCallback || mStalled.load()) &&
            dsr::openDeviceWasClosed(mDevices)) {
            if (requestPromptRecovery(dsr::kLossNotice)) {
                mWatchdogRecoveries.fetch_add(1);
                cv_log("[watchdog] audio device went away \xE2\x80\x94 rendering on a timer until it returns");
            }
            continue;
        }

        // A covered device, once the device layer is free: a stall, met as
        // one (the device asked nothing, watched for its next calls).
        if (mEngine.timerCoversDevice()) {
            meetStall(t);
            lastTurnAt = 0;
            continue;
        }

        // A stalled device: back when it calls again.
        if (mStalled.load()) {
            const uint32_t calls = mStallWatch.calls();
            pollsCalling = calls != stallCalls ? pollsCalling + 1 : 0;
            stallCalls = calls;
            if (pollsCalling >= dsr::kPollsCallingToReturn && returnStalledDevice()) {
                pollsCalling = 0;
                lastTurnAt = 0;
                continue;
            }
            // A stall that lasts is tried as a recovery, once, as a device
            // that never comes back would be; but not on JACK, whose server
            // holds every call of a client while it is stopped, and tells
            // its end.
            if (!stallRecoveryAsked && t - stalledSince >= stallMs && mDevices.currentDriverForClient() != "JACK" &&
                requestAudioRecovery(reason, false)) {
                stallRecoveryAsked = true;
                mWatchdogRecoveries.fetch_add(1);
                cv_log("[watchdog] audio device stalled for %lld ms \xE2\x80\x94 recovering",
                       static_cast<long long>(t - stalledSince));
            }
            continue;
        }

        // No device open: the world renders on the timer until one appears.
        // A JACK server or a PipeWire daemon that answers again is tried at
        // once and then at the prompt pace for a while; anything else after
        // each cool-down. A retry that fails is not told again: the loss,
        // or the start without a device, was.
        if (deviceWanted && source != AudioSourceKind::RealCallback) {
            const bool answers = td::jackServerListens() || pipeWireDaemonAnswers();
            if (answers && !jackAnswered) promptUntil = t + dsr::kPromptWindowMs;
            jackAnswered = answers;
            const bool prompt = answers && t < promptUntil;
            if (prompt ? requestPromptRecovery(nullptr, false) : requestAudioRecovery(reason, false)) {
                mWatchdogRecoveries.fetch_add(1);
                mRetryLog.line(t, "[watchdog] no audio device \xE2\x80\x94 attempting to open one");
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
            if (phase != tavomir::audio::LivenessPhase::Stalled) {
                headlessStallLogged = false;
                continue;
            }
            // A render thread that still runs is inside a block: another
            // thread would start only once it ends (it is joined first), and
            // in the meantime nothing renders at all. Only a thread that
            // ended is started again.
            std::unique_lock<std::recursive_mutex> gate;
            if (!mDevices.tryAcquireSwapGate(gate, 1, 0) || mEngine.activeSource() != AudioSourceKind::Headless)
                continue;
            if (mEngine.timerThreadRunning()) {
                if (!headlessStallLogged)
                    cv_log("[watchdog] headless driver has rendered no block for %lld ms (driver turns %u) "
                           "\xE2\x80\x94 waiting for it",
                           static_cast<long long>(stallMs), count);
                headlessStallLogged = true;
                continue;
            }
            mWatchdogRecoveries.fetch_add(1);
            cv_log("[watchdog] headless driver stopped \xE2\x80\x94 restarting");
            mEngine.stopAudioSource();
            mEngine.startAudioSource();
            continue;
        }

        // The device's own stall bound: its turns, looked at every poll.
        if (count != lastTurns || lastTurnAt == 0) {
            lastTurns = count;
            lastTurnAt = t;
        }
        const int64_t boundMs = std::max<int64_t>(dsr::kDeviceStallMs, 4 * mEngine.devicePeriodMicros() / 1000);
        if (t - lastTurnAt >= boundMs && !mEngine.deviceCallbackBusy()) {
            meetStall(t);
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

bool DeviceSupervisor::moveStalledDeviceToTimer(int64_t silentMs) {
    std::unique_lock<std::recursive_mutex> gate;
    if (!mDevices.tryAcquireSwapGate(gate, 1, 0)) return false;
    if (mEngine.activeSource() != AudioSourceKind::RealCallback || mEngine.deviceCallbackBusy()) return false;
    juce::AudioDeviceManager* dm = mDevices.manager();
    juce::AudioIODevice* dev = dm != nullptr ? dm->getCurrentAudioDevice() : nullptr;
    if (dev == nullptr || !dev->isOpen()) return false;
    // What it was, for a return through a recovery should it close meanwhile.
    mLostSetup = dm->getAudioDeviceSetup();
    mLostDriver = dm->getCurrentAudioDeviceType();
    mHasLostSetup = true;
    const uint32_t turns = mEngine.driverTurns();
    // Detaching waits out a callback in progress and asks nothing of the
    // driver; from here the counter takes the device's calls.
    mEngine.stopAudioSource();
    mStallWatch.reset();
    dm->addAudioCallback(&mStallWatch);
    mEngine.startTimerSource();
    mStalled.store(true);
    mDeviceStalls.fetch_add(1);
    gate.unlock();
    cv_log("[watchdog] audio device stalled (no call for %lld ms, driver turns %u) \xE2\x80\x94 rendering on a timer "
           "until it calls again",
           static_cast<long long>(silentMs), turns);
    broadcastReopenDone(false, "", 0, 0, dsr::kStallNotice);
    return true;
}

bool DeviceSupervisor::returnStalledDevice() {
    std::unique_lock<std::recursive_mutex> gate;
    if (!mDevices.tryAcquireSwapGate(gate, 1, 0) || !mStalled.load()) return false;
    juce::AudioDeviceManager* dm = mDevices.manager();
    juce::AudioIODevice* dev = dm != nullptr ? dm->getCurrentAudioDevice() : nullptr;
    if (dev == nullptr || !dev->isOpen()) return false;
    endStallWatch();
    // The same device, rate and channels: a hot switch back, the world kept.
    mEngine.pauseAudio();
    mEngine.stopAudioSource();
    mEngine.startAudioSource();
    mEngine.resumeAudio();
    mHasLostSetup = false;
    const std::string name = toStd(dev->getName());
    const double rate = dev->getCurrentSampleRate();
    const int buffer = dev->getCurrentBufferSizeSamples();
    (void)mDevices.currentDevice();
    gate.unlock();
    cv_log("[watchdog] audio device calls again \xE2\x80\x94 back on %s %.0f Hz buf=%d, the world kept", name.c_str(),
           rate, buffer);
    broadcastReopenDone(true, name, rate, buffer, "");
    return true;
}

bool DeviceSupervisor::endStallForShutdown() {
    std::lock_guard<std::recursive_mutex> gate(mDevices.swapMutex());
    const bool stalled = mStalled.load();
    endStallWatch();
    return stalled;
}

void DeviceSupervisor::endStallWatch() {
    if (!mStalled.load()) return;
    if (juce::AudioDeviceManager* dm = mDevices.manager()) dm->removeAudioCallback(&mStallWatch);
    mStalled.store(false);
}

bool DeviceSupervisor::stopDeviceWork(std::chrono::milliseconds wait) {
    mDebounceSwitchStop.store(true);
    {
        std::lock_guard<std::mutex> lk(mWatchdogMutex);
        mWatchdogStop.store(true);
    }
    mWatchdogCv.notify_all();
    if (!mWatchdogThread.joinable()) return true;
    {
        std::unique_lock<std::mutex> lk(mWatchdogMutex);
        if (wait == std::chrono::milliseconds::max())
            mWatchdogCv.wait(lk, [this] { return mWatchdogEnded; });
        else if (!mWatchdogCv.wait_for(lk, wait, [this] { return mWatchdogEnded; })) {
            lk.unlock();
            mWatchdogThread.detach();
            return false;
        }
    }
    mWatchdogThread.join();
    return true;
}
