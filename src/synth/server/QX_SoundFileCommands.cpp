// Staged commands that move frames between sound files and buffers through
// libsndfile. All file access happens in Stage2 (on the world's worker where
// there is one); only "/b_allocRead" is first offered to the background
// sample loader.
//
// Every transfer is checked against the buffer's memory before a byte
// moves: a request that would reach outside it is refused with "/fail" and
// leaves the buffer as it was.

#include "synth/common/LogText.h"
#include "synth/server/QX_BufferCommon.h"
#include "synth/server/QX_BufferFree.h"
#include "synth/server/QX_BufferPrivateCopy.h"
#include "synth/server/QX_Commands.h"
#include "synth/server/QX_Errors.h"
#include "synth/server/QX_FileAccess.h"
#include "synth/server/QX_Log.h"
#include "synth/server/QX_MsgIter.h"
#include "synth/server/QX_PendingHooks.h"
#include "synth/server/QX_SequencedCommand.h"
#include "synth/server/QX_SndFileOpen.h"
#include "QX_World.h"
#include "synth/server/QX_WorldImpl.h"

#include <sndfile.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace qx_sound_file_commands_file {
namespace {

constexpr int kMaxNumChannels = 32;
constexpr size_t ERR_BUF_SIZE = 512;

const char kChannelRangeText[] = "Channel index out of range";

// "/fail" command reason index, as "/b_alloc" and "/b_gen" answer, and the
// same reason in the engine-core log, escaped: it quotes the client's path.
// A line break at its end (libsndfile's texts may carry one) is no part of it.
void ReportFailure(ReplyAddress* inReply, const char* inCmdName, int32 inIndex, const char* inFmt, ...)
    __attribute__((format(printf, 4, 5)));
void ReportFailure(ReplyAddress* inReply, const char* inCmdName, int32 inIndex, const char* inFmt, ...)
{
    char text[ERR_BUF_SIZE];
    va_list args;
    va_start(args, inFmt);
    std::vsnprintf(text, sizeof text, inFmt, args);
    va_end(args);
    const size_t n = trim_line_end(text, std::strlen(text));
    qx_log("%s\n", LogShown(text, n).c_str());
    SendFailureWithIntValue(inReply, inCmdName, text, static_cast<uint32>(inIndex));
}

SNDFILE* OpenForRead(QX_SequencedCommand* inCmd, const char* inCmdName, int32 inIndex, const char* inPath,
                     SF_INFO* outInfo)
{
    std::memset(outInfo, 0, sizeof *outInfo);
    std::string refusal;
    const std::optional<QX_JudgedPath> path = QX_AllowPath(inPath, &inCmd->mCaller, QX_FileUse::Read, &refusal);
    if (!path) {
        ReportFailure(&inCmd->mReplyAddress, inCmdName, inIndex, "%s", refusal.c_str());
        return nullptr;
    }
    char cause[256];
    SNDFILE* file = QX_OpenSoundFileRead(*path, outInfo, cause, sizeof cause);
    if (!file)
        ReportFailure(&inCmd->mReplyAddress, inCmdName, inIndex, "File '%s' could not be opened: %s", inPath,
                      cause);
    return file;
}

// "/fail" with the reason when no buffer can have this shape.
bool RefuseShape(QX_SequencedCommand* inCmd, const char* inCmdName, int32 inIndex, int64 inChannels, int64 inFrames)
{
    char text[160];
    if (!Buffer_ShapeRefused(inChannels, inFrames, text, sizeof text))
        return false;
    ReportFailure(&inCmd->mReplyAddress, inCmdName, inIndex, "%s", text);
    return true;
}

int64 ClampFileOffset(int64 inOffset, int64 inFileFrames)
{
    if (inOffset < 0)
        return 0;
    return inOffset > inFileFrames ? inFileFrames : inOffset;
}

// Frames a "/b_allocRead" or "/b_allocReadChannel" takes from the file.
int64 AllocReadFrames(int64 inOffset, int64 inRequested, int64 inFileFrames)
{
    if (inRequested <= 0 || inOffset + inRequested > inFileFrames)
        return inFileFrames - inOffset;
    return inRequested;
}

// Frames a "/b_read" or "/b_readChannel" takes: within the file, then
// within the room the buffer has from its start frame.
int64 ReadFrames(int64 inOffset, int64 inRequested, int64 inFileFrames, int64 inRoom)
{
    int64 n = inRequested;
    if (n < 0 || inOffset + n > inFileFrames)
        n = inFileFrames - inOffset;
    return n > inRoom ? inRoom : n;
}

// Frames a buffer holds; none when its memory is missing.
int64 BufferFrames(const SndBuf* inBuf)
{
    return inBuf->data ? inBuf->frames : 0;
}

// Reads path (required) after the index; 7 when it is not there, 19 when
// the copy finds no room.
QXErr ReadPath(QX_SequencedCommand* inCmd, qx_msg_iter& ioMsg, char*& outPath)
{
    const char* path = ioMsg.gets();
    if (!path)
        return kQXErr_WrongArgType;
    outPath = inCmd->CopyString(path);
    return outPath ? kQXErr_None : kQXErr_OutOfRealTimeMemory;
}

// The sound file a read or write leaves on the buffer: the previous one is
// closed, this one kept only when asked to.
void KeepOrClose(World* inWorld, int32 inIndex, SNDFILE* inFile, bool inLeaveOpen)
{
    Buffer_CloseFile(inWorld, inIndex);
    if (inLeaveOpen)
        World_GetNRTBuf(inWorld, inIndex)->sndfile = inFile;
    else
        sf_close(inFile);
}

// A selection of file channels, in the order they go into the buffer.
class QX_BufReadCommand : public QX_SequencedCommand {
public:
    QX_BufReadCommand(World* inWorld, ReplyAddress* inReply) : QX_SequencedCommand(inWorld, inReply) {}

