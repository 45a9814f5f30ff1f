#pragma once

// Replies whose length the client chooses ("/b_info", "/b_set", "/c_setn",
// ...) are cut into as many well-formed messages as they need instead of
// overflowing their packet: the builder's overflow throws, and an exception
// on the audio thread allocates. Every message repeats the reply's head and
// carries whole rows; a run of values is split into shorter runs, each with
// its own first index and count. A message is also no larger than one
// datagram of the clients' transport, so that every value arrives.

#include "synth/server/QX_Commands.h"
#include "synth/server/QX_Errors.h"
#include "synth/server/QX_MsgIter.h"
#include "synth/server/QX_Packet.h"
#include "synth/server/QX_SequencedCommand.h"
#include "QX_Types.h"

#include <cstring>

// Bytes of a message with this address, inNumArgs type tags and inDataBytes
// of arguments, laid out as qxpacket lays it out.
constexpr size_t QX_MessageBytes(size_t inAddressLength, size_t inNumArgs, size_t inDataBytes)
{
    return ((inAddressLength >> 2) + 1) * 4 + ((inNumArgs + 5) >> 2) * 4 + inDataBytes;
}

// How many rows of inRowArgs arguments and inRowBytes bytes fit a message of
// inRoom bytes after a head of inHeadArgs arguments and inHeadBytes bytes.
inline size_t QX_RowsThatFitIn(size_t inRoom, size_t inAddressLength, size_t inHeadArgs, size_t inHeadBytes,
                               size_t inRowArgs, size_t inRowBytes)
{
    const size_t base = QX_MessageBytes(inAddressLength, inHeadArgs, inHeadBytes);
    if (base >= inRoom)
        return 0;
    // An estimate from the average cost of a row, then corrected in whole rows.
    size_t rows = (inRoom - base) / (inRowBytes + inRowArgs);
    while (QX_MessageBytes(inAddressLength, inHeadArgs + (rows + 1) * inRowArgs, inHeadBytes + (rows + 1) * inRowBytes)
           <= inRoom)
        ++rows;
    while (rows > 0
           && QX_MessageBytes(inAddressLength, inHeadArgs + rows * inRowArgs, inHeadBytes + rows * inRowBytes)
               > inRoom)
        --rows;
    return rows;
}

// An answer longer than what replies may wait in: refused whole, with the
// bound in its "/fail".
inline QXErr QX_RefuseLongAnswer(World* inWorld)
{
    QX_SetFailDetail(inWorld, kQXErr_Failed,
                     "the answer takes more than the %zu bytes one command's replies may wait in",
                     kQXReplyWaitBytes);
    return kQXErr_Failed;
}

template <int N>
size_t QX_RowsThatFit(size_t inAddressLength, size_t inHeadArgs, size_t inHeadBytes, size_t inRowArgs,
                      size_t inRowBytes)
{
    return QX_RowsThatFitIn(static_cast<size_t>(N), inAddressLength, inHeadArgs, inHeadBytes, inRowArgs,
                            inRowBytes);
}

// Sends inNumRows rows in messages of at most N bytes: each starts with
// inAddress and, when inHasHead, the integer inHead; inWriteRow(packet)
// appends the next row (tags and values). At least one message goes out,
// also for no rows.
template <int N, class WriteRow>
QXErr QX_SendRowReplies(World* inWorld, ReplyAddress* inReply, const char* inAddress, bool inHasHead, int32 inHead,
                        int64 inNumRows, size_t inRowArgs, size_t inRowBytes, WriteRow&& inWriteRow)
{
    const size_t addressLength = std::strlen(inAddress);
    const size_t headArgs = inHasHead ? 1 : 0;
    const size_t perMessage = QX_RowsThatFitIn(QX_ReplyRoom(static_cast<size_t>(N)), addressLength, headArgs,
                                               4 * headArgs, inRowArgs, inRowBytes);
    if (perMessage == 0)
        return kQXErr_Failed;
    const int64 messages = inNumRows / static_cast<int64>(perMessage) + 1;
    const double total = static_cast<double>(inNumRows) * static_cast<double>(inRowArgs + inRowBytes)
        + static_cast<double>(messages) * static_cast<double>(QX_MessageBytes(addressLength, 1 + headArgs, 4 * headArgs));
    if (total > static_cast<double>(kQXReplyWaitBytes)) {
        return QX_RefuseLongAnswer(inWorld);
    }
    int64 left = inNumRows;
    do {
        const size_t rows = left > static_cast<int64>(perMessage) ? perMessage : static_cast<size_t>(left);
        qxpacket<N> packet;
        packet.adds(inAddress);
        packet.maketags(static_cast<int>(1 + headArgs + rows * inRowArgs));
        if (inHasHead) {
            packet.addtag('i');
            packet.addi(inHead);
        }
        for (size_t k = 0; k < rows; ++k)
            inWriteRow(packet);
        if (const QXErr err = QX_SendReplyThroughCommand(inWorld, inReply, packet.data(), static_cast<int>(packet.size())))
            return err;
        left -= static_cast<int64>(rows);
    } while (left > 0);
    return kQXErr_None;
}

