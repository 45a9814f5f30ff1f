// FreeVerb, FreeVerb2 and GVerb: impulse timing, coefficient clamps, the
// GVerb construction tables and its guards against hostile parameters.

#include "synth/units/effect/EffectReverb.h"

#include "UnitHarness.h"

#include <gtest/gtest.h>

#include <cmath>
#include <utility>
#include <cstring>
#include <cstdint>
#include <vector>

namespace effect_reverb_test {

using namespace unit_harness;
using reverb_ugens::GVerb;

namespace {

// Runs three reverb units through the harness and checks them at two depths. The FreeVerb tests
// look only at rendered samples, comparing arrival times or the whole outputs of paired runs. The
// GVerb tests also cast the harness's unit to its real type and read lengths, taps and gains from
// its state. The strictest one copies that state into a small model once the parameters have
// settled, then steps unit and model over the same input and demands equal floats. Block counts
// are chosen for blocks of 64 samples.
constexpr size_t kAt = 5; // impulse position: the constructor's sample sees 0

std::vector<float> impulse(size_t inLength)
{
    std::vector<float> x(inLength, 0.f);
    x[kAt] = 1.f;
    return x;
}

// Stops after inMax hits. A shorter result means the signal ran out first, so callers assert the
// size before indexing.
std::vector<size_t> nonZero(const std::vector<float>& x, size_t inMax)
{
    std::vector<size_t> at;
    for (size_t i = 0; i < x.size() && at.size() < inMax; ++i)
        if (x[i] != 0.f) at.push_back(i);
    return at;
}

TEST(FreeVerb, ImpulseArrivesThroughTheShortestCombsFirst)
{
    // Mix 1 removes the dry signal; otherwise the first non-zero sample would be the impulse
    // itself at 5. The third arrival, 5 + 1277 = 1282, fits in the 22 * 64 = 1408 samples
    // rendered.
    auto r = run("FreeVerb", {audio(impulse(1400)), control(1.f), control(0.5f), control(0.5f)},
                 {.blocks = 22});
    ASSERT_TRUE(r.built);
    const auto at = nonZero(r.out[0], 3);
    ASSERT_EQ(at.size(), 3u);
    EXPECT_EQ(at[0], kAt + 1116);
    EXPECT_EQ(at[1], kAt + 1188);
    EXPECT_EQ(at[2], kAt + 1277);
    EXPECT_FLOAT_EQ(r.out[0][at[0]], 0.015f);
}

TEST(FreeVerb, MixIsClampedAndZeroPassesTheInput)
{
    std::vector<float> x(1400);
    for (size_t i = 0; i < x.size(); ++i) x[i] = std::sin(float(i) * 0.05f);
    const auto render = [&](float mix) {
        return run("FreeVerb", {audio(x), control(mix), control(0.5f), control(0.5f)}, {.blocks = 22}).out[0];
    };
    const auto dry = render(0.f);
    for (size_t i = 0; i < x.size(); ++i) ASSERT_EQ(dry[i], x[i]) << i;
    EXPECT_EQ(render(-1.f), dry);
    EXPECT_EQ(render(2.f), render(1.f));
}

TEST(FreeVerb, RoomAndDampAreClampedToTheirRange)
{
    const auto render = [](const char* kind, float room, float damp) {
        // Room and damp act on recirculated sound, so the run must outlast a second pass of the
        // shortest comb, at 5 + 2 * 1116 = 2237. 47 blocks give 3008 samples.
        std::vector<In> in = {audio(impulse(3000))};
        if (std::string(kind) == "FreeVerb2") in.push_back(audio(impulse(3000)));
        for (float v : {1.f, room, damp}) in.push_back(control(v));
        return run(kind, in, {.blocks = 47, .numOutputs = std::string(kind) == "FreeVerb2" ? 2 : 1}).out;
    };
    for (const char* kind : {"FreeVerb", "FreeVerb2"}) {
        EXPECT_EQ(render(kind, 7.f, 0.5f), render(kind, 1.f, 0.5f)) << kind;
        EXPECT_EQ(render(kind, -3.f, 0.5f), render(kind, 0.f, 0.5f)) << kind;
        EXPECT_EQ(render(kind, 0.5f, 9.f), render(kind, 0.5f, 1.f)) << kind;
        EXPECT_EQ(render(kind, 0.5f, -9.f), render(kind, 0.5f, 0.f)) << kind;
        // Shows that damp changes this render at all; a unit ignoring it would also pass the two
        // damp equalities above.
        EXPECT_NE(render(kind, 0.5f, 0.f), render(kind, 0.5f, 1.f)) << kind;
    }
}

TEST(FreeVerb2, RightBankIsTwentyThreeSamplesLonger)
{
    auto r = run("FreeVerb2", {audio(impulse(1400)), audio(impulse(1400)), control(1.f), control(0.5f),
                               control(0.5f)},
                 {.blocks = 22, .numOutputs = 2});
    ASSERT_TRUE(r.built);
    const auto left = nonZero(r.out[0], 1), right = nonZero(r.out[1], 1);
    ASSERT_EQ(left.size(), 1u);
    ASSERT_EQ(right.size(), 1u);
    EXPECT_EQ(left[0], kAt + 1116);
    EXPECT_EQ(right[0], kAt + 1116 + 23);
    // Twice the 0.015 of the one-input unit, because the two impulses coincide and add.
    EXPECT_FLOAT_EQ(r.out[0][left[0]], 0.03f) << "both inputs feed both banks";
}

TEST(GVerbPrimes, NearestPrimeTriesUpwardFirst)
{
    using reverb_ugens::isprime;
    using reverb_ugens::nearestprime;
    for (int n : {1, 2, 3, 5, 7, 1409, 1297}) EXPECT_EQ(isprime(n), 1) << n;
    for (int n : {4, 9, 1411, 1413, 1341}) EXPECT_EQ(isprime(n), 0) << n;
    // 1301 and 1303 are both prime and equally far away, so this case pins the search order.
    EXPECT_EQ(nearestprime(1302, 0.5f), 1303);
    EXPECT_EQ(nearestprime(1296, 0.5f), 1297);
    // 1411 is 17 * 83, and 1410, 1412 and 1413 are composite too, so the search has to go two
    // steps down.
    EXPECT_EQ(nearestprime(1411, 0.5f), 1409);
    // With a tolerance of 0 no neighbour may be tried, and 24 is not prime itself: -1 reports that
    // nothing was found.
    EXPECT_EQ(nearestprime(24, 0.f), -1);
}

// GVerb inputs: signal, room, revtime, damping, bandwidth, spread, dry,
// early, tail, max room.
std::vector<In> gverbInputs(float room, float revtime, float spread, float maxRoom, float bandwidth = 0.5f)
{
    // Tests replace entries by index (0 signal, 1 room, 6 dry), so this order must stay in step
    // with them.
    return {audio(0.f),       control(room),  control(revtime), control(0.5f), control(bandwidth),
            control(spread),  control(1.f),   control(0.7f),    control(0.5f), control(maxRoom)};
}

struct GVerbTable {
    double rate;
    int lens[4];
    // The first four are the left chain, the last three the right one.
    int difs[7];
    int taps[4];
};

TEST(GVerb, ConstructionTablesFollowRoomSizeAndRate)
{
    const GVerbTable tables[] = {
        {48000.0, {1409, 1153, 998, 893}, {140, 107, 399, 248, 101, 376, 276}, {583, 428, 223, 5}},
        {44100.0, {1297, 1059, 917, 820}, {128, 98, 366, 227, 92, 345, 254}, {536, 394, 206, 5}},
    };
    for (const GVerbTable& t : tables) {
        UnitRig rig("GVerb", gverbInputs(10.f, 3.f, 15.f, 11.f), {.sampleRate = t.rate, .numOutputs = 2});
        ASSERT_TRUE(rig.built());
        const GVerb* g = static_cast<const GVerb*>(rig.unit());
        ASSERT_FALSE(rig.unit()->mDone);
        for (int i = 0; i < 4; ++i) {
            EXPECT_EQ(g->fdnlens[i], t.lens[i]) << t.rate << " line " << i;
            EXPECT_EQ(g->taps[i], t.taps[i]) << t.rate << " tap " << i;
        }
        for (int i = 0; i < 4; ++i) EXPECT_EQ(g->ldifs[i]->size, t.difs[i]) << t.rate << " left " << i;
        for (int i = 0; i < 3; ++i) EXPECT_EQ(g->rdifs[i]->size, t.difs[4 + i]) << t.rate << " right " << i;
        if (t.rate == 48000.0) {
            EXPECT_FLOAT_EQ(g->largestdelay, 1411.7647f);
            // The allocation exceeds the active length of 1409, leaving space for the length to
            // grow when the room size changes.
            for (int i = 0; i < 4; ++i) EXPECT_EQ(g->fdndels[i]->size, 2552) << "the line's whole memory";
        }
        EXPECT_EQ(g->tapdelay->size, 44000);
        EXPECT_EQ(rig.first()[0], 0.f);

        // The first update keeps the room size: lines 1..3 are truncated now.
        rig.step();
        if (t.rate == 48000.0) {
            EXPECT_EQ(g->fdnlens[0], 1409);
            EXPECT_EQ(g->fdnlens[1], 1152);
            EXPECT_EQ(g->fdnlens[2], 998);
            EXPECT_EQ(g->fdnlens[3], 892);
        }
    }
}

TEST(GVerb, RoomSizeUpdatesStayBelowTheMaximum)
{
    struct Case {
        // With a maximum of 11 the room is held between 1 and 10, one below the maximum. NaN ends
        // at the lower bound.
        float later, acts;
    } cases[] = {{0.5f, 1.f}, {11.f, 10.f}, {40.f, 10.f}, {NAN, 1.f}, {6.f, 6.f}};
    for (const Case& c : cases) {
        auto in = gverbInputs(10.f, 3.f, 15.f, 11.f);
        // The unit is built and first stepped at room 10; the second step sees the new value.
        in[1] = control({10.f, c.later});
        UnitRig rig("GVerb", in, {.numOutputs = 2});
        ASSERT_TRUE(rig.built());
        rig.step();
        rig.step();
        const GVerb* g = static_cast<const GVerb*>(rig.unit());
        EXPECT_EQ(g->roomsize, c.acts) << c.later;
        for (int i = 1; i < 4; ++i) EXPECT_LE(g->fdnlens[i], g->fdndels[i]->size);
    }
}

TEST(GVerb, ZeroReverbTimeLeavesOnlyDryAndEarlyInput)
{
    UnitRig rig("GVerb", gverbInputs(10.f, 0.f, 15.f, 11.f), {.numOutputs = 2});
    ASSERT_TRUE(rig.built());
    const GVerb* g = static_cast<const GVerb*>(rig.unit());
    // Only coefficients are checked, without stepping the unit. With tap and line gains at 0 and
    // empty dampers, the network adds nothing to the direct input terms. The -0.f below compares
    // equal to 0.f, so the sign is not tested.
    EXPECT_EQ(g->alpha, 0.0);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(g->tapgains[i], 0.f);
        EXPECT_EQ(g->fdngains[i], -0.f);
    }
}

TEST(GVerb, ImpulseGivesAFiniteDecayingStereoTail)
{
    std::vector<float> x(48000, 0.f);
    x[kAt] = 1.f;
    auto in = gverbInputs(20.f, 1.f, 15.f, 30.f, 1.f);
    in[0] = audio(x);
    in[6] = control(0.f); // no dry signal
    auto r = run("GVerb", in, {.blocks = 750, .numOutputs = 2});
    ASSERT_TRUE(r.built);
    const auto energy = [&](int ch, size_t from, size_t to) {
        double e = 0;
        for (size_t i = from; i < to; ++i) {
            EXPECT_TRUE(std::isfinite(r.out[size_t(ch)][i]));
            e += double(r.out[size_t(ch)][i]) * r.out[size_t(ch)][i];
        }
        return e;
    };
    for (int ch : {0, 1}) {
        // Each window is 4800 samples. A 30 dB drop is a factor of 0.001 in energy, so the 0.01
        // bound below leaves 10 dB of slack for an uneven decay.
        const double early = energy(ch, 0, 4800), late = energy(ch, 24000, 28800);
        EXPECT_GT(early, 0.0);
        // A 60 dB decay over one second: half a second later the level is
        // about 30 dB down.
        EXPECT_LT(late, early * 0.01) << ch;
        EXPECT_GT(late, 0.0) << ch;
    }
    EXPECT_NE(r.out[0], r.out[1]) << "the two chains differ";
}

// GVerb's network sample by sample, from a copy of the unit's state once
// its parameters have settled: the same lengths, positions, gains, levels
// and memory, then the rules of each building block.
struct GVerbModel {
    struct Damper {
        float damping, delay;
    };
    // idx is the next slot to write, which also holds the oldest sample.
    struct Ring {
        int size, idx;
        std::vector<float> buf;
    };
    struct Diffuser {
        float coef;
        Ring ring;
    };
    // Keeps only magnitudes strictly between the two limits. NaN fails both comparisons and
    // infinity the second, so each becomes 0 and cannot circulate in the stored state.
    static float zap(float v)
    {
        const float a = std::fabs(v);
        return (a > 1e-15f && a < 1e15f) ? v : 0.f;
    }
    // Tests the exponent bits alone: magnitudes below 2^-111 become 0, while NaN and infinity pass
    // through. It is not interchangeable with zap, whose limits differ.
    static float flush(float v)
    {
        uint32_t bits;
        std::memcpy(&bits, &v, 4);
        return ((bits >> 23) & 0xFF) < 16 ? 0.f : v;
    }
    // One-pole lowpass. With damping 0.25 and an empty state, an input of 1 gives 0.75, and a
    // following 0 gives 0.1875. The result is returned as computed; only the stored copy is
    // zapped.
    static float damp(Damper& p, float x)
    {
        const float y = (1.f - p.damping) * x + p.damping * p.delay;
        p.delay = zap(y);
        return y;
    }
    // Reads n samples back, for n from 1 to size. With size 8, idx 2 and n 5 it takes slot (2 - 5
    // + 8) % 8 = 5. Adding size keeps the index from going negative.
    static float read(const Ring& p, int n) { return p.buf[size_t((p.idx - n + p.size) % p.size)]; }
    static void write(Ring& p, float v)
    {
        p.buf[size_t(p.idx)] = zap(v);
        p.idx = (p.idx + 1) % p.size;
    }
    // All-pass whose delay is the whole ring, so the oldest value must be read before write
    // replaces that slot. With coef 0.5 and an empty ring, an impulse of 1 gives 0.5 at once and,
    // size samples later, 1 + 0.5 * -0.5 = 0.75.
    static float diffuse(Diffuser& p, float x)
    {
        const float b = p.ring.buf[size_t(p.ring.idx)];
        const float w = flush(x - p.coef * b);
        const float y = b + p.coef * w;
        write(p.ring, w);
        return y;
    }
    // The vector copies the samples, so stepping the unit afterwards does not disturb the model.
    static Ring ring(const reverb_ugens::g_fixeddelay* p) { return {p->size, p->idx, {p->buf, p->buf + p->size}}; }
    static Diffuser diffuser(const reverb_ugens::g_diffuser* p)
    {
        return {p->coef, {p->size, p->idx, {p->buf, p->buf + p->size}}};
    }

