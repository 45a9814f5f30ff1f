// The trigger family through the unit harness: sample sequences of every
// unit kind from its edge cases, the rate variants that read a block value,
// and definitions whose declared lengths do not match their inputs.

#include "UnitHarness.h"
#include "SynthFloats.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace trigger_test {

using namespace unit_harness;

namespace {

// Durations are given in seconds, so n / kSr stands for n samples. It has to equal the sample rate
// the harness runs at, or the expected sequences shift.
constexpr float kSr = 48000.f;
using synth_floats::kNaN;

// One row of a table: a unit kind, its inputs and the start of the wanted output. The expected
// list may be shorter than the output, and what follows it is not checked.
struct Case {
    const char* what;
    const char* kind;
    std::vector<In> inputs;
    std::vector<float> expected; // the first samples of output 0
    // Two blocks of 8 give 16 samples. Rows that depend on block borders replace this, mostly with
    // blocks of 4, so that a control change falls within the expected samples.
    Options options = {.blockSize = 8, .blocks = 2};
};

// Pairs of 1 and 0, which rise at each even sample. Eight pairs fill the two default blocks
// exactly.
std::vector<float> alternating(int inPairs)
{
    std::vector<float> v;
    for (int i = 0; i < inPairs; ++i) {
        v.push_back(1.f);
        v.push_back(0.f);
    }
    return v;
}

// Runs a table of cases. The trace names the failing row, which a sample number alone would not. A
// failed ASSERT returns from here and skips the remaining rows.
void expectCases(const std::vector<Case>& inCases, float inTolerance = 0.f)
{
    for (const Case& c : inCases) {
        SCOPED_TRACE(std::string(c.kind) + ": " + c.what);
        Result r = run(c.kind, c.inputs, c.options);
        ASSERT_TRUE(r.built);
        // Must come before the loop, which indexes the output up to the expected length.
        ASSERT_GE(r.out[0].size(), c.expected.size());
        for (size_t i = 0; i < c.expected.size(); ++i) {
            // Zero means exact equality and is the default. NaN in the output fails either way.
            if (inTolerance > 0.f)
                EXPECT_NEAR(r.out[0][i], c.expected[i], inTolerance) << "sample " << i;
            else
                EXPECT_EQ(r.out[0][i], c.expected[i]) << "sample " << i;
        }
    }
}

// An audio list gives one value per sample, while a control list gives one per block. With blocks
// of 4, the control list 0, 1, 1 therefore rises at sample 4 and stays up without a second
// trigger.
TEST(TriggerUnits, TriggersLatchesGatesAndFlipFlops)
{
    // A hold of two samples. In the first row the rise at sample 0 gives 1 at samples 0 and 1;
    // sample 2 ends the count with a 0 and its own rise is lost; the rise at sample 4 starts a new
    // hold.
    const float hold2 = 2.f / kSr;
    // In the Latch row with a control input, the input ramps from 3 to 4 over the second block of
    // 4 samples: 3, 3.25, 3.5, 3.75. The trigger at sample 6 is the third of these, so 3.5 is
    // held. In the Schmidt row 0.5 lies between the two limits and leaves the state as it was,
    // which gives 1 after 0.9 and 0 after 0.1.
    const std::vector<Case> cases = {
        {"a rise on the last counted sample is ignored", "Trig1",
         {audio({1, 0, 1, 0, 1, 0, 0, 0}), scalar(hold2)}, {1, 1, 0, 0, 1, 1, 0, 0}},
        {"a level that stays up triggers once", "Trig1", {audio({0, 1, 1, 1, 0, 1, 0, 0}), scalar(0.f)},
         {0, 1, 0, 0, 0, 1, 0, 0}},
        {"a negative duration holds for one sample", "Trig1", {audio({0, 1, 1, 1, 0, 1, 0, 0}), scalar(-1.f)},
         {0, 1, 0, 0, 0, 1, 0, 0}},
        {"a NaN duration holds for one sample", "Trig1", {audio({1, 0, 0, 0}), scalar(kNaN)}, {1, 0, 0, 0}},
        {"a NaN never triggers, nor the sample after it", "Trig1",
         {audio({kNaN, 1, 0, 1, 0, 0, 0, 0}), scalar(0.f)}, {0, 0, 0, 1, 0, 0, 0, 0}},
        {"the hold runs on across blocks", "Trig1", {audio({0, 0, 0, 0, 0, 0, 1, 0, 0}), scalar(5.f / kSr)},
         {0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 0, 0}},
        {"a control trigger is seen at a block's first sample only", "Trig1",
         {control({0, 1, 1}), scalar(3.f / kSr)}, {0, 0, 0, 0, 1, 1, 1, 0, 0, 0, 0, 0},
         {.blockSize = 4, .blocks = 3}},
        {"the held value is the one at the triggering sample", "Trig",
         {audio({0, 0.5f, 0.9f, 0, 0, 0}), scalar(1.f)}, {0, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f}},
        {"the last counted sample outputs 0", "Trig", {audio({0.7f, 0, 0, 0}), scalar(hold2)}, {0.7f, 0.7f, 0, 0}},
        {"toggles on each rise", "ToggleFF", {audio({1, 0, 1, 1, 0, 1, 0, 0})}, {1, 1, 0, 0, 0, 1, 1, 1}},
        {"set and reset at one sample give 0", "SetResetFF",
         {audio({0, 1, 0, 1, 0, 0, 0, 0}), audio({0, 1, 0, 0, 0, 0, 0, 0})}, {0, 0, 0, 1, 1, 1, 1, 1}},
        {"a control reset is tested at the block's first sample", "SetResetFF",
         {audio({1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0}), control({0, 1, 1})}, {1, 1, 1, 1, 0, 1, 1, 1, 1, 1, 1, 1},
         {.blockSize = 4, .blocks = 3}},
        {"samples the input at each rise", "Latch",
         {audio({1, 2, 3, 4, 5, 6, 7, 8}), audio({0, 1, 1, 0, 1, 0, 0, 0})}, {0, 2, 2, 2, 5, 5, 5, 5}},
        {"a control trigger latches the block's first input sample", "Latch",
         {audio({1, 2, 3, 4, 5, 6, 7, 8}), control({1, 1})}, {1, 1, 1, 1, 1, 1, 1, 1},
         {.blockSize = 4, .blocks = 2}},
        {"a control input under an audio trigger is read as K2A.ar of it", "Latch",
         {control({3, 4}), audio({1, 0, 0, 0, 0, 0, 1, 0})}, {3, 3, 3, 3, 3, 3, 3.5, 3.5},
         {.blockSize = 4, .blocks = 2}},
        {"a gate closing mid-block holds the last sample passed", "Gate",
         {audio({1, 2, 3, 4, 5, 6, 7, 8}), audio({1, 1, 1, 0, 0, 1, 0, 0})}, {1, 2, 3, 3, 3, 6, 6, 6}},
        {"an open control gate copies the block", "Gate", {audio({1, 2, 3, 4, 5, 6, 7, 8}), control({1, 0})},
         {1, 2, 3, 4, 4, 4, 4, 4}, {.blockSize = 4, .blocks = 2}},
        {"switches above high and back below low", "Schmidt",
         {audio({0, 0.5f, 0.9f, 0.5f, 0.1f, 0.5f, 0.85f, 0.3f}), scalar(0.2f), scalar(0.8f)},
         {0, 0, 1, 1, 0, 0, 1, 1}},
    };
    expectCases(cases);
}

// Stepper takes trigger, reset, minimum, maximum, step and reset value. The range 0 to 3 has four
// positions, so a step of 9 from 0 gives 9 mod 4 = 1, and the next one 10 mod 4 = 2.
// PulseDivider's start value is a count already made: with divisor 3 and start 2 the first trigger
// completes the group.
TEST(TriggerUnits, CountersTimersAndRamps)
{
    // One sample in seconds, the unit in which Timer reports and TDelay waits.
    const float d = 1.f / kSr;
    // A rise between two samples is placed by interpolation, and the first step is scaled by x /
    // (x - previous). For Sweep, going from -1 to 1 gives 1 / 2, so it restarts at 0.5. For
    // Phasor, going from 0 to 1 gives a whole step, so a reset to 5 shows 5.25 at once.
    const std::vector<Case> cases = {
        {"divisor 3 from 0: every third trigger", "PulseDivider", {audio(alternating(8)), scalar(3), scalar(0)},
         {0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1, 0}},
        {"start 2: the first, fourth ... trigger", "PulseDivider", {audio(alternating(8)), scalar(3), scalar(2)},
         {1, 0, 0, 0, 0, 0, 1, 0}},
        {"divisor 1: every trigger", "PulseDivider", {audio(alternating(4)), scalar(1), scalar(0)},
         {1, 0, 1, 0, 1, 0, 1, 0}},
        {"divisor 0: every trigger", "PulseDivider", {audio(alternating(4)), scalar(0), scalar(0)},
         {1, 0, 1, 0, 1, 0, 1, 0}},
        {"set and reset at one sample give 0", "PulseCount",
         {audio({1, 0, 1, 0, 1, 0, 1, 0}), audio({0, 0, 0, 0, 1, 0, 0, 0})}, {1, 1, 2, 2, 0, 0, 1, 1}},
        {"a scalar reset resets once, at the start, as DC.ar of it", "PulseCount", {audio(alternating(4)), scalar(1)},
         {0, 0, 1, 1, 2, 2, 3, 3}},
        {"counts up and wraps", "Stepper",
         {audio(alternating(8)), scalar(0), scalar(0), scalar(3), scalar(1), scalar(0)},
         {1, 1, 2, 2, 3, 3, 0, 0, 1, 1}},
        {"counts down and wraps", "Stepper",
         {audio(alternating(8)), scalar(0), scalar(0), scalar(3), scalar(-1), scalar(0)},
         {3, 3, 2, 2, 1, 1, 0, 0, 3, 3}},
        {"a step of 9 wraps by the remainder", "Stepper",
         {audio({1, 0, 1, 0}), scalar(0), scalar(0), scalar(3), scalar(9), scalar(0)}, {1, 1, 2, 2}},
        {"an empty range gives the minimum", "Stepper",
         {audio({1, 0, 1, 0}), scalar(0), scalar(5), scalar(4), scalar(1), scalar(0)}, {5, 5, 5, 5}},
        {"a reset takes the reset value", "Stepper",
         {audio({1, 0, 1, 0, 1, 0, 1, 0}), audio({0, 0, 0, 0, 0, 1, 0, 0}), scalar(0), scalar(7), scalar(2),
          scalar(1)},
         {3, 3, 5, 5, 7, 1, 3, 3}},
        {"delay 0: one sample after the trigger", "TDelay", {audio({1, 0, 0, 0}), scalar(0)}, {0, 1, 0, 0}},
        {"delay 2 samples; a trigger while counting is ignored", "TDelay",
         {audio({1, 0, 1, 0, 0, 0, 0, 0}), scalar(2 * d)}, {0, 0, 1, 0, 0, 0, 0, 0}},
        {"time between triggers, from the first sample", "Timer",
         {audio({0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 0})}, {0, 0, 2 * d, 2 * d, 2 * d, 2 * d, 4 * d, 4 * d, 4 * d}},
        {"a rise from -1 to 1 restarts at half a step", "Sweep", {audio({-1, 1, 0, 0}), scalar(kSr)},
         {0, 0.5f, 1.5f, 2.5f}},
        {"a control rate gives one step for the block", "Sweep", {scalar(0), control({kSr, 2 * kSr})},
         {0, 1, 2, 3, 4, 6, 8, 10}, {.blockSize = 4, .blocks = 2}},
        {"wraps into start..end", "Phasor", {scalar(0), scalar(0.3f), scalar(0), scalar(1), scalar(0)},
         {0, 0.3f, 0.6f, 0.9f, 0.2f, 0.5f, 0.8f, 0.1f}},
        {"start equal to end gives start", "Phasor", {scalar(0), scalar(0.3f), scalar(0.5f), scalar(0.5f), scalar(0)},
         {0.5f, 0.5f, 0.5f, 0.5f}},
        {"an audio trigger jumps to the reset position", "Phasor",
         {audio({0, 0, 0, 1, 1, 1, 1, 1}), scalar(0.25f), scalar(0), scalar(10), scalar(5)},
         {0, 0.25f, 0.5f, 5.25f, 5.5f, 5.75f, 6.f, 6.25f}},
    };
    // Steps such as 0.3 are not exact in binary and add up, so a tolerance is needed. It must stay
    // below one sample period, about 2.1e-5, or Timer could be a sample off unnoticed.
    expectCases(cases, 1e-5f);
}

TEST(TriggerUnits, ZeroCrossingEstimatesTheFrequencyOfASine)
{
    std::vector<float> sine;
    for (int i = 0; i < 64 * 8; ++i)
        sine.push_back(std::sin(6.283185307f * (static_cast<float>(i) + 0.3f) / 50.f));
    Result r = run("ZeroCrossing", {audio(sine)}, {.blockSize = 64, .blocks = 8});
    ASSERT_TRUE(r.built);
    // No interval between crossings has been measured yet at the first sample.
    EXPECT_EQ(r.out[0][0], 0.f);
    // 960 Hz expected. A period wrong by one whole sample would give about 941 or 980 Hz, so half
    // a hertz demands crossings located more finely than to a sample.
    EXPECT_NEAR(r.out[0].back(), 48000.f / 50.f, 0.5f);
}

// The values are chosen so that exact comparison works. PeakFollower mostly uses powers of two,
// and the other units pass input samples or their magnitudes on unchanged.
TEST(TriggerUnits, PeaksExtremesAndChanges)
{
    // In the PeakFollower row with two decays, the decay goes from 0.5 to 0.25 over a block of 4,
    // a step of -0.0625, and starts from the new value. The factors are 0.25, 0.1875, 0.125 and
    // 0.0625, so 0.125 falls to 0.03125, then 0.005859375 and so on. In the LastValue row, 0.8
    // differs from 0.7 by less than 0.5 and is passed over, but 1.3 is not, so 0.7 comes out.
    const std::vector<Case> cases = {
        {"outputs the old peak at the trigger, then starts from it", "Peak",
         {audio({1, 3, 2, 0, -1, 0, 0, 0}), audio({0, 0, 1, 0, 0, 0, 0, 0})}, {1, 3, 3, 2, 2, 2, 2, 2}},
        {"a NaN sample does not replace the peak", "Peak", {audio({1, kNaN, 0.5f, 0}), scalar(0)}, {1, 1, 1, 1}},
        {"a control trigger restarts from the block's last sample", "Peak",
         {audio({1, 4, 2, 0.5f, 0.25f, 0.25f, 0.25f, 0.25f}), control({1, 0})}, {1, 4, 4, 4, 0.5f, 0.5f, 0.5f, 0.5f},
         {.blockSize = 4, .blocks = 2}},
        {"outputs 1, 3, 3 and continues from 2", "RunningMax", {audio({1, 3, 2, 0, 0, 0}), audio({0, 0, 1, 0})},
         {1, 3, 3, 2, 2, 2}},
        {"a NaN leaves the level as it was", "RunningMin", {audio({3, kNaN, 4, 1}), scalar(0)}, {3, 3, 3, 1}},
        {"halves each sample after an impulse", "PeakFollower", {audio({1, 0, 0, 0}), scalar(0.5f)},
         {1, 0.5f, 0.25f, 0.125f}},
        {"a changed decay ramps from the new value", "PeakFollower", {audio({1, 0, 0, 0, 0}), control({0.5f})},
         {1, 0.5f, 0.25f, 0.125f}},
        {"a changed decay ramps on from the new value over the decaying samples", "PeakFollower",
         {audio({1, 0, 0, 0, 0, 0, 0, 0}), control({0.5f, 0.25f})},
         {1, 0.5f, 0.25f, 0.125f, 0.03125f, 0.005859375f, 0.000732421875f, 4.57763671875e-05f},
         {.blockSize = 4, .blocks = 2}},
        {"a constant a loses to a ramp b after the first sample", "MostChange",
         {audio({1, 1, 1, 1}), audio({0, 1, 2, 3})}, {1, 1, 2, 3}},
        {"equal changes repeat the last choice", "MostChange", {audio({5, 6, 7, 9}), audio({0, 1, 2, 2})},
         {5, 6, 7, 9}},
        {"picks the input that changed least", "LeastChange", {audio({1, 1, 1, 1}), audio({0, 1, 2, 3})},
         {0, 1, 1, 1}},
        {"the value before the last change of at least delta", "LastValue",
         {audio({0, 0.2f, 0.7f, 0.8f, 1.3f, 1.3f}), scalar(0.5f)}, {0, 0, 0, 0, 0.7f, 0.7f}},
    };
    expectCases(cases);
}

// At control rate the unit looks through a whole audio block for each output value, and the result
// of a reset depends on the block length.
TEST(TriggerUnits, ControlRatePeakOfAnAudioSignal)
{
    // Block peaks 0.5, 0.3 (last sample 0.1), 0.2; the reset rises in block 1.
    auto blocks = [](int inLength) {
        std::vector<float> v;
        for (float peak : {0.5f, 0.3f, 0.2f})
            for (int i = 0; i < inLength; ++i)
                v.push_back(i == 2 ? -peak : (i == inLength - 1 ? 0.1f : 0.f));
        return v;
    };
    Options k64{.blockSize = 64, .blocks = 3, .rate = calc_BufRate};
    Result r = run("Peak", {audio(blocks(64)), control({0, 1, 1})}, k64);
    ASSERT_TRUE(r.built);
    // Block 1 gives the larger of 0.5 and 0.3 and then restarts from its last sample, 0.1, so
    // block 2 gives 0.2.
    EXPECT_EQ(r.out[0], (std::vector<float>{0.5f, 0.5f, 0.2f})) << "length 64: max first, then the last sample";
    Options k40{.blockSize = 40, .blocks = 3, .rate = calc_BufRate};
    r = run("Peak", {audio(blocks(40)), control({0, 1, 1})}, k40);
    // Here block 1 drops the old 0.5 and gives its own 0.3, which then outlasts the 0.2 of block
    // 2.
    EXPECT_EQ(r.out[0], (std::vector<float>{0.5f, 0.3f, 0.3f})) << "length 40: the triggering block alone";

    // Running extremes at control rate see the first sample of each block.
    std::vector<float> firsts(64 * 2, 9.f);
    firsts[0] = 2.f;
    firsts[64] = 1.f;
    r = run("RunningMin", {audio(firsts), scalar(0)}, {.blockSize = 64, .blocks = 2, .rate = calc_BufRate});
    EXPECT_EQ(r.out[0], (std::vector<float>{2.f, 1.f}));
}

// Reads the sample that the constructor leaves behind, before any block has run. Connected units
// can read it during their own construction, so it has to obey the same rules as the first running
// sample. Stepper with step 5 in the range 0 to 3 gives 5 mod 4 = 1, and MostChange counts change
// from 0, so -3 beats 1.
TEST(TriggerUnits, FirstOutputSampleComesFromTheConstructor)
{
    const struct {
        const char* kind;
        std::vector<In> inputs;
        float first;
    } cases[] = {
        {"Trig1", {audio(0.4f), scalar(1)}, 1.f},
        {"Trig", {audio(0.4f), scalar(1)}, 0.4f},
        {"SetResetFF", {audio(1), audio(1)}, 0.f},
        {"Latch", {audio(3), audio(1)}, 3.f},
        {"Gate", {audio(3), audio(0)}, 0.f},
        {"Schmidt", {audio(0.9f), scalar(0.2f), scalar(0.8f)}, 1.f},
        {"PulseDivider", {audio(1), scalar(3), scalar(2)}, 1.f},
        {"Stepper", {audio(1), scalar(0), scalar(0), scalar(3), scalar(5), scalar(0)}, 1.f},
        {"Phasor", {scalar(0), scalar(0.3f), scalar(0.25f), scalar(1), scalar(0)}, 0.25f},
        {"Peak", {audio(-2), scalar(0)}, 2.f},
        {"MostChange", {audio(1), audio(-3)}, -3.f},
        {"LeastChange", {audio(1), audio(-3)}, 1.f},
    };
    for (const auto& c : cases) {
        Result r = run(c.kind, c.inputs, {.blockSize = 8});
        ASSERT_TRUE(r.built) << c.kind;
        EXPECT_EQ(r.first[0], c.first) << c.kind;
    }
}

// A length input is just a number in the definition and can claim more characters or channels than
// there are inputs. Such a unit must still be built, report itself done and output zeros, without
// reading past its inputs. The first row claims an address of 4 characters and supplies 2.
TEST(TriggerUnits, DeclaredLengthsAreCheckedAgainstTheInputs)
{
    const struct {
        const char* what;
        const char* kind;
        std::vector<In> inputs;
        int outputs;
    } cases[] = {
        {"address longer than the inputs", "SendReply", {audio(1), scalar(0), scalar(4), scalar(47), scalar(97)}, 0},
        {"negative address length", "SendReply", {audio(1), scalar(0), scalar(-1), scalar(47)}, 0},
        {"NaN address length", "SendReply", {audio(1), scalar(0), scalar(kNaN)}, 0},
        {"label longer than the inputs", "Poll", {audio(1), scalar(0), scalar(0), scalar(3), scalar(65)}, 0},
        {"channels beyond the inputs", "SendPeakRMS", {scalar(10), scalar(0), scalar(0), scalar(5), audio(0)}, 0},
        {"address beyond the inputs", "SendPeakRMS",
         {scalar(10), scalar(0), scalar(0), scalar(1), audio(0), scalar(3), scalar(47)}, 0},
        {"too few inputs", "Trig1", {audio(1)}, 1},
        {"too few inputs", "Stepper", {audio(1), scalar(0)}, 1},
        {"no output", "Latch", {audio(1), audio(1)}, 0},
    };
    for (const auto& c : cases) {
        Result r = run(c.kind, c.inputs, {.blockSize = 8, .numOutputs = c.outputs});
        ASSERT_TRUE(r.built) << c.kind << ": " << c.what;
        // Being done is the sign of refusal here. For rows without outputs it is the only one,
        // because the loop below then has nothing to visit.
        EXPECT_TRUE(r.done) << c.kind << ": " << c.what;
        for (const auto& o : r.out)
            for (float v : o)
                EXPECT_EQ(v, 0.f) << c.kind << ": " << c.what;
    }
    // A well-formed reply is not refused.
    Result ok = run("SendReply", {audio(0), scalar(0), scalar(2), scalar(47), scalar(97), scalar(1)},
                    {.blockSize = 8, .numOutputs = 0});
    // The same kind with a length that fits, two characters followed by one value. It shows that
    // the checks above do not simply refuse each SendReply.
    EXPECT_FALSE(ok.done);
}

} // namespace

} // namespace trigger_test
