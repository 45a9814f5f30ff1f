// The grain family: triggered, windowed and panned grains of a live input, a
// sine, an FM pair and a sample buffer, and the time-stretching buffer
// granulator that schedules its grains itself. Grains take their parameters once, at their start,
// and then run on their own for a fixed number of samples.

#include "synth/units/common/BufferAccess.h"
#include "synth/server/QX_UnitDef.h"
#include "synth/units/common/UnitAccess.h"
#include "synth/units/demand/DemandFamily.h"
#include "synth/server/QX_Library.h"
#include "QX_PlugIn.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <type_traits>

namespace grain_ugens {

// Grain_Load sets this before it defines the first unit. It is separate from the pointer of the
// same name in delay_ugens.
InterfaceTable* ft = nullptr;

namespace delay_granular_file {
namespace {

// Above this many grains an array is not even asked for.
constexpr int32 kMaxGrainCapacity = 1 << 20;
constexpr float kHalfPi = 1.5707964f;

inline bool isAudio(const Unit* u, uint32 i) { return u->mInput[i]->mCalcRate == calc_FullRate; }

using unit_access::saturate32;

// One grain parameter at the grain's start position.
inline float grain_in_at(Unit* u, uint32 inIndex, int inPos, bool inFullRate)
{
    // A demand source is pulled on every call, so the order of calls decides the order in which
    // sources advance. Without inFullRate an audio input gives its first sample of the block.
    if (demand_ugens::isDemandInput(u, inIndex)) {
        demand_ugens::pullSource(u, inIndex, inPos + 1);
        return u->mInBuf[inIndex][0];
    }
    if (inFullRate && isAudio(u, inIndex))
        return u->mInBuf[inIndex][inPos];
    return u->mInBuf[inIndex][0];
}

// Interpolating sine table read at a 32-bit phase; lomask = (size - 1) * 8.
inline float sineAt(uint32 inPhase, uint32 inLoMask)
{
    // The upper 16 bits of the phase select a table entry. Shifting by 13 instead of 16 turns the
    // entry number straight into a byte offset of 8-byte pairs. Phase 0x18000, one and a half
    // entries, gives 12, which the mask cuts to 8, the second pair.
    const float* pair = reinterpret_cast<const float*>(reinterpret_cast<const char*>(ft->mSineWavetable)
                                                       + ((inPhase >> 13) & inLoMask));
    // The low 16 phase bits become the mantissa of a float between 1 and 2, without a conversion
    // or division. For phase 0x18000 that is 1.5, so the pairs must be stored to suit a factor of
    // 1 plus the fraction.
    return pair[0] + pair[1] * std::bit_cast<float>(0x3F800000u | ((inPhase << 7) & 0x007FFF80u));
}

// ------------------------------------------------------------ grain records

struct GrainCore {
    // A grain uses one of two windows: winType below 0 selects the sine recurrence in b1, y1 and
    // y2, otherwise it is a buffer number read at winPos in steps of winInc. curamp is the weight
    // of the next sample to play, and chan is the first of its two output channels.
    double b1, y1, y2, curamp, winPos, winInc;
    int32 counter, chan;
    float pan1, pan2, winType;
};

struct GrainInG : GrainCore {};
struct GrainSinG : GrainCore {
    int32 oscphase;
    int32 freq;
};
// Phases and the modulator step are kept in sine table units, but deviation and carbase stay in
// Hz, because the carrier's step is worked out anew for each sample.
struct GrainFMG : GrainCore {
    int32 coscphase, moscphase, mfreq;
    float deviation, carbase;
};

// Shared by the three generator kinds. mGrains is allocated on the first call, which the
// constructor makes itself. Only the first mNumActive entries are live. curtrig holds the last
// trigger value so that an edge across a block border is noticed.
template <class G>
struct GrainUnit : public Unit {
    int32 mNumActive;
    int32 mMaxGrains;
    uint32 m_lomask;
    float curtrig;
    bool mFirst;
    bool mWarned; // told of a refused grain (once a synth)
    double m_cpstoinc;
    G* mGrains;
};

struct GrainIn : GrainUnit<GrainInG> {};
struct GrainSin : GrainUnit<GrainSinG> {};
struct GrainFM : GrainUnit<GrainFMG> {};

// ------------------------------------------------------------ windows

// The window of a new grain: refused (with or without a message), built in,
// or a world buffer.
struct Window {
    // With ok false, buf is null too, so ok has to be tested before a null buf is taken to mean
    // the built-in window.
    bool ok;
    const SndBuf* buf; // null for the built-in window
};

inline Window getGrainWin(Unit* u, bool& ioWarned, float inSelector)
{
    const World* world = u->mWorld;
    // Comparing in floating point before the conversion keeps huge selectors from being turned
    // into an integer. A value that is not a number fails this test and the next one, and is
    // caught by the third.
    if (inSelector >= static_cast<float>(world->mNumSndBufs)) {
        if (unit_access::firstTime(ioWarned))
            ft->fPrint("Envelope buffer out of range!\n");
        return {false, nullptr};
    }
    if (inSelector < 0.f)
        return {true, nullptr};
    if (!(inSelector >= 0.f))
        return {false, nullptr}; // not a number: no buffer to name
    const SndBuf* buf = world->mSndBufs + static_cast<int32>(inSelector);
    if (!buf->data || buf->samples < 1)
        return {false, nullptr};
    return {true, buf};
}

// Window weight state of a grain over one run of samples.
struct WindowRun {
    // A local copy of the window state, loaded before a run of samples and stored after it. step()
    // computes the weight for the following sample, so amp is valid as soon as load() returns.
    const SndBuf* buf;
    double b1, y1, y2, winPos, winInc;
    float amp;

