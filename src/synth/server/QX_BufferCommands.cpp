// The synchronous buffer commands: sample writes and reads in place, buffer
// shapes, and installing memory a host in this process already holds.
// Runs are computed in 64 bits so that huge counts are clipped or refused
// instead of wrapping.

#include "synth/server/QX_BufferFree.h"
#include "synth/server/QX_BufferPrivateCopy.h"
#include "synth/server/QX_Commands.h"
#include "synth/server/QX_Errors.h"
#include "synth/server/QX_Log.h"
#include "synth/server/QX_MsgIter.h"
#include "synth/common/QX_OSCUtil.h"
#include "synth/server/QX_Packet.h"
#include "synth/server/QX_ReplySplit.h"
#include "synth/server/QX_SequencedCommand.h"
#include "QX_World.h"

#include "synth/server/QX_HostBuffers.h"

#include <sndfile.h>

#include <climits>
#include <cstdio>
#include <cstring>

namespace qx_buffer_commands_file {
namespace {

bool InBuffer(const SndBuf* inBuf, int32 inIndex)
{
    return static_cast<uint32>(inIndex) < static_cast<uint32>(inBuf->samples);
}

// A run [first, first + n - 1] wholly inside the buffer, n at least 1.
bool RunInside(const SndBuf* inBuf, int32 inFirst, int32 inCount)
{
    const int64 last = static_cast<int64>(inFirst) + inCount - 1;
    return inFirst >= 0 && last >= inFirst && last < inBuf->samples;
}

QXErr RefuseSamples(World* inWorld, int32 inBuffer, const SndBuf* inBuf, int64 inFirst, int64 inCount)
{
    char held[64];
    if (inBuf->samples > 0)
        std::snprintf(held, sizeof held, "buffer %d holds %d samples (0 to %d)", static_cast<int>(inBuffer),
                      static_cast<int>(inBuf->samples), static_cast<int>(inBuf->samples - 1));
    else
        std::snprintf(held, sizeof held, "buffer %d holds none", static_cast<int>(inBuffer));
    if (inCount == 1)
        QX_SetFailDetail(inWorld, kQXErr_IndexOutOfRange, "sample %lld, and %s", static_cast<long long>(inFirst), held);
    else
        QX_SetFailDetail(inWorld, kQXErr_IndexOutOfRange, "%lld samples from sample %lld, and %s",
                         static_cast<long long>(inCount), static_cast<long long>(inFirst), held);
    return kQXErr_IndexOutOfRange;
}

} // namespace
} // namespace qx_buffer_commands_file

QXErr meth_b_set(World* inWorld, int inSize, char* inData, ReplyAddress* inReply)
{
    if (Buffer_RefuseOutOfRange(inWorld, "/b_set", inSize, inData, inReply))
        return kQXErr_None;
    qx_msg_iter msg(inSize, inData);
    const int32 number = msg.geti();
    SndBuf* buf = World_GetBuf(inWorld, number);
    while (msg.remain() >= 8) {
        const int32 index = msg.geti();
        const float value = msg.getf();
        if (!qx_buffer_commands_file::InBuffer(buf, index))
            return qx_buffer_commands_file::RefuseSamples(inWorld, number, buf, index, 1);
        buf->data[index] = value;
    }
    return kQXErr_None;
}

QXErr meth_b_setn(World* inWorld, int inSize, char* inData, ReplyAddress* inReply)
{
    if (Buffer_RefuseOutOfRange(inWorld, "/b_setn", inSize, inData, inReply))
        return kQXErr_None;
    qx_msg_iter msg(inSize, inData);
    SndBuf* buf = World_GetBuf(inWorld, msg.geti());
    const int64 samples = buf->samples;
    while (msg.remain()) {
        const int64 first = msg.geti();
        const int32 countArgument = msg.count + 1;
        const int32 count = msg.geti();
        // Every value of a run is read, also those outside the buffer, so
        // that value k of a run always lands on sample first + k and the
        // next run starts at its own first index.
        int64 k = 0;
        for (; k < count && msg.remain(); ++k) {
            const float value = msg.getf();
            const int64 index = first + k;
            if (index >= 0 && index < samples)
                buf->data[index] = value;
        }
        if (k < count) {
            char of[40];
            std::snprintf(of, sizeof of, " from sample %lld", static_cast<long long>(first));
            return QX_RefuseShortRun(inWorld, countArgument, of, count, k);
        }
    }
    return kQXErr_None;
}

