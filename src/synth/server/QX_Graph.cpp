// Synth instances: creation from a definition, the own block size and
// upsampling, unit construction, per-block calculation in ticks, the queue of
// unit commands that arrive before the units exist, tracing and teardown.

#include "synth/server/QX_GraphImpl.h"

#include "synth/common/LogText.h"
#include "synth/server/QX_Errors.h"
#include "synth/server/QX_GraphCalc.h"
#include "synth/server/QX_GraphDef.h"
#include "synth/server/QX_GroupWalk.h"
#include "synth/common/QX_HashTable.h"
#include "synth/server/QX_HiddenWorld.h"
#include "synth/server/QX_MsgIter.h"
#include "synth/server/QX_NodeTree.h"
#include "QX_Rate.h"
#include "QX_RenderForms.h"
#include "synth/server/QX_UnitDef.h"
#include "QX_Wire.h"
#include "synth/server/QX_WorldImpl.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>

// Applies the control arguments of "/s_new" (pairs) or "/s_newargs" (counted lists).
void Graph_ReadControlArgs(Graph* inGraph, qx_msg_iter* inArgs, bool inArgType);

namespace qx_graph_file {
namespace {

// Private bit of mFlags: the constructors have run. The calc function alone
// cannot tell once a synth is marked for freeing, and destructors must never
// run on units that were never constructed.
constexpr uint32 kGraph_UnitsBuilt = 0x80000000u;

GraphDef* owningDef(Graph* inGraph)
{
    GraphDef* def = reinterpret_cast<GraphDef*>(inGraph->mNode.mDef);
    return def->mOriginal ? def->mOriginal : def;
}

bool isPowerOfTwo(int64_t inValue)
{
    return inValue > 0 && (inValue & (inValue - 1)) == 0;
}

// Value of a control as units would read it (through its map pointer).
bool readSizingControl(Graph* inGraph, uint32 inIndex, float& outValue)
{
    if (inIndex >= inGraph->mNumControls)
        return false;
    outValue = *inGraph->mMapControls[inIndex];
    return true;
}

// Whether a unit's outputs may be wired to its synth's controls: a kind
// that passes controls on unchanged (Control), running once a block, whose
// controls exist and are mapped to no bus, in a definition where no unit
// writes control values (a TrigControl's reset would reach its readers in
// the very block it happens, where the copy passes it on at the next). A
// Control at scalar rate reads its controls once, when it is built, and
// stays a copy, as every Control does in the plain render (QX_RenderForms.h).
bool controlsInPlace(const Graph* inGraph, const UnitSpec& inSpec, bool inDefWritesControls)
{
    if (!QX_FastForm(kQXFast_ControlsInPlace) || inDefWritesControls ||
        !(inSpec.mUnitDef->mFlags & kUnitDef_OutputsAreControls) ||
        inSpec.mCalcRate != calc_BufRate || inSpec.mNumOutputs == 0)
        return false;
    const int32 first = inSpec.mSpecialIndex;
    if (first < 0 || static_cast<uint64_t>(first) + inSpec.mNumOutputs > inGraph->mNumControls)
        return false;
    for (uint32 j = 0; j < inSpec.mNumOutputs; ++j)
        if (inGraph->mMapControls[first + j] != &inGraph->mControls[first + j])
            return false;
    return true;
}

bool writesControls(const GraphDef* inDef)
{
    for (uint32 i = 0; i < inDef->mNumUnitSpecs; ++i)
        if (inDef->mUnitSpecs[i].mUnitDef->mFlags & kUnitDef_WritesControls)
            return true;
    return false;
}

// Own block size and resampling. Returns false when the own rate pair cannot
// be had from the real-time pool.
bool setUpRates(World* inWorld, Graph* inGraph, GraphDef* inDef)
{
    const int32 worldBlock = inWorld->mBufLength;

    int32 blockSize = inDef->mBlockSize;
    if (blockSize < 0) {
        float value = 0.f;
        if (readSizingControl(inGraph, inDef->mBlockSizeIndex, value)) {
            blockSize = qx_msg_iter::truncToInt32(value);
        } else {
            qxprintf("ERROR: block size control index %d out of range!\n", static_cast<int>(inDef->mBlockSizeIndex));
            blockSize = 0;
        }
    }

    float factor = inDef->mResampleFactor;
    bool useWorldRates = false;
    if (factor < 0.f) {
        float value = 0.f;
        if (readSizingControl(inGraph, inDef->mResampleIndex, value)) {
            factor = value;
        } else {
            qxprintf("ERROR: resample control index %d out of range!\n", static_cast<int>(inDef->mResampleIndex));
            if (blockSize == 0)
                useWorldRates = true;
            factor = 1.f;
        }
    }

    if (useWorldRates || (blockSize == 0 && (factor == 0.f || factor == 1.f))) {
        inGraph->mFullRate = &inWorld->mFullRate;
        inGraph->mBufRate = &inWorld->mBufRate;
        inGraph->mNumTicks = 1;
        inGraph->mTickCounter = 0;
        return true;
    }

    if (factor > 1.f) {
        const int32 whole = qx_msg_iter::truncToInt32(factor);
        if (isPowerOfTwo(whole)) {
            factor = static_cast<float>(whole);
            inGraph->mFlags |= kGraph_Resample;
        } else {
            qxprintf("WARNING: Synth: upsample factor (%f) not a power of two\n", static_cast<double>(factor));
            factor = 1.f;
        }
    } else if (factor > 0.f && factor < 1.f) {
        qxprintf("WARNING: Synth: downsampling (%f) not supported (yet)\n", static_cast<double>(factor));
        factor = 1.f;
    } else if (factor < 0.f || std::isnan(factor)) {
        qxprintf("WARNING: Synth: bad resample factor (%f)\n", static_cast<double>(factor));
        factor = 1.f;
    } else if (factor == 0.f) {
        factor = 1.f;
    }

    const int64_t whole = static_cast<int64_t>(factor);
    int32 blockLength = worldBlock;
    int64_t ticks = whole;
    if (blockSize != 0) {
        if (blockSize > worldBlock) {
            qxprintf("WARNING: Synth: block size (%d) cannot be larger than Server block size (%d)\n", blockSize,
                     worldBlock);
        } else if (!isPowerOfTwo(blockSize)) {
            qxprintf("WARNING: Synth: block size (%d) not a power of two\n", blockSize);
        } else {
            inGraph->mFlags |= kGraph_Reblock;
            blockLength = blockSize;
            ticks = (worldBlock / blockSize) * whole;
        }
    }
    // The tick counter is 16 bits wide; more ticks than it holds would wrap to
    // a synth that never calculates.
    if (ticks > 0xFFFF)
        ticks = 0xFFFF;

    Rate* rates = static_cast<Rate*>(World_Alloc(inWorld, 2 * sizeof(Rate)));
    if (!rates)
        return false;
    const double sampleRate = inWorld->mSampleRate * static_cast<double>(whole);
    Rate_Init(&rates[0], sampleRate, blockLength);
    Rate_Init(&rates[1], sampleRate / blockLength, 1);
    inGraph->mFullRate = &rates[0];
    inGraph->mBufRate = &rates[1];
    inGraph->mNumTicks = static_cast<uint16>(ticks);
    inGraph->mTickCounter = 0;
    return true;
}

bool ownsRates(Graph* inGraph)
{
    World* world = inGraph->mNode.mWorld;
    return inGraph->mFullRate && inGraph->mFullRate != &world->mFullRate;
}

// The synth's units sit in definition order, the reader's K2A units after
// them: the place in that list of the definition's unit entry inEntry.
// ioLifts counts the K2A entries passed so far, in the entries' order.
uint32 slotOf(Graph* inGraph, uint32 inEntry, uint32 inNumDefUnits, uint32& ioLifts)
{
    const GraphDef* def = reinterpret_cast<const GraphDef*>(inGraph->mNode.mDef);
    const int32 defIndex = def->mUnitSpecs[inEntry].mDefIndex;
    return defIndex >= 0 ? static_cast<uint32>(defIndex) : inNumDefUnits + ioLifts++;
}

// Returns the index of the first unit whose constructor met a refusal of the
// real-time pool, or -1.
int32 constructUnits(Graph* inGraph)
{
    HiddenWorld* hw = inGraph->mNode.mWorld->hw;
    int32 refused = -1;
    // In the order of the unit entries, so each K2A the reader added is built
    // after its source and before its reader.
    const uint32 numDefUnits = Graph_NumDefUnits(inGraph);
    uint32 lifts = 0;
    for (uint32 i = 0; i < inGraph->mNumUnits; ++i) {
        Unit* unit = inGraph->mUnits[slotOf(inGraph, i, numDefUnits, lifts)];
        UnitCtorFunc ctor = unit->mUnitDef->mUnitCtorFunc;
        const uint32 refusalsBefore = hw->mPoolRefusals;
        if (ctor)
            ctor(unit);
        if (refused < 0 && hw->mPoolRefusals != refusalsBefore)
            refused = unit->mParentIndex;
        // A kind that installs nothing still gets called safely.
        if (!unit->mCalcFunc)
            unit->mCalcFunc = [](Unit*, int) {};
    }
    inGraph->mFlags |= kGraph_UnitsBuilt;
    return refused;
}

void releaseQueuedCmds(Graph* inGraph)
{
    World* world = inGraph->mNode.mWorld;
    QueuedCmd* cmd = inGraph->mPrivate;
    inGraph->mPrivate = nullptr;
    while (cmd) {
        QueuedCmd* next = cmd->mNext;
        World_Free(world, cmd);
        cmd = next;
    }
}

// Runs the unit commands that arrived before the units existed, in arrival order.
void dispatchQueuedCmds(Graph* inGraph)
{
    World* world = inGraph->mNode.mWorld;
    while (QueuedCmd* cmd = inGraph->mPrivate) {
        inGraph->mPrivate = cmd->mNext;
        qx_msg_iter msg(cmd->mSize, cmd->mData);
        msg.geti(); // node id
        const uint32 unitIndex = static_cast<uint32>(msg.geti());
        const char* name = msg.gets();
        Unit* unit = Graph_DefUnit(inGraph, unitIndex);
        if (unit && name) {
            UnitCmdTable* cmds = unit->mUnitDef->mCmds;
            UnitCmd* unitCmd = cmds ? cmds->Get(reinterpret_cast<const int32*>(name)) : nullptr;
            if (unitCmd) {
                // This runs inside the block: a failing command must not take
                // the whole calculation down with it.
                try {
                    Unit_RunCommand(unitCmd, unit, &msg, &cmd->mReplyAddress);
                } catch (const std::exception& e) {
                    qxprintf("unit command %s failed: %s\n", name, LogShown(e.what()).c_str());
                } catch (...) {
                    qxprintf("unit command %s failed\n", name);
                }
            }
        }
        World_Free(world, cmd);
    }
}

// Appends " %g" for the first sample of each buffer to a trace line.
void appendSamples(char* ioLine, size_t inSize, size_t& ioLen, float** inBufs, uint32 inCount)
{
    for (uint32 i = 0; i < inCount && ioLen < inSize; ++i) {
        const int n = std::snprintf(ioLine + ioLen, inSize - ioLen, " %g", static_cast<double>(inBufs[i][0]));
        if (n < 0)
            break;
        ioLen += static_cast<size_t>(n);
    }
    if (ioLen >= inSize)
        ioLen = inSize - 1;
}

// Bytes a unit's record and its buffer arrays take in the block, with the
// padding that aligns the next record (its wire arrays lie elsewhere).
size_t unitRecordSize(const UnitSpec& inSpec)
{
    return Graph_AlignSize(Graph_AlignSize(inSpec.mUnitDef->mAllocSize) +
                           (inSpec.mNumInputs + inSpec.mNumOutputs) * sizeof(float*));
}

} // namespace
} // namespace qx_graph_file

