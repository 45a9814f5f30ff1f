// The Link Audio input renderer fed with synthetic chunks from a simulated
// sender: alignment on the timeline, resampling between rates, a late start,
// gaps, duplicates, chunks that cannot be played, and the queue's limits.

#include "clock/LinkAudioInputRenderer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <optional>
#include <vector>

#include "clock/linkaudio/LinkAudioBeats.h"
#include "clock/linkhost/LinkHost.h"

using corvantine::linkaudio::beatOffset;
using corvantine::linkaudio::BufferInfo;
using corvantine::linkaudio::Id;
using corvantine::linkaudio::LinkAudioSource;
using corvantine::linkhost::SessionState;

namespace link_audio_input_renderer_test {

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kDeviceRate = 48000.0;
constexpr uint32_t kDeviceBlock = 96;  // 2000 microseconds at 48 kHz: block times are whole microseconds
constexpr uint64_t kHost0 = 10'000'000;
const Id kSenderSession{1, 2, 3, 4, 5, 6, 7, 8};

// The chunk's beats as the layer reports them: the sender stamps each chunk
// with the beat of its first frame on the session's shared grid, which the
// receiver numbers as its own timeline does.
std::pair<std::optional<double>, std::optional<double>> testSpan(const BufferInfo& info, const SessionState& state,
                                                                 double quantum) {
    if (info.sessionId != state.sessionId()) return {};
    const double begin = info.sessionBeatTime + beatOffset(state.beatOrigin(), quantum);
    return {begin, begin + double(info.numFrames) / info.sampleRate * info.tempo / 60.0};
}

SessionState sessionAt120() {
    ableton::link::ApiState api{};
    api.timeline = ableton::link::Timeline{ableton::link::Tempo{120.0}, ableton::link::Beats{0.0},
                                           std::chrono::microseconds{0}};
    return SessionState(api, true, kSenderSession);
}

// A sender of a 440 Hz sine at `rate`, sample 0 at time t0 (seconds).
struct Sender {
    double rate = 48000.0;
    double t0 = 9.0;
    uint32_t chunkFrames = 128;
    uint32_t channels = 2;
    double amp = 0.5;
    double beatShift = 0.0;  // added to every stamp
    double tempo = 120.0;    // what each chunk says of its tempo
    Id session = kSenderSession;
    uint64_t nextChunk = 0;
    uint64_t count = 1;

    double sampleAt(double n) const { return amp * std::sin(2 * kPi * 440.0 * n / rate); }
    BufferInfo infoFor(uint64_t chunk) const {
        BufferInfo info;
        info.numChannels = channels;
        info.numFrames = chunkFrames;
        info.sampleRate = uint32_t(rate);
        info.tempo = tempo;
        info.sessionId = session;
        info.sessionBeatTime = (t0 + double(chunk * chunkFrames) / rate) * 2.0 + beatShift;
        return info;
    }
    void send(LinkAudioInputRenderer& r, uint64_t chunk, uint64_t number) {
        std::vector<int16_t> s(std::size_t(chunkFrames) * channels);
        for (uint32_t f = 0; f < chunkFrames; ++f)
            for (uint32_t c = 0; c < channels; ++c)
                s[f * channels + c] = int16_t(std::lround(sampleAt(double(chunk * chunkFrames + f)) * 32767.0 *
                                                          (c == 0 ? 1.0 : -1.0)));
        LinkAudioSource::BufferHandle h{s.data(), infoFor(chunk)};
        h.info.count = number;
        r.onSourceBuffer(h);
    }
    // Every chunk complete by time `now`, with `skip` left out.
    void sendUntil(LinkAudioInputRenderer& r, double now, const std::function<bool(uint64_t)>& skip = {}) {
        while (t0 + double((nextChunk + 1) * chunkFrames) / rate <= now) {
            if (!skip || !skip(nextChunk)) send(r, nextChunk, count);
            ++count;
            ++nextChunk;
        }
    }
};

struct Rendered {
    std::vector<double> left, right;
    std::vector<uint32_t> returned;  // per block
    uint32_t firstSounding = ~0u;    // first block that delivered
};

class RendererTest : public ::testing::Test {
protected:
    corvantine::linkhost::HostLink link{120.0};
    corvantine::linkaudio::LinkAudio linkAudio{link};
    LinkAudioInputRenderer renderer{linkAudio, testSpan};
    SessionState state = sessionAt120();

    static uint64_t hostOf(uint32_t block) { return kHost0 + uint64_t(block) * 2000; }

    // Renders `blocks` blocks with the sender a little ahead of each one.
    Rendered run(Sender& sender, uint32_t blocks, const std::function<bool(uint64_t)>& skip = {}) {
        Rendered out;
        std::vector<double> l(kDeviceBlock), r(kDeviceBlock);
        for (uint32_t b = 0; b < blocks; ++b) {
            sender.sendUntil(renderer, double(hostOf(b)) / 1e6, skip);
            const uint32_t n = renderer.receive(l.data(), r.data(), kDeviceBlock, state, kDeviceRate, hostOf(b), 4.0);
            out.returned.push_back(n);
            if (n && out.firstSounding == ~0u) out.firstSounding = b;
            out.left.insert(out.left.end(), l.begin(), l.begin() + n);
            out.right.insert(out.right.end(), r.begin(), r.begin() + n);
        }
        return out;
    }

