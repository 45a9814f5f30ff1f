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
//
// A synth that calculated normally, one tick a block, when the list was
// built is run from the list itself: its calc units lie in the world's list
// of units from the index its mSkip holds (mNumUnits of them, without a
// Control whose outputs are its controls), and mLines says which cache
// lines of its block they touch (Graph::mCalcLines), so the render reads
// nothing of the node to run it and fetches ahead no more than it will use.
// Any other node has mNumUnits kCalcListNode and runs through its calc
// function, read as it is reached.
struct CalcListEntry {
    Node* mNode;
    uint64 mLines;
    uint32 mSkip; // a group's end; a synth run from the list, its first unit
    uint32 mNumUnits;
};
inline constexpr uint32 kCalcListNode = ~uint32(0);

// Frames for a world of at most inMaxNodes nodes: groups nest no deeper than
// there are groups. Host heap, taken while the world is built.
GroupWalkFrame* GroupWalk_NewFrames(uint32 inMaxNodes, uint32* outCapacity);
void GroupWalk_FreeFrames(GroupWalkFrame* inFrames);

// Runs inGroup's subtree for one block, treating inGroup's own children the
// way inKind says.
void GroupWalk_Run(Group* inGroup, GroupWalkKind inKind);

// The render of the root for one block. It runs through a flat list of the
// tree, built again after the tree changed, so a block without changes
// reads no links, and a synth that calculates normally is run from the list
// (above). The moment the tree changes while the block runs (a node freed
// or moved by a done action or by its own calc, a synth paused or ended),
// the rest of the block walks the tree from where the list stood, as if it
// had walked it all along: the order of execution is the walk's in every
// case.
void GroupWalk_RunRoot(Group* inRoot);

// Room for the flat list of a world of at most inMaxNodes nodes (each node
// and each group's end), and for the units of the synths it runs (a synth
// whose units no longer fit runs through its calc function). Host heap,
// taken while the world is built.
CalcListEntry* GroupWalk_NewList(uint32 inMaxNodes, uint32* outCapacity);
void GroupWalk_FreeList(CalcListEntry* inList);
Unit** GroupWalk_NewUnitList(uint32 inMaxNodes, uint32* outCapacity);
void GroupWalk_FreeUnitList(Unit** inList);

// Every change to the tree's links passes here, and every change that stops
// a synth calculating as the list runs it (paused, ended, traced, a control
// read where it was not), so the flat list knows it is out of date and a
// block in progress goes on walking the tree.
inline void GroupWalk_TreeChanged(HiddenWorld* inHidden)
{
    ++inHidden->mTreeChanges;
}

// A node that starts calculating normally (resumed, built, traced once):
// the list, which still runs it through its calc function, is built again
// for the next block so that it runs from the list.
inline void GroupWalk_CalcStarted(HiddenWorld* inHidden)
{
    inHidden->mCalcListValid = false;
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