uint32 Graph_NumDefUnits(const Graph* inGraph)
{
    return reinterpret_cast<const GraphDef*>(inGraph->mNode.mDef)->mNumDefUnits;
}

Unit* Graph_DefUnit(Graph* inGraph, uint32 inDefIndex)
{
    return inDefIndex < Graph_NumDefUnits(inGraph) ? inGraph->mUnits[inDefIndex] : nullptr;
}

bool Graph_UnitsConstructed(const Graph* inGraph)
{
    return (inGraph->mFlags & qx_graph_file::kGraph_UnitsBuilt) != 0;
}

size_t Graph_BlockSize(const GraphDef* inDef)
{
    const size_t controls = inDef->mNumControls;
    size_t size = Graph_AlignSize(sizeof(Graph));
    size += Graph_AlignSize(inDef->mNumUnitSpecs * sizeof(Unit*));
    size += Graph_AlignSize(inDef->mNumWires * sizeof(Wire));
    size += Graph_AlignSize(inDef->mNumCalcUnits * sizeof(Unit*));
    size += Graph_AlignSize(controls * sizeof(float));
    size += Graph_AlignSize(controls * sizeof(int32));
    size += Graph_AlignSize(controls * sizeof(float*));
    size += Graph_AlignSize(controls * sizeof(int32));
    if (!QX_FastForm(kQXFast_BlockLayout)) {
        // The plain layout: each record with its wire and buffer arrays.
        for (uint32 i = 0; i < inDef->mNumUnitSpecs; ++i) {
            const UnitSpec& unitSpec = inDef->mUnitSpecs[i];
            const size_t ports = unitSpec.mNumInputs + unitSpec.mNumOutputs;
            size += Graph_AlignSize(Graph_AlignSize(unitSpec.mUnitDef->mAllocSize) +
                                    ports * (sizeof(Wire*) + sizeof(float*)));
        }
        return size;
    }
    // The wire arrays lie together, apart from the records and their buffer
    // arrays (Graph_New): each piece is counted as it is laid out, so that
    // the padding a 32-bit build puts after an odd count of pointers is in.
    size_t wirePorts = 0;
    for (uint32 i = 0; i < inDef->mNumUnitSpecs; ++i) {
        const UnitSpec& unitSpec = inDef->mUnitSpecs[i];
        const size_t ports = unitSpec.mNumInputs + unitSpec.mNumOutputs;
        wirePorts += ports;
        size += qx_graph_file::unitRecordSize(unitSpec);
    }
    return size + Graph_AlignSize(wirePorts * sizeof(Wire*));
}

