// The lookahead limiter as two units: TVLimiter (one channel) and
// TVLimiter2 (two channels under one gain, with the gain as a third output
// when the definition declares one). The arithmetic is TVLimiterCore's.

#include "synth/server/QX_Library.h"
#include "synth/server/QX_UnitDef.h"
#include "synth/units/common/QX_PlugInClass.h"
#include "synth/units/filter/FilterTvLimiterCore.h"

#include <algorithm>

namespace tvlimiter_ugen {

InterfaceTable* ft = nullptr;

namespace filter_tv_limiter_file {
namespace {

using tavomir::dsp::TVLimiterCore;

// Chunk in which a one-value signal is spread out for the per-sample core.
constexpr int kSpreadChunk = 64;

inline void failUnit(QXUnit* u)
{
    u->mCalcFunc = ft->fClearUnitOutputs;
    ft->fClearUnitOutputs(u, 1);
    u->mDone = 1;
}

// Shared construction: lookahead from its input's first value, one block
// from the real-time pool for the core, then one sample of calculation
// (which moves every state by a sample) and a first output of zero.
template <class T, int Channels>
void initCore(T* u)
{
    if (u->numInputs() < T::kInputs || u->numOutputs() < Channels) {
        failUnit(u);
        return;
    }
    const int n = TVLimiterCore::lookaheadSamples(u->in0(T::kLookahead), u->sampleRate());
    u->mMem = ft->fRTAlloc(u->mWorld, TVLimiterCore::memoryBytes(n, Channels));
    if (!u->mMem) {
        ft->fPrint("TVLimiter: alloc failed, increase the server's RT memory\n");
        failUnit(u);
        return;
    }
    u->mCore.configure(n, Channels, u->sampleRate(), u->mMem);
    u->mCore.reset();
    u->template set_calc_function<T, &T::next>();
    ft->fClearUnitOutputs(u, 1);
}

// A signal read per sample: its buffer when it is audio (or the block is one
// sample), else its value spread over a chunk.
struct Signal {
    const float* p;
    bool spread;
};

inline Signal signalOf(const QXUnit* u, int i)
{
    return {u->in(i), u->inRate(i) != calc_FullRate && u->bufferSize() > 1};
}

struct TVLimiter : public QXUnit {
    static constexpr int kInputs = 4;
    static constexpr int kLookahead = 2;

    TVLimiterCore mCore;
    void* mMem = nullptr;

    TVLimiter() { initCore<TVLimiter, 1>(this); }
    ~TVLimiter()
    {
        if (mMem)
            ft->fRTFree(mWorld, mMem);
    }

    void next(int n)
    {
        const float level = in0(1);
        const float release = in0(3);
        const Signal x = signalOf(this, 0);
        if (!x.spread) {
            mCore.process(x.p, out(0), n, level, release, nullptr);
            return;
        }
        float spread[kSpreadChunk];
        const float v = x.p[0];
        for (float& s : spread)
            s = v;
        for (int k = 0; k < n; k += kSpreadChunk) {
            const int m = n - k < kSpreadChunk ? n - k : kSpreadChunk;
            mCore.process(spread, out(0) + k, m, level, release, nullptr);
        }
    }
};

struct TVLimiter2 : public QXUnit {
    static constexpr int kInputs = 5;
    static constexpr int kLookahead = 3;

    TVLimiterCore mCore;
    void* mMem = nullptr;

    TVLimiter2() { initCore<TVLimiter2, 2>(this); }
    ~TVLimiter2()
    {
        if (mMem)
            ft->fRTFree(mWorld, mMem);
    }

    void next(int n)
    {
        const float level = in0(2);
        const float release = in0(4);
        // Declared with two outputs, the unit writes two.
        float* gain = numOutputs() > 2 ? out(2) : nullptr;
        const Signal l = signalOf(this, 0);
        const Signal r = signalOf(this, 1);
        if (!l.spread && !r.spread) {
            mCore.process(l.p, r.p, out(0), out(1), n, level, release, gain);
            return;
        }
        float spreadL[kSpreadChunk];
        float spreadR[kSpreadChunk];
        for (int i = 0; i < kSpreadChunk; ++i) {
            spreadL[i] = l.p[0];
            spreadR[i] = r.p[0];
        }
        for (int k = 0; k < n; k += kSpreadChunk) {
            const int m = n - k < kSpreadChunk ? n - k : kSpreadChunk;
            if (!l.spread)
                std::copy(l.p + k, l.p + k + m, spreadL);
            if (!r.spread)
                std::copy(r.p + k, r.p + k + m, spreadR);
            mCore.process(spreadL, spreadR, out(0) + k, out(1) + k, m, level, release, gain ? gain + k : nullptr);
        }
    }
};

} // namespace
} // namespace filter_tv_limiter_file

} // namespace tvlimiter_ugen

// The inputs each kind of the family reads, the least for a kind with a
// variable list: a definition that gives one fewer is refused when loaded.
static const UnitInputCount kTVLimiterUGenInputs[] = {
    {"TVLimiter", 4}, {"TVLimiter2", 5}
};

void TVLimiterUGen_Load(InterfaceTable* inTable)
{
    using namespace tvlimiter_ugen;
    ft = inTable;
    registerUnit<filter_tv_limiter_file::TVLimiter>(inTable, "TVLimiter");
    registerUnit<filter_tv_limiter_file::TVLimiter2>(inTable, "TVLimiter2");
    DeclareUnitInputs(kTVLimiterUGenInputs);
}
