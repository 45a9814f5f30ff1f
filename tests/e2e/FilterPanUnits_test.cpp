// The filter and panner families through the real server program: a
// definition received with "/d_recv" over UDP runs their units, which write
// control buses that the client reads back with "/c_getn".

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "E2eHelpers.h"
#include "OscTestCodec.h"
#include "QXgfWriter.h"
#include "ServerPeer.h"
#include "ServerProcess.h"

using namespace std::chrono_literals;
using e2e::ServerProcess;
using e2e::UdpClient;
using osc_test::Msg;

namespace filter_pan_units_test {

namespace {

// Each audio-rate chain is read as a control value through A2K.
int toControl(qxgf::Def& def, qxgf::Input inAudio)
{
    return def.unit("A2K", qxgf::kControl, {inAudio}, {qxgf::kControl});
}

// Filters on a constant of 1: LPF, HPF, BPeakEQ and MoogFF at DC, and a
// control-rate Lag of 3, onto buses 0 to 4.
std::string filterDefinition()
{
    qxgf::Def def("e2e-filters");
    const int dc = def.unit("DC", qxgf::kAudio, {def.k(1.f)}, {qxgf::kAudio});
    const int lpf = def.unit("LPF", qxgf::kAudio, {qxgf::U(dc), def.k(1000.f)}, {qxgf::kAudio});
    const int hpf = def.unit("HPF", qxgf::kAudio, {qxgf::U(dc), def.k(1000.f)}, {qxgf::kAudio});
    const int peq = def.unit("BPeakEQ", qxgf::kAudio, {qxgf::U(dc), def.k(1000.f), def.k(1.f), def.k(6.f)},
                             {qxgf::kAudio});
    const int moog = def.unit("MoogFF", qxgf::kAudio, {qxgf::U(dc), def.k(1000.f), def.k(0.f), def.k(0.f)},
                              {qxgf::kAudio});
    const int lag = def.unit("Lag", qxgf::kControl, {def.k(3.f), def.k(0.f)}, {qxgf::kControl});
    const int a = toControl(def, qxgf::U(lpf)), b = toControl(def, qxgf::U(hpf));
    const int c = toControl(def, qxgf::U(peq)), d = toControl(def, qxgf::U(moog));
    def.unit("Out", qxgf::kControl,
             {def.k(0.f), qxgf::U(a), qxgf::U(b), qxgf::U(c), qxgf::U(d), qxgf::U(lag)}, {});
    return qxgf::file({def});
}

// Pan2 at the centre and PanB2 at a quarter turn, onto buses 10 to 14.
std::string panDefinition()
{
    qxgf::Def def("e2e-panners");
    const int dc = def.unit("DC", qxgf::kAudio, {def.k(1.f)}, {qxgf::kAudio});
    const int pan = def.unit("Pan2", qxgf::kAudio, {qxgf::U(dc), def.k(0.f), def.k(1.f)},
                             {qxgf::kAudio, qxgf::kAudio});
    const int b2 = def.unit("PanB2", qxgf::kAudio, {qxgf::U(dc), def.k(0.5f), def.k(1.f)},
                            {qxgf::kAudio, qxgf::kAudio, qxgf::kAudio});
    std::vector<qxgf::Input> outs = {def.k(10.f)};
    for (int i = 0; i < 2; ++i)
        outs.push_back(qxgf::U(toControl(def, qxgf::U(pan, i))));
    for (int i = 0; i < 3; ++i)
        outs.push_back(qxgf::U(toControl(def, qxgf::U(b2, i))));
    def.unit("Out", qxgf::kControl, outs, {});
    return qxgf::file({def});
}

struct FilterPanUnits : ::testing::Test {
    void SetUp() override { ASSERT_TRUE(server.start()) << server.err(); }
    void TearDown() override
    {
        if (server.running())
            server.stop();
    }
    std::optional<osc_test::Parsed> ask(const std::string& packet, const std::string& replyAddress)
    {
        return e2e::askServer(client, server.port(), packet, replyAddress, 3000ms);
    }
    // Loads the definition, starts a synth of it and reads the buses once the
    // filters have settled.
    std::vector<float> play(const std::string& inDef, const std::string& inName, int inFirstBus, int inCount)
    {
        auto done = ask(Msg("/d_recv").b(inDef).bytes(), "/done");
        EXPECT_TRUE(done) << server.err();
        if (!done)
            return {};
        client.send(server.port(), Msg("/s_new").s(inName).i(1000).i(0).i(0).bytes());
        // Settled: 300 ms of blocks after the synth's start.
        EXPECT_TRUE(ask(e2e::syncAfter(0.3, 1), "/synced"));
        auto values = ask(Msg("/c_getn").i(inFirstBus).i(inCount).bytes(), "/c_setn");
        EXPECT_TRUE(values) << server.err();
        std::vector<float> v;
        if (!values)
            return v;
        EXPECT_EQ(values->i(0), inFirstBus);
        EXPECT_EQ(values->i(1), inCount);
        for (int i = 0; i < inCount; ++i)
            v.push_back(values->f(size_t(2 + i)));
        return v;
    }
    ServerProcess server;
    UdpClient client;
};

} // namespace

TEST_F(FilterPanUnits, FiltersGiveTheirDcGainsBack)
{
    const auto v = play(filterDefinition(), "e2e-filters", 0, 5);
    ASSERT_EQ(v.size(), 5u);
    EXPECT_NEAR(v[0], 1.f, 1e-4) << "LPF passes DC";
    EXPECT_NEAR(v[1], 0.f, 1e-4) << "HPF blocks DC";
    EXPECT_NEAR(v[2], 1.f, 1e-4) << "BPeakEQ leaves DC alone";
    EXPECT_NEAR(v[3], 1.f, 1e-4) << "MoogFF without feedback passes DC";
    EXPECT_EQ(v[4], 3.f) << "control-rate Lag with lag 0";
}

TEST_F(FilterPanUnits, PannersGiveTheirGainsBack)
{
    const auto v = play(panDefinition(), "e2e-panners", 10, 5);
    ASSERT_EQ(v.size(), 5u);
    EXPECT_EQ(v[0], 0.70710677f);
    EXPECT_EQ(v[1], 0.70710677f);
    EXPECT_EQ(v[2], 0.70710677f) << "W";
    EXPECT_NEAR(v[3], 0.f, 1e-6) << "X at a quarter turn";
    EXPECT_EQ(v[4], -1.f) << "Y at a quarter turn";
}

}  // namespace filter_pan_units_test
