// libFuzzer driver for the synth-definition reader. Besides memory safety it
// checks that every definition the reader accepts is one synth creation can
// use without stepping outside its arrays.

#include "synth/server/QX_GraphDef.h"

#include "synth/common/QX_HashTable.h"
#include "synth/server/QX_HiddenWorld.h"
#include "synth/server/QX_Log.h"
#include "QX_Rate.h"
#include "synth/common/QX_Str.h"
#include "synth/server/QX_UnitDef.h"
#include "QX_World.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>

// Only the reader and colouring are built: the unit registry and the log are
// replaced by these stand-ins.
int qx_log(const char*, ...) { return 0; }

namespace {

constexpr uint32 kMaxWireBufs = 64;
constexpr int32 kBufLength = 64;

HashTable<UnitDef, Malloc>* gKinds;

void addKind(const char* inName, size_t inSize, uint32 inFlags)
{
    auto* def = static_cast<UnitDef*>(std::calloc(1, sizeof(UnitDef)));
    std::strncpy(reinterpret_cast<char*>(def->mUnitDefName), inName, kQXNameByteLen - 1);
    def->mHash = Hash(def->mUnitDefName);
    def->mAllocSize = inSize;
    def->mFlags = inFlags;
    gKinds->Add(def);
}

World* makeWorld()
{
    gKinds = new HashTable<UnitDef, Malloc>(&gMalloc, 16, true);
    addKind("A", 64, 0);
    addKind("B", 128, 0);
    addKind("NoAlias", 64, kUnitDef_CantAliasInputsToOutputs);
    addKind("Control", 96, 0);

    auto* world = new World{};
    world->hw = new HiddenWorld{};
    world->hw->mMaxWireBufs = kMaxWireBufs;
    world->mBufLength = kBufLength;
    Rate_Init(&world->mFullRate, 48000.0, kBufLength);
    Rate_Init(&world->mBufRate, 48000.0 / kBufLength, 1);
    world->mRunning = true;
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

} // namespace

UnitDef* GetUnitDef(const int32* inKey) { return gKinds->Get(inKey); }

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
        GraphDef* next = list->mNext;
        GraphDef_Free(list);
        list = next;
    }
    return 0;
}