namespace qx_buffer_commands_file {
namespace {

// Writes the "/b_fill" runs of a message into a buffer, each clipped to it.
void FillRuns(SndBuf* ioBuf, qx_msg_iter& ioMsg)
{
    const int64 samples = ioBuf->samples;
    while (ioMsg.remain() >= 12) {
        int64 first = ioMsg.geti();
        const int32 count = ioMsg.geti();
        const float value = ioMsg.getf();
        int64 last = first + count - 1;
        if (last < 0 || first >= samples)
            continue;
        if (first < 0)
            first = 0;
        if (last >= samples)
            last = samples - 1;
        for (int64 i = first; i <= last; ++i)
            ioBuf->data[i] = value;
    }
}

// Samples the runs would write.
int64 FillWork(const SndBuf* inBuf, qx_msg_iter inMsg)
{
    int64 total = 0;
    while (inMsg.remain() >= 12) {
        const int64 first = inMsg.geti();
        const int32 count = inMsg.geti();
        inMsg.getf();
        const int64 from = first < 0 ? 0 : first;
        const int64 to = first + count < inBuf->samples ? first + count : inBuf->samples;
        if (to > from)
            total += to - from;
    }
    return total;
}

// More than this many samples are filled off the audio thread.
constexpr int64 kLargeFill = int64(1) << 20;

// A large "/b_fill" as a staged command, so that the world's worker does
// the writing while everything after it waits its turn. It answers nothing,
// like the command it stands for.
class BufFillCmd : public QX_SequencedCommand {
public:
    BufFillCmd(World* inWorld, ReplyAddress* inReply) : QX_SequencedCommand(inWorld, inReply) {}

    ~BufFillCmd() override
    {
        if (mData)
            World_Free(mWorld, mData);
        BufferSnapshot_Drop(mWorld, &mSnapshot);
    }

    QXErr Init(char* inData, int inSize) override
    {
        mData = static_cast<char*>(World_Alloc(mWorld, static_cast<size_t>(inSize)));
        if (!mData)
            return kQXErr_OutOfRealTimeMemory;
        std::memcpy(mData, inData, static_cast<size_t>(inSize));
        mSize = inSize;
        return kQXErr_None;
    }

    bool Stage1() override
    {
        // Only the owner: a fill this large is no small buffer to copy here.
        qx_msg_iter msg(mSize, mData);
        BufferSnapshot_Take(mWorld, World_GetBuf(mWorld, msg.geti()), &mSnapshot, false);
        return true;
    }

    bool Stage2() override
    {
        qx_msg_iter msg(mSize, mData);
        mBufIndex = msg.geti();
        SndBuf* mirror = World_GetNRTBuf(mWorld, mBufIndex);
        if (!mirror->data)
            return false;
        // On the worker the runs go into a copy that the next block swaps in
        // whole; the samples outside them come from the live memory.
        float* copy =
            BufferPrivateCopy_Needed(mirror, &mSnapshot) ? BufferPrivateCopy_Make(mirror, &mSnapshot, true) : nullptr;
        if (copy) {
            mFreeData = mirror->data;
            mirror->data = mCopy = copy;
        }
        FillRuns(mirror, msg);
        return copy != nullptr;
    }

    bool Stage3() override
    {
        Buffer_SwapData(mWorld, mBufIndex, mCopy);
        return true;
    }

    void Stage4() override { BufferMemory_Release(mWorld, mFreeData); }

    bool Stage2InBackground() const override { return true; }

