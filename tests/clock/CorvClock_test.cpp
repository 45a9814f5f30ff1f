/*
 * Drives a CorvClock through its setters and publishers and reads the results back from raw shared
 * memory, the metrics atomics or its getters. The fixture points the clock at regions of
 * ring_buffer_storage, which SetUp refills for each test, so a bound clock writes where an outside
 * reader would look. Link tests change the visibility and watch flags, sinks and figures follow.
 * The private network has to be entered before the first clock is built, and without it the
 * fixture's tests skip.
 */
#include "clock/CorvClock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstring>
#include <thread>

#include "layout/CorvLayout.h"
#include "NetNamespace.h"
#include "clock/LinkSession.h"

namespace corv_clock_test {

namespace {

// Link multicasts once enabled: every test here runs in a network of its own.
const std::string& privateNetwork() {
    // The static local makes the attempt once per process and keeps its outcome. A non-empty
    // result is the reason for failure, which SetUp prints when it skips.
    static const std::string why = e2e::enterPrivateNetwork();
    return why;
}
// Before any clock exists: Link's threads stay in the namespace they start in.
[[maybe_unused]] const bool kEnteredEarly = !privateNetwork().empty();

// The clock is a member, so it is constructed before SetUp runs, even for a test that then skips.
// Entering the namespace in SetUp would therefore be too late.
class CorvClockTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!privateNetwork().empty()) GTEST_SKIP() << "needs a private network namespace: " << privateNetwork();
        // A non-zero fill makes any state byte that binding fails to write show up as garbage
        // instead of passing for a zero default.
        std::memset(ring_buffer_storage + CORVCLOCK_STATE_START, 0xAB, CORVCLOCK_STATE_SIZE);
        // The sequence has to start at 0, because the sample clock test expects exactly 2 after
        // one publish.
        std::memset(ring_buffer_storage + SAMPLE_CLOCK_START, 0, SAMPLE_CLOCK_SIZE);
        std::memset(static_cast<void*>(&metrics), 0, sizeof metrics);
    }
    uint8_t* stateRegion() { return ring_buffer_storage + CORVCLOCK_STATE_START; }
    SampleClockArea* sampleArea() {
        return reinterpret_cast<SampleClockArea*>(ring_buffer_storage + SAMPLE_CLOCK_START);
    }
    CorvClock clock;
    PerformanceMetrics metrics;
};

// At shutdown the segment goes while Link's thread still writes the state:
// the unbind moves it back into the clock's own memory, values and all, and
// returns only when a write begun into the segment has ended (a server
// under the thread checker died writing the tempo into the unmapped segment).
TEST_F(CorvClockTest, UnbindingMovesTheStateBackAndWaitsForAWriteIntoTheSegment) {
    clock.bindStateToShm(stateRegion());
    // Set after binding, so this value is written to the segment alone and can only survive if the
    // unbind copies it back.
    clock.setIsPlaying(true, 3900000000.5);
    std::atomic<bool> holding{false}, unbound{false};
    std::thread link([&] {
        // The use pins the state it obtained until the lambda returns, so the unbind on the main
        // thread cannot finish before then.
        const CorvClock::StateUse use(clock);
        EXPECT_EQ(reinterpret_cast<uint8_t*>(use.get()), stateRegion());
        holding = true;
        // Once the unbind has moved the pointer it waits for this use.
        const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        // The pointer is expected to leave the segment while the old use is still held. The
        // ten-second limit turns an unbind that never moves it into a failure instead of a hang.
        while (reinterpret_cast<uint8_t*>(clock.state()) == stateRegion() && std::chrono::steady_clock::now() < giveUp)
            std::this_thread::yield();
        EXPECT_NE(reinterpret_cast<uint8_t*>(clock.state()), stateRegion()) << "the unbind left the state in the segment";
        EXPECT_FALSE(unbound.load()) << "the unbind returned while a write into the segment was under way";
    });
    while (!holding) std::this_thread::yield();
    // Called only after `holding` is set, so the other thread is certain to have its use of the
    // segment open.
    clock.bindStateToShm(nullptr);
    unbound = true;
    link.join();
    const uint8_t* now = reinterpret_cast<const uint8_t*>(clock.state());
    // Checks the whole region, since a pointer anywhere inside it would dangle once the segment is
    // unmapped.
    EXPECT_TRUE(now < stateRegion() || now >= stateRegion() + CORVCLOCK_STATE_SIZE) << "still in the segment";
    EXPECT_TRUE(clock.isPlaying());
    EXPECT_DOUBLE_EQ(clock.getBpm(), 120.0);
    // A use opened after the unbind must get the clock's own copy, the same one state() reports.
    const CorvClock::StateUse after(clock);
    EXPECT_EQ(after.get(), clock.state());
}

