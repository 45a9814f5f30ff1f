// Groups: the shared group definition, creation, the render walk, group-wide
// freeing and passing controls down a subtree.

#include "synth/server/QX_Group.h"

#include "synth/server/QX_Errors.h"
#include "synth/server/QX_GraphCalc.h"
#include "synth/server/QX_GraphImpl.h"
#include "synth/server/QX_GroupWalk.h"
#include "synth/server/QX_HiddenWorld.h"
#include "synth/server/QX_NodeTree.h"
#include "synth/common/QX_Str.h"
#include "QX_RenderForms.h"
#include "QX_World.h"
#include "synth/server/QX_WorldImpl.h"

#include <cstring>

NodeDef gGroupNodeDef;

void GroupNodeDef_Init()
{
    std::memset(&gGroupNodeDef, 0, sizeof(gGroupNodeDef));
    str4cpy(gGroupNodeDef.mName, "group");
    gGroupNodeDef.mHash = Hash(gGroupNodeDef.mName);
    gGroupNodeDef.mAllocSize = sizeof(Group);
}

QXErr Group_New(World* inWorld, int32 inID, Group** outGroup)
{
    Node* node;
    const QXErr err = Node_New(inWorld, &gGroupNodeDef, inID, &node);
    if (err)
        return err;
    Group* group = reinterpret_cast<Group*>(node);
    node->mCalcFunc = Group_Calc;
    node->mIsGroup = 1;
    group->mHead = nullptr;
    group->mTail = nullptr;
    inWorld->mNumGroups++;
    *outGroup = group;
    return kQXErr_None;
}

namespace qx_group_file {
namespace {

// The kind of walk a group's calc function stands for; false for a group
// that is paused, marked for freeing or otherwise not walked.
inline bool WalkKindOf(NodeCalcFunc inCalc, uint32* outKind)
{
    if (inCalc == &Group_Calc)
        *outKind = kGroupWalkRun;
    else if (inCalc == &Group_CalcTrace)
        *outKind = kGroupWalkTrace;
    else if (inCalc == &Group_CalcDumpTree)
        *outKind = kGroupWalkDump;
    else if (inCalc == &Group_CalcDumpTreeAndControls)
        *outKind = kGroupWalkDumpControls;
    else
        return false;
    return true;
}

} // namespace
} // namespace qx_group_file

GroupWalkFrame* GroupWalk_NewFrames(uint32 inMaxNodes, uint32* outCapacity)
{
    const uint32 capacity = inMaxNodes + 1;
    auto* frames = static_cast<GroupWalkFrame*>(zalloc(capacity, sizeof(GroupWalkFrame)));
    *outCapacity = frames ? capacity : 0;
    return frames;
}

void GroupWalk_FreeFrames(GroupWalkFrame* inFrames)
{
    zfree(inFrames);
}