    void InitChannels(qx_msg_iter& ioMsg)
    {
        mNumChannels = 0;
        if (!ioMsg.tags)
            return;
        while (ioMsg.remain() && ioMsg.nextTag() == 'i') {
            const int32 c = ioMsg.geti();
            if (mNumChannels < kMaxNumChannels)
                mChannels[mNumChannels++] = c;
        }
    }

    // A negative index passes: it gives a silent channel.
    bool CheckChannels(int inFileChannels) const
    {
        for (int32 k = 0; k < mNumChannels; ++k)
            if (mChannels[k] >= inFileChannels)
                return false;
        return true;
    }

    // The refusal of a channel list that names a channel the file lacks,
    // with the first such channel and the file's count.
    void RefuseChannels(const char* inName, int32 inBufIndex, int inFileChannels)
    {
        int32 wrong = 0;
        for (int32 k = 0; k < mNumChannels; ++k)
            if (mChannels[k] >= inFileChannels) {
                wrong = mChannels[k];
                break;
            }
        if (inFileChannels == 1)
            ReportFailure(&mReplyAddress, inName, inBufIndex, "%s: channel %d, and the file has 1 channel (0)",
                          kChannelRangeText, static_cast<int>(wrong));
        else
            ReportFailure(&mReplyAddress, inName, inBufIndex, "%s: channel %d, and the file has %d channels (0 to %d)",
                          kChannelRangeText, static_cast<int>(wrong), inFileChannels, inFileChannels - 1);
    }

    void CopyChannels(float* outDest, const float* inSource, int inSourceChannels, int64 inFrames) const
    {
        for (int32 k = 0; k < mNumChannels; ++k) {
            const int32 c = mChannels[k];
            const bool silent = inSourceChannels == 1 ? c != 0 : (c < 0 || c >= inSourceChannels);
            float* out = outDest + k;
            if (silent) {
                for (int64 f = 0; f < inFrames; ++f)
                    out[f * mNumChannels] = 0.f;
            } else {
                const float* in = inSource + c;
                for (int64 f = 0; f < inFrames; ++f)
                    out[f * mNumChannels] = in[f * inSourceChannels];
            }
        }
    }

    // Reads frames through a general-heap block and copies the selection
    // to outDest. The block holds a slice of the file at a time, so a file
    // with many channels never needs more than the buffer itself. Without
    // the block nothing is written.
    void ReadSelection(SNDFILE* inFile, int64 inOffset, int64 inFrames, int inFileChannels, float* outDest) const
    {
        constexpr int64 kSliceFrames = 4096;
        if (inFrames <= 0 || inFileChannels <= 0)
            return;
        const int64 slice = inFrames < kSliceFrames ? inFrames : kSliceFrames;
        float* block = static_cast<float*>(
            std::malloc(static_cast<size_t>(slice) * static_cast<size_t>(inFileChannels) * sizeof(float)));
        if (!block)
            return;
        sf_seek(inFile, inOffset, SEEK_SET);
        for (int64 done = 0; done < inFrames;) {
            const int64 want = inFrames - done < slice ? inFrames - done : slice;
            const sf_count_t got = sf_readf_float(inFile, block, want);
            if (got <= 0)
                break;
            CopyChannels(outDest + done * mNumChannels, block, inFileChannels, got);
            done += got;
        }
        std::free(block);
    }

