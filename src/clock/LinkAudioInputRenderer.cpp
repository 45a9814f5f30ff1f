#include "clock/LinkAudioInputRenderer.h"

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <utility>

#include "clock/linkaudio/LinkAudioBeats.h"

using corvantine::linkaudio::BufferInfo;
using corvantine::linkaudio::LinkAudioSource;
using corvantine::linkhost::Micros;
using corvantine::linkhost::SessionState;

namespace link_audio_input_renderer_file {
namespace {

// How long a peer sends nothing before it counts as gone, for a latency
// already within 0 to 10 s.
int64_t absenceMicros(double latency) {
    return std::llround((latency + LinkAudioInputRenderer::kAbsentSeconds) * 1e6);
}

int64_t steadyMicros() {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace
}  // namespace link_audio_input_renderer_file

using link_audio_input_renderer_file::absenceMicros;
using link_audio_input_renderer_file::steadyMicros;

LinkAudioInputRenderer::LinkAudioInputRenderer(corvantine::linkaudio::LinkAudio& link, BeatSpan span, Now now)
    : mLink(link),
      mSpan(std::move(span)),
      mNow(now ? std::move(now) : Now(steadyMicros)),
      mLatencySecondsBits(std::bit_cast<uint64_t>(kDefaultLatencySeconds)) {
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
    mLastSeenCount.store(0, std::memory_order_release);
    mLastArrivalMicros.store(0, std::memory_order_release);
    mSubscribedMicros.store(mNow(), std::memory_order_release);
    mSubscriptions.fetch_add(1, std::memory_order_acq_rel);
    mpSource = std::make_unique<LinkAudioSource>(
        mLink, channelId, [this](const LinkAudioSource::BufferHandle& b) { onSourceBuffer(b); });
}

void LinkAudioInputRenderer::unsubscribe() { mpSource.reset(); }

void LinkAudioInputRenderer::setLatencySeconds(double seconds) {
    mLatencySecondsBits.store(std::bit_cast<uint64_t>(seconds), std::memory_order_release);
}

double LinkAudioInputRenderer::latencySeconds() const {
    return std::bit_cast<double>(mLatencySecondsBits.load(std::memory_order_acquire));
}

bool LinkAudioInputRenderer::peerAbsent() const {
    double latency = latencySeconds();
    if (!(latency >= 0.0)) latency = 0.0;
    const int64_t since = std::max(mLastArrivalMicros.load(std::memory_order_acquire),
                                   mSubscribedMicros.load(std::memory_order_acquire));
    return mNow() - since >= absenceMicros(std::min(latency, 10.0));
}

void LinkAudioInputRenderer::onSourceBuffer(const LinkAudioSource::BufferHandle& buffer) {
    const BufferInfo& info = buffer.info;
    mLastSampleRate.store(info.sampleRate, std::memory_order_release);
    mLastNumChannels.store(info.numChannels, std::memory_order_release);
    mTotalSourceBufferCalls.fetch_add(1, std::memory_order_acq_rel);
    mLastArrivalMicros.store(mNow(), std::memory_order_release);

    const uint64_t last = mLastSeenCount.load(std::memory_order_acquire);
    const uint64_t c = info.count;
    const double lastBeat = mLastSeenBeat;
    mLastSeenCount.store(c, std::memory_order_release);
    mLastSeenBeat = info.sessionBeatTime;
    if (last != 0) {
        if (c > last + 1) mNetworkGapBuffers.fetch_add(c - last - 1, std::memory_order_acq_rel);
        if (c == last) {
            mDuplicateCountCalls.fetch_add(1, std::memory_order_acq_rel);
            // The same audio again would be played twice. A chunk that only
            // claims the count of the one before (anyone can forge a count)
            // goes on to be placed by its beats like any other.
            if (info.sessionBeatTime == lastBeat) return;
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
        slot->samples[2 * f + 1] = ch >= 2 ? buffer.samples[std::size_t(f) * ch + 1] : l;
    }
    mpQueueWriter->releaseSlot();
}

std::optional<LinkAudioInputRenderer::Span> LinkAudioInputRenderer::stampsOf(const Buffer& b, const SessionState& state,
                                                                           double quantum) const {
    const auto [begin, end] = mSpan(b.info, state, quantum);
    // A span that does not run forward would divide by zero or less.
    if (!begin || !end || !std::isfinite(*begin) || !std::isfinite(*end) || !(*end > *begin)) return std::nullopt;
    return Span{*begin - mBeatOffset, *end - mBeatOffset};
}

std::optional<LinkAudioInputRenderer::Span> LinkAudioInputRenderer::spanOf(const Buffer& b, const SessionState& state,
                                                                          double quantum) const {
    auto s = stampsOf(b, state, quantum);
    if (s) {
        s->begin += b.shift;
        s->end += b.shift;
    }
    return s;
}

void LinkAudioInputRenderer::restart() {
    moStartReadPos.reset();
    moLastFrameIdx.reset();
    moPlayedBeat.reset();
}

void LinkAudioInputRenderer::releaseFront() {
    mpQueueReader->releaseSlot();
    if (mAdmitted > 0) --mAdmitted;
}

void LinkAudioInputRenderer::refuse(Buffer& b, bool count) {
    // No frames: every walk over the held slots passes it by, and it is
    // given back when it reaches the front.
    b.info.numFrames = 0;
    if (count) mDroppedSourceBuffers.fetch_add(1, std::memory_order_acq_rel);
}

// Chunks arrive in any order and from anyone who knows the owner's address:
// each is placed among the held ones by its beats, and one that cannot
// belong to the stream is refused, so that no single chunk can make the
// input wait for it or skip back.
void LinkAudioInputRenderer::admit(std::size_t j, const SessionState& state, double quantum, double targetBegin,
                                   double aheadBeat, std::size_t firstMovable) {
    Queue::Reader& q = *mpQueueReader;
    Buffer& x = q[j];
    x.shift = mAnchorShift;
    (x.info.sessionId == state.sessionId() ? mOwnChunkTaken : mForeignChunkTaken) = true;
    const auto s = spanOf(x, state, quantum);
    const double floorBeat = moPlayedBeat ? *moPlayedBeat : targetBegin;
    if (!s || s->begin > aheadBeat || s->end <= floorBeat) {
        // What came before an input starts to play is only its backlog.
        refuse(x, !s || s->begin > aheadBeat || moPlayedBeat.has_value());
        return;
    }
    x.begin = s->begin;
    x.end = s->end;
    const double span = s->end - s->begin;
    const double frame = span / double(x.info.numFrames);
    // After the last chunk that begins no later, but never before what the
    // reader has started on.
    std::size_t i = j;
    for (std::size_t k = j; k > firstMovable; --k) {
        const Buffer& b = q[k - 1];
        if (b.info.numFrames == 0) continue;
        if (b.begin <= s->begin) break;
        i = k - 1;
    }
    for (std::size_t k = j; k > i; --k) std::swap(q[k - 1], q[k]);
    const Buffer* prev = nullptr;
    for (std::size_t k = i; k > 0 && !prev; --k)
        if (q[k - 1].info.numFrames > 0) prev = &q[k - 1];
    const Buffer* next = nullptr;
    for (std::size_t k = i + 1; k <= j && !next; ++k)
        if (q[k].info.numFrames > 0) next = &q[k];
    // Neighbours may overlap a little where a sender's tempo changed. A
    // chunk that adds nothing after the one before, falls where the held
    // chunks already meet, or lies mostly over the one after repeats audio
    // already held. Half a frame is the slack: a sender cuts its blocks
    // where a datagram fills, and a chunk of a single frame that meets the
    // one before adds exactly one.
    const double slack = 0.5 * frame;
    const bool nothingAfterPrev = prev && s->end <= prev->end + slack;
    const bool noHole = prev && next && next->begin - prev->end <= slack && s->end <= next->end + slack;
    const bool overNext = next && s->end - next->begin > 0.5 * span;
    if (nothingAfterPrev || noHole || overNext)
        refuse(q[i], true);
    else if (i == j)
        moTail = Tail{q[i].info.count, s->end, q[i].info.tempo};
}

void LinkAudioInputRenderer::forgetPlacement(std::size_t held) {
    // Held chunks were placed by beats of the session this server has left.
    // Kept, they would sort ahead of the new session's chunks and later
    // refuse those as repeats wherever the two timelines' beats meet; their
    // audio has no place on the new timeline. They go uncounted: nothing was
    // wrong with them when they came.
    Queue::Reader& q = *mpQueueReader;
    for (std::size_t k = 0; k < held; ++k) refuse(q[k], false);
    moTail.reset();
    mAnchorShift = 0.0;
    restart();
    mStreamForgotten = true;
}

std::optional<double> LinkAudioInputRenderer::stampMove(const Buffer& x, const SessionState& state,
                                                        double quantum) const {
    if (!moTail || x.info.count != moTail->count + 1) return std::nullopt;
    const auto s = stampsOf(x, state, quantum);
    if (!s) return std::nullopt;
    const double gap = s->begin + mAnchorShift - moTail->end;
    // At a new tempo a frame is a move: the sender's next chunk after a
    // change it learned on time meets the one before to the frame.
    const double least = x.info.tempo != moTail->tempo ? (s->end - s->begin) / double(x.info.numFrames)
                                                       : kMinMoveSeconds * x.info.tempo / 60.0;
    if (std::fabs(gap) <= least) return std::nullopt;
    return gap;
}

bool LinkAudioInputRenderer::continues(const Buffer& next, const Buffer& x, const SessionState& state,
                                       double quantum) const {
    const auto a = stampsOf(x, state, quantum);
    const auto b = stampsOf(next, state, quantum);
    if (!a || !b || next.info.count != x.info.count + 1) return false;
    return std::fabs(b->begin - a->end) <= kMinMoveSeconds * x.info.tempo / 60.0;
}

double LinkAudioInputRenderer::seamBound(double tempo, double latency) const {
    return std::max(kSeamSeconds, latency) * tempo / 60.0;
}

void LinkAudioInputRenderer::noteMove(bool own, bool lost, int64_t host) {
    // A change of the session reaches the sender and this node each at its
    // own time: the sender's stamps jump where it learns it, this node's
    // target where this node does. The other end's oldest open move is the
    // same change.
    std::size_t keep = 0;
    for (std::size_t k = 0; k < mNumOpenMoves; ++k)
        if (double(host - mOpenMoves[k].at) <= kMovePairSeconds * 1e6) mOpenMoves[keep++] = mOpenMoves[k];
    mNumOpenMoves = keep;
    for (std::size_t k = 0; k < mNumOpenMoves; ++k) {
        if (mOpenMoves[k].own == own) continue;
        // Counted already, unless this end cost the audio the first played
        // across.
        if (lost && !mOpenMoves[k].lost) mLostSeams.fetch_add(1, std::memory_order_acq_rel);
        std::move(mOpenMoves.begin() + std::ptrdiff_t(k) + 1, mOpenMoves.begin() + std::ptrdiff_t(mNumOpenMoves),
                  mOpenMoves.begin() + std::ptrdiff_t(k));
        --mNumOpenMoves;
        return;
    }
    (lost ? mLostSeams : mSeams).fetch_add(1, std::memory_order_acq_rel);
    if (mNumOpenMoves == kOpenMoves) {
        std::move(mOpenMoves.begin() + 1, mOpenMoves.end(), mOpenMoves.begin());
        --mNumOpenMoves;
    }
    mOpenMoves[mNumOpenMoves++] = OpenMove{host, own, lost};
}

void LinkAudioInputRenderer::absorbSeam(std::size_t held, double blockBeats) {
    if (mAnchorShift == 0.0 || !(blockBeats > 0.0)) return;
    const double step = std::min(std::fabs(mAnchorShift), kSeamAbsorb * blockBeats);
    const double d = mAnchorShift > 0.0 ? -step : step;
    mAnchorShift = step == std::fabs(mAnchorShift) ? 0.0 : mAnchorShift + d;
    shiftHeld(held, d);
}

void LinkAudioInputRenderer::shiftHeld(std::size_t held, double beats) {
    // Every held chunk moves alike, so the stream stays whole and only the
    // read rate of this block changes.
    Queue::Reader& q = *mpQueueReader;
    for (std::size_t k = 0; k < held; ++k) {
        q[k].shift += beats;
        q[k].begin += beats;
        q[k].end += beats;
    }
    if (moTail) moTail->end += beats;
}

void LinkAudioInputRenderer::account(bool full, bool newStream, double latency) {
    const auto settle = [this](std::atomic<uint64_t>* into) {
        if (mPendingShort == 0) return;
        if (into)
            into->fetch_add(mPendingShort, std::memory_order_acq_rel);
        else
            mGlitchBlocks += mPendingShort;
        mPendingShort = 0;
    };
    // A stream that begins again owes no audio: what its start, a return, an
    // adoption or a new latency leaves unfilled is its refill.
    if (newStream) {
        settle(&mRefillBlocks);
        mFlow = Flow::Filling;
    }
    if (full) {
        settle(nullptr);
        mFlow = Flow::Playing;
        return;
    }
    const int64_t last = mLastArrivalMicros.load(std::memory_order_acquire);
    if (last == 0 || mNow() - last >= absenceMicros(latency)) {
        // Nothing came for so long that the peer counts as gone: so does the
        // run that led here, where its audio ran out.
        settle(&mAbsentBlocks);
        mAbsentBlocks.fetch_add(1, std::memory_order_acq_rel);
        mFlow = Flow::Absent;
        return;
    }
    switch (mFlow) {
        case Flow::Absent:
            mFlow = Flow::Filling;
            [[fallthrough]];
        case Flow::Filling:
            mRefillBlocks.fetch_add(1, std::memory_order_acq_rel);
            return;
        case Flow::Playing:
            mFlow = Flow::Short;
            [[fallthrough]];
        case Flow::Short:
            // A chunk of the stream came while it ran short: the peer is
            // there, and the blocks it could not fill were glitches.
            ++mPendingShort;
            if (mOwnChunkTaken) settle(nullptr);
            return;
    }
}

std::size_t LinkAudioInputRenderer::chunkAt(double pos) const {
    const Queue::Reader& q = *mpQueueReader;
    const std::size_t n = q.numRetainedSlots();
    double before = 0.0;
    for (std::size_t b = 0; b < n; ++b) {
        before += double(q[b].info.numFrames);
        if (pos < before) return b;
    }
    return n;
}

void LinkAudioInputRenderer::publishBuffered(double readPos, std::size_t n) {
    // What is held and will still be played: refused chunks hold nothing.
    const Queue::Reader& q = *mpQueueReader;
    double buffered = 0.0;
    bool first = true;
    for (std::size_t b = 0; b < n; ++b) {
        const Buffer& buf = q[b];
        if (buf.info.numFrames == 0) continue;
        buffered += (double(buf.info.numFrames) - (first ? readPos : 0.0)) / double(buf.info.sampleRate);
        first = false;
    }
    mBufferedSeconds.store(float(buffered > 0.0 ? buffered : 0.0), std::memory_order_release);
}

bool LinkAudioInputRenderer::followTimeline(const SessionState& state, double quantum, int64_t host) {
    // Lines this far back are never asked for: the latency is at most 2 s.
    constexpr int64_t kLookBack = 3'000'000;
    const double bpm = state.tempo();
    const double beat = state.beatAtTime(Micros(host), quantum) - mBeatOffset;
    bool keep = false, moved = false;
    if (moLine && moLine->quantum == quantum && std::isfinite(beat) && std::isfinite(moLine->beat)) {
        const double old = moLine->beat + double(host - moLine->host) * moLine->bpm / 60e6;
        if (bpm == moLine->bpm) {
            // Link keeps beats to a millionth, and its corrections of the
            // peers' clocks move them by microseconds; more is a jump.
            keep = std::fabs(old - beat) <= kMinMoveSeconds * bpm / 60.0;
        } else {
            // A tempo change keeps the beat where the two lines cross.
            const double at = double(host) + (old - beat) * 60e6 / (bpm - moLine->bpm);
            keep = at >= double(moLine->host - kLookBack) && at <= double(host) + 1e4;
            if (keep) {
                if (mNumPastLines == kPastLines) {
                    std::move(mPastLines.begin() + 1, mPastLines.end(), mPastLines.begin());
                    --mNumPastLines;
                }
                const int64_t until = int64_t(std::llround(at));
                mPastLines[mNumPastLines++] = {until, moLine->beat + double(until - moLine->host) * moLine->bpm / 60e6,
                                               moLine->bpm};
            }
        }
        moved = !keep || bpm != moLine->bpm;
    }
    if (!keep) mNumPastLines = 0;
    std::size_t stale = 0;
    while (stale < mNumPastLines && mPastLines[stale].until < host - kLookBack) ++stale;
    if (stale > 0) {
        std::move(mPastLines.begin() + std::ptrdiff_t(stale), mPastLines.begin() + std::ptrdiff_t(mNumPastLines),
                  mPastLines.begin());
        mNumPastLines -= stale;
    }
    moLine = Line{host, beat, bpm, quantum};
    return moved;
}

double LinkAudioInputRenderer::beatOnPreviousLines(int64_t t) const {
    for (std::size_t k = 0; k < mNumPastLines; ++k)
        if (t < mPastLines[k].until)
            return mPastLines[k].beat - double(mPastLines[k].until - t) * mPastLines[k].bpm / 60e6;
    return moLine->beat + double(t - moLine->host) * moLine->bpm / 60e6;
}

double LinkAudioInputRenderer::beatAt(const SessionState& state, double quantum, int64_t t) const {
    for (std::size_t k = 0; k < mNumPastLines; ++k)
        if (t < mPastLines[k].until)
            return mPastLines[k].beat - double(mPastLines[k].until - t) * mPastLines[k].bpm / 60e6;
    return state.beatAtTime(Micros(t), quantum) - mBeatOffset;
}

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

uint32_t LinkAudioInputRenderer::receive(double* left, double* right, uint32_t numFrames, const SessionState& state,
                                         double sampleRate, uint64_t hostMicros, double quantum) {
    double latency = latencySeconds();
    if (!(latency >= 0.0)) latency = 0.0;
    if (latency > 10.0) latency = 10.0;
    mOwnChunkTaken = mForeignChunkTaken = mStreamForgotten = false;
    const uint32_t n = render(left, right, numFrames, state, sampleRate, hostMicros, quantum, latency);
    if (numFrames == 0) return n;
    const uint32_t subscriptions = mSubscriptions.load(std::memory_order_acquire);
    const bool full = n == numFrames;
    // Chunks of another session in a block left unfilled: the sender has
    // moved to a session this node has not adopted yet, or the reverse.
    bool newStream = subscriptions != mSeenSubscriptions || mStreamForgotten || (mForeignChunkTaken && !full);
    if (latency != mAccountedLatency) newStream = newStream || mAccountedLatency >= 0.0;
    mSeenSubscriptions = subscriptions;
    mAccountedLatency = latency;
    account(full, newStream, latency);
    return n;
}

uint32_t LinkAudioInputRenderer::render(double* left, double* right, uint32_t numFrames, const SessionState& state,
                                        double sampleRate, uint64_t hostMicros, double quantum, double latency) {
    Queue::Reader& q = *mpQueueReader;
    std::size_t n = q.retainSlots();
    if (numFrames == 0 || !(sampleRate > 0.0)) return 0;

    const auto host = int64_t(hostMicros);
    const auto duration = int64_t(double(numFrames) / sampleRate * 1e6);
    const auto back = int64_t(std::llround(latency * 1e6));
    mBeatOffset = corvantine::linkaudio::beatOffset(state.beatOrigin(), quantum);
    if (!std::isfinite(mBeatOffset)) mBeatOffset = 0.0;
    // Where the target would lie on the timeline as the previous block saw it.
    const double continued = moLine ? beatOnPreviousLines(host - back) : 0.0;
    const double lastBpm = moLine ? moLine->bpm : 0.0;
    const bool moved = followTimeline(state, quantum, host);
    if (state.sessionId() != mPlacedSession) {
        forgetPlacement(std::min(mAdmitted, n));
        mPlacedSession = state.sessionId();
    }
    // The beats that sounded a latency ago, each with the tempo of its own
    // time: a latency turned into beats at today's tempo would move the
    // target at every tempo change, back over audio already played.
    const double targetBegin = beatAt(state, quantum, host - back);
    const double targetEnd = beatAt(state, quantum, host + duration - back);

    double tempo = state.tempo();
    if (!(tempo >= 1.0)) tempo = 120.0;
    const double aheadBeat = state.beatAtTime(Micros(host), quantum) - mBeatOffset + kAheadSeconds * tempo / 60.0;
    // This node's timeline moved under the stream: a beat jump, or a tempo
    // change learned more than a latency after it was made. The target moved
    // at once, back over audio already played or ahead of what is held. The
    // held stream moves with it, so the read goes on where it was, and the
    // offset is taken back as a seam's is, or cancelled by the sender's own
    // jump when it learns the move. Otherwise a step back would end the
    // block's read before it starts, and a step ahead would run past what is
    // held. A move too large to carry starts the stream again at once.
    if (moved && moStartReadPos && moPlayedBeat) {
        const double step = targetBegin - continued;
        const double least = state.tempo() != lastBpm ? tempo / 60.0 / sampleRate : kMinMoveSeconds * tempo / 60.0;
        if (!std::isfinite(step) || std::fabs(step) <= least) {
            // A tempo change learned within the latency: the target crosses
            // onto the new line where the two meet, and nothing moved.
        } else if (std::fabs(mAnchorShift + step) <= seamBound(tempo, latency)) {
            shiftHeld(std::min(mAdmitted, n), step);
            mAnchorShift += step;
            *moPlayedBeat += step;
            noteMove(true, false, host);
        } else {
            noteMove(true, true, host);
            forgetPlacement(std::min(mAdmitted, n));
        }
    }
    // Chunks are placed in the order they came. One whose stamps jump off
    // the end of the stream is a move of the sender's timeline, or a chunk
    // forged with the next count: it is taken for a move once the chunk
    // after it goes on from it, and refused once one does not. Until that
    // chunk comes the placing waits, unless the stream has run out up to it.
    const std::size_t firstMovable = moStartReadPos ? chunkAt(*moStartReadPos) + 1 : 0;
    std::size_t j = mAdmitted;
    for (; j < n; ++j) {
        if (const auto gap = stampMove(q[j], state, quantum)) {
            if (j + 1 == n && moTail && targetEnd < moTail->end) break;
            if (j + 1 < n && !continues(q[j + 1], q[j], state, quantum)) {
                refuse(q[j], true);
                continue;
            }
            double chunkTempo = q[j].info.tempo;
            if (!(chunkTempo >= 1.0)) chunkTempo = tempo;
            if (std::fabs(mAnchorShift - *gap) <= seamBound(chunkTempo, latency)) {
                // It goes on where the stream ends; the offset is taken back
                // to the new stamps a little every block, so the stream
                // neither skips nor pauses.
                mAnchorShift -= *gap;
                noteMove(false, false, host);
            } else {
                noteMove(false, true, host);
                forgetPlacement(j);
            }
        }
        admit(j, state, quantum, targetBegin, aheadBeat, std::min(firstMovable, j));
    }
    mAdmitted = j;
    // What is held past the chunk that waits is not read before its turn.
    n = mAdmitted;
    absorbSeam(n, targetEnd - targetBegin);

    if (!moStartReadPos) {
        while (n > 0) {
            const Buffer& front = q[0];
            if (front.info.numFrames > 0) {
                const auto s = spanOf(front, state, quantum);
                if (s && s->end >= targetBegin) break;
            }
            releaseFront();
            --n;
        }
    }
    if (n == 0) {
        restart();
        publishBuffered(0.0, n);
        return 0;
    }
    if (!moStartReadPos) {
        const Buffer& first = q[0];
        const Span s = *spanOf(first, state, quantum);  // kept by the loop above
        publishBuffered(0.0, n);
        if (s.begin > targetBegin) {
            moLastFrameIdx.reset();
            return 0;
        }
        moStartReadPos = double(first.info.numFrames) * (targetBegin - s.begin) / (s.end - s.begin);
        for (int c = 0; c < 2; ++c) mReceiverSampleCache[c].fill(first.samples[c] / 32768.0);
    }

    std::optional<double> endPos;
    double before = 0.0;
    // Where the block ends: the chunk's beats a frame and its rate.
    double endFrameBeats = 0.0, endRate = 0.0;
    for (std::size_t b = 0; b < n; ++b) {
        const Buffer& buf = q[b];
        if (const auto s = spanOf(buf, state, quantum)) {
            endFrameBeats = (s->end - s->begin) / double(buf.info.numFrames);
            endRate = double(buf.info.sampleRate);
            if (s->begin <= targetEnd && targetEnd < s->end) {
                endPos = before + double(buf.info.numFrames) * (targetEnd - s->begin) / (s->end - s->begin);
                break;
            }
            // Each chunk's beats are stamped on their own, so consecutive
            // spans need not meet exactly: where a sender's tempo changed
            // they may lie up to a block apart. A target in a seam narrower
            // than a chunk is the start of the next chunk, not missing audio.
            if (b > 0 && targetEnd < s->begin && s->begin - targetEnd <= s->end - s->begin) {
                endPos = before;
                break;
            }
        }
        before += double(buf.info.numFrames);
    }
    if (!endPos || *endPos - *moStartReadPos <= 0.0) {
        restart();
        publishBuffered(0.0, n);
        return 0;
    }
    double frames = *endPos - *moStartReadPos;
    // A sender that has not yet learned a tempo increase the receiver knows
    // stamps its audio at the old tempo, and the target runs ahead of it: a
    // read that follows would drain the held latency before the sender's
    // stamps jump to the new timeline. The read runs at most kMaxSpeedUp
    // fast; what the target ran ahead is an offset like a seam's, taken back
    // as a seam's is. A larger jump of the timeline is followed at once.
    const double most = double(numFrames) * endRate / sampleRate * (1.0 + kMaxSpeedUp);
    if (frames > most) {
        const double ahead = (frames - most) * endFrameBeats;
        double tempoNow = state.tempo();
        if (!(tempoNow >= 1.0)) tempoNow = 120.0;
        if (std::fabs(mAnchorShift + ahead) <= kSeamSeconds * tempoNow / 60.0) {
            shiftHeld(n, ahead);
            mAnchorShift += ahead;
            frames = most;
        }
    }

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
            for (uint32_t j = *moLastFrameIdx + 1; j <= k; ++j) fetch(j);
        }
        for (int c = 0; c < 2; ++c) {
            const auto& cache = mReceiverSampleCache[c];
            const double p0 = cache[3], p1 = cache[2], p2 = cache[1], p3 = cache[0];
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
            releaseFront();
            start -= double(used);
        }
    }
    moStartReadPos = double(numFrames) * step + start;
    moPlayedBeat = targetEnd;
    publishBuffered(*moStartReadPos, mAdmitted);
    return numFrames;
}
