// Flip, the sign alternator: every other sample negated, counted across
// blocks. A trigger-section unit the filter family registers.

#include "synth/units/filter/FilterFamily.h"

namespace filter_ugens {

namespace trigger_flip_file {
namespace {

struct Flip : public Unit {};

inline void flipFrom(Unit* unit, int inFirstNegated, int inNumSamples)
{
    const float* x = in(unit, 0);
    float* o = out(unit, 0);
    for (int i = 0; i < inNumSamples; ++i)
        o[i] = ((i & 1) == inFirstNegated) ? -x[i] : x[i];
}

void Flip_next_even(Flip* unit, int inNumSamples) { flipFrom(unit, 0, inNumSamples); }
void Flip_next_odd(Flip* unit, int inNumSamples) { flipFrom(unit, unit->mWorld->mBufCounter & 1, inNumSamples); }

void Flip_Ctor(Flip* unit)
{
    if (!checkWiring(unit, 1))
        return;
    const bool even = (unit->mBufLength & 1) == 0;
    unit->mCalcFunc = even ? calcOf<Flip_next_even> : calcOf<Flip_next_odd>;
    const float x0 = in0(unit, 0);
    out(unit, 0)[0] = (even || (unit->mWorld->mBufCounter & 1)) ? x0 : -x0;
}

const UnitRow kRows[] = {
    kind<Flip, Flip_Ctor>("Flip"),
};

} // namespace
} // namespace trigger_flip_file

std::span<const UnitRow> flipKinds() { return trigger_flip_file::kRows; }

} // namespace filter_ugens
