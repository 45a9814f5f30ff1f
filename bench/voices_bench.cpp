// Many synth voices rendered block by block through a real world: the cost of
// one voice for one sample, in nanoseconds.
//
// BM_Voices: bare sine voices, one block per iteration.
// BM_Render10s: the full voice (sine × gated envelope → Out to bus 0), 1,000
// synths, ten seconds of audio at 48 kHz in blocks of 64 per iteration.

#include <benchmark/benchmark.h>

#include "BenchVoices.h"

// The definition writer, the server process and the client-side codec come
// from the test helpers.
#include "OscTestCodec.h"
#include "QXgfWriter.h"
#include "ServerProcess.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <fstream>
#include <thread>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace {

using bench_voices::kBlock;
using bench_voices::kOpMul;
using bench_voices::kSampleRate;
using bench_voices::standardVoiceDef;
using bench_voices::VoiceWorld;

// One voice: a sine at a fixed frequency.
qxgf::Def sineDef()
{
    qxgf::Def def("bench_voice");
    def.unit("SinOsc", qxgf::kAudio, {def.k(440.f), def.k(0.f)}, {qxgf::kAudio});
    return def;
}

// How the full voice's envelope runs.
enum EnvCase : int {
    kEnvControlRate = 0, // control-rate envelope, short attack then sustain
    kEnvAudioRate = 1,   // audio-rate envelope, short attack then sustain
    kEnvAudioSlow = 2,   // audio-rate envelope whose curved attack lasts the whole run
};

// SinOsc(freq) * EnvGen(asr, gate) -> Out(0). Controls: 0 freq, 1 gate.
qxgf::Def fullVoiceDef(EnvCase inCase)
{
    qxgf::Def def("bench_full_voice");
    def.control(440.f, "freq");
    def.control(1.f, "gate");
    const int ctl = def.unit("Control", qxgf::kControl, {}, {qxgf::kControl, qxgf::kControl});
    const int osc = def.unit("SinOsc", qxgf::kAudio, {qxgf::U(ctl, 0), def.k(0.f)}, {qxgf::kAudio});

    const float attack = inCase == kEnvAudioSlow ? 20.f : 0.01f;
    const int8_t envRate = inCase == kEnvControlRate ? qxgf::kControl : qxgf::kAudio;
    // gate, levelScale, levelBias, timeScale, doneAction, then the envelope:
    // initial level 0, two stages, release node 1, no loop; attack to 1 with
    // curve -4 (shape 5), release to 0 in 0.1 s with curve -4.
    const int env = def.unit("EnvGen", envRate,
                             {qxgf::U(ctl, 1), def.k(1.f), def.k(0.f), def.k(1.f), def.k(2.f),
                              def.k(0.f), def.k(2.f), def.k(1.f), def.k(-99.f),
                              def.k(1.f), def.k(attack), def.k(5.f), def.k(-4.f),
                              def.k(0.f), def.k(0.1f), def.k(5.f), def.k(-4.f)},
                             {envRate});
    const int mul = def.unit("BinaryOpUGen", qxgf::kAudio, {qxgf::U(osc), qxgf::U(env)}, {qxgf::kAudio}, kOpMul);
    def.unit("Out", qxgf::kAudio, {def.k(0.f), qxgf::U(mul)}, {});
    return def;
}

// The same work as a plain scalar loop, the way one would write it without
// a synthesis engine: an interpolated 8,192-point sine table, a linear
// envelope ramp, the amplitude and two accumulating outputs.
class PlainVoices {
public:
    explicit PlainVoices(int inVoices) : mVoices(size_t(inVoices))
    {
        for (int i = 0; i <= kTable; ++i)
            mTable[size_t(i)] = float(std::sin(2.0 * 3.14159265358979323846 * i / kTable));
        for (size_t v = 0; v < mVoices.size(); ++v) {
            const double freq = 110.0 + 0.37 * double(v);
            mVoices[v].inc = uint32_t(freq / kSampleRate * 4294967296.0);
            mVoices[v].level = 0.f;
            mVoices[v].slope = 1.f / (0.01f * kSampleRate);
            mVoices[v].amp = 0.1f;
        }
    }

