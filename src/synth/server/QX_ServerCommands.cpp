// Staged commands about the server itself: "/sync", "/notify", "/status",
// "/rtMemoryStatus" and "/quit".

#include "synth/server/QX_SequencedCommand.h"

#include "layout/CorvLayout.h"
#include "layout/CorvShm.h"
#include "synth/server/QX_GraphDef.h"
#include "synth/common/QX_HashTable.h"
#include "synth/server/QX_HiddenWorld.h"
#include "synth/server/QX_Log.h"
#include "synth/server/QX_Packet.h"
#include "synth/server/QX_WorldImpl.h"
#include "QX_World.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

namespace qx_server_commands_file {
namespace {

void SendPacket(ReplyAddress& inReply, small_qxpacket& inPacket)
{
    if (inReply.mReplyFunc)
        SendReply(&inReply, inPacket.data(), static_cast<int>(inPacket.size()));
}

// Takes the asked-for id when it is free, else the front of the queue.
// The caller has made sure the queue is not empty.
int32 popAvailableClientID(int32 inID, std::deque<int32>& ioQueue)
{
    if (inID != -1) {
        auto it = std::find(ioQueue.begin(), ioQueue.end(), inID);
        if (it != ioQueue.end()) {
            ioQueue.erase(it);
            return inID;
        }
    }
    const int32 id = ioQueue.front();
    ioQueue.pop_front();
    return id;
}

class NotifyCmd : public QX_SequencedCommand {
public:
    NotifyCmd(World* inWorld, ReplyAddress* inReply) : QX_SequencedCommand(inWorld, inReply), mOnOff(0), mID(-1) {}

    QXErr Init(char* inData, int inSize) override
    {
        qx_msg_iter msg(inSize, inData);
        mOnOff = msg.geti();
        mID = msg.geti(-1);
        return kQXErr_None;
    }

    bool Stage2() override
    {
        HiddenWorld* hw = mWorld->hw;
        auto& users = *hw->mUsers;
        auto& ids = *hw->mClientIDdict;
        auto& freeIDs = *hw->mAvailableClientIDs;

        if (mOnOff) {
            if (users.count(mReplyAddress)) {
                // Looked up without inserting: a client registered by the
                // host without an id must not be handed one behind the queue.
                auto it = ids.find(mReplyAddress);
                sendDoneWithID(it != ids.end() ? static_cast<int32>(it->second) : -1);
                return false;
            }
            // An empty id queue can only mean the registries disagree with
            // the limit; refusing keeps ids unique.
            if (users.size() >= hw->mMaxUsers || freeIDs.empty()) {
                // Says what a newcomer needs to know: how many slots there
                // are, and how the clients that hold them give them back.
                char text[192];
                std::snprintf(text, sizeof text,
                              "too many users: all %u notification slots are taken; a client frees "
                              "its slot with /notify 0 or by closing its connection or socket\n",
                              static_cast<unsigned>(hw->mMaxUsers));
                SendFailure(&mReplyAddress, "/notify", text);
                qx_log("%s", text);
                return false;
            }
            const int32 id = popAvailableClientID(mID, freeIDs);
            ids[mReplyAddress] = static_cast<uint32>(id);
            users.insert(mReplyAddress);
            sendDoneWithID(id);
            return false;
        }

        if (users.count(mReplyAddress)) {
            auto it = ids.find(mReplyAddress);
            if (it != ids.end()) {
                freeIDs.push_back(static_cast<int32>(it->second));
                ids.erase(it);
            }
            users.erase(mReplyAddress);
            SendDone("/notify");
        } else {
            SendFailure(&mReplyAddress, "/notify", "not registered\n");
            qx_log("not registered\n");
        }
        return false;
    }

    QX_SEQUENCED_COMMAND_DESTRUCTOR(NotifyCmd)

