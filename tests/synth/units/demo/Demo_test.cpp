// The demonstration plug-in command and unit commands through the real
// dispatcher: the stages each runs, what it logs, what the caller receives.

#include "QX_Graph.h"
#include "QX_Unit.h"
#include "QX_World.h"
#include "synth/server/QX_WorldImpl.h"

#include "ReplyRecorder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace demo_test {

using osc_test::Msg;
using qxgf::kControl;

namespace {

// Sends /cmd and /u_cmd messages to a started world and checks the commands by their log lines,
// their /done replies and what they change on control buses or in the unit. The fixture starts the
// world for each test; startUnit() then builds synth 1000, and block() has to run before a new
// unit value shows on bus 0. demoUnit() views the synth's first unit through DemoRecord, so the
// fields after Unit must match the plug-in's own layout in order and type.
struct DemoRecord : Unit {
    float value;
    float* data;
    uint32 size;
};

class Demo : public CommandWorld {
protected:
    void SetUp() override
    {
        CommandWorld::SetUp();
        World_Start(world);
    }
    std::vector<std::string> doneNames()
    {
        std::vector<std::string> names;
        for (const auto& r : replies())
            if (r.address == "/done")
                names.push_back(r.s(0));
        return names;
    }
    void block()
    {
        EngineCore_BeginBlock(world);
        EngineCore_RunBlock(world, 0);
    }
    DemoRecord* demoUnit() { return static_cast<DemoRecord*>(synth(1000)->mUnits[0]); }
    // UnitCmdDemo is added before Out, which makes it unit 0, the index that /u_cmd and demoUnit()
    // rely on. A failed ASSERT leaves only this helper, so the calling test would carry on.
    void startUnit()
    {
        qxgf::Def def("demo");
        const int u = def.unit("UnitCmdDemo", kControl, {}, {kControl});
        def.unit("Out", kControl, {def.k(0.f), qxgf::U(u)}, {});
        define({def});
        ASSERT_EQ(send(Msg("/s_new").s("demo").i(1000).i(0).i(0)), 0);
        block();
    }
};

TEST_F(Demo, PluginCommandRunsEveryStageAndAnswersDone)
{
    ASSERT_EQ(send(Msg("/cmd").s("pluginCmdDemo").f(1.5f).i(2).s("hello")), 0);
    const std::vector<std::string>& lines = log();
    ASSERT_EQ(lines.size(), 6u);
    // The line ends in an address that varies between runs, hence the prefix match. The closing
    // "<-cmdDemoFunc" is logged last, so every stage has finished by the time send() returns and
    // no waiting is needed.
    EXPECT_EQ(lines[0].rfind("->cmdDemoFunc 0x", 0), 0u) << lines[0];
    EXPECT_EQ(lines[1], "cmdStage2 a 1.2  b 3.4  x 1.5  y 2  name hello\n");
    EXPECT_EQ(lines[2], "cmdStage3 a 1.2  b 3.4  x 1.5  y 2  name hello\n");
    EXPECT_EQ(lines[3], "cmdStage4 a 1.2  b 3.4  x 1.5  y 2  name hello\n");
    EXPECT_EQ(lines[4], "cmdCleanup a 1.2  b 3.4  x 1.5  y 2  name hello\n");
    EXPECT_EQ(lines[5], "<-cmdDemoFunc\n");
    EXPECT_EQ(doneNames(), std::vector<std::string>{"pluginCmdDemo"});
}

TEST_F(Demo, PluginCommandNamedFailStopsAfterStageTwo)
{
    ASSERT_EQ(send(Msg("/cmd").s("pluginCmdDemo").f(1.f).f(2.f).s("fail")), 0);
    const std::vector<std::string>& lines = log();
    // Entry, stage 2, cleanup and exit make four lines: a failing stage 2 skips stages 3 and 4 and
    // the /done reply, but cleanup still runs.
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[1], "cmdStage2 a 1.2  b 3.4  x 1  y 2  failed!\n");
    EXPECT_EQ(lines[2], "cmdCleanup a 1.2  b 3.4  x 1  y 2  name fail\n");
    EXPECT_TRUE(doneNames().empty());

