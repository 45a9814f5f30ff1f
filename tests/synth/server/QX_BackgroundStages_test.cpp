// Large staged commands prepared on the world's worker: nothing is answered
// before the block that installs them, everything sent after them waits its
// turn, and replies, their order and the results are those of a command run
// at once.

#include "synth/server/QX_BackgroundStages.h"
#include "synth/server/QX_Commands.h"
#include "QX_SndBuf.h"
#include "QX_World.h"
#include "synth/server/QX_WorldImpl.h"

#include "ReplyRecorder.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace background_stages_test {

using osc_test::Msg;
namespace fs = std::filesystem;

namespace {

class BackgroundStages : public CommandWorld {
protected:
    void SetUp() override
    {
        backgroundStages = true;
        CommandWorld::SetUp();
    }

    // Block starts until nothing is in flight or held any more. The deadline
    // only ends a hang: a 3-million-sample generator under the 32-bit
    // emulator on a busy machine took longer than 20 s.
    void settle()
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(180);
        do {
            BackgroundStages_Poll(world);
            if (!BackgroundStages_Busy(world))
                BackgroundStages_Poll(world); // what was held behind it
            if (!BackgroundStages_Busy(world))
                return;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        } while (std::chrono::steady_clock::now() < deadline);
        FAIL() << "the command never finished";
    }

    // Dispatches a message as another client, told apart by its port.
    void sendAs(int inPort, const Msg& inMsg)
    {
        ReplyAddress other = caller;
        other.mPort = inPort;
        std::string bytes = inMsg.bytes();
        PerformOSCMessage(world, static_cast<int>(bytes.size()), bytes.data(), &other);
    }

    std::vector<std::string> summary()
    {
        std::vector<std::string> out;
        for (const auto& r : replies()) {
            std::string line = r.address;
            if (!r.args.empty() && std::holds_alternative<std::string>(r.args[0]))
                line += " " + r.s(0);
            out.push_back(line);
        }
        return out;
    }
};

TEST_F(BackgroundStages, RepliesComeWithTheInstallingBlockInTheirOrder)
{
    const std::string query = Msg("/b_query").i(0).bytes();
    sendBundle(osc_test::bundle({Msg("/b_alloc").i(0).i(480000).i(2).b(query).bytes(),
                                 Msg("/b_set").i(0).i(5).f(0.5f).bytes(), Msg("/b_get").i(0).i(5).bytes()}));
    send(Msg("/sync").i(3));
    ASSERT_TRUE(BackgroundStages_Busy(world));
    settle();
    // The completion message, "/done", then what followed in the bundle,
    // which sees the new buffer, then "/synced".
    EXPECT_EQ(summary(), (std::vector<std::string>{"/b_info", "/done /b_alloc", "/b_set", "/synced"}));
    EXPECT_EQ(world->mSndBufs[0].frames, 480000);
    EXPECT_EQ(world->mSndBufs[0].data[5], 0.5f);
}

// "/sync" waits for its own client's held messages, also for a client whose
// messages are held past the entries that count clients one by one.
TEST_F(BackgroundStages, SyncWaitsForItsClientsHeldMessagesBeyondTheCountedClients)
{
    send(Msg("/b_alloc").i(0).i(480000).i(2));
    ASSERT_TRUE(BackgroundStages_Busy(world));
    constexpr int kClients = 17; // one more than the counted entries
    for (int k = 0; k < kClients; ++k)
        sendAs(100 + k, Msg("/b_query").i(0));
    sendAs(100 + kClients - 1, Msg("/sync").i(17));
    EXPECT_TRUE(replies().empty()) << "answered before its client's held /b_query";
    settle();
    const std::vector<std::string> r = summary();
    ASSERT_EQ(r.size(), size_t(kClients) + 2);
    EXPECT_EQ(r.front(), "/done /b_alloc");
    EXPECT_EQ(std::count(r.begin(), r.end(), "/b_info"), kClients);
    EXPECT_EQ(r.back(), "/synced");
}

