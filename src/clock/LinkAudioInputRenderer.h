// One Link peer's audio channel turned into a continuous stereo signal on
// the local Link timeline: each block reads the stretch of received audio
// whose beats match the block's own beats (shifted back by a latency
// target), resampled to the block length. Sender clock and rate differences
// are absorbed by that per-block read rate.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "clock/linkaudio/LinkAudio.h"
#include "clock/linkaudio/LinkAudioQueue.h"

class LinkAudioInputRenderer {
public:
    // The largest chunk one datagram carries: 563 mono or 281 stereo frames.
    static constexpr uint32_t kSlotFrames = 563;
    static constexpr std::size_t kQueueSlots = 2048;
    static constexpr double kDefaultLatencySeconds = 0.05;
    // How far past the block's own beat a chunk may be stamped and still be
    // kept for later: a sender stamps audio with the time it is meant to
    // sound, which lies at most its output latency ahead.
    static constexpr double kAheadSeconds = 1.0;
    // The largest move of the timeline under a stream that the input plays
    // across, unless its latency is longer: a larger one is a lost seam,
    // and the stream starts again on the moved timeline.
    static constexpr double kSeamSeconds = 0.25;
    // The least move taken for one at a steady tempo: a sender's clock and
    // Link's own corrections of it wander by microseconds, which the
    // placement by beats absorbs.
    static constexpr double kMinMoveSeconds = 0.001;
    // The two ends of one move, the sender's stamps and this node's own
    // timeline, come within this of each other: each learns a change of the
    // session at its own time.
    static constexpr double kMovePairSeconds = 1.0;
    // How fast the stream's offset after a seam is taken back to the
    // sender's stamps: a share of each block's beats (a read rate 5% off,
    // which takes a 20 ms jump back in 0.4 s).
    static constexpr double kSeamAbsorb = 0.05;
    static constexpr double kAbsentSeconds = 0.1;
    // The fastest a block reads its sender's audio, over the rates' ratio.
    static constexpr double kMaxSpeedUp = 0.1;

    // Where a chunk begins and ends on the local timeline; no value for a
    // chunk of another session. Defaults to what the chunk says of itself.
    using BeatSpan = std::function<std::pair<std::optional<double>, std::optional<double>>(
        const corvantine::linkaudio::BufferInfo&, const corvantine::linkhost::SessionState&, double quantum)>;

    // Microseconds of a steady clock, for when chunks arrive and how long
    // none has; defaults to std::chrono::steady_clock.
    using Now = std::function<int64_t()>;

    explicit LinkAudioInputRenderer(corvantine::linkaudio::LinkAudio& link, BeatSpan span = {}, Now now = {});
    ~LinkAudioInputRenderer();
    LinkAudioInputRenderer(const LinkAudioInputRenderer&) = delete;
    LinkAudioInputRenderer& operator=(const LinkAudioInputRenderer&) = delete;

    void subscribe(const corvantine::linkaudio::Id& channelId);
    void unsubscribe();
    bool hasSource() const { return mpSource != nullptr; }
    bool everReceived() const { return lastSampleRate() != 0; }

