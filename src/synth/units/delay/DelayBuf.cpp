// Delay, comb and allpass lines whose line is a sample buffer chosen by
// number: looked up every block, never allocated or cleared by the unit.

#include "synth/units/delay/DelayLines.h"

#include <algorithm>
#include <cstring>
#include <type_traits>

namespace delay_ugens {
namespace delay_buf_file {
namespace {

using buffer_access::lookupBuffer;
using buffer_access::PREVIOUSPOWEROFTWO;
using buffer_access::qx_CalcFeedback;

// State behind all nine kinds. m_iwrphase is a running write position that grows without being
// masked here. m_numoutput counts samples only while a warm-up form runs. The line itself lives in
// the sample buffer, so the record owns no memory.
struct BufDelayUnit : public Unit {
    float m_fbufnum;
    SndBuf* m_buf;
    float m_dsamp;
    float m_delaytime;
    int32 m_iwrphase;
    uint32 m_numoutput;
};

// Extra state of the comb and allpass kinds. The record extends BufDelayUnit, so the shared
// functions can work on either one through the base pointer.
struct BufFeedbackDelay : public BufDelayUnit {
    float m_feedbk;
    float m_decaytime;
};

// The delay in samples, clamped to one sample short of the buffer's line.
inline float BufCalcDelay(const Rate* inRate, int32 inSamples, float inDelayTime, float inMinDelay)
{
    // The usable line is a power of two, not the whole buffer: 44100 samples give a line of 32768
    // and a longest delay of 32767. A delay of one second at 48000 Hz is therefore cut from 48000
    // to 32767 samples.
    const float maxDelay = static_cast<float>(PREVIOUSPOWEROFTWO(inSamples)) - 1.f;
    const float x = inDelayTime * static_cast<float>(inRate->mSampleRate);
    if (maxDelay >= inMinDelay)
        return std::max(std::min(x, maxDelay), inMinDelay);
    // Reached when the line is so short that its longest delay lies below the minimum. The two
    // limits change places and the result stays between them: with a longest delay of 1 and a
    // minimum of 2, a request of 0 gives 1 and a request of 5 gives 2.
    return std::max(std::min(x, inMinDelay), maxDelay);
}

// The buffer of this block, or null after silencing a unit whose buffer has
// no data. The mask is the buffer's, unless it does not bound the samples.
inline SndBuf* blockBuffer(BufDelayUnit* u, int n, uint32& outMask)
{
    // Looked up again every block, so the data pointer and size are not carried over from an
    // earlier block.
    SndBuf* buf = lookupBuffer(u, in0(u, 0));
    if (!buffer_access::hasData(buf)) {
        // The calc function stays installed and the write position stands still, so the unit tries
        // the lookup again on the next block.
        u->mDone = 1;
        ft->fClearUnitOutputs(u, n);
        return nullptr;
    }
    int32 mask = buf->mask;
    // A mask reaching past the samples would index outside the data. With 1000 samples and a mask
    // of 1023, the replacement is 512 - 1 = 511.
    if (mask < 0 || mask >= buf->samples)
        mask = PREVIOUSPOWEROFTWO(buf->samples) - 1;
    outMask = static_cast<uint32>(mask);
    return buf;
}

template <int kInterp, int kKind, bool kWarm, bool kAudio, int kMinDelay>
void bufLinePerform(Unit* inUnit, int n, UnitCalcFunc inSteady)
{
    using Record = std::conditional_t<kKind == kDelay, BufDelayUnit, BufFeedbackDelay>;
    // Only feedback kinds are cast to the larger record; a plain delay is registered without those
    // fields.
    auto* u = static_cast<Record*>(inUnit);
    uint32 mask = 0;
    SndBuf* buf = blockBuffer(u, n, mask);
    if (!buf)
        return;
    const float minDelay = static_cast<float>(kMinDelay);
    const int32 samples = buf->samples;
    float* line = buf->data;
    const uint32 wr0 = static_cast<uint32>(u->m_iwrphase);
    const Sig x = sig(u, 1);
    const Rate* rate = u->mRate;
    // Captures the size found this block, so every delay is clamped to the buffer in use now, even
    // if its number has changed.
    const auto delayOf = [rate, samples, minDelay](float d) { return BufCalcDelay(rate, samples, d, minDelay); };
    lineBlock<kInterp, kKind, kWarm, kAudio>(u, n, line, mask, wr0, x, delayOf, [](float) { return false; });
    // Unsigned addition may pass 2^32 without harm: a power-of-two line length divides 2^32, so
    // the masked position continues unbroken.
    u->m_iwrphase = static_cast<int32>(wr0 + uint32(n));
    if (kWarm) {
        u->m_numoutput += static_cast<uint32>(n);
        // The count moves by whole blocks and is held against the full sample count, not the
        // masked line. With 1000 samples and blocks of 64 it reaches 1024 after 16 blocks, and the
        // steady form takes over from the 17th.
        if (u->m_numoutput >= static_cast<uint32>(samples))
            u->mCalcFunc = inSteady;
    }
}

// Makes four forms per kind: block-rate or audio-rate delay time, each warming up or steady. A
// warm-up form hands over to the steady form of the same delay rate; the steady ones pass null,
// which they never read.
#define DEFINE_BUF_LINE_FORMS(Name, interp, kind, minDelay)                                                    \
    void Name##_next(Unit* u, int n) { bufLinePerform<interp, kind, false, false, minDelay>(u, n, nullptr); }   \
    void Name##_next_z(Unit* u, int n)                                                                          \
    {                                                                                                            \
        bufLinePerform<interp, kind, true, false, minDelay>(u, n, Name##_next);                                 \
    }                                                                                                            \
    void Name##_next_a(Unit* u, int n) { bufLinePerform<interp, kind, false, true, minDelay>(u, n, nullptr); } \
    void Name##_next_a_z(Unit* u, int n)                                                                        \
    {                                                                                                            \
        bufLinePerform<interp, kind, true, true, minDelay>(u, n, Name##_next_a);                                 \
    }

DEFINE_BUF_LINE_FORMS(BufDelayN, kInterpN, kDelay, 1)
DEFINE_BUF_LINE_FORMS(BufDelayL, kInterpL, kDelay, 1)
DEFINE_BUF_LINE_FORMS(BufDelayC, kInterpC, kDelay, 2)
DEFINE_BUF_LINE_FORMS(BufCombN, kInterpN, kComb, 1)
DEFINE_BUF_LINE_FORMS(BufCombL, kInterpL, kComb, 1)
DEFINE_BUF_LINE_FORMS(BufCombC, kInterpC, kComb, 2)
DEFINE_BUF_LINE_FORMS(BufAllpassN, kInterpN, kAllpass, 1)
DEFINE_BUF_LINE_FORMS(BufAllpassL, kInterpL, kAllpass, 1)
DEFINE_BUF_LINE_FORMS(BufAllpassC, kInterpC, kAllpass, 2)

#undef DEFINE_BUF_LINE_FORMS

void BufDelayUnit_Reset(BufDelayUnit* u, float inMinDelay)
{
    u->m_delaytime = in0(u, 2);
    // Given a definite value before the lookup below, which receives the whole unit.
    u->m_fbufnum = -1e9f;
    SndBuf* buf = lookupBuffer(u, in0(u, 0));
    // Uses the same clamp as the calc forms, so the first block starts from a delay they could
    // have produced themselves.
    u->m_dsamp = BufCalcDelay(u->mRate, buf->samples, u->m_delaytime, inMinDelay);
    u->m_numoutput = 0;
    u->m_iwrphase = 0;
}

// Shared constructor. It installs a warm-up form, never a steady one, since the change to steady
// is made by bufLinePerform once enough samples have passed.
template <UnitCalcFunc kWarm, UnitCalcFunc kWarmAudio, int kMinDelay, bool kFeedback>
void bufLineCtor(Unit* inUnit)
{
    auto* u = static_cast<BufDelayUnit*>(inUnit);
    // Has to precede the input reads: the reset reads input 2 and the feedback kinds also read
    // input 3.
    if (!checkWiring(u, kFeedback ? 4 : 3))
        return;
    BufDelayUnit_Reset(u, static_cast<float>(kMinDelay));
    if constexpr (kFeedback) {
        // Valid only because kFeedback is set for exactly the kinds whose record derives from
        // BufFeedbackDelay.
        auto* f = static_cast<BufFeedbackDelay*>(u);
        f->m_decaytime = in0(u, 3);
        f->m_feedbk = qx_CalcFeedback(f->m_delaytime, f->m_decaytime);
    }
    u->mCalcFunc = isAudio(u, 2) ? kWarmAudio : kWarm;
    // Writes the first output sample directly instead of running a calc form, so neither the line
    // nor the write position is touched before the first block.
    out(u, 0)[0] = 0.f;
}

// The minimum delay given here must equal the one in the kind's DEFINE_BUF_LINE_FORMS row, or the
// first delay would be clamped by a different limit than later ones.
void BufDelayN_Ctor(Unit* u) { bufLineCtor<BufDelayN_next_z, BufDelayN_next_a_z, 1, false>(u); }
void BufDelayL_Ctor(Unit* u) { bufLineCtor<BufDelayL_next_z, BufDelayL_next_a_z, 1, false>(u); }
void BufDelayC_Ctor(Unit* u) { bufLineCtor<BufDelayC_next_z, BufDelayC_next_a_z, 2, false>(u); }
void BufCombN_Ctor(Unit* u) { bufLineCtor<BufCombN_next_z, BufCombN_next_a_z, 1, true>(u); }
void BufCombL_Ctor(Unit* u) { bufLineCtor<BufCombL_next_z, BufCombL_next_a_z, 1, true>(u); }
void BufCombC_Ctor(Unit* u) { bufLineCtor<BufCombC_next_z, BufCombC_next_a_z, 2, true>(u); }
void BufAllpassN_Ctor(Unit* u) { bufLineCtor<BufAllpassN_next_z, BufAllpassN_next_a_z, 1, true>(u); }
void BufAllpassL_Ctor(Unit* u) { bufLineCtor<BufAllpassL_next_z, BufAllpassL_next_a_z, 1, true>(u); }
void BufAllpassC_Ctor(Unit* u) { bufLineCtor<BufAllpassC_next_z, BufAllpassC_next_a_z, 2, true>(u); }

// These types give the registry its record sizes. The shared record is the first base, and the
// functions above reach the unit only through it.
struct BufDelayN : public BufDelayUnit, InterpolationUnit {};
struct BufDelayL : public BufDelayUnit, InterpolationUnit {};
struct BufDelayC : public BufDelayUnit, CubicInterpolationUnit {};
struct BufCombN : public BufFeedbackDelay, InterpolationUnit {};
struct BufCombL : public BufFeedbackDelay, InterpolationUnit {};
struct BufCombC : public BufFeedbackDelay, CubicInterpolationUnit {};
struct BufAllpassN : public BufFeedbackDelay, InterpolationUnit {};
struct BufAllpassL : public BufFeedbackDelay, InterpolationUnit {};
struct BufAllpassC : public BufFeedbackDelay, CubicInterpolationUnit {};

// No kind has a destructor, because nothing is allocated per unit.
const UnitRow kKinds[] = {
    {"BufDelayN", sizeof(BufDelayN), BufDelayN_Ctor, nullptr, 0},
    {"BufDelayL", sizeof(BufDelayL), BufDelayL_Ctor, nullptr, 0},
    {"BufDelayC", sizeof(BufDelayC), BufDelayC_Ctor, nullptr, 0},
    {"BufCombN", sizeof(BufCombN), BufCombN_Ctor, nullptr, 0},
    {"BufCombL", sizeof(BufCombL), BufCombL_Ctor, nullptr, 0},
    {"BufCombC", sizeof(BufCombC), BufCombC_Ctor, nullptr, 0},
    {"BufAllpassN", sizeof(BufAllpassN), BufAllpassN_Ctor, nullptr, 0},
    {"BufAllpassL", sizeof(BufAllpassL), BufAllpassL_Ctor, nullptr, 0},
    {"BufAllpassC", sizeof(BufAllpassC), BufAllpassC_Ctor, nullptr, 0},
};

} // namespace
} // namespace delay_buf_file

std::span<const UnitRow> bufLineKinds() { return delay_buf_file::kKinds; }

} // namespace delay_ugens
