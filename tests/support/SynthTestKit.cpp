#include "SynthTestKit.h"

#include "synth/server/QX_GraphDef.h"
#include "synth/server/QX_GraphImpl.h"
#include "synth/server/QX_MsgIter.h"
#include "synth/server/QX_NodeTree.h"
#include "QX_World.h"

#include <cstdio>
#include <cstring>

namespace synth_kit {

namespace {
void putWord(std::string& ioOut, uint32_t inWord)
{
    for (int shift = 24; shift >= 0; shift -= 8)
        ioOut.push_back(static_cast<char>((inWord >> shift) & 0xFF));
}
void pad(std::string& ioOut)
{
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

} // namespace synth_kit
