#pragma once

// Walking a group's subtree without growing the calling thread's stack. A
// tree may nest as deep as the node limit allows, and a device's callback
// thread has far less stack than the headless one, so no walk recurses per
// level: the render walk keeps its way back in frames the world allocates
// once for its node limit, and the walks that change nothing follow the
// parent links.

#include "QX_Group.h"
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

// Frames for a world of at most inMaxNodes nodes: groups nest no deeper than
// there are groups. Host heap, taken while the world is built.
GroupWalkFrame* GroupWalk_NewFrames(uint32 inMaxNodes, uint32* outCapacity);
void GroupWalk_FreeFrames(GroupWalkFrame* inFrames);

// Runs inGroup's subtree for one block, treating inGroup's own children the
// way inKind says.
void GroupWalk_Run(Group* inGroup, GroupWalkKind inKind);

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
