// Construction, start and teardown of the synthesis world.

#include "synth/server/QX_WorldImpl.h"

#include "QX_RenderForms.h"

#include "synth/common/AllocPool.h"
#include "layout/CorvShm.h"
#include "synth/server/QX_HostMemory.h"
#include "synth/server/QX_BackgroundStages.h"
#include "synth/server/QX_BufferFree.h"
#include "QX_Graph.h"
#include "synth/server/QX_Group.h"
#include "synth/server/QX_GroupWalk.h"
#include "synth/common/QX_HashTable.h"
#include "synth/server/QX_HiddenWorld.h"
#include "synth/server/QX_Library.h"
#include "synth/server/QX_Log.h"
#include "synth/server/QX_NodeTree.h"
#include "QX_RGen.h"
#include "QX_SndBuf.h"
#include "synth/server/QX_WorldOptions.h"

#include <sndfile.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <new>

namespace qx_world_file {
namespace {

// Bytes an area costs on top of its usable size; the pool asks its hook for
// both together.
constexpr size_t kRTAreaOverhead = kAreaOverhead;

// The real-time pool's block, taken before the pool exists and handed to it
// by the area hook. World construction runs on one thread at a time.
void* gPendingRTArea = nullptr;

// Set only once the four set-up calls in World_New have returned, so a throw from one of them
// makes the next World_New start again at the first. While it is set, a later world's plug-in path
// is not looked at.
bool gLibraryInitialised = false;

// Goes down by one per seed, so two seeds drawn at the same clock reading still differ.
std::atomic<int32> gTimeSeedCounter{0};

// No constructor runs on the elements, and callers have to expect null. buildWorld sets the
// matching count to zero for buffers and generators, and EngineCore_New refuses a world without
// its touched arrays.
template <class T>
T* heapArray(size_t inCount)
{
    return static_cast<T*>(zalloc(inCount, sizeof(T)));
}

} // namespace
} // namespace qx_world_file

// Area hooks of the real-time pool: the pending block once, then Bulk.
void* corvantine_rt_pool_area_alloc(size_t inSize)
{
    // The pointer is cleared as the block is handed over, because a second area given the same
    // block would overlap the first. The size asked for is not compared with the block's, so
    // makeRealTimePool must have reserved the pool size plus the area overhead.
    if (void* block = qx_world_file::gPendingRTArea) {
        qx_world_file::gPendingRTArea = nullptr;
        return block;
    }
    return corvantine::mem::alloc(corvantine::mem::Tier::Bulk, inSize, true);
}

// An area may come from World_NewPoolArea or from the tiered allocator. World_FreePoolArea is
// asked first, and a block it declines goes back to the allocator.
void corvantine_rt_pool_area_free(void* inPtr)
{
    if (!World_FreePoolArea(inPtr))
        corvantine::mem::free(inPtr);
}

// Mixes seconds, nanoseconds and the counter by exclusive or. At 5000000003 ns the parts are 5 and
// 3: the first call, with counter 0, gives 6, and a second call at the same reading, with the
// counter at -1, flips every bit and gives -7.
int32 server_timeseed()
{
    const int64 t = std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    const uint32 secs = static_cast<uint32>(static_cast<uint64>(t / 1000000000));
    const uint32 nanos = static_cast<uint32>(t % 1000000000);
    // Relaxed order is enough, since only the uniqueness of the fetched value matters and no other
    // data is handed over with it.
    const uint32 counter = static_cast<uint32>(qx_world_file::gTimeSeedCounter.fetch_sub(1, std::memory_order_relaxed));
    return static_cast<int32>(secs ^ nanos ^ counter);
}

// The block length must already be set and not zero, as it divides the rate, so this comes after
// World_New. At 48000 Hz with blocks of 64 samples the control rate is 750 Hz, with one sample per
// block.
void World_SetSampleRate(World* inWorld, double inSampleRate)
{
    inWorld->mSampleRate = inSampleRate;
    Rate_Init(&inWorld->mFullRate, inSampleRate, inWorld->mBufLength);
    Rate_Init(&inWorld->mBufRate, inSampleRate / inWorld->mBufLength, 1);
}

