// Groups: the shared group definition, creation, the render walk, group-wide
// freeing and passing controls down a subtree.

#include "QX_Group.h"

#include "QX_Errors.h"
#include "QX_GraphCalc.h"
#include "QX_GraphImpl.h"
#include "QX_GroupWalk.h"
#include "QX_HiddenWorld.h"
#include "QX_NodeTree.h"
#include "QX_Str.h"
#include "QX_World.h"
#include "QX_WorldImpl.h"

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

// Every child in order, the next sibling read before the child runs, so a
// child that frees itself while it runs does not break the walk. A nested
// group is entered in place and left through its frame, in the order a
// recursive walk would take.
void GroupWalk_Run(Group* inGroup, GroupWalkKind inKind)
{
    HiddenWorld* hw = inGroup->mNode.mWorld->hw;
    GroupWalkFrame* const frames = hw->mWalkFrames;
    const uint32 capacity = hw->mWalkCapacity;
    const uint32 base = hw->mWalkDepth;
    uint32 depth = base;

    Group* group = inGroup;
    uint32 kind = inKind;
    if (kind != kGroupWalkRun)
        GroupWalk_Enter(group, static_cast<GroupWalkKind>(kind));
    Node* child = group->mHead;
    for (;;) {
        while (child) {
            Node* next = child->mNext;
            if (kind == kGroupWalkRun) {
                // A synth's node, units and controls lie in one block:
                // fetching the next sibling's block while this one runs
                // hides most of the memory latency of walking many small
                // synths.
                if (next) {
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

void Group_Calc(Node* inNode)
{
    GroupWalk_Run(reinterpret_cast<Group*>(inNode), kGroupWalkRun);
}

namespace {

// Frees every child; the links are cleared first, so their "/n_end" carries
// no group or neighbours, and a group's own children go before it. A nested
// group keeps its links until its children are gone: they are the way back
// to its parent and the sibling after it.
void DeleteChildren(Group* inGroup)
{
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

void Group_Dtor(Group* inGroup)
{
    DeleteChildren(inGroup);
    inGroup->mNode.mWorld->mNumGroups--;
    Node_Dtor(&inGroup->mNode);
}

void Group_DeleteAll(Group* inGroup)
{
    DeleteChildren(inGroup);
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

void Group_SetControl(Group* inGroup, uint32 inIndex, float inValue)
{
    ForEachGraph(inGroup, [&](Graph* g) { Graph_SetControl(g, inIndex, inValue); });
}

void Group_SetControl(Group* inGroup, int32 inHash, int32* inName, uint32 inIndex, float inValue)
{
    ForEachGraph(inGroup, [&](Graph* g) { Graph_SetControl(g, inHash, inName, inIndex, inValue); });
}

void Group_MapControl(Group* inGroup, uint32 inIndex, uint32 inBus)
{
    ForEachGraph(inGroup, [&](Graph* g) { Graph_MapControl(g, inIndex, inBus); });
}

void Group_MapControl(Group* inGroup, int32 inHash, int32* inName, uint32 inIndex, uint32 inBus)
{
    ForEachGraph(inGroup, [&](Graph* g) { Graph_MapControl(g, inHash, inName, inIndex, inBus); });
}

void Group_MapAudioControl(Group* inGroup, uint32 inIndex, uint32 inBus)
{
    ForEachGraph(inGroup, [&](Graph* g) { Graph_MapAudioControl(g, inIndex, inBus); });
}

void Group_MapAudioControl(Group* inGroup, int32 inHash, int32* inName, uint32 inIndex, uint32 inBus)
{
    ForEachGraph(inGroup, [&](Graph* g) { Graph_MapAudioControl(g, inHash, inName, inIndex, inBus); });
}
