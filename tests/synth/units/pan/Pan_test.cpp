// Panner family: registration, the equal-power and linear laws, ramps,
// vector forms against the plain ones, and the multichannel and B-format units.

#include "QX_InterfaceTable.h"
#include "synth/common/QX_Str.h"
#include "synth/server/QX_UnitDef.h"

#include "SynthTestKit.h"
#include "UnitHarness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

namespace pan_test {

using namespace unit_harness;

namespace {

// The square root of one half as a float, the gain of the equal-power law in the middle. Most
// checks compare with it for exact equality, so the literal has to round to the same float that
// the units produce.
constexpr float kHalf = 0.70710677f;

// Looks a unit kind up by name, or returns null if it is not registered. The harness world is
// requested first for its effect alone, and the key array starts zeroed so that the space after a
// short name holds zeros rather than stack contents.
const UnitDef* unitDef(const char* inName)
{
    harnessWorld();
    int32 key[kQXNameLen] = {};
    str4cpy(key, inName);
    return GetUnitDef(key);
}

// Repeatable test signal: the same seed gives the same samples, so two runs can be compared
// exactly. The state is a linear congruential generator whose unsigned overflow is defined to
// wrap.
std::vector<float> noise(int inCount, unsigned inSeed = 1)
{
    std::vector<float> v(static_cast<size_t>(inCount));
    unsigned s = inSeed;
    for (auto& x : v) {
        s = s * 1664525u + 1013904223u;
        // The low 8 bits are dropped because they repeat with short periods in such a generator.
        // The remaining 24 bits give 0 to 2^24 - 1, and subtracting 2^23 and dividing by it maps
        // them to -1 up to just below 1; for example 2^23 becomes 0. Each value is exact in a
        // float.
        x = static_cast<float>(static_cast<int>(s >> 8) - (1 << 23)) / float(1 << 23);
    }
    return v;
}

// Reads the table entry itself, with no interpolation and no range check. The tests here use
// indices 0 to 2048, a quarter wave, with 1024 as the middle of the equal-power law.
float sineTable(int i) { return gInterfaceTable.mSine[i]; }

// The eight kinds listed with flag 0 are the ones that the last test of this file runs with shared
// buffers. Changing a flag here means revisiting that list as well. PanAz is the one kind expected
// to have a destructor.
TEST(PanFamily, RegistersTwelveKindsWithTheirFlags)
{
    struct Row {
        const char* name;
        uint32 flags;
        bool dtor;
    } rows[] = {{"Pan2", 0, false},    {"Pan4", 0, false},     {"LinPan2", 0, false}, {"Balance2", 1, false},
                {"Rotate2", 0, false}, {"XFade2", 0, false},   {"LinXFade2", 0, false}, {"PanB", 0, false},
                {"PanB2", 1, false},   {"BiPanB2", 0, false},  {"PanAz", 1, true},     {"DecodeB2", 1, false}};
    for (const auto& r : rows) {
        const UnitDef* def = unitDef(r.name);
        // Has to be an ASSERT, since the next lines read through the pointer.
        ASSERT_NE(def, nullptr) << r.name;
        EXPECT_EQ(def->mFlags, r.flags) << r.name;
        EXPECT_EQ(def->mUnitDtorFunc != nullptr, r.dtor) << r.name;
    }
}

TEST(PanStereo, EqualPowerPositionsAndIndexRounding)
{
    struct Case {
        float pos;
        int index;
    } cases[] = {{0.f, 1024}, {-1.f, 0}, {1.f, 2048}, {1e30f, 2048}, {-7.f, 0}, {0.0004f, 1024},
                 {0.00048828125f, 1025}, {std::nanf(""), 0}};
    harnessWorld();
    for (const auto& c : cases) {
        // The same position is fed once as a control and once as an audio signal, because both
        // rates must choose the same index.
        for (auto pos : {control(c.pos), audio(c.pos)}) {
            auto r = run("Pan2", {audio(1.f), pos, control(2.f)}, {.blocks = 2, .numOutputs = 2});
            ASSERT_TRUE(r.built);
            // The left gain reads the quarter wave backwards and the right one forwards, so index
            // 0 is fully left. The factor 2 is the level input.
            EXPECT_EQ(r.out[0].back(), 2.f * sineTable(2048 - c.index)) << c.pos;
            EXPECT_EQ(r.out[1].back(), 2.f * sineTable(c.index)) << c.pos;
        }
    }
    // A single block is enough here: sample 5 is already at the full gain, which shows that a new
    // unit does not fade in from zero.
    auto center = run("Pan2", {audio(1.f), control(0.f), control(1.f)}, {.numOutputs = 2});
    EXPECT_EQ(center.out[0][5], kHalf);
}

// LinPan2 gives the right side 0.5 * pos + 0.5 and the left side the rest, without limiting:
// position 3 gives 2 and -1. LinXFade2 does limit, so positions 2 and -2 give pure B and pure A.
TEST(PanStereo, LawsOfTheOtherTwoChannelUnits)
{
    auto lin0 = run("LinPan2", {audio(1.f), control(0.f), control(1.f)}, {.numOutputs = 2});
    EXPECT_EQ(lin0.out[0][3], 0.5f);
    EXPECT_EQ(lin0.out[1][3], 0.5f);
    auto lin3 = run("LinPan2", {audio(1.f), control(3.f), control(1.f)}, {.numOutputs = 2});
    EXPECT_EQ(lin3.out[0][3], -1.f);
    EXPECT_EQ(lin3.out[1][3], 2.f);
    auto bal = run("Balance2", {audio(1.f), audio(-1.f), control(0.f), control(1.f)}, {.numOutputs = 2});
    EXPECT_EQ(bal.out[0][3], kHalf);
    EXPECT_EQ(bal.out[1][3], -kHalf);
    auto xf = run("XFade2", {audio(1.f), audio(2.f), control(0.f), control(1.f)});
    // The two products are added, 1 * 0.707 + 2 * 0.707, so the sum may round differently from the
    // constant and is compared within a few float steps.
    EXPECT_FLOAT_EQ(xf.out[0][3], 3.f * kHalf);
    for (auto rate : {calc_ScalarRate, calc_BufRate, calc_FullRate}) {
        for (auto [p, want] : {std::pair{0.f, 2.f}, {2.f, 3.f}, {-2.f, 1.f}}) {
            auto r = run("LinXFade2", {audio(1.f), audio(3.f), In{rate, {p}}}, {.blocks = 2});
            // The sample left by the constructor has to follow the same law as the last sample
            // computed by the running unit, at each of the three position rates.
            EXPECT_EQ(r.first[0], want) << rate << " " << p;
            EXPECT_EQ(r.out[0].back(), want) << rate << " " << p;
        }
    }
}

// The control list holds one value per block, so the position jumps from -1 to 1 at block 1 and
// the right gain goes from 0 to 1 there. Sample n of that block has gain n / block. Length 10 is
// included because it is not a multiple of four.
TEST(PanStereo, AChangeRampsOverExactlyOneBlock)
{
    for (int block : {64, 10}) {
        auto r = run("LinPan2", {audio(1.f), control({-1.f, 1.f, 1.f}), control(1.f)},
                     {.blockSize = block, .blocks = 3, .numOutputs = 2});
        const auto& right = r.out[1];
        EXPECT_EQ(right[size_t(block)], 0.f) << "first sample keeps the old gain";
        // The last sample of the ramp is one step short of the target: 63/64 for a block of 64,
        // 9/10 for a block of 10.
        EXPECT_NEAR(right[size_t(2 * block - 1)], double(block - 1) / block, 1e-5);
        // Exact on purpose: rounding gathered along the ramp must not leak into the next block.
        EXPECT_EQ(right[size_t(2 * block)], 1.f) << "the next block starts at the new gain";
    }
    // A control-rate instance shows the change one block later.
    auto k = run("Pan2", {control(1.f), control({-1.f, 1.f, 1.f}), control(1.f)},
                 {.blocks = 3, .rate = calc_BufRate, .numOutputs = 2});
    // A control-rate block is one sample long, and a ramp's first sample keeps the old gain. Block
    // 1 therefore still shows the 0 of position -1, and the new gain 1 appears in block 2.
    EXPECT_EQ(k.out[1], (std::vector<float>{0.f, 0.f, 1.f}));
}

// The position is constant, so the gains are steady and the two forms must agree exactly.
// LinXFade2 is left out because its vector form rounds differently; it is compared with a
// tolerance in the PanAz test.
TEST(PanStereo, VectorFormsMatchThePlainFormsBitForBit)
{
    struct Row {
        const char* name;
        int signals, outputs;
        bool level;
    } rows[] = {{"Pan2", 1, 2, true},    {"LinPan2", 1, 2, true}, {"Balance2", 2, 2, true},
                {"XFade2", 2, 1, true},  {"PanB2", 1, 3, true}};
    // 256 samples, used up by both runs: 4 blocks of 64 and 32 blocks of 8. Changing one block
    // count without the other gives outputs of different lengths, which compare as unequal.
    const auto a = noise(64 * 4, 3), b = noise(64 * 4, 7);
    for (const auto& row : rows) {
        for (auto posRate : {calc_ScalarRate, calc_BufRate}) {
            std::vector<In> inputs = {audio(a)};
            if (row.signals == 2)
                inputs.push_back(audio(b));
            inputs.push_back(In{posRate, {0.3f}});
            if (row.level)
                inputs.push_back(control(0.8f));
            // 64 takes the vector forms, 8 the plain ones.
            auto vec = run(row.name, inputs, {.blockSize = 64, .blocks = 4, .numOutputs = row.outputs});
            auto plain = run(row.name, inputs, {.blockSize = 8, .blocks = 32, .numOutputs = row.outputs});
            ASSERT_TRUE(vec.built && plain.built) << row.name;
            for (int o = 0; o < row.outputs; ++o)
                EXPECT_EQ(vec.out[size_t(o)], plain.out[size_t(o)]) << row.name << " output " << o;
        }
    }
}

TEST(PanStereo, RampedVectorFormsFollowTheLaneRule)
{
    // Each lane starts at g + j*s and steps by 4s: near the plain ramp.
    const auto x = noise(64 * 3, 5);
    // Position 0.5 is table index 1536, and position -1 is index 0, so the right gain climbs from
    // 0 to sineTable(1536) during samples 64 to 127.
    auto vec = run("Pan2", {audio(x), control({-1.f, 0.5f, 0.5f}), control(1.f)}, {.blocks = 3, .numOutputs = 2});
    auto plain = run("Pan2", {audio(x), control({-1.f, 0.5f, 0.5f}), control(1.f)},
                     {.blockSize = 8, .blocks = 24, .numOutputs = 2});
    // Different block lengths ramp differently; only the settled blocks match.
    for (size_t i = 128; i < x.size(); ++i)
        ASSERT_EQ(vec.out[1][i], plain.out[1][i]) << i;
    for (size_t i = 64; i < 128; ++i) {
        // The ideal gain of the ramp; sample 96, for example, gets half of the final gain. The
        // tolerance covers the rounding of the stepped gains.
        const float g = sineTable(1536) * float(i - 64) / 64.f;
        ASSERT_NEAR(vec.out[1][i], x[i] * g, 1e-5) << i;
    }
}

// ---------------------------------------------------------------- multichannel

TEST(PanMulti, Pan4PositionsOnAndOutsideTheSquare)
{
    // The wanted gains stand in output order: left front, right front, left back, right back. A
    // positive y means the front.
    struct Case {
        float x, y;
        float lf, rf, lb, rb;
    };
    // In the middle each output gets the product of two equal-power gains, 0.70710677 squared,
    // which rounds to this value just below one half.
    const float q = 0.49999997f;
    const Case cases[] = {
        {0.f, 0.f, q, q, q, q},           {1.f, 1.f, 0.f, 1.f, 0.f, 0.f}, {2.f, 2.f, 0.f, 1.f, 0.f, 0.f},
        {3.f, 3.f, 0.f, 1.f, 0.f, 0.f},   {2.f, -2.f, 0.f, 0.f, 0.f, 1.f}, {-2.f, 2.f, 1.f, 0.f, 0.f, 0.f},
    };
    for (const auto& c : cases) {
        auto r = run("Pan4", {audio(1.f), control(c.x), control(c.y), control(1.f)}, {.numOutputs = 4});
        ASSERT_TRUE(r.built);
        const float want[4] = {c.lf, c.rf, c.lb, c.rb};
        for (int o = 0; o < 4; ++o)
            EXPECT_NEAR(r.out[size_t(o)][10], want[o], 1e-7) << c.x << "," << c.y << " output " << o;
    }
    // (2, 1) becomes (1, 0.5).
    auto a = run("Pan4", {audio(1.f), control(2.f), control(1.f), control(1.f)}, {.numOutputs = 4});
    // Outside the square both coordinates are divided by the larger magnitude, which keeps the
    // direction from the centre. Limiting each coordinate alone would turn (2, 1) into (1, 1) and
    // fail the comparison.
    auto b = run("Pan4", {audio(1.f), control(1.f), control(0.5f), control(1.f)}, {.numOutputs = 4});
    for (int o = 0; o < 4; ++o)
        EXPECT_EQ(a.out[size_t(o)], b.out[size_t(o)]);
}

// Azimuth counts half turns, so 0.5 is a quarter turn and a full circle spans 2. Output 0 carries
// the signal at 0.707 whatever the direction.
TEST(PanMulti, BFormatEncodersAndDecoder)
{
    auto b2 = run("PanB2", {audio(1.f), control(0.f), control(2.f)}, {.numOutputs = 3});
    EXPECT_EQ(b2.out[0][5], 2.f * kHalf);
    EXPECT_EQ(b2.out[1][5], 2.f);
    // Negative and positive zero compare equal, so this checks the value and not the sign.
    EXPECT_EQ(b2.out[2][5], -0.f);
    auto half = run("PanB2", {audio(1.f), control(0.5f), control(1.f)}, {.numOutputs = 3});
    EXPECT_EQ(half.out[2][5], -1.f);
    // -0.25 is 1.75 on the circle.
    auto m = run("PanB2", {audio(1.f), control(-0.25f), control(1.f)}, {.numOutputs = 3});
    auto p = run("PanB2", {audio(1.f), control(1.75f), control(1.f)}, {.numOutputs = 3});
    // Compares all samples of all three outputs at once; the wrapped position must reach the same
    // gains exactly.
    EXPECT_EQ(m.out, p.out);
    auto up = run("PanB", {audio(1.f), control(0.f), control(1.f), control(1.f)}, {.numOutputs = 4});
    // With the third input at 1 the whole signal moves to output 3, and output 1 keeps no more
    // than rounding error.
    EXPECT_EQ(up.out[3][5], 1.f);
    EXPECT_LT(std::fabs(up.out[1][5]), 1e-6f);
    // BiPanB2 puts B opposite A.
    auto bi = run("BiPanB2", {audio(1.f), audio(0.5f), control(0.f), control(1.f)}, {.numOutputs = 3});
    // Output 0 adds both signals, (1 + 0.5) * 0.707, while output 1 subtracts the opposite one, 1
    // - 0.5.
    EXPECT_EQ(bi.out[0][5], 1.5f * kHalf);
    EXPECT_EQ(bi.out[1][5], 0.5f);
    // PanB2 at azimuth 0 decoded onto four outputs: output 0 has it all, 2 none.
    const auto x = noise(128, 9);
    auto enc = run("PanB2", {audio(x), control(0.f), control(1.f)}, {.blocks = 2, .numOutputs = 3});
    // Both block lengths cover the same 128 encoded samples. At decoder output 0 the first two
    // encoder outputs add up to the source, and at the opposite output 2 they cancel.
    for (int block : {64, 8}) {
        auto dec = run("DecodeB2", {audio(enc.out[0]), audio(enc.out[1]), audio(enc.out[2]), scalar(0.f)},
                       {.blockSize = block, .blocks = 128 / block, .numOutputs = 4});
        for (size_t i = 0; i < x.size(); ++i) {
            ASSERT_NEAR(dec.out[0][i], x[i], 1e-6) << i;
            ASSERT_NEAR(dec.out[2][i], 0.f, 1e-6) << i;
        }
    }
}

TEST(PanMulti, PanAzWindowsAndVectorForm)
{
    auto two = run("PanAz", {audio(1.f), control(0.f), control(1.f), control(2.f), control(0.5f)}, {.numOutputs = 2});
    ASSERT_TRUE(two.built);
    // With two outputs, position 0 and an orientation of 0.5 the source sits at 0.5, halfway
    // between outputs 0 and 1, so both get the equal-power middle gain.
    EXPECT_EQ(two.out[0][10], kHalf);
    EXPECT_EQ(two.out[1][10], kHalf);
    // A width of 0 has to give plain silence. A NaN from dividing by the width would fail as well,
    // since NaN is equal to nothing.
    for (float w : {0.f}) {
        auto r = run("PanAz", {audio(1.f), control(0.3f), control(1.f), control(w), control(0.f)}, {.numOutputs = 4});
        for (int o = 0; o < 4; ++o)
            EXPECT_EQ(r.out[size_t(o)][10], 0.f);
    }
    auto neg = run("PanAz", {audio(1.f), control(0.3f), control(1.f), control(-2.5f), control(0.f)},
                   {.blocks = 2, .numOutputs = 5});
    auto pos = run("PanAz", {audio(1.f), control(0.3f), control(1.f), control(2.5f), control(0.f)},
                   {.blocks = 2, .numOutputs = 5});
    // Only the magnitude of the width counts.
    EXPECT_EQ(neg.out, pos.out);
    // The source sits on output i when N p / 2 + o = i: here output 2 of 4.
    auto on = run("PanAz", {audio(1.f), control(1.f), control(1.f), control(2.f), control(0.f)},
                  {.blocks = 2, .numOutputs = 4});
    // The source is at 4 * 1 / 2 + 0 = 2, exactly on output 2, which gets the full gain. Output 0
    // is two steps away and gets nothing with a width of 2.
    EXPECT_EQ(on.out[2].back(), 1.f);
    EXPECT_EQ(on.out[0].back(), 0.f);
    // The vector crossfade mixes as A (1 - amp) + B amp: equal up to rounding.
    const auto xa = noise(128, 11), xb = noise(128, 12);
    auto lv = run("LinXFade2", {audio(xa), audio(xb), control(0.3f)}, {.blocks = 2});
    auto lp = run("LinXFade2", {audio(xa), audio(xb), control(0.3f)}, {.blockSize = 8, .blocks = 16});
    for (size_t i = 0; i < 128; ++i)
        ASSERT_NEAR(lv.out[0][i], lp.out[0][i], 1e-6) << i;
    // Vector and plain forms agree once the gains are steady; audio position too.
    const auto x = noise(128, 4);
    auto vec = run("PanAz", {audio(x), control(0.4f), control(1.f), control(2.f), control(0.f)},
                   {.blocks = 2, .numOutputs = 3});
    auto plain = run("PanAz", {audio(x), control(0.4f), control(1.f), control(2.f), control(0.f)},
                     {.blockSize = 8, .blocks = 16, .numOutputs = 3});
    // The audio-rate position is compared with a tolerance, unlike the two control-rate runs,
    // which must match exactly.
    auto aa = run("PanAz", {audio(x), audio(0.4f), control(1.f), control(2.f), control(0.f)},
                  {.blocks = 2, .numOutputs = 3});
    for (int o = 0; o < 3; ++o) {
        for (size_t i = 64; i < 128; ++i) {
            ASSERT_EQ(vec.out[size_t(o)][i], plain.out[size_t(o)][i]) << o << " " << i;
            ASSERT_NEAR(aa.out[size_t(o)][i], vec.out[size_t(o)][i], 1e-6) << o << " " << i;
        }
    }
}

TEST(PanMulti, Rotate2TurnsThePlane)
{
    // A quarter turn (0.5) sends x to -y.
    auto r = run("Rotate2", {audio(1.f), audio(0.f), control(0.5f)}, {.blocks = 2, .numOutputs = 2});
    // The cosine of a quarter turn is only near zero here, while the sine is exactly one, hence
    // the two kinds of check.
    EXPECT_NEAR(r.out[0].back(), 0.f, 1e-6);
    EXPECT_EQ(r.out[1].back(), -1.f);
    auto same = run("Rotate2", {audio(0.3f), audio(0.4f), control(0.f)}, {.numOutputs = 2});
    EXPECT_EQ(same.out[0][3], 0.3f);
    EXPECT_EQ(same.out[1][3], 0.4f);
}

// A constant or a control-rate signal on an audio-rate panner's signal input
// plays as DC.ar or K2A.ar of it: Pan2 of a control at 1 in the middle gives
// 0.707 on both sides, and XFade2 all the way to A gives A.
TEST(PanFamily, AudioRateUnitsReadAConstantOrControlSignalAsItsAudioForm)
{
    using namespace qxgf;
    World* world = harnessWorld();
    Def pan("pan-of-control");
    pan.control(1.f);
    const int ctl = pan.unit("Control", kControl, {}, {kControl}, 0);
    const int p2 = pan.unit("Pan2", kAudio, {U(ctl), pan.k(0.f), pan.k(1.f)}, {kAudio, kAudio});
    // Out writes both sides to neighbouring buses from bus 4 on, the same bus number that is
    // handed to play.
    pan.unit("Out", kAudio, {pan.k(4.f), U(p2, 0), U(p2, 1)}, {});
    const auto panned = synth_kit::play(world, pan, 3, 4, 2);
    ASSERT_TRUE(panned.read);
    for (const auto& side : panned.buses)
        for (float v : side)
            ASSERT_EQ(v, kHalf);

    Def fade("xfade-to-a");
    const int sine = fade.unit("SinOsc", kAudio, {fade.k(440.f), fade.k(0.f)}, {kAudio});
    const int xf = fade.unit("XFade2", kAudio, {U(sine), fade.k(0.f), fade.k(-1.f), fade.k(1.f)}, {kAudio});
    // The untouched sine goes out next to the faded signal, so both can be compared sample by
    // sample within one run.
    fade.unit("Out", kAudio, {fade.k(4.f), U(xf), U(sine)}, {});
    const auto faded = synth_kit::play(world, fade, 3, 4, 2);
    ASSERT_TRUE(faded.read);
    for (size_t i = 0; i < faded.buses[1].size(); ++i)
        ASSERT_NEAR(faded.buses[0][i], faded.buses[1][i], 1e-6) << i;
    // Guards the comparison above, which two silent buses would also pass.
    EXPECT_GT(*std::max_element(faded.buses[0].begin(), faded.buses[0].end()), 0.9f);

    auto kr = run("Pan2", {control(1.f), control(0.f), control(1.f)}, {.rate = calc_BufRate, .numOutputs = 2});
    EXPECT_FALSE(kr.done);
    EXPECT_EQ(kr.out[1][0], kHalf);
}

// An output that shares memory with an input is written while that input is still being read. A
// unit that stored one output before reading all inputs of the same sample would differ between
// the two runs. Most rows change a control after the first block, so that the ramps are exercised
// and not only the steady gains.
TEST(PanFamily, UnitsThatMayShareBuffersGiveTheSameResultWhenTheyDo)
{
    struct Row {
        const char* name;
        // The inputs after the first signal, which is the same noise for each row.
        std::vector<In> rest;
        int outputs;
    };
    const auto b = noise(64 * 3, 21);
    const std::vector<Row> rows = {
        {"Pan2", {control({0.f, 0.5f, 0.5f}), control(1.f)}, 2},
        {"Pan2", {audio(0.3f), control({1.f, 0.5f, 0.5f})}, 2},
        {"LinPan2", {control({0.f, 0.5f, 0.5f}), control(1.f)}, 2},
        {"XFade2", {audio(b), control({0.f, 0.5f, 0.5f}), control(1.f)}, 1},
        {"LinXFade2", {audio(b), control({0.f, 0.5f, 0.5f})}, 1},
        {"LinXFade2", {audio(b), audio(0.2f)}, 1},
        {"Pan4", {control(0.2f), control({0.f, 0.7f, 0.7f}), control(1.f)}, 4},
        {"PanB", {control({0.f, 0.3f, 0.3f}), control(0.2f), control(1.f)}, 4},
        {"BiPanB2", {audio(b), control({0.f, 0.3f, 0.3f}), control(1.f)}, 3},
        {"Rotate2", {audio(b), control({0.f, 0.3f, 0.3f})}, 2},
    };
    const auto x = noise(64 * 3, 20);
    for (const auto& row : rows) {
        std::vector<In> inputs = {audio(x)};
        inputs.insert(inputs.end(), row.rest.begin(), row.rest.end());
        auto plain = run(row.name, inputs, {.blocks = 3, .numOutputs = row.outputs});
        auto shared = run(row.name, inputs, {.blocks = 3, .numOutputs = row.outputs, .aliasOutput = true});
        ASSERT_TRUE(plain.built) << row.name;
        for (int o = 0; o < row.outputs; ++o)
            EXPECT_EQ(plain.out[size_t(o)], shared.out[size_t(o)]) << row.name << " output " << o;
    }
}

} // namespace

} // namespace pan_test
