// Version and clock queries, the forwarders, and definition removal.

#include "synth/server/QX_Commands.h"
#include "synth/server/QX_Errors.h"
#include "synth/server/QX_GraphDef.h"
#include "QX_Graph.h"
#include "synth/common/QX_Str.h"
#include "QX_World.h"
#include "synth/server/QX_WorldImpl.h"

#include "ReplyRecorder.h"

#include <gtest/gtest.h>

#include <cctype>

namespace info_commands_test {

using osc_test::Msg;

namespace {

class InfoCommands : public CommandWorld {
protected:
    void TearDown() override
    {
        // The reader is a global that outlives this world. Left set, it would answer in a later
        // test that expects the "not published yet" failure.
        gCorvClockReader = nullptr;
        CommandWorld::TearDown();
    }
    GraphDef* def(const char* inName)
    {
        // Zero fill gives the words after the copied name a defined value before the lookup reads
        // the key.
        int32 key[64] = {};
        str4cpy(key, inName);
        return World_GetGraphDef(world, key);
    }
};

// Status that readClock returns. The test changes it between sends to pick the failure or the
// success path, while the reading itself stays the same.
int gClockResult = kCorvClockRead_OK;
int readClock(CorvClockReading* out)
{
    *out = {133.5, 7, 1000.25, 999.5, 5};
    return gClockResult;
}

TEST_F(InfoCommands, VersionReplyWhateverTheArguments)
{
    EXPECT_EQ(send(Msg("/version").i(5).s("x")), 0);
    const auto r = replies();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].address, "/version.reply");
    EXPECT_EQ(r[0].tags, ",siisss");
    EXPECT_EQ(r[0].s(0), "qxsynth");
    EXPECT_EQ(r[0].i(1), 3);
    EXPECT_EQ(r[0].i(2), 14);
    EXPECT_EQ(r[0].s(3), ".1");
    EXPECT_EQ(r[0].s(4), "Version-3.14.1");
    const std::string rev = r[0].s(5);
    ASSERT_EQ(rev.size(), 7u);
    for (char c : rev)
        EXPECT_TRUE(std::isdigit(c) || (c >= 'a' && c <= 'f')) << rev;
}

TEST_F(InfoCommands, ClockReplyAndItsTwoFailures)
{
    EXPECT_EQ(send(Msg("/corvclock_get")), 1);
    auto r = replies();
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0].s(0), "/corvclock_get");
    EXPECT_EQ(r[0].s(1), "active CorvClock not published yet");
    EXPECT_EQ(r[1].s(1), "failed");

    gCorvClockReader = &readClock;
    gClockResult = kCorvClockRead_NoState;
    // With /error 0 the same kind of failure gives one reply, not two: the specific text still
    // arrives, the general "failed" does not.
    send(Msg("/error").i(0));
    EXPECT_EQ(send(Msg("/corvclock_get")), 1);
    r = replies();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].s(1), "CorvClockState not initialised");

    gClockResult = kCorvClockRead_OK;
    EXPECT_EQ(send(Msg("/corvclock_get")), 0);
    // Comparing raw bytes also pins the argument types and their order. The reading's second field
    // is 7 but goes out as 1.
    EXPECT_EQ(rawReplies().at(0), Msg("/corvclock_get.reply").d(133.5).i(1).d(1000.25).d(999.5).i(5).i(0).bytes());
}

TEST_F(InfoCommands, DefinitionRemovalKeepsRunningSynthsWhole)
{
    qxgf::Def a("alpha"), b("beta");
    a.control(1.f);
    b.control(2.f);
    define({a, b});
    // A name with no definition is passed over: the command still returns 0 and alpha is gone.
    EXPECT_EQ(send(Msg("/d_free").s("alpha").s("undefined")), 0);
    EXPECT_EQ(def("alpha"), nullptr);
    EXPECT_EQ(send(Msg("/d_free").i(3)), kQXErr_WrongArgType);
    EXPECT_EQ(replies().at(0).s(1), "wrong argument type: argument 1 (definition name) must be a string, got an int");

    ASSERT_EQ(send(Msg("/s_new").s("beta").i(1000).i(0).i(0)), 0);
    // Removal takes beta out of the lookup at once, but synth 1000 still points to it through
    // mDef. The definition must therefore stay in memory while the synth runs, or the name read
    // below would come from freed memory.
    EXPECT_EQ(send(Msg("/d_freeAll")), 0);
    EXPECT_EQ(def("beta"), nullptr);
    Graph* s = synth(1000);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(reinterpret_cast<const char*>(s->mNode.mDef->mName), std::string("beta"));
    EXPECT_EQ(send(Msg("/n_free").i(1000)), 0);

    // Results are ignored here, since these arguments may be refused. The loop only requires that
    // each command survives them.
    for (const char* cmd : {"/d_free", "/none", "/clearSched", "/dumpOSC", "/error"})
        send(Msg(cmd).h(1).h(2));
    EXPECT_EQ(send(Msg("/none")), 0);
    EXPECT_EQ(send(Msg("/clearSched").i(1)), 0);
}

TEST_F(InfoCommands, ForwardersReachUnitAndPlugInCommands)
{
    // The two failures return different codes, 2 for the missing node and 1 for the unknown
    // plug-in command, with one reply each in the order sent.
    EXPECT_EQ(send(Msg("/u_cmd").i(9999).i(0).s("x")), 2);
    EXPECT_EQ(send(Msg("/cmd").s("noSuchPlugInCommand")), 1);
    const auto r = replies();
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0].s(1), "Node 9999 not found");
    EXPECT_EQ(r[1].s(1), "noSuchPlugInCommand not found");
}

} // namespace

} // namespace info_commands_test
