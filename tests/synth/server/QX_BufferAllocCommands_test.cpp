// Giving buffers memory, releasing it (through the pending-free table and
// the outbound interceptor), clearing and refilling buffers.

#include "synth/server/QX_BufferFree.h"
#include "QX_SndBuf.h"
#include "QX_World.h"

#include "ReplyRecorder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

namespace buffer_alloc_commands_test {

using osc_test::Msg;

namespace {

// The pending-free table is reached through functions that take no world, so a new world does not
// empty it. The fixture resets it before and after each test; entries left over would otherwise be
// counted by the next test's BufferFree_PendingCount().
class BufferAlloc : public CommandWorld {
protected:
    void SetUp() override
    {
        CommandWorld::SetUp();
        BufferFree_Reset();
    }
    void TearDown() override
    {
        BufferFree_Reset();
        CommandWorld::TearDown();
    }

    void expectDone(const osc_test::Parsed& r, const char* cmd, int index)
    {
        EXPECT_EQ(r.address, "/done");
        EXPECT_EQ(r.tags, ",si");
        EXPECT_EQ(r.s(0), cmd);
        EXPECT_EQ(r.i(1), index);
    }
    // Update counter of buffer b. It reads 1 after the first /b_alloc and 2 after a /b_free,
    // /b_zero or /b_gen that follows.
    int writes(int b) const { return world->mSndBufUpdates[b].writes; }
    bool intercept(const std::string& p)
    {
        return BufferFree_Intercept(reinterpret_cast<const uint8_t*>(p.data()), uint32_t(p.size()));
    }
    // Builds the message byte for byte: the buffer number as a 32-bit integer, then the address as
    // a 64-bit one. It serves both as the expected reply to /b_free and as a way to name memory
    // that was not freed.
    std::string freedMsg(int index, const void* p)
    {
        return Msg("/corvantine/buffer/freed").i(index).h(int64_t(reinterpret_cast<uintptr_t>(p))).bytes();
    }
};

TEST_F(BufferAlloc, AllocGivesZeroedMemoryAndAnswersDone)
{
    EXPECT_EQ(send(Msg("/b_alloc").i(3).i(100).i(2)), 0);
    auto r = replies();
    ASSERT_EQ(r.size(), 1u);
    expectDone(r[0], "/b_alloc", 3);

    const SndBuf& live = world->mSndBufs[3];
    const SndBuf& mirror = world->mSndBufsNonRealTimeMirror[3];
    EXPECT_EQ(live.frames, 100);
    EXPECT_EQ(live.channels, 2);
    EXPECT_EQ(live.samples, 200);
    // 128 is the largest power of two that fits in 200 samples, and the mask is one less.
    EXPECT_EQ(live.mask, 127);
    EXPECT_EQ(live.samplerate, 48000.0);
    // Both tables point at one block, so a free has to clear the pointer in both, as the /b_free
    // test checks.
    EXPECT_EQ(live.data, mirror.data);
    for (int i = 0; i < 200; ++i)
        ASSERT_EQ(live.data[i], 0.f);
    EXPECT_EQ(writes(3), 1);

    // Only the frame count: one channel.
    EXPECT_EQ(send(Msg("/b_alloc").i(0).i(10)), 0);
    r = replies();
    ASSERT_EQ(r.size(), 1u);
    expectDone(r[0], "/b_alloc", 0);
    EXPECT_EQ(world->mSndBufs[0].channels, 1);
    EXPECT_EQ(world->mSndBufs[0].frames, 10);
}

TEST_F(BufferAlloc, AllocThatCannotAllocateAnswersFailWithTheReason)
{
    ASSERT_EQ(send(Msg("/b_alloc").i(1).i(8)), 0);
    replies();
    float* before = world->mSndBufs[1].data;
    // The arguments are number, frames, channels, while the reason names channels first. A missing
    // frame count reads as 0 frames. The last row asks for 2^20 x 2^9 = 2^29 = 536870912 samples.
    const struct {
        Msg msg;
        const char* reason;
    } refused[] = {
        {Msg("/b_alloc").i(1), "Buffer allocation failed: 1 channels x 0 frames hold no samples"},
        {Msg("/b_alloc").i(1).i(8).i(0), "Buffer allocation failed: 0 channels x 8 frames hold no samples"},
        {Msg("/b_alloc").i(1).i(1 << 20).i(1 << 9),
         "Buffer allocation failed: 512 channels x 1048576 frames are 536870912 samples or more, more than a "
         "buffer may hold"},
    };
    for (const auto& c : refused) {
        clearLog();
        // The refusal reaches the client as a /fail reply and the log gets a line, yet the command
        // itself returns 0. Tests that look at the return code alone would miss it.
        EXPECT_EQ(send(c.msg), 0);
        const auto r = replies();
        ASSERT_EQ(r.size(), 1u) << c.reason;
        EXPECT_EQ(r[0].address, "/fail");
        EXPECT_EQ(r[0].tags, ",ssi");
        EXPECT_EQ(r[0].s(0), "/b_alloc");
        EXPECT_EQ(r[0].s(1), c.reason);
        EXPECT_EQ(r[0].i(2), 1);
        EXPECT_TRUE(logged(std::string("/b_alloc: ") + c.reason + "\n"));
        // A refused allocation leaves the earlier 8-frame block in place, so the old buffer must
        // not be let go before the new shape has been accepted.
        EXPECT_EQ(world->mSndBufs[1].data, before);
        EXPECT_EQ(world->mSndBufs[1].frames, 8);
    }
}

TEST_F(BufferAlloc, CompletionMessageSeesTheNewBufferBeforeDone)
{
    // The query travels as a blob inside /b_alloc and runs once the buffer is in place. Its
    // /b_info therefore comes first and already shows 32 frames; a query run too early would
    // report the old, empty shape.
    const std::string query = Msg("/b_query").i(2).bytes();
    EXPECT_EQ(send(Msg("/b_alloc").i(2).i(32).i(1).b(query)), 0);
    const auto r = replies();
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0].address, "/b_info");
    EXPECT_EQ(r[0].i(1), 32);
    expectDone(r[1], "/b_alloc", 2);
}