    int32 mNumChannels = 0;
    int32 mChannels[kMaxNumChannels] = {};
};

class BufAllocReadCmd : public QX_BufReplaceCommand<QX_SequencedCommand> {
public:
    BufAllocReadCmd(World* inWorld, ReplyAddress* inReply)
        : QX_BufReplaceCommand<QX_SequencedCommand>(inWorld, inReply, "/b_allocRead")
    {
    }

    ~BufAllocReadCmd() override
    {
        if (mFilename)
            World_Free(mWorld, mFilename);
    }

    QXErr Init(char* inData, int inSize) override
    {
        qx_msg_iter msg(inSize, inData);
        mBufIndex = msg.geti();
        if (const QXErr err = ReadPath(this, msg, mFilename))
            return err;
        mFileOffset = msg.geti();
        mNumFrames = msg.geti();
        return GetCompletionMsg(msg);
    }

    bool Stage2() override
    {
        static const char* const kName = "/b_allocRead";
        SF_INFO info;
        SNDFILE* file = OpenForRead(this, kName, mBufIndex, mFilename, &info);
        if (!file)
            return false;
        const int64 offset = ClampFileOffset(mFileOffset, info.frames);
        const int64 frames = AllocReadFrames(offset, mNumFrames, info.frames);

        // Nothing loaded is a failure here, the same answer the sample
        // loader gives, and the buffer keeps what it had.
        SndBuf* mirror = World_GetNRTBuf(mWorld, mBufIndex);
        const SndBuf before = *mirror;
        if (RefuseShape(this, kName, mBufIndex, info.channels, frames)) {
            sf_close(file);
            return false;
        }
        if (bufAlloc(mirror, info.channels, static_cast<int>(frames), info.samplerate) != kQXErr_None) {
            sf_close(file);
            char text[160];
            Buffer_NoMemoryText(info.channels, frames, text, sizeof text);
            ReportFailure(&mReplyAddress, kName, mBufIndex, "%s", text);
            return false;
        }
        sf_seek(file, offset, SEEK_SET);
        if (sf_readf_float(file, mirror->data, frames) <= 0) {
            ReportFailure(&mReplyAddress, kName, mBufIndex, "File '%s' could not be read: %s", mFilename,
                          sf_strerror(file));
            sf_close(file);
            zfree(mirror->data);
            *mirror = before;
            return false;
        }
        sf_close(file);
        // The entry is wholly new: a file a read left open on it goes now.
        Buffer_CloseFile(mWorld, mBufIndex);
        mFreeData = before.data;
        mSndBuf = *mirror;
        return true;
    }

    // File access waits on the disk.
    bool Stage2InBackground() const override { return true; }

    QX_SEQUENCED_COMMAND_DESTRUCTOR(BufAllocReadCmd)

    char* mFilename = nullptr;
    int32 mFileOffset = 0;
    int32 mNumFrames = 0;
};

class BufAllocReadChannelCmd : public QX_BufReplaceCommand<QX_BufReadCommand> {
public:
    BufAllocReadChannelCmd(World* inWorld, ReplyAddress* inReply)
        : QX_BufReplaceCommand<QX_BufReadCommand>(inWorld, inReply, "/b_allocReadChannel")
    {
    }

    ~BufAllocReadChannelCmd() override
    {
        if (mFilename)
            World_Free(mWorld, mFilename);
    }

    QXErr Init(char* inData, int inSize) override
    {
        qx_msg_iter msg(inSize, inData);
        mBufIndex = msg.geti();
        if (const QXErr err = ReadPath(this, msg, mFilename))
            return err;
        mFileOffset = msg.geti();
        mNumFrames = msg.geti();
        InitChannels(msg);
        return GetCompletionMsg(msg);
    }

