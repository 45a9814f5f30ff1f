// How many voices the server keeps in real time, and how much of a core its
// render thread then uses: the server program, headless at block 64 and
// 48 kHz, plays a number of voices for a window of seconds (ten by default),
// and the trial passes when no block's render took longer than the period
// (the segment's `late_render_blocks` did not move). The count is searched
// upwards by a quarter at a time from a start, then halved between the last
// pass and the first failure until they lie within a few per cent; the
// figure is the last count that passed and the render thread's share of a
// core over its window (its CPU seconds from the scheduler over the wall).
// A render that keeps its period up to a whole core passes at a share near
// 1; one whose blocks now and then cost three times their mean fails at a
// third of it.
//
//   capacity_bench [--voice=standard|lpf-moving|...] [--seconds=S] [--start=N]
//                  [--precision=P] [--hold=N] [--against-loop] [--loop-duty=D] [--no-pin]
//                  [--server=PATH]...
//
// Several --server options search several builds in the same run, trial by
// trial in turn (each one's voices paused while another's are measured), so
// that a build is judged against another under the same load: the capacity
// and the share of each are printed, and each against the first's. The
// benchmark and the servers share one processor (the last this process may
// use) unless --no-pin. Each trial prints its count, its late blocks by
// cause and the share. --hold=N runs one trial of N voices on each server
// instead of the search, for a profile of a render at a given count (the
// servers' pids are printed). --against-loop runs, after the search, two
// plain loops in this process at the same block deadlines in the render
// thread's scheduling class, sleeping between blocks, for as many seconds a
// trial: one of arithmetic alone at the duty the first server's render had
// at its capacity, one that walks as many bytes a block as that server's
// voices hold (a kilobyte each), reading and writing each line; each prints
// its blocks past the period and how its block's cost spreads, which tells
// the machine's own share of the blocks past the period; a third walks as
// many bytes as the voices hold in the server's pool, each line with enough
// arithmetic for the server's duty. --loop-duty=D runs the arithmetic loop
// alone at a duty of D (0.7 for seven tenths of each period), no server
// started (with --hold=N, also the walk of N voices' bytes at that duty):
// whether this machine keeps any render that busy within its period for a
// trial's seconds.

#include "BenchVoices.h"
#include "SegmentMetrics.h"
#include "VoiceServer.h"

#include <algorithm>
#include <ctime>
#include <functional>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace {

struct Options {
    std::string voice = "standard";
    double seconds = 10.0;
    int start = 2000;
    int hold = 0;
    bool againstLoop = false;
    double loopDuty = 0.0;
    double precision = 0.03;
    bool pin = true;
    std::vector<std::string> servers;
};

Options parse(int argc, char** argv)
{
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const auto value = [&](const char* name) -> const char* {
            const size_t n = std::strlen(name);
            return a.compare(0, n, name) == 0 ? a.c_str() + n : nullptr;
        };
        if (const char* v = value("--voice="))
            o.voice = v;
        else if (const char* v = value("--seconds="))
            o.seconds = std::max(0.5, std::atof(v));
        else if (const char* v = value("--start="))
            o.start = std::max(1, std::atoi(v));
        else if (const char* v = value("--hold="))
            o.hold = std::max(1, std::atoi(v));
        else if (const char* v = value("--precision="))
            o.precision = std::max(0.005, std::atof(v));
        else if (const char* v = value("--server="))
            o.servers.emplace_back(v);
        else if (a == "--no-pin")
            o.pin = false;
        else if (a == "--against-loop")
            o.againstLoop = true;
        else if (const char* v = value("--loop-duty="))
            o.loopDuty = std::min(1.0, std::max(0.01, std::atof(v)));
        else
            std::fprintf(stderr, "ignored: %s\n", a.c_str());
    }
    if (o.servers.empty())
        o.servers.push_back(e2e::serverBinary());
    return o;
}

struct Trial {
    int voices = 0;
    uint32_t ranPast = 0;
    uint32_t late = 0;
    uint32_t wokeLate = 0;
    uint32_t catchUp = 0;
    double share = 0.0;
    bool passed() const { return ranPast == 0; }
};

