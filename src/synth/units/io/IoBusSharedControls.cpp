// SharedOut and SharedIn: the controls the world shares with its clients.

#include "synth/units/io/IoBus.h"

namespace io_bus {
namespace io_bus_shared_controls_file {
namespace {

// Moves the span when the index changed and fits; returns how many of the
// N controls from the span lie inside the array.
template <class T>
inline uint32 updateSharedSpan(T* unit, uint32 inNumChannels)
{
    World* world = unit->mWorld;
    const uint32 count = world->mNumSharedControls > 0 ? static_cast<uint32>(world->mNumSharedControls) : 0u;
    const float index = unit->mInBuf[0][0];
    // The constructors set m_fbusChannel to -1 and the span to the array's start, so an index of 0
    // or more is looked up on the first call; after that an unchanged index skips the lookup.
    if (index != unit->m_fbusChannel) {
        unit->m_fbusChannel = index;
        const int32 first = qx_float_to_int32(index);
        // The whole span must fit or it stays where it was: with 16 controls and 4 channels, index
        // 12 moves it and 13 does not. Summing in 64 bits keeps a large index from wrapping.
        if (first >= 0 && static_cast<uint64>(first) + inNumChannels <= count && world->mSharedControls)
            unit->m_bus = world->mSharedControls + first;
    }
    if (!unit->m_bus || !world->mSharedControls)
        return 0;
    const ptrdiff_t first = unit->m_bus - world->mSharedControls;
    if (first < 0 || static_cast<uint64>(first) >= count)
        return 0;
    // The room falls short when the unit has more channels than there are controls: 8 channels
    // over 4 controls stay at the array's start and get 4.
    const uint32 room = count - static_cast<uint32>(first);
    return room < inNumChannels ? room : inNumChannels;
}

void SharedOut_next_k(SharedOut* unit, int)
{
    const uint32 numChannels = unit->mNumInputs - 1;
    const uint32 room = updateSharedSpan(unit, numChannels);
    // Inputs beyond the room are dropped.
    for (uint32 j = 0; j < room; ++j)
        unit->m_bus[j] = unit->mInBuf[j + 1][0];
}

void SharedOut_Ctor(SharedOut* unit)
{
    if (unit->mNumInputs < 1) {
        failUnit(unit);
        return;
    }
    unit->m_fbusChannel = -1.f;
    unit->m_bus = unit->mWorld->mSharedControls;
    unit->mCalcFunc = calcOf<&SharedOut_next_k>;
    // Construction already runs a calculation, so the shared controls are written at this point.
    SharedOut_next_k(unit, 1);
}

void SharedIn_next_k(SharedIn* unit, int)
{
    const uint32 numChannels = unit->mNumOutputs;
    const uint32 room = updateSharedSpan(unit, numChannels);
    if (!unit->m_bus || !unit->mWorld->mSharedControls) {
        ft->fClearUnitOutputs(unit, 1);
        return;
    }
    // Channels past the array's end read as zero.
    for (uint32 j = 0; j < numChannels; ++j)
        unit->mOutBuf[j][0] = j < room ? unit->m_bus[j] : 0.f;
}

void SharedIn_Ctor(SharedIn* unit)
{
    if (unit->mNumInputs < 1) {
        failUnit(unit);
        return;
    }
    unit->m_fbusChannel = -1.f;
    unit->m_bus = unit->mWorld->mSharedControls;
    unit->mCalcFunc = calcOf<&SharedIn_next_k>;
    SharedIn_next_k(unit, 1);
}

} // namespace
} // namespace io_bus_shared_controls_file

void defineSharedControlUnits(InterfaceTable* inTable)
{
    defineUnit<&io_bus_shared_controls_file::SharedOut_Ctor>(inTable, "SharedOut", sizeof(SharedOut));
    defineUnit<&io_bus_shared_controls_file::SharedIn_Ctor>(inTable, "SharedIn", sizeof(SharedIn));
}

} // namespace io_bus