    // What the renderer should hold at output frame i of block b: the
    // sender's sound 50 ms (0.1 beat at 120 BPM) earlier, three frames late.
    static double expectedAt(const Sender& s, uint32_t block, uint32_t i) {
        const double t = double(hostOf(block)) / 1e6 + i / kDeviceRate - 0.05;
        return s.sampleAt((t - s.t0) * s.rate - 3.0) * 32767.0 / 32768.0;
    }
};

TEST_F(RendererTest, FollowsTheTimelineAtTheSenderRateOrAnother) {
    for (double rate : {48000.0, 44100.0}) {
        SCOPED_TRACE(rate);
        LinkAudioInputRenderer r(linkAudio, testSpan);
        Sender s;
        s.rate = rate;
        std::vector<double> l(kDeviceBlock), rr(kDeviceBlock);
        double worst = 0.0;
        for (uint32_t b = 0; b < 400; ++b) {
            s.sendUntil(r, double(hostOf(b)) / 1e6);
            const uint32_t n = r.receive(l.data(), rr.data(), kDeviceBlock, state, kDeviceRate, hostOf(b), 4.0);
            ASSERT_EQ(n, kDeviceBlock) << "block " << b << ": the sender is always ahead";
            for (uint32_t i = 4; i < kDeviceBlock && b > 0; ++i) {
                worst = std::max(worst, std::fabs(l[i] - expectedAt(s, b, i)));
                EXPECT_NEAR(rr[i], -l[i], 1e-4);
            }
        }
        EXPECT_LT(worst, 3e-3) << "the output is the sender's sound 50 ms back";
        const double ratio = rate / kDeviceRate;
        EXPECT_NEAR(r.lastDriftPpm(), (ratio - 1.0) * 1e6, 2.0);
        if (rate == kDeviceRate) {
            EXPECT_EQ(r.lastDriftPpm(), 0);
        }
        EXPECT_EQ(r.lastSampleRate(), uint32_t(rate));
        EXPECT_EQ(r.lastNumChannels(), 2u);
        EXPECT_NEAR(r.bufferedSeconds(), 0.05, 128 / rate + 1e-3) << "the latency target stays queued";
        EXPECT_EQ(r.networkGapBuffers() + r.duplicateCountCalls() + r.droppedSourceBuffers(), 0u);
    }
}

TEST_F(RendererTest, WaitsForALateSenderThenStartsAtTheExactFraction) {
    Sender s;
    s.t0 = 10.02;  // audio begins 20 ms after the first block, i.e. 70 ms before it is due
    s.sendUntil(renderer, 10.2);  // already queued, ahead of the target
    std::vector<double> l(kDeviceBlock), r(kDeviceBlock);
    uint32_t b = 0;
    for (; b < 200; ++b)
        if (renderer.receive(l.data(), r.data(), kDeviceBlock, state, kDeviceRate, hostOf(b), 4.0)) break;
    // The target (host − 50 ms) first reaches 10.02 s in the block starting at 10.070 s.
    ASSERT_EQ(b, 35u);
    // Target begin 10.02 s exactly: frame 0 of the first chunk; the cache
    // starts filled with that sample, so the first frames hold it.
    EXPECT_NEAR(l[0], 0.0, 1e-9);
    for (uint32_t i = 4; i < kDeviceBlock; ++i) EXPECT_NEAR(l[i], expectedAt(s, b, i), 3e-3) << i;

    // A start between frames: the first chunk begins 0.3 frames after the target.
    LinkAudioInputRenderer late(linkAudio, testSpan);
    Sender s2;
    s2.t0 = 10.02 - 0.7 / 48000.0;  // the target at 10.070 s lies 0.7 frames into it
    s2.sendUntil(late, 10.2);
    EXPECT_EQ(late.receive(l.data(), r.data(), kDeviceBlock, state, kDeviceRate, hostOf(34), 4.0), 0u);
    ASSERT_EQ(late.receive(l.data(), r.data(), kDeviceBlock, state, kDeviceRate, hostOf(35), 4.0), kDeviceBlock);
    for (uint32_t i = 4; i < kDeviceBlock; ++i) EXPECT_NEAR(l[i], expectedAt(s2, 35, i), 3e-3) << i;
}

TEST_F(RendererTest, AGapRestartsTheStreamAndIsCounted) {
    Sender s;
    // Chunks 600..603 (about 10 ms) never arrive.
    const Rendered out = run(s, 600, [](uint64_t c) { return c >= 600 && c < 604; });
    EXPECT_EQ(renderer.networkGapBuffers(), 4u);
    uint32_t silent = 0;
    for (uint32_t b = out.firstSounding; b < out.returned.size(); ++b) silent += out.returned[b] == 0 ? 1 : 0;
    // The missing 10.7 ms cover five or six blocks of 2 ms; the stream resumes afterwards.
    EXPECT_GE(silent, 4u);
    EXPECT_LE(silent, 7u);
    EXPECT_EQ(out.returned.back(), kDeviceBlock);
}

TEST_F(RendererTest, ARepeatedChunkIsCountedAndNotPlayedTwice) {
    Sender s;
    std::vector<double> l(kDeviceBlock), r(kDeviceBlock);
    double worst = 0.0;
    for (uint32_t b = 0; b < 300; ++b) {
        const uint64_t before = s.nextChunk;
        s.sendUntil(renderer, double(hostOf(b)) / 1e6);
        // Every fifth new chunk is delivered twice under the same number.
        if (s.nextChunk > before && (s.nextChunk - 1) % 5 == 0) s.send(renderer, s.nextChunk - 1, s.count - 1);
        const uint32_t n = renderer.receive(l.data(), r.data(), kDeviceBlock, state, kDeviceRate, hostOf(b), 4.0);
        ASSERT_EQ(n, kDeviceBlock) << b;
        for (uint32_t i = 4; i < kDeviceBlock && b > 0; ++i) worst = std::max(worst, std::fabs(l[i] - expectedAt(s, b, i)));
    }
    EXPECT_GT(renderer.duplicateCountCalls(), 0u);
    EXPECT_LT(worst, 3e-3);
}

TEST_F(RendererTest, NumberingCountsGapsAndRepeatsButNotTheFirst) {
    const struct {
        std::vector<uint64_t> numbers;
        uint64_t gaps, duplicates;
    } cases[] = {
        {{1, 2, 5}, 2, 0},
        {{5, 5}, 0, 1},
        {{7}, 0, 0},
        {{9, 3, 4}, 0, 0},  // a restarted sender counts nothing
    };
    for (const auto& c : cases) {
        LinkAudioInputRenderer r(linkAudio, testSpan);
        Sender s;
        for (std::size_t i = 0; i < c.numbers.size(); ++i) s.send(r, i, c.numbers[i]);
        EXPECT_EQ(r.networkGapBuffers(), c.gaps);
        EXPECT_EQ(r.duplicateCountCalls(), c.duplicates);
        EXPECT_EQ(r.totalSourceBufferCalls(), c.numbers.size());
    }
}

TEST_F(RendererTest, ChunksThatCannotBePlayedAreDroppedAndCounted) {
    const struct {
        const char* what;
        std::function<void(BufferInfo&)> spoil;
    } cases[] = {
        {"no frames", [](BufferInfo& i) { i.numFrames = 0; }},
        {"no channels", [](BufferInfo& i) { i.numChannels = 0; }},
        {"no rate", [](BufferInfo& i) { i.sampleRate = 0; }},
        {"no tempo", [](BufferInfo& i) { i.tempo = 0.0; }},
        {"tempo not a number", [](BufferInfo& i) { i.tempo = NAN; }},
        {"beat not finite", [](BufferInfo& i) { i.sessionBeatTime = INFINITY; }},
    };
    std::vector<int16_t> samples(2 * 128, 1000);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        LinkAudioInputRenderer r(linkAudio, testSpan);
        Sender s;
        s.t0 = 9.9;
        LinkAudioSource::BufferHandle h{samples.data(), s.infoFor(0)};
        h.info.count = 1;
        c.spoil(h.info);
        r.onSourceBuffer(h);
        EXPECT_EQ(r.droppedSourceBuffers(), 1u);
        std::vector<double> l(kDeviceBlock), rr(kDeviceBlock);
        EXPECT_EQ(r.receive(l.data(), rr.data(), kDeviceBlock, state, kDeviceRate, hostOf(0), 4.0), 0u);
    }
}

