// The demand family's consumers that step on triggers and durations (Demand,
// Duty, TDuty) and Demand_Load, which registers the whole family.

#include "synth/units/demand/DemandFamily.h"
#include "synth/server/QX_UnitDef.h"

#include "synth/server/QX_Library.h"

#include <cstring>

namespace demand_ugens {

// Turns streams of values, pulled one at a time, into blocks of output. Demand pulls when its
// trigger rises; Duty and TDuty count down samples and pull a new duration and level when the
// count runs out. A constructor checks the wiring, picks a calc function by the rate of its inputs
// and sets the starting state, which later calc calls carry from block to block. Demand_Load must
// run before any unit is built, because it sets ft, the table used here for allocation, done
// actions and registration.
InterfaceTable* ft = nullptr;

// ---------------------------------------------------------------- Demand

namespace demand_duty_file {
namespace {

// Value sources beyond the outputs have nowhere to go and are never pulled.
inline uint32 demandSources(const Unit* u)
{
    // The subtraction is unsigned, so it relies on the two-input minimum checked in Demand_Ctor.
    // With 5 inputs and 2 outputs there are 3 sources and 2 are used; with 3 inputs and 2 outputs
    // the second output stays at its initial 0.
    const uint32 sources = u->mNumInputs - 2;
    return sources < u->mNumOutputs ? sources : u->mNumOutputs;
}

// Strides of 1 read an audio-rate input sample by sample; 0 reads its single value.
inline void Demand_run(Unit* u, int inNumSamples, int inTrigStride, int inResetStride)
{
    auto* unit = static_cast<Demand*>(u);
    const float* trig = u->mInBuf[0];
    const float* reset = u->mInBuf[1];
    const uint32 numOut = u->mNumOutputs;
    const uint32 numSrc = demandSources(u);
    float** out = unit->m_out;
    float* held = unit->m_prevout;
    for (uint32 k = 0; k < numOut; ++k)
        out[k] = u->mOutBuf[k];

    float prevtrig = unit->m_prevtrig;
    float prevreset = unit->m_prevreset;
    for (int i = 0; i < inNumSamples; ++i) {
        const float t = trig[i * inTrigStride];
        const float r = reset[i * inResetStride];
        // Reset comes before the trigger, so when both rise on the same sample the pull below gets
        // the first value of the restarted stream. An input that stays high acts once, on the step
        // from zero or below to above zero.
        if (r > 0.f && prevreset <= 0.f) {
            for (uint32 k = 0; k < numSrc; ++k)
                resetInput(u, k + 2);
        }
        if (t > 0.f && prevtrig <= 0.f) {
            for (uint32 k = 0; k < numSrc; ++k) {
                // Positions are 1-based because 0 means reset. At i = 5 a demand source is called
                // with 6, while for an audio-rate source readInput turns 6 back into index 5.
                const float x = readInput(u, k + 2, i + 1);
                // The NaN itself is not stored: this output keeps its last value and the unit is
                // marked done, while the other outputs go on pulling their own sources.
                if (std::isnan(x))
                    u->mDone = 1;
                else
                    held[k] = x;
            }
        }
        // Written after the reset and trigger steps, so a pulled value appears on the same sample
        // as its trigger.
        for (uint32 k = 0; k < numOut; ++k)
            out[k][i] = held[k];
        prevtrig = t;
        prevreset = r;
    }
    unit->m_prevtrig = prevtrig;
    unit->m_prevreset = prevreset;
}

inline int strideOf(const Unit* u, uint32 i) { return u->mInput[i]->mCalcRate == calc_FullRate ? 1 : 0; }

// Also installed when neither input runs at audio rate: both are then read as single values.
void Demand_next_aa(Unit* u, int n) { Demand_run(u, n, strideOf(u, 0), strideOf(u, 1)); }
void Demand_next_ak(Unit* u, int n) { Demand_run(u, n, 1, 0); }
void Demand_next_ka(Unit* u, int n) { Demand_run(u, n, 0, 1); }

} // namespace
} // namespace demand_duty_file

void Demand_Ctor(Demand* unit)
{
    // Cleared before the first early return, so that Demand_Dtor finds a null pointer and skips
    // the free when the wiring check or the allocation fails.
    unit->m_prevout = nullptr;
    unit->m_out = nullptr;
    if (!checkWiring(unit, 2, 0))
        return;
    const bool audioTrig = unit->mInput[0]->mCalcRate == calc_FullRate;
    const bool audioReset = unit->mInput[1]->mCalcRate == calc_FullRate;
    if (audioTrig)
        unit->mCalcFunc = audioReset ? &demand_duty_file::Demand_next_aa : &demand_duty_file::Demand_next_ak;
    else
        unit->mCalcFunc = audioReset ? &demand_duty_file::Demand_next_ka : &demand_duty_file::Demand_next_aa;

    const uint32 numOut = unit->mNumOutputs;
    // No source is pulled here, which leaves the first value of each stream for the first trigger.
    for (uint32 k = 0; k < numOut; ++k)
        unit->mOutBuf[k][0] = 0.f;

    // Held values first, the output slots after them on pointer alignment.
    const size_t heldBytes = (numOut * sizeof(float) + alignof(float*) - 1) & ~(alignof(float*) - 1);
    const size_t bytes = heldBytes + numOut * sizeof(float*);
    // One block holds both arrays. With 3 outputs, 4-byte floats and 8-byte pointers, the 12 bytes
    // of held values are rounded up to 16 and the pointers add 24, giving 40. Without outputs a
    // pointer's worth is still requested, so a null result can be read as failure.
    void* block = ft->fRTAlloc(unit->mWorld, bytes > 0 ? bytes : sizeof(float*));
    if (!block) {
        allocFailed(unit, "Demand_Ctor");
        return;
    }
    unit->m_prevout = static_cast<float*>(block);
    unit->m_out = reinterpret_cast<float**>(static_cast<char*>(block) + heldBytes);
    // Starting from 0 means a trigger or reset that is already positive on the first computed
    // sample counts as a rise.
    unit->m_prevtrig = 0.f;
    unit->m_prevreset = 0.f;
    for (uint32 k = 0; k < numOut; ++k)
        unit->m_prevout[k] = 0.f;
}

void Demand_Dtor(Demand* unit)
{
    // Frees m_out as well, since that pointer lies inside the block that m_prevout starts.
    if (unit->m_prevout)
        ft->fRTFree(unit->mWorld, unit->m_prevout);
}

// ---------------------------------------------------------------- Duty, TDuty

namespace demand_duty_file {
namespace {

enum { duty_dur = 0, duty_reset = 1, duty_doneAction = 2, duty_level = 3, duty_gapFirst = 4 };
enum ResetKind { kResetControl, kResetAudio, kResetDemand };

inline void dutyDone(Unit* u)
{
    ft->fDoneAction(qx_float_to_int32(u->mInBuf[duty_doneAction][0]), u);
}

// One step of Duty at position p: the next duration, then the next level.
inline float dutyStep(Unit* u, float sr, int p, float& count, float& held)
{
    const float d = readInput(u, duty_dur, p);
    // Adding to the count instead of replacing it carries the fraction over. With durations of 2.5
    // samples a step at count 0 leaves 2.5, the per-sample decrement brings it to -0.5 three
    // samples later, and the next step makes it 2.0, so the gaps alternate between 3 and 2
    // samples.
    count += sr * d;
    // A NaN duration makes the count NaN, and the test count <= 0 is then false on every later
    // sample. No further step happens until a reset puts the count back to 0.
    if (std::isnan(count))
        dutyDone(u);
    const float v = readInput(u, duty_level, p);
    // When the levels end, the previous level stays on the output. The count has already been
    // extended by the new duration, so the timing goes on.
    if (std::isnan(v)) {
        dutyDone(u);
        return held;
    }
    held = v;
    return v;
}

// One step of TDuty: the level for one sample, 0 when the levels have ended.
inline float tdutyStep(Unit* u, float sr, int p, float& count)
{
    const float d = readInput(u, duty_dur, p);
    count += sr * d;
    if (std::isnan(count))
        dutyDone(u);
    // Unlike dutyStep, the end of the levels triggers no done action here; the end of the
    // durations does.
    const float v = readInput(u, duty_level, p);
    return std::isnan(v) ? 0.f : v;
}

inline void restartStreams(Unit* u)
{
    // The reset input is left out on purpose of timing: when it is a demand stream, its own values
    // set when the next restart comes.
    resetInput(u, duty_level);
    resetInput(u, duty_dur);
}

// Duty and TDuty share their timing; kTrigger picks TDuty's output.
template <bool kTrigger, ResetKind kReset>
void duty_next(Unit* u, int inNumSamples, float& count, float& prevreset, float& held)
{
    const float sr = static_cast<float>(u->mRate->mSampleRate);
    const float* reset = u->mInBuf[duty_reset];
    float* out = u->mOutBuf[0];
    for (int i = 0; i < inNumSamples; ++i) {
        const int p = i + 1;
        bool stepNow;
        if constexpr (kReset == kResetDemand) {
            // In this mode prevreset is not a previous sample but a countdown, in samples, to the
            // next restart. A NaN interval turns it into NaN, which fails this test from then on,
            // so the streams are not restarted again.
            if (prevreset <= 0.f) {
                restartStreams(u);
                const float x = readInput(u, duty_reset, p);
                prevreset += sr * x;
                count = 0.f;
                stepNow = true;
            } else {
                prevreset -= 1.f;
                stepNow = count <= 0.f;
            }
        } else {
            const float r = kReset == kResetAudio ? reset[i] : reset[0];
            if (r > 0.f && prevreset <= 0.f) {
                restartStreams(u);
                // Clearing the count drops what was left of the interrupted duration, so the step
                // on this sample starts a full new one.
                count = 0.f;
                stepNow = true;
            } else {
                stepNow = count <= 0.f;
            }
            prevreset = r;
        }
        if (stepNow)
            out[i] = kTrigger ? tdutyStep(u, sr, p, count) : dutyStep(u, sr, p, count, held);
        else
            out[i] = kTrigger ? 0.f : held;
        count -= 1.f;
    }
}

template <ResetKind kReset>
void Duty_next(Unit* u, int n)
{
    auto* unit = static_cast<Duty*>(u);
    float count = unit->m_count, prevreset = unit->m_prevreset, held = unit->m_prevout;
    duty_next<false, kReset>(u, n, count, prevreset, held);
    unit->m_count = count;
    unit->m_prevreset = prevreset;
    unit->m_prevout = held;
}

template <ResetKind kReset>
void TDuty_next(Unit* u, int n)
{
    auto* unit = static_cast<TDuty*>(u);
    // TDuty has no held level, because it puts out 0 between steps; this local just fills the
    // shared function's parameter.
    float count = unit->m_count, prevreset = unit->m_prevreset, unused = 0.f;
    duty_next<true, kReset>(u, n, count, prevreset, unused);
    unit->m_count = count;
    unit->m_prevreset = prevreset;
}

void Duty_next_dk(Unit* u, int n) { Duty_next<kResetControl>(u, n); }
void Duty_next_da(Unit* u, int n) { Duty_next<kResetAudio>(u, n); }
void Duty_next_dd(Unit* u, int n) { Duty_next<kResetDemand>(u, n); }
void TDuty_next_dk(Unit* u, int n) { TDuty_next<kResetControl>(u, n); }
void TDuty_next_da(Unit* u, int n) { TDuty_next<kResetAudio>(u, n); }
void TDuty_next_dd(Unit* u, int n) { TDuty_next<kResetDemand>(u, n); }

ResetKind resetKind(const Unit* u)
{
    // The rate picks the template instance once, at construction, so the sample loop carries no
    // test for it. Anything that is neither audio nor demand rate is read as one value per block.
    const int rate = u->mInput[duty_reset]->mCalcRate;
    if (rate == calc_FullRate)
        return kResetAudio;
    if (rate == calc_DemandRate)
        return kResetDemand;
    return kResetControl;
}

// The first reset interval of a demand reset input; 0 for a plain one.
float firstResetCountdown(Unit* u, ResetKind inKind)
{
    if (inKind != kResetDemand)
        return 0.f;
    // The first interval is pulled at construction. If the countdown began at 0 instead, the first
    // calc sample would restart the streams that Duty_Ctor has just begun.
    const float x = pullIfDemand(u, duty_reset, 1);
    return static_cast<float>(x * u->mRate->mSampleRate);
}

} // namespace
} // namespace demand_duty_file

void Duty_Ctor(Duty* unit)
{
    if (!checkWiring(unit, 4))
        return;
    const demand_duty_file::ResetKind kind = demand_duty_file::resetKind(unit);
    unit->mCalcFunc = kind == demand_duty_file::kResetAudio ? &demand_duty_file::Duty_next_da : kind == demand_duty_file::kResetDemand ? &demand_duty_file::Duty_next_dd : &demand_duty_file::Duty_next_dk;
    unit->m_prevreset = demand_duty_file::firstResetCountdown(unit, kind);
    // The constructor takes the first step itself: it pulls one duration and one level, and the
    // first calc call then holds that level until the count runs out. At 1000 samples per second a
    // duration of 0.5 gives a count of 500.
    const float d = pullIfDemand(unit, demand_duty_file::duty_dur, 1);
    unit->m_count = static_cast<float>(d * unit->mRate->mSampleRate);
    const float level = pullIfDemand(unit, demand_duty_file::duty_level, 1);
    unit->m_prevout = level;
    unit->mOutBuf[0][0] = level;
}

void TDuty_Ctor(TDuty* unit)
{
    if (!checkWiring(unit, 4))
        return;
    const demand_duty_file::ResetKind kind = demand_duty_file::resetKind(unit);
    unit->mCalcFunc = kind == demand_duty_file::kResetAudio ? &demand_duty_file::TDuty_next_da : kind == demand_duty_file::kResetDemand ? &demand_duty_file::TDuty_next_dd : &demand_duty_file::TDuty_next_dk;
    unit->m_prevreset = demand_duty_file::firstResetCountdown(unit, kind);
    // Without input 4 the first step comes at once.
    const float gapFirst = unit->mNumInputs > demand_duty_file::duty_gapFirst ? unit->mInBuf[demand_duty_file::duty_gapFirst][0] : 0.f;
    // A nonzero value, NaN included, pulls a duration now, so the first trigger comes after that
    // gap. Zero leaves the count at 0 and the first calc sample steps. The level stream is
    // untouched either way, so its first value goes out with the first trigger.
    if (!(gapFirst == 0.f)) {
        const float d = pullIfDemand(unit, demand_duty_file::duty_dur, 1);
        unit->m_count = static_cast<float>(d * unit->mRate->mSampleRate);
    } else {
        unit->m_count = 0.f;
    }
    unit->mOutBuf[0][0] = 0.f;
}

} // namespace demand_ugens

