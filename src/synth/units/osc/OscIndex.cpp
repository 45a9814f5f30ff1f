// Table lookup and selection units: buffer reads at clipped, interpolated,
// wrapped and folded indices, searches, scale degrees, wave shaping, input
// selection and weighted random choice.

#include "synth/units/osc/OscFamily.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace osc_ugens {
namespace osc_index_file {
namespace {

// Reads a buffer through an index signal, picks one of several inputs, or draws an index at random
// by weight. Seven buffer units share one frame: BufFrame fetches the buffer through usableBuffer,
// hands data, size and index to the unit's rule, and writes what the rule returns. Shaper uses the
// same frame but has its own control-rate form. The rules rely on the checks of usableBuffer, and
// those that keep state need it set before BufFrame::start, which already calls the rule for
// sample 0. Select and TWindex work on their inputs alone and need no buffer.
struct Index : public BufUnit {};
struct IndexL : public BufUnit {};
struct WrapIndex : public BufUnit {};
struct FoldIndex : public BufUnit {};
struct IndexInBetween : public BufUnit {};
// Keeps the last search so that a held input costs no second scan: mPrevIn is the value looked
// for, mPrev the index found, or -1 for none.
struct DetectIndex : public BufUnit {
    float mPrev, mPrevIn;
};
// mPrevIndex and mPrevKey cache the last degree and its key; mOctave is read at construction and
// not again.
struct DegreeToKey : public BufUnit {
    int32 mPrevIndex;
    float mPrevKey;
    int32 mOctave;
};
// mPrevIn is where the ramp of the next control-rate block starts.
struct Shaper : public BufUnit {
    float mOffset, mPrevIn;
};
struct Select : public Unit {};
// m_maxSum below 0 means that the total of the weights is not yet known for this block. m_trig is
// the last trigger value seen, so that a rising edge is found across block borders too.
struct TWindex : public Unit {
    int32 m_prevIndex;
    float m_trig, m_maxSum;
};

inline int32 trunc32(float x) { return qx_float_to_int32(x); }
inline int32 floor32(float x) { return qx_float_to_int32(std::floor(x)); }

// Remainder in 0 .. n-1 for n > 0.
inline int64 wrapMod(int64 i, int64 n)
{
    // The remainder takes the sign of the dividend: -1 % 4 is -1 and needs n added to become 3.
    const int64 m = i % n;
    return m < 0 ? m + n : m;
}

// Each rule reads a buffer of S > 0 floats; kOne marks the one-sample form
// and the constructor, where WrapIndex rounds down instead of toward zero.
struct IndexRule {
    static float apply(Index*, const float* d, int32 S, float x, bool)
    {
        // Clamping after the truncation keeps the read inside the buffer: with S = 4, an index of
        // 9.7 reads d[3] and -2 reads d[0].
        return d[std::clamp(trunc32(x), 0, S - 1)];
    }
};

struct IndexLRule {
    static float apply(IndexL*, const float* d, int32 S, float x, bool)
    {
        const int32 i = trunc32(x);
        if (i > S - 1)
            return d[S - 1];
        const int32 j = std::max(i, 0);
        const float a = d[j];
        // The last point has no right neighbour and stands in for it, so with S = 4 an index of
        // 3.5 gives d[3]. Inside the table the blend is linear: for d = {10, 20}, x = 0.25 gives
        // 12.5.
        const float b = j + 1 > S - 1 ? d[S - 1] : d[j + 1];
        return a + (b - a) * (x - std::floor(x));
    }
};

struct WrapIndexRule {
    static float apply(WrapIndex*, const float* d, int32 S, float x, bool inOne)
    {
        // The two roundings differ below zero: x = -0.5 becomes -1 and reads the last sample in
        // the one-sample form, but becomes 0 and reads d[0] in the block forms.
        const int32 j = inOne ? floor32(x) : trunc32(x);
        return d[wrapMod(j, S)];
    }
};

struct FoldIndexRule {
    static float apply(FoldIndex*, const float* d, int32 S, float x, bool)
    {
        // A single sample would make the period P below zero-length, and a remainder by 0 is
        // undefined.
        if (S == 1)
            return d[0];
        // One period runs up and back without repeating the end points: S = 4 gives P = 6 and the
        // reading order 0 1 2 3 2 1. So x = 4 gives m = 4 and reads d[2], and x = -1 gives m = 5
        // and reads d[1].
        const int64 P = 2 * int64(S) - 2;
        const int64 m = wrapMod(trunc32(x), P);
        return m <= S - 1 ? d[m] : d[P - m];
    }
};

struct IndexInBetweenRule {
    static float apply(IndexInBetween*, const float* d, int32 S, float x, bool)
    {
        // A linear scan for the first entry above x, which gives a sensible position only for
        // ascending tables. It costs up to S comparisons a call, and next_a makes one call a
        // sample.
        for (int32 j = 0; j < S; ++j) {
            if (x < d[j]) {
                if (j == 0)
                    return 0.f;
                // The entry before j did not exceed x, so x lies between the two. For d = {10, 20,
                // 40}, x = 25 stops at j = 2 with frac = 0.25 and returns 1.25.
                const float frac = (x - d[j - 1]) / (d[j] - d[j - 1]);
                return (frac + static_cast<float>(j)) - 1.f;
            }
        }
        // No entry lies above x, which is also the outcome for a NaN, since its comparisons are
        // false.
        return static_cast<float>(S - 1);
    }
};

struct DetectIndexRule {
    static float apply(DetectIndex* unit, const float* d, int32 S, float x, bool)
    {
        int32 result;
        // The constructor sets mPrevIn to NaN, which equals nothing, so the first call does
        // search.
        if (x == unit->mPrevIn) {
            result = trunc32(unit->mPrev);
        } else {
            result = -1;
            for (int32 j = 0; j < S; ++j) {
                // The match is exact float equality and the first of several equal entries wins.
                if (d[j] == x) {
                    result = j;
                    break;
                }
            }
        }
        unit->mPrev = static_cast<float>(result);
        unit->mPrevIn = x;
        return static_cast<float>(result);
    }
};

struct DegreeToKeyRule {
    static float apply(DegreeToKey* unit, const float* d, int32 S, float x, bool)
    {
        const int32 degree = floor32(x);
        if (degree == unit->mPrevIndex)
            return unit->mPrevKey;
        // Integer division rounds toward zero, so for a negative degree S - 1 is taken off first
        // to round down instead. With S = 7, degree -1 gives (-1 - 6) / 7 = -1, and degree -7
        // gives -13 / 7 = -1 as well.
        const int64 octaves = (degree >= 0 ? int64(degree) : int64(degree) - (S - 1)) / S;
        // The wrapped degree picks the scale step and the octave count shifts it. With S = 7 and
        // mOctave = 12, degree 8 gives d[1] + 12 and degree -1 gives d[6] - 12.
        const float key = d[wrapMod(degree, S)] + static_cast<float>(octaves * unit->mOctave);
        unit->mPrevIndex = degree;
        unit->mPrevKey = key;
        return key;
    }
};

// Transfer function: x in -1 .. +1 spans the wavetable of S/2 pairs.
inline float shape(const float* d, int32 S, float x)
{
    // N counts pairs, and offset is half of N, so x = -1 maps to pair position 0 and x = +1 to N,
    // which fmax pulls back into the last pair.
    const int32 N = S >> 1;
    const float fmax = static_cast<float>(N - 0.001);
    const float offset = static_cast<float>(S) * 0.25f;
    float findex = offset + offset * x;
    if (findex > fmax)
        findex = fmax;
    // Position 0 has the factor 1 in the formula below, so this is the value at the start of the
    // table. Writing the test as a negation lets a NaN in as well, before it can be turned into an
    // index.
    if (!(findex >= 0.f)) // below the table, or not a number
        return d[0] + d[1];
    // For large tables fmax itself rounds up to N: with N = 65536 a float cannot hold 65535.999.
    // Without the limit k would then point one pair past the end.
    const int32 k = std::min(trunc32(findex), N - 1);
    const float* pair = d + 2 * k;
    // Subtracting k - 1 rather than k makes the factor run from 1 to 2, the same form that
    // phaseFrac1 gives lookupI. With S = 8 and x = 0.25, findex is 2.5 and k is 2, so the result
    // is d[4] + d[5] * 1.5.
    return pair[0] + pair[1] * (findex - static_cast<float>(k - 1));
}

struct ShaperRule {
    static float apply(Shaper*, const float* d, int32 S, float x, bool) { return shape(d, S, x); }
};

// Smallest buffer each rule may read.
template <class Rule> constexpr int32 kMinSamples = 1;
// shape() reads whole pairs, so one float is too few.
template <> constexpr int32 kMinSamples<ShaperRule> = 2;

// The buffer of this call, or null with the outputs cleared.
template <class Rule>
const SndBuf* usableBuffer(BufUnit* unit, int n)
{
    // acquireBuffer looks the buffer up again only when its number changes, but data and samples
    // are checked on each call, because a buffer can be emptied or resized under the same number.
    const SndBuf* buf = acquireBuffer(unit, in0(unit, 0));
    if (!buf || !buf->data || buf->samples < kMinSamples<Rule>) {
        ft->fClearUnitOutputs(unit, n);
        return nullptr;
    }
    return buf;
}

// U is the record and Rule the arithmetic. The forms differ in how often they call the rule: once
// for a single sample, once for a held block, or once a sample.
template <class U, class Rule>
struct BufFrame {
    static void next_1(Unit* inUnit, int n)
    {
        U* unit = static_cast<U*>(inUnit);
        const SndBuf* buf = usableBuffer<Rule>(unit, n);
        if (buf)
            out(unit, 0)[0] = Rule::apply(unit, buf->data, buf->samples, in0(unit, 1), true);
    }
    static void next_k(Unit* inUnit, int n)
    {
        U* unit = static_cast<U*>(inUnit);
        const SndBuf* buf = usableBuffer<Rule>(unit, n);
        if (!buf)
            return;
        const float v = Rule::apply(unit, buf->data, buf->samples, in0(unit, 1), false);
        std::fill(out(unit, 0), out(unit, 0) + n, v);
    }
    static void next_a(Unit* inUnit, int n)
    {
        U* unit = static_cast<U*>(inUnit);
        const SndBuf* buf = usableBuffer<Rule>(unit, n);
        if (!buf)
            return;
        const float* x = in(unit, 1);
        float* o = out(unit, 0);
        const float* d = buf->data;
        const int32 S = buf->samples;
        // The rule has x[i] before o[i] is written. That order matters because these units are
        // registered without the alias flag, so x and o may be the same buffer.
        for (int i = 0; i < n; ++i)
            o[i] = Rule::apply(unit, d, S, x[i], false);
    }
    // Chooses the form, takes the buffer and writes sample 0.
    static void start(U* unit, UnitCalcFunc one, UnitCalcFunc k, UnitCalcFunc a)
    {
        // NaN differs from any buffer number, so the first acquireBuffer is bound to look the
        // buffer up.
        unit->m_fbufnum = std::numeric_limits<float>::quiet_NaN();
        unit->m_buf = nullptr;
        if (unit->mBufLength == 1)
            unit->mCalcFunc = one;
        else if (inRate(unit, 1) == calc_FullRate)
            unit->mCalcFunc = a;
        else
            unit->mCalcFunc = k;
        // Sample 0 uses the one-sample form whatever calc function was chosen, and it already
        // updates the state of rules that have some.
        const SndBuf* buf = usableBuffer<Rule>(unit, 1);
        if (buf)
            out(unit, 0)[0] = Rule::apply(unit, buf->data, buf->samples, in0(unit, 1), true);
    }
};

// Pairs a unit with the rule of the same name. Shaper stays out of it because its control-rate
// form ramps instead of holding one value.
#define OSC_BUF_UNIT(NAME)                                                                   \
    using NAME##Frame = BufFrame<NAME, NAME##Rule>;                                          \
    void NAME##_next_1(Unit* u, int n) { NAME##Frame::next_1(u, n); }                        \
    void NAME##_next_k(Unit* u, int n) { NAME##Frame::next_k(u, n); }                        \
    void NAME##_next_a(Unit* u, int n) { NAME##Frame::next_a(u, n); }

OSC_BUF_UNIT(Index)
OSC_BUF_UNIT(IndexL)
OSC_BUF_UNIT(WrapIndex)
OSC_BUF_UNIT(FoldIndex)
OSC_BUF_UNIT(IndexInBetween)
OSC_BUF_UNIT(DetectIndex)
OSC_BUF_UNIT(DegreeToKey)
#undef OSC_BUF_UNIT

#define OSC_BUF_CTOR(NAME, SETUP)                                                            \
    void NAME##_Ctor(Unit* inUnit)                                                           \
    {                                                                                        \
        NAME* unit = static_cast<NAME*>(inUnit);                                             \
        if (!checkWiring(unit, 2))                                                           \
            return;                                                                          \
        SETUP;                                                                               \
        NAME##Frame::start(unit, &NAME##_next_1, &NAME##_next_k, &NAME##_next_a);            \
    }

OSC_BUF_CTOR(Index, (void)0)
OSC_BUF_CTOR(IndexL, (void)0)
OSC_BUF_CTOR(WrapIndex, (void)0)
OSC_BUF_CTOR(FoldIndex, (void)0)
OSC_BUF_CTOR(IndexInBetween, (void)0)
OSC_BUF_CTOR(DetectIndex, (unit->mPrev = -1.f, unit->mPrevIn = std::numeric_limits<float>::quiet_NaN()))
#undef OSC_BUF_CTOR

void DegreeToKey_Ctor(Unit* inUnit)
{
    DegreeToKey* unit = static_cast<DegreeToKey*>(inUnit);
    if (!checkWiring(unit, 3))
        return;
    // These have to be set before start(), which calls the rule. The largest int32 stands for no
    // degree yet, so an ordinary first degree is computed and not taken from the cache.
    unit->mPrevKey = 0.f;
    unit->mPrevIndex = std::numeric_limits<int32>::max();
    unit->mOctave = trunc32(in0(unit, 2));
    DegreeToKeyFrame::start(unit, &DegreeToKey_next_1, &DegreeToKey_next_k, &DegreeToKey_next_a);
}

// ---------------------------------------------------------------------------
// Shaper

using ShaperFrame = BufFrame<Shaper, ShaperRule>;
void Shaper_next_1(Unit* u, int n) { ShaperFrame::next_1(u, n); }
void Shaper_next_a(Unit* u, int n) { ShaperFrame::next_a(u, n); }

void Shaper_next_k(Unit* inUnit, int n)
{
    Shaper* unit = static_cast<Shaper*>(inUnit);
    const SndBuf* buf = usableBuffer<ShaperRule>(unit, n);
    if (!buf)
        return;
    float* o = out(unit, 0);
    const float* d = buf->data;
    const int32 S = buf->samples;
    const float x = in0(unit, 1);
    if (x == unit->mPrevIn) {
        std::fill(o, o + n, shape(d, S, x));
    } else {
        // A changed control input moves from its previous value over the block.
        const float slope = (x - unit->mPrevIn) * static_cast<float>(unit->mRate->mSlopeFactor);
        float xi = unit->mPrevIn;
        for (int i = 0; i < n; ++i) {
            // Stepping before reading makes the last sample arrive at x when mSlopeFactor is 1 /
            // n: from 0 to 0.64 over 64 samples the first reads 0.01 and the last 0.64, up to
            // rounding.
            xi += slope;
            o[i] = shape(d, S, xi);
        }
    }
    // The exact input is kept, not the summed xi, so rounding in the ramp does not carry over.
    // Blocks without a usable buffer return earlier and leave the old starting point in place.
    unit->mPrevIn = x;
}

void Shaper_Ctor(Unit* inUnit)
{
    Shaper* unit = static_cast<Shaper*>(inUnit);
    if (!checkWiring(unit, 2))
        return;
    unit->mOffset = 0.f;
    // Starting from the current input keeps the first block from ramping up from an arbitrary
    // value.
    unit->mPrevIn = in0(unit, 1);
    ShaperFrame::start(unit, &Shaper_next_1, &Shaper_next_k, &Shaper_next_a);
}

// ---------------------------------------------------------------------------
// Select

inline uint32 chosenInput(const Unit* unit, float which)
{
    // Input 0 is the selector, so choice 0 is input 1. The sum is formed in 64 bits because the
    // largest int32 plus 1 would overflow. With four inputs, which = 5 is held at input 3 and
    // which = -1 at input 1. The clamp needs at least two inputs, which the constructor checks.
    const int64 k = int64(trunc32(which)) + 1;
    return static_cast<uint32>(std::clamp<int64>(k, 1, unit->mNumInputs - 1));
}

void Select_next_1(Unit* inUnit, int)
{
    out(inUnit, 0)[0] = in0(inUnit, chosenInput(inUnit, in0(inUnit, 0)));
}

void Select_next_k(Unit* inUnit, int n)
{
    const uint32 k = chosenInput(inUnit, in0(inUnit, 0));
    float* o = out(inUnit, 0);
    const float* src = in(inUnit, k);
    // The output may share the chosen input's buffer. Then the samples are already in place, and
    // memcpy must not be given overlapping ranges.
    if (inRate(inUnit, k) != calc_FullRate)
        std::fill(o, o + n, src[0]); // a non-audio input holds one value
    else if (src != o)
        std::memcpy(o, src, sizeof(float) * static_cast<size_t>(n));
}

void Select_next_a(Unit* inUnit, int n)
{
    const float* which = in(inUnit, 0);
    float* o = out(inUnit, 0);
    for (int i = 0; i < n; ++i) {
        // The choice is made anew at each sample, so selector and source are both read before o[i]
        // overwrites a buffer they may share.
        const uint32 k = chosenInput(inUnit, which[i]);
        const float* src = in(inUnit, k);
        o[i] = inRate(inUnit, k) == calc_FullRate ? src[i] : src[0];
    }
}

void Select_Ctor(Unit* inUnit)
{
    if (!checkWiring(inUnit, 2))
        return;
    if (inUnit->mBufLength == 1)
        inUnit->mCalcFunc = &Select_next_1;
    else if (inRate(inUnit, 0) == calc_FullRate)
        inUnit->mCalcFunc = &Select_next_a;
    else
        inUnit->mCalcFunc = &Select_next_k;
    Select_next_1(inUnit, 1);
}

// ---------------------------------------------------------------------------
// TWindex

int32 TWindex_choose(TWindex* unit)
{
    const uint32 numInputs = unit->mNumInputs;
    // The total is formed at the first trigger of a block and reused by later triggers in that
    // block.
    if (unit->m_maxSum < 0.f) {
        float total = 1.f;
        // Input 1 equal to 1 asks for scaling by the real sum of the weights; otherwise they are
        // taken as already adding up to 1.
        if (in0(unit, 1) == 1.f) {
            total = 0.f;
            for (uint32 k = 2; k < numInputs; ++k)
                total += in0(unit, k);
        }
        unit->m_maxSum = total;
    }
    const float r = unit->m_maxSum * unit->mParent->mRGen->frand();
    float sum = 0.f;
    // Walks the running sum until it reaches r. With weights 0.2, 0.3 and 0.5 and r = 0.4, the
    // sums are 0.2 and then 0.5, so the index is 1. Weights start at input 2, hence k - 2.
    for (uint32 k = 2; k < numInputs; ++k) {
        sum += in0(unit, k);
        if (r <= sum)
            return static_cast<int32>(k - 2);
    }
    return static_cast<int32>(numInputs);
}

void TWindex_next_k(Unit* inUnit, int n)
{
    TWindex* unit = static_cast<TWindex*>(inUnit);
    // The weights may have changed since the last block, so the stored total is dropped.
    unit->m_maxSum = -1.f;
    const float trig = in0(unit, 0);
    // Only a step from zero or below to above zero draws; a trigger that stays high keeps the
    // index.
    if (trig > 0.f && unit->m_trig <= 0.f)
        unit->m_prevIndex = TWindex_choose(unit);
    std::fill(out(unit, 0), out(unit, 0) + n, static_cast<float>(unit->m_prevIndex));
    unit->m_trig = trig;
}

void TWindex_next_a(Unit* inUnit, int n)
{
    TWindex* unit = static_cast<TWindex*>(inUnit);
    unit->m_maxSum = -1.f;
    const float* trig = in(unit, 0);
    float* o = out(unit, 0);
    float prev = unit->m_trig;
    for (int i = 0; i < n; ++i) {
        const float t = trig[i];
        if (t > 0.f && prev <= 0.f)
            unit->m_prevIndex = TWindex_choose(unit);
        o[i] = static_cast<float>(unit->m_prevIndex);
        prev = t;
    }
    unit->m_trig = prev;
}

void TWindex_Ctor(Unit* inUnit)
{
    TWindex* unit = static_cast<TWindex*>(inUnit);
    if (!checkWiring(unit, 2))
        return;
    unit->mCalcFunc = inRate(unit, 0) == calc_FullRate ? &TWindex_next_a : &TWindex_next_k;
    // TWindex_choose reads this field, so it is set first. The draw gives the output an index
    // before a trigger has arrived.
    unit->m_maxSum = -1.f;
    unit->m_prevIndex = TWindex_choose(unit);
    out(unit, 0)[0] = static_cast<float>(unit->m_prevIndex);
    // Counting the trigger as already high means that an input positive from the start does not
    // draw a second time; it has to fall to 0 or below first.
    unit->m_trig = 1.f;
}

} // namespace
} // namespace osc_index_file