namespace qx_world_file {
namespace {

// Makes the pool with the wanted size or whatever the Fast tier's largest free block can hold,
// whichever is smaller. The block is reserved first and left in gPendingRTArea, from where the
// area hook passes it to the pool during construction. A failed constructor is rethrown after an
// unclaimed block has been given back.
AllocPool* makeRealTimePool(const WorldOptions* inOptions)
{
    using namespace corvantine;
    // The option counts units of 1024 bytes. Widening comes before the multiplication because
    // 4194304 units are 2^32 bytes, which would wrap to zero in 32 bits.
    const uint64 wanted = uint64(inOptions->mRealTimeMemorySize) * 1024;
    const uint64 largest = mem::largest_free(mem::Tier::Fast);
    // Raising the figure to at least the overhead keeps the unsigned subtraction from wrapping: a
    // tier with less free than the overhead yields room 0, not a huge number.
    const uint64 room = std::max<uint64>(largest, kRTAreaOverhead) - kRTAreaOverhead;
    const size_t poolSize = static_cast<size_t>(std::min(wanted, room));
    const size_t request = poolSize + kRTAreaOverhead;

    // On huge pages where the kernel grants them: a synth's block then
    // shares its page-table entry with thousands of others, so that a render
    // of many synths walks a few pages instead of one or two a synth.
    void* block = QX_FastForm(kQXFast_HugePagePool) ? World_NewPoolArea(request) : nullptr;
    if (!block)
        block = mem::alloc(mem::Tier::Fast, request, false);
    if (!block) {
        qx_log("World_New: RT pool (%zu bytes) did not fit Fast, falling back to Bulk\n", request);
        // The size stays the one already capped by the Fast tier; moving to Bulk does not bring
        // back the full wanted size.
        block = mem::alloc(mem::Tier::Bulk, request, true);
    }
    gPendingRTArea = block;
    AllocPool* pool = nullptr;
    try {
        pool = new AllocPool(corvantine_rt_pool_area_alloc, corvantine_rt_pool_area_free, poolSize, 0);
    } catch (...) {
        // Still pending means the constructor threw before it called the area hook, so this is the
        // sole owner. Once the hook has run the pointer is null, and the block must not be freed
        // from here.
        if (gPendingRTArea) {
            corvantine_rt_pool_area_free(gPendingRTArea);
            gPendingRTArea = nullptr;
        }
        throw;
    }
    // A pool without an area never takes its block; it must not linger.
    if (gPendingRTArea) {
        corvantine_rt_pool_area_free(gPendingRTArea);
        gPendingRTArea = nullptr;
    }
    return pool;
}

// Fills in a zeroed world step by step and may throw halfway. Nothing is undone here: World_New
// catches the exception and passes the partly built world to World_Cleanup, which relies on
// members not yet reached being null.
void buildWorld(World* world, HiddenWorld* hw, WorldOptions* inOptions)
{
    hw->mAllocPool = makeRealTimePool(inOptions);

    hw->mQuitProgram = new std::binary_semaphore(0);
    hw->mTerminating = false;

    hw->mGraphDefLib = new GrafDefTable(&gMalloc, static_cast<int32>(inOptions->mMaxGraphDefs), false);
    hw->mNodeLib = new NodeTable(hw->mAllocPool, static_cast<int32>(inOptions->mMaxNodes), false);
    hw->mWalkFrames = GroupWalk_NewFrames(inOptions->mMaxNodes, &hw->mWalkCapacity);
    hw->mWalkDepth = 0;
    hw->mCalcList = GroupWalk_NewList(inOptions->mMaxNodes, &hw->mCalcListCapacity);
    hw->mCalcListUnits = GroupWalk_NewUnitList(inOptions->mMaxNodes, &hw->mCalcListUnitCapacity);
    hw->mCalcListValid = false;

    hw->mUsers = new std::set<ReplyAddress>();
    hw->mMaxUsers = inOptions->mMaxLogins;
    hw->mAvailableClientIDs = new std::deque<int32>();
    // Hands out IDs from 0 upwards: with 8 logins the queue holds 0 to 7, lowest at the front.
    for (uint32 i = 0; i < inOptions->mMaxLogins; ++i)
        hw->mAvailableClientIDs->push_back(static_cast<int32>(i));
    hw->mClientIDdict = new std::map<ReplyAddress, uint32>();

    hw->mHiddenID = -8;
    hw->mRecentID = -8;

    world->mNumUnits = 0;
    world->mNumGraphs = 0;
    world->mNumGroups = 0;
    world->mBufCounter = 0;
    world->mSampleOffset = 0;
    world->mSubsampleOffset = 0.f;
    world->mBufLength = static_cast<int32>(inOptions->mBufLength);
    world->mNumAudioBusChannels = inOptions->mNumAudioBusChannels;
    world->mNumControlBusChannels = inOptions->mNumControlBusChannels;
    world->mNumInputs = inOptions->mNumInputBusChannels;
    world->mNumOutputs = inOptions->mNumOutputBusChannels;
    world->mVerbosity = inOptions->mVerbosity;
    world->mErrorNotification = 1;
    world->mLocalErrorNotification = 0;

    // A segment passed in is borrowed, a non-zero ID makes one that the world owns, and ID zero
    // means none. mOwnsShmem records the difference, and World_Cleanup deletes the segment only
    // when it is set.
    if (inOptions->mExternalSharedMemory) {
        hw->mShmem = inOptions->mExternalSharedMemory;
        hw->mOwnsShmem = false;
    } else if (inOptions->mSharedMemoryID != 0) {
        // Only readers outside the process need the segment: a world that
        // cannot make one runs without it rather than not at all.
        try {
            hw->mShmem = new detail_server_shm::server_shared_memory_creator(
                static_cast<uint32>(inOptions->mSharedMemoryID));
            hw->mOwnsShmem = true;
        } catch (const std::exception& e) {
            std::fprintf(stderr, "[World_New] running without a shared-memory segment: %s\n", e.what());
            std::fflush(stderr);
            hw->mShmem = nullptr;
            hw->mOwnsShmem = false;
        }
    } else {
        hw->mShmem = nullptr;
        hw->mOwnsShmem = false;
    }

    world->mControlBus = heapArray<float>(world->mNumControlBusChannels);
    world->mNumSharedControls = 0;
    // Borrowed from the options; World_Cleanup does not free it, so it must outlive its use by the
    // world.
    world->mSharedControls = inOptions->mSharedControls;

    // A negative block length counts as zero, since converting it to size_t would ask for an
    // enormous array. With 64 samples and 128 channels this is 8192 floats, one block per channel.
    world->mAudioBus = heapArray<float>(size_t(world->mBufLength > 0 ? world->mBufLength : 0)
                                        * world->mNumAudioBusChannels);
    world->mAudioBusTouched = heapArray<int32>(world->mNumAudioBusChannels);
    world->mControlBusTouched = heapArray<int32>(world->mNumControlBusChannels);

    world->mNumSndBufs = inOptions->mNumBuffers;
    world->mSndBufs = heapArray<SndBuf>(world->mNumSndBufs);
    world->mSndBufsNonRealTimeMirror = heapArray<SndBuf>(world->mNumSndBufs);
    world->mSndBufUpdates = heapArray<SndBufUpdates>(world->mNumSndBufs);
    // Without both descriptor arrays the buffer loops would index a null
    // array while mNumSndBufs promises buffers.
    if (!world->mSndBufs || !world->mSndBufsNonRealTimeMirror || !world->mSndBufUpdates)
        world->mNumSndBufs = 0;

    GroupNodeDef_Init();
    const QXErr err = Group_New(world, 0, &world->mTopGroup);
    if (err)
        throw err;

    world->mRealTime = inOptions->mRealTime;
    world->ft = &gInterfaceTable;
    world->mNumRGens = inOptions->mNumRGens;
    world->mRGen = heapArray<RGen>(world->mNumRGens);
    // With the count at zero the seeding loop below does not touch the null array.
    if (!world->mRGen)
        world->mNumRGens = 0;
    for (uint32 i = 0; i < world->mNumRGens; ++i)
        world->mRGen[i].init(server_timeseed());

    world->mNRTLock = new std::mutex();
    world->mDriverLock = new std::mutex();

    std::memset(hw->mPassword, 0, sizeof(hw->mPassword));
    // Copies at most one byte less than the field holds. The zeroing above therefore leaves a
    // terminator even when a longer password is cut short.
    if (inOptions->mPassword)
        std::strncpy(hw->mPassword, inOptions->mPassword, sizeof(hw->mPassword) - 1);

    hw->mInDeviceName = inOptions->mInDeviceName;
    hw->mOutDeviceName = inOptions->mOutDeviceName;
    hw->mMaxWireBufs = inOptions->mMaxWireBufs;
    world->mRendezvous = inOptions->mRendezvous;
    world->mRestrictedPath = inOptions->mRestrictedPath;
    // Stays null until World_Start, which sizes the space from mMaxWireBufs and the block length.
    hw->mWireBufSpace = nullptr;
    hw->mAudioDriver = nullptr;
}

} // namespace
} // namespace qx_world_file