TEST_F(RendererTest, MonoFillsBothSidesAndOversizedChunksKeepTheSlot) {
    Sender s;
    s.channels = 1;
    s.chunkFrames = 1024;  // more than one datagram carries
    s.t0 = 10.0 - 0.001;  // 48 frames before the first block's target
    s.send(renderer, 0, 1);
    EXPECT_EQ(renderer.lastNumChannels(), 1u);
    std::vector<double> l(kDeviceBlock), r(kDeviceBlock);
    // The slot keeps 563 frames (11.7 ms) of the chunk: the first blocks play.
    ASSERT_EQ(renderer.receive(l.data(), r.data(), kDeviceBlock, state, kDeviceRate, kHost0 + 50000, 4.0), kDeviceBlock);
    for (uint32_t i = 0; i < kDeviceBlock; ++i) EXPECT_EQ(l[i], r[i]);
    EXPECT_NEAR(renderer.bufferedSeconds(), (563.0 - 48.0 - 96.0) / 48000.0, 1e-4);
}

TEST_F(RendererTest, StaleAndForeignAudioIsDiscardedBeforeTheStart) {
    Sender s;
    s.t0 = 8.0;
    s.sendUntil(renderer, 9.0);  // a second that lies wholly before the target
    std::vector<double> l(kDeviceBlock), r(kDeviceBlock);
    EXPECT_EQ(renderer.receive(l.data(), r.data(), kDeviceBlock, state, kDeviceRate, hostOf(0), 4.0), 0u);
    EXPECT_EQ(renderer.bufferedSeconds(), 0.f);

    LinkAudioInputRenderer r2(linkAudio, testSpan);
    Sender f2;
    f2.t0 = 9.9;
    std::vector<int16_t> samples(256, 100);
    for (uint64_t c = 0; c < 40; ++c) {
        LinkAudioSource::BufferHandle h{samples.data(), f2.infoFor(c)};
        h.info.sessionId = Id{9};
        h.info.count = c + 1;
        r2.onSourceBuffer(h);
    }
    EXPECT_EQ(r2.receive(l.data(), r.data(), kDeviceBlock, state, kDeviceRate, hostOf(0), 4.0), 0u);
    EXPECT_EQ(r2.totalSourceBufferCalls(), 40u);
}

TEST_F(RendererTest, AFullQueueDropsTheNewestChunk) {
    Sender s;
    for (uint64_t c = 0; c < LinkAudioInputRenderer::kQueueSlots + 3; ++c) s.send(renderer, c, c + 1);
    EXPECT_EQ(renderer.droppedSourceBuffers(), 3u);
}

TEST_F(RendererTest, LatencyMovesTheTargetAndDefaultsToFiftyMilliseconds) {
    EXPECT_DOUBLE_EQ(renderer.latencySeconds(), 0.05);
    renderer.setLatencySeconds(0.0);
    Sender s;
    s.t0 = 9.0;
    std::vector<double> l(kDeviceBlock), r(kDeviceBlock);
    // With no latency the block plays its own beats: the sender must be a
    // whole block ahead, so give it one block more than the others.
    for (uint32_t b = 0; b < 50; ++b) {
        s.sendUntil(renderer, double(hostOf(b + 3)) / 1e6);
        ASSERT_EQ(renderer.receive(l.data(), r.data(), kDeviceBlock, state, kDeviceRate, hostOf(b), 4.0), kDeviceBlock);
    }
    for (uint32_t i = 4; i < kDeviceBlock; ++i) {
        const double t = double(hostOf(49)) / 1e6 + i / kDeviceRate;
        EXPECT_NEAR(l[i], s.sampleAt((t - s.t0) * s.rate - 3.0) * 32767.0 / 32768.0, 3e-3);
    }
}

// A chunk from the owner's address with the next count but beats far from
// the stream, sent while the input plays: it is refused and counted, and the
// input neither waits for it, plays it, nor skips back.
TEST_F(RendererTest, AForgedChunkIsRefusedAndTheStreamPlaysOn) {
    const struct {
        const char* what;
        double beats;  // added to the next chunk's beats
    } cases[] = {
        {"20 beats ahead", 20.0},
        {"1,000 beats ahead", 1000.0},
        {"20 beats behind", -20.0},
        {"inside the audio already held", -0.05},
    };
    std::vector<int16_t> forged(2 * 128, 20000);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        LinkAudioInputRenderer r(linkAudio, testSpan);
        Sender s;
        std::vector<double> l(kDeviceBlock), rr(kDeviceBlock);
        double worst = 0.0;
        for (uint32_t b = 0; b < 600; ++b) {
            s.sendUntil(r, double(hostOf(b)) / 1e6);
            if (b == 100) {
                // The legitimate chunk of that count comes after it.
                LinkAudioSource::BufferHandle h{forged.data(), s.infoFor(s.nextChunk)};
                h.info.count = s.count;
                h.info.sessionBeatTime += c.beats;
                r.onSourceBuffer(h);
            }
            ASSERT_EQ(r.receive(l.data(), rr.data(), kDeviceBlock, state, kDeviceRate, hostOf(b), 4.0), kDeviceBlock)
                << "block " << b;
            for (uint32_t i = 4; i < kDeviceBlock && b > 0; ++i) worst = std::max(worst, std::fabs(l[i] - expectedAt(s, b, i)));
        }
        EXPECT_LT(worst, 3e-3) << "the sender's own sound, 50 ms back, throughout";
        EXPECT_EQ(r.droppedSourceBuffers(), 1u);
        EXPECT_NEAR(r.bufferedSeconds(), 0.05, 128 / 48000.0 + 1e-3) << "still connected";
    }
}

