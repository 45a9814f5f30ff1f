// The device callback: turns device buffers of any size into engine blocks of
// one fixed length. Device input is accumulated per channel and handed to the
// input buses block by block; rendered output that does not fit the current
// device buffer is held back for the next one. Around each callback it keeps
// the engine clock in step with the audio position, feeds Link Audio and an
// active recording, measures its own load and advances the engine's turn
// counter, once per callback however many blocks it ran. The blocks themselves are the block procedure's,
// which the headless driver runs too.
#pragma once

#include <juce_audio_devices/juce_audio_devices.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <vector>

#include "audio/LateBlocks.h"
#include "block/BlockProcedure.h"

class CorvClock;
class RingReader;
class SampleLoader;

class JuceAudioCallback : public juce::AudioIODeviceCallback {
public:
    JuceAudioCallback() = default;
    ~JuceAudioCallback() override = default;
    JuceAudioCallback(const JuceAudioCallback&) = delete;
    JuceAudioCallback& operator=(const JuceAudioCallback&) = delete;

    void audioDeviceIOCallbackWithContext(const float* const* inputs, int numInputChannels,
                                          float* const* outputs, int numOutputChannels, int numSamples,
                                          const juce::AudioIODeviceCallbackContext& context) override;
    void audioDeviceAboutToStart(juce::AudioIODevice* device) override;
    void audioDeviceStopped() override;

    // Main thread, before the callback is attached: chooses the block length,
    // sizes the buffers and brings the engine core up.
    void initialiseWorld(uint8_t* layout, double sampleRate, int numOutputChannels, int numInputChannels,
                         int numBuffers, int maxNodes, int maxGraphDefs, int maxWireBufs,
                         int numAudioBusChannels, int numControlBusChannels, int realTimeMemorySize,
                         int numRGens, int sharedMemoryID, int bufLen);

    // Takes effect at the next callback; does not wait for one in progress.
    void pause() { mPaused.store(true, std::memory_order_release); }
    // Restarts the audio position and the warm-up; call while paused.
    void resume();
    bool isPaused() const { return mPaused.load(std::memory_order_acquire); }

    int bufferLength() const { return mBufLen; }
    int nominalSampleRate() const { return mNominalRate.load(std::memory_order_relaxed); }
    int worldOutputBusChannels() const { return mWorldOutputBusChannels; }
    int worldInputBusChannels() const { return mWorldInputBusChannels; }
    // The procedure its blocks run: counter, loader, clock and gateway.
    BlockProcedure& block() { return mBlock; }
    void setSampleLoader(SampleLoader* loader) { mBlock.setSampleLoader(loader); }
    void setCorvClock(CorvClock* clock) { mBlock.setCorvClock(clock); }
    // Rung at the end of a callback whose rings hold work for it.
    void setGateway(RingReader* gateway) { mBlock.setGateway(gateway); }

    // Recording hand-over (the tap's): each callback's device output goes to
    // the attached writer.
    void attachRecordWriter(RecordSink* writer) { mBlock.recording().attach(writer); }
    RecordSink* detachRecordWriter() { return mBlock.recording().detach(); }
    // Callbacks currently between reading the writer and finishing with it.
    uint32_t recordWriterUsers() const { return mBlock.recording().users(); }

    double samplePosition() const { return mSamplePosition; }
    int prefetchCount() const { return mPrefetchCount; }
    int inputAccumCount() const { return mInputAccumCount; }
    uint32_t callbackCount() const { return mCallbackCount; }
    uint32_t overrunCount() const { return mOverrunCount; }
    double loadAvgPct() const { return mLoadAvgPct; }
    double loadPeakPct() const { return mLoadPeakPct; }

    // Microseconds on CLOCK_BOOTTIME, which keeps counting through a suspend
    // and never steps with the wall clock. Tests substitute their own clock.
    using MicrosClock = int64_t (*)();
    void setMicrosClockForTest(MicrosClock clock) { mNowMicros = clock; }

    // Called after a wake-up gap, once the clock is anchored again.
    std::function<void()> onWake;
    // Called whenever a device stops calling: the engine's own detach, a
    // close, or the driver's report that the device went away (JACK's
    // shutdown, on the library's thread). Must only note it and return.
    std::function<void()> onStopped;
    // True from a device's start to its stop: a device whose driver stopped
    // it under an attached callback reads false while the engine still
    // counts it as its source.
    bool deviceCalling() const { return mDeviceCalling.load(std::memory_order_acquire); }
    // True while a device callback runs the engine's render: a device that
    // makes no call meanwhile has not stalled, the render has.
    bool rendering() const { return mRendering.load(std::memory_order_acquire); }
    // While covered the timer renders the world and the device's calls play
    // silence. cover() returns once no call of the device renders (false,
    // and not covered, when one has rendered for over `waitMs`): a call that
    // began before it either ended or sees the cover.
    bool cover(int waitMs);
    void uncover() { mCovered.store(false); }
    bool covered() const { return mCovered.load(); }
    // One device buffer's length at the last start, microseconds; 0 before.
    int64_t devicePeriodMicros() const { return mDevicePeriodMicros.load(std::memory_order_relaxed); }

private:
    // The callback's work, with the device thread's cancellation held off.
    void render(const float* const* inputs, int numInputChannels, float* const* outputs, int numOutputChannels,
                int numSamples, const juce::AudioIODeviceCallbackContext& context);

    int64_t nowMicros() const;
    void appendInput(const float* const* inputs, int numDeviceInputs, int nIn, int numSamples);

    BlockProcedure mBlock;
    int mBufLen = 128;
    uint8_t* mRingBufferStorage = nullptr;
    int mSampleRate = 48000;
    int mNumOutputChannels = 2;
    int mNumInputChannels = 2;
    int mWorldInputBusChannels = 0;
    int mWorldOutputBusChannels = 0;
    double mSamplePosition = 0.0;
    int mOutputLatencySamples = 0;
    std::vector<float> mPrefetchBuf;
    int mPrefetchCount = 0;
    std::vector<float> mInputAccum;
    int mInputAccumCount = 0;
    int mAccumPerChanCap = 0;
    std::atomic<bool> mPaused{false};
    std::atomic<int> mNominalRate{0};
    std::atomic<bool> mRealtimeElevated{false};
    std::atomic<bool> mFirstCallbackLogged{false};
    std::atomic<bool> mDeviceCalling{false};
    std::atomic<bool> mRendering{false};
    std::atomic<bool> mCovered{false};
    std::atomic<int64_t> mDevicePeriodMicros{0};
    LateBlocks mLate;
    uint32_t mCallbackCount = 0;
    uint32_t mOverrunCount = 0;
    double mLastOverrunLogSec = 0.0;
    double mLoadAvgPct = 0.0;
    double mLoadPeakPct = 0.0;
    int64_t mLastCbTime = 0;  // 0: no engine callback yet

    MicrosClock mNowMicros = nullptr;
};