    QX_SEQUENCED_COMMAND_DESTRUCTOR(BufFillCmd)

    char* mData = nullptr;
    int32 mSize = 0;
    int32 mBufIndex = 0;
    BufferSnapshot mSnapshot;
    float* mCopy = nullptr;
    float* mFreeData = nullptr;
};

} // namespace
} // namespace qx_buffer_commands_file

QXErr meth_b_fill(World* inWorld, int inSize, char* inData, ReplyAddress* inReply)
{
    if (Buffer_RefuseOutOfRange(inWorld, "/b_fill", inSize, inData, inReply))
        return kQXErr_None;
    qx_msg_iter msg(inSize, inData);
    SndBuf* buf = World_GetBuf(inWorld, msg.geti());
    if (qx_buffer_commands_file::FillWork(buf, msg) > qx_buffer_commands_file::kLargeFill)
        return QX_PerformSequencedCommand<qx_buffer_commands_file::BufFillCmd>(inWorld, inSize, inData, inReply);
    qx_buffer_commands_file::FillRuns(buf, msg);
    return kQXErr_None;
}

QXErr meth_b_get(World* inWorld, int inSize, char* inData, ReplyAddress* inReply)
{
    qx_msg_iter msg(inSize, inData);
    const int32 number = msg.geti();
    const SndBuf* buf = World_GetBuf(inWorld, number);

    // First pass: the number of rows (the tag area is sized exactly: a larger
    // one leaves padding that readers take for data), and a bad index
    // refused before anything is built.
    int64 numIndices = 0;
    {
        qx_msg_iter pass = msg;
        while (pass.remain() >= 4) {
            const int32 index = pass.geti();
            if (!qx_buffer_commands_file::InBuffer(buf, index))
                return qx_buffer_commands_file::RefuseSamples(inWorld, number, buf, index, 1);
            ++numIndices;
        }
    }
    return QX_SendRowReplies<65516>(inWorld, inReply, "/b_set", true, number, numIndices, 2, 8,
                                    [&](big_qxpacket& ioPacket) {
                                        const int32 index = msg.geti();
                                        ioPacket.addtag('i');
                                        ioPacket.addi(index);
                                        ioPacket.addtag('f');
                                        ioPacket.addf(buf->data[index]);
                                    });
}

QXErr meth_b_getn(World* inWorld, int inSize, char* inData, ReplyAddress* inReply)
{
    qx_msg_iter msg(inSize, inData);
    const int32 number = msg.geti();
    const SndBuf* buf = World_GetBuf(inWorld, number);
    {
        qx_msg_iter pass = msg;
        while (pass.remain()) {
            const int32 first = pass.geti();
            const int32 count = pass.geti();
            if (!qx_buffer_commands_file::RunInside(buf, first, count))
                return qx_buffer_commands_file::RefuseSamples(inWorld, number, buf, first, count);
        }
    }
    return QX_SendRunReplies<65516>(inWorld, inReply, "/b_setn", true, number, msg,
                                    [&](int32 inIndex) { return buf->data[inIndex]; });
}

QXErr meth_b_query(World* inWorld, int inSize, char* inData, ReplyAddress* inReply)
{
    int64 numBuffers = 0;
    {
        qx_msg_iter pass(inSize, inData);
        while (pass.remain()) {
            pass.geti();
            ++numBuffers;
        }
    }
    qx_msg_iter msg(inSize, inData);
    return QX_SendRowReplies<8192>(inWorld, inReply, "/b_info", false, 0, numBuffers, 4, 16,
                                   [&](small_qxpacket& ioPacket) {
                                       const int32 number = msg.geti();
                                       const SndBuf* buf = World_GetBuf(inWorld, number);
                                       ioPacket.addtag('i');
                                       ioPacket.addi(number);
                                       ioPacket.addtag('i');
                                       ioPacket.addi(buf->frames);
                                       ioPacket.addtag('i');
                                       ioPacket.addi(buf->channels);
                                       ioPacket.addtag('f');
                                       ioPacket.addf(static_cast<float>(buf->samplerate));
                                   });
}