// A sender that learns a tempo change or a beat jump late jumps its stamps
// between two chunks of consecutive counts: the input plays on at its
// level, refuses nothing and counts the seam. An overlap of 0.04 beats used
// to be refused chunk by chunk and played as a gap, and a jump at the same
// tempo as silence. A jump further than the input plays across (0.25 s) is
// counted apart, and the stream begins again at once on the new stamps: the
// blocks it leaves unfilled are refill, not glitches.
TEST_F(RendererTest, AStampJumpIsASeamThatPlaysOn) {
    const struct {
        double jump, tempo;
        uint64_t seams, lost;
    } cases[] = {{-0.04, 126.0, 1, 0}, {0.04, 114.0, 1, 0}, {-0.1, 130.0, 1, 0}, {0.003, 121.0, 1, 0},
                 {0.1, 120.0, 1, 0},   {-0.1, 120.0, 1, 0}, {0.7, 130.0, 0, 1},  {-0.7, 130.0, 0, 1},
                 {0.7, 120.0, 0, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.jump << " beats at " << c.tempo << " BPM");
        LinkAudioInputRenderer r(linkAudio, testSpan);
        Sender s;
        std::vector<double> l(kDeviceBlock), rr(kDeviceBlock);
        uint32_t glitches = 0, silent = 0;
        uint64_t refillBefore = 0;
        for (uint32_t b = 0; b < 500; ++b) {
            if (b == 150) {
                s.beatShift += c.jump;
                s.tempo = c.tempo;
                refillBefore = r.refillBlocks();
            }
            s.sendUntil(r, double(hostOf(b)) / 1e6);
            const uint32_t n = r.receive(l.data(), rr.data(), kDeviceBlock, state, kDeviceRate, hostOf(b), 4.0);
            glitches += r.takeGlitchBlocks();
            if (c.lost) {
                silent += b >= 150 && n == 0 ? 1 : 0;
                continue;
            }
            ASSERT_EQ(n, kDeviceBlock) << "block " << b;
            double peak = 0.0;
            for (double v : l) peak = std::max(peak, std::fabs(v));
            ASSERT_GT(peak, 0.5 * s.amp) << "block " << b << " below half the level";
        }
        EXPECT_EQ(r.seams(), c.seams);
        EXPECT_EQ(r.lostSeams(), c.lost);
        EXPECT_EQ(glitches, 0u);
        if (c.lost) {
            EXPECT_GT(silent, 0u) << "the audio it cost";
            EXPECT_EQ(r.refillBlocks() - refillBefore, silent) << "every block of it counted as refill";
        } else {
            EXPECT_EQ(r.droppedSourceBuffers(), 0u);
        }
    }
}

// A sender cuts its blocks where a datagram fills, so chunks of any size
// down to one frame follow each other, stamped to whole microbeats as the
// wire carries them. A chunk of one frame that meets the one before adds
// exactly a frame, and was refused as a repeat about half the time.
TEST_F(RendererTest, ChunksOfAnySizeDownToOneFramePlayWhole) {
    const Sender s;
    const uint32_t sizes[] = {1, 127, 2, 281, 1, 1, 96, 280, 3};
    std::vector<double> l(kDeviceBlock), rr(kDeviceBlock);
    uint64_t sent = 0, count = 1;
    std::size_t next = 0;
    double worst = 0.0;
    for (uint32_t b = 0; b < 600; ++b) {
        const double now = double(hostOf(b)) / 1e6;
        for (uint32_t n = sizes[next]; s.t0 + double(sent + n) / s.rate <= now; n = sizes[next]) {
            std::vector<int16_t> samples(2 * n);
            for (uint32_t f = 0; f < n; ++f)
                samples[2 * f] = samples[2 * f + 1] = int16_t(std::lround(s.sampleAt(double(sent + f)) * 32767.0));
            LinkAudioSource::BufferHandle h{samples.data(), s.infoFor(0)};
            h.info.numFrames = n;
            h.info.count = count++;
            h.info.sessionBeatTime = std::round((s.t0 + double(sent) / s.rate) * 2.0 * 1e6) / 1e6;
            renderer.onSourceBuffer(h);
            sent += n;
            next = (next + 1) % std::size(sizes);
        }
        ASSERT_EQ(renderer.receive(l.data(), rr.data(), kDeviceBlock, state, kDeviceRate, hostOf(b), 4.0), kDeviceBlock)
            << "block " << b;
        for (uint32_t i = 4; i < kDeviceBlock && b > 0; ++i) worst = std::max(worst, std::fabs(l[i] - expectedAt(s, b, i)));
    }
    EXPECT_LT(worst, 3e-3) << "the sender's own sound, 50 ms back, throughout";
    EXPECT_EQ(renderer.droppedSourceBuffers(), 0u);
}