    void runBlock()
    {
        std::fill(std::begin(mOut[0]), std::end(mOut[0]), 0.f);
        std::fill(std::begin(mOut[1]), std::end(mOut[1]), 0.f);
        for (Voice& v : mVoices) {
            uint32_t phase = v.phase;
            float level = v.level;
            for (int i = 0; i < kBlock; ++i) {
                const uint32_t index = phase >> 19;
                const float frac = float(phase & 0x7FFFF) * (1.f / 524288.f);
                const float a = mTable[index], b = mTable[index + 1];
                const float sine = a + (b - a) * frac;
                const float y = sine * level * v.amp;
                mOut[0][i] += y;
                mOut[1][i] += y;
                phase += v.inc;
                level = std::min(level + v.slope, 1.f);
            }
            v.phase = phase;
            v.level = level;
        }
    }
    const float* output() const { return mOut[0]; }

private:
    static constexpr int kTable = 8192;
    struct Voice {
        uint32_t phase = 0, inc = 0;
        float level = 0.f, slope = 0.f, amp = 0.f;
    };
    std::vector<Voice> mVoices;
    float mTable[kTable + 1];
    float mOut[2][kBlock];
};

void setPerVoiceSample(benchmark::State& state, double inVoiceSamplesPerIteration)
{
    state.SetItemsProcessed(static_cast<int64_t>(static_cast<double>(state.iterations()) * inVoiceSamplesPerIteration));
    // Seconds per voice-sample (printed with its SI prefix, n for nanoseconds).
    state.counters["per_voice_sample"] = benchmark::Counter(
        inVoiceSamplesPerIteration, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_Voices(benchmark::State& state)
{
    const int voices = static_cast<int>(state.range(0));
    VoiceWorld world(voices, sineDef(), false);
    for (auto _ : state)
        world.runBlock();
    setPerVoiceSample(state, static_cast<double>(voices) * kBlock);
}
BENCHMARK(BM_Voices)->Arg(1)->Arg(64)->Arg(512);

// range(0): EnvCase. 1,000 voices, 10 s per iteration.
void BM_Render10s(benchmark::State& state)
{
    constexpr int kVoices = 1000;
    constexpr int kBlocks = 10 * kSampleRate / kBlock;
    VoiceWorld world(kVoices, fullVoiceDef(static_cast<EnvCase>(state.range(0))), true);
    for (auto _ : state) {
        for (int b = 0; b < kBlocks; ++b)
            world.runBlock();
        benchmark::DoNotOptimize(world.output()[0]);
    }
    // A voice that does not sound (a refused envelope, a wrong wire) would
    // make the figure meaningless.
    bool sounding = false;
    for (int i = 0; i < kBlock; ++i)
        sounding = sounding || world.output()[i] != 0.f;
    if (!sounding)
        state.SkipWithError("the voices are silent");
    setPerVoiceSample(state, static_cast<double>(kVoices) * kBlocks * kBlock);
}
// The standard voice, 1,000 synths, through the real world, and the plain
// loop of the same work in the same run; "ratio" is the voice's cost over
// the loop's. The two alternate in short rounds and each keeps its best
// round: on a shared machine the processor's speed changes from one moment
// to the next, and a slow moment should count against neither side.
void BM_StandardVoice(benchmark::State& state)
{
    constexpr int kVoices = 1000;
    constexpr int kBlocks = kSampleRate / kBlock / 10; // a tenth of a second
    VoiceWorld world(kVoices, standardVoiceDef(), true);
    PlainVoices plain(kVoices);
    // Thread CPU time, so that other load on the machine does not count.
    const auto cpu = [] {
        timespec ts{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
        return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
    };
    double worldBest = 1e9, plainBest = 1e9;
    for (auto _ : state) {
        const double t0 = cpu();
        for (int b = 0; b < kBlocks; ++b)
            world.runBlock();
        const double t1 = cpu();
        for (int b = 0; b < kBlocks; ++b)
            plain.runBlock();
        const double t2 = cpu();
        benchmark::DoNotOptimize(world.output()[0]);
        benchmark::DoNotOptimize(plain.output()[0]);
        worldBest = std::min(worldBest, t1 - t0);
        plainBest = std::min(plainBest, t2 - t1);
    }
    bool sounding = false;
    for (int i = 0; i < kBlock; ++i)
        sounding = sounding || world.output()[i] != 0.f;
    if (!sounding)
        state.SkipWithError("the voices are silent");
    const double samples = double(kVoices) * kBlocks * kBlock;
    state.counters["voice_ns"] = worldBest / samples * 1e9;
    state.counters["plain_ns"] = plainBest / samples * 1e9;
    state.counters["ratio"] = worldBest / plainBest;
}
BENCHMARK(BM_StandardVoice)->Unit(benchmark::kMillisecond)->Iterations(40);

// CPU seconds a process has run so far, all its threads together, from the
// scheduler's nanosecond counters (the tick counts of /proc/<pid>/stat are
// too coarse for a few seconds' window).
double processCpuSeconds(pid_t inPid)
{
    const std::string tasks = "/proc/" + std::to_string(inPid) + "/task";
    double seconds = 0.0;
    if (DIR* dir = opendir(tasks.c_str())) {
        while (dirent* entry = readdir(dir)) {
            if (entry->d_name[0] == '.')
                continue;
            std::ifstream in(tasks + "/" + entry->d_name + "/schedstat");
            double ns = 0.0;
            if (in >> ns)
                seconds += ns * 1e-9;
        }
        closedir(dir);
    }
    return seconds;
}

using bench_voices::renderTask;
using bench_voices::taskCpuSeconds;

// CPU per wall-clock second over a window: the whole process's and the
// render thread's.
struct CpuLoad {
    double process = 0.0;
    double render = 0.0;
};

CpuLoad cpuLoad(pid_t inPid, std::chrono::milliseconds inWindow)
{
    const std::string render = renderTask(inPid);
    const auto w0 = std::chrono::steady_clock::now();
    const double c0 = processCpuSeconds(inPid);
    const double r0 = render.empty() ? 0.0 : taskCpuSeconds(render);
    std::this_thread::sleep_for(inWindow);
    const double c1 = processCpuSeconds(inPid);
    const double r1 = render.empty() ? 0.0 : taskCpuSeconds(render);
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - w0).count();
    return {(c1 - c0) / wall, (r1 - r0) / wall};
}

// Renders the world's voices block by block for two seconds at the block
// deadlines inPeriodNs apart, sleeping in between: that thread's CPU per
// voice-sample, sleeps and wakes included.
double pacedVoiceNs(VoiceWorld& inWorld, int inVoices, long inPeriodNs)
{
    const int pacedBlocks = int(2000000000LL / inPeriodNs);
    const double seconds = bench_voices::pacedCpuSeconds([&] { inWorld.runBlock(); }, pacedBlocks, inPeriodNs);
    benchmark::DoNotOptimize(inWorld.output()[0]);
    return seconds / (double(inVoices) * pacedBlocks * kBlock) * 1e9;
}

// The standard voice where users hear it: the real server program, headless
// at block 64, playing 1,000 voices in real time. Two figures per
// voice-sample: the server's CPU with the voices minus its idle CPU
// ("voice_ns", against the plain loop in "ratio"), and the render thread's
// whole CPU with the voices ("render_ns"), against the same voices rendered
// in this process right after ("inproc_ns", best of short rounds as in
// BM_StandardVoice) in "render_ratio". The same voices rendered in this
// process at the server's block deadlines ("paced_ns") pay what sleeping
// and waking once a block costs; "render_over_paced" is the part of the
// gap that is the server's own, and the lines printed beside it show the
// paced cost at other block periods. On a loaded machine the idle figure
// drifts, so a busy machine makes the first figure rough.
void BM_StandardVoiceServer(benchmark::State& state)
{
    constexpr int kVoices = 1000;
    const auto window = std::chrono::milliseconds(3000);
    for (auto _ : state) {
        e2e::ServerProcess server;
        if (!server.start({"-z", std::to_string(kBlock), "-S", std::to_string(kSampleRate), "-n", "2048"})) {
            state.SkipWithError("the server did not start");
            return;
        }
        e2e::UdpClient client;
        const auto ask = [&](const std::string& inPacket, const std::string& inReply) {
            client.send(server.port(), inPacket);
            return client.receiveAddress(inReply, std::chrono::milliseconds(5000)).has_value();
        };
        if (!ask(osc_test::Msg("/d_recv").b(qxgf::file({standardVoiceDef()})).bytes(), "/done")) {
            state.SkipWithError("definition refused");
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        const CpuLoad idleBefore = cpuLoad(server.pid(), window);
        for (int v = 0; v < kVoices; ++v) {
            client.send(server.port(), osc_test::Msg("/s_new")
                                           .s("bench_standard_voice")
                                           .i(1000 + v)
                                           .i(1)
                                           .i(0)
                                           .s("freq")
                                           .f(110.f + 0.37f * float(v))
                                           .bytes());
            if (v % 50 == 49) // paces the datagrams so that none is dropped
                ask(osc_test::Msg("/sync").i(v).bytes(), "/synced");
        }
        if (!ask(osc_test::Msg("/sync").i(-1).bytes(), "/synced")) {
            state.SkipWithError("the server did not answer");
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        const CpuLoad busy = cpuLoad(server.pid(), window);
        client.send(server.port(), osc_test::Msg("/g_queryTree").i(0).i(0).bytes());
        const auto tree = client.receiveAddress("/g_queryTree.reply", std::chrono::milliseconds(5000));
        const int playing = tree ? osc_test::parse(*tree).i(2) : -1;
        // Idle again once the voices are gone: the two idle windows around
        // the busy one average out a drift of the machine's load.
        client.send(server.port(), osc_test::Msg("/g_freeAll").i(0).bytes());
        ask(osc_test::Msg("/sync").i(-2).bytes(), "/synced");
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        const CpuLoad idleAfter = cpuLoad(server.pid(), window);
        const double idle = 0.5 * (idleBefore.process + idleAfter.process);
        const double renderIdle = 0.5 * (idleBefore.render + idleAfter.render);
        server.stop();
        if (playing < kVoices) {
            state.SkipWithError("not every voice played");
            return;
        }

        PlainVoices plain(kVoices);
        timespec t0{}, t1{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t0);
        for (int b = 0; b < kSampleRate / kBlock; ++b)
            plain.runBlock();
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t1);
        benchmark::DoNotOptimize(plain.output()[0]);
        const double plainSeconds = double(t1.tv_sec - t0.tv_sec) + double(t1.tv_nsec - t0.tv_nsec) * 1e-9;

        // The same voices in this process, best of forty tenths of a second.
        VoiceWorld world(kVoices, standardVoiceDef(), true);
        constexpr int kRoundBlocks = kSampleRate / kBlock / 10;
        double inprocBest = 1e9;
        for (int round = 0; round < 40; ++round) {
            clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t0);
            for (int b = 0; b < kRoundBlocks; ++b)
                world.runBlock();
            clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t1);
            benchmark::DoNotOptimize(world.output()[0]);
            inprocBest = std::min(inprocBest, double(t1.tv_sec - t0.tv_sec) + double(t1.tv_nsec - t0.tv_nsec) * 1e-9);
        }
        const double inprocNs = inprocBest / (double(kVoices) * kRoundBlocks * kBlock) * 1e9;

        // The same voices in this process again, but each block at its
        // deadline as the server renders them, sleeping between, in the
        // render thread's scheduling class: what sleeping and waking once a
        // block costs work that is the same, its memory cold after each sleep.
        const long blockPeriodNs = long(int64_t(kBlock) * 1000000000LL / kSampleRate);
        const double pacedNs = pacedVoiceNs(world, kVoices, blockPeriodNs);
        // The same blocks again with shorter and longer gaps between them
        // (the periods of blocks of 16 to 128 frames): how much of the cost
        // is the time the voices' memory spends untouched between blocks,
        // which on a shared virtual machine is lost to other work at a rate
        // no code of ours sets.
        for (const long period : {blockPeriodNs / 4, blockPeriodNs / 2, blockPeriodNs, 2 * blockPeriodNs}) {
            const double ns = period == blockPeriodNs ? pacedNs : pacedVoiceNs(world, kVoices, period);
            std::printf("  blocks %.2f ms apart: %.2f ns per voice-sample, %.2f x back to back\n", double(period) * 1e-6,
                        ns, ns / inprocNs);
        }

        // CPU seconds per second of audio, over the voice-samples of a second.
        const double voiceSamplesPerSecond = double(kVoices) * kSampleRate;
        state.counters["idle_cpu"] = idle;
        state.counters["busy_cpu"] = busy.process;
        state.counters["voice_ns"] = (busy.process - idle) / voiceSamplesPerSecond * 1e9;
        state.counters["plain_ns"] = plainSeconds / voiceSamplesPerSecond * 1e9;
        state.counters["ratio"] = (busy.process - idle) / plainSeconds;
        state.counters["render_idle_cpu"] = renderIdle;
        state.counters["render_ns"] = busy.render / voiceSamplesPerSecond * 1e9;
        state.counters["render_loaded_ns"] = (busy.render - renderIdle) / voiceSamplesPerSecond * 1e9;
        state.counters["inproc_ns"] = inprocNs;
        state.counters["render_ratio"] = busy.render / voiceSamplesPerSecond * 1e9 / inprocNs;
        state.counters["paced_ns"] = pacedNs;
        state.counters["render_over_paced"] = busy.render / voiceSamplesPerSecond * 1e9 / pacedNs;
    }
}
BENCHMARK(BM_StandardVoiceServer)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

BENCHMARK(BM_Render10s)
    ->ArgName("env")
    ->Arg(kEnvControlRate)
    ->Arg(kEnvAudioRate)
    ->Arg(kEnvAudioSlow)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(3)
    ->ReportAggregatesOnly(false);

} // namespace

BENCHMARK_MAIN();
