// What the server's render thread does in steady state, counted from
// outside: the server program runs with a preloaded library that counts, on
// the thread that raised itself to a real-time class, heap calls, lock
// acquisitions that wait and writes to file descriptors. Over ten seconds of
// 100 playing synths, "/n_set" floods, queries and synth churn, each figure
// is 0 under JACK (dummy back end), PipeWire (private daemon) and headless.
// The figures, and every lock the thread took without waiting, by caller,
// are printed.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "JackRig.h"
#include "OscTestCodec.h"
#include "PipeWireRig.h"
#include "PrivateAlsaHome.h"
#include "ServerPeer.h"
#include "TempDir.h"
#include "TestLane.h"
#include "ToneProbe.h"
#include "../tools/rt_counters.h"

using namespace std::chrono_literals;
using osc_test::Msg;

namespace render_thread_counts_test {
namespace {

constexpr int kSynths = 100;
constexpr auto kSteady = 10s;

struct Figures {
    uint64_t heap = 0, waits = 0, writes = 0, locks = 0;
};

class Counters {
public:
    explicit Counters(const std::string& path) : mPath(path) {}
    ~Counters() {
        if (mMap) munmap(mMap, sizeof(RtCounters));
    }
    // The server creates the file; mapped once it is there.
    const RtCounters* get() {
        if (!mMap) {
            const int fd = open(mPath.c_str(), O_RDONLY);
            if (fd < 0) return nullptr;
            struct stat st {};
            if (fstat(fd, &st) == 0 && size_t(st.st_size) >= sizeof(RtCounters)) {
                void* p = mmap(nullptr, sizeof(RtCounters), PROT_READ, MAP_SHARED, fd, 0);
                if (p != MAP_FAILED) mMap = static_cast<RtCounters*>(p);
            }
            close(fd);
        }
        return mMap;
    }
    Figures now() {
        const RtCounters* c = get();
        if (!c) return {};
        return {c->heapCalls.load(), c->lockWaits.load(), c->fdWrites.load(), c->locks.load()};
    }

private:
    std::string mPath;
    RtCounters* mMap = nullptr;
};

// Which function of which module of the running server an address falls in,
// from its memory map and the module's symbols.
std::string whereIs(pid_t pid, uint64_t address, std::string* module) {
    struct Map {
        unsigned long long from, to;
        std::string path;
    };
    std::vector<Map> maps;
    std::ifstream in("/proc/" + std::to_string(pid) + "/maps");
    for (std::string line; std::getline(in, line);) {
        unsigned long long from = 0, to = 0;
        int pathAt = 0;
        if (std::sscanf(line.c_str(), "%llx-%llx %*s %*s %*s %*s %n", &from, &to, &pathAt) < 2 || pathAt <= 0) continue;
        maps.push_back({from, to, line.substr(size_t(pathAt))});
    }
    *module = "";
    for (const Map& m : maps) {
        if (address < m.from || address >= m.to) continue;
        *module = m.path;
        // Symbols are looked up by the address relative to where the module was loaded.
        unsigned long long base = m.from;
        for (const Map& other : maps)
            if (other.path == m.path) base = std::min(base, other.from);
        char offset[32];
        std::snprintf(offset, sizeof offset, "%#llx", (unsigned long long)(address - base));
        std::string function = "?";
        if (FILE* p = popen(("addr2line -f -C -e '" + m.path + "' " + offset + " 2>/dev/null").c_str(), "r")) {
            char buf[512] = {};
            if (std::fgets(buf, sizeof buf, p)) function = buf;
            pclose(p);
            while (!function.empty() && function.back() == '\n') function.pop_back();
        }
        return std::filesystem::path(m.path).filename().string() + "+" + offset + " " + function;
    }
    return "unmapped";
}

// PipeWire signals the next node of its graph through an event descriptor
// from the thread that renders: its own protocol, not a line of ours.
bool deviceProtocol(const std::string& module) {
    return module.find("libpipewire") != std::string::npos || module.find("spa-0.2") != std::string::npos ||
           module.find("libjack") != std::string::npos;
}

std::string preloadPath() { return e2e::buildDir() + "/tests/libcorv_rt_counter.so"; }

enum class Driver { Headless, Jack, PipeWire };

std::string driverName(const ::testing::TestParamInfo<Driver>& info) {
    switch (info.param) {
        case Driver::Jack: return "Jack";
        case Driver::PipeWire: return "PipeWire";
        default: return "Headless";
    }
}

class RenderThreadCounts : public ::testing::TestWithParam<Driver> {
protected:
    void SetUp() override {
        if (e2e::sanitized()) GTEST_SKIP() << "the preload replaces the allocator a sanitizer needs";
        CORV_SKIP_WHEN_EMULATED("the preload is built for this machine's word size");
        if (!std::filesystem::exists(preloadPath())) GTEST_SKIP() << "no " << preloadPath();
        std::vector<std::string> env{"LD_PRELOAD=" + preloadPath(), "CORV_RT_COUNTER_FILE=" + file};
        std::vector<std::string> args;
        switch (GetParam()) {
            case Driver::Headless: break;
            case Driver::Jack: {
                const std::string jackd = e2e::findJackd();
                if (jackd.empty()) GTEST_SKIP() << "jackd is not installed (scripts/install-deps.sh installs jackd2)";
                // A long period: the dummy back end loses its wake-up time on
                // every period, and at 64 frames a loaded two-core machine
                // slowed it to 0.88 of real time, which the watchdog rightly
                // rebuilds. The counts do not depend on the period.
                jack = std::make_unique<e2e::PrivateJackServer>(jackd, 48000, 1024, "rtcount");
                ASSERT_TRUE(jack->started());
                ASSERT_TRUE(jack->waitReady(20s)) << jack->logText();
                env.push_back(jack->envEntry());
                env.push_back(home.env());
                args = {"--audio-driver", "JACK"};
                break;
            }
            case Driver::PipeWire: {
                const std::string missing = e2e::missingPipeWireTool();
                if (!missing.empty()) GTEST_SKIP() << missing << " is missing (scripts/install-deps.sh installs PipeWire)";
                pipewire = std::make_unique<e2e::PipeWireRig>();
                std::string why;
                ASSERT_TRUE(pipewire->start(30s, why)) << why;
                for (const std::string& e : pipewire->env()) env.push_back(e);
                env.push_back(home.env());
                args = {"--audio-driver", "PipeWire", "-i", "0"};
                break;
            }
        }
        peer.server.setHeadless(GetParam() == Driver::Headless);
        peer.server.setEnvironment(env);
        ASSERT_TRUE(peer.server.start(args, 30s)) << peer.server.err();
    }
    void TearDown() override {
        if (peer.server.running()) {
            EXPECT_EQ(peer.server.stop(), 0) << peer.server.err();
        }
    }

