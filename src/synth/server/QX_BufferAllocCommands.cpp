// Staged commands that give a buffer memory, release it, close its sound
// file, clear it or refill it with a registered fill routine.
//
// Every staged buffer command prepares the mirror entry in Stage2, copies it
// into the live entry in Stage3 (units read only the live side) and releases
// what it displaced in Stage4, so units never see a buffer half changed.

#include "synth/common/LogText.h"
#include "synth/server/QX_BackgroundStages.h"
#include "synth/server/QX_BufferCommon.h"
#include "synth/server/QX_BufferFree.h"
#include "synth/server/QX_BufferPrivateCopy.h"
#include "synth/server/QX_Commands.h"
#include "synth/server/QX_Errors.h"
#include "synth/server/QX_Log.h"
#include "synth/server/QX_MsgIter.h"
#include "synth/server/QX_Packet.h"
#include "synth/server/QX_SequencedCommand.h"
#include "synth/server/QX_UnitDef.h"
#include "QX_World.h"
#include "synth/server/QX_WorldImpl.h"

#include <cstring>

namespace qx_buffer_alloc_commands_file {
namespace {

class BufAllocCmd : public QX_BufReplaceCommand<QX_SequencedCommand> {
public:
    BufAllocCmd(World* inWorld, ReplyAddress* inReply)
        : QX_BufReplaceCommand<QX_SequencedCommand>(inWorld, inReply, "/b_alloc")
    {
    }

    QXErr Init(char* inData, int inSize) override
    {
        qx_msg_iter msg(inSize, inData);
        mBufIndex = msg.geti();
        mNumFrames = msg.geti();
        mNumChannels = msg.geti(1);
        return GetCompletionMsg(msg);
    }

    bool Stage2() override
    {
        SndBuf* mirror = World_GetNRTBuf(mWorld, mBufIndex);
        mFreeData = mirror->data;
        // A client waiting for "/done" learns why none comes.
        char text[160];
        const bool refused = Buffer_ShapeRefused(mNumChannels, mNumFrames, text, sizeof text);
        if (refused || bufAlloc(mirror, mNumChannels, mNumFrames, mWorld->mSampleRate) != kQXErr_None) {
            if (!refused)
                Buffer_NoMemoryText(mNumChannels, mNumFrames, text, sizeof text);
            qx_log("/b_alloc: %s\n", text);
            SendFailureWithIntValue(&mReplyAddress, "/b_alloc", text, static_cast<uint32>(mBufIndex));
            mFreeData = nullptr;
            return false;
        }
        Buffer_CloseFile(mWorld, mBufIndex);
        mSndBuf = *mirror;
        return true;
    }

    // Allocating and clearing grow with the buffer.
    bool Stage2InBackground() const override { return true; }

    QX_SEQUENCED_COMMAND_DESTRUCTOR(BufAllocCmd)

    int32 mNumChannels = 0;
    int32 mNumFrames = 0;
};

// A command whose only arguments are the buffer number and an optional
// completion message.
class BufIndexCmd : public QX_SequencedCommand {
public:
    BufIndexCmd(World* inWorld, ReplyAddress* inReply) : QX_SequencedCommand(inWorld, inReply) {}

    QXErr Init(char* inData, int inSize) override
    {
        qx_msg_iter msg(inSize, inData);
        mBufIndex = msg.geti();
        return GetCompletionMsg(msg);
    }

    int32 mBufIndex = 0;
};

// "/corvantine/buffer/freed" ",ih": index, then the 64-bit address.
void SendFreed(ReplyAddress* inReply, int32 inIndex, const void* inData)
{
    small_qxpacket packet;
    packet.adds("/corvantine/buffer/freed");
    packet.maketags(3);
    packet.addtag('i');
    packet.addi(inIndex);
    packet.addtag('h');
    packet.addii(static_cast<int64>(static_cast<uint64_t>(reinterpret_cast<uintptr_t>(inData))));
    SendReply(inReply, packet.data(), static_cast<int>(packet.size()));
}

class BufFreeCmd : public BufIndexCmd {
public:
    BufFreeCmd(World* inWorld, ReplyAddress* inReply) : BufIndexCmd(inWorld, inReply) {}

    bool Stage2() override
    {
        SndBuf* mirror = World_GetNRTBuf(mWorld, mBufIndex);
        mFreeData = mirror->data;
        Buffer_CloseFile(mWorld, mBufIndex);
        Buffer_Clear(mirror);
        return true;
    }

    bool Stage3() override
    {
        const uint32 index = Buffer_Index(mWorld, mBufIndex);
        Buffer_Clear(mWorld->mSndBufs + index);
        mWorld->mSndBufUpdates[index].writes += 1;
        CallCompletionMsg();
        return true;
    }

