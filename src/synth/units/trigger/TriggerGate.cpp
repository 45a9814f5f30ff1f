// The trigger family's load function, and its trigger, latch, gate and
// flip-flop units.

#include "synth/units/trigger/TriggerFamily.h"
#include "synth/server/QX_UnitDef.h"

#include "synth/server/QX_Library.h"

#include <cstring>

namespace trigger_ugens {

// Defines the interface table pointer the whole family calls through, the load function that fills
// it and registers the family's kinds, and the units that turn rises or levels of an input into
// held outputs. Each constructor checks the wiring, picks a calc function from the rates of the
// unit and its inputs, clears the state and previews one output sample. The preview is not kept as
// state: a previous trigger stays 0, so the first block meets the same rise again and acts on it.
// Between blocks the level, previous trigger and counter live in the unit.
InterfaceTable* ft = nullptr;

namespace trigger_gate_file {
namespace {

struct Trig1 : public Unit {
    float m_prevtrig;
    // Samples still to come of a running hold, its closing 0 included. At 0 the unit is idle, the
    // only state in which the trigger is tested.
    uint32 mCounter;
};

struct Trig : public Unit {
    // Trigger value taken at the rise. It is the output for the whole hold, so it has to outlive
    // the block.
    float mLevel;
    float m_prevtrig;
    uint32 mCounter;
};

struct ToggleFF : public Unit {
    float mLevel;
    float m_prevtrig;
};

// Set and reset rise independently, so each needs its own previous value.
struct SetResetFF : public Unit {
    float mLevel;
    float m_prevtrig;
    float m_prevreset;
};

struct Latch : public Unit {
    float mLevel;
    float m_prevtrig;
};

// No previous trigger is kept: Gate acts on the level of its second input, not on its rises.
struct Gate : public Unit {
    float mLevel;
};

// The level is exactly 0 or 1, and the calc function compares it with 1 to choose the threshold
// that applies.
struct Schmidt : public Unit {
    float mLevel;
};

// ---------------------------------------------------------------- Trig1, Trig

// Hold count of a trigger: duration times the unit's rate, rounded; a count
// below one (zero, negative or NaN duration) holds for the triggering sample.
inline uint32 holdCount(const Unit* u, float inDuration)
{
    // The unit's own rate is used, so a control-rate unit counts blocks. At a rate of 44100 a
    // duration of 0.001 gives 44.1 + 0.5 = 44.6, cut to 44.
    const float samples = inDuration * static_cast<float>(u->mRate->mSampleRate) + 0.5f;
    // The comparison is negated so that NaN, which fails every ordered comparison, also ends up
    // here.
    if (!(samples >= 1.f))
        return 1;
    // From 2 to the 32nd on the value does not fit a uint32, and converting such a float is
    // undefined, so it is capped first.
    if (samples >= 4294967296.f)
        return 0xFFFFFFFFu;
    return static_cast<uint32>(samples);
}

// One block of Trig1 (Level false) or Trig (Level true). While counting, the
// output is the held level and the last counted sample 0; no trigger test is
// made during the hold. Runs are filled without a per-sample counter test.
template <bool Audio, bool Level>
inline void holdTrigger(Unit* u, float& ioPrev, uint32& ioCounter, float& ioLevel, int n)
{
    const float* trig = in(u, 0);
    float* o = out(u, 0);
    float prev = ioPrev;
    uint32 counter = ioCounter;
    float level = Level ? ioLevel : 1.f;
    // The duration is read once a block. A hold already running keeps its count; only a trigger
    // found in this block uses the new one.
    const uint32 hold = holdCount(u, in0(u, 1));
    int i = 0;
    while (i < n) {
        // Example with blocks of 64 and a hold of 10 that starts at sample 60: that sample is
        // already written, room is 3, so samples 61 to 63 get the level and 7 stays in the
        // counter. The next block writes 6 more level samples and a 0 at sample 6, which makes 1 +
        // 3 + 6 = 10 samples of level.
        if (counter) {
            // counter - 1 more samples of the level, then one of 0.
            const uint32 room = static_cast<uint32>(n - i);
            // The counter is not 0 here, so counter - 1 cannot wrap. When ones equals room, the
            // closing 0 belongs to a later block and the counter stays at 1 or more.
            const uint32 ones = counter - 1 < room ? counter - 1 : room;
            // The trigger's last sample of the run is read before the run is
            // written: the output may share the trigger's buffer.
            const int end = i + static_cast<int>(ones) + (ones < room ? 1 : 0);
            const float last = at<Audio>(trig, end - 1);
            fill(o + i, level, static_cast<int>(ones));
            i += static_cast<int>(ones);
            counter -= ones;
            if (i < n) {
                o[i] = 0.f;
                counter = 0;
                ++i;
            }
            // A rise during the hold is lost but its value is remembered: a trigger still above 0
            // when the hold ends must first fall to 0 or below before it can fire again.
            prev = last;
            continue;
        }
        if constexpr (!Audio) {
            // A block value can only rise at the block's first sample.
            const float cur = trig[0];
            // Past sample 0 the block value has already had its one chance, so it only becomes the
            // previous value below.
            if (i == 0 && triggers(prev, cur)) {
                counter = hold;
                if constexpr (Level)
                    level = cur;
                o[0] = level;
                prev = cur;
                i = 1;
                continue;
            }
            fill(o + i, 0.f, n - i);
            prev = cur;
            break;
        } else {
            for (; i < n; ++i) {
                // The trigger is read before o[i] is written, because both may be the same buffer.
                const float cur = trig[i];
                if (triggers(prev, cur)) {
                    counter = hold;
                    if constexpr (Level)
                        level = cur;
                    o[i] = level;
                    prev = cur;
                    ++i;
                    // Back to the outer loop, which fills the rest of the hold as a run. The
                    // triggering sample itself is already written.
                    break;
                }
                o[i] = 0.f;
                prev = cur;
            }
        }
    }
    ioPrev = prev;
    ioCounter = counter;
    if constexpr (Level)
        ioLevel = level;
}

template <bool Audio>
void Trig1_next_t(Trig1* unit, int n)
{
    // Trig1 stores no level. This local only satisfies the signature, as the form with Level false
    // neither reads nor writes it.
    float level = 1.f;
    holdTrigger<Audio, false>(unit, unit->m_prevtrig, unit->mCounter, level, n);
}
void Trig1_next(Trig1* unit, int n) { Trig1_next_t<true>(unit, n); }
void Trig1_next_k(Trig1* unit, int n) { Trig1_next_t<false>(unit, n); }

template <bool Audio>
void Trig_next_t(Trig* unit, int n)
{
    holdTrigger<Audio, true>(unit, unit->m_prevtrig, unit->mCounter, unit->mLevel, n);
}
void Trig_next(Trig* unit, int n) { Trig_next_t<true>(unit, n); }
void Trig_next_k(Trig* unit, int n) { Trig_next_t<false>(unit, n); }

// The per-sample form for an audio-rate unit reads the trigger per sample,
// which needs an audio trigger; any other unit has one sample a block.
inline bool perSampleTrigger(const Unit* u, int inTrigger)
{
    // A control-rate unit gets true whatever the rate of its input: with one sample a block, the
    // per-sample loop reads index 0 only.
    return !(u->mCalcRate == calc_FullRate && !isAudio(u, inTrigger));
}

void Trig1_Ctor(Trig1* unit)
{
    if (!checkWiring(unit, 2))
        return;
    // The run-filling loops cover blocks of any length; no separate forms
    // for multiples of 16 are needed.
    unit->mCalcFunc = perSampleTrigger(unit, 0) ? calcOf<Trig1_next> : calcOf<Trig1_next_k>;
    unit->m_prevtrig = 0.f;
    unit->mCounter = 0;
    out(unit, 0)[0] = in0(unit, 0) > 0.f ? 1.f : 0.f;
}

void Trig_Ctor(Trig* unit)
{
    if (!checkWiring(unit, 2))
        return;
    unit->mCalcFunc = perSampleTrigger(unit, 0) ? calcOf<Trig_next> : calcOf<Trig_next_k>;
    unit->m_prevtrig = 0.f;
    unit->mCounter = 0;
    unit->mLevel = 0.f;
    const float t = in0(unit, 0);
    out(unit, 0)[0] = t > 0.f ? t : 0.f;
}

// ---------------------------------------------------------------- ToggleFF

// Walks a block of the audio-rate trigger at input inTrigger: the level holds
// between rises and takes onRise(i, level) at each.
template <class Record, class OnRise>
inline void heldLevelRun(Record* unit, int inTrigger, int n, OnRise onRise)
{
    const float* trig = in(unit, inTrigger);
    float* o = out(unit, 0);
    float prev = unit->m_prevtrig;
    float level = unit->mLevel;
    for (int i = 0; i < n; ++i) {
        const float cur = trig[i];
        // The callback runs before o[i] is written, so a second input that it reads at i may share
        // the output's buffer.
        if (triggers(prev, cur))
            level = onRise(i, level);
        o[i] = level;
        prev = cur;
    }
    unit->m_prevtrig = prev;
    unit->mLevel = level;
}

void ToggleFF_next(ToggleFF* unit, int n)
{
    // The constructor starts the level at 0, so 1 - level only ever swaps 0 and 1.
    heldLevelRun(unit, 0, n, [](int, float level) { return 1.f - level; });
}

void ToggleFF_next_ak(ToggleFF* unit, int n)
{
    const float cur = in0(unit, 0);
    // One test for the block: a rise flips the level before the fill, so the new level covers the
    // block from its first sample.
    if (triggers(unit->m_prevtrig, cur))
        unit->mLevel = 1.f - unit->mLevel;
    unit->m_prevtrig = cur;
    fill(out(unit, 0), unit->mLevel, n);
}

void ToggleFF_Ctor(ToggleFF* unit)
{
    if (!checkWiring(unit, 1))
        return;
    unit->mCalcFunc = perSampleTrigger(unit, 0) ? calcOf<ToggleFF_next> : calcOf<ToggleFF_next_ak>;
    unit->mLevel = 0.f;
    unit->m_prevtrig = 0.f;
    out(unit, 0)[0] = in0(unit, 0) > 0.f ? 1.f : 0.f;
}

// ---------------------------------------------------------------- SetResetFF

// ResetAudio: the reset is tested at every sample; otherwise its block value
// is tested at the block's first sample only.
template <bool SetAudio, bool ResetAudio>
void SetResetFF_next_t(SetResetFF* unit, int n)
{
    const float* trig = in(unit, 0);
    const float* reset = in(unit, 1);
    float* o = out(unit, 0);
    float prevtrig = unit->m_prevtrig;
    float prevreset = unit->m_prevreset;
    float level = unit->mLevel;
    int i = 0;
    if constexpr (!ResetAudio) {
        const float r = reset[0];
        const float t = trig[0];
        // Reset is tested first and wins when both rise together. The set is used up all the same,
        // since prevtrig takes its value below: it has to fall and rise again to raise the level.
        if (triggers(prevreset, r))
            level = 0.f;
        else if (triggers(prevtrig, t))
            level = 1.f;
        o[0] = level;
        prevtrig = t;
        prevreset = r;
        i = 1;
    }
    // With a block-value set, prevtrig equals t after the first sample, so no second rise can be
    // found in the block.
    for (; i < n; ++i) {
        const float t = at<SetAudio>(trig, i);
        if constexpr (ResetAudio) {
            const float r = reset[i];
            if (triggers(prevreset, r))
                level = 0.f;
            else if (triggers(prevtrig, t))
                level = 1.f;
            prevreset = r;
        } else if (triggers(prevtrig, t)) {
            level = 1.f;
        }
        o[i] = level;
        prevtrig = t;
    }
    unit->m_prevtrig = prevtrig;
    unit->m_prevreset = prevreset;
    unit->mLevel = level;
}

// The letter after next gives the form of the reset, per sample or block value; kset marks a set
// input that is read as a block value.
void SetResetFF_next_a(SetResetFF* unit, int n) { SetResetFF_next_t<true, true>(unit, n); }
void SetResetFF_next_k(SetResetFF* unit, int n) { SetResetFF_next_t<true, false>(unit, n); }
void SetResetFF_next_a_kset(SetResetFF* unit, int n) { SetResetFF_next_t<false, true>(unit, n); }
void SetResetFF_next_k_kset(SetResetFF* unit, int n) { SetResetFF_next_t<false, false>(unit, n); }

void SetResetFF_Ctor(SetResetFF* unit)
{
    if (!checkWiring(unit, 2))
        return;
    const bool set = perSampleTrigger(unit, 0);
    if (isAudio(unit, 1))
        unit->mCalcFunc = set ? calcOf<SetResetFF_next_a> : calcOf<SetResetFF_next_a_kset>;
    else
        unit->mCalcFunc = set ? calcOf<SetResetFF_next_k> : calcOf<SetResetFF_next_k_kset>;
    unit->mLevel = 0.f;
    unit->m_prevtrig = 0.f;
    unit->m_prevreset = 0.f;
    out(unit, 0)[0] = in0(unit, 1) > 0.f ? 0.f : (in0(unit, 0) > 0.f ? 1.f : 0.f);
}

// ---------------------------------------------------------------- Latch

template <bool InAudio>
void Latch_next_aa_t(Latch* unit, int n)
{
    const float* x = in(unit, 0);
    // The input is taken at the index of the rise, so the triggering sample already outputs the
    // new level.
    heldLevelRun(unit, 1, n, [x](int i, float) { return at<InAudio>(x, i); });
}
void Latch_next_aa(Latch* unit, int n) { Latch_next_aa_t<true>(unit, n); }
void Latch_next_ka(Latch* unit, int n) { Latch_next_aa_t<false>(unit, n); }

void Latch_next_ak(Latch* unit, int n)
{
    const float cur = in0(unit, 1);
    if (triggers(unit->m_prevtrig, cur))
        unit->mLevel = in0(unit, 0);
    unit->m_prevtrig = cur;
    fill(out(unit, 0), unit->mLevel, n);
}

void Latch_Ctor(Latch* unit)
{
    if (!checkWiring(unit, 2))
        return;
    // A unit that is not audio rate takes the per-sample form for both inputs, as its block is one
    // sample. An audio unit needs an audio trigger for it; otherwise the trigger is tested once a
    // block.
    if (isAudio(unit, 1) || unit->mCalcRate != calc_FullRate)
        unit->mCalcFunc = isAudio(unit, 0) || unit->mCalcRate != calc_FullRate ? calcOf<Latch_next_aa>
                                                                                 : calcOf<Latch_next_ka>;
    else
        unit->mCalcFunc = calcOf<Latch_next_ak>;
    unit->mLevel = 0.f;
    unit->m_prevtrig = 0.f;
    out(unit, 0)[0] = in0(unit, 1) > 0.f ? in0(unit, 0) : 0.f;
}

// ---------------------------------------------------------------- Gate

template <bool InAudio>
void Gate_next_aa_t(Gate* unit, int n)
{
    const float* x = in(unit, 0);
    const float* gate = in(unit, 1);
    float* o = out(unit, 0);
    float level = unit->mLevel;
    for (int i = 0; i < n; ++i) {
        // An open gate passes the input, a closed one repeats the last sample passed. Inputs 0.1,
        // 0.2, 0.3 with gate 1, 1, 0 give 0.1, 0.2, 0.2. A NaN gate counts as closed.
        if (gate[i] > 0.f)
            level = at<InAudio>(x, i);
        o[i] = level;
    }
    unit->mLevel = level;
}
void Gate_next_aa(Gate* unit, int n) { Gate_next_aa_t<true>(unit, n); }
void Gate_next_ka(Gate* unit, int n) { Gate_next_aa_t<false>(unit, n); }

template <bool InAudio>
void Gate_next_ak_t(Gate* unit, int n)
{
    float* o = out(unit, 0);
    if (in0(unit, 1) > 0.f) {
        const float* x = in(unit, 0);
        if constexpr (InAudio) {
            // The output may be the input's own buffer; memcpy must not be given overlapping
            // ranges, and then there is nothing to move.
            if (o != x)
                std::memcpy(o, x, static_cast<size_t>(n) * sizeof(float));
            // The last sample passed is what a gate closed in the next block has to hold.
            unit->mLevel = x[n - 1];
        } else {
            unit->mLevel = x[0];
            fill(o, unit->mLevel, n);
        }
    } else {
        fill(o, unit->mLevel, n);
    }
}
void Gate_next_ak(Gate* unit, int n) { Gate_next_ak_t<true>(unit, n); }
void Gate_next_kk(Gate* unit, int n) { Gate_next_ak_t<false>(unit, n); }

void Gate_Ctor(Gate* unit)
{
    if (!checkWiring(unit, 2))
        return;
    const bool inPerSample = isAudio(unit, 0) || unit->mCalcRate != calc_FullRate;
    if (isAudio(unit, 1) || unit->mCalcRate != calc_FullRate)
        unit->mCalcFunc = inPerSample ? calcOf<Gate_next_aa> : calcOf<Gate_next_ka>;
    else if (inPerSample)
        unit->mCalcFunc = calcOf<Gate_next_ak>;
    else
        unit->mCalcFunc = calcOf<Gate_next_kk>;
    unit->mLevel = 0.f;
    out(unit, 0)[0] = in0(unit, 1) > 0.f ? in0(unit, 0) : 0.f;
}

// ---------------------------------------------------------------- Schmidt

template <bool InAudio>
void Schmidt_next_t(Schmidt* unit, int n)
{
    const float* x = in(unit, 0);
    // Both thresholds are block values, read before the output is written.
    const float lo = in0(unit, 1);
    const float hi = in0(unit, 2);
    float* o = out(unit, 0);
    float level = unit->mLevel;
    for (int i = 0; i < n; ++i) {
        const float v = at<InAudio>(x, i);
        // Hysteresis: with lo 0.2 and hi 0.8, inputs 0.5, 0.9, 0.5, 0.1 give 0, 1, 1, 0. A value
        // equal to a threshold does not switch, and a NaN fails both tests and keeps the state.
        if (level == 1.f) {
            if (v < lo)
                level = 0.f;
        } else if (v > hi) {
            level = 1.f;
        }
        o[i] = level;
    }
    unit->mLevel = level;
}
void Schmidt_next(Schmidt* unit, int n) { Schmidt_next_t<true>(unit, n); }
void Schmidt_next_k(Schmidt* unit, int n) { Schmidt_next_t<false>(unit, n); }

void Schmidt_Ctor(Schmidt* unit)
{
    if (!checkWiring(unit, 3))
        return;
    unit->mCalcFunc = perSampleTrigger(unit, 0) ? calcOf<Schmidt_next> : calcOf<Schmidt_next_k>;
    unit->mLevel = 0.f;
    // Only the upper threshold matters here, because the state starts at 0.
    out(unit, 0)[0] = in0(unit, 0) > in0(unit, 2) ? 1.f : 0.f;
}

} // namespace
} // namespace trigger_gate_file

// Each name also appears in Trigger_Load's order list and in the input counts below, whose numbers
// equal those the constructors pass to checkWiring. Change them together.
const UnitRow kGateKinds[] = {
    {"Trig1", sizeof(trigger_gate_file::Trig1), ctorOf<trigger_gate_file::Trig1_Ctor>, nullptr},
    {"Trig", sizeof(trigger_gate_file::Trig), ctorOf<trigger_gate_file::Trig_Ctor>, nullptr},
    {"ToggleFF", sizeof(trigger_gate_file::ToggleFF), ctorOf<trigger_gate_file::ToggleFF_Ctor>, nullptr},
    {"SetResetFF", sizeof(trigger_gate_file::SetResetFF), ctorOf<trigger_gate_file::SetResetFF_Ctor>, nullptr},
    {"Latch", sizeof(trigger_gate_file::Latch), ctorOf<trigger_gate_file::Latch_Ctor>, nullptr},
    {"Gate", sizeof(trigger_gate_file::Gate), ctorOf<trigger_gate_file::Gate_Ctor>, nullptr},
    {"Schmidt", sizeof(trigger_gate_file::Schmidt), ctorOf<trigger_gate_file::Schmidt_Ctor>, nullptr},
};
// Other files see the table only as an array of unknown size, so the count has to be computed
// here. The extern declaration in the header gives both constants external linkage.
const int kNumGateKinds = static_cast<int>(sizeof(kGateKinds) / sizeof(kGateKinds[0]));

} // namespace trigger_ugens

