#include "transport/DatagramLosses.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "OscTestCodec.h"

using namespace std::chrono_literals;

namespace datagram_losses_test {

namespace {

using Clock = DatagramLosses::Clock;

// The losses' own clock, moved by the test.
Clock::time_point gNow = Clock::time_point{} + 1000h;
Clock::time_point fakeNow() { return gNow; }

struct Told {
    uint32_t token;
    int32_t count;
};

struct LossesTest : ::testing::Test {
    void SetUp() override { testing::internal::CaptureStderr(); }
    std::string log() { return testing::internal::GetCapturedStderr(); }

    std::vector<Told> told;
    DatagramLosses losses{"UDP",
                          [this](uint32_t token, const std::vector<uint8_t>& osc) {
                              const osc_test::Parsed p =
                                  osc_test::parse(std::string(reinterpret_cast<const char*>(osc.data()), osc.size()));
                              EXPECT_EQ(p.address, "/fail");
                              EXPECT_EQ(p.tags, ",ssi");
                              EXPECT_EQ(p.s(0), "");
                              EXPECT_EQ(p.s(1), "commands lost");
                              told.push_back({token, p.i(2)});
                          },
                          &fakeNow};
};

}  // namespace

// A sender is told at its first loss, then once a second at most with what
// it lost since, whether its next datagram is lost too or taken; a sender
// that lost nothing more is not told again.
TEST_F(LossesTest, ASenderIsToldAtOnceThenOnceASecondWithTheCountSince) {
    losses.lost(7, "127.0.0.1:4000");
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0].token, 7u);
    EXPECT_EQ(told[0].count, 1);
    for (int k = 0; k < 499; ++k) losses.lost(7, "127.0.0.1:4000");
    losses.taken(7);
    EXPECT_EQ(told.size(), 1u) << "told twice within a second";
    gNow += 1s;
    losses.taken(7);
    ASSERT_EQ(told.size(), 2u);
    EXPECT_EQ(told[1].count, 499);
    gNow += 5s;
    losses.taken(7);
    losses.lost(8, "127.0.0.1:4001");
    EXPECT_EQ(told.size(), 3u) << "nothing more to tell sender 7; sender 8 told at once";
    EXPECT_EQ(told[2].token, 8u);
    const std::string text = log();
    EXPECT_NE(text.find("[osc] 1 command(s) from 127.0.0.1:4000 (UDP) lost: the server had no room for this "
                        "sender's datagrams; told with \"/fail\" \"\" \"commands lost\"\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("[osc] 499 command(s) from 127.0.0.1:4000 (UDP) lost"), std::string::npos) << text;
}

// What a sender lost last is told once another sender's datagram comes
// after its second is over, though the sender itself sends nothing more.
TEST_F(LossesTest, AQuietSendersLastLossesAreToldOnTheNextDatagramOfAnyone) {
    losses.lost(1, "a");
    losses.lost(1, "a");
    gNow += 2s;
    losses.taken(2);
    ASSERT_EQ(told.size(), 2u);
    EXPECT_EQ(told[1].token, 1u);
    EXPECT_EQ(told[1].count, 1);
    (void)log();
}

// Many senders at once: no more answers a second than the cap, the rest wait
// for a later second; the log writes a few lines a second and counts the
// others into the next one it writes; a path's bytes reach it escaped.
TEST_F(LossesTest, ManySendersGetFewAnswersASecondAndFewLines) {
    for (uint32_t t = 1; t <= 200; ++t) losses.lost(t, "/tmp/c\n" + std::to_string(t));
    EXPECT_EQ(told.size(), size_t(DatagramLosses::kTellsPerSecond));
    gNow += 1s;
    losses.taken(1);
    EXPECT_EQ(told.size(), 2 * size_t(DatagramLosses::kTellsPerSecond));
    gNow += 1s;
    losses.taken(1);
    gNow += 1s;
    losses.taken(1);
    EXPECT_EQ(told.size(), 200u) << "every sender told in the end";
    uint64_t total = 0;
    for (const Told& t : told) total += uint64_t(t.count);
    EXPECT_EQ(total, 200u);
    const std::string text = log();
    size_t lines = 0;
    for (size_t at = text.find("[osc] "); at != std::string::npos; at = text.find("[osc] ", at + 1)) ++lines;
    EXPECT_EQ(lines, 4 * size_t(DatagramLosses::kLinesPerSecond)) << text;
    EXPECT_NE(text.find("from /tmp/c\\x0a1 (UDP)"), std::string::npos) << text;
    EXPECT_NE(text.find(" more from others since the last line)"), std::string::npos) << text;
}

}  // namespace datagram_losses_test
