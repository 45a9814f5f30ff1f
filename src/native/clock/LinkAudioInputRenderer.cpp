/*
 * Takes chunks of network audio from a subscribed channel and plays them in time with the
 * session's beat. The source callback, onSourceBuffer, copies each usable chunk into a fixed queue
 * as 16-bit stereo; receive, on the other end, maps the beats of the requested block onto frame
 * positions in the queued chunks and resamples between them. The two sides share only the queue
 * and atomic values. Read position, last fetched frame and sample history carry over from one
 * receive to the next, until missing audio forces a fresh alignment.
 */
#include "native/clock/LinkAudioInputRenderer.h"

#include <bit>
#include <cmath>

using corvantine::linkaudio::BufferInfo;
using corvantine::linkaudio::LinkAudioSource;
using corvantine::linkhost::Micros;
using corvantine::linkhost::SessionState;

LinkAudioInputRenderer::LinkAudioInputRenderer(corvantine::linkaudio::LinkAudio& link, BeatSpan span)
    : mLink(link),
      mSpan(std::move(span)),
      mLatencySecondsBits(std::bit_cast<uint64_t>(kDefaultLatencySeconds)) {
    // An empty span function falls back to the chunk's own begin and end beats, so spanOf can call
    // mSpan without a check.
    if (!mSpan)
        mSpan = [](const BufferInfo& info, const SessionState& state, double quantum) {
            return std::make_pair(info.beginBeats(state, quantum), info.endBeats(state, quantum));
        };
    auto ends = Queue::make(kQueueSlots);
    mpQueueWriter = std::move(ends.first);
    mpQueueReader = std::move(ends.second);
}

LinkAudioInputRenderer::~LinkAudioInputRenderer() {
    // No callback may still be running once the queue ends go.
    unsubscribe();
    mpQueueWriter.reset();
    mpQueueReader.reset();
}

void LinkAudioInputRenderer::subscribe(const corvantine::linkaudio::Id& channelId) {
    // Another channel counts its chunks from its own start: the old source
    // goes first, so that no chunk of it is compared with the new count.
    mpSource.reset();
    // Zero means that no chunk has been seen yet, which keeps the first chunk of the new channel
    // out of the gap and duplicate checks.
    mLastSeenCount.store(0, std::memory_order_release);
    mpSource = std::make_unique<LinkAudioSource>(
        mLink, channelId, [this](const LinkAudioSource::BufferHandle& b) { onSourceBuffer(b); });
}

void LinkAudioInputRenderer::unsubscribe() { mpSource.reset(); }

void LinkAudioInputRenderer::setLatencySeconds(double seconds) {
    // The double travels as its 64-bit pattern in an integer atomic, so a reader gets either the
    // old or the new latency, never a mix.
    mLatencySecondsBits.store(std::bit_cast<uint64_t>(seconds), std::memory_order_release);
}

double LinkAudioInputRenderer::latencySeconds() const {
    return std::bit_cast<double>(mLatencySecondsBits.load(std::memory_order_acquire));
}

void LinkAudioInputRenderer::onSourceBuffer(const LinkAudioSource::BufferHandle& buffer) {
    const BufferInfo& info = buffer.info;
    mLastSampleRate.store(info.sampleRate, std::memory_order_release);
    mLastNumChannels.store(info.numChannels, std::memory_order_release);
    mTotalSourceBufferCalls.fetch_add(1, std::memory_order_acq_rel);

    const uint64_t last = mLastSeenCount.load(std::memory_order_acquire);
    const uint64_t c = info.count;
    mLastSeenCount.store(c, std::memory_order_release);
    if (last != 0) {
        // With 7 seen last and 10 arriving, chunks 8 and 9 are missing and the counter grows by 2.
        // A count that goes backwards adds nothing.
        if (c > last + 1) mNetworkGapBuffers.fetch_add(c - last - 1, std::memory_order_acq_rel);
        if (c == last) {
            // The same audio again: queued, it would be played twice and
            // stretch the blocks around it.
            mDuplicateCountCalls.fetch_add(1, std::memory_order_acq_rel);
            return;
        }
    }

    // Figures from the network are divided by later: a chunk that cannot
    // describe a forward stretch of audio is never queued.
    const bool playable = buffer.samples != nullptr && info.numFrames > 0 && info.numChannels > 0 &&
                          info.sampleRate > 0 && std::isfinite(info.sessionBeatTime) &&
                          std::isfinite(info.tempo) && info.tempo > 0.0;
    if (!playable) {
        mDroppedSourceBuffers.fetch_add(1, std::memory_order_acq_rel);
        return;
    }

    // A full queue drops the new chunk instead of waiting or overwriting one that the reader may
    // hold.
    Buffer* slot = mpQueueWriter->retainSlot();
    if (!slot) {
        mDroppedSourceBuffers.fetch_add(1, std::memory_order_acq_rel);
        return;
    }
    slot->info = info;
    const uint32_t frames = info.numFrames < kSlotFrames ? info.numFrames : kSlotFrames;
    slot->info.numFrames = frames;
    const uint32_t ch = info.numChannels;
    for (uint32_t f = 0; f < frames; ++f) {
        const int16_t l = buffer.samples[std::size_t(f) * ch];
        slot->samples[2 * f] = l;
        // Slots are always stereo: mono is doubled, and channels past the second are ignored.
        slot->samples[2 * f + 1] = ch >= 2 ? buffer.samples[std::size_t(f) * ch + 1] : l;
    }
    mpQueueWriter->releaseSlot();
}

