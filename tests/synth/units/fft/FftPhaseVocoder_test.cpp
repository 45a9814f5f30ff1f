// Phase-vocoder units on frames of N = 16 (seven bins) in real buffer
// records: the two conversions, each unit's rule on one and on two frames as
// tables, the units that keep state across frames, and the random ones
// against the synth's seed and trigger.

#include "QX_Graph.h"
#include "QX_RGen.h"
#include "QX_SndBuf.h"
#include "QX_World.h"
#include "synth/common/QX_fftlib.h"

#include "UnitHarness.h"

#include <gtest/gtest.h>

#include <cmath>
#include <utility>
#include <string>
#include <vector>

namespace fft_phase_vocoder_test {

namespace {

using namespace unit_harness;

// Runs phase-vocoder units on short hand-written frames and compares the floats they leave behind
// with expected tables. A test points a world buffer slot at memory the fixture owns, passes the
// slot number to the unit as its chain value, runs one or more control blocks, then reads the
// fixture's vector directly, because the units work in place. Units with memory are held in a rig
// across several steps, and random ones are checked by replaying a copy of the graph's generator
// taken before the first step.
constexpr int kBuf = 5;
constexpr int kBufB = 6;
constexpr float kPi = float(M_PI);
using Frame = std::vector<float>; // dc, nyq, then seven pairs

// The harness world outlives a single test, so the fixture saves its buffer records before the
// test and puts them back afterwards. Without that, slots 5 and 6 would keep pointing into vectors
// destroyed with the fixture.
class PVUnits : public ::testing::Test {
protected:
    void SetUp() override
    {
        World* w = harnessWorld();
        // Copies the records only, not the sample memory behind them; the data pointers are
        // restored as they were.
        mSaved.assign(w->mSndBufs, w->mSndBufs + w->mNumSndBufs);
    }
    void TearDown() override { std::copy(mSaved.begin(), mSaved.end(), harnessWorld()->mSndBufs); }
    // The slot borrows mData's storage, so unit writes show up in mData at once. A test may later
    // assign a frame of the same length to mData, which reuses the storage; a different length
    // needs another setFrame call so that pointer and sample count are renewed.
    SndBuf& setFrame(const Frame& f, int coord)
    {
        mData = f;
        SndBuf buf{};
        buf.data = mData.data();
        buf.channels = 1;
        buf.samples = int32_t(mData.size());
        buf.frames = buf.samples;
        buf.coord = coord;
        SndBuf& slot = harnessWorld()->mSndBufs[kBuf];
        slot = buf;
        return slot;
    }
    // Uses separate storage from setFrame, so frames A and B can be live together and a write to
    // the wrong one is noticed.
    SndBuf& setB(const Frame& f, int coord)
    {
        mDataB = f;
        SndBuf buf{};
        buf.data = mDataB.data();
        buf.channels = 1;
        buf.samples = int32_t(mDataB.size());
        buf.frames = buf.samples;
        buf.coord = coord;
        SndBuf& slot = harnessWorld()->mSndBufs[kBufB];
        slot = buf;
        return slot;
    }
    // At buffer rate a unit yields one output value per block, so out[0][b] is the chain value of
    // block b.
    static Options kr(int blocks = 1) { return {.blocks = blocks, .rate = calc_BufRate}; }
    std::vector<SndBuf> mSaved;
    Frame mData;
    Frame mDataB;
};

void expectFrame(const Frame& got, const Frame& want, const std::string& what, float tol = 1e-5f)
{
    // A fatal failure here returns from this helper only, which keeps the loop from indexing past
    // a shorter frame; the calling test carries on.
    ASSERT_EQ(got.size(), want.size()) << what;
    for (size_t i = 0; i < want.size(); ++i)
        EXPECT_NEAR(got[i], want[i], tol) << what << " float " << i;
}

TEST_F(PVUnits, ConversionsFollowTheTables)
{
    // The bins cover the axes, one diagonal and zero. Threshold 0 makes PV_MagAbove leave the
    // magnitudes alone, so the result shows the conversion by itself: (0, -1) becomes magnitude 1
    // at 3pi/2, not -pi/2, while DC and Nyquist stay as signed reals.
    setFrame({3.f, -2.f, 0.f, 0.f, 1.f, 0.f, -1.f, 0.f, 0.f, 1.f, 0.f, -1.f, 1.f, 1.f, 0.f, 0.f}, coord_Complex);
    auto r = run("PV_MagAbove", {control(float(kBuf)), scalar(0.f)}, kr());
    ASSERT_TRUE(r.built);
    EXPECT_EQ(harnessWorld()->mSndBufs[kBuf].coord, coord_Polar);
    expectFrame(mData,
                {3.f, -2.f, 0.f, 0.f, 1.f, 0.f, 1.f, kPi, 1.f, kPi / 2, 1.f, 3 * kPi / 2, float(std::sqrt(2.0)),
                 kPi / 4, 0.f, 0.f},
                "polar");
    // Magnitude 1 at phase -pi/2 comes back as (0, -1) through sine index 6144.
    setFrame({0.f, 0.f, 1.f, -kPi / 2, 0.f, 0.f, 0.f, 0.f, 0.f, 0.f, 0.f, 0.f, 0.f, 0.f, 0.f, 0.f}, coord_Polar);
    // PV_Conj works on complex frames, so the polar input is converted first and then its
    // imaginary part is negated: (0, -1) ends as (0, 1).
    run("PV_Conj", {control(float(kBuf))}, kr());
    EXPECT_EQ(harnessWorld()->mSndBufs[kBuf].coord, coord_Complex);
    EXPECT_NEAR(mData[2], 0.f, 1e-3f);
    EXPECT_NEAR(mData[3], 1.f, 1e-6f); // conjugated
}

TEST_F(PVUnits, ChainValuesPassOrStop)
{
    const Frame f{1.f, 1.f, 2.f, 0.5f, 0.f, 0.f, 0.f, 0.f, 0.f, 0.f, 0.f, 0.f, 0.f, 0.f, 0.f, 0.f};
    setFrame(f, coord_Polar);
    auto none = run("PV_MagSquared", {control(-1.f)}, kr());
    EXPECT_EQ(none.out[0][0], -1.f);
    EXPECT_EQ(mData, f);
    // The fraction survives in the output but is cut off for the lookup: 5.7 reads slot 5, where
    // magnitude 2 becomes 4. Rounding would have gone to slot 6.
    auto frac = run("PV_MagSquared", {control(float(kBuf) + 0.7f)}, kr());
    EXPECT_FLOAT_EQ(frac.out[0][0], float(kBuf) + 0.7f);
    EXPECT_EQ(mData[2], 4.f);
    // A buffer too small for a frame is no frame.
    setFrame({1.f, 1.f, 1.f, 1.f}, coord_Polar);
    auto tiny = run("PV_MagSquared", {control(float(kBuf))}, kr());
    EXPECT_EQ(tiny.out[0][0], -1.f);
    EXPECT_EQ(mData[2], 1.f);
}

// Each row gives a unit, its scalar arguments, an input frame in the form the unit works in, and
// the sixteen floats expected afterwards. DC and Nyquist need their own attention because they are
// signed values without a phase: clipping -3 at 2.5 gives -2.5, and PV_MagAbove compares the
// absolute value.
TEST_F(PVUnits, OneFrameRules)
{
    // Polar frame: dc -3, nyq 0.5, magnitudes 1..7 with phases 0.1 .. 0.7.
    const Frame polar{-3.f, 0.5f, 1.f, 0.1f, 2.f, 0.2f, 3.f, 0.3f, 4.f, 0.4f, 5.f, 0.5f, 6.f, 0.6f, 7.f, 0.7f};
    const Frame cx{1.f, 2.f, 1.f, 2.f, 3.f, 4.f, 5.f, 6.f, 7.f, 8.f, 9.f, 10.f, 11.f, 12.f, 13.f, 14.f};
    struct Case {
        const char* unit;
        // Passed after the buffer input in this order. For PV_RectComb they are teeth, phase and
        // width: with no teeth the phase stays put, so 0.6 against width 0.5 closes the whole
        // frame and 0.4 leaves it open.
        std::vector<float> args;
        // Points at one of the two frames above, which are never written; setFrame copies them for
        // each case.
        const Frame* in;
        int coord;
        // Edges decide several rows. PV_MagSmear counts a missing neighbour as zero but still
        // divides by three, so the top bin is (6 + 7 + 0) / 3. PV_BinShift adds bins that meet: at
        // shift -0.6 bins 0 and 1 both land on bin 0, giving (1 + 3, 2 + 4) = (4, 6). With
        // interpolation at shift 0.5, bin 1 takes half of each, (2, 3).
        Frame want;
    } cases[] = {
        {"PV_MagAbove", {3.5f}, &polar, coord_Polar,
         {0.f, 0.f, 0.f, 0.1f, 0.f, 0.2f, 0.f, 0.3f, 4.f, 0.4f, 5.f, 0.5f, 6.f, 0.6f, 7.f, 0.7f}},
        {"PV_MagBelow", {2.5f}, &polar, coord_Polar,
         {0.f, 0.5f, 1.f, 0.1f, 2.f, 0.2f, 0.f, 0.3f, 0.f, 0.4f, 0.f, 0.5f, 0.f, 0.6f, 0.f, 0.7f}},
        {"PV_MagClip", {2.5f}, &polar, coord_Polar,
         {-2.5f, 0.5f, 1.f, 0.1f, 2.f, 0.2f, 2.5f, 0.3f, 2.5f, 0.4f, 2.5f, 0.5f, 2.5f, 0.6f, 2.5f, 0.7f}},
        {"PV_MagSquared", {}, &polar, coord_Polar,
         {9.f, 0.25f, 1.f, 0.1f, 4.f, 0.2f, 9.f, 0.3f, 16.f, 0.4f, 25.f, 0.5f, 36.f, 0.6f, 49.f, 0.7f}},
        {"PV_PhaseShift90", {}, &cx, coord_Complex,
         {1.f, 2.f, -2.f, 1.f, -4.f, 3.f, -6.f, 5.f, -8.f, 7.f, -10.f, 9.f, -12.f, 11.f, -14.f, 13.f}},
        {"PV_PhaseShift270", {}, &cx, coord_Complex,
         {1.f, 2.f, 2.f, -1.f, 4.f, -3.f, 6.f, -5.f, 8.f, -7.f, 10.f, -9.f, 12.f, -11.f, 14.f, -13.f}},
        {"PV_Conj", {}, &cx, coord_Complex,
         {1.f, 2.f, 1.f, -2.f, 3.f, -4.f, 5.f, -6.f, 7.f, -8.f, 9.f, -10.f, 11.f, -12.f, 13.f, -14.f}},
        // wipe 0.5 of 7 bins: w = 3 clears DC and bins 0 .. 2.
        {"PV_BrickWall", {0.5f}, &cx, coord_Complex,
         {0.f, 2.f, 0.f, 0.f, 0.f, 0.f, 0.f, 0.f, 7.f, 8.f, 9.f, 10.f, 11.f, 12.f, 13.f, 14.f}},
        {"PV_BrickWall", {-0.5f}, &cx, coord_Complex,
         {1.f, 0.f, 1.f, 2.f, 3.f, 4.f, 5.f, 6.f, 7.f, 8.f, 0.f, 0.f, 0.f, 0.f, 0.f, 0.f}},
        {"PV_BrickWall", {-2.f}, &cx, coord_Complex, Frame(16, 0.f)},
        {"PV_RectComb", {0.f, 0.6f, 0.5f}, &cx, coord_Complex, Frame(16, 0.f)},
        {"PV_RectComb", {0.f, 0.4f, 0.5f}, &cx, coord_Complex, cx},
        // Two teeth over 8 steps: phase 0, 0.25, 0.5, 0.75, 0, ... closed above 0.5.
        {"PV_RectComb", {2.f, 0.f, 0.5f}, &cx, coord_Complex,
         {1.f, 2.f, 1.f, 2.f, 3.f, 4.f, 0.f, 0.f, 7.f, 8.f, 9.f, 10.f, 11.f, 12.f, 0.f, 0.f}},
        {"PV_PhaseShift", {1.f, 0.f}, &polar, coord_Polar,
         {-3.f, 0.5f, 1.f, 1.1f, 2.f, 1.2f, 3.f, 1.3f, 4.f, 1.4f, 5.f, 1.5f, 6.f, 1.6f, 7.f, 1.7f}},
        {"PV_MagSmear", {1.f}, &polar, coord_Polar,
         {-3.f, 0.5f, 1.f, 0.1f, 2.f, 0.2f, 3.f, 0.3f, 4.f, 0.4f, 5.f, 0.5f, 6.f, 0.6f, 13.f / 3.f, 0.7f}},
        {"PV_MagSmear", {0.f}, &polar, coord_Polar, polar},
        {"PV_MagShift", {1.f, 1.f}, &polar, coord_Polar,
         {-3.f, 0.5f, 0.f, 0.1f, 1.f, 0.2f, 2.f, 0.3f, 3.f, 0.4f, 4.f, 0.5f, 5.f, 0.6f, 6.f, 0.7f}},
        {"PV_MagShift", {1.f, 0.f}, &polar, coord_Polar, polar},
        {"PV_BinShift", {1.f, -0.6f, 0.f}, &cx, coord_Complex,
         {1.f, 2.f, 4.f, 6.f, 5.f, 6.f, 7.f, 8.f, 9.f, 10.f, 11.f, 12.f, 13.f, 14.f, 0.f, 0.f}},
        {"PV_BinShift", {1.f, 0.5f, 1.f}, &cx, coord_Complex,
         {1.f, 2.f, 0.5f, 1.f, 2.f, 3.f, 4.f, 5.f, 6.f, 7.f, 8.f, 9.f, 10.f, 11.f, 12.f, 13.f}},
    };
    for (const Case& c : cases) {
        // Reloads the frame for every case, since the previous unit has changed it in place.
        setFrame(*c.in, c.coord);
        std::vector<In> inputs{control(float(kBuf))};
        for (float a : c.args)
            inputs.push_back(scalar(a));
        auto r = run(c.unit, inputs, kr());
        ASSERT_TRUE(r.built) << c.unit;
        // The chain value must come out unchanged, so that the next unit in a chain finds the same
        // buffer.
        EXPECT_EQ(r.out[0][0], float(kBuf)) << c.unit;
        expectFrame(mData, c.want, std::string(c.unit) + " " + std::to_string(c.args.empty() ? 0.f : c.args[0]));
    }
}

TEST_F(PVUnits, LocalMaxKeepsStrictPeaks)
{
    // Magnitudes 1, 3, 1, 2, 2, 1, 0.5 with all phases zero. Threshold 0 takes the level test out
    // of play and leaves the neighbour comparison to decide.
    setFrame({0.f, 0.f, 1.f, 0.f, 3.f, 0.f, 1.f, 0.f, 2.f, 0.f, 2.f, 0.f, 1.f, 0.f, 0.5f, 0.f}, coord_Polar);
    run("PV_LocalMax", {control(float(kBuf)), scalar(0.f)}, kr());
    // Equal neighbours both stay; each bin is compared with its left
    // neighbour as already thinned, so the top bin outlives the zeroed 1.
    expectFrame(mData, {0.f, 0.f, 0.f, 0.f, 3.f, 0.f, 0.f, 0.f, 2.f, 0.f, 2.f, 0.f, 0.f, 0.f, 0.5f, 0.f}, "peaks");
}

TEST_F(PVUnits, StateAcrossFrames)
{
    // Integrating phase shift: s, 2s, 3s on successive frames.
    const Frame zero(16, 0.f);
    setFrame(zero, coord_Polar);
    // One rig is kept for all three steps because the accumulated shift lives in the unit; a fresh
    // run for each frame would give 0.5 every time.
    UnitRig shift("PV_PhaseShift", {control(float(kBuf)), scalar(0.5f), scalar(1.f)}, kr());
    for (int k = 1; k <= 3; ++k) {
        // Clears the last result first, so that the phase read back is the unit's own total, 0.5,
        // 1.0, 1.5, and not that total added to earlier output.
        mData = zero;
        shift.step();
        EXPECT_FLOAT_EQ(mData[3], 0.5f * float(k)) << k;
    }

    // Freeze from the start: the first frame passes and is then repeated.
    const Frame a{1.f, 2.f, 3.f, 0.1f, 4.f, 0.2f, 5.f, 0.3f, 6.f, 0.4f, 7.f, 0.5f, 8.f, 0.6f, 9.f, 0.7f};
    // Differs from the first frame in DC and the seven magnitudes, the even floats. If the freeze
    // failed, the 100s would show through.
    Frame b = a;
    for (size_t i = 0; i < 16; i += 2)
        b[i] = 100.f;
    setFrame(a, coord_Polar);
    UnitRig freeze("PV_MagFreeze", {control(float(kBuf)), control(1.f)}, kr());
    freeze.step();
    expectFrame(mData, a, "first frame");
    // Same length, so the buffer record still points at this data and the held unit sees it as the
    // next frame.
    mData = b;
    freeze.step();
    for (size_t i = 0; i < 16; i += 2)
        EXPECT_EQ(mData[i], a[i]) << i;
    EXPECT_EQ(mData[3], b[3]) << "phases run on";

    // A scratch frame made for 16 floats skips a frame of 32.
    setFrame(a, coord_Polar);
    UnitRig smear("PV_MagSmear", {control(float(kBuf)), scalar(1.f)}, kr());
    smear.step();
    Frame big(32, 1.f);
    // A peak in bin 1 makes smearing visible: had the frame been processed, that bin would become
    // (1 + 9 + 1) / 3.
    big[4] = 9.f;
    setFrame(big, coord_Polar);
    smear.step();
    // Skipping is not the same as stopping: the chain value still passes, with the frame
    // untouched.
    EXPECT_EQ(smear.out(0)[0], float(kBuf));
    EXPECT_EQ(mData, big);
}

// The result lands in A's buffer and B is only read. The frames hold ties, zeros and sign
// differences on purpose, as these are where the rules could go either way.
TEST_F(PVUnits, TwoFrameRules)
{
    const Frame pa{2.f, -2.f, 1.f, 0.1f, 4.f, 0.2f, 3.f, 0.3f, 4.f, 0.4f, 5.f, 0.5f, 6.f, 0.6f, 7.f, 0.7f};
    const Frame pb{-1.f, 0.f, 2.f, 1.1f, 2.f, 1.2f, 3.f, 1.3f, 8.f, 1.4f, 0.f, 1.5f, 1.f, 1.6f, 9.f, 1.7f};
    const Frame ca{1.f, 2.f, 1.f, 2.f, 3.f, 4.f, 0.f, 1.f, 1.f, 0.f, 2.f, 2.f, 5.f, 0.f, 1.f, 1.f};
    const Frame cb{2.f, 4.f, 1.f, 1.f, 0.f, 1.f, 2.f, 0.f, 1.f, 0.f, 1.f, -1.f, 1.f, 0.f, 0.f, 1.f};
    struct Case {
        const char* unit;
        std::vector<float> args;
        // In the polar pair, bin 2 has magnitude 3 in both frames, and PV_Min and PV_Max then keep
        // A's phase 0.3. PV_CopyPhase gives A's DC and Nyquist the signs of B's, a zero counting
        // as positive: 2 with -1 gives -2, and -2 with 0 gives 2.
        const Frame *a, *b;
        int coord;
        // PV_MagDiv raises divisors below its floor of 0.5, and DC is compared with its sign, so 2
        // over -1 becomes 2 / 0.5 = 4. PV_BinWipe at 0.5 takes B's DC and its lowest three bins,
        // int(0.5 * 7) = 3; at -0.5 it takes B's Nyquist and top three.
        Frame want;
    } cases[] = {
        {"PV_CopyPhase", {}, &pa, &pb, coord_Polar,
         {-2.f, 2.f, 1.f, 1.1f, 4.f, 1.2f, 3.f, 1.3f, 4.f, 1.4f, 5.f, 1.5f, 6.f, 1.6f, 7.f, 1.7f}},
        {"PV_Min", {}, &pa, &pb, coord_Polar,
         {-1.f, 0.f, 1.f, 0.1f, 2.f, 1.2f, 3.f, 0.3f, 4.f, 0.4f, 0.f, 1.5f, 1.f, 1.6f, 7.f, 0.7f}},
        {"PV_Max", {}, &pa, &pb, coord_Polar,
         {2.f, -2.f, 2.f, 1.1f, 4.f, 0.2f, 3.f, 0.3f, 8.f, 1.4f, 5.f, 0.5f, 6.f, 0.6f, 9.f, 1.7f}},
        {"PV_MagMul", {}, &pa, &pb, coord_Polar,
         {-2.f, -0.f, 2.f, 0.1f, 8.f, 0.2f, 9.f, 0.3f, 32.f, 0.4f, 0.f, 0.5f, 6.f, 0.6f, 63.f, 0.7f}},
        {"PV_MagDiv", {0.5f}, &pa, &pb, coord_Polar,
         {4.f, -4.f, 0.5f, 0.1f, 2.f, 0.2f, 1.f, 0.3f, 0.5f, 0.4f, 10.f, 0.5f, 6.f, 0.6f, 7.f / 9.f, 0.7f}},
        // (1+2i)(1+i) = -1+3i, (3+4i)(i) = -4+3i, (i)(2) = 2i, (1)(1) = 1, (2+2i)(1-i) = 4, 5, (1+i)(i) = -1+i
        {"PV_Mul", {}, &ca, &cb, coord_Complex,
         {2.f, 8.f, -1.f, 3.f, -4.f, 3.f, 0.f, 2.f, 1.f, 0.f, 4.f, 0.f, 5.f, 0.f, -1.f, 1.f}},
        {"PV_Add", {}, &ca, &cb, coord_Complex,
         {3.f, 6.f, 2.f, 3.f, 3.f, 5.f, 2.f, 1.f, 2.f, 0.f, 3.f, 1.f, 6.f, 0.f, 1.f, 2.f}},
        // (1+2i)/(1+i) = 1.5+0.5i, (3+4i)/i = 4-3i, i/2 = 0.5i, 1, (2+2i)/(1-i) = 2i, 5, (1+i)/i = 1-i
        {"PV_Div", {}, &ca, &cb, coord_Complex,
         {0.5f, 0.5f, 1.5f, 0.5f, 4.f, -3.f, 0.f, 0.5f, 1.f, 0.f, 0.f, 2.f, 5.f, 0.f, 1.f, -1.f}},
        {"PV_BinWipe", {0.5f}, &ca, &cb, coord_Complex,
         {2.f, 2.f, 1.f, 1.f, 0.f, 1.f, 2.f, 0.f, 1.f, 0.f, 2.f, 2.f, 5.f, 0.f, 1.f, 1.f}},
        {"PV_BinWipe", {-0.5f}, &ca, &cb, coord_Complex,
         {1.f, 4.f, 1.f, 2.f, 3.f, 4.f, 0.f, 1.f, 1.f, 0.f, 1.f, -1.f, 1.f, 0.f, 0.f, 1.f}},
        {"PV_RectComb2", {0.f, 0.5f, 0.25f}, &ca, &cb, coord_Complex, cb},
        {"PV_RectComb2", {0.f, 0.5f, 0.75f}, &ca, &cb, coord_Complex, ca},
    };
    for (const Case& c : cases) {
        setFrame(*c.a, c.coord);
        setB(*c.b, c.coord);
        std::vector<In> inputs{control(float(kBuf)), control(float(kBufB))};
        for (float a : c.args)
            inputs.push_back(scalar(a));
        auto r = run(c.unit, inputs, kr());
        ASSERT_TRUE(r.built) << c.unit;
        EXPECT_EQ(r.out[0][0], float(kBuf)) << c.unit;
        expectFrame(mData, c.want, c.unit);
        // Catches a unit that writes its result, or a conversion, into the second frame.
        expectFrame(mDataB, *c.b, std::string(c.unit) + " leaves B");
    }
}

TEST_F(PVUnits, TwoFrameChainsAndSizes)
{
    const Frame a{1.f, 2.f, 3.f, 4.f, 5.f, 6.f, 7.f, 8.f, 9.f, 10.f, 11.f, 12.f, 13.f, 14.f, 15.f, 16.f};
    setFrame(a, coord_Polar);
    // Starts in the other form, so the later check proves that PV_Copy carries the coordinate mark
    // along with the floats.
    setB(Frame(16, 0.f), coord_Complex);
    auto copy = run("PV_Copy", {control(float(kBuf)), control(float(kBufB))}, kr());
    // The first output is checked too, since a unit built later in the chain looks up its buffer
    // from that value.
    EXPECT_EQ(copy.first[0], float(kBufB));
    EXPECT_EQ(copy.out[0][0], float(kBufB));
    EXPECT_EQ(mDataB, a);
    EXPECT_EQ(harnessWorld()->mSndBufs[kBufB].coord, coord_Polar);

    // A missing frame on either side stops the chain, and A must keep its contents exactly.
    auto none = run("PV_Add", {control(float(kBuf)), control(-1.f)}, kr());
    EXPECT_EQ(none.out[0][0], -1.f);
    EXPECT_EQ(mData, a);

    setB(Frame(32, 1.f), coord_Polar);
    // Both buffers exist here but their sizes differ. The unit skips the addition and still passes
    // A on, unlike the -1 case above.
    auto sizes = run("PV_Add", {control(float(kBuf)), control(float(kBufB))}, kr());
    EXPECT_EQ(sizes.out[0][0], float(kBuf));
    EXPECT_EQ(mData, a);
}

// The order shuffle of the random units, replayed on a copy of the generator.
std::vector<int> order(RGen& rgen, int n)
{
    std::vector<int> o(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i)
        o[size_t(i)] = i;
    for (int i = 0; i < n; ++i)
        std::swap(o[size_t(i)], o[size_t(int(float(n - i) * rgen.frand()))]);
    return o;
}

TEST_F(PVUnits, RandomChoicesFollowTheSeedAndTheTrigger)
{
    const Frame f{1.f, 1.f, 1.f, 1.f, 2.f, 2.f, 3.f, 3.f, 4.f, 4.f, 5.f, 5.f, 6.f, 6.f, 7.f, 7.f};
    setFrame(f, coord_Complex);
    // wipe 3/7 clears three bins in the order the synth's generator gives;
    // the trigger rises in block 2 and holds, so only block 2 chooses again.
    UnitRig comb("PV_RandComb", {control(float(kBuf)), scalar(3.f / 7.f + 0.01f), control({0.f, 0.f, 1.f, 1.f})},
                 kr());
    // Must be copied after the unit is built and before its first step, so that the replay begins
    // at the same generator state. The small 0.01 in the wipe keeps 7 * 3/7 from truncating to 2.
    RGen copy = *comb.graph()->mRGen;
    std::vector<std::vector<int>> choices{order(copy, 7)};
    choices.push_back(order(copy, 7));
    // Which of the two shuffles holds in each block; the second replaces the first when the
    // trigger rises in block 2.
    const int pick[] = {0, 0, 1, 1};
    for (int b = 0; b < 4; ++b) {
        mData = f;
        comb.step();
        Frame want = f;
        for (int k = 0; k < 3; ++k) {
            // The first three entries of the shuffle are the bins cleared; the offset of 2 steps
            // over DC and Nyquist.
            const size_t i = size_t(choices[size_t(pick[b])][size_t(k)]);
            want[2 + 2 * i] = want[3 + 2 * i] = 0.f;
        }
        expectFrame(mData, want, "block " + std::to_string(b), 0.f);
    }
    // Equal state shows that the held trigger in block 3 and the blocks without one drew nothing.
    EXPECT_EQ(comb.graph()->mRGen->s1, copy.s1) << "two choices, no more";

    mData = f;
    run("PV_RandComb", {control(float(kBuf)), scalar(1.f), control(0.f)}, kr());
    // A full wipe also clears DC and Nyquist, which the partial wipe above leaves alone.
    EXPECT_EQ(mData, Frame(16, 0.f));

    // RandWipe takes every bin of B but keeps A's DC and Nyquist.
    setFrame(f, coord_Complex);
    setB(Frame(16, 9.f), coord_Complex);
    run("PV_RandWipe", {control(float(kBuf)), control(float(kBufB)), scalar(1.f), control(0.f)}, kr());
    Frame want(16, 9.f);
    want[0] = want[1] = 1.f;
    EXPECT_EQ(mData, want);
}

TEST_F(PVUnits, DiffuserAndScramble)
{
    const Frame f{1.f, 1.f, 1.f, 0.f, 2.f, 0.f, 3.f, 0.f, 4.f, 0.f, 5.f, 0.f, 6.f, 0.f, 7.f, 0.f};
    setFrame(f, coord_Polar);
    UnitRig diff("PV_Diffuser", {control(float(kBuf)), control(0.5f)}, kr());
    RGen copy = *diff.graph()->mRGen;
    diff.step();
    for (int i = 0; i < 7; ++i) {
        // Multiplied in double and narrowed once, as the comparison is exact. Input 0.5 covers
        // int(0.5 * 7) = 3 bins, so the phases from bin 3 up remain zero.
        const float shift = float(double(copy.frand()) * 6.283185307179586);
        EXPECT_EQ(mData[size_t(3 + 2 * i)], i < 3 ? shift : 0.f) << i;
    }

    // Width 0 sends every bin to itself; wipe 0 scrambles none.
    for (auto [wipe, width] : {std::pair{2.f, 0.f}, std::pair{0.f, 0.5f}}) {
        setFrame(f, coord_Complex);
        run("PV_BinScramble", {control(float(kBuf)), scalar(wipe), scalar(width), control(0.f)}, kr());
        EXPECT_EQ(mData, f) << wipe << " " << width;
    }
    // A full scramble keeps DC and Nyquist and draws every bin from the frame.
    setFrame(f, coord_Complex);
    run("PV_BinScramble", {control(float(kBuf)), scalar(2.f), scalar(1.f), control(0.f)}, kr());
    EXPECT_EQ(mData[0], 1.f);
    EXPECT_EQ(mData[1], 1.f);
    for (int i = 0; i < 7; ++i) {
        // Input magnitudes are the whole numbers 1 to 7, so a zeroed or blended bin fails. Repeats
        // are accepted, because bins may draw the same source.
        const float m = mData[size_t(2 + 2 * i)];
        EXPECT_TRUE(m >= 1.f && m <= 7.f && m == std::floor(m)) << i;
    }
}

TEST_F(PVUnits, MagNoiseDrawsFromTheSynthsGenerator)
{
    // With every float at 1 the output equals the random factor itself, which allows an exact
    // comparison.
    const Frame f{1.f, 1.f, 1.f, 1.f, 1.f, 1.f, 1.f, 1.f, 1.f, 1.f, 1.f, 1.f, 1.f, 1.f, 1.f, 1.f};
    setFrame(f, coord_Complex);
    UnitRig noise("PV_MagNoise", {control(float(kBuf))}, kr());
    RGen copy = *noise.graph()->mRGen;
    noise.step();
    for (int i = 0; i < 7; ++i) {
        // One draw scales both halves of a bin. DC and Nyquist draw last, after the seven bins, so
        // the order of these reads matters.
        const float r = copy.frand2();
        EXPECT_EQ(mData[size_t(2 + 2 * i)], r) << i;
        EXPECT_EQ(mData[size_t(3 + 2 * i)], r) << i;
    }
    EXPECT_EQ(mData[0], copy.frand2());
    EXPECT_EQ(mData[1], copy.frand2());
    EXPECT_EQ(noise.graph()->mRGen->s1, copy.s1);
}

} // namespace

} // namespace fft_phase_vocoder_test
