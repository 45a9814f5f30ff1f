// The watchdog's monitors fed made-up timelines: each row is what the
// watchdog reads at each poll and what the monitor must decide then.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "devices/WatchdogMonitors.h"

namespace watchdog_monitors_test {
namespace {

using tavomir::device::LossMonitor;
using tavomir::device::NoDeviceMonitor;
using tavomir::device::SilenceMonitor;
using tavomir::device::StalledDeviceMonitor;
using tavomir::device::TimerDriverMonitor;

// A JACK period of 256 frames at 48 kHz, and a long buffer whose four
// periods are past the stall bound.
constexpr int64_t kJackPeriodUs = 5333;
// Four of these periods make 400 ms and eight make 800 ms, the bounds the long-buffer rows expect.
// Four of kJackPeriodUs are only about 21 ms, so with it the fixed 200 ms and 400 ms bounds
// decide.
constexpr int64_t kLongPeriodUs = 100000;

template <typename Reading, typename Decision>
struct Poll {
    Reading reading;
    Decision expected;
};

template <typename Reading, typename Decision>
struct Timeline {
    const char* name;
    std::vector<Poll<Reading, Decision>> polls;
};

// Runs each timeline on a fresh monitor made by `make`.
template <typename Monitor, typename Reading, typename Decision, typename Make>
void runTimelines(const std::vector<Timeline<Reading, Decision>>& rows, Make make) {
    // Rows share no monitor, so one can be added or moved without changing what another expects.
    // Within a row the state carries over from poll to poll.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Monitor m = make();
        // A mismatch doesn't end the loop, so one wrong decision can bring on further failures in
        // the same row; the first is the one to read. The casts to int make a failure print the
        // decision as a number.
        for (size_t k = 0; k < row.polls.size(); ++k)
            EXPECT_EQ(int(m.observe(row.polls[k].reading)), int(row.polls[k].expected))
                << "poll " << k << " at " << row.polls[k].reading.now;
    }
}

using SilenceReading = SilenceMonitor::Reading;
using Silence = SilenceMonitor::Decision;

// A device that renders the world, silent or calling.
SilenceReading rendering(int64_t now, uint32_t turns, int64_t periodUs = kJackPeriodUs) {
    // now is in milliseconds but periodUs in microseconds. turns is a running count, and the
    // device is silent for as long as it keeps its value. Flags left out stay at their defaults.
    return {.now = now, .deviceRenders = true, .turns = turns, .periodUs = periodUs};
}
// The wrappers take and return a reading by value, so they nest: busy(covered(rendering(500, 30)))
// sets both flags and leaves the rest as it was.
SilenceReading busy(SilenceReading r) {
    r.layerBusy = true;
    return r;
}
SilenceReading covered(SilenceReading r) {
    r.covered = true;
    return r;
}
// Marks a callback still in progress. turns can then stand still past both bounds, as at 500 and
// 900 in the last row, without counting as silence.
SilenceReading inRender(SilenceReading r) {
    r.callbackBusy = true;
    return r;
}

// Silence runs from the last poll at which turns had changed, and the first poll counts as such a
// change. The stall bound is the longer of 200 ms and four periods, the cover bound the longer of
// 400 ms and eight periods. With a change at 150, the poll at 349 still passes and 350 is a stall.
TEST(SilenceMonitor, MeetsAStallAtItsBoundAndCoversTheDeviceWhileTheLayerIsBusy) {
    // Stall repeats for as long as it is not met: with the layer free it comes at 200 and at 399,
    // then Cover takes its place at 400. A busy layer holds back Stall but not Cover. For the
    // device attached again, the poll at 150 drops the old silence, so the bound runs from 160 to
    // 360.
    const std::vector<Timeline<SilenceReading, Silence>> rows = {
        {"a device that calls every poll",
         {{rendering(0, 1), Silence::None},
          {rendering(100, 20), Silence::None},
          {rendering(200, 40), Silence::None},
          {rendering(300, 60), Silence::None}}},
        {"silent 199 ms is no stall, 200 ms is",
         {{rendering(0, 1), Silence::None}, {rendering(199, 1), Silence::None}, {rendering(200, 1), Silence::Stall}}},
        {"four of a long buffer's periods",
         {{rendering(0, 1, kLongPeriodUs), Silence::None},
          {rendering(399, 1, kLongPeriodUs), Silence::None},
          {rendering(400, 1, kLongPeriodUs), Silence::Stall}}},
        {"a call starts the silence again",
         {{rendering(0, 1), Silence::None},
          {rendering(150, 2), Silence::None},
          {rendering(349, 2), Silence::None},
          {rendering(350, 2), Silence::Stall}}},
        {"a device attached again starts afresh",
         {{rendering(0, 1), Silence::None},
          {{.now = 150}, Silence::None},
          {rendering(160, 1), Silence::None},
          {rendering(359, 1), Silence::None},
          {rendering(360, 1), Silence::Stall}}},
        {"while the layer is busy: covered at 400 ms, met as a stall once it is free",
         {{busy(rendering(0, 1)), Silence::None},
          {busy(rendering(300, 1)), Silence::None},
          {busy(rendering(399, 1)), Silence::None},
          {busy(rendering(400, 1)), Silence::Cover},
          {busy(covered(rendering(500, 30))), Silence::None},
          {covered(rendering(600, 60)), Silence::Stall}}},
        {"eight of a long buffer's periods for the cover",
         {{busy(rendering(0, 1, kLongPeriodUs)), Silence::None},
          {busy(rendering(799, 1, kLongPeriodUs)), Silence::None},
          {busy(rendering(800, 1, kLongPeriodUs)), Silence::Cover}}},
        {"a stall the layer kept from being met is covered at the cover bound",
         {{rendering(0, 1), Silence::None},
          {rendering(200, 1), Silence::Stall},
          {busy(rendering(300, 1)), Silence::None},
          {busy(rendering(400, 1)), Silence::Cover}}},
        {"a stall that could not be met, the layer free, is covered at the cover bound",
         {{rendering(0, 1), Silence::None},
          {rendering(200, 1), Silence::Stall},
          {rendering(399, 1), Silence::Stall},
          {rendering(400, 1), Silence::Cover},
          {covered(rendering(500, 30)), Silence::Stall}}},
        {"a render in progress is a slow world, not a silent device",
         {{rendering(0, 1), Silence::None},
          {inRender(rendering(500, 1)), Silence::None},
          {busy(inRender(rendering(900, 1))), Silence::None}}},
    };
    runTimelines<SilenceMonitor>(rows, [] { return SilenceMonitor(); });
}

// The stall's length is from the device's last call, not from the start of
// the clock: a stall at 654 s of uptime is told as the 240 ms it lasted.
TEST(SilenceMonitor, TellsWhenTheDeviceLastCalled) {
    SilenceMonitor m;
    EXPECT_EQ(m.observe(rendering(654000, 7)), Silence::None);
    EXPECT_EQ(m.observe(rendering(654010, 8)), Silence::None);
    EXPECT_EQ(m.observe(rendering(654250, 8)), Silence::Stall);
    EXPECT_EQ(654250 - m.lastCallAt(), 240);
    // Covered, the timer's turns are not the device's calls.
    EXPECT_EQ(m.observe(busy(covered(rendering(654300, 40)))), Silence::None);
    // turns has doubled to 80, yet this is still a stall and the last call stays put: taking the
    // timer's turns as calls would end the stall while the device is silent.
    EXPECT_EQ(m.observe(covered(rendering(654400, 80))), Silence::Stall);
    EXPECT_EQ(m.lastCallAt(), 654010);
}

using LossReading = LossMonitor::Reading;

TEST(LossMonitor, MeetsALossOnceTheLayerIsFreeAndCountsItOnce) {
    // met holds one answer per poll and must be as long as polls, since the loop below indexes
    // both with k. losses is the total after the last poll.
    struct Row {
        const char* name;
        std::vector<LossReading> polls;
        std::vector<bool> met;
        uint32_t losses;
    };
    const LossReading stopped{.watching = true, .driverStopped = true};
    const LossReading serverGone{.watching = true, .serverGone = true};
    const LossReading renders{.watching = true};
    const LossReading busyStopped{.watching = true, .layerBusy = true, .driverStopped = true};
    const LossReading noDevice{.driverStopped = true, .serverGone = true};
    // The answer holds while the loss lasts, but the count goes up only when it begins: stopped
    // twice running answers true twice and counts once. A poll that renders in between makes the
    // next stop a second loss.
    const std::vector<Row> rows = {
        {"the driver told the device stopped", {renders, stopped, stopped}, {false, true, true}, 1},
        {"the device's server ended", {serverGone}, {true}, 1},
        {"the layer busy meanwhile", {busyStopped, busyStopped, stopped}, {false, false, true}, 1},
        {"nothing renders: nothing to lose", {noDevice, noDevice}, {false, false}, 0},
        {"lost, back, lost again", {stopped, renders, stopped}, {true, false, true}, 2},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        LossMonitor m;
        for (size_t k = 0; k < row.polls.size(); ++k) EXPECT_EQ(m.observe(row.polls[k]), row.met[k]) << "poll " << k;
        EXPECT_EQ(m.losses(), row.losses);
    }
}

using StalledReading = StalledDeviceMonitor::Reading;
using Stalled = StalledDeviceMonitor::Decision;

// calls is a running count, like turns above. recoverable is false unless asked for, which rules
// out Recover however long the stall lasts, as the row that reaches 9000 shows.
StalledReading stalledAt(int64_t now, uint32_t calls, bool recoverable = false) {
    return {.now = now, .stalled = true, .calls = calls, .recoverable = recoverable};
}

// Return needs the count to rise in two polls running: 0, 3, 9 does it, while 0, 1, 1, 2, 2 has no
// two rises side by side. Rises under a busy layer count too, so after 2 and 4 the first free poll
// returns the device.
TEST(StalledDeviceMonitor, ReturnsADeviceThatCallsInTwoPollsAndRecoversOneThatStaysAway) {
    // The recovery bound runs from the first stalled poll. A poll that is not stalled ends that
    // run, so the stall seen at 2100 is recovered at 2100 + 2500 = 4600.
    const std::vector<Timeline<StalledReading, Stalled>> rows = {
        {"calls in two polls in a row",
         {{stalledAt(0, 0), Stalled::Wait}, {stalledAt(100, 3), Stalled::Wait}, {stalledAt(200, 9), Stalled::Return}}},
        {"one call, the last of a dying device",
         {{stalledAt(0, 0), Stalled::Wait},
          {stalledAt(100, 1), Stalled::Wait},
          {stalledAt(200, 1), Stalled::Wait},
          {stalledAt(300, 2), Stalled::Wait},
          {stalledAt(400, 2), Stalled::Wait}}},
        {"calls while the layer is busy return it once the layer is free",
         {{stalledAt(0, 0), Stalled::Wait},
          {{.now = 100, .stalled = true, .layerBusy = true, .calls = 2}, Stalled::Wait},
          {{.now = 200, .stalled = true, .layerBusy = true, .calls = 4}, Stalled::Wait},
          {stalledAt(300, 6), Stalled::Return}}},
        {"a stall that lasts is recovered at the bound",
         {{stalledAt(0, 0, true), Stalled::Wait},
          {stalledAt(2499, 0, true), Stalled::Wait},
          {stalledAt(2500, 0, true), Stalled::Recover},
          {stalledAt(2600, 0, true), Stalled::Recover}}},
        {"never on a driver that holds every call while stopped",
         {{stalledAt(0, 0), Stalled::Wait}, {stalledAt(2500, 0), Stalled::Wait}, {stalledAt(9000, 0), Stalled::Wait}}},
        {"a new stall starts its own clock",
         {{stalledAt(0, 0, true), Stalled::Wait},
          {{.now = 2000}, Stalled::Wait},
          {stalledAt(2100, 0, true), Stalled::Wait},
          {stalledAt(4599, 0, true), Stalled::Wait},
          {stalledAt(4600, 0, true), Stalled::Recover}}},
    };
    runTimelines<StalledDeviceMonitor>(rows, [] { return StalledDeviceMonitor(2500); });

    StalledDeviceMonitor m(2500);
    (void)m.observe(stalledAt(0, 0, true));
    EXPECT_EQ(m.observe(stalledAt(2500, 0, true)), Stalled::Recover);
    // Without this call the poll at 2600 would answer Recover again, as it does in the row above.
    m.recoveryStarted();
    EXPECT_EQ(m.observe(stalledAt(2600, 0, true)), Stalled::Wait);
    // Starting the recovery keeps the stall's start, so its whole length can still be told.
    EXPECT_EQ(m.stalledSince(), 0);
}

using NoDeviceReading = NoDeviceMonitor::Reading;
using NoDevice = NoDeviceMonitor::Decision;

NoDeviceReading waitingAt(int64_t now, bool answers) { return {.now = now, .waiting = true, .serverAnswers = answers}; }

// The prompt window lasts 4000 ms from the first poll at which the server answers: opened at 250,
// it holds at 4249 and is over at 4250. Going on answering doesn't reopen it; a poll without an
// answer, or one that isn't waiting, lets the next answer open a new one.
TEST(NoDeviceMonitor, RetriesAfterEachCooldownAndPromptlyWhileAServerHasJustAnswered) {
    const std::vector<Timeline<NoDeviceReading, NoDevice>> rows = {
        {"no server answers: a retry after each cool-down",
         {{waitingAt(0, false), NoDevice::Retry}, {waitingAt(250, false), NoDevice::Retry}}},
        {"a server that answers again is tried promptly for four seconds",
         {{waitingAt(0, false), NoDevice::Retry},
          {waitingAt(250, true), NoDevice::PromptRetry},
          {waitingAt(4249, true), NoDevice::PromptRetry},
          {waitingAt(4250, true), NoDevice::Retry}}},
        {"a server gone and back again is a new window",
         {{waitingAt(0, true), NoDevice::PromptRetry},
          {waitingAt(5000, true), NoDevice::Retry},
          {waitingAt(5250, false), NoDevice::Retry},
          {waitingAt(5500, true), NoDevice::PromptRetry}}},
        {"after a device ran, the next loss's server is a new window",
         {{waitingAt(0, true), NoDevice::PromptRetry},
          {{.now = 100}, NoDevice::None},
          {waitingAt(5000, true), NoDevice::PromptRetry}}},
        {"nothing while a device step holds the layer, which keeps the window",
         {{waitingAt(0, true), NoDevice::PromptRetry},
          {{.now = 100, .waiting = true, .layerBusy = true}, NoDevice::None},
          {waitingAt(200, true), NoDevice::PromptRetry}}},
    };
    runTimelines<NoDeviceMonitor>(rows, [] { return NoDeviceMonitor(); });
}

using TimerReading = TimerDriverMonitor::Reading;
using Timer = TimerDriverMonitor::Decision;

// threadRunning tells a thread held inside a long block from one that ended, since turns stands
// still in both.
TimerReading timerAt(int64_t now, uint32_t turns, bool threadRunning = true) {
    return {.now = now, .timerRenders = true, .turns = turns, .threadRunning = threadRunning};
}

// The bound of 1000 is counted from the last change of turns. Once it is reached, a running thread
// gives Waiting once and then None, while an ended one gives Restart at 1000 and again at 1100.
TEST(TimerDriverMonitor, WaitsForAThreadInsideABlockAndRestartsOneThatEnded) {
    const std::vector<Timeline<TimerReading, Timer>> rows = {
        {"rendering", {{timerAt(0, 1), Timer::None}, {timerAt(500, 9), Timer::None}, {timerAt(1500, 20), Timer::None}}},
        {"a block that lasts: told once",
         {{timerAt(0, 1), Timer::None},
          {timerAt(999, 1), Timer::None},
          {timerAt(1000, 1), Timer::Waiting},
          {timerAt(1500, 1), Timer::None}}},
        {"a thread that ended is started again",
         {{timerAt(0, 1), Timer::None}, {timerAt(1000, 1, false), Timer::Restart}, {timerAt(1100, 1, false), Timer::Restart}}},
        {"not while a device step holds the layer",
         {{timerAt(0, 1), Timer::None}, {{.now = 1000, .timerRenders = true, .layerBusy = true, .turns = 1}, Timer::None}}},
    };
    runTimelines<TimerDriverMonitor>(rows, [] { return TimerDriverMonitor(1000); });
}

}  // namespace
}  // namespace watchdog_monitors_test
