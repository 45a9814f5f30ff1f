#include "engine/CorvantineEngine.h"

#include <pthread.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "block/BlockProcessor.h"
#include "layout/CorvLayout.h"
#include "layout/CorvShm.h"
#include "synth/common/LogText.h"
#include "devices/OpenDevice.h"
#include "block/EngineCore.h"
#include "log/EngineLog.h"
#include "devices/pipewire/PipeWireAudio.h"
#include "lanes/CoreRings.h"
#include "block/CoreEntry.h"
#include "block/MidiClockOut.h"

#include <oscpack/osc/OscOutboundPacketStream.h>

using detail_server_shm::server_shared_memory_creator;

namespace corvantine_engine_file {
namespace {

std::atomic<int64_t> gLastTempoLogSecond{-1};

}  // namespace
}  // namespace corvantine_engine_file

CorvantineEngine::CorvantineEngine() : mDefaultTransport(&onReply) {
    mNrtGateway.setSlowPassThresholdUs(kSlowPassThresholdUs);
}

CorvantineEngine::~CorvantineEngine() {
    shutdown();
    mPianoWavetable.clear();
    mRecordPath.clear();
    mRecordThread.stop();
    mShmemCreator.reset();
}

void CorvantineEngine::init(const Config& config) {
    if (mRunning.load()) return;
    setDeviceWorkEnded(false);
    setEngineState(EngineState::Booting, "init");

    corv_publish_app_name(config.appName);
    mHeadless = config.headless;
    mCorvClock.setFreewheelClock(config.freewheelClock);

    mCurrentConfig = config;
    mDeviceSupervisor.rememberBootChoices(config);

    if (mPianoWavetable.empty() && !config.pianoWavetablePath.empty())
        loadPianoWavetable(config.pianoWavetablePath);

    if (!mHeadless) initAudioDevice(config);
    initEngine(config);
}

void CorvantineEngine::initAudioDevice(const Config& config) {
    mDevices.setManagerFactory(config.deviceManagerFactory);
    mDevices.setPipeWireTypeFactory(createPipeWireAudioIODeviceType);
    mDevices.initAudioDevice(mCurrentConfig, mDeviceSupervisor.preferredInputDevice());
}