    int32 mOnOff;
    int32 mID;

private:
    void sendDoneWithID(int32 inID)
    {
        SendDoneWithVarArgs(&mReplyAddress, "/notify", "ii", inID, static_cast<int32>(mWorld->hw->mMaxUsers));
    }
};

// The questions below read state and answer at once, without a staged
// command from the real-time pool: a full pool is when a client most needs
// to ask. Whatever was staged before them has finished when they run, since
// a command still being prepared holds the messages behind it.
void answerStatus(World* inWorld, ReplyAddress& inReply)
{
    if (inWorld->hw->mTerminating)
        return;
    small_qxpacket packet;
    packet.adds("/status.reply");
    packet.maketags(14);
    packet.addtag('i');
    packet.addi(1);
    packet.addtag('i');
    packet.addi(static_cast<int32>(inWorld->mNumUnits));
    packet.addtag('i');
    packet.addi(static_cast<int32>(inWorld->mNumGraphs));
    packet.addtag('i');
    packet.addi(static_cast<int32>(inWorld->mNumGroups));
    packet.addtag('i');
    packet.addi(inWorld->hw->mGraphDefLib->mNumItems);
    packet.addtag('f');
    packet.addf(0.f);
    packet.addtag('f');
    packet.addf(0.f);
    packet.addtag('d');
    packet.addd(inWorld->mSampleRate);
    packet.addtag('d');
    packet.addd(inWorld->mSampleRate);
    // Last, where a client that reads the first nine finds them as before:
    // the blocks that ended after their deadline, then the same blocks by
    // cause (a render that fitted but whose thread woke late, one that ran
    // past the period) and the worst lateness of the last second in
    // microseconds. The third cause, a render that fitted but came right
    // after a late block, is what the two leave of the late blocks: a field
    // more would take the reply past three times the bytes of a bare
    // "/status", which is all a sender on another host that has not yet
    // shown it receives at its address may be sent (UdpReplyBudget).
    const PerformanceMetrics* metrics = CorvLayout_Metrics();
    packet.addtag('i');
    packet.addi(metrics ? static_cast<int32>(metrics->late_blocks.load(std::memory_order_relaxed)) : 0);
    const late_block_stats* late = CorvLayout_LateBlocks();
    packet.addtag('i');
    packet.addi(late ? static_cast<int32>(late->late_start_blocks.load(std::memory_order_relaxed)) : 0);
    packet.addtag('i');
    packet.addi(late ? static_cast<int32>(late->late_render_blocks.load(std::memory_order_relaxed)) : 0);
    packet.addtag('i');
    packet.addi(late ? static_cast<int32>(late->late_worst_us.load(std::memory_order_relaxed)) : 0);
    SendPacket(inReply, packet);
}

void answerRTMemStatus(World* inWorld, ReplyAddress& inReply)
{
    if (inWorld->hw->mTerminating)
        return;
    small_qxpacket packet;
    packet.adds("/rtMemoryStatus.reply");
    packet.maketags(3);
    packet.addtag('i');
    packet.addi(static_cast<int32>(World_TotalFree(inWorld)));
    packet.addtag('i');
    packet.addi(static_cast<int32>(World_LargestFreeChunk(inWorld)));
    SendPacket(inReply, packet);
}

class AudioQuitCmd : public QX_SequencedCommand {
public:
    using QX_SequencedCommand::QX_SequencedCommand;

    bool Stage2() override
    {
        mWorld->hw->mTerminating = true;
        return true;
    }

    bool Stage3() override
    {
        HiddenWorld* hw = mWorld->hw;
        // A segment the engine host made is the host's to remove.
        if (hw->mShmem && hw->mOwnsShmem) {
            auto& seg = *hw->mShmem;
            if (!seg.shmem_name.empty())
                detail_server_shm::shm_remove(seg.shmem_name);
            if (seg.handle.ptr && seg.handle.ptr != MAP_FAILED)
                ::munmap(seg.handle.ptr, seg.handle.size);
            if (seg.handle.fd >= 0)
                ::close(seg.handle.fd);
            seg.handle = detail_server_shm::shm_handle{};
            seg.shm.reset();
        }
        return true;
    }

    void Stage4() override { SendDone("/quit"); }

    QX_SEQUENCED_COMMAND_DESTRUCTOR(AudioQuitCmd)
};

} // namespace
} // namespace qx_server_commands_file

QXErr meth_sync(World* inWorld, int inSize, char* inData, ReplyAddress* inReply)
{
    qx_msg_iter msg(inSize, inData);
    // "/synced" tells the client everything it sent is done, so it follows
    // the notifications of the commands before it ("/n_info" of an
    // "/n_query", "/n_go" of an "/s_new"), which would otherwise wait for the
    // end of the next block, or for several where they are many.
    EngineCore_AnswerSync(inWorld, inReply, msg.geti());
    return kQXErr_None;
}

QXErr meth_notify(World* inWorld, int inSize, char* inData, ReplyAddress* inReply)
{
    return QX_PerformSequencedCommand<qx_server_commands_file::NotifyCmd>(inWorld, inSize, inData, inReply);
}

QXErr meth_status(World* inWorld, int, char*, ReplyAddress* inReply)
{
    qx_server_commands_file::answerStatus(inWorld, *inReply);
    return kQXErr_None;
}

QXErr meth_rtMemoryStatus(World* inWorld, int, char*, ReplyAddress* inReply)
{
    qx_server_commands_file::answerRTMemStatus(inWorld, *inReply);
    return kQXErr_None;
}

QXErr meth_quit(World* inWorld, int inSize, char* inData, ReplyAddress* inReply)
{
    return QX_PerformSequencedCommand<qx_server_commands_file::AudioQuitCmd>(inWorld, inSize, inData, inReply);
}