TEST_F(CorvClockTest, StateDefaultsAreCopiedIntoTheLayoutAndUsedFromThen) {
    EXPECT_DOUBLE_EQ(clock.getBpm(), 120.0);
    EXPECT_FALSE(clock.isPlaying());
    // Gives the unbound state a value that differs from the defaults, so the checks below can tell
    // a copy from a fresh initialisation.
    clock.setIsPlaying(true, 3900000000.5);
    clock.bindStateToShm(stateRegion());
    ASSERT_EQ(reinterpret_cast<uint8_t*>(clock.state()), stateRegion());

    // Read the layout bytes as an outside reader would.
    double bpm, origin, playingAt;
    uint32_t playing, flags;
    // The offsets are written out as numbers on purpose: doubles at 0, 8 and 16, 32-bit words at
    // 24 and 28. Moving a field in the struct breaks outside readers, and fails here.
    std::memcpy(&bpm, stateRegion() + 0, 8);
    std::memcpy(&origin, stateRegion() + 8, 8);
    std::memcpy(&playingAt, stateRegion() + 16, 8);
    std::memcpy(&playing, stateRegion() + 24, 4);
    std::memcpy(&flags, stateRegion() + 28, 4);
    EXPECT_DOUBLE_EQ(bpm, 120.0);
    EXPECT_DOUBLE_EQ(origin, 0.0);
    EXPECT_DOUBLE_EQ(playingAt, 3900000000.5);
    EXPECT_EQ(playing, 1u);
    EXPECT_EQ(flags, 0u);

    // Later writers reach the layout copy.
    clock.setBpm(90.0);
    std::memcpy(&bpm, stateRegion(), 8);
    EXPECT_DOUBLE_EQ(bpm, 90.0);
    clock.setLinkAudioPublish(true);
    std::memcpy(&flags, stateRegion() + 28, 4);
    // Compares the whole word, so the publish switch must set its own bit and no other while Link
    // is off.
    EXPECT_EQ(flags, QX_FLAG_LINK_AUDIO_PUBLISH);
}

// NaN is false in every ordered comparison, so a plain "below 1" test would let it through; it has
// to end up at 1 like the other low values.
TEST_F(CorvClockTest, TempoIsRaisedToOneAndStoredAsGiven) {
    // Link keeps its own tempo within 20..999; the shared state keeps the request.
    const struct {
        double in, expect;
    } cases[] = {{0.5, 1.0}, {NAN, 1.0}, {-3.0, 1.0}, {5000.0, 5000.0}, {133.0, 133.0}};
    for (const auto& c : cases) {
        clock.setBpm(c.in);
        EXPECT_DOUBLE_EQ(clock.getBpm(), c.expect) << c.in;
    }
}

TEST_F(CorvClockTest, SampleClockPublishesSequencedFieldsAndSkipsRateZero) {
    clock.bindSampleClockToShm(reinterpret_cast<uint8_t*>(sampleArea()));
    // The output latency is added to the given time: 480 frames at 48000 Hz are 0.01 s, which
    // gives the dacTime expected below.
    clock.publishSampleClock(960.0, 48000.0, 3900000000.0, 480);
    const SampleClockArea& a = *sampleArea();
    // One publish advances the sequence by two, so a count still at 2 later on proves that no
    // further write took place.
    EXPECT_EQ(a.sequence.load(), 2u);
    EXPECT_EQ(a.sampleRate, 48000u);
    EXPECT_EQ(a.engineFrames, 960u);
    EXPECT_DOUBLE_EQ(a.dacTime, 3900000000.01);
    EXPECT_EQ(a.outputLatency, 480u);
    EXPECT_EQ(clock.engineFrames(), 960u);

    // With a rate of 0 the latency cannot be turned into seconds, so the shared area keeps its
    // last values, yet the global frame counter still moves on.
    clock.publishSampleClock(1088.0, 0.0, 1.0, 0);
    EXPECT_EQ(g_engine_frames.load(), 1088u);
    EXPECT_EQ(a.sequence.load(), 2u);
    EXPECT_EQ(a.engineFrames, 960u);

    clock.bindSampleClockToShm(nullptr);
    clock.publishSampleClock(2048.0, 48000.0, 1.0, 0);
    EXPECT_EQ(a.sequence.load(), 2u);
}