    uint32_t lastSampleRate() const { return mLastSampleRate.load(std::memory_order_acquire); }
    uint32_t lastNumChannels() const { return mLastNumChannels.load(std::memory_order_acquire); }
    float bufferedSeconds() const { return mBufferedSeconds.load(std::memory_order_acquire); }
    int32_t lastDriftPpm() const { return mLastDriftPpm.load(std::memory_order_acquire); }
    // Buffers lost unheard: the queue was full, the buffer described itself
    // in a way that cannot be played (no frames, no channels, no rate, no
    // forward beat span, another session), its beats lay outside the playing
    // window (behind what was played already, or further ahead than any
    // sender stamps), or it repeated audio already queued. What lies behind
    // the window before an input starts to play is its backlog, not a loss.
    uint64_t droppedSourceBuffers() const { return mDroppedSourceBuffers.load(std::memory_order_acquire); }
    uint64_t networkGapBuffers() const { return mNetworkGapBuffers.load(std::memory_order_acquire); }
    uint64_t totalSourceBufferCalls() const { return mTotalSourceBufferCalls.load(std::memory_order_acquire); }
    uint64_t duplicateCountCalls() const { return mDuplicateCountCalls.load(std::memory_order_acquire); }
    // Moves of the session's timeline under the stream that the input
    // played across: a tempo change, a beat jump, each seen where the
    // sender's stamps jump between two chunks of consecutive counts (a peer
    // learns a change when it learns it) or where this node's own target
    // moves (a tempo change learned more than a latency late, a jump). A
    // move counts once, however many of its two ends the input sees.
    // Played on, not dropped. A renumbering of beats that keeps the phase
    // moves nothing: the stream is placed on the session's shared grid.
    uint64_t seams() const { return mSeams.load(std::memory_order_acquire); }
    // Such moves larger than the input can play across (kSeamSeconds, or
    // its latency when that is longer): the stream drops what it holds and
    // starts again at once on the moved timeline, its blocks counted as
    // refill.
    uint64_t lostSeams() const { return mLostSeams.load(std::memory_order_acquire); }
    // Blocks left unfilled while no chunk came for longer than the latency
    // and kAbsentSeconds after it, from where the audio ran out: the peer is
    // gone, or has not begun, which is not a glitch of a running stream.
    uint64_t absentBlocks() const { return mAbsentBlocks.load(std::memory_order_acquire); }
    // Blocks left unfilled while a stream began: its latency filling after
    // the first chunks, after the peer came back or moved to a new channel,
    // after a change of session (an adoption, until the sender has moved
    // too), after a change of the latency or after a lost seam. No glitch
    // either.
    uint64_t refillBlocks() const { return mRefillBlocks.load(std::memory_order_acquire); }
    // Audio thread: blocks a playing stream left unfilled (chunks late or
    // lost) since the last call. A short run is settled once
    // its cause shows: a chunk of the stream arrives (a glitch), or none
    // comes until the peer counts as absent (counted there instead).
    uint32_t takeGlitchBlocks() { return std::exchange(mGlitchBlocks, 0u); }
    // Any thread: nothing came for the input's absence time (its latency and
    // kAbsentSeconds) since the last chunk, or since the subscription.
    bool peerAbsent() const;
    void setLatencySeconds(double seconds);
    double latencySeconds() const;

    // Audio thread: numFrames frames into both outputs and numFrames back, or
    // nothing written and 0; a block left unfilled is counted by its cause.
    uint32_t receive(double* left, double* right, uint32_t numFrames,
                     const corvantine::linkhost::SessionState& state, double sampleRate, uint64_t hostMicros,
                     double quantum);

    // Link's thread: one received chunk.
    void onSourceBuffer(const corvantine::linkaudio::LinkAudioSource::BufferHandle& buffer);

private:
    struct Buffer {
        // Interleaved left/right; a mono chunk fills both sides alike.
        std::array<int16_t, 2 * kSlotFrames> samples{};
        corvantine::linkaudio::BufferInfo info;
        // Its beats when the audio thread took it in; a refused chunk is
        // kept in its slot with no frames until the slot's turn comes.
        double begin = 0.0, end = 0.0;
        // Beats added to its stamps so that it meets the chunk before it
        // across a seam.
        double shift = 0.0;
    };
    using Queue = corvantine::linkaudio::Queue<Buffer>;

    struct Span {
        double begin = 0, end = 0;
    };
    std::optional<Span> spanOf(const Buffer& b, const corvantine::linkhost::SessionState& state,
                               double quantum) const;
    uint32_t render(double* left, double* right, uint32_t numFrames, const corvantine::linkhost::SessionState& state,
                    double sampleRate, uint64_t hostMicros, double quantum, double latency);
    // A chunk's beats on the session's shared grid, before any shift.
    std::optional<Span> stampsOf(const Buffer& b, const corvantine::linkhost::SessionState& state,
                                 double quantum) const;
    void account(bool full, bool newStream, double latency);
    void fetch(uint32_t j);
    void restart();
    void releaseFront();
    void refuse(Buffer& b, bool count);
    void admit(std::size_t j, const corvantine::linkhost::SessionState& state, double quantum, double targetBegin,
               double aheadBeat, std::size_t firstMovable);
    // How far the chunk's stamps jump off the end of the stream when it is
    // the next count there; no value when it meets the stream.
    std::optional<double> stampMove(const Buffer& x, const corvantine::linkhost::SessionState& state,
                                    double quantum) const;
    bool continues(const Buffer& next, const Buffer& x, const corvantine::linkhost::SessionState& state,
                   double quantum) const;
    // The largest offset a stream carries across moves, in beats.
    double seamBound(double tempo, double latency) const;
    // One end of a move, this node's own or the sender's: counted unless it
    // is the other end of one seen before.
    void noteMove(bool own, bool lost, int64_t host);
    std::size_t chunkAt(double pos) const;
    void publishBuffered(double readPos, std::size_t held);
    // True when the block found the session's timeline moved: a new tempo,
    // or beats that do not go on from the line before.
    bool followTimeline(const corvantine::linkhost::SessionState& state, double quantum, int64_t host);
    // The beat at `t` on the lines as the previous block saw them.
    double beatOnPreviousLines(int64_t t) const;
    double beatAt(const corvantine::linkhost::SessionState& state, double quantum, int64_t t) const;

