// The resettable ramps of the trigger family, Sweep and Phasor: oscillators
// to a reader of the unit table, counters to the family that registers them.

#include "synth/units/trigger/TriggerFamily.h"
#include "synth/units/common/Wrap.h"

#include <cmath>

namespace trigger_ugens {

namespace osc_phasor_file {
namespace {

// Two ramps that add a rate-dependent step for each sample and jump when their trigger input
// fires. The constructors check the wiring, choose a calc function from the input rates and set
// the start state. The calc functions then load level and previous trigger value from the unit,
// loop over the block and store both back, so ramps and trigger detection carry on across block
// borders. One ramp grows without limit and counts its rate per second; the other wraps between
// two bounds and counts its rate per sample.
struct Sweep : public Unit {
    double mLevel;
    float m_previn;
};

// The level is the value the next sample will output, kept in double so that small steps still add
// up once the level is large.
struct Phasor : public Unit {
    double mLevel;
    float m_previn;
};

// ---------------------------------------------------------------- Sweep

template <Test Trig, bool RateAudio>
void Sweep_next_t(Sweep* unit, int n)
{
    const float* trig = in(unit, 0);
    const float* rate = in(unit, 1);
    float* o = out(unit, 0);
    const double dur = unit->mRate->mSampleDur;
    double level = unit->mLevel;
    float prev = unit->m_previn;
    const double blockStep = static_cast<double>(rate[0]) * dur;
    // Storing cur in prev here stops the next block from comparing against an outdated value.
    // blockStep is also the right step for sample 0 when RateAudio is set, since both use rate[0].
    if constexpr (Trig == kFirst) {
        // A block-value reset can only rise at the first sample.
        const float cur = trig[0];
        if (triggers(prev, cur)) {
            const float frac = -prev / (cur - prev);
            level = static_cast<double>(frac) * blockStep;
        }
        prev = cur;
    }
    for (int i = 0; i < n; ++i) {
        const double step = RateAudio ? static_cast<double>(rate[i]) * dur : blockStep;
        if constexpr (Trig == kEvery) {
            const float cur = trig[i];
            if (triggers(prev, cur)) {
                // The reset lands part of a step above zero, by where the line from prev to cur
                // crosses zero: prev -1 and cur 3 give frac 0.25, so level becomes a quarter step.
                const float frac = -prev / (cur - prev);
                level = static_cast<double>(frac) * step;
            }
            prev = cur;
        }
        o[i] = static_cast<float>(level);
        level += step;
    }
    unit->mLevel = level;
    unit->m_previn = prev;
}

template <Test Trig>
UnitCalcFunc sweepCalc(bool inRateAudio)
{
    return inRateAudio ? calcOf<Sweep_next_t<Trig, true>> : calcOf<Sweep_next_t<Trig, false>>;
}

void Sweep_Ctor(Sweep* unit)
{
    if (!checkWiring(unit, 2))
        return;
    const bool perSample = unit->mCalcRate == calc_FullRate;
    const bool rateAudio = perSample && isAudio(unit, 1);
    // Below full rate the trigger is tested on each sample, unless it is scalar: then it is never
    // tested and the ramp runs on from 0 without a reset.
    const Test trig = perSample                                    ? testOf(unit, 0)
        : unit->mInput[0]->mCalcRate == calc_ScalarRate ? kNever
                                                        : kEvery;
    unit->mCalcFunc = trig == kEvery ? sweepCalc<kEvery>(rateAudio)
        : trig == kFirst           ? sweepCalc<kFirst>(rateAudio)
                                   : sweepCalc<kNever>(rateAudio);
    unit->mLevel = 0.0;
    unit->m_previn = 0.f;
    out(unit, 0)[0] = 0.f;
}

// ---------------------------------------------------------------- Phasor

inline double phasorWrap(double x, double lo, double hi) { return unit_wrap::wrapInto(x, lo, hi); }

// Audio trigger; the rate per sample (RateAudio) or as its block value.
template <bool RateAudio>
void Phasor_next_a_t(Phasor* unit, int n)
{
    const float* trig = in(unit, 0);
    const float* rate = in(unit, 1);
    const double start = in0(unit, 2);
    const double end = in0(unit, 3);
    const double resetPos = in0(unit, 4);
    float* o = out(unit, 0);
    float prev = unit->m_previn;
    double level = unit->mLevel;
    for (int i = 0; i < n; ++i) {
        const float cur = trig[i];
        const double r = at<RateAudio>(rate, i);
        if (triggers(prev, cur)) {
            const float frac = 1.f - prev / (cur - prev);
            // A rise from 0 to 1 gives frac 1, so this sample outputs resetPos + r. The jump
            // itself is not wrapped; only the stepped value below is.
            level = resetPos + static_cast<double>(frac) * r;
        }
        o[i] = static_cast<float>(level);
        level = phasorWrap(level + r, start, end);
        prev = cur;
    }
    unit->m_previn = prev;
    unit->mLevel = level;
}
void Phasor_next_aa(Phasor* unit, int n) { Phasor_next_a_t<true>(unit, n); }
void Phasor_next_ak(Phasor* unit, int n) { Phasor_next_a_t<false>(unit, n); }

void Phasor_next_kk(Phasor* unit, int n)
{
    const float cur = in0(unit, 0);
    const double rate = in0(unit, 1);
    const double start = in0(unit, 2);
    const double end = in0(unit, 3);
    float* o = out(unit, 0);
    double level = unit->mLevel;
    // A rise lands on the block's first sample, placed as the audio form
    // places one there: a constant trigger plays as DC.ar of it would.
    if (triggers(unit->m_previn, cur)) {
        const float frac = 1.f - unit->m_previn / (cur - unit->m_previn);
        level = in0(unit, 4) + static_cast<double>(frac) * rate;
    }
    unit->m_previn = cur;
    // In the audio form's order: each sample as it stands, then the step.
    for (int i = 0; i < n; ++i) {
        o[i] = static_cast<float>(level);
        level = phasorWrap(level + rate, start, end);
    }
    unit->mLevel = level;
}

void Phasor_Ctor(Phasor* unit)
{
    if (!checkWiring(unit, 5))
        return;
    if (unit->mCalcRate == calc_FullRate) {
        // The _a_t forms index the trigger by sample, so a full-rate unit takes them only when its
        // trigger is audio rate.
        if (!isAudio(unit, 0))
            unit->mCalcFunc = calcOf<Phasor_next_kk>;
        else
            unit->mCalcFunc = isAudio(unit, 1) ? calcOf<Phasor_next_aa> : calcOf<Phasor_next_ak>;
    } else {
        unit->mCalcFunc = calcOf<Phasor_next_ak>;
    }
    const double start = in0(unit, 2);
    unit->m_previn = 0.f;
    unit->mLevel = start;
    (unit->mCalcFunc)(unit, 1);
    // The one-sample run above filled the first output but also moved the level and stored the
    // trigger. Putting both back lets the first block begin at start and still see a trigger that
    // is already high.
    unit->m_previn = 0.f;
    unit->mLevel = start;
}

} // namespace
} // namespace osc_phasor_file

// The null entry stands where a destructor would go: neither kind allocates memory. Each size must
// belong to the struct its constructor takes.
const UnitRow kRampKinds[] = {
    {"Sweep", sizeof(osc_phasor_file::Sweep), ctorOf<osc_phasor_file::Sweep_Ctor>, nullptr},
    {"Phasor", sizeof(osc_phasor_file::Phasor), ctorOf<osc_phasor_file::Phasor_Ctor>, nullptr},
};
const int kNumRampKinds = static_cast<int>(sizeof(kRampKinds) / sizeof(kRampKinds[0]));

} // namespace trigger_ugens
