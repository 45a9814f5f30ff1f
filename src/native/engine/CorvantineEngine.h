// The engine object a host builds to run the server: memory layout and
// segment, the synthesis world, the clock facade, the route tables, the
// gateway thread, the audio source and the command intake.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "CorvClock.h"
#include "native/engine/EngineConfig.h"
#include "native/audio/DeviceCallback.h"
#include "native/devices/DeviceHost.h"
#include "native/audio/HeadlessDriver.h"
#include "native/engine/RecordingWriter.h"
#include "workers/RingReader.h"
#include "workers/SampleLoader.h"
#include "native/control/EngineControl.h"
#include "native/engine/EngineState.h"
#include "native/transport/InProcessTransport.h"
#include "native/transport/OscEgress.h"
#include "OscIngress.h"
#include "native/control/MidiControl.h"
#include "native/control/GamepadControl.h"
#include "native/control/OscControl.h"

namespace detail_server_shm {
class server_shared_memory_creator;
}
struct ShmPeerPlaneHeader;
class RecordWriter;

class CorvantineEngine : public juce::ChangeListener {
public:
    using Config = CorvantineEngineConfig;

    enum class AudioSource : int32_t { None = 0, RealCallback = 1, Headless = 2 };

    struct RecordResult {
        bool success = false;
        std::string path;
        std::string error;
    };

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

    void setTransport(IOscTransport* transport) { mTransport = transport; }
    std::atomic<ShmPeerPlaneHeader*>* peerPlaneSlot() { return &mPeerPlane; }

    void startAudioSource();
    void stopAudioSource();
    void waitForFirstAudioTick(uint32_t before);

    // --- States ---
    void setEngineState(EngineState state, const char* reason);
    void snapshotStateTo(uint32_t token);
    EngineState engineState() const { return mEngineState.load(); }

    // --- Command intake (any transport thread) ---
    void ingest(const uint8_t* data, uint32_t size, uint32_t token);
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
    RecordResult startRecording(const std::string& path, const std::string& format, int bitDepth);
    RecordResult stopRecording();
    void setClockOffset(double seconds);

    // --- Read-only views for hosts and tests ---
    bool isRunning() const { return mRunning.load(); }
    AudioSource activeSource() const { return mActiveSource.load(); }
    const Config& currentConfig() const { return mCurrentConfig; }
    int blockSize() const { return mBlockSize; }
    uint32_t setupGeneration() const { return mSetupGeneration.load(); }
    const std::vector<int16_t>& pianoWavetable() const { return mPianoWavetable; }
    const std::string& preferredOutputDevice() const { return mPreferredOutputDevice; }
    const std::string& preferredInputDevice() const { return mPreferredInputDevice; }
    uint32_t processCount() const { return mAudioCallback.processCount.load(); }
    const char* inFlightCommand() const { return mInFlightCommand; }
    CorvClock& clock() { return mCorvClock; }
    OscEgress& egress() { return mEgress; }

    // --- Audio devices (empty without a device manager, as when headless) ---
    // What every device command answers on a headless engine, which never
    // has a device layer: nothing is opened, switched or rebuilt.
    static constexpr const char* kHeadlessRefusal = "no audio device in headless mode";
    bool isHeadless() const { return mHeadless; }
    std::vector<DeviceInfo> listDevices(bool rescan) const { return mDevices.listDevices(rescan); }
    std::vector<std::string> listDrivers() const { return mDevices.listDrivers(); }
    CurrentDeviceInfo currentDevice() const { return mDevices.currentDevice(); }
    std::string currentDriver() const { return mDevices.currentDriver(); }
    AudioDeviceHost& devices() { return mDevices; }
    bool isSyntheticDefaultPick(const std::string& name) const { return mDevices.isSyntheticDefaultPick(name); }
    void postDeviceTask(DeviceTaskQueue::Task task) { mDevices.postDeviceTask(std::move(task)); }
    std::string deviceMode() const { return mDevices.deviceMode(); }
    std::string intendedDriver() const;

    // --- Device switching (DeviceSwitch.cpp) ---
    // Moves the running server to another device, rate or buffer size: hot
    // when the world can stay, cold with a world rebuild otherwise.
    SwapResult switchDevice(const std::string& output, double sampleRate, int bufferSize, bool forceCold,
                            const std::string& input, SwapOrigin origin);
    // switchDevice for a task of the device thread: while another device step
    // (or a reader of the device state) holds the swap gate, it waits its
    // turn a bounded number of times; `attempts` counts the tries.
    SwapResult switchDeviceWhenGateFree(const std::string& output, double sampleRate, int bufferSize,
                                        const std::string& input, SwapOrigin origin, int* attempts = nullptr);
    std::string refuseUnknownDeviceName(const std::string& output, const std::string& input);
    void recordSwapPreferences(const std::string& output, const std::string& input, double sampleRate,
                               SwapOrigin origin);
    bool isInputKnownBadFor(const std::string& output, const std::string& input) const;
    // A client's request: only the newest of a burst runs, once it is 500 ms old.
    void scheduleDeviceSwitch(const std::string& output, const std::string& input, double sampleRate,
                              int bufferSize);