    e2e::TempDir dir{"rtcount"};
    const std::string file = dir / "counters";
    e2e::PrivateHome home{e2e::kJackPcmRc};
    std::unique_ptr<e2e::PrivateJackServer> jack;
    std::unique_ptr<e2e::PipeWireRig> pipewire;
    e2e::ServerPeer peer;
};

TEST_P(RenderThreadCounts, SteadyStateMakesNoHeapCallWaitsForNoLockAndWritesNoDescriptor) {
    ASSERT_TRUE(peer.ask(Msg("/d_recv").b(e2e::stereoToneDefinition()), "/done").ok) << peer.server.err();
    const auto startSynths = [&] {
        peer.send(Msg("/g_freeAll").i(0));
        for (int i = 0; i < kSynths; ++i)
            peer.send(Msg("/s_new").s("device-tone").i(1000 + i).i(0).i(0).s("freq").f(200.f + i).s("amp").f(0.001f));
        ASSERT_TRUE(peer.ask(Msg("/sync").i(1), "/synced", 20s).ok) << peer.server.err();
    };
    ASSERT_NO_FATAL_FAILURE(startSynths());
    Counters counters(file);
    ASSERT_NE(counters.get(), nullptr) << "the preload made no counters";
    // Past the first blocks: the render thread has raised itself by now.
    const auto warm = std::chrono::steady_clock::now() + 1s;
    while (std::chrono::steady_clock::now() < warm) ASSERT_TRUE(peer.ask(Msg("/sync").i(2), "/synced").ok);
    ASSERT_GE(counters.get()->threads.load(), 1u) << "no thread raised itself to a real-time class";

    // A device that a loaded machine slows (JACK's dummy back end falls to
    // 0.95 of real time when its server is starved) is rebuilt by the
    // watchdog: no steady state. Such a window is measured again, with the
    // synths started again, until one holds no recovery.
    Figures before, after;
    double seconds = 0;
    int round = 0;
    bool steady = false;
    for (int window = 0; window < 3 && !steady; ++window) {
        if (window > 0) {
            ASSERT_NO_FATAL_FAILURE(startSynths());
        }
        const size_t errAt = peer.server.err().size();
        before = counters.now();
        const auto start = std::chrono::steady_clock::now();
        round = 0;
        bool answered = true;
        while (answered && std::chrono::steady_clock::now() - start < kSteady) {
            // A flood of control changes, a few questions, and synths that come and go.
            for (int i = 0; i < 200; ++i)
                peer.send(Msg("/n_set").i(1000 + (i % kSynths)).s("freq").f(300.f + float(i)));
            peer.send(Msg("/status"));
            peer.send(Msg("/n_query").i(1000 + round % kSynths));
            peer.send(Msg("/g_queryTree").i(0).i(0));
            peer.send(Msg("/s_new").s("device-tone").i(5000 + round % 20).i(0).i(0).s("amp").f(0.001f));
            peer.send(Msg("/n_free").i(5000 + (round + 10) % 20));
            answered = peer.ask(Msg("/sync").i(100 + round), "/synced", 10s).ok;
            ++round;
            std::this_thread::sleep_for(20ms);
        }
        seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        after = counters.now();
        const std::string said = peer.server.err().substr(errAt);
        steady = said.find("[watchdog]") == std::string::npos && said.find("[recover]") == std::string::npos;
        if (!steady) std::printf("[ figure ] window %d held a device recovery: measured again\n", window);
        ASSERT_TRUE(answered || !steady) << "no \"/synced\" within 10 s in steady state\n" << peer.server.err();
    }
    ASSERT_TRUE(steady) << "three windows in a row held a device recovery\n" << peer.server.err();
    const RtCounters* c = counters.get();

    std::printf("[ figure ] %s, %.1f s, %d rounds: %llu heap calls, %llu waiting locks, %llu descriptor writes; "
                "%.0f locks a second that did not wait\n",
                driverName({GetParam(), 0}).c_str(), seconds, round, (unsigned long long)(after.heap - before.heap),
                (unsigned long long)(after.waits - before.waits), (unsigned long long)(after.writes - before.writes),
                double(after.locks - before.locks) / seconds);
    for (uint32_t i = 0; i < std::min(c->threads.load(), RtCounters::kThreads); ++i)
        std::printf("[ figure ]   counted thread %u \"%.16s\"\n", c->tids[i], c->names[i]);
    for (const RtCounters::Caller& k : c->callers)
        if (k.address.load() != 0) {
            std::string module;
            const std::string wrapper = whereIs(peer.server.pid(), k.outer.load(), &module);
            std::printf("[ figure ]   lock taken %llu times in all by %s, from %s\n", (unsigned long long)k.count.load(),
                        whereIs(peer.server.pid(), k.address.load(), &module).c_str(), wrapper.c_str());
        }
    uint64_t ours = 0;
    for (const RtCounters::Caller& k : c->writers)
        if (k.address.load() != 0) {
            std::string module;
            const std::string where = whereIs(peer.server.pid(), k.address.load(), &module);
            if (!deviceProtocol(module)) ours += k.count.load();
            std::printf("[ figure ]   descriptor written %llu times in all from %s\n",
                        (unsigned long long)k.count.load(), where.c_str());
        }
    EXPECT_EQ(ours, 0u) << "descriptor writes of the server's own code on the render thread, since it started";
    EXPECT_EQ(after.heap - before.heap, 0u);
    EXPECT_EQ(after.waits - before.waits, 0u);
    if (GetParam() != Driver::PipeWire) {
        EXPECT_EQ(after.writes - before.writes, 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(Drivers, RenderThreadCounts,
                         ::testing::Values(Driver::Headless, Driver::Jack, Driver::PipeWire), driverName);

}  // namespace
}  // namespace render_thread_counts_test