// One server and its voices, and the segment its late blocks are read from.
class CapacityServer {
public:
    static constexpr int kMaxVoices = 60000;

    bool start(const std::string& inBinary, const qxgf::Def& inDef)
    {
        if (!mServer.start(inBinary, inDef, kMaxVoices + 64, 1048576))
            return false;
        mSegment = std::make_unique<SegmentMetrics>(mServer.port());
        return mSegment->ok() && mServer.run(false);
    }

    // The voices played for inSeconds after a second to settle.
    Trial trial(int inVoices, double inSeconds)
    {
        Trial t;
        if (!mServer.setVoices(std::min(inVoices, kMaxVoices)) || !mServer.run(true))
            return t;
        t.voices = mServer.voices();
        std::this_thread::sleep_for(1s);
        const uint32_t past0 = mSegment->ranPastBlocks(), late0 = mSegment->lateBlocks();
        const uint32_t woke0 = mSegment->wokeLateBlocks(), catch0 = mSegment->catchUpBlocks();
        t.share = mServer.renderCpu(inSeconds) / inSeconds;
        t.ranPast = mSegment->ranPastBlocks() - past0;
        t.late = mSegment->lateBlocks() - late0;
        t.wokeLate = mSegment->wokeLateBlocks() - woke0;
        t.catchUp = mSegment->catchUpBlocks() - catch0;
        mServer.run(false);
        return t;
    }

    const std::string& binary() const { return mServer.binary(); }
    pid_t pid() const { return mServer.pid(); }
    void stop() { mServer.stop(); }

private:
    bench_voices::VoiceServer mServer;
    std::unique_ptr<SegmentMetrics> mSegment;
};

// One server's search: the counts that passed below the smallest that
// failed. A count that fails below one that passed (the machine's load
// moved) takes back the passes at or above it.
struct Search {
    std::vector<Trial> passes;
    int failed = 0; // the smallest count that failed, 0 before any
    bool done = false;

    const Trial* best() const { return passes.empty() ? nullptr : &passes.back(); }
    int next(int inStart) const
    {
        const Trial* b = best();
        if (failed == 0)
            return b ? std::min(CapacityServer::kMaxVoices, b->voices + std::max(1, b->voices / 4)) : inStart;
        if (!b)
            return std::max(1, failed * 4 / 5);
        return (b->voices + failed) / 2;
    }
    void take(const Trial& t, double inPrecision)
    {
        if (t.passed()) {
            if (failed == 0 || t.voices < failed)
                passes.push_back(t);
            std::sort(passes.begin(), passes.end(), [](const Trial& a, const Trial& b) { return a.voices < b.voices; });
        } else {
            if (failed == 0 || t.voices < failed)
                failed = t.voices;
            while (!passes.empty() && passes.back().voices >= failed)
                passes.pop_back();
        }
        const Trial* b = best();
        const int low = b ? b->voices : 0;
        done = (failed > 0 && failed - low <= std::max(1.0, low * inPrecision)) ||
               low >= CapacityServer::kMaxVoices;
    }
};

// A block of plain work at the block deadlines, sleeping between, in the
// render thread's class: its blocks past the period and how its cost
// spreads (the mean, and the 99th, 99.9th and last of its blocks, in
// microseconds).
struct LoopFigures {
    int ranPast = 0;
    double meanUs = 0, p99Us = 0, p999Us = 0, maxUs = 0, share = 0;
};

