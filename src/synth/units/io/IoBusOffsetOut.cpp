// OffsetOut: a writer that starts at the synth's position inside the block
// and carries what passes the block's end into the next.

#include "synth/units/io/IoBus.h"
#include "QX_CarriedTail.h"

namespace io_bus {
namespace io_bus_offset_out_file {
namespace {

// The synth's start position inside the block, kept inside the block so the
// carry area and the slices always fit.
inline int32 synthOffset(const Unit* unit)
{
    const int32 offset = unit->mParent->mSampleOffset;
    const int32 length = unit->mWorld->mBufLength;
    return offset < 0 ? 0 : (offset > length ? length : offset);
}

// Kept apart from the reblocked form for speed: a plain synth, the usual one,
// pays no slice arithmetic per channel.
void OffsetOut_next_a(OffsetOut* unit, int)
{
    const uint32 numChannels = unit->mNumInputs - 1;
    updateSpan(unit, unit->mInBuf[0][0], numChannels, true);
    const uint32 served = servedAudio(unit, numChannels);
    World* world = unit->mWorld;
    const int32 counter = world->mBufCounter;
    const int32 length = world->mBufLength;
    const int32 offset = synthOffset(unit);
    const int32 remain = length - offset;
    const bool empty = unit->m_empty;
    float* saved = unit->m_saved;
    float* bus = unit->m_bus;
    int32* touched = unit->m_busTouched;
    for (uint32 j = 0; j < numChannels; ++j) {
        const float* in = unit->mInBuf[j + 1];
        float* carry = saved ? saved + static_cast<size_t>(j) * static_cast<size_t>(offset) : nullptr;
        if (j < served) {
            float* out = bus + static_cast<size_t>(j) * static_cast<size_t>(length);
            if (touched[j] == counter) {
                if (carry && !empty)
                    addBlock(out, carry, offset);
                addBlock(out + offset, in, remain);
            } else {
                if (carry && !empty)
                    copyBlock(out, carry, offset);
                else
                    zeroFill(out, offset);
                copyBlock(out + offset, in, remain);
                touched[j] = counter;
            }
        }
        if (carry)
            copyBlock(carry, in + remain, offset);
    }
    unit->m_empty = false;
    unit->m_lastCounter = counter;
}

void OffsetOut_next_a_reblock(OffsetOut* unit, int inNumSamples)
{
    const uint32 numChannels = unit->mNumInputs - 1;
    updateSpan(unit, unit->mInBuf[0][0], numChannels, true);
    const uint32 served = servedAudio(unit, numChannels);
    World* world = unit->mWorld;
    const int32 counter = world->mBufCounter;
    const int32 length = world->mBufLength;
    const int32 offset = synthOffset(unit);
    const int32 remain = length - offset;
    const int32 tick = unit->mParent->mTickCounter;
    const int32 up = upFactor(unit);
    const int32 m = inNumSamples / up;
    const int32 start = offset + tick * m;
    int32 inside = remain - tick * m;
    if (inside > m)
        inside = m;
    int32 past = (tick + 1) * m - remain;
    if (past > m)
        past = m;
    const bool empty = unit->m_empty;
    float* saved = unit->m_saved;
    float* bus = unit->m_bus;
    int32* touched = unit->m_busTouched;
    for (uint32 j = 0; j < numChannels; ++j) {
        const float* in = unit->mInBuf[j + 1];
        float* carry = saved ? saved + static_cast<size_t>(j) * static_cast<size_t>(offset) : nullptr;
        if (j < served) {
            float* out = bus + static_cast<size_t>(j) * static_cast<size_t>(length);
            if (tick == 0) {
                if (touched[j] != counter) {
                    if (carry && !empty)
                        copyBlock(out, carry, offset);
                    else
                        zeroFill(out, offset);
                    zeroFill(out + offset, remain);
                    touched[j] = counter;
                } else if (carry && !empty) {
                    addBlock(out, carry, offset);
                }
            }
            for (int32 k = 0; k < inside; ++k)
                out[start + k] += in[k * up];
        }
        if (carry && past > 0)
            for (int32 k = m - past; k < m; ++k)
                carry[start + k - length] = in[k * up];
    }
    if (tick == static_cast<int32>(unit->mParent->mNumTicks) - 1)
        unit->m_empty = false;
    unit->m_lastCounter = counter;
}

void OffsetOut_Ctor(OffsetOut* unit)
{
    unit->m_saved = nullptr;
    unit->m_tail = nullptr;
    unit->m_empty = true;
    unit->m_lastCounter = unit->mWorld->mBufCounter;
    if (unit->mNumInputs < 1 || !audioInputsFrom(unit, 1)) {
        failUnit(unit);
        return;
    }
    audioSpanAtZero(unit, -1.f);
    const uint32 numChannels = unit->mNumInputs - 1;
    const int32 offset = synthOffset(unit);
    if (offset > 0 && numChannels > 0) {
        const size_t bytes = sizeof(CarriedTail) + static_cast<size_t>(offset) * numChannels * sizeof(float);
        unit->m_tail = static_cast<CarriedTail*>(ft->fRTAlloc(unit->mWorld, bytes));
        if (!unit->m_tail) {
            allocFailed(unit, "OffsetOut_Ctor");
            return;
        }
        unit->m_saved = reinterpret_cast<float*>(unit->m_tail + 1);
    }
    unit->mCalcFunc = isReblocked(unit) ? calcOf<&OffsetOut_next_a_reblock> : calcOf<&OffsetOut_next_a>;
}

// A synth freed mid-stream still owes the start of the next block. Freed in
// the block after its last calculation (a timed command, a done action), it
// delivers now; freed before that block began (an untimed command, or a
// group emptied later in the same block) it hands the carry to the world,
// which delivers it when the block begins: written now, it would land in a
// block already played, or under the output clearing.
void OffsetOut_Dtor(OffsetOut* unit)
{
    if (!unit->m_tail)
        return;
    if (!unit->m_empty) {
        const uint32 numChannels = unit->mNumInputs - 1;
        const uint32 served = servedAudio(unit, numChannels);
        World* world = unit->mWorld;
        const int32 counter = world->mBufCounter;
        const int32 length = world->mBufLength;
        const int32 offset = synthOffset(unit);
        if (counter == unit->m_lastCounter) {
            CarriedTail* tail = unit->m_tail;
            tail->mNext = nullptr;
            tail->mBus = unit->m_bus;
            tail->mTouched = unit->m_busTouched;
            tail->mNumChannels = served;
            tail->mNumSamples = offset;
            tail->mSamples = unit->m_saved;
            CarriedTail** end = &world->mCarriedTails;
            while (*end)
                end = &(*end)->mNext;
            *end = tail;
            unit->m_tail = nullptr;
            unit->m_saved = nullptr;
            return;
        }
        for (uint32 j = 0; j < served; ++j) {
            float* out = unit->m_bus + static_cast<size_t>(j) * static_cast<size_t>(length);
            const float* carry = unit->m_saved + static_cast<size_t>(j) * static_cast<size_t>(offset);
            if (unit->m_busTouched[j] == counter) {
                addBlock(out, carry, offset);
            } else {
                copyBlock(out, carry, offset);
                zeroFill(out + offset, length - offset);
                unit->m_busTouched[j] = counter;
            }
        }
    }
    ft->fRTFree(unit->mWorld, unit->m_tail);
    unit->m_tail = nullptr;
    unit->m_saved = nullptr;
}

} // namespace
} // namespace io_bus_offset_out_file

void defineOffsetOutUnits(InterfaceTable* inTable)
{
    defineUnit<&io_bus_offset_out_file::OffsetOut_Ctor, &io_bus_offset_out_file::OffsetOut_Dtor>(inTable, "OffsetOut", sizeof(OffsetOut));
}

} // namespace io_bus