// Returns null for null options and for any failure, with the reason on stderr; no exception from
// the set-up leaves it. The world is not yet started and has no sample rate: EngineCore_New adds
// both.
World* World_New(WorldOptions* inOptions)
{
    if (!inOptions)
        return nullptr;
    World* world = nullptr;
    try {
        if (!qx_world_file::gLibraryInitialised) {
            InitializeSynthTables();
            InitializeFFTTables();
            InterfaceTable_Init();
            initialize_library(inOptions->mUGensPluginPath);
            qx_world_file::gLibraryInitialised = true;
        }

        void* worldMem = zalloc(1, sizeof(World));
        void* hiddenMem = zalloc(1, sizeof(HiddenWorld));
        // No World object exists yet for World_Cleanup to work on, so whichever record was
        // obtained is released by hand.
        if (!worldMem || !hiddenMem) {
            zfree(worldMem);
            zfree(hiddenMem);
            std::fprintf(stderr, "[World_New] EXCEPTION: %s\n", "host heap cannot hold the world records");
            std::fflush(stderr);
            return nullptr;
        }
        world = new (worldMem) World();
        // HiddenWorld holds atomics and must be constructed, not only zeroed.
        world->hw = new (hiddenMem) HiddenWorld();

        qx_world_file::buildWorld(world, world->hw, inOptions);
        if (inOptions->mBackgroundStages && !BackgroundStages_Start(world))
            std::fprintf(stderr, "[World_New] no worker for large commands: they run on the audio thread\n");
        return world;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "[World_New] EXCEPTION: %s\n", e.what());
        std::fflush(stderr);
    } catch (...) {
        std::fprintf(stderr, "[World_New] UNKNOWN EXCEPTION\n");
        std::fflush(stderr);
    }
    // Both handlers arrive here. If the library set-up threw, world is still null and the call
    // does nothing.
    World_Cleanup(world, true);
    return nullptr;
}

