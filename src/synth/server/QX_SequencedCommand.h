#pragma once

// Staged commands: objects in the world's real-time pool that read their
// arguments, then run four stages at once inside the dispatching call on the
// audio thread, and are destroyed before that call returns. A command that
// grows with its size may instead run Stage2 on the world's worker and the
// rest at a later block (QX_BackgroundStages.h).
//
//   Stage1  nothing (the default goes on)
//   Stage2  preparation: files, non-real-time buffer mirror, definitions,
//           client table, replies of query-like commands
//   Stage3  installation into the live world, then the completion message
//   Stage4  release of displaced memory, "/done"
//
// A stage that returns false ends the command. A command that fails with a
// reply sends its "/fail" itself before returning false.
//
// Every way a command leaves — a non-zero Init result, an exception from
// Init or any stage, or the end of the stages — destroys the object and
// returns its block and its copies to the pool, so no client input can leak
// real-time memory.

#include "synth/server/QX_Commands.h"
#include "synth/server/QX_Errors.h"
#include "QX_InterfaceTable.h"
#include "synth/server/QX_MsgIter.h"
#include "synth/server/QX_ReplyAddress.h"
#include "QX_Types.h"
#include "synth/server/QX_WorldImpl.h"

#include <new>
#include <utility>

struct World;
struct Unit;

class QX_SequencedCommand {
public:
    // A null reply address gives a copy whose reply function sends nothing.
    QX_SequencedCommand(World* inWorld, ReplyAddress* inReplyAddress);
    virtual ~QX_SequencedCommand();

    // Reads the command's arguments (type-tag string and values). Returns a
    // QXErr; may also throw an int code or a std::exception.
    virtual QXErr Init(char* inData, int inSize);

    virtual bool Stage1();
    virtual bool Stage2();
    virtual bool Stage3();
    virtual void Stage4();

    // Runs the complete-object destructor without releasing the storage.
    virtual void CallDestructor() = 0;

    // True for a command whose Stage2 may run on the world's worker thread:
    // it touches only the buffer mirror, files and its own fields, and
    // allocates from the host heap, never from the real-time pool.
    virtual bool Stage2InBackground() const { return false; }
    // True for a background Stage2 that leaves the world and its buffer
    // mirror alone (it reads files into records of its own): while it runs,
    // other clients' messages need not wait behind it.
    virtual bool OthersPassStage2() const { return false; }

    // Runs the stages from mNextStage on, then destroys the object (also
    // when a stage throws; the exception is passed on afterwards). A
    // top-level command whose Stage2 runs in the background lives on until
    // the world installs it with FinishStages.
    void CallEveryStage();
    // Stage3 and Stage4 after a Stage2 that ran elsewhere, then destroys the
    // object (also when a stage throws, the exception passed on).
    void FinishStages(bool inStage2Passed);
    // CallDestructor, then World_Free of the object.
    void Delete();

    void SendDone(const char* inCommandName);
    void SendDoneWithIntValue(const char* inCommandName, int32 inValue);

    // Reads an optional completion message as the next argument: a blob of
    // non-zero length, or a MIDI argument taken as four bytes. Anything
    // else, or nothing left, leaves none. 19 when the copy finds no room.
    QXErr GetCompletionMsg(qx_msg_iter& ioMsg);
    // Copies inSize bytes as the completion message (nothing for size <= 0
    // or null data). 19 when the copy finds no room.
    QXErr SetCompletionMsg(const void* inData, int32 inSize);
    // Runs the completion message, if any, with replies to mReplyAddress.
    void CallCompletionMsg();

    // A real-time-pool copy of inText with its terminator, or null when the
    // pool has no room.
    char* CopyString(const char* inText);

    int32 mNextStage;
    ReplyAddress mReplyAddress;
    // The client the command came from: mReplyAddress is redirected while a
    // stage runs on the worker, and a file's path is judged by its sender.
    ReplyAddress mCaller;
    World* mWorld;
    int32 mMsgSize;
    char* mMsgData;
};

// Every concrete class ends its body with this, so CallDestructor reaches
// the class's own complete-object destructor.
#define QX_SEQUENCED_COMMAND_DESTRUCTOR(Type) \
    void CallDestructor() override { this->~Type(); }

// Makes a command of class T in the real-time pool from the constructor
// arguments after the world and reply address. Null when there is no room.
// Construction that throws returns the block and passes the exception on.
template <class T, class... Args>
T* QX_NewSequencedCommand(World* inWorld, ReplyAddress* inReply, Args&&... inArgs)
{
    void* space = World_Alloc(inWorld, sizeof(T));
    if (!space)
        return nullptr;
    try {
        return new (space) T(inWorld, inReply, std::forward<Args>(inArgs)...);
    } catch (...) {
        World_Free(inWorld, space);
        throw;
    }
}

// Init, then every stage, of an already made command; the command is always
// gone afterwards. Returns Init's code (0 once the stages have run); an
// exception from Init or a stage is passed on after the command is destroyed.
QXErr QX_InitAndRunSequencedCommand(QX_SequencedCommand* inCmd, char* inData, int inSize);

// The whole handler of a staged command: make, Init, run, destroy.
// 19 when the pool has no room for the object.
template <class T, class... Args>
QXErr QX_PerformSequencedCommand(World* inWorld, int inSize, char* inData, ReplyAddress* inReply,
                                 Args&&... inArgs)
{
    T* cmd = QX_NewSequencedCommand<T>(inWorld, inReply, std::forward<Args>(inArgs)...);
    if (!cmd)
        return kQXErr_OutOfRealTimeMemory;
    return QX_InitAndRunSequencedCommand(cmd, inData, inSize);
}

// Carries a finished reply packet to a reply address: Init copies the packet
// into the completion-message fields, Stage2 sends it and ends the command.
class SendReplyCmd : public QX_SequencedCommand {
public:
    SendReplyCmd(World* inWorld, ReplyAddress* inReplyAddress);
    QXErr Init(char* inData, int inSize) override;
    bool Stage2() override;
    QX_SEQUENCED_COMMAND_DESTRUCTOR(SendReplyCmd)
};

// Sends inData through a SendReplyCmd. 19 when the pool has no room.
QXErr QX_SendReplyThroughCommand(World* inWorld, ReplyAddress* inReply, const char* inData, int inSize);

// Interface-table entries through which unit families start staged commands
// (declared in QX_PendingHooks.h for the interface table).
QXErr PerformAsynchronousCommand(World* inWorld, void* replyAddr, const char* cmdName, void* cmdData,
                                 AsyncStageFn stage2, AsyncStageFn stage3, AsyncStageFn stage4,
                                 AsyncFreeFn cleanup, int completionMsgSize, const void* completionMsgData);
QXErr PerformAsynchronousCommandEx(World* inWorld, void* replyAddr, const char* cmdName, void* cmdData,
                                   AsyncStageFnEx stage2, AsyncStageFnEx stage3, AsyncStageFnEx stage4,
                                   AsyncFreeFn cleanup, int completionMsgSize, const void* completionMsgData);
QXErr PerformAsyncUnitCommand(Unit* inUnit, void* replyAddr, const char* cmdName, void* cmdData,
                              AsyncUnitStageFn stage2, AsyncUnitStageFn stage3, AsyncUnitStageFn stage4,
                              AsyncFreeFn cleanup, int completionMsgSize, const void* completionMsgData);
