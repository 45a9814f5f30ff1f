// Load function of the panner family, and its two-channel members: Pan2,
// LinPan2, Balance2, XFade2 and LinXFade2.

#include "synth/units/pan/PanFamily.h"
#include "synth/server/QX_UnitDef.h"

#include "synth/server/QX_Library.h"
#include "vkit/vkit.h"

namespace pan_ugens {

// Turns a position and a level into two gains and applies them to one or two signals, giving a
// stereo pair or a mix. A gain law (sine table or straight line) and an output shape are template
// arguments to shared loops, and each unit kind is a thin set of functions over one such pair. The
// constructor picks the loop by the rate of the position input, stores the starting gains and
// writes one sample. Later block-rate calls compare their inputs with that stored state and ramp
// to new gains when they differ. LinXFade2 follows the same plan with a single mix amount.
// Pan_Load must set this pointer before any sine-table gain is worked out.
InterfaceTable* ft = nullptr;

namespace pan_stereo_file {
namespace {

// Pan2, LinPan2, Balance2 and XFade2 share their record and their forms.
struct StereoPan : public Unit {
    // In the block-rate loops these four fields change together: the two gains are the ones the
    // law gave for this position and level. The audio-rate loop updates m_level alone.
    float m_pos;
    float m_level;
    float m_leftamp;
    float m_rightamp;
};
// The derived kinds add no state, so one set of templates taking StereoPan* serves them all while
// each keeps its own type for registration.
struct Pan2 : public StereoPan {};
struct LinPan2 : public StereoPan {};
struct Balance2 : public StereoPan {};
struct XFade2 : public StereoPan {};

struct LinXFade2 : public Unit {
    // Held clipped to -1..1, while m_amp is the share of the second signal, 0 for the first signal
    // alone and 1 for the second alone.
    float m_pos;
    float m_amp;
};

struct EqualPower {
    static constexpr bool kRampAlways = false; // the audio-rate form ramps a changed level only
    // Reads the table forwards for g2 and backwards from the quarter point for g1. At index 0, g1
    // takes entry quarter and g2 entry 0; halfway, both read the same entry. The reads stay within
    // that quarter only while panIndex gives 0..quarter.
    static void gains(float inPos, float inLevel, float& g1, float& g2)
    {
        const int32 i = panIndex(inPos);
        const int32 quarter = static_cast<int32>(ft->mSineSize / 4);
        g1 = ft->mSine[quarter - i] * inLevel;
        g2 = ft->mSine[i] * inLevel;
    }
};
struct Linear {
    static constexpr bool kRampAlways = true;
    // The two gains add up to the level: position 0.5 at level 1 gives g2 = 0.75 and g1 = 0.25.
    // The position is not clipped here, so 2 gives g2 = 1.5 and g1 = -0.5.
    static void gains(float inPos, float inLevel, float& g1, float& g2)
    {
        g2 = inLevel * (inPos * 0.5f + 0.5f);
        g1 = inLevel - g2;
    }
};

// Output shapes. Inputs: signals first, then position, then level.
struct OneToTwo {
    // The level is the last input of each shape, so kLevel + 1 is also the number of inputs the
    // constructor asks for.
    static constexpr int kPos = 1, kLevel = 2, kOutputs = 2;
    struct Io {
        const float* x;
        float *l, *r;
        explicit Io(Unit* u) : x(in(u, 0)), l(out(u, 0)), r(out(u, 1)) {}
        void put(int i, float g1, float g2) const
        {
            // The input is copied before either write, so the result holds even when an output
            // shares the input's buffer.
            const float v = x[i];
            l[i] = v * g1;
            r[i] = v * g2;
        }
    };
    // Each gain may be a plain float or a vkit ramp, hence the separate type parameters.
    template <class G1, class G2>
    static void simd(Unit* u, const G1& g1, const G2& g2, int n)
    {
        vkit::pan2_vec_simd(out(u, 0), out(u, 1), in(u, 0), g1, g2, static_cast<unsigned>(n));
    }
};
struct TwoToTwo {
    static constexpr int kPos = 2, kLevel = 3, kOutputs = 2;
    struct Io {
        const float *a, *b;
        float *l, *r;
        explicit Io(Unit* u) : a(in(u, 0)), b(in(u, 1)), l(out(u, 0)), r(out(u, 1)) {}
        void put(int i, float g1, float g2) const
        {
            // Both inputs are read before the left output is written, in case that output shares
            // the second input's buffer.
            const float va = a[i], vb = b[i];
            l[i] = va * g1;
            r[i] = vb * g2;
        }
    };
    template <class G1, class G2, int Form = vkit::unrolled>
    static void simd(Unit* u, const G1& g1, const G2& g2, int n)
    {
        const auto mul = [](auto x, auto g) { return x * g; };
        // The whole left channel is written before the second input is read, so an output sharing
        // that input's buffer would spoil the right channel. Balance2 is registered with a flag
        // that rules such sharing out.
        vkit::apply_vec<Form>(out(u, 0), static_cast<unsigned>(n), mul, in(u, 0), g1);
        vkit::apply_vec<Form>(out(u, 1), static_cast<unsigned>(n), mul, in(u, 1), g2);
    }
};
struct TwoToOne {
    static constexpr int kPos = 2, kLevel = 3, kOutputs = 1;
    struct Io {
        const float *a, *b;
        float* o;
        explicit Io(Unit* u) : a(in(u, 0)), b(in(u, 1)), o(out(u, 0)) {}
        void put(int i, float g1, float g2) const { o[i] = a[i] * g1 + b[i] * g2; }
    };
    template <class G1, class G2>
    static void simd(Unit* u, const G1& g1, const G2& g2, int n)
    {
        const auto mix = [](auto x, auto ga, auto y, auto gb) { return x * ga + y * gb; };
        vkit::apply_vec<vkit::unrolled>(out(u, 0), static_cast<unsigned>(n), mix, in(u, 0), g1, in(u, 1), g2);
    }
};

// Block-rate position, plain loop.
template <class Law, class Shape>
void stereoNextAk(StereoPan* unit, int inNumSamples)
{
    const float p = in0(unit, Shape::kPos);
    const float level = in0(unit, Shape::kLevel);
    const typename Shape::Io io(unit);
    float g1 = unit->m_leftamp, g2 = unit->m_rightamp;
    // An exact match means the stored gains are still right, so the block runs without a table
    // read or a ramp.
    if (p == unit->m_pos && level == unit->m_level) {
        for (int i = 0; i < inNumSamples; ++i)
            io.put(i, g1, g2);
        return;
    }
    float n1, n2;
    Law::gains(p, level, n1, n2);
    // The slope factor spreads the change over the block. With a factor of 1/64, a gain going from
    // 0 to 1 plays 0, 1/64, up to 63/64, and the next block starts at 1.
    const float sf = static_cast<float>(unit->mRate->mSlopeFactor);
    const float s1 = (n1 - g1) * sf, s2 = (n2 - g2) * sf;
    for (int i = 0; i < inNumSamples; ++i) {
        io.put(i, g1, g2);
        g1 += s1;
        g2 += s2;
    }
    unit->m_pos = p;
    unit->m_level = level;
    // The computed targets are stored, not the summed g1 and g2, so rounding in the ramp does not
    // build up from block to block.
    unit->m_leftamp = n1;
    unit->m_rightamp = n2;
}

// Block-rate position, vector loop: a ramped gain is carried in four lanes.
template <class Law, class Shape, class Simd>
void stereoNextAkSimd(StereoPan* unit, int inNumSamples, Simd&& simd)
{
    const float p = in0(unit, Shape::kPos);
    const float level = in0(unit, Shape::kLevel);
    if (p == unit->m_pos && level == unit->m_level) {
        // Plain floats are passed here and ramps below, so the callable must accept both types.
        simd(unit->m_leftamp, unit->m_rightamp, inNumSamples);
        return;
    }
    float n1, n2;
    Law::gains(p, level, n1, n2);
    const float sf = static_cast<float>(unit->mRate->mSlopeFactor);
    // These ramps must be built from the old gains, before the fields are overwritten with the
    // targets.
    simd(vkit::slope_argument(unit->m_leftamp, (n1 - unit->m_leftamp) * sf),
         vkit::slope_argument(unit->m_rightamp, (n2 - unit->m_rightamp) * sf), inNumSamples);
    unit->m_pos = p;
    unit->m_level = level;
    unit->m_leftamp = n1;
    unit->m_rightamp = n2;
}

// Audio-rate position: gains per sample from the position and the level.
template <class Law, class Shape>
void stereoNextAa(StereoPan* unit, int inNumSamples)
{
    const float* pos = in(unit, Shape::kPos);
    const float level = in0(unit, Shape::kLevel);
    const typename Shape::Io io(unit);
    const bool ramp = Law::kRampAlways || !(level == unit->m_level);
    // The ramp starts from the level the last block reached: from 0.5 to 1 with a slope factor of
    // 1/64 the step is 1/128 a sample. The position needs no ramp, as it has a value per sample.
    const float slope = ramp ? (level - unit->m_level) * static_cast<float>(unit->mRate->mSlopeFactor) : 0.f;
    float cur = unit->m_level;
    for (int i = 0; i < inNumSamples; ++i) {
        float g1, g2;
        Law::gains(pos[i], cur, g1, g2);
        io.put(i, g1, g2);
        cur += slope;
    }
    if (ramp)
        unit->m_level = cur;
}

template <class Law, class Shape>
void stereoCtor(StereoPan* unit, UnitCalcFunc inAa, UnitCalcFunc inAk, UnitCalcFunc inAkSimd,
                UnitCalcFunc inAkSimd64 = nullptr)
{
    // On failure nothing below runs, so no input is read and no calc function is chosen here.
    if (!checkWiring(unit, Shape::kLevel + 1, Shape::kOutputs))
        return;
    // A position at demand rate is read like one at control rate.
    if (isAudio(unit, Shape::kPos))
        unit->mCalcFunc = inAa;
    else if (inAkSimd64 && unit->mBufLength == 64)
        unit->mCalcFunc = inAkSimd64;
    else if (canUseSIMD(unit))
        unit->mCalcFunc = inAkSimd;
    else
        unit->mCalcFunc = inAk;
    // The state has to be filled before the one-sample call below. That call then finds the level
    // unchanged, gives a slope of zero and writes the first output at full gains without moving
    // the state.
    unit->m_pos = in0(unit, Shape::kPos);
    unit->m_level = in0(unit, Shape::kLevel);
    Law::gains(unit->m_pos, unit->m_level, unit->m_leftamp, unit->m_rightamp);
    stereoNextAa<Law, Shape>(unit, 1);
}

// ---------------------------------------------------------------- Pan2, LinPan2

template <class Law>
void panSimd(StereoPan* unit, int n)
{
    // The lambda is generic because stereoNextAkSimd calls it with floats for steady gains and
    // with ramp objects for moving ones.
    stereoNextAkSimd<Law, OneToTwo>(unit, n, [unit](const auto& g1, const auto& g2, int k) {
        OneToTwo::simd(unit, g1, g2, k);
    });
}

void Pan2_next_aa(Pan2* unit, int n) { stereoNextAa<EqualPower, OneToTwo>(unit, n); }
void Pan2_next_ak(Pan2* unit, int n) { stereoNextAk<EqualPower, OneToTwo>(unit, n); }
void Pan2_next_ak_simd(Pan2* unit, int n) { panSimd<EqualPower>(unit, n); }
void Pan2_Ctor(Pan2* unit)
{
    stereoCtor<EqualPower, OneToTwo>(unit, calcOf<Pan2_next_aa>, calcOf<Pan2_next_ak>,
        calcOf<Pan2_next_ak_simd>);
}

void LinPan2_next_aa(LinPan2* unit, int n) { stereoNextAa<Linear, OneToTwo>(unit, n); }
void LinPan2_next_ak(LinPan2* unit, int n) { stereoNextAk<Linear, OneToTwo>(unit, n); }
void LinPan2_next_ak_simd(LinPan2* unit, int n) { panSimd<Linear>(unit, n); }
void LinPan2_Ctor(LinPan2* unit)
{
    stereoCtor<Linear, OneToTwo>(unit, calcOf<LinPan2_next_aa>, calcOf<LinPan2_next_ak>,
        calcOf<LinPan2_next_ak_simd>);
}

// ---------------------------------------------------------------- Balance2, XFade2

template <int Form>
void balanceSimd(StereoPan* unit, int n)
{
    stereoNextAkSimd<EqualPower, TwoToTwo>(unit, n, [unit](const auto& g1, const auto& g2, int k) {
        // Form is the last template parameter, so the two gain types before it must be spelled
        // out. decay_t strips the const reference to leave the plain type.
        TwoToTwo::simd<std::decay_t<decltype(g1)>, std::decay_t<decltype(g2)>, Form>(unit, g1, g2, k);
    });
}

void Balance2_next_aa(Balance2* unit, int n) { stereoNextAa<EqualPower, TwoToTwo>(unit, n); }
void Balance2_next_ak(Balance2* unit, int n) { stereoNextAk<EqualPower, TwoToTwo>(unit, n); }
void Balance2_next_ak_simd(Balance2* unit, int n) { balanceSimd<vkit::unrolled>(unit, n); }
// This is the one 64-sample form in use; stereoCtor picks it when the block length is exactly 64,
// ahead of the canUseSIMD test.
void Balance2_next_ak_simd_64(Balance2* unit, int n) { balanceSimd<vkit::unrolled_64>(unit, n); }
void Balance2_Ctor(Balance2* unit)
{
    stereoCtor<EqualPower, TwoToTwo>(unit, calcOf<Balance2_next_aa>, calcOf<Balance2_next_ak>,
                                     calcOf<Balance2_next_ak_simd>,
                                     calcOf<Balance2_next_ak_simd_64>);
}

void XFade2_next_aa(XFade2* unit, int n) { stereoNextAa<EqualPower, TwoToOne>(unit, n); }
void XFade2_next_ak(XFade2* unit, int n) { stereoNextAk<EqualPower, TwoToOne>(unit, n); }
void XFade2_next_ak_simd(XFade2* unit, int n)
{
    stereoNextAkSimd<EqualPower, TwoToOne>(unit, n, [unit](const auto& g1, const auto& g2, int k) {
        TwoToOne::simd(unit, g1, g2, k);
    });
}
void XFade2_Ctor(XFade2* unit)
{
    stereoCtor<EqualPower, TwoToOne>(unit, calcOf<XFade2_next_aa>, calcOf<XFade2_next_ak>,
        calcOf<XFade2_next_ak_simd>);
}

// ---------------------------------------------------------------- LinXFade2

inline float crossfadeAmount(float p) { return p > 1.f ? 1.f : (p < -1.f ? 0.f : p * 0.5f + 0.5f); }
inline float clip1(float p) { return p > 1.f ? 1.f : (p < -1.f ? -1.f : p); }

inline void linMix(LinXFade2* unit, float inAmp, int n)
{
    const float* a = in(unit, 0);
    const float* b = in(unit, 1);
    float* o = out(unit, 0);
    for (int i = 0; i < n; ++i) {
        const float va = a[i];
        // Moves from the first signal towards the second by the given share: with a = 1, b = 0 and
        // 0.25 the result is 0.75.
        o[i] = va + inAmp * (b[i] - va);
    }
}

template <class Amp>
inline void linMixSimd(LinXFade2* unit, const Amp& inAmp, int n)
{
    // The constant 1 is built in the type of amp, so the same expression works for single floats
    // and for vectors.
    const auto mix = [](auto a, auto b, auto amp) { return a * (decltype(amp)(1.f) - amp) + b * amp; };
    vkit::apply_vec<vkit::unrolled>(out(unit, 0), static_cast<unsigned>(n), mix, in(unit, 0), in(unit, 1), inAmp);
}

// The position is fixed at scalar rate, so the amount worked out in the constructor holds for the
// unit's life.
void LinXFade2_next_i(LinXFade2* unit, int n) { linMix(unit, unit->m_amp, n); }
void LinXFade2_next_i_simd(LinXFade2* unit, int n) { linMixSimd(unit, unit->m_amp, n); }

void LinXFade2_next_a(LinXFade2* unit, int n)
{
    const float* a = in(unit, 0);
    const float* b = in(unit, 1);
    const float* p = in(unit, 2);
    float* o = out(unit, 0);
    for (int i = 0; i < n; ++i) {
        const float va = a[i];
        // The amount is worked out afresh for each sample, so this form neither ramps nor touches
        // the stored state.
        o[i] = va + crossfadeAmount(p[i]) * (b[i] - va);
    }
}

void LinXFade2_next_k(LinXFade2* unit, int n)
{
    const float p = in0(unit, 2);
    // The stored position is clipped, so an input of 2 does not match a stored 1 and takes the
    // ramp path again, with a target equal to the end it has already reached.
    if (p == unit->m_pos) {
        linMix(unit, unit->m_amp, n);
        return;
    }
    const float clipped = clip1(p);
    const float target = crossfadeAmount(clipped);
    const float slope = (target - unit->m_amp) * static_cast<float>(unit->mRate->mSlopeFactor);
    const float* a = in(unit, 0);
    const float* b = in(unit, 1);
    float* o = out(unit, 0);
    float amp = unit->m_amp;
    for (int i = 0; i < n; ++i) {
        const float va = a[i];
        o[i] = va + amp * (b[i] - va);
        amp += slope;
    }
    unit->m_pos = clipped;
    // Stores the value the ramp really reached, so the next block continues from it without a
    // jump.
    unit->m_amp = amp;
}

void LinXFade2_next_k_simd(LinXFade2* unit, int n)
{
    const float p = in0(unit, 2);
    if (p == unit->m_pos) {
        linMixSimd(unit, unit->m_amp, n);
        return;
    }
    const float clipped = clip1(p);
    const float target = crossfadeAmount(clipped);
    const float slope = (target - unit->m_amp) * static_cast<float>(unit->mRate->mSlopeFactor);
    linMixSimd(unit, vkit::slope_argument(unit->m_amp, slope), n);
    unit->m_pos = clipped;
    unit->m_amp = target;
}

void LinXFade2_Ctor(LinXFade2* unit)
{
    if (!checkWiring(unit, 3, 1))
        return;
    const bool simd = canUseSIMD(unit);
    // The rate of the position alone selects the form; the vector choice applies where the amount
    // is steady or ramps in a straight line.
    switch (unit->mInput[2]->mCalcRate) {
    case calc_FullRate:
        unit->mCalcFunc = calcOf<LinXFade2_next_a>;
        break;
    case calc_ScalarRate:
        unit->mCalcFunc = simd ? calcOf<LinXFade2_next_i_simd> : calcOf<LinXFade2_next_i>;
        break;
    default: // control rate, and demand rate read like it
        unit->mCalcFunc = simd ? calcOf<LinXFade2_next_k_simd> : calcOf<LinXFade2_next_k>;
        break;
    }
    const float p = in0(unit, 2);
    // Seeding both fields from the current input makes the first block start at its final amount
    // instead of fading in.
    unit->m_pos = clip1(p);
    unit->m_amp = crossfadeAmount(unit->m_pos);
    linMix(unit, crossfadeAmount(p), 1);
}

} // namespace
} // namespace pan_stereo_file

void definePan2() { define<pan_stereo_file::Pan2, pan_stereo_file::Pan2_Ctor>("Pan2"); }
void defineLinPan2() { define<pan_stereo_file::LinPan2, pan_stereo_file::LinPan2_Ctor>("LinPan2"); }
void defineBalance2() { define<pan_stereo_file::Balance2, pan_stereo_file::Balance2_Ctor>("Balance2", kUnitDef_CantAliasInputsToOutputs); }
void defineXFade2() { define<pan_stereo_file::XFade2, pan_stereo_file::XFade2_Ctor>("XFade2"); }
void defineLinXFade2() { define<pan_stereo_file::LinXFade2, pan_stereo_file::LinXFade2_Ctor>("LinXFade2"); }

} // namespace pan_ugens

// The inputs each kind of the family reads, the least for a kind with a
// variable list: a definition that gives one fewer is refused when loaded.
static const UnitInputCount kPanInputs[] = {
    {"Pan2", 3}, {"Pan4", 4}, {"LinPan2", 3}, {"Balance2", 4}, {"Rotate2", 3}, {"XFade2", 4}, {"LinXFade2", 3},
    {"PanB", 4}, {"PanB2", 3}, {"BiPanB2", 4}, {"PanAz", 5}, {"DecodeB2", 4}
};

void Pan_Load(InterfaceTable* inTable)
{
    using namespace pan_ugens;
    // Must come first, since constructors and calc functions of the sine-table kinds read the
    // table through ft.
    ft = inTable;
    // The registration order is part of the family's contract.
    definePan2();
    definePan4();
    defineLinPan2();
    defineBalance2();
    defineRotate2();
    defineXFade2();
    defineLinXFade2();
    definePanB();
    definePanB2();
    defineBiPanB2();
    definePanAz();
    defineDecodeB2();
    // The table has a row for each of the twelve kinds registered above, so a kind added to the
    // list needs a row too.
    DeclareUnitInputs(kPanInputs);
}