namespace qx_group_file {
namespace {

// The walk from inChild on, inside inGroup whose children are treated the
// way inKind says, with the frames from inBase up to inDepth holding the
// way back out of the groups entered so far.
//
// Every child in order, the next sibling read before the child runs, so a
// child that frees itself while it runs does not break the walk. A nested
// group is entered in place and left through its frame, in the order a
// recursive walk would take.
inline void WalkFrom(Group* inGroup, Node* inChild, uint32 inKind, uint32 inBase, uint32 inDepth)
{
    HiddenWorld* hw = inGroup->mNode.mWorld->hw;
    GroupWalkFrame* const frames = hw->mWalkFrames;
    const uint32 capacity = hw->mWalkCapacity;
    const uint32 base = inBase;
    uint32 depth = inDepth;

    Group* group = inGroup;
    uint32 kind = inKind;
    Node* child = inChild;
    const bool fetch = QX_FastForm(kQXFast_Prefetch);
    for (;;) {
        while (child) {
            Node* next = child->mNext;
            if (kind == kGroupWalkRun) {
                // A synth's node, units and controls lie in one block:
                // fetching the next sibling's block while this one runs
                // hides most of the memory latency of walking many small
                // synths.
                if (next && fetch) {
                    const char* p = reinterpret_cast<const char*>(next);
                    for (int line = 0; line < 24; ++line)
                        __builtin_prefetch(p + 64 * line);
                }
                if (child->mCalcFunc == &Graph_Calc) {
                    graph_calc::calcBlock(reinterpret_cast<Graph*>(child));
                    child = next;
                    continue;
                }
            } else {
                GroupWalk_ChildLine(child, static_cast<GroupWalkKind>(kind));
            }
            const NodeCalcFunc calc = child->mCalcFunc;
            uint32 childKind;
            if (child->mIsGroup && depth < capacity && WalkKindOf(calc, &childKind)) {
                frames[depth] = GroupWalkFrame{group, next, kind};
                hw->mWalkDepth = ++depth;
                group = reinterpret_cast<Group*>(child);
                kind = childKind;
                if (kind != kGroupWalkRun)
                    GroupWalk_Enter(group, static_cast<GroupWalkKind>(kind));
                child = group->mHead;
                continue;
            }
            calc(child);
            child = next;
        }
        if (kind != kGroupWalkRun)
            GroupWalk_Leave(group, static_cast<GroupWalkKind>(kind));
        if (depth == base)
            break;
        const GroupWalkFrame& back = frames[--depth];
        hw->mWalkDepth = depth;
        group = back.mGroup;
        child = back.mNext;
        kind = back.mKind;
    }
}

// How many steps ahead of the one it runs the render fetches memory.
constexpr uint32 kFetchAhead = 2;

// The entry of a node the list runs through its calc function.
inline CalcListEntry nodeStep(Node* inNode)
{
    return CalcListEntry{inNode, 0, 0, kCalcListNode};
}

// A synth that calculates normally, one tick a block, is run from the list
// while its units fit: they are copied in order, less those it leaves out.
inline void listSynth(Graph* inGraph, CalcListEntry& outEntry, Unit** inUnits, uint32 inCapacity, uint32& ioUsed)
{
    if (inGraph->mNode.mCalcFunc != &Graph_Calc || inGraph->mNumTicks != 1 || inGraph->mTickCounter != 0)
        return;
    const uint32 count = inGraph->mNumCalcUnits;
    if (count > inCapacity - ioUsed)
        return;
    if (!(inGraph->mCalcLines & kGraphCalcLinesKnown))
        Graph_WorkOutCalcLines(inGraph);
    const uint64 skips = inGraph->mCalcSkips;
    Unit** const calcUnits = inGraph->mCalcUnits;
    uint32 n = 0;
    for (uint32 k = 0; k < count; ++k)
        if (k >= 64 || !(skips >> k & 1))
            inUnits[ioUsed + n++] = calcUnits[k];
    outEntry.mLines = inGraph->mCalcLines & ~kGraphCalcLinesKnown;
    outEntry.mSkip = ioUsed;
    outEntry.mNumUnits = n;
    ioUsed += n;
}

// The root's subtree in tree order, each group followed by its children and
// its end; false when it does not fit.
bool BuildCalcList(Group* inRoot)
{
    HiddenWorld* hw = inRoot->mNode.mWorld->hw;
    CalcListEntry* const list = hw->mCalcList;
    const uint32 capacity = hw->mCalcListCapacity;
    Unit** const units = hw->mCalcListUnits;
    const uint32 unitCapacity = units ? hw->mCalcListUnitCapacity : 0;
    uint32 used = 0;
    constexpr uint32 kNoGroup = ~uint32(0);
    uint32 size = 0;
    uint32 open = kNoGroup; // the entry of the group being filled; each open group's mSkip links to the one around it
    Group* group = inRoot;
    Node* node = inRoot->mHead;
    for (;;) {
        while (node) {
            if (size >= capacity)
                return false;
            list[size] = nodeStep(node);
            if (node->mIsGroup) {
                list[size].mSkip = open;
                open = size++;
                group = reinterpret_cast<Group*>(node);
                node = group->mHead;
                continue;
            }
            listSynth(reinterpret_cast<Graph*>(node), list[size], units, unitCapacity, used);
            ++size;
            node = node->mNext;
        }
        if (size >= capacity)
            return false;
        list[size++] = nodeStep(nullptr);
        if (group == inRoot) {
            // The render fetches steps ahead: steps that are nothing, where
            // there is room, end it.
            for (uint32 k = 1; k < kFetchAhead && size + k - 1 < capacity; ++k)
                list[size + k - 1] = nodeStep(nullptr);
            return true;
        }
        const uint32 entered = open;
        open = list[entered].mSkip;
        list[entered].mSkip = size;
        node = group->mNode.mNext;
        group = group->mNode.mParent;
    }
}

// The next step's memory is fetched while this one runs: the lines a
// listed synth will touch, the head of a group, the first lines of any
// other node.
inline void prefetchStep(const CalcListEntry& inStep)
{
    const char* node = reinterpret_cast<const char*>(inStep.mNode);
    if (!node)
        return;
    if (inStep.mNumUnits != kCalcListNode) {
        const char* first = reinterpret_cast<const char*>(reinterpret_cast<uintptr_t>(node) & ~uintptr_t(63));
        for (uint64 lines = inStep.mLines; lines; lines &= lines - 1)
            __builtin_prefetch(first + 64 * __builtin_ctzll(lines));
    } else if (inStep.mSkip) {
        __builtin_prefetch(node);
    } else {
        for (int line = 0; line < 24; ++line)
            __builtin_prefetch(node + 64 * line);
    }
}

} // namespace
} // namespace qx_group_file

