// A bundle runs whole or is refused before any of it runs: every "/s_new"
// of a bundle of 300 makes its synth, untimed, time-tagged and as a
// completion, on every command transport, and a stream's bundle far larger
// than a datagram runs whole too. A timed bundle the scheduler cannot hold
// is refused with a "/fail".

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "CommandTransports.h"
#include "E2eHelpers.h"
#include "E2eTone.h"
#include "Eventually.h"
#include "OscTestCodec.h"
#include "ServedFixture.h"

using namespace std::chrono_literals;
using osc_test::Msg;

namespace whole_bundles_test {
namespace {

std::string sNews(int32_t first, int count) {
    std::vector<std::string> elements;
    for (int k = 0; k < count; ++k) elements.push_back(Msg("/s_new").s("tone").i(first + k).i(1).i(0).bytes());
    return osc_test::bundle(elements);
}

// The bundle with its time tag set `seconds` from now.
std::string timed(std::string bundle, double seconds) {
    bundle.replace(8, 8, e2e::timedBundle(e2e::ntpNow() + seconds, "").substr(8, 8));
    return bundle;
}

struct Form {
    const char* what;
    int count;
    bool streamsOnly;  // larger than a datagram carries
    std::function<std::string(int32_t first, int count)> packet;
};

const std::vector<Form> kForms = {
    {"bundle", 300, false, [](int32_t first, int n) { return sNews(first, n); }},
    {"timed bundle", 300, false, [](int32_t first, int n) { return timed(sNews(first, n), 0.2); }},
    {"nested bundle", 300, false, [](int32_t first, int n) { return osc_test::bundle({sNews(first, n)}); }},
    {"completion of /d_recv", 300, false,
     [](int32_t first, int n) {
         return Msg("/d_recv").b(e2e::toneDefinition("other")).b(sNews(first, n)).bytes();
     }},
    // 120 kB: only a stream carries it.
    {"stream-sized bundle", 3000, true, [](int32_t first, int n) { return sNews(first, n); }},
};

TEST(WholeBundles, EveryMessageOfABundleRunsOnEveryTransportInEveryForm) {
    for (const e2e::CommandTransport& t : e2e::commandTransports()) {
        SCOPED_TRACE(t.name);
        const bool stream = std::string(t.name) == "TCP" || std::string(t.name) == "UnixStream";
        e2e::TempDir dir("bundles");
        e2e::ServerProcess server;
        ASSERT_TRUE(t.start(server, dir, {"-n", "4096"})) << server.err();
        e2e::TransportClient c = t.client(server, dir);
        const auto ask = [&](const std::string& packet, const std::string& reply) -> std::optional<osc_test::Parsed> {
            if (!c.send(packet)) return std::nullopt;
            const auto r = c.receiveAddress(reply, 10000ms);
            return r ? std::optional<osc_test::Parsed>(osc_test::parse(*r)) : std::nullopt;
        };
        ASSERT_TRUE(ask(Msg("/d_recv").b(e2e::toneDefinition("tone")).bytes(), "/done")) << server.err();
        int32_t first = 10000;
        for (const Form& f : kForms) {
            if (f.streamsOnly && !stream) continue;
            SCOPED_TRACE(f.what);
            ASSERT_TRUE(c.send(f.packet(first, f.count)));
            // A timed bundle's "/sync" rides in a bundle due after it.
            ASSERT_TRUE(ask(e2e::syncAfter(0.3, 5), "/synced")) << server.err();
            const auto status = ask(Msg("/status").bytes(), "/status.reply");
            ASSERT_TRUE(status) << server.err();
            EXPECT_EQ(status->i(2), f.count) << "synths made";
            ASSERT_TRUE(c.send(Msg("/g_freeAll").i(0).bytes()));
            first += f.count;
        }
        EXPECT_EQ(server.err().find("message limit"), std::string::npos) << server.err();
        EXPECT_EQ(server.stop(), 0) << server.err();
    }
}

using CommandNumbers = e2e::Served;

// A number names its command inside a bundle ("/s_new" 9, "/sync" 52); on
// its own it reaches nothing, as the reference says.
TEST_F(CommandNumbers, ANumberNamesItsCommandInsideABundleOnly) {
    ASSERT_TRUE(ask(Msg("/d_recv").b(e2e::toneDefinition("tone")).bytes(), "/done"));
    const std::string sNew = Msg(9).s("tone").i(1000).i(1).i(0).bytes();
    const auto synced = ask(osc_test::bundle({sNew, Msg(52).i(4).bytes()}), "/synced");
    ASSERT_TRUE(synced) << server.err();
    EXPECT_EQ(synced->i(0), 4);
    client.send(server.port(), Msg(52).i(5).bytes());
    const auto next = ask(Msg("/sync").i(6).bytes(), "/synced");
    ASSERT_TRUE(next);
    EXPECT_EQ(next->i(0), 6) << "the number on its own was answered";
    const auto status = ask(Msg("/status").bytes(), "/status.reply");
    ASSERT_TRUE(status);
    EXPECT_EQ(status->i(2), 1);
}

using Scheduler = e2e::Served;

// The scheduler holds 512 waiting bundles: the next one is refused with a
// word to its sender, and the ones it holds still run.
TEST_F(Scheduler, ATimedBundleItCannotHoldIsRefusedWithAFail) {
    ASSERT_TRUE(ask(Msg("/d_recv").b(e2e::toneDefinition("tone")).bytes(), "/done"));
    const double due = e2e::ntpNow() + 1.0;
    for (int k = 0; k < 512; ++k) {
        const std::string b = e2e::timedBundle(due, Msg("/s_new").s("tone").i(20000 + k).i(1).i(0).bytes());
        ASSERT_TRUE(client.send(server.port(), b));
    }
    const auto fail = ask(e2e::timedBundle(due, Msg("/s_new").s("tone").i(30000).i(1).i(0).bytes()), "/fail");
    ASSERT_TRUE(fail) << server.err();
    EXPECT_EQ(fail->s(0), "#bundle");
    EXPECT_EQ(fail->s(1), "scheduler full: dropped, none of it runs");
    // Nothing more can wait in the scheduler to mark when they ran: the
    // count of synths tells.
    const auto made = [&] {
        const auto status = ask(Msg("/status").bytes(), "/status.reply");
        return status && status->i(2) == 512;
    };
    EXPECT_TRUE(e2e::eventually(made, 10s)) << server.err();
}

}  // namespace
}  // namespace whole_bundles_test