// The inputs each kind of the family reads, the least for a kind with a
// variable list: a definition that gives one fewer is refused when loaded.
static const UnitInputCount kTriggerInputs[] = {
    {"Trig1", 2}, {"Trig", 2}, {"SendTrig", 3}, {"SendReply", 4}, {"Poll", 5}, {"ToggleFF", 1},
    {"SetResetFF", 2}, {"Latch", 2}, {"Gate", 2}, {"Schmidt", 3}, {"PulseDivider", 3}, {"PulseCount", 2},
    {"Stepper", 6}, {"TDelay", 2}, {"ZeroCrossing", 1}, {"Timer", 1}, {"Sweep", 2}, {"Phasor", 5}, {"Peak", 2},
    {"RunningMin", 2}, {"RunningMax", 2}, {"PeakFollower", 2}, {"MostChange", 2}, {"LeastChange", 2},
    {"LastValue", 2}, {"Done", 1}, {"Pause", 2}, {"FreeSelf", 1}, {"PauseSelf", 1}, {"Free", 2},
    {"FreeSelfWhenDone", 1}, {"PauseSelfWhenDone", 1}, {"SendPeakRMS", 7}
};

void Trigger_Load(InterfaceTable* inTable)
{
    using namespace trigger_ugens;
    // Stored before the kinds are registered, since failUnit and the node units call through this
    // pointer.
    ft = inTable;
    // Registration order of the family's kinds.
    static const char* const kOrder[] = {
        "Trig1", "Trig", "SendTrig", "SendReply", "Poll", "ToggleFF", "SetResetFF", "Latch", "Gate",
        "Schmidt", "PulseDivider", "PulseCount", "Stepper", "TDelay", "ZeroCrossing", "Timer", "Sweep",
        "Phasor", "Peak", "RunningMin", "RunningMax", "PeakFollower", "MostChange", "LeastChange",
        "LastValue", "Done", "Pause", "FreeSelf", "PauseSelf", "Free", "FreeSelfWhenDone",
        "PauseSelfWhenDone", "SendPeakRMS"};
    // Each table is paired with its own count; a mismatched pair would read past a table or drop
    // rows.
    const std::span<const UnitRow> tables[] = {{kGateKinds, size_t(kNumGateKinds)},
                                               {kCounterKinds, size_t(kNumCounterKinds)},
                                               {kRampKinds, size_t(kNumRampKinds)},
                                               {kReplyKinds, size_t(kNumReplyKinds)},
                                               {kNodeKinds, size_t(kNumNodeKinds)},
                                               {kPeakKinds, size_t(kNumPeakKinds)}};
    DefineUnitRowsInOrder(inTable, kOrder, tables);
    DeclareUnitInputs(kTriggerInputs);
}
