// The standard voice where users hear it, against the same voice written by
// hand: the server program, headless at block 64 and 48 kHz, playing 1,000
// standard voices (sine × envelope × amplitude → two outputs), its render
// thread's CPU per voice-sample; beside it, in this process, a plain AVX2
// loop of the same voices run at the same block deadlines in the same
// scheduling class, sleeping between blocks as the render thread does, so
// that it pays the same wake and the same reload of its memory after each
// sleep. The two take turns in rounds (the server's voices paused while the
// loop runs), each round's ratio is printed, and the median of the rounds is
// the figure (target: at most 1.2). The lowest quarter of each server's
// rounds is printed against the first server's too: what the voices cost
// in the quieter seconds of a machine whose other work comes and goes.
//
//   paced_voice_bench [--voices=N] [--rounds=N] [--seconds=S] [--no-pin]
//                     [--voice=standard|sine|lag|lag-moving|lag-input|lpf|lpf-moving]
//                     [--server=PATH]...
//
// Several --server options measure several builds of the server in the same
// rounds (each one's voices paused while another is measured), which is how
// a change is judged on a machine whose speed drifts: each is also printed
// against the first. --voice=lag plays SinOsc × Lag(amp) and --voice=lpf
// LPF(Saw) × amp instead, the one-pole and two-pole recursions, without the
// loop; lag-moving and lpf-moving the same with a lag time and a cutoff that
// move every block, lag-input a Lag whose input moves every sample; --voice=sine plays the standard voice's sine alone, SinOsc → Out,
// against the loop of the whole standard voice: the floor a chain of units
// starts from before any unit but the sine. The benchmark and the
// servers it starts share one processor (the last this process may use)
// unless --no-pin: on a virtual machine a wake costs most where it brings an
// idle processor out of its halt, which the loop and the server then pay
// alike.

#include "BenchVoices.h"
#include "VoiceServer.h"

#include <immintrin.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace {

using bench_voices::kBlock;
using bench_voices::kSampleRate;

// The voices as one would write them without a synthesis engine, eight
// samples at a time: a 8,192-point sine table read at a 32-bit phase and
// interpolated linearly (each point stored beside its step to the next, so
// one load fetches both; plain loads, which are faster than gathers here), a
// linear attack to 1 over 10 ms, the amplitude, and the sum into two output
// channels.
class HandVoices {
public:
    explicit HandVoices(int inVoices) : mVoices(size_t(inVoices))
    {
        for (int i = 0; i < kTable; ++i) {
            const double a = std::sin(2.0 * 3.14159265358979323846 * i / kTable);
            const double b = std::sin(2.0 * 3.14159265358979323846 * (i + 1) / kTable);
            mPoints[2 * i] = float(a);
            mPoints[2 * i + 1] = float(b) - float(a);
        }
        for (size_t v = 0; v < mVoices.size(); ++v) {
            const double freq = bench_voices::voiceFrequency(int(v));
            mVoices[v].inc = uint32_t(freq / kSampleRate * 4294967296.0);
            mVoices[v].slope = 1.f / (0.01f * kSampleRate);
            mVoices[v].amp = 0.1f;
        }
    }

