// The staged-command machinery: stage sequencing, completion messages, the
// reply carrier, and the interface-table entries for unit families.

#include "synth/server/QX_SequencedCommand.h"

#include "synth/server/QX_BackgroundStages.h"
#include "synth/server/QX_Commands.h"
#include "synth/server/QX_GraphImpl.h"
#include "synth/server/QX_Log.h"
#include "QX_Unit.h"

#include <cstring>
#include <stdexcept>

// Starts the command at stage 1 with its own copy of the reply address, so the caller's
// ReplyAddress need not outlive this call.
QX_SequencedCommand::QX_SequencedCommand(World* inWorld, ReplyAddress* inReplyAddress)
    : mNextStage(1), mReplyAddress{}, mCaller{}, mWorld(inWorld), mMsgSize(0), mMsgData(nullptr)
{
    if (inReplyAddress)
        mReplyAddress = *inReplyAddress;
    else
        mReplyAddress.mReplyFunc = null_reply_func;
    // Taken once the null case is settled, so both addresses start out equal, null_reply_func
    // included.
    mCaller = mReplyAddress;
}

QX_SequencedCommand::~QX_SequencedCommand()
{
    // A derived destructor has already run by now, so its cleanup can still use mWorld and the
    // message.
    if (mMsgData)
        World_Free(mWorld, mMsgData);
}

QXErr QX_SequencedCommand::Init(char*, int) { return kQXErr_None; }
bool QX_SequencedCommand::Stage1() { return true; }
bool QX_SequencedCommand::Stage2() { return false; }
bool QX_SequencedCommand::Stage3() { return false; }
void QX_SequencedCommand::Stage4() {}

void QX_SequencedCommand::Delete()
{
    // Read before the destructor runs, because members must not be touched once the object is
    // destroyed and World_Free still needs the world.
    World* world = mWorld;
    CallDestructor();
    World_Free(world, this);
}

namespace qx_sequenced_command_file {
namespace {

// Nesting of staged commands: one started inside another's stages (a
// completion message) always runs at once.
struct StageNesting {
    StageNesting() : depth(BackgroundStages_EnterStages()) {}
    ~StageNesting() { BackgroundStages_LeaveStages(); }
    const int depth;
};

} // namespace
} // namespace qx_sequenced_command_file

// Enters the switch at mNextStage and falls from stage to stage. A stage that returns false breaks
// out to the Delete at the end, so stopping early and finishing release the same things. The
// caller must not use the command afterwards: it is either destroyed or handed to the background.
void QX_SequencedCommand::CallEveryStage()
{
    // Declared outside the try block so that it is left only after Delete, which keeps the cleanup
    // functions run by destructors inside the nesting as well.
    const qx_sequenced_command_file::StageNesting nesting;
    try {
        switch (mNextStage) {
        case 1:
            if (!Stage1())
                break;
            // Set before the submission, since after a successful one this function no longer
            // touches the object.
            mNextStage = 2;
            // The command is asked first, so one that keeps the default is never submitted. When
            // the submission is turned down, control falls through and Stage2 runs here instead.
            if (Stage2InBackground() && BackgroundStages_Submit(mWorld, this))
                return; // the world installs it later
            [[fallthrough]];
        case 2:
            if (!Stage2())
                break;
            ++mNextStage;
            [[fallthrough]];
        case 3:
            if (!Stage3())
                break;
            ++mNextStage;
            [[fallthrough]];
        case 4:
            Stage4();
            break;
        default:
            break;
        }
    } catch (...) {
        // Destroys the command before the exception goes on, since callers hold no other way to
        // release it. The bare throw passes on the same exception and reads no member.
        Delete();
        throw;
    }
    Delete();
}

// Takes the place of the second half of CallEveryStage for a submitted command. With
// inStage2Passed false both stages are skipped, but Delete still runs, so the command's memory is
// returned either way.
void QX_SequencedCommand::FinishStages(bool inStage2Passed)
{
    const qx_sequenced_command_file::StageNesting nesting;
    try {
        if (inStage2Passed) {
            mNextStage = 3;
            if (Stage3()) {
                mNextStage = 4;
                Stage4();
            }
        }
    } catch (...) {
        Delete();
        throw;
    }
    Delete();
}

void QX_SequencedCommand::SendDone(const char* inCommandName) { ::SendDone(&mReplyAddress, inCommandName); }

void QX_SequencedCommand::SendDoneWithIntValue(const char* inCommandName, int32 inValue)
{
    ::SendDoneWithIntValue(&mReplyAddress, inCommandName, inValue);
}

