// Sample writes and reads in place, buffer shapes, and installing host memory.

#include "synth/server/QX_BufferFree.h"
#include "synth/server/QX_Errors.h"
#include "QX_SndBuf.h"
#include "QX_World.h"

#include "ReplyRecorder.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

namespace buffer_commands_test {

using osc_test::Msg;

namespace {

// Adds sample access to the command world and keeps two things from leaking between tests: the
// pending-free table and the global in-process hook. Both outlive a single world, so they are
// reset around it.
class BufferCommands : public CommandWorld {
protected:
    void SetUp() override
    {
        CommandWorld::SetUp();
        BufferFree_Reset();
        gBufferInProcessCaller = nullptr;
    }
    void TearDown() override
    {
        gBufferInProcessCaller = nullptr;
        // Memory installed by /b_allocPtr belongs to the test. It is detached while the world is
        // still there, before the base class tears down, so that the world's own cleanup does not
        // treat it as heap memory.
        BufferMemory_DetachForeign(world);
        CommandWorld::TearDown();
    }

    // Buffer b with frames x channels samples holding 0, 1, 2, ...
    void alloc(int b, int frames, int channels = 1)
    {
        // A failed ASSERT here leaves this helper but not the calling test, which then carries on
        // with a buffer that was not filled.
        ASSERT_EQ(send(Msg("/b_alloc").i(b).i(frames).i(channels)), 0);
        ASSERT_EQ(replies().size(), 1u);
        SndBuf& buf = world->mSndBufs[b];
        for (int i = 0; i < buf.samples; ++i)
            buf.data[i] = float(i);
    }
    std::vector<float> samples(int b) const
    {
        const SndBuf& buf = world->mSndBufs[b];
        return std::vector<float>(buf.data, buf.data + buf.samples);
    }
};

// The same values alloc() writes, so a buffer equal to ramp(n) has not been changed since.
std::vector<float> ramp(int n)
{
    std::vector<float> v(n);
    for (int i = 0; i < n; ++i)
        v[i] = float(i);
    return v;
}

TEST_F(BufferCommands, WritesClipOrStopAsEachCommandDefines)
{
    struct Case {
        const char* what;
        Msg msg;
        int code;
        // Only the samples that differ are listed. The expected buffer is a full ramp with these
        // put in, so a stray write to any other sample fails the row too.
        std::vector<std::pair<int, float>> changed; // sample, new value (rest keep i)
    };
    // With 12 samples the valid indices are 0 to 11. /b_set with 3, 12, 4 writes sample 3, fails
    // on 12 with code 8 and does not reach 4. /b_fill from -2 over 5 samples covers -2 to 2 and so
    // writes 0, 1 and 2. INT_MAX as start and as count would overflow a 32-bit sum, so the end of
    // a run cannot be worked out by plain int addition.
    const std::vector<Case> cases = {
        {"set pairs", Msg("/b_set").i(1).i(0).f(-1.f).i(11).f(-2.f), 0, {{0, -1.f}, {11, -2.f}}},
        {"set stops at bad index", Msg("/b_set").i(1).i(3).f(-1.f).i(12).f(-2.f).i(4).f(-3.f), 8, {{3, -1.f}}},
        {"set negative index", Msg("/b_set").i(1).i(-1).f(-1.f), 8, {}},
        {"setn clipped at end", Msg("/b_setn").i(1).i(10).i(4).f(-1.f).f(-2.f).f(-3.f).f(-4.f), 0,
         {{10, -1.f}, {11, -2.f}}},
        // Value k of a run belongs to sample first + k, in or out of the buffer.
        {"setn clipped at start", Msg("/b_setn").i(1).i(-2).i(4).f(-1.f).f(-2.f).f(-3.f).f(-4.f), 0,
         {{0, -3.f}, {1, -4.f}}},
        {"setn run outside, then next run", Msg("/b_setn").i(1).i(20).i(2).f(-1.f).f(-2.f).i(5).i(1).f(-5.f), 0,
         {{5, -5.f}}},
        // A run whose values end first sets those that came and fails.
        {"setn huge count", Msg("/b_setn").i(1).i(11).i(INT_MAX).f(-1.f), 1, {{11, -1.f}}},
        {"fill clipped at start", Msg("/b_fill").i(1).i(-2).i(5).f(-1.f), 0, {{0, -1.f}, {1, -1.f}, {2, -1.f}}},
        {"fill past end", Msg("/b_fill").i(1).i(12).i(3).f(-1.f).i(11).i(INT_MAX).f(-2.f), 0, {{11, -2.f}}},
        {"fill wrapping run", Msg("/b_fill").i(1).i(INT_MAX).i(INT_MAX).f(-1.f), 0, {}},
    };
    alloc(1, 12);
    for (const Case& c : cases) {
        std::vector<float> expected = ramp(12);
        for (auto [i, v] : c.changed)
            expected[i] = v;
        EXPECT_EQ(send(c.msg), c.code) << c.what;
        EXPECT_EQ(samples(1), expected) << c.what;
        // The rows share one buffer, so the ramp is restored before the next row compares its
        // unchanged samples.
        for (int i = 0; i < 12; ++i)
            world->mSndBufs[1].data[i] = float(i);
    }
}

TEST_F(BufferCommands, NumbersOutsideTheTableAreRefusedAndChangeNothing)
{
    alloc(0, 4);
    // Valid numbers end at mNumSndBufs - 1, which makes this the first one outside the table.
    const int past = int(world->mNumSndBufs);
    const std::vector<Msg> refused = {
        Msg("/b_alloc").i(past).i(10),
        Msg("/b_allocRead").i(-1).s("/nonexistent.wav"),
        Msg("/b_allocReadChannel").i(past).s("/nonexistent.wav").i(0).i(0).i(0),
        Msg("/b_read").i(-1).s("/nonexistent.wav"),
        Msg("/b_readChannel").i(past).s("/nonexistent.wav").i(0).i(0).i(0).i(0).i(0),
        Msg("/b_write").i(-1).s("/tmp/never-written.wav"),
        Msg("/b_free").i(past),
        Msg("/b_close").i(-1),
        Msg("/b_zero").i(past),
        Msg("/b_gen").i(-1).s("sine1").i(0).f(1.f),
        Msg("/b_set").i(-1).i(2).f(7.f),
        Msg("/b_setn").i(past).i(0).i(1).f(7.f),
        Msg("/b_fill").i(INT_MAX).i(0).i(1).f(5.f),
    };
    for (const Msg& m : refused) {
        const std::string cmd = osc_test::parse(m.bytes()).address;
        // The return code is 0 although the command was refused; the refusal shows only in the
        // /fail reply.
        EXPECT_EQ(send(m), 0) << cmd;
        const auto r = replies();
        ASSERT_EQ(r.size(), 1u) << cmd;
        EXPECT_EQ(r[0].address, "/fail");
        EXPECT_EQ(r[0].tags, ",ssi");
        EXPECT_EQ(r[0].s(0), cmd);
        EXPECT_EQ(r[0].s(1), "Buffer number out of range");
        // The number comes back as it was sent, -1 or INT_MAX included, not clamped to the table.
        EXPECT_EQ(r[0].i(2), osc_test::parse(m.bytes()).i(0));
        // /b_query answers a number outside the table with the shape of buffer 0. A command that
        // changes a buffer must not fall back the same way, so buffer 0 is filled beforehand and
        // compared after each refusal.
        EXPECT_EQ(samples(0), ramp(4)) << cmd << " reached buffer 0";
        EXPECT_EQ(world->mSndBufs[0].frames, 4) << cmd;
    }
    // The number has to be refused before the file is opened, or an empty file would be left
    // behind.
    EXPECT_NE(::access("/tmp/never-written.wav", F_OK), 0);

    // An empty buffer has no sample to write.
    EXPECT_EQ(send(Msg("/b_set").i(3).i(0).f(1.f)), 8);
}

TEST_F(BufferCommands, ReadsAnswerInTheFormOfTheSettingCommand)
{
    alloc(2, 6);
    const std::vector<std::string> sent = {
        Msg("/b_get").i(2).i(0).i(1).bytes(),
        Msg("/b_getn").i(2).i(4).i(2).i(0).i(1).bytes(),
    };
    // Each answer has the layout of the command that would write the same samples, so a client can
    // send it back as it is. For /b_getn that is start, count, then the values: 4, 2, 4.0, 5.0,
    // followed by the next run 0, 1, 0.0. Comparing bytes also pins down the type tags.
    const std::vector<std::string> expected = {
        Msg("/b_set").i(2).i(0).f(0.f).i(1).f(1.f).bytes(),
        Msg("/b_setn").i(2).i(4).i(2).f(4.f).f(5.f).i(0).i(1).f(0.f).bytes(),
    };
    for (size_t k = 0; k < sent.size(); ++k) {
        EXPECT_EQ(sendBytes(sent[k]), 0);
        const auto raw = rawReplies();
        ASSERT_EQ(raw.size(), 1u);
        EXPECT_EQ(raw[0], expected[k]);
    }
    // The type tags of "/b_get" with indices 0 and 1.
    EXPECT_EQ(osc_test::parse(expected[0]).tags, ",iifif");
}

TEST_F(BufferCommands, ReadsOfSamplesOutsideTheBufferAnswerNothing)
{
    alloc(2, 6);
    // The samples are 0 to 5. The first row asks for a good index and then a bad one, and the good
    // one must not be answered on its own. A run of 2 from 5 would need sample 6, a count of 0 is
    // refused as well, and 1 + INT_MAX does not fit in an int.
    const std::vector<Msg> bad = {
        Msg("/b_get").i(2).i(0).i(6),     Msg("/b_get").i(2).i(-1),
        Msg("/b_getn").i(2).i(0).i(0),    Msg("/b_getn").i(2).i(5).i(2),
        Msg("/b_getn").i(2).i(-1).i(2),   Msg("/b_getn").i(2).i(1).i(INT_MAX),
    };
    for (const Msg& m : bad) {
        EXPECT_EQ(send(m), 8) << osc_test::parse(m.bytes()).address;
        for (const auto& r : replies())
            EXPECT_EQ(r.address, "/fail"); // the dispatcher's, never a partial answer
    }
}

TEST_F(BufferCommands, QueryReportsEachNumberAsRequested)
{
    alloc(0, 16, 2);
    alloc(3, 5);
    EXPECT_EQ(send(Msg("/b_query").i(3).i(100).i(-1)), 0);
    const auto raw = rawReplies();
    ASSERT_EQ(raw.size(), 1u);
    // 100 and -1 lie outside the table and are answered with buffer 0's shape, 16 x 2, but under
    // the number that was asked for. The client can thus still match rows to its request.
    EXPECT_EQ(raw[0], Msg("/b_info")
                          .i(3).i(5).i(1).f(48000.f)
                          .i(100).i(16).i(2).f(48000.f)
                          .i(-1).i(16).i(2).f(48000.f)
                          .bytes());
}

// A reply longer than its packet comes as several well-formed messages of
// whole rows, in order, each within the packet.
TEST_F(BufferCommands, ReadRepliesTooLargeForTheirPacketAreSplit)
{
    alloc(0, 30000);
    for (int i = 0; i < 30000; ++i)
        world->mSndBufs[0].data[i] = float(i);

    // A row is 4 tags and 16 bytes of arguments. With 409 rows the message is 8 bytes of address,
    // 1640 of tags and 6544 of arguments, exactly 8192; row 410 would go over, so a second message
    // starts. 1000 rows split into 409, 409 and 182.
    const struct {
        int numbers;
        size_t messages;
    } queries[] = {{409, 1}, {410, 2}, {1000, 3}};
    for (const auto& q : queries) {
        Msg m("/b_query");
        for (int i = 0; i < q.numbers; ++i)
            m.i(i);
        EXPECT_EQ(send(m), 0);
        const auto raw = rawReplies();
        ASSERT_EQ(raw.size(), q.messages) << q.numbers;
        // Runs on across the messages, so a row lost, repeated or out of order at a split shows
        // up.
        int next = 0;
        for (const std::string& bytes : raw) {
            EXPECT_LE(bytes.size(), 8192u);
            const auto r = osc_test::parse(bytes);
            ASSERT_TRUE(r.ok);
            ASSERT_EQ(r.address, "/b_info");
            ASSERT_EQ(r.args.size() % 4, 0u);
            for (size_t k = 0; k < r.args.size(); k += 4)
                EXPECT_EQ(r.i(k), next++);
        }
        EXPECT_EQ(next, q.numbers);
    }

    // One run of 30000 values: every message "/b_setn" 0, then runs that
    // continue where the last one stopped.
    EXPECT_EQ(send(Msg("/b_getn").i(0).i(0).i(20000).i(25000).i(5000)), 0);
    std::vector<float> values;
    std::vector<int> firsts;
    for (const std::string& bytes : rawReplies()) {
        EXPECT_LE(bytes.size(), 65516u);
        const auto r = osc_test::parse(bytes);
        ASSERT_TRUE(r.ok);
        ASSERT_EQ(r.address, "/b_setn");
        EXPECT_EQ(r.i(0), 0);
        // Argument 0 is the buffer number. Each run then has a start, a count and that many
        // values, so the step is 2 + count.
        for (size_t k = 1; k < r.args.size();) {
            const int first = r.i(k), count = r.i(k + 1);
            firsts.push_back(first);
            for (int v = 0; v < count; ++v)
                EXPECT_EQ(r.f(k + 2 + size_t(v)), float(first + v));
            // Stands for the count alone, hence the zeros; the values themselves were compared
            // just above.
            values.insert(values.end(), size_t(count), 0.f);
            k += 2 + size_t(count);
        }
    }
    EXPECT_EQ(values.size(), 25000u);
    // Two runs were asked for, so more than two run heads means that one of them was divided.
    EXPECT_GT(firsts.size(), 2u) << "the long run was split";

    Msg get("/b_get");
    get.i(0);
    for (int i = 0; i < 10000; ++i)
        get.i(i);
    EXPECT_EQ(send(get), 0);
    int next = 0;
    for (const std::string& bytes : rawReplies()) {
        const auto r = osc_test::parse(bytes);
        ASSERT_TRUE(r.ok);
        EXPECT_EQ(r.i(0), 0);
        // Each message repeats the buffer number as argument 0, so the index and value pairs start
        // at 1 in all of them.
        for (size_t k = 1; k < r.args.size(); k += 2) {
            EXPECT_EQ(r.i(k), next);
            EXPECT_EQ(r.f(k + 1), float(next));
            ++next;
        }
    }
    EXPECT_EQ(next, 10000);
}

// A read of any length is answered whole, however many messages it takes,
// up to what replies may wait in (4 MiB); one whose answer would take more
// is refused whole, its "/fail" naming the bound, and nothing of it is sent.
TEST_F(BufferCommands, AReadIsAnsweredWholeOrRefusedWithTheBound)
{
    constexpr int kFrames = 1100000;
    alloc(1, kFrames);
    for (int i = 0; i < kFrames; ++i)
        world->mSndBufs[1].data[i] = float(i % 1000);
    // At about 5 bytes a value, 780000 values take some 3.9 million bytes and stay under the bound
    // of 4194304, while 1100000 take some 5.5 million and go over it.
    const struct {
        int count;
        bool answered;
    } reads[] = {{100000, true}, {780000, true}, {kFrames, false}};
    for (const auto& r : reads) {
        SCOPED_TRACE(r.count);
        const int err = send(Msg("/b_getn").i(1).i(0).i(r.count));
        const auto raw = rawReplies();
        if (!r.answered) {
            EXPECT_EQ(err, kQXErr_Failed);
            // The one reply is the /fail. Had sending begun before the size was known, /b_setn
            // messages would stand ahead of it.
            ASSERT_EQ(raw.size(), 1u);
            EXPECT_EQ(osc_test::describe(raw[0]),
                      "/fail ,ss \"/b_getn\" \"failed: the answer takes more than the 4194304 bytes one command's "
                      "replies may wait in\"");
            continue;
        }
        EXPECT_EQ(err, 0);
        int next = 0;
        for (const std::string& bytes : raw) {
            const auto p = osc_test::parse(bytes);
            ASSERT_TRUE(p.ok);
            for (size_t k = 1; k < p.args.size();) {
                // The values repeat every 1000 samples, so a run shifted by a multiple of 1000
                // would still look right. The start index in the run head catches that. ASSERT
                // stops at the first mismatch instead of reporting hundreds of thousands.
                ASSERT_EQ(p.i(k), next);
                const int count = p.i(k + 1);
                for (int v = 0; v < count; ++v)
                    ASSERT_EQ(p.f(k + 2 + size_t(v)), float((next + v) % 1000));
                next += count;
                k += 2 + size_t(count);
            }
        }
        EXPECT_EQ(next, r.count);
    }
}

// --- Host memory ---

bool gInProcess(const ReplyAddress*) { return true; }

// Adds host memory that the fixture owns. The vector exists before SetUp and is destroyed after
// TearDown, so the world lets go of it while it is still valid. Tests set the in-process hook
// themselves, as the base fixture leaves it null and /b_allocPtr is then refused.
class BufferAllocPtr : public BufferCommands {
protected:
    // The address travels as a 64-bit integer. The sample rate differs from the world's 48000,
    // which shows that it is taken from the message, and the final string comes back in the
    // /corvantine/buffer/allocated reply.
    Msg allocPtr(int b, float* mem, int frames, int channels)
    {
        return Msg("/b_allocPtr").i(b).h(int64_t(reinterpret_cast<uintptr_t>(mem))).i(frames).i(channels)
            .f(44100.f).s("host");
    }
    std::vector<float> memory = std::vector<float>(64, 0.5f);
};

TEST_F(BufferAllocPtr, InstallsHostMemoryAfterItsGuardFrames)
{
    gBufferInProcessCaller = &gInProcess;
    EXPECT_EQ(send(allocPtr(4, memory.data(), 10, 2)), 0);
    const auto r = replies();
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0].address, "/done");
    EXPECT_EQ(r[0].s(0), "/b_allocPtr");
    EXPECT_EQ(r[0].i(1), 4);
    EXPECT_EQ(r[1].address, "/corvantine/buffer/allocated");
    EXPECT_EQ(r[1].tags, ",si");
    EXPECT_EQ(r[1].s(0), "host");
    EXPECT_EQ(r[1].i(1), 4);