    clearLog();
    ASSERT_EQ(send(Msg("/cmd").s("pluginCmdDemo")), 0);
    EXPECT_TRUE(logged("cmdStage2 a 1.2  b 3.4  x 0  y 0  name \n")) << "no arguments: zeros and an empty name";
}

TEST_F(Demo, PluginCommandRunsItsCompletionMessage)
{
    const std::string completion = Msg("/c_set").i(3).f(9.f).bytes();
    ASSERT_EQ(send(Msg("/cmd").s("pluginCmdDemo").f(1.f).f(2.f).s("x").b(completion)), 0);
    EXPECT_EQ(world->mControlBus[3], 9.f);
}

TEST_F(Demo, SetValueChangesTheOutputFromTheNextBlock)
{
    startUnit();
    EXPECT_EQ(world->mControlBus[0], 0.f);
    ASSERT_EQ(send(Msg("/u_cmd").i(1000).i(0).s("setValue").f(3.f)), 0);
    EXPECT_TRUE(logged("UnitCmdTest: set value to 3.000000\n"));
    block();
    EXPECT_EQ(world->mControlBus[0], 3.f);
}

TEST_F(Demo, TestCommandSwapsInANewBlockOrKeepsTheOld)
{
    startUnit();
    ASSERT_EQ(send(Msg("/u_cmd").i(1000).i(0).s("testCommand").i(0).f(1.f)), 0);
    EXPECT_TRUE(logged("UnitCmdDemo: bad size 0 for 'testCommand'\n"));
    // (1 << 24) + 1 is 16777217, one above 2^24. The fill value 1 is acceptable, so the size alone
    // causes the refusal.
    ASSERT_EQ(send(Msg("/u_cmd").i(1000).i(0).s("testCommand").i((1 << 24) + 1).f(1.f)), 0);
    EXPECT_TRUE(logged("UnitCmdDemo: bad size 16777217 for 'testCommand'\n"));
    EXPECT_TRUE(doneNames().empty());

    clearLog();
    ASSERT_EQ(send(Msg("/u_cmd").i(1000).i(0).s("testCommand").i(4).f(0.5f)), 0);
    // The whole log is compared, so the order of the stages is fixed too; the clearLog() above
    // keeps the bad-size lines out.
    EXPECT_EQ(log(), (std::vector<std::string>{"UnitCmdDemo_stage2 (NRT): allocate 4 floats\n",
                                               "UnitCmdDemo_stage3 (RT): swap data\n",
                                               "UnitCmdDemo_stage4 (NRT): free data\n"}));
    EXPECT_EQ(doneNames(), std::vector<std::string>{"testCommand"});
    DemoRecord* u = demoUnit();
    ASSERT_NE(u->data, nullptr);
    EXPECT_EQ(u->size, 4u);
    EXPECT_EQ(std::vector<float>(u->data, u->data + 4), std::vector<float>(4, 0.5f));

    clearLog();
    // A negative value makes the command fail. The unit must then keep the very same block, so the
    // pointer is compared as well as the size.
    float* kept = u->data;
    ASSERT_EQ(send(Msg("/u_cmd").i(1000).i(0).s("testCommand").i(8).f(-1.f)), 0);
    EXPECT_TRUE(logged("UnitCmdDemo: 'testCommand' failed with -1.000000\n"));
    EXPECT_EQ(u->data, kept);
    EXPECT_EQ(u->size, 4u);
    // The earlier successful testCommand must no longer be counted, so this relies on its reply
    // having been dropped since.
    EXPECT_TRUE(doneNames().empty());

    ASSERT_EQ(send(Msg("/u_cmd").i(1000).i(0).s("testCommand").i(2).f(0.25f)), 0);
    EXPECT_EQ(u->size, 2u);
    // Index 1 is the last element of the new two-float block, which shows the fill reaches its
    // end.
    EXPECT_EQ(u->data[1], 0.25f);
    // Freeing the synth hands the last block back (no leak under a sanitizer).
    ASSERT_EQ(send(Msg("/n_free").i(1000)), 0);
}

} // namespace

} // namespace demo_test
