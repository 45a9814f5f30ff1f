#pragma once

// Walking a group's subtree without growing the calling thread's stack. A
// tree may nest as deep as the node limit allows, and a device's callback
// thread has far less stack than the headless one, so no walk recurses per
// level: the render walk keeps its way back in frames the world allocates
// once for its node limit, and the walks that change nothing follow the
// parent links.

#include "synth/server/QX_Group.h"
#include "synth/server/QX_HiddenWorld.h"
#include "QX_Types.h"

// How the render walk treats the children of one group: run them, or also
// print the one-shot trace or dump lines before each.
enum GroupWalkKind : uint32 {
    kGroupWalkRun = 0,
    kGroupWalkTrace,
    kGroupWalkDump,
    kGroupWalkDumpControls
};

// Where the render walk resumes once a nested group is done.
struct GroupWalkFrame {
    Group* mGroup;
    Node* mNext; // read before the nested group ran, as a flat loop would
    uint32 mKind;
};

// One step of the render's flat list: a node in tree order, or a null node
// where the group entered last ends. A group's mSkip is the index just past
// its end, where the list goes on when the group is not entered.
struct CalcListEntry {
    Node* mNode;
    uint32 mSkip;
};

// Frames for a world of at most inMaxNodes nodes: groups nest no deeper than
// there are groups. Host heap, taken while the world is built.
GroupWalkFrame* GroupWalk_NewFrames(uint32 inMaxNodes, uint32* outCapacity);
void GroupWalk_FreeFrames(GroupWalkFrame* inFrames);

// Runs inGroup's subtree for one block, treating inGroup's own children the
// way inKind says.
void GroupWalk_Run(Group* inGroup, GroupWalkKind inKind);

// The render of the root for one block. It runs through a flat list of the
// tree, built again after the tree changed, so a block without changes
// reads no links; each node's calc function is still read as the node is
// reached. The moment the tree changes while the block runs (a node freed
// or moved by a done action or by its own calc), the rest of the block
// walks the tree from where the list stood, as if it had walked it all
// along: the order of execution is the walk's in every case.
void GroupWalk_RunRoot(Group* inRoot);

// Room for the flat list of a world of at most inMaxNodes nodes (each node
// and each group's end). Host heap, taken while the world is built.
CalcListEntry* GroupWalk_NewList(uint32 inMaxNodes, uint32* outCapacity);
void GroupWalk_FreeList(CalcListEntry* inList);

// Every change to the tree's links passes here, so the flat list knows
// it is out of date.
inline void GroupWalk_TreeChanged(HiddenWorld* inHidden)
{
    ++inHidden->mTreeChanges;
}

// The trace and dump lines of the walk (the tree dump's file): a group's
// header as its walk begins and its footer as it ends, and one child's line
// before the child runs.
void GroupWalk_Enter(Group* inGroup, GroupWalkKind inKind);
void GroupWalk_Leave(Group* inGroup, GroupWalkKind inKind);
void GroupWalk_ChildLine(Node* inChild, GroupWalkKind inKind);

// The node after inNode in depth-first order, staying inside inTop's subtree;
// inDescend false skips inNode's own children. Null when the subtree is done.
inline Node* GroupWalk_Next(Node* inNode, const Group* inTop, bool inDescend = true)
{
    if (inDescend && inNode->mIsGroup) {
        if (Node* head = reinterpret_cast<Group*>(inNode)->mHead)
            return head;
    }
    for (Node* n = inNode; n;) {
        if (n == &inTop->mNode)
            return nullptr;
        if (n->mNext)
            return n->mNext;
        Group* parent = n->mParent;
        if (!parent || parent == inTop)
            return nullptr;
        n = &parent->mNode;
    }
    return nullptr;
}
