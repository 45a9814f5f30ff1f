// Level units: Compander, the look-ahead Normalizer and Limiter, the
// Amplitude follower and DetectSilence. Single precision throughout, with
// 20 dB time constants.

#include "synth/units/filter/FilterFamily.h"

#include <cstdint>

namespace filter_ugens {

namespace filter_dynamics_file {
namespace {

// These units measure the level of a signal and derive a gain, an envelope or an end-of-sound flag
// from it. Compander and Amplitude smooth the absolute value with one coefficient for rising and
// another for falling levels. Normalizer and Limiter share one routine that delays the signal
// through three rotating buffers, so the gain can move before a peak is heard. DetectSilence
// counts quiet samples once sound has been heard. The constructors choose a calculation function
// where input rates matter and set the state that later blocks carry on from.
struct Compander : public Unit {
    // The smoothed envelope at the end of the last block, despite the name; no maximum is taken.
    float m_prevmaxval;
    float m_gain;
    // m_clamp and m_relax hold the times from which m_clampcoef and m_relaxcoef were last
    // computed, so that a change can be noticed.
    float m_clamp;
    float m_clampcoef;
    float m_relax;
    float m_relaxcoef;
};

struct LookAhead : public Unit {
    // Start of the single allocation that holds all three buffers. The buffer pointers below trade
    // places while running, so only this one may be freed.
    float* m_table;
    float* m_xinbuf;
    float* m_xoutbuf;
    float* m_xmidbuf;
    // Number of buffers completed so far, which tells when the output buffer holds real input.
    int32 m_flips;
    int32 m_pos;
    int32 m_bufsize;
    float m_slope;
    float m_level;
    // Peak of the buffer now being filled; m_prevmaxval is the peak of the one completed before
    // it.
    float m_curmaxval;
    float m_prevmaxval;
    float m_slopefactor;
};
struct Normalizer : public LookAhead {};
struct Limiter : public LookAhead {};

struct Amplitude : public Unit {
    float m_previn;
    float m_clampcoef;
    float m_relaxcoef;
    float m_clamp_in;
    float m_relax_in;
};

struct DetectSilence : public Unit {
    float mThresh;
    // Negative until a sample exceeds the threshold, then the number of quiet samples since the
    // last loud one.
    int32 mCounter;
    int32 mEndCounter;
};

// ---------------------------------------------------------------- Compander

inline void companderTimes(Compander* unit)
{
    const float clamp = in0(unit, 5);
    // The coefficient is recomputed only when its time input moves, and the new time is stored so
    // the next block compares against it.
    if (changed(clamp, unit->m_clamp)) {
        unit->m_clampcoef = coef20(clamp, unit->mRate);
        unit->m_clamp = clamp;
    }
    const float relax = in0(unit, 6);
    if (changed(relax, unit->m_relax)) {
        unit->m_relaxcoef = coef20(relax, unit->mRate);
        unit->m_relax = relax;
    }
}

// Raises the ratio of envelope to threshold to a slope minus 1, with separate slopes below and
// above. With a threshold of 0.5, an envelope of 1 and an upper slope of 0.5, the gain is 2 to the
// power -0.5, about 0.707. An envelope equal to the threshold takes the upper branch, where the
// ratio 1 gives gain 1.
inline float companderGain(const Compander* unit, float inEnvelope)
{
    const float thresh = in0(unit, 2);
    if (thresh > inEnvelope) {
        const float below = in0(unit, 3);
        float g = below;
        if (below != 1.f) {
            g = std::pow(inEnvelope / thresh, below - 1.f);
            // Keeps extremes out of the gain. A zero envelope with a slope under 1 makes pow
            // infinite, which becomes 1; with a slope over 1 it gives 0.
            const float a = std::fabs(g);
            if (a < 1e-15f)
                g = 0.f;
            else if (a > 1e15f)
                g = 1.f;
        }
        return g;
    }
    const float above = in0(unit, 4);
    return above == 1.f ? above : std::pow(inEnvelope / thresh, above - 1.f);
}

void Compander_next(Compander* unit, int inNumSamples)
{
    const float* x = in(unit, 0);
    const float* c = in(unit, 1);
    float* o = out(unit, 0);
    companderTimes(unit);
    const float clampcoef = unit->m_clampcoef;
    const float relaxcoef = unit->m_relaxcoef;
    // The envelope reads the whole control block before any output is written.
    float env = unit->m_prevmaxval;
    for (int i = 0; i < inNumSamples; ++i) {
        const float a = std::fabs(c[i]);
        // A level above the new magnitude is falling and uses the relax coefficient, otherwise the
        // clamp coefficient. The nearer the coefficient is to 1, the more of the old level stays.
        env = a + (env - a) * (env > a ? relaxcoef : clampcoef);
    }
    unit->m_prevmaxval = env;
    // The gain is worked out once per block, from the envelope after its last sample, and then
    // approached in steps so it does not jump.
    const float target = companderGain(unit, env);
    float gain = unit->m_gain;
    const float slope = (target - gain) * static_cast<float>(unit->mRate->mSlopeFactor);
    for (int i = 0; i < inNumSamples; ++i) {
        o[i] = x[i] * gain;
        gain += slope;
    }
    unit->m_gain = gain;
}

void Compander_Ctor(Compander* unit)
{
    if (!checkWiring(unit, 7))
        return;
    unit->mCalcFunc = calcOf<Compander_next>;
    unit->m_prevmaxval = unit->m_gain = unit->m_clamp = unit->m_clampcoef = unit->m_relax = unit->m_relaxcoef = 0.f;
    unit->m_clamp = in0(unit, 5);
    unit->m_clampcoef = coef20(unit->m_clamp, unit->mRate);
    unit->m_relax = in0(unit, 6);
    unit->m_relaxcoef = coef20(unit->m_relax, unit->mRate);
    // Equals one follower step from an envelope of 0: a + (0 - a) * clampcoef is a * (1 -
    // clampcoef).
    unit->m_prevmaxval = std::fabs(in0(unit, 1)) * (1.f - unit->m_clampcoef);
    // The gain inputs are read before the output sample below is written.
    const float g = companderGain(unit, unit->m_prevmaxval);
    out(unit, 0)[0] = 0.f;
    // Likewise one ramp step from a gain of 0 towards g.
    unit->m_gain = g * static_cast<float>(unit->mRate->mSlopeFactor);
}

// ---------------------------------------------------------------- Normalizer, Limiter

template <bool IsLimiter>
void lookAheadNext(LookAhead* unit, int inNumSamples)
{
    const float* x = in(unit, 0);
    float* o = out(unit, 0);
    const float amp = in0(unit, 1);
    float level = unit->m_level;
    float slope = unit->m_slope;
    float curmax = unit->m_curmaxval;
    int32 pos = unit->m_pos;
    const int32 bufsize = unit->m_bufsize;
    for (int i = 0; i < inNumSamples; ++i) {
        const float v = x[i];
        // Input goes into one buffer while the same position of another is played. A buffer is
        // filled, waits as the middle one, then plays, so the delay is two buffer lengths. Until
        // two buffers are complete the output is 0.
        unit->m_xinbuf[pos] = v;
        o[i] = unit->m_flips >= 2 ? unit->m_xoutbuf[pos] * level : 0.f;
        level += slope;
        const float a = std::fabs(v);
        if (a > curmax)
            curmax = a;
        if (++pos >= bufsize) {
            const float p = unit->m_prevmaxval;
            unit->m_prevmaxval = curmax;
            // The played buffer is saved first because it becomes the next one to fill; the middle
            // one moves to output and the one just filled moves to the middle.
            float* played = unit->m_xoutbuf;
            unit->m_xoutbuf = unit->m_xmidbuf;
            unit->m_xmidbuf = unit->m_xinbuf;
            unit->m_xinbuf = played;
            // Stopping at the maximum avoids signed overflow and keeps the output on.
            if (unit->m_flips < INT32_MAX)
                ++unit->m_flips;
            // p belongs to the buffer about to play and curmax to the one after it. Taking the
            // larger keeps the gain suitable for the coming buffer and has it in place when the
            // next one starts.
            const float m = curmax > p ? curmax : p;
            float target;
            // With amp = 0.5, a peak of 2 gives 0.25 in both units. A peak of 0.25 gives 1 in the
            // limiter, which does not boost, and 2 in the normaliser, whose gain is capped for
            // near-silent input.
            if constexpr (IsLimiter)
                target = m > amp ? amp / m : 1.f;
            else
                target = m <= 0.00001f ? amp * 100000.f : amp / m;
            // Measured from the level actually reached, so the ramp arrives at the target after
            // one buffer and earlier rounding is corrected.
            slope = (target - level) * unit->m_slopefactor;
            curmax = 0.f;
            pos = 0;
        }
    }
    unit->m_level = level;
    unit->m_slope = slope;
    unit->m_curmaxval = curmax;
    unit->m_pos = pos;
}

void Normalizer_next(Normalizer* unit, int n) { lookAheadNext<false>(unit, n); }
void Limiter_next(Limiter* unit, int n) { lookAheadNext<true>(unit, n); }

// Returns 1 for 0 and 1, and 8 for 5. The argument must not exceed 2 to the power 63, or the shift
// would run out of bits before the loop ends.
inline uint64 nextPowerOfTwo(uint64 x)
{
    uint64 p = 1;
    while (p < x)
        p <<= 1;
    return p;
}

// Sizes are worked out in 64 bits: a look-ahead of 0 or less, NaN, or one
// whose memory the pool could not give at any size takes the failure path.
template <bool IsLimiter, class Record, void (*Next)(Record*, int)>
void lookAheadCtor(Record* unit, const char* inCtorName)
{
    // Cleared before the first early return, because the destructor tests it to decide whether
    // there is memory to free.
    unit->m_table = nullptr;
    if (!checkWiring(unit, 3))
        return;
    // Rounding up counters float error: 0.01 as a float is slightly under 0.01, so at 48000
    // samples a second the product is just below 480 and becomes 480.
    const double samples = std::ceil(static_cast<double>(in0(unit, 2)) * unit->mRate->mSampleRate);
    constexpr double kMaxSamples = 1 << 28; // a third of the largest table asked for
    // Written as a negated range test because a NaN fails both comparisons. It also keeps the cast
    // to int32 within range.
    if (!(samples >= 1.0 && samples <= kMaxSamples)) {
        allocFailed(unit, inCtorName);
        return;
    }
    const int32 bufsize = static_cast<int32>(samples);
    const uint64 three = 3 * static_cast<uint64>(bufsize);
    // A length of 480 asks for 1440 floats in the normaliser and 2048 in the limiter, which still
    // uses only the first 1440.
    const uint64 floats = IsLimiter ? nextPowerOfTwo(three) : three;
    unit->m_table = static_cast<float*>(ft->fRTAlloc(unit->mWorld, static_cast<size_t>(floats * sizeof(float))));
    if (!unit->m_table) {
        allocFailed(unit, inCtorName);
        return;
    }
    unit->mCalcFunc = calcOf<Next>;
    unit->m_bufsize = bufsize;
    unit->m_xinbuf = unit->m_table;
    unit->m_xmidbuf = unit->m_table + bufsize;
    unit->m_xoutbuf = unit->m_table + 2 * static_cast<size_t>(bufsize);
    unit->m_pos = 0;
    // The table is not cleared here; the count of completed buffers keeps its initial contents
    // from being played.
    unit->m_flips = 0;
    unit->m_level = 1.f;
    unit->m_slope = 0.f;
    unit->m_curmaxval = unit->m_prevmaxval = 0.f;
    unit->m_slopefactor = 1.f / static_cast<float>(bufsize);
    // Runs on the state set above, so this must stay last.
    Next(unit, 1);
}

void Normalizer_Ctor(Normalizer* unit) { lookAheadCtor<false, Normalizer, Normalizer_next>(unit, "Normalizer_Ctor"); }
void Limiter_Ctor(Limiter* unit) { lookAheadCtor<true, Limiter, Limiter_next>(unit, "Limiter_Ctor"); }

void lookAheadDtor(LookAhead* unit)
{
    if (unit->m_table)
        ft->fRTFree(unit->mWorld, unit->m_table);
}
void Normalizer_Dtor(Normalizer* unit) { lookAheadDtor(unit); }
void Limiter_Dtor(Limiter* unit) { lookAheadDtor(unit); }

// ---------------------------------------------------------------- Amplitude

inline float follow(float x, float y1, float clampcoef, float relaxcoef)
{
    const float a = std::fabs(x);
    // With y1 = 1, an input of 0 and relaxcoef = 0.9 the result is 0.9; a coefficient of 0 would
    // jump straight to the new magnitude.
    return a + (y1 - a) * (y1 > a ? relaxcoef : clampcoef);
}

inline void amplitudeTimes(Amplitude* unit)
{
    const float clamp = in0(unit, 1);
    if (changed(clamp, unit->m_clamp_in)) {
        unit->m_clampcoef = coef20(clamp, unit->mRate);
        unit->m_clamp_in = clamp;
    }
    const float relax = in0(unit, 2);
    if (changed(relax, unit->m_relax_in)) {
        unit->m_relaxcoef = coef20(relax, unit->mRate);
        unit->m_relax_in = relax;
    }
}

inline void amplitudeBlock(Amplitude* unit, int inNumSamples)
{
    const float* x = in(unit, 0);
    float* o = out(unit, 0);
    const float cc = unit->m_clampcoef, rc = unit->m_relaxcoef;
    float y = unit->m_previn;
    for (int i = 0; i < inNumSamples; ++i) {
        y = follow(x[i], y, cc, rc);
        o[i] = y;
    }
    unit->m_previn = y;
}

// Follows a whole audio block but puts out only the final value, one per control period. The
// length comes from the parent's full rate because the unit's own count is that of its output.
inline void amplitudeToControl(Amplitude* unit)
{
    const float* x = in(unit, 0);
    const int n = unit->mParent->mFullRate->mBufLength;
    const float cc = unit->m_clampcoef, rc = unit->m_relaxcoef;
    float y = unit->m_previn;
    for (int i = 0; i < n; ++i)
        y = follow(x[i], y, cc, rc);
    unit->m_previn = y;
    out(unit, 0)[0] = y;
}

void Amplitude_next(Amplitude* unit, int n) { amplitudeBlock(unit, n); }
void Amplitude_next_kk(Amplitude* unit, int n)
{
    amplitudeTimes(unit);
    amplitudeBlock(unit, n);
}
void Amplitude_next_atok(Amplitude* unit, int) { amplitudeToControl(unit); }
void Amplitude_next_atok_kk(Amplitude* unit, int)
{
    amplitudeTimes(unit);
    amplitudeToControl(unit);
}

void Amplitude_Ctor(Amplitude* unit)
{
    if (!checkWiring(unit, 3))
        return;
    // One time input that can vary is enough to choose the forms that check both times in each
    // block.
    const bool kk = !isScalar(unit, 1) || !isScalar(unit, 2);
    const bool atok = isAudio(unit, 0) && unit->mCalcRate == calc_BufRate;
    if (atok)
        unit->mCalcFunc = kk ? calcOf<Amplitude_next_atok_kk> : calcOf<Amplitude_next_atok>;
    else
        unit->mCalcFunc = kk ? calcOf<Amplitude_next_kk> : calcOf<Amplitude_next>;
    unit->m_clamp_in = in0(unit, 1);
    unit->m_relax_in = in0(unit, 2);
    unit->m_clampcoef = coef20(unit->m_clamp_in, unit->mRate);
    unit->m_relaxcoef = coef20(unit->m_relax_in, unit->mRate);
    // Starting from the first magnitude instead of 0 avoids a false rise at the beginning. The
    // inputs are read before the output is written.
    unit->m_previn = std::fabs(in0(unit, 0));
    out(unit, 0)[0] = unit->m_previn;
}

// ---------------------------------------------------------------- DetectSilence

inline void silenceBlock(DetectSilence* unit, float inThresh, int32 inEnd, int inNumSamples)
{
    const float* x = in(unit, 0);
    float* o = out(unit, 0);
    // Read before any output is written: the output may sit in its buffer.
    const int32 doneAction = qx_float_to_int32(in0(unit, 3));
    int32 counter = unit->mCounter;
    for (int i = 0; i < inNumSamples; ++i) {
        // A loud sample both restarts the count and arms the detector, since it lifts the counter
        // from its negative start to 0.
        if (std::fabs(x[i]) > inThresh) {
            counter = 0;
            o[i] = 0.f;
        } else if (counter < 0) {
            o[i] = 0.f;
        } else {
            // Stopping at the maximum matters because a wrap to a negative value would look like
            // the unarmed state.
            if (counter < INT32_MAX)
                ++counter;
            // With inEnd = 3, four quiet samples after a loud one put out 0, 0, 1, 1. The done
            // action is called for each sample that puts out 1.
            if (counter >= inEnd) {
                ft->fDoneAction(doneAction, unit);
                o[i] = 1.f;
            } else {
                o[i] = 0.f;
            }
        }
    }
    unit->mCounter = counter;
}

inline int32 silenceEnd(const DetectSilence* unit)
{
    // Converts seconds to samples at the unit's own rate: 0.25 seconds at 48000 is 12000.
    return countOf(unit->mRate->mSampleRate * static_cast<double>(in0(unit, 2)));
}

void DetectSilence_next(DetectSilence* unit, int n) { silenceBlock(unit, unit->mThresh, unit->mEndCounter, n); }
// Reads threshold and duration again at the start of each block, where the fixed form uses the
// values stored by the constructor.
void DetectSilence_next_k(DetectSilence* unit, int n) { silenceBlock(unit, in0(unit, 1), silenceEnd(unit), n); }

void DetectSilence_Ctor(DetectSilence* unit)
{
    if (!checkWiring(unit, 4))
        return;
    const bool fixed = isScalar(unit, 1) && isScalar(unit, 2);
    unit->mCalcFunc = fixed ? calcOf<DetectSilence_next>
                            : calcOf<DetectSilence_next_k>;
    // Starting below 0 means that silence before the first sound does not count towards the end.
    unit->mCounter = -1;
    unit->mThresh = in0(unit, 1);
    unit->mEndCounter = silenceEnd(unit);
    out(unit, 0)[0] = 0.f;
}

// Limiter and Normalizer are registered with destructors because they own an allocated table.
const UnitRow kRows[] = {
    kind<Compander, Compander_Ctor>("Compander"),
    kindWithDtor<Limiter, Limiter_Ctor, Limiter_Dtor>("Limiter"),
    kindWithDtor<Normalizer, Normalizer_Ctor, Normalizer_Dtor>("Normalizer"),
    kind<Amplitude, Amplitude_Ctor>("Amplitude"),
    kind<DetectSilence, DetectSilence_Ctor>("DetectSilence"),
};

} // namespace
} // namespace filter_dynamics_file

std::span<const UnitRow> dynamicsKinds() { return filter_dynamics_file::kRows; }

} // namespace filter_ugens
