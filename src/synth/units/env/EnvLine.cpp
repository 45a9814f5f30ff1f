// One-shot ramps (Line, XLine) and the rate converters.

#include "synth/units/osc/OscLowFrequencyFamily.h"
#include "synth/units/common/QX_PlugInClass.h"
#include "vkit/vkit.h"

#include <cmath>

namespace lf_ugens {

namespace env_line_file {
namespace {

// mLevel is the next value to output and mCounter the samples left before the end level takes
// over. A counter of zero means the line is finished and mEndLevel is held.
struct Line : public Unit {
    double mLevel;
    double mSlope;
    float mEndLevel;
    int mCounter;
};

// The counterpart of Line with a factor per sample, mGrowth, in place of a step. After the end,
// mLevel itself holds the value to output.
struct XLine : public Unit {
    double mLevel;
    double mGrowth;
    float mEndLevel;
    int mCounter;
};

struct A2K : public Unit {};
struct T2K : public Unit {};
// mLevel is the trigger input of the previous block, needed to tell a rise from a trigger that
// stays high.
struct T2A : public Unit {
    float mLevel;
};

// Called by the scalar line functions at the moment the counter reaches zero. Later blocks return
// early on a zero counter, so the action in input 3 is not repeated.
inline void lineDone(Unit* u)
{
    u->mDone = 1;
    ft->fDoneAction(qx_float_to_int32(in0(u, 3)), u);
}

inline void fill(float* o, float v, int n)
{
    for (int i = 0; i < n; ++i)
        o[i] = v;
}

// ---------------------------------------------------------------- Line

void Line_next(Unit* u, int n)
{
    auto* unit = static_cast<Line*>(u);
    float* o = out(u, 0);
    int counter = unit->mCounter;
    if (counter == 0) {
        fill(o, unit->mEndLevel, n);
        return;
    }
    // The block is split into k ramp samples and a held rest. From 0 to 1 with 4 samples left and
    // a block of 8, the output is 0, 0.25, 0.5, 0.75 and then four times 1. If the line ends
    // exactly with the block, the rest is empty and the end level first appears in the next block.
    const int k = counter < n ? counter : n;
    double level = unit->mLevel;
    const double slope = unit->mSlope;
    for (int i = 0; i < k; ++i) {
        o[i] = static_cast<float>(level);
        level += slope;
    }
    unit->mLevel = level;
    counter -= k;
    unit->mCounter = counter;
    if (counter == 0) {
        lineDone(u);
        fill(o + k, unit->mEndLevel, n - k);
    }
}

// Ramp level + i * slope, each product and sum rounded to single precision.
template <int N>
inline void linearRamp(float* o, float level, float slope, int n)
{
    const int count = N ? N : n;
    const vkit::vec4f step(slope);
    const vkit::vec4f base(level);
    vkit::vec4f idx = vkit::vec4f::set(0.f, 1.f, 2.f, 3.f);
    const vkit::vec4f four(4.f);
    for (int i = 0; i < count; i += 4) {
        (base + idx * step).store(o + i);
        idx = idx + four;
    }
}

// N is the block length when fixed at compile time, and 0 means that the length comes from the
// argument.
template <int N>
void Line_next_vec(Unit* u, int inNumSamples)
{
    auto* unit = static_cast<Line*>(u);
    const int n = N ? N : inNumSamples;
    float* o = out(u, 0);
    if (unit->mCounter == 0) {
        if constexpr (N)
            vkit::setvec_simd<N>(o, unit->mEndLevel);
        else
            vkit::setvec_simd(o, unit->mEndLevel, static_cast<unsigned>(n));
        return;
    }
    // The comparison is strict, so a block in which the counter would reach zero goes to
    // Line_next, which handles the done action and the switch to the end level.
    if (n < unit->mCounter) {
        linearRamp<N>(o, static_cast<float>(unit->mLevel), static_cast<float>(unit->mSlope), n);
        // The stored level advances in double precision from the full slope, so the
        // single-precision values written to the block do not influence later ones.
        unit->mLevel += unit->mSlope * n;
        unit->mCounter -= n;
        return;
    }
    Line_next(u, n);
}

void Line_next_simd(Unit* u, int n) { Line_next_vec<0>(u, n); }
void Line_next_simd_64(Unit* u, int n) { Line_next_vec<64>(u, n); }

void Line_Ctor(Unit* u)
{
    if (!checkWiring(u, 4))
        return;
    auto* unit = static_cast<Line*>(u);
    const int len = u->mBufLength;
    // The vector forms are chosen only for lengths that are multiples of 16, which satisfies the
    // groups of four in linearRamp. Other lengths, such as 1, use the scalar function.
    u->mCalcFunc = len == 64 ? &Line_next_simd_64 : (len % 16 == 0 ? &Line_next_simd : &Line_next);
    const float start = in0(u, 0);
    const float end = in0(u, 1);
    const int count = qx_float_to_int32(in0(u, 2) * u->mRate->mSampleRate + 0.5);
    // The counter is at least 1, which keeps the slope's divisor nonzero. Even a count of zero
    // therefore runs one sample, already at the end level, and passes through the done action in
    // Line_next.
    unit->mCounter = count > 1 ? count : 1;
    unit->mEndLevel = end;
    if (count != 0) {
        unit->mLevel = start;
        unit->mSlope = (static_cast<double>(end) - start) / unit->mCounter;
        out(u, 0)[0] = start;
    } else {
        unit->mLevel = end;
        unit->mSlope = 0.0;
        out(u, 0)[0] = end;
    }
}

// ---------------------------------------------------------------- XLine

void XLine_next(Unit* u, int n)
{
    auto* unit = static_cast<XLine*>(u);
    float* o = out(u, 0);
    int counter = unit->mCounter;
    double level = unit->mLevel;
    if (counter == 0) {
        fill(o, static_cast<float>(level), n);
        return;
    }
    const int k = counter < n ? counter : n;
    const double growth = unit->mGrowth;
    for (int i = 0; i < k; ++i) {
        o[i] = static_cast<float>(level);
        level *= growth;
    }
    counter -= k;
    unit->mCounter = counter;
    if (counter == 0) {
        lineDone(u);
        // The exact end replaces the product, which may be slightly off after many
        // multiplications. It must go into the level because the finished branch above outputs
        // mLevel.
        level = unit->mEndLevel;
        fill(o + k, unit->mEndLevel, n - k);
    }
    unit->mLevel = level;
}

// Raises x to the power e by repeated squaring, multiplying in the squares whose bit is set in e.
// For e = 5, binary 101, it multiplies x by x to the 4th. An exponent of 64 takes seven passes,
// and zero or less returns 1.
inline double powInt(double x, int e)
{
    double r = 1.0;
    while (e > 0) {
        if (e & 1)
            r *= x;
        x *= x;
        e >>= 1;
    }
    return r;
}

template <int N>
void XLine_next_vec(Unit* u, int inNumSamples)
{
    auto* unit = static_cast<XLine*>(u);
    const int n = N ? N : inNumSamples;
    float* o = out(u, 0);
    if (unit->mCounter == 0) {
        const float v = static_cast<float>(unit->mLevel);
        if constexpr (N)
            vkit::setvec_simd<N>(o, v);
        else
            vkit::setvec_simd(o, v, static_cast<unsigned>(n));
        return;
    }
    if (n < unit->mCounter) {
        const float start = static_cast<float>(unit->mLevel);
        const float growth = static_cast<float>(unit->mGrowth);
        if constexpr (N)
            vkit::set_exp_vec_simd<N>(o, start, growth);
        else
            vkit::set_exp_vec_simd(o, start, growth, static_cast<unsigned>(n));
        // The level moves on by n samples' growth in double precision, independent of the rounded
        // start and growth used to fill the block.
        unit->mLevel *= powInt(unit->mGrowth, n);
        unit->mCounter -= n;
        return;
    }
    XLine_next(u, n);
}

void XLine_next_simd(Unit* u, int n) { XLine_next_vec<0>(u, n); }
void XLine_next_simd_64(Unit* u, int n) { XLine_next_vec<64>(u, n); }

void XLine_Ctor(Unit* u)
{
    if (!checkWiring(u, 4))
        return;
    auto* unit = static_cast<XLine*>(u);
    const int len = u->mBufLength;
    u->mCalcFunc = len == 64 ? &XLine_next_simd_64 : (len % 16 == 0 ? &XLine_next_simd : &XLine_next);
    const float start = in0(u, 0);
    const float end = in0(u, 1);
    int count = qx_float_to_int32(in0(u, 2) * u->mRate->mSampleRate + 0.5);
    // A negative duration (or one too large to count) runs as a one-sample
    // line, as Line does; the calc functions never see a negative count.
    if (count < 0)
        count = 1;
    unit->mEndLevel = end;
    if (count != 0) {
        out(u, 0)[0] = start;
        unit->mCounter = count;
        unit->mLevel = start;
        // The factor is the count-th root of end over start: from 1 to 16 in 4 samples it is 2,
        // giving 1, 2, 4, 8 and then 16. Two negative ends work as well, since their ratio is
        // positive. An end of zero gives a factor of 0, which the test below turns into a hold.
        double growth = std::pow(static_cast<double>(end) / start, 1.0 / count);
        // A zero start or a sign change has no geometric path: hold the start
        // until the count is up, then jump to the end.
        if (!(growth > 0.0) || !std::isfinite(growth))
            growth = 1.0;
        unit->mGrowth = growth;
    } else {
        out(u, 0)[0] = end;
        unit->mCounter = 0;
        unit->mLevel = end;
        unit->mGrowth = 0.0;
    }
}

// ---------------------------------------------------------------- A2K, T2K, T2A

void A2K_next(Unit* u, int) { out(u, 0)[0] = in0(u, 0); }

void A2K_Ctor(Unit* u)
{
    if (!checkWiring(u, 1))
        return;
    u->mCalcFunc = &A2K_next;
    A2K_next(u, 1);
}

// Outputs the largest sample of the block, so a trigger at any position in it is seen at control
// rate. The search starts from 0, so a block without positive samples yields 0. The audio block
// length comes from the parent because the argument counts this unit's own samples.
void T2K_next(Unit* u, int)
{
    const float* x = in(u, 0);
    // A non-audio input has a single value to scan.
    const int n = isAudio(u, 0) ? u->mParent->mFullRate->mBufLength : 1;
    float m = 0.f;
    for (int i = 0; i < n; ++i)
        m = x[i] > m ? x[i] : m;
    out(u, 0)[0] = m;
}

void T2K_Ctor(Unit* u)
{
    if (!checkWiring(u, 1))
        return;
    u->mCalcFunc = &T2K_next;
    out(u, 0)[0] = in0(u, 0);
}

// Limits the offset to a valid index for a block of n samples, with n at least 1. For n = 64, an
// offset of 70 becomes 63 and -3 becomes 0.
inline int clampOffset(float inOffset, int n)
{
    const int k = qx_float_to_int32(inOffset);
    return k < 0 ? 0 : (k > n - 1 ? n - 1 : k);
}

template <int N>
void T2A_next_form(Unit* u, int inNumSamples)
{
    auto* unit = static_cast<T2A*>(u);
    const int n = N ? N : inNumSamples;
    float* o = out(u, 0);
    // Both are read before the block is cleared: the output may sit in the trigger's or the offset's buffer.
    const float trig = in0(u, 0);
    const float offset = in0(u, 1);
    if constexpr (N)
        vkit::zerovec_simd<N>(o);
    else
        vkit::zerovec_simd(o, static_cast<unsigned>(n));
    // Only a step from zero or below to above zero fires, and it puts the trigger's value in a
    // single sample. A trigger that stays high gives silence until it has dropped to zero or
    // below.
    if (unit->mLevel <= 0.f && trig > 0.f)
        o[clampOffset(offset, n)] = trig;
    unit->mLevel = trig;
}

// The scalar twin of T2A_next_form for block lengths that are not multiples of 16, with the same
// order of reads before clearing.
void T2A_next(Unit* u, int n)
{
    auto* unit = static_cast<T2A*>(u);
    float* o = out(u, 0);
    const float trig = in0(u, 0);
    const float offset = in0(u, 1);
    fill(o, 0.f, n);
    if (unit->mLevel <= 0.f && trig > 0.f)
        o[clampOffset(offset, n)] = trig;
    unit->mLevel = trig;
}

void T2A_next_simd(Unit* u, int n) { T2A_next_form<0>(u, n); }
void T2A_next_simd_64(Unit* u, int n) { T2A_next_form<64>(u, n); }

void T2A_Ctor(Unit* u)
{
    if (!checkWiring(u, 2))
        return;
    auto* unit = static_cast<T2A*>(u);
    const int len = u->mBufLength;
    u->mCalcFunc = len == 64 ? &T2A_next_simd_64 : (len % 16 == 0 ? &T2A_next_simd : &T2A_next);
    float* o = out(u, 0);
    const float trig = in0(u, 0);
    const float offset = in0(u, 1);
    o[0] = 0.f;
    if (trig > 0.f)
        o[clampOffset(offset, len)] = trig;
    // The stored trigger is zero and not the value just read, so a trigger that is already high at
    // the start still counts as a rise in the first calc block.
    unit->mLevel = 0.f;
}

// ---------------------------------------------------------------- K2A, DC

struct K2A : public SIMD_Unit {
    ControlRateInput<0> mLevel;