// Readies the world for its first block. It sets mRunning even when the wire space could not be
// had, so a caller must look at mWireBufSpace, as EngineCore_New does.
void World_Start(World* inWorld)
{
    HiddenWorld* hw = inWorld->hw;
    inWorld->mBufCounter = 0;
    // A touched entry holds the number of the block that last wrote the bus. The counter restarts
    // at 0, so -1 marks a bus as unwritten where a zero would match the counter.
    if (inWorld->mAudioBusTouched)
        std::fill_n(inWorld->mAudioBusTouched, inWorld->mNumAudioBusChannels, -1);
    if (inWorld->mControlBusTouched)
        std::fill_n(inWorld->mControlBusTouched, inWorld->mNumControlBusChannels, -1);

    // A second start must not strand the first wire space.
    if (hw->mWireBufSpace) {
        corvantine_heap_free(hw->mWireBufSpace);
        hw->mWireBufSpace = nullptr;
    }
    // Room for mMaxWireBufs blocks of floats: 64 buffers of 64 samples take 16384 bytes.
    // DoBufferColoring turns buffer numbers into sample offsets, buffer 3 becoming 192, and
    // rejects definitions that need more buffers than this limit.
    const size_t wireBytes = size_t(hw->mMaxWireBufs) * size_t(inWorld->mBufLength > 0 ? inWorld->mBufLength : 0)
        * sizeof(float);
    if (wireBytes) {
        try {
            hw->mWireBufSpace = static_cast<float*>(corvantine_heap_alloc(wireBytes));
        } catch (const std::exception&) {
            hw->mWireBufSpace = nullptr;
        }
    }

    hw->mTriggers.MakeEmpty();
    hw->mNodeMsgs.MakeEmpty();
    hw->mNodeEnds.MakeEmpty();
    hw->mNotificationsLost = 0;

    inWorld->mRunning = true;
}

