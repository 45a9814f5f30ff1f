/*
 * Builds a small world for each test and calls through its world->ft table, checking the results
 * against the world's own fields and the bytes of ring_buffer_storage. The scope tests bind the
 * layout first; a claim then fills a slot, counts itself in the header and records its handle in
 * gScopeSlotOwners, and the owner's release turns the slot off. The heap and the layout binding
 * are global, so the fixture sets up the heap before the world and clears both after it.
 */
#include "QX_InterfaceTable.h"

#include "synth/common/AllocPool.h"
#include "layout/CorvLayout.h"
#include "coreside/HostHeap.h"
#include "synth/server/QX_Group.h"
#include "synth/server/QX_HiddenWorld.h"
#include "QX_SndBuf.h"
#include "synth/server/QX_WorldImpl.h"
#include "synth/server/QX_WorldOptions.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

namespace interface_table_test {

namespace {

class InterfaceTableTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        corvantine_heap_init(16 * 1024 * 1024);
        options.mNumBuffers = 4;
        options.mMaxNodes = 16;
        options.mMaxGraphDefs = 4;
        options.mMaxWireBufs = 4;
        options.mNumAudioBusChannels = 4;
        options.mNumOutputBusChannels = 2;
        options.mNumControlBusChannels = 4;
        options.mBufLength = 64;
        options.mRealTimeMemorySize = 256;
        options.mPreferredSampleRate = 48000;
        const char* error = nullptr;
        world = EngineCore_New(&options, &error);
        ASSERT_NE(world, nullptr) << error;
        ft = world->ft;
    }

    void TearDown() override
    {
        // The world goes first, while the heap still exists. Forgetting the layout matters to the
        // next test, as one of them expects a claim to fail because nothing is bound.
        World_Cleanup(world, false);
        CorvLayout_Forget();
        corvantine_heap_destroy();
    }

    WorldOptions options;
    World* world = nullptr;
    InterfaceTable* ft = nullptr;
};

TEST_F(InterfaceTableTest, SineTablesHoldSineCosecantAndWavetableForm)
{
    ASSERT_EQ(ft->mSineSize, 8192u);
    EXPECT_EQ(ft->mSine[0], 0.f);
    EXPECT_EQ(ft->mSine[2048], 1.f);
    EXPECT_EQ(ft->mSine[6144], -1.f);
    // This guard point lies one past mSineSize. The sine of a full turn computed in floating point
    // is not exactly zero, hence a tolerance here and exact checks at the peaks.
    EXPECT_NEAR(ft->mSine[8192], 0.f, 1e-6);
    EXPECT_EQ(ft->mSine[1000], static_cast<float>(std::sin(1000 * twopi / 8192)));

    // The reciprocal of sine has no finite value at the zero crossings, so the table holds 1e20 up
    // to 8 points either side of them. Around 4096 that is 4088 to 4104; 4087 and 4105 are the
    // first with a true reciprocal.
    for (uint32 i : {0u, 8u, 4088u, 4096u, 4104u, 8184u, 8192u})
        EXPECT_EQ(ft->mCosecant[i], 1e20f) << i;
    for (uint32 i : {9u, 2048u, 4087u, 4105u, 8183u})
        EXPECT_FLOAT_EQ(ft->mCosecant[i], 1.f / ft->mSine[i]) << i;

    // A reader interpolating between points i and i + 1 at fraction f gets
    // first + (1 + f) * second; the last point wraps to the first.
    for (uint32 i : {0u, 1u, 2047u, 5000u, 8191u}) {
        const float a = ft->mSine[i];
        const float b = ft->mSine[(i + 1) % 8192];
        for (float f : {0.f, 0.25f, 1.f}) {
            // The pair that satisfies this is 2a - b and b - a. With a = 0.2, b = 0.6 and f = 0.25
            // it is -0.2 + 1.25 * 0.4 = 0.3, the same as 0.2 + 0.25 * 0.4.
            const float value = ft->mSineWavetable[2 * i] + (1.f + f) * ft->mSineWavetable[2 * i + 1];
            EXPECT_NEAR(value, a + f * (b - a), 1e-6) << i << " " << f;
        }
    }
}

