// The demand family through the real server: a definition whose Demand and
// Duty consumers pull series, selectors, buffer units and Dpoll writes its
// values to control buses and a buffer; the client reads them back and
// receives Dpoll's trigger message.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "OscTestCodec.h"
#include "QXgfWriter.h"
#include "ServerProcess.h"

using namespace std::chrono_literals;
using osc_test::Msg;

namespace demand_units_test {

namespace {

std::string demandDefinition()
{
    using qxgf::U;
    qxgf::Def def("e2e-demand");
    const auto k = [&](float v) { return def.k(v); };
    const auto d = [&](const char* kind, std::vector<qxgf::Input> in) {
        return def.unit(kind, qxgf::kDemand, std::move(in), {qxgf::kDemand});
    };
    // Demand, triggered once by a constant 1, takes the first value of each source.
    const int series = d("Dseries", {k(3.f), k(10.f), k(5.f)});
    const int read = d("Dbufrd", {k(0.f), k(2.f), k(0.f)});
    const int seq = d("Dseq", {k(1.f), U(read)});
    const int write = d("Dbufwr", {k(0.f), k(1.f), k(42.f), k(0.f)});
    const int polled = d("Dseries", {k(1.f), k(7.f), k(1.f)});
    const int poll = d("Dpoll", {U(polled), k(5.f), k(1.f), k(1.f), k(120.f)});
    const int demand = def.unit("Demand", qxgf::kControl, {k(1.f), k(0.f), U(series), U(seq), U(write), U(poll)},
                                {qxgf::kControl, qxgf::kControl, qxgf::kControl, qxgf::kControl});
    // Duty with zero durations steps every control period: levels 1, 2, 3, then holds.
    const int durs = d("Dseq", {k(3.f), k(0.f)});
    const int levels = d("Dseq", {k(1.f), k(1.f), k(2.f), k(3.f)});
    const int duty = def.unit("Duty", qxgf::kControl, {U(durs), k(0.f), k(0.f), U(levels)}, {qxgf::kControl});
    def.unit("Out", qxgf::kControl,
             {k(0.f), U(demand, 0), U(demand, 1), U(demand, 2), U(demand, 3), U(duty)}, {});
    return qxgf::file({def});
}

TEST(DemandUnits, SequencesReachTheClientThroughBusesBufferAndTrigger)
{
    e2e::ServerProcess server;
    ASSERT_TRUE(server.start()) << server.err();
    e2e::UdpClient client;
    const auto ask = [&](const std::string& packet, const std::string& reply) {
        client.send(server.port(), packet);
        auto r = client.receiveAddress(reply, 3000ms);
        return r ? osc_test::parse(*r) : osc_test::Parsed{};
    };

    ASSERT_TRUE(ask(Msg("/notify").i(1).bytes(), "/done").ok);
    ASSERT_TRUE(ask(Msg("/b_alloc").i(0).i(4).i(1).bytes(), "/done").ok) << server.err();
    client.send(server.port(), Msg("/b_setn").i(0).i(0).i(4).f(5.f).f(6.f).f(7.f).f(8.f).bytes());
    ASSERT_TRUE(ask(Msg("/sync").i(1).bytes(), "/synced").ok);
    ASSERT_TRUE(ask(Msg("/d_recv").b(demandDefinition()).bytes(), "/done").ok) << server.err();
    client.send(server.port(), Msg("/s_new").s("e2e-demand").i(2000).i(0).i(0).bytes());

    const auto trigger = client.receiveAddress("/tr", 3000ms);
    ASSERT_TRUE(trigger) << server.err();
    const auto tr = osc_test::parse(*trigger);
    ASSERT_EQ(tr.tags, ",iif");
    EXPECT_EQ(tr.i(0), 2000);
    EXPECT_EQ(tr.i(1), 5);
    EXPECT_EQ(tr.f(2), 7.f);

    // The headless clock runs on; Duty has settled after three control periods.
    osc_test::Parsed values;
    for (int attempt = 0; attempt < 100; ++attempt) {
        values = ask(Msg("/c_getn").i(0).i(5).bytes(), "/c_setn");
        ASSERT_TRUE(values.ok) << server.err();
        if (values.f(6) == 3.f)
            break;
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_EQ(values.tags, ",iifffff");
    EXPECT_EQ(values.f(2), 10.f); // Dseries
    EXPECT_EQ(values.f(3), 7.f);  // Dseq over Dbufrd at frame 2
    EXPECT_EQ(values.f(4), 42.f); // Dbufwr passes on what it wrote
    EXPECT_EQ(values.f(5), 7.f);  // Dpoll passes its input on
    EXPECT_EQ(values.f(6), 3.f);  // Duty's last level

    const auto frame = ask(Msg("/b_get").i(0).i(1).bytes(), "/b_set");
    ASSERT_TRUE(frame.ok);
    EXPECT_EQ(frame.f(2), 42.f);

    EXPECT_EQ(server.stop(), 0);
    EXPECT_NE((server.out() + server.err()).find("x: 7 block offset: 0\n"), std::string::npos)
        << server.out() << server.err();
}

} // namespace

}  // namespace demand_units_test