    // Any grain record with the window fields: the generator grains, GrainBuf's and Warp1's.
    template <class G>
    void load(const G& g, const SndBuf* inBuf)
    {
        buf = inBuf;
        b1 = g.b1;
        y1 = g.y1;
        y2 = g.y2;
        winPos = g.winPos;
        winInc = g.winInc;
        amp = static_cast<float>(g.curamp);
    }
    template <class G>
    void store(G& g) const
    {
        g.b1 = b1;
        g.y1 = y1;
        g.y2 = y2;
        g.winPos = winPos;
        g.winInc = winInc;
        g.curamp = amp;
    }
    void step()
    {
        if (!buf) {
            // Continues the sequence sin(w), sin(2w), sin(3w) from its last two values. The weight
            // is the square, which rises from near 0 to 1 and falls back.
            const double y0 = b1 * y1 - y2;
            y2 = y1;
            y1 = y0;
            amp = static_cast<float>(y0 * y0);
            return;
        }
        // Partners wrap on samples, so multichannel windows stay inside the buffer.
        const float* data = buf->data;
        const int32 samples = buf->samples;
        winPos += winInc;
        int32 i = saturate32(winPos);
        i = std::clamp(i, 0, samples - 1);
        const float frac = static_cast<float>(winPos - i);
        // The last sample interpolates towards the first one: with 512 samples, index 511 is
        // paired with 0. A window of a single sample is paired with itself.
        const int32 j = i + 1 >= samples ? i + 1 - samples : i + 1;
        const float a = data[i];
        const float b = data[j];
        amp = a + frac * (b - a);
    }
};

// ------------------------------------------------------------ sources

struct InSource {
    using G = GrainInG;
    // Input positions that differ between the kinds, so the shared machinery can find the grain
    // limit, window and pan. kInputs is the least number of inputs the constructor accepts.
    static constexpr uint32 kMaxIn = 5, kWinIn = 4, kPanIn = 3, kInputs = 6;
    static constexpr const char* kAllocName = "GrainIn_next_k";
    const float* sig;
    bool audio;
    int base; // block index of the grain's sample 0 in this run
    void load(Unit* u, const G&, int inFrom)
    {
        sig = u->mInBuf[2];
        audio = isAudio(u, 2);
        base = inFrom;
    }
    // A live input is read at the block position and not at the grain's age, so all grains of this
    // unit hear the same signal under different windows.
    float value(int j) const { return audio ? sig[j] : sig[0]; }
    void advance() {}
    void store(G&) const {}
};

// Each source offers load, value, advance and store, which renderGrain calls in that order, with
// value and advance once per sample.
struct SinSource {
    using G = GrainSinG;
    static constexpr uint32 kMaxIn = 5, kWinIn = 4, kPanIn = 3, kInputs = 6;
    static constexpr const char* kAllocName = "GrainSin_next_k";
    // Unsigned copies of the signed record fields, so the phase may wrap at 32 bits without signed
    // overflow. The table lookup masks the phase anyway, which makes the wrap seamless for a table
    // whose size is a power of two.
    uint32 phase, freq, lomask;
    void load(Unit* u, const G& g, int)
    {
        phase = static_cast<uint32>(g.oscphase);
        freq = static_cast<uint32>(g.freq);
        lomask = static_cast<GrainUnit<G>*>(u)->m_lomask;
    }
    float value(int) const { return sineAt(phase, lomask); }
    void advance() { phase += freq; }
    void store(G& g) const { g.oscphase = static_cast<int32>(phase); }
};

struct FMSource {
    using G = GrainFMG;
    static constexpr uint32 kMaxIn = 7, kWinIn = 6, kPanIn = 5, kInputs = 8;
    static constexpr const char* kAllocName = "GrainFM_next_k";
    uint32 cphase, mphase, mfreq, lomask;
    float deviation, carbase;
    double cpstoinc;
    void load(Unit* u, const G& g, int)
    {
        cphase = static_cast<uint32>(g.coscphase);
        mphase = static_cast<uint32>(g.moscphase);
        mfreq = static_cast<uint32>(g.mfreq);
        deviation = g.deviation;
        carbase = g.carbase;
        lomask = static_cast<GrainUnit<G>*>(u)->m_lomask;
        cpstoinc = static_cast<GrainUnit<G>*>(u)->m_cpstoinc;
    }
    float value(int) const { return sineAt(cphase, lomask); }
    void advance()
    {
        // The modulator shifts the carrier frequency in Hz. For a carrier of 440, a modulator of
        // 100 and an index of 2 the deviation is 200, so the carrier moves between 240 and 640 Hz.
        const float m = sineAt(mphase, lomask) * deviation;
        // A negative frequency becomes a large unsigned step, which in modular arithmetic runs the
        // phase backwards.
        cphase += static_cast<uint32>(saturate32(cpstoinc * static_cast<double>(carbase + m)));
        mphase += mfreq;
    }
    void store(G& g) const
    {
        g.coscphase = static_cast<int32>(cphase);
        g.moscphase = static_cast<int32>(mphase);
    }
};

// ------------------------------------------------------------ machinery

inline void setPan(GrainCore& g, float inPan, int inOutputs)
{
    if (inOutputs <= 1) {
        g.chan = 0;
        g.pan1 = 1.f;
        g.pan2 = 0.f;
    } else if (inOutputs == 2) {
        // Two outputs use an equal-power law and clamp the pan at the ends. More outputs, handled
        // below, form a circle and wrap it instead.
        const float p = std::clamp(inPan * 0.5f + 0.5f, 0.f, 1.f);
        g.chan = 0;
        g.pan1 = std::cos(p * kHalfPi);
        g.pan2 = std::sin(p * kHalfPi);
    } else {
        // A pan range of 2 goes round all outputs once. With 4 outputs and pan -0.5, p is -0.25
        // and wraps to 0.75. c is then 3.5, so the grain lies halfway between channel 3 and
        // channel 0.
        float p = inPan * 0.5f;
        if (p >= 1.f && p - 1.f < 1.f)
            p -= 1.f;
        else if (p < 0.f && p + 1.f >= 0.f)
            p += 1.f;
        if (!(p >= 0.f && p < 1.f))
            p -= std::floor(p);
        // A pan that is not finite has no place: it sits at 0.
        if (!(p >= 0.f && p < 1.f))
            p = 0.f;
        const float c = static_cast<float>(inOutputs) * p + 0.5f;
        const float fl = std::floor(c);
        int32 chan = static_cast<int32>(fl);
        if (chan >= inOutputs)
            chan -= inOutputs;
        g.chan = std::clamp(chan, 0, inOutputs - 1);
        const float angle = (c - fl) * kHalfPi;
        g.pan1 = std::cos(angle);
        g.pan2 = std::sin(angle);
    }
}

// Renders m samples of a grain from block index inFrom; returns false when
// the grain has ended.
template <class S>
bool renderGrain(GrainUnit<typename S::G>* u, typename S::G& g, const SndBuf* inWin, int inFrom, int m)
{
    // Adds to the outputs, so they must have been cleared for this block. The caller keeps m
    // within both the grain's counter and the rest of the block. Unlike renderBufGrain, this
    // function lowers the counter itself.
    const int nOut = static_cast<int>(u->mNumOutputs);
    float* o1 = u->mOutBuf[g.chan];
    // The second channel of a grain on the last output is output 0, matching the circle used by
    // setPan.
    float* o2 = nOut > 1 ? u->mOutBuf[g.chan + 1 < nOut ? g.chan + 1 : 0] : nullptr;
    WindowRun w;
    w.load(g, inWin);
    S src;
    src.load(u, g, inFrom);
    for (int k = 0; k < m; ++k) {
        const int j = inFrom + k;
        const float v = w.amp * src.value(j);
        o1[j] += v * g.pan1;
        if (o2)
            o2[j] += v * g.pan2;
        // The weight after a grain's very last sample is never used.
        if (g.counter - k > 1)
            w.step();
        src.advance();
    }
    // Without both stores the window and the oscillator would start again from their old state in
    // the next block.
    w.store(g);
    src.store(g);
    g.counter -= m;
    return g.counter > 0;
}

template <class S>
void playActive(GrainUnit<typename S::G>* u, int n)
{
    for (int i = 0; i < u->mNumActive;) {
        auto& g = u->mGrains[i];
        const SndBuf* win = nullptr;
        if (g.winType >= 0.f) {
            // The number was checked against the buffer count when the grain started. Only the
            // buffer's data can have gone since, so that is what gets tested in each block.
            win = u->mWorld->mSndBufs + static_cast<int32>(g.winType);
            // A window that lost its data pauses this grain and those after it.
            if (!win->data)
                return;
        }
        if (renderGrain<S>(u, g, win, 0, std::min(g.counter, n))) {
            ++i;
        } else {
            // The last grain moves into the freed slot and i stays put, so the moved grain is
            // rendered in this pass too.
            g = u->mGrains[u->mNumActive - 1];
            --u->mNumActive;
        }
    }
}

template <class S, class Setup>
void startCommon(GrainUnit<typename S::G>* u, int n, int pos, bool full, Setup&& setup)
{
    // At most mMaxGrains - 1 grains run together: a limit of 8 allows 7. A limit of 1 or less
    // refuses each start here, which is why no array is needed then.
    if (u->mNumActive + 1 >= u->mMaxGrains) {
        if (unit_access::firstTime(u->mWarned))
            ft->fPrint("Too many grains!\n");
        return;
    }
    // The window is read first, then the inputs used by setup, then the pan. Demand sources
    // advance in that order, and a refused window leaves the others untouched.
    const float winType = grain_in_at(u, S::kWinIn, pos, full);
    const Window win = getGrainWin(u, u->mWarned, winType);
    if (!win.ok)
        return;
    // The slot is claimed only after the refusals above, so none of them has to give it back.
    // Clearing it next removes what an earlier grain left there.
    auto& g = u->mGrains[u->mNumActive++];
    g = typename S::G{};
    g.winType = winType;
    const float dur = setup(g);
    double count = static_cast<double>(dur) * u->mRate->mSampleRate;
    if (4.0 > count)
        count = 4.0;
    // A length that is not a number or does not fit in 32 bits gives 0. Nothing is then rendered,
    // renderGrain reports the grain as ended and its slot is released below.
    g.counter = count < 2147483648.0 ? static_cast<int32>(count) : 0;
    if (win.buf) {
        g.curamp = win.buf->data[0];
        g.winPos = 0.0;
        // Stretches the whole window buffer over the grain: 512 window samples over 1024 grain
        // samples advance by 0.5 each.
        g.winInc = static_cast<double>(win.buf->samples) / count;
    } else {
        // The unrounded count is used, so the half sine spans the requested length. The first
        // weight is sin(w) squared and not 0.
        const double w = M_PI / count;
        g.b1 = 2.0 * std::cos(w);
        g.y1 = std::sin(w);
        g.y2 = 0.0;
        g.curamp = static_cast<float>(g.y1 * g.y1);
    }
    setPan(g, grain_in_at(u, S::kPanIn, pos, full), static_cast<int>(u->mNumOutputs));
    // The new grain plays from its trigger position to the end of the block at once, since
    // playActive has already passed over the array.
    if (!renderGrain<S>(u, g, win.buf, pos, std::max(0, std::min(g.counter, n - pos)))) {
        g = u->mGrains[u->mNumActive - 1];
        --u->mNumActive;
    }
}

void startIn(GrainUnit<GrainInG>* u, int n, int pos, bool full)
{
    startCommon<InSource>(u, n, pos, full, [&](GrainInG&) { return grain_in_at(u, 1, pos, full); });
}

void startSin(GrainUnit<GrainSinG>* u, int n, int pos, bool full)
{
    startCommon<SinSource>(u, n, pos, full, [&](GrainSinG& g) {
        const float freq = grain_in_at(u, 2, pos, full);
        const float dur = grain_in_at(u, 1, pos, full);
        // Frequency and length are fixed at the start, so later changes of the inputs affect only
        // new grains. The saturating conversion keeps extreme frequencies inside the 32-bit step.
        g.freq = saturate32(static_cast<double>(freq) * u->m_cpstoinc);
        g.oscphase = 0;
        return dur;
    });
}

void startFM(GrainUnit<GrainFMG>* u, int n, int pos, bool full)
{
    startCommon<FMSource>(u, n, pos, full, [&](GrainFMG& g) {
        const float dur = grain_in_at(u, 1, pos, full);
        const float carrier = grain_in_at(u, 2, pos, full);
        const float modulator = grain_in_at(u, 3, pos, full);
        const float index = grain_in_at(u, 4, pos, full);
        // The index is relative to the modulator frequency, so the product is the peak deviation
        // in Hz.
        g.deviation = index * modulator;
        g.mfreq = saturate32(static_cast<double>(modulator) * u->m_cpstoinc);
        g.carbase = carrier;
        g.coscphase = g.moscphase = 0;
        return dur;
    });
}

template <class S>
inline void startOne(GrainUnit<typename S::G>* u, int n, int pos, bool full)
{
    if constexpr (std::is_same_v<S, InSource>)
        startIn(u, n, pos, full);
    else if constexpr (std::is_same_v<S, SinSource>)
        startSin(u, n, pos, full);
    else
        startFM(u, n, pos, full);
}

// Tests the trigger once per block. The constructor also calls this version for its single first
// sample, even with an audio trigger, so the allocation under mFirst is done before grain_next_a
// ever runs.
template <class S>
void grain_next_k(Unit* inUnit, int n)
{
    auto* u = static_cast<GrainUnit<typename S::G>*>(inUnit);
    ft->fClearUnitOutputs(u, n);
    if (u->mFirst) {
        u->mFirst = false;
        const int32 maxGrains = qx_float_to_int32(u->mInBuf[S::kMaxIn][0]);
        u->mMaxGrains = maxGrains;
        // One grain or fewer can never sound: nothing to hold them in.
        if (maxGrains > 1) {
            // A refused size and a failed allocation both leave a null pointer and share the exit
            // below. Replacing mCalcFunc there keeps later blocks away from the missing array.
            if (maxGrains > kMaxGrainCapacity)
                u->mGrains = nullptr;
            else
                u->mGrains = static_cast<typename S::G*>(
                    ft->fRTAlloc(u->mWorld, size_t(maxGrains) * sizeof(typename S::G)));
            if (!u->mGrains) {
                ft->fPrint("%s: alloc failed, increase server's RT memory (e.g. via -m)\n", S::kAllocName);
                u->mCalcFunc = ft->fClearUnitOutputs;
                ft->fClearUnitOutputs(u, 1);
                u->mDone = 1;
                return;
            }
        }
    }
    playActive<S>(u, n);
    const float trig = u->mInBuf[0][0];
    // A grain starts when the trigger rises from zero or below to above zero. curtrig begins at 0,
    // so a trigger that is positive from the outset starts a grain in the constructor's own call.
    if (u->curtrig <= 0.f && trig > 0.f)
        startOne<S>(u, n, 0, false);
    u->curtrig = trig;
}

template <class S>
void grain_next_a(Unit* inUnit, int n)
{
    auto* u = static_cast<GrainUnit<typename S::G>*>(inUnit);
    ft->fClearUnitOutputs(u, n);
    // Running grains go first. A grain started in the loop below renders its own share of the
    // block, and would be rendered twice if the order were reversed.
    playActive<S>(u, n);
    const float* trig = u->mInBuf[0];
    for (int i = 0; i < n; ++i) {
        if (u->curtrig <= 0.f && trig[i] > 0.f)
            startOne<S>(u, n, i, true);
        u->curtrig = trig[i];
    }
}

void noOutputs(Unit*, int) {}

template <class S>
void grainCtor(Unit* inUnit)
{
    auto* u = static_cast<GrainUnit<typename S::G>*>(inUnit);
    // grainDtor looks at this pointer even when the constructor returns early, so it is cleared
    // before anything else.
    u->mGrains = nullptr;
    u->mNumActive = 0;
    u->mMaxGrains = 0;
    u->curtrig = 0.f;
    u->mFirst = true;
    u->mWarned = false;
    u->m_lomask = (ft->mSineSize - 1) * 8;
    // Converts Hz to a phase step per sample, with 65536 phase units to a table entry. For a table
    // of 8192 entries at 48000 Hz this is about 11184.8 units per Hz.
    u->m_cpstoinc = static_cast<double>(ft->mSineSize) * u->mRate->mSampleDur * 65536.0;
    if (u->mNumOutputs == 0) {
        u->mCalcFunc = noOutputs;
        return;
    }
    if (u->mNumInputs < S::kInputs) {
        u->mCalcFunc = ft->fClearUnitOutputs;
        ft->fClearUnitOutputs(u, 1);
        u->mDone = 1;
        return;
    }
    // mCalcFunc has to be set before the call that follows. If the allocation fails in there, that
    // call installs the silent function, and a later assignment would undo it.
    u->mCalcFunc = isAudio(u, 0) ? grain_next_a<S> : grain_next_k<S>;
    grain_next_k<S>(u, 1);
}

template <class S>
void grainDtor(Unit* inUnit)
{
    auto* u = static_cast<GrainUnit<typename S::G>*>(inUnit);
    if (u->mGrains)
        ft->fRTFree(u->mWorld, u->mGrains);
}


// ------------------------------------------------------------ GrainBuf

struct GrainBufG {
    // phase is a position in buffer frames and rate the frames moved per output sample. interp of
    // 4 or more reads cubically, 2 and 3 linearly, and anything lower takes the nearest earlier
    // frame. The window fields carry the same names as in GrainCore so that WindowRun can load
    // them.
    double phase, rate, b1, y1, y2, curamp, winPos, winInc;
    float pan1, pan2, winType;
    int32 counter, chan, bufnum, interp;
};

struct GrainBuf : public Unit {
    int32 mNumActive;
    int32 mMaxGrains;
    float curtrig;
    bool mWarned; // told of a refused grain (once a synth)
    GrainBufG* mGrains;
};

// The sound buffer of a grain: mono, with data and frames, else none.
inline const SndBuf* grainSound(const Unit* u, int32 inBufNum)
{
    // Looked up by number for each grain in each block, so a buffer that is replaced or freed is
    // noticed without keeping a pointer to it.
    const SndBuf* buf = buffer_access::findBuffer(u, static_cast<float>(inBufNum));
    if (!buf->data || buf->channels != 1 || buf->frames < 1)
        return nullptr;
    return buf;
}

inline double qx_gloop(double inPhase, double inHi)
{
    // The common single wrap is tried before the division. With 1000 frames, 1000.5 becomes 0.5
    // and -0.25 becomes 999.75, while 2500 is still 1500 after one step and needs the floor to
    // reach 500.
    double phase = inPhase;
    if (phase >= inHi) {
        phase -= inHi;
        if (phase >= inHi)
            phase -= inHi * std::floor(phase / inHi);
    } else if (phase < 0.0) {
        phase += inHi;
        if (phase < 0.0)
            phase -= inHi * std::floor(phase / inHi);
    }
    // Whatever the wrap cannot place reads the first frame.
    if (!(phase >= 0.0 && phase < inHi))
        phase = 0.0;
    return phase;
}

inline int32 frameAt(int32 i, int32 frames)
{
    if (i >= 0 && i < frames)
        return i;
    // Matters for the neighbours i - 1, i + 1 and i + 2 at the buffer's ends. A very short buffer
    // may need more than one wrap, hence a remainder and not a single addition.
    const int32 r = i % frames;
    return r < 0 ? r + frames : r;
}

// Renders m samples from block index inFrom and stores the grain's state.
void renderBufGrain(GrainBuf* u, GrainBufG& g, const SndBuf* inSound, const SndBuf* inWin, int inFrom, int m)
{
    // Leaves g.counter alone, so the callers subtract m themselves. The test before w.step()
    // relies on the counter still holding its value from before the run.
    const int nOut = static_cast<int>(u->mNumOutputs);
    float* o1 = u->mOutBuf[g.chan];
    float* o2 = nOut > 1 ? u->mOutBuf[g.chan + 1 < nOut ? g.chan + 1 : 0] : nullptr;
    const float* data = inSound->data;
    const int32 frames = inSound->frames;
    const double hi = frames;
    WindowRun w;
    w.load(g, inWin);
    double phase = g.phase;
    for (int k = 0; k < m; ++k) {
        // Wrapping before each read keeps the index valid even when the rate is longer than the
        // buffer. The grain may store an unwrapped phase, which is put right at its next sample.
        phase = qx_gloop(phase, hi);
        const int32 i = std::clamp(qx_float_to_int32(phase), 0, frames - 1);
        const float x = static_cast<float>(phase - i);
        float value;
        if (g.interp >= 4)
            value = buffer_access::cubicinterp(x, data[frameAt(i - 1, frames)], data[i], data[frameAt(i + 1, frames)],
                                               data[frameAt(i + 2, frames)]);
        else if (g.interp >= 2)
            value = buffer_access::lininterp(x, data[i], data[frameAt(i + 1, frames)]);
        else
            value = data[i];
        const float v = w.amp * value;
        o1[inFrom + k] += v * g.pan1;
        if (o2)
            o2[inFrom + k] += v * g.pan2;
        if (g.counter - k > 1)
            w.step();
        phase += g.rate;
    }
    g.phase = phase;
    w.store(g);
}

inline void removeBufGrain(GrainBuf* u, int i)
{
    u->mGrains[i] = u->mGrains[u->mNumActive - 1];
    --u->mNumActive;
}

void GrainBuf_next_play_active(GrainBuf* u, int n)
{
    for (int i = 0; i < u->mNumActive;) {
        GrainBufG& g = u->mGrains[i];
        const SndBuf* sound = grainSound(u, g.bufnum);
        if (!sound) {
            // A grain without a playable sound still ages by one block, so it ends on time. If the
            // buffer comes back earlier, the grain resumes from the phase at which it fell silent.
            g.counter -= n;
            if (g.counter <= 0)
                removeBufGrain(u, i);
            else
                ++i;
            continue;
        }
        const SndBuf* win = nullptr;
        if (g.winType >= 0.f) {
            win = u->mWorld->mSndBufs + static_cast<int32>(g.winType);
            // A missing window pauses this grain and the ones after it, without ageing them as a
            // missing sound does.
            if (!win->data)
                return;
        }
        // The count before this block decides: a grain that played its last
        // sample in the previous block leaves only now.
        const int32 c0 = g.counter;
        if (c0 <= 0) {
            removeBufGrain(u, i);
            continue;
        }
        const int k = std::min(c0, n);
        renderBufGrain(u, g, sound, win, 0, k);
        g.counter = c0 - k;
        ++i;
    }
}

void GrainBuf_next_start_new(GrainBuf* u, int n, int p, bool full)
{
    if (u->mNumActive + 1 >= u->mMaxGrains) {
        if (unit_access::firstTime(u->mWarned))
            ft->fPrint("Too many grains!\n");
        return;
    }
    // Inputs are read in the order 7, 2, 3, 4, 1, 5, 6, and demand sources advance accordingly.
    // Each early return leaves the remaining sources where they were.
    const float winType = grain_in_at(u, 7, p, full);
    const Window win = getGrainWin(u, u->mWarned, winType);
    if (!win.ok)
        return;
    GrainBufG& g = u->mGrains[u->mNumActive++];
    g = GrainBufG{};
    g.bufnum = qx_float_to_int32(grain_in_at(u, 2, p, full));
    const SndBuf* sound = grainSound(u, g.bufnum);
    if (!sound) {
        // The slot was claimed before the sound was known, so both refusals from here on give it
        // back. It is the last one, which makes lowering the count enough.
        --u->mNumActive;
        return;
    }
    const float rateIn = grain_in_at(u, 3, p, full);
    const float scale = static_cast<float>(static_cast<double>(static_cast<float>(sound->samplerate))
                                           * u->mRate->mSampleDur);
    g.rate = scale * rateIn;
    // The position input is a fraction of the buffer, so 0.5 starts at the middle frame whatever
    // the sample rate.
    const float phase = static_cast<float>(sound->frames) * grain_in_at(u, 4, p, full);
    // No defined place to read from, or no defined speed: no grain.
    if (!std::isfinite(phase) || !std::isfinite(g.rate)) {
        --u->mNumActive;
        return;
    }
    g.phase = phase;
    double count = static_cast<double>(grain_in_at(u, 1, p, full)) * u->mRate->mSampleRate;
    if (4.0 > count)
        count = 4.0;
    g.counter = count < 2147483648.0 ? static_cast<int32>(count) : 0;
    g.interp = qx_float_to_int32(grain_in_at(u, 5, p, full));
    g.winType = winType;
    if (win.buf) {
        g.curamp = win.buf->data[0];
        g.winInc = static_cast<double>(win.buf->samples) / count;
    } else {
        const double w = M_PI / count;
        g.b1 = 2.0 * std::cos(w);
        g.y1 = std::sin(w);
        g.curamp = static_cast<float>(g.y1 * g.y1);
    }
    // Read even with a single output, where the value is not used, so a demand source on this
    // input advances with each grain in either case.
    const float pan = grain_in_at(u, 6, p, full);
    if (u->mNumOutputs > 1) {
        // setPan works on a GrainCore, which GrainBufG does not derive from, so the result goes
        // through a temporary record.
        GrainCore core{};
        setPan(core, pan, static_cast<int>(u->mNumOutputs));
        g.chan = core.chan;
        g.pan1 = core.pan1;
        g.pan2 = core.pan2;
    } else {
        g.chan = 0;
        g.pan1 = 1.f;
        g.pan2 = 0.f;
    }
    const int k = std::max(0, std::min(g.counter, n - p));
    renderBufGrain(u, g, sound, win.buf, p, k);
    g.counter -= k;
    // A grain that ends inside its first block, or whose count was 0, leaves at once. It is the
    // newest, so it sits in the last slot.
    if (g.counter <= 0)
        removeBufGrain(u, u->mNumActive - 1);
}

template <bool kFullRate>
void GrainBuf_next(Unit* inUnit, int n)
{
    auto* u = static_cast<GrainBuf*>(inUnit);
    ft->fClearUnitOutputs(u, n);
    GrainBuf_next_play_active(u, n);
    const float* trig = u->mInBuf[0];
    const int tested = kFullRate ? n : 1;
    for (int i = 0; i < tested; ++i) {
        if (u->curtrig <= 0.f && trig[i] > 0.f)
            GrainBuf_next_start_new(u, n, i, kFullRate);
        u->curtrig = trig[i];
    }
}

void GrainBuf_Ctor(Unit* inUnit)
{
    auto* u = static_cast<GrainBuf*>(inUnit);
    u->curtrig = 0.f;
    u->mWarned = false;
    u->mNumActive = 0;
    u->mGrains = nullptr;
    u->mMaxGrains = 0;
    if (u->mNumOutputs == 0) {
        u->mCalcFunc = noOutputs;
        return;
    }
    if (u->mNumInputs < 9) {
        u->mCalcFunc = ft->fClearUnitOutputs;
        ft->fClearUnitOutputs(u, 1);
        u->mDone = 1;
        return;
    }
    // The limit is read once, at construction, and the array is never resized afterwards.
    u->mMaxGrains = qx_float_to_int32(u->mInBuf[8][0]);
    if (u->mMaxGrains > 1) {
        if (u->mMaxGrains <= kMaxGrainCapacity)
            u->mGrains = static_cast<GrainBufG*>(ft->fRTAlloc(u->mWorld, size_t(u->mMaxGrains) * sizeof(GrainBufG)));
        if (!u->mGrains) {
            ft->fPrint("%s: alloc failed, increase server's RT memory (e.g. via -m)\n", "GrainBuf_Ctor");
            u->mCalcFunc = ft->fClearUnitOutputs;
            ft->fClearUnitOutputs(u, 1);
            u->mDone = 1;
            return;
        }
    }
    u->mCalcFunc = isAudio(u, 0) ? GrainBuf_next<true> : GrainBuf_next<false>;
    // Computes the first output sample through the chosen function. The trigger is already tested
    // here, so the array has to exist by now.
    u->mCalcFunc(u, 1);
}

void GrainBuf_Dtor(Unit* inUnit)
{
    auto* u = static_cast<GrainBuf*>(inUnit);
    if (u->mGrains)
        ft->fRTFree(u->mWorld, u->mGrains);
}


// ------------------------------------------------------------ Warp1

constexpr int kWarpChannels = 16;
// One slot of these stays unused, because a start is refused once 63 grains of a channel are
// active.
constexpr int kWarpGrains = 64;

struct WarpWinGrain {
    double phase, rate, winPos, winInc, b1, y1, y2, curamp;
    int32 counter, interp;
    float winType;
};

// Each output channel has its own grains and its own countdown, so the channels drift apart as
// their random lengths differ. All the state lies inside the unit, so there is nothing to allocate
// or free.
struct Warp1 : public Unit {
    float m_fbufnum;
    SndBuf* m_buf;
    int32 mNumActive[kWarpChannels];
    int32 mNextGrain[kWarpChannels];
    WarpWinGrain mGrains[kWarpChannels][kWarpGrains];
    bool mWarned; // told of a window buffer out of range (once a synth)
};

// Renders m samples of channel c's grain from block index inFrom. The grain's
// starting block keeps its position in single precision.
template <bool kSingle>
void renderWarpGrain(WarpWinGrain& g, const SndBuf* inSound, int c, const SndBuf* inWin, float* o, int inFrom, int m)
{
    const float* data = inSound->data;
    const int32 frames = inSound->frames;
    const int32 k = inSound->channels;
    const double hi = frames;
    WindowRun w;
    w.load(g, inWin);
    double phase = g.phase;
    const float rate = static_cast<float>(g.rate);
    // Frames are interleaved, so channel c of frame f lies at f * k + c. Wrapping is done on the
    // frame number, before the multiplication, and so never changes the channel.
    auto at = [&](int32 f) { return data[frameAt(f, frames) * k + c]; };
    for (int s = 0; s < m; ++s) {
        phase = qx_gloop(phase, hi);
        if constexpr (kSingle)
            phase = static_cast<float>(phase);
        // Rounding the phase to single precision can lift it to exactly the frame count. The clamp
        // then keeps the read on the last frame.
        const int32 i = std::clamp(qx_float_to_int32(phase), 0, frames - 1);
        const float x = static_cast<float>(phase - i);
        float value;
        if (g.interp >= 4)
            value = buffer_access::cubicinterp(x, at(i - 1), at(i), at(i + 1), at(i + 2));
        else if (g.interp >= 2)
            value = buffer_access::lininterp(x, at(i), at(i + 1));
        else
            value = at(i);
        o[inFrom + s] += value * w.amp;
        if (g.counter - s > 1)
            w.step();
        if constexpr (kSingle)
            phase = static_cast<float>(phase) + rate;
        else
            phase += g.rate;
    }
    g.phase = phase;
    w.store(g);
    g.counter -= m;
}

inline void removeWarpGrain(Warp1* u, int c, int i)
{
    u->mGrains[c][i] = u->mGrains[c][u->mNumActive[c] - 1];
    --u->mNumActive[c];
}

void Warp1_next(Unit* inUnit, int n)
{
    auto* u = static_cast<Warp1*>(inUnit);
    ft->fClearUnitOutputs(u, n);
    // Clamping before the comparison means that different negative numbers do not cause repeated
    // lookups.
    float bufnum = u->mInBuf[0][0];
    if (bufnum < 0.f)
        bufnum = 0.f;
    if (bufnum != u->m_fbufnum) {
        u->m_buf = buffer_access::findBuffer(u, bufnum);
        u->m_fbufnum = bufnum;
    }
    const SndBuf* sound = u->m_buf;
    // Channels past the sixteenth stay silent and get no grains.
    const int nch = std::min<int>(static_cast<int>(u->mNumOutputs), kWarpChannels);
    // Each output reads the buffer channel of the same number, so the buffer needs at least as
    // many channels as the unit has outputs. The data pointer is tested in every block, although
    // the buffer itself is looked up only when its number changes.
    if (static_cast<int>(u->mNumOutputs) > sound->channels || !sound->data || sound->frames < 1) {
        u->mDone = 1;
        return;
    }
    const World* world = u->mWorld;
    const double sr = u->mRate->mSampleRate;
    // Used by reference, so each draw is seen at once by whatever uses the generator next. The
    // channels draw from it in turn and get different lengths.
    RGen& rgen = *u->mParent->mRGen;
    for (int c = 0; c < nch; ++c) {
        float* o = u->mOutBuf[c];
        for (int i = 0; i < u->mNumActive[c];) {
            WarpWinGrain& g = u->mGrains[c][i];
            const SndBuf* win = nullptr;
            if (g.winType >= 0.f) {
                win = world->mSndBufs + static_cast<int32>(g.winType);
                if (!win->data)
                    break;
            }
            renderWarpGrain<false>(g, sound, c, win, o, 0, std::min(g.counter, n));
            if (g.counter <= 0)
                removeWarpGrain(u, c, i);
            else
                ++i;
        }

        int32 next = u->mNextGrain[c];
        for (int i = 0; i < n; ++i) {
            // The countdown reaches 0 on the sample where a grain is due, so a value of 1 means
            // the very next sample.
            if (--next != 0)
                continue;
            if (u->mNumActive[c] >= kWarpGrains - 1) {
                // Starts resume at the next sample that finds room.
                next = 1;
                break;
            }
            const float overlaps = grain_in_at(u, 5, i, true);
            const float winSize = grain_in_at(u, 3, i, true);
            // The draw is made even when the randomness input is 0, so the use of the shared
            // generator does not depend on that input.
            const double r = rgen.frand2();
            const float ratio = grain_in_at(u, 6, i, true);
            float len = static_cast<float>(static_cast<double>(winSize) * sr);
            const double a = r * ratio;
            // Scales the length by 1 + r * ratio. A window of 4800 samples with ratio 0.5 and a
            // draw of -0.4 becomes 4800 * 0.8 = 3840.
            double lenD = std::floor(static_cast<double>(len) + static_cast<double>(len) * a);
            if (lenD < 4.0)
                lenD = 4.0;
            len = static_cast<float>(lenD);
            const int32 counter = len < 2147483648.f ? static_cast<int32>(len) : 0; // NaN gives 0 too
            const float spacing = len / overlaps;
            // The randomised length sets the gap to the next start: 3840 samples at 4 overlaps
            // give 960. Zero, negative or undefined spacings fall back to 1 and huge ones are
            // capped. Since next is set before the refusals below, a skipped grain does not stop
            // the schedule.
            next = spacing >= 1.f ? (spacing < 2147483648.f ? static_cast<int32>(spacing) : INT32_MAX) : 1;
            const float scale = static_cast<float>(static_cast<double>(static_cast<float>(sound->samplerate))
                                                   * u->mRate->mSampleDur);
            const float rate = scale * grain_in_at(u, 2, i, true);
            const float phase = static_cast<float>(sound->frames) * grain_in_at(u, 1, i, true);
            const int32 interp = qx_float_to_int32(grain_in_at(u, 7, i, true));
            const float winType = static_cast<float>(qx_float_to_int32(grain_in_at(u, 4, i, true)));
            if (winType >= static_cast<float>(world->mNumSndBufs)) {
                if (unit_access::firstTime(u->mWarned))
                    ft->fPrint("Envelope buffer out of range!\n");
                break;
            }
            const SndBuf* win = winType >= 0.f ? world->mSndBufs + static_cast<int32>(winType) : nullptr;
            if (win && (!win->data || win->samples < 1))
                continue;
            // Nowhere defined to read from, or no defined speed: no grain.
            if (!std::isfinite(phase) || !std::isfinite(rate))
                continue;
            WarpWinGrain& g = u->mGrains[c][u->mNumActive[c]++];
            g = WarpWinGrain{};
            g.counter = counter;
            g.rate = rate;
            g.interp = interp;
            g.winType = winType;
            g.phase = phase;
            if (win) {
                g.curamp = win->data[0];
                g.winInc = static_cast<double>(win->samples) / static_cast<double>(len);
            } else {
                const double w = M_PI / static_cast<double>(len);
                g.b1 = 2.0 * std::cos(w);
                g.y1 = std::sin(w);
                g.curamp = static_cast<float>(g.y1 * g.y1);
            }
            // Only this first stretch uses the single-precision variant. From the next block on
            // the grain continues in double precision from the stored phase. A counter of 0
            // renders nothing and the slot is released right after.
            renderWarpGrain<true>(g, sound, c, win, o, i, std::max(0, std::min(g.counter, n - i)));
            if (g.counter <= 0)
                removeWarpGrain(u, c, u->mNumActive[c] - 1);
        }
        u->mNextGrain[c] = next;
    }
}

void Warp1_Ctor(Unit* inUnit)
{
    auto* u = static_cast<Warp1*>(inUnit);
    for (int c = 0; c < kWarpChannels; ++c) {
        u->mNumActive[c] = 0;
        // A countdown of 1 lets every channel start its first grain on the first sample of the
        // first block.
        u->mNextGrain[c] = 1;
    }
    // Warp1_next never compares a negative number, so this value cannot match and the first block
    // always looks the buffer up. m_buf may therefore stay null until then.
    u->m_fbufnum = -1e9f;
    u->m_buf = nullptr;
    u->mWarned = false;
    if (u->mNumOutputs == 0) {
        u->mCalcFunc = noOutputs;
        return;
    }
    if (u->mNumInputs < 8) {
        u->mCalcFunc = ft->fClearUnitOutputs;
        ft->fClearUnitOutputs(u, 1);
        u->mDone = 1;
        return;
    }
    u->mCalcFunc = Warp1_next;
    ft->fClearUnitOutputs(u, 1);
}

} // namespace
} // namespace delay_granular_file
} // namespace grain_ugens