    K2A()
    {
        if (!checkWiring(this, 1))
            return;
        mLevel.init(this);
        // A scalar input cannot move, so its functions fill the block without asking for a change.
        if (inRate(0) == calc_ScalarRate)
            set_unrolled_calc_function<K2A, &K2A::next_i<unrolled_64>, &K2A::next_i<unrolled>,
                                       &K2A::next_i<scalar>>();
        else
            set_unrolled_calc_function<K2A, &K2A::next_k<unrolled_64>, &K2A::next_k<unrolled>,
                                       &K2A::next_k<scalar>>();
    }

    template <int type>
    void next_i(int inNumSamples)
    {
        set_vec<type>(out(0), mLevel, inNumSamples);
    }

    template <int type>
    void next_k(int inNumSamples)
    {
        // A moved input is spread over the block as a ramp, which avoids a step at the block's
        // edge. An unchanged one is a plain fill.
        if (mLevel.changed(this))
            slope_vec<type>(out(0), mLevel.slope(this), inNumSamples);
        else
            set_vec<type>(out(0), mLevel, inNumSamples);
    }
};

struct DC : public SIMD_Unit {
    float value;

    DC()
    {
        if (!checkWiring(this, 1))
            return;
        // The input is read only here, so later changes to it have no effect. Whether the value is
        // zero is decided once too, and the chosen function then clears or fills without testing
        // it again.
        value = in0(0);
        if (value != 0.f)
            set_unrolled_calc_function<DC, &DC::next_i<unrolled_64, false>, &DC::next_i<unrolled, false>,
                                       &DC::next_i<scalar, false>>();
        else
            set_unrolled_calc_function<DC, &DC::next_i<unrolled_64, true>, &DC::next_i<unrolled, true>,
                                       &DC::next_i<scalar, true>>();
    }

