// Scope and audio-tap writers: ScopeOut's passes over a world buffer, and
// what ScopeOut2 and AudioOut2 put into the slots of the engine layout
// (here the process-memory layout, as when no segment could be made).

#include "clock/CorvClock.h"
#include "layout/CorvLayout.h"
#include "block/EngineCore.h"
#include "synth/server/QX_Log.h"
#include "QX_SndBuf.h"
#include "QX_World.h"

#include "UnitHarness.h"
#include "SynthLogCapture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace io_scope_test {

namespace {

using namespace unit_harness;

using synth_log::captureLog;
using synth_log::gLog;

class Layout : public ::testing::Test {
protected:
    void SetUp() override
    {
        harnessWorld();
        std::memset(ring_buffer_storage + SHM_SCOPE_START, 0, SHM_SCOPE_SIZE);
        std::memset(ring_buffer_storage + SHM_AUDIO_START, 0, SHM_AUDIO_SIZE);
        CorvLayout_Bind(ring_buffer_storage);
        g_shm_audio_buffers = CorvLayout_Region<shm_audio_buffer>(ring_buffer_storage, SHM_AUDIO_START);
        gLog.clear();
        qx_log_set_sink(&captureLog);
    }
    void TearDown() override
    {
        qx_log_set_sink(nullptr);
        g_shm_audio_buffers = nullptr;
        g_engine_frames.store(0);
        CorvLayout_Forget();
    }
    shm_scope_stream* scope(int i)
    {
        return CorvLayout_Region<shm_scope_stream>(ring_buffer_storage, SHM_SCOPE_START + SHM_SCOPE_HEADER_BYTES
                                                                            + uint32_t(i) * SHM_SCOPE_SLOT_BYTES);
    }
};

std::vector<float> counting(int n)
{
    std::vector<float> v(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i)
        v[size_t(i)] = float(i + 1);
    return v;
}

TEST_F(Layout, ScopeOut2StreamsOnTheEngineClockAndWraps)
{
    UnitRig rig("ScopeOut2", {scalar(3.f), scalar(4096.f), scalar(0.f), audio(counting(64 * 20))});
    ASSERT_TRUE(rig.built());
    shm_scope_stream* s = scope(3);
    EXPECT_EQ(s->state.load(), 1u);
    EXPECT_EQ(s->channels, 1u);
    g_engine_frames.store(48000);
    rig.step();
    EXPECT_EQ(s->base_engine_frames.load(), 48000u);
    EXPECT_EQ(s->write_position.load(), 64u);
    EXPECT_EQ(s->data[0], 1.f);
    EXPECT_EQ(s->data[63], 64.f);
    // Ten blocks without a run leave a gap: the next block lands at 64 * 11.
    g_engine_frames.store(48000 + 64 * 11);
    rig.step();
    EXPECT_EQ(s->write_position.load(), 64u * 12);
    EXPECT_EQ(s->data[64 * 11], 65.f);
    EXPECT_EQ(s->data[64 * 10], 0.f);

    // Near the ring's end the block wraps to frame 0.
    s->base_engine_frames.store(1000);
    g_engine_frames.store(1000 + 16380);
    rig.step();
    EXPECT_EQ(s->write_position.load(), 16444u);
    EXPECT_EQ(s->data[16383], 132.f);
    EXPECT_EQ(s->data[0], 133.f);
    EXPECT_EQ(s->data[59], 192.f);
}

TEST_F(Layout, ScopeOut2OneSignalFeedsBothChannelsOfAStereoSlotAndReleasesIt)
{
    {
        UnitRig rig("ScopeOut2", {scalar(5.f), scalar(0.f), scalar(0.f), audio(counting(64))});
        shm_scope_stream* s = scope(5);
        s->channels = 2; // a stereo slot
        g_engine_frames.store(64);
        rig.step();
        EXPECT_EQ(s->data[0], 1.f);
        EXPECT_EQ(s->data[1], 1.f);
        EXPECT_EQ(s->data[127], 64.f);
    }
    EXPECT_EQ(scope(5)->state.load(), 0u);

    UnitRig bad("ScopeOut2", {scalar(32.f), scalar(0.f), scalar(0.f), audio(1.f)});
    EXPECT_EQ(std::count(gLog.begin(), gLog.end(),
                         "ScopeOut2: Requested scope buffer unavailable! (index: 32, channels: 1)\n"),
              1);
}

TEST_F(Layout, AudioOut2SetsUpItsTapAndWrapsEveryCapacity)
{
    shm_audio_buffer* tap = g_shm_audio_buffers + 2;
    tap->data[5] = 3.f; // old contents are cleared on set-up
    {
        UnitRig rig("AudioOut2", {scalar(2.f), audio(counting(64 * 752)), audio(-1.f), audio(9.f)});
        EXPECT_EQ(tap->enabled.load(), 1u);
        EXPECT_EQ(tap->channels, 2u);
        EXPECT_EQ(tap->capacity_frames, 48000u);
        EXPECT_EQ(tap->sample_rate, 48000u);
        EXPECT_EQ(tap->data[5], 0.f);
        for (int b = 0; b < 751; ++b)
            rig.step();
        EXPECT_EQ(tap->write_position.load(), 751u * 64);
        EXPECT_EQ(tap->data[0], 48001.f); // block 750 wrote frames 0 .. 63 again
        EXPECT_EQ(tap->data[2 * 47999], 48000.f);
        EXPECT_EQ(tap->data[1], -1.f);
        // Another party changing the header cannot make the unit index past the slot.
        tap->capacity_frames = 0;
        tap->channels = 7;
        rig.step();
        EXPECT_EQ(tap->write_position.load(), 752u * 64);
    }
    EXPECT_EQ(tap->enabled.load(), 0u);

    for (std::vector<In> ins : {std::vector<In>{scalar(4.f), audio(1.f)}, std::vector<In>{scalar(-1.f), audio(1.f)},
                                std::vector<In>{scalar(1.f)}}) {
        UnitRig rig("AudioOut2", ins);
        rig.step();
    }
    EXPECT_EQ(std::count(gLog.begin(), gLog.end(), "AudioOut2: bad params (slot=4 channels=1) \xE2\x80\x94 skipping\n"),
              1);
    EXPECT_EQ(std::count(gLog.begin(), gLog.end(),
                         "AudioOut2: bad params (slot=4294967295 channels=1) \xE2\x80\x94 skipping\n"),
              1);
    EXPECT_EQ(std::count(gLog.begin(), gLog.end(), "AudioOut2: bad params (slot=1 channels=0) \xE2\x80\x94 skipping\n"),
              1);
    EXPECT_EQ(g_shm_audio_buffers[1].enabled.load(), 0u);
}

class ScopeBuffer : public ::testing::Test {
protected:
    void SetUp() override
    {
        world = harnessWorld();
        saved.assign(world->mSndBufs, world->mSndBufs + world->mNumSndBufs);
        savedUpdates = world->mSndBufUpdates[4];
        data.assign(2000, -5.f);
        SndBuf& b = world->mSndBufs[4];
        b = SndBuf{};
        b.data = data.data();
        b.channels = 2;
        b.frames = 1000;
        b.samples = 2000;
        // As "/b_alloc" leaves a buffer: its command raised `writes` and no
        // reader has copied it out.
        world->mSndBufUpdates[4] = SndBufUpdates{0, 1};
    }
    void TearDown() override
    {
        std::copy(saved.begin(), saved.end(), world->mSndBufs);
        world->mSndBufUpdates[4] = savedUpdates;
    }
    World* world = nullptr;
    std::vector<SndBuf> saved;
    SndBufUpdates savedUpdates{};
    std::vector<float> data;
};

// The buffer is a ring: whenever a client reads it, it holds the newest
// frames, each pass counted in `writes`, and a block that runs past the end
// goes on from frame 0 where the next block takes up.
TEST_F(ScopeBuffer, ScopeOutWritesRoundAndRoundAndCountsEachPass)
{
    SndBufUpdates& counters = world->mSndBufUpdates[4];
    constexpr int kBlocks = 100;
    UnitRig rig("ScopeOut", {control(4.f), audio(counting(64 * kBlocks)), audio(0.5f)});
    for (int b = 0; b < 15; ++b)
        rig.step();
    EXPECT_EQ(data[0], 1.f);
    EXPECT_EQ(data[959 * 2], 960.f);
    EXPECT_EQ(data[960 * 2], -5.f);
    EXPECT_EQ(counters.writes, 1);
    rig.step(); // frames 960 .. 999 and 0 .. 23
    EXPECT_EQ(data[999 * 2], 1000.f);
    EXPECT_EQ(data[0], 1001.f);
    EXPECT_EQ(data[23 * 2], 1024.f);
    EXPECT_EQ(data[23 * 2 + 1], 0.5f);
    EXPECT_EQ(counters.writes, 2);
    rig.step(); // frames 24 .. 87: no reader came, and none is waited for
    EXPECT_EQ(data[24 * 2], 1025.f);
    EXPECT_EQ(data[87 * 2], 1088.f);
    for (int b = 17; b < kBlocks; ++b)
        rig.step();
    // 6,400 frames written: frame f holds the newest sample that fell on it.
    const int last = 64 * kBlocks;
    for (int f = 0; f < 1000; ++f) {
        const int newest = last - ((last - 1 - f) % 1000 + 1000) % 1000;
        ASSERT_EQ(data[size_t(f) * 2], float(newest)) << "frame " << f;
        ASSERT_EQ(data[size_t(f) * 2 + 1], 0.5f) << "frame " << f;
    }
    EXPECT_EQ(counters.writes, 1 + last / 1000);
    EXPECT_EQ(counters.reads, 0);
}

} // namespace

} // namespace io_scope_test
