// What an idle headless server costs: the server program at block 64 with
// nothing playing, its whole process's CPU over a few seconds, beside a bare
// loop in this process that only sleeps to the same block deadlines. Prints
// both and their ratio (target: at most 1.3), and the server's CPU by thread
// so a thread that wakes without work shows.

#include <benchmark/benchmark.h>
#include <dirent.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include "ServerProcess.h"

using namespace std::chrono_literals;

namespace {

constexpr int kBlock = 64;
constexpr int kRate = 48000;
constexpr auto kMeasure = 5s;

std::string siblingServer() {
    const auto self = std::filesystem::read_symlink("/proc/self/exe");
    return (self.parent_path().parent_path() / "corvantine").string();
}

// User plus system CPU seconds of one /proc stat file.
double statSeconds(const std::string& path, std::string* name = nullptr) {
    std::ifstream in(path);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t open = text.find('('), close = text.rfind(')');
    if (open == std::string::npos || close == std::string::npos) return 0.0;
    if (name) *name = text.substr(open + 1, close - open - 1);
    std::istringstream rest(text.substr(close + 2));
    std::string field;
    double utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14) utime = std::stod(field);
        if (i == 15) stime = std::stod(field);
    }
    return (utime + stime) / double(sysconf(_SC_CLK_TCK));
}

// CPU seconds of each of the process's threads, by thread id.
std::map<int, std::pair<std::string, double>> threadSeconds(pid_t pid) {
    std::map<int, std::pair<std::string, double>> out;
    const std::string dir = "/proc/" + std::to_string(pid) + "/task";
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
        std::string name;
        const double s = statSeconds(e.path().string() + "/stat", &name);
        out[std::stoi(e.path().filename().string())] = {name, s};
    }
    return out;
}

double threadCpuNow() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

// Sleeps to each block deadline for the measured time; its own CPU seconds.
double bareLoopSeconds() {
    double cpu = 0.0;
    std::thread([&] {
        const double c0 = threadCpuNow();
        timespec next{};
        clock_gettime(CLOCK_MONOTONIC, &next);
        const long periodNs = long(int64_t(kBlock) * 1000000000LL / kRate);
        const auto end = std::chrono::steady_clock::now() + kMeasure;
        while (std::chrono::steady_clock::now() < end) {
            next.tv_nsec += periodNs;
            if (next.tv_nsec >= 1000000000L) {
                next.tv_nsec -= 1000000000L;
                ++next.tv_sec;
            }
            clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
        }
        cpu = threadCpuNow() - c0;
    }).join();
    return cpu;
}

void BM_IdleServerAgainstBareLoop(benchmark::State& state) {
    e2e::ServerProcess server;
    if (!server.start({"-z", std::to_string(kBlock), "-S", std::to_string(kRate)}, 20s, siblingServer())) {
        state.SkipWithError("server did not start");
        return;
    }
    std::this_thread::sleep_for(1s);  // past the start's own work
    double serverCpu = 0, bareCpu = 0;
    for (auto _ : state) {
        const std::string stat = "/proc/" + std::to_string(server.pid()) + "/stat";
        const auto before = threadSeconds(server.pid());
        const double s0 = statSeconds(stat);
        std::this_thread::sleep_for(kMeasure);
        serverCpu = statSeconds(stat) - s0;
        const auto after = threadSeconds(server.pid());
        for (const auto& [tid, entry] : after) {
            const auto it = before.find(tid);
            const double used = entry.second - (it == before.end() ? 0.0 : it->second.second);
            if (used > 0.0)
                std::printf("  %-20s %6.2f %% of a core\n", entry.first.c_str(),
                            100.0 * used / std::chrono::duration<double>(kMeasure).count());
        }
        bareCpu = bareLoopSeconds();
    }
    const double seconds = std::chrono::duration<double>(kMeasure).count();
    state.counters["server_pct_core"] = 100.0 * serverCpu / seconds;
    state.counters["bare_loop_pct_core"] = 100.0 * bareCpu / seconds;
    state.counters["ratio"] = bareCpu > 0 ? serverCpu / bareCpu : 0;
    std::printf("idle server %.2f %% of a core, bare loop %.2f %%: ratio %.2f (target <= 1.3)\n",
                100.0 * serverCpu / seconds, 100.0 * bareCpu / seconds, bareCpu > 0 ? serverCpu / bareCpu : 0.0);
    server.stop();
}
BENCHMARK(BM_IdleServerAgainstBareLoop)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
