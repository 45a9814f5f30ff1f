#pragma once

// What the bus units share: the span a unit reads or writes on the audio or
// control buses, how a block or a reblocked tick covers it, the failure path,
// and the rows a writer's forms are chosen from. The units themselves live
// in one file per group (IoBusIn, IoBusOut, IoBusXOut, IoBusOffsetOut,
// IoBusLocal, IoBusSharedControls); IoBus.cpp loads the family.
//
// A bus channel counts as written in the current block when its touched
// stamp equals the world's block counter. Writers either add to a stamped
// channel or replace an unstamped one and stamp it; readers treat an
// unstamped channel as silence.
//
// Nothing a definition declares is trusted: every span is clipped to the
// bus array, and a unit whose inputs cannot feed the form it would run
// (too few inputs, or non-audio signals for an audio-rate writer) takes the
// standard failure path instead of reading past a wire buffer.

#include "QX_CarriedTail.h"
#include "QX_FloatToInt.h"
#include "QX_PlugIn.h"
#include "synth/units/common/UnitAccess.h"
#include "synth/units/common/VectorForms.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

extern InterfaceTable* gIOUGensTable;

namespace io_bus {

inline InterfaceTable*& ft = gIOUGensTable;

constexpr uint32 kReblockFlags = kGraph_Reblock | kGraph_Resample;

using unit_access::calcOf;
using unit_access::UnitFn;

inline bool isReblocked(const Unit* unit) { return (unit->mParent->mFlags & kReblockFlags) != 0; }

// Wrapping arithmetic: the counter may be anywhere in its range.
inline int32 previousCounter(int32 inCounter) { return static_cast<int32>(static_cast<uint32>(inCounter) - 1u); }

inline void failUnit(Unit* unit)
{
    unit->mCalcFunc = ft->fClearUnitOutputs;
    ft->fClearUnitOutputs(unit, 1);
    unit->mDone = 1;
}

inline void allocFailed(Unit* unit, const char* inCtorName)
{
    ft->fPrint("%s: alloc failed, increase server's RT memory (e.g. via -m)\n", inCtorName);
    failUnit(unit);
}

inline bool audioInputsFrom(const Unit* unit, uint32 inFirst)
{
    for (uint32 i = inFirst; i < unit->mNumInputs; ++i)
        if (unit->mInput[i]->mCalcRate != calc_FullRate)
            return false;
    return true;
}

// Upsampling factor of the unit's synth: a power of two, so every slice
// position below is an exact integer.
inline int32 upFactor(const Unit* unit)
{
    const int32 up = qx_float_to_int32(unit->mRate->mSampleRate / unit->mWorld->mSampleRate);
    return up < 1 ? 1 : up;
}

inline float* zeroFill(float* out, int32 n)
{
    if (n > 0)
        std::memset(out, 0, static_cast<size_t>(n) * sizeof(float));
    return out;
}

inline void copyBlock(float* out, const float* in, int32 n)
{
    if (n > 0 && out != in)
        std::memcpy(out, in, static_cast<size_t>(n) * sizeof(float));
}

inline void addBlock(float* out, const float* in, int32 n)
{
    for (int32 k = 0; k < n; ++k)
        out[k] += in[k];
}

inline void fillBlock(float* out, float inValue, int32 n)
{
    for (int32 k = 0; k < n; ++k)
        out[k] = inValue;
}

// ------------------------------------------------------------ spans

struct IOUnit : public Unit {
    int32* m_busTouched;
    float* m_bus;
    float m_fbusChannel;
    // An audio-rate Out's channels served, which change only with its span.
    uint32 m_served;
};

struct XOut : public IOUnit {
    float m_xfade;
};

struct OffsetOut : public IOUnit {
    float* m_saved;
    bool m_empty;
    // The pool block that holds the carry, led by the record that hands it
    // to the world when the block it is owed to has not begun at the free.
    CarriedTail* m_tail;
    int32 m_lastCounter; // block counter of the last calculation
};

struct In : public IOUnit {
    int32* m_busTouchedCache;
};

struct InFeedback : public In {
    bool* m_busUsedInPrevCycle;
    bool m_smallVec[8];
};

struct LagIn : public IOUnit {
    float m_b1;
    float m_y1[16];
};

struct LocalIn : public Unit {
    float* m_bus;
    int64* m_busTouched;
    void* m_realData;
};

struct SharedOut : public Unit {
    float* m_bus;
    float m_fbusChannel;
};

struct SharedIn : public Unit {
    float* m_bus;
    float m_fbusChannel;
};

inline void placeAudioSpan(IOUnit* unit, uint32 inChannel)
{
    World* world = unit->mWorld;
    unit->m_bus = world->mAudioBus + static_cast<size_t>(inChannel) * static_cast<size_t>(world->mBufLength);
    unit->m_busTouched = world->mAudioBusTouched + inChannel;
}

inline void placeControlSpan(IOUnit* unit, uint32 inChannel)
{
    World* world = unit->mWorld;
    unit->m_bus = world->mControlBus + inChannel;
    unit->m_busTouched = world->mControlBusTouched + inChannel;
}

// Takes a new index value; true when it differed from the last one. An index
// whose span would leave the bus array keeps the span where it was.
inline bool updateSpan(IOUnit* unit, float inIndex, uint32 inNumChannels, bool inAudio)
{
    if (inIndex == unit->m_fbusChannel)
        return false;
    unit->m_fbusChannel = inIndex;
    const int32 first = qx_float_to_int32(inIndex);
    World* world = unit->mWorld;
    const uint32 count = inAudio ? world->mNumAudioBusChannels : world->mNumControlBusChannels;
    if (first >= 0 && static_cast<uint64>(first) + inNumChannels <= count) {
        if (inAudio)
            placeAudioSpan(unit, static_cast<uint32>(first));
        else
            placeControlSpan(unit, static_cast<uint32>(first));
    }
    return true;
}

// How many channels of the span lie inside the bus array.
inline uint32 spanRoom(const IOUnit* unit, const int32* inTouchedBase, uint32 inCount)
{
    const ptrdiff_t first = unit->m_busTouched - inTouchedBase;
    return first >= 0 && static_cast<uint64>(first) < inCount ? inCount - static_cast<uint32>(first) : 0u;
}

// Channels served this block, counted from the start of the span. Both tests
// grow with the channel number, so the served channels are always a prefix.
// At audio rate a channel's number is the float index plus the channel,
// truncated; a NaN index serves every channel that fits.
inline uint32 servedAudio(const IOUnit* unit, uint32 inNumChannels)
{
    const World* world = unit->mWorld;
    const uint32 count = world->mNumAudioBusChannels;
    uint32 n = spanRoom(unit, world->mAudioBusTouched, count);
    if (n > inNumChannels)
        n = inNumChannels;
    const float index = unit->m_fbusChannel;
    for (uint32 j = 0; j < n; ++j)
        if (static_cast<int64>(qx_float_to_int32(index + static_cast<float>(j))) >= static_cast<int64>(count))
            return j;
    return n;
}

inline uint32 servedControl(const IOUnit* unit, uint32 inNumChannels)
{
    const World* world = unit->mWorld;
    const uint32 count = world->mNumControlBusChannels;
    uint32 n = spanRoom(unit, world->mControlBusTouched, count);
    if (n > inNumChannels)
        n = inNumChannels;
    const int64 room = static_cast<int64>(count) - qx_float_to_int32(unit->m_fbusChannel);
    if (room < static_cast<int64>(n))
        n = room > 0 ? static_cast<uint32>(room) : 0u;
    return n;
}

inline void audioSpanAtZero(IOUnit* unit, float inIndex)
{
    unit->m_fbusChannel = inIndex;
    placeAudioSpan(unit, 0);
}

inline void controlSpanAtZero(IOUnit* unit, float inIndex)
{
    unit->m_fbusChannel = inIndex;
    placeControlSpan(unit, 0);
}

// ------------------------------------------------------------ a writer's forms

// Out, ReplaceOut and XOut each keep their per-block routines as rows of one
// table, and one chooser installs the first row that fits the unit's block
// and that the processor runs: the widest and most particular rows come
// first, and every table ends in a plain row for any block.

using vector_forms::CpuFlag;

// A reblocked synth writes a slice of the world's block each tick and has
// forms of its own; every other fit is for a whole block.
enum class BlockFit { reblocked, any, multipleOf16, exactly64 };

struct WriterForm {
    UnitCalcFunc calc;
    CpuFlag cpu;
    BlockFit fit;
};

struct WriterForms {
    uint32 firstSignal; // how many inputs come before the signals written
    std::span<const WriterForm> audio;
    std::span<const WriterForm> control;
};

inline bool blockFits(BlockFit inFit, bool inReblocked, int32 inLength)
{
    switch (inFit) {
    case BlockFit::reblocked:
        return inReblocked;
    case BlockFit::any:
        return !inReblocked;
    case BlockFit::multipleOf16:
        return !inReblocked && (inLength & 15) == 0;
    case BlockFit::exactly64:
        return !inReblocked && inLength == 64;
    }
    return false;
}

inline UnitCalcFunc chooseForm(const Unit* unit, std::span<const WriterForm> inForms)
{
    const bool reblocked = isReblocked(unit);
    const WriterForm* form = vector_forms::firstRunnable(
        inForms, [&](const WriterForm& inForm) { return blockFits(inForm.fit, reblocked, unit->mBufLength); });
    return form ? form->calc : nullptr;
}

// A control-rate writer in a reblocked synth writes once a block, on its
// first tick.
template <class T, void (*F)(T*, int)>
inline void onFirstTick(T* unit, int n)
{
    if (unit->mParent->mTickCounter == 0)
        F(unit, n);
}

// The span starts unplaced (index -1), so the first block places it. A
// writer wired without the inputs before its signals (the bus index, and
// XOut's level), or an audio-rate writer fed a non-audio signal, takes the
// failure path: false.
inline bool startWriter(IOUnit* unit, const WriterForms& inForms)
{
    if (unit->mNumInputs < inForms.firstSignal) {
        failUnit(unit);
        return false;
    }
    const bool audio = unit->mCalcRate == calc_FullRate;
    if (audio && !audioInputsFrom(unit, inForms.firstSignal)) {
        failUnit(unit);
        return false;
    }
    if (audio) {
        audioSpanAtZero(unit, -1.f);
        unit->m_served = servedAudio(unit, unit->mNumInputs - inForms.firstSignal);
    } else {
        controlSpanAtZero(unit, -1.f);
    }
    const UnitCalcFunc calc = chooseForm(unit, audio ? inForms.audio : inForms.control);
    if (!calc) {
        failUnit(unit);
        return false;
    }
    unit->mCalcFunc = calc;
    return true;
}

// What one tick of a reblocked writer covers, once its span has followed
// the bus index: channels served, the block's stamp, the bus stride, the
// tick, the synth's upsampling, the world samples of the tick's slice, the
// first bus and its stamps.
struct ReblockSlice {
    uint32 served;
    int32 counter;
    int32 length;
    int32 tick;
    int32 up;
    int32 m;
    float* bus;
    int32* touched;
};

inline ReblockSlice reblockSlice(IOUnit* unit, uint32 inFirstSignal, int inNumSamples)
{
    const uint32 numChannels = unit->mNumInputs - inFirstSignal;
    updateSpan(unit, unit->mInBuf[0][0], numChannels, true);
    const uint32 served = servedAudio(unit, numChannels);
    const World* world = unit->mWorld;
    const int32 up = upFactor(unit);
    return {served,      world->mBufCounter, world->mBufLength, unit->mParent->mTickCounter, up, inNumSamples / up,
            unit->m_bus, unit->m_busTouched};
}

template <auto Ctor>
inline void defineUnit(InterfaceTable* inTable, const char* inName, size_t inSize)
{
    inTable->fDefineUnit(inName, inSize, &UnitFn<Ctor>::run, nullptr, 0);
}

template <auto Ctor, auto Dtor>
inline void defineUnit(InterfaceTable* inTable, const char* inName, size_t inSize)
{
    inTable->fDefineUnit(inName, inSize, &UnitFn<Ctor>::run, &UnitFn<Dtor>::run, 0);
}

// Each group's file defines its kinds.
void defineInUnits(InterfaceTable* inTable);
void defineOutUnits(InterfaceTable* inTable);
void defineXOutUnits(InterfaceTable* inTable);
void defineOffsetOutUnits(InterfaceTable* inTable);
void defineLocalInUnits(InterfaceTable* inTable);
void defineLocalOutUnits(InterfaceTable* inTable);
void defineSharedControlUnits(InterfaceTable* inTable);

} // namespace io_bus
