// Node records: creation and ids, linking, freeing and run state.

#include "synth/server/QX_NodeTree.h"

#include "synth/common/QX_HashTable.h"
#include "synth/server/QX_Errors.h"
#include "synth/server/QX_GraphImpl.h"
#include "synth/server/QX_GroupWalk.h"
#include "synth/server/QX_HiddenWorld.h"
#include "synth/server/QX_Log.h"
#include "synth/server/QX_NodeRunState.h"
#include "synth/common/QX_Str.h"
#include "synth/server/QX_WorldImpl.h"

namespace qx_node_file {
namespace {

// Hidden ids step down by 8 from the world's counter and keep the sign bit,
// so they stay negative even after the counter wraps. Unsigned arithmetic
// keeps the wrap defined.
int32 NextHiddenID(World* inWorld)
{
    HiddenWorld* hw = inWorld->hw;
    const uint32 next = (static_cast<uint32>(hw->mHiddenID) - 8u) | 0x80000000u;
    hw->mHiddenID = static_cast<int32>(next);
    return hw->mHiddenID;
}

// Joins the neighbours of a linked node and clears its links.
void Unlink(Node* inNode)
{
    GroupWalk_TreeChanged(inNode->mWorld->hw);
    Group* parent = inNode->mParent;
    Node* prev = inNode->mPrev;
    Node* next = inNode->mNext;
    if (prev)
        prev->mNext = next;
    else
        parent->mHead = next;
    if (next)
        next->mPrev = prev;
    else
        parent->mTail = prev;
    inNode->mPrev = nullptr;
    inNode->mNext = nullptr;
    inNode->mParent = nullptr;
}

// A node being linked must not still hang elsewhere, or its old neighbours
// would keep pointing at it.
bool PrepareToLink(Node* inNode, Group* inDest)
{
    if (inNode->mID == 0 || !Node_MoveAllowed(inNode, inDest))
        return false;
    if (inNode->mParent)
        Unlink(inNode);
    return true;
}

} // namespace
} // namespace qx_node_file

// --- Creation ---

QXErr Node_New(World* inWorld, NodeDef* inDef, int32 inID, Node** outNode)
{
    if (inID < 0) {
        if (inID != -1) {
            qx_log("[Node_New] ERROR: Reserved node ID: %d", inID);
            QX_SetFailDetail(inWorld, kQXErr_ReservedNodeID, "%d (-1 asks for one the server picks)",
                             static_cast<int>(inID));
            return kQXErr_ReservedNodeID;
        }
        inID = qx_node_file::NextHiddenID(inWorld);
    }

    if (World_GetNode(inWorld, inID)) {
        qx_log("[Node_New] ERROR: Duplicate node ID: %d", inID);
        QX_SetFailDetail(inWorld, kQXErr_DuplicateNodeID, "%d", static_cast<int>(inID));
        return kQXErr_DuplicateNodeID;
    }

    Node* node = static_cast<Node*>(World_Alloc(inWorld, inDef->mAllocSize));
    if (!node) {
        qx_log("[Node_New] FATAL: World_Alloc returned NULL - OUT OF MEMORY!");
        return kQXErr_OutOfRealTimeMemory;
    }

    node->mWorld = inWorld;
    node->mDef = inDef;
    node->mCalcFunc = nullptr;
    node->mPrev = nullptr;
    node->mNext = nullptr;
    node->mParent = nullptr;
    node->mIsGroup = 0;
    node->mID = inID;
    node->mHash = Hash(inID);

    if (!World_AddNode(inWorld, node)) {
        qx_log("[Node_New] ERROR: World_AddNode failed - too many nodes");
        QX_SetFailDetail(inWorld, kQXErr_TooManyNodes, "the server holds %d (-n)",
                         static_cast<int>(inWorld->hw->mNodeLib->mMaxItems));
        World_Free(inWorld, node);
        return kQXErr_TooManyNodes;
    }

    inWorld->hw->mRecentID = inID;
    *outNode = node;
    return kQXErr_None;
}

