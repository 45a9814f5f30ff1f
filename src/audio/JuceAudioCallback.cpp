/*
 * Runs the engine on the device's thread, bridging device buffers and engine blocks with two
 * stores that carry samples across callbacks: one for input not yet fed to the world, one for
 * output rendered ahead. initialiseWorld() sizes both and starts the core,
 * audioDeviceAboutToStart() grows them to suit the actual device, and the callback entry then
 * either plays silence under a cover or goes into render(). The stores and the sample position are
 * plain, unlocked data, so resume() resets them behind mPaused and clears that flag last.
 * mRendering and mCovered form a two-way handshake that lets another thread take over the
 * rendering.
 */
#include "audio/JuceAudioCallback.h"

#include <pthread.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <thread>

#include "clock/CorvClock.h"
#include "layout/CorvLayout.h"
#include "log/EngineLog.h"
#include "coreside/WorldAccess.h"
#include "synth/server/QX_WorldImpl.h"
#include "block/CoreEntry.h"
#include "audio/Realtime.h"
#include "gateway/RingReader.h"
#include "gateway/SampleLoader.h"

namespace juce_audio_callback_file {
namespace {

// Bounds for a requested block length; a request of zero or less takes the default of 128 instead
// of the lower bound.
constexpr int kMinBlock = 32;
constexpr int kMaxBlock = 1024;
constexpr uint32_t kWarmupCallbacks = 4;
// A gap between callbacks above this counts as a wake-up and re-anchors the clock; a shorter one
// is at most logged as a stall.
constexpr int64_t kWakeGapMicros = 2000000;
constexpr double kMinStallMicros = 150000.0;

int64_t bootTimeMicros() {
    timespec ts{};
    clock_gettime(CLOCK_BOOTTIME, &ts);
    return int64_t(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

// A load figure in hundredths of a per cent as a 32-bit word: a value past
// 2^32 wraps through a 64-bit intermediate rather than converting out of range.
uint32_t centiWord(double pct) {
    // The added half rounds to nearest, since the cast below truncates: 12.346 becomes 1235.1 and
    // so 1235.
    double v = pct * 100.0 + 0.5;
    // Written as a negated comparison so that NaN, which fails every ordering test, also ends as
    // 0.
    if (!(v > 0.0)) return 0;
    // As a double this literal is 2^64, the first value a uint64_t cannot hold; converting it or
    // infinity would be undefined.
    if (v >= 18446744073709551615.0) return 0xFFFFFFFFu;
    return uint32_t(uint64_t(v));
}

int countBits(const juce::BigInteger& b) { return b.countNumberOfSetBits(); }

}  // namespace
}  // namespace juce_audio_callback_file

int64_t JuceAudioCallback::nowMicros() const {
    return mNowMicros ? mNowMicros() : juce_audio_callback_file::bootTimeMicros();
}

void JuceAudioCallback::initialiseWorld(uint8_t* layout, double sampleRate, int numOutputChannels,
                                        int numInputChannels, int numBuffers, int maxNodes,
                                        int maxGraphDefs, int maxWireBufs, int numAudioBusChannels,
                                        int numControlBusChannels, int realTimeMemorySize, int numRGens,
                                        int sharedMemoryID, int bufLen) {
    using namespace juce_audio_callback_file;
    // The rate is kept here in whole hertz, while cv_init() below gets the unrounded value.
    mSampleRate = int(sampleRate);
    mRingBufferStorage = layout;
    mNumOutputChannels = std::max(numOutputChannels, 0);
    mNumInputChannels = std::max(numInputChannels, 0);
    mWorldOutputBusChannels = mNumOutputChannels;
    mWorldInputBusChannels = mNumInputChannels;

    // Requests of 0, 10 and 4000 give 128, 32 and 1024; a value in range is kept as it is, not
    // rounded to a power of two.
    mBufLen = bufLen <= 0 ? 128 : std::clamp(bufLen, kMinBlock, kMaxBlock);

    // Laid out channel after channel, mBufLen floats apart. One block per channel is enough,
    // because only the tail of a single block is ever held back.
    mPrefetchBuf.assign(size_t(mNumOutputChannels) * size_t(mBufLen), 0.0f);
    mPrefetchCount = 0;
    // This is also the distance between channels in mInputAccum, so it may change only while
    // mInputAccumCount is 0.
    mAccumPerChanCap = 2 * mBufLen;
    mInputAccum.assign(size_t(std::max(mNumInputChannels, 1)) * size_t(mAccumPerChanCap), 0.0f);
    mInputAccumCount = 0;

    CvWorldOptions o{};
    // Negative counts are raised to 0 before the cast, which would otherwise turn -1 into
    // 4294967295.
    o.num_buffers = uint32_t(std::max(numBuffers, 0));
    o.max_nodes = uint32_t(std::max(maxNodes, 0));
    o.max_graph_defs = uint32_t(std::max(maxGraphDefs, 0));
    o.max_wire_bufs = uint32_t(std::max(maxWireBufs, 0));
    o.num_audio_bus_channels = uint32_t(std::max(numAudioBusChannels, 0));
    o.num_input_bus_channels = uint32_t(mNumInputChannels);
    o.num_output_bus_channels = uint32_t(mNumOutputChannels);
    o.num_control_bus_channels = uint32_t(std::max(numControlBusChannels, 0));
    o.buf_length = uint32_t(mBufLen);
    o.real_time_memory_size = uint32_t(std::max(realTimeMemorySize, 0));
    o.num_rgens = uint32_t(std::max(numRGens, 0));
    o.load_graph_defs = 1;
    o.verbosity = 0;
    o.shared_memory_id = uint32_t(sharedMemoryID);
    cv_init(&o, sampleRate);
}

void JuceAudioCallback::audioDeviceAboutToStart(juce::AudioIODevice* device) {
    const double rate = device->getCurrentSampleRate();
    mSampleRate = int(rate);
    mNominalRate.store(mSampleRate, std::memory_order_relaxed);
    // Samples held from an earlier device are dropped by zeroing the counts, and the position
    // restarts together with the clock's audio time so that the two agree.
    mPrefetchCount = 0;
    mSamplePosition = 0.0;
    mInputAccumCount = 0;
    if (mBlock.corvClock() && mSampleRate > 0) mBlock.corvClock()->resetAudioThreadTime(0.0, mSampleRate);
    std::fill(mPrefetchBuf.begin(), mPrefetchBuf.end(), 0.0f);

    // Both flags are re-armed because a new device may call on a new thread, which has to be
    // elevated and logged in its own right.
    mRealtimeElevated.store(false);
    mFirstCallbackLogged.store(false);

    const juce::BigInteger activeOut = device->getActiveOutputChannels();
    const juce::BigInteger activeIn = device->getActiveInputChannels();
    const int nActiveOut = juce_audio_callback_file::countBits(activeOut);
    const int nActiveIn = juce_audio_callback_file::countBits(activeIn);
    // A device that reports no active channels leaves the earlier count standing.
    if (nActiveIn > 0) mNumInputChannels = nActiveIn;
    if (nActiveOut > 0) mNumOutputChannels = nActiveOut;

    // The output channel count may just have grown, and render() relies on the store holding a
    // block for each of mNumOutputChannels.
    const size_t prefetchNeed = size_t(mNumOutputChannels) * size_t(mBufLen);
    if (mPrefetchBuf.size() < prefetchNeed) mPrefetchBuf.assign(prefetchNeed, 0.0f);

    const int hwBuf = device->getCurrentBufferSizeSamples();
    // Multiplied in 64 bits before the division to keep precision: 480 samples at 48000 Hz give
    // 10000 microseconds.
    if (mSampleRate > 0 && hwBuf > 0) mDevicePeriodMicros.store(int64_t(hwBuf) * 1000000 / mSampleRate, std::memory_order_relaxed);
    const int chans = std::max({nActiveIn, mNumInputChannels, 1});
    // Leaves room for a whole device buffer on top of a block of held input, and never shrinks:
    // with blocks of 128 and a device buffer of 1024, a capacity of 256 grows to 1152.
    mAccumPerChanCap = std::max({mAccumPerChanCap, 2 * mBufLen, hwBuf + mBufLen});
    const size_t accumNeed = size_t(chans) * size_t(mAccumPerChanCap);
    if (mInputAccum.size() < accumNeed) {
        std::fprintf(stderr,
                     "[juce] resizing input accum: %zu -> %zu floats (perChanCap=%d chans=%d hwBuf=%d "
                     "activeIn=%d mNumIn=%d)\n",
                     mInputAccum.size(), accumNeed, mAccumPerChanCap, chans, hwBuf, nActiveIn,
                     mNumInputChannels);
        mInputAccum.assign(accumNeed, 0.0f);
    }

    const juce::StringArray names = device->getOutputChannelNames();
    std::fprintf(stderr, "[juce] output channels (%d total):\n", names.size());
    for (int i = 0; i < names.size(); ++i)
        std::fprintf(stderr, "[juce]   [%d] %s%s\n", i, names[i].toRawUTF8(),
                     activeOut[i] ? " (active)" : "");
    const int outLat = device->getOutputLatencyInSamples();
    const int inLat = device->getInputLatencyInSamples();
    std::fprintf(stderr,
                 "[juce] aboutToStart: device='%s' type='%s' sr=%d bs=%d activeOut=%d activeIn=%d "
                 "outLat=%d inLat=%d\n",
                 device->getName().toRawUTF8(), device->getTypeName().toRawUTF8(), mSampleRate, hwBuf,
                 nActiveOut, nActiveIn, outLat, inLat);
    std::fflush(stderr);

    mOutputLatencySamples = outLat;

    // The start time and drift kept in the shared layout belong to the previous run of the device,
    // so they go back to zero before the new one is announced.
    if (mRingBufferStorage) {
        std::memset(mRingBufferStorage + NTP_START_TIME_START, 0, NTP_START_TIME_SIZE);
        std::memset(mRingBufferStorage + DRIFT_OFFSET_START, 0, DRIFT_OFFSET_SIZE);
    }
    // Stored last and with release, so a thread that reads true through deviceCalling() also sees
    // the set-up above.
    mDeviceCalling.store(true, std::memory_order_release);
}

void JuceAudioCallback::audioDeviceStopped() {
    // JACK tells a server's end on a thread of its own, which the library
    // may cancel at any instruction meanwhile (another client open frees
    // the clients of a gone server): the stop is noted whole, or the loss
    // would be forgotten with a lock of the watchdog's held.
    int cancelState = PTHREAD_CANCEL_ENABLE;
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &cancelState);
    std::fprintf(stderr, "[juce] audioDeviceStopped (callbackCount=%u)\n", mCallbackCount);
    std::fflush(stderr);
    mPrefetchCount = 0;
    mSamplePosition = 0.0;
    // Lowered before the handler runs, so that onStopped already finds deviceCalling() false.
    mDeviceCalling.store(false, std::memory_order_release);
    if (onStopped) onStopped();
    pthread_setcancelstate(cancelState, nullptr);
}

bool JuceAudioCallback::cover(int waitMs) {
    // This store and the load of mRendering below use the default sequentially consistent order,
    // as does the callback's side. With plain release and acquire, each side could miss the
    // other's flag and both would render.
    mCovered.store(true);
    for (int waited = 0; mRendering.load(); ++waited) {
        // The wait is counted in sleeps of a millisecond, so it can last somewhat longer than
        // waitMs. With 0 the mark is tested once and a running callback fails the call at once,
        // with the cover taken back.
        if (waited >= waitMs) {
            mCovered.store(false);
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

void JuceAudioCallback::resume() {
    mSamplePosition = 0.0;
    mPrefetchCount = 0;
    mInputAccumCount = 0;
    if (mBlock.corvClock() && mSampleRate > 0) mBlock.corvClock()->resetAudioThreadTime(0.0, mSampleRate);
    mCallbackCount = 0;
    // Zero turns off the gap test for the next callback that gets that far, so the time spent
    // paused is not reported as a stall or taken for a wake-up.
    mLastCbTime = 0;
    mOverrunCount = 0;
    // The bus counts are read again in case the world was built anew with others; with no audio
    // buses reported, the previous counts stay.
    if (get_audio_bus_count() > 0) {
        mWorldOutputBusChannels = int(get_audio_num_output_buses());
        mWorldInputBusChannels = int(get_audio_num_input_buses());
    }
    // Cleared last with release, paired with the acquire load in render(), so the first unpaused
    // callback sees all the resets above.
    mPaused.store(false, std::memory_order_release);
}

void JuceAudioCallback::appendInput(const float* const* inputs, int numDeviceInputs, int nIn,
                                    int numSamples) {
    const int cap = mAccumPerChanCap;
    // A buffer longer than the store contributes only its newest cap frames; the offset computed
    // further down skips the older ones.
    const int n = std::min(numSamples, cap);
    if (n <= 0) return;
    float* accum = mInputAccum.data();
    // On overflow the oldest frames give way. With a capacity of 256, 200 held and 100 arriving,
    // 156 are kept, the first 44 are dropped, and the store ends exactly full.
    if (mInputAccumCount + n > cap) {
        const int keep = cap - n;
        if (keep > 0) {
            const int drop = mInputAccumCount - keep;
            for (int c = 0; c < nIn; ++c) {
                float* ch = accum + size_t(c) * cap;
                std::memmove(ch, ch + drop, size_t(keep) * sizeof(float));
            }
            mInputAccumCount = keep;
        } else {
            mInputAccumCount = 0;
        }
    }
    const int from = numSamples - n;
    for (int c = 0; c < nIn; ++c) {
        float* dst = accum + size_t(c) * cap + mInputAccumCount;
        // A channel the device does not supply is filled with silence rather than skipped, because
        // one frame count serves all channels.
        const float* src = (inputs && c < numDeviceInputs) ? inputs[c] : nullptr;
        if (src)
            std::memcpy(dst, src + from, size_t(n) * sizeof(float));
        else
            std::memset(dst, 0, size_t(n) * sizeof(float));
    }
    mInputAccumCount += n;
}

// JACK stops a client's process thread with an asynchronous cancel. One
// that lands inside the render, between two calls of a C++ frame, ends the
// process (the unwinder finds no handler for such a point), and one that
// ends a block half-way leaves the handshakes with the switcher open. So
// the cancel waits for the block's end; re-enabling it there acts on a
// pending one at a call, which unwinds cleanly.
void JuceAudioCallback::audioDeviceIOCallbackWithContext(const float* const* inputs, int numInputChannels,
                                                         float* const* outputs, int numOutputChannels,
                                                         int numSamples,
                                                         const juce::AudioIODeviceCallbackContext& context) {
    int cancelState = PTHREAD_CANCEL_ENABLE;
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &cancelState);
    // Marked rendering before the cover is read, as the cover is set before
    // the mark is read: one of the two sides always sees the other.
    mRendering.store(true);
    if (mCovered.load()) {
        // Under a cover render() is not entered, so position, held samples and counters stay
        // untouched for whoever renders meanwhile.
        for (int c = 0; c < numOutputChannels; ++c)
            if (outputs != nullptr && outputs[c] != nullptr && numSamples > 0)
                std::memset(outputs[c], 0, size_t(numSamples) * sizeof(float));
    } else {
        render(inputs, numInputChannels, outputs, numOutputChannels, numSamples, context);
    }
    mRendering.store(false);
    pthread_setcancelstate(cancelState, nullptr);
}

void JuceAudioCallback::render(const float* const* inputs, int numInputChannels, float* const* outputs,
                               int numOutputChannels, int numSamples,
                               const juce::AudioIODeviceCallbackContext& context) {
    using namespace juce_audio_callback_file;
    // The exchange lets this through once per device start, not on each callback.
    if (!mFirstCallbackLogged.exchange(true))
        BlockProcedure::log("[juce] first audio callback: numSamples=%d out=%d in=%d", numSamples, numOutputChannels,
                            numInputChannels);
    if (!mRealtimeElevated.exchange(true)) {
        const corvantine::RealtimeResult r = corvantine::elevateCurrentThreadToRealtime();
        BlockProcedure::log("[juce] audio thread realtime: status=%d policy=%d prio=%d err=%d", int(r.status),
                            r.policy, r.priority, r.error);
    }
    const juce::ScopedNoDenormals noDenormals;

    // Silences channels fromCh up to but not including toCh, from fromFrame to the end of the
    // buffer; it tolerates missing channel pointers.
    auto zeroOutputs = [&](int fromCh, int toCh, int fromFrame) {
        if (!outputs || numSamples <= fromFrame) return;
        for (int c = fromCh; c < toCh; ++c)
            if (outputs[c]) std::memset(outputs[c] + fromFrame, 0, size_t(numSamples - fromFrame) * sizeof(float));
    };

    if (numSamples < 0) numSamples = 0;
    // A paused callback leaves the render state alone, which is what lets resume() reset it.
    // finish() is still called here, as on every way out of this method.
    if (mPaused.load(std::memory_order_acquire)) {
        zeroOutputs(0, numOutputChannels, 0);
        mBlock.finish();
        return;
    }

    // The smallest of three counts: what the device offers, what mPrefetchBuf has room for, and
    // what the world renders. Going past any of them would index outside a buffer.
    const int nOut = std::max(0, std::min({numOutputChannels, mNumOutputChannels, mWorldOutputBusChannels}));
    const int nIn = std::max(0, std::min(numInputChannels, mNumInputChannels));
    CorvClock* clock = mBlock.corvClock();

    uint64_t hostMicros;
    if (context.hostTimeNs)
        hostMicros = *context.hostTimeNs / 1000;
    else
        hostMicros = clock ? uint64_t(clock->linkAudioHostMicros(mSamplePosition, mSampleRate)) : 0;
    // Truncated, 2666 for 128 samples at 48000 Hz. The error does not build up over time, since
    // the host time is taken afresh in each callback.
    const uint64_t blockMicros = mSampleRate > 0 ? uint64_t(int64_t(mBufLen) * 1000000 / mSampleRate) : 0;

    // Everything after this writes only channels below nOut, so the device's surplus channels are
    // silenced once here.
    zeroOutputs(nOut, numOutputChannels, 0);

    // The first callbacks after resume() play silence and return before the position, the input
    // store or mLastCbTime is touched.
    if (mCallbackCount < kWarmupCallbacks) {
        zeroOutputs(0, nOut, 0);
        ++mCallbackCount;
        mBlock.finish();
        return;
    }

    const int64_t start = nowMicros();
    if (mLastCbTime != 0) {
        const double gap = double(start - mLastCbTime);
        if (gap > double(kWakeGapMicros)) {
            BlockProcedure::log("  [wake] gap=%.0fs \u2014 re-anchoring NTP; what was sent meanwhile runs now", gap / 1e6);
            if (clock && mSampleRate > 0) clock->resetAudioThreadTime(mSamplePosition, mSampleRate);
            if (onWake) onWake();
        } else {
            // A stall is a gap of more than two and a half device buffers, but at least 150 ms:
            // 1024 samples at 48000 Hz stay at 150 ms, 8192 raise the limit to about 427 ms.
            double threshold = kMinStallMicros;
            if (numSamples >= 1 && mSampleRate >= 1)
                threshold = std::max(kMinStallMicros, double(numSamples) / mSampleRate * 1e6 * 2.5);
            if (gap > threshold) BlockProcedure::log("  [gap] audio callback stalled %.0fms", gap / 1000.0);
        }
    }
    mLastCbTime = start;

    mBlock.installLoadedBuffers();

    // Input is stored even when held-back output alone fills this buffer; otherwise this
    // callback's input would be lost.
    if (nIn > 0) appendInput(inputs, numInputChannels, nIn, numSamples);

    int filled = 0;
    if (mPrefetchCount > 0) {
        const int k = std::min(numSamples, mPrefetchCount);
        // If 100 frames are held and 64 are asked for, 36 move to the front. A non-zero rest means
        // the device buffer is already full, so the loop below does not run and cannot overwrite
        // them.
        const int rest = mPrefetchCount - k;
        for (int c = 0; c < nOut; ++c) {
            float* pre = mPrefetchBuf.data() + size_t(c) * mBufLen;
            if (outputs && outputs[c]) std::memcpy(outputs[c], pre, size_t(k) * sizeof(float));
            if (rest > 0) std::memmove(pre, pre + k, size_t(rest) * sizeof(float));
        }
        mPrefetchCount = rest;
        filled = k;
    }

    // One reading of the time a callback; the blocks after the first follow
    // it by whole blocks of samples.
    double renderTime = mBlock.beginBlocks(mSamplePosition, mSampleRate, mOutputLatencySamples);

    const double blockSeconds = mSampleRate > 0 ? double(mBufLen) / mSampleRate : 0.0;
    while (filled < numSamples) {
        // The world's inputs the device does not feed (a device with fewer
        // inputs than the world was built for) hear silence, not what an
        // earlier device left there.
        if (nIn < mWorldInputBusChannels)
            if (float* bus = cv_audio_in())
                std::memset(bus + size_t(nIn) * mBufLen, 0,
                            size_t(mWorldInputBusChannels - nIn) * size_t(mBufLen) * sizeof(float));
        if (nIn > 0) {
            if (float* bus = cv_audio_in()) {
                // A short supply is padded: with 100 frames held and blocks of 128, the last 28
                // frames of the bus are zeroed so that no samples of an earlier block sound again.
                const int usable = std::min(mInputAccumCount, mBufLen);
                const int chans = std::min(mWorldInputBusChannels, nIn);
                for (int c = 0; c < chans; ++c) {
                    float* dst = bus + size_t(c) * mBufLen;
                    std::memcpy(dst, mInputAccum.data() + size_t(c) * mAccumPerChanCap,
                                size_t(usable) * sizeof(float));
                    std::memset(dst + usable, 0, size_t(mBufLen - usable) * sizeof(float));
                }
                // The shift covers all nIn channels, including those the world has no input for,
                // because mInputAccumCount is common to all of them.
                const int rest = mInputAccumCount - usable;
                if (rest > 0)
                    for (int c = 0; c < nIn; ++c) {
                        float* ch = mInputAccum.data() + size_t(c) * mAccumPerChanCap;
                        std::memmove(ch, ch + usable, size_t(rest) * sizeof(float));
                    }
                mInputAccumCount = rest;
            }
        }

        const float* out = mBlock.renderBlock(renderTime, mSamplePosition, mBufLen, mSampleRate, hostMicros, nOut,
                                              mNumOutputChannels, mNumInputChannels);
        // Time and position advance by a whole block before the result is tested, so they move on
        // even when the block yields no output.
        renderTime += blockSeconds;
        mSamplePosition += mBufLen;
        if (!out) {
            zeroOutputs(0, nOut, filled);
            break;
        }
        hostMicros += blockMicros;

        // With blocks of 128 and buffers of 100, the first callback takes 100 and holds 28; the
        // next plays those 28, renders once more, takes 72 and holds 56.
        const int take = std::min(mBufLen, numSamples - filled);
        const int left = mBufLen - take;
        for (int c = 0; c < nOut; ++c) {
            const float* src = out + size_t(c) * mBufLen;
            if (outputs && outputs[c]) std::memcpy(outputs[c] + filled, src, size_t(take) * sizeof(float));
            if (left > 0)
                std::memcpy(mPrefetchBuf.data() + size_t(c) * mBufLen, src + take, size_t(left) * sizeof(float));
        }
        // Only the last pass can leave a tail, since a take shorter than a block means the device
        // buffer is full.
        if (left > 0) mPrefetchCount = left;
        filled += take;
    }

    // Written after the loop so that the recording gets the finished device buffer, with held-back
    // frames and silenced channels in place. Paused and warm-up callbacks return earlier and
    // record nothing.
    mBlock.recording().write(outputs, numOutputChannels, numSamples);

    const int64_t end = nowMicros();
    const double cbMicros = double(end - start);
    const double budget = mSampleRate > 0 ? double(numSamples) / mSampleRate * 1e6 : 0.0;
    ++mCallbackCount;

    // A turn that ends after the device's deadline counts its last block as
    // late, a render past its period: the device's own wake is not ours to
    // see. A stretch ends after a second of turns on time.
    if (numSamples > 0) mLate.setBlocksPerSecond(uint32_t(mSampleRate / numSamples));
    const bool lateTurn = budget > 0.0 && cbMicros > budget;
    // The excess is passed in nanoseconds, plus one so that an overrun of less than a nanosecond
    // is not truncated to 0, which would mean on time.
    mLate.note(lateTurn ? int64_t((cbMicros - budget) * 1000.0) + 1 : 0, lateTurn);

    if (cbMicros > budget) {
        ++mOverrunCount;
        const double nowSec = double(end) / 1e6;
        // At most one line a second, as a persistent overload would otherwise log on every
        // callback; the count still includes each overrun.
        if (nowSec - mLastOverrunLogSec >= 1.0) {
            mLastOverrunLogSec = nowSec;
            BlockProcedure::log("[overrun] render took %.1fms of %.1fms budget (total overruns: %u)",
                                cbMicros / 1000.0, budget / 1000.0, mOverrunCount);
        }
    }

    // With no samples or no rate there is no budget to divide by, and the last load figures stay
    // published.
    if (budget > 0.0) {
        const double load = cbMicros / budget * 100.0;
        // The average moves a tenth of the way to each new load: from 0, two loads of 50 give 5
        // and then 9.5. The peak jumps up at once and decays by 5 per cent a callback, so 100
        // followed by light loads reads 95, then 90.25.
        mLoadAvgPct += 0.1 * (load - mLoadAvgPct);
        mLoadPeakPct = std::max(load, 0.95 * mLoadPeakPct);
        World_PublishAudioLoad(centiWord(mLoadAvgPct), centiWord(mLoadPeakPct), mOverrunCount);
    }

    mBlock.finish();
}
