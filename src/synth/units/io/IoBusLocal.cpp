// LocalIn and LocalOut: the synth's own bus, written by LocalOut and read
// by LocalIn one calculation later.

#include "synth/units/io/IoBus.h"
#include "vkit/vkit.h"

namespace io_bus {
namespace io_bus_local_file {
namespace {

// Stamp of the current calculation: the block counter in a plain synth, one
// step per tick in a reblocked one.
inline int64 localStamp(const Unit* unit)
{
    // The product leaves no gap between blocks: with 4 ticks per block, counter 10 and tick 3 give
    // 43, and counter 11 and tick 0 give 44. A reader can therefore recognise the previous
    // calculation by a plain difference of 1.
    const Graph* graph = unit->mParent;
    return static_cast<int64>(graph->mNumTicks) * static_cast<int64>(unit->mWorld->mBufCounter)
        + static_cast<int64>(graph->mTickCounter);
}

// The LocalIn that owns this unit's local bus, when it can take N channels
// of this unit's length.
inline LocalIn* localBusOf(const Unit* unit, bool inAudio)
{
    LocalIn* owner = static_cast<LocalIn*>(inAudio ? unit->mParent->mLocalAudioBusUnit
                                                   : unit->mParent->mLocalControlBusUnit);
    // The channel count must match exactly, not merely fit, and the lengths must agree because the
    // writers step through the bus by the owner's length. On a mismatch the callers return without
    // writing, so the reader falls back to its defaults.
    if (!owner || !owner->m_bus || owner->mNumOutputs != unit->mNumInputs || owner->mBufLength != unit->mBufLength)
        return nullptr;
    return owner;
}

template <int Form>
void LocalOut_next_a_t(Unit* unit, int inNumSamples)
{
    LocalIn* owner = localBusOf(unit, true);
    if (!owner)
        return;
    const int64 stamp = static_cast<int64>(unit->mWorld->mBufCounter);
    const uint32 numChannels = unit->mNumInputs;
    const size_t length = static_cast<size_t>(owner->mBufLength);
    const unsigned n = static_cast<unsigned>(inNumSamples);
    float* bus = owner->m_bus;
    int64* touched = owner->m_busTouched;
    for (uint32 j = 0; j < numChannels; ++j, bus += length) {
        const float* in = unit->mInBuf[j];
        // The first LocalOut of the block replaces the old samples and later ones add to them, so
        // several LocalOuts sum without the bus being cleared in between.
        if (touched[j] != stamp) {
            vkit::copy_vec<Form>(bus, in, n);
            touched[j] = stamp;
        } else {
            vkit::plus_vec<Form>(bus, bus, in, n);
        }
    }
}

void LocalOut_next_a(Unit* unit, int n) { LocalOut_next_a_t<vkit::scalar>(unit, n); }
void LocalOut_next_a_simd(Unit* unit, int n) { LocalOut_next_a_t<vkit::unrolled>(unit, n); }
void LocalOut_next_a_simd_64(Unit* unit, int n) { LocalOut_next_a_t<vkit::unrolled_64>(unit, n); }

// A reblocked synth calculates several times per world block, so with the block counter as stamp
// its second tick would add to the first. The per-tick stamp lets the first writer of a tick
// replace what the tick before left.
void LocalOut_next_a_reblock(Unit* unit, int inNumSamples)
{
    LocalIn* owner = localBusOf(unit, true);
    if (!owner)
        return;
    const int64 stamp = localStamp(unit);
    const uint32 numChannels = unit->mNumInputs;
    const size_t length = static_cast<size_t>(owner->mBufLength);
    float* bus = owner->m_bus;
    int64* touched = owner->m_busTouched;
    for (uint32 j = 0; j < numChannels; ++j, bus += length) {
        const float* in = unit->mInBuf[j];
        if (touched[j] != stamp) {
            copyBlock(bus, in, inNumSamples);
            touched[j] = stamp;
        } else {
            addBlock(bus, in, inNumSamples);
        }
    }
}

template <bool Reblocked>
void LocalOut_next_k_t(Unit* unit, int)
{
    LocalIn* owner = localBusOf(unit, false);
    if (!owner)
        return;
    // Writer and reader must count in the same steps: ticks in a reblocked synth, blocks
    // otherwise.
    const int64 stamp = Reblocked ? localStamp(unit) : static_cast<int64>(unit->mWorld->mBufCounter);
    const uint32 numChannels = unit->mNumInputs;
    float* bus = owner->m_bus;
    int64* touched = owner->m_busTouched;
    for (uint32 j = 0; j < numChannels; ++j) {
        const float in = unit->mInBuf[j][0];
        if (touched[j] != stamp) {
            bus[j] = in;
            touched[j] = stamp;
        } else {
            bus[j] += in;
        }
    }
}

void LocalOut_next_k(Unit* unit, int n) { LocalOut_next_k_t<false>(unit, n); }
void LocalOut_next_k_reblock(Unit* unit, int n) { LocalOut_next_k_t<true>(unit, n); }

void LocalOut_Ctor(Unit* unit)
{
    const bool reblocked = isReblocked(unit);
    // The order of the tests matters: 64 is also a multiple of 16, so it is tested first, and a
    // reblocked synth takes its own form whatever its length. No calculation runs here, so
    // construction leaves the bus untouched.
    if (unit->mCalcRate == calc_FullRate) {
        if (!audioInputsFrom(unit, 0)) {
            failUnit(unit);
            return;
        }
        if (reblocked)
            unit->mCalcFunc = &LocalOut_next_a_reblock;
        else if (unit->mBufLength == 64)
            unit->mCalcFunc = &LocalOut_next_a_simd_64;
        else if ((unit->mBufLength & 15) == 0)
            unit->mCalcFunc = &LocalOut_next_a_simd;
        else
            unit->mCalcFunc = &LocalOut_next_a;
    } else {
        unit->mCalcFunc = reblocked ? &LocalOut_next_k_reblock : &LocalOut_next_k;
    }
}

template <int Form>
void LocalIn_next_a_t(LocalIn* unit, int inNumSamples)
{
    const int32 counter = unit->mWorld->mBufCounter;
    const int32 previous = previousCounter(counter);
    const uint32 numChannels = unit->mNumOutputs;
    const size_t length = static_cast<size_t>(unit->mBufLength);
    const unsigned n = static_cast<unsigned>(inNumSamples);
    const float* bus = unit->m_bus;
    const int64* touched = unit->m_busTouched;
    for (uint32 j = 0; j < numChannels; ++j, bus += length) {
        float* out = unit->mOutBuf[j];
        // The low 32 bits are enough, since the plain LocalOut stores the 32-bit block counter
        // widened to 64. They also turn the constructor's zero-extended mark back into a signed
        // value: 4294967294 reads as -2.
        const int32 low = static_cast<int32>(static_cast<uint32>(static_cast<uint64>(touched[j])));
        // A stamp equal to the counter means a LocalOut ran earlier in this block; the previous
        // counter means the last write was one block ago. Anything else yields the channel's
        // default, the first sample of its input held over the block.
        if (low == counter || low == previous)
            vkit::copy_vec<Form>(out, bus, n);
        else
            vkit::set_vec<Form>(out, unit->mInBuf[j][0], n);
    }
}

void LocalIn_next_a(LocalIn* unit, int n) { LocalIn_next_a_t<vkit::scalar>(unit, n); }
void LocalIn_next_a_simd(LocalIn* unit, int n) { LocalIn_next_a_t<vkit::unrolled>(unit, n); }
void LocalIn_next_a_simd_64(LocalIn* unit, int n) { LocalIn_next_a_t<vkit::unrolled_64>(unit, n); }

void LocalIn_next_a_reblock(LocalIn* unit, int inNumSamples)
{
    const uint64 stamp = static_cast<uint64>(localStamp(unit));
    const uint32 numChannels = unit->mNumOutputs;
    const size_t length = static_cast<size_t>(unit->mBufLength);
    const float* bus = unit->m_bus;
    const int64* touched = unit->m_busTouched;
    for (uint32 j = 0; j < numChannels; ++j, bus += length) {
        float* out = unit->mOutBuf[j];
        // Unsigned subtraction accepts the current tick and the one before in a single test: at
        // stamp 44, a channel touched at 43 gives 1 and is copied, while 42 gives 2 and yields the
        // default. A stamp ahead of the current one wraps to a huge value and also fails.
        if (stamp - static_cast<uint64>(touched[j]) <= 1u)
            copyBlock(out, bus, inNumSamples);
        else
            fillBlock(out, unit->mInBuf[j][0], inNumSamples);
    }
}

void LocalIn_next_k(LocalIn* unit, int)
{
    const int32 counter = unit->mWorld->mBufCounter;
    const int32 previous = previousCounter(counter);
    const uint32 numChannels = unit->mNumOutputs;
    for (uint32 j = 0; j < numChannels; ++j) {
        // Same test as in the audio form, so a channel no longer written holds its value for one
        // more block and then returns to its default input.
        const int32 low = static_cast<int32>(static_cast<uint32>(static_cast<uint64>(unit->m_busTouched[j])));
        unit->mOutBuf[j][0] = (low == counter || low == previous) ? unit->m_bus[j] : unit->mInBuf[j][0];
    }
}

void LocalIn_next_k_reblock(LocalIn* unit, int)
{
    const uint64 stamp = static_cast<uint64>(localStamp(unit));
    const uint32 numChannels = unit->mNumOutputs;
    for (uint32 j = 0; j < numChannels; ++j) {
        const bool fresh = stamp - static_cast<uint64>(unit->m_busTouched[j]) <= 1u;
        unit->mOutBuf[j][0] = fresh ? unit->m_bus[j] : unit->mInBuf[j][0];
    }
}

void LocalIn_Ctor(LocalIn* unit)
{
    // The pointers are cleared before the first early return: the destructor frees m_realData when
    // it is set, and localBusOf rejects an owner whose m_bus is null.
    unit->m_bus = nullptr;
    unit->m_busTouched = nullptr;
    unit->m_realData = nullptr;
    const uint32 numChannels = unit->mNumOutputs;
    if (unit->mNumInputs < numChannels) {
        failUnit(unit);
        return;
    }
    const bool audio = unit->mCalcRate == calc_FullRate;
    const size_t length = audio ? static_cast<size_t>(unit->mBufLength) : 1u;
    // Two floats per channel hold its 64-bit stamp. Two audio channels of 64 samples need (128 + 4
    // + 32) * 4 = 656 bytes; the roundings below use at most 31 + 7 of the 128 spare bytes.
    const size_t bytes = (length * numChannels + 2u * numChannels + 32u) * sizeof(float);
    unit->m_realData = ft->fRTAlloc(unit->mWorld, bytes);
    if (!unit->m_realData) {
        allocFailed(unit, "LocalIn_Ctor");
        return;
    }
    // Samples from the first 32-byte boundary, the 64-bit stamps after them
    // on an 8-byte boundary; the 32 spare floats cover both roundings.
    const uintptr_t base = reinterpret_cast<uintptr_t>(unit->m_realData);
    const uintptr_t samples = (base + 31u) & ~static_cast<uintptr_t>(31u);
    const uintptr_t stamps = (samples + length * numChannels * sizeof(float) + 7u) & ~static_cast<uintptr_t>(7u);
    unit->m_bus = reinterpret_cast<float*>(samples);
    unit->m_busTouched = reinterpret_cast<int64*>(stamps);
    // A bus no LocalOut has written reads as the defaults: its stamp lies
    // two calculations back, which matches neither this calculation nor the
    // one before, also in the world's first block, where the one before is
    // -1 (a stamp of -1 there read the bus's memory, never written).
    const bool reblocked = isReblocked(unit);
    // The plain branch subtracts in uint32 so that a counter near the lowest int32 wraps instead
    // of overflowing.
    const int64 unwritten = reblocked ? localStamp(unit) - 2
                                      : static_cast<int64>(static_cast<uint32>(unit->mWorld->mBufCounter) - 2u);
    for (uint32 j = 0; j < numChannels; ++j)
        unit->m_busTouched[j] = unwritten;

    Unit** owner = audio ? &unit->mParent->mLocalAudioBusUnit : &unit->mParent->mLocalControlBusUnit;
    // The refused unit keeps its memory until its destructor runs but is not entered in the graph,
    // so LocalOut goes on writing to the first one.
    if (*owner) {
        // One local bus per rate and synth: a second reader stays silent.
        unit->mCalcFunc = ft->fClearUnitOutputs;
        ft->fClearUnitOutputs(unit, 1);
        return;
    }
    *owner = unit;

    if (audio) {
        if (reblocked)
            unit->mCalcFunc = calcOf<&LocalIn_next_a_reblock>;
        else if (unit->mBufLength == 64)
            unit->mCalcFunc = calcOf<&LocalIn_next_a_simd_64>;
        else if ((unit->mBufLength & 15) == 0)
            unit->mCalcFunc = calcOf<&LocalIn_next_a_simd>;
        else
            unit->mCalcFunc = calcOf<&LocalIn_next_a>;
        // This first run covers one sample, a count the 64 and multiple-of-16 forms do not fit, so
        // the scalar form does it. With the stamps two back, it yields the defaults.
        if (reblocked)
            LocalIn_next_a_reblock(unit, 1);
        else
            LocalIn_next_a(unit, 1);
    } else {
        unit->mCalcFunc = reblocked ? calcOf<&LocalIn_next_k_reblock> : calcOf<&LocalIn_next_k>;
        unit->mCalcFunc(unit, 1);
    }
}

void LocalIn_Dtor(LocalIn* unit)
{
    // m_bus is a rounded address inside the allocation, so m_realData is the pointer to hand back.
    // It is null when construction failed.
    if (unit->m_realData)
        ft->fRTFree(unit->mWorld, unit->m_realData);
    unit->m_realData = nullptr;
}

} // namespace
} // namespace io_bus_local_file

void defineLocalInUnits(InterfaceTable* inTable)
{
    defineUnit<&io_bus_local_file::LocalIn_Ctor, &io_bus_local_file::LocalIn_Dtor>(inTable, "LocalIn", sizeof(LocalIn));
}

void defineLocalOutUnits(InterfaceTable* inTable)
{
    // LocalOut keeps no fields beyond those of Unit and looks its bus up at each calculation,
    // hence the base size and no destructor.
    defineUnit<&io_bus_local_file::LocalOut_Ctor>(inTable, "LocalOut", sizeof(Unit));
}

} // namespace io_bus