void GroupWalk_Run(Group* inGroup, GroupWalkKind inKind)
{
    const uint32 base = inGroup->mNode.mWorld->hw->mWalkDepth;
    if (inKind != kGroupWalkRun)
        GroupWalk_Enter(inGroup, inKind);
    qx_group_file::WalkFrom(inGroup, inGroup->mHead, inKind, base, base);
}

CalcListEntry* GroupWalk_NewList(uint32 inMaxNodes, uint32* outCapacity)
{
    // Every node and the end of every group, the root's included, and the
    // empty steps after the root's end that the render fetches ahead into.
    const uint32 capacity = 2 * inMaxNodes + 1 + qx_group_file::kFetchAhead;
    auto* list = static_cast<CalcListEntry*>(zalloc(capacity, sizeof(CalcListEntry)));
    *outCapacity = list ? capacity : 0;
    return list;
}

void GroupWalk_FreeList(CalcListEntry* inList)
{
    zfree(inList);
}

Unit** GroupWalk_NewUnitList(uint32 inMaxNodes, uint32* outCapacity)
{
    // Eight units a node, which most synths are well within, and no more
    // than half a million (4 MB of the host heap, which loaded sounds share).
    constexpr uint64 kMost = uint64(1) << 19;
    const uint64 wanted = 8 * uint64(inMaxNodes) + 64;
    const uint32 capacity = static_cast<uint32>(wanted < kMost ? wanted : kMost);
    auto* list = static_cast<Unit**>(zalloc(capacity, sizeof(Unit*)));
    *outCapacity = list ? capacity : 0;
    return list;
}

void GroupWalk_FreeUnitList(Unit** inList)
{
    zfree(inList);
}