QXErr Graph_New(World* inWorld, GraphDef* inDef, int32 inID, qx_msg_iter* inArgs, Graph** outGraph,
                bool inArgType)
{
    // The figure read with the definition leaves out the alignment padding of
    // this build; the block must hold the aligned layout.
    const size_t blockSize = Graph_BlockSize(inDef);
    if (inDef->mNodeDef.mAllocSize < blockSize)
        inDef->mNodeDef.mAllocSize = blockSize;

    Node* node = nullptr;
    QXErr err = Node_New(inWorld, &inDef->mNodeDef, inID, &node);
    if (err) {
        qxprintf("[Graph_New] ERROR: Node_New failed with error code %d\n", static_cast<int>(err));
        return err;
    }
    Graph* graph = reinterpret_cast<Graph*>(node);

    graph->mNumUnits = inDef->mNumUnitSpecs;
    graph->mNumWires = inDef->mNumWires;
    graph->mNumCalcUnits = inDef->mNumCalcUnits;
    graph->mNumControls = inDef->mNumControls;
    graph->mNode.mCalcFunc = &Graph_FirstCalc;
    graph->mFlags = 0;
    graph->mRefCount = 0;
    graph->mFullRate = nullptr;
    graph->mBufRate = nullptr;
    graph->mPrivate = nullptr;
    graph->mCalcLines = 0;
    graph->mCalcSkips = 0;

    // The plain layout (QX_RenderForms.h) keeps the controls with the other
    // arrays of the synth and each unit's record with its wire arrays, in
    // definition order, and copies the constants into the synth's wires.
    const bool fastLayout = QX_FastForm(kQXFast_BlockLayout);
    const uint32 numControls = inDef->mNumControls;
    char* memory = reinterpret_cast<char*>(graph) + Graph_AlignSize(sizeof(Graph));
    graph->mUnits = reinterpret_cast<Unit**>(memory);
    memory += Graph_AlignSize(graph->mNumUnits * sizeof(Unit*));
    graph->mWire = reinterpret_cast<Wire*>(memory);
    memory += Graph_AlignSize(graph->mNumWires * sizeof(Wire));
    graph->mCalcUnits = reinterpret_cast<Unit**>(memory);
    memory += Graph_AlignSize(graph->mNumCalcUnits * sizeof(Unit*));
    if (!fastLayout) {
        graph->mControls = reinterpret_cast<float*>(memory);
        memory += Graph_AlignSize(numControls * sizeof(float));
    }
    graph->mAudioBusOffsets = reinterpret_cast<int32*>(memory);
    memory += Graph_AlignSize(numControls * sizeof(int32));
    graph->mMapControls = reinterpret_cast<float**>(memory);
    memory += Graph_AlignSize(numControls * sizeof(float*));
    graph->mControlRates = reinterpret_cast<int32*>(memory);
    memory += Graph_AlignSize(numControls * sizeof(int32));
    char* wireArrays = nullptr;
    if (fastLayout) {
        // The units' wire arrays are for their constructors; a render reads none.
        wireArrays = memory;
        for (uint32 i = 0; i < inDef->mNumUnitSpecs; ++i)
            memory += (inDef->mUnitSpecs[i].mNumInputs + inDef->mUnitSpecs[i].mNumOutputs) * sizeof(Wire*);
        memory = Graph_AlignBlock(memory);
        // The controls, which units read in place, go just before the records a
        // render reads, so that they share its lines.
        graph->mControls = reinterpret_cast<float*>(memory);
        memory += Graph_AlignSize(numControls * sizeof(float));
    }

    for (uint32 i = 0; i < numControls; ++i) {
        graph->mControls[i] = inDef->mInitialControlValues ? inDef->mInitialControlValues[i] : 0.f;
        graph->mMapControls[i] = &graph->mControls[i];
        graph->mControlRates[i] = 0;
        graph->mAudioBusOffsets[i] = -1;
    }

    // A mapping among the creation arguments is only recorded here: no unit
    // exists yet to read its control out of place, and whether a Control
    // reads in place is decided below from the maps the arguments left.
    graph->mNumUnits = 0;
    if (inArgs)
        Graph_ReadControlArgs(graph, inArgs, inArgType);
    graph->mNumUnits = inDef->mNumUnitSpecs;

    // Units read a constant where the definition holds it, which every
    // synth of it shares (and holds until its last synth is gone): one
    // place in the cache for all of them, where a copy in each synth's own
    // wires would cost each synth lines of its own. No unit writes its inputs.
    for (uint32 i = 0; i < inDef->mNumConstants; ++i) {
        Wire* wire = &graph->mWire[i];
        wire->mFromUnit = nullptr;
        wire->mCalcRate = calc_ScalarRate;
        wire->mBuffer = fastLayout ? inDef->mConstants + i : &wire->mScalarValue;
        wire->mScalarValue = inDef->mConstants[i];
    }

    graph->mSampleOffset = inWorld->mSampleOffset;
    graph->mSubsampleOffset = inWorld->mSubsampleOffset;
    graph->mRGen = inWorld->mRGen;
    graph->mLocalAudioBusUnit = nullptr;
    graph->mLocalControlBusUnit = nullptr;
    graph->mLocalSndBufs = nullptr;
    graph->localBufNum = 0;
    graph->localMaxBufNum = 0;

    if (!qx_graph_file::setUpRates(inWorld, graph, inDef)) {
        // Nothing has been announced yet: take the node back quietly.
        World_RemoveNode(inWorld, node);
        World_Free(inWorld, node);
        return kQXErr_OutOfRealTimeMemory;
    }

    inWorld->mNumUnits += inDef->mNumDefUnits;
    inWorld->mNumGraphs += 1;

    float* wireBufs = inWorld->hw ? inWorld->hw->mWireBufSpace : nullptr;
    const bool defWritesControls = qx_graph_file::writesControls(inDef);
    // The records of the units a render runs, each with its buffer arrays,
    // lie side by side in the order they run, so a render reads as few
    // lines of the block as they fill; the others (scalar rate, a Control
    // read in place) come after them.
    const auto rendered = [&](const UnitSpec& inSpec) {
        return (inSpec.mCalcRate == calc_BufRate || inSpec.mCalcRate == calc_FullRate) &&
               !qx_graph_file::controlsInPlace(graph, inSpec, defWritesControls);
    };
    char* coldRecords = memory;
    for (uint32 i = 0; fastLayout && i < graph->mNumUnits; ++i) {
        const UnitSpec& laidOut = inDef->mUnitSpecs[i];
        if (rendered(laidOut))
            coldRecords += qx_graph_file::unitRecordSize(laidOut);
    }
    char* hotRecords = memory;
    uint32 wireCounter = inDef->mNumConstants;
    uint32 calcCounter = 0;
    uint32 lifts = 0;
    for (uint32 i = 0; i < graph->mNumUnits; ++i) {
        UnitSpec* unitSpec = &inDef->mUnitSpecs[i];
        const bool inPlace = qx_graph_file::controlsInPlace(graph, *unitSpec, defWritesControls);
        Unit* unit = fastLayout ? Unit_New(inWorld, graph, unitSpec, rendered(*unitSpec) ? hotRecords : coldRecords,
                                           &wireArrays)
                                : Unit_New(inWorld, graph, unitSpec, memory);
        unit->mParent = graph;
        unit->mParentIndex = static_cast<int16>(unitSpec->mDefIndex);
        graph->mUnits[qx_graph_file::slotOf(graph, i, inDef->mNumDefUnits, lifts)] = unit;

        for (uint32 j = 0; j < unitSpec->mNumInputs; ++j) {
            Wire* wire = &graph->mWire[unitSpec->mInputSpec[j].mWireIndex];
            unit->mInput[j] = wire;
            unit->mInBuf[j] = wire->mBuffer;
        }

        const bool audio = unitSpec->mCalcRate == calc_FullRate;
        for (uint32 j = 0; j < unitSpec->mNumOutputs; ++j) {
            Wire* wire = &graph->mWire[wireCounter++];
            wire->mFromUnit = unit;
            wire->mCalcRate = unitSpec->mCalcRate;
            wire->mScalarValue = 0.f;
            if (audio)
                wire->mBuffer = wireBufs + unitSpec->mOutputSpec[j].mBufferIndex;
            else if (inPlace)
                wire->mBuffer = &graph->mControls[unitSpec->mSpecialIndex + j];
            else
                wire->mBuffer = &wire->mScalarValue;
            unit->mOutput[j] = wire;
            unit->mOutBuf[j] = wire->mBuffer;
        }

        if ((unitSpec->mCalcRate == calc_BufRate || audio) && calcCounter < graph->mNumCalcUnits)
            graph->mCalcUnits[calcCounter++] = unit;
    }
    graph->mNumCalcUnits = calcCounter;

    graph->mRefCount = 1;
    qx_graph_file::owningDef(graph)->mRefCount += 1;
    *outGraph = graph;
    return kQXErr_None;
}

