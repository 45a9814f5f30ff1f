// Dynamic stochastic synthesis: the step distributions, the folds that keep
// breakpoints in range, and the three units run in a real world.

#include "QX_RGen.h"
#include "QX_Unit.h"
#include "QX_World.h"

#include "UnitHarness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

float Gendyn_distribution(int which, float a, float f);
float Gendyn_mirroring(float lower, float upper, float x);

namespace noise_gendyn_test {

using namespace unit_harness;

namespace {

// The leading fields of the Gendy1 record, to set breakpoints directly.
struct Gendy1View : Unit {
    double mPhase;
    float mFreqMul, mAmp, mNextAmp, mSpeed, mDur;
    int mMemorySize, mIndex;
    float* mMemoryAmp;
    float* mMemoryDur;
};

TEST(Gendyn, DistributionsAtFixedDraws)
{
    // Expected values from the formulas in double precision (separate script).
    struct Case {
        int which;
        float a, f, want;
    };
    const std::vector<Case> cases = {
        {0, 0.5f, 0.8f, 0.6f},          // linear
        {7, 0.5f, 0.8f, 0.6f},          // unknown numbers are linear
        {1, 0.5f, 0.8f, 0.21608655f},   // Cauchy
        {1, 1.f, 1.f, 1.f},             // Cauchy at its end: 0.1 tan(atan 10)
        {2, 0.5f, 0.8f, 0.56364091f},   // logistic
        {2, 1.f, 0.5f, 0.f},
        {3, 0.5f, 0.8f, -0.90768839f},  // hyperbolic cosine
        {4, 0.5f, 0.8f, 0.64203952f},   // arcsine
        {5, 0.5f, 0.8f, 0.47413390f},   // exponential
        {5, 1.f, 0.f, -1.f},
        {6, 0.3f, 0.1f, -0.4f},         // external: the parameter, whatever the draw
        {6, 0.3f, 0.9f, -0.4f},
        {6, 0.f, 0.5f, -0.9998f},       // parameter floored at 0.0001
        {6, 5.f, 0.5f, 1.f},            // and capped at 1
    };
    for (const auto& c : cases)
        EXPECT_NEAR(Gendyn_distribution(c.which, c.a, c.f), c.want, 2e-6) << c.which << " " << c.a << " " << c.f;
}

TEST(Gendyn, MirroringReflectsAtBothEnds)
{
    struct Case {
        float lo, hi, x, want;
    };
    const std::vector<Case> cases = {
        {-1.f, 1.f, 0.3f, 0.3f}, {-1.f, 1.f, 1.5f, 0.5f},  {-1.f, 1.f, -1.5f, -0.5f},
        {-1.f, 1.f, 4.5f, 0.5f}, {-1.f, 1.f, -5.5f, -0.5f}, {0.f, 1.f, -0.3f, 0.3f},
        {0.f, 1.f, 2.25f, 0.25f}, {0.f, 1.f, 2.5f, 0.5f},  {0.01f, 1.f, 1.2f, 0.8f},
        {0.01f, 1.f, -0.99f, 0.99f},
    };
    for (const auto& c : cases) {
        const float y = Gendyn_mirroring(c.lo, c.hi, c.x);
        EXPECT_NEAR(y, c.want, 1e-6) << c.x << " in [" << c.lo << ", " << c.hi << "]";
        EXPECT_TRUE(y >= c.lo && y <= c.hi) << c.x;
    }
}

// Gendy1 inputs: ampdist, durdist, adparam, ddparam, minfreq, maxfreq,
// ampscale, durscale, allocated, used.
std::vector<In> gendy1Inputs(float ampscale, float durscale, float allocated = 1.f, float used = 0.f)
{
    // Below 600 Hz a block of 64 holds at most one breakpoint.
    return {scalar(6.f), scalar(6.f), scalar(1.f), scalar(1.f), scalar(100.f), scalar(600.f),
            scalar(ampscale), scalar(durscale), scalar(allocated), scalar(used)};
}

TEST(Gendyn, Gendy1BreakpointFoldsFollowTheWalksRule)
{
    // With the external distribution at parameter 1 every step is +1 times
    // its scale, so each breakpoint lands where the table says.
    struct Case {
        float amp0, ampscale, wantAmp;
        float dur0, durscale, wantDur;
    };
    const std::vector<Case> cases = {
        {0.5f, 2.f, -0.5f, 1.f, 1.5f, 1.5f},    // 2.5 reflects to -0.5; duration 2.5 gives 2 - 0.5
        {0.5f, -4.f, 0.5f, 0.2f, -1.f, 0.8f},   // -3.5 lifted to 0.5; -0.8 to 0.8
        {0.5f, -6.f, -1.5f, 0.2f, -1.4f, 1.2f}, // -5.5 lifted to -1.5 stays there; -1.2 gives 2 - 0.8
        {0.5f, 3.f, -0.5f, 0.5f, 3.f, 0.5f},    // 3.5 comes down by a period; 3.5 gives 2 - 1.5
        {0.f, 0.5f, 0.5f, 0.3f, 0.2f, 0.5f},    // inside: unchanged sums
        {0.9f, 0.2f, 0.9f, 0.9f, 0.2f, 0.9f},   // just past the top: 1.1 comes back to 0.9
    };
    for (const auto& c : cases) {
        // Durations up to 1.5 reach 850 Hz: 32 samples hold one breakpoint.
        UnitRig rig("Gendy1", gendy1Inputs(c.ampscale, c.durscale), {.blockSize = 32});
        ASSERT_TRUE(rig.built());
        auto* g = static_cast<Gendy1View*>(rig.unit());
        ASSERT_EQ(g->mMemorySize, 1);
        g->mMemoryAmp[0] = c.amp0;
        g->mMemoryDur[0] = c.dur0;
        rig.step(); // the first sample reaches a breakpoint at once
        EXPECT_NEAR(g->mMemoryAmp[0], c.wantAmp, 1e-6) << c.amp0 << " + " << c.ampscale;
        EXPECT_NEAR(g->mMemoryDur[0], c.wantDur, 1e-6) << c.dur0 << " + " << c.durscale;
        // A duration above 1 drives the frequency past the maximum.
        const float speed = 1.f * (g->mFreqMul * (100.f + g->mMemoryDur[0] * 500.f));
        EXPECT_FLOAT_EQ(g->mSpeed, speed);
        // The polygon runs from the old next amplitude (0) to the new one.
        EXPECT_NEAR(rig.out(0)[1], speed * c.wantAmp, 1e-6);
        for (int i = 0; i < 32; ++i)
            ASSERT_TRUE(rig.out(0)[i] >= std::min(0.f, c.wantAmp) && rig.out(0)[i] <= std::max(0.f, c.wantAmp));
    }
}

TEST(Gendyn, CountsSeedsAndAllocationFailure)
{
    for (float allocated : {0.f, -3.f}) {
        UnitRig rig("Gendy1", gendy1Inputs(0.1f, 0.1f, allocated));
        EXPECT_EQ(static_cast<Gendy1View*>(rig.unit())->mMemorySize, 1) << allocated;
    }
    // Used counts outside 1..allocated visit all breakpoints.
    for (float used : {0.f, -1.f, 99.f}) {
        UnitRig rig("Gendy1", {scalar(1.f), scalar(1.f), scalar(0.5f), scalar(0.5f), scalar(4000.f),
                               scalar(8000.f), scalar(0.3f), scalar(0.3f), scalar(5.f), scalar(used)},
                   {.blockSize = 1});
        std::vector<int> visited(5, 0);
        auto* g = static_cast<Gendy1View*>(rig.unit());
        for (int b = 0; b < 200; ++b) {
            rig.step();
            visited[g->mIndex] = 1;
        }
        EXPECT_EQ(visited, std::vector<int>(5, 1)) << used;
    }

    // The same seed gives the same waveform.
    for (const char* kind : {"Gendy1", "Gendy2", "Gendy3"}) {
        std::vector<In> in = {scalar(1.f), scalar(2.f), scalar(0.5f), scalar(0.5f), scalar(400.f), scalar(800.f),
                              scalar(0.5f), scalar(0.5f), scalar(12.f), scalar(12.f), scalar(1.17f), scalar(0.31f)};
        if (std::string(kind) == "Gendy3") // frequency, scales, counts
            in = {scalar(1.f), scalar(2.f), scalar(0.5f), scalar(0.5f), scalar(400.f), scalar(0.5f),
                  scalar(0.5f), scalar(12.f), scalar(12.f)};
        harnessWorld()->mRGen[0].init(3);
        auto a = run(kind, in, {.blocks = 8});
        harnessWorld()->mRGen[0].init(3);
        auto b = run(kind, in, {.blocks = 8});
        ASSERT_TRUE(a.built) << kind;
        EXPECT_EQ(a.out[0], b.out[0]) << kind;
        EXPECT_EQ(a.first[0], 0.f) << kind;
        float peak = 0.f;
        for (float v : a.out[0]) {
            ASSERT_TRUE(std::isfinite(v)) << kind;
            peak = std::max(peak, std::fabs(v));
        }
        EXPECT_GT(peak, 0.f) << kind;
        EXPECT_LE(peak, 1.f) << kind;
    }

    // A breakpoint ring too large for the pool: silent and done.
    for (const char* kind : {"Gendy1", "Gendy2", "Gendy3"}) {
        std::vector<In> in = {scalar(1.f), scalar(1.f), scalar(0.5f), scalar(0.5f), scalar(400.f), scalar(800.f),
                              scalar(0.5f), scalar(1e9f), scalar(1e9f), scalar(1e9f), scalar(1.f), scalar(1.f)};
        auto r = run(kind, in, {.blocks = 2});
        ASSERT_TRUE(r.built) << kind;
        EXPECT_TRUE(r.done) << kind;
        for (float v : r.out[0])
            ASSERT_EQ(v, 0.f) << kind;
    }
}

// Gendy1 and Gendy2 sample by sample from their breakpoint rules, every
// breakpoint the phase has passed taking its walk. Inputs as gendyInputs.
struct GendyModel {
    bool second; // Gendy2
    std::vector<float> p; // the inputs
    RGen rg;
    std::vector<float> amp, dur, ampStep, durStep;
    double phase = 1.0;
    float a = 0.f, next = 0.f, speed = 100.f;
    int index = 0;
    float freqmul = 1.f / 48000.f;

