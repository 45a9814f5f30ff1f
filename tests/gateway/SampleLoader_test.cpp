/*
 * Drives the sample loader against a live test engine and checks the buffers, the replies and the
 * log lines that come out. A load passes through three calls: enqueue() queues a request,
 * processOne() reads the file, and installPendingBuffers() puts the result into the world's buffer
 * and sends the answer. Several tests make these calls by hand on one thread, which fixes the
 * order of events, while others start the loader's own thread and poll. The fixture supplies a
 * short ramp file, a loader, and a record of its log lines; replies are read by draining the
 * engine's outbound ring.
 */
#include "gateway/SampleLoader.h"

#include <gtest/gtest.h>
#include <sndfile.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "EngineCoreFixture.h"
#include "Eventually.h"
#include "lanes/ReplyRing.h"
#include "OscTestCodec.h"
#include "synth/server/QX_BufferFree.h"
#include "QX_SndBuf.h"
#include "QX_World.h"

namespace sample_loader_test {

namespace {

namespace fs = std::filesystem;
using engine_test::OutRecord;
using namespace std::chrono_literals;

class SampleLoaderTest : public engine_test::EngineCoreTest {
protected:
    void SetUp() override {
        EngineCoreTest::SetUp();
        // The process id keeps test processes that run at the same time out of each other's files,
        // as TearDown() removes the whole directory.
        dir = fs::temp_directory_path() / ("corv-loader-" + std::to_string(getpid()));
        fs::create_directories(dir);
        file = (dir / "ramp.wav").string();
        SF_INFO info{};
        info.samplerate = 44100;
        info.channels = 1;
        // Float samples keep the ramp unrounded, so a loaded sample can be compared with the value
        // written here.
        info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
        SNDFILE* f = sf_open(file.c_str(), SFM_WRITE, &info);
        ASSERT_NE(f, nullptr);
        std::vector<float> ramp(1000);
        // Frame i holds i / 1000, so the first sample of a loaded buffer tells which frame the
        // read began at: 0.9 means frame 900.
        for (int i = 0; i < 1000; ++i) ramp[i] = float(i) / 1000.f;
        sf_writef_float(f, ramp.data(), 1000);
        // Closing finishes the file on disk; the loader opens it by path later.
        sf_close(f);
        // The line arrives as a pointer and a length and is copied, so it stays readable after the
        // callback returns.
        loader.setDebugSink([this](const char* t, uint32_t n) { lines.emplace_back(t, n); });
        // Takes off whatever the engine's start left on the ring, so that the first replies() of a
        // test sees only what the test caused.
        engine_test::drainOut();
    }
    void TearDown() override {
        fs::remove_all(dir);
        EngineCoreTest::TearDown();
    }
    // The loader's broadcasts on the outbound ring.
    std::vector<std::string> replies() {
        // Draining empties the ring, so each call returns what has come since the last one. Log
        // lines travel on the same ring and are left out by their address.
        std::vector<std::string> v;
        for (const OutRecord& r : engine_test::drainOut())
            if (r.route == static_cast<uint32_t>(Route::Notify) && r.sourceId == 0 &&
                engine_test::addressOf(r.osc) != "/corvantine/debug")
                v.push_back(r.osc);
        return v;
    }
    // The expected answer is built as encoded bytes, so a comparison covers the address, the
    // argument types and their order at once.
    static std::string reply(const char* addr, int bufnum) {
        return osc_test::Msg(addr).s("/b_allocRead").i(bufnum).bytes();
    }
    // A failure: the number, then why.
    static std::string failure(int bufnum, const std::string& reason) {
        return osc_test::Msg("/fail").s("/b_allocRead").s(reason).i(bufnum).bytes();
    }
    // Searches for a part of a line among those kept since the last clear.
    bool logged(const std::string& s) {
        for (const auto& l : lines)
            if (l.find(s) != std::string::npos) return true;
        return false;
    }
    // Indexes the world's array directly, so the caller must keep n within the world's buffers.
    SndBuf& buf(int n) { return g_world->mSndBufs[n]; }