// --- Linking ---

bool Node_MoveAllowed(Node* inNode, Group* inDest)
{
    if (!inNode->mIsGroup || !inDest)
        return true;
    // An empty group can hold nothing, so only the destination itself could
    // be it: a group made in a deep tree is placed without a walk to the root.
    if (!reinterpret_cast<Group*>(inNode)->mHead && &inDest->mNode != inNode)
        return true;
    for (Node* g = &inDest->mNode; g; g = g->mParent ? &g->mParent->mNode : nullptr) {
        if (g == inNode) {
            qx_log("[Node] refused to move group %d into itself or its own subgroup %d", inNode->mID,
                   inDest->mNode.mID);
            return false;
        }
    }
    return true;
}

void Group_AddHead(Group* inGroup, Node* inChild)
{
    if (!qx_node_file::PrepareToLink(inChild, inGroup))
        return;
    GroupWalk_TreeChanged(inChild->mWorld->hw);
    inChild->mPrev = nullptr;
    inChild->mNext = inGroup->mHead;
    if (inGroup->mHead)
        inGroup->mHead->mPrev = inChild;
    else
        inGroup->mTail = inChild;
    inGroup->mHead = inChild;
    inChild->mParent = inGroup;
}

void Group_AddTail(Group* inGroup, Node* inChild)
{
    if (!qx_node_file::PrepareToLink(inChild, inGroup))
        return;
    GroupWalk_TreeChanged(inChild->mWorld->hw);
    inChild->mNext = nullptr;
    inChild->mPrev = inGroup->mTail;
    if (inGroup->mTail)
        inGroup->mTail->mNext = inChild;
    else
        inGroup->mHead = inChild;
    inGroup->mTail = inChild;
    inChild->mParent = inGroup;
}

void Node_AddBefore(Node* inNode, Node* inBeforeThisOne)
{
    Group* parent = inBeforeThisOne->mParent;
    if (!parent || inNode == inBeforeThisOne || !qx_node_file::PrepareToLink(inNode, parent))
        return;
    GroupWalk_TreeChanged(inNode->mWorld->hw);
    // Unlinking the node may have changed the target's neighbours.
    Node* prev = inBeforeThisOne->mPrev;
    inNode->mParent = parent;
    inNode->mPrev = prev;
    inNode->mNext = inBeforeThisOne;
    if (prev)
        prev->mNext = inNode;
    else
        parent->mHead = inNode;
    inBeforeThisOne->mPrev = inNode;
}

void Node_AddAfter(Node* inNode, Node* inAfterThisOne)
{
    Group* parent = inAfterThisOne->mParent;
    if (!parent || inNode == inAfterThisOne || !qx_node_file::PrepareToLink(inNode, parent))
        return;
    GroupWalk_TreeChanged(inNode->mWorld->hw);
    Node* next = inAfterThisOne->mNext;
    inNode->mParent = parent;
    inNode->mNext = next;
    inNode->mPrev = inAfterThisOne;
    if (next)
        next->mPrev = inNode;
    else
        parent->mTail = inNode;
    inAfterThisOne->mNext = inNode;
}

void Node_Replace(Node* inNode, Node* inReplaceThisOne)
{
    Group* parent = inReplaceThisOne->mParent;
    if (!parent || inNode == inReplaceThisOne || !qx_node_file::PrepareToLink(inNode, parent))
        return;
    GroupWalk_TreeChanged(inNode->mWorld->hw);
    Node* prev = inReplaceThisOne->mPrev;
    Node* next = inReplaceThisOne->mNext;
    inNode->mParent = parent;
    inNode->mPrev = prev;
    inNode->mNext = next;
    if (prev)
        prev->mNext = inNode;
    else
        parent->mHead = inNode;
    if (next)
        next->mPrev = inNode;
    else
        parent->mTail = inNode;
    inReplaceThisOne->mParent = nullptr;
    inReplaceThisOne->mPrev = nullptr;
    inReplaceThisOne->mNext = nullptr;
    if (inReplaceThisOne->mID != 0)
        Node_Delete(inReplaceThisOne);
}