    GendyModel(bool inSecond, std::vector<float> inInputs, RGen inRg)
        : second(inSecond), p(std::move(inInputs)), rg(inRg)
    {
        const int size = int(p[8]);
        for (int i = 0; i < size; ++i) {
            amp.push_back(2.f * rg.frand() - 1.f);
            dur.push_back(rg.frand());
            if (second) {
                ampStep.push_back(2.f * rg.frand() - 1.f);
                durStep.push_back(2.f * rg.frand() - 1.f);
            }
        }
    }
    static float foldAmp(float x)
    {
        if (x >= -1.f && x <= 1.f)
            return x;
        if (x < 0.f)
            x += 4.f;
        x = std::fmod(x, 4.f);
        return x > 1.f ? (x < 3.f ? 2.f - x : x - 4.f) : x;
    }
    static float foldDur(float x)
    {
        if (x >= 0.f && x <= 1.f)
            return x;
        if (x < 0.f)
            x += 2.f;
        return 2.f - std::fmod(x, 2.f);
    }
    void breakpoint()
    {
        const int n = int(amp.size());
        const int wa = int(p[0]), wd = int(p[1]);
        const float lo = p[4], hi = p[5];
        index = (index + 1) % n;
        if (!second) {
            a = next;
            next = amp[size_t(index)] = foldAmp(amp[size_t(index)] + p[6] * Gendyn_distribution(wa, p[2], rg.frand()));
            const float d = dur[size_t(index)] = foldDur(dur[size_t(index)] + p[7] * Gendyn_distribution(wd, p[3], rg.frand()));
            speed = float(n) * (freqmul * (lo + d * (hi - lo)));
            return;
        }
        const size_t k = size_t(index);
        const float r = std::fmod(a * p[10] + p[11], 1.0f);
        ampStep[k] = Gendyn_mirroring(-1.f, 1.f, ampStep[k] + Gendyn_distribution(wa, p[2], std::fabs(r)));
        amp[k] = Gendyn_mirroring(-1.f, 1.f, amp[k] + p[6] * ampStep[k]);
        durStep[k] = Gendyn_mirroring(-1.f, 1.f, durStep[k] + Gendyn_distribution(wd, p[3], rg.frand()));
        dur[k] = Gendyn_mirroring(0.f, 1.f, dur[k] + p[7] * durStep[k]);
        a = next;
        next = amp[k];
        speed = float(n) * ((lo + (hi - lo) * dur[k]) * freqmul);
    }
    float sample()
    {
        while (phase >= 1.0) {
            phase -= 1.0;
            breakpoint();
        }
        const float out = float((1.0 - phase) * a + phase * next);
        phase += speed;
        return out;
    }
};

std::vector<In> scalars(const std::vector<float>& inValues)
{
    std::vector<In> in;
    for (float v : inValues)
        in.push_back(scalar(v));
    return in;
}

TEST(Gendyn, Gendy1AndGendy2FollowTheirRulesAtAnyBreakpointRate)
{
    // ampdist, durdist, adparam, ddparam, minfreq, maxfreq, ampscale,
    // durscale, allocated, used (, Gendy2's multiplier and increment).
    struct Case {
        const char* what;
        bool second;
        std::vector<float> in;
    };
    const std::vector<Case> cases = {
        {"ordinary", false, {1.f, 2.f, 0.5f, 0.5f, 400.f, 800.f, 0.5f, 0.5f, 12.f, 12.f}},
        {"ordinary, wide walk", false, {0.f, 0.f, 0.5f, 0.5f, 30.f, 3000.f, 1.f, 1.f, 12.f, 12.f}},
        {"ordinary", true, {1.f, 2.f, 0.5f, 0.5f, 400.f, 800.f, 0.5f, 0.5f, 12.f, 12.f, 1.17f, 0.31f}},
        // Up to 2.5 breakpoints per sample, then up to 30 per sample.
        {"4 breakpoints to 30 kHz", true, {3.f, 4.f, 0.7f, 0.2f, 30.f, 30000.f, 1.f, 1.f, 4.f, 4.f, 1.17f, 0.31f}},
        {"wide range", false, {1.f, 1.f, 1.f, 1.f, 100.f, 120000.f, 1.f, 1.f, 12.f, 12.f}},
    };
    for (const auto& c : cases) {
        const char* kind = c.second ? "Gendy2" : "Gendy1";
        harnessWorld()->mRGen[0].init(11);
        GendyModel model(c.second, c.in, harnessWorld()->mRGen[0]);
        auto r = run(kind, scalars(c.in), {.blocks = 1500}); // 2 s
        ASSERT_TRUE(r.built) << kind;
        float peak = 0.f;
        for (size_t i = 0; i < r.out[0].size(); ++i) {
            const float want = model.sample();
            ASSERT_EQ(r.out[0][i], want) << kind << " " << c.what << ", sample " << i;
            peak = std::max(peak, std::fabs(r.out[0][i]));
        }
        EXPECT_LE(peak, 1.f) << kind << " " << c.what;
    }

    // A frequency of any size costs bounded work and leaves the output
    // between its breakpoints.
    for (const char* kind : {"Gendy1", "Gendy2"}) {
        auto r = run(kind, scalars({1.f, 1.f, 0.5f, 0.5f, 1e30f, 1e30f, 0.5f, 0.5f, 12.f, 12.f, 1.f, 1.f}),
                     {.blocks = 4});
        for (float v : r.out[0])
            ASSERT_TRUE(v >= -1.f && v <= 1.f) << kind << " " << v;
    }
}

TEST(Gendyn, Gendy3PeriodsStartFromZeroAndFreezeAtFrequencyZero)
{
    // Gendy3 inputs: ampdist, durdist, adparam, ddparam, freq, ampscale,
    // durscale, allocated, used. One period is 16 samples at 3000 Hz.
    UnitRig rig("Gendy3", {scalar(1.f), scalar(1.f), scalar(0.5f), scalar(0.5f), scalar(3000.f), scalar(0.5f),
                           scalar(0.5f), scalar(6.f), scalar(6.f)});
    for (int b = 0; b < 4; ++b)
        rig.step();
    const auto& h = rig.history(0);
    for (size_t i = 0; i < h.size(); i += 16) {
        EXPECT_NEAR(h[i], 0.f, 1e-6) << "period starting at " << i;
        EXPECT_TRUE(std::isfinite(h[i + 5]));
    }

    UnitRig still("Gendy3", {scalar(1.f), scalar(1.f), scalar(0.5f), scalar(0.5f), scalar(0.f), scalar(0.5f),
                             scalar(0.5f), scalar(6.f), scalar(6.f)});
    still.step();
    still.step();
    for (float v : still.history(0))
        ASSERT_EQ(v, still.history(0)[0]);
}

} // namespace

} // namespace noise_gendyn_test