// A node joins whose session both ends adopt, and that session's timeline
// runs 0.8 beats behind the old one. What was held from the old session
// sorted ahead of the new chunks, and 0.4 s later refused them as repeats
// where the two timelines' beats met, draining the input.
TEST_F(RendererTest, AChangeOfSessionLeavesNoChunkOfTheOldTimelineInTheWay) {
    const Id kJoined{8, 7, 6, 5, 4, 3, 2, 1};
    ableton::link::ApiState api{};
    api.timeline = ableton::link::Timeline{ableton::link::Tempo{120.0}, ableton::link::Beats{0.0},
                                           std::chrono::microseconds{400'000}};
    const SessionState joined(api, true, kJoined);
    Sender s;
    std::vector<double> l(kDeviceBlock), rr(kDeviceBlock);
    constexpr uint32_t kMove = 150;
    uint32_t firstAfter = 0;
    for (uint32_t b = 0; b < 700; ++b) {
        if (b == kMove) {
            s.session = kJoined;
            s.beatShift = -0.8;
        }
        s.sendUntil(renderer, double(hostOf(b)) / 1e6);
        const uint32_t n =
            renderer.receive(l.data(), rr.data(), kDeviceBlock, b < kMove ? state : joined, kDeviceRate, hostOf(b), 4.0);
        if (b < kMove || (firstAfter == 0 && n == 0)) continue;
        if (firstAfter == 0) firstAfter = b;
        ASSERT_EQ(n, kDeviceBlock) << "block " << b << ": the input went quiet again after the move";
        double peak = 0.0;
        for (double v : l) peak = std::max(peak, std::fabs(v));
        ASSERT_GT(peak, 0.5 * s.amp) << "block " << b << " below half the level";
    }
    EXPECT_GT(firstAfter, kMove);
    EXPECT_LE(firstAfter, kMove + 30) << "plays again once the latency has filled";
    EXPECT_EQ(renderer.droppedSourceBuffers(), 0u);
}

// Each block an input leaves unfilled is counted by its cause: a playing
// stream's late or lost chunks are glitches (the bridge's underruns); the
// blocks a peer sends nothing for long are its absence, counted from where
// its audio ran out; and a stream that begins again (after the peer's
// return, at a change of session in either order, at a new latency) refills
// its latency, which is no glitch. The clock that times arrivals and
// absences is the blocks' own.
TEST_F(RendererTest, UnfilledBlocksAreCountedByTheirCause) {
    const Id kJoined{8, 7, 6, 5, 4, 3, 2, 1};
    ableton::link::ApiState api{};
    api.timeline = ableton::link::Timeline{ableton::link::Tempo{120.0}, ableton::link::Beats{0.0},
                                           std::chrono::microseconds{400'000}};
    const SessionState joined(api, true, kJoined);
    // The sender begins 50 ms after the first block, which starts at 10 s
    // (block b at 10 s + 2 ms × b); its chunks are 128 frames each.
    constexpr double kBegins = 10.05;
    const auto chunkAt = [](double t) { return uint64_t((t - kBegins) * 48000.0 / 128.0); };
    struct Case {
        const char* what;
        // Chunks not sent when due; sent at `resend` (seconds) instead, if
        // that is not 0.
        uint64_t skipFrom = 0, skipTo = 0;
        double resend = 0.0;
        // Blocks from which the sender, the receiver move to kJoined.
        uint32_t senderMoves = ~0u, receiverMoves = ~0u;
        uint32_t latencyAt = ~0u;
        uint32_t glitchesMin, glitchesMax;
        bool refill, absent;
    };
    const Case cases[] = {
        {"a running stream", 0, 0, 0, ~0u, ~0u, ~0u, 0, 0, false, false},
        {"10 ms of chunks lost", chunkAt(10.6), chunkAt(10.6) + 4, 0, ~0u, ~0u, ~0u, 4, 7, false, false},
        // Held audio lasts to 10.65 s; the late chunks play at once from 10.72 s.
        {"120 ms of chunks late", chunkAt(10.6), chunkAt(10.72), 10.72, ~0u, ~0u, ~0u, 33, 40, false, false},
        {"the sender gone 0.6 s and back", chunkAt(10.6), chunkAt(11.2), 0, ~0u, ~0u, ~0u, 0, 0, true, true},
        {"an adoption, the receiver first", 0, 0, 0, 320, 300, ~0u, 0, 0, true, false},
        {"an adoption, the sender first", 0, 0, 0, 300, 320, ~0u, 0, 0, true, false},
        {"the latency raised to 150 ms", 0, 0, 0, ~0u, ~0u, 300, 0, 0, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        int64_t now = 0;
        LinkAudioInputRenderer r(linkAudio, testSpan, [&now] { return now; });
        Sender s;
        s.t0 = kBegins;
        std::vector<double> l(kDeviceBlock), rr(kDeviceBlock);
        uint64_t glitches = 0, refillBefore = 0, absentBefore = 0;
        bool resent = false;
        for (uint32_t b = 0; b < 900; ++b) {
            now = int64_t(hostOf(b));
            const double t = double(hostOf(b)) / 1e6;
            if (b == c.senderMoves) {
                s.session = kJoined;
                s.beatShift = -0.8;
            }
            if (b == c.latencyAt) r.setLatencySeconds(0.15);
            s.sendUntil(r, t, [&](uint64_t k) { return k >= c.skipFrom && k < c.skipTo; });
            if (c.resend > 0.0 && !resent && t >= c.resend) {
                for (uint64_t k = c.skipFrom; k < c.skipTo; ++k) s.send(r, k, k + 1);
                resent = true;
            }
            r.receive(l.data(), rr.data(), kDeviceBlock, b >= c.receiverMoves ? joined : state, kDeviceRate,
                      hostOf(b), 4.0);
            const uint32_t g = r.takeGlitchBlocks();
            if (b < 200) {
                // Before the first chunk the peer has not begun; then the
                // latency fills: neither is a glitch.
                ASSERT_EQ(g, 0u) << "block " << b;
                refillBefore = r.refillBlocks();
                absentBefore = r.absentBlocks();
                continue;
            }
            glitches += g;
        }
        EXPECT_GT(refillBefore, 0u) << "the first fill";
        EXPECT_GT(absentBefore, 0u) << "the blocks before the first chunk";
        EXPECT_GE(glitches, c.glitchesMin);
        EXPECT_LE(glitches, c.glitchesMax);
        EXPECT_EQ(r.refillBlocks() > refillBefore, c.refill) << r.refillBlocks() - refillBefore;
        EXPECT_EQ(r.absentBlocks() > absentBefore, c.absent) << r.absentBlocks() - absentBefore;
    }
}

// A peer counts as absent once nothing came for the latency and 0.1 s,
// from its last chunk or, before any, from the subscription: the bridge
// then lets the input follow its names to a channel that plays.
TEST_F(RendererTest, APeerIsAbsentOnceQuietForTheLatencyAndATenthOfASecond) {
    int64_t now = 1'000'000;
    LinkAudioInputRenderer r(linkAudio, testSpan, [&now] { return now; });
    r.setLatencySeconds(0.2);
    const int64_t absence = 300'000;
    r.subscribe(Id{4});
    now += absence - 1;
    EXPECT_FALSE(r.peerAbsent()) << "a subscription just made";
    now += 1;
    EXPECT_TRUE(r.peerAbsent()) << "nothing since the subscription";
    Sender s;
    s.send(r, 0, 1);
    EXPECT_FALSE(r.peerAbsent());
    now += absence - 1;
    EXPECT_FALSE(r.peerAbsent());
    now += 1;
    EXPECT_TRUE(r.peerAbsent()) << "nothing since the last chunk";
    r.unsubscribe();
}

// A chunk held back by the network leaves a hole; a forged one that begins
// in the hole's later half lies mostly over the chunk after it, so it would
// play over audio already held: it is refused, and the held-back chunk that
// comes after it fills the hole.
TEST_F(RendererTest, AChunkLyingMostlyOverTheNextIsRefused) {
    Sender s;
    std::vector<int16_t> forged(2 * 128, 20000);
    std::vector<double> l(kDeviceBlock), rr(kDeviceBlock);
    std::optional<uint64_t> held;
    uint64_t heldNumber = 0;
    bool delivered = false;
    double worst = 0.0;
    for (uint32_t b = 0; b < 600; ++b) {
        if (b == 100) {
            held = s.nextChunk;
            heldNumber = s.count;
        }
        s.sendUntil(renderer, double(hostOf(b)) / 1e6, [&](uint64_t c) { return held && c == *held; });
        if (held && !delivered && s.nextChunk > *held + 1) {
            LinkAudioSource::BufferHandle h{forged.data(), s.infoFor(*held)};
            h.info.count = heldNumber;
            h.info.sessionBeatTime += 0.6 * double(s.chunkFrames) / s.rate * 2.0;  // 0.6 chunk at 120 BPM
            renderer.onSourceBuffer(h);
            s.send(renderer, *held, heldNumber);
            delivered = true;
        }
        ASSERT_EQ(renderer.receive(l.data(), rr.data(), kDeviceBlock, state, kDeviceRate, hostOf(b), 4.0), kDeviceBlock)
            << "block " << b;
        for (uint32_t i = 4; i < kDeviceBlock && b > 0; ++i) worst = std::max(worst, std::fabs(l[i] - expectedAt(s, b, i)));
    }
    ASSERT_TRUE(delivered);
    EXPECT_LT(worst, 3e-3) << "the sender's own sound, 50 ms back, throughout";
    EXPECT_EQ(renderer.droppedSourceBuffers(), 1u);
}

// A stream whose beats all lie far from the local timeline is dropped chunk
// by chunk; once the audio held before runs out, nothing reads as buffered,
// which the input's row reports as a dropout.
TEST_F(RendererTest, AStreamOutsideThePlayingWindowIsDroppedAndLeavesNothingBuffered) {
    for (const bool playingFirst : {true, false}) {
        SCOPED_TRACE(playingFirst ? "after playing" : "from the start");
        LinkAudioInputRenderer r(linkAudio, testSpan);
        Sender s;
        std::vector<double> l(kDeviceBlock), rr(kDeviceBlock);
        uint32_t b = 0;
        if (playingFirst)
            for (; b < 100; ++b) {
                s.sendUntil(r, double(hostOf(b)) / 1e6);
                ASSERT_EQ(r.receive(l.data(), rr.data(), kDeviceBlock, state, kDeviceRate, hostOf(b), 4.0), kDeviceBlock);
            }
        const uint64_t firstShifted = s.nextChunk;
        s.beatShift = 20.0;
        uint32_t played = 0;
        for (const uint32_t end = b + 100; b < end; ++b) {
            s.sendUntil(r, double(hostOf(b)) / 1e6);
            played += r.receive(l.data(), rr.data(), kDeviceBlock, state, kDeviceRate, hostOf(b), 4.0) ? 1 : 0;
        }
        EXPECT_LE(played, 26u) << "at most the 50 ms held before";
        EXPECT_LT(r.bufferedSeconds(), 0.005f);
        EXPECT_EQ(r.droppedSourceBuffers(), r.totalSourceBufferCalls() - (playingFirst ? firstShifted : 0));
    }
}

// A sender of a ramp: each sample holds its own frame number, so the output
// shows which sender frame is playing. Its beats follow the session timeline
// as it was at their time: `before` until `change`, then `after` (and
// `later` from `change2`), stamped on the session's shared grid as the layer
// stamps them.
struct RampSender {
    double rate = 24000.0;
    double t0 = 9.9;
    uint32_t chunkFrames = 128;
    double change = 10.3;
    const SessionState* before = nullptr;
    const SessionState* after = nullptr;
    double change2 = 1e9;
    const SessionState* later = nullptr;
    uint64_t next = 0;

    const SessionState& at(double t) const { return t < change ? *before : t < change2 ? *after : *later; }
    double beatAt(double t) const {
        const double us = std::floor(t * 1e6);
        return at(t).beatAtTime(std::chrono::microseconds(int64_t(us)), 4.0) - beatOffset(at(t).beatOrigin(), 4.0) +
               (t * 1e6 - us) * at(t).tempo() / 60e6;
    }
    void sendUntil(LinkAudioInputRenderer& r, double now) {
        std::vector<int16_t> samples(2 * chunkFrames);
        while (t0 + double((next + 1) * chunkFrames) / rate <= now) {
            const double t = t0 + double(next * chunkFrames) / rate;
            for (uint32_t f = 0; f < chunkFrames; ++f)
                samples[2 * f] = samples[2 * f + 1] = int16_t(next * chunkFrames + f);
            BufferInfo info;
            info.numChannels = 2;
            info.numFrames = chunkFrames;
            info.sampleRate = uint32_t(rate);
            info.tempo = at(t).tempo();
            info.sessionId = kSenderSession;
            info.sessionBeatTime = beatAt(t);
            info.count = ++next;
            r.onSourceBuffer(LinkAudioSource::BufferHandle{samples.data(), info});
        }
    }
};

// A third node changes the tempo, and the sender and the receiver each
// learn it at their own time. Until the sender learns it stamps its audio on
// the old timeline, and where it learns its stamps jump; until the receiver
// learns it plays on the old one, and where it learns (more than a latency
// after the change) its own target jumps, back at a decrease. Either way the
// input reads no faster than a little over the rate, plays through
// without a silent block or a step back, and is back on the sender's stamps
// a latency late once the offset is taken back.
TEST_F(RendererTest, ASenderOrReceiverThatLearnsATempoChangeLateIsPlayedThrough) {
    const struct {
        double from, to, senderLate, receiverLate;
    } cases[] = {
        {120, 180, 0.06, 0}, {180, 120, 0.06, 0},    {120, 240, 0.06, 0},    {180, 120, 0, 0.1},     {150, 110, 0, 0.18},
        {120, 180, 0, 0.1},  {190, 120, 0.12, 0.06}, {190, 120, 0.06, 0.15}, {110, 190, 0.15, 0.08}, {170, 120, 0.16, 0.16},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.from << " to " << c.to << ", the sender " << c.senderLate
                                          << " s late, the receiver " << c.receiverLate << " s");
        LinkAudioInputRenderer r(linkAudio, testSpan);
        RampSender s;
        // A slow ramp, so that its frame numbers stay within 16 bits for 2.2 s.
        s.rate = 12000.0;
        const double tc = s.change;
        s.change = tc + c.senderLate;
        const double learns = tc + c.receiverLate;
        SessionState before = state, after = state;
        before.setTempo(c.from, std::chrono::microseconds(0));
        after.setTempo(c.from, std::chrono::microseconds(0));
        after.setTempo(c.to, std::chrono::microseconds(std::llround(tc * 1e6)));
        s.before = &before;
        s.after = &after;
        std::vector<double> l(kDeviceBlock), rr(kDeviceBlock);
        std::vector<double> heard, expected;
        double fastest = 1.0;
        for (uint32_t b = 0; b < 1100; ++b) {
            const double now = double(hostOf(b)) / 1e6;
            s.sendUntil(r, now);
            const uint32_t n =
                r.receive(l.data(), rr.data(), kDeviceBlock, now >= learns ? after : before, kDeviceRate, hostOf(b), 4.0);
            if (n == 0) {
                ASSERT_TRUE(heard.empty()) << "a silent block " << b << " after the input had started";
                continue;
            }
            const double first = l[0] * 32768.0;
            for (uint32_t i = 0; i < n; ++i) {
                heard.push_back(l[i] * 32768.0);
                expected.push_back((now + i / kDeviceRate - 0.05 - s.t0) * s.rate - 3.0);
            }
            if (heard.size() > 2 * kDeviceBlock)
                fastest = std::max(fastest, (heard.back() - first) / double(kDeviceBlock - 1) * kDeviceRate / s.rate);
        }
        double worstLate = 0.0;
        // From where the first frames fetched have filled the interpolation.
        for (std::size_t k = 16; k < heard.size(); ++k) {
            ASSERT_GE(heard[k], heard[k - 1] - 1e-3) << "went back at output frame " << k;
            if (expected[k] > (tc + 1.6 - s.t0) * s.rate) worstLate = std::max(worstLate, std::fabs(heard[k] - expected[k]));
        }
        EXPECT_LT(fastest, 1.0 + LinkAudioInputRenderer::kMaxSpeedUp + 0.01) << "read no faster than that";
        EXPECT_LT(worstLate, 0.05) << "each sender frame a latency after it was due, once the offset is taken back";
        // The change falls inside a chunk: the sender stamps the next one off
        // its end, on the new line. A receiver that learns it more than the
        // latency late has its own target moved too: the same change, one
        // seam.
        EXPECT_EQ(r.seams(), 1u);
        EXPECT_EQ(r.lostSeams(), 0u);
        EXPECT_EQ(r.droppedSourceBuffers(), 0u);
    }
}

// The session tempo steps while an input plays: the input goes on from where
// it was, with no silent block and without going back, and plays each sender
// frame a latency after it was due.
TEST_F(RendererTest, ATempoStepKeepsThePlayPositionContinuous) {
    const struct {
        double latency, from, to;
        bool midChunk;  // the sender's tempo changed inside a chunk: its beats have a seam
    } cases[] = {
        {0.02, 120, 180, false}, {0.05, 120, 180, false}, {0.2, 120, 180, false}, {0.05, 180, 120, false},
        {0.2, 180, 120, false},  {0.2, 60, 240, false},   {0.05, 120, 180, true}, {0.05, 180, 120, true},
        {0.5, 120, 180, false}, {0.5, 180, 240, false}, {0.5, 240, 120, false}, {0.5, 120, 200, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.latency << " s, " << c.from << " to " << c.to
                                          << (c.midChunk ? ", mid-chunk" : ""));
        LinkAudioInputRenderer r(linkAudio, testSpan);
        r.setLatencySeconds(c.latency);
        RampSender s;
        // A long latency starts later and plays longer: the step comes once
        // it plays, and a slower ramp keeps within 16 bits.
        const bool longer = c.latency > 0.3;
        if (longer) {
            s.rate = 12000.0;
            s.change = s.t0 + 66.0 * s.chunkFrames / s.rate;  // 10.604 s, where a chunk begins
        }
        const uint32_t blocks = longer ? 900 : 450;
        if (c.midChunk) s.change += 0.5 * s.chunkFrames / s.rate;
        SessionState before = state, after = state;
        before.setTempo(c.from, std::chrono::microseconds(0));
        after.setTempo(c.from, std::chrono::microseconds(0));
        after.setTempo(c.to, std::chrono::microseconds(std::llround(s.change * 1e6)));
        s.before = &before;
        s.after = &after;

        std::vector<double> l(kDeviceBlock), rr(kDeviceBlock);
        std::vector<double> heard;  // sender frames, from the first block that played
        std::vector<double> expected;
        for (uint32_t b = 0; b < blocks; ++b) {
            const double now = double(hostOf(b)) / 1e6;
            s.sendUntil(r, now);
            const SessionState& st = now >= s.change ? after : before;
            const uint32_t n = r.receive(l.data(), rr.data(), kDeviceBlock, st, kDeviceRate, hostOf(b), 4.0);
            if (n == 0) {
                ASSERT_TRUE(heard.empty()) << "a silent block " << b << " after the input had started";
                continue;
            }
            for (uint32_t i = 0; i < n; ++i) {
                heard.push_back(l[i] * 32768.0);
                expected.push_back((now + i / kDeviceRate - c.latency - s.t0) * s.rate - 3.0);
            }
        }
        // Heard from where the target reached the first chunk.
        ASSERT_GT(heard.size(), size_t(double(blocks) - 50.0 - c.latency * 500.0) * kDeviceBlock);
        double worst = 0.0, worstAfter = 0.0, biggestStep = 0.0;
        for (std::size_t k = 16; k < heard.size(); ++k) {
            ASSERT_GE(heard[k], heard[k - 1] - 1e-3) << "went back at output frame " << k;
            biggestStep = std::max(biggestStep, heard[k] - heard[k - 1]);
            const double err = std::fabs(heard[k] - expected[k]);
            worst = std::max(worst, err);
            // Where the seam was bridged, from 50 ms after its turn.
            if (expected[k] > (s.change + 0.05 - s.t0) * s.rate) worstAfter = std::max(worstAfter, err);
        }
        EXPECT_LT(worstAfter, 0.05) << "each sender frame a latency after it was due";
        if (!c.midChunk) {
            EXPECT_LT(worst, 0.05);
        } else {
            EXPECT_LT(biggestStep, 0.5 + s.chunkFrames / 2.0) << "skips no more than the seam";
        }
        EXPECT_EQ(r.droppedSourceBuffers() + r.networkGapBuffers(), 0u);
    }
}

// The session's timeline jumps, made by one node, and the sender and the
// receiver each learn it at their own time; or one of them renumbers its
// beats by a bar, which keeps the phase. A jump the input can carry (its
// latency, and never less than 0.25 s) is played across: no silent block,
// the sender's frames never go back, one seam for both ends, and once both
// have it each sender frame plays a latency after it was due. A larger one
// is one lost seam, and the stream starts again at once: quiet only until
// the moved audio is due, those blocks refill. A renumbering moves nothing.
// A jump used to silence the input until the target met the held audio
// again (a second for two beats), a renumbering back by a bar for the
// latency, and neither counted a seam.
TEST_F(RendererTest, ABeatJumpIsPlayedAcrossOrStartsAgainAndARenumberingMovesNothing) {
    enum class Who { Session, Sender, Receiver };
    const struct {
        const char* what;
        Who who;
        double beats, quantum, senderLate, receiverLate, latency;
        uint64_t seams, lost;
        double again = 0.0;  // beats of a second jump 0.1 s after the first, learned as late
    } cases[] = {
        {"+0.1, the sender first", Who::Session, 0.1, 4, 0.0, 0.03, 0.05, 1, 0},
        {"-0.1, the receiver first", Who::Session, -0.1, 4, 0.03, 0.0, 0.05, 1, 0},
        {"+0.4, both late", Who::Session, 0.4, 4, 0.02, 0.06, 0.05, 1, 0},
        {"-0.4, the receiver first", Who::Session, -0.4, 4, 0.08, 0.01, 0.05, 1, 0},
        {"+2, the sender first", Who::Session, 2.0, 8, 0.0, 0.03, 0.05, 0, 1},
        {"-2, the sender first", Who::Session, -2.0, 8, 0.0, 0.03, 0.05, 0, 1},
        {"+2, the receiver first", Who::Session, 2.0, 8, 0.03, 0.0, 0.05, 0, 1},
        {"-2, the receiver first", Who::Session, -2.0, 8, 0.03, 0.0, 0.05, 0, 1},
        {"+2 within a latency of 1.2 s", Who::Session, 2.0, 8, 0.0, 0.03, 1.2, 1, 0},
        {"two jumps, the sender learns both first", Who::Session, 0.1, 4, 0.0, 0.15, 0.05, 2, 0, 0.1},
        {"the receiver renumbered by -4", Who::Receiver, -4.0, 4, 0.0, 0.0, 0.05, 0, 0},
        {"the receiver renumbered by +4", Who::Receiver, 4.0, 4, 0.0, 0.0, 0.05, 0, 0},
        {"the sender renumbered by -4", Who::Sender, -4.0, 4, 0.0, 0.0, 0.05, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        LinkAudioInputRenderer r(linkAudio, testSpan);
        r.setLatencySeconds(c.latency);
        RampSender s;
        s.rate = 12000.0;
        const bool longer = c.latency > 0.5;
        if (longer) s.t0 = 9.0;
        const double tc = 10.4;
        // Whoever makes the move has it at once, the others when they learn it.
        const auto moved = [&](const SessionState& from, double when, double beatsAt) {
            SessionState m = from;
            const auto at = std::chrono::microseconds(std::llround(when * 1e6));
            m.forceBeatAtTime(m.beatAtTime(at, c.quantum) + beatsAt, at, c.quantum);
            return m;
        };
        const SessionState after = moved(state, tc, c.beats);
        const SessionState later = c.again != 0.0 ? moved(after, tc + 0.1, c.again) : after;
        s.change = c.who == Who::Receiver ? 1e9 : tc + c.senderLate;
        s.change2 = s.change + 0.1;
        const double learns = c.who == Who::Sender ? 1e9 : tc + c.receiverLate;
        s.before = &state;
        s.after = &after;
        s.later = &later;
        std::vector<double> l(kDeviceBlock), rr(kDeviceBlock);
        std::vector<double> heard, expected;
        // Where the stream began again: its first frames fill the
        // interpolation from the first sample.
        std::size_t resumed = 0;
        uint32_t silentAfterStart = 0, glitches = 0;
        uint64_t refillBefore = 0;
        for (uint32_t b = 0; b < 900; ++b) {
            const double now = double(hostOf(b)) / 1e6;
            s.sendUntil(r, now);
            if (now < tc) refillBefore = r.refillBlocks();
            const SessionState& mine = now >= learns + 0.1 ? later : now >= learns ? after : state;
            const uint32_t n = r.receive(l.data(), rr.data(), kDeviceBlock, mine, kDeviceRate, hostOf(b), 4.0);
            glitches += r.takeGlitchBlocks();
            if (n == 0) {
                silentAfterStart += heard.empty() ? 0 : 1;
                continue;
            }
            ASSERT_TRUE(!heard.empty() || now < tc) << "nothing heard before the move";
            if (silentAfterStart > 0 && resumed == 0) resumed = heard.size();
            for (uint32_t i = 0; i < n; ++i) {
                heard.push_back(l[i] * 32768.0);
                expected.push_back((now + i / kDeviceRate - c.latency - s.t0) * s.rate - 3.0);
            }
        }
        EXPECT_EQ(r.seams(), c.seams);
        EXPECT_EQ(r.lostSeams(), c.lost);
        EXPECT_EQ(glitches, 0u);
        if (c.lost) {
            const double learnt = std::max(c.senderLate, c.receiverLate) - std::min(c.senderLate, c.receiverLate);
            EXPECT_GT(silentAfterStart, 0u);
            EXPECT_LE(silentAfterStart, uint32_t((learnt + c.latency) / 0.002) + 8u)
                << "quiet only until the moved audio is due";
            EXPECT_EQ(r.refillBlocks() - refillBefore, silentAfterStart) << "every quiet block is refill";
        } else {
            EXPECT_EQ(silentAfterStart, 0u);
            EXPECT_EQ(r.droppedSourceBuffers(), 0u);
        }
        double worstLate = 0.0;
        std::size_t back = 0;
        for (std::size_t k = 16; k < heard.size(); ++k) {
            if (heard[k] < heard[k - 1] - 1e-3 && k >= resumed + 16) ++back;
            if (expected[k] > (tc + 0.6 - s.t0) * s.rate) worstLate = std::max(worstLate, std::fabs(heard[k] - expected[k]));
        }
        EXPECT_EQ(back, 0u) << "the sender's frames went back";
        EXPECT_LT(worstLate, 0.05) << "each sender frame a latency after it was due, once both have the move";
    }
}

}  // namespace

}  // namespace link_audio_input_renderer_test