void CorvantineEngine::initEngine(const Config& config) {
    if (mCurrentConfig.numOutputChannels < 0) mCurrentConfig.numOutputChannels = 2;
    // A server that wants a device and found none yet builds its world for
    // the stereo device most machines open, inputs included: a device found
    // later with those counts then opens with its inputs and keeps the
    // world (and what a client patched from its inputs meanwhile).
    if (mCurrentConfig.numInputChannels < 0) mCurrentConfig.numInputChannels = mHeadless ? 0 : 2;

    // Why there is no segment, for the warning of a plane that then has none.
    std::string noSegment = "no UDP port to name it";
    if (config.udpPort > 0) {
        try {
            mShmemCreator = std::make_unique<server_shared_memory_creator>(uint32_t(config.udpPort));
        } catch (const std::exception& e) {
            std::fprintf(stderr, "[corvantine] shared memory creation failed: %s\n", e.what());
            noSegment = e.what();
            mShmemCreator.reset();
        }
    }
    g_external_shared_memory.store(mShmemCreator.get());
    g_external_segment.store(mShmemCreator ? mShmemCreator->shm->blob_ : nullptr);

    // The device set-up left the open device's buffer size here; headless,
    // it is the configured one.
    mBlockSize = config.blockSize > 0
                     ? config.blockSize
                     : tavomir::device::chooseBlockSize(mCurrentConfig.bufferSize, 128, 32, 128);
    cvLifecycleLog("[corvantine] qxsynth block size = %d samples\n", mBlockSize);

    const uint8_t* layout = mShmemCreator ? mShmemCreator->shm->blob_ : ring_buffer_storage;
    connectEngineCore();
    mAudioCallback.initialiseWorld(const_cast<uint8_t*>(layout), double(mCurrentConfig.sampleRate),
                                   mCurrentConfig.numOutputChannels, mCurrentConfig.numInputChannels,
                                   config.numBuffers, config.maxNodes, config.maxGraphDefs,
                                   config.maxWireBufs, config.numAudioBusChannels,
                                   config.numControlBusChannels, config.realTimeMemorySize,
                                   config.numRGens, config.udpPort, mBlockSize);
    mBlockSize = mAudioCallback.bufferLength();
    // A server without a world would accept commands and answer none.
    if (g_world == nullptr) throw std::runtime_error("the synthesis world could not be built");

    uint8_t* base = get_shared_memory_base();
    mCorvClock.bindStateToShm(base + CORVCLOCK_STATE_START);
    mCorvClock.bindSampleClockToShm(base + SAMPLE_CLOCK_START);
    if (config.defaultBpm != 120.0) mCorvClock.setBpm(config.defaultBpm);

    if (mShmemCreator) {
        mShmemCreator->shm->header_->magic.store(SHM_SEGMENT_MAGIC, std::memory_order_release);
        if (config.shmCommands) mPeerPlane.store(mShmemCreator->shm->peer_);
    } else if (config.shmCommands) {
        std::fprintf(stderr,
                     "[corvantine] WARNING: shmCommands requested but there is no SHM segment "
                     "(%s) — command plane disabled\n",
                     noSegment.c_str());
    }

    mMetrics = CorvLayout_Metrics();

    connectSeams();

    mNrtGateway.start();
    g_nrt_egress_drained.store(true);
    mSampleLoader.startThread();

    startAudioSource();

    mRunning.store(true);
    setEngineState(EngineState::Running, "boot");

    if (config.callbackWatchdog && !mCurrentConfig.manualAudioPump) mDeviceSupervisor.startWatchdog(mCurrentConfig);
}

void CorvantineEngine::registerClockNotices() {
    mCorvClock.setTempoChangedCallback([this](double bpm) {
        if (!mLinkCallbacksAlive.load()) return;
        const int64_t sec = std::chrono::duration_cast<std::chrono::seconds>(
                                std::chrono::steady_clock::now().time_since_epoch())
                                .count();
        int64_t last = corvantine_engine_file::gLastTempoLogSecond.load();
        if (last != sec && corvantine_engine_file::gLastTempoLogSecond.compare_exchange_strong(last, sec)) {
            std::fprintf(stderr, "[link] tempo -> %.2f bpm\n", bpm);
            std::fflush(stderr);
        }
        char buf[64];
        osc::OutboundPacketStream p(buf, sizeof buf);
        p << osc::BeginMessage("/clock/notify/tempo") << bpm << osc::EndMessage;
        mEgress.broadcast(Route::Link, reinterpret_cast<const uint8_t*>(p.Data()), uint32_t(p.Size()));
    });
    mCorvClock.setNumPeersChangedCallback([this](uint32_t peers) {
        if (!mLinkCallbacksAlive.load()) return;
        std::fprintf(stderr, "[link] peers -> %zu\n", size_t(peers));
        char buf[64];
        osc::OutboundPacketStream p(buf, sizeof buf);
        p << osc::BeginMessage("/clock/notify/peers") << osc::int32(peers) << osc::EndMessage;
        mEgress.broadcast(Route::Link, reinterpret_cast<const uint8_t*>(p.Data()), uint32_t(p.Size()));
    });
    mCorvClock.setStartStopChangedCallback([this](bool playing, int64_t linkMicros) {
        if (!mLinkCallbacksAlive.load()) return;
        std::fprintf(stderr, "[link] transport -> %s\n", playing ? "playing" : "stopped");
        char buf[64];
        osc::OutboundPacketStream p(buf, sizeof buf);
        p << osc::BeginMessage("/clock/notify/transport") << osc::int32(playing ? 1 : 0)
          << osc::int64(mCorvClock.linkMicrosToNtpMicros(linkMicros)) << osc::EndMessage;
        mEgress.broadcast(Route::Link, reinterpret_cast<const uint8_t*>(p.Data()), uint32_t(p.Size()));
    });
}

