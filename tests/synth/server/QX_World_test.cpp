/*
 * Builds real worlds through EngineCore_New and checks what they hold, how they run a block, how
 * they register nodes and definitions, and what they give back when they end. The fixture puts
 * counting functions under the heap and a capturing sink under the log, so leaks and messages can
 * be checked after the fact. A world made by build stays in the fixture until World_Cleanup; a
 * test that ends it early sets the pointer to null, because TearDown cleans up whatever is left
 * there. The hooks, counters, interface table and layout binding are process-wide, so the tests
 * must run one after another and put back what they change.
 */
#include "synth/server/QX_WorldImpl.h"

#include "synth/common/AllocPool.h"
#include "layout/CorvShm.h"

#include <sys/stat.h>
#include "layout/CorvLayout.h"
#include "coreside/HostHeap.h"
#include "synth/server/QX_Errors.h"
#include "synth/server/QX_GraphDef.h"
#include "synth/server/QX_Group.h"
#include "synth/common/QX_HashTable.h"
#include "synth/server/QX_HiddenWorld.h"
#include "synth/server/QX_Log.h"
#include "synth/server/QX_NodeTree.h"
#include "QX_RGen.h"
#include "QX_SndBuf.h"
#include "synth/server/QX_WorldOptions.h"
#include "ProcessMappings.h"
#include "QXgfWriter.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

namespace world_test {

namespace {

constexpr size_t kMiB = 1024 * 1024;

// Returned by value, so a test can alter single fields without touching the next test's baseline.
// Several expected figures rest on these numbers: two outputs and two inputs place the inputs on
// buses 2 and 3, and 64 frames at 48000 give a block rate of 750.
WorldOptions smallOptions()
{
    WorldOptions o;
    o.mNumBuffers = 16;
    o.mMaxNodes = 64;
    o.mMaxGraphDefs = 32;
    o.mMaxWireBufs = 8;
    o.mNumAudioBusChannels = 16;
    o.mNumInputBusChannels = 2;
    o.mNumOutputBusChannels = 2;
    o.mNumControlBusChannels = 32;
    o.mBufLength = 64;
    // Counted in KiB: 1024 here makes a pool of 1,048,576 bytes.
    o.mRealTimeMemorySize = 1024;
    o.mNumRGens = 4;
    o.mPreferredSampleRate = 48000;
    return o;
}

// Points at the running fixture's logLines, and is null outside a test, when captureSink drops the
// text.
std::vector<std::string>* gLogLines = nullptr;

int captureSink(const char* inFmt, va_list inArgs)
{
    // A message longer than 511 characters is stored cut short, while the return value is still
    // the full length vsnprintf would have written.
    char line[512];
    const int n = std::vsnprintf(line, sizeof line, inFmt, inArgs);
    if (gLogLines)
        gLogLines->push_back(line);
    return n;
}

// Watches the heap's areas. The heap starts without a first area, so every
// block lives in a growth area, and the heap hands such an area back as soon
// as its last block is freed: no live growth area means nothing leaked.
int gGrowthRequests = 0;
// Goes up when a growth request succeeds and down when such an area is freed, so it is a balance
// and not a total.
int gLiveGrowthAreas = 0;
// While set, growth requests get null, but the very first block is still granted, so a heap can
// start and then run dry.
bool gRefuseGrowth = false;
// Remembers the first block asked for through the hooks, which is kept out of both counts. It must
// be null before the heap is initialised, or the heap's first request would be counted as growth.
void* gFirstBlock = nullptr;

// Suppose three requests, the last one with gRefuseGrowth set: the first only fills gFirstBlock,
// the second makes one request and one live area, and the third makes two requests but leaves one
// live area.
void* countingAlloc(corvantine::mem::Tier inTier, size_t inBytes, bool inFallback)
{
    if (!gFirstBlock) {
        gFirstBlock = corvantine::mem::alloc(inTier, inBytes, inFallback);
        return gFirstBlock;
    }
    // Counted before the refusal, so a refused request still leaves a trace.
    ++gGrowthRequests;
    if (gRefuseGrowth)
        return nullptr;
    void* block = corvantine::mem::alloc(inTier, inBytes, inFallback);
    // A failed request has no matching free later, so counting it would leave the balance above
    // zero for good.
    if (block)
        ++gLiveGrowthAreas;
    return block;
}

void countingFree(void* inPtr)
{
    // Mirrors countingAlloc: null and the first block were not counted on the way in, so they must
    // not be subtracted here.
    if (inPtr && inPtr != gFirstBlock)
        --gLiveGrowthAreas;
    corvantine::mem::free(inPtr);
}

// Static storage matters, since the heap is given this table's address and uses it until TearDown
// takes it out again. The query for the largest free size passes straight through.
const corvantine::HeapTierOps kCountingOps{countingAlloc, countingFree, corvantine::mem::largest_free};

bool heapIsEmpty()
{
    // An exact comparison, so an area freed twice, which would push the balance below zero, fails
    // as well as a leak.
    return gLiveGrowthAreas == 0;
}

class WorldTest : public ::testing::Test {
protected:
    // The order counts: the old heap goes while the operations it was made with are still
    // installed, then the counting ones go in, and only then is the new heap initialised, so its
    // first request already passes through countingAlloc.
    void SetUp() override
    {
        gGrowthRequests = 0;
        gLiveGrowthAreas = 0;
        gRefuseGrowth = false;
        gFirstBlock = nullptr;
        // A heap another test of the program left behind would hold the areas
        // counted here; the count starts from no heap at all.
        corvantine_heap_destroy();
        corvantine::setHeapTierOps(&kCountingOps);
        corvantine_heap_init(0);
        qx_log_set_sink(captureSink);
        gLogLines = &logLines;
    }

