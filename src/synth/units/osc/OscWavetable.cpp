// Wavetable oscillators over sample buffers: interpolating and plain table
// lookup, the detuned chorus pair and the crossfading multi-buffer forms.

#include "synth/units/osc/OscFamily.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <type_traits>

namespace osc_ugens {
namespace osc_wavetable_file {
namespace {

// Plays waveforms stored in sample buffers, stepping a 32-bit phase through the table and letting
// integer overflow wrap it. A constructor picks a calc function, by input rates where there are
// several, sets the start phase and writes one output sample without leaving the phase advanced.
// Each later call first obtains its table or pair of tables; if that fails, it outputs silence and
// returns before its loop stores a new phase. The table size, lookup mask and frequency scale held
// in a unit belong together and must change together. Osc, OscN and COsc follow a buffer whose
// size changes, whereas VOsc and VOsc3 keep the size found at construction and crossfade between
// neighbouring buffers.
inline uint32 toPhase(double inValue) { return qx_float_to_uint32_bits(inValue); }
inline uint32 toPhase(float inValue) { return qx_float_to_uint32_bits(inValue); }

struct Osc : public TableLookup {
    uint32 m_phase;
    // The phase input as the last control-rate block left it. The loops that ramp a control-rate
    // phase measure the change against it, so it must be set before the first block.
    float m_phasein;
};

struct OscN : public TableLookup {
    uint32 m_phase;
    float m_phasein;
};

struct COsc : public TableLookup {
    // Both phases start at 0 and drift apart, one running above the nominal frequency and the
    // other below it.
    uint32 m_phase1, m_phase2;
};

struct VOsc : public Unit {
    double m_cpstoinc, m_radtoinc;
    // The size that both buffers of a pair must have, with the mask derived from it. Both are set
    // once in the constructor, so a pair of another size gives silence instead of a new geometry.
    int32 mTableSize, m_lomask;
    uint32 m_phase;
    int32 m_phaseoffset;
    // m_bufpos is the position at the end of the last rendered block, from which the next block's
    // crossfade starts.
    float m_phasein, m_bufpos;
    bool mWarned; // told of an unusable table size (once a synth)
};

struct VOsc3 : public Unit {
    double m_cpstoinc;
    int32 mTableSize, m_lomask;
    // One phase for each of the three frequency inputs. There is no phase input, so no radian
    // scale or previous phase value is kept.
    uint32 m_phase1, m_phase2, m_phase3;
    float m_bufpos;
    bool mWarned; // told of an unusable table size (once a synth)
};

// Geometry of a table of S floats: interpolating tables hold S/2 pairs.
struct Geometry {
    // A byte-offset mask for the fixed-point reads. For AnySizeRead the same field carries the
    // number of points instead, so it must reach only the read that made it.
    uint32 lomask;
    double radtoinc;
    // Phase increment per sample for one hertz; radtoinc is the phase for one radian.
    double cpstoinc;
};
inline Geometry geometryOf(int32 inSamples, bool inInterpolating, double inSampleDur)
{
    // A fixed-point phase counts 65536 per point. An interpolating table of 1024 floats has 512
    // points, so its mask is 511 * 8 = 4088; a plain one of 1024 has 1023 * 4 = 4092. At 48000
    // samples a second, 440 Hz on the 512 points advances the phase by about 307582, or 4.69
    // points a sample. A size of 0 wraps the mask to 0xFFFFFFF8, so no lookup may happen before
    // the size has been tested.
    const int32 points = inInterpolating ? (inSamples >> 1) : inSamples;
    Geometry g;
    g.lomask = (static_cast<uint32>(points) - 1u) * (inInterpolating ? 8u : 4u);
    g.radtoinc = points * (65536.0 / twopi);
    g.cpstoinc = points * inSampleDur * 65536.0;
    return g;
}

// One of three interchangeable read policies. TableOsc and acquireTableBy take the lookup, the
// phase conversion, the geometry and the size test from the same policy, because the mask and
// scales of one are meaningless to another.
struct InterpRead {
    static float at(const float* t, uint32 p, uint32 m) { return lookupI(t, p, m); }
    static uint32 phase(double inUnits) { return toPhase(inUnits); }
    static uint32 phase(float inUnits) { return toPhase(inUnits); }
    static Geometry geometry(int32 inSamples, double inSampleDur) { return geometryOf(inSamples, true, inSampleDur); }
    static bool usable(TableLookup* u, int32 inSamples, const char* inName)
    {
        return tableUsable(u, u->mWarned, inSamples, true, inName);
    }
};
// Differs from InterpRead in taking each float as a point: the mask steps by 4 bytes and the size
// is not halved.
struct PlainRead {
    static float at(const float* t, uint32 p, uint32 m) { return lookupPlain(t, p, m); }
    static uint32 phase(double inUnits) { return toPhase(inUnits); }
    static uint32 phase(float inUnits) { return toPhase(inUnits); }
    static Geometry geometry(int32 inSamples, double inSampleDur) { return geometryOf(inSamples, false, inSampleDur); }
    static bool usable(TableLookup* u, int32 inSamples, const char* inName)
    {
        return tableUsable(u, u->mWarned, inSamples, false, inName);
    }
};

// A plain table of any size S, as OscN plays one whose size is not a power
// of two up to 65536: the 32-bit phase is the fraction of a cycle, so it
// wraps with the table whatever S is, and point (phase * S) >> 32 is read.
// The lookup's mask carries S. Offsets and increments are taken modulo a
// cycle before they become phases, so any phase or frequency stays in tune.
struct AnySizeRead {
    static constexpr double kCycle = 4294967296.0;
    static float at(const float* t, uint32 p, uint32 inSize)
    {
        // The product needs 64 bits. With 1000 points, phase 0x80000000 is half a cycle and reads
        // point 500. Since p is below 2^32, the index stays below the size, so no mask is needed.
        return t[(static_cast<uint64_t>(p) * inSize) >> 32];
    }
    static uint32 phase(double inUnits)
    {
        // The limit lies just under 2^63, which keeps the cast to int64 below defined. The negated
        // comparison is what catches NaN, as any comparison with NaN is false.
        if (!(std::fabs(inUnits) < 9.0e18)) // NaN and beyond any cycle count: no advance
            return 0u;
        // Going through a signed 64-bit integer keeps the low 32 bits of negative values too, so
        // -1.0 becomes 0xFFFFFFFF, one step back. An input of 1.5 cycles, 6442450944, leaves
        // 2147483648, half a cycle.
        return static_cast<uint32>(static_cast<uint64_t>(static_cast<int64_t>(inUnits)));
    }
    static uint32 phase(float inUnits) { return phase(static_cast<double>(inUnits)); }
    static Geometry geometry(int32 inSamples, double inSampleDur)
    {
        // The scales do not depend on the table size, because a full cycle is 2^32 phase units
        // whatever the number of points.
        return {static_cast<uint32>(inSamples), kCycle / twopi, kCycle * inSampleDur};
    }
    // Does not touch the unit's warning flag; a size below 1 just makes acquireTableBy clear the
    // outputs.
    static bool usable(TableLookup*, int32 inSamples, const char*) { return inSamples >= 1; }
};

// Whether OscN plays a table of inSamples by the fixed-point lookup of a
// power-of-two table (65536 points at most) or by AnySizeRead.
inline bool plainPowerOfTwo(int32 inSamples)
{
    // With 65536 phase units per point, 32 bits span exactly 65536 points. In a larger table the
    // phase would wrap before reaching the end.
    return checkTableSize(inSamples, false) == TableCheck::Ok && inSamples <= 65536;
}

// The table for this call, or null with the outputs cleared. Follows changes
// of the buffer number and of the buffer's size.
template <class Read, bool kWithRadToInc>
const float* acquireTableBy(TableLookup* unit, int inNumSamples, const char* inName)
{
    const SndBuf* buf = acquireBuffer(unit, in0(unit, 0));
    // Returns before the cached size is touched, so the geometry of the last table stays in place
    // while the buffer has no data.
    if (!buf || !buf->data) {
        ft->fClearUnitOutputs(unit, inNumSamples);
        return nullptr;
    }
    const int32 samples = buf->samples;
    // The geometry is recomputed only when the size changes; a constructor forces the first
    // computation by setting mTableSize to -1. OscN may switch between PlainRead and AnySizeRead
    // from call to call, and this test still suffices, because that choice depends on the size
    // alone: another policy implies another size.
    if (samples != unit->mTableSize) {
        unit->mTableSize = samples;
        const Geometry g = Read::geometry(samples, unit->mRate->mSampleDur);
        unit->m_lomask = static_cast<int32>(g.lomask);
        if (kWithRadToInc)
            unit->m_radtoinc = g.radtoinc;
        unit->m_cpstoinc = g.cpstoinc;
    }
    // Tested on every call and not just when the size changes, as an unusable size has been
    // recorded above and must go on giving silence.
    if (!Read::usable(unit, samples, inName)) {
        ft->fClearUnitOutputs(unit, inNumSamples);
        return nullptr;
    }
    return buf->data;
}

template <bool kInterp, bool kWithRadToInc>
const float* acquireTable(TableLookup* unit, int inNumSamples, const char* inName)
{
    return acquireTableBy<std::conditional_t<kInterp, InterpRead, PlainRead>, kWithRadToInc>(unit, inNumSamples,
                                                                                            inName);
}

// ---------------------------------------------------------------------------
// Osc and OscN share their loops; they differ in the read and the size rule.

template <class Unit_, class Read, bool kInterp>
struct TableOsc {
    static const char* name();