TEST_F(BufferAlloc, FreeHandsTheMemoryToTheInterceptor)
{
    ASSERT_EQ(send(Msg("/b_alloc").i(2).i(64).i(2)), 0);
    replies();
    float* data = world->mSndBufs[2].data;

    EXPECT_EQ(send(Msg("/b_free").i(2)), 0);
    // Raw bytes are kept because the first reply is compared whole and later handed to the
    // interceptor unchanged.
    const auto raw = rawReplies();
    ASSERT_EQ(raw.size(), 2u);
    EXPECT_EQ(raw[0], freedMsg(2, data));
    // The address has 24 characters and takes 28 bytes with its terminator and padding; the tags
    // ",ih" take 4, the number 4 and the pointer 8, which makes 44.
    EXPECT_EQ(raw[0].size(), 44u);
    expectDone(osc_test::parse(raw[1]), "/b_free", 2);

    const SndBuf& live = world->mSndBufs[2];
    EXPECT_EQ(live.data, nullptr);
    EXPECT_EQ(live.frames, 0);
    EXPECT_EQ(live.channels, 0);
    EXPECT_EQ(live.samples, 0);
    EXPECT_EQ(live.samplerate, 48000.0); // kept, and its duration with it
    EXPECT_EQ(live.sampledur, 1.0 / 48000.0);
    EXPECT_EQ(world->mSndBufsNonRealTimeMirror[2].data, nullptr);
    EXPECT_EQ(writes(2), 2);

    // Released only once the interceptor sees the message.
    EXPECT_EQ(BufferFree_PendingCount(), 1u);
    EXPECT_TRUE(intercept(raw[0]));
    EXPECT_EQ(BufferFree_PendingCount(), 0u);
    // The shape has to match the freed one, 64 x 2. The check relies on the heap handing a block
    // just released to the next request of the same size.
    ASSERT_EQ(send(Msg("/b_alloc").i(5).i(64).i(2)), 0);
    EXPECT_EQ(world->mSndBufs[5].data, data); // the heap has it back
}

TEST_F(BufferAlloc, InterceptorFreesOnlyWhatFreeRegistered)
{
    ASSERT_EQ(send(Msg("/b_alloc").i(1).i(64)), 0);
    ASSERT_EQ(send(Msg("/b_alloc").i(2).i(64)), 0);
    replies();
    float* live = world->mSndBufs[2].data;
    ASSERT_EQ(send(Msg("/b_free").i(1)), 0);
    // /b_free sends the freed message ahead of its /done, so element 0 is the one that carries the
    // pointer.
    const std::string genuine = rawReplies().at(0);

    // A forged message (a client-made reply under that address) naming a
    // buffer still in use is consumed and frees nothing.
    EXPECT_TRUE(intercept(freedMsg(2, live)));
    EXPECT_TRUE(intercept(Msg("/corvantine/buffer/freed").i(2).bytes()));
    EXPECT_EQ(BufferFree_PendingCount(), 1u);

    // The genuine one frees once; a replay frees nothing more.
    EXPECT_TRUE(intercept(genuine));
    EXPECT_TRUE(intercept(genuine));
    EXPECT_EQ(BufferFree_PendingCount(), 0u);

    // Nothing but the freed block went back: two new allocations of that
    // size cannot both land on live memory.
    ASSERT_EQ(send(Msg("/b_alloc").i(3).i(64)), 0);
    ASSERT_EQ(send(Msg("/b_alloc").i(4).i(64)), 0);
    EXPECT_NE(world->mSndBufs[3].data, live);
    EXPECT_NE(world->mSndBufs[4].data, live);
    // Buffer 1's block went back once, so at most one of the two may reuse it. A double free could
    // have handed it to both.
    EXPECT_NE(world->mSndBufs[3].data, world->mSndBufs[4].data);
}

