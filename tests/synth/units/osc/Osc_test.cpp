// The oscillator family run one unit at a time inside a real world: sine,
// wavetable and band-limited oscillators, resonator banks and table units.

#include "synth/units/osc/OscFamily.h"
#include "synth/server/QX_GraphImpl.h"
#include "synth/server/QX_Log.h"
#include "synth/server/QX_MsgIter.h"
#include "synth/server/QX_NodeTree.h"
#include "QX_RGen.h"
#include "QX_SndBuf.h"
#include "synth/common/QX_Str.h"
#include "synth/server/QX_UnitDef.h"
#include "QX_World.h"

#include "SynthTestKit.h"
#include "UnitHarness.h"
#include "SynthLogCapture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

namespace osc_test {

namespace {

using namespace unit_harness;

// Runs single oscillator units through the harness and checks their output against closed-form
// sines, hand-worked table reads, the scalar table lookup or a sibling unit. Most tests call run,
// which gives back the initial output value (first) and the samples of the requested blocks (out);
// those that must look between blocks, or swap the calc function, step a UnitRig. Table tests
// share the harness world's buffer slots, so their fixture saves the slots before a test and puts
// them back after it. The expected values are worked out with kSR and blocks of 64, so they hold
// only while the harness runs at that rate and default block size.
constexpr double kSR = 48000.0;
constexpr float kHalfPi = static_cast<float>(M_PI / 2);

// The phase, in radians, is worked out afresh in double from the sample number, so no error builds
// up along the run and just the last rounding to float remains. A phase of pi/2 turns the
// reference into a cosine.
std::vector<float> sineRef(double freq, int n, double phase = 0.0)
{
    std::vector<float> v(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i)
        v[i] = static_cast<float>(std::sin(2.0 * M_PI * freq * i / kSR + phase));
    return v;
}

// Got may be longer than want; the extra samples are not compared. A NaN sample fails, since no
// distance to it is within the tolerance. ASSERT leaves this helper alone, so the calling test
// carries on after a failure here.
void expectNear(const std::vector<float>& got, const std::vector<float>& want, double tol, const std::string& what)
{
    ASSERT_GE(got.size(), want.size()) << what;
    for (size_t i = 0; i < want.size(); ++i)
        ASSERT_NEAR(got[i], want[i], tol) << what << " sample " << i;
}

using synth_log::captureLog;
using synth_log::gLog;
using synth_log::countLog;

// Installs buffers into the harness world's first slots for one test and
// puts the world back afterwards.
class BufferTest : public ::testing::Test {
protected:
    // A derived fixture has to run this before it installs tables, because setBuffer writes
    // through mWorld.
    void SetUp() override
    {
        mWorld = harnessWorld();
        // Copies the buffer descriptors, not the sample data they point to. That is enough, as
        // setBuffer replaces a descriptor as a whole and leaves the old samples alone.
        mSaved.assign(mWorld->mSndBufs, mWorld->mSndBufs + mWorld->mNumSndBufs);
        gLog.clear();
        qx_log_set_sink(&captureLog);
    }
    // Runs before the members are destroyed, so the world's slots stop pointing into mData before
    // that storage is freed.
    void TearDown() override
    {
        qx_log_set_sink(nullptr);
        std::copy(mSaved.begin(), mSaved.end(), mWorld->mSndBufs);
    }
    // Buffer b holds these floats.
    float* setBuffer(int b, std::vector<float> data)
    {
        // Earlier tables stay in mData when a slot is refilled, so a unit that still holds an old
        // pointer does not read freed memory. Growing the outer vector moves the inner ones, which
        // keeps their heap storage, and so the pointers already handed out, in place.
        mData.push_back(std::move(data));
        SndBuf& buf = mWorld->mSndBufs[b];
        // Starts from an empty descriptor so that no field of the slot's earlier buffer survives
        // beside the new data.
        buf = SndBuf{};
        buf.data = mData.back().data();
        buf.channels = 1;
        // With one channel a frame is one sample, so both counts are the number of floats.
        buf.samples = buf.frames = static_cast<int32>(mData.back().size());
        return buf.data;
    }
    // A one-cycle sine wavetable of the given float count.
    void sineTable(int b, int floats)
    {
        // The fill works in place, so the slot needs storage of the final size first. A wavetable
        // point takes two floats: 1024 floats make 512 points.
        setBuffer(b, std::vector<float>(static_cast<size_t>(floats)));
        // Kept in a named string because the message iterator is given a pointer to these bytes
        // and reads them during the fill.
        const std::string args = synth_kit::OscArgs().i(7).f(1.f).bytes();
        qx_msg_iter msg(static_cast<int32_t>(args.size()), args.data());
        osc_ugens::SineFill1(mWorld, &mWorld->mSndBufs[b], &msg);
    }
    // A wavetable whose every point holds v.
    void constTable(int b, float v, int floats = 16)
    {
        // The second float of a point carries the change towards the next point. Left at zero, it
        // makes the table read v at any phase, so a test sees buffer mixing without the waveform.
        std::vector<float> d(static_cast<size_t>(floats));
        for (int i = 0; i < floats; i += 2)
            d[i] = v;
        setBuffer(b, d);
    }