// Does what the walk does at each step, in the same order; only where it
// finds the next node differs, as long as the tree stays as the list has it.
// The plain render (QX_RenderForms.h) walks the tree.
void GroupWalk_RunRoot(Group* inRoot)
{
    HiddenWorld* hw = inRoot->mNode.mWorld->hw;
    if (!QX_FastForm(kQXFast_CalcList)) {
        GroupWalk_Run(inRoot, kGroupWalkRun);
        return;
    }
    if (hw->mCalcList && (!hw->mCalcListValid || hw->mCalcListChanges != hw->mTreeChanges)) {
        hw->mCalcListValid = qx_group_file::BuildCalcList(inRoot);
        hw->mCalcListChanges = hw->mTreeChanges;
    }
    if (!hw->mCalcList || !hw->mCalcListValid) {
        GroupWalk_Run(inRoot, kGroupWalkRun);
        return;
    }

    const CalcListEntry* const list = hw->mCalcList;
    Unit* const* const units = hw->mCalcListUnits;
    GroupWalkFrame* const frames = hw->mWalkFrames;
    const uint32 capacity = hw->mWalkCapacity;
    const uint32 changes = hw->mTreeChanges;
    const uint32 base = hw->mWalkDepth;
    uint32 depth = base;
    Group* group = inRoot;
    const CalcListEntry* entry = list;
    // Each step fetches the memory of a step further on, so that a step's
    // lines have whole steps to arrive, however cold.
    using qx_group_file::kFetchAhead;
    const bool fetch = QX_FastForm(kQXFast_Prefetch);
    for (uint32 k = 0; fetch && k < kFetchAhead && entry[k].mNode; ++k)
        qx_group_file::prefetchStep(entry[k]);
    for (;;) {
        const uint32 count = entry->mNumUnits;
        if (count != kCalcListNode) {
            // A synth run from the list: its units, then the check the
            // walk makes after every node. The node it would go on to is
            // the next entry, as long as the tree is still the list's.
            if (fetch)
                qx_group_file::prefetchStep(entry[kFetchAhead]);
            graph_calc::calcTick(const_cast<Unit**>(units + entry->mSkip), count);
            ++entry;
            if (hw->mTreeChanges != changes) {
                qx_group_file::WalkFrom(group, entry->mNode, kGroupWalkRun, base, depth);
                return;
            }
            continue;
        }
        Node* child = entry->mNode;
        if (!child) {
            if (depth == base)
                return;
            group = frames[--depth].mGroup;
            hw->mWalkDepth = depth;
            ++entry;
            continue;
        }
        Node* next = child->mNext;
        if (fetch)
            qx_group_file::prefetchStep(entry[kFetchAhead]);
        const NodeCalcFunc calc = child->mCalcFunc;
        if (calc == &Graph_Calc) {
            graph_calc::calcBlock(reinterpret_cast<Graph*>(child));
            ++entry;
        } else if (child->mIsGroup) {
            uint32 kind;
            if (depth < capacity && qx_group_file::WalkKindOf(calc, &kind)) {
                if (kind != kGroupWalkRun) {
                    // A one-shot trace or dump prints as it walks.
                    qx_group_file::WalkFrom(group, child, kGroupWalkRun, base, depth);
                    return;
                }
                frames[depth] = GroupWalkFrame{group, next, kGroupWalkRun};
                hw->mWalkDepth = ++depth;
                group = reinterpret_cast<Group*>(child);
                ++entry;
                continue;
            }
            calc(child);
            entry = list + entry->mSkip;
        } else {
            calc(child);
            ++entry;
        }
        if (hw->mTreeChanges != changes) {
            qx_group_file::WalkFrom(group, next, kGroupWalkRun, base, depth);
            return;
        }
    }
}

void Group_Calc(Node* inNode)
{
    Group* group = reinterpret_cast<Group*>(inNode);
    World* world = inNode->mWorld;
    if (group == world->mTopGroup && world->hw->mWalkDepth == 0)
        GroupWalk_RunRoot(group);
    else
        GroupWalk_Run(group, kGroupWalkRun);
}

namespace qx_group_file {
namespace {

// Frees every child; the links are cleared first, so their "/n_end" carries
// no group or neighbours, and a group's own children go before it. A nested
// group keeps its links until its children are gone: they are the way back
// to its parent and the sibling after it.
void DeleteChildren(Group* inGroup)
{
    GroupWalk_TreeChanged(inGroup->mNode.mWorld->hw);
    Group* group = inGroup;
    Node* child = group->mHead;
    for (;;) {
        while (child) {
            Node* next = child->mNext;
            if (child->mIsGroup) {
                group = reinterpret_cast<Group*>(child);
                child = group->mHead;
                continue;
            }
            child->mPrev = nullptr;
            child->mNext = nullptr;
            child->mParent = nullptr;
            Node_Delete(child);
            child = next;
        }
        group->mHead = nullptr;
        group->mTail = nullptr;
        if (group == inGroup)
            return;
        Node* done = &group->mNode;
        group = done->mParent;
        child = done->mNext;
        done->mPrev = nullptr;
        done->mNext = nullptr;
        done->mParent = nullptr;
        done->mWorld->mNumGroups--;
        Node_Dtor(done);
    }
}

} // namespace
} // namespace qx_group_file

void Group_Dtor(Group* inGroup)
{
    qx_group_file::DeleteChildren(inGroup);
    inGroup->mNode.mWorld->mNumGroups--;
    Node_Dtor(&inGroup->mNode);
}

void Group_DeleteAll(Group* inGroup)
{
    qx_group_file::DeleteChildren(inGroup);
}

// Groups stay where they are, so the walk follows the parent links; each
// synth's next node is found before the synth goes.
void Group_DeepFreeGraphs(Group* inGroup)
{
    Node* node = inGroup->mHead;
    while (node) {
        if (node->mIsGroup) {
            node = GroupWalk_Next(node, inGroup);
            continue;
        }
        Node* next = GroupWalk_Next(node, inGroup);
        Node_Remove(node);
        Node_Delete(node);
        node = next;
    }
}

