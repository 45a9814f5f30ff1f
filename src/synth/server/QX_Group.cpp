// Groups: the shared group definition, creation, calculation, group-wide
// freeing and passing controls down a subtree.

#include "QX_Group.h"

#include "QX_Errors.h"
#include "QX_GraphCalc.h"
#include "QX_GraphImpl.h"
#include "QX_NodeTree.h"
#include "QX_Str.h"
#include "QX_World.h"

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

void Group_Calc(Node* inNode)
{
    // The next sibling is read before the call, so a child that frees itself
    // while it runs does not break the walk.
    Node* child = reinterpret_cast<Group*>(inNode)->mHead;
    while (child) {
        Node* next = child->mNext;
        // A synth's node, units and controls lie in one block: fetching the
        // next sibling's block while this one runs hides most of the
        // memory latency of walking many small synths.
        if (next) {
            const char* p = reinterpret_cast<const char*>(next);
            for (int line = 0; line < 24; ++line)
                __builtin_prefetch(p + 64 * line);
        }
        const NodeCalcFunc calc = child->mCalcFunc;
        if (calc == &Graph_Calc)
            graph_calc::calcBlock(reinterpret_cast<Graph*>(child));
        else
            calc(child);
        child = next;
    }
}

namespace {

// Frees every child; the links are cleared first, so their "/n_end" carries
// no group or neighbours.
void DeleteChildren(Group* inGroup)
{
    Node* child = inGroup->mHead;
    while (child) {
        Node* next = child->mNext;
        child->mPrev = nullptr;
        child->mNext = nullptr;
        child->mParent = nullptr;
        Node_Delete(child);
        child = next;
    }
    inGroup->mHead = nullptr;
    inGroup->mTail = nullptr;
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

void Group_DeepFreeGraphs(Group* inGroup)
{
    Node* child = inGroup->mHead;
    while (child) {
        Node* next = child->mNext;
        if (child->mIsGroup) {
            Group_DeepFreeGraphs(reinterpret_cast<Group*>(child));
        } else {
            Node_Remove(child);
            Node_Delete(child);
        }
        child = next;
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

void Group_SetControl(Group* inGroup, uint32 inIndex, float inValue)
{
    for (Node* child = inGroup->mHead; child; child = child->mNext)
        Node_SetControl(child, inIndex, inValue);
}

void Group_SetControl(Group* inGroup, int32 inHash, int32* inName, uint32 inIndex, float inValue)
{
    for (Node* child = inGroup->mHead; child; child = child->mNext)
        Node_SetControl(child, inHash, inName, inIndex, inValue);
}

void Group_MapControl(Group* inGroup, uint32 inIndex, uint32 inBus)
{
    for (Node* child = inGroup->mHead; child; child = child->mNext)
        Node_MapControl(child, inIndex, inBus);
}

void Group_MapControl(Group* inGroup, int32 inHash, int32* inName, uint32 inIndex, uint32 inBus)
{
    for (Node* child = inGroup->mHead; child; child = child->mNext)
        Node_MapControl(child, inHash, inName, inIndex, inBus);
}

void Group_MapAudioControl(Group* inGroup, uint32 inIndex, uint32 inBus)
{
    for (Node* child = inGroup->mHead; child; child = child->mNext)
        Node_MapAudioControl(child, inIndex, inBus);
}

void Group_MapAudioControl(Group* inGroup, int32 inHash, int32* inName, uint32 inIndex, uint32 inBus)
{
    for (Node* child = inGroup->mHead; child; child = child->mNext)
        Node_MapAudioControl(child, inHash, inName, inIndex, inBus);
}
