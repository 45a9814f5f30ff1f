// Noise generators and Noise_Load. Every unit draws from its synth's
// generator, so all random units of a synth share one sequence.

#include "synth/units/noise/NoiseFamily.h"
#include "synth/server/QX_UnitDef.h"

#include "synth/server/QX_Library.h"

#include <bit>
#include <cmath>

namespace noise_ugens {

// Holds the state structs, constructors and calculation functions of the white, clip, gray, brown,
// pink, dust, crackle, logistic and low-frequency noise units. A constructor checks the wiring,
// picks the calculation function, sets the starting state and writes one sample; later blocks load
// that state into locals, loop over the samples and store it back. Units that use random numbers
// hold the synth's generator through SynthRandom, so two such holders must not overlap within one
// unit's call. Noise_Load stores the interface table in the shared pointer first, because the
// define functions register every kind through it.
InterfaceTable* ft = nullptr;

namespace noise_generators_file {
namespace {

struct WhiteNoise : public Unit {};
struct ClipNoise : public Unit {};
// mCounter is a 32-bit pattern kept between blocks; one random bit of it flips per sample.
struct GrayNoise : public Unit {
    int32 mCounter;
};
struct BrownNoise : public Unit {
    float mLevel;
};
// mTotal equals the sum of the sixteen mDice entries between calls. PinkNoise_next adjusts it by
// differences instead of summing again, so any change to a die must change the total too.
struct PinkNoise : public Unit {
    uint32 mDice[16];
    int32 mTotal;
};
// m_thresh and m_scale are derived from m_density and are recomputed only when the density input
// differs from it.
struct Dust : public Unit {
    float m_density, m_thresh, m_scale;
};
struct Dust2 : public Unit {
    float m_density, m_thresh, m_scale;
};
struct Crackle : public Unit {
    double m_y1, m_y2;
};
// m_y1 is the latest iterate. mCounter counts the samples it is still held for, and only
// Logistic_next_k uses it.
struct Logistic : public Unit {
    double m_y1;
    int mCounter;
};
struct LFClipNoise : public Unit {
    float mLevel;
    int mCounter;
};
// mCounter is the number of samples left in the current segment. It outlives the block, so a
// segment may span many blocks.
struct LFNoise0 : public Unit {
    float mLevel;
    int mCounter;
};
struct LFNoise1 : public Unit {
    float mLevel;
    float mSlope;
    int mCounter;
};
struct LFNoise2 : public Unit {
    float mLevel;
    float mSlope;
    float mCurve;
    // The random value drawn last; the next segment's end point is the mean of this one and a new
    // draw.
    float m_nextvalue;
    // Where the current segment ends and the following one starts.
    float m_nextmidpt;
    int mCounter;
};

// ---------------------------------------------------------------- white, clip, gray

void WhiteNoise_next(Unit* u, int n)
{
    SynthRandom rg(u);
    float* o = out(u, 0);
    for (int i = 0; i < n; ++i)
        o[i] = rg->frand2();
}

void WhiteNoise_Ctor(Unit* u)
{
    // The check comes before the first sample because WhiteNoise_next writes to output 0. That
    // first sample also takes a draw, so constructing the unit already advances the synth's
    // sequence.
    if (!checkWiring(u, 0))
        return;
    u->mCalcFunc = &WhiteNoise_next;
    WhiteNoise_next(u, 1);
}

void ClipNoise_next(Unit* u, int n)
{
    SynthRandom rg(u);
    float* o = out(u, 0);
    for (int i = 0; i < n; ++i)
        o[i] = rg->fcoin();
}

void ClipNoise_Ctor(Unit* u)
{
    if (!checkWiring(u, 0))
        return;
    u->mCalcFunc = &ClipNoise_next;
    ClipNoise_next(u, 1);
}

void GrayNoise_next(Unit* u, int n)
{
    auto* unit = static_cast<GrayNoise*>(u);
    SynthRandom rg(u);
    float* o = out(u, 0);
    uint32 counter = static_cast<uint32>(unit->mCounter);
    for (int i = 0; i < n; ++i) {
        // The mask keeps the shift within 0 to 31. A flip of a low bit barely moves the output,
        // while a flip of bit 30 moves it by 0.5 and of bit 31 by 1.
        counter ^= 1u << (rg->trand() & 31);
        // The pattern is read as a signed integer and scaled by 2^-31, which brings it into -1 to
        // 1; with only bit 30 set it gives 0.5.
        o[i] = static_cast<float>(static_cast<int32>(counter)) * 4.65661287308e-10f;
    }
    unit->mCounter = static_cast<int32>(counter);
}

void GrayNoise_Ctor(Unit* u)
{
    if (!checkWiring(u, 0))
        return;
    auto* unit = static_cast<GrayNoise*>(u);
    u->mCalcFunc = &GrayNoise_next;
    unit->mCounter = 0;
    GrayNoise_next(u, 1);
}

// ---------------------------------------------------------------- brown, pink

void BrownNoise_next(Unit* u, int n)
{
    auto* unit = static_cast<BrownNoise*>(u);
    SynthRandom rg(u);
    float* o = out(u, 0);
    float z = unit->mLevel;
    for (int i = 0; i < n; ++i) {
        z += rg->frand8();
        // A step past a limit is reflected, not clipped, so the walk does not stick at the edge:
        // 1.1 becomes 0.9 and -1.1 becomes -0.9.
        if (z > 1.f)
            z = 2.f - z;
        else if (z < -1.f)
            z = -2.f - z;
        o[i] = z;
    }
    unit->mLevel = z;
}

void BrownNoise_Ctor(Unit* u)
{
    if (!checkWiring(u, 0))
        return;
    auto* unit = static_cast<BrownNoise*>(u);
    u->mCalcFunc = &BrownNoise_next;
    // The starting level is itself the first sample. BrownNoise_next is not called here, so this
    // holder may live to the end of the constructor.
    SynthRandom rg(u);
    unit->mLevel = rg->frand2();
    out(u, 0)[0] = unit->mLevel;
}

// Each sample re-rolls one of sixteen dice and outputs their sum plus a fresh white value. Dice
// that change rarely supply the slow movement, those that change often the fast.
void PinkNoise_next(Unit* u, int n)
{
    auto* unit = static_cast<PinkNoise*>(u);
    SynthRandom rg(u);
    float* o = out(u, 0);
    uint32* dice = unit->mDice;
    uint32 total = static_cast<uint32>(unit->mTotal);
    for (int i = 0; i < n; ++i) {
        const uint32 r = rg->trand();
        // The count of trailing zero bits picks the die, so die 0 is rolled about half the time,
        // die 1 a quarter, die 2 an eighth. The mask folds counts of 16 and more back into the
        // array.
        const int k = r == 0 ? 0 : (std::countr_zero(r) & 15);
        // The upper 19 bits make the roll, leaving the lowest bits, which mostly decide the die,
        // out of its value.
        const uint32 roll = r >> 13;
        // The difference may wrap below zero, but unsigned arithmetic still gives the right total:
        // 100 with a die going from 30 to 10 becomes 80. The old roll has to be subtracted before
        // the next line overwrites it.
        total += roll - dice[k];
        dice[k] = roll;
        const uint32 w = rg->trand() >> 13;
        // The sum is placed in the fraction bits of a float that starts at 2.0, which saves a
        // conversion and a scaling. A sum of 2^22 reads as 3.0 and so gives 0.
        o[i] = std::bit_cast<float>(0x40000000u | (total + w)) - 3.f;
    }
    unit->mTotal = static_cast<int32>(total);
}

void PinkNoise_Ctor(Unit* u)
{
    if (!checkWiring(u, 0))
        return;
    auto* unit = static_cast<PinkNoise*>(u);
    u->mCalcFunc = &PinkNoise_next;
    {
        // The block ends this holder before PinkNoise_next makes its own. Were it still alive, its
        // destructor would run last and put the generator back to where it stood before that first
        // sample.
        SynthRandom rg(u);
        uint32 total = 0;
        for (int i = 0; i < 16; ++i) {
            unit->mDice[i] = rg->trand() >> 13;
            total += unit->mDice[i];
        }
        unit->mTotal = static_cast<int32>(total);
    }
    PinkNoise_next(u, 1);
}

// ---------------------------------------------------------------- Dust, Dust2

template <class T, bool Bipolar>
inline void dustDensity(T* unit, float density)
{
    // The threshold is the chance of an impulse per sample: a density of 4800 at 48000 Hz gives
    // 0.1.
    unit->m_thresh = static_cast<float>(density * unit->mRate->mSampleDur);
    // The scale stretches a draw below the threshold to the full range, so one draw decides both
    // whether an impulse falls and how high it is. With a threshold of 0.1 the scale is 10, or 20
    // when bipolar. A zero or negative density gets scale 0 instead of a division by zero.
    unit->m_scale = unit->m_thresh > 0.f ? (Bipolar ? 2.f : 1.f) / unit->m_thresh : 0.f;
    unit->m_density = density;
}

// The density is read once per block. For a threshold of 0.1, a draw of 0.05 gives 0.5 in the
// unipolar form and 0 in the bipolar one, and a draw of 0.3 gives silence in both.
template <class T, bool Bipolar>
void dustNext(Unit* u, int n)
{
    auto* unit = static_cast<T*>(u);
    const float density = in0(u, 0);
    if (density != unit->m_density)
        dustDensity<T, Bipolar>(unit, density);
    SynthRandom rg(u);
    float* o = out(u, 0);
    const float thresh = unit->m_thresh;
    const float scale = unit->m_scale;
    for (int i = 0; i < n; ++i) {
        const float z = rg->frand();
        if (Bipolar)
            o[i] = z < thresh ? z * scale - 1.f : 0.f;
        else
            o[i] = z < thresh ? z * scale : 0.f;
    }
}

void Dust_next(Unit* u, int n) { dustNext<Dust, false>(u, n); }
void Dust2_next(Unit* u, int n) { dustNext<Dust2, true>(u, n); }

template <class T, bool Bipolar>
void dustCtor(Unit* u, UnitCalcFunc inCalc)
{
    if (!checkWiring(u, 1))
        return;
    auto* unit = static_cast<T*>(u);
    u->mCalcFunc = inCalc;
    // These zeros agree with each other as the state for density 0, so dustDensity can be skipped
    // for that input here and in dustNext.
    unit->m_density = 0.f;
    unit->m_thresh = 0.f;
    unit->m_scale = 0.f;
    const float density = in0(u, 0);
    if (density != 0.f)
        dustDensity<T, Bipolar>(unit, density);
    SynthRandom rg(u);
    const float z = rg->frand();
    const float v = z < unit->m_thresh ? z * unit->m_scale : 0.f;
    // The offset of -1 applies only to a hit; a miss has to stay at 0 in the bipolar form too.
    out(u, 0)[0] = (Bipolar && z < unit->m_thresh) ? v - 1.f : v;
}

void Dust_Ctor(Unit* u) { dustCtor<Dust, false>(u, &Dust_next); }
void Dust2_Ctor(Unit* u) { dustCtor<Dust2, true>(u, &Dust2_next); }

// ---------------------------------------------------------------- Crackle, Logistic

void Crackle_next(Unit* u, int n)
{
    auto* unit = static_cast<Crackle*>(u);
    float* o = out(u, 0);
    const float p = in0(u, 0);
    float y1 = static_cast<float>(unit->m_y1);
    float y2 = static_cast<float>(unit->m_y2);
    for (int i = 0; i < n; ++i) {
        // The new value depends on the two before it. With p at 1.5, y1 at 0.4 and y2 at 0.3 it is
        // |0.6 - 0.3 - 0.05| = 0.25.
        const float y0 = std::fabs(y1 * p - y2 - 0.05f);
        o[i] = y0;
        y2 = y1;
        y1 = y0;
    }
    unit->m_y1 = y1;
    unit->m_y2 = y2;
}

void Crackle_Ctor(Unit* u)
{
    if (!checkWiring(u, 1))
        return;
    auto* unit = static_cast<Crackle*>(u);
    u->mCalcFunc = &Crackle_next;
    SynthRandom rg(u);
    const float r = static_cast<float>(rg->drand());
    // The same recurrence with r as the previous value and 0 as the one before it. Storing y0 and
    // r afterwards lets Crackle_next go on with the second step.
    const float y0 = std::fabs(r * in0(u, 0) - 0.05f);
    out(u, 0)[0] = y0;
    unit->m_y1 = y0;
    unit->m_y2 = r;
}

// Iterates the map once per sample and does not read the frequency input. For p from 0 to 4, a y
// within 0 to 1 stays there; 0.5 with p at 3.5 gives 0.875, then about 0.383.
void Logistic_next_1(Unit* u, int n)
{
    auto* unit = static_cast<Logistic*>(u);
    float* o = out(u, 0);
    const double p = in0(u, 0);
    double y = unit->m_y1;
    for (int i = 0; i < n; ++i) {
        y = p * y * (1.0 - y);
        o[i] = static_cast<float>(y);
    }
    unit->m_y1 = y;
}

// Iterates the map once per period of the frequency input and holds the value between. The count
// left over is stored, so the timing does not depend on the block size.
void Logistic_next_k(Unit* u, int n)
{
    auto* unit = static_cast<Logistic*>(u);
    float* o = out(u, 0);
    const double p = in0(u, 0);
    const float freq = in0(u, 1);
    double y = unit->m_y1;
    int counter = unit->mCounter;
    int remain = n;
    while (remain > 0) {
        if (counter <= 0) {
            const double f = freq > 0.001f ? static_cast<double>(freq) : 0.001;
            counter = qx_float_to_int32(u->mRate->mSampleRate / f);
            // A frequency above the sample rate could give a count of 0. Then k would be 0, remain
            // would never shrink and the loop would not end.
            if (counter < 1)
                counter = 1;
            y = p * y * (1.0 - y);
        }
        const int k = counter < remain ? counter : remain;
        const float v = static_cast<float>(y);
        for (int i = 0; i < k; ++i)
            *o++ = v;
        counter -= k;
        remain -= k;
    }
    unit->m_y1 = y;
    unit->mCounter = counter;
}

void Logistic_Ctor(Unit* u)
{
    if (!checkWiring(u, 3))
        return;
    auto* unit = static_cast<Logistic*>(u);
    if (u->mInput[0]->mCalcRate != calc_ScalarRate)
        u->mCalcFunc = &Logistic_next_k;
    else
        u->mCalcFunc = in0(u, 1) >= u->mRate->mSampleRate ? &Logistic_next_1 : &Logistic_next_k;
    const double p = in0(u, 0);
    const double y0 = in0(u, 2);
    // The stored start is already one iteration past the initial value in input 2, and with the
    // counter at 0 Logistic_next_k iterates again on its first call.
    unit->m_y1 = p * y0 * (1.0 - y0);
    unit->mCounter = 0;
    out(u, 0)[0] = static_cast<float>(unit->m_y1);
}

// ---------------------------------------------------------------- segment noises

// Samples per segment: rate / frequency, the frequency floored at 0.001 Hz.
inline int segmentLength(const Unit* u, float freq, int inMin)
{
    // The comparison is also false for NaN, which therefore gets the floor as well.
    const double f = freq > 0.001f ? static_cast<double>(freq) : 0.001;
    const int n = qx_float_to_int32(u->mRate->mSampleRate / f);
    // Callers pass a minimum of at least 1; their loops rely on it to advance and to divide by the
    // length.
    return n < inMin ? inMin : n;
}

// Writes runs of one held level, each run as long as the segment or the block allows. With
// segments of 48 samples and a block of 64, it writes 48, draws again, writes 16 and keeps 32 for
// the next block. A new frequency takes effect only when the next segment starts.
template <class T, bool Clipped>
void steppedNext(Unit* u, int n)
{
    auto* unit = static_cast<T*>(u);
    SynthRandom rg(u);
    float* o = out(u, 0);
    const float freq = in0(u, 0);
    float level = unit->mLevel;
    int counter = unit->mCounter;
    int remain = n;
    while (remain > 0) {
        if (counter <= 0) {
            counter = segmentLength(u, freq, 1);
            level = Clipped ? rg->fcoin() : rg->frand2();
        }
        const int k = counter < remain ? counter : remain;
        for (int i = 0; i < k; ++i)
            *o++ = level;
        counter -= k;
        remain -= k;
    }
    unit->mLevel = level;
    unit->mCounter = counter;
}

void LFNoise0_next(Unit* u, int n) { steppedNext<LFNoise0, false>(u, n); }
void LFClipNoise_next(Unit* u, int n) { steppedNext<LFClipNoise, true>(u, n); }

// The form for blocks of one sample. It copies the generator only when a segment ends, whereas
// steppedNext does so on every call.
void LFNoise0_next_1(Unit* u, int)
{
    auto* unit = static_cast<LFNoise0*>(u);
    if (unit->mCounter <= 0) {
        unit->mCounter = segmentLength(u, in0(u, 0), 1);
        SynthRandom rg(u);
        unit->mLevel = rg->frand2();
    }
    out(u, 0)[0] = unit->mLevel;
    unit->mCounter -= 1;
}

void LFNoise0_Ctor(Unit* u)
{
    if (!checkWiring(u, 1))
        return;
    auto* unit = static_cast<LFNoise0*>(u);
    u->mCalcFunc = u->mBufLength == 1 ? &LFNoise0_next_1 : &LFNoise0_next;
    {
        SynthRandom rg(u);
        unit->mLevel = rg->frand2();
    }
    // The frequency is read before the first sample takes its place.
    unit->mCounter = segmentLength(u, in0(u, 0), 1) - 1;
    out(u, 0)[0] = unit->mLevel;
}

void LFClipNoise_Ctor(Unit* u)
{
    if (!checkWiring(u, 1))
        return;
    auto* unit = static_cast<LFClipNoise*>(u);
    u->mCalcFunc = &LFClipNoise_next;
    // A counter of 0 makes the call below draw a level at once, so the 0 stored in mLevel is never
    // heard.
    unit->mCounter = 0;
    unit->mLevel = 0.f;
    LFClipNoise_next(u, 1);
}

void LFNoise1_next(Unit* u, int n)
{
    auto* unit = static_cast<LFNoise1*>(u);
    SynthRandom rg(u);
    float* o = out(u, 0);
    const float freq = in0(u, 0);
    float level = unit->mLevel;
    float slope = unit->mSlope;
    int counter = unit->mCounter;
    int remain = n;
    while (remain > 0) {
        if (counter <= 0) {
            counter = segmentLength(u, freq, 1);
            const float target = rg->frand2();
            // The line reaches the target just after the segment's last sample, where the next
            // segment begins. From 0.2 to -0.6 in 4 samples the slope is -0.2, the output is 0.2,
            // 0, -0.2, -0.4, and the next segment starts at -0.6.
            slope = (target - level) / static_cast<float>(counter);
        }
        const int k = counter < remain ? counter : remain;
        for (int i = 0; i < k; ++i) {
            *o++ = level;
            level += slope;
        }
        counter -= k;
        remain -= k;
    }
    unit->mLevel = level;
    unit->mSlope = slope;
    unit->mCounter = counter;
}

void LFNoise1_Ctor(Unit* u)
{
    if (!checkWiring(u, 1))
        return;
    auto* unit = static_cast<LFNoise1*>(u);
    u->mCalcFunc = &LFNoise1_next;
    unit->mCounter = 0;
    {
        // This holder must end before LFNoise1_next makes its own, or the draws made there would
        // be undone.
        SynthRandom rg(u);
        unit->mLevel = rg->frand2();
    }
    unit->mSlope = 0.f;
    LFNoise1_next(u, 1);
}

// Joins the midpoints between successive random values with parabolas. The slope is carried over
// from one segment to the next, so the curve has no corner where they meet.
void LFNoise2_next(Unit* u, int n)
{
    auto* unit = static_cast<LFNoise2*>(u);
    SynthRandom rg(u);
    float* o = out(u, 0);
    const float freq = in0(u, 0);
    float level = unit->mLevel;
    float slope = unit->mSlope;
    float curve = unit->mCurve;
    int counter = unit->mCounter;
    int remain = n;
    while (remain > 0) {
        if (counter <= 0) {
            // The order matters: the old value is saved before the new draw replaces it, and level
            // takes the old midpoint before the new one is stored. Restarting from the stored
            // midpoint also drops the rounding error summed up over the last segment.
            const float value = unit->m_nextvalue;
            unit->m_nextvalue = rg->frand2();
            level = unit->m_nextmidpt;
            unit->m_nextmidpt = (unit->m_nextvalue + value) * 0.5f;
            counter = segmentLength(u, freq, 2);
            const float len = static_cast<float>(counter);
            // After len steps the level has moved by len * slope + curve * len * (len + 1) / 2,
            // and this solves for the curve that ends on the midpoint. From level 0 with slope 0.1
            // to 0.9 in 4 samples the curve is 0.05; the slopes 0.15, 0.2, 0.25 and 0.3 add up to
            // 0.9.
            curve = 2.f * (unit->m_nextmidpt - level - len * slope) / (len * len + len);
        }
        const int k = counter < remain ? counter : remain;
        for (int i = 0; i < k; ++i) {
            *o++ = level;
            slope += curve;
            level += slope;
        }
        counter -= k;
        remain -= k;
    }
    unit->mLevel = level;
    unit->mSlope = slope;
    unit->mCurve = curve;
    unit->mCounter = counter;
}

void LFNoise2_Ctor(Unit* u)
{
    if (!checkWiring(u, 1))
        return;
    auto* unit = static_cast<LFNoise2*>(u);
    u->mCalcFunc = &LFNoise2_next;
    unit->mCounter = 0;
    unit->mSlope = 0.f;
    unit->mLevel = 0.f;
    unit->mCurve = 0.f;
    {
        SynthRandom rg(u);
        unit->m_nextvalue = rg->frand2();
    }
    // The first midpoint is taken as if the value before the first draw had been 0. LFNoise2_next
    // starts its first segment there, so this is also the first sample.
    unit->m_nextmidpt = unit->m_nextvalue * 0.5f;
    LFNoise2_next(u, 1);
}

// T must be the struct that inCtor casts the unit to, since its size is what gets registered.
// There is no destructor because these units hold all their state inside the struct.
template <class T>
void define(const char* inName, UnitCtorFunc inCtor)
{
    ft->fDefineUnit(inName, sizeof(T), inCtor, nullptr, 0);
}

} // namespace
} // namespace noise_generators_file

void defineNoiseUnits()
{
    noise_generators_file::define<noise_generators_file::WhiteNoise>("WhiteNoise", &noise_generators_file::WhiteNoise_Ctor);
    noise_generators_file::define<noise_generators_file::GrayNoise>("GrayNoise", &noise_generators_file::GrayNoise_Ctor);
    noise_generators_file::define<noise_generators_file::ClipNoise>("ClipNoise", &noise_generators_file::ClipNoise_Ctor);
    noise_generators_file::define<noise_generators_file::PinkNoise>("PinkNoise", &noise_generators_file::PinkNoise_Ctor);
    noise_generators_file::define<noise_generators_file::BrownNoise>("BrownNoise", &noise_generators_file::BrownNoise_Ctor);
    noise_generators_file::define<noise_generators_file::Dust>("Dust", &noise_generators_file::Dust_Ctor);
    noise_generators_file::define<noise_generators_file::Dust2>("Dust2", &noise_generators_file::Dust2_Ctor);
    noise_generators_file::define<noise_generators_file::Crackle>("Crackle", &noise_generators_file::Crackle_Ctor);
    noise_generators_file::define<noise_generators_file::Logistic>("Logistic", &noise_generators_file::Logistic_Ctor);
}

void defineLFNoiseUnits()
{
    noise_generators_file::define<noise_generators_file::LFClipNoise>("LFClipNoise", &noise_generators_file::LFClipNoise_Ctor);
    noise_generators_file::define<noise_generators_file::LFNoise0>("LFNoise0", &noise_generators_file::LFNoise0_Ctor);
    noise_generators_file::define<noise_generators_file::LFNoise1>("LFNoise1", &noise_generators_file::LFNoise1_Ctor);
    noise_generators_file::define<noise_generators_file::LFNoise2>("LFNoise2", &noise_generators_file::LFNoise2_Ctor);
}

} // namespace noise_ugens

