// The retry lines' brake: the first of a text is written, its repeats
// within a minute are counted and told in one summary.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "devices/RetryLog.h"

namespace retry_log_test {
namespace {

std::vector<std::string> gWritten;

void keep(const char* text) { gWritten.emplace_back(text); }

struct RetryLines : ::testing::Test {
    void SetUp() override {
        gWritten.clear();
        log.write = keep;
    }
    RetryLog log;
};

TEST_F(RetryLines, TwoRetryTextsEverySecondsAreSummedUpOncePerMinute) {
    // The watchdog's line and the recovery's line, every 3.25 s, for two
    // minutes: each first line written, each minute one summary of each.
    int64_t t = 0;
    for (; t < 120000; t += 3250) {
        log.line(t, "[watchdog] no audio device \xE2\x80\x94 attempting to open one");
        log.line(t + 10, "[recover] device down (err='%s')", "none");
        log.flush(t + 100);
    }
    ASSERT_EQ(gWritten.size(), 4u) << ::testing::PrintToString(gWritten);
    EXPECT_EQ(gWritten[0], "[watchdog] no audio device \xE2\x80\x94 attempting to open one");
    EXPECT_EQ(gWritten[1], "[recover] device down (err='none')");
    // At the first line past a minute: 18 more of each had come.
    EXPECT_EQ(gWritten[2], "\xE2\x80\xA6 18 more in the last 62 s: [watchdog] no audio device \xE2\x80\x94 attempting to open one");
    EXPECT_EQ(gWritten[3], "\xE2\x80\xA6 18 more in the last 62 s: [recover] device down (err='none')");
    // The end of the retries tells what was held since.
    gWritten.clear();
    log.flushAll(t);
    ASSERT_EQ(gWritten.size(), 2u) << ::testing::PrintToString(gWritten);
    EXPECT_EQ(gWritten[0].rfind("\xE2\x80\xA6 ", 0), 0u) << gWritten[0];
    // Forgotten: the next retries' first lines are written again.
    gWritten.clear();
    log.line(t + 5000, "[watchdog] no audio device \xE2\x80\x94 attempting to open one");
    EXPECT_EQ(gWritten.size(), 1u);
}

TEST_F(RetryLines, AnotherTextIsWrittenAtOnceAndAQuietOneIsForgotten) {
    log.line(0, "[recover] device down (err='%s')", "a");
    log.line(1000, "[recover] device down (err='%s')", "b");
    log.line(2000, "[recover] device down (err='%s')", "a");
    EXPECT_EQ(gWritten, (std::vector<std::string>{"[recover] device down (err='a')", "[recover] device down (err='b')"}));
    // 'b' was not repeated: its window ends without a summary, and it is
    // written again when it comes back.
    log.flush(61000);
    EXPECT_EQ(gWritten.size(), 3u);
    EXPECT_EQ(gWritten.back(), "\xE2\x80\xA6 1 more in the last 61 s: [recover] device down (err='a')");
    log.line(62000, "[recover] device down (err='%s')", "b");
    EXPECT_EQ(gWritten.back(), "[recover] device down (err='b')");
}

TEST_F(RetryLines, ManyTextsKeepTheNewestAndTellTheOldestsCount) {
    for (int i = 0; i < int(RetryLog::kTexts); ++i) log.line(0, "text %d", i);
    log.line(10, "text %d", 0);  // held
    log.line(20, "text %d", 99);  // makes room: the oldest's count is told
    EXPECT_EQ(gWritten[gWritten.size() - 2], "\xE2\x80\xA6 1 more in the last 1 s: text 0");
    EXPECT_EQ(gWritten.back(), "text 99");
}

}  // namespace
}  // namespace retry_log_test