void Graph_Calc(Node* inNode) { graph_calc::calcBlock(reinterpret_cast<Graph*>(inNode)); }

bool Graph_ReadsControlsInPlace(const Graph* inGraph, const Unit* inUnit)
{
    return (inUnit->mUnitDef->mFlags & kUnitDef_OutputsAreControls) && inUnit->mNumOutputs > 0 &&
           inUnit->mSpecialIndex >= 0 && inUnit->mOutBuf[0] == inGraph->mControls + inUnit->mSpecialIndex;
}

namespace qx_graph_file {
namespace {

// Marks the lines of [inFrom, inFrom + inBytes) that lie within the block
// from inStart (a line's start) to inEnd.
inline void markLines(uint64& ioLines, uintptr_t inStart, uintptr_t inEnd, const void* inFrom, size_t inBytes)
{
    const uintptr_t from = reinterpret_cast<uintptr_t>(inFrom);
    if (inBytes == 0 || from < inStart || from >= inEnd)
        return;
    const uintptr_t to = from + inBytes < inEnd ? from + inBytes : inEnd;
    for (uintptr_t line = (from - inStart) >> 6; line <= (to - 1 - inStart) >> 6 && line < 63; ++line)
        ioLines |= uint64(1) << line;
}

} // namespace
} // namespace qx_graph_file

