#include "block/BlockProcedure.h"

#include <cstdarg>
#include <thread>

#include "clock/CorvClock.h"
#include "log/EngineLog.h"
#include "coreside/WorldAccess.h"
#include "layout/CorvLayout.h"
#include "block/CoreEntry.h"
#include "gateway/RingReader.h"
#include "gateway/SampleLoader.h"

RecordSink* RecordTap::detach() {
    RecordSink* old = mWriter.exchange(nullptr, std::memory_order_seq_cst);
    // A block that counted itself in before the exchange may still hold the
    // old writer; once the count drops to 0 none can.
    while (mUsers.load(std::memory_order_seq_cst) != 0) std::this_thread::yield();
    return old;
}

void RecordTap::write(const float* const* channels, int numChannels, int frames) {
    // Without a recording the block leaves the users' count alone; the
    // writer it uses is the one read after it has counted itself in.
    if (!mWriter.load(std::memory_order_seq_cst)) return;
    mUsers.fetch_add(1, std::memory_order_seq_cst);
    if (RecordSink* writer = mWriter.load(std::memory_order_seq_cst)) {
        const int chans = writer->numChannels();
        if (chans > 0 && chans <= kMaxChannels) {
            const float* table[kMaxChannels];
            for (int c = 0; c < chans; ++c) table[c] = (channels && c < numChannels) ? channels[c] : nullptr;
            writer->write(table, frames);
        }
    }
    mUsers.fetch_sub(1, std::memory_order_seq_cst);
}

void BlockProcedure::installLoadedBuffers() {
    if (mSampleLoader) mSampleLoader->installPendingBuffers();
}

double BlockProcedure::beginBlocks(double position, int sampleRate, int outputLatencyFrames, double wallAtBlock) {
    if (!mCorvClock || sampleRate <= 0) return 0.0;
    const double renderTime = wallAtBlock > 0.0 ? mCorvClock->updateAudioThreadNTPAt(position, sampleRate, wallAtBlock)
                                                : mCorvClock->updateAudioThreadNTP(position, sampleRate);
    mCorvClock->publishSampleClock(position, sampleRate, renderTime, outputLatencyFrames > 0 ? outputLatencyFrames : 0);
    PerformanceMetrics* metrics = CorvLayout_Metrics();
    mCorvClock->publishLinkMetrics(metrics, kLinkQuantum);
    mCorvClock->publishClockMetrics(metrics, renderTime, kLinkQuantum);
    return renderTime;
}

const float* BlockProcedure::renderBlock(double renderTime, double position, int blockLen, int sampleRate,
                                         uint64_t hostMicros, int publishChannels, int numOutputChannels,
                                         int numInputChannels) {
    float* busPool = get_audio_bus_pool();
    const uint32_t busCount = get_audio_bus_count();
    if (busPool && mCorvClock)
        mCorvClock->drainLinkAudioInputsToBuses(busPool, uint32_t(blockLen), busCount, sampleRate, hostMicros,
                                                touch_audio_bus_for_next_block);

    cv_tick(renderTime, uint32_t(numOutputChannels), uint32_t(numInputChannels));
    if (mCorvClock) mCorvClock->advanceEngineFrames(position + blockLen);

    const float* out = cv_audio_out();
    if (!out || !mCorvClock) return out;
    if (publishChannels > 1)
        mCorvClock->publishAudioBlock(out, out + blockLen, uint32_t(blockLen), sampleRate, hostMicros, kLinkQuantum);
    else if (publishChannels == 1)
        mCorvClock->publishAudioBlock(out, nullptr, uint32_t(blockLen), sampleRate, hostMicros, kLinkQuantum);
    if (busPool)
        mCorvClock->publishAuxSinks(busPool, uint32_t(blockLen), busCount, sampleRate, hostMicros, kLinkQuantum);
    return out;
}

void BlockProcedure::finish() {
    if (mTurnCounter) mTurnCounter->fetch_add(1, std::memory_order_acq_rel);
    if (mGateway) mGateway->ringIfPending();
}

void BlockProcedure::log(const char* fmt, ...) {
    // The render thread is the one writer of the outbound ring while the
    // gateway drains the other: marked as in a block, the line takes it
    // instead of the shared ring's lock.
    const bool wasInBlock = t_in_audio_block;
    t_in_audio_block = true;
    va_list ap;
    va_start(ap, fmt);
    (void)cv_log_va(fmt, ap);
    va_end(ap);
    t_in_audio_block = wasInBlock;
}
