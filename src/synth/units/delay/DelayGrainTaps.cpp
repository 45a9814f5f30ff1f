// Grain units of the delay family: the four-grain pitch shifter over a ring
// of its own, the grain tap that reads grains behind a running write position
// in a buffer, and triggered grains from mono buffers.

#include "synth/units/delay/DelayFamily.h"
#include "synth/units/demand/DemandFamily.h"
#include "QX_RGen.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

namespace delay_ugens {
namespace delay_grain_taps_file {
namespace {

using buffer_access::NEXTPOWEROFTWO;

using unit_access::saturate32;

// The ring's index inBack samples before inFrom. A read position past the
// 32-bit range comes back from the conversion as INT32_MIN, where the
// signed difference overflowed; taken unsigned, the mask keeps the same
// low bits as the two's complement difference always gave.
inline int32 ringBack(int32 inFrom, int32 inBack, int32 inMask)
{
    // The mask wraps the difference only because the ring length is a power of two: with mask 7,
    // five samples behind index 2 gives (2 - 5) & 7 = 5.
    return static_cast<int32>((static_cast<uint32>(inFrom) - static_cast<uint32>(inBack)) & static_cast<uint32>(inMask));
}

// ------------------------------------------------------------ PitchShift

struct PitchGrain {
    // dsamp is how far behind the write position the grain reads, in samples, and dsamp_slope is
    // what that distance gains per sample. ramp is the grain's triangular gain, moved by
    // ramp_slope each sample.
    float dsamp;
    float dsamp_slope;
    float ramp;
    float ramp_slope;
};

// Four grains of framesize samples overlap, one starting every quarter frame. stage names the
// newest grain and counter holds the samples left until the next start. The constructor allocates
// the ring and installs PitchShift_next_z, which hands over to PitchShift_next once a full ring
// length has been produced. The destructor frees the ring.
struct PitchShift : public Unit {
    float* dlybuf;
    PitchGrain grain[4];
    float fdelaylen;
    float slope;
    int32 iwrphase;
    int32 idelaylen;
    int32 mask;
    int32 counter;
    int32 stage;
    int32 numoutput;
    int32 framesize;
};

// kWarm adds the checks for ring positions not yet written in the first lap. It is a template
// argument so that the steady version carries no such test in its inner loop.
template <bool kWarm>
void pitchShiftPerform(PitchShift* u, int inNumSamples)
{
    const float* x = in(u, 0);
    float* o = out(u, 0);
    float* line = u->dlybuf;
    const int32 mask = u->mask;
    const double sr = u->mRate->mSampleRate;

    // Time dispersion is kept inside the current window size, whatever its sign.
    const float winNow = in0(u, 1);
    // Sorting 0 and the window this way keeps lo <= hi even for a negative window, so the clamp
    // below has a proper range.
    const float lo = std::min(0.f, winNow), hi = std::max(0.f, winNow);
    float tdisp = in0(u, 4);
    tdisp = tdisp < lo ? lo : (tdisp > hi ? hi : tdisp);
    const float tdispSamples = static_cast<float>(static_cast<double>(tdisp) * sr);
    const float pratio = in0(u, 2);
    const float pdisp = in0(u, 3);

    // The generator belongs to the parent and is worked on as a local copy. It must be stored back
    // at the end, or the next user of it would draw the same numbers again.
    RGen rgen = *u->mParent->mRGen;
    int32 wr = u->iwrphase;
    int32 counter = u->counter;
    int32 produced = u->numoutput;
    int j = 0;
    while (j < inNumSamples) {
        if (counter <= 0) {
            u->stage = (u->stage + 1) & 3;
            float ratio = pratio;
            // No random number is drawn when the dispersion is exactly zero, so the sequence seen
            // by later draws depends on this input.
            if (!(pdisp == 0.f))
                ratio = pratio + pdisp * rgen.frand2();
            // Written as a negated comparison so that a ratio that is not a number also becomes 0.
            // With the next test the ratio ends up within 0 to 4.
            if (!(ratio > 0.f))
                ratio = 0.f;
            if (ratio > 4.f)
                ratio = 4.f;
            // The write position moves one sample per sample, so a grain reading at speed ratio
            // changes its distance by 1 - ratio. At ratio 2 the distance shrinks by one each
            // sample and the read point advances by two.
            const float dslope = 1.f - ratio;
            // A grain faster than the input closes in on the write position, so it starts as far
            // back as it will travel, plus 2. With ratio 1.5 and a frame of 400 it starts at 0.5 *
            // 400 + 2 = 202 and ends near 2. A slower grain drifts away and can start at 2.
            const float base = ratio < 1.f ? 2.f : (ratio - 1.f) * static_cast<float>(u->framesize) + 2.f;
            counter = u->framesize / 4;
            const float start = base + tdispSamples * rgen.frand();
            PitchGrain& g = u->grain[u->stage];
            g.dsamp = start;
            g.dsamp_slope = dslope;
            g.ramp = 0.f;
            g.ramp_slope = u->slope;
            // The grain started two quarters ago has just climbed to 1, so its ramp turns round
            // here. It reaches 0 two quarters later, exactly when stage comes back to it and its
            // slot is reused.
            u->grain[(u->stage + 2) & 3].ramp_slope = -u->slope;
        }
        // The block is cut at grain starts, so no grain changes its parameters inside the inner
        // loop. framesize is at least 4, hence counter is at least 1 here and each pass makes
        // progress.
        const int m = std::min(inNumSamples - j, counter);
        for (int e = j + m; j < e; ++j) {
            wr = (wr + 1) & mask;
            // produced is the total before this block, because PitchShift_next_z adds to it only
            // afterwards. While less than one ring length has been produced, an index above wr has
            // not been written yet.
            const bool guarded = kWarm && produced + j + 1 < u->idelaylen;
            float sum = 0.f;
            for (int k = 0; k < 4; ++k) {
                PitchGrain& g = u->grain[k];
                g.dsamp += g.dsamp_slope;
                const int32 i = qx_float_to_int32(g.dsamp);
                const float frac = g.dsamp - static_cast<float>(i);
                const int32 p = ringBack(wr, i, mask);
                const int32 p1 = (p - 1) & mask;
                float v;
                if (guarded && p > wr) {
                    v = 0.f;
                } else if (guarded && p1 > wr) {
                    // This happens when p is 0 and its older neighbour wraps to the unwritten top
                    // of the ring. The neighbour counts as 0, which reduces the interpolation to a
                    // - frac * a.
                    const float a = line[p];
                    v = g.ramp * (a - frac * a);
                } else {
                    const float a = line[p];
                    const float b = line[p1];
                    v = g.ramp * (a + frac * (b - a));
                }
                sum = k == 0 ? v : sum + v;
            }
            // The input sample is stored before the output sample is written, so the result is the
            // same if both share one buffer. It also comes after the grain reads, so a distance of
            // 0 would still find the ring's old content.
            line[wr] = x[j];
            // The four triangular ramps, a quarter frame apart, add up to 2 (for example 0.5 + 1 +
            // 0.5 + 0), so half the sum gives unit gain.
            o[j] = sum * 0.5f;
            for (PitchGrain& g : u->grain)
                g.ramp += g.ramp_slope;
        }
        counter -= m;
    }
    u->iwrphase = wr;
    u->counter = counter;
    *u->mParent->mRGen = rgen;
}

void PitchShift_next(Unit* inUnit, int inNumSamples)
{
    pitchShiftPerform<false>(static_cast<PitchShift*>(inUnit), inNumSamples);
}

// Runs the guarded loop, then counts the block. The switch takes effect from the next call, so a
// block in which the ring fills up is still rendered with the guard.
void PitchShift_next_z(Unit* inUnit, int inNumSamples)
{
    auto* u = static_cast<PitchShift*>(inUnit);
    pitchShiftPerform<true>(u, inNumSamples);
    u->numoutput += inNumSamples;
    if (u->numoutput >= u->idelaylen)
        u->mCalcFunc = PitchShift_next;
}

void PitchShift_Ctor(Unit* inUnit)
{
    auto* u = static_cast<PitchShift*>(inUnit);
    // The destructor hands this pointer to fRTFree, so it must have a defined value before the
    // first early return.
    u->dlybuf = nullptr;
    if (!checkWiring(u, 5))
        return;
    const double sr = u->mRate->mSampleRate;
    const float minWin = static_cast<float>(3.0 * u->mRate->mSampleDur);
    float ws = in0(u, 1);
    // A window that is not a number counts as the shortest one.
    if (!(ws >= minWin))
        ws = minWin;
    // Three windows are needed because a grain at the highest ratio, 4, starts (4 - 1) * framesize
    // + 2 samples back. With a window of 0.25 s at 44100 Hz this gives 33075 + 3 = 33078, and a
    // block length is added below before rounding up to a power of two.
    const double nd = std::ceil(static_cast<double>(ws) * sr * 3.0 + 3.0);
    // Lines whose byte count would not fit in 32 bits fail like the pool.
    if (!(nd + u->mBufLength <= double(1 << 29))) {
        allocFailed(u, "PitchShift_Ctor");
        return;
    }
    const int32 n = static_cast<int32>(nd);
    u->fdelaylen = static_cast<float>(n - 3);
    const int32 len = NEXTPOWEROFTWO(n + u->mBufLength);
    u->idelaylen = len;
    u->mask = len - 1;
    u->dlybuf = static_cast<float*>(ft->fRTAlloc(u->mWorld, size_t(len) * sizeof(float)));
    if (!u->dlybuf) {
        allocFailed(u, "PitchShift_Ctor");
        return;
    }
    // The whole ring starts silent: the warm-up guard leaves position 0 readable
    // before it is first written.
    std::memset(u->dlybuf, 0, size_t(len) * sizeof(float));
    u->iwrphase = 0;
    // Rounds to a nearby multiple of 4, so that four quarters make up a whole frame: 8821 becomes
    // 8823 & ~3 = 8820, and 8822 becomes 8824. Without this the ramps would not be at 0 and 1 when
    // the stages change.
    u->framesize = (saturate32(static_cast<double>(ws) * sr) + 2) & ~3;
    if (u->framesize < 4)
        u->framesize = 4;
    u->stage = 3;
    u->counter = u->framesize / 4;
    u->slope = 2.f / static_cast<float>(u->framesize);
    // The state is that of a shifter already running, with stage 3 the newest grain. After a
    // quarter frame grain 0 has fallen from 0.5 to 0 and is restarted, while grain 2 has risen
    // from 0.5 to 1 and is turned round.
    const float ramps[4] = {0.5f, 1.f, 0.5f, 0.f};
    const float slopes[4] = {-u->slope, -u->slope, u->slope, u->slope};
    // A distance of 2 that grows by 1 per sample holds the read point still at -2 & mask, which is
    // silent. These placeholder grains therefore add nothing until real ones replace them.
    for (int k = 0; k < 4; ++k)
        u->grain[k] = PitchGrain{2.f, 1.f, ramps[k], slopes[k]};
    u->numoutput = 0;
    u->mCalcFunc = PitchShift_next_z;
}

void PitchShift_Dtor(Unit* inUnit)
{
    auto* u = static_cast<PitchShift*>(inUnit);
    ft->fRTFree(u->mWorld, u->dlybuf);
}

// ------------------------------------------------------------ GrainTap

constexpr int kTapGrains = 32;

// pos is the distance behind the write position and rate its change per sample. level, slope and
// curve produce a parabola by adding differences. next links the grain into either the active or
// the free list.
struct graintap1 {
    float pos;
    float rate;
    float level;
    float slope;
    float curve;
    int32 counter;
    graintap1* next;
};

// Every entry of grains is in exactly one of the two lists. iwrphase is this unit's own count of
// the write position: it starts at 0 and moves on by one block per call, without asking whoever
// fills the buffer. nextTime is the number of samples until the next grain start.
struct GrainTap : public Unit {
    float m_fbufnum;
    SndBuf* m_buf;
    float fdelaylen;
    int32 bufsize;
    int32 iwrphase;
    int32 nextTime;
    graintap1 grains[kTapGrains];
    graintap1* firstActive;
    graintap1* firstFree;
};

SndBuf* tapBuffer(GrainTap* u)
{
    float b = in0(u, 0);
    if (b < 0.f)
        b = 0.f;
    return buffer_access::lookupBuffer(u, b);
}

// Plays samples [from, to) of the block for one grain.
inline void playTapGrain(graintap1* g, const float* data, int32 mask, int32 wr, float* o, int from, int to)
{
    float pos = g->pos, level = g->level, slope = g->slope;
    const float rate = g->rate, curve = g->curve;
    for (int j = from; j < to; ++j) {
        // The write position belonging to block sample j, which advances along with the samples.
        // pos is therefore always measured from the current sample and not from the block start.
        const int32 w = (wr + j + 1) & mask;
        pos += rate;
        const int32 i = qx_float_to_int32(pos);
        const float frac = pos - static_cast<float>(i);
        const int32 p = ringBack(w, i, mask);
        const float a = data[p];
        const float b = data[(p - 1) & mask];
        o[j] += (a + (b - a) * frac) * level;
        level += slope;
        slope += curve;
    }
    g->pos = pos;
    g->level = level;
    g->slope = slope;
}

void GrainTap_next(Unit* inUnit, int inNumSamples)
{
    auto* u = static_cast<GrainTap*>(inUnit);
    const SndBuf* buf = tapBuffer(u);
    // The mask and the delay limit were derived from bufsize, so a buffer of another length cannot
    // be read with them. The block is silent, and both the grains and iwrphase stay where they
    // were.
    if (buf->samples != u->bufsize || !buf->data) {
        ft->fClearUnitOutputs(u, inNumSamples);
        return;
    }
    const float* data = buf->data;
    const int32 mask = u->bufsize - 1;
    const int32 wr = u->iwrphase;
    const int n = inNumSamples;
    // The block values are taken before the output is cleared, since it may sit in one of their buffers.
    const float dur = in0(u, 1), pratio = in0(u, 2), pdisp = in0(u, 3), tdisp = in0(u, 4);
    double overlap = in0(u, 5);
    float* o = out(u, 0);
    std::fill(o, o + n, 0.f);

    graintap1* prev = nullptr;
    for (graintap1* g = u->firstActive; g;) {
        // The successor is fetched first, since a finished grain has its next pointer redirected
        // into the free list.
        graintap1* next = g->next;
        const int m = std::min(g->counter, n);
        playTapGrain(g, data, mask, wr, o, 0, m);
        g->counter -= m;
        if (g->counter <= 0) {
            (prev ? prev->next : u->firstActive) = next;
            g->next = u->firstFree;
            u->firstFree = g;
        } else {
            prev = g;
        }
        g = next;
    }

    // Keeps the division for the start interval away from zero and negative values. An overlap
    // that is not a number is replaced as well.
    if (!(overlap >= 0.0001))
        overlap = 0.0001;
    if (u->nextTime > n) {
        u->nextTime -= n;
    } else {
        const double sr = u->mRate->mSampleRate;
        RGen rgen = *u->mParent->mRGen;
        int remain = n;
        for (;;) {
            // remain counts the samples after the start point, so k is the grain's index in the
            // block. With n = 64, nextTime 10 and an interval of 50, grains start at 10 and 60.
            // remain is then 4 and nextTime becomes 50 - 4 = 46, which is again 50 samples on.
            remain -= u->nextTime;
            const int k = n - remain;
            float ws = static_cast<float>(static_cast<double>(dur) * sr);
            if (!(ws >= 4.f))
                ws = 4.f;
            const int32 interval = std::max<int32>(1, saturate32(static_cast<double>(ws / static_cast<float>(overlap))));
            graintap1* g = u->firstFree;
            if (!g) {
                // With no free grain the starts are skipped but the schedule still advances
                // through the block, so later grains keep their spacing.
                u->nextTime = interval;
                while (remain >= u->nextTime) {
                    remain -= u->nextTime;
                    u->nextTime = interval;
                }
                break;
            }
            u->firstFree = g->next;
            g->next = u->firstActive;
            u->firstActive = g;
            g->counter = saturate32(ws);
            // The ratio at which a grain's travel over its whole length equals the usable delay.
            // Anything beyond this would run out of the buffer.
            const float maxratio = u->fdelaylen / ws + 1.f;
            const float disp = static_cast<float>(static_cast<double>(rgen.frand() * std::max(tdisp, 0.f)) * sr);
            const float ratio = pratio + pdisp * rgen.frand2();
            // The k here cancels the k in the write index of playTapGrain, so without dispersion
            // and travel the base read point is wr - n - 1 wherever in the block the grain starts.
            const float at = static_cast<float>(n + k) + 2.f;
            float pos;
            if (ratio >= 1.f) {
                // The distance shrinks here, so travel is zero or negative and is subtracted to
                // start that much further back. At ratio 2 and 4800 samples the travel is -4800.
                // Dispersion may use only the delay that is left over.
                g->rate = 1.f - std::min(ratio, maxratio);
                const float travel = g->rate * ws;
                pos = at + std::min(disp, u->fdelaylen + travel) - travel;
            } else {
                // The distance grows, so the grain starts near the base point and dispersion
                // leaves room for the growth to come. A strongly negative ratio is limited like a
                // high one.
                g->rate = 1.f - std::max(ratio, -maxratio);
                const float travel = g->rate * ws;
                pos = at + std::min(disp, u->fdelaylen - travel);
            }
            g->pos = std::min(pos, u->fdelaylen);
            g->level = 0.f;
            const float r = 1.f / ws;
            // With r = 1 / ws these differences give a level of 4x(1 - x), where x is the part of
            // the grain already played. For ws = 4 the slope is 0.75 and the curve -0.5, so the
            // levels run 0, 0.75, 1, 0.75 and would next be 0.
            g->slope = (r - r * r) * 4.f;
            g->curve = -8.f * r * r;
            // A grain shorter than the rest of the block ends inside it
            // rather than running on with its envelope below zero.
            const int m = std::min(g->counter, remain);
            playTapGrain(g, data, mask, wr, o, k, k + m);
            g->counter -= m;
            if (g->counter <= 0) {
                // The grain was put at the head of the active list just above, so unlinking it
                // needs no predecessor.
                u->firstActive = g->next;
                g->next = u->firstFree;
                u->firstFree = g;
            }
            u->nextTime = interval;
            if (remain < u->nextTime)
                break;
        }
        // The loop ends with remain below nextTime, so the carried count is at least 1.
        u->nextTime -= remain;
        *u->mParent->mRGen = rgen;
    }
    u->iwrphase = (wr + n) & mask;
}

void GrainTap_Ctor(Unit* inUnit)
{
    auto* u = static_cast<GrainTap*>(inUnit);
    u->firstActive = u->firstFree = nullptr;
    if (!checkWiring(u, 6))
        return;
    u->m_fbufnum = -1.f; // never a clamped number: the first lookup always happens
    const SndBuf* buf = tapBuffer(u);
    const int32 samples = buf->samples;
    // A power of two shares no bit with the number below it: 8 & 7 is 0, while 12 & 11 is 8. The
    // read indices rely on this, as they are wrapped with a mask.
    if (samples <= 0 || (samples & (samples - 1)) != 0) {
        ft->fPrint("GrainTap buffer size not a power of two.\n");
        u->mCalcFunc = ft->fClearUnitOutputs;
        return;
    }
    u->mCalcFunc = GrainTap_next;
    out(u, 0)[0] = 0.f;
    u->iwrphase = 0;
    u->nextTime = 0;
    u->bufsize = samples;
    // The part held back covers the base distance n + k + 2, which is at most two blocks plus 2. A
    // buffer of 65536 samples with blocks of 64 leaves 65536 - 128 - 3 = 65405.
    u->fdelaylen = static_cast<float>(static_cast<uint32>(samples) - 2u * static_cast<uint32>(u->mBufLength) - 3u);
    for (int i = 0; i < kTapGrains; ++i)
        u->grains[i].next = i + 1 < kTapGrains ? &u->grains[i + 1] : nullptr;
    u->firstFree = &u->grains[0];
}

// ------------------------------------------------------------ TGrains

constexpr int kMaxGrains = 64;
constexpr int kMaxGrainChannels = 16;

// phase and rate are in buffer frames. b1, y1 and y2 drive a sine recurrence whose square is the
// window. pan1 and pan2 already include the amplitude. The buffer is kept by number and looked up
// again each block, since it may change while the grain runs.
struct Grain {
    double phase;
    double rate;
    double b1;
    double y1;
    double y2;
    float pan1;
    float pan2;
    int32 counter;
    int32 bufnum;
    int32 chan;
    int32 interp;
};

// The live grains are the first mNumActive entries, in no fixed order, because a finished grain is
// overwritten by the last one.
struct TGrains : public Unit {
    float mPrevTrig;
    int32 mNumActive;
    Grain mGrains[kMaxGrains];
};

// Steps 3 to 5 of the clamping lookup without its fall-back: a number that
// names no buffer gives none. Only mono buffers with frames are played.
const SndBuf* grainBuffer(const Unit* u, int32 inNum)
{
    if (inNum < 0)
        return nullptr;
    const World* world = u->mWorld;
    const SndBuf* buf = nullptr;
    if (static_cast<uint32>(inNum) < world->mNumSndBufs) {
        buf = world->mSndBufs + inNum;
    } else {
        // Numbers from mNumSndBufs upwards name the parent's local buffers: with 1024 world
        // buffers, 1026 is local buffer 2. The subtraction is done in 64 bits so that it cannot
        // overflow.
        const int64_t idx = int64_t(inNum) - int64_t(world->mNumSndBufs);
        if (u->mParent && idx < u->mParent->localBufNum)
            buf = u->mParent->mLocalSndBufs + idx;
    }
    if (!buf || buf->channels != 1 || buf->frames < 1 || !buf->data)
        return nullptr;
    return buf;
}

// A grain input at trigger index i: demand sources are pulled at i + 1,
// audio wires give their sample at i, anything else its single value.
inline float grainInput(Unit* u, uint32 inIndex, int i)
{
    if (demand_ugens::isDemandInput(u, inIndex)) {
        demand_ugens::pullSource(u, inIndex, i + 1);
        return u->mInBuf[inIndex][0];
    }
    return isAudio(u, inIndex) ? u->mInBuf[inIndex][i] : u->mInBuf[inIndex][0];
}

inline int32 wrapIndex(int32 i, int32 frames)
{
    if (i >= 0 && i < frames)
        return i;
    // The remainder takes the sign of i in C++, so -1 with 10 frames gives -1 and needs the added
    // 10 to become 9.
    const int32 r = i % frames;
    return r < 0 ? r + frames : r;
}

// Plays m samples of a grain from output index inFrom.
void playGrain(Grain* g, const SndBuf* buf, float* o1, float* o2, int inFrom, int m)
{
    const float* data = buf->data;
    const int32 frames = buf->frames;
    const double hi = frames;
    double phase = g->phase, y1 = g->y1, y2 = g->y2;
    const double rate = g->rate, b1 = g->b1;
    const float pan1 = g->pan1, pan2 = g->pan2;
    const int interp = g->interp;
    for (int s = inFrom; s < inFrom + m; ++s) {
        const float env = static_cast<float>(y1 * y1);
        // The wrap of buffer playback; whatever it cannot place reads frame 0.
        if (phase >= hi) {
            phase -= hi;
        } else if (phase < 0.0) {
            phase += hi;
        }
        // Reached by steps longer than the whole buffer, for which one addition or subtraction was
        // not enough.
        if (!(phase >= 0.0 && phase < hi)) {
            phase -= hi * std::floor(phase / hi);
            if (!(phase >= 0.0 && phase < hi))
                phase = 0.0;
        }
        // If the conversion rounds a phase just below the end up to frames, the clamp keeps the
        // index on the last frame.
        const int32 j = std::clamp(qx_float_to_int32(phase), 0, frames - 1);
        const float frac = static_cast<float>(phase - j);
        float value;
        if (interp <= 1) {
            value = data[j];
        } else if (interp <= 3) {
            const float a = data[j];
            const float b = data[wrapIndex(j + 1, frames)];
            value = a + (b - a) * frac;
        } else {
            value = buffer_access::cubicinterp(frac, data[wrapIndex(j - 1, frames)], data[j],
                                               data[wrapIndex(j + 1, frames)], data[wrapIndex(j + 2, frames)]);
        }
        o1[s] += (value * env) * pan1;
        if (o2)
            o2[s] += (value * env) * pan2;
        // With b1 = 2cos(w), y1 = sin(w) and y2 = 0 this yields sin(2w), sin(3w) and so on, so the
        // window costs one multiplication and one subtraction per sample instead of a sine call.
        const double y0 = b1 * y1 - y2;
        y2 = y1;
        y1 = y0;
        phase += rate;
    }
    g->phase = phase;
    g->y1 = y1;
    g->y2 = y2;
}

inline int grainChannels(const Unit* u) { return std::min<int>(static_cast<int>(u->mNumOutputs), kMaxGrainChannels); }

// Plays what fits of the block and frees the slot when the grain is used up;
// returns whether slot g still holds the same grain.
bool advanceGrain(TGrains* u, int g, const SndBuf* buf, int inFrom, int inBlock)
{
    Grain* grain = &u->mGrains[g];
    const int nch = grainChannels(u);
    float* o1 = out(u, grain->chan);
    float* o2 = nullptr;
    if (nch > 1)
        o2 = out(u, grain->chan + 1 < nch ? grain->chan + 1 : 0);
    const int m = std::min(grain->counter, inBlock - inFrom);
    playGrain(grain, buf, o1, o2, inFrom, m);
    grain->counter -= m;
    if (grain->counter > 0)
        return true;
    // The last grain takes over the freed slot. A caller looping over the grains must look at slot
    // g again before moving on.
    u->mGrains[g] = u->mGrains[u->mNumActive - 1];
    --u->mNumActive;
    return false;
}

void TGrains_next(Unit* inUnit, int inNumSamples)
{
    auto* u = static_cast<TGrains*>(inUnit);
    const int n = inNumSamples;
    // The outputs are cleared before any input is read, so they must not share buffers with the
    // inputs.
    ft->fClearUnitOutputs(u, n);

    for (int g = 0; g < u->mNumActive;) {
        const SndBuf* buf = grainBuffer(u, u->mGrains[g].bufnum);
        // A grain whose buffer cannot be played now is stepped over with its count unchanged, so
        // it waits and carries on if the buffer returns.
        if (!buf || advanceGrain(u, g, buf, 0, n))
            ++g;
    }

    const float* trigIn = in(u, 0);
    const int examined = isAudio(u, 0) ? n : 1;
    const double sr = u->mRate->mSampleRate;
    const int nch = grainChannels(u);
    float prev = u->mPrevTrig;
    for (int i = 0; i < examined; ++i) {
        const float trig = trigIn[i];
        if (!(trig > 0.f && prev <= 0.f)) {
            prev = trig;
            continue;
        }
        // Starts stop once 63 grains are active, which keeps the slot taken below inside the
        // array.
        if (u->mNumActive > kMaxGrains - 2)
            break;
        const int32 bufnum = qx_float_to_int32(grainInput(u, 1, i));
        const SndBuf* buf = grainBuffer(u, bufnum);
        if (!buf)
            continue;
        // Demand sources move on only when they are read, so a trigger refused above has used up
        // at most a value of input 1.
        const float dur = grainInput(u, 4, i);
        const float rateIn = grainInput(u, 2, i);
        const float centreIn = grainInput(u, 3, i);
        float pan = grainInput(u, 5, i);
        const float amp = grainInput(u, 6, i);
        const float interpIn = grainInput(u, 7, i);
        prev = trig;

        double count = std::floor(static_cast<double>(dur) * sr);
        if (!(count >= 4.0))
            count = 4.0;
        const int32 counter = saturate32(count);
        // Corrects for differing sample rates: a 44100 Hz buffer on a 48000 Hz server advances
        // 0.91875 frames per sample at rate 1.
        const float rateScale = static_cast<float>(static_cast<double>(static_cast<float>(buf->samplerate)) *
                                                   u->mRate->mSampleDur);
        const double rate = static_cast<float>(rateIn * rateScale);
        const float centre = centreIn * static_cast<float>(buf->samplerate);
        // The centre input names the middle of the grain, so the start lies half the grain's
        // travel before it. For a centre at frame 44100, rate 1 and 4410 samples that is 41895.
        const double phase = centre - rate * (0.5 * counter);
        // A grain with nowhere defined to read is dropped.
        if (!std::isfinite(rate) || !std::isfinite(phase))
            continue;

        Grain& grain = u->mGrains[u->mNumActive++];
        grain.bufnum = bufnum;
        grain.counter = counter;
        grain.rate = rate;
        grain.phase = phase;
        grain.interp = qx_float_to_int32(interpIn);
        constexpr float kHalfPi = 1.5707964f;
        if (!std::isfinite(pan))
            pan = 0.f;
        if (nch == 1) {
            grain.chan = 0;
            grain.pan1 = amp;
            grain.pan2 = 0.f;
        } else if (nch == 2) {
            grain.chan = 0;
            // Equal-power panning: the squares of the two gains sum to amp squared. A pan of 0
            // gives x = 0.5 and about 0.707 of amp on both sides.
            const float x = std::clamp(pan * 0.5f + 0.5f, 0.f, 1.f);
            grain.pan1 = amp * std::cos(x * kHalfPi);
            grain.pan2 = amp * std::sin(x * kHalfPi);
        } else {
            // The channels form a circle that a pan range of 2 goes round once. With 4 channels
            // and pan 0.5, x is 0.25 and pos 1.5, so the grain sits halfway between channels 1 and
            // 2.
            float x = pan * 0.5f;
            x -= std::floor(x);
            if (!(x >= 0.f && x < 1.f))
                x = 0.f;
            const float pos = static_cast<float>(nch) * x + 0.5f;
            const float k = std::floor(pos);
            const float f = pos - k;
            grain.pan1 = amp * std::cos(f * kHalfPi);
            grain.pan2 = amp * std::sin(f * kHalfPi);
            int32 chan = static_cast<int32>(k);
            if (chan >= nch)
                chan -= nch;
            grain.chan = std::clamp(chan, 0, nch - 1);
        }
        // Spreads half a sine period over the grain. Starting y1 at sin(w) skips the zero at angle
        // 0, and the last sample falls on sin(pi).
        const double w = M_PI / counter;
        grain.b1 = 2.0 * std::cos(w);
        grain.y1 = std::sin(w);
        grain.y2 = 0.0;
        // Grains already active were rendered before the trigger scan, so the new one plays its
        // part of this block here, from the trigger sample on.
        advanceGrain(u, u->mNumActive - 1, buf, i, n);
    }
    u->mPrevTrig = prev;
}

void TGrains_Ctor(Unit* inUnit)
{
    auto* u = static_cast<TGrains*>(inUnit);
    if (!checkWiring(u, 8))
        return;
    u->mPrevTrig = 0.f;
    u->mNumActive = 0;
    u->mCalcFunc = TGrains_next;
    ft->fClearUnitOutputs(u, 1);
}

const UnitRow kKinds[] = {
    {"PitchShift", sizeof(PitchShift), PitchShift_Ctor, PitchShift_Dtor, 0},
    {"GrainTap", sizeof(GrainTap), GrainTap_Ctor, nullptr, 0},
    {"TGrains", sizeof(TGrains), TGrains_Ctor, nullptr, 1},
};

} // namespace
} // namespace delay_grain_taps_file

std::span<const UnitRow> grainKinds() { return delay_grain_taps_file::kKinds; }

} // namespace delay_ugens
