// Node references in command arguments: an id, or a path string walked from
// a starting id.

#include "synth/server/QX_Commands.h"

#include "synth/server/QX_Errors.h"
#include "synth/server/QX_Group.h"
#include "synth/server/QX_MsgIter.h"
#include "QX_Node.h"
#include "synth/server/QX_NodeTree.h"
#include "synth/server/QX_WorldImpl.h"

namespace qx_node_refs_file {
namespace {

// One step of a path; null when the step finds no node.
Node* Step(Node* inNode, char inStep)
{
    // Head and tail exist only on groups, so those steps fail on a synth, as does 'u' on a node
    // without a parent. An empty group's head or tail is null as well.
    switch (inStep) {
    case 'h':
        return inNode->mIsGroup ? reinterpret_cast<Group*>(inNode)->mHead : nullptr;
    case 't':
        return inNode->mIsGroup ? reinterpret_cast<Group*>(inNode)->mTail : nullptr;
    case 'p':
        return inNode->mPrev;
    case 'n':
        return inNode->mNext;
    case 'u':
        return inNode->mParent ? &inNode->mParent->mNode : nullptr;
    // An unknown letter leaves the walk where it is rather than failing it.
    default:
        return inNode;
    }
}

} // namespace
} // namespace qx_node_refs_file

Node* Msg_GetNode(World* inWorld, qx_msg_iter& ioMsg)
{
    // Without a tag string the argument can only be read as a plain id. With a string tag, the
    // path comes first and the starting id second.
    if (ioMsg.tags && ioMsg.nextTag() == 's') {
        // A path that the data no longer holds ends the message: no node.
        const char* path = ioMsg.gets();
        const int32 id = ioMsg.geti();
        // Set before any lookup and on success too, so after a failed walk it holds the starting
        // id, not the node where the walk stopped.
        gMissingNodeID = id;
        if (!path)
            return nullptr;
        Node* node = World_GetNode(inWorld, id);
        // Stops at the first step that finds nothing. From group 1, "hn" gives its second child,
        // or null if it has just one; an empty path gives the starting node itself.
        for (const char* c = path; node && *c; ++c)
            node = qx_node_refs_file::Step(node, *c);
        return node;
    }
    const int32 id = ioMsg.geti();
    gMissingNodeID = id;
    return World_GetNode(inWorld, id);
}

Group* Msg_GetGroup(World* inWorld, qx_msg_iter& ioMsg)
{
    // The argument is consumed and its id recorded even when the node turns out to be a synth and
    // null is returned.
    Node* node = Msg_GetNode(inWorld, ioMsg);
    return node && node->mIsGroup ? reinterpret_cast<Group*>(node) : nullptr;
}

Graph* Msg_GetGraph(World* inWorld, qx_msg_iter& ioMsg)
{
    Node* node = Msg_GetNode(inWorld, ioMsg);
    // A group gives the same null as a missing node, so callers cannot tell the two apart.
    return node && !node->mIsGroup ? reinterpret_cast<Graph*>(node) : nullptr;
}

bool Cmd_CanMoveBeside(Node* inNode, Node* inTarget)
{
    // Both nodes must be non-null here. The parent test comes first because the check below needs
    // a destination group.
    if (!inTarget->mParent || inNode == inTarget || inNode->mID == 0)
        return false;
    // Moving beside the target means joining its parent, so that parent is what must not lie
    // inside the moved node.
    return Node_MoveAllowed(inNode, inTarget->mParent);
}

const char* AddActionName(int32 inAddAction)
{
    switch (inAddAction) {
    case kAddToHead: return "head";
    case kAddToTail: return "tail";
    case kAddBefore: return "before";
    case kAddAfter: return "after";
    case kAddReplace: return "replace";
    // Gives the refusal texts a printable string for any value.
    default: return "none";
    }
}

QXErr Cmd_RefuseAddAction(World* inWorld, int32 inAddAction)
{
    QX_SetFailDetail(inWorld, kQXErr_Failed,
                     "add action %d is none of 0 (head), 1 (tail), 2 (before), 3 (after) and 4 (replace)",
                     static_cast<int>(inAddAction));
    return kQXErr_Failed;
}

QXErr Cmd_RefuseBesideRoot(World* inWorld, int32 inAddAction)
{
    QX_SetFailDetail(inWorld, kQXErr_Failed,
                     "add action %d (%s) places a node beside its target, and the root group 0 has no place "
                     "beside it (add to its head, 0, or tail, 1)",
                     static_cast<int>(inAddAction), AddActionName(inAddAction));
    return kQXErr_Failed;
}

QXErr Msg_GetAddTarget(World* inWorld, qx_msg_iter& ioMsg, int32 inAddAction, QXErr inNotFoundErr,
                       Group** outGroup, Node** outNode)
{
    *outGroup = nullptr;
    *outNode = nullptr;
    switch (inAddAction) {
    case kAddToHead:
    case kAddToTail:
        *outGroup = Msg_GetGroup(inWorld, ioMsg);
        // Also reached when the id names a synth. This error is fixed, while the other actions
        // return the caller's inNotFoundErr.
        if (!*outGroup)
            return kQXErr_GroupNotFound;
        return kQXErr_None;
    case kAddBefore:
    case kAddAfter:
        *outNode = Msg_GetNode(inWorld, ioMsg);
        if (!*outNode)
            return inNotFoundErr;
        // The root has no parent to place a neighbour in.
        if (!(*outNode)->mParent)
            return Cmd_RefuseBesideRoot(inWorld, inAddAction);
        return kQXErr_None;
    case kAddReplace:
        *outNode = Msg_GetNode(inWorld, ioMsg);
        if (!*outNode)
            return inNotFoundErr;
        // Replacing needs a parent to link the new node into, and the root is refused by id as
        // well.
        if ((*outNode)->mID == 0 || !(*outNode)->mParent)
            return kQXErr_ReplaceRootGroup;
        return kQXErr_None;
    default:
        // Nothing has been read from the message at this point, and both outputs are still null.
        return Cmd_RefuseAddAction(inWorld, inAddAction);
    }
}