void defineIndexUnits()
{
    // ft must already be set, which Osc_Load does before it calls this.
    ft->fDefineUnit("DegreeToKey", sizeof(osc_index_file::DegreeToKey), &osc_index_file::DegreeToKey_Ctor, nullptr, 0);
    ft->fDefineUnit("Select", sizeof(osc_index_file::Select), &osc_index_file::Select_Ctor, nullptr, 0);
    // TWindex reads the weights at a trigger inside its block, after the
    // samples before it are written: its output never takes their buffers.
    ft->fDefineUnit("TWindex", sizeof(osc_index_file::TWindex), &osc_index_file::TWindex_Ctor, nullptr,
                    kUnitDef_CantAliasInputsToOutputs);
    ft->fDefineUnit("Index", sizeof(osc_index_file::Index), &osc_index_file::Index_Ctor, nullptr, 0);
    ft->fDefineUnit("IndexL", sizeof(osc_index_file::IndexL), &osc_index_file::IndexL_Ctor, nullptr, 0);
    ft->fDefineUnit("FoldIndex", sizeof(osc_index_file::FoldIndex), &osc_index_file::FoldIndex_Ctor, nullptr, 0);
    ft->fDefineUnit("WrapIndex", sizeof(osc_index_file::WrapIndex), &osc_index_file::WrapIndex_Ctor, nullptr, 0);
    ft->fDefineUnit("IndexInBetween", sizeof(osc_index_file::IndexInBetween), &osc_index_file::IndexInBetween_Ctor, nullptr, 0);
    ft->fDefineUnit("DetectIndex", sizeof(osc_index_file::DetectIndex), &osc_index_file::DetectIndex_Ctor, nullptr, 0);
    ft->fDefineUnit("Shaper", sizeof(osc_index_file::Shaper), &osc_index_file::Shaper_Ctor, nullptr, 0);
}

} // namespace osc_ugens
