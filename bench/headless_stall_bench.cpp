// Where time-tagged clicks land in a headless server's recording when its
// render is stalled and the machine is busy: the server program at block
// 64 records 16 clicks a quarter second apart; a third of a second into the
// pattern it is stopped (SIGSTOP) for 300 ms and then renders every owed
// block back to back to catch up, while busy loops on every core compete
// with it. Each click's place is compared with where its time tag puts it
// relative to the first click. Prints the distribution over all runs.
//
// Usage: headless_stall_bench [runs] (default 20)

#include <signal.h>
#include <sndfile.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "E2eHelpers.h"
#include "OscTestCodec.h"
#include "QXgfWriter.h"
#include "ServerPeer.h"

using namespace std::chrono_literals;
using osc_test::Msg;

namespace {

constexpr int kRate = 48000;
constexpr int kBlock = 64;
constexpr int kNotes = 16;
constexpr double kStep = 0.25;

std::string clickDefinition() {
    // 1.0 from its exact start sample for 5 ms.
    qxgf::Def click("click");
    const int line = click.unit("Line", qxgf::kAudio, {click.k(1.f), click.k(1.f), click.k(0.005f), click.k(2.f)},
                                {qxgf::kAudio});
    click.unit("OffsetOut", qxgf::kAudio, {click.k(0.f), qxgf::U(line)}, {});
    return qxgf::file({click});
}

// Spins on every core until told to stop.
struct BusyLoops {
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    explicit BusyLoops(unsigned n) {
        for (unsigned i = 0; i < n; ++i)
            threads.emplace_back([this] {
                volatile uint64_t x = 0;
                while (!stop.load(std::memory_order_relaxed)) x = x + 1;
            });
    }
    ~BusyLoops() {
        stop.store(true);
        for (auto& t : threads) t.join();
    }
};

// Each click's offset in samples from its place, or empty when the run failed.
std::vector<long> oneRun(const std::filesystem::path& dir, int run, bool& behind) {
    const std::string file = (dir / ("run" + std::to_string(run) + ".wav")).string();
    e2e::ServerPeer peer;
    if (!peer.server.start({"-z", std::to_string(kBlock)})) {
        std::fprintf(stderr, "server did not start: %s\n", peer.server.err().c_str());
        return {};
    }
    if (!peer.ask(Msg("/d_recv").b(clickDefinition()), "/done").ok) return {};
    if (!peer.ask(Msg("/corvantine/record/start").s(file), "/corvantine/record/start.reply").ok) return {};

    const double t0 = e2e::ntpNow() + 0.5;
    for (int i = 0; i < kNotes; ++i)
        peer.client.send(peer.server.port(),
                         e2e::timedBundle(t0 + i * kStep, Msg("/s_new").s("click").i(-1).i(0).i(0).bytes()));
    {
        BusyLoops busy(std::thread::hardware_concurrency());
        // A third of a second into the pattern the server stops for 300 ms.
        std::this_thread::sleep_until(std::chrono::steady_clock::now() + 830ms);
        kill(peer.server.pid(), SIGSTOP);
        std::this_thread::sleep_for(300ms);
        kill(peer.server.pid(), SIGCONT);
        peer.client.send(peer.server.port(), e2e::timedBundle(t0 + kNotes * kStep, Msg("/sync").i(77).bytes()));
        if (!peer.ask(Msg("/status"), "/synced", 60s).ok) return {};
    }
    if (!peer.ask(Msg("/corvantine/record/stop"), "/corvantine/record/stop.reply", 10s).ok) return {};
    // The stall really put the render behind real time.
    behind = peer.server.err().find("[headless] render is ") != std::string::npos;
    peer.server.stop();

    SF_INFO info{};
    SNDFILE* f = sf_open(file.c_str(), SFM_READ, &info);
    if (!f) return {};
    std::vector<float> frames(size_t(info.frames) * size_t(info.channels));
    sf_readf_float(f, frames.data(), info.frames);
    sf_close(f);
    std::filesystem::remove(file);
    std::vector<long> onsets;
    for (sf_count_t i = 0; i < info.frames; ++i) {
        const bool on = frames[size_t(i) * size_t(info.channels)] > 0.5f;
        const bool before = i > 0 && frames[size_t(i - 1) * size_t(info.channels)] > 0.5f;
        if (on && !before) onsets.push_back(long(i));
    }
    if (onsets.size() != size_t(kNotes)) {
        std::fprintf(stderr, "run %d: %zu clicks\n", run, onsets.size());
        return {};
    }
    std::vector<long> offsets;
    for (int i = 1; i < kNotes; ++i)
        offsets.push_back(onsets[size_t(i)] - onsets[0] - std::lround(i * kStep * kRate));
    return offsets;
}

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::atoi(argv[1]) : 20;
    char tmpl[] = "/tmp/corv-stall-XXXXXX";
    const std::filesystem::path dir = mkdtemp(tmpl);
    std::map<long, int> histogram;
    int failed = 0;
    int behindRuns = 0;
    long worst = 0;
    for (int r = 0; r < runs; ++r) {
        bool behind = false;
        const std::vector<long> offsets = oneRun(dir, r, behind);
        behindRuns += behind ? 1 : 0;
        if (offsets.empty()) {
            ++failed;
            continue;
        }
        long runWorst = 0;
        for (long o : offsets) {
            ++histogram[o];
            if (std::labs(o) > std::labs(runWorst)) runWorst = o;
        }
        if (std::labs(runWorst) > std::labs(worst)) worst = runWorst;
        std::printf("run %2d: worst click offset %ld samples%s\n", r, runWorst,
                    behind ? ", the render fell behind and caught up" : "");
    }
    std::filesystem::remove_all(dir);
    std::printf("click offsets from their time tags' places over %d stalled runs (%d failed to run), "
                "%u busy loops:\n",
                runs - failed, failed, std::thread::hardware_concurrency());
    for (const auto& [offset, count] : histogram) std::printf("  %+ld samples: %d clicks\n", offset, count);
    std::printf("worst: %ld samples; %d runs fell behind real time and caught up\n", worst, behindRuns);
    return failed == 0 ? 0 : 1;
}
