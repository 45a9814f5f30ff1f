// Bad-value checking units through the unit harness: class codes, what each
// posting mode logs, and what Sanitize replaces.

#include "synth/server/QX_Log.h"

#include "UnitHarness.h"
#include "SynthLogCapture.h"
#include "SynthFloats.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

namespace env_check_test {

using namespace unit_harness;

namespace {

using synth_log::captureLog;
using synth_log::gLog;

// Feeds hand-picked floats to the two checking units and compares both their output and their log
// lines. The fixture routes the server log into the shared gLog for the length of one test, and
// each test then reads the whole list, so count and order of lines matter as well as text.
// Expected counts include the sample that the constructor processes before the first block.
class BadValues : public ::testing::Test {
protected:
    void SetUp() override
    {
        harnessWorld(8);
        // gLog outlives a single test, so lines from an earlier one must go before the sink is
        // installed.
        gLog.clear();
        qx_log_set_sink(&captureLog);
    }
    void TearDown() override { qx_log_set_sink(nullptr); }
};

using synth_floats::kNaN;
using synth_floats::kInf;
const float kTiny = std::ldexp(1.f, -149); // the smallest denormal
// Sits right on the boundary: it must be classed as normal (0), while kTiny below it gives 3.
const float kSmallestNormal = std::ldexp(1.f, -126);

TEST_F(BadValues, ClassCodesOfEverySample)
{
    Result r = run("CheckBadValues", {audio({0.f, -0.f, kNaN, kInf, -kInf, kTiny, kSmallestNormal, 3.f}),
                                      scalar(1), scalar(0)},
                   {.blockSize = 8});
    ASSERT_TRUE(r.built);
    EXPECT_EQ(r.out[0], (std::vector<float>{0, 0, 1, 2, 2, 3, 0, 0}));
    EXPECT_TRUE(gLog.empty()) << "mode 0 logs nothing";
}

TEST_F(BadValues, ModeOneLogsEveryBadSample)
{
    // The ID 7.9 is logged as 7, so the fraction is dropped rather than rounded.
    Result r = run("CheckBadValues", {audio({kNaN, 1.f, kInf, kTiny, 0.f, 0.f, 0.f, 0.f}), scalar(7.9f), scalar(1)},
                   {.blockSize = 8});
    ASSERT_TRUE(r.built);
    // The constructor checks the first sample too.
    const std::vector<std::string> expected = {
        "NaN found in Synth -1, ID: 7\n", "NaN found in Synth -1, ID: 7\n",
        "Infinite number found in Synth -1, ID: 7\n", "Denormal found in Synth -1, ID: 7\n"};
    EXPECT_EQ(gLog, expected);
}

TEST_F(BadValues, ModeTwoLogsChangesOfClassWithTheRunBeforeThem)
{
    // One NaN from the constructor plus eight from the first block make the run of 9 reported when
    // the class changes.
    std::vector<float> x(8, kNaN);
    x.insert(x.end(), 8, 1.f);
    Result r = run("CheckBadValues", {audio(x), scalar(3), scalar(2)}, {.blockSize = 8, .blocks = 2});
    ASSERT_TRUE(r.built);
    // The constructor counts the first sample, so the first block does not
    // repeat the line but adds to the run.
    const std::vector<std::string> expected = {
        "CheckBadValues: NaN found in Synth -1, ID 3\n",
        "CheckBadValues: normal found in Synth -1, ID 3 (previous 9 values were NaN)\n"};
    EXPECT_EQ(gLog, expected);
}

TEST_F(BadValues, SanitizeReplacesBadSamplesOnly)
{
    Result r = run("Sanitize", {audio({kInf, -0.f, kNaN, kTiny, 2.f, -kInf, 0.f, 1.f}), control(0.f)},
                   {.blockSize = 8});
    ASSERT_TRUE(r.built);
    const std::vector<float> expected = {0, -0.f, 0, 0, 2, 0, 0, 1};
    ASSERT_EQ(r.out[0].size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(r.out[0][i], expected[i]) << i;
        // -0.f equals 0.f in the comparison above, so only the sign bit shows that -0.f passed
        // through and that replaced samples became +0.
        EXPECT_EQ(std::signbit(r.out[0][i]), std::signbit(expected[i])) << i;
    }
    // An audio-rate replacement is read at the bad sample's own position: 5 for index 0, 7 for
    // index 2.
    r = run("Sanitize", {audio({kNaN, 1.f, kInf, 1.f}), audio({5.f, 6.f, 7.f, 8.f})}, {.blockSize = 4});
    EXPECT_EQ(r.out[0], (std::vector<float>{5, 1, 7, 1}));
    // At control rate each block is one value; the NaN is replaced both at construction and in the
    // first block.
    r = run("Sanitize", {control({kNaN, 2.f}), control(9.f)}, {.blockSize = 4, .blocks = 2, .rate = calc_BufRate});
    EXPECT_EQ(r.out[0], (std::vector<float>{9, 2}));
    EXPECT_EQ(r.first[0], 9.f);
}

} // namespace

} // namespace env_check_test
