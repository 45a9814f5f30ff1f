// Staged commands that bring synth definitions into the world: "/d_recv"
// (bytes from the client), "/d_load" (file or glob pattern) and
// "/d_loadDir" (directory tree). A running server reads the files on its
// world's worker, so a large folder does not hold the render.

#include "synth/server/QX_SequencedCommand.h"

#include "synth/common/LogText.h"
#include "synth/server/QX_Errors.h"
#include "synth/server/QX_FileAccess.h"
#include "synth/server/QX_GraphDef.h"
#include "synth/server/QX_Log.h"
#include "synth/server/QX_Packet.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace qx_def_commands_file {
namespace {

// A text cut to at most inMax bytes, so that a reply always fits its packet.
size_t ClippedLength(const char* inText, size_t inMax)
{
    return strnlen(inText, inMax);
}

// Frees a load list that never reached the definition table.
void FreeLoadList(GraphDef* inList)
{
    while (inList) {
        GraphDef* next = inList->mNext;
        GraphDef_Free(inList);
        inList = next;
    }
}

class RecvSynthDefCmd : public QX_SequencedCommand {
public:
    RecvSynthDefCmd(World* inWorld, ReplyAddress* inReply)
        : QX_SequencedCommand(inWorld, inReply), mBuffer(nullptr), mSize(0), mDefs(nullptr)
    {
    }

    ~RecvSynthDefCmd() override
    {
        FreeLoadList(mDefs);
        if (mBuffer)
            World_Free(mWorld, mBuffer);
    }

    QXErr Init(char* inData, int inSize) override
    {
        qx_msg_iter msg(inSize, inData);
        const char tag = msg.nextTag('\0');
        const size_t size = (tag == 'b' || tag == 'm') ? msg.getbsize() : 0;
        if (size == 0) {
            qx_log("ERROR /d_recv: synthdef data is empty");
            QX_SetFailDetail(mWorld, kQXErr_WrongArgType, "argument 1 (definition data) must be a blob of "
                             "definitions, got %s",
                             tag == 'b' || tag == 'm' ? "an empty one" : msg.tags ? "nothing" : "a message without type tags");
            throw static_cast<int>(kQXErr_WrongArgType);
        }
        mBuffer = static_cast<char*>(World_Alloc(mWorld, size));
        if (!mBuffer)
            return kQXErr_OutOfRealTimeMemory;
        msg.getb(mBuffer, size);
        mSize = static_cast<uint32>(size);
        return GetCompletionMsg(msg);
    }

    bool Stage2() override
    {
        mDefs = GraphDef_Recv(mWorld, mBuffer, mSize, mDefs, &mErrorMsg);
        if (!mDefs) {
            SendFailure(&mReplyAddress, "/d_recv", mErrorMsg.empty() ? "failed to load synthdef" : mErrorMsg.c_str());
            return false;
        }
        return true;
    }

    // A definition the full table could not keep is told, never answered
    // "/done"; the completion message, which may use it, does not run.
    bool Stage3() override
    {
        const GraphDefRefusals refusals = GraphDef_Define(mWorld, mDefs);
        mDefs = nullptr;
        if (refusals.refused) {
            char text[512];
            GraphDef_RefusalText(mWorld, refusals, text, sizeof text);
            SendFailure(&mReplyAddress, "/d_recv", text);
            return false;
        }
        CallCompletionMsg();
        return true;
    }

    void Stage4() override { SendDone("/d_recv"); }

    QX_SEQUENCED_COMMAND_DESTRUCTOR(RecvSynthDefCmd)

    char* mBuffer;
    uint32 mSize;
    GraphDef* mDefs;
    std::string mErrorMsg;
};

// Shared by "/d_load" and "/d_loadDir": a required path, then the optional
// completion message.
class PathDefCmd : public QX_SequencedCommand {
public:
    PathDefCmd(World* inWorld, ReplyAddress* inReply)
        : QX_SequencedCommand(inWorld, inReply), mFilename(nullptr), mDefs(nullptr)
    {
    }

    ~PathDefCmd() override
    {
        FreeLoadList(mDefs);
        if (mFilename)
            World_Free(mWorld, mFilename);
    }

    QXErr Init(char* inData, int inSize) override
    {
        qx_msg_iter msg(inSize, inData);
        const char* path = msg.gets();
        if (!path) {
            QX_SetFailDetail(mWorld, kQXErr_WrongArgType, "argument 1 (path) must be a string, got nothing");
            return kQXErr_WrongArgType;
        }
        mFilename = CopyString(path);
        if (!mFilename)
            return kQXErr_OutOfRealTimeMemory;
        return GetCompletionMsg(msg);
    }

