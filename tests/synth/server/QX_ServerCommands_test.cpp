// "/sync", "/notify", "/status", "/rtMemoryStatus" and "/quit", driven
// through the dispatcher.

#include "layout/CorvShm.h"
#include "synth/server/QX_Commands.h"
#include "synth/server/QX_HiddenWorld.h"
#include "QX_Unit.h"
#include "synth/server/QX_UnitDef.h"
#include "QX_World.h"
#include "synth/server/QX_WorldImpl.h"
#include "synth/server/QX_WorldOptions.h"

#include "ReplyRecorder.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace server_commands_test {

using osc_test::Msg;

namespace {

// Each test puts OSC bytes through the dispatcher in this process, then reads what the recorder
// holds. Reading takes the replies away, so a test must read one step's replies before it counts
// those of the next.
class ServerCommands : public CommandWorld {
protected:
    // A client other than the fixture's caller; each gets its own token.
    ReplyAddress clientNumber(int inN)
    {
        // Only the port changes, so the same number always gives the same address:
        // registerClient(1) called twice is one client on port 1001 asking again.
        ReplyAddress a = caller;
        a.mPort = 1000 + inN;
        return a;
    }

    int sendFrom(ReplyAddress& inFrom, const Msg& inMsg)
    {
        // The dispatcher gets a pointer into these bytes, so they stay in a named local until the
        // call has returned.
        std::string bytes = inMsg.bytes();
        return PerformOSCMessage(world, static_cast<int>(bytes.size()), bytes.data(), &inFrom);
    }

    // Id from a "/done" "/notify" id max reply.
    int32_t notifyID(const std::vector<osc_test::Parsed>& inReplies)
    {
        EXPECT_EQ(inReplies.size(), 1u);
        // A function that returns a value cannot use the ASSERT macros, so this guard keeps the
        // indexing below in range. -100 matches no id that a test expects.
        if (inReplies.size() != 1 || inReplies[0].tags != ",sii")
            return -100;
        EXPECT_EQ(inReplies[0].address, "/done");
        EXPECT_EQ(inReplies[0].s(0), "/notify");
        EXPECT_EQ(inReplies[0].i(2), 64);
        return inReplies[0].i(1);
    }

    int32_t registerClient(int inN, int32_t inAskedID = -1)
    {
        // With the default -1 the client asks for no particular id and gets the front of the
        // queue. Earlier replies must have been read already, since notifyID accepts exactly one.
        ReplyAddress a = clientNumber(inN);
        EXPECT_EQ(sendFrom(a, Msg("/notify").i(1).i(inAskedID)), 0);
        return notifyID(replies());
    }

    void expectFailure(const std::string& inCmd, const std::string& inText)
    {
        const auto r = replies();
        // A failed ASSERT leaves only this helper, and the calling test goes on.
        ASSERT_EQ(r.size(), 1u);
        EXPECT_EQ(r[0].address, "/fail");
        EXPECT_EQ(r[0].s(0), inCmd);
        EXPECT_EQ(r[0].s(1), inText);
    }

    void defineIdle()
    {
        UnitDef_Create("ServerIdle", sizeof(Unit), &Idle_Ctor, nullptr, 0);
        // Two units in one def keep the unit count apart from the synth count: one "idle" synth
        // adds 2 to the first and 1 to the second.
        qxgf::Def d("idle");
        d.unit("ServerIdle", qxgf::kControl, {}, {qxgf::kControl});
        d.unit("ServerIdle", qxgf::kControl, {}, {qxgf::kControl});
        define({d});
    }

