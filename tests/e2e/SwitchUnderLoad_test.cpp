// Clients that keep talking while the server moves between set-ups, on a
// private JACK server's dummy back end: four clients each send 200 commands
// a second ("/sync", "/status", "/n_query" of its own node, in turn) while a
// fifth makes hot, cold, failed (rolled back) and rebuilding switches one
// after the other. Every command is answered, in order; a "/quit" holds
// through every rebuild that follows it.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Eventually.h"
#include "JackRig.h"
#include "OscTestCodec.h"
#include "PrivateAlsaHome.h"
#include "ServerProcess.h"
#include "TestLane.h"

using namespace std::chrono_literals;
using osc_test::Msg;
using osc_test::Parsed;

namespace switch_under_load_test {

namespace {

constexpr int kRate = 48000;
constexpr auto kSendEvery = 5ms;  // 200 commands a second
constexpr int kClients = 4;
const std::string kJackDevice = "system";

enum Kind { kSync, kStatus, kQuery, kKinds };
constexpr const char* kKindName[kKinds] = {"/sync", "/status", "/n_query"};

// One client of the load: sends its commands in turn at a steady pace and
// counts what comes back, by kind. A "/fail" naming the command answers it.
class LoadClient {
public:
    LoadClient(int port, int32_t node) : mPort(port), mNode(node) {}
    ~LoadClient() { stop(); }

    bool subscribe() {
        mUdp.send(mPort, Msg("/notify").i(1).bytes());
        return mUdp.receiveAddress("/done", 5s).has_value();
    }
    void start() {
        mSending = true;
        mRunning = true;
        mThread = std::thread([this] { run(); });
    }
    void stopSending() { mSending = false; }
    void stop() {
        mSending = false;
        mRunning = false;
        if (mThread.joinable()) mThread.join();
    }
    size_t sent(Kind k) const { return mSent[k].load(); }
    size_t answered(Kind k) const { return mAnswered[k].load(); }
    size_t sentAll() const { return sent(kSync) + sent(kStatus) + sent(kQuery); }
    size_t unanswered() const {
        size_t n = 0;
        for (int k = 0; k < kKinds; ++k) n += sent(Kind(k)) - std::min(sent(Kind(k)), answered(Kind(k)));
        return n;
    }
    bool inOrder() const { return !mOutOfOrder.load(); }
    size_t failures() const { return mFailures.load(); }
    // The longest a "/synced" took, for the figures; read once stopped.
    long long slowestSyncMs() const { return mSlowestSyncMs; }

private:
    void run() {
        auto next = std::chrono::steady_clock::now();
        uint32_t turn = 0;
        while (mRunning) {
            const auto now = std::chrono::steady_clock::now();
            if (mSending && now >= next) {
                const Kind k = Kind(turn++ % kKinds);
                if (k == kSync) {
                    mSyncSent.push_back(now);
                    mUdp.send(mPort, Msg("/sync").i(int32_t(mSent[kSync] + 1)).bytes());
                }
                else if (k == kStatus)
                    mUdp.send(mPort, Msg("/status").bytes());
                else
                    mUdp.send(mPort, Msg("/n_query").i(mNode).bytes());
                ++mSent[k];
                next += kSendEvery;
                continue;
            }
            const auto wait = mSending ? std::chrono::duration_cast<std::chrono::milliseconds>(next - now) : 20ms;
            if (auto d = mUdp.receive(std::max(wait, 1ms))) take(osc_test::parse(*d));
        }
    }
    void take(const Parsed& p) {
        if (p.address == "/synced" && p.tags == ",i") {
            if (p.i(0) <= mLastSynced) mOutOfOrder = true;
            mLastSynced = p.i(0);
            if (p.i(0) >= 1 && size_t(p.i(0)) <= mSyncSent.size()) {
                const auto took = std::chrono::steady_clock::now() - mSyncSent[size_t(p.i(0)) - 1];
                const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
                if (ms > mSlowestSyncMs) mSlowestSyncMs = ms;
            }
            ++mAnswered[kSync];
        } else if (p.address == "/status.reply") {
            ++mAnswered[kStatus];
        } else if (p.address == "/n_info" && !p.args.empty() && p.i(0) == mNode) {
            ++mAnswered[kQuery];
        } else if (p.address == "/fail" && !p.args.empty() && p.tags[1] == 's') {
            for (int k = 0; k < kKinds; ++k)
                if (p.s(0) == kKindName[k]) {
                    ++mAnswered[k];
                    ++mFailures;
                }
        }
    }

