#include "block/OscIngress.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "block/BlockProcessor.h"
#include "EngineCoreFixture.h"
#include "log/EngineLog.h"
#include "OscTestCodec.h"
#include "synth/server/QX_HiddenWorld.h"
#include "QX_World.h"
#include "lanes/ReplyRing.h"
#include "block/EngineScheduler.h"

using namespace engine_test;

namespace osc_ingress_test {

namespace {

// Each destination records its own name into the string it is given.
bool tagDest(void* ctx, const void*, const uint8_t*, size_t) {
    *static_cast<std::string*>(ctx) = "x";
    return true;
}

struct Table {
    std::string def, corv, corvLink, clockA, clockB;
    OscIngress in;
    Table() {
        in.setDefault(tagDest, &def);
        EXPECT_TRUE(in.registerRoute("/corvantine/", tagDest, &corv));
        EXPECT_TRUE(in.registerRoute("/corvantine/link/", tagDest, &corvLink));
        EXPECT_TRUE(in.registerRoute("/clock", tagDest, &clockA));
        EXPECT_TRUE(in.registerRoute("/clock", tagDest, &clockB));  // same length: the first wins
    }
    // Which destination took the packet, "" when none did.
    std::string route(const std::string& pkt) {
        def = corv = corvLink = clockA = clockB = "";
        const DrainCallCtx ctx{1, 0, 0};
        const bool taken =
            in.ingest(reinterpret_cast<const uint8_t*>(pkt.data()), pkt.size(), &ctx);
        if (!taken) return "";
        if (!def.empty()) return "default";
        if (!corv.empty()) return "corv";
        if (!corvLink.empty()) return "corvLink";
        if (!clockA.empty()) return "clockA";
        return "clockB";
    }
};

TEST(OscIngressRouting, LongestPrefixWinsAndEverythingElseGoesToTheDefault) {
    Table t;
    const struct {
        std::string packet;
        const char* dest;
    } cases[] = {
        {osc_test::Msg("/corvantine/link/enable").bytes(), "corvLink"},
        {osc_test::Msg("/corvantine/status").bytes(), "corv"},
        {osc_test::Msg("/corvantinX/status").bytes(), "default"},  // differs in byte 12
        {osc_test::Msg("/corvantine").bytes(), "default"},         // shorter than the prefix
        {osc_test::Msg("/clockwork").bytes(), "clockA"},           // bytes, not path segments
        {osc_test::Msg("/s_new").i(1).bytes(), "default"},
        {osc_test::bundle({osc_test::Msg("/corvantine/x").bytes()}), "default"},
        {osc_test::Msg(9).i(1).bytes(), ""},            // numbered command outside a bundle
        {std::string("/abc", 4), ""},                   // no terminating zero in the packet
        {std::string("/a\0", 3), ""},                   // shorter than 4 bytes
        {std::string("xyz\0", 4), ""},
    };
    for (const auto& c : cases) EXPECT_EQ(t.route(c.packet), c.dest) << c.packet.c_str();
}

TEST(OscIngressRouting, MissingDefaultHandlerTakesNothing) {
    OscIngress in;
    const std::string pkt = osc_test::Msg("/anything").bytes();
    EXPECT_FALSE(in.ingest(reinterpret_cast<const uint8_t*>(pkt.data()), pkt.size(), nullptr));
}

TEST(OscIngressRouting, RegistrationLimits) {
    OscIngress in;
    EXPECT_FALSE(in.registerRoute("", tagDest, nullptr));
    EXPECT_FALSE(in.registerRoute(nullptr, tagDest, nullptr));
    EXPECT_FALSE(in.registerRoute(("/" + std::string(63, 'a')).c_str(), tagDest, nullptr));
    EXPECT_TRUE(in.registerRoute(("/" + std::string(62, 'a')).c_str(), tagDest, nullptr));
    for (int i = 1; i < OscIngress::kMaxRoutes; ++i)
        EXPECT_TRUE(in.registerRoute(("/r" + std::to_string(i)).c_str(), tagDest, nullptr));
    EXPECT_EQ(in.routeCount(), 16);
    EXPECT_FALSE(in.registerRoute("/late", tagDest, nullptr));
    EXPECT_EQ(in.routeCount(), 16);

    // The 63-character prefix matches whole.
    std::string hit;
    OscIngress one;
    one.setDefault(nullptr, nullptr);
    const std::string prefix = "/" + std::string(62, 'a');
    ASSERT_TRUE(one.registerRoute(prefix.c_str(), tagDest, &hit));
    const std::string pkt = osc_test::Msg(prefix + "b").bytes();
    EXPECT_TRUE(one.ingest(reinterpret_cast<const uint8_t*>(pkt.data()), pkt.size(), nullptr));
    EXPECT_EQ(hit, "x");
}

class IngressEngineTest : public EngineCoreTest {};

void route(const std::string& pkt, uint32_t token, int64_t when = 0, int64_t blockTime = 0) {
    dispatch(reinterpret_cast<const uint8_t*>(pkt.data()), pkt.size(), token, when, blockTime);
}

TEST_F(IngressEngineTest, UnroutablePacketsAreDroppedWithALineForTheFirst16) {
    g_active_ingress.store(nullptr);
    route(osc_test::Msg("/nobody/home").bytes(), 1);
    EXPECT_EQ(logLines(drainOut()),
              std::vector<std::string>{"ERROR: no backend for OSC /nobody/home \u2014 dropped"});

    g_active_ingress.store(&ingress);
    route(osc_test::Msg(21).i(5).bytes(), 1);  // numbered: only inside bundles
    route(std::string("/unterminated"), 1);
    const auto lines = logLines(drainOut());
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], std::string("ERROR: no backend for OSC  \u2014 dropped"));
    EXPECT_EQ(lines[1], "ERROR: no backend for OSC /unterminated \u2014 dropped");
    EXPECT_EQ(g_world->mNumGroups, 1u);  // the numbered "/g_new" did nothing

