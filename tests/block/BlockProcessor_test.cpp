#include "block/BlockProcessor.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "EngineCoreFixture.h"
#include "OscTestCodec.h"
#include "QX_World.h"
#include "lanes/ReplyRing.h"
#include "block/EngineScheduler.h"
#include "block/MidiClockOut.h"

using namespace engine_test;

namespace block_processor_test {

namespace {

struct Seen {
    std::string address;
    uint32_t token;
    int64_t when;
    int64_t blockTime;
    uint32_t block;  // process_count while handled
    int32_t sampleOffset;
};

std::vector<Seen> g_seen;

void record(const void* callCtx, const uint8_t* data, size_t len, int32_t offset) {
    const auto* c = static_cast<const DrainCallCtx*>(callCtx);
    std::string osc(reinterpret_cast<const char*>(data), len);
    std::string addr = osc.c_str();
    if (addr == "#bundle" && len > 20) addr = std::string(osc.c_str() + 20);
    g_seen.push_back({addr, c->sourceId, c->when, c->blockTime,
                      metrics().process_count.load(), offset});
}

// The engine's default route, watched.
bool watchedDefault(void*, const void* callCtx, const uint8_t* data, size_t len) {
    const bool r = cv_synth_default_route(nullptr, callCtx, data, len);
    record(callCtx, data, len, g_world->mSampleOffset);
    return r;
}

bool capture(void*, const void* callCtx, const uint8_t* data, size_t len) {
    record(callCtx, data, len, -1);
    return true;
}

std::string be64(uint64_t v) {
    std::string s(8, '\0');
    for (int i = 0; i < 8; ++i) s[i] = static_cast<char>(v >> (56 - 8 * i));
    return s;
}

std::string timedBundle(uint64_t timeTag, const std::string& element) {
    return std::string("#bundle\0", 8) + be64(timeTag) + osc_test::word(uint32_t(element.size())) +
           element;
}

int64_t fixedOf(double ntp) { return ntp_seconds_to_fixed(ntp); }

// Time of sample n counted from the first block, in 32.32 units.
uint64_t sampleTime(double n) {
    return static_cast<uint64_t>(fixedOf(kT0)) + static_cast<uint64_t>(n / kRate * 4294967296.0);
}

class BlockProcessorTest : public EngineCoreTest {
protected:
    void SetUp() override {
        EngineCoreTest::SetUp();
        g_seen.clear();
        ingress.setDefault(watchedDefault, nullptr);
        ASSERT_TRUE(ingress.registerRoute("/t/", capture, nullptr));
        ASSERT_TRUE(ingress.registerRoute("/schedule", capture, nullptr));
        ASSERT_TRUE(ingress.registerRoute("/midi/", capture, nullptr));
    }
    std::string setMsg() const { return osc_test::Msg("/c_set").i(0).f(1.f).bytes(); }
};

TEST_F(BlockProcessorTest, TimedBundlesFireInTheirBlockAtTheirSampleOffset) {
    struct Case {
        double sample;  // from the first block's start
        uint32_t block;
        int32_t offset;
    } cases[] = {
        {168.0, 2, 40},    // block 1, 40 samples in
        {128.0, 1, 127},   // exactly at block 0's end: fires there, at its last sample
        {300.25, 3, 44},   // block 2, rounded to the nearest sample
        {1000.0, 8, 104},  // block 7
    };
    for (const Case& c : cases) ASSERT_TRUE(send(timedBundle(sampleTime(c.sample), setMsg()), 7));
    for (int k = 0; k < 9; ++k) ASSERT_TRUE(tick(k));

    ASSERT_EQ(g_seen.size(), std::size(cases));
    // Fired in time order, not in the order sent.
    const size_t order[] = {1, 0, 2, 3};
    for (size_t i = 0; i < std::size(order); ++i) {
        const Case& c = cases[order[i]];
        SCOPED_TRACE(c.sample);
        EXPECT_EQ(g_seen[i].address, "/c_set");
        EXPECT_EQ(g_seen[i].token, 7u);
        EXPECT_EQ(g_seen[i].block, c.block);
        EXPECT_EQ(g_seen[i].sampleOffset, c.offset);
        EXPECT_EQ(static_cast<uint64_t>(g_seen[i].when), sampleTime(c.sample));
        EXPECT_EQ(g_seen[i].blockTime, fixedOf(blockStart(int(c.block) - 1)));
    }
    EXPECT_EQ(metrics().scheduler_queue_depth.load(), 0u);
    EXPECT_EQ(metrics().scheduler_queue_max.load(), 4u);
}

TEST_F(BlockProcessorTest, BundleTimeTagOneIsRoutedDuringTheDrainAndTwoIsScheduled) {
    ASSERT_TRUE(send(timedBundle(1, setMsg()), 3));
    ASSERT_TRUE(send(timedBundle(2, setMsg()), 4));
    ASSERT_TRUE(tick(0));
    ASSERT_EQ(g_seen.size(), 2u);
    EXPECT_EQ(g_seen[0].token, 3u);
    EXPECT_EQ(g_seen[0].when, 0);  // routed now: no event time, no offset
    EXPECT_EQ(g_seen[0].blockTime, 0);
    EXPECT_EQ(g_seen[1].token, 4u);
    EXPECT_EQ(g_seen[1].when, 2);  // went through the scheduler, long overdue
    EXPECT_EQ(g_seen[1].blockTime, fixedOf(blockStart(0)));
    EXPECT_EQ(g_seen[1].sampleOffset, 0);
}

std::string scheduleMsg(char form, double secs, const std::string& blob, int32_t claimedSize = -1) {
    std::string m = osc_test::str("/schedule") + osc_test::str(std::string(",") + form + "b");
    if (form == 'h') {
        m += be64(static_cast<uint64_t>(secs));
    } else if (form == 'd') {
        uint64_t bits;
        std::memcpy(&bits, &secs, 8);
        m += be64(bits);
    } else {
        const float f = static_cast<float>(secs);
        uint32_t bits;
        std::memcpy(&bits, &f, 4);
        m += osc_test::word(bits);
    }
    m += osc_test::word(claimedSize >= 0 ? uint32_t(claimedSize) : uint32_t(blob.size()));
    return m + blob;
}

TEST_F(BlockProcessorTest, ScheduleMessagesHandTheirBlobToTheScheduler) {
    const std::string blob = osc_test::Msg("/t/blob").i(5).bytes();  // 16 bytes
    ASSERT_EQ(blob.size(), 16u);
    const double future = kT0 + 3600.5;
    struct Case {
        char form;
        double time;
        int64_t expect;
    } cases[] = {
        {'h', double(uint64_t{0xF0000000u} << 32), int64_t(uint64_t{0xF0000000u} << 32)},
        {'d', future, fixedOf(future)},
        {'f', 4.0e9, fixedOf(double(4.0e9f))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.form);
        get_scheduler().clear();
        g_seen.clear();
        ASSERT_TRUE(send(scheduleMsg(c.form, c.time, blob), 2));
        ASSERT_TRUE(tick(0));
        EXPECT_TRUE(g_seen.empty());
        ASSERT_EQ(get_scheduler().live(), 1);
        const auto& slot = get_scheduler().slot(0);
        EXPECT_EQ(slot.tag, SCHED_TAG_DEFAULT);
        EXPECT_EQ(slot.size, 16u);
        EXPECT_EQ(slot.meta.origin, 2u);
        EXPECT_EQ(get_scheduler().nextTime(), c.expect);
    }
    get_scheduler().clear();
}

TEST_F(BlockProcessorTest, MalformedOrPastScheduleMessages) {
    const std::string blob = osc_test::Msg("/t/blob").i(5).bytes();
    // Blob size claiming more than the record holds: routed as a plain message.
    ASSERT_TRUE(send(scheduleMsg('h', 1e18, blob, 100), 1));
    // A negative time means now: the blob fires in this very block.
    ASSERT_TRUE(send(scheduleMsg('d', -5.0, blob), 1));
    // A blob that is no whole packet is dropped, neither scheduled nor routed.
    const std::string lying = osc_test::str("/t/blob") + osc_test::str(",bb") + osc_test::word(0x73696e65) + "abcd";
    ASSERT_TRUE(send(scheduleMsg('d', -5.0, lying), 1));
    ASSERT_TRUE(tick(0));
    ASSERT_EQ(g_seen.size(), 2u);
    EXPECT_EQ(g_seen[0].address, "/schedule");
    EXPECT_EQ(g_seen[0].when, 0);
    EXPECT_EQ(g_seen[1].address, "/t/blob");
    EXPECT_EQ(g_seen[1].when, SCHED_TIME_NOW);
    EXPECT_EQ(get_scheduler().live(), 0);
}

TEST_F(BlockProcessorTest, DrainHandlesAtMost32RecordsPerBlock) {
    for (int i = 0; i < 40; ++i) ASSERT_TRUE(send(osc_test::Msg("/t/n").i(i).bytes()));
    ASSERT_TRUE(tick(0));
    EXPECT_EQ(g_seen.size(), 32u);
    EXPECT_EQ(metrics().messages_processed.load(), 32u);
    ASSERT_TRUE(tick(1));
    EXPECT_EQ(g_seen.size(), 40u);
    EXPECT_EQ(g_seen.back().block, 2u);
    EXPECT_EQ(metrics().messages_processed.load(), 40u);
    EXPECT_EQ(metrics().messages_sequence_gaps.load(), 0u);
}

// While replies wait for room in the reply ring, commands wait in the
// inbound ring: each would add answers the ring cannot take either. Once
// the gateway has read the ring and what waited beside it, in order, the
// commands are taken behind them.
TEST_F(BlockProcessorTest, CommandsWaitWhileRepliesWaitForRoom) {
    ReplyAddress a = cv_ring_reply_address(4);
    std::vector<std::string> sent;
    for (int i = 0; i < 3; ++i) {
        std::string big = osc_test::Msg("/big").i(i).bytes();
        big.resize(60000, 'v');
        sent.push_back(big);
        a.mReplyFunc(&a, big.data(), int(big.size()));
    }
    ASSERT_TRUE(cv_replies_held());
    ASSERT_TRUE(send(osc_test::Msg("/t/n").i(1).bytes()));
    ASSERT_TRUE(tick(0));
    EXPECT_TRUE(g_seen.empty()) << "taken while its answers had no room";
    std::vector<std::string> got;
    for (const auto& r : drainOut()) got.push_back(r.osc);
    EXPECT_EQ(got, sent) << "the ring's, then the one that waited";
    EXPECT_FALSE(cv_replies_held());
    ASSERT_TRUE(tick(1));
    ASSERT_EQ(g_seen.size(), 1u);
    EXPECT_EQ(g_seen[0].address, "/t/n");
    EXPECT_EQ(metrics().messages_dropped.load(), 0u);
}

// A client may answer a reply before the take that sent it is over (the
// render thread can lose its processor between two records): its answer is
// the next block's, so that the block the reply promised renders first.
TEST_F(BlockProcessorTest, ACommandThatArrivesWhileTheBlockTakesItsCommandsWaitsForTheNextBlock) {
    ASSERT_TRUE(ingress.registerRoute("/t/reply", [](void*, const void* callCtx, const uint8_t* data, size_t len) {
        record(callCtx, data, len, -1);
        return send(osc_test::Msg("/t/answer").bytes());
    }, nullptr));
    ASSERT_TRUE(send(osc_test::Msg("/t/reply").bytes()));
    ASSERT_TRUE(send(osc_test::Msg("/t/queued").bytes()));
    ASSERT_TRUE(tick(0));
    ASSERT_EQ(g_seen.size(), 2u);
    EXPECT_EQ(g_seen[1].address, "/t/queued");
    ASSERT_TRUE(tick(1));
    ASSERT_EQ(g_seen.size(), 3u);
    EXPECT_EQ(g_seen[2].address, "/t/answer");
    EXPECT_EQ(g_seen[2].block, 2u);
    EXPECT_EQ(metrics().messages_sequence_gaps.load(), 0u);
}

// Between blocks: a question that arrives during a take is the next take's,
// and only a command left for the block ends the takes.
TEST_F(BlockProcessorTest, TakesBetweenBlocksGoOnPastAQuestionThatCameDuringOne) {
    ASSERT_TRUE(ingress.registerRoute("/status", [](void*, const void* callCtx, const uint8_t* data, size_t len) {
        record(callCtx, data, len, -1);
        return g_seen.size() > 1 || send(osc_test::Msg("/status").bytes());
    }, nullptr));
    ASSERT_TRUE(tick(0));
    ASSERT_TRUE(send(osc_test::Msg("/status").bytes()));
    EXPECT_TRUE(take_commands_between_blocks());
    EXPECT_EQ(g_seen.size(), 1u);
    EXPECT_TRUE(take_commands_between_blocks());
    EXPECT_EQ(g_seen.size(), 2u);
    ASSERT_TRUE(send(osc_test::Msg("/t/render").bytes()));
    ASSERT_TRUE(send(osc_test::Msg("/status").bytes()));
    EXPECT_FALSE(take_commands_between_blocks());
    EXPECT_EQ(g_seen.size(), 2u);
    ASSERT_TRUE(tick(1));
    ASSERT_EQ(g_seen.size(), 4u);
    EXPECT_EQ(g_seen[2].address, "/t/render");
    EXPECT_EQ(g_seen[3].address, "/status");
}

// While stopped (a device switch), a command that waits for a block holds
// only its own caller: the questions of every other caller behind it are
// answered, the host's among them, and the block that follows runs the
// held caller's commands in order and passes the questions already
// answered without answering them again.
TEST_F(BlockProcessorTest, TakesWhileStoppedAnswerOtherCallersPastAWaitingCommandAndTheBlockPassesThem) {
    static std::vector<std::pair<uint32_t, std::string>> host;
    host.clear();
    const StoppedHostQuestionFn hostQuestion = [](void*, uint32_t token, const uint8_t* data, uint32_t len) {
        const std::string osc(reinterpret_cast<const char*>(data), len);
        if (addressOf(osc) != "/corvantine/devices/current") return false;
        host.emplace_back(token, addressOf(osc));
        return true;
    };
    constexpr uint32_t kHeld = 1, kOther = 2;
    ASSERT_TRUE(tick(0));
    ASSERT_TRUE(send(osc_test::Msg("/t/render").bytes(), kHeld));
    ASSERT_TRUE(send(osc_test::Msg("/sync").i(10).bytes(), kOther));
    ASSERT_TRUE(send(osc_test::Msg("/sync").i(11).bytes(), kHeld));
    ASSERT_TRUE(send(osc_test::Msg("/corvantine/devices/current").bytes(), kOther));
    ASSERT_TRUE(send(osc_test::Msg("/status").bytes(), kOther));
    g_seen.clear();
    EXPECT_TRUE(take_commands_while_stopped(hostQuestion, nullptr));
    ASSERT_EQ(g_seen.size(), 2u);
    EXPECT_EQ(g_seen[0].address, "/sync");
    EXPECT_EQ(g_seen[0].token, kOther);
    EXPECT_EQ(g_seen[1].address, "/status");
    EXPECT_EQ(g_seen[1].token, kOther);
    ASSERT_EQ(host.size(), 1u);
    EXPECT_EQ(host[0].first, kOther);
    // Taken once: a later take finds nothing more, however often it looks.
    (void)take_commands_while_stopped(hostQuestion, nullptr);
    EXPECT_EQ(g_seen.size(), 2u);
    EXPECT_EQ(host.size(), 1u);
    ASSERT_TRUE(tick(1));
    ASSERT_EQ(g_seen.size(), 4u);
    EXPECT_EQ(g_seen[2].address, "/t/render");
    EXPECT_EQ(g_seen[2].token, kHeld);
    EXPECT_EQ(g_seen[3].address, "/sync");
    EXPECT_EQ(g_seen[3].token, kHeld);
    EXPECT_EQ(host.size(), 1u);
    EXPECT_EQ(metrics().messages_sequence_gaps.load(), 0u);
    // The ring is empty again and nothing is left taken ahead of it.
    ASSERT_TRUE(send(osc_test::Msg("/status").bytes(), kOther));
    ASSERT_TRUE(tick(2));
    EXPECT_EQ(g_seen.size(), 5u);
}

TEST_F(BlockProcessorTest, FlushRequestDiscardsRecordsWrittenBeforeIt) {
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(send(osc_test::Msg("/t/stale").i(i).bytes()));
    cv_ingress_flush_request();
    ASSERT_TRUE(send(osc_test::Msg("/t/fresh").bytes()));
    ASSERT_TRUE(tick(0));
    ASSERT_EQ(g_seen.size(), 1u);
    EXPECT_EQ(g_seen[0].address, "/t/fresh");
    EXPECT_EQ(metrics().messages_processed.load(), 21u);
    // Discarding ended with the first fresh record.
    ASSERT_TRUE(send(osc_test::Msg("/t/later").bytes()));
    ASSERT_TRUE(tick(1));
    EXPECT_EQ(g_seen.size(), 2u);
}

// A cold switch flushes the commands queued for the world it rebuilds. The
// host's own commands, which the world never sees, still reach their route:
// a device request sent just before the switch had gone without an answer.
TEST_F(BlockProcessorTest, AFlushKeepsTheCommandsOfRoutesThatOutliveIt) {
    ASSERT_TRUE(ingress.registerRoute("/host/", capture, nullptr, true));
    ASSERT_TRUE(send(osc_test::Msg("/t/stale").bytes()));
    ASSERT_TRUE(send(osc_test::Msg("/host/reopen").bytes(), 1));
    ASSERT_TRUE(send(osc_test::Msg("/t/stale").bytes()));
    ASSERT_TRUE(send(osc_test::Msg("/host/reopen").bytes(), 2));
    cv_ingress_flush_request();
    ASSERT_TRUE(send(osc_test::Msg("/t/fresh").bytes()));
    ASSERT_TRUE(tick(0));
    ASSERT_EQ(g_seen.size(), 3u);
    EXPECT_EQ(g_seen[0].address, "/host/reopen");
    EXPECT_EQ(g_seen[0].token, 1u);
    EXPECT_EQ(g_seen[1].address, "/host/reopen");
    EXPECT_EQ(g_seen[1].token, 2u);
    EXPECT_EQ(g_seen[2].address, "/t/fresh");
}

TEST_F(BlockProcessorTest, CorruptInboundRingIsDroppedAndLogged) {
    struct Case {
        uint32_t offset;  // header word to damage
        uint32_t value;
        const char* text;
        bool fragmented;
    } cases[] = {
        {0, 0x12345678u, "bad magic", false},
        {4, 12u, "bad length", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        control().status_flags.store(0);
        const uint32_t dropped = metrics().messages_dropped.load();
        ASSERT_TRUE(send(osc_test::Msg("/t/a").bytes()));
        ASSERT_TRUE(send(osc_test::Msg("/t/b").bytes()));
        const uint32_t tail = uint32_t(control().in_tail.load());
        std::memcpy(get_shared_memory_base() + IN_BUFFER_START + tail + c.offset, &c.value, 4);
        g_seen.clear();
        drainOut();
        ASSERT_TRUE(tick(0));
        EXPECT_TRUE(g_seen.empty());
        EXPECT_EQ(control().in_tail.load(), control().in_head.load());
        EXPECT_EQ(metrics().messages_dropped.load(), dropped + 1);
        EXPECT_TRUE(anyLineContains(logLines(drainOut()),
                                    std::string("ERROR: IN ring corrupt (") + c.text + "): head="));
        EXPECT_EQ((control().status_flags.load() & STATUS_FRAGMENTED_MSG) != 0, c.fragmented);
    }
}

TEST(PublicationPeriod, AboutThirtyTimesASecond) {
    struct Case {
        uint32_t rate, block, period;
    } cases[] = {{44100, 64, 23}, {48000, 128, 13}, {96000, 1024, 3}, {100, 128, 1}, {0, 128, 16}};
    for (const Case& c : cases)
        EXPECT_EQ(publication_period_for(c.rate, c.block), c.period) << c.rate << "/" << c.block;
}

TEST_F(BlockProcessorTest, RingFillsArePublishedOnThePeriod) {
    clear_scheduler();  // the local peaks outlive bring-ups
    for (int i = 0; i < 40; ++i) ASSERT_TRUE(send(osc_test::Msg("/t/n").i(i).bytes()));
    const uint32_t period = publication_period_for(48000, kBlock);
    for (int k = 0; k < int(period); ++k) ASSERT_TRUE(tick(k));
    EXPECT_EQ(block_processor_publication_period(), period);
    // Each "/t/n" record takes a 16-byte header and a 16-byte message.
    EXPECT_EQ(metrics().in_buffer_peak_bytes.load(), 40u * 32u);
    EXPECT_EQ(metrics().in_buffer_used_bytes.load(), 0u);
}

TEST_F(BlockProcessorTest, ThePeriodFollowsARateOrBlockSizeChange) {
    // A device switch changes both; the period of the first device must not stay.
    const uint32_t rate = metrics().audio_sample_rate.load(), block = metrics().audio_block_size.load();
    metrics().audio_sample_rate.store(96000);
    metrics().audio_block_size.store(1024);
    ASSERT_TRUE(tick(0));
    EXPECT_EQ(block_processor_publication_period(), publication_period_for(96000, 1024));
    metrics().audio_sample_rate.store(rate);
    metrics().audio_block_size.store(block);
    ASSERT_TRUE(tick(1));
    EXPECT_EQ(block_processor_publication_period(), publication_period_for(rate, block));
}

TEST_F(BlockProcessorTest, MidiClockTicksAreScheduledOnlyWithAClockFacade) {
    MidiClockOut& out = get_midi_clock_out();
    out.reset();
    // A 24 s beat: the first tick due within the block, the next a second later.
    ASSERT_TRUE(out.queueBeat(blockStart(0) + 0.005, "p", 24.0));

    ASSERT_TRUE(tick(0));
    EXPECT_TRUE(g_seen.empty());
    EXPECT_EQ(out.pending(), 24u);

    int facade = 0;
    g_active_corvclock.store(reinterpret_cast<CorvClock*>(&facade));
    ASSERT_TRUE(tick(1));
    g_active_corvclock.store(nullptr);
    ASSERT_EQ(g_seen.size(), 1u);
    EXPECT_EQ(g_seen[0].address, "/midi/clock/tick");
    EXPECT_EQ(g_seen[0].token, 0u);
    EXPECT_EQ(g_seen[0].when, fixedOf(blockStart(0) + 0.005));
    EXPECT_EQ(out.pending(), 23u);
    out.reset();
    EXPECT_EQ(out.pending(), 0u);
}

}  // namespace

}  // namespace block_processor_test
