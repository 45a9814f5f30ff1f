// FreeVerb and FreeVerb2: eight damped feedback combs into four allpass
// stages, with every delay line inside the instance record, so the units
// cannot fail and need no destructor. Reverb_Load registers the family.

#include "synth/units/effect/EffectReverb.h"
#include "synth/server/QX_UnitDef.h"

#include "synth/units/effect/EffectFamily.h"
#include "synth/server/QX_Library.h"

#include <cstring>


namespace reverb_ugens {

InterfaceTable* ft = nullptr;

namespace effect_free_verb_file {
using namespace effect_ugens;
namespace {

// Lines 0..3 are the allpass stages (last to first), 4..11 the combs in the
// order they are computed and summed. The second bank of FreeVerb2 is 23
// samples longer everywhere, which decorrelates the two channels.
constexpr int32 kLen[12] = {225, 341, 441, 556, 1617, 1557, 1491, 1422, 1277, 1116, 1188, 1356};
constexpr int32 kSpread = 23;
constexpr float kInputGain = 0.015f;

struct FreeVerb : public Unit {
    int32 iota[12];
    float R[20]; // previous allpass reads, then per comb: previous read and low-pass state
    float dline0[kLen[0]], dline1[kLen[1]], dline2[kLen[2]], dline3[kLen[3]];
    float dline4[kLen[4]], dline5[kLen[5]], dline6[kLen[6]], dline7[kLen[7]];
    float dline8[kLen[8]], dline9[kLen[9]], dline10[kLen[10]], dline11[kLen[11]];
};

struct FreeVerb2 : public Unit {
    int32 iota[24];
    float R[40];
    float dline0[kLen[0]], dline1[kLen[1]], dline2[kLen[2]], dline3[kLen[3]];
    float dline4[kLen[4]], dline5[kLen[5]], dline6[kLen[6]], dline7[kLen[7]];
    float dline8[kLen[8]], dline9[kLen[9]], dline10[kLen[10]], dline11[kLen[11]];
    float dline12[kLen[0] + kSpread], dline13[kLen[1] + kSpread], dline14[kLen[2] + kSpread],
        dline15[kLen[3] + kSpread];
    float dline16[kLen[4] + kSpread], dline17[kLen[5] + kSpread], dline18[kLen[6] + kSpread],
        dline19[kLen[7] + kSpread];
    float dline20[kLen[8] + kSpread], dline21[kLen[9] + kSpread], dline22[kLen[10] + kSpread],
        dline23[kLen[11] + kSpread];
};

// Above 1 becomes 1, below 0 becomes 0; NaN passes.
inline float clampUnit(float v) { return v > 1.f ? 1.f : (v < 0.f ? 0.f : v); }

struct Coefs {
    float mix, dry, feedback, damping, complement;
    Coefs(float inMix, float inRoom, float inDamp)
    {
        mix = clampUnit(inMix);
        dry = 1.f - mix;
        feedback = 0.7f + 0.28f * clampUnit(inRoom);
        damping = 0.4f * clampUnit(inDamp);
        complement = 1.f - damping;
    }
};

// One sample through one bank; returns the last allpass stage's output.
template <int32 Extra>
inline float bankTick(float inCombIn, int32* idx, float* R, float* const* line, const Coefs& k)
{
    float r[12];
#pragma GCC unroll 12
    for (int j = 0; j < 12; ++j) {
        int32 n = idx[j] + 1;
        if (n >= kLen[j] + Extra)
            n = 0;
        idx[j] = n;
        r[j] = line[j][n];
    }
#pragma GCC unroll 8
    for (int j = 0; j < 8; ++j) {
        float& s = R[5 + 2 * j];
        s = k.damping * s + k.complement * R[4 + 2 * j];
        line[4 + j][idx[4 + j]] = inCombIn + k.feedback * s;
    }
    float u = r[4];
#pragma GCC unroll 7
    for (int j = 5; j < 12; ++j)
        u += r[j];
#pragma GCC unroll 4
    for (int j = 3; j >= 0; --j) {
        line[j][idx[j]] = u + 0.5f * R[j];
        u = r[j] - u;
    }
#pragma GCC unroll 4
    for (int j = 0; j < 4; ++j)
        R[j] = r[j];
#pragma GCC unroll 8
    for (int j = 0; j < 8; ++j)
        R[4 + 2 * j] = r[4 + j];
    return u;
}

template <class T> void copyIn(T* dst, const T* src, int n)
{
    for (int i = 0; i < n; ++i)
        dst[i] = src[i];
}

void FreeVerb_next(Unit* unit, int inNumSamples)
{
    FreeVerb* u = static_cast<FreeVerb*>(unit);
    const float* x = in(u, 0);
    const int step = stride(u, 0);
    float* o = out(u, 0);
    const Coefs k(in0(u, 1), in0(u, 2), in0(u, 3));
    float* const line[12] = {u->dline0, u->dline1, u->dline2, u->dline3, u->dline4, u->dline5,
                             u->dline6, u->dline7, u->dline8, u->dline9, u->dline10, u->dline11};
    int32 idx[12];
    float R[20];
    copyIn(idx, u->iota, 12);
    copyIn(R, u->R, 20);
    for (int i = 0; i < inNumSamples; ++i) {
        const float xi = x[i * step];
        const float wet = bankTick<0>(kInputGain * xi, idx, R, line, k);
        o[i] = k.dry * xi + k.mix * wet;
    }
    copyIn(u->iota, idx, 12);
    copyIn(u->R, R, 20);
}

void FreeVerb2_next(Unit* unit, int inNumSamples)
{
    FreeVerb2* u = static_cast<FreeVerb2*>(unit);
    const float* xl = in(u, 0);
    const float* xr = in(u, 1);
    const int stepL = stride(u, 0), stepR = stride(u, 1);
    float* ol = out(u, 0);
    float* orr = out(u, 1);
    const Coefs k(in0(u, 2), in0(u, 3), in0(u, 4));
    float* const left[12] = {u->dline0, u->dline1, u->dline2, u->dline3, u->dline4, u->dline5,
                             u->dline6, u->dline7, u->dline8, u->dline9, u->dline10, u->dline11};
    float* const right[12] = {u->dline12, u->dline13, u->dline14, u->dline15, u->dline16, u->dline17,
                              u->dline18, u->dline19, u->dline20, u->dline21, u->dline22, u->dline23};
    int32 idx[24];
    float R[40];
    copyIn(idx, u->iota, 24);
    copyIn(R, u->R, 40);
    for (int i = 0; i < inNumSamples; ++i) {
        const float l = xl[i * stepL], r = xr[i * stepR];
        const float combIn = kInputGain * (l + r);
        const float wl = bankTick<0>(combIn, idx, R, left, k);
        const float wr = bankTick<kSpread>(combIn, idx + 12, R + 20, right, k);
        ol[i] = k.dry * l + k.mix * wl;
        orr[i] = k.dry * r + k.mix * wr;
    }
    copyIn(u->iota, idx, 24);
    copyIn(u->R, R, 40);
}

// Indices, previous reads, low-pass states and every line start at zero; the
// Unit header in front stays as the synth set it.
template <class T> void clearAfterUnit(T* u)
{
    std::memset(reinterpret_cast<unsigned char*>(u) + sizeof(Unit), 0, sizeof(T) - sizeof(Unit));
}

void FreeVerb_Ctor(Unit* unit)
{
    FreeVerb* u = static_cast<FreeVerb*>(unit);
    if (!checkWiring(ft, u, 4))
        return;
    u->mCalcFunc = &FreeVerb_next;
    clearAfterUnit(u);
    FreeVerb_next(u, 1);
}

void FreeVerb2_Ctor(Unit* unit)
{
    FreeVerb2* u = static_cast<FreeVerb2*>(unit);
    if (!checkWiring(ft, u, 5, 2))
        return;
    u->mCalcFunc = &FreeVerb2_next;
    clearAfterUnit(u);
    FreeVerb2_next(u, 1);
}

} // namespace
} // namespace effect_free_verb_file

} // namespace reverb_ugens

// The inputs each kind of the family reads, the least for a kind with a
// variable list: a definition that gives one fewer is refused when loaded.
static const UnitInputCount kReverbInputs[] = {
    {"FreeVerb", 4}, {"FreeVerb2", 5}, {"GVerb", 10}
};

void Reverb_Load(InterfaceTable* inTable)
{
    using namespace reverb_ugens;
    ft = inTable;
    ft->fDefineUnit("FreeVerb", sizeof(effect_free_verb_file::FreeVerb), &effect_free_verb_file::FreeVerb_Ctor, nullptr, 0);
    ft->fDefineUnit("FreeVerb2", sizeof(effect_free_verb_file::FreeVerb2), &effect_free_verb_file::FreeVerb2_Ctor, nullptr, 0);
    ft->fDefineUnit("GVerb", gverbSize(), &GVerb_Ctor, &GVerb_Dtor, 0);
    DeclareUnitInputs(kReverbInputs);
}
