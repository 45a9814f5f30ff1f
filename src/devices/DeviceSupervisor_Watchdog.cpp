// The watchdog: every poll it reads what the engine and the device layer
// answer without a lock, has the monitors of WatchdogMonitors.h decide, and
// does what the first of them says. It never waits for the device layer:
// the timer's cover needs none, and every step that changes the device
// layer (a stall met, a stalled device taken back) runs as a device task,
// one at a time, behind whatever the device thread is doing, as recoveries
// do. So a client that keeps listing the devices delays such a step by one
// listing at most, and the world renders on the timer meanwhile.
#include <pthread.h>

#include <cstdio>
#include <thread>

#include "devices/DeviceSupervisor.h"
#include "devices/JackDeviceType.h"
#include "devices/JackServerProbe.h"
#include "devices/JackServerSocket.h"
#include "devices/LivenessMonitors.h"
#include "devices/WatchdogMonitors.h"
#include "devices/pipewire/PipeWireAudio.h"
#include "log/EngineLog.h"

namespace td = tavomir::device;

namespace device_supervisor_watchdog_file {
namespace {

// The watchdog looks this often while a device renders or has stalled, so
// that a stall is met within its bound and a poll.
constexpr int64_t kDevicePollMs = 100;

const char* const kStallNotice = "audio device stalled: rendering on a timer until it calls again";

int64_t steadyMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The JACK server of a JACK device that makes no call has ended, or is
// ending: whatever its library told the device, it is gone. A server that
// is only stopped still listens.
bool jackServerGone() {
    const td::JackServerState state = td::jackServerState();
    return state == td::JackServerState::Absent || state == td::JackServerState::Ending;
}

}  // namespace
}  // namespace device_supervisor_watchdog_file

namespace dsw = device_supervisor_watchdog_file;

