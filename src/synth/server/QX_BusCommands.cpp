// Direct writes and reads of the world's control buses. Runs are computed in
// 64 bits so that huge counts are refused or clipped instead of wrapping.

#include "synth/server/QX_Commands.h"

#include "synth/server/QX_Errors.h"
#include "synth/server/QX_MsgIter.h"
#include "synth/server/QX_Packet.h"
#include "synth/server/QX_ReplySplit.h"
#include "QX_World.h"

#include <climits>
#include <cstdio>

namespace qx_bus_commands_file {
namespace {

// Stores the value and stamps the bus with the current block counter, so the write counts as made
// in this block. It checks no range: a caller must have refused or clipped the index first, or
// both writes land outside the arrays.
inline void WriteBus(World* inWorld, uint32 inIndex, float inValue)
{
    inWorld->mControlBus[inIndex] = inValue;
    inWorld->mControlBusTouched[inIndex] = inWorld->mBufCounter;
}

// A run [first, first + n - 1] wholly inside the buses, with n at least 1.
bool RunInside(const World* inWorld, int32 inFirst, int32 inCount, int64& outLast)
{
    // With first 2147483647 and count 2 this gives 2147483648, which 32 bits could not hold. It is
    // set even when the run is refused.
    outLast = static_cast<int64>(inFirst) + inCount - 1;
    // The middle test is what demands a count of at least 1: first 5 with count 0 gives last 4,
    // which is below first.
    return inFirst >= 0 && outLast >= inFirst && outLast < static_cast<int64>(inWorld->mNumControlBusChannels);
}

// Records the detail text and hands back the same error code, so a handler can refuse with a
// single return statement.
QXErr RefuseBus(World* inWorld, int64 inFirst, int64 inCount)
{
    const unsigned buses = inWorld->mNumControlBusChannels;
    if (inCount == 1)
        QX_SetFailDetail(inWorld, kQXErr_IndexOutOfRange, "bus %lld, and the server has %u control buses (0 to %u, -c)",
                         static_cast<long long>(inFirst), buses, buses - 1);
    else
        QX_SetFailDetail(inWorld, kQXErr_IndexOutOfRange,
                         "%lld buses from bus %lld, and the server has %u control buses (0 to %u, -c)",
                         static_cast<long long>(inCount), static_cast<long long>(inFirst), buses, buses - 1);
    return kQXErr_IndexOutOfRange;
}

} // namespace
} // namespace qx_bus_commands_file

// Pairs are written as they are read, so when a later index is refused the earlier pairs stay
// written.
QXErr meth_c_set(World* inWorld, int inSize, char* inData, ReplyAddress*)
{
    qx_msg_iter msg(inSize, inData);
    // One pair takes 8 bytes, an int and a float; a shorter rest ends the loop without an error.
    while (msg.remain() >= 8) {
        const uint32 index = static_cast<uint32>(msg.geti());
        const float value = msg.getf();
        // One unsigned comparison also catches negative indices, since -1 becomes 4294967295. The
        // cast back to int32 lets the failure text show -1 again.
        if (index >= inWorld->mNumControlBusChannels)
            return qx_bus_commands_file::RefuseBus(inWorld, static_cast<int32>(index), 1);
        qx_bus_commands_file::WriteBus(inWorld, index, value);
    }
    return kQXErr_None;
}

// Each run is checked whole before its first write, but runs before a refused one stay written.
QXErr meth_c_setn(World* inWorld, int inSize, char* inData, ReplyAddress*)
{
    qx_msg_iter msg(inSize, inData);
    while (msg.remain()) {
        const int32 first = msg.geti();
        // Noted between the two reads, so that it refers to this run's count argument, which a
        // short run is reported against.
        const int32 countArgument = msg.count + 1;
        const int32 count = msg.geti();
        int64 last;
        if (!qx_bus_commands_file::RunInside(inWorld, first, count, last))
            return qx_bus_commands_file::RefuseBus(inWorld, first, count);
        int64 i = first;
        for (; i <= last && msg.remain(); ++i)
            qx_bus_commands_file::WriteBus(inWorld, static_cast<uint32>(i), msg.getf());
        // Values ran out before the run was full. With first 4, count 3 and two values, last is 6
        // and i stops at 6, so 6 - 4 = 2 values are reported as present; those two stay written.
        if (i <= last) {
            char of[32];
            std::snprintf(of, sizeof of, " from bus %d", static_cast<int>(first));
            return QX_RefuseShortRun(inWorld, countArgument, of, count, i - first);
        }
    }
    return kQXErr_None;
}

