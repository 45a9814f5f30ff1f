// Delivery of the notification records that units and node operations post
// during a block. Each record becomes one OSC message, built on the stack
// and handed to every registered notification client.

#include "synth/server/QX_Notifications.h"

#include "synth/common/LogText.h"
#include "synth/server/QX_HiddenWorld.h"
#include "synth/server/QX_Log.h"
#include "QX_Node.h"
#include "synth/server/QX_Packet.h"
#include "synth/server/QX_ReplyAddress.h"
#include "QX_World.h"
#include "synth/server/QX_WorldImpl.h"

namespace qx_notifications_file {
namespace {

std::set<ReplyAddress>* clientsOf(World* inWorld)
{
    if (!inWorld || !inWorld->hw)
        return nullptr;
    std::set<ReplyAddress>* users = inWorld->hw->mUsers;
    return users && !users->empty() ? users : nullptr;
}

template <int N>
void sendToAll(std::set<ReplyAddress>* inUsers, qxpacket<N>& inPacket)
{
    const int size = static_cast<int>(inPacket.size());
    for (const ReplyAddress& addr : *inUsers) {
        // The reply function takes a non-const address; the copy keeps the
        // set's ordering key out of its reach.
        ReplyAddress to = addr;
        SendReply(&to, inPacket.data(), size);
    }
}

// Bytes of the reply message of a record: padded address, tag string,
// two ids and the values.
int64 nodeReplyBytes(int32 inNameSize, int32 inNumArgs)
{
    const int64 address = (int64(inNameSize) / 4 + 1) * 4;
    const int64 tags = ((int64(inNumArgs) + 3 + 4) / 4) * 4;
    return address + tags + 8 + 4 * int64(inNumArgs);
}

} // namespace
} // namespace qx_notifications_file

NotificationRoomFunc gNotificationRoom = nullptr;

bool Notifications_Backlogged(const World* inWorld)
{
    // Node states are what commands post. A command that posts more than the
    // rest of the queue holds is still taken whole once the backlog is below
    // this; the queue holds what a block can make of it. Triggers and unit
    // replies do not count: they come from synths, and a synth flooding them
    // must not keep out the "/n_free" that would stop it.
    const HiddenWorld* hw = inWorld ? inWorld->hw : nullptr;
    return hw && hw->mNodeEnds.Pending() >= kNodeStateBacklog;
}

int32 NodeReplyMsg::Bytes() const
{
    // A reply too large for a packet is dropped when performed and sends nothing.
    const int64 bytes = qx_notifications_file::nodeReplyBytes(mCmdNameSize, mNumArgs);
    return mNumArgs < 0 || mCmdNameSize < 0 || bytes > static_cast<int64>(sizeof(small_qxpacket::buf))
        ? 0
        : static_cast<int32>(bytes);
}

void TriggerMsg::Perform()
{
    std::set<ReplyAddress>* users = qx_notifications_file::clientsOf(mWorld);
    if (!users)
        return;
    small_qxpacket packet;
    packet.adds("/tr");
    packet.maketags(4);
    packet.addtag('i');
    packet.addtag('i');
    packet.addtag('f');
    packet.addi(mNodeID);
    packet.addi(mTriggerID);
    packet.addf(mValue);
    qx_notifications_file::sendToAll(users, packet);
}

void NodeReplyMsg::Perform()
{
    std::set<ReplyAddress>* users = qx_notifications_file::clientsOf(mWorld);
    if (users) {
        // Checked up front: the builder would throw out of the flush, and the
        // flush runs on the audio thread.
        if (mNumArgs < 0 || mCmdNameSize < 0
            || qx_notifications_file::nodeReplyBytes(mCmdNameSize, mNumArgs) > static_cast<int64>(sizeof(small_qxpacket::buf))) {
            const int shown = mCmdName && mCmdNameSize > 0 ? (mCmdNameSize < 64 ? mCmdNameSize : 64) : 0;
            qx_log("[NodeReplyMsg] reply %s of node %d does not fit a reply packet — dropped",
                   LogShown(mCmdName ? mCmdName : "", static_cast<size_t>(shown)).c_str(), static_cast<int>(mNodeID));
        } else {
            small_qxpacket packet;
            packet.adds(mCmdName, static_cast<size_t>(mCmdNameSize));
            packet.maketags(mNumArgs + 3);
            packet.addtag('i');
            packet.addtag('i');
            packet.addi(mNodeID);
            packet.addi(mID);
            for (int32 i = 0; i < mNumArgs; ++i) {
                packet.addtag('f');
                packet.addf(mValues[i]);
            }
            qx_notifications_file::sendToAll(users, packet);
        }
    }
    if (mWorld && mRTMemory)
        World_Free(mWorld, mRTMemory);
    mRTMemory = nullptr;
}

void NodeEndMsg::Perform()
{
    std::set<ReplyAddress>* users = qx_notifications_file::clientsOf(mWorld);
    if (!users)
        return;
    static const char* const kAddresses[] = {"/n_go", "/n_end", "/n_on", "/n_off", "/n_move", "/n_info"};
    if (mState < kNode_Go || mState > kNode_Info)
        return;

    small_qxpacket packet;
    packet.adds(kAddresses[mState]);
    const int numInts = mIsGroup ? 7 : 5;
    packet.maketags(numInts + 1);
    for (int i = 0; i < numInts; ++i)
        packet.addtag('i');
    packet.addi(mNodeID);
    packet.addi(mGroupID);
    packet.addi(mPrevNodeID);
    packet.addi(mNextNodeID);
    packet.addi(mIsGroup);
    if (mIsGroup) {
        packet.addi(mHeadID);
        packet.addi(mTailID);
    }
    qx_notifications_file::sendToAll(users, packet);
}
