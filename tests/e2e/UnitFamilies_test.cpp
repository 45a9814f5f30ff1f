// The trigger, bad-value, demonstration and limiter families through the
// real server program: definitions sent with "/d_recv" over UDP, values read
// back from control buses, notifications received as a "/notify" client.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "E2eHelpers.h"
#include "OscTestCodec.h"
#include "QXgfWriter.h"
#include "ServerProcess.h"

using namespace std::chrono_literals;
using e2e::ServerProcess;
using e2e::UdpClient;
using osc_test::Msg;
using qxgf::kAudio;
using qxgf::kControl;
using qxgf::U;

namespace unit_families_test {

namespace {

// Inputs spelling a text: length, then one input per character.
std::vector<qxgf::Input> text(qxgf::Def& ioDef, const std::string& inText)
{
    std::vector<qxgf::Input> v{ioDef.k(static_cast<float>(inText.size()))};
    // Reading through unsigned char keeps bytes above 127 positive when they become floats.
    for (unsigned char c : inText)
        v.push_back(ioDef.k(static_cast<float>(c)));
    return v;
}

// Each test gets a server process of its own, so node IDs, definitions and bus values never carry
// over from one test to the next. The one client is registered for notifications and also receives
// the command replies.
struct Families : ::testing::Test {
    void SetUp() override
    {
        ASSERT_TRUE(server.start()) << server.err();
        // play() depends on this registration, as "/n_go" goes to "/notify" clients. Taking the
        // "/done" here also keeps define() from mistaking it for its own.
        auto done = ask(Msg("/notify").i(1).bytes(), "/done");
        ASSERT_TRUE(done) << server.err();
    }
    void TearDown() override
    {
        if (server.running())
            server.stop();
    }
    // Replies are matched by address alone, so an unread earlier reply with the same address could
    // be taken for this one. Callers that care check the arguments too. A timeout gives nullopt.
    std::optional<osc_test::Parsed> ask(const std::string& inPacket, const std::string& inReply,
                                        std::chrono::milliseconds inTimeout = 3000ms)
    {
        client.send(server.port(), inPacket);
        auto r = client.receiveAddress(inReply, inTimeout);
        if (!r)
            return std::nullopt;
        return osc_test::parse(*r);
    }
    // Waiting for "/done" matters because a definition is loaded asynchronously, and an "/s_new"
    // sent too early would not find it. A failed ASSERT here leaves only this helper; the test
    // body goes on.
    void define(const qxgf::Def& inDef)
    {
        auto done = ask(Msg("/d_recv").b(qxgf::file({inDef})).bytes(), "/done");
        ASSERT_TRUE(done) << server.err();
    }
    // Starts a synth and waits for its "/n_go".
    void play(const std::string& inName, int inId)
    {
        // The last two arguments put the synth at the tail (1) of the root group (0).
        auto go = ask(Msg("/s_new").s(inName).i(inId).i(1).i(0).bytes(), "/n_go");
        ASSERT_TRUE(go) << server.err();
        EXPECT_EQ(go->i(0), inId);
    }
    // Polls a control bus until the test accepts its value (or time runs out);
    // returns the last value read.
    float bus(int inIndex, const std::function<bool(float)>& inAccept = [](float) { return true; })
    {
        // NaN equals nothing, so if no reply ever comes the caller's comparison fails instead of
        // matching a default.
        float value = std::numeric_limits<float>::quiet_NaN();
        const auto end = std::chrono::steady_clock::now() + 3s;
        while (std::chrono::steady_clock::now() < end) {
            auto r = ask(Msg("/c_get").i(inIndex).bytes(), "/c_set", 1000ms);
            // A "/c_set" for one bus carries two arguments, the index and then the value.
            if (r && r->args.size() == 2) {
                value = r->f(1);
                if (inAccept(value))
                    break;
            }
            std::this_thread::sleep_for(10ms);
        }
        return value;
    }
    ServerProcess server;
    UdpClient client;
};

TEST_F(Families, TriggerUnitsCountPostRepliesAndEndAndPauseNodes)
{
    qxgf::Def def("e2e-trig");
    def.control(0.f, "t");
    const int ctl = def.unit("Control", kControl, {}, {kControl});
    // The reset input is a constant 0, so the count only grows.
    const int count = def.unit("PulseCount", kControl, {U(ctl), def.k(0.f)}, {kControl});
    def.unit("Out", kControl, {def.k(0.f), U(count)}, {});
    def.unit("SendTrig", kControl, {U(ctl), def.k(5.f), def.k(0.25f)}, {});
    // The order is fixed: trigger, reply ID, address length, address characters, then the values.
    // The 18-character address takes 19 inputs, which makes 23 in all.
    std::vector<qxgf::Input> reply{U(ctl), def.k(9.f)};
    for (const auto& c : text(def, "/corvantine/debugX"))
        reply.push_back(c);
    reply.push_back(def.k(1.5f));
    // PulseCount was added before SendReply and so runs first in the block: the reply to the first
    // trigger already carries 1, not 0.
    reply.push_back(U(count));
    def.unit("SendReply", kControl, reply, {});
    define(def);
    play("e2e-trig", 2000);

    client.send(server.port(), Msg("/n_set").i(2000).s("t").f(1.f).bytes());
    auto tr = client.receiveAddress("/tr", 3000ms);
    ASSERT_TRUE(tr) << server.err();
    const auto t = osc_test::parse(*tr);
    EXPECT_EQ(t.tags, ",iif");
    EXPECT_EQ(t.i(0), 2000);
    EXPECT_EQ(t.i(1), 5);
    EXPECT_EQ(t.f(2), 0.25f);
    auto rep = client.receiveAddress("/corvantine/debugX", 3000ms);
    ASSERT_TRUE(rep) << "a reply address that only begins like the debug address reaches clients";
    const auto r = osc_test::parse(*rep);
    EXPECT_EQ(r.tags, ",iiff");
    EXPECT_EQ(r.i(0), 2000);
    EXPECT_EQ(r.i(1), 9);
    EXPECT_EQ(r.f(2), 1.5f);
    EXPECT_EQ(r.f(3), 1.f);

    // Down and up again: a second count.
    EXPECT_EQ(bus(0, [](float v) { return v == 1.f; }), 1.f);
    client.send(server.port(), Msg("/n_set").i(2000).s("t").f(0.f).bytes());
    // Blocks that see the trigger down before it rises again.
    ASSERT_TRUE(ask(e2e::syncAfter(0.05), "/synced")) << server.err();
    client.send(server.port(), Msg("/n_set").i(2000).s("t").f(1.f).bytes());
    EXPECT_EQ(bus(0, [](float v) { return v == 2.f; }), 2.f);

    qxgf::Def freeSelf("e2e-freeself");
    // The constant 1 fires without any "/n_set", so the synth ends by itself soon after its
    // "/n_go".
    freeSelf.unit("FreeSelf", kControl, {freeSelf.k(1.f)}, {});
    define(freeSelf);
    play("e2e-freeself", 2001);
    auto end = client.receiveAddress("/n_end", 3000ms);
    ASSERT_TRUE(end) << server.err();
    EXPECT_EQ(osc_test::parse(*end).i(0), 2001);

    qxgf::Def pauseSelf("e2e-pauseself");
    pauseSelf.unit("PauseSelf", kControl, {pauseSelf.k(1.f)}, {});
    define(pauseSelf);
    play("e2e-pauseself", 2002);
    auto off = client.receiveAddress("/n_off", 3000ms);
    ASSERT_TRUE(off) << server.err();
    // Synth 2000 is still running, so the ID shows which node was paused.
    EXPECT_EQ(osc_test::parse(*off).i(0), 2002);
}

TEST_F(Families, BadValueUnitsClassifyLogAndReplace)
{
    const float inf = std::numeric_limits<float>::infinity();
    qxgf::Def def("e2e-bad");
    // The 2 expected on bus 1 is the class for infinity, not the third input passed through. The 7
    // is the ID that appears in the log line.
    const int check = def.unit("CheckBadValues", kControl, {def.k(inf), def.k(7.f), def.k(2.f)}, {kControl});
    def.unit("Out", kControl, {def.k(1.f), U(check)}, {});
    const int clean = def.unit("Sanitize", kControl, {def.k(inf), def.k(0.75f)}, {kControl});
    def.unit("Out", kControl, {def.k(2.f), U(clean)}, {});
    define(def);
    play("e2e-bad", 2100);
    EXPECT_EQ(bus(1, [](float v) { return v == 2.f; }), 2.f);
    EXPECT_EQ(bus(2, [](float v) { return v == 0.75f; }), 0.75f);
    EXPECT_TRUE(server.waitForErr("[synth] CheckBadValues: infinity found in Synth 2100, ID 7\n", 3000ms))
        << server.err();
}

TEST_F(Families, DemonstrationCommandsRunTheirStages)
{
    auto done = ask(Msg("/cmd").s("pluginCmdDemo").f(1.f).f(2.f).s("e2e").bytes(), "/done");
    ASSERT_TRUE(done) << server.err();
    EXPECT_EQ(done->s(0), "pluginCmdDemo");
    // Standard error and UDP are separate channels, so the line may arrive after the "/done" and
    // has to be waited for.
    EXPECT_TRUE(server.waitForErr("[synth] cmdStage4 a 1.2  b 3.4  x 1  y 2  name e2e\n", 3000ms)) << server.err();

    qxgf::Def def("e2e-demo");
    const int u = def.unit("UnitCmdDemo", kControl, {}, {kControl});
    def.unit("Out", kControl, {def.k(3.f), U(u)}, {});
    define(def);
    play("e2e-demo", 2200);
    // The 0 after the node ID is the unit's index in the synth. UnitCmdDemo is added first; a unit
    // put before it would shift the index.
    client.send(server.port(), Msg("/u_cmd").i(2200).i(0).s("setValue").f(3.f).bytes());
    EXPECT_EQ(bus(3, [](float v) { return v == 3.f; }), 3.f);
    done = ask(Msg("/u_cmd").i(2200).i(0).s("testCommand").i(16).f(0.5f).bytes(), "/done");
    ASSERT_TRUE(done) << server.err();
    // "/d_recv" is answered with "/done" as well, so the name tells whose reply this is.
    EXPECT_EQ(done->s(0), "testCommand");
}

TEST_F(Families, LimiterHoldsALoudSignalAtItsLevel)
{
    qxgf::Def def("e2e-limit");
    const int dc = def.unit("DC", kAudio, {def.k(2.f)}, {kAudio});
    const int lim = def.unit("TVLimiter", kAudio, {U(dc), def.k(0.5f), def.k(0.002f), def.k(0.01f)}, {kAudio});
    // "/c_get" reads control buses, so the audio-rate result is brought to control rate first.
    const int k = def.unit("A2K", kControl, {U(lim)}, {kControl});
    def.unit("Out", kControl, {def.k(4.f), U(k)}, {});
    const int st = def.unit("TVLimiter2", kAudio, {U(dc), def.k(0.f), def.k(0.5f), def.k(0.002f), def.k(0.01f)},
                            {kAudio, kAudio, kAudio});
    // Output 2 of TVLimiter2 carries the gain: holding an input of 2 at 0.5 takes 0.5 / 2 = 0.25.
    const int gain = def.unit("A2K", kControl, {U(st, 2)}, {kControl});
    def.unit("Out", kControl, {def.k(5.f), U(gain)}, {});
    define(def);
    play("e2e-limit", 2300);
    // The predicate only waits out the start, when the output is still low. It would accept an
    // overshoot such as 2 as well, which the tolerance below then rejects.
    const float limited = bus(4, [](float v) { return v > 0.49f; });
    EXPECT_NEAR(limited, 0.5f, 1e-5f);
    // The lower bound skips a bus still at 0, the upper one a gain that has not yet come down to
    // 0.25.
    EXPECT_NEAR(bus(5, [](float v) { return v > 0.f && v < 0.26f; }), 0.25f, 1e-5f);
}

} // namespace

}  // namespace unit_families_test
