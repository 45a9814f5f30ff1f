// Buffer playback (PlayBuf), random-access reading and writing (BufRd,
// BufWr) and recording (RecordBuf).

#include "synth/units/delay/DelayFamily.h"

#include <algorithm>
#include <cstdint>
#include <limits>

namespace delay_ugens {
namespace delay_buffer_play_file {
namespace {

using buffer_access::cubicinterp;
using buffer_access::hasData;
using buffer_access::lookupBuffer;
using buffer_access::lookupWorldBuffer;
using buffer_access::phaseFrame;
using buffer_access::qx_loop;

// One input read sample by sample when it runs at audio rate, else held.
struct Sig {
    // Borrowed from the unit's input buffer, so it is set up afresh for each block.
    const float* p;
    // Either 0 or 1. With 0 every index reads p[0], so an input holding one value is not read past
    // its end.
    int step;
    float operator[](int j) const { return p[j * step]; }
};

// Plays by advancing its own position, so the phase and the last trigger value must survive from
// block to block.
struct PlayBuf : public Unit {
    // Position in frames, with a fraction. It is stored after the last advance and before any
    // wrapping, so it may lie outside the buffer between blocks.
    double m_phase;
    float m_prevtrig;
    float m_fbufnum;
    bool m_warned; // told of a buffer it cannot play (once a synth)
    SndBuf* m_buf;
};

// Keeps no position: the phase arrives as an input for each sample.
struct BufRd : public Unit {
    float m_fbufnum;
    bool m_warned; // told of a buffer it cannot play (once a synth)
    SndBuf* m_buf;
};

struct BufWr : public Unit {
    float m_fbufnum;
    SndBuf* m_buf;
};

// Records at its own position and ramps its levels across blocks, which is why both are kept here.
struct RecordBuf : public Unit {
    float m_fbufnum;
    SndBuf* m_buf;
    // Counted in samples, not frames: frame 5 of a stereo buffer is position 10.
    int32 m_writepos;
    float m_recLevel;
    float m_preLevel;
    float m_prevtrig;
    // Allocated by recordTarget on the first block with a fitting buffer, freed by the destructor.
    Sig* mIn; // the signal inputs' read positions
    bool m_warned; // told of a buffer whose channels differ (once a synth)
};

inline Sig sig(const Unit* u, int i) { return {in(u, i), isAudio(u, i) ? 1 : 0}; }

inline int32 clampToInt32(int64_t v)
{
    // Wide products end here: a position of 4000000000 is held at 2147483647 instead of wrapping
    // to a negative one.
    return static_cast<int32>(
        std::clamp<int64_t>(v, std::numeric_limits<int32>::min(), std::numeric_limits<int32>::max()));
}

// Messages of the reading units: once a synth, never while done.
template <class U>
bool mayReport(U* u)
{
    // firstTime comes last because it uses up the flag. A unit that is silent through verbosity or
    // is already done keeps its one message for later.
    return u->mWorld->mVerbosity >= 0 && !u->mDone && unit_access::firstTime(u->m_warned);
}

// The data of a buffer, read once per block.
struct BufView {
    const float* data;
    int32 frames;
    int32 samples;
    int32 channels;
};

// Sample offsets of the four frames around frame i. Inside the buffer's
// body no wrap is needed; near the ends the neighbours wrap (looping) or
// repeat the end frame, and buffers of one or two frames stay inside too.
inline void fourFrames(const BufView& b, int32 i, int loop, int32& p0, int32& p1, int32& p2, int32& p3)
{
    const int32 ch = b.channels;
    // The shortcut needs one frame before i and two after it: with 100 frames it covers 1 to 97,
    // where the last neighbour is frame 99.
    if (i > 0 && i < b.frames - 2) {
        p1 = i * ch;
        p0 = p1 - ch;
        p2 = p1 + ch;
        p3 = p2 + ch;
        return;
    }
    const int32 last = b.frames - 1;
    int32 f0, f2, f3;
    if (loop) {
        // With ten frames and i = 9, the looping neighbours are 8, 0 and 1. The remainder on f3
        // matters for a single frame, where i + 2 lies two past the end but still has to give 0.
        f0 = i > 0 ? i - 1 : last;
        f2 = i + 1 <= last ? i + 1 : i + 1 - b.frames;
        f3 = i + 2 <= last ? i + 2 : (i + 2 - b.frames) % b.frames;
        if (f2 > last)
            f2 %= b.frames;
    } else {
        // Without looping the end frame is repeated: for ten frames, i = 9 reads 8, 9, 9, 9 and i
        // = 0 reads 0, 0, 1, 2.
        f0 = i > 0 ? i - 1 : i;
        f2 = std::min(i + 1, last);
        f3 = std::min(i + 2, last);
    }
    p0 = f0 * ch;
    p1 = i * ch;
    p2 = f2 * ch;
    p3 = f3 * ch;
}

// Writes sample j of every output from the four-point cubic at phase.
inline void cubicRead(Unit* u, const BufView& b, double phase, int loop, int j, uint32 nOut)
{
    const int32 i = phaseFrame(phase, b.frames);
    int32 p0, p1, p2, p3;
    fourFrames(b, i, loop, p0, p1, p2, p3);
    // The subtraction is done in double before narrowing, so a far position such as 1000000.25
    // still yields 0.25.
    const float x = static_cast<float>(phase - i);
    const uint32 common = std::min<uint32>(nOut, static_cast<uint32>(b.channels));
    const float* d = b.data;
    for (uint32 k = 0; k < common; ++k)
        out(u, k)[j] = cubicinterp(x, d[p0 + k], d[p1 + k], d[p2 + k], d[p3 + k]);
    // Outputs beyond the buffer's channels get silence: a mono buffer played to two outputs fills
    // only the first.
    for (uint32 k = common; k < nOut; ++k)
        out(u, k)[j] = 0.f;
}

// The buffer a reading unit plays this block, telling of one it cannot play
// or whose channels differ; with no data the outputs are silent and it is false.
template <class U>
bool readableBuffer(U* u, const SndBuf* buf, int inNumSamples, BufView& outView)
{
    // Leaves outView untouched on failure, so the caller must return at once. The done flag is not
    // set, and the unit plays as soon as a later block finds data.
    if (!hasData(buf)) {
        if (mayReport(u))
            ft->fPrint("Buffer UGen: no buffer data\n");
        ft->fClearUnitOutputs(u, inNumSamples);
        return false;
    }
    outView = BufView{buf->data, buf->frames, buf->samples, buf->channels};
    const uint32 nOut = u->mNumOutputs;
    // Both messages share one flag, so after either of them the other is not told. A mismatch does
    // not stop playback.
    if (static_cast<uint32>(outView.channels) != nOut && mayReport(u))
        ft->fPrint("Buffer UGen channel mismatch: expected %i, yet buffer has %i channels\n", int(nOut),
                   outView.channels);
    return true;
}

// ---- PlayBuf ----

template <bool kRateAudio, bool kTrigAudio, bool kWorldOnly, bool kMinusOneIsEnd>
void playBufNext(Unit* inUnit, int inNumSamples)
{
    auto* u = static_cast<PlayBuf*>(inUnit);
    const int loop = trunc32(in0(u, 4)) != 0;
    BufView b;
    if (!readableBuffer(u, kWorldOnly ? lookupWorldBuffer(u, in0(u, 0)) : lookupBuffer(u, in0(u, 0)), inNumSamples, b))
        return;
    const uint32 nOut = u->mNumOutputs;
    // A looping range ends one past the last frame, a single pass on the last frame itself: ten
    // frames give 10 or 9.
    const double hi = static_cast<double>(static_cast<uint32>(loop ? b.frames : b.frames - 1));
    double phase = u->m_phase;
    // Applies to the phase carried into the block, and only when it is exactly -1; it then becomes
    // the frame count before qx_loop sees it.
    if (kMinusOneIsEnd && phase == -1.0)
        phase = b.frames;
    float prevtrig = u->m_prevtrig;
    const float* rate = in(u, 1);
    const float* trig = in(u, 2);
    // Only the form with a block-rate rate and an audio-rate trigger follows the start position
    // sample by sample; the others hold its first value.
    const Sig start = (!kRateAudio && kTrigAudio) ? sig(u, 3) : Sig{in(u, 3), 0};
    if (!kTrigAudio) {
        const float t = trig[0];
        // Fires on the step from zero or below to above zero, so a trigger held high restarts
        // once. Clearing the done flag lets a finished unit play again.
        if (t > 0.f && prevtrig <= 0.f) {
            u->mDone = 0;
            phase = start[0];
        }
        prevtrig = t;
    }
    const double rate0 = rate[0];
    for (int j = 0; j < inNumSamples; ++j) {
        if (kTrigAudio) {
            const float t = trig[j];
            if (t > 0.f && prevtrig <= 0.f) {
                u->mDone = 0;
                phase = start[j];
            }
            prevtrig = t;
        }
        // The order is wrap, read, advance. Reading before the wrap would use a phase that the
        // previous advance, or a trigger, may have put outside the buffer.
        phase = qx_loop(u, phase, hi, loop);
        cubicRead(u, b, phase, loop, j, nOut);
        phase += kRateAudio ? static_cast<double>(rate[j]) : rate0;
    }
    // Asked once a block, after all samples are written, and again in each later block that ends
    // with the flag set. The record is still written below, so it has to outlive this call.
    if (u->mDone)
        ft->fDoneAction(trunc32(in0(u, 5)), u);
    u->m_phase = phase;
    u->m_prevtrig = prevtrig;
}

// The first letter of the suffix is the rate of the rate input, the second that of the trigger: a
// for audio, k for anything slower.
void PlayBuf_next_aa(Unit* u, int n) { playBufNext<true, true, true, false>(u, n); }
void PlayBuf_next_ak(Unit* u, int n) { playBufNext<true, false, true, true>(u, n); }
void PlayBuf_next_ka(Unit* u, int n) { playBufNext<false, true, false, false>(u, n); }
void PlayBuf_next_kk(Unit* u, int n) { playBufNext<false, false, false, false>(u, n); }

void PlayBuf_Ctor(Unit* inUnit)
{
    auto* u = static_cast<PlayBuf*>(inUnit);
    if (!checkWiring(u, 6))
        return;
    const bool rateAudio = isAudio(u, 1);
    const bool trigAudio = isAudio(u, 2);
    if (rateAudio)
        u->mCalcFunc = trigAudio ? PlayBuf_next_aa : PlayBuf_next_ak;
    else
        u->mCalcFunc = trigAudio ? PlayBuf_next_ka : PlayBuf_next_kk;
    // Starting at zero lets a trigger that is already high in the first block count as a rising
    // one.
    u->m_prevtrig = 0.f;
    u->m_fbufnum = -1e9f;
    u->m_warned = false;
    // No calc form runs in the constructor, so the first block plays from exactly this position.
    u->m_phase = in0(u, 3);
    ft->fClearUnitOutputs(u, 1);
}

// ---- BufRd ----

template <int kInterp>
void bufRdNext(Unit* inUnit, int inNumSamples)
{
    auto* u = static_cast<BufRd*>(inUnit);
    const int loop = trunc32(in0(u, 2)) != 0;
    BufView b;
    if (!readableBuffer(u, lookupBuffer(u, in0(u, 0)), inNumSamples, b))
        return;
    const uint32 nOut = u->mNumOutputs;
    const double hi = static_cast<double>(static_cast<uint32>(loop ? b.frames : b.frames - 1));
    const Sig phaseIn = sig(u, 1);
    const uint32 common = std::min<uint32>(nOut, static_cast<uint32>(b.channels));
    const int32 ch = b.channels;
    const float* d = b.data;
    for (int j = 0; j < inNumSamples; ++j) {
        // The phase of sample j is read before any output of sample j is written, so an output may
        // share the phase input's buffer.
        const double phase = qx_loop(u, phaseIn[j], hi, loop);
        if (kInterp == 4) {
            cubicRead(u, b, phase, loop, j, nOut);
            // cubicRead has already silenced the extra outputs, so the loop at the bottom is
            // skipped.
            continue;
        }
        const int32 i = phaseFrame(phase, b.frames);
        const float* a = d + i * ch;
        if (kInterp == 1) {
            for (uint32 k = 0; k < common; ++k)
                out(u, k)[j] = a[k];
        } else {
            const float x = static_cast<float>(phase - i);
            // The last frame has no successor: looping blends towards frame 0, otherwise towards
            // itself, which leaves its value unchanged. Elsewhere, 0.2 and 0.6 at a fraction of
            // 0.25 give 0.3.
            const float* nb = i > b.frames - 2 ? (loop ? d : a) : a + ch;
            for (uint32 k = 0; k < common; ++k)
                out(u, k)[j] = a[k] + x * (nb[k] - a[k]);
        }
        for (uint32 k = common; k < nOut; ++k)
            out(u, k)[j] = 0.f;
    }
}

void BufRd_next_1(Unit* u, int n) { bufRdNext<1>(u, n); }
void BufRd_next_2(Unit* u, int n) { bufRdNext<2>(u, n); }
void BufRd_next_4(Unit* u, int n) { bufRdNext<4>(u, n); }

void BufRd_Ctor(Unit* inUnit)
{
    auto* u = static_cast<BufRd*>(inUnit);
    if (!checkWiring(u, 4))
        return;
    // Any value other than 1 or 2 selects the four-point form, 0 and 3 included.
    switch (trunc32(in0(u, 3))) {
    case 1:
        u->mCalcFunc = BufRd_next_1;
        break;
    case 2:
        u->mCalcFunc = BufRd_next_2;
        break;
    default:
        u->mCalcFunc = BufRd_next_4;
        break;
    }
    u->m_fbufnum = -1e9f;
    u->m_warned = false;
    // Computes the first output sample without interpolation, whichever form was installed. The
    // fields above must be set first, since this call looks up the buffer and may use up the one
    // message.
    BufRd_next_1(u, 1);
}

// ---- BufWr ----

void BufWr_next(Unit* inUnit, int inNumSamples)
{
    auto* u = static_cast<BufWr*>(inUnit);
    const int loop = trunc32(in0(u, 2)) != 0;
    // Inputs 0 to 2 are buffer, phase and loop; the rest are signals. The constructor's check for
    // four inputs keeps this at 1 or more.
    const int32 m = static_cast<int32>(u->mNumInputs) - 3;
    SndBuf* buf = lookupBuffer(u, in0(u, 0));
    if (!hasData(buf)) {
        u->mDone = 1;
        ft->fClearUnitOutputs(u, inNumSamples);
        return;
    }
    // Writing more signals than the buffer has channels would spill into the next frame. Spare
    // channels are allowed and keep their contents.
    if (buf->channels < m) {
        if (u->mWorld->mVerbosity >= 0 && !u->mDone)
            ft->fPrint("Buffer UGen channel mismatch: expected %i, yet buffer has %i channels\n", m,
                       buf->channels);
        // Set after the message, because the done flag is also what keeps the message from
        // repeating on the next block.
        u->mDone = 1;
        ft->fClearUnitOutputs(u, inNumSamples);
        return;
    }
    const int32 frames = buf->frames;
    const int32 ch = buf->channels;
    float* d = buf->data;
    const double hi = static_cast<double>(static_cast<uint32>(loop ? frames : frames - 1));
    const Sig phaseIn = sig(u, 1);
    // Read positions for up to 64 signals are prepared once a block, on the stack and without
    // allocation.
    Sig sigs[64];
    const int32 shown = std::min<int32>(m, 64);
    for (int32 c = 0; c < shown; ++c)
        sigs[c] = sig(u, 3 + c);
    // The output tells where each sample went; it is written after the
    // sample's inputs are read, since it may sit in one of their buffers.
    float* o = out(u, 0);
    for (int j = 0; j < inNumSamples; ++j) {
        const double phase = qx_loop(u, phaseIn[j], hi, loop);
        float* f = d + phaseFrame(phase, frames) * ch;
        for (int32 c = 0; c < shown; ++c)
            f[c] = sigs[c][j];
        // Signals past the 64th are looked up for each sample: with 70 signals, six take this
        // slower way.
        for (int32 c = shown; c < m; ++c)
            f[c] = sig(u, 3 + c)[j];
        o[j] = static_cast<float>(phase);
    }
}

void BufWr_Ctor(Unit* inUnit)
{
    auto* u = static_cast<BufWr*>(inUnit);
    if (!checkWiring(u, 4, 0))
        return;
    u->m_fbufnum = -1e9f;
    u->mCalcFunc = BufWr_next;
    ft->fClearUnitOutputs(u, 1);
}

// ---- RecordBuf ----

// The buffer RecordBuf writes this block, with the read positions of its
// signal inputs set; none when it has no data, other channels than the unit
// has signals (told once) or no room for the positions.
SndBuf* recordTarget(RecordBuf* u, int inNumSamples, const char* inCalcName)
{
    // The first eight inputs are controls, and the constructor's check for nine leaves at least
    // one signal.
    const int32 m = static_cast<int32>(u->mNumInputs) - 8;
    SndBuf* buf = lookupBuffer(u, in0(u, 0));
    if (!hasData(buf)) {
        u->mDone = 1;
        ft->fClearUnitOutputs(u, inNumSamples);
        return nullptr;
    }
    // The counts must be equal, because the frame writer takes one signal for every channel of the
    // buffer.
    if (buf->channels != m) {
        // A trigger clears the done flag; the message stays told.
        if (u->mWorld->mVerbosity >= 0 && !u->mDone && unit_access::firstTime(u->m_warned))
            ft->fPrint("buffer-writing UGen channel mismatch: numInputs %i, yet buffer has %i channels\n", m,
                       buf->channels);
        u->mDone = 1;
        ft->fClearUnitOutputs(u, inNumSamples);
        return nullptr;
    }
    // One allocation serves the unit's whole life, since the number of signals cannot change after
    // construction.
    if (!u->mIn) {
        u->mIn = static_cast<Sig*>(ft->fRTAlloc(u->mWorld, size_t(m) * sizeof(Sig)));
        if (!u->mIn) {
            allocFailed(u, inCalcName);
            return nullptr;
        }
    }
    // Refreshed every block, as the positions point into the input buffers of the moment.
    for (int32 c = 0; c < m; ++c)
        u->mIn[c] = sig(u, 8 + c);
    return buf;
}

template <bool kLevels>
void recordBufNext(Unit* inUnit, int inNumSamples)
{
    auto* u = static_cast<RecordBuf*>(inUnit);
    SndBuf* buf = recordTarget(u, inNumSamples, kLevels ? "RecordBuf_next" : "RecordBuf_next_10");
    if (!buf)
        return;
    const Sig* sigs = u->mIn;
    const int32 ch = buf->channels;
    const int32 samples = buf->samples;
    float* d = buf->data;

    float rec = u->m_recLevel;
    float pre = u->m_preLevel;
    const double slopeFactor = u->mRate->mSlopeFactor;
    // Each level moves from its stored value towards the input in equal steps: with a slope factor
    // of 1/64, going from 0.5 to 1 adds 0.0078125 a sample.
    const float recSlope = kLevels ? static_cast<float>((in0(u, 2) - rec) * slopeFactor) : 0.f;
    const float preSlope = kLevels ? static_cast<float>((in0(u, 3) - pre) * slopeFactor) : 0.f;
    const float run = in0(u, 4);
    const int loop = trunc32(in0(u, 5)) != 0;
    const float trig = in0(u, 6);
    int64_t wp = u->m_writepos;
    if (trig > 0.f && u->m_prevtrig <= 0.f) {
        u->mDone = 0;
        // Multiplied in 64 bits, since a large frame offset times the channel count can exceed 32.
        wp = int64_t(trunc32(in0(u, 1))) * ch;
    }

    // Frames outside the buffer are skipped, so no position escapes it.
    auto writeFrame = [&](int64_t p, int j) {
        // Position p must leave room for a whole frame: ten stereo frames are 20 samples, so 18 is
        // the last one accepted.
        if (p >= 0 && p <= samples - ch) {
            float* f = d + p;
            for (int32 c = 0; c < ch; ++c) {
                const float x = sigs[c][j];
                if (kLevels)
                    f[c] = x * rec + f[c] * pre;
                else
                    f[c] = x;
            }
        }
        // The ramps advance even when the frame was skipped, so the levels follow time and not the
        // number of frames stored.
        if (kLevels) {
            rec += recSlope;
            pre += preSlope;
        }
    };

    if (loop) {
        // Brings a stored or triggered position into the buffer before the first write; below the
        // start it becomes the last frame, past the last frame it becomes 0.
        if (wp < 0)
            wp = samples - ch;
        else if (wp > samples - ch)
            wp = 0;
        // A run value of exactly 0 matches neither direction: nothing is written, and the position
        // and levels stay as they are.
        if (run > 0.f) {
            for (int j = 0; j < inNumSamples; ++j) {
                writeFrame(wp, j);
                wp += ch;
                if (wp >= samples)
                    wp = 0;
            }
        } else if (run < 0.f) {
            for (int j = 0; j < inNumSamples; ++j) {
                writeFrame(wp, j);
                wp -= ch;
                if (wp < 0)
                    wp = samples - ch;
            }
        }
    } else {
        const int64_t span = int64_t(inNumSamples) * ch;
        if (run > 0.f) {
            // Counts the frames that fit before the end: 20 samples in stereo, position 16 and a
            // block of 64 give min(4, 128) / 2 = 2 frames. A position already past the end gives
            // 0.
            const int64_t f = std::max<int64_t>(std::min<int64_t>(samples - wp, span), 0) / ch;
            for (int64_t j = 0; j < f; ++j)
                writeFrame(wp + j * ch, static_cast<int>(j));
            wp += f * ch;
        } else if (run < 0.f) {
            const int64_t f = std::max<int64_t>(std::min<int64_t>(wp, span), 0) / ch;
            for (int64_t j = 0; j < f; ++j)
                writeFrame(wp - j * ch, static_cast<int>(j));
            wp -= f * ch;
        }
        // Checked whatever the run value is, so the done action is requested again each block
        // until a trigger moves the position back.
        if (wp >= samples) {
            u->mDone = 1;
            ft->fDoneAction(trunc32(in0(u, 7)), u);
        }
    }
    u->m_prevtrig = trig;
    // The position is worked on in 64 bits but stored in 32, so it saturates here.
    u->m_writepos = clampToInt32(wp);
    if (kLevels) {
        u->m_recLevel = rec;
        u->m_preLevel = pre;
    }
    // The output carries nothing, but is written: left alone it would hold
    // whatever its buffer held before, an input's samples or another unit's.
    ft->fClearUnitOutputs(u, inNumSamples);
}

void RecordBuf_next(Unit* u, int n) { recordBufNext<true>(u, n); }
void RecordBuf_next_10(Unit* u, int n) { recordBufNext<false>(u, n); }

void RecordBuf_Ctor(Unit* inUnit)
{
    auto* u = static_cast<RecordBuf*>(inUnit);
    // Set ahead of the wiring check because the destructor hands mIn to fRTFree even when the
    // constructor returned early.
    u->mIn = nullptr;
    u->m_warned = false;
    if (!checkWiring(u, 9, 0))
        return;
    u->m_fbufnum = -1e9f;
    const int32 m = static_cast<int32>(u->mNumInputs) - 8;
    u->m_writepos = clampToInt32(int64_t(trunc32(in0(u, 1))) * m);
    u->m_recLevel = in0(u, 2);
    u->m_preLevel = in0(u, 3);
    u->m_prevtrig = 0.f;
    // With levels fixed at 1 and 0 the mix x * 1 + old * 0 is just x, so the form without ramps
    // gives the same recording. Both inputs must be scalar: a control input that merely starts at
    // 1 may move later.
    const bool copying = inRate(u, 2) == calc_ScalarRate && in0(u, 2) == 1.f && inRate(u, 3) == calc_ScalarRate
        && in0(u, 3) == 0.f;
    u->mCalcFunc = copying ? RecordBuf_next_10 : RecordBuf_next;
    ft->fClearUnitOutputs(u, 1);
}

void RecordBuf_Dtor(Unit* inUnit)
{
    auto* u = static_cast<RecordBuf*>(inUnit);
    ft->fRTFree(u->mWorld, u->mIn);
}

// PlayBuf needs the flag because it reads rate[j], and on a later trigger the held start value,
// after outputs have been written. A shared buffer would overwrite them first.
const UnitRow kKinds[] = {
    {"PlayBuf", sizeof(PlayBuf), PlayBuf_Ctor, nullptr, kUnitDef_CantAliasInputsToOutputs},
    {"RecordBuf", sizeof(RecordBuf), RecordBuf_Ctor, RecordBuf_Dtor, 0},
    {"BufRd", sizeof(BufRd), BufRd_Ctor, nullptr, 0},
    {"BufWr", sizeof(BufWr), BufWr_Ctor, nullptr, 0},
};

} // namespace
} // namespace delay_buffer_play_file

std::span<const UnitRow> playKinds() { return delay_buffer_play_file::kKinds; }

} // namespace delay_ugens
