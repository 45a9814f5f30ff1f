// Synth creation and the commands that act on nodes one by one. Tree changes
// reach clients as node notifications, never as replies.

#include "synth/server/QX_Commands.h"

#include "synth/common/LogText.h"
#include "synth/server/QX_Errors.h"
#include "synth/server/QX_GraphDef.h"
#include "synth/server/QX_GraphImpl.h"
#include "synth/server/QX_Group.h"
#include "synth/server/QX_MsgIter.h"
#include "synth/server/QX_NodeTree.h"
#include "synth/server/QX_WorldImpl.h"
#include "synth/server/QX_UnitDef.h"

#include <stdexcept>
#include <string>

namespace qx_node_commands_file {
namespace {

// Carries out the pending move of "/n_before" or "/n_after".
void MoveBeside(Node* inNode, Node* inTarget, bool inBefore)
{
    // Tested while the node is still linked, so a refused move leaves it in its old place and
    // sends no notification.
    if (!Cmd_CanMoveBeside(inNode, inTarget))
        return;
    Node_Remove(inNode);
    if (inBefore)
        Node_AddBefore(inNode, inTarget);
    else
        Node_AddAfter(inNode, inTarget);
    Node_StateMsg(inNode, kNode_Move);
}

// Holds one move pending and carries it out when a pair naming another node arrives. The pairs
// (5,1) (5,2) (6,5) put 5 beside 2 and then 6 beside 5; the move beside 1 never happens.
QXErr MoveNodes(World* inWorld, int inSize, char* inData, bool inBefore)
{
    qx_msg_iter msg(inSize, inData);
    Node* prevNode = nullptr;
    Node* prevTarget = nullptr;
    while (msg.remain()) {
        // Both IDs are read before either is tested, so a pair with an unknown node is dropped
        // whole and the pending move stays as it was.
        Node* node = Msg_GetNode(inWorld, msg);
        Node* target = Msg_GetNode(inWorld, msg);
        if (!node || !target)
            continue;
        // Only the last of consecutive pairs naming the same node counts.
        if (prevNode && prevNode != node)
            MoveBeside(prevNode, prevTarget, inBefore);
        prevNode = node;
        prevTarget = target;
    }
    // No later pair follows to release the last pending move, so it is carried out here.
    if (prevNode)
        MoveBeside(prevNode, prevTarget, inBefore);
    return kQXErr_None;
}

} // namespace
} // namespace qx_node_commands_file

