#pragma once

// The delay-line state shared by the delay, comb and allpass lines and the
// plucked string: ring sizing, the clamp of the delay in samples, the taps
// and the warm-up rule (a tap that was never written reads 0, so the ring
// needs no clearing).

#include "synth/units/delay/DelayFamily.h"

#include <algorithm>
#include <cstdint>

namespace delay_ugens {

struct DelayUnit : public Unit {
    float* m_dlybuf;
    float m_dsamp;
    float m_fdelaylen;
    float m_delaytime;
    float m_maxdelaytime;
    int32 m_iwrphase;
    int32 m_idelaylen;
    int32 m_mask;
    int32 m_numoutput;
};

struct FeedbackDelay : public DelayUnit {
    float m_feedbk;
    float m_decaytime;
};

struct InterpolationUnit {
    static constexpr int minDelaySamples = 1;
};
struct CubicInterpolationUnit {
    static constexpr int minDelaySamples = 2;
};

// Sizes the ring for the maximum delay plus one sample and one block and
// takes it from the pool; false when the pool refuses or the ring would not
// fit a 32-bit byte count.
bool DelayUnit_AllocDelayLine(DelayUnit* u);

// The delay in samples of a time in seconds, clamped to [minimum, ring length].
inline float CalcDelay(const DelayUnit* u, float inDelayTime, float inMinDelay)
{
    const float x = inDelayTime * static_cast<float>(u->mRate->mSampleRate);
    const float len = u->m_fdelaylen;
    if (len >= inMinDelay)
        return std::max(std::min(x, len), inMinDelay);
    return std::max(std::min(x, inMinDelay), len);
}

void DelayUnit_Dtor(Unit* u);

enum Interp { kInterpN, kInterpL, kInterpC };

// Ring position of a tap: reading is always through the mask.
template <int kInterp, bool kWarm>
inline float lineTap(const float* ring, uint32 mask, int32 rd, float frac)
{
    auto at = [&](int64_t p) -> float {
        if (kWarm && p < 0)
            return 0.f;
        return ring[static_cast<uint32>(p) & mask];
    };
    const int64_t r = rd;
    if (kInterp == kInterpN) {
        return at(r);
    } else if (kInterp == kInterpL) {
        if (kWarm && r < 0)
            return 0.f;
        const float d1 = at(r);
        const float d2 = at(r - 1);
        return d1 + frac * (d2 - d1);
    } else {
        if (kWarm && r + 1 < 0)
            return 0.f;
        return buffer_access::cubicinterp(frac, at(r + 1), at(r), at(r - 1), at(r - 2));
    }
}

enum Kind { kDelay, kComb, kAllpass };

struct Sig {
    const float* p;
    int step;
    float operator[](int j) const { return p[j * step]; }
};
inline Sig sig(const Unit* u, int i) { return {in(u, i), isAudio(u, i) ? 1 : 0}; }

// One sample of a line at delay dsamp and coefficient fb: the delay lines
// write first and read afterwards, the comb and allpass lines the reverse.
template <int kInterp, int kKind, bool kWarm>
inline float lineSample(float* ring, uint32 mask, uint32 wr, float dsamp, float fb, float x)
{
    const int32 id = qx_float_to_int32(dsamp);
    const float frac = dsamp - static_cast<float>(id);
    const int32 rd = static_cast<int32>(wr - static_cast<uint32>(id));
    float* slot = ring + (wr & mask);
    if (kKind == kDelay) {
        *slot = x;
        return lineTap<kInterp, kWarm>(ring, mask, rd, frac);
    }
    // Before any of its taps is written the cubic allpass stays silent.
    if (kWarm && kKind == kAllpass && kInterp == kInterpC && int64_t(rd) + 1 < 0) {
        *slot = x;
        return 0.f;
    }
    const float v = lineTap<kInterp, kWarm>(ring, mask, rd, frac);
    if (kKind == kComb) {
        *slot = x + fb * v;
        return v;
    }
    const float dwr = x + fb * v;
    *slot = dwr;
    return v - fb * dwr;
}

// One block of a delay, comb or allpass line once its ring and write place
// are known: audio-rate delay times are taken sample by sample, control-rate
// ones ramp across the block with the feedback when either changed. inDelay
// turns a delay time into samples; inHeld may serve a block whose delay and
// feedback hold, returning true when it did.
template <int kInterp, int kKind, bool kWarm, bool kAudio, class Record, class DelayOf, class Held>
inline void lineBlock(Record* u, int n, float* ring, uint32 mask, uint32 wr0, const Sig& x, DelayOf inDelay,
                      Held inHeld)
{
    float* o = out(u, 0);
    const float sf = static_cast<float>(u->mRate->mSlopeFactor);
    if (kAudio) {
        const float* delayIn = in(u, 2);
        const float decay = kKind == kDelay ? 0.f : in0(u, 3);
        for (int j = 0; j < n; ++j) {
            const float dsamp = inDelay(delayIn[j]);
            const float fb = kKind == kDelay ? 0.f : buffer_access::qx_CalcFeedback(delayIn[j], decay);
            o[j] = lineSample<kInterp, kKind, kWarm>(ring, mask, wr0 + uint32(j), dsamp, fb, x[j]);
        }
        return;
    }
    const float delay = in0(u, 2);
    const float decay = kKind == kDelay ? 0.f : in0(u, 3);
    const bool delayChanged = delay != u->m_delaytime;
    float dsamp = u->m_dsamp;
    bool decayChanged = false;
    float fb = 0.f;
    if constexpr (kKind != kDelay) {
        decayChanged = decay != u->m_decaytime;
        fb = u->m_feedbk;
    }
    if (delayChanged || (decayChanged && kInterp != kInterpN)) {
        const float dslope = sf * (inDelay(delay) - dsamp);
        const float fslope = kKind == kDelay ? 0.f : sf * (buffer_access::qx_CalcFeedback(delay, decay) - fb);
        for (int j = 0; j < n; ++j) {
            dsamp += dslope;
            if (kKind != kDelay)
                fb += fslope;
            o[j] = lineSample<kInterp, kKind, kWarm>(ring, mask, wr0 + uint32(j), dsamp, fb, x[j]);
        }
        u->m_dsamp = dsamp;
        u->m_delaytime = delay;
        if constexpr (kKind != kDelay) {
            u->m_feedbk = fb;
            u->m_decaytime = decay;
        }
    } else if (decayChanged) {
        if constexpr (kKind != kDelay) {
            // The nearest-sample lines step their coefficient after use.
            const float fslope = sf * (buffer_access::qx_CalcFeedback(delay, decay) - fb);
            for (int j = 0; j < n; ++j) {
                o[j] = lineSample<kInterp, kKind, kWarm>(ring, mask, wr0 + uint32(j), dsamp, fb, x[j]);
                fb += fslope;
            }
            u->m_feedbk = fb;
            u->m_decaytime = decay;
        }
    } else if (!inHeld(dsamp)) {
        for (int j = 0; j < n; ++j)
            o[j] = lineSample<kInterp, kKind, kWarm>(ring, mask, wr0 + uint32(j), dsamp, fb, x[j]);
    }
}

} // namespace delay_ugens
