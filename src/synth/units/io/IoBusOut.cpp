// Out and ReplaceOut: the audio and control writers that add to or write
// over the buses, each with its rows of forms, widest first.

#include "synth/units/io/IoBus.h"
#include "QX_RenderForms.h"
#include "vkit/vkit.h"

#include <cstddef>
#include <cstdint>
#include <string_view>
#if QX_HAVE_AVX2_FORMS
#include <immintrin.h>
#endif

namespace io_bus {
namespace io_bus_out_file {
namespace {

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

// The count of channels served is kept while the span holds; the plain
// render (QX_RenderForms.h) works it out every block.
inline AudioOutSpan audioOutSpan(IOUnit* unit)
{
    const uint32 numChannels = unit->mNumInputs - 1;
    if (updateSpan(unit, unit->mInBuf[0][0], numChannels, true) || !QX_FastForm(kQXFast_KeptCounts)) [[unlikely]]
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

} // namespace
} // namespace io_bus_out_file

void defineOutUnits(InterfaceTable* inTable)
{
    defineUnit<&io_bus_out_file::ReplaceOut_Ctor>(inTable, "ReplaceOut", sizeof(IOUnit));
    defineUnit<&io_bus_out_file::Out_Ctor>(inTable, "Out", sizeof(IOUnit));
}

} // namespace io_bus

// The audio-rate forms of Out or ReplaceOut that this processor runs on a
// whole block of inLength, first choice first, the plain loop last; how
// many there are. For the tests that hold every wider form to the plain one.
int IOUGens_WholeBlockForms(const char* inKind, int32 inLength, UnitCalcFunc* outForms, int inMax)
{
    using namespace io_bus;
    using namespace io_bus::io_bus_out_file;
    const std::string_view kind = inKind;
    const WriterForms* forms = kind == "Out" ? &kOutForms : kind == "ReplaceOut" ? &kReplaceOutForms : nullptr;
    int count = 0;
    if (forms)
        for (const WriterForm& form : forms->audio)
            if (count < inMax && blockFits(form.fit, false, inLength) && vector_forms::cpuHas(form.cpu))
                outForms[count++] = form.calc;
    return count;
}
