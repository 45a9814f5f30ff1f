// GVerb: a mono-in, stereo-out feedback delay network. An input low-pass
// and diffuser feed a tapped line (early reflections) and four damped
// feedback lines mixed by a fixed matrix; each output runs three more
// diffusers. Lines and diffusers live in the real-time pool.

#include "synth/units/effect/EffectReverb.h"

#include "synth/units/effect/EffectFamily.h"

#include <bit>
#include <cmath>
#include <cstdint>


namespace reverb_ugens {

namespace effect_g_verb_file {
using namespace effect_ugens;
namespace {

// The tap line's length whatever the sample rate.
constexpr int32 kTapLine = 44000;
// Rings longer than this are refused like an exhausted pool: their byte
// counts would not fit the pool's 32-bit sizes.
constexpr double kMaxRing = double(1 << 28);

// Keeps v when 1e-15 < |v| < 1e15, else 0 (NaN included).
inline float zap(float v)
{
    // Both comparisons are false for NaN, so it drops out without a test of its own. This guards
    // the stored filter and delay state: a NaN or infinity written there would otherwise go round
    // the feedback loops for good.
    const float a = std::fabs(v);
    return (a > 1e-15f && a < 1e15f) ? v : 0.f;
}

// Magnitudes below 2^-111, denormals and zero count as 0.
inline float flush(float v)
{
    // Tests the exponent field alone. Infinity and NaN have the field 255 and pass through, so a
    // value about to be stored still goes through zap.
    return ((std::bit_cast<uint32_t>(v) >> 23) & 0xFF) < 16 ? 0.f : v;
}

// Truncation toward zero that saturates instead of overflowing; NaN gives 0.
inline int32 truncSat(double v)
{
    // NaN is the one value unequal to itself. It and the two limits are sorted out first, because
    // converting a double outside the int32 range is undefined behaviour.
    if (!(v == v))
        return 0;
    if (v >= 2147483647.0)
        return INT32_MAX;
    if (v <= -2147483648.0)
        return INT32_MIN;
    return int32(v);
}

// Nearest integer, halves to even.
inline int32 f_round(float v) { return truncSat(std::nearbyint(double(v))); }

// The lower bound of 1 matters to the delay lines: an offset of 0 would name the slot about to be
// written, which holds the oldest value and not the newest.
inline int32 clampLen(int32 v, int32 hi) { return v < 1 ? 1 : (v > hi ? hi : v); }

// Returns null when the pool is exhausted. The caller stores the result either way and leaves the
// release to GVerb_Dtor.
g_damper* make_damper(Unit* u, float inDamping)
{
    auto* p = static_cast<g_damper*>(ft->fRTAlloc(u->mWorld, sizeof(g_damper)));
    if (p == nullptr)
        return nullptr;
    p->damping = inDamping;
    p->delay = 0.f;
    return p;
}

g_diffuser* make_diffuser(Unit* u, int32 inSize, float inCoef)
{
    auto* p = static_cast<g_diffuser*>(ft->fRTAlloc(u->mWorld, sizeof(g_diffuser)));
    if (p == nullptr)
        return nullptr;
    p->size = inSize;
    p->idx = 0;
    p->coef = inCoef;
    p->buf = static_cast<float*>(ft->fRTAlloc(u->mWorld, size_t(inSize) * sizeof(float)));
    // Gives the header back before reporting failure, so that callers see either a complete
    // diffuser or null and free_diffuser can count on buf being there.
    if (p->buf == nullptr) {
        ft->fRTFree(u->mWorld, p);
        return nullptr;
    }
    for (int32 i = 0; i < inSize; ++i)
        p->buf[i] = 0.f;
    return p;
}

// inSize is the length at which the index wraps and inCapacity the number of floats allocated and
// cleared, so inSize must not exceed inCapacity.
g_fixeddelay* make_fixeddelay(Unit* u, int32 inSize, int32 inCapacity)
{
    auto* p = static_cast<g_fixeddelay*>(ft->fRTAlloc(u->mWorld, sizeof(g_fixeddelay)));
    if (p == nullptr)
        return nullptr;
    p->idx = 0;
    p->size = inSize;
    p->buf = static_cast<float*>(ft->fRTAlloc(u->mWorld, size_t(inCapacity) * sizeof(float)));
    if (p->buf == nullptr) {
        ft->fRTFree(u->mWorld, p);
        return nullptr;
    }
    for (int32 i = 0; i < inCapacity; ++i)
        p->buf[i] = 0.f;
    return p;
}

void free_damper(Unit* u, g_damper* p)
{
    if (p != nullptr)
        ft->fRTFree(u->mWorld, p);
}

void free_diffuser(Unit* u, g_diffuser* p)
{
    if (p == nullptr)
        return;
    ft->fRTFree(u->mWorld, p->buf);
    ft->fRTFree(u->mWorld, p);
}

void free_fixeddelay(Unit* u, g_fixeddelay* p)
{
    if (p == nullptr)
        return;
    ft->fRTFree(u->mWorld, p->buf);
    ft->fRTFree(u->mWorld, p);
}

inline float damper_do(g_damper* p, float x)
{
    // One-pole low-pass: a damping of 0 passes the input, and 1 holds the stored value. With
    // damping 0.25 and a constant input of 1, the outputs from rest are 0.75, then 0.9375.
    const float y = (1.f - p->damping) * x + p->damping * p->delay;
    p->delay = zap(y);
    return y;
}

// The value written n samples ago (1 <= n <= size).
inline float fixeddelay_read(const g_fixeddelay* p, int32 n)
{
    // idx is the next slot to write, so the newest value lies one behind it. With size 10 and idx
    // 2, n = 5 gives -3 and wraps to slot 7. One addition is enough because n never exceeds the
    // size.
    int32 i = p->idx - n;
    if (i < 0)
        i += p->size;
    return p->buf[i];
}

inline void fixeddelay_write(g_fixeddelay* p, float v)
{
    p->buf[p->idx] = zap(v);
    if (++p->idx >= p->size)
        p->idx = 0;
}

inline float diffuser_do(g_diffuser* p, float x)
{
    // Allpass step: the slot is read before it is overwritten, so b is the value stored a full
    // ring length ago. With coefficient 0.75 an impulse of 1 comes out as 0.75 at once, and one
    // ring length later as 1 - 0.75 * 0.75 = 0.4375.
    const float b = p->buf[p->idx];
    const float w = flush(x - p->coef * b);
    const float y = b + p->coef * w;
    p->buf[p->idx] = zap(w);
    if (++p->idx >= p->size)
        p->idx = 0;
    return y;
}

// Room size as the unit can serve it: at least 1, below the maximum.
inline float limitRoom(float r, float inMax)
{
    // The negated test sends NaN to 1 as well. With a maximum of 300, a request of 400 becomes
    // 299.
    if (!(r > 1.f))
        return 1.f;
    if (r >= inMax)
        return inMax - 1.f;
    return r;
}

void setTaps(GVerb* u)
{
    // Three taps follow the room at fixed fractions of its longest delay; the fourth stays at 5
    // samples. A delay of 4410 gives 1808 + 5 = 1813 for the first and 683 + 5 = 688 for the
    // third. The clamp keeps each offset inside the tap line.
    const double ld = u->largestdelay;
    u->taps[0] = truncSat(0.41 * ld) + 5;
    u->taps[1] = truncSat(0.3 * ld) + 5;
    u->taps[2] = truncSat(0.155 * ld) + 5;
    u->taps[3] = 5;
    for (int32& t : u->taps)
        t = clampLen(t, kTapLine);
}

void GVerb_next(Unit* unit, int inNumSamples);

} // namespace
} // namespace effect_g_verb_file

// Trial division by odd numbers up to the square root. Callers must pass a positive number; 1
// comes out as prime because the loop has nothing to try.
int isprime(int32 n)
{
    if (n == 2)
        return 1;
    if ((n & 1) == 0)
        return 0;
    const uint32 un = uint32(n);
    const uint32 lim = uint32(std::sqrt(float(n)));
    for (uint32 k = 3; k <= lim; k += 2)
        if (un % k == 0)
            return 0;
    return 1;
}

int32 nearestprime(int32 n, float rerror)
{
    if (isprime(n))
        return n;
    // Limits the search to a share of n. With 0.5, n - k stays positive, as isprime needs.
    const int32 bound = effect_g_verb_file::truncSat(double(n) * double(rerror));
    for (int32 k = 1; k <= bound; ++k) {
        // The upper neighbour is tried first and wins a tie: from 9 the search passes 10 and 8 and
        // returns 11, although 7 is equally close. From 8 it rejects 9 and returns 7.
        if (isprime(n + k))
            return n + k;
        if (isprime(n - k))
            return n - k;
    }
    return -1;
}

// Lets Reverb_Load register the unit with the record size it needs.
size_t gverbSize() { return sizeof(GVerb); }

namespace effect_g_verb_file {
namespace {

// The left and right diffuser chains, their lengths scaled from the last
// feedback line's and spread apart; false when one could not be made.
bool makeDiffusers(GVerb* u)
{
    using namespace effect_ugens;
    // The counts below are laid out for a last line of 1341 samples; this factor stretches them to
    // the real one.
    const float diffscale = float(double(u->fdnlens[3]) / 1341.0);
    const double s1 = u->spread, s2 = 3.0 * double(u->spread);
    const auto diffLen = [diffscale](int64_t count) {
        return effect_g_verb_file::clampLen(effect_g_verb_file::f_round(diffscale * float(count)), INT32_MAX);
    };
    // Counts in 64 bits: a spread of huge magnitude must not wrap them.
    struct Chain {
        int64_t cc, dd, e;
    };
    const auto chain = [&](double fa, double fa2) {
        const int64_t a = effect_g_verb_file::truncSat(s1 * fa);
        const int64_t c = 369 + a;
        const int64_t a2 = effect_g_verb_file::truncSat(s2 * fa2);
        // The three counts add up to 1131 whatever the spread, and the shared 210 brings each path
        // to 1341. With spread 15 the left offsets are 1 and 38, giving 160, 599 and 372; the
        // right ones are -8 and -5, giving 151, 565 and 415.
        return Chain{159 + a, 931 + a2 - c, 1341 - (931 + a2)};
    };
    const Chain l = chain(0.125541, 0.854046);
    // The first left diffuser works on the input, ahead of both channels; the other three belong
    // to the left output alone.
    u->ldifs[0] = effect_g_verb_file::make_diffuser(u, diffLen(210), 0.75f);
    u->ldifs[1] = effect_g_verb_file::make_diffuser(u, diffLen(l.cc), 0.75f);
    u->ldifs[2] = effect_g_verb_file::make_diffuser(u, diffLen(l.dd), 0.625f);
    u->ldifs[3] = effect_g_verb_file::make_diffuser(u, diffLen(l.e), 0.625f);
    bool ok = true;
    for (g_diffuser* p : u->ldifs)
        ok = ok && p != nullptr;
    // Whatever was made stays in the record for the destructor, and the right-hand pointers are
    // still null from the constructor.
    if (!ok)
        return false;
    const Chain r = chain(-0.568366, -0.126815);
    u->rdifs[0] = effect_g_verb_file::make_diffuser(u, diffLen(r.cc), 0.75f);
    u->rdifs[1] = effect_g_verb_file::make_diffuser(u, diffLen(r.dd), 0.625f);
    u->rdifs[2] = effect_g_verb_file::make_diffuser(u, diffLen(r.e), 0.625f);
    for (g_diffuser* p : u->rdifs)
        ok = ok && p != nullptr;
    return ok;
}

} // namespace
} // namespace effect_g_verb_file

void GVerb_Ctor(Unit* unit)
{
    using namespace effect_ugens;
    GVerb* u = static_cast<GVerb*>(unit);
    // Pointers first: the destructor runs after any failure below.
    u->inputdamper = nullptr;
    u->tapdelay = nullptr;
    for (int i = 0; i < 4; ++i) {
        u->fdndels[i] = nullptr;
        u->fdndamps[i] = nullptr;
        u->ldifs[i] = nullptr;
        u->fdngainslopes[i] = u->tapgainslopes[i] = 0.f;
    }
    for (g_diffuser*& p : u->rdifs)
        p = nullptr;
    u->earlylevelslope = u->taillevelslope = u->drylevelslope = 0.f;
    if (!checkWiring(ft, u, 10, 2))
        return;
    u->mCalcFunc = &effect_g_verb_file::GVerb_next;

    const double sr = u->mRate->mSampleRate;
    u->revtime = in0(u, 2);
    u->damping = in0(u, 3);
    u->spread = in0(u, 5);
    // The levels start at 0, so the first block that asks for others fades in from silence.
    u->inputbandwidth = u->drylevel = u->earlylevel = u->taillevel = 0.f;
    const float maxRoom = in0(u, 9);
    u->maxroomsize = maxRoom >= 1.0001f ? maxRoom : 1.0001f;
    // A construction room size outside what the update serves would give
    // feedback lines longer than their memory.
    u->roomsize = effect_g_verb_file::limitRoom(in0(u, 1), u->maxroomsize);
    u->maxdelay = float(sr * u->maxroomsize / 340.0);
    u->largestdelay = float(sr * u->roomsize / 340.0);
    // Negated so that a NaN delay is refused too. The check also keeps the conversion to int32
    // below in range.
    if (!(double(u->maxdelay) + 1000.0 < effect_g_verb_file::kMaxRing)) {
        allocFailed(ft, u, "GVerb_Ctor");
        return;
    }
    // Allocated for the largest room and not the current one, so later room changes only move read
    // offsets and never need memory. At 44100 Hz a maximum room of 340 gives 44100 + 1000 samples.
    const int32 capacity = int32(u->maxdelay) + 1000;

    u->inputdamper = effect_g_verb_file::make_damper(u, 1.f - u->inputbandwidth);
    // The gain per sample that reaches 0.001 after revtime seconds. Raising it to a line's length
    // gives that line's gain, so long and short lines die away at the same rate.
    u->alpha = std::pow(0.001, 1.0 / double(float(sr * u->revtime)));

    const int32 longest = effect_g_verb_file::truncSat(u->largestdelay);
    const int32 prime = nearestprime(longest, 0.5f);
    // A prime length shares no factor with shorter lengths, which keeps the echoes from coinciding
    // often. If the search finds none, the truncated delay itself is used.
    u->fdnlens[0] = prime > 0 ? prime : longest;
    u->fdnlens[1] = effect_g_verb_file::f_round(float(u->largestdelay * 0.81649));
    u->fdnlens[2] = effect_g_verb_file::f_round(float(u->largestdelay * 0.7071));
    u->fdnlens[3] = effect_g_verb_file::f_round(float(u->largestdelay * 0.63245));
    for (int i = 0; i < 4; ++i) {
        // The prime may lie above the delay it was searched from, so it too is held to the ring's
        // capacity before the gain is derived from it.
        u->fdnlens[i] = effect_g_verb_file::clampLen(u->fdnlens[i], capacity);
        u->fdngains[i] = float(-std::pow(u->alpha, double(u->fdnlens[i])));
    }
    bool ok = u->inputdamper != nullptr;
    for (int i = 0; i < 4; ++i) {
        // Each ring uses its whole memory, so that a read offset moved by a
        // later room size still names a sample written that long ago.
        u->fdndels[i] = effect_g_verb_file::make_fixeddelay(u, capacity, capacity);
        u->fdndamps[i] = effect_g_verb_file::make_damper(u, u->damping);
        ok = ok && u->fdndels[i] != nullptr && u->fdndamps[i] != nullptr;
    }
    if (!ok) {
        allocFailed(ft, u, "GVerb_Ctor");
        return;
    }

    if (!effect_g_verb_file::makeDiffusers(u)) {
        allocFailed(ft, u, "GVerb_Ctor");
        return;
    }

    effect_g_verb_file::setTaps(u);
    for (int i = 0; i < 4; ++i)
        u->tapgains[i] = float(std::pow(u->alpha, double(u->taps[i])));
    u->tapdelay = effect_g_verb_file::make_fixeddelay(u, effect_g_verb_file::kTapLine, effect_g_verb_file::kTapLine);
    if (u->tapdelay == nullptr) {
        allocFailed(ft, u, "GVerb_Ctor");
        return;
    }
    // Only clears the first output sample instead of running the network, so the lines are still
    // silent when the first block arrives.
    ft->fClearUnitOutputs(u, 1);
}

// Also serves a unit whose construction stopped halfway: the constructor nulls each pointer first,
// and the free helpers skip null.
void GVerb_Dtor(Unit* unit)
{
    using namespace effect_ugens;
    GVerb* u = static_cast<GVerb*>(unit);
    effect_g_verb_file::free_damper(u, u->inputdamper);
    effect_g_verb_file::free_fixeddelay(u, u->tapdelay);
    for (int i = 0; i < 4; ++i) {
        effect_g_verb_file::free_fixeddelay(u, u->fdndels[i]);
        effect_g_verb_file::free_damper(u, u->fdndamps[i]);
    }
    for (g_diffuser* p : u->ldifs)
        effect_g_verb_file::free_diffuser(u, p);
    for (g_diffuser* p : u->rdifs)
        effect_g_verb_file::free_diffuser(u, p);
}

namespace effect_g_verb_file {
namespace {

// Runs at the start of a block whose parameters changed; returns the levels
// the block starts from (the previous ones), the record holding the new.
struct Levels {
    float dry, early, tail;
};

Levels GVerb_update(GVerb* u)
{
    const float room = in0(u, 1), revtime = in0(u, 2), damping = in0(u, 3), bandwidth = in0(u, 4);
    const float dry = in0(u, 6), early = in0(u, 7), tail = in0(u, 8);
    Levels from{u->drylevel, u->earlylevel, u->taillevel};
    if (room == u->roomsize && revtime == u->revtime && damping == u->damping &&
        bandwidth == u->inputbandwidth && dry == u->drylevel && early == u->earlylevel &&
        tail == u->taillevel)
        return from;

    const double sr = u->mRate->mSampleRate;
    const float sf = float(u->mRate->mSlopeFactor);
    const double alphaPrev = u->alpha;

    // Applies the same limit as the constructor, so the delays derived from it suit the rings that
    // were allocated for the maximum.
    u->roomsize = limitRoom(room, u->maxroomsize);
    u->largestdelay = float(sr * u->roomsize / 340.0);
    const double ld = u->largestdelay;
    // All four lines were made with the same capacity, so the first one's size bounds the others.
    // fdnlens[0] is not recomputed here and keeps its length from construction.
    const int32 ring = u->fdndels[0]->size;
    u->fdnlens[1] = clampLen(truncSat(ld * 0.81649), ring);
    u->fdnlens[2] = clampLen(truncSat(ld * 0.7071), ring);
    u->fdnlens[3] = clampLen(truncSat(ld * 0.63245), ring);
    setTaps(u);
    for (int i = 0; i < 4; ++i) {
        // Uses the decay from before this update together with the new tap positions; u->alpha is
        // replaced only further down.
        const float target = float(std::pow(alphaPrev, double(u->taps[i])));
        u->tapgainslopes[i] = (target - u->tapgains[i]) * sf;
    }

    u->revtime = revtime;
    u->alpha = double(std::pow(0.001f, 1.f / (revtime * float(sr))));
    for (int i = 0; i < 4; ++i) {
        // The length has already jumped, so the starting gain is the old decay at the new length.
        // The ramp then covers only the change in decay time.
        const float start = float(-std::pow(alphaPrev, double(u->fdnlens[i])));
        const float target = float(-std::pow(u->alpha, double(u->fdnlens[i])));
        u->fdngains[i] = start;
        u->fdngainslopes[i] = (target - start) * sf;
    }

    u->damping = damping;
    for (g_damper* p : u->fdndamps)
        p->damping = damping;
    u->inputbandwidth = bandwidth;
    u->inputdamper->damping = 1.f - bandwidth;

    // The record takes the new level at once, while the block ramps a copy starting from the level
    // in from; the slope covers the difference between the two.
    u->drylevel = dry;
    u->drylevelslope = (dry - from.dry) * sf;
    u->earlylevel = early;
    u->earlylevelslope = (early - from.early) * sf;
    u->taillevel = tail;
    u->taillevelslope = (tail - from.tail) * sf;
    return from;
}

void GVerb_next(Unit* unit, int inNumSamples)
{
    GVerb* u = static_cast<GVerb*>(unit);
    // Must come before the loop: it may move the offsets and set the slopes that the loop below
    // uses.
    Levels lv = GVerb_update(u);
    const float* x = in(u, 0);
    const int step = stride(u, 0);
    float* outL = out(u, 0);
    float* outR = out(u, 1);
    float dry = lv.dry, early = lv.early, tail = lv.tail;
    for (int i = 0; i < inNumSamples; ++i) {
        float xi = x[i * step];
        if (std::isnan(xi))
            xi = 0.f;
        float z = damper_do(u->inputdamper, xi);
        z = diffuser_do(u->ldifs[0], z);
        // The taps are read before this sample is written, as the offsets count back from the next
        // free slot.
        for (int k = 0; k < 4; ++k)
            u->u[k] = u->tapgains[k] * fixeddelay_read(u->tapdelay, u->taps[k]);
        fixeddelay_write(u->tapdelay, z);
        for (int k = 0; k < 4; ++k)
            u->d[k] = damper_do(u->fdndamps[k], u->fdngains[k] * fixeddelay_read(u->fdndels[k], u->fdnlens[k]));
        const float* d = u->d;
        const float* t = u->u;
        // Early and late parts enter with alternating signs. Both channels start from this one sum
        // and differ only through their diffusers.
        const float sum = early * xi + (tail * d[0] + early * t[0]) - (tail * d[1] + early * t[1]) +
                          (tail * d[2] + early * t[2]) - (tail * d[3] + early * t[3]);
        // The rows have length 1 and are perpendicular to each other, so mixing keeps the total
        // energy: d = (1, 0, 0, 0) gives (0.5, 0.5, -0.5, 0.5), whose squares add up to 1. The
        // decay thus comes from the line gains and dampers alone.
        u->f[0] = 0.5f * (d[0] + d[1] - d[2] - d[3]);
        u->f[1] = 0.5f * (d[0] - d[1] - d[2] + d[3]);
        u->f[2] = 0.5f * (-d[0] + d[1] - d[2] + d[3]);
        u->f[3] = 0.5f * (d[0] + d[1] + d[2] + d[3]);
        // Written only after all four lines have been read, so each line receives feedback from
        // the same moment, plus its own early tap.
        for (int k = 0; k < 4; ++k)
            fixeddelay_write(u->fdndels[k], t[k] + u->f[k]);
        float left = sum, right = sum;
        // Starts at 1 because ldifs[0] has already processed the input of this sample.
        for (int k = 1; k < 4; ++k)
            left = diffuser_do(u->ldifs[k], left);
        for (int k = 0; k < 3; ++k)
            right = diffuser_do(u->rdifs[k], right);
        outL[i] = dry * xi + left;
        outR[i] = dry * xi + right;
        dry += u->drylevelslope;
        early += u->earlylevelslope;
        tail += u->taillevelslope;
        for (int k = 0; k < 4; ++k) {
            u->fdngains[k] += u->fdngainslopes[k];
            u->tapgains[k] += u->tapgainslopes[k];
        }
    }
    // The ramps last for one block. If the next update finds nothing changed it returns early
    // without touching the slopes, so a slope left here would let the gains drift on.
    u->drylevelslope = u->earlylevelslope = u->taillevelslope = 0.f;
    for (int k = 0; k < 4; ++k)
        u->fdngainslopes[k] = u->tapgainslopes[k] = 0.f;
}

} // namespace
} // namespace effect_g_verb_file

} // namespace reverb_ugens