namespace qx_buffer_commands_file {
namespace {

// The address as a 32-bit integer, the form every caller on this platform
// sends; a 64-bit integer is taken too so that the command also works where
// addresses are wider. 0 when absent or not representable.
uintptr_t ReadAddress(qx_msg_iter& ioMsg)
{
    if (ioMsg.nextTag() == 'h' && ioMsg.remain() >= 8) {
        const uint64_t word = OSC_ReadUInt64(ioMsg.rdpos);
        ioMsg.getd(); // passes over the 8 bytes
        if constexpr (sizeof(uintptr_t) < sizeof(uint64_t)) {
            if (word > UINTPTR_MAX)
                return 0;
        }
        return static_cast<uintptr_t>(word);
    }
    return static_cast<uintptr_t>(static_cast<uint32>(ioMsg.geti()));
}

void SendAllocPtrFailure(ReplyAddress* inReply, int32 inNumber)
{
    SendFailureWithIntValue(inReply, "/b_allocPtr", "Buffer allocation failed", static_cast<uint32>(inNumber));
}

} // namespace
} // namespace qx_buffer_commands_file

QXErr meth_b_allocPtr(World* inWorld, int inSize, char* inData, ReplyAddress* inReply)
{
    qx_msg_iter msg(inSize, inData);
    const int32 number = msg.geti();
    float* memory = reinterpret_cast<float*>(qx_buffer_commands_file::ReadAddress(msg));
    const int32 frames = msg.geti();
    const int32 channels = msg.geti();
    const float sampleRate = msg.getf();
    const char* name = msg.gets();

    // An address means something only inside the process that made it.
    if (!gBufferInProcessCaller || !gBufferInProcessCaller(inReply)) {
        qx_buffer_commands_file::SendAllocPtrFailure(inReply, number);
        return kQXErr_None;
    }

    // Checked before anything changes, so that a refused install leaves the
    // buffer and its memory exactly as they were.
    const bool valid = memory && number >= 0 && static_cast<uint32>(number) < inWorld->mNumSndBufs && frames > 0
        && channels > 0;
    if (!valid) {
        buffer_set_data(inWorld, number, memory, frames, channels, sampleRate, true); // logs the reason
        qx_buffer_commands_file::SendAllocPtrFailure(inReply, number);
        return kQXErr_None;
    }
    // 3 guard frames come first; the samples start after them.
    const float* samples = memory + 3 * static_cast<size_t>(channels);
    if (!BufferMemory_MarkForeign(inWorld, samples)) {
        qx_log("/b_allocPtr: too many buffers hold host memory\n");
        qx_buffer_commands_file::SendAllocPtrFailure(inReply, number);
        return kQXErr_None;
    }

    SndBuf* mirror = inWorld->mSndBufsNonRealTimeMirror + number;
    float* displaced = mirror->data;
    SNDFILE* openFile = mirror->sndfile;
    if (buffer_set_data(inWorld, number, memory, frames, channels, sampleRate, true) != 0) {
        BufferMemory_Release(inWorld, const_cast<float*>(samples)); // drops the mark only
        qx_buffer_commands_file::SendAllocPtrFailure(inReply, number);
        return kQXErr_None;
    }
    // The install replaced the entry: what it pointed at must not be lost.
    // Re-installing the same memory only drops the older of its two marks.
    if (openFile)
        sf_close(openFile);
    BufferMemory_Release(inWorld, displaced);

    SendDoneWithIntValue(inReply, "/b_allocPtr", number);
    small_qxpacket packet;
    packet.adds("/corvantine/buffer/allocated");
    packet.maketags(3);
    packet.addtag('s');
    packet.adds(name ? name : "");
    packet.addtag('i');
    packet.addi(number);
    SendReply(inReply, packet.data(), static_cast<int>(packet.size()));
    return kQXErr_None;
}
