// Counter and timer units of the trigger family: pulse dividers and
// counters, the stepper, trigger delay, zero-crossing and trigger timers.

#include "synth/units/trigger/TriggerFamily.h"

#include <cmath>
#include <cstdint>

namespace trigger_ugens {

namespace trigger_counter_file {
namespace {

// Counts triggers and times the gaps between events in a signal, one output value per sample. Each
// constructor checks the wiring, picks a calc function by how the inputs are read, resets the
// state and writes a first output without advancing that state, so the first block still handles
// sample 0 itself. The calc functions copy the fields into locals, run the block and store them
// back, which carries edges and counts across blocks. PulseCount and Stepper share one counting
// loop, ZeroCrossing and Timer one measuring loop. A table at the end lists the kinds with their
// sizes and constructors.
struct PulseDivider : public Unit {
    float m_prevtrig;
    int32 mCounter;
};

struct PulseCount : public Unit {
    // Holds the count as a float, which is exact up to 16777216; from there adding 1 leaves it
    // unchanged.
    float mLevel;
    float m_prevtrig;
    float m_prevreset;
};

struct Stepper : public Unit {
    // The current step, kept between blocks and wrapped into the bounds whenever a trigger or a
    // reset changes it.
    float mLevel;
    float m_prevtrig;
    float m_prevreset;
};

struct TDelay : public Unit {
    // Samples left until the output pulse; 0 means idle and ready for a trigger.
    int32 mCounter;
    float m_prevtrig;
};

struct ZeroCrossing : public Unit {
    float mLevel;
    // How far between two samples the last measured crossing lay, to be subtracted from the next
    // period.
    float m_prevfrac;
    float m_previn;
    int32 mCounter;
};

struct Timer : public Unit {
    float mLevel;
    float m_prevfrac;
    float m_previn;
    // Samples since the last trigger. It starts one lower than in ZeroCrossing, because the loop
    // adds 1 before it tests.
    int32 mCounter;
};

// Audio-rate units read per-sample inputs per sample; every other unit has
// one sample a block, where any input can be read at index 0.
inline bool readsPerSample(const Unit* u, int i)
{
    // A unit that is not at audio rate takes the per-sample form even for a slower input: its
    // block is one sample, so index 0 is the one read.
    return u->mCalcRate != calc_FullRate || isAudio(u, i);
}

// ---------------------------------------------------------------- PulseDivider

template <bool Audio>
void PulseDivider_next_t(PulseDivider* unit, int n)
{
    const float* trig = in(unit, 0);
    const int32 div = qx_float_to_int32(in0(unit, 1));
    float* o = out(unit, 0);
    float prev = unit->m_prevtrig;
    int32 counter = unit->mCounter;
    for (int i = 0; i < n; ++i) {
        const float cur = at<Audio>(trig, i);
        float z = 0.f;
        if (triggers(prev, cur)) {
            // The addition is done unsigned because overflow of a signed integer is undefined.
            counter = static_cast<int32>(static_cast<uint32>(counter) + 1u);
            // With a divisor of 3 and a count from 0, triggers give 1, 2, then 3, which fires and
            // returns to 0. From 0, a divisor of 1 or less fires on every trigger.
            if (counter >= div) {
                z = 1.f;
                counter = 0;
            }
        }
        o[i] = z;
        prev = cur;
    }
    unit->m_prevtrig = prev;
    unit->mCounter = counter;
}
void PulseDivider_next(PulseDivider* unit, int n) { PulseDivider_next_t<true>(unit, n); }
void PulseDivider_next_k(PulseDivider* unit, int n) { PulseDivider_next_t<false>(unit, n); }

void PulseDivider_Ctor(PulseDivider* unit)
{
    if (!checkWiring(unit, 3))
        return;
    unit->mCalcFunc = readsPerSample(unit, 0) ? calcOf<PulseDivider_next> : calcOf<PulseDivider_next_k>;
    unit->m_prevtrig = 0.f;
    // The start value is rounded to the nearest whole number, halves upwards: 2.5 gives 3.
    unit->mCounter = qx_float_to_int32(std::floor(static_cast<double>(in0(unit, 2)) + 0.5));
    const int32 div = qx_float_to_int32(in0(unit, 1));
    // Looks one trigger ahead without storing it, in 64 bits so that the largest start value can
    // take the 1. With start 2 and divisor 3, a positive first input gives 1 at once.
    const int64 next = static_cast<int64>(unit->mCounter) + 1;
    out(unit, 0)[0] = in0(unit, 0) > 0.f && next >= div ? 1.f : 0.f;
}

// ---------------------------------------------------------------- PulseCount

// PulseCount and Stepper count triggers with a reset that wins over them:
// inReset gives the level a reset sets, inStep the level a trigger moves
// the last one to. A block-value reset can only rise at the first sample,
// so that form tests it once, for speed.
template <bool TrigAudio, Test Reset, class T, class OnReset, class OnStep>
inline void countTriggers(T* unit, int n, OnReset inReset, OnStep inStep)
{
    const float* trig = in(unit, 0);
    const float* reset = in(unit, 1);
    float* o = out(unit, 0);
    float prevtrig = unit->m_prevtrig;
    float prevreset = unit->m_prevreset;
    float level = unit->mLevel;
    int i = 0;
    // Sample 0 is handled here with both inputs and the loop below starts at 1 without looking at
    // the reset. This form therefore needs a block of at least one sample.
    if constexpr (Reset == kFirst) {
        const float r = reset[0];
        const float t = trig[0];
        if (triggers(prevreset, r))
            level = inReset();
        else if (triggers(prevtrig, t))
            level = inStep(level);
        o[0] = level;
        prevreset = r;
        prevtrig = t;
        i = 1;
    }
    for (; i < n; ++i) {
        const float t = at<TrigAudio>(trig, i);
        bool wasReset = false;
        if constexpr (Reset == kEvery) {
            const float r = reset[i];
            // The previous reset value moves on at every sample, so a reset held high acts once,
            // on its rise.
            wasReset = triggers(prevreset, r);
            prevreset = r;
        }
        if (wasReset)
            level = inReset();
        else if (triggers(prevtrig, t))
            level = inStep(level);
        o[i] = level;
        // Updated even when a reset won, so a trigger on the same sample is dropped and not
        // counted later.
        prevtrig = t;
    }
    unit->m_prevtrig = prevtrig;
    unit->m_prevreset = prevreset;
    unit->mLevel = level;
}

template <bool TrigAudio, Test Reset>
void PulseCount_next_t(PulseCount* unit, int n)
{
    countTriggers<TrigAudio, Reset>(unit, n, [] { return 0.f; }, [](float level) { return level + 1.f; });
}

template <Test Reset>
UnitCalcFunc pulseCountCalc(bool inTrigAudio)
{
    return inTrigAudio ? calcOf<PulseCount_next_t<true, Reset>> : calcOf<PulseCount_next_t<false, Reset>>;
}

void PulseCount_Ctor(PulseCount* unit)
{
    if (!checkWiring(unit, 2))
        return;
    const bool trigAudio = readsPerSample(unit, 0);
    const Test reset = testOf(unit, 1);
    // The test kind is a template argument, so the value found at run time has to be mapped to one
    // of three instances, each with two trigger forms.
    unit->mCalcFunc = reset == kEvery ? pulseCountCalc<kEvery>(trigAudio)
        : reset == kFirst           ? pulseCountCalc<kFirst>(trigAudio)
                                    : pulseCountCalc<kNever>(trigAudio);
    unit->mLevel = 0.f;
    unit->m_prevtrig = 0.f;
    unit->m_prevreset = 0.f;
    // Keeps the loop's precedence: a positive reset gives 0 even if the trigger is positive too.
    out(unit, 0)[0] = in0(unit, 1) > 0.f ? 0.f : (in0(unit, 0) > 0.f ? 1.f : 0.f);
}

// ---------------------------------------------------------------- Stepper

// Integer wrap of v into lo..hi. Worked in 64 bits: the bounds come from
// arbitrary floats and their difference must not overflow.
inline int64 stepperWrap(int64 v, int64 lo, int64 hi)
{
    // Both bounds belong to the range: 0..4 has 5 values, so 6 becomes 1 and -1 becomes 4. One
    // subtraction or addition settles values less than a range outside; the division is for those
    // further off.
    const int64 range = hi - lo + 1;
    int64 x = v - lo;
    if (x >= range) {
        x -= range;
        if (x < range)
            return lo + x;
        // The range is 0 when hi is one below lo; returning lo here avoids a division by zero.
        if (range == 0)
            return lo;
        return lo + x % range;
    }
    if (x < 0) {
        x += range;
        if (x >= 0)
            return lo + x;
        if (range == 0)
            return lo;
        // In C++ the remainder takes the sign of the dividend. For -7 in 0..4, x is -2 after the
        // addition, r is -2 and the result is 0 + 5 - 2 = 3; a remainder of 0 maps to lo.
        const int64 r = x % range;
        return r != 0 ? lo + range + r : lo;
    }
    return v;
}

// Widens to 64 bits so that the sums and differences made from these values cannot overflow.
inline int64 toInt(float inValue) { return qx_float_to_int32(inValue); }

template <bool TrigAudio, Test Reset>
void Stepper_next_t(Stepper* unit, int n)
{
    const int64 lo = toInt(in0(unit, 2));
    const int64 hi = toInt(in0(unit, 3));
    const int64 step = toInt(in0(unit, 4));
    const int64 resetval = toInt(in0(unit, 5));
    // Bounds, step and reset value are fixed for the block. In 0..7, a level of 6 with step 3 goes
    // to 9 and wraps to 1, and a reset value of 9 wraps to 1 as well.
    countTriggers<TrigAudio, Reset>(
        unit, n, [&] { return static_cast<float>(stepperWrap(resetval, lo, hi)); },
        [&](float level) { return static_cast<float>(stepperWrap(static_cast<int64>(level) + step, lo, hi)); });
}

template <Test Reset>
UnitCalcFunc stepperCalc(bool inTrigAudio)
{
    return inTrigAudio ? calcOf<Stepper_next_t<true, Reset>> : calcOf<Stepper_next_t<false, Reset>>;
}

void Stepper_Ctor(Stepper* unit)
{
    if (!checkWiring(unit, 6))
        return;
    const bool trigAudio = readsPerSample(unit, 0);
    // The reset is read per sample only where it is an audio signal.
    const Test reset = unit->mCalcRate == calc_FullRate ? testOf(unit, 1) : kEvery;
    unit->mCalcFunc = reset == kEvery ? stepperCalc<kEvery>(trigAudio)
        : reset == kFirst           ? stepperCalc<kFirst>(trigAudio)
                                    : stepperCalc<kNever>(trigAudio);
    const int64 lo = toInt(in0(unit, 2));
    const int64 hi = toInt(in0(unit, 3));
    const int64 step = toInt(in0(unit, 4));
    const int64 resetval = toInt(in0(unit, 5));
    // The start level is not wrapped: with bounds 0..7 and a reset value of 9, the output holds 9
    // until a trigger or a reset moves it.
    unit->mLevel = static_cast<float>(resetval);
    unit->m_prevtrig = 0.f;
    unit->m_prevreset = 0.f;
    float first = unit->mLevel;
    if (in0(unit, 1) > 0.f)
        first = static_cast<float>(stepperWrap(resetval, lo, hi));
    else if (in0(unit, 0) > 0.f)
        first = static_cast<float>(stepperWrap(resetval + step, lo, hi));
    out(unit, 0)[0] = first;
}

// ---------------------------------------------------------------- TDelay

template <bool Audio>
void TDelay_next_t(TDelay* unit, int n)
{
    const float* trig = in(unit, 0);
    float* o = out(unit, 0);
    float prev = unit->m_prevtrig;
    int32 counter = unit->mCounter;
    // The delay is only needed when a trigger starts a count.
    const double samples = static_cast<double>(in0(unit, 1)) * unit->mRate->mSampleRate + 0.5;
    // The range is tested before the cast, since converting a double that does not fit an int32 is
    // undefined. Zero, negative and NaN times end up as 1 sample.
    const int32 delay = samples >= 2147483647.0 ? INT32_MAX : (samples >= 1.0 ? static_cast<int32>(samples) : 1);
    for (int i = 0; i < n; ++i) {
        const float cur = at<Audio>(trig, i);
        float z = 0.f;
        // A count set to 10 at one sample drops to 1 over the next nine and fires on the tenth.
        // Triggers are tested in the last branch only, so those that arrive during the count or on
        // the firing sample are ignored.
        if (counter > 1) {
            --counter;
        } else if (counter == 1) {
            counter = 0;
            z = 1.f;
        } else if (triggers(prev, cur)) {
            counter = delay;
        }
        o[i] = z;
        prev = cur;
    }
    unit->m_prevtrig = prev;
    unit->mCounter = counter;
}
void TDelay_next(TDelay* unit, int n) { TDelay_next_t<true>(unit, n); }
void TDelay_next_k(TDelay* unit, int n) { TDelay_next_t<false>(unit, n); }

void TDelay_Ctor(TDelay* unit)
{
    if (!checkWiring(unit, 2))
        return;
    unit->mCalcFunc = readsPerSample(unit, 0) ? calcOf<TDelay_next> : calcOf<TDelay_next_k>;
    unit->mCounter = 0;
    unit->m_prevtrig = 0.f;
    // The shortest delay is one sample, so the first output is 0 even if the trigger is already
    // positive.
    out(unit, 0)[0] = 0.f;
}

// ---------------------------------------------------------------- ZeroCrossing

// ZeroCrossing and Timer measure the time between crossings to a fraction
// of a sample: inCrosses tells a crossing from the last sample to this one,
// inLevel turns the period in samples into the output.
template <bool Audio, class T, class Crosses, class Level>
inline void measurePeriods(T* unit, int n, Crosses inCrosses, Level inLevel)
{
    const float* x = in(unit, 0);
    float* o = out(unit, 0);
    float prev = unit->m_previn;
    float prevfrac = unit->m_prevfrac;
    float level = unit->mLevel;
    int32 counter = unit->mCounter;
    for (int i = 0; i < n; ++i) {
        const float cur = at<Audio>(x, i);
        // Stops at the largest value instead of overflowing when no crossing comes for a very long
        // time.
        counter = counter < INT32_MAX ? counter + 1 : counter;
        if (inCrosses(counter, prev, cur)) {
            // Places the crossing on a straight line between the two samples: from -1 to 3 it lies
            // at 0.25. If the next one comes 10 samples later at 0.5, the period is 10 + 0.5 -
            // 0.25 = 10.25 samples.
            const float frac = -prev / (cur - prev);
            level = inLevel((static_cast<float>(counter) + frac) - prevfrac);
            prevfrac = frac;
            counter = 0;
        }
        o[i] = level;
        prev = cur;
    }
    unit->m_previn = prev;
    unit->m_prevfrac = prevfrac;
    unit->mLevel = level;
    unit->mCounter = counter;
}

template <bool Audio>
void ZeroCrossing_next_t(ZeroCrossing* unit, int n)
{
    const double sr = unit->mRate->mSampleRate;
    // A crossing within 4 samples of the last measured one is skipped and the count runs on
    // through it. This keeps the period above 4 samples, so the division of the sample rate by it
    // has a divisor well away from zero.
    measurePeriods<Audio>(
        unit, n, [](int32 counter, float prev, float cur) { return counter > 4 && prev <= 0.f && cur > 0.f; },
        [sr](float period) { return static_cast<float>(sr / static_cast<double>(period)); });
}
void ZeroCrossing_next_a(ZeroCrossing* unit, int n) { ZeroCrossing_next_t<true>(unit, n); }
void ZeroCrossing_next_k(ZeroCrossing* unit, int n) { ZeroCrossing_next_t<false>(unit, n); }

void ZeroCrossing_Ctor(ZeroCrossing* unit)
{
    if (!checkWiring(unit, 1))
        return;
    unit->mCalcFunc = readsPerSample(unit, 0) ? calcOf<ZeroCrossing_next_a> : calcOf<ZeroCrossing_next_k>;
    // Starting from the input's own value means the first sample is compared with itself, so no
    // crossing is found there.
    unit->m_previn = in0(unit, 0);
    unit->m_prevfrac = 0.f;
    unit->mLevel = 0.f;
    unit->mCounter = 0;
    out(unit, 0)[0] = 0.f;
}

// ---------------------------------------------------------------- Timer

template <bool Audio>
void Timer_next_t(Timer* unit, int n)
{
    const double dur = unit->mRate->mSampleDur;
    // Gives seconds: 10.25 samples of 0.001 s each become 0.01025. The first trigger measures the
    // time since the unit started.
    measurePeriods<Audio>(
        unit, n, [](int32, float prev, float cur) { return triggers(prev, cur); },
        [dur](float period) { return static_cast<float>(dur * static_cast<double>(period)); });
}
void Timer_next_a(Timer* unit, int n) { Timer_next_t<true>(unit, n); }
void Timer_next_k(Timer* unit, int n) { Timer_next_t<false>(unit, n); }

void Timer_Ctor(Timer* unit)
{
    if (!checkWiring(unit, 1))
        return;
    unit->mCalcFunc = readsPerSample(unit, 0) ? calcOf<Timer_next_a> : calcOf<Timer_next_k>;
    // With 0 as the previous input, the fraction for a trigger at the first sample comes out as 0.
    unit->m_previn = 0.f;
    unit->m_prevfrac = 0.f;
    unit->mLevel = 0.f;
    unit->mCounter = -1; // a trigger at the very first sample measures 0
    out(unit, 0)[0] = 0.f;
}

} // namespace
} // namespace trigger_counter_file

// The size in each row must be that of the struct its constructor fills, so the two names have to
// be changed together.
const UnitRow kCounterKinds[] = {
    {"PulseDivider", sizeof(trigger_counter_file::PulseDivider), ctorOf<trigger_counter_file::PulseDivider_Ctor>, nullptr},
    {"PulseCount", sizeof(trigger_counter_file::PulseCount), ctorOf<trigger_counter_file::PulseCount_Ctor>, nullptr},
    {"Stepper", sizeof(trigger_counter_file::Stepper), ctorOf<trigger_counter_file::Stepper_Ctor>, nullptr},
    {"TDelay", sizeof(trigger_counter_file::TDelay), ctorOf<trigger_counter_file::TDelay_Ctor>, nullptr},
    {"ZeroCrossing", sizeof(trigger_counter_file::ZeroCrossing), ctorOf<trigger_counter_file::ZeroCrossing_Ctor>, nullptr},
    {"Timer", sizeof(trigger_counter_file::Timer), ctorOf<trigger_counter_file::Timer_Ctor>, nullptr},
};
// Taken from the array itself, so it follows when a row is added or removed.
const int kNumCounterKinds = static_cast<int>(sizeof(kCounterKinds) / sizeof(kCounterKinds[0]));

} // namespace trigger_ugens
