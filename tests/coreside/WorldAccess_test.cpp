/*
 * Drives the calls through which host code installs sample memory in the engine's global world and
 * reads its audio-bus layout. The tests share g_world and compare what a call returns with the
 * fields it leaves there. Order matters in two places: caller memory is taken out of the buffer
 * slots before teardown, and the bus layout is read first with a world and then again after it is
 * destroyed, which pins the fallback values.
 */
#include "coreside/WorldAccess.h"

#include <gtest/gtest.h>

#include <vector>

#include "EngineCoreFixture.h"
#include "log/EngineLog.h"
#include "QX_SndBuf.h"
#include "QX_World.h"

using namespace engine_test;

namespace world_access_test {

namespace {

class HostAccessTest : public EngineCoreTest {};

TEST_F(HostAccessTest, BufferSetDataInstallsTheCallersMemory) {
    const struct {
        int frames, channels;
        bool guard;
        // The mask follows samples, not frames: 1000 mono samples give 512 - 1 = 511, while 1000
        // stereo frames are 2000 samples and give 1024 - 1 = 1023.
        int32_t mask;
        // With the guard on, the installed pointer starts 6 floats in, which is three frames of
        // two channels.
        size_t offsetFloats;
    } cases[] = {
        {1000, 1, false, 511, 0},
        {1024, 1, false, 1023, 0},
        {1000, 2, true, 1023, 6},
    };
    std::vector<float> data(4096);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.frames);
        // Read again on each pass, because every install adds one to the counter.
        const int32_t writes = g_world->mSndBufUpdates[3].writes;
        ASSERT_EQ(buffer_set_data(g_world, 3, data.data(), c.frames, c.channels, 44100.0, c.guard), 0);
        for (const SndBuf* b : {&g_world->mSndBufs[3], &g_world->mSndBufsNonRealTimeMirror[3]}) {
            EXPECT_EQ(b->data, data.data() + c.offsetFloats);
            EXPECT_EQ(b->frames, c.frames);
            EXPECT_EQ(b->channels, c.channels);
            EXPECT_EQ(b->samples, c.frames * c.channels);
            EXPECT_EQ(b->mask, c.mask);
            EXPECT_EQ(b->mask1, c.mask - 1);
            EXPECT_DOUBLE_EQ(b->sampledur, 1.0 / 44100.0);
        }
        EXPECT_EQ(g_world->mSndBufUpdates[3].writes, writes + 1);
    }
    // The world now points at caller memory; keep it from freeing that at teardown.
    g_world->mSndBufs[3].data = g_world->mSndBufsNonRealTimeMirror[3].data = nullptr;
}

TEST_F(HostAccessTest, BufferSetDataRejectsBadArguments) {
    std::vector<float> data(16);
    drainOut();
    const int n = int(g_world->mNumSndBufs);
    EXPECT_EQ(buffer_set_data(nullptr, 0, data.data(), 4, 1, 48000, false), -1);
    cv_log_reset_brake();  // the same line again, which the log would count instead
    EXPECT_EQ(buffer_set_data(g_world, 0, nullptr, 4, 1, 48000, false), -1);
    EXPECT_EQ(buffer_set_data(g_world, n, data.data(), 4, 1, 48000, false), -1);
    EXPECT_EQ(buffer_set_data(g_world, -1, data.data(), 4, 1, 48000, false), -1);
    EXPECT_EQ(buffer_set_data(g_world, 0, data.data(), 0, 1, 48000, false), -1);
    EXPECT_EQ(buffer_set_data(g_world, 0, data.data(), 4, -2, 48000, false), -1);
    const auto lines = logLines(drainOut());
    // Six refused calls must leave six lines, which is why earlier output was drained first.
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(lines[0], "[buffer_set_data] Error: NULL world or data pointer\n");
    EXPECT_EQ(lines[2], "[buffer_set_data] Error: Invalid buffer number 16 (max: 15)\n");
    EXPECT_EQ(lines[5], "[buffer_set_data] Error: Invalid dimensions (frames: 4, channels: -2)\n");
    EXPECT_EQ(g_world->mSndBufs[0].data, nullptr);
}

TEST_F(HostAccessTest, BusGeometryWithAndWithoutAWorld) {
    EXPECT_EQ(get_audio_bus_pool(), g_world->mAudioBus);
    EXPECT_EQ(get_audio_bus_count(), 32u);
    EXPECT_EQ(get_audio_num_output_buses(), 2u);
    EXPECT_EQ(get_audio_num_input_buses(), 2u);
    EXPECT_EQ(get_audio_first_private_bus_idx(), 4u);
    EXPECT_EQ(get_audio_buffer_samples(), kBlock);
    // Output buses come first in the pool, so the inputs start after two buses of kBlock samples
    // each.
    EXPECT_EQ(cv_audio_in(), g_world->mAudioBus + 2 * kBlock);

    destroy_world();
    EXPECT_EQ(get_audio_bus_pool(), nullptr);
    EXPECT_EQ(get_audio_bus_count(), 0u);
    EXPECT_EQ(get_audio_num_output_buses(), 0u);
    // Without a world this is the largest signed 32-bit value, not 0, so ordinary bus indices stay
    // below the private range.
    EXPECT_EQ(get_audio_first_private_bus_idx(), 0x7FFFFFFFu);
    EXPECT_EQ(get_audio_buffer_samples(), 128u);
    EXPECT_EQ(cv_audio_in(), nullptr);
    touch_audio_bus_for_next_block(0);  // no world: nothing to touch
}

TEST_F(HostAccessTest, TouchMarksABusForTheNextBlockOnly) {
    ASSERT_TRUE(tick(0));
    const int32_t counter = g_world->mBufCounter;
    touch_audio_bus_for_next_block(5);
    EXPECT_EQ(g_world->mAudioBusTouched[5], counter + 1);
    touch_audio_bus_for_next_block(32);  // one past the last bus channel
    // Read as a signed number this is -1, so both ends of the range are tried.
    touch_audio_bus_for_next_block(0xFFFFFFFFu);
    EXPECT_EQ(g_world->mAudioBusTouched[4], -1);
}

}  // namespace

}  // namespace world_access_test
