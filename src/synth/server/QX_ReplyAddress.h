#pragma once

#include "QX_Types.h"

#include <cstdint>
#include <cstring>

// kWeb is named for the browser build, yet fires on Linux: it marks a reply through mReplyFunc (the rings).
enum Protocol : int32 { kUDP = 0, kTCP = 1, kWeb = 2 };

struct ReplyAddress;

// Delivers one OSC packet to the address.
typedef void (*ReplyFunc)(ReplyAddress* inReplyAddr, char* inBuf, int inSize);

// One destination of replies.
struct ReplyAddress {
    uint32 mAddressPlaceholder[4]; // peer address bytes; all zero for the engine host's callers
    Protocol mProtocol;
    int32 mPort;
    int32 mSocket;
    ReplyFunc mReplyFunc;
    void* mReplyData; // the reply function's context (the host's origin token)
};

// The reply function is not part of an address's identity.
inline bool operator==(const ReplyAddress& a, const ReplyAddress& b)
{
    return std::memcmp(a.mAddressPlaceholder, b.mAddressPlaceholder, sizeof(a.mAddressPlaceholder)) == 0
        && a.mProtocol == b.mProtocol && a.mPort == b.mPort && a.mSocket == b.mSocket
        && a.mReplyData == b.mReplyData;
}

// Ordering of the client set and the client-id map.
inline bool operator<(const ReplyAddress& a, const ReplyAddress& b)
{
    const int c = std::memcmp(a.mAddressPlaceholder, b.mAddressPlaceholder, sizeof(a.mAddressPlaceholder));
    if (c != 0)
        return c < 0;
    if (a.mPort != b.mPort)
        return a.mPort < b.mPort;
    if (a.mSocket != b.mSocket)
        return a.mSocket < b.mSocket;
    if (a.mProtocol != b.mProtocol)
        return static_cast<int32>(a.mProtocol) < static_cast<int32>(b.mProtocol);
    return reinterpret_cast<uintptr_t>(a.mReplyData) < reinterpret_cast<uintptr_t>(b.mReplyData);
}

// A reply function that sends nothing, for addresses that must not answer.
inline void null_reply_func(ReplyAddress*, char*, int) {}

inline void SendReply(ReplyAddress* inReplyAddr, char* inBuf, int inSize)
{
    (inReplyAddr->mReplyFunc)(inReplyAddr, inBuf, inSize);
}
