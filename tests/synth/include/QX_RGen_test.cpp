/*
 * Checks a random generator at three levels: its seeding, its raw 32-bit steps and the draws built
 * on them. The seed hash and first steps are compared with fixed numbers. Each kind of draw is
 * then recomputed from raw steps taken on a copy of the generator, so value and step count are
 * both verified. Seeds that would give an unusable state come last.
 */
#include "QX_RGen.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

namespace qx_r_gen_test {

namespace {

// Values worked out by hand from the published taus88 recurrences and the
// integer seed hash, outside this code.
TEST(RGen, SeedHashAndFirstStepsMatchReferenceValues)
{
    EXPECT_EQ(RGen::seedHash(0), 1177991625u);
    EXPECT_EQ(RGen::seedHash(1), 1656419744u);
    EXPECT_EQ(RGen::seedHash(-1), 3700097946u);

    RGen g;
    g.init(12345);
    EXPECT_EQ(g.s1, 1045712506u);
    EXPECT_EQ(g.s2, 3425300687u);
    EXPECT_EQ(g.s3, 416541714u);
    EXPECT_EQ(g.trand(), 1581478812u);
    EXPECT_EQ(g.trand(), 3250373907u);
    EXPECT_EQ(g.trand(), 352963240u);
}

// Each draw is one arithmetic function of the next trand value(s); the bit
// tricks must agree with plain arithmetic for every state.
TEST(RGen, DrawsAgreeWithArithmeticOfTheUnderlyingSteps)
{
    struct Case {
        const char* name;
        int steps;
        std::function<double(RGen&)> draw;
        std::function<double(const uint32*)> expected;
    };
    // Shifting right by 9 keeps the top 23 bits, so frand lies in [0, 1), frand2 in [-1, 1) and
    // frand8 in [-0.125, 0.125). The irand rows round down, not toward zero: irand(-7) gives -1
    // for a small positive fraction.
    const Case cases[] = {
        {"frand", 1, [](RGen& g) { return g.frand(); },
         [](const uint32* t) { return (t[0] >> 9) * 0x1p-23; }},
        {"frand2", 1, [](RGen& g) { return g.frand2(); },
         [](const uint32* t) { return (t[0] >> 9) * 0x1p-22 - 1.0; }},
        {"frand8", 1, [](RGen& g) { return g.frand8(); },
         [](const uint32* t) { return (t[0] >> 9) * 0x1p-25 - 0.125; }},
        {"fcoin", 1, [](RGen& g) { return g.fcoin(); },
         [](const uint32* t) { return (t[0] & 0x80000000u) ? -1.0 : 1.0; }},
        {"drand", 1, [](RGen& g) { return g.drand(); }, [](const uint32* t) { return t[0] * 0x1p-32; }},
        {"irand(10)", 1, [](RGen& g) { return g.irand(10); },
         [](const uint32* t) { return std::floor(10.0 * (t[0] * 0x1p-32)); }},
        {"irand(-7)", 1, [](RGen& g) { return g.irand(-7); },
         [](const uint32* t) { return std::floor(-7.0 * (t[0] * 0x1p-32)); }},
        {"irand2(3)", 1, [](RGen& g) { return g.irand2(3); },
         [](const uint32* t) { return std::floor(7.0 * (t[0] * 0x1p-32) - 3.0); }},
        {"flinrand", 2, [](RGen& g) { return g.flinrand(); },
         [](const uint32* t) { return std::fmin((t[0] >> 9) * 0x1p-23, (t[1] >> 9) * 0x1p-23); }},
        {"fbilinrand", 2, [](RGen& g) { return g.fbilinrand(); },
         [](const uint32* t) { return (t[0] >> 9) * 0x1p-23 - (t[1] >> 9) * 0x1p-23; }},
        {"fsum3rand", 3, [](RGen& g) { return g.fsum3rand(); },
         [](const uint32* t) {
             // The sums are rounded to float one at a time and in this order, because the
             // comparison below is exact and another grouping could differ in the last bit.
             float sum = float((t[0] >> 9) * 0x1p-23) + float((t[1] >> 9) * 0x1p-23);
             sum = sum + float((t[2] >> 9) * 0x1p-23);
             return double(float((double(sum) - 1.5) * 0.666666667));
         }},
        {"exprandrng(1,100)", 1, [](RGen& g) { return g.exprandrng(1.0, 100.0); },
         [](const uint32* t) { return std::exp(std::log(100.0) * (t[0] * 0x1p-32)); }},
    };

    for (const Case& c : cases) {
        RGen g;
        g.init(777);
        for (int i = 0; i < 2000; ++i) {
            // The copy advances on its own and leaves g at the state the draw starts from.
            // Afterwards both must agree in s1, which shows that the draw used c.steps steps.
            RGen probe = g;
            uint32 t[3];
            for (int s = 0; s < c.steps; ++s)
                t[s] = probe.trand();
            const double got = c.draw(g);
            ASSERT_EQ(got, c.expected(t)) << c.name << " at draw " << i;
            ASSERT_EQ(g.s1, probe.s1) << c.name << " advanced the state by a different number of steps";
        }
    }
}

TEST(RGen, DegenerateComponentsAreReplacedBySeedConstants)
{
    // Seeds found by inverting the seed hash so that one component would
    // start at 0, 3 or 15: inside the range taus88 cannot leave.
    struct Case {
        int32 seed;
        uint32 s1, s2, s3;
    };
    // The replaced component lies on the diagonal: s1 in the first row, s2 in the second, s3 in
    // the third. A taus88 step masks off the low 1, 3 and 4 bits of the components, so s1 below 2,
    // s2 below 8 or s3 below 16 would fall to zero and stay there. The other two values in a row
    // are ordinary seeded ones.
    const Case cases[] = {
        {-1386778773, 1243598713u, 4068327093u, 646423144u},
        {-1592766078, 4068327094u, 3093459404u, 3573161182u},
        {1373333447, 646423143u, 3573161170u, 1821928721u},
    };
    for (const Case& c : cases) {
        RGen g;
        g.init(c.seed);
        EXPECT_EQ(g.s1, c.s1) << c.seed;
        EXPECT_EQ(g.s2, c.s2) << c.seed;
        EXPECT_EQ(g.s3, c.s3) << c.seed;
    }
}

} // namespace

}  // namespace qx_r_gen_test
