/*
 * Runs one unit in a hand-built graph, feeding its inputs from given values and recording its
 * outputs. The UnitRig constructor looks up the unit, lays out its memory, connects the wires,
 * feeds the first block and calls the unit's constructor. Each step then refills the inputs, calls
 * the unit's calc function and appends the outputs to a history; run does this for a set number of
 * blocks and collects the result. Rigs with the same block size and sample rate share one World,
 * which is dropped when the test suite ends, so a rig must not outlive its suite.
 */
#include "UnitHarness.h"

#include <sys/mman.h>

#include "coreside/HostHeap.h"
#include "QX_Graph.h"
#include "synth/server/QX_GraphDef.h"
#include "synth/server/QX_GraphImpl.h"
#include "synth/server/QX_InputLifts.h"
#include "QX_Node.h"
#include "QX_Rate.h"
#include "synth/common/QX_Str.h"
#include "synth/server/QX_UnitDef.h"
#include "QX_Wire.h"
#include "QX_World.h"
#include "synth/server/QX_WorldImpl.h"
#include "synth/server/QX_WorldOptions.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <stdexcept>
#include <string>
#include <utility>

namespace unit_harness {

namespace {

// Keyed by block size and sample rate, the two settings in which the worlds differ.
std::map<std::pair<int, double>, World*>& keptWorlds()
{
    static std::map<std::pair<int, double>, World*> worlds;
    return worlds;
}
// True only while the heap is one made here; a heap the test program made itself is left for it to
// destroy.
bool gMadeHeap = false;

// Every kept world lives in the process's host heap, and fixtures of other
// test files in the same program make and destroy that heap around each of
// their tests. So the worlds last one test suite: they are cleaned up when it
// ends, before another file's suite can pull the heap from under them, and the
// next use makes them again.
void dropKeptWorlds()
{
    // The worlds go before the heap, since their records lie in it. Clearing the map keeps a later
    // harnessWorld call from returning a freed world.
    auto& worlds = keptWorlds();
    for (auto& [key, world] : worlds)
        World_Cleanup(world, false);
    worlds.clear();
    if (gMadeHeap) {
        corvantine_heap_destroy();
        gMadeHeap = false;
    }
}

class DropWorldsAfterSuite : public ::testing::EmptyTestEventListener {
    void OnTestSuiteEnd(const ::testing::TestSuite&) override { dropKeptWorlds(); }
};

} // namespace

World* harnessWorld(int inBlockSize, double inSampleRate)
{
    // The static's initialiser runs once, so the listener is added once however often the worlds
    // are dropped and remade. The listener list owns it from then on.
    static const bool listening = [] {
        ::testing::UnitTest::GetInstance()->listeners().Append(new DropWorldsAfterSuite);
        return true;
    }();
    (void)listening;

    auto& worlds = keptWorlds();
    auto key = std::make_pair(inBlockSize, inSampleRate);
    auto it = worlds.find(key);
    if (it != worlds.end())
        return it->second;

    // The world's records come from the host heap; make one unless the test
    // program already has it.
    if (void* probe = corvantine_heap_alloc(16)) {
        corvantine_heap_free(probe);
    } else {
        // 64 << 20 bytes is 64 MiB.
        corvantine_heap_init(size_t(64) << 20);
        gMadeHeap = true;
    }

    WorldOptions options;
    options.mBufLength = static_cast<uint32>(inBlockSize);
    options.mPreferredSampleRate = static_cast<uint32>(inSampleRate);
    options.mRealTimeMemorySize = 4096;
    options.mMaxNodes = 256;
    options.mMaxGraphDefs = 64;
    options.mMaxWireBufs = 64;
    options.mNumAudioBusChannels = 32;
    options.mNumInputBusChannels = 2;
    options.mNumOutputBusChannels = 2;
    options.mNumControlBusChannels = 64;
    options.mNumBuffers = 32;
    options.mNumRGens = 4;
    World* world = World_New(&options);
    if (!world)
        throw std::runtime_error("unit harness: World_New failed");
    // The option above holds whole numbers only; this call passes the exact rate. A rate of
    // 44100.5 would be 44100 in the options.
    World_SetSampleRate(world, inSampleRate);
    World_Start(world);
    // Stored only after a successful start, so a failed creation leaves no entry and the next call
    // tries again.
    worlds[key] = world;
    return world;
}

namespace {

// A definition of one unit, so what reads a synth's definition (its unit
// count for unit commands) finds one.
NodeDef& harnessNodeDef()
{
    // Built once and shared by the graphs of all rigs, which only point to it.
    static GraphDef def = [] {
        GraphDef d{};
        str4cpy(d.mNodeDef.mName, "unit_harness");
        d.mNodeDef.mHash = Hash(d.mNodeDef.mName);
        d.mNodeDef.mAllocSize = sizeof(Graph);
        d.mNumUnitSpecs = 1;
        d.mNumDefUnits = 1;
        d.mOriginal = &d;
        return d;
    }();
    return def.mNodeDef;
}

// Past the end the last value holds, so a single value makes a constant input: {1, 2, 3} at index
// 5 gives 3. An empty list reads as 0.
float valueAt(const std::vector<float>& inValues, size_t inIndex)
{
    if (inValues.empty())
        return 0.f;
    return inIndex < inValues.size() ? inValues[inIndex] : inValues.back();
}

} // namespace

// A return before mUnit is set leaves the rig unbuilt: step then does nothing and length gives 0.
UnitRig::UnitRig(const char* inKind, std::vector<In> inInputs, Options inOptions)
    : mOptions(std::move(inOptions)), mInputs(std::move(inInputs))
{
    mWorld = harnessWorld(mOptions.blockSize, mOptions.sampleRate);

    int32 key[kQXNameLen] = {};
    // A name that fills the key completely would leave no room for its terminating zero.
    if (std::strlen(inKind) >= sizeof(key))
        return;
    str4cpy(key, inKind);
    UnitDef* def = GetUnitDef(key);
    if (!def)
        return;

    const uint32 numInputs = static_cast<uint32>(mInputs.size());
    const uint32 numOutputs = static_cast<uint32>(mOptions.numOutputs);
    const uint32 numControls = static_cast<uint32>(mOptions.controls.size());
    const uint32 numWires = numInputs + numOutputs;

    // One block: graph, wires, unit pointer, controls, map pointers, then the unit.
    const size_t unitBytes = Graph_AlignSize(def->mAllocSize) + 2 * numWires * sizeof(void*);
    // Each term matches one step of the cursor below, in the same order; a region added or resized
    // in one place must change in the other. The unit's share includes two pointers per wire, for
    // its wire and buffer arrays: two inputs and one output need 6 pointers, 48 bytes on a 64-bit
    // machine.
    const size_t bytes = Graph_AlignSize(sizeof(Graph)) + Graph_AlignSize(numWires * sizeof(Wire))
        + Graph_AlignSize(sizeof(Unit*)) + Graph_AlignSize(numControls * sizeof(float))
        + Graph_AlignSize(numControls * sizeof(float*)) + Graph_AlignSize(numControls * sizeof(int32)) * 2
        + unitBytes + kGraphBlockAlign;
    // Zeroed memory matters: fields not set below, and the control rates, are read as 0.
    mMemory = std::calloc(1, bytes);
    char* cursor = static_cast<char*>(mMemory);

    mGraph = reinterpret_cast<Graph*>(cursor);
    cursor += Graph_AlignSize(sizeof(Graph));
    Wire* wires = reinterpret_cast<Wire*>(cursor);
    cursor += Graph_AlignSize(numWires * sizeof(Wire));
    Unit** unitList = reinterpret_cast<Unit**>(cursor);
    cursor += Graph_AlignSize(sizeof(Unit*));
    float* controls = reinterpret_cast<float*>(cursor);
    cursor += Graph_AlignSize(numControls * sizeof(float));
    float** mapControls = reinterpret_cast<float**>(cursor);
    cursor += Graph_AlignSize(numControls * sizeof(float*));
    int32* controlRates = reinterpret_cast<int32*>(cursor);
    cursor += Graph_AlignSize(numControls * sizeof(int32));
    int32* busOffsets = reinterpret_cast<int32*>(cursor);
    cursor += Graph_AlignSize(numControls * sizeof(int32));

    Graph* g = mGraph;
    g->mNode.mID = -1;
    g->mNode.mHash = Hash(-1);
    g->mNode.mWorld = mWorld;
    g->mNode.mDef = &harnessNodeDef();
    g->mNode.mCalcFunc = &Graph_Calc;
    g->mNode.mIsGroup = 0;
    g->mRefCount = 1;
    g->mNumTicks = 1;
    g->mFullRate = &mWorld->mFullRate;
    g->mBufRate = &mWorld->mBufRate;
    g->mNumWires = numWires;
    g->mNumControls = numControls;
    g->mWire = wires;
    g->mControls = controls;
    g->mMapControls = mapControls;
    g->mControlRates = controlRates;
    g->mAudioBusOffsets = busOffsets;
    for (uint32 i = 0; i < numControls; ++i) {
        controls[i] = mOptions.controls[i];
        // Each control starts out reading its own value through its map pointer.
        mapControls[i] = &controls[i];
        busOffsets[i] = -1;
    }
    g->mNumUnits = 1;
    g->mNumCalcUnits = 1;
    g->mUnits = unitList;
    g->mCalcUnits = unitList;
    g->mRGen = mWorld->mRGen;
    // As the core builds a synth: the offsets of the command performed now.
    g->mSampleOffset = mWorld->mSampleOffset;
    g->mSubsampleOffset = mWorld->mSubsampleOffset;

    UnitSpec unitSpec{};
    unitSpec.mUnitDef = def;
    unitSpec.mCalcRate = static_cast<int16>(mOptions.rate);
    unitSpec.mNumInputs = numInputs;
    unitSpec.mNumOutputs = numOutputs;
    unitSpec.mSpecialIndex = static_cast<int16>(mOptions.specialIndex);
    // The unit takes the last region of the block, so the cursor is not needed afterwards.
    Unit* unit = Unit_New(mWorld, g, &unitSpec, cursor);
    unit->mParent = g;
    unitList[0] = unit;

    // Indexed like the wires, inputs first and then outputs. An entry stays empty where the wire
    // uses its own scalar value.
    mBuffers.resize(numWires);
    mLifted.assign(numInputs, 0);
    const bool op = std::strcmp(inKind, "BinaryOpUGen") == 0 || std::strcmp(inKind, "UnaryOpUGen") == 0;
    for (uint32 i = 0; i < numInputs; ++i) {
        Wire* wire = &wires[i];
        wire->mFromUnit = nullptr;
        wire->mCalcRate = mInputs[i].rate;
        // A scalar or block-rate input of a full-rate unit is presented as a full-rate signal if
        // the unit's definition lifts that input. The two operator units are exempt and see the
        // input at its given rate. The flag is kept because feed must then fill a buffer, not a
        // scalar.
        mLifted[i] = mOptions.rate == calc_FullRate && !op
            && (mInputs[i].rate == calc_ScalarRate || mInputs[i].rate == calc_BufRate) && UnitDef_LiftsSignal(def, i);
        if (mLifted[i])
            wire->mCalcRate = calc_FullRate;
        if (wire->mCalcRate == calc_FullRate) {
            mBuffers[i].assign(static_cast<size_t>(mOptions.blockSize), 0.f);
            wire->mBuffer = mBuffers[i].data();
        } else {
            wire->mBuffer = &wire->mScalarValue;
        }
        unit->mInput[i] = wire;
        unit->mInBuf[i] = wire->mBuffer;
    }
    for (uint32 j = 0; j < numOutputs; ++j) {
        Wire* wire = &wires[numInputs + j];
        wire->mFromUnit = unit;
        wire->mCalcRate = mOptions.rate;
        if (mOptions.rate == calc_FullRate) {
            // Output 0 shares input 0's buffer, so a unit that writes a sample before it has
            // finished reading the input sees its own output there.
            if (j == 0 && mOptions.aliasOutput && numInputs > 0 && mInputs[0].rate == calc_FullRate) {
                wire->mBuffer = mBuffers[0].data();
            } else {
                mBuffers[numInputs + j].assign(static_cast<size_t>(mOptions.blockSize), 0.f);
                wire->mBuffer = mBuffers[numInputs + j].data();
            }
        } else {
            wire->mBuffer = &wire->mScalarValue;
        }
        unit->mOutput[j] = wire;
        unit->mOutBuf[j] = wire->mBuffer;
    }
    // Done after the arrays are filled, since their contents are copied, and before the unit's
    // constructor, so that its reads are covered too.
    if (mOptions.guardInputs && !(mGuarded = guardArrays(unit->mInput, unit->mInBuf, unit->mNumInputs)))
        return;
    if (mOptions.guardOutputs
        && !(mGuardedOut = guardArrays(unit->mOutput, unit->mOutBuf, unit->mNumOutputs)))
        return;
    mHistory.resize(numOutputs);
    feed(); // the constructor sees the first block's inputs
    // Set after the last early return, so the destructor calls the unit's destructor only for a
    // unit that got this far.
    mUnit = unit;
    if (mOptions.beforeConstruct)
        mOptions.beforeConstruct(unit);
    if (def->mUnitCtorFunc)
        def->mUnitCtorFunc(unit);
    // The first sample of each output as the constructor left it, before any calc.
    for (uint32 j = 0; j < numOutputs; ++j)
        mFirst.push_back(unit->mOutBuf[j][0]);
}

UnitRig::~UnitRig()
{
    // The unit's destructor runs first because the unit itself and its pointer arrays lie in the
    // memory released below. For an unbuilt rig the pointers may be null, which free accepts.
    if (mUnit && mUnit->mUnitDef->mUnitDtorFunc)
        mUnit->mUnitDef->mUnitDtorFunc(mUnit);
    std::free(mMemory);
    for (void* pages : {mGuarded, mGuardedOut})
        if (pages)
            ::munmap(pages, 4 * kGuardPage);
}

// Pages: wires, guard, buffers, guard; each array ends where its guard
// begins. Null when the arrays do not fit.
void* UnitRig::guardArrays(Wire**& ioWires, float**& ioBufs, uint32 inCount)
{
    const size_t bytes = inCount * sizeof(void*);
    // Each array has one page to itself, and a larger one is refused before anything is mapped.
    if (bytes > kGuardPage)
        return nullptr;
    void* pages = ::mmap(nullptr, 4 * kGuardPage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (pages == MAP_FAILED)
        return nullptr;
    char* base = static_cast<char*>(pages);
    ::mprotect(base + kGuardPage, kGuardPage, PROT_NONE);
    ::mprotect(base + 3 * kGuardPage, kGuardPage, PROT_NONE);
    // Three 8-byte pointers start 24 bytes before the guard, so index 3 is its first byte and
    // faults when read. With a count of 0 the array starts on the guard itself.
    auto* wires = reinterpret_cast<Wire**>(base + kGuardPage - bytes);
    auto* bufs = reinterpret_cast<float**>(base + 3 * kGuardPage - bytes);
    if (bytes) {
        std::memcpy(wires, ioWires, bytes);
        std::memcpy(bufs, ioBufs, bytes);
    }
    // Redirects the unit's own pointers, as both are passed by reference. The Wire records stay in
    // the graph block, so feed still reaches them.
    ioWires = wires;
    ioBufs = bufs;
    return pages;
}

int UnitRig::length() const
{
    return mUnit ? mUnit->mBufLength : 0;
}

void UnitRig::feed()
{
    const size_t block = static_cast<size_t>(mOptions.blockSize);
    for (size_t i = 0; i < mInputs.size(); ++i) {
        const In& in = mInputs[i];
        Wire* wire = &mGraph->mWire[i];
        if (mLifted[i]) {
            // K2A's ramp from the last block's value to this one's.
            const size_t step = in.rate == calc_BufRate ? static_cast<size_t>(mStep) : 0;
            // With values {0, 1} and a block of 4, step 1 writes 0, 0.25, 0.5, 0.75; the new value
            // itself is reached at the start of the next block. Step 0 has no earlier value and
            // stays flat, as does a scalar input.
            const float now = valueAt(in.values, step);
            const float before = step > 0 ? valueAt(in.values, step - 1) : now;
            for (size_t s = 0; s < block; ++s)
                mBuffers[i][s] = before + (now - before) * static_cast<float>(s) / static_cast<float>(block);
        } else if (in.rate == calc_FullRate) {
            // Values run on across blocks: with a block of 64, sample 5 of step 2 reads index 133.
            for (size_t s = 0; s < block; ++s)
                mBuffers[i][s] = valueAt(in.values, static_cast<size_t>(mStep) * block + s);
        } else if (in.rate == calc_BufRate || in.rate == calc_DemandRate) {
            // One value per block, moving on with each step.
            wire->mScalarValue = valueAt(in.values, static_cast<size_t>(mStep));
        } else {
            // A scalar input keeps its first value for the whole run.
            wire->mScalarValue = valueAt(in.values, 0);
        }
    }
}

void UnitRig::step()
{
    if (!mUnit)
        return;
    // Upstream units refill their outputs before this calc, also in the block
    // the unit was built in (its constructor may have written into an alias).
    feed();
    (mUnit->mCalcFunc)(mUnit, mUnit->mBufLength);
    const int n = mUnit->mBufLength;
    // Copied out now because the next step overwrites the buffers. At a length of 64, three steps
    // leave 192 samples per output.
    for (uint32 j = 0; j < mUnit->mNumOutputs; ++j)
        mHistory[j].insert(mHistory[j].end(), mUnit->mOutBuf[j], mUnit->mOutBuf[j] + n);
    // Advanced last, since feed picks its values by it. The constructor's feed and the first step
    // therefore both use block 0.
    ++mStep;
}

// Points into the live buffer, so its contents last only until the next step. The rig must be
// built.
const float* UnitRig::out(int inIndex) const
{
    return mUnit->mOutBuf[inIndex];
}

Result run(const char* inKind, std::vector<In> inInputs, Options inOptions)
{
    // Read before the options are moved into the rig.
    const int blocks = inOptions.blocks;
    UnitRig rig(inKind, std::move(inInputs), std::move(inOptions));
    Result result;
    // An unknown unit, or guard arrays that could not be made, gives an empty result.
    if (!rig.built())
        return result;
    result.built = true;
    result.first = rig.first();
    for (int b = 0; b < blocks; ++b)
        rig.step();
    for (uint32 j = 0; j < rig.unit()->mNumOutputs; ++j)
        result.out.push_back(rig.history(static_cast<int>(j)));
    // The done flag as it stands after the last block.
    result.done = rig.unit()->mDone != 0;
    return result;
}

} // namespace unit_harness