    bool Stage2() override
    {
        static const char* const kName = "/b_allocReadChannel";
        SF_INFO info;
        SNDFILE* file = OpenForRead(this, kName, mBufIndex, mFilename, &info);
        if (!file)
            return false;
        const int64 offset = ClampFileOffset(mFileOffset, info.frames);
        const int64 frames = AllocReadFrames(offset, mNumFrames, info.frames);

        if (mNumChannels && !CheckChannels(info.channels)) {
            RefuseChannels(kName, mBufIndex, info.channels);
            sf_close(file);
            return false;
        }

        SndBuf* mirror = World_GetNRTBuf(mWorld, mBufIndex);
        mFreeData = mirror->data;
        const int channels = mNumChannels ? mNumChannels : info.channels;
        // A file too large for any buffer is refused from its header, before
        // anything is allocated.
        if (frames > 0 && RefuseShape(this, kName, mBufIndex, channels, frames)) {
            sf_close(file);
            mFreeData = nullptr;
            return false;
        }
        // A refusal keeps the buffer's entry and its memory.
        if (frames > INT32_MAX
            || bufAlloc(mirror, channels, static_cast<int>(frames), info.samplerate) != kQXErr_None) {
            mFreeData = nullptr;
        } else {
            if (mNumChannels) {
                ReadSelection(file, offset, frames, info.channels, mirror->data);
            } else {
                sf_seek(file, offset, SEEK_SET);
                sf_readf_float(file, mirror->data, frames);
            }
            Buffer_CloseFile(mWorld, mBufIndex);
        }
        mSndBuf = *mirror;
        sf_close(file);
        return true;
    }

    // File access waits on the disk.
    bool Stage2InBackground() const override { return true; }

    QX_SEQUENCED_COMMAND_DESTRUCTOR(BufAllocReadChannelCmd)

    char* mFilename = nullptr;
    int32 mFileOffset = 0;
    int32 mNumFrames = 0;
};

// The shared body of "/b_read" and "/b_readChannel" (which alone takes a
// channel list and does not ask for matching channel counts).
class BufReadBody : public QX_BufReadCommand {
public:
    BufReadBody(World* inWorld, ReplyAddress* inReply, bool inSelects, const char* inName)
        : QX_BufReadCommand(inWorld, inReply), mSelects(inSelects), mName(inName)
    {
    }

    ~BufReadBody() override
    {
        if (mFilename)
            World_Free(mWorld, mFilename);
        BufferSnapshot_Drop(mWorld, &mSnapshot);
    }

    // The frames outside the read stay what they were when the command
    // started.
    bool Stage1() override
    {
        BufferSnapshot_Take(mWorld, World_GetBuf(mWorld, mBufIndex), &mSnapshot, true);
        return true;
    }

    QXErr Init(char* inData, int inSize) override
    {
        qx_msg_iter msg(inSize, inData);
        mBufIndex = msg.geti();
        if (const QXErr err = ReadPath(this, msg, mFilename))
            return err;
        mFileOffset = msg.geti();
        mNumFrames = msg.geti(-1);
        mBufOffset = msg.geti();
        mLeaveFileOpen = msg.geti() != 0;
        if (mSelects)
            InitChannels(msg);
        return GetCompletionMsg(msg);
    }

    bool Stage2() override
    {
        if (mBufOffset < 0) {
            ReportFailure(&mReplyAddress, mName, mBufIndex, "Buffer start frame out of range.");
            return false;
        }
        SndBuf* mirror = World_GetNRTBuf(mWorld, mBufIndex);
        // A read needs a buffer to read into: "/b_allocRead" makes one.
        if (!mirror->data) {
            ReportFailure(&mReplyAddress, mName, mBufIndex, "Buffer not allocated");
            return false;
        }
        const int64 room = BufferFrames(mirror) - mBufOffset;
        if (room <= 0)
            return true;

        SF_INFO info;
        SNDFILE* file = OpenForRead(this, mName, mBufIndex, mFilename, &info);
        if (!file)
            return false;
        if (!Fits(info, mirror)) {
            sf_close(file);
            return false;
        }

        const int64 offset = ClampFileOffset(mFileOffset, info.frames);
        const int64 frames = ReadFrames(offset, mNumFrames, info.frames, room);
        // On the worker the file goes into a copy the next block swaps in.
        if (frames > 0 && BufferPrivateCopy_Needed(mirror, &mSnapshot)) {
            mCopy = BufferPrivateCopy_Make(mirror, &mSnapshot, true);
            if (mCopy) {
                mFreeData = mirror->data;
                mirror->data = mCopy;
            }
        }
        if (mNumChannels) {
            ReadSelection(file, offset, frames, info.channels, mirror->data + mBufOffset * int64(mNumChannels));
        } else {
            sf_seek(file, offset, SEEK_SET);
            if (frames > 0)
                sf_readf_float(file, mirror->data + mBufOffset * int64(mirror->channels), frames);
        }
        KeepOrClose(mWorld, mBufIndex, file, mLeaveFileOpen);
        mSampleRate = info.samplerate;
        mFileRead = true;
        return true;
    }

