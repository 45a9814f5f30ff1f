// The device callback driven by a fake device: buffer-size adaptation
// (prefetch and input accumulation), warm-up, pause, gap and wake handling,
// load figures and the recording hand-over.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "clock/CorvClock.h"
#include "E2eHelpers.h"
#include "EngineCoreFixture.h"
#include "JudgedPaths.h"
#include "layout/CorvLayout.h"
#include "block/EngineCore.h"
#include "coreside/WorldAccess.h"
#include "block/OscIngress.h"
#include "OscTestCodec.h"
#include "QXgfWriter.h"
#include "TestLane.h"
#include "lanes/CoreRings.h"
#include "audio/JuceAudioCallback.h"
#include "engine/RecordWriter.h"

#include <pthread.h>
#include <sndfile.h>

#include <atomic>
#include <cstdlib>
#include <type_traits>
#include <cstdio>
#include <thread>

namespace juce_audio_callback_test {

namespace {

constexpr int kRate = 48000;

class FakeDevice : public juce::AudioIODevice {
public:
    FakeDevice(int bufferSize, int outs, int ins) : juce::AudioIODevice("fake", "Fake"), mBuf(bufferSize) {
        mOut.setRange(0, outs, true);
        mIn.setRange(0, ins, true);
    }
    juce::StringArray getOutputChannelNames() override { return {"L", "R"}; }
    juce::StringArray getInputChannelNames() override { return {"in1", "in2"}; }
    juce::Array<double> getAvailableSampleRates() override { return {double(kRate)}; }
    juce::Array<int> getAvailableBufferSizes() override { return {mBuf}; }
    int getDefaultBufferSize() override { return mBuf; }
    juce::String open(const juce::BigInteger&, const juce::BigInteger&, double, int) override { return {}; }
    void close() override {}
    bool isOpen() override { return true; }
    void start(juce::AudioIODeviceCallback*) override {}
    void stop() override {}
    bool isPlaying() override { return true; }
    juce::String getLastError() override { return {}; }
    int getCurrentBufferSizeSamples() override { return mBuf; }
    double getCurrentSampleRate() override { return kRate; }
    int getCurrentBitDepth() override { return 32; }
    juce::BigInteger getActiveOutputChannels() const override { return mOut; }
    juce::BigInteger getActiveInputChannels() const override { return mIn; }
    int getOutputLatencyInSamples() override { return 64; }
    int getInputLatencyInSamples() override { return 32; }

private:
    int mBuf;
    juce::BigInteger mOut, mIn;
};

// The callback's clock: every read returns the current value and then adds
// the per-read step, so a callback (which reads it at its start and end)
// lasts exactly one step.
int64_t g_now = 0;
int64_t g_step = 0;
int64_t fakeMicros() {
    const int64_t t = g_now;
    g_now += g_step;
    return t;
}

// In.ar on the first two input buses straight to Out.ar 0: device input
// comes back on the device output, so every frame can be traced.
std::string passThroughDef() {
    qxgf::Def def("thru");
    int in = def.unit("In", qxgf::kAudio, {def.k(2.f)}, {qxgf::kAudio, qxgf::kAudio});
    def.unit("Out", qxgf::kAudio, {def.k(0.f), qxgf::U(in, 0), qxgf::U(in, 1)}, {});
    return qxgf::file({def});
}

// The engine log's lines the render thread left in its outbound ring that
// start with prefix (an empty prefix: all of them).
std::vector<std::string> debugLines(const std::string& prefix = "") {
    std::vector<std::string> lines;
    for (std::string& line : engine_test::logLines(engine_test::drainOut()))
        if (line.rfind(prefix, 0) == 0) lines.push_back(std::move(line));
    return lines;
}

class AudioCallbackTest : public ::testing::Test {
protected:
    void SetUp() override {
        g_now = 1000000000;
        g_step = 0;
        engine_core_install_hooks();
        ingress.setDefault(cv_synth_default_route, nullptr);
        g_active_ingress.store(&ingress);
        cb.block().setTurnCounter(&turns);
        cb.setMicrosClockForTest(&fakeMicros);
        cb.setCorvClock(&clock);
    }
    void TearDown() override {
        g_active_ingress.store(nullptr);
        teardown_memory();
    }

