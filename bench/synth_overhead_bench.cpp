// What the render pays per synth before any unit does its own work: the walk
// that finds each synth and runs its units, and the Control unit that brings
// its controls in. A world in this process holds N synths of one definition:
// none (a synth with no units: the walk alone), one Control unit of three
// controls (the walk and the Control unit), and the standard voice (sine ×
// envelope × amplitude → two outputs), whose cost they are a share of. Each
// is timed back to back (the best of short rounds, its memory as warm as it
// gets) and at the server's block deadlines with sleeps between (the render
// thread's case, its memory cold after each sleep), in nanoseconds per synth
// per block. The standard voice once more with a change to the tree before
// every block (a synth moved), as while voices start and end, and once more
// in a world whose real-time pool comes from the heap (the huge-page pool
// switched off, QX_RenderForms.h), against the same voices on huge pages.
//
//   synth_overhead_bench [--voices=N]... [--rounds=N]
//
// Rounds alternate the definitions so a drift of the machine's speed falls
// on all of them; each figure is the median over the rounds.

#include "BenchVoices.h"

#include "QX_RenderForms.h"
#include "QXgfWriter.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

using bench_voices::kBlock;

qxgf::Def emptyDef()
{
    qxgf::Def def("bench_empty");
    return def;
}

qxgf::Def controlDef()
{
    qxgf::Def def("bench_control");
    def.control(440.f, "freq");
    def.control(1.f, "gate");
    def.control(0.1f, "amp");
    def.unit("Control", qxgf::kControl, {}, {qxgf::kControl, qxgf::kControl, qxgf::kControl});
    return def;
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n == 0 ? 0.0 : (n % 2 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]));
}

struct Figures {
    std::vector<double> hot, paced; // ns per synth per block
};

// One round of one world: the best of ten back-to-back runs of a tenth of a
// second, then one second paced; inChurn moves a synth before every block.
void measure(bench_voices::VoiceWorld& inWorld, int inVoices, Figures& outFigures, bool inChurn = false)
{
    const auto block = [&] {
        if (inChurn)
            inWorld.moveHeadToTail();
        inWorld.runBlock();
    };
    constexpr int kHotBlocks = bench_voices::kSampleRate / kBlock / 10;
    double best = 1e9;
    for (int r = 0; r < 10; ++r) {
        const double t0 = bench_voices::threadCpuSeconds();
        for (int b = 0; b < kHotBlocks; ++b)
            block();
        best = std::min(best, bench_voices::threadCpuSeconds() - t0);
    }
    outFigures.hot.push_back(best / (double(inVoices) * kHotBlocks) * 1e9);
    const long period = bench_voices::blockPeriodNs();
    const int blocks = int(1000000000L / period);
    const double paced = bench_voices::pacedCpuSeconds(block, blocks, period);
    outFigures.paced.push_back(paced / (double(inVoices) * blocks) * 1e9);
}

} // namespace

int main(int argc, char** argv)
{
    std::vector<int> counts;
    int rounds = 5;
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--voices=", 9) == 0)
            counts.push_back(std::max(1, std::atoi(argv[i] + 9)));
        else if (std::strncmp(argv[i], "--rounds=", 9) == 0)
            rounds = std::max(1, std::atoi(argv[i] + 9));
    }
    if (counts.empty())
        counts = {1000, 3000};

    for (const int voices : counts) {
        bench_voices::VoiceWorld empty(voices, emptyDef(), false);
        bench_voices::VoiceWorld control(voices, controlDef(), true);
        bench_voices::VoiceWorld voice(voices, bench_voices::standardVoiceDef(), true);
        QX_SetFastForms(kQXFast_All & ~kQXFast_HugePagePool);
        bench_voices::VoiceWorld heapVoice(voices, bench_voices::standardVoiceDef(), true);
        QX_SetFastForms(kQXFast_All);
        Figures e, c, v, m, h;
        for (int r = 0; r < rounds; ++r) {
            measure(empty, voices, e);
            measure(control, voices, c);
            measure(voice, voices, v);
            measure(voice, voices, m, true);
            measure(heapVoice, voices, h);
        }
        const double walkHot = median(e.hot), walkPaced = median(e.paced);
        const double controlHot = median(c.hot) - walkHot, controlPaced = median(c.paced) - walkPaced;
        const double voiceHot = median(v.hot), voicePaced = median(v.paced);
        std::printf("%d synths, ns per synth per block (median of %d rounds): back to back | paced\n", voices, rounds);
        std::printf("  walk               %7.2f | %7.2f\n", walkHot, walkPaced);
        std::printf("  Control unit       %7.2f | %7.2f\n", controlHot, controlPaced);
        std::printf("  standard voice     %7.2f | %7.2f\n", voiceHot, voicePaced);
        std::printf("  the tree changed   %7.2f | %7.2f (the standard voice, a synth moved each block)\n",
                    median(m.hot), median(m.paced));
        std::printf("  the pool's heap    %7.2f | %7.2f (the standard voice, its pool from the heap: %.2f | %.2f x on "
                    "huge pages)\n",
                    median(h.hot), median(h.paced), voiceHot / median(h.hot), voicePaced / median(h.paced));
        std::printf("  walk and Control   %6.1f %% | %6.1f %% of the voice (output %g)\n",
                    100.0 * (walkHot + controlHot) / voiceHot, 100.0 * (walkPaced + controlPaced) / voicePaced,
                    voice.output()[5]);
    }
    return 0;
}