// Everything that can be refused early (name, definition, target) is settled before Graph_New, so
// those returns have nothing to undo. From the linking step on, a failure has to go through
// Graph_Discard.
QXErr meth_s_do_new(World* inWorld, int inSize, char* inData, bool inArgType)
{
    qx_msg_iter msg(inSize, inData);
    if (msg.remain() == 0 || (msg.tags && msg.nextTag() != 's'))
        return kQXErr_WrongArgType;
    int32* defName = msg.gets4();
    if (!defName)
        return kQXErr_WrongArgType;
    const int32 nodeID = msg.geti();
    const int32 addAction = msg.geti();

    GraphDef* def = World_GetGraphDef(inWorld, defName);
    if (!def) {
        // One escaped copy of the name serves both the log and the fail detail, where the format
        // keeps at most 64 bytes of it.
        const LogShown shown(reinterpret_cast<const char*>(defName));
        qxprintf("*** ERROR: SynthDef %s not found\n", shown.c_str());
        QX_SetFailDetail(inWorld, kQXErr_SynthDefNotFound, "\"%.64s\"", shown.c_str());
        return kQXErr_SynthDefNotFound;
    }

    Group* targetGroup = nullptr;
    Node* targetNode = nullptr;
    const QXErr targetErr =
        Msg_GetAddTarget(inWorld, msg, addAction, kQXErr_NodeNotFound, &targetGroup, &targetNode);
    if (targetErr != kQXErr_None)
        return targetErr;

    Graph* graph = nullptr;
    // Takes the same iterator, already past the target, so what is left in the message belongs to
    // the new synth.
    const QXErr err = Graph_New(inWorld, def, nodeID, &msg, &graph, inArgType);
    if (err != kQXErr_None)
        return err;

    Node* node = &graph->mNode;
    // There is no default case: an action outside these five must already have been refused by
    // Msg_GetAddTarget, or the graph would stay unlinked.
    switch (addAction) {
    case kAddToHead: Group_AddHead(targetGroup, node); break;
    case kAddToTail: Group_AddTail(targetGroup, node); break;
    case kAddBefore: Node_AddBefore(node, targetNode); break;
    case kAddAfter: Node_AddAfter(node, targetNode); break;
    // The node it replaces goes only once the new synth has its memory.
    case kAddReplace: Node_AddBefore(node, targetNode); break;
    }
    // Units are built before the synth is announced, so one whose memory the
    // pool cannot give is refused outright instead of playing silence.
    const int32 refused = Graph_BuildUnits(graph);
    // A negative result means no unit was refused; zero or more is the index of the one that was.
    if (refused >= 0) {
        std::string text = "out of real time memory: unit " + std::to_string(refused) + " "
            + reinterpret_cast<const char*>(Graph_DefUnit(graph, static_cast<uint32>(refused))->mUnitDef->mUnitDefName) + " of "
            + reinterpret_cast<const char*>(def->mNodeDef.mName);
        // The text reads the unit's name through the graph, so it is finished before the discard.
        // For kAddReplace the old node has not been touched yet and stays in the tree.
        Graph_Discard(graph);
        throw std::runtime_error(text);
    }
    if (addAction == kAddReplace)
        Node_Replace(node, targetNode);
    Node_StateMsg(node, kNode_Go);
    Graph_InitUnits(graph);
    return kQXErr_None;
}

QXErr meth_s_new(World* inWorld, int inSize, char* inData, ReplyAddress*)
{
    return meth_s_do_new(inWorld, inSize, inData, true);
}

QXErr meth_s_newargs(World* inWorld, int inSize, char* inData, ReplyAddress*)
{
    // Differs from meth_s_new only in this flag, which is handed on to Graph_New.
    return meth_s_do_new(inWorld, inSize, inData, false);
}

QXErr meth_s_noid(World* inWorld, int inSize, char* inData, ReplyAddress*)
{
    qx_msg_iter msg(inSize, inData);
    while (msg.remain()) {
        Node* node = Msg_GetNode(inWorld, msg);
        // Unknown IDs and groups are passed over and the rest of the list still runs.
        if (node && !node->mIsGroup)
            Node_RemoveID(node);
    }
    return kQXErr_None;
}

// Works as it reads, with no rollback: for IDs 1, 99, 2 with 99 unknown, node 1 is deleted, the
// error is returned and node 2 is left alone.
QXErr meth_n_free(World* inWorld, int inSize, char* inData, ReplyAddress*)
{
    qx_msg_iter msg(inSize, inData);
    while (msg.remain()) {
        Node* node = Msg_GetNode(inWorld, msg);
        if (!node)
            return kQXErr_NodeNotFound;
        Node_Delete(node);
    }
    return kQXErr_None;
}

QXErr meth_n_run(World* inWorld, int inSize, char* inData, ReplyAddress*)
{
    qx_msg_iter msg(inSize, inData);
    while (msg.remain()) {
        Node* node = Msg_GetNode(inWorld, msg);
        if (!node)
            return kQXErr_NodeNotFound;
        // Arguments come in pairs of node and run flag; pairs before an unknown node stay applied.
        Node_SetRun(node, msg.geti());
    }
    return kQXErr_None;
}

QXErr meth_n_trace(World* inWorld, int inSize, char* inData, ReplyAddress*)
{
    qx_msg_iter msg(inSize, inData);
    while (msg.remain()) {
        Node* node = Msg_GetNode(inWorld, msg);
        if (!node)
            return kQXErr_NodeNotFound;
        // For a group this only swaps its calc function, and only if that is Group_Calc, so its
        // lines appear when the group next calculates.
        Node_Trace(node);
    }
    return kQXErr_None;
}