    corvantine::linkaudio::LinkAudio& mLink;
    BeatSpan mSpan;
    Now mNow;
    std::unique_ptr<corvantine::linkaudio::LinkAudioSource> mpSource;
    std::shared_ptr<Queue::Writer> mpQueueWriter;
    std::shared_ptr<Queue::Reader> mpQueueReader;
    std::array<std::array<double, 4>, 2> mReceiverSampleCache{};
    std::optional<uint32_t> moLastFrameIdx;
    std::optional<double> moStartReadPos;
    // The beat the last block played up to.
    std::optional<double> moPlayedBeat;
    // Held slots already placed by the audio thread, oldest first.
    std::size_t mAdmitted = 0;
    // The session whose timeline placed them.
    std::array<uint8_t, 8> mPlacedSession{};
    // This block's offset of this node's beat numbers from the session's
    // shared grid (a whole number of quanta): every beat the renderer keeps
    // is on that grid, so a renumbering that keeps the phase moves nothing.
    double mBeatOffset = 0.0;
    // The timeline as the previous block saw it, and the tempo lines that
    // held before each tempo change a latency ago or less, oldest first:
    // audio due a latency back is placed with the tempo of its own time.
    struct Line {
        int64_t host;
        double beat, bpm, quantum;
    };
    struct PastLine {
        int64_t until;  // host time at which the next line took over
        double beat;    // this line's beat at `until`
        double bpm;
    };
    static constexpr std::size_t kPastLines = 16;
    std::optional<Line> moLine;
    std::array<PastLine, kPastLines> mPastLines{};
    std::size_t mNumPastLines = 0;
    std::atomic<uint32_t> mLastSampleRate{0};
    std::atomic<uint32_t> mLastNumChannels{0};
    std::atomic<float> mBufferedSeconds{0.f};
    std::atomic<int32_t> mLastDriftPpm{0};
    std::atomic<uint64_t> mDroppedSourceBuffers{0};
    std::atomic<uint64_t> mNetworkGapBuffers{0};
    std::atomic<uint64_t> mLastSeenCount{0};
    double mLastSeenBeat = 0.0;  // Link's thread only
    std::atomic<uint64_t> mTotalSourceBufferCalls{0};
    std::atomic<uint64_t> mDuplicateCountCalls{0};
    std::atomic<uint64_t> mLatencySecondsBits;
    // The newest chunk placed at the end of the stream (audio thread): the
    // one a chunk of the next count continues.
    struct Tail {
        uint64_t count;
        double end;
        double tempo;
    };
    std::optional<Tail> moTail;
    // The shift given to chunks as they come, taken back to 0 block by block.
    double mAnchorShift = 0.0;
    // Ends of moves seen whose other end has not come, oldest first: the
    // sender's and this node's own may each run a change or two ahead.
    struct OpenMove {
        int64_t at;
        bool own, lost;
    };
    static constexpr std::size_t kOpenMoves = 4;
    std::array<OpenMove, kOpenMoves> mOpenMoves{};
    std::size_t mNumOpenMoves = 0;
    void absorbSeam(std::size_t held, double blockBeats);
    // Lets the held chunks go and begins the stream again: they were placed
    // on a timeline this node has left (another session, a lost seam).
    void forgetPlacement(std::size_t held);
    void shiftHeld(std::size_t held, double beats);
    std::atomic<uint64_t> mSeams{0};
    std::atomic<uint64_t> mLostSeams{0};
    std::atomic<uint64_t> mAbsentBlocks{0};
    std::atomic<uint64_t> mRefillBlocks{0};
    // steady_clock microseconds of the last chunk received, 0 for none, and
    // of the last subscription.
    std::atomic<int64_t> mLastArrivalMicros{0};
    std::atomic<int64_t> mSubscribedMicros{0};
    // Raised by every subscribe: a new channel is a new stream.
    std::atomic<uint32_t> mSubscriptions{0};

    // What the audio thread knows of the stream's flow, for counting the
    // blocks it leaves unfilled by their cause.
    enum class Flow : uint8_t { Filling, Playing, Short, Absent };
    Flow mFlow = Flow::Filling;
    // Unfilled blocks of the current short run, not yet settled.
    uint32_t mPendingShort = 0;
    uint32_t mGlitchBlocks = 0;
    uint32_t mSeenSubscriptions = 0;
    double mAccountedLatency = -1.0;
    // This block took in a chunk of the receiver's session, or of another.
    bool mOwnChunkTaken = false;
    bool mForeignChunkTaken = false;
    // This block let the held chunks go: they lay on a timeline it left.
    bool mStreamForgotten = false;
};
