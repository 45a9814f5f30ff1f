// A tree of groups nested as deep as the node limit allows, driven through
// the real server: built, rendered, dumped, queried, controlled and freed,
// headless and on a JACK device's callback thread (whose stack is far
// smaller). The server must answer after each step and still render the
// synth at the bottom.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "JackRig.h"
#include "OscTestCodec.h"
#include "PrivateAlsaHome.h"
#include "QXgfWriter.h"
#include "ServerPeer.h"
#include "TestLane.h"

using namespace std::chrono_literals;
using osc_test::Msg;

namespace deep_tree_test {

namespace {

constexpr int32_t kDepth = 100000;
constexpr int32_t kPerBundle = 2000;

class DeepTree : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        // Room for the groups and the synth, and pool memory for them.
        const std::vector<std::string> options{"-n", std::to_string(kDepth + 16), "-m", "65536"};
        if (GetParam()) {
            // Instrumented, the walks of this tree run slower than the JACK
            // clock, and the device watchdog then rebuilds the world, as it
            // should for a device that falls behind.
            if (e2e::sanitized()) GTEST_SKIP() << "the walks run slower than real time under a sanitizer";
            // So do they under the emulator on a busy machine: the watchdog's
            // cold swaps then empty the tree the test is building.
            CORV_SKIP_WHEN_EMULATED("the walks run slower than the JACK clock, and the watchdog rebuilds the world");
            const std::string jackd = e2e::findJackd();
            if (jackd.empty()) GTEST_SKIP() << "jackd is not installed (scripts/install-deps.sh installs jackd2)";
            jack = std::make_unique<e2e::PrivateJackServer>(jackd, 48000, 128, "deep");
            ASSERT_TRUE(jack->started());
            ASSERT_TRUE(jack->waitReady(20s)) << jack->logText();
            home = std::make_unique<e2e::PrivateHome>(e2e::kJackPcmRc);
            peer.server.setHeadless(false);
            peer.server.setEnvironment({jack->envEntry(), home->env()});
            std::vector<std::string> withDriver{"--audio-driver", "JACK"};
            withDriver.insert(withDriver.end(), options.begin(), options.end());
            ASSERT_TRUE(peer.server.start(withDriver, 30s)) << peer.server.err();
        } else {
            ASSERT_TRUE(peer.server.start(options)) << peer.server.err();
        }
    }

    void TearDown() override {
        if (peer.server.running()) {
            EXPECT_EQ(peer.server.stop(), 0) << tail();
        }
    }

    std::string tail() const {
        const std::string err = peer.server.err();
        return err.size() > 4000 ? err.substr(err.size() - 4000) : err;
    }

    // Each wait names what it waited for. A step that fails ends the test
    // (ASSERT_NO_FATAL_FAILURE below): a server that stopped answering costs
    // one bounded wait, not every later step's wait in turn.
    void sync(int32_t id, const std::string& step) {
        const std::chrono::milliseconds wait = within(20s);
        const osc_test::Parsed r = peer.ask(Msg("/sync").i(id), "/synced", wait);
        ASSERT_TRUE(r.ok && r.i(0) == id) << "no \"/synced\" " << id << " (" << step << ") within " << wait.count()
                                          << " ms" << diagnosis();
    }

    void askDone(const Msg& m, const std::string& what) {
        const std::chrono::milliseconds wait = within(3s);
        ASSERT_TRUE(peer.ask(m, "/done", wait).ok)
            << "no \"/done\" for " << what << " within " << wait.count() << " ms" << diagnosis();
    }

    // The scaled wait for one step, cut to what is left of the whole test's
    // budget: a server that answers every step only just in time would
    // otherwise stretch a run of over sixty steps past the program's timeout.
    // A run takes a few seconds natively and under half a minute emulated.
    std::chrono::milliseconds within(std::chrono::milliseconds step) const {
        using namespace std::chrono;
        const auto left = duration_cast<milliseconds>(mDeadline - steady_clock::now());
        return std::max(milliseconds(1), std::min(e2e::scaled(step), left));
    }

    std::string diagnosis() const {
        std::string d = "\nserver:\n" + tail();
        if (jack) {
            const std::string log = jack->logText();
            d += "\njackd:\n" + (log.size() > 2000 ? log.substr(log.size() - 2000) : log);
        }
        if (std::chrono::steady_clock::now() >= mDeadline)
            d += "\n(the test's budget of " + std::to_string(e2e::scaled(kBudget).count()) + " ms is spent)";
        return d;
    }

    // Groups 1 .. kDepth, each at the head of the one before.
    void build() {
        for (int32_t first = 1; first <= kDepth; first += kPerBundle) {
            // A bundle holds at most 256 messages: each carries ten groups.
            std::vector<std::string> elements;
            for (int32_t id = first; id < first + kPerBundle && id <= kDepth;) {
                Msg m("/g_new");
                for (int n = 0; n < 10 && id <= kDepth; ++n, ++id) m.i(id).i(0).i(id - 1);
                elements.push_back(m.bytes());
            }
            peer.client.send(peer.server.port(), osc_test::bundle(elements));
            ASSERT_NO_FATAL_FAILURE(sync(first, "after the bundle from group " + std::to_string(first)));
        }
        osc_test::Parsed info;
        ASSERT_NO_FATAL_FAILURE(query(kDepth, info));
        ASSERT_TRUE(info.ok) << "\"/n_query\" " << kDepth << " failed after the build" << diagnosis();
        EXPECT_EQ(info.i(0), kDepth);
        EXPECT_EQ(info.i(1), kDepth - 1) << "nested, not side by side";
    }