QXErr meth_n_query(World* inWorld, int inSize, char* inData, ReplyAddress*)
{
    qx_msg_iter msg(inSize, inData);
    while (msg.remain()) {
        Node* node = Msg_GetNode(inWorld, msg);
        if (!node)
            return kQXErr_NodeNotFound;
        Node_StateMsg(node, kNode_Info);
    }
    return kQXErr_None;
}

QXErr meth_n_before(World* inWorld, int inSize, char* inData, ReplyAddress*)
{
    return qx_node_commands_file::MoveNodes(inWorld, inSize, inData, true);
}

QXErr meth_n_after(World* inWorld, int inSize, char* inData, ReplyAddress*)
{
    return qx_node_commands_file::MoveNodes(inWorld, inSize, inData, false);
}

// Places the first node by the action, then chains each later one after the last one placed, so 5
// 6 7 sent to a group's head ends up in that order there.
QXErr meth_n_order(World* inWorld, int inSize, char* inData, ReplyAddress*)
{
    qx_msg_iter msg(inSize, inData);
    const int32 addAction = msg.geti();

    Group* targetGroup = nullptr;
    Node* targetNode = nullptr;
    switch (addAction) {
    case kAddToHead:
    case kAddToTail:
        targetGroup = Msg_GetGroup(inWorld, msg);
        if (!targetGroup)
            return kQXErr_GroupNotFound;
        break;
    case kAddBefore:
    case kAddAfter:
        targetNode = Msg_GetNode(inWorld, msg);
        if (!targetNode)
            return kQXErr_TargetNodeNotFound;
        // Nothing can stand beside the root: leave every node where it is.
        if (!targetNode->mParent)
            return Cmd_RefuseBesideRoot(inWorld, addAction);
        break;
    default:
        return Cmd_RefuseAddAction(inWorld, addAction);
    }

    // Unknown IDs at the front are skipped; it is an error only if none resolves.
    Node* first = nullptr;
    while (msg.remain() && !first)
        first = Msg_GetNode(inWorld, msg);
    if (!first)
        return kQXErr_NodeNotFound;

    if (targetGroup) {
        // Placed within its own group it moves too, and is told as every
        // other node placed is: a client that follows the tree by its
        // notifications would otherwise keep it where it was.
        if (first->mID != 0 && Node_MoveAllowed(first, targetGroup)) {
            Node_Remove(first);
            if (addAction == kAddToHead)
                Group_AddHead(targetGroup, first);
            else
                Group_AddTail(targetGroup, first);
            Node_StateMsg(first, kNode_Move);
        }
    } else if (first != targetNode && Cmd_CanMoveBeside(first, targetNode)) {
        // Not reached when the first node is the target itself, which then stays put and still
        // anchors the chain below.
        Node_Remove(first);
        if (addAction == kAddBefore)
            Node_AddBefore(first, targetNode);
        else
            Node_AddAfter(first, targetNode);
        Node_StateMsg(first, kNode_Move);
    }

    // The chain starts here even if the first node was not moved; later nodes then gather after
    // its present place.
    Node* last = first;
    while (msg.remain()) {
        Node* node = Msg_GetNode(inWorld, msg);
        // A node cannot be placed after itself, and the target must keep its place: ordering 5 9 6
        // before target 9 gives 5 6 9. With a group target, targetNode is null and never matches.
        if (!node || node == last || node == targetNode)
            continue;
        if (!Cmd_CanMoveBeside(node, last))
            continue;
        Node_Remove(node);
        Node_AddAfter(node, last);
        Node_StateMsg(node, kNode_Move);
        // Advances only after a move, so a refused node leaves no gap in the chain.
        last = node;
    }
    return kQXErr_None;
}