    int mPort;
    int32_t mNode;
    e2e::UdpClient mUdp;
    std::thread mThread;
    std::atomic<bool> mSending{false}, mRunning{false};
    std::atomic<size_t> mSent[kKinds]{}, mAnswered[kKinds]{};
    std::atomic<bool> mOutOfOrder{false};
    std::atomic<size_t> mFailures{0};
    int32_t mLastSynced = 0;
    std::vector<std::chrono::steady_clock::time_point> mSyncSent;
    long long mSlowestSyncMs = 0;
};

class SwitchUnderLoad : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string jackd = e2e::findJackd();
        if (jackd.empty()) GTEST_SKIP() << "jackd is not installed (scripts/install-deps.sh installs jackd2)";
        CORV_SKIP_WHEN_EMULATED("the load is paced in real time");
        jack = std::make_unique<e2e::PrivateJackServer>(jackd, kRate, 256, "swl");
        ASSERT_TRUE(jack->started());
        ASSERT_TRUE(jack->waitReady(20s)) << jack->logText();
    }
    // On JACK; by default ALSA's only PCM leads nowhere, so a switch to ALSA
    // fails and goes back.
    void startServer(e2e::ServerProcess& s, e2e::UdpClient& c, const char* asoundrc = e2e::kBrokenRc) {
        home = std::make_unique<e2e::PrivateHome>(asoundrc);
        s.setHeadless(false);
        s.setEnvironment({jack->envEntry(), home->env()});
        ASSERT_TRUE(s.start({"--audio-driver", "JACK"}, 30s)) << s.err();
        c.send(s.port(), Msg("/corvantine/notify").bytes());
        ASSERT_TRUE(c.receiveAddress("/corvantine/notify.reply", 5s)) << s.err();
        c.send(s.port(), Msg("/notify").i(1).bytes());
        ASSERT_TRUE(c.receiveAddress("/done", 5s)) << s.err();
    }
    std::optional<Parsed> ask(e2e::UdpClient& c, const std::string& packet, const std::string& address,
                              std::chrono::milliseconds timeout = 20s) {
        c.send(server.port(), packet);
        auto r = c.receiveAddress(address, timeout);
        if (!r) return std::nullopt;
        return osc_test::parse(*r);
    }
    // Everything that comes, into `got`, until a message of this address.
    static bool collectUntil(e2e::UdpClient& c, std::vector<Parsed>& got, const std::string& address) {
        for (auto d = c.receive(20s); d; d = c.receive(20s)) {
            got.push_back(osc_test::parse(*d));
            if (got.back().address == address) return true;
        }
        return false;
    }
    // The load's nodes, made again after a rebuild took them.
    void makeNodes() {
        for (int k = 0; k < kClients; ++k) control.send(server.port(), Msg("/g_new").i(2001 + k).i(0).i(0).bytes());
        ASSERT_TRUE(ask(control, Msg("/sync").i(9000).bytes(), "/synced")) << server.err();
    }

    struct Phase {
        const char* name;
        int switches;
        // One switch, awaited to its end; false when it went otherwise than meant.
        std::function<bool(int round)> once;
    };
    // Each phase under a load of its own: every command its clients send is
    // answered, in order, and the phase's figures are printed.
    void runPhases(const std::vector<Phase>& phases);

    std::unique_ptr<e2e::PrivateJackServer> jack;
    std::unique_ptr<e2e::PrivateHome> home;
    e2e::ServerProcess server;
    e2e::UdpClient control;
    std::vector<std::unique_ptr<LoadClient>> load;
};

