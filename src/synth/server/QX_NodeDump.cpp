// Tracing, tree dumps on the engine-core log, and the per-node part of the
// tree query reply.

#include "synth/server/QX_NodeTree.h"

#include "synth/common/LogText.h"
#include "synth/server/QX_GraphDef.h"
#include "synth/server/QX_GraphImpl.h"
#include "synth/server/QX_GroupWalk.h"
#include "synth/server/QX_Log.h"
#include "QX_World.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace qx_node_dump_file {
namespace {

// Definition names fill at most the name words; a name using all of them has
// no terminator of its own.
inline int NameLength(const Node* inNode)
{
    return static_cast<int>(strnlen(reinterpret_cast<const char*>(inNode->mDef->mName), kQXNodeDefNameByteLen));
}

inline const char* NameOf(const Node* inNode)
{
    return reinterpret_cast<const char*>(inNode->mDef->mName);
}

// A client named the definition: the log shows its name escaped.
inline LogShown ShownName(const Node* inNode)
{
    return LogShown(NameOf(inNode), static_cast<size_t>(NameLength(inNode)));
}

// One log line assembled piece by piece. The log channel carries at most 960
// text bytes a message, so a longer line goes out in several messages.
class LogLine {
public:
    static constexpr size_t kCapacity = 960;
    static constexpr int kMaxIndentLevels = 64;

    void add(const char* inFmt, ...) __attribute__((format(printf, 2, 3)))
    {
        char piece[kCapacity + 1];
        va_list args;
        va_start(args, inFmt);
        int n = std::vsnprintf(piece, sizeof piece, inFmt, args);
        va_end(args);
        if (n <= 0)
            return;
        size_t len = static_cast<size_t>(n) < kCapacity ? static_cast<size_t>(n) : kCapacity;
        if (mLen + len > kCapacity)
            flush();
        std::memcpy(mBuf + mLen, piece, len);
        mLen += len;
    }

    // Three spaces a level, down to kMaxIndentLevels: past that every line
    // would be longer than a message, and a tree as deep as the node limit
    // allows would print its depth squared in spaces.
    void indent(int inDepth)
    {
        const size_t len = 3 * static_cast<size_t>(inDepth < kMaxIndentLevels ? inDepth : kMaxIndentLevels);
        if (mLen + len > kCapacity)
            flush();
        std::memset(mBuf + mLen, ' ', len);
        mLen += len;
    }

    void flush()
    {
        if (mLen == 0)
            return;
        qx_log("%.*s", static_cast<int>(mLen), mBuf);
        mLen = 0;
    }

private:
    char mBuf[kCapacity];
    size_t mLen = 0;
};

int gDumpDepth = 0; // process-wide: nested dumps print one level deeper

// The parameter whose first control is inIndex, or null.
const ParamSpec* ParamStartingAt(const GraphDef* inDef, uint32 inIndex)
{
    for (uint32 i = 0; i < inDef->mNumParamSpecs; ++i)
        if (static_cast<uint32>(inDef->mParamSpecs[i].mIndex) == inIndex)
            return &inDef->mParamSpecs[i];
    return nullptr;
}

inline const char* ParamName(const ParamSpec* inSpec)
{
    return reinterpret_cast<const char*>(inSpec->mName);
}

inline int ParamNameLength(const ParamSpec* inSpec)
{
    return static_cast<int>(strnlen(ParamName(inSpec), kQXNameByteLen));
}

// Bus a mapped control reads, as 'a' or 'c' and the bus number; 0 when the
// control has its own value.
char MappedBus(const Graph* inGraph, uint32 inIndex, int32* outBus)
{
    switch (inGraph->mControlRates[inIndex]) {
    case 1:
        *outBus = static_cast<int32>(inGraph->mMapControls[inIndex] - inGraph->mNode.mWorld->mControlBus);
        return 'c';
    case 2:
        *outBus = inGraph->mAudioBusOffsets[inIndex];
        return 'a';
    default:
        return 0;
    }
}

void AddControls(LogLine& ioLine, const Graph* inGraph, int inDepth)
{
    const GraphDef* def = reinterpret_cast<const GraphDef*>(inGraph->mNode.mDef);
    ioLine.add("\n ");
    ioLine.indent(inDepth);
    for (uint32 i = 0; i < inGraph->mNumControls; ++i) {
        if (const ParamSpec* unitSpec = ParamStartingAt(def, i))
            ioLine.add(" %s: ", LogShown(ParamName(unitSpec), static_cast<size_t>(ParamNameLength(unitSpec))).c_str());
        else
            ioLine.add(" ");
        int32 bus;
        if (const char kind = MappedBus(inGraph, i, &bus))
            ioLine.add("%c%d", kind, bus);
        else
            ioLine.add("%.14g", static_cast<double>(inGraph->mControls[i]));
    }
}

// Nested dumps print one level deeper; the outermost one frames the dump
// with its header and footer lines.
inline bool IsDump(GroupWalkKind inKind)
{
    return inKind == kGroupWalkDump || inKind == kGroupWalkDumpControls;
}

inline NodeCalcFunc OneShotCalc(GroupWalkKind inKind)
{
    switch (inKind) {
    case kGroupWalkTrace:
        return Group_CalcTrace;
    case kGroupWalkDump:
        return Group_CalcDumpTree;
    case kGroupWalkDumpControls:
        return Group_CalcDumpTreeAndControls;
    default:
        return Group_Calc;
    }
}

} // namespace
} // namespace qx_node_dump_file

