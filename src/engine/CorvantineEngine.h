// The engine object a host builds to run the server: memory layout and
// segment, the synthesis world, the clock facade, the route tables, the
// gateway thread, the audio source and the command ingest.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "clock/CorvClock.h"
#include "config/CorvantineEngineConfig.h"
#include "audio/CommandWake.h"
#include "audio/JuceAudioCallback.h"
#include "audio/SwitchAnswerer.h"
#include "devices/AudioDeviceHost.h"
#include "devices/DeviceSupervisor.h"
#include "audio/HeadlessDriver.h"
#include "engine/RecordWriter.h"
#include "gateway/RingReader.h"
#include "gateway/SampleLoader.h"
#include "control/EngineControl.h"
#include "config/EngineState.h"
#include "engine/InboundShares.h"
#include "transport/CallbackTransport.h"
#include "transport/OscEgress.h"
#include "block/OscIngress.h"
#include "control/MidiControl.h"
#include "control/GamepadControl.h"
#include "control/OscControl.h"
#include "synth/server/QX_ReplyAddress.h"

namespace detail_server_shm {
class server_shared_memory_creator;
}
struct ShmPeerPlaneHeader;
class RecordWriter;

class CorvantineEngine : private DeviceSupervisor::Port, private EngineControl::Port {
public:
    using Config = CorvantineEngineConfig;
    using AudioSource = AudioSourceKind;

    using RecordResult = EngineControl::RecordResult;

    static constexpr uint32_t kControlRingSize = 65536;
    static constexpr uint32_t kPeerPlaneRecordsPerPass = 256;
    static constexpr uint32_t kSlowPassThresholdUs = 250000;
    // The gateway's own pass period, for what no block end rings it for.
    static constexpr uint32_t kGatewayTimerMs = 100;

    CorvantineEngine();
    ~CorvantineEngine() override;
    CorvantineEngine(const CorvantineEngine&) = delete;
    CorvantineEngine& operator=(const CorvantineEngine&) = delete;

    // Initialises once; throws what its steps throw (the state then stays
    // Booting and the destructor releases what was built).
    void init(const Config& config);
    // Stops everything; safe to call again.
    void shutdown();
    // After shutdown: a device step was left waiting in its driver, with
    // the parts it uses; the process must end without destroying them.
    bool deviceWorkLeftRunning() const { return mDeviceWorkLeftRunning; }
    // How long shutdown waits for the device work before leaving it.
    static constexpr std::chrono::milliseconds kDeviceWorkExitWait{1000};

    void setTransport(IOscTransport* transport) { mTransport = transport; }
    std::atomic<ShmPeerPlaneHeader*>* peerPlaneSlot() { return &mPeerPlane; }

    void startAudioSource() override;
    void stopAudioSource() override;
    void startTimerSource() override;
    bool coverSilentDevice() override;
    bool timerCoversDevice() const override { return mTimerCover.load(); }
    void waitForFirstAudioTick(uint32_t before);
    // Blocks rendered on the timer in a device's place (none found yet, gone
    // or stalled) since the start; 0 for a headless server, which wants none.
    uint64_t blocksOnTimerForDevice() const override;

    // --- States ---
    void setEngineState(EngineState state, const char* reason) override;
    void snapshotStateTo(uint32_t token) override;
    EngineState engineState() const { return mEngineState.load(); }