    const SndBuf& live = world->mSndBufs[4];
    // Three guard frames come before the samples, and with 2 channels that is 6 floats. With 1
    // channel the offset is 3.
    EXPECT_EQ(live.data, memory.data() + 6);
    EXPECT_EQ(live.frames, 10);
    EXPECT_EQ(live.samples, 20);
    EXPECT_EQ(live.samplerate, 44100.0);
    EXPECT_TRUE(BufferMemory_IsForeign(world, live.data));
}

TEST_F(BufferAllocPtr, RefusesCallersOutsideTheProcessAndBadShapes)
{
    struct Case {
        const char* what;
        bool inProcess;
        Msg msg;
    };
    // Each row breaks one condition and keeps the others good. The first has a valid shape and
    // address and fails only because no hook vouches for the caller.
    const std::vector<Case> cases = {
        {"other caller", false, allocPtr(4, memory.data(), 10, 1)},
        {"0 frames", true, allocPtr(4, memory.data(), 0, 1)},
        {"0 channels", true, allocPtr(4, memory.data(), 10, 0)},
        {"no address", true, allocPtr(4, nullptr, 10, 1)},
        {"number past the table", true, allocPtr(8, memory.data(), 10, 1)},
    };
    for (const Case& c : cases) {
        gBufferInProcessCaller = c.inProcess ? &gInProcess : nullptr;
        EXPECT_EQ(send(c.msg), 0) << c.what;
        const auto r = replies();
        ASSERT_EQ(r.size(), 1u) << c.what; // no "/corvantine/buffer/allocated"
        EXPECT_EQ(r[0].address, "/fail");
        EXPECT_EQ(r[0].tags, ",ssi");
        EXPECT_EQ(r[0].s(0), "/b_allocPtr");
        // The reason is the same for all rows, including the number past the table, where other
        // commands say "Buffer number out of range".
        EXPECT_EQ(r[0].s(1), "Buffer allocation failed");
        EXPECT_EQ(world->mSndBufs[4].data, nullptr) << c.what;
    }
}