// Unlike the set commands, a run that leaves the buses is clipped or skipped and never refused, so
// the result is always success.
QXErr meth_c_fill(World* inWorld, int inSize, char* inData, ReplyAddress*)
{
    qx_msg_iter msg(inSize, inData);
    const int64 numBuses = inWorld->mNumControlBusChannels;
    while (msg.remain() >= 12) {
        int64 first = msg.geti();
        const int32 count = msg.geti();
        const float value = msg.getf();
        // A count of 0 or less puts last below first, so such a run is either skipped here or
        // gives the loop nothing to do.
        int64 last = first + count - 1;
        if (last < 0 || first >= numBuses)
            continue;
        if (first < 0)
            first = 0;
        // With 16 buses, first 14 and count 5 give last 18, cut to 15, so buses 14 and 15 are
        // written.
        if (last >= numBuses)
            last = numBuses - 1;
        for (int64 i = first; i <= last; ++i)
            qx_bus_commands_file::WriteBus(inWorld, static_cast<uint32>(i), value);
    }
    return kQXErr_None;
}

QXErr meth_c_get(World* inWorld, int inSize, char* inData, ReplyAddress* inReply)
{
    // First pass: the number of rows (the tag area is sized exactly: a larger
    // one would leave padding that readers take for data), and a bad index
    // refused before anything is built.
    int64 numIndices = 0;
    {
        qx_msg_iter pass(inSize, inData);
        while (pass.remain() >= 4) {
            const int32 bus = pass.geti();
            if (static_cast<uint32>(bus) >= inWorld->mNumControlBusChannels)
                return qx_bus_commands_file::RefuseBus(inWorld, bus, 1);
            ++numIndices;
        }
    }
    qx_msg_iter msg(inSize, inData);
    // The 2 and the 8 describe one row, two tags and 8 bytes of data, and must match what the
    // lambda adds. The lambda holds msg by reference and takes one index per call, so rows follow
    // the order of the request.
    return QX_SendRowReplies<65516>(inWorld, inReply, "/c_set", false, 0, numIndices, 2, 8,
                                    [&](big_qxpacket& ioPacket) {
                                        // Needs no range check because the first pass went over
                                        // the same bytes and refused any index outside the buses.
                                        const uint32 index = static_cast<uint32>(msg.geti());
                                        ioPacket.addtag('i');
                                        ioPacket.addi(static_cast<int32>(index));
                                        ioPacket.addtag('f');
                                        ioPacket.addf(inWorld->mControlBus[index]);
                                    });
}

// One bad run refuses the whole request, even when the runs before it are valid.
QXErr meth_c_getn(World* inWorld, int inSize, char* inData, ReplyAddress* inReply)
{
    // First pass: refuse a bad run before anything is built.
    {
        qx_msg_iter msg(inSize, inData);
        while (msg.remain()) {
            const int32 first = msg.geti();
            const int32 count = msg.geti();
            int64 last;
            if (!qx_bus_commands_file::RunInside(inWorld, first, count, last))
                return qx_bus_commands_file::RefuseBus(inWorld, first, count);
        }
    }
    // Starts again from a fresh iterator, since the first pass used up its own. The lambda reads
    // the bus unchecked and relies on that pass having accepted each run.
    return QX_SendRunReplies<65516>(inWorld, inReply, "/c_setn", false, 0, qx_msg_iter(inSize, inData),
                                    [&](int32 inIndex) { return inWorld->mControlBus[inIndex]; });
}
