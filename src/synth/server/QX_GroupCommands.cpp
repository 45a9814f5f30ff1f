// Group creation, moves to a group's head or tail, emptying groups, and the
// tree dump and tree query.

#include "synth/server/QX_Commands.h"

#include "synth/server/QX_Errors.h"
#include "synth/server/QX_Group.h"
#include "synth/server/QX_MsgIter.h"
#include "synth/server/QX_NodeTree.h"
#include "synth/server/QX_Packet.h"
#include "synth/server/QX_WorldImpl.h"

#include <climits>
#include <stdexcept>
#include <string>

namespace qx_group_commands_file {
namespace {

// A repeated "/g_new" for a group that already stands exactly where it is
// asked for counts as carried out. One that stands anywhere else is not moved
// (a running tree's order is its signal flow) and is refused as a duplicate,
// rather than answered as if it had been placed.
Group* ExistingGroupInPlace(World* inWorld, int32 inID, int32 inAddAction, Group* inTargetGroup,
                            Node* inTargetNode)
{
    Node* existing = World_GetNode(inWorld, inID);
    if (!existing || !existing->mIsGroup || !existing->mParent)
        return nullptr;
    bool inPlace = false;
    switch (inAddAction) {
    case kAddToHead: inPlace = existing->mParent == inTargetGroup && inTargetGroup->mHead == existing; break;
    case kAddToTail: inPlace = existing->mParent == inTargetGroup && inTargetGroup->mTail == existing; break;
    case kAddBefore: inPlace = existing->mNext == inTargetNode; break;
    case kAddAfter: inPlace = existing->mPrev == inTargetNode; break;
    default: break;
    }
    return inPlace ? reinterpret_cast<Group*>(existing) : nullptr;
}

QXErr MoveToEnd(World* inWorld, int inSize, char* inData, bool inHead)
{
    qx_msg_iter msg(inSize, inData);
    while (msg.remain()) {
        Group* group = Msg_GetGroup(inWorld, msg);
        if (!group)
            return kQXErr_GroupNotFound;
        Node* node = Msg_GetNode(inWorld, msg);
        if (!node)
            return kQXErr_NodeNotFound;
        // A group never goes inside itself; asked before unlinking so the
        // refused node stays where it is.
        if (!Node_MoveAllowed(node, group))
            continue;
        Node_Remove(node);
        if (inHead)
            Group_AddHead(group, node);
        else
            Group_AddTail(group, node);
        Node_StateMsg(node, kNode_Move);
    }
    return kQXErr_None;
}

// The tag count is clipped so that a tree far too large for the packet still
// ends in the builder's overflow failure rather than in an int overflow.
int ClipTags(long long inCount)
{
    return inCount > INT_MAX / 2 ? INT_MAX / 2 : static_cast<int>(inCount);
}

} // namespace
} // namespace qx_group_commands_file

QXErr meth_g_new(World* inWorld, int inSize, char* inData, ReplyAddress*)
{
    qx_msg_iter msg(inSize, inData);
    while (msg.remain()) {
        const int32 newID = msg.geti();
        const int32 addAction = msg.geti();

        Group* targetGroup = nullptr;
        Node* targetNode = nullptr;
        const QXErr targetErr =
            Msg_GetAddTarget(inWorld, msg, addAction, kQXErr_TargetNodeNotFound, &targetGroup, &targetNode);
        if (targetErr != kQXErr_None)
            return targetErr;

        Group* group = nullptr;
        if (addAction == kAddReplace) {
            // Free the id first, so the new group may take the target's own.
            Node_RemoveID(targetNode);
            const QXErr err = Group_New(inWorld, newID, &group);
            if (err != kQXErr_None)
                return err;
            Node_Replace(&group->mNode, targetNode);
        } else {
            const QXErr err = Group_New(inWorld, newID, &group);
            if (err == kQXErr_DuplicateNodeID) {
                group = qx_group_commands_file::ExistingGroupInPlace(inWorld, newID, addAction, targetGroup, targetNode);
                if (!group)
                    return err;
                QX_ClearFailDetail(inWorld); // the group stands where it was asked for

            } else if (err != kQXErr_None) {
                return err;
            } else {
                switch (addAction) {
                case kAddToHead: Group_AddHead(targetGroup, &group->mNode); break;
                case kAddToTail: Group_AddTail(targetGroup, &group->mNode); break;
                case kAddBefore: Node_AddBefore(&group->mNode, targetNode); break;
                case kAddAfter: Node_AddAfter(&group->mNode, targetNode); break;
                }
            }
        }
        Node_StateMsg(&group->mNode, kNode_Go);
    }
    return kQXErr_None;
}