    void init(int bufLen = 128) {
        cb.initialiseWorld(nullptr, kRate, 2, 2, 16, 1024, 64, 64, 32, 64, 4096, 4, 0, bufLen);
    }
    void start(FakeDevice& dev) {
        cb.audioDeviceAboutToStart(&dev);
        cb.resume();
    }

    // One callback of n frames; input channel 0 carries the running frame
    // number from 1, channel 1 its negation. The clock moves one period.
    void run(int n) {
        in0.resize(n);
        in1.resize(n);
        out0.assign(n, -7.f);
        out1.assign(n, -7.f);
        for (int i = 0; i < n; ++i) {
            ++frameNo;
            in0[i] = float(frameNo);
            in1[i] = -float(frameNo);
        }
        const float* ins[2] = {in0.data(), in1.data()};
        float* outs[2] = {out0.data(), out1.data()};
        cb.audioDeviceIOCallbackWithContext(ins, 2, outs, 2, n, {});
        g_now += int64_t(n) * 1000000 / kRate;
    }
    void warmUp(int n) {
        for (int i = 0; i < 4; ++i) run(n);
    }
    void loadPassThrough() {
        const std::string d = osc_test::Msg("/d_recv").b(passThroughDef()).bytes();
        const std::string s = osc_test::Msg("/s_new").s("thru").i(1000).i(0).i(0).bytes();
        ASSERT_TRUE(cv_ingress_write(d.data(), d.size(), 0));
        ASSERT_TRUE(cv_ingress_write(s.data(), s.size(), 0));
    }

