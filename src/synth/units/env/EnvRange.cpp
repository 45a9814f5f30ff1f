// Range and mapping units: clipping, wrapping, folding, unwrapping, circular
// distance, range tests, exponential mapping and amplitude compensation.

#include "synth/units/ops/BinaryOpFormulas.h"
#include "synth/units/common/Wrap.h"
#include "synth/units/osc/OscLowFrequencyFamily.h"
#include "vkit/vkit.h"

#include <cmath>

namespace lf_ugens {

namespace env_range_file {
namespace {

// Holds the bounds last taken over from inputs 1 and 2. For a control-rate bound this is where the
// next ramp starts.
struct Clip : public Unit {
    float m_lo, m_hi;
};
struct Wrap : public Unit {
    float m_lo, m_hi;
};
struct Fold : public Unit {
    float m_lo, m_hi, m_range;
};
// m_range and m_half are fixed at construction. m_offset and m_prev run on from block to block, so
// a jump between the last sample of one block and the first of the next is still noticed.
struct Unwrap : public Unit {
    float m_range, m_half, m_offset, m_prev;
};
// The second operand and the circle's circumference as last read; both serve as ramp starts in
// rangeNext.
struct ModDif : public Unit {
    float m_dif, m_mod;
};
// Filled only when root and exponent are both scalar rate. m_rootmul is the root raised to the
// exponent and m_exponent is the exponent negated, so each sample needs one power and no division.
struct AmpComp : public Unit {
    float m_rootmul, m_exponent;
};
struct AmpCompA : public Unit {
    double m_scale, m_offset;
};
// The mapping brought into the form linExpValue wants: m_dstratio is high over low of the
// destination, m_rsrcrange the reciprocal of the source width, and m_rrminuslo the negated source
// low times that reciprocal.
struct LinExp : public Unit {
    float m_dstratio, m_rsrcrange, m_rrminuslo, m_dstlo;
};
// No state, since the bounds are read again at each call; the type exists so that define can take
// its size.
struct InRange : public Unit {};
struct InRect : public Unit {};

// When the comparison fails, as it does with a NaN on either side, a is returned; minf does the
// same. The clipping code passes the signal as a, so a NaN signal stays NaN and a NaN bound is
// ignored.
inline float maxf(float a, float b) { return a < b ? b : a; }
inline float minf(float a, float b) { return b < a ? b : a; }

// Per-sample readers of a bound: its stored value, a ramp over the block,
// or an audio input.
struct BoundFixed {
    float v;
    float at(int) const { return v; }
    void step() {}
};
// at ignores its index and gives the current value, so the loop must call step exactly once after
// each sample, in order.
struct BoundRamp {
    float v;
    float s;
    float at(int) const { return v; }
    void step() { v += s; }
};
struct BoundAudio {
    const float* p;
    float at(int i) const { return p[i]; }
    void step() {}
};

// The values also index the kForms table in Clip_Ctor through modeOf, so their order must match
// its rows and columns.
enum { kFixed = 0, kRamp = 1, kAudio = 2 };

template <int Mode>
struct BoundOf;
template <>
struct BoundOf<kFixed> {
    using type = BoundFixed;
};
template <>
struct BoundOf<kRamp> {
    using type = BoundRamp;
};
template <>
struct BoundOf<kAudio> {
    using type = BoundAudio;
};

// Makes the reader of input i for this block; a ramp moves the stored value
// to the new block value, which is stored at once (the ramp's end).
template <int Mode>
inline typename BoundOf<Mode>::type makeBound(Unit* u, int i, float& stored)
{
    if constexpr (Mode == kFixed) {
        return {stored};
    } else if constexpr (Mode == kAudio) {
        return {in(u, i)};
    } else {
        // With a stored value of 0, a new value of 1 and a slope factor of 1/4, the samples see 0,
        // 0.25, 0.5 and 0.75, and the next block starts at exactly 1. Storing the target instead
        // of the summed value keeps rounding from building up over blocks.
        const float next = in0(u, i);
        const float prev = stored;
        stored = next;
        return {prev, (next - prev) * static_cast<float>(u->mRate->mSlopeFactor)};
    }
}

// ---------------------------------------------------------------- Clip

// Clips into the interval between the bounds, whichever is larger.
inline float clipOrdered(float x, float lo, float hi)
{
    // With x = 5, lo = 3 and hi = 1 the bounds count as swapped: the larger of 5 and 1 is 5, and
    // the smaller of that and 3 gives 3.
    return lo > hi ? minf(maxf(x, hi), lo) : minf(maxf(x, lo), hi);
}

template <int LoMode, int HiMode>
void Clip_plain(Unit* u, int n)
{
    auto* unit = static_cast<Clip*>(u);
    float* o = out(u, 0);
    const float* x = in(u, 0);
    // A stride of 0 makes a signal that is not audio rate repeat its one value for the whole
    // block, since only index 0 exists to be read.
    const int xs = isAudio(u, 0) ? 1 : 0;
    auto lo = makeBound<LoMode>(u, 1, unit->m_lo);
    auto hi = makeBound<HiMode>(u, 2, unit->m_hi);
    for (int i = 0; i < n; ++i) {
        o[i] = clipOrdered(x[i * xs], lo.at(i), hi.at(i));
        lo.step();
        hi.step();
    }
}

void Clip_next_ii(Unit* u, int n)
{
    auto* unit = static_cast<Clip*>(u);
    float* o = out(u, 0);
    const float* x = in(u, 0);
    const int xs = isAudio(u, 0) ? 1 : 0;
    // The bounds stand still for the block, so they are ordered once here and not per sample as in
    // clipOrdered.
    const float lo = minf(unit->m_lo, unit->m_hi);
    const float hi = maxf(unit->m_lo, unit->m_hi);
    for (int i = 0; i < n; ++i)
        o[i] = minf(maxf(x[i * xs], lo), hi);
}

void Clip_next_kk(Unit* u, int n)
{
    auto* unit = static_cast<Clip*>(u);
    // With both bounds unmoved a ramp would have slope 0, so the cheaper fixed loop gives the same
    // result. If either has moved, both go through the ramp reader.
    if (in0(u, 1) == unit->m_lo && in0(u, 2) == unit->m_hi) {
        Clip_next_ii(u, n);
        return;
    }
    Clip_plain<kRamp, kRamp>(u, n);
}

// The ramp side also serves a scalar bound: its new value equals the stored one, so the step is 0.
void Clip_next_ak(Unit* u, int n) { Clip_plain<kAudio, kRamp>(u, n); }
void Clip_next_ka(Unit* u, int n) { Clip_plain<kRamp, kAudio>(u, n); }
void Clip_next_aa(Unit* u, int n) { Clip_plain<kAudio, kAudio>(u, n); }

// For blocks of one sample. The new bounds are taken over before clipping, because a ramp would
// give its start, the previous bound, as its only sample.
void Clip_next_k(Unit* u, int n)
{
    auto* unit = static_cast<Clip*>(u);
    unit->m_lo = in0(u, 1);
    unit->m_hi = in0(u, 2);
    Clip_next_ii(u, n);
}

// max(min(x, hi), lo): the vector forms do not order the bounds.
struct ClipOp {
    template <class T>
    VKIT_INLINE T operator()(const T& x, const T& lo, const T& hi) const
    {
        return vkit::max_sel(vkit::min_sel(x, hi), lo);
    }
};

// Hands the bound of input i to k as a vector-kit operand.
template <int Mode, class K>
inline void withVecBound(Unit* u, int i, float& stored, K&& k)
{
    if constexpr (Mode == kFixed) {
        k(stored);
    } else if constexpr (Mode == kAudio) {
        k(in(u, i));
    } else {
        const float next = in0(u, i);
        // A resting bound goes on as a plain number, which spares the kit a ramp. A moved one is
        // stored before k runs, so the state already holds the ramp's end while the block is
        // computed.
        if (next != stored) {
            const float prev = stored;
            stored = next;
            k(vkit::slope_argument(prev, (next - prev) * static_cast<float>(u->mRate->mSlopeFactor)));
        } else {
            k(stored);
        }
    }
}

// The signal is passed as a block pointer with no stride, so input 0 must be audio rate. The
// nesting fixes the kind of lo first and hi second, and apply_vec is compiled for each pair of
// operand types.
template <int LoMode, int HiMode>
void Clip_simd(Unit* u, int n)
{
    auto* unit = static_cast<Clip*>(u);
    float* o = out(u, 0);
    const float* x = in(u, 0);
    withVecBound<LoMode>(u, 1, unit->m_lo, [&](const auto& lo) {
        withVecBound<HiMode>(u, 2, unit->m_hi, [&](const auto& hi) {
            vkit::apply_vec<vkit::unrolled>(o, static_cast<unsigned>(n), ClipOp{}, x, lo, hi);
        });
    });
}

void Clip_next_simd_ii(Unit* u, int n) { Clip_simd<kFixed, kFixed>(u, n); }
void Clip_next_simd_ik(Unit* u, int n) { Clip_simd<kFixed, kRamp>(u, n); }
void Clip_next_simd_ia(Unit* u, int n) { Clip_simd<kFixed, kAudio>(u, n); }
void Clip_next_simd_ki(Unit* u, int n) { Clip_simd<kRamp, kFixed>(u, n); }
void Clip_next_simd_kk(Unit* u, int n) { Clip_simd<kRamp, kRamp>(u, n); }
void Clip_next_simd_ka(Unit* u, int n) { Clip_simd<kRamp, kAudio>(u, n); }
void Clip_next_simd_ai(Unit* u, int n) { Clip_simd<kAudio, kFixed>(u, n); }
void Clip_next_simd_ak(Unit* u, int n) { Clip_simd<kAudio, kRamp>(u, n); }
void Clip_next_simd_aa(Unit* u, int n) { Clip_simd<kAudio, kAudio>(u, n); }

// Any rate that is neither full nor scalar counts as a ramp. Clip_Ctor rules out demand rate
// before using this.
inline int modeOf(int inRate)
{
    return inRate == calc_FullRate ? kAudio : (inRate == calc_ScalarRate ? kFixed : kRamp);
}

void Clip_Ctor(Unit* u)
{
    if (!checkWiring(u, 3))
        return;
    auto* unit = static_cast<Clip*>(u);
    const int len = u->mBufLength;
    const int loRate = inRate(u, 1);
    const int hiRate = inRate(u, 2);
    // Length 1 is tested first. The vector forms then need a block length divisible by 16 and an
    // audio signal, so a length of 64 qualifies while 24 goes to the sample loops below.
    if (len == 1) {
        u->mCalcFunc = &Clip_next_k;
    } else if (len % 16 == 0 && isAudio(u, 0) && loRate != calc_DemandRate && hiRate != calc_DemandRate) {
        // Rows follow the mode of the low bound and columns that of the high bound, in the order
        // fixed, ramp, audio.
        static const UnitCalcFunc kForms[3][3] = {
            {&Clip_next_simd_ii, &Clip_next_simd_ik, &Clip_next_simd_ia},
            {&Clip_next_simd_ki, &Clip_next_simd_kk, &Clip_next_simd_ka},
            {&Clip_next_simd_ai, &Clip_next_simd_ak, &Clip_next_simd_aa},
        };
        u->mCalcFunc = kForms[modeOf(loRate)][modeOf(hiRate)];
    } else {
        const bool loA = loRate == calc_FullRate;
        const bool hiA = hiRate == calc_FullRate;
        if (loA && hiA)
            u->mCalcFunc = &Clip_next_aa;
        else if (loRate == calc_ScalarRate && hiRate == calc_ScalarRate)
            u->mCalcFunc = &Clip_next_ii;
        else if (loA)
            u->mCalcFunc = &Clip_next_ak;
        else if (hiA)
            u->mCalcFunc = &Clip_next_ka;
        else
            u->mCalcFunc = &Clip_next_kk;
    }
    // Storing the bounds here gives the first ramp a valid start. The first output sample is
    // computed directly, so no vector form is ever run with a length of 1.
    unit->m_lo = in0(u, 1);
    unit->m_hi = in0(u, 2);
    out(u, 0)[0] = clipOrdered(in0(u, 0), unit->m_lo, unit->m_hi);
}

// ---------------------------------------------------------------- Wrap, Fold, ModDif

inline float wrapValue(float x, float lo, float hi) { return unit_wrap::wrapInto(x, lo, hi); }

// Distance of x and y on a circle of circumference m; a circle of size 0
// has every point at distance 0.
inline float modDifValue(float x, float y, float m)
{
    // fmod with a divisor of 0 gives NaN, so this case must leave before it.
    if (m == 0.f)
        return 0.f;
    // For x = 1, y = 11 and m = 12 the distance is 10 and half the circle is 6, so the result is 6
    // - |10 - 6| = 2, the shorter way round.
    const float d = std::fmod(std::fabs(x - y), m);
    const float h = m * 0.5f;
    return h - std::fabs(d - h);
}

// The formulas are passed to rangeNext as types, so one loop serves Wrap, Fold and ModDif and each
// call per sample can be inlined.
struct WrapF {
    float operator()(float x, float a, float b) const { return wrapValue(x, a, b); }
};
struct FoldF {
    float operator()(float x, float a, float b) const { return qx_fold(x, a, b); }
};
struct ModDifF {
    float operator()(float x, float a, float b) const { return modDifValue(x, a, b); }
};

// Signal per sample; inputs 1 and 2 per sample or ramped from the stored values.
template <class Rec, float Rec::*A, float Rec::*B, class F, int M1, int M2>
void rangeNext(Unit* u, int n)
{
    auto* unit = static_cast<Rec*>(u);
    float* o = out(u, 0);
    const float* x = in(u, 0);
    const int xs = isAudio(u, 0) ? 1 : 0;
    // makeBound may overwrite the stored member when it is a ramp, so it runs once per block and
    // input, before the loop; the loop itself touches only the readers.
    auto a = makeBound<M1>(u, 1, unit->*A);
    auto b = makeBound<M2>(u, 2, unit->*B);
    const F f{};
    for (int i = 0; i < n; ++i) {
        o[i] = f(x[i * xs], a.at(i), b.at(i));
        a.step();
        b.step();
    }
}

void Wrap_next_aa(Unit* u, int n) { rangeNext<Wrap, &Wrap::m_lo, &Wrap::m_hi, WrapF, kAudio, kAudio>(u, n); }
void Wrap_next_ak(Unit* u, int n) { rangeNext<Wrap, &Wrap::m_lo, &Wrap::m_hi, WrapF, kAudio, kRamp>(u, n); }
void Wrap_next_ka(Unit* u, int n) { rangeNext<Wrap, &Wrap::m_lo, &Wrap::m_hi, WrapF, kRamp, kAudio>(u, n); }
void Wrap_next_kk(Unit* u, int n) { rangeNext<Wrap, &Wrap::m_lo, &Wrap::m_hi, WrapF, kRamp, kRamp>(u, n); }
void Fold_next_aa(Unit* u, int n) { rangeNext<Fold, &Fold::m_lo, &Fold::m_hi, FoldF, kAudio, kAudio>(u, n); }
void Fold_next_ak(Unit* u, int n) { rangeNext<Fold, &Fold::m_lo, &Fold::m_hi, FoldF, kAudio, kRamp>(u, n); }
void Fold_next_ka(Unit* u, int n) { rangeNext<Fold, &Fold::m_lo, &Fold::m_hi, FoldF, kRamp, kAudio>(u, n); }
void Fold_next_kk(Unit* u, int n) { rangeNext<Fold, &Fold::m_lo, &Fold::m_hi, FoldF, kRamp, kRamp>(u, n); }
void ModDif_next_aa(Unit* u, int n) { rangeNext<ModDif, &ModDif::m_dif, &ModDif::m_mod, ModDifF, kAudio, kAudio>(u, n); }
void ModDif_next_ak(Unit* u, int n) { rangeNext<ModDif, &ModDif::m_dif, &ModDif::m_mod, ModDifF, kAudio, kRamp>(u, n); }
void ModDif_next_ka(Unit* u, int n) { rangeNext<ModDif, &ModDif::m_dif, &ModDif::m_mod, ModDifF, kRamp, kAudio>(u, n); }
void ModDif_next_kk(Unit* u, int n) { rangeNext<ModDif, &ModDif::m_dif, &ModDif::m_mod, ModDifF, kRamp, kRamp>(u, n); }

// Block length 1 or both audio: aa; else by which of inputs 1, 2 are audio.
inline UnitCalcFunc pickRangeForm(Unit* u, UnitCalcFunc aa, UnitCalcFunc ak, UnitCalcFunc ka, UnitCalcFunc kk)
{
    // A ramp reader would return the previous block's value for the only sample, so blocks of
    // length 1 use the audio readers, which take the current one.
    if (u->mBufLength == 1)
        return aa;
    // Scalar inputs count as not audio and go through the ramp reader, where an unchanged value
    // gives a step of 0.
    const bool a1 = isAudio(u, 1);
    const bool a2 = isAudio(u, 2);
    return a1 ? (a2 ? aa : ak) : (a2 ? ka : kk);
}

// The audio forms read inputs 1 and 2 per sample: a non-audio bound there
// (block length 1 only) has its one value at index 0, which is all they read.
void Wrap_Ctor(Unit* u)
{
    if (!checkWiring(u, 3))
        return;
    auto* unit = static_cast<Wrap*>(u);
    u->mCalcFunc = pickRangeForm(u, &Wrap_next_aa, &Wrap_next_ak, &Wrap_next_ka, &Wrap_next_kk);
    // Ramp forms start from these members, so they must be set before the first block; the audio
    // forms do not read them.
    unit->m_lo = in0(u, 1);
    unit->m_hi = in0(u, 2);
    out(u, 0)[0] = wrapValue(in0(u, 0), unit->m_lo, unit->m_hi);
}

void Fold_Ctor(Unit* u)
{
    if (!checkWiring(u, 3))
        return;
    auto* unit = static_cast<Fold*>(u);
    u->mCalcFunc = pickRangeForm(u, &Fold_next_aa, &Fold_next_ak, &Fold_next_ka, &Fold_next_kk);
    unit->m_lo = in0(u, 1);
    unit->m_hi = in0(u, 2);
    unit->m_range = unit->m_hi - unit->m_lo;
    out(u, 0)[0] = qx_fold(in0(u, 0), unit->m_lo, unit->m_hi);
}

// Differs from Wrap_Ctor only in meaning: input 1 is the value to measure from and input 2 the
// size of the circle, both ramped when not audio rate.
void ModDif_Ctor(Unit* u)
{
    if (!checkWiring(u, 3))
        return;
    auto* unit = static_cast<ModDif*>(u);
    u->mCalcFunc = pickRangeForm(u, &ModDif_next_aa, &ModDif_next_ak, &ModDif_next_ka, &ModDif_next_kk);
    unit->m_dif = in0(u, 1);
    unit->m_mod = in0(u, 2);
    out(u, 0)[0] = modDifValue(in0(u, 0), unit->m_dif, unit->m_mod);
}

// ---------------------------------------------------------------- Unwrap

void Unwrap_next(Unit* u, int n)
{
    auto* unit = static_cast<Unwrap*>(u);
    float* o = out(u, 0);
    const float* x = in(u, 0);
    const int xs = isAudio(u, 0) ? 1 : 0;
    const float range = unit->m_range;
    const float half = unit->m_half;
    float offset = unit->m_offset;
    float prev = unit->m_prev;
    for (int i = 0; i < n; ++i) {
        const float z = x[i * xs];
        // A step of more than half the range counts as a wrap and shifts the offset by one range
        // the other way. With a range of 2, going from 0.9 to -0.9 is a jump of 1.8 > 1, so the
        // offset grows by 2 and the output moves on to 1.1.
        if (std::fabs(z - prev) > half) {
            if (prev > z)
                offset += range;
            else
                offset -= range;
        }
        o[i] = z + offset;
        // Remembers the raw input and not the shifted output, because jumps are measured between
        // raw samples.
        prev = z;
    }
    unit->m_offset = offset;
    unit->m_prev = prev;
}

void Unwrap_Ctor(Unit* u)
{
    if (!checkWiring(u, 3))
        return;
    auto* unit = static_cast<Unwrap*>(u);
    u->mCalcFunc = &Unwrap_next;
    float lo = in0(u, 1);
    float hi = in0(u, 2);
    // Swapped bounds are put in order first. Inputs 1 and 2 are read only here, so the range stays
    // fixed for the unit's life.
    if (lo > hi) {
        const float t = lo;
        lo = hi;
        hi = t;
    }
    const float x = in0(u, 0);
    unit->m_range = std::fabs(hi - lo);
    unit->m_half = unit->m_range * 0.5f;
    // An empty interval gives no offset (its floor would be 0 × infinity).
    if ((x < lo || x >= hi) && unit->m_range > 0.f)
        unit->m_offset = unit->m_range * std::floor((lo - x) / unit->m_range);
    else
        unit->m_offset = 0.f;
    unit->m_prev = x; // the first sample starts with no jump
    // Computes the first output sample. As m_prev equals that sample, the call leaves offset and
    // previous value as they were, and the first block can read the same sample again.
    Unwrap_next(u, 1);
}

// ---------------------------------------------------------------- InRange, InRect

void InRange_next(Unit* u, int n)
{
    float* o = out(u, 0);
    const float* x = in(u, 0);
    const int xs = isAudio(u, 0) ? 1 : 0;
    // The bounds are read once per call and hold for the whole block, even if the input changes
    // within it.
    const float lo = in0(u, 1);
    const float hi = in0(u, 2);
    for (int i = 0; i < n; ++i) {
        const float z = x[i * xs];
        // Both ends count as inside. A NaN fails the comparisons and gives 0.
        o[i] = (z >= lo && z <= hi) ? 1.f : 0.f;
    }
}

void InRange_Ctor(Unit* u)
{
    if (!checkWiring(u, 3))
        return;
    u->mCalcFunc = &InRange_next;
    InRange_next(u, 1);
}

void InRect_next(Unit* u, int n)
{
    float* o = out(u, 0);
    const float* x = in(u, 0);
    const float* y = in(u, 1);
    const int xs = isAudio(u, 0) ? 1 : 0;
    const int ys = isAudio(u, 1) ? 1 : 0;
    const float left = in0(u, 2);
    const float top = in0(u, 3);
    const float right = in0(u, 4);
    const float bottom = in0(u, 5);
    for (int i = 0; i < n; ++i) {
        const float zx = x[i * xs];
        const float zy = y[i * ys];
        // All four edges count as inside. The vertical test expects top to be the smaller number,
        // so a rectangle whose top is above its bottom in value matches nothing.
        o[i] = (zx >= left && zx <= right && zy >= top && zy <= bottom) ? 1.f : 0.f;
    }
}

void InRect_Ctor(Unit* u)
{
    if (!checkWiring(u, 6))
        return;
    u->mCalcFunc = &InRect_next;
    InRect_next(u, 1);
}

// ---------------------------------------------------------------- LinExp

inline void linExpSource(LinExp* unit, float srclo, float srchi)
{
    // For a source of 20 to 120 the reciprocal is 0.01 and the second member -0.2, so x = 70 gives
    // the position -0.2 + 0.01 × 70 = 0.5.
    unit->m_rsrcrange = 1.f / (srchi - srclo);
    unit->m_rrminuslo = -srclo * unit->m_rsrcrange;
}

inline void linExpDest(LinExp* unit, float dstlo, float dsthi)
{
    // With a destination of 100 to 400 the ratio is 4, and the position 0.5 maps to 100 × 4^0.5 =
    // 200, the geometric middle.
    unit->m_dstratio = dsthi / dstlo;
    unit->m_dstlo = dstlo;
}

inline float linExpValue(float x, float dstlo, float ratio, float rrminuslo, float rsrcrange)
{
    return dstlo * std::pow(ratio, rrminuslo + rsrcrange * x);
}

template <int Unroll>
void linExpStored(Unit* u, int n)
{
    auto* unit = static_cast<LinExp*>(u);
    float* o = out(u, 0);
    const float* x = in(u, 0);
    const int xs = isAudio(u, 0) ? 1 : 0;
    const float dstlo = unit->m_dstlo;
    const float ratio = unit->m_dstratio;
    const float rrminuslo = unit->m_rrminuslo;
    const float rsrcrange = unit->m_rsrcrange;
    // This loop writes whole groups with no remainder: n = 12 with groups of 8 would write 16
    // samples. It may therefore run only with lengths LinExp_Ctor has found divisible by 8; a
    // signal that is not audio rate uses the plain loop below.
    if (Unroll > 1 && xs == 1) {
        for (int i = 0; i < n; i += Unroll) {
#pragma GCC unroll 8
            for (int j = 0; j < Unroll; ++j)
                o[i + j] = linExpValue(x[i + j], dstlo, ratio, rrminuslo, rsrcrange);
        }
        return;
    }
    for (int i = 0; i < n; ++i)
        o[i] = linExpValue(x[i * xs], dstlo, ratio, rrminuslo, rsrcrange);
}

void LinExp_next(Unit* u, int n) { linExpStored<1>(u, n); }
void LinExp_next_simd(Unit* u, int n) { linExpStored<8>(u, n); }

void LinExp_next_kk(Unit* u, int n)
{
    auto* unit = static_cast<LinExp*>(u);
    // Refreshes the stored members from the inputs at each block, then lets the shared loop use
    // them. The bounds step from block to block and are not ramped.
    linExpSource(unit, in0(u, 1), in0(u, 2));
    linExpDest(unit, in0(u, 3), in0(u, 4));
    linExpStored<1>(u, n);
}

void LinExp_next_simd_kk(Unit* u, int n)
{
    auto* unit = static_cast<LinExp*>(u);
    linExpSource(unit, in0(u, 1), in0(u, 2));
    linExpDest(unit, in0(u, 3), in0(u, 4));
    linExpStored<8>(u, n);
}

// Per-sample source and/or destination bounds.
template <bool SrcAudio, bool DstAudio>
void linExpAudio(Unit* u, int n)
{
    auto* unit = static_cast<LinExp*>(u);
    float* o = out(u, 0);
    const float* x = in(u, 0);
    const float* slo = in(u, 1);
    const float* shi = in(u, 2);
    const float* dlo = in(u, 3);
    const float* dhi = in(u, 4);
    // One stride per input, since one audio input of a pair is enough to choose a per-sample form.
    // The other one of the pair is then read at index 0 for each sample.
    int s[5];
    for (int k = 0; k < 5; ++k)
        s[k] = isAudio(u, k) ? 1 : 0;
    // A side without audio bounds is worked out once per block and kept in the unit; an audio side
    // stays in the locals and is recomputed for each sample.
    if (!SrcAudio)
        linExpSource(unit, slo[0], shi[0]);
    if (!DstAudio)
        linExpDest(unit, dlo[0], dhi[0]);
    float rsrcrange = unit->m_rsrcrange;
    float rrminuslo = unit->m_rrminuslo;
    float dstlo = unit->m_dstlo;
    float ratio = unit->m_dstratio;
    for (int i = 0; i < n; ++i) {
        if (SrcAudio) {
            const float lo = slo[i * s[1]];
            rsrcrange = 1.f / (shi[i * s[2]] - lo);
            rrminuslo = -lo * rsrcrange;
        }
        if (DstAudio) {
            dstlo = dlo[i * s[3]];
            ratio = dhi[i * s[4]] / dstlo;
        }
        o[i] = linExpValue(x[i * s[0]], dstlo, ratio, rrminuslo, rsrcrange);
    }
}

void LinExp_next_aa(Unit* u, int n) { linExpAudio<true, true>(u, n); }
void LinExp_next_ak(Unit* u, int n) { linExpAudio<true, false>(u, n); }
void LinExp_next_ka(Unit* u, int n) { linExpAudio<false, true>(u, n); }

void LinExp_Ctor(Unit* u)
{
    if (!checkWiring(u, 5))
        return;
    auto* unit = static_cast<LinExp*>(u);
    const bool srcA = isAudio(u, 1) || isAudio(u, 2);
    const bool dstA = isAudio(u, 3) || isAudio(u, 4);
    // Bounds that are all scalar cannot change, so the values stored at the end of this
    // constructor serve for good and the forms without kk skip the recomputation.
    const bool anyControl = inRate(u, 1) != calc_ScalarRate || inRate(u, 2) != calc_ScalarRate
        || inRate(u, 3) != calc_ScalarRate || inRate(u, 4) != calc_ScalarRate;
    const bool vec = u->mBufLength % 8 == 0;
    // Audio bounds take precedence over the block length: the per-sample forms have no grouped
    // variant.
    if (srcA)
        u->mCalcFunc = dstA ? &LinExp_next_aa : &LinExp_next_ak;
    else if (dstA)
        u->mCalcFunc = &LinExp_next_ka;
    else if (anyControl)
        u->mCalcFunc = vec ? &LinExp_next_simd_kk : &LinExp_next_kk;
    else
        u->mCalcFunc = vec ? &LinExp_next_simd : &LinExp_next;
    // The members must be filled here because LinExp_next and LinExp_next_simd only read them. The
    // first sample is computed directly, as a grouped form would write eight samples for a length
    // of 1.
    linExpSource(unit, in0(u, 1), in0(u, 2));
    linExpDest(unit, in0(u, 3), in0(u, 4));
    out(u, 0)[0] = linExpValue(in0(u, 0), unit->m_dstlo, unit->m_dstratio, unit->m_rrminuslo, unit->m_rsrcrange);
}

// ---------------------------------------------------------------- AmpComp, AmpCompA

// Power that keeps the sign of a negative base.
inline float signedPow(float b, float e) { return b < 0.f ? -std::pow(-b, e) : std::pow(b, e); }

// Uses (root / f)^e = root^e × f^-e. With root = 100, e = 0.5 and f = 400 this is 10 × 0.05 = 0.5,
// the same as 0.25^0.5 in AmpComp_next_kk.
void AmpComp_next(Unit* u, int n)
{
    auto* unit = static_cast<AmpComp*>(u);
    float* o = out(u, 0);
    const float* f = in(u, 0);
    const int fs = isAudio(u, 0) ? 1 : 0;
    const float rootmul = unit->m_rootmul;
    const float exponent = unit->m_exponent;
    for (int i = 0; i < n; ++i)
        o[i] = rootmul * signedPow(f[i * fs], exponent);
}

void AmpComp_next_kk(Unit* u, int n)
{
    float* o = out(u, 0);
    const float* f = in(u, 0);
    const int fs = isAudio(u, 0) ? 1 : 0;
    // Root and exponent are read once per block, and the stored members, which the constructor
    // does not fill for this form, are left alone.
    const float root = in0(u, 1);
    const float exponent = in0(u, 2);
    for (int i = 0; i < n; ++i)
        o[i] = signedPow(root / f[i * fs], exponent);
}

void AmpComp_Ctor(Unit* u)
{
    if (!checkWiring(u, 3))
        return;
    auto* unit = static_cast<AmpComp*>(u);
    const float root = in0(u, 1);
    const float exponent = in0(u, 2);
    // One input that is not scalar is enough for the block-wise form, because the stored product
    // depends on both root and exponent.
    if (inRate(u, 1) != calc_ScalarRate || inRate(u, 2) != calc_ScalarRate) {
        u->mCalcFunc = &AmpComp_next_kk;
    } else {
        u->mCalcFunc = &AmpComp_next;
        unit->m_rootmul = signedPow(root, exponent);
        unit->m_exponent = -exponent;
    }
    // The direct formula is valid for either form, so the first sample does not depend on which
    // members were filled.
    out(u, 0)[0] = signedPow(root / in0(u, 0), exponent);
}

constexpr double kAWeightOffset = 0.1575371167435;

// A-weighting level of a frequency (IEC 61672), 0 dB-relative.
inline double aWeightLevel(double f)
{
    constexpr double K = 3.5041384e16;
    constexpr double C1 = 424.31867740600904;
    constexpr double C2 = 11589.0930520225;
    constexpr double C3 = 544440.6704605728;
    constexpr double C4 = 148698928.24308902;
    // Only powers of f squared occur, so the sign of the frequency does not matter; r2 * r2 is its
    // eighth power. At f = 0 the fraction is 0 and the function returns 1, and the value falls as
    // the weight under the root grows.
    const double r = f * f;
    const double r2 = r * r;
    const double a = r + C1;
    const double d = r + C4;
    return 1.0 - std::sqrt(K * (r2 * r2) / ((a * a) * (r + C2) * (r + C3) * (d * d)));
}

void AmpCompA_next(Unit* u, int n)
{
    auto* unit = static_cast<AmpCompA*>(u);
    float* o = out(u, 0);
    const float* f = in(u, 0);
    const int fs = isAudio(u, 0) ? 1 : 0;
    // Scale and offset stay in double until the final cast to float, as does the level itself.
    const double scale = unit->m_scale;
    const double offset = unit->m_offset;
    for (int i = 0; i < n; ++i)
        o[i] = static_cast<float>(offset + scale * aWeightLevel(f[i * fs]));
}

void AmpCompA_Ctor(Unit* u)
{
    if (!checkWiring(u, 4))
        return;
    auto* unit = static_cast<AmpCompA*>(u);
    u->mCalcFunc = &AmpCompA_next;
    const float root = in0(u, 1);
    const float minAmp = in0(u, 2);
    const float rootAmp = in0(u, 3);
    const float span = rootAmp - minAmp;
    // Scale and offset lay a straight line through two points: a level of -kAWeightOffset gives
    // minAmp, and the root's level gives minAmp + span = rootAmp. Inputs 1 to 3 are read only
    // here, so later changes to them have no effect.
    unit->m_scale = span / (aWeightLevel(root) + kAWeightOffset);
    unit->m_offset = minAmp + unit->m_scale * kAWeightOffset;
    AmpCompA_next(u, 1);
}

// T supplies the size of the unit's memory, while the constructor casts to its own type. Nothing
// checks that the two agree, so a wrong pairing would compile and write past the unit.
template <class T>
void define(const char* inName, UnitCtorFunc inCtor)
{
    ft->fDefineUnit(inName, sizeof(T), inCtor, nullptr, 0);
}

} // namespace
} // namespace env_range_file

// Each unit is defined through ft, so that table must be set before this is called.
void defineRangeUnits()
{
    env_range_file::define<env_range_file::Wrap>("Wrap", &env_range_file::Wrap_Ctor);
    env_range_file::define<env_range_file::Fold>("Fold", &env_range_file::Fold_Ctor);
    env_range_file::define<env_range_file::Clip>("Clip", &env_range_file::Clip_Ctor);
    env_range_file::define<env_range_file::Unwrap>("Unwrap", &env_range_file::Unwrap_Ctor);
    env_range_file::define<env_range_file::ModDif>("ModDif", &env_range_file::ModDif_Ctor);
    env_range_file::define<env_range_file::AmpComp>("AmpComp", &env_range_file::AmpComp_Ctor);
    env_range_file::define<env_range_file::AmpCompA>("AmpCompA", &env_range_file::AmpCompA_Ctor);
    env_range_file::define<env_range_file::InRange>("InRange", &env_range_file::InRange_Ctor);
    env_range_file::define<env_range_file::InRect>("InRect", &env_range_file::InRect_Ctor);
    env_range_file::define<env_range_file::LinExp>("LinExp", &env_range_file::LinExp_Ctor);
}

} // namespace lf_ugens
