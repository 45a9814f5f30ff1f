// The sampled piano from a table made here: every keygroup holds a sine at
// its recorded note, so a played note must come out at its own pitch.

#include "ToneSpectrum.h"
#include "UnitHarness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "synth/units/effect/EffectPianoWavetable.h"

namespace effect_piano_test {

namespace {

using namespace unit_harness;

constexpr double kPi = 3.14159265358979323846;

// Keygroup starts and recorded notes.
const int kStarts[15] = {0,      36278,  83137,  146758, 204999, 244910, 290980, 342950,
                         391752, 436917, 468809, 492774, 532295, 560194, 574123};
const int kRoots[15] = {36, 40, 43, 48, 52, 55, 60, 64, 67, 72, 76, 79, 84, 88, 93};

std::vector<int16_t> sineTable(size_t inSize = 586348)
{
    std::vector<int16_t> t(inSize, 0);
    for (int k = 0; k < 15; ++k) {
        const double hz = 440.0 * std::pow(2.0, (kRoots[k] - 69) / 12.0);
        const size_t end = k < 14 ? size_t(kStarts[k + 1]) : inSize;
        for (size_t p = size_t(kStarts[k]); p < end && p < inSize; ++p)
            t[p] = int16_t(std::lround(12000.0 * std::sin(2.0 * kPi * hz * double(p - size_t(kStarts[k])) / 22050.0)));
    }
    return t;
}

// freq, gate, velocity, decay, release, hardness, vel>hard, tone, vel>tone,
// velocity curve, width, fine, random, stretch, sustain
std::vector<In> piano(float hz, In gate, float velocity = 100.f, float release = 0.5f, float sustain = 0.f)
{
    return {control(hz),    gate,          control(velocity), control(0.8f), control(release),
            control(0.5f),  control(0.f),  control(0.8f),     control(0.f),  control(0.5f),
            control(0.f),   control(0.5f), control(0.f),      control(0.5f), control(sustain)};
}

double energy(const std::vector<float>& x, size_t from, size_t to)
{
    double e = 0;
    for (size_t i = from; i < to; ++i)
        e += double(x[i]) * x[i];
    return e;
}

class Piano : public ::testing::Test {
protected:
    void TearDown() override { corvantine_set_piano_wavetable(nullptr, 0); }
    std::vector<int16_t> table = sineTable();
};

TEST_F(Piano, NotesSoundAtTheirPitch)
{
    corvantine_set_piano_wavetable(table.data(), table.size());
    // Notes are played at the pitch of the nearest key: 440 Hz is keygroup
    // 8's recorded note shifted up two semitones; 1500 Hz plays key 90
    // (keygroup 14), 65 Hz key 36 (keygroup 0).
    struct Row {
        double hz;
        int key;
    } rows[] = {{440.0, 69}, {261.63, 60}, {1500.0, 90}, {65.0, 36}};
    for (const Row& row : rows) {
        const double hz = 440.0 * std::pow(2.0, (row.key - 69) / 12.0);
        SCOPED_TRACE(row.hz);
        auto r = run("MdaPiano", piano(float(row.hz), control(1.f)), {.blocks = 150, .numOutputs = 2});
        ASSERT_TRUE(r.built);
        EXPECT_NEAR(tone_spectrum::strongest(r.out[0], 960, hz * 0.9, hz * 1.1, 1.0, 48000), hz, std::max(hz * 0.005, 1.0));
        EXPECT_GT(energy(r.out[0], 960, 9600), 1.0);
        // Without width both channels carry the same signal.
        EXPECT_EQ(r.out[0], r.out[1]);
    }
}

TEST_F(Piano, SilentWithoutAUsableTableOrVelocity)
{
    auto none = run("MdaPiano", piano(440.f, control(1.f)), {.blocks = 4, .numOutputs = 2});
    ASSERT_TRUE(none.built);
    EXPECT_EQ(none.out[0], std::vector<float>(256, 0.f));

    std::vector<int16_t> shortTable = sineTable(586347);
    corvantine_set_piano_wavetable(shortTable.data(), shortTable.size());
    auto refused = run("MdaPiano", piano(440.f, control(1.f)), {.blocks = 4, .numOutputs = 2});
    EXPECT_EQ(refused.out[0], std::vector<float>(256, 0.f));

    corvantine_set_piano_wavetable(table.data(), table.size());
    auto silent = run("MdaPiano", piano(440.f, control(1.f), 0.f), {.blocks = 4, .numOutputs = 2});
    EXPECT_EQ(silent.out[0], std::vector<float>(256, 0.f));
    // Frequencies far beyond the keyboard stay inside the table.
    for (float hz : {1e9f, 0.f, -5.f, std::nanf("")}) {
        auto wild = run("MdaPiano", piano(hz, control(1.f)), {.blocks = 4, .numOutputs = 2});
        ASSERT_TRUE(wild.built) << hz;
    }
}

TEST_F(Piano, NoteOffReleasesUnlessSustained)
{
    corvantine_set_piano_wavetable(table.data(), table.size());
    std::vector<float> gate(200, 0.f);
    for (int b = 0; b < 10; ++b)
        gate[size_t(b)] = 1.f;
    auto held = run("MdaPiano", piano(440.f, control(gate), 100.f, 0.f, 1.f), {.blocks = 200, .numOutputs = 2});
    auto released = run("MdaPiano", piano(440.f, control(gate), 100.f, 0.f, 0.f), {.blocks = 200, .numOutputs = 2});
    // Identical up to the note-off, then the release dies away far faster.
    for (size_t i = 0; i < 640; ++i)
        ASSERT_EQ(held.out[0][i], released.out[0][i]) << i;
    EXPECT_LT(energy(released.out[0], 64 * 180, 64 * 200), 0.01 * energy(held.out[0], 64 * 180, 64 * 200));
    // A note above 93 ignores the note-off.
    auto high = run("MdaPiano", piano(3000.f, control(gate), 100.f, 0.f, 0.f), {.blocks = 200, .numOutputs = 2});
    auto highHeld = run("MdaPiano", piano(3000.f, control(gate), 100.f, 0.f, 1.f), {.blocks = 200, .numOutputs = 2});
    EXPECT_EQ(high.out[0], highHeld.out[0]);
}

} // namespace

}  // namespace effect_piano_test
