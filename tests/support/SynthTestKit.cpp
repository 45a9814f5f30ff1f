/*
 * Builds OSC arguments and runs real synths in a test's world. Tags and values gather in separate
 * strings and are joined only when the bytes are asked for. A played definition is read, made into
 * a synth, run block by block with its buses copied out, then removed along with its synth.
 */
#include "SynthTestKit.h"

#include "synth/server/QX_GraphDef.h"
#include "synth/server/QX_GraphImpl.h"
#include "synth/server/QX_MsgIter.h"
#include "synth/server/QX_NodeTree.h"
#include "QX_RGen.h"
#include "QX_World.h"
#include "synth/server/QX_HiddenWorld.h"
#include "synth/server/QX_WorldImpl.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <limits>

namespace synth_kit {

namespace {
void putWord(std::string& ioOut, uint32_t inWord)
{
    for (int shift = 24; shift >= 0; shift -= 8)
        ioOut.push_back(static_cast<char>((inWord >> shift) & 0xFF));
}
void pad(std::string& ioOut)
{
    // At least one null is written, as OSC strings need a terminator: "abc" grows to 4 bytes,
    // "abcd" to 8.
    do
        ioOut.push_back('\0');
    while (ioOut.size() % 4);
}
} // namespace

OscArgs& OscArgs::i(int32_t inValue)
{
    mTags += 'i';
    putWord(mData, static_cast<uint32_t>(inValue));
    return *this;
}

OscArgs& OscArgs::f(float inValue)
{
    mTags += 'f';
    // The float's bits are copied, not its value converted: 1.0 goes out as 3F 80 00 00.
    uint32_t bits;
    std::memcpy(&bits, &inValue, 4);
    putWord(mData, bits);
    return *this;
}

OscArgs& OscArgs::s(const std::string& inText)
{
    mTags += 's';
    mData += inText;
    pad(mData);
    return *this;
}

OscArgs& OscArgs::open()
{
    mTags += '[';
    return *this;
}

OscArgs& OscArgs::close()
{
    mTags += ']';
    return *this;
}

OscArgs& OscArgs::tag(char inTag)
{
    mTags += inTag;
    return *this;
}

std::string OscArgs::bytes() const
{
    std::string out = mTags;
    pad(out);
    return out + mData;
}

GraphDef* readDef(World* inWorld, const qxgf::Def& inDef, int32_t inVersion)
{
    const std::string blob = qxgf::file({inDef}, inVersion);
    std::string error;
    GraphDef* def = GraphDef_Recv(inWorld, blob.data(), blob.size(), nullptr, &error);
    if (!def)
        std::fprintf(stderr, "definition refused: %s\n", error.c_str());
    return def;
}

void releaseDef(GraphDef* inDef)
{
    // A null definition is accepted, so the result of a refused read can be passed in.
    if (inDef && --inDef->mRefCount <= 0)
        GraphDef_Free(inDef);
}

Graph* newSynth(World* inWorld, GraphDef* inDef, int32_t inID, const std::string& inArgs, bool inPairs)
{
    qx_msg_iter msg(static_cast<int32_t>(inArgs.size()), inArgs.data());
    Graph* graph = nullptr;
    if (Graph_New(inWorld, inDef, inID, &msg, &graph, inPairs) != 0)
        return nullptr;
    Group_AddTail(inWorld->mTopGroup, &graph->mNode);
    return graph;
}

Played play(World* inWorld, const qxgf::Def& inDef, int inBlocks, int inFirstBus, int inNumBuses)
{
    Played played;
    GraphDef* def = readDef(inWorld, inDef);
    if (!def)
        return played;
    played.read = true;
    if (inWorld->hw->mWireBufSpace)
        std::fill_n(inWorld->hw->mWireBufSpace, size_t(inWorld->hw->mMaxWireBufs) * inWorld->mBufLength,
                    std::numeric_limits<float>::quiet_NaN());
    // The same random numbers every time, so units that draw them compare.
    for (uint32 i = 0; i < inWorld->mNumRGens; ++i)
        inWorld->mRGen[i].init(static_cast<int32>(0x5eed + i));
    // Sized before the synth is made: if that fails, read is true but each bus is empty.
    played.buses.resize(static_cast<size_t>(inNumBuses));
    if (newSynth(inWorld, def, 1000) != nullptr) {
        for (int b = 0; b < inBlocks; ++b) {
            EngineCore_BeginBlock(inWorld);
            EngineCore_RunBlock(inWorld, 0);
            for (int c = 0; c < inNumBuses; ++c) {
                // Buses lie end to end, one block each: with 64-sample blocks, bus 2 starts at
                // sample 128. They are copied after every block, before the next one runs.
                const float* bus = inWorld->mAudioBus + size_t(inFirstBus + c) * inWorld->mBufLength;
                played.buses[size_t(c)].insert(played.buses[size_t(c)].end(), bus, bus + inWorld->mBufLength);
            }
        }
    }
    // Empties the whole root group, including nodes the caller had put there. The synth goes
    // before the definition it was made from.
    Group_DeleteAll(inWorld->mTopGroup);
    releaseDef(def);
    return played;
}

} // namespace synth_kit