TEST_F(CorvClockTest, ClockMetricsFromTheSharedState) {
    clock.bindStateToShm(stateRegion());
    const struct {
        double origin, ntpNow;
        uint32_t beatCenti, phaseCenti;
    } cases[] = {
        {0.0, 1.0, 200, 200},      // beat 2.0 at 120 BPM, phase 2.0 of 4
        {10.0, 9.0, 0, 200},       // beat -2: no beat figure, phase wrapped to 2.0
        {0.0, 3.0, 600, 200},      // beat 6 wraps to phase 2
        // beat 7.8e9: beat x 100 exceeds 2^32 and wraps modulo 2^32
        {0.0, 3900000000.0, uint32_t(780000000000ULL % 4294967296ULL), 0},
    };
    for (const auto& c : cases) {
        // Writes the origin straight into the shared state. The tempo stays at 120 BPM, so the
        // beat is twice the seconds since the origin: (9 - 10) x 2 = -2, and adding the bar of 4
        // gives phase 2.
        CorvClockState_Store(clock.state()->beat_origin_ntp, c.origin);
        clock.publishClockMetrics(&metrics, c.ntpNow, 4.0);
        // Tempo is published in thousandths of a BPM, beat and phase in hundredths of a beat.
        EXPECT_EQ(metrics.clock_tempo_mbpm.load(), 120000u);
        EXPECT_EQ(metrics.clock_beat_centi.load(), c.beatCenti) << c.ntpNow;
        EXPECT_EQ(metrics.clock_phase_centi.load(), c.phaseCenti) << c.ntpNow;
        EXPECT_EQ(metrics.clock_playing.load(), 0u);
    }
    clock.publishClockMetrics(nullptr, 1.0, 4.0);  // no metrics: nothing to do
}

// Converting a negative, NaN or infinite double to an unsigned integer is undefined in C++, so
// these inputs need fixed answers. Finite values keep their low 32 bits: 2^32 + 5 gives 5.
TEST_F(CorvClockTest, MetricWordWrapsThroughSixtyFourBits) {
    EXPECT_EQ(clock_metric_word(-1.0), 0u);
    EXPECT_EQ(clock_metric_word(NAN), 0u);
    EXPECT_EQ(clock_metric_word(4294967296.0 + 5.0), 5u);
    EXPECT_EQ(clock_metric_word(INFINITY), 0xFFFFFFFFu);
}

TEST_F(CorvClockTest, BarRemainderIsTheLibrarysFmodToTheBit) {
    const double xs[] = {0.0,    -0.0,   1.5,          4.0,     -4.0,          7.999999999999999, -7.99,
                         1e-310, -1e-310, 4503599627370497.0, 7.8e9 + 0.37, 1e300, -1e300,       2.5e-5,
                         INFINITY, -INFINITY, NAN};
    // Powers of two of at least one take the inline way; the rest fmod's own.
    const double quanta[] = {4.0, 1.0, 1048576.0, 3.0, 0.5, 1.5, 0.0, -4.0, INFINITY, NAN};
    for (const double q : quanta)
        for (const double x : xs) {
            // The remainder takes the sign of x, so -4 over 4 is -0.0. Comparing bits catches a
            // lost sign that == would accept; NaN is tested apart because its bits may differ.
            const double want = std::fmod(x, q);
            const double got = clock_bar_remainder(x, q);
            if (std::isnan(want))
                EXPECT_TRUE(std::isnan(got)) << x << " % " << q;
            else
                EXPECT_EQ(std::bit_cast<uint64_t>(got), std::bit_cast<uint64_t>(want)) << x << " % " << q;
        }
}

TEST_F(CorvClockTest, LinkVisibilitySetsFlagsAndIgnoresTheCurrentOne) {
    EXPECT_EQ(clock.getLinkVisibility(), LinkVisibility::Off);
    clock.setLinkVisibility(LinkVisibility::LoopbackOnly);
    EXPECT_EQ(clock.getLinkVisibility(), LinkVisibility::LoopbackOnly);
    EXPECT_EQ(clock.state()->flags.load() & QX_FLAG_LINK_ENABLED, QX_FLAG_LINK_ENABLED);
    EXPECT_TRUE(clock.isLinkEnabled());

    // The same visibility again leaves even the bridge alone: its sinks stay.
    ASSERT_TRUE(clock.addLinkAudioSink("aux", 4, 2));
    clock.setLinkVisibility(LinkVisibility::LoopbackOnly);
    EXPECT_EQ(clock.listLinkAudioSinks().size(), 1u);

    // Going from one visible mode to another still drops the sinks, although Link stays enabled
    // throughout.
    clock.setLinkVisibility(LinkVisibility::NetworkWide);
    EXPECT_EQ(clock.getLinkVisibility(), LinkVisibility::NetworkWide);
    EXPECT_TRUE(clock.listLinkAudioSinks().empty());

    clock.setLinkVisibility(LinkVisibility::Off);
    EXPECT_EQ(clock.state()->flags.load() & QX_FLAG_LINK_ENABLED, 0u);
    EXPECT_FALSE(clock.isLinkEnabled());
}

