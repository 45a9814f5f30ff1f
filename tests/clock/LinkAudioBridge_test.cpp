// The Link Audio bridge without a network: sample conversion, the main sink
// following the publish switch and the visibility, auxiliary sinks with
// their replacement, removal and limit, and inputs refused for channels
// nobody announces.

#include "clock/LinkAudioBridge.h"

#include <gtest/gtest.h>

#include <string>

#include "clock/linkhost/LinkHost.h"

namespace link_audio_bridge_test {

namespace {

TEST(LinkAudioSample, ClipsAndRoundsHalvesAwayFromZero) {
    const struct {
        float in;
        int16_t out;
    } cases[] = {
        {-1.5f, -32768}, {-1.0f, -32768}, {1.0f, 32767}, {0.5f, 16384}, {1.f / 65536, 1},
        {-1.f / 65536, -1}, {0.f, 0}, {32767.f / 32768, 32767}, {NAN, 0}, {INFINITY, 32767},
    };
    for (const auto& c : cases) EXPECT_EQ(linkAudioSampleFromFloat(c.in), c.out) << c.in;
}

// The declaration order matters: each member is built on the one before it and destroyed in
// reverse, so the bridge goes before the LinkAudio it refers to, and that goes before the link.
class BridgeTest : public ::testing::Test {
protected:
    corvantine::linkhost::HostLink link{120.0};
    corvantine::linkaudio::LinkAudio linkAudio{link};
    LinkAudioBridge bridge{linkAudio};
};

TEST_F(BridgeTest, MainSinkFollowsThePublishSwitchAndTheVisibility) {
    // The second argument says whether Link is on. Without it the switch is only remembered, and
    // the sink waits for ensureMainSink.
    bridge.setPublishEnabled(true, false);  // Link off: the flag alone
    EXPECT_TRUE(bridge.isPublishEnabled());
    EXPECT_FALSE(bridge.hasMainSink());
    bridge.ensureMainSink();  // Link became visible
    EXPECT_TRUE(bridge.hasMainSink());
    bridge.resetForVisibilityChange();
    EXPECT_FALSE(bridge.hasMainSink());
    EXPECT_TRUE(bridge.isPublishEnabled()) << "the switch survives a visibility change";

    bridge.setPublishEnabled(false, true);
    // With Link on, the switch creates the main sink at once, with no ensureMainSink call.
    bridge.setPublishEnabled(true, true);
    EXPECT_TRUE(bridge.hasMainSink());
    bridge.setPublishEnabled(false, true);
    EXPECT_FALSE(bridge.hasMainSink());
    bridge.ensureMainSink();
    EXPECT_FALSE(bridge.hasMainSink()) << "nothing to ensure while publishing is off";
}

TEST_F(BridgeTest, SinksAreReplacedByNameRemovedAndLimited) {
    // A sink carries one or two channels; 0 and 3 are refused and take no place, as the row count
    // below confirms.
    EXPECT_FALSE(bridge.addSink("bad", 4, 0));
    EXPECT_FALSE(bridge.addSink("bad", 4, 3));
    ASSERT_TRUE(bridge.addSink("drums", 4, 2));
    ASSERT_TRUE(bridge.addSink("bass", 8, 1));
    ASSERT_TRUE(bridge.addSink("drums", 10, 1));  // same name: same place, new buses
    // The replaced sink keeps its position, so "drums" still comes before "bass" but now shows bus
    // 10 and one channel.
    auto rows = bridge.listSinks();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].name, "drums");
    EXPECT_EQ(rows[0].busIdx, 10u);
    EXPECT_EQ(rows[0].numChannels, 1u);
    EXPECT_FALSE(rows[0].hasSubscriber);
    EXPECT_EQ(rows[1].name, "bass");

    bridge.removeSink("drums");
    rows = bridge.listSinks();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].name, "bass");
    // The start value of 99 shows that the read stored a count; the returned bool alone would not.
    uint32_t count = 99;
    ASSERT_TRUE(bridge.tryReadSinkCount(count));
    EXPECT_EQ(count, 1u);

    // Starts at 1 because "bass" already holds a place, so the loop adds kMaxSinks - 1 sinks and
    // fills the table exactly.
    for (std::size_t i = 1; i < LinkAudioBridge::kMaxSinks; ++i)
        ASSERT_TRUE(bridge.addSink("s" + std::to_string(i), 0, 1));
    EXPECT_FALSE(bridge.addSink("one too many", 0, 1));
    EXPECT_TRUE(bridge.addSink("bass", 2, 2)) << "replacing needs no new place";
    EXPECT_EQ(bridge.listSinks().size(), LinkAudioBridge::kMaxSinks);

    // Switching publishing off takes every auxiliary sink with it.
    bridge.setPublishEnabled(true, true);
    bridge.setPublishEnabled(false, true);
    EXPECT_TRUE(bridge.listSinks().empty());
}

// Publishing was never switched on here: auxiliary sinks can be added without it, and the
// visibility reset removes them all the same.
TEST_F(BridgeTest, AVisibilityChangeDropsEverySink) {
    ASSERT_TRUE(bridge.addSink("pair", 3, 2));
    bridge.resetForVisibilityChange();
    EXPECT_TRUE(bridge.listSinks().empty());
}

TEST_F(BridgeTest, InputsNeedAnAnnouncedChannelAndHealthStartsAtZero) {
    EXPECT_FALSE(bridge.addInput("Corvantine", "Main", 16));
    EXPECT_FALSE(bridge.setInputLatencySeconds("Corvantine", "Main", 0.1));
    EXPECT_TRUE(bridge.listInputs().empty());
    // Filled with sevens so that a successful read has to overwrite each field with zero.
    LinkAudioBridge::InputHealth h{7, 7, 7, 7};
    ASSERT_TRUE(bridge.tryReadInputHealth(h));
    EXPECT_EQ(h.inChannels + h.streamRate + h.bufferedMs, 0u);
    EXPECT_EQ(h.driftPpm, 0);
    std::vector<float> pool(32 * 64, 0.5f);
    // The pool is 32 runs of 64 floats, all 0.5. With no input registered, the callback must not
    // run, and the sample at 17 x 64, the start of run 17, must keep its value.
    bridge.drainInputsToBuses(pool.data(), 64, 32, 48000, 1, [](uint32_t) { ADD_FAILURE() << "no input fills a bus"; });
    EXPECT_EQ(pool[17 * 64], 0.5f) << "no input writes no bus";
    EXPECT_EQ(bridge.underruns(), 0u);
}

}  // namespace

}  // namespace link_audio_bridge_test