    template <int type, bool zero>
    void next_i(int inNumSamples)
    {
        if constexpr (zero)
            zero_vec<type>(out(0), inNumSamples);
        else
            set_vec<type>(out(0), value, inNumSamples);
    }
};

// T must be the record that inCtor casts its Unit to, because sizeof(T) is the size registered for
// the unit and the constructor writes into those fields.
template <class T>
void define(const char* inName, UnitCtorFunc inCtor)
{
    ft->fDefineUnit(inName, sizeof(T), inCtor, nullptr, 0);
}

} // namespace
} // namespace env_line_file

void defineConverterUnits()
{
    // K2A and DC set themselves up in C++ constructors, so they are registered through
    // constructClass, while the others pass a plain constructor function.
    ft->fDefineUnit("K2A", sizeof(env_line_file::K2A), &detail::constructClass<env_line_file::K2A>, nullptr, 0);
    env_line_file::define<env_line_file::A2K>("A2K", &env_line_file::A2K_Ctor);
    env_line_file::define<env_line_file::T2K>("T2K", &env_line_file::T2K_Ctor);
    env_line_file::define<env_line_file::T2A>("T2A", &env_line_file::T2A_Ctor);
    ft->fDefineUnit("DC", sizeof(env_line_file::DC), &detail::constructClass<env_line_file::DC>, nullptr, 0);
}

void defineLineUnits()
{
    env_line_file::define<env_line_file::Line>("Line", &env_line_file::Line_Ctor);
    env_line_file::define<env_line_file::XLine>("XLine", &env_line_file::XLine_Ctor);
}

} // namespace lf_ugens