// ---------------------------------------------------------------- registration

namespace demand_duty_load_file {
namespace {

// Adapts a constructor taking its own record type to the Unit* signature used for registration.
// The downcast holds because define registers the same T's size along with it.
template <class T, void (*kCtor)(T*)>
void ctorThunk(Unit* u)
{
    kCtor(static_cast<T*>(u));
}

template <class T, void (*kDtor)(T*)>
void dtorThunk(Unit* u)
{
    kDtor(static_cast<T*>(u));
}

template <class T, void (*kCtor)(T*)>
void define(const char* inName, uint32 inFlags = 0)
{
    (void)demand_ugens::ft->fDefineUnit(inName, sizeof(T), &ctorThunk<T, kCtor>, nullptr, inFlags);
}

template <class T, void (*kCtor)(T*), void (*kDtor)(T*)>
void defineWithDtor(const char* inName, uint32 inFlags = 0)
{
    (void)demand_ugens::ft->fDefineUnit(inName, sizeof(T), &ctorThunk<T, kCtor>, &dtorThunk<T, kDtor>, inFlags);
}

} // namespace
} // namespace demand_duty_load_file

// The inputs each kind of the family reads, the least for a kind with a
// variable list: a definition that gives one fewer is refused when loaded.
static const UnitInputCount kDemandInputs[] = {
    {"Demand", 2}, {"Duty", 4}, {"DemandEnvGen", 10}, {"TDuty", 4}, {"Dseries", 3}, {"Dgeom", 3},
    {"Dwhite", 3}, {"Dbrown", 4}, {"Diwhite", 3}, {"Dibrown", 4}, {"Dseq", 1}, {"Dser", 1}, {"Dbufrd", 3},
    {"Dbufwr", 4}, {"Drand", 1}, {"Dwrand", 2}, {"Dxrand", 1}, {"Dshuf", 1}, {"Dswitch1", 1}, {"Dswitch", 1},
    {"Dstutter", 2}, {"Ddup", 2}, {"Dconst", 3}, {"Dreset", 2}, {"Dpoll", 4}
};