std::optional<LinkAudioInputRenderer::Span> LinkAudioInputRenderer::spanOf(const Buffer& b, const SessionState& state,
                                                                          double quantum) const {
    const auto [begin, end] = mSpan(b.info, state, quantum);
    // A span that does not run forward would divide by zero or less.
    if (!begin || !end || !std::isfinite(*begin) || !std::isfinite(*end) || !(*end > *begin)) return std::nullopt;
    return Span{*begin, *end};
}

void LinkAudioInputRenderer::restart() {
    moStartReadPos.reset();
    moLastFrameIdx.reset();
}

// Pushes one frame into the four-sample history, newest at index 0. Callers must pass consecutive
// indices, or the interpolation would run across a hole. If the position lies beyond the held
// buffers, silence goes in.
void LinkAudioInputRenderer::fetch(uint32_t j) {
    Queue::Reader& q = *mpQueueReader;
    // The sample one frame before j, counted across the held buffers.
    uint64_t pos = j == 0 ? 0 : uint64_t(j) - 1;
    double l = 0.0, r = 0.0;
    const std::size_t n = q.numRetainedSlots();
    for (std::size_t b = 0; b < n; ++b) {
        const Buffer& buf = q[b];
        if (pos < buf.info.numFrames) {
            l = buf.samples[2 * pos] / 32768.0;
            r = buf.samples[2 * pos + 1] / 32768.0;
            break;
        }
        pos -= buf.info.numFrames;
    }
    for (auto& cache : mReceiverSampleCache) {
        cache[3] = cache[2];
        cache[2] = cache[1];
        cache[1] = cache[0];
    }
    mReceiverSampleCache[0][0] = l;
    mReceiverSampleCache[1][0] = r;
    moLastFrameIdx = j;
}