// Rounds of each kind of switch: a few by default, more for a measurement.
int rounds() {
    const char* v = std::getenv("CORV_SWITCH_LOAD_ROUNDS");
    const int n = v ? std::atoi(v) : 0;
    return n > 0 ? n : 3;
}

void SwitchUnderLoad::runPhases(const std::vector<Phase>& phases) {
    std::printf("[ figure ] | switch | switches | commands | never answered | |\n");
    for (const Phase& phase : phases) {
        SCOPED_TRACE(phase.name);
        load.clear();
        for (int k = 0; k < kClients; ++k) {
            load.push_back(std::make_unique<LoadClient>(server.port(), 2001 + k));
            // Each phase's clients are new sockets: registered afresh.
            ASSERT_TRUE(load.back()->subscribe()) << server.err();
        }
        for (auto& c : load) c->start();
        const int n = std::max(phase.switches, 1);
        std::chrono::steady_clock::duration slowest{};
        for (int round = 0; round < n; ++round) {
            const auto began = std::chrono::steady_clock::now();
            EXPECT_TRUE(phase.once(round)) << round << "\n" << server.err();
            slowest = std::max(slowest, std::chrono::steady_clock::now() - began);
        }
        for (auto& c : load) c->stopSending();
        // Every command sent is answered, or waits to be: nothing is lost.
        e2e::eventually(
            [&] {
                for (auto& c : load)
                    if (c->unanswered() != 0) return false;
                return true;
            },
            30s, 20ms);
        size_t commands = 0, lost = 0;
        long long slowestSync = 0;
        for (auto& c : load) {
            c->stop();
            slowestSync = std::max(slowestSync, c->slowestSyncMs());
            commands += c->sentAll();
            lost += c->unanswered();
            EXPECT_TRUE(c->inOrder()) << "a /synced came out of order";
            for (int k = 0; k < kKinds; ++k)
                EXPECT_EQ(c->answered(Kind(k)), c->sent(Kind(k))) << kKindName[k] << "\n" << server.err();
        }
        std::printf("[ figure ] | %s | %d | %zu | %zu | slowest switch %lld ms, slowest /synced %lld ms |\n",
                    phase.name, phase.switches, commands, lost,
                    (long long)std::chrono::duration_cast<std::chrono::milliseconds>(slowest).count(), slowestSync);
        std::fflush(stdout);
    }
}

TEST_F(SwitchUnderLoad, EveryCommandIsAnsweredThroughEveryKindOfSwitch) {
    startServer(server, control);
    makeNodes();
    const auto hot = [&](int round) {
        const Msg request = Msg("/corvantine/devices/switch").s(kJackDevice).f(48000.f).i(round % 2 ? 256 : 512);
        const auto r = ask(control, request.bytes(), "/corvantine/devices/switch.reply");
        if (!r || r->i(0) != 1) return false;
        const auto done = control.receiveAddress("/corvantine/devices/switch.done", 30s);
        return done && osc_test::parse(*done).i(0) == 1;
    };
    const auto cold = [&](int) {
        const auto r = ask(control, Msg("/corvantine/devices/switch").s(kJackDevice).f(44100.f).i(256).bytes(),
                           "/corvantine/devices/switch.reply");
        if (!r || r->i(0) != 1) return false;
        return control.receiveAddress("/corvantine/devices/switch.done", 30s).has_value();
    };
    // Fails, and goes back with the world as it was.
    const auto failed = [&](int) {
        const auto before = ask(control, Msg("/g_queryTree").i(0).i(0).bytes(), "/g_queryTree.reply");
        const auto r =
            ask(control, Msg("/corvantine/drivers/switch").s("ALSA").bytes(), "/corvantine/drivers/switch.done");
        const auto after = ask(control, Msg("/g_queryTree").i(0).i(0).bytes(), "/g_queryTree.reply");
        EXPECT_TRUE(before && after && before->args == after->args) << "the tree changed\n" << server.err();
        return r && r->i(0) == 0;
    };
    // Another input width: the world is built again, and the nodes made again.
    const auto rebuild = [&](int round) {
        const auto r = ask(control, Msg("/corvantine/inputs/enable").i(round % 2 ? 2 : 0).bytes(),
                           "/corvantine/inputs/enable.reply");
        makeNodes();
        return r && r->i(0) == 1;
    };
    const auto none = [&](int) {
        return e2e::eventually([&] { return load[0]->sentAll() >= 300; }, 10s, 10ms);
    };
    runPhases({{"none", 0, none},
               {"hot", rounds(), hot},
               {"cold", rounds(), cold},
               {"failed", rounds(), failed},
               {"rebuild", rounds(), rebuild}});
    EXPECT_EQ(server.stop(), 0) << server.err();
}

