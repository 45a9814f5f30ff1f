// The tree as clients see it in notifications and replies. A node with a
// hidden id is one its client chose not to follow, so its id is never shown:
// neighbours and group ends skip it, a hidden group's children stand in its
// place, and a hidden node's own id is shown as -1.

#include "synth/server/QX_NodeTree.h"

#include "synth/server/QX_Group.h"
#include "synth/server/QX_GroupWalk.h"

namespace qx_node_visible_file {
namespace {

inline bool Visible(const Node* inNode)
{
    return inNode->mID >= 0;
}

inline Group* AsGroup(Node* inNode)
{
    return reinterpret_cast<Group*>(inNode);
}

// The last visible node of inGroup's children, a hidden group's own last
// visible one standing in for it; walked without recursion, since groups
// may nest as deep as the node limit.
Node* LastVisibleBelow(Group* inGroup)
{
    Node* n = inGroup->mTail;
    while (n) {
        if (Visible(n))
            return n;
        if (n->mIsGroup && AsGroup(n)->mTail) {
            n = AsGroup(n)->mTail;
            continue;
        }
        while (!n->mPrev) {
            Group* parent = n->mParent;
            if (!parent || parent == inGroup)
                return nullptr;
            n = &parent->mNode;
        }
        n = n->mPrev;
    }
    return nullptr;
}

} // namespace
} // namespace qx_node_visible_file

int32 Node_PublicID(const Node* inNode)
{
    return inNode && inNode->mID >= 0 ? inNode->mID : -1;
}

Group* Node_VisibleParent(const Node* inNode)
{
    Group* parent = inNode->mParent;
    while (parent && !qx_node_visible_file::Visible(&parent->mNode))
        parent = parent->mNode.mParent;
    return parent;
}

Node* Group_VisibleHead(Group* inGroup)
{
    // Depth first, a visible node ends the search before its children are
    // reached: only hidden groups are looked into.
    for (Node* n = inGroup->mHead; n; n = GroupWalk_Next(n, inGroup))
        if (qx_node_visible_file::Visible(n))
            return n;
    return nullptr;
}

Node* Group_VisibleTail(Group* inGroup)
{
    return qx_node_visible_file::LastVisibleBelow(inGroup);
}

Node* Node_VisibleNext(const Node* inNode)
{
    for (const Node* n = inNode; n;) {
        for (Node* s = n->mNext; s; s = s->mNext) {
            if (qx_node_visible_file::Visible(s))
                return s;
            if (s->mIsGroup)
                if (Node* v = Group_VisibleHead(qx_node_visible_file::AsGroup(s)))
                    return v;
        }
        const Group* parent = n->mParent;
        if (!parent || qx_node_visible_file::Visible(&parent->mNode))
            return nullptr;
        n = &parent->mNode;
    }
    return nullptr;
}

Node* Node_VisiblePrev(const Node* inNode)
{
    for (const Node* n = inNode; n;) {
        for (Node* s = n->mPrev; s; s = s->mPrev) {
            if (qx_node_visible_file::Visible(s))
                return s;
            if (s->mIsGroup)
                if (Node* v = qx_node_visible_file::LastVisibleBelow(qx_node_visible_file::AsGroup(s)))
                    return v;
        }
        const Group* parent = n->mParent;
        if (!parent || qx_node_visible_file::Visible(&parent->mNode))
            return nullptr;
        n = &parent->mNode;
    }
    return nullptr;
}

int32 Group_VisibleChildren(Group* inGroup)
{
    int32 count = 0;
    for (Node* n = inGroup->mHead; n;) {
        const bool visible = qx_node_visible_file::Visible(n);
        count += visible ? 1 : 0;
        n = GroupWalk_Next(n, inGroup, !visible);
    }
    return count;
}