    static void next_kk(Unit* inUnit, int n)
    {
        Unit_* unit = static_cast<Unit_*>(inUnit);
        const float* table = acquireTableBy<Read, true>(unit, n, name());
        if (!table)
            return;
        float* o = out(unit, 0);
        const float phasein = in0(unit, 2);
        const uint32 lomask = static_cast<uint32>(unit->m_lomask);
        // The phase input's change becomes a constant extra increment, so it ends up inside
        // m_phase for good. That is why this loop adds no offset when reading, and why the
        // constructor starts m_phase at the phase input for this loop but at 0 for the others.
        const float phaseStep = (phasein - unit->m_phasein) * static_cast<float>(unit->mRate->mSlopeFactor);
        const uint32 inc = Read::phase(unit->m_cpstoinc * in0(unit, 1))
            + Read::phase(static_cast<double>(phaseStep) * unit->m_radtoinc);
        unit->m_phasein = phasein;
        uint32 phase = unit->m_phase;
        for (int i = 0; i < n; ++i) {
            o[i] = Read::at(table, phase, lomask);
            phase += inc;
        }
        unit->m_phase = phase;
    }

    // Each pair of input rates has its own loop, kept apart for speed.
    static void next_ka(Unit* inUnit, int n)
    {
        Unit_* unit = static_cast<Unit_*>(inUnit);
        const float* table = acquireTableBy<Read, true>(unit, n, name());
        if (!table)
            return;
        float* o = out(unit, 0);
        const float* phasein = in(unit, 2);
        const uint32 lomask = static_cast<uint32>(unit->m_lomask);
        const uint32 inc = Read::phase(unit->m_cpstoinc * in0(unit, 1));
        const float radtoinc = static_cast<float>(unit->m_radtoinc);
        uint32 phase = unit->m_phase;
        for (int i = 0; i < n; ++i) {
            // The offset is applied to the read alone and never accumulates, so m_phase follows
            // the frequency only and m_phasein is not needed here.
            o[i] = Read::at(table, phase + Read::phase(radtoinc * phasein[i]), lomask);
            phase += inc;
        }
        unit->m_phase = phase;
    }