// --- Trace ---

void Node_Trace(Node* inNode)
{
    if (inNode->mIsGroup)
        Group_Trace(reinterpret_cast<Group*>(inNode));
    else
        Graph_Trace(reinterpret_cast<Graph*>(inNode));
}

void Group_Trace(Group* inGroup)
{
    if (inGroup->mNode.mCalcFunc == Group_Calc)
        inGroup->mNode.mCalcFunc = Group_CalcTrace;
}

// Each one-shot calc restores the running state before it walks, so a child
// that marks this group for freeing during the walk is not undone.
void Group_CalcTrace(Node* inNode)
{
    GroupWalk_Run(reinterpret_cast<Group*>(inNode), kGroupWalkTrace);
}

// --- Dumps ---

void Group_DumpTree(Group* inGroup)
{
    if (inGroup->mNode.mCalcFunc == Group_Calc)
        inGroup->mNode.mCalcFunc = Group_CalcDumpTree;
}

void Group_DumpTreeAndControls(Group* inGroup)
{
    if (inGroup->mNode.mCalcFunc == Group_Calc)
        inGroup->mNode.mCalcFunc = Group_CalcDumpTreeAndControls;
}

void Group_CalcDumpTree(Node* inNode)
{
    GroupWalk_Run(reinterpret_cast<Group*>(inNode), kGroupWalkDump);
}

void Group_CalcDumpTreeAndControls(Node* inNode)
{
    GroupWalk_Run(reinterpret_cast<Group*>(inNode), kGroupWalkDumpControls);
}

// --- The walk's lines ---

void GroupWalk_Enter(Group* inGroup, GroupWalkKind inKind)
{
    if (inGroup->mNode.mCalcFunc == qx_node_dump_file::OneShotCalc(inKind))
        inGroup->mNode.mCalcFunc = Group_Calc;
    if (inKind == kGroupWalkTrace) {
        qx_log("TRACE Group %d\n", inGroup->mNode.mID);
    } else if (qx_node_dump_file::IsDump(inKind)) {
        if (qx_node_dump_file::gDumpDepth == 0)
            qx_log("NODE TREE Group %d\n", inGroup->mNode.mID);
        ++qx_node_dump_file::gDumpDepth;
    }
}

void GroupWalk_Leave(Group* inGroup, GroupWalkKind inKind)
{
    if (!qx_node_dump_file::IsDump(inKind))
        return;
    --qx_node_dump_file::gDumpDepth;
    if (qx_node_dump_file::gDumpDepth == 0)
        qx_log("END NODE TREE Group %d\n", inGroup->mNode.mID);
}

// A dump arms each running child group to dump itself in turn, one level
// deeper.
void GroupWalk_ChildLine(Node* inChild, GroupWalkKind inKind)
{
    if (inKind == kGroupWalkTrace) {
        qx_log("   %d %s\n", inChild->mID, qx_node_dump_file::ShownName(inChild).c_str());
        return;
    }
    if (!qx_node_dump_file::IsDump(inKind))
        return;
    qx_node_dump_file::LogLine line;
    line.indent(qx_node_dump_file::gDumpDepth);
    line.add("%d %s", inChild->mID, qx_node_dump_file::ShownName(inChild).c_str());
    if (inKind == kGroupWalkDumpControls && !inChild->mIsGroup) {
        const Graph* graph = reinterpret_cast<const Graph*>(inChild);
        if (graph->mNumControls)
            AddControls(line, graph, qx_node_dump_file::gDumpDepth);
    }
    line.add("\n");
    line.flush();
    if (inChild->mIsGroup && inChild->mCalcFunc == Group_Calc)
        inChild->mCalcFunc = qx_node_dump_file::OneShotCalc(inKind);
}