void CorvantineEngine::startAudioSource() {
    std::lock_guard<std::mutex> source(mSourceMutex);
    const AudioSource active = mActiveSource.load();
    if (active != AudioSource::None) {
        std::fprintf(stderr, "[corvantine] BUG: startAudioSource called while %s already active\n",
                     active == AudioSource::RealCallback ? "RealCallback" : "Headless");
        return;
    }
    if (mCurrentConfig.manualAudioPump) {
        std::fprintf(stderr,
                     "[corvantine] manual audio pump — no audio source started; caller drives "
                     "process_audio()\n");
        return;
    }
    const uint32_t before = mDriverTurns.load();
    if (juce::AudioDeviceManager* dm = mDevices.manager(); dm && dm->getCurrentAudioDevice()) {
        dm->addAudioCallback(&mAudioCallback);
        // Delivered only in a host that dispatches the framework's messages.
        dm->addChangeListener(&mDeviceSupervisor);
        mActiveSource.store(AudioSource::RealCallback);
        attachRecordingToSource();
        waitForFirstAudioTick(before);
        return;
    }
    // Without a device the world renders on the timer, to nowhere: commands
    // run and the session lives until one appears, and the device's return
    // is a hot switch onto the same world.
    if (!mHeadless) cv_log("[corvantine] no audio device: rendering on a timer until one appears");
    startHeadlessDriver(before);
}

void CorvantineEngine::startTimerSource() {
    std::lock_guard<std::mutex> source(mSourceMutex);
    if (mActiveSource.load() != AudioSource::None || mCurrentConfig.manualAudioPump) return;
    startHeadlessDriver(mDriverTurns.load());
}

bool CorvantineEngine::coverSilentDevice() {
    std::unique_lock<std::mutex> source(mSourceMutex, std::try_to_lock);
    if (!source.owns_lock() || mActiveSource.load() != AudioSource::RealCallback || mTimerCover.load() ||
        mCurrentConfig.manualAudioPump)
        return false;
    if (!mAudioCallback.cover(50)) return false;
    mHeadlessDriver.configure(&mDriverTurns, &mSampleLoader, mCurrentConfig.sampleRate, mAudioCallback.bufferLength(),
                              mCurrentConfig.numOutputChannels, mCurrentConfig.numInputChannels);
    mHeadlessDriver.setCorvClock(&mCorvClock);
    {
        std::lock_guard<std::mutex> lock(mRecordSourceMutex);
        if (RecordWriter* writer = mRecordWriter.load()) {
            (void)mAudioCallback.detachRecordWriter();
            mHeadlessDriver.attachRecordWriter(writer);
        }
    }
    mHeadlessDriver.startThread();
    mTimerCover.store(true);
    return true;
}

void CorvantineEngine::startHeadlessDriver(uint32_t turnsBefore) {
    // The driver steps by the world's block length whatever the device buffer says.
    mHeadlessDriver.configure(&mDriverTurns, &mSampleLoader,
                              mCurrentConfig.sampleRate, mAudioCallback.bufferLength(),
                              mCurrentConfig.numOutputChannels, mCurrentConfig.numInputChannels);
    mHeadlessDriver.setCorvClock(&mCorvClock);
    mHeadlessDriver.startThread();
    mActiveSource.store(AudioSource::Headless);
    attachRecordingToSource();
    waitForFirstAudioTick(turnsBefore);
}

// A recording follows the world from driver to driver: it holds what the
// world played, on a device or on the timer while there is none.
void CorvantineEngine::attachRecordingToSource() {
    std::lock_guard<std::mutex> lock(mRecordSourceMutex);
    RecordWriter* writer = mRecordWriter.load();
    if (writer == nullptr) return;
    if (mActiveSource.load() == AudioSource::Headless)
        mHeadlessDriver.attachRecordWriter(writer);
    else
        mAudioCallback.attachRecordWriter(writer);
}

