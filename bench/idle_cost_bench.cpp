// What an idle headless server costs: the server program at block 64 with
// nothing playing, its whole process's CPU, beside a bare loop in this
// process that only sleeps to the same block deadlines over the same
// seconds. Prints both and their ratio (target: at most 1.3), and the
// server's CPU and wakes by thread so a thread that wakes without work shows.

#include <benchmark/benchmark.h>
#include <pthread.h>
#include <sched.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ServerProcess.h"

using namespace std::chrono_literals;

namespace {

constexpr int kBlock = 64;
constexpr int kRate = 48000;
constexpr auto kWindow = 2s;
constexpr int kWindows = 7;

std::string slurp(const std::string& path) {
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

struct ThreadUse {
    std::string name;
    double cpuSeconds = 0;  // the scheduler's own run time, to the nanosecond
    long wakes = 0;         // voluntary context switches: each one a sleep and a wake
};

// Every thread of the process, by thread id. The run time comes from
// schedstat rather than the tick-sampled stat fields, which miss a thread
// that runs briefly between ticks; it is the clock the bare loop reads.
std::map<int, ThreadUse> threadUse(pid_t pid) {
    std::map<int, ThreadUse> out;
    const std::string dir = "/proc/" + std::to_string(pid) + "/task";
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
        const std::string task = e.path().string();
        ThreadUse u;
        u.name = slurp(task + "/comm");
        while (!u.name.empty() && u.name.back() == '\n') u.name.pop_back();
        std::istringstream sched(slurp(task + "/schedstat"));
        double ns = 0;
        sched >> ns;
        u.cpuSeconds = ns * 1e-9;
        std::istringstream status(slurp(task + "/status"));
        for (std::string line; std::getline(status, line);)
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0) u.wakes = std::stol(line.substr(24));
        out[std::stoi(e.path().filename().string())] = u;
    }
    return out;
}

double threadCpuNow() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

// Sleeps to each block deadline until `end`; its own CPU seconds. The one
// the target is set against asks for the scheduling class the server's
// render thread asks for; an ordinary one runs beside it for comparison.
double bareLoop(std::chrono::steady_clock::time_point end, bool asRealtime, bool* realtime) {
    if (asRealtime) {
        sched_param sp{};
        sp.sched_priority = sched_get_priority_max(SCHED_FIFO);
        *realtime = pthread_setschedparam(pthread_self(), SCHED_FIFO, &sp) == 0;
    }
    const double c0 = threadCpuNow();
    timespec next{};
    clock_gettime(CLOCK_MONOTONIC, &next);
    // Half a block apart, so that neither loop's wake rides on the other's.
    if (!asRealtime) next.tv_nsec += long(int64_t(kBlock) * 500000000LL / kRate);
    const long periodNs = long(int64_t(kBlock) * 1000000000LL / kRate);
    while (std::chrono::steady_clock::now() < end) {
        next.tv_nsec += periodNs;
        while (next.tv_nsec >= 1000000000L) {
            next.tv_nsec -= 1000000000L;
            ++next.tv_sec;
        }
        clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
    }
    return threadCpuNow() - c0;
}

// The last processor this process may use, or -1.
int lastAllowedCpu() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) return -1;
    for (int c = CPU_SETSIZE - 1; c >= 0; --c)
        if (CPU_ISSET(c, &set)) return c;
    return -1;
}

void BM_IdleServerAgainstBareLoop(benchmark::State& state) {
    // The server (which inherits this) and the bare loops share one
    // processor. On a virtual machine most of a wake's cost is bringing an
    // idle processor out of its halt, which a wake on a busy one does not
    // pay: on separate processors the figures would say more about what
    // else runs there than about the server.
    if (const int cpu = lastAllowedCpu(); cpu >= 0) {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(cpu, &one);
        if (sched_setaffinity(0, sizeof one, &one) == 0) std::printf("server and bare loops on processor %d\n", cpu);
    }
    e2e::ServerProcess server;
    if (!server.start({"-z", std::to_string(kBlock), "-S", std::to_string(kRate)}, 20s, e2e::serverBinary())) {
        state.SkipWithError("server did not start");
        return;
    }
    std::this_thread::sleep_for(1s);  // past the start's own work
    const double window = std::chrono::duration<double>(kWindow).count();
    const double span = window * kWindows;
    double serverCpu = 0, bareCpu = 0, plainCpu = 0, ratio = 0;
    bool realtime = false, unused = false;
    for (auto _ : state) {
        // Side by side over the same seconds, so a busy machine weighs on
        // both; the median of several windows, so one burst does not decide.
        const auto first = threadUse(server.pid());
        std::vector<double> ratios;
        for (int w = 0; w < kWindows; ++w) {
            const auto before = threadUse(server.pid());
            double bare = 0, plain = 0;
            const auto end = std::chrono::steady_clock::now() + kWindow;
            std::thread loop([&] { bare = bareLoop(end, true, &realtime); });
            std::thread ordinary([&] { plain = bareLoop(end, false, &unused); });
            loop.join();
            ordinary.join();
            const auto after = threadUse(server.pid());
            double used = 0;
            for (const auto& [tid, use] : after) {
                const auto it = before.find(tid);
                used += use.cpuSeconds - (it == before.end() ? 0.0 : it->second.cpuSeconds);
            }
            std::printf("  window %d: server %.2f %%, bare loop %.2f %% (ordinary %.2f %%): ratio %.2f\n", w + 1,
                        100.0 * used / window, 100.0 * bare / window, 100.0 * plain / window,
                        bare > 0 ? used / bare : 0.0);
            serverCpu += used;
            bareCpu += bare;
            plainCpu += plain;
            ratios.push_back(bare > 0 ? used / bare : 0.0);
        }
        const auto last = threadUse(server.pid());
        for (const auto& [tid, use] : last) {
            const auto it = first.find(tid);
            const double used = use.cpuSeconds - (it == first.end() ? 0.0 : it->second.cpuSeconds);
            const long wakes = use.wakes - (it == first.end() ? 0 : it->second.wakes);
            if (used > 0.0 || wakes > 0)
                std::printf("  %-6d %-20s %6.2f %% of a core %7.1f wakes/s\n", tid, use.name.c_str(),
                            100.0 * used / span, double(wakes) / span);
        }
        std::sort(ratios.begin(), ratios.end());
        ratio = ratios[ratios.size() / 2];
    }
    state.counters["server_pct_core"] = 100.0 * serverCpu / span;
    state.counters["bare_loop_pct_core"] = 100.0 * bareCpu / span;
    state.counters["ordinary_loop_pct_core"] = 100.0 * plainCpu / span;
    state.counters["ratio"] = ratio;
    std::printf("ordinary-class bare loop %.2f %% of a core: server / it %.2f over the whole span\n",
                100.0 * plainCpu / span, plainCpu > 0 ? serverCpu / plainCpu : 0.0);
    std::printf("idle server %.2f %% of a core, bare loop (%s) %.2f %%: median ratio %.2f (target <= 1.3)\n",
                100.0 * serverCpu / span, realtime ? "real-time" : "ordinary", 100.0 * bareCpu / span, ratio);
    server.stop();
}
BENCHMARK(BM_IdleServerAgainstBareLoop)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
