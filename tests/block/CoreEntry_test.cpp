/*
 * Drives the engine's entry calls through hooks that stand in for the real core. cv_init turns an
 * options struct and a sample rate into words in the segment, then hands the rate to the bring-up
 * hook. The audio areas are null until a layout is bound and marked initialized. Hooks, segment
 * pointer and layout are shared by the tests, so each puts back what it set.
 */
#include "block/CoreEntry.h"

#include <gtest/gtest.h>

#include <cstring>

#include "layout/CorvLayout.h"

namespace core_entry_test {

namespace {

double g_bringUpRate = 0;
void recordBringUp(double rate) { g_bringUpRate = rate; }

const uint32_t* optionWords(uint8_t* base) { return CorvLayout_Region<uint32_t>(base, WORLD_OPTIONS_START); }

TEST(Lanes, InitWritesTheWorldOptionWordsThenBringsUp) {
    cv_set_engine_core_hooks({recordBringUp, nullptr, nullptr});
    // Filled with a non-zero pattern, so the words expected to be 0 must really have been written.
    std::memset(ring_buffer_storage + WORLD_OPTIONS_START, 0xEE, WORLD_OPTIONS_SIZE);
    // Distinct values so that a field landing in the wrong word shows.
    const CvWorldOptions o{101, 102, 103, 104, 105, 106, 107, 108, 109, 110, 111, 112, 113, 114};
    cv_init(&o, 44100.6);
    // Words 11, 12 and 16 take no option; word 14 is the rate rounded to nearest, 44100.6 to
    // 44101, while the hook gets it unrounded.
    const uint32_t expected[WORLD_OPTIONS_COUNT] = {101, 102, 103, 104, 105, 106, 107, 108, 109,
                                                    110, 111, 0,   0,   112, 44101, 113, 0,  114};
    const uint32_t* w = optionWords(ring_buffer_storage);
    for (uint32_t i = 0; i < WORLD_OPTIONS_COUNT; ++i) EXPECT_EQ(w[i], expected[i]) << "word " << i;
    EXPECT_EQ(g_bringUpRate, 44100.6);

    cv_init(&o, 44100.4);
    EXPECT_EQ(w[tavomir::kSampleRate], 44100u);

    // Cleared first, so a bring-up despite null options would show.
    g_bringUpRate = 0;
    cv_init(nullptr, 48000);
    EXPECT_EQ(g_bringUpRate, 0);
    cv_set_engine_core_hooks({});
}

TEST(Lanes, InitWritesIntoTheEngineSegmentWhenThereIsOne) {
    alignas(64) static uint8_t segmentBlob[TOTAL_BUFFER_SIZE];
    g_external_segment.store(segmentBlob);
    const CvWorldOptions o{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14};
    cv_init(&o, 48000);
    g_external_segment.store(nullptr);
    EXPECT_EQ(optionWords(segmentBlob)[tavomir::kNativeSharedMemoryID], 14u);
    EXPECT_EQ(optionWords(segmentBlob)[tavomir::kSampleRate], 48000u);
}

TEST(Lanes, AudioAreasNeedAnInitialisedLayout) {
    CorvLayout_Forget();
    EXPECT_EQ(cv_audio_out(), nullptr);
    EXPECT_EQ(cv_audio_in(), nullptr);
    EXPECT_TRUE(cv_tick(0.0, 2, 2));  // nothing to run is not a failure

    static float bus[16];
    // The bus is static, so the lambda can return it without a capture.
    cv_set_engine_core_hooks({nullptr, nullptr, [] { return bus; }});
    CorvLayout_Bind(ring_buffer_storage);
    CorvLayout_SetInitialized(true);
    EXPECT_EQ(cv_audio_out(), cv_output_area());
    EXPECT_EQ(cv_audio_in(), bus);
    CorvLayout_Forget();
    cv_set_engine_core_hooks({});
}

}  // namespace

}  // namespace core_entry_test