// A question the command in flight cannot change is answered at once, but
// not past a message held behind the command: that message's reply to the
// same client keeps its place before the answer.
TEST_F(BackgroundStages, QuestionsAnswerAtOnceOnlyWhileNothingIsHeld)
{
    const struct {
        const char* question;
        bool behindHeld;
        std::vector<std::string> order;
    } cases[] = {
        {"/version", false, {"/version.reply", "/done"}},
        {"/version", true, {"/done", "/b_info", "/version.reply"}},
        {"/rtMemoryStatus", true, {"/done", "/b_info", "/rtMemoryStatus.reply"}},
        {"/status", true, {"/done", "/b_info", "/status.reply"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.question) + (c.behindHeld ? " behind a held /b_query" : ""));
        send(Msg("/b_alloc").i(0).i(480000).i(2));
        ASSERT_TRUE(BackgroundStages_Busy(world));
        if (c.behindHeld)
            send(Msg("/b_query").i(0));
        send(Msg(c.question));
        settle();
        std::vector<std::string> order;
        for (const auto& r : replies())
            order.push_back(r.address);
        EXPECT_EQ(order, c.order);
        send(Msg("/b_free").i(0));
        settle();
        replies();
    }
}

// A definitions command reads files and touches nothing of the world until
// it is installed: another client's messages pass it in their order, while
// its own client's wait behind it, and so do a staged command another
// client makes and that client's messages after it. Behind a buffer
// command, whose stage changes the buffers, everyone waits as before.
TEST_F(BackgroundStages, AnotherClientPassesADefinitionsCommandButNotABufferCommand)
{
    using V = std::vector<std::string>;
    const struct {
        Msg inFlight;
        V atOnce;
        V installed;
    } rows[] = {
        {Msg("/d_load").s("/nowhere-at-all/*.qxsyndef"), V{"/c_set", "/status.reply", "/synced"},
         V{"/fail /d_load", "/synced", "/done /b_alloc", "/b_info"}},
        {Msg("/d_loadDir").s("/nowhere-at-all"), V{"/c_set", "/status.reply", "/synced"},
         V{"/fail /d_loadDir", "/synced", "/done /b_alloc", "/b_info"}},
        {Msg("/b_alloc").i(1).i(480000).i(2), V{"/synced"},
         V{"/done /b_alloc", "/synced", "/c_set", "/status.reply", "/done /b_alloc", "/b_info"}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.inFlight.bytes().c_str());
        send(r.inFlight);
        ASSERT_TRUE(BackgroundStages_Busy(world));
        // Nothing is installed until a block starts (BackgroundStages_Poll),
        // however soon the worker is done: what comes now is decided while
        // the command is in flight.
        send(Msg("/sync").i(1));
        sendAs(7, Msg("/c_get").i(3));
        sendAs(7, Msg("/status"));
        sendAs(8, Msg("/b_alloc").i(0).i(1000).i(2));
        sendAs(8, Msg("/b_query").i(0));
        sendAs(9, Msg("/sync").i(9));
        EXPECT_EQ(summary(), r.atOnce);
        settle();
        EXPECT_EQ(summary(), r.installed);
        send(Msg("/b_free").i(0));
        send(Msg("/b_free").i(1));
        settle();
        replies();
    }
}

TEST_F(BackgroundStages, FailuresOfAStageOffTheAudioThreadAreAnsweredAsBefore)
{
    // A failure the stage sends itself, and one thrown out of it.
    send(Msg("/b_alloc").i(1).i(1 << 28).i(2));
    settle();
    auto r = replies();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].address, "/fail");
    EXPECT_EQ(r[0].s(0), "/b_alloc");
    EXPECT_EQ(r[0].i(2), 1);

    const fs::path dir = fs::temp_directory_path() / ("bgstages-" + std::to_string(getpid()));
    fs::create_directories(dir / "locked");
    fs::permissions(dir, fs::perms::none);
    send(Msg("/d_loadDir").s((dir / "locked").string()));
    settle();
    fs::permissions(dir, fs::perms::owner_all);
    fs::remove_all(dir);
    r = replies();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].address, "/fail");
    EXPECT_EQ(r[0].s(0), "/d_loadDir");
    if (geteuid() != 0) {
        EXPECT_NE(r[0].s(1).find("ermission"), std::string::npos) << r[0].s(1);
    }
}