// What a render of the synth reads of its own block: each calc unit's
// record and buffer arrays (the wire arrays before them are for its
// constructor), the scalars its inputs and non-audio outputs
// point at within the block (constants, control outputs, controls read in
// place), and for a Control that copies, the map it copies through. Audio
// buffers, buses and the units' own allocations lie elsewhere.
void Graph_WorkOutCalcLines(Graph* inGraph)
{
    const uintptr_t block = reinterpret_cast<uintptr_t>(inGraph);
    const uintptr_t start = block & ~uintptr_t(63);
    const uintptr_t end = block + inGraph->mNode.mDef->mAllocSize;
    uint64 lines = 0, skips = 0;
    for (uint32 k = 0; k < inGraph->mNumCalcUnits; ++k) {
        const Unit* unit = inGraph->mCalcUnits[k];
        if (Graph_ReadsControlsInPlace(inGraph, unit)) {
            if (k < 64)
                skips |= uint64(1) << k;
            continue;
        }
        const uint32 ins = unit->mNumInputs, outs = unit->mNumOutputs;
        qx_graph_file::markLines(lines, start, end, unit, unit->mUnitDef->mAllocSize);
        qx_graph_file::markLines(lines, start, end, unit->mInBuf, ins * sizeof(float*));
        qx_graph_file::markLines(lines, start, end, unit->mOutBuf, outs * sizeof(float*));
        for (uint32 i = 0; i < ins; ++i)
            qx_graph_file::markLines(lines, start, end, unit->mInBuf[i], sizeof(float));
        for (uint32 j = 0; j < outs; ++j)
            qx_graph_file::markLines(lines, start, end, unit->mOutBuf[j], sizeof(float));
        if ((unit->mUnitDef->mFlags & kUnitDef_OutputsAreControls) && unit->mSpecialIndex >= 0 &&
            static_cast<uint64_t>(unit->mSpecialIndex) + outs <= inGraph->mNumControls) {
            float* const* map = inGraph->mMapControls + unit->mSpecialIndex;
            qx_graph_file::markLines(lines, start, end, &inGraph->mMapControls, sizeof(float**));
            qx_graph_file::markLines(lines, start, end, map, outs * sizeof(float*));
            for (uint32 j = 0; j < outs; ++j)
                qx_graph_file::markLines(lines, start, end, map[j], sizeof(float));
        }
    }
    inGraph->mCalcLines = lines | kGraphCalcLinesKnown;
    inGraph->mCalcSkips = skips;
}

