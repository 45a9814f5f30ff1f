// "/done" and "/fail" replies, and the hand-over of finished reply packets.

#include "synth/server/QX_Commands.h"

#include "synth/server/QX_Errors.h"
#include "synth/server/QX_Packet.h"
#include "synth/server/QX_WorldImpl.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <exception>

namespace qx_replies_file {
namespace {

// Builds "/done" and "/fail" messages in packets on the stack and passes them to the address's
// reply function, which gets a pointer that is valid only during the call. An address that is null
// or has no reply function drops the message silently. Replies finished elsewhere go through
// SendReplyPacket, which first checks them against a process-wide size limit and then sends a copy
// from the world's real-time memory. That limit is one atomic number, also used to tell callers
// how much room a reply has.
void Deliver(ReplyAddress* inReply, small_qxpacket& ioPacket)
{
    if (inReply && inReply->mReplyFunc)
        SendReply(inReply, ioPacket.data(), static_cast<int>(ioPacket.size()));
}

} // namespace
} // namespace qx_replies_file

void SendDone(ReplyAddress* inReply, const char* inCmdName)
{
    small_qxpacket packet;
    packet.adds("/done");
    packet.maketags(2);
    packet.addtag('s');
    packet.adds(inCmdName);
    qx_replies_file::Deliver(inReply, packet);
}

void SendDoneWithIntValue(ReplyAddress* inReply, const char* inCmdName, int32 inValue)
{
    small_qxpacket packet;
    packet.adds("/done");
    packet.maketags(3);
    packet.addtag('s');
    packet.adds(inCmdName);
    packet.addtag('i');
    packet.addi(inValue);
    qx_replies_file::Deliver(inReply, packet);
}

void SendDoneWithVarArgs(ReplyAddress* inReply, const char* inCmdName, const char* inFormat, ...)
{
    small_qxpacket packet;
    packet.adds("/done");
    int numTags = 2;
    // The tag string must be reserved before any argument is written, so the format is read twice.
    // The count starts at 2 for the comma and the name's tag: "is" makes 4, the tags ",sis". A
    // type added to the switch must be added here too, or addtag throws.
    for (const char* c = inFormat; *c; ++c)
        if (std::strchr("ifdhsb", *c))
            ++numTags;
    packet.maketags(numTags);
    packet.addtag('s');
    packet.adds(inCmdName);

    va_list args;
    va_start(args, inFormat);
    try {
        for (const char* c = inFormat; *c; ++c) {
            switch (*c) {
            case 'i':
                packet.addtag('i');
                packet.addi(va_arg(args, int32));
                break;
            case 'f':
                packet.addtag('f');
                // A float passed through an ellipsis arrives as a double and must be read as one.
                packet.addf(static_cast<float>(va_arg(args, double)));
                break;
            case 'd':
                packet.addtag('d');
                packet.addd(va_arg(args, double));
                break;
            case 'h':
                packet.addtag('h');
                packet.addii(va_arg(args, int64));
                break;
            case 's':
                packet.addtag('s');
                packet.adds(va_arg(args, const char*));
                break;
            case 'b': {
                // A blob takes two arguments, the length and then the pointer; a negative length
                // sends an empty blob.
                const int length = va_arg(args, int);
                const uint8* bytes = va_arg(args, const uint8*);
                packet.addtag('b');
                packet.addb(bytes, length > 0 ? static_cast<size_t>(length) : 0);
                break;
            }
            default:
                break;
            }
        }
    } catch (...) {
        // A packet that runs out of room throws, and va_end must still run before this function is
        // left.
        va_end(args);
        throw;
    }
    va_end(args);
    qx_replies_file::Deliver(inReply, packet);
}

namespace qx_replies_file {
namespace {

// A failure text may quote what the client sent (a path, say): it is cut so
// that the reply always fits its packet, whose overflow would throw.
constexpr size_t kMaxNameBytes = 256;
// 8192 - 256 - 64 = 7872 bytes. The largest failure then takes 8 for the address, 8 for tags, 260
// for the name, 7876 for the text and 4 for the integer: 8156 in all.
constexpr size_t kMaxFailureText = sizeof(small_qxpacket::buf) - kMaxNameBytes - 64;

} // namespace
} // namespace qx_replies_file

