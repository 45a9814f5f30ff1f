// Node notifications: state changes, triggers and unit replies posted into
// the world's queues, and the host's node-tree mirror.

#include "synth/server/QX_NodeTree.h"

#include "synth/common/LogText.h"
#include "synth/server/QX_HiddenWorld.h"
#include "synth/server/QX_Log.h"
#include "synth/server/QX_Notifications.h"
#include "synth/server/QX_WorldImpl.h"

#include <atomic>
#include <cstring>

// Turns node events into records written to queues on the node's world; clients are reached later,
// when a record is performed. State changes, triggers and unit replies use separate queues but
// draw from one sequence counter, and a record whose write fails is added to a shared lost count.
// Only a reply carries allocated memory: its name and values sit in one block that travels with
// the record and is freed after performing. The mirror pointer starts null, so state changes skip
// the host call until one is installed.
NodeTreeMirrorFunc gNodeTreeMirror = nullptr;

namespace qx_node_notify_file {
namespace {

// Each kind of dropped reply is reported for its first few events only, so a
// unit replying every block cannot flood the log.
constexpr int kReplyDropLogLimit = 5;
std::atomic<int> gReplyAllocFailures{0};
std::atomic<int> gReplyFifoFull{0};

// The counter keeps rising past the limit: counts 0 to 4 return true, and the sixth drop is the
// first silent one. Relaxed order is enough because no other data is published through the
// counter.
bool ShouldLogDrop(std::atomic<int>& ioCounter)
{
    return ioCounter.fetch_add(1, std::memory_order_relaxed) < kReplyDropLogLimit;
}

} // namespace
} // namespace qx_node_notify_file

void Node_StateMsg(Node* inNode, int32 inState)
{
    if (gNodeTreeMirror && (inState == kNode_Go || inState == kNode_End || inState == kNode_Move))
        gNodeTreeMirror(inNode, inState);

    // A hidden node posts nothing except kNode_Info, which still goes out with its own id shown as
    // -1. The mirror call has to stay above this return, since the host follows hidden nodes too.
    if (inNode->mID < 0 && inState != kNode_Info)
        return;

    // Hidden ids stay hidden: the node's neighbours and ends are the ones a
    // client can see.
    NodeEndMsg msg;
    msg.mWorld = inNode->mWorld;
    msg.mNodeID = Node_PublicID(inNode);
    const Group* parent = Node_VisibleParent(inNode);
    msg.mGroupID = parent ? parent->mNode.mID : -1;
    msg.mPrevNodeID = Node_PublicID(Node_VisiblePrev(inNode));
    msg.mNextNodeID = Node_PublicID(Node_VisibleNext(inNode));
    msg.mIsGroup = inNode->mIsGroup;
    if (inNode->mIsGroup) {
        Group* group = reinterpret_cast<Group*>(inNode);
        msg.mHeadID = Node_PublicID(Group_VisibleHead(group));
        msg.mTailID = Node_PublicID(Group_VisibleTail(group));
    } else {
        msg.mHeadID = -1;
        msg.mTailID = -1;
    }
    msg.mState = inState;
    // The sequence number is used up even when the write fails.
    if (!inNode->mWorld->hw->mNodeEnds.Write(msg, inNode->mWorld->hw->mNotificationSeq++))
        inNode->mWorld->hw->mNotificationsLost += 1;
}

void Node_SendTrigger(Node* inNode, int inTriggerID, float inValue)
{
    TriggerMsg msg;
    msg.mWorld = inNode->mWorld;
    msg.mNodeID = Node_PublicID(inNode);
    msg.mTriggerID = inTriggerID;
    msg.mValue = inValue;
    if (!inNode->mWorld->hw->mTriggers.Write(msg, inNode->mWorld->hw->mNotificationSeq++))
        inNode->mWorld->hw->mNotificationsLost += 1;
}

void Node_SendReply(Node* inNode, int inReplyID, const char* inCmdName, int inNumArgs, const float* inValues)
{
    World* world = inNode->mWorld;
    if (!inCmdName)
        inCmdName = "";
    // Bad arguments shrink the reply to its name alone instead of dropping it.
    if (inNumArgs < 0 || !inValues)
        inNumArgs = 0;

    const size_t nameSize = std::strlen(inCmdName);
    // Rounding to a multiple of 4 also keeps the floats behind the name aligned. A 6-byte name
    // takes 8 bytes, two of them zero; a 4-byte name also takes 8, and an empty one 4.
    const size_t namePadded = (nameSize + 4) & ~size_t(3); // room for at least one zero byte
    const size_t valuesSize = sizeof(float) * static_cast<size_t>(inNumArgs);
    const size_t blockSize = namePadded + valuesSize;

    char* block = static_cast<char*>(World_Alloc(world, blockSize));
    if (!block) {
        if (qx_node_notify_file::ShouldLogDrop(qx_node_notify_file::gReplyAllocFailures))
            qx_log("[Node_SendReply] ERROR: World_Alloc(%zu) failed \u2014 dropped %s for node %d (RT pool exhausted)",
                   blockSize, LogShown(inCmdName).c_str(), inNode->mID);
        return;
    }

    std::memset(block + nameSize, 0, namePadded - nameSize);
    std::memcpy(block, inCmdName, nameSize);
    float* values = reinterpret_cast<float*>(block + namePadded);
    if (valuesSize)
        std::memcpy(values, inValues, valuesSize);

    NodeReplyMsg msg;
    msg.mWorld = world;
    msg.mNodeID = Node_PublicID(inNode);
    msg.mID = inReplyID;
    msg.mNumArgs = inNumArgs;
    msg.mValues = values;
    msg.mCmdNameSize = static_cast<int32>(nameSize);
    msg.mCmdName = block;
    msg.mRTMemory = block;
    // The record takes over the block only when the write succeeds; otherwise it must be freed
    // here or the pool loses it.
    if (!world->hw->mNodeMsgs.Write(msg, world->hw->mNotificationSeq++)) {
        World_Free(world, block);
        world->hw->mNotificationsLost += 1;
        if (qx_node_notify_file::ShouldLogDrop(qx_node_notify_file::gReplyFifoFull))
            qx_log("[Node_SendReply] ERROR: mNodeMsgs FIFO full \u2014 dropped %s for node %d", LogShown(inCmdName).c_str(),
                   inNode->mID);
    }
}