    // The limit is per process and never resets.
    // (The log's brake would count the identical lines; it is set aside.)
    for (int i = 0; i < 40; ++i) {
        cv_log_reset_brake();
        route(osc_test::Msg(3).bytes(), 1);
    }
    EXPECT_EQ(logLines(drainOut()).size(), 13u);
    g_active_ingress.store(nullptr);
    route(osc_test::Msg("/still/nobody").bytes(), 1);
    EXPECT_EQ(logLines(drainOut()), std::vector<std::string>{});
}

TEST_F(IngressEngineTest, RepliesCarryTheCallerTokenAndToken0Broadcasts) {
    ASSERT_TRUE(send(osc_test::Msg("/c_get").i(3).bytes(), SHM_PEER_ORIGIN_TOKEN));
    ASSERT_TRUE(tick(0));
    auto out = drainOut();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].route, static_cast<uint32_t>(Route::Reply));
    EXPECT_EQ(out[0].sourceId, SHM_PEER_ORIGIN_TOKEN);
    EXPECT_EQ(osc_test::parse(out[0].osc).address, "/c_set");

    // A notification client registered with token 0 gets broadcasts.
    g_world->hw->mUsers->insert(cv_ring_reply_address(0));
    ASSERT_TRUE(send(osc_test::Msg("/g_new").i(100).i(0).i(0).bytes(), 5));
    ASSERT_TRUE(tick(1));
    out = drainOut();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].route, static_cast<uint32_t>(Route::Notify));
    EXPECT_EQ(out[0].sourceId, 0u);
    EXPECT_EQ(osc_test::parse(out[0].osc).address, "/n_go");
}

TEST_F(IngressEngineTest, EventTimesBecomeSampleOffsetsAndLatenessIsCounted) {
    clear_scheduler();
    const int64_t blockTime = ntp_seconds_to_fixed(blockStart(0));
    const double unitsPerSample = 4294967296.0 / kRate;
    // The offset rounds to the nearest sample; the sub-sample part is what
    // lies past the rounded time tag's half sample, 0.5 on a whole sample.
    struct Case {
        double samplesFromBlockStart;
        int32_t offset;
        float subsample;
        bool late;
        int32_t lateMs;
    } cases[] = {
        {10.0, 10, 0.5f, false, 0},
        {10.25, 10, 0.75f, false, 0},
        {10.75, 11, 0.25f, false, 0},
        {-64.0, 0, 0.5f, false, 0},             // half a block late: not late
        {500.0, 127, 0.5f, false, 0},           // beyond the block: its last sample
        {-384.0, 0, 0.5f, true, 8},             // three blocks late
        {-20.0 * kRate, 0, 0.5f, true, 10000},  // twenty seconds late
        {-1.0e12, 0, 0.f, true, 10000},         // from long ago: far outside int32 samples
        {1.0e12, 127, 0.f, false, 0},           // far ahead, beyond a float's fractions
    };
    const std::string msg = osc_test::Msg("/c_set").i(0).f(0.5f).bytes();
    uint32_t lates = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.samplesFromBlockStart);
        const int64_t when = blockTime + static_cast<int64_t>(std::floor(c.samplesFromBlockStart * unitsPerSample));
        const DrainCallCtx ctx{1, when, blockTime};
        g_world->mSampleOffset = -1;
        g_world->mSubsampleOffset = -1.f;
        ASSERT_TRUE(cv_synth_default_route(nullptr, &ctx,
                                           reinterpret_cast<const uint8_t*>(msg.data()), msg.size()));
        EXPECT_EQ(g_world->mSampleOffset, c.offset);
        EXPECT_NEAR(g_world->mSubsampleOffset, c.subsample, 1e-3f);
        if (c.late) ++lates;
        EXPECT_EQ(metrics().scheduler_lates.load(), lates);
        if (c.late) {
            EXPECT_EQ(metrics().scheduler_last_late_ms.load(), c.lateMs);
        }
    }
    EXPECT_EQ(metrics().scheduler_max_late_ms.load(), 10000);
    // The first late event and the one a second later both log; the second
    // reports the unclamped lateness.
    const auto lines = logLines(drainOut());
    ASSERT_EQ(lines.size(), 1u);  // same block time: only the first of the count logs
    EXPECT_EQ(lines[0], "LATE: 8.0ms (count=1)");

    const int64_t later = blockTime + (int64_t{2} << 32);
    const DrainCallCtx ctx{1, later - (int64_t{20} << 32), later};
    cv_synth_default_route(nullptr, &ctx, reinterpret_cast<const uint8_t*>(msg.data()), msg.size());
    EXPECT_EQ(logLines(drainOut()), std::vector<std::string>{"LATE: 20000.0ms (count=4)"});
    EXPECT_EQ(cv_ingress_late_count(), 4u);
    clear_scheduler();
    EXPECT_EQ(cv_ingress_late_count(), 0u);
}

TEST_F(IngressEngineTest, DefaultRouteWithoutAWorldTakesThePacket) {
    destroy_world();
    const std::string msg = osc_test::Msg("/c_set").i(0).f(1.f).bytes();
    EXPECT_TRUE(cv_synth_default_route(nullptr, nullptr, reinterpret_cast<const uint8_t*>(msg.data()),
                                       msg.size()));
    EXPECT_TRUE(drainOut().empty());
}

}  // namespace

}  // namespace osc_ingress_test
