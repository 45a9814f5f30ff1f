// The physical-model, reverb and distortion families through the real
// server: one definition with a unit of each kind at control rate writes its
// values to control buses, which a UDP client reads back.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <thread>

#include "E2eHelpers.h"
#include "OscTestCodec.h"
#include "QXgfWriter.h"
#include "ServerProcess.h"

using namespace std::chrono_literals;
using osc_test::Msg;

namespace effect_units_test {

namespace {

constexpr double kRate = 48000.0;
constexpr double kBlock = 64.0;

std::string effectsDefinition()
{
    using qxgf::U;
    qxgf::Def def("e2e-effects");
    const auto k = [&](float v) { return def.k(v); };
    const int spring = def.unit("Spring", qxgf::kControl, {k(1.f), k(0.f), k(1.f)}, {qxgf::kControl});
    const int ball = def.unit("Ball", qxgf::kControl, {k(0.25f), k(0.1f), k(0.f), k(1.f)}, {qxgf::kControl});
    const int shaper = def.unit("SineShaper", qxgf::kControl, {k(0.5f), k(1.f)}, {qxgf::kControl});
    const int cross = def.unit("CrossoverDistortion", qxgf::kControl, {k(1.f), k(0.5f), k(0.5f)}, {qxgf::kControl});
    const int verb = def.unit("FreeVerb", qxgf::kControl, {k(0.5f), k(0.25f), k(0.5f), k(0.5f)}, {qxgf::kControl});
    const int gverb = def.unit("GVerb", qxgf::kControl,
                               {k(0.5f), k(10.f), k(1.f), k(0.5f), k(0.5f), k(15.f), k(1.f), k(0.f), k(0.f),
                                k(11.f)},
                               {qxgf::kControl, qxgf::kControl});
    def.unit("Out", qxgf::kControl,
             {k(0.f), U(spring), U(ball), U(shaper), U(cross), U(verb), U(gverb, 0), U(gverb, 1)}, {});
    return qxgf::file({def});
}

TEST(EffectUnits, ControlRateValuesReachTheClientThroughBuses)
{
    e2e::ServerProcess server;
    ASSERT_TRUE(server.start({"-z", "64"})) << server.err();
    e2e::UdpClient client;
    const auto ask = [&](const std::string& packet, const std::string& reply) {
        client.send(server.port(), packet);
        auto r = client.receiveAddress(reply, 3000ms);
        return r ? osc_test::parse(*r) : osc_test::Parsed{};
    };

    ASSERT_TRUE(ask(Msg("/d_recv").b(effectsDefinition()).bytes(), "/done").ok) << server.err();
    ASSERT_TRUE(ask(Msg("/notify").i(1).bytes(), "/done").ok);
    ASSERT_TRUE(ask(Msg("/s_new").s("e2e-effects").i(2000).i(0).i(0).bytes(), "/n_go").ok) << server.err();
    ASSERT_TRUE(ask(e2e::syncAfter(0.1), "/synced").ok) << server.err(); // a few dozen blocks

    const auto values = ask(Msg("/c_getn").i(0).i(7).bytes(), "/c_setn");
    ASSERT_TRUE(values.ok) << server.err();
    ASSERT_EQ(values.tags, ",iiff" "fffff");
    const float c = float(kBlock / kRate); // one control period
    const float want[7] = {
        1.f * c * float(kRate / kBlock), // Spring with full damping passes the force
        0.25f + c * 0.1f,                // Ball resting on its floor
        std::sin(0.5f),                  // SineShaper, limit 1
        0.5f,                            // CrossoverDistortion moves 1 toward 0 by amp
        0.75f * 0.5f,                    // FreeVerb: dry part only until the combs answer
        0.5f,                            // GVerb left: dry level 1
        0.5f,                            // GVerb right
    };
    for (int i = 0; i < 7; ++i) EXPECT_NEAR(values.f(size_t(2 + i)), want[i], 1e-6f) << "bus " << i;

    EXPECT_EQ(server.stop(), 0);
}

} // namespace

}  // namespace effect_units_test