    static void Idle_next(Unit*, int) {}
    // The constructor installs the empty calc function, so a synth of these units has something to
    // call and computes nothing.
    static void Idle_Ctor(Unit* u) { u->mCalcFunc = &Idle_next; }
};

TEST_F(ServerCommands, SyncAnswersAfterEveryEarlierReplyWithExactBytes)
{
    const std::string bundle = osc_test::bundle({Msg("/notify").i(1).bytes(), Msg("/sync").i(7).bytes()});
    sendBundle(bundle);
    const auto raw = rawReplies();
    ASSERT_EQ(raw.size(), 2u);
    EXPECT_EQ(osc_test::parse(raw[0]).address, "/done");
    EXPECT_EQ(raw[1], Msg("/synced").i(7).bytes());
    // "/synced" with its terminator takes 8 bytes, the padded ",i" tag string 4 and the integer 4,
    // which makes 16.
    EXPECT_EQ(raw[1].size(), 16u);

    // Without an argument the command still answers, with 0 as the id.
    EXPECT_EQ(send(Msg("/sync")), 0);
    EXPECT_EQ(rawReplies(), std::vector<std::string>{Msg("/synced").i(0).bytes()});
}

TEST_F(ServerCommands, NotifyHandsOutIdsFromTheQueue)
{
    // The fixture's client is registered without an id; ids start at 0.
    EXPECT_EQ(registerClient(1), 0);
    EXPECT_EQ(registerClient(1), 0) << "a second request keeps the registration";
    // The two users are the fixture's client and client 1, whose second request added no entry.
    EXPECT_EQ(world->hw->mUsers->size(), 2u);

    EXPECT_EQ(registerClient(2, 5), 5) << "a free id asked for is given";
    EXPECT_EQ(registerClient(3, 5), 1) << "a taken id gives the front of the queue";

    ReplyAddress c1 = clientNumber(1);
    EXPECT_EQ(sendFrom(c1, Msg("/notify").i(0)), 0);
    const auto r = replies();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].tags, ",s");
    // Client 1 has gone, which leaves the fixture's client and clients 2 and 3.
    EXPECT_EQ(world->hw->mUsers->size(), 3u);
    EXPECT_EQ(world->hw->mAvailableClientIDs->back(), 0) << "a returned id goes to the end";

    // Id 0 can still be asked for; otherwise it comes after the others.
    EXPECT_EQ(registerClient(4), 2);
    EXPECT_EQ(registerClient(5, 0), 0);
}

TEST_F(ServerCommands, SixtyFifthClientIsRefused)
{
    // With the fixture's client, 63 more fill the 64 places.
    for (int n = 1; n <= 63; ++n)
        ASSERT_EQ(registerClient(n), n - 1);
    ReplyAddress extra = clientNumber(64);
    // The dispatcher returns 0 even for a refused client; the refusal shows only in the "/fail"
    // reply and the log.
    EXPECT_EQ(sendFrom(extra, Msg("/notify").i(1)), 0);
    const char* refusal = "too many users: all 64 notification slots are taken; a client frees its slot "
                          "with /notify 0 or by closing its connection or socket\n";
    expectFailure("/notify", refusal);
    EXPECT_TRUE(logged(refusal));
    EXPECT_EQ(world->hw->mUsers->size(), 64u);

    // A registered client asking again is still answered.
    EXPECT_EQ(registerClient(10), 9);
}

TEST_F(ServerCommands, UnregisteringAStrangerFails)
{
    EXPECT_EQ(send(Msg("/notify").i(0)), 0);
    expectFailure("/notify", "not registered\n");
    EXPECT_TRUE(logged("not registered\n"));
    EXPECT_EQ(world->hw->mUsers->size(), 1u);
}

TEST_F(ServerCommands, StatusReplyBytes)
{
    // Read as messages first: a counter added without raising the reply's
    // tag count shows as the "/fail" it makes, or as the argument that differs.
    const auto expectStatus = [&](const Msg& inExpected) {
        // The ASSERTs in this lambda end only the lambda. Exactly one reply is allowed, so
        // anything sent earlier must have been read before it is called.
        EXPECT_EQ(send(Msg("/status")), 0);
        const auto raw = rawReplies();
        ASSERT_EQ(raw.size(), 1u);
        const std::string expected = inExpected.bytes();
        ASSERT_EQ(osc_test::describe(raw[0]), osc_test::describe(expected));
        EXPECT_EQ(raw[0], expected) << "the same values in other bytes";
    };
    // The def count is read from the world, so the test does not depend on how many defs the
    // fixture starts with.
    const int32_t defs = world->hw->mGraphDefLib->mNumItems;
    expectStatus(Msg("/status.reply").i(1).i(0).i(0).i(1).i(defs).f(0.f).f(0.f).d(48000.0).d(48000.0).i(0).i(0).i(0).i(0));

    defineIdle();
    ASSERT_EQ(send(Msg("/s_new").s("idle").i(1000).i(0).i(0)), 0);
    ASSERT_EQ(send(Msg("/g_new").i(5).i(0).i(0)), 0);
    // Drops the replies to the def, synth and group commands. The counts then go from 0 to 2
    // units, 0 to 1 synths and 1 to 2 groups, with one def more.
    rawReplies();
    expectStatus(Msg("/status.reply").i(1).i(2).i(1).i(2).i(defs + 1).f(0.f).f(0.f).d(48000.0).d(48000.0).i(0).i(0).i(0).i(0));
}