TEST_F(BufferAllocPtr, ServerNeverReleasesHostMemory)
{
    gBufferInProcessCaller = &gInProcess;
    ASSERT_EQ(send(allocPtr(4, memory.data(), 10, 1)), 0);
    // Two buffers now share the same host samples, so the memory stops being foreign only when
    // both have dropped it.
    ASSERT_EQ(send(allocPtr(5, memory.data(), 10, 1)), 0);
    replies();

    // Both buffers let go of it; neither offers it to the heap.
    EXPECT_EQ(send(Msg("/b_free").i(4)), 0);
    // Replacing the buffer has to notice that its old samples are foreign. They start 3 floats
    // into the vector, an address the heap never gave out and cannot take back.
    EXPECT_EQ(send(Msg("/b_alloc").i(5).i(8)), 0);
    for (const auto& r : replies())
        EXPECT_EQ(r.address, "/done");
    EXPECT_EQ(BufferFree_PendingCount(), 0u);
    // data() + 3 is where the samples of both 1-channel buffers began, past their guard frames.
    EXPECT_FALSE(BufferMemory_IsForeign(world, memory.data() + 3));
    EXPECT_EQ(memory[40], 0.5f);
}

TEST_F(BufferAllocPtr, ReplacingAHeapBufferReleasesItsMemoryOnce)
{
    alloc(4, 8);
    float* heapData = world->mSndBufs[4].data;
    gBufferInProcessCaller = &gInProcess;
    ASSERT_EQ(send(allocPtr(4, memory.data(), 10, 1)), 0);
    replies();
    // The heap got the old samples back: an allocation of that size reuses them.
    ASSERT_EQ(send(Msg("/b_alloc").i(6).i(8)), 0);
    EXPECT_EQ(world->mSndBufs[6].data, heapData);
}

} // namespace

} // namespace buffer_commands_test