QXErr QX_SequencedCommand::SetCompletionMsg(const void* inData, int32 inSize)
{
    if (inSize <= 0 || !inData)
        return kQXErr_None;
    // The new block is obtained and filled before the old one is freed, so a failed allocation
    // leaves an earlier message and its size as they were.
    char* copy = static_cast<char*>(World_Alloc(mWorld, static_cast<size_t>(inSize)));
    if (!copy)
        return kQXErr_OutOfRealTimeMemory;
    std::memcpy(copy, inData, static_cast<size_t>(inSize));
    if (mMsgData)
        World_Free(mWorld, mMsgData);
    mMsgData = copy;
    mMsgSize = inSize;
    return kQXErr_None;
}

QXErr QX_SequencedCommand::GetCompletionMsg(qx_msg_iter& ioMsg)
{
    if (!ioMsg.tags || ioMsg.remain() == 0)
        return kQXErr_None;
    const char tag = ioMsg.nextTag();
    if (tag != 'b' && tag != 'm')
        return kQXErr_None;
    const size_t size = ioMsg.getbsize();
    // An empty blob is still stepped over, so the iterator stands at the argument after it, and no
    // zero-byte block is requested.
    if (size == 0) {
        ioMsg.skipb();
        return kQXErr_None;
    }
    char* copy = static_cast<char*>(World_Alloc(mWorld, size));
    if (!copy)
        return kQXErr_OutOfRealTimeMemory;
    ioMsg.getb(copy, size);
    if (mMsgData)
        World_Free(mWorld, mMsgData);
    mMsgData = copy;
    mMsgSize = static_cast<int32>(size);
    return kQXErr_None;
}

// The packet borrows mMsgData instead of copying it, so the command has to stay alive until
// PerformCompletionMsg returns. The destructor frees the bytes later.
void QX_SequencedCommand::CallCompletionMsg()
{
    if (mMsgSize == 0 || !mMsgData)
        return;
    OSC_Packet packet;
    packet.mData = mMsgData;
    packet.mSize = mMsgSize;
    packet.mIsBundle = false;
    packet.mReplyAddr = mReplyAddress;
    PerformCompletionMsg(mWorld, packet);
}

// inText must not be null. The length counts the terminator, so "abc" takes 4 bytes. The base
// destructor knows nothing of this block: whoever asked for it has to hand it to World_Free.
char* QX_SequencedCommand::CopyString(const char* inText)
{
    const size_t len = std::strlen(inText) + 1;
    char* copy = static_cast<char*>(World_Alloc(mWorld, len));
    if (copy)
        std::memcpy(copy, inText, len);
    return copy;
}

// A command stopped by a stage returning false still yields kQXErr_None, because only Init's code
// is returned. Failures in later stages have to be reported by the stages themselves.
QXErr QX_InitAndRunSequencedCommand(QX_SequencedCommand* inCmd, char* inData, int inSize)
{
    QXErr err;
    try {
        err = inCmd->Init(inData, inSize);
    } catch (...) {
        // CallEveryStage has not been entered yet, so its own cleanup does not cover an exception
        // from Init.
        inCmd->Delete();
        throw;
    }
    if (err != kQXErr_None) {
        inCmd->Delete();
        return err;
    }
    inCmd->CallEveryStage();
    return kQXErr_None;
}

// --- Reply carrier ---

SendReplyCmd::SendReplyCmd(World* inWorld, ReplyAddress* inReplyAddress)
    : QX_SequencedCommand(inWorld, inReplyAddress)
{
}

// An empty packet is accepted and leaves mMsgData null, which Stage2 checks before sending.
QXErr SendReplyCmd::Init(char* inData, int inSize) { return SetCompletionMsg(inData, inSize); }

bool SendReplyCmd::Stage2()
{
    if (mMsgData && mReplyAddress.mReplyFunc)
        (mReplyAddress.mReplyFunc)(&mReplyAddress, mMsgData, mMsgSize);
    // False is the normal end here: it skips the remaining stages, which have nothing to do for a
    // reply, and leads straight to Delete.
    return false;
}

QXErr QX_SendReplyThroughCommand(World* inWorld, ReplyAddress* inReply, const char* inData, int inSize)
{
    // A negative size is turned into 0 first, as a plain cast of -1 to size_t would give the
    // largest possible value.
    QX_CheckReplyReaches(inSize > 0 ? static_cast<size_t>(inSize) : 0);
    SendReplyCmd* cmd = QX_NewSequencedCommand<SendReplyCmd>(inWorld, inReply);
    if (!cmd)
        return kQXErr_OutOfRealTimeMemory;
    // The cast only satisfies Init's signature: SendReplyCmd copies from the bytes and does not
    // write to them.
    return QX_InitAndRunSequencedCommand(cmd, const_cast<char*>(inData), inSize);
}

// --- Plug-in entries ---