    __attribute__((target("avx2"))) void runBlock()
    {
        __m256 out0[kBlock / 8], out1[kBlock / 8];
        for (int k = 0; k < kBlock / 8; ++k)
            out0[k] = out1[k] = _mm256_setzero_ps();
        const __m256i lanes = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
        const __m256 laneSteps = _mm256_setr_ps(1.f, 2.f, 3.f, 4.f, 5.f, 6.f, 7.f, 8.f);
        const __m256i fracMask = _mm256_set1_epi32(0x7FFFF);
        const __m256 fracScale = _mm256_set1_ps(1.f / 524288.f);
        const __m256 one = _mm256_set1_ps(1.f);
        const double* points = reinterpret_cast<const double*>(mPoints);
        for (Voice& v : mVoices) {
            const uint32_t inc = v.inc;
            uint32_t p = v.phase;
            __m256i phase = _mm256_add_epi32(_mm256_set1_epi32(int(p)),
                                             _mm256_mullo_epi32(lanes, _mm256_set1_epi32(int(inc))));
            const __m256i step = _mm256_set1_epi32(int(inc * 8u));
            const __m256 amp = _mm256_set1_ps(v.amp);
            __m256 level = _mm256_add_ps(_mm256_set1_ps(v.level), _mm256_mul_ps(laneSteps, _mm256_set1_ps(v.slope)));
            const __m256 levelStep = _mm256_set1_ps(8.f * v.slope);
            for (int k = 0; k < kBlock / 8; ++k) {
                const auto two = [&](uint32_t a, uint32_t b) {
                    return _mm_loadh_pd(_mm_load_sd(points + (a >> 19)), points + (b >> 19));
                };
                const __m128d x0 = two(p, p + inc), x2 = two(p + 2 * inc, p + 3 * inc);
                const __m128d x4 = two(p + 4 * inc, p + 5 * inc), x6 = two(p + 6 * inc, p + 7 * inc);
                p += 8 * inc;
                const __m256 lo = _mm256_castpd_ps(_mm256_insertf128_pd(_mm256_castpd128_pd256(x0), x4, 1));
                const __m256 hi = _mm256_castpd_ps(_mm256_insertf128_pd(_mm256_castpd128_pd256(x2), x6, 1));
                const __m256 a = _mm256_shuffle_ps(lo, hi, _MM_SHUFFLE(2, 0, 2, 0));
                const __m256 d = _mm256_shuffle_ps(lo, hi, _MM_SHUFFLE(3, 1, 3, 1));
                const __m256 frac = _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_and_si256(phase, fracMask)), fracScale);
                const __m256 sine = _mm256_add_ps(a, _mm256_mul_ps(d, frac));
                const __m256 y = _mm256_mul_ps(_mm256_mul_ps(sine, _mm256_min_ps(level, one)), amp);
                out0[k] = _mm256_add_ps(out0[k], y);
                out1[k] = _mm256_add_ps(out1[k], y);
                phase = _mm256_add_epi32(phase, step);
                level = _mm256_add_ps(level, levelStep);
            }
            v.phase = p;
            v.level = std::min(v.level + float(kBlock) * v.slope, 1.f);
        }
        for (int k = 0; k < kBlock / 8; ++k) {
            _mm256_storeu_ps(mOut[0] + 8 * k, out0[k]);
            _mm256_storeu_ps(mOut[1] + 8 * k, out1[k]);
        }
    }
    float sample(int i) const { return mOut[0][i]; }

private:
    static constexpr int kTable = 8192;
    struct Voice {
        uint32_t phase = 0, inc = 0;
        float level = 0.f, slope = 0.f, amp = 0.f;
    };
    std::vector<Voice> mVoices;
    alignas(64) float mPoints[2 * kTable];
    float mOut[2][kBlock] = {};
};

struct Options {
    int voices = 1000;
    int rounds = 5;
    double seconds = 2.0;
    bool pin = true;
    std::string voice = "standard";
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
        if (const char* v = value("--voices="))
            o.voices = std::max(1, std::atoi(v));
        else if (const char* v = value("--rounds="))
            o.rounds = std::max(1, std::atoi(v));
        else if (const char* v = value("--seconds="))
            o.seconds = std::max(0.2, std::atof(v));
        else if (const char* v = value("--server="))
            o.servers.emplace_back(v);
        else if (const char* v = value("--voice="))
            o.voice = v;
        else if (a == "--no-pin")
            o.pin = false;
        else
            std::fprintf(stderr, "ignored: %s\n", a.c_str());
    }
    if (o.servers.empty())
        o.servers.push_back(e2e::serverBinary());
    return o;
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n == 0 ? 0.0 : (n % 2 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]));
}

} // namespace

