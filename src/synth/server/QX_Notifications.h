#pragma once

// The three notification queues of the world. Units and node operations post
// records during the block; the host performs them after the block, so each
// queue has one writer and one reader that never overlap.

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
};

// Single-writer, single-reader ring of N records; one slot always stays free,
// so at most N - 1 records wait. A full queue refuses the record.
template <class MsgType, int32 N>
struct MsgFifoNoFree {
    static_assert((N & (N - 1)) == 0, "size is a power of two");

    std::atomic<int32> mReadHead{0};
    std::atomic<int32> mWriteHead{0};
    MsgType mItems[N];

    bool Write(const MsgType& inMsg)
    {
        const int32 write = mWriteHead.load(std::memory_order_relaxed);
        const int32 next = (write + 1) & (N - 1);
        if (next == mReadHead.load(std::memory_order_acquire))
            return false;
        mItems[next] = inMsg;
        mWriteHead.store(next, std::memory_order_release);
        return true;
    }

    void Perform()
    {
        int32 read = mReadHead.load(std::memory_order_relaxed);
        while (read != mWriteHead.load(std::memory_order_acquire)) {
            const int32 next = (read + 1) & (N - 1);
            mItems[next].Perform();
            read = next;
            mReadHead.store(read, std::memory_order_release);
        }
    }

    void MakeEmpty() { mReadHead.store(mWriteHead.load(std::memory_order_acquire), std::memory_order_release); }
};

inline constexpr int32 kNotificationFifoSize = 1024;

typedef MsgFifoNoFree<TriggerMsg, kNotificationFifoSize> TriggersFifo;
typedef MsgFifoNoFree<NodeReplyMsg, kNotificationFifoSize> NodeReplyFifo;
typedef MsgFifoNoFree<NodeEndMsg, kNotificationFifoSize> NodeEndsFifo;