// On success the caller owns a started world and the error is null. On failure it gets null and a
// constant message, which must not be freed; outError itself may be null.
World* EngineCore_New(WorldOptions* inOptions, const char** outError)
{
    const char* dummy = nullptr;
    const char** error = outError ? outError : &dummy;
    *error = nullptr;

    World* world = World_New(inOptions);
    if (!world) {
        *error = "World_New returned null";
        return nullptr;
    }
    // The options can be read here because World_New has already turned null options into a null
    // world.
    World_SetSampleRate(world, inOptions->mPreferredSampleRate);
    if (!world->mAudioBusTouched || !world->mControlBusTouched) {
        *error = "bus-touched arrays not allocated";
        // The caller only sees null, so nobody else could free this world.
        World_Cleanup(world, false);
        return nullptr;
    }
    if (!world->mRunning)
        World_Start(world);
    if (!world->hw->mWireBufSpace) {
        *error = "wire buffer allocation failed";
        // Passing false leaves the library loaded, and a further World_New does not load it again
        // while gLibraryInitialised is set.
        World_Cleanup(world, false);
        return nullptr;
    }
    return world;
}

namespace qx_world_file {
namespace {

// Frees sample data and closes sound files, each once, although both descriptor arrays may name
// the same ones. Foreign memory must have been detached beforehand, or it would go to the heap
// here.
void releaseBuffers(World* inWorld)
{
    if (!inWorld->mSndBufs || !inWorld->mSndBufsNonRealTimeMirror)
        return;
    for (uint32 i = 0; i < inWorld->mNumSndBufs; ++i) {
        SndBuf* nrt = &inWorld->mSndBufsNonRealTimeMirror[i];
        SndBuf* rt = &inWorld->mSndBufs[i];
        zfree(nrt->data);
        // Equal pointers mean one block, already freed through the mirror; different ones are two
        // blocks, and both have to go.
        if (rt->data != nrt->data)
            zfree(rt->data);
        if (nrt->sndfile)
            sf_close(nrt->sndfile);
        if (rt->sndfile && rt->sndfile != nrt->sndfile)
            sf_close(rt->sndfile);
        nrt->data = rt->data = nullptr;
        nrt->sndfile = rt->sndfile = nullptr;
    }
}

} // namespace
} // namespace qx_world_file