    World* mWorld = nullptr;
    std::vector<SndBuf> mSaved;
    // Owns the samples behind the slots filled by setBuffer until the test object goes away.
    std::vector<std::vector<float>> mData;
};

// ---------------------------------------------------------------------------

TEST(OscRegistration, EveryKindAndFillIsRegistered)
{
    // The result is dropped: the call is made so that the world is set up before the lookups
    // below.
    harnessWorld();
    for (const char* name : {"DegreeToKey", "Select", "TWindex", "Index", "IndexL", "FoldIndex", "WrapIndex",
                             "IndexInBetween", "DetectIndex", "Shaper", "FSinOsc", "PSinGrain", "SinOsc",
                             "SinOscFB", "VOsc", "VOsc3", "Osc", "OscN", "COsc", "Formant", "Blip", "Saw",
                             "Pulse", "Klang", "Klank"}) {
        // Zeroed for each name, so the words after a short name are zero and not leftovers.
        int32 key[kQXNameLen] = {};
        str4cpy(key, name);
        EXPECT_NE(GetUnitDef(key), nullptr) << name;
    }
    for (const char* name : {"cheby", "sine1", "sine2", "sine3", "normalize", "wnormalize", "copy", "cantorFill"}) {
        int32 key[kQXNameLen] = {};
        str4cpy(key, name);
        EXPECT_NE(GetBufGen(key), nullptr) << name;
    }
}

// ---------------------------------------------------------------------------
// SinOsc

TEST(SinOsc, At440HzHasPeriodAndPeakOfTheSine)
{
    auto r = run("SinOsc", {control(440.f), scalar(0.f)}, {.blocks = 8});
    ASSERT_TRUE(r.built);
    const auto& o = r.out[0];
    // The initial value and the first block sample are the same point of the sine: building the
    // unit must not use up a phase step.
    EXPECT_EQ(r.first[0], o[0]);
    expectNear(o, sineRef(440.0, 512), 2e-4, "440 Hz");
    // upward zero crossings one period (48000/440 = 109.09 samples) apart
    std::vector<double> ups;
    // A straight line between the two samples places the crossing. With -0.02 at i - 1 and 0.03 at
    // i it lies -0.02 / -0.05 = 0.4 of a sample after i - 1. The zero at sample 0 is not counted,
    // as no negative sample precedes it.
    for (size_t i = 1; i < o.size(); ++i)
        if (o[i - 1] < 0.f && o[i] >= 0.f)
            ups.push_back(i - 1 + o[i - 1] / (o[i - 1] - o[i]));
    // 512 samples hold about 4.7 periods, so crossings near 109, 218, 327 and 436 are expected.
    // The check also keeps the division by size - 1 below meaningful.
    ASSERT_GE(ups.size(), 3u);
    // Averaging over the whole span divides the error of the two end crossings by the number of
    // periods between them.
    EXPECT_NEAR((ups.back() - ups.front()) / (ups.size() - 1), kSR / 440.0, 0.01);
    EXPECT_NEAR(*std::max_element(o.begin(), o.end()), 1.f, 1e-3);
}

TEST(SinOsc, ConstantPhaseAndZeroFrequency)
{
    // At zero frequency the phase stands still, so a phase of pi/2 must hold the output at the
    // sine's crest.
    auto quarter = run("SinOsc", {control(0.f), control(kHalfPi)}, {.blocks = 2});
    EXPECT_NEAR(quarter.first[0], 1.f, 1e-6);
    for (float v : quarter.out[0])
        EXPECT_NEAR(v, 1.f, 1e-6);

    auto zero = run("SinOsc", {scalar(0.f), scalar(0.f)}, {.blocks = 2});
    for (float v : zero.out[0])
        EXPECT_EQ(v, 0.f);
}

TEST(SinOsc, NegativeFrequencyRunsBackwards)
{
    // The sine is odd: starting both runs at phase 0, a reversed frequency must give the mirrored
    // sample at the same index.
    auto fwd = run("SinOsc", {control(1000.f), scalar(0.f)}, {.blocks = 4});
    auto back = run("SinOsc", {control(-1000.f), scalar(0.f)}, {.blocks = 4});
    for (size_t i = 0; i < fwd.out[0].size(); ++i)
        ASSERT_NEAR(back.out[0][i], -fwd.out[0][i], 2e-4) << i;
}

TEST(SinOsc, ControlPhaseJumpIsSpreadOverTheNextBlock)
{
    const float delta = 1.f;
    // A list gives a control input one value for each block, and its last value is held: the phase
    // is 0 in block 0 and 1 in blocks 1 and 2.
    auto r = run("SinOsc", {control(0.f), control({0.f, delta})}, {.blocks = 3});
    const auto& o = r.out[0];
    for (int i = 0; i < 64; ++i) {
        EXPECT_EQ(o[i], 0.f) << i;
        // The jump is a ramp that starts from the old phase: sample 0 of the block still has phase
        // 0, sample 32 has 0.5 and sample 63 has 63/64. The full value is reached on the first
        // sample of the next block.
        EXPECT_NEAR(o[64 + i], std::sin(delta * i / 64.0), 2e-4) << i;
        EXPECT_NEAR(o[128 + i], std::sin(delta), 2e-4) << i;
    }
}

TEST(SinOsc, EveryRateFormGivesTheSameTone)
{
    struct Case {
        const char* name;
        In freq, phase;
    };
    const float ph = 0.3f;
    // In each name the second letter is the rate of the frequency input and the third that of the
    // phase input: k control, a audio, i scalar.
    const std::vector<Case> cases = {
        {"ikk", control(440.f), control(ph)}, {"ika", control(440.f), audio(ph)},
        {"iak", audio(440.f), control(ph)},   {"iaa", audio(440.f), audio(ph)},
        {"iai", audio(440.f), scalar(ph)},
    };
    // One reference serves all the cases, so the forms are held to the same tone and the same
    // starting phase, not merely to the same pitch.
    const auto want = sineRef(440.0, 256, ph);
    for (const Case& c : cases) {
        auto r = run("SinOsc", {c.freq, c.phase}, {.blocks = 4});
        EXPECT_NEAR(r.first[0], want[0], 2e-4) << c.name;
        expectNear(r.out[0], want, 2e-4, c.name);
    }
}

// Every vector form this processor can run (four lanes, and eight where it
// has AVX2) gives the scalar table lookup bit for bit, at a block of 64 and
// at one that leaves a tail for the scalar loop, over increments that wrap
// the phase, run backwards or barely move, a frequency that changes and
// comes back (a form may keep the increment of an unchanged frequency), a
// NaN frequency, and a phase input that jumps.
TEST(SinOsc, ControlRateFormsAreTheScalarLookupBitForBit)
{
    // Phase is a fixed-point number: the table point sits above 16 fraction bits, so one cycle is
    // kSineSize * 65536 steps. This factor turns radians into such steps, and the next one turns
    // Hz into steps per sample.
    const double radtoinc = kSineSize * (65536.0 / twopi);
    const double cpstoinc = kSineSize * (1.0 / kSR) * 65536.0;
    // Wraps a byte offset into the table: there are 8 bytes to a point, the pair of floats.
    const uint32 loMask = (kSineSize - 1) * 8;
    std::vector<float> freqs = {440.f, -1000.5f, 19000.f, 0.37f, 23999.f, -23999.f, 0.f, NAN};
    std::vector<float> phases = {0.3f, -5.f, 1000.f};
    uint32 seed = 12345u;
    // A small generator with a fixed seed makes the extra inputs the same in each run, so a
    // failure can be repeated. Its overflow is plain unsigned wrap-around.
    const auto next = [&seed] { return seed = seed * 1664525u + 1013904223u; };
    for (int k = 0; k < 8; ++k) {
        // The remainder lies in 0 to 47999, so the frequency falls between -24000 and 23999 Hz,
        // both sides of zero up to Nyquist.
        freqs.push_back(static_cast<float>(next() % 48000u) - 24000.f);
        phases.push_back(static_cast<float>(next() % 100000u) * 1e-3f - 50.f);
    }
    harnessWorld(); // the family's interface table, which the forms read
    const osc_ugens::CalcForm* forms = nullptr;
    const int numForms = osc_ugens::sineControlRateForms(&forms);
#if defined(__x86_64__)
    // The wide form reads the plain sine points; it is offered only when they
    // make the pair table exactly, which they must.
    if (__builtin_cpu_supports("avx2")) {
        EXPECT_EQ(numForms, 2);
    }
#endif
    for (int f = 0; f < numForms; ++f) {
        for (int block : {64, 60}) {
            for (size_t c = 0; c < freqs.size(); ++c) {
                const float freq = freqs[c];
                // There are fewer phases than frequencies, so the phases are reused from the start
                // once they run out.
                const float phase0 = phases[c % phases.size()];
                // The phase input holds, then jumps once, then holds again.
                const std::vector<float> phasein = {phase0, phase0, phase0 + 1.25f, phase0 + 1.25f, phase0 + 1.25f};
                // Block 3 changes the frequency and block 4 brings the old one back. The added 3
                // Hz makes it a real change even where freq is 0.
                const std::vector<float> freqin = {freq, freq, freq, 0.5f * freq + 3.f, freq};
                UnitRig rig("SinOsc", {control(freqin), control(phasein)}, {.blockSize = block});
                ASSERT_TRUE(rig.built());
                // Swapped in after the unit is built, so the starting state is the constructor's
                // own and the blocks alone go through the form under test.
                rig.unit()->mCalcFunc = forms[f].calc;
                // The expected phase is tracked here beside the unit, starting from the first
                // phase input and carried across the blocks.
                uint32 phase = qx_float_to_uint32_bits(radtoinc * phase0);
                float previous = phase0;
                for (size_t b = 0; b < phasein.size(); ++b) {
                    rig.step();
                    // The phase change is shared out over the block in single precision. The
                    // precision and the order of the operations matter: for a block of 60 the
                    // factor 1/60 is rounded, and another rounding could move the increment and
                    // break the bitwise match.
                    const float step = (phasein[b] - previous) * static_cast<float>(1.0 / block);
                    previous = phasein[b];
                    // The two parts are converted to integers one by one and then added.
                    // Converting their sum instead could differ by one step, an error that would
                    // grow with each sample.
                    const uint32 inc = qx_float_to_uint32_bits(cpstoinc * freqin[b])
                        + qx_float_to_uint32_bits(static_cast<double>(step) * radtoinc);
                    // The phase may overflow: 2^32 steps are a whole number of table cycles, so
                    // the wrap does not disturb the position that the mask keeps. A negative
                    // increment relies on the same wrap.
                    for (int i = 0; i < block; ++i, phase += inc)
                        ASSERT_EQ(std::bit_cast<uint32>(rig.out(0)[i]),
                                  std::bit_cast<uint32>(osc_ugens::lookupI(gSineWavetable, phase, loMask)))
                            << forms[f].name << ", block " << block << ", " << freq << " Hz, phase " << phase0
                            << ", block " << b << ", sample " << i;
                }
            }
        }
    }
}

TEST(SinOsc, OutOfRangeFrequencyStaysInsideTheTable)
{
    for (float f : {NAN, INFINITY, -INFINITY, 1e12f}) {
        // Both inputs get the bad value at audio rate, so the frequency and the phase path are
        // tried together.
        auto r = run("SinOsc", {audio(f), audio(f)}, {.blocks = 2});
        ASSERT_TRUE(r.built);
        // A NaN in the output fails this comparison too, so the bound also demands that each
        // sample is a number.
        for (float v : r.out[0])
            EXPECT_LE(std::fabs(v), 1.01f);
    }
}

TEST(SinOscFB, ZeroFeedbackEqualsSinOsc)
{
    auto fb = run("SinOscFB", {control(440.f), control(0.f)}, {.blocks = 3});
    auto plain = run("SinOsc", {control(440.f), scalar(0.f)}, {.blocks = 3});
    EXPECT_EQ(fb.first[0], plain.first[0]);
    // Compares the whole vectors with exact equality: with no feedback the unit has to follow the
    // very same phases as the plain sine.
    EXPECT_EQ(fb.out[0], plain.out[0]);
}

TEST(FSinOsc, ResonatorSineAndControlRate)
{
    auto r = run("FSinOsc", {control(440.f), scalar(0.f)}, {.blocks = 4});
    EXPECT_NEAR(r.first[0], 0.f, 1e-6);
    expectNear(r.out[0], sineRef(440.0, 256), 1e-4, "audio");

    // At control rate the unit makes one sample a block, so its length is 1 and a single step
    // leaves one sample in the history.
    UnitRig k("FSinOsc", {control(440.f), scalar(0.f)}, {.rate = calc_BufRate});
    ASSERT_TRUE(k.built());
    EXPECT_EQ(k.length(), 1);
    k.step();
    EXPECT_EQ(k.history(0).size(), 1u);
}

// The frequency nearest inNominal that both sines play exactly at a rate of
// inRate samples a second: a whole number of the table's phase steps
// (inRate / 2^29 Hz each), which a float holds exactly.
double wholeStepFrequency(double inNominal, double inRate)
{
    // 536870912 is 2^29. At 48000 samples a second a step is 375 / 2^22 Hz, about 0.0000894 Hz.
    const double step = inRate / 536870912.0;
    const long k0 = std::lround(inNominal / step);
    // Searches outwards from the nearest step count and returns the first frequency that survives
    // the trip through float. Low ones fit at once: 0.1 Hz gives 1118 steps. Near 50 Hz the
    // product 375 * k needs 28 bits against a float's 24, so k must be a multiple of 16, and the
    // search goes from 559241 to 559248. It ends because multiples of a high enough power of two
    // do fit.
    for (long d = 0;; ++d)
        for (const long k : {k0 - d, k0 + d})
            if (const double f = static_cast<double>(k) * step; static_cast<double>(static_cast<float>(f)) == f)
                return f;
}

// The resonator is a sine at every frequency an input may take, low ones
// too, where a coefficient rounded to single precision is 2 exactly (a ramp)
// or a few ulps off (another frequency): against the table sine over 4 s, at
// both unit rates and with the frequency in every form. The table sine gets
// half a phase step more, so that its truncated increment is exactly f's.
TEST(FSinOsc, FollowsSinOscAtLowFrequencies)
{
    constexpr double kSeconds = 4.0;
    constexpr int kBlock = 64;
    for (const int rate : {calc_FullRate, calc_BufRate}) {
        // A control-rate unit advances once a block, so its own sample rate is 48000 / 64 = 750,
        // and the phase step shrinks with it.
        const double unitRate = rate == calc_FullRate ? kSR : kSR / kBlock;
        // 4 s are 3000 blocks at either unit rate: 192000 samples at audio rate, 3000 at control
        // rate.
        const int blocks = static_cast<int>(kSeconds * kSR / kBlock);
        for (const double nominal : {0.1, 1.0, 2.0, 10.0, 50.0}) {
            const double f = wholeStepFrequency(nominal, unitRate);
            const float toTable = static_cast<float>(f + 0.5 * unitRate / 536870912.0);
            const auto table = run("SinOsc", {control(toTable), scalar(0.f)}, {.blocks = blocks, .rate = rate});
            ASSERT_TRUE(table.built);
            for (const In& freq : {scalar(static_cast<float>(f)), control(static_cast<float>(f)),
                                   audio(static_cast<float>(f))}) {
                SCOPED_TRACE(::testing::Message() << (rate == calc_FullRate ? "ar" : "kr") << ", " << f
                                                  << " Hz, frequency input at rate " << freq.rate);
                const auto res = run("FSinOsc", {freq, scalar(0.f)}, {.blocks = blocks, .rate = rate});
                ASSERT_TRUE(res.built);
                EXPECT_NEAR(res.first[0], table.first[0], 1e-4);
                // Asserted before the loop, which indexes both outputs by the length of one.
                ASSERT_EQ(res.out[0].size(), table.out[0].size());
                double worst = 0.0;
                size_t at = 0;
                for (size_t i = 0; i < res.out[0].size(); ++i)
                    if (const double d = std::fabs(double(res.out[0][i]) - table.out[0][i]); d > worst) {
                        // The largest error and its place are kept, so a failure gives one message
                        // that shows whether the sines drift apart towards the end.
                        worst = d;
                        at = i;
                    }
                EXPECT_LE(worst, 1e-4) << "at sample " << at << " of " << res.out[0].size();
            }
        }
    }
}

TEST(PSinGrain, GrainLengthAndNodeEnd)
{
    // A duration under half a sample: silent and never ends the synth.
    UnitRig none("PSinGrain", {scalar(440.f), scalar(0.25f / kSR), scalar(1.f)});
    none.step();
    none.step();
    for (float v : none.history(0))
        EXPECT_EQ(v, 0.f);
    EXPECT_NE(none.graph()->mNode.mCalcFunc, &Node_Delete);

    // Exactly one block: ends in the first calc, parabola peaks mid-block.
    UnitRig one("PSinGrain", {scalar(3000.f), scalar(64.f / kSR), scalar(1.f)});
    // The grain lasts 64 samples, just this block, so the one step both plays it to the end and
    // marks the node for deletion.
    one.step();
    EXPECT_EQ(one.graph()->mNode.mCalcFunc, &Node_Delete);
    const auto& o = one.history(0);
    // The largest sample by size may be negative, hence the second fabs. 3000 Hz has 16 samples to
    // a period, so the crests nearest the middle fall on samples 28 and 36, where the parabola is
    // still at about 0.98 of its top.
    const float peak = std::fabs(*std::max_element(o.begin(), o.end(), [](float a, float b) {
        return std::fabs(a) < std::fabs(b);
    }));
    EXPECT_GT(peak, 0.8f);
    EXPECT_LE(peak, 1.0001f);
    // Takes the deletion mark off the node again before the rig goes out of scope.
    one.graph()->mNode.mCalcFunc = &Graph_Calc;
}

// ---------------------------------------------------------------------------
// Band-limited oscillators

TEST(Blip, FirstSampleAndHarmonicCount)
{
    // With one harmonic the kernel is a single cosine, which is 1 at time 0, so the initial value
    // can be compared exactly.
    auto one = run("Blip", {control(480.f), control(1.f)}, {.blocks = 2});
    EXPECT_EQ(one.first[0], 1.f);
    expectNear(one.out[0], sineRef(480.0, 128, M_PI / 2), 2e-3, "cos");

    // 200 harmonics at 100 Hz lie below Nyquist: kernel (1/N) sum cos(k t).
    auto many = run("Blip", {control(100.f), control(200.f)}, {.blocks = 2});
    // Each reference sample is a sum of 200 cosines, so every seventh sample is checked. The step
    // of 7 shares no factor with the period of 480 samples.
    for (int i = 1; i < 128; i += 7) {
        double s = 0;
        for (int k = 1; k <= 200; ++k)
            s += std::cos(2.0 * M_PI * 100.0 * k * i / kSR);
        EXPECT_NEAR(many.out[0][i], s / 200.0, 2e-3) << i;
    }
}

TEST(Saw, FirstSampleAndMean)
{
    auto r = run("Saw", {control(480.f)}, {.blocks = 40});
    // Worked out in float, so that the sample can be compared for equality: about 0.540.
    const float first = 0.999f * -0.46f + 1.f;
    EXPECT_EQ(r.first[0], first);
    EXPECT_EQ(r.out[0][0], first);
    double mean = 0;
    const auto& o = r.out[0];
    for (size_t i = 1280; i < o.size(); ++i) // whole periods of 100 samples after settling
        mean += o[i];
    mean /= static_cast<double>(o.size() - 1280);
    EXPECT_NEAR(mean, 0.0, 0.05);
}

// Every form of Saw this processor can run gives the plain form's samples
// bit for bit: its impulses worked out eight at a time, with the groups that
// meet a zero of the sine and the blocks whose harmonic count changes taken
// one at a time, at a block of 64 and at one that leaves a tail; over low
// and high fundamentals, one that moves every block, and ones the table
// barely moves or NaN.
TEST(Saw, EveryFormIsThePlainFormBitForBit)
{
    harnessWorld(); // the family's interface table, which the forms read
    const osc_ugens::CalcForm* forms = nullptr;
    const int numForms = osc_ugens::sawForms(&forms);
#if defined(__x86_64__)
    if (__builtin_cpu_supports("avx2")) {
        EXPECT_EQ(numForms, 2);
    }
#endif
    // The fundamental climbs from 200 to 2400 Hz in steps of 200, one a block, and then holds its
    // last value for the other 28 blocks.
    std::vector<float> gliding;
    for (int b = 0; b < 12; ++b)
        gliding.push_back(200.f * float(b + 1));
    const std::vector<std::vector<float>> fundamentals = {
        {440.f}, {27.5f}, {3000.f}, {11025.f}, {23000.f}, {0.2f}, {-440.f}, {NAN}, gliding,
    };
    for (int f = 0; f < numForms; ++f) {
        for (int block : {64, 60}) {
            for (const auto& freq : fundamentals) {
                UnitRig plain("Saw", {control(freq)}, {.blockSize = block});
                UnitRig form("Saw", {control(freq)}, {.blockSize = block});
                ASSERT_TRUE(plain.built() && form.built());
                // The reference is the first form in the list. Both calc functions are replaced
                // after building, so the two units start from the same constructor state and see
                // the same inputs.
                plain.unit()->mCalcFunc = forms[0].calc;
                form.unit()->mCalcFunc = forms[f].calc;
                // The units are not rebuilt between blocks, so state that a form leaves behind
                // wrongly shows up in a later block even if the current samples agree.
                for (int b = 0; b < 40; ++b) {
                    plain.step();
                    form.step();
                    for (int i = 0; i < block; ++i)
                        ASSERT_EQ(std::bit_cast<uint32>(form.out(0)[i]), std::bit_cast<uint32>(plain.out(0)[i]))
                            << forms[f].name << ", block " << block << ", " << freq.front() << " Hz, block " << b
                            << ", sample " << i;
                }
            }
        }
    }
}

TEST(Pulse, ZeroWidthCancels)
{
    // With no width the two edges of the pulse fall on the same instant and cancel out; the small
    // tolerance leaves room for rounding.
    auto r = run("Pulse", {control(300.f), control(0.f)}, {.blocks = 3});
    EXPECT_EQ(r.first[0], 0.f);
    for (float v : r.out[0])
        EXPECT_NEAR(v, 0.f, 1e-6);
}

TEST(Formant, ZeroFundamentalPlaysOneWindowOnly)
{
    auto r = run("Formant", {control(0.f), control(2000.f), control(400.f)}, {.blocks = 4});
    EXPECT_EQ(r.first[0], 0.f);
    const auto& o = r.out[0];
    // The window of 400 Hz spans 120 samples, then silence.
    float during = 0.f;
    // 48000 / 400 = 120 samples. The bound of 0.5 proves that a window was played at all, without
    // fixing its shape.
    for (int i = 0; i < 120; ++i)
        during = std::max(during, std::fabs(o[i]));
    EXPECT_GT(during, 0.5f);
    // Starts at 121: sample 120 is the window's edge and is not checked. After it the silence must
    // be exact, as a zero fundamental starts no second window.
    for (size_t i = 121; i < o.size(); ++i)
        ASSERT_EQ(o[i], 0.f) << i;
}

// ---------------------------------------------------------------------------
// Wavetable oscillators

TEST_F(BufferTest, OscReadsFilledWavetable)
{
    sineTable(0, 1024);
    auto r = run("Osc", {scalar(0.f), control(440.f), scalar(0.f)}, {.blocks = 4});
    EXPECT_EQ(r.first[0], 0.f);
    expectNear(r.out[0], sineRef(440.0, 256), 1e-4, "Osc");

    // A second unit is built but not stepped, so the increment factor read below is the one set at
    // construction.
    UnitRig rig("Osc", {scalar(0.f), control(440.f), scalar(0.f)});
    auto* unit = static_cast<osc_ugens::TableLookup*>(rig.unit());
    ASSERT_NE(unit, nullptr);
    // 512 points in 16-bit fixed point at 440 Hz give 307582.29 steps a sample. Both sides are cut
    // to 307582, so differences in the last bits of the factor do not count.
    EXPECT_EQ(static_cast<int32>(unit->m_cpstoinc * 440.0), static_cast<int32>(512.0 * 65536.0 * 440.0 / kSR));
}

TEST_F(BufferTest, COscWithoutBeatIsTwiceOsc)
{
    sineTable(0, 1024);
    auto c = run("COsc", {scalar(0.f), control(440.f), control(0.f)}, {.blocks = 2});
    auto o = run("Osc", {scalar(0.f), control(440.f), scalar(0.f)}, {.blocks = 2});
    // Without a beat the two voices read the same point, and their sum is a doubling, which is
    // exact in binary floating point. That is why equality can be asked for.
    for (size_t i = 0; i < o.out[0].size(); ++i)
        ASSERT_EQ(c.out[0][i], 2.f * o.out[0][i]) << i;
}

TEST_F(BufferTest, OscNReadsPlainSamples)
{
    // Each point holds its own index, so an output value names the point that was read.
    setBuffer(0, {0.f, 1.f, 2.f, 3.f});
    // 12000 Hz at 48 kHz steps one sample per output sample
    auto r = run("OscN", {scalar(0.f), control(12000.f), scalar(0.f)});
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(r.out[0][i], static_cast<float>(i % 4)) << i;
}

// OscN plays a plain table of any size, as Index reads one: stepping seven
// points a sample, from half a point in, it reads points 0, 7, 14 ... of
// the table modulo its size, in each form of frequency and phase, and says
// nothing about the size.
TEST_F(BufferTest, OscNPlaysATableOfAnySize)
{
    constexpr float kPi = 3.14159265358979f;
    // Powers of two and other sizes are mixed. With 3 points a step of 7 goes round the table
    // twice and one point further, so the output runs 0, 1, 2, 0.
    for (int size : {3, 1000, 1024, 3000, 48000, 131072}) {
        std::vector<float> points(static_cast<size_t>(size));
        for (int i = 0; i < size; ++i)
            points[static_cast<size_t>(i)] = static_cast<float>(i);
        setBuffer(0, points);
        // Steps of 7 points: a cycle is size points, so 7 * 48000 / size Hz. For 1000 points that
        // is 336 Hz.
        const float freq = 7.f * static_cast<float>(kSR) / static_cast<float>(size);
        // A whole cycle of 2 pi covers size points, so pi / size is half a point. Starting in the
        // middle of a point keeps the small errors of a rounded increment from tipping the read
        // into a neighbour during the 4096 samples.
        const float halfPoint = kPi / static_cast<float>(size);
        for (bool audioFreq : {false, true}) {
            for (bool audioPhase : {false, true}) {
                // Cleared for each combination, so the counts below belong to this one unit.
                gLog.clear();
                auto r = run("OscN", {scalar(0.f), audioFreq ? audio(freq) : control(freq),
                                      audioPhase ? audio(halfPoint) : control(halfPoint)},
                             {.blocks = 64});
                const std::string what = std::to_string(size) + " points, frequency "
                    + (audioFreq ? "audio" : "control") + ", phase " + (audioPhase ? "audio" : "control");
                ASSERT_EQ(r.first[0], 0.f) << what;
                // The index is compared exactly: values up to 131071 fit a float without rounding.
                for (size_t i = 0; i < r.out[0].size(); ++i)
                    ASSERT_EQ(r.out[0][i], static_cast<float>((7 * i) % static_cast<size_t>(size)))
                        << what << ", sample " << i;
                EXPECT_EQ(countLog("Warning: size of wavetable not a power of two (OscN)\n"), 0) << what;
                EXPECT_EQ(countLog("Warning: wave table too big (OscN)\n"), 0) << what;
            }
        }
    }
}

TEST_F(BufferTest, TableSizeFailures)
{
    struct Case {
        const char* name;
        std::vector<float> data;
        const char* warning;
    };
    // 262144 floats are 131072 wavetable points. A single float is a power of two by itself, but
    // does not fill one two-float point, and so gets the size warning as well.
    const std::vector<Case> cases = {
        {"three_floats", std::vector<float>(3, 1.f), "Warning: size of wavetable not a power of two (Osc)\n"},
        {"one_float", std::vector<float>(1, 1.f), "Warning: size of wavetable not a power of two (Osc)\n"},
        {"too_big", std::vector<float>(262144, 1.f), "Warning: wave table too big (Osc)\n"},
    };
    for (const Case& c : cases) {
        gLog.clear();
        setBuffer(0, c.data);
        auto r = run("Osc", {scalar(0.f), control(440.f), scalar(0.f)}, {.blocks = 3});
        for (float v : r.out[0])
            ASSERT_EQ(v, 0.f) << c.name;
        EXPECT_EQ(countLog(c.warning), 1) << c.name; // once a synth, not in every block
    }

    // A buffer without data is silent and quiet.
    gLog.clear();
    // Leaves the slot with a null data pointer and zero sizes; the fixture restores the real
    // descriptor afterwards.
    mWorld->mSndBufs[0] = SndBuf{};
    auto r = run("Osc", {scalar(0.f), control(440.f), scalar(0.f)}, {.blocks = 2});
    for (float v : r.out[0])
        EXPECT_EQ(v, 0.f);
    EXPECT_TRUE(gLog.empty());
}

TEST_F(BufferTest, BufferNumberBeyondAllBuffersFallsBackToBufferZero)
{
    setBuffer(0, {0.f, 1.f, 2.f, 3.f});
    // The output equals the index that was asked for, which shows that the read came from buffer
    // 0's table.
    auto r = run("Index", {scalar(1000.f), control(2.f)});
    EXPECT_EQ(r.out[0][0], 2.f);
    auto neg = run("Index", {scalar(-1.f), control(3.f)});
    EXPECT_EQ(neg.out[0][0], 3.f);
}

class VOscTest : public BufferTest {
protected:
    void SetUp() override
    {
        // The base comes first, since constTable needs mWorld and the saved slots.
        BufferTest::SetUp();
        // Table b holds 10 * b, so a position p between two neighbours reads as 10 * p: 2.25 gives
        // 22.5.
        for (int b = 0; b < 4; ++b)
            constTable(b, 10.f * b);
    }
};

TEST_F(VOscTest, ConstantPositionMixesNeighbours)
{
    // Three quarters of 20 plus a quarter of 30 is 22.5. The numbers are exact in binary, so
    // equality can be used, and the frequency has no effect on constant tables.
    auto r = run("VOsc", {control(2.25f), control(100.f), scalar(0.f)}, {.blocks = 2});
    EXPECT_EQ(r.first[0], 22.5f);
    for (float v : r.out[0])
        EXPECT_EQ(v, 22.5f);
    auto r3 = run("VOsc3", {control(2.25f), control(100.f), control(200.f), control(300.f)});
    for (float v : r3.out[0])
        EXPECT_EQ(v, 67.5f); // three copies summed
}

TEST_F(VOscTest, MovingPositionSegments)
{
    // Block 0 holds the first position and block 1 slides to the second; the checks below look at
    // block 1. The frequency is 0, so nothing but the position moves.
    auto up = run("VOsc", {control({0.5f, 2.5f}), control(0.f), scalar(0.f)}, {.blocks = 2});
    auto down = run("VOsc", {control({2.5f, 0.5f}), control(0.f), scalar(0.f)}, {.blocks = 2});
    for (int i = 0; i < 64; ++i) {
        float wantUp, wantDown;
        // Two tables in 64 samples are covered in three pieces that end where a table is reached.
        // Upwards these are 0.5 to 1 in 16 samples, 1 to 2 in 16, and 2 to 2.5 in the last 32.
        if (i < 16) {
            // At i = 8 the level is 0.5 + 0.25, so the upward run reads 7.5 and the downward one
            // 20 + 10 * 0.25 = 22.5.
            wantUp = 10.f * (0.5f + i / 32.f);
            wantDown = 20.f + 10.f * (0.5f - i / 32.f);
        } else if (i < 32) {
            // Here a whole table is crossed in 16 samples, twice the slope of the first piece:
            // halfway, at i = 24, both runs read 15.
            wantUp = 10.f + 10.f * ((i - 16) / 16.f);
            wantDown = 20.f - 10.f * ((i - 16) / 16.f); // still the pair from 2, level below 0
        } else {
            // The last half table takes 32 samples: at i = 48 the upward run reads 22.5 and the
            // downward one 7.5.
            wantUp = 20.f + 10.f * ((i - 32) / 64.f);
            wantDown = 10.f - 10.f * (0.5f * (i - 32) / 32.f);
        }
        EXPECT_NEAR(up.out[0][64 + i], wantUp, 1e-4) << "up " << i;
        EXPECT_NEAR(down.out[0][64 + i], wantDown, 1e-4) << "down " << i;
    }
}

TEST_F(VOscTest, ReallocatedBuffersAndMissingPairsAreSilent)
{
    // Position 1.5 mixes tables 1 and 2 half and half: 5 + 10 = 15.
    UnitRig rig("VOsc", {control(1.5f), control(100.f), scalar(0.f)});
    rig.step();
    EXPECT_EQ(rig.out(0)[0], 15.f);
    // Table 1 still has 16 floats, so the two halves of the pair no longer match in size. The unit
    // must notice this while running, not just when it is built.
    constTable(2, 20.f, 32); // another size
    rig.step();
    for (int i = 0; i < 64; ++i)
        EXPECT_EQ(rig.out(0)[i], 0.f);

    // The last world buffer has no partner: the pair falls back to 0 and 1.
    const int last = static_cast<int>(mWorld->mNumSndBufs) - 1;
    // 99 would show up in the output if the last buffer were read; 5 comes from table 0 with
    // nothing mixed in from table 1.
    constTable(last, 99.f);
    constTable(0, 5.f);
    auto r = run("VOsc", {control(static_cast<float>(last)), control(100.f), scalar(0.f)});
    for (float v : r.out[0])
        EXPECT_EQ(v, 5.f);
}

// ---------------------------------------------------------------------------
// Resonator banks

TEST(Klang, PartialsMatchTheirSines)
{
    // After the first two inputs, set to 1 and 0 so that the frequencies stay as given, come
    // triples of frequency, amplitude and phase.
    auto one = run("Klang", {scalar(1.f), scalar(0.f), scalar(440.f), scalar(1.f), scalar(kHalfPi)}, {.blocks = 2});
    EXPECT_NEAR(one.first[0], 1.f, 1e-6);
    expectNear(one.out[0], sineRef(440.0, 128, M_PI / 2), 1e-4, "one partial");

    for (int partials : {4, 5}) {
        std::vector<In> ins = {scalar(1.f), scalar(0.f)};
        // Gathers the expected sum while the inputs are being added, so both lists describe the
        // same partials: 200, 350, 500, 650 and, for five, 800 Hz.
        std::vector<float> want(128, 0.f);
        for (int j = 0; j < partials; ++j) {
            const double f = 200.0 + 150.0 * j;
            ins.push_back(scalar(static_cast<float>(f)));
            ins.push_back(scalar(0.2f));
            ins.push_back(scalar(0.f));
            const auto s = sineRef(f, 128);
            for (int i = 0; i < 128; ++i)
                want[i] += 0.2f * s[i];
        }
        auto r = run("Klang", ins, {.blocks = 2});
        // The partials start at phase 0, where each sine is exactly 0, so the sum is too.
        EXPECT_EQ(r.first[0], 0.f);
        expectNear(r.out[0], want, 2e-4, std::to_string(partials) + " partials");
    }
}

TEST(Klank, ZeroRingTimePassesBandPassedInput)
{
    std::vector<float> x(128);
    // A pattern of whole numbers from -5 to 5. A quarter of such a number is exact in a float,
    // which allows the equality test below.
    for (int i = 0; i < 128; ++i)
        x[i] = static_cast<float>((i * 37) % 11) - 5.f;
    auto r = run("Klank", {audio(x), scalar(1.f), scalar(0.f), scalar(1.f), scalar(500.f), scalar(1.f), scalar(0.f)},
                 {.blocks = 2});
    for (int i = 0; i < 128; ++i) {
        // With no ring there is no feedback, and what remains is the difference over two samples.
        // At i = 2 the input is 3 and two samples earlier it was -5, so the output is 0.75 + 1.25
        // = 2. Input before the start counts as zero.
        const float prev2 = i >= 2 ? x[i - 2] : 0.f;
        ASSERT_EQ(r.out[0][i], 0.25f * x[i] - 0.25f * prev2) << i;
    }
}

TEST(Klank, DecaysSixtyDecibelsInRingTime)
{
    std::vector<float> impulse(1, 1.f);
    // 800 blocks are 51200 samples, enough to reach past one second, which is the ring time given
    // as the last input.
    impulse.resize(64 * 800, 0.f);
    auto r = run("Klank", {audio(impulse), scalar(1.f), scalar(0.f), scalar(1.f), scalar(1000.f), scalar(1.f), scalar(1.f)},
                 {.blocks = 800});
    const auto& o = r.out[0];
    // Covers from up to, but not including, to. Both windows are 96 samples, two periods of 1000
    // Hz, so each holds full crests.
    auto peakIn = [&](size_t from, size_t to) {
        float p = 0.f;
        for (size_t i = from; i < to; ++i)
            p = std::max(p, std::fabs(o[i]));
        return p;
    };
    const float start = peakIn(0, 96);
    const float after = peakIn(48000, 48096);
    // 60 dB down is a factor of 0.001 in amplitude, due after 48000 samples. The tolerance is a
    // fifth of that.
    EXPECT_NEAR(after / start, 0.001, 0.0002);
}

TEST(Klank, TooFewInputsUseTheFailurePath)
{
    // The three inputs stop before the first triple, so there is no resonator to run. The unit is
    // still built, is flagged done at once and stays silent.
    auto klank = run("Klank", {audio(1.f), scalar(1.f), scalar(0.f)});
    ASSERT_TRUE(klank.built);
    EXPECT_TRUE(klank.done);
    for (float v : klank.out[0])
        EXPECT_EQ(v, 0.f);
    auto klang = run("Klang", {scalar(1.f)});
    EXPECT_TRUE(klang.done);
    for (float v : klang.out[0])
        EXPECT_EQ(v, 0.f);
}

// ---------------------------------------------------------------------------
// Table lookup and selection

TEST_F(BufferTest, IndexRulesAtBlockAndSampleForms)
{
    // Block and one-sample forms have separate expected values because they may differ: WrapIndex
    // at -0.5 reads point 0 (10) in the block form, but point -1, wrapped to 13, in the other.
    struct Case {
        const char* unit;
        std::vector<float> table;
        float x;
        float wantBlock; // _k form
        float wantOne;   // _1 form (control-rate unit)
    };
    const std::vector<float> ten = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    const std::vector<float> four = {10, 11, 12, 13};
    const std::vector<float> scale = {0, 2, 4, 5, 7, 9, 11};
    // Some values traced: FoldIndex mirrors 4 to 2 and 6 to 0 in a table of four. IndexL at -0.25
    // takes a fraction of 0.75 above the clipped index 0, which gives 7.5. IndexInBetween places 2
    // between 1 and 4 as 1 + 1/3. DetectIndex gives the first of two equal entries, and -1 without
    // a match.
    const std::vector<Case> cases = {
        {"Index", ten, 2.7f, 2, 2},
        {"Index", ten, -3.f, 0, 0},
        {"Index", ten, 100.f, 9, 9},
        {"Index", ten, NAN, 0, 0},
        {"IndexL", {0, 10, 20}, 1.5f, 15, 15},
        {"IndexL", {0, 10, 20}, -0.25f, 7.5f, 7.5f},
        {"IndexL", {0, 10, 20}, 5.f, 20, 20},
        {"WrapIndex", four, -1.f, 13, 13},
        {"WrapIndex", four, 9.f, 11, 11},
        {"WrapIndex", four, -0.5f, 10, 13},
        {"FoldIndex", four, 4.f, 12, 12},
        {"FoldIndex", four, 5.f, 11, 11},
        {"FoldIndex", four, 6.f, 10, 10},
        {"FoldIndex", four, -1.f, 11, 11},
        {"FoldIndex", {7}, 5.f, 7, 7},
        {"IndexInBetween", {0, 1, 4}, 2.f, 1.3333333f, 1.3333333f},
        {"IndexInBetween", {0, 1, 4}, 5.f, 2, 2},
        {"IndexInBetween", {0, 1, 4}, -1.f, 0, 0},
        {"DetectIndex", {3, 5, 5}, 5.f, 1, 1},
        {"DetectIndex", {3, 5, 5}, 4.f, -1, -1},
    };
    for (const Case& c : cases) {
        setBuffer(0, c.table);
        auto k = run(c.unit, {scalar(0.f), control(c.x)});
        auto one = run(c.unit, {scalar(0.f), control(c.x)}, {.rate = calc_BufRate});
        const std::string what = std::string(c.unit) + " x=" + std::to_string(c.x);
        // The initial value of the block unit follows the one-sample rule, so it is held to
        // wantOne even where its block differs.
        EXPECT_FLOAT_EQ(k.first[0], c.wantOne) << what;
        for (float v : k.out[0])
            ASSERT_FLOAT_EQ(v, c.wantBlock) << what;
        EXPECT_FLOAT_EQ(one.out[0][0], c.wantOne) << what;
    }

    setBuffer(0, scale);
    // Seven degrees span an octave of 12. Degree 7 is the first entry plus 12, and -1 is the last
    // entry, 11, minus 12. A fraction goes down to the degree below: 2.9 reads degree 2, and -0.5
    // reads degree -1.
    for (auto [degree, key] : std::vector<std::pair<float, float>>{{7, 12}, {-1, -1}, {-7, -12}, {2.9f, 4}, {-0.5f, -1}}) {
        auto r = run("DegreeToKey", {scalar(0.f), control(degree), scalar(12.f)});
        EXPECT_EQ(r.out[0][0], key) << degree;
    }
}

TEST_F(BufferTest, EmptyOrTinyBuffersAreNeverRead)
{
    // Data but no samples, and a one-float table for the shaper.
    setBuffer(0, {});
    // A valid pointer beside a sample count of zero: the unit must go by the count, as the pointer
    // looks usable. Any read would let 5 through into the output. Static, so it outlives the slot
    // that points to it.
    static float sentinel = 5.f;
    mWorld->mSndBufs[0].data = &sentinel;
    for (const char* unit : {"Index", "IndexL", "WrapIndex", "FoldIndex", "DegreeToKey", "Shaper"}) {
        auto r = run(unit, {scalar(0.f), audio(0.5f), scalar(12.f)});
        for (float v : r.out[0])
            ASSERT_EQ(v, 0.f) << unit;
    }
    // A shaper point takes two floats, so one float is less than a single point.
    setBuffer(0, {3.f});
    auto s = run("Shaper", {scalar(0.f), audio(0.5f)});
    for (float v : s.out[0])
        ASSERT_EQ(v, 0.f);
}

TEST_F(BufferTest, ShaperWithChebyIdentity)
{
    setBuffer(0, std::vector<float>(1024));
    // One coefficient of 1 selects the first Chebyshev polynomial, T1(x) = x, so the shaper should
    // return its input within -1 to 1.
    const std::string args = synth_kit::OscArgs().i(6).f(1.f).bytes();
    qx_msg_iter msg(static_cast<int32_t>(args.size()), args.data());
    osc_ugens::ChebyFill(mWorld, &mWorld->mSndBufs[0], &msg);
    // An audio list gives one value a sample, so the first six samples cover the middle, both
    // halves, both overshoots and NaN.
    auto r = run("Shaper", {scalar(0.f), audio({0.f, 0.5f, -0.5f, 1.5f, -3.f, NAN})});
    EXPECT_NEAR(r.out[0][0], 0.f, 1e-6);
    EXPECT_NEAR(r.out[0][1], 0.5f, 1e-4);
    EXPECT_NEAR(r.out[0][2], -0.5f, 1e-4);
    EXPECT_NEAR(r.out[0][3], 1.f, 1e-4); // clipped to the last point
    EXPECT_NEAR(r.out[0][4], -1.f, 1e-6);
    EXPECT_NEAR(r.out[0][5], -1.f, 1e-6); // NaN reads the first point
}

TEST(Select, ChoiceIsClipped)
{
    // 1.7 is cut to 1, which picks the second source, with the value 2. Below the range and NaN
    // take the first source, above it the last. That last source runs at control rate, beside
    // audio ones.
    for (auto [which, want] : std::vector<std::pair<float, float>>{{1.7f, 2}, {-5.f, 1}, {99.f, 3}, {NAN, 1}}) {
        auto r = run("Select", {control(which), audio(1.f), audio(2.f), control(3.f)});
        for (float v : r.out[0])
            ASSERT_EQ(v, want) << which;
        auto a = run("Select", {audio(which), audio(1.f), audio(2.f), control(3.f)});
        for (float v : a.out[0])
            ASSERT_EQ(v, want) << which;
    }
}

TEST(TWindex, WeightedChoice)
{
    std::vector<float> trig;
    // The trigger goes 0, 1, 0, 1, one value a block, so it rises in every second block: 200 draws
    // in 400 blocks.
    for (int i = 0; i < 400; ++i)
        trig.push_back(static_cast<float>(i & 1));
    for (float normalize : {0.f, 1.f}) {
        // A fixed seed: the counts then do not depend on what ran before.
        harnessWorld()->mRGen[0].init(20261217);
        auto r = run("TWindex", {control(trig), control(normalize), control(0.2f), control(0.2f)}, {.blocks = 400});
        // Counts samples, not draws: a choice holds until the next trigger and so adds many
        // samples at a time.
        int counts[5] = {};
        for (float v : r.out[0]) {
            const int i = static_cast<int>(v);
            // Besides checking the outcome, this keeps the index within the five counters.
            ASSERT_TRUE(i == 0 || i == 1 || i == 4) << v;
            ++counts[i];
        }
        // The weights add up to 0.4. Normalized, they share the whole range, so a draw must land
        // on 0 or 1. As given, a draw of 0.1 gives 0, 0.3 gives 1, and 0.7 passes both weights and
        // gives 4.
        if (normalize == 1.f) {
            EXPECT_EQ(counts[4], 0);
            EXPECT_GT(counts[0], 0);
            EXPECT_GT(counts[1], 0);
        } else {
            EXPECT_GT(counts[4], counts[0] + counts[1]); // 60 % of the draws pass 0.4
        }
    }
}

} // namespace

} // namespace osc_test