    bool Stage3() override
    {
        const uint32 index = Buffer_Index(mWorld, mBufIndex);
        SndBuf* live = mWorld->mSndBufs + index;
        if (mCopy)
            Buffer_SwapData(mWorld, mBufIndex, mCopy);
        if (mFileRead)
            live->samplerate = mSampleRate;
        if (mLeaveFileOpen) {
            live->mask = -1;
            live->mask1 = -1;
        }
        mWorld->mSndBufUpdates[index].writes += 1;
        CallCompletionMsg();
        return true;
    }

    void Stage4() override
    {
        BufferMemory_Release(mWorld, mFreeData);
        SendDoneWithIntValue(mName, mBufIndex);
    }

    // File access waits on the disk.
    bool Stage2InBackground() const override { return true; }

    QX_SEQUENCED_COMMAND_DESTRUCTOR(BufReadBody)

private:
    // Whether the file's frames, as this command lays them out, stay inside
    // the buffer's channels; reports the refusal.
    bool Fits(const SF_INFO& inInfo, const SndBuf* inBuf)
    {
        if (mNumChannels) {
            if (!CheckChannels(inInfo.channels)) {
                RefuseChannels(mName, mBufIndex, inInfo.channels);
                return false;
            }
            if (mNumChannels > inBuf->channels) {
                ReportFailure(&mReplyAddress, mName, mBufIndex, "%s: %d channels named, and buffer %d has %d",
                              kChannelRangeText, static_cast<int>(mNumChannels), static_cast<int>(mBufIndex),
                              inBuf->channels);
                return false;
            }
            return true;
        }
        // "/b_read" needs equal counts; "/b_readChannel" without a list only
        // needs the file's frames to fit the buffer's.
        const bool fits = mSelects ? inInfo.channels <= inBuf->channels : inInfo.channels == inBuf->channels;
        if (!fits) {
            ReportFailure(&mReplyAddress, mName, mBufIndex,
                          "Channel mismatch. File '%s' has %d channels. Buffer has %d channels.", mFilename,
                          inInfo.channels, inBuf->channels);
            return false;
        }
        return true;
    }

public:
    const bool mSelects;
    const char* const mName;
    int32 mBufIndex = 0;
    char* mFilename = nullptr;
    int32 mFileOffset = 0;
    int32 mNumFrames = -1;
    int32 mBufOffset = 0;
    bool mLeaveFileOpen = false;
    double mSampleRate = 0.0;
    bool mFileRead = false;
    BufferSnapshot mSnapshot;
    float* mCopy = nullptr;
    float* mFreeData = nullptr;
};

class BufReadCmd : public BufReadBody {
public:
    BufReadCmd(World* inWorld, ReplyAddress* inReply) : BufReadBody(inWorld, inReply, false, "/b_read") {}
    QX_SEQUENCED_COMMAND_DESTRUCTOR(BufReadCmd)
};

class BufReadChannelCmd : public BufReadBody {
public:
    BufReadChannelCmd(World* inWorld, ReplyAddress* inReply) : BufReadBody(inWorld, inReply, true, "/b_readChannel")
    {
    }
    QX_SEQUENCED_COMMAND_DESTRUCTOR(BufReadChannelCmd)
};

class BufWriteCmd : public QX_SequencedCommand {
public:
    BufWriteCmd(World* inWorld, ReplyAddress* inReply) : QX_SequencedCommand(inWorld, inReply) {}

    ~BufWriteCmd() override
    {
        if (mFilename)
            World_Free(mWorld, mFilename);
        BufferSnapshot_Drop(mWorld, &mSnapshot);
    }

