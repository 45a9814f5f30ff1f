// Another client's "/sync" beside a flooder, through the real server: one
// client sends "/c_set" as fast as its transport takes them while a witness
// asks "/sync" every 50 ms and waits for each answer, with no flooder, with
// a UDP flooder and with a TCP flooder (a stream flooder's commands wait in
// its own connection once its share of the server's queue is full).
//
// Target: beside a UDP flooder the witness's p99 stays within the stream
// flooder's (a sender holds at most 2,048 commands of the queue, about a
// sixth of a second of the engine's work), where before a UDP flooder had no
// count and held most of a second.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "CommandTransports.h"
#include "OscTestCodec.h"
#include "ServerProcess.h"
#include "TempDir.h"

using namespace std::chrono_literals;
using osc_test::Msg;

namespace {

constexpr auto kRun = 6s;

struct Figures {
    double median = 0, p99 = 0, most = 0;
    int asked = 0, answered = 0;
    uint64_t flooded = 0;
};

Figures g_none, g_udp, g_tcp;

// `flood`: "" for none, else the transport's row name.
Figures measure(const std::string& witnessOn, bool flood) {
    Figures f;
    const e2e::CommandTransport& t = e2e::commandTransport(witnessOn);
    e2e::TempDir dir("flood-bench");
    e2e::ServerProcess server;
    if (!t.start(server, dir, {})) return f;
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> sent{0};
    std::thread flooder;
    if (flood) {
        flooder = std::thread([&] {
            e2e::TransportClient c = t.client(server, dir);
            for (int32_t k = 0; !stop.load(std::memory_order_relaxed); ++k)
                if (c.send(Msg("/c_set").i(k % 64).f(float(k)).bytes())) sent.fetch_add(1, std::memory_order_relaxed);
        });
    }
    e2e::TransportClient w = t.client(server, dir);
    std::vector<double> ms;
    const auto end = std::chrono::steady_clock::now() + kRun;
    for (int32_t id = 1; std::chrono::steady_clock::now() < end; ++id) {
        const auto t0 = std::chrono::steady_clock::now();
        ++f.asked;
        if (!w.send(Msg("/sync").i(id).bytes())) continue;
        for (;;) {
            const auto d = w.receiveAddress("/synced", 3000ms);
            if (!d) break;
            if (osc_test::parse(*d).i(0) != id) continue;
            ++f.answered;
            ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
            break;
        }
        std::this_thread::sleep_for(50ms);
    }
    stop.store(true);
    if (flooder.joinable()) flooder.join();
    f.flooded = sent.load();
    std::sort(ms.begin(), ms.end());
    if (!ms.empty()) {
        f.median = ms[ms.size() / 2];
        f.p99 = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
        f.most = ms.back();
    }
    server.stop();
    return f;
}

void report(benchmark::State& state, const Figures& f) {
    state.counters["median_ms"] = f.median;
    state.counters["p99_ms"] = f.p99;
    state.counters["max_ms"] = f.most;
    state.counters["answered"] = f.answered;
    state.counters["asked"] = f.asked;
    state.counters["flooded"] = double(f.flooded);
}

void BM_SyncWithoutFlooder(benchmark::State& state) {
    for (auto _ : state) g_none = measure("UDP", false);
    report(state, g_none);
}

void BM_SyncBesideUdpFlooder(benchmark::State& state) {
    for (auto _ : state) g_udp = measure("UDP", true);
    report(state, g_udp);
}

void BM_SyncBesideTcpFlooder(benchmark::State& state) {
    for (auto _ : state) g_tcp = measure("TCP", true);
    report(state, g_tcp);
}

BENCHMARK(BM_SyncWithoutFlooder)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SyncBesideUdpFlooder)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SyncBesideTcpFlooder)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    std::printf("\nwitness /sync p99: %.1f ms alone, %.1f ms beside a UDP flooder, %.1f ms beside a TCP flooder\n",
                g_none.p99, g_udp.p99, g_tcp.p99);
    std::printf("target: beside the UDP flooder within the TCP flooder's (%.1f ms): %s\n", g_tcp.p99,
                g_udp.p99 <= g_tcp.p99 * 1.1 + 5.0 ? "met" : "not met");
    benchmark::Shutdown();
    return 0;
}
