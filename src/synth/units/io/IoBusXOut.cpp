// XOut: a writer that crossfades its inputs into what the buses hold.

#include "synth/units/io/IoBus.h"
#include "vkit/vkit.h"

namespace io_bus {
namespace io_bus_xout_file {
namespace {

// The plain loop mixes as out + x (in - out); the vector form as
// out (1 - x) + in x. Each is rounded operation by operation as written.
struct XFadeMixVector {
    template <class T>
    VKIT_INLINE T operator()(const T& out, const T& in, const T& x) const
    {
        return out * (T(1.f) - x) + in * x;
    }
};

// Both forms agree up to rounding: out = 0.5, in = 1, x = 0.25 gives 0.375 + 0.25 = 0.625 one way
// and 0.5 + 0.25 * 0.5 = 0.625 the other.
template <bool Vector>
inline float xfadeMix(float out, float in, float x)
{
    if constexpr (Vector)
        return out * (1.f - x) + in * x;
    else
        return out + x * (in - out);
}

// Input 0 names the bus, input 1 is the fade level, and the channels follow from input 2. A
// changed level is ramped across the block, while a steady one takes a cheaper path. A channel
// whose touched stamp differs from the counter has not been written in this block; its samples are
// old and count as silence.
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
        // Change of level per sample. With a slope factor of 1/64, a move from 0 to 1 adds 1/64
        // each time: the last sample of a 64-sample block uses 63/64, and the next block starts at
        // 1.
        const float slope = (x1 - x0) * static_cast<float>(unit->mRate->mSlopeFactor);
        for (uint32 j = 0; j < served; ++j, bus += length) {
            const float* in = inBuf[j];
            // Each channel restarts at x0, so that all of them follow the same ramp.
            float x = x0;
            if (touched[j] == counter) {
                for (int32 k = 0; k < n; ++k) {
                    bus[k] = xfadeMix<vector>(bus[k], in[k], x);
                    x += slope;
                }
            } else {
                for (int32 k = 0; k < n; ++k) {
                    // Mixing with silence leaves only x * in; the old bus samples must not be read
                    // here.
                    bus[k] = x * in[k];
                    x += slope;
                }
                touched[j] = counter;
            }
        }
    } else if (x0 == 1.f) {
        // At a steady level of 1 the input replaces the bus, so it makes no difference whether the
        // channel was written before. A steady 0 matches no branch and leaves both samples and
        // stamps alone.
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
                // The stamp tells a later writer of this block to mix with these samples and not
                // overwrite them.
                touched[j] = counter;
            }
        }
    }
    // Stores the target itself and not the summed x, so rounding in the ramp does not carry over
    // into the next block.
    unit->m_xfade = x1;
}

void XOut_next_a(XOut* unit, int n) { XOut_next_a_t<vkit::scalar>(unit, n); }
void XOut_next_a_simd(XOut* unit, int n) { XOut_next_a_t<vkit::unrolled>(unit, n); }

// The control form writes one value per channel and does not ramp, so m_xfade plays no part. An
// unwritten channel is set and stamped even at level 0, where it becomes 0.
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

// Each tick fills its own slice of m bus samples and takes every up-th input sample. With up = 2
// and m = 32, tick 1 writes bus samples 32 to 63 from inputs 0, 2, ... 62.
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
    // The loops below step up synth samples at a time, so the slope per written sample is up times
    // the slope per synth sample.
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
        // On the first tick a block that nobody has written yet is cleared whole, so that this
        // slice and those of later ticks mix with silence and not with old samples.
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
    // Starting from the input's present value keeps the first block from fading in from some other
    // level.
    if (startWriter(unit, kXOutForms))
        unit->m_xfade = unit->mInBuf[1][0];
}

} // namespace
} // namespace io_bus_xout_file

void defineXOutUnits(InterfaceTable* inTable)
{
    defineUnit<&io_bus_xout_file::XOut_Ctor>(inTable, "XOut", sizeof(XOut));
}

} // namespace io_bus
