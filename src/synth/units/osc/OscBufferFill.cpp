// Buffer fills of the oscillator family ("/b_gen"): sums of sines and of
// Chebyshev polynomials, plain or in the interpolating wavetable format, peak
// normalisation, copying between buffers and the Cantor-set marker.
//
// The sums are built in the buffer itself: every value is formed in double
// precision from the buffer's present float and stored back as float, which
// is what a separate scratch copy would give, without taking memory on the
// thread that runs the fill.

#include "synth/units/osc/OscFamily.h"
#include "synth/server/QX_MsgIter.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace osc_ugens {
namespace osc_buffer_fill_file {
namespace {

enum { flag_Normalize = 1, flag_Wavetable = 2, flag_Clear = 4 };

// Adds f(x_0) .. f(x_{S-1}) as plain samples, or f(x_0) .. f(x_N) in the
// wavetable form; next() yields the values one after the other.
template <class Gen>
void addComponent(float* data, int32 S, bool wavetable, Gen&& next)
{
    if (!wavetable) {
        for (int32 i = 0; i < S; ++i)
            data[i] = static_cast<float>(static_cast<double>(data[i]) + next());
        return;
    }
    const int32 N = S >> 1;
    if (N <= 0)
        return;
    double cur = next();
    for (int32 i = 0; i < N; ++i) {
        const double nxt = next();
        float* pair = data + 2 * i;
        pair[0] = static_cast<float>(static_cast<double>(pair[0]) + (2.0 * cur - nxt));
        pair[1] = static_cast<float>(static_cast<double>(pair[1]) + (nxt - cur));
        cur = nxt;
    }
}

// Points of a table: the samples, or first + second of each pair.
inline float peakOf(const float* data, int32 S, bool wavetable)
{
    float peak = 0.f;
    if (wavetable) {
        const int32 N = S >> 1;
        for (int32 i = 0; i < N; ++i) {
            const float v = std::fabs(data[2 * i] + data[2 * i + 1]);
            if (v > peak)
                peak = v;
        }
    } else {
        for (int32 i = 0; i < S; ++i) {
            const float v = std::fabs(data[i]);
            if (v > peak)
                peak = v;
        }
    }
    return peak;
}

inline void scaleAll(float* data, int32 S, float factor)
{
    for (int32 i = 0; i < S; ++i)
        data[i] *= factor;
}

inline bool fillable(const SndBuf* buf) { return buf->data && buf->samples > 0; }

// The frame shared by the sum fills: one channel only; flags first; each
// component added unless its amplitude is exactly 0; normalised on request.
template <class Body>
void sumFill(SndBuf* buf, qx_msg_iter* msg, Body&& body)
{
    if (buf->channels != 1 || !fillable(buf))
        return;
    // A first argument that is not a number is passed over as flags 0.
    const int32 flags = msg->remain() ? msg->geti(0) : 0;
    float* data = buf->data;
    const int32 S = buf->samples;
    const bool wavetable = (flags & flag_Wavetable) != 0;
    if (flags & flag_Clear)
        std::memset(data, 0, sizeof(float) * static_cast<size_t>(S));
    body(data, S, wavetable);
    if (flags & flag_Normalize) {
        const float peak = peakOf(data, S, wavetable);
        if (peak != 0.f && peak != 1.f)
            scaleAll(data, S, 1.f / peak);
    }
}

// a * sin(phase + i * step) for i = 0, 1, ..., the phase advanced by addition.
void addSine(float* data, int32 S, bool wavetable, double cycles, double amp, double phase)
{
    const int32 points = wavetable ? (S >> 1) : S;
    if (points <= 0)
        return;
    const double step = twopi * cycles / points;
    double x = phase;
    addComponent(data, S, wavetable, [&] {
        const double v = amp * std::sin(x);
        x += step;
        return v;
    });
}

} // namespace
} // namespace osc_buffer_fill_file

void SineFill1(World*, SndBuf* buf, qx_msg_iter* msg)
{
    osc_buffer_fill_file::sumFill(buf, msg, [&](float* data, int32 S, bool wavetable) {
        for (int32 partial = 1; msg->remain(); ++partial) {
            const float amp = msg->getf(0.f);
            if (amp != 0.f)
                osc_buffer_fill_file::addSine(data, S, wavetable, partial, amp, 0.0);
        }
    });
}

void SineFill2(World*, SndBuf* buf, qx_msg_iter* msg)
{
    osc_buffer_fill_file::sumFill(buf, msg, [&](float* data, int32 S, bool wavetable) {
        while (msg->remain()) {
            const float cycles = msg->getf(0.f);
            const float amp = msg->getf(0.f);
            if (amp != 0.f)
                osc_buffer_fill_file::addSine(data, S, wavetable, cycles, amp, 0.0);
        }
    });
}