    CorvClock clock;
    OscIngress ingress;
    JuceAudioCallback cb;
    std::atomic<uint32_t> turns{0};
    int64_t frameNo = 0;
    std::vector<float> in0, in1, out0, out1;
};

struct SizeCase {
    int deviceBuffer;
    std::vector<int> blocksPerCallback;  // from the first engine callback on
    std::vector<int> prefetchAfter;
};

class BufferAdaptation : public AudioCallbackTest, public ::testing::WithParamInterface<SizeCase> {};

TEST_P(BufferAdaptation, RendersWholeBlocksAndTracesEveryInputFrameToTheOutput) {
    const SizeCase& c = GetParam();
    init();
    FakeDevice dev(c.deviceBuffer, 2, 2);
    start(dev);
    warmUp(c.deviceBuffer);
    loadPassThrough();

    std::vector<float> stream0, stream1;
    auto keep = [&] {
        stream0.insert(stream0.end(), out0.begin(), out0.end());
        stream1.insert(stream1.end(), out1.begin(), out1.end());
    };
    for (size_t k = 0; k < c.blocksPerCallback.size(); ++k) {
        const double before = cb.samplePosition();
        run(c.deviceBuffer);
        keep();
        EXPECT_EQ(int(cb.samplePosition() - before) / 128, c.blocksPerCallback[k]) << "callback " << k;
        EXPECT_EQ(cb.prefetchCount(), c.prefetchAfter[k]) << "callback " << k;
    }

    // Over many callbacks the output is the input, each frame once and in
    // order. Silence appears only while the first blocks had too little
    // input, less than one block in all.
    const size_t steadyFrom = size_t(20 * c.deviceBuffer);
    for (int k = 0; k < 60; ++k) {
        run(c.deviceBuffer);
        keep();
    }
    float last = 0.f;
    int zeros = 0;
    for (size_t i = 0; i < stream0.size(); ++i) {
        ASSERT_EQ(stream1[i], -stream0[i]) << "frame " << i;
        if (stream0[i] == 0.f) {
            ++zeros;
            ASSERT_LT(i, steadyFrom) << "silence in steady state";
            continue;
        }
        if (last != 0.f) {
            ASSERT_EQ(stream0[i], last + 1.f) << "frame " << i;
        }
        last = stream0[i];
    }
    EXPECT_LT(zeros, 128);
    EXPECT_GT(last, 0.f);
}

// Callback 0 is the first engine callback; blocks are 128 frames.
INSTANTIATE_TEST_SUITE_P(
    DeviceBuffers, BufferAdaptation,
    ::testing::Values(SizeCase{256, {2, 2, 2}, {0, 0, 0}},
                      SizeCase{100, {1, 1, 1, 1, 0, 1}, {28, 56, 84, 112, 12, 40}},
                      SizeCase{32, {1, 0, 0, 0, 1, 0}, {96, 64, 32, 0, 96, 64}}),
    [](const auto& info) { return "Device" + std::to_string(info.param.deviceBuffer); });

// A constant 1 on output 0 from the synth's time-tagged sample on.
std::string onsetDef() {
    qxgf::Def def("onset");
    const int dc = def.unit("DC", qxgf::kAudio, {def.k(1.f)}, {qxgf::kAudio});
    def.unit("OffsetOut", qxgf::kAudio, {def.k(0.f), qxgf::U(dc)}, {});
    return qxgf::file({def});
}

class MultiBlockCallback : public AudioCallbackTest, public ::testing::WithParamInterface<int> {};

// A device buffer of several blocks renders them in one callback: each must
// get its own time, one block after the one before, or a time-tagged
// command falls into a later block than the one it names.
TEST_P(MultiBlockCallback, EachBlockHasItsOwnTimeAndTimeTagsLandOnTheirSample) {
    const int blocks = GetParam();
    const int frames = 128 * blocks;
    // The timeline is the samples alone: the wall clock cannot pull it.
    clock.setFreewheelClock(true);
    init();
    FakeDevice dev(frames, 2, 2);
    start(dev);
    const double base = clock.now();
    warmUp(frames);
    const std::string d = osc_test::Msg("/d_recv").b(onsetDef()).bytes();
    ASSERT_TRUE(cv_ingress_write(d.data(), d.size(), 0));
    run(frames);

    {
        engine_test::BlockTimes blockTimes;
        const double at = cb.samplePosition();
        const uint32_t turnsBefore = turns.load();
        const uint32_t blocksBefore = CorvLayout_Metrics()->process_count.load();
        run(frames);
        EXPECT_EQ(turns.load() - turnsBefore, 1u) << "the callback is one driver turn";
        EXPECT_EQ(CorvLayout_Metrics()->process_count.load() - blocksBefore, uint32_t(blocks))
            << "the segment counts every block the turn ran";
        const std::vector<double>& times = engine_test::BlockTimes::times();
        ASSERT_EQ(times.size(), size_t(blocks));
        for (int k = 0; k < blocks; ++k)
            EXPECT_DOUBLE_EQ(times[k], base + (at + 128.0 * k) / kRate) << "block " << k;
    }

    // A synth tagged for frame 37 of each block of the coming callback
    // starts on that very frame of the device output.
    for (int k = 0; k < blocks; ++k) {
        SCOPED_TRACE("block " + std::to_string(k));
        const double from = cb.samplePosition();
        const int frame = 128 * k + 37;
        const std::string s = osc_test::Msg("/s_new").s("onset").i(2000).i(0).i(0).bytes();
        const std::string b = e2e::timedBundle(base + (from + frame + 0.25) / kRate, s);
        ASSERT_TRUE(cv_ingress_write(b.data(), b.size(), 0));
        run(frames);
        int onset = -1;
        for (int i = 0; i < frames && onset < 0; ++i)
            if (out0[i] != 0.f) onset = i;
        EXPECT_EQ(onset, frame);
        const std::string f = osc_test::Msg("/n_free").i(2000).bytes();
        ASSERT_TRUE(cv_ingress_write(f.data(), f.size(), 0));
        run(frames);
        run(frames);
        ASSERT_EQ(out0[frames - 1], 0.f) << "the synth is gone";
    }
}

INSTANTIATE_TEST_SUITE_P(DeviceBuffers, MultiBlockCallback, ::testing::Values(1, 2, 4),
                         [](const auto& info) { return std::to_string(info.param) + "Blocks"; });

TEST_F(AudioCallbackTest, FirstInputBlockWithTooFewFramesIsZeroFilled) {
    init();
    FakeDevice dev(32, 2, 2);
    start(dev);
    warmUp(32);
    loadPassThrough();
    // The first engine block sees 32 frames, the rest of it is silence; the
    // next three callbacks are served from what that block left behind.
    std::vector<float> got;
    for (int k = 0; k < 4; ++k) {
        run(32);
        got.insert(got.end(), out0.begin(), out0.end());
    }
    ASSERT_EQ(got.size(), 128u);
    for (int i = 0; i < 32; ++i) EXPECT_EQ(got[i], float(4 * 32 + 1 + i));
    for (int i = 32; i < 128; ++i) EXPECT_EQ(got[i], 0.f) << i;
    EXPECT_EQ(cb.inputAccumCount(), 96);
    run(32);
    EXPECT_EQ(out0[0], float(4 * 32 + 32 + 1)) << "the next block starts with the accumulated input";
}

TEST_F(AudioCallbackTest, WarmUpAndPauseAreSilentRunNoBlockButAdvanceTheCounter) {
    init();
    FakeDevice dev(128, 2, 2);
    start(dev);
    for (int k = 0; k < 4; ++k) {
        run(128);
        EXPECT_EQ(out0[0], 0.f);
        EXPECT_EQ(cb.samplePosition(), 0.0);
        EXPECT_EQ(turns.load(), uint32_t(k + 1));
    }
    run(128);
    EXPECT_EQ(cb.samplePosition(), 128.0);

    cb.pause();
    const uint32_t calls = cb.callbackCount();
    run(128);
    EXPECT_EQ(cb.samplePosition(), 128.0);
    EXPECT_EQ(cb.callbackCount(), calls) << "paused callbacks are not counted";
    EXPECT_EQ(out0[0], 0.f);
    EXPECT_EQ(turns.load(), 6u);

    // resume repeats the warm-up from position 0.
    cb.resume();
    warmUp(128);
    EXPECT_EQ(cb.samplePosition(), 0.0);
    run(128);
    EXPECT_EQ(cb.samplePosition(), 128.0);
    EXPECT_EQ(turns.load(), 11u);
}

TEST_F(AudioCallbackTest, ExtraDeviceOutputsAreSilencedAndNullChannelsSkipped) {
    init();
    FakeDevice dev(128, 2, 2);
    start(dev);
    warmUp(128);
    loadPassThrough();
    std::vector<float> a(128, 5.f), b(128, 5.f), extra(128, 5.f);
    const float* ins[2] = {in0.data(), nullptr};
    float* outs[4] = {a.data(), nullptr, extra.data(), b.data()};
    in0.assign(128, 0.25f);
    cb.audioDeviceIOCallbackWithContext(ins, 2, outs, 4, 128, {});
    cb.audioDeviceIOCallbackWithContext(ins, 2, outs, 4, 128, {});
    EXPECT_EQ(a[10], 0.25f);
    EXPECT_EQ(extra[10], 0.f);
    EXPECT_EQ(b[10], 0.f);
}

TEST_F(AudioCallbackTest, GapsAreReportedAndALongOneWakesTheEngine) {
    init();
    FakeDevice dev(128, 2, 2);
    start(dev);
    int wakes = 0;
    cb.onWake = [&] { ++wakes; };
    debugLines();
    // Nothing the callback says reaches a file descriptor: a slow terminal or
    // a full pipe would hold up the render thread. Its lines go to the log.
    testing::internal::CaptureStderr();
    warmUp(128);
    run(128);  // first engine callback: no previous time, no gap
    const std::vector<std::string> first = debugLines("[juce] first");
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0], "[juce] first audio callback: numSamples=128 out=2 in=2");