// A Control's outputs go back to wires of their own, holding what the copy
// would have left there (the control's value), and every reader of them
// reads the wire again; from the next render on the unit copies its
// controls from wherever they are mapped.
void Graph_ReadControlOutOfPlace(Graph* inGraph, uint32 inControl)
{
    bool moved = false;
    for (uint32 i = 0; i < inGraph->mNumUnits; ++i) {
        Unit* unit = inGraph->mUnits[i];
        if (!Graph_ReadsControlsInPlace(inGraph, unit))
            continue;
        const uint32 first = static_cast<uint32>(unit->mSpecialIndex);
        if (inControl < first || inControl - first >= unit->mNumOutputs)
            continue;
        for (uint32 j = 0; j < unit->mNumOutputs; ++j) {
            Wire* wire = unit->mOutput[j];
            float* const held = unit->mOutBuf[j];
            wire->mScalarValue = *held;
            wire->mBuffer = &wire->mScalarValue;
            unit->mOutBuf[j] = wire->mBuffer;
            for (uint32 r = 0; r < inGraph->mNumUnits; ++r) {
                Unit* reader = inGraph->mUnits[r];
                for (uint32 k = 0; k < reader->mNumInputs; ++k)
                    if (reader->mInput[k] == wire && reader->mInBuf[k] == held)
                        reader->mInBuf[k] = wire->mBuffer;
            }
        }
        moved = true;
    }
    if (moved) {
        inGraph->mCalcLines = 0;
        GroupWalk_TreeChanged(inGraph->mNode.mWorld->hw);
    }
}