    // The file gets the frames the buffer held between the two blocks the
    // command started at, even while a unit records into it: a small buffer
    // is copied here; a large one is read where it lies by the worker.
    bool Stage1() override
    {
        BufferSnapshot_Take(mWorld, World_GetBuf(mWorld, mBufIndex), &mSnapshot, true);
        return true;
    }

    QXErr Init(char* inData, int inSize) override
    {
        qx_msg_iter msg(inSize, inData);
        mBufIndex = msg.geti();
        if (const QXErr err = ReadPath(this, msg, mFilename))
            return err;
        const char* header = msg.gets("aiff");
        const char* sample = msg.gets("int16");
        mNumFrames = msg.geti(-1);
        mBufOffset = msg.geti();
        mLeaveFileOpen = msg.geti() != 0;
        if (const QXErr err = GetCompletionMsg(msg))
            return err;
        std::memset(&mFileInfo, 0, sizeof mFileInfo);
        if (sndfileFormatInfoFromStrings(&mFileInfo, header, sample) == 0)
            return kQXErr_None;
        char shown[40];
        if (!headerFormatFromString(header)) {
            log_escape(shown, sizeof shown, header, 31);
            QX_SetFailDetail(mWorld, kQXErr_Failed,
                             "header format \"%s\" is none of those it writes (\"wav\", \"aiff\", \"flac\", \"caf\", "
                             "\"w64\", \"rf64\", …; COMMANDS.md lists them)",
                             shown);
        } else {
            log_escape(shown, sizeof shown, sample, 31);
            QX_SetFailDetail(mWorld, kQXErr_Failed,
                             "sample format \"%s\" is none of \"int8\", \"uint8\", \"int16\", \"int24\", \"int32\", "
                             "\"float\", \"double\", \"mulaw\" and \"alaw\"",
                             shown);
        }
        return kQXErr_Failed;
    }

    bool Stage2() override
    {
        static const char* const kName = "/b_write";
        // Judged before anything else, so that a refused path learns nothing
        // about the buffer either.
        std::string refusal;
        const std::optional<QX_JudgedPath> path = QX_AllowPath(mFilename, &mCaller, QX_FileUse::Write, &refusal);
        if (path)
            refusal = QX_WriteNameRefusal(mFilename, mFileInfo.format);
        if (!refusal.empty()) {
            ReportFailure(&mReplyAddress, kName, mBufIndex, "%s", refusal.c_str());
            return false;
        }
        if (mBufOffset < 0) {
            ReportFailure(&mReplyAddress, kName, mBufIndex, "Buffer start frame out of range.");
            return false;
        }
        SndBuf* mirror = World_GetNRTBuf(mWorld, mBufIndex);
        // A buffer without memory has no channels to give the file, and the
        // open would leave an empty file behind its failure.
        if (!mirror->data) {
            ReportFailure(&mReplyAddress, kName, mBufIndex, "Buffer not allocated");
            return false;
        }
        const int64 frames = BufferFrames(mirror);
        int64 room = frames - mBufOffset;
        if (room < 0)
            room = 0;

        mFileInfo.samplerate = static_cast<int>(mirror->samplerate);
        mFileInfo.channels = mirror->channels;
        char cause[256];
        SNDFILE* file = QX_OpenSoundFileWrite(*path, &mFileInfo, cause, sizeof cause);
        if (!file) {
            ReportFailure(&mReplyAddress, kName, mBufIndex, "File '%s' could not be opened: %s", mFilename,
                          cause);
            return false;
        }

        int64 n = mNumFrames;
        if (n < 0 || n > frames)
            n = frames;
        if (n > room)
            n = room;
        sf_command(file, SFC_SET_CLIPPING, nullptr, SF_TRUE);
        const float* samples =
            mSnapshot.data && mSnapshot.samples == mirror->samples ? mSnapshot.data : mirror->data;
        const sf_count_t written = n > 0 ? sf_writef_float(file, samples + mBufOffset * int64(mirror->channels), n) : 0;
        // A full disk or a file-size limit stops the write part way: the
        // file keeps what reached it, and the client learns how much.
        if (written < n) {
            const std::string why = sf_strerror(file);
            Buffer_CloseFile(mWorld, mBufIndex);
            sf_close(file);
            ReportShortWrite(why.c_str(), written > 0 ? written : 0, n, mirror->samplerate);
            return false;
        }
        if (mLeaveFileOpen) {
            KeepOrClose(mWorld, mBufIndex, file, true);
            return true;
        }
        // Closing writes the header's final sizes, which can fail as well.
        Buffer_CloseFile(mWorld, mBufIndex);
        const int closed = sf_close(file);
        if (closed != 0) {
            ReportShortWrite(sf_error_number(closed), n, n, mirror->samplerate);
            return false;
        }
        return true;
    }

