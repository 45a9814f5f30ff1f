// Smoothing units: Ramp, the exponential lags with one to three stages and
// their rise/fall twins, VarLag and Slew.

#include "synth/units/filter/FilterFamily.h"
#include "synth/units/filter/FilterRecursions.h"

namespace filter_ugens {

namespace env_lag_file {
namespace {

// m_level is the next value to output, m_slope the step added after each sample, and m_counter the
// samples left in the running segment. A segment always finishes before the next target is taken,
// so input changes inside it go unseen.
struct Ramp : public Unit {
    double m_level;
    double m_slope;
    int32 m_counter;
};

// m_lag holds the lag time from which m_b1 was computed, so the two must be updated together. m_b1
// weights the old output against the input: with 0.9, a state of 0 and an input of 1, the outputs
// run 0.1, 0.19 and so on.
struct Lag : public Unit {
    float m_lag;
    double m_b1;
    double m_y1;
};

// Two stages in series share one coefficient. m_y1a follows the input, and m_y1b follows m_y1a and
// is the output.
struct Lag2 : public Unit {
    float m_lag;
    double m_b1;
    double m_y1a;
    double m_y1b;
};

struct Lag3 : public Unit {
    float m_lag;
    double m_b1;
    double m_y1a;
    double m_y1b;
    double m_y1c;
};

// The rise and fall sides each keep their own lag time and coefficient, while m_y1 is the single
// state both act on.
struct LagUD : public Unit {
    float m_lagu;
    float m_lagd;
    double m_b1u;
    double m_b1d;
    double m_y1;
};

struct Lag2UD : public Unit {
    float m_lagu;
    float m_lagd;
    double m_b1u;
    double m_b1d;
    double m_y1a;
    double m_y1b;
};

struct Lag3UD : public Unit {
    float m_lagu;
    float m_lagd;
    double m_b1u;
    double m_b1d;
    double m_y1a;
    double m_y1b;
    double m_y1c;
};

// m_in is the target being approached and m_lagTime the glide time last seen, both kept to detect
// changes. m_counter is the number of steps left, and zero means no glide is running.
struct VarLag : public Unit {
    double m_level;
    double m_slope;
    int32 m_counter;
    float m_in;
    float m_lagTime;
};

// mLevel is the last output, kept in double so that small per-sample steps are not lost to
// single-precision rounding between blocks.
struct Slew : public Unit {
    double mLevel;
};

// A lag time that can change: at control or audio rate.
inline bool varies(const Unit* u, int i)
{
    return inRate(u, i) == calc_BufRate || inRate(u, i) == calc_FullRate;
}

// One exponential stage.
inline double stage(double x, double b1, double y1) { return x + b1 * (y1 - x); }
// A rise/fall stage: the rise coefficient while the input is above the stage.
inline double stageUD(double x, double b1u, double b1d, double y1) { return x + (y1 < x ? b1u : b1d) * (y1 - x); }

// ---------------------------------------------------------------- Ramp

// inPeriod is the block's period, read before any output of the block
// is written: the output may sit in the period's buffer.
inline void rampNewSegment(Ramp* unit, double inTarget, float inPeriod)
{
    const int32 counter = countAtLeast1(static_cast<double>(inPeriod) * unit->mRate->mSampleRate);
    unit->m_counter = counter;
    // The slope starts from the level actually reached, so a new segment joins the old one without
    // a jump. From level 0 to target 1 over 4 samples the step is 0.25 and the outputs are 0,
    // 0.25, 0.5 and 0.75; the target itself opens the following segment. The count is a divisor
    // and must not be zero.
    unit->m_slope = (inTarget - unit->m_level) / counter;
}

void Ramp_next(Ramp* unit, int inNumSamples)
{
    const float* x = in(unit, 0);
    float* o = out(unit, 0);
    const float period = in0(unit, 1);
    int remain = inNumSamples;
    int i = 0;
    while (remain > 0) {
        // A block is cut into runs that end at the block's end or the segment's end, whichever
        // comes first. With 10 samples left in the segment and a block of 64, the first run is 10
        // samples and a new segment starts inside the block.
        const int n = remain < unit->m_counter ? remain : unit->m_counter;
        // The segment's target is read before its last output overwrites an aliased input.
        const float target = x[i + n - 1];
        double level = unit->m_level;
        const double slope = unit->m_slope;
        for (int k = 0; k < n; ++k) {
            o[i++] = static_cast<float>(level);
            level += slope;
        }
        unit->m_level = level;
        unit->m_counter -= n;
        remain -= n;
        if (unit->m_counter <= 0)
            rampNewSegment(unit, target, period);
    }
}

void Ramp_next_1(Ramp* unit, int)
{
    // Both inputs are read before the output is written, since the buffers may be shared. The
    // target is used only when this sample ends the segment.
    const float target = in0(unit, 0);
    const float period = in0(unit, 1);
    out(unit, 0)[0] = static_cast<float>(unit->m_level);
    unit->m_level += unit->m_slope;
    if (--unit->m_counter <= 0)
        rampNewSegment(unit, target, period);
}

void Ramp_Ctor(Ramp* unit)
{
    // The wiring check precedes any access to inputs, because the reads below index them directly.
    // On failure the constructor leaves the calc function and the fields alone.
    if (!checkWiring(unit, 2))
        return;
    unit->mCalcFunc = unit->mBufLength == 1 ? calcOf<Ramp_next_1> : calcOf<Ramp_next>;
    const float x0 = in0(unit, 0);
    // A one-sample segment with no slope makes the first calc call output the starting value once
    // and then take its first real target and period from the inputs.
    unit->m_counter = 1;
    unit->m_level = x0;
    unit->m_slope = 0.0;
    out(unit, 0)[0] = x0;
}

// ---------------------------------------------------------------- Lag

// A lag time that holds runs the stage unrolled, or in closed form while the
// input holds too (an amplitude control's K2A, mostly); a new lag time ramps
// the coefficient sample by sample.
void Lag_next(Lag* unit, int inNumSamples)
{
    const float* x = in(unit, 0);
    float* o = out(unit, 0);
    const float lag = in0(unit, 1);
    double y1 = unit->m_y1;
    double b1 = unit->m_b1;
    if (lag == unit->m_lag) {
        double y[1] = {y1};
        stagesRun<1>(x, o, inNumSamples, b1, y);
        y1 = y[0];
    } else {
        // The new coefficient goes into the unit while the local b1 still holds the old one, which
        // is where the ramp starts. The ramped local is dropped afterwards, so the next block
        // starts from the exact coefficient and not from a sum of rounded steps.
        unit->m_b1 = coef60(lag, unit->mRate);
        unit->m_lag = lag;
        const double slope = (unit->m_b1 - b1) * unit->mRate->mSlopeFactor;
        if (groupedRecursions()) {
            double y[1] = {y1};
            rampedStagesRun<1>(x, o, inNumSamples, b1, slope, y);
            y1 = y[0];
        } else {
            for (int i = 0; i < inNumSamples; ++i) {
                // The step is added before the coefficient is used. With a slope factor of 1/64
                // and a move from 0.5 to 0.9, the step is 0.00625 and the 64th sample uses 0.9.
                b1 += slope;
                y1 = stage(x[i], b1, y1);
                o[i] = static_cast<float>(y1);
            }
        }
    }
    unit->m_y1 = zapgremlins(y1);
}

void Lag_next_1(Lag* unit, int)
{
    const float lag = in0(unit, 1);
    // With one sample per block there is nothing to ramp over, so a new lag time takes full effect
    // on this sample.
    if (changed(lag, unit->m_lag)) {
        unit->m_b1 = coef60(lag, unit->mRate);
        unit->m_lag = lag;
    }
    const double y1 = stage(in0(unit, 0), unit->m_b1, unit->m_y1);
    out(unit, 0)[0] = static_cast<float>(y1);
    unit->m_y1 = zapgremlins(y1);
}

// The first lag time and its coefficient; the first output is the input.
template <class Record>
inline float lagInit(Record* unit)
{
    const float x0 = in0(unit, 0);
    unit->m_lag = in0(unit, 1);
    unit->m_b1 = coef60(unit->m_lag, unit->mRate);
    out(unit, 0)[0] = x0;
    return x0;
}

void Lag_Ctor(Lag* unit)
{
    if (!checkWiring(unit, 2))
        return;
    unit->mCalcFunc = unit->mBufLength == 1 ? calcOf<Lag_next_1> : calcOf<Lag_next>;
    unit->m_y1 = zapgremlins(static_cast<double>(lagInit(unit)));
}

// ---------------------------------------------------------------- Lag2, Lag3

// The stage values of Lag2 and Lag3 in order a, b, c; the last is the output.
inline void loadStages(const Lag2* unit, double* y)
{
    // One overload per record lets the stage templates work on a plain array, whatever the number
    // of named fields.
    y[0] = unit->m_y1a;
    y[1] = unit->m_y1b;
}
inline void loadStages(const Lag3* unit, double* y)
{
    y[0] = unit->m_y1a;
    y[1] = unit->m_y1b;
    y[2] = unit->m_y1c;
}
// Each stage is passed through zapgremlins on its way back, because these values feed the
// recursion of the next block.
inline void storeStages(Lag2* unit, const double* y)
{
    unit->m_y1a = zapgremlins(y[0]);
    unit->m_y1b = zapgremlins(y[1]);
}
inline void storeStages(Lag3* unit, const double* y)
{
    unit->m_y1a = zapgremlins(y[0]);
    unit->m_y1b = zapgremlins(y[1]);
    unit->m_y1c = zapgremlins(y[2]);
}

// Stages are chained within a sample: each one takes the value its predecessor has just produced,
// not the one from the sample before. With b1 at 0.5, both stages at 0 and an input of 1, the
// first gives 0.5 and the second 0.25. When Ramped is false, slope is ignored and b1 stays fixed.
template <int Stages, bool Ramped, class Record>
inline void lagStagesBlock(Record* unit, int inNumSamples, double b1, double slope)
{
    const float* x = in(unit, 0);
    float* o = out(unit, 0);
    double y[Stages];
    loadStages(unit, y);
    for (int i = 0; i < inNumSamples; ++i) {
        if constexpr (Ramped)
            b1 += slope;
        double v = x[i];
        for (int s = 0; s < Stages; ++s)
            v = y[s] = stage(v, b1, y[s]);
        o[i] = static_cast<float>(v);
    }
    storeStages(unit, y);
}

// Every stage of a block whose lag time holds, unrolled or in closed form.
template <int Stages, class Record>
void lagStagesFixed(Record* unit, int inNumSamples)
{
    double y[Stages];
    loadStages(unit, y);
    // The coefficient comes from the unit and the lag input is not read, so a caller must have
    // made sure that m_b1 is current.
    stagesRun<Stages>(in(unit, 0), out(unit, 0), inNumSamples, unit->m_b1, y);
    storeStages(unit, y);
}

// A block whose lag time may change: the coefficient ramps to the new time
// over the block, every stage four steps at a time, or as their twin sample
// by sample.
template <int Stages, class Record>
void lagStagesNext(Record* unit, int inNumSamples)
{
    const float lag = in0(unit, 1);
    if (lag == unit->m_lag) {
        lagStagesFixed<Stages>(unit, inNumSamples);
        return;
    }
    // The old coefficient has to be saved before m_b1 is overwritten, as the slope is the
    // difference between the two.
    const double b1 = unit->m_b1;
    unit->m_b1 = coef60(lag, unit->mRate);
    unit->m_lag = lag;
    const double slope = (unit->m_b1 - b1) * unit->mRate->mSlopeFactor;
    if (!groupedRecursions()) {
        lagStagesBlock<Stages, true>(unit, inNumSamples, b1, slope);
        return;
    }
    double y[Stages];
    loadStages(unit, y);
    rampedStagesRun<Stages>(in(unit, 0), out(unit, 0), inNumSamples, b1, slope, y);
    storeStages(unit, y);
}

void Lag2_next_k(Lag2* unit, int inNumSamples) { lagStagesNext<2>(unit, inNumSamples); }
void Lag2_next_i(Lag2* unit, int inNumSamples) { lagStagesFixed<2>(unit, inNumSamples); }
void Lag2_next_1_i(Lag2* unit, int) { lagStagesBlock<2, false>(unit, 1, unit->m_b1, 0.0); }

void Lag2_Ctor(Lag2* unit)
{
    if (!checkWiring(unit, 2))
        return;
    // A lag time that cannot vary gets a function that skips the comparison and keeps the
    // coefficient computed by lagInit.
    if (varies(unit, 1))
        unit->mCalcFunc = calcOf<Lag2_next_k>;
    else
        unit->mCalcFunc = unit->mBufLength == 1 ? calcOf<Lag2_next_1_i> : calcOf<Lag2_next_i>;
    unit->m_y1a = unit->m_y1b = zapgremlins(static_cast<double>(lagInit(unit)));
}

void Lag3_next(Lag3* unit, int inNumSamples) { lagStagesNext<3>(unit, inNumSamples); }
void Lag3_next_1_i(Lag3* unit, int) { lagStagesBlock<3, false>(unit, 1, unit->m_b1, 0.0); }

void Lag3_Ctor(Lag3* unit)
{
    if (!checkWiring(unit, 2))
        return;
    // Only a fixed lag time with one-sample blocks has its own function. A fixed lag time with
    // longer blocks also goes to Lag3_next, where the lag comparison leads to the fixed path.
    unit->mCalcFunc = !varies(unit, 1) && unit->mBufLength == 1 ? calcOf<Lag3_next_1_i>
                                                                  : calcOf<Lag3_next>;
    unit->m_y1a = unit->m_y1b = unit->m_y1c = zapgremlins(static_cast<double>(lagInit(unit)));
}

// ---------------------------------------------------------------- LagUD family

// Stage values in order a, b, c; the last is the output.
template <int Stages, class Record>
inline void lagUDBlock(Record* unit, double* y, int inNumSamples)
{
    const float* x = in(unit, 0);
    float* o = out(unit, 0);
    const float lagu = in0(unit, 1);
    const float lagd = in0(unit, 2);
    double bu = unit->m_b1u;
    double bd = unit->m_b1d;
    double su = 0.0, sd = 0.0;
    // A change in either time ramps both coefficients; the one whose time held gets a slope of
    // zero.
    const bool ramp = !(lagu == unit->m_lagu && lagd == unit->m_lagd);
    if (ramp) {
        unit->m_b1u = coef60(lagu, unit->mRate);
        unit->m_b1d = coef60(lagd, unit->mRate);
        unit->m_lagu = lagu;
        unit->m_lagd = lagd;
        su = (unit->m_b1u - bu) * unit->mRate->mSlopeFactor;
        sd = (unit->m_b1d - bd) * unit->mRate->mSlopeFactor;
    }
    // The conditions keep y from being read past its end: LagUD passes the address of its single
    // field, not an array.
    double ya = y[0], yb = Stages > 1 ? y[1] : 0.0, yc = Stages > 2 ? y[2] : 0.0;
    for (int i = 0; i < inNumSamples; ++i) {
        if (ramp) {
            bu += su;
            bd += sd;
        }
        ya = stageUD(x[i], bu, bd, ya);
        double v = ya;
        if constexpr (Stages > 1) {
            yb = stageUD(ya, bu, bd, yb);
            v = yb;
        }
        if constexpr (Stages > 2) {
            yc = stageUD(yb, bu, bd, yc);
            v = yc;
        }
        o[i] = static_cast<float>(v);
    }
    y[0] = zapgremlins(ya);
    if constexpr (Stages > 1)
        y[1] = zapgremlins(yb);
    if constexpr (Stages > 2)
        y[2] = zapgremlins(yc);
}

void LagUD_next(LagUD* unit, int inNumSamples) { lagUDBlock<1>(unit, &unit->m_y1, inNumSamples); }

void Lag2UD_next(Lag2UD* unit, int inNumSamples)
{
    double y[2] = {unit->m_y1a, unit->m_y1b};
    lagUDBlock<2>(unit, y, inNumSamples);
    unit->m_y1a = y[0];
    unit->m_y1b = y[1];
}

void Lag3UD_next(Lag3UD* unit, int inNumSamples)
{
    double y[3] = {unit->m_y1a, unit->m_y1b, unit->m_y1c};
    lagUDBlock<3>(unit, y, inNumSamples);
    unit->m_y1a = y[0];
    unit->m_y1b = y[1];
    unit->m_y1c = y[2];
}

// Storing the lag times along with their coefficients means the first block ramps only if an input
// has moved since construction. The returned input value seeds all the stages.
template <class Record>
inline double lagUDInit(Record* unit)
{
    unit->m_lagu = in0(unit, 1);
    unit->m_lagd = in0(unit, 2);
    unit->m_b1u = coef60(unit->m_lagu, unit->mRate);
    unit->m_b1d = coef60(unit->m_lagd, unit->mRate);
    const float x0 = in0(unit, 0);
    out(unit, 0)[0] = x0;
    return x0;
}

void LagUD_Ctor(LagUD* unit)
{
    if (!checkWiring(unit, 3))
        return;
    unit->mCalcFunc = calcOf<LagUD_next>;
    unit->m_y1 = lagUDInit(unit);
}

void Lag2UD_Ctor(Lag2UD* unit)
{
    if (!checkWiring(unit, 3))
        return;
    unit->mCalcFunc = calcOf<Lag2UD_next>;
    unit->m_y1a = unit->m_y1b = lagUDInit(unit);
}

void Lag3UD_Ctor(Lag3UD* unit)
{
    if (!checkWiring(unit, 3))
        return;
    unit->mCalcFunc = calcOf<Lag3UD_next>;
    unit->m_y1a = unit->m_y1b = unit->m_y1c = lagUDInit(unit);
}

// ---------------------------------------------------------------- VarLag

// Aims at a new target or stretches the glide under way; true when either changed.
inline bool varLagUpdate(VarLag* unit)
{
    const float target = in0(unit, 0);
    const float time = in0(unit, 1);
    if (changed(target, unit->m_in)) {
        unit->m_counter = countAtLeast1(static_cast<double>(time) * unit->mRate->mSampleRate);
        unit->m_slope = (target - unit->m_level) / unit->m_counter;
        unit->m_in = target;
        unit->m_lagTime = time;
        return true;
    }
    if (changed(time, unit->m_lagTime)) {
        if (unit->m_counter != 0) {
            // The remaining distance stays the same while its duration is scaled. With 100 steps
            // of 0.01 left and the time doubled, the ratio is 2, leaving 200 steps of 0.005, which
            // still cover 1.0.
            const float ratio = time / unit->m_lagTime;
            unit->m_counter = countAtLeast1(static_cast<float>(unit->m_counter) * ratio);
            unit->m_slope /= ratio;
        }
        unit->m_lagTime = time;
        return true;
    }
    return false;
}

inline void varLagSamples(VarLag* unit, float* o, int inNumSamples)
{
    double level = unit->m_level;
    const double slope = unit->m_slope;
    int32 counter = unit->m_counter;
    for (int i = 0; i < inNumSamples; ++i) {
        // The level is written before it moves, so the first sample of a glide repeats the level
        // it starts from. Once the count is zero, the level is set to the target itself, which
        // drops the rounding gathered by the additions.
        o[i] = static_cast<float>(level);
        if (counter != 0) {
            --counter;
            level += slope;
        } else {
            level = unit->m_in;
        }
    }
    unit->m_level = level;
    unit->m_counter = counter;
}

void VarLag_next(VarLag* unit, int inNumSamples)
{
    float* o = out(unit, 0);
    // varLagUpdate has to stand first in the condition: it must run on every block, as it is what
    // starts a new glide. The constant fill is used only when nothing changed and no steps are
    // left.
    if (!varLagUpdate(unit) && unit->m_counter == 0) {
        const float v = static_cast<float>(unit->m_level);
        for (int i = 0; i < inNumSamples; ++i)
            o[i] = v;
        return;
    }
    varLagSamples(unit, o, inNumSamples);
}

void VarLag_next_1(VarLag* unit, int)
{
    varLagUpdate(unit);
    varLagSamples(unit, out(unit, 0), 1);
}

void VarLag_Ctor(VarLag* unit)
{
    if (!checkWiring(unit, 3))
        return;
    unit->mCalcFunc = unit->mBufLength == 1 ? calcOf<VarLag_next_1> : calcOf<VarLag_next>;
    const float target = in0(unit, 0);
    const float time = in0(unit, 1);
    const float start = in0(unit, 2);
    unit->m_level = start;
    unit->m_counter = countAtLeast1(static_cast<double>(time) * unit->mRate->mSampleRate);
    unit->m_slope = (static_cast<double>(target) - start) / unit->m_counter;
    // Recording the target and time already in use keeps the first update from restarting the
    // glide that was just set up.
    unit->m_in = target;
    unit->m_lagTime = time;
    out(unit, 0)[0] = start;
}

// ---------------------------------------------------------------- Slew

void Slew_next(Slew* unit, int inNumSamples)
{
    const float* x = in(unit, 0);
    float* o = out(unit, 0);
    const float dt = static_cast<float>(unit->mRate->mSampleDur);
    const float up = in0(unit, 1) * dt;
    const float down = 0.f - in0(unit, 2) * dt;
    // The two limits are sorted, so the clamp below gets an ordered range even when a rate input
    // is negative. At 48000 samples per second, rates of 480 up and 960 down allow steps from
    // -0.02 to 0.01.
    const double lo = up < down ? up : down;
    const double hi = up < down ? down : up;
    double level = unit->mLevel;
    for (int i = 0; i < inNumSamples; ++i) {
        double d = x[i] - level;
        d = d < lo ? lo : (d > hi ? hi : d);
        level += d;
        o[i] = static_cast<float>(level);
    }
    unit->mLevel = level;
}

void Slew_Ctor(Slew* unit)
{
    if (!checkWiring(unit, 3))
        return;
    unit->mCalcFunc = calcOf<Slew_next>;
    // The level starts at the input, so with non-negative rates the one-sample run below finds no
    // difference to limit and writes the input as first output.
    unit->mLevel = in0(unit, 0);
    Slew_next(unit, 1);
}

// Each row ties a record type and its constructor to a unit name. The array has static storage, so
// the span returned by smoothingKinds stays valid after the call.
const UnitRow kRows[] = {
    kind<Ramp, Ramp_Ctor>("Ramp"),       kind<Lag, Lag_Ctor>("Lag"),
    kind<Lag2, Lag2_Ctor>("Lag2"),       kind<Lag3, Lag3_Ctor>("Lag3"),
    kind<LagUD, LagUD_Ctor>("LagUD"),    kind<Lag2UD, Lag2UD_Ctor>("Lag2UD"),
    kind<Lag3UD, Lag3UD_Ctor>("Lag3UD"), kind<VarLag, VarLag_Ctor>("VarLag"),
    kind<Slew, Slew_Ctor>("Slew"),
};

} // namespace
} // namespace env_lag_file

std::span<const UnitRow> smoothingKinds() { return env_lag_file::kRows; }

} // namespace filter_ugens