void Demand_Load(InterfaceTable* inTable)
{
    using namespace demand_ugens;
    using namespace demand_duty_load_file;
    // Must come first: define and defineWithDtor call through ft, and so do the unit constructors
    // later.
    ft = inTable;
    // The consumers are barred from sharing input and output buffers because their loops reread
    // inputs after writing output. With a control-rate trigger, for example, trig[0] is read again
    // on each sample, after out[0][0] has been written.
    defineWithDtor<Demand, &Demand_Ctor, &Demand_Dtor>("Demand", kUnitDef_CantAliasInputsToOutputs);
    define<Duty, &Duty_Ctor>("Duty", kUnitDef_CantAliasInputsToOutputs);
    define<DemandEnvGen, &DemandEnvGen_Ctor>("DemandEnvGen", kUnitDef_CantAliasInputsToOutputs);
    define<TDuty, &TDuty_Ctor>("TDuty", kUnitDef_CantAliasInputsToOutputs);
    define<Dseries, &Dseries_Ctor>("Dseries");
    define<Dgeom, &Dgeom_Ctor>("Dgeom");
    define<Dwhite, &Dwhite_Ctor>("Dwhite");
    define<Dbrown, &Dbrown_Ctor>("Dbrown");
    define<Diwhite, &Diwhite_Ctor>("Diwhite");
    define<Dibrown, &Dibrown_Ctor>("Dibrown");
    define<Dseq, &Dseq_Ctor>("Dseq");
    define<Dser, &Dser_Ctor>("Dser");
    define<Dbufrd, &Dbufrd_Ctor>("Dbufrd");
    define<Dbufwr, &Dbufwr_Ctor>("Dbufwr");
    define<Drand, &Drand_Ctor>("Drand");
    define<Dwrand, &Dwrand_Ctor>("Dwrand");
    define<Dxrand, &Dxrand_Ctor>("Dxrand");
    // A kind registered through plain define gets a null destructor, so one that comes to own
    // memory has to move to defineWithDtor.
    defineWithDtor<Dshuf, &Dshuf_Ctor, &Dshuf_Dtor>("Dshuf");
    define<Dswitch1, &Dswitch1_Ctor>("Dswitch1");
    define<Dswitch, &Dswitch_Ctor>("Dswitch");
    define<Dstutter, &Dstutter_Ctor>("Dstutter");
    define<Ddup, &Ddup_Ctor>("Ddup");
    define<Dconst, &Dconst_Ctor>("Dconst");
    define<Dreset, &Dreset_Ctor>("Dreset");
    defineWithDtor<Dpoll, &Dpoll_Ctor, &Dpoll_Dtor>("Dpoll");
    DeclareUnitInputs(kDemandInputs);
}