    explicit GVerbModel(const GVerb* g)
        : input{g->inputdamper->damping, g->inputdamper->delay}, tapline(ring(g->tapdelay)),
          dry(g->drylevel), early(g->earlylevel), tail(g->taillevel)
    {
        for (int i = 0; i < 4; ++i) {
            lines[i] = ring(g->fdndels[i]);
            lens[i] = g->fdnlens[i];
            gains[i] = g->fdngains[i];
            damps[i] = {g->fdndamps[i]->damping, g->fdndamps[i]->delay};
            taps[i] = g->taps[i];
            tapgains[i] = g->tapgains[i];
            left[i] = diffuser(g->ldifs[i]);
        }
        for (int i = 0; i < 3; ++i)
            right[i] = diffuser(g->rdifs[i]);
    }

    // Computes one stereo output and advances all state by one sample. Results are compared for
    // exact equality, so the order of the float operations matters: regrouping a sum can change
    // its last bit.
    std::pair<float, float> sample(float x)
    {
        float z = damp(input, x);
        z = diffuse(left[0], z);
        float u[4], d[4];
        for (int i = 0; i < 4; ++i)
            u[i] = tapgains[i] * read(tapline, taps[i]);
        // Written only after the taps are read; the other way round each tap would arrive one
        // sample early.
        write(tapline, z);
        for (int i = 0; i < 4; ++i)
            d[i] = damp(damps[i], gains[i] * read(lines[i], lens[i]));
        const float sum = early * x + (tail * d[0] + early * u[0]) - (tail * d[1] + early * u[1])
            + (tail * d[2] + early * u[2]) - (tail * d[3] + early * u[3]);
        // The four rows are orthogonal with length 1, so mixing keeps the total energy: d = (1, 0,
        // 0, 0) gives (0.5, 0.5, -0.5, 0.5). Decay therefore comes from the line gains and
        // dampers.
        const float f[4] = {0.5f * (d[0] + d[1] - d[2] - d[3]), 0.5f * (d[0] - d[1] - d[2] + d[3]),
                            0.5f * (-d[0] + d[1] - d[2] + d[3]), 0.5f * (d[0] + d[1] + d[2] + d[3])};
        for (int i = 0; i < 4; ++i)
            write(lines[i], u[i] + f[i]);
        float l = sum, r = sum;
        // Starts at 1 because left[0] has already diffused the input ahead of the network.
        for (int i = 1; i < 4; ++i)
            l = diffuse(left[i], l);
        for (int i = 0; i < 3; ++i)
            r = diffuse(right[i], r);
        return {dry * x + l, dry * x + r};
    }