TEST_F(BackgroundStages, NestedCommandsRunAtOnceSoTheirRepliesKeepTheirPlace)
{
    // The inner "/b_alloc" comes from the outer one's completion message: it
    // answers before the outer "/done", as it would without a worker.
    const std::string inner = Msg("/b_alloc").i(2).i(1000).bytes();
    send(Msg("/b_alloc").i(3).i(1000).i(1).b(inner));
    settle();
    const auto r = replies();
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0].address, "/done");
    EXPECT_EQ(r[0].i(1), 2) << "the inner command first";
    EXPECT_EQ(r[1].address, "/done");
    EXPECT_EQ(r[1].i(1), 3);
    EXPECT_EQ(world->mSndBufs[2].frames, 1000);
    EXPECT_EQ(world->mSndBufs[3].frames, 1000);
}

TEST_F(BackgroundStages, LargeFillsAndGeneratorsWaitTheirTurnToo)
{
    send(Msg("/b_alloc").i(4).i(3 << 20));
    send(Msg("/b_fill").i(4).i(0).i(3 << 20).f(0.25f));
    send(Msg("/b_gen").i(4).s("sine1").i(4).f(1.f));
    send(Msg("/b_fill").i(4).i(0).i(2).f(0.75f));
    settle();
    EXPECT_EQ(summary(), (std::vector<std::string>{"/done /b_alloc", "/done /b_gen"}));
    EXPECT_EQ(world->mSndBufs[4].data[0], 0.75f);
    EXPECT_EQ(world->mSndBufs[4].data[1], 0.75f);
    EXPECT_NEAR(world->mSndBufs[4].data[(3 << 20) / 4], 1.f, 1e-4f) << "the sine replaced the fill";
    send(Msg("/b_free").i(4));
    settle();
    EXPECT_EQ(summary().back(), "/done /b_free");
}

// A unit (RecordBuf, BufWr) may write a buffer while its command is on the
// worker: a small buffer's command works from the samples it started with,
// and the change is swapped in as new memory rather than written into the
// memory units use.
TEST_F(BackgroundStages, SmallBuffersAreChangedFromTheSamplesTheCommandStartedWith)
{
    send(Msg("/b_alloc").i(5).i(1000));
    send(Msg("/b_fill").i(5).i(0).i(1000).f(0.5f));
    settle();
    float* const before = world->mSndBufs[5].data;

    send(Msg("/b_gen").i(5).s("normalize").f(1.f));
    ASSERT_TRUE(BackgroundStages_Busy(world));
    before[0] = 2.f; // what a recording unit writes in the next block
    settle();
    ASSERT_NE(world->mSndBufs[5].data, before) << "the filled copy was swapped in";
    for (int i = 0; i < 1000; ++i)
        ASSERT_EQ(world->mSndBufs[5].data[i], 1.f) << i;

    const fs::path file = fs::temp_directory_path() / ("bgstages-" + std::to_string(getpid()) + ".wav");
    send(Msg("/b_write").i(5).s(file.string()).s("wav").s("float"));
    ASSERT_TRUE(BackgroundStages_Busy(world));
    world->mSndBufs[5].data[0] = 3.f;
    settle();
    EXPECT_EQ(summary().back(), "/done /b_write");
    send(Msg("/b_allocRead").i(6).s(file.string()));
    settle();
    fs::remove(file);
    ASSERT_EQ(world->mSndBufs[6].frames, 1000);
    EXPECT_EQ(world->mSndBufs[6].data[0], 1.f) << "the file holds the buffer as the command found it";
}

} // namespace

} // namespace background_stages_test
