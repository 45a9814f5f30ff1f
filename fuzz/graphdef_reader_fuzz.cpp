// libFuzzer driver for synth definitions. Every definition the reader
// accepts must be one synth creation can use without stepping outside its
// arrays, and is then made into a synth with the real unit families, run for
// a few blocks and freed: the real-time pool must be as it was before.

#include "synth/server/QX_GraphDef.h"

#include "coreside/HostHeap.h"
#include "synth/server/QX_Errors.h"
#include "synth/common/QX_HashTable.h"
#include "synth/server/QX_GraphImpl.h"
#include "synth/server/QX_HiddenWorld.h"
#include "synth/server/QX_Library.h"
#include "synth/server/QX_NodeTree.h"
#include "QX_Rate.h"
#include "synth/common/QX_Str.h"
#include "synth/server/QX_UnitDef.h"
#include "QX_World.h"
#include "synth/server/QX_WorldImpl.h"
#include "synth/server/QX_WorldOptions.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>

namespace {

constexpr uint32 kMaxWireBufs = 64;
constexpr int32 kBufLength = 64;
constexpr int kBlocks = 4;

World* makeWorld()
{
    corvantine_heap_init(size_t(64) << 20);
    WorldOptions options;
    options.mBufLength = kBufLength;
    options.mPreferredSampleRate = 48000;
    options.mRealTimeMemorySize = 8192;
    options.mMaxNodes = 64;
    options.mMaxGraphDefs = 16;
    options.mMaxWireBufs = kMaxWireBufs;
    options.mNumAudioBusChannels = 32;
    options.mNumInputBusChannels = 2;
    options.mNumOutputBusChannels = 2;
    options.mNumControlBusChannels = 64;
    options.mNumBuffers = 8;
    options.mNumRGens = 4;
    World* world = World_New(&options);
    if (!world)
        std::abort();
    World_SetSampleRate(world, 48000.0);
    World_Start(world);
    return world;
}

[[noreturn]] void broken(const char* inWhat)
{
    std::fprintf(stderr, "accepted definition breaks: %s\n", inWhat);
    std::abort();
}

void check(const GraphDef* inDef)
{
    if (inDef->mOriginal != inDef || inDef->mRefCount != 1)
        broken("ownership");
    for (uint32 u = 0; u < inDef->mNumUnitSpecs; ++u) {
        const UnitSpec& unitSpec = inDef->mUnitSpecs[u];
        if (unitSpec.mCalcRate < 0 || unitSpec.mCalcRate > 3 || !unitSpec.mRateInfo)
            broken("calc rate");
        for (uint32 i = 0; i < unitSpec.mNumInputs; ++i)
            if (unitSpec.mInputSpec[i].mWireIndex < 0 || uint32(unitSpec.mInputSpec[i].mWireIndex) >= inDef->mNumWires)
                broken("input wire");
        for (uint32 o = 0; o < unitSpec.mNumOutputs; ++o) {
            const OutputSpec& out = unitSpec.mOutputSpec[o];
            if (out.mWireIndex < 0 || uint32(out.mWireIndex) >= inDef->mNumWires)
                broken("output wire");
            if (out.mCalcRate == calc_FullRate
                && (out.mBufferIndex < 0 || out.mBufferIndex % kBufLength != 0
                    || out.mBufferIndex / kBufLength >= int64(inDef->mNumWireBufs)))
                broken("buffer offset");
        }
    }
    if (inDef->mNumWireBufs > kMaxWireBufs)
        broken("wire buffer count");
    for (uint32 p = 0; p < inDef->mNumParamSpecs; ++p) {
        const ParamSpec& param = inDef->mParamSpecs[p];
        if (param.mIndex < 0 || uint32(param.mIndex) >= inDef->mNumControls || param.mNumChannels < 0
            || uint64_t(param.mIndex) + uint64_t(param.mNumChannels) > inDef->mNumControls)
            broken("parameter");
    }
    if (inDef->mBlockSize < 0 && inDef->mBlockSizeIndex >= inDef->mNumControls)
        broken("block size index");
    if (inDef->mResampleFactor < 0.f && inDef->mResampleIndex >= inDef->mNumControls)
        broken("resample index");
    for (uint32 v = 0; v < inDef->mNumVariants; ++v)
        if (inDef->mVariants[v].mOriginal != inDef || inDef->mVariants[v].mUnitSpecs != inDef->mUnitSpecs)
            broken("variant");
}

// Makes one synth of the definition at the root, runs it and frees it; the
// pool must be back where it was.
void instantiate(World* inWorld, GraphDef* inDef)
{
    const size_t before = World_TotalFree(inWorld);
    Graph* graph = nullptr;
    if (Graph_New(inWorld, inDef, 1000, nullptr, &graph, true) == kQXErr_None) {
        Group_AddTail(inWorld->mTopGroup, &graph->mNode);
        if (Graph_BuildUnits(graph) >= 0) {
            Graph_Discard(graph);
        } else {
            Graph_InitUnits(graph);
            // Replies and notices hold pool memory until the host takes them
            // after the block.
            for (int b = 0; b < kBlocks; ++b) {
                World_Run(inWorld);
                EngineCore_FlushNotifications(inWorld);
            }
            // A synth that ended itself is gone after its block.
            if (Node* node = World_GetNode(inWorld, 1000))
                Node_Delete(node);
        }
        EngineCore_FlushNotifications(inWorld);
    }
    // Freeing the synth drops the definition's count back to the reader's.
    if (inDef->mRefCount != 1)
        broken("definition reference count");
    if (World_TotalFree(inWorld) != before)
        broken("real-time pool not restored");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* inData, size_t inSize)
{
    static World* world = makeWorld();
    GraphDef* list = nullptr;
    try {
        list = GraphDefLib_Read(world, reinterpret_cast<const char*>(inData), inSize, nullptr);
    } catch (const std::exception&) {
        return 0;
    }
    while (list) {
        check(list);
        instantiate(world, list);
        GraphDef* next = list->mNext;
        GraphDef_Free(list);
        list = next;
    }
    return 0;
}
