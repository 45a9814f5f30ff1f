#pragma once

// The node tree: creation, linking, freeing, running, notifications, control
// access across subtrees, tracing, dumps and queries. Audio thread only.
//
// Functions that serve as a node's calc function (stored in Node::mCalcFunc)
// take Node*; a group or synth is reached from it with a cast, since both
// records begin with their Node.

#include "synth/server/QX_Group.h"
#include "QX_Node.h"
#include "synth/server/QX_Packet.h"
#include "QX_Types.h"

struct World;
struct Unit;

// Creation and linking. Every link operation refuses the root (id 0); the
// relative forms also do nothing when the target has no parent.
QXErr Node_New(World* inWorld, NodeDef* inDef, int32 inID, Node** outNode); // id -1 takes a hidden id
QXErr Group_New(World* inWorld, int32 inID, Group** outGroup);
void Node_Remove(Node* inNode); // unlinks from the parent group
void Node_AddBefore(Node* inNode, Node* inBeforeThisOne);
void Node_AddAfter(Node* inNode, Node* inAfterThisOne);
void Node_Replace(Node* inNode, Node* inReplaceThisOne); // frees the replaced node
void Group_AddHead(Group* inGroup, Node* inChild);
void Group_AddTail(Group* inGroup, Node* inChild);
// False (with one log line) when linking inNode into inDest would put a group
// inside itself or one of its own descendants. The link operations refuse
// such a move; commands ask first, before they unlink the node.
bool Node_MoveAllowed(Node* inNode, Group* inDest);

// Freeing.
void Node_Delete(Node* inNode);              // frees now; also the calc of a node marked for freeing
void Node_End(Node* inNode);                 // frees at the node's next calc
void Group_Dtor(Group* inGroup);             // the group part of Node_Delete
void Group_DeleteAll(Group* inGroup);        // frees every child, keeps the group
void Group_DeepFreeGraphs(Group* inGroup);   // frees every synth below, keeps all groups
void Node_Dtor(Node* inNode);                // common last step: "/n_end", unlink, unregister, release
void Node_RemoveID(Node* inNode);            // moves the node to a fresh hidden id; throws int 1 on failure

// Running (calc functions and state changes).
void Group_Calc(Node* inGroup);
void Node_NullCalc(Node* inNode);
void Node_SetRun(Node* inNode, int inRun); // 0 pauses, non-zero resumes
void Unit_DoneAction(int inDoneAction, Unit* inUnit);

// Notifications.
void Node_StateMsg(Node* inNode, int32 inState); // posts a NodeEndMsg and updates the host's tree mirror
// The engine host's node-tree mirror: called by Node_StateMsg for kNode_Go,
// kNode_End and kNode_Move (hidden nodes included) before anything is posted.
// Null until the host installs it; the host checks its own layout.
typedef void (*NodeTreeMirrorFunc)(Node* inNode, int32 inState);
extern NodeTreeMirrorFunc gNodeTreeMirror;
void Node_SendTrigger(Node* inNode, int inTriggerID, float inValue);
// What notifications and replies show of the tree: hidden nodes are left
// out, a hidden group's children standing in its place among its siblings.
int32 Node_PublicID(const Node* inNode); // the id, or -1 for a hidden node (or none)
Group* Node_VisibleParent(const Node* inNode);
Node* Node_VisiblePrev(const Node* inNode);
Node* Node_VisibleNext(const Node* inNode);
Node* Group_VisibleHead(Group* inGroup);
Node* Group_VisibleTail(Group* inGroup);
int32 Group_VisibleChildren(Group* inGroup);
void Node_SendReply(Node* inNode, int inReplyID, const char* inCmdName, int inNumArgs, const float* inValues);

// Controls: a synth applies them to itself, a group to every child in order.
// A bus that is negative as a signed number unmaps.
void Node_SetControl(Node* inNode, uint32 inIndex, float inValue);
void Node_SetControl(Node* inNode, int32 inHash, int32* inName, uint32 inIndex, float inValue);
void Node_MapControl(Node* inNode, uint32 inIndex, uint32 inBus);
void Node_MapControl(Node* inNode, int32 inHash, int32* inName, uint32 inIndex, uint32 inBus);
void Node_MapAudioControl(Node* inNode, uint32 inIndex, uint32 inBus);
void Node_MapAudioControl(Node* inNode, int32 inHash, int32* inName, uint32 inIndex, uint32 inBus);
void Group_SetControl(Group* inGroup, uint32 inIndex, float inValue);
void Group_SetControl(Group* inGroup, int32 inHash, int32* inName, uint32 inIndex, float inValue);
void Group_MapControl(Group* inGroup, uint32 inIndex, uint32 inBus);
void Group_MapControl(Group* inGroup, int32 inHash, int32* inName, uint32 inIndex, uint32 inBus);
void Group_MapAudioControl(Group* inGroup, uint32 inIndex, uint32 inBus);
void Group_MapAudioControl(Group* inGroup, int32 inHash, int32* inName, uint32 inIndex, uint32 inBus);

// Tracing and dumps: each arms a one-shot calc, and only on a running group.
void Node_Trace(Node* inNode);
void Group_Trace(Group* inGroup);
void Group_DumpTree(Group* inGroup);
void Group_DumpTreeAndControls(Group* inGroup);
void Group_CalcTrace(Node* inGroup);
void Group_CalcDumpTree(Node* inGroup);
void Group_CalcDumpTreeAndControls(Node* inGroup);

// Tree queries: tag counts for sizing a reply, and the reply's body.
void Group_CountNodeTags(Group* inGroup, int* ioNumNodeTags);
void Group_CountNodeAndControlTags(Group* inGroup, int* ioNumNodeTags, int* ioNumControlAndDefTags);
void Group_QueryTree(Group* inGroup, big_qxpacket* ioPacket);            // throws "buffer overflow" when it does not fit
void Group_QueryTreeAndControls(Group* inGroup, big_qxpacket* ioPacket);
