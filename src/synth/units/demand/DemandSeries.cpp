// Numeric demand series: arithmetic and geometric series, uniform random
// values and bounded random walks. Random values come straight from the
// synth's generator (never a copy), so the draws of nested demand units
// interleave in pull order and a reseeded synth repeats exactly.

#include "synth/units/ops/BinaryOpFormulas.h"
#include "synth/units/demand/DemandFamily.h"

namespace demand_ugens {

namespace demand_series_file {
namespace {

// The length rule: NaN is 0, otherwise the nearest count; +inf never ends.
inline double readLength(Unit* u, int n)
{
    const float x = readInput(u, 0, n);
    return std::isnan(x) ? 0.0 : static_cast<double>(roundCount(x));
}

inline int32 nearest(float x) { return qx_float_to_int32(roundCount(x)); }

// Integer bounds from the wire may lie anywhere in int32: wrap, never overflow.
inline int32 wrap32(int64 x) { return static_cast<int32>(static_cast<uint32>(static_cast<uint64>(x))); }

inline RGen& synthRandom(const Unit* u) { return *u->mParent->mRGen; }

// Handles a call for no samples and returns true when it did, so the caller stops there. The
// negative m_repeats makes the next pull read the length again. Inputs are not reset here, and the
// last step or bounds stay in the unit.
template <class T>
inline bool restart(Unit* u, int n)
{
    if (n != 0)
        return false;
    auto* unit = static_cast<T*>(u);
    unit->m_repeats = -1.;
    unit->m_repeatCount = 0;
    return true;
}

// Nothing is pulled at construction: the negative m_repeats leaves the length, and any start
// value, to the first real pull.
template <class T>
inline void startUnread(T* unit, UnitCalcFunc inFunc)
{
    unit->m_repeats = -1.;
    unit->m_repeatCount = 0;
    unit->mCalcFunc = inFunc;
    writeOut(unit, 0.f);
}

// ---------------------------------------------------------------- Dseries, Dgeom

void Dseries_next(Unit* u, int n)
{
    if (restart<Dseries>(u, n))
        return;
    auto* unit = static_cast<Dseries*>(u);
    // The step is pulled first on every call, including those past the end. An ended step keeps
    // the last one, so the series goes on.
    const float step = readInput(u, 2, n);
    if (!std::isnan(step))
        unit->m_step = step;
    // Length and start are read once per run. A negative length leaves m_repeats below zero, so
    // this pull ends and the next reads both again.
    if (unit->m_repeats < 0.) {
        unit->m_repeats = readLength(u, n);
        unit->m_value = readInput(u, 1, n);
    }
    if (unit->m_repeatCount >= unit->m_repeats) {
        writeEnd(u);
        return;
    }
    // The value is written before the step is added, so the first one is the start itself: length
    // 3, start 10 and step 2 give 10, 12, 14, then NaN.
    writeOut(u, static_cast<float>(unit->m_value));
    ++unit->m_repeatCount;
    unit->m_value += unit->m_step;
}

void Dgeom_next(Unit* u, int n)
{
    if (restart<Dgeom>(u, n))
        return;
    auto* unit = static_cast<Dgeom*>(u);
    const float grow = readInput(u, 2, n);
    if (!std::isnan(grow))
        unit->m_grow = grow;
    if (unit->m_repeats < 0.) {
        unit->m_repeats = readLength(u, n);
        unit->m_value = readInput(u, 1, n);
    }
    if (unit->m_repeatCount >= unit->m_repeats) {
        writeEnd(u);
        return;
    }
    writeOut(u, static_cast<float>(unit->m_value));
    ++unit->m_repeatCount;
    // Length 3, start 3 and grow 2 give 3, 6, 12, then NaN.
    unit->m_value *= unit->m_grow;
}

// ---------------------------------------------------------------- Dwhite, Diwhite

void Dwhite_next(Unit* u, int n)
{
    if (restart<Dwhite>(u, n))
        return;
    auto* unit = static_cast<Dwhite*>(u);
    if (unit->m_repeats < 0.)
        unit->m_repeats = readLength(u, n);
    // Tested before the bounds are read, so an ended unit pulls no more bounds and draws no random
    // number. Diwhite reads its bounds first.
    if (unit->m_repeatCount >= unit->m_repeats) {
        writeEnd(u);
        return;
    }
    ++unit->m_repeatCount;
    const float lo = readInput(u, 1, n);
    const float hi = readInput(u, 2, n);
    float offset = unit->m_lo;
    if (!std::isnan(lo)) {
        unit->m_lo = lo;
        offset = lo;
    }
    float range = unit->m_range;
    if (!std::isnan(hi)) {
        range = hi - lo;
        unit->m_range = range;
    }
    // With bounds 2 and 5 the range is 3, and a draw of 0.5 gives 3.5.
    const float scaled = synthRandom(u).frand() * range;
    writeOut(u, scaled + offset);
}

void Diwhite_next(Unit* u, int n)
{
    if (restart<Diwhite>(u, n))
        return;
    auto* unit = static_cast<Diwhite*>(u);
    const float lo = readInput(u, 1, n);
    const float hi = readInput(u, 2, n);
    if (!std::isnan(lo))
        unit->m_lo = nearest(lo);
    // Uses the m_lo just stored, so the order of these two steps matters. The + 1 makes the upper
    // bound reachable: bounds 1 and 6 give a range of 6, and irand(6) yields 0 to 5, hence 1 to 6.
    // An ended upper bound keeps the last range, which then moves along with m_lo.
    if (!std::isnan(hi))
        unit->m_range = wrap32(static_cast<int64>(nearest(hi)) - unit->m_lo + 1);
    if (unit->m_repeats < 0.)
        unit->m_repeats = readLength(u, n);
    if (unit->m_repeatCount >= unit->m_repeats) {
        writeEnd(u);
        return;
    }
    ++unit->m_repeatCount;
    writeOut(u, static_cast<float>(synthRandom(u).irand(unit->m_range) + unit->m_lo));
}

// ---------------------------------------------------------------- Dbrown, Dibrown

int32 ifold(int32 x, int32 lo, int32 hi)
{
    // Widened so that bounds far apart cannot overflow.
    const int64 b = static_cast<int64>(hi) - lo;
    // Folding repeats after twice the width, once up and once back. Equal bounds make this 0,
    // which must be caught before the remainder is taken.
    const int64 b2 = b + b;
    if (b2 == 0)
        return lo;
    int64 c = (static_cast<int64>(x) - lo) % b2;
    // The remainder takes the sign of x - lo, so a value below lo comes out negative. For bounds 0
    // and 10, x = -3 gives -3, then 17, and the mirror step below turns that into 3.
    if (c < 0)
        c += b2 < 0 ? -b2 : b2;
    // The second half of the period runs backwards: with bounds 0 and 10, x = 12 gives 20 - 12 =
    // 8.
    if (c > b)
        c = b2 - c;
    return static_cast<int32>(lo + c);
}

// The brown walks take new bounds and step each value, in their own number
// type; an ended (NaN) input keeps the last one.
template <class T, class Convert>
inline void takeWalkBounds(T* unit, int n, Convert inConvert)
{
    // All three are pulled on each call, before the length is checked, so they advance even when
    // the walk has ended.
    const float lo = readInput(unit, 1, n);
    const float hi = readInput(unit, 2, n);
    const float step = readInput(unit, 3, n);
    if (!std::isnan(lo))
        unit->m_lo = inConvert(lo);
    if (!std::isnan(hi))
        unit->m_hi = inConvert(hi);
    if (!std::isnan(step))
        unit->m_step = inConvert(step);
}

void Dbrown_next(Unit* u, int n)
{
    if (restart<Dbrown>(u, n))
        return;
    auto* unit = static_cast<Dbrown*>(u);
    takeWalkBounds(unit, n, [](float x) { return x; });
    RGen& rg = synthRandom(u);
    // A new run starts at a random place between the bounds, which must already be stored. Its
    // draw comes before the one for the first move.
    if (unit->m_repeats < 0.) {
        unit->m_repeats = readLength(u, n);
        const float span = rg.frand() * (unit->m_hi - unit->m_lo);
        unit->m_val = unit->m_lo + span;
    }
    // Returning here keeps an ended walk from taking further draws from the synth's shared
    // generator.
    if (unit->m_repeatCount >= unit->m_repeats) {
        writeEnd(u);
        return;
    }
    // This value was folded at the end of the previous pull, so within a run new bounds show one
    // value late.
    writeOut(u, unit->m_val);
    ++unit->m_repeatCount;
    const float move = rg.frand2() * unit->m_step;
    unit->m_val = qx_fold(unit->m_val + move, unit->m_lo, unit->m_hi);
}

void Dibrown_next(Unit* u, int n)
{
    if (restart<Dibrown>(u, n))
        return;
    auto* unit = static_cast<Dibrown*>(u);
    // Bounds and step are converted directly, without going through nearest as Diwhite does.
    takeWalkBounds(unit, n, [](float x) { return qx_float_to_int32(x); });
    RGen& rg = synthRandom(u);
    if (unit->m_repeats < 0.) {
        unit->m_repeats = readLength(u, n);
        // As in Diwhite, the + 1 lets the walk start on the upper bound too.
        unit->m_val = wrap32(rg.irand(wrap32(static_cast<int64>(unit->m_hi) - unit->m_lo + 1)) + static_cast<int64>(unit->m_lo));
    }
    if (unit->m_repeatCount >= unit->m_repeats) {
        writeEnd(u);
        return;
    }
    writeOut(u, static_cast<float>(unit->m_val));
    ++unit->m_repeatCount;
    // The sum is taken in 64 bits and wrapped to int32 before folding, so a walk near the integer
    // limits cannot overflow.
    unit->m_val = ifold(wrap32(static_cast<int64>(unit->m_val) + rg.irand2(unit->m_step)), unit->m_lo, unit->m_hi);
}

} // namespace
} // namespace demand_series_file

void Dseries_Ctor(Dseries* unit)
{
    if (!checkWiring(unit, 3))
        return;
    unit->m_value = 0.;
    // If the step input has ended before giving a number, the series repeats its start value.
    unit->m_step = 0.;
    demand_series_file::startUnread(unit, &demand_series_file::Dseries_next);
}
void Dgeom_Ctor(Dgeom* unit)
{
    if (!checkWiring(unit, 3))
        return;
    unit->m_value = 0.;
    // A factor of 1 likewise holds the start value until a number arrives.
    unit->m_grow = 1.;
    demand_series_file::startUnread(unit, &demand_series_file::Dgeom_next);
}
void Dwhite_Ctor(Dwhite* unit)
{
    if (!checkWiring(unit, 3))
        return;
    // These give values from 0 to 1 if both bounds have ended before the first pull.
    unit->m_lo = 0.f;
    unit->m_range = 1.f;
    demand_series_file::startUnread(unit, &demand_series_file::Dwhite_next);
}
void Diwhite_Ctor(Diwhite* unit)
{
    if (!checkWiring(unit, 3))
        return;
    unit->m_lo = 0;
    // A range of 1 leaves 0 as the sole outcome until bounds are read.
    unit->m_range = 1;
    demand_series_file::startUnread(unit, &demand_series_file::Diwhite_next);
}
void Dbrown_Ctor(Dbrown* unit)
{
    if (!checkWiring(unit, 4))
        return;
    // An ended bound or step falls back on these zeros if it never gave a number; m_val is
    // replaced when the first run starts.
    unit->m_lo = unit->m_hi = unit->m_step = unit->m_val = 0.f;
    demand_series_file::startUnread(unit, &demand_series_file::Dbrown_next);
}
void Dibrown_Ctor(Dibrown* unit)
{
    if (!checkWiring(unit, 4))
        return;
    unit->m_lo = unit->m_hi = unit->m_step = unit->m_val = 0;
    demand_series_file::startUnread(unit, &demand_series_file::Dibrown_next);
}

} // namespace demand_ugens