    bool Stage3() override
    {
        const GraphDefRefusals refusals = GraphDef_Define(mWorld, mDefs);
        mDefs = nullptr;
        if (refusals.refused) {
            char text[512];
            GraphDef_RefusalText(mWorld, refusals, text, sizeof text);
            sendFailure(commandName(), text);
            return false;
        }
        CallCompletionMsg();
        return true;
    }

    // Reading files and walking folders wait on the disk; what they read
    // becomes the world's only in Stage3, so another client need not wait.
    bool Stage2InBackground() const override { return true; }
    bool OthersPassStage2() const override { return true; }

    char* mFilename;
    GraphDef* mDefs;

protected:
    // "/fail" command path reason: the path stays the first text, as clients
    // read it, and the reason follows it. The log gets the reason, escaped,
    // as its line or after the file's name.
    void failWithReason(const char* inCmdName, const std::string& inWhy, bool inWhyIsTheLine = false)
    {
        if (inWhyIsTheLine)
            qx_log("%s\n", LogShown(inWhy).c_str());
        else
            qx_log("File '%s' could not be loaded: %s\n", LogShown(mFilename).c_str(), LogShown(inWhy).c_str());
        sendFailure(inCmdName, inWhy.c_str());
    }

    virtual const char* commandName() const = 0;

private:
    void sendFailure(const char* inCmdName, const char* inWhy)
    {
        small_qxpacket packet;
        packet.adds("/fail");
        packet.maketags(4);
        packet.addtag('s');
        packet.adds(inCmdName);
        packet.addtag('s');
        packet.adds(mFilename, ClippedLength(mFilename, 2048));
        packet.addtag('s');
        packet.adds(inWhy, ClippedLength(inWhy, 2048));
        SendReply(&mReplyAddress, packet.data(), static_cast<int>(packet.size()));
    }
};

class LoadSynthDefCmd : public PathDefCmd {
public:
    using PathDefCmd::PathDefCmd;

    bool Stage2() override
    {
        std::string why;
        if (const std::optional<QX_JudgedPattern> pattern = QX_AllowPattern(mFilename, &mCaller, &why))
            mDefs = GraphDef_LoadGlob(mWorld, *pattern, mDefs, &why);
        if (!mDefs) {
            failWithReason("/d_load", why);
            return false;
        }
        return true;
    }

    void Stage4() override { SendDone("/d_load"); }
    const char* commandName() const override { return "/d_load"; }

    QX_SEQUENCED_COMMAND_DESTRUCTOR(LoadSynthDefCmd)
};

class LoadSynthDefDirCmd : public PathDefCmd {
public:
    using PathDefCmd::PathDefCmd;

    // A file-system error other than absence throws out of here; the
    // dispatcher reports its text and the command is destroyed on the way.
    bool Stage2() override
    {
        std::string refusal;
        const std::optional<QX_JudgedPath> dir = QX_AllowPath(mFilename, &mCaller, QX_FileUse::Folder, &refusal);
        if (!dir) {
            failWithReason("/d_loadDir", refusal, true);
            return false;
        }
        std::string why;
        bool missing = false;
        mDefs = GraphDef_LoadDir(mWorld, *dir, mDefs, &why, &missing);
        if (missing) {
            failWithReason("/d_loadDir", "Could not load synthdefs. Directory '" + std::string(mFilename) + "' does not exist",
                           true);
            return false;
        }
        if (!mDefs) {
            // A definition file that was refused says why; a folder without
            // any says so.
            if (why.empty())
                failWithReason("/d_loadDir", "No synthdefs found in directory: '" + std::string(mFilename) + "'",
                               true);
            else
                failWithReason("/d_loadDir", why);
            return false;
        }
        return true;
    }

    void Stage4() override { SendDone("/d_loadDir"); }
    const char* commandName() const override { return "/d_loadDir"; }

    QX_SEQUENCED_COMMAND_DESTRUCTOR(LoadSynthDefDirCmd)
};

} // namespace
} // namespace qx_def_commands_file

QXErr meth_d_recv(World* inWorld, int inSize, char* inData, ReplyAddress* inReply)
{
    return QX_PerformSequencedCommand<qx_def_commands_file::RecvSynthDefCmd>(inWorld, inSize, inData, inReply);
}

QXErr meth_d_load(World* inWorld, int inSize, char* inData, ReplyAddress* inReply)
{
    return QX_PerformSequencedCommand<qx_def_commands_file::LoadSynthDefCmd>(inWorld, inSize, inData, inReply);
}

QXErr meth_d_loadDir(World* inWorld, int inSize, char* inData, ReplyAddress* inReply)
{
    return QX_PerformSequencedCommand<qx_def_commands_file::LoadSynthDefDirCmd>(inWorld, inSize, inData, inReply);
}
