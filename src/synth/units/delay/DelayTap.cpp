// Multi-tap delay over a client's single-channel buffer: DelTapWr writes
// the ring and streams its write positions (as integer bits) to any number
// of DelTapRd readers, each reading at its own delay behind them.

#include "synth/units/delay/DelayFamily.h"

#include "vkit/vkit.h"

#include <bit>
#include <cmath>
#include <cstring>

namespace delay_ugens {
namespace delay_tap_file {
namespace {

using buffer_access::cubicinterp;
using buffer_access::lookupBuffer;

struct DelTapWr : public Unit {
    SndBuf* m_buf;
    float m_fbufnum;
    // Next frame to write, kept below the ring length at the end of each block. The client may
    // supply a shorter buffer between blocks, so it is checked again before use.
    uint32 m_phase;
};

struct DelTapRd : public Unit {
    SndBuf* m_buf;
    float m_fbufnum;
    // Delay in samples, not seconds. Only the control-rate path reads and updates it; the
    // audio-rate path computes the delay afresh for each sample.
    float m_delTime;
};

// Sample memory and exactly one channel; null (after silencing the unit)
// for anything else.
template <class U>
SndBuf* tapBuffer(U* u, int n)
{
    // This runs on every block, so a unit that was silenced for lack of a usable buffer carries on
    // once one is found.
    SndBuf* buf = lookupBuffer(u, in0(u, 0));
    if (!buffer_access::hasData(buf) || buf->channels != 1) {
        u->mDone = 1;
        ft->fClearUnitOutputs(u, n);
        return nullptr;
    }
    return buf;
}

// Copies the bits instead of converting the value: a float counts whole numbers exactly only up to
// 16777216, so frame 16777217 would be lost. Arithmetic on this signal would destroy the position.
inline float positionBits(uint32 p) { return std::bit_cast<float>(p); }

template <bool kSimd>
void delTapWrNext(Unit* inUnit, int n)
{
    auto* u = static_cast<DelTapWr*>(inUnit);
    SndBuf* buf = tapBuffer(u, n);
    if (!buf)
        return;
    const uint32 S = static_cast<uint32>(buf->samples);
    float* d = buf->data;
    const float* x = in(u, 1);
    const bool audio = isAudio(u, 1);
    float* o = out(u, 0);
    uint32 phase = u->m_phase;
    if (phase >= S) // the buffer shrank under the writer
        phase %= S;
    // The sum is taken in 64 bits so it cannot overflow. Ending exactly at the end is allowed:
    // phase 960 with n 64 and S 1024 fills frames 960 to 1023, then phase returns to 0. A
    // control-rate input has one value to repeat, so it takes the loop.
    if (audio && uint64_t(phase) + uint64_t(n) <= S) {
        if (kSimd)
            vkit::copyvec_simd(d + phase, x, static_cast<unsigned>(n));
        else
            std::memcpy(d + phase, x, size_t(n) * sizeof(float));
        for (int j = 0; j < n; ++j)
            o[j] = positionBits(phase + uint32(j));
        phase += uint32(n);
        if (phase >= S)
            phase = 0;
    } else {
        for (int j = 0; j < n; ++j) {
            d[phase] = x[audio ? j : 0];
            o[j] = positionBits(phase);
            if (++phase >= S)
                phase = 0;
        }
    }
    u->m_phase = phase;
}

void DelTapWr_next(Unit* u, int n) { delTapWrNext<false>(u, n); }
void DelTapWr_next_simd(Unit* u, int n) { delTapWrNext<true>(u, n); }

void DelTapWr_Ctor(Unit* inUnit)
{
    auto* u = static_cast<DelTapWr*>(inUnit);
    if (!checkWiring(u, 2))
        return;
    u->mCalcFunc = u->mBufLength % 16 == 0 ? DelTapWr_next_simd : DelTapWr_next;
    u->m_fbufnum = -1e9f;
    u->m_phase = 0;
    SndBuf* buf = tapBuffer(u, 1);
    if (!buf)
        return;
    const uint32 S = static_cast<uint32>(buf->samples);
    // Frames not yet written must read as silence, since the readers have no warm-up test. This
    // happens only at construction.
    std::memset(buf->data, 0, size_t(S) * sizeof(float));
    buf->data[0] = in0(u, 1);
    out(u, 0)[0] = positionBits(0);
    // Frame 0 was just written, so the first block starts at frame 1, or at 0 again in a one-frame
    // ring.
    u->m_phase = S == 1 ? 0 : 1;
}

// A read position in [0, S): one wrap covers delays within a buffer length;
// anything further is reduced fully, and what cannot be (NaN) reads frame 0.
inline double wrapPosition(double x, double S)
{
    // With S 1000, position 10 and a delay of 30 samples, -20 becomes 980.
    if (x < 0.0)
        x += S;
    if (x >= S)
        x -= S;
    if (x >= 0.0 && x < S)
        return x;
    // For longer delays, -2500 with S 1000 is -1500 after the single wrap, then -500 here, then
    // 500.
    x = std::fmod(x, S);
    if (x < 0.0)
        x += S;
    // An infinite position turns into NaN in fmod and fails this test too, so tapRead can convert
    // the result to an index.
    return (x >= 0.0 && x < S) ? x : 0.0;
}

// kInterp is the number of frames blended: 1, 2 or 4. x must already lie in [0, S), because its
// whole part indexes the ring directly.
template <int kInterp>
inline float tapRead(const float* d, uint32 S, double x)
{
    const uint32 k = static_cast<uint32>(x);
    if (kInterp == 1)
        return d[k];
    const float f = static_cast<float>(x - static_cast<double>(k));
    // Neighbours wrap around the ring: with S 8 and k 7, the four frames are 6, 7, 0 and 1.
    const uint32 k1 = k + 1 >= S ? k + 1 - S : k + 1;
    if (kInterp == 2)
        return d[k] + f * (d[k1] - d[k]);
    const uint32 km = k == 0 ? S - 1 : k - 1;
    uint32 k2 = k1 + 1 >= S ? k1 + 1 - S : k1 + 1;
    if (k2 >= S)
        k2 = 0;
    return cubicinterp(f, d[km], d[k], d[k1], d[k2]);
}

template <int kInterp, bool kAudio, bool kSimd>
void delTapRdNext(Unit* inUnit, int n)
{
    auto* u = static_cast<DelTapRd*>(inUnit);
    SndBuf* buf = tapBuffer(u, n);
    if (!buf)
        return;
    const uint32 S = static_cast<uint32>(buf->samples);
    const double dS = static_cast<double>(S);
    const float* d = buf->data;
    // Only the block's first position is read; later ones are p0 + i. If the writer wraps from
    // 1023 to 0, p0 + i reaches 1024 and wrapPosition brings it back to 0.
    const uint32 p0 = std::bit_cast<uint32>(in0(u, 1));
    const double sr = u->mRate->mSampleRate;
    float* o = out(u, 0);
    if (kAudio) {
        const float* delayIn = in(u, 2);
        const int step = isAudio(u, 2) ? 1 : 0;
        for (int i = 0; i < n; ++i) {
            const double x = static_cast<double>(p0 + uint32(i)) - static_cast<double>(delayIn[i * step]) * sr;
            o[i] = tapRead<kInterp>(d, S, wrapPosition(x, dS));
        }
        return;
    }
    const float next = in0(u, 2) * static_cast<float>(sr);
    const float cur = u->m_delTime;
    if (next == cur) {
        const double x0 = static_cast<double>(p0) - static_cast<double>(cur);
        if (kInterp == 1 && x0 >= 0.0 && x0 + n <= dS && x0 == std::floor(x0)) {
            // Whole-sample delay without a wrap: one straight copy.
            const float* src = d + static_cast<uint32>(x0);
            if (kSimd)
                vkit::copyvec_simd(o, src, static_cast<unsigned>(n));
            else
                std::memcpy(o, src, size_t(n) * sizeof(float));
            return;
        }
        for (int i = 0; i < n; ++i) {
            const double x = static_cast<double>(p0 + uint32(i)) - static_cast<double>(cur);
            o[i] = tapRead<kInterp>(d, S, wrapPosition(x, dS));
        }
        return;
    }
    // The delay is stepped after each read, so the first sample still uses cur. From 100 to 164
    // with a slope factor of 1/64, the block uses delays 100 to 163.
    const float inc = (next - cur) * static_cast<float>(u->mRate->mSlopeFactor);
    float delay = cur;
    for (int i = 0; i < n; ++i) {
        const double x = static_cast<double>(p0 + uint32(i)) - static_cast<double>(delay);
        o[i] = tapRead<kInterp>(d, S, wrapPosition(x, dS));
        delay += inc;
    }
    // Stores where the ramp ended, not next. If rounding leaves them apart, the following block
    // ramps over the remainder.
    u->m_delTime = cur + static_cast<float>(n) * inc;
}

void DelTapRd_next1_a(Unit* u, int n) { delTapRdNext<1, true, false>(u, n); }
void DelTapRd_next2_a(Unit* u, int n) { delTapRdNext<2, true, false>(u, n); }
void DelTapRd_next4_a(Unit* u, int n) { delTapRdNext<4, true, false>(u, n); }
void DelTapRd_next1_k(Unit* u, int n) { delTapRdNext<1, false, false>(u, n); }
void DelTapRd_next1_k_simd(Unit* u, int n) { delTapRdNext<1, false, true>(u, n); }
void DelTapRd_next2_k(Unit* u, int n) { delTapRdNext<2, false, false>(u, n); }
void DelTapRd_next4_k(Unit* u, int n) { delTapRdNext<4, false, false>(u, n); }

void DelTapRd_Ctor(Unit* inUnit)
{
    auto* u = static_cast<DelTapRd*>(inUnit);
    if (!checkWiring(u, 4))
        return;
    u->m_fbufnum = -1e9f;
    // Starting from the actual delay keeps the first block from ramping out of an unset value.
    u->m_delTime = static_cast<float>(static_cast<double>(in0(u, 2)) * u->mRate->mSampleRate);
    // The interpolation is chosen once, here; values other than 2 and 4 read single frames.
    const int interp = trunc32(in0(u, 3));
    if (isAudio(u, 2)) {
        u->mCalcFunc = interp == 2 ? DelTapRd_next2_a : interp == 4 ? DelTapRd_next4_a : DelTapRd_next1_a;
    } else if (interp == 2) {
        u->mCalcFunc = DelTapRd_next2_k;
    } else if (interp == 4) {
        u->mCalcFunc = DelTapRd_next4_k;
    } else {
        u->mCalcFunc = u->mBufLength % 16 == 0 ? DelTapRd_next1_k_simd : DelTapRd_next1_k;
    }
    // Produces the initial output sample, so it must come after m_delTime and mCalcFunc are set.
    u->mCalcFunc(u, 1);
}

const UnitRow kKinds[] = {
    {"DelTapWr", sizeof(DelTapWr), DelTapWr_Ctor, nullptr, 0},
    {"DelTapRd", sizeof(DelTapRd), DelTapRd_Ctor, nullptr, 0},
};

} // namespace
} // namespace delay_tap_file

std::span<const UnitRow> tapKinds() { return delay_tap_file::kKinds; }

} // namespace delay_ugens
