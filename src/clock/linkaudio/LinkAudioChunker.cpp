/*
 * Packs committed buffers into audio datagrams. Frames are appended to one pending datagram, with
 * a new chunk record wherever beat or tempo breaks off, and flush encodes it and hands it to the
 * emit function. A partly filled datagram waits for a later add, or is dropped by reset.
 */
#include "clock/linkaudio/LinkAudioChunker.h"

#include <cmath>

#include "clock/linkaudio/LinkAudioBeats.h"

namespace corvantine::linkaudio {

namespace {
// Room for extra chunks in a datagram stays far below the size limit.
constexpr std::size_t kMaxChunksPerDatagram = 16;
}  // namespace

void Chunker::reset() {
    mChunks.clear();
    mSamples.clear();
    mFrames = 0;
    mHaveNext = false;
}

void Chunker::startChunk(double beat, double bpm) {
    wire::Chunk c;
    // Incremented first, so the first chunk is number 1.
    c.count = ++mCount;
    c.beat = toMicroBeats(beat);
    c.tempo = tempoToMicrosPerBeat(bpm);
    mChunks.push_back(c);
    mChunkBeat = beat;
    mChunkBpm = bpm;
}

void Chunker::flush(const Id& sender, const Id& channel, const Emit& emit) {
    if (mFrames > 0)
        emit(wire::encodeAudio(sender, channel, mSession, mChunks.data(), mChunks.size(), mSampleRate, mNumChannels,
                               mSamples.data()));
    mChunks.clear();
    mSamples.clear();
    mFrames = 0;
}

void Chunker::add(const Id& sender, const Id& channel, const CommittedBuffer& b, const int16_t* samples,
                  const Emit& emit) {
    if (b.numFrames == 0 || b.numChannels == 0 || b.sampleRate == 0) return;
    // A datagram has a single channel count, sample rate and session, so pending frames must leave
    // under the old values before these are overwritten below.
    if (mFrames > 0 && (b.numChannels != mNumChannels || b.sampleRate != mSampleRate || b.session != mSession)) {
        flush(sender, channel, emit);
        mHaveNext = false;
    }
    mNumChannels = b.numChannels;
    mSampleRate = b.sampleRate;
    mSession = b.session;
    const std::size_t perDatagram = framesPerDatagram(b.numChannels);
    const double oneFrame = beatSpan(1, b.sampleRate, b.bpm);
    // A commit continues the chunk only at the same tempo and where the
    // previous frames end.
    const bool continues = mHaveNext && mFrames > 0 && tempoToMicrosPerBeat(b.bpm) == mChunks.back().tempo &&
                           std::fabs(b.wireBeat - mNextBeat) <= oneFrame;
    if (mFrames > 0 && !continues) {
        if (mChunks.size() >= kMaxChunksPerDatagram) flush(sender, channel, emit);
        // Checked again because the flush above may have emptied the datagram; the loop below then
        // starts the chunk, and starting it here too would leave an empty one in front.
        if (mFrames > 0) {
            startChunk(b.wireBeat, b.bpm);
        }
    }
    double beat = continues ? mNextBeat : b.wireBeat;
    std::size_t done = 0;
    while (done < b.numFrames) {
        if (mFrames == 0) startChunk(beat, b.bpm);
        // If perDatagram were 250 with 100 frames pending, a commit of 400 would go in as 150 and
        // then 250, with a flush after each.
        const std::size_t n = std::min(b.numFrames - done, perDatagram - mFrames);
        mSamples.insert(mSamples.end(), samples + done * b.numChannels, samples + (done + n) * b.numChannels);
        mFrames += n;
        mChunks.back().frames = uint16_t(mChunks.back().frames + n);
        done += n;
        // From the chunk's own start, so rounding does not add up over chunks.
        beat = mChunkBeat + beatSpan(mChunks.back().frames, b.sampleRate, mChunkBpm);
        // Has to follow the beat calculation, which reads mChunks.back(); flush clears mChunks.
        if (mFrames == perDatagram) flush(sender, channel, emit);
    }
    mNextBeat = beat;
    mHaveNext = true;
}

}  // namespace corvantine::linkaudio