    fs::path dir;
    std::string file;
    SampleLoader loader;
    std::vector<std::string> lines;
};

// A negative start becomes 0, and a count of 0 means all that is left. With start 900 and count
// 500 only 100 of the 1000 frames remain, so 100 are loaded. Each case gets a buffer of its own, 0
// to 3.
TEST_F(SampleLoaderTest, StartAndCountAreClampedToTheFile) {
    const struct {
        int start, count, frames;
        float first;
    } cases[] = {
        {-10, 0, 1000, 0.0f}, {900, 500, 100, 0.9f}, {100, 50, 50, 0.1f}, {0, 1000, 1000, 0.0f},
    };
    int bufnum = 0;
    for (const auto& c : cases) {
        ASSERT_TRUE(loader.enqueue(g_world, bufnum, file.c_str(), c.start, c.count));
        loader.processOne();
        loader.installPendingBuffers();
        // Exactly one broadcast per load; an extra or missing answer fails the comparison too.
        EXPECT_EQ(replies(), std::vector<std::string>{reply("/done", bufnum)}) << c.start;
        EXPECT_EQ(buf(bufnum).frames, c.frames) << c.start;
        EXPECT_EQ(buf(bufnum).channels, 1);
        EXPECT_EQ(buf(bufnum).samplerate, 44100.0);
        EXPECT_FLOAT_EQ(buf(bufnum).data[0], c.first);
        ++bufnum;
    }
    // The line gives the bare file name first and the full path last; buffer 0 belongs to the
    // first case.
    EXPECT_TRUE(logged("[SampleLoader] loaded ramp.wav - buf 0, [1000 frames, 1 ch, 44100 Hz], path: " + file));
}

// Buffer 2 is loaded from frames 0, 10 and 20 in turn, so its first sample must go 0, 0.01, 0.02.
TEST_F(SampleLoaderTest, ReloadingABufferReplacesItsSamples) {
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(loader.enqueue(g_world, 2, file.c_str(), 10 * i, 10));
        loader.processOne();
        loader.installPendingBuffers();
        EXPECT_FLOAT_EQ(buf(2).data[0], float(10 * i) / 1000.f);
    }
    // The ring was not drained inside the loop, so all three answers are still on it.
    EXPECT_EQ(replies().size(), 3u);
}

// Start 2000 lies past the 1000 frames and leaves none to load, so the allocation is what fails.
// The other two cases fail at opening the file and at installing the finished samples.
TEST_F(SampleLoaderTest, FailuresAnswerFail) {
    const std::string missing = (dir / "missing.wav").string();
    const struct {
        std::string path;
        int bufnum, start;
        const char* line;
        std::string reason;
    } cases[] = {
        {file, 3, 2000, "[SampleLoader] zalloc failed for 0 samples",
         "Buffer allocation failed: 1 channels x 0 frames hold no samples"},
        {missing, 4, 0, "[SampleLoader] sf_open failed: ",
         "File '" + missing + "' could not be opened: System error : No such file or directory."},
        // beyond the world's buffers: no buffer changes
        {file, 9999, 0, "[buffer_set_data]", "Buffer could not be installed"},
    };
    for (const auto& c : cases) {
        // Otherwise a line from an earlier case could satisfy the check below.
        lines.clear();
        ASSERT_TRUE(loader.enqueue(g_world, c.bufnum, c.path.c_str(), c.start, 0));
        loader.processOne();
        loader.installPendingBuffers();
        EXPECT_EQ(replies(), std::vector<std::string>{failure(c.bufnum, c.reason)}) << c.path;
        // Buffer 9999 would index past the world's array, so only numbers in range are looked up.
        if (c.bufnum < 16) {
            EXPECT_EQ(buf(c.bufnum).data, nullptr);
            EXPECT_TRUE(logged(c.line)) << c.line;
        }
    }
    lines.clear();
    ASSERT_TRUE(loader.enqueue(g_world, 4, missing.c_str(), 0, 0));
    loader.processOne();
    // The line comes from processOne() itself, with no install needed, and carries the full path
    // ahead of the reason.
    EXPECT_TRUE(logged("[SampleLoader] sf_open failed: " + missing + " \xE2\x80\x94 "));
}

// The 64th request is refused while 63 wait, and processing a single one makes room for exactly
// the next.
TEST_F(SampleLoaderTest, RequestRingHoldsSixtyThreeAndLongPathsAreDeclined) {
    for (int i = 0; i < 63; ++i) ASSERT_TRUE(loader.enqueue(g_world, 0, file.c_str(), 0, 0)) << i;
    EXPECT_FALSE(loader.enqueue(g_world, 0, file.c_str(), 0, 0));
    loader.processOne();
    EXPECT_TRUE(loader.enqueue(g_world, 0, file.c_str(), 0, 0));

    // The first loader's ring is full again; a fresh one makes sure that a refusal here comes from
    // the path alone.
    SampleLoader other;
    // This path has 600 characters and is refused, while the one of 511 below is taken. Neither
    // file exists: enqueue() does not look, as opening is left to processOne().
    const std::string longPath = "/" + std::string(599, 'x');
    EXPECT_FALSE(other.enqueue(g_world, 0, longPath.c_str(), 0, 0)) << "never cut to another name";
    EXPECT_TRUE(other.enqueue(g_world, 0, ("/" + std::string(510, 'x')).c_str(), 0, 0));
    EXPECT_FALSE(other.enqueue(g_world, 0, nullptr, 0, 0));
}

// The fixture's loader is never initialised in this test, so the first call finds none registered.
TEST_F(SampleLoaderTest, NativeEntryNeedsARegisteredLoader) {
    EXPECT_FALSE(native_sample_load(g_world, 0, file.c_str(), 0, 0, nullptr));
    {
        // The inner scope ends this loader's life before the last two checks.
        SampleLoader registered;
        registered.initialise();
        EXPECT_EQ(gBufferSampleLoad, &native_sample_load) << "\"/b_allocRead\" reaches the loader";
        EXPECT_TRUE(native_sample_load(g_world, 0, file.c_str(), 0, 0, nullptr));
        // A caller the reply ring cannot name is left to the staged command.
        ReplyAddress foreign = cv_ring_reply_address(7);
        // The address is otherwise the one the ring made; replacing the reply function alone is
        // enough for the request to be declined.
        foreign.mReplyFunc = null_reply_func;
        EXPECT_FALSE(native_sample_load(g_world, 0, file.c_str(), 0, 0, &foreign));
    }
    EXPECT_FALSE(native_sample_load(g_world, 0, file.c_str(), 0, 0, nullptr)) << "destruction unregisters";
    EXPECT_EQ(gBufferSampleLoad, nullptr);
}

// With a caller given, answers go out on the Reply route under the caller's id, 42, instead of as
// broadcasts.
TEST_F(SampleLoaderTest, AnswersGoToTheCallerOfTheCommand) {
    loader.initialise();
    const ReplyAddress caller = cv_ring_reply_address(42);
    const std::string missing = (dir / "missing.wav").string();
    ASSERT_TRUE(native_sample_load(g_world, 3, file.c_str(), 0, 0, &caller));
    ASSERT_TRUE(native_sample_load(g_world, 4, missing.c_str(), 0, 0, &caller));
    loader.processOne();
    loader.processOne();
    // Both loads have been processed by now, and the two answers are still found after the install
    // below: success and failure alike are answered from installPendingBuffers().
    engine_test::drainOut();  // the log lines
    loader.installPendingBuffers();
    std::vector<OutRecord> out;
    for (const OutRecord& r : engine_test::drainOut())
        if (engine_test::addressOf(r.osc) != "/corvantine/debug") out.push_back(r);
    ASSERT_EQ(out.size(), 2u);
    for (const OutRecord& r : out) {
        EXPECT_EQ(r.route, static_cast<uint32_t>(Route::Reply));
        EXPECT_EQ(r.sourceId, 42u);
    }
    EXPECT_EQ(out[0].osc, reply("/done", 3));
    // Parsed rather than compared whole, since the reason is not of interest here. The arguments
    // are command, reason, number, so the buffer number is at index 2.
    const osc_test::Parsed fail = osc_test::parse(out[1].osc);
    EXPECT_EQ(fail.address, "/fail");
    EXPECT_EQ(fail.s(0), "/b_allocRead");
    EXPECT_EQ(fail.i(2), 4);
}

TEST_F(SampleLoaderTest, ResultsFromBeforeAPauseAreDiscardedSilently) {
    ASSERT_TRUE(loader.enqueue(g_world, 5, file.c_str(), 0, 0));
    // Pausing moves the generation from 0 to 1. The request for buffer 5 keeps the 0 it was queued
    // with, and the one for buffer 6 gets 1.
    loader.pauseLoading();
    loader.processOne();  // queued with the old generation: fails without reading
    ASSERT_TRUE(loader.enqueue(g_world, 6, file.c_str(), 0, 0));
    loader.processOne();  // new generation: loads
    loader.installPendingBuffers();
    EXPECT_TRUE(replies().empty()) << "nothing is installed while paused";
    loader.resumeLoading();
    // Both results were kept through the pause; this call drops the stale one with just a log line
    // and installs the other.
    loader.installPendingBuffers();
    EXPECT_EQ(replies(), std::vector<std::string>{reply("/done", 6)});
    EXPECT_TRUE(logged("[SampleLoader] discarded stale buf 5 (gen 0 != 1)"));
    EXPECT_EQ(buf(5).data, nullptr);
    EXPECT_EQ(buf(6).frames, 1000);
}

TEST_F(SampleLoaderTest, BackgroundThreadLoadsAndTheNextBlockInstalls) {
    loader.startThread();
    ASSERT_TRUE(loader.enqueue(g_world, 7, file.c_str(), 0, 0));
    std::vector<std::string> got;
    // Ends at the first answer; the 2000 rounds only bound the wait if none comes.
    for (int i = 0; i < 2000 && got.empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // The test thread stands in for the audio block: it installs while the loader's thread
        // reads.
        loader.installPendingBuffers();
        got = replies();
    }
    EXPECT_EQ(got, std::vector<std::string>{reply("/done", 7)});
    EXPECT_TRUE(loader.waitUntilIdle(1000));
    EXPECT_TRUE(loader.stopThread(2000));
}

// With no block installing, the loader fills the completed queue, holds the
// next load until there is room and leaves the requests behind it queued:
// 126 loads are taken in all (63 completed, the one in hand and 62 waiting
// behind it in the request ring, which holds 63). Once the blocks install,
// every one of them is answered, none dropped.
TEST_F(SampleLoaderTest, AFullCompletedQueueHoldsTheLoaderUntilTheBlocksMakeRoom) {
    constexpr int kHeld = 2 * (SampleLoader::kSlots - 1);
    loader.startThread();
    for (int i = 0; i < kHeld; ++i)
        ASSERT_TRUE(e2e::eventually([&] { return loader.enqueue(g_world, i % 16, file.c_str(), 0, 0); }, 10000ms, 1ms))
            << "load " << i << " was never taken";
    EXPECT_FALSE(loader.enqueue(g_world, 0, file.c_str(), 0, 0)) << "room for more than both queues hold";
    size_t answered = 0;
    EXPECT_TRUE(e2e::eventually(
        [&] {
            loader.installPendingBuffers();
            // Rebuilds the success reply from the number in the answer, so only well-formed
            // "/done" messages are counted.
            for (const std::string& r : replies()) answered += r == reply("/done", osc_test::parse(r).i(1));
            // An exact match: answers beyond the expected number would run into the time limit as
            // well.
            return answered == size_t(kHeld);
        },
        10000ms, 1ms))
        << answered << " of " << kHeld << " loads answered";
    EXPECT_FALSE(logged("completed queue full")) << "a load was dropped";
    EXPECT_TRUE(loader.stopThread(2000));
}

// A loader that stops does not wait for room no one will make: the load in
// hand is dropped (and freed) so that the stop returns.
TEST_F(SampleLoaderTest, AStoppingLoaderLeavesAFullCompletedQueue) {
    loader.startThread();
    // Fills both queues as in the test above, so the loader is waiting for room when the stop
    // comes.
    for (int i = 0; i < 2 * (SampleLoader::kSlots - 1); ++i)
        ASSERT_TRUE(e2e::eventually([&] { return loader.enqueue(g_world, i % 16, file.c_str(), 0, 0); }, 10000ms, 1ms));
    std::atomic<bool> stopped{false};
    bool inTime = false;
    // The stop runs on a thread of its own, so that this one stays free to make room if the stop
    // hangs.
    std::thread stopper([&] {
        inTime = loader.stopThread(2000);
        stopped.store(true);
    });
    const bool returned = e2e::eventually([&] { return stopped.load(); }, 5000ms, 1ms);
    // A stop that waits is let go by the room it waits for, so the test ends.
    while (!stopped.load()) {
        loader.installPendingBuffers();
        std::this_thread::sleep_for(1ms);
    }
    // inTime is a plain bool written by the other thread; it may be read only after this join.
    stopper.join();
    EXPECT_TRUE(returned && inTime) << "the stop waited for room for the load in hand";
}

// Off the loader's thread (a test's or a single-threaded caller's
// processOne), nothing would make room while it waited: a full queue drops
// the load at once and says so.
TEST_F(SampleLoaderTest, OffItsThreadAFullCompletedQueueDropsTheLoad) {
    // The completed queue holds 63, so the 64th load, i = 63, finds it full. That load was for
    // buffer 63 % 16 = 15, the number the log line must name.
    for (int i = 0; i < SampleLoader::kSlots; ++i) {
        ASSERT_TRUE(loader.enqueue(g_world, i % 16, file.c_str(), 0, 0));
        loader.processOne();
    }
    EXPECT_TRUE(logged("[SampleLoader] completed queue full, dropped buf " + std::to_string((SampleLoader::kSlots - 1) % 16)));
    loader.installPendingBuffers();
    // The dropped load gets no answer, which leaves 63.
    EXPECT_EQ(replies().size(), size_t(SampleLoader::kSlots - 1));
}

}  // namespace

}  // namespace sample_loader_test
