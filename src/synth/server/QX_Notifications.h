#pragma once

// The three notification queues of the world. Units and node operations post
// records during the block; the host performs them after the block, so each
// queue has one writer and one reader that never overlap.
//
// Every record carries the world's posting sequence, and the flush performs
// the three queues as one, in that order: a node's "/n_go" goes out before
// its first "/tr" or reply message, and its "/n_end" after its last, which a
// client that keys triggers to the nodes it has seen start relies on.
//
// Every record goes to every registered client, each copy through the
// reply ring. A burst can post more than the ring takes before the gateway
// has sent it on, so a record is performed only while the ring has room for
// all its copies; it and everything posted after it wait for a later block.
// A record that finds its queue full is lost, and counted, so that every
// client can be told how many it missed.

#include "QX_Types.h"

#include <atomic>

struct World;

// Posts a "/tr" to every notification client when performed.
struct TriggerMsg {
    World* mWorld;
    int32 mNodeID;
    int32 mTriggerID;
    float mValue;

    void Perform();
    int32 Bytes() const { return 24; } // "/tr", ",iif", three words
};

// A unit's reply message; name and values live in one real-time block that
// Perform returns to the pool.
struct NodeReplyMsg {
    World* mWorld;
    int32 mNodeID;
    int32 mID;          // reply id
    int32 mNumArgs;
    float* mValues;
    int32 mCmdNameSize; // bytes of the name without terminator
    char* mCmdName;
    void* mRTMemory;

    void Perform();
    int32 Bytes() const;
};

// A node state change ("/n_go", "/n_end", ...). Missing neighbours are -1.
struct NodeEndMsg {
    World* mWorld;
    int32 mNodeID;
    int32 mGroupID;
    int32 mPrevNodeID;
    int32 mNextNodeID;
    int32 mIsGroup;
    int32 mHeadID;
    int32 mTailID;
    int32 mState; // kNode_Go .. kNode_Info

    void Perform();
    int32 Bytes() const { return mIsGroup ? 48 : 36; } // address, tags, five or seven words
};

// Bytes one copy of a notification takes in the reply ring: the record
// header, the route word and the message padded to a word.
inline int64 NotificationFootprint(int32 inBytes)
{
    return 20 + ((int64(inBytes) + 3) & ~int64(3));
}

// Single-writer, single-reader ring of N records; one slot always stays free,
// so at most N - 1 records wait. A full queue refuses the record. Each record
// keeps the posting sequence it was written with.
template <class MsgType, int32 N>
struct MsgFifoNoFree {
    static_assert((N & (N - 1)) == 0, "size is a power of two");

    std::atomic<int32> mReadHead{0};
    std::atomic<int32> mWriteHead{0};
    MsgType mItems[N];
    uint32 mSeqs[N];

    bool Write(const MsgType& inMsg, uint32 inSeq = 0)
    {
        const int32 write = mWriteHead.load(std::memory_order_relaxed);
        const int32 next = (write + 1) & (N - 1);
        if (next == mReadHead.load(std::memory_order_acquire))
            return false;
        mItems[next] = inMsg;
        mSeqs[next] = inSeq;
        mWriteHead.store(next, std::memory_order_release);
        return true;
    }

    // The next record's sequence and bytes; false when none waits.
    bool Peek(uint32& outSeq, int32& outBytes) const
    {
        const int32 read = mReadHead.load(std::memory_order_relaxed);
        if (read == mWriteHead.load(std::memory_order_acquire))
            return false;
        const int32 next = (read + 1) & (N - 1);
        outSeq = mSeqs[next];
        outBytes = mItems[next].Bytes();
        return true;
    }

    // Performs the next record; only after a Peek that found one.
    void PerformNext()
    {
        const int32 next = (mReadHead.load(std::memory_order_relaxed) + 1) & (N - 1);
        mItems[next].Perform();
        mReadHead.store(next, std::memory_order_release);
    }

    // Performs records in order while ioRoom holds inCopies copies of the
    // next one; what does not fit stays for a later call.
    void Perform(int64& ioRoom, int64 inCopies)
    {
        uint32 seq;
        int32 bytes;
        while (Peek(seq, bytes)) {
            const int64 need = inCopies * NotificationFootprint(bytes);
            if (need > ioRoom)
                break;
            ioRoom -= need;
            PerformNext();
        }
    }

    // Records waiting.
    int32 Pending() const
    {
        return (mWriteHead.load(std::memory_order_acquire) - mReadHead.load(std::memory_order_acquire)) & (N - 1);
    }

    static constexpr int32 Capacity() { return N - 1; }

    void MakeEmpty() { mReadHead.store(mWriteHead.load(std::memory_order_acquire), std::memory_order_release); }
};

inline constexpr int32 kNotificationFifoSize = 1024;
// Node states: what commands post. Sized for what one block can make of the
// commands it takes, a burst of time-tagged bundles due at once included
// (10,000 "/s_new" are 10,000 "/n_go"), so that a burst the engine accepts
// loses none while the reply ring sends them on over the next blocks.
inline constexpr int32 kNodeStateFifoSize = 16384;
// Node states waiting at which a block takes no further command: the next
// command then waits in the inbound ring, not in a queue it could overflow.
inline constexpr int32 kNodeStateBacklog = 256;

// Bytes the reply ring can take now, installed by the host that owns the
// ring; null: no limit (a world without a host).
typedef int64 (*NotificationRoomFunc)();
extern NotificationRoomFunc gNotificationRoom;

// Whether so many node states wait that a block should take no new
// commands until the gateway has sent some on.
bool Notifications_Backlogged(const World* inWorld);

typedef MsgFifoNoFree<TriggerMsg, kNotificationFifoSize> TriggersFifo;
typedef MsgFifoNoFree<NodeReplyMsg, kNotificationFifoSize> NodeReplyFifo;
typedef MsgFifoNoFree<NodeEndMsg, kNodeStateFifoSize> NodeEndsFifo;