    void Stage4() override
    {
        if (mFreeData) {
            if (BufferMemory_IsForeign(mWorld, mFreeData)) {
                BufferMemory_Release(mWorld, mFreeData); // only the mark goes
            } else if (mReplyAddress.mReplyFunc == null_reply_func || !BufferFree_Register(mFreeData)) {
                // Nobody would carry the message to the interceptor, or the
                // table is full: release it rather than lose the memory.
                BackgroundStages_Free(mWorld, mFreeData);
            } else {
                SendFreed(&mReplyAddress, mBufIndex, mFreeData);
            }
        }
        SendDoneWithIntValue("/b_free", mBufIndex);
    }

    QX_SEQUENCED_COMMAND_DESTRUCTOR(BufFreeCmd)

    float* mFreeData = nullptr;
};

class BufCloseCmd : public BufIndexCmd {
public:
    BufCloseCmd(World* inWorld, ReplyAddress* inReply) : BufIndexCmd(inWorld, inReply) {}

    bool Stage2() override
    {
        Buffer_CloseFile(mWorld, mBufIndex);
        return true;
    }

    bool Stage3() override
    {
        CallCompletionMsg();
        return true;
    }

    void Stage4() override { SendDoneWithIntValue("/b_close", mBufIndex); }

    QX_SEQUENCED_COMMAND_DESTRUCTOR(BufCloseCmd)
};

class BufZeroCmd : public BufIndexCmd {
public:
    BufZeroCmd(World* inWorld, ReplyAddress* inReply) : BufIndexCmd(inWorld, inReply) {}

    ~BufZeroCmd() override { BufferSnapshot_Drop(mWorld, &mSnapshot); }

    bool Stage1() override
    {
        BufferSnapshot_Take(mWorld, World_GetBuf(mWorld, mBufIndex), &mSnapshot, false);
        return true;
    }

    bool Stage2() override
    {
        SndBuf* mirror = World_GetNRTBuf(mWorld, mBufIndex);
        // On the worker the cleared memory is new and swapped in at the
        // next block; elsewhere (and for the host's memory, or without room
        // for new memory) the shared memory is cleared where it is.
        float* fresh =
            BufferPrivateCopy_Needed(mirror, &mSnapshot) ? BufferPrivateCopy_Make(mirror, &mSnapshot, false) : nullptr;
        if (fresh) {
            mFreeData = mirror->data;
            mirror->data = mFresh = fresh;
        } else if (mirror->data && mirror->samples > 0) {
            std::memset(mirror->data, 0, sizeof(float) * static_cast<size_t>(mirror->samples));
        }
        return true;
    }

    bool Stage3() override
    {
        if (mFreeData)
            Buffer_SwapData(mWorld, mBufIndex, mFresh);
        mWorld->mSndBufUpdates[Buffer_Index(mWorld, mBufIndex)].writes += 1;
        CallCompletionMsg();
        return true;
    }

    void Stage4() override
    {
        BufferMemory_Release(mWorld, mFreeData);
        SendDoneWithIntValue("/b_zero", mBufIndex);
    }

    bool Stage2InBackground() const override { return true; }

    QX_SEQUENCED_COMMAND_DESTRUCTOR(BufZeroCmd)

    BufferSnapshot mSnapshot;
    float* mFresh = nullptr;
    float* mFreeData = nullptr;
};

bool BufGenRunsAnywhere(const BufGen* inGen)
{
    static const char* const kNames[] = {"sine1",     "sine2", "sine3",      "cheby", "normalize",
                                         "wnormalize", "copy", "cantorFill", "env"};
    if (!inGen)
        return false;
    const char* name = reinterpret_cast<const char*>(inGen->mBufGenName);
    for (const char* known : kNames)
        if (std::strncmp(name, known, sizeof inGen->mBufGenName) == 0)
            return true;
    return false;
}

class BufGenCmd : public QX_SequencedCommand {
public:
    BufGenCmd(World* inWorld, ReplyAddress* inReply) : QX_SequencedCommand(inWorld, inReply) {}

    ~BufGenCmd() override
    {
        if (mData)
            World_Free(mWorld, mData);
        BufferSnapshot_Drop(mWorld, &mSnapshot);
    }

    QXErr Init(char* inData, int inSize) override
    {
        if (inSize <= 0 || !inData)
            return kQXErr_WrongArgType;
        mData = static_cast<char*>(World_Alloc(mWorld, static_cast<size_t>(inSize)));
        if (!mData)
            return kQXErr_OutOfRealTimeMemory;
        std::memcpy(mData, inData, static_cast<size_t>(inSize));
        mSize = inSize;

        mMsg.init(mSize, mData);
        mBufIndex = mMsg.geti();
        if (mMsg.remain() == 0 || (mMsg.tags && mMsg.nextTag() != 's'))
            return kQXErr_WrongArgType;
        const int32* name = mMsg.gets4();
        if (!name)
            return kQXErr_WrongArgType;
        mBufGen = GetBufGen(name);
        if (!mBufGen) {
            char shown[40];
            log_escape(shown, sizeof shown, reinterpret_cast<const char*>(name), 31);
            QX_SetFailDetail(mWorld, kQXErr_BufGenNotFound, "\"%s\"", shown);
            return kQXErr_BufGenNotFound;
        }
        return kQXErr_None;
    }

