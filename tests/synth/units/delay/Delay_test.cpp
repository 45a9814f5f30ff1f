// Delay, comb and allpass lines (own rings and buffer-backed) and the
// plucked string: ring sizing, warm-up over stale memory, exact lags and
// gains of impulse responses, delay ramps and the clamps.

#include "synth/units/delay/DelayLines.h"
#include "QX_SndBuf.h"
#include "QX_World.h"
#include "synth/server/QX_HiddenWorld.h"

#include "UnitHarness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace delay_test {

namespace {

using namespace unit_harness;
using buffer_access::qx_CalcFeedback;
using delay_ugens::DelayUnit;
using delay_ugens::FeedbackDelay;

// Lags in samples are turned into seconds at this rate, so rigs built with the default options
// must run at it for whole lags to stay whole.
constexpr float kSR = 48000.f;

// Needs n of at least 1, since the first sample is set unconditionally.
std::vector<float> impulse(int n)
{
    std::vector<float> v(size_t(n), 0.f);
    v[0] = 1.f;
    return v;
}
// Sample i holds i + 1, so an output value tells which input it came from, and 0 can only mean
// silence.
std::vector<float> ramp(int n)
{
    // The cast is spelled out because v(size_t(n)) would declare a function instead of a vector.
    std::vector<float> v(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i)
        v[size_t(i)] = float(i + 1);
    return v;
}

// A delay time whose product with the sample rate is exactly the count.
float secondsFor(float inSamples)
{
    float t = inSamples / kSR;
    for (int i = 0; i < 8 && t * kSR != inSamples; ++i)
        t = std::nextafter(t, t * kSR < inSamples ? 1.f : 0.f);
    // A plain expectation, since a function that returns a value cannot use the fatal kind. The
    // test fails but still runs on with the nearest time found.
    EXPECT_EQ(t * kSR, inSamples) << "no exact time for this count";
    return t;
}

// Fills a freshly built line's ring with junk: warm-up must never read it.
void spoilRing(UnitRig& rig)
{
    auto* u = static_cast<DelayUnit*>(rig.unit());
    // Call this after construction and before the first step, on a line that owns a ring: the
    // pointer is used unchecked, and samples already written would be lost.
    std::fill(u->m_dlybuf, u->m_dlybuf + u->m_idelaylen, 7.5f);
}

// Runs a line with its own ring from construction through the given number of blocks over a
// spoiled ring, and returns a copy of output 0, since the rig ends with the call. The block count
// replaces the one in the options. Buffer-backed kinds do not fit, because the spoiling step casts
// to DelayUnit.
std::vector<float> runLine(const char* kind, std::vector<In> ins, int blocks, Options opt = {})
{
    opt.blocks = blocks;
    UnitRig rig(kind, std::move(ins), opt);
    EXPECT_TRUE(rig.built()) << kind;
    // The expectation above does not stop the run, so a rig that failed to build must be left
    // before its unit is touched. The caller then gets an empty vector.
    if (!rig.built())
        return {};
    spoilRing(rig);
    for (int b = 0; b < blocks; ++b)
        rig.step();
    return rig.history(0);
}

TEST(DelayLines, RingIsMaximumPlusOneSamplePlusOneBlockRoundedUpToAPowerOfTwo)
{
    struct Row {
        float max;
        double sr;
        int rate;
        int32_t len;
    } rows[] = {
        {1.f, 48000.0, calc_FullRate, 65536}, // 48001 + 64 = 48065
        {0.5f, 44100.0, calc_FullRate, 32768}, // 22051 + 64 = 22115
        {0.f, 48000.0, calc_FullRate, 128},    // 1 + 64
        {1.f, 48000.0, calc_BufRate, 1024},    // 751 + 1 at 750 Hz control rate
    };
    // Sample rate and calculation rate both enter the size. A control-rate line counts its maximum
    // in control periods and adds a block of one sample, hence 750 + 1 + 1 = 752 and a ring of
    // 1024.
    for (const Row& r : rows) {
        SCOPED_TRACE(std::to_string(r.max) + " s at " + std::to_string(r.sr));
        UnitRig rig("DelayN", {audio(0.f), scalar(r.max), control(0.001f)}, {.sampleRate = r.sr, .rate = r.rate});
        ASSERT_TRUE(rig.built());
        EXPECT_EQ(static_cast<DelayUnit*>(rig.unit())->m_idelaylen, r.len);
    }
}

// No ring can hold these: the line is refused as the full pool refuses it,
// so the synth holding it is refused too.
TEST(DelayLines, AMaximumNoRingCanHoldIsRefusedLikeTheFullPool)
{
    for (float max : {-1.f, 100000.f, 1e9f, std::numeric_limits<float>::quiet_NaN(),
                      std::numeric_limits<float>::infinity()}) {
        SCOPED_TRACE(max);
        // The counter belongs to the shared world and other tests raise it too, so only its change
        // across this construction counts.
        const uint32 refusals = harnessWorld()->hw->mPoolRefusals;
        UnitRig rig("DelayN", {audio(0.f), scalar(max), control(0.001f)});
        // The unit itself is still built. The refusal shows in the done flag, the missing ring and
        // the world's counter.
        ASSERT_TRUE(rig.built());
        EXPECT_EQ(rig.unit()->mDone, 1);
        EXPECT_EQ(static_cast<DelayUnit*>(rig.unit())->m_dlybuf, nullptr);
        EXPECT_NE(harnessWorld()->hw->mPoolRefusals, refusals);
    }
}

TEST(DelayLines, WholeSampleDelayIsExactAndSilentDuringWarmUp)
{
    // For DelayN the maximum of 480 samples gives 480 + 1 + 64 = 545, so a ring of 1024. These 512
    // samples therefore stay within its warm-up.
    const int n = 64 * 8;
    for (const char* kind : {"DelayN", "DelayL", "DelayC"}) {
        SCOPED_TRACE(kind);
        const auto out = runLine(kind, {audio(ramp(n)), scalar(0.01f), control(secondsFor(99.f))}, 8);
        ASSERT_EQ(out.size(), size_t(n));
        for (int i = 0; i < n; ++i) {
            // DelayC at a whole delay reads its middle tap only once the
            // newest is written; before that everything is unwritten.
            const float want = i < 99 ? 0.f : float(i - 99 + 1);
            ASSERT_EQ(out[size_t(i)], want) << "sample " << i;
        }
    }
}

TEST(DelayLines, FractionalDelaysInterpolateWithUnwrittenTapsAsZero)
{
    const int n = 64;
    const auto x = ramp(n);
    // A delay of 1.5 samples lies halfway between the inputs one and two steps back. At sample 1
    // only the nearer one exists, so half of it comes out; at sample 2 the result is 0.5 * 2 + 0.5
    // * 1 = 1.5.
    const auto lin = runLine("DelayL", {audio(x), scalar(0.01f), control(1.5f / kSR)}, 1);
    EXPECT_EQ(lin[0], 0.f);
    EXPECT_FLOAT_EQ(lin[1], 0.5f * x[0]);
    for (int i = 2; i < n; ++i)
        EXPECT_FLOAT_EQ(lin[size_t(i)], 0.5f * x[size_t(i - 1)] + 0.5f * x[size_t(i - 2)]) << i;

    // The cubic's newest tap is the sample written in the same step.
    const auto cub = runLine("DelayC", {audio(x), scalar(0.01f), control(1.5f / kSR)}, 1);
    // Samples before the start count as 0, although the ring holds junk there.
    auto tap = [&](int k) { return k < 0 ? 0.f : x[size_t(k)]; };
    for (int i = 0; i < n; ++i)
        EXPECT_FLOAT_EQ(cub[size_t(i)], buffer_access::cubicinterp(0.5f, tap(i), tap(i - 1), tap(i - 2), tap(i - 3)))
            << i;
    // The loop above takes its expected values from the same interpolator, so two of its weights
    // at the halfway point are pinned to plain numbers.
    EXPECT_FLOAT_EQ(buffer_access::cubicinterp(0.5f, 1.f, 0.f, 0.f, 0.f), -0.0625f);
    EXPECT_FLOAT_EQ(buffer_access::cubicinterp(0.5f, 0.f, 1.f, 0.f, 0.f), 0.5625f);
}

TEST(DelayLines, ZeroDelayIsOnlyForAScalarZero)
{
    const auto x = ramp(64);
    Options opt;
    UnitRig scalarZero("DelayN", {audio(x), scalar(0.1f), scalar(0.f)}, opt);
    EXPECT_EQ(scalarZero.first()[0], 1.f); // the first input sample, at once
    scalarZero.step();
    EXPECT_EQ(scalarZero.history(0), x);

    // A zero that arrives at control or audio rate, and likewise a negative time, is raised to one
    // sample, so the input comes out one step late.
    for (In delay : {control(0.f), audio(0.f), control(-1.f)}) {
        const auto out = runLine("DelayN", {audio(x), scalar(0.1f), delay}, 1);
        EXPECT_EQ(out[0], 0.f);
        for (int i = 1; i < 64; ++i)
            ASSERT_EQ(out[size_t(i)], x[size_t(i - 1)]) << i;
    }
}

TEST(DelayLines, ControlRateChangeRampsAcrossOneBlockToItsTarget)
{
    // A ramp read through a delay that grows one sample per sample stays put.
    const int n = 64 * 6;
    // Four blocks run at 101 samples, then the target rises by 64, which is one sample of delay
    // per output sample. The first sample of the fifth block already uses 102, because the ramp
    // advances before the read.
    UnitRig rig("DelayN", {audio(ramp(n)), scalar(0.01f), control({secondsFor(101.f), secondsFor(101.f), secondsFor(101.f),
                                                                    secondsFor(101.f), secondsFor(165.f)})});
    spoilRing(rig);
    for (int b = 0; b < 6; ++b)
        rig.step();
    const auto& out = rig.history(0);
    for (int i = 0; i < 64; ++i)
        EXPECT_EQ(out[size_t(256 + i)], 155.f) << i; // x[256 + i - (102 + i)]
    for (int i = 0; i < 64; ++i)
        EXPECT_EQ(out[size_t(320 + i)], float(320 + i - 165 + 1)) << i;
    // The comparison is exact: after the ramp the stored delay must be the target itself, without
    // rounding left over from 64 additions.
    EXPECT_EQ(static_cast<DelayUnit*>(rig.unit())->m_dsamp, 165.f);
}

TEST(DelayLines, DelayAtTheRingLengthReadsTheSampleJustWritten)
{
    const int blocks = 4; // ring of 128 for a maximum of 0
    const auto x = ramp(64 * blocks);
    // One second is far more than the ring holds, so the delay is cut to 128 samples. Reading 128
    // back in a ring of 128 lands on the write position, and since the write comes first, the
    // output is the current input. Reading before writing would give a lag of 128 instead.
    const auto out = runLine("DelayN", {audio(x), scalar(0.f), control(1.f)}, blocks);
    // During warm-up the same position still counts as unwritten, so the first 128 outputs are
    // silent.
    for (int i = 0; i < 128; ++i)
        ASSERT_EQ(out[size_t(i)], 0.f) << i;
    for (int i = 128; i < 64 * blocks; ++i)
        ASSERT_EQ(out[size_t(i)], x[size_t(i)]) << i;
}

TEST(DelayLines, SteadyFormTakesOverAfterOneRingLength)
{
    // The maximum of 0 gives a ring of 128 samples, which two blocks of 64 fill. The delay is 64
    // samples, inside that ring.
    UnitRig rig("DelayN", {audio(ramp(64 * 4)), scalar(0.f), control(0.5f / 375.f)});
    const UnitCalcFunc warm = rig.unit()->mCalcFunc;
    rig.step();
    EXPECT_EQ(rig.unit()->mCalcFunc, warm);
    rig.step(); // 128 samples: the whole ring is written
    EXPECT_NE(rig.unit()->mCalcFunc, warm);
}

TEST(CombAllpass, FeedbackCoefficientFollowsDelayAndDecayInSeconds)
{
    // The size is 0.001 to the power of delay over decay, here 0.001 to the 0.1, and the sign is
    // that of the decay. The loop thus falls by a factor of 1000 within the decay time.
    EXPECT_NEAR(qx_CalcFeedback(0.1f, 1.f), 0.50119f, 1e-5);
    EXPECT_NEAR(qx_CalcFeedback(0.1f, -1.f), -0.50119f, 1e-5);
    EXPECT_EQ(qx_CalcFeedback(0.1f, 0.f), 0.f);
    EXPECT_EQ(qx_CalcFeedback(0.f, 1.f), 0.f);
    // An endless decay gives exactly 1, so the loop neither loses nor gains.
    EXPECT_EQ(qx_CalcFeedback(0.1f, std::numeric_limits<float>::infinity()), 1.f);
    EXPECT_EQ(qx_CalcFeedback(0.1f, -std::numeric_limits<float>::infinity()), -1.f);
    EXPECT_TRUE(std::isnan(qx_CalcFeedback(0.1f, std::nanf(""))));
}

// The two flags select the expected response: an allpass adds a direct path to the comb's echoes,
// and the cubic form differs from the others at sample 0.
struct ImpulseCase {
    const char* kind;
    bool allpass;
    bool cubic;
};

TEST(CombAllpass, ImpulseResponsesHaveExactLagsAndGains)
{
    const int D = 10, n = 64 * 4;
    const float delay = secondsFor(float(D));
    const float decay = 0.01f;
    for (ImpulseCase c : {ImpulseCase{"CombN", false, false}, ImpulseCase{"CombL", false, false},
                          ImpulseCase{"CombC", false, true}, ImpulseCase{"AllpassN", true, false},
                          ImpulseCase{"AllpassL", true, false}, ImpulseCase{"AllpassC", true, true}}) {
        SCOPED_TRACE(c.kind);
        UnitRig rig(c.kind, {audio(impulse(n)), scalar(0.05f), control(delay), control(decay)});
        ASSERT_TRUE(rig.built());
        spoilRing(rig);
        for (int b = 0; b < 4; ++b)
            rig.step();
        const float g = static_cast<FeedbackDelay*>(rig.unit())->m_feedbk;
        EXPECT_EQ(g, qx_CalcFeedback(delay, decay));
        const auto& out = rig.history(0);
        std::vector<float> want(size_t(n), 0.f);
        if (c.allpass) {
            // At sample 0 an allpass sends the impulse straight through with gain -g. The cubic
            // form is still silent there.
            want[0] = c.cubic ? 0.f : -g;
            float v = 1.f;
            for (int k = D; k < n; k += D) {
                // v is what the loop returns on this pass. The line stores g * v and the output
                // subtracts g times the stored value. With g about 0.866 the first echo is 1 -
                // 0.75 = 0.25 and the next about 0.217.
                want[size_t(k)] = v - g * (g * v);
                v = g * v;
            }
        } else {
            float v = 1.f;
            for (int k = D; k < n; k += D) {
                want[size_t(k)] = v;
                v = g * v;
            }
        }
        for (int i = 0; i < n; ++i)
            ASSERT_FLOAT_EQ(out[size_t(i)], want[size_t(i)]) << "sample " << i;
        // An allpass keeps the energy of its input, which is 1 for the impulse. The tail cut off
        // after 256 samples holds only about 0.0002, well inside the tolerance. The cubic form is
        // left out because its first output lacks the -g part.
        if (c.allpass && !c.cubic) {
            double energy = 0.0;
            for (float s : out)
                energy += double(s) * s;
            EXPECT_NEAR(energy, 1.0, 1e-3);
        }
    }
}

TEST(CombAllpass, CubicLinesNeverDelayBelowTwoSamples)
{
    for (const char* kind : {"CombC", "AllpassC", "CombN", "AllpassL"}) {
        UnitRig rig(kind, {audio(0.f), scalar(0.01f), control(secondsFor(1.f)), control(1.f)});
        // The cubic also needs a tap one sample newer than the delay point. At a delay of one that
        // tap would be the sample of the current step, which in a feedback line depends on the
        // very read being made.
        const float want = std::string(kind).back() == 'C' ? 2.f : 1.f;
        EXPECT_EQ(static_cast<DelayUnit*>(rig.unit())->m_dsamp, want) << kind;
    }
}

TEST(CombAllpass, DecayChangeAloneStepsAfterUseInNearestLinesAndBeforeInOthers)
{
    // One-sample loop fed a constant: the first output after the change shows
    // which coefficient the first sample of the block used.
    const float delay = secondsFor(1.f);
    for (const char* kind : {"CombN", "CombL"}) {
        SCOPED_TRACE(kind);
        // The coefficient goes from about 0.237 to about 0.866 while the delay stays put, so only
        // the decay can start the ramp, with steps of about 0.0098.
        UnitRig rig(kind, {audio(1.f), scalar(0.01f), control(delay), control({1e-4f, 1e-3f})});
        auto* u = static_cast<FeedbackDelay*>(rig.unit());
        rig.step();
        const float g0 = u->m_feedbk;
        const float last = rig.history(0).back();
        rig.step();
        const float g1 = qx_CalcFeedback(delay, 1e-3f);
        const float slope = float(1.0 / 64) * (g1 - g0);
        // The nearest-sample line uses the coefficient and then steps it; the linear one steps
        // first. The std::string is needed because comparing two char pointers would compare
        // addresses.
        const float used = kind == std::string("CombN") ? g0 : g0 + slope;
        // out = value read = what the previous step stored: 1 + g * last output.
        EXPECT_FLOAT_EQ(rig.history(0)[64], 1.f + g0 * last);
        // Sample 64 only replays what the previous block stored with g0. The first value stored in
        // the new block comes out one sample later, so this is where the order shows.
        EXPECT_FLOAT_EQ(rig.history(0)[65], 1.f + used * rig.history(0)[64]);
        EXPECT_NEAR(u->m_feedbk, g1, 1e-6);
    }
}

TEST(DelayLines, UnallocatableRingLeavesTheUnitSilentAndDone)
{
    for (const char* kind : {"DelayN", "CombL", "Pluck"}) {
        std::vector<In> ins = {audio(1.f), scalar(1e9f), control(0.1f), control(1.f)};
        // Pluck takes its trigger ahead of the maximum and a filter coefficient at the end, so it
        // needs a list of its own.
        if (std::string(kind) == "Pluck")
            ins = {audio(1.f), control(1.f), scalar(1e9f), control(0.1f), control(1.f), control(0.f)};
        UnitRig rig(kind, ins);
        ASSERT_TRUE(rig.built());
        EXPECT_TRUE(rig.unit()->mDone) << kind;
        rig.step();
        EXPECT_EQ(rig.history(0), std::vector<float>(64, 0.f)) << kind;
    }
}

// ---- plucked string ----

// The string at a whole-sample period with frac 0 (the cubic then reads
// its middle tap alone), written out from the string's rules.
std::vector<float> stringModel(const std::vector<float>& exc, int D, int window, float fb, float coef, int n)
{
    std::vector<float> line(size_t(n), 0.f), out(size_t(n), 0.f);
    float last = 0.f;
    for (int i = 0; i < n; ++i) {
        const float e = i < window ? exc[size_t(i)] : 0.f;
        // The cubic's newest tap lies at i - D + 1. While that is before the start, the string
        // stays silent and only stores its excitation.
        if (i - D + 1 < 0) {
            line[size_t(i)] = e;
            continue;
        }
        const float v = i - D < 0 ? 0.f : line[size_t(i - D)];
        // A one-pole filter inside the loop. With coef 0.5 and a first stored value of -0.5 the
        // output is -0.25; if the next stored value is 0, it is -0.125. The mix of double and
        // float sets the rounding that the comparison relies on.
        const float y = float((1.0 - std::fabs(double(coef))) * double(v) + double(coef * last));
        last = y;
        // The filtered output is fed back, not the raw read, so each trip round the string is
        // filtered again.
        line[size_t(i)] = e + fb * y;
        out[size_t(i)] = y;
    }
    return out;
}

TEST(Pluck, StringRingsWithItsPeriodFeedbackAndLoopFilter)
{
    const int D = 10, n = 64 * 3;
    const float delay = secondsFor(float(D));
    struct Row {
        float decay, coef;
    } rows[] = {{0.f, 0.f}, {0.05f, 0.f}, {0.05f, 0.5f}, {-0.05f, 0.3f}};
    for (const Row& r : rows) {
        SCOPED_TRACE("decay " + std::to_string(r.decay) + " coef " + std::to_string(r.coef));
        std::vector<float> exc(static_cast<size_t>(n));
        for (int i = 0; i < n; ++i)
            exc[size_t(i)] = 0.25f * float((i * 7) % 5) - 0.5f;
        // The trigger stays up for all three blocks but rises only once, so the excitation is let
        // in for a single period.
        UnitRig rig("Pluck", {audio(exc), control({1.f, 1.f, 1.f}), scalar(0.05f), control(delay),
                              control(r.decay), control(r.coef)});
        ASSERT_TRUE(rig.built());
        spoilRing(rig);
        for (int b = 0; b < 3; ++b)
            rig.step();
        const float fb = qx_CalcFeedback(delay, r.decay);
        const auto want = stringModel(exc, D, D, fb, r.coef, n);
        for (int i = 0; i < n; ++i)
            ASSERT_FLOAT_EQ(rig.history(0)[size_t(i)], want[size_t(i)]) << "sample " << i;
    }
}

TEST(Pluck, TriggerFiresOnRisingEdgesAndRestartsTheWindow)
{
    // Audio-rate trigger up at 0, held, down, up again at 5 while the window
    // is still open: the window then runs a full period from sample 5.
    const int D = 10, n = 64;
    std::vector<float> trig(size_t(n), 0.f);
    for (int i = 0; i < 3; ++i)
        trig[size_t(i)] = 1.f;
    trig[5] = 1.f;
    UnitRig rig("Pluck", {audio(1.f), audio(trig), scalar(0.05f), control(secondsFor(float(D))), control(0.f),
                          control(0.f)});
    spoilRing(rig);
    rig.step();
    // With no feedback the line replays the excitation once, D samples later.
    const auto& out = rig.history(0);
    for (int i = 0; i < n; ++i) {
        // The first window would close at sample 10; the second trigger keeps it open through
        // sample 14. Played back ten samples later, that covers samples 10 to 24.
        const float want = (i >= D && i < 5 + 2 * D) ? 1.f : 0.f;
        ASSERT_EQ(out[size_t(i)], want) << i;
    }
}

TEST(Pluck, ShortAndLongDelaysAreClampedToTwoSamplesAndTheLine)
{
    UnitRig shortOne("Pluck", {audio(0.f), control(0.f), scalar(0.01f), control(0.5f / kSR), control(1.f),
                               control(0.f)});
    EXPECT_EQ(static_cast<DelayUnit*>(shortOne.unit())->m_dsamp, 2.f);
    // A maximum of 0 gives a line of 128 samples, and that length is the upper limit for the one
    // second asked for.
    UnitRig longOne("Pluck", {audio(0.f), control(0.f), scalar(0.f), control(1.f), control(1.f), control(0.f)});
    EXPECT_EQ(static_cast<DelayUnit*>(longOne.unit())->m_dsamp, 128.f);
}

// ---- buffer-backed lines ----

class BufLines : public ::testing::Test {
protected:
    void SetUp() override
    {
        mWorld = harnessWorld();
        mSaved.assign(mWorld->mSndBufs, mWorld->mSndBufs + mWorld->mNumSndBufs);
    }
    void TearDown() override { std::copy(mSaved.begin(), mSaved.end(), mWorld->mSndBufs); }
    // A buffer of stale data, with the mask an allocation gives it.
    void setBuffer(int b, int samples, int channels = 1, float fill = 9.f)
    {
        mData.emplace_back(size_t(samples), fill);
        SndBuf& buf = mWorld->mSndBufs[b];
        buf = SndBuf{};
        buf.data = mData.back().data();
        buf.channels = channels;
        buf.samples = samples;
        buf.frames = samples / channels;
        buf.samplerate = kSR;
        buf.sampledur = 1.0 / kSR;
        // The usable line is the largest power of two that fits: 1000 samples give 512, with masks
        // 511 and 510. Without samples the masks are -1 and -2.
        const int32_t p = samples > 0 ? buffer_access::PREVIOUSPOWEROFTWO(samples) : 0;
        buf.mask = p - 1;
        buf.mask1 = p - 2;
    }
    World* mWorld = nullptr;
    std::vector<SndBuf> mSaved;
    std::vector<std::vector<float>> mData;
};

// A view onto the state of the buffer-backed units, reached by a plain cast. Order and types of
// the fields must match the units' own layout, or the tests read the wrong memory. m_feedbk may be
// read only on the comb and allpass kinds.
struct BufDelayState : public Unit {
    float m_fbufnum;
    SndBuf* m_buf;
    float m_dsamp;
    float m_delaytime;
    int32 m_iwrphase;
    uint32 m_numoutput;
    float m_feedbk;
};

TEST_F(BufLines, DelayClampsToOneSampleShortOfTheLine)
{
    // The line is counted in samples, not frames: 1000 samples give 512 positions and a longest
    // delay of 511, although there are just 500 frames.
    setBuffer(3, 1000, 2);
    struct Row {
        const char* kind;
        float seconds;
        float samples;
    } rows[] = {{"BufDelayN", 0.f, 1.f},     {"BufDelayL", -1.f, 1.f}, {"BufDelayC", 0.f, 2.f},
                {"BufDelayN", 10.f, 511.f},  {"BufDelayC", 10.f, 511.f}};
    for (const Row& r : rows) {
        UnitRig rig(r.kind, {control(3.f), audio(0.f), control(r.seconds)});
        EXPECT_EQ(static_cast<BufDelayState*>(rig.unit())->m_dsamp, r.samples) << r.kind << " " << r.seconds;
    }
    // Three samples leave a line of two and an upper limit of 1, yet the cubic's minimum of 2
    // wins. The single sample below has a limit of 0, and there the minimum of 1 wins.
    setBuffer(4, 3);
    UnitRig tiny("BufDelayC", {control(4.f), audio(0.f), control(1.f)});
    EXPECT_EQ(static_cast<BufDelayState*>(tiny.unit())->m_dsamp, 2.f);
    setBuffer(5, 1);
    UnitRig one("BufDelayN", {control(5.f), audio(0.f), control(1.f)});
    EXPECT_EQ(static_cast<BufDelayState*>(one.unit())->m_dsamp, 1.f);
}

TEST_F(BufLines, StaleBufferIsSilentDuringWarmUpWhichLastsTheBufferLength)
{
    setBuffer(2, 1000);
    // Sixteen blocks of warm-up and two in the steady form, so the output check spans the change.
    const int blocks = 18;
    const auto x = ramp(64 * blocks);
    for (const char* kind : {"BufDelayN", "BufDelayL", "BufDelayC"}) {
        SCOPED_TRACE(kind);
        UnitRig rig(kind, {control(2.f), audio(x), control(secondsFor(99.f))});
        const UnitCalcFunc warm = rig.unit()->mCalcFunc;
        for (int b = 0; b < 16; ++b) {
            EXPECT_EQ(rig.unit()->mCalcFunc, warm) << "block " << b;
            rig.step();
        }
        // The line has only 512 positions, but warm-up is counted against all 1000 samples of the
        // buffer: 15 blocks reach 960, the 16th passes the end.
        EXPECT_NE(rig.unit()->mCalcFunc, warm); // 1024 >= 1000 samples
        rig.step();
        rig.step();
        const auto& out = rig.history(0);
        for (int i = 0; i < 64 * blocks; ++i)
            ASSERT_EQ(out[size_t(i)], i < 99 ? 0.f : x[size_t(i - 99)]) << i;
    }
}

TEST_F(BufLines, BufferWithoutDataSilencesAndTheLineResumesWhereItStood)
{
    SndBuf& buf = mWorld->mSndBufs[6];
    buf = SndBuf{};
    UnitRig rig("BufDelayN", {control(6.f), audio(ramp(64 * 4)), control(secondsFor(10.f))});
    rig.step();
    EXPECT_TRUE(rig.unit()->mDone);
    EXPECT_EQ(rig.history(0), std::vector<float>(64, 0.f));
    EXPECT_EQ(static_cast<BufDelayState*>(rig.unit())->m_iwrphase, 0);
    // Allocated at 0 samples the delay was clipped to its minimum, and a
    // fixed delay time keeps it.
    EXPECT_EQ(static_cast<BufDelayState*>(rig.unit())->m_dsamp, 1.f);
    // The same slot gains data while the unit lives. The write position has not moved, so the
    // first block's input is lost and writing starts at 0 with the value 65.
    setBuffer(6, 256, 1, 0.f);
    rig.step();
    EXPECT_EQ(static_cast<BufDelayState*>(rig.unit())->m_iwrphase, 64);
    // Input of block 1 (65, 66, ...) one sample late.
    EXPECT_EQ(rig.history(0)[64], 0.f);
    EXPECT_EQ(rig.history(0)[65], 65.f);
}

// The buffer is full of stale nines and far longer than the run, so one unwritten sample reaching
// the output or the loop would spoil the response.
TEST_F(BufLines, CombAndAllpassImpulseResponsesOverStaleData)
{
    setBuffer(7, 4096);
    const int D = 11, n = 64 * 2;
    const float delay = secondsFor(float(D)), decay = 0.02f;
    for (const char* kind : {"BufCombN", "BufCombL", "BufCombC", "BufAllpassN", "BufAllpassL", "BufAllpassC"}) {
        SCOPED_TRACE(kind);
        const std::string k(kind);
        const bool allpass = k.find("Allpass") != std::string::npos;
        const bool cubic = k.back() == 'C';
        UnitRig rig(kind, {control(7.f), audio(impulse(n)), control(delay), control(decay)});
        rig.step();
        rig.step();
        const float g = static_cast<BufDelayState*>(rig.unit())->m_feedbk;
        EXPECT_EQ(g, qx_CalcFeedback(delay, decay));
        std::vector<float> want(size_t(n), 0.f);
        float v = 1.f;
        if (allpass)
            want[0] = cubic ? 0.f : -g;
        for (int i = D; i < n; i += D) {
            // The same recurrence as for the lines with their own rings. An allpass echo is the
            // returning value less g times what is stored again.
            want[size_t(i)] = allpass ? v - g * (g * v) : v;
            v = g * v;
        }
        for (int i = 0; i < n; ++i)
            ASSERT_FLOAT_EQ(rig.history(0)[size_t(i)], want[size_t(i)]) << i;
    }
}

TEST_F(BufLines, CoefficientFollowsSecondsWhileTheDelayIsClippedToTheBuffer)
{
    setBuffer(8, 48000);
    UnitRig rig("BufCombN", {control(8.f), audio(0.f), control(2.f), control(4.f)});
    auto* u = static_cast<BufDelayState*>(rig.unit());
    // 48000 samples hold a line of 32768, so the two seconds asked for, 96000 samples, are cut to
    // 32767.
    EXPECT_EQ(u->m_dsamp, 32767.f);
    // Two seconds over a decay of four give 0.001 to the power of one half, about 0.032. Working
    // from the clipped delay of about 0.68 seconds would give about 0.31 instead.
    EXPECT_NEAR(u->m_feedbk, std::sqrt(0.001f), 1e-6);
}

} // namespace

} // namespace delay_test