    // --- Reports (DeviceReport.cpp) ---
    void sendDeviceReport();
    void printDeviceList();

    // --- Hot-plug, watchdog and recovery (DeviceRecovery.cpp) ---
    void changeListenerCallback(juce::ChangeBroadcaster* source) override;
    bool requestAudioRecovery(std::string& reason);
    SwapResult reopenCurrentDevice();
    void broadcastReopenDone(bool success, const std::string& deviceName, double sampleRate, int bufferSize,
                             const std::string& error);
    uint32_t watchdogRecoveryCount() const { return mWatchdogRecoveries.load(); }
    uint32_t rateSkewRecoveryCount() const { return mRateSkewRecoveries.load(); }

    // --- Inputs, driver and device mode (DeviceModes.cpp) ---
    SwapResult enableInputChannels(int numChannels);
    SwapResult switchDriver(const std::string& driver);
    // Empty on success, else the reason.
    std::string setDeviceMode(const std::string& mode);
    void forceDeviceMode(const std::string& mode);

    std::function<void(const uint8_t* data, uint32_t size)> onReply;
    std::function<void(const std::string&)> onDebug;

    // Fault injection for tests: runs before every world rebuild of a cold
    // switch and may throw as a failing rebuild would. Empty in the server.
    std::function<void(double sampleRate)> beforeWorldRebuildForTest;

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
    // releaseFreed frees what "/b_free" registered, and only that.
    void installEgressInterceptor(bool (*releaseFreed)(const uint8_t* data, uint32_t size));
    void registerClockNotices();
    void logSlowPass(uint32_t passUs);
    void executePendingSwitch();
    void sendSwitchDone(const SwapResult& result, const std::string& output, const std::string& input);
    // Reads only its own copy of the start-up configuration.
    void watchdogLoop(const Config c);
    void recoverAudio();
    void stopDeviceWork();
    // World-option words the next rebuild reads.
    void setWorldOption(uint32_t word, uint32_t value);
    uint32_t worldOption(uint32_t word) const;
    bool controlRingWrite(uint32_t sourceId, const uint8_t* data, size_t len);

    std::atomic<AudioSource> mActiveSource{AudioSource::None};
    // Owns the block counter the gateway waits on, and the world set-up.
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

    RingReader mNrtGateway{"Corvantine-NrtGateway"};
    std::atomic<ShmPeerPlaneHeader*> mPeerPlane{nullptr};
    // The plane's ring has one reader: drains from two threads take turns.
    std::mutex mPeerPlaneDrainMutex;
    HeadlessDriver mHeadlessDriver;
    PerformanceMetrics* mMetrics = nullptr;
    std::atomic<bool> mRunning{false};
    std::atomic<EngineState> mEngineState{EngineState::Stopped};
    std::atomic<bool> mLinkCallbacksAlive{true};
    bool mHeadless = false;
    Config mCurrentConfig;
    int mBootInputChannels = 2;
    int mPreWirelessRate = 0;
    std::string mPreferredOutputDevice;
    std::string mPreferredInputDevice;
    int mBlockSize = 128;
    std::atomic<uint32_t> mSetupGeneration{1};
    std::unique_ptr<detail_server_shm::server_shared_memory_creator> mShmemCreator;
    RecordIoThread mRecordThread{"Corvantine-RecordIO"};
    std::string mRecordPath;
    // The writer handed to the audio source; null when not recording.
    std::atomic<RecordWriter*> mRecordWriter{nullptr};
    std::vector<int16_t> mPianoWavetable;

    // Device work. Strings and maps below are written under the swap gate.
    std::string mIntendedDriver;
    std::map<std::string, int> mDeviceRateMemory;
    std::map<std::string, std::string> mPreferredDeviceByDriver;
    std::set<std::pair<std::string, std::string>> mUngatableInputPairs;
    mutable std::mutex mUngatableInputPairsMutex;

    struct PendingSwitch {
        std::string devName;
        std::string inputDevName;
        double sampleRate = 0.0;
        int32_t bufferSize = 0;
        std::chrono::steady_clock::time_point timestamp{};
        bool active = false;
        // Requests answered "accepted" since the last one was taken: each
        // of them is owed its own "switch.done".
        uint32_t accepted = 0;
    };
    PendingSwitch mPendingSwitch;
    std::mutex mPendingSwitchMutex;
    // Guarded by mPendingSwitchMutex: a debounced-switch task is queued or running.
    bool mDebounceSwitchRunning = false;
    std::atomic<bool> mDebounceSwitchStop{false};

    std::thread mWatchdogThread;
    std::atomic<bool> mWatchdogStop{false};
    std::mutex mWatchdogMutex;
    std::condition_variable mWatchdogCv;
    std::atomic<uint32_t> mWatchdogRecoveries{0};
    std::atomic<uint32_t> mRateSkewRecoveries{0};
    std::atomic<bool> mReopenInProgress{false};
    std::atomic<int64_t> mLastReopenFinishedAtMs{0};
    SteadyStamp mLastListChangeHandled{std::chrono::steady_clock::time_point{}};
    std::string mLastAudioDeviceFingerprint;
};