LoopFigures pacedLoop(const std::function<void()>& inBlock, double inSeconds)
{
    const long period = bench_voices::blockPeriodNs();
    const int blocks = int(inSeconds * 1e9 / double(period));
    std::vector<int64_t> took;
    took.reserve(size_t(blocks));
    const auto now = [] {
        timespec t{};
        clock_gettime(CLOCK_MONOTONIC, &t);
        return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec;
    };
    const double cpu = bench_voices::pacedCpuSeconds(
        [&] {
            const int64_t t0 = now();
            inBlock();
            took.push_back(now() - t0);
        },
        blocks, period);
    LoopFigures f;
    std::sort(took.begin(), took.end());
    if (took.empty())
        return f;
    double sum = 0;
    for (int64_t t : took) {
        sum += double(t);
        f.ranPast += t > period ? 1 : 0;
    }
    const auto at = [&](double q) { return double(took[std::min(took.size() - 1, size_t(q * double(took.size())))]) / 1e3; };
    f.meanUs = sum / double(took.size()) / 1e3;
    f.p99Us = at(0.99);
    f.p999Us = at(0.999);
    f.maxUs = double(took.back()) / 1e3;
    f.share = cpu / inSeconds;
    return f;
}

void printLoop(const char* inWhat, const LoopFigures& f)
{
    std::printf("  %s: %d blocks past the period, %.1f %% of a core; a block's cost %.0f us on the mean, %.0f at the "
                "99th, %.0f at the 99.9th, %.0f at most\n",
                inWhat, f.ranPast, 100.0 * f.share, f.meanUs, f.p99Us, f.p999Us, f.maxUs);
}

// Arithmetic in a chain at a duty of inShare of each period, its rate
// measured back to back first.
LoopFigures arithmeticLoop(double inShare, double inSeconds)
{
    const auto chain = [](long inSteps) {
        double x = 1.0;
        for (long i = 0; i < inSteps; ++i)
            x = x * 1.0000001 + 1e-9;
        return x;
    };
    volatile double sink = 0;
    volatile long probe = 100000; // read at run time, so that the probe is not worked out while compiling
    double best = 1e9;
    for (int r = 0; r < 20; ++r) {
        const double t0 = bench_voices::threadCpuSeconds();
        sink = chain(probe);
        best = std::min(best, bench_voices::threadCpuSeconds() - t0);
    }
    const long steps = long(double(probe) * inShare * double(bench_voices::blockPeriodNs()) * 1e-9 / best);
    return pacedLoop([&] { sink = chain(steps); }, inSeconds);
}

// As many bytes as inVoices standard voices hold in the server's pool
// (2,240 a synth), each line read and written with a chain of arithmetic
// long enough that a block takes a duty of inShare back to back: the
// render's memory and time without the server.
LoopFigures walkAtDuty(int inVoices, double inShare, double inSeconds)
{
    constexpr size_t kBytesPerVoice = 2240;
    std::vector<float> memory(size_t(inVoices) * kBytesPerVoice / sizeof(float) + 16, 1.0f);
    volatile float sink = 0;
    const auto pass = [&](int inSteps) {
        float acc = 0;
        for (size_t i = 0; i + 16 <= memory.size(); i += 16) {
            for (int k = 0; k < inSteps; ++k)
                acc = acc * 0.999f + memory[i + size_t(k & 15)];
            memory[i + 1] = acc;
            acc += memory[i];
        }
        sink = acc;
    };
    const double target = inShare * double(bench_voices::blockPeriodNs()) * 1e-9;
    int steps = 0;
    for (; steps < 256; ++steps) {
        double best = 1e9;
        for (int r = 0; r < 5; ++r) {
            const double t0 = bench_voices::threadCpuSeconds();
            pass(steps);
            best = std::min(best, bench_voices::threadCpuSeconds() - t0);
        }
        if (best >= target)
            break;
    }
    return pacedLoop([&] { pass(steps); }, inSeconds);
}

// The loops beside a server that kept inVoices at inShare of a core.
void againstLoops(int inVoices, double inShare, double inSeconds)
{
    printLoop("arithmetic at the same duty", arithmeticLoop(inShare, inSeconds));
    printLoop("the voices' bytes at the same duty", walkAtDuty(inVoices, inShare, inSeconds));
    volatile uint8_t sink = 0;
    std::vector<uint8_t> memory(size_t(inVoices) * 1024 + 64, 1);
    printLoop("a walk of as many bytes", pacedLoop(
                                             [&] {
                                                 uint8_t acc = 0;
                                                 for (size_t i = 0; i + 64 <= memory.size(); i += 64) {
                                                     acc = uint8_t(acc + memory[i]);
                                                     memory[i + 8] = acc;
                                                 }
                                                 sink = acc;
                                             },
                                             inSeconds));
}

} // namespace

