// Keeping the audio path alive without a client asking: the hot-plug
// handler for hosts that dispatch the framework's change messages, and the
// watchdog, which finds a missing, stalled or mis-clocked device and has the
// device layer rebuilt and the device reopened on the device-task thread.
#include <oscpack/osc/OscOutboundPacketStream.h>

#include <cstdio>
#include <exception>
#include <thread>

#include "devices/DeviceSupervisor.h"
#include "log/EngineLog.h"
#include "devices/LivenessMonitors.h"

namespace td = tavomir::device;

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

void DeviceSupervisor::changeListenerCallback(juce::ChangeBroadcaster* source) {
    if (!mEngine.isRunning()) return;
    const auto now = std::chrono::steady_clock::now();
    if (now - mDevices.lastSelfTriggeredChange().load() <= kOneSecond) return;
    if (now - mLastListChangeHandled.load() <= kOneSecond) return;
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
    const std::string print = fingerprint(rows);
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
    const int64_t now = steadyMs();
    const int64_t last = mLastReopenFinishedAtMs.load();
    if (last != 0 && now - last < kRecoveryCooldownMs) {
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

void DeviceSupervisor::recoverAudio() {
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
    SwapResult swap;
    try {
        mEngine.stopAudioSource();
        err = mDevices.recreateDeviceManager(mCurrentConfig.sampleRate).toStdString();
        if (err.empty()) {
            swap = reopenCurrentDevice();
            restored = swap.success && mEngine.activeSource() == AudioSourceKind::RealCallback;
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
    cv_log("[recover] %s (err='%s')", restored ? "restored real audio" : "device down \xE2\x80\x94 watchdog will retry",
           err.c_str());
    // Finished, and its cooldown started, before the notice goes out.
    mLastReopenFinishedAtMs.store(steadyMs());
    mReopenInProgress.store(false);
    if (restored) {
        broadcastReopenDone(true, swap.deviceName, swap.sampleRate, swap.bufferSize, "");
        sendDeviceReport();
    } else {
        broadcastReopenDone(false, "", 0, 0, err.empty() ? "audio device not yet recovered" : err);
    }
    // Without a device nothing wakes the gateway, which carries the lines
    // and the notice above to their readers.
    if (mEngine.activeSource() == AudioSourceKind::None) mEngine.wakeGateway();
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

    while (!mWatchdogStop.load()) {
        // One wake per poll: a stop request wakes the wait itself.
        {
            std::unique_lock<std::mutex> lk(mWatchdogMutex);
            mWatchdogCv.wait_for(lk, std::chrono::milliseconds(pollMs), [this] { return mWatchdogStop.load(); });
        }
        if (mWatchdogStop.load()) break;

        mEngine.publishGatewayPassTimes();

        const AudioSourceKind source = mEngine.activeSource();
        const bool idle = mDevices.devicePhase() == DevicePhase::Idle;
        if (mEngine.isRunning() && source == AudioSourceKind::None && !headless() && !c.manualAudioPump) {
            if (!mReopenInProgress.load() && idle && requestAudioRecovery(reason)) {
                mWatchdogRecoveries.fetch_add(1);
                cv_log("[watchdog] no audio device \xE2\x80\x94 attempting to open one");
            }
            continue;
        }
        if (!mEngine.isRunning() || source == AudioSourceKind::None || mReopenInProgress.load() || !idle) continue;

        const int64_t t = steadyMs();
        const uint32_t count = mEngine.blocksRendered();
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