// To another driver and back, both able to open: ALSA's default leads to
// the same JACK server through ALSA's jack PCM.
TEST_F(SwitchUnderLoad, EveryCommandIsAnsweredThroughDriverSwitches) {
    startServer(server, control, R"(
pcm.corvjack { type jack  playback_ports { 0 system:playback_1 1 system:playback_2 }
               capture_ports { 0 system:capture_1 1 system:capture_2 } }
pcm.!default { type plug  slave.pcm "corvjack" }
)");
    makeNodes();
    const auto driver = [&](int round) {
        const char* to = round % 2 ? "JACK" : "ALSA";
        const auto r =
            ask(control, Msg("/corvantine/drivers/switch").s(to).bytes(), "/corvantine/drivers/switch.done");
        return r && r->i(0) == 1 && r->s(1) == to;
    };
    runPhases({{"other driver", 2 * rounds(), driver}});
    EXPECT_EQ(server.stop(), 0) << server.err();
}

// A "/quit" at several moments of a switch that rebuilds the world: before
// it, right behind its request, while it runs, and after it. Each is
// answered "/done /quit" once, and neither that switch nor a later one
// makes the server answer "/status" again.
TEST_F(SwitchUnderLoad, QuitHoldsThroughEveryRebuild) {
    enum Moment { kBefore, kBehind, kDuring, kAfter };
    for (const Moment moment : {kBefore, kBehind, kDuring, kAfter}) {
        SCOPED_TRACE(int(moment));
        e2e::ServerProcess s;
        e2e::UdpClient c;
        startServer(s, c);
        const auto quit = [&] { c.send(s.port(), Msg("/quit").bytes()); };
        int32_t inputs = 0;
        const auto rebuild = [&] {
            c.send(s.port(), Msg("/corvantine/inputs/enable").i(inputs).bytes());
            inputs = inputs ? 0 : 2;
        };
        std::vector<Parsed> got;
        const auto until = [&](const std::string& address) { return collectUntil(c, got, address); };
        if (moment == kBefore) quit();
        rebuild();
        if (moment == kBehind) quit();
        if (moment == kDuring) {
            // Sent once the switch says it has begun.
            ASSERT_TRUE(until("/corvantine/statechange")) << s.err();
            while (got.back().s(0) != "restarting") ASSERT_TRUE(until("/corvantine/statechange")) << s.err();
            quit();
        }
        ASSERT_TRUE(until("/corvantine/inputs/enable.reply")) << s.err();
        if (moment == kAfter) quit();
        rebuild();
        ASSERT_TRUE(until("/corvantine/inputs/enable.reply")) << s.err();
        c.send(s.port(), Msg("/status").bytes());
        c.send(s.port(), Msg("/sync").i(77).bytes());
        ASSERT_TRUE(until("/synced")) << s.err();
        size_t quits = 0, statuses = 0, setups = 0;
        for (const Parsed& p : got) {
            if (p.address == "/done" && !p.args.empty() && p.s(0) == "/quit") ++quits;
            if (p.address == "/status.reply") ++statuses;
            if (p.address == "/corvantine/setup") ++setups;
        }
        EXPECT_EQ(quits, 1u) << s.err();
        EXPECT_EQ(statuses, 0u) << s.err();
        EXPECT_EQ(setups, 2u) << "each switch rebuilds the world\n" << s.err();
        EXPECT_EQ(s.stop(), 0) << s.err();
    }
}

}  // namespace

}  // namespace switch_under_load_test