QXErr meth_p_new(World* inWorld, int inSize, char* inData, ReplyAddress* inReply)
{
    return meth_g_new(inWorld, inSize, inData, inReply);
}

QXErr meth_g_head(World* inWorld, int inSize, char* inData, ReplyAddress*)
{
    return qx_group_commands_file::MoveToEnd(inWorld, inSize, inData, true);
}

QXErr meth_g_tail(World* inWorld, int inSize, char* inData, ReplyAddress*)
{
    return qx_group_commands_file::MoveToEnd(inWorld, inSize, inData, false);
}

QXErr meth_g_freeAll(World* inWorld, int inSize, char* inData, ReplyAddress*)
{
    qx_msg_iter msg(inSize, inData);
    while (msg.remain()) {
        Group* group = Msg_GetGroup(inWorld, msg);
        if (!group)
            return kQXErr_GroupNotFound;
        Group_DeleteAll(group);
    }
    return kQXErr_None;
}

QXErr meth_g_deepFree(World* inWorld, int inSize, char* inData, ReplyAddress*)
{
    qx_msg_iter msg(inSize, inData);
    while (msg.remain()) {
        Group* group = Msg_GetGroup(inWorld, msg);
        if (!group)
            return kQXErr_GroupNotFound;
        Group_DeepFreeGraphs(group);
    }
    return kQXErr_None;
}

QXErr meth_g_dumpTree(World* inWorld, int inSize, char* inData, ReplyAddress*)
{
    qx_msg_iter msg(inSize, inData);
    while (msg.remain()) {
        Group* group = Msg_GetGroup(inWorld, msg);
        if (!group)
            return kQXErr_GroupNotFound;
        if (msg.geti())
            Group_DumpTreeAndControls(group);
        else
            Group_DumpTree(group);
    }
    return kQXErr_None;
}

QXErr meth_g_queryTree(World* inWorld, int inSize, char* inData, ReplyAddress* inReply)
{
    qx_msg_iter msg(inSize, inData);
    while (msg.remain()) {
        Group* group = Msg_GetGroup(inWorld, msg);
        if (!group)
            return kQXErr_GroupNotFound;
        const bool withControls = msg.geti() != 0;

        big_qxpacket packet;
        packet.adds("/g_queryTree.reply");
        // Characters of the tag string: the comma, the flag, the group's two
        // and what the counting walk finds below it. maketags adds room for
        // the terminator.
        if (withControls) {
            int nodeTags = 1; // the group itself
            int controlTags = 0;
            Group_CountNodeAndControlTags(group, &nodeTags, &controlTags);
            packet.maketags(qx_group_commands_file::ClipTags(2 + 2LL * nodeTags + controlTags));
        } else {
            int nodeTags = 0;
            Group_CountNodeTags(group, &nodeTags);
            packet.maketags(qx_group_commands_file::ClipTags(4LL + nodeTags));
        }
        // A reply that does not fit, the builder's or what the transport
        // carries, is refused with the reason instead of being lost on the way.
        const auto tooLarge = [&] {
            return std::runtime_error("buffer overflow: the tree of group " + std::to_string(Node_PublicID(&group->mNode))
                                      + " is too large for one reply");
        };
        try {
            packet.addtag('i');
            packet.addi(withControls ? 1 : 0);
            if (withControls)
                Group_QueryTreeAndControls(group, &packet);
            else
                Group_QueryTree(group, &packet);
        } catch (const std::runtime_error&) {
            throw tooLarge();
        }
        if (!QX_ReplyReaches(packet.size()))
            throw tooLarge();

        const QXErr err = SendReplyPacket(inWorld, inReply, packet.data(), packet.size());
        if (err != kQXErr_None)
            return err;
    }
    return kQXErr_None;
}