void SineFill3(World*, SndBuf* buf, qx_msg_iter* msg)
{
    osc_buffer_fill_file::sumFill(buf, msg, [&](float* data, int32 S, bool wavetable) {
        while (msg->remain()) {
            const float cycles = msg->getf(0.f);
            const float amp = msg->getf(0.f);
            const float phase = msg->getf(0.f);
            if (amp != 0.f)
                osc_buffer_fill_file::addSine(data, S, wavetable, cycles, amp, phase);
        }
    });
}

void ChebyFill(World*, SndBuf* buf, qx_msg_iter* msg)
{
    osc_buffer_fill_file::sumFill(buf, msg, [&](float* data, int32 S, bool wavetable) {
        const int32 points = wavetable ? (S >> 1) : S;
        if (points <= 0)
            return;
        const double step = 2.0 / points;
        for (int32 degree = 1; msg->remain(); ++degree) {
            const float amp = msg->getf(0.f);
            if (amp == 0.f)
                continue;
            // The polynomial's value at 0 is removed so that 0 maps to 0.
            const double offset = -amp * std::cos(degree * pi * 0.5);
            double x = -1.0;
            osc_buffer_fill_file::addComponent(data, S, wavetable, [&] {
                // Repeated addition can carry x a hair past +1 at the last point.
                const double xc = x > 1.0 ? 1.0 : x;
                const double v = offset + amp * std::cos(degree * std::acos(xc));
                x += step;
                return v;
            });
        }
    });
}

void NormalizeBuf(World*, SndBuf* buf, qx_msg_iter* msg)
{
    if (!osc_buffer_fill_file::fillable(buf))
        return;
    const float target = msg->remain() ? msg->getf(0.f) : 1.f;
    const float peak = osc_buffer_fill_file::peakOf(buf->data, buf->samples, false);
    if (peak != 0.f && peak != target)
        osc_buffer_fill_file::scaleAll(buf->data, buf->samples, target / peak);
}

void NormalizeWaveBuf(World*, SndBuf* buf, qx_msg_iter* msg)
{
    if (!osc_buffer_fill_file::fillable(buf))
        return;
    const float target = msg->remain() ? msg->getf(0.f) : 1.f;
    const float peak = osc_buffer_fill_file::peakOf(buf->data, buf->samples, true);
    if (peak != 0.f && peak != target)
        osc_buffer_fill_file::scaleAll(buf->data, buf->samples, target / peak);
}

void CopyBuf(World* world, SndBuf* buf, qx_msg_iter* msg)
{
    int32 to = msg->geti(0);
    const uint32 from_buf = static_cast<uint32>(msg->geti(0));
    int32 from = msg->geti(0);
    const int32 length = msg->geti(0);
    if (!osc_buffer_fill_file::fillable(buf) || world->mNumSndBufs == 0)
        return;

    SndBuf* bufs = world->mSndBufsNonRealTimeMirror ? world->mSndBufsNonRealTimeMirror : world->mSndBufs;
    const SndBuf* src = bufs + (from_buf < world->mNumSndBufs ? from_buf : 0);
    if (src->channels != buf->channels)
        return;
    if (src->frames <= 0 || buf->frames <= 0 || !src->data)
        return;
    from = std::clamp(from, 0, src->frames - 1);
    to = std::clamp(to, 0, buf->frames - 1);
    int64 count = std::min<int64>(int64(buf->frames) - to, int64(src->frames) - from);
    if (length >= 0)
        count = std::min<int64>(count, length);
    if (count <= 0)
        return;
    const size_t channels = static_cast<size_t>(buf->channels);
    // memmove: the source may be this very buffer, with overlapping ranges.
    std::memmove(buf->data + size_t(to) * channels, src->data + size_t(from) * channels,
                 size_t(count) * channels * sizeof(float));
}

void CantorFill(World*, SndBuf* buf, qx_msg_iter*)
{
    if (!osc_buffer_fill_file::fillable(buf))
        return;
    float* data = buf->data;
    const int32 S = buf->samples;
    for (int32 i = 0; i < S; ++i) {
        // Marked when no base-3 digit of i is 1.
        int32 j = i;
        for (;;) {
            if (j % 3 == 1)
                break;
            if (j < 3) {
                data[i] += 1.f;
                break;
            }
            j /= 3;
        }
    }
}

void defineBufGens()
{
    ft->fDefineBufGen("cheby", &ChebyFill);
    ft->fDefineBufGen("sine1", &SineFill1);
    ft->fDefineBufGen("sine2", &SineFill2);
    ft->fDefineBufGen("sine3", &SineFill3);
    ft->fDefineBufGen("normalize", &NormalizeBuf);
    ft->fDefineBufGen("wnormalize", &NormalizeWaveBuf);
    ft->fDefineBufGen("copy", &CopyBuf);
    ft->fDefineBufGen("cantorFill", &CantorFill);
}

} // namespace osc_ugens