    // --- Command ingest (any transport thread) ---
    // False when the caller's share of the inbound ring has no room for the
    // packet now (InboundShares.h): nothing was taken or counted, and the
    // transport answers for it. True when it was taken, or dropped for good
    // as malformed.
    bool ingest(const uint8_t* data, uint32_t size, uint32_t token);
    static bool nrtForwardSink(void* engine, const void* callCtx, const uint8_t* data, size_t len);
    static bool schedFlushSink(void* engine, const void* callCtx, const uint8_t* data, size_t len);
    // Installs a gateway-side handler (a member of Handler taking the call
    // context, data and length) as a control route; the handler's result is
    // ignored and the message counts as taken.
    template <class Handler, bool (Handler::*Method)(const DrainCallCtx&, const uint8_t*, uint32_t)>
    static bool routeTo(void* handler, const void* callCtx, const uint8_t* data, size_t len) {
        static const DrainCallCtx kNone{0, 0, 0};
        const DrainCallCtx& ctx = callCtx ? *static_cast<const DrainCallCtx*>(callCtx) : kNone;
        const uint32_t size = static_cast<uint32_t>(std::min<uint64_t>(len, UINT32_MAX));
        (void)(static_cast<Handler*>(handler)->*Method)(ctx, data, size);
        return true;
    }
    // Gateway side of the control ring: one record.
    void handleControlRecord(uint32_t sourceId, const uint8_t* data, uint32_t len);
    // Moves at most 256 peer-plane records into the inbound ring.
    void drainPeerPlane();
    // Whether a peer left a command in the segment; index loads only.
    bool peerPlanePending() const;

    // --- Piano table, recording, clock offset ---
    void loadPianoWavetable(const std::string& path);
    // The caller's path is judged as every client-named path is
    // (QX_FileAccess.h); null stands for the process itself.
    RecordResult startRecording(const std::string& path, const std::string& format, int bitDepth,
                                const ReplyAddress* caller = nullptr) override;
    RecordResult stopRecording() override;
    void setClockOffset(double seconds) override;

    // --- Read-only views for hosts and tests ---
    bool isRunning() const override { return mRunning.load(); }
    AudioSource activeSource() const override { return mActiveSource.load(); }
    bool deviceCalling() const override { return mAudioCallback.deviceCalling(); }
    bool deviceCallbackBusy() const override { return mAudioCallback.rendering(); }
    bool timerThreadRunning() const override { return mHeadlessDriver.isThreadRunning(); }
    int64_t devicePeriodMicros() const override { return mAudioCallback.devicePeriodMicros(); }
    const Config& currentConfig() const { return mCurrentConfig; }
    int blockSize() const { return mBlockSize; }
    uint32_t setupGeneration() const { return mSetupGeneration.load(); }
    const std::vector<int16_t>& pianoWavetable() const { return mPianoWavetable; }
    const std::string& preferredOutputDevice() const { return mDeviceSupervisor.preferredOutputDevice(); }
    const std::string& preferredInputDevice() const { return mDeviceSupervisor.preferredInputDevice(); }
    // Driver turns so far: one a device callback (which may run several
    // engine blocks, or none while paused or warming up) or a headless block.
    // The segment's process_count counts the blocks.
    uint32_t driverTurns() const override { return mDriverTurns.load(); }
    const char* inFlightCommand() const { return mInFlightCommand; }
    CorvClock& clock() { return mCorvClock; }
    OscEgress& egress() { return mEgress; }

    // --- Audio devices (empty without a device manager, as when headless) ---
    static constexpr const char* kHeadlessRefusal = DeviceSupervisor::kHeadlessRefusal;
    bool isHeadless() const override { return mHeadless; }
    std::vector<DeviceInfo> listDevices(bool rescan) const override { return mDevices.listDevices(rescan); }
    std::vector<std::string> listDrivers() const { return mDevices.listDrivers(); }
    CurrentDeviceInfo currentDevice() const override { return mDevices.currentDevice(); }
    CurrentDeviceInfo currentDeviceWithoutWaiting() const override { return mDevices.currentDeviceWithoutWaiting(); }
    std::string currentDriver() const override { return mDevices.currentDriver(); }
    std::vector<std::string> listDriversForClient() const override { return mDevices.listDriversForClient(); }
    std::string currentDriverForClient() const override { return mDevices.currentDriverForClient(); }
    std::recursive_mutex& deviceSwapMutex() override { return mDevices.swapMutex(); }
    AudioDeviceHost& devices() { return mDevices; }
    bool isSyntheticDefaultPick(const std::string& name) const override { return mDevices.isSyntheticDefaultPick(name); }
    void postDeviceTask(DeviceTaskQueue::Task task) override { mDevices.postDeviceTask(std::move(task)); }
    std::string deviceMode() const override { return mDevices.deviceMode(); }