void DeviceSupervisor::deviceStoppedCalling() {
    {
        std::lock_guard<std::mutex> lk(mWatchdogMutex);
        mDeviceStopNoted.store(true);
    }
    mWatchdogCv.notify_all();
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

bool DeviceSupervisor::postWatchdogStep(std::function<void()> step) {
    bool expected = false;
    if (!mWatchdogStepQueued.compare_exchange_strong(expected, true)) return false;
    mDevices.postDeviceTask([this, step = std::move(step)] {
        step();
        mWatchdogStepQueued.store(false);
    });
    return true;
}

void DeviceSupervisor::watchdogLoop(const CorvantineEngineConfig c) {
    const int64_t stallMs = std::max(c.watchdogStallMs, 1);
    const int pollMs = std::max(c.watchdogPollMs, 10);
    const bool rateCheck = c.watchdogRateWindowMs > 0;
    const bool deviceWanted = !headless() && !c.manualAudioPump;
    td::SilenceMonitor silence;
    td::LossMonitor loss;
    td::StalledDeviceMonitor stalledDevice(stallMs);
    td::NoDeviceMonitor noDevice;
    td::TimerDriverMonitor timerDriver(stallMs);
    tavomir::audio::LivenessMonitor liveness(stallMs, stallMs);
    tavomir::audio::RateSkewMonitor skew(c.watchdogRateWindowMs, std::max<int64_t>(1000, 3 * int64_t(pollMs)),
                                         c.watchdogRateTolerance, std::max(c.watchdogRateBadWindows, 1));
    bool skewLogged = false;
    std::string reason;

    while (!mWatchdogStop.load()) {
        // One wake per poll: a stop request, or a device that stopped
        // calling, wakes the wait itself. A device is looked at more often,
        // so that a stall is met well within a second.
        const bool watchingDevice = mEngine.activeSource() == AudioSourceKind::RealCallback || mStalled.load();
        const int64_t waitMs = watchingDevice ? std::min<int64_t>(pollMs, dsw::kDevicePollMs) : pollMs;
        {
            std::unique_lock<std::mutex> lk(mWatchdogMutex);
            mWatchdogCv.wait_for(lk, std::chrono::milliseconds(waitMs),
                                 [this] { return mWatchdogStop.load() || mDeviceStopNoted.load(); });
        }
        if (mWatchdogStop.load()) break;
        mDeviceStopNoted.store(false);

        mEngine.publishGatewayPassTimes();
        const int64_t now = dsw::steadyMs();
        mRetryLog.flush(now);

        // Read first whether a device step holds the layer, then the source:
        // a step that starts in between is met again by the step's own check.
        const bool running = mEngine.isRunning();
        const bool layerBusy = !running || mReopenInProgress.load() ||
                               mDevices.devicePhase() != DevicePhase::Idle || mWatchdogStepQueued.load();
        const AudioSourceKind source = mEngine.activeSource();
        const bool deviceRenders = deviceWanted && running && source == AudioSourceKind::RealCallback;
        const bool stalled = mStalled.load();
        const bool covered = deviceRenders && mEngine.timerCoversDevice();
        const uint32_t turns = mEngine.driverTurns();
        const int64_t periodUs = mEngine.devicePeriodMicros();
        // A cover that ended without a stall (a device step took the device
        // away, or a loss was met) told its stall; the next is told afresh.
        if (!covered && !stalled) mStallTold.store(false);

        const td::SilenceMonitor::Decision quiet =
            silence.observe({.now = now,
                             .deviceRenders = deviceRenders,
                             .covered = covered,
                             .layerBusy = layerBusy,
                             .turns = turns,
                             .periodUs = periodUs,
                             .callbackBusy = deviceRenders && mEngine.deviceCallbackBusy()});

        // A device the driver took away, whether it renders the world or
        // stalled first: the world is on the timer, or moves there at once.
        // Its server is looked at only while the device makes no call.
        const bool silent = stalled || covered || quiet != td::SilenceMonitor::Decision::None;
        const bool driverStopped =
            (deviceRenders && !mEngine.deviceCalling()) || (stalled && mStallWatch.stopped());
        const bool serverGone = (deviceRenders || stalled) && silent && !driverStopped &&
                                JackDeviceType::anyOpen() && mDevices.currentDriverForClient() == "JACK" &&
                                dsw::jackServerGone();
        if (loss.observe({.watching = deviceRenders || stalled,
                          .layerBusy = layerBusy,
                          .driverStopped = driverStopped,
                          .serverGone = serverGone})) {
            if (requestPromptRecovery(kLossNotice)) {
                mWatchdogRecoveries.fetch_add(1);
                cv_log("[watchdog] audio device went away \xE2\x80\x94 rendering on a timer until it returns");
            }
            continue;
        }

        if (quiet == td::SilenceMonitor::Decision::Cover) {
            // The device step that holds the layer may wait in a driver for
            // good (a JACK library whose lock went with a thread of its
            // own): it takes neither the world's blocks nor every command's
            // answer with it. Told as the stall it is, since the step that
            // meets the stall waits for the layer, which may itself wait in
            // the stopped server.
            if (mEngine.coverSilentDevice()) {
                cv_log("[watchdog] audio device made no call for %lld ms while the device layer is busy "
                       "\xE2\x80\x94 rendering on a timer meanwhile",
                       static_cast<long long>(now - silence.lastCallAt()));
                mStallTold.store(true);
                mDeviceStalls.fetch_add(1);
                broadcastReopenDone(false, "", 0, 0, dsw::kStallNotice);
            }
            continue;
        }
        if (quiet == td::SilenceMonitor::Decision::Stall) {
            const int64_t lastCallAt = silence.lastCallAt();
            (void)postWatchdogStep(
                [this, lastCallAt, turns, covered] { (void)moveStalledDeviceToTimer(lastCallAt, turns, covered); });
            continue;
        }

        switch (stalledDevice.observe({.now = now,
                                       .stalled = stalled,
                                       .layerBusy = layerBusy,
                                       .calls = mStallWatch.calls(),
                                       .recoverable = stalled && mDevices.currentDriverForClient() != "JACK"})) {
            case td::StalledDeviceMonitor::Decision::Return:
                (void)postWatchdogStep([this] { (void)returnStalledDevice(); });
                continue;
            case td::StalledDeviceMonitor::Decision::Recover:
                if (requestAudioRecovery(reason, false)) {
                    stalledDevice.recoveryStarted();
                    mWatchdogRecoveries.fetch_add(1);
                    cv_log("[watchdog] audio device stalled for %lld ms \xE2\x80\x94 recovering",
                           static_cast<long long>(now - stalledDevice.stalledSince()));
                }
                continue;
            case td::StalledDeviceMonitor::Decision::Wait:
                if (stalled) continue;
                break;
        }

        // No device: the world renders on the timer until one appears. A
        // retry that fails is not told again: the loss, or the start without
        // a device, was.
        const bool waiting = deviceWanted && running && source != AudioSourceKind::RealCallback && !stalled;
        const td::NoDeviceMonitor::Decision retry =
            noDevice.observe({.now = now,
                              .waiting = waiting,
                              .layerBusy = layerBusy,
                              .serverAnswers = waiting && !layerBusy &&
                                               (td::jackServerListens() || pipeWireDaemonAnswers())});
        if (retry != td::NoDeviceMonitor::Decision::None &&
            (retry == td::NoDeviceMonitor::Decision::PromptRetry ? requestPromptRecovery(nullptr, false)
                                                                 : requestAudioRecovery(reason, false))) {
            mWatchdogRecoveries.fetch_add(1);
            mRetryLog.line(now, "[watchdog] no audio device \xE2\x80\x94 attempting to open one");
        }
        if (waiting) continue;

        switch (timerDriver.observe({.now = now,
                                     .timerRenders = !deviceWanted && running && source == AudioSourceKind::Headless,
                                     .layerBusy = layerBusy,
                                     .turns = turns,
                                     .threadRunning = mEngine.timerThreadRunning()})) {
            case td::TimerDriverMonitor::Decision::Waiting:
                cv_log("[watchdog] headless driver has rendered no block for %lld ms (driver turns %u) "
                       "\xE2\x80\x94 waiting for it",
                       static_cast<long long>(stallMs), turns);
                continue;
            case td::TimerDriverMonitor::Decision::Restart:
                restartTimerDriver();
                continue;
            case td::TimerDriverMonitor::Decision::None: break;
        }

        // A device that renders on its own: its rate against the clock's.
        if (!deviceRenders || covered || layerBusy) continue;
        liveness.observe(turns, now);
        if (liveness.phase(now) != tavomir::audio::LivenessPhase::Live || !rateCheck || mEngine.audioPaused()) continue;
        const int nominal = mEngine.nominalSampleRate();
        skew.observe(mEngine.framesRendered(), double(nominal) / 1000.0, now);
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

void DeviceSupervisor::restartTimerDriver() {
    std::unique_lock<std::recursive_mutex> gate;
    if (!mDevices.tryAcquireSwapGate(gate, 1, 0) || mEngine.activeSource() != AudioSourceKind::Headless ||
        mEngine.timerThreadRunning())
        return;
    mWatchdogRecoveries.fetch_add(1);
    cv_log("[watchdog] headless driver stopped \xE2\x80\x94 restarting");
    mEngine.stopAudioSource();
    mEngine.startAudioSource();
}

bool DeviceSupervisor::moveStalledDeviceToTimer(int64_t lastCallAt, uint32_t turnsThen, bool coveredThen) {
    std::unique_lock<std::recursive_mutex> gate;
    if (!mDevices.tryAcquireSwapGate(gate, 1, 0)) return false;
    if (mEngine.activeSource() != AudioSourceKind::RealCallback || mEngine.deviceCallbackBusy()) return false;
    // Once decided, the device may have called again (it is no stall), or
    // its driver may have told it stopped (a loss, met as one next).
    const bool covered = mEngine.timerCoversDevice();
    if (!mEngine.deviceCalling() || (!covered && (coveredThen || mEngine.driverTurns() != turnsThen))) return false;
    juce::AudioDeviceManager* dm = mDevices.manager();
    juce::AudioIODevice* dev = dm != nullptr ? dm->getCurrentAudioDevice() : nullptr;
    if (dev == nullptr || !dev->isOpen()) {
        // Closed without a word to its callback: a loss.
        gate.unlock();
        if (requestPromptRecovery(kLossNotice)) {
            mWatchdogRecoveries.fetch_add(1);
            cv_log("[watchdog] audio device went away \xE2\x80\x94 rendering on a timer until it returns");
        }
        return false;
    }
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
    // A stall the cover told already is not told twice.
    const bool told = mStallTold.exchange(false);
    if (!told) mDeviceStalls.fetch_add(1);
    gate.unlock();
    cv_log("[watchdog] audio device stalled (no call for %lld ms, driver turns %u) \xE2\x80\x94 rendering on a timer "
           "until it calls again",
           static_cast<long long>(dsw::steadyMs() - lastCallAt), turns);
    if (!told) broadcastReopenDone(false, "", 0, 0, dsw::kStallNotice);
    return true;
}

bool DeviceSupervisor::returnStalledDevice() {
    std::unique_lock<std::recursive_mutex> gate;
    if (!mDevices.tryAcquireSwapGate(gate, 1, 0) || !mStalled.load() || mStallWatch.stopped()) return false;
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