int main(int argc, char** argv)
{
    const Options opt = parse(argc, argv);
    if (opt.pin)
        if (const int cpu = bench_voices::pinToLastAllowedCpu(); cpu >= 0)
            std::printf("servers on processor %d\n", cpu);
    if (opt.loopDuty > 0) {
        char what[64];
        std::snprintf(what, sizeof what, "arithmetic at %.0f %% of each period", 100.0 * opt.loopDuty);
        printLoop(what, arithmeticLoop(opt.loopDuty, opt.seconds));
        if (opt.hold > 0) {
            std::snprintf(what, sizeof what, "%d voices' bytes at the same duty", opt.hold);
            printLoop(what, walkAtDuty(opt.hold, opt.loopDuty, opt.seconds));
        }
        return 0;
    }
    qxgf::Def def;
    if (!bench_voices::voiceNamed(opt.voice, def)) {
        std::printf("no such voice: %s\n", opt.voice.c_str());
        return 1;
    }
    std::vector<std::unique_ptr<CapacityServer>> servers;
    for (const std::string& binary : opt.servers) {
        auto server = std::make_unique<CapacityServer>();
        if (!server->start(binary, def)) {
            std::printf("the server %s did not start\n", binary.c_str());
            return 1;
        }
        servers.push_back(std::move(server));
    }
    std::printf("%s voices, block %d at %d Hz, %.0f s a trial; a trial passes when no block ran past the period\n",
                opt.voice.c_str(), bench_voices::kBlock, bench_voices::kSampleRate, opt.seconds);
    if (opt.hold > 0) {
        for (size_t s = 0; s < servers.size(); ++s) {
            std::printf("  server %zu (pid %d):", s + 1, int(servers[s]->pid()));
            std::fflush(stdout);
            const Trial t = servers[s]->trial(opt.hold, opt.seconds);
            std::printf(" %d voices, %u late: %u ran past the period, %u woke late, %u caught up; render thread %.1f %% "
                        "of a core\n",
                        t.voices, t.late, t.ranPast, t.wokeLate, t.catchUp, 100.0 * t.share);
        }
        for (auto& server : servers)
            server->stop();
        return 0;
    }
    std::vector<Search> searches(servers.size());
    for (int round = 0;; ++round) {
        bool any = false;
        for (size_t k = 0; k < servers.size(); ++k) {
            // Turned by one each round, so that no build always follows another.
            const size_t s = (k + size_t(round)) % servers.size();
            if (searches[s].done)
                continue;
            any = true;
            const int n = searches[s].next(opt.start);
            const Trial t = servers[s]->trial(n, opt.seconds);
            searches[s].take(t, opt.precision);
            std::printf("  server %zu: %6d voices: %s, %u late: %u ran past the period, %u woke late, %u caught up; "
                        "render thread %.1f %% of a core\n",
                        s + 1, t.voices, t.passed() ? "pass" : "FAIL", t.late, t.ranPast, t.wokeLate, t.catchUp,
                        100.0 * t.share);
            std::fflush(stdout);
        }
        if (!any)
            break;
    }
    for (size_t s = 0; s < servers.size(); ++s) {
        const Trial none;
        const Trial& b = searches[s].best() ? *searches[s].best() : none;
        std::printf("capacity: server %zu %d voices (failed at %d), render thread %.1f %% of a core",
                    s + 1, b.voices, searches[s].failed, 100.0 * b.share);
        if (s > 0 && searches[0].best() && searches[0].best()->voices > 0)
            std::printf(", %.2f x server 1's capacity", double(b.voices) / searches[0].best()->voices);
        std::printf(": %s\n", servers[s]->binary().c_str());
    }
    for (auto& server : servers)
        server->stop();
    if (opt.againstLoop && searches[0].best())
        againstLoops(searches[0].best()->voices, searches[0].best()->share, opt.seconds);
    return 0;
}