namespace qx_sequenced_command_file {
namespace {

const char kCompletionAllocFailed[] = "alloc failed, increase server's memory allocation (e.g. via -m)";

// A null name asks for no "/done". Comparing with null_reply_func recognises commands made without
// a reply address, for which building the message would be wasted work.
bool CanSendDone(const ReplyAddress& inReply, const char* inCmdName)
{
    return inCmdName && inReply.mReplyFunc && inReply.mReplyFunc != null_reply_func;
}

// The Ex form hands every stage function the command's own reply address.
template <class StageFn, bool Ex>
class AsyncPlugInCmdT : public QX_SequencedCommand {
public:
    AsyncPlugInCmdT(World* inWorld, ReplyAddress* inReply, const char* inCmdName, void* inCmdData,
                    StageFn inStage2, StageFn inStage3, StageFn inStage4, AsyncFreeFn inCleanup)
        : QX_SequencedCommand(inWorld, inReply), mCmdName(inCmdName), mCmdData(inCmdData), mStage2(inStage2),
          mStage3(inStage3), mStage4(inStage4), mCleanup(inCleanup)
    {
    }

    // Runs on each path through Delete, so the command data is released once whether the stages
    // finished, stopped early or threw.
    ~AsyncPlugInCmdT() override
    {
        if (mCleanup)
            mCleanup(mWorld, mCmdData);
    }

    // A missing stage function counts as passed, so a plug-in can supply just the stages it needs.
    bool Stage2() override { return !mStage2 || call(mStage2); }

    bool Stage3() override
    {
        if (mStage3 && !call(mStage3))
            return false;
        // Reached only when the plug-in's stage passed, and before Stage4, so the completion
        // message is performed ahead of "/done".
        CallCompletionMsg();
        return true;
    }

    void Stage4() override
    {
        if ((!mStage4 || call(mStage4)) && CanSendDone(mReplyAddress, mCmdName))
            SendDone(mCmdName);
    }

    QX_SEQUENCED_COMMAND_DESTRUCTOR(AsyncPlugInCmdT)

    const char* mCmdName;
    void* mCmdData;
    StageFn mStage2;
    StageFn mStage3;
    StageFn mStage4;
    AsyncFreeFn mCleanup;

private:
    bool call(StageFn inFn)
    {
        // The branch not chosen is discarded at compile time. That is needed because the two
        // function types take different numbers of arguments.
        if constexpr (Ex)
            return inFn(mWorld, mCmdData, &mReplyAddress);
        else
            return inFn(mWorld, mCmdData);
    }
};

using AsyncPlugInCmd = AsyncPlugInCmdT<AsyncStageFn, false>;
using AsyncPlugInCmdEx = AsyncPlugInCmdT<AsyncStageFnEx, true>;

// Holds a reference on the unit's graph from construction to destruction, so mUnit stays a valid
// pointer through the stages even if the graph leaves the tree meanwhile.
class AsyncUnitCmd : public QX_SequencedCommand {
public:
    AsyncUnitCmd(World* inWorld, ReplyAddress* inReply, Unit* inUnit, const char* inCmdName, void* inCmdData,
                 AsyncUnitStageFn inStage2, AsyncUnitStageFn inStage3, AsyncUnitStageFn inStage4,
                 AsyncFreeFn inCleanup)
        : QX_SequencedCommand(inWorld, inReply), mUnit(inUnit), mCmdName(inCmdName), mCmdData(inCmdData),
          mStage2(inStage2), mStage3(inStage3), mStage4(inStage4), mCleanup(inCleanup), mAlive(true)
    {
        Graph_AddRef(mUnit->mParent);
    }

    ~AsyncUnitCmd() override
    {
        // Cleanup comes before the release, so the unit still exists while its command data is
        // torn down.
        if (mCleanup)
            mCleanup(mWorld, mCmdData);
        // May free the synth, and with it the unit.
        Graph_Release(mUnit->mParent);
    }

    bool Stage2() override { return !mStage2 || mStage2(mUnit, mCmdData, &mReplyAddress); }

    bool Stage3() override
    {
        // Sampled after Stage2, since the graph may have lost its parent since the command was
        // made. The stage function then gets a null unit and must cope with it; the completion
        // message and the "/done" are left out, but Stage4 still runs.
        mAlive = Graph_HasParent(mUnit->mParent);
        if (mStage3 && !mStage3(mAlive ? mUnit : nullptr, mCmdData, &mReplyAddress))
            return false;
        if (mAlive)
            CallCompletionMsg();
        return true;
    }

    void Stage4() override
    {
        const bool ok = !mStage4 || mStage4(mUnit, mCmdData, &mReplyAddress);
        if (ok && mAlive && CanSendDone(mReplyAddress, mCmdName))
            SendDone(mCmdName);
    }