// --- Tree queries ---

// The query shows what notifications show: hidden nodes are left out, and a
// hidden group's children stand in its place; the walk still passes through
// hidden groups to reach them.
void Group_CountNodeTags(Group* inGroup, int* ioNumNodeTags)
{
    for (Node* node = inGroup->mHead; node; node = GroupWalk_Next(node, inGroup))
        if (node->mID >= 0)
            *ioNumNodeTags += node->mIsGroup ? 2 : 3;
}

void Group_CountNodeAndControlTags(Group* inGroup, int* ioNumNodeTags, int* ioNumControlAndDefTags)
{
    for (Node* node = inGroup->mHead; node; node = GroupWalk_Next(node, inGroup)) {
        if (node->mID < 0)
            continue;
        *ioNumNodeTags += 1;
        if (!node->mIsGroup)
            *ioNumControlAndDefTags += 2 * static_cast<int>(reinterpret_cast<Graph*>(node)->mNumControls) + 2;
    }
}

namespace qx_node_dump_file {
namespace {

void QueryGroupHeader(Group* inGroup, big_qxpacket* ioPacket)
{
    ioPacket->addtag('i');
    ioPacket->addi(Node_PublicID(&inGroup->mNode));
    ioPacket->addtag('i');
    ioPacket->addi(Group_VisibleChildren(inGroup));
}

void QuerySynthHeader(Node* inNode, big_qxpacket* ioPacket)
{
    ioPacket->addtag('i');
    ioPacket->addi(Node_PublicID(inNode));
    ioPacket->addtag('i');
    ioPacket->addi(-1);
    ioPacket->addtag('s');
    ioPacket->adds(NameOf(inNode), static_cast<size_t>(NameLength(inNode)));
}

void QuerySynthControls(Graph* inGraph, big_qxpacket* ioPacket)
{
    const GraphDef* def = reinterpret_cast<const GraphDef*>(inGraph->mNode.mDef);
    ioPacket->addtag('i');
    ioPacket->addi(static_cast<int32>(inGraph->mNumControls));
    for (uint32 i = 0; i < inGraph->mNumControls; ++i) {
        if (const ParamSpec* unitSpec = ParamStartingAt(def, i)) {
            ioPacket->addtag('s');
            ioPacket->adds(ParamName(unitSpec), static_cast<size_t>(ParamNameLength(unitSpec)));
        } else {
            ioPacket->addtag('i');
            ioPacket->addi(static_cast<int32>(i));
        }
        int32 bus;
        if (const char kind = MappedBus(inGraph, i, &bus)) {
            char text[10];
            std::snprintf(text, sizeof text, "%c%d", kind, bus);
            ioPacket->addtag('s');
            ioPacket->adds(text);
        } else {
            ioPacket->addtag('f');
            ioPacket->addf(inGraph->mControls[i]);
        }
    }
}

} // namespace
} // namespace qx_node_dump_file

// Depth first: a group's header, then its children in order.
void Group_QueryTree(Group* inGroup, big_qxpacket* ioPacket)
{
    qx_node_dump_file::QueryGroupHeader(inGroup, ioPacket);
    for (Node* node = inGroup->mHead; node; node = GroupWalk_Next(node, inGroup)) {
        if (node->mID < 0)
            continue;
        if (node->mIsGroup)
            qx_node_dump_file::QueryGroupHeader(reinterpret_cast<Group*>(node), ioPacket);
        else
            qx_node_dump_file::QuerySynthHeader(node, ioPacket);
    }
}

void Group_QueryTreeAndControls(Group* inGroup, big_qxpacket* ioPacket)
{
    qx_node_dump_file::QueryGroupHeader(inGroup, ioPacket);
    for (Node* node = inGroup->mHead; node; node = GroupWalk_Next(node, inGroup)) {
        if (node->mID < 0)
            continue;
        if (node->mIsGroup) {
            qx_node_dump_file::QueryGroupHeader(reinterpret_cast<Group*>(node), ioPacket);
        } else {
            qx_node_dump_file::QuerySynthHeader(node, ioPacket);
            qx_node_dump_file::QuerySynthControls(reinterpret_cast<Graph*>(node), ioPacket);
        }
    }
}