    // --- Device work, which the device supervisor carries out ---
    DeviceSupervisor& deviceSupervisor() { return mDeviceSupervisor; }
    SwapResult switchDevice(const SwapRequest& request) { return mDeviceSupervisor.switchDevice(request); }
    void scheduleDeviceSwitch(const std::string& output, const std::string& input, double sampleRate,
                              int bufferSize) override {
        mDeviceSupervisor.scheduleDeviceSwitch(output, input, sampleRate, bufferSize);
    }
    std::string refuseSwitchRequest(const std::string& output, const std::string& input) override {
        return mDeviceSupervisor.refuseSwitchRequest(output, input);
    }
    SwapResult enableInputChannels(int numChannels) override { return mDeviceSupervisor.enableInputChannels(numChannels); }
    SwapResult switchDriver(const std::string& driver) override { return mDeviceSupervisor.switchDriver(driver); }
    // Without waiting for a device step in progress.
    std::string refuseDriverSwitch(const std::string& driver) const override {
        return mDeviceSupervisor.refuseDriverSwitch(driver, false);
    }
    std::string setDeviceMode(const std::string& mode) override { return mDeviceSupervisor.setDeviceMode(mode); }
    void forceDeviceMode(const std::string& mode) override { mDeviceSupervisor.forceDeviceMode(mode); }
    bool requestAudioRecovery(std::string& reason) override { return mDeviceSupervisor.requestAudioRecovery(reason); }
    void sendDeviceReport() override { mDeviceSupervisor.sendDeviceReport(); }

    std::function<void(const uint8_t* data, uint32_t size)> onReply;
    std::function<void(const std::string&)> onDebug;

    // Set by a cold device switch; consumed by the change to Running.
    bool mWorldRebuilt = false;

private:
    void initEngine(const Config& config);
    void initAudioDevice(const Config& config);
    // Connects every seam between the engine's parts (EngineWiring.cpp).
    void connectSeams();
    void disconnectSeams();
    // Connects the engine core to the lanes; before the first bring-up,
    // which runs through them (Wiring.cpp).
    void connectEngineCore();
    void registerRoutes();
    // One pass over each outbound ring; the gateway's tasks, and once more
    // at shutdown so that what was queued last still leaves.
    void drainReplyRing();
    void drainNrtEgress();
    // Both rings and the replies waiting for room, while the gateway is
    // parked (or is the caller).
    void deliverQueuedReplies();
    // "/n_end" for every node of the world, to every "/notify" client, before
    // a rebuild drops them.
    void announceNodesEnding();
    // releaseFreed frees what "/b_free" registered, and only that.
    void installEgressInterceptor(bool (*releaseFreed)(const uint8_t* data, uint32_t size));
    void registerClockNotices();
    void logSlowPass(uint32_t passUs);
    void startHeadlessDriver(uint32_t turnsBefore);
    // At shutdown: the device layer torn down, on a thread of its own; false
    // when that has not ended within `wait` and was left to end by itself.
    bool closeDevicesWithin(std::chrono::milliseconds wait);
    void attachRecordingToSource();
    bool controlRingWrite(uint32_t sourceId, const uint8_t* data, size_t len);

    // The device supervisor's port (CorvantineEngine_DevicePort.cpp).
    void pauseAudio() override;
    void resumeAudio() override;
    bool audioPaused() const override;
    uint64_t framesRendered() const override;
    int nominalSampleRate() const override;
    void answerWhileStopped() override;
    void stopAnswering() override;
    bool parkGateway() override;
    void resumeGateway() override;
    void wakeGateway() override;
    void publishGatewayPassTimes() override;
    void pauseSampleLoading() override;
    void resumeSampleLoading() override;
    void waitForSampleLoads(int timeoutMs) override;
    WorldShape worldShape() const override;
    void destroyWorld() override;
    void rebuildWorld(double sampleRate) override;
    void setWorldOption(uint32_t word, uint32_t value) override;
    uint32_t worldOption(uint32_t word) const override;
    bool hasNoticeSubscribers() const override;
    void broadcastNotice(const uint8_t* data, uint32_t size) override;