    // Runs in reverse dependency order. The world ends while its heap and the log sink still
    // exist, and the heap is destroyed before the default operations return, so blocks taken
    // through countingAlloc go back through countingFree.
    void TearDown() override
    {
        World_Cleanup(world, false);
        CorvLayout_Forget();
        gLogLines = nullptr;
        qx_log_set_sink(nullptr);
        corvantine_heap_destroy();
        corvantine::setHeapTierOps(nullptr);
    }

    // Overwrites world, so an earlier one must have been cleaned up first. The options are copied
    // into the fixture because the engine gets a pointer to them, and a caller's local could end
    // before the world does. A failed build is recorded here but does not stop the test; callers
    // wrap the call in ASSERT_NE for that.
    World* build(WorldOptions o)
    {
        options = o;
        const char* error = "untouched";
        world = EngineCore_New(&options, &error);
        EXPECT_NE(world, nullptr) << (error ? error : "");
        return world;
    }

    WorldOptions options;
    World* world = nullptr;
    std::vector<std::string> logLines;
};

TEST_F(WorldTest, ConstructionTakesItsFiguresFromTheOptions)
{
    struct Case {
        uint32 audioBuses, inputs, outputs, controlBuses, buffers, blockLength, rtKiB, rgens;
    };
    // The last row sits at the lower edges: no inputs, no buffers, no generators and a single
    // control bus must still give a working world.
    const Case cases[] = {
        {16, 2, 2, 32, 16, 64, 1024, 4},
        {128, 8, 8, 4096, 1024, 128, 8192, 64},
        {4, 0, 4, 1, 0, 32, 64, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "audio " << c.audioBuses << " rt " << c.rtKiB);
        WorldOptions o = smallOptions();
        o.mNumAudioBusChannels = c.audioBuses;
        o.mNumInputBusChannels = c.inputs;
        o.mNumOutputBusChannels = c.outputs;
        o.mNumControlBusChannels = c.controlBuses;
        o.mNumBuffers = c.buffers;
        o.mBufLength = c.blockLength;
        o.mRealTimeMemorySize = c.rtKiB;
        o.mNumRGens = c.rgens;
        ASSERT_NE(build(o), nullptr);

        EXPECT_TRUE(world->mRunning);
        EXPECT_EQ(world->mNumAudioBusChannels, c.audioBuses);
        EXPECT_EQ(world->mNumInputs, c.inputs);
        EXPECT_EQ(world->mNumOutputs, c.outputs);
        EXPECT_EQ(world->mNumControlBusChannels, c.controlBuses);
        EXPECT_EQ(world->mBufLength, int32(c.blockLength));
        EXPECT_EQ(world->mNumSndBufs, c.buffers);
        EXPECT_EQ(world->mNumRGens, c.rgens);
        EXPECT_EQ(world->mSampleRate, 48000.0);
        EXPECT_EQ(world->mFullRate.mBufLength, int32(c.blockLength));
        // The block rate has one value per block: 48000 / 64 = 750 in the first row, 375 in the
        // second and 1500 in the third. The divisors are powers of two, so exact comparison is
        // fine.
        EXPECT_EQ(world->mBufRate.mSampleRate, 48000.0 / c.blockLength);
        EXPECT_EQ(world->mBufRate.mBufLength, 1);

        // Running a block stamps a bus with the block counter, which is 1 after the first
        // BeginBlock, so -1 marks a bus that no block has written.
        for (uint32 i = 0; i < c.audioBuses; ++i)
            ASSERT_EQ(world->mAudioBusTouched[i], -1) << i;
        for (uint32 i = 0; i < c.controlBuses; ++i)
            ASSERT_EQ(world->mControlBusTouched[i], -1) << i;
        for (size_t i = 0; i < size_t(c.audioBuses) * c.blockLength; ++i)
            ASSERT_EQ(world->mAudioBus[i], 0.f);
        for (uint32 i = 0; i < c.buffers; ++i) {
            ASSERT_EQ(world->mSndBufs[i].data, nullptr);
            ASSERT_EQ(world->mSndBufsNonRealTimeMirror[i].frames, 0);
        }
        EXPECT_NE(world->hw->mWireBufSpace, nullptr);

        // One fixed area of the option's size: the node table's slots and
        // the root group are all that is taken from it.
        const size_t pool = size_t(c.rtKiB) * 1024;
        EXPECT_LE(World_TotalFree(world), pool);
        EXPECT_GT(World_TotalFree(world), pool - 16 * 1024);
        EXPECT_EQ(World_Alloc(world, pool), nullptr) << "the pool must not grow";

        ASSERT_NE(world->mTopGroup, nullptr);
        EXPECT_EQ(world->mTopGroup->mNode.mID, 0);
        EXPECT_EQ(World_GetGroup(world, 0), world->mTopGroup);
        EXPECT_EQ(world->ft, &gInterfaceTable);

        // Needed inside the loop, as the next build would otherwise overwrite the only pointer to
        // this world. A failed ASSERT skips this and leaves the world to TearDown.
        World_Cleanup(world, false);
        world = nullptr;
    }
}

TEST_F(WorldTest, FreshWorldHasClientIdsPasswordAndDefaults)
{
    WorldOptions o = smallOptions();
    // Deliberately too long: of these 36 characters the world keeps the first 31, which with the
    // terminator fill 32 bytes.
    o.mPassword = "0123456789abcdefghijklmnopqrstuvwxyz";
    o.mMaxLogins = 64;
    ASSERT_NE(build(o), nullptr);
    HiddenWorld* hw = world->hw;

    // The identifiers start out as 0 to 63 in rising order, one for each permitted login.
    ASSERT_EQ(hw->mAvailableClientIDs->size(), 64u);
    for (int32 i = 0; i < 64; ++i)
        EXPECT_EQ((*hw->mAvailableClientIDs)[i], i);
    EXPECT_EQ(hw->mMaxUsers, 64u);
    EXPECT_TRUE(hw->mUsers->empty());
    EXPECT_STREQ(hw->mPassword, "0123456789abcdefghijklmnopqrstu");
    EXPECT_EQ(hw->mHiddenID, -8);
    EXPECT_EQ(hw->mRecentID, 0) << "the root group is the node made last";
    EXPECT_EQ(world->mErrorNotification, 1);
    EXPECT_EQ(world->mLocalErrorNotification, 0);
    EXPECT_EQ(hw->mShmem, nullptr);
    // Equal heads mean an empty queue.
    EXPECT_EQ(hw->mTriggers.mReadHead, hw->mTriggers.mWriteHead);

    // Each generator is seeded on its own.
    EXPECT_FALSE(world->mRGen[0].s1 == world->mRGen[1].s1 && world->mRGen[0].s2 == world->mRGen[1].s2
                 && world->mRGen[0].s3 == world->mRGen[1].s3);
}

TEST_F(WorldTest, RefusedWorldsReportTheirReasonAndLeaveNothingBehind)
{
    struct Case {
        const char* name;
        void (*edit)(WorldOptions&);
        const char* error;
    };
    // Each row spoils one field of an otherwise valid set. The captureless lambdas convert to
    // plain function pointers, which lets the table stay a simple array.
    const Case cases[] = {
        {"no control buses", [](WorldOptions& o) { o.mNumControlBusChannels = 0; },
         "bus-touched arrays not allocated"},
        {"no audio buses", [](WorldOptions& o) { o.mNumAudioBusChannels = 0; },
         "bus-touched arrays not allocated"},
        {"no wire buffers", [](WorldOptions& o) { o.mMaxWireBufs = 0; }, "wire buffer allocation failed"},
        {"no real-time memory", [](WorldOptions& o) { o.mRealTimeMemorySize = 0; }, "World_New returned null"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts again from the baseline, so the previous row's edit cannot cause this row's
        // refusal.
        options = smallOptions();
        c.edit(options);
        // Starts as null so that a refusal without a reason fails the text comparison. The
        // fixture's world is not assigned in this test and stays null for TearDown.
        const char* error = nullptr;
        EXPECT_EQ(EngineCore_New(&options, &error), nullptr);
        EXPECT_STREQ(error, c.error);
    }
    // Guards the next check against passing emptily: the heap must have asked for areas before
    // having none left means anything.
    EXPECT_GT(gGrowthRequests, 0);
    EXPECT_TRUE(heapIsEmpty()) << "a refused world left blocks in the heap";
}

// The real-time pool lies in a mapping of its own, on huge pages where the
// kernel has them, its every page resident before any block runs (so that
// the audio thread neither faults one in nor waits while the kernel makes a
// huge page), and the mapping goes with the world.
TEST_F(WorldTest, ThePoolIsAMappingOfItsOwnOnHugePagesWhollyResident)
{
    using namespace process_mappings;
    WorldOptions o = smallOptions();
    o.mRealTimeMemorySize = 8192;
    ASSERT_NE(build(o), nullptr);
    void* block = World_Alloc(world, 256);
    ASSERT_NE(block, nullptr);
    // Finds the mapping by an address inside it. An end of 0 means that no mapping holds the
    // address, which is how the unmapping is checked further down.
    const Mapping m = mappingHolding(block);
    ASSERT_GT(m.to, 0u);
    // 8192 KiB is 8,388,608 bytes. The test asks for at least that much, because the mapping may
    // be larger than the pool.
    EXPECT_GE(m.bytes(), size_t(8192) * 1024);
    EXPECT_GE(m.resident, size_t(8192) * 1024) << "every page of the pool is touched when the world is built";
    if (hugePagesOnRequest()) {
        EXPECT_TRUE(m.hugeEligible) << "the pool's mapping asks for huge pages";
    }
    // From here on block serves only as an address to look up and must not be read or written.
    World_Free(world, block);
    World_Cleanup(world, false);
    world = nullptr;
    // The emulator keeps a 32-bit program's address space reserved, an
    // unmapped range included, so only the kernel's own view shows it gone.
    if (!e2e::emulated()) {
        EXPECT_EQ(mappingHolding(block).to, 0u) << "the world's pool is unmapped with it";
    }
}

TEST_F(WorldTest, TeardownReturnsEveryBlockOfPoolAndHeap)
{
    ASSERT_NE(build(smallOptions()), nullptr);
    // Taken after construction, so the node table and root group are already deducted and only the
    // test's own nodes can move the figure.
    const size_t poolAtStart = World_TotalFree(world);

    // A small tree, a buffer with data shared by both descriptors, and one
    // with data of its own on each side.
    Group* g = nullptr;
    ASSERT_EQ(Group_New(world, 100, &g), kQXErr_None);
    Group_AddTail(world->mTopGroup, &g->mNode);
    Group* inner = nullptr;
    ASSERT_EQ(Group_New(world, 101, &inner), kQXErr_None);
    Group_AddHead(g, &inner->mNode);
    EXPECT_LT(World_TotalFree(world), poolAtStart);
    // Group 101 sits inside group 100, so emptying the root must reach both levels. It leaves g
    // and inner dangling; g is given a new group before it is used again.
    Group_DeleteAll(world->mTopGroup);
    EXPECT_EQ(World_TotalFree(world), poolAtStart) << "freeing the tree returns the pool to its start figure";

    ASSERT_EQ(bufAlloc(&world->mSndBufs[0], 2, 1000, 48000.0), kQXErr_None);
    // Copies the descriptor, not the samples, so both sides now hold the same data pointer and
    // teardown must free it just once. Buffer 1 is the opposite case: its two sides have separate
    // data and both must be freed.
    world->mSndBufsNonRealTimeMirror[0] = world->mSndBufs[0];
    ASSERT_EQ(bufAlloc(&world->mSndBufs[1], 1, 500, 48000.0), kQXErr_None);
    ASSERT_EQ(bufAlloc(&world->mSndBufsNonRealTimeMirror[1], 1, 700, 48000.0), kQXErr_None);
    // This group is left in the tree on purpose, so teardown has a live node to deal with.
    ASSERT_EQ(Group_New(world, 200, &g), kQXErr_None);
    Group_AddTail(world->mTopGroup, &g->mNode);

    EXPECT_FALSE(heapIsEmpty());
    World_Cleanup(world, false);
    world = nullptr;

    EXPECT_TRUE(heapIsEmpty()) << "a block of the heap was not returned";
}

// The first build makes sure the set-up has happened, whichever test ran before. The table is then
// zeroed, so that a second set-up would show as a function pointer reappearing.
TEST_F(WorldTest, LibrarySetUpRunsOnceAcrossRebuilds)
{
    ASSERT_NE(build(smallOptions()), nullptr);
    const InterfaceTable before = gInterfaceTable;
    World_Cleanup(world, false);
    world = nullptr;
    std::memset(&gInterfaceTable, 0, sizeof gInterfaceTable);
    ASSERT_NE(build(smallOptions()), nullptr);
    EXPECT_EQ(gInterfaceTable.fRTAlloc, nullptr) << "a rebuilt world must not redo the first-world set-up";
    // Other code in the process uses this same table, so it must be put back. The check above is
    // an EXPECT so that a failure there still reaches this line.
    gInterfaceTable = before;
}

TEST_F(WorldTest, WorldOwnedSegmentIsMadeAndRemovedWhileAnExternalOneIsOnlyForgotten)
{
    // Derived from the process id to keep parallel runs apart: process 12345 gets 47345, and the
    // range is 47000 to 47999.
    const int32 id = 47000 + (::getpid() % 1000);
    const std::string path = "/dev/shm/" + detail_server_shm::make_shmem_name(static_cast<uint32>(id));

    WorldOptions o = smallOptions();
    o.mSharedMemoryID = id;
    ASSERT_NE(build(o), nullptr);
    ASSERT_NE(world->hw->mShmem, nullptr);
    EXPECT_TRUE(world->hw->mOwnsShmem);
    EXPECT_EQ(::access(path.c_str(), F_OK), 0);
    World_Cleanup(world, false);
    world = nullptr;
    EXPECT_NE(::access(path.c_str(), F_OK), 0) << "an owned segment is removed at teardown";

    // Takes the name the first world has just given up. It is declared in the test's scope, so it
    // outlives the second world, which only borrows it.
    detail_server_shm::server_shared_memory_creator host(static_cast<uint32>(id));
    // With the id at 0 the options ask for no segment of the world's own, leaving the external one
    // as the only source.
    o.mSharedMemoryID = 0;
    o.mExternalSharedMemory = &host;
    ASSERT_NE(build(o), nullptr);
    EXPECT_EQ(world->hw->mShmem, &host);
    EXPECT_FALSE(world->hw->mOwnsShmem);
    World_Cleanup(world, false);
    world = nullptr;
    EXPECT_EQ(::access(path.c_str(), F_OK), 0) << "an external segment stays named";
    // Writing through the mapping after the world has gone would crash if teardown had unmapped a
    // segment it did not own.
    host.shm->header_->blob_size = 1; // still mapped
}

TEST_F(WorldTest, SegmentThatCannotBeMadeLeavesAWorldWithoutOne)
{
    // A name no segment can take. Servers of other tests name their segments
    // by their ports, so the ids tried here lie above every port, and one
    // that exists already is passed over.
    int32 id = 0;
    std::string path;
    for (int attempt = 0; attempt < 100 && id == 0; ++attempt) {
        // Process 12345 on attempt 3 gives (1234500 + 3) % 1000000 = 234503, hence the candidate
        // 334503. The lowest possible id is 100000, beyond the highest port, 65535.
        const int32 candidate = 100000 + static_cast<int32>((::getpid() * 100 + attempt) % 1000000);
        path = "/dev/shm/" + detail_server_shm::make_shmem_name(static_cast<uint32>(candidate));
        // A directory under that name blocks the creation of a segment file there. If something
        // already has the name, mkdir fails and the next attempt moves on by one.
        if (::mkdir(path.c_str(), 0700) == 0)
            id = candidate;
    }
    ASSERT_NE(id, 0) << "no free segment name to block";

    WorldOptions o = smallOptions();
    o.mSharedMemoryID = id;
    // An EXPECT and not an ASSERT, with the null check below it, so that the directory is removed
    // even when the build fails.
    EXPECT_NE(build(o), nullptr);
    if (world) {
        EXPECT_EQ(world->hw->mShmem, nullptr);
        EXPECT_FALSE(world->hw->mOwnsShmem);
    }
    ::rmdir(path.c_str());
}

// --- Block run ---

int gCalcCalls = 0;
// Takes the place of the root group's calc function, to show how often a run reaches the root.
void countingCalc(Node*) { ++gCalcCalls; }

TEST_F(WorldTest, BeginBlockClearsOnlyOutputsAndRunBlockStampsActiveInputs)
{
    ASSERT_NE(build(smallOptions()), nullptr);
    const int32 len = world->mBufLength;
    const size_t total = size_t(world->mNumAudioBusChannels) * len;
    for (size_t i = 0; i < total; ++i)
        world->mAudioBus[i] = 0.25f;

    EngineCore_BeginBlock(world);
    EXPECT_EQ(world->mBufCounter, 1);
    // Outputs come first in the bus array: 2 buses of 64 frames are samples 0 to 127, which must
    // be cleared, while 128 to 1023 keep their 0.25.
    for (size_t i = 0; i < total; ++i)
        ASSERT_EQ(world->mAudioBus[i], i < size_t(2 * len) ? 0.f : 0.25f) << i;

    struct Case {
        uint32 active;
        int stamped;
    };
    // The last case claims 5 active inputs where the world has 2, so the stamping must stop at bus
    // 3 and leave the buses behind it alone.
    for (const Case c : {Case{0, 0}, Case{1, 1}, Case{5, 2}}) {
        SCOPED_TRACE(c.active);
        // Wipes the previous case's stamps. BeginBlock then advances the counter, so a stamp can
        // only match if this very run wrote it.
        for (uint32 b = 0; b < world->mNumAudioBusChannels; ++b)
            world->mAudioBusTouched[b] = -1;
        EngineCore_BeginBlock(world);
        EngineCore_RunBlock(world, c.active);
        for (uint32 b = 0; b < world->mNumAudioBusChannels; ++b) {
            const bool input = b >= 2 && b < 2u + c.stamped;
            ASSERT_EQ(world->mAudioBusTouched[b], input ? world->mBufCounter : -1) << b;
        }
    }
}

TEST_F(WorldTest, RunCallsTheRootGroupOrLogsWhyNot)
{
    ASSERT_NE(build(smallOptions()), nullptr);
    Group* top = world->mTopGroup;
    NodeCalcFunc saved = top->mNode.mCalcFunc;

    gCalcCalls = 0;
    top->mNode.mCalcFunc = countingCalc;
    // Any non-zero offset will do; it shows that running a block puts the offset back to 0.
    world->mSampleOffset = 17;
    EngineCore_RunBlock(world, 0);
    EXPECT_EQ(gCalcCalls, 1);
    EXPECT_EQ(world->mSampleOffset, 0);

    top->mNode.mCalcFunc = nullptr;
    World_Run(world);
    // Put back before the root pointer is taken away, because teardown needs an intact root group.
    top->mNode.mCalcFunc = saved;
    world->mTopGroup = nullptr;
    World_Run(world);
    // Repeated to show that the same message is logged each time and not only once.
    World_Run(world);
    world->mTopGroup = top;
    World_Run(nullptr);

    const std::vector<std::string> expected = {
        "ERROR: World_Run: TopGroup has null mCalcFunc", "ERROR: World_Run: mTopGroup is null",
        "ERROR: World_Run: mTopGroup is null", "ERROR: World_Run called with null World"};
    // Compares the whole log, so an extra line from building the world or from the successful run
    // would fail too.
    EXPECT_EQ(logLines, expected);
    EXPECT_EQ(gCalcCalls, 1);
}

TEST_F(WorldTest, NativeStatsCountDefinitionsAndBuffersWithSamples)
{
    ASSERT_NE(build(smallOptions()), nullptr);
    auto* stats = CorvLayout_Region<native_stats>(ring_buffer_storage, NATIVE_STATS_START);
    // A recognisable fill: any write before the layout is bound changes bytes and shows up against
    // the copy.
    std::memset(stats, 0xAB, sizeof *stats);
    const native_stats poisoned = *stats;

    // Without a layout nothing is written.
    World_UpdateNativeStats(world);
    World_PublishAudioLoad(1, 2, 3);
    World_PublishNrtBlocking(4, 5, 6);
    EXPECT_EQ(std::memcmp(stats, &poisoned, sizeof *stats), 0);

    // From here the publishing functions have somewhere to write. TearDown removes the binding
    // again, so later tests start unbound.
    CorvLayout_Bind(ring_buffer_storage);
    ASSERT_EQ(bufAlloc(&world->mSndBufs[3], 2, 1000, 48000.0), kQXErr_None);
    ASSERT_EQ(bufAlloc(&world->mSndBufs[9], 1, 10, 48000.0), kQXErr_None);
    float dummy = 0.f;
    world->mSndBufs[5].data = &dummy; // data but no samples: not counted
    world->mSndBufsNonRealTimeMirror[7].samples = 999; // mirror side is not counted

    World_UpdateNativeStats(world);
    EXPECT_EQ(stats->synthdefs, 0u);
    EXPECT_EQ(stats->buffers, 2u);
    // 2 x 1000 plus 1 x 10 samples make 2010 floats, or 8040 bytes.
    EXPECT_EQ(stats->buffer_bytes, 4u * 2010u);
    // Must come before teardown, which frees buffer data: dummy lives on the stack and not in the
    // heap.
    world->mSndBufs[5].data = nullptr;

    World_PublishAudioLoad(150, 990, 3);
    World_PublishNrtBlocking(700, 20, 45);
    EXPECT_EQ(stats->cpu_load_avg_centi, 150u);
    EXPECT_EQ(stats->cpu_load_peak_centi, 990u);
    EXPECT_EQ(stats->callback_overruns, 3u);
    EXPECT_EQ(stats->nrt_max_pass_us, 700u);
    EXPECT_EQ(stats->nrt_recent_worst_us, 20u);
    EXPECT_EQ(stats->nrt_in_flight_us, 45u);
}

// --- Registries ---

Node makeNode(int32 inID, int32 inIsGroup)
{
    Node n{};
    n.mID = inID;
    n.mHash = Hash(inID);
    n.mIsGroup = inIsGroup;
    return n;
}

TEST_F(WorldTest, NodeRegistryLooksUpByIdKindAndMostRecent)
{
    WorldOptions o = smallOptions();
    // The root group already takes one of the four places, so three of the test's nodes fit and
    // the fourth is refused.
    o.mMaxNodes = 4;
    ASSERT_NE(build(o), nullptr);

    Node synth = makeNode(10, 0);
    Node group = makeNode(11, 1);
    Node other = makeNode(12, 0);
    Node oneTooMany = makeNode(13, 0);
    ASSERT_TRUE(World_AddNode(world, &synth));
    Node sameID = makeNode(10, 0);
    EXPECT_FALSE(World_AddNode(world, &sameID));
    EXPECT_TRUE(World_AddNode(world, &synth)) << "re-adding the same node is not a refusal";
    ASSERT_TRUE(World_AddNode(world, &group));
    ASSERT_TRUE(World_AddNode(world, &other));
    EXPECT_FALSE(World_AddNode(world, &oneTooMany)) << "root plus three fill a table of four";

    EXPECT_EQ(World_GetNode(world, 10), &synth);
    // The casts only compare addresses. These are plain nodes with no graph or group around them,
    // so the results must not be dereferenced as such.
    EXPECT_EQ(World_GetGraph(world, 10), reinterpret_cast<Graph*>(&synth));
    EXPECT_EQ(World_GetGroup(world, 10), nullptr);
    EXPECT_EQ(World_GetGroup(world, 11), reinterpret_cast<Group*>(&group));
    EXPECT_EQ(World_GetGraph(world, 11), nullptr);
    EXPECT_EQ(World_GetNode(world, 99), nullptr);

    // An ID of -1 stands for the most recent node and resolves through mRecentID, set by hand here
    // because these nodes were not made by the world.
    world->hw->mRecentID = 11;
    EXPECT_EQ(World_GetNode(world, -1), &group);

    EXPECT_TRUE(World_RemoveNode(world, &synth));
    EXPECT_FALSE(World_RemoveNode(world, &synth));
    EXPECT_EQ(World_GetNode(world, 10), nullptr);
    EXPECT_EQ(World_GetNode(world, 12), &other);
    // The nodes are locals of this test, so they must leave the registry before the world is torn
    // down.
    World_RemoveNode(world, &group);
    World_RemoveNode(world, &other);
}

// Goes through the real file format instead of filling structures by hand. The result is a list
// linked by mNext that the caller owns; the file image is gone once this returns.
GraphDef* readDefs(World* inWorld, const std::vector<qxgf::Def>& inDefs)
{
    const std::string blob = qxgf::file(inDefs);
    return GraphDefLib_Read(inWorld, blob.data(), blob.size(), nullptr);
}

// The vector is zeroed to the full key length, so the words after a short name are defined when
// keys are compared. A temporary result lasts to the end of the calling expression, long enough
// for one lookup.
std::vector<int32> nameWords(const char* inName)
{
    std::vector<int32> words(kQXNodeDefNameLen, 0);
    str4cpy(words.data(), inName);
    return words;
}

TEST_F(WorldTest, DefinitionRegistryKeepsVariantsWithTheirDefinition)
{
    WorldOptions o = smallOptions();
    // Variants take places too: pad, pad.soft and held fill the table, which leaves no room for
    // extra.
    o.mMaxGraphDefs = 3;
    ASSERT_NE(build(o), nullptr);

    qxgf::Def pad("pad");
    pad.control(1.f, "amp");
    pad.variant("pad.soft", {0.5f});
    qxgf::Def held("held");
    qxgf::Def extra("extra");
    GraphDef* list = readDefs(world, {pad, held, extra});
    ASSERT_NE(list, nullptr);
    GraphDef* padDef = World_GetGraphDef(world, nameWords("pad").data());
    EXPECT_EQ(padDef, nullptr) << "reading does not define";

    std::vector<GraphDef*> defs;
    for (GraphDef* d = list; d; d = d->mNext)
        defs.push_back(d);
    ASSERT_EQ(defs.size(), 3u);
    // Cuts the list apart so that each definition can be added, removed and freed on its own.
    for (GraphDef* d : defs)
        d->mNext = nullptr;
    GraphDef* p = nullptr;
    GraphDef* h = nullptr;
    GraphDef* e = nullptr;
    for (GraphDef* d : defs) {
        // Sorts by name because the order of the list is not relied on. The conditional picks one
        // of the three pointers as the target of the assignment; anything unrecognised lands in e.
        const std::string name(reinterpret_cast<const char*>(d->mNodeDef.mName));
        (name == "pad" ? p : name == "held" ? h : e) = d;
    }
    ASSERT_EQ(p->mNumVariants, 1u);

    World_AddGraphDef(world, p);
    World_AddGraphDef(world, h);
    EXPECT_EQ(World_GetGraphDef(world, nameWords("pad").data()), p);
    EXPECT_EQ(World_GetGraphDef(world, nameWords("pad.soft").data()), &p->mVariants[0]);
    EXPECT_EQ(world->hw->mGraphDefLib->mNumItems, 3);

    World_AddGraphDef(world, e);
    ASSERT_EQ(logLines.size(), 1u) << "a full table refuses and says so";
    EXPECT_EQ(logLines[0], "ERROR: Could not add SynthDef extra.\nTry adjusting the -d cmdline flag.\n");

    World_RemoveGraphDef(world, p);
    EXPECT_EQ(World_GetGraphDef(world, nameWords("pad.soft").data()), nullptr);
    // Removing pad takes its variant along, so the count drops from 3 to 1. The definition itself
    // stays alive, which is why it can be added again on the next line.
    EXPECT_EQ(world->hw->mGraphDefLib->mNumItems, 1);
    World_AddGraphDef(world, p);

    // A definition still held by a synth survives emptying the table.
    h->mRefCount = 2;
    World_FreeAllGraphDefs(world);
    EXPECT_EQ(world->hw->mGraphDefLib->mNumItems, 0);
    EXPECT_EQ(World_GetGraphDef(world, nameWords("held").data()), nullptr);
    EXPECT_EQ(h->mRefCount, 1);
    EXPECT_STREQ(reinterpret_cast<const char*>(h->mNodeDef.mName), "held");
    // The test frees these two itself: h is out of the table with one count left, and e was never
    // let in. p was freed with the table and must not be touched.
    GraphDef_Free(h);
    GraphDef_Free(e);
}

// --- Buffers ---

TEST_F(WorldTest, BufAllocGivesZeroedSamplesAndRefusesWithoutTouchingTheBuffer)
{
    SndBuf buf{};
    ASSERT_EQ(bufAlloc(&buf, 2, 1000, 44100.0), kQXErr_None);
    EXPECT_EQ(buf.samples, 2000);
    EXPECT_EQ(buf.channels, 2);
    EXPECT_EQ(buf.frames, 1000);
    // One less than a power of two, so it can wrap an index with a bitwise AND; mask1 is one less
    // again.
    EXPECT_EQ(buf.mask, 1023);
    EXPECT_EQ(buf.mask1, 1022);
    EXPECT_EQ(buf.samplerate, 44100.0);
    EXPECT_EQ(buf.sampledur, 1.0 / 44100.0);
    for (int i = 0; i < buf.samples; ++i)
        ASSERT_EQ(buf.data[i], 0.f);
    zfree(buf.data);

    struct Case {
        int channels, frames;
    };
    // The first and last rows both reach 2^29 samples, which at 4 bytes each is 2^31 bytes, one
    // more than a signed 32-bit integer holds. The others have a zero or negative count.
    const Case bad[] = {{2, 1 << 28}, {0, 10}, {10, 0}, {-1, 10}, {1, -5}, {1 << 15, 1 << 14}};
    float keep[4] = {1, 2, 3, 4};
    // A consistent buffer of 2 channels by 2 frames whose data is on the stack, so a refusal that
    // freed or replaced the old samples would do visible harm.
    const SndBuf before{22050.0, 1.0 / 22050.0, keep, 2, 4, 2, 3, 2, 1, nullptr};
    for (const Case c : bad) {
        SCOPED_TRACE(testing::Message() << c.channels << "x" << c.frames);
        SndBuf b = before;
        EXPECT_EQ(bufAlloc(&b, c.channels, c.frames, 48000.0), kQXErr_Failed);
        EXPECT_EQ(std::memcmp(&b, &before, sizeof b), 0);
    }

    // The heap cannot give the samples: the buffer keeps what it had.
    gRefuseGrowth = true;
    SndBuf b = before;
    // 4 x 4,194,304 samples need 64 MiB, so the heap has to ask for a new area and is refused.
    // SetUp clears the flag for the next test.
    EXPECT_EQ(bufAlloc(&b, 4, 4 * 1024 * 1024, 48000.0), kQXErr_Failed);
    EXPECT_EQ(std::memcmp(&b, &before, sizeof b), 0);
    EXPECT_GT(gGrowthRequests, 0);
}

} // namespace

} // namespace world_test