    QX_SEQUENCED_COMMAND_DESTRUCTOR(AsyncUnitCmd)

    Unit* mUnit;
    // Kept as the caller's pointer, not a copy, so the text must stay valid until the command is
    // destroyed.
    const char* mCmdName;
    void* mCmdData;
    AsyncUnitStageFn mStage2;
    AsyncUnitStageFn mStage3;
    AsyncUnitStageFn mStage4;
    AsyncFreeFn mCleanup;
    bool mAlive;
};

// The completion copy failing is reported by exception, as the entries'
// callers expect; the command (and what its destructor releases) goes first.
template <class T>
QXErr RunPlugInCommand(T* inCmd, int inMsgSize, const void* inMsgData)
{
    // Plug-in commands do not go through Init: their arguments came in by the constructor, and the
    // completion message is set here. No message at all is not an error.
    if (inMsgSize > 0 && inMsgData && inCmd->SetCompletionMsg(inMsgData, inMsgSize) != kQXErr_None) {
        // Delete also runs the plug-in's cleanup, so a caller that catches the exception must not
        // release the command data again.
        inCmd->Delete();
        throw std::runtime_error(kCompletionAllocFailed);
    }
    inCmd->CallEveryStage();
    return kQXErr_None;
}

// The command data is the entry's from the call on, so a refusal releases it
// as the command's destructor would have.
QXErr RefuseNoRoom(World* inWorld, void* inCmdData, AsyncFreeFn inCleanup)
{
    if (inCleanup)
        inCleanup(inWorld, inCmdData);
    return kQXErr_OutOfRealTimeMemory;
}

} // namespace
} // namespace qx_sequenced_command_file

// replyAddr must be null or point to a ReplyAddress, as it is cast unchecked. Lack of room for the
// command is returned as a code, while lack of room for the completion copy is thrown.
QXErr PerformAsynchronousCommand(World* inWorld, void* replyAddr, const char* cmdName, void* cmdData,
                                 AsyncStageFn stage2, AsyncStageFn stage3, AsyncStageFn stage4,
                                 AsyncFreeFn cleanup, int completionMsgSize, const void* completionMsgData)
{
    auto* cmd = QX_NewSequencedCommand<qx_sequenced_command_file::AsyncPlugInCmd>(inWorld, static_cast<ReplyAddress*>(replyAddr), cmdName,
                                                       cmdData, stage2, stage3, stage4, cleanup);
    if (!cmd)
        return qx_sequenced_command_file::RefuseNoRoom(inWorld, cmdData, cleanup);
    return RunPlugInCommand(cmd, completionMsgSize, completionMsgData);
}

QXErr PerformAsynchronousCommandEx(World* inWorld, void* replyAddr, const char* cmdName, void* cmdData,
                                   AsyncStageFnEx stage2, AsyncStageFnEx stage3, AsyncStageFnEx stage4,
                                   AsyncFreeFn cleanup, int completionMsgSize, const void* completionMsgData)
{
    auto* cmd = QX_NewSequencedCommand<qx_sequenced_command_file::AsyncPlugInCmdEx>(inWorld, static_cast<ReplyAddress*>(replyAddr), cmdName,
                                                         cmdData, stage2, stage3, stage4, cleanup);
    if (!cmd)
        return qx_sequenced_command_file::RefuseNoRoom(inWorld, cmdData, cleanup);
    return RunPlugInCommand(cmd, completionMsgSize, completionMsgData);
}

QXErr PerformAsyncUnitCommand(Unit* inUnit, void* replyAddr, const char* cmdName, void* cmdData,
                              AsyncUnitStageFn stage2, AsyncUnitStageFn stage3, AsyncUnitStageFn stage4,
                              AsyncFreeFn cleanup, int completionMsgSize, const void* completionMsgData)
{
    if (!Graph_HasParent(inUnit->mParent)) {
        qx_log("ERROR: cannot call DoAsyncUnitCommand() in a Unit destructor!\n");
        return kQXErr_Failed;
    }
    // The world is taken from the unit, and the constructor adds the graph reference, so a failed
    // allocation leaves no reference to undo.
    auto* cmd = QX_NewSequencedCommand<qx_sequenced_command_file::AsyncUnitCmd>(inUnit->mWorld, static_cast<ReplyAddress*>(replyAddr), inUnit,
                                                     cmdName, cmdData, stage2, stage3, stage4, cleanup);
    if (!cmd)
        return qx_sequenced_command_file::RefuseNoRoom(inUnit->mWorld, cmdData, cleanup);
    return RunPlugInCommand(cmd, completionMsgSize, completionMsgData);
}