int main(int argc, char** argv)
{
    const Options opt = parse(argc, argv);
    if (!__builtin_cpu_supports("avx2")) {
        std::printf("this processor has no AVX2: the hand-written loop needs it\n");
        return 0;
    }
    if (opt.pin)
        if (const int cpu = bench_voices::pinToLastAllowedCpu(); cpu >= 0)
            std::printf("servers and the loop on processor %d\n", cpu);

    // The voices measured against the hand-written loop.
    const bool againstLoop = opt.voice == "standard" || opt.voice == "sine";
    qxgf::Def def;
    if (!bench_voices::voiceNamed(opt.voice, def)) {
        std::printf("no such voice: %s\n", opt.voice.c_str());
        return 1;
    }
    std::vector<std::unique_ptr<bench_voices::VoiceServer>> servers;
    for (const std::string& binary : opt.servers) {
        auto server = std::make_unique<bench_voices::VoiceServer>();
        if (!server->start(binary, def, std::max(2048, 2 * opt.voices), 262144) || !server->setVoices(opt.voices) ||
            server->synths() != opt.voices || !server->run(false)) {
            std::printf("the server %s did not start or did not play every voice\n", binary.c_str());
            return 1;
        }
        servers.push_back(std::move(server));
    }

    HandVoices hand(opt.voices);
    const long period = bench_voices::blockPeriodNs();
    const int blocks = int(opt.seconds * 1e9 / double(period));
    const double voiceSamples = double(opt.voices) * kSampleRate * opt.seconds;
    std::vector<std::vector<double>> serverNs(servers.size()), ratios(servers.size()), againstFirst(servers.size());
    std::vector<double> handNs;
    std::printf("%d %s voices, block %d at %d Hz, %d rounds of %.1f s; ns per voice-sample\n", opt.voices,
                opt.voice.c_str(), kBlock, kSampleRate, opt.rounds, opt.seconds);
    // Each round measures the loop and the servers in an order turned by one
    // from the round before, so that none is always the one measured just
    // after another's memory filled the caches, or first after a rest.
    const size_t takers = servers.size() + (againstLoop ? 1 : 0);
    std::vector<double> roundNs(takers);
    for (int round = 0; round < opt.rounds; ++round) {
        for (size_t t = 0; t < takers; ++t) {
            const size_t who = (t + size_t(round)) % takers;
            if (againstLoop && who == servers.size()) {
                const double loop = bench_voices::pacedCpuSeconds([&] { hand.runBlock(); }, blocks, period);
                roundNs[who] = loop / (double(opt.voices) * double(blocks) * kBlock) * 1e9;
                continue;
            }
            servers[who]->run(true);
            std::this_thread::sleep_for(300ms); // past the resume's own blocks
            const double cpu = servers[who]->renderCpu(opt.seconds);
            servers[who]->run(false);
            roundNs[who] = cpu / voiceSamples * 1e9;
        }
        std::printf("  round %d:", round + 1);
        if (againstLoop) {
            handNs.push_back(roundNs[servers.size()]);
            std::printf(" hand-written loop %.3f,", handNs.back());
        }
        for (size_t s = 0; s < servers.size(); ++s) {
            serverNs[s].push_back(roundNs[s]);
            againstFirst[s].push_back(serverNs[s].back() / serverNs[0].back());
            std::printf(" server %zu %.3f", s + 1, serverNs[s].back());
            if (againstLoop) {
                ratios[s].push_back(serverNs[s].back() / handNs.back());
                std::printf(" (%.2f x)", ratios[s].back());
            }
            std::printf(s + 1 < servers.size() ? "," : "");
        }
        std::printf("\n");
    }
    // The loop back to back, its memory hot: what the sleeps add to it.
    double hot = 1e9;
    for (int r = 0; againstLoop && r < 20; ++r) {
        const double t0 = bench_voices::threadCpuSeconds();
        for (int b = 0; b < 75; ++b)
            hand.runBlock();
        hot = std::min(hot, bench_voices::threadCpuSeconds() - t0);
    }
    if (againstLoop)
        std::printf("median: hand-written loop %.3f ns per voice-sample paced, %.3f back to back (output %g)\n",
                    median(handNs), hot / (double(opt.voices) * 75 * kBlock) * 1e9, hand.sample(7));
    for (size_t s = 0; s < servers.size(); ++s) {
        std::printf("median: server %zu %.3f ns per voice-sample", s + 1, median(serverNs[s]));
        if (againstLoop)
            std::printf(", %.2f x the loop (target <= 1.2)", median(ratios[s]));
        if (s > 0)
            std::printf(", %.2f x server 1", median(againstFirst[s]));
        std::printf(": %s\n", servers[s]->binary().c_str());
    }
    // Where other work on the machine comes and goes by the second, a
    // round's window may fall in a busy stretch or a quiet one: the lowest
    // quarter of each server's rounds shows what its voices cost when
    // little else ran.
    const auto lowQuarter = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v.empty() ? 0.0 : v[(v.size() - 1) / 4];
    };
    for (size_t s = 1; s < servers.size(); ++s)
        std::printf("lowest quarter: server %zu %.3f ns per voice-sample, %.2f x server 1's %.3f\n", s + 1,
                    lowQuarter(serverNs[s]), lowQuarter(serverNs[s]) / lowQuarter(serverNs[0]), lowQuarter(serverNs[0]));
    for (auto& server : servers)
        server->stop();
    return 0;
}