// Takes apart a full or partly built world; null is accepted. The order matters: workers stop
// first, nodes go before the definitions they use, and whatever lives in the real-time pool goes
// before the pool. The pointer is dead afterwards.
void World_Cleanup(World* inWorld, bool inUnloadPlugins)
{
    if (!inWorld)
        return;
    HiddenWorld* hw = inWorld->hw;

    // First, so that no stage is still writing into what goes below.
    BackgroundStages_Stop(inWorld);
    inWorld->mRunning = false;
    // Empties the top group but keeps the group itself, whose memory is returned to the pool
    // further down.
    if (inWorld->mTopGroup)
        Group_DeleteAll(inWorld->mTopGroup);
    // Every synth is gone, so nothing holds an installed definition but the
    // table; left there they would be lost with it on every rebuild.
    if (hw && hw->mGraphDefLib)
        World_FreeAllGraphDefs(inWorld);

    // Definitions point at unit definitions through their unit specs, so synths and definitions
    // are gone before the library is.
    if (inUnloadPlugins)
        deinitialize_library();

    if (inWorld->mDriverLock) {
        // Waits until whoever holds the driver lock has let go, so the wire space is not freed
        // under them. The lock is released again before its deletion, since destroying a held
        // mutex is undefined. A world whose building failed early has no lock and takes the other
        // branch.
        inWorld->mDriverLock->lock();
        if (hw && hw->mWireBufSpace) {
            corvantine_heap_free(hw->mWireBufSpace);
            hw->mWireBufSpace = nullptr;
        }
        delete inWorld->mNRTLock;
        inWorld->mNRTLock = nullptr;
        inWorld->mDriverLock->unlock();
        delete inWorld->mDriverLock;
        inWorld->mDriverLock = nullptr;
    } else {
        if (hw && hw->mWireBufSpace) {
            corvantine_heap_free(hw->mWireBufSpace);
            hw->mWireBufSpace = nullptr;
        }
        delete inWorld->mNRTLock;
        inWorld->mNRTLock = nullptr;
    }

    if (inWorld->mTopGroup) {
        // Must precede the deletion of mAllocPool.
        World_Free(inWorld, inWorld->mTopGroup);
        inWorld->mTopGroup = nullptr;
    }

    // Memory installed from outside is the installer's, never the heap's.
    BufferMemory_DetachForeign(inWorld);
    qx_world_file::releaseBuffers(inWorld);

    zfree(inWorld->mSndBufs);
    zfree(inWorld->mSndBufsNonRealTimeMirror);
    zfree(inWorld->mSndBufUpdates);
    inWorld->mSndBufs = inWorld->mSndBufsNonRealTimeMirror = nullptr;
    inWorld->mSndBufUpdates = nullptr;
    zfree(inWorld->mAudioBusTouched);
    zfree(inWorld->mControlBusTouched);
    zfree(inWorld->mControlBus);
    inWorld->mAudioBusTouched = inWorld->mControlBusTouched = nullptr;
    inWorld->mControlBus = nullptr;

    if (hw) {
        if (hw->mShmem && hw->mOwnsShmem)
            delete hw->mShmem; // unlinks, unmaps and closes
        hw->mShmem = nullptr;
        hw->mOwnsShmem = false;
    }
    zfree(inWorld->mAudioBus);
    inWorld->mAudioBus = nullptr;

    zfree(inWorld->mRGen);
    inWorld->mRGen = nullptr;

    if (hw) {
        delete hw->mUsers;
        delete hw->mAvailableClientIDs;
        delete hw->mClientIDdict;
        // The node table's slots live in the pool: it goes first.
        delete hw->mNodeLib;
        GroupWalk_FreeFrames(hw->mWalkFrames);
        hw->mWalkFrames = nullptr;
        GroupWalk_FreeList(hw->mCalcList);
        hw->mCalcList = nullptr;
        GroupWalk_FreeUnitList(hw->mCalcListUnits);
        hw->mCalcListUnits = nullptr;
        delete hw->mGraphDefLib;
        delete hw->mQuitProgram;
        delete hw->mAllocPool;
        // The record was built by placement new in zalloc memory, so it is destroyed explicitly
        // and returned with zfree; delete would hand it to the wrong allocator. The World itself
        // goes the same way, last, as hw was reached through it.
        hw->~HiddenWorld();
        zfree(hw);
    }
    inWorld->~World();
    zfree(inWorld);
}
