// Reply, polling and node-control units in real synths of a real world with
// a registered notification client: what the client receives, what the log
// shows, and which nodes end or pause.

#include "QX_Node.h"
#include "QX_World.h"
#include "synth/server/QX_WorldImpl.h"

#include "ReplyRecorder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace trigger_reply_test {

using osc_test::Msg;
using qxgf::kAudio;
using qxgf::kControl;
using qxgf::kScalar;
using qxgf::U;

namespace {

// Fixture for synths that talk back. A test builds a definition, starts it with play, runs it with
// blocks, which gathers the notifications, and picks out one kind of message with only. The world,
// the sending and the log come from the base class.
class TriggerReplies : public CommandWorld {
protected:
    // Audio-rate units need the world's wire-buffer space.
    void SetUp() override
    {
        // The base comes first because it provides the world that is started next.
        CommandWorld::SetUp();
        World_Start(world);
    }
    // One engine block: begin and run belong together, in this order. Notifications are not
    // collected here, so tests go through blocks instead.
    void block()
    {
        EngineCore_BeginBlock(world);
        EngineCore_RunBlock(world, 0);
    }
    // Runs blocks and returns every notification they produced.
    std::vector<osc_test::Parsed> blocks(int inCount)
    {
        std::vector<osc_test::Parsed> all;
        for (int i = 0; i < inCount; ++i) {
            block();
            // Collected after each block, so the result is in the order of sending. The exact
            // counts in the tests depend on a call returning only what is new since the last one.
            for (auto& p : notifications())
                all.push_back(p);
        }
        return all;
    }
    // Defines and starts a synth in one step. A failed ASSERT leaves this helper only, not the
    // test that called it, so the test continues with its failure already recorded.
    void play(const qxgf::Def& inDef, int inId, int inAction = 1, int inTarget = 0)
    {
        define({inDef});
        ASSERT_EQ(send(Msg("/s_new").s(inDef.name).i(inId).i(inAction).i(inTarget)), 0);
    }
    // Copies the messages whose address matches exactly and keeps their order.
    static std::vector<osc_test::Parsed> only(const std::vector<osc_test::Parsed>& inAll, const std::string& inAddress)
    {
        std::vector<osc_test::Parsed> r;
        for (const auto& p : inAll)
            if (p.address == inAddress)
                r.push_back(p);
        return r;
    }
    // Inputs spelling a text: length, then one input per character.
    static std::vector<qxgf::Input> text(qxgf::Def& ioDef, const std::string& inText)
    {
        std::vector<qxgf::Input> v{ioDef.k(static_cast<float>(inText.size()))};
        // Going through unsigned char keeps bytes above 127 positive. The text "/lv" becomes the
        // inputs 3, 47, 108, 118.
        for (unsigned char c : inText)
            v.push_back(ioDef.k(static_cast<float>(c)));
        return v;
    }
};

// The Phasor starts at 0 and goes positive one sample later, then again after each wrap. With 64
// samples a block, two blocks hold four rises, 32 samples apart.
TEST_F(TriggerReplies, SendTrigPostsOneTriggerPerRiseWithTheValueAtThatSample)
{
    qxgf::Def def("sendtrig");
    // A ramp from 0 that wraps every 32 samples rises twice a block; the
    // value is the running sample count.
    const int imp = def.unit("Phasor", kAudio, {def.k(0.f), def.k(1.f / 32.f), def.k(0.f), def.k(1.f), def.k(0.f)},
                             {kAudio});
    // Steps by 1 a sample and wraps only at a million, so within this test its value identifies
    // the sample.
    const int count = def.unit("Phasor", kAudio, {def.k(0.f), def.k(1.f), def.k(0.f), def.k(1e6f), def.k(0.f)},
                               {kAudio});
    def.unit("SendTrig", kAudio, {U(imp), def.k(7.f), U(count)}, {});
    play(def, 1000);
    const auto tr = only(blocks(2), "/tr");
    ASSERT_EQ(tr.size(), 4u);
    for (size_t i = 0; i < tr.size(); ++i) {
        EXPECT_EQ(tr[i].tags, ",iif");
        EXPECT_EQ(tr[i].i(0), 1000);
        EXPECT_EQ(tr[i].i(1), 7);
        if (i > 0) {
            // Triggers in the same block must still carry different values. Reading the value
            // input once a block would give a difference of 0 for such a pair.
            EXPECT_EQ(tr[i].f(2) - tr[i - 1].f(2), 32.f) << "values taken at the triggering samples";
        }
    }
}

// The inputs are the trigger, the reply id, the address as length and characters, and then the
// values. The reply carries node id, reply id and one float per value.
TEST_F(TriggerReplies, SendReplyUsesTheSpelledAddressAndSendsTheValues)
{
    qxgf::Def def("reply");
    std::vector<qxgf::Input> inputs{def.k(1.f), def.k(12.f)};
    for (const auto& c : text(def, "/reply"))
        inputs.push_back(c);
    for (float v : {1.5f, -2.f, 3.25f})
        inputs.push_back(def.k(v));
    def.unit("SendReply", kControl, inputs, {});
    // A character input of 321.7 is the character 'A' (65).
    def.unit("SendReply", kControl, {def.k(1.f), def.k(2.f), def.k(2.f), def.k(47.f), def.k(321.7f)}, {});
    play(def, 1001);
    const auto all = blocks(3);
    const auto r = only(all, "/reply");
    ASSERT_EQ(r.size(), 1u) << "a constant trigger rises once";
    EXPECT_EQ(r[0].tags, ",iifff");
    EXPECT_EQ(r[0].i(0), 1001);
    EXPECT_EQ(r[0].i(1), 12);
    EXPECT_EQ(r[0].f(2), 1.5f);
    EXPECT_EQ(r[0].f(3), -2.f);
    EXPECT_EQ(r[0].f(4), 3.25f);
    // 321.7 is cut to 321, and 321 - 256 is 65, the letter after the slash (47). No inputs follow
    // the address, so the message ends after its two integers.
    const auto a = only(all, "/A");
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(a[0].tags, ",ii");
}

// 2100 values alone take 8400 bytes as OSC floats, plus a type tag for each.
TEST_F(TriggerReplies, SendReplyTooLargeForAReplyPacketIsRefusedWithOneLine)
{
    qxgf::Def def("huge");
    std::vector<qxgf::Input> inputs{def.k(1.f), def.k(0.f)};
    for (const auto& c : text(def, "/big"))
        inputs.push_back(c);
    for (int i = 0; i < 2100; ++i)
        inputs.push_back(def.k(0.f));
    def.unit("SendReply", kControl, inputs, {});
    play(def, 1002);
    const auto all = blocks(3);
    EXPECT_TRUE(only(all, "/big").empty());
    // Counts the matching log lines instead of asking whether there is one, since a message
    // repeated in each block would otherwise pass. The comparison adds 1 for a match and 0 for the
    // rest.
    int lines = 0;
    for (const auto& l : log())
        lines += l.find("does not fit a reply packet") != std::string::npos;
    EXPECT_EQ(lines, 1);
}

// The inputs are trigger, value, trigger id and label. Both units print, but only the one with id
// 3 also sends a trigger message; the one with id -1 stays off the wire.
TEST_F(TriggerReplies, PollPrintsAndPostsByItsTriggerId)
{
    qxgf::Def def("poll");
    std::vector<qxgf::Input> a{def.k(1.f), def.k(0.5f), def.k(-1.f)};
    for (const auto& c : text(def, "quiet"))
        a.push_back(c);
    def.unit("Poll", kControl, a, {});
    std::vector<qxgf::Input> b{def.k(1.f), def.k(0.25f), def.k(3.f)};
    for (const auto& c : text(def, "loud"))
        b.push_back(c);
    def.unit("Poll", kControl, b, {});
    play(def, 1003);
    const auto tr = only(blocks(2), "/tr");
    EXPECT_TRUE(logged("quiet: 0.5\n"));
    EXPECT_TRUE(logged("loud: 0.25\n"));
    ASSERT_EQ(tr.size(), 1u) << "a negative trigger id posts nothing";
    EXPECT_EQ(tr[0].i(1), 3);
    EXPECT_EQ(tr[0].f(2), 0.25f);

    // Below verbosity -1 at construction it posts but never prints.
    clearLog();
    // Has to be set before the next synth is created, because the unit reads the verbosity when it
    // is constructed.
    world->mVerbosity = -2;
    ASSERT_EQ(send(Msg("/s_new").s("poll").i(1006).i(1).i(0)), 0);
    // Synth 1003 is still running, but its constant trigger has already risen, so the single
    // message comes from synth 1006.
    EXPECT_EQ(only(blocks(2), "/tr").size(), 1u);
    EXPECT_FALSE(logged("loud: 0.25\n"));
    world->mVerbosity = 0;
}

// The first input is the number of replies a second, the third the reply id and the fourth the
// channel count; the channels follow, and then the address.
TEST_F(TriggerReplies, SendPeakRMSRepliesAtItsRateWithHeldPeakAndRms)
{
    qxgf::Def def("levels");
    const int dc = def.unit("DC", kAudio, {def.k(0.5f)}, {kAudio});
    std::vector<qxgf::Input> in{def.k(10.f), def.k(0.f), def.k(4.f), def.k(1.f), U(dc)};
    for (const auto& c : text(def, "/lv"))
        in.push_back(c);
    def.unit("SendPeakRMS", kAudio, in, {});
    // Control rate, two blocks a reply: the first covers one block but is
    // divided by two.
    const float perTwoBlocks = 48000.f / 64.f / 2.f;
    std::vector<qxgf::Input> k{def.k(perTwoBlocks), def.k(0.f), def.k(5.f), def.k(1.f), def.k(0.5f)};
    for (const auto& c : text(def, "/lk"))
        k.push_back(c);
    def.unit("SendPeakRMS", kControl, k, {});
    play(def, 1004);

    const auto first = blocks(2);
    const auto lk = only(first, "/lk");
    ASSERT_EQ(lk.size(), 1u);
    EXPECT_EQ(lk[0].tags, ",iiff");
    EXPECT_EQ(lk[0].i(1), 5);
    EXPECT_FLOAT_EQ(lk[0].f(2), 0.5f);
    // Only one value of 0.5 has been summed, but the sum is divided by the two samples of a full
    // period: sqrt(0.25 / 2) = 0.354 instead of 0.5.
    EXPECT_FLOAT_EQ(lk[0].f(3), std::sqrt(0.25f / 2.f));

    // 4800 samples a reply at 10 replies a second: 75 blocks of 64.
    auto lv = only(first, "/lv");
    EXPECT_TRUE(lv.empty());
    // Together with the two blocks above this makes 75 blocks, the exact length of one reply
    // period.
    const auto rest = blocks(73);
    lv = only(rest, "/lv");
    ASSERT_EQ(lv.size(), 1u);
    EXPECT_EQ(lv[0].tags, ",iiff");
    EXPECT_EQ(lv[0].i(0), 1004);
    EXPECT_EQ(lv[0].i(1), 4);
    EXPECT_FLOAT_EQ(lv[0].f(2), 0.5f);
    EXPECT_NEAR(lv[0].f(3), 0.5f, 1e-5f);
    // The second period must be just as long: nothing during 74 blocks, then a reply in the 75th.
    // A drift of one block fails one of these two checks.
    EXPECT_TRUE(only(blocks(74), "/lv").empty());
    EXPECT_EQ(only(blocks(1), "/lv").size(), 1u);
}

TEST_F(TriggerReplies, SendPeakRMSWithAZeroRateRepliesEverySample)
{
    qxgf::Def def("fast");
    const int dc = def.unit("DC", kAudio, {def.k(0.5f)}, {kAudio});
    std::vector<qxgf::Input> in{def.k(0.f), def.k(0.f), def.k(0.f), def.k(1.f), U(dc)};
    for (const auto& c : text(def, "/f"))
        in.push_back(c);
    def.unit("SendPeakRMS", kAudio, in, {});
    play(def, 1005);
    blocks(1);
    // The replies of the first block are thrown away, so the count applies to a block with the
    // unit already running: 64 samples, 64 replies.
    EXPECT_EQ(only(blocks(1), "/f").size(), 64u);
}

TEST_F(TriggerReplies, FreeSelfEndsItsSynthAfterOneBlock)
{
    qxgf::Def def("freeself");
    def.unit("FreeSelf", kControl, {def.k(1.f)}, {});
    play(def, 1010);
    // The synth plays its whole first block and still exists afterwards; its end is carried out
    // and reported in the second.
    auto n = blocks(1);
    EXPECT_TRUE(only(n, "/n_end").empty());
    EXPECT_NE(node(1010), nullptr);
    n = blocks(1);
    const auto end = only(n, "/n_end");
    ASSERT_EQ(end.size(), 1u);
    EXPECT_EQ(end[0].i(0), 1010);
    EXPECT_EQ(node(1010), nullptr);
    // The end must be reported once and not again in later blocks.
    EXPECT_TRUE(only(blocks(2), "/n_end").empty());
}

TEST_F(TriggerReplies, PauseSelfPausesItsSynth)
{
    qxgf::Def def("pauseself");
    def.unit("PauseSelf", kControl, {def.k(1.f)}, {});
    play(def, 1011);
    const auto off = only(blocks(2), "/n_off");
    ASSERT_EQ(off.size(), 1u);
    EXPECT_EQ(off[0].i(0), 1011);
    // A paused node stays in the tree, unlike a freed one.
    EXPECT_NE(node(1011), nullptr);
}

// One controlling synth acts on two plain ones: its gate pauses and resumes 1020, and its kill
// trigger ends whichever node the id control names.
TEST_F(TriggerReplies, PauseFollowsItsGateAndFreeEndsTheNamedNode)
{
    qxgf::Def target("target");
    target.unit("DC", kAudio, {target.k(0.f)}, {kAudio});
    play(target, 1020);
    play(target, 1021);

    qxgf::Def def("control");
    def.control(1.f, "gate");
    def.control(0.f, "kill");
    def.control(1021.f, "id");
    // The outputs follow the order in which the controls were declared: 0 is gate, 1 is kill, 2 is
    // id. Reordering the declarations would rewire the units below.
    const int ctl = def.unit("Control", kControl, {}, {kControl, kControl, kControl});
    def.unit("Pause", kControl, {U(ctl, 0), def.k(1020.f)}, {kControl});
    def.unit("Free", kControl, {U(ctl, 1), U(ctl, 2)}, {kControl});
    play(def, 1030, 1, 0);
    auto n = blocks(2);
    EXPECT_TRUE(only(n, "/n_off").empty()) << "a gate of 1 does nothing at the start";

    ASSERT_EQ(send(Msg("/n_set").i(1030).s("gate").f(0.f)), 0);
    n = blocks(3);
    ASSERT_EQ(only(n, "/n_off").size(), 1u) << "a gate that stays 0 pauses once";
    EXPECT_EQ(only(n, "/n_off")[0].i(0), 1020);
    ASSERT_EQ(send(Msg("/n_set").i(1030).s("gate").f(1.f)), 0);
    n = blocks(1);
    ASSERT_EQ(only(n, "/n_on").size(), 1u);

    // A node that does not exist: nothing happens.
    ASSERT_EQ(send(Msg("/n_set").i(1030).s("id").f(4444.f).s("kill").f(1.f)), 0);
    n = blocks(2);
    EXPECT_TRUE(only(n, "/n_end").empty());
    // Free acts on a rise, so kill has to return to 0 before it can fire again. The block that
    // follows lets the unit see that 0; without it the value would go from 1 to 1 and nothing
    // would end.
    ASSERT_EQ(send(Msg("/n_set").i(1030).s("id").f(1021.f).s("kill").f(0.f)), 0);
    blocks(1);
    ASSERT_EQ(send(Msg("/n_set").i(1030).s("kill").f(1.f)), 0);
    n = blocks(2);
    const auto end = only(n, "/n_end");
    ASSERT_EQ(end.size(), 1u);
    EXPECT_EQ(end[0].i(0), 1021);
}

TEST_F(TriggerReplies, FreeWithIdMinusOneEndsTheNewestNode)
{
    qxgf::Def target("target");
    target.unit("DC", kAudio, {target.k(0.f)}, {kAudio});
    qxgf::Def def("freelast");
    def.unit("Free", kControl, {def.k(1.f), def.k(-1.f)}, {kControl});
    define({target, def});
    // The start order matters: the target comes second and is therefore the newest node. The other
    // way round, -1 would name the freeing synth itself.
    ASSERT_EQ(send(Msg("/s_new").s("freelast").i(1040).i(1).i(0)), 0);
    ASSERT_EQ(send(Msg("/s_new").s("target").i(1041).i(1).i(0)), 0);
    const auto end = only(blocks(2), "/n_end");
    ASSERT_EQ(end.size(), 1u);
    EXPECT_EQ(end[0].i(0), 1041);
}

TEST_F(TriggerReplies, WhenDoneUnitsActInTheBlockTheWatchedUnitFinishes)
{
    // A Line over three blocks (done action 0), watched by Done and by a
    // FreeSelfWhenDone; Done's value goes to control bus 0.
    qxgf::Def def("whendone");
    // The duration is three control blocks in seconds, 3 * 64 / 48000 = 0.004. With done action 0
    // the Line does nothing to the synth on finishing, so any end comes from FreeSelfWhenDone.
    const int line = def.unit("Line", kControl, {def.k(0.f), def.k(1.f), def.k(3.f * 64.f / 48000.f), def.k(0.f)},
                              {kControl});
    const int done = def.unit("Done", kControl, {U(line)}, {kControl});
    def.unit("Out", kControl, {def.k(0.f), U(done)}, {});
    def.unit("FreeSelfWhenDone", kControl, {U(line)}, {kControl});
    play(def, 1050);
    // Runs block by block to find the one in which the synth ended. If it never ends within 8
    // blocks the value stays -1 and fails the lower bound.
    int ended = -1;
    for (int b = 0; b < 8 && ended < 0; ++b) {
        if (!only(blocks(1), "/n_end").empty())
            ended = b;
    }
    EXPECT_GE(ended, 2);
    EXPECT_LE(ended, 5);
    // The synth is gone by now, but the bus still holds the last value that Out wrote to it.
    EXPECT_EQ(world->mControlBus[0], 1.f) << "Done saw the finished line";

    qxgf::Def pause("pausewhendone");
    const int l2 = pause.unit("Line", kControl, {pause.k(0.f), pause.k(1.f), pause.k(64.f / 48000.f), pause.k(0.f)},
                              {kControl});
    pause.unit("PauseSelfWhenDone", kControl, {U(l2)}, {kControl});
    play(pause, 1051);
    ASSERT_EQ(only(blocks(4), "/n_off").size(), 1u);
    // Resumes the synth while its Line is still finished, which tests that the pausing unit acts
    // once and not in each block where it sees a finished input.
    ASSERT_EQ(send(Msg("/n_run").i(1051).i(1)), 0);
    const auto after = blocks(3);
    EXPECT_EQ(only(after, "/n_on").size(), 1u);
    EXPECT_TRUE(only(after, "/n_off").empty()) << "a resumed synth is not paused again";

    // A constant input has no unit behind it that could finish, so Done has to stay at 0.
    qxgf::Def constant("doneconst");
    const int d = constant.unit("Done", kControl, {constant.k(1.f)}, {kControl});
    constant.unit("Out", kControl, {constant.k(1.f), U(d)}, {});
    play(constant, 1052);
    blocks(3);
    EXPECT_EQ(world->mControlBus[1], 0.f);
}

} // namespace

} // namespace trigger_reply_test