// Fills both outputs with numFrames samples and returns numFrames, or returns 0 with the outputs
// untouched, so the caller must supply its own silence then.
uint32_t LinkAudioInputRenderer::receive(double* left, double* right, uint32_t numFrames, const SessionState& state,
                                         double sampleRate, uint64_t hostMicros, double quantum) {
    Queue::Reader& q = *mpQueueReader;
    std::size_t n = q.retainSlots();
    if (numFrames == 0 || !(sampleRate > 0.0)) return 0;

    double tempo = state.tempo();
    // The negated test also catches NaN, which a plain "less than" would let through.
    if (!(tempo >= 1.0)) tempo = 120.0;
    // At 120 bpm, a latency of 0.1 s is 0.2 beats: the block plays what the session had 0.2 beats
    // ago.
    const double latencyInBeats = tempo * latencySeconds() / 60.0;
    const auto host = Micros(int64_t(hostMicros));
    const auto duration = Micros(int64_t(double(numFrames) / sampleRate * 1e6));
    const double targetBegin = state.beatAtTime(host, quantum) - latencyInBeats;
    const double targetEnd = state.beatAtTime(host + duration, quantum) - latencyInBeats;

    // Only when starting afresh: chunks that end before the target, or have no usable span, are
    // discarded.
    if (!moStartReadPos) {
        while (n > 0) {
            const auto s = spanOf(q[0], state, quantum);
            if (s && s->end >= targetBegin) break;
            q.releaseSlot();
            --n;
        }
    }
    if (n == 0) {
        restart();
        return 0;
    }
    if (!moStartReadPos) {
        const Buffer& first = q[0];
        const Span s = *spanOf(first, state, quantum);  // kept by the loop above
        // The oldest audio still lies in the future. It stays queued, and a later call starts once
        // the target reaches it.
        if (s.begin > targetBegin) {
            moLastFrameIdx.reset();
            return 0;
        }
        // For a chunk of 480 frames spanning beats 4.00 to 4.02, a target of 4.005 gives frame
        // 120.
        moStartReadPos = double(first.info.numFrames) * (targetBegin - s.begin) / (s.end - s.begin);
        for (int c = 0; c < 2; ++c) mReceiverSampleCache[c].fill(first.samples[c] / 32768.0);
    }

    std::optional<double> endPos;
    double before = 0.0;
    for (std::size_t b = 0; b < n; ++b) {
        const Buffer& buf = q[b];
        if (const auto s = spanOf(buf, state, quantum)) {
            if (s->begin <= targetEnd && targetEnd < s->end) {
                endPos = before + double(buf.info.numFrames) * (targetEnd - s->begin) / (s->end - s->begin);
                break;
            }
            // Each chunk's beats are stamped on their own, so consecutive
            // spans need not meet exactly; a target in a seam narrower than
            // one frame is the start of the next chunk, not missing audio.
            const double frameBeats = (s->end - s->begin) / double(buf.info.numFrames);
            if (b > 0 && targetEnd < s->begin && s->begin - targetEnd <= frameBeats) {
                endPos = before;
                break;
            }
        }
        before += double(buf.info.numFrames);
    }
    if (!endPos) {
        // The queue does not reach the block's end. Forgetting the position makes the next call
        // align by beat again.
        restart();
        return 0;
    }
    const double frames = *endPos - *moStartReadPos;
    if (frames <= 0.0) {
        restart();
        return 0;
    }

    // Only the end is taken from the beat timeline; the start continues from the last block. Drift
    // is thus absorbed as a slightly different step: 481 source frames for 480 output frames is
    // about 2083 ppm.
    const double step = frames / double(numFrames);
    mLastDriftPpm.store(int32_t((step - 1.0) * 1e6), std::memory_order_release);

    double start = *moStartReadPos;
    for (uint32_t i = 0; i < numFrames; ++i) {
        const double pos = double(i) * step + start;
        const double kf = std::floor(pos);
        const double t = pos - kf;
        const uint32_t k = uint32_t(kf);
        if (!moLastFrameIdx) {
            fetch(k);
        } else {
            // A step above 1 may pass several source frames, and each must enter the history;
            // below 1, there may be none to fetch.
            for (uint32_t j = *moLastFrameIdx + 1; j <= k; ++j) fetch(j);
        }
        for (int c = 0; c < 2; ++c) {
            const auto& cache = mReceiverSampleCache[c];
            const double p0 = cache[3], p1 = cache[2], p2 = cache[1], p3 = cache[0];
            // A cubic through four neighbours that yields p1 at t = 0 and approaches p2 as t nears
            // 1, so successive segments join without a jump.
            const double y = p1 + t * 0.5 * (p2 - p0) + t * t * (p0 - 2.5 * p1 + 2.0 * p2 - 0.5 * p3) +
                             t * t * t * (-0.5 * p0 + 1.5 * p1 - 1.5 * p2 + 0.5 * p3);
            (c == 0 ? left : right)[i] = y;
        }
        // Positions stay relative to the first held buffer.
        uint32_t kk = k;
        while (q.numRetainedSlots() > 0 && kk >= q[0].info.numFrames) {
            const uint32_t used = q[0].info.numFrames;
            kk -= used;
            moLastFrameIdx = kk;
            q.releaseSlot();
            // Index and start shift by the same amount: after a 480-frame buffer goes, frame 481
            // becomes frame 1 and the next positions follow on.
            start -= double(used);
        }
    }
    // Equals this block's end position, less the released frames, so the next block begins exactly
    // where this one stopped.
    moStartReadPos = double(numFrames) * step + start;

    n = q.numRetainedSlots();
    float buffered = 0.f;
    if (n > 0) {
        const Buffer& first = q[0];
        // The first buffer counts only from the read position onwards; those behind it count in
        // full.
        buffered = float((double(first.info.numFrames) - *moStartReadPos) / double(first.info.sampleRate));
        for (std::size_t b = 1; b < n; ++b)
            buffered += float(double(q[b].info.numFrames) / double(q[b].info.sampleRate));
    }
    mBufferedSeconds.store(buffered, std::memory_order_release);
    return numFrames;
}
