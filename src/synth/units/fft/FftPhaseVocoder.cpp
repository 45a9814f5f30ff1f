// Phase-vocoder units that reshape spectral frames in place: on one frame
// magnitude thresholds, phase rotations, combs and walls, local peaks,
// smearing, shifting and freezing; on two frames copies, minima and maxima,
// products, quotients, sums and wipes from one frame into the other. Each converts the frame only when it is not yet in
// the form the unit works on, so a chain of polar units converts once.

#include "synth/units/fft/FftFamily.h"

#include "QX_FloatToInt.h"
#include "QX_Graph.h"
#include "QX_RGen.h"
#include "QX_SndBuf.h"
#include "QX_World.h"

#include <cmath>
#include <cstring>
#include <iterator>
#include <utility>

namespace fft_ugens {

namespace fft_phase_vocoder_file {
namespace {

// Lookup tables filled once during static initialization, so the calc functions only read them.
// The sine table covers one turn in 8192 steps. The other two are indexed by a slope from -1 to 1,
// with slope 0 at entry 1024.
struct Tables {
    float sine[8193];
    float phaseLUT[2049];
    float magLUT[2049];
    Tables()
    {
        for (int j = 0; j <= 8192; ++j)
            sine[j] = static_cast<float>(std::sin(2.0 * M_PI * static_cast<double>(j) / 8192.0));
        for (int i = 0; i <= 2048; ++i) {
            const double a = std::atan(static_cast<double>(i - 1024) / 1024.0);
            phaseLUT[i] = static_cast<float>(a);
            // For a slope s = tan(a), 1 / cos(a) equals sqrt(1 + s * s), so the larger part of a
            // bin times this entry gives its magnitude without a square root.
            magLUT[i] = static_cast<float>(1.0 / std::cos(a));
        }
    }
};
const Tables gT;

struct PV_Unit : Unit {};
struct PV_PhaseShift : Unit {
    // Sum of the shifts applied so far, in radians. It grows only on frames where the integrate
    // input is on, and otherwise keeps its value.
    float m_phase_integral;
};
// State for units that build their result beside the frame. A null m_tempbuf means that no frame
// has arrived yet; m_numbins is the size the buffer was taken for and is set together with it.
struct PV_OutOfPlace : Unit {
    int32 m_numbins;
    float* m_tempbuf;
};
// The held spectrum: m_mags has one float a bin and stays null until the first frame. The dc and
// nyquist values sit apart because they are signed reals rather than magnitudes.
struct PV_MagFreeze : Unit {
    int32 m_numbins;
    float* m_mags;
    float m_dc;
    float m_nyq;
};

// Reads the first sample of an input's block, so the units take their inputs as one value per calc
// call.
inline float in0(const Unit* u, int i) { return u->mInBuf[i][0]; }

// A table index that a bin of infinite or undefined parts cannot push out.
inline int32 lutIndex(float slope)
{
    // Slope -1 maps to 0, slope 0 to 1024 and slope 1 to 2048. An undefined slope fails the next
    // test and reads entry 0, and both limits are applied before the cast because converting an
    // out-of-range float to an integer is undefined.
    const float x = 1024.f + slope * 1024.f;
    if (!(x >= 0.f))
        return 0;
    if (x >= 2048.f)
        return 2048;
    return static_cast<int32>(x);
}

// Rewrites the bins in place as magnitude and phase, and does nothing when the frame is not in
// complex form. The first two floats, dc and nyquist, are real values in both forms and are
// skipped.
void toPolar(SndBuf* buf, int numbins)
{
    if (buf->coord != coord_Complex)
        return;
    float* d = buf->data + 2;
    for (int i = 0; i < numbins; ++i) {
        const float re = d[2 * i], im = d[2 * i + 1];
        const float a = std::fabs(re), b = std::fabs(im);
        float mag, phase;
        // Dividing the smaller part by the larger keeps the slope within -1 to 1, the range of the
        // tables. For re = 4, im = 3 the slope is 0.75, the index 1792, the magnitude 4 * 1.25 = 5
        // and the phase about 0.6435.
        if (a > b) {
            const int32 k = lutIndex(im / re);
            mag = a * gT.magLUT[k];
            // The arctangent cannot tell opposite directions apart, so a negative real part adds
            // half a turn: re = -4, im = 3 gives -0.6435 + pi, about 2.498.
            phase = re > 0.f ? gT.phaseLUT[k] : static_cast<float>(static_cast<double>(gT.phaseLUT[k]) + M_PI);
        } else if (b > 0.f) {
            const int32 k = lutIndex(re / im);
            mag = b * gT.magLUT[k];
            // Here the slope is re / im, the complement of the wanted angle, so it is subtracted
            // from a quarter turn, or from three quarters when im is negative. Phases therefore
            // run from -pi/4 to 7pi/4 and not from -pi to pi.
            phase = static_cast<float>((im > 0.f ? M_PI / 2.0 : 3.0 * M_PI / 2.0) - static_cast<double>(gT.phaseLUT[k]));
        } else {
            // A bin with both parts zero comes here, which avoids dividing zero by zero.
            mag = 0.f;
            phase = 0.f;
        }
        d[2 * i] = mag;
        d[2 * i + 1] = phase;
    }
    // The label has to change with the data, since later units in the chain read it to decide
    // whether to convert.
    buf->coord = coord_Polar;
}

// The inverse of toPolar, also in place and also leaving dc and nyquist as they are. It acts only
// on frames marked polar.
void toComplex(SndBuf* buf, int numbins)
{
    if (buf->coord != coord_Polar)
        return;
    float* d = buf->data + 2;
    for (int i = 0; i < numbins; ++i) {
        const float m = d[2 * i];
        // A phase too large for the index (or undefined) reads the table's start.
        const double x = static_cast<double>(d[2 * i + 1]) * 1303.7972938088067;
        // The factor above is 8192 / (2 * pi), turning radians into table steps. The test keeps
        // the cast within the integer range and is false for an undefined phase, which then gives
        // index 0.
        const int32 j = std::fabs(x) < 2147483647.0 ? static_cast<int32>(x) : 0;
        // Masking wraps a phase of many turns, or a negative one, into the table: index -2048, a
        // quarter turn back, becomes 6144, where the sine is -1. The cosine is the same table read
        // a quarter turn, 2048 steps, further on.
        const int32 s = j & 8191;
        const int32 c = (s + 2048) & 8191;
        d[2 * i] = m * gT.sine[c];
        d[2 * i + 1] = m * gT.sine[s];
    }
    buf->coord = coord_Complex;
}

// The frame of this block, or null when there is none (negative chain, or a
// buffer too small to hold one). The output carries the chain value on.
SndBuf* lookup(Unit* u, float b);

// Fetches the frame for units with one chain input and sets the output in every case. A -1 on the
// output makes the next unit in the chain skip the block too, so callers only need to return on
// null.
SndBuf* frameOf(Unit* u, int& numbins)
{
    const float b = in0(u, 0);
    // Written as a negated comparison so that an undefined chain value is also taken as no frame.
    if (!(b >= 0.f)) {
        u->mOutBuf[0][0] = -1.f;
        return nullptr;
    }
    SndBuf* buf = lookup(u, b);
    if (!buf) {
        u->mOutBuf[0][0] = -1.f;
        return nullptr;
    }
    u->mOutBuf[0][0] = b;
    // Two floats belong to dc and nyquist and the rest are pairs, so 1024 samples hold 511 bins.
    numbins = (buf->samples - 2) >> 1;
    return buf;
}

// Turns a chain value into a buffer. Numbers below the world's count are global; those from the
// count upward index the parent graph's local buffers, so with 1024 global buffers the number 1026
// means local buffer 2. A number that fits neither falls back to global buffer 0.
SndBuf* lookup(Unit* u, float b)
{
    World* world = u->mWorld;
    const uint32 n = static_cast<uint32>(qx_float_to_int32(b));
    SndBuf* buf = nullptr;
    if (n < world->mNumSndBufs) {
        buf = world->mSndBufs + n;
    } else {
        const int64_t i = static_cast<int64_t>(n) - static_cast<int64_t>(world->mNumSndBufs);
        if (u->mParent && i >= 0 && i < u->mParent->localBufNum)
            buf = u->mParent->mLocalSndBufs + i;
        else if (world->mNumSndBufs > 0)
            buf = world->mSndBufs;
    }
    // Requiring 8 samples means a returned frame has at least 3 bins, so the units can rely on a
    // first, a last and a neighbouring bin.
    if (!buf || !buf->data || buf->samples < 8)
        return nullptr;
    return buf;
}

inline QXPolarBuf* polar(SndBuf* buf) { return reinterpret_cast<QXPolarBuf*>(buf->data); }
inline QXComplexBuf* complexOf(SndBuf* buf) { return reinterpret_cast<QXComplexBuf*>(buf->data); }

// Declares numbins, buf and p in the calling function and returns from that function when there is
// no frame. Use it once per scope, in a void function, and put any work that must happen on
// frameless blocks before it.
#define PV_GET_POLAR(u)                                                                                            \
    int numbins = 0;                                                                                               \
    SndBuf* buf = frameOf(u, numbins);                                                                             \
    if (!buf)                                                                                                      \
        return;                                                                                                    \
    toPolar(buf, numbins);                                                                                         \
    QXPolarBuf* p = polar(buf);

// The same contract as PV_GET_POLAR, with p viewing the bins as real and imaginary parts.
#define PV_GET_COMPLEX(u)                                                                                          \
    int numbins = 0;                                                                                               \
    SndBuf* buf = frameOf(u, numbins);                                                                             \
    if (!buf)                                                                                                      \
        return;                                                                                                    \
    toComplex(buf, numbins);                                                                                       \
    QXComplexBuf* p = complexOf(buf);

void PV_MagAbove_next(Unit* u, int)
{
    PV_GET_POLAR(u);
    const float t = in0(u, 1);
    // The dc and nyquist values carry a sign, so their size is compared; bin magnitudes from
    // toPolar can be compared directly.
    if (std::fabs(p->dc) < t)
        p->dc = 0.f;
    if (std::fabs(p->nyq) < t)
        p->nyq = 0.f;
    for (int i = 0; i < numbins; ++i)
        if (p->bin[i].mag < t)
            p->bin[i].mag = 0.f;
}

void PV_MagBelow_next(Unit* u, int)
{
    PV_GET_POLAR(u);
    const float t = in0(u, 1);
    if (std::fabs(p->dc) > t)
        p->dc = 0.f;
    if (std::fabs(p->nyq) > t)
        p->nyq = 0.f;
    for (int i = 0; i < numbins; ++i)
        if (p->bin[i].mag > t)
            p->bin[i].mag = 0.f;
}

// Limits a signed value while keeping its sign: with t = 0.5, -0.8 becomes -0.5 and 0.3 stays.
inline float clipEnd(float v, float t)
{
    if (std::fabs(v) > t)
        return v < 0.f ? -t : t;
    return v;
}

void PV_MagClip_next(Unit* u, int)
{
    PV_GET_POLAR(u);
    const float t = in0(u, 1);
    p->dc = clipEnd(p->dc, t);
    p->nyq = clipEnd(p->nyq, t);
    for (int i = 0; i < numbins; ++i)
        if (p->bin[i].mag > t)
            p->bin[i].mag = t;
}

void PV_MagSquared_next(Unit* u, int)
{
    PV_GET_POLAR(u);
    p->dc *= p->dc;
    p->nyq *= p->nyq;
    for (int i = 0; i < numbins; ++i)
        p->bin[i].mag *= p->bin[i].mag;
}

// Scales the bins by random factors in whichever form the frame already has, so it never forces a
// conversion. Both forms draw one number a bin and then two more for dc and nyquist, so the
// generator advances equally either way.
void PV_MagNoise_next(Unit* u, int)
{
    int numbins = 0;
    SndBuf* buf = frameOf(u, numbins);
    if (!buf)
        return;
    RGen& rgen = *u->mParent->mRGen;
    float* d = buf->data + 2;
    if (buf->coord == coord_Complex) {
        for (int i = 0; i < numbins; ++i) {
            // One factor serves both parts; two separate draws would turn the bin's phase as well
            // as scale it.
            const float r = rgen.frand2();
            d[2 * i] *= r;
            d[2 * i + 1] *= r;
        }
    } else {
        for (int i = 0; i < numbins; ++i)
            d[2 * i] *= rgen.frand2();
    }
    buf->data[0] *= rgen.frand2();
    buf->data[1] *= rgen.frand2();
}

// Multiplies each bin by i: 1 + 2i becomes -2 + 1i. The exchange is exact and needs no polar
// conversion. The dc and nyquist values have no imaginary part to exchange and stay as they are.
void PV_PhaseShift90_next(Unit* u, int)
{
    PV_GET_COMPLEX(u);
    for (int i = 0; i < numbins; ++i) {
        // Saved first because the next line overwrites the real part that the imaginary part still
        // needs.
        const float re = p->bin[i].real;
        p->bin[i].real = -p->bin[i].imag;
        p->bin[i].imag = re;
    }
}

// Multiplies each bin by -i, the opposite turn to PV_PhaseShift90_next: 1 + 2i becomes 2 - 1i.
void PV_PhaseShift270_next(Unit* u, int)
{
    PV_GET_COMPLEX(u);
    for (int i = 0; i < numbins; ++i) {
        const float re = p->bin[i].real;
        p->bin[i].real = p->bin[i].imag;
        p->bin[i].imag = -re;
    }
}

// Mirrors the phases by negating the imaginary parts. Subtracting from zero gives plain zero for a
// zero part, where a unary minus would give negative zero.
void PV_Conj_next(Unit* u, int)
{
    PV_GET_COMPLEX(u);
    for (int i = 0; i < numbins; ++i)
        p->bin[i].imag = 0.f - p->bin[i].imag;
}

// The wiped bin count, clamped before the conversion so that huge or
// undefined wipes stay in range.
inline int wipeBins(float inWipe, int numbins)
{
    // The result is truncated toward zero and keeps its sign: 0.5 over 511 bins gives 255 and -0.5
    // gives -255, while a wipe smaller than one bin gives 0 and changes nothing. An undefined
    // product also gives 0.
    const float wf = inWipe * static_cast<float>(numbins);
    return !(wf == wf) ? 0 : (wf > 1e9f ? 1000000000 : (wf < -1e9f ? -1000000000 : static_cast<int>(wf)));
}

// A positive wipe clears from dc upward, a negative one from nyquist downward. It works on raw
// floats because a pair of zeros means silence in both the complex and the polar form.
void PV_BrickWall_next(Unit* u, int)
{
    int numbins = 0;
    SndBuf* buf = frameOf(u, numbins);
    if (!buf)
        return;
    float* d = buf->data;
    const int w = wipeBins(in0(u, 1), numbins);
    if (w > 0) {
        d[0] = 0.f;
        // With 511 bins and w = 255 this clears bins 0 to 254. Only a wipe that covers the whole
        // frame reaches the nyquist value at the far end.
        const int hi = w < numbins ? w : numbins;
        for (int i = 0; i < hi; ++i)
            d[2 + 2 * i] = d[3 + 2 * i] = 0.f;
        if (w >= numbins)
            d[1] = 0.f;
    } else if (w < 0) {
        // The first bin to clear, counted back from the top: w = -255 over 511 bins gives 256, so
        // bins 256 to 510 go. Limiting w to -numbins keeps lo from falling below 0.
        const int lo = numbins + (w > -numbins ? w : -numbins);
        for (int i = lo; i < numbins; ++i)
            d[2 + 2 * i] = d[3 + 2 * i] = 0.f;
        d[1] = 0.f;
        if (w <= -numbins)
            d[0] = 0.f;
    }
}

// Brings a phase back into 0 to 1 with a single step, which is enough while the phase starts in
// that range and moves by no more than 1 at a time.
inline float wrapOnce(float p)
{
    if (p >= 1.f)
        return p - 1.f;
    if (p < 0.f)
        return p + 1.f;
    return p;
}

// Walks a phase across the frame and clears the positions where it exceeds the width. The order is
// dc, the bins, then nyquist, so the phase has to advance once more after the loop.
void PV_RectComb_next(Unit* u, int)
{
    int numbins = 0;
    SndBuf* buf = frameOf(u, numbins);
    if (!buf)
        return;
    float* d = buf->data;
    // From dc to nyquist there are numbins + 1 steps, so the frequency input is the number of comb
    // teeth over the frame: 8 teeth over 511 bins gives 8 / 512, or 64 steps a tooth.
    const float freq = in0(u, 1) / static_cast<float>(numbins + 1);
    float ph = in0(u, 2);
    const float width = in0(u, 3);
    if (ph > width)
        d[0] = 0.f;
    for (int i = 0; i < numbins; ++i) {
        ph = wrapOnce(ph + freq);
        if (ph > width)
            d[2 + 2 * i] = d[3 + 2 * i] = 0.f;
    }
    ph = wrapOnce(ph + freq);
    if (ph > width)
        d[1] = 0.f;
}

void PV_PhaseShift_next(Unit* inUnit, int)
{
    auto* u = static_cast<PV_PhaseShift*>(inUnit);
    PV_GET_POLAR(u);
    float s = in0(u, 1);
    if (qx_float_to_int32(in0(u, 2)) > 0) {
        // With integration on, a constant shift of 0.1 turns successive frames by 0.1, 0.2, 0.3
        // and so on. The remainder keeps the stored sum below one turn, so it does not lose
        // precision as it runs; this frame still uses the unreduced sum.
        s += u->m_phase_integral;
        u->m_phase_integral = std::fmod(s, 6.2831855f);
    }
    for (int i = 0; i < numbins; ++i)
        p->bin[i].phase += s;
}

void PV_LocalMax_next(Unit* u, int)
{
    PV_GET_POLAR(u);
    const float t = in0(u, 1);
    // Taken before anything is cleared, so the first and last bins are compared with the ends'
    // original sizes even when dc has just been set to zero.
    const float dc = std::fabs(p->dc), q = std::fabs(p->nyq);
    if (dc < t || dc < p->bin[0].mag)
        p->dc = 0.f;
    if (numbins < 2)
        return; // one bin has no neighbours to compare
    if (p->bin[0].mag < t || p->bin[0].mag < dc || p->bin[0].mag < p->bin[1].mag)
        p->bin[0].mag = 0.f;
    for (int i = 1; i < numbins - 1; ++i) {
        const float m = p->bin[i].mag;
        if (m < t || m < p->bin[i - 1].mag || m < p->bin[i + 1].mag)
            p->bin[i].mag = 0.f;
    }
    const int last = numbins - 1;
    // Kept in a local because the nyquist test below needs the last bin's value from before it may
    // be cleared.
    const float ml = p->bin[last].mag;
    if (ml < t || ml < q || ml < p->bin[last - 1].mag)
        p->bin[last].mag = 0.f;
    if (q < t || q < ml)
        p->nyq = 0.f;
}

// Both frames of this block, or false when either chain has none or the
// sizes differ. The output carries A's number on (B's for PV_Copy).
bool framesOf(Unit* u, SndBuf*& a, SndBuf*& b, int& numbins, bool inCopy = false)
{
    const float fa = in0(u, 0), fb = in0(u, 1);
    if (!(fa >= 0.f) || !(fb >= 0.f)) {
        u->mOutBuf[0][0] = -1.f;
        return false;
    }
    a = lookup(u, fa);
    b = lookup(u, fb);
    if (!a || !b) {
        u->mOutBuf[0][0] = -1.f;
        return false;
    }
    // The chain value goes out before the sizes are compared. Frames of different sizes are thus
    // left unprocessed, but the chain goes on with a valid number instead of -1.
    u->mOutBuf[0][0] = inCopy ? fb : fa;
    if (a->samples != b->samples)
        return false;
    numbins = (a->samples - 2) >> 1;
    return true;
}

// Declares bufA, bufB, numbins, p for A and q for B, and returns from the calling function when
// framesOf fails. B is converted in place as well, so its form may change even though the units
// write their results into A.
#define PV_GET_TWO_POLAR(u)                                                                                        \
    SndBuf *bufA, *bufB;                                                                                           \
    int numbins = 0;                                                                                               \
    if (!framesOf(u, bufA, bufB, numbins))                                                                         \
        return;                                                                                                    \
    toPolar(bufA, numbins);                                                                                        \
    toPolar(bufB, numbins);                                                                                        \
    QXPolarBuf* p = polar(bufA);                                                                                   \
    QXPolarBuf* q = polar(bufB);

// As PV_GET_TWO_POLAR, but both frames end up in complex form. The two chains may name the same
// buffer, in which case p and q view the same data.
#define PV_GET_TWO_COMPLEX(u)                                                                                      \
    SndBuf *bufA, *bufB;                                                                                           \
    int numbins = 0;                                                                                               \
    if (!framesOf(u, bufA, bufB, numbins))                                                                         \
        return;                                                                                                    \
    toComplex(bufA, numbins);                                                                                      \
    toComplex(bufB, numbins);                                                                                      \
    QXComplexBuf* p = complexOf(bufA);                                                                             \
    QXComplexBuf* q = complexOf(bufB);

// The two frames' raw bins, written into d from e, in whatever form they stand.
#define PV_GET_TWO_DATA(u)                                                                                         \
    SndBuf *bufA, *bufB;                                                                                           \
    int numbins = 0;                                                                                               \
    if (!framesOf(u, bufA, bufB, numbins))                                                                         \
        return;                                                                                                    \
    float* d = bufA->data;                                                                                         \
    const float* e = bufB->data;

// Copies frame A into B and passes B's number on, so later units work on the copy and A stays as
// it was.
void PV_Copy_next(Unit* u, int)
{
    SndBuf *a, *b;
    int numbins = 0;
    if (!framesOf(u, a, b, numbins, true))
        return;
    // The samples are copied as they stand, so B must take over A's form label or later
    // conversions would misread it.
    b->coord = a->coord;
    if (a->data != b->data)
        std::memcpy(b->data, a->data, static_cast<size_t>(a->samples) * sizeof(float));
}

// Gives a the sign of b and keeps its size: a = 0.5 with b = -2 gives -0.5, and a = -0.5 with b =
// 3 gives 0.5.
inline float signOf(float a, float b)
{
    // b = 0 counts as positive.
    return ((a > 0.f) == (b < 0.f)) ? -a : a;
}

void PV_CopyPhase_next(Unit* u, int)
{
    PV_GET_TWO_POLAR(u);
    for (int i = 0; i < numbins; ++i)
        p->bin[i].phase = q->bin[i].phase;
    // A real value has no phase beyond its sign, so taking over the sign is the counterpart of
    // copying a bin's phase.
    p->dc = signOf(p->dc, q->dc);
    p->nyq = signOf(p->nyq, q->nyq);
}

// Keeps the quieter of the two at each position. The whole bin is taken, so the phase comes along
// with the magnitude, and on a tie A's bin stays.
void PV_Min_next(Unit* u, int)
{
    PV_GET_TWO_POLAR(u);
    if (std::fabs(q->dc) < std::fabs(p->dc))
        p->dc = q->dc;
    if (std::fabs(q->nyq) < std::fabs(p->nyq))
        p->nyq = q->nyq;
    for (int i = 0; i < numbins; ++i)
        if (q->bin[i].mag < p->bin[i].mag)
            p->bin[i] = q->bin[i];
}

// The louder counterpart of PV_Min_next: B replaces A's magnitude and phase together, and only
// where it is strictly larger.
void PV_Max_next(Unit* u, int)
{
    PV_GET_TWO_POLAR(u);
    if (std::fabs(q->dc) > std::fabs(p->dc))
        p->dc = q->dc;
    if (std::fabs(q->nyq) > std::fabs(p->nyq))
        p->nyq = q->nyq;
    for (int i = 0; i < numbins; ++i)
        if (q->bin[i].mag > p->bin[i].mag)
            p->bin[i] = q->bin[i];
}

void PV_Mul_next(Unit* u, int)
{
    PV_GET_TWO_COMPLEX(u);
    p->dc *= q->dc;
    p->nyq *= q->nyq;
    for (int i = 0; i < numbins; ++i) {
        // All four parts are read before any is written, which keeps the product right even when
        // both chains name the same buffer.
        const float ar = p->bin[i].real, ai = p->bin[i].imag, br = q->bin[i].real, bi = q->bin[i].imag;
        const float realmul = ar * br;
        const float imagmul = ai * bi;
        p->bin[i].real = realmul - imagmul;
        // Gets the imaginary part from one extra product instead of two. For (1 + 2i)(3 + 4i) the
        // products are 3 and 8, so the real part is -5 and the imaginary part 3 * 7 - 3 - 8 = 10.
        p->bin[i].imag = ((ar + ai) * (bi + br)) - realmul - imagmul;
    }
}

void PV_Div_next(Unit* u, int)
{
    PV_GET_TWO_COMPLEX(u);
    p->dc /= q->dc;
    p->nyq /= q->nyq;
    for (int i = 0; i < numbins; ++i) {
        const float ar = p->bin[i].real, ai = p->bin[i].imag, br = q->bin[i].real, bi = q->bin[i].imag;
        // Division multiplies by the conjugate of B's bin and divides by its squared size: (1 +
        // 2i) / (3 + 4i) is (11 + 2i) / 25, or 0.44 + 0.08i.
        const float denom = br * br + bi * bi;
        p->bin[i].real = (ar * br + ai * bi) / denom;
        p->bin[i].imag = (ai * br - ar * bi) / denom;
    }
}

void PV_Add_next(Unit* u, int)
{
    PV_GET_TWO_COMPLEX(u);
    p->dc += q->dc;
    p->nyq += q->nyq;
    for (int i = 0; i < numbins; ++i) {
        p->bin[i].real += q->bin[i].real;
        p->bin[i].imag += q->bin[i].imag;
    }
}

// Multiplies magnitudes only, so A's bins keep their own phases, unlike PV_Mul_next, where the
// phases add.
void PV_MagMul_next(Unit* u, int)
{
    PV_GET_TWO_POLAR(u);
    p->dc *= q->dc;
    p->nyq *= q->nyq;
    for (int i = 0; i < numbins; ++i)
        p->bin[i].mag *= q->bin[i].mag;
}

void PV_MagDiv_next(Unit* u, int)
{
    PV_GET_TWO_POLAR(u);
    const float zeroed = in0(u, 2);
    // A floor for the divisor that bounds the gain: with 0.0001 as the floor, a magnitude of 0.5
    // over an empty bin gives 5000 and not infinity.
    auto d = [zeroed](float x) { return x > zeroed ? x : zeroed; };
    p->dc /= d(q->dc);
    p->nyq /= d(q->nyq);
    for (int i = 0; i < numbins; ++i)
        p->bin[i].mag /= d(q->bin[i].mag);
}

// The comb walk of PV_RectComb_next, but where the phase exceeds the width A takes B's value
// instead of zero.
void PV_RectComb2_next(Unit* u, int)
{
    PV_GET_TWO_DATA(u);
    const float freq = in0(u, 2) / static_cast<float>(numbins + 1);
    float ph = in0(u, 3);
    const float width = in0(u, 4);
    if (ph > width)
        d[0] = e[0];
    for (int i = 0; i < numbins; ++i) {
        ph = wrapOnce(ph + freq);
        if (ph > width) {
            d[2 + 2 * i] = e[2 + 2 * i];
            d[3 + 2 * i] = e[3 + 2 * i];
        }
    }
    ph = wrapOnce(ph + freq);
    if (ph > width)
        d[1] = e[1];
}

// The wipe of PV_BrickWall_next with B's bins in place of zeros: a positive wipe replaces A from
// dc upward, a negative one from nyquist downward, and 0 keeps A.
void PV_BinWipe_next(Unit* u, int)
{
    PV_GET_TWO_DATA(u);
    const int w = wipeBins(in0(u, 2), numbins);
    if (w > 0) {
        d[0] = e[0];
        const int hi = w < numbins ? w : numbins;
        std::memcpy(d + 2, e + 2, static_cast<size_t>(hi) * 2 * sizeof(float));
        if (w >= numbins)
            d[1] = e[1];
    } else if (w < 0) {
        const int lo = numbins + (w > -numbins ? w : -numbins);
        std::memcpy(d + 2 + 2 * lo, e + 2 + 2 * lo, static_cast<size_t>(numbins - lo) * 2 * sizeof(float));
        d[1] = e[1];
        if (w <= -numbins)
            d[0] = e[0];
    }
}

// The unit's own state on its first frame; false when this frame is to be
// left alone (allocation failed, or the frame's size is not the state's).
template <class U>
bool stateFor(U* u, float*& ioState, int numbins, size_t inFloats, const char* inName)
{
    // Memory is taken at the first frame because its size is not known before. ioState refers to
    // the unit's own pointer, so the destructor finds the block later.
    if (!ioState) {
        ioState = static_cast<float*>(ft->fRTAlloc(u->mWorld, inFloats * sizeof(float)));
        if (!ioState) {
            ft->fPrint("%s: alloc failed, increase server's RT memory (e.g. via -m)\n", inName);
            // Replacing the calc function ends the unit's work for good, so a failed allocation is
            // reported once and not retried on later blocks.
            u->mCalcFunc = &FFT_ClearUnitOutputs;
            u->mDone = 1;
            return false;
        }
        u->m_numbins = numbins;
        return true;
    }
    // The block was sized for the first frame. A frame with another bin count could overrun it, so
    // the caller leaves such a frame untouched.
    return numbins == u->m_numbins;
}

void PV_MagSmear_next(Unit* inUnit, int)
{
    auto* u = static_cast<PV_OutOfPlace*>(inUnit);
    int numbins = 0;
    SndBuf* buf = frameOf(u, numbins);
    if (!buf || !stateFor(u, u->m_tempbuf, numbins, static_cast<size_t>(buf->samples), "PV_MagSmear_next"))
        return;
    toPolar(buf, numbins);
    QXPolarBuf* p = polar(buf);
    // The scratch buffer has the frame's layout, so its bins also start after two floats. The sums
    // need the unsmeared neighbours, which is why the results go there first.
    QXPolar* q = reinterpret_cast<QXPolar*>(u->m_tempbuf + 2);
    const float wf = in0(u, 1);
    int w = !(wf == wf) ? 0 : (wf > 1e9f ? 1000000000 : (wf < -1e9f ? -1000000000 : static_cast<int>(wf)));
    if (w > numbins - 1)
        w = numbins - 1;
    else if (w < 0)
        w = 0;
    // The divisor stays 2 * w + 1 at the edges, where neighbours outside the frame count as zero.
    // With w = 1 and magnitudes 3, 6, 9 the first bin becomes (3 + 6) / 3 = 3 and the second 6.
    const float scale = 1.f / static_cast<float>(2 * w + 1);
    for (int j = 0; j < numbins; ++j) {
        float sum = 0.f;
        for (int k = j - w; k <= j + w; ++k)
            if (k >= 0 && k < numbins)
                sum += p->bin[k].mag;
        q[j].mag = sum * scale;
        q[j].phase = p->bin[j].phase;
    }
    std::memcpy(p->bin, q, static_cast<size_t>(numbins) * sizeof(QXPolar));
}

// Nearest-bin position, rounded toward zero from fpos + 0.5; out-of-range and
// undefined positions come back as -1.
inline int nearestBin(float fpos, int numbins)
{
    const double x = static_cast<double>(fpos) + 0.5;
    // A position of 2.6 gives 3.1 and so bin 3, while -1.2 gives -0.7, which truncates to bin 0.
    // The test comes before the cast, and undefined positions fail it.
    if (!(x > -1.0 && x < static_cast<double>(numbins)))
        return -1;
    return static_cast<int>(x);
}

// Moves magnitudes to new bins while the phases stay where they were. Magnitudes that meet in one
// bin add up, and bins that receive none end up at zero.
void PV_MagShift_next(Unit* inUnit, int)
{
    auto* u = static_cast<PV_OutOfPlace*>(inUnit);
    int numbins = 0;
    SndBuf* buf = frameOf(u, numbins);
    if (!buf || !stateFor(u, u->m_tempbuf, numbins, static_cast<size_t>(buf->samples), "PV_MagShift_next"))
        return;
    toPolar(buf, numbins);
    QXPolarBuf* p = polar(buf);
    QXPolar* q = reinterpret_cast<QXPolar*>(u->m_tempbuf + 2);
    for (int i = 0; i < numbins; ++i) {
        q[i].mag = 0.f;
        q[i].phase = p->bin[i].phase;
    }
    const float stretch = in0(u, 1);
    float fpos = in0(u, 2);
    for (int i = 0; i < numbins; ++i) {
        const int pos = nearestBin(fpos, numbins);
        if (pos >= 0)
            q[pos].mag += p->bin[i].mag;
        // The position advances even for a bin that falls outside, so with a negative shift and a
        // positive stretch later bins come back into the frame. A stretch of 2 from 0 sends bins
        // 0, 1, 2 to 0, 2, 4.
        fpos += stretch;
    }
    std::memcpy(p->bin, q, static_cast<size_t>(numbins) * sizeof(QXPolar));
}

// Moves whole complex bins, so bins that land together add with their phases and may cancel,
// unlike the plain magnitude sums of PV_MagShift_next. The last input selects interpolation.
void PV_BinShift_next(Unit* inUnit, int)
{
    auto* u = static_cast<PV_OutOfPlace*>(inUnit);
    int numbins = 0;
    SndBuf* buf = frameOf(u, numbins);
    if (!buf || !stateFor(u, u->m_tempbuf, numbins, static_cast<size_t>(buf->samples), "PV_BinShift_next"))
        return;
    toComplex(buf, numbins);
    QXComplexBuf* p = complexOf(buf);
    QXComplex* q = reinterpret_cast<QXComplex*>(u->m_tempbuf + 2);
    for (int i = 0; i < numbins; ++i)
        q[i].real = q[i].imag = 0.f;
    const float stretch = in0(u, 1);
    float fpos = in0(u, 2);
    if (in0(u, 3) > 0.f) {
        for (int i = 0; i < numbins; ++i) {
            const float f = std::floor(fpos);
            // A floor of -1 is let through because its upper share still falls into bin 0. The
            // test also rejects undefined positions and keeps the cast in range.
            if (f > -2.f && f < static_cast<float>(numbins)) {
                const int pos = static_cast<int>(f);
                const float frac = fpos - f;
                if (pos >= 0 && pos < numbins) {
                    // The bin is split between its two neighbours by distance: position 2.25 puts
                    // 0.75 of it into bin 2 and 0.25 into bin 3. Each half has its own bounds
                    // test, since one may lie outside the frame.
                    q[pos].real += (1.f - frac) * p->bin[i].real;
                    q[pos].imag += (1.f - frac) * p->bin[i].imag;
                }
                if (pos + 1 >= 0 && pos + 1 < numbins) {
                    q[pos + 1].real += frac * p->bin[i].real;
                    q[pos + 1].imag += frac * p->bin[i].imag;
                }
            }
            fpos += stretch;
        }
    } else {
        for (int i = 0; i < numbins; ++i) {
            const int pos = nearestBin(fpos, numbins);
            if (pos >= 0) {
                q[pos].real += p->bin[i].real;
                q[pos].imag += p->bin[i].imag;
            }
            fpos += stretch;
        }
    }
    std::memcpy(p->bin, q, static_cast<size_t>(numbins) * sizeof(QXComplex));
}

void PV_MagFreeze_next(Unit* inUnit, int)
{
    auto* u = static_cast<PV_MagFreeze*>(inUnit);
    int numbins = 0;
    SndBuf* buf = frameOf(u, numbins);
    if (!buf)
        return;
    // Has to be read before stateFor, which sets m_mags on the first frame.
    const bool first = u->m_mags == nullptr;
    if (!stateFor(u, u->m_mags, numbins, static_cast<size_t>(numbins), "PV_MagFreeze_next"))
        return;
    toPolar(buf, numbins);
    QXPolarBuf* p = polar(buf);
    // The first frame is stored even if freezing is already on, because the new table holds no
    // values yet. While frozen only magnitudes, dc and nyquist are replaced, so the phases keep
    // following the input.
    if (!first && in0(u, 1) > 0.f) {
        for (int i = 0; i < numbins; ++i)
            p->bin[i].mag = u->m_mags[i];
        p->dc = u->m_dc;
        p->nyq = u->m_nyq;
    } else {
        for (int i = 0; i < numbins; ++i)
            u->m_mags[i] = p->bin[i].mag;
        u->m_dc = p->dc;
        u->m_nyq = p->nyq;
    }
}

// ---- random bin choices: kept from frame to frame, renewed on a rising trigger

struct PV_RandComb : Unit {
    // A permutation of the bin numbers. The units act on its first n entries, so raising the
    // amount adds bins to those already chosen instead of picking new ones.
    int32* m_ordering;
    int32 m_numbins;
    float m_prevtrig;
    bool m_triggered;
};
// Adds no fields, so the constructor and destructor can treat both units as a PV_RandComb.
struct PV_RandWipe : PV_RandComb {};
struct PV_Diffuser : Unit {
    int32 m_numbins;
    float m_prevtrig;
    float* m_shift;
    bool m_triggered;
};
struct PV_BinScramble : Unit {
    int32* m_from;
    // The target bins, a permutation. The block behind m_to also holds m_from in its second half,
    // so only m_to is ever freed.
    int32* m_to;
    int32 m_numbins;
    float m_prevtrig;
    float* m_tempbuf;
    // Set on a rising trigger and cleared when a new choice is made, so a trigger that falls
    // between two frames waits for the next one.
    bool m_triggered;
};

template <class U>
void trackTrigger(U* u, float t)
{
    // Only the step from zero or below to above zero counts; a trigger held high does not fire
    // again. Callers run this before they look for a frame, so no edge is missed on frameless
    // blocks.
    if (t > 0.f && u->m_prevtrig <= 0.f)
        u->m_triggered = true;
    u->m_prevtrig = t;
}

// Bins taken as a count of a fraction, kept inside 0 .. numbins.
inline int binCount(float inFraction, int numbins)
{
    // A fraction of 0.25 over 511 bins gives 127, and 1 or more gives the full 511. Negative and
    // undefined fractions give 0, and the limits are applied before the cast.
    const float x = inFraction * static_cast<float>(numbins);
    if (!(x > 0.f))
        return 0;
    if (x >= static_cast<float>(numbins))
        return numbins;
    return static_cast<int>(x);
}

// Starts from the order 0 to n - 1 and then only swaps entries, so the result holds each bin
// number exactly once. The bound on j keeps the swap inside the array.
void shuffle(RGen& rgen, int32* order, int n)
{
    for (int i = 0; i < n; ++i)
        order[i] = i;
    for (int i = 0; i < n; ++i) {
        int j = static_cast<int>(static_cast<float>(n - i) * rgen.frand());
        if (j > n - 1)
            j = n - 1;
        const int32 t = order[i];
        order[i] = order[j];
        order[j] = t;
    }
}

// First frame: state and a first choice; later frames: a choice when a
// trigger is pending. False when the frame is to be left alone.
template <class U, class Alloc, class Choose>
bool randomState(U* u, bool inHasState, int numbins, const char* inName, Alloc inAlloc, Choose inChoose)
{
    if (!inHasState) {
        if (!inAlloc()) {
            ft->fPrint("%s: alloc failed, increase server's RT memory (e.g. via -m)\n", inName);
            u->mCalcFunc = &FFT_ClearUnitOutputs;
            u->mDone = 1;
            return false;
        }
        // Set before the choice because the choosing functions take the number of bins from
        // m_numbins.
        u->m_numbins = numbins;
        inChoose();
        return true;
    }
    // The stored choice fits only the first frame's size. A pending trigger stays pending here, as
    // the flag is cleared further down.
    if (numbins != u->m_numbins)
        return false;
    if (u->m_triggered) {
        u->m_triggered = false;
        inChoose();
    }
    return true;
}

// randomState over a table of one T a bin, taken at the first frame.
template <class T, class U, class Choose>
bool randomTable(U* u, T*& ioTable, int numbins, const char* inName, Choose inChoose)
{
    // Each random unit's table follows the bin count, one T a bin. The allocating lambda writes
    // through ioTable into the unit, so a later call sees a non-null pointer and goes on to the
    // trigger check.
    const size_t bytes = static_cast<size_t>(numbins) * sizeof(T);
    return randomState(
        u, ioTable != nullptr, numbins, inName,
        [&] { return (ioTable = static_cast<T*>(ft->fRTAlloc(u->mWorld, bytes))) != nullptr; }, inChoose);
}

// A bin order shuffled at the first frame and at each trigger.
template <class U>
bool shuffledOrder(U* u, int numbins, const char* inName)
{
    return randomTable(u, u->m_ordering, numbins, inName,
                       [&] { shuffle(*u->mParent->mRGen, u->m_ordering, u->m_numbins); });
}

// Clears a random set of bins that stays the same from frame to frame until a trigger. Zeros read
// alike in both forms, so the frame is not converted.
void PV_RandComb_next(Unit* inUnit, int)
{
    auto* u = static_cast<PV_RandComb*>(inUnit);
    trackTrigger(u, in0(u, 2));
    int numbins = 0;
    SndBuf* buf = frameOf(u, numbins);
    if (!buf)
        return;
    if (!shuffledOrder(u, numbins, "PV_RandComb_next"))
        return;
    const int n = binCount(in0(u, 1), numbins);
    float* d = buf->data;
    for (int k = 0; k < n; ++k) {
        const int i = u->m_ordering[k];
        d[2 + 2 * i] = d[3 + 2 * i] = 0.f;
    }
    // The order covers only the bins, so dc and nyquist are cleared just when the whole frame is.
    if (n == numbins)
        d[0] = d[1] = 0.f;
}

void PV_RandWipe_next(Unit* inUnit, int)
{
    auto* u = static_cast<PV_RandWipe*>(inUnit);
    // Comes before the macro, which may return from the function when there is no frame.
    trackTrigger(u, in0(u, 3));
    PV_GET_TWO_DATA(u);
    if (!shuffledOrder(u, numbins, "PV_RandWipe_next"))
        return;
    const int n = binCount(in0(u, 2), numbins);
    // Replaces the first n bins of the shuffled order with B's. The dc and nyquist values are not
    // part of the order and remain A's.
    for (int k = 0; k < n; ++k) {
        const int i = u->m_ordering[k];
        d[2 + 2 * i] = e[2 + 2 * i];
        d[3 + 2 * i] = e[3 + 2 * i];
    }
}

void PV_Diffuser_next(Unit* inUnit, int)
{
    auto* u = static_cast<PV_Diffuser*>(inUnit);
    trackTrigger(u, in0(u, 1));
    int numbins = 0;
    SndBuf* buf = frameOf(u, numbins);
    if (!buf)
        return;
    // The chooser draws one phase offset a bin, a random number scaled by a full turn. The offsets
    // then stay fixed from frame to frame until the next trigger.
    if (!randomTable(u, u->m_shift, numbins, "PV_Diffuser_next", [&] {
            RGen& rgen = *u->mParent->mRGen;
            for (int i = 0; i < u->m_numbins; ++i)
                u->m_shift[i] = static_cast<float>(static_cast<double>(rgen.frand()) * 6.283185307179586);
        }))
        return;
    const int n = binCount(in0(u, 1), numbins);
    toPolar(buf, numbins);
    QXPolarBuf* p = polar(buf);
    for (int i = 0; i < n; ++i)
        p->bin[i].phase += u->m_shift[i];
}

// Picks a target and a nearby source for each entry. The width is read here and not on each frame,
// so a change to it takes effect at the next choice.
void PV_BinScramble_choose(PV_BinScramble* u)
{
    RGen& rgen = *u->mParent->mRGen;
    const int n = u->m_numbins;
    shuffle(rgen, u->m_to, n);
    // A width below 0 or undefined scrambles nothing; above 1 it spans the frame.
    int w = binCount(in0(u, 2), n);
    for (int i = 0; i < n; ++i) {
        // The source range reaches w bins to both sides of the target and is cut at the frame's
        // ends. With 511 bins and w = 51, target 20 draws from 0 to 71 and target 500 from 449 to
        // 510. Sources may repeat, targets do not.
        const int lo = u->m_to[i] - w < 0 ? 0 : u->m_to[i] - w;
        const int hi = u->m_to[i] + w < n ? u->m_to[i] + w : n - 1;
        int from = static_cast<int>(static_cast<float>(lo) + static_cast<float>(hi - lo) * rgen.frand());
        if (from > hi)
            from = hi;
        u->m_from[i] = from;
    }
}

void PV_BinScramble_next(Unit* inUnit, int)
{
    auto* u = static_cast<PV_BinScramble*>(inUnit);
    trackTrigger(u, in0(u, 3));
    int numbins = 0;
    SndBuf* buf = frameOf(u, numbins);
    if (!buf)
        return;
    const size_t n = static_cast<size_t>(numbins);
    const size_t samples = static_cast<size_t>(buf->samples);
    if (!randomState(
            u, u->m_to != nullptr, numbins, "PV_BinScramble_next",
            [&] {
                // One block holds both index tables. If only one of the two allocations succeeds,
                // its pointer stays in the unit and the destructor frees it.
                u->m_to = static_cast<int32*>(ft->fRTAlloc(u->mWorld, 2 * n * sizeof(int32)));
                u->m_tempbuf = static_cast<float*>(ft->fRTAlloc(u->mWorld, samples * sizeof(float)));
                if (u->m_to)
                    u->m_from = u->m_to + n;
                return u->m_to && u->m_tempbuf;
            },
            [&] { PV_BinScramble_choose(u); }))
        return;
    const float wipe = in0(u, 1);
    const int scramble = wipe > 1.f ? numbins : binCount(wipe, numbins);
    const QXComplex* src = complexOf(buf)->bin;
    QXComplex* tmp = reinterpret_cast<QXComplex*>(u->m_tempbuf + 2);
    // Entries below the scramble count take their nearby source; the others copy their target bin
    // onto itself. As m_to is a permutation, each scratch bin is written exactly once and the copy
    // back is complete. Pairs move unchanged, so either form works.
    for (int j = 0; j < numbins; ++j)
        tmp[u->m_to[j]] = src[j < scramble ? u->m_from[j] : u->m_to[j]];
    std::memcpy(complexOf(buf)->bin, tmp, n * sizeof(QXComplex));
}

// One kind: its calc, inputs it reads, state record and what it frees.
struct PVKind {
    const char* name;
    UnitCalcFunc calc;
    // The least number of inputs the calc reads; the constructor shuts down a unit that is given
    // fewer.
    uint32 inputs;
    // Passed to the server when the unit is defined. It must be the size of the record the calc
    // casts to, or the calc would write past the unit.
    size_t size;
    // 0 none, 1 scratch frame, 2 frozen magnitudes, 3 phase integral, 4 output
    // starts at input 1, 5 bin order, 7 phase offsets, 8 scramble tables
    int state;
};

// Releases what a kind allocated at its first frame. The branch is chosen at compile time, and its
// cast must match the record type named in the kind's table row.
template <int kState>
void pvDtor(Unit* u)
{
    if constexpr (kState == 1)
        ft->fRTFree(u->mWorld, static_cast<PV_OutOfPlace*>(u)->m_tempbuf);
    else if constexpr (kState == 2)
        ft->fRTFree(u->mWorld, static_cast<PV_MagFreeze*>(u)->m_mags);
    else if constexpr (kState == 5)
        ft->fRTFree(u->mWorld, static_cast<PV_RandComb*>(u)->m_ordering);
    else if constexpr (kState == 7)
        ft->fRTFree(u->mWorld, static_cast<PV_Diffuser*>(u)->m_shift);
    else if constexpr (kState == 8) {
        ft->fRTFree(u->mWorld, static_cast<PV_BinScramble*>(u)->m_to);
        ft->fRTFree(u->mWorld, static_cast<PV_BinScramble*>(u)->m_tempbuf);
    }
}

// The family's order.
const PVKind kKinds[] = {
    {"PV_MagAbove", &PV_MagAbove_next, 2, sizeof(PV_Unit), 0},
    {"PV_MagBelow", &PV_MagBelow_next, 2, sizeof(PV_Unit), 0},
    {"PV_MagClip", &PV_MagClip_next, 2, sizeof(PV_Unit), 0},
    {"PV_MagMul", &PV_MagMul_next, 2, sizeof(PV_Unit), 0},
    {"PV_MagDiv", &PV_MagDiv_next, 3, sizeof(PV_Unit), 0},
    {"PV_MagSquared", &PV_MagSquared_next, 1, sizeof(PV_Unit), 0},
    {"PV_MagNoise", &PV_MagNoise_next, 1, sizeof(PV_Unit), 0},
    {"PV_Copy", &PV_Copy_next, 2, sizeof(PV_Unit), 4},
    {"PV_CopyPhase", &PV_CopyPhase_next, 2, sizeof(PV_Unit), 0},
    {"PV_PhaseShift", &PV_PhaseShift_next, 3, sizeof(PV_PhaseShift), 3},
    {"PV_PhaseShift90", &PV_PhaseShift90_next, 1, sizeof(PV_Unit), 0},
    {"PV_PhaseShift270", &PV_PhaseShift270_next, 1, sizeof(PV_Unit), 0},
    {"PV_Min", &PV_Min_next, 2, sizeof(PV_Unit), 0},
    {"PV_Max", &PV_Max_next, 2, sizeof(PV_Unit), 0},
    {"PV_Mul", &PV_Mul_next, 2, sizeof(PV_Unit), 0},
    {"PV_Div", &PV_Div_next, 2, sizeof(PV_Unit), 0},
    {"PV_Add", &PV_Add_next, 2, sizeof(PV_Unit), 0},
    {"PV_RectComb", &PV_RectComb_next, 4, sizeof(PV_Unit), 0},
    {"PV_RectComb2", &PV_RectComb2_next, 5, sizeof(PV_Unit), 0},
    {"PV_BrickWall", &PV_BrickWall_next, 2, sizeof(PV_Unit), 0},
    {"PV_BinWipe", &PV_BinWipe_next, 3, sizeof(PV_Unit), 0},
    {"PV_LocalMax", &PV_LocalMax_next, 2, sizeof(PV_Unit), 0},
    {"PV_Conj", &PV_Conj_next, 1, sizeof(PV_Unit), 0},
    {"PV_BinScramble", &PV_BinScramble_next, 4, sizeof(PV_BinScramble), 8},
    {"PV_MagSmear", &PV_MagSmear_next, 2, sizeof(PV_OutOfPlace), 1},
    {"PV_MagShift", &PV_MagShift_next, 3, sizeof(PV_OutOfPlace), 1},
    {"PV_BinShift", &PV_BinShift_next, 4, sizeof(PV_OutOfPlace), 1},
    {"PV_RandWipe", &PV_RandWipe_next, 4, sizeof(PV_RandWipe), 5},
    {"PV_Diffuser", &PV_Diffuser_next, 2, sizeof(PV_Diffuser), 7},
    {"PV_RandComb", &PV_RandComb_next, 3, sizeof(PV_RandComb), 5},
    {"PV_MagFreeze", &PV_MagFreeze_next, 2, sizeof(PV_MagFreeze), 2},
};

// A constructor receives only the unit, so the row of kKinds it belongs to is built in as the
// template argument.
template <size_t I>
void pvCtor(Unit* u)
{
    const PVKind& k = kKinds[I];
    // A calc reads its inputs and output without checking that they exist, so a unit wired too
    // short is given the clearing function instead.
    if (u->mNumInputs < k.inputs || u->mNumOutputs < 1) {
        u->mCalcFunc = &FFT_ClearUnitOutputs;
        FFT_ClearUnitOutputs(u, 1);
        u->mDone = 1;
        return;
    }
    // Null pointers are how the calc functions recognise the first frame, so they must be set
    // before the calc first runs.
    if (k.state == 1)
        static_cast<PV_OutOfPlace*>(u)->m_tempbuf = nullptr;
    else if (k.state == 2)
        static_cast<PV_MagFreeze*>(u)->m_mags = nullptr;
    else if (k.state == 3)
        static_cast<PV_PhaseShift*>(u)->m_phase_integral = 0.f;
    else if (k.state == 5)
        *static_cast<PV_RandComb*>(u) = {{*u}, nullptr, 0, 0.f, false};
    else if (k.state == 7) {
        auto* d = static_cast<PV_Diffuser*>(u);
        d->m_shift = nullptr;
        d->m_prevtrig = 0.f;
        d->m_triggered = false;
    } else if (k.state == 8) {
        auto* b = static_cast<PV_BinScramble*>(u);
        b->m_to = b->m_from = nullptr;
        b->m_tempbuf = nullptr;
        b->m_prevtrig = 0.f;
        b->m_triggered = false;
    }
    u->mCalcFunc = k.calc;
    // Gives the output a start value equal to the chain it will carry, which for PV_Copy is the
    // second input.
    u->mOutBuf[0][0] = in0(u, k.state == 4 ? 1 : 0);
}

// Maps the run-time state number to a compiled destructor. States 0, 3 and 4 own no memory and get
// none. A new state that allocates needs a case here, a branch in pvDtor and its setup in pvCtor.
UnitDtorFunc dtorFor(int inState)
{
    switch (inState) {
    case 1: return &pvDtor<1>;
    case 2: return &pvDtor<2>;
    case 5: return &pvDtor<5>;
    case 7: return &pvDtor<7>;
    case 8: return &pvDtor<8>;
    default: return nullptr;
    }
}

template <size_t... I>
void defineAll(std::index_sequence<I...>)
{
    // The index pack makes one constructor a row, in the rows' order, so entry i of both arrays
    // belongs to kKinds[i].
    const UnitCtorFunc ctors[] = {&pvCtor<I>...};
    const UnitDtorFunc dtors[] = {dtorFor(kKinds[I].state)...};
    for (size_t i = 0; i < sizeof...(I); ++i)
        ft->fDefineUnit(kKinds[i].name, kKinds[i].size, ctors[i], dtors[i], 0);
}

} // namespace
} // namespace fft_phase_vocoder_file

// Registers the phase-vocoder units built so far, in the family's order.
void initPV(InterfaceTable*)
{
    // The count comes from the table itself, so a new row is registered without further changes.
    // Registration goes through the shared ft and not the parameter, so ft has to be set before
    // this call.
    fft_phase_vocoder_file::defineAll(std::make_index_sequence<std::size(fft_phase_vocoder_file::kKinds)>{});
}

} // namespace fft_ugens