// Sends runs "first, count, values ..." read as (first, count) pairs from
// inRuns, every one already checked to lie inside the source, in messages of
// at most N bytes. inValueAt(index) gives the value of one index. A run that
// does not fit the rest of a message is continued in the next one.
template <int N, class ValueAt>
QXErr QX_SendRunReplies(World* inWorld, ReplyAddress* inReply, const char* inAddress, bool inHasHead, int32 inHead,
                        qx_msg_iter inRuns, ValueAt&& inValueAt)
{
    struct Cursor {
        qx_msg_iter runs;
        int32 first = 0;
        int32 count = 0;
        int32 done = 0;

        // Positions on a run with values left; false when none is.
        bool ready()
        {
            while (done >= count) {
                if (!runs.remain())
                    return false;
                first = runs.geti();
                count = runs.geti();
                done = 0;
            }
            return true;
        }
    };
    const size_t addressLength = std::strlen(inAddress);
    const size_t headArgs = inHasHead ? 1 : 0;
    const size_t room = QX_ReplyRoom(static_cast<size_t>(N));

    // The values of the next piece of the cursor's run that fit after
    // ioArgs arguments and ioBytes bytes (0: the message is full).
    auto piece = [&](const Cursor& inCursor, size_t inArgs, size_t inBytes) -> int32 {
        const size_t fit = QX_RowsThatFitIn(room, addressLength, inArgs + 2, inBytes + 8, 1, 4);
        const int32 left = inCursor.count - inCursor.done;
        return fit < static_cast<size_t>(left) ? static_cast<int32>(fit) : left;
    };

    // The arguments and argument bytes of the next message from ioPlan on,
    // which it moves past them.
    auto plan = [&](Cursor& ioPlan, size_t& outArgs, size_t& outBytes) {
        outArgs = headArgs;
        outBytes = 4 * headArgs;
        while (ioPlan.ready()) {
            const int32 n = piece(ioPlan, outArgs, outBytes);
            if (n <= 0)
                break;
            outArgs += 2 + static_cast<size_t>(n);
            outBytes += 8 + 4 * static_cast<size_t>(n);
            ioPlan.done += n;
        }
    };

    // The whole answer is weighed before any of it leaves: one larger than
    // what replies may wait in is refused, rather than cut short on the way.
    {
        Cursor all{inRuns};
        size_t total = 0;
        for (bool first = true;; first = false) {
            size_t args = 0, bytes = 0;
            plan(all, args, bytes);
            if (!first && args == headArgs)
                break;
            total += QX_MessageBytes(addressLength, 1 + args, bytes);
            if (total > kQXReplyWaitBytes) {
                return QX_RefuseLongAnswer(inWorld);
            }
        }
    }

    Cursor cursor{inRuns};
    bool sentOne = false;
    for (;;) {
        // Plan one message, then write exactly what was planned.
        Cursor planned = cursor;
        size_t args = 0;
        size_t bytes = 0;
        plan(planned, args, bytes);
        if (sentOne && args == headArgs)
            return kQXErr_None;

        qxpacket<N> packet;
        packet.adds(inAddress);
        packet.maketags(static_cast<int>(1 + args));
        if (inHasHead) {
            packet.addtag('i');
            packet.addi(inHead);
        }
        size_t written = headArgs;
        size_t writtenBytes = 4 * headArgs;
        while (written < args && cursor.ready()) {
            const int32 n = piece(cursor, written, writtenBytes);
            const int32 from = cursor.first + cursor.done;
            packet.addtag('i');
            packet.addi(from);
            packet.addtag('i');
            packet.addi(n);
            for (int32 k = 0; k < n; ++k) {
                packet.addtag('f');
                packet.addf(inValueAt(from + k));
            }
            written += 2 + static_cast<size_t>(n);
            writtenBytes += 8 + 4 * static_cast<size_t>(n);
            cursor.done += n;
        }
        if (const QXErr err = QX_SendReplyThroughCommand(inWorld, inReply, packet.data(), static_cast<int>(packet.size())))
            return err;
        sentOne = true;
    }
}