void CorvantineEngine::waitForFirstAudioTick(uint32_t before) {
    const auto start = std::chrono::steady_clock::now();
    const auto limit = start + std::chrono::seconds(5);
    // A device that ends meanwhile (its server ended as it opened) will
    // never call: the wait ends with it, and the watchdog meets the loss.
    const bool onDevice = mActiveSource.load() == AudioSource::RealCallback;
    bool ended = false;
    while (mDriverTurns.load() == before && std::chrono::steady_clock::now() < limit &&
           !(ended = onDevice && !mDevices.openDeviceRuns()))
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (ended) {
        cvLifecycleLog("[corvantine] the audio device ended before it called\n");
        return;
    }
    if (mDriverTurns.load() == before) {
        std::fprintf(stderr,
                     "[corvantine] WARNING: audio callbacks not firing after %d ms, engine is alive "
                     "but the audio thread has not started\n",
                     5000);
        return;
    }
    const long long ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::steady_clock::now() - start)
                             .count();
    cvLifecycleLog("[corvantine] audio callbacks started (%lld ms)\n", ms);
}

void CorvantineEngine::stopAudioSource() {
    std::lock_guard<std::mutex> source(mSourceMutex);
    switch (mActiveSource.load()) {
        case AudioSource::None: return;
        case AudioSource::RealCallback: {
            if (juce::AudioDeviceManager* dm = mDevices.manager()) dm->removeAudioCallback(&mAudioCallback);
            if (mTimerCover.exchange(false)) {
                mHeadlessDriver.signalThreadShouldExit();
                mHeadlessDriver.stopThread(2000);
                mTimerBlocksBefore.fetch_add(mHeadlessDriver.blocksRendered());
                std::lock_guard<std::mutex> lock(mRecordSourceMutex);
                (void)mHeadlessDriver.detachRecordWriter();
            }
            mAudioCallback.uncover();
            std::lock_guard<std::mutex> lock(mRecordSourceMutex);
            (void)mAudioCallback.detachRecordWriter();
            break;
        }
        case AudioSource::Headless: {
            mHeadlessDriver.signalThreadShouldExit();
            mHeadlessDriver.stopThread(2000);
            mTimerBlocksBefore.fetch_add(mHeadlessDriver.blocksRendered());
            std::lock_guard<std::mutex> lock(mRecordSourceMutex);
            (void)mHeadlessDriver.detachRecordWriter();
            break;
        }
    }
    mActiveSource.store(AudioSource::None);
}

uint64_t CorvantineEngine::blocksOnTimerForDevice() const {
    if (mHeadless) return 0;
    uint64_t blocks = mTimerBlocksBefore.load();
    if (mActiveSource.load() == AudioSource::Headless || mTimerCover.load()) blocks += mHeadlessDriver.blocksRendered();
    return blocks;
}

bool CorvantineEngine::closeDevicesWithin(std::chrono::milliseconds wait) {
    if (mDevices.manager() == nullptr) return true;
    // The callback first, which asks nothing of the driver: whatever the
    // close does, no device call reaches the world after this.
    mDevices.manager()->removeAudioCallback(&mAudioCallback);
    struct Done {
        std::mutex mutex;
        std::condition_variable cv;
        bool closed = false;
    };
    auto done = std::make_shared<Done>();
    std::thread closer([this, done] {
        pthread_setname_np(pthread_self(), "DeviceCloser");
        mDevices.teardownDeviceManager();
        std::lock_guard<std::mutex> lock(done->mutex);
        done->closed = true;
        done->cv.notify_all();
    });
    std::unique_lock<std::mutex> lock(done->mutex);
    if (!done->cv.wait_for(lock, wait, [&done] { return done->closed; })) {
        lock.unlock();
        closer.detach();
        return false;
    }
    lock.unlock();
    closer.join();
    return true;
}

