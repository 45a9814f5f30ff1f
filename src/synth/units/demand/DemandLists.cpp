// Demand list selectors: in order (Dseq, Dser), shuffled (Dshuf), at random
// (Drand, Dxrand, Dwrand) and by an index input (Dswitch1, Dswitch).
//
// No pull may loop forever on the audio thread: with an endless repeats count
// and items that all end without a value, every selector gives up after N+1
// ended items within one pull and leaves its output as it was. A selector
// without items reads its last input in their place.

#include "synth/units/demand/DemandFamily.h"

#include <utility>

namespace demand_ugens {

namespace demand_lists_file {
namespace {

inline double readRepeats(Unit* u, int n)
{
    const float x = readInput(u, 0, n);
    return std::isnan(x) ? 0.0 : static_cast<double>(roundCount(x));
}

// Input position of the first list item (the last input when there is none).
inline int32 firstItem(const Unit* u) { return u->mNumInputs > 1 ? 1 : 0; }

inline bool pastEnd(int32 inIndex, uint32 inCount) { return static_cast<uint32>(inIndex) >= inCount; }

inline RGen& synthRandom(const Unit* u) { return *u->mParent->mRGen; }

// The selector index rule: nearest integer, wrapped over the items.
int32 wrapIndex(const Unit* u, float x)
{
    const int64 m = static_cast<int64>(u->mNumInputs) - 1;
    if (m <= 0)
        return 0;
    const int64 r = qx_float_to_int32(roundCount(x));
    int64 s = r % m;
    if (s < 0)
        s += m;
    return static_cast<int32>(1 + s);
}

// ---------------------------------------------------------------- Dseq, Dser

// A call for no samples resets the list (inRestart) and is all there is to
// do; any other reads the repeat count when the list starts.
template <class T, class Restart>
inline bool beginPull(T* unit, int n, Restart inRestart)
{
    if (n == 0) {
        inRestart(unit);
        return false;
    }
    if (unit->m_repeats < 0.)
        unit->m_repeats = readRepeats(unit, n);
    return true;
}

// A demand-rate item is reset when the list first comes to it, then asked
// for its next value; true when it gave one (a NaN says it has ended).
template <class T>
inline bool pullItem(T* unit, uint32 item, int n)
{
    if (unit->m_needToResetChild) {
        unit->m_needToResetChild = false;
        resetInput(unit, item);
    }
    pullSource(unit, item, n);
    const float x = unit->mInBuf[item][0];
    if (std::isnan(x))
        return false;
    writeOut(unit, x);
    return true;
}

// Dseq's and Dshuf's step through their items: a constant is written and
// passed, a demand-rate item gives its next value or, ended, is passed.
// True when a value was written.
template <class T>
inline bool playItem(T* unit, uint32 item, int n)
{
    if (!isDemandInput(unit, item)) {
        writeOut(unit, readInput(unit, item, n));
        ++unit->m_index;
        unit->m_needToResetChild = true;
        return true;
    }
    if (pullItem(unit, item, n))
        return true;
    ++unit->m_index;
    unit->m_needToResetChild = true;
    return false;
}

void seqRestart(Dseq* unit)
{
    unit->m_repeats = -1.;
    unit->m_repeatCount = 0;
    unit->m_needToResetChild = true;
    unit->m_index = firstItem(unit);
}

void Dseq_next(Unit* u, int n)
{
    auto* unit = static_cast<Dseq*>(u);
    if (!beginPull(unit, n, [](auto* inUnit) { seqRestart(inUnit); }))
        return;
    const uint32 numIn = u->mNumInputs;
    uint32 attempts = 0;
    for (;;) {
        if (pastEnd(unit->m_index, numIn)) {
            unit->m_index = firstItem(u);
            ++unit->m_repeatCount;
        }
        if (unit->m_repeatCount >= unit->m_repeats) {
            writeEnd(u);
            unit->m_index = firstItem(u);
            return;
        }
        const uint32 item = static_cast<uint32>(unit->m_index);
        if (playItem(unit, item, n))
            return;
        if (attempts > numIn) {
            if (unit_access::firstTime(unit->m_warned))
                ft->fPrint("Warning: empty sequence in Dseq\n");
            return;
        }
        ++attempts;
    }
}

void Dser_next(Unit* u, int n)
{
    auto* unit = static_cast<Dser*>(u);
    if (!beginPull(unit, n, [](auto* inUnit) { seqRestart(inUnit); }))
        return;
    const uint32 numIn = u->mNumInputs;
    uint32 attempts = 0;
    for (;;) {
        if (pastEnd(unit->m_index, numIn))
            unit->m_index = firstItem(u);
        if (unit->m_repeatCount >= unit->m_repeats) {
            writeEnd(u);
            return;
        }
        const uint32 item = static_cast<uint32>(unit->m_index);
        if (!isDemandInput(u, item)) {
            writeOut(u, u->mInBuf[item][0]);
            ++unit->m_index;
            ++unit->m_repeatCount;
            unit->m_needToResetChild = true;
            return;
        }
        if (pullItem(unit, item, n))
            return;
        ++unit->m_index;
        ++unit->m_repeatCount;
        unit->m_needToResetChild = true;
        if (attempts > numIn)
            return;
        ++attempts;
    }
}

// ---------------------------------------------------------------- Dshuf

// Entries of the permutation: the items, or the last input when there are none.
inline uint32 shufEntries(const Unit* u) { return u->mNumInputs > 1 ? u->mNumInputs - 1 : 1; }

void Dshuf_scramble(Dshuf* unit)
{
    RGen& rg = synthRandom(unit);
    int32* idx = unit->m_indices;
    int32 k = static_cast<int32>(shufEntries(unit));
    for (int32 j = 0; k > 1; ++j, --k) {
        const int32 d = rg.irand(k);
        std::swap(idx[j], idx[j + d]);
    }
}

void shufRestart(Dshuf* unit)
{
    unit->m_repeats = -1.;
    unit->m_repeatCount = 0;
    unit->m_needToResetChild = true;
    unit->m_index = 0;
}

void Dshuf_next(Unit* u, int n)
{
    auto* unit = static_cast<Dshuf*>(u);
    const auto restart = [](Dshuf* inUnit) {
        shufRestart(inUnit);
        Dshuf_scramble(inUnit);
    };
    if (!beginPull(unit, n, restart))
        return;
    const uint32 entries = shufEntries(u);
    uint32 attempts = 0;
    for (;;) {
        if (pastEnd(unit->m_index, entries)) {
            unit->m_index = 0;
            ++unit->m_repeatCount;
        }
        if (unit->m_repeatCount >= unit->m_repeats) {
            writeEnd(u);
            unit->m_index = 0;
            return;
        }
        const uint32 item = static_cast<uint32>(unit->m_indices[unit->m_index]);
        if (playItem(unit, item, n))
            return;
        if (attempts > u->mNumInputs)
            return;
        ++attempts;
    }
}

// ---------------------------------------------------------------- Drand, Dxrand, Dwrand

struct DrawUniform {
    static void draw(Dseq* unit)
    {
        const int32 items = static_cast<int32>(unit->mNumInputs) - 1;
        unit->m_index = items >= 1 ? synthRandom(unit).irand(items) + 1 : 0;
    }
    static constexpr bool kWrapsIndex = false;
};

struct DrawOther {
    static void draw(Dseq* unit)
    {
        const int32 items = static_cast<int32>(unit->mNumInputs) - 1;
        if (items < 1) {
            unit->m_index = 0;
            return;
        }
        // A single item draws position 2, which the next pull wraps back to 1.
        int32 d = items >= 2 ? synthRandom(unit).irand(items - 1) + 1 : 1;
        if (d >= unit->m_index)
            ++d;
        unit->m_index = d;
    }
    static constexpr bool kWrapsIndex = true;
};

// First input of Dwrand's list items; the weight count is clamped so that
// weights and items stay within the inputs.
inline int32 wrandFirstItem(const Dwrand* unit)
{
    const int32 numIn = static_cast<int32>(unit->mNumInputs);
    int32 w = unit->m_weights_size;
    const int32 most = numIn - 2 > 0 ? numIn - 2 : 0;
    if (w < 0)
        w = 0;
    if (w > most)
        w = most;
    return w + 2;
}

struct DrawWeighted {
    static void draw(Dseq* base)
    {
        auto* unit = static_cast<Dwrand*>(base);
        const int32 numIn = static_cast<int32>(unit->mNumInputs);
        const int32 first = wrandFirstItem(unit);
        const int32 items = numIn - first;
        if (items <= 0) {
            unit->m_index = numIn - 1;
            return;
        }
        const float r = synthRandom(unit).frand();
        float sum = 0.f;
        for (int32 j = 0; j < items; ++j) {
            sum += unit->mInBuf[j + 2][0];
            if (sum >= r) {
                unit->m_index = first + j;
                return;
            }
        }
    }
    static constexpr bool kWrapsIndex = false;
};

template <class Draw>
void randRestart(Dseq* unit)
{
    unit->m_repeatCount = 0;
    unit->m_needToResetChild = true;
    unit->m_repeats = -1.;
    Draw::draw(unit);
}

template <class Draw>
void randStart(Dseq* unit, UnitCalcFunc inNext)
{
    randRestart<Draw>(unit);
    unit->mCalcFunc = inNext;
    writeOut(unit, 0.f);
}

template <class Draw>
void random_next(Unit* u, int n)
{
    auto* unit = static_cast<Dseq*>(u);
    if (!beginPull(unit, n, [](auto* inUnit) { randRestart<Draw>(inUnit); }))
        return;
    const uint32 numIn = u->mNumInputs;
    uint32 attempts = 0;
    if (unit->m_repeatCount >= unit->m_repeats) {
        writeEnd(u);
        return;
    }
    for (;;) {
        if (Draw::kWrapsIndex && pastEnd(unit->m_index, numIn))
            unit->m_index = firstItem(u);
        const uint32 item = static_cast<uint32>(unit->m_index);
        if (!isDemandInput(u, item)) {
            writeOut(u, readInput(u, item, n));
            Draw::draw(unit);
            ++unit->m_repeatCount;
            unit->m_needToResetChild = true;
            return;
        }
        if (pullItem(unit, item, n))
            return;
        Draw::draw(unit);
        unit->m_needToResetChild = true;
        ++unit->m_repeatCount;
        if (unit->m_repeatCount >= unit->m_repeats) {
            writeEnd(u);
            return;
        }
        if (attempts > numIn)
            return;
        ++attempts;
    }
}

void Drand_next(Unit* u, int n) { random_next<DrawUniform>(u, n); }
void Dxrand_next(Unit* u, int n) { random_next<DrawOther>(u, n); }
void Dwrand_next(Unit* u, int n) { random_next<DrawWeighted>(u, n); }

// ---------------------------------------------------------------- Dswitch1, Dswitch

void Dswitch1_next(Unit* u, int n)
{
    if (n == 0) {
        for (uint32 i = 0; i < u->mNumInputs; ++i)
            resetInput(u, i);
        return;
    }
    const float x = readInput(u, 0, n);
    if (std::isnan(x)) {
        writeOut(u, x);
        return;
    }
    writeOut(u, readInput(u, static_cast<uint32>(wrapIndex(u, x)), n));
}

void Dswitch_select(Dswitch* unit)
{
    const float x = pullIfDemand(unit, 0, 1);
    unit->m_index = wrapIndex(unit, x);
}

void Dswitch_next(Unit* u, int n)
{
    auto* unit = static_cast<Dswitch*>(u);
    if (n == 0) {
        ft->fPrint("...\n");
        for (uint32 i = 0; i < u->mNumInputs; ++i)
            resetInput(u, i);
        Dswitch_select(unit);
        return;
    }
    const float x = readInput(u, static_cast<uint32>(unit->m_index), n);
    if (!std::isnan(x)) {
        writeOut(u, x);
        return;
    }
    const float ix = readInput(u, 0, n);
    if (std::isnan(ix)) {
        writeOut(u, ix);
        return;
    }
    const int32 s = wrapIndex(u, ix);
    const float v = readInput(u, static_cast<uint32>(s), n);
    resetInput(u, static_cast<uint32>(unit->m_index));
    unit->m_index = s;
    writeOut(u, v);
}

} // namespace
} // namespace demand_lists_file

void Dseq_Ctor(Dseq* unit)
{
    if (!checkWiring(unit, 1))
        return;
    demand_lists_file::seqRestart(unit);
    unit->m_warned = false;
    unit->mCalcFunc = &demand_lists_file::Dseq_next;
    writeOut(unit, 0.f);
}

void Dser_Ctor(Dser* unit)
{
    if (!checkWiring(unit, 1))
        return;
    demand_lists_file::seqRestart(unit);
    unit->mCalcFunc = &demand_lists_file::Dser_next;
    writeOut(unit, 0.f);
}

void Dshuf_Ctor(Dshuf* unit)
{
    unit->m_indices = nullptr;
    if (!checkWiring(unit, 1))
        return;
    writeOut(unit, 0.f);
    const uint32 entries = demand_lists_file::shufEntries(unit);
    unit->m_indices = static_cast<int32*>(ft->fRTAlloc(unit->mWorld, entries * sizeof(int32)));
    if (!unit->m_indices) {
        allocFailed(unit, "Dshuf_Ctor");
        return;
    }
    for (uint32 j = 0; j < entries; ++j)
        unit->m_indices[j] = unit->mNumInputs > 1 ? static_cast<int32>(j + 1) : 0;
    unit->m_repeatCount = 0;
    unit->mCalcFunc = &demand_lists_file::Dshuf_next;
    demand_lists_file::shufRestart(unit);
    demand_lists_file::Dshuf_scramble(unit);
}

void Dshuf_Dtor(Dshuf* unit)
{
    if (unit->m_indices)
        ft->fRTFree(unit->mWorld, unit->m_indices);
}

void Drand_Ctor(Drand* unit)
{
    if (!checkWiring(unit, 1))
        return;
    unit->m_index = demand_lists_file::firstItem(unit);
    demand_lists_file::randStart<demand_lists_file::DrawUniform>(unit, &demand_lists_file::Drand_next);
}

void Dxrand_Ctor(Dxrand* unit)
{
    if (!checkWiring(unit, 1))
        return;
    // The first draw avoids the first item, as if it had just been played.
    unit->m_index = demand_lists_file::firstItem(unit);
    demand_lists_file::randStart<demand_lists_file::DrawOther>(unit, &demand_lists_file::Dxrand_next);
}

void Dwrand_Ctor(Dwrand* unit)
{
    if (!checkWiring(unit, 2))
        return;
    unit->m_weights_size = qx_float_to_int32(unit->mInBuf[1][0]);
    // Weights that never reach the draw leave the first item selected.
    const int32 first = demand_lists_file::wrandFirstItem(unit);
    unit->m_index = first < static_cast<int32>(unit->mNumInputs) ? first : static_cast<int32>(unit->mNumInputs) - 1;
    demand_lists_file::randStart<demand_lists_file::DrawWeighted>(unit, &demand_lists_file::Dwrand_next);
}

void Dswitch1_Ctor(Dswitch1* unit)
{
    if (!checkWiring(unit, 1))
        return;
    unit->mCalcFunc = &demand_lists_file::Dswitch1_next;
    writeOut(unit, 0.f);
}

void Dswitch_Ctor(Dswitch* unit)
{
    if (!checkWiring(unit, 1))
        return;
    unit->mCalcFunc = &demand_lists_file::Dswitch_next;
    demand_lists_file::Dswitch_select(unit);
    writeOut(unit, 0.f);
}

} // namespace demand_ugens