// The inputs each kind of the family reads, the least for a kind with a
// variable list: a definition that gives one fewer is refused when loaded.
static const UnitInputCount kGrainInputs[] = {
    {"GrainIn", 6}, {"GrainSin", 6}, {"GrainFM", 8}, {"GrainBuf", 9}, {"Warp1", 8}
};

void Grain_Load(InterfaceTable* inTable)
{
    using namespace grain_ugens;
    ft = inTable;
    // The calculation functions clear their outputs before they read triggers and parameters.
    // Sharing a buffer between an input and an output would wipe that input first.
    const uint32 flags = kUnitDef_CantAliasInputsToOutputs;
    ft->fDefineUnit("GrainIn", sizeof(delay_granular_file::GrainIn), delay_granular_file::grainCtor<delay_granular_file::InSource>, delay_granular_file::grainDtor<delay_granular_file::InSource>, flags);
    ft->fDefineUnit("GrainSin", sizeof(delay_granular_file::GrainSin), delay_granular_file::grainCtor<delay_granular_file::SinSource>, delay_granular_file::grainDtor<delay_granular_file::SinSource>, flags);
    ft->fDefineUnit("GrainFM", sizeof(delay_granular_file::GrainFM), delay_granular_file::grainCtor<delay_granular_file::FMSource>, delay_granular_file::grainDtor<delay_granular_file::FMSource>, flags);
    ft->fDefineUnit("GrainBuf", sizeof(delay_granular_file::GrainBuf), delay_granular_file::GrainBuf_Ctor, delay_granular_file::GrainBuf_Dtor, flags);
    // No destructor is given because Warp1 keeps its grains inside the unit, while the other four
    // kinds free an array of their own.
    ft->fDefineUnit("Warp1", sizeof(delay_granular_file::Warp1), delay_granular_file::Warp1_Ctor, nullptr, flags);
    DeclareUnitInputs(kGrainInputs);
}
