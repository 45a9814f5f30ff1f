// Delay, comb and allpass lines with rings of their own in the real-time
// pool, and the plucked string built on the same line.

#include "synth/units/delay/DelayLines.h"
#include "synth/server/QX_UnitDef.h"

#include "vkit/vkit.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <type_traits>

namespace delay_ugens {

// Gives each delay, comb, allpass and pluck unit a power-of-two ring from the real-time pool and
// runs its audio through it. A constructor checks the wiring, reads the times, takes the ring and
// installs a warm-up calc function, one of the _z forms. That form counts samples in m_numoutput
// and hands over to the steady form once the whole ring has been written, because the ring is not
// cleared when allocated. Positions come from a free-running write phase in m_iwrphase, masked on
// each access. The constructors null m_dlybuf before anything can fail, since one destructor frees
// it for every kind.
bool DelayUnit_AllocDelayLine(DelayUnit* u)
{
    // With a maximum of 0.25 s at 48000 Hz, c is 12001. A block of 64 makes count 12065, and the
    // ring becomes 16384 samples with mask 16383.
    const double c = std::ceil(static_cast<double>(u->m_maxdelaytime) * u->mRate->mSampleRate + 1.0);
    // NaN, infinite, negative and huge maxima cannot be held: they fail like
    // the pool, and the synth is refused.
    if (!(c >= 1.0 && c < double(1 << 29))) {
        Unit_AllocRefused(u);
        return false;
    }
    // The block length is added so that a block written ahead of its reads still leaves room for
    // the oldest samples of the longest delay.
    const int64_t count = int64_t(qx_float_to_int32(c)) + u->mBufLength;
    // The limit is tested again after the addition, so rounding up cannot pass 2^29 samples.
    if (count > (int64_t(1) << 29)) {
        Unit_AllocRefused(u);
        return false;
    }
    const int32 len = buffer_access::NEXTPOWEROFTWO(static_cast<int32>(std::max<int64_t>(count, INT32_MIN)));
    u->m_idelaylen = len;
    u->m_fdelaylen = static_cast<float>(len);
    // Masking stands in for a modulo only because len is a power of two.
    u->m_mask = len - 1;
    u->m_dlybuf = static_cast<float*>(ft->fRTAlloc(u->mWorld, size_t(len) * sizeof(float)));
    return u->m_dlybuf != nullptr;
}

void DelayUnit_Dtor(Unit* inUnit)
{
    auto* u = static_cast<DelayUnit*>(inUnit);
    ft->fRTFree(u->mWorld, u->m_dlybuf);
}

namespace delay_comb_allpass_file {
namespace {

using buffer_access::qx_CalcFeedback;

// Minimum delay used by the feedback constructors. The calc functions get theirs from the last
// argument of DEFINE_LINE_FORMS, so the two have to be changed together.
template <class T>
inline float minDelayOf()
{
    return static_cast<float>(T::minDelaySamples);
}

// The body of every line's calc function. Control-rate delay times ramp
// across the block; audio-rate ones are taken sample by sample.
template <int kInterp, int kKind, bool kWarm, bool kAudio, int kMinDelay>
void linePerform(Unit* inUnit, int n, UnitCalcFunc inSteady)
{
    using Record = std::conditional_t<kKind == kDelay, DelayUnit, FeedbackDelay>;
    auto* u = static_cast<Record*>(inUnit);
    const float minDelay = static_cast<float>(kMinDelay);
    float* ring = u->m_dlybuf;
    const uint32 mask = static_cast<uint32>(u->m_mask);
    // The phase is kept unsigned and never reduced to the ring size. It wraps at 2^32, a multiple
    // of the ring length, so the masked position runs on without a jump.
    const uint32 wr0 = static_cast<uint32>(u->m_iwrphase);
    const Sig x = sig(u, 0);
    float* o = out(u, 0);
    // The first callback turns a delay time into samples for this unit. The second may take over
    // the block: it returns true only after it has written all n samples to both the ring and the
    // output.
    lineBlock<kInterp, kKind, kWarm, kAudio>(
        u, n, ring, mask, wr0, x, [u, minDelay](float d) { return CalcDelay(u, d, minDelay); },
        [&](float dsamp) {
            // Only the steady nearest-sample delay can use plain copies. Warm forms must not read
            // ring cells that were never written, and the copy needs contiguous input, hence the
            // test on x.step.
            if constexpr (kKind == kDelay && kInterp == kInterpN && !kWarm) {
                if (x.step != 1)
                    return false;
                // Fixed nearest-sample delay: runs of straight copies between
                // the ring's ends, the write span first.
                const int32 id = qx_float_to_int32(dsamp);
                int j = 0;
                while (j < n) {
                    const uint32 wr = (wr0 + uint32(j)) & mask;
                    const uint32 rd = (wr0 + uint32(j) - static_cast<uint32>(id)) & mask;
                    // A run stops where either position reaches the ring's end. With a ring of 16,
                    // write position 12, a delay of 4 and 8 samples to do, the first run copies 4
                    // (write 12, read 8) and the second copies 4 (write 0, read 12).
                    const uint32 room = std::min(mask + 1 - wr, mask + 1 - rd);
                    const int run = static_cast<int>(std::min<uint32>(room, uint32(n - j)));
                    // Copying all writes before all reads differs from the
                    // per-sample order only when a read lies a little ahead of
                    // the write inside the run.
                    const int64_t ahead = int64_t(rd) - int64_t(wr);
                    // If the read is 3 ahead in a run of 8, the first output needs the old value
                    // of a cell that the fourth write replaces, so writing everything first would
                    // lose it. At 0 or behind, both orders read the new value; at run or beyond,
                    // the ranges do not meet.
                    if (ahead < 1 || ahead > run - 1) {
                        // The ring takes the input before the output is written, because both can
                        // be the same buffer, as DelayUnit_init_0 shows.
                        std::memcpy(ring + wr, x.p + j, size_t(run) * sizeof(float));
                        std::memcpy(o + j, ring + rd, size_t(run) * sizeof(float));
                    } else {
                        for (int k = 0; k < run; ++k) {
                            ring[(wr + uint32(k)) & mask] = x.p[j + k];
                            o[j + k] = ring[(rd + uint32(k)) & mask];
                        }
                    }
                    j += run;
                }
                return true;
            }
            return false;
        });
    u->m_iwrphase = static_cast<int32>(wr0 + uint32(n));
    // The switch happens at a block's end and takes effect on the next call. A ring of 16384 with
    // blocks of 64 stays in the warm form for 256 calls. Steady forms pass nullptr, which is not
    // used because kWarm is false.
    if (kWarm) {
        u->m_numoutput += n;
        if (u->m_numoutput >= u->m_idelaylen)
            u->mCalcFunc = inSteady;
    }
}

// Four forms per kind: no suffix for a delay time read per block, _a for one read per sample, and
// _z added for the warm-up version. Each steady form is defined before the _z form that names it
// as successor.
#define DEFINE_LINE_FORMS(Name, interp, kind, minDelay)                                                         \
    void Name##_next(Unit* u, int n) { linePerform<interp, kind, false, false, minDelay>(u, n, nullptr); }       \
    void Name##_next_z(Unit* u, int n) { linePerform<interp, kind, true, false, minDelay>(u, n, Name##_next); }  \
    void Name##_next_a(Unit* u, int n) { linePerform<interp, kind, false, true, minDelay>(u, n, nullptr); }      \
    void Name##_next_a_z(Unit* u, int n) { linePerform<interp, kind, true, true, minDelay>(u, n, Name##_next_a); }

// The last argument is the smallest delay in samples. The cubic feedback kinds need 2:
// interpolation also uses the sample one newer than the read position, and at a delay of 1 that
// would be the cell about to be written.
DEFINE_LINE_FORMS(DelayN, kInterpN, kDelay, 1)
DEFINE_LINE_FORMS(DelayL, kInterpL, kDelay, 1)
DEFINE_LINE_FORMS(DelayC, kInterpC, kDelay, 1)
DEFINE_LINE_FORMS(CombN, kInterpN, kComb, 1)
DEFINE_LINE_FORMS(CombL, kInterpL, kComb, 1)
DEFINE_LINE_FORMS(CombC, kInterpC, kComb, 2)
DEFINE_LINE_FORMS(AllpassN, kInterpN, kAllpass, 1)
DEFINE_LINE_FORMS(AllpassL, kInterpL, kAllpass, 1)
DEFINE_LINE_FORMS(AllpassC, kInterpC, kAllpass, 2)

#undef DEFINE_LINE_FORMS

void Delay_next_0(Unit* u, int n)
{
    // A zero delay is a plain copy. An input that is not at audio rate has one value per block,
    // which is spread over the whole output.
    const float* src = in(u, 0);
    float* dst = out(u, 0);
    if (isAudio(u, 0))
        std::memcpy(dst, src, size_t(n) * sizeof(float));
    else
        std::fill(dst, dst + n, src[0]);
}
void Delay_next_0_simd(Unit* u, int n)
{
    // DelayUnit_init_0 picks this form only for an audio-rate input and a block length divisible
    // by 16; any other input rate goes to the scalar copy.
    if (!isAudio(u, 0)) {
        Delay_next_0(u, n);
        return;
    }
    vkit::copyvec_simd(out(u, 0), in(u, 0), static_cast<unsigned>(n));
}
// Chosen when input and output share a buffer, where the samples are already in place.
void Delay_next_0_nop(Unit*, int) {}

// Reads inputs 1 and 2 and takes the ring; false when the pool refused it.
bool DelayUnit_Reset(DelayUnit* u, float inMinDelay)
{
    u->m_maxdelaytime = in0(u, 1);
    u->m_dlybuf = nullptr;
    u->m_delaytime = in0(u, 2);
    if (!DelayUnit_AllocDelayLine(u))
        return false;
    // CalcDelay runs after the allocation, when the ring's length fields are set. The result is
    // the starting point for later ramps.
    u->m_dsamp = CalcDelay(u, u->m_delaytime, inMinDelay);
    u->m_numoutput = 0;
    u->m_iwrphase = 0;
    return true;
}

// Takes the copy path only when the delay time is a scalar-rate input equal to 0, because such a
// value cannot change later. A control-rate delay that merely starts at 0 keeps the line.
bool DelayUnit_init_0(DelayUnit* u)
{
    if (inRate(u, 2) != calc_ScalarRate || in0(u, 2) != 0.f)
        return false;
    if (u->mInBuf[0] == u->mOutBuf[0])
        u->mCalcFunc = Delay_next_0_nop;
    else if (u->mBufLength % 16 == 0 && isAudio(u, 0))
        u->mCalcFunc = Delay_next_0_simd;
    else
        u->mCalcFunc = Delay_next_0;
    out(u, 0)[0] = in0(u, 0);
    return true;
}

// Zero delay is a separate outcome because DelayUnit_init_0 has then already set the calc function
// and the first output sample, and delayCtor must not overwrite them.
enum class CtorOutcome { AllocFailed, ZeroDelay, Line };

CtorOutcome Delay_Ctor(DelayUnit* u)
{
    if (!DelayUnit_Reset(u, 1.f))
        return CtorOutcome::AllocFailed;
    return DelayUnit_init_0(u) ? CtorOutcome::ZeroDelay : CtorOutcome::Line;
}

template <UnitCalcFunc kWarm, UnitCalcFunc kWarmAudio>
void delayCtor(Unit* inUnit, const char* inName)
{
    auto* u = static_cast<DelayUnit*>(inUnit);
    // Nulled before the wiring check, so that an early return leaves the destructor no unset
    // pointer.
    u->m_dlybuf = nullptr;
    if (!checkWiring(u, 3))
        return;
    switch (Delay_Ctor(u)) {
    case CtorOutcome::AllocFailed:
        allocFailed(u, inName);
        return;
    case CtorOutcome::ZeroDelay:
        return;
    case CtorOutcome::Line:
        break;
    }
    u->mCalcFunc = isAudio(u, 2) ? kWarmAudio : kWarm;
    out(u, 0)[0] = 0.f;
}

void DelayN_Ctor(Unit* u) { delayCtor<DelayN_next_z, DelayN_next_a_z>(u, "DelayN_Ctor"); }
void DelayL_Ctor(Unit* u) { delayCtor<DelayL_next_z, DelayL_next_a_z>(u, "DelayL_Ctor"); }
void DelayC_Ctor(Unit* u) { delayCtor<DelayC_next_z, DelayC_next_a_z>(u, "DelayC_Ctor"); }

// The feedback gain depends on m_delaytime, which DelayUnit_Reset fills in, so it is computed
// last. It uses the delay time as given, not the value in m_dsamp.
bool FeedbackDelay_Reset(FeedbackDelay* u, float inMinDelay)
{
    u->m_decaytime = in0(u, 3);
    if (!DelayUnit_Reset(u, inMinDelay))
        return false;
    u->m_feedbk = qx_CalcFeedback(u->m_delaytime, u->m_decaytime);
    return true;
}

// Same course as delayCtor without the zero-delay shortcut: a comb or allpass needs its ring even
// for a delay time of 0.
template <UnitCalcFunc kWarm, UnitCalcFunc kWarmAudio, class MinDelay>
void feedbackCtor(Unit* inUnit, const char* inName)
{
    auto* u = static_cast<FeedbackDelay*>(inUnit);
    u->m_dlybuf = nullptr;
    if (!checkWiring(u, 4))
        return;
    if (!FeedbackDelay_Reset(u, minDelayOf<MinDelay>())) {
        allocFailed(u, inName);
        return;
    }
    u->mCalcFunc = isAudio(u, 2) ? kWarmAudio : kWarm;
    out(u, 0)[0] = 0.f;
}

void CombN_Ctor(Unit* u) { feedbackCtor<CombN_next_z, CombN_next_a_z, InterpolationUnit>(u, "CombN_Ctor"); }
void CombL_Ctor(Unit* u) { feedbackCtor<CombL_next_z, CombL_next_a_z, InterpolationUnit>(u, "CombL_Ctor"); }
void CombC_Ctor(Unit* u) { feedbackCtor<CombC_next_z, CombC_next_a_z, CubicInterpolationUnit>(u, "CombC_Ctor"); }
void AllpassN_Ctor(Unit* u)
{
    feedbackCtor<AllpassN_next_z, AllpassN_next_a_z, InterpolationUnit>(u, "AllpassN_Ctor");
}
void AllpassL_Ctor(Unit* u)
{
    feedbackCtor<AllpassL_next_z, AllpassL_next_a_z, InterpolationUnit>(u, "AllpassL_Ctor");
}
void AllpassC_Ctor(Unit* u)
{
    feedbackCtor<AllpassC_next_z, AllpassC_next_a_z, CubicInterpolationUnit>(u, "AllpassC_Ctor");
}

// ---- Pluck ----

struct Pluck : public FeedbackDelay, CubicInterpolationUnit {
    // Last output of the one-pole filter, carried from block to block.
    float m_lastsamp;
    // Trigger value last seen, so that an edge across a block boundary is found and a held trigger
    // does not fire again.
    float m_prevtrig;
    float m_coef;
    // Excitation samples still to be let into the string; 0 means the input is shut off.
    int32 m_inputsamps;
};

// Each trigger lets one delay period of input into the ring. After that the string lives on its
// own output, which is low-passed, scaled by the feedback gain and written back.
template <bool kTrigAudio, bool kCoefAudio, bool kWarm>
void pluckPerform(Unit* inUnit, int n, UnitCalcFunc inSteady)
{
    auto* u = static_cast<Pluck*>(inUnit);
    float* ring = u->m_dlybuf;
    const uint32 mask = static_cast<uint32>(u->m_mask);
    uint32 wr = static_cast<uint32>(u->m_iwrphase);
    const Sig exc = sig(u, 0);
    const float* trig = in(u, 1);
    const float* coefIn = in(u, 5);
    float* o = out(u, 0);
    const double sr = u->mRate->mSampleRate;
    const float sf = static_cast<float>(u->mRate->mSlopeFactor);
    const float delay = in0(u, 3);
    const float decay = in0(u, 4);
    // One period of the string: a delay of 0.01 s at 48000 Hz admits 480 samples. A new trigger
    // sets the count afresh, even while an earlier burst is running.
    const int32 excitationLength = qx_float_to_int32(static_cast<double>(delay) * sr + 0.5);

    float prevtrig = u->m_prevtrig;
    int32 inputsamps = u->m_inputsamps;
    if (!kTrigAudio) {
        const float t = trig[0];
        if (prevtrig <= 0.f && t > 0.f)
            inputsamps = excitationLength;
        prevtrig = t;
    }
    const float coefk = kCoefAudio ? 0.f : coefIn[0];
    // An audio-rate coefficient is left out of the test because it is read directly for each
    // sample.
    const bool changing = delay != u->m_delaytime || decay != u->m_decaytime || (!kCoefAudio && coefk != u->m_coef);
    float dsamp = u->m_dsamp;
    float fb = u->m_feedbk;
    float coef = u->m_coef;
    float dslope = 0.f, fslope = 0.f, cslope = 0.f;
    if (changing) {
        // Changed controls are reached by linear ramps. With a slope factor of 1/64, going from
        // 100 to 164 samples adds 1 per sample. The floor of 2 keeps the newer neighbour of the
        // cubic read on a cell already written.
        dslope = (CalcDelay(u, delay, 2.f) - dsamp) * sf;
        fslope = (qx_CalcFeedback(delay, decay) - fb) * sf;
        if (!kCoefAudio)
            cslope = (coefk - coef) * sf;
    }
    float lastsamp = u->m_lastsamp;
    for (int j = 0; j < n; ++j, ++wr) {
        if (kTrigAudio) {
            const float t = trig[j];
            if (prevtrig <= 0.f && t > 0.f)
                inputsamps = excitationLength;
            prevtrig = t;
        }
        float e = 0.f;
        if (inputsamps != 0) {
            inputsamps = static_cast<int32>(static_cast<uint32>(inputsamps) - 1u);
            e = exc[j];
        }
        // The delay steps before its sample is read, whereas gain and coefficient step after use,
        // so the first sample still has their old values.
        if (changing)
            dsamp += dslope;
        const float c = kCoefAudio ? coefIn[j] : coef;
        const int32 id = qx_float_to_int32(dsamp);
        const float frac = dsamp - static_cast<float>(id);
        const int32 rd = static_cast<int32>(wr - static_cast<uint32>(id));
        // During warm-up rd counts from the first write, so a negative value lies before the
        // string began. For a delay of 100, output is silent until wr is 99, when rd + 1 reaches
        // 0. The sum is widened so that it cannot overflow.
        if (kWarm && int64_t(rd) + 1 < 0) {
            ring[wr & mask] = e;
            o[j] = 0.f;
        } else {
            const float value = lineTap<kInterpC, kWarm>(ring, mask, rd, frac);
            // One-pole filter with its input scaled by 1 - |c|. With c = 0.5, a steady value of 1
            // and a last sample of 0, it gives 0.5 and then 0.75.
            const double a = (1.0 - std::fabs(static_cast<double>(c))) * static_cast<double>(value);
            const float onepole = static_cast<float>(a + static_cast<double>(c * lastsamp));
            lastsamp = onepole;
            ring[wr & mask] = e + fb * onepole;
            o[j] = onepole;
        }
        if (changing) {
            fb += fslope;
            if (!kCoefAudio)
                coef += cslope;
        }
    }
    if (changing) {
        // The ramped values are kept as they ended, while the control inputs are stored exactly,
        // so unchanged controls compare equal in the next block and start no ramp.
        u->m_dsamp = dsamp;
        u->m_feedbk = fb;
        u->m_delaytime = delay;
        u->m_decaytime = decay;
        if (!kCoefAudio)
            u->m_coef = coefk;
    }
    u->m_prevtrig = prevtrig;
    u->m_inputsamps = inputsamps;
    u->m_iwrphase = static_cast<int32>(wr);
    u->m_lastsamp = buffer_access::zapgremlins(lastsamp);
    if (kWarm) {
        u->m_numoutput += n;
        if (u->m_numoutput >= u->m_idelaylen)
            u->mCalcFunc = inSteady;
    }
}

// The first suffix letter is the trigger's rate and the second the coefficient's: a is read per
// sample, k once per block.
#define DEFINE_PLUCK_FORMS(suffix, trigAudio, coefAudio)                                                    \
    void Pluck_next_##suffix(Unit* u, int n) { pluckPerform<trigAudio, coefAudio, false>(u, n, nullptr); }   \
    void Pluck_next_##suffix##_z(Unit* u, int n)                                                             \
    {                                                                                                         \
        pluckPerform<trigAudio, coefAudio, true>(u, n, Pluck_next_##suffix);                                  \
    }

DEFINE_PLUCK_FORMS(aa, true, true)
DEFINE_PLUCK_FORMS(ak, true, false)
DEFINE_PLUCK_FORMS(ka, false, true)
DEFINE_PLUCK_FORMS(kk, false, false)

#undef DEFINE_PLUCK_FORMS

void Pluck_Ctor(Unit* inUnit)
{
    auto* u = static_cast<Pluck*>(inUnit);
    u->m_dlybuf = nullptr;
    if (!checkWiring(u, 6))
        return;
    // The times are read here and not through DelayUnit_Reset because Pluck's trigger sits at
    // input 1, moving each time up by one.
    u->m_maxdelaytime = in0(u, 2);
    u->m_delaytime = in0(u, 3);
    u->m_decaytime = in0(u, 4);
    if (!DelayUnit_AllocDelayLine(u)) {
        allocFailed(u, "Pluck_Ctor");
        return;
    }
    u->m_dsamp = CalcDelay(u, u->m_delaytime, 2.f);
    u->m_numoutput = 0;
    u->m_iwrphase = 0;
    u->m_feedbk = qx_CalcFeedback(u->m_delaytime, u->m_decaytime);
    const bool trigAudio = isAudio(u, 1);
    const bool coefAudio = isAudio(u, 5);
    if (trigAudio)
        u->mCalcFunc = coefAudio ? Pluck_next_aa_z : Pluck_next_ak_z;
    else
        u->mCalcFunc = coefAudio ? Pluck_next_ka_z : Pluck_next_kk_z;
    u->m_lastsamp = 0.f;
    out(u, 0)[0] = 0.f;
    // Starting from 0 makes a trigger that is already positive in the first block pluck at once.
    u->m_prevtrig = 0.f;
    u->m_inputsamps = 0;
    u->m_coef = in0(u, 5);
}

struct DelayN : public DelayUnit, InterpolationUnit {};
struct DelayL : public DelayUnit, InterpolationUnit {};
// Derives from InterpolationUnit although it is cubic, in line with the minimum of 1 that
// Delay_Ctor and its line forms use.
struct DelayC : public DelayUnit, InterpolationUnit {};
struct CombN : public FeedbackDelay, InterpolationUnit {};
struct CombL : public FeedbackDelay, InterpolationUnit {};
struct CombC : public FeedbackDelay, CubicInterpolationUnit {};
struct AllpassN : public FeedbackDelay, InterpolationUnit {};
struct AllpassL : public FeedbackDelay, InterpolationUnit {};
struct AllpassC : public FeedbackDelay, CubicInterpolationUnit {};

// These names must match the entries of kOrder in the family's load function, which sets the
// registration order. All rows share one destructor, as each kind owns just its ring.
const UnitRow kKinds[] = {
    {"DelayN", sizeof(DelayN), DelayN_Ctor, DelayUnit_Dtor, 0},
    {"DelayL", sizeof(DelayL), DelayL_Ctor, DelayUnit_Dtor, 0},
    {"DelayC", sizeof(DelayC), DelayC_Ctor, DelayUnit_Dtor, 0},
    {"CombN", sizeof(CombN), CombN_Ctor, DelayUnit_Dtor, 0},
    {"CombL", sizeof(CombL), CombL_Ctor, DelayUnit_Dtor, 0},
    {"CombC", sizeof(CombC), CombC_Ctor, DelayUnit_Dtor, 0},
    {"AllpassN", sizeof(AllpassN), AllpassN_Ctor, DelayUnit_Dtor, 0},
    {"AllpassL", sizeof(AllpassL), AllpassL_Ctor, DelayUnit_Dtor, 0},
    {"AllpassC", sizeof(AllpassC), AllpassC_Ctor, DelayUnit_Dtor, 0},
    {"Pluck", sizeof(Pluck), Pluck_Ctor, DelayUnit_Dtor, 0},
};

} // namespace
} // namespace delay_comb_allpass_file

std::span<const UnitRow> lineKinds() { return delay_comb_allpass_file::kKinds; }

} // namespace delay_ugens
