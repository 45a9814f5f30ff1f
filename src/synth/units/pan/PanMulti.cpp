// Panners for more than two channels: Pan4, PanAz, the B-format encoders
// PanB, PanB2 and BiPanB2, the rotation Rotate2 and the decoder DecodeB2.

#include "synth/units/pan/PanFamily.h"

#include "vkit/vkit.h"

#include <cmath>

namespace pan_ugens {

namespace pan_multi_file {
namespace {

// Pan4 and PanB: one input onto four outputs by two positions and a level.
struct FourWayPan : public Unit {
    // Control values the current gains were computed from; fourWay_next compares against them to
    // decide whether to ramp.
    float m_pos[2]; // Pan4: x and y; PanB: azimuth and elevation
    float m_level;
    // These hold the gains the last block ended on, so the next block starts from them without a
    // jump.
    float m_amp[4]; // Pan4: left and right front, then back; PanB: W, X, Y, Z
};
// Pan4 and PanB add no fields, so fourWayStart and fourWay_next can work on both through the base
// record.
struct Pan4 : public FourWayPan {};
struct PanB : public FourWayPan {};
struct PanB2 : public Unit {
    // The azimuth and level last seen, then the W, X and Y gains reached at the end of the last
    // block.
    float m_azimuth, m_level, m_W_amp, m_X_amp, m_Y_amp;
};
struct BiPanB2 : public Unit {
    float m_azimuth, m_level, m_W_amp, m_X_amp, m_Y_amp;
};
struct Rotate2 : public Unit {
    float m_pos, m_sint, m_cost;
};
struct PanAz : public Unit {
    // One gain per output, allocated only when the position is not audio rate. It stays null for
    // an audio-rate position, failed wiring or a failed allocation.
    float* m_chanamp;
};
struct DecodeB2 : public Unit {
    // Cosine and sine of the angle between neighbouring outputs, then the gains of output 0. The
    // constructor sets them and the calc functions only read them.
    float m_cosa, m_sina, m_W_amp, m_X_amp, m_Y_amp;
};

constexpr float kSqrtHalf = 0.70710677f;

// A quarter circle in table entries, so sineAt(quarter() - i) reads the cosine of i.
inline int32 quarter() { return static_cast<int32>(ft->mSineSize / 4); }

// Gains in force and their per-sample steps, ramped use-then-step.
template <int N>
struct Ramp {
    float g[N];
    float s[N];
    void step()
    {
        for (int k = 0; k < N; ++k)
            g[k] += s[k];
    }
};

// Spreads the change over the block: with a slope factor of 1/64, going from 0.2 to 0.84 steps by
// 0.01. Since a gain is used before it is stepped, the 64th sample still gets 0.83 and the target
// is reached only after the last step.
template <int N>
inline Ramp<N> rampTo(const Unit* u, const float (&inNow)[N], const float (&inTarget)[N])
{
    Ramp<N> r;
    const float sf = static_cast<float>(u->mRate->mSlopeFactor);
    for (int k = 0; k < N; ++k) {
        r.g[k] = inNow[k];
        r.s[k] = (inTarget[k] - inNow[k]) * sf;
    }
    return r;
}
// A ramp with zero steps lets the callers run one loop for both steady and changing gains.
template <int N>
inline Ramp<N> hold(const float (&inNow)[N])
{
    Ramp<N> r;
    for (int k = 0; k < N; ++k) {
        r.g[k] = inNow[k];
        r.s[k] = 0.f;
    }
    return r;
}

// ---------------------------------------------------------------- Pan4

void pan4Gains(float x, float y, float level, float (&g)[4])
{
    // A point outside the square is pulled along its line to the centre until it meets the edge:
    // (0.5, 2) becomes (0.25, 1). Clipping each axis separately would change its direction. On
    // exact diagonals the two strict y tests fail and an x branch takes the point, so (2, 2) gives
    // (1, 1). The divisor is the larger coordinate, so it is not zero here.
    if (x < -1.f || x > 1.f || y < -1.f || y > 1.f) {
        const float ax = std::fabs(x), ay = std::fabs(y);
        float px, py;
        if (y > ax) {
            py = 1.f;
            px = (x + y) / y - 1.f;
        } else if (y < -ax) {
            py = -1.f;
            px = -(x - y) / y - 1.f;
        } else if (x >= ay) {
            px = 1.f;
            py = (x + y) / x - 1.f;
        } else {
            px = -1.f;
            py = -(y - x) / x - 1.f;
        }
        x = px;
        y = py;
    }
    // Indices run 0..2048, so q - ix and q - iy stay in the table only if a quarter circle is at
    // least 2048 entries. With exactly 2048, each sine and cosine pair has squares summing to 1.
    // At the centre both indices are 1024, each factor is about 0.7071 and every output gets half
    // the level.
    const int32 ix = panIndex(x), iy = panIndex(y), q = quarter();
    const float front = level * sineAt(iy);
    const float back = level * sineAt(q - iy);
    const float left = sineAt(q - ix), right = sineAt(ix);
    g[0] = left * front;
    g[1] = right * front;
    g[2] = left * back;
    g[3] = right * back;
}

using FourGains = void (*)(float, float, float, float (&)[4]);

// The four gains follow the controls, ramped across a block where any of
// them changed.
template <FourGains Gains>
void fourWay_next(FourWayPan* unit, int inNumSamples)
{
    const float* x = in(unit, 0);
    float* o[4] = {out(unit, 0), out(unit, 1), out(unit, 2), out(unit, 3)};
    const float a = in0(unit, 1), b = in0(unit, 2), level = in0(unit, 3);
    const float now[4] = {unit->m_amp[0], unit->m_amp[1], unit->m_amp[2], unit->m_amp[3]};
    Ramp<4> r = hold(now);
    // Written as a negated equality so that a NaN control counts as changed in every block; the
    // index helpers then turn a NaN position into index 0.
    if (!(a == unit->m_pos[0] && b == unit->m_pos[1] && level == unit->m_level)) {
        unit->m_pos[0] = a;
        unit->m_pos[1] = b;
        unit->m_level = level;
        float target[4];
        Gains(a, b, level, target);
        r = rampTo(unit, now, target);
    }
    for (int i = 0; i < inNumSamples; ++i) {
        // The input sample is copied before any output is written. Pan4 and PanB are registered
        // without the no-alias flag, so an output may share the input's buffer.
        const float v = x[i];
        for (int k = 0; k < 4; ++k)
            o[k][i] = v * r.g[k];
        r.step();
    }
    // Stores where the ramp actually ended rather than the target, so any rounding difference
    // carries over instead of causing a step.
    for (int k = 0; k < 4; ++k)
        unit->m_amp[k] = r.g[k];
}

// Computes the starting gains directly, so a new unit does not fade in. The controls are stored
// first, so the one-sample call at the end finds them unchanged, holds the gains and just fills
// the first output sample.
template <FourGains Gains>
void fourWayStart(FourWayPan* unit)
{
    if (!checkWiring(unit, 4, 4))
        return;
    unit->mCalcFunc = calcOf<fourWay_next<Gains>>;
    unit->m_pos[0] = in0(unit, 1);
    unit->m_pos[1] = in0(unit, 2);
    unit->m_level = in0(unit, 3);
    float g[4];
    Gains(unit->m_pos[0], unit->m_pos[1], unit->m_level, g);
    for (int k = 0; k < 4; ++k)
        unit->m_amp[k] = g[k];
    fourWay_next<Gains>(unit, 1);
}

void Pan4_Ctor(Pan4* unit) { fourWayStart<&pan4Gains>(unit); }

// ---------------------------------------------------------------- PanB

void panBGains(float azimuth, float elevation, float level, float (&g)[4])
{
    // With an 8192-entry table, 4096 entries per unit make azimuth -1..1 a full circle, while 2048
    // per unit make elevation -1..1 run from straight down to straight up. Azimuth 0.5 gives index
    // 2048, so at elevation 0 X is 0 and Y is -level. Negative indices wrap through the mask:
    // -2048 becomes 6144.
    const int32 a = angleIndex(azimuth);
    const int32 e = angleIndex(elevation, 2048.f);
    const float cose = cosineAt(e);
    g[0] = level * kSqrtHalf;
    g[1] = level * (cosineAt(a) * cose);
    g[2] = level * (-sineAt(a) * cose);
    g[3] = level * sineAt(e);
}

void PanB_Ctor(PanB* unit) { fourWayStart<&panBGains>(unit); }

// ---------------------------------------------------------------- PanB2, BiPanB2

void panB2Gains(float azimuth, float level, float (&g)[3])
{
    // The same as panBGains at elevation 0, without Z; Y is again the negated sine, so positive
    // azimuths turn towards negative Y.
    const int32 a = angleIndex(azimuth);
    g[0] = level * kSqrtHalf;
    g[1] = level * cosineAt(a);
    g[2] = -level * sineAt(a);
}

// Shared by PanB2 and BiPanB2: the gains for this block; true when they ramp.
template <class Record>
bool b2Gains(Record* unit, int inAzimuth, float (&now)[3], float (&target)[3])
{
    // The level must be the input right after the azimuth. This records the new controls but not
    // the new gains, so after a true result the caller must run its ramp and call b2Store.
    const float az = in0(unit, inAzimuth), level = in0(unit, inAzimuth + 1);
    now[0] = unit->m_W_amp;
    now[1] = unit->m_X_amp;
    now[2] = unit->m_Y_amp;
    // On this return target is left unset, and callers may use only now.
    if (az == unit->m_azimuth && level == unit->m_level)
        return false;
    unit->m_azimuth = az;
    unit->m_level = level;
    panB2Gains(az, level, target);
    return true;
}

template <class Record>
void b2Store(Record* unit, const float (&g)[3])
{
    unit->m_W_amp = g[0];
    unit->m_X_amp = g[1];
    unit->m_Y_amp = g[2];
}

void PanB2_next(PanB2* unit, int inNumSamples)
{
    const float* x = in(unit, 0);
    float* o[3] = {out(unit, 0), out(unit, 1), out(unit, 2)};
    float now[3], target[3];
    // The condition is evaluated before either branch, so now, and target when it is needed, are
    // filled in by then.
    Ramp<3> r = b2Gains(unit, 1, now, target) ? rampTo(unit, now, target) : hold(now);
    for (int i = 0; i < inNumSamples; ++i) {
        const float v = x[i];
        for (int k = 0; k < 3; ++k)
            o[k][i] = v * r.g[k];
        r.step();
    }
    b2Store(unit, r.g);
}

// Writes W, then X, then Y, each over the whole block.
void PanB2_next_simd(PanB2* unit, int inNumSamples)
{
    const float* x = in(unit, 0);
    float now[3], target[3];
    const auto mul = [](auto a, auto g) { return a * g; };
    const unsigned n = static_cast<unsigned>(inNumSamples);
    // With unchanged controls the stored gains are already right, so nothing is written back.
    if (!b2Gains(unit, 1, now, target)) {
        for (int k = 0; k < 3; ++k)
            vkit::apply_vec<vkit::unrolled>(out(unit, k), n, mul, x, now[k]);
        return;
    }
    const float sf = static_cast<float>(unit->mRate->mSlopeFactor);
    for (int k = 0; k < 3; ++k)
        vkit::apply_vec<vkit::unrolled>(out(unit, k), n, mul, x,
                                        vkit::slope_argument(now[k], (target[k] - now[k]) * sf));
    // Stores the exact target, unlike PanB2_next, which keeps the value its additions arrived at.
    b2Store(unit, target);
}

void PanB2_Ctor(PanB2* unit)
{
    if (!checkWiring(unit, 3, 3))
        return;
    // The vector version is chosen only when the block length is a multiple of 16.
    unit->mCalcFunc = canUseSIMD(unit) ? calcOf<PanB2_next_simd> : calcOf<PanB2_next>;
    unit->m_azimuth = in0(unit, 1);
    unit->m_level = in0(unit, 2);
    float g[3];
    panB2Gains(unit->m_azimuth, unit->m_level, g);
    b2Store(unit, g);
    // The first sample goes through the scalar version whichever one was chosen, as a single
    // sample does not meet the vector version's length condition.
    PanB2_next(unit, 1);
}

void BiPanB2_next(BiPanB2* unit, int inNumSamples)
{
    const float* a = in(unit, 0);
    const float* b = in(unit, 1);
    float* o[3] = {out(unit, 0), out(unit, 1), out(unit, 2)};
    float now[3], target[3];
    Ramp<3> r = b2Gains(unit, 2, now, target) ? rampTo(unit, now, target) : hold(now);
    for (int i = 0; i < inNumSamples; ++i) {
        const float va = a[i], vb = b[i];
        // The second input is placed opposite the first: half a circle away the cosine and sine
        // change sign while W does not, so W takes the sum and X and Y the difference. Both inputs
        // are read before any output is written, which allows shared buffers.
        const float sum = va + vb, diff = va - vb;
        o[0][i] = sum * r.g[0];
        o[1][i] = diff * r.g[1];
        o[2][i] = diff * r.g[2];
        r.step();
    }
    b2Store(unit, r.g);
}

void BiPanB2_Ctor(BiPanB2* unit)
{
    if (!checkWiring(unit, 4, 3))
        return;
    unit->mCalcFunc = calcOf<BiPanB2_next>;
    unit->m_azimuth = in0(unit, 2);
    unit->m_level = in0(unit, 3);
    float g[3];
    panB2Gains(unit->m_azimuth, unit->m_level, g);
    b2Store(unit, g);
    BiPanB2_next(unit, 1);
}

// ---------------------------------------------------------------- Rotate2

void Rotate2_next_ak(Rotate2* unit, int inNumSamples)
{
    const float* x = in(unit, 0);
    const float* y = in(unit, 1);
    float* ox = out(unit, 0);
    float* oy = out(unit, 1);
    const float pos = in0(unit, 2);
    float sint = unit->m_sint, cost = unit->m_cost;
    float ss = 0.f, cs = 0.f;
    // The members jump to the new sine and cosine at once while the locals ramp from the old ones.
    // The next block therefore starts from exact table values and rounding does not build up.
    if (!(pos == unit->m_pos)) {
        const int32 i = angleIndex(pos);
        const float sf = static_cast<float>(unit->mRate->mSlopeFactor);
        unit->m_sint = sineAt(i);
        unit->m_cost = cosineAt(i);
        unit->m_pos = pos;
        ss = (unit->m_sint - sint) * sf;
        cs = (unit->m_cost - cost) * sf;
    }
    for (int k = 0; k < inNumSamples; ++k) {
        // Both inputs are needed for both outputs, so they are copied before ox[k] is written in
        // case the buffers are shared.
        const float vx = x[k], vy = y[k];
        // At position 0.5 the sine is 1 and the cosine 0, so the input (1, 0) comes out as (0,
        // -1), the same direction PanB2 gives azimuth 0.5.
        ox[k] = vx * cost + vy * sint;
        oy[k] = vy * cost - vx * sint;
        sint += ss;
        cost += cs;
    }
}

void Rotate2_Ctor(Rotate2* unit)
{
    if (!checkWiring(unit, 3, 2))
        return;
    unit->mCalcFunc = calcOf<Rotate2_next_ak>;
    unit->m_pos = in0(unit, 2);
    const int32 i = angleIndex(unit->m_pos);
    unit->m_sint = sineAt(i);
    unit->m_cost = cosineAt(i);
    Rotate2_next_ak(unit, 1);
}

// ---------------------------------------------------------------- PanAz

struct AzimuthLayout {
    float level, rw, range, halfWidthOrient, width;
    int numOutputs;
    explicit AzimuthLayout(const Unit* u)
    {
        numOutputs = static_cast<int>(u->mNumOutputs);
        level = in0(u, 2);
        // The sign of the width is ignored. A width of 0 makes the distance in amp NaN, and the
        // output is then silent.
        width = std::fabs(in0(u, 3));
        rw = 1.f / width;
        range = numOutputs * rw;
        halfWidthOrient = width * 0.5f;
    }
    // Half-sine window of the output at distance c (in outputs / width).
    float amp(float base, int i) const
    {
        // The distance is wrapped into 0..range, one trip round the ring, so the window carries on
        // from the last output to the first. For 4 outputs, width 2 and base 1.5, outputs 0 and 1
        // get 0.75 and 0.25, both about 0.7071 of the level; outputs 2 and 3 wrap to 1.75 and 1.25
        // and are silent.
        float c = (base - static_cast<float>(i)) * rw;
        c = c - range * std::floor(c * (1.f / range));
        // The negated test also sends NaN to silence before it can reach the index conversion.
        if (!(c < 1.f))
            return 0.f;
        int32 idx = qx_float_to_int32(c * 4096.f);
        // Rounding in the wrap can leave c slightly below 0, so the index is held at the table's
        // start.
        idx = idx < 0 ? 0 : idx;
        return level * ft->mSine[idx];
    }
};

void PanAz_next_aa(PanAz* unit, int inNumSamples)
{
    const float* x = in(unit, 0);
    const float* pos = in(unit, 1);
    const AzimuthLayout az(unit);
    const float n = static_cast<float>(az.numOutputs);
    // Level, width and orientation are read once per block; only the position is followed sample
    // by sample, so no stored gains are needed.
    const float offset = az.width * 0.5f + in0(unit, 4);
    for (int i = 0; i < az.numOutputs; ++i) {
        float* o = out(unit, i);
        for (int k = 0; k < inNumSamples; ++k)
            o[k] = x[k] * az.amp(pos[k] * (n * 0.5f) + offset, i);
    }
}

template <bool Simd>
void panAzNextAk(PanAz* unit, int inNumSamples)
{
    const float* x = in(unit, 0);
    const AzimuthLayout az(unit);
    const float n = static_cast<float>(az.numOutputs);
    // Half the width is added so that the window's peak, at distance 0.5, falls on the output the
    // position points to: position 0 with orientation 0 peaks on output 0. Moving the position by
    // 2 goes once round all outputs.
    const float base = (n * (in0(unit, 1) * 0.5f) + az.width * 0.5f) + in0(unit, 4);
    const float sf = static_cast<float>(unit->mRate->mSlopeFactor);
    const unsigned count = static_cast<unsigned>(inNumSamples);
    const auto mul = [](auto a, auto g) { return a * g; };
    for (int i = 0; i < az.numOutputs; ++i) {
        float* o = out(unit, i);
        const float a = unit->m_chanamp[i];
        const float t = az.amp(base, i);
        // Outputs outside the window usually stay at gain 0 from block to block, so they are
        // filled with zeros without reading the input.
        if (t == a) {
            if (a == 0.f) {
                for (int k = 0; k < inNumSamples; ++k)
                    o[k] = 0.f;
            } else if constexpr (Simd) {
                vkit::apply_vec<vkit::unrolled>(o, count, mul, x, a);
            } else {
                for (int k = 0; k < inNumSamples; ++k)
                    o[k] = x[k] * a;
            }
            continue;
        }
        const float slope = (t - a) * sf;
        if constexpr (Simd) {
            vkit::apply_vec<vkit::unrolled>(o, count, mul, x, vkit::slope_argument(a, slope));
        } else {
            float g = a;
            for (int k = 0; k < inNumSamples; ++k) {
                o[k] = x[k] * g;
                g += slope;
            }
        }
        // Keeps the exact target, so a steady position takes the unramped path in the next block.
        unit->m_chanamp[i] = t;
    }
}

void PanAz_next_ak(PanAz* unit, int n) { panAzNextAk<false>(unit, n); }
void PanAz_next_ak_simd(PanAz* unit, int n) { panAzNextAk<true>(unit, n); }

void PanAz_Ctor(PanAz* unit)
{
    // Cleared before any return, because PanAz_Dtor tests this pointer to decide whether there is
    // memory to free.
    unit->m_chanamp = nullptr;
    if (!checkWiring(unit, 5, 1))
        return;
    if (isAudio(unit, 1)) {
        unit->mCalcFunc = calcOf<PanAz_next_aa>;
        PanAz_next_aa(unit, 1);
        return;
    }
    for (uint32 i = 0; i < unit->mNumOutputs; ++i)
        out(unit, static_cast<int>(i))[0] = 0.f;
    unit->m_chanamp = static_cast<float*>(ft->fRTAlloc(unit->mWorld, unit->mNumOutputs * sizeof(float)));
    // Without the gain array the control-rate version cannot run, so the unit reports the failure,
    // outputs silence from then on and marks itself done.
    if (!unit->m_chanamp) {
        ft->fPrint("%s: alloc failed, increase server's RT memory (e.g. via -m)\n", "PanAz_Ctor");
        unit->mCalcFunc = ft->fClearUnitOutputs;
        ft->fClearUnitOutputs(unit, 1);
        unit->mDone = 1;
        return;
    }
    for (uint32 i = 0; i < unit->mNumOutputs; ++i)
        unit->m_chanamp[i] = 0.f;
    unit->mCalcFunc = canUseSIMD(unit) ? calcOf<PanAz_next_ak_simd> : calcOf<PanAz_next_ak>;
    // With all gains at 0, this call writes a sample of gain 0 and then stores the targets. The
    // first full block therefore starts at the target gains instead of fading in.
    PanAz_next_ak(unit, 1);
}

void PanAz_Dtor(PanAz* unit)
{
    if (unit->m_chanamp)
        ft->fRTFree(unit->mWorld, unit->m_chanamp);
}

// ---------------------------------------------------------------- DecodeB2

template <bool Simd>
void decodeB2Next(DecodeB2* unit, int inNumSamples)
{
    const float* w = in(unit, 0);
    const float* xin = in(unit, 1);
    const float* yin = in(unit, 2);
    const float wg = unit->m_W_amp;
    const float c = unit->m_cosa, s = unit->m_sina;
    float x = unit->m_X_amp, y = unit->m_Y_amp;
    // One generic expression serves both floats and vectors, so the two versions add the terms in
    // the same order.
    const auto decode = [](auto vw, auto gw, auto vx, auto gx, auto vy,
        auto gy) { return (vw * gw + vx * gx) + vy * gy; };
    for (uint32 k = 0; k < unit->mNumOutputs; ++k) {
        float* o = out(unit, static_cast<int>(k));
        if constexpr (Simd) {
            vkit::apply_vec<vkit::unrolled>(o, static_cast<unsigned>(inNumSamples), decode, w, wg, xin, x, yin, y);
        } else {
            for (int i = 0; i < inNumSamples; ++i)
                o[i] = decode(w[i], wg, xin[i], x, yin[i], y);
        }
        // Turns the gain pair back by one output spacing, so output k decodes the angle phi - k *
        // step without further trigonometry. Both results must be computed before x and y are
        // overwritten. The members stay untouched, so each block starts again at output 0.
        const float nx = c * x + s * y;
        const float ny = c * y - s * x;
        x = nx;
        y = ny;
    }
}

void DecodeB2_next(DecodeB2* unit, int n) { decodeB2Next<false>(unit, n); }
void DecodeB2_next_simd(DecodeB2* unit, int n) { decodeB2Next<true>(unit, n); }

void DecodeB2_Ctor(DecodeB2* unit)
{
    // At least one output is asked for, which the division by mNumOutputs below depends on.
    if (!checkWiring(unit, 4, 1))
        return;
    unit->mCalcFunc = canUseSIMD(unit) ? calcOf<DecodeB2_next_simd> : calcOf<DecodeB2_next>;
    const float step = 6.2831855f / static_cast<float>(unit->mNumOutputs);
    unit->m_cosa = std::cos(step);
    unit->m_sina = std::sin(step);
    unit->m_W_amp = kSqrtHalf;
    // Orientation is counted in output spacings and read only here, so later changes have no
    // effect. With 4 outputs and orientation 0.5, phi is an eighth of a circle and output 0 gets X
    // and Y gains of about 0.354 each.
    const float phi = in0(unit, 3) * step;
    unit->m_X_amp = 0.5f * std::cos(phi);
    unit->m_Y_amp = 0.5f * std::sin(phi);
    DecodeB2_next(unit, 1);
}

} // namespace
} // namespace pan_multi_file

void definePan4() { define<pan_multi_file::Pan4, pan_multi_file::Pan4_Ctor>("Pan4"); }
void defineRotate2() { define<pan_multi_file::Rotate2, pan_multi_file::Rotate2_Ctor>("Rotate2"); }
void definePanB() { define<pan_multi_file::PanB, pan_multi_file::PanB_Ctor>("PanB"); }
// The flag is needed because PanB2_next_simd finishes W over the whole block before reading the
// input again for X and Y.
void definePanB2() { define<pan_multi_file::PanB2, pan_multi_file::PanB2_Ctor>("PanB2", kUnitDef_CantAliasInputsToOutputs); }
void defineBiPanB2() { define<pan_multi_file::BiPanB2, pan_multi_file::BiPanB2_Ctor>("BiPanB2"); }
// Each output is written over the whole block while later outputs still need the inputs, so they
// must not share buffers; DecodeB2 needs the flag for the same reason.
void definePanAz() { defineWithDtor<pan_multi_file::PanAz, pan_multi_file::PanAz_Ctor, pan_multi_file::PanAz_Dtor>("PanAz", kUnitDef_CantAliasInputsToOutputs); }
void defineDecodeB2() { define<pan_multi_file::DecodeB2, pan_multi_file::DecodeB2_Ctor>("DecodeB2", kUnitDef_CantAliasInputsToOutputs); }

} // namespace pan_ugens
