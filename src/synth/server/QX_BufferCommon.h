#pragma once

// The last two stages shared by the commands that give a buffer a whole new
// entry ("/b_alloc", "/b_allocRead", "/b_allocReadChannel").

#include "synth/server/QX_BufferFree.h"
#include "synth/server/QX_SequencedCommand.h"
#include "QX_SndBuf.h"
#include "QX_Types.h"

// Stage2 of the derived command prepares the mirror entry, copies it to
// mSndBuf and leaves in mFreeData the memory it displaced (null when nothing
// is to be released). Stage3 makes the entry live and runs the completion
// message; Stage4 releases the displaced memory and sends "/done".
template <class Base>
class QX_BufReplaceCommand : public Base {
public:
    QX_BufReplaceCommand(World* inWorld, ReplyAddress* inReply, const char* inCmdName)
        : Base(inWorld, inReply), mCmdName(inCmdName)
    {
    }

    bool Stage3() override
    {
        Buffer_Install(this->mWorld, mBufIndex, mSndBuf);
        this->CallCompletionMsg();
        return true;
    }

    void Stage4() override
    {
        BufferMemory_Release(this->mWorld, mFreeData);
        this->SendDoneWithIntValue(mCmdName, mBufIndex);
    }

    const char* const mCmdName;
    int32 mBufIndex = 0;
    SndBuf mSndBuf{};
    float* mFreeData = nullptr;
};