// The inputs each kind of the family reads, the least for a kind with a
// variable list: a definition that gives one fewer is refused when loaded.
static const UnitInputCount kNoiseInputs[] = {
    {"WhiteNoise", 0}, {"GrayNoise", 0}, {"ClipNoise", 0}, {"PinkNoise", 0}, {"BrownNoise", 0}, {"Dust", 1},
    {"Dust2", 1}, {"Crackle", 1}, {"Logistic", 3}, {"Hasher", 1}, {"MantissaMask", 2}, {"LFClipNoise", 1},
    {"LFNoise0", 1}, {"LFNoise1", 1}, {"LFNoise2", 1}, {"Rand", 2}, {"IRand", 2}, {"TRand", 3},
    {"TExpRand", 3}, {"TIRand", 3}, {"NRand", 3}, {"LinRand", 3}, {"ExpRand", 2}, {"CoinGate", 2},
    {"RandSeed", 2}, {"RandID", 1}
};

void Noise_Load(InterfaceTable* inTable)
{
    // The define functions below call through this pointer, so it has to be set before them.
    noise_ugens::ft = inTable;
    noise_ugens::defineNoiseUnits();
    noise_ugens::defineHashUnits();
    noise_ugens::defineLFNoiseUnits();
    noise_ugens::defineRandomUnits();
    DeclareUnitInputs(kNoiseInputs);
}