void CorvantineEngine::logSlowPass(uint32_t passUs) {
    const bool named = mInFlightCommand[0] != '\0';
    cv_log("[nrt] control drain blocked %.1fs%s%s\n", double(passUs) / 1e6, named ? " handling " : "",
           named ? LogShown(mInFlightCommand).c_str() : "");
}

void CorvantineEngine::shutdown() {
    const bool wasRunning = mRunning.exchange(false);
    if (wasRunning) setEngineState(EngineState::Stopped, "shutdown");
    // A device step in progress ends its waits and retries now.
    if (wasRunning) setDeviceWorkEnded(true);
    // Before the gateway goes: a queued switch may still park it. A driver
    // that holds a call (a JACK server stopped, or ending itself) must not
    // hold the exit: a device step still waiting in it after a moment is
    // left there, with the device layer it uses.
    const bool watchdogEnded = mDeviceSupervisor.stopDeviceWork(kDeviceWorkExitWait);
    const bool tasksEnded = mDevices.stopDeviceTasks(kDeviceWorkExitWait);
    mDeviceWorkLeftRunning = !watchdogEnded || !tasksEnded;
    const bool deviceStalled = !mDeviceWorkLeftRunning && mDeviceSupervisor.endStallForShutdown();

    mCorvClock.stopBackgroundWork();
    if (mRecordWriter.load() != nullptr) stopRecording();
    mNrtGateway.stop();
    // The gateway ends without a last pass: send what is still queued (the
    // "stopped" state change among it) from here, now its only reader.
    if (wasRunning) {
        drainReplyRing();
        drainNrtEgress();
    }
    disconnectSeams();
    mMidiControl.shutdown();
    get_midi_clock_out().reset();
    // No pad event reaches the router after this; rumble stops.
    mGamepadControl.shutdown();

    mLinkCallbacksAlive.store(false);
    mCorvClock.setLinkVisibility(LinkVisibility::Off);
    mCorvClock.setTempoChangedCallback({});
    mCorvClock.setNumPeersChangedCallback({});
    mCorvClock.setStartStopChangedCallback({});
    mOscControl.shutdown();

    mHeadlessDriver.signalThreadShouldExit();
    mHeadlessDriver.stopThread(2000);
    mSampleLoader.stopThread(2000);
    // The device callback renders into the world: it goes before the world
    // does. Closing a device waits for its driver, which may be stopped (a
    // stalled device is not even asked) or ending itself: a close that has
    // not ended after a moment is left to it, the device detached from the
    // world first, and the process ends around it.
    if (mDeviceWorkLeftRunning) {
        std::fputs("[corvantine] a device step still waits for its driver: leaving it\n", stderr);
    } else if (deviceStalled) {
        mDevices.abandonDeviceManager();
        mDeviceWorkLeftRunning = true;
    } else if (!closeDevicesWithin(kDeviceWorkExitWait)) {
        std::fputs("[corvantine] the audio device's close still waits for its driver: leaving it\n", stderr);
        mDeviceWorkLeftRunning = true;
    }
    // No device calls back after the teardown; the supervisor goes before the device host does.
    mAudioCallback.onStopped = nullptr;
    mActiveSource.store(AudioSource::None);

    CorvClock* clock = &mCorvClock;
    g_active_corvclock.compare_exchange_strong(clock, nullptr);
    OscIngress* ingress = &mIngress;
    g_active_ingress.compare_exchange_strong(ingress, nullptr);
    g_nrt_egress_drained.store(false);

    // Out of the segment before it goes: Link's thread still writes the
    // state (its session outlives this), and an unbind back into the
    // clock's own memory waits for a write it had begun.
    mCorvClock.bindStateToShm(nullptr);
    mCorvClock.bindSampleClockToShm(nullptr);
    if (get_shared_memory_base() != nullptr) teardown_memory();

    mPeerPlane.store(nullptr);
    g_external_shared_memory.store(nullptr);
    g_external_segment.store(nullptr);
    mShmemCreator.reset();
    mMetrics = nullptr;
}
