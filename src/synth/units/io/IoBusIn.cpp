// The bus readers: In, InFeedback, LagIn and InTrig.

#include "synth/units/io/IoBus.h"
#include "vkit/vkit.h"

#include <cmath>

namespace io_bus {
namespace io_bus_in_file {
namespace {

// Copies audio and control buses into the outputs of reader units, giving zeros for channels
// outside the bus array. Calculations that read a bus first let the span follow the index in input
// 0, then ask how many channels are served, and only then read, since that count depends on the
// span and index just taken. Audio readers and InTrig also compare stamps with the block counter,
// while control-rate In and LagIn take the value as it stands. Constructors pick the calculation
// from rate, block length or reblocking, and set the first outputs. The reblocked audio forms
// share a stamp cache, which In_Dtor frees.
template <int Form>
void In_next_a_t(In* unit, int inNumSamples)
{
    const uint32 numChannels = unit->mNumOutputs;
    updateSpan(unit, unit->mInBuf[0][0], numChannels, true);
    const uint32 served = servedAudio(unit, numChannels);
    World* world = unit->mWorld;
    const int32 counter = world->mBufCounter;
    const size_t length = static_cast<size_t>(world->mBufLength);
    const unsigned n = static_cast<unsigned>(inNumSamples);
    const float* bus = unit->m_bus;
    const int32* touched = unit->m_busTouched;
    float** outBuf = unit->mOutBuf;
    for (uint32 j = 0; j < numChannels; ++j, bus += length) {
        // The served test must come first: it keeps the stamp read inside the array. The bus
        // pointer may step beyond the last bus, but is then no longer read.
        if (j < served && touched[j] == counter)
            vkit::copy_vec<Form>(outBuf[j], bus, n);
        else
            vkit::zero_vec<Form>(outBuf[j], n);
    }
}

void In_next_a(In* unit, int n) { In_next_a_t<vkit::scalar>(unit, n); }
void In_next_a_simd(In* unit, int n) { In_next_a_t<vkit::unrolled>(unit, n); }
void In_next_a_simd_64(In* unit, int n) { In_next_a_t<vkit::unrolled_64>(unit, n); }

// Synth sample k reads world sample start + k / up of the bus: each world
// sample is repeated up times.
inline void readSlice(float* out, const float* inWorld, int32 n, int32 up)
{
    if (up == 1) {
        copyBlock(out, inWorld, n);
        return;
    }
    // With n = 8 and up = 2, world samples 0 to 3 are each written twice. The inner test on k also
    // stops a run that is not a multiple of up, such as the single sample a constructor asks for.
    int32 k = 0;
    for (int32 i = 0; k < n; ++i) {
        const float value = inWorld[i];
        for (int32 r = 0; r < up && k < n; ++r)
            out[k++] = value;
    }
}

// Refreshes the stamp cache at the first tick, so every tick of one world
// block sees the stamps as they were then.
inline void refreshStampCache(IOUnit* unit, int32* inCache, uint32 inNumChannels)
{
    // A writer running between two ticks could stamp a bus halfway through the block; with live
    // stamps the reader would then switch from silence to signal partway. Callers update the span
    // first, because the stamps are copied from wherever it points now.
    if (unit->mParent->mTickCounter != 0)
        return;
    const World* world = unit->mWorld;
    // Channels beyond the room keep their old cache entry. That does no harm, because the served
    // count never exceeds the same room and is tested before the cache is read.
    uint32 room = spanRoom(unit, world->mAudioBusTouched, world->mNumAudioBusChannels);
    if (room > inNumChannels)
        room = inNumChannels;
    for (uint32 j = 0; j < room; ++j)
        inCache[j] = unit->m_busTouched[j];
}

void In_next_a_reblock(In* unit, int inNumSamples)
{
    const uint32 numChannels = unit->mNumOutputs;
    updateSpan(unit, unit->mInBuf[0][0], numChannels, true);
    const uint32 served = servedAudio(unit, numChannels);
    refreshStampCache(unit, unit->m_busTouchedCache, numChannels);
    World* world = unit->mWorld;
    const int32 counter = world->mBufCounter;
    const size_t length = static_cast<size_t>(world->mBufLength);
    const int32 up = upFactor(unit);
    // Multiplying before dividing keeps the position right even when a tick is shorter than up.
    // With 32 samples a tick and up = 2, tick 3 starts at 32 * 3 / 2 = 48 and covers world samples
    // 48 to 63.
    const int32 start = inNumSamples * unit->mParent->mTickCounter / up;
    const float* bus = unit->m_bus;
    const int32* cache = unit->m_busTouchedCache;
    for (uint32 j = 0; j < numChannels; ++j, bus += length) {
        float* out = unit->mOutBuf[j];
        if (j < served && cache[j] == counter)
            readSlice(out, bus + start, inNumSamples, up);
        else
            zeroFill(out, inNumSamples);
    }
}

// There is no stamp test here, so a control bus keeps delivering its last value in blocks where
// nobody writes it. InTrig_next_k is the form that needs a fresh write.
void In_next_k(IOUnit* unit, int)
{
    const uint32 numChannels = unit->mNumOutputs;
    updateSpan(unit, unit->mInBuf[0][0], numChannels, false);
    const uint32 served = servedControl(unit, numChannels);
    const float* bus = unit->m_bus;
    for (uint32 j = 0; j < numChannels; ++j)
        unit->mOutBuf[j][0] = j < served ? bus[j] : 0.f;
}

void In_Ctor(In* unit)
{
    // In_Dtor frees whatever this holds, so it must be null before the first early return.
    unit->m_busTouchedCache = nullptr;
    if (unit->mNumInputs < 1) {
        failUnit(unit);
        return;
    }
    const uint32 numChannels = unit->mNumOutputs;
    if (unit->mCalcRate == calc_FullRate) {
        // NaN compares unequal to every number, so the first updateSpan always takes the index
        // input, whatever its value.
        audioSpanAtZero(unit, std::nanf(""));
        if (isReblocked(unit)) {
            // With no outputs the cache stays null, and the reblocked form never indexes it.
            if (numChannels > 0) {
                unit->m_busTouchedCache =
                    static_cast<int32*>(ft->fRTAlloc(unit->mWorld, numChannels * sizeof(int32)));
                if (!unit->m_busTouchedCache) {
                    allocFailed(unit, "In_Ctor");
                    return;
                }
                // Sets every cached stamp to -1, so that the entries have a defined value until a
                // first tick fills them.
                std::memset(unit->m_busTouchedCache, 0xFF, numChannels * sizeof(int32));
            }
            // The order of the tests matters: a reblocked unit must get the slice form whatever
            // its length, and 64 is also a multiple of 16, so it has to be tested before the
            // general case.
            unit->mCalcFunc = calcOf<&In_next_a_reblock>;
        } else if (unit->mBufLength == 64) {
            unit->mCalcFunc = calcOf<&In_next_a_simd_64>;
        } else if ((unit->mBufLength & 15) == 0) {
            unit->mCalcFunc = calcOf<&In_next_a_simd>;
        } else {
            unit->mCalcFunc = calcOf<&In_next_a>;
        }
        // Only one sample is wanted, so the scalar form is called directly instead of the
        // installed one, which may be meant for 64 samples or multiples of 16.
        In_next_a(unit, 1);
    } else {
        // The index is taken at once; an index that does not fit starts on bus 0.
        const float index = unit->mInBuf[0][0];
        const int32 first = qx_float_to_int32(index);
        // Stored even when the index does not fit, so updateSpan sees no change and leaves the
        // span alone until the input takes another value.
        unit->m_fbusChannel = index;
        if (first >= 0 && static_cast<uint64>(first) + numChannels <= unit->mWorld->mNumControlBusChannels)
            placeControlSpan(unit, static_cast<uint32>(first));
        else
            placeControlSpan(unit, 0);
        unit->mCalcFunc = calcOf<&In_next_k>;
        In_next_k(unit, 1);
    }
}

void In_Dtor(In* unit)
{
    if (unit->m_busTouchedCache)
        ft->fRTFree(unit->mWorld, unit->m_busTouchedCache);
    unit->m_busTouchedCache = nullptr;
}

// ------------------------------------------------------------ InFeedback

// The span follows the bus index; a new span has delivered none of its
// buses yet. The channels served this block.
inline uint32 followFeedbackSpan(InFeedback* unit, uint32 inNumChannels)
{
    const float index = unit->mInBuf[0][0];
    // This repeats updateSpan's own test and has to run before it, because updateSpan overwrites
    // the stored index. The flags belong to positions in the span, so after a move they would
    // describe the wrong buses.
    if (index != unit->m_fbusChannel) {
        for (uint32 j = 0; j < inNumChannels; ++j)
            unit->m_busUsedInPrevCycle[j] = false;
        updateSpan(unit, index, inNumChannels, true);
    }
    return servedAudio(unit, inNumChannels);
}

// Each written block of a bus reaches the output once: in the block it was
// written when the writer ran first, else (still on the bus) in the next.
// Kept apart from the reblocked form for speed: a plain synth, the usual one,
// copies whole blocks without the stamp cache.
void InFeedback_next_a(InFeedback* unit, int inNumSamples)
{
    const uint32 numChannels = unit->mNumOutputs;
    bool* used = unit->m_busUsedInPrevCycle;
    const uint32 served = followFeedbackSpan(unit, numChannels);
    World* world = unit->mWorld;
    const int32 counter = world->mBufCounter;
    const int32 previous = previousCounter(counter);
    const size_t length = static_cast<size_t>(world->mBufLength);
    const float* bus = unit->m_bus;
    const int32* touched = unit->m_busTouched;
    for (uint32 j = 0; j < numChannels; ++j, bus += length) {
        float* out = unit->mOutBuf[j];
        if (j < served) {
            const int32 stamp = touched[j];
            // Take a bus written only in block 10. If the writer ran first, block 10 copies it and
            // sets the flag, and block 11 finds the previous stamp with the flag set and gives
            // silence. If the writer ran later, block 10 is silent and block 11 copies it.
            if (stamp == counter) {
                copyBlock(out, bus, inNumSamples);
                used[j] = true;
                continue;
            }
            if (stamp == previous && !used[j]) {
                copyBlock(out, bus, inNumSamples);
                continue;
            }
        }
        zeroFill(out, inNumSamples);
        // Clearing the flag lets a writer that moves from before the reader to after it be heard
        // again: one silent block, then each block arrives one block late.
        used[j] = false;
    }
}

void InFeedback_next_a_reblock(InFeedback* unit, int inNumSamples)
{
    const uint32 numChannels = unit->mNumOutputs;
    bool* used = unit->m_busUsedInPrevCycle;
    const uint32 served = followFeedbackSpan(unit, numChannels);
    refreshStampCache(unit, unit->m_busTouchedCache, numChannels);
    World* world = unit->mWorld;
    const int32 counter = world->mBufCounter;
    const int32 previous = previousCounter(counter);
    const size_t length = static_cast<size_t>(world->mBufLength);
    const int32 tick = unit->mParent->mTickCounter;
    const bool lastTick = tick == static_cast<int32>(unit->mParent->mNumTicks) - 1;
    const int32 up = upFactor(unit);
    const int32 start = inNumSamples * tick / up;
    const float* bus = unit->m_bus;
    const int32* cache = unit->m_busTouchedCache;
    for (uint32 j = 0; j < numChannels; ++j, bus += length) {
        float* out = unit->mOutBuf[j];
        if (j < served) {
            const int32 stamp = cache[j];
            if (stamp == counter) {
                readSlice(out, bus + start, inNumSamples, up);
                used[j] = true;
                continue;
            }
            // The flag has to hold until the last tick. With four ticks a block, clearing it on
            // tick 0 would make ticks 1 to 3 replay the rest of a block that was already
            // delivered.
            if (stamp == previous) {
                if (!used[j]) {
                    readSlice(out, bus + start, inNumSamples, up);
                } else {
                    // Already delivered: silent for the whole world block.
                    zeroFill(out, inNumSamples);
                    if (lastTick)
                        used[j] = false;
                }
                continue;
            }
        }
        zeroFill(out, inNumSamples);
        used[j] = false;
    }
}

void InFeedback_Ctor(InFeedback* unit)
{
    unit->m_busTouchedCache = nullptr;
    // Up to eight flags live inside the unit itself; only wider units allocate, and the destructor
    // tells the two apart by this address.
    unit->m_busUsedInPrevCycle = unit->m_smallVec;
    if (unit->mNumInputs < 1) {
        failUnit(unit);
        return;
    }
    const uint32 numChannels = unit->mNumOutputs;
    if (numChannels > 8) {
        unit->m_busUsedInPrevCycle = static_cast<bool*>(ft->fRTAlloc(unit->mWorld, numChannels * sizeof(bool)));
        if (!unit->m_busUsedInPrevCycle) {
            allocFailed(unit, "InFeedback_Ctor");
            return;
        }
    }
    // followFeedbackSpan clears the flags only when the index changes, and an index input of -1
    // equals the starting value set below, so they must be cleared here.
    for (uint32 j = 0; j < numChannels; ++j)
        unit->m_busUsedInPrevCycle[j] = false;
    audioSpanAtZero(unit, -1.f);
    if (isReblocked(unit)) {
        if (numChannels > 0) {
            unit->m_busTouchedCache = static_cast<int32*>(ft->fRTAlloc(unit->mWorld, numChannels * sizeof(int32)));
            if (!unit->m_busTouchedCache) {
                allocFailed(unit, "InFeedback_Ctor");
                return;
            }
            std::memset(unit->m_busTouchedCache, 0xFF, numChannels * sizeof(int32));
        }
        unit->mCalcFunc = calcOf<&InFeedback_next_a_reblock>;
    } else {
        unit->mCalcFunc = calcOf<&InFeedback_next_a>;
    }
    // Either form can run for one sample. The reblocked one may also fill the stamp cache here, so
    // the cache must be allocated and preset by now.
    unit->mCalcFunc(unit, 1);
}

void InFeedback_Dtor(InFeedback* unit)
{
    // The inline array is part of the unit and must never reach fRTFree; null is what a failed
    // allocation leaves.
    if (unit->m_busUsedInPrevCycle && unit->m_busUsedInPrevCycle != unit->m_smallVec)
        ft->fRTFree(unit->mWorld, unit->m_busUsedInPrevCycle);
    unit->m_busUsedInPrevCycle = nullptr;
    In_Dtor(unit);
}

// ------------------------------------------------------------ LagIn

constexpr uint32 kLagInChannels = 16;

// Cuts off decaying tails before they reach denormal range and turns infinities and huge values
// into zero. NaN fails both comparisons and becomes zero too, so it cannot stay in the smoother's
// state for good.
inline float flushLag(float inValue)
{
    const float magnitude = std::fabs(inValue);
    return (magnitude > 1e-15f && magnitude < 1e15f) ? inValue : 0.f;
}

// The limit must match the length of m_y1. Outputs from the seventeenth on have no state and are
// set to zero.
inline uint32 lagInSmoothed(const Unit* unit)
{
    return unit->mNumOutputs < kLagInChannels ? unit->mNumOutputs : kLagInChannels;
}

void LagIn_next_k(LagIn* unit, int)
{
    const uint32 numChannels = unit->mNumOutputs;
    updateSpan(unit, unit->mInBuf[0][0], numChannels, false);
    const uint32 served = servedControl(unit, numChannels);
    const uint32 smoothed = lagInSmoothed(unit);
    const float b1 = unit->m_b1;
    const float* bus = unit->m_bus;
    for (uint32 j = 0; j < smoothed; ++j) {
        const float x = j < served ? bus[j] : 0.f;
        // One-pole smoothing towards x: with b1 = 0.5, a state of 0 and x = 1, successive blocks
        // give 0.5, 0.75, 0.875. The state survives a change of index, so the output glides to the
        // new bus, and a channel no longer served glides to zero.
        const float y = flushLag(x + b1 * (unit->m_y1[j] - x));
        unit->m_y1[j] = y;
        unit->mOutBuf[j][0] = y;
    }
    for (uint32 j = smoothed; j < numChannels; ++j)
        unit->mOutBuf[j][0] = 0.f;
}

void LagIn_next_k_reblock(LagIn* unit, int n)
{
    // The smoother advances once per world block, matching the rate its coefficient was computed
    // for; stepping it on every tick would shorten the lag. Later ticks repeat the stored state.
    if (unit->mParent->mTickCounter == 0) {
        LagIn_next_k(unit, n);
        return;
    }
    const uint32 smoothed = lagInSmoothed(unit);
    for (uint32 j = 0; j < smoothed; ++j)
        unit->mOutBuf[j][0] = unit->m_y1[j];
    for (uint32 j = smoothed; j < unit->mNumOutputs; ++j)
        unit->mOutBuf[j][0] = 0.f;
}

void LagIn_Ctor(LagIn* unit)
{
    if (unit->mNumInputs < 2) {
        failUnit(unit);
        return;
    }
    World* world = unit->mWorld;
    const double lag = unit->mInBuf[1][0];
    const double controlRate = world->mSampleRate / world->mBufLength;
    // The lag is counted in world blocks: 0.1 s at 48000 Hz with 64-sample blocks is 75. Zero
    // gives a coefficient of 0, so the output equals the bus at once. Input 1 is read only here,
    // so later changes to it have no effect.
    unit->m_b1 = lag == 0.0 ? 0.f : static_cast<float>(qx_fall60(1.0, lag * controlRate));

    controlSpanAtZero(unit, -1.f);
    const uint32 numChannels = unit->mNumOutputs;
    updateSpan(unit, unit->mInBuf[0][0], numChannels, false);
    const uint32 served = servedControl(unit, numChannels);
    const uint32 smoothed = lagInSmoothed(unit);
    // Starting the state at the current bus value avoids a glide up from zero when the synth
    // starts.
    for (uint32 j = 0; j < smoothed; ++j) {
        const float y = j < served ? unit->m_bus[j] : 0.f;
        unit->m_y1[j] = y;
        unit->mOutBuf[j][0] = y;
    }
    for (uint32 j = smoothed; j < numChannels; ++j)
        unit->mOutBuf[j][0] = 0.f;
    unit->mCalcFunc = isReblocked(unit) ? calcOf<&LagIn_next_k_reblock> : calcOf<&LagIn_next_k>;
}

// ------------------------------------------------------------ InTrig

void InTrig_next_k(IOUnit* unit, int)
{
    const uint32 numChannels = unit->mNumOutputs;
    updateSpan(unit, unit->mInBuf[0][0], numChannels, false);
    const uint32 served = servedControl(unit, numChannels);
    const int32 counter = unit->mWorld->mBufCounter;
    const float* bus = unit->m_bus;
    const int32* touched = unit->m_busTouched;
    // A value passes only in the block that stamped it: a 1 written once gives 1 for that block
    // and then 0, although the bus still holds 1.
    for (uint32 j = 0; j < numChannels; ++j)
        unit->mOutBuf[j][0] = (j < served && touched[j] == counter) ? bus[j] : 0.f;
}

void InTrig_next_k_reblock(IOUnit* unit, int n)
{
    // Reading on the first tick alone makes one write give one trigger; repeating it on each tick
    // would fire several times in a world block.
    if (unit->mParent->mTickCounter == 0) {
        InTrig_next_k(unit, n);
        return;
    }
    for (uint32 j = 0; j < unit->mNumOutputs; ++j)
        unit->mOutBuf[j][0] = 0.f;
}

void InTrig_Ctor(IOUnit* unit)
{
    if (unit->mNumInputs < 1) {
        failUnit(unit);
        return;
    }
    // An audio-rate instance just outputs zeros; unlike failUnit, this path does not mark the unit
    // done.
    if (unit->mCalcRate == calc_FullRate) {
        unit->mCalcFunc = ft->fClearUnitOutputs;
        ft->fClearUnitOutputs(unit, 1);
        return;
    }
    controlSpanAtZero(unit, -1.f);
    unit->mCalcFunc = isReblocked(unit) ? calcOf<&InTrig_next_k_reblock> : calcOf<&InTrig_next_k>;
    InTrig_next_k(unit, 1);
}

} // namespace
} // namespace io_bus_in_file

// Each size must be that of the type its constructor takes, which for InTrig is plain IOUnit.
// LagIn and InTrig allocate nothing, so they register no destructor.
void defineInUnits(InterfaceTable* inTable)
{
    defineUnit<&io_bus_in_file::In_Ctor, &io_bus_in_file::In_Dtor>(inTable, "In", sizeof(In));
    defineUnit<&io_bus_in_file::LagIn_Ctor>(inTable, "LagIn", sizeof(LagIn));
    defineUnit<&io_bus_in_file::InFeedback_Ctor, &io_bus_in_file::InFeedback_Dtor>(inTable, "InFeedback", sizeof(InFeedback));
    defineUnit<&io_bus_in_file::InTrig_Ctor>(inTable, "InTrig", sizeof(IOUnit));
}

} // namespace io_bus
