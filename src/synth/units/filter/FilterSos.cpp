// Sections with their coefficients given as inputs (FOS, SOS) and the
// running median.

#include "synth/units/filter/FilterFamily.h"

namespace filter_ugens {

namespace filter_sos_file {
namespace {

// Recursive sections whose coefficients arrive as inputs, in first and second order, and a median
// over a sliding window. The constructors choose the block function by block length and by the
// rates of the coefficient inputs: read sample by sample, ramped across the block, held, or taken
// directly for one-sample blocks. Each section has one sample function shared by its block
// functions, which keeps the state in locals during the block and stores it afterwards. The median
// keeps its window sorted, so that each new sample needs only a single insertion.
struct FOS : public Unit {
    double m_y1;
    double m_a0;
    double m_a1;
    double m_b1;
};

struct SOS : public Unit {
    // m_y1 and m_y2 hold the last two values of the inner recursion, not outputs: the feedback is
    // applied first and the feedforward sum taken from the result.
    double m_y1;
    double m_y2;
    double m_a0, m_a1, m_a2, m_b1, m_b2;
};

// Capacity of both window arrays; Median_Ctor clamps the requested size to it.
constexpr int kMAXMEDIANSIZE = 32;

struct Median : public Unit {
    // The first m_medianSize entries are in ascending order. m_medianAge runs parallel to it, with
    // 0 for the newest entry and size - 1 for the oldest, each age occurring once.
    float m_medianValue[kMAXMEDIANSIZE];
    int32 m_medianAge[kMAXMEDIANSIZE];
    int32 m_medianSize;
    int32 m_medianIndex;
};

// ---------------------------------------------------------------- FOS

inline double fosSample(double x, double a0, double a1, double b1, double& y1)
{
    // One shared state serves both halves: w takes the feedback, then the output is formed from w
    // and the previous w. With a0 = a1 = b1 = 0.5 an impulse of 1 gives w = 1 and output 0.5, then
    // w = 0.5 and output 0.25 + 0.5 = 0.75. y1 may be overwritten only after both lines have used
    // it.
    const double w = x + b1 * y1;
    const double y = a0 * w + a1 * y1;
    y1 = w;
    return y;
}

void FOS_next_a(FOS* unit, int inNumSamples)
{
    const float* x = in(unit, 0);
    const float* a0 = in(unit, 1);
    const float* a1 = in(unit, 2);
    const float* b1 = in(unit, 3);
    float* o = out(unit, 0);
    double y1 = unit->m_y1;
    for (int i = 0; i < inNumSamples; ++i)
        o[i] = static_cast<float>(fosSample(x[i], a0[i], a1[i], b1[i], y1));
    unit->m_y1 = zapgremlins(y1);
}

void FOS_next_1(FOS* unit, int)
{
    double y1 = unit->m_y1;
    const double a0 = in0(unit, 1), a1 = in0(unit, 2), b1 = in0(unit, 3);
    out(unit, 0)[0] = static_cast<float>(fosSample(in0(unit, 0), a0, a1, b1, y1));
    unit->m_y1 = zapgremlins(y1);
}

void FOS_next_k(FOS* unit, int inNumSamples)
{
    const float* x = in(unit, 0);
    float* o = out(unit, 0);
    const double na0 = in0(unit, 1), na1 = in0(unit, 2), nb1 = in0(unit, 3);
    const double factor = static_cast<float>(unit->mRate->mSlopeFactor);
    double a0 = unit->m_a0, a1 = unit->m_a1, b1 = unit->m_b1;
    // The slopes are always applied; unchanged inputs simply give slopes of 0. As each coefficient
    // is stepped after use, the first sample still has the old values.
    const double s0 = (na0 - a0) * factor, s1 = (na1 - a1) * factor, s2 = (nb1 - b1) * factor;
    double y1 = unit->m_y1;
    for (int i = 0; i < inNumSamples; ++i) {
        o[i] = static_cast<float>(fosSample(x[i], a0, a1, b1, y1));
        a0 += s0;
        a1 += s1;
        b1 += s2;
    }
    // Storing the targets drops the rounding of the steps, so the next ramp starts from the exact
    // inputs.
    unit->m_a0 = na0;
    unit->m_a1 = na1;
    unit->m_b1 = nb1;
    unit->m_y1 = zapgremlins(y1);
}

void FOS_Ctor(FOS* unit)
{
    if (!checkWiring(unit, 4))
        return;
    if (unit->mBufLength == 1)
        unit->mCalcFunc = calcOf<FOS_next_1>;
    else if (isAudio(unit, 1) && isAudio(unit, 2) && isAudio(unit, 3))
        unit->mCalcFunc = calcOf<FOS_next_a>;
    else
        unit->mCalcFunc = calcOf<FOS_next_k>;
    unit->m_a0 = in0(unit, 1);
    unit->m_a1 = in0(unit, 2);
    unit->m_b1 = in0(unit, 3);
    const double x0 = in0(unit, 0);
    out(unit, 0)[0] = static_cast<float>(unit->m_a0 * x0);
    // The state after a first sample with no history is the input itself, not the output a0 * x0.
    unit->m_y1 = zapgremlins(x0);
}

// ---------------------------------------------------------------- SOS

inline double sosSample(double x, const double (&c)[5], double& y1, double& y2)
{
    // The coefficient order is a0, a1, a2, b1, b2, as in the arrays the callers build; feedback is
    // added, so b1 and b2 carry their own signs.
    const double w = x + c[3] * y1 + c[4] * y2;
    const double y = c[0] * w + c[1] * y1 + c[2] * y2;
    y2 = y1;
    y1 = w;
    return y;
}

void SOS_next_a(SOS* unit, int)
{
    const float* x = in(unit, 0);
    const float* a0 = in(unit, 1);
    const float* a1 = in(unit, 2);
    const float* a2 = in(unit, 3);
    const float* b1 = in(unit, 4);
    const float* b2 = in(unit, 5);
    float* o = out(unit, 0);
    double y1 = unit->m_y1, y2 = unit->m_y2;
    const int n = unit->mRate->mFilterLoops * 3 + unit->mRate->mFilterRemain;
    for (int i = 0; i < n; ++i) {
        const double c[5] = {a0[i], a1[i], a2[i], b1[i], b2[i]};
        o[i] = static_cast<float>(sosSample(x[i], c, y1, y2));
    }
    unit->m_y1 = zapgremlins(y1);
    unit->m_y2 = zapgremlins(y2);
}

void SOS_next_i(SOS* unit, int)
{
    const float* x = in(unit, 0);
    float* o = out(unit, 0);
    double y1 = unit->m_y1, y2 = unit->m_y2;
    // Taken from the record because this function is chosen only for scalar coefficients, which
    // the constructor has already read.
    const double c[5] = {unit->m_a0, unit->m_a1, unit->m_a2, unit->m_b1, unit->m_b2};
    filterLoopsFixed(unit->mRate, c, [&](int i, const double(&k)[5]) {
        o[i] = static_cast<float>(sosSample(x[i], k, y1, y2));
    });
    unit->m_y1 = zapgremlins(y1);
    unit->m_y2 = zapgremlins(y2);
}

void SOS_next_k(SOS* unit, int)
{
    const float* x = in(unit, 0);
    float* o = out(unit, 0);
    double y1 = unit->m_y1, y2 = unit->m_y2;
    double c[5] = {unit->m_a0, unit->m_a1, unit->m_a2, unit->m_b1, unit->m_b2};
    const double next[5] = {in0(unit, 1), in0(unit, 2), in0(unit, 3), in0(unit, 4), in0(unit, 5)};
    double slope[5];
    filterSlopes(unit->mRate, c, next, slope);
    filterLoops(unit->mRate, c, slope, [&](int i, const double(&k)[5]) {
        o[i] = static_cast<float>(sosSample(x[i], k, y1, y2));
    });
    // The array c is the working copy for the ramp; the record gets the targets in the same order.
    unit->m_a0 = next[0];
    unit->m_a1 = next[1];
    unit->m_a2 = next[2];
    unit->m_b1 = next[3];
    unit->m_b2 = next[4];
    unit->m_y1 = zapgremlins(y1);
    unit->m_y2 = zapgremlins(y2);
}

void SOS_next_1(SOS* unit, int)
{
    double y1 = unit->m_y1, y2 = unit->m_y2;
    const double c[5] = {in0(unit, 1), in0(unit, 2), in0(unit, 3), in0(unit, 4), in0(unit, 5)};
    out(unit, 0)[0] = static_cast<float>(sosSample(in0(unit, 0), c, y1, y2));
    unit->m_y1 = zapgremlins(y1);
    unit->m_y2 = zapgremlins(y2);
}

void SOS_Ctor(SOS* unit)
{
    if (!checkWiring(unit, 6))
        return;
    // Tests the inputs 2 to 5; the rate of input 1 is settled by the branches below. A coefficient
    // set of mixed rates always ends at SOS_next_k.
    const auto allOf = [unit](int inWanted) {
        for (int i = 2; i <= 5; ++i)
            if (inRate(unit, i) != inWanted)
                return false;
        return true;
    };
    if (unit->mBufLength == 1)
        unit->mCalcFunc = calcOf<SOS_next_1>;
    else if (isAudio(unit, 1))
        unit->mCalcFunc = allOf(calc_FullRate) ? calcOf<SOS_next_a> : calcOf<SOS_next_k>;
    else if (inRate(unit, 1) == calc_BufRate)
        unit->mCalcFunc = calcOf<SOS_next_k>;
    else
        unit->mCalcFunc = allOf(calc_ScalarRate) ? calcOf<SOS_next_i> : calcOf<SOS_next_k>;
    unit->m_a0 = in0(unit, 1);
    unit->m_a1 = in0(unit, 2);
    unit->m_a2 = in0(unit, 3);
    unit->m_b1 = in0(unit, 4);
    unit->m_b2 = in0(unit, 5);
    const double x0 = in0(unit, 0);
    out(unit, 0)[0] = static_cast<float>(unit->m_a0 * x0);
    unit->m_y1 = zapgremlins(x0);
    unit->m_y2 = 0.0;
}

// ---------------------------------------------------------------- Median

// Replaces the oldest entry by x, keeping the window sorted; returns the median.
float medianInsert(Median* unit, float x)
{
    float* value = unit->m_medianValue;
    int32* age = unit->m_medianAge;
    const int size = unit->m_medianSize;
    // The slot of the oldest entry becomes the gap for x, and the other entries age by one. With
    // the values 1, 5, 9 aged 2, 0, 1 the gap is at the 1.
    int pos = size - 1;
    for (int i = 0; i < size; ++i) {
        if (age[i] == size - 1)
            pos = i;
        else
            ++age[i];
    }
    // The gap moves towards the place of x, left or right, by shifting neighbours with their ages.
    // Inserting 7 in the example moves 5 one to the left and leaves 5, 7, 9 aged 1, 0, 2. Equal
    // values stop the shift.
    while (pos > 0 && value[pos - 1] > x) {
        value[pos] = value[pos - 1];
        age[pos] = age[pos - 1];
        --pos;
    }
    while (pos < size - 1 && value[pos + 1] < x) {
        value[pos] = value[pos + 1];
        age[pos] = age[pos + 1];
        ++pos;
    }
    value[pos] = x;
    age[pos] = 0;
    // The middle of the sorted window, 7 in the example. For an even size it is the upper of the
    // two middle entries, not their mean.
    return value[size >> 1];
}

void Median_next(Median* unit, int inNumSamples)
{
    const float* x = in(unit, 1);
    float* o = out(unit, 0);
    // Without a window the signal passes through.
    if (unit->m_medianSize < 1) {
        for (int i = 0; i < inNumSamples; ++i)
            o[i] = x[i];
        return;
    }
    for (int i = 0; i < inNumSamples; ++i)
        o[i] = medianInsert(unit, x[i]);
}

void Median_Ctor(Median* unit)
{
    if (!checkWiring(unit, 2))
        return;
    unit->mCalcFunc = calcOf<Median_next>;
    // The window size is read once, at construction. It is limited to 0 to 32, as it bounds the
    // loops over both arrays.
    int32 size = countOf(in0(unit, 0));
    size = size < 0 ? 0 : (size > kMAXMEDIANSIZE ? kMAXMEDIANSIZE : size);
    unit->m_medianSize = size;
    unit->m_medianIndex = 0;
    const float x0 = in0(unit, 1);
    for (int i = 0; i < size; ++i) {
        unit->m_medianValue[i] = x0;
        // Distinct ages from the start let medianInsert find exactly one oldest entry at each
        // call.
        unit->m_medianAge[i] = i;
    }
    // An empty window must not reach medianInsert, where the position would start at -1. Inserting
    // x0 among equal values leaves the values as they are and renews only the ages.
    if (size > 0)
        medianInsert(unit, x0);
    out(unit, 0)[0] = x0;
}

const UnitRow kRows[] = {
    kind<FOS, FOS_Ctor>("FOS"),
    kind<SOS, SOS_Ctor>("SOS"),
    kind<Median, Median_Ctor>("Median"),
};

} // namespace
} // namespace filter_sos_file

// Counterpart of the table function for the fixed sections; the span points to static storage and
// stays valid.
std::span<const UnitRow> sosKinds() { return filter_sos_file::kRows; }

} // namespace filter_ugens
