#pragma once

// The world's private state, reached through World::hw.

#include "synth/server/QX_Errors.h"
#include "synth/server/QX_Notifications.h"
#include "synth/server/QX_ReplyAddress.h"
#include "QX_Types.h"

#include <cstdio>
#include <deque>
#include <map>
#include <semaphore>
#include <set>

class AllocPool;
struct Malloc;
template <class T, class Allocator>
class HashTable;
template <class T, class Allocator>
class IntHashTable;

struct GraphDef;
struct GroupWalkFrame;
struct Node;
// The segment owner of the engine host's shared memory.
namespace detail_server_shm {
class server_shared_memory_creator;
}
struct sf_private_tag;
typedef struct sf_private_tag SNDFILE;

typedef HashTable<GraphDef, Malloc> GrafDefTable;
typedef IntHashTable<Node, AllocPool> NodeTable;

struct QX_BackgroundWorker;
struct CalcListEntry;
struct Unit;

// A "/sync" answered once every notification posted before it (its mark,
// the posting sequence at the time) has gone out.
struct HeldSync {
    ReplyAddress mReply;
    int32 mID;
    uint32 mMark;
};
// Enough for every client to hold a few; past that the oldest is answered
// before its notifications are out.
inline constexpr int32 kHeldSyncs = 256;

struct HiddenWorld {
    AllocPool* mAllocPool;      // the real-time pool
    NodeTable* mNodeLib;        // nodes by id; storage from the real-time pool
    GrafDefTable* mGraphDefLib; // definitions and their variants by name
    uint32 mMaxUsers;
    std::set<ReplyAddress>* mUsers;              // registered notification clients
    std::deque<int32>* mAvailableClientIDs;      // free client ids, lowest first at start
    std::map<ReplyAddress, uint32>* mClientIDdict;
    void* mAudioDriver; // always null: the host drives the world
    char mPassword[32];
    uint32 mMaxWireBufs;
    float* mWireBufSpace; // mMaxWireBufs blocks of mBufLength samples
    TriggersFifo mTriggers;
    NodeReplyFifo mNodeMsgs;
    NodeEndsFifo mNodeEnds;
    uint32 mNotificationsLost; // records refused by a full queue since the clients were last told
    uint32 mNotificationSeq;   // the next record's posting sequence, shared by the three queues
    HeldSync mHeldSyncs[kHeldSyncs]; // a ring, oldest at mHeldSyncFirst
    int32 mHeldSyncFirst;
    int32 mHeldSyncCount;
    std::binary_semaphore* mQuitProgram;
    bool mTerminating; // set by "/quit"
    SNDFILE* mNRTInputFile;  // always null
    SNDFILE* mNRTOutputFile; // always null
    FILE* mNRTCmdFile;       // always null
    int32 mHiddenID; // last hidden id handed out
    int32 mRecentID; // id of the node made last
    const char* mInDeviceName;
    const char* mOutDeviceName;
    detail_server_shm::server_shared_memory_creator* mShmem;
    bool mOwnsShmem; // the world made mShmem itself and removes it at teardown
    GroupWalkFrame* mWalkFrames; // the render walk's way back, one per nesting level
    uint32 mWalkCapacity;
    uint32 mWalkDepth;           // frames in use
    CalcListEntry* mCalcList;    // the render's flat list of the tree; null: the render walks the tree
    uint32 mCalcListCapacity;
    Unit** mCalcListUnits;       // the calc units of the synths the list runs, in the order they run
    uint32 mCalcListUnitCapacity;
    bool mCalcListValid;         // false until built, while the tree does not fit, and once a node it runs by its function starts calculating
    uint32 mCalcListChanges;     // mTreeChanges when the list was built
    uint32 mTreeChanges;         // counts every link, unlink, group clearing, and a synth that stops calculating as it did
    QX_BackgroundWorker* mBackground; // worker for large staged commands; null: they run at once
    uint32 mPoolRefusals;        // requests the real-time pool could not meet, and units that refused a size unasked
    char mFailDetail[kQXFailDetailSize]; // what the running command found wrong (QX_SetFailDetail)
    QXErr mFailDetailCode;               // the code it was found with
};