    struct Case {
        int64_t lateMicros;
        const char* line;  // null: nothing said
        int wakes;
    };
    const Case cases[] = {
        {100000, nullptr, 0},
        {200000, "  [gap] audio callback stalled 200ms", 0},
        {3000000, "  [wake] gap=3s \u2014 re-anchoring NTP; what was sent meanwhile runs now", 1},
    };
    for (const Case& c : cases) {
        g_now += c.lateMicros - 128 * 1000000 / kRate;  // run() adds one period
        run(128);
        const std::vector<std::string> lines = debugLines("  [");
        if (c.line) {
            ASSERT_EQ(lines.size(), 1u) << c.lateMicros;
            EXPECT_EQ(lines[0], c.line);
        } else {
            EXPECT_TRUE(lines.empty()) << lines[0];
        }
        EXPECT_EQ(wakes, c.wakes) << c.lateMicros;
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// JACK stops a client's process thread with an asynchronous cancel. One
// that arrives during a callback takes effect once the block is done: cut
// short inside the render it would end the whole server.
TEST_F(AudioCallbackTest, AnAsynchronousCancelTakesEffectOnceTheBlockIsDone) {
    if (e2e::addressSanitized()) GTEST_SKIP() << "a cancelled thread's stack stays poisoned under the address sanitizer";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            init();
            FakeDevice dev(128, 2, 2);
            start(dev);
            warmUp(128);
            loadPassThrough();
            run(128);
            run(128);
            static std::atomic<bool> pastCancel{false};
            static std::atomic<bool> returned{false};
            cb.onWake = [] {
                pthread_cancel(pthread_self());
                pastCancel = true;
            };
            g_now += 3000000;  // a gap long enough to wake the engine
            using Self = std::remove_pointer_t<decltype(this)>;
            pthread_t thread;
            auto body = [](void* self) -> void* {
                pthread_setcanceltype(PTHREAD_CANCEL_ASYNCHRONOUS, nullptr);
                static_cast<Self*>(self)->run(128);
                returned = true;
                return nullptr;
            };
            if (pthread_create(&thread, nullptr, body, this) != 0) std::_Exit(2);
            pthread_join(thread, nullptr);
            // The block ran to its end, and the cancel then ended the thread.
            const bool blockDone = out0[127] == in0[127];
            std::_Exit(pastCancel && blockDone && !returned ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(AudioCallbackTest, StallThresholdFollowsLongDevicePeriods) {
    init();
    FakeDevice dev(4096, 2, 2);  // 85 ms period: threshold 213 ms
    start(dev);
    warmUp(4096);
    run(4096);
    g_now += 200000 - int64_t(4096) * 1000000 / kRate;
    debugLines();
    run(4096);
    EXPECT_EQ(debugLines("  [gap]").size(), 0u);
}

native_stats* stats() {
    return CorvLayout_Region<native_stats>(g_layout.shared_memory.load(), NATIVE_STATS_START);
}

std::vector<std::string> overrunLines() { return debugLines("[overrun]"); }

TEST_F(AudioCallbackTest, LoadFiguresAndOverrunsArePublished) {
    init();
    FakeDevice dev(480, 2, 2);  // 10 ms budget
    start(dev);
    warmUp(480);
    overrunLines();

    g_step = 5000;  // half the budget
    run(480);
    EXPECT_DOUBLE_EQ(cb.loadAvgPct(), 5.0);
    EXPECT_DOUBLE_EQ(cb.loadPeakPct(), 50.0);
    EXPECT_EQ(stats()->cpu_load_avg_centi, 500u);
    EXPECT_EQ(stats()->cpu_load_peak_centi, 5000u);
    EXPECT_EQ(cb.overrunCount(), 0u);

    // Two overruns 500 ms apart: both counted, one line.
    g_step = 15000;
    run(480);
    g_now += 500000;
    run(480);
    EXPECT_EQ(cb.overrunCount(), 2u);
    EXPECT_EQ(stats()->callback_overruns, 2u);
    const auto lines = overrunLines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "[overrun] render took 15.0ms of 10.0ms budget (total overruns: 1)");
    // The peak decays by 5 % per callback unless a higher load replaces it.
    EXPECT_DOUBLE_EQ(cb.loadPeakPct(), 150.0);
    g_step = 0;
    run(480);
    EXPECT_DOUBLE_EQ(cb.loadPeakPct(), 0.95 * 150.0);
}

TEST_F(AudioCallbackTest, BlockLengthIsClampedAtInitialisation) {
    const std::pair<int, int> cases[] = {{0, 128}, {-5, 128}, {16, 32}, {64, 64}, {4096, 1024}};
    for (auto [asked, chosen] : cases) {
        JuceAudioCallback c;
        c.initialiseWorld(nullptr, kRate, 2, 2, 16, 1024, 64, 64, 32, 64, 4096, 4, 0, asked);
        EXPECT_EQ(c.bufferLength(), chosen) << asked;
        EXPECT_EQ(get_audio_buffer_samples(), uint32_t(chosen)) << asked;
        teardown_memory();
    }
}

TEST_F(AudioCallbackTest, AboutToStartTakesTheDeviceRateAndGrowsTheInputAccumulator) {
    init();
    FakeDevice dev(1000, 2, 2);
    testing::internal::CaptureStderr();
    cb.audioDeviceAboutToStart(&dev);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("[juce] resizing input accum: 512 -> 2256 floats (perChanCap=1128 chans=2 hwBuf=1000"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("[juce]   [1] R (active)\n"), std::string::npos);
    EXPECT_NE(err.find("aboutToStart: device='fake' type='Fake' sr=48000 bs=1000 activeOut=2 activeIn=2 "
                       "outLat=64 inLat=32"),
              std::string::npos);
    EXPECT_EQ(cb.nominalSampleRate(), kRate);
    cb.resume();
    warmUp(1000);
    loadPassThrough();
    for (int k = 0; k < 5; ++k) run(1000);  // device buffer above twice the block: nothing dropped
    EXPECT_EQ(cb.samplePosition(), 40 * 128.0) << "5000 frames delivered take 40 whole blocks";
}

TEST_F(AudioCallbackTest, RecordingGetsTheDeviceOutputAndSilenceForChannelsTheDeviceLacks) {
    init();
    FakeDevice dev(128, 2, 2);
    start(dev);
    warmUp(128);
    loadPassThrough();

    const std::string path = testing::TempDir() + "cb_record.wav";
    {
        RecordIoThread io;
        io.start();
        RecordWriter writer(judged::path(path, QX_FileUse::Write), "wav", 32, kRate, 3, io, kRate);
        ASSERT_TRUE(writer.openedOk());
        cb.attachRecordWriter(&writer);
        for (int k = 0; k < 4; ++k) run(128);
        EXPECT_EQ(cb.detachRecordWriter(), &writer);
        EXPECT_EQ(cb.recordWriterUsers(), 0u);
        run(128);  // after detaching nothing more reaches the writer
        io.stop();
    }

    SF_INFO info{};
    SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(info.channels, 3);
    ASSERT_EQ(info.frames, 4 * 128);
    std::vector<float> frames(size_t(info.frames) * 3);
    sf_readf_float(f, frames.data(), info.frames);
    sf_close(f);
    const float first = frames[0];
    EXPECT_GT(first, 0.f);
    for (int i = 0; i < 4 * 128; ++i) {
        ASSERT_EQ(frames[i * 3], first + float(i)) << i;
        ASSERT_EQ(frames[i * 3 + 1], -(first + float(i))) << i;
        ASSERT_EQ(frames[i * 3 + 2], 0.f) << i;
    }
    std::remove(path.c_str());
}

TEST_F(AudioCallbackTest, DetachWaitsForACallbackStillUsingTheWriter) {
    init();
    FakeDevice dev(128, 2, 2);
    start(dev);
    warmUp(128);
    RecordIoThread io;
    io.start();
    const std::string path = testing::TempDir() + "cb_detach.wav";
    auto* writer = new RecordWriter(judged::path(path, QX_FileUse::Write), "wav", 16, kRate, 2, io, kRate);
    cb.attachRecordWriter(writer);
    std::atomic<bool> stop{false};
    std::thread audio([&] {
        std::vector<float> l(64), r(64);
        float* outs[2] = {l.data(), r.data()};
        while (!stop.load()) cb.audioDeviceIOCallbackWithContext(nullptr, 0, outs, 2, 64, {});
    });
    // Let callbacks run with the writer, then take it away and destroy it at
    // once: with a callback still inside write() this would be a use after free.
    while (turns.load() < 200) std::this_thread::yield();
    EXPECT_EQ(cb.detachRecordWriter(), writer);
    delete writer;
    const uint32_t after = turns.load();
    while (turns.load() < after + 50) std::this_thread::yield();
    stop.store(true);
    audio.join();
    io.stop();
    std::remove(path.c_str());
}

}  // namespace

}  // namespace juce_audio_callback_test
