// Peak, running extremum and change units of the trigger family.
//
// A NaN sample never replaces a stored level: every comparison below is
// written so that a NaN on the input side keeps what is there, and a NaN
// first value starts the level from the neutral end instead.

#include "synth/units/trigger/TriggerFamily.h"

#include <cmath>
#include <limits>

namespace trigger_ugens {

namespace trigger_peak_file {
namespace {

// Tracks extremes and changes of signals: the largest magnitude, a running minimum or maximum, a
// peak that decays, the input of two that changed more or less, and the value held before the
// latest large enough change. Each constructor picks a calc function from the rates of the unit
// and its inputs, seeds the state from the first samples and previews one output. The calc
// functions work on local copies of the state and store them back at the block's end. Peak and the
// running extremes share the reset forms chosen by resetOf, and a control-rate Peak over an audio
// signal scans the signal's whole block.
struct Peak : public Unit {
    float mLevel;
    float m_prevtrig;
};

// Has the same fields as RunningMax; both hand them by reference to Running_next_t, so one loop
// serves the two kinds.
struct RunningMin : public Unit {
    float mLevel;
    float m_prevtrig;
};

struct RunningMax : public Unit {
    float mLevel;
    float m_prevtrig;
};

struct PeakFollower : public Unit {
    float mLevel;
    // Decay that the last ramp ended with. PeakFollower_next_t compares it with the block's decay
    // to see whether a ramp is needed.
    float mDecay;
};

struct MostChange : public Unit {
    float mPrevA;
    float mPrevB;
    // Which input is passed on: 0 for the first, 1 for the second. It persists, so that equal
    // changes keep the earlier choice.
    int32 mRecent;
};

struct LeastChange : public Unit {
    float mPrevA;
    float mPrevB;
    int32 mRecent;
};

struct LastValue : public Unit {
    // The output: the value accepted before mCurr.
    float mPrev;
    // Last accepted value, the one new input is measured against.
    float mCurr;
};

// The order of arguments matters: a NaN inX fails the test and the level stays. A NaN level would
// never be replaced, so callers must not store one.
inline float larger(float inLevel, float inX) { return inX > inLevel ? inX : inLevel; }
inline float smaller(float inLevel, float inX) { return inX < inLevel ? inX : inLevel; }
// Only NaN differs from itself. 0 is the neutral start for magnitudes, since any larger one
// replaces it.
inline float orZero(float v) { return v == v ? v : 0.f; }

// A unit that is not audio rate has one sample a block, so the per-sample form reads just index 0
// there, whatever the input's rate.
inline bool readsPerSample(const Unit* u, int i) { return u->mCalcRate != calc_FullRate || isAudio(u, i); }

// Largest magnitude of a block, starting from inLevel.
inline float blockPeak(float inLevel, const float* x, int n)
{
    float level = inLevel;
    for (int i = 0; i < n; ++i)
        level = larger(level, std::fabs(x[i]));
    // With n of 0 the level comes back unchanged, which Peak_next_ak_k relies on for a block of
    // one sample.
    return level;
}

// ---------------------------------------------------------------- Peak

// One output a sample. Reset: per sample after the output (kEvery), at the
// block's end to the last sample (kFirst), never (kNever).
enum Reset { kNever, kAtEnd, kEvery };

template <Reset R, bool InAudio>
void Peak_next_t(Peak* unit, int n)
{
    const float* x = in(unit, 0);
    const float* trig = in(unit, 1);
    float* o = out(unit, 0);
    float level = unit->mLevel;
    if constexpr (R == kEvery) {
        float prev = unit->m_prevtrig;
        for (int i = 0; i < n; ++i) {
            const float ax = std::fabs(at<InAudio>(x, i));
            const float cur = trig[i];
            // The output comes before the reset, so the triggering sample still shows the old peak
            // and the new one starts from that sample. Inputs 0.5, 0.2, 0.3 with a trigger on the
            // second give 0.5, 0.5, 0.3.
            level = larger(level, ax);
            o[i] = level;
            if (triggers(prev, cur))
                level = orZero(ax);
            prev = cur;
        }
        unit->m_prevtrig = prev;
    } else {
        // The block's last input is kept before its output sample takes its place.
        const float last = std::fabs(at<InAudio>(x, n - 1));
        for (int i = 0; i < n; ++i) {
            level = larger(level, std::fabs(at<InAudio>(x, i)));
            o[i] = level;
        }
        // The whole block has shown the old peak by now; a rise only decides what the next block
        // starts from.
        if constexpr (R == kAtEnd) {
            const float cur = trig[0];
            if (triggers(unit->m_prevtrig, cur))
                level = orZero(last);
            unit->m_prevtrig = cur;
        }
    }
    unit->mLevel = level;
}

// Control-rate unit over an audio signal: one value for the signal's block.
void Peak_next_aa_k(Peak* unit, int)
{
    const float* x = in(unit, 0);
    const float* trig = in(unit, 1);
    // The unit's own block is one sample, so the length of the audio inputs comes from the synth's
    // full-rate settings.
    const int n = unit->mParent->mFullRate->mBufLength;
    float level = unit->mLevel;
    float prev = unit->m_prevtrig;
    float captured = 0.f;
    bool fired = false;
    for (int i = 0; i < n; ++i) {
        const float ax = std::fabs(x[i]);
        level = larger(level, ax);
        const float cur = trig[i];
        // The peak up to and including the triggering sample is put aside for the output. With
        // inputs 0.3, 0.9, 0.2, 0.4, a level of 0 and a trigger on the third, 0.9 is output and
        // 0.4 is stored. If several triggers fall in the block, the last capture is the one
        // output.
        if (triggers(prev, cur)) {
            captured = level;
            fired = true;
            level = orZero(ax);
        }
        prev = cur;
    }
    unit->m_prevtrig = prev;
    unit->mLevel = level;
    out(unit, 0)[0] = fired ? captured : level;
}

void Peak_next_ai_k(Peak* unit, int)
{
    // The constructor picks this form for a scalar reset, so the trigger is not read and the peak
    // can only grow.
    const float level = blockPeak(unit->mLevel, in(unit, 0), unit->mParent->mFullRate->mBufLength);
    unit->mLevel = level;
    out(unit, 0)[0] = level;
}

void Peak_next_ak_k(Peak* unit, int)
{
    const float* x = in(unit, 0);
    const int n = unit->mParent->mFullRate->mBufLength;
    const float cur = in0(unit, 1);
    float level;
    // The rise counts from the block's start: the old peak is dropped before the scan, and this
    // block's output already is the new peak. The first sample seeds the level, so the scan goes
    // on from the second.
    if (triggers(unit->m_prevtrig, cur))
        level = blockPeak(orZero(std::fabs(x[0])), x + 1, n - 1);
    else
        level = blockPeak(unit->mLevel, x, n);
    unit->m_prevtrig = cur;
    unit->mLevel = level;
    out(unit, 0)[0] = level;
}

// Blocks of multiples of 16: the block peak is taken first, and a trigger
// restarts from the block's last sample.
void Peak_next_ak_k_simd(Peak* unit, int)
{
    const float* x = in(unit, 0);
    const int n = unit->mParent->mFullRate->mBufLength;
    const float level = blockPeak(unit->mLevel, x, n);
    const float cur = in0(unit, 1);
    // The output keeps the value from before the reset. With a stored 0.9 and a block of
    // magnitudes up to 0.5 that ends on 0.1, a trigger outputs 0.9 and stores 0.1, whereas
    // Peak_next_ak_k would output and store 0.5.
    unit->mLevel = triggers(unit->m_prevtrig, cur) ? orZero(std::fabs(x[n - 1])) : level;
    unit->m_prevtrig = cur;
    out(unit, 0)[0] = level;
}

template <Reset R>
UnitCalcFunc peakCalc(bool inAudio)
{
    return inAudio ? calcOf<Peak_next_t<R, true>> : calcOf<Peak_next_t<R, false>>;
}

// Within this namespace kNever and kEvery are the values of Reset, which hide those of Test from
// the header. A scalar reset is never tested, even when it is above 0.
inline Reset resetOf(const Unit* u, int i)
{
    const int rate = u->mInput[i]->mCalcRate;
    return rate == calc_FullRate ? kEvery : (rate == calc_ScalarRate ? kNever : kAtEnd);
}

void Peak_Ctor(Peak* unit)
{
    if (!checkWiring(unit, 2))
        return;
    const Reset reset = resetOf(unit, 1);
    // A control-rate unit has to scan the signal's full block here, which the one-output-a-sample
    // forms cannot do.
    if (unit->mCalcRate != calc_FullRate && isAudio(unit, 0)) {
        if (reset == kEvery)
            unit->mCalcFunc = calcOf<Peak_next_aa_k>;
        else if (reset == kNever)
            unit->mCalcFunc = calcOf<Peak_next_ai_k>;
        else
            unit->mCalcFunc = (unit->mParent->mFullRate->mBufLength & 15) == 0 ? calcOf<Peak_next_ak_k_simd>
                                                                              : calcOf<Peak_next_ak_k>;
    } else {
        // An audio unit reads the reset per sample only when it is audio.
        const bool perSample = readsPerSample(unit, 0);
        // With one sample a block, resetting after the sample and resetting at the block's end are
        // the same, so a control-rate unit uses kEvery for both.
        const Reset r = unit->mCalcRate == calc_FullRate || reset == kNever ? reset : kEvery;
        unit->mCalcFunc = r == kEvery ? peakCalc<kEvery>(perSample)
            : r == kAtEnd           ? peakCalc<kAtEnd>(perSample)
                                    : peakCalc<kNever>(perSample);
    }
    // The first block reads this sample again. That does no harm, as a magnitude compared with
    // itself leaves the level unchanged.
    unit->m_prevtrig = 0.f;
    const float first = std::fabs(in0(unit, 0));
    unit->mLevel = orZero(first);
    out(unit, 0)[0] = first;
}

// ---------------------------------------------------------------- RunningMin, RunningMax

template <bool Max, Reset R, bool InAudio>
void Running_next_t(Unit* u, float& ioLevel, float& ioPrev, int n)
{
    const float* x = in(u, 0);
    const float* trig = in(u, 1);
    float* o = out(u, 0);
    float level = ioLevel;
    float prev = ioPrev;
    // Every input sample is read before the output sample that may take its place.
    const float last = at<InAudio>(x, n - 1);
    for (int i = 0; i < n; ++i) {
        const float v = at<InAudio>(x, i);
        // The trigger is indexed only in the per-sample form, since a block-value input offers
        // just its first sample. The read also comes before the write to o[i].
        const float cur = R == kEvery ? trig[i] : 0.f;
        // Values are compared with their sign, unlike in Peak. For a minimum, inputs 0.2, 0.5, 0.4
        // with a trigger on the second give 0.2, 0.2, 0.4.
        level = Max ? larger(level, v) : smaller(level, v);
        o[i] = level;
        if constexpr (R == kEvery) {
            // A NaN at the trigger leaves the old extreme in place. The trigger is spent even so,
            // because prev takes its value below.
            if (triggers(prev, cur) && v == v)
                level = v;
            prev = cur;
        }
    }
    if constexpr (R == kAtEnd) {
        const float cur = trig[0];
        if (triggers(prev, cur) && last == last)
            level = last;
        prev = cur;
    }
    ioLevel = level;
    ioPrev = prev;
}

template <Reset R, bool InAudio>
void RunningMin_next_t(RunningMin* unit, int n)
{
    Running_next_t<false, R, InAudio>(unit, unit->mLevel, unit->m_prevtrig, n);
}
template <Reset R, bool InAudio>
void RunningMax_next_t(RunningMax* unit, int n)
{
    Running_next_t<true, R, InAudio>(unit, unit->mLevel, unit->m_prevtrig, n);
}

template <class T, bool Max>
void runningCtor(T* unit)
{
    if (!checkWiring(unit, 2))
        return;
    const bool perSample = readsPerSample(unit, 0);
    Reset r = resetOf(unit, 1);
    // On a block of one sample both reset forms do the same work, so only kEvery is used for a
    // control-rate unit.
    if (unit->mCalcRate != calc_FullRate && r != kNever)
        r = kEvery;
    // Candidates come in pairs, the per-sample input first. The lambda has one deduced return
    // type, so all six must share a type.
    auto pick = [&](auto everyA, auto everyK, auto endA, auto endK, auto neverA, auto neverK) {
        if (r == kEvery)
            return perSample ? everyA : everyK;
        if (r == kAtEnd)
            return perSample ? endA : endK;
        return perSample ? neverA : neverK;
    };
    if constexpr (Max)
        unit->mCalcFunc = pick(calcOf<RunningMax_next_t<kEvery, true>>, calcOf<RunningMax_next_t<kEvery, false>>,
                               calcOf<RunningMax_next_t<kAtEnd, true>>, calcOf<RunningMax_next_t<kAtEnd, false>>,
                               calcOf<RunningMax_next_t<kNever, true>>, calcOf<RunningMax_next_t<kNever, false>>);
    else
        unit->mCalcFunc = pick(calcOf<RunningMin_next_t<kEvery, true>>, calcOf<RunningMin_next_t<kEvery, false>>,
                               calcOf<RunningMin_next_t<kAtEnd, true>>, calcOf<RunningMin_next_t<kAtEnd, false>>,
                               calcOf<RunningMin_next_t<kNever, true>>, calcOf<RunningMin_next_t<kNever, false>>);
    const float first = in0(unit, 0);
    // The end that any ordinary value beats: minus infinity for a maximum, plus infinity for a
    // minimum.
    constexpr float neutral = Max ? -std::numeric_limits<float>::infinity() : std::numeric_limits<float>::infinity();
    unit->mLevel = first == first ? first : neutral;
    unit->m_prevtrig = 0.f;
    out(unit, 0)[0] = first;
}

void RunningMin_Ctor(RunningMin* unit) { runningCtor<RunningMin, false>(unit); }
void RunningMax_Ctor(RunningMax* unit) { runningCtor<RunningMax, true>(unit); }

// ---------------------------------------------------------------- PeakFollower

// How a decaying sample moves towards the input for the signs of the block's
// decay and the stored one.
enum DecayForm { kBothPositive, kBothNegative, kMixed };

// All three forms compute (1 - |d|) * in + d * level; the first two drop the fabs for a known
// sign. With level 1 and input 0.2, d of 0.5 gives 0.2 + 0.5 * 0.8 = 0.6 and d of -0.5 gives 0.2 -
// 0.5 * 1.2 = -0.4, the same as the mixed form.
template <DecayForm F>
inline float decayed(float inLevel, float inIn, float d)
{
    if constexpr (F == kBothPositive)
        return inIn + d * (inLevel - inIn);
    else if constexpr (F == kBothNegative)
        return inIn + d * (inLevel + inIn);
    else
        return (1.f - std::fabs(d)) * inIn + d * inLevel;
}

template <bool InAudio>
void PeakFollower_constant(PeakFollower* unit, float inDecay, int n)
{
    const float* x = in(unit, 0);
    float* o = out(unit, 0);
    float level = unit->mLevel;
    for (int i = 0; i < n; ++i) {
        const float inlevel = orZero(std::fabs(at<InAudio>(x, i)));
        // A rise is followed at once, a fall keeps the share inDecay of the distance. From level 1
        // with decay 0.5, inputs 0, 0 give 0.5, 0.25.
        level = inlevel >= level ? inlevel : inlevel + inDecay * (level - inlevel);
        o[i] = level;
    }
    unit->mLevel = level;
}

template <DecayForm F, bool InAudio>
void PeakFollower_ramp(PeakFollower* unit, float inDecay, int n)
{
    const float* x = in(unit, 0);
    float* o = out(unit, 0);
    const float slope = (inDecay - unit->mDecay) * static_cast<float>(unit->mRate->mSlopeFactor);
    float d = inDecay;
    float level = unit->mLevel;
    for (int i = 0; i < n; ++i) {
        const float inlevel = orZero(std::fabs(at<InAudio>(x, i)));
        if (inlevel >= level) {
            level = inlevel;
        } else {
            level = decayed<F>(level, inlevel, d);
            d += slope;
        }
        o[i] = level;
    }
    unit->mLevel = level;
    unit->mDecay = d;
}

template <bool InAudio>
void PeakFollower_next_t(PeakFollower* unit, int n)
{
    const float decay = in0(unit, 1);
    // An unchanged decay needs no ramp and leaves mDecay as it is.
    if (decay == unit->mDecay) {
        PeakFollower_constant<InAudio>(unit, decay, n);
        return;
    }
    const float old = unit->mDecay;
    // The signs are tested once a block so that the loop need not do it. Zero fits either sign; a
    // stored -0.1 with a new 0.2 takes the mixed form.
    if (decay >= 0.f && old >= 0.f)
        PeakFollower_ramp<kBothPositive, InAudio>(unit, decay, n);
    else if (decay <= 0.f && old <= 0.f)
        PeakFollower_ramp<kBothNegative, InAudio>(unit, decay, n);
    else
        PeakFollower_ramp<kMixed, InAudio>(unit, decay, n);
}

template <bool InAudio>
void PeakFollower_next_ai_t(PeakFollower* unit, int n)
{
    // A scalar decay cannot change, so the comparison with the stored one is skipped.
    PeakFollower_constant<InAudio>(unit, in0(unit, 1), n);
}

void PeakFollower_Ctor(PeakFollower* unit)
{
    if (!checkWiring(unit, 2))
        return;
    const bool perSample = readsPerSample(unit, 0);
    if (unit->mInput[1]->mCalcRate == calc_ScalarRate)
        unit->mCalcFunc = perSample ? calcOf<PeakFollower_next_ai_t<true>> : calcOf<PeakFollower_next_ai_t<false>>;
    else
        unit->mCalcFunc = perSample ? calcOf<PeakFollower_next_t<true>> : calcOf<PeakFollower_next_t<false>>;
    // Seeded with the current decay, so the first block starts without a ramp unless the input has
    // moved.
    unit->mDecay = in0(unit, 1);
    const float first = std::fabs(in0(unit, 0));
    unit->mLevel = orZero(first);
    out(unit, 0)[0] = first;
}

// ---------------------------------------------------------------- MostChange, LeastChange

template <bool Most, bool AAudio, bool BAudio>
void Change_next_t(Unit* u, float& ioPrevA, float& ioPrevB, int32& ioRecent, int n)
{
    const float* a = in(u, 0);
    const float* b = in(u, 1);
    float* o = out(u, 0);
    float pa = ioPrevA;
    float pb = ioPrevB;
    int32 recent = ioRecent;
    for (int i = 0; i < n; ++i) {
        // Both inputs are read before the output is written, as it may share a buffer with either.
        const float xa = at<AAudio>(a, i);
        const float xb = at<BAudio>(b, i);
        // Positive when the first input moved further. From 0 and 0 to 0.3 and 0.1 it is 0.2, so
        // MostChange passes 0.3; LeastChange flips the sign and passes 0.1.
        float diff = std::fabs(xa - pa) - std::fabs(xb - pb);
        if constexpr (!Most)
            diff = -diff;
        // A tie takes neither branch and keeps the last choice. So does a NaN, also on the sample
        // after it, because it is then the previous value.
        if (diff > 0.f)
            recent = 0;
        else if (diff < 0.f)
            recent = 1;
        o[i] = recent ? xb : xa;
        pa = xa;
        pb = xb;
    }
    ioPrevA = pa;
    ioPrevB = pb;
    ioRecent = recent;
}

template <bool AAudio, bool BAudio>
void MostChange_next_t(MostChange* unit, int n)
{
    Change_next_t<true, AAudio, BAudio>(unit, unit->mPrevA, unit->mPrevB, unit->mRecent, n);
}
template <bool AAudio, bool BAudio>
void LeastChange_next_t(LeastChange* unit, int n)
{
    Change_next_t<false, AAudio, BAudio>(unit, unit->mPrevA, unit->mPrevB, unit->mRecent, n);
}

template <class T, bool Most>
void changeCtor(T* unit)
{
    if (!checkWiring(unit, 2))
        return;
    const bool a = readsPerSample(unit, 0);
    const bool b = readsPerSample(unit, 1);
    if constexpr (Most)
        unit->mCalcFunc = a ? (b ? calcOf<MostChange_next_t<true, true>> : calcOf<MostChange_next_t<true, false>>)
                            : (b ? calcOf<MostChange_next_t<false, true>> : calcOf<MostChange_next_t<false, false>>);
    else
        unit->mCalcFunc = a ? (b ? calcOf<LeastChange_next_t<true, true>> : calcOf<LeastChange_next_t<true, false>>)
                            : (b ? calcOf<LeastChange_next_t<false, true>> : calcOf<LeastChange_next_t<false, false>>);
    unit->mPrevA = 0.f;
    unit->mPrevB = 0.f;
    const float xa = in0(unit, 0);
    const float xb = in0(unit, 1);
    // Previous values start at 0, so the first change is just each input's magnitude, the same
    // comparison the first block makes.
    const bool aLarger = std::fabs(xa) - std::fabs(xb) > 0.f;
    if constexpr (Most) {
        // On a tie at the start MostChange passes the second input and LeastChange the first; the
        // preview below agrees with this choice.
        unit->mRecent = 1;
        out(unit, 0)[0] = aLarger ? xa : xb;
    } else {
        unit->mRecent = 0;
        out(unit, 0)[0] = aLarger ? xb : xa;
    }
}

void MostChange_Ctor(MostChange* unit) { changeCtor<MostChange, true>(unit); }
void LeastChange_Ctor(LeastChange* unit) { changeCtor<LeastChange, false>(unit); }

// ---------------------------------------------------------------- LastValue

void LastValue_next_ak(LastValue* unit, int n)
{
    const float* x = in(unit, 0);
    const float delta = in0(unit, 1);
    float* o = out(unit, 0);
    float prev = unit->mPrev;
    float curr = unit->mCurr;
    for (int i = 0; i < n; ++i) {
        const float v = x[i];
        // Measured against the last accepted value, not the previous sample, so a slow drift adds
        // up until it counts. With delta 0.5 and a start of 0, inputs 0.3, 0.6, 0.7, 1.2 give 0,
        // 0, 0, 0.6. With delta 0 every ordinary sample is accepted, which makes a delay of one
        // sample.
        if (std::fabs(v - curr) >= delta) {
            prev = curr;
            curr = v;
        }
        o[i] = prev;
    }
    unit->mPrev = prev;
    unit->mCurr = curr;
}

void LastValue_next_kk(LastValue* unit, int n)
{
    const float v = in0(unit, 0);
    // One test a block: an accepted value moves the old one to the output, which then fills the
    // block.
    if (std::fabs(v - unit->mCurr) >= in0(unit, 1)) {
        unit->mPrev = unit->mCurr;
        unit->mCurr = v;
    }
    fill(out(unit, 0), unit->mPrev, n);
}

void LastValue_Ctor(LastValue* unit)
{
    if (!checkWiring(unit, 2))
        return;
    unit->mCalcFunc = isAudio(unit, 0) ? calcOf<LastValue_next_ak> : calcOf<LastValue_next_kk>;
    const float first = in0(unit, 0);
    // Both values start equal, so the output stays at the first input until a change of at least
    // delta is accepted.
    unit->mPrev = first;
    unit->mCurr = first;
    out(unit, 0)[0] = first;
}

} // namespace
} // namespace trigger_peak_file

// The names must match the order list and input counts in Trigger_Load's file; each kind here
// needs two inputs, as its constructor checks.
const UnitRow kPeakKinds[] = {
    {"Peak", sizeof(trigger_peak_file::Peak), ctorOf<trigger_peak_file::Peak_Ctor>, nullptr},
    {"RunningMin", sizeof(trigger_peak_file::RunningMin), ctorOf<trigger_peak_file::RunningMin_Ctor>, nullptr},
    {"RunningMax", sizeof(trigger_peak_file::RunningMax), ctorOf<trigger_peak_file::RunningMax_Ctor>, nullptr},
    {"PeakFollower", sizeof(trigger_peak_file::PeakFollower), ctorOf<trigger_peak_file::PeakFollower_Ctor>, nullptr},
    {"MostChange", sizeof(trigger_peak_file::MostChange), ctorOf<trigger_peak_file::MostChange_Ctor>, nullptr},
    {"LeastChange", sizeof(trigger_peak_file::LeastChange), ctorOf<trigger_peak_file::LeastChange_Ctor>, nullptr},
    {"LastValue", sizeof(trigger_peak_file::LastValue), ctorOf<trigger_peak_file::LastValue_Ctor>, nullptr},
};
const int kNumPeakKinds = static_cast<int>(sizeof(kPeakKinds) / sizeof(kPeakKinds[0]));

} // namespace trigger_ugens