TEST_F(ServerCommands, RealTimeMemoryComesBackAfterSynthsAndRefusedCommands)
{
    auto memoryStatus = [&] {
        EXPECT_EQ(send(Msg("/rtMemoryStatus")), 0);
        const auto raw = rawReplies();
        EXPECT_EQ(raw.size(), 1u);
        if (raw.empty())
            return std::string();
        // The tags take 4 bytes and the two integers 8, which leaves 24 for the padded address.
        EXPECT_EQ(raw[0].size(), 36u);
        EXPECT_EQ(osc_test::parse(raw[0]).tags, ",ii");
        return raw[0];
    };
    defineIdle();
    // The baseline is taken after the def is in place, so memory the def may hold is not mistaken
    // for a loss later.
    const std::string start = memoryStatus();
    const auto parsed = osc_test::parse(start);
    // Answered at once, without a staged command from the pool.
    EXPECT_EQ(static_cast<size_t>(parsed.i(0)), World_TotalFree(world));
    EXPECT_GT(parsed.i(0), 0);
    EXPECT_LE(parsed.i(1), parsed.i(0));

    for (int id = 1000; id < 1100; ++id)
        ASSERT_EQ(send(Msg("/s_new").s("idle").i(id).i(0).i(0)), 0);
    // The figures must move while 100 synths are alive, or finding them equal after the frees
    // would prove nothing.
    EXPECT_NE(memoryStatus(), start);
    for (int id = 1000; id < 1100; ++id)
        ASSERT_EQ(send(Msg("/n_free").i(id)), 0);
    notifications();
    EXPECT_EQ(memoryStatus(), start);

    // "/d_recv" without its argument is refused. With 10000 repeats even a few bytes kept by each
    // refusal would show in the figures.
    for (int n = 0; n < 10000; ++n)
        send(Msg("/d_recv"));
    rawReplies();
    EXPECT_EQ(memoryStatus(), start);
}

TEST_F(ServerCommands, QuitSilencesOnlyTheReports)
{
    EXPECT_EQ(send(Msg("/quit")), 0);
    auto r = replies();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].address, "/done");
    EXPECT_EQ(r[0].s(0), "/quit");
    EXPECT_TRUE(world->hw->mTerminating);

    // Both report commands are still accepted with 0 after the quit, but neither sends a reply.
    EXPECT_EQ(send(Msg("/status")), 0);
    EXPECT_EQ(send(Msg("/rtMemoryStatus")), 0);
    EXPECT_TRUE(replies().empty());

    // "/sync" and a second "/quit" keep answering, so a client waiting on either is not left
    // hanging.
    EXPECT_EQ(send(Msg("/sync").i(3)), 0);
    EXPECT_EQ(rawReplies(), std::vector<std::string>{Msg("/synced").i(3).bytes()});
    EXPECT_EQ(send(Msg("/quit")), 0);
    EXPECT_EQ(replies().size(), 1u);
}

TEST_F(ServerCommands, QuitRemovesTheWorldsOwnSegmentOnce)
{
    WorldOptions options;
    options.mNumBuffers = 4;
    options.mMaxNodes = 64;
    options.mRealTimeMemorySize = 1024;
    // The process id spreads the number over 40000 to 59999, so test processes running side by
    // side seldom share a segment name. Process 12345 gets 52345.
    const uint32_t port = 40000 + static_cast<uint32_t>(getpid() % 20000);
    options.mSharedMemoryID = static_cast<int32>(port);
    World* own = World_New(&options);
    ASSERT_NE(own, nullptr);
    ASSERT_TRUE(own->hw->mShmem && own->hw->mOwnsShmem);
    const std::string file = "/dev/shm/Corvantine_" + std::to_string(port);
    struct stat st;
    // The file must be there first, or its absence after the quit would mean nothing.
    ASSERT_EQ(::stat(file.c_str(), &st), 0);

    // The second pass sends "/quit" to a world whose segment is already gone. It must answer again
    // and leave the handle cleared.
    for (int n = 0; n < 2; ++n) {
        std::string bytes = Msg("/quit").bytes();
        EXPECT_EQ(PerformOSCMessage(own, static_cast<int>(bytes.size()), bytes.data(), &caller), 0);
        EXPECT_NE(::stat(file.c_str(), &st), 0);
        // The mShmem object outlives the quit and only its handle is emptied, so code that still
        // holds the world must expect a null ptr there.
        EXPECT_EQ(own->hw->mShmem->handle.fd, -1);
        EXPECT_EQ(own->hw->mShmem->handle.ptr, nullptr);
    }
    EXPECT_EQ(replies().size(), 2u);
    World_Cleanup(own, false);
}

} // namespace

} // namespace server_commands_test
