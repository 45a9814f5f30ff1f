// The bus and control family: units that move signals between a synth and
// the world's audio and control buses, its own local bus and the shared
// control array. The control units live in IoControl.cpp; this file
// holds the bus units and the family's load function.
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
#include "synth/server/QX_UnitDef.h"
#include "QX_CpuFeatures.h"
#include "QX_FloatToInt.h"
#include "QX_PlugIn.h"
#include "synth/units/common/UnitAccess.h"
#include "vkit/vkit.h"

#include <cmath>
#if QX_HAVE_AVX2_FORMS
#include <immintrin.h>
#endif
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>

InterfaceTable* gIOUGensTable = nullptr;

// Defined in IoControl.cpp: registers one of the control kinds by name.
void IOUGens_DefineControl(InterfaceTable* inTable, const char* inName);

namespace io_bus_file {
namespace {

InterfaceTable*& ft = gIOUGensTable;

constexpr uint32 kReblockFlags = kGraph_Reblock | kGraph_Resample;

using unit_access::calcOf;
using unit_access::UnitFn;

inline bool isReblocked(const Unit* unit) { return (unit->mParent->mFlags & kReblockFlags) != 0; }

// Wrapping arithmetic: the counter may be anywhere in its range.
inline int32 previousCounter(int32 inCounter) { return static_cast<int32>(static_cast<uint32>(inCounter) - 1u); }

void failUnit(Unit* unit)
{
    unit->mCalcFunc = ft->fClearUnitOutputs;
    ft->fClearUnitOutputs(unit, 1);
    unit->mDone = 1;
}

void allocFailed(Unit* unit, const char* inCtorName)
{
    ft->fPrint("%s: alloc failed, increase server's RT memory (e.g. via -m)\n", inCtorName);
    failUnit(unit);
}

bool audioInputsFrom(const Unit* unit, uint32 inFirst)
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

void placeAudioSpan(IOUnit* unit, uint32 inChannel)
{
    World* world = unit->mWorld;
    unit->m_bus = world->mAudioBus + static_cast<size_t>(inChannel) * static_cast<size_t>(world->mBufLength);
    unit->m_busTouched = world->mAudioBusTouched + inChannel;
}

void placeControlSpan(IOUnit* unit, uint32 inChannel)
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

enum class CpuFlag { none, avx2, avx512 };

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

inline bool cpuHas(CpuFlag inFlag)
{
    switch (inFlag) {
    case CpuFlag::none:
        return true;
    case CpuFlag::avx2:
        return qx_cpu_has_avx2();
    case CpuFlag::avx512:
        return qx_cpu_has_avx512();
    }
    return false;
}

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

UnitCalcFunc chooseForm(const Unit* unit, std::span<const WriterForm> inForms)
{
    const bool reblocked = isReblocked(unit);
    for (const WriterForm& form : inForms)
        if (blockFits(form.fit, reblocked, unit->mBufLength) && cpuHas(form.cpu))
            return form.calc;
    return nullptr;
}

// A control-rate writer in a reblocked synth writes once a block, on its
// first tick.
template <class T, void (*F)(T*, int)>
void onFirstTick(T* unit, int n)
{
    if (unit->mParent->mTickCounter == 0)
        F(unit, n);
}

// The span starts unplaced (index -1), so the first block places it. A
// writer wired without the inputs before its signals (the bus index, and
// XOut's level), or an audio-rate writer fed a non-audio signal, takes the
// failure path: false.
bool startWriter(IOUnit* unit, const WriterForms& inForms)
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

// ------------------------------------------------------------ Out

// The buses an audio-rate Out-family unit writes this block, once its span
// has followed the bus index: channels served, the block's stamp, the bus
// stride, the first bus and its stamps, and the unit's signal inputs.
struct AudioOutSpan {
    uint32 served;
    int32 counter;
    size_t length;
    float* bus;
    int32* touched;
    float** inBuf;
};

inline AudioOutSpan audioOutSpan(IOUnit* unit)
{
    const uint32 numChannels = unit->mNumInputs - 1;
    if (updateSpan(unit, unit->mInBuf[0][0], numChannels, true)) [[unlikely]]
        unit->m_served = servedAudio(unit, numChannels);
    const World* world = unit->mWorld;
    return {unit->m_served, world->mBufCounter, static_cast<size_t>(world->mBufLength), unit->m_bus,
            unit->m_busTouched, unit->mInBuf + 1};
}

// Out and ReplaceOut differ only where a channel is already written this
// block: Out (kMix) adds to it, ReplaceOut writes over it. Every form of
// either is the same single-precision sums or copies, sample for sample.
template <bool kMix, int Form>
void busWrite_t(IOUnit* unit, int inNumSamples)
{
    const AudioOutSpan span = audioOutSpan(unit);
    float* bus = span.bus;
    const unsigned n = static_cast<unsigned>(inNumSamples);
    for (uint32 j = 0; j < span.served; ++j, bus += span.length) {
        const float* in = span.inBuf[j];
        if (kMix && span.touched[j] == span.counter) {
            vkit::plus_vec<Form>(bus, bus, in, n);
        } else {
            vkit::copy_vec<Form>(bus, in, n);
            span.touched[j] = span.counter;
        }
    }
}

#if QX_HAVE_AVX2_FORMS
// Eight samples at a time where the processor has AVX2, the rest of a block
// that is not a multiple of eight one at a time: the same single-precision
// sums, bus plus input, and the same copies. The block of 64, the usual one,
// has its own copy without the tail loops.
//
// The wide forms are the calc functions themselves, compiled for their
// instruction set: a trampoline compiled without it could not inline them,
// and every block would pay a second call per writer.
template <bool kMix, bool kBlock64>
QX_AVX2_FUNCTION void busWrite_avx2(Unit* inUnit, int inNumSamples)
{
    if constexpr (kBlock64)
        inNumSamples = 64;
    IOUnit* unit = static_cast<IOUnit*>(inUnit);
    const AudioOutSpan span = audioOutSpan(unit);
    float* bus = span.bus;
    if constexpr (kMix && kBlock64) {
        // Two channels that both mix, the stereo voice's usual block: one
        // pass over both, each input read once where they are the same.
        if (span.served == 2 && span.touched[0] == span.counter && span.touched[1] == span.counter) {
            const float* in0 = span.inBuf[0];
            const float* in1 = span.inBuf[1];
            float* bus1 = bus + span.length;
            if (in0 == in1) {
                for (int i = 0; i < 64; i += 8) {
                    const __m256 x = _mm256_loadu_ps(in0 + i);
                    const __m256 a = _mm256_add_ps(_mm256_loadu_ps(bus + i), x);
                    const __m256 b = _mm256_add_ps(_mm256_loadu_ps(bus1 + i), x);
                    _mm256_storeu_ps(bus + i, a);
                    _mm256_storeu_ps(bus1 + i, b);
                }
            } else {
                for (int i = 0; i < 64; i += 8) {
                    const __m256 a = _mm256_add_ps(_mm256_loadu_ps(bus + i), _mm256_loadu_ps(in0 + i));
                    const __m256 b = _mm256_add_ps(_mm256_loadu_ps(bus1 + i), _mm256_loadu_ps(in1 + i));
                    _mm256_storeu_ps(bus + i, a);
                    _mm256_storeu_ps(bus1 + i, b);
                }
            }
            return;
        }
    }
    const int wide = inNumSamples & ~7;
    for (uint32 j = 0; j < span.served; ++j, bus += span.length) {
        const float* in = span.inBuf[j];
        if (kMix && span.touched[j] == span.counter) {
            for (int i = 0; i < wide; i += 8)
                _mm256_storeu_ps(bus + i, _mm256_add_ps(_mm256_loadu_ps(bus + i), _mm256_loadu_ps(in + i)));
            if constexpr (!kBlock64)
                for (int i = wide; i < inNumSamples; ++i)
                    bus[i] += in[i];
        } else {
            for (int i = 0; i < wide; i += 8)
                _mm256_storeu_ps(bus + i, _mm256_loadu_ps(in + i));
            if constexpr (!kBlock64)
                for (int i = wide; i < inNumSamples; ++i)
                    bus[i] = in[i];
            span.touched[j] = span.counter;
        }
    }
}

// Sixteen samples at a time where the processor has AVX-512, then eight,
// then one at a time: the same single-precision sums and copies as every
// other form. The block of 64 has its own copy without the tail loops, whose
// set-up costs more than the four sums.
template <bool kMix, bool kBlock64>
QX_AVX512_FUNCTION void busWrite_avx512(Unit* inUnit, int inNumSamples)
{
    if constexpr (kBlock64)
        inNumSamples = 64;
    IOUnit* unit = static_cast<IOUnit*>(inUnit);
    const AudioOutSpan span = audioOutSpan(unit);
    float* bus = span.bus;
    const int wide16 = inNumSamples & ~15;
    const int wide8 = inNumSamples & ~7;
    for (uint32 j = 0; j < span.served; ++j, bus += span.length) {
        const float* in = span.inBuf[j];
        if (kMix && span.touched[j] == span.counter) {
            for (int i = 0; i < wide16; i += 16)
                _mm512_storeu_ps(bus + i, _mm512_add_ps(_mm512_loadu_ps(bus + i), _mm512_loadu_ps(in + i)));
            for (int i = wide16; i < wide8; i += 8)
                _mm256_storeu_ps(bus + i, _mm256_add_ps(_mm256_loadu_ps(bus + i), _mm256_loadu_ps(in + i)));
            for (int i = wide8; i < inNumSamples; ++i)
                bus[i] += in[i];
        } else {
            for (int i = 0; i < wide16; i += 16)
                _mm512_storeu_ps(bus + i, _mm512_loadu_ps(in + i));
            for (int i = wide16; i < inNumSamples; ++i)
                bus[i] = in[i];
            span.touched[j] = span.counter;
        }
    }
}
#endif

template <bool kMix>
void busWrite_k(IOUnit* unit, int)
{
    const uint32 numChannels = unit->mNumInputs - 1;
    updateSpan(unit, unit->mInBuf[0][0], numChannels, false);
    const uint32 served = servedControl(unit, numChannels);
    const int32 counter = unit->mWorld->mBufCounter;
    float* bus = unit->m_bus;
    int32* touched = unit->m_busTouched;
    float** inBuf = unit->mInBuf + 1;
    for (uint32 j = 0; j < served; ++j) {
        const float in = inBuf[j][0];
        if (kMix && touched[j] == counter) {
            bus[j] += in;
        } else {
            bus[j] = in;
            touched[j] = counter;
        }
    }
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

// One tick of a reblocked synth covers m world samples from t * m on; the
// synth sample written to world sample k of the slice is up * k. Out's first
// tick of a block clears a bus no writer has stamped yet, so that its slices
// add to silence; ReplaceOut writes over its slice and stamps the bus.
template <bool kMix>
void busWrite_a_reblock(IOUnit* unit, int inNumSamples)
{
    auto [served, counter, length, tick, up, m, bus, touched] = reblockSlice(unit, 1, inNumSamples);
    for (uint32 j = 0; j < served; ++j, bus += length) {
        const float* in = unit->mInBuf[j + 1];
        float* out = bus + tick * m;
        if constexpr (kMix) {
            if (tick == 0 && touched[j] != counter) {
                touched[j] = counter;
                zeroFill(bus, length);
            }
            if (up == 1) {
                addBlock(out, in, m);
            } else {
                for (int32 k = 0; k < m; ++k)
                    out[k] += in[k * up];
            }
        } else {
            if (up == 1) {
                copyBlock(out, in, m);
            } else {
                for (int32 k = 0; k < m; ++k)
                    out[k] = in[k * up];
            }
            touched[j] = counter;
        }
    }
}

// The forms of Out (kMix) and ReplaceOut: at audio rate the reblocked
// synth's form, then the whole-block forms, widest first.
template <bool kMix>
constexpr WriterForm kBusWriteAudio[] = {
    {calcOf<&busWrite_a_reblock<kMix>>, CpuFlag::none, BlockFit::reblocked},
#if QX_HAVE_AVX2_FORMS
    {&busWrite_avx512<kMix, true>, CpuFlag::avx512, BlockFit::exactly64},
    {&busWrite_avx512<kMix, false>, CpuFlag::avx512, BlockFit::any},
    {&busWrite_avx2<kMix, true>, CpuFlag::avx2, BlockFit::exactly64},
    {&busWrite_avx2<kMix, false>, CpuFlag::avx2, BlockFit::any},
#endif
    {calcOf<&busWrite_t<kMix, vkit::unrolled_64>>, CpuFlag::none, BlockFit::exactly64},
    {calcOf<&busWrite_t<kMix, vkit::unrolled>>, CpuFlag::none, BlockFit::multipleOf16},
    {calcOf<&busWrite_t<kMix, vkit::scalar>>, CpuFlag::none, BlockFit::any},
};

template <bool kMix>
constexpr WriterForm kBusWriteControl[] = {
    {calcOf<&onFirstTick<IOUnit, &busWrite_k<kMix>>>, CpuFlag::none, BlockFit::reblocked},
    {calcOf<&busWrite_k<kMix>>, CpuFlag::none, BlockFit::any},
};

constexpr WriterForms kOutForms = {1, kBusWriteAudio<true>, kBusWriteControl<true>};

void Out_Ctor(IOUnit* unit) { startWriter(unit, kOutForms); }

// ------------------------------------------------------------ ReplaceOut

constexpr WriterForms kReplaceOutForms = {1, kBusWriteAudio<false>, kBusWriteControl<false>};

void ReplaceOut_Ctor(IOUnit* unit) { startWriter(unit, kReplaceOutForms); }

// ------------------------------------------------------------ XOut

// The plain loop mixes as out + x (in - out); the vector form as
// out (1 - x) + in x. Each is rounded operation by operation as written.
struct XFadeMixVector {
    template <class T>
    VKIT_INLINE T operator()(const T& out, const T& in, const T& x) const
    {
        return out * (T(1.f) - x) + in * x;
    }
};

template <bool Vector>
inline float xfadeMix(float out, float in, float x)
{
    if constexpr (Vector)
        return out * (1.f - x) + in * x;
    else
        return out + x * (in - out);
}

template <int Form>
void XOut_next_a_t(XOut* unit, int inNumSamples)
{
    constexpr bool vector = Form != vkit::scalar;
    const uint32 numChannels = unit->mNumInputs - 2;
    updateSpan(unit, unit->mInBuf[0][0], numChannels, true);
    const uint32 served = servedAudio(unit, numChannels);
    World* world = unit->mWorld;
    const int32 counter = world->mBufCounter;
    const size_t length = static_cast<size_t>(world->mBufLength);
    const int32 n = inNumSamples;
    const unsigned un = static_cast<unsigned>(inNumSamples);
    float* bus = unit->m_bus;
    int32* touched = unit->m_busTouched;
    float** inBuf = unit->mInBuf + 2;

    const float x1 = unit->mInBuf[1][0];
    const float x0 = unit->m_xfade;
    if (x1 != x0) {
        const float slope = (x1 - x0) * static_cast<float>(unit->mRate->mSlopeFactor);
        for (uint32 j = 0; j < served; ++j, bus += length) {
            const float* in = inBuf[j];
            float x = x0;
            if (touched[j] == counter) {
                for (int32 k = 0; k < n; ++k) {
                    bus[k] = xfadeMix<vector>(bus[k], in[k], x);
                    x += slope;
                }
            } else {
                for (int32 k = 0; k < n; ++k) {
                    bus[k] = x * in[k];
                    x += slope;
                }
                touched[j] = counter;
            }
        }
    } else if (x0 == 1.f) {
        for (uint32 j = 0; j < served; ++j, bus += length) {
            vkit::copy_vec<Form>(bus, inBuf[j], un);
            touched[j] = counter;
        }
    } else if (x0 != 0.f) {
        for (uint32 j = 0; j < served; ++j, bus += length) {
            const float* in = inBuf[j];
            if (touched[j] == counter) {
                if constexpr (vector) {
                    vkit::apply_vec<Form>(bus, un, XFadeMixVector{}, bus, in, x0);
                } else {
                    for (int32 k = 0; k < n; ++k)
                        bus[k] = xfadeMix<false>(bus[k], in[k], x0);
                }
            } else {
                vkit::times_vec<Form>(bus, in, x0, un);
                touched[j] = counter;
            }
        }
    }
    unit->m_xfade = x1;
}

void XOut_next_a(XOut* unit, int n) { XOut_next_a_t<vkit::scalar>(unit, n); }
void XOut_next_a_simd(XOut* unit, int n) { XOut_next_a_t<vkit::unrolled>(unit, n); }

void XOut_next_k(XOut* unit, int)
{
    const uint32 numChannels = unit->mNumInputs - 2;
    updateSpan(unit, unit->mInBuf[0][0], numChannels, false);
    const uint32 served = servedControl(unit, numChannels);
    const int32 counter = unit->mWorld->mBufCounter;
    const float x = unit->mInBuf[1][0];
    float* bus = unit->m_bus;
    int32* touched = unit->m_busTouched;
    for (uint32 j = 0; j < served; ++j) {
        const float in = unit->mInBuf[j + 2][0];
        if (touched[j] == counter) {
            bus[j] = bus[j] + x * (in - bus[j]);
        } else {
            bus[j] = x * in;
            touched[j] = counter;
        }
    }
}

void XOut_next_a_reblock(XOut* unit, int inNumSamples)
{
    auto [served, counter, length, tick, up, m, bus, touched] = reblockSlice(unit, 2, inNumSamples);

    const float x1 = unit->mInBuf[1][0];
    const float x0 = unit->m_xfade;
    const bool ramp = x1 != x0;
    if (!ramp && x0 == 0.f) {
        unit->m_xfade = x1;
        return;
    }
    const bool replace = !ramp && x0 == 1.f;
    const float slope =
        ramp ? static_cast<float>(up) * ((x1 - x0) * static_cast<float>(unit->mRate->mSlopeFactor)) : 0.f;
    for (uint32 j = 0; j < served; ++j, bus += length) {
        const float* in = unit->mInBuf[j + 2];
        float* out = bus + tick * m;
        if (replace) {
            for (int32 k = 0; k < m; ++k)
                out[k] = in[k * up];
            touched[j] = counter;
            continue;
        }
        if (tick == 0 && touched[j] != counter) {
            touched[j] = counter;
            zeroFill(bus, length);
        }
        float x = x0;
        for (int32 k = 0; k < m; ++k) {
            out[k] = out[k] + x * (in[k * up] - out[k]);
            x += slope;
        }
    }
    unit->m_xfade = x1;
}

// XOut's rows stop at the unrolled form: no wider form is written for it,
// and one would have to keep the unrolled form's order of rounding, which
// is not the plain loop's.
constexpr WriterForm kXOutAudio[] = {
    {calcOf<&XOut_next_a_reblock>, CpuFlag::none, BlockFit::reblocked},
    {calcOf<&XOut_next_a_simd>, CpuFlag::none, BlockFit::multipleOf16},
    {calcOf<&XOut_next_a>, CpuFlag::none, BlockFit::any},
};
constexpr WriterForm kXOutControl[] = {
    {calcOf<&onFirstTick<XOut, &XOut_next_k>>, CpuFlag::none, BlockFit::reblocked},
    {calcOf<&XOut_next_k>, CpuFlag::none, BlockFit::any},
};
constexpr WriterForms kXOutForms = {2, kXOutAudio, kXOutControl};

void XOut_Ctor(XOut* unit)
{
    if (startWriter(unit, kXOutForms))
        unit->m_xfade = unit->mInBuf[1][0];
}

// ------------------------------------------------------------ OffsetOut

// The synth's start position inside the block, kept inside the block so the
// carry area and the slices always fit.
inline int32 synthOffset(const Unit* unit)
{
    const int32 offset = unit->mParent->mSampleOffset;
    const int32 length = unit->mWorld->mBufLength;
    return offset < 0 ? 0 : (offset > length ? length : offset);
}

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

// ------------------------------------------------------------ LocalIn / LocalOut

// Stamp of the current calculation: the block counter in a plain synth, one
// step per tick in a reblocked one.
inline int64 localStamp(const Unit* unit)
{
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
        const int32 low = static_cast<int32>(static_cast<uint32>(static_cast<uint64>(touched[j])));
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
    for (uint32 j = 0; j < numChannels; ++j)
        unit->m_busTouched[j] = -1;

    Unit** owner = audio ? &unit->mParent->mLocalAudioBusUnit : &unit->mParent->mLocalControlBusUnit;
    if (*owner) {
        // One local bus per rate and synth: a second reader stays silent.
        unit->mCalcFunc = ft->fClearUnitOutputs;
        ft->fClearUnitOutputs(unit, 1);
        return;
    }
    *owner = unit;

    const bool reblocked = isReblocked(unit);
    if (audio) {
        if (reblocked)
            unit->mCalcFunc = calcOf<&LocalIn_next_a_reblock>;
        else if (unit->mBufLength == 64)
            unit->mCalcFunc = calcOf<&LocalIn_next_a_simd_64>;
        else if ((unit->mBufLength & 15) == 0)
            unit->mCalcFunc = calcOf<&LocalIn_next_a_simd>;
        else
            unit->mCalcFunc = calcOf<&LocalIn_next_a>;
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
    if (unit->m_realData)
        ft->fRTFree(unit->mWorld, unit->m_realData);
    unit->m_realData = nullptr;
}

// ------------------------------------------------------------ In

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
    if (unit->mParent->mTickCounter != 0)
        return;
    const World* world = unit->mWorld;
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
    unit->m_busTouchedCache = nullptr;
    if (unit->mNumInputs < 1) {
        failUnit(unit);
        return;
    }
    const uint32 numChannels = unit->mNumOutputs;
    if (unit->mCalcRate == calc_FullRate) {
        audioSpanAtZero(unit, std::nanf(""));
        if (isReblocked(unit)) {
            if (numChannels > 0) {
                unit->m_busTouchedCache =
                    static_cast<int32*>(ft->fRTAlloc(unit->mWorld, numChannels * sizeof(int32)));
                if (!unit->m_busTouchedCache) {
                    allocFailed(unit, "In_Ctor");
                    return;
                }
                std::memset(unit->m_busTouchedCache, 0xFF, numChannels * sizeof(int32));
            }
            unit->mCalcFunc = calcOf<&In_next_a_reblock>;
        } else if (unit->mBufLength == 64) {
            unit->mCalcFunc = calcOf<&In_next_a_simd_64>;
        } else if ((unit->mBufLength & 15) == 0) {
            unit->mCalcFunc = calcOf<&In_next_a_simd>;
        } else {
            unit->mCalcFunc = calcOf<&In_next_a>;
        }
        In_next_a(unit, 1);
    } else {
        // The index is taken at once; an index that does not fit starts on bus 0.
        const float index = unit->mInBuf[0][0];
        const int32 first = qx_float_to_int32(index);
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

// Each written block of a bus reaches the output once: in the block it was
// written when the writer ran first, else (still on the bus) in the next.
void InFeedback_next_a(InFeedback* unit, int inNumSamples)
{
    const uint32 numChannels = unit->mNumOutputs;
    bool* used = unit->m_busUsedInPrevCycle;
    const float index = unit->mInBuf[0][0];
    if (index != unit->m_fbusChannel) {
        for (uint32 j = 0; j < numChannels; ++j)
            used[j] = false;
        updateSpan(unit, index, numChannels, true);
    }
    const uint32 served = servedAudio(unit, numChannels);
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
        used[j] = false;
    }
}

void InFeedback_next_a_reblock(InFeedback* unit, int inNumSamples)
{
    const uint32 numChannels = unit->mNumOutputs;
    bool* used = unit->m_busUsedInPrevCycle;
    const float index = unit->mInBuf[0][0];
    if (index != unit->m_fbusChannel) {
        for (uint32 j = 0; j < numChannels; ++j)
            used[j] = false;
        updateSpan(unit, index, numChannels, true);
    }
    const uint32 served = servedAudio(unit, numChannels);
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
    unit->mCalcFunc(unit, 1);
}

void InFeedback_Dtor(InFeedback* unit)
{
    if (unit->m_busUsedInPrevCycle && unit->m_busUsedInPrevCycle != unit->m_smallVec)
        ft->fRTFree(unit->mWorld, unit->m_busUsedInPrevCycle);
    unit->m_busUsedInPrevCycle = nullptr;
    In_Dtor(unit);
}

// ------------------------------------------------------------ LagIn

constexpr uint32 kLagInChannels = 16;

inline float flushLag(float inValue)
{
    const float magnitude = std::fabs(inValue);
    return (magnitude > 1e-15f && magnitude < 1e15f) ? inValue : 0.f;
}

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
        const float y = flushLag(x + b1 * (unit->m_y1[j] - x));
        unit->m_y1[j] = y;
        unit->mOutBuf[j][0] = y;
    }
    for (uint32 j = smoothed; j < numChannels; ++j)
        unit->mOutBuf[j][0] = 0.f;
}

void LagIn_next_k_reblock(LagIn* unit, int n)
{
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
    unit->m_b1 = lag == 0.0 ? 0.f : static_cast<float>(qx_fall60(1.0, lag * controlRate));

    controlSpanAtZero(unit, -1.f);
    const uint32 numChannels = unit->mNumOutputs;
    updateSpan(unit, unit->mInBuf[0][0], numChannels, false);
    const uint32 served = servedControl(unit, numChannels);
    const uint32 smoothed = lagInSmoothed(unit);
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
    for (uint32 j = 0; j < numChannels; ++j)
        unit->mOutBuf[j][0] = (j < served && touched[j] == counter) ? bus[j] : 0.f;
}

void InTrig_next_k_reblock(IOUnit* unit, int n)
{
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
    if (unit->mCalcRate == calc_FullRate) {
        unit->mCalcFunc = ft->fClearUnitOutputs;
        ft->fClearUnitOutputs(unit, 1);
        return;
    }
    controlSpanAtZero(unit, -1.f);
    unit->mCalcFunc = isReblocked(unit) ? calcOf<&InTrig_next_k_reblock> : calcOf<&InTrig_next_k>;
    InTrig_next_k(unit, 1);
}

// ------------------------------------------------------------ SharedOut / SharedIn

// Moves the span when the index changed and fits; returns how many of the
// N controls from the span lie inside the array.
template <class T>
inline uint32 updateSharedSpan(T* unit, uint32 inNumChannels)
{
    World* world = unit->mWorld;
    const uint32 count = world->mNumSharedControls > 0 ? static_cast<uint32>(world->mNumSharedControls) : 0u;
    const float index = unit->mInBuf[0][0];
    if (index != unit->m_fbusChannel) {
        unit->m_fbusChannel = index;
        const int32 first = qx_float_to_int32(index);
        if (first >= 0 && static_cast<uint64>(first) + inNumChannels <= count && world->mSharedControls)
            unit->m_bus = world->mSharedControls + first;
    }
    if (!unit->m_bus || !world->mSharedControls)
        return 0;
    const ptrdiff_t first = unit->m_bus - world->mSharedControls;
    if (first < 0 || static_cast<uint64>(first) >= count)
        return 0;
    const uint32 room = count - static_cast<uint32>(first);
    return room < inNumChannels ? room : inNumChannels;
}

void SharedOut_next_k(SharedOut* unit, int)
{
    const uint32 numChannels = unit->mNumInputs - 1;
    const uint32 room = updateSharedSpan(unit, numChannels);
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

template <auto Ctor>
void defineUnit(InterfaceTable* inTable, const char* inName, size_t inSize)
{
    inTable->fDefineUnit(inName, inSize, &UnitFn<Ctor>::run, nullptr, 0);
}

template <auto Ctor, auto Dtor>
void defineUnit(InterfaceTable* inTable, const char* inName, size_t inSize)
{
    inTable->fDefineUnit(inName, inSize, &UnitFn<Ctor>::run, &UnitFn<Dtor>::run, 0);
}

} // namespace
} // namespace io_bus_file

// The inputs each kind of the family reads, the least for a kind with a
// variable list: a definition that gives one fewer is refused when loaded.
static const UnitInputCount kIOInputs[] = {
    {"OffsetOut", 1}, {"LocalIn", 1}, {"XOut", 2}, {"LagControl", 1}, {"AudioControl", 0}, {"Control", 0},
    {"TrigControl", 0}, {"ReplaceOut", 1}, {"Out", 1}, {"LocalOut", 0}, {"In", 1}, {"LagIn", 2},
    {"InFeedback", 1}, {"InTrig", 1}, {"SharedOut", 1}, {"SharedIn", 1}
};

void IO_Load(InterfaceTable* inTable)
{
    io_bus_file::ft = inTable;
    io_bus_file::defineUnit<&io_bus_file::OffsetOut_Ctor, &io_bus_file::OffsetOut_Dtor>(inTable, "OffsetOut", sizeof(io_bus_file::OffsetOut));
    io_bus_file::defineUnit<&io_bus_file::LocalIn_Ctor, &io_bus_file::LocalIn_Dtor>(inTable, "LocalIn", sizeof(io_bus_file::LocalIn));
    io_bus_file::defineUnit<&io_bus_file::XOut_Ctor>(inTable, "XOut", sizeof(io_bus_file::XOut));
    IOUGens_DefineControl(inTable, "LagControl");
    IOUGens_DefineControl(inTable, "AudioControl");
    IOUGens_DefineControl(inTable, "Control");
    IOUGens_DefineControl(inTable, "TrigControl");
    io_bus_file::defineUnit<&io_bus_file::ReplaceOut_Ctor>(inTable, "ReplaceOut", sizeof(io_bus_file::IOUnit));
    io_bus_file::defineUnit<&io_bus_file::Out_Ctor>(inTable, "Out", sizeof(io_bus_file::IOUnit));
    io_bus_file::defineUnit<&io_bus_file::LocalOut_Ctor>(inTable, "LocalOut", sizeof(Unit));
    io_bus_file::defineUnit<&io_bus_file::In_Ctor, &io_bus_file::In_Dtor>(inTable, "In", sizeof(io_bus_file::In));
    io_bus_file::defineUnit<&io_bus_file::LagIn_Ctor>(inTable, "LagIn", sizeof(io_bus_file::LagIn));
    io_bus_file::defineUnit<&io_bus_file::InFeedback_Ctor, &io_bus_file::InFeedback_Dtor>(inTable, "InFeedback", sizeof(io_bus_file::InFeedback));
    io_bus_file::defineUnit<&io_bus_file::InTrig_Ctor>(inTable, "InTrig", sizeof(io_bus_file::IOUnit));
    io_bus_file::defineUnit<&io_bus_file::SharedOut_Ctor>(inTable, "SharedOut", sizeof(io_bus_file::SharedOut));
    io_bus_file::defineUnit<&io_bus_file::SharedIn_Ctor>(inTable, "SharedIn", sizeof(io_bus_file::SharedIn));
    DeclareUnitInputs(kIOInputs);
}

// The audio-rate forms of Out or ReplaceOut that this processor runs on a
// whole block of inLength, first choice first, the plain loop last; how
// many there are. For the tests that hold every wider form to the plain one.
int IOUGens_WholeBlockForms(const char* inKind, int32 inLength, UnitCalcFunc* outForms, int inMax)
{
    using namespace io_bus_file;
    const std::string_view kind = inKind;
    const WriterForms* forms = kind == "Out" ? &kOutForms : kind == "ReplaceOut" ? &kReplaceOutForms : nullptr;
    int count = 0;
    if (forms)
        for (const WriterForm& form : forms->audio)
            if (count < inMax && blockFits(form.fit, false, inLength) && cpuHas(form.cpu))
                outForms[count++] = form.calc;
    return count;
}