void Node_Remove(Node* inNode)
{
    if (inNode->mParent)
        qx_node_file::Unlink(inNode);
}

// --- Freeing ---

void Node_Delete(Node* inNode)
{
    if (inNode->mID == 0)
        return;
    if (inNode->mIsGroup)
        Group_Dtor(reinterpret_cast<Group*>(inNode));
    else
        Graph_Delete(reinterpret_cast<Graph*>(inNode));
}

void Node_Dtor(Node* inNode)
{
    World* world = inNode->mWorld;
    Node_StateMsg(inNode, kNode_End);
    if (inNode->mParent)
        qx_node_file::Unlink(inNode);
    World_RemoveNode(world, inNode);
    World_Free(world, inNode);
}

void Node_End(Node* inNode)
{
    if (inNode->mID == 0) {
        // The root must keep being calculated, so ending it ends what it holds.
        Group* root = reinterpret_cast<Group*>(inNode);
        for (Node* child = root->mHead; child; child = child->mNext)
            child->mCalcFunc = Node_Delete;
        GroupWalk_TreeChanged(inNode->mWorld->hw);
        return;
    }
    if (inNode->mCalcFunc != Node_Delete)
        GroupWalk_TreeChanged(inNode->mWorld->hw);
    inNode->mCalcFunc = Node_Delete;
}

void Node_RemoveID(Node* inNode)
{
    if (inNode->mID == 0)
        return;
    World* world = inNode->mWorld;
    if (!World_RemoveNode(world, inNode))
        throw static_cast<int>(kQXErr_Failed);
    Node_StateMsg(inNode, kNode_End);

    inNode->mID = qx_node_file::NextHiddenID(world);
    inNode->mHash = Hash(inNode->mID);
    if (!World_AddNode(world, inNode)) {
        qx_log("mysterious failure in Node_RemoveID\n");
        Node_Delete(inNode);
        throw static_cast<int>(kQXErr_Failed);
    }
    // The mirror dropped the old id; keep the node visible under the new one.
    // A hidden id posts nothing to clients.
    Node_StateMsg(inNode, kNode_Go);
}

// --- Run state ---

void Node_NullCalc(Node*) {}

namespace qx_node_file {
namespace {

bool IsPaused(NodeCalcFunc inCalc)
{
    return inCalc == Node_NullCalc || inCalc == Graph_NullFirstCalc;
}

} // namespace
} // namespace qx_node_file

// Shared by Node_SetRun and the done actions. A synth paused before its units
// exist keeps that state, or a later resume would calculate units that were
// never constructed; a node marked for freeing stays marked. The root is
// never paused.
void Node_Pause(Node* inNode)
{
    const NodeCalcFunc calc = inNode->mCalcFunc;
    if (inNode->mID == 0 || qx_node_file::IsPaused(calc) || calc == Node_Delete)
        return;
    inNode->mCalcFunc = calc == Graph_FirstCalc ? Graph_NullFirstCalc : Node_NullCalc;
    GroupWalk_TreeChanged(inNode->mWorld->hw);
    Node_StateMsg(inNode, kNode_Off);
}

void Node_Resume(Node* inNode)
{
    if (inNode->mCalcFunc != Node_NullCalc)
        return;
    inNode->mCalcFunc = inNode->mIsGroup ? Group_Calc : Graph_Calc;
    GroupWalk_CalcStarted(inNode->mWorld->hw);
    Node_StateMsg(inNode, kNode_On);
}

void Node_SetRun(Node* inNode, int inRun)
{
    if (inRun)
        Node_Resume(inNode);
    else
        Node_Pause(inNode);
}