    Damper input;
    Ring tapline;
    Ring lines[4];
    // lens is the distance read back in each line, kept apart from the ring's size, which sets
    // where it wraps.
    int lens[4], taps[4];
    float gains[4], tapgains[4];
    Damper damps[4];
    Diffuser left[4], right[3];
    float dry, early, tail;
};

TEST(GVerb, SmallRoomTailFollowsTheNetworkSampleBySample)
{
    // Room 3 of at most 4 at 48 kHz: lines of a few hundred samples and
    // diffusers shorter than a block, so 6400 samples pass each line many
    // times. The first two blocks settle the parameters (the levels ramp in
    // over the first); then an impulse and a short burst enter.
    constexpr int kSettle = 128, kRun = 6400;
    // The first 128 samples stay silent, so the model, which has no parameter ramps, can take over
    // from settled state.
    std::vector<float> x(size_t(kSettle + kRun), 0.f);
    x[kSettle + 3] = 1.f;
    for (int k = 0; k < 40; ++k)
        x[size_t(kSettle + 700 + k)] = std::sin(0.3f * float(k)) * 0.5f;
    std::vector<In> in = {audio(x),       control(3.f),   control(1.5f),  control(0.4f), control(0.7f),
                          control(15.f),  control(0.25f), control(0.6f),  control(0.8f), control(4.f)};
    UnitRig rig("GVerb", in, {.numOutputs = 2});
    ASSERT_TRUE(rig.built());
    ASSERT_FALSE(rig.unit()->mDone);
    rig.step();
    rig.step();
    const GVerb* g = static_cast<const GVerb*>(rig.unit());
    GVerbModel model(g);
    // Guards the choice of room: this diffuser has to wrap within a single block.
    EXPECT_LT(g->ldifs[1]->size, 64);
    double late = 0.0;
    for (int b = 0; b < kRun / 64; ++b) {
        rig.step();
        for (int k = 0; k < 64; ++k) {
            const auto [l, r] = model.sample(x[size_t(kSettle + b * 64 + k)]);
            // Stops at the first mismatch, since feedback would carry the difference into later
            // samples.
            ASSERT_EQ(rig.out(0)[k], l) << "left, sample " << b * 64 + k;
            ASSERT_EQ(rig.out(1)[k], r) << "right, sample " << b * 64 + k;
            if (b * 64 + k > kRun - 1000)
                late += double(l) * l;
        }
    }
    EXPECT_GT(late, 0.0) << "the tail is still sounding";
}

TEST(GVerb, HostileParametersNeverReadOutsideARing)
{
    // Room sizes at, below and far above what the unit serves, huge spreads
    // and a room longer than any pool: each either constructs with lengths of
    // at least 1 or fails cleanly, and runs without faults (checked under
    // the address sanitizer lane).
    struct Case {
        float room, revtime, spread, maxRoom;
        bool fails;
    } cases[] = {
        {0.f, 1.f, 15.f, 11.f, false},    {-5.f, 1.f, 15.f, 11.f, false},  {NAN, 1.f, 15.f, 11.f, false},
        {500.f, 1.f, 15.f, 11.f, false},  {10.f, 1.f, 400.f, 11.f, false}, {10.f, 1.f, -900.f, 11.f, false},
        {10.f, -1.f, 15.f, 11.f, false},  {1.f, 1.f, 1e30f, 1.f, true},   {10.f, 1.f, 15.f, 1e12f, true},
        {10.f, 1.f, 15.f, NAN, false},
    };
    for (const Case& c : cases) {
        std::vector<float> x(512);
        for (size_t i = 0; i < x.size(); ++i) x[i] = (i % 7 == 0) ? 1.f : -0.25f;
        auto in = gverbInputs(c.room, c.revtime, c.spread, c.maxRoom);
        in[0] = audio(x);
        // The room also jumps from block to block while running, up to 200 and down to 0, so
        // updates are stressed as well as construction.
        in[1] = control({c.room, c.room * 3.f, 200.f, 0.f});
        UnitRig rig("GVerb", in, {.numOutputs = 2});
        ASSERT_TRUE(rig.built());
        EXPECT_EQ(bool(rig.unit()->mDone), c.fails) << c.room << " " << c.spread << " " << c.maxRoom;
        for (int b = 0; b < 8; ++b) rig.step();
        // A failed unit is still built but marked done and silent. Its lines and diffusers are not
        // inspected.
        if (c.fails) {
            for (float v : rig.history(0)) ASSERT_EQ(v, 0.f);
            continue;
        }
        const GVerb* g = static_cast<const GVerb*>(rig.unit());
        for (int i = 0; i < 4; ++i) {
            EXPECT_GE(g->fdnlens[i], 1);
            EXPECT_LE(g->fdnlens[i], g->fdndels[i]->size);
            EXPECT_GE(g->taps[i], 1);
            // 44000 is the tap ring's size, as checked in the construction test.
            EXPECT_LE(g->taps[i], 44000);
            EXPECT_GE(g->ldifs[i]->size, 1);
        }
        for (int i = 0; i < 3; ++i) EXPECT_GE(g->rdifs[i]->size, 1);
    }
}

} // namespace

} // namespace effect_reverb_test