    bool Stage3() override
    {
        CallCompletionMsg();
        return true;
    }

    void Stage4() override { SendDoneWithIntValue("/b_write", mBufIndex); }

    void ReportShortWrite(const char* inWhy, int64 inWritten, int64 inAsked, double inRate)
    {
        ReportFailure(&mReplyAddress, "/b_write", mBufIndex,
                      "File '%s' could not be written: %s; wrote %lld of %lld frames (%.3f of %.3f s)",
                      mFilename, inWhy && *inWhy ? inWhy : "write failed", static_cast<long long>(inWritten),
                      static_cast<long long>(inAsked), inRate > 0.0 ? double(inWritten) / inRate : 0.0,
                      inRate > 0.0 ? double(inAsked) / inRate : 0.0);
    }

    // File access waits on the disk.
    bool Stage2InBackground() const override { return true; }

    QX_SEQUENCED_COMMAND_DESTRUCTOR(BufWriteCmd)

    int32 mBufIndex = 0;
    char* mFilename = nullptr;
    SF_INFO mFileInfo{};
    int32 mNumFrames = -1;
    int32 mBufOffset = 0;
    BufferSnapshot mSnapshot;
    bool mLeaveFileOpen = false;
};

// Whether a completion message follows: only such requests may go to the
// loader's path, which cannot run one.
bool HasCompletionMsg(const qx_msg_iter& inMsg)
{
    if (!inMsg.tags || inMsg.remain() == 0)
        return false;
    const char tag = inMsg.nextTag();
    return tag == 'm' || (tag == 'b' && inMsg.getbsize() > 0);
}

} // namespace
} // namespace qx_sound_file_commands_file

QXErr meth_b_allocRead(World* inWorld, int inSize, char* inData, ReplyAddress* inReply)
{
    if (Buffer_RefuseOutOfRange(inWorld, "/b_allocRead", inSize, inData, inReply))
        return kQXErr_None;
    qx_msg_iter msg(inSize, inData);
    const int32 number = msg.geti();
    const char* path = msg.gets();
    const int32 start = msg.geti();
    const int32 count = msg.geti();
    if (path && !qx_sound_file_commands_file::HasCompletionMsg(msg) && gBufferSampleLoad && gBufferSampleLoad(inWorld, number, path, start, count, inReply))
        return kQXErr_None;
    return QX_PerformSequencedCommand<qx_sound_file_commands_file::BufAllocReadCmd>(inWorld, inSize, inData, inReply);
}

QXErr meth_b_allocReadChannel(World* inWorld, int inSize, char* inData, ReplyAddress* inReply)
{
    if (Buffer_RefuseOutOfRange(inWorld, "/b_allocReadChannel", inSize, inData, inReply))
        return kQXErr_None;
    return QX_PerformSequencedCommand<qx_sound_file_commands_file::BufAllocReadChannelCmd>(inWorld, inSize, inData, inReply);
}

QXErr meth_b_read(World* inWorld, int inSize, char* inData, ReplyAddress* inReply)
{
    if (Buffer_RefuseOutOfRange(inWorld, "/b_read", inSize, inData, inReply))
        return kQXErr_None;
    return QX_PerformSequencedCommand<qx_sound_file_commands_file::BufReadCmd>(inWorld, inSize, inData, inReply);
}

QXErr meth_b_readChannel(World* inWorld, int inSize, char* inData, ReplyAddress* inReply)
{
    if (Buffer_RefuseOutOfRange(inWorld, "/b_readChannel", inSize, inData, inReply))
        return kQXErr_None;
    return QX_PerformSequencedCommand<qx_sound_file_commands_file::BufReadChannelCmd>(inWorld, inSize, inData, inReply);
}

QXErr meth_b_write(World* inWorld, int inSize, char* inData, ReplyAddress* inReply)
{
    if (Buffer_RefuseOutOfRange(inWorld, "/b_write", inSize, inData, inReply))
        return kQXErr_None;
    return QX_PerformSequencedCommand<qx_sound_file_commands_file::BufWriteCmd>(inWorld, inSize, inData, inReply);
}