int32 Graph_BuildUnits(Graph* inGraph)
{
    if (Graph_UnitsConstructed(inGraph))
        return -1;
    // A constructor that ends its synth at once is overruled, as when the
    // units are built at the first calculation: the synth runs its first block.
    const NodeCalcFunc calc = inGraph->mNode.mCalcFunc;
    const int32 refused = qx_graph_file::constructUnits(inGraph);
    inGraph->mNode.mCalcFunc = calc;
    return refused;
}

bool Graph_InitUnits(Graph* inGraph)
{
    NodeCalcFunc calc = inGraph->mNode.mCalcFunc;
    if (calc != &Graph_FirstCalc && calc != &Graph_NullFirstCalc)
        return true; // marked for freeing before it ever ran, or running already: nothing to build

    if (!Graph_UnitsConstructed(inGraph))
        qx_graph_file::constructUnits(inGraph);

    if (inGraph->mNumUnits > 0) {
        bool allDone = true;
        for (uint32 i = 0; i < inGraph->mNumUnits; ++i) {
            // The reader's K2A units never end; they count for nothing here.
            if (inGraph->mUnits[i]->mParentIndex >= 0 && !inGraph->mUnits[i]->mDone) {
                allDone = false;
                break;
            }
        }
        if (allDone) {
            Node_End(&inGraph->mNode);
            return false;
        }
    }

    inGraph->mNode.mCalcFunc = &Graph_Calc;
    GroupWalk_CalcStarted(inGraph->mNode.mWorld->hw);
    qx_graph_file::dispatchQueuedCmds(inGraph);
    return true;
}

void Graph_FirstCalc(Node* inNode)
{
    Graph* graph = reinterpret_cast<Graph*>(inNode);
    if (Graph_InitUnits(graph))
        Graph_Calc(inNode);
}

void Graph_NullFirstCalc(Node* inNode)
{
    Graph* graph = reinterpret_cast<Graph*>(inNode);
    if (!Graph_UnitsConstructed(graph))
        qx_graph_file::constructUnits(graph);
    inNode->mCalcFunc = &Node_NullCalc;
    qx_graph_file::dispatchQueuedCmds(graph);
}

void Graph_QueueUnitCmd(Graph* inGraph, int inSize, const char* inData, ReplyAddress* inReply)
{
    if (inSize < 0)
        return;
    World* world = inGraph->mNode.mWorld;
    QueuedCmd* cmd = static_cast<QueuedCmd*>(World_Alloc(world, sizeof(QueuedCmd) + static_cast<size_t>(inSize)));
    if (!cmd) {
        qxprintf("unit command dropped: no real-time memory to queue it\n");
        return;
    }
    cmd->mNext = nullptr;
    if (inReply) {
        cmd->mReplyAddress = *inReply;
    } else {
        std::memset(&cmd->mReplyAddress, 0, sizeof(cmd->mReplyAddress));
        cmd->mReplyAddress.mReplyFunc = &null_reply_func;
    }
    cmd->mSize = inSize;
    cmd->mData = reinterpret_cast<char*>(cmd + 1);
    if (inSize)
        std::memcpy(cmd->mData, inData, static_cast<size_t>(inSize));

    QueuedCmd** tail = &inGraph->mPrivate;
    while (*tail)
        tail = &(*tail)->mNext;
    *tail = cmd;
}

void Graph_Trace(Graph* inGraph)
{
    if (inGraph->mNode.mCalcFunc == &Graph_Calc) {
        inGraph->mNode.mCalcFunc = &Graph_CalcTrace;
        GroupWalk_TreeChanged(inGraph->mNode.mWorld->hw);
    }
}

