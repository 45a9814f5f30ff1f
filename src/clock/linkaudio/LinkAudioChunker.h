// Cuts a sink's committed buffers into audio datagrams: frames accumulate
// across commits and a datagram leaves when it is full. A chunk is a run of
// frames contiguous in beats at one tempo; each datagram starts a chunk, and
// so does a commit whose tempo changed or whose beat is off the continuation
// by more than a sample.
#pragma once

#include <functional>
#include <vector>

#include "clock/linkaudio/LinkAudioSinkBuffers.h"
#include "clock/linkaudio/LinkAudioWire.h"

namespace corvantine::linkaudio {

class Chunker {
public:
    // Frames per datagram for one or two channels.
    static std::size_t framesPerDatagram(std::size_t numChannels) {
        return wire::kSampleBudget / (2 * numChannels);
    }

    using Emit = std::function<void(const wire::Bytes&)>;

    // `samples` holds numFrames × numChannels interleaved samples.
    void add(const Id& sender, const Id& channel, const CommittedBuffer& buffer, const int16_t* samples,
             const Emit& emit);
    // Forgets a partial datagram unsent; counts go on.
    void reset();
    uint64_t lastCount() const { return mCount; }

private:
    void flush(const Id& sender, const Id& channel, const Emit& emit);
    void startChunk(double beat, double bpm);

    uint64_t mCount = 0;
    std::vector<wire::Chunk> mChunks;
    std::vector<int16_t> mSamples;
    std::size_t mFrames = 0;
    uint8_t mNumChannels = 0;
    uint32_t mSampleRate = 0;
    Id mSession{};
    // The current chunk's start beat and tempo, kept unrounded so that
    // continuations do not drift.
    double mChunkBeat = 0.0;
    double mChunkBpm = 0.0;
    // Where the frames after the last one added begin.
    double mNextBeat = 0.0;
    bool mHaveNext = false;
};

}  // namespace corvantine::linkaudio
