// Many synth voices rendered block by block through a real world: the cost of
// one voice for one sample, in nanoseconds. A voice is whatever voiceDef()
// builds; add units there (envelope, output) to measure a fuller voice.

#include <benchmark/benchmark.h>

#include "HostHeap.h"
#include "QX_GraphDef.h"
#include "QX_GraphImpl.h"
#include "QX_MsgIter.h"
#include "QX_NodeTree.h"
#include "QX_World.h"
#include "QX_WorldImpl.h"
#include "QX_WorldOptions.h"

// Benchmark programs link only the host library, so the test-side definition
// writer comes in as source.
#include "QXgfWriter.h"

#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

constexpr int kBlock = 64;

// One voice: a sine at a fixed frequency.
qxgf::Def voiceDef()
{
    qxgf::Def def("bench_voice");
    def.unit("SinOsc", qxgf::kAudio, {def.k(440.f), def.k(0.f)}, {qxgf::kAudio});
    return def;
}

// A world holding inVoices synths of voiceDef() at the root's tail.
class VoiceWorld {
public:
    explicit VoiceWorld(int inVoices)
    {
        if (void* probe = corvantine_heap_alloc(16))
            corvantine_heap_free(probe);
        else
            corvantine_heap_init(size_t(256) << 20);

        WorldOptions options;
        options.mBufLength = kBlock;
        options.mPreferredSampleRate = 48000;
        options.mRealTimeMemorySize = 64 * 1024; // kilobytes
        options.mMaxNodes = static_cast<uint32>(inVoices + 64);
        options.mMaxWireBufs = 256;
        options.mMaxGraphDefs = 64;
        options.mNumAudioBusChannels = 128;
        options.mNumInputBusChannels = 2;
        options.mNumOutputBusChannels = 2;
        options.mNumControlBusChannels = 256;
        options.mNumBuffers = 64;
        options.mNumRGens = 4;
        mWorld = World_New(&options);
        if (!mWorld)
            throw std::runtime_error("World_New failed");
        World_SetSampleRate(mWorld, 48000.0);
        World_Start(mWorld);

        const std::string blob = qxgf::file({voiceDef()});
        std::string error;
        mDef = GraphDef_Recv(mWorld, blob.data(), blob.size(), nullptr, &error);
        if (!mDef)
            throw std::runtime_error("definition refused: " + error);
        for (int v = 0; v < inVoices; ++v) {
            qx_msg_iter args(0, nullptr);
            Graph* graph = nullptr;
            if (Graph_New(mWorld, mDef, 1000 + v, &args, &graph, true) != 0 || !graph)
                throw std::runtime_error("Graph_New failed");
            Group_AddTail(mWorld->mTopGroup, &graph->mNode);
        }
        runBlock(); // builds the units
    }
    ~VoiceWorld() { World_Cleanup(mWorld, false); }

    void runBlock()
    {
        EngineCore_BeginBlock(mWorld);
        EngineCore_RunBlock(mWorld, 0);
    }

private:
    World* mWorld = nullptr;
    GraphDef* mDef = nullptr;
};

void BM_Voices(benchmark::State& state)
{
    const int voices = static_cast<int>(state.range(0));
    VoiceWorld world(voices);
    for (auto _ : state)
        world.runBlock();
    const double voiceSamples = static_cast<double>(voices) * kBlock;
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * voiceSamples));
    // Seconds per voice-sample (printed with its SI prefix, n for nanoseconds).
    state.counters["per_voice_sample"]
        = benchmark::Counter(voiceSamples, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_Voices)->Arg(1)->Arg(64)->Arg(512);

} // namespace

BENCHMARK_MAIN();