    std::atomic<AudioSource> mActiveSource{AudioSource::None};
    // Starts and stops of the audio source, and the cover, one at a time:
    // the cover comes from the watchdog, which does not hold the swap gate.
    std::mutex mSourceMutex;
    // The timer renders while the device callback stays attached (covered).
    std::atomic<bool> mTimerCover{false};
    // Advanced at the end of every turn of whichever driver runs; the
    // watchdog and the start-up watch it for a live audio thread.
    std::atomic<uint32_t> mDriverTurns{0};
    // Owns the world set-up.
    JuceAudioCallback mAudioCallback;
    // Declared after the callback it detaches on destruction.
    AudioDeviceHost mDevices{mAudioCallback};
    CallbackTransport mDefaultTransport;
    IOscTransport* mTransport = nullptr;
    OscEgress mEgress;
    OscIngress mIngress;
    OscIngress mControlIngress;
    MidiControl mMidiControl;
    OscControl mOscControl;
    GamepadControl mGamepadControl;
    char mInFlightCommand[64] = {};
    EngineControl mEngineControl;
    CorvClock mCorvClock;
    SampleLoader mSampleLoader;

    alignas(64) uint8_t mNrtBuffer[kControlRingSize] = {};
    std::atomic<int32_t> mNrtHead{0};
    std::atomic<int32_t> mNrtTail{0};
    std::atomic<int32_t> mNrtSeq{0};
    std::atomic<int32_t> mNrtLock{0};

    RingReader mNrtGateway{"Corv-NrtGateway"};
    std::atomic<ShmPeerPlaneHeader*> mPeerPlane{nullptr};
    // The plane's ring has one reader: drains from two threads take turns.
    std::mutex mPeerPlaneDrainMutex;
    // The last command sequence number the drains took, -1 for none:
    // records the peer lost between passes are gaps too. Under the mutex.
    int32_t mPeerPlaneLastSequence = -1;
    HeadlessDriver mHeadlessDriver;
    // Wakes the headless render thread for a question that arrives while it
    // waits for its next block.
    CommandWake mCommandWake;
    // Every writer of the inbound ring writes through it.
    InboundShares mInboundShares;
    SwitchAnswerer mSwitchAnswerer;
    PerformanceMetrics* mMetrics = nullptr;
    std::atomic<bool> mRunning{false};
    std::atomic<EngineState> mEngineState{EngineState::Stopped};
    std::atomic<bool> mLinkCallbacksAlive{true};
    bool mHeadless = false;
    bool mDeviceWorkLeftRunning = false;
    Config mCurrentConfig;
    int mBlockSize = 128;
    std::atomic<uint32_t> mSetupGeneration{1};
    std::unique_ptr<detail_server_shm::server_shared_memory_creator> mShmemCreator;
    RecordIoThread mRecordThread{"Corv-RecordIO"};
    std::string mRecordPath;
    // The writer handed to the audio source; null when not recording.
    std::atomic<RecordWriter*> mRecordWriter{nullptr};
    // Held while the writer is handed to a driver or taken from one.
    std::mutex mRecordSourceMutex;
    // Timer blocks of the headless runs that have ended, for
    // blocksOnTimerForDevice.
    std::atomic<uint64_t> mTimerBlocksBefore{0};
    std::vector<int16_t> mPianoWavetable;

    // Declared last: it is built on the parts above and its watchdog is
    // joined before any of them goes.
    DeviceSupervisor mDeviceSupervisor{*this, mDevices, mCurrentConfig};
};
