#include "audio/HeadlessDriver.h"

#include <gtest/gtest.h>
#include <sndfile.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "clock/CorvClock.h"
#include "EngineCoreFixture.h"
#include "JudgedPaths.h"
#include "OscTestCodec.h"
#include "QXgfWriter.h"
#include "engine/RecordWriter.h"

namespace headless_driver_test {

namespace {

using namespace std::chrono_literals;

// A monotonic clock that the driver's sleeps move forward; a sleep can be
// made to overrun by a number of periods to simulate a stall.
struct FakeTiming {
    std::mutex m;
    int64_t now = 1000000000;
    int64_t period = 0;
    int sleeps = 0;
    int stallAt = -1;
    int64_t stallPeriods = 0;
    int stopAfter = 0;
    std::vector<std::pair<int, int64_t>> moreStalls;  // (sleep, periods) beyond the first
    std::vector<bool> immediate;  // per sleep: the target had already passed
    HeadlessDriver* driver = nullptr;

    static int64_t nowFn(void* c) {
        auto* f = static_cast<FakeTiming*>(c);
        std::lock_guard<std::mutex> lk(f->m);
        return f->now;
    }
    static void sleepFn(void* c, int64_t target) {
        auto* f = static_cast<FakeTiming*>(c);
        std::lock_guard<std::mutex> lk(f->m);
        f->immediate.push_back(target <= f->now);
        if (target > f->now) f->now = target;
        if (f->sleeps == f->stallAt) f->now += f->stallPeriods * f->period;
        for (const auto& [at, periods] : f->moreStalls)
            if (f->sleeps == at) f->now += periods * f->period;
        if (++f->sleeps >= f->stopAfter) f->driver->signalThreadShouldExit();
    }
};

std::vector<bool> runCadence(int stallPeriods) {
    HeadlessDriver d;
    std::atomic<uint32_t> counter{0};
    d.configure(&counter, nullptr, 48000, 96, 2, 0);  // a whole number of nanoseconds a block
    FakeTiming f;
    f.period = HeadlessDriver::periodFor(96, 48000);
    f.stallAt = 2;
    f.stallPeriods = stallPeriods;
    f.stopAfter = 16;
    f.driver = &d;
    d.setTiming({FakeTiming::nowFn, FakeTiming::sleepFn, &f});
    d.startThread();
    while (d.isThreadRunning()) std::this_thread::sleep_for(1ms);  // the fake ends the run
    EXPECT_TRUE(d.stopThread(2000));
    EXPECT_EQ(counter.load(), 16u) << "one block per loop";
    return f.immediate;
}

TEST(HeadlessDriverTest, PeriodIsIntegerNanosecondsOfTheBlock) {
    EXPECT_EQ(HeadlessDriver::periodFor(128, 48000), 2666666);
    EXPECT_EQ(HeadlessDriver::periodFor(64, 44100), 1451247);
}

TEST(HeadlessDriverTest, ConfigureFallsBackOnBadRateAndBlock) {
    HeadlessDriver d;
    d.configure(nullptr, nullptr, 0, -1, 2, 0);
    EXPECT_EQ(d.sampleRate(), 48000);
    EXPECT_EQ(d.blockSize(), 128);
}

TEST(HeadlessDriverTest, StallsOfAnyLengthAreMadeUpBlockByBlock) {
    // Sleep 2 overruns; each later sleep whose target had passed is a
    // block run back to back, until the schedule is met again.
    const std::vector<bool> none = runCadence(0);
    EXPECT_EQ(std::count(none.begin(), none.end(), true), 0);

    const std::vector<bool> five = runCadence(5);
    const std::vector<bool> expectFive = {false, false, false, true, true, true, true, true,
                                          false, false, false, false, false, false, false, false};
    EXPECT_EQ(five, expectFive);

    // Far past what the old catch-up made up: nothing is skipped.
    const std::vector<bool> twenty = runCadence(20);
    std::vector<bool> expectTwenty(16, true);
    expectTwenty[0] = expectTwenty[1] = expectTwenty[2] = false;
    EXPECT_EQ(twenty, expectTwenty);
}

TEST(HeadlessDriverTest, StopEndsEvenABlockThatLastsMinutes) {
    HeadlessDriver d;
    std::atomic<uint32_t> counter{0};
    d.configure(&counter, nullptr, 1, 128, 2, 0);  // 128 s periods
    d.startThread();
    while (counter.load() == 0) std::this_thread::sleep_for(1ms);
    // Long before the block's end (bench/stop_latency_bench times it).
    EXPECT_TRUE(d.stopThread(2000));
}

TEST(HeadlessDriverTest, StopEndsTheRealScheduleWithinAPeriod) {
    HeadlessDriver d;
    std::atomic<uint32_t> counter{0};
    d.configure(&counter, nullptr, 1000, 100, 2, 0);  // 100 ms periods
    d.startThread();
    while (counter.load() == 0) std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(d.stopThread(2000));  // bench/stop_latency_bench times it
}

// A running engine core: the driver renders a sine synth and records it.
class HeadlessRecordingTest : public engine_test::EngineCoreTest {
protected:
    void configure(CvWorldOptions& o) override { o.buf_length = 64; }
};

// How far behind a stalled render is, said once a stall: a second line
// comes only for a stall after the render has caught up with the first.
TEST_F(HeadlessRecordingTest, ARenderFarBehindSaysSoOncePerStall) {
    HeadlessDriver d;
    std::atomic<uint32_t> counter{0};
    d.configure(&counter, nullptr, 48000, 64, 2, 0);
    FakeTiming f;
    f.period = HeadlessDriver::periodFor(64, 48000);
    // 400 ms, made up block by block over the next 300 blocks; then a
    // stall too short to report; then 800 ms.
    f.stallAt = 2;
    f.stallPeriods = 300;
    f.moreStalls = {{500, 60}, {700, 600}};
    f.stopAfter = 1400;
    f.driver = &d;
    d.setTiming({FakeTiming::nowFn, FakeTiming::sleepFn, &f});
    d.startThread();
    std::vector<std::string> reports;
    const auto collect = [&] {
        for (const std::string& line : engine_test::logLines(engine_test::drainOut()))
            if (line.find("[headless] render is") != std::string::npos) reports.push_back(line);
    };
    while (d.isThreadRunning()) {
        collect();
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_TRUE(d.stopThread(2000));
    collect();
    ASSERT_EQ(reports.size(), 2u);
    // The figure is the lateness of a block, within a block of the stall.
    const double periodMs = double(f.period) / 1e6;
    const double stalls[] = {300 * periodMs, 600 * periodMs};
    for (size_t i = 0; i < 2; ++i) {
        double ms = 0;
        ASSERT_EQ(std::sscanf(reports[i].c_str(), "[headless] render is %lf ms behind", &ms), 1) << reports[i];
        EXPECT_GE(ms, stalls[i] - periodMs - 0.1) << reports[i];
        EXPECT_LE(ms, stalls[i] + 0.1) << reports[i];
    }
}

TEST_F(HeadlessRecordingTest, RecordsTheRenderedOutputInWorldBlocks) {
    namespace fs = std::filesystem;
    const fs::path file = fs::temp_directory_path() / ("corv-headless-" + std::to_string(getpid()) + ".wav");
    qxgf::Def def("tone");
    const int osc = def.unit("SinOsc", qxgf::kAudio, {def.k(375.f), def.k(0.f)}, {qxgf::kAudio});
    def.unit("Out", qxgf::kAudio, {def.k(0.f), qxgf::U(osc)}, {});
    ASSERT_TRUE(engine_test::send(osc_test::Msg("/d_recv").b(qxgf::file({def})).bytes()));
    ASSERT_TRUE(engine_test::send(osc_test::Msg("/s_new").s("tone").i(1000).i(0).i(0).bytes()));

    CorvClock clock;
    RecordIoThread io;
    io.start();
    auto* writer = new RecordWriter(judged::path(file.string(), QX_FileUse::Write), "wav", 32, 48000, 2, io, 48000);
    ASSERT_TRUE(writer->openedOk());
    std::atomic<uint32_t> counter{0};
    HeadlessDriver d;
    d.configure(&counter, nullptr, 48000, 128, 2, 0);  // a block size other than the world's
    d.setCorvClock(&clock);
    d.attachRecordWriter(writer);
    d.startThread();
    while (counter.load() < 60) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(d.detachRecordWriter(), writer);
    delete writer;
    EXPECT_TRUE(d.stopThread(2000));
    EXPECT_EQ(d.periodNs(), HeadlessDriver::periodFor(64, 48000));

    SF_INFO info{};
    SNDFILE* f = sf_open(file.string().c_str(), SFM_READ, &info);
    ASSERT_NE(f, nullptr);
    std::vector<float> v(size_t(info.frames) * 2);
    sf_readf_float(f, v.data(), info.frames);
    sf_close(f);
    fs::remove(file);

    ASSERT_GE(info.frames, 60 * 64);
    EXPECT_EQ(info.frames % 64, 0) << "whole world blocks only";
    // Left: a 375 Hz sine from the block the synth started in; right: silence.
    const double c = 2.0 * std::cos(2.0 * M_PI * 375.0 / 48000.0);
    double energy = 0.0;
    for (sf_count_t i = 0; i < info.frames; ++i) {
        EXPECT_EQ(v[size_t(i) * 2 + 1], 0.0f);
        energy += double(v[size_t(i) * 2]) * v[size_t(i) * 2];
    }
    EXPECT_GT(energy, 100.0);
    sf_count_t first = 0;
    while (first < info.frames && v[size_t(first) * 2] == 0.0f) ++first;
    for (sf_count_t i = first + 2; i < info.frames; ++i) {
        const double x0 = v[size_t(i - 2) * 2], x1 = v[size_t(i - 1) * 2], x2 = v[size_t(i) * 2];
        ASSERT_NEAR(x2, c * x1 - x0, 2e-3) << "frame " << i;
    }
    EXPECT_GT(clock.engineFrames(), 0u);
}

// Clocks whose readings are now and then delayed, as a preemption between
// two readings delays them: every fifth reading of any comes 3 ms late.
// The wall and Link clocks run with the driver's, so the render's timeline
// has no drift to follow and each block's time is its place in the samples.
namespace preempted {
std::mutex m;
int64_t monoNs = 0;
int readings = 0;
int sleeps = 0;
int stopAfter = 0;
HeadlessDriver* driver = nullptr;
constexpr double kWallAtZero = 3900000000.0;
constexpr int64_t kLinkMicrosAtZero = 7000000000;
int64_t read() {
    std::lock_guard<std::mutex> lk(m);
    if (++readings % 5 == 0) monoNs += 3000000;
    return monoNs;
}
int64_t now(void*) { return read(); }
double wall() { return kWallAtZero + double(read()) * 1e-9; }
double wallCtx(void*) { return wall(); }
int64_t link(void*) { return kLinkMicrosAtZero + read() / 1000; }
void sleepUntil(void*, int64_t target) {
    std::lock_guard<std::mutex> lk(m);
    if (target > monoNs) monoNs = target;
    if (++sleeps >= stopAfter) driver->signalThreadShouldExit();
}
}  // namespace preempted

TEST_F(HeadlessRecordingTest, ADelayBetweenClockReadingsMovesNoBlocksTime) {
    CorvClock clock;
    clock.setWallClockForTest(preempted::wall);
    HeadlessDriver d;
    std::atomic<uint32_t> counter{0};
    d.configure(&counter, nullptr, 48000, 64, 2, 0);
    d.setCorvClock(&clock);
    preempted::monoNs = 1000000000;
    preempted::stopAfter = 400;
    preempted::driver = &d;
    d.setTiming({preempted::now, preempted::sleepUntil, nullptr, preempted::wallCtx, preempted::link});
    std::vector<double> times;
    {
        engine_test::BlockTimes blockTimes;
        d.startThread();
        while (d.isThreadRunning()) std::this_thread::sleep_for(1ms);  // the fake ends the run
        EXPECT_TRUE(d.stopThread(2000));
        times = engine_test::BlockTimes::times();
    }
    clock.setWallClockForTest(nullptr);
    // The delays put the render behind for good: every block is late, and
    // the readings around each are split by a delay now and then.
    ASSERT_EQ(times.size(), 400u);
    EXPECT_NEAR(times[0], preempted::kWallAtZero + 1.0, 2e-6);
    for (size_t k = 1; k < times.size(); ++k)
        ASSERT_NEAR(times[k] - times[0], double(k) * 64 / 48000, 2e-6) << "block " << k;
    // Link Audio's host time is the blocks' place too, however late they
    // ran: a pull towards the moment each block ran would have moved it by
    // the delays, bending the pitch of what a peer hears, and the next
    // block's reading of the clock at its due time moves it no further.
    const int64_t nextDue = int64_t(std::llround(1e9 + 400.0 * 64 / 48000 * 1e9));
    const int64_t linkAtNext = preempted::kLinkMicrosAtZero + nextDue / 1000;
    EXPECT_NEAR(double(clock.linkAudioHostMicrosAt(400.0 * 64, 48000, linkAtNext)), double(linkAtNext), 2.0);
}

}  // namespace

}  // namespace headless_driver_test