// --- Controls across a subtree ---

void Node_SetControl(Node* inNode, uint32 inIndex, float inValue)
{
    if (inNode->mIsGroup)
        Group_SetControl(reinterpret_cast<Group*>(inNode), inIndex, inValue);
    else
        Graph_SetControl(reinterpret_cast<Graph*>(inNode), inIndex, inValue);
}

void Node_SetControl(Node* inNode, int32 inHash, int32* inName, uint32 inIndex, float inValue)
{
    if (inNode->mIsGroup)
        Group_SetControl(reinterpret_cast<Group*>(inNode), inHash, inName, inIndex, inValue);
    else
        Graph_SetControl(reinterpret_cast<Graph*>(inNode), inHash, inName, inIndex, inValue);
}

void Node_MapControl(Node* inNode, uint32 inIndex, uint32 inBus)
{
    if (inNode->mIsGroup)
        Group_MapControl(reinterpret_cast<Group*>(inNode), inIndex, inBus);
    else
        Graph_MapControl(reinterpret_cast<Graph*>(inNode), inIndex, inBus);
}

void Node_MapControl(Node* inNode, int32 inHash, int32* inName, uint32 inIndex, uint32 inBus)
{
    if (inNode->mIsGroup)
        Group_MapControl(reinterpret_cast<Group*>(inNode), inHash, inName, inIndex, inBus);
    else
        Graph_MapControl(reinterpret_cast<Graph*>(inNode), inHash, inName, inIndex, inBus);
}

void Node_MapAudioControl(Node* inNode, uint32 inIndex, uint32 inBus)
{
    if (inNode->mIsGroup)
        Group_MapAudioControl(reinterpret_cast<Group*>(inNode), inIndex, inBus);
    else
        Graph_MapAudioControl(reinterpret_cast<Graph*>(inNode), inIndex, inBus);
}

void Node_MapAudioControl(Node* inNode, int32 inHash, int32* inName, uint32 inIndex, uint32 inBus)
{
    if (inNode->mIsGroup)
        Group_MapAudioControl(reinterpret_cast<Group*>(inNode), inHash, inName, inIndex, inBus);
    else
        Graph_MapAudioControl(reinterpret_cast<Graph*>(inNode), inHash, inName, inIndex, inBus);
}

namespace qx_group_file {
namespace {

// Applies inApply to every synth below inGroup, in tree order.
template <class Apply>
void ForEachGraph(Group* inGroup, Apply inApply)
{
    for (Node* node = inGroup->mHead; node; node = GroupWalk_Next(node, inGroup)) {
        if (!node->mIsGroup)
            inApply(reinterpret_cast<Graph*>(node));
    }
}

} // namespace
} // namespace qx_group_file

void Group_SetControl(Group* inGroup, uint32 inIndex, float inValue)
{
    qx_group_file::ForEachGraph(inGroup, [&](Graph* g) { Graph_SetControl(g, inIndex, inValue); });
}

void Group_SetControl(Group* inGroup, int32 inHash, int32* inName, uint32 inIndex, float inValue)
{
    qx_group_file::ForEachGraph(inGroup, [&](Graph* g) { Graph_SetControl(g, inHash, inName, inIndex, inValue); });
}

void Group_MapControl(Group* inGroup, uint32 inIndex, uint32 inBus)
{
    qx_group_file::ForEachGraph(inGroup, [&](Graph* g) { Graph_MapControl(g, inIndex, inBus); });
}

void Group_MapControl(Group* inGroup, int32 inHash, int32* inName, uint32 inIndex, uint32 inBus)
{
    qx_group_file::ForEachGraph(inGroup, [&](Graph* g) { Graph_MapControl(g, inHash, inName, inIndex, inBus); });
}

void Group_MapAudioControl(Group* inGroup, uint32 inIndex, uint32 inBus)
{
    qx_group_file::ForEachGraph(inGroup, [&](Graph* g) { Graph_MapAudioControl(g, inIndex, inBus); });
}

void Group_MapAudioControl(Group* inGroup, int32 inHash, int32* inName, uint32 inIndex, uint32 inBus)
{
    qx_group_file::ForEachGraph(inGroup, [&](Graph* g) { Graph_MapAudioControl(g, inHash, inName, inIndex, inBus); });
}
