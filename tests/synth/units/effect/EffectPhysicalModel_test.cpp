// Spring, Ball and TBall: the force and bounce rules, sample by sample.

#include "QX_RGen.h"
#include "QX_World.h"

#include "UnitHarness.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace effect_physical_model_test {

using namespace unit_harness;

namespace {

constexpr float kC = float(1.0 / 48000.0);
constexpr float kR = 48000.f;

TEST(Spring, FullDampingOrNoSpringPassesTheForce)
{
    // Damping 1 keeps the mass still; spring constant 0 lets it drift but
    // exerts no restoring force. Either way the output is F * c * r.
    struct Case {
        float k, damp;
    } cases[] = {{5.f, 1.f}, {0.f, 1.f}, {0.f, 0.2f}};
    for (const Case& c : cases) {
        auto r = run("Spring", {audio(0.75f), control(c.k), control(c.damp)}, {.blocks = 2});
        ASSERT_TRUE(r.built);
        EXPECT_EQ(r.first[0], 0.75f * kC * kR) << c.k << " " << c.damp;
        for (float v : r.out[0])
            ASSERT_EQ(v, 0.75f * kC * kR) << c.k << " " << c.damp;
    }
}

TEST(Spring, RestoringForceGrowsAsTheMassMoves)
{
    auto r = run("Spring", {audio(1.f), control(20000.f), control(0.f)}, {.blocks = 4});
    ASSERT_TRUE(r.built);
    EXPECT_EQ(r.first[0], 1.f * kC * kR);
    // The first samples of the block follow the recurrence exactly.
    float p = 0.f, v = 0.f;
    const float k = 20000.f * kC;
    for (int i = 0; i < 1 + 256; ++i) {
        const float f = 1.f * kC - p * k;
        v = (v + f) * 1.f;
        p = p + v;
        if (i > 0) {
            ASSERT_EQ(r.out[0][size_t(i - 1)], f * kR) << i;
        }
    }
    EXPECT_LT(r.out[0].back(), 0.9f);
}

TEST(Ball, RestsOnAConstantFloorWithFriction)
{
    auto r = run("Ball", {audio(0.3f), control(10.f), control(0.f), control(0.01f)}, {.blocks = 3});
    ASSERT_TRUE(r.built);
    const float rest = 0.3f + kC * 10.f;
    EXPECT_EQ(r.first[0], rest);
    for (float v : r.out[0])
        ASSERT_EQ(v, rest);
}

TEST(Ball, WithoutFrictionItKeepsBouncingOnTheFloor)
{
    auto r = run("Ball", {audio(0.f), control(10.f), control(0.5f), control(0.f)}, {.blocks = 20});
    ASSERT_TRUE(r.built);
    float lo = 1.f, hi = -1.f;
    for (float v : r.out[0]) {
        lo = std::min(lo, v);
        hi = std::max(hi, v);
    }
    EXPECT_GE(lo, 0.f) << "a bounce reflects the ball about the floor";
    EXPECT_GT(hi, 0.f) << "the ball leaves the floor again";
    EXPECT_LT(hi, 1e-2f) << "only the floor contact and its dither lift it";
}

TEST(Ball, AFloorStepMovesAtTheVelocityLimitOnly)
{
    // No gravity: the ball stays where it is until the floor jumps into it.
    // The jump of 1 counts as 1000 * c per sample.
    std::vector<float> floorIn(64, 0.f);
    for (size_t i = 10; i < floorIn.size(); ++i) floorIn[i] = 1.f;
    auto r = run("Ball", {audio(floorIn), control(0.f), control(0.f), control(0.f)});
    ASSERT_TRUE(r.built);
    for (int i = 0; i < 10; ++i) ASSERT_EQ(r.out[0][size_t(i)], 0.f);
    EXPECT_EQ(r.out[0][10], 2.f) << "reflected about the new floor";
    const float vel = 1000.f * kC;
    EXPECT_EQ(r.out[0][11], 2.f + vel);
    EXPECT_EQ(r.out[0][12], 2.f + vel + vel);
}

TEST(TBall, OutputsImpactsOnlyAndNothingWhileResting)
{
    auto rest = run("TBall", {audio(0.2f), control(10.f), control(0.f), control(0.01f)}, {.blocks = 3});
    ASSERT_TRUE(rest.built);
    for (float v : rest.out[0]) ASSERT_EQ(v, 0.f);

    // Dropped from 0.5 onto a floor at 0: the first impact is d * w.
    std::vector<float> floorIn(4096, 0.f);
    floorIn[0] = 0.5f;
    auto drop = run("TBall", {audio(floorIn), control(10.f), control(0.5f), control(0.f)}, {.blocks = 64});
    ASSERT_TRUE(drop.built);
    int impacts = 0;
    for (float v : drop.out[0]) {
        if (v == 0.f) continue;
        ++impacts;
        EXPECT_GT(v, 0.f) << "the floor pushes the ball up";
    }
    EXPECT_GE(impacts, 2);

    // Full damping: every impact is 0.
    auto dead = run("TBall", {audio(floorIn), control(10.f), control(1.f), control(0.f)}, {.blocks = 64});
    for (float v : dead.out[0]) ASSERT_EQ(v, 0.f);
}

TEST(Ball, BouncesDrawFromTheSynthGeneratorSoAReseedRepeats)
{
    for (const char* kind : {"Ball", "TBall"}) {
        harnessWorld()->mRGen[0].init(99);
        auto a = run(kind, {audio(0.f), control(10.f), control(0.5f), control(0.f)}, {.blocks = 8});
        harnessWorld()->mRGen[0].init(99);
        auto b = run(kind, {audio(0.f), control(10.f), control(0.5f), control(0.f)}, {.blocks = 8});
        EXPECT_EQ(a.out[0], b.out[0]) << kind;
    }
}

TEST(PhysicalModels, TooFewInputsGiveSilenceNotAReadPastTheInputs)
{
    for (const char* kind : {"Spring", "Ball", "TBall"}) {
        auto r = run(kind, {audio(1.f)});
        ASSERT_TRUE(r.built) << kind;
        EXPECT_TRUE(r.done) << kind;
        for (float v : r.out[0]) ASSERT_EQ(v, 0.f) << kind;
    }
}

} // namespace

} // namespace effect_physical_model_test