TEST_F(CorvClockTest, LinkMetricsCarryTheBridgeFigures) {
    // Non-zero seeds show that the publish really writes zeros here and does not just leave the
    // fields alone.
    metrics.link_audio_in_channels.store(5);
    metrics.link_audio_buffered_ms.store(5);
    clock.setLinkVisibility(LinkVisibility::LoopbackOnly);
    clock.setLinkAudioPublish(true);
    ASSERT_TRUE(clock.addLinkAudioSink("aux", 4, 2));
    ASSERT_TRUE(clock.addLinkAudioSink("mono", 8, 1));
    clock.publishLinkMetrics(&metrics, 4.0);
    EXPECT_EQ(metrics.link_audio_publish.load(), 1u);
    EXPECT_EQ(metrics.link_audio_sinks.load(), 2u) << "the main sink is not counted";
    EXPECT_EQ(metrics.link_audio_underruns.load(), 0u);
    EXPECT_EQ(metrics.link_audio_in_channels.load(), 0u) << "no inputs: the health summary is all zero";
    EXPECT_EQ(metrics.link_audio_buffered_ms.load(), 0u);
    clock.setLinkAudioPublish(false);
    clock.publishLinkMetrics(&metrics, 4.0);
    EXPECT_EQ(metrics.link_audio_publish.load(), 0u);
    EXPECT_EQ(metrics.link_audio_sinks.load(), 0u) << "publishing off takes the sinks";
    clock.setLinkVisibility(LinkVisibility::Off);
}

TEST_F(CorvClockTest, DeferredEnableRunsOnTheWorkerWithTheLastVisibility) {
    // Leaves the clock off with NetworkWide as its last visible mode, which is the one the
    // deferred enable has to restore.
    clock.setLinkVisibility(LinkVisibility::NetworkWide);
    clock.setLinkVisibility(LinkVisibility::Off);
    clock.requestSetLinkEnabledAsync(true);
    // The request does not wait for the worker, so this polls for up to 200 x 5 ms, one second. On
    // a timeout the visibility is still Off and the check below fails.
    for (int i = 0; i < 200 && !clock.isLinkEnabled(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(clock.getLinkVisibility(), LinkVisibility::NetworkWide);
    clock.stopBackgroundWork();
}

TEST_F(CorvClockTest, LinkAudioHostTimeAnchorsAtFirstRequestAndResetsWithTheClock) {
    const int64_t before = LinkSession::linkClockMicrosRaw();
    const int64_t first = clock.linkAudioHostMicros(0.0, 48000.0);
    const int64_t after = LinkSession::linkClockMicrosRaw();
    EXPECT_GE(first, before);
    EXPECT_LE(first, after);
    // One second of audio later the host time has moved one second on,
    // pulled only 1 % towards the real clock.
    const int64_t later = clock.linkAudioHostMicros(48000.0, 48000.0);
    // Hardly any real time passes between the calls, so the 1 % pull takes about 10000 of the
    // 1000000 microseconds back; the tolerance of 20000 leaves room for that.
    EXPECT_NEAR(double(later - first), 1e6, 0.02e6);
    clock.resetAudioThreadTime(0.0, 48000.0);
    const int64_t anchored = clock.linkAudioHostMicros(0.0, 48000.0);
    // Frame 0 was first mapped to a time no later than `after`. Reaching at least that now proves
    // the reset dropped the old anchor.
    EXPECT_GE(anchored, after);
    // A rate of 0 must still give a usable positive time, although frames cannot be converted with
    // it.
    EXPECT_EQ(clock.linkAudioHostMicros(0.0, 0.0) > 0, true);
}

TEST_F(CorvClockTest, LinkAndNtpMicrosConvertBothWays) {
    const int64_t link = clock.linkClockMicros();
    const int64_t ntp = clock.linkMicrosToNtpMicros(link);
    // The clocks are read at slightly different moments, so the conversions are compared within 5
    // ms and not for equality.
    EXPECT_NEAR(double(ntp), double(clock.ntpNowMicros()), 5000.0);
    EXPECT_NEAR(double(clock.ntpMicrosToLinkMicros(ntp)), double(link), 5000.0);
}

TEST_F(CorvClockTest, ActivePointerIsClearedWhenItsClockGoes) {
    // Allocated by hand so that the destructor runs inside the test, while the global still points
    // at this clock.
    auto* c = new CorvClock;
    g_active_corvclock.store(c);
    delete c;
    EXPECT_EQ(g_active_corvclock.load(), nullptr);
}

}  // namespace

}  // namespace corv_clock_test