    static void next_aa(Unit* inUnit, int n)
    {
        Unit_* unit = static_cast<Unit_*>(inUnit);
        const float* table = acquireTableBy<Read, true>(unit, n, name());
        if (!table)
            return;
        float* o = out(unit, 0);
        const float* freqin = in(unit, 1);
        const float* phasein = in(unit, 2);
        const uint32 lomask = static_cast<uint32>(unit->m_lomask);
        const float cpstoinc = static_cast<float>(unit->m_cpstoinc);
        const float radtoinc = static_cast<float>(unit->m_radtoinc);
        uint32 phase = unit->m_phase;
        for (int i = 0; i < n; ++i) {
            const uint32 offset = Read::phase(radtoinc * phasein[i]);
            // The increment is added after the read, so a sample's frequency moves the following
            // sample and not its own.
            const uint32 inc = Read::phase(cpstoinc * freqin[i]);
            o[i] = Read::at(table, phase + offset, lomask);
            phase += inc;
        }
        unit->m_phase = phase;
    }

    // Phase offset ramped over the block from the previous value.
    static void rampedPhase(Unit_* unit, const float* table, int n, float phasein)
    {
        float* o = out(unit, 0);
        const float* freqin = in(unit, 1);
        const uint32 lomask = static_cast<uint32>(unit->m_lomask);
        const float cpstoinc = static_cast<float>(unit->m_cpstoinc);
        const float radtoinc = static_cast<float>(unit->m_radtoinc);
        const float slope = (phasein - unit->m_phasein) * static_cast<float>(unit->mRate->mSlopeFactor);
        // Starts from the old value and adds the slope after each read, so the first sample still
        // uses the old offset and the new value is what the next block starts from.
        float pm = unit->m_phasein;
        uint32 phase = unit->m_phase;
        for (int i = 0; i < n; ++i) {
            const uint32 offset = Read::phase(radtoinc * pm);
            const uint32 inc = Read::phase(cpstoinc * freqin[i]);
            o[i] = Read::at(table, phase + offset, lomask);
            pm += slope;
            phase += inc;
        }
        unit->m_phase = phase;
        unit->m_phasein = phasein;
    }