TEST_F(InterfaceTableTest, EntriesReachTheWorld)
{
    // Every entry after the sine tables is a function; none may be left unbound.
    const char* entry = reinterpret_cast<const char*>(&ft->fPrint);
    const char* end = reinterpret_cast<const char*>(ft) + sizeof(InterfaceTable);
    // The walk steps by one function pointer, so it relies on the table holding nothing but such
    // pointers, without padding, from fPrint to its end. The number only labels a failure.
    for (int number = 5; entry < end; entry += sizeof(void (*)()), ++number) {
        void (*fn)() = nullptr;
        std::memcpy(&fn, entry, sizeof fn);
        EXPECT_NE(fn, nullptr) << "entry " << number;
    }

    // One byte more than the largest free chunk must give null, which callers can test for.
    EXPECT_EQ(ft->fRTAlloc(world, World_LargestFreeChunk(world) + 1), nullptr);
    void* p = ft->fRTAlloc(world, 1000);
    ASSERT_NE(p, nullptr);
    // Reallocation may move the block, so only the returned pointer may be used or freed
    // afterwards.
    p = ft->fRTRealloc(world, p, 5000);
    ASSERT_NE(p, nullptr);
    ft->fRTFree(world, p);
    ft->fRTFree(world, nullptr);

    EXPECT_EQ(ft->fGetNode(world, 0), &world->mTopGroup->mNode);
    // Node 0 exists but is a group, so asking for it as a graph gives null.
    EXPECT_EQ(ft->fGetGraph(world, 0), nullptr);

    ft->fNRTLock(world);
    EXPECT_FALSE(world->mNRTLock->try_lock());
    ft->fNRTUnlock(world);
    // This successful try_lock takes the lock for the test itself, which must then give it back.
    EXPECT_TRUE(world->mNRTLock->try_lock());
    world->mNRTLock->unlock();

    // Addresses 1 and 2 are no functions: a send that ran the message would crash instead of
    // returning false. The copy shows that a refused message is left unchanged.
    FifoMsg msg{reinterpret_cast<FifoMsgFunc>(1), reinterpret_cast<FifoMsgFunc>(2), &msg, world};
    const FifoMsg before = msg;
    EXPECT_FALSE(ft->fSendMsgToRT(world, msg));
    EXPECT_FALSE(ft->fSendMsgFromRT(world, msg));
    EXPECT_EQ(std::memcmp(&msg, &before, sizeof msg), 0);

    SndBuf buf{};
    EXPECT_EQ(ft->fBufAlloc(&buf, 1, 16, 48000.0), 0);
    zfree(buf.data);

    const int32 a = ft->fRanSeed();
    const int32 b = ft->fRanSeed();
    EXPECT_NE(a, b) << "consecutive seeds differ through the counter";
}

// --- Scope slots ---

shm_scope_header* scopeHeader()
{
    return CorvLayout_Region<shm_scope_header>(ring_buffer_storage, SHM_SCOPE_START);
}

shm_scope_stream* scopeSlot(int i)
{
    // The address is worked out here apart from the table's code, so comparing it with a handle's
    // internalData checks where the slot really lies.
    return CorvLayout_Region<shm_scope_stream>(ring_buffer_storage,
                                               SHM_SCOPE_START + SHM_SCOPE_HEADER_BYTES + i * SHM_SCOPE_SLOT_BYTES);
}