void SendFailure(ReplyAddress* inReply, const char* inCmdName, const char* inErrText)
{
    small_qxpacket packet;
    packet.adds("/fail");
    packet.maketags(3);
    packet.addtag('s');
    packet.adds(inCmdName, strnlen(inCmdName, qx_replies_file::kMaxNameBytes));
    packet.addtag('s');
    packet.adds(inErrText, strnlen(inErrText, qx_replies_file::kMaxFailureText));
    qx_replies_file::Deliver(inReply, packet);
}

void SendFailureWithIntValue(ReplyAddress* inReply, const char* inCmdName, const char* inErrText, uint32 inValue)
{
    small_qxpacket packet;
    packet.adds("/fail");
    packet.maketags(4);
    packet.addtag('s');
    packet.adds(inCmdName, strnlen(inCmdName, qx_replies_file::kMaxNameBytes));
    packet.addtag('s');
    packet.adds(inErrText, strnlen(inErrText, qx_replies_file::kMaxFailureText));
    packet.addtag('i');
    // The bits are kept, so a value above 2147483647 reads as negative in the reply.
    packet.addi(static_cast<int32>(inValue));
    qx_replies_file::Deliver(inReply, packet);
}

namespace qx_replies_file {
namespace {

// Zero means no limit. Relaxed access is enough, since no other data is published through this
// number.
std::atomic<size_t> gLargestReply{0};

// The failure of a reply too large for the transport. Its text lives in the
// exception: no string is allocated on the audio thread.
class ReplyTooLarge : public std::exception {
public:
    ReplyTooLarge(size_t inSize, size_t inLargest)
    {
        std::snprintf(mText, sizeof mText,
                      "buffer overflow: the reply of %zu bytes is larger than one datagram holds (%zu)", inSize,
                      inLargest);
    }
    // The text is part of the exception object, so the pointer must not outlive it.
    const char* what() const noexcept override { return mText; }

private:
    char mText[112];
};

} // namespace
} // namespace qx_replies_file

void QX_SetLargestReply(size_t inBytes)
{
    qx_replies_file::gLargestReply.store(inBytes, std::memory_order_relaxed);
}

bool QX_ReplyReaches(size_t inSize)
{
    const size_t largest = qx_replies_file::gLargestReply.load(std::memory_order_relaxed);
    return largest == 0 || inSize <= largest;
}

// The smaller of the capacity and the limit: 8192 with a limit of 4096 gives 4096, and with no
// limit stays 8192.
size_t QX_ReplyRoom(size_t inCapacity)
{
    const size_t largest = qx_replies_file::gLargestReply.load(std::memory_order_relaxed);
    return largest == 0 || inCapacity <= largest ? inCapacity : largest;
}

void QX_CheckReplyReaches(size_t inSize)
{
    if (!QX_ReplyReaches(inSize))
        throw qx_replies_file::ReplyTooLarge(inSize,
                                             qx_replies_file::gLargestReply.load(std::memory_order_relaxed));
}

QXErr SendReplyPacket(World* inWorld, ReplyAddress* inReply, const char* inData, size_t inSize)
{
    // Throws before anything is allocated, so an oversized reply leaves no block behind.
    QX_CheckReplyReaches(inSize);
    char* copy = static_cast<char*>(World_Alloc(inWorld, inSize));
    if (!copy)
        return kQXErr_OutOfRealTimeMemory;
    std::memcpy(copy, inData, inSize);
    if (inReply && inReply->mReplyFunc)
        SendReply(inReply, copy, static_cast<int>(inSize));
    // Freed as soon as the reply function returns, so that function must have finished with the
    // bytes or copied them. Success is also returned when there was nobody to send to.
    World_Free(inWorld, copy);
    return kQXErr_None;
}