    static void next_ak(Unit* inUnit, int n)
    {
        Unit_* unit = static_cast<Unit_*>(inUnit);
        const float* table = acquireTableBy<Read, true>(unit, n, name());
        if (!table)
            return;
        const float phasein = in0(unit, 2);
        // OscN takes the ramped loop every time; with an unchanged input the slope is 0 and the
        // offset stays constant. Osc skips that when the phase input holds its value and converts
        // the offset once per block.
        if (!kInterp || phasein != unit->m_phasein) {
            rampedPhase(unit, table, n, phasein);
            return;
        }
        float* o = out(unit, 0);
        const float* freqin = in(unit, 1);
        const uint32 lomask = static_cast<uint32>(unit->m_lomask);
        const float cpstoinc = static_cast<float>(unit->m_cpstoinc);
        const uint32 offset = Read::phase(static_cast<float>(unit->m_radtoinc) * phasein);
        uint32 phase = unit->m_phase;
        for (int i = 0; i < n; ++i) {
            const uint32 inc = Read::phase(cpstoinc * freqin[i]);
            o[i] = Read::at(table, phase + offset, lomask);
            phase += inc;
        }
        unit->m_phase = phase;
        unit->m_phasein = phasein;
    }

    static void ctor(Unit* inUnit, UnitCalcFunc kk, UnitCalcFunc ka, UnitCalcFunc ak, UnitCalcFunc aa)
    {
        Unit_* unit = static_cast<Unit_*>(inUnit);
        if (!checkWiring(unit, 3))
            return;
        // No real size matches -1, so the first acquireTableBy that finds data computes the
        // geometry. The zeros below keep the mask and scale defined if no buffer is found.
        unit->mTableSize = -1;
        unit->mWarned = false;
        unit->m_lomask = 0;
        unit->m_cpstoinc = 0.0;
        unit->m_fbufnum = in0(unit, 0);
        unit->m_buf = lookupBuffer(unit, unit->m_fbufnum);
        // The start phase below needs this scale even if the buffer has a size but no data, a case
        // in which acquireTableBy returns before computing it. With no buffer it is 0, which makes
        // the start phase 0.
        unit->m_radtoinc
            = unit->m_buf ? Read::geometry(unit->m_buf->samples, unit->mRate->mSampleDur).radtoinc : 0.0;
        unit->m_phasein = in0(unit, 2);

        const bool audioFreq = inRate(unit, 1) == calc_FullRate;
        const bool audioPhase = inRate(unit, 2) == calc_FullRate;
        // A count of 1 means that a missing table clears just the first output sample.
        const float* table = acquireTableBy<Read, true>(unit, 1, name());
        const uint32 lomask = static_cast<uint32>(unit->m_lomask);
        if (!audioFreq && !audioPhase) {
            unit->mCalcFunc = kk;
            // Both this branch and the one below write the first sample without advancing m_phase,
            // so the first block begins with that same point.
            unit->m_phase = Read::phase(unit->m_radtoinc * unit->m_phasein);
            if (table)
                out(unit, 0)[0] = Read::at(table, unit->m_phase, lomask);
            return;
        }
        unit->mCalcFunc = audioFreq ? (audioPhase ? aa : ak) : ka;
        unit->m_phase = 0;
        if (table)
            out(unit, 0)[0]
                = Read::at(table, Read::phase(static_cast<float>(unit->m_radtoinc) * unit->m_phasein), lomask);
    }
};

using OscImpl = TableOsc<Osc, InterpRead, true>;
using OscNImpl = TableOsc<OscN, PlainRead, false>;
using OscNAnySizeImpl = TableOsc<OscN, AnySizeRead, false>;
// These specialisations have to stand before the wrappers below, whose calls would otherwise
// instantiate the primary template's name(), which has no body.
template <> const char* OscImpl::name() { return "Osc"; }
template <> const char* OscNImpl::name() { return "OscN"; }
template <> const char* OscNAnySizeImpl::name() { return "OscN"; }

void Osc_next_ikk(Unit* u, int n) { OscImpl::next_kk(u, n); }
void Osc_next_ika(Unit* u, int n) { OscImpl::next_ka(u, n); }
void Osc_next_iak(Unit* u, int n) { OscImpl::next_ak(u, n); }
void Osc_next_iaa(Unit* u, int n) { OscImpl::next_aa(u, n); }
void Osc_Ctor(Unit* u) { OscImpl::ctor(u, &Osc_next_ikk, &Osc_next_ika, &Osc_next_iak, &Osc_next_iaa); }

// OscN plays a table of any size, as Index reads one: a power of two up
// to 65536 by the fixed-point lookup, any other by AnySizeRead. The choice
// is made per call, so a buffer reallocated with another size plays on.
bool oscNPowerOfTwo(Unit* u)
{
    const SndBuf* buf = acquireBuffer(static_cast<OscN*>(u), in0(u, 0));
    // A missing buffer or one without data counts as a power of two, so the call goes to OscNImpl,
    // where acquireTableBy clears the outputs.
    return !buf || !buf->data || plainPowerOfTwo(buf->samples);
}

void OscN_next_nkk(Unit* u, int n) { oscNPowerOfTwo(u) ? OscNImpl::next_kk(u, n) : OscNAnySizeImpl::next_kk(u, n); }
void OscN_next_nka(Unit* u, int n) { oscNPowerOfTwo(u) ? OscNImpl::next_ka(u, n) : OscNAnySizeImpl::next_ka(u, n); }
void OscN_next_nak(Unit* u, int n) { oscNPowerOfTwo(u) ? OscNImpl::next_ak(u, n) : OscNAnySizeImpl::next_ak(u, n); }
void OscN_next_naa(Unit* u, int n) { oscNPowerOfTwo(u) ? OscNImpl::next_aa(u, n) : OscNAnySizeImpl::next_aa(u, n); }
void OscN_Ctor(Unit* u)
{
    // ctor makes this check again, but input 0 is read below before ctor runs.
    if (!checkWiring(static_cast<OscN*>(u), 3))
        return;
    // The constructor's lookup is its own: the buffer cache starts afresh.
    const SndBuf* buf = lookupBuffer(u, in0(u, 0));
    // Both branches install the same four functions, which choose the read anew on each call. The
    // choice here settles just the start phase and the first sample.
    if (!buf || !buf->data || plainPowerOfTwo(buf->samples))
        OscNImpl::ctor(u, &OscN_next_nkk, &OscN_next_nka, &OscN_next_nak, &OscN_next_naa);
    else
        OscNAnySizeImpl::ctor(u, &OscN_next_nkk, &OscN_next_nka, &OscN_next_nak, &OscN_next_naa);
}

// ---------------------------------------------------------------------------
// COsc

void COsc_next(Unit* inUnit, int n)
{
    COsc* unit = static_cast<COsc*>(inUnit);
    const float* table = acquireTable<true, false>(unit, n, "COsc");
    if (!table)
        return;
    float* o = out(unit, 0);
    const uint32 lomask = static_cast<uint32>(unit->m_lomask);
    const uint32 inc = toPhase(unit->m_cpstoinc * in0(unit, 1));
    // Input 2 is the difference between the two voices in hertz, so each one moves by half of it.
    // At 200 Hz with a beat of 3, they run at 201.5 and 198.5 Hz and beat three times a second.
    const uint32 beat = toPhase(unit->m_cpstoinc * static_cast<float>(in0(unit, 2) * 0.5));
    const uint32 inc1 = inc + beat;
    // If the beat exceeds the increment, the subtraction wraps and the second voice runs backwards
    // through the table.
    const uint32 inc2 = inc - beat;
    uint32 phase1 = unit->m_phase1;
    uint32 phase2 = unit->m_phase2;
    for (int i = 0; i < n; ++i) {
        o[i] = lookupI(table, phase2, lomask) + lookupI(table, phase1, lomask);
        phase1 += inc1;
        phase2 += inc2;
    }
    unit->m_phase1 = phase1;
    unit->m_phase2 = phase2;
}

void COsc_Ctor(Unit* inUnit)
{
    COsc* unit = static_cast<COsc*>(inUnit);
    if (!checkWiring(unit, 3))
        return;
    // NaN compares unequal to every number, itself included, so no requested buffer number can
    // equal this starting value.
    unit->m_fbufnum = std::numeric_limits<float>::quiet_NaN();
    unit->m_buf = nullptr;
    unit->m_phase1 = unit->m_phase2 = 0;
    unit->mTableSize = -1;
    unit->mWarned = false;
    unit->m_lomask = 0;
    unit->m_cpstoinc = 0.0;
    unit->m_radtoinc = 0.0;
    unit->mCalcFunc = &COsc_next;
    const float* table = acquireTable<true, false>(unit, 1, "COsc");
    if (table) {
        // Both phases are 0 here, so the two voices read the same point and their sum is twice its
        // value.
        const float v = lookupI(table, 0, static_cast<uint32>(unit->m_lomask));
        out(unit, 0)[0] = v + v;
    }
}

// ---------------------------------------------------------------------------
// VOsc and VOsc3: a position between buffers crossfades two adjacent tables.

// The two buffers of the pair that starts at b, or null with nothing read.
// Pairs reach past neither the world's nor the synth's buffers.
const SndBuf* pairAt(const Unit* unit, int32 b)
{
    if (b < 0)
        b = 0;
    const World* world = unit->mWorld;
    // Both b and b + 1 must exist, as callers read two entries from the returned pointer. With
    // 1024 world buffers, 1022 is the last valid start there; 1024 is the synth's first local
    // buffer and needs a second local one. 1023 would straddle the two arrays, so it falls back to
    // the pair at 0. The 64-bit sum cannot overflow for the largest b.
    if (static_cast<int64>(b) + 1 < static_cast<int64>(world->mNumSndBufs))
        return world->mSndBufs + b;
    const Graph* parent = unit->mParent;
    const int64 local = static_cast<int64>(b) - world->mNumSndBufs;
    if (local >= 0 && local + 1 < parent->localBufNum)
        return parent->mLocalSndBufs + local;
    if (world->mNumSndBufs >= 2)
        return world->mSndBufs;
    return nullptr;
}

// The tables of the pair, or false with the outputs cleared for the call.
bool pairTables(Unit* unit, bool& ioWarned, int32 b, int32 inTableSize, int inNumSamples, const char* inName,
                const float*& outT0, const float*& outT1)
{
    if (!tableUsable(unit, ioWarned, inTableSize, true, inName)) {
        ft->fClearUnitOutputs(unit, inNumSamples);
        return false;
    }
    const SndBuf* bufs = pairAt(unit, b);
    // One mask serves both tables, so both must have the size it was made from; with a smaller
    // buffer the lookup could read past its end.
    if (!bufs || !bufs[0].data || !bufs[1].data || bufs[0].samples != inTableSize
        || bufs[1].samples != inTableSize) {
        // Clears the whole block even when the failure comes in a later segment, so segments
        // already rendered are silenced as well.
        ft->fClearUnitOutputs(unit, inNumSamples);
        return false;
    }
    outT0 = bufs[0].data;
    outT1 = bufs[1].data;
    return true;
}

// Whole-number part of a position: VOsc rounds down, VOsc3 toward zero.
struct FloorPos {
    // The two policies differ below zero only: -0.5 splits into -1 and 0.5 here, but into 0 and
    // -0.5 with TruncPos. pairAt takes both whole parts to buffer 0.
    static float whole(float x) { return std::floor(x); }
};
struct TruncPos {
    static float whole(float x) { return std::trunc(x); }
};

// Walks the block in segments that end where the position crosses a whole
// number; render(t0, t1, level, levelSlope, count, out) produces each one.
template <class Pos, class Render>
bool crossfadeBlock(Unit* unit, bool& ioWarned, float inFrom, float inTo, int32 inTableSize, int inNumSamples,
                    const char* inName, Render&& render)
{
    float* o = out(unit, 0);
    const float* t0;
    const float* t1;
    // A position that holds still needs one segment with a constant level. Handling it here also
    // keeps the division by diff below from dividing by zero.
    if (inTo == inFrom) {
        const float whole = Pos::whole(inTo);
        if (!pairTables(unit, ioWarned, qx_float_to_int32(whole), inTableSize, inNumSamples, inName, t0, t1))
            return false;
        render(t0, t1, inTo - whole, 0.f, inNumSamples, o);
        return true;
    }
    float cur = inFrom;
    const float diff = inTo - cur;
    const float perUnit = static_cast<float>(inNumSamples) / diff;
    int done = 0;
    int remain = inNumSamples;
    while (remain > 0) {
        float cut;
        if (diff > 0.f)
            cut = std::min(inTo, Pos::whole(cur + 1.f));
        else
            cut = std::max(inTo, std::ceil(cur - 1.f));
        int n;
        // The last segment takes all that remains, so rounding leaves no sample unwritten. Going
        // from 1.25 to 2.75 over 64 samples, the first cut is 2 and takes floor(42.67 * 0.75 +
        // 0.5) = 32 samples on buffers 1 and 2, with the level rising from 0.25. The second cut is
        // 2.75 and takes the other 32 on buffers 2 and 3, with the level rising from 0.
        if (cut == inTo) {
            n = remain;
        } else {
            n = qx_float_to_int32(std::floor(perUnit * (cut - cur) + 0.5f)) - done;
            // At least one sample per segment guarantees that the loop ends and that the slope's
            // division by n is defined; at most remain keeps the writes inside the block.
            n = std::clamp(n, 1, remain);
        }
        const float whole = Pos::whole(cur);
        if (!pairTables(unit, ioWarned, qx_float_to_int32(whole), inTableSize, inNumSamples, inName, t0, t1))
            return false;
        render(t0, t1, cur - whole, (cut - cur) / static_cast<float>(n), n, o);
        o += n;
        done += n;
        remain -= n;
        cur = cut;
    }
    return true;
}

void VOsc_next_ikk(Unit* inUnit, int inNumSamples)
{
    VOsc* unit = static_cast<VOsc*>(inUnit);
    const float position = in0(unit, 0);
    const float phasein = in0(unit, 2);
    const float phaseStep = (phasein - unit->m_phasein) * static_cast<float>(unit->mRate->mSlopeFactor);
    const uint32 inc = toPhase(unit->m_cpstoinc * in0(unit, 1))
        + toPhase(static_cast<double>(phaseStep) * unit->m_radtoinc);
    unit->m_phasein = phasein;
    const uint32 lomask = static_cast<uint32>(unit->m_lomask);
    uint32 phase = unit->m_phase;
    // The phase is captured by reference so that it runs on from one segment to the next. Only
    // this local copy advances until the whole block has succeeded.
    auto render = [&](const float* t0, const float* t1, float level, float slope, int n, float* o) {
        for (int i = 0; i < n; ++i) {
            const float a = lookupI(t0, phase, lomask);
            const float b = lookupI(t1, phase, lomask);
            // Level 0 gives the lower buffer alone and level 1 the upper one. Both are read at the
            // same phase, so the crossfade does not shift the waveform.
            o[i] = a + (b - a) * level;
            phase += inc;
            level += slope;
        }
    };
    if (!crossfadeBlock<FloorPos>(unit, unit->mWarned, unit->m_bufpos, position, unit->mTableSize, inNumSamples, "VOsc",
                                  render))
        return;
    // Reached only after a complete block. After a failed one the old phase and position remain,
    // and the next good block crossfades from that position.
    unit->m_phase = phase;
    unit->m_bufpos = position;
}

void VOsc_next_ika(Unit* inUnit, int inNumSamples)
{
    VOsc* unit = static_cast<VOsc*>(inUnit);
    const float position = in0(unit, 0);
    const float* phasein = in(unit, 2);
    const uint32 inc = toPhase(unit->m_cpstoinc * in0(unit, 1));
    const double radtoinc = unit->m_radtoinc;
    const uint32 lomask = static_cast<uint32>(unit->m_lomask);
    uint32 phase = unit->m_phase;
    // Counts across segments. render restarts i and receives an already advanced output pointer
    // for each one, while phasein still points to the start of the block.
    int sample = 0;
    auto render = [&](const float* t0, const float* t1, float level, float slope, int n, float* o) {
        for (int i = 0; i < n; ++i, ++sample) {
            const uint32 p = phase + toPhase(radtoinc * phasein[sample]);
            const float a = lookupI(t0, p, lomask);
            const float b = lookupI(t1, p, lomask);
            o[i] = a + (b - a) * level;
            phase += inc;
            level += slope;
        }
    };
    if (!crossfadeBlock<FloorPos>(unit, unit->mWarned, unit->m_bufpos, position, unit->mTableSize, inNumSamples, "VOsc",
                                  render))
        return;
    unit->m_phase = phase;
    unit->m_bufpos = position;
}

// Table size and geometry of a multi-buffer unit, fixed at construction from
// the first buffer of the starting pair.
int32 pairTableSize(const Unit* unit, float inPosition)
{
    const SndBuf* bufs = pairAt(unit, qx_float_to_int32(std::floor(inPosition)));
    // Returns 0 when there is no pair. The upper buffer is not compared here; pairTables does that
    // on every call.
    return bufs ? bufs[0].samples : 0;
}

void VOsc_Ctor(Unit* inUnit)
{
    VOsc* unit = static_cast<VOsc*>(inUnit);
    if (!checkWiring(unit, 3))
        return;
    unit->mWarned = false;
    const float position = in0(unit, 0);
    unit->m_bufpos = position;
    unit->mTableSize = pairTableSize(unit, position);
    const Geometry g = geometryOf(unit->mTableSize, true, unit->mRate->mSampleDur);
    unit->m_lomask = static_cast<int32>(g.lomask);
    unit->m_radtoinc = g.radtoinc;
    unit->m_cpstoinc = g.cpstoinc;
    const float phase = in0(unit, 2);
    // Set before the one-sample run below, so that VOsc_next_ikk sees no phase change and adds no
    // extra increment.
    unit->m_phasein = phase;
    unit->m_phaseoffset = qx_float_to_int32(unit->m_radtoinc * phase);
    if (inRate(unit, 2) == calc_FullRate) {
        unit->mCalcFunc = &VOsc_next_ika;
        unit->m_phase = 0;
        VOsc_next_ika(unit, 1);
        // The one-sample run writes the first output but also advances the phase, so the phase is
        // put back and the first block starts from the same point.
        unit->m_phase = 0;
    } else {
        unit->mCalcFunc = &VOsc_next_ikk;
        // VOsc_next_ikk keeps the phase input inside m_phase, so the start value goes in here. The
        // audio-rate form starts at 0, since it adds the input at each read.
        unit->m_phase = static_cast<uint32>(unit->m_phaseoffset);
        VOsc_next_ikk(unit, 1);
        unit->m_phase = static_cast<uint32>(unit->m_phaseoffset);
    }
}

void VOsc3_next_ik(Unit* inUnit, int inNumSamples)
{
    VOsc3* unit = static_cast<VOsc3*>(inUnit);
    const float position = in0(unit, 0);
    const double cpstoinc = unit->m_cpstoinc;
    const uint32 inc1 = toPhase(cpstoinc * in0(unit, 1));
    const uint32 inc2 = toPhase(cpstoinc * in0(unit, 2));
    const uint32 inc3 = toPhase(cpstoinc * in0(unit, 3));
    const uint32 lomask = static_cast<uint32>(unit->m_lomask);
    uint32 phase1 = unit->m_phase1;
    uint32 phase2 = unit->m_phase2;
    uint32 phase3 = unit->m_phase3;
    auto render = [&](const float* t0, const float* t1, float level, float slope, int n, float* o) {
        for (int i = 0; i < n; ++i) {
            // The crossfade is linear and all three voices share one level, so summing them per
            // table first gives the same mix with a single interpolation. The sum is not scaled
            // down and can reach three times the table's peak.
            const float a = lookupI(t0, phase3, lomask) + lookupI(t0, phase2, lomask) + lookupI(t0, phase1, lomask);
            const float b = lookupI(t1, phase3, lomask) + lookupI(t1, phase2, lomask) + lookupI(t1, phase1, lomask);
            o[i] = a + (b - a) * level;
            phase1 += inc1;
            phase2 += inc2;
            phase3 += inc3;
            level += slope;
        }
    };
    if (!crossfadeBlock<TruncPos>(unit, unit->mWarned, unit->m_bufpos, position, unit->mTableSize, inNumSamples, "VOsc3",
                                  render))
        return;
    unit->m_phase1 = phase1;
    unit->m_phase2 = phase2;
    unit->m_phase3 = phase3;
    unit->m_bufpos = position;
}

void VOsc3_Ctor(Unit* inUnit)
{
    VOsc3* unit = static_cast<VOsc3*>(inUnit);
    if (!checkWiring(unit, 4))
        return;
    unit->mCalcFunc = &VOsc3_next_ik;
    unit->mWarned = false;
    const float position = in0(unit, 0);
    // Set to the current input before the run below, so that run takes the constant-position path
    // and renders a single segment.
    unit->m_bufpos = position;
    unit->mTableSize = pairTableSize(unit, position);
    const Geometry g = geometryOf(unit->mTableSize, true, unit->mRate->mSampleDur);
    unit->m_lomask = static_cast<int32>(g.lomask);
    unit->m_cpstoinc = g.cpstoinc;
    unit->m_phase1 = unit->m_phase2 = unit->m_phase3 = 0;
    VOsc3_next_ik(unit, 1);
    // Undoes the advance of the one-sample run, so all three voices start the first block together
    // at phase 0.
    unit->m_phase1 = unit->m_phase2 = unit->m_phase3 = 0;
}

} // namespace
} // namespace osc_wavetable_file

void defineWavetableUnits()
{
    // Each size must be that of the struct its constructor casts to, because the constructor
    // writes that struct's fields straight into the unit's memory.
    ft->fDefineUnit("VOsc", sizeof(osc_wavetable_file::VOsc), &osc_wavetable_file::VOsc_Ctor, nullptr, 0);
    ft->fDefineUnit("VOsc3", sizeof(osc_wavetable_file::VOsc3), &osc_wavetable_file::VOsc3_Ctor, nullptr, 0);
    ft->fDefineUnit("Osc", sizeof(osc_wavetable_file::Osc), &osc_wavetable_file::Osc_Ctor, nullptr, 0);
    ft->fDefineUnit("OscN", sizeof(osc_wavetable_file::OscN), &osc_wavetable_file::OscN_Ctor, nullptr, 0);
    ft->fDefineUnit("COsc", sizeof(osc_wavetable_file::COsc), &osc_wavetable_file::COsc_Ctor, nullptr, 0);
}

} // namespace osc_ugens