    // "/n_info" goes to the registered clients only; a node that is not
    // there is answered with "/fail" instead, so either reply ends the wait.
    void query(int32_t id, osc_test::Parsed& info) {
        info = {};
        ASSERT_NO_FATAL_FAILURE(askDone(Msg("/notify").i(1), "\"/notify\" 1"));
        peer.send(Msg("/n_query").i(id));
        const std::chrono::milliseconds wait = within(20s);
        const auto end = std::chrono::steady_clock::now() + wait;
        for (bool answered = false; !answered;) {
            using std::chrono::duration_cast, std::chrono::milliseconds;
            const auto left = duration_cast<milliseconds>(end - std::chrono::steady_clock::now());
            const auto packet = left.count() > 0 ? peer.client.receive(left) : std::nullopt;
            ASSERT_TRUE(packet.has_value()) << "neither \"/n_info\" nor \"/fail\" for \"/n_query\" " << id
                                            << " within " << wait.count() << " ms" << diagnosis();
            const osc_test::Parsed r = osc_test::parse(*packet);
            if (r.ok && r.address == "/n_info") {
                info = r;
                answered = true;
            }
            answered = answered || (r.ok && r.address == "/fail" && r.tags.size() > 1 && r.tags[1] == 's' &&
                                    r.s(0) == "/n_query");
        }
        ASSERT_NO_FATAL_FAILURE(askDone(Msg("/notify").i(0), "\"/notify\" 0"));
    }

    // A synth at the bottom that ends itself after a few blocks: its "/n_end"
    // shows that the render walk reached it. Notifications are on only for
    // this, so the test never reads 100,000 "/n_go" or "/n_end" replies.
    void runSynthAtTheBottom(int32_t id) {
        ASSERT_NO_FATAL_FAILURE(askDone(Msg("/notify").i(1), "\"/notify\" 1"));
        const std::chrono::milliseconds wait = within(20s);
        const osc_test::Parsed end = peer.ask(Msg("/s_new").s("deep-end").i(id).i(0).i(kDepth), "/n_end", wait);
        ASSERT_TRUE(end.ok) << "no \"/n_end\" for synth " << id << " within " << wait.count() << " ms" << diagnosis();
        EXPECT_EQ(end.i(0), id);
        EXPECT_EQ(end.i(1), kDepth);
        ASSERT_NO_FATAL_FAILURE(askDone(Msg("/notify").i(0), "\"/notify\" 0"));
    }

    static constexpr std::chrono::milliseconds kBudget{60000};
    const std::chrono::steady_clock::time_point mDeadline = std::chrono::steady_clock::now() + e2e::scaled(kBudget);
    e2e::ServerPeer peer;
    std::unique_ptr<e2e::PrivateJackServer> jack;
    std::unique_ptr<e2e::PrivateHome> home;
};

TEST_P(DeepTree, EveryWalkOfAHundredThousandLevelsLeavesTheServerAnswering) {
    qxgf::Def def("deep-end");
    def.control(1.f, "level");
    const int ctl = def.unit("Control", qxgf::kControl, {}, {qxgf::kControl});
    def.unit("Line", qxgf::kControl, {def.k(0.f), qxgf::U(ctl), def.k(0.02f), def.k(2.f)}, {qxgf::kControl});
    ASSERT_NO_FATAL_FAILURE(askDone(Msg("/d_recv").b(qxgf::file({def})), "\"/d_recv\""));

    ASSERT_NO_FATAL_FAILURE(build());
    ASSERT_NO_FATAL_FAILURE(runSynthAtTheBottom(kDepth + 1));

    // The dump's lines share the reply channel, which holds far fewer than
    // 100,000 of them: the test waits for the first before it asks again.
    peer.send(Msg("/g_dumpTree").i(0).i(1));
    const std::chrono::milliseconds dumpWait = within(30s);
    ASSERT_TRUE(peer.server.waitForErr("NODE TREE Group 0", dumpWait))
        << "no \"NODE TREE Group 0\" on standard error within " << dumpWait.count() << " ms" << diagnosis();
    ASSERT_NO_FATAL_FAILURE(sync(2, "dump"));

    // Far too large for one packet: the reply fails, the server stays.
    peer.send(Msg("/g_queryTree").i(0).i(1));
    ASSERT_NO_FATAL_FAILURE(sync(3, "query"));

    peer.send(Msg("/n_set").i(1).s("level").f(0.5f));
    peer.send(Msg("/g_deepFree").i(1));
    ASSERT_NO_FATAL_FAILURE(sync(4, "set and deep free"));
    ASSERT_NO_FATAL_FAILURE(runSynthAtTheBottom(kDepth + 2));

    peer.send(Msg("/n_free").i(1));
    ASSERT_NO_FATAL_FAILURE(sync(5, "free"));
    osc_test::Parsed gone;
    ASSERT_NO_FATAL_FAILURE(query(kDepth, gone));
    EXPECT_FALSE(gone.ok) << "group " << kDepth << " is still there after its parent was freed";

    ASSERT_NO_FATAL_FAILURE(build());
    peer.send(Msg("/g_freeAll").i(0));
    ASSERT_NO_FATAL_FAILURE(sync(6, "free all"));
    ASSERT_NO_FATAL_FAILURE(query(1, gone));
    EXPECT_FALSE(gone.ok) << "group 1 is still there after \"/g_freeAll\" 0";
}

INSTANTIATE_TEST_SUITE_P(HeadlessAndJack, DeepTree, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& p) { return p.param ? "OnJack" : "Headless"; });

}  // namespace

}  // namespace deep_tree_test