TEST_F(BufferAlloc, InterceptorTakesNothingElse)
{
    EXPECT_FALSE(intercept(Msg("/done").s("/b_free").i(1).bytes()));
    EXPECT_FALSE(intercept(Msg("/corvantine/buffer/allocated").s("x").i(1).bytes()));
    // Just the first 23 characters of the 24-character address, with no terminator, padding or
    // tags. The interceptor has to respect the length it is given, and on the next line a length
    // of 0 with no data.
    EXPECT_FALSE(intercept(std::string("/corvantine/buffer/free")));
    EXPECT_FALSE(BufferFree_Intercept(nullptr, 0));
}

// Buffer 6 never had memory, so there is no pointer to hand over: no freed message goes out and
// nothing is registered as pending.
TEST_F(BufferAlloc, FreeOfAnEmptyBufferOnlyAnswersDone)
{
    EXPECT_EQ(send(Msg("/b_free").i(6)), 0);
    const auto r = replies();
    ASSERT_EQ(r.size(), 1u);
    expectDone(r[0], "/b_free", 6);
    EXPECT_EQ(BufferFree_PendingCount(), 0u);
}

TEST_F(BufferAlloc, ZeroAndCloseAnswerDone)
{
    ASSERT_EQ(send(Msg("/b_alloc").i(1).i(4)), 0);
    replies();
    for (int i = 0; i < 4; ++i)
        world->mSndBufs[1].data[i] = 1.f;

    struct Case {
        Msg msg;
        const char* cmd;
        int index;
        int writesAfter; // of the buffer acted on
    };
    // The rows run in order on one world, so the counts build up. Buffer 1 has 1 from /b_alloc, 2
    // after /b_zero and still 2 after /b_close.
    const std::vector<Case> cases = {
        {Msg("/b_zero").i(1), "/b_zero", 1, 2},
        {Msg("/b_zero").i(7), "/b_zero", 7, 1}, // empty: only the count
        {Msg("/b_close").i(1), "/b_close", 1, 2}, // no file open; counts nothing
    };
    for (const Case& c : cases) {
        EXPECT_EQ(send(c.msg), 0);
        const auto r = replies();
        ASSERT_EQ(r.size(), 1u);
        expectDone(r[0], c.cmd, c.index);
        EXPECT_EQ(writes(c.index), c.writesAfter) << c.cmd << " " << c.index;
    }
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(world->mSndBufs[1].data[i], 0.f);
}

TEST_F(BufferAlloc, GenFillsInPlaceWithARegisteredRoutine)
{
    ASSERT_EQ(send(Msg("/b_alloc").i(1).i(64)), 0);
    replies();
    float* data = world->mSndBufs[1].data;

    // flags 0 (no normalise, plain table), one partial of amplitude 1.
    EXPECT_EQ(send(Msg("/b_gen").i(1).s("sine1").i(0).f(1.f)), 0);
    const auto r = replies();
    ASSERT_EQ(r.size(), 1u);
    expectDone(r[0], "/b_gen", 1);
    // The routine writes into the existing block. A swap of memory would change the pointer and
    // leave the old block pending, which the next check rules out.
    EXPECT_EQ(world->mSndBufs[1].data, data);
    EXPECT_EQ(BufferFree_PendingCount(), 0u);
    // One sine cycle spans the 64 samples, so every eighth sample is an eighth of a cycle: sample
    // 8 is sin(pi/4), about 0.707, and sample 16 is 1.
    for (int i = 0; i < 64; i += 8)
        EXPECT_NEAR(data[i], std::sin(2.0 * M_PI * i / 64), 1e-6) << i;
    EXPECT_EQ(writes(1), 2);
}

TEST_F(BufferAlloc, GenRefusesMissingOrUnknownRoutines)
{
    struct Case {
        Msg msg;
        int code;
    };
    // Code 7 covers a missing buffer number, a missing name, a number where the name belongs and a
    // message without type tags. Code 22 is for a well-formed name that no routine is registered
    // under.
    const std::vector<Case> cases = {
        {Msg("/b_gen"), 7},
        {Msg("/b_gen").i(1), 7},
        {Msg("/b_gen").i(1).i(5), 7},
        {Msg("/b_gen").i(1).untagged(), 7},
        {Msg("/b_gen").i(1).s("nosuchfill"), 22},
    };
    for (const Case& c : cases) {
        // Unlike a refused /b_alloc, which returns 0, these errors come back as the return code,
        // and one /fail is still sent.
        EXPECT_EQ(send(c.msg), c.code);
        const auto r = replies();
        ASSERT_EQ(r.size(), 1u);
        EXPECT_EQ(r[0].address, "/fail");
    }
}

} // namespace

} // namespace buffer_alloc_commands_test
