// The units that bring a synth's controls into its graph: Control,
// TrigControl, LagControl and AudioControl. A unit stands for the controls
// from its special index on, one per output, and reads each through the
// synth's control map, so it follows a control whether it holds its own value
// or is mapped to a control or audio bus.

#include "QX_PlugIn.h"
#include "synth/units/common/UnitAccess.h"

#include <cmath>
#include <cstring>

// The host's function table, through which the units clear outputs, print and allocate at run
// time. It has to be set before a constructor runs; the table passed to the define functions
// serves only to register kinds.
extern InterfaceTable* gIOUGensTable;

void IOUGens_DefineControl(InterfaceTable* inTable, const char* inName);

namespace io_control_file {
namespace {

constexpr uint32 kReblockFlags = kGraph_Reblock | kGraph_Resample;

using unit_access::calcOf;
using unit_access::UnitFn;

inline bool isReblocked(const Unit* unit) { return (unit->mParent->mFlags & kReblockFlags) != 0; }
// The subtraction is unsigned so that the counter may wrap: 0 gives -1, and the lowest int32 gives
// the highest instead of a signed overflow.
inline int32 previousCounter(int32 inCounter) { return static_cast<int32>(static_cast<uint32>(inCounter) - 1u); }

// Turns a unit that cannot work into one that outputs zeros. The clear function becomes its calc
// function for later blocks and also runs once here, so the outputs are defined as soon as the
// constructor returns.
void failUnit(Unit* unit)
{
    InterfaceTable* ft = gIOUGensTable;
    unit->mCalcFunc = ft->fClearUnitOutputs;
    ft->fClearUnitOutputs(unit, 1);
    unit->mDone = 1;
}

// Callers set their pointers to null before they allocate, so after a failure the destructor finds
// nothing to free.
void allocFailed(Unit* unit, const char* inCtorName)
{
    gIOUGensTable->fPrint("%s: alloc failed, increase server's RT memory (e.g. via -m)\n", inCtorName);
    failUnit(unit);
}

// The unit's controls must exist in its synth: a definition may name any
// special index.
bool controlsFit(const Unit* unit)
{
    const int32 first = unit->mSpecialIndex;
    // The sign test comes first because the cast would turn a negative index into a huge one, and
    // the sum is taken in 64 bits so it cannot wrap. In a synth of 8 controls, index 6 with 2
    // outputs fits and index 7 does not.
    return first >= 0 && static_cast<uint64>(first) + unit->mNumOutputs <= unit->mParent->mNumControls;
}

// Use only after controlsFit has passed. The entries are pointers to the current values, so they
// must be followed anew on each run for a remapping to take effect.
inline float* const* mapOf(const Unit* unit) { return unit->mParent->mMapControls + unit->mSpecialIndex; }

// ------------------------------------------------------------ Control

// Controls mostly hold their value from block to block; an output is
// written only when its bits change, so that the synth's wire lines stay
// clean and need no writing back. Where no control of the unit is mapped to
// a bus, the synth wires its outputs to the controls themselves (its kind's
// flag says it may) and leaves it out of the render: then each output is its
// control, and a run of the unit (a trace, a reblocked synth) writes nothing.
inline void putControl(float* outValue, const float* inValue)
{
    // Bits are compared and not floats: a NaN equals itself this way and is not written again each
    // block, and a change from 0 to -0 still gets through.
    uint32 bits, now;
    std::memcpy(&bits, inValue, sizeof bits);
    std::memcpy(&now, outValue, sizeof now);
    if (bits != now)
        std::memcpy(outValue, &bits, sizeof bits);
}

void Control_next_1(Unit* unit, int) { putControl(unit->mOutBuf[0], mapOf(unit)[0]); }

void Control_next_k(Unit* unit, int)
{
    float* const* map = mapOf(unit);
    const uint32 n = unit->mNumOutputs;
    for (uint32 j = 0; j < n; ++j)
        putControl(unit->mOutBuf[j], map[j]);
}

// Chooses a form by the number of outputs, once the index is known to fit.
void Control_Ctor(Unit* unit)
{
    if (!controlsFit(unit)) {
        failUnit(unit);
        return;
    }
    unit->mCalcFunc = unit->mNumOutputs == 1 ? calcOf<&Control_next_1> : calcOf<&Control_next_k>;
    // The general form serves any number of outputs, so one call here sets the starting values
    // whichever form was chosen.
    Control_next_k(unit, 1);
}

// ------------------------------------------------------------ TrigControl

// A set value acts once: it is output for one block, then the control's own
// value falls back to 0. A mapped control follows its bus; the reset only
// clears the own value, which is not read while the mapping lasts.
void TrigControl_next_1(Unit* unit, int)
{
    const int32 i = unit->mSpecialIndex;
    Graph* graph = unit->mParent;
    unit->mOutBuf[0][0] = *graph->mMapControls[i];
    // The reset must follow the read: without a mapping the map points at this very value, and
    // clearing it first would output 0.
    graph->mControls[i] = 0.f;
}

// The same read and reset for several outputs. All controls from the special index on are cleared,
// mapped or not.
void TrigControl_next_k(Unit* unit, int)
{
    const int32 first = unit->mSpecialIndex;
    Graph* graph = unit->mParent;
    float* const* map = graph->mMapControls + first;
    float* controls = graph->mControls + first;
    const uint32 n = unit->mNumOutputs;
    for (uint32 j = 0; j < n; ++j) {
        unit->mOutBuf[j][0] = *map[j];
        controls[j] = 0.f;
    }
}

void TrigControl_Ctor(Unit* unit)
{
    if (!controlsFit(unit)) {
        failUnit(unit);
        return;
    }
    unit->mCalcFunc = unit->mNumOutputs == 1 ? calcOf<&TrigControl_next_1> : calcOf<&TrigControl_next_k>;
    // The calc function is not run here, unlike in the other constructors: it would reset the
    // controls, and a trigger set at the synth's start would be lost before the first block.
    gIOUGensTable->fClearUnitOutputs(unit, 1);
}

// ------------------------------------------------------------ LagControl

struct LagControl : public Unit {
    // One feedback coefficient per channel, fixed by the constructor. It points into the second
    // half of the block that m_y1 owns and must not be freed by itself.
    float* m_b1;
    // The last output of each channel, which is the filter's state. It is also the start of the
    // allocation, and so the pointer to free.
    float* m_y1;
};

// Replaces values that would spoil the feedback by 0: tiny ones that would decay into slow
// denormals, huge ones, infinities and NaN. A NaN fails both comparisons and so ends up as 0 too.
inline float flushLag(float inValue)
{
    const float magnitude = std::fabs(inValue);
    return (magnitude > 1e-15f && magnitude < 1e15f) ? inValue : 0.f;
}

// One step of a one-pole lag per channel. With b1 = 0.9, a state of 0 and an input of 1, the
// outputs run 0.1, 0.19, 0.271; with b1 = 0 the output follows the input at once.
inline void lagStep(LagControl* unit, uint32 inNumChannels)
{
    float* const* map = mapOf(unit);
    float* y1 = unit->m_y1;
    const float* b1 = unit->m_b1;
    for (uint32 j = 0; j < inNumChannels; ++j) {
        const float x = *map[j];
        const float y = flushLag(x + b1[j] * (y1[j] - x));
        y1[j] = y;
        unit->mOutBuf[j][0] = y;
    }
}

// Repeats the state without advancing it.
inline void lagHold(LagControl* unit, uint32 inNumChannels)
{
    for (uint32 j = 0; j < inNumChannels; ++j)
        unit->mOutBuf[j][0] = unit->m_y1[j];
}

void LagControl_next_1(LagControl* unit, int) { lagStep(unit, 1); }
void LagControl_next_k(LagControl* unit, int) { lagStep(unit, unit->mNumOutputs); }

// A reblocked synth ticks several times per world block, but the coefficients are worked out for
// one step per world block. Stepping on tick 0 only and holding for the rest keeps the lag time
// right.
void LagControl_next_1_reblock(LagControl* unit, int)
{
    if (unit->mParent->mTickCounter == 0)
        lagStep(unit, 1);
    else
        lagHold(unit, 1);
}

void LagControl_next_k_reblock(LagControl* unit, int)
{
    if (unit->mParent->mTickCounter == 0)
        lagStep(unit, unit->mNumOutputs);
    else
        lagHold(unit, unit->mNumOutputs);
}

// The lag times are read here and nowhere else, so changing a lag input later has no effect on a
// running unit.
void LagControl_Ctor(LagControl* unit)
{
    unit->m_b1 = nullptr;
    unit->m_y1 = nullptr;
    const uint32 numChannels = unit->mNumOutputs;
    // One lag time per channel: with fewer inputs the state would not cover
    // every output.
    if (unit->mNumInputs < numChannels || !controlsFit(unit)) {
        failUnit(unit);
        return;
    }
    const uint32 numInputs = unit->mNumInputs;
    if (numInputs > 0) {
        // One allocation holds both arrays, the states first and the coefficients after them. With
        // 3 inputs it is 24 bytes, and m_b1 starts at element 3.
        float* block = static_cast<float*>(gIOUGensTable->fRTAlloc(unit->mWorld, 2u * numInputs * sizeof(float)));
        if (!block) {
            allocFailed(unit, "LagControl_Ctor");
            return;
        }
        unit->m_y1 = block;
        unit->m_b1 = block + numInputs;
    }
    World* world = unit->mWorld;
    // World blocks per second, for example 48000 / 64 = 750.
    const double controlRate = world->mSampleRate / world->mBufLength;
    float* const* map = mapOf(unit);
    for (uint32 j = 0; j < numChannels; ++j) {
        // Starting at the control's present value avoids a glide from 0 when the synth begins.
        unit->m_y1[j] = *map[j];
        const double lag = unit->mInBuf[j][0];
        // The lag goes from seconds to blocks: 0.2 s at 750 blocks per second is 150. A lag of 0
        // is handled apart and gets coefficient 0, which means no smoothing.
        unit->m_b1[j] = lag == 0.0 ? 0.f : static_cast<float>(qx_fall60(1.0, lag * controlRate));
    }
    const bool reblocked = isReblocked(unit);
    if (numChannels == 1)
        unit->mCalcFunc = reblocked ? calcOf<&LagControl_next_1_reblock> : calcOf<&LagControl_next_1>;
    else
        unit->mCalcFunc = reblocked ? calcOf<&LagControl_next_k_reblock> : calcOf<&LagControl_next_k>;
    // State and input are equal at this point, so this step fills the outputs without starting a
    // glide.
    lagStep(unit, numChannels);
}

void LagControl_Dtor(LagControl* unit)
{
    // Freeing m_y1 releases the coefficients as well. The pointer is still null if the constructor
    // failed or had no inputs.
    if (unit->m_y1)
        gIOUGensTable->fRTFree(unit->mWorld, unit->m_y1);
    unit->m_y1 = nullptr;
    unit->m_b1 = nullptr;
}

// ------------------------------------------------------------ AudioControl

struct AudioControl : public Unit {
    // For each channel, the value at which the last ramp from a control bus ended, where the next
    // one starts. It also marks the start of the allocation that the two arrays below share.
    float* m_prevVal;
    // The first control's map pointer as last seen. It is only compared, never followed.
    float* m_prevBus;
    // True once the channel has delivered a block stamped with the current counter. On the next
    // block that same stamp is one behind, and the flag keeps the samples from being heard twice.
    bool* m_busUsedInPrevCycle;
    // The bus stamps as read on tick 0. Only the reblocked form has this array; otherwise it is
    // null.
    int32* m_busTouchedCache;
};

// A remapped first control starts the delivery bookkeeping afresh.
inline void checkRemap(AudioControl* unit, uint32 inNumChannels)
{
    float* first = unit->mParent->mMapControls[unit->mSpecialIndex];
    if (first != unit->m_prevBus) {
        for (uint32 j = 0; j < inNumChannels; ++j)
            unit->m_busUsedInPrevCycle[j] = false;
        unit->m_prevBus = first;
    }
}

// Kept apart from the reblocked form for speed: a plain synth, the usual one,
// pays no slice arithmetic per channel.
inline void audioControlChannels(AudioControl* unit, uint32 inNumChannels, int inNumSamples)
{
    const int32 first = unit->mSpecialIndex;
    Graph* graph = unit->mParent;
    World* world = unit->mWorld;
    float* const* map = graph->mMapControls + first;
    const int32* rates = graph->mControlRates + first;
    const int32* busOffsets = graph->mAudioBusOffsets + first;
    const int32 counter = world->mBufCounter;
    const int32 previous = previousCounter(counter);
    const uint32 numBuses = world->mNumAudioBusChannels;
    const size_t length = static_cast<size_t>(world->mBufLength);
    const float slopeFactor = static_cast<float>(unit->mRate->mSlopeFactor);
    // A negative sample count becomes 0 here, where the cast to size_t would make it huge.
    const size_t bytes = static_cast<size_t>(inNumSamples > 0 ? inNumSamples : 0) * sizeof(float);
    bool* used = unit->m_busUsedInPrevCycle;

    for (uint32 j = 0; j < inNumChannels; ++j) {
        float* out = unit->mOutBuf[j];
        // The rate is looked up on every run, since a control may be mapped or unmapped while the
        // synth plays: 0 holds one value, 1 ramps between control values, 2 copies from an audio
        // bus.
        switch (rates[j]) {
        case 0: {
            const float value = *map[j];
            for (int k = 0; k < inNumSamples; ++k)
                out[k] = value;
            break;
        }
        case 1: {
            float value = unit->m_prevVal[j];
            // The ramp starts at the previous value and arrives one sample after the block's end.
            // From 0 to 1 with a slope factor of 1/64, 64 samples run 0, 1/64, ... 63/64, and
            // about 1 is kept for the next block.
            const float slope = (*map[j] - value) * slopeFactor;
            for (int k = 0; k < inNumSamples; ++k) {
                out[k] = value;
                value += slope;
            }
            unit->m_prevVal[j] = value;
            break;
        }
        case 2: {
            const int32 bus = busOffsets[j];
            if (bus >= 0 && static_cast<uint32>(bus) < numBuses) {
                const int32 stamp = world->mAudioBusTouched[bus];
                const float* samples = world->mAudioBus + static_cast<size_t>(bus) * length;
                // The bus was written earlier in this block, so its samples are current.
                if (stamp == counter) {
                    std::memcpy(out, samples, bytes);
                    used[j] = true;
                    break;
                }
                // A writer that runs after this unit leaves the previous stamp, so its samples
                // arrive one block late. If the block was already delivered when current, it is
                // refused: a writer that stops after block 10 is heard in block 10, and block 11
                // is silent.
                if (stamp == previous && !used[j]) {
                    std::memcpy(out, samples, bytes);
                    break;
                }
            }
            // Silence for a bus out of range, an older stamp, or a block already delivered.
            // Clearing the flag lets a block from a later-running writer through next time.
            std::memset(out, 0, bytes);
            used[j] = false;
            break;
        }
        default:
            break;
        }
    }
}

void AudioControl_next_a(AudioControl* unit, int inNumSamples)
{
    checkRemap(unit, unit->mNumOutputs);
    audioControlChannels(unit, unit->mNumOutputs, inNumSamples);
}

void AudioControl_next_1(AudioControl* unit, int inNumSamples)
{
    // The fixed count of 1 suits the constructor's choice of this form for single-output units.
    checkRemap(unit, 1);
    audioControlChannels(unit, 1, inNumSamples);
}

// Each tick samples the world block at its own synth samples' world
// positions: n t / up + k / up.
void AudioControl_next_a_reblock(AudioControl* unit, int inNumSamples)
{
    const uint32 numChannels = unit->mNumOutputs;
    checkRemap(unit, numChannels);
    const int32 first = unit->mSpecialIndex;
    Graph* graph = unit->mParent;
    World* world = unit->mWorld;
    float* const* map = graph->mMapControls + first;
    const int32* rates = graph->mControlRates + first;
    const int32* busOffsets = graph->mAudioBusOffsets + first;
    const int32 counter = world->mBufCounter;
    const int32 previous = previousCounter(counter);
    const uint32 numBuses = world->mNumAudioBusChannels;
    const size_t length = static_cast<size_t>(world->mBufLength);
    const int32 tick = graph->mTickCounter;
    // State kept between blocks changes on the last tick, because all ticks of a world block must
    // start from the same values.
    const bool lastTick = tick == static_cast<int32>(graph->mNumTicks) - 1;
    // Synth samples per world sample, for example 96000 / 48000 = 2. A synth slower than the world
    // would give 0, which could not be divided by, so the ratio is at least 1.
    int32 up = static_cast<int32>(unit->mRate->mSampleRate / world->mSampleRate);
    if (up < 1)
        up = 1;
    const int32 n = inNumSamples;
    const int32 base = n * tick;
    const double worldSlopeFactor = world->mFullRate.mSlopeFactor;
    bool* used = unit->m_busUsedInPrevCycle;
    int32* cache = unit->m_busTouchedCache;

    for (uint32 j = 0; j < numChannels; ++j) {
        float* out = unit->mOutBuf[j];
        switch (rates[j]) {
        case 0: {
            const float value = *map[j];
            for (int32 k = 0; k < n; ++k)
                out[k] = value;
            break;
        }
        case 1: {
            const float prev = unit->m_prevVal[j];
            const float cur = *map[j];
            const float slope = static_cast<float>(static_cast<double>(cur - prev) * worldSlopeFactor);
            // Each sample is worked out from the block's start, and the whole-number division
            // holds each step for up samples. With up = 2, n = 64 and tick 1, k = 0 and 1 use step
            // 32, and k = 2 and 3 use step 33.
            for (int32 k = 0; k < n; ++k)
                out[k] = prev + slope * static_cast<float>((base + k) / up);
            if (lastTick)
                unit->m_prevVal[j] = cur;
            break;
        }
        case 2: {
            const int32 bus = busOffsets[j];
            bool deliver = false;
            if (bus >= 0 && static_cast<uint32>(bus) < numBuses) {
                // The stamp is read once and kept, so that a write to the bus between two ticks
                // cannot change the decision halfway through the block.
                if (tick == 0)
                    cache[j] = world->mAudioBusTouched[bus];
                const int32 stamp = cache[j];
                if (stamp == counter) {
                    deliver = true;
                    used[j] = true;
                } else if (stamp == previous) {
                    // The flag must stay set until the last tick: cleared earlier, the next tick
                    // of this same block would find it false and deliver the old samples.
                    if (!used[j])
                        deliver = true;
                    else if (lastTick)
                        used[j] = false;
                } else {
                    used[j] = false;
                }
            } else {
                used[j] = false;
            }
            if (deliver) {
                // Skips to the world sample at which this tick starts. With up = 2, n = 64 and
                // tick 1, that is sample 32, and the loop plays 32 world samples twice each.
                const float* samples = world->mAudioBus + static_cast<size_t>(bus) * length + base / up;
                int32 k = 0;
                for (int32 i = 0; k < n; ++i) {
                    const float value = samples[i];
                    for (int32 r = 0; r < up && k < n; ++r)
                        out[k++] = value;
                }
            } else {
                for (int32 k = 0; k < n; ++k)
                    out[k] = 0.f;
            }
            break;
        }
        default:
            break;
        }
    }
}

void AudioControl_Ctor(AudioControl* unit)
{
    unit->m_prevVal = nullptr;
    unit->m_prevBus = nullptr;
    unit->m_busUsedInPrevCycle = nullptr;
    unit->m_busTouchedCache = nullptr;
    if (!controlsFit(unit)) {
        failUnit(unit);
        return;
    }
    const uint32 numChannels = unit->mNumOutputs;
    const bool reblocked = isReblocked(unit);
    if (numChannels > 0) {
        // Per channel, 4 bytes of float and 1 of bool make 5, and 4 more for the stamp make 9. The
        // bools come last so the wider types stay aligned: 3 reblocked channels put floats at 0,
        // stamps at 12 and flags at 24, 27 bytes in all.
        const size_t bytes = numChannels * (reblocked ? 9u : 5u);
        char* block = static_cast<char*>(gIOUGensTable->fRTAlloc(unit->mWorld, bytes));
        if (!block) {
            allocFailed(unit, "AudioControl_Ctor");
            return;
        }
        unit->m_prevVal = reinterpret_cast<float*>(block);
        char* next = block + numChannels * sizeof(float);
        if (reblocked) {
            unit->m_busTouchedCache = reinterpret_cast<int32*>(next);
            // Sets each stamp to -1 until tick 0 reads the real one.
            std::memset(unit->m_busTouchedCache, 0xFF, numChannels * sizeof(int32));
            next += numChannels * sizeof(int32);
        }
        unit->m_busUsedInPrevCycle = reinterpret_cast<bool*>(next);
        float* const* map = mapOf(unit);
        for (uint32 j = 0; j < numChannels; ++j) {
            unit->m_prevVal[j] = *map[j];
            unit->m_busUsedInPrevCycle[j] = false;
        }
    }
    // Without outputs the special index may equal the number of controls, and checkRemap would
    // then read one entry past the map. The clear function avoids that.
    if (numChannels == 0) {
        unit->mCalcFunc = gIOUGensTable->fClearUnitOutputs;
        return;
    }
    if (reblocked)
        unit->mCalcFunc = calcOf<&AudioControl_next_a_reblock>;
    else if (numChannels == 1)
        unit->mCalcFunc = calcOf<&AudioControl_next_1>;
    else
        unit->mCalcFunc = calcOf<&AudioControl_next_a>;
    // One sample through the chosen form gives the outputs a starting value and records the first
    // control's map pointer.
    unit->mCalcFunc(unit, 1);
}

void AudioControl_Dtor(AudioControl* unit)
{
    // All arrays lie in this one block, so this single call frees them.
    if (unit->m_prevVal)
        gIOUGensTable->fRTFree(unit->mWorld, unit->m_prevVal);
    unit->m_prevVal = nullptr;
}

// For kinds that own no memory: no destructor is registered, and the caller supplies the flags.
template <auto Ctor>
void defineUnit(InterfaceTable* inTable, const char* inName, size_t inSize, uint32 inFlags)
{
    inTable->fDefineUnit(inName, inSize, &UnitFn<Ctor>::run, nullptr, inFlags);
}

// For kinds that allocate, whose destructor must be registered with them.
template <auto Ctor, auto Dtor>
void defineUnit(InterfaceTable* inTable, const char* inName, size_t inSize)
{
    inTable->fDefineUnit(inName, inSize, &UnitFn<Ctor>::run, &UnitFn<Dtor>::run, 0);
}

} // namespace
} // namespace io_control_file

// Registers the one kind that inName spells exactly; any other name registers nothing. The two
// kinds without state of their own use the size of a plain Unit, and the others must pass their
// own struct's size, or their fields would lie outside the unit.
void IOUGens_DefineControl(InterfaceTable* inTable, const char* inName)
{
    if (std::strcmp(inName, "LagControl") == 0)
        io_control_file::defineUnit<&io_control_file::LagControl_Ctor, &io_control_file::LagControl_Dtor>(inTable, inName, sizeof(io_control_file::LagControl));
    else if (std::strcmp(inName, "AudioControl") == 0)
        io_control_file::defineUnit<&io_control_file::AudioControl_Ctor, &io_control_file::AudioControl_Dtor>(inTable, inName, sizeof(io_control_file::AudioControl));
    else if (std::strcmp(inName, "Control") == 0)
        io_control_file::defineUnit<&io_control_file::Control_Ctor>(inTable, inName, sizeof(Unit), kUnitDef_OutputsAreControls);
    else if (std::strcmp(inName, "TrigControl") == 0)
        io_control_file::defineUnit<&io_control_file::TrigControl_Ctor>(inTable, inName, sizeof(Unit), kUnitDef_WritesControls);
}