TEST_F(InterfaceTableTest, ScopeSlotsNeedALayoutAndAValidIndex)
{
    // The handle starts with a non-null pointer so that a null afterwards proves the failed call
    // cleared it.
    ScopeBufferHnd h{reinterpret_cast<void*>(1), nullptr, 0, 0};
    EXPECT_FALSE(ft->fGetScopeBuffer(world, 3, 2, 1024, h)) << "no layout";
    EXPECT_EQ(h.internalData, nullptr);

    CorvLayout_Bind(ring_buffer_storage);
    for (int index : {-1, 32}) {
        h.internalData = reinterpret_cast<void*>(1);
        EXPECT_FALSE(ft->fGetScopeBuffer(world, index, 2, 1024, h)) << index;
        EXPECT_EQ(h.internalData, nullptr);
    }
}

TEST_F(InterfaceTableTest, ScopeClaimsAndReleasesBalanceAndOnlyTheOwnerFreesTheSlot)
{
    CorvLayout_Bind(ring_buffer_storage);
    shm_scope_header* header = scopeHeader();
    shm_scope_stream* slot = scopeSlot(5);
    // The storage outlasts a single test, so the counters start from zero before exact values are
    // expected. The 77 below makes the claim's reset of write_position visible.
    header->claimed = 0;
    header->change_counter = 0;
    slot->write_position = 77;

    ScopeBufferHnd first{};
    ASSERT_TRUE(ft->fGetScopeBuffer(world, 5, 5, 1024, first));
    EXPECT_EQ(first.internalData, slot);
    EXPECT_EQ(slot->channels, 2u) << "more than two channels claim a stereo slot";
    // The claim asked for 1024 frames, yet the slot reports its own capacity.
    EXPECT_EQ(slot->capacity_frames, 16384u);
    EXPECT_EQ(slot->write_position.load(), 0u);
    EXPECT_EQ(slot->state.load(), 1u);
    // Ownership is the address of the handle itself, so a handle must stay in place between claim
    // and release.
    EXPECT_EQ(gScopeSlotOwners[5], &first);

    ScopeBufferHnd second{};
    // A second claim on a taken slot succeeds and takes it over, rewriting its channels. The
    // claimed field counts claims, not slots, so it reaches 2 for this one slot.
    ASSERT_TRUE(ft->fGetScopeBuffer(world, 5, 1, 1024, second));
    EXPECT_EQ(slot->channels, 1u);
    EXPECT_EQ(header->claimed.load(), 2u);
    EXPECT_EQ(header->change_counter.load(), 2u);

    ft->fPushScopeBuffer(world, second, 64);

    // The handle that lost the slot lowers the count but leaves the slot on.
    ft->fReleaseScopeBuffer(world, first);
    EXPECT_EQ(first.internalData, nullptr);
    EXPECT_EQ(slot->state.load(), 1u);
    EXPECT_EQ(header->claimed.load(), 1u);
    EXPECT_EQ(header->change_counter.load(), 2u);

    ft->fReleaseScopeBuffer(world, second);
    EXPECT_EQ(slot->state.load(), 0u);
    EXPECT_EQ(gScopeSlotOwners[5], nullptr);
    EXPECT_EQ(header->claimed.load(), 0u);
    // Over the two releases claimed goes 2, 1, 0 while change_counter goes 2, 2, 3: it moves only
    // when the slot itself changes.
    EXPECT_EQ(header->change_counter.load(), 3u);

    ft->fReleaseScopeBuffer(world, second); // nothing left to release
    EXPECT_EQ(header->claimed.load(), 0u);
    EXPECT_EQ(header->change_counter.load(), 3u);
}

TEST_F(InterfaceTableTest, ReleaseAfterTheLayoutIsGoneClearsTheHandle)
{
    CorvLayout_Bind(ring_buffer_storage);
    ScopeBufferHnd h{};
    ASSERT_TRUE(ft->fGetScopeBuffer(world, 9, 2, 0, h));
    CorvLayout_Forget();
    ft->fReleaseScopeBuffer(world, h);
    EXPECT_EQ(h.internalData, nullptr);
    // scopeSlot works from ring_buffer_storage, not from the binding, so the slot can still be
    // read here.
    EXPECT_EQ(scopeSlot(9)->state.load(), 0u);
}

} // namespace

} // namespace interface_table_test