    bool Stage1() override
    {
        if (Stage2InBackground())
            BufferSnapshot_Take(mWorld, World_GetBuf(mWorld, mBufIndex), &mSnapshot, true);
        return true;
    }

    bool Stage2() override
    {
        SndBuf* mirror = World_GetNRTBuf(mWorld, mBufIndex);
        // Every routine fills memory the buffer already has.
        if (!mirror->data) {
            SendFailureWithIntValue(&mReplyAddress, "/b_gen", "Buffer not allocated", static_cast<uint32>(mBufIndex));
            return false;
        }
        float* const old = mirror->data;
        // On the worker the routine fills a copy that the next block swaps
        // in; a routine that reads this buffer (normalize, copy within it)
        // reads the copy, so it sees the content the command started with.
        float* copy =
            BufferPrivateCopy_Needed(mirror, &mSnapshot) ? BufferPrivateCopy_Make(mirror, &mSnapshot, true) : nullptr;
        if (copy)
            mirror->data = copy;
        try {
            (mBufGen->mBufGenFunc)(mWorld, mirror, &mMsg);
        } catch (...) {
            // A routine that gave the entry new memory before failing must
            // not leave the mirror pointing somewhere the live entry does not.
            if (mirror->data != old) {
                if (mirror->data != copy)
                    zfree(mirror->data);
                *mirror = mWorld->mSndBufs[Buffer_Index(mWorld, mBufIndex)];
            }
            if (copy)
                zfree(copy);
            throw;
        }
        if (copy && mirror->data != copy)
            zfree(copy); // the routine gave the entry memory of its own
        mFreeData = mirror->data != old ? old : nullptr;
        mSndBuf = *mirror;
        return true;
    }

    bool Stage3() override
    {
        Buffer_Install(mWorld, mBufIndex, mSndBuf);
        return true;
    }

    void Stage4() override
    {
        BufferMemory_Release(mWorld, mFreeData);
        SendDoneWithIntValue("/b_gen", mBufIndex);
    }

    // Only the routines known to touch nothing but buffers: others may take
    // real-time memory, which only the audio thread may do.
    bool Stage2InBackground() const override { return BufGenRunsAnywhere(mBufGen); }

    QX_SEQUENCED_COMMAND_DESTRUCTOR(BufGenCmd)

    int32 mBufIndex = 0;
    BufGen* mBufGen = nullptr;
    qx_msg_iter mMsg;
    char* mData = nullptr;
    int32 mSize = 0;
    SndBuf mSndBuf{};
    float* mFreeData = nullptr;
    BufferSnapshot mSnapshot;
};

} // namespace
} // namespace qx_buffer_alloc_commands_file

QXErr meth_b_alloc(World* inWorld, int inSize, char* inData, ReplyAddress* inReply)
{
    if (Buffer_RefuseOutOfRange(inWorld, "/b_alloc", inSize, inData, inReply))
        return kQXErr_None;
    return QX_PerformSequencedCommand<qx_buffer_alloc_commands_file::BufAllocCmd>(inWorld, inSize, inData, inReply);
}

QXErr meth_b_free(World* inWorld, int inSize, char* inData, ReplyAddress* inReply)
{
    if (Buffer_RefuseOutOfRange(inWorld, "/b_free", inSize, inData, inReply))
        return kQXErr_None;
    return QX_PerformSequencedCommand<qx_buffer_alloc_commands_file::BufFreeCmd>(inWorld, inSize, inData, inReply);
}

QXErr meth_b_close(World* inWorld, int inSize, char* inData, ReplyAddress* inReply)
{
    if (Buffer_RefuseOutOfRange(inWorld, "/b_close", inSize, inData, inReply))
        return kQXErr_None;
    return QX_PerformSequencedCommand<qx_buffer_alloc_commands_file::BufCloseCmd>(inWorld, inSize, inData, inReply);
}

QXErr meth_b_zero(World* inWorld, int inSize, char* inData, ReplyAddress* inReply)
{
    if (Buffer_RefuseOutOfRange(inWorld, "/b_zero", inSize, inData, inReply))
        return kQXErr_None;
    return QX_PerformSequencedCommand<qx_buffer_alloc_commands_file::BufZeroCmd>(inWorld, inSize, inData, inReply);
}

QXErr meth_b_gen(World* inWorld, int inSize, char* inData, ReplyAddress* inReply)
{
    if (Buffer_RefuseOutOfRange(inWorld, "/b_gen", inSize, inData, inReply))
        return kQXErr_None;
    return QX_PerformSequencedCommand<qx_buffer_alloc_commands_file::BufGenCmd>(inWorld, inSize, inData, inReply);
}