void Graph_CalcTrace(Node* inNode)
{
    Graph* graph = reinterpret_cast<Graph*>(inNode);
    const char* defName = reinterpret_cast<const char*>(inNode->mDef->mName);
    if (graph->mFlags & (kGraph_Reblock | kGraph_Resample)) {
        qxprintf("\nTRACE %d  %s    #units: %d, block size: %d, sr: %d\n", inNode->mID, LogShown(defName).c_str(),
                 static_cast<int>(graph->mNumCalcUnits), graph->mFullRate->mBufLength,
                 static_cast<int>(graph->mFullRate->mSampleRate));
    } else {
        qxprintf("\nTRACE %d  %s    #units: %d\n", inNode->mID, LogShown(defName).c_str(),
                 static_cast<int>(graph->mNumCalcUnits));
    }

    char line[1024];
    const uint32 ticks = graph->mNumTicks;
    for (uint32 tick = 0; tick < ticks; ++tick) {
        graph->mTickCounter = static_cast<uint16>(tick);
        if (ticks > 1)
            qxprintf("tick %d of %d:\n", static_cast<int>(tick + 1), static_cast<int>(ticks));
        for (uint32 i = 0; i < graph->mNumCalcUnits; ++i) {
            Unit* unit = graph->mCalcUnits[i];
            int n = std::snprintf(line, sizeof(line), "  unit %d %s\n    in ", static_cast<int>(i),
                                  reinterpret_cast<const char*>(unit->mUnitDef->mUnitDefName));
            size_t len = n < 0 ? 0 : static_cast<size_t>(n);
            if (len >= sizeof(line))
                len = sizeof(line) - 1;
            qx_graph_file::appendSamples(line, sizeof(line), len, unit->mInBuf, unit->mNumInputs);
            qxprintf("%s\n", line);

            graph_calc::calcUnit(unit);

            n = std::snprintf(line, sizeof(line), "    out");
            len = n < 0 ? 0 : static_cast<size_t>(n);
            qx_graph_file::appendSamples(line, sizeof(line), len, unit->mOutBuf, unit->mNumOutputs);
            qxprintf("%s\n", line);
        }
    }
    inNode->mCalcFunc = &Graph_Calc;
    GroupWalk_CalcStarted(inNode->mWorld->hw);
}

void Graph_AddRef(Graph* inGraph)
{
    ++inGraph->mRefCount;
}

void Graph_Release(Graph* inGraph)
{
    if (--inGraph->mRefCount == 0)
        Graph_Dtor(inGraph);
}

bool Graph_HasParent(Graph* inGraph)
{
    return inGraph->mNode.mParent != nullptr;
}

void Graph_Delete(Graph* inGraph)
{
    if (--inGraph->mRefCount <= 0) {
        Graph_Dtor(inGraph);
        return;
    }
    // Staged unit commands still hold the synth: it leaves the tree and the
    // id space now and keeps its memory until the last release.
    Node_Remove(&inGraph->mNode);
    World_RemoveNode(inGraph->mNode.mWorld, &inGraph->mNode);
}

namespace qx_graph_file {
namespace {

// Runs the unit destructors and frees the synth; inAnnounce sends its "/n_end".
void teardown(Graph* inGraph, bool inAnnounce)
{
    World* world = inGraph->mNode.mWorld;

    if (Graph_UnitsConstructed(inGraph)) {
        for (uint32 i = 0; i < inGraph->mNumUnits; ++i) {
            Unit* unit = inGraph->mUnits[i];
            UnitDtorFunc dtor = unit->mUnitDef->mUnitDtorFunc;
            if (dtor)
                dtor(unit);
        }
    }
    // Local-buffer records declared by a synth that claimed none of them have
    // no unit left to return them.
    World_Free(world, inGraph->mLocalSndBufs);
    inGraph->mLocalSndBufs = nullptr;

    if (qx_graph_file::ownsRates(inGraph))
        World_Free(world, inGraph->mFullRate);
    inGraph->mFullRate = nullptr;
    inGraph->mBufRate = nullptr;

    qx_graph_file::releaseQueuedCmds(inGraph);

    world->mNumUnits -= Graph_NumDefUnits(inGraph);
    world->mNumGraphs -= 1;

    // Node_Dtor may still read the definition; drop the reference after it.
    GraphDef* def = qx_graph_file::owningDef(inGraph);
    if (inAnnounce) {
        Node_Dtor(&inGraph->mNode);
    } else {
        Node_Remove(&inGraph->mNode);
        World_RemoveNode(world, &inGraph->mNode);
        World_Free(world, &inGraph->mNode);
    }
    if (--def->mRefCount <= 0)
        GraphDef_Free(def);
}

} // namespace
} // namespace qx_graph_file

void Graph_Dtor(Graph* inGraph) { qx_graph_file::teardown(inGraph, true); }

void Graph_Discard(Graph* inGraph) { qx_graph_file::teardown(inGraph, false); }
