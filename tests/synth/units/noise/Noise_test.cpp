// Noise and random-value units: the shared generator sequence, triggers,
// reseeding and the value rules.

#include "QX_Graph.h"
#include "QX_RGen.h"
#include "QX_World.h"

#include "UnitHarness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <set>
#include <vector>

namespace noise_test {

using namespace unit_harness;

namespace {

RGen& worldGen(int i = 0) { return harnessWorld()->mRGen[i]; }

bool sameState(const RGen& a, const RGen& b) { return a.s1 == b.s1 && a.s2 == b.s2 && a.s3 == b.s3; }

// taus88 after init(42), and its first draws, worked out by a separate
// script from the published recurrences.
TEST(NoiseGenerator, ReferenceSequenceOfTheSynthGenerator)
{
    RGen g;
    g.init(42);
    EXPECT_EQ(g.s1, 0x9e664278u);
    EXPECT_EQ(g.s2, 0x6c1bfccdu);
    EXPECT_EQ(g.s3, 0xb8e1e010u);
    const uint32 want[] = {0x65b7bbf7u, 0x98e8b64eu, 0x2ee2df4au, 0xcd7594aau, 0x9b766d62u};
    for (uint32 w : want)
        EXPECT_EQ(g.trand(), w);

    // WhiteNoise draws the same numbers from its synth's generator: the
    // constructor takes the first, the first block starts at the second.
    worldGen().init(42);
    auto r = run("WhiteNoise", {});
    ASSERT_TRUE(r.built);
    EXPECT_FLOAT_EQ(r.first[0], -0.20533061f);
    EXPECT_FLOAT_EQ(r.out[0][0], 0.19460177f);
    EXPECT_FLOAT_EQ(r.out[0][1], -0.63370156f);
    EXPECT_FLOAT_EQ(r.out[0][2], 0.60515070f);
}

TEST(NoiseGenerator, ReseedingRepeatsEveryNoiseExactly)
{
    for (const char* kind : {"WhiteNoise", "GrayNoise", "ClipNoise", "PinkNoise", "BrownNoise", "LFNoise1",
                             "LFNoise2", "LFDNoise3", "Dust2"}) {
        std::vector<In> inputs;
        if (std::string(kind).rfind("LF", 0) == 0 || std::string(kind) == "Dust2")
            inputs.push_back(control(3000.f));
        worldGen().init(7);
        auto a = run(kind, inputs, {.blocks = 3});
        const RGen after = worldGen();
        worldGen().init(7);
        auto b = run(kind, inputs, {.blocks = 3});
        ASSERT_TRUE(a.built) << kind;
        EXPECT_EQ(a.out[0], b.out[0]) << kind;
        EXPECT_TRUE(sameState(after, worldGen())) << kind;
        worldGen().init(8);
        auto c = run(kind, inputs, {.blocks = 3});
        EXPECT_NE(a.out[0], c.out[0]) << kind;
    }
}

TEST(NoiseUnits, RangesAndHolds)
{
    auto white = run("WhiteNoise", {}, {.blocks = 4});
    auto brown = run("BrownNoise", {}, {.blocks = 4});
    auto pink = run("PinkNoise", {}, {.blocks = 4});
    for (size_t i = 0; i < white.out[0].size(); ++i) {
        ASSERT_TRUE(white.out[0][i] >= -1.f && white.out[0][i] < 1.f);
        ASSERT_TRUE(brown.out[0][i] >= -1.f && brown.out[0][i] <= 1.f);
        ASSERT_TRUE(pink.out[0][i] >= -1.f && pink.out[0][i] < 1.f);
    }
    auto clip = run("ClipNoise", {});
    for (float v : clip.out[0])
        ASSERT_TRUE(v == 1.f || v == -1.f);

    for (float density : {0.f, -5.f}) {
        auto dust = run("Dust", {control(density)}, {.blocks = 3});
        for (float v : dust.out[0])
            ASSERT_EQ(v, 0.f);
    }
    // Dense dust: impulses in [0, 1), some of them.
    auto dust = run("Dust", {control(24000.f)});
    int hits = 0;
    for (float v : dust.out[0]) {
        ASSERT_TRUE(v >= 0.f && v < 1.f);
        hits += v > 0.f;
    }
    EXPECT_GT(hits, 10);

    // Frequency 0 uses the 0.001 Hz floor: one value for 1000 s.
    auto held = run("LFNoise0", {control(0.f)}, {.blocks = 4});
    for (float v : held.out[0])
        ASSERT_EQ(v, held.first[0]);

    // Frequencies above the rate still give LFNoise2 segments of 2 samples.
    auto fast = run("LFNoise2", {control(1e9f)}, {.blocks = 2});
    for (float v : fast.out[0])
        ASSERT_TRUE(std::isfinite(v));

    // LFDNoise0 holds at frequency 0 and at negative frequencies.
    for (float f : {0.f, -500.f}) {
        auto d = run("LFDNoise0", {control(f)}, {.blocks = 3});
        for (float v : d.out[0])
            ASSERT_EQ(v, 0.f) << f;
    }
    auto d = run("LFDNoise0", {audio(48000.f)});
    std::set<float> distinct(d.out[0].begin(), d.out[0].end());
    EXPECT_GT(distinct.size(), 32u); // a new value every sample

    // Logistic stepping every sample with a scalar parameter.
    auto lg = run("Logistic", {scalar(3.f), scalar(48000.f), scalar(0.5f)});
    double y = 3.0 * 0.5 * 0.5;
    EXPECT_FLOAT_EQ(lg.first[0], static_cast<float>(y));
    for (int i = 0; i < 4; ++i) {
        y = 3.0 * y * (1.0 - y);
        EXPECT_FLOAT_EQ(lg.out[0][i], static_cast<float>(y)) << i;
    }
}

// The frequency a unit sees at sample i of a run: per sample for an audio
// input, per block for a control one, the last value held.
float valueAt(const In& inInput, size_t i, size_t inBlock = 64)
{
    const size_t at = inInput.rate == calc_FullRate ? i : i / inBlock;
    return inInput.values[std::min(at, inInput.values.size() - 1)];
}

TEST(NoiseUnits, CrackleFollowsItsRecurrence)
{
    const In chaos = control({1.9f, 1.5f, 2.f, 1.2f, 1.99f});
    worldGen().init(5);
    RGen g = worldGen();
    auto r = run("Crackle", {chaos}, {.blocks = 8});
    ASSERT_TRUE(r.built);
    const float seed = static_cast<float>(g.drand());
    float y1 = std::fabs(seed * 1.9f - 0.05f);
    float y2 = seed;
    EXPECT_EQ(r.first[0], y1);
    for (size_t i = 0; i < r.out[0].size(); ++i) {
        const float y0 = std::fabs(y1 * valueAt(chaos, i) - y2 - 0.05f);
        ASSERT_EQ(r.out[0][i], y0) << i;
        y2 = y1;
        y1 = y0;
    }
    EXPECT_TRUE(sameState(g, worldGen())); // one draw, at construction
}

TEST(NoiseUnits, LFClipNoiseHoldsCoinLevelsForWholeSegments)
{
    // Segments of 48, then 6 samples; 20 Hz spans blocks; at and above the
    // rate a new level every sample; 0 takes the 0.001 Hz floor.
    const In freq = control({1000.f, 7000.f, 20.f, 20.f, 48000.f, 1e9f, 0.f, 0.f});
    worldGen().init(9);
    RGen g = worldGen();
    auto r = run("LFClipNoise", {freq}, {.blocks = 8});
    ASSERT_TRUE(r.built);
    int counter = 0;
    float level = 0.f;
    auto sample = [&](float f) {
        if (counter <= 0) {
            counter = std::max(1, int(48000.0 / (f > 0.001f ? double(f) : 0.001)));
            level = g.fcoin();
        }
        counter -= 1;
        return level;
    };
    EXPECT_EQ(r.first[0], sample(1000.f));
    for (size_t i = 0; i < r.out[0].size(); ++i) {
        ASSERT_EQ(r.out[0][i], sample(valueAt(freq, i))) << i;
        ASSERT_TRUE(r.out[0][i] == 1.f || r.out[0][i] == -1.f) << i;
    }
    EXPECT_TRUE(sameState(g, worldGen()));
}

// The phase-driven noises: the phase falls by frequency x sample duration
// and a new value is drawn whenever it wraps below 0.
struct FallingPhase {
    float phase = 0.f;
    bool step(float inFreq)
    {
        phase -= inFreq * float(1.0 / 48000.0);
        if (!(phase < 0.f))
            return false;
        phase += 1.f;
        if (phase < 0.f)
            phase -= std::floor(phase);
        return true;
    }
};

// Per sample, then per block; above the rate and far above it (several
// wraps in one sample), 0 (held) and negative (extrapolated, never drawn).
const std::vector<In> kDynFrequencies = {
    audio({700.f, 30000.f, 48000.f, 150000.f, 1e6f, 0.f, 0.f, -900.f, -900.f, 2400.f}),
    control({700.f, 30000.f, 0.f, -900.f, 3e5f, 12.f}),
};

TEST(NoiseUnits, LFDNoise1InterpolatesBetweenDrawsAtEveryFrequency)
{
    for (const In& freq : kDynFrequencies) {
        SCOPED_TRACE(freq.rate);
        worldGen().init(13);
        RGen g = worldGen();
        auto r = run("LFDNoise1", {freq}, {.blocks = 6});
        ASSERT_TRUE(r.built);
        FallingPhase ph;
        float prev = 0.f;
        float next = g.frand2();
        auto sample = [&](float f) {
            if (ph.step(f)) {
                prev = next;
                next = g.frand2();
            }
            return next + (prev - next) * ph.phase;
        };
        EXPECT_EQ(r.first[0], sample(freq.values[0]));
        for (size_t i = 0; i < r.out[0].size(); ++i)
            ASSERT_EQ(r.out[0][i], sample(valueAt(freq, i))) << i;
        EXPECT_TRUE(sameState(g, worldGen()));
    }
}

TEST(NoiseUnits, LFDClipNoiseDrawsACoinAtEveryWrap)
{
    for (const In& freq : kDynFrequencies) {
        SCOPED_TRACE(freq.rate);
        worldGen().init(17);
        RGen g = worldGen();
        auto r = run("LFDClipNoise", {freq}, {.blocks = 6});
        ASSERT_TRUE(r.built);
        FallingPhase ph;
        float level = 0.f;
        auto sample = [&](float f) {
            if (ph.step(f))
                level = g.fcoin();
            return level;
        };
        EXPECT_EQ(r.first[0], sample(freq.values[0]));
        int draws = 0;
        for (size_t i = 0; i < r.out[0].size(); ++i) {
            const RGen before = g;
            ASSERT_EQ(r.out[0][i], sample(valueAt(freq, i))) << i;
            ASSERT_TRUE(r.out[0][i] == 1.f || r.out[0][i] == -1.f) << i;
            draws += !sameState(before, g);
        }
        EXPECT_GT(draws, 10);
        EXPECT_TRUE(sameState(g, worldGen()));
    }
}

// Trigger edges: rising above 0 from at or below 0 fires, staying high does not.
const std::vector<float> kTrig = {0.f, 1.f, 1.f, 0.f, 0.5f, -1.f, 2.f, 2.f};
const std::vector<int> kFires = {1, 4, 6};

TEST(RandomUnits, TriggerEdgeTable)
{
    for (const char* kind : {"TRand", "TExpRand", "TIRand"}) {
        auto r = run(kind, {scalar(1.f), scalar(1e6f), audio(kTrig)});
        ASSERT_TRUE(r.built);
        std::vector<int> changes;
        float prev = r.out[0][0];
        for (int i = 1; i < 8; ++i) {
            if (r.out[0][i] != prev)
                changes.push_back(i);
            prev = r.out[0][i];
        }
        EXPECT_EQ(changes, kFires) << kind;
        EXPECT_GE(r.first[0], 1.f) << kind; // a value from construction on, trigger or not
    }

    auto pass = run("CoinGate", {scalar(1.f), audio(kTrig)});
    auto none = run("CoinGate", {scalar(0.f), audio(kTrig)});
    for (int i = 0; i < 8; ++i) {
        const bool fires = std::find(kFires.begin(), kFires.end(), i) != kFires.end();
        EXPECT_EQ(pass.out[0][i], fires ? kTrig[i] : 0.f) << i;
        EXPECT_EQ(none.out[0][i], 0.f) << i;
    }

    // Control rate: the stored trigger carries over between blocks.
    auto k = run("TRand", {scalar(0.f), scalar(1.f), control({0.f, 1.f, 1.f, 0.f, 1.f})},
                 {.blocks = 5, .rate = calc_BufRate});
    EXPECT_EQ(k.out[0][0], k.first[0]);
    EXPECT_NE(k.out[0][1], k.out[0][0]);
    EXPECT_EQ(k.out[0][2], k.out[0][1]);
    EXPECT_EQ(k.out[0][3], k.out[0][2]);
    EXPECT_NE(k.out[0][4], k.out[0][3]);
}

TEST(RandomUnits, ValueRulesAtFixedDraws)
{
    // Each rule is checked against the generator's own next draws.
    struct Case {
        const char* kind;
        float lo, hi;
    };
    for (const Case c : {Case{"Rand", -2.f, 6.f}, Case{"ExpRand", 0.5f, 8.f}, Case{"IRand", -3.f, 3.9f}}) {
        worldGen().init(99);
        RGen g = worldGen();
        auto r = run(c.kind, {scalar(c.lo), scalar(c.hi)});
        float want;
        if (std::string(c.kind) == "Rand")
            want = c.lo + (c.hi - c.lo) * g.frand();
        else if (std::string(c.kind) == "ExpRand")
            want = c.lo * std::pow(c.hi / c.lo, g.frand());
        else
            want = static_cast<float>(-3 + g.irand(3 - (-3) + 1));
        EXPECT_FLOAT_EQ(r.first[0], want) << c.kind;
        EXPECT_EQ(r.out[0][0], r.first[0]) << c.kind; // one value, held
    }

    worldGen().init(5);
    RGen g = worldGen();
    const float a = g.frand();
    const float b = g.frand();
    auto minr = run("LinRand", {scalar(0.f), scalar(10.f), scalar(0.f)});
    EXPECT_FLOAT_EQ(minr.first[0], 10.f * std::min(a, b));
    worldGen().init(5);
    auto maxr = run("LinRand", {scalar(0.f), scalar(10.f), scalar(1.f)});
    EXPECT_FLOAT_EQ(maxr.first[0], 10.f * std::max(a, b));

    worldGen().init(5);
    auto nr = run("NRand", {scalar(0.f), scalar(10.f), scalar(2.f)});
    EXPECT_FLOAT_EQ(nr.first[0], ((a + b) / 2.f) * 10.f);
    auto nr0 = run("NRand", {scalar(3.f), scalar(10.f), scalar(0.f)});
    EXPECT_EQ(nr0.first[0], 3.f);

    // TIRand 0..3 reaches every value and nothing else.
    std::vector<float> trig;
    for (int i = 0; i < 400; ++i)
        trig.push_back(static_cast<float>(i & 1));
    auto ti = run("TIRand", {scalar(0.f), scalar(3.f), audio(trig)}, {.blocks = 6});
    std::set<float> seen(ti.out[0].begin(), ti.out[0].end());
    EXPECT_EQ(seen, (std::set<float>{0.f, 1.f, 2.f, 3.f}));

    // Extreme integer bounds stay finite and in range.
    auto wide = run("IRand", {scalar(-2.1e9f), scalar(2.1e9f)});
    EXPECT_TRUE(wide.first[0] >= -2.1e9f && wide.first[0] <= 2.1e9f);
}

TEST(RandomUnits, RandSeedAndRandID)
{
    // A seed of 0.9 truncates to 0.
    worldGen().init(1234);
    auto s = run("RandSeed", {scalar(1.f), scalar(0.9f)});
    RGen zero;
    zero.init(0);
    EXPECT_TRUE(sameState(worldGen(), zero));
    EXPECT_EQ(s.first[0], 0.f);

    // A trigger at or below 0 in the constructor does not reseed.
    worldGen().init(1234);
    RGen before = worldGen();
    run("RandSeed", {control(0.f), scalar(5.f)}, {.rate = calc_BufRate});
    EXPECT_TRUE(sameState(worldGen(), before));

    World* world = harnessWorld();
    for (float id : {-1.f, -2.f, static_cast<float>(world->mNumRGens), 1e30f, NAN}) {
        UnitRig rig("RandID", {control(id)}, {.rate = calc_BufRate});
        rig.step();
        EXPECT_EQ(rig.graph()->mRGen, world->mRGen) << id;
    }
    UnitRig rig("RandID", {control({-1.f, 2.f})}, {.rate = calc_BufRate});
    EXPECT_EQ(rig.graph()->mRGen, world->mRGen);
    rig.step();
    rig.step();
    EXPECT_EQ(rig.graph()->mRGen, world->mRGen + 2);
}

TEST(RandomUnits, HasherAndMantissaMask)
{
    auto h = run("Hasher", {audio({0.f, -0.f, 0.5f, 0.5f})});
    EXPECT_NE(h.out[0][0], h.out[0][1]);
    EXPECT_EQ(h.out[0][2], h.out[0][3]);
    const float hv = std::bit_cast<float>(0x40000000u | (RGen::seedHash(std::bit_cast<int32>(0.5f)) >> 9)) - 3.f;
    EXPECT_EQ(h.out[0][2], hv);

    const float x = -1.2345678f;
    const uint32 bits = std::bit_cast<uint32>(x);
    struct Case {
        float keep;
        uint32 mask;
    };
    for (const Case c : {Case{23.f, 0xFFFFFFFFu}, Case{0.f, 0xFF800000u}, Case{24.f, 0x80000000u},
                         Case{-1.f, 0xFF000000u}, Case{10.f, 0xFFFFE000u}}) {
        auto m = run("MantissaMask", {audio(x), scalar(c.keep)});
        EXPECT_EQ(std::bit_cast<uint32>(m.out[0][0]), bits & c.mask) << c.keep;
    }
}

} // namespace

} // namespace noise_test
